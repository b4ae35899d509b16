#include "host/forms/json.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "host/engine/escape.h"
#include "host/engine/parallel.h"
#include "host/engine/version.h"

namespace ddl {

namespace {

using ojson = nlohmann::ordered_json;

// Paths and attributes are bytes, not necessarily UTF-8: what JSON cannot
// carry is replaced instead of failing.
std::string dump(const ojson &v) {
    return v.dump(2, ' ', false, ojson::error_handler_t::replace);
}

// Text of a nested value, its continuation lines indented by pad.
std::string indented(const std::string &text, const char *pad) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += pad;
    }
    return out;
}

ojson nullable(const std::string &s, bool present) {
    return present ? ojson(s) : ojson(nullptr);
}

} // namespace

void prepare_json(PathReport &r) {
    ojson o = ojson::object();
    o["path"] = r.path;
    // JSON text is Unicode: a path that is not (or that has a control or a
    // backslash) also comes in the tables' escaped form, which tells two
    // such paths apart as the metrics' path label does.
    if (std::string e = escaped(r.path); e != r.path)
        o["path_escaped"] = e;
    ojson names = ojson::array({r.path});
    for (const auto &n : r.also)
        names.push_back(n);
    o["names"] = std::move(names);
    o["hctl"] = nullable(r.device.hctl, !r.device.hctl.empty());
    o["sg_device"] = nullable(r.device.sg, !r.device.sg.empty());
    o["block_device"] = nullable(r.device.block, !r.device.block.empty());
    o["device_type"] = nullable(r.device.device_type, !r.device.device_type.empty());
    o["wwid"] = nullable(r.wwid, !r.wwid.empty());
    o["vendor"] = nullable(r.vendor, r.inquiry_read);
    o["product"] = nullable(r.product, r.inquiry_read);
    o["revision"] = nullable(r.revision, r.inquiry_read);
    o["plugin"] = nullable(r.plugin, !r.plugin.empty());
    o["result"] = result_name(r.result);
    o["error"] = nullable(r.error, !r.error.empty());
    ojson &a = o["attributes"] = ojson::object();
    for (const auto &kv : r.attributes)
        if (!a.contains(kv.first))
            a[kv.first] = kv.second;
    o["messages"] = r.messages;
    r.json_text = indented(dump(o), "    ");
}

void JsonWriter::add(PathReport &r) {
    if (r.json_text.empty())
        prepare_json(r);
    spool_.write(paths_++ ? ",\n    " : "    ");
    spool_.write(r.json_text);
}

namespace {

// One unit's object as it stands in the document's array.
std::string unit_text(const LogicalUnit &u) {
    ojson o = ojson::object();
    o["cabinet_serial"] = u.cabinet_serial;
    o["lun_serial"] = u.lun_serial;
    o["wwid"] = nullable(u.wwid, !u.wwid.empty());
    o["array_type"] = u.array_type;
    o["plugin"] = u.plugin;
    o["owner_paths"] = u.owner_paths;
    o["other_paths"] = u.other_paths;
    if (u.map) {
        ojson m = ojson::object();
        m["name"] = u.map->name;
        m["device"] = u.map->device;
        m["wwid"] = u.map->wwid;
        m["groups"] = nullptr;
        if (u.map->groups_known) {
            ojson groups = ojson::array();
            for (const auto &g : u.map->groups) {
                ojson paths = ojson::array();
                for (const auto &p : g.paths)
                    paths.push_back({{"device", p.device}, {"state", p.state}});
                groups.push_back({{"state", g.state}, {"paths", std::move(paths)}});
            }
            m["groups"] = std::move(groups);
        }
        o["map"] = std::move(m);
    } else {
        o["map"] = nullptr;
    }
    o["warnings"] = u.warnings;
    return indented(dump(o), "    ");
}

} // namespace

// The document is put together member by member so that the path entries,
// made by the scan's workers, need no second pass here.  The layout is that
// of a whole-document dump with an indent of 2.
bool JsonWriter::finish(std::FILE *out, const std::vector<LogicalUnit> &units,
                        const std::vector<Plugin> &plugins, int exit_status) {
    std::string text = "{\n";
    auto member = [&](const char *key, const ojson &v, bool last) {
        text += "  \"";
        text += key;
        text += "\": " + indented(dump(v), "  ") + (last ? "\n" : ",\n");
    };
    member("format_version", kJsonFormatVersion, false);
    member("program", ojson{{"name", kProgramName}, {"version", kProgramVersion}}, false);
    member("exit_status", exit_status, false);

    ojson jp = ojson::array();
    for (const auto &p : plugins) {
        ojson o = ojson::object();
        o["name"] = p.name;
        o["path"] = p.path;
        o["loaded"] = p.loaded;
        ojson &d = o["descriptors"] = ojson::object();
        for (const auto &kv : p.descriptors)
            if (!d.contains(kv.first))
                d[kv.first] = kv.second;
        o["error"] = nullable(p.error, !p.loaded);
        jp.push_back(std::move(o));
    }
    member("plugins", jp, false);

    bool ok = true;
    if (paths_ == 0) {
        text += "  \"paths\": [],\n";
    } else {
        text += "  \"paths\": [\n";
        ok = std::fputs(text.c_str(), out) >= 0 && spool_.copy_to(out) && !spool_.failed();
        text = "\n  ],\n";
    }

    // The units one at a time, as the paths: a whole array of tens of
    // thousands of paths would be held three times over (values, dump,
    // indented copy).
    if (units.empty()) {
        text += "  \"logical_units\": []\n}\n";
        return std::fputs(text.c_str(), out) >= 0 && ok;
    }
    text += "  \"logical_units\": [\n";
    ok = std::fputs(text.c_str(), out) >= 0 && ok;
    // A run of units at a time, their texts made on several threads: a
    // host of tens of thousands of paths has thousands of units.
    constexpr std::size_t kRun = 4096;
    std::vector<std::string> texts;
    for (std::size_t at = 0; at < units.size(); at += kRun) {
        const std::size_t n = std::min(kRun, units.size() - at);
        texts.assign(n, {});
        for_each_index(n, 256, [&](std::size_t k) { texts[k] = unit_text(units[at + k]); });
        text.clear();
        for (std::size_t k = 0; k < n; ++k)
            text += "    " + texts[k] + (at + k + 1 < units.size() ? ",\n" : "\n");
        ok = std::fputs(text.c_str(), out) >= 0 && ok;
    }
    return std::fputs("  ]\n}\n", out) >= 0 && ok;
}

std::string format_json(std::vector<PathReport> &reports, const std::vector<LogicalUnit> &units,
                        const std::vector<Plugin> &plugins, int exit_status) {
    JsonWriter w;
    for (auto &r : reports)
        w.add(r);
    return to_text([&](std::FILE *out) { return w.finish(out, units, plugins, exit_status); });
}

} // namespace ddl
