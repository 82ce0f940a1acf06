#pragma once
// Firewall filter programs: the image a user-space compiler writes, its
// validator, the interpreter and the filter objects around it.

#include <stddef.h>
#include <stdint.h>

#include "sys/malloc.h"

#define DFW_MAGIC 0xfed2beefu
#define DFW_MAGIC_SWAPPED 0xefbed2feu
#define DFW_HDR_LEN 344
#define DFW_DIR_LEN 52
#define DFW_RI_LEN 133
#define DFW_CNT_LEN 144
#define DFW_POL_LEN 176
#define DFW_KEY_BUF 64      // every key buffer handed to dfw_match is this long
#define DFW_JTREE_DEPTH 32  // kind-1 nodes on one search path
#define DFW_NEXT_TERM_MAX 256
#define DFW_NAME_LEN 128

#define DPH_FLAG_SHARED 0x01
#define DPH_FLAG_SHORT 0x10
#define DPH_FLAG_NOLIST 0x20
#define DPH_FLAVOR_RAW 2

// Term flags of a directory entry.
#define DFW_T_COUNT 0x1
#define DFW_T_LOG 0x2
#define DFW_T_REPORT 0x4
#define DFW_T_ALERT 0x8
#define DFW_T_POLICE 0x10
#define DFW_T_DSCP 0x1000
#define DFW_T_DIALER 0x4000

#define DFW_A_ACCEPT 0
#define DFW_A_DISCARD 1
#define DFW_A_REJECT 3
#define DFW_A_INSTANCE 4
#define DFW_A_NEXT_TERM 5
#define DFW_A_POLICED 7
#define DFW_A_MAX 8

// Policer flags byte.
#define DFW_P_PERCENT 0x02
#define DFW_P_SHARED (0x08 | 0x10 | 0x80)
#define DFW_P_NODISCARD 0x20

struct dfw_program_header {
	uint32_t dph_magic;
	uint8_t dph_flavor;
	uint8_t dph_version;     // low nibble format, high nibble chip (key layout)
	uint8_t dph_flags;
	uint8_t dph_pad7[3];
	uint8_t dph_family;
	char dph_name[DFW_NAME_LEN];
	uint8_t dph_id[16];
	uint8_t dph_pad155[129];
	uint32_t dph_dir_len;    // 284
	uint32_t dph_ri_len;     // 288
	uint32_t dph_w292, dph_w296;
	uint32_t dph_op300_len;
	uint32_t dph_cnt_len;    // 304
	uint32_t dph_pol_len;    // 308
	uint32_t dph_op312_len;
	uint32_t dph_entry_len;  // 316
	uint32_t dph_op320_len;
	uint32_t dph_w324;
	uint32_t dph_code_len;   // 328
	uint32_t dph_trailer_len;
	uint32_t dph_ext_flags;  // 336
	uint32_t dph_w340;
} __attribute__((packed));
static_assert(sizeof(dfw_program_header) == DFW_HDR_LEN);
static_assert(offsetof(dfw_program_header, dph_family) == 10);
static_assert(offsetof(dfw_program_header, dph_name) == 11);
static_assert(offsetof(dfw_program_header, dph_id) == 139);
static_assert(offsetof(dfw_program_header, dph_dir_len) == 284);
static_assert(offsetof(dfw_program_header, dph_op300_len) == 300);
static_assert(offsetof(dfw_program_header, dph_entry_len) == 316);
static_assert(offsetof(dfw_program_header, dph_code_len) == 328);
static_assert(offsetof(dfw_program_header, dph_ext_flags) == 336);

struct dfw_dir_entry {
	uint8_t de_action;
	uint8_t de_fc_flags;     // 0x40: set the forwarding class
	uint8_t de_fc;           // high nibble
	uint8_t de_pad3;
	uint8_t de_arg;
	uint8_t de_pad5[3];
	uint32_t de_flags;
	uint32_t de_next_term;
	uint32_t de_counter;
	uint32_t de_policer;
	uint32_t de_ri;
	uint32_t de_w28, de_w32, de_w36;
	uint32_t de_code_off;
	uint32_t de_w44;
	uint8_t de_dscp;
	uint8_t de_pad49[3];
} __attribute__((packed));
static_assert(sizeof(dfw_dir_entry) == DFW_DIR_LEN);
static_assert(offsetof(dfw_dir_entry, de_flags) == 8);
static_assert(offsetof(dfw_dir_entry, de_code_off) == 40);
static_assert(offsetof(dfw_dir_entry, de_dscp) == 48);

struct dfw_ri_entry {
	uint8_t ri_pad[4];
	uint8_t ri_kind;
	char ri_name[DFW_NAME_LEN];
} __attribute__((packed));
static_assert(sizeof(dfw_ri_entry) == DFW_RI_LEN);

struct dfw_counter_entry {
	uint8_t ce_pad[3];
	uint8_t ce_name_len;
	char ce_name[DFW_NAME_LEN];
	uint32_t ce_packets;
	uint32_t ce_bytes;
	uint32_t ce_w140;
} __attribute__((packed));
static_assert(sizeof(dfw_counter_entry) == DFW_CNT_LEN);
static_assert(offsetof(dfw_counter_entry, ce_packets) == 132);

