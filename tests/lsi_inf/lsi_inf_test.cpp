// libwigeon loaded with dlopen into a program that exports the support
// library, driven with device profiles.  The INQUIRY data goes to
// claim_device as bytes; the profile answers pages 0x83 and 0xD0.
#include "fault_alloc.h"
#include "test_util.h"
#include "wigeon_loader.h"
#include "zqscsi/zqscsi.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

using Bytes = std::vector<unsigned char>;

// The 48 bytes of standard INQUIRY data the host hands over.  Each text
// field is given at its full width.
struct Inq {
    std::string vendor = "LSI     ";
    std::string product = "INF-01-00       ";
    std::string revision = "0915";
    std::string serial = "SV12345678AB";
    unsigned char byte2 = 0x05;
    unsigned char byte6 = 0x00;

    Bytes bytes() const {
        Bytes b(DDL_INQ_DATA_MIN, 0);
        b[2] = byte2;
        b[6] = byte6;
        put(b, 8, vendor, 8);
        put(b, 16, product, 16);
        put(b, 32, revision, 4);
        put(b, 36, serial, 12);
        return b;
    }

  private:
    static void put(Bytes &b, size_t at, const std::string &s, size_t width) {
        EXPECT_EQ(s.size(), width) << "fixture field of the wrong width: " << s;
        for (size_t i = 0; i < width && i < s.size(); ++i)
            b[at + i] = static_cast<unsigned char>(s[i]);
    }
};

// Page 0x83: page length page_len (byte 2 len_msb), then three designators
// whose identifiers are first_len, second_len and 4 bytes long, the third
// beginning with id0, id1.  Zeros follow up to the page length; designators
// that reach past it stay in the page, beyond what a read asks for.
Bytes page83(int page_len, int first_len, int second_len, unsigned char id0, unsigned char id1,
             unsigned char len_msb = 0) {
    Bytes p = {0x00, 0x83, len_msb, static_cast<unsigned char>(page_len)};
    p.insert(p.end(), {0x02, 0x01, 0x00, static_cast<unsigned char>(first_len)});
    p.insert(p.end(), first_len, 0x11);
    p.insert(p.end(), {0x01, 0x03, 0x00, static_cast<unsigned char>(second_len)});
    p.insert(p.end(), second_len, 0x22);
    p.insert(p.end(), {0x01, 0x14, 0x00, 0x04, id0, id1, 0x00, 0x00});
    size_t whole = std::min(page_len + 4, ZQ_SCSI_MAX_LEN);
    if (p.size() < whole)
        p.resize(whole, 0);
    if (p.size() > ZQ_SCSI_MAX_LEN) // no read asks for more
        p.resize(ZQ_SCSI_MAX_LEN);
    return p;
}

// The usual layout: 8- and 4-byte identifiers, the third from byte 24,
// its identifier bytes at 28 and 29.
Bytes page83_walk(unsigned char id0, unsigned char id1) {
    return page83(26, 8, 4, id0, id1);
}

const Bytes kCabSerial = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                          0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const char *const kCabSerialText = "0123456789abcdef0123456789abcdef";

// Page 0xD0 with the cabinet serial at bytes 8-23, cut to page_len + 4.
Bytes pageD0(int page_len = 0x14) {
    Bytes p(24, 0);
    p[1] = 0xD0;
    p[3] = static_cast<unsigned char>(page_len);
    std::copy(kCabSerial.begin(), kCabSerial.end(), p.begin() + 8);
    p.resize(page_len + 4, 0);
    return p;
}

std::string hex(const Bytes &b) {
    std::string s;
    char two[4];
    for (unsigned char c : b) {
        std::snprintf(two, sizeof two, " %02x", c);
        s += two;
    }
    return s;
}

// A profile answering the given pages (an empty one is left out).
std::string profile(const Bytes &p83, const Bytes &pd0, const std::string &extra = "") {
    std::string s = "scsi-profile 1\n";
    if (!p83.empty())
        s += "vpd 0x83" + hex(p83) + "\n";
    if (!pd0.empty())
        s += "vpd 0xd0" + hex(pd0) + "\n";
    return s + extra;
}

