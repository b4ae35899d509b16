// Device-profile back end: a regular file that begins with the magic line
// answers commands as the logical unit it describes would.
//
// Nothing is kept between commands: the file is read and parsed for each.
// Which command on a descriptor is the first (the sizing command of a
// read) is told by the descriptor's own file offset, used as a counter:
// every command moves it on by one.  The offset belongs to the open file
// description, so every open starts again at 0 and separate opens, in this
// thread or others, do not disturb each other.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/io.h"
#include "base/scsi.h"
#include "passthrough/profile_internal.h"
#include "passthrough/scsi_profile.h"
#include "passthrough/transport_internal.h"

using namespace zq::profile;

namespace {

// Waits until us microseconds after start: a command takes its latency
// from the moment it was sent, reading and parsing the profile included,
// as a device's own work is part of its response time.
void sleep_until(const struct timespec &start, unsigned long long us) {
    struct timespec until = start;
    until.tv_sec += static_cast<time_t>(us / 1000000);
    until.tv_nsec += static_cast<long>(us % 1000000) * 1000;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void not_a_profile(const char *data, size_t len, struct uscsi_result *res) {
    res->outcome = USCSI_NOT_SERVED;
    const char *hint = magic_hint(data, len);
    snprintf(res->message, sizeof res->message,
             "neither a device nor a device profile (first line is not \"%s\"%s%s)",
             SCSI_PROFILE_MAGIC, hint ? ": " : "", hint ? hint : "");
}

// Reads the profile on fd whole into text; false with res filled when it
// cannot be read, is too large or is no profile.
bool read_profile(int fd, const struct stat *st, Text *text, struct uscsi_result *res) {
    int err = read_text(fd, st->st_size, text);
    if (err == EFBIG) {
        // Enough to tell a profile from another file.
        char head[kMagicLen + 1];
        ssize_t got = zq::read_full(fd, head, sizeof head, 0);
        if (got < 0) {
            err = errno;
        } else if (!scsi_profile_is_profile_buffer(head, static_cast<size_t>(got))) {
            not_a_profile(head, static_cast<size_t>(got), res);
            return false;
        } else {
            res->outcome = USCSI_PROFILE_ERROR;
            snprintf(res->message, sizeof res->message, "%s", SCSI_PROFILE_TOO_LARGE);
            return false;
        }
    }
    if (err) {
        res->outcome = USCSI_OS_ERROR;
        res->os_error = err;
        return false;
    }
    if (!scsi_profile_is_profile_buffer(text->data, text->len)) {
        not_a_profile(text->data, text->len, res);
        return false;
    }
    return true;
}

// The result of a command the device model answered.
void take_reply(const struct scsi_profile_reply &reply, struct uscsi_cmd *cmd,
                struct uscsi_result *res) {
    cmd->uscsi_status = reply.status;
    cmd->uscsi_resid = cmd->uscsi_buflen - reply.transferred;
    res->scsi_status = reply.status;
    res->resid = cmd->uscsi_resid;
    switch (reply.outcome) {
    case SCSI_PROFILE_GOOD:
        res->outcome = USCSI_OK;
        break;
    case SCSI_PROFILE_CHECK_CONDITION: {
        // Fixed-format sense data, as the logical unit would send it.
        unsigned char sense[zq::scsi::kFixedSenseLen];
        zq::scsi::fixed_sense(sense, reply.sense_key, reply.asc, reply.ascq);
        uscsi_sense_to_block(sense, sizeof sense, cmd);
        res->has_sense = 1;
        res->sense_key = reply.sense_key;
        res->asc = reply.asc;
        res->ascq = reply.ascq;
        res->outcome = USCSI_STATUS;
        break;
    }
    case SCSI_PROFILE_PARSE_ERROR:
        res->outcome = USCSI_PROFILE_ERROR;
        res->line = reply.error_line;
        snprintf(res->message, sizeof res->message, "%s", reply.error);
        break;
    case SCSI_PROFILE_FAIL_RECORD:
        res->outcome = USCSI_OS_ERROR;
        res->os_error = reply.fail_errno;
        break;
    default: // SCSI_PROFILE_BAD_CALL
        res->outcome = USCSI_BAD_REQUEST;
        break;
    }
}

void execute(int fd, const struct stat *st, const struct timespec *sent, struct uscsi_cmd *cmd,
             struct uscsi_result *res) {
    Text text;
    if (!read_profile(fd, st, &text, res))
        return;
    off_t after = lseek(fd, 1, SEEK_CUR);
    if (after < 0) {
        res->outcome = USCSI_OS_ERROR;
        res->os_error = errno;
        return;
    }

    struct scsi_profile_reply reply;
    scsi_profile_answer(text.data, text.len, after == 1 ? SCSI_PROFILE_FIRST : 0,
                        reinterpret_cast<const unsigned char *>(cmd->uscsi_cdb),
                        cmd->uscsi_cdb ? cmd->uscsi_cdblen : 0,
                        reinterpret_cast<unsigned char *>(cmd->uscsi_bufaddr),
                        cmd->uscsi_bufaddr ? cmd->uscsi_buflen : 0, &reply);
    // A latency past the timeout ends the command at the timeout, as a
    // device that does not answer would.
    unsigned long long limit_us = static_cast<unsigned long long>(res->timeout_s) * 1000000;
    if (reply.latency_us > limit_us) {
        sleep_until(*sent, limit_us);
        res->outcome = USCSI_TIMED_OUT;
        return;
    }
    if (reply.latency_us)
        sleep_until(*sent, reply.latency_us);
    take_reply(reply, cmd, res);
}

} // namespace

extern "C" const struct uscsi_backend uscsi_profile_backend = {"device profile", execute};
