// libortolan traces to a fixed path, "/tmp/.CLRASL00.log", whenever a
// regular file stands there.  Tests that create it, or that claim through
// the plug-in while it may exist, take turns: a CTest resource lock
// ("clrasl_trace") within one run, and an flock on a file beside the path
// across runs (the plain and the sanitizer build at once, say).  Their
// programs run with a /tmp of their own (private_tmp.h), where the path
// and the lock are theirs alone; the turns matter where a program has to
// share the machine's /tmp.
#pragma once

#include <string>

namespace zqt {

inline constexpr char kTracePath[] = "/tmp/.CLRASL00.log";

// The claims in a trace text of the devices whose names begin with
// prefix, each whole (from "\nclaim_device for NAME\n" to the end of its
// "NAME : retval" line), in order.  In the machine's /tmp, other
// processes (an administrator's scan, udev running export) append their
// own claims and "Vendor Info" records to the file while a test holds it,
// and the lock does not stop them: a test compares only the claims of its
// own devices.
std::string claims_in(const std::string &text, const std::string &prefix);
// text with every claim taken out: the "Vendor Info" records and what was
// written outside a claim.
std::string without_claims(const std::string &text);

// The cross-run lock alone, held for the life of the object: for tests
// that only scan and must not have the path change under them.
class TraceLock {
  public:
    TraceLock();
    ~TraceLock();
    TraceLock(const TraceLock &) = delete;
    TraceLock &operator=(const TraceLock &) = delete;

  private:
    int fd_ = -1;
};

// The path itself, held under the lock.  Whatever stood there is moved
// aside and put back afterwards, so the path is absent until the test
// makes something there.  A test killed while holding it strands what it
// moved aside; the next holder puts that back first.
class TracePath {
  public:
    TracePath();
    ~TracePath();
    TracePath(const TracePath &) = delete;
    TracePath &operator=(const TracePath &) = delete;

    static const char *path() { return kTracePath; }
    void make_file(const std::string &content = "") const;
    std::string text() const;
    std::string claims_of(const std::string &prefix) const { return claims_in(text(), prefix); }
    void clear() const;  // empties the regular file at the path
    void remove() const; // removes whatever is at the path
    bool exists() const;

  private:
    TraceLock lock_;
    std::string saved_;
};

} // namespace zqt
