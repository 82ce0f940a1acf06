#pragma once
// The ATA driver's shared records: channels, devices, requests and the
// transfer-mode numbers, the register access of a channel, and the calls
// between the channel framework, the chip code and the request queue.

#include <stdint.h>

#include "i386/include/bus.h"
#include "sys/bus.h"
#include "sys/bus_dma.h"
#include "sys/callout.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/rman.h"
#include "sys/sema.h"
#include "sys/taskqueue.h"
#include "sys/time.h"
#include "dev/ata/ata_if.h"

// Register slots of a channel.
enum {
	ATA_DATA = 0,
	ATA_FEATURE = 1,
	ATA_COUNT = 2,
	ATA_SECTOR = 3,
	ATA_CYL_LSB = 4,
	ATA_CYL_MSB = 5,
	ATA_DRIVE = 6,
	ATA_COMMAND = 7,
	ATA_ERROR = 8,
	ATA_IREASON = 9,
	ATA_STATUS = 10,
	ATA_ALTSTAT = 11,
	ATA_CONTROL = 12,
	ATA_SSTATUS = 13,
	ATA_SERROR = 14,
	ATA_SCONTROL = 15,
	ATA_SACTIVE = 16,
	ATA_BMCMD_PORT = 17,
	ATA_BMDEVSPEC_0 = 18,
	ATA_BMSTAT_PORT = 19,
	ATA_BMDEVSPEC_1 = 20,
	ATA_BMDTP_PORT = 21,
	ATA_IDX_ADDR = 22,
	ATA_RES_SPARE = 23,
	ATA_MAX_RES = 24,
};

// Transfer modes.
enum : int {
	ATA_MODE_UNSUPPORTED = -1,
	ATA_PIO0 = 0x08,
	ATA_PIO1 = 0x09,
	ATA_PIO2 = 0x0a,
	ATA_PIO3 = 0x0b,
	ATA_PIO4 = 0x0c,
	ATA_PIO_MAX = 0x0f,
	ATA_WDMA0 = 0x20,
	ATA_WDMA1 = 0x21,
	ATA_WDMA2 = 0x22,
	ATA_UDMA0 = 0x40,
	ATA_UDMA1 = 0x41,
	ATA_UDMA2 = 0x42,
	ATA_UDMA3 = 0x43,
	ATA_UDMA4 = 0x44,
	ATA_UDMA5 = 0x45,
	ATA_UDMA6 = 0x46,
	ATA_SA150 = 0x47,
	ATA_SA300 = 0x48,
	ATA_DMA_MAX = 0x4f,
	ATA_USB = 0x80,
	ATA_USB1 = 0x81,
	ATA_USB2 = 0x82,
	ATA_MODE_MASK = 0x0f,
	ATA_DMA_MASK = 0xf0,
};

// Channel flags, present devices and states.
enum {
	ATA_CH_NO_SLAVE = 0x01,
	ATA_CH_PIO16 = 0x02,
	ATA_CH_ATAPI_DMA_RO = 0x04,
	ATA_CH_NO_48BIT_DMA = 0x08,
	ATA_CH_ALWAYS_DMASTAT = 0x10,
};
enum {
	ATA_ATA_MASTER = 0x1,
	ATA_ATA_SLAVE = 0x2,
	ATA_ATAPI_MASTER = 0x4,
	ATA_ATAPI_SLAVE = 0x8,
};
enum { ATA_STATE_IDLE = 0, ATA_STATE_ACTIVE = 1, ATA_STATE_STALL = 2 };
enum { ATA_LOCK_TAKE = 1, ATA_LOCK_RELEASE = 2, ATA_LOCK_QUERY = 4 };
enum { ATA_MASTER = 0x00, ATA_SLAVE = 0x10 };
enum {
	ATA_D_USE_CHS = 0x0001,
	ATA_D_MEDIA_CHANGED = 0x0002,
	ATA_D_48BIT_ACTIVE = 0x0008,
	ATA_D_SLOW_PIO_WRITE = 0x9000,
};
// Transaction step results.
enum { ATA_TX_CONTINUES = 0, ATA_TX_FINISHED = 1 };

