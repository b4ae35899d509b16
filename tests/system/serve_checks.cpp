// Judges the guest's run of "ddl-discover serve" (guest/serve-checks):
// profiles served as units of the kernel's own SCSI target, read through
// the real stack (sd, sg, the loopback fabric, the user-space backstore)
// and compared with the same profiles read as files; capture round trips;
// multipath-tools' grouping beside ddl-discover's; and the faults the real
// stack shows.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "checks_util.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace zq::system_checks;

namespace {

fs::path serve_dir() {
    return results_dir() / "serve";
}

json map_of(const char *name) {
    return load_json(serve_dir() / (std::string(name) + ".map"));
}

TEST(ServeRun, EveryServerCameUpAndLeftNothingBehind) {
    ASSERT_EQ(trim(read_file(results_dir() / "serve-checks.rc")), "0")
        << read_file(results_dir() / "serve-checks.log");
    std::set<long> pids;
    for (const char *name : {"main", "multi", "faults"}) {
        SCOPED_TRACE(name);
        json m = map_of(name);
        ASSERT_TRUE(m.is_object()) << read_file(serve_dir() / (std::string(name) + ".err"));
        EXPECT_EQ(m["format_version"], 1);
        pids.insert(m["pid"].get<long>());
        ASSERT_FALSE(m["paths"].empty());
        for (const auto &p : m["paths"]) {
            EXPECT_TRUE(
                std::regex_match(p["hctl"].get<std::string>(), std::regex("[0-9]+:0:1:[0-9]+")))
                << p.dump();
            EXPECT_EQ(p["sg"].get<std::string>().rfind("/dev/sg", 0), 0u) << p.dump();
            EXPECT_EQ(p["sd"].get<std::string>().rfind("/dev/sd", 0), 0u) << p.dump();
        }
        // Ended by SIGTERM, having removed what it made.
        EXPECT_EQ(trim(read_file(serve_dir() / (std::string(name) + ".rc"))), "0");
    }
    EXPECT_EQ(pids.size(), 3u); // each its own process, its own objects
    EXPECT_EQ(read_file(serve_dir() / "left-after-stop"), "");
    // A server killed outright leaves its objects, found and removed by
    // name.
    EXPECT_NE(read_file(serve_dir() / "left-after-kill"), "");
    EXPECT_EQ(status_of(serve_dir() / "cleanup"), 0) << read_file(serve_dir() / "cleanup.err");
    EXPECT_NE(read_file(serve_dir() / "cleanup").find("removed "), std::string::npos);
    EXPECT_EQ(read_file(serve_dir() / "left-after-cleanup"), "");
}

// --paths N and PROFILE+PROFILE: a unit's paths lie on different SCSI
// hosts (one loopback target each), with the same LUN.
TEST(ServeRun, PathsOfAUnitLieOnDifferentHosts) {
    for (const char *name : {"main", "multi"}) {
        json m = map_of(name);
        ASSERT_TRUE(m.is_object());
        std::map<unsigned, std::vector<std::string>> by_unit;
        for (const auto &p : m["paths"])
            by_unit[p["unit"].get<unsigned>()].push_back(p["hctl"].get<std::string>());
        for (const auto &[unit, hctls] : by_unit) {
            std::set<std::string> hosts, luns;
            for (const auto &h : hctls) {
                hosts.insert(h.substr(0, h.find(':')));
                luns.insert(h.substr(h.rfind(':') + 1));
            }
            EXPECT_EQ(hosts.size(), hctls.size()) << name << " unit " << unit;
            EXPECT_EQ(luns.size(), 1u) << name << " unit " << unit;
        }
    }
    EXPECT_EQ(map_of("multi")["paths"].size(), 6u);
}

// An entry of a scan without its names: the path, and the kernel's names
// of a served path, which a file has not.
json without_path(json e) {
    for (const char *k : {"path", "names", "hctl", "sg_device", "block_device", "device_type"})
        e.erase(k);
    return e;
}

// Logical units with each path named by its profile, each profile once: a
// profile given twice (for two paths of one unit) is one entry of the
// scan of the files.
json units_by_profile(const json &scan, const std::map<std::string, std::string> &profile_of) {
    json out = json::array();
    for (json u : scan["logical_units"]) {
        for (const char *k : {"owner_paths", "other_paths"}) {
            json names = json::array();
            std::set<std::string> seen;
            for (const auto &p : u[k]) {
                auto it = profile_of.find(p.get<std::string>());
                std::string name = it == profile_of.end() ? p.get<std::string>() : it->second;
                if (seen.insert(name).second)
                    names.push_back(name);
            }
            u[k] = names;
        }
        out.push_back(u);
    }
    return out;
}

// The scan through sg and through sd gives, path for path, what the scan
// of the same profiles as files gives: vendor, product, revision, plug-in,
// result, error and every attribute, and the same logical units.
TEST(ServeScan, SgAndSdGiveWhatTheProfilesGive) {
    json files = load_json(serve_dir() / "scan-files.json");
    ASSERT_TRUE(files.is_object()) << read_file(serve_dir() / "scan-files.json.err");
    std::map<std::string, const json *> file_entry;
    for (const auto &e : files["paths"])
        file_entry[e["path"].get<std::string>()] = &e;
    auto profiles = words(read_file(serve_dir() / "profile.list"));
    std::set<std::string> claimed_by;
    for (const char *via : {"sg", "sd"}) {
        SCOPED_TRACE(via);
        std::string name = std::string("scan-") + via + ".json";
        json scan = load_json(serve_dir() / name);
        ASSERT_TRUE(scan.is_object()) << read_file(serve_dir() / (name + ".err"));
        auto nodes = words(read_file(serve_dir() / (std::string(via) + ".list")));
        ASSERT_EQ(nodes.size(), profiles.size());
        ASSERT_EQ(scan["paths"].size(), profiles.size());
        std::map<std::string, std::string> profile_of;
        for (std::size_t i = 0; i < nodes.size(); ++i)
            profile_of[nodes[i]] = profiles[i];
        for (std::size_t i = 0; i < profiles.size(); ++i) {
            SCOPED_TRACE(profiles[i]);
            ASSERT_EQ(scan["paths"][i]["path"], nodes[i]);
            ASSERT_EQ(file_entry.count(profiles[i]), 1u);
            EXPECT_EQ(without_path(scan["paths"][i]).dump(2),
                      without_path(*file_entry[profiles[i]]).dump(2));
            if (scan["paths"][i]["result"] == "claimed")
                claimed_by.insert(scan["paths"][i]["plugin"].get<std::string>());
        }
        EXPECT_EQ(units_by_profile(scan, profile_of).dump(2), units_by_profile(files, {}).dump(2));
        EXPECT_EQ(scan["exit_status"], files["exit_status"]);
        EXPECT_EQ(status_of(serve_dir() / name), status_of(serve_dir() / "scan-files.json"));
    }
    // Both plug-ins claim units through the real stack.
    EXPECT_EQ(claimed_by, (std::set<std::string>{"libortolan", "libwigeon"}));
}

// What capture reads, and so what its profile replays: a short answer is
// captured as the bytes that came back, so the other reads of the same
// page (with block descriptors, or among all pages) are compared with the
// profile only.
bool captured(const std::string &printer) {
    return printer.rfind("vpd-", 0) == 0 || printer == "inquiry" || printer == "mode-0x26-dbd" ||
           printer == "mode-0x2b-dbd";
}

// Every printer shows on the served path what it shows on the profile, and
// on the profile captured from the served path: standard INQUIRY, the
// pages the plug-ins read (absent ones fail alike), mode pages with and
// without block descriptors and all of them at once.
TEST(ServeAnswers, PrintersShowTheProfilesBytesThroughTheRealStack) {
    int paths = 0;
    for (const auto &d : fs::directory_iterator(serve_dir() / "path")) {
        ++paths;
        std::string prof = trim(read_file(d.path() / "profile"));
        ASSERT_EQ(status_of(d.path() / "capture.prof"), 0)
            << prof << ": " << read_file(d.path() / "capture.prof.err");
        for (const auto &f : fs::directory_iterator(d.path() / "served")) {
            std::string name = f.path().filename().string();
            if (name.find('.') != std::string::npos)
                continue; // .rc, .err
            for (const char *other : {"file", "capture"}) {
                if (std::string(other) == "capture" && !captured(name))
                    continue;
                SCOPED_TRACE(prof + " " + name + " vs " + other);
                fs::path o = d.path() / other / name;
                EXPECT_EQ(status_of(o), status_of(f.path())) << read_file(o.string() + ".err");
                EXPECT_EQ(read_file(o), read_file(f.path()));
            }
        }
    }
    EXPECT_GT(paths, 0);
}

// The bytes after a mode parameter header of hlen bytes.
std::vector<unsigned char> after_header(std::vector<unsigned char> b, std::size_t hlen) {
    return b.size() < hlen
               ? std::vector<unsigned char>{}
               : std::vector<unsigned char>(b.begin() + static_cast<long>(hlen), b.end());
}

// MODE SENSE(6) and (10) carry the same pages; READ CAPACITY sizes the
// medium; an INQUIRY asking more than the answer reports what came back.
TEST(ServeAnswers, ModeSenseSizesCapacityAndResidual) {
    for (const auto &d : fs::directory_iterator(serve_dir() / "path")) {
        std::string prof = trim(read_file(d.path() / "profile"));
        SCOPED_TRACE(prof);
        auto six = read_bytes(d.path() / "sg_modes6.raw");
        auto ten = read_bytes(d.path() / "sg_modes10.raw");
        ASSERT_EQ(status_of(d.path() / "sg_modes6.raw"), 0);
        ASSERT_EQ(status_of(d.path() / "sg_modes10.raw"), 0);
        ASSERT_GE(six.size(), 4u);
        ASSERT_GE(ten.size(), 8u);
        EXPECT_EQ(six[0] + 1u, six.size());
        EXPECT_EQ((ten[0] << 8 | ten[1]) + 2u, ten.size());
        EXPECT_EQ(hex(after_header(six, 4)), hex(after_header(ten, 8)));

        std::string cap = read_file(d.path() / "sg_readcap");
        EXPECT_NE(cap.find("Last LBA=2047"), std::string::npos) << cap;
        EXPECT_NE(cap.find("Logical block length=512"), std::string::npos) << cap;

        // sg_raw shows the bytes that came back: the profile's standard
        // data, not the 255 asked for.
        std::string raw =
            read_file(d.path() / "sg_raw-inquiry") + read_file(d.path() / "sg_raw-inquiry.err");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(raw, m, std::regex("Received ([0-9]+) bytes"))) << raw;
        Profile p = parse_profile(read_file(d.path() / "profile.text"));
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(std::stoul(m[1]), p.data["inquiry"].size());
    }
}

