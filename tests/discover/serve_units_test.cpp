// ddl-discover serve's operands and map: which units and paths the
// command line names, and how the map shows where they appeared.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "host/serve.h"

namespace fs = std::filesystem;

namespace {

// Profile files in a folder named by process id, so that test processes running side by side do
// not share one. Two of these must not be alive at once in a process: they would use the same
// folder, and the first to go would remove it.
struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("zq-serve-units-" + std::to_string(getpid()));
    Scratch() {
        // An earlier process with the same id may have left its folder behind.
        fs::remove_all(dir);
        fs::create_directories(dir / "set");
        // Each file carries its own name in a comment line, which lets shape() tell whose text was
        // loaded.
        for (const char *n : {"a", "b", "x+y", "set/p10", "set/p2"})
            std::ofstream(dir / n) << "scsi-profile 1\n# " << n << "\n";
    }
    ~Scratch() { fs::remove_all(dir); }
    // Gives a string, and / binds tighter than +, so s / "a" + "+" + s / "b" is the two full paths
    // joined by a plus sign.
    std::string operator/(const char *n) const { return (dir / n).string(); }
};

// Each unit as "profile,profile" by its paths' file names.
std::vector<std::string> shape(const std::vector<zq::target::UnitSpec> &units) {
    std::vector<std::string> out;
    for (const auto &u : units) {
        std::string s;
        for (const auto &p : u.paths) {
            s += (s.empty() ? "" : ",") + fs::path(p.profile).filename().string();
            // The text held for a path must come from the file its profile names, not from another
            // one of the unit.
            EXPECT_NE(p.text.find(fs::path(p.profile).filename().string()), std::string::npos);
        }
        out.push_back(s);
    }
    return out;
}

TEST(ServeUnits, OperandsNameUnitsAndTheirPaths) {
    Scratch s;
    struct Case {
        std::vector<std::string> operands;
        unsigned paths;
        std::vector<std::string> units;
    };
    // The path count applies to an operand of one profile: with 2, "a" becomes "a,a". Joined
    // profiles keep their order and their repeats, so b+a+b is one unit of three paths even with a
    // count of 1.
    const std::vector<Case> cases = {
        {{s / "a"}, 1, {"a"}},
        {{s / "a", s / "b"}, 2, {"a,a", "b,b"}},
        // Joined profiles: a path each, whatever --paths says.
        {{s / "a" + "+" + s / "b"}, 3, {"a,b"}},
        {{s / "b" + "+" + s / "a" + "+" + s / "b"}, 1, {"b,a,b"}},
        // A folder: its profiles in natural order, a unit each.
        {{s / "set"}, 1, {"p2", "p10"}},
        // A file whose name holds a + is that file.
        {{s / "x+y"}, 1, {"x+y"}},
    };
    for (const Case &c : cases) {
        std::vector<zq::target::UnitSpec> units;
        std::string err;
        // A failure here ends the whole test, so later cases are not tried; a wrong shape below
        // only marks its own case.
        ASSERT_TRUE(ddl::serve_units(c.operands, c.paths, units, err)) << err;
        EXPECT_EQ(shape(units), c.units) << c.operands[0];
    }
}

TEST(ServeUnits, AnOperandThatNamesNoProfileIsAnError) {
    Scratch s;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {s / "missing", "missing"},
        {s / "a" + "+", "an empty profile name"},
        {s / "a" + "+" + s / "missing", "missing: cannot read"},
    };
    // A joined operand fails as a whole when one of its names is empty or cannot be read, even
    // though "a" itself is good.
    for (const auto &[op, want] : cases) {
        std::vector<zq::target::UnitSpec> units;
        std::string err;
        EXPECT_FALSE(ddl::serve_units({op}, 1, units, err)) << op;
        EXPECT_NE(err.find(want), std::string::npos) << op << ": " << err;
    }
}

TEST(ServeUnits, TheMapShowsEachPathWhereItAppeared) {
    // Two paths of one unit; the second has no block node, which the table shows as "-" and the
    // JSON as null.
    std::vector<zq::target::ServedPath> paths = {
        {0, 0, "2:0:1:0", "/dev/sg3", "/dev/sdc", "p/a", "ddl-serve-9-0-0"},
        {0, 1, "3:0:1:0", "/dev/sg4", "", "p/b", "ddl-serve-9-0-1"},
    };
    EXPECT_EQ(ddl::format_serve_map(paths, false),
              "Served paths (2):\n"
              "UNIT  PATH  H:C:T:L      SG         SD         PROFILE\n"
              "0     0     2:0:1:0      /dev/sg3   /dev/sdc   p/a\n"
              "0     1     3:0:1:0      /dev/sg4   -          p/b\n");
    auto doc = nlohmann::ordered_json::parse(ddl::format_serve_map(paths, true));
    EXPECT_EQ(doc["format_version"], 1);
    // The map is made inside this process, so the pid it gives is the test's own.
    EXPECT_EQ(doc["pid"], getpid());
    ASSERT_EQ(doc["paths"].size(), 2u);
    // Compared as text, which also fixes the order of the keys: ordered_json keeps them as they
    // were parsed. The device name is in the JSON only; the table leaves it out.
    EXPECT_EQ(doc["paths"][0].dump(),
              R"({"unit":0,"path":0,"hctl":"2:0:1:0","sg":"/dev/sg3",)"
              R"("sd":"/dev/sdc","profile":"p/a","device":"ddl-serve-9-0-0"})");
    EXPECT_TRUE(doc["paths"][1]["sd"].is_null());
}

} // namespace
