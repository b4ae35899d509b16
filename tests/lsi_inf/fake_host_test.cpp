// libwigeon loaded into a program whose support routines are stand-ins:
// they record every call and fail on request, which the real ones never do
// for these inputs (a serial that cannot be converted, a pair that cannot
// be made), and they hand back pages of exactly the length they report, so
// that under AddressSanitizer a read beyond it stops the test.  A page may
// also be reported shorter than the bytes handed back, so that a read
// beyond the reported length sees bytes that change the result, in every
// build.
#include "wigeon_loader.h"
#include "zqscsi/zqscsi.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

using Bytes = std::vector<unsigned char>;

struct Message {
    int msg_class, msg_id;
    std::string text;
};

struct Host {
    std::map<int, Bytes> pages;  // answers by page code
    std::map<int, int> errors;   // error numbers by page code
    std::map<int, int> reported; // lengths reported short of the page, by page code
    std::vector<int> inquiries;  // page codes asked for, in order
    bool odd_inquiry = false;    // an argument other than path, EVPD 1, flags 0
    bool serial_fails = false;
    int pair_fails_at = 0; // the nv_set_value call (from 1) that fails
    int pair_calls = 0;
    bool list_fails = false;
    bool list_called = false;
    std::vector<std::string> list_args;
    std::vector<void *> made, freed;
    std::vector<Message> messages;
};

Host host;
char *list_block[1]; // stands for the list nv_create_list makes
const char kPath[] = "/dev/rdsk/c9t0d0s2";

} // namespace

extern "C" {

int do_inquiry(const char *path, int evpd, int page_code, int open_flags, int *len,
               unsigned char **buf) {
    host.inquiries.push_back(page_code);
    if (std::strcmp(path, kPath) != 0 || evpd != 1 || open_flags != ZQ_O_RDONLY)
        host.odd_inquiry = true;
    if (host.errors.count(page_code))
        return host.errors[page_code];
    auto it = host.pages.find(page_code);
    if (it == host.pages.end())
        return EIO;
    const Bytes &d = it->second;
    auto *b = static_cast<unsigned char *>(std::malloc(d.empty() ? 1 : d.size()));
    if (!b)
        return ENOMEM;
    std::memcpy(b, d.data(), d.size());
    *len = static_cast<int>(host.reported.count(page_code) ? host.reported[page_code] : d.size());
    *buf = b;
    return 0;
}

int nv_set_value(char **pair, const char *name, const char *value) {
    if (++host.pair_calls == host.pair_fails_at)
        return -1;
    char *p = strdup((std::string(name) + "=" + value).c_str());
    host.made.push_back(p);
    *pair = p;
    return 0;
}

int nv_create_list(char ***list, ...) {
    host.list_called = true;
    va_list ap;
    va_start(ap, list);
    int n = 0;
    for (const char *s; (s = va_arg(ap, const char *)); ++n)
        host.list_args.push_back(s);
    va_end(ap);
    if (host.list_fails)
        return -1;
    *list = list_block;
    return n;
}

void nv_free(void *p) {
    bool again = false;
    for (void *q : host.freed)
        again |= q == p;
    host.freed.push_back(p);
    if (p != list_block && !again)
        std::free(p);
}

int bascii_copy(char *dst, const unsigned char *field, int field_len, int dst_size) {
    if (host.serial_fails || field_len >= dst_size)
        return -1;
    std::memcpy(dst, field, field_len);
    dst[field_len] = '\0';
    return 0;
}

void strcpy_nb(const void *src, char *dst, int dst_size) {
    const char *s = static_cast<const char *>(src);
    int n = 0;
    while (n < dst_size - 1 && s[n] != ' ') {
        dst[n] = s[n];
        ++n;
    }
    if (dst_size > 0)
        dst[n] = '\0';
}

void ddlmsg(int msg_class, int msg_id, const char *format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    host.messages.push_back({msg_class, msg_id, text});
}

} // extern "C"

