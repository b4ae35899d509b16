// Discovery at scale: writes N device profiles with a per-command latency,
// runs the discovery host over them with J workers, and prints the wall
// time, the commands the scan sends, how close the time comes to what
// those commands allow, and the scan's peak resident memory.
//
// A program, not a test: it reports and never fails on a slow machine.
// Its exit status is non-zero only when the host could not be run or its
// output does not hold the expected paths.
#include "profiles.h"
#include "trace_lock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#ifndef ZQ_BENCH_HOST
#define ZQ_BENCH_HOST ""
#endif

namespace {

namespace fs = std::filesystem;

struct Options {
    std::string host = ZQ_BENCH_HOST;
    std::vector<std::size_t> sizes = {4096, 16384, 65536};
    std::vector<unsigned> jobs = {32, 256, 1024};
    unsigned latency_us = 1000;
    unsigned repeat = 1;
    std::string tmpdir;
    bool keep = false;
    std::vector<std::string> host_args;
};

void usage(FILE *to, const char *me) {
    std::fprintf(to,
                 "usage: %s [--host PATH] [--sizes N,N,...] [--jobs J,J,...] [--latency US]\n"
                 "          [--repeat R] [--tmpdir DIR] [--keep] [-- HOST-ARGS...]\n"
                 "Runs 'HOST --json -j J HOST-ARGS... PATH...' over N generated device\n"
                 "profiles for each N and J; with --repeat R the fastest of R runs counts.\n",
                 me);
}

template <typename T> bool parse_list(const char *text, std::vector<T> &out) {
    out.clear();
    std::string s = text;
    std::size_t at = 0;
    while (at <= s.size()) {
        std::size_t comma = s.find(',', at);
        std::string item =
            s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char *end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(item.c_str(), &end, 10);
        if (item.empty() || *end || errno || v == 0)
            return false;
        out.push_back(static_cast<T>(v));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return !out.empty();
}

bool parse_options(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--") {
            for (++i; i < argc; ++i)
                o.host_args.push_back(argv[i]);
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--host" && (v = value())) {
            o.host = v;
        } else if (a == "--tmpdir" && (v = value())) {
            o.tmpdir = v;
        } else if (a == "--sizes" && (v = value())) {
            if (!parse_list(v, o.sizes))
                return false;
        } else if (a == "--jobs" && (v = value())) {
            if (!parse_list(v, o.jobs))
                return false;
        } else if ((a == "--latency" || a == "--repeat") && (v = value())) {
            char *end = nullptr;
            unsigned long n = std::strtoul(v, &end, 10);
            if (*end || !*v || n > 10'000'000)
                return false;
            (a == "--latency" ? o.latency_us : o.repeat) = static_cast<unsigned>(n);
        } else {
            return false;
        }
    }
    return !o.host.empty() && o.repeat > 0;
}

// The scratch directory of one run and the profiles in it, removed when
// the run ends unless kept.
class Scratch {
  public:
    explicit Scratch(const std::string &parent) {
        std::string base =
            parent.empty() ? (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") : parent;
        std::string templ = base + "/zq-scale-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()))
            path_ = buf.data();
    }
    ~Scratch() {
        if (!path_.empty() && !keep_) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    const std::string &path() const { return path_; }
    void keep() { keep_ = true; }

  private:
    std::string path_;
    bool keep_ = false;
};

struct Run {
    bool traced = false;   // libortolan's trace file was there
    bool unlocked = false; // measured without the trace-file lock
    double wall_ms = 0;
    long max_rss_kib = 0;
    int status = 0; // the host's exit status, or 128 + signal
    std::size_t out_bytes = 0;
    std::string out;
};

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Runs argv with its standard output collected through a file in the
// scratch directory (a pipe would make the host's writes wait on us) and
// its standard error passed through.  Memory comes from wait4, which
// reports this child alone.
bool run_host(const std::vector<std::string> &args, const std::string &out_file, Run &r) {
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    zqb::TraceFileLock lock;
    r.traced = zqb::TraceFileLock::tracing();
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        std::perror(out_file.c_str());
        return false;
    }
    double t0 = now_ms();
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        close(out);
        return false;
    }
    if (pid == 0) {
        // The kernel takes a quarter of the stack limit for the arguments:
        // tens of thousands of paths need more than the usual 8 MiB gives.
        rlimit st{};
        if (getrlimit(RLIMIT_STACK, &st) == 0 && st.rlim_cur != RLIM_INFINITY &&
            st.rlim_cur < (rlim_t{64} << 20)) {
            st.rlim_cur = std::min<rlim_t>(rlim_t{64} << 20, st.rlim_max);
            setrlimit(RLIMIT_STACK, &st);
        }
        dup2(out, 1);
        execv(argv[0], argv.data());
        std::fprintf(stderr, "%s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    close(out);
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return false;
        }
    }
    r.wall_ms = now_ms() - t0;
    r.traced = r.traced || zqb::TraceFileLock::tracing();
    r.unlocked = !lock.held();
    r.max_rss_kib = ru.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(out_file, std::ios::binary);
    r.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    r.out_bytes = r.out.size();
    return true;
}

