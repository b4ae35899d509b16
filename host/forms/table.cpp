/*
 * Lays out the plug-in list, the Paths table and the logical units as aligned text. TableWriter
 * takes one report at a time: add escapes its cells, widens the columns and puts the row in the
 * spool; finish then picks the columns, reads the rows back and prints them at their final widths.
 * So every add must come before finish. parse_columns turns the user's column list into the choice
 * that the writer follows, and format_table runs the whole sequence into a string. One order of
 * columns, PathColumn's, ties the name table, the raw cells, the widths and the spooled rows
 * together.
 */
#include "host/forms/table.h"

#include <algorithm>
#include <cctype>

#include "host/engine/escape.h"
#include "host/engine/sysfs.h"

namespace ddl {

namespace {

// Escaping comes before measuring, so that widths are those of the text printed, not of the raw
// value.
std::vector<std::string> shown_cells(const std::vector<std::string> &raw) {
    std::vector<std::string> row;
    row.reserve(raw.size());
    for (const auto &cell : raw)
        row.push_back(escaped(cell));
    return row;
}

// Works in two passes, since no line can be padded before every row has been measured. The rows
// come in raw, with the heading as the first of them.
std::string columns(const std::vector<std::vector<std::string>> &raw) {
    std::vector<std::vector<std::string>> rows;
    Columns cols;
    for (const auto &r : raw)
        cols.measure(rows.emplace_back(shown_cells(r)));
    std::string out;
    for (const auto &row : rows)
        out += cols.line(row);
    return out;
}

std::string or_dash(const std::string &s) {
    return s.empty() ? "-" : s;
}

// A field of the INQUIRY data: none ("-") when INQUIRY could not be read,
// "" (two quote marks) when the device left the field blank, so that the
// two are told apart and every row has a word in every column.
std::string inquiry_field(const PathReport &r, const std::string &field) {
    if (!r.inquiry_read)
        return "";
    // The quote marks are a value, not a gap: add counts the cell as filled, so a column of blank
    // fields is still shown, while one of unread fields may be left out.
    return field.empty() ? "\"\"" : field;
}

} // namespace

std::string format_plugins(const std::vector<Plugin> &plugins) {
    std::string out = "Plug-ins:\n";
    // The two spaces of indent are part of the first cell, here and in the rows below, so they
    // count in its width and the columns stay in line.
    std::vector<std::vector<std::string>> rows = {{"  NAME", "STATUS", "SERVES", "PATH"}};
    std::vector<std::string> details;
    for (const auto &p : plugins) {
        // A failed plug-in serves "-", and or_dash gives the same for a loaded one without
        // descriptors. Two descriptors read "A=B C=D".
        std::string serves = "-";
        if (p.loaded) {
            serves.clear();
            for (const auto &kv : p.descriptors) {
                if (!serves.empty())
                    serves += ' ';
                serves += kv.first + "=" + kv.second;
            }
        }
        rows.push_back(
            {"  " + p.name, p.loaded ? "loaded" : "error: " + p.error, or_dash(serves), p.path});
    }
    out += columns(rows);
    return out;
}

// Returns "" when every plug-in loaded, which finish uses to leave out the blank line after this
// block. The text does not pass through columns(), so it is escaped here.
std::string plugin_failures(const std::vector<Plugin> &plugins) {
    std::string out;
    for (const auto &p : plugins)
        if (!p.loaded)
            out += "plug-in " + escaped(p.name) + " (" + escaped(p.path) +
                   "): " + escaped(p.error) + "\n";
    return out;
}

// The Paths table is laid out once every row is known: the rows wait in
// the spool, their cells joined by tabs (shown text has none), each line
// under a row marked by a leading newline's stand-in, '\x01' (nor that).
namespace {
constexpr char kCellEnd = '\t';
constexpr char kLineUnder = '\x01';

// name is the word shown in messages and heading the title in the table; --columns takes either.
// An entry's position is its PathColumn value, so a new column goes at the same place in the enum,
// in this table and in add's raw cells.
struct ColumnName {
    const char *name, *heading;
};
// In PathColumn's order.
constexpr ColumnName kColumnNames[kPathColumns] = {
    {"path", "PATH"},      {"hctl", "HCTL"},     {"sg", "SG"},           {"device", "DEVICE"},
    {"type", "TYPE"},      {"vendor", "VENDOR"}, {"product", "PRODUCT"}, {"rev", "REV"},
    {"plugin", "PLUG-IN"}, {"result", "RESULT"}};

std::size_t index(PathColumn c) {
    return static_cast<std::size_t>(c);
}

// The sizes are compared first because std::equal reads as many characters of b as a has. tolower
// is defined only for unsigned char values and EOF, hence the casts.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The TYPE cell: the kernel's name for the device's type, else the one of
// the INQUIRY data's (a device profile).
std::string type_text(const PathReport &r) {
    return !r.device().device_type.empty() ? r.device().device_type
                                           : device_type_name(r.peripheral_type);
}
} // namespace

bool parse_columns(std::string_view list, ColumnChoice &out, std::string &why) {
    // Earlier content of out is dropped. When the result is false, out may hold the columns read
    // before the bad word, so it is of use only after true.
    out = {};
    if (!list.empty() && list.front() == '+') {
        out.added = true;
        list.remove_prefix(1);
    }
    for (std::size_t at = 0;;) {
        // The last word has no comma after it, and min turns npos into the list's end. In "sg,rev"
        // the words end at 2 and at 6, the list's size, which stops the loop. An empty list, a
        // lone "+" and a trailing comma all lead to an empty word, which is refused below.
        std::size_t end = std::min(list.find(',', at), list.size());
        std::string_view word = list.substr(at, end - at);
        const ColumnName *found = nullptr;
        for (const ColumnName &c : kColumnNames)
            if (same_ignoring_case(word, c.name) || same_ignoring_case(word, c.heading))
                found = &c;
        if (!found) {
            why = word.empty()
                      ? "--columns: an empty column name (the names: " + column_names() + ")"
                      : "--columns: no column '" + escaped(std::string(word)) +
                            "' (the names: " + column_names() + ")";
            return false;
        }
        // The distance from the table's start is the enum value, which holds only while both have
        // the same order.
        auto c = static_cast<PathColumn>(found - kColumnNames);
        // Compares columns, not words, so "plugin,PLUG-IN" is refused as a repeat.
        if (std::find(out.columns.begin(), out.columns.end(), c) != out.columns.end()) {
            why = std::string("--columns: ") + found->name + " given twice";
            return false;
        }
        out.columns.push_back(c);
        if (end == list.size())
            return true;
        at = end + 1;
    }
}

std::string column_names() {
    std::string out;
    for (const ColumnName &c : kColumnNames)
        out += std::string(out.empty() ? "" : ", ") + c.name;
    return out;
}

void Columns::measure(const std::vector<std::string> &shown_row) {
    for (std::size_t c = 0; c < shown_row.size(); ++c) {
        // The widths grow with the longest row seen, so rows may have different numbers of cells.
        // A width only increases: HCTL sets 4, a cell 7 wide makes it 7, and a later one of 5
        // leaves it there.
        if (width.size() <= c)
            width.push_back(0);
        width[c] = std::max(width[c], display_width(shown_row[c]));
    }
}

// paths is the number printed in the heading and is not checked against the calls to add; 0 also
// makes shown_columns treat the table as empty. Measuring the headings first keeps every column at
// least as wide as its title.
TableWriter::TableWriter(std::size_t paths, ColumnChoice choice)
    : paths_(paths), choice_(std::move(choice)) {
    std::vector<std::string> heading;
    for (const ColumnName &c : kColumnNames)
        heading.push_back(c.heading);
    columns_.measure(heading);
}

void TableWriter::add(const PathReport &r) {
    std::string result = r.result == Result::claimed       ? "claimed"
                         : r.result == Result::not_claimed ? "not claimed"
                                                           : "error: " + r.error;
    // A claimed path can still carry an error, which is added in parentheses so that the row does
    // not read as a plain success.
    if (r.result == Result::claimed && !r.error.empty())
        result += " (" + r.error + ")";
    // In PathColumn's order; "" for no value, shown as "-".
    const DeviceNames &device = r.device();
    const std::string raw[kPathColumns] = {r.path(),
                                           hctl_text(device.hctl),
                                           device.sg,
                                           device.block,
                                           type_text(r),
                                           inquiry_field(r, r.vendor),
                                           inquiry_field(r, r.product),
                                           inquiry_field(r, r.revision),
                                           r.plugin,
                                           result};
    std::vector<std::string> row;
    for (std::size_t c = 0; c < kPathColumns; ++c) {
        // Whether a column is filled is judged on the raw value; after or_dash no cell is empty
        // and every column would look filled.
        filled_[c] = filled_[c] || !raw[c].empty();
        row.push_back(escaped(or_dash(raw[c])));
    }
    // Collects the different types seen, since shown_columns wants TYPE only when there is more
    // than one.
    const std::string &type = raw[index(PathColumn::kType)];
    if (!type.empty() && std::find(types_.begin(), types_.end(), type) == types_.end())
        types_.push_back(type); // one of 32 at most
    columns_.measure(row);
    // All the cells are stored, not just those to be shown, because which columns have values is
    // known only after the last row. Each cell, the last included, ends in a tab, and finish
    // relies on that when it splits the line.
    std::string text;
    for (const auto &cell : row)
        text += cell + kCellEnd;
    text += '\n';
    // The other names of a path and its attributes go on lines of their
    // own under it: they are too long for a column.
    if (!r.also().empty()) {
        text += kLineUnder;
        text += "      also:";
        for (const auto &n : r.also())
            text += " " + escaped(n);
        text += '\n';
    }
    if (!r.attributes.empty()) {
        text += kLineUnder;
        text += "      ";
        for (std::size_t i = 0; i < r.attributes.size(); ++i) {
            if (i)
                text += ' ';
            text += escaped(r.attributes[i].first) + "=" + escaped(r.attributes[i].second);
        }
        text += '\n';
    }
    // The parentheses make the text a std::string before the marker is added; a char plus a string
    // literal would be pointer arithmetic.
    for (const std::string &m : r.messages)
        text += kLineUnder + ("      message: " + escaped_line(m)) + "\n";
    // A row and the lines under it go in with one write, so they stay together and in the order of
    // the calls.
    spool_.write(text);
}

std::vector<PathColumn> TableWriter::shown_columns() const {
    // A list without "+" is taken as given, in the user's order and with empty columns too. With
    // "+" the usual columns come first, and those asked for follow unless already there.
    if (!choice_.columns.empty() && !choice_.added)
        return choice_.columns;
    // A table with no row shows what it would show for any.
    std::vector<PathColumn> out;
    for (std::size_t c = 0; c < kPathColumns; ++c) {
        auto col = static_cast<PathColumn>(c);
        // When all paths are of one type the column would say nothing, so it takes two types to
        // show it. An empty table therefore has every column but TYPE, unless that was asked for.
        bool wanted = col == PathColumn::kType ? types_.size() > 1 : filled_[c] || paths_ == 0;
        if (wanted)
            out.push_back(col);
    }
    for (PathColumn c : choice_.columns)
        if (std::find(out.begin(), out.end(), c) == out.end())
            out.push_back(c);
    return out;
}

bool TableWriter::finish(std::FILE *out, const std::vector<LogicalUnit> &units,
                         const std::vector<Plugin> &plugins) {
    std::string head = plugin_failures(plugins);
    if (!head.empty())
        head += "\n";
    const std::vector<PathColumn> shown_cols = shown_columns();
    Columns cols;
    std::vector<std::string_view> cells;
    for (PathColumn c : shown_cols) {
        // Widths were gathered in PathColumn's order; here they are picked out in the order shown,
        // so that position i of cols matches position i of each line's cells.
        cols.width.push_back(columns_.width[index(c)]);
        cells.push_back(kColumnNames[index(c)].heading);
    }
    head += "Paths (" + std::to_string(paths_) + "):\n  " + cols.line(cells);
    bool ok = std::fputs(head.c_str(), out) >= 0;
    std::vector<std::string_view> all;
    // The lambda changes ok while each_line runs, and the "&& ok" after the call reads it
    // afterwards; ok tested before the call would miss failed row writes. After a failed write the
    // remaining lines are still read but no longer written.
    ok = spool_.each_line([&](std::string_view line) {
        if (!line.empty() && line.front() == kLineUnder) {
            // The marker is skipped, and the newline that each_line took off is put back.
            ok = ok && std::fwrite(line.data() + 1, 1, line.size() - 1, out) == line.size() - 1 &&
                 std::fputc('\n', out) != EOF;
            return;
        }
        all.clear();
        // Takes the text before each tab, so "a\tb\t" gives two cells, and anything after the last
        // tab is ignored. The cells are views into line and are used only within this call.
        for (std::size_t at = 0, end; (end = line.find(kCellEnd, at)) != line.npos; at = end + 1)
            all.push_back(line.substr(at, end - at));
        if (all.size() != kPathColumns)
            return; // not a row this writer made
        cells.clear();
        for (PathColumn c : shown_cols)
            cells.push_back(all[index(c)]);
        ok = ok && std::fputs(("  " + cols.line(cells)).c_str(), out) >= 0;
    }) && ok &&
         !spool_.failed();

    std::string tail = "\nLogical units (" + std::to_string(units.size()) + "):\n";
    if (units.empty()) {
        tail += "  none\n";
    } else {
        std::vector<std::vector<std::string>> urows = {
            {"  CABINET", "LUN", "ARRAY TYPE", "PLUG-IN", "OWNER", "PATH"}};
        for (const auto &u : units) {
            // Only the first row of a unit carries its serial, type and plug-in; the rows after it
            // leave them blank, so that its paths read as one block.
            bool first = true;
            auto row = [&](const std::string &path, bool owner) {
                urows.push_back({first ? "  " + or_dash(u.cabinet_serial) : "  ",
                                 first ? or_dash(u.lun_serial) : "",
                                 first ? or_dash(u.array_type) : "", first ? or_dash(u.plugin) : "",
                                 owner ? "*" : "", path});
                first = false;
            };
            // Owner paths come first, then the rest. A unit without paths gets no row, though the
            // heading counts it.
            for (bool owner : {true, false})
                for (const std::string *p : u.paths_named(owner))
                    row(*p, owner);
        }
        tail += columns(urows);
        tail += "  (* marks the paths that own the logical unit: LUN_OWNER=Y)\n";
    }
    // The units are written even if the Paths table failed, and ok then still makes the result
    // false.
    return std::fputs(tail.c_str(), out) >= 0 && ok;
}

std::string format_table(const std::vector<PathReport> &reports,
                         const std::vector<LogicalUnit> &units, const std::vector<Plugin> &plugins,
                         const ColumnChoice &choice) {
    // The count handed over equals the number of add calls that follow, as the heading needs.
    TableWriter w(reports.size(), choice);
    for (const auto &r : reports)
        w.add(r);
    return to_text([&](std::FILE *out) { return w.finish(out, units, plugins); });
}

} // namespace ddl
