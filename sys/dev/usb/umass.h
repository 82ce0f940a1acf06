/*
 * Joins a USB wire protocol and a SCSI command set to CAM through function pointers kept in one
 * umass_softc. A CAM request enters at umass_cam_action, is rewritten by the transform hook for
 * the command set, and is handed to the transfer hook for the wire. The state hook has the
 * signature of a USB completion, and the result comes back through a umass_callback with a residue
 * and a status. All of this shares the single transfer_state, so a device carries one command at a
 * time and a new one may start only in TSTATE_IDLE.
 */
#pragma once
// USB mass storage ("umass" on "uhub"): the soft state, the protocol and
// quirk words, the device table and the wire formats of Bulk-Only and CBI.
// Each device is its own CAM host adapter "umass-sim".

#include "sys/callout.h"
#include "dev/usb/usbdi.h"

struct cam_sim;
union ccb;

// Protocol word: wire protocol in the low byte, command set in the high.
#define UMASS_PROTO_BBB 0x0001
#define UMASS_PROTO_CBI 0x0002
#define UMASS_PROTO_CBI_I 0x0004
// Masks the wire half of the word. With SCSI over Bulk-Only the word is 0x0101: this mask yields
// 0x0001 and UMASS_PROTO_COMMAND yields 0x0100.
#define UMASS_PROTO_WIRE 0x00ff
#define UMASS_PROTO_SCSI 0x0100
#define UMASS_PROTO_ATAPI 0x0200
#define UMASS_PROTO_UFI 0x0400
#define UMASS_PROTO_RBC 0x0800
#define UMASS_PROTO_COMMAND 0xff00

// Quirk word.
#define NO_TEST_UNIT_READY 0x0001
// Changes how a unit attention found by the sense fetch is handled: INQUIRY then counts as
// completed, and READ CAPACITY is followed by a TEST UNIT READY before its error is reported.
#define RS_NO_CLEAR_UA 0x0002
#define NO_START_STOP 0x0004
#define FORCE_SHORT_INQUIRY 0x0008
#define SHUTTLE_INIT 0x0010
#define ALT_IFACE_1 0x0020
#define FLOPPY_SPEED 0x0040
#define IGNORE_RESIDUE 0x0080
#define NO_GETMAXLUN 0x0100
#define WRONG_CSWSIG 0x0200
// The INQUIRY is answered from a canned block and its EVPD form is refused. NO_INQUIRY_EVPD
// refuses the EVPD form but lets the plain INQUIRY reach the device.
#define NO_INQUIRY 0x0400
#define NO_INQUIRY_EVPD 0x0800
#define RBC_PAD_TO_12 0x1000
#define FORCE_DRIVE_GEOMETRY 0x2000
#define SLOW_RESCAN 0x4000

// Tested on entry to umass_cam_action and again in each completion callback, because a device can
// go while its command is on the wire.
#define UMASS_FLAGS_GONE 0x01

// Mass-storage interface class, subclasses and protocols.
#define UICLASS_MASS 0x08
#define UISUBCLASS_RBC 1
#define UISUBCLASS_SFF8020I 2
#define UISUBCLASS_UFI 4
#define UISUBCLASS_SFF8070I 5
#define UISUBCLASS_SCSI 6
#define UIPROTO_MASS_CBI_I 0
#define UIPROTO_MASS_CBI 1
#define UIPROTO_MASS_BBB_OLD 2
#define UIPROTO_MASS_BBB 0x50

// Class requests.
#define UR_BBB_RESET 0xff
#define UR_BBB_GET_MAX_LUN 0xfe
#define UR_CBI_ADSC 0x00

#define UMASS_BBB_CBW_SIZE 31
#define UMASS_BBB_CSW_SIZE 13
// Wrapper fields are little-endian on the wire, so this value travels as the bytes 55 53 42 43.
#define CBWSIGNATURE 0x43425355u
#define CSWSIGNATURE 0x53425355u
#define CSWSIGNATURE_IMAGINATION_DBX1 0x43425355u
#define CSWSIGNATURE_OLYMPUS_C1 0x55425355u
#define CBWFLAGS_OUT 0x00
#define CBWFLAGS_IN 0x80
#define CSWSTATUS_GOOD 0
#define CSWSTATUS_FAILED 1
#define CSWSTATUS_PHASE 2

#define CBWCDBLENGTH 16
struct umass_bbb_cbw {
	uByte dCBWSignature[4];
	uByte dCBWTag[4];
	uByte dCBWDataTransferLength[4];
	uByte bCBWFlags;
	uByte bCBWLUN;
	uByte bCDBLength;
	uByte CBWCDB[CBWCDBLENGTH];
};
// Byte arrays keep the compiler from padding: 3 * 4 + 3 + 16 = 31. A wrapper of another length
// would not be a valid Bulk-Only command.
static_assert(sizeof(struct umass_bbb_cbw) == UMASS_BBB_CBW_SIZE);

