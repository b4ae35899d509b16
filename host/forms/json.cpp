#include "host/forms/json.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "host/engine/escape.h"
#include "host/engine/parallel.h"
#include "host/engine/version.h"

namespace ddl {

namespace {

// s as a JSON string, escaped by the library's own serializer as its dump
// escapes (ill-formed UTF-8 replaced by U+FFFD, as the document has always
// carried paths and attributes that are bytes); the members around the
// strings are laid out here.  A serializer is made once for each string
// the document is written into, not once a value.
void put_string(std::string &out, std::string_view s) {
    using Serializer = nlohmann::detail::serializer<nlohmann::ordered_json>;
    struct Bound {
        std::string *target = nullptr;
        std::optional<Serializer> serializer;
        nlohmann::ordered_json value = std::string(); // its text reused from string to string
    };
    thread_local Bound bound;
    if (bound.target != &out || !bound.serializer) {
        bound.serializer.reset();
        bound.serializer.emplace(nlohmann::detail::output_adapter<char>(out), ' ',
                                 nlohmann::ordered_json::error_handler_t::replace);
        bound.target = &out;
    }
    bound.value.get_ref<std::string &>().assign(s);
    bound.serializer->dump(bound.value, false, false, 0);
}

// An object or an array written member by member into out, laid out as a
// dump with an indent of 2 lays it out, its first line at indent: each
// member on a line of its own, one level in; "{}" or "[]" when empty.
class Nest {
  public:
    Nest(std::string &out, std::size_t indent, char open, char close)
        : out_(out), indent_(indent), open_(open), close_(close) {}
    // The next member's line; for an object, its key.
    void next() {
        out_ += empty_ ? open_ : ',';
        empty_ = false;
        line(indent_ + 2);
    }
    void key(std::string_view k) {
        next();
        put_string(out_, k);
        out_ += ": ";
    }
    // A member that is a string, or null when it is not present.
    void text(std::string_view k, std::string_view value, bool present = true) {
        key(k);
        if (present)
            put_string(out_, value);
        else
            out_ += "null";
    }
    void end() {
        if (empty_) {
            out_ += open_;
        } else {
            line(indent_);
        }
        out_ += close_;
    }
    std::size_t inner() const { return indent_ + 2; }

