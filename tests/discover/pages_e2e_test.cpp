// The built program's device pages (-H, --decode, --json) and its -v and
// -q, run on the example device profiles as an administrator would.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "discover_test_util.h"

namespace {

using ddlt::RunResult;
// The built program's path, a macro set by the build; host() puts it first in each command line.
const std::string kHost = DDL_DISCOVER;

// The arguments come by value, so inserting the program name changes only this copy. Cases below
// rely on that when they read c.args.back() or reuse c.args after a run.
RunResult host(std::vector<std::string> args) {
    args.insert(args.begin(), kHost);
    return ddlt::run(args);
}

// A plain substring search, case and spacing included: false means the part stands nowhere in the
// text.
bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Each case runs the program once and looks up one decoded field by JSON pointer, after checking
// the members every document shares. The last argument must be the profile, since it is compared
// with the document's path.
TEST(DevicePages, JsonForEachPageParsesAndHoldsTheFields) {
    ddlt::TraceLock lock;
    const std::string spa = ddlt::example("dgc-lun0-spa");
    struct Case {
        // The expected value is compared with the field's compact dump, so its type counts: 43 is
        // a number (page 0x2b), while a string keeps its quotes. The list [0,131,208] is pages
        // 0x00, 0x83 and 0xd0.
        std::vector<std::string> args;
        std::string pointer, value; // a decoded field, as JSON text
    } cases[] = {
        {{"inquiry", "--json", spa}, "/decoded/vendor", "\"DGC\""},
        {{"inquiry", "--json", spa}, "/decoded/flags/CMDQUE", "true"},
        {{"inquiry", "--json", "--vpd", "0x00", ddlt::example("lsi-lun0-path1")},
         "/decoded/supported_pages",
         "[0,131,208]"},
        {{"inquiry", "--json", "--vpd", "0x80", spa},
         "/decoded/serial_number",
         "\"APM00012345678\""},
        {{"inquiry", "--json", "--vpd", "0x83", spa},
         "/decoded/designators/0/type_name",
         "\"NAA\""},
        {{"inquiry", "--json", "--vpd", "0x83", spa},
         "/decoded/designators/0/value",
         "\"0x6006016012345600a1b2c3d4e5f60010\""},
        {{"inquiry", "--json", "--vpd", "0x83", spa},
         "/decoded/designators/2/type_name",
         "\"Target port group\""},
        {{"mode-sense", "--json", "--page", "0x3f", spa}, "/decoded/pages/1/page", "43"},
        {{"mode-sense", "--json", "--page", "0x26", spa},
         "/decoded/header/block_descriptor_length",
         "8"},
    };
    for (const Case &c : cases) {
        RunResult r = host(c.args);
        // Stops the test before parsing, because output that is not JSON would throw and hide the
        // program's own message.
        ASSERT_EQ(r.status, 0) << r.err;
        nlohmann::json j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["format"], 1);
        EXPECT_EQ(j["path"], c.args.back());
        EXPECT_TRUE(j["error"].is_null());
        // Two hex digits for each byte read, with nothing between them: a length of 36 needs 72
        // characters.
        EXPECT_EQ(j["raw"].get<std::string>().size(), 2 * j["length"].get<std::size_t>());
        // at() throws when the pointer leads nowhere, so a missing field fails the test rather
        // than reading as null.
        EXPECT_EQ(j.at(nlohmann::json::json_pointer(c.pointer)).dump(), c.value) << c.pointer;
    }
    // A read that fails: a document with the error, the message, status 1.
    RunResult bad = host({"inquiry", "--json", "--vpd", "0x80", ddlt::example("lsi-lun0-path1")});
    // A failed read ends with status 1; the refused pair of options at the end of this test ends
    // with 2.
    EXPECT_EQ(bad.status, 1);
    nlohmann::json j = nlohmann::json::parse(bad.out);
    EXPECT_TRUE(has(j["error"].get<std::string>(), "INVALID FIELD IN CDB (24h/00h)"));
    EXPECT_TRUE(j["decoded"].is_null());
    EXPECT_TRUE(has(bad.err, "INVALID FIELD IN CDB"));
    // The JSON document holds the bytes and the fields: no other form with it.
    EXPECT_EQ(host({"inquiry", "--json", "-H", spa}).status, 2);
}

TEST(DevicePages, HexDumpAndDecodedTextAsSg3UtilsShowThem) {
    ddlt::TraceLock lock;
    const std::string spa = ddlt::example("dgc-lun0-spa");
    RunResult hex = host({"inquiry", "-H", spa});
    ASSERT_EQ(hex.status, 0) << hex.err;
    // rfind from position 0 can match only at the start, so the dump must open with this line.
    // Bytes 44 47 43 show as DGC, and the five blanks (20) after them are left off the end of the
    // text column.
    EXPECT_EQ(hex.out.rfind(" 00     00 00 04 12 2b 00 00 02  44 47 43 20 20 20 20 20    "
                            "....+...DGC\n",
                            0),
              0u)
        << hex.out;
    // Both forms are asked for at once and both must be in the one output: the decoded
    // designators, and a dump whose header gives page 83 and length 0x24, 36 bytes.
    RunResult both = host({"inquiry", "--decode", "-H", "--vpd", "0x83", spa});
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_TRUE(has(both.out, "designator type: NAA,  code set: Binary\n")) << both.out;
    EXPECT_TRUE(has(both.out, "association: Target port\n")) << both.out;
    EXPECT_TRUE(has(both.out, " 00     00 83 00 24")) << both.out;
    // Page 0x3f asks for all mode pages, so one read must yield headings for both 0x26 and 0x2b.
    RunResult mode = host({"mode-sense", "--decode", "--page", "0x3f", spa});
    ASSERT_EQ(mode.status, 0) << mode.err;
    EXPECT_TRUE(has(mode.out, "page 0x26: PS=0 SPF=0, page length 10\n")) << mode.out;
    EXPECT_TRUE(has(mode.out, "page 0x2b: PS=0 SPF=0, page length 10\n")) << mode.out;
}

