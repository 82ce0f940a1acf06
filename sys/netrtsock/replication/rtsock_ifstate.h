/*
 * Lets several readers consume one shared list at their own pace: a client keeps a cursor into the
 * list and owns one bit position in the maps of the records. A registry indexed by record type
 * supplies the callbacks that build messages, find parents and free records; a second table
 * indexed by client type supplies wakeup, open and close. Records stay alive through one counter
 * split between client and child references. A client type has to be registered before the first
 * open of that type. The map helpers that take a type use it to choose how the bits are stored, so
 * pass the type the map was allocated for.
 */
#pragma once
// Replication records, the ordered change queue and its clients: every
// replicated object carries one record; producers queue it and mark, per
// client, the operation that client still has to receive.

#include "sys/malloc.h"
#include "sys/queue.h"
#include "sys/types.h"

struct mbuf;
typedef struct routecb routecb_t;

// One bit per client index: inline (clients 0..63) or an allocated array
// of (ifs_max_clients + 1) / 64 words, by type (the allocation registry).
typedef union ifs_client_map {
	// The inline setter accepts indexes 0 to 62 only, because bit 63 of the add word doubles as
	// the dependency-walk marker.
	uint64_t icm_bits;
	// Word 0 of an allocated add map carries the dependency marker too, so client index 63 stays
	// unused for these types as well.
	uint64_t *icm_words;
} ifs_client_map;
// Holds for 4-byte and 8-byte pointers alike, so the record layout does not depend on which member
// a type uses.
static_assert(sizeof(ifs_client_map) == 8);

// The value indexes the operation maps. As a shift it gives the bit that callers test in the
// result of rts_ifstate_ops: 1 for a pending add, 4 for a pending delete.
#define IFS_OP_ADD 0
#define IFS_OP_CHG 1
#define IFS_OP_DEL 2

// rts_ifs_flags
#define RTS_IFSTATE_PRIVATE 0x0001
#define RTS_IFSTATE_TYPE_FLAG 0x0002
#define RTS_IFSTATE_DELETED 0x0004
#define RTS_IFSTATE_NO_ADD_DEL_CANCEL 0x0008
#define RTS_IFSTATE_RELEASING 0x0010
#define RTS_IFSTATE_REPL_BLOCK 0x0080
// Reduced to 0 or 1 and compared with a client's vksid when a record is admitted.
#define RTS_IFSTATE_CHASSIS_LOCAL 0x0200
#define RTS_IFSTATE_ID_PENDING_DEL 0x0800

// One more than IFS_CLIENT_REF_MASK, so child references occupy bits 12 and up. A count of 0x2001
// means two children and one client.
#define IFS_CHILD_REF 4096u
// Strips the child references. A masked result of 1 means a single client reference is left, which
// the cursor code uses to decide on an acknowledgement. The low part must stay at or below 4095,
// or it would carry into the child count.
#define IFS_CLIENT_REF_MASK 0xfffu

// Bit 63 of a record's first add word: the record is in a dependency walk.
#define IFS_DEP_MARKER (1ULL << 63)

// Can outlast its object, so that a delete can still be delivered. Queue links and the owner slot
// come first; callbacks usually see only the part from rts_ifs_type on, and the macros below
// convert between the two views.
struct ifstate {
	struct ifstate *rts_ifs_next;
	struct ifstate **rts_ifs_prev;
	// The owner's slot for this record, passed on to callbacks. Null means the object is gone, and
	// a resync then treats the record as a delete.
	struct ifstate **rts_ifs_ptr;
	// Two counts in one word: cursors, walks and temporary holds in the low 12 bits, children
	// above them. Hold the next record before a call that can drop the last reference to the
	// current one.
	uint32_t rts_ifs_refcnt;
	// A set bit means that client still has to be told about the operation. The first word of the
	// add map also lends its top bit to the dependency walk.
	ifs_client_map rts_ifs_ops[3];
	// The info part, handed to most methods.
	uint8_t rts_ifs_type;
	uint8_t rts_ifs_rtsid;
	uint16_t rts_ifs_flags;
	uint32_t rts_ifs_pid;
	uint32_t rts_ifs_ackmem;
	// Clients whose object filter has already accepted this object. The bit admits later
	// operations without running the filter again, which matters once the object is gone and can
	// no longer be examined.
	ifs_client_map rts_ifs_filtered;
};
// With 4-byte pointers the sum is 12 (three pointers) + 4 (count) + 24 (three maps) + 12 (info
// fields) + 8 (last map) = 60, so there is no room for padding.
static_assert(sizeof(void *) != 4 || sizeof(struct ifstate) == 60);
// Four pointer sizes fit both widths: 12 + 4 = 16 with 4-byte pointers, and 24 + 4 plus 4 bytes of
// padding = 32 with 8-byte ones.
static_assert(offsetof(struct ifstate, rts_ifs_ops) == 4 * sizeof(void *));
static_assert(sizeof(void *) != 4 || offsetof(struct ifstate, rts_ifs_type) == 40);
static_assert(sizeof(void *) != 4 || offsetof(struct ifstate, rts_ifs_filtered) == 52);

