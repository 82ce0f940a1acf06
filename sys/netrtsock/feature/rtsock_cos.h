/*
 * Ties together the forms a class-of-service setting takes: the fixed-layout message that carries
 * it, the kernel object built from it, and the calls that announce it. Request handlers receive
 * mbufs, the create, change and delete functions take the decoded message or its keys, and the
 * attach, change and detach functions and their report calls pass the resulting object on. Tables
 * and drop profiles sit on sorted lists under a 16-bit id, settings of one ifl are gathered in a
 * cosinfo, and policies are also found through index tables per type. These lists and tables are
 * globals shared by the functions declared here. Static asserts pin message sizes and offsets, so
 * moving or resizing a pinned field stops the build.
 */
#pragma once
// Class of service: the tables, bindings, policers, shapers and policies
// the control-plane daemon writes, their fixed-layout messages, and the
// ten listener arrays their changes are reported through.

#include "netrtsock/core/rtsock.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "sys/malloc.h"
#include "sys/types.h"

// Forward declarations are enough because this header only passes and stores pointers to these
// three types. Code that looks inside them needs their own headers.
struct ifstate;
struct itable32;
struct ifl;

// --- Objects --------------------------------------------------------------------------

// Link of the sorted table lists: next, and the back pointer to the
// previous element's next field or to the head.
struct cos_link {
	struct cos_link *cl_next;
	// Holding the address of the pointer that leads here lets an element be unlinked without a
	// walk and without a special case for the head: *cl_prevp takes cl_next, and a following
	// element, if there is one, takes over this cl_prevp. Both steps are needed, or the next
	// removal writes through a stale pointer.
	struct cos_link **cl_prevp;
};

// Two bytes of value and two single bytes leave no padding, so n entries take exactly 4n bytes,
// for example 40 bytes for ten.
typedef struct cos_class_entry {
	uint16_t ce_value;
	uint8_t ce_a, ce_b;
} cos_class_entry_t;
static_assert(sizeof(cos_class_entry_t) == 4);

// The members fill 10 bytes even without the attribute. What packed changes is the alignment,
// which drops to 1, so the address of re_value must not be handed on as an ordinary aligned
// uint16_t pointer.
typedef struct cos_rewrt_entry {
	uint16_t re_value;
	uint8_t re_a[4];
	uint8_t re_b[4];
} __attribute__((packed)) cos_rewrt_entry_t;
static_assert(sizeof(cos_rewrt_entry_t) == 10);

// Five whole words, so an array has no gaps: entry i starts at byte 20i.
typedef struct cos_fragmap_entry {
	uint32_t fe_w[5];
} cos_fragmap_entry_t;
static_assert(sizeof(cos_fragmap_entry_t) == 20);

// Byte members only, so the entry has alignment 1 and may start at any address.
typedef struct cos_red_entry {
	uint8_t rd_a, rd_b;
} cos_red_entry_t;
static_assert(sizeof(cos_red_entry_t) == 2);

typedef struct cos_fabric_entry {
	uint16_t fb_value;
	uint8_t fb_a;
	// The 16-bit member would round the size up to 4 anyway. Naming the byte makes it a member
	// that an assignment or initializer can set, where hidden padding may keep old memory
	// contents.
	uint8_t fb_pad;
} cos_fabric_entry_t;
static_assert(sizeof(cos_fabric_entry_t) == 4);

// The widest member comes first, which avoids padding and gives the 8 bytes per entry that
// table_len of the global message counts.
typedef struct cos_fcq_entry {
	uint32_t fq_a;
	uint16_t fq_b, fq_c;
} cos_fcq_entry_t;
static_assert(sizeof(cos_fcq_entry_t) == 8);

// One class table. Its entries live behind a pointer, so copying the struct copies the address
// only, and num_entries must always describe the array that entries points to at that moment.
typedef struct cos_class_table {
	struct cos_link link;
	// Has to stay directly behind link. With the key at the same offset in each list kind, code
	// holding just a struct cos_link pointer can read the 16-bit key at link + 1 without knowing
	// the kind. The asserts after the four types guard this.
	uint16_t tableid;
	uint16_t table_type;
	uint16_t num_entries;
	cos_class_entry_t *entries;
	// Replication record of this object. Its type is opaque here, so it is reached only through
	// functions that know struct ifstate.
	struct ifstate *ifstate;
} cos_class_table_t;

// Same shape as the class table but with 10-byte entries, so the two types must not be cast into
// one another: entry 1 is at byte 10 here and at byte 4 there.
typedef struct cos_rewrt_table {
	struct cos_link link;
	uint16_t tableid;
	uint16_t table_type;
	uint16_t num_entries;
	cos_rewrt_entry_t *entries;
	struct ifstate *ifstate;
} cos_rewrt_table_t;

// Has no table_type, so num_entries comes straight after the key. Only the link and the key are at
// offsets common to the four list kinds.
typedef struct cos_fragmap_table {
	struct cos_link link;
	uint16_t tableid;
	uint16_t num_entries;
	cos_fragmap_entry_t *entries;
	struct ifstate *ifstate;
} cos_fragmap_table_t;

// The key is called profile_id here, yet it takes the same place behind the link as tableid does
// in the other list kinds.
typedef struct cos_red_profile {
	struct cos_link link;
	uint16_t profile_id;
	uint16_t num_entries;
	cos_red_entry_t *entries;
	struct ifstate *ifstate;
} cos_red_profile_t;

// The key of every list kind follows the link.
static_assert(offsetof(cos_class_table_t, tableid) == sizeof(struct cos_link));
static_assert(offsetof(cos_rewrt_table_t, tableid) == sizeof(struct cos_link));
static_assert(offsetof(cos_fragmap_table_t, tableid) == sizeof(struct cos_link));
static_assert(offsetof(cos_red_profile_t, profile_id) == sizeof(struct cos_link));

// Carries neither a link nor an id because there is a single instance, cos_fab_table. Its presence
// is therefore told by the count and not by a pointer to the table.
typedef struct cos_fabric_table {
	uint16_t num_entries;      // 0: no fabric table
	cos_fabric_entry_t *entries;
	struct ifstate *ifstate;
} cos_fabric_table_t;

// Count and entries form one block: a table of n entries needs 4 + 8n bytes, so three entries take
// 28. sizeof gives only the 4-byte head, and assigning the struct would not copy the entries.
typedef struct cos_fcq_table {
	uint16_t num_entries;
	// Keeps the entries at offset 4. The same two bytes appear as rsv3 in the global message, so
	// the block and the message tail have one layout.
	uint16_t pad;
	cos_fcq_entry_t entries[];
} cos_fcq_table_t;
static_assert(offsetof(cos_fcq_table_t, entries) == 4);

