/*
 * The contract between the discovery host and an array support plug-in.
 *
 * A plug-in is a shared library that exports vendor_info and claim_device.
 * The host loads it, asks what it serves, then offers it one disk path at a
 * time.  Everything here is plain C so that host and plug-in agree on layout
 * whatever compiler built either side.
 */
#ifndef DDL_PLUGIN_H
#define DDL_PLUGIN_H

#ifdef __cplusplus
extern "C" {
#endif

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
