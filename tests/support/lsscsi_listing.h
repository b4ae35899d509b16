// lsscsi -g's listing read back: one device a line,
// "[H:C:T:L]  type  vendor model rev  /dev/sdX  /dev/sgN", "-" for a node
// the device has not.  The reference the host's device list is judged by.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace zqt {

struct ListedDevice {
    std::string hctl, type, block, sg;
};

inline std::vector<ListedDevice> lsscsi_listing(const std::string &text) {
    std::vector<ListedDevice> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        if (w.size() >= 4 && w[0].size() > 2 && w[0].front() == '[' && w[0].back() == ']')
            out.push_back({w[0].substr(1, w[0].size() - 2), w[1], w[w.size() - 2], w.back()});
    }
    return out;
}

} // namespace zqt
