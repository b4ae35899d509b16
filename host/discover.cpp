#include "discover.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "passthrough/uscsi.h"
#include "zqscsi/zqscsi.h"

#include "passthrough/scsi_profile.h"

namespace ddl {

namespace {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
struct NvDeleter {
    void operator()(char **p) const { nv_free(p); }
};

std::string dir_of(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "KEY=value" split at the first '='; a string without one is all key.
std::pair<std::string, std::string> split_pair(const char *s) {
    const char *eq = std::strchr(s, '=');
    if (!eq)
        return {s, ""};
    return {std::string(s, eq), std::string(eq + 1)};
}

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

std::string errno_text(int err) {
    return std::strerror(err);
}

} // namespace

std::string Plugin::descriptor(const std::string &key) const {
    for (const auto &kv : descriptors)
        if (kv.first == key)
            return kv.second;
    return {};
}

std::vector<std::string> default_plugin_paths() {
    std::string dir;
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = 0;
        dir = dir_of(buf);
    } else {
        dir = ".";
    }
    std::string lib = dir + "/../lib";
    if (char *real = realpath(lib.c_str(), nullptr)) {
        lib = real;
        std::free(real);
    }
    return {lib + "/libortolan.so", lib + "/libwigeon.so"};
}

std::vector<Plugin> load_plugins(const std::vector<std::string> &paths) {
    std::vector<Plugin> out;
    for (const auto &path : paths) {
        Plugin p;
        p.path = path;
        p.name = base_of(path);
        if (p.name.size() > 3 && p.name.compare(p.name.size() - 3, 3, ".so") == 0)
            p.name.resize(p.name.size() - 3);
        // dlopen searches the library path for a name without '/'; a plug-in
        // named on the command line is a file.
        std::string open_path = path.find('/') == std::string::npos ? "./" + path : path;
        void *h = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char *e = dlerror();
            p.error = e ? e : "cannot be loaded";
            out.push_back(std::move(p));
            continue;
        }
        dlerror();
        void *vi = dlsym(h, "vendor_info");
        void *cd = dlsym(h, "claim_device");
        if (!vi || !cd) {
            p.error = std::string("lacks ") + (!vi ? "vendor_info" : "claim_device");
            dlclose(h);
            out.push_back(std::move(p));
            continue;
        }
        p.vendor_info = reinterpret_cast<vendor_info_fn *>(vi);
        p.claim_device = reinterpret_cast<claim_device_fn *>(cd);
        char **desc = nullptr;
        p.vendor_info(&desc);
        // The list is static in the plug-in; a runaway list is cut short
        // rather than read without end.
        for (int i = 0; desc && desc[i] && i < 64; ++i)
            p.descriptors.push_back(split_pair(desc[i]));
        p.loaded = true;
        // The handle stays open for the life of the process: the plug-in's
        // code runs until the end of the scan and nothing unloads it.
        out.push_back(std::move(p));
    }
    return out;
}

const char *result_name(Result r) {
    switch (r) {
    case Result::claimed:
        return "claimed";
    case Result::not_claimed:
        return "not_claimed";
    case Result::error:
        return "error";
    }
    return "error";
}

bool natural_less(const std::string &a, const std::string &b) {
    std::size_t i = 0, j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && digit(a[ie]))
                ++ie;
            while (je < b.size() && digit(b[je]))
                ++je;
            std::size_t iz = i, jz = j;
            while (iz + 1 < ie && a[iz] == '0')
                ++iz;
            while (jz + 1 < je && b[jz] == '0')
                ++jz;
            if (ie - iz != je - jz)
                return ie - iz < je - jz;
            int c = a.compare(iz, ie - iz, b, jz, je - jz);
            if (c != 0)
                return c < 0;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    if ((a.size() - i) != (b.size() - j))
        return a.size() - i < b.size() - j;
    return a < b; // same up to leading zeros: keep a total order
}

