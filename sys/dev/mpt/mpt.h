#pragma once
// LSI Fusion-MPT controllers: the controller and request records, the
// register map, the personality scheme and the calls shared by the core,
// the PCI front end, the configuration and event code and the CAM SIM.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/bus.h"
#include "sys/bus_dma.h"
#include "sys/callout.h"
#include "sys/module.h"
#include "dev/pci/pcireg.h"
#include "i386/include/bus.h"

struct cam_sim;
struct xpt_path;
union ccb;
struct resource;
struct eventhandler_entry;
struct mpt_softc;
struct mpt_request;
struct proc;
struct mpt_rvol;
struct mpt_rdisk;

// Registers.
#define MPT_OFFSET_DOORBELL 0x00
#define MPT_OFFSET_SEQUENCE 0x04
#define MPT_OFFSET_DIAGNOSTIC 0x08
#define MPT_OFFSET_DIAG_DATA 0x10
#define MPT_OFFSET_DIAG_ADDR 0x14
#define MPT_OFFSET_INTR_STATUS 0x30
#define MPT_OFFSET_INTR_MASK 0x34
#define MPT_OFFSET_REQUEST_Q 0x40
#define MPT_OFFSET_REPLY_Q 0x44

#define MPT_DB_STATE_MASK 0xF0000000u
#define MPT_DB_STATE_RESET 0x00000000u
#define MPT_DB_STATE_READY 0x10000000u
#define MPT_DB_STATE_RUNNING 0x20000000u
#define MPT_DB_STATE_FAULT 0x40000000u
#define MPT_DB_INUSE 0x08000000u
#define MPT_STATE(v) ((v) & MPT_DB_STATE_MASK)
#define MPT_WHO(v) (((v) >> 24) & 0x7)

#define MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET 0x40
#define MPI_FUNCTION_HANDSHAKE 0x42

#define MPI_DIAG_DISABLE_ARM 0x02
#define MPI_DIAG_RESET_ADAPTER 0x04
#define MPI_DIAG_RW_ENABLE 0x10
#define MPI_DIAG_DRWE 0x80
#define MPI_DIAG_PREVENT_IOC_BOOT 0x200

#define MPT_INTR_DB_READY 0x00000001u
#define MPT_INTR_DB_BUSY 0x80000000u
#define MPT_INTR_DB_MASK 0x00000001u
#define MPT_INTR_REPLY_MASK 0x00000008u

#define MPT_REPLY_EMPTY 0xFFFFFFFFu
#define MPI_ADDRESS_REPLY_A_BIT 0x80000000u
#define MPI_CONTEXT_REPLY_TYPE(d) (((d) >> 29) & 0x3)

// Message functions.
#define MPI_FUNCTION_SCSI_IO_REQUEST 0x00
#define MPI_FUNCTION_SCSI_TASK_MGMT 0x01
#define MPI_FUNCTION_IOC_INIT 0x02
#define MPI_FUNCTION_IOC_FACTS 0x03
#define MPI_FUNCTION_CONFIG 0x04
#define MPI_FUNCTION_PORT_FACTS 0x05
#define MPI_FUNCTION_PORT_ENABLE 0x06
#define MPI_FUNCTION_EVENT_NOTIFICATION 0x07
#define MPI_FUNCTION_EVENT_ACK 0x08
#define MPI_FUNCTION_TARGET_ASSIST 0x0B
#define MPI_FUNCTION_TARGET_STATUS_SEND 0x0C
#define MPI_FUNCTION_FW_UPLOAD 0x12
#define MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH 0x16

#define MPI_IOCSTATUS_MASK 0x7FFF
#define MPI_IOCSTATUS_INVALID_STATE 0x0008
#define MPI_IOCSTATUS_CONFIG_INVALID_PAGE 0x0022

#define MPI_PORTTYPE_SCSI 0x01
#define MPI_PORTTYPE_FC 0x10
#define MPI_PORTTYPE_SAS 0x30
#define MPI_PORTFACTS_PROTOCOL_TARGET 0x04
#define MPI_PORTFACTS_PROTOCOL_INITIATOR 0x08

#define MPT_ROLE_NONE 0
#define MPT_ROLE_INITIATOR 1
#define MPT_ROLE_TARGET 2
#define MPT_ROLE_BOTH 3

