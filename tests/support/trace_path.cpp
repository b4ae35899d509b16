/*
 * Holds the fixed trace path for one test at a time and picks claims out of trace text.
 * TracePath's lock_ member is built first and destroyed last, so recovery, moving aside and
 * putting back all happen under the flock. claims_in and without_claims both rest on split_claims,
 * which cuts a text into claims and the stretches between them, and keep opposite parts.
 */
#include "trace_path.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "test_util.h"

namespace zqt {

namespace {

[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void remove_path(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return;
    // rmdir takes only an empty folder, so a filled one makes this throw rather than lose its
    // contents.
    int rc = S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
    if (rc != 0)
        fail(std::string("cannot remove ") + path);
}

// Under the lock no live holder has a ".saved-PID" name, so any found are
// stranded: the one moved aside first (oldest change time) is the
// original, the others are leftovers of later holders.
void recover_stranded(const char *path) {
    const std::filesystem::path p(path);
    const std::string prefix = p.filename().string() + ".saved-";
    std::vector<std::pair<long long, std::string>> stranded;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(p.parent_path(), ec)) {
        struct stat st;
        if (e.path().filename().string().rfind(prefix, 0) == 0 && lstat(e.path().c_str(), &st) == 0)
            stranded.emplace_back(st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec,
                                  e.path().string());
    }
    if (stranded.empty())
        return;
    // Pairs sort by change time in nanoseconds, then by name. The path is cleared before the
    // rename because rename cannot put a file over a folder.
    std::sort(stranded.begin(), stranded.end());
    remove_path(path);
    if (rename(stranded.front().second.c_str(), path) != 0)
        fail("cannot put back " + stranded.front().second);
    for (size_t i = 1; i < stranded.size(); ++i)
        remove_path(stranded[i].second.c_str());
}

} // namespace

namespace {

// Calls took(kept, from, to) for each claim in text, and for the text
// between claims with kept false.
template <typename F> void split_claims(const std::string &text, F took) {
    // The leading newline is part of a claim, so these words at the very start of a text do not
    // begin one.
    static const std::string kStart = "\nclaim_device for ";
    std::size_t done = 0;
    for (std::size_t at = text.find(kStart); at != std::string::npos;
         at = text.find(kStart, done)) {
        std::size_t name_at = at + kStart.size();
        std::size_t name_end = text.find('\n', name_at);
        if (name_end == std::string::npos)
            name_end = text.size();
        std::string name = text.substr(name_at, name_end - name_at);
        // A claim whose closing line is missing runs to the end of the text.
        std::size_t close = text.find("\n" + name + " : retval ", name_end);
        // end is one past the newline of the closing line. In "\nclaim_device for sda\nsda :
        // retval 0\nx" the name ends at 21, where the search also finds the closing line's
        // newline; the next newline is at 36, so the claim is 0 to 37 and "x" lies outside it.
        std::size_t end = close == std::string::npos ? text.size() : text.find('\n', close + 1);
        end = end == std::string::npos ? text.size() : end + 1;
        took(false, name, done, at);
        took(true, name, at, end);
        done = end;
    }
    took(false, std::string(), done, text.size());
}

} // namespace

std::string claims_in(const std::string &text, const std::string &prefix) {
    std::string out;
    split_claims(text, [&](bool claim, const std::string &name, std::size_t from, std::size_t to) {
        if (claim && name.rfind(prefix, 0) == 0)
            out += text.substr(from, to - from);
    });
    return out;
}

std::string without_claims(const std::string &text) {
    std::string out;
    split_claims(text, [&](bool claim, const std::string &, std::size_t from, std::size_t to) {
        if (!claim)
            out += text.substr(from, to - from);
    });
    return out;
}

TraceLock::TraceLock() {
    const std::string lock = std::string(kTracePath) + ".lock";
    fd_ = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        fail("cannot open " + lock);
    // A signal can interrupt the wait, which is then taken up again. A second lock in the same
    // process would wait on the first for ever, as each opens the file anew.
    while (flock(fd_, LOCK_EX) != 0)
        if (errno != EINTR)
            fail("cannot lock " + lock);
}

TraceLock::~TraceLock() {
    // The lock file stays: were it unlinked, a later opener could lock a new file while another
    // process still held or awaited the old one.
    close(fd_); // releases the lock
}

TracePath::TracePath() {
    // Comes before the lstat, so that a stranded original is back at the path in time to be moved
    // aside again, now under this process's name.
    recover_stranded(kTracePath);
    struct stat st;
    if (lstat(kTracePath, &st) == 0) {
        saved_ = std::string(kTracePath) + ".saved-" + std::to_string(getpid());
        if (rename(kTracePath, saved_.c_str()) != 0)
            fail(std::string("cannot move aside ") + kTracePath);
    }
}

TracePath::~TracePath() {
    // An exception must not leave the destructor, and the saved entry is put back even if the
    // removal failed.
    try {
        remove();
    } catch (...) {
    }
    if (!saved_.empty())
        rename(saved_.c_str(), kTracePath);
}

void TracePath::make_file(const std::string &content) const {
    write_file(kTracePath, content);
}

std::string TracePath::text() const {
    return read_file(kTracePath);
}

void TracePath::clear() const {
    // Keeps the same file, so a process that has it open goes on writing to it; a missing file
    // throws.
    if (truncate(kTracePath, 0) != 0)
        fail(std::string("cannot empty ") + kTracePath);
}

void TracePath::remove() const {
    remove_path(kTracePath);
}

bool TracePath::exists() const {
    return file_exists(kTracePath);
}

} // namespace zqt
