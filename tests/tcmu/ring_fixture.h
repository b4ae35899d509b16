// A command ring laid out in memory by C code that uses the kernel's own
// definitions (linux/target_core_user.h), as the kernel would fill it: the
// handler's offsets are checked against these, not against themselves.
#ifndef ZQ_TESTS_RING_FIXTURE_H
#define ZQ_TESTS_RING_FIXTURE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ring_fixture {
    unsigned char *base;
    size_t size;
    uint32_t cmdr_off;
    uint32_t cmdr_size;
    size_t data_next; /* next free byte of the data area */
    uint32_t next;    /* where the next entry goes (the unpublished head) */
};

/* A mailbox with a ring of cmdr_size bytes after it; the data area
 * follows the ring. */
void ring_fixture_init(struct ring_fixture *f, unsigned char *base, size_t size,
                       uint32_t cmdr_size);

/* Adds a command whose data-in buffer of data_len bytes (filled with
 * 0xEE) is split into iov_cnt pieces that lie one after the other from
 * *data_off in the region; returns the entry's offset in the ring, or -1
 * when it does not fit (a PAD entry is put first when the ring wraps). */
long ring_fixture_add_cmd(struct ring_fixture *f, uint16_t cmd_id, const unsigned char *cdb,
                          size_t cdb_len, size_t data_len, unsigned iov_cnt, size_t *data_off);

/* Adds a task-management entry naming the commands given. */
long ring_fixture_add_tmr(struct ring_fixture *f, uint16_t cmd_id, const uint16_t *ids, unsigned n);

/* Moves the head on to the end of what was added (the kernel's store). */
void ring_fixture_publish(struct ring_fixture *f);

uint32_t ring_fixture_head(const struct ring_fixture *f);
uint32_t ring_fixture_tail(const struct ring_fixture *f);

/* What the handler answered in the entry at offset off. */
uint8_t ring_fixture_status(const struct ring_fixture *f, long off);
uint32_t ring_fixture_read_len(const struct ring_fixture *f, long off);
uint8_t ring_fixture_uflags(const struct ring_fixture *f, long off);
const unsigned char *ring_fixture_sense(const struct ring_fixture *f, long off);
/* Sets an entry's iov to point outside the region. */
void ring_fixture_corrupt_iov(struct ring_fixture *f, long off);

#ifdef __cplusplus
}
#endif

#endif
