/*
 * Checks that the source files of a tree include only what a table of layers allows them.
 * parse_table turns the table's text into rows; check_tree walks the top-level folders, finds the
 * layer of each source and hands it to check_file, which resolves the include lines and holds them
 * against the row's uses. Layers are matched on root-relative paths with '/', the form relative_to
 * makes. A Layer points into the Table, which must stay unchanged while a check runs. Breaches are
 * gathered in the Report and sorted at its end.
 */
#include "layering.h"

#include <algorithm>
#include <fnmatch.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace layering {

std::optional<Table> parse_table(std::string_view text, std::string &error) {
    Table t;
    std::istringstream in{std::string(text)};
    std::string line;
    int n = 0;
    // Holds n by reference, so the message names the line being read at the time of the call.
    auto fail = [&](const std::string &why) {
        error = "line " + std::to_string(n) + ": " + why;
        return std::nullopt;
    };
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number is the one an editor
        // shows.
        ++n;
        if (std::size_t hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string folder;
        if (!(words >> folder))
            continue;
        Row r;
        if (folder.ends_with('?')) {
            r.optional = true;
            folder.pop_back();
        }
        if (folder.ends_with("/*")) {
            r.each_below = true;
            folder.resize(folder.size() - 2);
        }
        if (folder.empty() || folder.starts_with('/') || folder.ends_with('/') ||
            folder.find_first_of("*?") != std::string::npos ||
            folder.find("..") != std::string::npos)
            return fail("\"" + folder +
                        "\" is not a folder from the root (name, name/sub or name/*)");
        r.folder = folder;
        for (std::string e; words >> e;) {
            if (e == "-")
                r.not_a_layer = true;
            else if (e.starts_with('/') || e.find("..") != std::string::npos)
                return fail("\"" + e + "\" is not a path from the root");
            else
                r.uses.push_back(e);
        }
        if (r.not_a_layer && !r.uses.empty())
            return fail(folder + ": \"-\" stands alone (a folder that is no layer uses nothing)");
        for (const Row &o : t.rows)
            if (o.folder == r.folder)
                return fail(folder + " has two rows");
        t.rows.push_back(std::move(r));
    }
    if (t.rows.empty()) {
        error = "the table has no rows";
        return std::nullopt;
    }
    return t;
}