  private:
    void line(std::size_t indent) {
        out_ += '\n';
        out_.append(indent, ' ');
    }
    std::string &out_;
    std::size_t indent_;
    char open_, close_;
    bool empty_ = true;
};

// A unit's names of its paths are pointers to its paths' own.
void put_string(std::string &out, const std::string *s) {
    put_string(out, *s);
}

template <typename Items>
void put_strings(std::string &out, std::size_t indent, const Items &items) {
    Nest a(out, indent, '[', ']');
    for (const auto &s : items) {
        a.next();
        put_string(out, s);
    }
    a.end();
}

// A key-value list as an object: a key given twice keeps its first value.
void put_key_values(std::string &out, std::size_t indent, const KeyValues &kvs) {
    Nest o(out, indent, '{', '}');
    for (std::size_t i = 0; i < kvs.size(); ++i) {
        bool seen = false;
        for (std::size_t k = 0; k < i && !seen; ++k)
            seen = kvs[k].first == kvs[i].first;
        if (!seen)
            o.text(kvs[i].first, kvs[i].second);
    }
    o.end();
}

// Path entries and units stand one level inside the document's arrays.
constexpr std::size_t kItemIndent = 4;

// A path's entry of the document.
void put_path(std::string &out, const PathReport &r) {
    const std::string &path = r.path();
    Nest o(out, kItemIndent, '{', '}');
    o.text("path", path);
    // JSON text is Unicode: a path that is not (or that has a control or a
    // backslash) also comes in the tables' escaped form, which tells two
    // such paths apart as the metrics' path label does.  Printable ASCII
    // but the backslash is its own escaped form.
    const bool plain = std::all_of(path.begin(), path.end(),
                                   [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; });
    if (!plain)
        if (std::string e = escaped(path); e != path)
            o.text("path_escaped", e);
    o.key("names");
    {
        Nest names(out, o.inner(), '[', ']');
        names.next();
        put_string(out, path);
        for (const auto &n : r.also()) {
            names.next();
            put_string(out, n);
        }
        names.end();
    }
    const DeviceNames &device = r.device();
    o.text("hctl", hctl_text(device.hctl), device.hctl.has_value());
    o.text("sg_device", device.sg, !device.sg.empty());
    o.text("block_device", device.block, !device.block.empty());
    o.text("device_type", device.device_type, !device.device_type.empty());
    o.text("wwid", r.wwid, !r.wwid.empty());
    o.text("vendor", r.vendor, r.inquiry_read);
    o.text("product", r.product, r.inquiry_read);
    o.text("revision", r.revision, r.inquiry_read);
    o.text("plugin", r.plugin, !r.plugin.empty());
    o.text("result", result_name(r.result));
    o.text("error", r.error, !r.error.empty());
    o.key("attributes");
    put_key_values(out, o.inner(), r.attributes);
    o.key("messages");
    put_strings(out, o.inner(), r.messages);
    o.end();
}

void put_map(std::string &out, std::size_t indent, const MultipathMap &map) {
    Nest m(out, indent, '{', '}');
    m.text("name", map.name);
    m.text("device", map.device);
    m.text("wwid", map.wwid);
    m.key("groups");
    if (!map.groups_known) {
        out += "null";
        m.end();
        return;
    }
    Nest groups(out, m.inner(), '[', ']');
    for (const auto &g : map.groups) {
        groups.next();
        Nest group(out, groups.inner(), '{', '}');
        group.text("state", g.state);
        group.key("paths");
        Nest paths(out, group.inner(), '[', ']');
        for (const auto &p : g.paths) {
            paths.next();
            Nest path(out, paths.inner(), '{', '}');
            path.text("device", p.device);
            path.text("state", p.state);
            path.end();
        }
        paths.end();
        group.end();
    }
    groups.end();
    m.end();
}

// One unit's object as it stands in the document's array.
void put_unit(std::string &out, const LogicalUnit &u) {
    Nest o(out, kItemIndent, '{', '}');
    o.text("cabinet_serial", u.cabinet_serial);
    o.text("lun_serial", u.lun_serial);
    o.text("wwid", u.wwid, !u.wwid.empty());
    o.text("array_type", u.array_type);
    o.text("plugin", u.plugin);
    o.key("owner_paths");
    put_strings(out, o.inner(), u.paths_named(true));
    o.key("other_paths");
    put_strings(out, o.inner(), u.paths_named(false));
    o.key("map");
    if (u.map)
        put_map(out, o.inner(), *u.map);
    else
        out += "null";
    o.key("warnings");
    put_strings(out, o.inner(), u.warnings);
    o.end();
}

void put_plugin(std::string &out, std::size_t indent, const Plugin &p) {
    Nest o(out, indent, '{', '}');
    o.text("name", p.name);
    o.text("path", p.path);
    o.key("loaded");
    out += p.loaded ? "true" : "false";
    o.key("descriptors");
    put_key_values(out, o.inner(), p.descriptors);
    o.text("error", p.error, !p.loaded);
    o.end();
}

// The units' text is made a piece of this many units on each thread, and
// as many pieces a processor at a time (about 3 MB at 15 processors).
constexpr std::size_t kUnitsPerPiece = 64;
constexpr std::size_t kPiecesPerCpu = 4;

} // namespace

void JsonWriter::add(const PathReport &r) {
    entry_.assign(paths_++ ? ",\n    " : "    ");
    put_path(entry_, r);
    spool_.write(entry_);
}

// The document is put together member by member so that the path entries,
// spooled as they came, need no second pass here.  The layout is that of a
// whole-document dump with an indent of 2.
bool JsonWriter::finish(std::FILE *out, const std::vector<LogicalUnit> &units,
                        const std::vector<Plugin> &plugins, int exit_status) {
    std::string text = "{\n  \"format_version\": " + std::to_string(kJsonFormatVersion) + ",\n";
    text += "  \"program\": ";
    {
        Nest program(text, 2, '{', '}');
        program.text("name", kProgramName);
        program.text("version", kProgramVersion);
        program.end();
    }
    text += ",\n  \"exit_status\": " + std::to_string(exit_status) + ",\n  \"plugins\": ";
    {
        Nest list(text, 2, '[', ']');
        for (const auto &p : plugins) {
            list.next();
            put_plugin(text, list.inner(), p);
        }
        list.end();
    }
    text += ",\n";

    bool ok = true;
    if (paths_ == 0) {
        text += "  \"paths\": [],\n";
    } else {
        text += "  \"paths\": [\n";
        ok = std::fputs(text.c_str(), out) >= 0 && spool_.copy_to(out) && !spool_.failed();
        text = "\n  ],\n";
    }

    // The units as the paths, a run at a time: a whole array of tens of
    // thousands of units is not held at once.
    if (units.empty()) {
        text += "  \"logical_units\": []\n}\n";
        return std::fputs(text.c_str(), out) >= 0 && ok;
    }
    text += "  \"logical_units\": [\n";
    ok = std::fputs(text.c_str(), out) >= 0 && ok;
    // Laid out on several threads, a round of pieces at a time, and
    // written in order: tens of thousands of units took tens of
    // milliseconds on one.
    const std::size_t round = kUnitsPerPiece * kPiecesPerCpu * usable_cpus();
    std::vector<std::string> pieces;
    for (std::size_t from = 0; from < units.size(); from += round) {
        const std::size_t to = std::min(units.size(), from + round);
        pieces.assign((to - from + kUnitsPerPiece - 1) / kUnitsPerPiece, std::string());
        for_each_index(pieces.size(), 1, [&](std::size_t p) {
            const std::size_t first = from + p * kUnitsPerPiece;
            for (std::size_t i = first; i < std::min(to, first + kUnitsPerPiece); ++i) {
                pieces[p] += "    ";
                put_unit(pieces[p], units[i]);
                pieces[p] += i + 1 < units.size() ? ",\n" : "\n";
            }
        });
        for (const std::string &piece : pieces)
            ok = std::fwrite(piece.data(), 1, piece.size(), out) == piece.size() && ok;
    }
    text = "  ]\n}\n";
    return std::fwrite(text.data(), 1, text.size(), out) == text.size() && ok;
}

std::string format_json(const std::vector<PathReport> &reports,
                        const std::vector<LogicalUnit> &units, const std::vector<Plugin> &plugins,
                        int exit_status) {
    JsonWriter w;
    for (const auto &r : reports)
        w.add(r);
    return to_text([&](std::FILE *out) { return w.finish(out, units, plugins, exit_status); });
}

} // namespace ddl