std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct Expect {
    std::size_t paths = 0;
    std::size_t claimed = 0;
    long commands = 0;
    long host_inquiry = 0; // of those, the host's own INQUIRY (sizing and full read)
    int longest = 0;       // commands of the path that sends the most
};

// What one sleep of the profile latency takes on this machine: the pass-
// through sleeps that long per command, and timers end late by the
// thread's timer slack and the wake-up.
double sleep_us(unsigned latency_us) {
    if (!latency_us)
        return 0;
    const int n = 200;
    double t0 = now_ms();
    for (int k = 0; k < n; ++k) {
        timespec ts{static_cast<time_t>(latency_us / 1000000),
                    static_cast<long>(latency_us % 1000000) * 1000};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    return (now_ms() - t0) * 1000.0 / n;
}

Expect expect_for(std::size_t n) {
    Expect e;
    e.paths = n;
    for (std::size_t i = 0; i < n; ++i) {
        zqb::PathKind k = zqb::path_spec(i).kind;
        int c = zqb::commands_for(k);
        e.commands += c;
        e.host_inquiry += k == zqb::PathKind::InquiryFails ? 1 : 2;
        e.longest = std::max(e.longest, c);
        e.claimed += zqb::is_claimed(k);
    }
    return e;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        usage(stdout, argv[0]);
        return 0;
    }
    if (!parse_options(argc, argv, o)) {
        usage(stderr, argv[0]);
        return 2;
    }
    if (access(o.host.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s: cannot run the host %s: %s\n", argv[0], o.host.c_str(),
                     std::strerror(errno));
        return 2;
    }
    Scratch scratch(o.tmpdir);
    if (scratch.path().empty()) {
        std::perror("mkdtemp");
        return 2;
    }
    if (o.keep)
        scratch.keep();
    // The host takes paths shorter than its device-name field.
    if (scratch.path().size() + 20 >= 128) {
        std::fprintf(stderr, "%s: %s is too long a directory for device paths; use --tmpdir\n",
                     argv[0], scratch.path().c_str());
        return 2;
    }

    std::size_t max_n = *std::max_element(o.sizes.begin(), o.sizes.end());
    std::vector<std::string> paths;
    paths.reserve(max_n);
    for (std::size_t i = 0; i < max_n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/c%zut%zud0s2", i / 1000, i % 1000);
        paths.push_back(scratch.path() + name);
        std::ofstream f(paths.back(), std::ios::binary | std::ios::trunc);
        f << zqb::profile_text(zqb::path_spec(i), o.latency_us);
        if (!f) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], paths.back().c_str());
            return 2;
        }
    }
    std::string out_file = scratch.path() + "/host.out";

    std::printf("discovery at scale: %s, latency %u us per command, %u run%s each%s\n",
                o.host.c_str(), o.latency_us, o.repeat, o.repeat == 1 ? "" : "s (fastest kept)",
                o.keep ? (", profiles kept in " + scratch.path()).c_str() : "");
    std::printf("mix per %zu paths: 24 DGC claimed (12 LUNs x 2 SPs), 2 DGC auto-trespass off,\n"
                "  1 DGC unsupported model, 1 DGC failing serial page, 16 LSI (8 LUNs x 2),\n"
                "  18 other disks, 2 failing paths\n\n",
                zqb::kMixPeriod);
    // The "slept" ratio takes the ideal from a sleep as it ends here, not
    // as asked: what is left is the host's own cost.
    double slept_us = sleep_us(o.latency_us);
    if (o.latency_us)
        std::printf("one %u us sleep takes %.1f us here (timer slack and wake-up)\n\n",
                    o.latency_us, slept_us);
    std::printf("%6s %5s %11s %9s %11s %7s %7s %10s %6s\n", "N", "J", "wall ms", "commands",
                "ideal ms", "ratio", "slept", "peak RSS", "exit");

    int rc = 0;
    bool traced = false, unlocked = false;
    struct Rss {
        std::size_t n;
        unsigned j;
        long kib;
    };
    std::vector<Rss> rss; // per N and J
    struct Goal {
        std::size_t n;
        unsigned j;
        double ratio;
    };
    std::vector<Goal> ratios;
    for (std::size_t n : o.sizes) {
        Expect e = expect_for(n);
        for (unsigned j : o.jobs) {
            std::vector<std::string> args = {o.host, "--json", "-j", std::to_string(j)};
            args.insert(args.end(), o.host_args.begin(), o.host_args.end());
            args.insert(args.end(), paths.begin(), paths.begin() + static_cast<long>(n));
            Run best;
            for (unsigned k = 0; k < o.repeat; ++k) {
                Run r;
                if (!run_host(args, out_file, r))
                    return 2;
                if (k == 0 || r.wall_ms < best.wall_ms)
                    best = std::move(r);
            }
            double ideal_ms =
                std::max(double(e.commands) * o.latency_us / j, double(e.longest) * o.latency_us) /
                1000.0;
            double slept_ms =
                std::max(double(e.commands) * slept_us / j, double(e.longest) * slept_us) / 1000.0;
            std::printf("%6zu %5u %11.1f %9ld %11.1f %7.3f %7.3f %7.1f MiB %6d\n", n, j,
                        best.wall_ms, e.commands, ideal_ms,
                        best.wall_ms > 0 ? ideal_ms / best.wall_ms : 0.0,
                        best.wall_ms > 0 ? slept_ms / best.wall_ms : 0.0, best.max_rss_kib / 1024.0,
                        best.status);
            std::fflush(stdout);
            rss.push_back({n, j, best.max_rss_kib});
            traced = traced || best.traced;
            unlocked = unlocked || best.unlocked;
            ratios.push_back({n, j, best.wall_ms > 0 ? ideal_ms / best.wall_ms : 0.0});
            // The output names every path, and the claimed ones as claimed.
            // One pass over the output: a search per path would take longer
            // than the scan at tens of thousands of paths.
            std::unordered_set<std::string> in_paths;
            const std::string key = "\"path\": \"";
            for (std::size_t at = best.out.find(key); at != std::string::npos;
                 at = best.out.find(key, at)) {
                at += key.size();
                std::size_t end = best.out.find('"', at);
                if (end == std::string::npos)
                    break;
                in_paths.insert(best.out.substr(at, end - at));
            }
            std::size_t named = 0;
            for (std::size_t i = 0; i < n; ++i)
                named += in_paths.count(paths[i]);
            std::size_t claimed = count_of(best.out, "\"result\": \"claimed\"");
            if (best.status > 1) {
                std::fprintf(stderr, "  the host ended with status %d\n", best.status);
                rc = 1;
            } else if (named != n || claimed != e.claimed) {
                std::fprintf(stderr,
                             "  the output names %zu of the %zu paths and %zu claimed of %zu\n",
                             named, n, claimed, e.claimed);
                rc = 1;
            }
        }
    }

    // Memory per path at each J: what grows with the paths, apart from
    // what the workers take.
    std::vector<std::size_t> sizes = o.sizes;
    std::sort(sizes.begin(), sizes.end());
    if (sizes.size() >= 2 && sizes.front() < sizes.back()) {
        std::printf("\n");
        for (unsigned j : o.jobs) {
            long lo = 0, hi = 0;
            for (const auto &r : rss) {
                if (r.j == j && r.n == sizes.front())
                    lo = r.kib;
                if (r.j == j && r.n == sizes.back())
                    hi = r.kib;
            }
            std::printf("J=%u: peak RSS grows %.2f KiB per path between N=%zu and N=%zu\n", j,
                        double(hi - lo) / double(sizes.back() - sizes.front()), sizes.front(),
                        sizes.back());
        }
    }
    // On a Linux host the kernel keeps each device's INQUIRY data in
    // sysfs, and the host reads it there: the plug-ins' commands remain.
    std::printf("\n");
    for (std::size_t n : o.sizes) {
        Expect e = expect_for(n);
        long c = e.commands - e.host_inquiry;
        std::printf("N=%zu: %ld commands, %ld (%.2f a path) without the host's INQUIRY from sysfs: "
                    "ideal %.0f%% of the above\n",
                    n, e.commands, c, double(c) / double(n),
                    100.0 * double(c) / double(e.commands));
    }
    for (const auto &g : ratios)
        if ((g.n == 4096 && g.j == 32) || (g.n == 16384 && g.j == 256))
            std::printf("goal: ratio >= %.2f at N=%zu, J=%u: %.3f\n", g.n == 4096 ? 0.95 : 0.9, g.n,
                        g.j, g.ratio);
    for (const auto &r : rss)
        if (r.n == 65536 && r.j == 256)
            std::printf("goal: peak RSS < 64 MiB at N=65536, J=256: %.1f MiB\n", r.kib / 1024.0);
    if (traced)
        std::printf("note: /tmp/.CLRASL00.log existed during a run: libortolan traced, and the "
                    "figures include its writes\n");
    if (unlocked)
        std::printf("note: the lock %s was held elsewhere: the trace file may have come and gone "
                    "during the runs\n",
                    zqb::kTraceLockPath);
    return rc;
}