namespace {

Bytes inquiry(unsigned char byte6 = 0x00) {
    const std::string text = "LSI     INF-01-00       0915SV12345678AB";
    Bytes b(DDL_INQ_DATA_MIN, 0);
    b[2] = 0x05;
    b[6] = byte6;
    std::copy(text.begin(), text.end(), b.begin() + 8);
    return b;
}

const Bytes kPageD0 = {0x00, 0xD0, 0x00, 0x14, 0,    0,    0,    0,    0x01, 0x23, 0x45, 0x67,
                       0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const char kCabSerial[] = "0123456789abcdeffedcba9876543210";

// The usual page 0x83: its third designator's identifier bytes 28 and 29.
Bytes page83(unsigned char id0, unsigned char id1) {
    Bytes p(30, 0);
    p[1] = 0x83;
    p[3] = 26;
    p[7] = 8;
    p[19] = 4;
    p[28] = id0;
    p[29] = id1;
    return p;
}

std::vector<std::string> attributes(const char *atype, const char *cab, const char *owner) {
    return {"ATYPE="s + atype, "CAB_SERIAL_NO="s + cab, "LUN_SERIAL_NO=SV12345678AB",
            "REVISION=0915",   "SCSI_VERSION=5",        "LUN_OWNER="s + owner};
}

struct Result {
    int rc;
    bool untouched; // the host pointer kept its value
};

// A claim against the stand-ins as they are set up in host.
Result claim(const wigeon::Plugin &p, Bytes inq) {
    char path[sizeof kPath];
    std::memcpy(path, kPath, sizeof kPath);
    ddl_device dev{};
    std::snprintf(dev.dev_name, sizeof dev.dev_name, "%s", kPath);
    dev.inq_data = inq.data();
    dev.dev_path = path;
    char *host_slot[1] = {nullptr};
    char **list = host_slot;
    int rc = p.claim_device(&dev, &list);
    EXPECT_FALSE(host.odd_inquiry) << "INQUIRY sent with other arguments";
    EXPECT_EQ(host.freed, host.made) << "pairs released other than once each, in order";
    if (rc == DDL_CLAIMED) {
        EXPECT_EQ(list, list_block);
    }
    return {rc, list == host_slot};
}

// A host whose pages give A/PF, owner N and the cabinet serial above.
void reset_host() {
    host = Host{};
    host.pages[0x83] = page83(3, 1);
    host.pages[0xD0] = kPageD0;
}

TEST(LsiInfFakeHost, ClaimedListTakesThePairsInOrder) {
    WIGEON_LOAD(p);
    reset_host();
    Result r = claim(p, inquiry());
    ASSERT_EQ(r.rc, DDL_CLAIMED);
    EXPECT_EQ(host.inquiries, (std::vector<int>{0x83, 0xD0}));
    EXPECT_EQ(host.list_args, attributes("A/PF", kCabSerial, "N"));
    EXPECT_TRUE(host.messages.empty());
}

TEST(LsiInfFakeHost, EachFailureSendsItsMessage) {
    WIGEON_LOAD(p);
    struct Case {
        const char *name;
        void (*setup)();
        int rc;
        int msg_id;
        std::string text;
        std::vector<int> inquiries;
        size_t pairs;
    };
    const Case cases[] = {
        {"serial that cannot be converted",
         [] { host.serial_fails = true; },
         DDL_CLAIM_ERROR,
         DDL_MSG_LSI_SERIAL_INVALID,
         "LSIINF claim_device: lun_serial_no invalid\n",
         {},
         0},
        {"page 0x83 unreadable",
         [] { host.errors[0x83] = ENXIO; },
         DDL_NOT_CLAIMED,
         DDL_MSG_LSI_83_FAILED,
         "LSIINF claim_device: x83 inquiry failed - "s + strerror(ENXIO),
         {0x83},
         0},
        {"page 0x83 out of memory",
         [] { host.errors[0x83] = ENOMEM; },
         DDL_NOT_CLAIMED,
         DDL_MSG_LSI_83_FAILED,
         "LSIINF claim_device: x83 inquiry failed - "s + strerror(ENOMEM),
         {0x83},
         0},
        {"page 0xD0 unreadable",
         [] { host.errors[0xD0] = EACCES; },
         DDL_NOT_CLAIMED,
         DDL_MSG_LSI_D0_FAILED,
         "LSIINF claim_device: inquiry failed - "s + strerror(EACCES),
         {0x83, 0xD0},
         1},
        {"list that cannot be built",
         [] { host.list_fails = true; },
         DDL_CLAIM_ERROR,
         DDL_MSG_LSI_LIST_FAILED,
         "LSIINF claim_device: nv_create_list() fails \n",
         {0x83, 0xD0},
         6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_host();
        c.setup();
        Result r = claim(p, inquiry());
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_TRUE(r.untouched);
        ASSERT_EQ(host.messages.size(), 1u);
        EXPECT_EQ(host.messages[0].msg_class, DDL_MSG_CLASS);
        EXPECT_EQ(host.messages[0].msg_id, c.msg_id);
        EXPECT_EQ(host.messages[0].text, c.text);
        EXPECT_EQ(host.inquiries, c.inquiries);
        EXPECT_EQ(host.made.size(), c.pairs);
    }
}

TEST(LsiInfFakeHost, PairThatCannotBeMadeIsNeitherListedNorReleased) {
    WIGEON_LOAD(p);
    for (int k = 1; k <= DDL_ATTR_COUNT; ++k) {
        SCOPED_TRACE("pair " + std::to_string(k) + " cannot be made");
        reset_host();
        host.pair_fails_at = k;
        Result r = claim(p, inquiry());
        EXPECT_EQ(r.rc, DDL_CLAIM_ERROR);
        EXPECT_TRUE(r.untouched);
        EXPECT_FALSE(host.list_called);
        EXPECT_EQ(host.made.size(), static_cast<size_t>(k - 1));
        ASSERT_EQ(host.messages.size(), 1u);
        EXPECT_EQ(host.messages[0].msg_id, DDL_MSG_LSI_LIST_FAILED);
        EXPECT_EQ(host.messages[0].text, "LSIINF claim_device: nv_create_list() fails \n");
    }
}

// Pages whose header promises more than was returned: every read stays
// within the returned length (the buffers are exactly that long).
TEST(LsiInfFakeHost, ReadsStayWithinTheReturnedLength) {
    WIGEON_LOAD(p);
    const Bytes head = {0x00, 0x83, 0x00, 0xFF};
    auto grown = [&](std::initializer_list<unsigned char> tail) {
        Bytes b(head.size() + tail.size());
        std::copy(head.begin(), head.end(), b.begin());
        std::copy(tail.begin(), tail.end(), b.begin() + head.size());
        return b;
    };
    struct Case {
        const char *name;
        Bytes p83, pd0;
        int rc;
        std::vector<std::string> attrs;
        int reported = -1; // page 0x83's length as reported, when short of p83
    };
    // INQUIRY byte 6 is 0x70: the short-page rule gives A/P and owner N.
    // The reported rows end the answer exactly where the walk would read
    // next; the byte handed back beyond it would lead a walk that read it
    // to identifier bytes 3, 0 (A/PF, owner Y).
    const Case cases[] = {
        {"page 0x83 without a whole header",
         {0x00, 0x83},
         kPageD0,
         DDL_CLAIMED,
         attributes("A/P", kCabSerial, "N")},
        {"first designator's length beyond", head, kPageD0, DDL_CLAIMED,
         attributes("A/P", kCabSerial, "N")},
        {"second designator's length beyond", grown({0, 0, 0, 0}), kPageD0, DDL_CLAIMED,
         attributes("A/P", kCabSerial, "N")},
        {"third designator's identifier beyond", grown({0, 0, 0, 0, 0, 0, 0, 0}), kPageD0,
         DDL_CLAIMED, attributes("A/P", kCabSerial, "N")},
        {"its identifier byte 1 beyond", grown({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}), kPageD0,
         DDL_CLAIMED, attributes("A/P", kCabSerial, "N")},
        {"both identifier bytes within", grown({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0}), kPageD0,
         DDL_CLAIMED, attributes("A/PF", kCabSerial, "Y")},
        {"second designator's length just beyond", grown({2, 1, 0, 0, 1, 3, 0, 249}), kPageD0,
         DDL_CLAIMED, attributes("A/P", kCabSerial, "N"), 11},
        {"identifier byte 1 just beyond", grown({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0}),
         kPageD0, DDL_CLAIMED, attributes("A/P", kCabSerial, "N"), 17},
        {"identifier byte 1 the last one reported",
         grown({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2}), kPageD0, DDL_CLAIMED,
         attributes("A/PF", kCabSerial, "Y"), 18},
        {"page 0xD0 of 23 bytes",
         page83(3, 0),
         Bytes(kPageD0.begin(), kPageD0.end() - 1),
         DDL_NOT_CLAIMED,
         {}},
        {"page 0xD0 header only",
         page83(3, 0),
         Bytes(kPageD0.begin(), kPageD0.begin() + 4),
         DDL_NOT_CLAIMED,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_host();
        host.pages[0x83] = c.p83;
        host.pages[0xD0] = c.pd0;
        if (c.reported >= 0)
            host.reported[0x83] = c.reported;
        Result r = claim(p, inquiry(0x70));
        EXPECT_EQ(r.rc, c.rc);
        if (c.rc == DDL_CLAIMED) {
            EXPECT_EQ(host.list_args, c.attrs);
            continue;
        }
        ASSERT_EQ(host.messages.size(), 1u);
        EXPECT_EQ(host.messages[0].msg_id, DDL_MSG_LSI_D0_FAILED);
        EXPECT_EQ(host.messages[0].text, "LSIINF claim_device: inquiry failed - "s + strerror(EIO));
    }
}

} // namespace
