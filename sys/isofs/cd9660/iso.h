#pragma once
// ISO 9660 on-disk records (volume descriptors, directory records, the
// extended attribute record), the per-mount record, the mount flags and
// file types, and the number readers of both-endian fields.

#include "sys/types.h"
#include "sys/malloc.h"
#include "sys/errno.h"

// A file handle naming a file that is no longer there.
#undef ESTALE
#define ESTALE 70

struct mount;
struct cdev;
struct vnode;
struct g_consumer;
struct bufobj;
struct buf;
struct thread;
struct cd9660_node;
struct vop_vector;

// Volume descriptors are read in 2048-byte units: descriptor n starts at
// 512-byte device block n * 4.
#define ISO_DEFAULT_BLOCK_SIZE 2048
#define ISO_DEFAULT_BLOCK_SHIFT 11
#define ISO_VD_FIRST 16
#define ISO_VD_COUNT 84  // 16 + S .. 99 + S

#define ISO_VD_PRIMARY 1
#define ISO_VD_SUPPLEMENTARY 2
#define ISO_VD_END 255

#define ISO_STANDARD_ID "CD001"
#define ISO_SIERRA_ID "CDROM"

// Offsets in an ISO 9660 descriptor.
#define ISO_VD_TYPE 0
#define ISO_VD_ID 1
#define ISO_VD_FLAGS 7
#define ISO_VD_SPACE_SIZE 80
#define ISO_VD_ESCAPE 88
#define ISO_VD_BLOCK_SIZE 128
#define ISO_VD_ROOT 156
// Offsets in a High Sierra descriptor.
#define HS_VD_TYPE 8
#define HS_VD_ID 9
#define HS_VD_SPACE_SIZE 88
#define HS_VD_BLOCK_SIZE 136
#define HS_VD_ROOT 180

// A directory record as it lies on the disk; the name and the System Use
// area follow at name.
struct iso_directory_record {
	u_char length[1];                // 0: no more records in this block
	u_char ext_attr_length[1];       // in logical blocks
	u_char extent[8];                // both-endian
	u_char size[8];                  // both-endian
	u_char date[7];                  // the 7-byte form
	u_char flags[1];
	u_char file_unit_size[1];
	u_char interleave[1];
	u_char volume_sequence_number[4];
	u_char name_len[1];
	u_char name[1];
};
static_assert(sizeof(struct iso_directory_record) == 34);
static_assert(__builtin_offsetof(struct iso_directory_record, extent) == 2);
static_assert(__builtin_offsetof(struct iso_directory_record, size) == 10);
static_assert(__builtin_offsetof(struct iso_directory_record, date) == 18);
static_assert(__builtin_offsetof(struct iso_directory_record, flags) == 25);
static_assert(__builtin_offsetof(struct iso_directory_record, name_len) == 32);
static_assert(__builtin_offsetof(struct iso_directory_record, name) == 33);
#define ISO_DIRECTORY_RECORD_SIZE 33

#define ISO_FLAG_DIRECTORY 0x2
#define ISO_FLAG_ASSOCIATED 0x4
// High Sierra keeps the flags a byte earlier (where lookup reads them).
#define HS_DIRREC_FLAGS 24

// The extended attribute record (read with "extatt").
struct iso_extended_attributes {
	u_char owner[4];          // 16-bit both-endian
	u_char group[4];
	u_char perm[2];
	u_char ctime[17];
	u_char mtime[17];
	u_char xtime[17];
	u_char ftime[17];
	u_char recfmt[1];
	u_char recattr[1];
	u_char reclen[4];
	u_char system_id[32];
	u_char system_use[64];
	u_char version[1];
	u_char len_esc[1];
	u_char reserved[64];
	u_char len_au[4];
};
static_assert(__builtin_offsetof(struct iso_extended_attributes, perm) == 8);
static_assert(__builtin_offsetof(struct iso_extended_attributes, ctime) == 10);
static_assert(__builtin_offsetof(struct iso_extended_attributes, mtime) == 27);
static_assert(__builtin_offsetof(struct iso_extended_attributes, xtime) == 44);
static_assert(__builtin_offsetof(struct iso_extended_attributes, ftime) == 61);
static_assert(__builtin_offsetof(struct iso_extended_attributes, version) == 180);

