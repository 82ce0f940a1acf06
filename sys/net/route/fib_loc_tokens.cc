// FIB localization's two fabric tokens: next-hop indexes the master
// reserves (marked invalid, so they name no next hop) and the backup takes
// over through the system-configuration record.

#include "net/route/fib_loc.h"

#include "dev/qvthost/qvthost.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

static_assert(sizeof(struct fib_loc_res_tokens_t) == 12);
static_assert(offsetof(struct fib_loc_res_tokens_t, tokens) == 4);

extern "C" void rts_sysconf_ifstate_change(int item);

namespace {

constexpr uint8_t TOKEN_OWNER = 7;
constexpr int SYSCONF_FABRIC_TOKENS = 256;

bool re_master()
{
	return qvt_cap_p != nullptr && qvt_cap_p[QVT_CAP_MASTER] != 0;
}

void release(const uint32_t *tokens, int n)
{
	for (int i = 0; i < n; i++)
		nhid_remove_idx(tokens[i]);
}

void release_reserved()
{
	if (!fib_loc_res_tokens.reserved)
		return;
	release(fib_loc_res_tokens.tokens, FIB_LOC_TOKENS);
	memset(&fib_loc_res_tokens, 0, sizeof fib_loc_res_tokens);
}

// The first buffer of the chain with room for n bytes, or a new one at its
// end; the bytes are counted in the buffer (and the packet).
uint8_t *room(struct mbuf **chain, int n)
{
	struct mbuf *last = nullptr;
	for (struct mbuf *m = *chain; m != nullptr; last = m, m = m->m_next)
		if (m_trailingspace(m) >= n) {
			uint8_t *p = mtod(m, uint8_t *) + m->m_len;
			m->m_len += n;
			if ((*chain)->m_flags & M_PKTHDR)
				(*chain)->m_pkthdr.len += n;
			return p;
		}
	struct mbuf *m = m_get(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	m->m_len = n;
	if (last != nullptr)
		last->m_next = m;
	else
		*chain = m;
	if ((*chain)->m_flags & M_PKTHDR)
		(*chain)->m_pkthdr.len += n;
	return mtod(m, uint8_t *);
}

} // namespace

extern "C" {

// Without values the master allocates the pair; with them a replica takes
// the master's. A pair held before is let go first, never leaked.
int fib_loc_reserve_tokens(const uint32_t *values)
{
	static const char fn[] = "fib_loc_reserve_tokens";
	if (values == nullptr && !re_master()) {
		kern_log(LOG_ERR, "%s: Attempting to allocate new nexthops but RE is not master\n", fn);
		return EINVAL;
	}
	if (values != nullptr && !IS_REPLICATED()) {
		kern_log(LOG_ERR, "%s: Attempting to replicate nexthops but RE is not replicated\n",
			 fn);
		return EINVAL;
	}
	release_reserved();
	uint32_t got[FIB_LOC_TOKENS];
	for (int i = 0; i < FIB_LOC_TOKENS; i++) {
		if (values != nullptr && values[i] == 0) {
			kern_log(LOG_ERR, "%s: Encountered a token value of 0\n", fn);
			release(got, i);
			return EINVAL;
		}
		rnh_t holder = {};
		if (int e = rnh_index_alloc(&holder, values != nullptr ? values[i] : 0,
					    NHID_RANGE_REGULAR)) {
			kern_log(LOG_ERR, "%s: Unable to allocate fabric tokens\n", fn);
			release(got, i);
			return e;
		}
		nhid_invalidate_idx(TOKEN_OWNER, holder.rnh_index);
		got[i] = holder.rnh_index;
	}
	memcpy(fib_loc_res_tokens.tokens, got, sizeof got);
	fib_loc_res_tokens.reserved = 1;
	rts_sysconf_ifstate_change(SYSCONF_FABRIC_TOKENS);
	return 0;
}

struct fib_loc_res_tokens_t *fib_loc_get_res_tokens(void)
{
	if (!fib_loc_res_tokens.reserved && fib_loc_reserve_tokens(nullptr) != 0)
		return nullptr;
	return &fib_loc_res_tokens;
}

void fib_loc_remove_tokens(void)
{
	static const char fn[] = "fib_loc_remove_tokens";
	if (re_master()) {
		kern_log(LOG_ERR, "%s: called while RE is master\n", fn);
		return;
	}
	if (IS_REPLICATED()) {
		kern_log(LOG_ERR, "%s: called while RE is replicated\n", fn);
		return;
	}
	release_reserved();
}

void fib_loc_sysconf_tokens_get(struct fib_loc_sysconf_tokens *rec, struct mbuf **chain)
{
	rec->st_count = 0;
	rec->st_tokens = nullptr;
	if (!fib_loc_res_tokens.reserved || chain == nullptr)
		return;
	uint8_t *p = room(chain, (int)sizeof fib_loc_res_tokens.tokens);
	if (p == nullptr)
		return;
	memcpy(p, fib_loc_res_tokens.tokens, sizeof fib_loc_res_tokens.tokens);
	rec->st_count = FIB_LOC_TOKENS;
	rec->st_tokens = (uint32_t *)p;
}

void fib_loc_sysconf_tokens_set(const struct fib_loc_sysconf_tokens *rec)
{
	if (rec->st_count == 0)
		return;
	if (rec->st_count != FIB_LOC_TOKENS || rec->st_tokens == nullptr) {
		kern_log(LOG_ERR, "%s: unexpected number of tokens (%u)\n",
			 "fib_loc_sysconf_tokens_set", (unsigned)rec->st_count);
		return;
	}
	uint32_t t[FIB_LOC_TOKENS];
	memcpy(t, rec->st_tokens, sizeof t);
	if (fib_loc_res_tokens.reserved && memcmp(t, fib_loc_res_tokens.tokens, sizeof t) == 0)
		return;
	(void)fib_loc_reserve_tokens(t);
}

} // extern "C"
