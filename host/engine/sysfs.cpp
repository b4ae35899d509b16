#include "host/engine/sysfs.h"
#include "host/engine/sysfs_internal.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/file_kind.h"
#include "base/io.h"
#include "base/raii.h"
#include "host/engine/parallel.h"
#include "host/engine/path_report.h"

namespace ddl {

namespace {

// The most the kernel writes into an attribute: one page.
std::size_t page_size() {
    static const std::size_t page = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 4096 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    return page;
}

} // namespace

std::string attribute_fault(const struct stat &st, bool attribute) {
    if (!S_ISREG(st.st_mode))
        return std::string("is ") + zq::file_kind(st.st_mode) + ", not a regular file";
    if (attribute && static_cast<std::size_t>(st.st_size) > page_size())
        return "holds more than a page (" + std::to_string(page_size()) + " bytes)";
    return {};
}

namespace {

// path (from the folder dir) opened for reading when it is a regular
// file.  Looked at first, so that a device node is never opened (a
// watchdog's open arms it, a tape's close rewinds it); opened without
// blocking, so that a named pipe put there since cannot hold the open;
// looked at again, so that only a regular file is read.  False with why
// set when it is no such file, with why empty when it cannot be opened.
bool open_regular(int dir, const std::string &path, bool attribute, zq::UniqueFd<> &fd,
                  std::string &why) {
    why.clear();
    struct stat st;
    if (fstatat(dir, path.c_str(), &st, 0) != 0)
        return false;
    why = attribute_fault(st, attribute);
    if (!why.empty())
        return false;
    fd.reset(openat(dir, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.valid() && fstat(fd.get(), &st) == 0)
        why = attribute_fault(st, attribute);
    if (!why.empty())
        fd.reset();
    return fd.valid();
}

} // namespace

zq::UniqueFd<> open_dir(const std::string &dir) {
    return zq::UniqueFd<>(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Digits only, as the command line's numbers are: scanf's %u would take a
// sign or blanks and wrap "-4294967295" to 1.
bool parse_device_number(const std::string &text, dev_t &out) {
    std::size_t end = text.size() - (!text.empty() && text.back() == '\n' ? 1 : 0);
    unsigned long long part[2] = {0, 0};
    std::size_t at = 0;
    for (int i = 0; i < 2; ++i) {
        std::size_t from = at;
        for (; at < end && text[at] >= '0' && text[at] <= '9'; ++at) {
            part[i] = part[i] * 10 + static_cast<unsigned>(text[at] - '0');
            if (part[i] > 0xffffffffULL)
                return false;
        }
        if (at == from || at != (i == 0 ? text.find(':') : end))
            return false;
        ++at;
    }
    out = makedev(static_cast<unsigned>(part[0]), static_cast<unsigned>(part[1]));
    return true;
}

bool read_attribute(int dir, const std::string &path, std::string &out, std::string &why) {
    out.clear();
    zq::UniqueFd<> fd;
    if (!open_regular(dir, path, true, fd, why))
        return false;
    // Most attributes are a few bytes: read into room of the stack first,
    // not a page of the heap cleared for each.  A regular file reads short
    // only at its end, and sysfs gives a whole attribute to the first read,
    // so a short read is all of it.  One byte more than a page tells an
    // attribute from a file that grew past one since it was looked at.
    char head[512];
    ssize_t n;
    while ((n = read(fd.get(), head, sizeof head)) < 0 && errno == EINTR) {
    }
    if (n > 0)
        out.assign(head, static_cast<std::size_t>(n));
    if (n == static_cast<ssize_t>(sizeof head)) {
        out.resize(page_size() + 1);
        ssize_t more = zq::read_full(fd.get(), out.data() + n, out.size() - sizeof head);
        n = more < 0 ? -1 : n + more;
    }
    if (n < 0 || static_cast<std::size_t>(n) > page_size()) {
        if (n > 0)
            why = "holds more than a page (" + std::to_string(page_size()) + " bytes)";
        out.clear();
        return false;
    }
    out.resize(static_cast<std::size_t>(n));
    return true;
}

bool live_sysfs(const std::string &dir) {
    struct stat a, b;
    return dir == "/sys" || (stat(dir.c_str(), &a) == 0 && stat("/sys", &b) == 0 &&
                             a.st_dev == b.st_dev && a.st_ino == b.st_ino);
}

namespace {

// One line of the list, "KIND MAJOR:MINOR NAME"; false for anything else.
// Words split at blanks, as a stream's >> splits them: a list of tens of
// thousands of lines is parsed without a stream for each.
bool parse_stand_in(std::string_view line, StandIn &s) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    std::string_view word[3];
    std::size_t n = 0, at = line.find_first_not_of(blanks);
    for (; at != std::string_view::npos; at = line.find_first_not_of(blanks, at)) {
        std::size_t end = std::min(line.find_first_of(blanks, at), line.size());
        if (n == 3)
            return false;
        word[n++] = line.substr(at, end - at);
        at = end;
    }
    if (n != 3 || (word[0] != "c" && word[0] != "b") ||
        !parse_device_number(std::string(word[1]), s.number.number))
        return false;
    s.number.kind = word[0][0];
    s.name = word[2];
    return true;
}

// Stand-ins looked at a thread.
constexpr std::size_t kStatGrain = 512;

// The file a listed name leads to, which its other names share.
// dev_dir, when open, is the device folder: a name is looked up from it.
void find_file(const SystemRoots &roots, StandIn &s, int dev_dir = -1) {
    struct stat st;
    s.found = dev_dir >= 0 && !s.name.empty() && s.name[0] != '/'
                  ? fstatat(dev_dir, s.name.c_str(), &st, 0) == 0
                  : stat((roots.dev + "/" + s.name).c_str(), &st) == 0;
    s.dev = s.found ? st.st_dev : 0;
    s.ino = s.found ? st.st_ino : 0;
}

// DEV/.device-numbers whole into text; false when there is none, with err
// set when it is there but cannot be read or is not a regular file (a
// named pipe would hold the scan).
bool read_list(const SystemRoots &roots, std::string &text, std::string &err) {
    const std::string list = roots.dev + "/.device-numbers";
    std::string why;
    zq::UniqueFd<> fd;
    if (!open_regular(AT_FDCWD, list, false, fd, why)) {
        if (!why.empty())
            err = list + ": " + why;
        return false;
    }
    if (!zq::read_to_end(fd.get(), [&](const char *p, std::size_t n) { text.append(p, n); })) {
        err = "cannot read " + list;
        return false;
    }
    return true;
}

// path's name under the device folder, symlinks resolved; empty when it
// lies elsewhere.
std::string name_under_dev(const std::string &path, const SystemRoots &roots) {
    zq::MallocPtr<char> real(realpath(path.c_str(), nullptr));
    zq::MallocPtr<char> dev(realpath(roots.dev.c_str(), nullptr));
    if (!real || !dev)
        return {};
    std::string r = real.get(), d = dev.get();
    if (r.size() <= d.size() + 1 || r.compare(0, d.size(), d) != 0 || r[d.size()] != '/')
        return {};
    return r.substr(d.size() + 1);
}

// Each line of the list text to keep, until one is not a stand-in's
// (err set, naming it).  Lines as getline splits them: a last one without
// its line end counts.
template <typename Keep>
void parse_list(const SystemRoots &roots, const std::string &text, std::string &err, Keep keep) {
    int lineno = 0;
    for (std::size_t at = 0; at < text.size() && err.empty();) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++lineno;
        if (line.empty() || line[0] == '#')
            continue;
        StandIn s;
        if (!parse_stand_in(line, s))
            err = roots.dev + "/.device-numbers:" + std::to_string(lineno) +
                  ": not \"c|b MAJOR:MINOR NAME\"";
        else
            keep(std::move(s));
    }
}

} // namespace

bool check_stand_ins(const SystemRoots &roots, std::string &err) {
    std::string text;
    if (!read_list(roots, text, err))
        return err.empty();
    parse_list(roots, text, err, [](StandIn &&) {});
    return err.empty();
}

bool read_stand_ins(SystemRoots &roots, std::string &err) {
    std::string text;
    if (!read_list(roots, text, err))
        return err.empty();
    std::vector<StandIn> &listed = roots.stand_ins;
    const std::size_t from = listed.size();
    listed.reserve(from + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    parse_list(roots, text, err, [&](StandIn &&s) { listed.push_back(std::move(s)); });
    // One stat a line, on several threads: a replayed tree of tens of
    // thousands of nodes lists each.
    const zq::UniqueFd<> dev_dir = open_dir(roots.dev);
    for_each_index(listed.size() - from, kStatGrain,
                   [&](std::size_t k) { find_file(roots, listed[from + k], dev_dir.get()); });
    return err.empty();
}

bool read_stand_in_of(SystemRoots &roots, const std::string &path, std::string &err) {
    std::string text;
    if (!read_list(roots, text, err))
        return err.empty();
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    if (text.empty() || text.back() != '\n')
        text += '\n';
    // Only the lines that end in " NAME" are parsed: a list of thousands
    // of nodes is passed over at the speed of a search.  Its line decides,
    // as node_number's rule does when the name is listed.
    const std::string name = name_under_dev(path, roots);
    const std::string tail = " " + name + "\n";
    for (std::size_t at = name.empty() ? std::string::npos : text.find(tail);
         at != std::string::npos; at = text.find(tail, at + 1)) {
        std::size_t begin = text.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        StandIn s;
        if (parse_stand_in(text.substr(begin, at + tail.size() - 1 - begin), s) && s.name == name) {
            find_file(roots, s);
            roots.stand_ins.push_back(std::move(s));
            return true;
        }
    }
    // Another name of a listed file (a hard link, a link from elsewhere, a
    // listed link): the lines whose names lead to it.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        StandIn s;
        if (line.empty() || line[0] == '#' || !parse_stand_in(line, s))
            continue;
        find_file(roots, s);
        if (s.found && s.dev == st.st_dev && s.ino == st.st_ino)
            roots.stand_ins.push_back(std::move(s));
    }
    return true;
}

NodeNumber node_number(const std::string &path, const SystemRoots &roots) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return {};
    return node_number(path, {true, st.st_mode, st.st_dev, st.st_rdev, st.st_ino}, roots);
}

NodeNumber node_number(const std::string &path, const FileIdentity &id, const SystemRoots &roots) {
    if (!id.known)
        return {};
    if (S_ISCHR(id.mode))
        return {'c', id.rdev};
    if (S_ISBLK(id.mode))
        return {'b', id.rdev};
    if (!S_ISREG(id.mode) || roots.stand_ins.empty())
        return {};
    // A stand-in is known by its file, whatever name it is given: a hard
    // link or a symlink stands for the same node, as a node's other names do.
    auto of_file = [&](const StandIn &s) { return s.found && s.dev == id.dev && s.ino == id.ino; };
    const StandIn *first = nullptr;
    bool several = false;
    for (const auto &s : roots.stand_ins)
        if (of_file(s)) {
            several |= first && !(s.number == first->number);
            first = first ? first : &s;
        }
    if (!several)
        return first ? first->number : NodeNumber{};
    // One file behind several nodes (one profile hard-linked for each)
    // stands for the one its own name is listed with; under a name not
    // listed, for none of them.
    const std::string rel = name_under_dev(path, roots);
    for (const auto &s : roots.stand_ins)
        if (of_file(s) && s.name == rel)
            return s.number;
    return {};
}

DeviceIndex::DeviceIndex(const std::vector<ScsiDevice> &devices) {
    for (const auto &d : devices)
        for (const DeviceNode *node : {&d.sg, &d.block, &d.bsg})
            if (!node->path.empty())
                by_number_.emplace(std::make_pair(node->number.kind, node->number.number), &d);
}

const ScsiDevice *DeviceIndex::find(const NodeNumber &n) const {
    if (n.kind == 0)
        return nullptr;
    auto it = by_number_.find({n.kind, n.number});
    return it == by_number_.end() ? nullptr : it->second;
}

} // namespace ddl
