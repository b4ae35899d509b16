// The command line as data: each subcommand is one row (name, handler,
// options, help) and each of its options one row of its own.  Parsing,
// the messages about a bad command line and every help text are made from
// the rows, so a new subcommand or option is a new row and nothing else.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ddl::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

enum class Value {
    kNone,    // a switch
    kText,    // any text: a path, a name
    kDecimal, // a number from lo to hi
    kPage,    // a page code from lo to hi
};

struct Option {
    const char *name;           // the long name, without "--"
    char short_name;            // 0: none
    Value value;                //
    const char *value_name;     // "N", "PATH", "PAGE"; nullptr for a switch
    long lo = 0, hi = 0;        // the range of a number
    bool required = false;      // the subcommand cannot run without it
    const char *help = "";      // wrapped to fit; "\n" breaks a line
    const char *also = nullptr; // another long name for it (another tool's spelling)
};

enum class Count { kAny, kOne, kOneOrMore };

// What follows the options.
struct Operands {
    Count count;
    const char *noun;     // in messages: "a PATH is needed"
    const char *synopsis; // in the usage line: "[PATH|DIR ...]"
};

// What the command line gave a subcommand.
class Args {
  public:
    std::vector<std::string> operands;

    bool has(std::string_view name) const;
    // The value given last, or fallback when the option was not given.
    std::string text(std::string_view name, const std::string &fallback = "") const;
    long number(std::string_view name, long fallback) const;
    // Every value given, in order: an option that may be repeated.
    std::vector<std::string> texts(std::string_view name) const;

    struct Given {
        const Option *option;
        std::string text;
        long number;
    };
    std::vector<Given> given;
};

struct Command {
    const char *name;
    int (*run)(const Args &);
    std::span<const Option> options;
    Operands operands;
    const char *summary;     // one line in the list of subcommands
    const char *about;       // the paragraphs of its own help; "\n\n" between them
    const char *exit_status; // what each status means: ends its help after "Exit status: "
};

// The program: its subcommands, the first of them the default, whose exit
// statuses end the overview as they end its own help.
struct Program {
    const char *version;
    const char *about; // the overview's first paragraph
    std::span<const Command> commands;
};

// Runs the subcommand that argv[1] names, or the first row's with all of
// argv when argv[1] names none: parses its options, checks the operands
// and calls its handler.  --help, --version and "help [SUBCOMMAND]" are
// answered here.  Returns the exit status.
int run(const Program &program, int argc, char **argv);

// The texts that --help shows: the overview (the default subcommand's
// options and the list of subcommands) and one subcommand's own.
std::string overview_help(const Program &program);
std::string command_help(const Program &program, const Command &cmd);

// "ddl-discover: msg" on standard error with the hint to the help of the
// subcommand named (or the overview's); kExitUsage.
int usage_error(const std::string &msg);
// The message of the last usage error, for a document that carries it.
const std::string &last_usage_error();

} // namespace ddl::cli
