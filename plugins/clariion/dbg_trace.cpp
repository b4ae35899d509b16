// The debug trace file: tracing is on while CLARIION_TRACE_PATH exists as a
// regular file.  The plug-in never creates, truncates or removes it; it only
// appends, one write per text.
//
// The host may claim from several threads at once, so DbgFd is read and
// published atomically.  An open descriptor is kept for the life of the
// process.  Opening and closing take turns under a small spin lock, so that
// two threads never both hold a fresh descriptor: at most one trace
// descriptor is open at any moment.  The lock is held only for an lstat and
// a non-blocking open, never during a write.  CloseDbgTempFile waits for
// writes in flight before it closes, so that no text goes to a descriptor
// number that has been reused in the meantime.
#include "clariion.h"

#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/raii.h"

extern "C" {
ZQ_EXPORT int DbgFd = -1;
}

namespace {

// xDbgPrint calls between reading DbgFd and finishing their write.
int writers_in_flight = 0;

// Held while a thread opens or closes the trace file.
bool turn_taken = false;

class Turn {
  public:
    Turn() {
        while (__atomic_test_and_set(&turn_taken, __ATOMIC_ACQUIRE))
            sched_yield();
    }
    ~Turn() { __atomic_clear(&turn_taken, __ATOMIC_RELEASE); }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
};

} // namespace

extern "C" void OpenDbgTempFile(void) {
    if (__atomic_load_n(&DbgFd, __ATOMIC_ACQUIRE) >= 0)
        return;
    Turn turn;
    if (__atomic_load_n(&DbgFd, __ATOMIC_ACQUIRE) >= 0)
        return; // another thread opened it while this one waited

    // Special files are not even opened (opening a device can act on it);
    // the fstat below settles what was actually opened.
    struct stat st;
    if (lstat(CLARIION_TRACE_PATH, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // No O_CREAT: an absent file leaves tracing off.  O_NOFOLLOW refuses a
    // link swapped in after the lstat; O_NONBLOCK keeps a pipe from waiting.
    zq::UniqueFd<> fd(
        open(CLARIION_TRACE_PATH, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;

    __atomic_store_n(&DbgFd, fd.release(), __ATOMIC_RELEASE);
}

extern "C" void CloseDbgTempFile(void) {
    Turn turn;
    int fd = __atomic_exchange_n(&DbgFd, -1, __ATOMIC_SEQ_CST);
    if (fd < 0)
        return;
    // A writer counts itself in before it reads DbgFd, so once the count is
    // zero no write can still be using fd.
    while (__atomic_load_n(&writers_in_flight, __ATOMIC_SEQ_CST) != 0)
        sched_yield();
    close(fd);
}

extern "C" void xDbgPrint(int level, const char *text) {
    (void)level; // every level goes to the file alike
    // Nothing open: return without touching the count, so that a closer
    // waits only for writes already under way.
    if (__atomic_load_n(&DbgFd, __ATOMIC_RELAXED) < 0)
        return;
    __atomic_add_fetch(&writers_in_flight, 1, __ATOMIC_SEQ_CST);
    int fd = __atomic_load_n(&DbgFd, __ATOMIC_SEQ_CST);
    if (fd >= 0) {
        // One write, so the text lands whole at the end of the file; a short
        // or failed write is dropped.
        ssize_t written = write(fd, text, strlen(text));
        (void)written;
    }
    __atomic_sub_fetch(&writers_in_flight, 1, __ATOMIC_SEQ_CST);
}

extern "C" void xDbgDumpBuf(const char *title, const unsigned char *buf, int len) {
    (void)title;
    (void)buf;
    (void)len;
}
