// A fixed row of blocks that one routine made and another releases, such as
// the attribute pairs of one claim.  The release routine is a template
// parameter, so that this layer names no routine of a higher one: a plug-in
// passes the support library's nv_free, which may stay undefined in it and
// bind to the process that loads it.  No C++ runtime is needed.
#ifndef ZQ_BASE_OWNED_ARRAY_H
#define ZQ_BASE_OWNED_ARRAY_H

namespace zq {

// N slots, null until filled through slot(); on leaving scope the filled
// ones are released in slot order and null ones are skipped.
template <typename T, int N, void (*Release)(void *)> class OwnedArray {
  public:
    OwnedArray() = default;
    ~OwnedArray() {
        for (T *p : p_)
            if (p)
                Release(p);
    }
    OwnedArray(const OwnedArray &) = delete;
    OwnedArray &operator=(const OwnedArray &) = delete;

    // Where a making routine stores slot i's block.
    T **slot(int i) { return &p_[i]; }
    T *operator[](int i) const { return p_[i]; }
    static constexpr int size() { return N; }

  private:
    T *p_[N] = {};
};

} // namespace zq

#endif // ZQ_BASE_OWNED_ARRAY_H
