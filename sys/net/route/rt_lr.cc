// Logical routers: the record each table belongs to, its creation and
// release as tables come and go, and the default tables per router and
// system-wide.

#include "net/route/rt_table.h"

#include "netrtsock/route/rtsock_ntbl.h"

#include "sys/libkern.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_LOGICALROUTER, "lr", "logical routers");

extern "C" {
ift lrtable;
int lrdebug;
rtb_t *rt_table_default[RT_AF_MAX];
}

namespace {

#define LR_ASSERT(e)                                                           \
	do {                                                                   \
		if (!(e))                                                      \
			panic("Assertion %s (file %s, line %d) failed!", #e,   \
			      __FILE__, __LINE__);                             \
	} while (0)

// The next non-deleting table of the family after id, of router lrid
// (any router for lrid < 0).
rtb_t *next_default(int af, uint16_t id, int lrid)
{
	for (auto *r = (rtb_t *)ift_getnext(&rt_table_list[af], id, 0); r != nullptr;
	     r = (rtb_t *)ift_getnext(&rt_table_list[af], r->rtb_id, 0)) {
		if ((r->rtb_flags & RTBF_DELETING) || (lrid >= 0 && r->rtb_lrid != lrid))
			continue;
		return r;
	}
	return nullptr;
}

} // namespace

