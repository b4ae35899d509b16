// The support library's reads with the block they return owned: the host's
// callers keep no bare pointer to free.
#pragma once

#include <cstddef>
#include <string>

#include "base/raii.h"
#include "host/engine/sense_words.h"
#include "zqscsi/zqscsi.h"

namespace ddl {

struct Read {
    int rc = 0; // 0, or the errno value the read returned
    int len = 0;
    zq::MallocPtr<unsigned char> data; // set when rc == 0
    std::string error;                 // when rc != 0: what happened, for the path's error

    std::size_t size() const { return len > 0 ? static_cast<std::size_t>(len) : 0; }
};

// Standard INQUIRY data (evpd 0) or the vital-product-data page.
inline Read read_inquiry(const std::string &path, int evpd = 0, int page = 0) {
    Read r;
    unsigned char *raw = nullptr;
    r.rc = do_inquiry(path.c_str(), evpd, page, ZQ_O_NDELAY, &r.len, &raw);
    r.data.reset(raw);
    if (r.rc)
        r.error = failure_text(path, r.rc, "INQUIRY");
    return r;
}

// Mode page page_code (current values) as the device sent it, header and
// any block descriptors included.
inline Read read_mode_sense(const std::string &path, int dbd, int page) {
    Read r;
    unsigned char *raw = nullptr;
    r.rc = do_mode_sense_raw(path.c_str(), dbd, 0, page, &r.len, &raw);
    r.data.reset(raw);
    if (r.rc)
        r.error = failure_text(path, r.rc, "MODE SENSE");
    return r;
}

} // namespace ddl
