// Set-up, serving and teardown of profile-backed units.  Every object made
// in configfs is recorded as it is made and removed in the opposite order;
// a path's ring thread stops only after its LUNs are gone, because the
// kernel still sends commands while it detaches a unit.
#include "tcmu/serve.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errno_text.h"
#include "base/raii.h"
#include "base/scsi.h"
#include "passthrough/scsi_profile.h"
#include "tcmu/configfs.h"
#include "tcmu/model.h"
#include "tcmu/path_thread.h"
#include "tcmu/ring.h"

namespace zq::target {

using namespace configfs;

struct Server::Impl {
    ServeOptions opts;
    long pid = getpid();
    std::vector<std::unique_ptr<PathThread>> paths;
    std::vector<ServedPath> served;
    // What was made, in order: a directory, a link, or a device (a
    // directory whose ring thread stops before it goes).
    struct Made {
        enum Kind { kDir, kLink, kDevice } kind;
        std::string path;
        PathThread *rt;
    };
    std::vector<Made> made;

    std::string target_dir() const { return opts.configfs + "/target"; }

    bool mkdir_made(const std::string &p, std::string &err, Made::Kind kind = Made::kDir,
                    PathThread *rt = nullptr) {
        if (mkdir(p.c_str(), 0755) != 0) {
            err = "cannot make " + p + ": " + zq::errno_text(errno).c_str();
            return false;
        }
        made.push_back({kind, p, rt});
        return true;
    }

    bool write_or_fail(const std::string &p, const std::string &v, std::string &err) {
        int e = write_attr(p, v);
        if (e) {
            err = "cannot write \"" + v + "\" to " + p + ": " + zq::errno_text(e).c_str();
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
            err =
                "cannot mount configfs on " + opts.configfs + ": " + zq::errno_text(errno).c_str();
            return false;
        }
        if (!exists(target_dir())) {
            err = "no " + target_dir() + " (is target_core_mod loaded?)";
            return false;
        }
        // The loopback fabric's folder is made on first use.
        std::string loop = target_dir() + "/loopback";
        if (!exists(loop) && mkdir(loop.c_str(), 0755) != 0 && errno != EEXIST) {
            err = "cannot make " + loop + ": " + zq::errno_text(errno).c_str();
            return false;
        }
        return true;
    }

    // Finds the uio device the kernel made for a device and maps its
    // region.
    bool attach_uio(PathThread &rt, const std::string &dev_config, std::string &err) {
        std::string want = "tcm-user/" + std::to_string(pid) + "/" + rt.device + "/" + dev_config;
        std::string cls = opts.sysfs + "/class/uio";
        std::string node_error;
        for (int attempt = 0; attempt < 200; ++attempt) {
            // A listing that fails part-way is read again on the next try.
            std::vector<std::string> uios;
            list_dir(cls, uios);
            for (const std::string &u : uios) {
                if (read_attr(cls + "/" + u + "/name") != want)
                    continue;
                std::string size = read_attr(cls + "/" + u + "/maps/map0/size");
                rt.map_len = static_cast<std::size_t>(std::strtoull(size.c_str(), nullptr, 0));
                rt.uio.reset(open((opts.dev + "/" + u).c_str(), O_RDWR | O_CLOEXEC));
                if (!rt.uio.valid()) {
                    // The node may not be there yet.
                    node_error = opts.dev + "/" + u + ": " + zq::errno_text(errno).c_str();
                    break;
                }
                rt.map =
                    mmap(nullptr, rt.map_len, PROT_READ | PROT_WRITE, MAP_SHARED, rt.uio.get(), 0);
                if (rt.map == MAP_FAILED) {
                    err = "cannot map " + opts.dev + "/" + u + ": " + zq::errno_text(errno).c_str();
                    return false;
                }
                return true;
            }
            usleep(10000);
        }
        err = node_error.empty() ? "no uio device named " + want : "cannot open " + node_error;
        return false;
    }

    bool make_device(PathThread &rt, const std::string &hba, std::string &err) {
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
        // kernel memory for its command ring (8 MiB by default, taken at
        // once) and its data area.  Older kernels lack these.
        write_attr(control, "hw_max_sectors=128");
        write_attr(control, "max_data_area_mb=1");
        write_attr(control, "cmd_ring_size_mb=1");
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
        // ZQ_SERVE_TRACE: every command and its answer on standard error.
        return rt.start(getenv("ZQ_SERVE_TRACE") != nullptr, err);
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
        unsigned char cdb[6] = {zq::scsi::kInquiry, 0, 0, 0, 1, 0}, byte0 = 0xFF;
        Reply r = m.answer(cdb, sizeof cdb, &byte0, 1);
        if (r.status != 0 || r.transferred != 1)
            return false;
        unsigned type = byte0 & 0x1Fu, qualifier = byte0 >> 5;
        return qualifier == 0 && (type == 0x00 || type == 0x07 || type == 0x0E);
    }

    bool wait_attached(PathThread &rt, const std::string &hctl, std::string &err) {
        std::string devdir = opts.sysfs + "/class/scsi_device/" + hctl + "/device";
        rt.served.hctl = hctl;
        // A listing that fails part-way is read again on the next poll.
        bool sg = wait_for([&] {
            std::vector<std::string> l;
            list_dir(devdir + "/scsi_generic", l);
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
                std::vector<std::string> l;
                list_dir(devdir + "/block", l);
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
                unsigned char cdb[6] = {zq::scsi::kInquiry, 0, 0, 0, 36, 0}, buf[36];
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
                auto rt = std::make_unique<PathThread>();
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
                !write_or_fail(tpg[p] + "/nexus", nexus_wwn(pid, p), err))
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
                err = "cannot link " + link + ": " + zq::errno_text(errno).c_str();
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

    // Removes what start made, newest first.  false, with each object that
    // is still there in err, when one could not be removed.
    bool stop(std::string *err = nullptr) {
        std::string left;
        auto note = [&](const std::string &path) {
            if (errno != ENOENT)
                left += (left.empty() ? "" : "; ") + path + ": " + zq::errno_text(errno).c_str();
        };
        while (!made.empty()) {
            Made m = made.back();
            made.pop_back();
            if (m.kind == Made::kLink) {
                if (unlink(m.path.c_str()) != 0)
                    note(m.path);
                continue;
            }
            if (m.kind == Made::kDevice && m.rt)
                m.rt->halt();
            // A configfs folder can be busy for a moment after what was in
            // it went; a few tries.
            int rc = rmdir(m.path.c_str());
            for (int i = 0; i < 50 && rc != 0 && errno == EBUSY; ++i) {
                usleep(20000);
                rc = rmdir(m.path.c_str());
            }
            if (rc != 0)
                note(m.path);
        }
        paths.clear();
        served.clear();
        if (err != nullptr)
            *err = left;
        return left.empty();
    }
};

Server::Server(ServeOptions opts) : impl_(std::make_unique<Impl>()) {
    impl_->opts = std::move(opts);
}

Server::~Server() {
    impl_->stop(); // nothing to report to here: a caller that must know calls stop()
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

bool Server::stop(std::string &err) {
    return impl_->stop(&err);
}

} // namespace zq::target
