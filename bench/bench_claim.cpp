// One claim_device of each plug-in on a device whose commands cost no
// time: the profile has no latency and lives on tmpfs, so the figure is
// the plug-in's own work plus, for each read, one open, two commands
// answered from the profile file (its read and parse included) and one
// close.  The read benchmarks show that per-read part on its own, and
// run-benchmarks counts instructions under callgrind (see --calls) to
// give the plug-in's own work apart from its reads.
#include "alloc_count.h"
#include "profiles.h"
#include "trace_lock.h"
#include "zqscsi/ddl_plugin.h"
#include "zqscsi/zqscsi.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Profiles for the run, in a fresh directory on tmpfs when there is one.
class Devices {
  public:
    Devices() {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string templ = base + "/zq-bench-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()))
            dir_ = buf.data();
    }
    ~Devices() {
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    Devices(const Devices &) = delete;
    Devices &operator=(const Devices &) = delete;

    // Writes the profile of the disk; returns its path, empty on failure.
    std::string add(const std::string &name, const zqb::PathSpec &disk) {
        if (dir_.empty())
            return {};
        std::string path = dir_ + "/" + name;
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << zqb::profile_text(disk, 0);
        return f ? path : std::string();
    }

  private:
    std::string dir_;
};

Devices &devices() {
    static Devices d;
    return d;
}

struct Plugin {
    void *handle = nullptr;
    claim_device_fn *claim = nullptr;
    std::string error;

    explicit Plugin(const char *path) {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            error = dlerror();
            return;
        }
        claim = reinterpret_cast<claim_device_fn *>(dlsym(handle, "claim_device"));
        if (!claim)
            error = std::string(path) + ": no claim_device";
    }
    ~Plugin() {
        if (handle)
            dlclose(handle);
    }
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;
};

Plugin &ortolan() {
    static Plugin p(ZQ_BENCH_ORTOLAN);
    return p;
}
Plugin &wigeon() {
    static Plugin p(ZQ_BENCH_WIGEON);
    return p;
}

// The host's record of one path, with its INQUIRY data.
struct Device {
    ddl_device rec{};
    std::vector<std::uint8_t> inq;
    std::string path;

    bool make(const char *name, const zqb::PathSpec &disk) {
        path = devices().add(name, disk);
        if (path.empty() || path.size() >= sizeof rec.dev_name)
            return false;
        inq = zqb::inquiry_data(disk);
        std::memcpy(rec.dev_name, path.c_str(), path.size() + 1);
        rec.inq_data = inq.data();
        rec.dev_path = rec.dev_name;
        return true;
    }
};

void run_claim(benchmark::State &st, Plugin &plugin, zqb::PathKind kind, int want, int reads) {
    if (!plugin.claim) {
        st.SkipWithError(plugin.error.c_str());
        return;
    }
    Device dev;
    if (!dev.make("dev", {kind, 7, 0})) {
        st.SkipWithError("cannot write the device profile");
        return;
    }
    long before = zqb::allocations();
    for (auto _ : st) {
        char **attrs = nullptr;
        int rc = plugin.claim(&dev.rec, &attrs);
        if (rc != want) {
            st.SkipWithError("unexpected claim result");
            break;
        }
        if (rc == DDL_CLAIMED)
            nv_free(attrs);
    }
    double a = zqb::allocations_per(before, static_cast<long>(st.iterations()));
    if (a >= 0)
        st.counters["allocs"] = a;
    st.counters["reads"] = reads;
}

void BM_ortolan_claim(benchmark::State &st) {
    run_claim(st, ortolan(), zqb::PathKind::DgcClaimed, DDL_CLAIMED, 4);
}
void BM_ortolan_not_dgc(benchmark::State &st) {
    run_claim(st, ortolan(), zqb::PathKind::OtherDisk, DDL_NOT_CLAIMED, 0);
}
void BM_ortolan_no_trespass(benchmark::State &st) {
    run_claim(st, ortolan(), zqb::PathKind::DgcNoTrespass, DDL_NOT_CLAIMED, 2);
}
void BM_wigeon_claim(benchmark::State &st) {
    run_claim(st, wigeon(), zqb::PathKind::Lsi, DDL_CLAIMED, 2);
}
void BM_wigeon_not_lsi(benchmark::State &st) {
    run_claim(st, wigeon(), zqb::PathKind::DgcClaimed, DDL_NOT_CLAIMED, 0);
}
BENCHMARK(BM_ortolan_claim);
BENCHMARK(BM_ortolan_no_trespass);
BENCHMARK(BM_ortolan_not_dgc);
BENCHMARK(BM_wigeon_claim);
BENCHMARK(BM_wigeon_not_lsi);

// One read through the support library on the same kind of device: the
// part of a claim that is not the plug-in's own.
void BM_read_vpd(benchmark::State &st) {
    Device dev;
    if (!dev.make("read", {zqb::PathKind::DgcClaimed, 7, 0})) {
        st.SkipWithError("cannot write the device profile");
        return;
    }
    for (auto _ : st) {
        int len = 0;
        unsigned char *buf = nullptr;
        if (do_inquiry(dev.rec.dev_name, 1, 0x83, ZQ_O_RDONLY | ZQ_O_NDELAY, &len, &buf) != 0) {
            st.SkipWithError("do_inquiry failed");
            break;
        }
        free(buf);
    }
}
void BM_read_mode_page(benchmark::State &st) {
    Device dev;
    if (!dev.make("read", {zqb::PathKind::DgcClaimed, 7, 0})) {
        st.SkipWithError("cannot write the device profile");
        return;
    }
    for (auto _ : st) {
        int len = 0;
        unsigned char *buf = nullptr;
        if (do_mode_sense_raw(dev.rec.dev_name, 1, 0, 0x2b, &len, &buf) != 0) {
            st.SkipWithError("do_mode_sense_raw failed");
            break;
        }
        free(buf);
    }
}
BENCHMARK(BM_read_vpd);
BENCHMARK(BM_read_mode_page);

} // namespace

// For instruction counts under callgrind: "--calls N ortolan|wigeon" makes
// N claims of that plug-in's claimed device, outside the benchmark loop.
int repeat_claims(long n, const std::string &which) {
    bool dgc = which == "ortolan";
    if (!dgc && which != "wigeon")
        return 2;
    Plugin &plugin = dgc ? ortolan() : wigeon();
    Device dev;
    if (!plugin.claim ||
        !dev.make("dev", {dgc ? zqb::PathKind::DgcClaimed : zqb::PathKind::Lsi, 7, 0}))
        return 1;
    for (long k = 0; k < n; ++k) {
        char **attrs = nullptr;
        if (plugin.claim(&dev.rec, &attrs) != DDL_CLAIMED)
            return 1;
        nv_free(attrs);
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "--calls")
        return repeat_claims(std::atol(argv[2]), argv[3]);
    zqb::TraceFileLock lock;
    benchmark::AddCustomContext("libortolan trace",
                                zqb::TraceFileLock::tracing()
                                    ? "on (/tmp/.CLRASL00.log exists): figures include it"
                                    : "off");
    if (!lock.held())
        benchmark::AddCustomContext("trace-file lock",
                                    "held elsewhere: the trace file may come and go");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
