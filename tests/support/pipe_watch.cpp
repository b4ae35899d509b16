#include "pipe_watch.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace zqt {

PipeWatch::PipeWatch(const std::string &path, bool reader_first) : path_(path) {
    if (reader_first) {
        reader_ = open_reader();
        EXPECT_GE(reader_, 0) << "cannot open a reader on " << path_;
        return;
    }
    helper_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(m_);
        if (!cv_.wait_for(lock, std::chrono::minutes(1), [this] { return done_; })) {
            waited_ = true;
            reader_ = open_reader();
        }
    });
}

PipeWatch::~PipeWatch() {
    finish();
    if (reader_ >= 0)
        close(reader_);
}

bool PipeWatch::writer_came() {
    finish();
    if (waited_)
        return true;
    if (reader_ < 0)
        return false;
    pollfd pfd{reader_, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLHUP);
}

int PipeWatch::open_reader() const {
    return open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

void PipeWatch::finish() {
    {
        std::lock_guard<std::mutex> lock(m_);
        done_ = true;
    }
    cv_.notify_all();
    if (helper_.joinable())
        helper_.join();
}

PipeReadWatch::PipeReadWatch(const std::string &path)
    : helper_([this, path] {
          while (!done_) {
              int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              if (fd >= 0) {
                  came_ = true;
                  close(fd);
              }
              usleep(20000);
          }
      }) {}

PipeReadWatch::~PipeReadWatch() {
    finish();
}

bool PipeReadWatch::reader_came() {
    finish();
    return came_;
}

void PipeReadWatch::finish() {
    done_ = true;
    if (helper_.joinable())
        helper_.join();
}

} // namespace zqt
