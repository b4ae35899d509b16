// The command ring as the kernel fills it (the fixture writes it with the
// kernel's own structs): answers land in the entry and the data buffers,
// the tail moves in ring order, latency holds an answer back and an abort
// releases it, and entries that make no sense are never followed outside
// the region.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ring_fixture.h"
#include "tcmu/model.h"
#include "tcmu/ring.h"

namespace {

using zq::target::RingServer;
using zq::target::UnitModel;
using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

const std::string kProfile = R"(scsi-profile 1
inquiry 00 00 05 12 1f 00 00 02 "ACME    " "DISK            " "0001"
vpd 0x80 00 80 00 04 "S123"
)";

struct Ring {
    std::vector<unsigned char> mem;
    ring_fixture f;
    UnitModel model;
    RingServer server;
    explicit Ring(const std::string &text, std::uint32_t ring_size = 4096,
                  std::size_t size = 1 << 20)
        : mem(size), model(text, 2048, 512), server(init(mem, f, ring_size), size, model) {}
    static unsigned char *init(std::vector<unsigned char> &m, ring_fixture &f, std::uint32_t rs) {
        ring_fixture_init(&f, m.data(), m.size(), rs);
        return m.data();
    }
    long add(std::uint16_t id, Bytes cdb, std::size_t data_len, unsigned iovs,
             std::size_t *data_off = nullptr) {
        std::size_t off = 0;
        long at = ring_fixture_add_cmd(&f, id, cdb.data(), cdb.size(), data_len, iovs, &off);
        if (data_off)
            *data_off = off;
        return at;
    }
    Bytes data(std::size_t off, std::size_t n) const {
        return Bytes(mem.begin() + static_cast<long>(off),
                     mem.begin() + static_cast<long>(off + n));
    }
};

TEST(Ring, AnswersIntoTheEntryAndItsBuffers) {
    Ring r(kProfile);
    std::string why;
    ASSERT_TRUE(r.server.valid(&why)) << why;
    auto t0 = RingServer::Clock::now();
    EXPECT_FALSE(r.server.step(t0)); // nothing yet

    // INQUIRY into a 64-byte buffer in three pieces: 36 bytes go out.
    std::size_t d1 = 0, d2 = 0;
    long e1 = r.add(7, {0x12, 0, 0, 0, 64, 0}, 64, 3, &d1);
    // An absent page: CHECK CONDITION with its sense.
    long e2 = r.add(8, {0x12, 1, 0xd0, 0, 255, 0}, 255, 1, &d2);
    ASSERT_GE(e1, 0);
    ASSERT_GE(e2, 0);
    ring_fixture_publish(&r.f);
    EXPECT_TRUE(r.server.step(t0));
    EXPECT_EQ(ring_fixture_tail(&r.f), ring_fixture_head(&r.f));
    EXPECT_EQ(r.server.pending(), 0u);

    EXPECT_EQ(ring_fixture_status(&r.f, e1), 0);
    EXPECT_EQ(ring_fixture_read_len(&r.f, e1), 36u);
    EXPECT_TRUE(ring_fixture_uflags(&r.f, e1) & 0x2); // the read length is valid
    Bytes want = {0x00, 0x00, 0x05, 0x12, 0x1f, 0x00, 0x00, 0x02};
    for (const char *s : {"ACME    ", "DISK            ", "0001"})
        want.insert(want.end(), s, s + std::strlen(s));
    EXPECT_EQ(r.data(d1, 36), want);
    EXPECT_EQ(r.data(d1 + 36, 28), Bytes(28, 0xEE)); // past the answer: untouched

    EXPECT_EQ(ring_fixture_status(&r.f, e2), 2);
    EXPECT_EQ(ring_fixture_read_len(&r.f, e2), 0u);
    const unsigned char *sense = ring_fixture_sense(&r.f, e2);
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2], 0x05);
    EXPECT_EQ(sense[12], 0x24);
    EXPECT_EQ(sense[13], 0x00);
    for (int i = 18; i < 96; ++i)
        ASSERT_EQ(sense[i], 0) << i;
    EXPECT_EQ(r.data(d2, 255), Bytes(255, 0xEE));
    EXPECT_EQ(r.server.commands(), 2u);
}

// Entries go round the ring: the kernel pads to the end when the next one
// does not fit, and the tail follows across the wrap.
TEST(Ring, FollowsTheRingAcrossItsEnd) {
    Ring r(kProfile, 1024);
    auto now = RingServer::Clock::now();
    unsigned answered = 0;
    for (int round = 0; round < 40; ++round) {
        std::size_t d = 0;
        long e = r.add(static_cast<std::uint16_t>(round), {0x12, 1, 0x80, 0, 255, 0}, 8, 1, &d);
        ASSERT_GE(e, 0) << round;
        ring_fixture_publish(&r.f);
        ASSERT_TRUE(r.server.step(now));
        ASSERT_EQ(ring_fixture_tail(&r.f), ring_fixture_head(&r.f)) << round;
        EXPECT_EQ(r.data(d, 8), (Bytes{0x00, 0x80, 0x00, 0x04, 'S', '1', '2', '3'}));
        ++answered;
    }
    EXPECT_EQ(r.server.commands(), answered);
    EXPECT_TRUE(r.server.valid(nullptr));
}

