// The tables a scan prints: paths, logical units, plug-ins.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "host/engine/escape.h"
#include "host/engine/path_report.h"
#include "host/engine/units.h"
#include "host/forms/spool.h"

namespace ddl {

// Left-aligned columns, two blanks apart; the last column is not padded.
// Every cell is shown escaped (one line whatever its bytes) and measured
// in terminal cells, so that wide characters keep the columns aligned.
// The widths are those of every row measured before any is laid out.
struct Columns {
    std::vector<std::size_t> width;

    void measure(const std::vector<std::string> &shown_row);
    template <typename Cells> std::string line(const Cells &shown_row) const {
        std::string line;
        for (std::size_t c = 0; c < shown_row.size(); ++c) {
            line += shown_row[c];
            if (c + 1 < shown_row.size())
                line.append(width[c] - display_width(shown_row[c]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        return line + "\n";
    }
};

// The Paths table's columns, in their default order.
enum class PathColumn {
    kPath,
    kHctl,
    kSg,
    kDevice,
    kType,
    kVendor,
    kProduct,
    kRev,
    kPlugin,
    kResult
};
constexpr std::size_t kPathColumns = 10;

// The columns --columns LIST asks for: names separated by commas (path,
// hctl, ...; case ignored, the headings' spelling taken too); "+LIST"
// adds LIST to the default ones.
struct ColumnChoice {
    std::vector<PathColumn> columns; // empty: the default ones
    bool added = false;              // "+LIST"
};
// false with the reason in why for an empty list, an unknown name or a
// name given twice.
bool parse_columns(std::string_view list, ColumnChoice &out, std::string &why);
// The names, "path, hctl, ... result", for the help.
std::string column_names();

// The tables of a scan written as its reports come, in path order: the
// Paths rows wait in a spool until their widths are known, so that only
// the logical units are held in memory.  Which columns are shown is known
// at the end too: by default every column but TYPE, less those that are
// "-" in every row, and TYPE when the paths are of several peripheral
// device types; the columns chosen are shown as they are, empty or not.
class TableWriter {
  public:
    explicit TableWriter(std::size_t paths, ColumnChoice choice = {});
    void add(const PathReport &report);
    // false when the output or the spool failed.
    bool finish(std::FILE *out, const std::vector<LogicalUnit> &units,
                const std::vector<Plugin> &plugins);

  private:
    std::vector<PathColumn> shown_columns() const;

    std::size_t paths_;
    ColumnChoice choice_;
    Columns columns_;                         // every column's width
    std::array<bool, kPathColumns> filled_{}; // a row has a value there
    std::vector<std::string> types_;          // the peripheral device types seen
    Spool spool_;
};

std::string format_table(const std::vector<PathReport> &reports,
                         const std::vector<LogicalUnit> &units, const std::vector<Plugin> &plugins,
                         const ColumnChoice &choice = {});
std::string format_plugins(const std::vector<Plugin> &plugins);
// "plug-in NAME (PATH): why" for each plug-in that could not be used, the
// first lines of the tables and of the units view.
std::string plugin_failures(const std::vector<Plugin> &plugins);

} // namespace ddl
