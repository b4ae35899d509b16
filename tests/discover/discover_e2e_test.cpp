// The built ddl-discover run as a program: tables, JSON, exit status,
// parallel scans, bad input, plug-ins that fail, profiles.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "discover_test_util.h"
#include "test_util.h"

namespace {

using ddlt::example;
using ddlt::run;
using ddlt::RunResult;
// Ordered, so that the attributes read back in the order they were printed.
using json = nlohmann::ordered_json;

// The program and the examples folder come from the build as macros, so the tests run what was
// just built and not an installed copy.
const std::string kHost = DDL_DISCOVER;
const std::string kExamples = DDL_EXAMPLES_DIR;

// Every test below runs the program as a child process through host() and judges it by its status
// and its two streams. lock_ is a member of the fixture, so it is taken before a test's body
// begins and released after it ends.
class Discover : public ::testing::Test {
  protected:
    ddlt::TraceLock lock_;

    // args is taken by value so that the program's path can be put in front without changing the
    // caller's list. Some tests reuse their list for a second run.
    static RunResult host(std::vector<std::string> args, const std::string &cwd = "") {
        args.insert(args.begin(), kHost);
        return run(args, cwd);
    }
    // The false turns off exceptions: output that is not JSON gives a discarded value and a test
    // failure that shows the text. EXPECT is used because ASSERT cannot stand in a function that
    // returns a value.
    static json parse(const RunResult &r) {
        json j = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out;
        return j;
    }
    // Returns a pointer into doc, so doc must outlive it; null when no entry has the path.
    static const json *find_path(const json &doc, const std::string &path) {
        for (const auto &p : doc["paths"])
            if (p["path"] == path)
                return &p;
        return nullptr;
    }
};

// The table has to list the files in the order in which the program prints them, as the JSON test
// compares row i with entry i.
struct ExampleCase {
    const char *file;
    const char *result;
    const char *plugin; // empty: none
    const char *owner;  // LUN_OWNER, empty when not claimed
    const char *atype;  // ATYPE attribute, empty when the plug-in gives none
};

// The first two files are one logical unit seen over two paths, and so are lsi-lun0-path1 and
// lsi-lun0-path2; of each pair one path has LUN_OWNER "Y" and the other "N". The unit checks
// further down depend on this pairing.
const ExampleCase kExampleCases[] = {
    {"dgc-lun0-spa", "claimed", "libortolan", "Y", ""},
    {"dgc-lun0-spb", "claimed", "libortolan", "N", ""},
    {"dgc-lun1-no-trespass", "not_claimed", "", "", ""},
    {"dgc-refused-model", "not_claimed", "", "", ""},
    {"lsi-lun0-path1", "claimed", "libwigeon", "Y", "A/PF"},
    {"lsi-lun0-path2", "claimed", "libwigeon", "N", "A/PF"},
    {"lsi-short-83", "claimed", "libwigeon", "Y", "A/P"},
    {"lsi-vpd-fails", "not_claimed", "", "", ""},
    {"other-vendor", "not_claimed", "", "", ""},
};

TEST_F(Discover, ExamplesAsJson) {
    RunResult r = host({"--json", kExamples});
    ASSERT_EQ(r.status, 0) << r.err;
    json doc = parse(r);
    EXPECT_EQ(doc["format_version"], 1);
    EXPECT_EQ(doc["program"]["name"], "ddl-discover");
    EXPECT_EQ(doc["program"]["version"], DDL_VERSION);
    EXPECT_EQ(doc["exit_status"], 0);

    // No --plugin is given, so these are the plug-ins that the program finds by itself. Both load,
    // and their order is fixed.
    ASSERT_EQ(doc["plugins"].size(), 2u);
    EXPECT_EQ(doc["plugins"][0]["name"], "libortolan");
    EXPECT_EQ(doc["plugins"][0]["descriptors"]["VID"], "DGC");
    EXPECT_EQ(doc["plugins"][1]["name"], "libwigeon");
    EXPECT_EQ(doc["plugins"][1]["descriptors"]["ASL_VERSION"], "rk-3.5-rev-1");
    for (const auto &p : doc["plugins"]) {
        EXPECT_TRUE(p["loaded"].get<bool>());
        EXPECT_TRUE(p["error"].is_null());
    }

    // Every path of the directory, in natural order.
    ASSERT_EQ(doc["paths"].size(), std::size(kExampleCases));
    for (std::size_t i = 0; i < std::size(kExampleCases); ++i) {
        const ExampleCase &c = kExampleCases[i];
        const json &p = doc["paths"][i];
        SCOPED_TRACE(c.file);
        EXPECT_EQ(p["path"], kExamples + "/" + c.file);
        EXPECT_EQ(p["result"], c.result);
        EXPECT_TRUE(p["error"].is_null());
        // A claimed path names its plug-in and has six attributes. A path that none claims has
        // null for the plug-in and an empty set of attributes, which is not an error: error is
        // null in both cases.
        if (*c.plugin) {
            EXPECT_EQ(p["plugin"], c.plugin);
            ASSERT_EQ(p["attributes"].size(), 6u);
            EXPECT_EQ(p["attributes"]["LUN_OWNER"], c.owner);
        } else {
            EXPECT_TRUE(p["plugin"].is_null());
            EXPECT_TRUE(p["attributes"].empty());
        }
        if (*c.atype) {
            EXPECT_EQ(p["attributes"]["ATYPE"], c.atype);
        }
        // Attribute values stay text even when they look like numbers: SCSI_VERSION is "4".
        for (const auto &kv : p["attributes"].items())
            EXPECT_TRUE(kv.value().is_string()) << kv.key();
    }

    // The attributes in the plug-in's order, as the plug-in gave them.
    const json &spa = *find_path(doc, kExamples + "/dgc-lun0-spa");
    // Collected as a list of pairs so that the comparison covers the order as well as the values.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto &kv : spa["attributes"].items())
        got.emplace_back(kv.key(), kv.value());
    std::vector<std::pair<std::string, std::string>> want = {
        {"CAB_SERIAL_NO", "APM00012345678"},
        {"LUN_SERIAL_NO", "6006016012345600A1B2C3D4E5F60010"},
        {"REVISION", "0428"},
        {"SCSI_VERSION", "4"},
        {"LUN_OWNER", "Y"},
        {"PORT_SERIAL_NO", "APM00012345678A"}};
    EXPECT_EQ(got, want);
    const json &lsi = *find_path(doc, kExamples + "/lsi-lun0-path1");
    EXPECT_EQ(lsi["vendor"], "LSI");
    EXPECT_EQ(lsi["product"], "INF-01-00");
    EXPECT_EQ(lsi["revision"], "0612");
    EXPECT_EQ(lsi["attributes"].begin().key(), "ATYPE");
    EXPECT_EQ(lsi["attributes"]["CAB_SERIAL_NO"], "600a0b8000123456000000004a5b6c7d");
    EXPECT_EQ(lsi["attributes"]["LUN_SERIAL_NO"], "SV00000001AB");

    // Logical units: the two DGC paths, the two LSI paths, the short-page one.
    const json &units = doc["logical_units"];
    // Five claimed paths make three units: two pairs, and the short-page file on its own. Paths
    // that no plug-in claimed have no part in any unit.
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0]["cabinet_serial"], "APM00012345678");
    EXPECT_EQ(units[0]["lun_serial"], "6006016012345600A1B2C3D4E5F60010");
    EXPECT_EQ(units[0]["array_type"], "A/P"); // from the descriptor list
    EXPECT_EQ(units[0]["plugin"], "libortolan");
    EXPECT_EQ(units[0]["owner_paths"], json::array({kExamples + "/dgc-lun0-spa"}));
    EXPECT_EQ(units[0]["other_paths"], json::array({kExamples + "/dgc-lun0-spb"}));
    EXPECT_EQ(units[1]["array_type"], "A/PF"); // from the attribute
    EXPECT_EQ(units[1]["lun_serial"], "SV00000001AB");
    EXPECT_EQ(units[1]["owner_paths"], json::array({kExamples + "/lsi-lun0-path1"}));
    EXPECT_EQ(units[1]["other_paths"], json::array({kExamples + "/lsi-lun0-path2"}));
    EXPECT_EQ(units[2]["lun_serial"], "SV00000002CD");
    EXPECT_EQ(units[2]["array_type"], "A/P");
    // A unit with a single path still has the other_paths list, empty, so a reader need not check
    // whether it is there.
    EXPECT_TRUE(units[2]["other_paths"].empty());
}

TEST_F(Discover, ExamplesAsTables) {
    RunResult r = host({kExamples});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    // Takes the lines without their ends. Text after the last line end would be dropped, so a row
    // counts only when it is finished.
    for (std::size_t pos = 0, eol; (eol = r.out.find('\n', pos)) != std::string::npos;
         pos = eol + 1)
        lines.push_back(r.out.substr(pos, eol - pos));
    // Gives the first line that contains the needle, or an empty string, so comparing with "" asks
    // whether there is such a line.
    auto line_of = [&](const std::string &needle) -> std::string {
        for (const auto &l : lines)
            if (l.find(needle) != std::string::npos)
                return l;
        return {};
    };
    EXPECT_NE(line_of("Paths (9):"), "");
    for (const auto &c : kExampleCases) {
        // The slash in front and the blank behind tie the match to a whole file name in the path
        // column.
        std::string l = line_of("/" + std::string(c.file) + " ");
        SCOPED_TRACE(c.file);
        ASSERT_NE(l, "");
        // The two blanks matter: "  claimed" is not found in "  not claimed", where a single blank
        // stands before the word.
        std::string result = std::string(c.result) == "claimed" ? "  claimed" : "  not claimed";
        EXPECT_NE(l.find(result), std::string::npos) << l;
        EXPECT_NE(l.find(*c.plugin ? c.plugin : "  -  "), std::string::npos) << l;
    }
    EXPECT_NE(line_of("LUN_OWNER=Y PORT_SERIAL_NO=APM00012345678A"), "");
    // The logical units: the owning path marked, the other path on the
    // row under it, unmarked.
    std::size_t units_at = r.out.find("Logical units (3):");
    ASSERT_NE(units_at, std::string::npos) << r.out;
    std::string units = r.out.substr(units_at);
    // The row of a unit starts with its cabinet serial; the line end in front makes sure that this
    // is the first column and not a serial somewhere in a row.
    std::size_t owner = units.find("\n  APM00012345678  ");
    ASSERT_NE(owner, std::string::npos) << units;
    for (const char *col : {"  6006016012345600A1B2C3D4E5F60010  ", "  A/P  ", "  libortolan  "})
        EXPECT_NE(units.find(col, owner), std::string::npos) << col;
    std::size_t eol = units.find('\n', owner + 1);
    // The line end at owner is skipped, so the text runs from the row's first character up to but
    // not including its own line end.
    std::string owner_row = units.substr(owner + 1, eol - owner - 1);
    std::string next_row = units.substr(eol + 1, units.find('\n', eol + 1) - eol - 1);
    EXPECT_NE(owner_row.find("  *  "), std::string::npos) << owner_row;
    EXPECT_NE(owner_row.find("  " + kExamples + "/dgc-lun0-spa"), std::string::npos) << owner_row;
    EXPECT_NE(next_row.find(kExamples + "/dgc-lun0-spb"), std::string::npos) << next_row;
    // The second row carries neither the owner's mark nor the serials: they stand once, on the
    // unit's first row, and the rows under it belong to that unit.
    EXPECT_EQ(next_row.find('*'), std::string::npos) << next_row;
    EXPECT_EQ(next_row.find("APM"), std::string::npos) << next_row;
}

TEST_F(Discover, ParallelScanPrintsWhatASerialScanPrints) {
    // The examples many times over, with errors among them, so that
    // workers finish out of order.
    zqt::TempDir dir;
    // Twelve copies of nine files are 108 paths, far more than the 16 workers below, so each
    // worker has to come back for more.
    for (int i = 0; i < 12; ++i)
        for (const auto &c : kExampleCases)
            zqt::write_file(dir.file(std::string(c.file) + "-" + std::to_string(i)),
                            zqt::read_file(example(c.file)));
    // A record that does not parse and, on the next line, a folder inside the folder: both are
    // errors of their own path, and they are the reason that status 1 is expected below.
    zqt::write_file(dir.file("broken"), "scsi-profile 1\nvpd 0x80\n");
    mkdir(dir.file("subdir").c_str(), 0755);
    for (const char *form : {"", "--json"}) {
        std::vector<std::string> serial = {"-j", "1", dir.path()},
                                 parallel = {"-j", "16", dir.path()};
        if (*form) {
            serial.insert(serial.begin(), form);
            parallel.insert(parallel.begin(), form);
        }
        RunResult a = host(serial), b = host(parallel);
        EXPECT_EQ(a.status, 1) << form;
        EXPECT_EQ(b.status, 1) << form;
        // The outputs are compared byte by byte. Workers finish in any order, so this holds only
        // if results are put back into the order of the paths before they are printed.
        EXPECT_EQ(a.out, b.out) << form;
        EXPECT_NE(a.out.find("subdir"), std::string::npos);
    }
    // The default number of workers too.
    EXPECT_EQ(host({"--json", "-j", "1", kExamples}).out, host({"--json", kExamples}).out);
}

