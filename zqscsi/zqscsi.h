/*
 * The plug-in support library: name-value pairs and lists, SCSI INQUIRY
 * and MODE SENSE pass-through, identifier text helpers, the message
 * routine and diagnostic printers.  Every routine here is exported by name
 * from the discovery host (and from libortolan, which carries a copy); a
 * plug-in binds them from the host or links a copy of its own (see
 * ddl_plugin.h).  Each may be called from several threads at once.
 */
#ifndef ZQSCSI_H
#define ZQSCSI_H

#include "ddl_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZQ_EXPORT __attribute__((visibility("default")))
#define ZQ_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#define ZQ_SENTINEL __attribute__((sentinel))
#else
#define ZQ_EXPORT
#define ZQ_PRINTF(fmt, first)
#define ZQ_SENTINEL
#endif

/* ---- name-value pairs and lists (name_value) --------------------------- */

/* The four marker bytes directly before every block nv_alloc hands out. */
#define NV_GUARD "!^#@"
#define NV_GUARD_LEN 4

ZQ_EXPORT void *nv_alloc(int size);
ZQ_EXPORT void nv_free(void *payload);
ZQ_EXPORT int nv_set_value(char **pair, const char *name, const char *value);
ZQ_EXPORT ZQ_SENTINEL int nv_set_mult_value(char **pair, const char *name, ...);
ZQ_EXPORT ZQ_SENTINEL int nv_append_value(char **pair, const char *old_pair, ...);
ZQ_EXPORT int nv_get_name(const char *pair, char **name);
ZQ_EXPORT int nv_get_value(const char *pair, char ***values);
ZQ_EXPORT ZQ_SENTINEL int nv_create_list(char ***list, ...);
ZQ_EXPORT ZQ_SENTINEL int nv_append_list(char ***list, char **old_list, ...);
ZQ_EXPORT void nv_print(char **list);

/* ---- SCSI pass-through (zqinquiry, zqmodesense) ------------------------ */

/* Open flags callers pass: the original platform's values. */
#define ZQ_O_RDONLY 0
#define ZQ_O_NDELAY 4

/* The largest data block a read hands back. */
#define ZQ_SCSI_MAX_LEN 255

/*
 * Each returns 0 and stores a malloc'd block (released with free) and its
 * length, or returns an errno value (ENOMEM when memory runs out).
 */
ZQ_EXPORT int do_inquiry(const char *path, int evpd, int page_code, int open_flags, int *len,
                         unsigned char **buf);
ZQ_EXPORT int do_mode_sense(const char *path, int dbd, int page_control, int page_code, int *len,
                            unsigned char **buf);
ZQ_EXPORT int do_mode_sense_raw(const char *path, int dbd, int page_control, int page_code,
                                int *len, unsigned char **buf);

/* ---- diagnostic printers (standard output) ----------------------------- */

ZQ_EXPORT void dump_inquiry_data(const unsigned char *data, int len);
ZQ_EXPORT void decode_inquiry_data(const unsigned char *data, int len);
ZQ_EXPORT void dump_mode_sense_data(const unsigned char *data, int len);
ZQ_EXPORT void decode_mode_sense_data(const unsigned char *data, int len);

/* ---- identifier text helpers (identifier_text) ------------------------- */

ZQ_EXPORT int bascii_copy(char *dst, const unsigned char *field, int field_len, int dst_size);
ZQ_EXPORT void strcpy_nb(const void *src, char *dst, int dst_size);

/* ---- messages (ddlmsg) ------------------------------------------------- */

ZQ_EXPORT ZQ_PRINTF(3, 4) void ddlmsg(int msg_class, int msg_id, const char *format, ...);

/* Environment variable naming the file that ddlmsg appends to. */
#define ZQ_DEBUG_FILE_ENV "ZQ_DEBUG_FILE"

#ifdef __cplusplus
}
#endif

#endif /* ZQSCSI_H */
