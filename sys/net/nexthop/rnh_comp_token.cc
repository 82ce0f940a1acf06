// Token lists of chain composites: one platform token per forwarding next
// hop the composite finally sends through, rebuilt, compared and given
// back through the platform's allocator and free routine; and the token
// providers a platform may install (a sample per-forwarding-next-hop
// provider, a derived-token sample and next-hop indexes as tokens).

#include "net/nexthop/rnh_comp.h"

#include "dev/qvthost/qvthost.h"
#include "net/nexthop/nhid.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
uint32_t rnh_comp_num_of_tokens;
const uint32_t null_nh_idx = 0;
}

SYSCTL_UINT(_net, OID_AUTO, rnh_comp_num_of_tokens, CTLFLAG_RD, &rnh_comp_num_of_tokens, 0,
	    "number of tokens allocated");

namespace {

struct wek_props_t *props()
{
	return wek != nullptr ? wek->wek_props : nullptr;
}

bool three_words()
{
	return props() != nullptr && (props()->token_flags & WEK_TOKEN_THREE_WORDS);
}

uint32_t *entry(const struct rnh_comp_token_list *l, uint32_t i)
{
	return (uint32_t *)l->ctl_entries + i * rnh_comp_token_entry_words();
}

rnh_t *entry_nh(const struct rnh_comp_token_list *l, uint32_t i)
{
	if (!three_words())
		return nullptr;
	return ((struct rnh_comp_token3 *)entry(l, i))->fwd_nh;
}

uint32_t count_of(const struct rnh_comp_token_list *l)
{
	return l != nullptr ? l->ctl_count : 0;
}

// The forwarding next hop changed: every client but those of mask bit 0x2
// hears of it.
void announce(rnh_t *fnh, uint32_t flags)
{
	if (fnh == nullptr || flags != WEK_TOKEN_FNH_CHANGED || !three_words())
		return;
	if (struct ifstate *ifs = fnh->rnh_ifstate; ifs != nullptr && ifs->rts_ifs_ptr != nullptr)
		(void)rts_ifstate_selective_chg(ifs, nullptr, ifstate_all_clients_mask ^ 0x2, 0,
						ifs->rts_ifs_type);
}

int call_alloc(rnh_t *nh, const struct rnh_comp_token_list *l, uint32_t i, uint32_t *token,
	       uint32_t flags_in)
{
	if (props() == nullptr || props()->token_alloc == nullptr)
		return EOPNOTSUPP;
	uint32_t flags = flags_in;
	rnh_t *fnh = entry_nh(l, i);
	if (int e = props()->token_alloc(nh, fnh, token, &flags))
		return e;
	announce(fnh, flags);
	return 0;
}

void call_free(rnh_t *nh, const struct rnh_comp_token_list *l, uint32_t i)
{
	if (props() == nullptr || props()->token_free == nullptr)
		return;
	uint32_t flags = 0;
	rnh_t *fnh = entry_nh(l, i);
	props()->token_free(nh, fnh, entry(l, i)[1], &flags);
	announce(fnh, flags);
}

// The first entry of l with this index (and token, when asked); -1.
int find(const struct rnh_comp_token_list *l, uint32_t index, const uint32_t *token)
{
	for (uint32_t i = 0; i < count_of(l); i++) {
		const uint32_t *e = entry(l, i);
		if (e[0] == index && (token == nullptr || e[1] == *token))
			return (int)i;
	}
	return -1;
}

const struct rnh_comp_token2 *msg_pair(const struct rnh_token_elem *msg, uint32_t index)
{
	for (uint32_t i = 0; msg != nullptr && i < msg->count; i++)
		if (msg->pairs[i].fwd_index == index)
			return &msg->pairs[i];
	return nullptr;
}

// The element's count fits its length and the 16-bit entry count.
bool elem_fits(const struct rnh_token_elem *msg, uint32_t len)
{
	if (msg == nullptr || len < sizeof(uint32_t))
		return false;
	return msg->count <= 0xffff &&
	       msg->count <= (len - sizeof(uint32_t)) / sizeof(struct rnh_comp_token2);
}

// Filled against the composite's current list: a token it already holds
// for the same forwarding next hop is kept, not taken a second time.
int update_replica(rnh_t *nh, const struct rnh_token_elem *msg, uint32_t msg_len,
		   struct rnh_comp_token_list **out_new, const struct rnh_comp_token_list *old)
{
	static const char fn[] = "rnh_comp_update_token_list";
	if (msg == nullptr) {
		if (sysctl_issu_state >= 49 && sysctl_issu_state <= 191) {
			kern_log(LOG_ERR, "%s: ISSU: no token info found in TLV\n", fn);
			*out_new = nullptr;
			return 0;
		}
		kern_log(LOG_ERR, "%s: rnh(%u) there is no token list in the TLV\n", fn,
			 nh->rnh_index);
		return EINVAL;
	}
	if (!elem_fits(msg, msg_len))
		return EINVAL;
	if (msg->count == 0) {
		kern_log(LOG_ERR, "%s: rnh(%u) there is no token list in the TLV\n", fn,
			 nh->rnh_index);
		return EINVAL;
	}
	struct rnh_comp_token_list *l = rnh_comp_token_list_alloc(msg->count);
	if (l == nullptr)
		return ENOMEM;
	*out_new = l;
	if (int e = rnh_token_list_fill_token(nh, msg, l, old, 1)) {
		kern_log(LOG_ERR, "%s: failed in filling token: %d\n", fn, e);
		// The tokens taken for it that the current list lacks go back.
		rnh_comp_token_list_release(nh, l, old);
		*out_new = nullptr;
		return e;
	}
	return 0;
}

} // namespace

