// The program as installed and as a third party builds against it: the
// installed layout, the SDK (CMake package and pkg-config file) building
// the example plug-in out of tree, and plug-in folders read by the
// program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "discover_test_util.h"
#include "test_util.h"

namespace {

using ddlt::run;
using ddlt::RunResult;
using json = nlohmann::ordered_json;

// The build tree's program. Tests of the installed one call file("bin/ddl-discover") instead, so a
// result can be tied to one or the other.
const std::string kHost = DDL_DISCOVER;
const std::string kExamples = DDL_EXAMPLES_DIR;
const std::string kPluginExample = DDL_SOURCE_DIR "/examples/plugin";
// Relative to the prefix, as its uses through file() show. The archive, the CMake package and the
// pkg-config file go here, while the plug-ins are looked for under a literal lib/ whatever this
// folder is called.
const std::string kLibDir = DDL_INSTALL_LIBDIR;

// The last argument turns exceptions off: output that is no JSON comes back as a discarded value,
// which fails the test and shows both streams. EXPECT does not stop the caller, which goes on with
// that value.
json parse(const RunResult &r) {
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j;
}

// Names in the order of the document's array, so comparing the result checks the load order as
// well as the set. The document must have a "plugins" member, since indexing a const json by a
// missing key is undefined.
std::vector<std::string> plugin_names(const json &doc) {
    std::vector<std::string> names;
    for (const auto &p : doc["plugins"])
        names.push_back(p["name"]);
    return names;
}

// One install of the build for the whole suite.
class Installed : public ::testing::Test {
  protected:
    // cmake --install only copies what is already built, so the build has to be complete before
    // this suite runs. The prefix is a new temporary folder whose name the build could not know.
    static void SetUpTestSuite() {
        prefix_ = std::make_unique<zqt::TempDir>();
        RunResult r = run({DDL_CMAKE, "--install", DDL_BUILD_DIR, "--prefix", prefix_->path()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // Destroys the TempDir when the suite's last test is done rather than at the end of the
    // process.
    static void TearDownTestSuite() { prefix_.reset(); }
    // Turns a path relative to the prefix into a full one. It dereferences prefix_, so it may be
    // called only between the suite's set-up and its tear-down.
    static std::string file(const std::string &f) { return prefix_->file(f); }

    // A plain member, so gtest constructs one with the fixture object of each test and destroys it
    // after that test's body.
    ddlt::TraceLock lock_;
    // Static because gtest makes a new fixture object for every test while the install is shared.
    // Tests must therefore leave the installed tree as they found it. A pointer lets the folder be
    // made in SetUpTestSuite, not during static initialization.
    static std::unique_ptr<zqt::TempDir> prefix_;
};
std::unique_ptr<zqt::TempDir> Installed::prefix_;

TEST_F(Installed, LayoutAndTheProgramFindsItsPlugins) {
    const std::string present[] = {
        "bin/ddl-discover",
        "lib/ddl-discover/plugins/libortolan.so",
        "lib/ddl-discover/plugins/libwigeon.so",
        "include/zqscsi/ddl_plugin.h",
        "include/zqscsi/zqscsi.h",
        kLibDir + "/libzqscsi.a",
        kLibDir + "/cmake/zqscsi/zqscsiConfig.cmake",
        kLibDir + "/cmake/zqscsi/zqscsiConfigVersion.cmake",
        kLibDir + "/pkgconfig/zqscsi.pc",
        "share/man/man1/ddl-discover.1.gz",
        "share/man/man5/ddl-profile.5.gz",
        "share/bash-completion/completions/ddl-discover",
        "share/doc/ddl-discover/examples/devices/dgc-lun0-spa",
        "share/doc/ddl-discover/examples/fleet/ddl-discover-metrics.service",
        "share/doc/ddl-discover/examples/fleet/ddl-discover-metrics.timer",
        "share/doc/ddl-discover/examples/fleet/ddl-discover-multipath.service",
        "share/doc/ddl-discover/examples/fleet/ddl-discover.alerts.yml",
        "share/doc/ddl-discover/examples/fleet/ddl_discover.fact",
        "share/zsh/vendor-completions/_ddl-discover",
        "share/ddl-discover/ddl-discover.schema.json",
    };
    // EXPECT rather than ASSERT, so that one run names all the files that are missing.
    for (const auto &f : present)
        EXPECT_TRUE(zqt::file_exists(file(f))) << f;
    // Modules that only the program loads stay out of the linker's path.
    for (const char *f : {"lib/libortolan.so", "lib/libwigeon.so"})
        EXPECT_FALSE(zqt::file_exists(file(f))) << f;

    // No --plugin and no folder is passed: the program has to find its plug-ins from where it was
    // installed.
    RunResult r = run({file("bin/ddl-discover"), "--json", kExamples});
    EXPECT_EQ(r.status, 0) << r.err;
    json doc = parse(r);
    EXPECT_EQ(plugin_names(doc), (std::vector<std::string>{"libortolan", "libwigeon"}));
    // rfind with position 0 can match only at the start, so 0 means that the path begins with the
    // installed folder. The names alone would not tell these modules from the build tree's, which
    // are called the same.
    for (const auto &p : doc["plugins"])
        EXPECT_EQ(p["path"].get<std::string>().rfind(file("lib/ddl-discover/plugins/"), 0), 0u)
            << p["path"];
    EXPECT_EQ(doc["logical_units"].size(), 3u);
}

// The examples come with the program, and the installed program's hint
// for a machine without SCSI devices names the installed profiles (the
// build's names the source tree's), which scan as the source tree's do.
TEST_F(Installed, TheHintNamesTheInstalledExamples) {
    // The hint is compared as text and is expected to hold the resolved path, so symbolic links on
    // the way to the temporary folder are resolved here too.
    const std::string docs = std::filesystem::canonical(file("share/doc/ddl-discover")).string();
    // A tree whose kernel lists no SCSI devices.
    zqt::TempDir empty;
    // The folder exists but is empty, which is a machine without devices rather than a tree
    // without SCSI support.
    std::filesystem::create_directories(empty.file("bus/scsi/devices"));
    struct Case {
        std::string program;
        std::string examples;
    } cases[] = {
        {file("bin/ddl-discover"), docs + "/examples"},
        {kHost, "examples"},
    };
    // The installed program is expected to print an absolute path, the build's program the
    // relative "examples".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        RunResult r = run({c.program, "--sysfs-root", empty.path()});
        EXPECT_EQ(r.status, 1);
        // The line ends on both sides pin the hint to a whole line of its own, with other text
        // before it. A longer path or a trailing word would not match.
        EXPECT_NE(r.err.find("\ndevice profiles: ddl-discover " + c.examples + "/devices\n"),
                  std::string::npos)
            << r.err;
    }
    // Run from the installed documentation folder, the relative path examples/devices is the one
    // the golden table was made with, so the output can be compared byte for byte.
    RunResult scan = run({file("bin/ddl-discover"), "-j", "1", "examples/devices"}, docs);
    EXPECT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(scan.out, zqt::read_file(DDL_SOURCE_DIR "/tests/discover/golden/examples.table"));
    struct stat st {};
    // ASSERT, because the mode bits below mean nothing when stat fails.
    ASSERT_EQ(stat((docs + "/examples/fleet/ddl_discover.fact").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "the facts script is installed executable";
}

// The pkg-config file names the prefix it was installed under.
TEST_F(Installed, PkgConfigFileNamesItsPrefix) {
    std::string pc = zqt::read_file(file(kLibDir + "/pkgconfig/zqscsi.pc"));
    // The line end is part of what is compared: the prefix must be the first line and nothing may
    // follow the path, not even a slash.
    EXPECT_EQ(pc.rfind("prefix=" + prefix_->path() + "\n", 0), 0u) << pc;
    // pcfiledir is pkg-config's own variable for the folder of the .pc file. Without it the prefix
    // is a fixed path, not one worked out from where the file lies.
    EXPECT_EQ(pc.find("pcfiledir"), std::string::npos) << pc;
}

// The version file: any version of the SDK's major one is taken (1 for
// 1.0.0), a later major is not.
TEST_F(Installed, CMakePackageAnswersForItsMajorVersion) {
    zqt::TempDir work;
    // The probe needs no compiler, as it enables no language. find_package is neither REQUIRED nor
    // loud, so configuring succeeds whether or not the package is taken, and the message line
    // carries the answer.
    zqt::write_file(work.file("CMakeLists.txt"),
                    "cmake_minimum_required(VERSION 3.25)\n"
                    "project(probe LANGUAGES NONE)\n"
                    "find_package(zqscsi ${WANT} CONFIG QUIET)\n"
                    "message(STATUS \"found=${zqscsi_FOUND} version=${zqscsi_VERSION}\")\n");
    // The text before the first dot. With version 1.0.0 the cases below ask for 1.0.0, 1 and 2,
    // and only the last is refused.
    const std::string major =
        std::string(DDL_VERSION).substr(0, std::string(DDL_VERSION).find('.'));
    struct Case {
        std::string want;
        bool found;
    } cases[] = {
        {DDL_VERSION, true},
        {major, true},
        {std::to_string(std::stoi(major) + 1), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        // A new build folder for each case: CMake caches where it found a package (zqscsi_DIR),
        // and a reused cache would carry one case's answer into the next.
        zqt::TempDir build;
        RunResult r = run({DDL_CMAKE, "-S", work.path(), "-B", build.path(),
                           "-DCMAKE_PREFIX_PATH=" + prefix_->path(), "-DWANT=" + c.want});
        // Holds for the refused version as well, since a package that is not found is no error
        // here.
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // For a refused version only found=0 is compared; what the version variable then holds is
        // left open.
        std::string line = c.found ? std::string("found=1 version=") + DDL_VERSION : "found=0";
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    }
}

// The example plug-in, built out of tree against the installed SDK, first
// with its own CMake project, then by hand with the pkg-config flags; the
// installed program claims the example's profile with each.
TEST_F(Installed, SdkBuildsTheExamplePluginThatTheProgramLoads) {
#ifdef DDL_SANITIZED
    // The skip returns from the test, so nothing below runs in a sanitizer build. The link by hand
    // forbids undefined symbols, and the runtime's would be among them.
    GTEST_SKIP() << "the support archive of a sanitizer build needs the sanitizer's runtime";
#endif
    zqt::TempDir work;
    const std::string build = work.file("build");
    // The build folder lies in the temporary one, so the example's source folder is not written
    // to. CMAKE_PREFIX_PATH is what leads the example's project to this install.
    RunResult conf = run({DDL_CMAKE, "-S", kPluginExample, "-B", build,
                          "-DCMAKE_PREFIX_PATH=" + prefix_->path(), "-DCMAKE_BUILD_TYPE=Release"});
    ASSERT_EQ(conf.status, 0) << conf.out << conf.err;
    RunResult make = run({DDL_CMAKE, "--build", build});
    ASSERT_EQ(make.status, 0) << make.out << make.err;

    const std::string pc_dir = file(kLibDir + "/pkgconfig");
    // A shell is used so that the variable is set for this one command. The paths go in unquoted,
    // here and in the compile command below, so the temporary folder's name must hold no spaces.
    RunResult flags =
        run({"/bin/sh", "-c", "PKG_CONFIG_PATH=" + pc_dir + " pkg-config --cflags --libs zqscsi"});
    ASSERT_EQ(flags.status, 0) << flags.err;
    // The include path must point into this install, which shows that the flags do not come from
    // an SDK elsewhere on the machine.
    EXPECT_NE(flags.out.find("-I" + prefix_->path()), std::string::npos) << flags.out;
    const std::string by_hand = work.file("hand/libplover.so");
    // The flags come after plover.c because a static archive is searched only for symbols that
    // earlier inputs still need. A shared library may normally be linked with symbols left open;
    // --no-undefined makes the link fail when the archive does not supply them.
    RunResult cc = run({"/bin/sh", "-c",
                        "mkdir -p " + work.file("hand") + " && cc -shared -fPIC -o " + by_hand +
                            " " + kPluginExample + "/plover.c -Wl,--no-undefined " + flags.out});
    ASSERT_EQ(cc.status, 0) << cc.out << cc.err;

    const std::string profile = kPluginExample + "/plover-lun7";
    // Both ways of naming a plug-in are covered: the first case gives the whole CMake build folder
    // to be searched, the second the file itself. Each module is called libplover.so, hence the
    // one expected name below.
    struct Case {
        const char *how;
        std::vector<std::string> args;
        std::vector<std::string> env;
    } cases[] = {
        {"CMake package, environment", {"--json", profile}, {"DDL_DISCOVER_PLUGIN_PATH=" + build}},
        {"pkg-config, --plugin", {"--json", "--plugin", by_hand, profile}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        // A copy, since the case is const and the program's name has to go in front.
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), file("bin/ddl-discover"));
        RunResult r = run(argv, "", c.env);
        EXPECT_EQ(r.status, 0) << r.err;
        json doc = parse(r);
        // ASSERT guards the index below: a document without paths ends the test here.
        ASSERT_EQ(doc["paths"].size(), 1u);
        const json &p = doc["paths"][0];
        EXPECT_EQ(p["result"], "claimed") << r.out;
        EXPECT_EQ(p["plugin"], "libplover");
        EXPECT_EQ(p["attributes"]["CAB_SERIAL_NO"], "PLV0042");
        EXPECT_EQ(p["attributes"]["LUN_SERIAL_NO"], "PLV0042-0007");
    }

    // Its copy of the support library stays inside it: two entry points,
    // and no library besides the C library.
    RunResult syms = run({"/bin/sh", "-c", "nm -D --defined-only " + build + "/libplover.so"});
    // nm -D with --defined-only lists just the symbols the module exports, and T marks a function.
    // do_inquiry stands for the support library's functions, which must not be visible to the
    // program or to other plug-ins.
    ASSERT_EQ(syms.status, 0) << syms.err;
    EXPECT_NE(syms.out.find(" T claim_device\n"), std::string::npos) << syms.out;
    EXPECT_EQ(syms.out.find("do_inquiry"), std::string::npos) << syms.out;
    RunResult needed = run({"/bin/sh", "-c", "readelf -d " + build + "/libplover.so"});
    // readelf -d shows the libraries the module asks the loader for. The module looked at is the
    // one from the CMake build, not the one compiled by hand.
    EXPECT_EQ(needed.out.find("libstdc++"), std::string::npos) << needed.out;
}

// Plug-in folders read by the build's program: the build tree's own lib/
// first, then the environment's and --plugin-dir's, each in name order.
class PluginFolders : public ::testing::Test {
  protected:
    // The names are chosen to show the rules: a-odd is linked after b-no-claim but is expected
    // before it, while .hidden.so and notes.txt are expected nowhere. libwigeon.so leads to a file
    // the default folder already gave and must not be listed twice.
    PluginFolders() {
        link(DDL_NO_CLAIM_PLUGIN, "b-no-claim.so");
        link(DDL_ODD_PLUGIN, "a-odd.so");
        link(DDL_ODD_PLUGIN, ".hidden.so");
        link(DDL_WIGEON, "libwigeon.so"); // the default folder's already
        zqt::write_file(dir_.file("notes.txt"), "x");
    }
    // A function of its own because ASSERT needs one that returns void, which a constructor does
    // not count as. A failed link leaves only this function: the failure is recorded and the
    // fixture goes on.
    void link(const char *target, const char *name) {
        ASSERT_EQ(symlink(target, dir_.file(name).c_str()), 0) << name;
    }
    // Each entry of env is a NAME=value string for the child. The arguments come by value so that
    // the program's name can be put in front.
    static RunResult host(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), kHost);
        return run(args, "", env);
    }

    ddlt::TraceLock lock_;
    // Members are constructed before the constructor's body, so the folder is there when the links
    // are made. Each test gets its own.
    zqt::TempDir dir_;
};

TEST_F(PluginFolders, EnvironmentFoldersAddInNameOrder) {
    // The first two come from the build tree's lib/, the others from the fixture's folder.
    const std::vector<std::string> all = {"libortolan", "libwigeon", "a-odd", "b-no-claim"};
    // The value begins with two empty entries and names the folder twice. Neither may show: empty
    // entries add nothing and a plug-in met again is not listed again, so the list still has four
    // names.
    RunResult r = host({"--json", "--list-plugins"},
                       {"DDL_DISCOVER_PLUGIN_PATH=::" + dir_.path() + ":" + dir_.path()});
    json doc = parse(r);
    EXPECT_EQ(plugin_names(doc), all);
    // b-no-claim lacks claim_device, reported as before.
    EXPECT_EQ(r.status, 1);
    // Index 3 is b-no-claim by the order checked above. A plug-in that cannot be used stays in the
    // list, with its error.
    EXPECT_EQ(doc["plugins"][3]["error"], "lacks claim_device");

    // --plugin names the whole set: the environment is not read.
    RunResult only = host({"--json", "--list-plugins", "--plugin", DDL_WIGEON},
                          {"DDL_DISCOVER_PLUGIN_PATH=" + dir_.path()});
    // With b-no-claim out of the set nothing is left to report, so the status is 0 here and 1
    // above.
    EXPECT_EQ(only.status, 0) << only.err;
    EXPECT_EQ(plugin_names(parse(only)), std::vector<std::string>{"libwigeon"});
}

TEST_F(PluginFolders, PluginDirAddsAfterTheOthersAndPluginNamesTheSet) {
    zqt::TempDir second;
    // A copy: a link to the same file would count once with a-odd.
    std::filesystem::copy_file(DDL_ODD_PLUGIN, second.file("0-odd.so"));
    // 0-odd would sort first by name but comes last in the first case, since names are sorted
    // within a folder and not across folders. In the second case --plugin shuts out the default
    // folder and the environment, so libortolan is gone, and the options count in the order they
    // are given: 0-odd, then libwigeon, then the fixture's folder without its second libwigeon.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::vector<std::string> names;
    } cases[] = {
        {{"--plugin-dir", second.path()},
         {"DDL_DISCOVER_PLUGIN_PATH=" + dir_.path()},
         {"libortolan", "libwigeon", "a-odd", "b-no-claim", "0-odd"}},
        {{"--plugin-dir", second.path(), "--plugin", DDL_WIGEON, "--plugin-dir", dir_.path()},
         {"DDL_DISCOVER_PLUGIN_PATH=/no/such/folder"},
         {"0-odd", "libwigeon", "a-odd", "b-no-claim"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--json", "--list-plugins"});
        RunResult r = host(args, c.env);
        EXPECT_EQ(plugin_names(parse(r)), c.names) << r.err;
        // /no/such/folder would leave a message here if it were read, as the next test shows for a
        // folder that is not there.
        EXPECT_EQ(r.err, "") << "no folder but those named is read";
    }

    // The scan offers each disk in that order: the first plug-in that
    // claims it has it.
    RunResult r = host({"--json", "--plugin-dir", dir_.path(), kExamples + "/lsi-lun0-path1"});
    // libortolan comes before libwigeon and leaves this disk alone; libwigeon claims it before the
    // added folder's plug-ins have their turn.
    EXPECT_EQ(parse(r)["paths"][0]["plugin"], "libwigeon");
}

TEST_F(PluginFolders, AFolderThatCannotBeReadFailsTheRunAndTheScanGoesOn) {
    // Nothing creates "gone" in the fixture's folder, so opening it fails.
    RunResult r = host({"--json", kExamples}, {"DDL_DISCOVER_PLUGIN_PATH=" + dir_.file("gone")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("plug-in folder " + dir_.file("gone") + ": No such file or directory"),
              std::string::npos)
        << r.err;
    json doc = parse(r);
    // The document carries the same status as the process. The three units are those of a run
    // without the bad folder, as the default plug-ins are still loaded.
    EXPECT_EQ(doc["exit_status"], 1);
    EXPECT_EQ(doc["logical_units"].size(), 3u);
}

// The bash completion, driven as bash drives it, with the build's program.
std::vector<std::string> complete(const std::vector<std::string> &words, const std::string &cwd) {
    // After -c and the script, bash takes the completion file as $0 and the rest as $@, program
    // name first. The word being completed is the last: for "mo" there are two words and
    // COMP_CWORD is 1.
    std::string script = "source \"$0\"; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
                         "_ddl_discover; printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::vector<std::string> argv = {
        "/bin/bash", "-c", script, DDL_SOURCE_DIR "/packaging/ddl-discover.bash-completion", kHost};
    argv.insert(argv.end(), words.begin(), words.end());
    RunResult r = run(argv, cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    // One offer to a line. With no offers printf still prints one empty line, which the test nl >
    // at drops.
    for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        if (nl > at)
            out.push_back(r.out.substr(at, nl - at));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Completion, SubcommandsOptionsAndPaths) {
    zqt::TempDir dir;
    for (const char *f : {"liba.so", "notes.txt", "sg0.profile"})
        zqt::write_file(dir.file(f), "x");
    // A folder to descend into: it is offered even where only *.so files or only folders are
    // wanted.
    mkdir(dir.file("sub").c_str(), 0755);
    using V = std::vector<std::string>;
    // The last word is the one being completed, and "" means that a new word has just been begun.
    // Both lists are partial: an offer in neither does not fail the test, so a new option needs no
    // change here.
    struct Case {
        V words;
        V want;   // all of these offered
        V unwant; // none of these
    } cases[] = {
        {{""}, {"scan", "inquiry", "mode-sense", "capture", "check", "help", "liba.so", "sub"}, {}},
        {{"mo"}, {"mode-sense"}, {"scan"}},
        {{"--"}, {"--json", "--jobs", "--plugin", "--list-plugins", "--help"}, {"-j"}},
        {{"mode-sense", "--"}, {"--page", "--dbd", "--help", "--hex", "--decode", "--verbose"}, {}},
        {{"inquiry", "-"}, {"-H", "-v", "--json", "--decode"}, {"-q", "--quiet"}},
        {{"--q"}, {"--quiet"}, {}},
        {{"units", "-"}, {"-v", "-q", "--verbose", "--quiet"}, {"-H"}},
        {{"export", "--"}, {"--verbose", "--quiet"}, {"--decode"}},
        {{"udev-rules", "--"}, {"--quiet"}, {"--verbose"}},
        {{"mu"}, {"multipath-conf"}, {"mode-sense"}},
        {{"multipath-conf", "--"}, {"--alias", "--jobs", "--sysfs-root", "--output"}, {"--json"}},
        {{"multipath-conf", "--alias", ""}, {}, {"liba.so"}},
        {{"help", "ca"}, {"capture"}, {}},
        {{"--plugin", ""}, {"liba.so", "sub"}, {"notes.txt", "sg0.profile"}},
        {{"--plugin-dir", ""}, {"sub"}, {"liba.so"}},
        {{"check", "s"}, {"sg0.profile", "sub"}, {"scan"}},
        {{"-j", ""}, {}, {"liba.so", "scan"}},
        {{"mode-sense", "--page", ""}, {}, {"liba.so"}},
    };
    for (const auto &c : cases) {
        // The quotes make an empty last word visible in a failure, as in '--plugin' ''.
        std::string shown;
        for (const auto &w : c.words)
            shown += "'" + w + "' ";
        SCOPED_TRACE(shown);
        V got = complete(c.words, dir.path());
        for (const auto &w : c.want)
            EXPECT_TRUE(std::count(got.begin(), got.end(), w)) << w;
        for (const auto &w : c.unwant)
            EXPECT_FALSE(std::count(got.begin(), got.end(), w)) << w;
    }
}

// The zsh completion reads the same option rows as the bash one: for every
// subcommand both take the same options with the same value names from the
// program's help, and what zsh is given to complete follows from them.
const std::string kBashCompletion = DDL_SOURCE_DIR "/packaging/ddl-discover.bash-completion";
const std::string kZshCompletion = DDL_SOURCE_DIR "/packaging/ddl-discover.zsh-completion";

// Empty when neither path can be executed; REQUIRE_ZSH turns that into a skip or a failure.
std::string zsh() {
    for (const char *z : {"/usr/bin/zsh", "/bin/zsh"})
        if (access(z, X_OK) == 0)
            return z;
    return "";
}

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in,
// which has to be the test itself. It also declares var there. With CI set in the environment a
// missing zsh fails the test, so that the checks cannot drop out unnoticed.
#define REQUIRE_ZSH(var)                                                                           \
    const std::string var = zsh();                                                                 \
    if (var.empty()) {                                                                             \
        if (std::getenv("CI"))                                                                     \
            FAIL() << "zsh is missing: scripts/install-deps installs it";                          \
        GTEST_SKIP() << "zsh is missing: scripts/install-deps installs it";                        \
    }

// A helper function of a completion file, run by its shell: its output.
std::string helper(const std::string &shell, const std::string &file, const std::string &fn,
                   const std::string &sub) {
    // Both flags keep the user's startup files from changing what the functions do.
    std::string flags = shell.ends_with("zsh") ? "-f" : "--norc";
    // "sh" fills $0, so the completion file is $1 and the function gets the program and the
    // subcommand. An empty sub asks for the options of the program without a subcommand.
    RunResult r = run(
        {shell, flags, "-c", "source \"$1\"; " + fn + " \"$2\" \"$3\"", "sh", file, kHost, sub});
    EXPECT_EQ(r.status, 0) << fn << " " << sub << ": " << r.err;
    EXPECT_EQ(r.err, "") << fn << " " << sub;
    return r.out;
}

TEST(Completion, ZshTakesTheOptionRowsBashTakes) {
    REQUIRE_ZSH(z);
    // Bash's answer is the reference: the zsh list must equal it byte for byte, order included.
    std::string commands = helper("/bin/bash", kBashCompletion, "_ddl_discover_commands", "");
    EXPECT_EQ(helper(z, kZshCompletion, "_ddl_discover_commands", ""), commands);
    std::vector<std::string> subs = {""};
    for (std::size_t at = 0, nl; (nl = commands.find('\n', at)) != std::string::npos; at = nl + 1)
        if (commands.substr(at, nl - at) != "help")
            subs.push_back(commands.substr(at, nl - at));
    // Guards against a list cut short, with which the loop below would pass having compared
    // little. The empty entry counts, so at least five subcommands are needed.
    ASSERT_GT(subs.size(), 5u) << commands;
    for (const auto &sub : subs) {
        SCOPED_TRACE(sub);
        std::string bash = helper("/bin/bash", kBashCompletion, "_ddl_discover_options", sub);
        // A bash row is the option, a space and the value's name, with "-" for an option that
        // takes no value.
        EXPECT_NE(bash.find("--help -\n"), std::string::npos) << bash;
        // zsh's rows: OPTION, VALUE-NAME and a description, tab-separated.
        std::string rows = helper(z, kZshCompletion, "_ddl_discover_options", sub), same;
        // Each zsh row is rewritten in bash's form: --page, tab, PAGE, tab, description becomes
        // "--page PAGE". Descriptions are left out of the comparison but must not be empty.
        for (std::size_t at = 0, nl; (nl = rows.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string row = rows.substr(at, nl - at);
            // With no tab at all t1 is npos, t1 + 1 wraps to 0 and the second search finds nothing
            // either, so the check of t2 covers both.
            std::size_t t1 = row.find('\t'), t2 = row.find('\t', t1 + 1);
            ASSERT_NE(t2, std::string::npos) << row;
            EXPECT_GT(row.size(), t2 + 1) << "no description: " << row;
            same += row.substr(0, t1) + " " + row.substr(t1 + 1, t2 - t1 - 1) + "\n";
        }
        EXPECT_EQ(same, bash);
    }
}

// What _ddl_discover hands zsh's completion system (_arguments, compadd),
// for the words typed so far.
std::string zsh_completion(const std::string &z, const std::vector<std::string> &words) {
    std::vector<std::string> argv = {
        z,
        "-f",
        "-c",
        "source \"$1\"; shift; _arguments() { print -rl -- \"$@\" }; "
        "compadd() { [[ $1 == -a ]] && print -rl -- compadd ${(P)2} }; words=(\"$@\"); "
        "CURRENT=$#; _ddl_discover",
        "zsh",
        kZshCompletion,
        kHost};
    argv.insert(argv.end(), words.begin(), words.end());
    RunResult r = run(argv);
    EXPECT_EQ(r.err, "");
    return r.out;
}

TEST(Completion, ZshCompletesValuesByTheirNames) {
    REQUIRE_ZSH(z);
    // Entries are beginnings of lines, so "*--columns=" matches whatever follows it. In an
    // _arguments specification the leading * lets the option be repeated, the brackets hold its
    // description, and after them come the value's name and what completes it: _files for files,
    // -/ for folders only, a blank for nothing. A colon inside a description has to be escaped.
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> lines;  // all of these given
        std::vector<std::string> unwant; // none of these
    } cases[] = {
        {{""},
         {"*--json[one JSON document instead of the tables (format 1; its]",
          "*--plugin=[load this plug-in (repeatable); the plug-ins named so,]:PATH:_files -g "
          "\"*.so\"",
          "*--plugin-dir=[load the *.so plug-ins of this folder too, in name order]:DIR:_files -/",
          "*-j+[examine N paths at a time (1 to 1024, decimal; default\\:]:N: ",
          "*--sysfsroot=[the same as --sysfs-root]:DIR:_files -/", "*--columns=", "1: :->first",
          "*:path:_files"},
         {"*--check"}},
        {{"mode-sense", ""},
         {"*--page=[the mode page (0x00 to 0x3f, or decimal; 0x3f for all)]:PAGE: ",
          "*-o+[write the output to FILE, replaced atomically (a file]:FILE:_files",
          "*:path:_files"},
         {"*--check[", "1: :->first"}},
        {{"units", "--"}, {"*--check["}, {"*--columns="}},
        {{"help", ""}, {"compadd", "capture", "multipath-conf"}, {"*:path:_files"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words[0]);
        // The line end in front lets the first line be matched like the others.
        std::string out = "\n" + zsh_completion(z, c.words);
        for (const auto &l : c.lines)
            EXPECT_NE(out.find("\n" + l), std::string::npos) << l << out;
        for (const auto &l : c.unwant)
            EXPECT_EQ(out.find("\n" + l), std::string::npos) << l << out;
    }
}

} // namespace
