// Judges dm-multipath on ddl-discover's decisions (guest/multipath-checks):
// the fragment ddl-discover wrote made multipath(8) put each unit's owner
// paths in the map's first path group; the units view reports each map as
// `multipath -ll` lists it, through a failover and back; udev gave the
// paths and the maps their properties and the by-array link names the map,
// with rules generated for every installed plug-in (a drop-in one too);
// and the sysfs tree captured beside the maps replays them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "checks_util.h"
#include "prom_series.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace zq::system_checks;

namespace {

fs::path mp_dir() {
    return results_dir() / "multipath";
}

// A udev property list (KEY=VALUE lines).
std::map<std::string, std::string> properties(const std::string &text) {
    std::map<std::string, std::string> out;
    for (const auto &l : lines_of(text))
        if (auto eq = l.find('='); eq != std::string::npos)
            out[l.substr(0, eq)] = l.substr(eq + 1);
    return out;
}

std::string base(const std::string &node) {
    return fs::path(node).filename().string();
}

// ---------------------------------------------------------------- multipath -ll

struct LlPath {
    std::string hctl, device, dm_state, checker, online;
};
struct LlGroup {
    std::string status;
    int prio = -1;
    std::vector<LlPath> paths;
};
struct LlMap {
    std::string name, device; // "dm-3"
    std::string features;     // of the table, as "size=..." shows them
    std::vector<LlGroup> groups;
};

// The maps of `multipath -ll`, by name.  A map's first line is
// "NAME [(WWID)] dm-N VENDOR,PRODUCT", then "size=...", then its groups
// ("|-+- policy='...' prio=N status=S") and their paths
// ("| `- H:C:T:L sdX M:m DM-STATE CHECKER ONLINE").
std::map<std::string, LlMap> parse_ll(const std::string &text) {
    static const std::regex head(R"(^([^ |`]\S*)(?: \(\S+\))? (dm-[0-9]+) .*)");
    static const std::regex group(R"(^[|` ]*[|`]-\+- .*prio=(-?[0-9]+) status=([a-z]+))");
    static const std::regex path(
        R"(^[|` ]*[|`]- ([0-9]+:[0-9]+:[0-9]+:[0-9]+) (\S+) +\S+ +(\S+) +(\S+) +(\S+))");
    static const std::regex size(R"(^size=\S+ features='([^']*)')");
    std::map<std::string, LlMap> maps;
    LlMap *cur = nullptr;
    for (const auto &line : lines_of(text)) {
        std::smatch m;
        if (line.rfind("size=", 0) == 0) {
            if (cur && std::regex_search(line, m, size))
                cur->features = m[1];
        } else if (std::regex_match(line, m, head)) {
            cur = &maps[m[1]];
            cur->name = m[1];
            cur->device = m[2];
        } else if (cur && std::regex_search(line, m, group)) {
            cur->groups.push_back({m[2], std::stoi(m[1]), {}});
        } else if (cur && !cur->groups.empty() && std::regex_search(line, m, path)) {
            cur->groups.back().paths.push_back({m[1], m[2], m[3], m[4], m[5]});
        }
    }
    return maps;
}

// ---------------------------------------------------------------- the served units

// One unit the guest served, its sd nodes in path order (the first is
// the path the checks took offline).
struct Served {
    std::string name; // "dgc", "lsi", "ports"
    std::vector<std::string> sds;
};

std::vector<Served> served() {
    std::vector<Served> out;
    for (const auto &l : lines_of(read_file(mp_dir() / "units.list"))) {
        auto w = words(l);
        if (w.size() >= 2)
            out.push_back({w[0], std::vector<std::string>(w.begin() + 1, w.end())});
    }
    return out;
}

// The entry of units --json whose paths are among these nodes (all of
// them while every path answers; a path taken offline fails its claim and
// leaves its unit).
const json *unit_of(const json &doc, const std::vector<std::string> &sds) {
    std::set<std::string> want(sds.begin(), sds.end());
    if (!doc.is_object() || !doc["logical_units"].is_array())
        return nullptr;
    for (const auto &u : doc["logical_units"]) {
        std::set<std::string> got;
        for (const char *k : {"owner_paths", "other_paths"})
            for (const auto &p : u[k])
                got.insert(p.get<std::string>());
        if (!got.empty() && std::includes(want.begin(), want.end(), got.begin(), got.end()))
            return &u;
    }
    return nullptr;
}

// The number of claimed paths of a unit's entry.
std::size_t path_count(const json &u) {
    return u["owner_paths"].size() + u["other_paths"].size();
}

std::set<std::string> names_of(const json &paths) {
    std::set<std::string> out;
    for (const auto &p : paths)
        out.insert(base(p.get<std::string>()));
    return out;
}

std::set<std::string> devices_of(const LlGroup &g) {
    std::set<std::string> out;
    for (const auto &p : g.paths)
        out.insert(p.device);
    return out;
}

std::string str(const json &j) {
    return j.is_string() ? j.get<std::string>() : std::string();
}

// What the guest saw at one stage.
struct Stage {
    std::string name;
    std::map<std::string, LlMap> ll;
    json units;