// Each error number of a "fail" record comes back as CHECK CONDITION with
// the sense key of the manual page's table, as sg3_utils decodes it.
TEST(ServeFaults, EachErrorNumberHasItsSenseKey) {
    const std::map<std::string, std::string> want = {
        {"EAGAIN", "Not Ready"},          {"EMEDIUMTYPE", "Medium Error"},
        {"EIO", "Hardware Error"},        {"EINVAL", "Illegal Request"},
        {"ECONNRESET", "Unit Attention"}, {"EACCES", "Data Protect"},
        {"ETIMEDOUT", "Aborted Command"},
    };
    for (const auto &[err, key] : want) {
        SCOPED_TRACE(err);
        std::string out = read_file(serve_dir() / "keys" / err) +
                          read_file(serve_dir() / "keys" / (err + ".err"));
        EXPECT_NE(out.find("Sense key: " + key), std::string::npos) << out;
        EXPECT_NE(status_of(serve_dir() / "keys" / err), 0);
    }
}

// The first LUN holds "reported LUNs data has changed" from the LUNs added
// after it; sg_turs shows it once.  (The scans above met it on the other
// LUNs and retried.)
TEST(ServeFaults, LunInventoryChangeLeavesAUnitAttention) {
    EXPECT_EQ(status_of(serve_dir() / "ua" / "turs1"), 6);
    EXPECT_NE(read_file(serve_dir() / "ua" / "turs1.err").find("Reported luns data has changed"),
              std::string::npos)
        << read_file(serve_dir() / "ua" / "turs1.err");
    EXPECT_EQ(status_of(serve_dir() / "ua" / "turs2"), 0);
}