extern "C" {

uint32_t rnh_comp_token_entry_words(void)
{
	return three_words() ? sizeof(struct rnh_comp_token3) / 4 : 2;
}

struct rnh_comp_token_list *rnh_comp_token_list_alloc(uint32_t count)
{
	if (count > 0xffff)
		return nullptr;
	size_t sz = sizeof(struct rnh_comp_token_list) + count * rnh_comp_token_entry_words() * 4u;
	auto *l = (struct rnh_comp_token_list *)malloc(sz, M_RTNEXTHOP, M_NOWAIT | M_ZERO);
	if (l != nullptr)
		l->ctl_count = (uint16_t)count;
	return l;
}

uint32_t rnh_comp_token_index(const struct rnh_comp_token_list *l, uint32_t i)
{
	return entry(l, i)[0];
}
uint32_t rnh_comp_token_value(const struct rnh_comp_token_list *l, uint32_t i)
{
	return entry(l, i)[1];
}

// Entries from i on hold no token: a fill that stops there leaves them
// empty, so giving the list back frees only the tokens it was given.
static void clear_from(struct rnh_comp_token_list *l, uint32_t i)
{
	for (; i < l->ctl_count; i++)
		memset(entry(l, i), 0, rnh_comp_token_entry_words() * 4u);
}

int rnh_token_list_fill_token(rnh_t *nh, const struct rnh_token_elem *msg,
			      struct rnh_comp_token_list *nw,
			      const struct rnh_comp_token_list *old, int from_msg)
{
	static const char fn[] = "rnh_token_list_fill_token";
	if (count_of(nw) == 0)
		return EINVAL;
	bool rep = IS_REPLICATED();
	for (uint32_t i = 0; i < nw->ctl_count; i++) {
		uint32_t *e = entry(nw, i);
		if (rep) {
			if (from_msg) {
				if (msg == nullptr || i >= msg->count)
					return EINVAL;
				e[0] = msg->pairs[i].fwd_index;
				e[1] = msg->pairs[i].token;
			} else {
				const struct rnh_comp_token2 *p = msg_pair(msg, e[0]);
				if (p == nullptr) {
					kern_log(LOG_ERR, "%s: can not find token index in TLV\n", fn);
					clear_from(nw, i);
					return EINVAL;
				}
				e[1] = p->token;
			}
			if (find(old, e[0], &e[1]) >= 0)
				continue;
			uint32_t t = e[1];
			if (int err = call_alloc(nh, nw, i, &t, 0)) {
				clear_from(nw, i);
				return err;
			}
			continue;
		}
		int k = find(old, e[0], nullptr);
		if (k >= 0) {
			e[1] = entry(old, (uint32_t)k)[1];
			continue;
		}
		uint32_t t = 0;
		if (int err = call_alloc(nh, nw, i, &t, WEK_TOKEN_ALLOC_NEW)) {
			clear_from(nw, i);
			return err;
		}
		e[1] = t;
	}
	return 0;
}

int is_diff_token_list(const void *, const struct rnh_comp_token_list *nw,
		       const struct rnh_comp_token_list *old)
{
	if (count_of(nw) != count_of(old))
		return 1;
	for (uint32_t i = 0; i < count_of(nw); i++)
		if (find(old, entry(nw, i)[0], nullptr) < 0)
			return 1;
	return 0;
}

void rnh_comp_token_list_release(rnh_t *nh, struct rnh_comp_token_list *old,
				 const struct rnh_comp_token_list *nw)
{
	if (old == nullptr)
		return;
	bool rep = IS_REPLICATED();
	for (uint32_t i = 0; i < old->ctl_count; i++) {
		const uint32_t *e = entry(old, i);
		if (e[0] == 0)
			continue;
		if (count_of(nw) != 0 && find(nw, e[0], rep ? &e[1] : nullptr) >= 0)
			continue;
		call_free(nh, old, i);
	}
	free(old, M_RTNEXTHOP);
}

void rnh_comp_create_delta_token_list(const struct rnh_comp_token_list *old,
				      struct rnh_comp_token_list *nw, uint32_t *out_count)
{
	if (count_of(old) == 0 || count_of(nw) == 0)
		return;
	bool rep = IS_REPLICATED();
	uint32_t unmatched = 0;
	for (uint32_t i = 0; i < nw->ctl_count; i++) {
		uint32_t *e = entry(nw, i);
		if (find(old, e[0], rep ? &e[1] : nullptr) >= 0)
			memset(e, 0, rnh_comp_token_entry_words() * 4u);
		else
			unmatched++;
	}
	*out_count = unmatched;
}

int rnh_comp_update_token_list(rnh_t *nh, const struct rnh_token_elem *msg, uint32_t msg_len,
			       struct rnh_comp_token_list **out_new,
			       struct rnh_comp_token_holder *holder, uint32_t count)
{
	static const char fn[] = "rnh_comp_update_token_list";
	*out_new = nullptr;
	if (IS_REPLICATED())
		return update_replica(nh, msg, msg_len, out_new,
				      holder != nullptr ? holder->old : nullptr);
	if (count == 0)
		return 0;
	struct rnh_comp_token_list *l = rnh_comp_token_list_alloc(count);
	if (l == nullptr)
		return ENOMEM;
	l->ctl_count = 0;
	if (int e = rnh_token_list_fill_fwdnh_index(nh, count, l)) {
		kern_log(LOG_ERR, "%s: failed in filling fwd nh: %d\n", fn, e);
		free(l, M_RTNEXTHOP);
		return e;
	}
	if (l->ctl_count != count) {
		kern_log(LOG_ERR, "%s: failed in computing token number\n", fn);
		free(l, M_RTNEXTHOP);
		return EINVAL;
	}
	struct rnh_comp_token_list *old = holder != nullptr ? holder->old : nullptr;
	if (old != nullptr && !is_diff_token_list(msg, l, old)) {
		*out_new = old;
		holder->old = nullptr;
		free(l, M_RTNEXTHOP);
		return 0;
	}
	if (int e = rnh_token_list_fill_token(nh, msg, l, old, 0)) {
		kern_log(LOG_ERR, "%s: failed in filling token: %d\n", fn, e);
		// Tokens already had for the new list that the old one lacks
		// go back at once.
		rnh_comp_token_list_release(nh, l, old);
		return e;
	}
	*out_new = l;
	return 0;
}

} // extern "C"

