// Judges what the system-test guest brought out (run-system-test collects
// it): the scan of real SCSI targets through the guest's SCSI stack, the
// profiles captured there and their replay on the host, the printers beside
// sg3_utils, and the unit-attention sequence.
//
// Usage: system_checks --results DIR [GoogleTest options]
//
// What each target answers follows from how the test set it up (the
// parameters of QEMU's disks and tgt's logical units, in run-system-test)
// and from how each target lays out its pages; where a value depends on the
// layout, it is taken from what sg3_utils read from the same device.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "checks_util.h"
#include "lsscsi_listing.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Bytes = std::vector<unsigned char>;
using namespace zq::system_checks;

namespace {

fs::path g_results;

// The rest of the first line that begins with prefix (after leading
// blanks), or nothing.
std::optional<std::string> field(const std::string &text, const std::string &prefix) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t i = line.find_first_not_of(' ');
        if (i != std::string::npos && line.compare(i, prefix.size(), prefix) == 0)
            return line.substr(i + prefix.size());
    }
    return std::nullopt;
}

std::size_t count_of(const std::string &hay, const std::string &needle) {
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos;
         at = hay.find(needle, at + needle.size()))
        ++n;
    return n;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// ------------------------------------------------------------- profiles

// ------------------------------------------------------------- devices

struct Device {
    const char *ctl;  // channel:target:LUN in the guest
    const char *what; // which target answers
    const char *vendor, *product, *revision;
    const char *result;                // of the scan
    std::vector<const char *> refused; // commands the target refuses
};

// The devices run-system-test attaches.  No real target here can be
// claimed whole: QEMU's disks have neither the vendor mode pages nor page
// 0xd0, tgt has no page 0xd0 and pads its unit serial number to 36 bytes,
// more than a "DGC" cabinet serial may have.
const std::vector<Device> kDevices = {
    {"0:1:0",
     "QEMU scsi-hd DGC",
     "DGC",
     "RAID 5",
     "0428",
     "error",
     {"vpd 0xd0", "mode 0x26", "mode 0x2b"}},
    {"0:2:0",
     "QEMU scsi-hd LSI",
     "LSI",
     "INF-01-00",
     "0735",
     "not_claimed",
     {"vpd 0xd0", "mode 0x26", "mode 0x2b"}},
    {"0:3:0",
     "QEMU scsi-hd of another vendor",
     "ACME",
     "PLAIN DISK",
     "1.02",
     "not_claimed",
     {"vpd 0xd0", "mode 0x26", "mode 0x2b"}},
    {"0:4:0",
     "tgt DGC, model 4700, auto-trespass on",
     "DGC",
     "RAID 5",
     "0531",
     "error",
     {"vpd 0xd0"}},
    {"0:5:0", "tgt DGC, model 5600", "DGC", "RAID 5", "0531", "not_claimed", {"vpd 0xd0"}},
    {"0:6:0",
     "tgt DGC, model 8000, auto-trespass off",
     "DGC",
     "RAID 5",
     "0531",
     "not_claimed",
     {"vpd 0xd0"}},
    {"0:7:0",
     "tgt LSI",
     "LSI",
     "INF-01-00",
     "0735",
     "not_claimed",
     {"vpd 0xd0", "mode 0x26", "mode 0x2b"}},
    {"0:8:0",
     "tgt controller (LUN 0)",
     "IET",
     "Controller",
     "0001",
     "not_claimed",
     {"vpd 0xd0", "mode 0x26", "mode 0x2b"}},
};

fs::path dev_dir(const Device &d) {
    return g_results / "dev" / d.ctl;
}

std::string guest_path(const Device &d) {
    return trim(read_file(dev_dir(d) / "path"));
}

const json *entry_for(const json &doc, const std::string &path) {
    if (!doc.contains("paths"))
        return nullptr;
    for (const auto &e : doc["paths"])
        if (e.value("path", "") == path)
            return &e;
    return nullptr;
}

std::string replay_path(const Device &d) {
    return (dev_dir(d) / "profile").string();
}

// ------------------------------------------------------------- the run