const json *entry(const json &scan, const std::string &path) {
    for (const auto &e : scan["paths"])
        if (e["path"] == path)
            return &e;
    return nullptr;
}

// A unit whose command outlasts the timeout is that path's error; the
// scan goes on to the next path and ends before the latency would have.
TEST(ServeFaults, ACommandPastTheTimeoutIsThatPathsError) {
    auto sg = words(read_file(serve_dir() / "faults.sg"));
    ASSERT_EQ(sg.size(), 3u);
    json scan = load_json(serve_dir() / "scan-timeout.json");
    ASSERT_TRUE(scan.is_object()) << read_file(serve_dir() / "scan-timeout.json.err");
    const json *slow = entry(scan, sg[0]), *plain = entry(scan, sg[2]);
    ASSERT_TRUE(slow && plain);
    EXPECT_EQ((*slow)["result"], "error");
    EXPECT_EQ((*plain)["result"], "claimed");
    EXPECT_EQ(status_of(serve_dir() / "scan-timeout.json"), 1);
    long latency_s = std::stol(read_file(serve_dir() / "faults.latency")) / 1000000;
    EXPECT_LT(std::stol(read_file(serve_dir() / "scan-timeout.seconds")), latency_s);
}

// A unit whose LUN is removed while its claim runs: the kernel detaches
// it, that path fails, the scan ends and the next path is claimed; the
// server's teardown copes with the link already gone.
TEST(ServeFaults, AUnitRemovedWhileScanned) {
    auto sg = words(read_file(serve_dir() / "faults.sg"));
    ASSERT_EQ(sg.size(), 3u);
    EXPECT_NE(trim(read_file(serve_dir() / "removed.link")), "");
    EXPECT_EQ(trim(read_file(serve_dir() / "removed.after")), "gone");
    json scan = load_json(serve_dir() / "scan-removed.json");
    ASSERT_TRUE(scan.is_object()) << read_file(serve_dir() / "scan-removed.json.err");
    const json *gone = entry(scan, sg[1]), *plain = entry(scan, sg[2]);
    ASSERT_TRUE(gone && plain);
    EXPECT_EQ((*gone)["result"], "error");
    EXPECT_EQ((*plain)["result"], "claimed");
}

