// Set-up, serving and teardown of profile-backed units.  Every object made
// in configfs is recorded as it is made and removed in the opposite order;
// a path's ring thread stops only after its LUNs are gone, because the
// kernel still sends commands while it detaches a unit.
#include "target/serve.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/raii.h"
#include "passthrough/scsi_profile.h"
#include "target/model.h"
#include "target/ring.h"

extern char **environ;

namespace zq::target {

namespace {

constexpr const char *kDevicePrefix = "ddl-serve-";
constexpr const char *kWwnPrefix = "naa.5dd1";
constexpr const char *kNexusPrefix = "naa.5dd2";
constexpr const char *kTpg = "tpgt_1";

std::string errno_text(int err) {
    return std::strerror(err);
}

bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

bool is_link(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> list_dir(const std::string &p) {
    std::vector<std::string> out;
    DIR *d = opendir(p.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            out.push_back(n);
    }
    closedir(d);
    return out;
}

// Writes value to a configfs or sysfs attribute in one write; errno on
// failure.
int write_attr(const std::string &path, const std::string &value) {
    zq::UniqueFd<> fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid())
        return errno;
    ssize_t n = write(fd.get(), value.data(), value.size());
    if (n < 0)
        return errno;
    return n == static_cast<ssize_t>(value.size()) ? 0 : EIO;
}

std::string read_attr(const std::string &path) {
    zq::UniqueFd<> fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return "";
    char buf[4096];
    ssize_t n = read(fd.get(), buf, sizeof buf);
    std::string s = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

bool process_alive(long pid) {
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Runs modprobe NAME; "" on success, else what went wrong.
std::string modprobe(const std::string &name) {
    std::string prog = "modprobe";
    char *argv[] = {prog.data(), const_cast<char *>(name.c_str()), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "modprobe", nullptr, nullptr, argv, environ);
    if (rc != 0)
        return "cannot run modprobe: " + errno_text(rc);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "modprobe " + name + " failed";
    return "";
}

long parse_hex(const std::string &s) {
    if (s.empty() || s.size() > 8)
        return -1;
    long v = 0;
    for (char c : s) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// One path of a served unit: its model, its ring and the thread that
// answers it.
struct PathRuntime {
    unsigned unit = 0, path = 0;
    std::string profile;
    std::string device; // configfs name
    std::string device_dir;
    std::unique_ptr<UnitModel> model;
    zq::UniqueFd<> uio;
    zq::UniqueFd<> stop_fd;
    void *map = MAP_FAILED;
    std::size_t map_len = 0;
    std::unique_ptr<RingServer> ring;
    std::thread thread;
    ServedPath served;

    ~PathRuntime() {
        halt();
        if (map != MAP_FAILED)
            munmap(map, map_len);
    }

    void halt() {
        if (thread.joinable()) {
            std::uint64_t one = 1;
            if (write(stop_fd.get(), &one, sizeof one) < 0) {
                // An eventfd write fails only on overflow: it is set already.
            }
            thread.join();
        }
    }

    void run() {
        using Clock = RingServer::Clock;
        for (;;) {
            timespec ts{}, *tsp = nullptr;
            if (auto due = ring->next_due()) {
                auto left =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(*due - Clock::now());
                long long ns = left.count() > 0 ? left.count() : 0;
                ts.tv_sec = static_cast<time_t>(ns / 1000000000);
                ts.tv_nsec = static_cast<long>(ns % 1000000000);
                tsp = &ts;
            }
            pollfd fds[2] = {{uio.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
            if (ppoll(fds, 2, tsp, nullptr) < 0 && errno != EINTR)
                break;
            if (fds[1].revents)
                break;
            if (fds[0].revents & POLLIN) {
                std::uint32_t count;
                if (read(uio.get(), &count, sizeof count) < 0) {
                    // Nothing to do: the ring itself says what is new.
                }
            }
            if (ring->step(Clock::now()))
                notify();
        }
        // Whatever is still waiting is answered now, so that no command is
        // left to the kernel's timeout.
        if (ring->step(Clock::time_point::max()))
            notify();
    }

    void notify() {
        std::uint32_t zero = 0;
        if (write(uio.get(), &zero, sizeof zero) < 0) {
            // The kernel also looks at the tail on its own timer.
        }
    }
};

} // namespace

std::string hba_name(long pid) {
    return "user_" + std::to_string(pid);
}

std::string device_name(long pid, unsigned unit, unsigned path) {
    return kDevicePrefix + std::to_string(pid) + "-" + std::to_string(unit) + "-" +
           std::to_string(path);
}

namespace {
std::string wwn_with(const char *prefix, long pid, unsigned path) {
    char b[64];
    std::snprintf(b, sizeof b, "%s%08lx%04x", prefix,
                  static_cast<unsigned long>(pid) & 0xFFFFFFFFul, path & 0xFFFFu);
    return b;
}
} // namespace

std::string target_wwn(long pid, unsigned path) {
    return wwn_with(kWwnPrefix, pid, path);
}

long owner_of_wwn(const std::string &name) {
    std::size_t n = std::strlen(kWwnPrefix);
    if (name.size() != n + 12 || name.compare(0, n, kWwnPrefix) != 0)
        return -1;
    return parse_hex(name.substr(n, 8));
}

long owner_of_device(const std::string &name) {
    std::size_t n = std::strlen(kDevicePrefix);
    if (name.compare(0, n, kDevicePrefix) != 0)
        return -1;
    std::size_t dash = name.find('-', n);
    if (dash == std::string::npos || dash == n)
        return -1;
    long v = 0;
    for (std::size_t i = n; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9' || v > 100000000)
            return -1;
        v = v * 10 + (name[i] - '0');
    }
    return v;
}

struct Server::Impl {
    ServeOptions opts;
    long pid = getpid();
    std::vector<std::unique_ptr<PathRuntime>> paths;
    std::vector<ServedPath> served;
    // What was made, in order: a directory, a link, or a device (a
    // directory whose ring thread stops before it goes).
    struct Made {
        enum Kind { kDir, kLink, kDevice } kind;
        std::string path;
        PathRuntime *rt;
    };
    std::vector<Made> made;

    std::string target_dir() const { return opts.configfs + "/target"; }

    bool mkdir_made(const std::string &p, std::string &err, Made::Kind kind = Made::kDir,
                    PathRuntime *rt = nullptr) {
        if (mkdir(p.c_str(), 0755) != 0) {
            err = "cannot make " + p + ": " + errno_text(errno);
            return false;
        }
        made.push_back({kind, p, rt});
        return true;
    }

    bool write_or_fail(const std::string &p, const std::string &v, std::string &err) {
        int e = write_attr(p, v);
        if (e) {
            err = "cannot write \"" + v + "\" to " + p + ": " + errno_text(e);
            return false;
        }
        return true;
    }

    bool prepare(std::string &err) {
        static const char *const kModules[] = {"target_core_mod", "target_core_user", "tcm_loop"};
        for (const char *m : kModules) {
            if (exists(opts.sysfs + "/module/" + m))
                continue;
            std::string why = opts.load_modules ? modprobe(m) : "not loaded";
            if (!why.empty()) {
                err = std::string("module ") + m + ": " + why;
                return false;
            }
        }
        if (!exists(target_dir()) &&
            mount("configfs", opts.configfs.c_str(), "configfs", 0, nullptr) != 0 &&
            errno != EBUSY) {
            err = "cannot mount configfs on " + opts.configfs + ": " + errno_text(errno);
            return false;
        }
        if (!exists(target_dir())) {
            err = "no " + target_dir() + " (is target_core_mod loaded?)";
            return false;
        }
        // The loopback fabric's folder is made on first use.
        std::string loop = target_dir() + "/loopback";
        if (!exists(loop) && mkdir(loop.c_str(), 0755) != 0 && errno != EEXIST) {
            err = "cannot make " + loop + ": " + errno_text(errno);
            return false;
        }
        return true;
    }

    // Finds the uio device the kernel made for a device and maps its
    // region.
    bool attach_uio(PathRuntime &rt, const std::string &dev_config, std::string &err) {
        std::string want = "tcm-user/" + std::to_string(pid) + "/" + rt.device + "/" + dev_config;
        std::string cls = opts.sysfs + "/class/uio";
        for (int attempt = 0; attempt < 200; ++attempt) {
            for (const std::string &u : list_dir(cls)) {
                if (read_attr(cls + "/" + u + "/name") != want)
                    continue;
                std::string size = read_attr(cls + "/" + u + "/maps/map0/size");
                rt.map_len = static_cast<std::size_t>(std::strtoull(size.c_str(), nullptr, 0));
                rt.uio.reset(open((opts.dev + "/" + u).c_str(), O_RDWR | O_CLOEXEC));
                if (!rt.uio.valid())
                    break; // the node may not be there yet
                rt.map =
                    mmap(nullptr, rt.map_len, PROT_READ | PROT_WRITE, MAP_SHARED, rt.uio.get(), 0);
                if (rt.map == MAP_FAILED) {
                    err = "cannot map " + opts.dev + "/" + u + ": " + errno_text(errno);
                    return false;
                }
                return true;
            }
            usleep(10000);
        }
        err = "no uio device named " + want;
        return false;
    }

    bool make_device(PathRuntime &rt, const std::string &hba, std::string &err) {
        rt.device_dir = hba + "/" + rt.device;
        if (!mkdir_made(rt.device_dir, err, Made::kDevice, &rt))
            return false;
        std::string dev_config = "ddl-serve/" + rt.device.substr(std::strlen(kDevicePrefix));
        std::uint64_t bytes = opts.blocks * opts.block_size;
        const std::string control = rt.device_dir + "/control";
        if (!write_or_fail(control, "dev_config=" + dev_config, err) ||
            !write_or_fail(control, "dev_size=" + std::to_string(bytes), err) ||
            !write_or_fail(control, "hw_block_size=" + std::to_string(opts.block_size), err))
            return false;
        // Smaller rings and transfers than the defaults: a unit costs the
        // kernel memory for its data area.  Older kernels lack these.
        write_attr(control, "hw_max_sectors=128");
        write_attr(control, "max_data_area_mb=1");
        if (!write_or_fail(rt.device_dir + "/enable", "1", err))
            return false;
        // Told of aborted commands, the ring answers them at once instead
        // of holding the kernel's abort until their latency is over.
        write_attr(rt.device_dir + "/attrib/tmr_notification", "1");
        if (!attach_uio(rt, dev_config, err))
            return false;
        rt.ring = std::make_unique<RingServer>(static_cast<unsigned char *>(rt.map), rt.map_len,
                                               *rt.model);
        std::string why;
        if (!rt.ring->valid(&why)) {
            err = rt.device + ": " + why;
            return false;
        }
        rt.stop_fd.reset(eventfd(0, EFD_CLOEXEC));
        if (!rt.stop_fd.valid()) {
            err = "eventfd: " + errno_text(errno);
            return false;
        }
        // ZQ_SERVE_TRACE: every command and its answer on standard error.
        if (getenv("ZQ_SERVE_TRACE")) {
            std::string name = rt.device;
            rt.ring->on_answer = [name](const unsigned char *cdb, std::size_t n, const Reply &r) {
                std::string line = name + ":";
                char b[8];
                for (std::size_t i = 0; i < n; ++i) {
                    std::snprintf(b, sizeof b, " %02x", cdb[i]);
                    line += b;
                }
                std::fprintf(stderr, "%s -> status %u, %zu bytes, key %x/%02x/%02x\n", line.c_str(),
                             r.status, r.transferred, r.sense[2], r.sense[12], r.sense[13]);
            };
        }
        rt.thread = std::thread([&rt] { rt.run(); });
        return true;
    }

    // Polls for a condition about every 20 ms up to the attach timeout.
    template <typename F> bool wait_for(F ready) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(opts.attach_timeout_s);
        while (!ready()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            usleep(20000);
        }
        return true;
    }

    // Whether sd takes a unit of this INQUIRY: a connected disk, optical
    // memory or simplified direct-access device.
    static bool sd_attaches(UnitModel &m) {
        unsigned char cdb[6] = {0x12, 0, 0, 0, 1, 0}, byte0 = 0xFF;
        Reply r = m.answer(cdb, sizeof cdb, &byte0, 1);
        if (r.status != 0 || r.transferred != 1)
            return false;
        unsigned type = byte0 & 0x1Fu, qualifier = byte0 >> 5;
        return qualifier == 0 && (type == 0x00 || type == 0x07 || type == 0x0E);
    }

    bool wait_attached(PathRuntime &rt, const std::string &hctl, std::string &err) {
        std::string devdir = opts.sysfs + "/class/scsi_device/" + hctl + "/device";
        rt.served.hctl = hctl;
        bool sg = wait_for([&] {
            auto l = list_dir(devdir + "/scsi_generic");
            if (l.empty())
                return false;
            rt.served.sg = opts.dev + "/" + l[0];
            return true;
        });
        if (!sg) {
            err = rt.device + ": the kernel did not attach " + hctl + " (no scsi_generic)";
            return false;
        }
        bool disk = sd_attaches(*rt.model);
        if (disk && !wait_for([&] {
                auto l = list_dir(devdir + "/block");
                if (l.empty())
                    return false;
                rt.served.sd = opts.dev + "/" + l[0];
                return true;
            })) {
            err = rt.device + ": sd did not attach " + hctl;
            return false;
        }
        return true;
    }

    // A profile that does not parse, or whose unit the kernel would not
    // attach (its plain INQUIRY fails), is refused before anything is made.
    static bool check_units(const std::vector<UnitSpec> &units, std::string &err) {
        if (units.empty()) {
            err = "no unit to serve";
            return false;
        }
        for (const UnitSpec &u : units) {
            if (u.paths.empty()) {
                err = "a unit without paths";
                return false;
            }
            for (const PathSpec &p : u.paths) {
                char msg[512];
                if (scsi_profile_check_buffer(p.profile.c_str(), p.text.data(), p.text.size(), msg,
                                              sizeof msg) != 0) {
                    err = std::string("profile does not parse: ") + msg;
                    return false;
                }
                UnitModel m(p.text, 1, 512);
                unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0}, buf[36];
                if (m.answer(cdb, sizeof cdb, buf, sizeof buf).status != 0) {
                    err = p.profile + ": no standard INQUIRY data, which the kernel needs to "
                                      "attach the unit";
                    return false;
                }
            }
        }
        return true;
    }

    bool start(const std::vector<UnitSpec> &units, std::string &err) {
        if (!check_units(units, err) || !prepare(err))
            return false;
        // Objects under this process's id can only be a dead one's.
        std::vector<std::string> removed;
        std::string why;
        remove_owned(opts, pid, removed, why);

        unsigned npaths = 0;
        for (const UnitSpec &u : units)
            npaths = std::max<unsigned>(npaths, static_cast<unsigned>(u.paths.size()));
        std::string hba = target_dir() + "/core/" + hba_name(pid);
        if (!mkdir_made(hba, err))
            return false;
        for (unsigned u = 0; u < units.size(); ++u) {
            for (unsigned p = 0; p < units[u].paths.size(); ++p) {
                auto rt = std::make_unique<PathRuntime>();
                rt->unit = u;
                rt->path = p;
                rt->profile = units[u].paths[p].profile;
                rt->device = device_name(pid, u, p);
                rt->model = std::make_unique<UnitModel>(units[u].paths[p].text, opts.blocks,
                                                        opts.block_size);
                paths.push_back(std::move(rt));
                if (!make_device(*paths.back(), hba, err))
                    return false;
            }
        }
        std::vector<std::string> tpg(npaths), address(npaths);
        for (unsigned p = 0; p < npaths; ++p) {
            std::string wwn = target_dir() + "/loopback/" + target_wwn(pid, p);
            tpg[p] = wwn + "/" + kTpg;
            if (!mkdir_made(wwn, err) || !mkdir_made(tpg[p], err) ||
                !write_or_fail(tpg[p] + "/nexus", wwn_with(kNexusPrefix, pid, p), err))
                return false;
            address[p] = read_attr(tpg[p] + "/address"); // host:channel:target
            if (address[p].empty()) {
                err = "no SCSI address in " + tpg[p] + "/address";
                return false;
            }
        }
        for (auto &rt : paths) {
            std::string lun = tpg[rt->path] + "/lun/lun_" + std::to_string(rt->unit);
            if (!mkdir_made(lun, err))
                return false;
            std::string link = lun + "/" + rt->device;
            // The kernel adds the SCSI device while the link is made: the
            // ring thread answers its scan meanwhile.
            if (symlink(rt->device_dir.c_str(), link.c_str()) != 0) {
                err = "cannot link " + link + ": " + errno_text(errno);
                return false;
            }
            made.push_back({Made::kLink, link, nullptr});
            if (!wait_attached(*rt, address[rt->path] + ":" + std::to_string(rt->unit), err))
                return false;
            rt->served.unit = rt->unit;
            rt->served.path = rt->path;
            rt->served.profile = rt->profile;
            rt->served.device = rt->device;
        }
        for (auto &rt : paths) {
            rt->model->set_faults(true);
            served.push_back(rt->served);
        }
        return true;
    }

    void stop() {
        while (!made.empty()) {
            Made m = made.back();
            made.pop_back();
            if (m.kind == Made::kLink) {
                unlink(m.path.c_str());
                continue;
            }
            if (m.kind == Made::kDevice && m.rt)
                m.rt->halt();
            // A configfs folder can be busy for a moment after what was in
            // it went; a few tries.
            for (int i = 0; i < 50 && rmdir(m.path.c_str()) != 0 && errno == EBUSY; ++i)
                usleep(20000);
        }
        paths.clear();
        served.clear();
    }

    static bool remove_owned(const ServeOptions &opts, long owner,
                             std::vector<std::string> &removed, std::string &err);
};

// Removes the loopback targets and devices of one owner (every dead owner
// when owner is -1).
bool Server::Impl::remove_owned(const ServeOptions &opts, long owner,
                                std::vector<std::string> &removed, std::string &err) {
    std::string target = opts.configfs + "/target";
    auto ours = [owner](long who) {
        return who >= 0 && (owner >= 0 ? who == owner : !process_alive(who) || who == getpid());
    };
    bool ok = true;
    auto remove_dir = [&](const std::string &p) {
        int e = 0;
        for (int i = 0; i < 50; ++i) {
            if (rmdir(p.c_str()) == 0 || errno == ENOENT) {
                removed.push_back(p);
                return;
            }
            e = errno;
            if (e != EBUSY)
                break;
            usleep(20000);
        }
        ok = false;
        err = "cannot remove " + p + ": " + errno_text(e);
    };
    std::string loop = target + "/loopback";
    for (const std::string &w : list_dir(loop)) {
        if (!ours(owner_of_wwn(w)))
            continue;
        std::string wwn = loop + "/" + w;
        for (const std::string &t : list_dir(wwn)) {
            if (t.rfind("tpgt_", 0) != 0)
                continue;
            std::string luns = wwn + "/" + t + "/lun";
            for (const std::string &l : list_dir(luns)) {
                for (const std::string &e : list_dir(luns + "/" + l))
                    if (is_link(luns + "/" + l + "/" + e) &&
                        unlink((luns + "/" + l + "/" + e).c_str()) == 0)
                        removed.push_back(luns + "/" + l + "/" + e);
                remove_dir(luns + "/" + l);
            }
            // In configfs the lun folder goes with its target portal group
            // (and refuses rmdir); elsewhere it is an ordinary folder.
            rmdir(luns.c_str());
            remove_dir(wwn + "/" + t);
        }
        remove_dir(wwn);
    }
    std::string core = target + "/core";
    for (const std::string &h : list_dir(core)) {
        if (h.rfind("user_", 0) != 0)
            continue;
        bool any_ours = false, others = false;
        for (const std::string &d : list_dir(core + "/" + h)) {
            long who = owner_of_device(d);
            if (who < 0)
                continue; // an attribute file, or another program's device
            if (ours(who)) {
                any_ours = true;
                remove_dir(core + "/" + h + "/" + d);
            } else {
                others = true;
            }
        }
        bool named_ours = h == hba_name(owner) || (owner < 0 && h.size() > 5 &&
                                                   ours(std::strtol(h.c_str() + 5, nullptr, 10)));
        if ((any_ours || named_ours) && !others) {
            // Only an HBA with none but our devices left; another
            // program's devices keep it.
            bool empty = true;
            for (const std::string &d : list_dir(core + "/" + h)) {
                struct stat st;
                if (stat((core + "/" + h + "/" + d).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    empty = false;
            }
            if (empty && named_ours)
                remove_dir(core + "/" + h);
        }
    }
    return ok;
}

Server::Server(ServeOptions opts) : impl_(std::make_unique<Impl>()) {
    impl_->opts = std::move(opts);
}

Server::~Server() {
    stop();
}

bool Server::start(const std::vector<UnitSpec> &units, std::string &err) {
    if (impl_->start(units, err))
        return true;
    impl_->stop();
    return false;
}

const std::vector<ServedPath> &Server::paths() const {
    return impl_->served;
}

void Server::stop() {
    impl_->stop();
}

bool cleanup(const ServeOptions &opts, std::vector<std::string> &removed, std::string &err) {
    return Server::Impl::remove_owned(opts, -1, removed, err);
}

} // namespace zq::target