TEST_F(Discover, BadPathsGiveAnErrorEachAndTheScanGoesOn) {
    // The names begin with the letters a to i so that the order of the listing is known, and the
    // expected results can be compared entry by entry.
    zqt::TempDir dir;
    zqt::write_file(dir.file("a-bad-profile"), "scsi-profile 1\ninquiry 00 zz\n");
    zqt::write_file(dir.file("b-text"), "hello\n");
    ASSERT_EQ(mkfifo(dir.file("c-fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("d-dir").c_str(), 0755), 0);
    zqt::write_file(dir.file("e-good"), zqt::read_file(example("dgc-lun0-spa")));
    zqt::write_file(dir.file("f-fails"), "scsi-profile 1\nfail inquiry EIO\n");
    zqt::write_file(dir.file("g-big"), zqt::read_file(example("dgc-lun0-spa")));
    // truncate lengthens the file with zeros to one byte over 1 MiB, the least that breaks the
    // limit. Its beginning is a good profile, so the size alone must refuse it.
    ASSERT_EQ(truncate(dir.file("g-big").c_str(), 1024 * 1024 + 1), 0);
    zqt::write_file(dir.file("h-crlf"), "scsi-profile 1\r\ninquiry 00\r\n");
    zqt::write_file(dir.file("i-no-page"), "scsi-profile 1\n");
    std::string long_path = "/" + std::string(127, 'x'); // 128 characters
    // The folder's path, a slash and the filler make 1 + 126 = 127 characters, the longest that is
    // accepted, against 128 in long_path. The subtraction needs a temporary folder whose own path
    // is shorter than 126. The name begins with y, so it is listed after the lettered files.
    std::string just_fits = dir.path() + "/" + std::string(126 - dir.path().size(), 'y');
    zqt::write_file(just_fits, zqt::read_file(example("lsi-lun0-path1")));

    // Three operands: the folder gives its entries first, then the other two follow in the order
    // of the command line. One that does not exist does not stop the ones after it.
    RunResult r = host({"--json", dir.path(), dir.file("missing"), long_path});
    EXPECT_EQ(r.status, 1) << r.err;
    json doc = parse(r);
    EXPECT_EQ(doc["exit_status"], 1);

    struct Case {
        std::string path, result, error_part;
    } cases[] = {
        {dir.file("a-bad-profile"), "error", dir.file("a-bad-profile") + ":2: "},
        {dir.file("b-text"), "error", "nor a device profile"},
        {dir.file("c-fifo"), "error", "named pipe"},
        {dir.file("d-dir"), "error", "directory"},
        {dir.file("e-good"), "claimed", ""},
        {dir.file("f-fails"), "error", "INQUIRY failed: Input/output error"},
        {dir.file("g-big"), "error", "device profile larger than 1 MiB"},
        {dir.file("h-crlf"), "error", "its lines end in CR LF"},
        {dir.file("i-no-page"), "error",
         "INQUIRY: CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD IN CDB (24h/00h)"},
        {just_fits, "claimed", ""},
        {dir.file("missing"), "error", "No such file or directory"},
        {long_path, "error", "longer than 127 characters"},
    };
    ASSERT_EQ(doc["paths"].size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const json &p = doc["paths"][i];
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(p["path"], cases[i].path);
        EXPECT_EQ(p["result"], cases[i].result);
        // An entry either has no error at all or has an error text and no vendor, so a reader
        // cannot take identity data from a path that failed.
        if (cases[i].error_part.empty()) {
            EXPECT_TRUE(p["error"].is_null());
        } else {
            ASSERT_TRUE(p["error"].is_string());
            EXPECT_NE(p["error"].get<std::string>().find(cases[i].error_part), std::string::npos)
                << p["error"];
            EXPECT_TRUE(p["vendor"].is_null());
        }
    }
    // The same in the table.
    RunResult t = host({dir.path()});
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.out.find("error: is a named pipe"), std::string::npos) << t.out;
}

TEST_F(Discover, PluginsThatCannotBeUsedAreReportedAndTheOthersScan) {
    zqt::TempDir dir;
    zqt::write_file(dir.file("not-elf.so"), "not a shared object\n");
    RunResult r =
        host({"--json", "--plugin", DDL_NO_CLAIM_PLUGIN, "--plugin", dir.file("not-elf.so"),
              "--plugin", dir.file("absent.so"), "--plugin", DDL_WIGEON, kExamples});
    // A plug-in that cannot be loaded makes the status 1 even though the scan itself was done.
    EXPECT_EQ(r.status, 1) << r.err;
    json doc = parse(r);
    EXPECT_EQ(doc["exit_status"], 1);
    ASSERT_EQ(doc["plugins"].size(), 4u);
    struct Case {
        const char *name, *error_part;
    } cases[] = {{"libdiscover_no_claim", "claim_device"},
                 {"not-elf", "not-elf.so"},
                 {"absent", "absent.so"},
                 {"libwigeon", nullptr}};
    // All four are listed, in the order given. The name is the file's name without its folder and
    // without ".so", also for a file that is not there.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const json &p = doc["plugins"][i];
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(p["name"], cases[i].name);
        // The rows with no error text are those that must have loaded.
        EXPECT_EQ(p["loaded"].get<bool>(), cases[i].error_part == nullptr);
        if (cases[i].error_part) {
            EXPECT_NE(p["error"].get<std::string>().find(cases[i].error_part), std::string::npos)
                << p["error"];
        }
    }
    // Only libwigeon is left: the LSI paths are claimed, the DGC ones not.
    EXPECT_EQ((*find_path(doc, example("lsi-lun0-path1")))["result"], "claimed");
    EXPECT_EQ((*find_path(doc, example("dgc-lun0-spa")))["result"], "not_claimed");

    // Listing alone fails in the same way: the unusable plug-in is shown with its reason and the
    // status is 1, so that a script can check an installation without scanning.
    RunResult t = host({"--plugin", DDL_NO_CLAIM_PLUGIN, "--list-plugins"});
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.out.find("libdiscover_no_claim"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("lacks claim_device"), std::string::npos) << t.out;
}

TEST_F(Discover, ListPluginsShowsWhatEachServes) {
    RunResult r = host({"--list-plugins"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("VID=DGC PID=CLARiiON ATYPE=A/P ANAME=EMC_CLARiiON"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("ASL_VERSION=rk-3.5-rev-1"), std::string::npos) << r.out;
    json doc = parse(host({"--list-plugins", "--json"}));
    EXPECT_EQ(doc["plugins"].size(), 2u);
    // The document keeps its form when nothing is scanned: paths is there and empty.
    EXPECT_TRUE(doc["paths"].empty());
}

TEST_F(Discover, ClaimResultsOutsideTheContractAreErrors) {
    zqt::TempDir dir;
    // Builds INQUIRY data of 36 bytes: eight header bytes, then vendor, product and revision in 8,
    // 16 and 4 characters. The vendor must therefore be padded to eight, or the fields after it
    // would shift.
    auto profile = [](const char *vendor) {
        return std::string("scsi-profile 1\ninquiry 00 00 05 12 2b 00 00 02 \"") + vendor +
               "\" \"TEST            \" \"0001\"\n";
    };
    zqt::write_file(dir.file("odd"), profile("ODD     "));
    zqt::write_file(dir.file("null"), profile("NULL    "));
    // One plug-in answers for both files, and what it does differs with the vendor: for the first
    // its claim returns 7, for the second it claims the path but gives no list.
    RunResult r = host({"--json", "--plugin", DDL_ODD_PLUGIN, dir.file("odd"), dir.file("null")});
    EXPECT_EQ(r.status, 1);
    json doc = parse(r);
    EXPECT_EQ(doc["paths"][0]["result"], "error");
    // A claim has to return one of the agreed values. Another number is reported as an error with
    // that number in it, and not read as a yes or a no.
    EXPECT_NE(doc["paths"][0]["error"].get<std::string>().find("returned 7"), std::string::npos);
    EXPECT_EQ(doc["paths"][1]["result"], "error");
    EXPECT_NE(doc["paths"][1]["error"].get<std::string>().find("without an attribute list"),
              std::string::npos);
}

// The host run with at most `limit` descriptors open.
RunResult host_with_fd_limit(int limit, std::vector<std::string> args) {
    // The shell lowers its own limit and then becomes the program, so the limit holds for it and
    // the status is its own. The "sh" fills $0; the program and its arguments arrive as "$@",
    // where blanks and quotes in them need no care.
    args.insert(
        args.begin(),
        {"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$@\"", "sh", kHost});
    return run(args);
}

// Every example four times over in dir: more paths than a few workers
// take at once.
void four_copies_of_the_examples(const zqt::TempDir &dir) {
    // Four copies of nine files give 36 paths with names that do not clash.
    for (int i = 0; i < 4; ++i)
        for (const auto &c : kExampleCases)
            zqt::write_file(dir.file(std::string(c.file) + "-" + std::to_string(i)),
                            zqt::read_file(example(c.file)));
}

TEST_F(Discover, FewDescriptorsGiveTheSameScanWithFewerWorkers) {
    zqt::TempDir dir;
    four_copies_of_the_examples(dir);
    // The measure for the runs below: the same scan under the limit that the tests were started
    // with.
    RunResult free_run = host({"--json", "-j", "16", dir.path()});
    ASSERT_EQ(free_run.status, 0) << free_run.err;
    // The low limits leave no room for 16 workers with a path open each, while at 40 there may be.
    // The loop therefore passes through the point where the program must get by with fewer.
    for (int limit : {6, 8, 12, 16, 24, 40}) {
        SCOPED_TRACE(limit);
        RunResult r = host_with_fd_limit(limit, {"--json", "-j", "16", dir.path()});
        // Below what the loader needs (a sanitizer's runtime takes more)
        // the program does not start at all; that is no scan to compare.
        if (limit < 12 && r.status == 127 &&
            r.err.find("error while loading shared libraries") != std::string::npos)
            continue;
#ifdef DDL_SANITIZED
        // The sanitizer's runtime opens descriptors as it runs too (a pipe
        // to look at memory before it reads it): the lowest limit, with
        // the program's own output descriptor taken, leaves it none.
        if (limit < 8)
            continue;
#endif
        // A shortage is not a failure of any path: the status stays 0, and the output is the same
        // to the byte.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, free_run.out);
    }
}

TEST_F(Discover, PluginShortOfDescriptorsIsThatPathsError) {
    // The plug-in takes every free descriptor before it reads the path and
    // calls the failed read "not claimed"; the host knows better.
    RunResult r = host_with_fd_limit(
        64, {"--json", "--plugin", DDL_SHORT_OF_FDS_PLUGIN, example("dgc-lun0-spa")});
    EXPECT_EQ(r.status, 1) << r.err;
    json doc = parse(r);
    ASSERT_EQ(doc["paths"].size(), 1u);
    EXPECT_EQ(doc["paths"][0]["result"], "error");
    // The error names the plug-in and the system's reason, as it was that plug-in whose open
    // failed. A result of "not_claimed" would say that the device was examined, which it was not.
    EXPECT_EQ(doc["paths"][0]["error"],
              "libdiscover_short_of_fds: could not open the path: Too many open files");
}

// A plug-in that prints on standard output (stdio and the descriptor, on
// loading, vendor_info, each claim and at exit) changes no output of any
// form, into a file or not; what it prints goes to standard error.
TEST_F(Discover, APluginsStandardOutputIsNotTheOutput) {
    zqt::TempDir dir;
    const std::string file = dir.file("out.json"), path = example("dgc-lun0-spa");
    // The plug-in that prints is loaded first and the one that claims the example second, so the
    // noise happens ahead of useful work in the same process.
    const std::vector<std::string> noisy = {"--plugin", DDL_NOISY_PLUGIN, "--plugin", DDL_ORTOLAN};
    // One row per form of output: JSON, metrics, table, the list of plug-ins, and JSON into a
    // file. json says whether the result must parse as a whole.
    struct Case {
        std::vector<std::string> args; // after the subcommand's plug-in options
        bool json;
    } cases[] = {
        {{"--json", path}, true},    {{"--prometheus", path}, false},      {{path}, false},
        {{"--list-plugins"}, false}, {{"-o", file, "--json", path}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = noisy;
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = host(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // With -o the document is in the file and standard output must be empty; otherwise
        // standard output is the document.
        std::string out = c.args[0] == "-o" ? zqt::read_file(file) : r.out;
        if (c.args[0] == "-o") {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(out.find("NOISE"), std::string::npos) << out;
        if (c.json) {
            EXPECT_FALSE(json::parse(out, nullptr, false).is_discarded()) << out;
        }
        // The three marks cover three moments: loading, the call for the vendor's data, and the
        // end of the process. The last is the hardest, as text held in a stdio buffer may be
        // written after the program has finished its own output. Each must still arrive on
        // standard error, so nothing is thrown away.
        for (const char *said : {"NOISE-STDIO load", "NOISE-WRITE vendor_info", "NOISE-STDIO exit"})
            EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
    }
    // export: the properties exactly as without the noisy plug-in.
    RunResult quiet = host({"export", "--plugin", DDL_ORTOLAN, path});
    std::vector<std::string> args = {"export"};
    args.insert(args.end(), noisy.begin(), noisy.end());
    args.push_back(path);
    RunResult r = host(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(quiet.out.find("DDL_PLUGIN=libortolan\n"), std::string::npos) << quiet.out;
    // Comparing the whole text shows that the added plug-in neither puts in a line nor takes one
    // out of the properties.
    EXPECT_EQ(r.out, quiet.out);
    EXPECT_NE(r.err.find("NOISE-WRITE claim"), std::string::npos) << r.err;
    // The subcommands that load plug-ins and print what they make of them.
    for (const char *sub : {"multipath-conf", "udev-rules"}) {
        SCOPED_TRACE(sub);
        // udev-rules takes no path as an operand, so the path is added for multipath-conf alone.
        std::vector<std::string> sub_args = {sub};
        sub_args.insert(sub_args.end(), noisy.begin(), noisy.end());
        if (std::string(sub) == "multipath-conf")
            sub_args.push_back(path);
        RunResult noisy_run = host(sub_args);
        EXPECT_EQ(noisy_run.out.find("NOISE"), std::string::npos) << noisy_run.out;
        EXPECT_NE(noisy_run.err.find("NOISE-STDIO load"), std::string::npos) << noisy_run.err;
    }
}

// A plug-in that dies of a fatal signal is named, with the path it was
// examining, before the process dies of that signal.
TEST_F(Discover, APluginThatCrashesIsNamedBeforeTheProcessDies) {
    const std::string path = example("dgc-lun0-spa");
    // The message gives both the plug-in's name and the file it came from, as two folders may hold
    // plug-ins of one name.
    const std::string plugin = std::string("plug-in libdiscover_crash (") + DDL_CRASH_PLUGIN + ")";
    // Five signals raised during a claim, where the path being examined is named too, and one
    // while the plug-in is loaded, when there is no path yet and the message says so instead.
    struct Case {
        const char *where;
        int sig;
        std::string said;
    } cases[] = {
        {"claim", SIGSEGV, "ddl-discover: SIGSEGV in " + plugin + " on " + path + "\n"},
        {"claim", SIGBUS, "ddl-discover: SIGBUS in " + plugin + " on " + path + "\n"},
        {"claim", SIGFPE, "ddl-discover: SIGFPE in " + plugin + " on " + path + "\n"},
        {"claim", SIGILL, "ddl-discover: SIGILL in " + plugin + " on " + path + "\n"},
        {"claim", SIGABRT, "ddl-discover: SIGABRT in " + plugin + " on " + path + "\n"},
        {"load", SIGSEGV, "ddl-discover: SIGSEGV in " + plugin + " while it was loaded"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.where) + " " + std::to_string(c.sig));
        // The test plug-in is told through its environment where to fail and with which signal
        // number. A second, working plug-in is given along, so the message also has to pick the
        // right one of two.
        RunResult r = run({kHost, "--plugin", DDL_CRASH_PLUGIN, "--plugin", DDL_ORTOLAN, path}, "",
                          {std::string("DDL_TEST_CRASH=") + c.where,
                           "DDL_TEST_CRASH_SIGNAL=" + std::to_string(c.sig)});
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // The report appears once, even though the signal has to act again afterwards to end the
        // process.
        EXPECT_EQ(ddlt::occurrences(r.err, "ddl-discover: SIG"), 1u) << r.err;
#ifndef DDL_SANITIZED // a sanitizer reports some signals itself and exits
        // A process that a signal ended is reported as 128 plus its number, as a shell does:
        // SIGSEGV, number 11, gives 139. The program must therefore let the signal end it and not
        // turn it into a status of its own.
        EXPECT_EQ(r.status, 128 + c.sig) << r.err;
#else
        EXPECT_NE(r.status, 0);
#endif
        // No part of a table reaches standard output before the end, so a reader cannot take half
        // a scan for a whole one.
        EXPECT_EQ(r.out, "");
    }
}

// Threads that cannot be started (a limit on processes): the workers that
// did start scan every path, and it is said once.
TEST_F(Discover, ThreadsThatCannotStartLeaveTheScanToThoseThatDid) {
    zqt::TempDir dir;
    four_copies_of_the_examples(dir);
    RunResult free_run = host({"--json", "-j", "16", dir.path()});
    ASSERT_EQ(free_run.status, 0) << free_run.err;
    // 0 means that no thread can be started at all, the others that the limit is met partway to
    // the 16 asked for.
    for (int threads : {0, 1, 2, 5}) {
        SCOPED_TRACE(threads);
        // The preloaded library limits the threads, with the number from DDL_TEST_THREADS. The
        // address sanitizer by default insists on being first among the loaded libraries, which a
        // preloaded one prevents, so that check is turned off for builds with it; other builds
        // ignore the variable.
        RunResult r = run({kHost, "--json", "-j", "16", dir.path()}, "",
                          {std::string("LD_PRELOAD=") + DDL_THREAD_LIMIT,
                           "DDL_TEST_THREADS=" + std::to_string(threads),
                           "ASAN_OPTIONS=exitcode=86:verify_asan_link_order=0"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, free_run.out);
        EXPECT_EQ(
            ddlt::occurrences(r.err, " of 16 workers ran, as no more threads could be started"), 1u)
            << r.err;
        // With no thread to be had the message still says 1 of 16, because the scan is then done
        // by one worker all the same; hence the max.
        EXPECT_NE(r.err.find("ddl-discover: " + std::to_string(std::max(threads, 1)) + " of 16"),
                  std::string::npos)
            << r.err;
    }
    // The kernel's list is read on several threads when it is long: a
    // replayed one of 300 devices (none with a node) is read all the same.
    zqt::TempDir sys;
    const std::string bus = sys.path() + "/bus/scsi/devices";
    std::filesystem::create_directories(bus);
    // Each device gets a folder named by its address and a type file, the least that makes it an
    // entry of the kernel's list.
    for (int t = 0; t < 300; ++t) {
        std::filesystem::create_directory(bus + "/0:0:" + std::to_string(t) + ":0");
        zqt::write_file(bus + "/0:0:" + std::to_string(t) + ":0/type", "0\n");
    }
    RunResult r = run({kHost, "--json", "--sysfs-root", sys.path()}, "",
                      {std::string("LD_PRELOAD=") + DDL_THREAD_LIMIT, "DDL_TEST_THREADS=0",
                       "ASAN_OPTIONS=exitcode=86:verify_asan_link_order=0"});
    // The devices have no node to open, so each is an error and the status is 1. What matters is
    // the count below: all 300 were read although no thread could be started for it.
    EXPECT_EQ(r.status, 1) << r.err;
    json doc = parse(r);
    EXPECT_EQ(doc["paths"].size(), 300u);
}

// Plug-ins that others could have put there or changed are not loaded:
// a folder or file every user can write to, a file its group can write to
// (a group with others in it) or another user owns, a folder of
// DDL_DISCOVER_PLUGIN_PATH that is not absolute.  Each is named, and the
// run fails as for a plug-in that cannot be loaded.
TEST_F(Discover, PluginsOthersCouldWriteAreRefused) {
    // Giving a file to another user or group takes root's rights, so two of the rows can run only
    // then.
    const bool root = geteuid() == 0;
    const std::string ortolan = zqt::read_file(DDL_ORTOLAN);
    // Each row builds one folder with one copy of a good plug-in, and changes a single thing about
    // its modes or its ownership. The plug-in itself would load, so a refusal can come from
    // nothing else.
    struct Case {
        const char *what;
        mode_t folder_mode, file_mode;
        bool by_file;        // --plugin FILE, else --plugin-dir FOLDER
        // -1 is also what chown takes to mean "leave this as it is", so the row's two values can
        // be passed on without a choice between them.
        uid_t uid;           // the file's owner, when root: -1 unchanged
        gid_t gid;           // the file's group, when root: -1 unchanged
        const char *refusal; // empty: loaded
    } cases[] = {
        {"a folder of ours", 0755, 0644, false, uid_t(-1), gid_t(-1), ""},
        {"a file of ours", 0755, 0755, true, uid_t(-1), gid_t(-1), ""},
        {"a folder every user writes", 0777, 0644, false, uid_t(-1), gid_t(-1),
         "refused: every user can write to it (mode 0777)"},
        {"a sticky folder every user writes", 01777, 0644, false, uid_t(-1), gid_t(-1),
         "refused: every user can write to it (mode 1777)"},
        {"a file every user writes", 0755, 0666, true, uid_t(-1), gid_t(-1),
         "refused: every user can write to it (mode 0666)"},
        {"a file in a folder every user writes", 0777, 0644, true, uid_t(-1), gid_t(-1),
         "refused: its folder "},
        {"a file its shared group writes", 0755, 0664, true, uid_t(-1), 65534,
         "refused: group 65534 can write to it (mode 0664)"},
        {"a file another user owns", 0755, 0644, true, 65534, gid_t(-1),
         "refused: owned by user 65534, neither root nor the user running this"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.uid != uid_t(-1) || c.gid != gid_t(-1)) && !root) {
            continue; // only root gives a file away
        }
        zqt::TempDir top;
        const std::string folder = top.file("plugins"), file = folder + "/libortolan.so";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        zqt::write_file(file, ortolan);
        // The modes are set by chmod after the file and the folder are made, because the mode
        // given to mkdir is cut by the umask: 0777 could come out as 0755 and the case would test
        // nothing.
        ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        if (c.uid != uid_t(-1) || c.gid != gid_t(-1)) {
            ASSERT_EQ(chown(file.c_str(), c.uid, c.gid), 0);
        }
        // The same file is reached in two ways: named itself, where both it and its folder count,
        // or through its folder.
        RunResult r = host(
            {"--list-plugins", c.by_file ? "--plugin" : "--plugin-dir", c.by_file ? file : folder});
        // An empty refusal marks the rows that must load; finding VID=DGC shows that the copy was
        // really used and not just left unmentioned.
        if (*c.refusal == 0) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("VID=DGC"), std::string::npos) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // The two streams are searched together, so the test asks that the reason is given and not
        // on which stream.
        const std::string said = r.out + r.err;
        EXPECT_NE(said.find(c.refusal), std::string::npos) << said;
        EXPECT_NE(said.find(c.by_file ? file : folder), std::string::npos) << said;
        // A named file that is refused takes the rest of the set with it. From a refused folder
        // nothing is even listed, since its contents were not looked at.
        if (c.by_file) { // the whole set: nothing loaded
            EXPECT_EQ(said.find("VID=DGC"), std::string::npos) << said;
        } else { // the folder's file not even listed
            EXPECT_EQ(said.find(file), std::string::npos) << said;
        }
    }
    // A folder of the variable that is not absolute, "." the plainest.
    zqt::TempDir cwd;
    zqt::write_file(cwd.file("libortolan.so"), ortolan);
    for (const char *value : {".", "plugins", ".:/nonexistent"}) {
        SCOPED_TRACE(value);
        // The program is started inside the folder that holds the plug-in, so "." would find a
        // loadable file there if it were accepted.
        RunResult r = run({kHost, "--list-plugins"}, cwd.path(),
                          {std::string("DDL_DISCOVER_PLUGIN_PATH=") + value});
        EXPECT_EQ(r.status, 1) << r.err;
        // The variable is a list parted by colons. For ".:/nonexistent" the part before the first
        // one is ".", which the message must quote; without a colon the whole value is taken.
        std::string first = std::string(value).substr(0, std::string(value).find(':'));
        EXPECT_NE(r.err.find("DDL_DISCOVER_PLUGIN_PATH: relative folder \"" + first + "\" refused"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(Discover, CheckReportsTheFirstErrorOfEachProfile) {
    zqt::TempDir dir;
    zqt::write_file(dir.file("bad"), "scsi-profile 1\n# fine\ninquiry 00\ninquiry 00\n");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    RunResult ok = host({"check", kExamples});
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(ok.out.find(example("other-vendor") + ": ok"), std::string::npos);

    // The good file comes last on purpose: it must still be checked and listed as ok after two
    // that failed, while the status tells of the failures.
    RunResult bad = host({"check", dir.file("bad"), dir.file("fifo"), example("other-vendor")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find(dir.file("bad") + ":4: "), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find(dir.file("fifo") + ": is a named pipe"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find(example("other-vendor") + ": ok"), std::string::npos);
}

TEST_F(Discover, CaptureReplaysAsTheDeviceAnswered) {
    zqt::TempDir dir;
    // Each capture is stored under the name of its example, so that the two folders list in the
    // same order and can be compared by index.
    for (const auto &c : kExampleCases) {
        RunResult cap = host({"capture", example(c.file)});
        ASSERT_EQ(cap.status, 0) << c.file << cap.err;
        zqt::write_file(dir.file(c.file), cap.out);
    }
    // A failing page is kept as a failure, not dropped.
    EXPECT_NE(zqt::read_file(dir.file("lsi-vpd-fails")).find("fail vpd 0xd0 EIO"),
              std::string::npos);
    EXPECT_EQ(host({"check", dir.path()}).status, 0);
    // A failure is written as the parser reads it: by name where the error
    // number has one, else by number.
    {
        zqt::TempDir fails;
        // Four more failures are added to a profile: three errors with a name and one number,
        // 4000, for which there is none. The capture must write each in the same form in which the
        // parser takes it.
        zqt::write_file(fails.file("unit"), zqt::read_file(example("lsi-vpd-fails")) +
                                                "fail vpd 0x80 ENODEV\nfail vpd 0x00 EBUSY\n"
                                                "fail mode 0x26 ESTALE\nfail mode 0x2b 4000\n");
        RunResult r = host({"capture", fails.file("unit")});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char *record : {"fail vpd 0x80 ENODEV ", "fail vpd 0x00 EBUSY ",
                                   "fail mode 0x26 ESTALE ", "fail mode 0x2b 4000 "})
            EXPECT_NE(r.out.find(record), std::string::npos) << record << "\n" << r.out;
    }

    // The check proper: a scan of the captures has to find what a scan of the examples found, in
    // result, attributes and error texts.
    json orig = parse(host({"--json", kExamples})), copy = parse(host({"--json", dir.path()}));
    ASSERT_EQ(orig["paths"].size(), copy["paths"].size());
    for (std::size_t i = 0; i < orig["paths"].size(); ++i) {
        json a = orig["paths"][i], b = copy["paths"][i];
        SCOPED_TRACE(a["path"]);
        // path and names hold the file's location, which differs between the folders; all else
        // must be equal.
        for (const char *k : {"path", "names"}) {
            a.erase(k);
            b.erase(k);
        }
        EXPECT_EQ(a, b);
    }
    // The units are compared by number alone, since their lists hold those same paths.
    EXPECT_EQ(orig["logical_units"].size(), copy["logical_units"].size());

    // Nothing to replay: no profile is written.
    zqt::write_file(dir.file("text"), "hello\n");
    zqt::write_file(dir.file("bad"), "scsi-profile 1\nvpd 0x80\n");
    zqt::write_file(dir.file("big"), zqt::read_file(example("dgc-lun0-spa")));
    ASSERT_EQ(truncate(dir.file("big").c_str(), 1024 * 1024 + 1), 0);
    // A pipe without a writer: an ordinary open for reading would wait here without end, so the
    // program has to see what kind of file it is first.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path, err_part;
    } failing[] = {{dir.file("absent"), "No such file or directory"},
                   {dir.file("text"), "nor a device profile"},
                   {dir.file("big"), ": device profile larger than 1 MiB"},
                   {dir.file("bad"), dir.file("bad") + ":2: "},
                   {dir.file("fifo"), "named pipe"}};
    for (const auto &c : failing) {
        RunResult r = host({"capture", c.path});
        EXPECT_EQ(r.status, 1) << c.path;
        // Nothing may come out on standard output, which is usually sent to a file: a partial
        // profile there could be replayed later as if it were a device.
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
}

TEST_F(Discover, HostileFileNamesKeepTheirRowsAndForgeNoRecord) {
    // Names with what each must look like in print. Control bytes become \n, \t or \x and two
    // digits, and a backslash is doubled so that an escaped name cannot be confused with one that
    // holds those characters itself. Valid UTF-8 passes as it is, while 0xff, which cannot occur
    // in UTF-8, is escaped.
    struct Name {
        std::string name, shown;
    } names[] = {
        {"plain", "plain"},
        {"two words", "two words"},
        {"x\nfail inquiry EIO", "x\\nfail inquiry EIO"},
        {"tab\there", "tab\\there"},
        {"esc\x1b]0;owned\x07", "esc\\x1b]0;owned\\x07"},
        {"back\\slash", "back\\\\slash"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"bad\xff", "bad\\xff"},
    };
    zqt::TempDir dir;
    const std::string profile = zqt::read_file(example("dgc-lun0-spa"));
    for (const auto &n : names)
        zqt::write_file(dir.file(n.name), profile);

    RunResult r = host({dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Apart from line ends no control byte may be left in the table. Bytes from 0x80 up are let
    // through, for the UTF-8 name needs them.
    for (unsigned char b : r.out)
        ASSERT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f)) << int(b) << r.out;
    std::vector<std::string> lines;
    for (std::size_t pos = 0, eol; (eol = r.out.find('\n', pos)) != std::string::npos;
         pos = eol + 1)
        lines.push_back(r.out.substr(pos, eol - pos));
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "Paths (" + std::to_string(std::size(names)) + "):"),
        lines.end())
        << r.out;
    // Each path: one row, claimed, and its attributes on the line under it.
    for (const auto &n : names) {
        SCOPED_TRACE(n.shown);
        std::string row_start = "  " + dir.path() + "/" + n.shown + "  ";
        std::vector<std::size_t> at;
        // The last line is left out of the search so that the line under a match exists when it is
        // read below.
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            if (lines[i].starts_with(row_start))
                at.push_back(i);
        // Exactly one: none would mean that the name broke its row, two that it made a second one.
        ASSERT_EQ(at.size(), 1u) << r.out;
        EXPECT_TRUE(lines[at[0]].ends_with("  libortolan  claimed")) << lines[at[0]];
        EXPECT_TRUE(lines[at[0] + 1].starts_with("      CAB_SERIAL_NO=APM00012345678 "));
        EXPECT_TRUE(lines[at[0] + 1].ends_with(" PORT_SERIAL_NO=APM00012345678A"));
    }

    // Capture names the path in a comment of one line: the profile holds
    // what the device answered and nothing the name says.
    RunResult plain = host({"capture", example("dgc-lun0-spa")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Everything from the end of the comment line on, that line end included. This is the part
    // that depends on the device alone, so it must be the same for every copy whatever its name.
    const std::string records = plain.out.substr(plain.out.find('\n', plain.out.find('#')));
    for (const auto &n : names) {
        SCOPED_TRACE(n.shown);
        RunResult cap = host({"capture", dir.file(n.name)});
        ASSERT_EQ(cap.status, 0) << cap.err;
        // Compared whole. For the name with "fail inquiry EIO" after a line end, an unescaped path
        // would put a record of its own into the profile, and the replay would then fail.
        EXPECT_EQ(cap.out, "scsi-profile 1\n# captured by ddl-discover from " + dir.path() + "/" +
                               n.shown + records);
    }

    // check lists one line per file; a profile that does not parse, and a
    // path that is not there, are named in the same form.
    zqt::write_file(dir.file("x\nbroken"), "scsi-profile 1\nvpd 0x80\n");
    RunResult check = host({"check", dir.path()});
    EXPECT_EQ(check.status, 1);
    // The start of the one line that each file must give: eight names that are ok and the broken
    // one with its line number.
    std::vector<std::string> listed;
    for (const auto &n : names)
        listed.push_back(n.shown + ": ok");
    listed.push_back("x\\nbroken:2: ");
    std::size_t checked = 0;
    for (std::size_t pos = 0, eol; (eol = check.out.find('\n', pos)) != std::string::npos;
         pos = eol + 1, ++checked) {
        std::string line = check.out.substr(pos, eol - pos);
        ASSERT_TRUE(line.starts_with(dir.path() + "/")) << line;
        std::string rest = line.substr(dir.path().size() + 1);
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const std::string &l) {
            return rest.starts_with(l);
        })) << line;
    }
    // Together with the checks in the loop the count shows that no name was split into two lines
    // and none is missing.
    EXPECT_EQ(checked, listed.size()) << check.out;
    // Messages on standard error follow the same rule: ESC [2J clears a terminal's screen, so the
    // path has to be escaped before it is shown there.
    RunResult absent = host({"inquiry", dir.file("gone\x1b[2J")});
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.err,
              "ddl-discover: " + dir.path() + "/gone\\x1b[2J: No such file or directory\n");
    zqt::write_file(dir.file("other\x1b[2J"), zqt::read_file(example("other-vendor")));
    RunResult unclaimed = host({"export", dir.file("other\x1b[2J")});
    EXPECT_EQ(unclaimed.status, 1);
    EXPECT_EQ(unclaimed.err,
              "ddl-discover: " + dir.path() + "/other\\x1b[2J: no plug-in claims it\n");
}

TEST_F(Discover, InquiryAndModeSensePrintRawAndDecoded) {
    RunResult inq = host({"inquiry", example("dgc-lun0-spa")});
    EXPECT_EQ(inq.status, 0);
    EXPECT_NE(inq.out.find("Inquiry Data (in raw format)"), std::string::npos);
    // This form keeps the field at its full eight characters, blanks included, unlike the JSON of
    // a scan.
    EXPECT_NE(inq.out.find("Vendor Identification : DGC     \n"), std::string::npos) << inq.out;

    RunResult vpd = host({"inquiry", "--vpd", "0x80", example("dgc-lun0-spa")});
    EXPECT_EQ(vpd.status, 0);
    // The serial number starts after the page's four-byte header, so byte 4 is its first
    // character, the A of APM00012345678.
    EXPECT_NE(vpd.out.find("Byte  4 : 0x41\tA\n"), std::string::npos) << vpd.out;
    // The decoded block belongs to standard INQUIRY data and must not be printed for a VPD page.
    EXPECT_EQ(vpd.out.find("Inquiry Information"), std::string::npos);

    RunResult mode = host({"mode-sense", "--page", "0x2b", example("dgc-lun0-spa")});
    EXPECT_EQ(mode.status, 0);
    EXPECT_NE(mode.out.find("Mode Sense Data (in raw format)"), std::string::npos);
    EXPECT_NE(mode.out.find("Number of block descriptors = 1"), std::string::npos) << mode.out;
    EXPECT_NE(mode.out.find("Mode page : #0 (page code : 0x2b)"), std::string::npos);
    // 43 is page 0x2b in decimal, so this is the command above with --dbd added. That option asks
    // the device to leave the block descriptors out, and the count goes from 1 to 0.
    RunResult dbd = host({"mode-sense", "--dbd", "--page", "43", example("dgc-lun0-spa")});
    EXPECT_NE(dbd.out.find("Number of block descriptors = 0"), std::string::npos) << dbd.out;

    struct Case {
        std::vector<std::string> args;
        const char *err_part;
    } failing[] = {
        {{"inquiry", "--vpd", "0xd0", example("dgc-lun0-spa")},
         "INQUIRY: CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD IN CDB (24h/00h)"},
        {{"mode-sense", "--page", "0x26", example("other-vendor")},
         "MODE SENSE: CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD IN CDB (24h/00h)"},
        {{"inquiry", example("absent")}, "No such file"},
    };
    // What the device refuses is told in the words of its sense data, what the system refuses in
    // those of its error; both end in status 1, not the 2 of a wrong command line.
    for (const auto &c : failing) {
        RunResult r = host(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
}

// A command that runs past --timeout is its path's error; the scan goes on
// and finishes, and the subcommands that read one path say the same.
TEST_F(Discover, CommandPastTheTimeoutIsThatPathsError) {
    zqt::TempDir dir;
    // The latency record makes each command of this profile outlast the timeout of 1 s given
    // below. The file sorts first, so the good one has to be reached after it.
    zqt::write_file(dir.file("a-slow"),
                    zqt::read_file(example("dgc-lun0-spa")) + "latency 3000000\n");
    zqt::write_file(dir.file("b-good"), zqt::read_file(example("lsi-lun0-path1")));
    RunResult r = host({"--json", "--timeout", "1", dir.path()});
    EXPECT_EQ(r.status, 1) << r.err;
    json doc = parse(r);
    ASSERT_EQ(doc["paths"].size(), 2u);
    EXPECT_EQ(doc["paths"][0]["result"], "error");
    // The message gives the limit and not the time that went by, so it can be compared whole.
    EXPECT_EQ(doc["paths"][0]["error"], "INQUIRY: no answer within the timeout of 1 s");
    EXPECT_EQ(doc["paths"][1]["result"], "claimed");

    RunResult inq = host({"inquiry", "--timeout", "1", dir.file("a-slow")});
    EXPECT_EQ(inq.status, 1);
    EXPECT_EQ(inq.err, "ddl-discover: " + dir.file("a-slow") +
                           ": INQUIRY: no answer within the timeout of 1 s\n");
}

TEST_F(Discover, UsageErrorsExitTwo) {
    // One command line for each way of being wrong: a number outside its range, a missing or
    // surplus operand, an option that the subcommand does not have, an alias that multipath.conf
    // could not hold, and --columns where no table of paths is printed. Some of the paths do not
    // exist, which must not matter as nothing is opened.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"-j", "0", kExamples},
        {"-j", "many", kExamples},
        {"-j"},
        {"inquiry"},
        {"inquiry", "a", "b"},
        {"inquiry", "--vpd", "0x100", "a"},
        {"mode-sense", "a"},
        {"mode-sense", "--page", "0x40", "a"},
        {"capture"},
        {"check"},
        {"--timeout", "0", kExamples},
        {"--timeout", "3601", kExamples},
        {"capture", "--timeout", "soon", "a"},
        {"check", "--timeout", "5", "a"},
        {"multipath-conf", "--json", kExamples},
        {"multipath-conf", "--alias", "{serial}", kExamples},
        {"multipath-conf", "--alias", "a#b", kExamples},
        {"--columns", "path,lun", kExamples},
        {"--columns", "", kExamples},
        {"--columns", "path", "--json", kExamples},
        {"--columns", "path", "--prometheus", kExamples},
        {"--columns", "path", "--list-plugins"},
        {"units", "--columns", "path", kExamples},
    };
    for (const auto &args : cases) {
        RunResult r = host(args);
        EXPECT_EQ(r.status, 2) << args[0];
        // Each message ends by pointing to the help text, wherever in the program it was found to
        // be wrong.
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
        // --json asked a document, whatever else is wrong.
        if (std::find(args.begin(), args.end(), "--json") != args.end())
            EXPECT_NE(r.out.find("\"error_code\": \"usage\""), std::string::npos) << r.out;
        else
            EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST_F(Discover, OutputThatCannotBeWrittenIsAFailure) {
    // Writing to /dev/full fails with "no space left". Small outputs stay in a buffer until the
    // end, so the failure may show only when that is flushed: the program has to check there too,
    // or it would end with 0 and an empty file. The exec makes the status that of the program.
    for (const char *args : {"--json", "", "check"}) {
        std::string cmd = "exec '" + kHost + "' " + args + " '" + kExamples + "' > /dev/full";
        RunResult r = run({"/bin/sh", "-c", cmd});
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.err.find("cannot write the output"), std::string::npos) << r.err;
    }
}

TEST_F(Discover, HelpAndVersion) {
    for (const char *opt : {"--help", "-h"}) {
        RunResult r = host({opt});
        EXPECT_EQ(r.status, 0);
        for (const char *word :
             {"units", "export", "inquiry", "mode-sense", "capture", "check", "--json", "--jobs",
              "--plugin", "--list-plugins", "--prometheus", "--output", "Exit status"})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    RunResult v = host({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string("ddl-discover ") + DDL_VERSION + "\n");

    // Each subcommand's own help: its usage line and options, no other's,
    // and its own exit statuses, unlike any other's, in the one paragraph
    // that ends it.
    struct Case {
        // usage is what follows the program's name on the first line. The words in not_shown
        // belong to other subcommands, or are general options that this one does not take, so they
        // catch a help text that offers more than is accepted.
        const char *sub, *usage;
        std::vector<const char *> shown, not_shown;
        const char *exit_status;
    } subs[] = {
        {"scan",
         "[scan] [OPTIONS] [PATH|DIR ...]",
         {"--jobs", "--list-plugins", "--timeout", "--prometheus", "--output"},
         {"--vpd"},
         "2 usage error, nothing examined"},
        {"units",
         "units [OPTIONS] [PATH|DIR ...]",
         {"--jobs", "--timeout", "--prometheus", "owner"},
         {"--vpd"},
         "with --check a unit has a warning"},
        {"multipath-conf",
         "multipath-conf [OPTIONS] [PATH|DIR ...]",
         {"--alias", "{array_type}", "weightedpath", "--jobs", "--sysfs-root", "--output",
          "multipathd reconfigure"},
         {"--json", "--prometheus", "--list-plugins", "--vpd"},
         "the fragment is still printed"},
        {"export",
         "export [OPTIONS] PATH",
         {"DDL_LUN_OWNER", "IMPORT{program}", "--plugin-dir", "--timeout", "--time-limit",
          "--sysfs-root", "DDL_MAP"},
         {"--jobs", "--json"},
         "no plug-in claims it"},
        {"udev-rules",
         "udev-rules [OPTIONS]",
         {"ATTRS{vendor}", "--plugin-dir", "--program", "--output", "--quiet"},
         {"--jobs", "--timeout", "--verbose"},
         "names no such vendor"},
        {"inquiry",
         "inquiry [OPTIONS] PATH",
         {"--vpd", "--timeout", "--output", "--hex", "--decode", "--json", "--verbose"},
         {"--jobs", "--page", "--quiet"},
         "the data were read and shown"},
        {"mode-sense",
         "mode-sense --page PAGE [OPTIONS] PATH",
         {"--page", "--dbd", "--timeout", "--output", "--hex", "--decode", "--json", "--verbose"},
         {"--vpd", "--quiet"},
         "the page was read and shown"},
        {"capture",
         "capture [OPTIONS] PATH",
         {"0x83", "--timeout", "--verbose"},
         {"--jobs", "--page"},
         "the profile was written"},
        {"check",
         "check [--output FILE] PROFILE|DIR ...",
         {"FILE:LINE"},
         {"--jobs", "--vpd", "--timeout"},
         "every profile parses"},
        {"serve",
         "serve [OPTIONS] PROFILE|DIR|PROFILE+PROFILE ...",
         {"--paths", "--cleanup", "SIGINT, SIGTERM or SIGHUP"},
         {"--jobs", "--output"},
         "serving ended on SIGINT, SIGTERM or SIGHUP"},
    };
    // Filled as the loop goes on, so every text is compared with all those before it and each pair
    // is covered once.
    std::map<std::string, std::string> seen; // each subcommand's exit statuses
    for (const auto &c : subs) {
        RunResult r = host({c.sub, "--help"});
        EXPECT_EQ(r.status, 0) << c.sub;
        // rfind with position 0 matches only at the very beginning, so the usage line must come
        // first.
        EXPECT_EQ(r.out.rfind(std::string("Usage: ddl-discover ") + c.usage + "\n", 0), 0u)
            << r.out;
        for (const char *word : c.shown)
            EXPECT_NE(r.out.find(word), std::string::npos) << c.sub << ": " << word;
        for (const char *word : c.not_shown)
            EXPECT_EQ(r.out.find(word), std::string::npos) << c.sub << ": " << word;
        EXPECT_NE(r.out.find("--version"), std::string::npos) << c.sub;
        // "help SUB" and "SUB --help" are two ways to one text.
        EXPECT_EQ(host({"help", c.sub}).out, r.out) << c.sub;
        std::size_t at = r.out.find("\n\nExit status: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        std::string statuses = r.out.substr(at);
        // The search starts at 2, past the two line ends that open the paragraph; another blank
        // line further on would mean that something follows it.
        EXPECT_EQ(statuses.find("\n\n", 2), std::string::npos) << c.sub << ": not the last";
        // Without its first letter the phrase matches "Exit status" and "exit status". at + 4 lies
        // behind the x of the paragraph's own heading, so that one is not counted.
        EXPECT_EQ(r.out.find("xit status", at + 4), std::string::npos) << c.sub << ": twice";
        // Wrapped, a phrase may break at any blank.
        std::string flat = statuses;
        // Line ends become blanks, so that a phrase is found wherever the wrapping has broken it.
        std::replace(flat.begin(), flat.end(), '\n', ' ');
        EXPECT_NE(flat.find(c.exit_status), std::string::npos) << c.sub << "\n" << statuses;
        for (const auto &[other, text] : seen)
            EXPECT_NE(text, statuses) << c.sub << " says what " << other << " says";
        seen[c.sub] = statuses;
    }
    // The overview is scan's help too: it ends with scan's statuses.
    std::string overview = host({"--help"}).out;
    // Taken from the blank line before the heading to the end of the text, the same cut as in the
    // loop, so the two can be compared directly.
    EXPECT_EQ(overview.substr(overview.find("\n\nExit status: ")), seen["scan"]);
}

// Runs the host with standard error on a terminal; returns what the
// terminal showed.
std::string stderr_on_terminal(std::vector<std::string> args, int &status) {
    // The 2 is the descriptor that is put on the terminal, standard error. status is set through
    // the reference, as the return value is taken by the text.
    args.insert(args.begin(), kHost);
    return ddlt::run_on_terminal(args, 2, status);
}

TEST_F(Discover, ProgressShowsOnATerminalOnlyWithoutJson) {
    zqt::TempDir dir;
    // Twelve files, so that the progress line has to say "of 12".
    for (int i = 0; i < 12; ++i)
        zqt::write_file(dir.file("disk" + std::to_string(i)),
                        zqt::read_file(example("other-vendor")));
    int status = -1;
    std::string table = stderr_on_terminal({"-j", "1", dir.path()}, status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(table.find(" of 12 paths examined"), std::string::npos) << table;
    // A carriage return and the sequence that erases to the end of the line: without them the rest
    // of the last progress line would stay on the screen beside what is printed next.
    EXPECT_NE(table.find("\r\033[K"), std::string::npos); // the line is cleared at the end
    std::string json = stderr_on_terminal({"--json", "-j", "1", dir.path()}, status);
    EXPECT_EQ(status, 0);
    // With --json the line is left out even on a terminal.
    EXPECT_EQ(json.find("examined"), std::string::npos) << json;
    // Not a terminal: nothing either.
    EXPECT_EQ(host({"-j", "1", dir.path()}).err, "");
}

TEST_F(Discover, MessagesOnATerminalKeepLinesOfTheirOwn) {
    // Slow paths whose claim sends a message, so that the progress line
    // is drawn between messages.
    zqt::TempDir dir;
    // The example supplies the message, as its page fails to read during the claim. The latency
    // keeps each path busy long enough for the progress line to be drawn in between.
    const std::string slow = zqt::read_file(example("lsi-vpd-fails")) + "latency 5000\n";
    for (int i = 0; i < 8; ++i)
        zqt::write_file(dir.file("disk" + std::to_string(i)), slow);
    int status = -1;
    std::string seen = stderr_on_terminal({"-j", "2", dir.path()}, status);
    EXPECT_EQ(status, 0);
    // The terminal ends each line with CR LF.  A message starts its line,
    // or follows the sequence that erased the progress line, and nothing
    // follows it on that line.
    std::size_t messages = 0;
    // Goes through what the terminal received line by line. A progress line that was drawn and
    // erased again has no line end, so it stands in front of the message that follows it.
    for (std::size_t pos = 0, eol; (eol = seen.find("\r\n", pos)) != std::string::npos;
         pos = eol + 2) {
        std::string line = seen.substr(pos, eol - pos);
        std::size_t at = line.find("LSIINF");
        if (at == std::string::npos)
            continue;
        ++messages;
        // Looks backwards from the message's own text for its beginning, so that whatever was
        // drawn earlier on the same line is left over in front and can be checked.
        std::size_t start = line.rfind("ddl-discover: " + dir.path() + "/disk", at);
        ASSERT_NE(start, std::string::npos) << line;
        // What stands in front must end in the erasing sequence. If progress text were left there,
        // message and progress would run into each other on the screen.
        EXPECT_TRUE(start == 0 || line.substr(0, start).ends_with("\r\033[K")) << line;
        EXPECT_TRUE(line.ends_with(": LSIINF claim_device: inquiry failed - Input/output error"))
            << line;
    }
    // One message for each of the eight files: with two workers writing, none may be lost or torn
    // by another.
    EXPECT_EQ(messages, 8u) << seen;
}

TEST_F(Discover, ScanSubcommandNameIsOptional) {
    // Without a subcommand the program scans, so both spellings must give the same document.
    EXPECT_EQ(host({"scan", "--json", kExamples}).out, host({"--json", kExamples}).out);
    // Options after the paths count too.
    EXPECT_EQ(host({kExamples, "--json"}).out, host({"--json", kExamples}).out);
}

TEST_F(Discover, NoPathsAndNoDevicesSaysHow) {
    zqt::TempDir sys;
    // The folder is there and empty, as on a machine without such devices. This is different from
    // a root that lacks the folder, which has a message of its own.
    std::filesystem::create_directories(sys.path() + "/bus/scsi/devices");
    RunResult r = host({"--sysfs-root", sys.path()});
    EXPECT_EQ(r.status, 1);
    // The message tells where the program looked and how to name a path by hand.
    EXPECT_NE(r.err.find(sys.path() + "/bus/scsi/devices"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ddl-discover PATH"), std::string::npos) << r.err;
}

// An explicit --sysfs-root that is no tree is named with its error, never
// taken for a machine without SCSI devices: a value that names no folder
// is a usage error (for export too), a folder without bus/scsi/devices
// stops the run.
TEST_F(Discover, ASysfsRootThatIsNoTreeIsNamedWithItsError) {
    zqt::TempDir top;
    zqt::write_file(top.file("file"), "");
    std::filesystem::create_directory(top.file("empty"));
    // Three values that name no folder, being empty, absent or a plain file, can be refused from
    // the command line alone and give 2. The fourth is a folder, so its fault shows only when it
    // is listed, and it gives 1.
    struct Case {
        std::string root;
        int status;
        std::string message; // on standard error
        const char *code;
    } cases[] = {
        {"", 2, "--sysfs-root: an empty value names no folder", "usage"},
        {top.file("none"), 2, "--sysfs-root " + top.file("none") + ": ", "usage"},
        {top.file("file"), 2, "--sysfs-root " + top.file("file") + ": is a regular file", "usage"},
        {top.file("empty"), 1,
         "cannot list " + top.file("empty") + "/bus/scsi/devices: ", "sysfs_root"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.root);
        RunResult r = host({"--json", "--sysfs-root", c.root});
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The message for a list without devices would send the user looking for hardware when the
        // option was wrong.
        EXPECT_EQ(r.err.find("lists no SCSI devices"), std::string::npos) << r.err;
        // The run fails before any scan, yet standard output still holds a JSON document, with a
        // code that a script can act on.
        EXPECT_EQ(parse(r)["error_code"], c.code);
        // export checks the option in the same way. The root that is a folder is left out here, as
        // its status comes from listing the devices and not from the value.
        if (c.status == 2) {
            RunResult e = host({"export", "--sysfs-root", c.root, example("dgc-lun0-spa")});
            EXPECT_EQ(e.status, 2);
            EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
        }
    }
}

// The sysfs tree captured in the system test's guest (sysfs_test.cpp tells
// its form), copied so that a test can change it; 0:0:1:0 (sg0, sda) made
// to answer as a claimed example disk.
class DiscoverReplay : public Discover {
  protected:
    // tree_ has to be declared first: members are made in the order of their declaration, and sys_
    // and dev_ are built from its path.
    zqt::TempDir tree_;
    std::string sys_ = tree_.path() + "/sys", dev_ = tree_.path() + "/dev";

    void SetUp() override {
        // Links are copied as links. A sysfs tree consists largely of them, and following them
        // would make separate copies where the program expects several ways to one folder.
        std::filesystem::copy(DDL_SYSFS_FIXTURE, tree_.path(),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::copy_symlinks);
        // sg0 and sda are two nodes of one disk, so both must give the same answers whichever is
        // opened.
        for (const char *n : {"sg0", "sda"})
            zqt::write_file(dev_ + "/" + n, zqt::read_file(example("dgc-lun0-spa")));
        // The kernel's copy as the example disk answers its INQUIRY.
        RunResult inq = host({"inquiry", example("dgc-lun0-spa")});
        ASSERT_EQ(inq.status, 0);
        // Unless --fresh is given, the INQUIRY data come from the kernel's copy and not from the
        // node. If this file were left as captured, the disk would be judged by its old identity.
        zqt::write_file(kernel_copy(), inquiry_bytes(inq.out));
    }
    std::string kernel_copy() const { return sys_ + "/bus/scsi/devices/0:0:1:0/inquiry"; }
    // The bytes of the raw dump's "Byte N : 0xV" lines.
    static std::string inquiry_bytes(const std::string &dump) {
        std::string out;
        std::istringstream in(dump);
        std::string line;
        unsigned idx, val;
        // A line counts only when its number is the next one due, so the bytes stay in sequence
        // and other text is passed over. "Byte  4 : 0x41" is taken when four bytes have been
        // collected, and a second dump starting again from 0 would be skipped.
        while (std::getline(in, line))
            if (std::sscanf(line.c_str(), "Byte %u : 0x%x", &idx, &val) == 2 && idx == out.size())
                out += static_cast<char>(val);
        return out;
    }
    // A subcommand, when args begin with one, stays first.
    RunResult replay(std::vector<std::string> args) {
        // Puts the options for the replayed tree in front of the test's own. One worker is asked
        // for, as these tests are about names and results and not about order.
        std::vector<std::string> all = {"--sysfs-root", sys_, "--dev-root", dev_, "-j", "1"};
        bool sub = !args.empty() && args[0] == "multipath-conf";
        // With a subcommand just its name goes to the front, and the rest of args follows behind
        // the options: {"multipath-conf", "--alias", ...} becomes multipath-conf --sysfs-root ...
        // -j 1 --alias .... Without one all of args is appended here and the second insert is
        // skipped. Just multipath-conf is recognised, so another subcommand needs to be added to
        // the test above.
        all.insert(sub ? all.begin() : all.end(), args.begin(),
                   sub ? args.begin() + 1 : args.end());
        if (sub)
            all.insert(all.end(), args.begin() + 1, args.end());
        return host(all);
    }
};

TEST_F(DiscoverReplay, NoPathTakesEveryDeviceWithItsNames) {
    RunResult r = replay({"--json"});
    json doc = parse(r);
    // No path is given, so the entries come from the kernel's list. They are in the order of their
    // addresses: the disk 0:0:1:0 is entry 0 and the controller 0:0:8:0 entry 7.
    ASSERT_EQ(doc["paths"].size(), 8u) << r.out;
    const json &first = doc["paths"][0];
    EXPECT_EQ(first["path"], dev_ + "/sg0");
    EXPECT_EQ(first["hctl"], "0:0:1:0");
    EXPECT_EQ(first["sg_device"], dev_ + "/sg0");
    EXPECT_EQ(first["block_device"], dev_ + "/sda");
    EXPECT_EQ(first["device_type"], "disk");
    EXPECT_EQ(first["result"], "claimed");
    const json &ctl = doc["paths"][7];
    EXPECT_EQ(ctl["hctl"], "0:0:8:0");
    // A controller has an sg node but no block device, and the JSON has null for it.
    EXPECT_TRUE(ctl["block_device"].is_null());
    EXPECT_EQ(ctl["device_type"], "storage");

    RunResult t = replay({});
    // Reads the words of the heading from PATH on. Six are enough to show that TYPE stands between
    // DEVICE and VENDOR.
    std::istringstream head(t.out.substr(t.out.find("  PATH")));
    std::vector<std::string> columns;
    for (std::string w; columns.size() < 6 && head >> w;)
        columns.push_back(w);
    // A disk and a storage array controller: TYPE is shown.
    EXPECT_EQ(columns, (std::vector<std::string>{"PATH", "HCTL", "SG", "DEVICE", "TYPE", "VENDOR"}))
        << t.out;
    EXPECT_NE(t.out.find("0:0:1:0  " + dev_ + "/sg0  " + dev_ + "/sda  disk     DGC"),
              std::string::npos)
        << t.out;
    // The blanks are worked out from the column's width. A name such as the one ending in /sda is
    // dev_.size() + 4 long; the dash takes one place of that, which leaves dev_.size() + 3, and
    // two blanks part the columns, making dev_.size() + 5.
    EXPECT_NE(t.out.find("0:0:8:0  " + dev_ + "/sg7  -" + std::string(dev_.size() + 5, ' ') +
                         "storage  "),
              std::string::npos)
        << t.out;

    // lsscsi's spelling of the root, and the columns asked for alone.
    RunResult l =
        host({"--sysfsroot", sys_, "--dev-root", dev_, "-j", "1", "--columns", "hctl,type"});
    // The other spelling and the choice of columns change what is shown, not what is found, so the
    // status is that of the full table.
    EXPECT_EQ(l.status, t.status) << l.err;
    EXPECT_NE(l.out.find("Paths (8):\n  HCTL     TYPE\n  0:0:1:0  disk\n"), std::string::npos)
        << l.out;
    EXPECT_NE(l.out.find("\n  0:0:8:0  storage\n"), std::string::npos) << l.out;
}

TEST_F(DiscoverReplay, NamesOfOneDeviceAreOneEntryAndOnePathOfItsUnit) {
    std::filesystem::create_directories(dev_ + "/disk/by-id");
    std::filesystem::create_symlink("../../sda", dev_ + "/disk/by-id/scsi-example");
    // Five names for one disk: its block node, its sg node, a link under by-id, its bsg name and
    // the block node once more.
    std::vector<std::string> names = {dev_ + "/sda", dev_ + "/sg0",
                                      dev_ + "/disk/by-id/scsi-example", dev_ + "/bsg/0:0:1:0",
                                      dev_ + "/sda"};
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), names.begin(), names.end());
    args.push_back(example("dgc-lun0-spb"));
    json doc = parse(replay(args));
    // The five names are one entry and the example file is the other.
    ASSERT_EQ(doc["paths"].size(), 2u);
    // The last name repeats the first, and the entry lists a name once, in the order in which it
    // was first given.
    names.pop_back();
    EXPECT_EQ(doc["paths"][0]["names"], json(names));
    EXPECT_EQ(doc["paths"][0]["result"], "claimed");
    // An ordinary file has no address in the kernel's list, but it still joins the unit by the
    // serial numbers it answers with.
    EXPECT_TRUE(doc["paths"][1]["hctl"].is_null());
    ASSERT_EQ(doc["logical_units"].size(), 1u);
    // The unit counts the disk once, under the first name given. Counting names instead would show
    // paths that do not exist.
    EXPECT_EQ(doc["logical_units"][0]["owner_paths"], json({dev_ + "/sda"}));
    EXPECT_EQ(doc["logical_units"][0]["other_paths"], json({example("dgc-lun0-spb")}));

    RunResult t = replay({dev_ + "/sda", dev_ + "/sg0"});
    EXPECT_NE(t.out.find("\n      also: " + dev_ + "/sg0\n"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("Paths (1):"), std::string::npos) << t.out;
}

// The host's INQUIRY data are the kernel's copy unless --fresh: a copy
// that differs from what the device answers shows which was read.
TEST_F(DiscoverReplay, TheKernelsCopyUnlessFresh) {
    std::string copy = zqt::read_file(kernel_copy());
    // The vendor is in bytes 8 to 15, so the replacement needs at least 16 bytes to be there.
    ASSERT_GE(copy.size(), 16u);
    // The new vendor has the same eight characters, so the fields after it stay in place and the
    // copy differs in the vendor alone. The node still answers as before.
    copy.replace(8, 8, "OTHER   ");
    zqt::write_file(kernel_copy(), copy);
    struct Case {
        std::vector<std::string> args;
        const char *vendor, *result;
    } cases[] = {
        {{"--json"}, "OTHER", "not_claimed"},
        {{"--json", dev_ + "/sda"}, "OTHER", "not_claimed"}, // a path given: the same copy
        {{"--json", "--fresh"}, "DGC", "claimed"},
        {{"--json", "--fresh", dev_ + "/sda"}, "DGC", "claimed"},
    };
    // The vendor shown tells which source was read, and the result that the plug-in was given the
    // same one.
    for (const auto &c : cases) {
        json doc = parse(replay(c.args));
        ASSERT_FALSE(doc["paths"].empty());
        EXPECT_EQ(doc["paths"][0]["vendor"], c.vendor) << c.args.back();
        EXPECT_EQ(doc["paths"][0]["result"], c.result) << c.args.back();
    }
}

// The fragment over a replayed tree: the example unit on two kernel paths,
// 0:0:1:0 the owner (SP A) and 0:0:4:0 the other.  A unit is written only
// when the kernel gives its WWID (sysfs "wwid"); without one it is named as
// left out.
TEST_F(DiscoverReplay, MultipathConfNamesTheOwnerPathsFirstOrWhyNot) {
    std::string spb = example("dgc-lun0-spb");
    // The second path of the unit is set up in the same way as the first: both nodes of 0:0:4:0
    // answer as the other example, and its kernel copy is made to agree.
    for (const char *n : {"sg3", "sdd"})
        zqt::write_file(dev_ + "/" + n, zqt::read_file(spb));
    zqt::write_file(sys_ + "/bus/scsi/devices/0:0:4:0/inquiry",
                    inquiry_bytes(host({"inquiry", spb}).out));
    const std::string unit_line = "cabinet APM00012345678 LUN 6006016012345600A1B2C3D4E5F60010 "
                                  "(libortolan, A/P)";
    std::vector<std::string> paths = {dev_ + "/sg0", dev_ + "/sg3"};

    std::vector<std::string> args = {"multipath-conf"};
    args.insert(args.end(), paths.begin(), paths.end());
    RunResult r = replay(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The fragment begins with its comment line; nothing may come before it.
    EXPECT_EQ(r.out.rfind("# multipath.conf fragment made by ddl-discover ", 0), 0u) << r.out;
    // No WWID file has been written yet, so the unit is named in a comment with the reason. It is
    // no error: the section is complete and the status is 0.
    EXPECT_NE(r.out.find("\nmultipaths {\n\t# left out: " + unit_line +
                         ": no WWID: the kernel gives none for its paths\n}\n"),
              std::string::npos)
        << r.out;
    // A second run gives the same bytes, so nothing in the fragment depends on when it was made,
    // and a file can be compared with an earlier one.
    EXPECT_EQ(replay(args).out, r.out);

    // -o as everywhere: replaced by a whole fragment, kept on a usage error.
    zqt::TempDir out;
    std::vector<std::string> to_file = {"multipath-conf", "-o", out.file("ddl.conf")};
    to_file.insert(to_file.end(), paths.begin(), paths.end());
    EXPECT_EQ(replay(to_file).status, 0);
    EXPECT_EQ(zqt::read_file(out.file("ddl.conf")), r.out);
    // The option goes in behind the subcommand's name, which must stay first. Its blank would end
    // the alias early in the file, so the template is refused.
    to_file.insert(to_file.begin() + 1, {"--alias", "{lun} {cabinet}"});
    RunResult bad = replay(to_file);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--alias: the byte ' '"), std::string::npos) << bad.err;
    // The refusal comes before the file is touched: it still holds the fragment of the run before.
    EXPECT_EQ(zqt::read_file(out.file("ddl.conf")), r.out);
    // One name in the folder means that no temporary file was left behind, neither by the run that
    // succeeded nor by the one that was refused.
    EXPECT_EQ(zqt::names_in(out.path()), std::vector<std::string>{"ddl.conf"});

    // With the kernel's WWIDs, once the scan reads them, the unit's own
    // subsection.
    for (const char *hctl : {"0:0:1:0", "0:0:4:0"})
        zqt::write_file(sys_ + "/bus/scsi/devices/" + hctl + "/wwid",
                        "naa.6006016012345600a1b2c3d4e5f60010\n");
    // A scan of the same paths tells the WWID that the program made of the kernel's value, and the
    // fragment below must use exactly that.
    std::vector<std::string> json_args = {"--json"};
    json_args.insert(json_args.end(), paths.begin(), paths.end());
    json doc = parse(replay(json_args));
    ASSERT_EQ(doc["logical_units"].size(), 1u);
    const json &wwid = doc["logical_units"][0]["wwid"];
    r = replay({"multipath-conf", "--alias", "{cabinet}-{lun}", paths[0], paths[1]});
    EXPECT_EQ(r.status, 0) << r.err;
    // Where the scan gives no WWID, the unit has to be left out as before, and the comparison of
    // its section does not apply.
    if (!wwid.is_string() || wwid.get<std::string>().empty()) {
        EXPECT_NE(r.out.find("# left out: " + unit_line + ": no WWID"), std::string::npos) << r.out;
        return;
    }
    // The owner path gets priority 50 and the other 10; group_by_prio puts paths of one priority
    // into one group, and the higher one is used first. The addresses are patterns, and the ^ and
    // $ keep 0:0:1:0 from matching 10:0:1:0 or 0:0:1:01.
    EXPECT_NE(r.out.find("\nmultipaths {\n\t# " + unit_line +
                         ": 1 owner path, 1 other\n"
                         "\tmultipath {\n"
                         "\t\twwid " +
                         wwid.get<std::string>() +
                         "\n"
                         "\t\talias APM00012345678-6006016012345600A1B2C3D4E5F60010\n"
                         "\t\tpath_grouping_policy group_by_prio\n"
                         "\t\tprio weightedpath\n"
                         "\t\tprio_args \"hbtl ^0:0:1:0$ 50 ^0:0:4:0$ 10\"\n"
                         "\t\tfailback immediate\n"
                         "\t}\n}\n"),
              std::string::npos)
        << r.out;
}

// A replayed tree is not the kernel's: an attribute of 0:0:1:0 that no
// kernel shows (a named pipe, which would hold the scan; a device node,
// here a link to /dev/zero; a folder; more than a page) or a DEVNAME that
// leads out of --dev-root is that device's error, naming the attribute,
// in the scan and in export; the other devices are scanned.  A node's dev
// is read only where its uevent gives no number (the kernel's does).
TEST_F(DiscoverReplay, AnAttributeThatIsNotTheKernelsIsItsDevicesError) {
    // The entry in the bus folder is a link. The real folder is taken so that the changes are made
    // to the device itself, however the program comes to it.
    const std::string device = std::filesystem::canonical(sys_ + "/bus/scsi/devices/0:0:1:0");
    // One byte more than a page, the least that a kernel attribute could not hold.
    const std::string page_and_more(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + 1, '0');
    enum Kind { kFifo, kZero, kFolder, kText };
    // reason is the part of the error after the attribute's name. The row for block/sda/dev also
    // replaces the uevent by one without numbers, because dev would otherwise not be read and the
    // pipe would go unseen.
    struct Case {
        std::string attribute; // under the device's folder
        Kind kind;
        std::string text;            // kText's content
        std::string reason;          // in the device's error, after "ATTRIBUTE: "
        std::string sda_uevent = {}; // block/sda/uevent for the case; empty: as captured
    } cases[] = {
        {"type", kFifo, "", "is a named pipe, not a regular file"},
        {"inquiry", kFifo, "", "is a named pipe, not a regular file"},
        {"scsi_generic/sg0/uevent", kFifo, "", "is a named pipe, not a regular file"},
        {"block/sda/dev", kFifo, "", "is a named pipe, not a regular file", "DEVNAME=sda\n"},
        {"type", kZero, "", "is a character device, not a regular file"},
        {"wwid", kFolder, "", "is a directory, not a regular file"},
        {"type", kText, page_and_more, "holds more than a page"},
        {"scsi_generic/sg0/uevent", kText, "MAJOR=21\nDEVNAME=../../../../etc/hostname\n",
         "DEVNAME ../../../../etc/hostname is no kernel name"},
        {"block/sda/uevent", kText, "DEVNAME=/etc/hostname\n",
         "DEVNAME /etc/hostname is no kernel name"},
    };
    for (const auto &c : cases) {
        const std::string file = device + "/" + c.attribute;
        SCOPED_TRACE(file);
        // The captured attribute is moved aside under another name, as an attribute that is
        // already there would keep mkfifo or the link from being made. One that the capture lacks
        // is simply added.
        const std::string kept = file + ".kept";
        const bool there = std::filesystem::exists(file);
        if (there)
            std::filesystem::rename(file, kept);
        const std::string uevent = device + "/block/sda/uevent";
        const std::string captured = zqt::read_file(uevent);
        if (!c.sda_uevent.empty())
            zqt::write_file(uevent, c.sda_uevent);
        // The four kinds fail in different ways when read blindly: a pipe without a writer waits,
        // /dev/zero gives bytes without end, a folder cannot be read, and a text may be too long
        // or name something outside the tree.
        if (c.kind == kFifo)
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        else if (c.kind == kZero)
            std::filesystem::create_symlink("/dev/zero", file);
        else if (c.kind == kFolder)
            std::filesystem::create_directory(file);
        else
            zqt::write_file(file, c.text);
        // Named from the bus folder or the class one, as it was reached.
        const std::string error = (c.attribute.find('/') == std::string::npos
                                       ? "/0:0:1:0/" + c.attribute
                                       : c.attribute.substr(c.attribute.find('/'))) +
                                  ": " + c.reason;

        // The expected name depends on the way to the attribute: type is reported as
        // "/0:0:1:0/type", block/sda/dev as "/sda/dev". Reading must not wait, so a run that hangs
        // here is a failure too.
        RunResult r = replay({"--json"});
        EXPECT_EQ(r.status, 1) << r.err;
        json doc = parse(r);
        // All eight devices are still listed: the broken one keeps its entry, with the error, and
        // the one after it has none.
        ASSERT_EQ(doc["paths"].size(), 8u) << r.out;
        EXPECT_EQ(doc["paths"][0]["hctl"], "0:0:1:0");
        // dump() turns the field into text even when it is null, so a missing error fails the
        // comparison and does not throw.
        EXPECT_NE(doc["paths"][0]["error"].dump().find(error), std::string::npos)
            << doc["paths"][0];
        EXPECT_TRUE(doc["paths"][1]["error"].is_null()) << doc["paths"][1];

        // export is tried with both nodes of the disk, as each has its own way through the tree to
        // the same attributes.
        for (const char *node : {"sg0", "sda"}) {
            RunResult e = host({"export", "--plugin", DDL_ORTOLAN, "--sysfs-root", sys_,
                                "--dev-root", dev_, dev_ + "/" + node});
            EXPECT_EQ(e.status, 1) << node;
            // Nothing is printed, so a udev rule that imports the output gets no half set of
            // properties.
            EXPECT_EQ(e.out, "") << node;
            EXPECT_NE(e.err.find(error), std::string::npos) << node << ": " << e.err;
        }
        // remove_all serves all four kinds: it empties a folder and takes away a link without
        // following it to /dev/zero.
        std::filesystem::remove_all(file);
        if (there)
            std::filesystem::rename(kept, file);
        zqt::write_file(uevent, captured);
    }
}

TEST_F(DiscoverReplay, AStandInListThatCannotBeReadStopsTheScan) {
    zqt::write_file(dev_ + "/.device-numbers", "c 21:0 sg0\nc twenty sg1\n");
    RunResult r = replay({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dev_ + "/.device-numbers:2:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// Two multipath maps added to the replayed tree as the kernel shows them
// (the disks' holders/ links, the maps' dm/name, dm/uuid, slaves/ and dev,
// dev/block links), over stand-ins that answer as the example disks: the
// DGC unit's two paths (sda, sdd) in mpatha, and of the LSI unit's paths
// (sdb, sdg) only sdb in mpathb, which holds sdc, a disk no plug-in claims.
class DiscoverMaps : public DiscoverReplay {
  protected:
    // The base class has to run first: it makes the copy of the tree that all of the following
    // changes. The profiles go to the block nodes only, as the tests here name the disks by those.
    void SetUp() override {
        DiscoverReplay::SetUp();
        const std::pair<const char *, const char *> disks[] = {{"sda", "dgc-lun0-spa"},
                                                               {"sdd", "dgc-lun0-spb"},
                                                               {"sdb", "lsi-lun0-path1"},
                                                               {"sdg", "lsi-lun0-path2"},
                                                               {"sdc", "other-vendor"}};
        for (const auto &[name, profile] : disks)
            zqt::write_file(dev_ + "/" + name, zqt::read_file(example(profile)));
        // The kernel's device/wwid of each disk's SCSI device.
        const std::pair<const char *, const char *> wwids[] = {
            {"0:0:1:0", "naa.6006016012345600a1b2c3d4e5f60010"},
            {"0:0:4:0", "naa.6006016012345600a1b2c3d4e5f60010"},
            {"0:0:2:0", "naa.600a0b8000123456"},
            {"0:0:7:0", "naa.600a0b8000123456"}};
        // The WWID is written through the device's real folder. The two disks of a pair get the
        // same value, which is what makes them paths of one unit to the kernel; sdc gets none.
        for (const auto &[hctl, wwid] : wwids)
            zqt::write_file(real(sys_ + "/bus/scsi/devices/" + hctl) + "/wwid",
                            std::string(wwid) + "\n");
        // The uuid is "mpath-", a 3 and the digits of the disks' naa value, and the map's WWID is
        // what follows the dash. The second map is wrong on purpose: it has sdc where sdg belongs,
        // which gives one warning for each.
        map("dm-0", "254:0", "mpatha", "mpath-36006016012345600a1b2c3d4e5f60010", {"sda", "sdd"});
        map("dm-1", "254:1", "mpathb", "mpath-3600a0b8000123456", {"sdb", "sdc"});
    }
    static std::string real(const std::string &path) {
        return std::filesystem::canonical(path).string();
    }
    // A relative link, as sysfs has them, so that a copy of the tree
    // stands on its own.
    void link(const std::string &target, const std::string &at) {
        std::filesystem::path dir = std::filesystem::path(at).parent_path();
        std::filesystem::create_directories(dir);
        // A relative link is read from the real place of the folder that holds it, and not from
        // the path by which one came there. The folder is therefore made first and resolved, as it
        // may itself lie behind a link.
        std::filesystem::create_directory_symlink(
            std::filesystem::relative(target, std::filesystem::canonical(dir)), at);
    }
    // Adds one map the way the kernel shows it: its own folder under devices/virtual/block,
    // reached from class/block by name and from dev/block by number, and tied to each disk by a
    // link in both directions.
    void map(const std::string &dm, const std::string &number, const std::string &name,
             const std::string &uuid, const std::vector<std::string> &slaves) {
        std::string dir = sys_ + "/devices/virtual/block/" + dm;
        std::filesystem::create_directories(dir + "/dm");
        zqt::write_file(dir + "/dev", number + "\n");
        // The minor number is what follows the four characters "254:", so number must have a major
        // of three digits.
        zqt::write_file(dir + "/uevent", "MAJOR=254\nMINOR=" + number.substr(4) +
                                             "\nDEVNAME=" + dm + "\nDEVTYPE=disk\n");
        zqt::write_file(dir + "/dm/name", name + "\n");
        zqt::write_file(dir + "/dm/uuid", uuid + "\n");
        link(dir, sys_ + "/class/block/" + dm);
        link(dir, sys_ + "/dev/block/" + number);
        for (const auto &s : slaves) {
            std::string disk = real(sys_ + "/class/block/" + s);
            // slaves/ leads from the map to its disks and holders/ from a disk to its map. Both
            // are needed, since a disk's map is found from the disk and the map's members from the
            // map.
            link(disk, dir + "/slaves/" + s);
            link(dir, disk + "/holders/" + dm);
            std::string number = sys_ + "/dev/block/" + zqt::read_file(disk + "/dev").substr(0, 4);
            if (!std::filesystem::is_symlink(std::filesystem::symlink_status(number)))
                link(disk, number);
        }
        // The node is an ordinary empty file, so its device number cannot be read from it; the
        // line added to .device-numbers, such as "b 254:0 dm-0", tells the program. It is
        // appended, as the list holds the other nodes already.
        zqt::write_file(dev_ + "/" + dm, "");
        std::ofstream(dev_ + "/.device-numbers", std::ios::app)
            << "b " << number << " " << dm << "\n";
    }
    // The order here is the order of the units: the pair in mpatha first, then the pair of mpathb,
    // and sdc last.
    std::vector<std::string> paths() const {
        std::vector<std::string> p;
        for (const char *n : {"sda", "sdd", "sdb", "sdg", "sdc"})
            p.push_back(dev_ + "/" + n);
        return p;
    }
    RunResult units(std::vector<std::string> args) {
        // --fresh is needed because the kernel's copy was rewritten for 0:0:1:0 alone: without it
        // the other disks would be judged by the INQUIRY data of the captured machine and not by
        // their new profiles.
        std::vector<std::string> all = {"units", "--sysfs-root", sys_, "--dev-root",
                                        dev_,    "-j",           "1",  "--fresh"};
        all.insert(all.end(), args.begin(), args.end());
        for (const auto &p : paths())
            all.push_back(p);
        return host(all);
    }
};

TEST_F(DiscoverMaps, EachUnitsMapWithItsWarnings) {
    RunResult r = units({"--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    json doc = parse(r);
    // sdc is claimed by no plug-in and makes no unit; it shows up just as a stranger in the second
    // map.
    ASSERT_EQ(doc["logical_units"].size(), 2u) << r.out;
    const json &dgc = doc["logical_units"][0];
    const json &lsi = doc["logical_units"][1];
    EXPECT_EQ(dgc["lun_serial"], "6006016012345600A1B2C3D4E5F60010");
    // A replay has no kernel to ask for the groups.
    EXPECT_EQ(dgc["map"], json({{"name", "mpatha"},
                                {"device", dev_ + "/dm-0"},
                                {"wwid", "36006016012345600a1b2c3d4e5f60010"},
                                {"groups", nullptr}}));
    // A unit without faults still has the warnings list, empty.
    EXPECT_EQ(dgc["warnings"], json::array());
    EXPECT_EQ(lsi["map"]["name"], "mpathb");
    EXPECT_TRUE(lsi["map"]["groups"].is_null());
    // The two directions of the comparison: a path of the unit that is not among the map's disks,
    // and a disk of the map that is not among the unit's claimed paths.
    EXPECT_EQ(lsi["warnings"],
              json({"map mpathb (dm-1) lacks sdg, a path of this unit",
                    "map mpathb (dm-1) holds sdc, which is no claimed path of this unit"}));

    RunResult v = units({});
    // Warnings alone do not change the status; that takes --check, further down.
    EXPECT_EQ(v.status, 0) << v.err;
    // The paths stand under their group, owner before other, each with whether the map holds it.
    EXPECT_NE(v.out.find("owners=1\nmap mpatha dm-0\n|-+- owner\n| `- 0:0:1:0 sda sg0 [in map]\n"
                         "`-+- other\n  `- 0:0:4:0 sdd sg3 [in map]\n"),
              std::string::npos)
        << v.out;
    // sdg belongs to the unit, so it is listed, but marked as not in the map; sdc is no path of it
    // and appears in the warning only.
    EXPECT_NE(v.out.find("map mpathb dm-1\n|-+- owner\n| `- 0:0:2:0 sdb sg1 [in map]\n"
                         "`-+- other\n  `- 0:0:7:0 sdg sg6 [not in map]\n"
                         "warning: map mpathb (dm-1) lacks sdg, a path of this unit\n"
                         "warning: map mpathb (dm-1) holds sdc, which is no claimed path of "
                         "this unit\n"),
              std::string::npos)
        << v.out;
    EXPECT_EQ(v.err, "");

    // --check fails the run on a warning and names the unit on standard
    // error; the output is the same.
    RunResult c = units({"--check"});
    EXPECT_EQ(c.status, 1);
    // The report is the same to the byte, so --check can be added to a command without changing
    // what reads its output.
    EXPECT_EQ(c.out, v.out);
    EXPECT_EQ(c.err, "ddl-discover: SV00000001AB (cabinet 600a0b8000123456000000004a5b6c7d): map "
                     "mpathb (dm-1) lacks sdg, a path of this unit\n"
                     "ddl-discover: SV00000001AB (cabinet 600a0b8000123456000000004a5b6c7d): map "
                     "mpathb (dm-1) holds sdc, which is no claimed path of this unit\n");

    // The whole map: nothing to warn about.
    link(real(sys_ + "/class/block/sdg"), sys_ + "/devices/virtual/block/dm-1/slaves/sdg");
    // With sdg linked in and sdc taken out the map holds just the unit's two paths. Only the map's
    // slaves/ links are changed, so it is these that the warnings are made from.
    std::filesystem::remove(sys_ + "/devices/virtual/block/dm-1/slaves/sdc");
    RunResult whole = units({"--check", "--json"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(parse(whole)["logical_units"][1]["warnings"], json::array());
    EXPECT_EQ(whole.err, "");
}

// A map's attributes are read as every sysfs attribute is: dm-0's name and
// uuid as named pipes hold neither units nor export; dm-0 is then no map
// (its unit has none) and mpathb stays as it was.
TEST_F(DiscoverMaps, AMapsAttributesThatAreNamedPipesHoldNothing) {
    for (const char *a : {"dm/uuid", "dm/name"}) {
        const std::string file = sys_ + "/devices/virtual/block/dm-0/" + a;
        // The file has to go first, as mkfifo does not replace one. With no writer on the pipe, a
        // plain read would wait without end.
        std::filesystem::remove(file);
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    }
    RunResult r = units({"--json"});
    // A map that cannot be read is not counted against the scan: the unit is shown without one,
    // and status 0 is kept.
    EXPECT_EQ(r.status, 0) << r.err;
    json doc = parse(r);
    ASSERT_EQ(doc["logical_units"].size(), 2u) << r.out;
    EXPECT_TRUE(doc["logical_units"][0]["map"].is_null()) << doc["logical_units"][0];
    EXPECT_EQ(doc["logical_units"][1]["map"]["name"], "mpathb");
    RunResult e = host({"export", "--sysfs-root", sys_, "--dev-root", dev_, dev_ + "/dm-0"});
    // export is asked for the map itself, so here the unreadable attributes are the failure of the
    // one path given, and no properties are printed.
    EXPECT_EQ(e.status, 1) << e.err;
    EXPECT_EQ(e.out, "");
}

// tests/system/capture-sysfs takes the maps along: a capture of the tree
// replays with the same maps and warnings.
TEST_F(DiscoverMaps, ACaptureKeepsTheMaps) {
    zqt::TempDir out;
    // The script is told through the variable DDL which program to use, so it runs the one under
    // test, and is given the folder to write to and the tree to read from.
    RunResult cap = run({"/bin/sh", std::string(DDL_SOURCE_DIR) + "/tests/system/capture-sysfs",
                         out.path(), sys_, dev_},
                        "", {std::string("DDL=") + kHost});
    ASSERT_EQ(cap.status, 0) << cap.err;
    // Most of these paths lead through links, such as from sdd to its map and on to the map's
    // name, so they exist only if the links were taken along and still resolve inside the copy.
    // 8:48 is the number of sdd.
    for (const char *f : {"sys/class/block/dm-0/dm/uuid", "sys/class/block/dm-1/slaves/sdc/dev",
                          "sys/class/block/sdd/holders/dm-0/dm/name", "sys/dev/block/254:1/dev",
                          "sys/dev/block/8:48/dev", "dev/dm-0"})
        EXPECT_TRUE(zqt::file_exists(out.path() + "/" + f)) << f;
    // Scans one tree by its own nodes and returns its units without the fields that name that
    // tree, so that the results for two places can be compared. Erasing device needs map to be an
    // object, which holds as both units have a map here.
    auto units_of = [&](const std::string &top) {
        std::vector<std::string> args = {"units",      "--json",     "--sysfs-root",
                                         top + "/sys", "--dev-root", top + "/dev",
                                         "-j",         "1",          "--fresh"};
        for (const char *n : {"sda", "sdd", "sdb", "sdg", "sdc"})
            args.push_back(top + "/dev/" + n);
        json units = parse(host(args))["logical_units"];
        for (auto &u : units) // the paths name their tree
            u.erase("owner_paths"), u.erase("other_paths"), u["map"].erase("device");
        return units;
    };
    json want = units_of(tree_.path());
    // Makes sure that there is something to compare: two empty lists would be equal as well.
    ASSERT_EQ(want.size(), 2u);
    EXPECT_EQ(units_of(out.path()), want);
}

} // namespace