// Fixed sizes of the DMA areas and the pool.
#define MPT_MAX_REQUESTS 512
#define MPT_REQUEST_AREA 512
#define MPT_SENSE_OFFSET 480
#define MPT_SENSE_SIZE 32
#define MPT_REPLY_SIZE 256
#define MPT_REPLY_AREA 8192
#define MPT_REQ_MEM_SIZE (MPT_MAX_REQUESTS * MPT_REQUEST_AREA)
#define MPT_MAX_FRAME_WORDS (MPT_SENSE_OFFSET / 4)
static_assert(MPT_REQ_MEM_SIZE == 262144);

// Message contexts: bits 15..0 the request index, 20..16 the handler slot.
#define MPT_NUM_REPLY_HANDLERS 32
#define MPT_CBI(id) (((id) >> 16) & (MPT_NUM_REPLY_HANDLERS - 1))
#define MPT_CBI_TO_HID(cbi) ((uint32_t)(cbi) << 16)
#define MPT_CONTEXT_CB_SHIFT 16
#define MPT_REPLY_HANDLER_EVENTS MPT_CBI_TO_HID(0)
#define MPT_REPLY_HANDLER_HANDSHAKE MPT_CBI_TO_HID(30)
#define MPT_REPLY_HANDLER_CONFIG MPT_CBI_TO_HID(31)
#define MPT_CONTEXT_REQI_MASK 0xFFFF
#define MPT_REQUEST_INDEX(ctx) ((ctx) & MPT_CONTEXT_REQI_MASK)
#define MPT_HANDLER_ID_NONE 0xFFFFFFFFu

#define MPT_PRT_ALWAYS 0
#define MPT_PRT_FATAL 1
#define MPT_PRT_ERROR 2
#define MPT_PRT_WARN 3
#define MPT_PRT_INFO 4
#define MPT_PRT_NEGOTIATION 5
#define MPT_PRT_DEBUG 6
#define MPT_PRT_DEBUG1 7
#define MPT_PRT_DEBUG2 8
#define MPT_PRT_DEBUG3 9
#define MPT_PRT_TRACE 10
#define MPT_PRT_NONE 100

// Request states.
#define REQ_FREE 0x01
#define REQ_ALLOCATED 0x02
#define REQ_QUEUED 0x04
#define REQ_DONE 0x08
#define REQ_TIMEDOUT 0x10
#define REQ_NEED_WAKEUP 0x20
// Posted for good (target command buffers); sysctl.h owns REQ_LOCKED.
#define MPT_REQ_LOCKED 0x80
#define REQ_STATE_MASK 0xFF

#define MPT_OK 0
#define MPT_FAIL 0x10000

#define MPT_NO 0
#define MPT_YES 1
#define MPT_NOSLEEP 0
#define MPT_WAITOK 1

struct mpt_request {
	TAILQ_ENTRY(mpt_request) links;
	int state;
	uint16_t index;
	uint16_t ioc_status;
	uint16_t response_code;
	uint16_t serno;
	union ccb *ccb;
	void *req_vbuf;
	void *sense_vbuf;
	bus_addr_t req_pbuf;
	bus_addr_t sense_pbuf;
	bus_dmamap_t dmap;
	struct mpt_request *chain;
};
TAILQ_HEAD(req_queue, mpt_request);

// The frame of an Event Notification reply held until a request is free:
// context and link written behind the first 32 bytes.
struct mpt_evtf_record {
	uint8_t reply[32];
	uint32_t context;
	LIST_ENTRY(mpt_evtf_record) links;
};
static_assert(__builtin_offsetof(struct mpt_evtf_record, context) == 0x20);
static_assert(__builtin_offsetof(struct mpt_evtf_record, links) == 0x24);
LIST_HEAD(mpt_evtf_list, mpt_evtf_record);

struct mpt_pci_cfg {
	uint16_t Command;
	uint16_t LatencyTimer_LineSize;
	uint32_t IO_BAR;
	uint32_t Mem0_BAR[2];
	uint32_t Mem1_BAR[2];
	uint32_t ROM_BAR;
	uint8_t IntLine;
	uint32_t PMCSR;
};