// The flags are part of this struct while the table is a block of its own, so the two have
// separate lifetimes and a new table means replacing the fcq pointer.
typedef struct cos_global_cont {
	struct ifstate *ifstate;
	cos_fcq_table_t *fcq;
	uint8_t plp_copy;
	uint8_t tri_color;
	uint8_t plp_copy_all;
} cos_global_cont_t;

typedef struct cos_map_binding {
	// Because 0 means unbound in the other slots, zeroed memory reads as unbound there, but in
	// slot 5 it reads as a binding to id 0.
	uint16_t tableid;          // 0: not bound (slot 5: 0xffff)
	uint16_t map_value;
	// Each binding has a replication record of its own, apart from the record of the table it
	// names, so one table can be bound in many places.
	struct ifstate *ifstate;
} cos_map_binding_t;

// Input-side limits of one ifl, with the ifl kept as an index and not as a pointer, so the object
// alone does not keep a struct ifl reachable.
typedef struct cos_policer {
	uint32_t iflidx;
	uint32_t ibwidth;
	uint32_t iburst;
	struct ifstate *ifstate;
} cos_policer_t;

// Output-side counterpart of cos_policer, with the same shape but a type of its own, which lets
// the compiler catch a policer passed as a shaper.
typedef struct cos_shaper {
	uint32_t iflidx;
	uint32_t obwidth;
	uint32_t oburst;
	struct ifstate *ifstate;
} cos_shaper_t;

// Host form of cos_policy_msg_entry, and not the same layout: from offset 28 on the fields drift
// apart, and with 8-byte alignment this struct takes 64 bytes against 56. Entries have to be
// converted field by field, since a block copy would misplace everything after pe_x.
typedef struct cos_policy_entry {
	uint64_t pe_u64;
	uint32_t pe_w[4];
	uint32_t pe_x;
	// Wider than its source, so it holds 0 to 65535 when filled from a message, and writing it
	// back to pm_y loses nothing in that range.
	uint32_t pe_y;            // a u16 of the message
	uint16_t pe_a, pe_b;
	uint16_t pe_pairs[4][2];
	uint16_t pe_c, pe_d;
	uint8_t pe_e;
} cos_policy_entry_t;

// One policy in host form. ifdidx, iflidx and vcidx say what it applies to, and together with a
// type they are the arguments of the lookup functions. Rates are 64-bit, unlike the 32-bit widths
// of policers and shapers.
typedef struct cos_policy {
	int32_t ifdidx;
	uint32_t iflidx;
	uint32_t vcidx;
	int32_t policy_id;
	int32_t adap_shaper_id;
	uint32_t isfabric;
	int32_t srvc;
	int32_t srvc_inst;
	uint64_t guaranteed_rate;
	uint64_t delay_buffer_rate;
	uint64_t delay_buffer_time;
	uint64_t rem_shaping_rate;
	uint64_t rem_guaranteed_rate;
	uint64_t rem_delay_buffer_rate;
	uint8_t rem_sh_type;
	uint8_t rem_dbr_type;
	int32_t exc_bw_type;
	uint64_t exc_bw_rate;
	// Number of elements behind entries. It must change together with that pointer, or a reader
	// walks past the array.
	uint32_t num_entries;
	uint32_t num_adap_shapers;
	// Narrower than the 32-bit policy_aux of the message, so only the low 16 bits survive:
	// 0x00012345 becomes 0x2345.
	uint16_t policy_aux;
	cos_policy_entry_t *entries;
	struct ifstate *ifstate;
} cos_policy_t;

// First dimension of both map arrays in cosinfo, so valid indexes run from 0 to 13. The message
// fields for table types are 16 bits wide and can hold far larger values.
#define COS_NCLASS 14
// Second dimension of rewrt_map, giving valid indexes 0 to 2 and 14 * 3 = 42 rewrite bindings per
// ifl.
#define COS_NPROTO 3
// Size of vc_policy, so a VC index used on it has to be below 512, although vcidx itself is 32
// bits wide.
#define COS_NVC 512
#define COS_SLOT5 5
// Takes the role that 0 has in the other slots. Tests for a free binding must therefore look at
// the slot first: id 0 counts as bound in slot 5, and 0xffff as free.
#define COS_SLOT5_UNBOUND 0xffff

// Everything bound to one ifl. With 64-bit pointers it takes about 5 KB, 4096 bytes of it for the
// VC policy pointers, so it is too large for a local variable on a kernel stack.
typedef struct cosinfo {
	uint32_t ifl_index;
	cos_map_binding_t class_map[COS_NCLASS];
	cos_map_binding_t rewrt_map[COS_NCLASS][COS_NPROTO];
	// A fragmap needs just one binding per ifl and has no map value, so the id and its record are
	// held directly instead of in a cos_map_binding.
	uint16_t fragmap_tableid;
	struct ifstate *fragmap_ifstate;
	// The two types share this one pointer, so an ifl holds at most one policy of either type at a
	// time. Type 3 has its own pointer and can exist beside it.
	cos_policy_t *ifl_policy;       // types 0 and 1
	cos_policy_t *ifl_policy3;      // type 3
	// One policy per VC, indexed directly, with no search. The index has to be checked against
	// COS_NVC before use.
	cos_policy_t *vc_policy[COS_NVC];
	cos_policer_t *policer;
	cos_shaper_t *shaper;
} cosinfo_t;

typedef struct cos_policy_tabs {
	// The slot is not the type number: types 0 and 1 use slots 0 and 1, but type 3 uses slot 2.
	// Indexing with type 3 directly would run past the end of the array.
	struct itable32 *pt_tab[3];     // types 0, 1 and 3
} cos_policy_tabs_t;

// --- Messages -------------------------------------------------------------------------

#define COS_MSG_VERSION 98
#define COS_MSG_VERSION_99 99
// The type numbers fit the uint8_t type argument of rts_cos_msg_start. 33 is missing from the
// sequence because the queue statistics use it, along with 95.
#define RTS_COS_INFO 31
#define RTS_COS_FABRIC 32
#define RTS_COS_CLASS 34
#define RTS_COS_POLICY 35
#define RTS_COS_RED 36
#define RTS_COS_REWRT 37
#define RTS_COS_POLICER 38
#define RTS_COS_SHAPER 39
#define RTS_COS_GLOBAL 55
#define RTS_COS_FRAGMAP 71
#define RTS_COS_LIST 16

// The one message here without the 8 reserved bytes: value follows the 24-byte header at offset
// 24, while the body fields of the others begin at 32.
struct cos_info_msg {
	struct rts_legacy_hdr hdr;
	uint32_t value;
};
static_assert(sizeof(struct cos_info_msg) == 28);

struct cos_fabric_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint16_t num_entries;
	// A 16-bit field can express the size of at most 16383 entries of 4 bytes (65532), even though
	// num_entries can count higher.
	uint16_t bytes;
};
static_assert(sizeof(struct cos_fabric_msg) == 36);
static_assert(offsetof(struct cos_fabric_msg, num_entries) == 32);
static_assert(offsetof(struct cos_fabric_msg, bytes) == 34);

