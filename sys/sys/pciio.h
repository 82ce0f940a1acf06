/*
 * Fixes the binary layout shared by user programs and the kernel for listing PCI functions,
 * reading or writing their configuration registers, and fetching cached resources. A listing
 * request points at an array of patterns and an array for results, while the other requests carry
 * their whole record inline. Each request number encodes its record's size, so layout and numbers
 * must change together; the assertions stop the build when either drifts.
 */
#pragma once
// The records of the "pci" device node, as user programs see them.

#include "sys/ioccom.h"
#include "sys/types.h"

#define PCI_MAXNAMELEN 16

// A function's address.
struct pcisel {
	uint8_t pc_bus;
	uint8_t pc_dev;
	uint8_t pc_func;
};
static_assert(sizeof(struct pcisel) == 3);

// One function as listed: its address and identity and the driver bound.
struct pci_conf {
	struct pcisel pc_sel;
	uint8_t pc_hdr;
	uint16_t pc_subvendor;
	uint16_t pc_subdevice;
	uint16_t pc_vendor;
	uint16_t pc_device;
	uint8_t pc_class;
	uint8_t pc_subclass;
	uint8_t pc_progif;
	uint8_t pc_revid;
	// The extra byte leaves room for a NUL after 16 characters. The 17 bytes fill offsets 16 to
	// 32, and three bytes of padding then put pd_unit at 36.
	char pd_name[PCI_MAXNAMELEN + 1];
	uint32_t pd_unit;
};
static_assert(sizeof(struct pci_conf) == 40);
static_assert(__builtin_offsetof(struct pci_conf, pc_subvendor) == 4);
static_assert(__builtin_offsetof(struct pci_conf, pc_vendor) == 8);
static_assert(__builtin_offsetof(struct pci_conf, pc_class) == 12);
static_assert(__builtin_offsetof(struct pci_conf, pd_name) == 16);
static_assert(__builtin_offsetof(struct pci_conf, pd_unit) == 36);

#define PCI_GETCONF_NO_MATCH 0x00
// Each criterion is a separate bit so that they can be combined: vendor and device together give
// 0x60.
#define PCI_GETCONF_MATCH_BUS 0x01
#define PCI_GETCONF_MATCH_DEV 0x02
#define PCI_GETCONF_MATCH_FUNC 0x04
#define PCI_GETCONF_MATCH_NAME 0x08
#define PCI_GETCONF_MATCH_UNIT 0x10
#define PCI_GETCONF_MATCH_VENDOR 0x20
#define PCI_GETCONF_MATCH_DEVICE 0x40
#define PCI_GETCONF_MATCH_CLASS 0x80

struct pci_match_conf {
	struct pcisel pc_sel;
	// Starts right after the 3-byte selector and ends at offset 19, so pd_unit follows at 20
	// without padding.
	char pd_name[PCI_MAXNAMELEN + 1];
	uint32_t pd_unit;
	uint16_t pc_vendor;
	uint16_t pc_device;
	uint8_t pc_class;
	uint32_t flags;
};
static_assert(sizeof(struct pci_match_conf) == 36);
static_assert(__builtin_offsetof(struct pci_match_conf, pd_unit) == 20);
static_assert(__builtin_offsetof(struct pci_match_conf, pc_vendor) == 24);
static_assert(__builtin_offsetof(struct pci_match_conf, pc_class) == 28);
static_assert(__builtin_offsetof(struct pci_match_conf, flags) == 32);

// These are consecutive values, not bits, so compare them for equality.
#define PCI_GETCONF_LAST_DEVICE 0
#define PCI_GETCONF_LIST_CHANGED 1
#define PCI_GETCONF_MORE_DEVS 2
#define PCI_GETCONF_ERROR 3

// The list request; the addresses are user addresses (kernel ones for
// pci_get_bulk_dev_info).
struct pci_conf_io {
	uint32_t pat_buf_len;
	uint32_t num_patterns;
	struct pci_match_conf *patterns;
	uint32_t match_buf_len;
	uint32_t num_matches;
	struct pci_conf *matches;
	uint32_t offset;
	uint32_t generation;
	uint32_t status;
};
// Seven 32-bit fields and two 4-byte pointers make 36; with 8-byte pointers this assertion fails.
static_assert(sizeof(struct pci_conf_io) == 36);

// A configuration-register access.
struct pci_io {
	struct pcisel pi_sel;
	int pi_reg;
	int pi_width;
	uint32_t pi_data;
};
static_assert(sizeof(struct pci_io) == 16);
static_assert(__builtin_offsetof(struct pci_io, pi_reg) == 4);
static_assert(__builtin_offsetof(struct pci_io, pi_data) == 12);

// The addresses and interrupt line the kernel gave a function.
struct pci_cached_info {
	struct pcisel pc_sel;
	// Spells out the byte that aligns num_bars to offset 4.
	uint8_t pad;
	uint32_t num_bars;
	uint32_t bar[6];
	uint32_t intline;
};
static_assert(sizeof(struct pci_cached_info) == 36);
static_assert(__builtin_offsetof(struct pci_cached_info, bar) == 8);
static_assert(__builtin_offsetof(struct pci_cached_info, intline) == 32);

struct pci_reserved_req {
	// The length is part of PCIOCRESERVED: 28 is the 0x1c in 0xc01c7007.
	uint8_t data[28];
};

#define PCIOCGETCONF _IOWR('p', 1, struct pci_conf_io)
#define PCIOCREAD _IOWR('p', 2, struct pci_io)
#define PCIOCWRITE _IOWR('p', 3, struct pci_io)
#define PCIOCREINIT _IOWR('p', 5, struct pcisel)
#define PCIOCGETCACHED _IOWR('p', 6, struct pci_cached_info)
#define PCIOCRESERVED _IOWR('p', 7, struct pci_reserved_req)
// Reads as direction bits 0xc0000000, size 0x24 (36 bytes), group 'p' (0x70) and command 1.
static_assert(PCIOCGETCONF == 0xc0247001);
static_assert(PCIOCREAD == 0xc0107002);
static_assert(PCIOCWRITE == 0xc0107003);
static_assert(PCIOCREINIT == 0xc0037005);
static_assert(PCIOCGETCACHED == 0xc0247006);
static_assert(PCIOCRESERVED == 0xc01c7007);