// Status, error and control register bits.
enum : uint8_t {
	ATA_S_ERROR = 0x01,
	ATA_S_INDEX = 0x02,
	ATA_S_CORR = 0x04,
	ATA_S_DRQ = 0x08,
	ATA_S_DSC = 0x10,
	ATA_S_DWF = 0x20,
	ATA_S_READY = 0x40,
	ATA_S_BUSY = 0x80,
	ATA_E_ILI = 0x01,
	ATA_E_NM = 0x02,
	ATA_E_ABORT = 0x04,
	ATA_E_MCR = 0x08,
	ATA_E_IDNF = 0x10,
	ATA_E_MC = 0x20,
	ATA_E_UNC = 0x40,
	ATA_E_ICRC = 0x80,
	ATA_SK_MASK = 0xf0,
	ATA_I_CMD = 0x01,
	ATA_I_IN = 0x02,
	ATA_A_IDS = 0x02,
	ATA_A_RESET = 0x04,
	ATA_A_4BIT = 0x08,
	ATA_A_HOB = 0x80,
	ATA_D_LBA = 0x40,
	ATA_D_IBM = 0xa0,
	ATA_BMSTAT_ACTIVE = 0x01,
	ATA_BMSTAT_ERROR = 0x02,
	ATA_BMSTAT_INTERRUPT = 0x04,
	ATA_BMSTAT_MASK = 0x07,
	ATA_BMCMD_START_STOP = 0x01,
	ATA_BMCMD_WRITE_READ = 0x08,
};

// Request flags.
enum : uint32_t {
	ATA_R_CONTROL = 0x1,
	ATA_R_READ = 0x2,
	ATA_R_WRITE = 0x4,
	ATA_R_ATAPI = 0x8,
	ATA_R_DMA = 0x10,
	ATA_R_QUIET = 0x20,
	ATA_R_TIMEOUT = 0x40,
	ATA_R_ORDERED = 0x100,
	ATA_R_AT_HEAD = 0x200,
	ATA_R_REQUEUE = 0x400,
	ATA_R_THREAD = 0x800,
	ATA_R_DIRECT = 0x1000,
	ATA_R_POLL_DONE = 0x1000000,
	ATA_R_DEBUG = 0x10000000,
	ATA_R_DANGER1 = 0x20000000, // the issuer gave up and completed it itself
	ATA_R_DANGER2 = 0x40000000, // completed once after that: the next completion frees it
	ATA_R_ZOMBIE_PENDING = ATA_R_DANGER1,
	ATA_R_ZOMBIE = ATA_R_DANGER2,
};

struct ata_request;
struct ata_composite;
struct bio;
struct sysctl_req;

struct ata_resource {
	struct resource *res;
	int offset;
};
static_assert(sizeof(struct ata_resource) == 8);

// The channel's DMA engine: tags, the descriptor table, the data map and
// the work area of controllers that keep command structures in memory.
enum { ATA_DMA_READ = 0x01, ATA_DMA_LOADED = 0x02, ATA_DMA_ACTIVE = 0x04 };
enum { ATA_DMA_ENTRIES = 256, ATA_DMA_EOT = (int)0x80000000, ATA_DMA_WORK_BYTES = 8192 };
struct ata_dmaslot;
struct ata_dma {
	void *work;		      // work area, virtual
	bus_addr_t work_bus;	      // and bus address
	uint32_t alignment, boundary, segsize, max_iosize;
	uint32_t flags;
	bus_dma_tag_t dmatag;
	bus_dma_tag_t sg_tag;	      // descriptor table
	bus_dmamap_t sg_map;
	void *sg;
	bus_addr_t sg_bus;
	bus_dma_tag_t data_tag;
	bus_dmamap_t data_map;
	bus_dma_tag_t work_tag;
	bus_dmamap_t work_map;
	uint32_t cur_iosize;	      // the loaded request's length, 0 when none
	int (*alloc)(device_t dev);
	void (*free)(device_t dev);
	void (*fill_table)(void *xsc, bus_dma_segment_t *segs, int nsegs, int error);
	int (*load)(device_t dev, void *data, uint32_t count, int dir, void *addr,
		    int *nsegs);
	int (*unload)(device_t dev);
	int (*start)(device_t dev);
	int (*stop)(device_t dev);
	void (*reset)(device_t dev);
};

