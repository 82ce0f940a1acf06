// Route class-of-service records: one per distinct value and rewrite
// table, shared by every route that names it, found by key in a patricia
// tree and by index in an index table. Runs under Giant.

#include "net/route/rt_cos.h"

#include "idl/idl_gen.h"
#include "net/lookup/ift.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {

extern uint32_t lt_feature_status;
uint32_t lt_output_queue;
int rt_cos_initialized;
struct patricia_root *rt_cos_data_root;
ift rt_cos_data_iftable;

// Weak, so each is null when nothing linked in defines it; callers test the address before
// calling.
int rts_rtcos_ifstate_attach(struct rt_cos_data *d) __attribute__((weak));
void rts_rtcos_ifstate_detach(struct rt_cos_data *d) __attribute__((weak));

} // extern "C"

SYSCTL_DECL(_net_cos);
SYSCTL_UINT(_net_cos, OID_AUTO, lt_output_queue, CTLFLAG_RW, &lt_output_queue, 0,
	    "Queue to send local RE traffic");

namespace {

struct rt_cos_data *data_of(struct patnode *n)
{
	return n ? PATNODE_TO_STRUCT(struct rt_cos_data, rcd_node, n) : nullptr;
}

// A new record for key, entered under a free index.
int make_record(const uint8_t *key, uint16_t want, struct rt_cos_data **out)
{
	auto *d = (struct rt_cos_data *)malloc(sizeof(struct rt_cos_data), M_RTDATA, M_NOWAIT | M_ZERO);
	if (!d)
		return ENOMEM;
	memcpy(d->rcd_key, key, RT_COS_KEYLEN);
	int err;
	if (want) {
		d->rcd_index = want;
		err = ift_lookup(&rt_cos_data_iftable, want) ? EEXIST
							    : ift_insert(&rt_cos_data_iftable, d, want);
		if (err)
			err = EEXIST;
	} else {
		err = ift_alloc(&rt_cos_data_iftable, d, nullptr, &d->rcd_index, 0);
	}
	// The index is claimed before the tree is touched, so a failure here has only the allocation
	// to undo.
	if (err) {
		free(d, M_RTDATA);
		return err;
	}
	patricia_node_init_length(&d->rcd_node, RT_COS_KEYLEN);
	// A duplicate key panics: the caller has just looked the key up and missed.
	if (!patricia_add(rt_cos_data_root, &d->rcd_node))
		panic("COS rtdata already in tree");
	if (rts_rtcos_ifstate_attach != nullptr)
		rts_rtcos_ifstate_attach(d);
	*out = d;
	return 0;
}

} // namespace