TEST(GuestRun, SawEveryDeviceAndRanTheChecks) {
    EXPECT_EQ(trim(read_file(g_results / "sg.found")), std::to_string(kDevices.size()));
    EXPECT_EQ(trim(read_file(g_results / "checks.rc")), "0") << read_file(g_results / "checks.log");
    for (const auto &d : kDevices)
        EXPECT_TRUE(fs::exists(dev_dir(d) / "path")) << d.ctl << " (" << d.what << ") not seen";
    json scan = load_json(g_results / "scan.json");
    ASSERT_TRUE(scan.is_object()) << read_file(g_results / "scan.json.err");
    EXPECT_EQ(scan.value("format_version", 0), 1);
    for (const auto &p : scan["plugins"])
        EXPECT_TRUE(p.value("loaded", false)) << p.dump();
}

TEST(Scan, EachDeviceAsItsTargetAnswers) {
    json scan = load_json(g_results / "scan.json");
    ASSERT_TRUE(scan.is_object());
    for (const auto &d : kDevices) {
        SCOPED_TRACE(std::string(d.ctl) + " " + d.what);
        const json *e = entry_for(scan, guest_path(d));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ((*e)["vendor"], d.vendor);
        EXPECT_EQ((*e)["product"], d.product);
        EXPECT_EQ((*e)["revision"], d.revision);
        EXPECT_EQ((*e)["result"], d.result);
        EXPECT_TRUE((*e)["plugin"].is_null());
        EXPECT_TRUE((*e)["attributes"].empty()) << (*e)["attributes"].dump();
    }
    // Left to find the devices itself, it finds the same ones.
    json all = load_json(g_results / "scan-default.json");
    ASSERT_TRUE(all.is_object()) << read_file(g_results / "scan-default.json.err");
    ASSERT_EQ(all["paths"].size(), scan["paths"].size());
    for (const auto &e : scan["paths"]) {
        const json *f = entry_for(all, e["path"]);
        ASSERT_NE(f, nullptr) << e["path"];
        EXPECT_EQ((*f)["result"], e["result"]) << e["path"];
    }
}

// Trace text of one claim by the "DGC" plug-in: from its first line to its
// closing line.
std::string claim_trace(const std::string &trace, const std::string &path) {
    std::string head = "\nclaim_device for " + path + "\n";
    std::size_t at = trace.find(head);
    if (at == std::string::npos)
        return "";
    std::string close = path + " : retval ";
    std::size_t end = trace.find(close, at);
    if (end == std::string::npos)
        return trace.substr(at);
    end = trace.find('\n', end);
    return trace.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// The "DGC" plug-in's trace shows how far each claim went on the bytes the
// target really sent: the model and flags of the test's mode pages, and
// for the unit that gets that far, the numbers of tgt's page 0x83.
TEST(Scan, DgcTraceFollowsTheTargetsPages) {
    std::string trace = read_file(g_results / "scan.trace");
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.rfind("Vendor Info\n\n", 0), 0u);

    auto dev = [](const char *ctl) {
        for (const auto &d : kDevices)
            if (std::string(d.ctl) == ctl)
                return d;
        return kDevices[0];
    };
    Bytes p83 = read_bytes(dev_dir(dev("0:4:0")) / "sg_vpd-0x83.raw");
    ASSERT_GE(p83.size(), 38u);
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, ": VLU: 0x%02x  LU: 0x%02x\n", p83[28] << 8 | p83[29],
                  p83[36] << 8 | p83[37]);

    struct Case {
        const char *ctl;
        std::string body; // after the first line; %s is the device path
    };
    const std::vector<Case> cases = {
        {"0:1:0", "DGC inquiry match : trying to claim: %s\n"
                  "K10 claim_device: can't get SP Report Mode Page%s : retval -1  \n"},
        {"0:4:0", "DGC inquiry match : trying to claim: %s\nMODEL: [4700]\n"
                  "claimed %s: Lun:0x05  SP: 1  DOwn: 1  COwn: 1  SpMdl:4700  AT: 1\n"
                  "%s" +
                      std::string(numbers) +
                      "K10 claim_device: cab_serial_no invalid%s : retval -1  \n"},
        {"0:5:0", "DGC inquiry match : trying to claim: %s\n"
                  "K10 claim_device: unsupported Clariion: 5600 : 00 00 15 e0\n"
                  "%s : retval 1  \n"},
        {"0:6:0", "DGC inquiry match : trying to claim: %s\nMODEL: [8000]\n"
                  "%s Not Claimed: AutoTrespass not previously enabled for Model 8000\n"
                  "%s : retval 1  \n"},
        {"0:2:0", "not claiming: %s\n\n%s : retval 1  \n"},
        {"0:3:0", "not claiming: %s\n\n%s : retval 1  \n"},
        {"0:7:0", "not claiming: %s\n\n%s : retval 1  \n"},
        {"0:8:0", "not claiming: %s\n\n%s : retval 1  \n"},
    };
    for (const auto &c : cases) {
        std::string path = guest_path(dev(c.ctl));
        std::string want = "\nclaim_device for " + path + "\n" + replace_all(c.body, "%s", path);
        EXPECT_EQ(claim_trace(trace, path), want) << c.ctl << " " << dev(c.ctl).what;
    }
}

