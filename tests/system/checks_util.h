// What the host-side checks of the system test share: reading the files
// the guest brought out.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zq::system_checks {

// The folder of the guest's outputs (--results).
const std::filesystem::path &results_dir();

std::string read_file(const std::filesystem::path &p);
std::vector<unsigned char> read_bytes(const std::filesystem::path &p);
// Exit status that the guest recorded beside an output, -1 when missing.
int status_of(const std::filesystem::path &output);
std::string rtrim(std::string s);
std::string trim(std::string s);
// "01 02 ff " for a byte dump in messages.
std::string hex(const std::vector<unsigned char> &b);
// The JSON document in a file; null when it does not parse.
nlohmann::json load_json(const std::filesystem::path &p);

} // namespace zq::system_checks
