#pragma once
// Composite next hops (kind 24): an ordered list of member next hops
// combined by a composition function, built by modules through the
// next-hop core; their token lists, the pending list of switchover and the
// protected forwarding-engine list.

#include "net/nexthop/rnh.h"

struct mbuf;
struct rnh_req;

// Composition functions.
#define RNH_COMP_FUNC_LIST1 1
#define RNH_COMP_FUNC_LIST2 2
#define RNH_COMP_FUNC_NOVALIDATE3 3
#define RNH_COMP_FUNC_NOVALIDATE4 4
#define RNH_COMP_FUNC_CHAIN 5
#define RNH_COMP_FUNC_MCAST 9
#define RNH_COMP_FUNC_DCF_FORWARD 10

#define RNHKF_COMP_PAIRED 0x20000   // the member list is a paired list
#define RNH_COMP_MAX_POLICERS 8
#define RNH_COMP_FINAL_LEVELS 5
#define RNH_COMP_FWD_LEVELS 6

// A list of next-hop (or forwarding-engine) ids: a two-word header whose
// first word points at the ids stored right behind it.
struct rnh_comp_ids {
	uint32_t *ids;
	uint32_t num;
};
struct rnh_comp_opaque {
	void *data;
	uint32_t nhc_opaque_data_len;
};
struct __attribute__((packed)) rnh_comp_policer {
	uint32_t bw;
	uint8_t bw_hi;
	uint8_t action;
	uint8_t fc;
};
static_assert(sizeof(struct rnh_comp_policer) == 7);
struct rnh_comp_policers {
	struct rnh_comp_policer *entries;
	uint32_t count;
};

// A composite's token list: a word, the entry count, then the entries of
// two words {forwarding index, token} or, with token_flags 0x10, three
// (the forwarding next hop as well).
struct rnh_comp_token_list {
	uint16_t ctl_word;
	uint16_t ctl_count;
	uint32_t ctl_entries[];
};
static_assert(sizeof(struct rnh_comp_token_list) == 4);
struct rnh_comp_token2 {
	uint32_t fwd_index;
	uint32_t token;
};
static_assert(sizeof(struct rnh_comp_token2) == 8);
struct rnh_comp_token3 {
	uint32_t fwd_index;
	uint32_t token;
	rnh_t *fwd_nh;
};
static_assert(sizeof(void *) != 4 || sizeof(struct rnh_comp_token3) == 12);

// The composite part, after the common part or the tag block.
struct rnh_comp_base {
	uint8_t rnh_comp_subtype;
	struct rnh_comp_ids *comp_nh_list;
	uint16_t *rnh_comp_func;
	struct rnh_comp_ids *comp_deriv_nh_list;
	struct rnh_comp_opaque *comp_opaque_data;
	uint16_t *comp_filter_idx;
	struct rnh_comp_policers *comp_auto_policer;
	struct rnh_comp_ids *protected_pfe;
	uint32_t comp_fmbb_state;
	rnh_t *comp_next;
	rnh_t *comp_prev;
	struct rnh_comp_token_list *rnh_comp_token_list;
	struct {
		rnh_t *tqe_next;
		rnh_t **tqe_prev;
	} rnh_comp_token_q;
};

// Room a composite needs: the common part (or the tag block), the
// composite part and what a kind keeps after it.
#define RNH_COMP_SIZE(tagged, extra)                                                          \
	(((tagged) ? sizeof(struct rnh_tagged) : sizeof(rnh_t)) + sizeof(struct rnh_comp_base) + \
	 (extra))

// Set-up parameters: each piece optional (null or count 0 when absent).
struct rnh_comp_parms {
	const uint16_t *func = nullptr;
	const uint32_t *nh_ids = nullptr;
	uint32_t num_nhs = 0;
	const uint32_t *deriv_ids = nullptr;
	uint32_t num_deriv = 0;
	const void *opaque = nullptr;
	uint32_t opaque_len = 0;
	const uint16_t *filter_idx = nullptr;
	const struct rnh_comp_policer *policers = nullptr;
	uint32_t num_policers = 0;
	const uint32_t *pfe_ids = nullptr;
	uint32_t num_pfes = 0;
};

// The accumulator association and token walks share: a list, a count
// and the error that stopped the walk.
struct rnh_walk_acc {
	void *list;
	uint32_t count;
	int error;
};