// multipath -ll: each map's name and its paths' sd names.
std::map<std::string, std::set<std::string>> multipath_maps(const std::string &ll) {
    std::map<std::string, std::set<std::string>> maps;
    std::istringstream in(ll);
    std::string line, current;
    std::regex path_line("[0-9]+:[0-9]+:[0-9]+:[0-9]+ +(sd[a-z]+) ");
    for (std::smatch m; std::getline(in, line);) {
        if (!line.empty() && std::isalnum(static_cast<unsigned char>(line[0])) &&
            line.rfind("size=", 0) != 0)
            current = line.substr(0, line.find(' '));
        else if (std::regex_search(line, m, path_line))
            maps[current].insert("/dev/" + m[1].str());
    }
    return maps;
}

// multipath-tools groups the paths of every unit ddl-discover finds into
// one map of exactly those paths.  It also groups paths ddl-discover
// leaves alone: the two paths of the disk no plug-in claims.
TEST(ServeMultipath, GroupsThePathsDdlDiscoverGroups) {
    // multipath takes only the devices udev has seen.
    ASSERT_EQ(status_of(serve_dir() / "udevd"), 0) << read_file(serve_dir() / "udevd.err");
    ASSERT_EQ(status_of(serve_dir() / "multipath-ll"), 0)
        << read_file(serve_dir() / "multipath-ll.err");
    auto maps = multipath_maps(read_file(serve_dir() / "multipath-ll"));
    ASSERT_FALSE(maps.empty()) << read_file(serve_dir() / "multipath-ll")
                               << read_file(serve_dir() / "multipath.err")
                               << read_file(serve_dir() / "udevd.err");
    json scan = load_json(serve_dir() / "scan-sd.json");
    ASSERT_TRUE(scan.is_object());
    int multi_path_units = 0;
    for (const auto &u : scan["logical_units"]) {
        std::set<std::string> paths;
        for (const char *k : {"owner_paths", "other_paths"})
            for (const auto &p : u[k])
                paths.insert(p.get<std::string>());
        if (paths.size() > 1)
            ++multi_path_units;
        bool found = false;
        for (const auto &[name, mp] : maps)
            if (mp == paths)
                found = true;
        EXPECT_TRUE(found) << u.dump() << "\n" << read_file(serve_dir() / "multipath-ll");
    }
    EXPECT_GE(multi_path_units, 3);

    json multi = map_of("multi");
    std::set<std::string> other;
    for (const auto &p : multi["paths"])
        if (p["profile"].get<std::string>().find("other-vendor") != std::string::npos)
            other.insert(p["sd"].get<std::string>());
    ASSERT_EQ(other.size(), 2u);
    bool grouped = false;
    for (const auto &[name, mp] : maps)
        grouped = grouped || mp == other;
    EXPECT_TRUE(grouped) << read_file(serve_dir() / "multipath-ll");
}

} // namespace
