/*
 * Writes the multipath.conf text for a list of logical units. format_multipath_conf checks the
 * alias template, counts how many units give each WWID, and then asks left_out_reason about each
 * unit: a reason becomes a comment line, no reason a multipath subsection. In a subsection,
 * hctl_regex makes the pattern for each kernel path and unit_alias fills in the template. Free
 * text passes through comment_text, while words that multipath reads are checked byte by byte. Any
 * alias error ends the whole run, so no partial text reaches the caller.
 */
#include "host/forms/multipath_conf.h"

#include <cstdio>
#include <map>

#include "host/engine/version.h"

namespace ddl {

namespace {

// The bytes libdevmapper keeps in a map's name as they are (udev's own set)
// less '#', which would begin a comment in multipath.conf.
bool alias_byte(unsigned char c) {
    // Each byte accepted here is also a config_byte, which is why an alias is written to the file
    // without a config_word check. Braces are not accepted, so in a template they can only mark a
    // field.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
           c == '-' || c == '.' || c == ':' || c == '=' || c == '@' || c == '_';
}

// A byte that multipath.conf takes inside a word or a quoted string as it
// is: printable, no white space, no quote, no comment or section mark.
bool config_byte(unsigned char c) {
    return c > ' ' && c < 0x7f && c != '"' && c != '#' && c != '!' && c != '{' && c != '}';
}

bool config_word(const std::string &s) {
    // An empty string would leave a keyword without its value.
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (!config_byte(c))
            return false;
    return true;
}

// Comment text on one line: a byte outside printable ASCII as \xNN.
std::string comment_text(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= ' ' && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            // Room for four characters and the ending null: a newline becomes "\x0a". That keeps a
            // value from ending its comment line and starting a line of configuration.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// "{name}" fields in a template, or the literal text between them.
struct Piece {
    // True when text is a field's name, without its braces; false when text is copied as it is.
    bool field;
    std::string text;
};

// field_value must have a case for each name here: one added only to this list would be accepted
// and give the array type.
const char *const kFields[] = {"cabinet", "lun", "wwid", "plugin", "array_type"};

std::string field_value(const std::string &name, const LogicalUnit &u) {
    if (name == "cabinet")
        return u.cabinet_serial;
    if (name == "lun")
        return u.lun_serial;
    if (name == "wwid")
        return u.wwid;
    if (name == "plugin")
        return u.plugin;
    // Only "array_type" gets here, as parse_template lets through no name outside kFields.
    return u.array_type;
}

// The template's pieces, or error set.
std::vector<Piece> parse_template(const std::string &tmpl, std::string &error) {
    // "db_{lun}" gives two pieces: the literal "db_" and the field "lun".
    std::vector<Piece> pieces;
    std::string literal;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(tmpl[i]);
        if (c == '{') {
            std::size_t end = tmpl.find('}', i);
            // Without a closing brace the name is empty, which matches no field, so the error
            // below quotes the template from the brace to its end.
            std::string name = end == std::string::npos ? "" : tmpl.substr(i + 1, end - i - 1);
            bool known = false;
            for (const char *f : kFields)
                known = known || name == f;
            if (!known) {
                error = "--alias: \"" +
                        comment_text(tmpl.substr(i, end == std::string::npos ? end : end - i + 1)) +
                        "\" is no field (the fields: {cabinet} {lun} {wwid} {plugin} {array_type})";
                return {};
            }
            if (!literal.empty())
                pieces.push_back({false, std::move(literal)});
            // A moved-from string has no promised content, so it is emptied before the next
            // literal is gathered.
            literal.clear();
            pieces.push_back({true, name});
            // The loop's own increment then steps past the closing brace.
            i = end;
        } else if (alias_byte(c)) {
            literal += static_cast<char>(c);
        } else {
            // A closing brace without an opening one ends up here too.
            error = "--alias: the byte '" + comment_text(std::string(1, static_cast<char>(c))) +
                    "' is not safe in a map's name (letters, digits and + - . : = @ _ only, "
                    "besides the {fields})";
            return {};
        }
    }
    if (!literal.empty())
        pieces.push_back({false, std::move(literal)});
    if (pieces.empty())
        error = "--alias: the template is empty";
    return pieces;
}

// The unit as a comment names it.
std::string unit_name(const LogicalUnit &u) {
    return "cabinet " + comment_text(u.cabinet_serial) + " LUN " + comment_text(u.lun_serial);
}

constexpr std::size_t kAliasMax = 127; // a device-mapper name, less its end

} // namespace

std::string check_alias_template(const std::string &tmpl) {
    std::string error;
    parse_template(tmpl, error);
    return error;
}

std::string unit_alias(const std::string &tmpl, const LogicalUnit &u, std::string &error) {
    // parse_template sets error but does not clear it, so the caller must pass it in empty;
    // otherwise a good template would look like a failed one.
    std::vector<Piece> pieces = parse_template(tmpl, error);
    if (!error.empty())
        return {};
    std::string alias;
    for (const auto &p : pieces) {
        if (!p.field) {
            alias += p.text;
            continue;
        }
        std::string value = field_value(p.text, u);
        for (unsigned char c : value) {
            // The template check covers literal text only; a field's value comes from the unit and
            // is first checked here. A serial with a space or a slash is refused, not altered,
            // since altering could make two units' aliases equal.
            if (!alias_byte(c)) {
                error = "--alias: {" + p.text + "} of the unit " + unit_name(u) + " is \"" +
                        comment_text(value) +
                        "\", which is not safe in a map's name (letters, digits and + - . : = "
                        "@ _ only): choose other fields";
                return {};
            }
        }
        alias += value;
    }
    // Possible when the template is made of fields only and the unit has no value for them.
    if (alias.empty()) {
        error = "--alias: the unit " + unit_name(u) + " gets an empty alias";
        return {};
    }
    // 127 bytes pass, 128 are refused; nothing is cut short.
    if (alias.size() > kAliasMax) {
        error = "--alias: the unit " + unit_name(u) + " gets an alias of " +
                std::to_string(alias.size()) + " bytes; a map's name has at most " +
                std::to_string(kAliasMax);
        return {};
    }
    return alias;
}

std::string hctl_regex(const std::string &hctl) {
    // Bracketed, a byte means itself in basic and extended expressions
    // alike; '^', ']' and '\' are the ones a bracket would read otherwise.
    std::string re = "^";
    // "1:0:0:1" gives "^1:0:0:1$", since digits, letters and colons need no bracket, while a dot
    // would become "[.]". A lone '^' in brackets would negate them, so it is escaped instead; ']'
    // is literal when it comes first in them.
    for (char c : hctl) {
        if ((c >= '0' && c <= '9') || c == ':' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            re += c;
        else if (c == '^')
            re += "\\^";
        else if (c == ']')
            re += "[]]";
        else
            re += std::string("[") + c + "]";
    }
    return re + "$";
}

std::string left_out_reason(const LogicalUnit &u, bool wwid_shared) {
    // Pointers into u.paths, used only within this call. A path without an H:C:T:L counts as a
    // profile and takes no part in the WWID, path count or owner tests.
    std::vector<const UnitPath *> kernel;
    std::size_t profiles = 0;
    for (const auto &p : u.paths) {
        if (!p.hctl())
            ++profiles;
        else
            kernel.push_back(&p);
    }
    // The tests run in order and the first that applies gives the reason.
    if (kernel.empty() && profiles > 0)
        return "its paths are device profiles, no kernel devices: no H:C:T:L for multipath";
    if (u.wwid.empty())
        return "no WWID: the kernel gives none for its paths";
    // A kernel path with no WWID of its own counts as disagreeing, so a unit gets past this loop
    // only when all its kernel paths give u.wwid.
    for (const UnitPath *p : kernel)
        if (const std::string &wwid = u.wwid_of(*p); wwid != u.wwid)
            return "its paths disagree on the WWID: " + hctl_text(p->hctl()) + " gives " +
                   (wwid.empty() ? std::string("none") : comment_text(wwid)) + ", another " +
                   comment_text(u.wwid);
    // The WWID goes into the file without quotes, so it must be a single plain word.
    if (!config_word(u.wwid))
        return "its WWID \"" + comment_text(u.wwid) + "\" cannot be written in multipath.conf";
    if (wwid_shared)
        return "another unit gives the same WWID " + comment_text(u.wwid) +
               ": multipath would make one map of both";
    if (kernel.size() < 2)
        return profiles > 0 ? "one kernel path only (the others are device profiles)"
                            : "one path only";
    bool owner = false;
    for (const UnitPath *p : kernel)
        owner = owner || p->owner;
    if (!owner)
        return "no owner path among its kernel paths";
    return {};
}

bool format_multipath_conf(const std::vector<LogicalUnit> &units,
                           const MultipathConfOptions &options, std::string &out,
                           std::string &error) {
    // The template is shown in the header too.
    if (!options.alias_template.empty()) {
        error = check_alias_template(options.alias_template);
        if (!error.empty())
            return false;
    }
    // Counted over all units before any is written, so that of two units with the same WWID both
    // are left out, not just the second.
    std::map<std::string, std::size_t> wwid_count;
    for (const auto &u : units)
        if (!u.wwid.empty())
            ++wwid_count[u.wwid];

    // Built apart from out, which stays untouched if an alias fails further down. The template
    // shown here has passed its check, so it holds no quote or newline that could end the quoted
    // argument or the comment line.
    std::string text =
        std::string("# multipath.conf fragment made by ") + kProgramName + " " + kProgramVersion +
        " multipath-conf from the array\n"
        "# plug-ins' decisions: each logical unit's owner paths get the higher weightedpath\n"
        "# priority, so that group_by_prio makes them the first path group.  Paths are named\n"
        "# by H:C:T:L, which can change at boot and on a rescan (a path not named here gets\n"
        "# weightedpath's default priority): after one, make this file again and reload:\n"
        "#   ddl-discover multipath-conf " +
        (options.alias_template.empty() ? "" : "--alias '" + options.alias_template + "' ") +
        "-o /etc/multipath/conf.d/ddl-discover.conf\n"
        "#   multipathd reconfigure\n"
        "multipaths {\n";
    std::map<std::string, std::string> alias_of; // alias -> the unit that has it
    for (const auto &u : units) {
        // For a unit without a WWID the look-up adds an entry of 0, so it is not taken as shared
        // and gets the reason that fits.
        std::string reason = left_out_reason(u, wwid_count[u.wwid] > 1);
        std::string what = unit_name(u) + " (" + comment_text(u.plugin) +
                           (u.array_type.empty() ? "" : ", " + comment_text(u.array_type)) + ")";
        if (!reason.empty()) {
            text += "\t# left out: " + what + ": " + reason + "\n";
            continue;
        }
        std::size_t owners = 0, others = 0;
        // One pair of pattern and priority follows for each kernel path, as in "hbtl ^1:0:0:1$ 50
        // ^2:0:0:1$ 10".
        std::string args = "hbtl";
        for (const auto &p : u.paths) {
            if (!p.hctl())
                continue;
            ++(p.owner ? owners : others);
            args += " " + hctl_regex(hctl_text(p.hctl())) + " " +
                    std::to_string(p.owner ? kOwnerPriority : kOtherPriority);
        }
        text += "\t# " + what + ": " + std::to_string(owners) + " owner path" +
                (owners == 1 ? "" : "s") + ", " + std::to_string(others) + " other\n";
        text += "\tmultipath {\n\t\twwid " + u.wwid + "\n";
        if (!options.alias_template.empty()) {
            // error is still empty here: the template check left it so, and any earlier failure
            // has returned.
            std::string alias = unit_alias(options.alias_template, u, error);
            if (!error.empty())
                return false;
            // emplace keeps an entry that is already there, so on a clash it->second names the
            // unit that took the alias first. Units left out above take no alias.
            auto [it, fresh] = alias_of.emplace(alias, unit_name(u));
            if (!fresh) {
                error = "--alias: the units " + it->second + " and " + unit_name(u) +
                        " would both be named " + alias + ": add fields that tell them apart";
                return false;
            }
            text += "\t\talias " + alias + "\n";
        }
        // group_by_prio puts paths of equal priority in one group, so the two priorities give at
        // most two groups; immediate failback returns to the owners' group once it is usable
        // again.
        text += "\t\tpath_grouping_policy group_by_prio\n"
                "\t\tprio weightedpath\n"
                "\t\tprio_args \"" +
                args +
                "\"\n"
                "\t\tfailback immediate\n"
                "\t}\n";
    }
    text += "}\n";
    out = std::move(text);
    return true;
}

} // namespace ddl