struct ata_channel {
	device_t dev;
	int unit;
	struct ata_resource regs[ATA_MAX_RES];
	struct resource *irq_res;
	void *irq_cookie;
	struct {
		int (*status)(device_t dev);
		int (*begin_transaction)(struct ata_request *request);
		int (*end_transaction)(struct ata_request *request);
		int (*command)(struct ata_request *request);
	} hw;
	struct ata_dma *dma;
	int flags;
	int devices;
	struct mtx state_lock;
	int state;
	struct mtx queue_lock;
	TAILQ_HEAD(, ata_request) queue;
	struct ata_request *running;
	struct ata_request *freezepoint; // sorting never passes it
	int polled;			 // issuers poll for ATA_R_POLL_DONE
	// The channel's own re-initialisation and interrupt routine, which the
	// queue below it takes after a time-out and polls while the system
	// dumps; set by ata_attach.
	int (*reinit)(device_t dev);
	int (*interrupt)(void *data);
};

struct ata_device {
	device_t dev;
	int unit;
	uint16_t identify_data[256]; // strings cleaned
	int identified;
	int mode;
	int max_iosize;
	int flags;
};
static_assert(sizeof(struct ata_device) == 536);
static_assert(offsetof(struct ata_device, identify_data) == 8);

// IDENTIFY words and string fields (byte offsets).
enum {
	ATA_ID_CONFIG = 0,
	ATA_ID_SERIAL = 20,
	ATA_ID_REVISION = 46,
	ATA_ID_MODEL = 54,
	ATA_ID_SERIAL_LEN = 20,
	ATA_ID_REVISION_LEN = 8,
	ATA_ID_MODEL_LEN = 40,
};

struct ata_request {
	device_t dev;
	device_t parent;
	union {
		struct {
			uint8_t command;
			uint16_t feature;
			uint16_t count;
			uint64_t lba;
		} ata;
		struct {
			uint8_t ccb[16];
			uint8_t sense[18];
			uint8_t saved_cmd;
		} atapi;
	} u;
	uint8_t status;
	uint8_t error;
	uint8_t dmastat;
	uint32_t bytecount;
	uint32_t transfersize;
	caddr_t data;
	uint32_t flags;
	uint32_t donecount;
	int result;
	void (*callback)(struct ata_request *request);
	int retries;
	int timeout;
	struct callout callout;
	TAILQ_ENTRY(ata_request) chain;
	struct sema done;	       // "ATA request done", for synchronous issuers
	struct task task;
	struct bio *bio;
	struct ata_composite *composite;
	int this_;		       // index in the composite
	// A request its issuer gave up on: the last of the issuer and the
	// late completion frees it and the buffer the device may still fill.
	int zombie_state;
	void *zombie_buf;
	struct malloc_type *zombie_type;
};

// A split request's parts (the request half of the driver runs them).
struct ata_composite {
	struct mtx lock;
	uint32_t rd_needed, rd_done, wr_needed, wr_depend, wr_done;
	struct ata_request *request[32];
	caddr_t data_1;
};