struct dfw_policer_entry {
	uint64_t pe_rate;
	uint64_t pe_burst;
	uint32_t pe_w16;
	uint8_t pe_pad20[7];
	uint8_t pe_name_len;
	char pe_name[DFW_NAME_LEN];
	uint8_t pe_keep;         // non-zero: out-of-profile packets go on
	uint8_t pe_pad157;
	uint8_t pe_flags;
	uint8_t pe_pad159[17];
} __attribute__((packed));
static_assert(sizeof(dfw_policer_entry) == DFW_POL_LEN);
static_assert(offsetof(dfw_policer_entry, pe_name_len) == 27);
static_assert(offsetof(dfw_policer_entry, pe_keep) == 156);
static_assert(offsetof(dfw_policer_entry, pe_flags) == 158);

// Token bucket of one policer. The time is the uptime in microseconds as
// one 64-bit count in the two words; tokens are refilled and compared in
// 64 bits and stored capped at the burst (and at 2^32 - 1, so the record
// keeps its 36 bytes).
struct dfw_policer_state {
	uint64_t ps_time;        // 0 before the first packet
	uint32_t ps_tokens;
	uint32_t ps_oop_packets;
	uint32_t ps_oop_bytes;
	uint32_t ps_offered_packets;
	uint32_t ps_offered_bytes;
	uint32_t ps_went_packets;
	uint32_t ps_went_bytes;
} __attribute__((packed));
static_assert(sizeof(dfw_policer_state) == 36);
static_assert(offsetof(dfw_policer_state, ps_oop_packets) == 12);
static_assert(offsetof(dfw_policer_state, ps_went_bytes) == 32);

// Validation and interpreter statistics (dfw_stats indexes).
enum {
	DFWS_TERMINALS = 4, DFWS_STEPS = 5,
	DFWS_BAD_VERSION = 6, DFWS_BAD_MAGIC, DFWS_BAD_SIZE, DFWS_BAD_SEGSIZE, DFWS_NO_TEXT,
	DFWS_BAD_ACTION, DFWS_BAD_COUNTER, DFWS_BAD_POLICER, DFWS_BAD_DIRECTORY_OFFSET,
	DFWS_BAD_TERMINATION, DFWS_MULTIPLE_REFERENCE, DFWS_INS_UNREACHED, DFWS_JTREE_SEQUENTIAL,
	DFWS_TRUNCATED, DFWS_BAD_BRANCH, DFWS_BAD_DATA_OFFSET, DFWS_BRANCH_TOO_FAR,
	DFWS_BRANCH_INTO_JTREE, DFWS_NOREF_TERMINATION, DFWS_BAD_JTREE_BIT, DFWS_BAD_JTREE_POINTER,
	DFWS_JTREE_EXEC, DFWS_JTREE_MISALIGN, DFWS_JTREE_INTERLEAVED, DFWS_JTREE_BAD_NEXTHOP,
	DFWS_JTREE_SECTION_LOOP, DFWS_POLICED, DFWS_COUNT
};
static_assert(DFWS_JTREE_SECTION_LOOP == 31 && DFWS_COUNT == 33);

// Sections behind the 133-byte routing-instance entries and the opaque
// ones need not be aligned: code words are read through this type.
typedef uint32_t dfw_word __attribute__((aligned(1)));

struct iff;
struct ifl;
struct mbuf;
struct ifstate;

// One installed filter.
struct dfw_t {
	struct dfw_program_header *dfw_dph;
	uint32_t dfw_index;
	uint8_t dfw_af;
	uint32_t dfw_generation;
	uint32_t *dfw_seq[4];        // entry indexes in name order: counters, policers
	struct dfw_policer_state *dfw_pstate;
	struct ifstate *dfw_ifstate; // its replication record (type 7)
};
static_assert(sizeof(void *) != 4 || sizeof(dfw_t) == 40);
static_assert(sizeof(void *) != 4 || offsetof(dfw_t, dfw_ifstate) == 36);

// Where a filter sends the packet (verdict 4).
struct dfw_ri_out {
	uint8_t kind;
	const char *name;
};
struct dfw_fc_out {
	uint32_t set, fc;
};
struct dfw_dscp_out {
	uint32_t set;
	uint8_t value;
};

#define DFW_LOG_ENTRIES 400

// One record of the filter log ring.
struct dfw_log_entry {
	uint8_t le_family;       // 2 for family 2, 6 for family 3, else 0
	uint8_t le_action;
	uint8_t le_pad[2];
	uint32_t le_filter;      // in the ring: the 16-bit index in network order
	uint64_t le_time;        // in the ring: microseconds of uptime
	uint8_t le_summary[56];
} __attribute__((packed));
static_assert(sizeof(dfw_log_entry) == 72);
static_assert(offsetof(dfw_log_entry, le_summary) == 16);

struct timeval;
MALLOC_DECLARE(M_IPFW);

