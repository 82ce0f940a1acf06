#pragma once
// Counters of devices, units and families for the routing socket's
// statistics requests, and a device's alarm state. A device's stat
// operation may answer; otherwise the kernel points the reply at its own
// blocks. A clear copies the live blocks into a snapshot, which readers
// get beside them.

#include "net/if/if_var.h"

#define IFSTATS_OP_GET 4
#define IFSTATS_OP_GETNEXT 5
#define IFSTATS_OP_CLEAR 6

// Statistics kinds a requester names.
#define IFSTATS_KIND_ALL 0
#define IFSTATS_KIND_IF 1
#define IFSTATS_KIND_DEVICE 2
#define IFSTATS_KIND_A 3

#define IFSTATS_A_LEN 124
#define IFSTATS_B_LEN 96
#define IFSTATS_C_LEN 24
#define IFSTATS_SNAP_LEN 244    // A, B and C of a device, one after another
#define IFSTATS_SNAP_TIME 116   // in the snapshot: the time of the last clear
#define IFSTATS_POL_LEN 248     // a unit's policer block
#define IFFSTATS_A_LEN 68

// The statistics reply (60 bytes on i386, zeroed before use). A device
// answer fills it itself; the kernel's own answer sets is_kernel and the
// live/snapshot pointers of blocks A, B and C. The four variable blocks
// (two of length vlen1, two of vlen2) come only from device answers.
struct if_stats_reply {
	uint8_t sr_kernel;          // 1: the kernel's own counters
	uint8_t sr_pad[7];
	uint8_t sr_byte8, sr_byte9;
	uint16_t sr_vlen1, sr_vlen2;
	uint16_t sr_pad2;
	const void *sr_a, *sr_a_snap;
	const void *sr_b, *sr_b_snap;
	const void *sr_c, *sr_c_snap;
	const void *sr_var[4];
	uint32_t sr_pad3;
};
static_assert(sizeof(void *) != 4 || sizeof(struct if_stats_reply) == 60);
static_assert(__builtin_offsetof(struct if_stats_reply, sr_a) == 16);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct if_stats_reply, sr_c_snap) == 36);

// A family's reply (76 bytes on i386): a 68-byte block and a variable one.
struct iff_stats_reply {
	uint8_t fr_a[IFFSTATS_A_LEN];
	uint16_t fr_vlen;
	uint8_t fr_has_a;           // the family's operation filled block A
	uint8_t fr_pad;
	const void *fr_b;
};
static_assert(sizeof(void *) != 4 || sizeof(struct iff_stats_reply) == 76);

// A unit named in a request: by index, by session, or by device and unit.
struct ifl_stats_id {
	uint32_t si_ifl_index;
	uint16_t si_ifd_index;
	int si_namelen;
	const char *si_name;
	uint32_t si_unit;
	uint64_t si_csid;
};

// MAC statistics and the learned-MAC database, answered by the device's
// MAC operations (slots 5 to 8 of its procedures, stored with these
// types). The database record: the request's word (bit 0x2000: the index
// names a unit), the entry count and two arrays of up to 12 entries.
#define IFD_MACSTATS_LEN 304
#define IFD_MACDB_ENTRY 48
#define IFD_MACDB_MAX 12
#define IFD_MACDB_UNIT 0x2000
struct ifd_macdb_rec {
	uint32_t md_pad;
	uint16_t md_word;
	uint16_t md_count;
	uint8_t md_a[IFD_MACDB_MAX][IFD_MACDB_ENTRY];
	uint8_t md_b[IFD_MACDB_MAX][IFD_MACDB_ENTRY];
};
// What a database clear names.
struct ifd_macdb_clear {
	uint16_t mc_sel;
	uint8_t mc_sel1, mc_sel2;
	uint8_t mc_key[8];
};
typedef int (*ifd_getmac_fn)(ifd_t *ifd, int op, ifl_t *ifl, int kind, void *data);
typedef int (*ifd_clearmac_fn)(ifd_t *ifd, ifl_t *ifl, const void *what);

__BEGIN_DECLS
int ifd_getmacstats(int op, uint32_t ifl_index, int namelen, const char *name, int kind,
		    void *block, ifd_t **out);
int ifd_clearmacstats(uint16_t ifd_index, uint32_t ifl_index, int namelen, const char *name,
		      uint32_t unit, uint8_t device_only);
int ifd_getmacdb(int op, uint32_t index, int namelen, const char *name, int kind,
		 struct ifd_macdb_rec *rec, ifd_t **out);
int ifd_clearmacdb(uint16_t ifd_index, uint32_t ifl_index, int namelen, const char *name,
		   const struct ifd_macdb_clear *what);
int ifd_getstats(int op, uint16_t ifd_index, int namelen, const char *name, int kind,
		 struct if_stats_reply *reply, ifd_t **out);
int ifl_getstats(int op, const struct ifl_stats_id *id, int kind, struct if_stats_reply *reply,
		 ifl_t **out);
int ifl_clearstats(ifd_t *ifd, int op, ifl_t *ifl, int kind);
int iff_getstats(int op, uint32_t ifl_index, int kind, struct iff_stats_reply *reply, int af,
		 iff_t **out);
int ifdalarm_request(int op, uint16_t ifd_index, int namelen, const char *name, uint8_t *kind,
		     uint32_t *word, ifd_t **out);
// The alarm TLVs of a device's status answer: the first alarm's kind and
// value (0 and 0 without one). A device's status answer carries them in
// its first variable block.
void ifdalarm_scan(const uint8_t *tlvs, uint32_t len, uint8_t *kind, uint32_t *word);
__END_DECLS
