#include "discover_test_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>

#include "test_util.h"

namespace ddlt {

namespace {

// Every document of format 1 (a scan's, a run's that examined nothing, the
// facts script's) that a run printed in this test program, checked against
// the installed schema when the tests end: one check a process, so that a
// document no test looks into is checked as well.  Other JSON (a half
// document a test makes on purpose, the pages of inquiry) is left aside.
struct Document {
    std::string command, text;
};
std::mutex documents_lock;
std::vector<Document> documents;

void keep_document(const std::vector<std::string> &argv, const std::string &out) {
    if (out.empty() || out.front() != '{')
        return;
    nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
    if (!doc.is_object() || !doc.contains("format_version") ||
        !(doc.contains("paths") || doc.contains("error_code")))
        return;
    std::string command;
    for (const auto &a : argv)
        command += (command.empty() ? "" : " ") + a;
    std::lock_guard<std::mutex> hold(documents_lock);
    documents.push_back({std::move(command), out});
}

class SchemaCheck : public testing::Environment {
  public:
    void TearDown() override {
        std::vector<Document> docs;
        {
            std::lock_guard<std::mutex> hold(documents_lock);
            docs.swap(documents);
        }
        if (docs.empty())
            return;
        zqt::TempDir dir;
        std::vector<std::string> argv = {"/usr/bin/python3", DDL_CHECK_JSON_SCHEMA, "--strict",
                                         DDL_JSON_SCHEMA};
        std::string legend;
        for (std::size_t i = 0; i < docs.size(); ++i) {
            std::string name = dir.file("doc-" + std::to_string(i) + ".json");
            zqt::write_file(name, docs[i].text);
            argv.push_back(name);
            legend += name + ": " + docs[i].command + "\n";
        }
        RunResult r = run(argv);
        if (r.status == 0)
            return;
        if (r.status == 1)
            ADD_FAILURE() << "documents that do not match " DDL_JSON_SCHEMA ":\n"
                          << r.out << "printed by:\n"
                          << legend;
        else if (std::getenv("CI"))
            ADD_FAILURE() << "the schema check cannot run: " << r.err;
        else
            std::fprintf(stderr, "the JSON documents were not checked against the schema: %s",
                         r.err.c_str());
    }
};
[[maybe_unused]] const testing::Environment *const schema_check =
    testing::AddGlobalTestEnvironment(new SchemaCheck);

} // namespace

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
    keep_document(argv, r.out);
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

std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace ddlt
