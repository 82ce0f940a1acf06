#pragma once
// Rock Ridge: POSIX attributes, long names, symbolic links, device numbers
// and relocated directories carried in the System Use area (SUSP layout) of
// ISO 9660 directory records and their continuation areas.

#include "sys/types.h"
#include "sys/cdefs.h"

struct cd9660_node;
struct cd9660_mount_data;
struct iso_directory_record;

// System Use entry header.
struct susp_entry {
	uint8_t se_sig[2];
	uint8_t se_len;               // whole entry, header included
	uint8_t se_version;           // only 1 is interpreted
};
static_assert(sizeof(struct susp_entry) == 4);

// Result and wanted bits: one per entry kind.
#define RR_BIT_PX 0x1
#define RR_BIT_PN 0x2
#define RR_BIT_SL 0x4
#define RR_BIT_NM 0x8
#define RR_BIT_CL 0x10
#define RR_BIT_PL 0x20
#define RR_BIT_RE 0x40
#define RR_BIT_TF 0x80
#define RR_BIT_RR 0x100
#define RR_BIT_ER 0x200
#define RR_BIT_CE 0x400
#define RR_BIT_ST 0x1000

// Bits of the TF flag byte.
#define RR_TF_CREATE 0x1
#define RR_TF_MODIFY 0x2
#define RR_TF_ACCESS 0x4
#define RR_TF_ATTR 0x8
#define RR_TF_LONGFORM 0x80

// NM flag byte and SL component flags.
#define RR_NM_CONTINUE 0x1
#define RR_NM_CURRENT 0x2
#define RR_NM_PARENT 0x4
#define RR_NM_HOST 0x20
#define RR_SL_CONTINUE 0x1
#define RR_SL_CURRENT 0x2
#define RR_SL_PARENT 0x4
#define RR_SL_ROOT 0x8
#define RR_SL_VOLROOT 0x10
#define RR_SL_HOST 0x20

// Longest name and symbolic-link target produced.
#define RRIP_NAME_MAX 255
#define RRIP_SYMNAME_MAX 1024

// A walk stops after this many continuation areas, and at one already seen.
#define RRIP_CONT_MAX 16

// The context every handler receives.
struct cd9660_rr_analysis {
	struct cd9660_node *cra_node;
	uint32_t cra_wanted;          // the walk stops once this is 0
	uint64_t cra_cont_block;      // continuation recorded by CE
	uint64_t cra_cont_offset;
	uint32_t cra_cont_length;
	struct cd9660_mount_data *cra_mount_data;
	uint32_t *cra_file_number_out; // where CL and PL write a file number
	char *cra_name_out;           // output cursor
	uint16_t *cra_name_length_out;
	uint16_t cra_name_max;
	int cra_continued;            // symbolic links: the previous component continues
};

typedef int cd9660_rr_handler_fn(const uint8_t *entry, struct cd9660_rr_analysis *ana);
typedef void cd9660_rr_default_fn(struct iso_directory_record *rec,
				  struct cd9660_rr_analysis *ana);

// One table row.
struct cd9660_rr_handler {
	char crh_sig[2];
	cd9660_rr_handler_fn *crh_func;
	cd9660_rr_default_fn *crh_default; // when crh_bit is not in the result
	uint32_t crh_bit;
};

__BEGIN_DECLS
extern const struct cd9660_rr_handler rrip_table_analyze[];
extern const struct cd9660_rr_handler rrip_table_getname[];
extern const struct cd9660_rr_handler rrip_table_getsymname[];
extern const struct cd9660_rr_handler rrip_table_extref[];

// The entry points cd9660_rrip_offset, cd9660_rrip_analyze,
// cd9660_rrip_getname (name of at most 255 bytes, not terminated; may
// replace the file number through a child or parent link) and
// cd9660_rrip_getsymname (target of at most 1024 bytes, non-zero only for a
// complete SL chain) are declared with the other cd9660 entry points in
// iso.h.
// The walk itself.
int cd9660_rrip_loop(struct iso_directory_record *rec,
		     struct cd9660_rr_analysis *ana,
		     const struct cd9660_rr_handler *table);
__END_DECLS