namespace {

// Entries of a directory, hidden ones left out, in natural order.
bool list_dir(const std::string &dir, std::vector<std::string> &names, int &err) {
    DIR *d = opendir(dir.c_str());
    if (!d) {
        err = errno;
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR *)> guard(d, closedir);
    // readdir returns null both at the end and on an error; only errno
    // tells them apart, and a half-read folder must not pass for a whole one.
    for (;;) {
        errno = 0;
        dirent *e = readdir(d);
        if (!e)
            break;
        if (e->d_name[0] == '.')
            continue;
        names.emplace_back(e->d_name);
    }
    if (errno != 0) {
        err = errno;
        return false;
    }
    std::sort(names.begin(), names.end(), natural_less);
    return true;
}

} // namespace

std::vector<PathEntry> expand_paths(const std::vector<std::string> &args) {
    std::vector<PathEntry> out;
    for (const auto &arg : args) {
        struct stat st;
        if (stat(arg.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            out.push_back({arg, {}});
            continue;
        }
        std::vector<std::string> names;
        int err = 0;
        if (!list_dir(arg, names, err)) {
            out.push_back({arg, "cannot list the directory: " + errno_text(err)});
            continue;
        }
        std::string prefix = arg;
        if (prefix.empty() || prefix.back() != '/')
            prefix += '/';
        for (auto &n : names)
            out.push_back({prefix + n, {}});
    }
    return out;
}

std::vector<std::string> system_devices() {
    std::vector<std::string> names, out;
    int err = 0;
    if (!list_dir("/dev", names, err))
        return out;
    for (auto &n : names) {
        if (n.size() > 2 && n.compare(0, 2, "sg") == 0 &&
            std::all_of(n.begin() + 2, n.end(), [](char c) { return c >= '0' && c <= '9'; }))
            out.push_back("/dev/" + n);
    }
    return out;
}

namespace {

const char *file_kind(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    return "not a regular file";
}

} // namespace

// The file is read here, without blocking and only when it is a regular
// file, then parsed in memory: a named pipe or a device must not stall
// the caller.
ProfileFile read_profile_file(const std::string &path) {
    ProfileFile f;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        f.error = "cannot read: " + errno_text(errno);
        return f;
    }
    std::unique_ptr<int, void (*)(int *)> guard(&fd, [](int *p) { close(*p); });
    struct stat st;
    if (fstat(fd, &st) != 0) {
        f.error = "cannot read: " + errno_text(errno);
        return f;
    }
    if (!S_ISREG(st.st_mode)) {
        f.error = std::string("is ") + file_kind(st.st_mode) + ", not a device profile";
        return f;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            f.error = "cannot read: " + errno_text(errno);
            return f;
        }
        if (n == 0)
            break;
        f.text.append(buf, static_cast<std::size_t>(n));
        if (f.text.size() > SCSI_PROFILE_MAX_SIZE)
            break; // too large: the parser refuses it
    }
    f.readable = true;
    return f;
}

int check_profile(const std::string &path, std::string &msg) {
    ProfileFile f = read_profile_file(path);
    if (!f.readable) {
        msg = path + ": " + f.error;
        return -1;
    }
    char m[512] = "";
    if (scsi_profile_check_buffer(path.c_str(), f.text.data(), f.text.size(), m, sizeof m) != 0) {
        msg = m;
        return -1;
    }
    msg.clear();
    return 0;
}

std::string describe_failure(const std::string &path, int err, const char *command) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        int e = errno;
        return errno_text(e == 0 ? err : e);
    }
    if (!S_ISREG(st.st_mode)) {
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            return std::string(command) + " failed: " + errno_text(err);
        return std::string("is ") + file_kind(st.st_mode) + ", not a device";
    }
    ProfileFile f = read_profile_file(path);
    if (!f.readable)
        return f.error;
    if (!scsi_profile_is_profile_buffer(f.text.data(), f.text.size()))
        return "neither a device nor a device profile (first line is not \"" SCSI_PROFILE_MAGIC
               "\")";
    char m[512] = "";
    if (scsi_profile_check_buffer(path.c_str(), f.text.data(), f.text.size(), m, sizeof m) != 0)
        return std::string("profile does not parse: ") + m;
    return std::string(command) + " failed: " + errno_text(err);
}

