// One path of a served unit: its device model, the mapped ring of its
// user-space backed device, and the thread that answers the ring.
#ifndef ZQ_TARGET_PATH_THREAD_H
#define ZQ_TARGET_PATH_THREAD_H

#include <cstddef>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <thread>

#include "base/raii.h"
#include "tcmu/model.h"
#include "tcmu/ring.h"
#include "tcmu/serve.h"

namespace zq::target {

struct PathThread {
    unsigned unit = 0, path = 0;
    std::string profile;
    std::string device; // configfs name
    std::string device_dir;
    std::unique_ptr<UnitModel> model;
    zq::UniqueFd<> uio;
    zq::UniqueFd<> stop_fd;
    void *map = MAP_FAILED;
    std::size_t map_len = 0;
    std::unique_ptr<RingServer> ring;
    std::thread thread;
    ServedPath served;

    PathThread() = default;
    PathThread(const PathThread &) = delete;
    PathThread &operator=(const PathThread &) = delete;
    ~PathThread();

    // Starts answering the ring (mapped, with its ring made); false with
    // err when the stop signal cannot be made.  With trace, every command
    // and its answer go to standard error.
    bool start(bool trace, std::string &err);
    // Answers what is still waiting and ends the thread; idempotent.
    void halt();

  private:
    void run();
    void notify();
};

} // namespace zq::target

#endif // ZQ_TARGET_PATH_THREAD_H