// The functions that create and update a class table and those that bind one to an ifl take this
// same struct. The table and the binding fields are thus both present in each message, whichever
// operation it is for.
struct cos_class_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint32_t iflidx;
	uint16_t tableid;
	uint16_t table_type;
	uint16_t map_value;
	uint16_t is_table;
	uint16_t num_entries;
	uint16_t bytes;
};
static_assert(sizeof(struct cos_class_msg) == 48);
static_assert(offsetof(struct cos_class_msg, iflidx) == 32);
static_assert(offsetof(struct cos_class_msg, tableid) == 36);
static_assert(offsetof(struct cos_class_msg, table_type) == 38);
static_assert(offsetof(struct cos_class_msg, map_value) == 40);
static_assert(offsetof(struct cos_class_msg, is_table) == 42);
static_assert(offsetof(struct cos_class_msg, num_entries) == 44);
static_assert(offsetof(struct cos_class_msg, bytes) == 46);

// Each member already sits on its natural boundary, so the attributes leave the 56 bytes
// unchanged. They lower the alignment to 4, which lets the entry start on any word boundary
// without the compiler assuming that pm_u64 is 8-byte aligned.
struct cos_policy_msg_entry {
	uint64_t pm_u64;
	uint32_t pm_w[4];
	uint32_t pm_x;
	uint16_t pm_y;
	uint16_t pm_a;
	uint16_t pm_b;
	uint16_t pm_pairs[4][2];
	uint16_t pm_c;
	uint16_t pm_d;
	uint8_t pm_e;
	uint8_t pm_rsv;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct cos_policy_msg_entry) == 56);
static_assert(offsetof(struct cos_policy_msg_entry, pm_w) == 8);
static_assert(offsetof(struct cos_policy_msg_entry, pm_x) == 24);
static_assert(offsetof(struct cos_policy_msg_entry, pm_y) == 28);
static_assert(offsetof(struct cos_policy_msg_entry, pm_a) == 30);
static_assert(offsetof(struct cos_policy_msg_entry, pm_b) == 32);
static_assert(offsetof(struct cos_policy_msg_entry, pm_pairs) == 34);
static_assert(offsetof(struct cos_policy_msg_entry, pm_c) == 50);
static_assert(offsetof(struct cos_policy_msg_entry, pm_d) == 52);
static_assert(offsetof(struct cos_policy_msg_entry, pm_e) == 54);

// Fixed part of a policy message. Alignment is lowered to 4 as for the entries, so the 64-bit
// rates are read correctly when the message starts on a 4-byte boundary. This part and three
// entries come to 152 + 3 * 56 = 320 bytes.
struct cos_policy_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	int32_t policy_id;
	int32_t adap_shaper_id;
	int32_t ifdidx;
	uint32_t iflidx;
	uint32_t vcidx;
	uint32_t isfabric;
	int32_t srvc;
	int32_t srvc_inst;
	uint64_t guaranteed_rate;
	uint64_t delay_buffer_rate;
	uint64_t delay_buffer_time;
	uint64_t rem_shaping_rate;
	uint64_t rem_guaranteed_rate;
	uint64_t rem_delay_buffer_rate;
	uint8_t rem_sh_type;
	uint8_t rem_dbr_type;
	uint16_t rsv2;
	int32_t exc_bw_type;
	uint64_t exc_bw_rate;
	uint32_t policy_aux;
	// A full 32-bit count, unlike the 16-bit counts of the table messages, so multiplying it by 56
	// in 32-bit arithmetic can wrap for very large values.
	uint32_t num_entries;
	uint32_t num_adap_shapers;
	uint32_t bytes;
	uint32_t rsv3;
	// sel2 comes before sel1, as it also does in cos_red_msg. Code that fills or reads them by
	// position would swap them.
	uint16_t sel2;
	uint16_t sel1;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct cos_policy_msg) == 152);
static_assert(offsetof(struct cos_policy_msg, policy_id) == 32);
static_assert(offsetof(struct cos_policy_msg, adap_shaper_id) == 36);
static_assert(offsetof(struct cos_policy_msg, ifdidx) == 40);
static_assert(offsetof(struct cos_policy_msg, iflidx) == 44);
static_assert(offsetof(struct cos_policy_msg, vcidx) == 48);
static_assert(offsetof(struct cos_policy_msg, isfabric) == 52);
static_assert(offsetof(struct cos_policy_msg, srvc) == 56);
static_assert(offsetof(struct cos_policy_msg, srvc_inst) == 60);
static_assert(offsetof(struct cos_policy_msg, guaranteed_rate) == 64);
static_assert(offsetof(struct cos_policy_msg, delay_buffer_rate) == 72);
static_assert(offsetof(struct cos_policy_msg, delay_buffer_time) == 80);
static_assert(offsetof(struct cos_policy_msg, rem_shaping_rate) == 88);
static_assert(offsetof(struct cos_policy_msg, rem_guaranteed_rate) == 96);
static_assert(offsetof(struct cos_policy_msg, rem_delay_buffer_rate) == 104);
static_assert(offsetof(struct cos_policy_msg, rem_sh_type) == 112);
static_assert(offsetof(struct cos_policy_msg, rem_dbr_type) == 113);
static_assert(offsetof(struct cos_policy_msg, exc_bw_type) == 116);
static_assert(offsetof(struct cos_policy_msg, exc_bw_rate) == 120);
static_assert(offsetof(struct cos_policy_msg, policy_aux) == 128);
static_assert(offsetof(struct cos_policy_msg, num_entries) == 132);
static_assert(offsetof(struct cos_policy_msg, num_adap_shapers) == 136);
static_assert(offsetof(struct cos_policy_msg, bytes) == 140);
static_assert(offsetof(struct cos_policy_msg, sel2) == 148);
static_assert(offsetof(struct cos_policy_msg, sel1) == 150);

// The 16-bit members end at 42. rsv2 fills the last two bytes up to the 44 that the asserted size
// demands.
struct cos_red_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint16_t profile_id;
	uint16_t num_entries;
	uint16_t bytes;
	uint16_t sel2;
	uint16_t sel1;
	uint16_t rsv2;
};
static_assert(sizeof(struct cos_red_msg) == 44);
static_assert(offsetof(struct cos_red_msg, profile_id) == 32);
static_assert(offsetof(struct cos_red_msg, num_entries) == 34);
static_assert(offsetof(struct cos_red_msg, bytes) == 36);
static_assert(offsetof(struct cos_red_msg, sel2) == 38);
static_assert(offsetof(struct cos_red_msg, sel1) == 40);