// --- Token providers --------------------------------------------------------

namespace {

#define DUMMY_TOKENS_MAX 128

struct rnh_token_list {
	uint32_t word;
	uint32_t token_len;   // bytes of tokens in use
	uint32_t *tokens;
};

// The sample provider's lists, one per forwarding next hop.
struct fnh_tokens {
	struct fnh_tokens *next;
	const rnh_t *fnh;
	struct rnh_token_list *list;
};
struct fnh_tokens *fnh_token_lists;

struct fnh_tokens **slot_of(const rnh_t *fnh)
{
	struct fnh_tokens **p = &fnh_token_lists;
	while (*p != nullptr && (*p)->fnh != fnh)
		p = &(*p)->next;
	return p;
}

struct rnh_token_list *list_of(const rnh_t *fnh)
{
	struct fnh_tokens *r = *slot_of(fnh);
	return r != nullptr ? r->list : nullptr;
}

uint32_t idx(const rnh_t *nh)
{
	return nh != nullptr ? nh->rnh_index : 0;
}

} // namespace

extern "C" {

int dummy_token_init(rnh_t *fnh, uint32_t token_len, const uint32_t *tokens)
{
	static const char fn[] = "dummy_token_init";
	if (fnh == nullptr || (fnh->rnh_type != RNH_UNICAST && fnh->rnh_type != RNH_HOLD))
		return 0;
	uint32_t passed = token_len > 3 && tokens != nullptr ? tokens[0] : 0;
	kern_log(LOG_DEBUG, "%s: fnh index=%d type=%d token_len=%d passed token=%d\n", fn,
		 fnh->rnh_index, fnh->rnh_type, (int)token_len, (int)passed);
	if (list_of(fnh) != nullptr) {
		kern_log(LOG_ERR, "%s: ERROR: rnh_token_list already exists.\n", fn);
		return 0;
	}
	if (IS_REPLICATED() && passed != fnh->rnh_index) {
		kern_log(LOG_ERR, "%s: ERROR: master passed a wrong token: expected:%d, got:%d\n", fn,
			 fnh->rnh_index, (int)passed);
		return 0;
	}
	auto *r = (struct fnh_tokens *)malloc(sizeof(struct fnh_tokens), M_TEMP, M_NOWAIT | M_ZERO);
	auto *l = (struct rnh_token_list *)malloc(sizeof(struct rnh_token_list), M_TEMP,
						   M_NOWAIT | M_ZERO);
	uint32_t *t = (uint32_t *)malloc(DUMMY_TOKENS_MAX * 4, M_TEMP, M_NOWAIT | M_ZERO);
	if (r == nullptr || l == nullptr || t == nullptr) {
		// Without its list the next hop gets no tokens; allocations say so.
		kern_log(LOG_ERR, "%s: ERROR: no memory for the token list\n", fn);
		free(r, M_TEMP);
		free(l, M_TEMP);
		free(t, M_TEMP);
		return 0;
	}
	t[0] = fnh->rnh_index;
	l->tokens = t;
	l->token_len = 4;
	r->fnh = fnh;
	r->list = l;
	r->next = fnh_token_lists;
	fnh_token_lists = r;
	return 0;
}

int dummy_token_destroy(rnh_t *fnh)
{
	static const char fn[] = "dummy_token_destroy";
	kern_log(LOG_DEBUG, "%s: fnh index=%d\n", fn, (int)idx(fnh));
	struct fnh_tokens **p = slot_of(fnh);
	struct rnh_token_list *l = *p != nullptr ? (*p)->list : nullptr;
	if (l == nullptr) {
		kern_log(LOG_ERR, "%s: ERROR: no rnh_token_list\n", fn);
	} else if (l->token_len < 4) {
		kern_log(LOG_ERR, "%s: ERROR: token_len too small: token_len=%d\n", fn,
			 (int)l->token_len);
	} else if (l->token_len >= 8) {
		kern_log(LOG_ERR, "%s: ERROR: token_len too big: token_len=%d\n", fn,
			 (int)l->token_len);
	} else if (l->tokens == nullptr) {
		kern_log(LOG_ERR, "%s: ERROR: null rnh_token_list->tokens\n", fn);
	} else if (l->tokens[0] != idx(fnh)) {
		kern_log(LOG_ERR, "%s: ERROR: unexpected token %d for fnh index %d\n", fn,
			 (int)l->tokens[0], (int)idx(fnh));
	} else {
		struct fnh_tokens *r = *p;
		*p = r->next;
		free(l->tokens, M_TEMP);
		free(l, M_TEMP);
		free(r, M_TEMP);
	}
	return 0;
}

int dummy_token_alloc(rnh_t *cnh, rnh_t *fnh, uint32_t *token, uint32_t *flags)
{
	static const char fn[] = "dummy_token_alloc";
	kern_log(LOG_DEBUG, "%s: cnh=%d fnh=%d passed token=%d flags=0x%x\n", fn, (int)idx(cnh),
		 (int)idx(fnh), (int)*token, *flags);
	if (IS_REPLICATED()) {
		if (*token == 0) {
			kern_log(LOG_ERR, "%s: ERROR: master did not pass a token.\n", fn);
			return 0;
		}
		if (*token != idx(cnh)) {
			kern_log(LOG_ERR, "%s: ERROR: wrong token passed: expected=%d passed=%d\n", fn,
				 (int)idx(cnh), (int)*token);
			return 0;
		}
		if (*flags & WEK_TOKEN_ALLOC_NEW) {
			kern_log(LOG_ERR, "%s: ERROR: WEK_TOKEN_ALLOC_NEW is set in backup\n", fn);
			return 0;
		}
	} else if (!(*flags & WEK_TOKEN_ALLOC_NEW)) {
		kern_log(LOG_ERR, "%s: ERROR: WEK_TOKEN_ALLOC_NEW is not set in master\n", fn);
		return 0;
	}
	struct rnh_token_list *l = list_of(fnh);
	if (l == nullptr) {
		kern_log(LOG_ERR, "%s: ERROR: rnh_token_list is not initialized.\n", fn);
		return 0;
	}
	if (l->tokens == nullptr) {
		kern_log(LOG_ERR, "%s: ERROR: rnh_token_list->tokens is null.\n", fn);
		return 0;
	}
	if (l->token_len < 4) {
		kern_log(LOG_ERR, "%s: ERROR: no tokens in the list: token_len=%d\n", fn,
			 (int)l->token_len);
		return 0;
	}
	uint32_t n = l->token_len / 4;
	if (n >= DUMMY_TOKENS_MAX) {
		kern_log(LOG_WARNING, "%s: WARNING: token list is full: token_len=%d\n", fn,
			 (int)l->token_len);
		return 0;
	}
	for (uint32_t i = 1; i < n; i++) {
		if (l->tokens[i] == idx(cnh)) {
			kern_log(LOG_ERR, "%s: ERROR: token %d already in the list: element %d\n", fn,
				 (int)idx(cnh), (int)i);
			return 0;
		}
	}
	l->tokens[n] = idx(cnh);
	l->token_len += 4;
	*token = idx(cnh);
	*flags = WEK_TOKEN_FNH_CHANGED;
	return 0;
}

int dummy_token_free(rnh_t *cnh, rnh_t *fnh, uint32_t token, uint32_t *flags)
{
	static const char fn[] = "dummy_token_free";
	kern_log(LOG_DEBUG, "%s: cnh=%d fnh=%d passed token=%d flags=0x%x\n", fn, (int)idx(cnh),
		 (int)idx(fnh), (int)token, *flags);
	if (token != idx(cnh)) {
		kern_log(LOG_ERR, "%s: ERROR: wrong token passed: expected=%d passed=%d\n", fn,
			 (int)idx(cnh), (int)token);
		return 0;
	}
	struct rnh_token_list *l = list_of(fnh);
	if (l == nullptr) {
		kern_log(LOG_ERR, "%s: ERROR: rnh_token_list is null.\n", fn);
		return 0;
	}
	if (l->tokens == nullptr) {
		kern_log(LOG_ERR, "%s: ERROR: rnh_token_list->tokens is null.\n", fn);
		return 0;
	}
	uint32_t n = l->token_len / 4;
	if (n > DUMMY_TOKENS_MAX) {
		kern_log(LOG_WARNING, "%s: WARNING: bad token_len: token_len=%d\n", fn,
			 (int)l->token_len);
		return 0;
	}
	for (uint32_t i = 1; i < n; i++) {
		if (l->tokens[i] == token) {
			l->tokens[i] = l->tokens[n - 1];
			l->token_len -= 4;
			*flags = WEK_TOKEN_FNH_CHANGED;
			return 0;
		}
	}
	kern_log(LOG_ERR, "%s: ERROR: token %d is not in the list.\n", fn, (int)token);
	return 0;
}

// The tokens held for a forwarding next hop, its own first; 0 without a
// list. For tests and the platform's diagnostics.
uint32_t dummy_token_count(const rnh_t *fnh, const uint32_t **tokens)
{
	struct rnh_token_list *l = list_of(fnh);
	if (tokens != nullptr)
		*tokens = l != nullptr ? l->tokens : nullptr;
	return l != nullptr ? l->token_len / 4 : 0;
}

int dummy_derived_token_alloc(rnh_t *cnh, const uint32_t *tokens_in, void **out)
{
	static const char fn[] = "dummy_derived_token_alloc";
	uint16_t f = rnh_comp_get_func(cnh);
	kern_log(LOG_DEBUG, "%s: cnh=%d type=%d func=%d\n", fn, (int)idx(cnh),
		 cnh != nullptr ? cnh->rnh_type : 0, f);
	*out = nullptr;
	if (f != RNH_COMP_FUNC_LIST1 && f != RNH_COMP_FUNC_LIST2 && f != RNH_COMP_FUNC_MCAST)
		return 0;
	uint32_t n;
	if (IS_REPLICATED()) {
		if (tokens_in == nullptr) {
			kern_log(LOG_ERR, "%s: ERROR: master did not pass tokens.\n", fn);
			return EINVAL;
		}
		n = tokens_in[0];
		if (n > 0x10000)
			return EINVAL;
	} else {
		uint32_t d = rnh_comp_get_derived_num_nhs(cnh);
		n = d > 2 ? d : 2;
	}
	auto *r = (struct rnh_comp_ids *)malloc(sizeof(struct rnh_comp_ids) + n * 4u, M_TEMP,
						 M_NOWAIT);
	if (r == nullptr)
		return ENOMEM;
	r->ids = (uint32_t *)(r + 1);
	r->num = n;
	for (uint32_t i = 0; i < n; i++)
		r->ids[i] = IS_REPLICATED() ? tokens_in[1 + i] : idx(cnh) + i;
	*out = r;
	return 0;
}

int dummy_derived_token_free(rnh_t *cnh, void *record)
{
	kern_log(LOG_DEBUG, "%s: cnh=%d type=%d func=%d\n", "dummy_derived_token_free",
		 (int)idx(cnh), cnh != nullptr ? cnh->rnh_type : 0, rnh_comp_get_func(cnh));
	if (auto *r = (struct rnh_comp_ids *)record; r != nullptr && r->ids != nullptr)
		memset(r->ids, 0, r->num * 4u);
	free(record, M_TEMP);
	return 0;
}

int token_alloc_nhidx(rnh_t *, rnh_t *, uint32_t *token, uint32_t *flags)
{
	// A placeholder holds the index; it is marked invalid at once, so
	// no lookup finds a next hop there.
	rnh_t holder = {};
	uint32_t want = (*flags & WEK_TOKEN_ALLOC_NEW) ? 0 : *token;
	if (int e = rnh_index_alloc(&holder, want, NHID_RANGE_REGULAR))
		return e;
	nhid_invalidate_idx(3, holder.rnh_index);
	*token = holder.rnh_index;
	rnh_comp_num_of_tokens++;
	return 0;
}

int token_release_nhidx(rnh_t *, rnh_t *, uint32_t token, uint32_t *)
{
	if (token == null_nh_idx)
		return 0;
	nhid_remove_idx(token);
	if (rnh_comp_num_of_tokens != 0)
		rnh_comp_num_of_tokens--;
	return 0;
}

} // extern "C"

