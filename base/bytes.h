// Big-endian fields of SCSI commands and pages, read and written in one
// place.  No C++ runtime.
#ifndef ZQ_BASE_BYTES_H
#define ZQ_BASE_BYTES_H

#include <stdint.h>

namespace zq {

constexpr uint16_t load_be16(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

constexpr uint32_t load_be24(const unsigned char *p) {
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}

constexpr uint32_t load_be32(const unsigned char *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

constexpr uint64_t load_be64(const unsigned char *p) {
    return uint64_t{load_be32(p)} << 32 | load_be32(p + 4);
}

constexpr void store_be16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

constexpr void store_be32(unsigned char *p, uint32_t v) {
    store_be16(p, static_cast<uint16_t>(v >> 16));
    store_be16(p + 2, static_cast<uint16_t>(v));
}

constexpr void store_be64(unsigned char *p, uint64_t v) {
    store_be32(p, static_cast<uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<uint32_t>(v));
}

} // namespace zq

#endif
