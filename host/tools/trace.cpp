#include "host/tools/trace.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "host/engine/escape.h"
#include "host/engine/messages.h"
#include "host/engine/sense_words.h"
#include "host/tools/device_pages.h"

// What every copy of the pass-through looks up by name (the program
// exports it): the host's observer, set by trace_commands.
extern "C" {
__attribute__((visibility("default"))) uscsi_command_observer_fn *uscsi_host_command_observer =
    nullptr;
}

namespace ddl {

namespace {

// The node or file the descriptor stands for: the kernel's name for it,
// so that a link (/dev/disk/by-id/...) shows the node it reaches.
std::string fd_path(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return "fd " + std::to_string(fd);
    return std::string(target, static_cast<std::size_t>(n));
}

// Called by the pass-through, which has no exceptions: nothing may leave.
extern "C" void observe_command(int fd, const unsigned char *cdb, std::size_t cdb_len,
                                const uscsi_result *r, const unsigned char *sense,
                                std::size_t sense_len, unsigned long long ns) {
    try {
        // The result holds the sense key and codes read from the sense bytes.
        (void)sense;
        (void)sense_len;
        // The path as the scan names it in its messages; else the node's.
        const std::string *path = scope_path();
        show_line(trace_line(path ? *path : fd_path(fd), cdb, cdb_len, *r, ns));
    } catch (...) {
    }
}

} // namespace

std::string trace_line(const std::string &path, const unsigned char *cdb, std::size_t cdb_len,
                       const uscsi_result &r, unsigned long long ns) {
    std::string line =
        "ddl-discover: " + escaped(path) + ": " + command_words(cdb, cdb_len) + " cdb:";
    char buf[64];
    for (std::size_t i = 0; i < cdb_len; ++i) {
        std::snprintf(buf, sizeof buf, " %02x", cdb[i]);
        line += buf;
    }
    line += ": ";
    if (r.outcome == USCSI_OK || r.outcome == USCSI_STATUS) {
        line += status_words(r.scsi_status);
        if (r.has_sense) {
            line += ", " + sense_key_words(r.sense_key) + ", " + asc_words(r.asc, r.ascq);
            std::snprintf(buf, sizeof buf, " (%02Xh/%02Xh)", r.asc, r.ascq);
            line += buf;
        }
        if (r.resid && r.outcome == USCSI_OK) {
            std::snprintf(buf, sizeof buf, ", %zu bytes short", r.resid);
            line += buf;
        }
    } else {
        // What is not the device's answer (a timeout, the transport, a
        // profile that cannot answer) in the pass-through's own words.
        char text[256];
        uscsi_result_text(&r, path.c_str(), text, sizeof text);
        // Without the command's name, which the line has already.
        std::string_view t = text;
        std::size_t colon = t.find(": ");
        if (r.outcome == USCSI_OS_ERROR)
            line += "failed: ";
        line += escaped(colon != std::string_view::npos && r.outcome != USCSI_PROFILE_ERROR &&
                                r.outcome != USCSI_NOT_SERVED
                            ? t.substr(colon + 2)
                            : t);
    }
    std::snprintf(buf, sizeof buf, ", %.3f ms", static_cast<double>(ns) / 1e6);
    line += buf;
    return line + "\n";
}

void trace_commands() {
    __atomic_store_n(&uscsi_host_command_observer, &observe_command, __ATOMIC_RELEASE);
    uscsi_set_command_observer(&observe_command);
    // For the copies inside plug-ins, before any is loaded.
    setenv(USCSI_TRACE_ENV, "1", 1);
}

void quiet_plugin_messages() {
    set_messages_quiet(true);
    take_plugin_messages();
}

} // namespace ddl
