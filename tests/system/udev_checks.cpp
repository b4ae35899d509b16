// Judges udev in the guest (guest/udev.sh): the real systemd-udevd ran the
// shipped rules over units served from the example profiles; each claimed
// disk must hold the properties that `ddl-discover export` gives for its
// profile, and /dev/disk/by-array must hold exactly the documented links.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "checks_util.h"

namespace fs = std::filesystem;
using zq::system_checks::lines_of;
using zq::system_checks::read_file;

namespace {

std::map<std::string, std::string> properties(const fs::path &file) {
    std::map<std::string, std::string> out;
    for (const auto &l : lines_of(read_file(file)))
        out[l.substr(0, l.find('='))] = l.substr(l.find('=') + 1);
    return out;
}

struct Served {
    const char *profile;
    const char *plugin, *cabinet, *lun, *owner; // plugin empty: not claimed
    // DDL_ARRAY_TYPE in udev's two forms, plain (what a rule matches, a
    // link may hold) and escaped (_ENC).
    const char *array_type, *array_type_enc;
};

const Served kServed[] = {
    {"dgc-lun0-spa", "libortolan", "APM00012345678", "6006016012345600A1B2C3D4E5F60010", "Y", "A_P",
     "A\\x2fP"},
    {"dgc-lun0-spb", "libortolan", "APM00012345678", "6006016012345600A1B2C3D4E5F60010", "N", "A_P",
     "A\\x2fP"},
    {"lsi-lun0-path1", "libwigeon", "600a0b8000123456000000004a5b6c7d", "SV00000001AB", "Y", "A_PF",
     "A\\x2fPF"},
    {"lsi-lun0-path2", "libwigeon", "600a0b8000123456000000004a5b6c7d", "SV00000001AB", "N", "A_PF",
     "A\\x2fPF"},
    {"other-vendor", "", "", "", "", "", ""},
};

TEST(Udev, ClaimedDisksHaveTheirPropertiesAndLinks) {
    const fs::path dir = zq::system_checks::results_dir() / "udev";
    ASSERT_TRUE(fs::is_directory(dir)) << "the guest ran no udev part";
    EXPECT_EQ(read_file(dir / "udevd.rc"), "0\n") << read_file(dir / "udevd.err");
    EXPECT_EQ(read_file(dir / "settle.rc"), "0\n") << read_file(dir / "settle.err");
    EXPECT_EQ(read_file(dir / "serve.rc"), "0\n") << read_file(dir / "serve.err");
    auto map = nlohmann::json::parse(read_file(dir / "serve.json"), nullptr, false);
    ASSERT_TRUE(map.is_object()) << read_file(dir / "serve.err");

    // Which disk came from which profile.
    std::map<std::string, std::string> profile_of; // sdX -> profile file name
    for (const auto &p : map["paths"]) {
        ASSERT_TRUE(p["sd"].is_string()) << p.dump();
        std::string sd = fs::path(p["sd"].get<std::string>()).filename();
        profile_of[sd] = fs::path(p["profile"].get<std::string>()).filename();
    }
    ASSERT_EQ(profile_of.size(), std::size(kServed)) << map.dump();

    std::set<std::string> want_links;
    std::set<std::string> seen;
    for (const auto &entry : fs::directory_iterator(dir / "props")) {
        std::string sd = entry.path().filename();
        auto props = properties(entry.path());
        auto it = profile_of.find(sd);
        if (it == profile_of.end()) {
            // The guest's other disks (QEMU's and tgt's): none is claimed.
            EXPECT_TRUE(props.empty()) << sd << " (" << read_file(dir / "hctl" / sd) << ")";
            continue;
        }
        const Served *s = nullptr;
        for (const auto &c : kServed)
            if (it->second == c.profile)
                s = &c;
        ASSERT_NE(s, nullptr) << it->second;
        seen.insert(s->profile);
        SCOPED_TRACE(std::string(s->profile) + " as " + sd);
        if (!*s->plugin) {
            EXPECT_TRUE(props.empty());
            EXPECT_EQ(read_file(dir / "matched" / sd), "");
            continue;
        }
        EXPECT_EQ(props["DDL_PLUGIN"], s->plugin);
        EXPECT_EQ(props["DDL_ARRAY_TYPE"], s->array_type);
        EXPECT_EQ(props["DDL_ARRAY_TYPE_ENC"], s->array_type_enc);
        // A rule of the guest's own matched the plain form as documented.
        EXPECT_EQ(read_file(dir / "matched" / sd),
                  std::string("CHECK_ARRAY_TYPE=") + s->array_type + " matched\n");
        EXPECT_EQ(props["DDL_CAB_SERIAL_NO"], s->cabinet);
        EXPECT_EQ(props["DDL_LUN_SERIAL_NO"], s->lun);
        EXPECT_EQ(props["DDL_LUN_OWNER"], s->owner);
        std::string unit = std::string(s->cabinet) + "-" + s->lun;
        want_links.insert(unit + "-" + sd + " ../../" + sd);
        if (std::string(s->owner) == "Y")
            want_links.insert(unit + " ../../" + sd);

        // Every property the program gives for the profile itself, the
        // same through the guest's SCSI stack and udev's database.
        fs::path golden =
            fs::path(DDL_SOURCE_DIR) / "tests/discover/golden" / ("export." + it->second);
        if (fs::exists(golden)) {
            auto want = lines_of(read_file(golden));
            auto got = lines_of(read_file(entry.path()));
            std::sort(want.begin(), want.end());
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want);
        }
    }
    EXPECT_EQ(seen.size(), std::size(kServed));

    auto links = lines_of(read_file(dir / "links"));
    EXPECT_EQ(std::set<std::string>(links.begin(), links.end()), want_links);
}

// The units view of the served paths, each given by its sg and its sd
// node: each unit with its owning path first, every path once, as its
// H:C:T:L and nodes.
TEST(Udev, UnitsViewShowsTheServedPathsByTheirNodes) {
    const fs::path dir = zq::system_checks::results_dir() / "udev";
    auto map = nlohmann::json::parse(read_file(dir / "serve.json"), nullptr, false);
    ASSERT_TRUE(map.is_object());
    std::string view = read_file(dir / "units");
    EXPECT_EQ(read_file(dir / "units.rc"), "0\n") << read_file(dir / "units.err");
    std::map<std::string, std::string> line_of; // profile file name -> path line
    for (const auto &p : map["paths"])
        line_of[fs::path(p["profile"].get<std::string>()).filename()] =
            p["hctl"].get<std::string>() + " " +
            fs::path(p["sd"].get<std::string>()).filename().string() + " " +
            fs::path(p["sg"].get<std::string>()).filename().string();
    for (auto [owner, other] : {std::pair{"dgc-lun0-spa", "dgc-lun0-spb"},
                                std::pair{"lsi-lun0-path1", "lsi-lun0-path2"}}) {
        std::string tree =
            "|-+- owner\n| `- " + line_of[owner] + "\n`-+- other\n  `- " + line_of[other] + "\n";
        EXPECT_NE(view.find(tree), std::string::npos) << tree << "in\n" << view;
    }
    // Two units, two paths each, each path once though named twice.
    EXPECT_EQ(std::count(view.begin(), view.end(), '\n'), 2 * 6) << view;
}

} // namespace