// The "LSI" plug-in reads page 0x83, then page 0xd0, which neither target
// has: the read fails with EIO and the disk is not claimed, once for each
// LSI disk.
TEST(Scan, LsiReportsTheRefusedVendorPage) {
    std::string msgs = read_file(g_results / "scan.ddlmsg");
    EXPECT_EQ(count_of(msgs, "LSIINF claim_device: inquiry failed - Input/output error"), 2u)
        << msgs;
    EXPECT_EQ(count_of(msgs, "x83 inquiry failed"), 0u) << msgs;
}

// ------------------------------------------------------------- refusals

// A page the target does not have comes back as CHECK CONDITION (sg_raw
// shows the status and the sense); the program takes the failure path of
// that read: the printer fails and the capture records a failure, never
// data.  Pages the target has are read as data.
TEST(CheckCondition, RefusedReadsFailAndAreCapturedAsFailures) {
    const std::vector<std::pair<std::string, std::string>> reads = {
        {"vpd 0xd0", "inquiry-vpd-0xd0"},
        {"mode 0x26", "mode-sense-0x26"},
        {"mode 0x2b", "mode-sense-0x2b"}};
    for (const auto &d : kDevices) {
        Profile prof = parse_profile(read_file(dev_dir(d) / "profile"));
        ASSERT_EQ(prof.error, "") << d.ctl;
        for (const auto &[cmd, printer] : reads) {
            SCOPED_TRACE(std::string(d.ctl) + " " + d.what + ": " + cmd);
            bool refused = std::find(d.refused.begin(), d.refused.end(), cmd) != d.refused.end();
            std::string raw = "sg_raw-" + replace_all(cmd, " ", "-");
            std::string sense = read_file(dev_dir(d) / (raw + ".err"));
            if (refused) {
                EXPECT_NE(sense.find("SCSI Status: Check Condition"), std::string::npos) << sense;
                EXPECT_NE(sense.find("Sense key: Illegal Request"), std::string::npos) << sense;
                EXPECT_NE(status_of(dev_dir(d) / printer), 0);
                EXPECT_EQ(prof.fails[cmd], "EIO");
                EXPECT_EQ(prof.data.count(cmd), 0u);
            } else {
                EXPECT_EQ(sense.find("Check Condition"), std::string::npos) << sense;
                EXPECT_EQ(status_of(dev_dir(d) / printer), 0)
                    << read_file(dev_dir(d) / (printer + ".err"));
                EXPECT_EQ(prof.fails.count(cmd), 0u);
                EXPECT_EQ(prof.data.count(cmd), 1u);
            }
        }
    }
}

// ------------------------------------------------------------- capture