// Matches cos_class_msg only up to table_type. proto then shifts the rest by two bytes, so
// map_value is at 42 here and at 40 there, and neither message can be read through the other's
// struct.
struct cos_rewrt_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint32_t iflidx;
	uint16_t tableid;
	uint16_t table_type;
	uint16_t proto;
	uint16_t map_value;
	uint16_t is_table;
	uint16_t num_entries;
	uint16_t bytes;
	uint16_t rsv2;
};
static_assert(sizeof(struct cos_rewrt_msg) == 52);
static_assert(offsetof(struct cos_rewrt_msg, iflidx) == 32);
static_assert(offsetof(struct cos_rewrt_msg, tableid) == 36);
static_assert(offsetof(struct cos_rewrt_msg, table_type) == 38);
static_assert(offsetof(struct cos_rewrt_msg, proto) == 40);
static_assert(offsetof(struct cos_rewrt_msg, map_value) == 42);
static_assert(offsetof(struct cos_rewrt_msg, is_table) == 44);
static_assert(offsetof(struct cos_rewrt_msg, num_entries) == 46);
static_assert(offsetof(struct cos_rewrt_msg, bytes) == 48);

// Policer (ibwidth, iburst) and shaper (obwidth, oburst).
struct cos_polshape_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint32_t iflidx;
	// Nothing in the body tells a policer from a shaper. Only the message type, 38 or 39, decides
	// whether this and burst mean the input or the output side.
	uint32_t bwidth;
	uint32_t burst;
};
static_assert(sizeof(struct cos_polshape_msg) == 44);
static_assert(offsetof(struct cos_polshape_msg, iflidx) == 32);
static_assert(offsetof(struct cos_polshape_msg, bwidth) == 36);
static_assert(offsetof(struct cos_polshape_msg, burst) == 40);

// Ends in the head of an fcq table: num_entries and rsv3 lie where cos_fcq_table has num_entries
// and pad. With three entries table_len is 28 and the message is 40 + 28 = 68 bytes long.
struct cos_global_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint32_t table_len;        // 8n + 4, 0 without a table
	uint8_t plp_copy;
	uint8_t tri_color;
	uint8_t plp_copy_all;
	uint8_t rsv2;
	uint16_t num_entries;      // the data offset: the table begins here
	uint16_t rsv3;
};
// Length in front of the table. sizeof gives 44 because it includes the first four table bytes,
// and table_len counts those as well, so adding table_len to sizeof would count them twice.
#define COS_GLOBAL_FIXED 40
static_assert(sizeof(struct cos_global_msg) == 44);
static_assert(offsetof(struct cos_global_msg, table_len) == 32);
static_assert(offsetof(struct cos_global_msg, plp_copy) == 36);
static_assert(offsetof(struct cos_global_msg, tri_color) == 37);
static_assert(offsetof(struct cos_global_msg, plp_copy_all) == 38);
static_assert(offsetof(struct cos_global_msg, num_entries) == COS_GLOBAL_FIXED);

// Ids and counts are 32 bits wide here but 16 bits in cos_fragmap_table and in the binding
// functions. A value above 65535 loses its upper half on the way: 0x10001 would become id 1.
struct cos_fragmap_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint32_t iflidx;
	uint32_t tableid;
	uint32_t num_entries;
	uint32_t is_table;
	uint32_t bytes;
};
static_assert(sizeof(struct cos_fragmap_msg) == 52);
static_assert(offsetof(struct cos_fragmap_msg, iflidx) == 32);
static_assert(offsetof(struct cos_fragmap_msg, tableid) == 36);
static_assert(offsetof(struct cos_fragmap_msg, num_entries) == 40);
static_assert(offsetof(struct cos_fragmap_msg, is_table) == 44);
static_assert(offsetof(struct cos_fragmap_msg, bytes) == 48);

// --- Listener arrays ------------------------------------------------------------------

typedef int (*rts_cos_info_fn)(void *arg, int event, uint32_t value);
// Each listener type takes its own arg, then the event, and after that exactly the arguments of
// the matching report function. Changing one of these lists means changing the report and reporter
// prototypes with it.
typedef int (*rts_cos_fabric_fn)(void *arg, int event, cos_fabric_table_t *t);
typedef int (*rts_cos_class_fn)(void *arg, int event, struct ifl *ifl, uint32_t value,
				int table_type, int count, cos_class_table_t *t);
typedef int (*rts_cos_fragmap_fn)(void *arg, int event, struct ifl *ifl, uint32_t tableid,
				  int count, cos_fragmap_table_t *t);
typedef int (*rts_cos_policy_fn)(void *arg, int event, cos_policy_t *p);
typedef int (*rts_cos_red_fn)(void *arg, int event, cos_red_profile_t *p);
// The argument order differs from the class listener: the table comes first and the ifl after the
// id, and proto is added. The class listener has the ifl first and the table last.
typedef int (*rts_cos_rewrt_fn)(void *arg, int event, cos_rewrt_table_t *t, uint32_t tableid,
				struct ifl *ifl, int table_type, int proto, int count);
typedef int (*rts_cos_policer_fn)(void *arg, int event, cos_policer_t *p, struct ifl *ifl);
typedef int (*rts_cos_shaper_fn)(void *arg, int event, cos_shaper_t *s, struct ifl *ifl);
typedef int (*rts_cos_global_fn)(void *arg, int event, cos_global_cont_t *g);

// Declares the listener word, the reporter pairs and the register function for one kind. For red
// it yields rts_cos_red_listeners, rts_cos_red_reporters and rts_cos_red_register. The callback
// type is found by name pasting too, so a typedef rts_cos_<kind>_fn must come before the use.
#define COS_ARRAY_DECL(k)                                                       \
	extern uint32_t rts_cos_##k##_listeners;                                \
	extern struct rts_feature_pair rts_cos_##k##_reporters[RTS_FEATURE_PAIRS]; \
	int rts_cos_##k##_register(int flag, rts_cos_##k##_fn fn, void *arg);
// Gives the declarations up to __END_DECLS C linkage when a C++ source includes this header, so
// the names match definitions compiled as C.
__BEGIN_DECLS
COS_ARRAY_DECL(info)
COS_ARRAY_DECL(fabric)
COS_ARRAY_DECL(class)
COS_ARRAY_DECL(fragmap)
COS_ARRAY_DECL(policy)
COS_ARRAY_DECL(red)
COS_ARRAY_DECL(rewrt)
COS_ARRAY_DECL(policer)
COS_ARRAY_DECL(shaper)
COS_ARRAY_DECL(global)
#undef COS_ARRAY_DECL

MALLOC_DECLARE(M_COS);
// The ten arrays in the order rts_cosregister walks them.
extern const struct rts_feature_array rts_cos_arrays[10];

// --- State ----------------------------------------------------------------------------

