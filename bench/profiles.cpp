/*
 * Builds the text of a simulated SCSI disk path from its index and predicts how many commands a
 * scan of it costs. path_spec turns the index into a kind, a LUN and a storage processor;
 * profile_text picks a builder by kind, which fills byte pages that record appends as hex, the
 * INQUIRY data first. No state is kept, so equal arguments give equal text. The command counts are
 * constants, not derived from the records, so a change to the pages a kind holds or fails must be
 * matched there.
 */
#include "profiles.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zqb {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies at most width characters without a terminator and pads the rest with spaces: "DGC" in a
// width of 8 gets five. The caller must have sized b to at least at + width.
void put_text(Bytes &b, std::size_t at, const char *text, std::size_t width) {
    std::size_t n = std::strlen(text);
    for (std::size_t k = 0; k < width; ++k)
        b[at + k] = static_cast<std::uint8_t>(k < n ? text[k] : ' ');
}

// Most significant byte first, at shifts 24, 16, 8 and 0: 4700 (0x125c) is stored as 00 00 12 5c.
void put_be32(Bytes &b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k)
        b[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}

// Standard INQUIRY data of 56 bytes: direct-access device, the given
// version byte and identification fields; bytes 36-47 as given.
Bytes inquiry(std::uint8_t version, const char *vid, const char *pid, const char *rev,
              const char *vendor_specific) {
    Bytes b(56, 0);
    b[2] = version;
    b[3] = 0x12;
    b[4] = static_cast<std::uint8_t>(b.size() - 5);
    b[7] = 0x02;
    put_text(b, 8, vid, 8);
    put_text(b, 16, pid, 16);
    put_text(b, 32, rev, 4);
    if (vendor_specific)
        put_text(b, 36, vendor_specific, 12);
    return b;
}

void record(std::string &out, const char *head, const Bytes &b) {
    out += head;
    char hex[4];
    for (std::size_t k = 0; k < b.size(); ++k) {
        if (k && k % 16 == 0)
            out += "\n   ";
        std::snprintf(hex, sizeof hex, " %02x", b[k]);
        out += hex;
    }
    out += '\n';
}

std::string dgc(const PathSpec &s) {
    std::string out;
    record(out, "inquiry", inquiry_data(s));

    // SP Report: SP number in page byte 3, model number in bytes 4-7
    // (4700, or 5600, which the plug-in refuses).
    Bytes sp_report(12, 0);
    sp_report[0] = 0x26;
    // Length of what follows the first two bytes, 12 - 2 = 10; the page at 0x2b does the same with
    // 16 - 2 = 14.
    sp_report[1] = 0x0a;
    sp_report[3] = static_cast<std::uint8_t>(s.sp);
    put_be32(sp_report, 4, s.kind == PathKind::DgcUnsupported ? 5600 : 4700);
    record(out, "mode 0x26", sp_report);

    // Unit Configuration: LUN in page byte 2, flags in byte 4 (auto-trespass
    // 0x08, controller owner 0x40), default owner in byte 10.
    bool owner = s.lun % 2 == static_cast<unsigned>(s.sp);
    Bytes unit_conf(16, 0);
    unit_conf[0] = 0x2b;
    unit_conf[1] = 0x0e;
    unit_conf[2] = static_cast<std::uint8_t>(s.lun);
    unit_conf[4] = static_cast<std::uint8_t>((s.kind == PathKind::DgcNoTrespass ? 0 : 0x08) |
                                             (owner ? 0x40 : 0));
    unit_conf[10] = owner ? 1 : 0;
    record(out, "mode 0x2b", unit_conf);

    // Device identification: a 16-byte NAA name (bytes 8-23), then two
    // 4-byte designators that carry the VLU (bytes 28-29) and LU (36-37).
    Bytes devid(40, 0);
    devid[1] = 0x83;
    devid[3] = static_cast<std::uint8_t>(devid.size() - 4);
    const std::uint8_t d1[] = {0x01, 0x03, 0x00, 0x10, 0x60, 0x06,
                               0x01, 0x60, 0xa1, 0xb2, 0xc3, 0xd4};
    std::memcpy(&devid[4], d1, sizeof d1);
    // The rest of the name comes from the LUN and not from s.sp, so both paths to a unit present
    // the same identity.
    put_be32(devid, 16, s.lun);
    put_be32(devid, 20, 0x5a5a0000u | (s.lun & 0xffffu));
    const std::uint8_t d2[] = {0x01, 0x14, 0x00, 0x04};
    std::memcpy(&devid[24], d2, sizeof d2);
    devid[28] = static_cast<std::uint8_t>(s.lun >> 8);
    devid[29] = static_cast<std::uint8_t>(s.lun);
    const std::uint8_t d3[] = {0x01, 0x15, 0x00, 0x04};
    std::memcpy(&devid[32], d3, sizeof d3);
    devid[36] = static_cast<std::uint8_t>(s.lun >> 8);
    devid[37] = static_cast<std::uint8_t>(s.lun);
    record(out, "vpd 0x83", devid);

    // Unit serial number: the cabinet's, one cabinet per 256 LUNs.
    char cab[16];
    // LUN 300 gives cabinet 1, "APM00000000001": 3 letters and 11 digits, the 14 characters that
    // are copied below without the terminator.
    std::snprintf(cab, sizeof cab, "APM%011u", s.lun / 256);
    Bytes serial(4 + 14, 0);
    serial[1] = 0x80;
    serial[3] = 14;
    std::memcpy(&serial[4], cab, 14);
    record(out, "vpd 0x80", serial);
    // The page stays in the profile, because the sizing command must still succeed and just the
    // full one fail.
    if (s.kind == PathKind::DgcSerialFails)
        out += "fail vpd 0x80 EIO later\n";
    return out;
}

