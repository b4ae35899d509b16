// The SG_IO back end against a fake ioctl: the request it builds and how
// each outcome maps onto the result.
#include "passthrough/transport_internal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <scsi/sg.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// As built by default this is a plain GOOD answer: rc 0, all three statuses 0, no sense and no
// data. When rc is negative only err counts, because the fake returns before it touches the
// header.
struct Outcome {
    int rc = 0; // what the ioctl returns
    int err = 0;
    unsigned char status = 0;
    unsigned short host = 0;
    unsigned short driver = 0;
    Bytes sense;
    int resid = 0;
    Bytes data; // written to the data buffer
};

// The fake's script and what it saw: one test at a time.
std::vector<Outcome> g_script;
// Headers as they stood on entry, copied before the fake writes its answer, so they show the
// request alone. There is one entry per send, which makes the size the send count. The pointers
// inside belong to the sender and are only compared, not followed, after the command; the CDB
// bytes are therefore kept apart in g_cdbs.
std::vector<sg_io_hdr_t> g_seen;
std::vector<Bytes> g_cdbs;
std::vector<unsigned long> g_requests;

// Call n gets entry n of the script, and the last entry repeats once the script runs out. A script
// of one unit attention therefore answers every retry alike. An empty script makes at() throw.
int fake_ioctl(int, unsigned long request, void *arg) {
    auto *h = static_cast<sg_io_hdr_t *>(arg);
    g_requests.push_back(request);
    g_seen.push_back(*h);
    g_cdbs.emplace_back(h->cmdp, h->cmdp + h->cmd_len);
    size_t i = g_seen.size() - 1;
    const Outcome &o = g_script.at(i < g_script.size() ? i : g_script.size() - 1);
    // A failed ioctl leaves the header and the buffers as they were and reports through errno
    // alone.
    if (o.rc < 0) {
        errno = o.err;
        return -1;
    }
    // Both copies are cut to the lengths given in the header, so a script longer than the buffer
    // cannot write past it.
    if (!o.data.empty())
        memcpy(h->dxferp, o.data.data(), std::min<size_t>(o.data.size(), h->dxfer_len));
    if (!o.sense.empty())
        memcpy(h->sbp, o.sense.data(), std::min<size_t>(o.sense.size(), h->mx_sb_len));
    // The length reported is the length copied, and mx_sb_len bounds it, so the narrowing cast
    // loses nothing.
    h->sb_len_wr = static_cast<unsigned char>(std::min<size_t>(o.sense.size(), h->mx_sb_len));
    h->status = o.status;
    // The older form of the status, shifted down one bit: CHECK CONDITION 0x02 becomes 0x01 and
    // BUSY 0x08 becomes 0x04.
    h->masked_status = static_cast<unsigned char>((o.status >> 1) & 0x7f);
    h->host_status = o.host;
    h->driver_status = o.driver;
    h->resid = o.resid;
    h->info = (o.status || o.host || o.driver) ? SG_INFO_CHECK : SG_INFO_OK;
    return o.rc;
}

// The back end's entry point, ending as uscsi_ioctl does: -1 with the
// result's errno, or 0.
int sg_command(uscsi_cmd *cmd, uscsi_result *res) {
    memset(res, 0, sizeof *res);
    // The timeout is settled before the back end runs. A value of 0 or less in the block gives the
    // default.
    res->timeout_s =
        cmd->uscsi_timeout > 0 ? static_cast<unsigned>(cmd->uscsi_timeout) : USCSI_DEFAULT_TIMEOUT;
    // Descriptor 3 is only a number here: the fake ignores it and no device is opened.
    uscsi_sg_execute(3, cmd, fake_ioctl, res);
    // Whatever errno the fake left is replaced, also by 0 on success, so the tests see only what
    // the result yields.
    errno = uscsi_result_errno(res);
    return errno ? -1 : 0;
}

int sg_command(uscsi_cmd *cmd) {
    uscsi_result res;
    return sg_command(cmd, &res);
}

// The block's uscsi_bufaddr points into buf. Returning by value keeps that true, since a moved
// vector keeps its storage, but a copy of a Result would still point into the first one.
struct Result {
    int rc;
    int err;
    size_t sends;
    uscsi_cmd cmd;
    Bytes buf;
    uscsi_result res;
};

// Sends one 36-byte INQUIRY against the script. The recorders are cleared first because the fake
// finds its script entry by the size of g_seen.
Result run(std::vector<Outcome> script, short timeout = 0) {
    g_script = std::move(script);
    g_seen.clear();
    g_cdbs.clear();
    g_requests.clear();
    Result r;
    r.buf.assign(36, 0);
    unsigned char cdb[16] = {0x12, 0, 0, 0, 36, 0};
    memset(&r.cmd, 0, sizeof r.cmd);
    r.cmd.uscsi_flags = USCSI_READ;
    r.cmd.uscsi_timeout = timeout;
    r.cmd.uscsi_cdb = reinterpret_cast<char *>(cdb);
    r.cmd.uscsi_cdblen = 6;
    r.cmd.uscsi_bufaddr = reinterpret_cast<char *>(r.buf.data());
    r.cmd.uscsi_buflen = r.buf.size();
    errno = 0;
    r.rc = sg_command(&r.cmd, &r.res);
    r.err = errno;
    // The CDB lives in this function's frame, so its pointer must not leave with the block.
    r.cmd.uscsi_cdb = nullptr;
    r.sends = g_seen.size();
    return r;
}

