/*
 * Declares the records and globals that hold the localization state, and the C-linkage calls that
 * work on them. Static asserts pin most record layouts, so a changed field stops the build until
 * they agree. The two fabric tokens take their own path: fib_loc_reserve_tokens fills
 * fib_loc_res_tokens, fib_loc_sysconf_tokens_get copies the pair into a message chain, and
 * fib_loc_sysconf_tokens_set hands a received pair back to fib_loc_reserve_tokens.
 */
#pragma once
// FIB localization: which line-card slots hold the whole forwarding table
// (FIB-local) and which forward through them (FIB-remote), the FE addresses
// each slot reports, and the ready and deferred sets derived from them.

#include "sys/types.h"

#define FIB_LOC_MAX_SLOT 31
#define FIB_LOC_SLOTS 32
#define FIB_LOC_MAX_READY 16
#define FIB_LOC_MAX_FE_ADDRS 2
// Either of the low two bits is enough: options 0x1, 0x2 and 0x3 pass, 0x4 does not.
#define FIB_LOC_ON(opts) (((opts) & 0x3u) != 0)

struct fib_loc_configuration_t {
	uint32_t options;
	uint32_t remote_mask;
	uint32_t local_mask;
};
static_assert(sizeof(struct fib_loc_configuration_t) == 12);

// Eight bytes without padding, 2 + 1 + 1 + 2 * 2, which puts addr at offset 4 and makes the
// 32-slot table 256 bytes.
struct fib_loc_fpc_fe_addrs_t {
	uint16_t slot;
	uint8_t count;
	uint8_t unused;
	uint16_t addr[FIB_LOC_MAX_FE_ADDRS];
};
static_assert(sizeof(struct fib_loc_fpc_fe_addrs_t) == 8);
static_assert(offsetof(struct fib_loc_fpc_fe_addrs_t, addr) == 4);

struct fib_loc_fpc_fe_addrs_full_t {
	struct fib_loc_fpc_fe_addrs_t slots[FIB_LOC_SLOTS];
};
static_assert(sizeof(struct fib_loc_fpc_fe_addrs_full_t) == 256);

struct fib_loc_ready_local_t {
	uint8_t count;
	uint8_t unused;
	uint16_t addr[FIB_LOC_MAX_READY];
};
static_assert(sizeof(struct fib_loc_ready_local_t) == 34);

struct fib_loc_remote {
	uint16_t fr_index;
	uint16_t fr_value;
	struct fib_loc_remote *fr_next;
	struct fib_loc_remote **fr_pprev;
};

// The attributes limit the record's alignment to 4, so ready_local_bits may lie off an 8-byte
// boundary; reach it through the struct, not through a plain uint64_t pointer.
struct __attribute__((packed, aligned(4))) fib_loc_runtime_state_t {
	uint64_t ready_local_bits;
	uint32_t remote_mask;
	uint32_t ready_normal;
	uint8_t not_master;
	uint8_t zero[3];
	uint32_t zero_word;
};
static_assert(sizeof(struct fib_loc_runtime_state_t) == 24);
static_assert(offsetof(struct fib_loc_runtime_state_t, not_master) == 16);

#define FIB_LOC_TOKENS 2

// The fabric tokens: reserved flag, then the two next-hop indexes.
struct fib_loc_res_tokens_t {
	// Nonzero only while tokens holds a pair; letting the pair go zeroes the whole record, so test
	// this first.
	uint16_t reserved;
	uint32_t tokens[FIB_LOC_TOKENS];
};

// The token part of a system-configuration record: count and the tokens
// (in the message's buffers).
struct fib_loc_sysconf_tokens {
	// 0 means the record carries no tokens and the setter ignores it; any other count than
	// FIB_LOC_TOKENS is rejected.
	uint32_t st_count;
	uint32_t *st_tokens;
};

struct mbuf;

__BEGIN_DECLS
extern struct fib_loc_configuration_t fib_loc_config;
extern struct fib_loc_res_tokens_t fib_loc_res_tokens;
extern struct fib_loc_fpc_fe_addrs_full_t fib_loc_fpc_addrs;
extern struct fib_loc_ready_local_t fib_loc_ready_local;
extern uint32_t fib_loc_ready_normal, fib_loc_deferred_ready_local,
	fib_loc_deferred_ready_normal;
extern struct fib_loc_remote *fib_loc_remote_list;

void fib_loc_config_init(void);
int fib_loc_is_supported(void);
uint32_t fib_loc_get_options(void);
const uint16_t *fib_loc_get_ready_local_pfe(void);
int fib_loc_get_ready_local_pfe_count(void);
int fib_loc_find_ready_fib_local(uint16_t addr);
int fib_loc_add_ready_fib_local(uint32_t slot);
void fib_loc_delete_ready_fib_local(int pos);
int fib_loc_add_ready_normal(uint32_t slot);
int fib_loc_is_ready_normal(uint32_t slot);
int fib_loc_delete_ready_normal(uint32_t slot);
int fib_loc_is_deferred_ready_local(uint32_t slot);
int fib_loc_add_deferred_ready_local(uint32_t slot);
int fib_loc_delete_deferred_ready_local(uint32_t slot);
int fib_loc_is_deferred_ready_normal(uint32_t slot);
int fib_loc_add_deferred_ready_normal(uint32_t slot);
int fib_loc_delete_deferred_ready_normal(uint32_t slot);
int fib_loc_process_deleted_pfe_check_fib_local(uint32_t slot, int *found);
int fib_loc_process_deleted_pfe(uint16_t index, uint16_t value, uint32_t slot);
int fib_loc_add_fib_remote(uint16_t index, uint16_t value);
struct fib_loc_remote *fib_loc_find_fib_remote(struct fib_loc_remote *head, uint16_t index,
					       uint16_t value);
int fib_loc_delete_fib_remote(struct fib_loc_remote *e);
int fib_loc_slot_is_fib_remote(uint32_t slot);
int fib_loc_slot_is_fib_local(uint32_t slot);
void fib_loc_handle_commit_change(const struct fib_loc_configuration_t *old_cfg,
				  const struct fib_loc_configuration_t *new_cfg);
// Stores one slot's FE addresses, making a deferred slot ready (the
// "net.fib_loc_fpc_fe_addrs" write).
int fib_loc_set_fpc_addrs(const struct fib_loc_fpc_fe_addrs_t *e);
void fib_loc_get_pfe_state(struct fib_loc_runtime_state_t *st);
// A pair already held is released before new indexes are allocated, so a failure past the role
// checks leaves none reserved.
int fib_loc_reserve_tokens(const uint32_t *values);
// Reserves a pair on demand when none is held; null if that fails, as on an RE that is not master.
struct fib_loc_res_tokens_t *fib_loc_get_res_tokens(void);
void fib_loc_remove_tokens(void);
void fib_loc_sysconf_tokens_get(struct fib_loc_sysconf_tokens *rec, struct mbuf **chain);
void fib_loc_sysconf_tokens_set(const struct fib_loc_sysconf_tokens *rec);
__END_DECLS