struct umass_bbb_csw {
	uByte dCSWSignature[4];
	uByte dCSWTag[4];
	uByte dCSWDataResidue[4];
	uByte bCSWStatus;
};
static_assert(sizeof(struct umass_bbb_csw) == UMASS_BBB_CSW_SIZE);

struct umass_cbi_sbl {
	uByte type;
	uByte value;
};
static_assert(sizeof(struct umass_cbi_sbl) == 2);

// Directions of a command's data.
#define DIR_NONE 0
#define DIR_IN 1
#define DIR_OUT 2

// Statuses passed to a command's callback.
#define STATUS_CMD_OK 0
// UNKNOWN and FAILED both make the CAM layer fetch sense for a SCSI command. WIRE_FAILED does not,
// since the transport itself broke down.
#define STATUS_CMD_UNKNOWN 1
#define STATUS_CMD_FAILED 2
#define STATUS_WIRE_FAILED 3

// Transfer slots.
#define XFER_BBB_CBW 0
#define XFER_BBB_DATA 1
#define XFER_BBB_DCLEAR 2
#define XFER_BBB_CSW1 3
#define XFER_BBB_CSW2 4
#define XFER_BBB_SCLEAR 5
#define XFER_BBB_RESET1 6
#define XFER_BBB_RESET2 7
#define XFER_BBB_RESET3 8
// CBI slots reuse the Bulk-Only indexes, which works because a softc holds one set of wire hooks.
// States, in contrast, are numbered without overlap.
#define XFER_CBI_CB 0
#define XFER_CBI_DATA 1
#define XFER_CBI_STATUS 2
#define XFER_CBI_DCLEAR 3
#define XFER_CBI_SCLEAR 4
#define XFER_CBI_RESET1 5
#define XFER_CBI_RESET2 6
#define XFER_CBI_RESET3 7
// Sized by the larger set, Bulk-Only, whose slots run from 0 to 8. A new slot must raise this, or
// it would index past transfer_xfer.
#define XFER_NR 9

// Transfer states.
#define TSTATE_ATTACH 0
#define TSTATE_IDLE 1
#define TSTATE_BBB_COMMAND 2
#define TSTATE_BBB_DATA 3
#define TSTATE_BBB_DCLEAR 4
#define TSTATE_BBB_STATUS1 5
#define TSTATE_BBB_SCLEAR 6
#define TSTATE_BBB_STATUS2 7
#define TSTATE_BBB_RESET1 8
#define TSTATE_BBB_RESET2 9
#define TSTATE_BBB_RESET3 10
#define TSTATE_CBI_COMMAND 11
#define TSTATE_CBI_DATA 12
#define TSTATE_CBI_STATUS 13
#define TSTATE_CBI_DCLEAR 14
#define TSTATE_CBI_SCLEAR 15
#define TSTATE_CBI_RESET1 16
#define TSTATE_CBI_RESET2 17
#define TSTATE_CBI_RESET3 18

#define UMASS_TIMEOUT 5000
#define UMASS_SCSIID_HOST 1
// The host adapter itself sits at ID 1, so with this maximum only target 0 is left for the device.
#define UMASS_SCSIID_MAX 1
#define UMASS_MAX_TRANSFER_SIZE 65536
#define UMASS_FLOPPY_TRANSFER_SPEED 20
#define UMASS_HIGH_TRANSFER_SPEED 40000
#define UMASS_FULL_TRANSFER_SPEED 1000

struct umass_softc;
typedef void (*umass_callback)(struct umass_softc *sc, void *priv, int residue, int status);
typedef void (*wire_reset_f)(struct umass_softc *sc, int status);
typedef void (*wire_transfer_f)(struct umass_softc *sc, int lun, void *cmd, int cmdlen,
				void *data, int datalen, int dir, u_int timeout,
				umass_callback cb, void *priv);
typedef void (*wire_state_f)(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status err);
// Returns 1 when *rcmd and *rcmdlen hold a command to send and 0 when the command is unsupported.
// With another value the CAM layer completes the request as successful without using the wire. On
// entry *rcmdlen is the capacity of the buffer at *rcmd.
typedef int (*command_transform_f)(struct umass_softc *sc, unsigned char *cmd, int cmdlen,
				   unsigned char **rcmd, int *rcmdlen);

// The one command in progress. The callback and priv stay here until the wire work ends, and priv
// is the CAM ccb when the request came from CAM.
struct umass_transfer {
	int dir;
	void *data;
	int datalen;
	int actlen;
	umass_callback callback;
	void *priv;
	int status;
	int state;
};