extern struct cos_link *cos_class_list, *cos_rewrt_list, *cos_red_list, *cos_fragmap_list;
// An object and not a pointer, so its address is always valid. Whether a table exists has to be
// read from num_entries.
extern cos_fabric_table_t cos_fab_table;
// Unlike the fabric table this is a pointer, so the object it names can be created and removed as
// a whole.
extern cos_global_cont_t *cos_global_cont;
extern struct itable32 *rts_cos_ifl_table;
extern cos_policy_tabs_t *rts_cos_policy_tab;
// Kept in a pointer of its own, outside the per-type index tables, which is why it has separate
// get, create and delete functions that need no index.
extern cos_policy_t *rts_cos_fabric_policy;

// Acts on the ten arrays together. Their callbacks have ten different argument lists, so a single
// function pointer could not fit them, and the parameter is named accordingly. To add one typed
// listener, use the register function of its kind.
int rts_cosregister(int flag, rts_reporter_fn ignored, void *arg);

// Report functions take no list, as each serves one fixed listener array. Their arguments after
// event are what the listeners receive.
int rts_cos_info_report(int event, uint32_t value);
int rts_cos_fabric_report(int event, cos_fabric_table_t *t);
int rts_cos_class_report(int event, struct ifl *ifl, uint32_t value, int table_type, int count,
			 cos_class_table_t *t);
int rts_cos_fragmap_report(int event, struct ifl *ifl, uint32_t tableid, int count,
			   cos_fragmap_table_t *t);
int rts_cos_policy_report(int event, cos_policy_t *p);
int rts_cos_red_report(int event, cos_red_profile_t *p);
int rts_cos_rewrt_report(int event, cos_rewrt_table_t *t, uint32_t tableid, struct ifl *ifl,
			 int table_type, int proto, int count);
int rts_cos_policer_report(int event, cos_policer_t *p, struct ifl *ifl);
int rts_cos_shaper_report(int event, cos_shaper_t *s, struct ifl *ifl);
int rts_cos_global_report(int event, cos_global_cont_t *g);

// The reporters have the same signatures as the listener types, with list in the place of arg, so
// a reporter can be stored wherever a listener of its kind is expected.
int rts_cos_info_reporter(void *list, int event, uint32_t value);
int rts_cos_fabric_reporter(void *list, int event, cos_fabric_table_t *t);
int rts_cos_class_reporter(void *list, int event, struct ifl *ifl, uint32_t value,
			   int table_type, int count, cos_class_table_t *t);
int rts_cos_fragmap_reporter(void *list, int event, struct ifl *ifl, uint32_t tableid,
			     int count, cos_fragmap_table_t *t);
int rts_cos_policy_reporter(void *list, int event, cos_policy_t *p);
int rts_cos_red_reporter(void *list, int event, cos_red_profile_t *p);
int rts_cos_rewrt_reporter(void *list, int event, cos_rewrt_table_t *t, uint32_t tableid,
			   struct ifl *ifl, int table_type, int proto, int count);
int rts_cos_policer_reporter(void *list, int event, cos_policer_t *p, struct ifl *ifl);
int rts_cos_shaper_reporter(void *list, int event, cos_shaper_t *s, struct ifl *ifl);
int rts_cos_global_reporter(void *list, int event, cos_global_cont_t *g);

// Lengths and writers.
uint32_t rts_cosinfomlen(void);
// Length functions take either an entry count or the object itself, depending on the kind. The
// count is the number of entries, not of bytes.
uint32_t rts_cosfabricmlen(uint32_t n);
uint32_t rts_cosclassmlen(const cos_class_table_t *t, int table_type);
uint32_t rts_cospolicymlen(uint32_t n);
uint32_t rts_cosredmlen(uint32_t n);
uint32_t rts_cosrewrtmlen(const cos_rewrt_table_t *t);
uint32_t rts_cospolicermlen(void);
uint32_t rts_cosshapermlen(void);
uint32_t rts_cosglobalmlen(uint32_t n);
uint32_t rts_cosfragmapmlen(const cos_fragmap_table_t *t);
// Writers get a bare buffer and no size, so they cannot check for room. The caller must first
// provide at least what the matching length function returns, for the same object and count.
uint32_t rts_cosinfomput(int op, uint32_t seq, uint32_t value, void *buf);
uint32_t rts_cosfabricmput(int op, uint32_t seq, const cos_fabric_table_t *t, void *buf);
// The value, ifl index and type are separate arguments because a binding is not recorded in the
// table: the same table can be bound to several ifls.
uint32_t rts_cosclassmput(int op, uint32_t seq, const cos_class_table_t *t, uint32_t value,
			  uint32_t iflidx, int table_type, void *buf);
uint32_t rts_cosrewrtmput(int op, uint32_t seq, const cos_rewrt_table_t *t, uint32_t value,
			  uint32_t iflidx, int table_type, int proto, void *buf);
uint32_t rts_cosfragmapmput(int op, uint32_t seq, const cos_fragmap_table_t *t,
			    uint32_t value, uint32_t iflidx, void *buf);
uint32_t rts_cospolicymput(int op, uint32_t seq, const cos_policy_t *p, void *buf);
uint32_t rts_cosredmput(int op, uint32_t seq, const cos_red_profile_t *p, void *buf);
uint32_t rts_cospolicermput(int op, uint32_t seq, const cos_policer_t *p, void *buf);
uint32_t rts_cosshapermput(int op, uint32_t seq, const cos_shaper_t *s, void *buf);
uint32_t rts_cosglobalmput(int op, uint32_t seq, const cos_global_cont_t *g, void *buf);
// Takes no argument, since the single global object needs no key in its delete message.
uint32_t rts_cos_globaldelmlen(void);
uint32_t rts_cos_globaldelmput(int op, uint32_t seq, void *buf);
void rts_cosinfom_reply(struct socket *so, uint32_t seq, uint32_t value);

