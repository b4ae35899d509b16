#include "table.h"

#include <algorithm>

#include "display.h"

namespace ddl {

namespace {

// Left-aligned columns, two blanks apart; the last column is not padded.
// Every cell is shown escaped (one line whatever its bytes) and measured
// in terminal cells, so that wide characters keep the columns aligned.
std::string columns(const std::vector<std::vector<std::string>> &raw) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::size_t> width;
    for (const auto &r : raw) {
        std::vector<std::string> &row = rows.emplace_back();
        for (std::size_t c = 0; c < r.size(); ++c) {
            row.push_back(shown(r[c]));
            if (width.size() <= c)
                width.push_back(0);
            width[c] = std::max(width[c], display_width(row[c]));
        }
    }
    std::string out;
    for (const auto &row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size())
                line.append(width[c] - display_width(row[c]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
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

std::string format_table(const std::vector<PathReport> &reports,
                         const std::vector<LogicalUnit> &units,
                         const std::vector<Plugin> &plugins) {
    std::string out = plugin_failures(plugins);
    if (!out.empty())
        out += "\n";

    out += "Paths (" + std::to_string(reports.size()) + "):\n";
    std::vector<std::vector<std::string>> rows = {
        {"  PATH", "HCTL", "SG", "DEVICE", "VENDOR", "PRODUCT", "REV", "PLUG-IN", "RESULT"}};
    std::vector<std::string> attr_lines;
    for (const auto &r : reports) {
        std::string result = r.result == Result::claimed       ? "claimed"
                             : r.result == Result::not_claimed ? "not claimed"
                                                               : "error: " + r.error;
        if (r.result == Result::claimed && !r.error.empty())
            result += " (" + r.error + ")";
        rows.push_back({"  " + r.path, or_dash(r.device.hctl), or_dash(r.device.sg),
                        or_dash(r.device.block), inquiry_field(r, r.vendor),
                        inquiry_field(r, r.product), inquiry_field(r, r.revision),
                        or_dash(r.plugin), result});
    }
    // The other names of a path and its attributes go on lines of their
    // own under it: they are too long for a column.
    std::string table = columns(rows);
    std::size_t pos = table.find('\n') + 1; // after the heading
    std::string merged = table.substr(0, pos);
    for (const auto &r : reports) {
        std::size_t eol = table.find('\n', pos);
        merged += table.substr(pos, eol - pos + 1);
        pos = eol + 1;
        if (!r.also.empty()) {
            std::string line = "      also:";
            for (const auto &n : r.also)
                line += " " + shown(n);
            merged += line + "\n";
        }
        if (!r.attributes.empty()) {
            std::string line = "      ";
            for (std::size_t i = 0; i < r.attributes.size(); ++i) {
                if (i)
                    line += ' ';
                line += shown(r.attributes[i].first) + "=" + shown(r.attributes[i].second);
            }
            merged += line + "\n";
        }
        for (const std::string &m : r.messages)
            merged += "      message: " + shown_line(m) + "\n";
    }
    out += merged;

    out += "\nLogical units (" + std::to_string(units.size()) + "):\n";
    if (units.empty()) {
        out += "  none\n";
        return out;
    }
    std::vector<std::vector<std::string>> urows = {
        {"  CABINET", "LUN", "ARRAY TYPE", "PLUG-IN", "OWNER", "PATH"}};
    for (const auto &u : units) {
        bool first = true;
        auto row = [&](const std::string &path, bool owner) {
            urows.push_back({first ? "  " + or_dash(u.cabinet_serial) : "  ",
                             first ? or_dash(u.lun_serial) : "", first ? or_dash(u.array_type) : "",
                             first ? or_dash(u.plugin) : "", owner ? "*" : "", path});
            first = false;
        };
        for (const auto &p : u.owner_paths)
            row(p, true);
        for (const auto &p : u.other_paths)
            row(p, false);
    }
    out += columns(urows);
    out += "  (* marks the paths that own the logical unit: LUN_OWNER=Y)\n";
    return out;
}

} // namespace ddl