namespace {

bool is_source(const fs::path &p) {
    static const std::vector<std::string> exts = {".c", ".cc", ".cpp", ".cxx",
                                                  ".h", ".hh", ".hpp", ".inc"};
    return std::find(exts.begin(), exts.end(), p.extension().string()) != exts.end();
}

// The '/' must follow directly: "host" holds "host/a.h", but neither "hostile/a.h" nor "host"
// itself. The size test comes first and keeps the index in range.
bool under(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// A layer as met in the tree: its row and its folder ("plugins/lsi_inf"
// for the row "plugins/*").
struct Layer {
    const Row *row = nullptr;
    std::string folder;
    explicit operator bool() const { return row != nullptr; }
};

// The layer a root-relative path belongs to: the row with the longest
// folder that holds it.  A "name/*" row holds only what lies below a
// folder of name.
Layer layer_of(const Table &t, std::string_view path) {
    Layer best;
    std::size_t best_len = 0;
    for (const Row &r : t.rows) {
        // Nested rows may both hold a path and the longer one wins whatever their order: with
        // "host" and "host/engine", "host/engine/wwid.h" belongs to the second.
        if (!under(path, r.folder) || (best.row != nullptr && r.folder.size() <= best_len))
            continue;
        std::string folder = r.folder;
        if (r.each_below) {
            // For "plugins/lsi_inf/a.c" the rest is "lsi_inf/a.c", and the layer's folder becomes
            // "plugins/lsi_inf".
            std::string_view rest = path.substr(r.folder.size() + 1);
            std::size_t slash = rest.find('/');
            if (slash == std::string_view::npos)
                continue; // a file of name itself belongs to no plug-in
            folder += "/" + std::string(rest.substr(0, slash));
        }
        best = {&r, folder};
        best_len = r.folder.size();
    }
    return best;
}

bool allowed_by(const std::string &entry, const std::string &path) {
    if (entry.ends_with('/'))
        return path.starts_with(entry) && path.size() > entry.size();
    return fnmatch(entry.c_str(), path.c_str(), FNM_PATHNAME) == 0;
}

bool is_private(const std::string &path) {
    std::string stem = fs::path(path).stem().string();
    return stem.ends_with("_internal") || stem.ends_with("_private");
}

std::string joined(const std::vector<std::string> &v) {
    if (v.empty())
        return "nothing outside itself";
    std::string s;
    for (const std::string &e : v)
        s += (s.empty() ? "" : ", ") + e;
    return s;
}

// Root-relative, '/'-separated form of p; empty when p lies outside root.
std::string relative_to(const fs::path &p, const fs::path &root) {
    // Normalizing first turns "host/engine/../forms/a.h" into "host/forms/a.h", so a file is
    // judged by where it lies and not by how it was named. Only p is normalized; root must come
    // that way.
    fs::path rel = p.lexically_normal().lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..")
        return {};
    return rel.generic_string();
}

bool is_file(const fs::path &p) {
    // With an error code a path that cannot be examined counts as no file, instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The tree file an include line names, as the compiler looks for it:
// beside the includer first (quoted form only), then from the root, the
// one include directory the layers share.  nullopt: not an include line,
// or a system header.  An empty string: a quoted name found nowhere.
std::optional<std::string> include_target(const fs::path &root, const std::string &file,
                                          const std::string &line, std::string &name) {
    static const std::regex quoted(R"(^\s*#\s*include\s*"([^"]*)\")");
    static const std::regex angled(R"(^\s*#\s*include\s*<([^>]*)>)");
    std::smatch m;
    if (std::regex_search(line, m, quoted)) {
        name = m[1].str();
        fs::path beside = (root / file).parent_path() / name;
        if (is_file(beside))
            return relative_to(beside, root);
        if (is_file(root / name))
            return relative_to(root / name, root);
        return std::string();
    }
    // An angled name found under the root is held to the table like a quoted one; otherwise it is
    // taken for a system header.
    if (std::regex_search(line, m, angled)) {
        name = m[1].str();
        if (is_file(root / name))
            return relative_to(root / name, root);
    }
    return std::nullopt;
}

// from must have a row, since its uses are read without a test; check_tree passes no other.
// r.includes counts the includes resolved to a tree file.
void check_file(const fs::path &root, const Table &t, const Layer &from, const std::string &file,
                Report &r) {
    std::ifstream in(root / file);
    std::string line, name;
    int n = 0;
    ++r.files;
    while (std::getline(in, line)) {
        ++n;
        std::optional<std::string> target = include_target(root, file, line, name);
        if (!target)
            continue;
        if (target->empty()) {
            r.findings.push_back(
                {file, n, Kind::unresolvable,
                 "\"" + name + "\" is neither beside it nor under the source root"});
            continue;
        }
        ++r.includes;
        Layer to = layer_of(t, *target);
        if (to && !to.row->not_a_layer && to.folder == from.folder)
            continue;
        // Stands before the look at uses, so no entry there can open a private header to another
        // layer.
        if (to && is_private(*target)) {
            r.findings.push_back({file, n, Kind::private_use,
                                  from.folder + " may not include " + *target +
                                      ": a *_internal.h or *_private.h header serves its own "
                                      "folder only"});
            continue;
        }
        const std::vector<std::string> &uses = from.row->uses;
        // A target without a row, or in a folder marked "-", is refused even if an entry in uses
        // matches its path.
        bool ok = to && !to.row->not_a_layer &&
                  std::any_of(uses.begin(), uses.end(),
                              [&](const std::string &e) { return allowed_by(e, *target); });
        if (!ok)
            r.findings.push_back({file, n, Kind::forbidden,
                                  from.folder + " may not include " + *target + " (it may use " +
                                      joined(uses) + ")"});
    }
}

std::vector<std::string> sources_below(const fs::path &root, const fs::path &dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file() && is_source(it->path()))
            files.push_back(relative_to(it->path(), root));
    // The iterator's order is unspecified; sorting makes the checks run in the same order each
    // time.
    std::sort(files.begin(), files.end());
    return files;
}

// Top-level folders that are neither the tree's own tools nor product:
// version control, editor state and build outputs.
bool is_outside(const std::string &name) {
    // Goes by the start of the name, so "build-arm" is left out as well. It is asked only of
    // top-level folders: a "build" further down is still searched.
    return name.starts_with('.') || name.starts_with("build");
}

} // namespace

Report check_tree(const fs::path &root_in, const Table &t) {
    // Made absolute and normal once here, as relative_to compares paths by their text.
    const fs::path root = fs::absolute(root_in).lexically_normal();
    Report r;
    for (const Row &row : t.rows)
        if (!row.optional && !row.not_a_layer && !fs::is_directory(root / row.folder))
            r.findings.push_back({row.folder, 0, Kind::missing_layer,
                                  "the layering table lists this folder, the tree has none"});

    std::vector<std::string> tops;
    for (const fs::directory_entry &e : fs::directory_iterator(root))
        if (e.is_directory() && !is_outside(e.path().filename().string()))
            tops.push_back(e.path().filename().string());
    std::sort(tops.begin(), tops.end());

    for (const std::string &top : tops) {
        // True also when only a folder below top has a row, as "host/engine" for the top "host".
        bool covered = std::any_of(t.rows.begin(), t.rows.end(), [&](const Row &row) {
            return row.folder == top || under(row.folder, top);
        });
        std::set<std::string> unlisted;
        for (const std::string &f : sources_below(root, root / top)) {
            Layer from = layer_of(t, f);
            if (from && from.row->not_a_layer)
                continue;
            if (!from) {
                // In a covered top the file's own folder is named, such as "host/util" beside a
                // listed "host/engine"; a top without a row is named once as a whole. The set
                // keeps it to one finding a folder.
                std::string folder = covered ? fs::path(f).parent_path().generic_string() : top;
                if (unlisted.insert(folder).second)
                    r.findings.push_back({folder, 0, Kind::no_row,
                                          "holds sources and has no row in the layering table"});
                continue;
            }
            check_file(root, t, from, f, r);
        }
    }
    std::stable_sort(r.findings.begin(), r.findings.end(), [](const Finding &a, const Finding &b) {
        return a.file != b.file ? a.file < b.file : a.line < b.line;
    });
    return r;
}

std::string to_string(const Finding &f) {
    return f.file + (f.line != 0 ? ":" + std::to_string(f.line) : std::string()) + ": " + f.what;
}

} // namespace layering