// Tables.
cos_class_table_t *rts_cos_get_class_table(uint16_t id);
// Continues from an id and not from an element, so a caller walking the sorted list keeps no
// pointer into it between two steps.
cos_class_table_t *rts_cos_getnext_class_table(uint16_t id);
int rts_cos_create_class_table(const struct cos_class_msg *msg, cos_class_table_t **out);
int rts_cos_update_class_table(const struct cos_class_msg *msg, cos_class_table_t **out);
// Returns nothing, so a caller that must tell an unknown id from a deleted table has to look it up
// beforehand.
void rts_cos_delete_class_table(uint16_t id);
void rts_cos_clear_class(void);
cos_rewrt_table_t *rts_cos_get_rewrt_table(uint16_t id);
cos_rewrt_table_t *rts_cos_getnext_rewrt_table(uint16_t id);
int rts_cos_create_rewrt_table(const struct cos_rewrt_msg *msg, cos_rewrt_table_t **out);
int rts_cos_update_rewrt_table(const struct cos_rewrt_msg *msg, cos_rewrt_table_t **out);
// Deletes the table by id and gets no ifl, so bindings that name this id are not part of what the
// caller passes in.
void rts_cos_delete_rewrt_table(uint16_t id);
void rts_cos_clear_rewrt(void);
cos_red_profile_t *rts_cos_get_red_table(uint16_t id);
cos_red_profile_t *rts_cos_getnext_red_table(uint16_t id);
int rts_cos_create_red_table(const struct cos_red_msg *msg, cos_red_profile_t **out);
int rts_cos_update_red_table(const struct cos_red_msg *msg, cos_red_profile_t **out);
void rts_cos_delete_red_table(uint16_t id);
void rts_cos_clear_red(void);
cos_fragmap_table_t *rts_cos_get_fragmap_table(uint16_t id);
cos_fragmap_table_t *rts_cos_getnext_fragmap_table(uint16_t id);
int rts_cos_create_fragmap_table(const struct cos_fragmap_msg *msg, cos_fragmap_table_t **out);
int rts_cos_update_fragmap_table(const struct cos_fragmap_msg *msg, cos_fragmap_table_t **out);
void rts_cos_delete_fragmap_table(uint16_t id);
void rts_cos_clear_fragmap(void);
// The fabric functions need no id, and create and update have no out argument, because the table
// can only be the one shared instance.
cos_fabric_table_t *rts_cos_get_fabric_table(void);
int rts_cos_create_fabric_table(const struct cos_fabric_msg *msg);
int rts_cos_update_fabric_table(const struct cos_fabric_msg *msg);
void rts_cos_delete_fabric_table(void);
void rts_cos_clear_fabric(void);
int rts_cos_create_global(const struct cos_global_msg *msg);
int rts_cos_change_global(const struct cos_global_msg *msg);
// Returns a result, in contrast to the delete functions of the listed tables, so callers can act
// on a failed delete.
int rts_cos_delete_global(void);
void rts_cos_clear_global(void);

// Bindings.
cosinfo_t *rts_cos_get_cosinfo(uint32_t iflidx);
cosinfo_t *rts_cos_getnext_cosinfo(uint32_t iflidx);
// Takes the ifl itself to bind, while the check, lookup and removal functions below work from its
// index alone and so do not need a struct ifl.
int rts_cos_class_map_ifl(struct ifl *ifl, uint32_t value, const struct cos_class_msg *msg);
int rts_cos_class_change_map(struct ifl *ifl, uint32_t value, const struct cos_class_msg *msg);
int rts_cos_class_map_chk(uint32_t iflidx, int table_type);
uint32_t rts_cos_class_get_map(uint32_t iflidx, int table_type);
// Walks two nested keys, the ifl and the table type. The bound id is the return value, and the
// position it belongs to comes back through the two pointers, which the caller needs for the next
// step.
uint32_t rts_cos_class_getnext_map(uint32_t iflidx, uint32_t *out_iflidx, int *table_type);
void rts_cos_class_remove_map(uint32_t iflidx, int table_type);
int rts_cos_rewrt_map_ifl(struct ifl *ifl, const struct cos_rewrt_msg *msg);
int rts_cos_rewrt_change_map(struct ifl *ifl, const struct cos_rewrt_msg *msg);
int rts_cos_rewrt_map_chk(uint32_t iflidx, int table_type, int proto);
uint32_t rts_cos_rewrt_get_map(uint32_t iflidx, int table_type, int proto);
// Has one key level more than the class walk: a position is only complete with ifl, table type and
// proto together.
uint32_t rts_cos_rewrt_getnext_map(uint32_t iflidx, uint32_t *out_iflidx, int *table_type,
				   int *proto);
void rts_cos_rewrt_remove_map(uint32_t iflidx, int table_type, int proto);
// Receives just the 16-bit id and not the message, so the 32-bit message field has already been
// narrowed by the time of this call.
int rts_cos_fragmap_ifl(struct ifl *ifl, uint16_t tableid);
int rts_cos_fragmap_change_ifl(struct ifl *ifl, uint16_t tableid);
int rts_cos_fragmap_chk(uint32_t iflidx);
uint32_t rts_cos_fragmap_get_map_ifl(uint32_t iflidx);
uint32_t rts_cos_fragmap_getnext_map_ifl(uint32_t iflidx, uint32_t *out_iflidx);
void rts_cos_fragmap_remove(uint32_t iflidx);
int rts_cos_create_policer_table(struct ifl *ifl, const struct cos_polshape_msg *msg,
				 cos_policer_t **out);
int rts_cos_change_policer_table(struct ifl *ifl, const struct cos_polshape_msg *msg,
				 cos_policer_t **out);
// Works from the index only, so a policer can be removed without a struct ifl at hand.
void rts_cos_delete_policer_table(uint32_t iflidx);
cos_policer_t *rts_cos_getnext_policer_table(uint32_t iflidx);
int rts_cos_create_shaper_table(struct ifl *ifl, const struct cos_polshape_msg *msg,
				cos_shaper_t **out);
int rts_cos_change_shaper_table(struct ifl *ifl, const struct cos_polshape_msg *msg,
				cos_shaper_t **out);
void rts_cos_delete_shaper_table(uint32_t iflidx);
cos_shaper_t *rts_cos_getnext_shaper_table(uint32_t iflidx);

// Policies.
cos_policy_t *rts_cos_get_policy_table(int32_t ifdidx, uint32_t iflidx, uint32_t vcidx,
				       uint32_t type);
// Takes the same four keys as the exact lookup. Which of them matter depends on the type, because
// the ifl policies, VC policies and ifd tables are separate stores.
cos_policy_t *rts_cos_getnext_policy_table(int32_t ifdidx, uint32_t iflidx, uint32_t vcidx,
					   uint32_t type);
int rts_cos_create_policy_table(const struct cos_policy_msg *msg, cos_policy_t **out);
int rts_cos_change_policy_table(const struct cos_policy_msg *msg, cos_policy_t **out);
int rts_cos_delete_policy_table(int32_t ifdidx, uint32_t iflidx, uint32_t vcidx,
				uint32_t type);
// Carries a message over into the host form. The scalar fields and the entries have different
// layouts on the two sides, so a new message field needs its own assignment here and in the writer
// rts_cospolicymput.
int rts_cos_policy_fill_data(const struct cos_policy_msg *msg, cos_policy_t *p);
int rts_cos_policy_valid(const cos_policy_t *p);
// The ifd index is unsigned here but signed in cos_policy_t, so -1 arrives as 0xffffffff. The type
// is 0, 1 or 3 and has to be turned into a pt_tab slot.
cos_policy_t *rts_ifd_policy_lookup(cos_policy_tabs_t *t, uint32_t ifdidx, uint32_t type);
// Returns a result because adding to an index table may fail. The caller then still has to deal
// with p, which the table does not hold.
int rts_ifd_policy_insert(cos_policy_tabs_t *t, uint32_t ifdidx, uint32_t type,
			  cos_policy_t *p);
