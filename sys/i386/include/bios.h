/*
 * Describes what the kernel exchanges with PC firmware: how low physical memory is addressed, the
 * records passed to BIOS calls, and the tables the firmware leaves behind. A BIOS32 service is
 * described by an entry record, while 16-bit calls take one argument block holding the registers
 * and the segments together. Size checks pin these layouts.
 */
#pragma once
// PC firmware tables below 1 MB, the protected-mode BIOS call trampolines
// and the SMBIOS accessors.

#include "sys/types.h"
#include "i386/include/pmap_consts.h"

#define BIOS_ROM_START 0xe0000
// One past the last byte, so the range holds 0x100000 - 0xe0000 = 128 KB.
#define BIOS_ROM_END 0x100000

// BIOS memory below 1 MB is reached at KERNBASE + physical address; host
// tests lend a 1 MB buffer in its place.
#ifdef HOST_TEST
extern "C" unsigned char *host_lowmem;
#define BIOS_PADDRTOVADDR(x) ((vm_offset_t)host_lowmem + (vm_offset_t)(x))
// Exact inverse of the macro above; only addresses within the lent 1 MB buffer convert
// meaningfully.
#define BIOS_VADDRTOPADDR(x) ((vm_offset_t)(x) - (vm_offset_t)host_lowmem)
#else
#define BIOS_PADDRTOVADDR(x) ((vm_offset_t)(x) + KERNBASE)
#define BIOS_VADDRTOPADDR(x) ((vm_offset_t)(x) - KERNBASE)
#endif

// A BIOS32 service: identifier, physical base, length, entry offset, and
// the kernel address of the entry point.
struct bios32_SDentry {
	// The same four bytes seen as text or as one register value: "$PCI" reads as 0x49435024 on a
	// little-endian CPU.
	union {
		uint8_t name[4];
		uint32_t id;
	} ident;
	uint32_t base;
	uint32_t len;
	uint32_t entry;
	vm_offset_t ventry;
};
static_assert(sizeof(void *) != 4 || sizeof(struct bios32_SDentry) == 20);

struct bios_regs {
	uint32_t eax, ebx, ecx, edx, esi, edi;
};
static_assert(sizeof(struct bios_regs) == 24);

struct bios_segment {
	uint32_t base;
	uint32_t limit;
};

struct bios_segments {
	struct bios_segment code32;
	struct bios_segment code16;
	struct bios_segment data;
	struct bios_segment util;
	struct bios_segment args;
};
static_assert(sizeof(struct bios_segments) == 40);

struct bios_args {
	uint32_t entry;
	struct bios_regs r;
	struct bios_segments seg;
};
// 4 bytes of entry, 24 of registers and 40 of segments; adding a field to any of them breaks this
// sum.
static_assert(sizeof(struct bios_args) == 68);

// set_bios_selectors mask bits.
#define BIOSCODE_FLAG 0x01
#define BIOSDATA_FLAG 0x02
#define BIOSUTIL_FLAG 0x04
#define BIOSARGS_FLAG 0x08

// One OEM-string signature: anchor text, offset from it, length to copy.
struct bios_oem_signature {
	const char *anchor;
	// Signed, so the text to copy may also lie before the anchor.
	int offset;
	int totlen;
};

struct bios_oem_range {
	u_int from;
	u_int to;
};

struct bios_oem {
	struct bios_oem_range range;
	// The array carries no count and bios_oem_strings receives only the pointer, so the end of the
	// list has to be recognisable from an entry itself.
	struct bios_oem_signature signature[];
};

// Firmware layout, hence packed: evflagaddr sits at offset 9, where the compiler would otherwise
// insert padding up to 12 and shift every later field.
struct PnPBIOS_table {
	uint8_t sig[4];
	uint8_t version;
	uint8_t len;
	uint16_t control;
	uint8_t cksum;
	uint32_t evflagaddr;
	uint16_t rmvc_off;
	uint16_t rmvc_seg;
	uint16_t pmvc_off;
	uint32_t pmvc_seg;
	uint32_t oemdevid;
	uint16_t rmds_seg;
	uint32_t pmds_seg;
} __packed;
static_assert(sizeof(struct PnPBIOS_table) == 33);

__BEGIN_DECLS
extern struct bios32_SDentry PCIbios;
extern vm_offset_t bios32_SDCI;
extern struct PnPBIOS_table *PnPBIOStable;
extern uint8_t *SMBIOStable;
extern int SMBIOSnb_struct;
extern u_int SMBIOStable_len;
extern char vpd_buffer[256];

uint32_t bios_sigsearch(uint32_t start, const void *sig, int siglen, int paralen,
			int sigofs);
void bios32_init(void *junk);
int bios32_SDlookup(struct bios32_SDentry *ent);
int bios32(struct bios_regs *br, u_int offset, uint16_t segment);
int bios16(struct bios_args *args, const char *fmt, ...);
int bios16_call(struct bios_regs *reg, char *stack);
void set_bios_selectors(struct bios_segments *seg, int flags);

void smbios_init(void);
int table_map(vm_offset_t va, vm_paddr_t pa, u_int len);
uint8_t *smbios_get_struct(int type);
char *smbios_get_string(int n, uint8_t *structure);
char *smbios_biosversion(void);
char *smbios_biosdate(void);
char *smbios_get_sysinfo_manuf(void);
char *smbios_get_sysinfo_product(void);
char *smbios_get_sysinfo_serial_number(void);
char *smbios_whomadeit(void);
char *smbios_get_baseboardinfo_serial_number(void);
char *smbios_get_baseboardinfo_chassisloc(void);
char *smbios_get_oemstring(int n);
int smbios_oemstring_count(void);
int smbios_get_sysinfo_manuf_count(void);
int get_smbios_whomadeit_count(void);
u_long smbios_mem_size(void);
int bios_oem_strings(struct bios_oem *oem, u_char *buffer, size_t maxlen);
void vpd_identify(void);
void vpd_decode(const uint8_t *data, int len);
void clean_buffer(void);
void print_irqs(u_int mask);
__END_DECLS
