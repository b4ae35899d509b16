#include "host/cli.h"

#include <cstdio>
#include <cstdlib>
#include <getopt.h>

#include "host/engine/diag.h"

namespace ddl::cli {

namespace {

// The subcommand named on the command line, whose own help a usage error
// points to; null for the default one run unnamed.
const char *named_command = nullptr;

constexpr std::size_t kWidth = 79;   // no help line is longer
constexpr std::size_t kHelpCol = 22; // where an option's help starts

// The options every subcommand takes; the parser answers them itself.
const Option kCommonOptions[] = {
    {"help", 'h', Value::kNone, nullptr, 0, 0, false, "show this help"},
    {"version", 'V', Value::kNone, nullptr, 0, 0, false, "show the version"},
};

// Appends text to out, wrapped to kWidth, every line but the first
// starting at column indent; col is where out's last line stands now.
// A quoted span ("scsi-profile 1") is never broken; "\n" breaks a line;
// two blanks after a sentence stay two within a line.
void wrap(std::string &out, std::string_view text, std::size_t col, std::size_t indent) {
    std::size_t at = 0, blanks = 0;
    bool line_start = true;
    while (at < text.size()) {
        if (text[at] == '\n') {
            out += '\n';
            ++at;
            col = 0;
            blanks = 0;
            line_start = true;
            continue;
        }
        if (text[at] == ' ') {
            ++at;
            ++blanks;
            continue;
        }
        std::size_t end = at;
        bool quoted = false;
        while (end < text.size() && text[end] != '\n' && (quoted || text[end] != ' ')) {
            if (text[end] == '"')
                quoted = !quoted;
            ++end;
        }
        std::string_view word = text.substr(at, end - at);
        std::size_t gap = blanks > 1 ? 2 : 1;
        if (!line_start && col + gap + word.size() > kWidth) {
            out += '\n';
            col = 0;
            line_start = true;
        }
        if (line_start) {
            // The first line may already stand past the indent.
            if (col < indent) {
                out.append(indent - col, ' ');
                col = indent;
            }
        } else {
            out.append(gap, ' ');
            col += gap;
        }
        out += word;
        col += word.size();
        line_start = false;
        blanks = 0;
        at = end;
    }
}

// A line of a list: the label, then its text from kHelpCol on (on the
// next line when the label reaches that far).
void labelled(std::string &out, const std::string &label, std::string_view text) {
    out += label;
    std::size_t col = label.size();
    if (col + 2 > kHelpCol) {
        out += '\n';
        col = 0;
    }
    wrap(out, text, col, kHelpCol);
    out += '\n';
}

void option_lines(std::string &out, std::span<const Option> options) {
    for (const Option &o : options) {
        std::string label = "  ";
        if (o.short_name)
            label += std::string("-") + o.short_name + ", ";
        label += std::string("--") + o.name;
        if (o.value_name)
            label += std::string(" ") + o.value_name;
        labelled(out, label, o.help);
        // The other spelling on a line of its own, so that what reads the
        // option lines (the shell completions) takes it as one.
        if (o.also)
            labelled(out,
                     std::string("  --") + o.also +
                         (o.value_name ? std::string(" ") + o.value_name : ""),
                     std::string("the same as --") + o.name);
    }
}

std::string option_synopsis(const Option &o) {
    std::string s = std::string("--") + o.name;
    if (o.value_name)
        s += std::string(" ") + o.value_name;
    return s;
}

// "inquiry [--vpd PAGE] PATH": required options, then the others unless
// there are too many to list, then the operands.
std::string synopsis(const Program &program, const Command &cmd) {
    std::string s = "ddl-discover ";
    s += &cmd == &program.commands.front() ? std::string("[") + cmd.name + "]" : cmd.name;
    std::size_t optional = 0;
    for (const Option &o : cmd.options)
        if (o.required)
            s += " " + option_synopsis(o);
        else
            ++optional;
    if (optional > 2) {
        s += " [OPTIONS]";
    } else {
        for (const Option &o : cmd.options)
            if (!o.required)
                s += " [" + option_synopsis(o) + "]";
    }
    if (*cmd.operands.synopsis)
        s += std::string(" ") + cmd.operands.synopsis;
    return s;
}

void tail(std::string &out, const Command &cmd) {
    out += '\n';
    option_lines(out, kCommonOptions);
    out += '\n';
    wrap(out, std::string("Exit status: ") + cmd.exit_status, 0, 0);
    out += '\n';
}

const Command *find(const Program &program, std::string_view name) {
    for (const Command &c : program.commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// The whole text is the number: digits only, no blank, sign or suffix;
// hexadecimal only where it is documented (a page code, with 0x).
bool parse_number(const char *s, Value kind, long lo, long hi, long &out) {
    int base = 10;
    if (kind == Value::kPage && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    if (!*s)
        return false;
    long v = 0;
    for (; *s; ++s) {
        int d;
        if (*s >= '0' && *s <= '9')
            d = *s - '0';
        else if (base == 16 && *s >= 'a' && *s <= 'f')
            d = *s - 'a' + 10;
        else if (base == 16 && *s >= 'A' && *s <= 'F')
            d = *s - 'A' + 10;
        else
            return false;
        if (v > hi / base)
            return false; // past hi, before a long text could overflow
        v = v * base + d;
    }
    if (v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// The option as it was written: "-j" or "--jobs".
std::string as_written(const Option &o, char **argv) {
    // With its value in the same word (-j4, --jobs=4) optarg points into
    // that word; else the option is the word before.
    const char *word = argv[optind - 1];
    if (optarg == word && optind >= 2)
        word = argv[optind - 2];
    if (o.short_name && word[0] == '-' && word[1] != '-')
        return std::string("-") + o.short_name;
    return std::string("--") + o.name;
}

std::string bad_number(const Option &o, const std::string &written, const char *text) {
    char range[64];
    if (o.value == Value::kPage)
        std::snprintf(range, sizeof range, "a page from 0x%02lx to 0x%02lx", o.lo, o.hi);
    else
        std::snprintf(range, sizeof range, "a number from %ld to %ld", o.lo, o.hi);
    return written + ": '" + text + "' is not " + range;
}

// getopt's own messages are off: they would name the subcommand as the
// program.  c is what getopt returned, ':' for a missing value; optopt
// holds the letter or value of the option concerned, 0 for a long option
// it does not know.
int bad_option(int c, std::span<const Option *const> rows, char **argv) {
    std::string word = optind > 0 ? argv[optind - 1] : "";
    std::size_t eq = word.find('=');
    bool long_word = word.rfind("--", 0) == 0;
    if (long_word && eq != std::string::npos)
        for (const Option *o : rows)
            if (word.compare(2, eq - 2, o->name) == 0 && o->value == Value::kNone)
                return usage_error(word.substr(0, eq) + " takes no value");
    if (optopt > 0 && optopt < 256 && !(c == ':' && long_word)) {
        std::string letter = std::string("-") + static_cast<char>(optopt);
        return usage_error(c == ':' ? letter + " needs a value"
                                    : "unknown option '" + letter + "'");
    }
    if (c == ':')
        return usage_error(word + " needs a value");
    // getopt takes a prefix of one name for the name: "--jo" for --jobs.
    std::string prefix = word.substr(0, eq), matches;
    for (const Option *o : rows)
        if (prefix.size() > 2 && std::string_view(o->name).starts_with(prefix.substr(2)))
            matches += std::string(matches.empty() ? "" : ", ") + "--" + o->name;
    if (matches.find(',') != std::string::npos)
        return usage_error("ambiguous option '" + prefix + "' (" + matches + ")");
    return usage_error("unknown option '" + prefix + "'");
}

int show_version(const Program &program) {
    std::printf("ddl-discover %s\n", program.version);
    return kExitOk;
}

int show(const std::string &text) {
    std::fputs(text.c_str(), stdout);
    return kExitOk;
}

// Parses argv (argv[0] the subcommand's name or the program's) by cmd's
// rows and runs it.
// named: the subcommand was named, so --help shows its own help rather
// than the overview.
int run_command(const Program &program, const Command &cmd, bool named, int argc, char **argv) {
    std::vector<const Option *> rows;
    for (const Option &o : cmd.options)
        rows.push_back(&o);
    for (const Option &o : kCommonOptions)
        rows.push_back(&o);

    // Options without a letter are told apart by their row's index.
    constexpr int kLongOnly = 256;
    std::string shorts = ":";
    std::vector<option> longopts;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Option &o = *rows[i];
        int has_arg = o.value == Value::kNone ? no_argument : required_argument;
        int val = o.short_name ? o.short_name : kLongOnly + static_cast<int>(i);
        longopts.push_back({o.name, has_arg, nullptr, val});
        if (o.also)
            longopts.push_back({o.also, has_arg, nullptr, val});
        if (o.short_name) {
            shorts += o.short_name;
            if (has_arg)
                shorts += ':';
        }
    }
    longopts.push_back({nullptr, 0, nullptr, 0});

    Args args;
    optind = 0; // 0, not 1: glibc then starts a parse afresh
    int c;
    while ((c = getopt_long(argc, argv, shorts.c_str(), longopts.data(), nullptr)) != -1) {
        const Option *o = nullptr;
        for (std::size_t i = 0; i < rows.size() && !o; ++i)
            if (c == (rows[i]->short_name ? rows[i]->short_name : kLongOnly + static_cast<int>(i)))
                o = rows[i];
        if (!o)
            return bad_option(c, rows, argv);
        if (o == &kCommonOptions[0])
            return show(named ? command_help(program, cmd) : overview_help(program));
        if (o == &kCommonOptions[1])
            return show_version(program);
        Args::Given g{o, optarg ? optarg : "", 0};
        if ((o->value == Value::kDecimal || o->value == Value::kPage) &&
            !parse_number(optarg, o->value, o->lo, o->hi, g.number))
            return usage_error(bad_number(*o, as_written(*o, argv), optarg));
        args.given.push_back(std::move(g));
    }
    for (const Option &o : cmd.options)
        if (o.required && !args.has(o.name))
            return usage_error(std::string(cmd.name) + " needs " + option_synopsis(o));
    args.operands.assign(argv + optind, argv + argc);
    const Operands &want = cmd.operands;
    std::size_t n = args.operands.size();
    if (want.count == Count::kOne && n != 1)
        return usage_error(n == 0 ? std::string("a ") + want.noun + " is needed"
                                  : std::string("one ") + want.noun + " only");
    if (want.count == Count::kOneOrMore && n == 0)
        return usage_error(std::string(cmd.name) + " needs at least one " + want.noun);
    return cmd.run(args);
}

} // namespace

bool Args::has(std::string_view name) const {
    for (const Given &g : given)
        if (name == g.option->name)
            return true;
    return false;
}

std::string Args::text(std::string_view name, const std::string &fallback) const {
    for (auto g = given.rbegin(); g != given.rend(); ++g)
        if (name == g->option->name)
            return g->text;
    return fallback;
}

long Args::number(std::string_view name, long fallback) const {
    for (auto g = given.rbegin(); g != given.rend(); ++g)
        if (name == g->option->name)
            return g->number;
    return fallback;
}

std::vector<std::string> Args::texts(std::string_view name) const {
    std::vector<std::string> out;
    for (const Given &g : given)
        if (name == g.option->name)
            out.push_back(g.text);
    return out;
}

namespace {
std::string g_last_usage_error;
}

const std::string &last_usage_error() {
    return g_last_usage_error;
}

int usage_error(const std::string &msg) {
    g_last_usage_error = msg;
    std::string help = named_command ? std::string(named_command) + " --help" : "--help";
    warn("%s\nTry 'ddl-discover %s'.", msg.c_str(), help.c_str());
    return kExitUsage;
}

std::string overview_help(const Program &program) {
    std::string out;
    const char *lead = "Usage: ";
    for (const Command &c : program.commands) {
        out += lead + synopsis(program, c) + "\n";
        lead = "       ";
    }
    out += '\n';
    wrap(out, program.about, 0, 0);
    out += "\n\n";
    const Command &first = program.commands.front();
    std::string head = std::string(first.name) + " (the default): ";
    out += head;
    wrap(out, first.about, head.size(), 0);
    out += '\n';
    option_lines(out, first.options);
    out += "\nSubcommands (each has its own --help):\n";
    for (const Command &c : program.commands)
        labelled(out, std::string("  ") + c.name, c.summary);
    tail(out, first);
    return out;
}

std::string command_help(const Program &program, const Command &cmd) {
    std::string out = "Usage: " + synopsis(program, cmd) + "\n\n";
    wrap(out, cmd.about, 0, 0);
    out += '\n';
    if (!cmd.options.empty()) {
        out += '\n';
        option_lines(out, cmd.options);
    }
    tail(out, cmd);
    return out;
}

int run(const Program &program, int argc, char **argv) {
    opterr = 0;
    std::string_view sub = argc > 1 ? argv[1] : "";
    named_command = nullptr;
    if (sub == "help") {
        if (argc <= 2)
            return show(overview_help(program));
        if (argc > 3)
            return usage_error("help takes one SUBCOMMAND at most");
        const Command *cmd = find(program, argv[2]);
        if (!cmd)
            return usage_error(std::string("help: no subcommand '") + argv[2] + "'");
        return show(command_help(program, *cmd));
    }
    if (const Command *cmd = find(program, sub)) {
        // The subcommand's own options start after its name.
        named_command = cmd->name;
        return run_command(program, *cmd, true, argc - 1, argv + 1);
    }
    return run_command(program, program.commands.front(), false, argc, argv);
}

} // namespace ddl::cli