    explicit Stage(std::string n) : name(std::move(n)) {
        fs::path d = mp_dir() / name;
        ll = parse_ll(read_file(d / "multipath-ll"));
        units = load_json(d / "units.json");
    }
    fs::path dir() const { return mp_dir() / name; }
    std::string ll_text() const { return read_file(dir() / "multipath-ll"); }
    // The map that holds SD.
    const LlMap *map_holding(const std::string &sd) const {
        for (const auto &[n, m] : ll)
            for (const auto &g : m.groups)
                for (const auto &p : g.paths)
                    if (p.device == base(sd))
                        return &m;
        return nullptr;
    }
    const LlPath *path(const std::string &sd) const {
        if (const LlMap *m = map_holding(sd))
            for (const auto &g : m->groups)
                for (const auto &p : g.paths)
                    if (p.device == base(sd))
                        return &p;
        return nullptr;
    }
    // The index of the group that is active, -1 when none is.
    static int active_group(const LlMap &m) {
        for (std::size_t i = 0; i < m.groups.size(); ++i)
            if (m.groups[i].status == "active")
                return static_cast<int>(i);
        return -1;
    }
};

const char *const kStages[] = {"created", "read", "offline", "running", "reinstated", "restored"};

// ---------------------------------------------------------------- the run

TEST(MultipathRun, TheChecksRanAndEveryToolAnswered) {
    ASSERT_TRUE(fs::is_directory(mp_dir())) << "the guest ran no multipath part";
    EXPECT_EQ(trim(read_file(results_dir() / "multipath-checks.rc")), "0")
        << read_file(results_dir() / "multipath-checks.log");
    for (const char *s : {"two", "ports"}) {
        SCOPED_TRACE(s);
        json m = load_json(mp_dir() / (std::string(s) + ".map"));
        EXPECT_TRUE(m.is_object()) << read_file(mp_dir() / (std::string(s) + ".err"));
        EXPECT_EQ(trim(read_file(mp_dir() / (std::string(s) + ".rc"))), "0");
    }
    auto units = served();
    ASSERT_EQ(units.size(), 3u) << read_file(mp_dir() / "units.list");
    for (const auto &u : units)
        EXPECT_EQ(u.sds.size(), 2u) << u.name;
    EXPECT_EQ(status_of(mp_dir() / "udevd"), 0) << read_file(mp_dir() / "udevd.err");
    // multipath made a map from one path of each unit, and reloaded each.
    for (const char *f : {"multipath.rc", "reload.rc"})
        for (const auto &l : lines_of(read_file(mp_dir() / f)))
            EXPECT_EQ(words(l).back(), "0")
                << f << ": " << l << "\n"
                << read_file(mp_dir() / "multipath.v3") << read_file(mp_dir() / "reload.log");
    EXPECT_EQ(status_of(mp_dir() / "flush"), 0) << read_file(mp_dir() / "flush.err");
}

// ---------------------------------------------------------------- the fragment

// ddl-discover wrote the fragment for the served paths (the drop-in
// plug-in's one-path disk among them), and again after the failover: each
// served unit by its WWID, and nothing of what multipath-tools decides for
// the array.
TEST(MultipathFragment, NamesEachServedUnitByItsWwid) {
    json units = load_json(mp_dir() / "read" / "units.json");
    for (const char *f : {"fragment", "fragment-again"}) {
        SCOPED_TRACE(f);
        ASSERT_EQ(status_of(mp_dir() / f), 0)
            << read_file(mp_dir() / f) << read_file(mp_dir() / (std::string(f) + ".err"));
        std::string conf = read_file(mp_dir() / (std::string(f) + ".conf"));
        EXPECT_NE(conf.find("multipaths {"), std::string::npos) << conf;
        EXPECT_EQ(conf.find("hardware_handler"), std::string::npos) << conf;
        for (const auto &s : served()) {
            const json *u = unit_of(units, s.sds);
            ASSERT_NE(u, nullptr) << s.name;
            std::string wwid = str((*u)["wwid"]);
            ASSERT_FALSE(wwid.empty()) << s.name << ": " << u->dump();
            EXPECT_TRUE(std::regex_search(conf, std::regex("wwid +\"?" + wwid + "\"?\\s")))
                << s.name << " " << wwid << " in\n"
                << conf;
        }
    }
    // The H:C:T:L did not change: the same fragment.
    EXPECT_EQ(read_file(mp_dir() / "fragment.conf"), read_file(mp_dir() / "fragment-again.conf"));
}

// ---------------------------------------------------------------- the maps

// Each unit is one map of exactly its paths, named by its WWID as
// ddl-discover reports it (and as udev's ID_SERIAL names each path); the
// first path group holds exactly the owner paths, the other paths the next
// one, although the test's device sections ask for one group of all
// paths: the fragment's multipaths section comes first.
TEST(MultipathMaps, EachUnitIsOneMapNamedByItsWwidWithTheOwnersFirst) {
    for (const char *stage : {"created", "read", "restored"}) {
        Stage st(stage);
        SCOPED_TRACE(stage);
        ASSERT_FALSE(st.ll.empty()) << st.ll_text() << read_file(st.dir() / "multipath-ll.err");
        ASSERT_TRUE(st.units.is_object()) << read_file(st.dir() / "units.json.err");
        for (const auto &s : served()) {
            SCOPED_TRACE(s.name);
            const json *u = unit_of(st.units, s.sds);
            ASSERT_NE(u, nullptr) << st.units.dump(1);
            ASSERT_EQ(path_count(*u), s.sds.size()) << u->dump();
            std::string wwid = str((*u)["wwid"]);
            EXPECT_FALSE(wwid.empty()) << u->dump();
            const LlMap *m = st.map_holding(s.sds[0]);
            ASSERT_NE(m, nullptr) << st.ll_text();
            EXPECT_EQ(m->name, wwid) << st.ll_text();
            std::set<std::string> all;
            for (const auto &g : m->groups)
                for (const auto &p : g.paths)
                    all.insert(p.device);
            EXPECT_EQ(all, names_of(json(s.sds))) << st.ll_text();
            for (const auto &sd : s.sds) {
                EXPECT_EQ(st.map_holding(sd), m) << sd;
                auto props = properties(read_file(mp_dir() / "udev" / "props" / base(sd)));
                EXPECT_EQ(props["ID_SERIAL"], m->name) << sd << ": udev's ID_SERIAL";
            }
            ASSERT_FALSE(m->groups.empty());
            EXPECT_EQ(devices_of(m->groups[0]), names_of((*u)["owner_paths"])) << st.ll_text();
            if (!(*u)["other_paths"].empty()) {
                ASSERT_EQ(m->groups.size(), 2u) << st.ll_text();
                EXPECT_EQ(devices_of(m->groups[1]), names_of((*u)["other_paths"]));
                EXPECT_GT(m->groups[0].prio, m->groups[1].prio) << st.ll_text();
            } else {
                EXPECT_EQ(m->groups.size(), 1u) << st.ll_text();
            }
            // A read through the map makes the kernel use the first group.
            if (st.name != "created") {
                EXPECT_EQ(status_of(st.dir() / ("read-" + s.name)), 0)
                    << read_file(st.dir() / ("read-" + s.name + ".err"));
                EXPECT_EQ(Stage::active_group(*m), 0) << st.ll_text();
            }
        }
    }
}

// At every stage `units --json` reports each unit's map as multipath -ll
// lists it: name, device, WWID, the groups in order with their states, and
// each group's paths with theirs.
TEST(MultipathMaps, UnitsReportEachMapAsMultipathListsIt) {
    for (const char *stage : kStages) {
        Stage st(stage);
        SCOPED_TRACE(stage);
        ASSERT_TRUE(st.units.is_object()) << read_file(st.dir() / "units.json.err");
        for (const auto &s : served()) {
            SCOPED_TRACE(s.name);
            const json *u = unit_of(st.units, s.sds);
            ASSERT_NE(u, nullptr);
            const LlMap *m = st.map_holding(s.sds[0]);
            ASSERT_NE(m, nullptr) << st.ll_text();
            const json &map = (*u)["map"];
            ASSERT_TRUE(map.is_object()) << "no map in " << u->dump();
            EXPECT_EQ(map["name"], m->name);
            EXPECT_EQ(map["device"], "/dev/" + m->device);
            EXPECT_EQ(map["wwid"], m->name);
            json want = json::array();
            for (const auto &g : m->groups) {
                json paths = json::array();
                for (const auto &p : g.paths)
                    paths.push_back({{"device", p.device}, {"state", p.dm_state}});
                want.push_back({{"state", g.status}, {"paths", paths}});
            }
            EXPECT_EQ(map["groups"].dump(1), want.dump(1)) << st.ll_text();
        }
    }
}

// ---------------------------------------------------------------- failover and back

// units --check: exit 1 with every warning of the JSON entries shown when
// the units WARNED are run through a path that does not own them, else
// exit 0 and no warning.  The unit on two ports, both owners, may or may
// not be warned of while one of them has failed (UNSURE).
void expect_check(const Stage &st, const std::vector<std::string> &warned, bool unsure = false) {
    std::string out = read_file(st.dir() / "units-check") + read_file(st.dir() / "units-check.err");
    EXPECT_EQ(status_of(st.dir() / "units-check"), warned.empty() ? 0 : 1) << out;
    for (const auto &s : served()) {
        const json *u = unit_of(st.units, s.sds);
        ASSERT_NE(u, nullptr);
        bool want = std::find(warned.begin(), warned.end(), s.name) != warned.end();
        const json &w = (*u)["warnings"];
        EXPECT_TRUE(w.is_array()) << s.name << ": " << u->dump();
        if (!w.is_array())
            continue;
        if (want || !unsure) {
            EXPECT_EQ(!w.empty(), want) << s.name << ": " << u->dump();
        }
        for (const auto &line : w) {
            EXPECT_NE(out.find(str(line)), std::string::npos)
                << s.name << ": " << line << " not in\n"
                << out;
        }
    }
}

// The owner path offline: a read through the map still succeeds, the
// kernel fails that path on the I/O error and uses the other group (for
// the unit on two ports, whose paths both own it, the other path of the
// same group); the view warns of the units served by a non-owner.
TEST(MultipathFailover, AReadSurvivesTheOwnersLossOnTheOtherGroup) {
    Stage st("offline"), before("read");
    for (const auto &s : served()) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(status_of(st.dir() / ("read-" + s.name)), 0)
            << read_file(st.dir() / ("read-" + s.name + ".err"));
        const LlMap *m = st.map_holding(s.sds[0]);
        ASSERT_NE(m, nullptr) << st.ll_text();
        const json *u = unit_of(before.units, s.sds);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(names_of((*u)["owner_paths"]).count(base(s.sds[0])), 1u)
            << "the path taken offline owns the unit: " << u->dump();
        const LlPath *lost = st.path(s.sds[0]), *kept = st.path(s.sds[1]);
        ASSERT_TRUE(lost && kept);
        EXPECT_EQ(lost->dm_state, "failed") << st.ll_text();
        EXPECT_EQ(lost->online, "offline");
        EXPECT_EQ(kept->dm_state, "active");
        int active = Stage::active_group(*m);
        ASSERT_GE(active, 0) << st.ll_text();
        EXPECT_EQ(devices_of(m->groups[active]).count(kept->device), 1u) << st.ll_text();
        // No queueing (no_path_retry fail): the kernel itself failed over.
        EXPECT_EQ(m->features, "0") << st.ll_text();
    }
    expect_check(st, {"dgc", "lsi"}, true);
}