// Both-endian numbers: only the little-endian half is read.
static inline u_int isonum_711(const u_char *p) { return p[0]; }
static inline int isonum_712(const u_char *p) { return (signed char)p[0]; }
static inline u_int isonum_721(const u_char *p) { return p[0] | ((u_int)p[1] << 8); }
static inline u_int isonum_723(const u_char *p) { return isonum_721(p); }
static inline uint32_t isonum_731(const u_char *p)
{
	return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
	       ((uint32_t)p[3] << 24);
}
static inline uint32_t isonum_733(const u_char *p) { return isonum_731(p); }

// Mount flags (cdm_flags).
#define CD9660_MNT_NORRIP 0x1
#define CD9660_MNT_GENS 0x2
#define CD9660_MNT_EXTATT 0x4
#define CD9660_MNT_NOJOLIET 0x8
#define CD9660_MNT_BROKENJOLIET 0x10
#define CD9660_MNT_KICONV 0x20
#define CD9660_MNT_UID 0x1000
#define CD9660_MNT_GID 0x2000

// File types (cdm_file_type).
#define CD9660_TYPE_PLAIN 0
#define CD9660_TYPE_ISO9660 1
#define CD9660_TYPE_ROCKRIDGE 2
#define CD9660_TYPE_HIGHSIERRA 5

// The mount's private data.
struct cd9660_mount_data {
	uint32_t cdm_flags;
	struct mount *cdm_mount;
	struct cdev *cdm_device;
	struct vnode *cdm_device_vnode;
	struct g_consumer *cdm_consumer;
	struct bufobj *cdm_buffer_object;
	int32_t cdm_block_size;
	int32_t cdm_block_shift;
	int32_t cdm_block_mask;
	int32_t cdm_volume_blocks;
	u_char cdm_root_record[34];
	int32_t cdm_root_extent;
	int32_t cdm_root_size;
	int32_t cdm_file_type;
	int32_t cdm_susp_skip;
	int32_t cdm_susp_root_skip;
	int32_t cdm_joliet_level;
	void *cdm_conv_to_local;
	void *cdm_conv_to_disk;
	uint32_t cdm_owner_uid;
	uint32_t cdm_owner_gid;
	// The nodes' operations, set at mount.
	struct vop_vector *cdm_vnodeops;
	struct vop_vector *cdm_fifoops;
};
static_assert(sizeof(void *) != 4 ||
	      __builtin_offsetof(struct cd9660_mount_data, cdm_root_record) == 40);
static_assert(sizeof(void *) != 4 || sizeof(struct cd9660_mount_data) == 124);

#define VFSTOCD9660(mp) ((struct cd9660_mount_data *)(mp)->mnt_data)

MALLOC_DECLARE(M_ISOFSMNT);
MALLOC_DECLARE(M_ISOFSNODE);

struct timespec;

__BEGIN_DECLS
// Names (cd9660_util).
int isochar(const u_char *isofn, const u_char *isoend, int joliet_level, u_short *c,
	    int *clen, int flags, void *handle);
int isofncmp(const u_char *fn, int fnlen, const u_char *isofn, int isolen,
	     int joliet_level, int flags, void *handle, void *lhandle);
void isofntrans(const u_char *infn, int infnlen, u_char *outfn, u_short *outfnlen,
		int original, int assoc, int joliet_level, int flags, void *handle);
u_short sgetrune(const char *string, size_t n, const char **result, int flags,
		 void *dhandle);

// Dates (cd9660_util).
int cd9660_tstamp_conv7(const u_char *pi, struct timespec *pu);
int cd9660_tstamp_conv17(const u_char *pi, struct timespec *pu);
int cd9660_chars2ui(const u_char *begin, int len);

// Rock Ridge (cd9660_rrip).
int cd9660_rrip_analyze(struct iso_directory_record *isodir, struct cd9660_node *inop,
			struct cd9660_mount_data *imp);
int cd9660_rrip_getname(struct iso_directory_record *isodir, char *outbuf,
			u_short *outlen, uint32_t *inump, struct cd9660_mount_data *imp);
int cd9660_rrip_getsymname(struct iso_directory_record *isodir, char *outbuf,
			   u_short *outlen, struct cd9660_mount_data *imp);
int cd9660_rrip_offset(struct iso_directory_record *isodir,
		       struct cd9660_mount_data *imp);

// The file number of a directory record.
uint32_t isodirino(struct iso_directory_record *isodir, struct cd9660_mount_data *imp);
__END_DECLS

// The longest name produced for one directory entry (Rock Ridge, or a
// translated ISO name with its "=").
#define CD9660_NAME_MAX 255