struct rnh_comp_pending {
	rnh_t *head, *tail;
	uint32_t count;
};

// What a token-list rebuild keeps: the old list it may replace.
struct rnh_comp_token_holder {
	struct rnh_comp_token_list *old;
};

// The replicated token-list element (0x400000c): a count and its pairs.
#define RNH_TLV_TOKEN_LIST 0x400000c
struct rnh_token_elem {
	uint32_t count;
	struct rnh_comp_token2 pairs[];
};

#define WEK_TOKEN_ALLOC_NEW 0x1
#define WEK_TOKEN_FNH_CHANGED 2
#define WEK_TOKEN_THREE_WORDS 0x10
#define WEK_TOKEN_PER_MEMBER 0x2

__BEGIN_DECLS
extern struct rnh_comp_pending rnh_comp_pending_list;
extern uint32_t debug_rnh_comp;
extern uint32_t rnh_comp_type;
extern uint32_t rnh_comp_num_of_tokens;
extern const uint32_t null_nh_idx;
struct protected_pfe_list_t {
	uint32_t count;
	uint32_t *ids;
};
extern struct protected_pfe_list_t protected_pfe_list;

struct rnh_comp_base *rnh_comp_get_variable_loc_start(const rnh_t *nh);
uint16_t rnh_comp_get_func(const rnh_t *nh);
int rnh_is_composition_chain_nh(const rnh_t *nh);
int rnh_is_composition_mcast(const rnh_t *nh);
int rnh_is_composite_dcf_forward(const rnh_t *nh);
int rnh_comp_is_fmbb(const rnh_t *nh, int mode);
struct rnh_comp_ids *rnh_comp_get_nh_list(const rnh_t *nh);
uint8_t rnh_comp_get_nhsubtype(const rnh_t *nh);
uint32_t rnh_comp_get_derived_num_nhs(const rnh_t *nh);
rnh_t *rnh_comp_get_nth_component(const rnh_t *nh, uint32_t n);
void rnh_comp_get_variable_token_list(const rnh_t *nh, struct rnh_comp_token_holder *h);
int rnh_comp_starts_chain(const rnh_t *nh);

struct rtentry;
struct rtb;
rnh_t *rnh_comp_get_final_nh(struct rtentry *rt, rnh_t *nh, struct rtb *rtb);
rnh_t *rnh_comp_get_final_nh_depth(struct rtentry *rt, rnh_t *nh, struct rtb *rtb, int depth);
rnh_t *rnh_comp_get_fwding_nh(rnh_t *nh, int depth);
int rnh_comp_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *));
int rnh_comp_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post);

int rnh_comp_setup_parms(void *ignored, rnh_t *nh, const struct rnh_comp_parms *p);
void nh_comp_free_tlv_components(uint16_t *func, struct rnh_comp_ids *nh_list,
				 struct rnh_comp_opaque *opaque, struct rnh_comp_ids *deriv,
				 uint16_t *filter_idx, struct rnh_comp_policers *policers,
				 struct rnh_comp_ids *pfe);
int check_nh_ids(const struct rnh_comp_ids *list);
void rnh_comp_free(rnh_t *nh);
void rnh_comp_release(rnh_t *nh);

int rnh_comp_list_add(struct rnh_comp_pending *list, rnh_t *nh);
int rnh_comp_list_remove(struct rnh_comp_pending *list, rnh_t *nh);
int rnh_comp_pending_list_add(rnh_t *nh);
int rnh_comp_pending_list_remove(rnh_t *nh);
void rnh_comp_drain_pending_list(void);
void rnh_comp_handle_pending_list(void);

int protected_pfe_create(struct rnh_comp_ids **out);
int protected_pfe_list_set(const uint32_t *ids, uint32_t count);
int protected_pfe_list_get(uint32_t **ids, uint32_t *count, struct mbuf **reply);

int rnh_comp_request(struct rnh_req *req, rnh_t *nh, rnh_t **out);
int rnh_comp_prep_ipc(void);
int rnh_comp_prep_tlv_reqinfo(void);
int rnh_comp_prep_rtsock(void);
int rnh_comp_rtsock_add_tlvs(void);
int rnh_comp_update_derived_nhs(rnh_t *nh, uint32_t max);
int rnh_comp_delay_unref_token(rnh_t *nh, struct rnh_comp_token_list *old);