// The path running again: the kernel keeps it failed and stays on the
// other group (there is no multipathd to check and reinstate it).  A
// reinstate_path message makes the LSI path usable again, and still
// nothing fails back: the kernel switches groups only when one fails, or
// when a switch_group message tells it to.
TEST(MultipathFailover, NothingReinstatesOrFailsBackWithoutMultipathd) {
    for (const char *stage : {"running", "reinstated"}) {
        Stage st(stage);
        SCOPED_TRACE(stage);
        for (const auto &s : served()) {
            SCOPED_TRACE(s.name);
            EXPECT_EQ(status_of(st.dir() / ("read-" + s.name)), 0);
            const LlMap *m = st.map_holding(s.sds[0]);
            ASSERT_NE(m, nullptr) << st.ll_text();
            const LlPath *p = st.path(s.sds[0]);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->online, "running");
            bool reinstated = st.name == "reinstated" && s.name == "lsi";
            EXPECT_EQ(p->dm_state, reinstated ? "active" : "failed") << st.ll_text();
            if (m->groups.size() == 2) {
                EXPECT_EQ(Stage::active_group(*m), 1) << st.ll_text();
            }
        }
        expect_check(st, {"dgc", "lsi"}, true);
    }
    EXPECT_EQ(status_of(mp_dir() / "reinstate"), 0) << read_file(mp_dir() / "reinstate.err");

    // Told to, the kernel uses the first group again.
    EXPECT_EQ(status_of(mp_dir() / "switch"), 0) << read_file(mp_dir() / "switch.err");
    Stage sw("switched");
    auto units = served();
    auto lsi =
        std::find_if(units.begin(), units.end(), [](const Served &s) { return s.name == "lsi"; });
    ASSERT_NE(lsi, units.end());
    EXPECT_EQ(status_of(sw.dir() / "read-lsi"), 0);
    const LlMap *m = sw.map_holding(lsi->sds[0]);
    ASSERT_NE(m, nullptr) << sw.ll_text();
    EXPECT_EQ(Stage::active_group(*m), 0) << sw.ll_text();
}

