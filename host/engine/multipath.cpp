#include "host/engine/multipath.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <libdevmapper.h>

namespace ddl {

namespace {

namespace fs = std::filesystem;

// The words of a target's params, read one at a time; every read checks
// that a word is left, so a short or garbled line ends the parse.
class Words {
  public:
    explicit Words(std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
                ++i;
            std::size_t start = i;
            while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n')
                ++i;
            if (i > start)
                words_.push_back(text.substr(start, i - start));
        }
    }
    bool word(std::string_view &out) {
        if (at_ >= words_.size())
            return false;
        out = words_[at_++];
        return true;
    }
    // A decimal count no larger than the words left: a count is always of
    // words (or groups of words) that follow.
    bool count(unsigned &out) { return number(out) && out <= left(); }
    bool number(unsigned &out) {
        std::string_view w;
        if (!word(w))
            return false;
        auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
        return ec == std::errc() && end == w.data() + w.size();
    }
    bool skip(unsigned n) {
        if (n > left())
            return false;
        at_ += n;
        return true;
    }
    std::size_t left() const { return words_.size() - at_; }

  private:
    std::vector<std::string_view> words_;
    std::size_t at_ = 0;
};

// A group count and the next group's number, after the features and the
// hardware handler, each a count and that many words.
bool parse_head(Words &w, unsigned &groups, unsigned &next) {
    unsigned n = 0;
    if (!w.count(n) || !w.skip(n) || !w.count(n) || !w.skip(n))
        return false;
    return w.count(groups) && w.number(next) && next <= groups;
}

bool parse_params(std::string_view params, bool status, MultipathParams &out, std::string &err) {
    out = {};
    Words w(params);
    unsigned groups = 0;
    if (!parse_head(w, groups, out.next_group)) {
        err = "no feature, hardware handler and group counts";
        return false;
    }
    for (unsigned g = 0; g < groups; ++g) {
        MapGroup group;
        std::string_view word;
        unsigned n = 0, paths = 0, args = 0;
        if (!w.word(word)) {
            err = "group " + std::to_string(g + 1) + " is missing";
            return false;
        }
        if (status) {
            if (word == "A")
                group.state = "active";
            else if (word == "E")
                group.state = "enabled";
            else if (word == "D")
                group.state = "disabled";
            else {
                err = "group " + std::to_string(g + 1) + ": state \"" + std::string(word) +
                      "\" is none of A, E, D";
                return false;
            }
        } // else word is the path selector's name
        if (!w.count(n) || !w.skip(n) || !w.count(paths) || !w.count(args)) {
            err = "group " + std::to_string(g + 1) + ": no selector, path and argument counts";
            return false;
        }
        for (unsigned p = 0; p < paths; ++p) {
            MapPath path;
            std::string_view dev, state;
            unsigned fails = 0;
            if (!w.word(dev) || dev.find(':') == std::string_view::npos) {
                err = "group " + std::to_string(g + 1) + ": path " + std::to_string(p + 1) +
                      " is no MAJOR:MINOR";
                return false;
            }
            path.device = dev;
            if (status) {
                if (!w.word(state) || (state != "A" && state != "F") || !w.number(fails)) {
                    err = "group " + std::to_string(g + 1) + ": path " + std::to_string(p + 1) +
                          " has no state A or F and fail count";
                    return false;
                }
                path.state = state == "A" ? "active" : "failed";
            }
            if (!w.skip(args)) {
                err = "group " + std::to_string(g + 1) + ": path " + std::to_string(p + 1) +
                      " lacks its selector's arguments";
                return false;
            }
            group.paths.push_back(std::move(path));
        }
        out.groups.push_back(std::move(group));
    }
    if (w.left() != 0) {
        err = "words left after the last group";
        return false;
    }
    return true;
}

// sysfs attribute text up to its first line end; empty when unreadable
// or not the kernel's (read_attribute).
std::string attribute_text(const fs::path &file) {
    std::string s, why;
    read_attribute(AT_FDCWD, file.string(), s, why);
    return s.substr(0, s.find('\n'));
}

std::vector<std::string> entry_names(const fs::path &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A map as sysfs shows it: class/block/dm-N.  False for a holder that is
// no multipath map (an LVM volume, a crypt device on a bare path).
bool read_map(const SystemRoots &roots, const std::string &dm, MultipathMap &map) {
    const fs::path dir = fs::path(roots.sysfs) / "class/block" / dm;
    std::string uuid = attribute_text(dir / "dm/uuid");
    static constexpr std::string_view kPrefix = "mpath-";
    if (uuid.rfind(kPrefix, 0) != 0)
        return false;
    map.name = attribute_text(dir / "dm/name");
    map.wwid = uuid.substr(kPrefix.size());
    map.device = roots.dev + "/" + dm;
    map.components = entry_names(dir / "slaves");
    return true;
}

// The kernel's name of the block device numbered "MAJOR:MINOR": its
// dev/block link's last component; the number itself when there is none.
std::string block_name(const SystemRoots &roots, const std::string &number) {
    std::error_code ec;
    fs::path target = fs::read_symlink(fs::path(roots.sysfs) / "dev/block" / number, ec);
    return ec || target.filename().empty() ? number : target.filename().string();
}

// libdevmapper writes its errors to standard error; a map the kernel
// will not show (no root, no driver) is only groups not known here.
void quiet_log(int, const char *, int, int, const char *, ...) {}

struct TaskClose {
    void operator()(dm_task *t) const { dm_task_destroy(t); }
};

// The params of the map's one target, which must be "multipath", from a
// DM_DEVICE_TABLE or DM_DEVICE_STATUS task.
bool target_params(const std::string &name, int type, std::string &params) {
    static std::once_flag quiet;
    std::call_once(quiet, [] { dm_log_with_errno_init(quiet_log); });
    std::unique_ptr<dm_task, TaskClose> task(dm_task_create(type));
    if (!task || !dm_task_set_name(task.get(), name.c_str()) || !dm_task_no_open_count(task.get()))
        return false;
    // A status need not wait for queued I/O of a map without paths.
    if (type == DM_DEVICE_STATUS && !dm_task_no_flush(task.get()))
        return false;
    if (!dm_task_run(task.get()))
        return false;
    std::uint64_t start = 0, length = 0;
    char *target = nullptr, *text = nullptr;
    void *next = dm_get_next_target(task.get(), nullptr, &start, &length, &target, &text);
    if (next != nullptr || !target || std::strcmp(target, "multipath") != 0)
        return false;
    params = text ? text : "";
    return true;
}

// The map's groups from the live kernel: its status for the states, its
// table for the same paths (a map reloaded between the two reads differs,
// and is then not known).
void read_groups(const SystemRoots &roots, MultipathMap &map) {
    std::string table_text, status_text, err;
    MultipathParams table, status;
    if (!target_params(map.name, DM_DEVICE_TABLE, table_text) ||
        !target_params(map.name, DM_DEVICE_STATUS, status_text) ||
        !parse_multipath_table(table_text, table, err) ||
        !parse_multipath_status(status_text, status, err) ||
        table.groups.size() != status.groups.size())
        return;
    for (std::size_t g = 0; g < table.groups.size(); ++g) {
        const auto &a = table.groups[g].paths, &b = status.groups[g].paths;
        if (a.size() != b.size())
            return;
        for (std::size_t p = 0; p < a.size(); ++p)
            if (a[p].device != b[p].device)
                return;
    }
    for (auto &g : status.groups)
        for (auto &p : g.paths)
            p.device = block_name(roots, p.device);
    map.groups = std::move(status.groups);
    map.next_group = status.next_group;
    map.groups_known = true;
}

std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const auto &n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

std::string unit_name(const LogicalUnit &u) {
    return u.lun_serial + " (cabinet " + u.cabinet_serial + ")";
}

} // namespace

bool parse_multipath_status(std::string_view params, MultipathParams &out, std::string &err) {
    return parse_params(params, true, out, err);
}

bool parse_multipath_table(std::string_view params, MultipathParams &out, std::string &err) {
    return parse_params(params, false, out, err);
}

const MapGroup *group_in_use(const MultipathMap &map) {
    if (!map.groups_known)
        return nullptr;
    for (const auto &g : map.groups)
        if (g.state == "active")
            return &g;
    if (map.next_group >= 1 && map.next_group <= map.groups.size())
        return &map.groups[map.next_group - 1];
    return nullptr;
}

std::string map_label(const MultipathMap &map) {
    std::string dev = map.device.substr(map.device.rfind('/') + 1);
    return map.name + " (" + dev + ")";
}

void attach_maps(std::vector<LogicalUnit> &units, const SystemRoots &roots) {
    const bool live = live_sysfs(roots.sysfs);
    std::map<std::string, std::optional<MultipathMap>> maps; // by dm-N, read once
    const fs::path block = fs::path(roots.sysfs) / "class/block";
    for (auto &u : units) {
        // The maps that hold the unit's paths, in order of first path.
        std::vector<std::string> held;
        std::map<std::string, std::vector<std::string>> paths_in;
        for (const auto &p : u.paths) {
            const std::string node = p.block();
            if (node.empty())
                continue;
            for (const auto &dm : entry_names(block / node / "holders")) {
                auto it = maps.find(dm);
                if (it == maps.end()) {
                    MultipathMap m;
                    std::optional<MultipathMap> found;
                    if (read_map(roots, dm, m)) {
                        if (live)
                            read_groups(roots, m);
                        found = std::move(m);
                    }
                    it = maps.emplace(dm, std::move(found)).first;
                }
                if (!it->second)
                    continue;
                if (paths_in.find(dm) == paths_in.end())
                    held.push_back(dm);
                paths_in[dm].push_back(node);
            }
        }
        if (held.empty())
            continue;
        std::string best = held.front();
        for (const auto &dm : held)
            if (paths_in[dm].size() > paths_in[best].size())
                best = dm;
        u.map = *maps[best];
        if (held.size() > 1) {
            std::string which;
            for (const auto &dm : held)
                which += (which.empty() ? "" : "; ") + map_label(*maps[dm]) + " holds " +
                         joined(paths_in[dm]);
            u.warnings.push_back("its paths are in more than one map: " + which);
        }
    }
    // libdevmapper keeps the kernel's control node open between tasks.
    if (live)
        dm_lib_release();
    unit_warnings(units);
}

void unit_warnings(std::vector<LogicalUnit> &units) {
    // Which unit each claimed block device is a path of.
    std::map<std::string, const LogicalUnit *> owner_of;
    for (const auto &u : units)
        for (const auto &p : u.paths)
            if (std::string node = p.block(); !node.empty())
                owner_of.emplace(std::move(node), &u);
    for (auto &u : units) {
        std::vector<std::string> &w = u.warnings;
        if (u.map) {
            const MultipathMap &m = *u.map;
            const std::string label = "map " + map_label(m);
            std::set<std::string> components(m.components.begin(), m.components.end());
            std::set<std::string> mine;
            for (const auto &p : u.paths) {
                const std::string node = p.block();
                if (node.empty())
                    continue;
                mine.insert(node);
                if (!components.count(node))
                    w.push_back(label + " lacks " + node + ", a path of this unit");
            }
            for (const auto &c : m.components) {
                if (mine.count(c))
                    continue;
                auto it = owner_of.find(c);
                if (it != owner_of.end())
                    w.push_back(label + " holds " + c + ", a path of logical unit " +
                                unit_name(*it->second));
                else
                    w.push_back(label + " holds " + c + ", which is no claimed path of this unit");
            }
            if (m.groups_known) {
                for (const auto &g : m.groups)
                    for (const auto &p : g.paths)
                        if (p.state == "failed")
                            w.push_back(label + ": path " + p.device + " has failed");
                std::vector<std::string> owners;
                for (const auto &p : u.paths)
                    if (std::string node = p.block(); p.owner && !node.empty())
                        owners.push_back(std::move(node));
                const MapGroup *in_use = group_in_use(m);
                bool owner_in_use = false;
                if (in_use)
                    for (const auto &p : in_use->paths)
                        owner_in_use |=
                            std::find(owners.begin(), owners.end(), p.device) != owners.end();
                if (in_use && !owners.empty() && !owner_in_use)
                    w.push_back(label + ": I/O runs through a non-owner path: " +
                                (in_use->state == "active" ? "the active group"
                                                           : "the group it takes next") +
                                " holds none of the owner paths " + joined(owners));
            }
        }
        // Every path's WWID, where it has one, must be the unit's; the
        // list that says so is made only when they differ.
        const std::string *first = nullptr;
        bool differ = false;
        for (const auto &p : u.paths)
            if (const std::string &wwid = u.wwid_of(p); !wwid.empty()) {
                first = first ? first : &wwid;
                differ |= wwid != *first;
            }
        if (differ) {
            std::vector<std::string> wwids;
            for (const auto &p : u.paths)
                if (const std::string &wwid = u.wwid_of(p); !wwid.empty()) {
                    const std::string node = p.block();
                    wwids.push_back((node.empty() ? p.path() : node) + " " + wwid);
                }
            w.push_back("its paths disagree on the WWID: " + joined(wwids));
        }
        if (u.map && !u.wwid.empty() && !u.map->wwid.empty() && u.wwid != u.map->wwid)
            w.push_back("its WWID " + u.wwid + " differs from map " + map_label(*u.map) + "'s " +
                        u.map->wwid);
    }
}

} // namespace ddl
