// What the host-side checks of the system test share: reading the files
// the guest brought out.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hex.h"

namespace zq::system_checks {

// The folder of the guest's outputs (--results).
const std::filesystem::path &results_dir();

std::string read_file(const std::filesystem::path &p);
std::vector<unsigned char> read_bytes(const std::filesystem::path &p);
// Exit status that the guest recorded beside an output, -1 when missing.
int status_of(const std::filesystem::path &output);
std::string rtrim(std::string s);
// The lines of text that are not empty, and the words of s.
std::vector<std::string> lines_of(const std::string &text);
std::vector<std::string> words(const std::string &s);
std::string trim(std::string s);
using zqt::hex;
// A device profile as capture wrote it, read independently of the
// project's parser: data records by command ("inquiry", "vpd 0x80",
// "mode 0x26") and failure records by command.
struct Profile {
    std::map<std::string, std::vector<unsigned char>> data;
    std::map<std::string, std::string> fails; // command -> error name
    std::string error;                        // why it could not be read
};

Profile parse_profile(const std::string &text);

// The JSON document in a file; null when it does not parse.
nlohmann::json load_json(const std::filesystem::path &p);

} // namespace zq::system_checks
