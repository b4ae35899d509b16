// Watches a named pipe while code under test is called, to tell whether
// that code opened the pipe for writing.  A writer that connects and leaves
// shows as a hang-up on a reader opened first.  Without a reader a faulty
// blocking open would wait for one for ever; correct code never waits, so
// after a minute the watch opens a reader to release such a call, and the
// test fails instead of hanging.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zqt {

class PipeWatch {
  public:
    // reader_first: a reader is open for the whole watch.
    PipeWatch(const std::string &path, bool reader_first);
    ~PipeWatch();
    PipeWatch(const PipeWatch &) = delete;
    PipeWatch &operator=(const PipeWatch &) = delete;

    // Ends the watch: whether a call opened the pipe or waited to.
    bool writer_came();

  private:
    int open_reader() const;
    void finish();

    std::string path_;
    int reader_ = -1;
    bool waited_ = false;
    bool done_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    std::thread helper_;
};

// The other direction: whether code under test opened the pipe for
// reading, or waited to.  The watch keeps trying to open the writing end
// without waiting, which succeeds only while a reader holds the pipe; that
// open also lets a reader that waits go on, so a fault fails the test
// instead of hanging it.
class PipeReadWatch {
  public:
    explicit PipeReadWatch(const std::string &path);
    ~PipeReadWatch();
    PipeReadWatch(const PipeReadWatch &) = delete;
    PipeReadWatch &operator=(const PipeReadWatch &) = delete;

    // Ends the watch: whether a reader came.
    bool reader_came();

  private:
    void finish();

    std::atomic<bool> done_{false}, came_{false};
    std::thread helper_;
};

} // namespace zqt