std::string lsi(const PathSpec &s) {
    std::string out;
    record(out, "inquiry", inquiry_data(s));

    // Device identification, long enough for the designator walk: the
    // third designator's identifier bytes 0 and 1 (page bytes 28, 29) give
    // the array type and the owner.
    Bytes devid(32, 0);
    devid[1] = 0x83;
    devid[3] = static_cast<std::uint8_t>(devid.size() - 4);
    const std::uint8_t d1[] = {0x01, 0x03, 0x00, 0x08, 0x60, 0x0a, 0x0b, 0x80};
    std::memcpy(&devid[4], d1, sizeof d1);
    put_be32(devid, 12, s.lun);
    const std::uint8_t d2[] = {0x01, 0x14, 0x00, 0x04};
    std::memcpy(&devid[16], d2, sizeof d2);
    devid[23] = static_cast<std::uint8_t>(s.sp + 1);
    devid[27] = 0x04;
    devid[28] = 0x03;
    // The owner reads 0 here and the other path 1, the reverse of the flag in dgc.
    devid[29] = static_cast<std::uint8_t>(s.lun % 2 == static_cast<unsigned>(s.sp) ? 0 : 1);
    record(out, "vpd 0x83", devid);

    // Vendor page 0xD0: the cabinet serial in bytes 8-23.
    Bytes d0(24, 0);
    d0[1] = 0xd0;
    d0[3] = static_cast<std::uint8_t>(d0.size() - 4);
    const std::uint8_t cab[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    std::memcpy(&d0[8], cab, sizeof cab);
    put_be32(d0, 16, s.lun / 256);
    put_be32(d0, 20, 0xfeedf00du);
    record(out, "vpd 0xd0", d0);
    return out;
}

std::string other(const PathSpec &s) {
    std::string out;
    record(out, "inquiry", inquiry_data(s));
    // "first" stops the read at its sizing command, "later" lets that pass and stops the full one,
    // hence 1 and 2 commands in commands_for.
    if (s.kind == PathKind::InquiryFails)
        out += "fail inquiry EIO first\n";
    else if (s.kind == PathKind::InquiryFailsLate)
        out += "fail inquiry ETIMEDOUT later\n";
    return out;
}

} // namespace

