// Discovery at scale: writes N device profiles with a per-command latency,
// runs the discovery host over them with J workers, and prints the wall
// time, the commands the scan sends, how close the time comes to what
// those commands allow, and the scan's peak resident memory.
//
// A program, not a test: it reports and never fails on a slow machine.
// Its exit status is non-zero only when the host could not be run or its
// output does not hold the expected paths.
#include "base/io.h"
#include "host/engine/sysfs.h"
#include "profiles.h"
#include "trace_lock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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
    bool sysfs = false;
    std::vector<std::string> host_args;
};

void usage(FILE *to, const char *me) {
    std::fprintf(to,
                 "usage: %s [--host PATH] [--sizes N,N,...] [--jobs J,J,...] [--latency US]\n"
                 "          [--repeat R] [--tmpdir DIR] [--keep] [--sysfs] [-- HOST-ARGS...]\n"
                 "Runs 'HOST --json -j J HOST-ARGS... PATH...' over N generated device\n"
                 "profiles for each N and J; with --repeat R the fastest of R runs counts.\n"
                 "With --sysfs the profiles stand in for the nodes of N SCSI devices of a\n"
                 "generated sysfs tree (on 4 SCSI hosts), and the host is run without paths\n"
                 "(--sysfs-root, --dev-root): it takes each device's INQUIRY data from the\n"
                 "tree, as on a Linux host, and sends only the plug-ins' commands; what\n"
                 "reading the tree costs a device is measured here too.\n"
                 "Columns: ratio is the ideal (commands x latency / J) over the wall time;\n"
                 "slept takes the ideal from a sleep as it ends here; floor is the ratio of\n"
                 "J threads doing nothing but the same commands' sleeps, the most any\n"
                 "program reaches on this machine.\n",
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
        } else if (a == "--sysfs") {
            o.sysfs = true;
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

// The hosts are started by a small process forked before the benchmark
// holds anything: a child's peak resident memory counts what it had from
// its parent at the fork, and the benchmark itself holds the paths, the
// previous outputs and the trees, tens of MiB at the largest sizes.
//
// Requests go down a pipe: the output file, then the arguments, each as a
// length and its bytes; the answer comes back as one Answer.
struct Answer {
    double wall_ms;
    long max_rss_kib;
    int status; // the host's exit status, or 128 + signal
    int error;  // errno of a fork or wait that failed, else 0
};

bool put(int fd, const void *p, std::size_t n) {
    return zq::write_full(fd, p, n) == 0;
}

bool put_text(int fd, const std::string &t) {
    std::uint32_t n = static_cast<std::uint32_t>(t.size());
    return put(fd, &n, sizeof n) && put(fd, t.data(), t.size());
}

bool get(int fd, void *p, std::size_t n) {
    return zq::read_full(fd, p, n) == static_cast<ssize_t>(n);
}

bool get_text(int fd, std::string &t) {
    std::uint32_t n = 0;
    if (!get(fd, &n, sizeof n))
        return false;
    t.resize(n);
    return get(fd, t.data(), n);
}

// Runs argv with its standard output collected through a file in the
// scratch directory (a pipe would make the host's writes wait on us) and
// its standard error passed through; memory from wait4, for that child.
Answer start_host(const std::vector<std::string> &args, const std::string &out_file) {
    Answer a{0, 0, 0, 0};
    std::vector<char *> argv;
    for (const auto &x : args)
        argv.push_back(const_cast<char *>(x.c_str()));
    argv.push_back(nullptr);
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        a.error = errno;
        return a;
    }
    double t0 = now_ms();
    pid_t pid = fork();
    if (pid < 0) {
        a.error = errno;
        close(out);
        return a;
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
            a.error = errno;
            return a;
        }
    }
    a.wall_ms = now_ms() - t0;
    a.max_rss_kib = ru.ru_maxrss;
    a.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return a;
}