extern "C" {

void rt_cos_init(void)
{
	// Every add calls this, so a root that could not be made is tried again on the next add.
	if (rt_cos_initialized)
		return;
	rt_cos_data_root = patricia_root_init(nullptr, 0, RT_COS_KEYLEN, 0);
	if (rt_cos_data_root)
		rt_cos_initialized = 1;
}

// Bytes 0 and 1 hold the value, then comes one byte per row and column: row 1, column 1 lands in
// key[5]. Positions not named keep RT_COS_NOREWRITE, and a later item for the same position
// overwrites an earlier one.
int rt_cos_fillin_kdata(const struct rt_cos_uinfo *ui, uint8_t *key)
{
	memset(key, 0, RT_COS_KEYLEN);
	memcpy(key, &ui->rtcu_value1, 2);
	memset(key + 2, RT_COS_NOREWRITE, RT_COS_SLOTS * RT_COS_POSITIONS);
	for (uint32_t i = 0; i < ui->rtcu_rewrites.count; i++) {
		const rt_cos_uinfo_rewrites *w = &ui->rtcu_rewrites.items[i];
		if (w->rtcr_row >= RT_COS_SLOTS || w->rtcr_column >= RT_COS_POSITIONS)
			return EINVAL;
		key[2 + w->rtcr_row * 2 + w->rtcr_column] = w->rtcr_value;
	}
	return 0;
}

int rt_cos_add_rtdata(rtb_t *, rtentry_t *rt, const void *cos)
{
	const auto *ui = (const struct rt_cos_uinfo *)cos;
	uint8_t key[RT_COS_KEYLEN];
	if (int err = rt_cos_fillin_kdata(ui, key))
		return err;
	rt_cos_init();
	if (!rt_cos_initialized)
		return ENOMEM;
	struct rt_cos_data *d = data_of(patricia_get(rt_cos_data_root, RT_COS_KEYLEN, key));
	// The requested index counts only for a new record; an existing one keeps the index it has.
	if (!d)
		if (int err = make_record(key, ui->rtcu_value2, &d))
			return err;
	// Without this return, a route holding the sole reference would free the record below and then
	// store the stale pointer.
	if (d == rt->rt_cos)
		return 0;
	// The old record is dropped only once the new one is in hand, so a failed add leaves the route
	// as it was.
	rt_cos_delete_rtdata(rt);
	rt->rt_cos = d;
	d->rcd_refcnt++;
	return 0;
}

void rt_cos_delete_rtdata(rtentry_t *rt)
{
	auto *d = (struct rt_cos_data *)rt->rt_cos;
	// Cleared first, so a second call for the same route does nothing.
	rt->rt_cos = nullptr;
	if (!d || --d->rcd_refcnt > 0)
		return;
	if (!patricia_delete(rt_cos_data_root, &d->rcd_node))
		panic("COS rtdata not in tree");
	// the index stays taken until the replication layer lets it go (its
	// record may be freed at once, when no client is left to tell)
	(void)ift_invalidate(&rt_cos_data_iftable, d->rcd_index);
	if (rts_rtcos_ifstate_detach != nullptr)
		rts_rtcos_ifstate_detach(d);
	free(d, M_RTDATA);
}

// Returns the size in bytes, 16 plus 4 per rewrite, so two rewrites give 24. With a null out it
// only measures, letting a caller size the buffer first.
int rt_cos_fillin_cinfo(const struct rt_cos_data *d, struct rt_cos_cinfo *out)
{
	uint32_t n = 0;
	if (out) {
		memset(out, 0, offsetof(struct rt_cos_cinfo, rcci_entries));
		out->rcci_version = 1;
		memcpy(&out->rcci_value, d->rcd_key, 2);
		out->rcci_index = d->rcd_index;
	}
	for (int i = 0; i < RT_COS_SLOTS * RT_COS_POSITIONS; i++) {
		uint8_t v = d->rcd_key[2 + i];
		if (v == RT_COS_NOREWRITE)
			continue;
		// Undoes the key layout: i = 3 gives row 1, column 1.
		if (out)
			out->rcci_entries[n] = {(uint16_t)(i / 2), (uint8_t)(i % 2), v};
		n++;
	}
	if (out)
		out->rcci_count = n;
	return 16 + 4 * n;
}

struct rt_cos_data *rt_cos_data_find_by_index(uint16_t index)
{
	return (struct rt_cos_data *)ift_lookup(&rt_cos_data_iftable, index);
}

uint16_t rt_cos_data_getnext_index(uint16_t index)
{
	return ift_getnext_index(&rt_cos_data_iftable, index);
}

void local_traffic_output_features(struct mbuf *m, rnh_t *nh)
{
	// A packet with no next hop is still tagged.
	if (!lt_feature_status || (nh && nh->rnh_type == RNH_LOCAL))
		return;
	struct m_tag *t = m_tag_alloc(0, MTAG_LOCAL_TRAFFIC, 0, M_NOWAIT);
	// If no tag can be allocated the packet simply goes on untagged.
	if (t)
		m_tag_prepend(m, t);
}

int rt_cos_get_local_output_traffic_queue(struct mbuf *m)
{
	KASSERT(m != nullptr, ("m!=NULL"));
	if (m_tag_locate(m, 0, MTAG_LOCAL_TRAFFIC, nullptr) || !(lt_feature_status & 0x2))
		return -1;
	return (int)lt_output_queue;
}

} // extern "C"
