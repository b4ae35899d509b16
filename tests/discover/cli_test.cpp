// The command-line table: what a row of options and operands lets through
// to its handler, what it refuses with which message, and the help texts
// made from the rows.  A small program of its own stands in for the real
// one, so that these hold for any row added later.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/engine/diag.h"

namespace {

using ddl::cli::Args;
using ddl::cli::Count;
using ddl::cli::Value;

// A row's handler returns nothing but a status, so what it was given is left in these two
// variables for the tests to read. call() resets both before each run, so after a refused command
// line calls is still 0 and last holds an empty Args.
Args last; // what the latest handler call was given
int calls = 0;

// The status 7 differs from the 0 of help and the 2 of a usage error. A 7 out of run therefore
// shows that the handler was reached and that its own status was passed through unchanged.
int record(const Args &a) {
    last = a;
    ++calls;
    return 7;
}

// A row reads: long name, short letter or 0, kind of value, the value's name in help, lowest and
// highest number, whether it is required, help text and an optional second spelling. The names are
// picked to collide: --fast and --from share "--f", which must be ambiguous, while --root-dir and
// --rootdir share "--root" within one row, which must not be.
const ddl::cli::Option kWalkOptions[] = {
    {"fast", 0, Value::kNone, nullptr, 0, 0, false, "hurry"},
    {"jobs", 'j', Value::kDecimal, "N", 1, 16, false, "N at a time"},
    {"depth", 0, Value::kDecimal, "D", 0, 3, false, "go D folders deep"},
    {"from", 0, Value::kText, "DIR", 0, 0, false,
     "start in DIR (repeatable); a help text long enough that it has to wrap onto a second "
     "line, with a \"quoted span that stays\" whole"},
    {"root-dir", 0, Value::kText, "DIR", 0, 0, false, "the root", "rootdir"},
};
// The one required option of the table. It must show up in peek's usage line, outside any
// [OPTIONS], and leaving it out must be refused by name.
const ddl::cli::Option kPeekOptions[] = {
    {"page", 0, Value::kPage, "PAGE", 0, 0x3f, true, "the page"},
};

// Each subcommand its own exit statuses, peek's long enough to wrap.
const ddl::cli::Command kCommands[] = {
    {"walk",
     record,
     kWalkOptions,
     {Count::kAny, "PATH", "[PATH ...]"},
     "walk the paths",
     "Walks.  Then stops.",
     "7 walked."},
    {"peek",
     record,
     kPeekOptions,
     {Count::kOne, "PATH", "PATH"},
     "peek at one path",
     "Peeks.",
     "7 peeked at the page, whatever it held; 1 the path could not be opened or the page "
     "not read; 2 usage error."},
    {"sum", record, {}, {Count::kOneOrMore, "FILE", "FILE ..."}, "sum files", "Sums.", "7 summed."},
};

// The tests that begin with an option rely on walk being the default subcommand. The name
// ddl-discover in the expected texts does not come from this table, nor from the "prog" that
// call() passes as argv[0].
const ddl::cli::Program kProgram = {"9.9", "Does things.", kCommands};

struct Outcome {
    int status;
    std::string out, err;
};

// Runs one command line in this process. words is taken by value because argv points into its
// strings: they must live, and the vector must not grow, until run has returned.
Outcome call(std::vector<std::string> words) {
    words.insert(words.begin(), "prog");
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    // argv ends in a null pointer as main's does, and that entry is not counted, hence the size
    // less one given to run.
    argv.push_back(nullptr);
    calls = 0;
    last = Args{};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = ddl::cli::run(kProgram, static_cast<int>(argv.size() - 1), argv.data());
    // Both captures are ended before returning, as googletest allows one capture of a stream at a
    // time and the next call() starts new ones.
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
}

TEST(CliTable, WhatReachesTheHandler) {
    // No subcommand is named, so walk's options apply. Options and operands are mixed on purpose:
    // x and y must come out as operands in their order, the two --from values gathered in theirs,
    // and text() must give the latest of them.
    Outcome o = call({"-j", "3", "--from", "a", "x", "--from", "b", "--fast", "y"});
    ASSERT_EQ(o.status, 7) << o.err;
    ASSERT_EQ(calls, 1);
    EXPECT_TRUE(last.has("fast"));
    EXPECT_EQ(last.number("jobs", 0), 3);
    EXPECT_EQ(last.texts("from"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(last.text("from"), "b");
    EXPECT_EQ(last.operands, (std::vector<std::string>{"x", "y"}));

    // Named, the default row parses what follows its name only.
    o = call({"walk", "--jobs=16", "walk"});
    ASSERT_EQ(o.status, 7);
    // 16 is the highest number the row allows, so the bound itself is accepted. The first "walk"
    // was used up as the subcommand's name and the second is an ordinary operand.
    EXPECT_EQ(last.number("jobs", 0), 16);
    EXPECT_EQ(last.operands, (std::vector<std::string>{"walk"}));
    EXPECT_FALSE(last.has("fast"));
    // A name that was not given yields the caller's fallback, here -1.
    EXPECT_EQ(last.number("nothing", -1), -1);

    // Number forms that must be accepted, with their values. A page may be 0x or 0X hex or
    // decimal, so 0X2B and 43 are the same page; "010" is ten, since a leading zero does not mean
    // octal; --jo is enough for --jobs because no other row of walk begins so.
    struct Number {
        std::vector<std::string> words;
        const char *name;
        long value;
    } numbers[] = {
        {{"peek", "--page", "0x3f", "p"}, "page", 0x3f},
        {{"peek", "--page", "0X2B", "p"}, "page", 0x2b},
        {{"peek", "--page", "43", "p"}, "page", 43},
        {{"peek", "--page=0", "p"}, "page", 0},
        {{"-j", "010"}, "jobs", 10},
        {{"-j16"}, "jobs", 16},
        {{"--depth", "3"}, "depth", 3},
        {{"--depth", "0"}, "depth", 0},
        {{"--jo", "1"}, "jobs", 1},
    };
    // The fallback -1 lies outside the range of every row, so a value that was lost cannot pass
    // for one that was read.
    for (const auto &n : numbers) {
        o = call(n.words);
        ASSERT_EQ(o.status, 7) << o.err;
        EXPECT_EQ(last.number(n.name, -1), n.value) << n.words[1];
    }
    // last still holds the final row, --jo 1: the 1 was taken as the option's value and not left
    // over as an operand.
    EXPECT_EQ(last.operands, (std::vector<std::string>{}));

    // Another spelling is the same option, a prefix of both not ambiguous.
    for (const auto &words : std::vector<std::vector<std::string>>{
             {"--rootdir", "a", "--root-dir=b"}, {"--rootdir=a", "--root", "b"}}) {
        o = call(words);
        ASSERT_EQ(o.status, 7) << o.err;
        // Both spellings gather under the row's first name, in the order given, so a handler asks
        // for root-dir whichever was typed.
        EXPECT_EQ(last.texts("root-dir"), (std::vector<std::string>{"a", "b"}));
        EXPECT_TRUE(last.operands.empty());
    }
}

TEST(CliTable, RefusalsNameWhatIsWrong) {
    // The message is kept without the program's name and without the hint, which the loop adds.
    // The option appears as it was typed, -j or --jobs, but without an attached value: --bogus=1
    // is reported as '--bogus'.
    struct Case {
        std::vector<std::string> words;
        const char *message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--bogus=1"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--fast", "-xj", "1"}, "unknown option '-x'"},
        {{"-j"}, "-j needs a value"},
        {{"--jobs"}, "--jobs needs a value"},
        {{"--fast=yes"}, "--fast takes no value"},
        {{"--f", "x"}, "ambiguous option '--f' (--fast, --from)"},
        {{"peek", "--fast", "p"}, "unknown option '--fast'"},
        // Decimal where decimal is documented: the whole word, digits only.
        {{"-j", "17"}, "-j: '17' is not a number from 1 to 16"},
        {{"-j", "0"}, "-j: '0' is not a number from 1 to 16"},
        {{"-j", " 4"}, "-j: ' 4' is not a number from 1 to 16"},
        {{"-j", "4 "}, "-j: '4 ' is not a number from 1 to 16"},
        {{"-j", "+4"}, "-j: '+4' is not a number from 1 to 16"},
        {{"-j", "-4"}, "-j: '-4' is not a number from 1 to 16"},
        {{"-j", "0x4"}, "-j: '0x4' is not a number from 1 to 16"},
        {{"-j", ""}, "-j: '' is not a number from 1 to 16"},
        {{"-jtwo"}, "-j: 'two' is not a number from 1 to 16"},
        {{"--jobs=99999999999999999999"},
         "--jobs: '99999999999999999999' is not a number from 1 to 16"},
        {{"--jobs", "4x"}, "--jobs: '4x' is not a number from 1 to 16"},
        {{"--depth", "5"}, "--depth: '5' is not a number from 0 to 3"},
        {{"--depth", "30"}, "--depth: '30' is not a number from 0 to 3"},
        // A page: 0x-hex or decimal, nothing else.
        {{"peek", "--page", "0x40", "p"}, "--page: '0x40' is not a page from 0x00 to 0x3f"},
        {{"peek", "--page", "64", "p"}, "--page: '64' is not a page from 0x00 to 0x3f"},
        {{"peek", "--page", "0x", "p"}, "--page: '0x' is not a page from 0x00 to 0x3f"},
        {{"peek", "--page", " 0x1", "p"}, "--page: ' 0x1' is not a page from 0x00 to 0x3f"},
        {{"peek", "--page", "0x1g", "p"}, "--page: '0x1g' is not a page from 0x00 to 0x3f"},
        {{"peek", "--page=-0x1", "p"}, "--page: '-0x1' is not a page from 0x00 to 0x3f"},
        {{"peek", "p"}, "peek needs --page PAGE"},
        {{"peek", "--page", "1"}, "a PATH is needed"},
        {{"peek", "--page", "1", "p", "q"}, "one PATH only"},
        {{"sum"}, "sum needs at least one FILE"},
        {{"help", "nosuch"}, "help: no subcommand 'nosuch'"},
        {{"help", "peek", "sum"}, "help takes one SUBCOMMAND at most"},
        {{"walk", "--bogus"}, "unknown option '--bogus'"},
    };
    for (const auto &c : cases) {
        Outcome o = call(c.words);
        SCOPED_TRACE(c.words[0]);
        EXPECT_EQ(o.status, 2);
        // A refusal comes before the handler: it is not called at all, and standard output stays
        // empty for whoever reads it.
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(o.out.empty());
        // The hint points to the help of the subcommand named.
        const std::string &first = c.words[0];
        // Just the first word can name a subcommand here, so {"sum"} must point to "sum --help",
        // while {"-j"} and {"help", "nosuch"} point to the general "--help".
        std::string help =
            first == "walk" || first == "peek" || first == "sum" ? first + " --help" : "--help";
        // The text is compared whole, so a second message or a missing line end fails too.
        EXPECT_EQ(o.err, std::string("ddl-discover: ") + c.message + "\nTry 'ddl-discover " + help +
                             "'.\n");
    }
}

// Splits text without the line ends; a last line that has no line end still counts.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// shown and not_shown are parts of the help text. The second list proves that one subcommand's
// help does not carry over the options or statuses of another.
TEST(CliTable, HelpIsMadeFromTheRows) {
    struct Case {
        std::vector<std::string> words;
        std::vector<const char *> shown, not_shown;
    } cases[] = {
        {{"--help"},
         {"Usage: ddl-discover [walk] [OPTIONS] [PATH ...]\n",
          "       ddl-discover peek --page PAGE PATH\n", "       ddl-discover sum FILE ...\n",
          "Does things.", "walk (the default): Walks.  Then stops.", "  -j, --jobs N        N at",
          "  --from DIR          start",
          "  --root-dir DIR      the root\n  --rootdir DIR       the same as --root-dir\n",
          "  peek                peek at one path\n", "  -h, --help          show this help\n",
          // The overview is the default subcommand's help: its statuses.
          "Exit status: 7 walked.\n"},
         {"Peeks.", "peeked at", "summed"}},
        {{"walk", "-h"},
         {"Usage: ddl-discover [walk] [OPTIONS] [PATH ...]\n\nWalks.  Then stops.\n",
          "  --fast              hurry\n", "  -V, --version", "\n\nExit status: 7 walked.\n"},
         {"peek", "Does things."}},
        {{"peek", "--help"},
         {"Usage: ddl-discover peek --page PAGE PATH\n\nPeeks.\n\n  --page PAGE         the page\n",
          "\n\nExit status: 7 peeked at the page, whatever it held; 1 the path could not be\n"
          "opened or the page not read; 2 usage error.\n"},
         {"--jobs", "walk", "summed"}},
        {{"help", "sum"},
         {"Usage: ddl-discover sum FILE ...\n\nSums.\n\n  -h, --help",
          "\n\nExit status: 7 summed.\n"},
         {"--jobs", "walked"}},
        {{"help"}, {"Subcommands"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words[0]);
        Outcome o = call(c.words);
        EXPECT_EQ(o.status, 0);
        // Help goes ahead of the checks on required options and operands: "peek --help" gives
        // neither --page nor PATH, yet ends with status 0 and without a handler call.
        EXPECT_EQ(calls, 0);
        for (const char *s : c.shown)
            EXPECT_NE(o.out.find(s), std::string::npos) << s << "\n" << o.out;
        for (const char *s : c.not_shown)
            EXPECT_EQ(o.out.find(s), std::string::npos) << s << "\n" << o.out;
        for (const auto &l : lines(o.out)) {
            // Whatever the length of a row's text, wrapping must keep to 79 columns and leave no
            // blank at the end of a line.
            EXPECT_LE(l.size(), 79u) << l;
            EXPECT_TRUE(l.empty() || l.back() != ' ') << l;
        }
    }
    // The quoted span is never split across lines.
    std::string walk = ddl::cli::command_help(kProgram, kCommands[0]);
    EXPECT_NE(walk.find("\"quoted span that stays\""), std::string::npos) << walk;
    EXPECT_EQ(call({"-V"}).out, "ddl-discover 9.9\n");
}

// The program's own messages: its name, the text as printf makes it (what
// the arguments hold taken as it is), one line end; fail gives the status.
TEST(CliMessages, WarnAndFailWriteOneLineOfTheirText) {
    testing::internal::CaptureStderr();
    // fail returns its first argument, so that a caller can report and return in one statement.
    // The "%s" inside the argument must come out as it is, which it would not if the finished text
    // were used as a format again.
    EXPECT_EQ(ddl::fail(3, "%s: %d", "a%sb", 7), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ddl-discover: a%sb: 7\n");
    // A long text is not cut to the size of a buffer.
    std::string long_text(20000, 'x');
    testing::internal::CaptureStderr();
    // A line end inside the text is kept, and just one more is added after the 20000 characters.
    ddl::warn("first\n%s", long_text.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ddl-discover: first\n" + long_text + "\n");
}

} // namespace
