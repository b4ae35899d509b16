// Writes the device profiles of the discovery-at-scale mix for the guest
// benchmark (bench/run-guest-benchmark), which serves them as SCSI units:
// the first N paths of the mix, one file a path in path order, each named
// after its kind so that the guest can tell the kinds apart.
#include "profiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

// The text serves as both file name suffix and tally key, so changing one changes what the guest
// reads and what is printed. A value outside the enumerators falls through to the last return.
const char *kind_name(zqb::PathKind k) {
    switch (k) {
    case zqb::PathKind::DgcClaimed:
        return "dgc-claimed";
    case zqb::PathKind::DgcNoTrespass:
        return "dgc-no-trespass";
    case zqb::PathKind::DgcUnsupported:
        return "dgc-unsupported";
    case zqb::PathKind::DgcSerialFails:
        return "dgc-serial-fails";
    case zqb::PathKind::Lsi:
        return "lsi";
    case zqb::PathKind::OtherDisk:
        return "other-disk";
    case zqb::PathKind::InquiryFails:
        return "inquiry-fails";
    case zqb::PathKind::InquiryFailsLate:
        return "inquiry-fails-late";
    }
    return "unknown";
}

void usage(FILE *to, const char *me) {
    std::fprintf(to,
                 "usage: %s [--latency US] N DIR\n"
                 "Writes the profiles of the first N paths of the discovery-at-scale mix\n"
                 "(latency US per command, default 1000) to DIR as NNNNN-KIND, and prints\n"
                 "each kind with its number of paths and the commands a scan of its\n"
                 "profile file sends per path, the host's INQUIRY included.\n",
                 me);
}

// Clearing errno first matters because strtoul sets it only on failure. An empty text, trailing
// characters as in "12x", an overflow or a value above max gives false, yet out has been written
// by then.
bool parse_count(const char *text, unsigned long max, unsigned long &out) {
    char *end = nullptr;
    errno = 0;
    out = std::strtoul(text, &end, 10);
    return *text && !*end && !errno && out <= max;
}

} // namespace

int main(int argc, char **argv) {
    unsigned long latency = 1000, n = 0;
    int at = 1;
    if (argc == 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"))) {
        usage(stdout, argv[0]);
        return 0;
    }
    if (argc > at + 1 && !std::strcmp(argv[at], "--latency")) {
        // The bound, 60 seconds in microseconds, keeps the later cast to unsigned lossless; 0
        // passes and leaves the latency record out.
        if (!parse_count(argv[at + 1], 60'000'000, latency)) {
            usage(stderr, argv[0]);
            return 2;
        }
        at += 2;
    }
    // at is 1, or 3 after --latency, and exactly two arguments must remain. The cap on N keeps
    // each index within the five digits of the file name.
    if (argc != at + 2 || !parse_count(argv[at], 99'999, n) || n == 0) {
        usage(stderr, argv[0]);
        return 2;
    }
    std::string dir = argv[at + 1];
    std::map<std::string, std::pair<unsigned, int>> kinds;
    for (std::size_t i = 0; i < n; ++i) {
        zqb::PathSpec disk = zqb::path_spec(i);
        char name[48];
        // The name carries its own slash: path 24 becomes "/00024-dgc-no-trespass".
        std::snprintf(name, sizeof name, "/%05zu-%s", i, kind_name(disk.kind));
        std::ofstream f(dir + name, std::ios::binary | std::ios::trunc);
        f << zqb::profile_text(disk, static_cast<unsigned>(latency));
        if (!f) {
            std::fprintf(stderr, "%s: cannot write %s%s\n", argv[0], dir.c_str(), name);
            return 1;
        }
        auto &k = kinds[kind_name(disk.kind)];
        ++k.first;
        // Rewritten for each path with the same number, since it depends on the kind alone.
        k.second = zqb::commands_for(disk.kind);
    }
    // The map sorts by name; 64 paths give "dgc-claimed 24 10" as the first line.
    for (const auto &[name, k] : kinds)
        std::printf("%s %u %d\n", name.c_str(), k.first, k.second);
    return 0;
}