// A latency holds the answer back until its time; the commands behind it
// wait their turn, and an abort of the slow one lets everything go at once.
TEST(Ring, LatencyHoldsAnswersAndAnAbortReleasesThem) {
    Ring r(kProfile + "latency 5000000\n");
    r.model.set_faults(true);
    auto t0 = RingServer::Clock::now();
    long slow = r.add(1, {0x00, 0, 0, 0, 0, 0}, 0, 0);
    long next = r.add(2, {0x00, 0, 0, 0, 0, 0}, 0, 0);
    ring_fixture_publish(&r.f);
    EXPECT_FALSE(r.server.step(t0));
    ASSERT_TRUE(r.server.next_due().has_value());
    EXPECT_EQ(*r.server.next_due(), t0 + 5s);
    EXPECT_FALSE(r.server.step(t0 + 4s));
    EXPECT_EQ(ring_fixture_tail(&r.f), 0u);

    std::uint16_t ids[] = {1};
    ASSERT_GE(ring_fixture_add_tmr(&r.f, 3, ids, 1), 0);
    ring_fixture_publish(&r.f);
    // The abort frees the slow command; the one behind it still has its
    // own latency.
    EXPECT_TRUE(r.server.step(t0 + 4s));
    EXPECT_EQ(r.server.aborted(), 1u);
    EXPECT_EQ(ring_fixture_tail(&r.f), static_cast<std::uint32_t>(next));
    EXPECT_EQ(ring_fixture_status(&r.f, slow), 0);
    EXPECT_TRUE(r.server.step(t0 + 5s));
    EXPECT_EQ(ring_fixture_tail(&r.f), ring_fixture_head(&r.f));
}

// A slow command right after the wrap: the pad entry before it completes
// in a step of its own, and the tail it leaves is the ring's start, not
// its size.  The tail is checked after every step, round after round.
TEST(Ring, LatencyRightAfterTheWrapLeavesTheTailInTheRing) {
    const std::uint32_t ring_size = 1024;
    Ring r(kProfile + "latency 5000000\n", ring_size);
    r.model.set_faults(true);
    auto now = RingServer::Clock::now();
    long last = -1;
    unsigned wraps = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::uint32_t before = ring_fixture_tail(&r.f);
        long e = r.add(static_cast<std::uint16_t>(round), {0x12, 1, 0x80, 0, 255, 0}, 8, 1);
        ASSERT_GE(e, 0);
        ring_fixture_publish(&r.f);
        const bool wrapped = e < last;
        last = e;
        // Due now: only the pad before a wrapped command.
        EXPECT_EQ(r.server.step(now), wrapped);
        EXPECT_EQ(ring_fixture_tail(&r.f), wrapped ? 0u : before);
        EXPECT_LT(ring_fixture_tail(&r.f), ring_size);
        EXPECT_FALSE(r.server.step(now + 4s));
        EXPECT_EQ(ring_fixture_tail(&r.f), wrapped ? 0u : before);
        now += 5s;
        EXPECT_TRUE(r.server.step(now));
        EXPECT_EQ(ring_fixture_tail(&r.f), ring_fixture_head(&r.f));
        EXPECT_LT(ring_fixture_tail(&r.f), ring_size);
        wraps += wrapped;
    }
    EXPECT_GE(wraps, 2u);
    EXPECT_TRUE(r.server.valid(nullptr));
}

TEST(Ring, NeverFollowsAnEntryOutsideTheRegion) {
    Ring r(kProfile);
    auto now = RingServer::Clock::now();
    long e = r.add(1, {0x12, 0, 0, 0, 36, 0}, 36, 1);
    ring_fixture_corrupt_iov(&r.f, e);
    ring_fixture_publish(&r.f);
    EXPECT_TRUE(r.server.step(now));
    EXPECT_EQ(ring_fixture_status(&r.f, e), 2);
    EXPECT_EQ(ring_fixture_sense(&r.f, e)[2], 0x04); // hardware error

    // An entry with no length: the ring is left as it is from there on.
    long bad = r.add(2, {0x00, 0, 0, 0, 0, 0}, 0, 0);
    std::uint32_t tail = ring_fixture_tail(&r.f);
    std::memset(r.mem.data() + r.f.cmdr_off + bad, 0, 4);
    ring_fixture_publish(&r.f);
    EXPECT_FALSE(r.server.step(now));
    EXPECT_EQ(ring_fixture_tail(&r.f), tail);
}

TEST(Ring, RefusesAMailboxItDoesNotKnow) {
    std::vector<unsigned char> mem(1 << 16);
    ring_fixture f;
    UnitModel m(kProfile, 8, 512);
    ring_fixture_init(&f, mem.data(), mem.size(), 4096);
    mem[0] = 9; // version
    RingServer s(mem.data(), mem.size(), m);
    std::string why;
    EXPECT_FALSE(s.valid(&why));
    EXPECT_EQ(why, "mailbox version not known");

    ring_fixture_init(&f, mem.data(), mem.size(), 1u << 20); // ring larger than the region
    RingServer s2(mem.data(), mem.size(), m);
    EXPECT_FALSE(s2.valid(&why));
    RingServer s3(mem.data(), 16, m);
    EXPECT_FALSE(s3.valid(&why));
}

} // namespace
