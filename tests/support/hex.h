// "01 02 ff " for a byte dump in a test's message.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace zqt {

inline std::string hex(const std::vector<unsigned char> &b) {
    std::string s;
    char t[4];
    for (unsigned char c : b) {
        std::snprintf(t, sizeof t, "%02x ", c);
        s += t;
    }
    return s;
}

} // namespace zqt