cos_policy_t *rts_ifd_policy_getnext(cos_policy_tabs_t *t, uint32_t ifdidx, uint32_t type);
void rts_ifd_policy_remove(cos_policy_tabs_t *t, uint32_t ifdidx, uint32_t type);
cos_policy_t *rts_cos_get_fabric_policy(void);
// Gives back no pointer. The new policy is fetched with rts_cos_get_fabric_policy.
int rts_cos_create_fabric_policy(const struct cos_policy_msg *msg);
int rts_cos_delete_fabric_policy(void);

// Publication.
int rts_cos_class_attach(struct ifl *ifl, uint32_t value, int table_type, int count,
			 cos_class_table_t *t);
// Attach, change and detach of a kind take the arguments of its report function without the event,
// as the function name already tells which event is meant.
int rts_cos_class_change(struct ifl *ifl, uint32_t value, int table_type, int count,
			 cos_class_table_t *t);
// Needs the old value, type, count and table as arguments, so a caller has to collect them before
// it removes the binding or frees the table.
int rts_cos_class_detach(struct ifl *ifl, uint32_t value, int table_type, int count,
			 cos_class_table_t *t);
int rts_cos_rewrt_attach(cos_rewrt_table_t *t, uint32_t tableid, struct ifl *ifl,
			 int table_type, int proto, int count);
int rts_cos_rewrt_change(cos_rewrt_table_t *t, uint32_t tableid, struct ifl *ifl,
			 int table_type, int proto, int count);
int rts_cos_rewrt_detach(cos_rewrt_table_t *t, uint32_t tableid, struct ifl *ifl,
			 int table_type, int proto, int count);
int rts_cos_fragmap_attach(struct ifl *ifl, uint32_t tableid, int count, cos_fragmap_table_t *t);
int rts_cos_fragmap_change(struct ifl *ifl, uint32_t tableid, int count, cos_fragmap_table_t *t);
int rts_cos_fragmap_detach(struct ifl *ifl, uint32_t tableid, int count, cos_fragmap_table_t *t);
int rts_cos_red_attach(cos_red_profile_t *p);
int rts_cos_red_change(cos_red_profile_t *p);
int rts_cos_red_detach(cos_red_profile_t *p);
int rts_cos_fabric_attach(cos_fabric_table_t *t);
int rts_cos_fabric_change(cos_fabric_table_t *t);
int rts_cos_fabric_detach(cos_fabric_table_t *t);
int rts_cos_policy_attach(cos_policy_t *p);
int rts_cos_policy_change(cos_policy_t *p);
int rts_cos_policy_detach(cos_policy_t *p);
int rts_cos_policer_attach(cos_policer_t *p, struct ifl *ifl);
int rts_cos_policer_change(cos_policer_t *p, struct ifl *ifl);
int rts_cos_policer_detach(cos_policer_t *p, struct ifl *ifl);
int rts_cos_shaper_attach(cos_shaper_t *s, struct ifl *ifl);
int rts_cos_shaper_change(cos_shaper_t *s, struct ifl *ifl);
int rts_cos_shaper_detach(cos_shaper_t *s, struct ifl *ifl);
// The info kind has no attach or change counterpart, and it takes the whole message where the
// others take an object.
int rts_cos_info_detach(const struct cos_info_msg *msg);

// Replication of each kind (the records come with their methods).
#define COS_IFS_HOOKS(k, ...)                                                   \
	void rts_cos_##k##_ifstate_attach(__VA_ARGS__);                         \
	void rts_cos_##k##_ifstate_change(__VA_ARGS__);                         \
	void rts_cos_##k##_ifstate_detach(__VA_ARGS__);
// Each use declares three functions that return nothing, so a caller cannot learn of a failure
// from them. The macro is variadic so that argument lists with commas pass through whole. The
// iflmap kinds take the ifl and the keys, as a binding is a slot in a cosinfo and has no object of
// its own.
COS_IFS_HOOKS(fabric, cos_fabric_table_t *t)
COS_IFS_HOOKS(policy, cos_policy_t *p)
COS_IFS_HOOKS(red, cos_red_profile_t *p)
COS_IFS_HOOKS(rewrt_table, cos_rewrt_table_t *t)
COS_IFS_HOOKS(rewrt_iflmap, struct ifl *ifl, uint16_t tableid, int table_type, int proto)
COS_IFS_HOOKS(class_table, cos_class_table_t *t)
COS_IFS_HOOKS(class_iflmap, struct ifl *ifl, uint16_t tableid, int table_type)
COS_IFS_HOOKS(policer, cos_policer_t *p)
COS_IFS_HOOKS(shaper, cos_shaper_t *s)
COS_IFS_HOOKS(global, cos_global_cont_t *g)
COS_IFS_HOOKS(fragmap_table, cos_fragmap_table_t *t)
COS_IFS_HOOKS(fragmap_iflmap, struct ifl *ifl, uint16_t tableid)
#undef COS_IFS_HOOKS

// Replication types of the twelve kinds.
#define COS_IFS_FABRIC 9
#define COS_IFS_POLICY 10
#define COS_IFS_RED 11
#define COS_IFS_REWRT_TABLE 12
#define COS_IFS_REWRT_IFLMAP 13
#define COS_IFS_CLASS_TABLE 14
#define COS_IFS_CLASS_IFLMAP 15
#define COS_IFS_POLICER 16
#define COS_IFS_SHAPER 17
#define COS_IFS_GLOBAL 29
#define COS_IFS_FRAGMAP_TABLE 37
#define COS_IFS_FRAGMAP_IFLMAP 38