// The fragment written anew and each map reloaded: every path active and,
// after a read, the owner group in use again; nothing to warn of.
TEST(MultipathFailover, AReloadPutsTheOwnersBackInUse) {
    Stage st("restored");
    for (const auto &s : served()) {
        SCOPED_TRACE(s.name);
        const LlMap *m = st.map_holding(s.sds[0]);
        ASSERT_NE(m, nullptr) << st.ll_text();
        for (const auto &sd : s.sds) {
            const LlPath *p = st.path(sd);
            ASSERT_NE(p, nullptr) << sd;
            EXPECT_EQ(p->dm_state, "active") << st.ll_text();
        }
        EXPECT_EQ(Stage::active_group(*m), 0) << st.ll_text();
    }
    expect_check(st, {});
}

// ---------------------------------------------------------------- udev

// The rules ddl-discover generated with the drop-in plug-in in its folder
// name that plug-in's vendor; its disk got the plug-in's properties from
// udev, with no rules file written by hand.
TEST(MultipathUdev, TheDropInPluginsDiskGetsItsProperties) {
    ASSERT_EQ(status_of(mp_dir() / "udev-rules"), 0)
        << read_file(mp_dir() / "udev-rules") << read_file(mp_dir() / "udev-rules.err");
    std::string rules = read_file(mp_dir() / "udev-rules.rules");
    EXPECT_NE(rules.find("PLOVER"), std::string::npos) << rules;
    std::string sd = base(trim(read_file(mp_dir() / "plover.sd")));
    ASSERT_FALSE(sd.empty());
    auto props = properties(read_file(mp_dir() / "udev" / "props" / sd));
    EXPECT_EQ(props["DDL_PLUGIN"], "libplover") << sd;
    EXPECT_EQ(props["DDL_CAB_SERIAL_NO"], "PLV0042");
    EXPECT_EQ(props["DDL_LUN_SERIAL_NO"], "PLV0042-0007");
    EXPECT_EQ(status_of(mp_dir() / "udev" / "export-plover"), 0)
        << read_file(mp_dir() / "udev" / "export-plover.err");
}

