// The tables a scan prints: paths, logical units, plug-ins.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "display.h"
#include "records.h"
#include "spool.h"
#include "units.h"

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

// The tables of a scan written as its reports come, in path order: the
// Paths rows wait in a spool until their widths are known, so that only
// the logical units are held in memory.
class TableWriter {
  public:
    explicit TableWriter(std::size_t paths);
    void add(const PathReport &report);
    // false when the output or the spool failed.
    bool finish(std::FILE *out, const std::vector<LogicalUnit> &units,
                const std::vector<Plugin> &plugins);

  private:
    std::size_t paths_;
    Columns columns_;
    Spool spool_;
};

std::string format_table(const std::vector<PathReport> &reports,
                         const std::vector<LogicalUnit> &units, const std::vector<Plugin> &plugins);
std::string format_plugins(const std::vector<Plugin> &plugins);
// "plug-in NAME (PATH): why" for each plug-in that could not be used, the
// first lines of the tables and of the units view.
std::string plugin_failures(const std::vector<Plugin> &plugins);

} // namespace ddl