// What mpt_map_rquest reports of a DMA load.
struct mpt_map_info {
	struct mpt_softc *mpt;
	int error;
	uint32_t phys;
};

typedef int mpt_reply_handler_t(struct mpt_softc *mpt, struct mpt_request *request,
				uint32_t reply_desc, void *reply_frame);

struct mpt_personality;

// Target-mode resources of a LUN: the accept-target-I/O and
// immediate-notify CCBs a CAM target driver left with the SIM (linked
// through their SIM links) and whether the LUN is enabled.
struct ccb_hdr;
TAILQ_HEAD(mpt_ccb_list, ccb_hdr);
struct mpt_tgt_resource {
	struct mpt_ccb_list atios;
	struct mpt_ccb_list inots;
	int enabled;
};
#define MPT_MAX_LUNS 256

struct mpt_softc {
	device_t dev;
	int mpt_locked;
	uint32_t mpt_pers_mask;
	uint8_t unit;
	unsigned tgt_wildcard : 1, tgt_enabled : 1, use_cfg_role : 1, raid_mwce_chosen : 1,
	    getreq_waiting : 1, stop_raid : 1, stop_recovery : 1, simq_frozen : 1,
	    disabled : 1, is_spi : 1, is_sas : 1, is_fc : 1;
	uint32_t cfg_role;
	uint32_t role;
	uint32_t verbose;

	uint16_t global_credits;
	uint16_t request_frame_size;
	uint8_t max_devices;
	uint8_t max_buses;
	uint8_t ioc_facts_flags;

	uint16_t ini_id;
	uint16_t port_type;
	uint16_t proto_flags;
	uint16_t max_tgtcmds;

	// Transport data: the parallel SCSI pages and masks, the Fibre Channel
	// port page 0, link speed and names.
	uint32_t mpt_fcport_speed;
	struct {
		uint8_t port0[12], port1[16], port2[76];
		uint8_t dev0[16][12], dev1[16][16];
		uint16_t tag_enable, disc_enable;
	} spi;
	struct {
		uint8_t port0[76];
		char wwnn[19], wwpn[19];
	} fc;

	// IOC pages 2 and 3 (RAID capabilities).
	uint8_t *ioc_page2;
	uint8_t *ioc_page3;
	uint16_t ioc_page2_len;
	uint16_t ioc_page3_len;
	uint32_t raid_wakeup;
	// Integrated RAID: the volume and member-disk tables (sized by IOC
	// page 2's MaxVolumes and MaxPhysDisks), the volume page length, the
	// physical-disk bus rescans asked for, the thread and its timer.
	struct mpt_rvol *raid_volumes;
	struct mpt_rdisk *raid_disks;
	u_int raid_max_volumes;
	u_int raid_max_disks;
	u_int raid_page0_len;
	u_int raid_rescan;
	int raid_nonopt_volumes;
	struct proc *raid_thread;
	struct callout raid_timer;

	struct resource *pci_irq;
	void *ih;
	struct resource *pci_reg;
	struct resource *pci_pio_reg;
	int pci_mem_rid;
	int pci_pio_rid;
	bus_space_tag_t pci_st;
	bus_space_handle_t pci_sh;
	bus_space_tag_t pci_pio_st;
	bus_space_handle_t pci_pio_sh;

	bus_dma_tag_t parent_dmat;
	bus_dma_tag_t reply_dmat;
	bus_dmamap_t reply_dmap;
	uint8_t *reply;
	bus_addr_t reply_phys;
	bus_dma_tag_t buffer_dmat;
	bus_dma_tag_t request_dmat;
	bus_dmamap_t request_dmap;
	uint8_t *request;
	bus_addr_t request_phys;

	uint32_t max_seg_cnt;
	uint32_t reset_cnt;

	struct mpt_request *request_pool;
	struct req_queue request_free_list;
	struct req_queue request_pending_list;
	struct req_queue request_timeout_list;

	struct cam_sim *sim;
	struct xpt_path *path;
	struct cam_sim *phydisk_sim;
	struct xpt_path *phydisk_path;
	struct mpt_request *tmf_req;
	struct proc *recovery_thread;

	struct mpt_evtf_list ack_frames;

