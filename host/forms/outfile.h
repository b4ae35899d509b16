// An output file replaced whole or not at all, so that a reader (a metrics
// collector, a facts run) sees the old file or the new one, never half.
#pragma once

#include <string>

#include "base/raii.h"

namespace ddl {

class AtomicFile {
  public:
    AtomicFile() = default;
    ~AtomicFile(); // a file begun and not committed is removed
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    // Makes the temporary file in path's own folder (a rename across file
    // systems would not be atomic): a file with no name (O_TMPFILE), so
    // that a run killed before commit leaves nothing; where the file system
    // cannot make one, a hidden file (.NAME.PID.N: a reader globbing
    // "*.prom" never takes it) that SIGTERM, SIGINT and SIGHUP remove
    // before the process dies.  Hidden files of processes no longer alive
    // (a SIGKILL) are removed first.  False with err set when it cannot.
    bool begin(const std::string &path, std::string &err);
    int fd() const { return fd_.get(); }

    // Gives the file the mode, and where allowed (root) the owner and
    // group, of the regular file at path (a new one gets 0666 less the
    // umask and the running user), flushes its data to the disk, names it
    // path (a symbolic link there is replaced, not followed) and flushes
    // the folder.  On failure the temporary file is gone and path is as
    // it was.
    bool commit(std::string &err);
    // Removes the temporary file; path is left as it was.
    void abandon();

  private:
    bool begin_named(const std::string &stem, std::string &err);
    bool name_anonymous(const std::string &stem, std::string &err);

    std::string path_, temp_; // temp_ empty while the file has no name
    zq::UniqueFd<> fd_;
    bool armed_ = false; // temp_ is removed by a stop signal
};

// What -o FILE writes to, settled before anything runs.
struct OutputTarget {
    enum Kind {
        kReplace,    // a regular file, a missing name or a link to either: replaced whole
        kDescriptor, // /dev/stdout, /dev/stderr, /dev/fd/N: that open descriptor, in place
        kRefused,    // a device, a named pipe, a socket, a folder: why says which
    } kind = kReplace;
    int fd = -1;
    std::string why;
};
OutputTarget output_target(const std::string &path);

// Standard output sent to FILE while it lives: what the program prints
// (stdio or the descriptor) goes to the temporary file until end(), or
// straight to the descriptor a kDescriptor target names.
class StdoutToFile {
  public:
    StdoutToFile() = default;
    ~StdoutToFile(); // as end(false)
    StdoutToFile(const StdoutToFile &) = delete;
    StdoutToFile &operator=(const StdoutToFile &) = delete;

    // target is output_target(path), not kRefused.
    bool begin(const std::string &path, const OutputTarget &target, std::string &err);
    // Bytes written so far.
    long long size();
    // Puts standard output back; with keep, commits the file, else leaves
    // path as it was (a descriptor keeps what it was given).  False with
    // err set when the output could not be written or committed.
    bool end(bool keep, std::string &err);

  private:
    AtomicFile file_;
    zq::UniqueFd<> saved_;
    bool in_place_ = false;
};

// The subcommand could not write its whole output through a stream of its
// own (stdout's error state does not show that): StdoutToFile::end then
// leaves FILE as it was.
void note_output_failed();

// text written to path through an AtomicFile.
bool write_atomically(const std::string &path, const std::string &text, std::string &err);

} // namespace ddl
