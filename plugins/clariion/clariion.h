/*
 * libortolan's own exported routines, beside the contract's vendor_info and
 * claim_device: the model filter and the debug trace file.
 */
#ifndef CLARIION_H
#define CLARIION_H

#include "zqscsi/zqscsi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The contract's entry points, exported from this plug-in. */
ZQ_EXPORT void vendor_info(char ***descriptors);
ZQ_EXPORT int claim_device(ddl_device *dev, char ***attributes);

/* 1 when the storage-processor model is served, 0 when it is refused. */
ZQ_EXPORT int SupportedClariion(int model);

/* The trace file: tracing is on while this path is a regular file. */
#define CLARIION_TRACE_PATH "/tmp/.CLRASL00.log"

/* Descriptor of the open trace file, or -1 while none is open. */
ZQ_EXPORT extern int DbgFd;

ZQ_EXPORT void OpenDbgTempFile(void);
ZQ_EXPORT void CloseDbgTempFile(void);
/* Appends text, whatever the level, in one write; drops it when closed. */
ZQ_EXPORT void xDbgPrint(int level, const char *text);
/* A buffer-dump hook that writes nothing. */
ZQ_EXPORT void xDbgDumpBuf(const char *title, const unsigned char *buf, int len);

#ifdef __cplusplus
}
#endif

#endif /* CLARIION_H */