// Token lists.
uint32_t rnh_comp_token_entry_words(void);
struct rnh_comp_token_list *rnh_comp_token_list_alloc(uint32_t count);
uint32_t rnh_comp_token_index(const struct rnh_comp_token_list *l, uint32_t i);
uint32_t rnh_comp_token_value(const struct rnh_comp_token_list *l, uint32_t i);
int rnh_comp_update_token_list(rnh_t *nh, const struct rnh_token_elem *msg, uint32_t msg_len,
			       struct rnh_comp_token_list **out_new,
			       struct rnh_comp_token_holder *holder, uint32_t count);
int rnh_token_list_fill_token(rnh_t *nh, const struct rnh_token_elem *msg,
			      struct rnh_comp_token_list *nw,
			      const struct rnh_comp_token_list *old, int from_msg);
void rnh_comp_token_list_release(rnh_t *nh, struct rnh_comp_token_list *old,
				 const struct rnh_comp_token_list *nw);
int is_diff_token_list(const void *msg, const struct rnh_comp_token_list *nw,
		       const struct rnh_comp_token_list *old);
void rnh_comp_create_delta_token_list(const struct rnh_comp_token_list *old,
				      struct rnh_comp_token_list *nw, uint32_t *out_count);

// Token providers a platform module may install.
int dummy_token_init(rnh_t *fnh, uint32_t token_len, const uint32_t *tokens);
int dummy_token_destroy(rnh_t *fnh);
int dummy_token_alloc(rnh_t *cnh, rnh_t *fnh, uint32_t *token, uint32_t *flags);
int dummy_token_free(rnh_t *cnh, rnh_t *fnh, uint32_t token, uint32_t *flags);
int dummy_derived_token_alloc(rnh_t *cnh, const uint32_t *tokens_in, void **out);
int dummy_derived_token_free(rnh_t *cnh, void *record);
int token_alloc_nhidx(rnh_t *cnh, rnh_t *fnh, uint32_t *token, uint32_t *flags);
int token_release_nhidx(rnh_t *cnh, rnh_t *fnh, uint32_t token, uint32_t *flags);
void rnh_comp_install_sample_tokens(int kind);

// Token and derived next-hop associations.
int rnh_is_token_list_assoc_needed(rnh_t *nh);
int rnh_token_list_assoc_create(rnh_t *nh, uint32_t *count);
int rnh_token_list_assoc_terminate(rnh_t *nh);
int rnh_token_list_fill_fwdnh_index(rnh_t *nh, uint32_t capacity,
				    struct rnh_comp_token_list *tokens);
int rnh_token_list_callback(void *parent, void *data, uint32_t type, uint32_t value);
int rnh_find_token_num(rnh_t *nh, uint32_t *count);
uint32_t rnh_unicast_find_token_num(rnh_t *nh);
int rnh_is_derived_nhs_assoc_needed(rnh_t *nh);
int rnh_derived_nhs_assoc_create(rnh_t *nh, uint32_t *count);
int rnh_derived_nhs_assoc_terminate(rnh_t *nh);
int rnh_derived_nhs_callback(void *parent, void *data, uint32_t type, uint32_t value);
int rnh_derived_nhs_find_max(rnh_t *nh, uint32_t *max);
int rnh_find_num_derived_nhs(rnh_t *nh, uint32_t *count);
void rnh_assoc_terminate_on_rnh_detach(rnh_t *nh);
int rnh_comp_del_update_token_list(rnh_t *nh);
uint32_t rt_nh_get_cni(const uint32_t *const *pages, uint32_t i);

// The delayed execution daemon's queue.
struct token_comp_queue_t {
	rnh_t *tqh_first;
	rnh_t **tqh_last;
};
extern struct token_comp_queue_t token_comp_queue;
extern int delayed_exec_wakeup;
extern uint32_t delayed_td_exec_ticks;
extern uint32_t delayed_td_sleep_ticks;
int token_comp_queued(const rnh_t *nh);
void token_comp_enqueue(rnh_t *nh);
rnh_t *token_comp_dequeue(void);
void token_comp_remove(rnh_t *nh);
void delayed_exec_wake(void);
int delayed_execd_step(void);
__END_DECLS
