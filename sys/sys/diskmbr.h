#pragma once
// The PC master boot record: four 16-byte entries at byte 446 of sector
// 0, signature 0x55 0xAA at bytes 510 and 511.

#include "sys/types.h"
#include "sys/ioccom.h"

#define DOSBBSECTOR 0
#define DOSPARTOFF 446
#define NDOSPART 4
#define DOSMAGICOFFSET 510
#define DOSMAGIC 0xAA55
#define DOSPTYP_EXT 5
#define DOSPTYP_EXTLBA 15
#define DOSPTYP_386BSD 0xa5
#define DOSPTYP_PMBR 0xee

#define DIOCSMBR _IOW('M', 129, u_char[512])
static_assert(DIOCSMBR == 0x82004d81);

struct dos_partition {
	unsigned char dp_flag;
	unsigned char dp_shd;
	unsigned char dp_ssect;
	unsigned char dp_scyl;
	unsigned char dp_typ;
	unsigned char dp_ehd;
	unsigned char dp_esect;
	unsigned char dp_ecyl;
	uint32_t dp_start;
	uint32_t dp_size;
};
static_assert(sizeof(struct dos_partition) == 16);

__BEGIN_DECLS
void dos_partition_dec(void const *pp, struct dos_partition *d);
void dos_partition_enc(void *pp, struct dos_partition *d);
__END_DECLS
