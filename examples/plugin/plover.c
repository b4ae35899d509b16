/*
 * libplover: the plug-in for "PLOVER" "PL-1000" arrays.
 *
 * Every path of a PL-1000 logical unit serves it (active/active).  The
 * unit serial number page (VPD 0x80) reads "CABINET-LUN", for instance
 * "PLV0042-0007": the cabinet is the part before the dash, the whole text
 * names the logical unit.
 */
#include <stdlib.h>
#include <string.h>

#include "zqscsi/zqscsi.h"

/* Written for version 1 of the contract: an SDK with another one fails the
 * build here rather than the plug-in inside the program. */
#if !defined(DDL_PLUGIN_CONTRACT_VERSION) || DDL_PLUGIN_CONTRACT_VERSION != 1
#error "libplover is written for version 1 of the plug-in contract (zqscsi/ddl_plugin.h)"
#endif

static char vid[] = "VID=PLOVER";
static char pid[] = "PID=PL-1000";
static char atype[] = "ATYPE=A/A";
static char aname[] = "ANAME=PLOVER-PL";
static char *descriptors[] = {vid, pid, atype, aname, NULL};

ZQ_EXPORT void vendor_info(char ***d) {
    *d = descriptors;
}

/* The serial number page's text (bytes 4 on), or -1 when it cannot be read
 * or is not "CABINET-LUN". */
static int read_serial(const char *path, char *serial, int size) {
    unsigned char *page = NULL;
    int len = 0;
    if (do_inquiry(path, 1, 0x80, ZQ_O_RDONLY, &len, &page) != 0)
        return -1;
    int n = len >= 4 ? page[3] : 0;
    if (n > len - 4)
        n = len < 4 ? 0 : len - 4;
    int rc = bascii_copy(serial, page + 4, n, size);
    free(page);
    if (rc != 0)
        return -1;
    const char *dash = strchr(serial, '-');
    return dash && dash != serial && dash[1] ? 0 : -1;
}

ZQ_EXPORT int claim_device(ddl_device *dev, char ***attributes) {
    const unsigned char *inq = dev->inq_data;
    char vendor[9], product[17], revision[5];
    strcpy_nb(inq + 8, vendor, sizeof vendor);
    strcpy_nb(inq + 16, product, sizeof product);
    if (strcmp(vendor, "PLOVER") != 0 || strcmp(product, "PL-1000") != 0)
        return DDL_NOT_CLAIMED;
    strcpy_nb(inq + 32, revision, sizeof revision);

    char serial[64];
    if (read_serial(dev->dev_path, serial, sizeof serial) != 0) {
        ddlmsg(DDL_MSG_CLASS, 1, "PLOVER claim_device: no serial number on %s\n", dev->dev_name);
        return DDL_NOT_CLAIMED;
    }
    char cabinet[64];
    size_t cab_len = (size_t)(strchr(serial, '-') - serial);
    memcpy(cabinet, serial, cab_len);
    cabinet[cab_len] = '\0';
    char scsi_version[2] = {(char)('0' + (inq[2] & 0x07)), '\0'};

    /* Each pair is copied into the list; the list goes to the host, which
     * releases it with nv_free. */
    char *pair[DDL_ATTR_COUNT] = {NULL};
    char **list = NULL;
    int rc = DDL_CLAIM_ERROR;
    if (nv_set_value(&pair[0], DDL_ATTR_ATYPE, "A/A") == 0 &&
        nv_set_value(&pair[1], DDL_ATTR_CAB_SERIAL_NO, cabinet) == 0 &&
        nv_set_value(&pair[2], DDL_ATTR_LUN_SERIAL_NO, serial) == 0 &&
        nv_set_value(&pair[3], DDL_ATTR_REVISION, revision) == 0 &&
        nv_set_value(&pair[4], DDL_ATTR_SCSI_VERSION, scsi_version) == 0 &&
        nv_set_value(&pair[5], DDL_ATTR_LUN_OWNER, "Y") == 0 &&
        nv_create_list(&list, pair[0], pair[1], pair[2], pair[3], pair[4], pair[5], (char *)NULL) >=
            0) {
        *attributes = list;
        rc = DDL_CLAIMED;
    }
    for (int i = 0; i < DDL_ATTR_COUNT; ++i)
        if (pair[i])
            nv_free(pair[i]);
    return rc;
}