// User requests: one command on a device, and a channel's device list.
enum { ATA_CMD_CONTROL = 0x1, ATA_CMD_READ = 0x2, ATA_CMD_WRITE = 0x4, ATA_CMD_ATAPI = 0x8 };
struct ata_ioc_request {
	union {
		struct {
			uint8_t command;
			uint8_t feature;
			uint16_t spare;
			uint64_t lba;
			uint16_t count;
		} ata;
		struct {
			uint8_t ccb[16];
			uint8_t sense[18];
		} atapi;
	} u;
	caddr_t data;
	int count;
	int flags;
	int timeout;
	int error;
};
static_assert(offsetof(struct ata_ioc_request, u.ata.feature) == 1);
static_assert(offsetof(struct ata_ioc_request, u.ata.lba) == 4);
static_assert(offsetof(struct ata_ioc_request, u.ata.count) == 12);
static_assert(offsetof(struct ata_ioc_request, u.atapi.sense) == 16);
static_assert(offsetof(struct ata_ioc_request, data) == 36);
static_assert(offsetof(struct ata_ioc_request, count) == 40);
static_assert(offsetof(struct ata_ioc_request, flags) == 44);
static_assert(offsetof(struct ata_ioc_request, timeout) == 48);
static_assert(offsetof(struct ata_ioc_request, error) == 52);
static_assert(sizeof(struct ata_ioc_request) == 56);

struct ata_ioc_devices {
	int channel;
	char name[2][32];
	uint8_t params[2][512];
};
static_assert(sizeof(struct ata_ioc_devices) == 1092);

// Per-device ioctls.
#define IOCATAREQUEST 0xc0386164ul
#define IOCATAGPARM 0x42006165ul
#define IOCATAGMODE 0x40046166ul
#define IOCATASMODE 0x80046167ul
// "/dev/ata" ioctls.
#define IOCATAGMAXCHANNEL 0x40046101ul
#define IOCATAREINIT 0x80046102ul
#define IOCATAATTACH 0x80046103ul
#define IOCATADETACH 0x80046104ul
#define IOCATADEVICES 0xc4446105ul
#define IOCATACPLDREAD 0xc00c6168ul
#define IOCATACPLDWRITE 0xc00c6169ul

MALLOC_DECLARE(M_ATA);

// Register access through a channel's slot table.
static inline uint32_t ata_idx_in(struct ata_channel *ch, int idx, int width)
{
	struct ata_resource *r = &ch->regs[idx];
	bus_space_tag_t t = rman_get_bustag(r->res);
	bus_space_handle_t h = rman_get_bushandle(r->res);
	if (width == 1)
		return bus_space_read_1(t, h, r->offset);
	if (width == 2)
		return bus_space_read_2(t, h, r->offset);
	return bus_space_read_4(t, h, r->offset);
}
static inline void ata_idx_out(struct ata_channel *ch, int idx, int width, uint32_t v)
{
	struct ata_resource *r = &ch->regs[idx];
	bus_space_tag_t t = rman_get_bustag(r->res);
	bus_space_handle_t h = rman_get_bushandle(r->res);
	if (width == 1)
		bus_space_write_1(t, h, r->offset, (uint8_t)v);
	else if (width == 2)
		bus_space_write_2(t, h, r->offset, (uint16_t)v);
	else
		bus_space_write_4(t, h, r->offset, v);
}
#define ATA_IDX_INB(ch, idx) ata_idx_in(ch, idx, 1)
#define ATA_IDX_INL(ch, idx) ata_idx_in(ch, idx, 4)
#define ATA_IDX_OUTB(ch, idx, v) ata_idx_out(ch, idx, 1, v)
#define ATA_IDX_OUTL(ch, idx, v) ata_idx_out(ch, idx, 4, v)

__BEGIN_DECLS
extern int ata_dma_enabled;   // hw.ata.ata_dma
extern int atapi_dma_enabled; // hw.ata.atapi_dma
extern int ata_wc;	      // hw.ata.wc

