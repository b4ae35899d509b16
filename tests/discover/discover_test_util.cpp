#include "discover_test_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "test_util.h"

namespace ddlt {

RunResult run(const std::vector<std::string> &argv, const std::string &cwd,
              const std::vector<std::string> &env) {
    zqt::TempDir dir;
    std::string out = dir.file("out"), err = dir.file("err");
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0)
            _exit(125);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // The program starts with these three only, whatever the test
        // runner left open: tests that count descriptors depend on it.
        if (close_range(3, ~0U, 0) != 0)
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(125);
        // A leak found by the sanitizer must not pass for exit status 1.
        std::string asan = "exitcode=86";
        if (const char *old = getenv("ASAN_OPTIONS"))
            asan = std::string(old) + ":" + asan;
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        // The program's plug-ins are the build's own unless a test says
        // otherwise, whatever the developer's environment holds.
        unsetenv("DDL_DISCOVER_PLUGIN_PATH");
        for (const auto &v : env)
            putenv(const_cast<char *>(v.c_str()));
        execv(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    RunResult r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = zqt::read_file(out);
    r.err = zqt::read_file(err);
    return r;
}

ddl::PathReport claimed(const std::string &path, const std::string &plugin, ddl::KeyValues attrs) {
    ddl::PathReport r;
    r.path = path;
    r.plugin = plugin;
    r.result = ddl::Result::claimed;
    r.inquiry_read = true;
    r.attributes = std::move(attrs);
    return r;
}

std::string run_on_terminal(const std::vector<std::string> &argv, int fd, int &status) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return "openpty failed";
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, fd == 1 ? 2 : 1);
        dup2(slave, fd);
        close(master);
        execv(args[0], args.data());
        _exit(127);
    }
    close(slave);
    std::string seen;
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            seen.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break; // EIO once the child has closed the terminal
    }
    close(master);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return seen;
}

std::string example(const std::string &name) {
    return std::string(DDL_EXAMPLES_DIR) + "/" + name;
}

} // namespace ddlt