PathSpec path_spec(std::size_t i) {
    std::size_t block = i / kMixPeriod;
    unsigned r = static_cast<unsigned>(i % kMixPeriod);
    // block * 64 + k with k = r is i again, so each of these disks has a LUN of its own.
    auto lun = [&](unsigned k) { return static_cast<unsigned>(block * kMixPeriod + k); };
    // 24 paths: 12 "DGC" logical units, each through both storage processors.
    if (r < 24)
        return {PathKind::DgcClaimed, static_cast<unsigned>(block * 16 + r / 2), int(r % 2)};
    // Each block sets aside 16 DGC LUNs: 0-11 claimed, 12 to 14 here and below, 15 left unused.
    // Path 89 is block 1, r 25, so LUN 28 through SP 1.
    if (r < 26)
        return {PathKind::DgcNoTrespass, static_cast<unsigned>(block * 16 + 12), int(r % 2)};
    if (r == 26)
        return {PathKind::DgcUnsupported, static_cast<unsigned>(block * 16 + 13), 0};
    if (r == 27)
        return {PathKind::DgcSerialFails, static_cast<unsigned>(block * 16 + 14), 1};
    // 16 paths: 8 "LSI" logical units through both controllers.
    if (r < 44)
        return {PathKind::Lsi, static_cast<unsigned>(block * 8 + (r - 28) / 2), int(r % 2)};
    if (r < 62)
        return {PathKind::OtherDisk, lun(r), 0};
    return {r == 62 ? PathKind::InquiryFails : PathKind::InquiryFailsLate, lun(r), 0};
}

std::vector<std::uint8_t> inquiry_data(const PathSpec &s) {
    char serial[16];
    switch (s.kind) {
    case PathKind::DgcClaimed:
    case PathKind::DgcNoTrespass:
    case PathKind::DgcUnsupported:
    case PathKind::DgcSerialFails:
        return inquiry(0x04, "DGC", "RAID 5", "0428", nullptr);
    case PathKind::Lsi:
        std::snprintf(serial, sizeof serial, "SV%010u", s.lun);
        return inquiry(0x05, "LSI", "INF-01-00", "0612", serial);
    case PathKind::OtherDisk:
    case PathKind::InquiryFails:
    case PathKind::InquiryFailsLate:
        break;
    }
    // The failing kinds get data too; their failure comes from the record that other adds.
    std::snprintf(serial, sizeof serial, "3HZ%09u", s.lun);
    return inquiry(0x03, "SEAGATE", "ST336607LC", "0007", serial);
}

int commands_for(PathKind kind) {
    switch (kind) {
    case PathKind::DgcClaimed:
    case PathKind::DgcSerialFails: // the last read fails on its full command
        // The host's INQUIRY takes 2, then four plug-in reads of 2 each make 10; a kind refused
        // after two reads comes to 6 by the same sum.
        return 2 + 4 * 2;
    case PathKind::DgcNoTrespass:
        return 2 + 2 * 2;
    case PathKind::DgcUnsupported:
        return 2 + 2;
    case PathKind::Lsi:
        return 2 + 2 * 2;
    case PathKind::OtherDisk:
        return 2;
    case PathKind::InquiryFails:
        return 1;
    case PathKind::InquiryFailsLate:
        return 2;
    }
    return 0;
}

// DgcSerialFails still counts 2 because the page it fails is 0x80, while this read asks for 0x83.
int wwid_commands_for(PathKind kind) {
    switch (kind) {
    case PathKind::DgcClaimed:
    case PathKind::DgcSerialFails:
    case PathKind::DgcNoTrespass:
    case PathKind::DgcUnsupported:
    case PathKind::Lsi:
        return 2;
    case PathKind::OtherDisk:
        return 1;
    case PathKind::InquiryFails:
    case PathKind::InquiryFailsLate:
        return 0;
    }
    return 0;
}

// DgcSerialFails is refused although it costs as many commands as a claimed DGC path.
bool is_claimed(PathKind kind) {
    return kind == PathKind::DgcClaimed || kind == PathKind::Lsi;
}

bool host_inquiry_ok(PathKind kind) {
    return kind != PathKind::InquiryFails && kind != PathKind::InquiryFailsLate;
}

std::string profile_text(const PathSpec &disk, unsigned latency_us) {
    std::string out = "scsi-profile 1\n";
    if (latency_us)
        out += "latency " + std::to_string(latency_us) + "\n";
    switch (disk.kind) {
    case PathKind::DgcClaimed:
    case PathKind::DgcNoTrespass:
    case PathKind::DgcUnsupported:
    case PathKind::DgcSerialFails:
        return out + dgc(disk);
    case PathKind::Lsi:
        return out + lsi(disk);
    case PathKind::OtherDisk:
    case PathKind::InquiryFails:
    case PathKind::InquiryFailsLate:
        return out + other(disk);
    }
    // Reached only by a value outside the enumerators; the header, and the latency if set, then
    // stand alone.
    return out;
}

} // namespace zqb