const char *ata_mode2str(int mode);
int ata_pmode(const uint16_t *param);
int ata_wmode(const uint16_t *param);
int ata_umode(const uint16_t *param);
int ata_limit_mode(device_t dev, int mode, int maxmode);
void ata_modify_if_48bit(struct ata_request *request);
void ata_default_registers(device_t dev);
// The task-file registers over the 8-port window io and the control port
// (resource 1, at ctl_offset in it); the window is released on failure.
int ata_taskfile_registers(device_t dev, struct resource *io, int ctl_offset);
void ata_udelay(int interval);
void btrim(char *buf, int len);
void bpack(char *buf, int len);
int ata_param_clean(struct ata_device *atadev);
int ata_dma_wish(struct ata_channel *ch, struct ata_device *atadev);
int ata_getparam(struct ata_device *atadev, int init);
int ata_identify(device_t dev);
int ata_probe(device_t dev);
int ata_attach(device_t dev);
int ata_detach(device_t dev);
int ata_reinit(device_t dev);
int ata_suspend(device_t dev);
int ata_resume(device_t dev);
int ata_interrupt(void *data);
device_t ata_add_child(device_t parent, struct ata_device *atadev, int unit);
int ata_device_ioctl(device_t dev, u_long cmd, caddr_t data);
extern devclass_t ata_devclass;
extern int (*ata_raid_ioctl_func)(u_long cmd, caddr_t data);
extern int (*qelk_cpld_read32)(void *arg);
extern int (*qelk_cpld_write32)(void *arg);
void ata_boot_attach(void *arg);
int ata_module_event_handler(struct module *mod, int what, void *arg);
extern struct intr_config_hook *ata_delayed_attach;
// The logical unit of a child's disk, -1 when the child is no disk (the
// disk driver's, in ata-disk-state.cc).
int ata_disk_lun(device_t dev) __weak_symbol;
extern struct uma_zone *ata_request_zone;
extern struct uma_zone *ata_composite_zone;

// The request queue, transactions, DMA and the PCI front end: provided by
// the request half of the driver; weak until it is linked in.
int ata_queue_request(struct ata_request *request) __weak_symbol;
void ata_start(device_t dev) __weak_symbol;
void ata_finish(struct ata_request *request) __weak_symbol;
void ata_timeout(struct ata_request *request) __weak_symbol;
int ata_controlcmd(device_t dev, uint8_t command, uint16_t feature, uint64_t lba,
		   uint16_t count) __weak_symbol;
void ata_generic_reset(device_t dev) __weak_symbol;
int ata_generic_command(struct ata_request *request) __weak_symbol;
void ata_generic_hw(device_t dev) __weak_symbol;
void ata_pci_hw(device_t dev) __weak_symbol;
int ata_pci_allocate(device_t dev) __weak_symbol;
int ata_pci_status(device_t dev) __weak_symbol;
void ata_dmainit(device_t dev) __weak_symbol;
void ata_pci_dmainit(device_t dev) __weak_symbol;
const char *ata_cmd2str(struct ata_request *request) __weak_symbol;
const char *ata_skey2str(uint8_t skey);
int ata_atapicmd(device_t dev, uint8_t *ccb, caddr_t data, int count, int flags, int timeout);
void ata_completed(void *context, int dummy);
void ata_fail_requests(device_t dev);
int ata_begin_transaction(struct ata_request *request);
int ata_end_transaction(struct ata_request *request);
int ata_generic_status(device_t dev);
int ata_wait(struct ata_channel *ch, struct ata_device *atadev, uint8_t mask);
void ata_pio_read(struct ata_request *request, int length);
void ata_pio_write(struct ata_request *request, int length);
int ata_dmaalloc(device_t dev);
void ata_dmafree(device_t dev);
int ata_dmaload(device_t dev, void *addr, uint32_t count, int dir, void *dmatab, int *nsegs);
int ata_dmaunload(device_t dev);
void ata_dmasetprd(void *xsc, bus_dma_segment_t *segs, int nsegs, int error);
void ata_dmasetupc_cb(void *xsc, bus_dma_segment_t *segs, int nsegs, int error);
uint64_t ata_get_lba(struct ata_request *request);
// The issuer's end of a synchronous request: frees it and `buf` (of
// `type`), or leaves both to the late completion of a zombie.
void ata_request_release(struct ata_request *request, void *buf,
			 struct malloc_type *type) __weak_symbol;
void ad_controlcmd_done(struct ata_request *request);

