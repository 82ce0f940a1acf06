// Shared frame of the control-board drivers: register-window range checks,
// the per-member signal lists and the interrupt masking rule.
#pragma once

#include <stdint.h>

#include "dev/qvthost/qvthost.h"

#ifndef NSIG
#define NSIG 32
#endif

struct proc;
struct cdev;
struct resource;
struct device;

// Register access of a window. A board simulator may stand behind every
// window (null: the window is the FPGA's memory, reached directly).
struct cb_regio {
	uint32_t (*rd)(int member, volatile uint8_t *base, uint32_t off, int width);
	void (*wr)(int member, volatile uint8_t *base, uint32_t off, int width,
		   uint32_t v);
};

// The members, in the order of the bounds table.
enum cb_member {
	CBM_OVB,
	CBM_SFCCB,
	CBM_VLTCB,
	CBM_CB,
	CBM_MCS,
	CBM_RCB,
	CBM_VUF,
	CBM_COUNT
};

// The family's PCI vendor id, a build setting.
#ifndef CB_PCI_VENDOR_ID
#define CB_PCI_VENDOR_ID 0x1E3C
#endif

// One device id a member accepts, its probe description and the board
// variant it records (-1: the member has none).
struct cb_pci_id {
	enum cb_member member;
	uint16_t device;
	const char *desc;
	int variant;
};

// The soft state every member shares; cb, mcs and vuf add their fields.
struct cb_softc {
	struct device *dev;
	struct cdev *cdev;
	struct resource *mem;
	int mem_rid;
	volatile uint8_t *regp;
	struct resource *irq;
	void *intr_cookie;
	uint32_t bst;
	uint32_t bsh;
	enum cb_member member;
	int opened;             // vuf: set by open, cleared by close
	int sig_registered;     // cb: set by the first registration
	uint8_t enable_req;     // vuf: enable-request byte
	uint8_t armed;          // vuf: armed event byte
	uint8_t events;         // vuf: events pending for the daemon (bit 0 FE, bit 1 devices)
	uint32_t dev_events;    // vuf: bits 0-3 devices 0-3, 4-5 from 0x110 bits 0-1
	uint16_t button_events; // cb: buttons the poll process saw
	int craft_ints_enabled; // cb: the GBUS sources were enabled
	uint32_t clock_events;  // cb: bits 20-23, clock interrupts of the SCGs
};

static_assert(sizeof(struct cb_sigp) == 16, "proc, mask, signo, next on i386");

__BEGIN_DECLS
extern struct cb_sigp *ovb_sigps, *cbd_sigps, *cb_sigps, *mcs_sigps, *rcb_sigps,
	*vuf_sigps;

// Range check of one transfer: 0 or EIO.
int cb_window_check(enum cb_member m, int64_t offset, int64_t length);
// Word-write alignment (ovb, vltcb, cb): 0, or EIO after logging
// "<who>: Write failed invalid offset %u len %u".
int cb_word_write_check(const char *who, uint32_t offset, uint32_t length);

// Registration of the calling process: replaces its old node.
// EINVAL for a signal outside 1..NSIG-1, ENOMEM without memory.
int cb_sigp_register(struct cb_sigp **head, struct proc *p, uint32_t mask,
		     uint32_t signo);
// Unlinks and frees the first node of p; the caller holds Giant.
void cb_sigp_remove(struct cb_sigp **head, struct proc *p);
// Posts each matching registrant's signal; returns how many were posted.
int cb_sigp_post(struct cb_sigp *head, uint32_t pending,
		 void (*post)(struct proc *p, int signo));
void cb_sigp_psignal(struct proc *p, int signo);

// The mask to write back after an interrupt: every pending source masked
// until acknowledged; byte-wide boards keep bits 6 and 7 of byte 0 set.
uint32_t cb_intr_newmask(uint32_t status, uint32_t mask, bool bytewide,
			 uint32_t *pending);

