/*
 * The contract between the discovery host and an array support plug-in.
 *
 * A plug-in is a shared library that exports vendor_info and claim_device.
 * Everything here is plain C so that host and plug-in agree on layout
 * whatever compiler built either side.
 *
 * What the host does:
 *  - loads every plug-in with dlopen(RTLD_NOW | RTLD_LOCAL) and keeps it
 *    loaded to the end of the process (never dlclose);
 *  - calls vendor_info once, then claim_device for each disk path, offering
 *    a path to the plug-ins in load order until one claims it.  Several
 *    paths may be examined at once: claim_device runs in several threads
 *    at a time, each with a device record of its own;
 *  - supplies in each ddl_device the path's name, its standard INQUIRY data
 *    (at least DDL_INQ_DATA_MIN bytes, zero-filled past what the disk sent)
 *    and the path to open for further commands.
 *
 * Who frees what:
 *  - the descriptor array of vendor_info is the plug-in's, static; the host
 *    never frees or writes it;
 *  - the ddl_device and everything it points to are the host's, valid only
 *    during the call;
 *  - the attribute list that claim_device stores when it returns
 *    DDL_CLAIMED is made with the support library's nv_ routines (blocks
 *    from malloc); from then on the host owns it and releases it with
 *    nv_free.  On any other result the plug-in stores nothing and keeps
 *    nothing allocated;
 *  - a block that do_inquiry or do_mode_sense hands back is the caller's,
 *    released with free.
 *
 * The support routines (zqscsi.h) reach a plug-in in one of two ways:
 *  - bound from the host: the host program exports every routine declared
 *    in zqscsi.h (nv_alloc, nv_free, nv_set_value, nv_set_mult_value,
 *    nv_append_value, nv_get_name, nv_get_value, nv_create_list,
 *    nv_append_list, nv_print, do_inquiry, do_mode_sense, do_mode_sense_raw,
 *    dump_inquiry_data, decode_inquiry_data, dump_mode_sense_data,
 *    decode_mode_sense_data, bascii_copy, strcpy_nb, ddlmsg); a plug-in
 *    that leaves them undefined binds them at load time;
 *  - a copy of its own: the static archive libzqscsi.a (CMake target
 *    zqscsi::support, pkg-config zqscsi), linked so that its routines stay
 *    private to the plug-in (-Wl,--exclude-libs,libzqscsi.a) and bind
 *    inside it.  The archive needs no C++ runtime.
 * Nothing else of the host is there to bind.  A plug-in runs inside the
 * host: it must not exit, change signal handling or the working folder, or
 * write to standard output.
 */
#ifndef DDL_PLUGIN_H
#define DDL_PLUGIN_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The version of this contract: the layout of ddl_device, the entry
 * points, the result codes, the key names and who frees what.  It goes up
 * by one with any change that a plug-in built for the earlier version
 * could get wrong, and a plug-in tests it at build time:
 *
 *   #if !defined(DDL_PLUGIN_CONTRACT_VERSION) || DDL_PLUGIN_CONTRACT_VERSION != 1
 *   #error "written for version 1 of the plug-in contract"
 *   #endif
 */
#define DDL_PLUGIN_CONTRACT_VERSION 1

/* Size of ddl_device.dev_name, terminator included. */
#define DDL_DEV_NAME_SIZE 128

/* Plug-ins read standard INQUIRY data up to this many bytes. */
#define DDL_INQ_DATA_MIN 48

/*
 * The host's record of one disk path.  Plug-ins read only these three
 * leading fields and keep no pointer into the record after a call; a host
 * may append fields of its own behind them.
 */
typedef struct ddl_device {
    char dev_name[DDL_DEV_NAME_SIZE]; /* device node; libortolan opens it   */
    unsigned char *inq_data;          /* >= DDL_INQ_DATA_MIN bytes          */
    char *dev_path;                   /* same disk; libwigeon opens it      */
} ddl_device;

/* Results of claim_device. */
#define DDL_CLAIMED 0
#define DDL_NOT_CLAIMED 1
#define DDL_CLAIM_ERROR (-1)

/*
 * Entry points.  vendor_info stores the address of a static, null-ended
 * array of "KEY=value" descriptor strings.  claim_device stores an nv_list
 * of attributes through its second argument only when it returns
 * DDL_CLAIMED; the host then owns the list and releases it with nv_free.
 */
typedef void vendor_info_fn(char ***descriptors);
typedef int claim_device_fn(ddl_device *dev, char ***attributes);

void vendor_info(char ***descriptors);
int claim_device(ddl_device *dev, char ***attributes);

/* Descriptor keys, in the order a descriptor list holds them. */
#define DDL_DESC_VID "VID"
#define DDL_DESC_PID "PID"
#define DDL_DESC_ATYPE "ATYPE"
#define DDL_DESC_ANAME "ANAME"
#define DDL_DESC_ASL_VERSION "ASL_VERSION"

/* Attribute keys of a claimed disk. */
#define DDL_ATTR_ATYPE "ATYPE"
#define DDL_ATTR_CAB_SERIAL_NO "CAB_SERIAL_NO"
#define DDL_ATTR_LUN_SERIAL_NO "LUN_SERIAL_NO"
#define DDL_ATTR_REVISION "REVISION"
#define DDL_ATTR_SCSI_VERSION "SCSI_VERSION"
#define DDL_ATTR_LUN_OWNER "LUN_OWNER"
#define DDL_ATTR_PORT_SERIAL_NO "PORT_SERIAL_NO"

/* Every attribute list holds this many strings, then a null pointer. */
#define DDL_ATTR_COUNT 6

/* Message identification passed ahead of the format to ddlmsg. */
#define DDL_MSG_CLASS 0x70000
#define DDL_MSG_NV_PRINT 0
#define DDL_MSG_LSI_D0_FAILED 4418
#define DDL_MSG_LSI_SERIAL_INVALID 4419
#define DDL_MSG_LSI_LIST_FAILED 4420
#define DDL_MSG_LSI_83_FAILED 4421

#ifdef __cplusplus
}
#endif

#endif /* DDL_PLUGIN_H */
