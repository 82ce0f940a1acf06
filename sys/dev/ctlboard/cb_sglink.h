// The ovb board's SGLink master and the VSC devices behind its links.
#pragma once

#include <stdint.h>

#include "sys/cdefs.h"

#define SG_LINKS 3
#define SG_TYPE_SGLS 1
#define SG_TYPE_SG2P 2

struct sglink_device {
	uint32_t type;      // 0 not set, SG_TYPE_*
	uint32_t read_mode; // 0 run to completion, 1 posted read
};

// The first out-of-band PCI Express error of a link and its TLP words.
struct sg_pci_oob {
	uint32_t err;
	uint32_t rx[4];
	uint32_t tx[4];
};
static_assert(sizeof(struct sg_pci_oob) == 36, "error bits and eight TLP words");

struct cb_softc;

__BEGIN_DECLS
extern struct sglink_device sglink_devices[SG_LINKS];
extern struct sg_pci_oob sg_pci_oob_data[SG_LINKS];
extern uint32_t sg2p_pcie_ib_err_count, sg2p_pcie_oob_err_count;
extern uint32_t sglink_reads, sglink_writes, sglink_busy_loop_max, sglink_busy_loop_err,
	sglink_read_par_err;
extern uint32_t sglink_local_access;
extern uint8_t ovb_sglink_bus_busy, ovb_sglink_init_done;

// 0 or EIO (a lock held over a second fails the access).
int ovb_sglink_read_word(const char *name, int link, uint32_t address, uint32_t *result);
int ovb_sglink_write_word(const char *name, int link, uint32_t address, uint32_t value);
// A link event (0 or 1) forgets the link's type and read mode; else EINVAL.
int ovb_sglink_handle_event(int link, int event);
int ovb_sglink_set_read_mode(int link, uint32_t mode);
// A link chip's own register (the local-address form of its type).
int ovb_sglink_local(int link, uint32_t off, bool read, uint32_t *v);
void ovb_sglink_bind(struct cb_softc *sc);
int ovb_sglink_attach(void);
int ovb_vsc_attach(void);
int ovb_handle_event(int link, int event);
__END_DECLS
