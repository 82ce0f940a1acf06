#pragma once
// The IPMI system-interface driver: the request queue shared by the KCS
// and SMIC transports, the "ipmi%d" node and the SMBIOS type-38 reader.

#include "sys/types.h"
#include "sys/queue.h"

#ifndef IPMI_PURE
#include "sys/bus.h"
#include "sys/condvar.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/selinfo.h"
#endif

// Address byte of a request: network function << 2 | LUN; the reply's is
// the request's + 4. The driver's own requests use the application
// function.
#define IPMI_ADDR(netfn, lun) ((uint8_t)((netfn) << 2 | (lun)))
#define IPMI_REPLY_ADDR(a) ((uint8_t)((a) + 4))
#define IPMI_APP_REQUEST 0x06

#define IPMI_GET_DEVICE_ID 0x01
#define IPMI_RESET_WDOG 0x22
#define IPMI_SET_WDOG 0x24
#define IPMI_GET_WDOG 0x25
#define IPMI_CLEAR_FLAGS 0x30
#define IPMI_GET_MSG_FLAGS 0x31
#define IPMI_GET_CHANNEL_INFO 0x42

// Interface description (SMBIOS type 38), all zero when none exists.
#define KCS_MODE 1
#define SMIC_MODE 2
#define BT_MODE 3
#define SSIF_MODE 4

struct ipmi_get_info {
	int iface_type;
	uint64_t address;
	int offset;     // register spacing
	int io_mode;    // 1 I/O ports, 0 memory
	int irq;
};

__BEGIN_DECLS
// The type-38 structure p (formatted length p[1]) into info.
void smbios_t38_proc_info(const uint8_t *p, struct ipmi_get_info *info);
// The structure table (len bytes, at most n structures): the type-38
// description into info; the walk never leaves the table.
void smbios_run_table(const uint8_t *table, size_t len, int n, struct ipmi_get_info *info);
// The entry point in a BIOS area (16-byte steps, checksummed); 1 and the
// table's address, length and count when found.
int ipmi_smbios_entry(const uint8_t *area, size_t len, uint32_t *table_pa,
		      uint16_t *table_len, uint16_t *nstruct);
__END_DECLS

#ifndef IPMI_PURE

struct ipmi_softc;
struct ipmi_device;

struct ipmi_request {
	TAILQ_ENTRY(ipmi_request) ir_link;
	struct ipmi_device *ir_owner;   // null: the driver's own
	uint8_t *ir_request;
	size_t ir_requestlen;
	uint8_t *ir_reply;
	size_t ir_replybuflen;
	int ir_replylen;                // what the BMC sent, may exceed the buffer
	int ir_error;
	long ir_msgid;
	uint8_t ir_addr;
	uint8_t ir_command;
	uint8_t ir_compcode;
	uint8_t ir_queued;              // on the pending queue
	uint8_t ir_done;                // a driver request the worker finished
	uint8_t ir_abandoned;           // its waiter gave up: the worker frees it
};

TAILQ_HEAD(ipmi_reqq, ipmi_request);

struct ipmi_device {
	TAILQ_ENTRY(ipmi_device) ipmi_link;
	struct ipmi_reqq ipmi_completed_requests;
	struct selinfo ipmi_select;
	struct ipmi_softc *ipmi_softc;
	struct cdev *ipmi_cdev;
	int ipmi_open;
	int ipmi_closing;
	int ipmi_requests;
	uint8_t ipmi_address;
	uint8_t ipmi_lun;
};

struct ipmi_softc {
	device_t ipmi_dev;
	int ipmi_io_rid;
	int ipmi_io_type;
	struct resource *ipmi_io_res[3];
	int ipmi_io_spacing;
	int ipmi_irq_rid;
	struct resource *ipmi_irq_res;
	void *ipmi_irq;
	int ipmi_detaching;
	struct ipmi_device ipmi_idev;
	struct ipmi_reqq ipmi_pending_requests;
	eventhandler_tag ipmi_watchdog_tag;
	struct intr_config_hook ipmi_ich;
	struct mtx ipmi_lock;
	struct cv ipmi_request_added;
	struct proc *ipmi_kthread;
	driver_intr_t *ipmi_intr;
	int (*ipmi_startup)(struct ipmi_softc *);
	int (*ipmi_enqueue_request)(struct ipmi_softc *, struct ipmi_request *);
	int ipmi_lock_inited;
};

#define IPMI_LOCK(sc) mtx_lock(&(sc)->ipmi_lock)
#define IPMI_UNLOCK(sc) mtx_unlock(&(sc)->ipmi_lock)

__BEGIN_DECLS
extern int ipmi_attached;
extern int ipmi_startup_complete;

struct ipmi_request *ipmi_alloc_request(struct ipmi_device *dev, long msgid, uint8_t addr,
					uint8_t command, size_t requestlen, size_t replylen);
void ipmi_free_request(struct ipmi_request *req);
int ipmi_attach(device_t dev);
int ipmi_detach(device_t dev);
void ipmi_release_resources(device_t dev);
// After EWOULDBLOCK the request belongs to the driver: the caller must
// not touch or free it.
int ipmi_submit_driver_request(struct ipmi_softc *sc, struct ipmi_request *req, int timo);
int ipmi_polled_enqueue_request(struct ipmi_softc *sc, struct ipmi_request *req);
struct ipmi_request *ipmi_dequeue_request(struct ipmi_softc *sc);
void ipmi_complete_request(struct ipmi_softc *sc, struct ipmi_request *req);
void ipmi_polled_worker(struct ipmi_softc *sc, bool (*transact)(struct ipmi_softc *,
								  struct ipmi_request *));
int ipmi_set_watchdog(struct ipmi_softc *sc, u_int sec);
void ipmi_wd_event(void *arg, u_int cmd, int *error);
int ipmi_unload(void);

int ipmi_kcs_attach(struct ipmi_softc *sc);
int ipmi_kcs_probe_align(struct ipmi_softc *sc);
int ipmi_smic_attach(struct ipmi_softc *sc);
// One polled write-then-read transaction: 1 done, 0 failed (logged).
int kcs_polled_request(struct ipmi_softc *sc, struct ipmi_request *req);
int smic_polled_request(struct ipmi_softc *sc, struct ipmi_request *req);
int ipmi_smbios_identify(struct ipmi_get_info *info);

// PCI functions whose interface the SMBIOS describes, ended by vendor 0.
struct ipmi_ident {
	uint16_t vendor, device;
	const char *desc;
};
extern const struct ipmi_ident ipmi_identifiers[];
// The table's description for these ids, or null.
const char *ipmi_pci_match(uint16_t vendor, uint16_t device);
int ipmi_pci_probe(device_t dev);
int ipmi_pci_attach(device_t dev);
int ipmi2_pci_probe(device_t dev);
int ipmi2_pci_attach(device_t dev);
void ipmi_smbios_probe(struct ipmi_get_info *info);
__END_DECLS

// Register n: its own resource, or n * spacing into the first.
uint8_t ipmi_inb(struct ipmi_softc *sc, int reg);
void ipmi_outb(struct ipmi_softc *sc, int reg, uint8_t v);

#endif
