// The fleet examples and outputs run as a fleet would run them: the
// Ansible facts script, the metrics through promtool, the systemd units
// through systemd-analyze.  A tool that is missing skips its test, except
// under CI (the CI environment variable set), where it fails by name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "discover_test_util.h"
#include "test_util.h"

namespace {

using ddlt::run;
using ddlt::RunResult;
using json = nlohmann::json;

const std::string kHost = DDL_DISCOVER;
const std::string kExamples = DDL_EXAMPLES_DIR;
const std::string kFleet = DDL_FLEET_DIR;

// The full name of a tool on the PATH, or empty.
std::string tool(const std::string &name) {
    RunResult r = run({"/bin/sh", "-c", "command -v " + name});
    std::string path = r.out.substr(0, r.out.find('\n'));
    return r.status == 0 && !path.empty() && path[0] == '/' ? path : "";
}

#define REQUIRE_TOOL(var, name)                                                                    \
    const std::string var = tool(name);                                                            \
    if (var.empty()) {                                                                             \
        if (std::getenv("CI"))                                                                     \
            FAIL() << name << " is missing: scripts/install-deps installs it";                     \
        GTEST_SKIP() << name << " is missing: scripts/install-deps installs it";                   \
    }

void write_script(const std::string &path, const std::string &body) {
    zqt::write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

class Fleet : public ::testing::Test {
  protected:
    ddlt::TraceLock lock_;
};

TEST_F(Fleet, FactsScriptPrintsOneJsonDocumentWhateverHappens) {
    RunResult scan = run({kHost, "--json", kExamples});
    ASSERT_EQ(scan.status, 0) << scan.err;
    struct Case {
        const char *what;
        std::string program; // the ddl-discover the script finds; empty: none
        int exit_status;
        bool whole; // the scan's own document
    } cases[] = {
        {"the scan's document", "exec '" + kHost + "' \"$@\" '" + kExamples + "'\n", 0, true},
        {"a scan that writes no document", "echo 'nothing to examine' >&2\nexit 1\n", 1, false},
        {"half a document", "printf '{\"format_version\": 1,'\nexit 1\n", 1, false},
        {"no program at all", "", 127, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zqt::TempDir bin;
        if (!c.program.empty())
            write_script(bin.file("ddl-discover"), c.program);
        RunResult r = run({"/usr/bin/env", "PATH=" + bin.path() + ":/usr/bin:/bin",
                           kFleet + "/ddl_discover.fact"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        json doc = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << r.out;
        EXPECT_EQ(doc["format_version"], 1);
        EXPECT_EQ(doc["exit_status"], c.exit_status);
        for (const char *list : {"plugins", "paths", "logical_units"})
            EXPECT_TRUE(doc[list].is_array()) << list;
        if (c.whole)
            EXPECT_EQ(doc, json::parse(scan.out));
        else
            EXPECT_TRUE(doc["error"].is_string());
    }
}

TEST_F(Fleet, SystemdUnitsVerify) {
    REQUIRE_TOOL(analyze, "systemd-analyze");
    zqt::TempDir dir;
    // The service as installed, calling the built program.
    std::string service = zqt::read_file(kFleet + "/ddl-discover-metrics.service");
    std::size_t at = service.find("/usr/bin/ddl-discover");
    ASSERT_NE(at, std::string::npos);
    service.replace(at, std::string("/usr/bin/ddl-discover").size(), kHost);
    zqt::write_file(dir.file("ddl-discover-metrics.service"), service);
    zqt::write_file(dir.file("ddl-discover-metrics.timer"),
                    zqt::read_file(kFleet + "/ddl-discover-metrics.timer"));
    // Unknown keys are only warned about: any word on stderr fails.
    RunResult r = run({analyze, "verify", "--man=no", dir.file("ddl-discover-metrics.service"),
                       dir.file("ddl-discover-metrics.timer")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

} // namespace
