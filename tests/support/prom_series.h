// Series for `promtool test rules` made from what the program wrote: each
// phase one scan's metrics, its samples repeated for each minute of the
// phase, as node_exporter serves them between two refreshes of the timer.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zqt {

// The samples of a text-format document: series (name and labels, as
// written) to value; comments left out.
inline std::map<std::string, std::string> prom_samples(const std::string &text) {
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        std::size_t space = line.rfind(' ');
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

// A series as the host "host1" of job "node" serves it.
inline std::string prom_on_host(const std::string &series) {
    const std::string host = "instance=\"host1\",job=\"node\"";
    std::size_t brace = series.find('{');
    if (brace == std::string::npos)
        return series + "{" + host + "}";
    return series.substr(0, series.size() - 1) + "," + host + "}";
}

// A YAML single-quoted scalar.
inline std::string yaml_quoted(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// input_series entries of phases of 30 minutes, a document each: every
// series the documents hold, absent ("_") in a phase whose document lacks it.
inline std::string prom_input_series(const std::vector<std::string> &phases) {
    std::vector<std::map<std::string, std::string>> parsed;
    std::map<std::string, bool> all;
    for (const auto &p : phases) {
        parsed.push_back(prom_samples(p));
        for (const auto &kv : parsed.back())
            all[kv.first] = true;
    }
    std::string out;
    for (const auto &s : all) {
        std::string values;
        for (const auto &p : parsed) {
            auto it = p.find(s.first);
            values += (values.empty() ? "" : " ") + (it == p.end() ? "_" : it->second) + "x29";
        }
        out += "      - series: " + yaml_quoted(prom_on_host(s.first)) +
               "\n        values: " + yaml_quoted(values) + "\n";
    }
    return out;
}

} // namespace zqt