class Launcher {
  public:
    // Forks the launcher; valid() tells whether that worked.
    Launcher() {
        int down[2], up[2];
        if (pipe2(down, O_CLOEXEC) != 0)
            return;
        if (pipe2(up, O_CLOEXEC) != 0) {
            close(down[0]);
            close(down[1]);
            return;
        }
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(down[1]);
            close(up[0]);
            serve(down[0], up[1]);
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        if (pid_ < 0) {
            close(down[1]);
            close(up[0]);
            return;
        }
        to_ = down[1];
        from_ = up[0];
    }
    ~Launcher() {
        if (to_ >= 0)
            close(to_); // end of requests: the launcher ends
        if (from_ >= 0)
            close(from_);
        if (pid_ > 0)
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    Launcher(const Launcher &) = delete;
    Launcher &operator=(const Launcher &) = delete;

    bool valid() const { return to_ >= 0; }

    bool run(const std::vector<std::string> &args, const std::string &out_file, Answer &a) {
        std::uint32_t n = static_cast<std::uint32_t>(args.size());
        if (!put_text(to_, out_file) || !put(to_, &n, sizeof n))
            return false;
        for (const auto &x : args)
            if (!put_text(to_, x))
                return false;
        return get(from_, &a, sizeof a);
    }

  private:
    static void serve(int in, int out) {
        for (;;) {
            std::string out_file;
            std::uint32_t n = 0;
            if (!get_text(in, out_file) || !get(in, &n, sizeof n))
                return;
            std::vector<std::string> args(n);
            for (auto &x : args)
                if (!get_text(in, x))
                    return;
            Answer a = start_host(args, out_file);
            if (!put(out, &a, sizeof a))
                return;
        }
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

// One run of the host through the launcher, its output read back.
bool run_host(Launcher &launcher, const std::vector<std::string> &args, const std::string &out_file,
              Run &r) {
    zqb::TraceFileLock lock;
    r.traced = zqb::TraceFileLock::tracing();
    Answer a{};
    if (!launcher.run(args, out_file, a)) {
        std::fprintf(stderr, "the launcher of the host ended\n");
        return false;
    }
    if (a.error) {
        std::fprintf(stderr, "cannot run %s: %s\n", args[0].c_str(), std::strerror(a.error));
        return false;
    }
    r.wall_ms = a.wall_ms;
    r.traced = r.traced || zqb::TraceFileLock::tracing();
    r.unlocked = !lock.held();
    r.max_rss_kib = a.max_rss_kib;
    r.status = a.status;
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

// One sleep of latency_us from now, as a profile's command sleeps.
void sleep_once(unsigned latency_us) {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += static_cast<long>(latency_us % 1000000) * 1000;
    until.tv_sec += static_cast<time_t>(latency_us / 1000000 + until.tv_nsec / 1000000000);
    until.tv_nsec %= 1000000000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// What one command's latency takes on this machine: the pass-through
// sleeps until that long after the command was sent, and the host runs
// with a timer slack of 1 ns, so what is left is the wake-up.  Measured
// here the same way, on a thread of its own so that the slack set for it
// stays there.
double sleep_us(unsigned latency_us) {
    if (!latency_us)
        return 0;
    double took = 0;
    std::thread([&] {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        const int n = 200;
        double t0 = now_ms();
        for (int k = 0; k < n; ++k)
            sleep_once(latency_us);
        took = (now_ms() - t0) * 1000.0 / n;
    }).join();
    return took;
}

// The machine's own floor for a scan of `commands` commands on j workers:
// j threads started at once take the commands' sleeps one after another
// and do nothing else (no file, no plug-in, no output), in ms.  What a
// scan takes beyond it is the program's.
double floor_ms(long commands, unsigned latency_us, unsigned j) {
    std::atomic<long> next{0};
    double t0 = now_ms();
    std::vector<std::thread> threads;
    threads.reserve(j);
    for (unsigned k = 0; k < j; ++k)
        threads.emplace_back([&] {
            prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            while (next.fetch_add(1) < commands)
                sleep_once(latency_us);
        });
    for (auto &t : threads)
        t.join();
    return now_ms() - t0;
}

// A sysfs tree of n SCSI devices, as the kernel lays it out, with the
// profiles (hard links) as the stand-ins of their sg nodes: bus/scsi/devices/H:0:T:L
// with type and inquiry, class/scsi_generic/sgI with dev and a device
// link, and dev/.device-numbers.  The paths become the nodes' names.
bool make_sysfs(const std::string &root, std::size_t n, std::vector<std::string> &nodes) {
    std::error_code ec;
    const fs::path sys = fs::path(root) / "sys", dev = fs::path(root) / "dev";
    for (const char *d : {"bus/scsi/devices", "class/scsi_generic", "class/block", "class/bsg"})
        fs::create_directories(sys / d, ec);
    fs::create_directories(dev, ec);
    std::ofstream numbers(dev / ".device-numbers");
    for (std::size_t i = 0; i < n; ++i) {
        char hctl[48], sg[24];
        std::snprintf(hctl, sizeof hctl, "%zu:0:%zu:%zu", i % 4, i / 4 / 256, i / 4 % 256);
        std::snprintf(sg, sizeof sg, "sg%zu", i);
        const fs::path d = sys / "bus/scsi/devices" / hctl, c = sys / "class/scsi_generic" / sg;
        fs::create_directory(d, ec);
        fs::create_directory(c, ec);
        std::ofstream(d / "type") << "0\n";
        std::vector<std::uint8_t> inq = zqb::inquiry_data(zqb::path_spec(i));
        std::ofstream(d / "inquiry", std::ios::binary)
            .write(reinterpret_cast<const char *>(inq.data()), static_cast<long>(inq.size()));
        std::ofstream(c / "dev") << "21:" << i << "\n";
        fs::create_directory_symlink(fs::path("../../bus/scsi/devices") / hctl, c / "device", ec);
        numbers << "c 21:" << i << " " << sg << "\n";
        fs::create_hard_link(nodes[i], dev / sg, ec);
        if (ec)
            return false;
        nodes[i] = (dev / sg).string();
    }
    return static_cast<bool>(numbers.flush());
}

// What the host's reading of the kernel's list costs a device, in this
// process (the host does the same before its scan): the stand-in list of
// the device folder, the devices listed (the bus folder sorted, the class
// entries' links read), and each device read on one thread (its
// attributes and nodes; a scan reads them on the worker that examines
// it).  The fastest of `repeat` rounds, in microseconds a device.
struct ListCost {
    double stand_ins = 0, list = 0, read = 0;
};

ListCost list_cost(const std::string &tree, std::size_t n, unsigned repeat) {
    ListCost best{1e300, 1e300, 1e300};
    for (unsigned k = 0; k < repeat; ++k) {
        ddl::SystemRoots roots;
        roots.sysfs = tree + "/sys";
        roots.dev = tree + "/dev";
        std::string err;
        const double t0 = now_ms();
        ddl::read_stand_ins(roots, err);
        const double t1 = now_ms();
        const ddl::DeviceList devices(roots, err);
        const double t2 = now_ms();
        std::size_t named = 0;
        for (std::size_t i = 0; i < devices.size(); ++i)
            named += !devices.read(i).open_path().empty();
        const double t3 = now_ms();
        if (!err.empty() || named != n)
            std::fprintf(stderr, "  the tree lists %zu devices with a node of %zu%s%s\n", named, n,
                         err.empty() ? "" : ": ", err.c_str());
        auto per = [&](double ms) { return ms * 1000.0 / double(std::max<std::size_t>(n, 1)); };
        best.stand_ins = std::min(best.stand_ins, per(t1 - t0));
        best.list = std::min(best.list, per(t2 - t1));
        best.read = std::min(best.read, per(t3 - t2));
    }
    return best;
}

// The commands at the latency on j workers, or the path that sends the
// most if it takes longer.
double ideal_ms_of(const Expect &e, double latency_us, unsigned j) {
    return std::max(double(e.commands) * latency_us / j, double(e.longest) * latency_us) / 1000.0;
}

// With the INQUIRY data from sysfs the host sends none of its own.
Expect expect_for(std::size_t n, bool sysfs) {
    Expect e;
    e.paths = n;
    for (std::size_t i = 0; i < n; ++i) {
        zqb::PathKind k = zqb::path_spec(i).kind;
        const int host = k == zqb::PathKind::InquiryFails ? 1 : 2;
        // From sysfs the host reads neither INQUIRY nor (for the WWID) the
        // identification page: the tree's devices give no wwid file.
        int c = zqb::commands_for(k) + (sysfs ? -host : zqb::wwid_commands_for(k));
        e.commands += c;
        e.host_inquiry += host;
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
    Launcher launcher;
    if (!launcher.valid()) {
        std::perror("cannot start the launcher of the host");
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
    if (o.sysfs)
        std::printf("the paths are the sg nodes of a generated sysfs tree: the host takes the\n"
                    "INQUIRY data from it and sends only the plug-ins' commands\n");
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
    std::printf("%6s %5s %11s %9s %11s %7s %7s %7s %10s %6s\n", "N", "J", "wall ms", "commands",
                "ideal ms", "ratio", "slept", "floor", "peak RSS", "exit");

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
    std::vector<std::pair<std::size_t, ListCost>> costs; // the sysfs form's, per N
    for (std::size_t n : o.sizes) {
        Expect e = expect_for(n, o.sysfs);
        // The tree of the first n profiles, removed when its runs end
        // unless kept.
        std::string tree = scratch.path() + "/tree-" + std::to_string(n);
        std::vector<std::string> given(paths.begin(), paths.begin() + static_cast<long>(n));
        struct RemoveTree {
            std::string tree;
            ~RemoveTree() {
                std::error_code ec;
                if (!tree.empty())
                    fs::remove_all(tree, ec);
            }
        } remove_tree{o.sysfs && !o.keep ? tree : std::string()};
        if (o.sysfs && !make_sysfs(tree, n, given)) {
            std::fprintf(stderr, "%s: cannot make the sysfs tree %s\n", argv[0], tree.c_str());
            return 2;
        }
        if (o.sysfs)
            costs.push_back({n, list_cost(tree, n, o.repeat)});
        for (unsigned j : o.jobs) {
            std::vector<std::string> args = {o.host, "--json", "-j", std::to_string(j)};
            args.insert(args.end(), o.host_args.begin(), o.host_args.end());
            if (o.sysfs) {
                args.insert(args.end(),
                            {"--sysfs-root", tree + "/sys", "--dev-root", tree + "/dev"});
            } else {
                args.insert(args.end(), given.begin(), given.end());
            }
            Run best;
            for (unsigned k = 0; k < o.repeat; ++k) {
                Run r;
                if (!run_host(launcher, args, out_file, r))
                    return 2;
                if (k == 0 || r.wall_ms < best.wall_ms)
                    best = std::move(r);
            }
            double ideal_ms = ideal_ms_of(e, o.latency_us, j);
            double slept_ms = ideal_ms_of(e, slept_us, j);
            // The floor as the host's runs: the fastest of as many.
            double floor = 0;
            for (unsigned k = 0; o.latency_us && k < o.repeat; ++k) {
                double f = floor_ms(e.commands, o.latency_us,
                                    static_cast<unsigned>(std::min<std::size_t>(j, n)));
                floor = k == 0 ? f : std::min(floor, f);
            }
            std::printf("%6zu %5u %11.1f %9ld %11.1f %7.3f %7.3f %7.3f %7.1f MiB %6d\n", n, j,
                        best.wall_ms, e.commands, ideal_ms,
                        best.wall_ms > 0 ? ideal_ms / best.wall_ms : 0.0,
                        best.wall_ms > 0 ? slept_ms / best.wall_ms : 0.0,
                        floor > 0 ? ideal_ms / floor : 0.0, best.max_rss_kib / 1024.0, best.status);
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
                named += in_paths.count(given[i]);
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
    if (!costs.empty())
        std::printf("\nthe kernel's list read in this process, us a device (fastest of %u):\n"
                    "%6s %10s %10s %10s\n",
                    o.repeat, "N", "stand-ins", "listed", "read");
    for (const auto &[n, c] : costs)
        std::printf("%6zu %10.2f %10.2f %10.2f\n", n, c.stand_ins, c.list, c.read);
    // On a Linux host the kernel keeps each device's INQUIRY data in
    // sysfs, and the host reads it there: the plug-ins' commands remain
    // (--sysfs runs it so).
    if (!o.sysfs) {
        std::printf("\n");
        for (std::size_t n : o.sizes) {
            Expect all = expect_for(n, false), own = expect_for(n, true);
            std::printf("N=%zu: %ld commands; with the INQUIRY data from sysfs %ld (%.2f a path), "
                        "ideal",
                        n, all.commands, own.commands, double(own.commands) / double(n));
            for (unsigned j : o.jobs)
                std::printf(" %.1f ms at J=%u", ideal_ms_of(own, o.latency_us, j), j);
            std::printf("\n");
        }
    }
    // The goals set for each form: over paths, and over a sysfs tree,
    // whose commands are fewer while the host's own work stays.
    for (const auto &g : ratios)
        if ((g.n == 4096 && g.j == 32) || (g.n == 16384 && g.j == 256)) {
            const double goal = g.n == 4096 ? (o.sysfs ? 0.93 : 0.95) : (o.sysfs ? 0.85 : 0.9);
            std::printf("goal: ratio >= %.2f at N=%zu, J=%u: %.3f\n", goal, g.n, g.j, g.ratio);
        }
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
