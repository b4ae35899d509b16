// The fleet examples and outputs run as a fleet would run them: the
// Ansible facts script, the metrics through promtool, the systemd units
// through systemd-analyze.  A tool that is missing skips its test, except
// under CI (the CI environment variable set), where it fails by name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// The script runs with a PATH of its own: the ddl-discover it is given and
// the few tools it needs, so that an installed ddl-discover is never taken.
TEST_F(Fleet, FactsScriptPrintsOneJsonDocumentWhateverHappens) {
    RunResult scan = run({kHost, "--json", kExamples});
    ASSERT_EQ(scan.status, 0) << scan.err;
    zqt::TempDir sys;
    ASSERT_TRUE(std::filesystem::create_directories(sys.path() + "/bus/scsi/devices"));
    std::vector<std::string> tools;
    for (const char *name : {"timeout", "mktemp", "rm", "sed", "tr"}) {
        tools.push_back(tool(name));
        ASSERT_FALSE(tools.back().empty()) << name;
    }
    struct Case {
        const char *what;
        std::string program; // the ddl-discover the script finds; empty: none
        int exit_status;
        const char *code;  // error_code; null for the scan's own document
        const char *error; // the start of error; null: any string
    } cases[] = {
        {"the scan's document", "exec '" + kHost + "' \"$@\" '" + kExamples + "'\n", 0, nullptr,
         nullptr},
        {"a scan that cannot start gives its own document",
         "exec '" + kHost + "' \"$@\" --sysfs-root '" + sys.path() + "'\n", 1, "no_devices",
         "the kernel lists no SCSI devices"},
        {"half a document", "printf '{\"format_version\": 1,'\nexit 1\n", 1, "no_document",
         "ddl-discover ended with status 1"},
        {"a document cut short by a kill",
         "printf '{\"format_version\": 1,'\necho 'out of memory' >&2\nkill -9 $$\n", 137, "killed",
         "out of memory"},
        {"a run past the bound", "echo 'waits on \"sdb\" \\ forever' >&2\nexec /bin/sleep 30\n",
         124, "timed_out", "waits on \"sdb\" \\ forever"},
        {"no program at all", "", 127, "not_installed", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zqt::TempDir bin;
        for (const auto &t : tools)
            ASSERT_EQ(symlink(t.c_str(), bin.file(t.substr(t.rfind('/') + 1)).c_str()), 0);
        if (!c.program.empty())
            write_script(bin.file("ddl-discover"), c.program);
        RunResult r = run({"/usr/bin/env", "PATH=" + bin.path(), "DDL_DISCOVER_FACT_TIMEOUT=1",
                           kFleet + "/ddl_discover.fact"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        json doc = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << r.out;
        EXPECT_EQ(doc["format_version"], 1);
        EXPECT_EQ(doc["exit_status"], c.exit_status);
        for (const char *list : {"plugins", "paths", "logical_units"})
            EXPECT_TRUE(doc[list].is_array()) << list;
        if (!c.code) {
            EXPECT_EQ(doc, json::parse(scan.out));
            continue;
        }
        EXPECT_EQ(doc["error_code"], c.code);
        ASSERT_TRUE(doc["error"].is_string());
        if (c.error) {
            EXPECT_EQ(doc["error"].get<std::string>().rfind(c.error, 0), 0u) << doc["error"];
        }
    }
}

RunResult host(std::vector<std::string> args) {
    args.insert(args.begin(), kHost);
    return run(args);
}

TEST_F(Fleet, MetricsPassPromtool) {
    REQUIRE_TOOL(promtool, "promtool");
    // Profiles under names that need escaping in a label value.
    zqt::TempDir odd;
    std::string profile = zqt::read_file(kExamples + "/dgc-lun0-spa");
    for (const char *name : {"quote\"d", "back\\slash", "new\nline", "not-utf8-\xff", "sp ace"})
        zqt::write_file(odd.file(name), profile);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"the examples", {kExamples}, 0},
        {"names to escape, one of them twice", {odd.path(), odd.file("sp ace")}, 0},
        {"a plug-in that does not load", {"--plugin", "/no/such.so", kExamples}, 1},
        {"a path that fails", {kExamples + "/none"}, 1},
        {"no scan", {"--list-plugins"}, 0},
        {"the units subcommand", {"units", kExamples}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zqt::TempDir dir;
        std::vector<std::string> args = c.args;
        args.insert(args[0] == "units" ? args.begin() + 1 : args.begin(),
                    {"--prometheus", "-o", dir.file("ddl.prom")});
        RunResult r = host(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        RunResult check = run(
            {"/bin/sh", "-c", "'" + promtool + "' check metrics < '" + dir.file("ddl.prom") + "'"});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(check.out + check.err, "") << zqt::read_file(dir.file("ddl.prom"));
    }
}

TEST_F(Fleet, OutputFileIsReplacedOnlyByAWholeOutput) {
    std::string good = kExamples + "/dgc-lun0-spa";
    struct Case {
        const char *what;
        std::vector<std::string> args; // -o FILE is put in front of them
        int status;
        bool replaced;
    } cases[] = {
        {"a scan", {kExamples}, 0, true},
        {"a scan in which a path failed is still whole", {good, kExamples + "/none"}, 1, true},
        {"udev properties", {"export", good}, 0, true},
        {"what the printers write", {"inquiry", good}, 0, true},
        {"a path nobody claims has no properties",
         {"export", kExamples + "/other-vendor"},
         1,
         false},
        {"a read that failed", {"inquiry", kExamples + "/none"}, 1, false},
        {"a usage error", {"--jobs", "0", kExamples}, 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zqt::TempDir dir;
        std::string file = dir.file("out");
        zqt::write_file(file, "old\n");
        std::vector<std::string> args = c.args;
        bool sub = args[0] == "export" || args[0] == "inquiry";
        args.insert(args.begin() + (sub ? 1 : 0), {"-o", file});
        RunResult r = host(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(zqt::names_in(dir.path()), std::vector<std::string>{"out"});
        if (c.replaced) {
            std::vector<std::string> plain = c.args;
            EXPECT_EQ(zqt::read_file(file), host(plain).out);
        } else {
            EXPECT_EQ(zqt::read_file(file), "old\n");
        }
    }

    // A disk that fills: the run cannot write the whole output, so FILE
    // stays the old one and no temporary file is left.
    zqt::TempDir full;
    std::string file = full.file("out");
    zqt::write_file(file, "old\n");
    RunResult cut = run({"/bin/sh", "-c", "ulimit -f 2 && trap '' XFSZ && exec \"$@\"", "sh", kHost,
                         "--json", "-o", file, kExamples});
    EXPECT_EQ(cut.status, 1) << cut.err;
    EXPECT_NE(cut.err.find("cannot write the output"), std::string::npos) << cut.err;
    EXPECT_EQ(zqt::read_file(file), "old\n");
    EXPECT_EQ(zqt::names_in(full.path()), std::vector<std::string>{"out"});

    zqt::TempDir dir;
    RunResult missing = host({"-o", dir.file("none/out"), kExamples});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find(dir.file("none")), std::string::npos) << missing.err;
    RunResult dash = host({"export", "-o", "-", good});
    EXPECT_EQ(dash.status, 0);
    EXPECT_EQ(dash.out, host({"export", good}).out);
}

// What cannot be replaced by a rename is refused before the scan; the
// names of open descriptors get the output in place.  Every odd name
// stands in the scratch folder, or is one that no rename can replace
// (/dev/fd/N is in /proc), so that a fault harms nothing of the machine's.
TEST_F(Fleet, OutputThatIsNoFileIsRefusedOrWrittenInPlace) {
    std::string good = kExamples + "/dgc-lun0-spa";
    std::string props = host({"export", good}).out;
    ASSERT_FALSE(props.empty());
    zqt::TempDir dir;
    ASSERT_EQ(symlink("/dev/null", dir.file("null").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("fifo", dir.file("to-fifo").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/dev/stdout", dir.file("stdout").c_str()), 0);
    ASSERT_EQ(symlink("/dev/stderr", dir.file("stderr").c_str()), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = dir.file("sock");
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    std::vector<std::string> names = zqt::names_in(dir.path());
    struct Case {
        std::string file;
        int status;
        const char *refusal; // on standard error; null: written in place
        bool to_stderr;
    } cases[] = {
        {dir.file("null"), 2, "is a character device", false},
        {dir.file("fifo"), 2, "is a named pipe", false},
        {dir.file("to-fifo"), 2, "is a named pipe", false},
        {dir.file("sock"), 2, "is a socket", false},
        {dir.file("folder"), 2, "is a folder", false},
        {"/dev/fd/9", 2, "descriptor 9 is not open", false},
        {"/dev/fd/1", 0, nullptr, false},
        {dir.file("stdout"), 0, nullptr, false},
        {"/dev/fd/2", 0, nullptr, true},
        {dir.file("stderr"), 0, nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        RunResult r = host({"export", "-o", c.file, good});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.refusal) {
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("claim"), std::string::npos) << r.err; // before the scan
        } else {
            EXPECT_EQ(c.to_stderr ? r.err : r.out, props);
        }
        EXPECT_EQ(zqt::names_in(dir.path()), names);
    }
    struct stat st;
    EXPECT_TRUE(lstat(dir.file("fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_TRUE(lstat(dir.file("null").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    EXPECT_TRUE(lstat(dir.file("stdout").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    close(sock);
}

// A scan that cannot start (an HBA lost takes every SCSI device with it)
// still answers in the machine-read forms: a JSON document with a stable
// error code, and metrics that say the scan failed, so that -o FILE does
// not leave the last good scan in place.
TEST_F(Fleet, AScanThatCannotStartStillAnswersInTheMachineForms) {
    zqt::TempDir sys, empty;
    ASSERT_TRUE(std::filesystem::create_directories(sys.path() + "/bus/scsi/devices"));
    const std::vector<std::string> no_devices = {"--sysfs-root", sys.path()};
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        const char *code;
    } cases[] = {
        {"no SCSI devices", no_devices, 1, "no_devices"},
        {"folders that hold no files", {empty.path()}, 1, "nothing_to_examine"},
        {"a bad number", {"--jobs", "0", kExamples}, 2, "usage"},
        {"an unknown option", {"--no-such", kExamples}, 2, "usage"},
        {"two output forms", {"--prometheus", kExamples}, 2, "usage"},
        {"the units subcommand", {"units", "--sysfs-root", sys.path()}, 1, "no_devices"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args[0] == "units" ? args.begin() + 1 : args.begin(), "--json");
        RunResult r = host(args);
        EXPECT_EQ(r.status, c.status);
        json doc = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << r.out;
        EXPECT_EQ(doc["exit_status"], c.status);
        EXPECT_EQ(doc["error_code"], c.code);
        ASSERT_TRUE(doc["error"].is_string());
        // The message is the one on standard error.
        EXPECT_NE(r.err.find(doc["error"].get<std::string>()), std::string::npos) << r.err;
        for (const char *list : {"paths", "logical_units"})
            EXPECT_EQ(doc[list], json::array()) << list;
    }
    // A usage error leaves FILE as it was; the document still comes out.
    zqt::TempDir dir;
    std::string file = dir.file("out.json");
    zqt::write_file(file, "old\n");
    RunResult usage = host({"--json", "-o", file, "--jobs", "0", kExamples});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(json::parse(usage.out, nullptr, false)["error_code"], "usage") << usage.out;
    EXPECT_EQ(zqt::read_file(file), "old\n");

    // The metrics of the lost HBA replace the last good ones.
    std::string prom = dir.file("ddl.prom");
    ASSERT_EQ(host({"--prometheus", "-o", prom, kExamples}).status, 0);
    std::vector<std::string> args = {"--prometheus", "-o", prom};
    args.insert(args.end(), no_devices.begin(), no_devices.end());
    RunResult lost = host(args);
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.out, "");
    std::string metrics = zqt::read_file(prom);
    for (const char *line : {"\nddl_paths{result=\"claimed\"} 0\n",
                             "\nddl_paths{result=\"error\"} 0\n", "\nddl_scan_success 0\n"})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    EXPECT_EQ(metrics.find("ddl_path_info{"), std::string::npos) << metrics;
}

TEST_F(Fleet, ExportGivesSafePropertiesOrNothing) {
    // One KEY=value a line, names and values that udev takes as they are.
    const std::regex line("DDL_[0-9A-Za-z_]+=([0-9A-Za-z#+\\-.:=@_]|\\\\x[0-9a-f]{2})+");
    struct Case {
        const char *file;
        int status;
        const char *owner; // DDL_LUN_OWNER, empty when not claimed
    } cases[] = {
        {"dgc-lun0-spa", 0, "Y"},     {"dgc-lun0-spb", 0, "N"},
        {"lsi-lun0-path2", 0, "N"},   {"lsi-short-83", 0, "Y"},
        {"dgc-refused-model", 1, ""}, {"lsi-vpd-fails", 1, ""},
        {"other-vendor", 1, ""},      {"none", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        RunResult r = host({"export", kExamples + "/" + c.file});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
            continue;
        }
        std::size_t pos = 0;
        std::vector<std::string> names;
        while (pos < r.out.size()) {
            std::size_t eol = r.out.find('\n', pos);
            ASSERT_NE(eol, std::string::npos);
            std::string l = r.out.substr(pos, eol - pos);
            EXPECT_TRUE(std::regex_match(l, line)) << l;
            names.push_back(l.substr(0, l.find('=')));
            pos = eol + 1;
        }
        // Each name in udev's two forms, plain then escaped.
        ASSERT_EQ(names.size() % 2, 0u) << r.out;
        for (std::size_t i = 0; i < names.size(); i += 2)
            EXPECT_EQ(names[i + 1], names[i] + "_ENC");
        EXPECT_EQ(names[0], "DDL_PLUGIN");
        EXPECT_EQ(names[2], "DDL_ARRAY_TYPE");
        EXPECT_NE(r.out.find(std::string("\nDDL_LUN_OWNER=") + c.owner + "\n"), std::string::npos);
        EXPECT_NE(r.out.find("\nDDL_CAB_SERIAL_NO="), std::string::npos);
        EXPECT_NE(r.out.find("\nDDL_LUN_SERIAL_NO="), std::string::npos);
    }
}

// The names udev rules match come from the plug-in's exact keys: a
// LUN-OWNER=Y listed first never stands in for the real LUN_OWNER=N (the
// owner link would go to a path that does not own the unit).
TEST_F(Fleet, ExportTakesTheRulesNamesFromTheExactKeys) {
    zqt::TempDir dir;
    zqt::write_file(dir.file("keys"),
                    "scsi-profile 1\n"
                    "inquiry 00 00 04 12 1f 00 00 02 \"KEYS    \" \"TEST            \" \"0001\"\n");
    RunResult r = host({"export", "--plugin", DDL_KEYS_PLUGIN, dir.file("keys")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "DDL_PLUGIN=libdiscover_keys\nDDL_PLUGIN_ENC=libdiscover_keys\n"
                     "DDL_ARRAY_TYPE=A_A\nDDL_ARRAY_TYPE_ENC=A\\x2fA\n"
                     "DDL_CAB_SERIAL_NO=CAB_1_a\nDDL_CAB_SERIAL_NO_ENC=CAB\\x201\\x2fa\n"
                     "DDL_LUN_SERIAL_NO=LUN_7\nDDL_LUN_SERIAL_NO_ENC=LUN\\x5c7\n"
                     "DDL_LUN_OWNER=N\nDDL_LUN_OWNER_ENC=N\n");
    EXPECT_EQ(r.err, "ddl-discover: " + dir.file("keys") +
                         ": attribute LUN-OWNER left out: its name DDL_LUN_OWNER is LUN_OWNER's\n");
}

// Two paths whose names differ only in bytes that are not UTF-8 stay two
// series (node_exporter refuses a file that repeats one) and two entries
// that the JSON tells apart.
TEST_F(Fleet, PathsThatDifferOnlyInBytesThatAreNotUtf8StayTwo) {
    zqt::TempDir dir;
    std::string profile = zqt::read_file(kExamples + "/dgc-lun0-spa");
    for (const char *name : {"disk-\xfe", "disk-\xff"})
        zqt::write_file(dir.file(name), profile);
    RunResult m = host({"--prometheus", dir.path()});
    ASSERT_EQ(m.status, 0) << m.err;
    std::vector<std::string> info;
    for (std::size_t pos = 0; (pos = m.out.find("\nddl_path_info{", pos)) != std::string::npos;)
        info.push_back(m.out.substr(pos + 1, m.out.find('\n', pos + 1) - pos - 1)), ++pos;
    ASSERT_EQ(info.size(), 2u) << m.out;
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(info[i].rfind("ddl_path_info{path=\"" + dir.path() + "/disk-\\\\x" +
                                    (i ? "ff" : "fe") + "\",",
                                0),
                  0u)
            << info[i];
    EXPECT_NE(m.out.find("\nddl_paths{result=\"claimed\"} 2\n"), std::string::npos) << m.out;

    RunResult j = host({"--json", dir.path()});
    ASSERT_EQ(j.status, 0) << j.err;
    json doc = json::parse(j.out);
    ASSERT_EQ(doc["paths"].size(), 2u);
    EXPECT_EQ(doc["paths"][0]["path_escaped"], dir.path() + "/disk-\\xfe");
    EXPECT_EQ(doc["paths"][1]["path_escaped"], dir.path() + "/disk-\\xff");
    EXPECT_EQ(doc["paths"][0]["path"], dir.path() + "/disk-\xef\xbf\xbd");
}

// The runs of the examples are bounded, so that a path that hangs cannot
// hold the timer's next start or the play: each command (--timeout) and
// the whole run (the unit's TimeoutStartSec, the script's timeout).
TEST(FleetUnits, TheExamplesRunsAreBounded) {
    struct Case {
        const char *file;
        std::vector<const char *> lines;
    } cases[] = {
        {"ddl-discover-metrics.service",
         {"\nExecStart=/usr/bin/ddl-discover --timeout 20 --prometheus -o ",
          "\nTimeoutStartSec=4min\n"}},
        {"ddl_discover.fact",
         {"timeout -k 5 \"$bound\" ddl-discover --json --timeout 20\n",
          "\nbound=${DDL_DISCOVER_FACT_TIMEOUT:-240}\n"}},
    };
    for (const auto &c : cases)
        for (const char *line : c.lines)
            EXPECT_NE(zqt::read_file(kFleet + "/" + c.file).find(line), std::string::npos)
                << c.file << ": " << line;
    // Inside the timer's period of five minutes.
    EXPECT_NE(
        zqt::read_file(kFleet + "/ddl-discover-metrics.timer").find("\nOnUnitActiveSec=5min\n"),
        std::string::npos);
}

TEST_F(Fleet, SystemdUnitsVerify) {
    REQUIRE_TOOL(analyze, "systemd-analyze");
    zqt::TempDir dir;
    // The services as installed, calling the built program.
    for (const char *name : {"ddl-discover-metrics.service", "ddl-discover-multipath.service"}) {
        std::string service = zqt::read_file(kFleet + "/" + name);
        std::size_t at = service.find("/usr/bin/ddl-discover");
        ASSERT_NE(at, std::string::npos) << name;
        service.replace(at, std::string("/usr/bin/ddl-discover").size(), kHost);
        zqt::write_file(dir.file(name), service);
    }
    zqt::write_file(dir.file("ddl-discover-metrics.timer"),
                    zqt::read_file(kFleet + "/ddl-discover-metrics.timer"));
    // The rules' refresh, udevadm where this machine has it (verify wants
    // every command to exist).
    std::string rules = zqt::read_file(kFleet + "/ddl-discover-udev-rules.service");
    for (std::size_t p; (p = rules.find("/usr/bin/ddl-discover")) != std::string::npos;)
        rules.replace(p, std::string("/usr/bin/ddl-discover").size(), kHost);
    if (access("/usr/bin/udevadm", X_OK) != 0)
        for (std::size_t p; (p = rules.find("/usr/bin/udevadm")) != std::string::npos;)
            rules.replace(p, std::string("/usr/bin/udevadm").size(), "/bin/true");
    zqt::write_file(dir.file("ddl-discover-udev-rules.service"), rules);
    zqt::write_file(dir.file("ddl-discover-udev-rules.path"),
                    zqt::read_file(kFleet + "/ddl-discover-udev-rules.path"));
    // Unknown keys are only warned about: any word on stderr fails.
    RunResult r = run(
        {analyze, "verify", "--man=no", dir.file("ddl-discover-metrics.service"),
         dir.file("ddl-discover-metrics.timer"), dir.file("ddl-discover-multipath.service"),
         dir.file("ddl-discover-udev-rules.service"), dir.file("ddl-discover-udev-rules.path")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// The metrics service runs confined: systemd's own measure of what it may
// still do, well under the 8.4 of the unit without its confinement.  The
// kernel's rules for what it needs are in the unit's comments; here only
// that no line of it goes away unnoticed.
TEST_F(Fleet, MetricsServiceIsConfined) {
    REQUIRE_TOOL(analyze, "systemd-analyze");
    zqt::TempDir dir;
    const std::string unit = dir.file("ddl-discover-metrics.service");
    zqt::write_file(unit, zqt::read_file(kFleet + "/ddl-discover-metrics.service"));
    RunResult r = run({analyze, "security", "--offline=yes", "--no-pager", unit});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    static const std::regex overall("Overall exposure level for [^:]*: ([0-9]+\\.[0-9])");
    ASSERT_TRUE(std::regex_search(r.out, m, overall)) << r.out;
    constexpr double kThreshold = 2.5; // 1.2 when written
    EXPECT_LE(std::stod(m[1]), kThreshold) << r.out;

    // What the score alone would not show: the one capability, the
    // nodes, the one folder written.
    std::string text = zqt::read_file(unit);
    for (const char *line : {"\nCapabilityBoundingSet=CAP_SYS_ADMIN\n", "\nDevicePolicy=closed\n",
                             "\nDeviceAllow=char-sg r\n", "\nDeviceAllow=block-sd r\n",
                             "\nDeviceAllow=/dev/mapper/control rw\n", "\nProtectSystem=strict\n",
                             "\nReadWritePaths=/var/lib/prometheus/node-exporter\n",
                             "\nPrivateNetwork=yes\n", "\nUMask=0022\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("AmbientCapabilities="), std::string::npos);
}

// The fragment's service writes the file multipathd reads, before it starts
// and after the disks are there, at boot only when enabled.
TEST(FleetUnits, MultipathFragmentServiceRunsBeforeMultipathd) {
    std::string unit = zqt::read_file(kFleet + "/ddl-discover-multipath.service");
    for (const char *line :
         {"\nExecStart=/usr/bin/ddl-discover multipath-conf -o "
          "/etc/multipath/conf.d/ddl-discover.conf\n",
          "\nBefore=multipathd.service shutdown.target\n",
          "\nAfter=systemd-udev-settle.service systemd-remount-fs.service\n",
          "\nDefaultDependencies=no\n", "\nConfigurationDirectory=multipath/conf.d\n",
          "\nWantedBy=multipathd.service\n", "#   multipathd reconfigure\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    EXPECT_EQ(unit.find("hardware_handler"), std::string::npos);
}

} // namespace
