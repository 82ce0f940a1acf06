#pragma once
// Intel 8255x driver: identification rows, the configuration-change
// request it reads, and the node's diagnostic ioctls (group 'z').

#include "dev/fxp/if_fxpvar.h"
#include "sys/ioccom.h"

struct fxp_ident {
	uint16_t devid;
	int16_t revid;             // -1: any revision
	const char *name;
};
#define FXP_IDENT_ROWS 44      // 43 rows and the end row

// The media-options record of a configuration change.
struct fxp_media_opts {
	uint64_t speed;
	uint32_t mtu;
	uint8_t opt1;
	uint8_t duplex;
	uint8_t opt2;
	uint8_t opt3;
	uint16_t mopt;
};

// The configuration-change request; the flags sit where the interface
// layer's own change record keeps them.
struct fxp_ifd_req {
	const struct fxp_media_opts *media;   // none: unchanged
	const uint8_t *sdl;                   // link-level address record, none: unchanged
	uint8_t pad0[12];
	void *reserved;                       // must be empty
	uint32_t flags;
	uint32_t snmp;                        // 0: unchanged
	uint8_t pad1[28];
};
static_assert(sizeof(void *) != 4 || offsetof(struct fxp_ifd_req, flags) == 24);
static_assert(sizeof(void *) != 4 || sizeof(struct fxp_ifd_req) == 60);

struct nicdiag_rw {
	uint32_t reg;
	uint32_t value;
};
struct nicdiag_mode {
	uint32_t on;
};
struct nicdiag_send {
	uint32_t sendbuf;
	uint32_t recvbuf;
	uint32_t count;
};
struct nicdiag_dest {
	uint8_t addr[6];
};
static_assert(sizeof(struct nicdiag_send) == 12);
static_assert(sizeof(struct nicdiag_dest) == 6);

#define NICDIAG_CFG_READ _IOWR('z', 1, struct nicdiag_rw)
#define NICDIAG_CFG_WRITE _IOW('z', 2, struct nicdiag_rw)
#define NICDIAG_REG_READ _IOWR('z', 3, struct nicdiag_rw)
#define NICDIAG_REG_WRITE _IOW('z', 4, struct nicdiag_rw)
// NIC memory (BCM5700 only).
#define NICDIAG_MEM_READ _IOWR('z', 5, struct nicdiag_rw)
#define NICDIAG_MEM_WRITE _IOW('z', 6, struct nicdiag_rw)
#define NICDIAG_LOOPBACK_MODE _IOW('z', 7, struct nicdiag_mode)
#define NICDIAG_LOOPBACK_SEND _IOW('z', 8, struct nicdiag_send)
#define NICDIAG_RESET _IO('z', 9)
#define NICDIAG_EXTERNAL_MODE _IOW('z', 10, struct nicdiag_mode)
#define NICDIAG_EXTERNAL_SEND _IOW('z', 11, struct nicdiag_send)
#define NICDIAG_SET_DEST _IOW('z', 12, struct nicdiag_dest)

// What attach reads of the PCI configuration.
struct fxp_pci_ids {
	uint16_t vendor, device, subvendor, subdevice;
	int revision;
	uint16_t command;
	uint8_t cachelnsz;
};

__BEGIN_DECLS
int fxp_attach_core(struct fxp_softc *sc, const struct fxp_pci_ids *ids);
void fxp_attach_finish(struct fxp_softc *sc, int unit);
void fxp_release(struct fxp_softc *sc);
extern const struct fxp_ident fxp_ident_table[FXP_IDENT_ROWS];
const struct fxp_ident *fxp_ident_lookup(uint16_t vendor, uint16_t device, int revision);
void fxp_ifd_fill(struct fxp_softc *sc, int unit);
// The bus half (PCI attach, the device node): weak until it is built in.
void fxp_make_node(struct fxp_softc *sc, int unit) __attribute__((weak));
uint32_t fxp_pci_cfg_read(device_t dev, int reg) __attribute__((weak));
void fxp_pci_cfg_write(device_t dev, int reg, uint32_t value) __attribute__((weak));
__END_DECLS
