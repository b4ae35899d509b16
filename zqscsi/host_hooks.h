/*
 * Hooks for the process that loads the plug-ins: what it may learn of the
 * support library's work on a plug-in's behalf.  Not part of the plug-in
 * contract: plug-ins never call these.
 */
#ifndef ZQSCSI_HOST_HOOKS_H
#define ZQSCSI_HOST_HOOKS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- messages ----------------------------------------------------------- */

/*
 * Called by ddlmsg once per message, on the thread that sent it, with the
 * text exactly as formatted (len bytes, not NUL-terminated) and whether
 * ddlmsg appended it to the file that ZQ_DEBUG_FILE names.  Return nonzero
 * when the sink took the message: then ddlmsg writes nothing to the
 * standard error stream.  Return 0 to leave it to ddlmsg (the message
 * still goes to the file or the standard error stream as without a sink).
 */
typedef int zq_message_sink_fn(const char *msg, size_t len, int in_file);

/* Sets the sink (a null pointer removes it); safe while messages are sent. */
void zq_set_message_sink(zq_message_sink_fn *sink);

/* ---- descriptors -------------------------------------------------------- */

/*
 * Called with EMFILE or ENFILE, on the thread that tried, when a device
 * open of the INQUIRY and MODE SENSE routines fails for want of a
 * descriptor.  A plug-in may read such a failure as a disk it does not
 * claim: this tells the host why.
 */
typedef void zq_descriptor_shortage_fn(int err);

/* Sets the sink (a null pointer removes it); safe while reads run. */
void zq_set_descriptor_shortage_sink(zq_descriptor_shortage_fn *sink);

#ifdef __cplusplus
}
#endif

#endif /* ZQSCSI_HOST_HOOKS_H */
