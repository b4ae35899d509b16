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

    // Makes the temporary file, hidden in path's own folder (a rename
    // across file systems would not be atomic; hidden, so that a reader
    // globbing "*.prom" never takes it).  False with err set when it cannot.
    bool begin(const std::string &path, std::string &err);
    int fd() const { return fd_.get(); }

    // Flushes the data to the disk, gives the file the mode the old one had
    // (a new one gets 0666 less the umask), renames it over path (a
    // symbolic link there is replaced, not followed) and flushes the
    // folder.  On failure the temporary file is removed and path is as it
    // was.
    bool commit(std::string &err);
    // Removes the temporary file; path is left as it was.
    void abandon();

  private:
    std::string path_, temp_;
    zq::UniqueFd<> fd_;
};

// Standard output sent to an AtomicFile while it lives: what the program
// prints (stdio or the descriptor) goes to the temporary file until end().
class StdoutToFile {
  public:
    StdoutToFile() = default;
    ~StdoutToFile(); // as end(false)
    StdoutToFile(const StdoutToFile &) = delete;
    StdoutToFile &operator=(const StdoutToFile &) = delete;

    bool begin(const std::string &path, std::string &err);
    // Bytes written so far.
    long long size();
    // Puts standard output back; with keep, commits the file, else leaves
    // path as it was.  False with err set when the output could not be
    // written or committed.
    bool end(bool keep, std::string &err);

  private:
    AtomicFile file_;
    zq::UniqueFd<> saved_;
};

// text written to path through an AtomicFile.
bool write_atomically(const std::string &path, const std::string &text, std::string &err);

} // namespace ddl
