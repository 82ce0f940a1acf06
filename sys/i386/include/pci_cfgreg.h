#pragma once
// PCI configuration space by bus, slot, function and register, through
// mechanism 1 or 2 on ports 0xcf8-0xcff or a memory-mapped window.

#include "sys/types.h"

#define CONF1_ADDR_PORT 0x0cf8
#define CONF1_DATA_PORT 0x0cfc
#define CONF1_ENABLE 0x80000000u
#define CONF1_ENABLE_CHK 0x80000000u
#define CONF1_ENABLE_MSK 0x7f000000u
#define CONF1_ENABLE_CHK1 0xff000001u
#define CONF1_ENABLE_MSK1 0x80000001u
#define CONF1_ENABLE_RES1 0x80000000u

#define CONF2_ENABLE_PORT 0x0cf8
#define CONF2_FORWARD_PORT 0x0cfa
#define CONF2_ENABLE_CHK 0x0e
#define CONF2_ENABLE_RES 0x0e

#define CFGMECH_NONE 0
#define CFGMECH_1 1
#define CFGMECH_2 2
#define CFGMECH_PCIE 3

#define PCIR_DEVVENDOR 0x00
#define PCIR_COMMAND 0x04
#define PCIR_REVID 0x08
#define PCIR_SUBCLASS 0x0a
#define PCIR_CLASS 0x0b
#define PCIR_HDRTYPE 0x0e
#define PCIR_SECBUS_1 0x19
#define PCIR_INTLINE 0x3c
#define PCIR_INTPIN 0x3d
#define PCIM_HDRTYPE 0x7f
#define PCIM_MFDEV 0x80
#define PCI_INVALID_IRQ 255

// The BIOS's interrupt routing table ("$PIR"), read in place.
struct PIR_header {
	int8_t ph_signature[4];
	uint16_t ph_version;
	uint16_t ph_length;
	uint8_t ph_router_bus;
	uint8_t ph_router_dev_fn;
	uint16_t ph_pci_irqs;
	uint16_t ph_router_vendor;
	uint16_t ph_router_device;
	uint32_t ph_miniport;
	uint8_t ph_res[11];
	uint8_t ph_checksum;
} __packed;
static_assert(sizeof(struct PIR_header) == 32);

struct PIR_intpin {
	uint8_t link;
	uint16_t irqs;
} __packed;
static_assert(sizeof(struct PIR_intpin) == 3);

struct PIR_entry {
	uint8_t pe_bus;
	uint8_t pe_device; // device number in bits 3 to 7
	struct PIR_intpin pe_intpin[4];
	uint8_t pe_slot;
	uint8_t pe_res;
} __packed;
static_assert(sizeof(struct PIR_entry) == 16);
static_assert(__builtin_offsetof(struct PIR_entry, pe_slot) == 14);

struct PIR_table {
	struct PIR_header pt_header;
	struct PIR_entry pt_entry[];
} __packed;

__BEGIN_DECLS
extern int cfgmech;
extern int devmax;
extern uint32_t pciebar;
extern struct mtx pcicfg_mtx;

int pci_cfgregopen(void);
u_int32_t pci_cfgregread(int bus, int slot, int func, int reg, int bytes);
void pci_cfgregwrite(int bus, int slot, int func, int reg, u_int32_t data,
		     int bytes);
int pcibios_get_version(void);
// The access paths' own opening, for pci_cfgregopen (pci_cfgopen.cc):
// which mechanism answers, and the memory-mapped windows at pciebar.
extern int cfg_opened;
int pcireg_cfgopen(void);
int pciereg_cfgopen(void);
// Simulated functions' configuration space: nonzero when they answered.
extern int (*pci_cfgreg_sim_read)(int bus, int slot, int func, int reg, int bytes,
				  uint32_t *value);
extern int (*pci_cfgreg_sim_write)(int bus, int slot, int func, int reg,
				   uint32_t data, int bytes);

// The interrupt routing table (pci_pir.cc).
void pci_pir_open(void);
int pci_pir_probe(int bus, int require_parse);
int pci_pir_route_interrupt(int bus, int device, int func, int pin);
void pci_pir_parse(void);
void pci_print_irqmask(u_int16_t irqs);
extern struct PIR_table *pci_route_table;
extern int pci_route_count;
extern int pir_parsed;
extern int pci_irq_override_mask;
extern int pir_bios_irqs;
extern int pir_interrupt_weight[16];
__END_DECLS