PathReport examine_path(const std::string &path, const std::vector<Plugin> &plugins) {
    PathReport r;
    r.path = path;
    if (path.size() >= DDL_DEV_NAME_SIZE) {
        r.result = Result::error;
        r.error = "path longer than " + std::to_string(DDL_DEV_NAME_SIZE - 1) + " characters";
        return r;
    }

    // The plug-ins read up to byte 47 whatever the disk sent: zero-filled
    // past the end of its data.
    std::array<unsigned char, ZQ_SCSI_MAX_LEN + 1> inq{};
    {
        unsigned char *raw = nullptr;
        int len = 0;
        int rc = do_inquiry(path.c_str(), 0, 0, ZQ_O_NDELAY, &len, &raw);
        std::unique_ptr<unsigned char, FreeDeleter> guard(raw);
        if (rc != 0) {
            r.result = Result::error;
            r.error = describe_failure(path, rc);
            return r;
        }
        std::size_t n =
            len < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(len), inq.size());
        if (raw && n)
            std::memcpy(inq.data(), raw, n);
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
    for (const auto &p : plugins) {
        if (!p.loaded)
            continue;
        char **attrs = nullptr;
        int rc = p.claim_device(&dev, &attrs);
        std::unique_ptr<char *, NvDeleter> list(rc == DDL_CLAIMED ? attrs : nullptr);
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

namespace {

std::string attr(const PathReport &r, const std::string &key) {
    for (const auto &kv : r.attributes)
        if (kv.first == key)
            return kv.second;
    return {};
}

bool has_attr(const PathReport &r, const std::string &key) {
    for (const auto &kv : r.attributes)
        if (kv.first == key)
            return true;
    return false;
}

const Plugin *find_plugin(const std::vector<Plugin> &plugins, const std::string &name) {
    for (const auto &p : plugins)
        if (p.name == name)
            return &p;
    return nullptr;
}

} // namespace

std::vector<LogicalUnit> group_units(const std::vector<PathReport> &reports,
                                     const std::vector<Plugin> &plugins) {
    std::vector<LogicalUnit> units;
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    for (const auto &r : reports) {
        if (r.result != Result::claimed)
            continue;
        auto key = std::make_pair(attr(r, DDL_ATTR_CAB_SERIAL_NO), attr(r, DDL_ATTR_LUN_SERIAL_NO));
        auto it = index.find(key);
        if (it == index.end()) {
            LogicalUnit u;
            u.cabinet_serial = key.first;
            u.lun_serial = key.second;
            u.plugin = r.plugin;
            if (has_attr(r, DDL_ATTR_ATYPE)) {
                u.array_type = attr(r, DDL_ATTR_ATYPE);
            } else if (const Plugin *p = find_plugin(plugins, r.plugin)) {
                u.array_type = p->descriptor(DDL_DESC_ATYPE);
            }
            it = index.emplace(key, units.size()).first;
            units.push_back(std::move(u));
        }
        LogicalUnit &u = units[it->second];
        if (attr(r, DDL_ATTR_LUN_OWNER) == "Y")
            u.owner_paths.push_back(r.path);
        else
            u.other_paths.push_back(r.path);
    }
    return units;
}

int scan_status(const std::vector<PathReport> &reports, const std::vector<Plugin> &plugins) {
    for (const auto &p : plugins)
        if (!p.loaded)
            return 1;
    for (const auto &r : reports)
        if (r.result == Result::error || !r.error.empty())
            return 1;
    return 0;
}

namespace {

// Left-aligned columns, two blanks apart; the last column is not padded.
std::string columns(const std::vector<std::vector<std::string>> &rows) {
    std::vector<std::size_t> width;
    for (const auto &row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (width.size() <= c)
                width.push_back(0);
            width[c] = std::max(width[c], row[c].size());
        }
    std::string out;
    for (const auto &row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size())
                line.append(width[c] - row[c].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    return out;
}

std::string or_dash(const std::string &s) {
    return s.empty() ? "-" : s;
}

} // namespace

std::string format_plugins(const std::vector<Plugin> &plugins) {
    std::string out = "Plug-ins:\n";
    std::vector<std::vector<std::string>> rows = {{"  NAME", "STATUS", "SERVES", "PATH"}};
    std::vector<std::string> details;
    for (const auto &p : plugins) {
        std::string serves = "-";
        if (p.loaded) {
            serves.clear();
            for (const auto &kv : p.descriptors) {
                if (!serves.empty())
                    serves += ' ';
                serves += kv.first + "=" + kv.second;
            }
        }
        rows.push_back(
            {"  " + p.name, p.loaded ? "loaded" : "error: " + p.error, or_dash(serves), p.path});
    }
    out += columns(rows);
    return out;
}

std::string format_table(const std::vector<PathReport> &reports,
                         const std::vector<LogicalUnit> &units,
                         const std::vector<Plugin> &plugins) {
    std::string out;
    for (const auto &p : plugins)
        if (!p.loaded)
            out += "plug-in " + p.name + " (" + p.path + "): " + p.error + "\n";
    if (!out.empty())
        out += "\n";

    out += "Paths (" + std::to_string(reports.size()) + "):\n";
    std::vector<std::vector<std::string>> rows = {
        {"  PATH", "VENDOR", "PRODUCT", "REV", "PLUG-IN", "RESULT"}};
    std::vector<std::string> attr_lines;
    for (const auto &r : reports) {
        std::string result = r.result == Result::claimed       ? "claimed"
                             : r.result == Result::not_claimed ? "not claimed"
                                                               : "error: " + r.error;
        if (r.result == Result::claimed && !r.error.empty())
            result += " (" + r.error + ")";
        rows.push_back({"  " + r.path, or_dash(r.inquiry_read ? r.vendor : ""),
                        or_dash(r.inquiry_read ? r.product : ""),
                        or_dash(r.inquiry_read ? r.revision : ""), or_dash(r.plugin), result});
    }
    // Attributes go on a line of their own under each claimed path: they
    // are too long for a column.
    std::string table = columns(rows);
    std::size_t pos = table.find('\n') + 1; // after the heading
    std::string merged = table.substr(0, pos);
    for (const auto &r : reports) {
        std::size_t eol = table.find('\n', pos);
        merged += table.substr(pos, eol - pos + 1);
        pos = eol + 1;
        if (!r.attributes.empty()) {
            std::string line = "      ";
            for (std::size_t i = 0; i < r.attributes.size(); ++i) {
                if (i)
                    line += ' ';
                line += r.attributes[i].first + "=" + r.attributes[i].second;
            }
            merged += line + "\n";
        }
    }
    out += merged;

    out += "\nLogical units (" + std::to_string(units.size()) + "):\n";
    if (units.empty()) {
        out += "  none\n";
        return out;
    }
    std::vector<std::vector<std::string>> urows = {
        {"  CABINET", "LUN", "ARRAY TYPE", "PLUG-IN", "OWNER", "PATH"}};
    for (const auto &u : units) {
        bool first = true;
        auto row = [&](const std::string &path, bool owner) {
            urows.push_back({first ? "  " + or_dash(u.cabinet_serial) : "  ",
                             first ? or_dash(u.lun_serial) : "", first ? or_dash(u.array_type) : "",
                             first ? or_dash(u.plugin) : "", owner ? "*" : "", path});
            first = false;
        };
        for (const auto &p : u.owner_paths)
            row(p, true);
        for (const auto &p : u.other_paths)
            row(p, false);
    }
    out += columns(urows);
    out += "  (* marks the paths that own the logical unit: LUN_OWNER=Y)\n";
    return out;
}

namespace {

using ojson = nlohmann::ordered_json;

// Paths and attributes are bytes, not necessarily UTF-8: what JSON cannot
// carry is replaced instead of failing.
std::string dump(const ojson &v) {
    return v.dump(2, ' ', false, ojson::error_handler_t::replace);
}

// Text of a nested value, its continuation lines indented by pad.
std::string indented(const std::string &text, const char *pad) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += pad;
    }
    return out;
}

ojson nullable(const std::string &s, bool present) {
    return present ? ojson(s) : ojson(nullptr);
}

} // namespace

void prepare_json(PathReport &r) {
    ojson o = ojson::object();
    o["path"] = r.path;
    o["vendor"] = nullable(r.vendor, r.inquiry_read);
    o["product"] = nullable(r.product, r.inquiry_read);
    o["revision"] = nullable(r.revision, r.inquiry_read);
    o["plugin"] = nullable(r.plugin, !r.plugin.empty());
    o["result"] = result_name(r.result);
    o["error"] = nullable(r.error, !r.error.empty());
    ojson &a = o["attributes"] = ojson::object();
    for (const auto &kv : r.attributes)
        if (!a.contains(kv.first))
            a[kv.first] = kv.second;
    r.json_text = indented(dump(o), "    ");
}

// The document is put together member by member so that the path entries,
// made by the scan's workers, need no second pass here.  The layout is that
// of a whole-document dump with an indent of 2.
std::string format_json(std::vector<PathReport> &reports, const std::vector<LogicalUnit> &units,
                        const std::vector<Plugin> &plugins, int exit_status) {
    std::string out = "{\n";
    auto member = [&](const char *key, const ojson &v, bool last) {
        out += "  \"";
        out += key;
        out += "\": " + indented(dump(v), "  ") + (last ? "\n" : ",\n");
    };
    member("format_version", kJsonFormatVersion, false);
    member("exit_status", exit_status, false);

    ojson jp = ojson::array();
    for (const auto &p : plugins) {
        ojson o = ojson::object();
        o["name"] = p.name;
        o["path"] = p.path;
        o["loaded"] = p.loaded;
        ojson &d = o["descriptors"] = ojson::object();
        for (const auto &kv : p.descriptors)
            if (!d.contains(kv.first))
                d[kv.first] = kv.second;
        o["error"] = nullable(p.error, !p.loaded);
        jp.push_back(std::move(o));
    }
    member("plugins", jp, false);

    if (reports.empty()) {
        out += "  \"paths\": [],\n";
    } else {
        out += "  \"paths\": [\n";
        for (std::size_t i = 0; i < reports.size(); ++i) {
            if (reports[i].json_text.empty())
                prepare_json(reports[i]);
            out += "    " + reports[i].json_text + (i + 1 < reports.size() ? ",\n" : "\n");
        }
        out += "  ],\n";
    }

    ojson ju = ojson::array();
    for (const auto &u : units) {
        ojson o = ojson::object();
        o["cabinet_serial"] = u.cabinet_serial;
        o["lun_serial"] = u.lun_serial;
        o["array_type"] = u.array_type;
        o["plugin"] = u.plugin;
        o["owner_paths"] = u.owner_paths;
        o["other_paths"] = u.other_paths;
        ju.push_back(std::move(o));
    }
    member("logical_units", ju, true);
    out += "}\n";
    return out;
}

namespace {

const char *errno_name(int e) {
    switch (e) {
    case EIO:
        return "EIO";
    case ENXIO:
        return "ENXIO";
    case EACCES:
        return "EACCES";
    case ETIMEDOUT:
        return "ETIMEDOUT";
    default:
        return nullptr;
    }
}

std::string hex_page(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v & 0xffu);
    return b;
}

// BYTES of a record, 16 to a line, continuation lines indented, each line
// followed by its printable characters as a comment.
std::string bytes_text(const unsigned char *p, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; i += 16) {
        std::string hex, chars;
        for (std::size_t k = i; k < std::min(n, i + 16); ++k) {
            char b[4];
            std::snprintf(b, sizeof b, "%02x", p[k]);
            if (!hex.empty())
                hex += ' ';
            hex += b;
            chars += (p[k] >= 0x20 && p[k] < 0x7f) ? static_cast<char>(p[k]) : '.';
        }
        if (i)
            out += "\n   ";
        out += ' ' + hex;
        hex.clear();
        out.append(3 * std::min<std::size_t>(16, n - i) < 48
                       ? 48 - 3 * std::min<std::size_t>(16, n - i)
                       : 0,
                   ' ');
        out += "  # " + chars;
    }
    return out;
}

