// Plug-in messages tied to the path being claimed, and the standard error
// stream shared by those messages and the scan's progress line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ddl {

// Makes ddlmsg hand each message to the host: one sent while a
// MessageScope is open on the sending thread is kept in that scope's list
// and, unless ZQ_DEBUG_FILE's file received it, shown on standard error
// as "ddl-discover: PATH: TEXT" (escaped, one line).  Messages sent
// outside a scope go where ddlmsg sends them without the host.
void take_plugin_messages();

// While it lives, messages sent on this thread belong to path and are
// appended to messages, exactly as formatted.
class MessageScope {
  public:
    MessageScope(const std::string &path, std::vector<std::string> &messages);
    ~MessageScope();
    MessageScope(const MessageScope &) = delete;
    MessageScope &operator=(const MessageScope &) = delete;

    const std::string &path;
    std::vector<std::string> &messages;

  private:
    MessageScope *outer_;
};

// The progress line on standard error ("N of M paths examined", no line
// end), drawn again in place; a message shown meanwhile clears it first,
// so that neither overwrites the other.
void show_progress(std::size_t done, std::size_t total);
// Clears the progress line if one is shown.
void clear_progress();

// The path of the scope open on this thread, or null outside one.
const std::string *scope_path();

// Writes a whole line on standard error, clearing the progress line first
// (a traced command, -v).
void show_line(const std::string &line);

// -q: messages are still kept in their scope, and taken when sent outside
// one, but none is shown on standard error.
void set_messages_quiet(bool quiet);

} // namespace ddl
