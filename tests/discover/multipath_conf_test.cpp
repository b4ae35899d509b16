// The multipath.conf fragment, in process, from logical units made in the
// test: which units get a multipath subsection, what it says, why the others
// are left out, and the aliases a template gives or refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex.h>
#include <regex>
#include <string>
#include <vector>

#include "discover_test_util.h"
#include "host/forms/multipath_conf.h"
#include "records.h"
#include "test_util.h"

namespace {

// The default LUN serial in unit() is this WWID without its leading 3 and in upper case, so an
// expected text shows which of the two was written where.
const std::string kWwid = "36006016012345600a1b2c3d4e5f60010";

// The H:C:T:L goes into the device names too, which keeps the paths of one unit apart. GivenPath
// gets the address of the entry, so ddlt::entry must return a reference to something that outlives
// this call.
ddlt::GivenPath kernel_path(const std::string &hctl, bool owner, const std::string &wwid = kWwid) {
    ddl::DeviceNames names;
    names.hctl = ddlt::hctl(hctl);
    names.block = "/dev/sd-" + hctl;
    return {&ddlt::entry("/dev/sg-" + hctl, names), owner, wwid};
}

// No DeviceNames are given, so the entry has no H:C:T:L from which a pattern could be made. It
// still carries kWwid, so a unit with a profile in it is never left out because the profile lacks
// a WWID.
ddlt::GivenPath profile_path(const std::string &file, bool owner) {
    return {&ddlt::entry(file), owner, kWwid};
}

// The WWID of the unit and those of its paths are set apart: a test that wants another WWID
// throughout has to pass it to both, and one that wants a disagreement changes a single path. The
// slash in the array type "A/P" is fine in a comment line but refused in an alias.
ddl::LogicalUnit unit(const std::vector<ddlt::GivenPath> &paths, const std::string &wwid = kWwid,
                      const std::string &lun = "6006016012345600A1B2C3D4E5F60010") {
    ddl::LogicalUnit u;
    u.cabinet_serial = "APM00012345678";
    u.lun_serial = lun;
    u.plugin = "libortolan";
    u.array_type = "A/P";
    u.wwid = wwid;
    ddlt::add_paths(u, paths);
    return u;
}

// Serves the inputs that must succeed, and also expects that nothing is reported on success. The
// checks are EXPECT and not ASSERT because ASSERT can only be used in a function that returns
// void.
std::string fragment(const std::vector<ddl::LogicalUnit> &units, const std::string &alias = "") {
    ddl::MultipathConfOptions o;
    o.alias_template = alias;
    std::string out, err;
    EXPECT_TRUE(ddl::format_multipath_conf(units, o, out, err)) << err;
    EXPECT_EQ(err, "");
    return out;
}

// The text between "multipaths {" and its closing brace.
std::string section(const std::string &text) {
    // The newline in front ties the match to the start of a line, so a mention of the word inside
    // a header comment is not taken for the section.
    std::size_t at = text.find("\nmultipaths {\n");
    EXPECT_NE(at, std::string::npos) << text;
    // 14 is the length of the text searched for, both newlines included: 1 + 10 + 1 + 1 + 1.
    std::size_t body = at + 14;
    // The brace that closes the section has to be the very last line, which lets the body be cut
    // out by length. An empty section gives "".
    EXPECT_EQ(text.substr(text.size() - 2), "}\n") << text;
    return text.substr(body, text.size() - 2 - body);
}

TEST(MultipathConf, HctlRegexMatchesThatPathAlone) {
    struct Case {
        // Letters, digits and colons stay as they are, and other characters go into a bracket of
        // their own, where a dot, star or backslash is literal. A "]" is literal as the first
        // character in a bracket, hence "[]]". The "^" takes a backslash instead, since "[^" would
        // begin a negated set.
        std::string hctl, re;
    } cases[] = {
        {"1:0:0:1", "^1:0:0:1$"},
        {"10:0:3:16384", "^10:0:3:16384$"},
        {"1.0 x", "^1[.]0[ ]x$"},
        {"a^b]c\\d*", "^a\\^b[]]c[\\]d[*]$"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ddl::hctl_regex(c.hctl), c.re) << c.hctl;

    // Read as a POSIX expression, basic or extended, that may match anywhere
    // in the "H:C:T:L" text (the C library's own, as multipath-tools uses).
    struct Match {
        std::string hctl, other;
        // Without the anchors "1:0:0:1" would be found inside "11:0:0:12", and without the bracket
        // the dot of "1.0:0:1" would match the x of "1x0:0:1". In the last row the right text
        // stands after a newline: "^" must match at the start of the whole text only, not at the
        // start of a line.
        bool matches;
    } matches[] = {
        {"1:0:0:1", "1:0:0:1", true},
        {"1:0:0:1", "11:0:0:12", false},
        {"1:0:0:1", "1:0:0:10", false},
        {"1:0:0:1", "21:0:0:1", false},
        {"1.0:0:1", "1x0:0:1", false},
        {"1.0:0:1", "1.0:0:1", true},
        {"a^b]c\\d*", "a^b]c\\d*", true},
        {"a^b]c\\d*", "a^b]c\\dd", false},
        {"2:0:0:0", "12:0:0:0\n2:0:0:0", false},
    };
    for (const auto &m : matches) {
        // A flag of 0 selects the basic syntax. The same pattern has to mean the same in both, so
        // it may not use an operator that only one of them knows.
        for (int flavour : {0, REG_EXTENDED}) {
            regex_t re;
            // This has to be an ASSERT: regexec on an expression that failed to compile is
            // undefined.
            ASSERT_EQ(regcomp(&re, ddl::hctl_regex(m.hctl).c_str(), flavour | REG_NOSUB), 0)
                << m.hctl;
            // regexec returns 0 for a match. REG_NOSUB was given, so no match positions are asked
            // for.
            EXPECT_EQ(regexec(&re, m.other.c_str(), 0, nullptr, 0) == 0, m.matches)
                << m.hctl << " in " << m.other << (flavour ? " (extended)" : " (basic)");
            // regcomp allocates memory on each pass, which has to be released before re goes out
            // of scope.
            regfree(&re);
        }
    }
}

TEST(MultipathConf, OwnerPathsGetTheHigherPriority) {
    struct Case {
        const char *what;
        std::vector<ddlt::GivenPath> paths;
        // Each kernel path adds its pattern and a priority, 50 for an owner and 10 for another, in
        // the order the paths were given and not sorted by owner. The counts cover the same paths:
        // in the last case the unit has three, but the profile is in neither number, so it reads
        // "1 owner path, 1 other".
        std::string prio_args, counts;
    } cases[] = {
        {"an owner and another",
         {kernel_path("0:0:1:0", true), kernel_path("1:0:1:0", false)},
         "hbtl ^0:0:1:0$ 50 ^1:0:1:0$ 10",
         "1 owner path, 1 other"},
        {"owners and others mixed, in scan order",
         {kernel_path("3:0:0:7", false), kernel_path("2:0:0:7", true),
          kernel_path("5:0:0:7", false), kernel_path("4:0:0:7", true)},
         "hbtl ^3:0:0:7$ 10 ^2:0:0:7$ 50 ^5:0:0:7$ 10 ^4:0:0:7$ 50",
         "2 owner paths, 2 other"},
        {"every path an owner",
         {kernel_path("0:0:0:1", true), kernel_path("1:0:0:1", true)},
         "hbtl ^0:0:0:1$ 50 ^1:0:0:1$ 50",
         "2 owner paths, 0 other"},
        {"a profile beside two kernel paths is not named",
         {kernel_path("0:0:1:0", true), profile_path("examples/devices/x", false),
          kernel_path("1:0:1:0", false)},
         "hbtl ^0:0:1:0$ 50 ^1:0:1:0$ 10",
         "1 owner path, 1 other"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string got = section(fragment({unit(c.paths)}));
        // The whole section is compared, so the order of the keys and the tabs count too. An alias
        // line would also fail here, since no template was given.
        EXPECT_EQ(got, "\t# cabinet APM00012345678 LUN 6006016012345600A1B2C3D4E5F60010 "
                       "(libortolan, A/P): " +
                           c.counts +
                           "\n"
                           "\tmultipath {\n"
                           "\t\twwid " +
                           kWwid +
                           "\n"
                           "\t\tpath_grouping_policy group_by_prio\n"
                           "\t\tprio weightedpath\n"
                           "\t\tprio_args \"" +
                           c.prio_args +
                           "\"\n"
                           "\t\tfailback immediate\n"
                           "\t}\n");
        // Nothing that multipath-tools' table decides for the array.
        for (const char *key : {"hardware_handler", "path_checker", "no_path_retry", "features",
                                "path_selector", "detect_prio"})
            EXPECT_EQ(got.find(key), std::string::npos) << key;
    }
}

TEST(MultipathConf, AUnitLeftOutIsNamedWithTheReason) {
    struct Case {
        const char *what;
        ddl::LogicalUnit unit;
        // Most units here have one fault and are otherwise fit to be written. "profiles only" has
        // several, as it also lacks an owner among its kernel paths, and so pins down which reason
        // is given first. A path with an empty WWID beside one that has a WWID counts as a
        // disagreement and is reported as "none"; only when the unit and its paths all lack one
        // does the reason become "no WWID".
        std::string reason;
    } cases[] = {
        {"one path", unit({kernel_path("0:0:1:0", true)}), "one path only"},
        {"no owner path", unit({kernel_path("0:0:1:0", false), kernel_path("1:0:1:0", false)}),
         "no owner path among its kernel paths"},
        {"the owner is a profile",
         unit({profile_path("spa", true), kernel_path("0:0:1:0", false),
               kernel_path("1:0:1:0", false)}),
         "no owner path among its kernel paths"},
        {"no WWID", unit({kernel_path("0:0:1:0", true, ""), kernel_path("1:0:1:0", false, "")}, ""),
         "no WWID: the kernel gives none for its paths"},
        {"profiles only", unit({profile_path("spa", true), profile_path("spb", false)}),
         "its paths are device profiles, no kernel devices: no H:C:T:L for multipath"},
        {"one kernel path and a profile",
         unit({kernel_path("0:0:1:0", true), profile_path("spb", false)}),
         "one kernel path only (the others are device profiles)"},
        {"paths that disagree on the WWID",
         unit({kernel_path("0:0:1:0", true), kernel_path("1:0:1:0", false, "3600a0b8")}),
         "its paths disagree on the WWID: 1:0:1:0 gives 3600a0b8, another " + kWwid},
        {"a path without the WWID the others give",
         unit({kernel_path("0:0:1:0", true), kernel_path("1:0:1:0", false, "")}),
         "its paths disagree on the WWID: 1:0:1:0 gives none, another " + kWwid},
        {"a WWID multipath.conf cannot carry",
         unit({kernel_path("0:0:1:0", true, "t10.A B"), kernel_path("1:0:1:0", false, "t10.A B")},
              "t10.A B"),
         "its WWID \"t10.A B\" cannot be written in multipath.conf"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ddl::left_out_reason(c.unit, false), c.reason);
        // The section must be exactly this one comment line, so the unit has no multipath
        // subsection besides.
        EXPECT_EQ(section(fragment({c.unit})),
                  "\t# left out: cabinet APM00012345678 LUN 6006016012345600A1B2C3D4E5F60010 "
                  "(libortolan, A/P): " +
                      c.reason + "\n");
    }

    // Two units that give one WWID would be one map: neither is written.
    ddl::LogicalUnit a = unit({kernel_path("0:0:1:0", true), kernel_path("1:0:1:0", false)});
    // Its paths and serial differ from those of a, and either unit alone would be written. Only
    // the shared kWwid keeps them out.
    ddl::LogicalUnit b =
        unit({kernel_path("0:0:2:0", true), kernel_path("1:0:2:0", false)}, kWwid, "OTHER");
    std::string both = section(fragment({a, b}));
    EXPECT_EQ(both.find("multipath {"), std::string::npos) << both;
    EXPECT_NE(both.find("LUN OTHER (libortolan, A/P): another unit gives the same WWID"),
              std::string::npos)
        << both;

    // Serials are shown on their one comment line whatever they hold.
    ddl::LogicalUnit odd = unit({kernel_path("0:0:1:0", true)}, kWwid, "L\n}\x01\xff");
    // The newline becomes the four characters \x0a, as do the other unprintable bytes in their
    // turn, while "}" stays. Written raw, the newline would end the comment and the brace would
    // close the multipaths section early.
    EXPECT_NE(fragment({odd}).find("LUN L\\x0a}\\x01\\xff (libortolan"), std::string::npos);
}

TEST(MultipathConf, HeaderSaysWhatMadeItAndHowToRefreshItAndNothingChanges) {
    // One unit that is written and one left out for its single path, so the checks below run over
    // both kinds of output.
    std::vector<ddl::LogicalUnit> units = {
        unit({kernel_path("0:0:1:0", true), kernel_path("1:0:1:0", false)}),
        unit({kernel_path("0:0:2:0", true)}, "3600a0b8", "ONE")};
    std::string text = fragment(units);
    // A second run over the same units must give the same bytes, so nothing may depend on the
    // clock or on state kept between calls.
    EXPECT_EQ(text, fragment(units));
    // rfind with position 0 looks at the start of the text only, so this is a test for a prefix.
    EXPECT_EQ(text.rfind("# multipath.conf fragment made by ddl-discover ", 0), 0u) << text;
    EXPECT_NE(text.find("\n#   ddl-discover multipath-conf -o "
                        "/etc/multipath/conf.d/ddl-discover.conf\n#   multipathd reconfigure\n"),
              std::string::npos)
        << text;
    // Looks for a time of day or a date of this century. The H:C:T:L numbers of the units above
    // have one digit each; three neighbouring numbers of two digits, as in 10:11:12:0, would be
    // taken for a time.
    EXPECT_FALSE(std::regex_search(text, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}|20[0-9]{2}-")))
        << text;
    // The refresh keeps the alias template (its bytes need no more quoting).
    EXPECT_NE(fragment(units, "{cabinet}-{lun}")
                  .find("\n#   ddl-discover multipath-conf --alias '{cabinet}-{lun}' -o "
                        "/etc/multipath/conf.d/ddl-discover.conf\n"),
              std::string::npos);
    // No unit at all: an empty section, still valid.
    EXPECT_EQ(section(fragment({})), "");
}

TEST(MultipathConf, AliasesFromTheTemplate) {
    ddl::LogicalUnit u = unit({kernel_path("0:0:1:0", true), kernel_path("1:0:1:0", false)});
    // The slash of the default "A/P" would make the {array_type} row below fail.
    u.array_type = "AP";
    struct Case {
        std::string tmpl, alias;
    } cases[] = {
        {"{cabinet}-{lun}", "APM00012345678-6006016012345600A1B2C3D4E5F60010"},
        {"mp_{wwid}", "mp_" + kWwid},
        {"{plugin}.{array_type}@x+y=z:", "libortolan.AP@x+y=z:"},
        {"fixed", "fixed"},
    };
    for (const auto &c : cases) {
        std::string err;
        // An empty string means that the template is accepted; otherwise the string is the
        // message.
        EXPECT_EQ(ddl::check_alias_template(c.tmpl), "") << c.tmpl;
        EXPECT_EQ(ddl::unit_alias(c.tmpl, u, err), c.alias) << c.tmpl;
        EXPECT_EQ(err, "");
        // The alias has to stand directly below the WWID, in the same subsection.
        EXPECT_NE(fragment({u}, c.tmpl).find("\t\twwid " + kWwid + "\n\t\talias " + c.alias + "\n"),
                  std::string::npos);
    }
    // A unit left out gets no alias, and so cannot clash.
    ddl::LogicalUnit single = unit({kernel_path("0:0:2:0", true)}, "3600a0b8", "ONE");
    // "fixed" gives any unit the same name, so the call succeeds only if the unit left out is not
    // compared. First and last occurrence at one position mean that there is no second alias line.
    EXPECT_EQ(fragment({u, single}, "fixed").find("alias fixed"),
              fragment({u, single}, "fixed").rfind("alias fixed"));
}

TEST(MultipathConf, AliasesThatAreNotSafeAreRefused) {
    struct Template {
        // The part of the message that names the culprit. Unprintable bytes must appear escaped, a
        // tab as \x09, and a field that is not known or not closed is quoted from its opening
        // brace.
        std::string tmpl, says;
    } templates[] = {
        {"", "empty"},
        {"a b", "' '"},
        {"a\"b", "'\"'"},
        {"a#b", "'#'"},
        {"a/b", "'/'"},
        {"a\tb", "'\\x09'"},
        {"a\x7f", "'\\x7f'"},
        {"{cabinet", "\"{cabinet\" is no field"},
        {"x}", "'}'"},
        {"{serial}", "\"{serial}\" is no field"},
        {"{}", "\"{}\" is no field"},
    };
    for (const auto &t : templates) {
        std::string why = ddl::check_alias_template(t.tmpl);
        EXPECT_EQ(why.rfind("--alias: ", 0), 0u) << t.tmpl << ": " << why;
        EXPECT_NE(why.find(t.says), std::string::npos) << t.tmpl << ": " << why;
        // Refused even with no unit to name, since the header shows it.
        ddl::MultipathConfOptions o{t.tmpl};
        std::string out, err;
        // An empty template is an error to check_alias_template, but in the options it means that
        // no aliases are wanted, so formatting with it would succeed.
        if (!t.tmpl.empty()) {
            EXPECT_FALSE(ddl::format_multipath_conf({}, o, out, err)) << t.tmpl;
            EXPECT_EQ(err, why);
        }
    }

    ddl::LogicalUnit u = unit({kernel_path("0:0:1:0", true), kernel_path("1:0:1:0", false)});
    struct Result {
        std::string tmpl;
        // These templates have a valid form and fail only once the values of the unit are filled
        // in. Braces within a value are refused and not read as a field. For the length, "x" and
        // 127 times "L" make 128 bytes, one more than a name may have.
        std::string lun, says;
    } results[] = {
        {"{array_type}", "L1", "{array_type} of the unit cabinet APM00012345678 LUN L1 is \"A/P\""},
        {"{lun}", "L 1", "{lun} of the unit cabinet APM00012345678 LUN L 1 is \"L 1\""},
        {"{lun}", "L#1", "is \"L#1\""},
        {"{lun}", "{L}", "is \"{L}\""},
        {"{lun}", "", "gets an empty alias"},
        {"x{lun}", std::string(127, 'L'),
         "gets an alias of 128 bytes; a map's name has at most 127"},
    };
    for (const auto &r : results) {
        ddl::LogicalUnit v = u;
        v.lun_serial = r.lun;
        ddl::MultipathConfOptions o{r.tmpl};
        // The marker shows that a refusal neither clears nor partly fills the output.
        std::string out = "untouched", err;
        EXPECT_FALSE(ddl::format_multipath_conf({v}, o, out, err)) << r.tmpl;
        EXPECT_EQ(out, "untouched");
        EXPECT_NE(err.find(r.says), std::string::npos) << err;
    }

    // Two units named alike: refused, both named.
    ddl::LogicalUnit w =
        unit({kernel_path("0:0:2:0", true, "3600a0b8"), kernel_path("1:0:2:0", false, "3600a0b8")},
             "3600a0b8", "L2");
    // Both units have the cabinet serial that unit() sets, so this template names them alike.
    // Their WWIDs differ, so neither is left out before the names are compared.
    ddl::MultipathConfOptions o{"{cabinet}"};
    std::string out, err;
    EXPECT_FALSE(ddl::format_multipath_conf({u, w}, o, out, err));
    EXPECT_NE(err.find("LUN 6006016012345600A1B2C3D4E5F60010 and cabinet APM00012345678 LUN L2 "
                       "would both be named APM00012345678"),
              std::string::npos)
        << err;
    EXPECT_EQ(out, "");
}

// multipath-tools reads the fragment as it is meant: check-multipath-conf
// gives it to `multipath -t` in a mount namespace of its own, which shows
// the multipaths section it parsed, or says what it could not parse.
TEST(MultipathConf, MultipathToolsReadsItWithoutAWord) {
    // Hosts 0 and 10, and 1 and 11, give paths where one H:C:T:L is the tail of the other:
    // unanchored, the pattern for 0:0:1:0 would also match 10:0:1:0.
    ddl::LogicalUnit a = unit({kernel_path("0:0:1:0", true), kernel_path("1:0:1:0", false),
                               kernel_path("10:0:1:0", false), kernel_path("11:0:1:0", true)});
    a.array_type = "AP";
    ddl::LogicalUnit b =
        unit({kernel_path("2:0:0:3", false, "3600a0b8"), kernel_path("3:0:0:3", true, "3600a0b8")},
             "3600a0b8", "SV00000001AB");
    b.array_type = "APF";
    // The serial is full of characters that mean something in the configuration syntax. With one
    // path the unit appears only in a comment, so the alias template is not applied to it.
    ddl::LogicalUnit left = unit({kernel_path("4:0:0:0", true)}, "3600a0b9", "L}\"#!{");
    // The unit left out stands in the middle, so its comment line has to be skipped between two
    // subsections.
    std::string text = fragment({a, left, b}, "{cabinet}-{lun}.{array_type}");
    zqt::TempDir dir;
    zqt::write_file(dir.file("ddl-discover.conf"), text);
    ddlt::RunResult r = ddlt::run({DDL_CHECK_MULTIPATH_CONF, dir.file("ddl-discover.conf")});
    // Status 2 is taken to mean that the check could not be made here. On a developer's machine
    // that skips the test, but where CI is set, to whatever value, it fails, so that the check
    // cannot drop out unnoticed.
    if (r.status == 2) {
        if (std::getenv("CI"))
            FAIL() << r.err;
        GTEST_SKIP() << r.err;
    }
    EXPECT_EQ(r.status, 0) << r.err << text;
    EXPECT_EQ(r.err, "");
    // This is the section as multipath prints it back, not as it was written: the values are
    // quoted, including the WWID that the fragment writes bare, and the comment of the unit left
    // out is gone.
    EXPECT_EQ(r.out,
              "multipaths {\n"
              "\tmultipath {\n"
              "\t\twwid \"" +
                  kWwid +
                  "\"\n"
                  "\t\talias \"APM00012345678-6006016012345600A1B2C3D4E5F60010.AP\"\n"
                  "\t\tpath_grouping_policy \"group_by_prio\"\n"
                  "\t\tprio \"weightedpath\"\n"
                  "\t\tprio_args \"hbtl ^0:0:1:0$ 50 ^1:0:1:0$ 10 ^10:0:1:0$ 10 ^11:0:1:0$ 50\"\n"
                  "\t\tfailback \"immediate\"\n"
                  "\t}\n"
                  "\tmultipath {\n"
                  "\t\twwid \"3600a0b8\"\n"
                  "\t\talias \"APM00012345678-SV00000001AB.APF\"\n"
                  "\t\tpath_grouping_policy \"group_by_prio\"\n"
                  "\t\tprio \"weightedpath\"\n"
                  "\t\tprio_args \"hbtl ^2:0:0:3$ 10 ^3:0:0:3$ 50\"\n"
                  "\t\tfailback \"immediate\"\n"
                  "\t}\n"
                  "}\n");
}

} // namespace