extern "C" {

int lr_lock(uint8_t id)
{
	// A router must be named in its name table before a table joins it.
	if (id == 0)
		return 1;
	return ntbl_lock(NTBL_LR, id);
}

void lr_unlock(uint8_t id)
{
	if (id != 0)
		ntbl_unlock(NTBL_LR, id);
}

int lr_is_deleting(uint8_t id)
{
	if (id == 0)
		return 0;
	return ntbl_is_deleting(NTBL_LR, id);
}

lr_t *lr_find(uint8_t id)
{
	return (lr_t *)ift_lookup(&lrtable, id);
}

int lr_alloc(uint8_t id, uint8_t namelen, const char *name, lr_t **out)
{
	// The name is kept with its NUL.
	if (namelen >= RTB_NAMELEN)
		return EINVAL;
	if (id != 0 && !lr_lock(id))
		return EINVAL;
	auto *lr = (lr_t *)malloc(sizeof(lr_t), M_LOGICALROUTER, M_NOWAIT | M_ZERO);
	if (lr == nullptr) {
		lr_unlock(id);
		return ENOMEM;
	}
	lr->lr_id = id;
	if (name != nullptr)
		memcpy(lr->lr_name, name, namelen);
	if (int e = ift_insert(&lrtable, lr, id)) {
		free(lr, M_LOGICALROUTER);
		lr_unlock(id);
		return e;
	}
	*out = lr;
	return 0;
}

// Undoes lr_alloc of a router no table took (the lock is the caller's).
void lr_free(lr_t *lr)
{
	if (lr_find(lr->lr_id) == lr)
		ift_remove(&lrtable, lr->lr_id);
	free(lr, M_LOGICALROUTER);
}

void lr_rtb_ref(rtb_t *rtb, lr_t *lr)
{
	if (lr == nullptr) {
		kern_log(LOG_ERR, "%s: rtb id %d name %s lr is null\n", "lr_rtb_ref", rtb->rtb_id,
			 rtb->rtb_name);
		return;
	}
	LR_ASSERT(rtb->rtb_lrid == lr->lr_id);
	rtb->rtb_lr = lr->lr_name;
	lr->lr_references++;
}

void lr_rtb_unref(rtb_t *rtb)
{
	static const char fn[] = "lr_rtb_unref";
	lr_t *lr = lr_find(rtb->rtb_lrid);
	if (lr == nullptr) {
		kern_log(LOG_ERR, "%s: could not find logical router id %d for rtb %d name %s\n", fn,
			 rtb->rtb_lrid, rtb->rtb_id, rtb->rtb_name);
		return;
	}
	LR_ASSERT(lr->lr_references > 0);
	rtb->rtb_lr = nullptr;
	if (--lr->lr_references != 0)
		return;
	ift_remove(&lrtable, lr->lr_id);
	lr_unlock(lr->lr_id);
	kern_log(LOG_DEBUG, "%s: Freeing logical router id %d\n", fn, lr->lr_id);
	free(lr, M_LOGICALROUTER);
}

rtb_t *lr_get_default_rtb(uint8_t lrid, int af)
{
	if (af == 28 || af < 0 || af >= RT_AF_MAX)
		return nullptr;
	lr_t *lr = lr_find(lrid);
	if (lr != nullptr && lr->lr_default[af] != nullptr)
		return lr->lr_default[af];
	if (af == 50)
		return nullptr;
	kern_log(LOG_ERR, "%s: could not find default tid for lr %d af %d lr %p rtb %p\n",
		 "lr_get_default_rtb", lrid, af, (void *)lr, (void *)nullptr);
	lr_t *main = lr_find(0);
	return main != nullptr ? main->lr_default[af] : nullptr;
}

uint16_t lr_get_default_rtb_id(uint8_t lrid, int af)
{
	if (af < 0 || af >= RT_AF_MAX)
		return 0;
	lr_t *lr = lr_find(lrid);
	if (lr != nullptr && lr->lr_default[af] != nullptr)
		return lr->lr_default[af]->rtb_id;
	kern_log(LOG_ERR, "%s: could not find default tid for lr %d af %d lr %p rtb %p\n",
		 "lr_get_default_rtb_id", lrid, af, (void *)lr, (void *)nullptr);
	return 0;
}

int lr_rtb_is_default(const rtb_t *rtb)
{
	lr_t *lr = lr_find(rtb->rtb_lrid);
	return lr != nullptr && lr->lr_default[rtb->rtb_af] == rtb;
}

int lr_rtb_id_is_default(uint16_t id, int af)
{
	rtb_t *rtb = rt_table_get(af, id);
	return rtb != nullptr && lr_rtb_is_default(rtb);
}

void lr_rtb_update_default(rtb_t *rtb, int op, int make_default)
{
	lr_t *lr = lr_find(rtb->rtb_lrid);
	LR_ASSERT(lr != NULL);
	int af = rtb->rtb_af;
	if (op == 1) {
		if (make_default || lr->lr_default[af] == nullptr)
			lr->lr_default[af] = rtb;
		if (rt_table_default[af] == nullptr)
			rt_table_default[af] = rtb;
		return;
	}
	if (op != 3)
		panic("Assertion %s (file %s, line %d) failed!", "0", __FILE__, __LINE__);
	if (lr->lr_default[af] == rtb) {
		rtb_t *next = next_default(af, rtb->rtb_id, rtb->rtb_lrid);
		lr->lr_default[af] = next;
		kern_log(LOG_DEBUG, "%s: Updated default rtb for lr %d af %d from tid %d to %d\n",
			 "lr_rtb_update_default", lr->lr_id, af, rtb->rtb_id,
			 next != nullptr ? next->rtb_id : -1);
	}
	if (rt_table_default[af] == rtb)
		rt_table_default[af] = next_default(af, rtb->rtb_id, -1);
}

int match_lr_index(uint8_t slr_idx, int af, uint16_t table_id, int matchtype, uint8_t lrid)
{
	LR_ASSERT(slr_idx != LOGICAL_ROUTER_ID_UNSPEC);
	uint8_t rlrid;
	if (matchtype == 1) {
		LR_ASSERT(table_id != (u_int16_t)MATCH_ANY_ROUTE_TABLE);
		rtb_t *rtb = rt_table_get(af, table_id);
		if (rtb == nullptr)
			return 0;
		rlrid = rtb->rtb_lrid;
	} else {
		LR_ASSERT(matchtype == MATCH_LR_ID);
		rlrid = lrid;
	}
	if (rlrid == slr_idx) {
		if (lrdebug & 1)
			kern_log(LOG_DEBUG, "%s(): matched any route table for lr %d\n",
				 "match_lr_index", rlrid);
		return 1;
	}
	if (lrdebug & 1)
		kern_log(LOG_DEBUG, "%s(): rlrid %d does not match slrid %d\n", "match_lr_index",
			 rlrid, slr_idx);
	return 0;
}

} // extern "C"
