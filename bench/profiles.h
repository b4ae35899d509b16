// Device profiles for the benchmarks: one function per kind of disk path,
// and the fixed mix of kinds that the discovery-at-scale run scans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zqb {

enum class PathKind {
    DgcClaimed,      // "DGC" logical unit, all four reads answered
    DgcNoTrespass,   // "DGC", auto-trespass off: refused after two reads
    DgcUnsupported,  // "DGC", storage-processor model on the refused list
    DgcSerialFails,  // "DGC", the unit-serial-number page fails
    Lsi,             // "LSI" "INF-01-00" logical unit
    OtherDisk,       // a disk no plug-in serves
    InquiryFails,    // the host's own INQUIRY fails on its sizing command
    InquiryFailsLate // the host's INQUIRY fails on its full command
};

struct PathSpec {
    PathKind kind;
    unsigned lun; // logical unit behind the path
    int sp;       // storage processor (0 or 1) for "DGC" paths
};

// The kind of path i in the scan mix.  The mix repeats every kMixPeriod
// paths, so any multiple of it holds the same proportions.
constexpr std::size_t kMixPeriod = 64;
PathSpec path_spec(std::size_t i);

// Commands the whole scan sends for a path of this kind: the host's own
// standard INQUIRY read, then the reads of the plug-in that takes it up.
// Each read is a sizing command and a full command; a read whose sizing
// command fails sends one.
int commands_for(PathKind kind);
// Commands the host adds for a path that sysfs does not name (a profile
// given as a path): its read of the identification page (VPD 0x83) for
// the WWID, after a standard INQUIRY that succeeded; one for a disk whose
// profile has no such page (the sizing command fails).
int wwid_commands_for(PathKind kind);
bool is_claimed(PathKind kind);
// Whether the host has INQUIRY data for the path (and so reports it).
bool host_inquiry_ok(PathKind kind);

// The standard INQUIRY data the profile of this path holds (56 bytes).
std::vector<std::uint8_t> inquiry_data(const PathSpec &disk);

// The profile text of one path; latency_us 0 writes no latency record.
std::string profile_text(const PathSpec &disk, unsigned latency_us);

} // namespace zqb