#define IFS_INFO(ifs) ((void *)&(ifs)->rts_ifs_type)
// Inverse of IFS_INFO. It steps back over the fields before rts_ifs_type, 40 bytes with 4-byte
// pointers, so the argument must point into a complete struct ifstate and not at a copy of the
// info part.
#define IFS_FROM_INFO(info)                                                    \
	((struct ifstate *)((char *)(info) - offsetof(struct ifstate, rts_ifs_type)))

struct ifstate_client;

// Behaviour of one record type. The client code tests members for null before a call and mostly
// carries on without them; a missing asyncmsg gives EINVAL, and get_handle is required as soon as
// the type declares change kinds.
struct ifstate_methods {
	int (*asyncmsg)(int op, void *info, void *owner, struct ifstate **slot);
	// Returns a record that has to reach the client before this one, or null when nothing stands
	// in the way. It runs while this record bears the dependency marker, so a chain that leads
	// back here is detected.
	struct ifstate *(*get_parent)(struct ifstate_client *client, struct ifstate **slot);
	// Names the record whose own pending delete makes this record's delete redundant. Consulted
	// only for clients that suppress deletes.
	struct ifstate *(*get_suppress)(void *info);
	void (*ifstate_free)(struct ifstate *ifs);
	int (*ifstate_info)(struct ifstate **slot, void *info, void *buf);
	// A resync passes op 1 for a live record and op 3 for a deleted one; in the second case slot
	// is null.
	void (*retrospect)(int op, struct ifstate **slot, void *info,
			   struct ifstate_client *client);
	// The result type depends on kind: a sub-structure list for IFS_HANDLE_SUBS, a flag block for
	// IFS_HANDLE_FLAGS. Callers accept null for a record that has none.
	void *(*get_handle)(struct ifstate *ifs, int kind);
	void (*log)(struct ifstate *ifs, const char *tag, char *buf, int size, int verbose);
	// Returns the object a socket filter can examine and stores its kind, which selects the filter
	// program. With a program installed, a null object leads to rejection.
	void *(*filter_object)(struct ifstate *ifs, int *kind);
};

// get_handle kinds
#define IFS_HANDLE_FLAGS 0
#define IFS_HANDLE_SUBS 1
#define IFS_HANDLE_MAP 2

// Change-kind flag block: kinds ever marked, then one map per kind.
struct ifs_flag_block {
	// Zero means there are no kinds to replay, so a resync leaves the block alone; otherwise this
	// same mask is marked for the joining client.
	uint32_t ifb_kinds;
	// Flexible array, so an allocation has to add room for the maps to sizeof. The number of maps
	// is not stored here; callers pass it along, taken from ire_kinds.
	ifs_client_map ifb_maps[];
};

// A sub-structure node under a record.
struct ifstate_subs;
TAILQ_HEAD(ifstate_subs_list, ifstate_subs);
// Has operation maps of its own, so a part of an object can be pending for a client independently
// of the record it hangs from.
struct ifstate_subs {
	TAILQ_ENTRY(ifstate_subs) list;
	ifs_client_map ifss_ops[3];
	uint8_t ifss_kind;
	uint8_t ifss_rel_with_rec;
	uint32_t ifss_present;
	void (*rts_subs_op_done)(struct ifstate_subs *node, int op, int rec_deleted);
};

// Indexed directly by record type. Check a type against ifstate_num_types before the lookup, and
// expect ire_methods to be null for a type nobody registered.
struct ifs_registry_entry {
	const struct ifstate_methods *ire_methods;
	// Number of change kinds the type distinguishes. Non-zero obliges the type to supply
	// get_handle; a resync panics otherwise.
	uint8_t ire_kinds;
	// Clients registered for this type. Open, close and the interest calls set and clear the bits.
	ifs_client_map ire_clients;
};

