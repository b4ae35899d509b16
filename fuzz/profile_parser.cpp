// The device-profile parser and the device model that answers from it.
//
// Input: 8 control bytes, then the profile text.  The text is checked as
// the host checks a file; then one command is answered from it: the 6 CDB
// bytes of the control, bits 0 and 1 of byte 6 its flags (the first on its
// descriptor, fault records ignored), byte 7 the buffer size.  A few fixed commands follow, the
// ones the plug-ins send, so that texts that parse are answered too.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "passthrough/scsi_profile.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "profile property broken: %s\n", what);
    abort();
}

void answer(const char *text, size_t len, int flags, const unsigned char cdb[6], size_t buf_len,
            bool parses) {
    // The buffer is exactly buf_len bytes, with a known pattern: what is
    // not transferred must keep it.
    unsigned char *buf = static_cast<unsigned char *>(malloc(buf_len ? buf_len : 1));
    memset(buf, 0xee, buf_len);
    scsi_profile_reply reply;
    memset(&reply, 0x5a, sizeof reply);
    int rc = scsi_profile_answer(text, len, flags, cdb, 6, buf, buf_len, &reply);
    // INQUIRY's allocation length is bytes 3-4, MODE SENSE(6)'s byte 4.
    const size_t alloc = cdb[0] == 0x12 ? (size_t{cdb[3]} << 8 | cdb[4]) : cdb[4];
    if (reply.transferred > buf_len || reply.transferred > alloc)
        fail("transferred more than the buffer or the allocation length");
    for (size_t i = reply.transferred; i < buf_len; ++i)
        if (buf[i] != 0xee)
            fail("a byte beyond the transfer was written");
    if (!parses && rc != EINVAL)
        fail("a profile that does not parse answered");
    if (rc == 0 && reply.status != 0)
        fail("success with a status other than GOOD");
    if ((rc == 0) != (reply.outcome == SCSI_PROFILE_GOOD))
        fail("a result that is not the outcome's");
    if ((flags & SCSI_PROFILE_NO_FAULTS) &&
        (reply.outcome == SCSI_PROFILE_FAIL_RECORD || reply.latency_us != 0))
        fail("a fault applied while fault records are ignored");
    free(buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8)
        return 0;
    const size_t len = size - 8;
    // The text in a block of its own exact size: no terminator to lean on.
    char *text = static_cast<char *>(malloc(len ? len : 1));
    memcpy(text, data + 8, len);

    char msg[160];
    memset(msg, 0x7f, sizeof msg);
    const size_t msg_size = data[7] % 2 ? sizeof msg : data[7] % sizeof msg;
    int rc = scsi_profile_check_buffer("fuzz", text, len, msg, msg_size);
    if (rc != 0 && rc != -1)
        fail("check result");
    if (msg_size > 0 && rc != 0 && !memchr(msg, '\0', msg_size))
        fail("message not terminated");
    const bool is_profile = scsi_profile_is_profile_buffer(text, len);
    if (rc == 0 && !is_profile)
        fail("a text without the magic line parsed");
    const bool parses = rc == 0;

    answer(text, len, data[6] & (SCSI_PROFILE_FIRST | SCSI_PROFILE_NO_FAULTS), data, data[7],
           parses);
    static const unsigned char fixed[][6] = {
        {0x12, 0, 0, 0, 36, 0},        {0x12, 0, 0, 0, 255, 0},     {0x12, 1, 0x00, 0, 255, 0},
        {0x12, 1, 0x80, 0, 255, 0},    {0x12, 1, 0x83, 0, 255, 0},  {0x12, 1, 0xd0, 0, 255, 0},
        {0x1a, 0x08, 0x26, 0, 255, 0}, {0x1a, 0x08, 0x2b, 0, 4, 0}, {0x1a, 0x00, 0x3f, 0, 255, 0},
        {0x1a, 0x08, 0x3f, 0, 255, 0},
    };
    for (const auto &cdb : fixed) {
        answer(text, len, 1, cdb, 255, parses);
        answer(text, len, 0, cdb, cdb[4], parses);
    }
    free(text);
    return 0;
}