// Must outlive its queued transfers and the rescan callout, which both refer to it.
struct umass_softc {
	device_t sc_dev;
	usbd_device_handle sc_udev;
	struct cam_sim *umass_sim;
	unsigned char flags;
	unsigned char drive;
	uint16_t proto;
	uint16_t quirks;
	usbd_interface_handle iface;
	int ifaceno;
	uint8_t bulkin;
	uint8_t bulkout;
	uint8_t intrin;
	usbd_pipe_handle bulkout_pipe;
	usbd_pipe_handle bulkin_pipe;
	usbd_pipe_handle intrin_pipe;
	wire_reset_f reset;
	wire_transfer_f transfer;
	wire_state_f state;
	command_transform_f transform;
	struct umass_bbb_cbw cbw;
	struct umass_bbb_csw csw;
	unsigned char cbl[16];
	struct umass_cbi_sbl sbl;
	usb_device_request_t request;
	usbd_xfer_handle transfer_xfer[XFER_NR];
	struct umass_transfer transfer_state;
	unsigned char cam_scsi_command[16];
	// Holds the follow-up commands, REQUEST SENSE and TEST UNIT READY, apart from the translated
	// original in cam_scsi_command.
	unsigned char cam_scsi_command2[16];
	// A prebuilt command whose byte 4, the allocation length, is filled in before each sense
	// fetch.
	unsigned char cam_scsi_sense[6];
	unsigned char cam_scsi_test_unit_ready[6];
	struct callout cam_scsi_rescan_ch;
	int timeout;
	// Highest LUN number, not a count: 0 means a single unit.
	int maxlun;
};
static_assert(sizeof(void *) != 4 || sizeof(struct umass_softc) == 280);

// The ids are int rather than 16-bit so that the negative wildcard and end markers cannot collide
// with a real USB id.
struct umass_devdescr_t {
	int vid;
	int pid;
	int rid;
	uint16_t proto;
	uint16_t quirks;
};
#define VID_WILDCARD (-1)
#define VID_EOT (-2)
#define PID_WILDCARD (-1)
#define PID_EOT (-2)
#define RID_WILDCARD (-1)
#define RID_EOT (-2)

__BEGIN_DECLS
extern const struct umass_devdescr_t umass_devdescrs[];
extern devclass_t umass_devclass;
extern struct kobj_class umass_driver;

int umass_match_proto(struct umass_softc *sc, usbd_interface_handle iface,
		      usbd_device_handle udev);
int umass_match(device_t self);
int umass_attach(device_t self);
int umass_detach(device_t self);

void umass_bbb_reset(struct umass_softc *sc, int status);
void umass_cbi_reset(struct umass_softc *sc, int status);
void umass_bbb_transfer(struct umass_softc *sc, int lun, void *cmd, int cmdlen, void *data,
			int datalen, int dir, u_int timeout, umass_callback cb, void *priv);
void umass_cbi_transfer(struct umass_softc *sc, int lun, void *cmd, int cmdlen, void *data,
			int datalen, int dir, u_int timeout, umass_callback cb, void *priv);
void umass_bbb_state(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status err);
void umass_cbi_state(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status err);

int umass_scsi_transform(struct umass_softc *sc, unsigned char *cmd, int cmdlen,
			 unsigned char **rcmd, int *rcmdlen);
int umass_atapi_transform(struct umass_softc *sc, unsigned char *cmd, int cmdlen,
			  unsigned char **rcmd, int *rcmdlen);
int umass_ufi_transform(struct umass_softc *sc, unsigned char *cmd, int cmdlen,
			unsigned char **rcmd, int *rcmdlen);
int umass_rbc_transform(struct umass_softc *sc, unsigned char *cmd, int cmdlen,
			unsigned char **rcmd, int *rcmdlen);

int umass_cam_attach_sim(struct umass_softc *sc);
void umass_cam_attach(struct umass_softc *sc);
int umass_cam_detach_sim(struct umass_softc *sc);
void umass_cam_rescan(void *addr);
void umass_cam_action(struct cam_sim *sim, union ccb *ccb);
void umass_cam_poll(struct cam_sim *sim);
void umass_cam_cb(struct umass_softc *sc, void *priv, int residue, int status);
void umass_cam_sense_cb(struct umass_softc *sc, void *priv, int residue, int status);
void umass_cam_quirk_cb(struct umass_softc *sc, void *priv, int residue, int status);

// The status wrapper's checks alone: fills *residue and returns the
// command status (0-2) or -1 with the complaint printed when the wrapper
// is refused. The fuzzer and the state machine share it.
int umass_bbb_check_csw(struct umass_softc *sc, int *residue);
__END_DECLS