// Probe match: the identity, or null (the probe answers ENXIO).
const struct cb_pci_id *cb_pci_lookup(enum cb_member m, uint16_t vendor,
				      uint16_t device);
// The routing-engine slot (0 or 1) read from a mapped window; -1 unmapped.
int cb_re_id_at(enum cb_member m, const volatile void *regp);
// The halt register's shutdown code: 3 with power-off, else 1.
uint32_t cb_halt_code(int howto);

// Installs a member's board record in the platform slot, only after a
// successful attach; returns the attach error (or ENXIO) otherwise.
int cb_publish_board_ops(struct wek_cb_ops_t *rec, int attach_error);

extern const struct cb_regio *cb_regio;
extern struct cb_softc *ovb_softcp, *cbd_softcp, *cb_softcp, *mcs_softcp, *vuf_softcp;
extern volatile uint8_t *rcb_fpga_map;
extern int cb_opened, cb_attached, mcs_attached;
extern uint32_t ovb_type, ovb_pci_dev_id, cb_pci_dev_id;
extern int cb_hsk_type;
// cb: consecutive and absorbed GBUS failures per source (CB0, CB1, SCG A,
// SCG B, FPM).
extern uint32_t gbus_errs[5], accumulated_gbus_errs[5];
void enable_craft_interrupts(void);

// Window registers of one member's soft state.
uint32_t cb_rd(struct cb_softc *sc, uint32_t off, int width);
void cb_wr(struct cb_softc *sc, uint32_t off, int width, uint32_t v);
// Board attach frame (every member): 0 or the attach error.
int cb_attach_member(struct device *dev, enum cb_member m);
int cb_probe_member(struct device *dev, enum cb_member m);
// The halt code at shutdown (shutdown_post_sync).
void cb_halt_at_shutdown(void *arg, int howto);

void *ovb_get_regp(void);
void *cbd_get_regp(void);
void *cb_get_regp(void);
void *mcs_get_regp(void);
void *rcb_get_regp(void);
void *vuf_get_regp(void);
void *sfccb_get_regp(void);
void *vltcb_get_regp(void);
int ovb_get_type(void);
void ovb_set_type(int t);
void ovb_decide_pci_fix(void);
int cb_hsk_get_type(void);
void cb_hsk_set_type(int t);
void ovb_avoid_fpga_pci_hang(void);
void rcb_avoid_fpga_pci_hang(void);
int ovb_check_8354_ge_phy_pll_lock(void);
// Reset pulses: set the bits, wait, clear them.
void ovb_reset_device(uint32_t bits);
void sfccb_reset_device(uint32_t bits);
void vltcb_reset_device(uint32_t bits);
void rcb_reset_device(uint32_t bits);
void ovb_init_8354_ge_phy(void);
void sfccb_init_8354_ge_phy(void);
// shutdown_post_sync: the halt code into the board's halt register.
void ovb_re_halt_poweroff(void *arg, int howto);
void sfccb_re_halt_poweroff(void *arg, int howto);
void vltcb_re_halt_poweroff(void *arg, int howto);
void rcb_re_halt_poweroff(void *arg, int howto);
void cb_re_halt_poweroff(void *arg, int howto);
// Probe of the cbd members: the device id first, then the vendor.
int cbd_probe(struct device *dev, uint16_t device_id);
// The enhanced ovb's clock chip at attach: 0, or -1 after the attach's
// failure message (attach goes on).
int ovb_attach_zl30143(void);
int sfccb_check_8354_ge_phy_pll_lock(void);

// process_exit handlers of the members.
void ovbremove_sigp(void *arg, struct proc *p);
void cbdremove_sigp(void *arg, struct proc *p);
void cbremove_sigp(void *arg, struct proc *p);
void mcsremove_sigp(void *arg, struct proc *p);
void rcbremove_sigp(void *arg, struct proc *p);
void vufremove_sigp(void *arg, struct proc *p);
__END_DECLS