// Client flags
#define IFCL_FLAG_ACK 0x02
#define IFCL_FLAG_KEEP_DELETES 0x04
// Makes close sweep the queue for leftover rts_ifs_filtered bits; a client without the flag skips
// that sweep.
#define IFCL_FLAG_FILTERS 0x08
#define IFCL_FLAG_RT_DEPEND 0x10
// Stands for a wakeup that was requested but not carried out, used when
// rts_ifs_client_async_wakeup is on.
#define IFCL_FLAG_WAKEUP 0x40
// The flags a caller may change through rts_ifstate_client_update_flags. The value 0x37 leaves out
// 0x08 and 0x40, which have their own setters, and the update asserts on those.
#define IFCL_FLAG_MASK 0x37

// The client type whose owner slot lies inside a routing socket. Only this type goes through the
// socket scope, listener and filter tests.
#define IFSTATE_CLIENT_USER_DAEMON 0
#define IFCL_NAMELEN 20

struct ifstate_client {
	struct ifstate_client *rts_ifcl_next;
	// Address of the pointer that refers to this client: the list head for the first entry,
	// otherwise the next field of the client before it. Unlinking therefore needs no special case
	// for the head.
	struct ifstate_client **rts_ifcl_prev;
	// Where the opener keeps its client pointer. Open fills the slot and close sets it to null;
	// for socket clients its address also leads back to the socket.
	void **rts_ifcl_owner;
	// Bit position of this client in the maps. It returns to the pool at close, so the client's
	// bits have to be gone by then.
	uint32_t rts_ifcl_num;
	// The record to look at next, held by one client reference. Null means the client has reached
	// the end of the queue.
	struct ifstate *rts_ifcl_curr;
	uint8_t rts_ifcl_suppress_del;
	uint8_t rts_ifcl_resync;
	uint32_t rts_ifcl_type;
	// Bit n stands for record type n.
	uint64_t rts_ifcl_interests;
	char rts_ifcl_name[IFCL_NAMELEN];
	uint32_t rts_ifcl_flags;
	// Counts the records passed and is set to the queue length when the cursor runs off the end.
	uint32_t rts_ifcl_pos;
	// Matched against the chassis-local setting of a record, with 0xffff accepting both settings.
	uint16_t rts_ifcl_vksid;
	// The record last returned by a walk, held by one client reference. It is separate from the
	// delivery cursor, so a walk consumes nothing.
	struct ifstate *rts_ifcl_walk_curr;
	struct ifstate *rts_ifcl_walk_next;
};

// Each callback is optional and receives the owner slot, not the client.
struct ifstate_client_methods {
	void (*wakeup)(void *owner);
	// Gets the address of the client's interest mask and runs before any resync, so a change to
	// the mask influences what is replayed.
	int (*open)(void *owner, uint64_t *interests);
	// Runs early in closing, while the client is still complete and linked into the list.
	void (*close)(void *owner);
};

struct rts_ifs_stats_t {
	uint32_t ifs_live;
	uint32_t ifs_gone;
	uint32_t *ifs_live_by_type;
	uint32_t *ifs_gone_by_type;
	uint32_t ifs_type_counters[8];
};

// Trace records and lists.
struct rts_ifstate_tracerec {
	struct rts_ifstate_tracerec *tr_next;
	uint32_t tr_sec;
	uint32_t tr_usec;
	uint32_t tr_serial;
	uint16_t tr_seq;
	uint8_t tr_type;
	uint8_t tr_rtsid;
	uint8_t tr_kind;
	uint8_t tr_rtm_type;
	uint8_t tr_rtm_op;
	uint8_t tr_origin;
	uint16_t tr_len;
	// Flexible array behind the fixed header; sizeof does not count it.
	uint8_t tr_info[];
};
struct rts_ifstate_tracelist {
	struct rts_ifstate_tracerec *tl_first;
	struct rts_ifstate_tracerec **tl_last;
	uint32_t tl_count;
};

struct rts_ifsds_stats_t {
	uint32_t open, close, getnext, enq, vetoed;
};

