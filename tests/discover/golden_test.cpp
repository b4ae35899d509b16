// The program's outputs on the shipped examples, byte for byte against
// files kept beside this test (golden/): tables, JSON, plug-in messages,
// libortolan's trace, the diagnostic subcommands.  A change that alters
// any of them shows here as a diff; when the change is meant, write the
// files anew with tests/discover/golden/update.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "discover_test_util.h"
#include "trace_path.h"

namespace {

const std::string kHost = DDL_DISCOVER;
const std::string kSource = DDL_SOURCE_DIR;
const std::string kGolden = kSource + "/tests/discover/golden/";

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void replace_all(std::string &text, const std::string &from, const std::string &to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// The plug-ins' folder differs between build trees, and the program's
// version moves on without changing the document's form.
std::string with_libdir(std::string text) {
    replace_all(text, DDL_BUILD_DIR "/lib", "@LIBDIR@");
    replace_all(text, "\"version\": \"" DDL_VERSION "\"", "\"version\": \"@VERSION@\"");
    return text;
}

ddlt::RunResult host(std::vector<std::string> args) {
    args.insert(args.begin(), kHost);
    // Relative paths, as the README shows them.
    return ddlt::run(args, kSource);
}

TEST(Golden, ExampleScanTablesMessagesAndTrace) {
    zqt::TracePath trace;
    // What another process on the machine (udev running export on a disk of
    // its own) may have written: left out of the comparison.
    trace.make_file("Vendor Info\n\n\nclaim_device for /dev/sdz\nMODEL: [8000]\n"
                    "/dev/sdz : retval 1  \n");
    ddlt::RunResult r = host({"-j", "1", "examples/devices"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, read_file(kGolden + "examples.table"));
    EXPECT_EQ(r.err, read_file(kGolden + "examples.stderr"));
    // The claims of the examples only: other processes on the machine may
    // append to the file too.
    EXPECT_EQ(trace.claims_of("examples/devices/"),
              zqt::claims_in(read_file(kGolden + "examples.trace"), "examples/devices/"));
    EXPECT_NE(trace.claims_of("examples/devices/"), "");
}

TEST(Golden, OutputsOfEachForm) {
    zqt::TraceLock lock;
    struct Case {
        std::vector<std::string> args;
        const char *file;
    };
    const Case cases[] = {
        {{"--json", "examples/devices"}, "examples.json"},
        {{"examples/devices"}, "examples.table"},
        {{"--list-plugins"}, "list-plugins"},
        {{"inquiry", "examples/devices/dgc-lun0-spa"}, "inquiry.dgc-lun0-spa"},
        {{"inquiry", "--vpd", "0x83", "examples/devices/dgc-lun0-spa"},
         "inquiry-vpd83.dgc-lun0-spa"},
        {{"mode-sense", "--page", "0x26", "examples/devices/dgc-lun0-spa"},
         "mode-sense-26.dgc-lun0-spa"},
        {{"capture", "examples/devices/lsi-vpd-fails"}, "capture.lsi-vpd-fails"},
        {{"check", "examples/devices"}, "check.examples"},
        {{"units", "examples/devices"}, "units.examples"},
        {{"export", "examples/devices/dgc-lun0-spa"}, "export.dgc-lun0-spa"},
        {{"export", "examples/devices/lsi-lun0-path1"}, "export.lsi-lun0-path1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ddlt::RunResult r = host(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(with_libdir(r.out), read_file(kGolden + c.file));
    }
}

} // namespace
