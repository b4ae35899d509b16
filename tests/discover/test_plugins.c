/* Plug-ins that misbehave, for the host's tests. */
#include "zqscsi/ddl_plugin.h"

#include <string.h>

#ifdef TEST_PLUGIN_GLOB_VENDOR
/* A vendor whose bytes a udev pattern or a rule's quoting would read
 * specially, padded as the INQUIRY field is; it claims nothing. */
static char *descriptors[] = {"VID=G*?[|]\"  ", "PID=", "ATYPE=A/A", "ANAME=GLOB-TEST", 0};
#else
static char *descriptors[] = {"VID=ODD", "PID=TEST", "ATYPE=A/A", "ANAME=ODD-TEST", 0};
#endif

__attribute__((visibility("default"))) void vendor_info(char ***d) {
    *d = descriptors;
}

#ifdef TEST_PLUGIN_ODD
/* Vendor "ODD": a result outside the contract.  Vendor "NULL": claimed,
 * but no list.  Anything else: not claimed. */
__attribute__((visibility("default"))) int claim_device(ddl_device *dev, char ***attrs) {
    (void)attrs;
    if (memcmp(dev->inq_data + 8, "ODD ", 4) == 0)
        return 7;
    if (memcmp(dev->inq_data + 8, "NULL", 4) == 0)
        return DDL_CLAIMED;
    return DDL_NOT_CLAIMED;
}
#endif

#ifdef TEST_PLUGIN_SHORT_OF_FDS
#include <stdlib.h>
#include <unistd.h>

#include "zqscsi/zqscsi.h"

/* Reads the path through the host's support library only after taking
 * every free descriptor, so that the read fails for want of one; like
 * libwigeon, it reports a read that fails as a disk it does not claim. */
__attribute__((visibility("default"))) int claim_device(ddl_device *dev, char ***attrs) {
    int held[4096];
    int n = 0;
    (void)attrs;
    while (n < 4096 && (held[n] = dup(0)) >= 0)
        ++n;
    int len = 0;
    unsigned char *buf = 0;
    int rc = do_inquiry(dev->dev_path, 0, 0, 0, &len, &buf);
    while (n > 0)
        close(held[--n]);
    if (rc == 0)
        free(buf);
    return DDL_NOT_CLAIMED;
}
#endif

#ifdef TEST_PLUGIN_GLOB_VENDOR
__attribute__((visibility("default"))) int claim_device(ddl_device *dev, char ***attrs) {
    (void)dev;
    (void)attrs;
    return DDL_NOT_CLAIMED;
}
#endif
