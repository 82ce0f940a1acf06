#pragma once
// The control-board members' table (cb_regs.cc): one row per member gives
// its status and mask registers, its command numbers, how its node moves
// bytes and the bridge its writes are flushed through. The register
// access below every member file reads it; the frame above (cb_dev.cc)
// runs the nodes and the interrupt from it.

#include "dev/ctlboard/ctlboard.h"

struct pci_cfg;

// One piece of a status or mask word: register, width in bytes, and the
// bit of the word where the register's bit 0 lands.
struct cb_piece {
	uint16_t off;
	uint8_t width;
	uint8_t shift;
};

enum cb_xfer { XF_BYTECOPY, XF_WORDWRITE, XF_WORDXFER };

struct cb_member_desc {
	const char *name;      // node and log prefix
	const char *bridge_tag; // "OVBC"...; null: no bridge walk
	struct cb_sigp **sigps;
	struct cb_softc **softcp;
	cb_piece status[3];
	cb_piece mask[3];
	int npieces;
	bool bytewide;
	u_long ioc_status[2];
	u_long ioc_ack;
	u_long ioc_sigp;
	u_long ioc_mask_rd;
	u_long ioc_mask_wr;
	u_long ioc_status_wr;
	int unknown_errno;
	cb_xfer rd, wr;
	const char *write_who;  // word writes: the routine named in messages
	bool open_needs_softc;
	struct pci_cfg **bridge; // the flush target, when the member keeps one
	uint8_t *devsw_installed;
};

extern const cb_member_desc cb_members[CBM_COUNT];

// Whether a member's register writes are followed by a bridge read, and
// the read itself.
bool cb_flushes(enum cb_member m);
void cb_flush(struct cb_softc *sc);
extern "C" void cb_wr_flush(struct cb_softc *sc, uint32_t off, int width, uint32_t v);
extern "C" void cb_flush_sc(struct cb_softc *sc);
// One reset pulse: set the bits, wait, clear them; widths 1 or 4.
void cb_pulse(struct cb_softc *sc, uint32_t reg, int width, uint32_t bits, int delay_us);