// The captured bytes are the bytes sg3_utils reads from the same device.
TEST(Capture, BytesAgreeWithSgUtils) {
    for (const auto &d : kDevices) {
        SCOPED_TRACE(std::string(d.ctl) + " " + d.what);
        Profile prof = parse_profile(read_file(dev_dir(d) / "profile"));
        ASSERT_EQ(prof.error, "");
        EXPECT_EQ(hex(prof.data["inquiry"]), hex(read_bytes(dev_dir(d) / "sg_inq.raw")));
        for (const char *page : {"0x80", "0x83"})
            EXPECT_EQ(hex(prof.data[std::string("vpd ") + page]),
                      hex(read_bytes(dev_dir(d) / (std::string("sg_vpd-") + page + ".raw"))))
                << page;
        for (const char *page : {"0x26", "0x2b"}) {
            std::string key = std::string("mode ") + page;
            if (!prof.data.count(key))
                continue;
            Bytes raw = read_bytes(dev_dir(d) / (std::string("sg_modes-") + page + ".raw"));
            ASSERT_GE(raw.size(), 4u) << page;
            EXPECT_EQ(raw[3], 0) << "block descriptors despite DBD";
            EXPECT_EQ(hex(prof.data[key]), hex(Bytes(raw.begin() + 4, raw.end()))) << page;
        }
    }
}

// The test's own mode-page bytes arrive unchanged through tgt, iSCSI,
// QEMU and the guest's SCSI stack.
TEST(Capture, TgtModePagesCarryTheTestsBytes) {
    const std::vector<std::tuple<const char *, const char *, Bytes>> cases = {
        {"0:4:0", "mode 0x26", {0x26, 0x0a, 0, 0x01, 0, 0, 0x12, 0x5c, 0, 0, 0, 0}},
        {"0:4:0", "mode 0x2b", {0x2b, 0x0c, 0x05, 0, 0x48, 0, 0, 0, 0, 0, 0x01, 0, 0, 0}},
        {"0:5:0", "mode 0x26", {0x26, 0x0a, 0, 0, 0, 0, 0x15, 0xe0, 0, 0, 0, 0}},
        {"0:6:0", "mode 0x2b", {0x2b, 0x0c, 0x07, 0, 0x40, 0, 0, 0, 0, 0, 0x01, 0, 0, 0}},
    };
    for (const auto &[ctl, cmd, want] : cases) {
        Profile prof = parse_profile(read_file(g_results / "dev" / ctl / "profile"));
        EXPECT_EQ(hex(prof.data[cmd]), hex(want)) << ctl << " " << cmd;
    }
}

// ------------------------------------------------------------- replay

// Scanning the captured profiles on the host gives what the scan of the
// real devices gave in the guest: results, attributes and identification,
// and the same trace and messages, path for path.
TEST(Replay, GivesTheGuestsResultsAndAttributes) {
    json scan = load_json(g_results / "scan.json");
    json replay = load_json(g_results / "replay.json");
    ASSERT_TRUE(replay.is_object()) << read_file(g_results / "replay.json.err");
    EXPECT_EQ(status_of(g_results / "replay.check"), 0)
        << read_file(g_results / "replay.check") << read_file(g_results / "replay.check.err");
    EXPECT_EQ(status_of(g_results / "replay.json"), status_of(g_results / "scan.json"));
    EXPECT_EQ(replay["exit_status"], scan["exit_status"]);
    std::string trace = read_file(g_results / "scan.trace");
    for (const auto &d : kDevices) {
        SCOPED_TRACE(std::string(d.ctl) + " " + d.what);
        const json *g = entry_for(scan, guest_path(d));
        const json *h = entry_for(replay, replay_path(d));
        ASSERT_NE(g, nullptr);
        ASSERT_NE(h, nullptr) << replay.dump(2);
        for (const char *key : {"vendor", "product", "revision", "plugin", "result", "attributes"})
            EXPECT_EQ((*h)[key], (*g)[key]) << key;
        EXPECT_EQ((*h)["error"].is_null(), (*g)["error"].is_null());
        trace = replace_all(trace, guest_path(d) + " ", replay_path(d) + " ");
        trace = replace_all(trace, guest_path(d) + "\n", replay_path(d) + "\n");
        trace = replace_all(trace, guest_path(d) + ":", replay_path(d) + ":");
    }
    EXPECT_EQ(read_file(g_results / "replay.trace"), trace);
    EXPECT_EQ(read_file(g_results / "replay.ddlmsg"), read_file(g_results / "scan.ddlmsg"));
}

