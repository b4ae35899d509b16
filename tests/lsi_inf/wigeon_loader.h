// Loads libwigeon the way the discovery host does: dlopen with every
// symbol bound at once, against the routines this program exports.
#pragma once

#include "zqscsi/ddl_plugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace wigeon {

struct Plugin {
    vendor_info_fn *vendor_info = nullptr;
    claim_device_fn *claim_device = nullptr;
};

// Loaded once per process and never unloaded.  CTest runs each test in a
// process of its own, so every test meets a freshly loaded plug-in.
inline const Plugin &plugin() {
    static const Plugin p = [] {
        Plugin r;
        void *h = dlopen(WIGEON_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            ADD_FAILURE() << "dlopen " << WIGEON_PATH << ": " << dlerror();
            return r;
        }
        r.vendor_info = reinterpret_cast<vendor_info_fn *>(dlsym(h, "vendor_info"));
        r.claim_device = reinterpret_cast<claim_device_fn *>(dlsym(h, "claim_device"));
        return r;
    }();
    return p;
}

} // namespace wigeon

// Binds p to the loaded plug-in, or fails the test when it did not load.
#define WIGEON_LOAD(p)                                                                             \
    const wigeon::Plugin &p = wigeon::plugin();                                                    \
    ASSERT_TRUE(p.vendor_info &&p.claim_device) << "libwigeon did not load"