typedef int (*dfw_police_hook)(const struct dfw_policer_entry *, struct dfw_policer_state *,
			       const uint8_t *summary, uint64_t speed);
typedef void (*dfw_alert_hook)(const uint8_t *summary, int action);
typedef void (*dfw_dialer_hook)(struct ifl *);

extern "C" {
extern uint32_t dfw_stats[DFWS_COUNT];
extern uint32_t dfw_generation_number;

int dfw_check_filter(uint32_t size, struct dfw_program_header *dph, uint16_t *marks);
int dfw_sanitize(uint32_t size, struct dfw_program_header *dph, uint32_t keylen, uint16_t *marks);
void dfw_log_err_stats(void);
uint64_t dfw_image_size(const struct dfw_program_header *dph);

int dfw_match(uint32_t filter, struct dfw_program_header *dph, uint32_t keylen, const uint8_t *key,
	      uint32_t slen, const uint8_t *summary, dfw_police_hook police, dfw_alert_hook alert,
	      dfw_dialer_hook dialer, uint8_t *arg, struct iff *iff, struct dfw_ri_out *ri, int dir,
	      uint8_t *report, struct dfw_fc_out *fc, struct dfw_dscp_out *dscp);
int dfw_police(const struct dfw_policer_entry *pe, struct dfw_policer_state *ps, uint32_t len,
	       uint64_t speed);

// Log ring and counter requests (dfw_log.cc).
extern struct dfw_log_entry dfw_log_entries[DFW_LOG_ENTRIES];
extern uint32_t dfw_log_last_entry, dfw_log_n_entries;
void dfw_log(uint32_t filter, uint32_t slen, const uint8_t *summary, int family, int action,
	     int arg);
void dfw_log_clear_all(void);
int dfw_log_get(int since_flag, const struct timeval *since, uint32_t filter, uint32_t ifindex,
		uint32_t *count, struct timeval *boot, struct mbuf **mp);
int dfwlog_request(int op, int kind, int since_flag, const struct timeval *since, int af,
		   uint32_t *filter, uint32_t ifindex, uint32_t *count, struct timeval *boot,
		   struct mbuf **mp);
int dfw_counter_get(struct dfw_t *f, uint32_t reserve, const char *name, int name_flag,
		    uint32_t start, int type, struct mbuf **mp, int all);
int dfwstats_request(int op, int kind, uint32_t start, int type, const char *name, int name_flag,
		     uint32_t *filter, struct mbuf **mp, int all);
int dfwstats_reset(int flags, uint32_t index, const char *name, uint32_t len);
int dfw_counter_reset(int flags, uint32_t index, const char *name, uint32_t len);
int dfw_local_counter_reset(uint32_t index, const char *name, uint32_t len);

// Objects (dfw_obj.cc). An add or change takes the image (malloc'd with
// M_IPFW) whatever the outcome: it is stored or freed.
struct dfw_t *dfw_lookup(uint32_t index);
struct dfw_t *dfw_lookup_next(uint32_t index);
int dfw_request(int op, int af, uint32_t index, struct dfw_program_header *dph,
		uint32_t *index_out, uint32_t *size_out, struct dfw_program_header **dph_out);
void dfw_update(int event, int af, uint32_t index, uint32_t size, struct dfw_t *f);
void dfw_free(struct dfw_t *f);
int dfw_alloc_policer_state(struct dfw_t *f, uint32_t bytes);
void dfw_free_policer_state(struct dfw_t *f);
struct dfw_policer_state *dfw_get_shared_policer_state(const struct dfw_policer_entry *pe);
void dfw_get_filter_name(uint32_t index, char *out);
int dfw_build_counter_stats_sequence_table(struct dfw_t *f);
void dfw_free_counter_stats_sequence_tables(struct dfw_t *f);
int dfw_local_counter_copy(struct dfw_t *of, struct dfw_program_header *ndph);
int dfw_update_local_shared_policer(int op, struct dfw_t *of, struct dfw_program_header *ndph);
int dfw_check_sleep(uint64_t *start, struct dfw_t *f, uint32_t index);
struct dfw_policer_state *dfw_state_of(struct dfw_t *f, uint32_t pol);

// IPv4 (in_dfw.cc): the key of a chip version and the 35-byte summary of a
// packet; the key length, 0 for a packet that is not IPv4 or an unknown chip.
uint32_t in_dfw_key(uint32_t chip, struct mbuf *m, struct iff *ifp, int dir, uint8_t *key,
		    uint8_t *summary);
const char *ip_proto_to_string(int proto);

// Section accessors of a validated image.
uint32_t dfw_ncounters(const struct dfw_program_header *dph);
uint32_t dfw_npolicers(const struct dfw_program_header *dph);
struct dfw_dir_entry *dfw_dir(const struct dfw_program_header *dph);
struct dfw_ri_entry *dfw_ri(const struct dfw_program_header *dph);
struct dfw_counter_entry *dfw_counters(const struct dfw_program_header *dph);
struct dfw_policer_entry *dfw_policers(const struct dfw_program_header *dph);
dfw_word *dfw_code(const struct dfw_program_header *dph);
}
