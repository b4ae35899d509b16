// The ring thread of one served path: it sleeps in ppoll on the uio device
// (the kernel's doorbell) and a stop eventfd, with the time the oldest
// held command is due as its timeout, so that latency never needs a sleep
// that would hide a new entry or an abort.
#include "tcmu/path_thread.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/errno_text.h"

namespace zq::target {

PathThread::~PathThread() {
    halt();
    if (map != MAP_FAILED)
        munmap(map, map_len);
}

bool PathThread::start(bool trace, std::string &err) {
    stop_fd.reset(eventfd(0, EFD_CLOEXEC));
    if (!stop_fd.valid()) {
        err = std::string("eventfd: ") + zq::errno_text(errno).c_str();
        return false;
    }
    if (trace) {
        std::string name = device;
        ring->on_answer = [name](const unsigned char *cdb, std::size_t n, const Reply &r) {
            std::string line = name + ":";
            char b[8];
            for (std::size_t i = 0; i < n; ++i) {
                std::snprintf(b, sizeof b, " %02x", cdb[i]);
                line += b;
            }
            std::fprintf(stderr, "%s -> status %u, %zu bytes, key %x/%02x/%02x\n", line.c_str(),
                         r.status, r.transferred, r.sense[2], r.sense[12], r.sense[13]);
        };
    }
    thread = std::thread([this] { run(); });
    return true;
}

void PathThread::halt() {
    if (thread.joinable()) {
        std::uint64_t one = 1;
        if (write(stop_fd.get(), &one, sizeof one) < 0) {
            // An eventfd write fails only on overflow: it is set already.
        }
        thread.join();
    }
}

void PathThread::run() {
    using Clock = RingServer::Clock;
    for (;;) {
        timespec ts{}, *tsp = nullptr;
        if (auto due = ring->next_due()) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*due - Clock::now());
            long long ns = left.count() > 0 ? left.count() : 0;
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
            tsp = &ts;
        }
        pollfd fds[2] = {{uio.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
        if (ppoll(fds, 2, tsp, nullptr) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
            break;
        if (fds[0].revents & POLLIN) {
            std::uint32_t count;
            if (read(uio.get(), &count, sizeof count) < 0) {
                // Nothing to do: the ring itself says what is new.
            }
        }
        if (ring->step(Clock::now()))
            notify();
    }
    // Whatever is still waiting is answered now, so that no command is
    // left to the kernel's timeout.
    if (ring->step(Clock::time_point::max()))
        notify();
}

void PathThread::notify() {
    std::uint32_t zero = 0;
    if (write(uio.get(), &zero, sizeof zero) < 0) {
        // The kernel also looks at the tail on its own timer.
    }
}

} // namespace zq::target
