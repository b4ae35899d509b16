// The folders are layers and include one way only: the tree itself obeys
// layers.txt, and a small fixture tree that breaks it in each way is
// caught line by line.
#include "layering.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

const std::filesystem::path kSource = ZQ_SOURCE_DIR;
const std::filesystem::path kHere = kSource / "tests/layering";

layering::Table real_table() {
    std::ifstream in(kHere / "layers.txt");
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    std::optional<layering::Table> t = layering::parse_table(text.str(), error);
    EXPECT_TRUE(t) << error;
    return t.value_or(layering::Table{});
}

std::string listing(const layering::Report &r) {
    std::string s;
    for (const layering::Finding &f : r.findings)
        s += "  " + layering::to_string(f) + "\n";
    return s;
}

TEST(Layering, TreeIncludesOnlyWhatItsLayerMayUse) {
    layering::Report r = layering::check_tree(kSource, real_table());
    EXPECT_TRUE(r.findings.empty()) << "includes against tests/layering/layers.txt:\n"
                                    << listing(r);
    // A check that read nothing would pass on any tree.
    EXPECT_GT(r.includes, 0u);
}

struct Expected {
    const char *file;
    int line;
    layering::Kind kind;
};

TEST(Layering, FixtureBreakingEveryRuleIsCaughtWhereItBreaks) {
    using layering::Kind;
    const Expected want[] = {
        {"base/b.h", 3, Kind::forbidden},          // the base uses nothing
        {"host/engine/e.cpp", 2, Kind::forbidden}, // the engine knows no form
        {"host/engine/e.cpp", 3, Kind::forbidden}, // nor a tool
        {"host/forms/f.h", 2, Kind::forbidden},    // a form uses no tool
        {"host/h.cpp", 1, Kind::forbidden},        // a folder that is no layer
        {"host/h.cpp", 2, Kind::private_use},      // another layer's internal header
        {"host/h.cpp", 4, Kind::forbidden},        // a pass-through header not public
        {"host/h.cpp", 5, Kind::forbidden},        // the tests are no layer
        {"host/tools/t.h", 2, Kind::forbidden},    // a tool writes no form of its own
        {"other", 0, Kind::no_row},                // new top-level folder, no row
        {"plugins", 0, Kind::no_row},              // a header of no plug-in
        {"plugins/clariion/c.cpp", 1, Kind::unresolvable},
        {"plugins/clariion/c.cpp", 2, Kind::forbidden}, // plug-in past the contract
        {"plugins/clariion/c.cpp", 3, Kind::forbidden}, // support header not contract
        {"plugins/clariion/c.cpp", 8, Kind::forbidden}, // the same, angled
        {"plugins/lsi_inf/l.c", 2, Kind::forbidden},    // one plug-in into another
        {"tcmu/t.cpp", 3, Kind::forbidden},             // the server over the support lib
    };
    layering::Report r = layering::check_tree(kHere / "fixture", real_table());
    std::string got;
    for (const layering::Finding &f : r.findings)
        got += f.file + ":" + std::to_string(f.line) + " " +
               std::to_string(static_cast<int>(f.kind)) + "\n";
    std::string expected;
    for (const Expected &e : want)
        expected += std::string(e.file) + ":" + std::to_string(e.line) + " " +
                    std::to_string(static_cast<int>(e.kind)) + "\n";
    EXPECT_EQ(got, expected) << listing(r);
}

TEST(Layering, FindingSaysWhatTheLayerMayUse) {
    layering::Report r = layering::check_tree(kHere / "fixture", real_table());
    ASSERT_FALSE(r.findings.empty());
    EXPECT_EQ(layering::to_string(r.findings.front()),
              "base/b.h:3: base may not include passthrough/uscsi.h (it may use nothing outside "
              "itself)");
}

TEST(Layering, TableRowLostFromTheTreeIsAFinding) {
    std::string error;
    std::optional<layering::Table> t =
        layering::parse_table("base\nvanished base/\nlater? base/\ngone -\n", error);
    ASSERT_TRUE(t) << error;
    layering::Report r = layering::check_tree(kHere / "fixture", *t);
    std::vector<std::string> missing;
    for (const layering::Finding &f : r.findings)
        if (f.kind == layering::Kind::missing_layer)
            missing.push_back(f.file);
    EXPECT_EQ(missing, std::vector<std::string>{"vanished"});
}

TEST(Layering, MalformedTableRowsAreRefusedByLine) {
    struct Case {
        const char *text;
        const char *error; // empty: the table is taken
    };
    const Case cases[] = {
        {"# only a comment\n", "the table has no rows"},
        {"base\nbase base/\n", "line 2: base has two rows"},
        {"tests - base/\n", "line 1: tests: \"-\" stands alone (a folder that is no layer uses "
                            "nothing)"},
        {"/abs base/\n", "line 1: \"/abs\" is not a folder from the root (name, name/sub or "
                         "name/*)"},
        {"plugins/ base/\n", "line 1: \"plugins/\" is not a folder from the root (name, "
                             "name/sub or name/*)"},
        {"a/*/b base/\n", "line 1: \"a/*/b\" is not a folder from the root (name, name/sub or "
                          "name/*)"},
        {"host ../up.h\n", "line 1: \"../up.h\" is not a path from the root"},
        {"base  # trailing comment\nplugins/*? base/ zqscsi/ddl_plugin.h\n", ""},
    };
    for (const Case &c : cases) {
        std::string error;
        std::optional<layering::Table> t = layering::parse_table(c.text, error);
        EXPECT_EQ(t.has_value(), *c.error == '\0') << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

} // namespace
