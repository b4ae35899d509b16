/*
 * Builds engine records by hand for tests, without a scan. Reports and unit paths hold bare
 * pointers to entries, so the entries are kept in one list for the whole program, added to under a
 * lock and not removed here.
 */
#include "records.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace ddlt {

namespace {
std::mutex entries_lock;
std::deque<ddl::PathEntry> entries; // a deque: what it holds never moves
} // namespace

const ddl::PathEntry &entry(const std::string &path) {
    std::lock_guard<std::mutex> hold(entries_lock);
    return entries.emplace_back(path);
}

const ddl::PathEntry &entry(const std::string &path, ddl::DeviceNames kernel) {
    // The kernel record is filled before the lock is taken; only adding the entry and attaching
    // the record need it.
    auto k = std::make_shared<ddl::KernelDevice>();
    k->names = std::move(kernel);
    std::lock_guard<std::mutex> hold(entries_lock);
    ddl::PathEntry &e = entries.emplace_back(path);
    e.kernel = std::move(k);
    return e;
}

ddl::PathReport report(const std::string &path) {
    return report(entry(path));
}

ddl::PathReport report(const ddl::PathEntry &e) {
    ddl::PathReport r;
    r.entry = &e;
    return r;
}

// The path is read from the old entry before the pointer is replaced. The old entry stays in the
// list, so other reports pointing at it are unchanged.
void name_device(ddl::PathReport &r, ddl::DeviceNames kernel) {
    r.entry = &entry(r.path(), std::move(kernel));
}

ddl::Hctl hctl(const std::string &text) {
    ddl::Hctl h;
    unsigned long long n[4] = {0, 0, 0, 0};
    // All four numbers must convert: "2:0:1" gives three and throws.
    if (std::sscanf(text.c_str(), "%llu:%llu:%llu:%llu", &n[0], &n[1], &n[2], &n[3]) != 4)
        throw std::invalid_argument("no H:C:T:L: " + text);
    h.host = n[0];
    h.channel = n[1];
    h.target = n[2];
    h.lun = n[3];
    return h;
}

void add_paths(ddl::LogicalUnit &u, const std::vector<GivenPath> &paths) {
    for (const auto &g : paths) {
        ddl::UnitPath p;
        p.entry = g.entry;
        p.owner = g.owner;
        u.set_wwid(p, g.wwid);
        // push_back stores a copy, so p must be complete by now.
        u.paths.push_back(p);
    }
}

ddl::PathReport claimed(const std::string &path, const std::string &plugin, ddl::KeyValues attrs) {
    ddl::PathReport r = report(path);
    r.plugin = plugin;
    r.result = ddl::Result::claimed;
    r.inquiry_read = true;
    r.attributes = std::move(attrs);
    return r;
}

} // namespace ddlt