// Message 47: the record a replication message is about.
struct rts_ifstrace_msg {
	uint32_t rtm_reserved;
	uint8_t rtm_version;
	uint8_t rtm_type;
	uint8_t rtm_op;
	uint8_t rtm_flags;
	uint32_t rtm_msglen;
	uint32_t rtm_seq;
	uint32_t rtm_sender;
	uint16_t rtm_hdrlen;
	uint8_t rtm_spare;
	uint8_t ifst_type;
	uint8_t ifst_zero[8];
	uint64_t ifst_add;
	uint64_t ifst_chg;
	uint64_t ifst_del;
	uint16_t ifst_refcnt;
	uint8_t ifst_rtsid;
	uint8_t ifst_pad;
	uint32_t ifst_pid;
	uint16_t ifst_infolen;
	uint16_t ifst_pad2;
} __attribute__((packed, aligned(4)));
// The attribute matters for the total: with natural 8-byte alignment the 64-bit fields would round
// the size up from 68 to 72.
static_assert(sizeof(struct rts_ifstrace_msg) == 68);
static_assert(offsetof(struct rts_ifstrace_msg, ifst_type) == 23);
static_assert(offsetof(struct rts_ifstrace_msg, ifst_add) == 32);
static_assert(offsetof(struct rts_ifstrace_msg, ifst_del) == 48);
static_assert(offsetof(struct rts_ifstrace_msg, ifst_refcnt) == 56);
static_assert(offsetof(struct rts_ifstrace_msg, ifst_pid) == 60);
static_assert(offsetof(struct rts_ifstrace_msg, ifst_infolen) == 64);
#define RTS_IFSTRACE_VERSION 99
#define RTS_IFSTRACE_TYPE 47
// Has to equal sizeof(struct rts_ifstrace_msg), so a new field means changing both.
#define RTS_IFSTRACE_HDRLEN 68

// Message 85: one client's name.
struct rts_ifscli_msg {
	uint32_t rtm_reserved;
	uint8_t rtm_version;
	uint8_t rtm_type;
	uint8_t rtm_op;
	uint8_t rtm_flags;
	uint32_t rtm_msglen;
	uint32_t rtm_seq;
	uint32_t rtm_sender;
	uint16_t rtm_hdrlen;
	uint16_t rtm_spare;
	uint32_t ifsc_zero;
	uint8_t ifsc_namelen;
	uint8_t ifsc_pad[3];
} __attribute__((packed, aligned(4)));
// Covers the fixed part only: 24 bytes up to ifsc_zero, 4 for that field, and 4 for the name
// length with its padding.
static_assert(sizeof(struct rts_ifscli_msg) == 32);
static_assert(offsetof(struct rts_ifscli_msg, ifsc_namelen) == 28);
#define RTS_IFSCLI_VERSION 98
#define RTS_IFSCLI_TYPE 85
#define RTS_IFSCLI_HDRLEN 32

// Types run from 0 to 51, so a set of types fits one 64-bit mask with bits to spare.
#define IFSTATE_NUM_TYPES 52
#define IFSTATE_MAX_CLIENT_TYPES 4
// Read as a type mask, 96 is 32 + 64, that is bits 5 and 6: those two types get inline maps.
#define IFS_ALLOC_REGISTRY_DEFAULT 96ULL
// Pseudo type for the rts_clients_reserved map, one past the last real type, 51. Bit 52 of the
// allocation registry thus picks the storage of that map without touching a record type.
#define IFS_REGISTRY_RESV_INLINE 52

MALLOC_DECLARE(M_IFSTATE);
MALLOC_DECLARE(M_IFSTATE_TRACEREC);

