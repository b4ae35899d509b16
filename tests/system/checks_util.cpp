/*
 * Turns the files of a guest's run into strings, bytes, exit statuses, JSON and device profiles.
 * The file readers rest on read_file, which gives "" for a file it cannot open, so a missing
 * output shows as an empty value and not as an exception. parse_profile takes text already read,
 * joins its lines into records, splits them with tokens and converts their data with append_bytes.
 */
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
    // The suffix is added to the whole name and replaces no extension: "scan.json" has its status
    // in "scan.json.rc".
    std::string s = read_file(output.string() + ".rc");
    return s.empty() ? -1 : std::stoi(s);
}

std::string rtrim(std::string s) {
    // The cast is needed because isspace is undefined for negative char values, which bytes above
    // 0x7f may be.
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

namespace {
// A quoted string stays one token and keeps its quotes, which is how append_bytes tells text from
// hex: inquiry 00 "A B" 1f gives four tokens, the third being "A B" with its quotes.
std::vector<std::string> tokens(const std::string &rec) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < rec.size()) {
        if (std::isspace(static_cast<unsigned char>(rec[i]))) {
            ++i;
        } else if (rec[i] == '"') {
            std::size_t end = rec.find('"', i + 1);
            if (end == std::string::npos)
                end = rec.size();
            out.push_back(rec.substr(i, end - i + 1));
            i = end + 1;
        } else {
            std::size_t end = i;
            while (end < rec.size() && !std::isspace(static_cast<unsigned char>(rec[end])))
                ++end;
            out.push_back(rec.substr(i, end - i));
            i = end;
        }
    }
    return out;
}

// Appends the tokens from index from on: "AB" in quotes and then 1f add 41 42 1f in hex. On false,
// out may already hold the bytes before the token that did not fit, so the caller must not use it.
bool append_bytes(const std::vector<std::string> &t, std::size_t from,
                  std::vector<unsigned char> &out) {
    for (std::size_t i = from; i < t.size(); ++i) {
        if (t[i].size() >= 2 && t[i].front() == '"') {
            out.insert(out.end(), t[i].begin() + 1, t[i].end() - 1);
        } else if (t[i].size() == 2 && std::isxdigit(static_cast<unsigned char>(t[i][0])) &&
                   std::isxdigit(static_cast<unsigned char>(t[i][1]))) {
            out.push_back(static_cast<unsigned char>(std::stoul(t[i], nullptr, 16)));
        } else {
            return false;
        }
    }
    return true;
}

std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

Profile parse_profile(const std::string &text) {
    Profile p;
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> records;
    if (!std::getline(in, line) || line != "scsi-profile 1") {
        p.error = "first line is not \"scsi-profile 1\"";
        return p;
    }
    while (std::getline(in, line)) {
        bool quoted = false;
        // A # inside quotes is data; outside them it cuts off the rest of the line. The quote
        // state starts afresh on each line.
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"')
                quoted = !quoted;
            else if (line[i] == '#' && !quoted) {
                line.resize(i);
                break;
            }
        }
        if (trim(line).empty())
            continue;
        // Leading white space marks a continuation of the record before, so the untrimmed line is
        // tested here.
        if (std::isspace(static_cast<unsigned char>(line[0])) && !records.empty())
            records.back() += " " + line;
        else
            records.push_back(line);
    }
    for (const auto &rec : records) {
        // Blank lines were dropped above, so a record has at least one token and t[0] exists.
        auto t = tokens(rec);
        std::vector<unsigned char> b;
        if (t[0] == "inquiry" && append_bytes(t, 1, b)) {
            p.data["inquiry"] = b;
        } else if ((t[0] == "vpd" || t[0] == "mode") && t.size() >= 2 && append_bytes(t, 2, b)) {
            // The page is put in lower case, so that 0xB0 and 0xb0 share a key; a repeated record
            // replaces the earlier one.
            p.data[t[0] + " " + lower(t[1])] = b;
        } else if (t[0] == "fail" && t.size() >= 3) {
            std::string cmd = t[1] == "inquiry" ? t[1] : t[1] + " " + lower(t[2]);
            p.fails[cmd] = t[t[1] == "inquiry" ? 2 : 3];
        } else if (t[0] != "short" && t[0] != "latency") {
            // Data that append_bytes refused ends here too. The loop goes on, so error names the
            // last such record and the good ones are still kept.
            p.error = "record not understood: " + rec;
        }
    }
    return p;
}

nlohmann::json load_json(const fs::path &p) {
    // The false turns off exceptions, and a failed parse comes back as a discarded value. A
    // missing file reads as "", which does not parse, so it gives null as well.
    nlohmann::json j = nlohmann::json::parse(read_file(p), nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // Only lines of no characters are dropped; one of blanks is kept.
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

std::vector<std::string> words(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

} // namespace zq::system_checks
