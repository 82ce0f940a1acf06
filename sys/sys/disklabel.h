/*
 * Describes a BSD disk label and its partition table as structures in memory, and names the ioctls
 * that pass a label between user programs and the kernel. The decode and encode functions convert
 * between these structures and the byte image on the medium. Sizes and offsets are asserted
 * because the whole structure is also an ioctl argument.
 */
#pragma once
// The BSD disklabel: a 148-byte header and 16 bytes per partition,
// little-endian on the medium, and the ioctls that read and write it.

#include "sys/types.h"
#include "sys/ioccom.h"

#define DISKMAGIC ((uint32_t)0x82564557)
#define MAXPARTITIONS 8
#define BBSIZE 8192
#define LABELSECTOR 1
#define LABELOFFSET 0
#define ALT_LABELOFFSET 64
// Partitions count from 0, so this is the third one, c, which by BSD custom spans the whole disk.
#define RAW_PART 2

struct partition {
	uint32_t p_size;
	uint32_t p_offset;
	uint32_t p_fsize;
	uint8_t p_fstype;
	uint8_t p_frag;
	uint16_t p_cpg;
};
static_assert(sizeof(struct partition) == 16);

struct disklabel {
	uint32_t d_magic;
	uint16_t d_type;
	uint16_t d_subtype;
	char d_typename[16];
	char d_packname[16];
	uint32_t d_secsize;
	uint32_t d_nsectors;
	uint32_t d_ntracks;
	uint32_t d_ncylinders;
	uint32_t d_secpercyl;
	uint32_t d_secperunit;
	uint16_t d_sparespertrack;
	uint16_t d_sparespercyl;
	uint32_t d_acylinders;
	uint16_t d_rpm;
	uint16_t d_interleave;
	uint16_t d_trackskew;
	uint16_t d_cylskew;
	uint32_t d_headswitch;
	uint32_t d_trkseek;
	uint32_t d_flags;
	uint32_t d_drivedata[5];
	uint32_t d_spare[5];
	uint32_t d_magic2;
	uint16_t d_checksum;
	// This 16-bit count can hold more than MAXPARTITIONS, but an index above 7 is past the end of
	// d_partitions.
	uint16_t d_npartitions;
	uint32_t d_bbsize;
	uint32_t d_sbsize;
	struct partition d_partitions[MAXPARTITIONS];
};
static_assert(sizeof(struct disklabel) == 276);
static_assert(__builtin_offsetof(struct disklabel, d_secsize) == 40);
static_assert(__builtin_offsetof(struct disklabel, d_sparespertrack) == 64);
static_assert(__builtin_offsetof(struct disklabel, d_flags) == 88);
static_assert(__builtin_offsetof(struct disklabel, d_magic2) == 132);
static_assert(__builtin_offsetof(struct disklabel, d_checksum) == 136);
static_assert(__builtin_offsetof(struct disklabel, d_partitions) == 148);

#define DIOCGDINFO _IOR('d', 101, struct disklabel)
#define DIOCSDINFO _IOW('d', 102, struct disklabel)
#define DIOCWDINFO _IOW('d', 103, struct disklabel)
#define DIOCBSDBB _IOW('d', 110, void *)
// The argument size is part of the command: 148 + 8 * 16 = 276 bytes, or 0x114, gives the 0x4114
// here. Changing MAXPARTITIONS or a field therefore changes the ioctl numbers.
static_assert(DIOCGDINFO == 0x41146465);
static_assert(DIOCSDINFO == 0x81146466);
static_assert(DIOCWDINFO == 0x81146467);
static_assert(DIOCBSDBB == 0x8004646e);

__BEGIN_DECLS
void bsd_partition_le_dec(const u_char *ptr, struct partition *d);
void bsd_partition_le_enc(u_char *ptr, struct partition *d);
int bsd_disklabel_le_dec(const u_char *ptr, struct disklabel *d, int maxpart);
void bsd_disklabel_le_enc(u_char *ptr, struct disklabel *d);
__END_DECLS