// Fixed format: the sense key is in byte 2 (6, UNIT ATTENTION) and the ASC in byte 12 (29h).
const Bytes kUnitAttentionFixed = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x00};
// The same condition in descriptor format, where the key is in byte 1 and the ASC in byte 2. A
// reader using the fixed offsets would miss it.
const Bytes kUnitAttentionDesc = {0x72, 0x06, 0x29, 0x00, 0, 0, 0, 0};
const Bytes kIllegalRequest = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00};

// The residual of 33 fits the default data: 36 bytes asked for, 3 delivered. It stays 33 when
// other data is given.
Outcome good(Bytes data = {0x00, 0x00, 0x05}) {
    Outcome o;
    o.data = std::move(data);
    o.resid = 33;
    return o;
}

// Driver status 0x08 says that sense data is there. It comes with an ordinary CHECK CONDITION and
// must not be taken for a driver failure.
Outcome check(Bytes sense) {
    Outcome o;
    o.status = 0x02;
    o.driver = 0x08;
    o.sense = std::move(sense);
    return o;
}

TEST(SgBackEnd, BuildsTheRequest) {
    Result r = run({good()});
    ASSERT_EQ(r.sends, 1u);
    const sg_io_hdr_t &h = g_seen[0];
    EXPECT_EQ(g_requests[0], static_cast<unsigned long>(SG_IO));
    EXPECT_EQ(h.interface_id, 'S');
    EXPECT_EQ(h.dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(h.cmd_len, 6);
    EXPECT_EQ(g_cdbs[0], (Bytes{0x12, 0, 0, 0, 36, 0}));
    EXPECT_EQ(h.dxfer_len, 36u);
    EXPECT_EQ(h.mx_sb_len, USCSI_SG_SENSE_LEN);
    EXPECT_NE(h.sbp, nullptr);
    EXPECT_EQ(h.timeout, 60000u);
    EXPECT_EQ(h.iovec_count, 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.buf[2], 0x05);
    EXPECT_EQ(r.cmd.uscsi_status, 0);
    EXPECT_EQ(r.cmd.uscsi_resid, 33u);

    // The block counts seconds and the header milliseconds, so 5 becomes 5000.
    run({good()}, 5);
    EXPECT_EQ(g_seen[0].timeout, 5000u);
}

TEST(SgBackEnd, MapsOutcomes) {
    // status is what the block holds at the end. It stays 2 from the first answer when a retry
    // then fails in the ioctl, and 0 when the only send fails there.
    struct Case {
        const char *what;
        std::vector<Outcome> script;
        int rc;
        int err;
        size_t sends;
        short status;
    };
    Outcome ioctl_fails;
    ioctl_fails.rc = -1;
    ioctl_fails.err = ENXIO;
    Outcome host_error = good();
    host_error.host = 0x01; // no connect
    Outcome driver_error = good();
    driver_error.driver = 0x04; // error
    Outcome driver_timeout = good();
    driver_timeout.driver = 0x06;
    Outcome host_timeout = good();
    host_timeout.host = 0x03;
    // Sense data beside a GOOD status is no failure: the command still ends with 0 after one send.
    Outcome sense_with_good = good();
    sense_with_good.driver = 0x08;
    sense_with_good.sense = kIllegalRequest;
    Outcome busy;
    busy.status = 0x08;
    // A host error rules out the retry that the unit attention alone would bring, so one send is
    // expected.
    Outcome ua_host_error = check(kUnitAttentionFixed);
    ua_host_error.host = 0x07;
    // The retry limit is pinned from both sides: three unit attentions and then GOOD succeed on
    // the fourth send, while an endless run of them gives up after four with EIO. BUSY and other
    // sense keys are not sent again.
    const Case cases[] = {
        {"good", {good()}, 0, 0, 1, 0},
        {"GOOD with sense data", {sense_with_good}, 0, 0, 1, 0},
        {"CHECK CONDITION", {check(kIllegalRequest)}, -1, EIO, 1, 2},
        {"CHECK CONDITION without sense", {check({})}, -1, EIO, 1, 2},
        {"BUSY", {busy}, -1, EIO, 1, 8},
        {"host error", {host_error}, -1, EIO, 1, 0},
        {"driver error", {driver_error}, -1, EIO, 1, 0},
        {"driver timeout", {driver_timeout}, -1, ETIMEDOUT, 1, 0},
        {"host timeout", {host_timeout}, -1, ETIMEDOUT, 1, 0},
        {"ioctl fails", {ioctl_fails}, -1, ENXIO, 1, 0},
        {"unit attention, then good", {check(kUnitAttentionFixed), good()}, 0, 0, 2, 0},
        {"unit attention (descriptor sense), then good",
         {check(kUnitAttentionDesc), good()},
         0,
         0,
         2,
         0},
        {"unit attention three times, then good",
         {check(kUnitAttentionFixed), check(kUnitAttentionFixed), check(kUnitAttentionDesc),
          good()},
         0,
         0,
         4,
         0},
        {"unit attention four times", {check(kUnitAttentionFixed)}, -1, EIO, 4, 2},
        {"unit attention, then another sense key",
         {check(kUnitAttentionFixed), check(kIllegalRequest)},
         -1,
         EIO,
         2,
         2},
        {"unit attention with a host error", {ua_host_error}, -1, EIO, 1, 2},
        {"unit attention, then the ioctl fails",
         {check(kUnitAttentionFixed), ioctl_fails},
         -1,
         ENXIO,
         2,
         2},
    };
    for (const Case &c : cases) {
        Result r = run(c.script);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        if (c.rc) {
            EXPECT_EQ(r.err, c.err) << c.what;
        }
        EXPECT_EQ(r.sends, c.sends) << c.what;
        EXPECT_EQ(r.cmd.uscsi_status, c.status) << c.what;
    }
    // A retried command is the same command.
    run({check(kUnitAttentionFixed), good()});
    ASSERT_EQ(g_cdbs.size(), 2u);
    EXPECT_EQ(g_cdbs[0], g_cdbs[1]);
    EXPECT_EQ(g_seen[1].dxfer_len, 36u);
}

// No flag besides USCSI_READ is set: a sense buffer with a length is enough to ask. Of the 14
// sense bytes the first 8 fit, which fills the buffer and leaves a residual of 0.
TEST(SgBackEnd, CopiesSenseForCallersThatAskForIt) {
    g_script = {check(kIllegalRequest)};
    g_seen.clear();
    g_cdbs.clear();
    unsigned char cdb[6] = {0x12, 1, 0xd0, 0, 36, 0};
    unsigned char data[36];
    char sense[8];
    uscsi_cmd cmd{};
    cmd.uscsi_flags = USCSI_READ;
    cmd.uscsi_cdb = reinterpret_cast<char *>(cdb);
    cmd.uscsi_cdblen = 6;
    cmd.uscsi_bufaddr = reinterpret_cast<char *>(data);
    cmd.uscsi_buflen = sizeof data;
    cmd.uscsi_rqbuf = sense;
    cmd.uscsi_rqlen = sizeof sense;
    EXPECT_EQ(sg_command(&cmd), -1);
    EXPECT_EQ(Bytes(sense, sense + 8), Bytes(kIllegalRequest.begin(), kIllegalRequest.begin() + 8));
    EXPECT_EQ(cmd.uscsi_rqresid, 0);
}

TEST(SgBackEnd, RefusesBlocksItCannotSend) {
    unsigned char cdb[16] = {0x12};
    unsigned char data[4];
    struct Case {
        const char *what;
        int flags;
        char *cdbp;
        unsigned char cdblen;
        char *buf;
        size_t buflen;
    };
    char *c = reinterpret_cast<char *>(cdb), *d = reinterpret_cast<char *>(data);
    // A CDB may have 1 to 16 bytes, and a transfer needs USCSI_READ and a buffer. Each block
    // breaks one of these rules.
    const Case cases[] = {
        {"no CDB", USCSI_READ, nullptr, 6, d, 4},     {"CDB of 0 bytes", USCSI_READ, c, 0, d, 4},
        {"CDB of 17 bytes", USCSI_READ, c, 17, d, 4}, {"data out", 0, c, 6, d, 4},
        {"no buffer", USCSI_READ, c, 6, nullptr, 4},
    };
    for (const Case &k : cases) {
        g_seen.clear();
        uscsi_cmd cmd{};
        cmd.uscsi_flags = k.flags;
        cmd.uscsi_cdb = k.cdbp;
        cmd.uscsi_cdblen = k.cdblen;
        cmd.uscsi_bufaddr = k.buf;
        cmd.uscsi_buflen = k.buflen;
        errno = 0;
        EXPECT_EQ(sg_command(&cmd), -1) << k.what;
        EXPECT_EQ(errno, EINVAL) << k.what;
        // The refusal has to come before the ioctl, so the fake must not have been called.
        EXPECT_TRUE(g_seen.empty()) << k.what;
    }
    // No data at all is sent with no transfer.
    g_script = {good({})};
    g_seen.clear();
    // Without USCSI_READ the block is refused only if it carries data; with a length of 0 it goes
    // out.
    uscsi_cmd cmd{};
    cmd.uscsi_cdb = reinterpret_cast<char *>(cdb);
    cmd.uscsi_cdblen = 6;
    EXPECT_EQ(sg_command(&cmd), 0);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].dxfer_direction, SG_DXFER_NONE);
}

} // namespace