// Each path carries DDL_WWID, the map's name; the map itself carries the
// unit's properties; /dev/disk/by-array/CABINET-LUN names the map.
TEST(MultipathUdev, PathsCarryTheWwidAndTheUnitsLinkNamesItsMap) {
    Stage st("read");
    std::map<std::string, std::string> links;
    for (const auto &l : lines_of(read_file(mp_dir() / "udev" / "links"))) {
        auto w = words(l);
        if (w.size() == 2)
            links[w[0]] = w[1];
    }
    for (const auto &s : served()) {
        SCOPED_TRACE(s.name);
        const json *u = unit_of(st.units, s.sds);
        ASSERT_NE(u, nullptr);
        const LlMap *m = st.map_holding(s.sds[0]);
        ASSERT_NE(m, nullptr) << st.ll_text();
        for (const auto &sd : s.sds) {
            auto props = properties(read_file(mp_dir() / "udev" / "props" / base(sd)));
            EXPECT_EQ(props["DDL_WWID"], m->name) << sd;
        }
        auto map_props = properties(read_file(mp_dir() / "udev" / "props" / m->device));
        EXPECT_EQ(map_props["DDL_LUN_SERIAL_NO"], str((*u)["lun_serial"])) << m->device;
        EXPECT_EQ(map_props["DDL_CAB_SERIAL_NO"], str((*u)["cabinet_serial"]));
        EXPECT_EQ(map_props["DDL_WWID"], m->name);
        // export on the map gives what udev keeps for it.
        fs::path exp = mp_dir() / "udev" / ("export-" + s.name);
        EXPECT_EQ(status_of(exp), 0) << read_file(exp.string() + ".err");
        auto exported = properties(read_file(exp));
        EXPECT_EQ(exported["DDL_LUN_SERIAL_NO"], str((*u)["lun_serial"]));
        EXPECT_EQ(exported["DDL_WWID"], m->name);
        std::string link = str((*u)["cabinet_serial"]) + "-" + str((*u)["lun_serial"]);
        EXPECT_EQ(links[link], "../../" + m->device) << link << " in\n"
                                                     << read_file(mp_dir() / "udev" / "links");
    }
}

