// udev's export of one path against generated sysfs trees of 16 and 16,384
// SCSI devices: export finds its device from the node's own entry
// (SYSFS/dev/char/M:m), so its time must not grow with the tree.  Beside
// it, a scan of the same one path, which matches it against the kernel's
// whole device list as export once did.  Prints the median wall time of
// each; fails only when a run does.
//
// usage: bench-export-lookup [--sizes N,N...] [--repeat R] [--tmpdir DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "profiles.h"
#include "trace_lock.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

// A tree of n devices laid out as the kernel does: the device folders, the
// bus and class links to them, the dev/char links of their sg nodes, and a
// device profile (one file, hard-linked) behind each sg node.
bool make_tree(const fs::path &root, std::size_t n) {
    std::error_code ec;
    const fs::path sys = root / "sys", dev = root / "dev";
    for (const char *d : {"bus/scsi/devices", "class/scsi_generic", "dev/char"})
        fs::create_directories(sys / d, ec);
    fs::create_directories(dev, ec);
    const zqb::PathSpec disk{zqb::PathKind::DgcClaimed, 0, 0};
    const fs::path profile = root / "profile";
    std::ofstream(profile) << zqb::profile_text(disk, 0);
    std::vector<std::uint8_t> inq = zqb::inquiry_data(disk);
    std::ofstream numbers(dev / ".device-numbers");
    for (std::size_t i = 0; i < n; ++i) {
        const std::string host = std::to_string(i % 4);
        const std::string hctl =
            host + ":0:" + std::to_string(i / 4 / 256) + ":" + std::to_string(i / 4 % 256);
        const std::string sg = "sg" + std::to_string(i), num = "21:" + std::to_string(i);
        const fs::path rel = fs::path("devices") / ("host" + host) / hctl;
        const fs::path d = sys / rel, node = d / "scsi_generic" / sg;
        fs::create_directories(node, ec);
        std::ofstream(d / "type") << "0\n";
        std::ofstream(d / "inquiry", std::ios::binary)
            .write(reinterpret_cast<const char *>(inq.data()), static_cast<long>(inq.size()));
        std::ofstream(node / "dev") << num << "\n";
        std::ofstream(node / "uevent") << "DEVNAME=" << sg << "\n";
        fs::create_directory_symlink("../../../" + hctl, node / "device", ec);
        fs::create_directory_symlink("../../.." / rel, sys / "bus/scsi/devices" / hctl, ec);
        fs::create_directory_symlink("../.." / rel / "scsi_generic" / sg,
                                     sys / "class/scsi_generic" / sg, ec);
        fs::create_directory_symlink("../.." / rel / "scsi_generic" / sg, sys / "dev/char" / num,
                                     ec);
        numbers << "c " << num << " " << sg << "\n";
        fs::create_hard_link(profile, dev / sg, ec);
        if (ec)
            return false;
    }
    return static_cast<bool>(numbers.flush());
}

// One run of the host, its output to /dev/null; its wall time in ms, or
// a negative number when it could not run or failed.
double run_ms(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::size_t> sizes = {16, 16384};
    int repeat = 15;
    std::string tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            std::string s = argv[++i];
            for (std::size_t pos = 0; pos <= s.size();) {
                std::size_t comma = s.find(',', pos);
                sizes.push_back(std::stoul(s.substr(pos, comma - pos)));
                pos = comma == std::string::npos ? s.size() + 1 : comma + 1;
            }
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--tmpdir" && i + 1 < argc) {
            tmp = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--sizes N,N...] [--repeat R] [--tmpdir DIR]\n",
                         argv[0]);
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    std::printf("export of one claimed DGC path (libortolan) in a generated sysfs tree;\n"
                "median wall time of %d runs, the process's start and the plug-in's load "
                "included\n",
                repeat);
    std::printf("%8s %14s %22s\n", "devices", "export ms", "scan of that path ms");
    int status = 0;
    for (std::size_t n : sizes) {
        fs::path root =
            fs::path(tmp) / ("bench-export-" + std::to_string(getpid()) + "-" + std::to_string(n));
        struct Remove {
            fs::path p;
            ~Remove() {
                std::error_code ec;
                fs::remove_all(p, ec);
            }
        } remove{root};
        if (!make_tree(root, n)) {
            std::fprintf(stderr, "%s: cannot make the tree %s\n", argv[0], root.c_str());
            return 1;
        }
        const std::string sys = (root / "sys").string(), dev = (root / "dev").string();
        const std::string path = dev + "/sg" + std::to_string(n / 2);
        const std::vector<std::string> common = {
            "--plugin", ZQ_BENCH_ORTOLAN, "--sysfs-root", sys, "--dev-root", dev, path};
        std::vector<std::string> exp = {ZQ_BENCH_HOST, "export"}, scan = {ZQ_BENCH_HOST, "scan"};
        exp.insert(exp.end(), common.begin(), common.end());
        scan.insert(scan.end(), common.begin(), common.end());
        std::vector<double> e, s;
        // libortolan's trace file must not come and go under the runs (a
        // test making it would take these claims' lines for its own).
        zqb::TraceFileLock lock;
        if (zqb::TraceFileLock::tracing())
            std::printf("note: /tmp/.CLRASL00.log exists: libortolan traces these runs\n");
        for (int r = 0; r < repeat; ++r) {
            e.push_back(run_ms(exp));
            s.push_back(run_ms(scan));
        }
        if (*std::min_element(e.begin(), e.end()) < 0 ||
            *std::min_element(s.begin(), s.end()) < 0) {
            std::fprintf(stderr, "%s: a run failed at %zu devices\n", argv[0], n);
            status = 1;
            continue;
        }
        std::printf("%8zu %14.2f %22.2f\n", n, median(e), median(s));
    }
    return status;
}