// Summaries a record gives on request (host order).
struct cos_table_summary {
	// Three 16-bit values need no padding, hence the odd-looking size of 6. An array of these is
	// only 2-byte aligned.
	uint16_t tableid, table_type, num_entries;
};
static_assert(sizeof(struct cos_table_summary) == 6);
struct cos_pair_summary {        // drop profile, fragmap table: id, count
	uint16_t id, num_entries;
};
static_assert(sizeof(struct cos_pair_summary) == 4);
struct cos_polshape_summary {
	uint32_t iflidx, bwidth, burst;
	// Only 16 bits for the ifd index, where cos_policy_t and the policy summary use 32.
	uint16_t ifdidx;
	uint8_t slot, pic;
};
static_assert(sizeof(struct cos_polshape_summary) == 16);
static_assert(offsetof(struct cos_polshape_summary, slot) == 14);
// The four 16-bit fields end at 12, so slot plus three named pad bytes completes the 16. Naming
// them keeps the struct free of hidden padding.
struct cos_rewrt_iflmap_summary {
	uint32_t iflidx;
	uint16_t tableid, table_type, proto, ifdidx;
	uint8_t slot, pad[3];
};
static_assert(sizeof(struct cos_rewrt_iflmap_summary) == 16);
static_assert(offsetof(struct cos_rewrt_iflmap_summary, slot) == 12);
// One 16-bit field fewer than the rewrite summary, as there is no proto. This moves slot to offset
// 10, so the summaries cannot share a reader.
struct cos_class_iflmap_summary {
	uint32_t iflidx;
	uint16_t tableid, table_type, ifdidx;
	uint8_t slot, pad;
};
static_assert(sizeof(struct cos_class_iflmap_summary) == 12);
static_assert(offsetof(struct cos_class_iflmap_summary, slot) == 10);
// With neither type nor proto, slot moves forward to offset 8.
struct cos_fragmap_iflmap_summary {
	uint32_t iflidx;
	uint16_t tableid, ifdidx;
	uint8_t slot, pad[3];
};
static_assert(sizeof(struct cos_fragmap_iflmap_summary) == 12);
static_assert(offsetof(struct cos_fragmap_iflmap_summary, slot) == 8);
struct cos_global_summary {
	uint32_t num_entries;
	// Widened to 16 bits, although cos_global_cont holds it in one byte. With the two single bytes
	// after it the struct comes to 4 + 2 + 1 + 1 = 8.
	uint16_t plp_copy;
	uint8_t tri_color, plp_copy_all;
};
static_assert(sizeof(struct cos_global_summary) == 8);
// Here the attributes do change the size: the fields end at 108, and natural 8-byte alignment
// would round that up to 112. The order also differs from cos_policy_t, with srvc_inst moved
// behind the rates, so it has to be filled field by field.
struct cos_policy_summary {
	uint32_t ifdidx, iflidx, vcidx;
	uint8_t slot, pad[3];
	// Signed in cos_policy_t apart from isfabric, and unsigned here, so a -1 shows up as
	// 0xffffffff.
	uint32_t policy_id, adap_shaper_id, isfabric, srvc;
	uint64_t guaranteed_rate, delay_buffer_rate, delay_buffer_time;
	uint64_t rem_shaping_rate, rem_guaranteed_rate, rem_delay_buffer_rate;
	uint8_t rem_sh_type, rem_dbr_type, pad2[2];
	uint32_t exc_bw_type;
	uint64_t exc_bw_rate;
	uint32_t srvc_inst, num_entries, num_adap_shapers;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct cos_policy_summary) == 108);
static_assert(offsetof(struct cos_policy_summary, slot) == 12);
static_assert(offsetof(struct cos_policy_summary, policy_id) == 16);
static_assert(offsetof(struct cos_policy_summary, srvc) == 28);
static_assert(offsetof(struct cos_policy_summary, guaranteed_rate) == 32);
static_assert(offsetof(struct cos_policy_summary, rem_delay_buffer_rate) == 72);
static_assert(offsetof(struct cos_policy_summary, rem_sh_type) == 80);
static_assert(offsetof(struct cos_policy_summary, exc_bw_type) == 84);
static_assert(offsetof(struct cos_policy_summary, exc_bw_rate) == 88);
static_assert(offsetof(struct cos_policy_summary, srvc_inst) == 96);
static_assert(offsetof(struct cos_policy_summary, num_adap_shapers) == 104);

void rts_cos_ifstate_init(const void *unused);
// The result is untyped, and its real type depends on kind. The caller must cast according to the
// kind it asked for.
void *rts_cos_get_handle(struct ifstate *ifs, int kind);
void *rts_cos_get_client_ack_mask(struct ifstate *ifs);
// Has the untyped two-pointer form of a general comparison callback, so both arguments must really
// be of the type it expects, as the compiler cannot check this.
int rts_cos_drop_profile_cmp(const void *a, const void *b);
struct ifstate *rts_cos_global_depend(struct ifstate_client *cl);
// Delete messages: the length and the writer of each kind's delete.
uint32_t rts_cos_fabricdelmlen(void);
// Needs no record, because the one fabric table has no key to put into its delete message. The
// kinds declared through COS_DELM pass the record to say which object goes.
uint32_t rts_cos_fabricdelmput(void *buf);
// The length and the writer take the same record, so the buffer can be sized and filled from one
// source. Ten kinds use this macro. Fabric and global, having single objects, are declared
// separately.
#define COS_DELM(k)                                                             \
	uint32_t rts_cos_##k##delmlen(const struct ifstate *rec);               \
	uint32_t rts_cos_##k##delmput(const struct ifstate *rec, void *buf);
COS_DELM(policy)
COS_DELM(red)
COS_DELM(rewrt_table)
COS_DELM(rewrt_iflmap)
COS_DELM(class_table)
COS_DELM(class_iflmap)
COS_DELM(policer)
COS_DELM(shaper)
COS_DELM(fragmap_table)
COS_DELM(fragmap_iflmap)
#undef COS_DELM
// The message header every writer starts with (the buffer zeroed first).
void *rts_cos_msg_start(void *buf, uint32_t len, uint8_t version, uint8_t type, int op,
			uint32_t seq, uint16_t fixed);

// Requests: the ten fixed-layout handlers and the two policy requests.
int rts_cosinfomproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
// The handlers share one signature, so they can be called through one table of function pointers.
// An answer is handed back through reply and not as the return value, which leaves the int for the
// result code.
int rts_cosfabricmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_cosclassmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_cospolicymproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_cosredmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_cosrewrtmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_cospolicermproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_cosshapermproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_cosglobalmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_cosfragmapmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
// Both policy requests take the same message struct, one for the ifd, ifl and VC policies and the
// other for the single fabric policy. The message is not const, so callers should not count on it
// being unchanged afterwards.
int cos_policy_request(struct cos_policy_msg *msg, struct mbuf **reply);
int cos_fabric_policy_request(struct cos_policy_msg *msg, struct mbuf **reply);
int cos_policy_format_rtn_msg(cos_policy_t *p, int op, uint32_t seq, struct mbuf **reply);
// Queue statistics (types 33 and 95).
struct cos_fqstats;
// The struct is left incomplete here, so users can pass block pointers around but cannot index
// this table or take the size of an element.
extern struct cos_fqstats *rts_cos_fqstats_table;
struct cos_fqstats *rts_cos_get_fqstats(uint32_t src, uint32_t dst, uint32_t pfe);
// The three selectors are 8 bits wide here but 32 bits in rts_cos_get_fqstats, so a value above
// 255 would be cut when passed on: 256 becomes 0.
int rts_cosfqstatsmput(int op, uint32_t seq, uint8_t src, uint8_t dst, uint8_t pfe,
		       const struct cos_fqstats *block, struct mbuf **replies);
// The statistics handlers take the message body as a plain pointer where the handlers above take
// an mbuf, so the two groups cannot share a dispatch signature.
int rts_cosfqstatsmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_cosvoqstatsmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
// Clean-up.
void cos_ifl_clean(uint32_t iflidx);
// Takes an index and not an object, as cos_ifl_clean does. It returns nothing, so clean-up is not
// something a caller can see fail.
void cos_ifd_clean(uint32_t ifdidx);
void rts_cos_clear(void);
uint32_t rts_cos_get_shaping_rate_for_ifl(uint32_t iflidx);
__END_DECLS
