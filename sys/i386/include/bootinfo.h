#pragma once
// The boot information record the loader hands to the kernel.

#include "sys/types.h"

struct bootinfo {
	uint32_t bi_version;       // 0: must be 1
	uint32_t bi_kernelname;    // 4: physical address of the file name
	uint32_t bi_nfs_diskless;  // 8: loader data from here to 47
	uint32_t bi_n_bios_used;
	uint32_t bi_bios_geom[8];
	uint32_t bi_size;          // 48: valid bytes of the record
	uint8_t bi_memdesc_version;// 52: loader data to 63
	uint8_t bi_bios_dev;
	uint8_t bi_pad[2];
	uint32_t bi_basemem;       // KB below 640 KB (as the loader saw it)
	uint32_t bi_extmem;        // KB above 1 MB
	uint32_t bi_symtab;        // 64
	uint32_t bi_esymtab;       // 68
	uint32_t bi_kernend;       // 72
	uint32_t bi_envp;          // 76
	uint32_t bi_modulep;       // 80
};
static_assert(sizeof(struct bootinfo) == 84);
static_assert(__builtin_offsetof(struct bootinfo, bi_size) == 48);
static_assert(__builtin_offsetof(struct bootinfo, bi_symtab) == 64);
static_assert(__builtin_offsetof(struct bootinfo, bi_kernend) == 72);
static_assert(__builtin_offsetof(struct bootinfo, bi_modulep) == 80);

__BEGIN_DECLS
extern struct bootinfo bootinfo;
__END_DECLS