// The bytes of a raw dump, "Byte N : 0xV" (INQUIRY) or "Byte #N : 0xV"
// (MODE SENSE) lines in order; empty when the numbering is off.
Bytes dumped_bytes(const std::string &text) {
    Bytes out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        unsigned idx = 0, val = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "Byte %u : 0x%x%n", &idx, &val, &used) != 2 &&
            std::sscanf(line.c_str(), "Byte #%u : 0x%x%n", &idx, &val, &used) != 2)
            continue;
        if (idx != out.size() || val > 0xff)
            return {};
        out.push_back(static_cast<unsigned char>(val));
    }
    return out;
}

// The printers on the profiles show what they showed on the devices.  A
// profile keeps pages, not the mode parameter header: its replayed header
// has bytes 1 and 2 zero, while tgt sets the device-specific byte 2 (0x10,
// DPOFUA), and it keeps no block descriptor, so mode data are compared as
// read with DBD, and byte for byte but that one.
TEST(Replay, PrintersShowWhatTheDevicesShowed) {
    for (const auto &d : kDevices) {
        for (const char *p : {"inquiry", "inquiry-vpd-0x00", "inquiry-vpd-0x80", "inquiry-vpd-0x83",
                              "inquiry-vpd-0xd0"}) {
            SCOPED_TRACE(std::string(d.ctl) + " " + d.what + ": " + p);
            fs::path guest = dev_dir(d) / p, host = g_results / "replay" / d.ctl / p;
            ASSERT_EQ(status_of(host), status_of(guest)) << read_file(host.string() + ".err");
            if (status_of(guest) == 0) {
                EXPECT_EQ(read_file(host), read_file(guest));
            }
        }
        for (const char *p : {"mode-sense-0x26-dbd", "mode-sense-0x2b-dbd"}) {
            SCOPED_TRACE(std::string(d.ctl) + " " + d.what + ": " + p);
            fs::path guest = dev_dir(d) / p, host = g_results / "replay" / d.ctl / p;
            ASSERT_EQ(status_of(host), status_of(guest)) << read_file(host.string() + ".err");
            if (status_of(guest) != 0)
                continue;
            Bytes g = dumped_bytes(read_file(guest)), h = dumped_bytes(read_file(host));
            ASSERT_GE(g.size(), 4u);
            ASSERT_EQ(h.size(), g.size());
            EXPECT_EQ(h[2], 0);
            h[2] = g[2];
            EXPECT_EQ(hex(h), hex(g));
        }
    }
}

// ------------------------------------------------------------- printers

// The inquiry printer decodes vendor, product, revision and version as
// sg_inq does on every device, and the scan names them the same way.
TEST(Printers, InquiryAgreesWithSgInq) {
    json scan = load_json(g_results / "scan.json");
    for (const auto &d : kDevices) {
        SCOPED_TRACE(std::string(d.ctl) + " " + d.what);
        std::string ours = read_file(dev_dir(d) / "inquiry");
        std::string theirs = read_file(dev_dir(d) / "sg_inq");
        ASSERT_EQ(status_of(dev_dir(d) / "inquiry"), 0) << read_file(dev_dir(d) / "inquiry.err");
        ASSERT_EQ(status_of(dev_dir(d) / "sg_inq"), 0);
        const std::vector<std::pair<const char *, const char *>> fields = {
            {"Vendor Identification : ", "Vendor identification: "},
            {"Product Identification : ", "Product identification: "},
            {"Revision Number : ", "Product revision level: "}};
        for (const auto &[mine, sg] : fields) {
            auto a = field(ours, mine), b = field(theirs, sg);
            ASSERT_TRUE(a && b) << mine;
            EXPECT_EQ(rtrim(*a), rtrim(*b)) << mine;
        }
        EXPECT_EQ(rtrim(*field(theirs, "Vendor identification: ")), d.vendor);
        const json *e = entry_for(scan, guest_path(d));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ((*e)["vendor"], rtrim(*field(theirs, "Vendor identification: ")));
        EXPECT_EQ((*e)["product"], rtrim(*field(theirs, "Product identification: ")));
        EXPECT_EQ((*e)["revision"], rtrim(*field(theirs, "Product revision level: ")));

        // sg_inq shows the whole version byte, the printer its ANSI bits.
        auto ansi = field(ours, "ANSI Version : ");
        std::size_t at = theirs.find("version=0x");
        ASSERT_TRUE(ansi && at != std::string::npos);
        unsigned version = std::stoul(theirs.substr(at + 10, 2), nullptr, 16);
        EXPECT_EQ(std::stoul(trim(*ansi), nullptr, 16), version & 7u);
    }
}

