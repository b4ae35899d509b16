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

// text written to path through an AtomicFile.
bool write_atomically(const std::string &path, const std::string &text, std::string &err);

} // namespace ddl