	uint32_t scsi_tgt_handler_id;
	struct mpt_request **tgt_cmd_ptrs;
	int tgt_cmds_allocated;
	struct mpt_tgt_resource trt_wildcard;
	struct mpt_tgt_resource trt[MPT_MAX_LUNS];
	// Fibre Channel link-service buffers by their IoIndex.
	struct mpt_request **els_cmd_ptrs;
	uint16_t els_cmds_allocated;

	uint16_t sequence;
	struct mpt_softc *mpt2;

	uint32_t fw_image_size;
	uint8_t *fw_image;
	bus_dma_tag_t fw_dmat;
	bus_dmamap_t fw_dmap;
	bus_addr_t fw_phys;

	struct mpt_pci_cfg pci_cfg;
	struct eventhandler_entry *eh;
	int raid_resync_rate;
	int raid_mwce_setting;
	int raid_queue_depth;
	TAILQ_ENTRY(mpt_softc) links;
};
TAILQ_HEAD(mpt_softc_list, mpt_softc);

typedef int mpt_load_handler_t(struct mpt_personality *);
typedef int mpt_probe_handler_t(struct mpt_softc *);
typedef int mpt_attach_handler_t(struct mpt_softc *);
typedef int mpt_enable_handler_t(struct mpt_softc *);
typedef void mpt_ready_handler_t(struct mpt_softc *);
typedef int mpt_event_handler_t(struct mpt_softc *, struct mpt_request *, void *);
typedef void mpt_reset_handler_t(struct mpt_softc *, int);
typedef void mpt_shutdown_handler_t(struct mpt_softc *);
typedef void mpt_detach_handler_t(struct mpt_softc *);
typedef int mpt_unload_handler_t(struct mpt_personality *);

struct mpt_personality {
	const char *name;
	uint32_t id;
	uint32_t use_count;
	mpt_load_handler_t *load;
	mpt_probe_handler_t *probe;
	mpt_attach_handler_t *attach;
	mpt_enable_handler_t *enable;
	mpt_ready_handler_t *ready;
	mpt_event_handler_t *event;
	mpt_reset_handler_t *reset;
	mpt_shutdown_handler_t *shutdown;
	mpt_detach_handler_t *detach;
	mpt_unload_handler_t *unload;
};
#define MPT_MAX_PERSONALITIES 15