__BEGIN_DECLS
// Environment and registry state.
extern int ifs_max_clients;
extern int max_peer_listeners;
extern uint64_t ifs_env_alloc_registry;
// Bit n set gives type n inline maps. The bit must not change once maps of that type exist, or the
// helpers would read a pointer as bits or bits as a pointer.
extern uint64_t rts_ifstate_alloc_registry;
extern uint32_t ifstate_num_types;
extern uint32_t ifstate_max_client_types;
extern uint32_t ifstate_all_clients_mask;
extern struct ifs_registry_entry *rts_ifstate_registry;
extern struct ifstate *rts_ifstate_head;
extern struct ifstate **rts_ifstate_tail;
extern uint32_t rtsock_ifstates_count;
extern struct rts_ifs_stats_t rts_ifs_stats;
extern struct ifstate_client *rts_ifs_client_head;
// Client indexes in use. A bit is taken before the client structure is allocated and given back at
// close, or at once if the allocation fails.
extern ifs_client_map rts_clients_reserved;
extern uint32_t ifstate_clients_count;
extern const struct ifstate_client_methods **client_methods;
// Rises with rts_ifstate_walk_init and falls with rts_ifstate_walk_done, so it counts the walks
// now open over all clients.
extern int rts_ifstate_walk_inprogress;
extern int rts_ifs_client_async_wakeup;
extern int rts_ifs_client_ack_enabled;
// While non-zero, opens, closes and fetches are counted in rts_ifsds_stats, and opens and closes
// are logged.
extern int rts_ifstate_dump_in_progress;
extern struct rts_ifsds_stats_t rts_ifsds_stats;
extern int rts_ifstate_log_level;
extern int rts_ifstate_log_suppress_type;
extern int rts_ifstate_log_producer_id;
extern int rts_ifstate_log_consumer_id;
extern int rts_ifstate_trace_enable;
extern int rts_ifstate_tracerec_max;
extern int rts_wakeup_delay;
extern int rts_mbb_ack_disable;
extern int rts_ifs_dump_wait_time;
extern int is_lcc_switchover_transition;
extern int ifs_client_full_tst_enabled;
extern struct rts_ifstate_tracelist rts_ifstate_tracerec_head;
extern struct rts_ifstate_tracelist rts_ifstate_tracerec_head_dump;
extern uint32_t add_to_dump, concat_dump, record_skips, record_drops;
extern uint32_t rts_ifstate_tracerec_notify_count;
extern uint32_t rts_ifstate_tracerec_notify_threshold;
extern int rts_ifs_trec_lock_chain;
extern struct rts_ifstate_tracerec *rts_ifs_trec_lock_record;
extern routecb_t *rts_ifstrace_reg;
extern struct proc *rts_ifstate_notify_proc;

// Client maps (helpers shared by the library's files). Testing, setting
// and clearing a bit of an inline map run for every client of every
// change: they are inline here, the allocated maps and the faults out of
// line.
int ifs_map_test_words(const ifs_client_map *map, uint32_t idx);
void ifs_map_set_slow(ifs_client_map *map, int type, uint32_t idx);
void ifs_map_clear_words(ifs_client_map *map, uint32_t idx);

inline int ifs_type_inline(int type)
{
	// The range test comes first because shifting a 64-bit value by 64 or more is undefined. A
	// type outside 0 to 63 counts as having allocated maps.
	return type >= 0 && type < 64 && ((rts_ifstate_alloc_registry >> type) & 1) != 0;
}

inline int ifs_map_test(const ifs_client_map *map, int type, uint32_t idx)
{
	// For an inline map an index of 64 or more simply reads as clear.
	if (ifs_type_inline(type))
		return idx < 64 && ((map->icm_bits >> idx) & 1) != 0;
	return ifs_map_test_words(map, idx);
}

inline void ifs_map_set(ifs_client_map *map, int type, uint32_t idx)
{
	// Index 62 is the last one set here. Index 63 and up on an inline type, and any index of an
	// allocated type, take the slow path, which keeps the fast path away from the marker bit.
	if (ifs_type_inline(type) && idx <= 62)
		map->icm_bits |= 1ULL << idx;
	else
		ifs_map_set_slow(map, type, idx);
}

inline void ifs_map_clear(ifs_client_map *map, int type, uint32_t idx)
{
	if (ifs_type_inline(type)) {
		// Clearing index 63 or more does nothing, so this call cannot wipe the marker of a record
		// that is in a dependency walk.
		if (idx < 63)
			map->icm_bits &= ~(1ULL << idx);
		return;
	}
	ifs_map_clear_words(map, idx);
}

// The cursor asks this of the add and change maps before it acknowledges a record, to learn
// whether another client still waits.
int ifs_map_any(const ifs_client_map *map, int type);
int ifs_map_alloc(ifs_client_map *map, int type);
void ifs_map_free(ifs_client_map *map, int type);
uint64_t ifs_map_word0(const ifs_client_map *map, int type);
uint32_t ifs_map_words(void);
int ifs_max_clients_fix(int value);

// Registration and set-up.
void rts_ifstate_init(uint32_t num_types, uint32_t num_client_types);
int rts_ifstate_register(int type, const struct ifstate_methods *methods, uint8_t kind_count);
void rts_ifstate_fixup(int max_clients, int max_peer);
void rts_ifstate_client_type_register(int type, const struct ifstate_client_methods *m);

// Producers.
int rts_ifstate_new(struct ifstate *ifs, int type, struct ifstate **slot, void **info_out,
		    uint16_t scope, int mode);
int rts_ifstate_selective_add_with_mode(struct ifstate *ifs, int type, struct ifstate **slot,
					void **info_out, uint32_t ctmask, int is_new,
					uint16_t scope, int mode);