// The raw printers show, byte for byte, what sg3_utils reads from the
// same device: VPD pages, and mode data with its block descriptor.
TEST(Printers, RawDumpsShowTheDevicesBytes) {
    for (const auto &d : kDevices) {
        SCOPED_TRACE(std::string(d.ctl) + " " + d.what);
        for (const char *page : {"0x00", "0x80", "0x83"}) {
            std::string printer = std::string("inquiry-vpd-") + page;
            ASSERT_EQ(status_of(dev_dir(d) / printer), 0) << page;
            EXPECT_EQ(hex(dumped_bytes(read_file(dev_dir(d) / printer))),
                      hex(read_bytes(dev_dir(d) / (std::string("sg_vpd-") + page + ".raw"))))
                << page;
        }
        for (const char *page : {"0x26", "0x2b"}) {
            std::string printer = std::string("mode-sense-") + page;
            if (status_of(dev_dir(d) / printer) != 0)
                continue; // refused: judged by CheckCondition
            Bytes ref = read_bytes(dev_dir(d) / (std::string("sg_modes-") + page + "-bd.raw"));
            EXPECT_EQ(hex(dumped_bytes(read_file(dev_dir(d) / printer))), hex(ref)) << page;
        }
    }
}

// ------------------------------------------------------------- unit attention

// A reset of the logical unit leaves a unit attention for its next command
// other than INQUIRY.  sg_turs, which does not retry, shows it once.  After
// another reset the scan reaches the unit: the "DGC" plug-in's first read
// is a MODE SENSE, which meets the unit attention and still brings the SP
// Report page (the model filter refuses the unit, which needs the page's
// bytes), and leaves no unit attention behind; the "LSI" plug-in sends
// only INQUIRY, which a unit attention does not hold up, so that one is
// still there after the scan.  The mode-sense printer, sent straight after
// a third reset, prints the page.
TEST(UnitAttention, RetriedUntilTheCommandGoesThrough) {
    struct Case {
        const char *ctl, *result;
        bool scan_meets_it;
        std::vector<const char *> page_bytes; // as the printer shows them, after
                                              // the header and block descriptor
    };
    const std::vector<Case> cases = {
        {"0:5:0", "not_claimed", true, {"Byte #18 : 0x15", "Byte #19 : 0xe0"}},
        {"0:2:0", "not_claimed", false, {"Byte #12 : 0x8"}},
    };
    json scan = load_json(g_results / "scan.json");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ctl);
        const fs::path ua = g_results / "dev" / c.ctl / "ua";
        for (const char *reset : {"reset1", "reset2", "reset3"})
            ASSERT_EQ(status_of(ua / reset), 0)
                << reset << ": " << read_file(ua / (std::string(reset) + ".err"));

        // 6: sg3_utils' status for a unit attention.
        EXPECT_EQ(status_of(ua / "turs1"), 6);
        EXPECT_NE(read_file(ua / "turs1.err").find("Unit Attention"), std::string::npos)
            << read_file(ua / "turs1.err");
        EXPECT_EQ(status_of(ua / "turs2"), 0) << read_file(ua / "turs2.err");

        const json *e = entry_for(scan, trim(read_file(g_results / "dev" / c.ctl / "path")));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ((*e)["result"], c.result);
        EXPECT_EQ(status_of(ua / "turs3"), c.scan_meets_it ? 0 : 6) << read_file(ua / "turs3.err");

        EXPECT_EQ(status_of(ua / "mode-sense"), 0) << read_file(ua / "mode-sense.err");
        std::string shown = read_file(ua / "mode-sense");
        for (const char *b : c.page_bytes)
            EXPECT_NE(shown.find(std::string(b) + "\n"), std::string::npos) << b << "\n" << shown;
        EXPECT_EQ(status_of(ua / "turs4"), 0) << read_file(ua / "turs4.err");
    }
    EXPECT_NE(read_file(g_results / "scan.trace").find("unsupported Clariion: 5600"),
              std::string::npos);
}

