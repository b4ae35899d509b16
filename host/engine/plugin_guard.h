// What the host does around the plug-ins' code: their standard output is
// kept out of the program's output, and a fatal signal in them says which
// plug-in was running on which path before the process dies of it.
#pragma once

#include <cstdio>
#include <string>

namespace ddl {

// While it lives, descriptor 1 is standard error's, so that what a plug-in
// prints on standard output (through stdio or the descriptor) goes to
// standard error instead of into the output; the program writes its own
// output to out(), a stream on the descriptor standard output was (the
// file of -o, when that is in place).  Should the descriptors needed not
// be had, out() is stdout and nothing is set aside.
class PluginStdoutAside {
  public:
    PluginStdoutAside();
    ~PluginStdoutAside(); // as finish()
    PluginStdoutAside(const PluginStdoutAside &) = delete;
    PluginStdoutAside &operator=(const PluginStdoutAside &) = delete;

    std::FILE *out() const { return out_ ? out_ : stdout; }
    // Flushes out() and puts descriptor 1 back; false, errno set, when the
    // output could not be written.  After it out() is stdout.
    bool finish();

  private:
    std::FILE *out_ = nullptr; // on a copy of standard output as it was
};

// Installs, once, a handler of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT
// that writes with write(2) which plug-in the thread was running and on
// which path (see InPlugin), then lets the signal take its course (the
// action that was there before: the default, or a sanitizer's).
void name_fatal_signals();

// What this thread is running in a plug-in, while it lives: claim_device
// on a path, or, with no path, the plug-in's load (its constructors) or
// vendor_info.  The strings must outlive it.
class InPlugin {
  public:
    InPlugin(const std::string &name, const std::string &file, const std::string *path);
    ~InPlugin();
    InPlugin(const InPlugin &) = delete;
    InPlugin &operator=(const InPlugin &) = delete;
};

} // namespace ddl
