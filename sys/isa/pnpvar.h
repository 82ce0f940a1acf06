/*
 * Gives the register numbers, item layout and shared types by which cards are found, described and
 * programmed. A register is selected through _PNP_ADDRESS and written through _PNP_WRITE_DATA,
 * while reads use the port derived from pnp_rd_port. pnp_identify runs pnp_isolation_protocol for
 * one read port after another, which reads a card's identifier and resource data and passes them
 * to pnp_create_devices. Each device's items become configurations through pnp_parse_resources. A
 * pnp_set_config_arg carries the card and device numbers to pnp_set_config later.
 */
#pragma once
// ISA Plug and Play: the card's ports and registers, its serial
// identifier, the resource-data item layout, and the routines the "pnp"
// identify driver is made of (host tests and the fuzz target call them).

#include "sys/bus.h"
#include "isa/isavar.h"

#define _PNP_ADDRESS 0x279
#define _PNP_WRITE_DATA 0xa79

// Card registers.
#define PNP_SET_RD_DATA 0x00
#define PNP_SERIAL_ISOLATION 0x01
#define PNP_CONFIG_CONTROL 0x02
#define PNP_CONFIG_CONTROL_WAIT_FOR_KEY 0x02
#define PNP_CONFIG_CONTROL_RESET_CSN 0x04
#define PNP_WAKE 0x03
#define PNP_RESOURCE_DATA 0x04
#define PNP_STATUS 0x05
#define PNP_SET_CSN 0x06
#define PNP_SET_LDN 0x07
#define PNP_ACTIVATE 0x30
// Each memory set takes 8 registers, so set 1 has its base at 0x48 and 0x49.
#define PNP_MEM_BASE_HIGH(i) (0x40 + 8 * (i))
#define PNP_MEM_BASE_LOW(i) (0x41 + 8 * (i))
#define PNP_MEM_RANGE_HIGH(i) (0x43 + 8 * (i))
#define PNP_MEM_RANGE_LOW(i) (0x44 + 8 * (i))
#define PNP_IO_BASE_HIGH(i) (0x60 + 2 * (i))
#define PNP_IO_BASE_LOW(i) (0x61 + 2 * (i))
#define PNP_IRQ_LEVEL(i) (0x70 + 2 * (i))
#define PNP_IRQ_TYPE(i) (0x71 + 2 * (i))
#define PNP_DMA_CHANNEL(i) (0x74 + (i))

#define PNP_MAX_CARDS 8   // select numbers 1 to 7
// Arrays indexed by set need one entry more, for the common configuration 0.
#define PNP_MAX_DEPS 8
// Resource data beyond this are not read: a card that never sends its
// end tag cannot make the buffer grow without bound.
#define PNP_MAX_RESOURCES (64 * 1024)

// Resource-data items.
#define PNP_RES_TYPE(a) (((a) >> 7) & 1)
// A small tag holds number and length in one byte: 0x47 is number 8, an I/O range, with 7 data
// bytes. A large tag has only the number, and two length bytes follow it.
#define PNP_SRES_NUM(a) (((a) >> 3) & 0x0f)
#define PNP_SRES_LEN(a) ((a) & 0x07)
#define PNP_LRES_NUM(a) ((a) & 0x7f)

#define PNP_TAG_VERSION 0x1
#define PNP_TAG_LOGICAL_DEVICE 0x2
#define PNP_TAG_COMPAT_DEVICE 0x3
#define PNP_TAG_IRQ_FORMAT 0x4
#define PNP_TAG_DMA_FORMAT 0x5
#define PNP_TAG_DEP_START 0x6
#define PNP_TAG_DEP_END 0x7
#define PNP_TAG_IO_RANGE 0x8
#define PNP_TAG_IO_FIXED 0x9
#define PNP_TAG_VENDOR 0xe
#define PNP_TAG_END 0xf

// Large items have their own numbering, which overlaps the small one, so PNP_RES_TYPE has to be
// tested before a number is compared.
#define PNP_TAG_MEMORY_RANGE 0x1
#define PNP_TAG_ID_ANSI 0x2
#define PNP_TAG_ID_UNICODE 0x3
#define PNP_TAG_LARGE_VENDOR 0x4
#define PNP_TAG_MEMORY32_RANGE 0x5
#define PNP_TAG_MEMORY32_FIXED 0x6

// Packed to 9 bytes because pnp_get_serial copies the 72 bits from the card straight over it.
struct pnp_id {
	uint32_t vendor_id;
	uint32_t serial;
	uint8_t checksum;
} __attribute__((packed));
static_assert(sizeof(struct pnp_id) == 9);

struct pnp_set_config_arg {
	int csn;
	int ldn;
};

struct pnp_quirk {
	uint32_t vendor_id;
	uint32_t logical_id;   // 0: any
	int type;
	// For PNP_QUIRK_WRITE_REG these are register and value; for PNP_QUIRK_EXTRA_IO they are two
	// offsets from the first port range.
	int arg1;
	int arg2;
};
#define PNP_QUIRK_WRITE_REG 1
#define PNP_QUIRK_EXTRA_IO 2

// A non-zero answer ends the walk in pnp_scan_resources.
typedef int pnp_scan_cb(device_t dev, u_char tag, u_char *res, int len,
			struct isa_config *config, int ldn);

__BEGIN_DECLS
extern int pnp_rd_port;
extern const struct pnp_quirk pnp_quirks[];

void pnp_identify(driver_t *driver, device_t parent);
int pnp_isolation_protocol(device_t parent);
void pnp_write(int d, u_char r);
void pnp_send_initiation_key(void);
int pnp_get_serial(struct pnp_id *p);
int pnp_get_resource_info(u_char *buffer, int len);
int pnp_read_bytes(int amount, u_char **resourcesp, int *spacep, int *lenp);
int pnp_read_resources(u_char **resourcesp, int *spacep, int *lenp);
int pnp_create_devices(device_t parent, struct pnp_id *p, int csn,
		       u_char *resources, int len);
void pnp_parse_resources(device_t dev, u_char *resources, int len, int ldn);
int pnp_parse_desc(device_t dev, u_char tag, u_char *res, int len,
		   struct isa_config *config, int ldn);
u_char *pnp_scan_resources(device_t dev, u_char *resources, int len,
			   struct isa_config *config, int ldn,
			   pnp_scan_cb *cb);
void pnp_parse_dependant(device_t dev, u_char *resources, int len,
			 struct isa_config *config, int ldn);
void pnp_merge_resources(device_t dev, struct isa_config *from,
			 struct isa_config *to);
void pnp_set_config(void *arg, struct isa_config *config, int enable);
void pnp_check_quirks(uint32_t vendor_id, uint32_t logical_id, int ldn,
		      struct isa_config *config);
char *pnp_eisaformat(uint32_t id);
void pnp_printf(uint32_t id, const char *fmt, ...) __printflike(2, 3);
__END_DECLS