// ------------------------------------------------------------- the kernel's list

std::vector<zqt::ListedDevice> lsscsi_listing(const fs::path &file) {
    return zqt::lsscsi_listing(read_file(file));
}

std::string or_dash(const json &v) {
    return v.is_string() ? v.get<std::string>() : "-";
}

const json *entry_by_hctl(const json &doc, const std::string &hctl) {
    for (const auto &e : doc["paths"])
        if (e["hctl"] == hctl)
            return &e;
    return nullptr;
}

const fs::path kSysfs = "sysfs";

// With no path the scan takes every device the kernel has, with the names
// lsscsi gives them, and its table shows them.
TEST(KernelList, ScanWithNoPathListsWhatLsscsiLists) {
    auto listed = lsscsi_listing(g_results / kSysfs / "lsscsi-g");
    // Every device the test attached, and any other the guest has.
    ASSERT_GE(listed.size(), kDevices.size()) << read_file(g_results / kSysfs / "lsscsi-g");
    json scan = load_json(g_results / kSysfs / "scan.json");
    ASSERT_TRUE(scan.is_object()) << read_file(g_results / kSysfs / "scan.json.err");
    ASSERT_EQ(scan["paths"].size(), listed.size());
    std::string table = read_file(g_results / kSysfs / "scan.table");
    EXPECT_NE(table.find("PATH      HCTL     SG        DEVICE"), std::string::npos) << table;
    for (const auto &l : listed) {
        SCOPED_TRACE(l.hctl);
        const json *e = entry_by_hctl(scan, l.hctl);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(or_dash((*e)["sg_device"]), l.sg);
        EXPECT_EQ(or_dash((*e)["block_device"]), l.block);
        EXPECT_EQ((*e)["path"], l.sg != "-" ? l.sg : l.block);
        // And as the guest's sysfs tree says: each class entry's device
        // link ends in the device's H:C:T:L.
        for (const auto &[cls, node] : {std::pair{"scsi_generic", l.sg}, {"block", l.block}}) {
            if (node == "-")
                continue;
            fs::path link = g_results / kSysfs / "capture/sys/class" / cls /
                            fs::path(node).filename() / "device";
            EXPECT_EQ(fs::read_symlink(link).filename(), l.hctl) << link;
        }
        EXPECT_TRUE((*e)["device_type"].is_string());
        // Its row: the path, then H:C:T:L, sg and block node.
        std::string path = (*e)["path"];
        std::size_t at = table.find("\n  " + path + " ");
        ASSERT_NE(at, std::string::npos) << table;
        std::istringstream row(table.substr(at + 1, table.find('\n', at + 1) - at - 1));
        std::string p, h, sg, blk;
        row >> p >> h >> sg >> blk;
        EXPECT_EQ(h + " " + sg + " " + blk, l.hctl + " " + l.sg + " " + l.block);
    }
}