// Runs the same scan with and without -v, then matches trace lines by profile path, command bytes
// and outcome. The rest of a line is left unchecked because the duration differs from run to run.
TEST(Verbosity, VerboseTracesEveryCommandOfTheScanThePluginsToo) {
    ddlt::TraceLock lock;
    const std::string dir = DDL_EXAMPLES_DIR;
    RunResult plain = host({"-j", "1", dir});
    RunResult traced = host({"-v", "-j", "1", dir});
    // The output is the same; only standard error gains the trace.
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_EQ(traced.status, plain.status);
    // Shows that the trace comes from -v alone; otherwise the matches below would prove nothing
    // about the option.
    EXPECT_FALSE(has(plain.err, " cdb: "));
    for (const char *name : {"dgc-lun0-spa", "lsi-lun0-path1", "other-vendor"})
        EXPECT_TRUE(has(traced.err, "ddl-discover: " + ddlt::example(name) +
                                        ": Inquiry cdb: 12 00 00 00 24 00: Good, "))
            << name << "\n"
            << traced.err;
    // libortolan's own copy of the pass-through: its MODE SENSE of page 0x26.
    EXPECT_TRUE(has(traced.err, ddlt::example("dgc-lun0-spa") +
                                    ": Mode sense(6) cdb: 1a 08 26 00 04 00: Good, "))
        << traced.err;
    // A "fail" record, and a page a profile does not give, in words.
    EXPECT_TRUE(has(traced.err, ddlt::example("lsi-vpd-fails") +
                                    ": Inquiry cdb: 12 01 d0 00 24 00: failed: Input/output error"))
        << traced.err;
    RunResult capture = host({"capture", "-v", ddlt::example("lsi-vpd-fails")});
    EXPECT_TRUE(
        has(capture.err, "Check Condition, Illegal Request, Invalid field in cdb (24h/00h)"))
        << capture.err;
    // Every line of the trace is whole and ends with its duration.
    std::istringstream lines(traced.err);
    std::string line;
    while (std::getline(lines, line)) {
        // Standard error also carries lines that are not trace, which are passed over. A line that
        // holds " cdb: " has at least six characters, so taking its last three cannot underflow.
        if (has(line, " cdb: ")) {
            EXPECT_EQ(line.substr(line.size() - 3), " ms") << line;
        }
    }

    // The diagnostic subcommands and export trace theirs.
    struct Case {
        std::vector<std::string> args;
        std::string part;
    } cases[] = {
        {{"inquiry", "-v", "--vpd", "0x83", ddlt::example("dgc-lun0-spa")},
         "Inquiry cdb: 12 01 83 00"},
        {{"mode-sense", "-v", "--page", "0x2b", ddlt::example("dgc-lun0-spa")},
         "Mode sense(6) cdb: 1a 00 2b 00"},
        {{"export", "-v", ddlt::example("dgc-lun0-spa")}, "Mode sense(6) cdb: 1a 08 2b 00"},
    };
    for (const Case &c : cases) {
        RunResult r = host(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The path is the last argument, so the prefix expected is the program name, that path,
        // then the start of the command's line.
        EXPECT_TRUE(has(r.err, "ddl-discover: " + c.args.back() + ": " + c.part)) << r.err;
        // The output is unchanged by -v.
        std::vector<std::string> quiet_args = c.args;
        // Removes each argument equal to "-v" from a copy, giving the same command without the
        // trace for comparing standard output.
        std::erase(quiet_args, "-v");
        EXPECT_EQ(host(quiet_args).out, r.out);
    }
}

TEST(Verbosity, QuietKeepsPluginMessagesOffStandardErrorOnly) {
    ddlt::TraceLock lock;
    const std::string fails = ddlt::example("lsi-vpd-fails");
    const std::string message = "LSIINF claim_device: inquiry failed";
    RunResult plain = host({fails});
    // The message must appear without -q first, or its absence in the quiet runs would mean
    // nothing.
    ASSERT_TRUE(has(plain.err, message)) << plain.err;
    RunResult quiet = host({"-q", fails});
    EXPECT_FALSE(has(quiet.err, message)) << quiet.err;
    EXPECT_EQ(quiet.out, plain.out);
    EXPECT_EQ(quiet.status, plain.status);
    // The document still holds the message with its path.
    RunResult json = host({"--json", "-q", fails});
    EXPECT_FALSE(has(json.err, message)) << json.err;
    nlohmann::json j = nlohmann::json::parse(json.out);
    // The array is searched as dumped text, so the message may be in any element. One path was
    // given, hence index 0.
    EXPECT_TRUE(has(j["paths"][0]["messages"].dump(), message)) << json.out;
    // -q and -v together: the trace stays, the messages go.
    RunResult both = host({"-q", "-v", fails});
    EXPECT_FALSE(has(both.err, message));
    // Counts are compared, not the text, since the durations in the lines vary between runs.
    EXPECT_EQ(ddlt::occurrences(both.err, " cdb: "),
              ddlt::occurrences(host({"-v", fails}).err, " cdb: "));
    RunResult exported = host({"export", "-q", fails});
    EXPECT_FALSE(has(exported.err, message)) << exported.err;
}

} // namespace
