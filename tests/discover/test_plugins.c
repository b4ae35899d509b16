/* Plug-ins that misbehave, for the host's tests. */
#include "zqscsi/ddl_plugin.h"

#include <string.h>

static char *descriptors[] = {"VID=ODD", "PID=TEST", "ATYPE=A/A", "ANAME=ODD-TEST", 0};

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