// ---------------------------------------------------------------- the captured tree

// The tree captured with the maps standing (for replay fixtures) replays
// them: the same map for each unit, its state unknown off the live kernel.
TEST(MultipathReplay, TheCapturedTreeShowsTheMapsWithoutTheirState) {
    EXPECT_EQ(status_of(mp_dir() / "capture"), 0) << read_file(mp_dir() / "capture.log");
    EXPECT_TRUE(fs::is_directory(mp_dir() / "capture" / "sys" / "class" / "block"));
    Stage st("read");
    json replay = load_json(mp_dir() / "replay-units.json");
    ASSERT_TRUE(replay.is_object()) << read_file(mp_dir() / "replay-units.json.err");
    for (const auto &s : served()) {
        SCOPED_TRACE(s.name);
        const LlMap *m = st.map_holding(s.sds[0]);
        ASSERT_NE(m, nullptr);
        const json *found = nullptr;
        for (const auto &u : replay["logical_units"])
            if (u["wwid"] == m->name)
                found = &u;
        ASSERT_NE(found, nullptr) << m->name;
        const json &map = (*found)["map"];
        ASSERT_TRUE(map.is_object()) << found->dump();
        EXPECT_EQ(map["name"], m->name);
        // Its node under the replay's device folder.
        EXPECT_EQ(base(str(map["device"])), m->device) << map.dump();
        EXPECT_TRUE(map["groups"].is_null()) << map.dump();
    }
}

