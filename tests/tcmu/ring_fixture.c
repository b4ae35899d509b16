// The kernel's side of a command ring, written with the kernel's structs.
#include "ring_fixture.h"

#include <linux/target_core_user.h>
#include <string.h>

// Plays the producer of a TCMU command ring in plain memory. Init lays out mailbox, ring and data
// area; the add functions reserve space through place, write an entry and return its ring offset,
// and publish then moves the head so that a consumer can see them. The readers later take that
// offset to fetch the answer from the same entry. Free space is worked out from the tail the
// consumer stores in the mailbox, so an entry's bytes are reused only after the tail has passed
// it.
static struct tcmu_mailbox *mb(const struct ring_fixture *f) {
    return (struct tcmu_mailbox *)f->base;
}

static struct tcmu_cmd_entry *entry_at(const struct ring_fixture *f, long off) {
    return (struct tcmu_cmd_entry *)(f->base + f->cmdr_off + off);
}

// cmdr_size has to be a multiple of 8, since entry lengths are and their low bits carry the
// opcode. It is not compared with size, so a test can announce a ring larger than its region.
void ring_fixture_init(struct ring_fixture *f, unsigned char *base, size_t size,
                       uint32_t cmdr_size) {
    memset(base, 0, size);
    f->base = base;
    f->size = size;
    f->cmdr_off = sizeof(struct tcmu_mailbox);
    f->cmdr_size = cmdr_size;
    f->data_next = f->cmdr_off + cmdr_size;
    f->next = 0;
    mb(f)->version = TCMU_MAILBOX_VERSION;
    mb(f)->flags = TCMU_MAILBOX_FLAG_CAP_READ_LEN | TCMU_MAILBOX_FLAG_CAP_TMR;
    mb(f)->cmdr_off = f->cmdr_off;
    mb(f)->cmdr_size = cmdr_size;
    mb(f)->cmd_head = 0;
    mb(f)->cmd_tail = 0;
}

// With size 1024, tail 960 and at 64, used wraps to 128 and 888 bytes are left.
static uint32_t room(struct ring_fixture *f, uint32_t at) {
    uint32_t tail = mb(f)->cmd_tail;
    uint32_t used = (at + f->cmdr_size - tail) % f->cmdr_size;
    return f->cmdr_size - used - 8; // never fill it: head == tail means empty
}

static long place(struct ring_fixture *f, uint32_t len) {
    uint32_t at = f->next;
    if (at + len > f->cmdr_size) {
        // A PAD entry to the end of the ring, as the kernel does.
        uint32_t pad = f->cmdr_size - at;
        // Pad and entry must fit together, or nothing is written and next stays put: size 1024, at
        // 960 and len 128 need 64 + 128 bytes.
        if (room(f, at) < pad + len)
            return -1;
        struct tcmu_cmd_entry_hdr *h = (struct tcmu_cmd_entry_hdr *)(f->base + f->cmdr_off + at);
        memset(h, 0, sizeof *h);
        h->len_op = pad | TCMU_OP_PAD;
        at = 0;
    } else if (room(f, at) < len) {
        return -1;
    }
    f->next = (at + len) % f->cmdr_size;
    return at;
}

long ring_fixture_add_cmd(struct ring_fixture *f, uint16_t cmd_id, const unsigned char *cdb,
                          size_t cdb_len, size_t data_len, unsigned iov_cnt, size_t *data_off) {
    size_t base = offsetof(struct tcmu_cmd_entry, req.iov) + iov_cnt * sizeof(struct iovec);
    uint32_t len = (uint32_t)((base + TCMU_OP_ALIGN_SIZE - 1) & ~(TCMU_OP_ALIGN_SIZE - 1));
    // The answer overlays the request, so even a command without iovecs needs room for status and
    // sense.
    if (len < sizeof(struct tcmu_cmd_entry))
        len = sizeof(struct tcmu_cmd_entry);
    long at = place(f, len);
    if (at < 0)
        return -1;
    struct tcmu_cmd_entry *e = entry_at(f, at);
    memset(e, 0, len);
    e->hdr.len_op = len | TCMU_OP_CMD;
    e->hdr.cmd_id = cmd_id;
    e->req.iov_cnt = iov_cnt;
    // The CDB and the buffers in the data area, past the ring.
    e->req.cdb_off = f->data_next;
    memcpy(f->base + f->data_next, cdb, cdb_len);
    f->data_next += (cdb_len + 7) & ~(size_t)7;
    size_t left = data_len;
    *data_off = f->data_next;
    for (unsigned i = 0; i < iov_cnt; ++i) {
        // The last piece takes the remainder: 64 bytes in 3 pieces gives 21, 21 and 22.
        size_t piece = i + 1 == iov_cnt ? left : data_len / iov_cnt;
        // An offset from the region's start, not a pointer.
        e->req.iov[i].iov_base = (void *)(uintptr_t)f->data_next;
        e->req.iov[i].iov_len = piece;
        memset(f->base + f->data_next, 0xEE, piece);
        f->data_next += piece;
        left -= piece;
    }
    return at;
}

long ring_fixture_add_tmr(struct ring_fixture *f, uint16_t cmd_id, const uint16_t *ids,
                          unsigned n) {
    size_t base = offsetof(struct tcmu_tmr_entry, cmd_ids) + n * sizeof(uint16_t);
    uint32_t len = (uint32_t)((base + TCMU_OP_ALIGN_SIZE - 1) & ~(TCMU_OP_ALIGN_SIZE - 1));
    long at = place(f, len);
    if (at < 0)
        return -1;
    struct tcmu_tmr_entry *t = (struct tcmu_tmr_entry *)(f->base + f->cmdr_off + at);
    memset(t, 0, len);
    t->hdr.len_op = len | TCMU_OP_TMR;
    t->hdr.cmd_id = cmd_id;
    t->tmr_type = TCMU_TMR_ABORT_TASK;
    t->cmd_cnt = n;
    for (unsigned i = 0; i < n; ++i)
        t->cmd_ids[i] = ids[i];
    return at;
}

void ring_fixture_publish(struct ring_fixture *f) {
    // Release order makes the entries visible before the head that announces them.
    __atomic_store_n(&mb(f)->cmd_head, f->next, __ATOMIC_RELEASE);
}

uint32_t ring_fixture_head(const struct ring_fixture *f) {
    return mb(f)->cmd_head;
}

uint32_t ring_fixture_tail(const struct ring_fixture *f) {
    return __atomic_load_n(&mb(f)->cmd_tail, __ATOMIC_ACQUIRE);
}

// Meaningful only once the tail has passed the entry; until then these bytes hold the request.
uint8_t ring_fixture_status(const struct ring_fixture *f, long off) {
    return entry_at(f, off)->rsp.scsi_status;
}

uint32_t ring_fixture_read_len(const struct ring_fixture *f, long off) {
    return entry_at(f, off)->rsp.read_len;
}

uint8_t ring_fixture_uflags(const struct ring_fixture *f, long off) {
    return entry_at(f, off)->hdr.uflags;
}

const unsigned char *ring_fixture_sense(const struct ring_fixture *f, long off) {
    return (const unsigned char *)entry_at(f, off)->rsp.sense_buffer;
}

void ring_fixture_corrupt_iov(struct ring_fixture *f, long off) {
    entry_at(f, off)->req.iov[0].iov_base = (void *)(uintptr_t)(f->size + 4096);
}
