#include "host/engine/plugin_guard.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "base/raii.h"

namespace ddl {

// One descriptor only (the output's), as a scan under a low open-file
// limit has none to spare: fd 1 is put back from it at the end.
PluginStdoutAside::PluginStdoutAside() {
    std::fflush(stdout);
    zq::UniqueFd<> own(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!own.valid())
        return;
    std::FILE *f = fdopen(own.get(), "w");
    if (!f)
        return;
    own.release();
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fclose(f);
        return;
    }
    out_ = f;
}

PluginStdoutAside::~PluginStdoutAside() {
    finish();
}

bool PluginStdoutAside::finish() {
    if (!out_)
        return true;
    // What a plug-in left in stdio's buffer goes where it printed it.
    std::fflush(stdout);
    bool written = std::fflush(out_) == 0 && !std::ferror(out_);
    int e = errno;
    dup2(fileno(out_), STDOUT_FILENO);
    std::fclose(out_);
    out_ = nullptr;
    errno = e;
    return written;
}

namespace {

// The thread's record for the handler: plain pointers in static storage
// of the thread, read as they are, so that the handler allocates nothing.
struct Running {
    const char *name, *file, *path;
};
thread_local Running running{nullptr, nullptr, nullptr};

constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction before[sizeof kFatal / sizeof kFatal[0]];

const char *signal_name(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "a fatal signal";
    }
}

// A line built in place: bytes past its room are dropped, control bytes
// shown as '?' (a path is the user's text).
struct Line {
    char buf[1024];
    std::size_t n = 0;
    void add(const char *s) {
        for (; s && *s && n < sizeof buf - 1; ++s)
            buf[n++] = static_cast<unsigned char>(*s) < 0x20 ? '?' : *s;
    }
};

extern "C" void on_fatal_signal(int sig) {
    int saved_errno = errno;
    const Running r = running;
    if (r.name) {
        Line l;
        l.add("ddl-discover: ");
        l.add(signal_name(sig));
        l.add(" in plug-in ");
        l.add(r.name);
        l.add(" (");
        l.add(r.file);
        l.add(r.path ? ") on " : ") while it was loaded or asked what it serves");
        l.add(r.path);
        l.buf[l.n++] = '\n';
        ssize_t w = write(STDERR_FILENO, l.buf, l.n);
        (void)w;
    }
    // The actions that were there before (the default: the process dies of
    // the signal, or a sanitizer's report), taken once this returns: the
    // signal raised again is held until then, and a fault comes again.
    // All of them, not this signal's alone: what the earlier action does
    // next (a sanitizer's abort after its report) is not named again.
    for (std::size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; ++i)
        sigaction(kFatal[i], &before[i], nullptr);
    raise(sig);
    errno = saved_errno;
}

} // namespace

void name_fatal_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; ++i)
            sigaction(kFatal[i], &sa, &before[i]);
    });
}

InPlugin::InPlugin(const std::string &name, const std::string &file, const std::string *path) {
    running = {name.c_str(), file.c_str(), path ? path->c_str() : nullptr};
}

InPlugin::~InPlugin() {
    running = {nullptr, nullptr, nullptr};
}

} // namespace ddl