// ---------------------------------------------------------------- alerts

// What `promtool test rules` says of a test file, and its status.
std::string promtool_test(const std::string &file, int &status) {
    std::string out;
    std::FILE *p = popen(("promtool test rules '" + file + "' 2>&1").c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    status = pclose(p);
    return out;
}

// The fleet's alerting rules over the metrics the guest's scans wrote on
// the live kernel: half an hour as after the first read (the owners in
// use), then an hour with the owner path back from offline but failed in
// its map and I/O on the other group.  promtool is asked for no alert at
// each time; what it reports it got instead is what fired.
TEST(MultipathAlerts, TheFleetsRulesHearOfAnOwnerNotInUseAndAFailedPath) {
    const std::string healthy = read_file(mp_dir() / "read" / "metrics.prom");
    const std::string degraded = read_file(mp_dir() / "running" / "metrics.prom");
    ASSERT_NE(healthy.find("ddl_logical_unit_owner_active{"), std::string::npos) << healthy;
    ASSERT_NE(degraded.find("state=\"failed\""), std::string::npos) << degraded;
    const std::string rules =
        std::string(DDL_SOURCE_DIR) + "/examples/fleet/ddl-discover.alerts.yml";
    const std::string series = zqt::prom_input_series({healthy, degraded, degraded});
    auto file_for = [&](const char *at) {
        std::string text = "rule_files: [" + zqt::yaml_quoted(rules) +
                           "]\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n"
                           "    input_series:\n" +
                           series + "    alert_rule_test:\n";
        for (const char *alert : {"DdlLogicalUnitOwnerNotActive", "DdlLogicalUnitPathFailed"})
            text += std::string("      - eval_time: ") + at + "\n        alertname: " + alert +
                    "\n        exp_alerts: []\n";
        fs::path f = fs::temp_directory_path() / ("ddl-alerts-" + std::string(at) + ".yml");
        std::ofstream(f) << text;
        return f.string();
    };
    int status = 0;
    std::string quiet = promtool_test(file_for("20m"), status);
    EXPECT_EQ(status, 0) << "an alert fired while the owners were in use:\n" << quiet;
    std::string fired = promtool_test(file_for("50m"), status);
    EXPECT_NE(status, 0) << fired;
    Stage st("running");
    for (const auto &s : served()) {
        if (s.name == "ports")
            continue; // both its paths own it: the group in use holds an owner
        SCOPED_TRACE(s.name);
        const json *u = unit_of(st.units, s.sds);
        ASSERT_NE(u, nullptr) << st.units.dump();
        const std::string lun = (*u)["lun_serial"].get<std::string>();
        for (const char *alert : {"DdlLogicalUnitOwnerNotActive", "DdlLogicalUnitPathFailed"}) {
            // promtool lists what it got after each alert's failure line.
            std::size_t at = fired.find(std::string("alertname: ") + alert + ",");
            ASSERT_NE(at, std::string::npos) << alert << " did not fire:\n" << fired;
            std::size_t end = fired.find("alertname: ", at + 1);
            EXPECT_NE(fired.substr(at, end - at).find("lun=\"" + lun + "\""), std::string::npos)
                << alert << " does not name " << lun << ":\n"
                << fired;
        }
        const std::string failed = "device=\"" + base(s.sds[0]) + "\"";
        EXPECT_NE(fired.find(failed), std::string::npos) << fired;
    }
}

} // namespace
