// The device model: answers one INQUIRY or MODE SENSE, (6) or (10), from
// a profile as the logical unit it describes would.  Runs inside plug-ins: no C++
// runtime, no heap, no state between calls; the text is parsed again for
// each command, and the bytes are decoded straight into the caller's
// buffer once the whole text has been checked.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "base/bytes.h"
#include "base/scsi.h"
#include "passthrough/profile_internal.h"
#include "passthrough/scsi_profile.h"

using namespace zq::profile;

namespace {

// Writes the answer into the caller's buffer up to cap bytes and counts
// all of it.
struct Out {
    unsigned char *buf;
    size_t cap;
    size_t total;
    void put(unsigned char b) {
        if (total < cap)
            buf[total] = b;
        ++total;
    }
};

// Calls f for each byte of an already validated BYTES span.  Its tokens
// are two-digit hexadecimal words and strings; between them stand only
// white space, line ends and comments, and the span ends with a token.
template <typename F> void each_byte(const char *data, Span sp, F f) {
    size_t i = sp.begin;
    while (i < sp.end) {
        unsigned cls = char_class(data[i]);
        if (cls & C_HEX) {
            f(static_cast<unsigned char>(hex_value(data[i]) * 16 + hex_value(data[i + 1])));
            i += 2;
        } else if (cls & C_QUOTE) {
            for (++i; data[i] != '"'; ++i)
                f(static_cast<unsigned char>(data[i]));
            ++i;
        } else if (cls & C_HASH) {
            while (data[i] != '\n')
                ++i;
        } else {
            ++i;
        }
    }
}

// Written through a copy: o's count could alias the bytes stored into the
// buffer, and would be reloaded and stored again for every byte.
void put_span(Out &o, const char *data, Span sp) {
    Out w = o;
    each_byte(data, sp, [&w](unsigned char b) { w.put(b); });
    o = w;
}

// A 16-bit field, high byte first.
void put_be16(Out &o, size_t v) {
    unsigned char b[2];
    zq::store_be16(b, static_cast<uint16_t>(v));
    o.put(b[0]);
    o.put(b[1]);
}

// What a logical unit answers to a page or a command it does not have.
int check_condition(struct scsi_profile_reply *r, unsigned char asc) {
    r->outcome = SCSI_PROFILE_CHECK_CONDITION;
    r->status = zq::scsi::kStatusCheckCondition;
    r->sense_key = zq::scsi::kSenseIllegalRequest;
    r->asc = asc;
    r->ascq = 0;
    return EIO;
}

// Which command a CDB is, and how much it lets flow back.
struct Query {
    int kind = Q_NONE;
    unsigned page = 0;
    size_t alloc = 0;
    bool dbd = false;
    bool long_header = false; // MODE SENSE(10): two-byte lengths
};

Query decode(const unsigned char *cdb, size_t cdb_len) {
    Query q;
    unsigned char op = cdb[0];
    if (op == zq::scsi::kInquiry && cdb_len >= 6) {
        bool evpd = cdb[1] & 1;
        if (evpd)
            q.kind = Q_VPD;
        else if (cdb[2] == 0)
            q.kind = Q_INQUIRY;
        q.page = cdb[2];
        q.alloc = zq::load_be16(cdb + 3); // byte 3 is 0 in SCSI-2
    } else if (op == zq::scsi::kModeSense6 && cdb_len >= 6) {
        q.kind = Q_MODE;
        q.page = cdb[2] & 0x3F;
        q.dbd = cdb[1] & 0x08;
        q.alloc = cdb[4];
    } else if (op == zq::scsi::kModeSense10 && cdb_len >= 10) {
        q.kind = Q_MODE;
        q.page = cdb[2] & 0x3F;
        q.dbd = cdb[1] & 0x08;
        q.alloc = zq::load_be16(cdb + 7);
        q.long_header = true;
    }
    return q;
}

// The supported-pages page, made from the pages given: the peripheral
// byte of the standard data, then the page codes in order.
void put_supported_pages(Out &o, const char *data, const Scan &s) {
    unsigned n = 1;
    for (unsigned p = 1; p <= kMaxVpdPage; ++p)
        n += bit_get(s.vpd_given, p);
    unsigned char byte0 = 0;
    if (s.has_inquiry)
        each_byte(data, s.inquiry, [&byte0, seen = false](unsigned char b) mutable {
            if (!seen)
                byte0 = b;
            seen = true;
        });
    o.put(byte0);
    o.put(zq::scsi::kVpdSupportedPages);
    put_be16(o, n);
    o.put(0x00);
    for (unsigned p = 1; p <= kMaxVpdPage; ++p)
        if (bit_get(s.vpd_given, p))
            o.put(static_cast<unsigned char>(p));
}

// The mode parameter header, the block descriptor unless disabled, then
// the page or, for 0x3F, every page given.  false when the page is not.
bool put_mode_sense(Out &o, const char *data, const Scan &s, const Query &q) {
    size_t pages = 0;
    if (q.page == kAllModePages) {
        for (unsigned p = 0; p <= kMaxModePage; ++p)
            if (bit_get(s.mode_given, p))
                pages += s.mode[p].bytes;
    } else if (bit_get(s.mode_given, q.page)) {
        pages = s.mode[q.page].bytes;
    } else {
        return false;
    }
    size_t bdl = q.dbd ? 0 : 8;
    if (q.long_header) {
        size_t mdl = 6 + bdl + pages;
        put_be16(o, mdl > 0xFFFF ? 0xFFFF : mdl);
        o.put(0x00); // medium type
        o.put(0x00); // device-specific parameter
        o.put(0x00); // LONGLBA off
        o.put(0x00);
        put_be16(o, bdl);
    } else {
        size_t mdl = 3 + bdl + pages;
        o.put(static_cast<unsigned char>(mdl > 255 ? 255 : mdl));
        o.put(0x00);
        o.put(0x00);
        o.put(static_cast<unsigned char>(bdl));
    }
    for (size_t i = 0; i < bdl; ++i)
        o.put(0x00);
    if (q.page == kAllModePages) {
        for (unsigned p = 0; p <= kMaxModePage; ++p)
            if (bit_get(s.mode_given, p))
                put_span(o, data, s.mode[p]);
    } else {
        put_span(o, data, s.mode[q.page]);
    }
    return true;
}

// The answer from a profile that parsed: its data, or CHECK CONDITION for
// what the profile does not give.
bool put_answer(Out &o, const char *data, const Scan &s, const Query &q) {
    switch (q.kind) {
    case Q_INQUIRY:
        if (!s.has_inquiry)
            return false;
        put_span(o, data, s.inquiry);
        return true;
    case Q_VPD:
        if (s.has_vpd_query)
            put_span(o, data, s.vpd_query);
        else if (q.page == zq::scsi::kVpdSupportedPages)
            put_supported_pages(o, data, s);
        else
            return false;
        return true;
    case Q_MODE:
        return put_mode_sense(o, data, s, q);
    default:
        return false;
    }
}

} // namespace

