// Ownership guards for code that runs inside a plug-in: no exceptions, no
// C++ runtime, heap from malloc/free.  A guard releases what it holds when
// it goes out of scope unless release() hands the resource on.
#ifndef ZQ_RAII_H
#define ZQ_RAII_H

#include <stdlib.h>
#include <unistd.h>

namespace zq {

// A malloc'd block, released with free.
template <typename T> class MallocPtr {
  public:
    MallocPtr() = default;
    explicit MallocPtr(T *p) : p_(p) {}
    ~MallocPtr() { free(p_); }
    MallocPtr(const MallocPtr &) = delete;
    MallocPtr &operator=(const MallocPtr &) = delete;
    MallocPtr(MallocPtr &&o) : p_(o.release()) {}
    MallocPtr &operator=(MallocPtr &&o) {
        reset(o.release());
        return *this;
    }

    // Allocates n zero-filled elements; check get() for failure.
    static MallocPtr zeroed(size_t n) {
        return MallocPtr(static_cast<T *>(calloc(n ? n : 1, sizeof(T))));
    }

    T *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T *release() {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(T *p = nullptr) {
        free(p_);
        p_ = p;
    }

  private:
    T *p_ = nullptr;
};

// A descriptor, closed with the given close routine.
template <int (*Close)(int) = ::close> class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            Close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

} // namespace zq

#endif // ZQ_RAII_H