// Little-endian field access in frames (the host is little-endian).
static inline uint8_t mpt_rd1(const void *p, unsigned off)
{
	return static_cast<const uint8_t *>(p)[off];
}
static inline uint16_t mpt_rd2(const void *p, unsigned off)
{
	const uint8_t *b = static_cast<const uint8_t *>(p) + off;
	return (uint16_t)(b[0] | b[1] << 8);
}
static inline uint32_t mpt_rd4(const void *p, unsigned off)
{
	const uint8_t *b = static_cast<const uint8_t *>(p) + off;
	return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
static inline void mpt_wr1(void *p, unsigned off, uint8_t v)
{
	static_cast<uint8_t *>(p)[off] = v;
}
static inline void mpt_wr2(void *p, unsigned off, uint16_t v)
{
	uint8_t *b = static_cast<uint8_t *>(p) + off;
	b[0] = (uint8_t)v;
	b[1] = (uint8_t)(v >> 8);
}
static inline void mpt_wr4(void *p, unsigned off, uint32_t v)
{
	uint8_t *b = static_cast<uint8_t *>(p) + off;
	b[0] = (uint8_t)v;
	b[1] = (uint8_t)(v >> 8);
	b[2] = (uint8_t)(v >> 16);
	b[3] = (uint8_t)(v >> 24);
}

// Frame offsets every part uses.
#define MPT_MSG_FUNCTION 3
#define MPT_MSG_LENGTH 2
#define MPT_MSG_CONTEXT 8
#define MPT_MSG_IOCSTATUS 14
#define MPT_MSG_IOCLOGINFO 16

static inline uint32_t mpt_read(struct mpt_softc *mpt, int offset)
{
	return bus_space_read_4(mpt->pci_st, mpt->pci_sh, (bus_size_t)offset);
}
static inline void mpt_write(struct mpt_softc *mpt, int offset, uint32_t val)
{
	bus_space_write_4(mpt->pci_st, mpt->pci_sh, (bus_size_t)offset, val);
}
static inline uint32_t mpt_pio_read(struct mpt_softc *mpt, int offset)
{
	return bus_space_read_4(mpt->pci_pio_st, mpt->pci_pio_sh, (bus_size_t)offset);
}
static inline void mpt_pio_write(struct mpt_softc *mpt, int offset, uint32_t val)
{
	bus_space_write_4(mpt->pci_pio_st, mpt->pci_pio_sh, (bus_size_t)offset, val);
}

static inline uint32_t mpt_rd_db(struct mpt_softc *mpt)
{
	return mpt_read(mpt, MPT_OFFSET_DOORBELL);
}
static inline uint32_t mpt_rd_intr(struct mpt_softc *mpt)
{
	return mpt_read(mpt, MPT_OFFSET_INTR_STATUS);
}

#define mpt_lprt(mpt, level, ...)                                              \
	do {                                                                   \
		if ((uint32_t)(level) <= (mpt)->verbose)                       \
			mpt_prt(mpt, __VA_ARGS__);                             \
	} while (0)
#define mpt_lprtc(mpt, level, ...)                                             \
	do {                                                                   \
		if ((uint32_t)(level) <= (mpt)->verbose)                       \
			mpt_prtc(mpt, __VA_ARGS__);                            \
	} while (0)

struct mpt_decode_entry {
	const char *name;
	u_int value;
	u_int mask;
};

// The pool entry of a context, or none.
static inline struct mpt_request *mpt_req_of(struct mpt_softc *mpt, uint32_t ctx)
{
	uint32_t i = MPT_REQUEST_INDEX(ctx);
	return i < MPT_MAX_REQUESTS ? &mpt->request_pool[i] : nullptr;
}

static inline void mpt_tgt_resources_init(struct mpt_softc *mpt)
{
	TAILQ_INIT(&mpt->trt_wildcard.atios);
	TAILQ_INIT(&mpt->trt_wildcard.inots);
	mpt->trt_wildcard.enabled = 0;
	for (int i = 0; i < MPT_MAX_LUNS; i++) {
		TAILQ_INIT(&mpt->trt[i].atios);
		TAILQ_INIT(&mpt->trt[i].inots);
		mpt->trt[i].enabled = 0;
	}
}

static inline bool mpt_req_on_list(struct req_queue *q, struct mpt_request *req)
{
	struct mpt_request *r;
	TAILQ_FOREACH(r, q, links)
		if (r == req)
			return true;
	return false;
}

extern "C" {
extern struct mpt_personality *mpt_personalities[MPT_MAX_PERSONALITIES + 1];
extern struct mpt_softc_list mpt_tailq;
extern mpt_reply_handler_t *mpt_reply_handlers[MPT_NUM_REPLY_HANDLERS];
extern struct mpt_personality mpt_core_personality;
extern struct mpt_personality mpt_cam_personality;
extern uint32_t maxwait_state, maxwait_int, maxwait_ack;

// Core.
int mpt_modevent(module_t mod, int type, void *data);
int mpt_attach(struct mpt_softc *mpt);
int mpt_detach(struct mpt_softc *mpt);
int mpt_shutdown(struct mpt_softc *mpt);
void mpt_postattach(void *unused);
int mpt_stdload(struct mpt_personality *);
int mpt_stdprobe(struct mpt_softc *);
int mpt_stdattach(struct mpt_softc *);
int mpt_stdenable(struct mpt_softc *);
void mpt_stdready(struct mpt_softc *);
int mpt_stdevent(struct mpt_softc *, struct mpt_request *, void *);
void mpt_stdreset(struct mpt_softc *, int);
void mpt_stdshutdown(struct mpt_softc *);
void mpt_stddetach(struct mpt_softc *);
int mpt_stdunload(struct mpt_personality *);
int mpt_core_load(struct mpt_personality *);
int mpt_core_attach(struct mpt_softc *);
int mpt_core_enable(struct mpt_softc *);
void mpt_core_ioc_reset(struct mpt_softc *, int);
void mpt_core_shutdown(struct mpt_softc *);
void mpt_core_detach(struct mpt_softc *);
int mpt_core_unload(struct mpt_personality *);
void mpt_enable_ints(struct mpt_softc *mpt);
void mpt_disable_ints(struct mpt_softc *mpt);
void mpt_check_doorbell(struct mpt_softc *mpt);
int mpt_send_port_enable(struct mpt_softc *mpt, int port);
int mpt_send_event_request(struct mpt_softc *mpt, int onoff);
int mpt_send_event_ack(struct mpt_softc *mpt, struct mpt_request *ack_req, void *reply,
		       uint32_t context);
struct mpt_request *mpt_get_request(struct mpt_softc *mpt, int sleep_ok);
void mpt_send_cmd(struct mpt_softc *mpt, struct mpt_request *req);
void mpt_free_request(struct mpt_softc *mpt, struct mpt_request *req);
int mpt_wait_req(struct mpt_softc *mpt, struct mpt_request *req, int state, int mask,
		 int sleep_ok, int time_ms);
int mpt_register_handler(struct mpt_softc *mpt, int type, mpt_reply_handler_t *handler,
			 uint32_t *phandler_id);
int mpt_deregister_handler(struct mpt_softc *mpt, int type, mpt_reply_handler_t *handler,
			   uint32_t handler_id);
int mpt_default_reply_handler(struct mpt_softc *, struct mpt_request *, uint32_t, void *);
int mpt_handshake_reply_handler(struct mpt_softc *, struct mpt_request *, uint32_t, void *);
void mpt_complete_request_chain(struct mpt_softc *mpt, struct req_queue *chain,
				u_int iocstatus);
void mpt_intr(void *arg);
void mpt_map_rquest(void *arg, bus_dma_segment_t *segs, int nseg, int error);
void mpt_pool_init(struct mpt_softc *mpt);

// Handshake, bring-up, reset.
int mpt_wait_state(struct mpt_softc *mpt, uint32_t state);
int mpt_wait_db_int(struct mpt_softc *mpt);
int mpt_wait_db_ack(struct mpt_softc *mpt);
int mpt_send_handshake_cmd(struct mpt_softc *mpt, size_t len, void *cmd);
int mpt_recv_handshake_reply(struct mpt_softc *mpt, size_t reply_len, void *reply);
int mpt_get_iocfacts(struct mpt_softc *mpt, void *facts);
int mpt_get_portfacts(struct mpt_softc *mpt, void *facts);
int mpt_send_ioc_init(struct mpt_softc *mpt, uint32_t who);
int mpt_upload_fw(struct mpt_softc *mpt);
int mpt_soft_reset(struct mpt_softc *mpt);
int mpt_enable_diag_mode(struct mpt_softc *mpt);
void mpt_disable_diag_mode(struct mpt_softc *mpt);
void mpt_diag_outsl(struct mpt_softc *mpt, uint32_t addr, const void *data,
		    bus_size_t len);
void mpt_hard_reset(struct mpt_softc *mpt);
int mpt_check_fw_image(const uint8_t *image, uint32_t size);
int mpt_download_fw(struct mpt_softc *mpt);
int mpt_reset(struct mpt_softc *mpt, int reinit);
int mpt_configure_ioc(struct mpt_softc *mpt);
int mpt_enable_ioc(struct mpt_softc *mpt, int portenable);
void mpt_free_fw_mem(struct mpt_softc *mpt);

// Configuration pages and events.
int mpt_issue_cfg_req(struct mpt_softc *mpt, struct mpt_request *req, u_int Action,
		      u_int PageVersion, u_int PageLength, u_int PageNumber, u_int PageType,
		      uint32_t PageAddress, bus_addr_t addr, bus_size_t len, int sleep_ok,
		      int timeout_ms);
int mpt_read_cfg_header(struct mpt_softc *mpt, int PageType, int PageNumber,
			uint32_t PageAddress, void *rslt, int sleep_ok, int timeout_ms);
int mpt_read_cfg_page(struct mpt_softc *mpt, int Action, uint32_t PageAddress, void *hdr,
		      size_t len, int sleep_ok, int timeout_ms);
int mpt_write_cfg_page(struct mpt_softc *mpt, int Action, uint32_t PageAddress, void *hdr,
		       size_t len, int sleep_ok, int timeout_ms);
int mpt_config_reply_handler(struct mpt_softc *, struct mpt_request *, uint32_t, void *);
int mpt_event_reply_handler(struct mpt_softc *, struct mpt_request *, uint32_t, void *);
int mpt_core_event(struct mpt_softc *, struct mpt_request *, void *);
int mpt_read_config_info_ioc(struct mpt_softc *mpt);
void mpt_sysctl_attach(struct mpt_softc *mpt);
void mpt_fc_sysctl_attach(struct mpt_softc *mpt);
void mpt_dump_reply_frame(struct mpt_softc *mpt, void *reply_frame);

// Printers.
void mpt_prt(struct mpt_softc *mpt, const char *fmt, ...) __attribute__((format(__printf__, 2, 3)));
void mpt_prtc(struct mpt_softc *mpt, const char *fmt, ...) __attribute__((format(__printf__, 2, 3)));
const char *mpt_ioc_status(int code);
const char *mpt_ioc_function(int code);
const char *mpt_ioc_event(int code);
const char *mpt_scsi_status(int code);
const char *mpt_scsi_tm_type(int code);
const char *mpt_scsi_state(int code);
const char *mpt_ioc_diag(uint32_t code);
const char *mpt_state(uint32_t mb);
const char *mpt_who(int who_init);
void mpt_print_db(uint32_t mb);
void mpt_print_reply(void *vmsg);
void mpt_print_request(void *vreq);
void mpt_dump_sgl(void *se, int offset);
void mpt_dump_request(struct mpt_softc *mpt, struct mpt_request *req);
void mpt_dump_data(struct mpt_softc *mpt, const char *msg, void *addr, int len);
int mpt_decode_value(const struct mpt_decode_entry *table, u_int num_entries,
		     const char *name, u_int value, u_int *cur_column, u_int wrap_point);
int mpt_req_state(int state);

// PCI front end.
int mpt_pci_probe(device_t dev);
int mpt_pci_attach(device_t dev);
int mpt_pci_detach(device_t dev);
int mpt_pci_shutdown(device_t dev);
void mpt_pci_intr(void *arg);
int mpt_dma_mem_alloc(struct mpt_softc *mpt);
void mpt_dma_mem_free(struct mpt_softc *mpt);
void mpt_read_config_regs(struct mpt_softc *mpt);
void mpt_set_config_regs(struct mpt_softc *mpt);
const char *mpt_pci_desc(uint16_t device);
void mpt_pci_io_decoding(struct mpt_softc *mpt, bool on);
int mpt_pci_port_type(uint16_t device);

// CAM.
int mpt_cam_probe(struct mpt_softc *);
int mpt_cam_attach(struct mpt_softc *);
int mpt_cam_enable(struct mpt_softc *);
void mpt_cam_ready(struct mpt_softc *);
int mpt_cam_event(struct mpt_softc *, struct mpt_request *, void *);
void mpt_cam_ioc_reset(struct mpt_softc *, int);
void mpt_cam_detach(struct mpt_softc *);
void mpt_poll(struct cam_sim *sim);
void mpt_action(struct cam_sim *sim, union ccb *ccb);
void mpt_calc_geometry(union ccb *ccb);
int mpt_scsi_reply_handler(struct mpt_softc *, struct mpt_request *, uint32_t, void *);
int mpt_scsi_tmf_reply_handler(struct mpt_softc *, struct mpt_request *, uint32_t, void *);

// Transport settings.
int mpt_read_config_info_spi(struct mpt_softc *mpt);
int mpt_set_initial_config_spi(struct mpt_softc *mpt);
int mpt_update_spi_config(struct mpt_softc *mpt, int tgt);
void mpt_setwidth(struct mpt_softc *mpt, int tgt, int onoff);
void mpt_setsync(struct mpt_softc *mpt, int tgt, int period, int offset);
int mpt_get_spi_settings(struct mpt_softc *mpt, union ccb *ccb);
int mpt_read_config_info_fc(struct mpt_softc *mpt);
int mpt_set_initial_config_fc(struct mpt_softc *mpt);
int mpt_read_config_info_sas(struct mpt_softc *mpt);
int mpt_set_initial_config_sas(struct mpt_softc *mpt);
void mpt_set_transfer(struct mpt_softc *mpt, union ccb *ccb);
void mpt_get_transfer(struct mpt_softc *mpt, union ccb *ccb);
}