extern "C" {

int scsi_profile_answer(const char *data, size_t len, int flags, const unsigned char *cdb,
                        size_t cdb_len, unsigned char *buf, size_t buf_len,
                        struct scsi_profile_reply *reply) {
    memset(reply, 0, sizeof *reply);
    if (!cdb || cdb_len == 0 || (!buf && buf_len)) {
        reply->outcome = SCSI_PROFILE_BAD_CALL;
        return EINVAL;
    }
    const Query q = decode(cdb, cdb_len);
    Scan s;
    scan_init(&s, q.kind, q.page, flags & SCSI_PROFILE_NO_FAULTS);
    if (!scan_profile(data, len, &s)) {
        reply->outcome = SCSI_PROFILE_PARSE_ERROR;
        reply->error_line = s.err_line;
        memcpy(reply->error, s.err, sizeof reply->error);
        reply->error[sizeof reply->error - 1] = '\0';
        return EINVAL;
    }
    reply->latency_us = s.latency_us;

    int fail = flags & SCSI_PROFILE_FIRST ? s.fail_first : s.fail_later;
    if (q.kind != Q_NONE && fail) {
        reply->outcome = SCSI_PROFILE_FAIL_RECORD;
        reply->fail_errno = fail;
        return fail;
    }

    size_t cap = buf_len < q.alloc ? buf_len : q.alloc;
    if (s.has_short && s.short_len < cap)
        cap = static_cast<size_t>(s.short_len);
    Out o{buf, cap, 0};
    if (!put_answer(o, data, s, q)) {
        // A page or field of these commands that the model has no answer
        // for, or another command.
        unsigned char op = cdb[0];
        bool known =
            op == zq::scsi::kInquiry || op == zq::scsi::kModeSense6 || op == zq::scsi::kModeSense10;
        return check_condition(reply,
                               known ? zq::scsi::kAscInvalidFieldCdb : zq::scsi::kAscInvalidOpcode);
    }
    reply->transferred = o.total < cap ? o.total : cap;
    return 0;
}

} // extern "C"