std::string fail_record(const std::string &command, int err) {
    std::string out = "fail " + command + " ";
    if (const char *n = errno_name(err))
        out += n;
    else
        out += std::to_string(err);
    return out + "   # " + errno_text(err) + "\n";
}

} // namespace

int capture_profile(const std::string &path, std::string &out, std::string &err) {
    int fd = uscsi_open(path.c_str(), USCSI_O_NDELAY);
    if (fd < 0) {
        int e = errno;
        err = path + ": " + errno_text(e);
        return e;
    }
    uscsi_close(fd);

    out = "scsi-profile 1\n";
    out += "# captured by ddl-discover from " + path + "\n";

    auto take = [&](const std::string &record, int rc, unsigned char *raw, int len) {
        std::unique_ptr<unsigned char, FreeDeleter> guard(raw);
        if (rc != 0) {
            out += fail_record(record, rc);
            return;
        }
        out += record + bytes_text(raw, len > 0 ? static_cast<std::size_t>(len) : 0) + "\n";
    };

    {
        unsigned char *raw = nullptr;
        int len = 0;
        int rc = do_inquiry(path.c_str(), 0, 0, ZQ_O_NDELAY, &len, &raw);
        // Neither a device nor a profile that parses: there is nothing to
        // replay, and a profile of failures would hide that.
        if (rc == ENOTTY || rc == EINVAL) {
            out.clear();
            err = path + ": " + describe_failure(path, rc);
            return rc;
        }
        take("inquiry", rc, rc == 0 ? raw : nullptr, len);
    }
    for (int page : {0x00, 0x80, 0x83, 0xd0}) {
        unsigned char *raw = nullptr;
        int len = 0;
        int rc = do_inquiry(path.c_str(), 1, page, ZQ_O_NDELAY, &len, &raw);
        take("vpd " + hex_page(static_cast<unsigned>(page)), rc, rc == 0 ? raw : nullptr, len);
    }
    for (int page : {0x26, 0x2b}) {
        unsigned char *raw = nullptr;
        int len = 0;
        // With block descriptors disabled, as the plug-ins ask; the record
        // holds the page part after the header and any descriptors.
        int rc = do_mode_sense_raw(path.c_str(), 1, 0, page, &len, &raw);
        std::unique_ptr<unsigned char, FreeDeleter> guard(rc == 0 ? raw : nullptr);
        std::string record = "mode " + hex_page(static_cast<unsigned>(page));
        if (rc != 0) {
            out += fail_record(record, rc);
            continue;
        }
        std::size_t n = len > 0 ? static_cast<std::size_t>(len) : 0;
        std::size_t start = n >= 4 ? 4 + (raw[3] & ~7u) : n + 1;
        if (start >= n) {
            out += "# " + record + ": the device answered with no page data\n";
            continue;
        }
        out += record + bytes_text(raw + start, n - start) + "\n";
    }
    return 0;
}

} // namespace ddl
