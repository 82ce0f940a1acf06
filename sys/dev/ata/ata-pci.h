#pragma once
// The PCI side of the ATA driver: the controller record of an "atapci"
// device, the chip table entries, and the identification, set-up and
// AHCI routines of the chip code.

#include "dev/ata/ata-all.h"

struct ata_chip_id {
	uint32_t pci_id;      // device id << 16 | vendor id
	uint8_t min_revision; // lowest revision matched
	int config_a;	      // vendor codes
	int config_b;
	uint8_t max_mode;
	const char *chip_name;
};
static_assert(sizeof(struct ata_chip_id) == 24);

struct ata_pci_controller {
	device_t dev;
	int r_type1, r_rid1;
	struct resource *r_res1; // bus-master window
	int r_type2, r_rid2;
	struct resource *r_res2; // chip window
	struct resource *irq_resource;
	void *handle;
	const struct ata_chip_id *chip;
	int channels;
	int legacy;
	int (*chipinit)(device_t dev);
	int (*allocate)(device_t dev);
	int (*locking)(device_t dev, int flags);
	void (*reset)(device_t dev);
	void (*dmainit)(device_t dev);
	void (*setmode)(device_t dev, int mode);
	struct {
		void (*function)(void *);
		void *argument;
	} interrupt[8];
};

__BEGIN_DECLS
extern struct ata_chip_id ata_acard_ids[];
extern struct ata_chip_id ata_ali_ids[];
extern struct ata_chip_id ata_amd_ids[];
extern struct ata_chip_id ata_ati_ids[];
extern struct ata_chip_id ata_ite_ids[];
extern struct ata_chip_id ata_jmicron_ids[];
extern struct ata_chip_id ata_marvell_ids[];
extern struct ata_chip_id ata_nvidia_ids[];
extern struct ata_chip_id ata_serverworks_ids[];
extern struct ata_chip_id ata_sii_ids[];
extern struct ata_chip_id ata_intel_ids[];
extern struct ata_chip_id ata_via_southbridge_ids[];
extern struct ata_chip_id ata_via_ids[];
extern struct ata_chip_id ata_highpoint_ids[];
extern struct ata_chip_id ata_promise_ids[];
extern struct ata_chip_id ata_sis_ids[];

struct ata_chip_id *ata_match_chip(device_t dev, struct ata_chip_id *index);
struct ata_chip_id *ata_find_chip(device_t dev, struct ata_chip_id *index,
				  int slot);
int ata_setup_interrupt(device_t dev);
void ata_generic_intr(void *data);
int ata_serialize(device_t dev, int flags);

// Channel allocation and status of chips with SATA windows.
int ata_nvidia_allocate(device_t dev);
int ata_nvidia_status(device_t dev);
int ata_via_allocate(device_t dev);
int ata_sis_allocate(device_t dev);
int ata_acard_allocate(device_t dev);
int ata_acard_status(device_t dev);
int ata_intel_31244_allocate(device_t dev);
int ata_intel_31244_status(device_t dev);
int ata_intel_31244_command(struct ata_request *request);

// Parallel transfer modes. The members tell the device its mode through
// `ata_setmode_command` (SET FEATURES over the request queue); host tests
// answer in the device's place.
extern int (*ata_setmode_command)(device_t dev, int mode);
int ata_mode2idx(int mode);
int ata_check_80pin(device_t dev, int mode);
void ata_print_cable(device_t dev, const char *who);
int ata_atapi(device_t dev);
void ata_generic_setmode(device_t dev, int mode);
void ata_via_family_setmode(device_t dev, int mode);
void ata_intel_new_setmode(device_t dev, int mode);
void ata_serverworks_setmode(device_t dev, int mode);
void ata_ati_setmode(device_t dev, int mode);
void ata_ite_setmode(device_t dev, int mode);
void ata_highpoint_setmode(device_t dev, int mode);
int ata_highpoint_check_80pin(device_t dev, int mode);
void ata_cypress_setmode(device_t dev, int mode);
void ata_cyrix_setmode(device_t dev, int mode);
void ata_national_setmode(device_t dev, int mode);
void ata_acard_850_setmode(device_t dev, int mode);
void ata_acard_86X_setmode(device_t dev, int mode);
void ata_ali_setmode(device_t dev, int mode);
void ata_sis_setmode(device_t dev, int mode);
void ata_sii_setmode(device_t dev, int mode);
void ata_cmd_setmode(device_t dev, int mode);
int ata_ali_sata_allocate(device_t dev);

