/*
 * Lays out a scan's findings as aligned text. A TableWriter takes add() for each report and then
 * finish(): add() widens the shared column widths and spools the row, and finish() reads the spool
 * back once the widths are final, between the plug-in failures and the logical units. The unit and
 * plug-in tables stay in memory and go through columns() instead. format_table drives the same
 * writer over a complete list, so both routes give the same text.
 */
#include "table.h"

#include <algorithm>

#include "display.h"

namespace ddl {

namespace {

std::vector<std::string> shown_cells(const std::vector<std::string> &raw) {
    std::vector<std::string> row;
    row.reserve(raw.size());
    for (const auto &cell : raw)
        row.push_back(shown(cell));
    return row;
}

// Two passes: the first escapes and measures every row, the second lays them out. A row laid out
// before a wider one was measured would be out of line with it.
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

// A field of the INQUIRY data: "-" when INQUIRY could not be read, "" (two
// quote marks) when the device left the field blank, so that the two are
// told apart and every row has a word in every column.
std::string inquiry_field(const PathReport &r, const std::string &field) {
    if (!r.inquiry_read)
        return "-";
    return field.empty() ? "\"\"" : field;
}

} // namespace

std::string format_plugins(const std::vector<Plugin> &plugins) {
    std::string out = "Plug-ins:\n";
    std::vector<std::vector<std::string>> rows = {{"  NAME", "STATUS", "SERVES", "PATH"}};
    std::vector<std::string> details;
    for (const auto &p : plugins) {
        // The dash stands for a plug-in that did not load, and through or_dash also for a loaded
        // one with no descriptors. Otherwise the cell lists key=value pairs with one blank between
        // them.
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

std::string plugin_failures(const std::vector<Plugin> &plugins) {
    std::string out;
    for (const auto &p : plugins)
        if (!p.loaded)
            out +=
                "plug-in " + shown(p.name) + " (" + shown(p.path) + "): " + shown(p.error) + "\n";
    return out;
}

// The Paths table is laid out once every row is known: the rows wait in
// the spool, their cells joined by tabs (shown text has none), each line
// under a row marked by a leading newline's stand-in, '\x01' (nor that).
namespace {
constexpr char kCellEnd = '\t';
constexpr char kLineUnder = '\x01';
// The two blanks before PATH are the table's margin, counted in the column's width; add() puts the
// same two before each path.
const std::vector<std::string> kPathHeading = {"  PATH",  "HCTL", "SG",      "DEVICE", "VENDOR",
                                               "PRODUCT", "REV",  "PLUG-IN", "RESULT"};
} // namespace

// Widths only grow, and the vector takes on columns as longer rows come: cells 4 and then 7 wide
// leave a width of 7. Columns::line subtracts a cell's width from this unsigned number, so a row
// must be measured before it is laid out, or the padding wraps round to a huge count.
void Columns::measure(const std::vector<std::string> &shown_row) {
    for (std::size_t c = 0; c < shown_row.size(); ++c) {
        if (width.size() <= c)
            width.push_back(0);
        width[c] = std::max(width[c], display_width(shown_row[c]));
    }
}

TableWriter::TableWriter(std::size_t paths) : paths_(paths) {
    // The heading is measured like a row, so a column is at least as wide as its title even when
    // no path is added.
    columns_.measure(kPathHeading);
}

void TableWriter::add(const PathReport &r) {
    std::string result = r.result == Result::claimed       ? "claimed"
                         : r.result == Result::not_claimed ? "not claimed"
                                                           : "error: " + r.error;
    // A claimed path may carry an error too; it then follows in brackets, so the claim and the
    // trouble are both seen.
    if (r.result == Result::claimed && !r.error.empty())
        result += " (" + r.error + ")";
    std::vector<std::string> row = shown_cells(
        {"  " + r.path, or_dash(r.device.hctl), or_dash(r.device.sg), or_dash(r.device.block),
         inquiry_field(r, r.vendor), inquiry_field(r, r.product), inquiry_field(r, r.revision),
         or_dash(r.plugin), result});
    columns_.measure(row);
    std::string text;
    // Each cell, the last included, is closed by a tab; finish() finds a cell only by the tab
    // after it.
    for (const auto &cell : row)
        text += cell + kCellEnd;
    text += '\n';
    // The other names of a path and its attributes go on lines of their
    // own under it: they are too long for a column.
    if (!r.also.empty()) {
        text += kLineUnder;
        text += "      also:";
        for (const auto &n : r.also)
            text += " " + shown(n);
        text += '\n';
    }
    if (!r.attributes.empty()) {
        text += kLineUnder;
        text += "      ";
        for (std::size_t i = 0; i < r.attributes.size(); ++i) {
            if (i)
                text += ' ';
            text += shown(r.attributes[i].first) + "=" + shown(r.attributes[i].second);
        }
        text += '\n';
    }
    for (const std::string &m : r.messages)
        text += kLineUnder + ("      message: " + shown_line(m)) + "\n";
    // Row and under-lines go to the spool in one piece, so that they stay together and in the
    // order of the add() calls.
    spool_.write(text);
}

bool TableWriter::finish(std::FILE *out, const std::vector<LogicalUnit> &units,
                         const std::vector<Plugin> &plugins) {
    std::string head = plugin_failures(plugins);
    if (!head.empty())
        head += "\n";
    const Columns &cols = columns_;
    head += "Paths (" + std::to_string(paths_) + "):\n" + cols.line(kPathHeading);
    bool ok = std::fputs(head.c_str(), out) >= 0;
    std::vector<std::string_view> cells;
    // each_line stands first in the && chain because its callback clears ok when a write fails;
    // the ok to its right is read after that. Once ok is false the callback writes nothing more.
    ok = spool_.each_line([&](std::string_view line) {
        if (!line.empty() && line.front() == kLineUnder) {
            // The mark is dropped and the newline put back. These lines were never measured, so
            // their length does not widen a column.
            ok = ok && std::fwrite(line.data() + 1, 1, line.size() - 1, out) == line.size() - 1 &&
                 std::fputc('\n', out) != EOF;
            return;
        }
        cells.clear();
        // Nine tabs give nine cells; the empty rest after the last tab is not taken as a tenth.
        // The cells are views into line, used before the callback returns.
        for (std::size_t at = 0, end; (end = line.find(kCellEnd, at)) != line.npos; at = end + 1)
            cells.push_back(line.substr(at, end - at));
        ok = ok && std::fputs(cols.line(cells).c_str(), out) >= 0;
    }) && ok &&
         !spool_.failed();

    std::string tail = "\nLogical units (" + std::to_string(units.size()) + "):\n";
    if (units.empty()) {
        tail += "  none\n";
    } else {
        std::vector<std::vector<std::string>> urows = {
            {"  CABINET", "LUN", "ARRAY TYPE", "PLUG-IN", "OWNER", "PATH"}};
        for (const auto &u : units) {
            bool first = true;
            // Only a unit's first row names the unit; the rows for its further paths leave those
            // cells blank. Owner paths come first, so the naming row is an owner's whenever there
            // is one.
            auto row = [&](const std::string &path, bool owner) {
                urows.push_back({first ? "  " + or_dash(u.cabinet_serial) : "  ",
                                 first ? or_dash(u.lun_serial) : "",
                                 first ? or_dash(u.array_type) : "", first ? or_dash(u.plugin) : "",
                                 owner ? "*" : "", path});
                first = false;
            };
            for (const auto &p : u.owner_paths)
                row(p, true);
            for (const auto &p : u.other_paths)
                row(p, false);
        }
        tail += columns(urows);
        tail += "  (* marks the paths that own the logical unit: LUN_OWNER=Y)\n";
    }
    // The fputs comes before ok, so the units are still tried after an earlier failure, which the
    // result reports all the same.
    return std::fputs(tail.c_str(), out) >= 0 && ok;
}

std::string format_table(const std::vector<PathReport> &reports,
                         const std::vector<LogicalUnit> &units,
                         const std::vector<Plugin> &plugins) {
    TableWriter w(reports.size());
    for (const auto &r : reports)
        w.add(r);
    return to_text([&](std::FILE *out) { return w.finish(out, units, plugins); });
}

} // namespace ddl
