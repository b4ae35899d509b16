// The layering check: reads the include lines of the product folders and
// reports each include that goes a way the layer table does not allow.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace layering {

// One row of the table: a folder (or "name/*", each folder below name a
// layer of its own) and what its files may include.
struct Row {
    std::string folder;            // without the "/*" and the "?"
    bool each_below = false;       // "name/*"
    bool optional = false;         // "name?": the tree may lack it
    bool not_a_layer = false;      // MAY-USE "-": files not read
    std::vector<std::string> uses; // entries ending in '/' are folders
};

struct Table {
    std::vector<Row> rows;
};

// Parses the table's text; on a malformed row gives nullopt and says why
// ("line N: ...") in error.
std::optional<Table> parse_table(std::string_view text, std::string &error);

enum class Kind {
    forbidden,    // names a header of a layer the includer may not use
    private_use,  // names another layer's *_internal.h or *_private.h header
    unresolvable, // no such file beside the includer nor from the root
    no_row,       // sources in a folder the table has no row for
    missing_layer // a folder the table lists is not in the tree
};

struct Finding {
    std::string file; // from the root, '/'-separated
    int line = 0;     // 0: the finding is about the file or folder itself
    Kind kind = Kind::forbidden;
    std::string what;
};

struct Report {
    std::vector<Finding> findings;
    std::size_t files = 0;    // sources read
    std::size_t includes = 0; // include lines that name a file of the tree
};

// Every source of the tree under root that the table makes a layer's, in
// path order.
Report check_tree(const std::filesystem::path &root, const Table &table);

// "file:line: what", or "file: what" when line is 0.
std::string to_string(const Finding &f);

} // namespace layering