int rts_ifstate_chg(struct ifstate *ifs, void **info_out, uint32_t kinds);
int rts_ifstate_selective_chg(struct ifstate *ifs, void **info_out, uint32_t ctmask,
			      uint32_t kinds, int interest_type);
void rts_ifstate_selective_del(struct ifstate *ifs, uint32_t ctmask, int unlink);
void rts_ifstate_replace_parent(struct ifstate *ifs, struct ifstate **new_slot);
void rts_ifstate_enqueue(struct ifstate *ifs, int op, int position, struct ifstate *anchor);
void rts_ifstate_selective_enqueue(struct ifstate *ifs, int op, uint32_t ctmask,
				   int interest_type, int position, struct ifstate *anchor);
void rts_ifstate_enqueue_at_tail(struct ifstate *ifs);
void rts_ifstate_enqueue_after(struct ifstate *ifs, struct ifstate *anchor);
void rts_ifstate_dequeue(struct ifstate *ifs);
void rts_ifstate_delink(struct ifstate *ifs);
void rts_ifstate_update_stats(struct ifstate *ifs, int up);

// References and release.
void rts_ifstate_increment_client_refcount(struct ifstate *ifs);
struct ifstate *rts_ifstate_decrement_client_refcount(struct ifstate *ifs);
struct ifstate *rts_ifstate_decrement_child_refcount(struct ifstate *ifs);
struct ifstate *rts_ifstate_try_release(struct ifstate *ifs);
int rts_ifstate_info(struct ifstate *ifs, void *buf);

// Scope.
int rts_ifstate_is_private(const void *info);
int rts_ifstate_is_chassis_local(const void *info);
int rts_ifstate_get_scope(uint16_t flags);
struct ifd;
struct ifl;
struct iff;
struct rnh;
void set_scope_and_vksid_from_ifd(const struct ifd *ifd, uint16_t *flags, uint16_t *vksid);
void set_scope_and_vksid_from_ifl(const struct ifl *ifl, uint16_t *flags, uint16_t *vksid);
void set_scope_and_vksid_from_iff(const struct iff *iff, uint16_t *flags, uint16_t *vksid);
void set_scope_and_vksid_from_rnh(const struct rnh *nh, uint16_t *flags, uint16_t *vksid);
int ifd_get_vksid(const struct ifd *ifd);
int ifl_get_vksid(const struct ifl *ifl);
int iff_get_vksid(const struct iff *iff);

// Per-client operations.
void rts_ifstate_op_set(struct ifstate *ifs, struct ifstate_client *cl, int op);
void rts_ifstate_op_clear(struct ifstate *ifs, struct ifstate_client *cl, int op);
int rts_ifstate_ops(struct ifstate *ifs, struct ifstate_client *cl);
int rts_ifsops_to_op(const ifs_client_map *ops, struct ifstate_client *cl, int type);
int rts_ifstate_ops_per_client(struct ifstate *ifs, int op, uint32_t idx);
int rts_ifstate_del_pending(struct ifstate *ifs, struct ifstate_client *cl);
int rts_ifstate_client_seen_add(struct ifstate *ifs, struct ifstate_client *cl);
int rts_ifstate_ops_overall(struct ifstate *ifs, int op, uint32_t idx, uint32_t ctmask);
void rts_ifstate_clear_ops(struct ifstate *ifs, struct ifstate_client *cl);
void rts_ifstate_selective_clear_ops(struct ifstate *ifs, uint32_t ctmask);
void rts_ifstate_copy_ifstate_ops(struct ifstate *from, struct ifstate *to, uint32_t ctmask,
				  int op);
void rts_ifstate_copy_ops(const ifs_client_map *map_a, const ifs_client_map *map_b,
			  struct ifstate *ifs, uint32_t ctmask, int map_type);
void rts_ifstate_interest_mask(int type, uint32_t ctmask, ifs_client_map *map);
void rts_ifstate_set_ack_expected_for_clients(struct ifstate *ifs);
void rts_ifstate_set_ack_expected(struct ifstate *ifs, struct ifstate_client *cl, int v);
void ifstate_ack_notify(struct ifstate *ifs);
void kuackmem_ack_offset_set_on_ifstate_delete(struct ifstate *ifs);

// Change kinds.
uint32_t rts_ifstate_flags_get(struct ifstate_client *cl, struct ifstate *ifs);
int rts_ifstate_flags_set_interesting(struct ifs_flag_block *b, int count, uint32_t kinds,
				      uint32_t idx, int type);