std::vector<std::string> attributes(const char *atype, const std::string &lun_serial,
                                    const std::string &revision, const char *version,
                                    const char *owner) {
    return {
        "ATYPE="s + atype,      "CAB_SERIAL_NO="s + kCabSerialText, "LUN_SERIAL_NO=" + lun_serial,
        "REVISION=" + revision, "SCSI_VERSION="s + version,         "LUN_OWNER="s + owner};
}

struct Outcome {
    int rc = 99;
    std::vector<std::string> attrs; // the claimed list's strings
    std::string messages;           // what ddlmsg wrote
};

// One disk path served by a profile in a scratch directory; messages go to
// a file there.
class Disk {
  public:
    std::string path() const { return dir_.file("lun.profile"); }

    // claim_device on inq with the profile text at path (or dev_path when
    // given), checking what every call must leave behind: no heap block but
    // the list, no descriptor, the host pointer untouched unless claimed.
    Outcome claim(const wigeon::Plugin &p, const Inq &inq, const std::string &text,
                  const std::string &dev_path = "") {
        zqt::write_file(path(), text);
        std::string msgs = dir_.file("messages");
        std::remove(msgs.c_str());
        zqt::ScopedEnv env(ZQ_DEBUG_FILE_ENV, msgs.c_str());

        Bytes data = inq.bytes();
        std::string where = dev_path.empty() ? path() : dev_path;
        ddl_device dev{};
        std::snprintf(dev.dev_name, sizeof dev.dev_name, "%s", where.c_str());
        dev.inq_data = data.data();
        dev.dev_path = where.data();

        char *host_slot[1] = {nullptr};
        char **list = host_slot;
        Outcome out;
        int fds = zqt::open_fd_count();
        long leaked;
        {
            zqt::HeapProbe probe;
            out.rc = p.claim_device(&dev, &list);
            leaked = probe.leaked();
        }
        EXPECT_EQ(zqt::open_fd_count(), fds) << "descriptor left open";
        if (out.rc == DDL_CLAIMED) {
            EXPECT_EQ(leaked, 1) << "only the list may outlive a claim";
            for (char **s = list; *s; ++s)
                out.attrs.push_back(*s);
            nv_free(list);
        } else {
            EXPECT_EQ(leaked, 0) << "heap block left after result " << out.rc;
            EXPECT_EQ(list, host_slot) << "host pointer written without a claim";
        }
        out.messages = zqt::read_file(msgs);
        return out;
    }

  private:
    zqt::TempDir dir_;
};

std::string err_text(int e) {
    return std::strerror(e);
}

TEST(LsiInfDescriptors, VendorInfoStoresTheSameStaticList) {
    WIGEON_LOAD(p);
    char **first = nullptr;
    char **second = nullptr;
    p.vendor_info(&first);
    p.vendor_info(&second);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    std::vector<std::string> got;
    for (int i = 0; i < 5 && first[i]; ++i)
        got.push_back(first[i]);
    EXPECT_EQ(got, (std::vector<std::string>{"VID=LSI", "PID=INF-01-00", "ATYPE=A/P",
                                             "ANAME=LSI-INF", "ASL_VERSION=rk-3.5-rev-1"}));
    EXPECT_EQ(first[5], nullptr);
}

// The first claim meets a plug-in fresh in this process, with no
// vendor_info before it; later ones decide alike.
TEST(LsiInfClaim, ClaimedDiskListsSixAttributesInOrder) {
    WIGEON_LOAD(p);
    Disk disk;
    const auto expected = attributes("A/PF", "SV12345678AB", "0915", "5", "Y");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "fresh plug-in" : "after vendor_info and a claim");
        Outcome o = disk.claim(p, Inq{}, profile(page83_walk(3, 0), pageD0()));
        ASSERT_EQ(o.rc, DDL_CLAIMED);
        EXPECT_EQ(o.attrs, expected);
        EXPECT_EQ(o.messages, "");
        char **descriptors = nullptr;
        p.vendor_info(&descriptors);
    }
}