// The block nodes, every name at once, and the devices asked afresh give
// what the scan by SCSI generic nodes and the kernel's copy gave.
TEST(KernelList, EveryNameOfADeviceGivesOneEntryThatAnswersAlike) {
    json scan = load_json(g_results / kSysfs / "scan.json");
    json block = load_json(g_results / kSysfs / "scan-block.json");
    json names = load_json(g_results / kSysfs / "scan-names.json");
    json fresh = load_json(g_results / kSysfs / "scan-fresh.json");
    ASSERT_TRUE(scan.is_object() && block.is_object() && names.is_object() && fresh.is_object());
    EXPECT_EQ(names["paths"].size(), scan["paths"].size());
    EXPECT_EQ(fresh["paths"].size(), scan["paths"].size());
    std::size_t blocks = 0;
    for (const auto &e : scan["paths"]) {
        SCOPED_TRACE(e["hctl"].dump());
        std::vector<const json *> others = {entry_by_hctl(names, e["hctl"]),
                                            entry_by_hctl(fresh, e["hctl"])};
        if (e["block_device"].is_string()) {
            ++blocks;
            others.push_back(entry_by_hctl(block, e["hctl"]));
        }
        for (const json *o : others) {
            ASSERT_NE(o, nullptr);
            for (const char *key : {"vendor", "product", "revision", "plugin", "result",
                                    "attributes", "sg_device", "block_device", "device_type"})
                EXPECT_EQ((*o)[key], e[key]) << key;
        }
        // Given as block node, sg node (and the first also by a symlink and
        // twice): one entry that keeps each name once.
        const json &n = *entry_by_hctl(names, e["hctl"]);
        std::vector<std::string> want;
        if (e["block_device"].is_string())
            want.push_back(e["block_device"]);
        want.push_back(e["sg_device"]);
        if (n["names"].size() > want.size())
            want.push_back("/tmp/first-device");
        EXPECT_EQ(n["names"].get<std::vector<std::string>>(), want);
    }
    EXPECT_EQ(block["paths"].size(), blocks);
    std::size_t with_link = 0;
    for (const auto &n : names["paths"])
        with_link += n["names"].dump().find("/tmp/first-device") != std::string::npos;
    EXPECT_EQ(with_link, 1u);
    // A logical unit holds each path once.
    for (const auto &u : names["logical_units"]) {
        auto paths = u["owner_paths"].get<std::vector<std::string>>();
        for (const auto &p : u["other_paths"])
            paths.push_back(p);
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end()) << u.dump();
    }
}

// With the sg module unloaded, each device is examined through its block
// node and answers as before; one without a block node is listed, failing.
TEST(KernelList, WithoutTheSgModuleTheBlockNodesServe) {
    ASSERT_EQ(trim(read_file(g_results / kSysfs / "rmmod.rc")), "0")
        << read_file(g_results / kSysfs / "rmmod.log");
    EXPECT_EQ(trim(read_file(g_results / kSysfs / "insmod.rc")), "0")
        << read_file(g_results / kSysfs / "insmod.log");
    auto listed = lsscsi_listing(g_results / kSysfs / "lsscsi-g-nosg");
    json scan = load_json(g_results / kSysfs / "scan.json");
    json nosg = load_json(g_results / kSysfs / "scan-nosg.json");
    ASSERT_TRUE(nosg.is_object()) << read_file(g_results / kSysfs / "scan-nosg.json.err");
    ASSERT_EQ(nosg["paths"].size(), listed.size());
    for (const auto &l : listed) {
        SCOPED_TRACE(l.hctl);
        EXPECT_EQ(l.sg, "-");
        const json *e = entry_by_hctl(nosg, l.hctl);
        const json *was = entry_by_hctl(scan, l.hctl);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(was, nullptr);
        EXPECT_TRUE((*e)["sg_device"].is_null());
        EXPECT_EQ(or_dash((*e)["block_device"]), l.block);
        if (l.block == "-") {
            EXPECT_EQ((*e)["result"], "error");
            continue;
        }
        EXPECT_EQ((*e)["path"], l.block);
        for (const char *key : {"vendor", "product", "revision", "plugin", "result", "attributes"})
            EXPECT_EQ((*e)[key], (*was)[key]) << key;
    }
}

} // namespace

const fs::path &zq::system_checks::results_dir() {
    return g_results;
}

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--results") == 0)
            g_results = argv[i + 1];
    if (g_results.empty() || !fs::is_directory(g_results)) {
        std::fprintf(stderr, "usage: system_checks --results DIR [GoogleTest options]\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
