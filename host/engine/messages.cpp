/*
 * Ties messages arriving from the support library to the scope open on the sending thread, and
 * keeps what is written to standard error from colliding with the progress line. Scopes form a
 * chain for each thread, while one mutex guards the stream and the flag for a drawn progress line.
 * The sink gets messages only after take_plugin_messages has installed it.
 */
#include "host/engine/messages.h"

#include <cstdio>
#include <mutex>

#include "host/engine/escape.h"
#include "zqscsi/host_hooks.h"

namespace ddl {

namespace {

thread_local MessageScope *current = nullptr;

// Standard error is shared by the progress line (the scan's thread) and
// messages (the workers).
std::mutex console;
bool progress_shown = false;
// Read without the console lock, hence the atomic load and store.
bool quiet = false;

// The caller must hold console, which is not recursive.
void clear_progress_locked() {
    if (progress_shown) {
        std::fputs("\r\033[K", stderr);
        progress_shown = false;
    }
}

// Called from ddlmsg, which has no exceptions: nothing may leave it.  When
// memory runs out the message is left to ddlmsg, which shows it as sent.
extern "C" int host_message_sink(const char *msg, std::size_t len, int in_file) {
    MessageScope *scope = current;
    bool silent = __atomic_load_n(&quiet, __ATOMIC_ACQUIRE);
    // Returning 1 means the message is taken; 0 leaves it to ddlmsg.
    if (scope == nullptr)
        return silent ? 1 : 0;
    try {
        // The line is built before the message is stored, so if memory runs out in either step,
        // nothing is kept and ddlmsg alone shows it.
        std::string line;
        if (silent) {
            scope->messages.emplace_back(msg, len);
            return 1;
        }
        if (!in_file)
            line = "ddl-discover: " + escaped(scope->path) + ": " +
                   escaped_line(std::string_view(msg, len)) + "\n";
        scope->messages.emplace_back(msg, len);
        if (in_file)
            return 1;
        std::lock_guard<std::mutex> lk(console);
        clear_progress_locked();
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        return 1;
    } catch (...) {
        return 0;
    }
}

} // namespace

void take_plugin_messages() {
    zq_set_message_sink(host_message_sink);
}

// Scopes may nest; they must end in reverse order on the thread that opened them, since the
// destructor restores the outer one.
MessageScope::MessageScope(const std::string &p, std::vector<std::string> &m)
    : path(p), messages(m), outer_(current) {
    current = this;
}

MessageScope::~MessageScope() {
    current = outer_;
}

void show_progress(std::size_t done, std::size_t total) {
    std::lock_guard<std::mutex> lk(console);
    std::fprintf(stderr, "\rddl-discover: %zu of %zu paths examined", done, total);
    std::fflush(stderr);
    progress_shown = true;
}

const std::string *scope_path() {
    return current ? &current->path : nullptr;
}

void show_line(const std::string &line) {
    std::lock_guard<std::mutex> lk(console);
    clear_progress_locked();
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void set_messages_quiet(bool q) {
    __atomic_store_n(&quiet, q, __ATOMIC_RELEASE);
}

void clear_progress() {
    std::lock_guard<std::mutex> lk(console);
    clear_progress_locked();
}

} // namespace ddl
