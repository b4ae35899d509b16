// The schema of the JSON document against documents that break it: each
// fault a reader would trip over is refused, the program's own document
// passes.  (Every document the end-to-end tests make is checked against it
// when they end: discover_test_util.cpp.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <string>

#include "discover_test_util.h"
#include "test_util.h"

namespace {

using json = nlohmann::ordered_json;

// Writes the document to a temporary folder and runs the Python checker on it against the schema.
// The folder goes when this returns, so only the run's status and output outlive the call. The
// name doc.json matters: the refusals below look for it in front of the error's place.
ddlt::RunResult check(const json &doc) {
    zqt::TempDir dir;
    zqt::write_file(dir.file("doc.json"), doc.dump(2));
    return ddlt::run({"/usr/bin/python3", DDL_CHECK_JSON_SCHEMA, "--strict", DDL_JSON_SCHEMA,
                      dir.file("doc.json")});
}

TEST(JsonSchema, RefusesWhatAReaderWouldTripOver) {
    ddlt::TraceLock lock;
    // The base of every case is a real scan of the example profiles, so each fault is put into a
    // document the program made itself.
    ddlt::RunResult scan = ddlt::run({DDL_DISCOVER, "--json", DDL_EXAMPLES_DIR});
    const json good = json::parse(scan.out);
    ddlt::RunResult ok = check(good);
    // Status 2 skips the test on a developer's machine, with the checker's own message. With CI
    // set it falls through to the assertion below and fails, so the check cannot quietly go
    // missing there.
    if (ok.status == 2 && !std::getenv("CI"))
        GTEST_SKIP() << ok.err;
    ASSERT_EQ(ok.status, 0) << ok.out << ok.err;

    struct Case {
        const char *what;
        std::function<void(json &)> change;
        const char *where; // the error's place in the document
    } cases[] = {
        {"another format", [](json &d) { d["format_version"] = 2; }, "['format_version']"},
        {"a status as text", [](json &d) { d["exit_status"] = "0"; }, "['exit_status']"},
        {"no paths", [](json &d) { d.erase("paths"); }, "the document"},
        {"a result no reader knows", [](json &d) { d["paths"][0]["result"] = "owned"; },
         "['paths'][0]['result']"},
        {"a serial as a number", [](json &d) { d["logical_units"][0]["lun_serial"] = 10; },
         "['logical_units'][0]['lun_serial']"},
        {"an attribute that is no string",
         [](json &d) { d["paths"][0]["attributes"]["LUN_OWNER"] = true; },
         "['paths'][0]['attributes']['LUN_OWNER']"},
        {"an H:C:T:L of another form", [](json &d) { d["paths"][0]["hctl"] = "0:0:1"; },
         "['paths'][0]['hctl']"},
        {"a map without its node",
         [](json &d) {
             // Name and wwid are given so that only the device is absent. The error is placed at
             // the map, not at the missing key.
             d["logical_units"][0]["map"] = {{"name", "m"}, {"wwid", "3"}};
         },
         "['logical_units'][0]['map']"},
        {"a group state multipath does not give",
         [](json &d) {
             // This map has its device, so the group's state is what is wrong; the error is still
             // reported at the map as a whole.
             d["logical_units"][0]["map"] = {
                 {"name", "m"},
                 {"device", "/dev/dm-0"},
                 {"wwid", "3"},
                 {"groups", json::array({{{"state", "preferred"}, {"paths", json::array()}}})}};
         },
         "['logical_units'][0]['map']"},
        {"an error without its code", [](json &d) { d["error"] = "no devices"; }, "the document"},
        {"a code no release gives",
         [](json &d) {
             // An error text goes with the code, since one without the other is a fault of its
             // own, as the case above shows.
             d["error"] = "x";
             d["error_code"] = "gone";
         },
         "['error_code']"},
        {"a field the schema does not name", [](json &d) { d["paths"][0]["lun"] = "0"; },
         "['paths'][0]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps the faults apart: every document checked has just one
        // change.
        json doc = good;
        c.change(doc);
        ddlt::RunResult r = check(doc);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // The ": " after the place makes the match exact: an error at ['paths'][0]['hctl'] does
        // not pass for one at ['paths'][0].
        EXPECT_NE(r.out.find(std::string("doc.json: ") + c.where + ": "), std::string::npos)
            << r.out;
    }
}

} // namespace