TEST(LsiInfClaim, IdentificationMatch) {
    WIGEON_LOAD(p);
    struct Case {
        const char *name;
        std::string vendor, product;
        bool claimed;
    };
    const Case cases[] = {
        {"padded with blanks", "LSI     ", "INF-01-00       ", true},
        {"text before the first blank counts", "LSI ABCD", "INF-01-00 REV B ", true},
        {"tab ends the text", "LSI\t    ", "INF-01-00\t      ", true},
        {"NUL ends the text", "LSI\0ABCD"s, "INF-01-00\0      "s, true},
        {"lower-case vendor", "lsi     ", "INF-01-00       ", false},
        {"vendor with a leading blank", " LSI    ", "INF-01-00       ", false},
        {"longer vendor", "LSIX    ", "INF-01-00       ", false},
        {"other vendor", "DGC     ", "INF-01-00       ", false},
        {"lower-case product", "LSI     ", "inf-01-00       ", false},
        {"product with a leading blank", "LSI     ", " INF-01-00      ", false},
        {"longer product", "LSI     ", "INF-01-000      ", false},
        {"shorter product", "LSI     ", "INF-01-0        ", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Inq inq;
        inq.vendor = c.vendor;
        inq.product = c.product;
        Disk disk;
        Outcome o = disk.claim(p, inq, profile(page83_walk(3, 0), pageD0()));
        EXPECT_EQ(o.rc, c.claimed ? DDL_CLAIMED : DDL_NOT_CLAIMED);
        EXPECT_EQ(o.messages, "");
        if (!c.claimed) {
            // A page read of a path that does not exist would be reported.
            o = disk.claim(p, inq, "", disk.path() + ".absent");
            EXPECT_EQ(o.rc, DDL_NOT_CLAIMED);
            EXPECT_EQ(o.messages, "") << "a page was read for a disk that does not match";
        }
    }
}

TEST(LsiInfClaim, DeviceIdPageGivesTypeAndOwner) {
    WIGEON_LOAD(p);
    // Identifier bytes 3, 0 say "A/PF" and "Y" when walked to; with INQUIRY
    // byte 6 of 0x70 the short-page rule says "A/P" and "N".
    Bytes wrap(34, 0);
    wrap[1] = 0x83;
    wrap[3] = 30;
    wrap[7] = 0xFC; // second designator at 4 + 4 + 252 = 260 = 4, so is the third
    wrap[8] = 3;
    wrap[9] = 0;
    struct Case {
        const char *name;
        Bytes page;
        unsigned char inq6;
        const char *atype, *owner;
    };
    const Case cases[] = {
        {"short page, byte 6 0x70", page83(20, 0, 0, 3, 0), 0x70, "A/P", "N"},
        {"short page, byte 6 0xF0", page83(20, 0, 0, 3, 0), 0xF0, "A/P", "N"},
        {"short page, byte 6 0x60", page83(20, 0, 0, 3, 0), 0x60, "A/P", "Y"},
        {"short page, byte 6 0x30", page83(20, 0, 0, 3, 0), 0x30, "A/P", "Y"},
        {"short page, byte 6 0x00", page83(20, 0, 0, 3, 1), 0x00, "A/P", "Y"},
        {"page length 21 walks", page83(21, 0, 0, 3, 0), 0x70, "A/PF", "Y"},
        {"page length 0x0114 counts as 20", page83(0x14, 0, 0, 3, 0, 0x01), 0x70, "A/P", "N"},
        {"walk: 3, 0", page83_walk(3, 0), 0x70, "A/PF", "Y"},
        {"walk: 2, 1", page83_walk(2, 1), 0x00, "A/P", "N"},
        {"walk: 3, 1", page83_walk(3, 1), 0x00, "A/PF", "N"},
        {"walk: 2, 0", page83_walk(2, 0), 0x70, "A/P", "Y"},
        {"walk: offsets wrap at 256", wrap, 0x70, "A/PF", "Y"},
        {"walk: third designator ends the largest page", page83(251, 224, 13, 3, 0), 0x70, "A/PF",
         "Y"},
        {"second designator beyond the data", page83(21, 30, 4, 3, 0), 0x70, "A/P", "N"},
        {"third designator beyond the data", page83(21, 8, 4, 3, 0), 0x70, "A/P", "N"},
        {"identifier byte 1 beyond the data", page83(25, 8, 4, 3, 0), 0x70, "A/P", "N"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Inq inq;
        inq.byte6 = c.inq6;
        Disk disk;
        Outcome o = disk.claim(p, inq, profile(c.page, pageD0()));
        ASSERT_EQ(o.rc, DDL_CLAIMED);
        EXPECT_EQ(o.attrs, attributes(c.atype, "SV12345678AB", "0915", "5", c.owner));
    }
}

TEST(LsiInfClaim, ValuesFromInquiryData) {
    WIGEON_LOAD(p);
    struct Case {
        const char *name;
        std::string serial, revision;
        unsigned char byte2;
        const char *lun_serial, *rev, *version;
    };
    const Case cases[] = {
        {"printable serial as it stands", "SV12345678AB", "0915", 0x05, "SV12345678AB", "0915",
         "5"},
        {"serial ending in NUL", "SV12345678A\0"s, "0915", 0x05, "SV12345678A", "0915", "5"},
        {"serial with a NUL inside",
         "SV12\0"
         "5678ABC"s,
         "0915", 0x05, "535631320035363738414243", "0915", "5"},
        {"serial ending in two NULs", "SV12345678\0\0"s, "0915", 0x05, "535631323334353637380000",
         "0915", "5"},
        {"serial with high bytes", "\x7f\x80\xff\x10SV345678"s, "0915", 0x05,
         "7F80FF105356333435363738", "0915", "5"},
        {"revision up to its first blank", "SV12345678AB", "09 5", 0x05, "SV12345678AB", "09", "5"},
        {"revision starting with a blank", "SV12345678AB", " 915", 0x05, "SV12345678AB", "", "5"},
        {"version from bits 0-2 of 0x0A", "SV12345678AB", "0915", 0x0A, "SV12345678AB", "0915",
         "2"},
        {"version from bits 0-2 of 0xFF", "SV12345678AB", "0915", 0xFF, "SV12345678AB", "0915",
         "7"},
        {"version 0", "SV12345678AB", "0915", 0x00, "SV12345678AB", "0915", "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Inq inq;
        inq.serial = c.serial;
        inq.revision = c.revision;
        inq.byte2 = c.byte2;
        Disk disk;
        Outcome o = disk.claim(p, inq, profile(page83_walk(3, 0), pageD0()));
        ASSERT_EQ(o.rc, DDL_CLAIMED);
        EXPECT_EQ(o.attrs, attributes("A/PF", c.lun_serial, c.rev, c.version, "Y"));
    }
}

TEST(LsiInfClaim, PageReadFailures) {
    WIGEON_LOAD(p);
    const std::string x83 = "LSIINF claim_device: x83 inquiry failed - ";
    const std::string xd0 = "LSIINF claim_device: inquiry failed - ";
    const Bytes p83 = page83_walk(3, 0);
    struct Case {
        const char *name;
        std::string text;
        bool absent_path;
        int rc;
        std::string messages;
    };
    const Case cases[] = {
        {"page 0x83 refused", profile(p83, pageD0(), "fail vpd 0x83 EIO\n"), false, DDL_NOT_CLAIMED,
         x83 + err_text(EIO)},
        {"page 0x83 sizing command", profile(p83, pageD0(), "fail vpd 0x83 ETIMEDOUT first\n"),
         false, DDL_NOT_CLAIMED, x83 + err_text(ETIMEDOUT)},
        {"page 0x83 full command", profile(p83, pageD0(), "fail vpd 0x83 ENXIO later\n"), false,
         DDL_NOT_CLAIMED, x83 + err_text(ENXIO)},
        {"page 0x83 not supported", profile({}, pageD0()), false, DDL_NOT_CLAIMED,
         x83 + err_text(EIO)},
        {"profile that does not parse", "scsi-profile 1\nbogus\n", false, DDL_NOT_CLAIMED,
         x83 + err_text(EINVAL)},
        {"device path absent", "", true, DDL_NOT_CLAIMED, x83 + err_text(ENOENT)},
        {"page 0xD0 refused", profile(p83, pageD0(), "fail vpd 0xd0 EACCES\n"), false,
         DDL_NOT_CLAIMED, xd0 + err_text(EACCES)},
        {"page 0xD0 full command", profile(p83, pageD0(), "fail vpd 0xd0 EIO later\n"), false,
         DDL_NOT_CLAIMED, xd0 + err_text(EIO)},
        {"page 0xD0 not supported", profile(p83, {}), false, DDL_NOT_CLAIMED, xd0 + err_text(EIO)},
        {"page 0xD0 of 23 bytes", profile(p83, pageD0(19)), false, DDL_NOT_CLAIMED,
         xd0 + err_text(EIO)},
        {"page 0xD0 of 24 bytes", profile(p83, pageD0(20)), false, DDL_CLAIMED, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Disk disk;
        Outcome o = disk.claim(p, Inq{}, c.text, c.absent_path ? disk.path() + ".absent" : "");
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.messages, c.messages);
    }
}

// Every allocation of a claim fails in turn.  Whatever the outcome, it is
// one the contract allows, and nothing is left behind.
TEST(LsiInfClaim, AllocationFailuresLeaveNothingBehind) {
    WIGEON_LOAD(p);
    struct Case {
        const char *name;
        std::string text;
        unsigned char inq6;
        int rc;
        std::vector<std::string> attrs;
    };
    const Case cases[] = {
        {"claimed through the walk", profile(page83_walk(3, 1), pageD0()), 0x00, DDL_CLAIMED,
         attributes("A/PF", "SV12345678AB", "0915", "5", "N")},
        {"claimed with a short page", profile(page83(20, 0, 0, 3, 0), pageD0()), 0x70, DDL_CLAIMED,
         attributes("A/P", "SV12345678AB", "0915", "5", "N")},
        {"page 0xD0 refused",
         profile(page83_walk(3, 0), pageD0(), "fail vpd 0xd0 EIO\n"),
         0x00,
         DDL_NOT_CLAIMED,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zqt::TempDir dir;
        std::string path = dir.file("lun.profile");
        zqt::write_file(path, c.text);
        std::string msgs = dir.file("messages");
        zqt::ScopedEnv env(ZQ_DEBUG_FILE_ENV, msgs.c_str());
        Inq inq;
        inq.byte6 = c.inq6;
        Bytes data = inq.bytes();
        ddl_device dev{};
        std::snprintf(dev.dev_name, sizeof dev.dev_name, "%s", path.c_str());
        dev.inq_data = data.data();
        dev.dev_path = path.data();

        bool met = true;
        long k = 1;
        for (; met && k < 10000; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
            char *host_slot[1] = {nullptr};
            char **list = host_slot;
            int fds = zqt::open_fd_count();
            int rc;
            long leaked;
            {
                zqt::HeapProbe probe(k);
                rc = p.claim_device(&dev, &list);
                leaked = probe.leaked();
                met = probe.failure_met();
            }
            EXPECT_EQ(zqt::open_fd_count(), fds);
            if (!met) {
                EXPECT_EQ(rc, c.rc) << "with no allocation failing";
            }
            if (rc == DDL_CLAIMED) {
                EXPECT_EQ(leaked, 1);
                std::vector<std::string> got;
                for (char **s = list; *s; ++s)
                    got.push_back(*s);
                EXPECT_EQ(got, c.attrs);
                nv_free(list);
            } else {
                EXPECT_TRUE(rc == DDL_NOT_CLAIMED || rc == DDL_CLAIM_ERROR) << rc;
                EXPECT_EQ(leaked, 0);
                EXPECT_EQ(list, host_slot);
            }
        }
        EXPECT_FALSE(met) << "allocation failures never ran out";
        EXPECT_GT(k, 2) << "no allocation failed: the probe does not reach the plug-in's calls";
    }
}

} // namespace
