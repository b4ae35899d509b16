#include "scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/resource.h>
#include <thread>

#include "messages.h"
#include "owners.h"
#include "profile_tools.h"
#include "reads.h"
#include "zqscsi/host_hooks.h"

namespace ddl {

namespace {

// Printable text of a fixed-width INQUIRY field: trailing blanks and NULs
// dropped, other unprintable bytes shown as '.'.
std::string field_text(const unsigned char *p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += (p[i] >= 0x20 && p[i] < 0x7f) ? static_cast<char>(p[i]) : '.';
    std::size_t end = n;
    while (end > 0 && (p[end - 1] == ' ' || p[end - 1] == 0))
        --end;
    s.resize(end);
    return s;
}

// The last open the support library could not make on this thread for
// want of a descriptor, since the host last looked.
thread_local int descriptor_shortage = 0;

extern "C" void note_descriptor_shortage(int err) {
    descriptor_shortage = err;
}

int take_descriptor_shortage() {
    int err = descriptor_shortage;
    descriptor_shortage = 0;
    return err;
}

} // namespace

PathReport examine_path(const std::string &path, const std::vector<Plugin> &plugins) {
    PathReport r;
    r.path = path;
    MessageScope messages(r.path, r.messages);
    if (path.size() >= DDL_DEV_NAME_SIZE) {
        r.result = Result::error;
        r.error = "path longer than " + std::to_string(DDL_DEV_NAME_SIZE - 1) + " characters";
        return r;
    }

    // The plug-ins read up to byte 47 whatever the disk sent: zero-filled
    // past the end of its data.
    std::array<unsigned char, ZQ_SCSI_MAX_LEN + 1> inq{};
    {
        Read read = read_inquiry(path);
        if (read.rc != 0) {
            r.result = Result::error;
            r.error = read.error;
            return r;
        }
        std::size_t n = std::min(read.size(), inq.size());
        if (read.data && n)
            std::memcpy(inq.data(), read.data.get(), n);
    }
    r.inquiry_read = true;
    r.vendor = field_text(inq.data() + 8, 8);
    r.product = field_text(inq.data() + 16, 16);
    r.revision = field_text(inq.data() + 32, 4);

    ddl_device dev{};
    std::memcpy(dev.dev_name, path.c_str(), path.size() + 1);
    dev.inq_data = inq.data();
    std::vector<char> dev_path(path.begin(), path.end());
    dev_path.push_back('\0');
    dev.dev_path = dev_path.data();

    std::string errors;
    zq_set_descriptor_shortage_sink(note_descriptor_shortage);
    take_descriptor_shortage(); // only what the claims below meet counts
    for (const auto &p : plugins) {
        if (!p.loaded)
            continue;
        char **attrs = nullptr;
        int rc = p.claim_device(&dev, &attrs);
        // A plug-in that could not open the path through the support
        // library may call it a disk it does not claim; it is an error.
        if (int shortage = take_descriptor_shortage(); shortage != 0 && rc != DDL_CLAIMED) {
            if (!errors.empty())
                errors += "; ";
            errors += p.name + ": could not open the path: " + errno_text(shortage);
            continue;
        }
        NvList list(rc == DDL_CLAIMED ? attrs : nullptr);
        if (rc == DDL_CLAIMED && attrs) {
            for (char **a = attrs; *a; ++a)
                r.attributes.push_back(split_pair(*a));
            r.plugin = p.name;
            r.result = Result::claimed;
            break;
        }
        if (rc == DDL_NOT_CLAIMED)
            continue;
        if (!errors.empty())
            errors += "; ";
        if (rc == DDL_CLAIMED)
            errors += p.name + " claimed it without an attribute list";
        else if (rc == DDL_CLAIM_ERROR)
            errors += p.name + ": claim failed";
        else
            errors += p.name + ": claim_device returned " + std::to_string(rc);
    }
    r.error = errors;
    if (r.result != Result::claimed && !errors.empty())
        r.result = Result::error;
    return r;
}

unsigned workers_within(unsigned jobs, long fd_limit, long fds_open) {
    if (fd_limit < 0)
        return jobs;
    long spare = fd_limit - fds_open - kFdsReserved;
    long fit = spare > 0 ? spare / kFdsPerWorker : 0;
    return static_cast<unsigned>(std::clamp<long>(fit, 1, std::max(jobs, 1u)));
}

namespace {

// Descriptors open in this process now: /proc's list, else a probe of
// each number below the limit.
long open_descriptors(long limit) {
    if (DirStream d{opendir("/proc/self/fd")}) {
        long n = 0;
        while (const dirent *e = readdir(d.get()))
            if (e->d_name[0] != '.')
                ++n;
        return n - 1; // the listing's own
    }
    long n = 0;
    for (long fd = 0; fd < std::min(limit, 65536L); ++fd)
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1)
            ++n;
    return n;
}

unsigned workers_for_descriptors(unsigned jobs) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
        rl.rlim_cur > static_cast<rlim_t>(std::numeric_limits<long>::max()))
        return jobs;
    long limit = static_cast<long>(rl.rlim_cur);
    return workers_within(jobs, limit, open_descriptors(limit));
}

} // namespace

unsigned default_jobs(std::size_t paths) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::size_t j = std::min<std::size_t>({paths, std::size_t{4} * cores, 64});
    return static_cast<unsigned>(std::max<std::size_t>(j, 1));
}

std::vector<PathReport> scan(const std::vector<PathEntry> &entries,
                             const std::vector<Plugin> &plugins, unsigned jobs, ProgressFn progress,
                             FinishFn finish) {
    std::vector<PathReport> reports(entries.size());
    std::atomic<std::size_t> next{0}, done{0};
    std::mutex m;
    std::condition_variable cv;

    // Each worker takes the next index and writes only its own slot: no
    // lock is held while a path is examined.
    auto work = [&] {
        for (;;) {
            std::size_t i = next.fetch_add(1);
            if (i >= entries.size())
                break;
            if (!entries[i].error.empty()) {
                reports[i].path = entries[i].path;
                reports[i].result = Result::error;
                reports[i].error = entries[i].error;
            } else {
                reports[i] = examine_path(entries[i].path, plugins);
            }
            if (finish)
                finish(reports[i]);
            if (done.fetch_add(1) + 1 == entries.size() && progress) {
                std::lock_guard<std::mutex> lk(m);
                cv.notify_all();
            }
        }
    };

    jobs = std::max(1u, std::min<unsigned>(
                            jobs, static_cast<unsigned>(std::max<std::size_t>(entries.size(), 1))));
    jobs = workers_for_descriptors(jobs);
    if (jobs == 1 && !progress) {
        work();
        return reports;
    }
    std::vector<std::thread> threads;
    threads.reserve(jobs);
    for (unsigned t = 0; t < jobs; ++t)
        threads.emplace_back(work);
    if (progress) {
        progress(0, entries.size());
        std::unique_lock<std::mutex> lk(m);
        while (!cv.wait_for(lk, std::chrono::milliseconds(200),
                            [&] { return done.load() == entries.size(); }))
            progress(done.load(), entries.size());
    }
    for (auto &t : threads)
        t.join();
    return reports;
}

} // namespace ddl
