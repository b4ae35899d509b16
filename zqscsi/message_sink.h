/*
 * The loading process's hook on ddlmsg: a host that wants each message
 * besides (or instead of) the standard error stream sets a sink, which
 * ddlmsg calls with the formatted text on the thread that sent it.
 *
 * Not part of the plug-in contract: plug-ins never call this.
 */
#ifndef ZQSCSI_MESSAGE_SINK_H
#define ZQSCSI_MESSAGE_SINK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Called once per message with its text exactly as formatted (len bytes,
 * not NUL-terminated) and whether ddlmsg appended it to the file that
 * ZQ_DEBUG_FILE names.  Return nonzero when the sink took the message:
 * then ddlmsg writes nothing to the standard error stream.  Return 0 to
 * leave it to ddlmsg (the message still goes to the file or the standard
 * error stream as without a sink).
 */
typedef int zq_message_sink_fn(const char *msg, size_t len, int in_file);

/* Sets the sink (a null pointer removes it); safe while messages are sent. */
void zq_set_message_sink(zq_message_sink_fn *sink);

#ifdef __cplusplus
}
#endif

#endif /* ZQSCSI_MESSAGE_SINK_H */
