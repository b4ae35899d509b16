// The debug trace file: tracing is on while CLARIION_TRACE_PATH exists as a
// regular file that the effective user (or root) owns and that has no other
// name: a file another user placed there, or a hard link to some other
// file, is never written.  The plug-in never creates, truncates or removes
// it; it only appends, one write per text.
//
// The host may claim from several threads at once, so DbgFd is read and
// published atomically.  An open descriptor is kept for the life of the
// process.  Opening, closing and writing take turns under a small spin
// lock, so that at most one trace descriptor is open at any moment and no
// descriptor is closed while a write on it is under way.  The lock is held
// for an lstat and a non-blocking open, a close, or one append; never
// across a device command, since a claim hands its trace over only once
// its reads are done.
//
// The lock records the process whose thread took it.  A process forked
// while another thread held it finds its parent's number there, held by a
// thread it does not have, and takes the lock over.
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

// The process whose thread takes its turn now; 0 while none does.
pid_t turn_holder = 0;

class Turn {
  public:
    Turn() {
        const pid_t me = getpid();
        for (;;) {
            pid_t seen = 0;
            if (take(&seen, me))
                return;
            // Held by a thread of the process this one was forked from.
            if (seen != me && take(&seen, me))
                return;
            sched_yield();
        }
    }
    ~Turn() { __atomic_store_n(&turn_holder, 0, __ATOMIC_RELEASE); }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

  private:
    static bool take(pid_t *expected, pid_t me) {
        return __atomic_compare_exchange_n(&turn_holder, expected, me, false, __ATOMIC_ACQUIRE,
                                           __ATOMIC_RELAXED);
    }
};

// A trace file this process may write to: a regular file with one link,
// owned by the effective user or by root.
bool fit_for_trace(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == geteuid() || st.st_uid == 0);
}

} // namespace

extern "C" void OpenDbgTempFile(void) {
    if (__atomic_load_n(&DbgFd, __ATOMIC_ACQUIRE) >= 0)
        return;
    // Special files are not even opened (opening a device can act on it);
    // the fstat below settles what was actually opened.  Most claims find
    // no file: that is settled before taking a turn, which every claim on
    // every thread would otherwise wait for.
    struct stat st;
    if (lstat(CLARIION_TRACE_PATH, &st) != 0 || !fit_for_trace(st))
        return;
    Turn turn;
    if (__atomic_load_n(&DbgFd, __ATOMIC_ACQUIRE) >= 0)
        return; // another thread opened it while this one waited
    if (lstat(CLARIION_TRACE_PATH, &st) != 0 || !fit_for_trace(st))
        return; // changed while this one waited
    // No O_CREAT: an absent file leaves tracing off.  O_NOFOLLOW refuses a
    // link swapped in after the lstat; O_NONBLOCK keeps a pipe from waiting.
    zq::UniqueFd<> fd(open(CLARIION_TRACE_PATH,
                           O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid())
        return;
    if (fstat(fd.get(), &st) != 0 || !fit_for_trace(st))
        return;

    __atomic_store_n(&DbgFd, fd.release(), __ATOMIC_RELEASE);
}

extern "C" void CloseDbgTempFile(void) {
    Turn turn;
    int fd = __atomic_exchange_n(&DbgFd, -1, __ATOMIC_ACQ_REL);
    if (fd >= 0)
        close(fd);
}

extern "C" void xDbgPrint(int level, const char *text) {
    (void)level; // every level goes to the file alike
    // Nothing open: return without taking a turn.
    if (__atomic_load_n(&DbgFd, __ATOMIC_RELAXED) < 0)
        return;
    Turn turn;
    int fd = __atomic_load_n(&DbgFd, __ATOMIC_ACQUIRE);
    if (fd >= 0) {
        // One write, so the text lands whole at the end of the file; a short
        // or failed write is dropped.
        ssize_t written = write(fd, text, strlen(text));
        (void)written;
    }
}

extern "C" void xDbgDumpBuf(const char *title, const unsigned char *buf, int len) {
    (void)title;
    (void)buf;
    (void)len;
}