int rts_ifstate_selective_flags_set_interesting(struct ifs_flag_block *b, int count,
						uint32_t kinds, int type, uint32_t ctmask);
void rts_ifstate_flags_unset_interesting(struct ifstate_client *cl, struct ifstate *ifs,
					 uint32_t kinds);
void rts_ifstate_selective_flags_unset_interesting(struct ifs_flag_block *b, int count,
						   uint32_t kinds, int type);

// Sub-structures.
typedef int (*ifs_subs_update_fn)(void *arg, struct ifstate_subs *node, int op);
typedef int (*ifs_subs_walk_fn)(struct ifstate_client *cl, struct ifstate_subs *node, int op);
int rts_ifstate_substruct_request(struct ifstate *ifs, struct ifstate_subs *node, int op);
// Non-zero when the record's kind keeps sub-structure requests.
int rts_ifstate_takes_subs(struct ifstate *ifs);
int rts_ifstate_substruct_update(struct ifstate_client *cl, void *arg, struct ifstate *ifs,
				 int kind, ifs_subs_update_fn fn);
int rts_ifstate_substruct_list_walk(struct ifstate_client *cl, struct ifstate *ifs, int kind,
				    ifs_subs_walk_fn fn, int stop_on_error);
int rts_ifstate_substruct_replace_parent(struct ifstate *old_ifs, struct ifstate_subs *node,
					 struct ifstate *new_ifs);
void rts_ifstate_substruct_set_interesting(struct ifstate_client *cl,
					   struct ifstate_subs_list *list, int type);
void rts_ifstate_substruct_release(struct ifstate *ifs, struct ifstate_subs_list *list,
				   int rec_deleted);

// Clients.
int rts_ifstate_client_open(void **owner, int type, uint64_t interests, int suppress_del,
			    int resync, int ack, int low_index, const char *name, uint16_t vksid);
void rts_ifstate_client_close(struct ifstate_client *cl);
// Fetch a record here, send it with rts_ifstate_asyncmsg, then pass it to rts_ifstate_dispose.
// Without the last step the same record comes back, since its marks are still set.
struct ifstate *rts_ifstate_get_next(struct ifstate_client *cl);
int rts_ifstate_asyncmsg(void *ctx, struct ifstate *ifs, struct ifstate_client *cl);
void rts_ifstate_dispose(struct ifstate *ifs, struct ifstate_client *cl);
struct ifstate *rts_ifstate_chk_if_interesting(struct ifstate_client *cl, struct ifstate *ifs,
					       int adds_only);
struct ifstate *rts_ifstate_chk_if_interesting_recurse(struct ifstate_client *cl,
						       struct ifstate *ifs, int adds_only);
struct ifstate *rts_ifstate_chk_if_interesting_no_recurse(struct ifstate_client *cl,
							  struct ifstate *ifs, int adds_only);
struct ifstate *rts_ifstate_chk_if_interesting_int(struct ifstate_client *cl,
						   struct ifstate *ifs, int flags);
void rts_ifstate_retrospective(struct ifstate *from, struct ifstate *stop,
			       struct ifstate_client *cl, int with_deletes);
void rts_ifstate_set_interesting(struct ifstate_client *cl, uint32_t low, uint32_t high);
void rts_ifstate_clear_interesting(struct ifstate_client *cl);
void rts_ifstate_del_interesting(struct ifstate_client *cl, uint32_t low, uint32_t high);
void rts_ifstate_interests_init(uint32_t listen_low, uint32_t listen_high, uint64_t *mask);
struct ifstate *rts_ifstate_ready_cursor(struct ifstate_client *cl);
void rts_ifstate_client_update_flags(struct ifstate_client *cl, uint32_t enable,
				     uint32_t disable);