int ata_generic_ident(device_t dev);
int ata_acard_ident(device_t dev);
int ata_ali_ident(device_t dev);
int ata_amd_ident(device_t dev);
int ata_ati_ident(device_t dev);
int ata_cyrix_ident(device_t dev);
int ata_cypress_ident(device_t dev);
int ata_highpoint_ident(device_t dev);
int ata_intel_ident(device_t dev);
int ata_ite_ident(device_t dev);
int ata_jmicron_ident(device_t dev);
int ata_marvell_ident(device_t dev);
int ata_national_ident(device_t dev);
int ata_nvidia_ident(device_t dev);
int ata_promise_ident(device_t dev);
int ata_serverworks_ident(device_t dev);
int ata_sii_ident(device_t dev);
int ata_sis_ident(device_t dev);
int ata_via_ident(device_t dev);

// Chip set-up routines the identification installs; those of vendors
// not built yet are weak, and a controller with none fails its set-up.
int ata_intel_chipinit(device_t dev);
int ata_generic_chipinit(device_t dev);
int ata_acard_chipinit(device_t dev);
int ata_ali_chipinit(device_t dev);
int ata_amd_chipinit(device_t dev);
int ata_ati_chipinit(device_t dev);
int ata_cyrix_chipinit(device_t dev);
int ata_cypress_chipinit(device_t dev);
int ata_highpoint_chipinit(device_t dev);
int ata_ite_chipinit(device_t dev);
int ata_jmicron_chipinit(device_t dev);
int ata_marvell_chipinit(device_t dev) __weak_symbol;
int ata_national_chipinit(device_t dev);
int ata_nvidia_chipinit(device_t dev);
int ata_promise_chipinit(device_t dev) __weak_symbol;
int ata_serverworks_chipinit(device_t dev);
int ata_sii_chipinit(device_t dev) __weak_symbol;
int ata_sis_chipinit(device_t dev);
int ata_via_chipinit(device_t dev);

// AHCI: the channel's work area (the DMA record's work buffer) holds the
// command list, the received FISes and one command table.
enum {
	ATA_AHCI_CL_OFFSET = 0,
	ATA_AHCI_FB_OFFSET = 0x400,
	ATA_AHCI_CT_OFFSET = 0x500,
	ATA_AHCI_CT_ATAPI = 0x40,
	ATA_AHCI_CT_PRD = 0x80,
	ATA_DMA_WORK_SIZE = 4096,
	ATA_AHCI_DMA_ENTRIES = (ATA_DMA_WORK_SIZE - ATA_AHCI_CT_OFFSET - ATA_AHCI_CT_PRD) / 16,
};
struct ata_ahci_cmd_list {
	uint16_t cmd_flags;
	uint16_t prd_length;
	uint32_t bytecount;
	uint32_t cmd_table_phys;
	uint32_t cmd_table_phys_hi;
	uint32_t reserved[4];
};
static_assert(sizeof(struct ata_ahci_cmd_list) == 32);
struct ata_ahci_dma_prd {
	uint32_t dba;
	uint32_t dbau;
	uint32_t reserved;
	uint32_t dbc;
};
static_assert(sizeof(struct ata_ahci_dma_prd) == 16);
// State of a DMA load: the PRD table, the entries written, the error.
struct ata_dmasetprd_args {
	void *dmatab;
	int nsegs;
	int error;
};

int ata_ahci_enable(device_t dev, int intel);
int ata_ahci_allocate(device_t dev);
void ata_ahci_reset(device_t dev);
void ata_ahci_dmainit(device_t dev);
void ata_ahci_dmasetprd(void *xsc, bus_dma_segment_t *segs, int nsegs, int error);
int ata_ahci_setup_fis(uint8_t *fis, struct ata_request *request);
int ata_request2fis_h2d(struct ata_request *request, uint8_t *fis);
int ata_ahci_begin_transaction(struct ata_request *request);
int ata_ahci_end_transaction(struct ata_request *request);
int ata_ahci_status(device_t dev);

// SATA.
int ata_sata_connect(struct ata_channel *ch);
int ata_sata_phy_reset(device_t dev);
void ata_sata_phy_enable(struct ata_channel *ch);
void ata_sata_phy_check_events(device_t dev);
void ata_sata_setmode(device_t dev, int mode);
void ata_sata_queue_event(device_t dev, int connect);
void ata_sata_phy_event(void *context, int pending);
__END_DECLS