namespace {

int token_init_slot(void *nh, uint32_t w1, uint32_t w2, uint32_t *)
{
	const uint32_t tokens[1] = {w2};
	return dummy_token_init((rnh_t *)nh, w1 != 0 ? w1 : 0, w2 != 0 ? tokens : nullptr);
}
int alloc_slot(void *cnh, void *fnh, uint32_t *token, uint32_t *flags)
{
	return dummy_token_alloc((rnh_t *)cnh, (rnh_t *)fnh, token, flags);
}
int free_slot(void *cnh, void *fnh, uint32_t token, uint32_t *flags)
{
	return dummy_token_free((rnh_t *)cnh, (rnh_t *)fnh, token, flags);
}
int nhidx_alloc_slot(void *cnh, void *fnh, uint32_t *token, uint32_t *flags)
{
	return token_alloc_nhidx((rnh_t *)cnh, (rnh_t *)fnh, token, flags);
}
int nhidx_free_slot(void *cnh, void *fnh, uint32_t token, uint32_t *flags)
{
	return token_release_nhidx((rnh_t *)cnh, (rnh_t *)fnh, token, flags);
}

} // namespace

extern "C" void rnh_comp_install_sample_tokens(int kind)
{
	struct wek_props_t *p = props();
	if (p == nullptr)
		return;
	if (kind == 1) {
		p->token_flags = WEK_TOKEN_THREE_WORDS | 0x1;
		p->token_init = token_init_slot;
		p->token_alloc = alloc_slot;
		p->token_free = free_slot;
	} else if (kind == 2) {
		p->token_flags = 0x1;
		p->token_alloc = nhidx_alloc_slot;
		p->token_free = nhidx_free_slot;
	} else {
		p->token_flags = 0;
		p->token_alloc = nullptr;
		p->token_free = nullptr;
	}
}

// The platform stand-in's boot tunable: 1 installs the sample provider
// (three-word entries), 2 next-hop indexes as tokens.
static void token_provider_tunable(const void *)
{
	int kind = 0;
	if (TUNABLE_INT_FETCH("hw.re.token_provider", &kind) && kind != 0)
		rnh_comp_install_sample_tokens(kind);
}
SYSINIT(token_provider, (enum sysinit_sub_id)0x2000001, SI_ORDER_ANY, token_provider_tunable,
	nullptr);