void rts_ifstate_client_suppress_del(struct ifstate_client *cl, int value);
void rts_ifstate_client_wakeup(struct ifstate_client *cl);
int rts_ifstate_vks_interesting(int chassis_local, struct ifstate_client *cl);
// A walk is init, get_next until null or until the caller has seen enough, then done. Done is
// needed after an early exit too: it drops the held record, and close asserts that no walk is
// open.
void rts_ifstate_walk_init(struct ifstate_client *cl, struct ifstate *start);
struct ifstate *rts_ifstate_walk_get_next(struct ifstate_client *cl);
void rts_ifstate_walk_done(struct ifstate_client *cl);
int rts_ifstate_op_ok(struct ifstate_client *cl, struct ifstate *ifs, int op);
int rts_ifs_filter(struct ifstate *ifs, routecb_t *rtcb, int op);
int rts_rtcb_rtsock_msg_interesting(routecb_t *rtcb, struct ifstate *ifs);
void rts_ifstate_client_set_filters(struct ifstate_client *cl);
// Clears the client's marks on the record it leaves; rts_ifstate_cursor_nudge moves on without
// touching them.
void rts_ifstate_cursor_advance(struct ifstate_client *cl, int ack_check);
void rts_ifstate_cursor_nudge(struct ifstate_client *cl, int ack_check);
void rts_ifstate_wake_client(struct ifstate_client *cl);

// Environment.
void rts_ifstate_kern_init(const void *arg);
void rts_ifs_env_init(void);
void rts_ifstate_client_notify(void *arg);
int rts_ifstate_client_notify_pass(void);
int rts_ifstate_log_set(int level);
void rts_ifstate_log_producer(int kind, const void *info_or_text, const char *fmt, ...)
    __printflike(3, 4);
void rts_ifstate_log_consumer(int id, const void *info, const char *fmt, ...)
    __printflike(3, 4);
void rts_ifstate_trace_event_cstring(const char *fmt, ...) __printflike(1, 2);
void rts_ifstate_tracerec_add(int kind, const void *info_or_text);
void rts_ifstate_tracerec_lock_chain(int lock);
void rts_ifstate_tracerec_lock_record(struct rts_ifstate_tracerec *rec);
int rts_ifstate_set_ifstate_trace_throttle_lim(uint32_t limit);
int rts_iftrace_register_for_notification(routecb_t *rtcb, int unregister);
int rts_ifstate_trace_unregister(routecb_t *rtcb);
int rts_ifstate_is_trace_notification_enabled(void);
void rts_ifstrace_init(void);
void rts_ifstrace_notify(void);
uint32_t rts_ifsmlen(const void *info);
uint32_t rts_ifsmput(int op, const void *info, void *buf, uint32_t len);
int rts_ifstrace(int op, void *info, struct mbuf **out);
int rts_ifsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_ifsmproc_check(const void *msg, uint32_t len);
uint32_t rts_ifsclimlen(const struct ifstate_client *cl);
uint32_t rts_ifsclimput(int op, const struct ifstate_client *cl, void *buf);
int rts_send_ifscli_msg(int op, routecb_t *rtcb, struct ifstate_client *cl, int flag);
void rts_ifstate_dump_listener(int event, int flags);
void rts_ifstate_wait_dump_end(void);
void rts_ifstate_ack(struct ifstate *ifs);
void ifstate_nh_ack_notify(struct ifstate *ifs);
int is_lcc_in_switchover_transition(void);
void tarno_mark_exit_point_pending_ops(uint32_t bits);
void tarno_unmark_exit_point_pending_ops(uint32_t bits);
int tarno_check_exit_point_pending_ops(void);
int rts_ifstate_client_line(const struct ifstate_client *cl, char *buf, int size);

// Objects not yet consumed by a peer.
#define PEER_KEY_MAX 128
int rtsock_peer_unconsumed_key(int kind, const char *name, const uint32_t *unit,
			       const uint8_t *family, uint8_t key[PEER_KEY_MAX]);
struct peer_unconsumed_node {
	struct peer_unconsumed_node *pn_next;
	struct ifstate *pn_ifs;
	uint32_t pn_gen;
};
void rtsock_peer_unconsumed_obj_init(void);
void rtsock_peer_unconsumed_obj_add(int kind, const char *name, const uint32_t *unit,
				    const uint8_t *family, uint32_t gen, struct ifstate *ifs);
int rtsock_peer_unconsumed_obj_update(int kind, const char *name, const uint32_t *unit,
				      const uint8_t *family, void *obj);
struct peer_unconsumed_node *rtsock_peer_unconsumed_get_node_list(int kind, const char *name,
								  const uint32_t *unit,
								  const uint8_t *family);
void *rtsock_peer_unconsumed_obj_free(int kind, const char *name, const uint32_t *unit,
				      const uint8_t *family, struct ifstate *ifs);
int rtsock_peer_unconsumed_obj_find(int kind, const char *name, const uint32_t *unit,
				    const uint8_t *family);
extern struct patricia_root peer_unconsumed_obj_root;
__END_DECLS
