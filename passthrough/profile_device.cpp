// The device model: answers one INQUIRY or MODE SENSE, (6) or (10), from
// a profile as the logical unit it describes would.  Runs inside plug-ins: no C++
// runtime, no heap, no state between calls; the text is parsed again for
// each command, and the bytes are decoded straight into the caller's
// buffer once the whole text has been checked.
#include <errno.h>
#include <string.h>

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

// What a logical unit answers to a page or a command it does not have.
constexpr unsigned char kInvalidField = 0x24;  // INVALID FIELD IN CDB
constexpr unsigned char kInvalidOpcode = 0x20; // INVALID COMMAND OPERATION CODE

int check_condition(struct scsi_profile_reply *r, unsigned char asc) {
    r->status = zq::scsi::kStatusCheckCondition;
    r->sense_key = zq::scsi::kSenseIllegalRequest;
    r->asc = asc;
    r->ascq = 0;
    return EIO;
}

} // namespace

extern "C" {

int scsi_profile_answer(const char *data, size_t len, int first, const unsigned char *cdb,
                        size_t cdb_len, unsigned char *buf, size_t buf_len,
                        struct scsi_profile_reply *reply) {
    memset(reply, 0, sizeof *reply);
    if (!cdb || cdb_len == 0 || (!buf && buf_len))
        return EINVAL;

    // Which command this is, and how much the CDB lets flow back.
    int qkind = Q_NONE;
    unsigned qpage = 0;
    size_t alloc = 0;
    bool dbd = false;
    bool long_header = false; // MODE SENSE(10): two-byte lengths
    unsigned char op = cdb[0];
    if (op == zq::scsi::kInquiry && cdb_len >= 6) {
        bool evpd = cdb[1] & 1;
        if (evpd)
            qkind = Q_VPD;
        else if (cdb[2] == 0)
            qkind = Q_INQUIRY;
        qpage = cdb[2];
        alloc = static_cast<size_t>(cdb[3]) << 8 | cdb[4]; // bytes 3-4 (byte 3 is 0 in SCSI-2)
    } else if (op == zq::scsi::kModeSense6 && cdb_len >= 6) {
        qkind = Q_MODE;
        qpage = cdb[2] & 0x3F;
        dbd = cdb[1] & 0x08;
        alloc = cdb[4];
    } else if (op == zq::scsi::kModeSense10 && cdb_len >= 10) {
        qkind = Q_MODE;
        qpage = cdb[2] & 0x3F;
        dbd = cdb[1] & 0x08;
        alloc = static_cast<size_t>(cdb[7]) << 8 | cdb[8];
        long_header = true;
    }

    Scan s;
    scan_init(&s, qkind, qpage);
    if (!scan_profile(data, len, &s)) {
        reply->error_line = s.err_line;
        memcpy(reply->error, s.err, sizeof reply->error);
        reply->error[sizeof reply->error - 1] = '\0';
        return EINVAL;
    }
    reply->latency_us = s.latency_us;

    int fail = first ? s.fail_first : s.fail_later;
    if (qkind != Q_NONE && fail)
        return fail;

    size_t cap = buf_len < alloc ? buf_len : alloc;
    if (s.has_short && s.short_len < cap)
        cap = static_cast<size_t>(s.short_len);
    Out o{buf, cap, 0};

    switch (qkind) {
    case Q_INQUIRY:
        if (!s.has_inquiry)
            return check_condition(reply, kInvalidField);
        put_span(o, data, s.inquiry);
        break;
    case Q_VPD:
        if (s.has_vpd_query) {
            put_span(o, data, s.vpd_query);
        } else if (qpage == 0) {
            // The supported-pages page, made from the pages given.
            unsigned n = 1;
            for (unsigned p = 1; p < 256; ++p)
                n += bit_get(s.vpd_given, p);
            unsigned char byte0 = 0;
            if (s.has_inquiry)
                each_byte(data, s.inquiry, [&byte0, seen = false](unsigned char b) mutable {
                    if (!seen)
                        byte0 = b;
                    seen = true;
                });
            o.put(byte0);
            o.put(0x00);
            o.put(static_cast<unsigned char>(n >> 8));
            o.put(static_cast<unsigned char>(n & 0xFF));
            o.put(0x00);
            for (unsigned p = 1; p < 256; ++p)
                if (bit_get(s.vpd_given, p))
                    o.put(static_cast<unsigned char>(p));
        } else {
            return check_condition(reply, kInvalidField);
        }
        break;
    case Q_MODE: {
        size_t pages = 0;
        if (qpage == kAllModePages) {
            for (unsigned p = 0; p <= kMaxModePage; ++p)
                if (bit_get(s.mode_given, p))
                    pages += s.mode[p].bytes;
        } else if (bit_get(s.mode_given, qpage)) {
            pages = s.mode[qpage].bytes;
        } else {
            return check_condition(reply, kInvalidField);
        }
        size_t bdl = dbd ? 0 : 8;
        if (long_header) {
            size_t mdl = 6 + bdl + pages;
            if (mdl > 0xFFFF)
                mdl = 0xFFFF;
            o.put(static_cast<unsigned char>(mdl >> 8));
            o.put(static_cast<unsigned char>(mdl & 0xFF));
            o.put(0x00); // medium type
            o.put(0x00); // device-specific parameter
            o.put(0x00); // LONGLBA off
            o.put(0x00);
            o.put(0x00);
            o.put(static_cast<unsigned char>(bdl));
        } else {
            size_t mdl = 3 + bdl + pages;
            o.put(static_cast<unsigned char>(mdl > 255 ? 255 : mdl));
            o.put(0x00);
            o.put(0x00);
            o.put(static_cast<unsigned char>(bdl));
        }
        for (size_t i = 0; i < bdl; ++i)
            o.put(0x00);
        if (qpage == kAllModePages) {
            for (unsigned p = 0; p <= kMaxModePage; ++p)
                if (bit_get(s.mode_given, p))
                    put_span(o, data, s.mode[p]);
        } else {
            put_span(o, data, s.mode[qpage]);
        }
        break;
    }
    default:
        // A page or field of these two that the model has no answer for,
        // or another command.
        return check_condition(reply, op == zq::scsi::kInquiry || op == zq::scsi::kModeSense6 ||
                                              op == zq::scsi::kModeSense10
                                          ? kInvalidField
                                          : kInvalidOpcode);
    }
    reply->transferred = o.total < cap ? o.total : cap;
    return 0;
}

} // extern "C"
