#include "checks_util.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace zq::system_checks {

namespace fs = std::filesystem;

std::string read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<unsigned char> read_bytes(const fs::path &p) {
    std::string s = read_file(p);
    return std::vector<unsigned char>(s.begin(), s.end());
}

int status_of(const fs::path &output) {
    std::string s = read_file(output.string() + ".rc");
    return s.empty() ? -1 : std::stoi(s);
}

std::string rtrim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

std::string trim(std::string s) {
    s = rtrim(std::move(s));
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    return s.substr(i);
}

std::string hex(const std::vector<unsigned char> &b) {
    std::string s;
    char t[4];
    for (unsigned char c : b) {
        std::snprintf(t, sizeof t, "%02x ", c);
        s += t;
    }
    return s;
}

nlohmann::json load_json(const fs::path &p) {
    nlohmann::json j = nlohmann::json::parse(read_file(p), nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

} // namespace zq::system_checks
