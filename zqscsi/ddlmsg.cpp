// The message routine, ddlmsg: each message formatted whole and written in
// one piece, to the file ZQ_DEBUG_FILE names and the loading process's
// sink, else to the standard error stream.
#include "base/io.h"
#include "base/raii.h"
#include "host_hooks.h"
#include "zqscsi.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Messages up to this size are formatted on the stack.
constexpr size_t kStackMessage = 1024;

// The file ZQ_DEBUG_FILE names, opened for appending (made when absent), or
// -1.  Only a regular file is used: anything else there (a pipe, a
// device, a directory) counts as a file that cannot be opened, is not even
// opened when it stands there already, and never makes a message wait.
int open_debug_file() {
    const char *path = getenv(ZQ_DEBUG_FILE_ENV);
    if (!path)
        return -1;
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return -1;
    // O_NONBLOCK: a pipe made after the stat fails to open, or opens at once.
    zq::UniqueFd<> fd(
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (fd.valid() && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        fd.reset();
    return fd.release();
}

// The loading process's sink, if it set one; read with each message.
zq_message_sink_fn *message_sink = nullptr;

} // namespace

extern "C" {

void zq_set_message_sink(zq_message_sink_fn *sink) {
    __atomic_store_n(&message_sink, sink, __ATOMIC_RELEASE);
}

void ddlmsg(int msg_class, int msg_id, const char *format, ...) {
    (void)msg_class;
    (void)msg_id;

    // Format the whole message first so that it goes out in one write and
    // messages from several threads do not interleave.
    char stack_buf[kStackMessage];
    zq::MallocPtr<char> heap_buf;
    const char *msg = nullptr;
    size_t len = 0;

    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(stack_buf, sizeof stack_buf, format, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) < sizeof stack_buf) {
        msg = stack_buf;
        len = static_cast<size_t>(n);
    } else if (n >= 0) {
        heap_buf.reset(static_cast<char *>(malloc(static_cast<size_t>(n) + 1)));
        if (heap_buf && vsnprintf(heap_buf.get(), static_cast<size_t>(n) + 1, format, again) == n) {
            msg = heap_buf.get();
            len = static_cast<size_t>(n);
        }
    }

    zq::UniqueFd<> file(open_debug_file());

    if (msg) {
        if (file.valid())
            (void)zq::write_full(file.get(), msg, len);
        zq_message_sink_fn *sink = __atomic_load_n(&message_sink, __ATOMIC_ACQUIRE);
        bool taken = sink != nullptr && sink(msg, len, file.valid() ? 1 : 0) != 0;
        if (!file.valid() && !taken)
            fwrite(msg, 1, len, stderr);
    } else if (n >= 0 && !heap_buf) {
        // No memory for a long message: stream it out in pieces rather
        // than lose it.
        if (file.valid())
            vdprintf(file.get(), format, again);
        else
            vfprintf(stderr, format, again);
    }
    va_end(again);
}

} // extern "C"