// The disk driver.
struct disk;
struct thread;
int ad_version(uint16_t version);
int ad_probe(device_t dev);
int ad_attach(device_t dev);
int ad_detach(device_t dev);
int ad_shutdown(device_t dev);
int ad_reinit(device_t dev);
void ad_init(device_t dev, int full);
void ad_describe(device_t dev);
void ad_split_model(const char *model, char *vendor, size_t vlen, char *product, size_t plen);
void ad_geometry(const uint16_t *param, uint64_t *capacity, uint8_t *heads, uint8_t *sectors,
		 int *use_chs);
int ad_open(struct disk *dp);
int ad_close(struct disk *dp);
void ad_strategy(struct bio *bp);
void ad_done(struct ata_request *request);
int ad_ioctl(struct disk *dp, u_long cmd, void *data, int flag, struct thread *td);
int ad_dump(void *arg, void *virtual_, vm_offset_t physical, off_t offset, size_t length);
extern void (*ad_set_led)(int unit, int state);
struct disk *ad_get_disk(device_t dev); // the disk-class record of an "ad"
MALLOC_DECLARE(M_ATADMA);

// The PCI controller and channel drivers, the ISA channel.
int ata_pci_probe(device_t dev);
int ata_pci_attach(device_t dev);
int ata_pci_detach(device_t dev);
int ata_pci_dmastart(device_t dev);
int ata_pci_dmastop(device_t dev);
void ata_pci_dmareset(device_t dev);
int ata_pcichannel_probe(device_t dev);
int ata_pcichannel_attach(device_t dev);
int ata_pcichannel_detach(device_t dev);
int ata_pcichannel_locking(device_t dev, int mode);
void ata_pcichannel_reset(device_t dev);
void ata_pcichannel_setmode(device_t parent, device_t dev);
int ata_isa_probe(device_t dev);
void ata_sort_queue(struct ata_channel *ch, struct ata_request *request);
extern int ata_delay_select; // hw.re.ata_delay_select
extern int ata_prof;	      // kern.ataprof

// Per-disk statistics of the first three disks.
struct ata_stat_rec {
	uint8_t present;
	uint64_t r_success, w_success, c_success;
	uint32_t r_intr_timeout, w_intr_timeout, c_intr_timeout;
	uint32_t r_fail, w_fail, c_fail;
	uint64_t r_dma_reqs, w_dma_reqs;
	uint64_t r_pio_reqs, w_pio_reqs;
	uint64_t direct_reqs;
	uint32_t requed_reqs, retry_fail_reqs, reinit_fail, invalid_device, inv_bio_err;
	uint32_t soft_err, abort_err, ucrc_err, dma_err;
	uint32_t illen_err, nomedia_err, mcr_err, id_err, mc_err, uncorr_err;
	uint32_t transxn_err;
	struct timeval r_samples[5], w_samples[5], c_samples[5];
	struct timeval r_max, w_max, c_max;
	uint32_t busy_timeout, cmd_issue_err, dma_load_err, dma_start_err;
	uint8_t r_idx, w_idx, c_idx;
	struct timeval start, end;
};
enum { ATA_STATS_UNITS = 3 };
extern struct ata_stat_rec ata_stats[ATA_STATS_UNITS];
// The record of a request's device, none for units 3 and above.
struct ata_stat_rec *ata_stats_of(device_t dev);
// sreq: a sysctl request (lines go to its output) or none (to the log).
int ata_dump_stats(struct sysctl_req *sreq, int to_req);
// A response time into the direction's ring and maximum.
void ata_stats_sample(struct ata_stat_rec *st, int dir, const struct timeval *tv);
void ata_stats_fail(struct ata_stat_rec *st, int dir);
void ata_stats_timeout(struct ata_stat_rec *st, int dir);
int ata_stats_dir(const struct ata_request *request); // 0 read, 1 write, 2 other
// printf with the kernel's %b bit-name conversion (no format checking).
void ata_printb(const char *fmt, ...);
__END_DECLS
