// Flow aggregator configuration requests (types 73-77) and their read
// replies, over the records and writers of rtsock_aggregator_obj.cc.
//
// Every request is read from a zero-filled image of at least its type's
// fixed part. The names, buckets, data and entries a request announces
// must lie inside it, and the counts must fit the records' arrays, before
// anything is stored: the records have fixed room and the lengths come
// from the writer.

#include "netrtsock/feature/rtsock_aggregator.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

// --- Requests -------------------------------------------------------------------------

namespace {

// The family's header checks, in their order: 0, EMSGSIZE or EINVAL.
int aggr_check(const struct rts_legacy_hdr *h, uint8_t cur, uint32_t fixed)
{
	if (h->rtm_version >= cur && h->rtm_msglen < fixed)
		return EMSGSIZE;
	if (h->rtm_msglen < h->rtm_hdrlen)
		return EMSGSIZE;
	if ((h->rtm_version >= cur && h->rtm_hdrlen < fixed) || h->rtm_hdrlen < 24)
		return EINVAL;
	return 0;
}

// A request: its bytes in a zero-filled image at least a fixed part long,
// and where each announced piece starts.
struct aggr_req {
	uint8_t *img = nullptr;
	uint32_t total = 0;
	uint32_t off[4] = {};
	~aggr_req()
	{
		if (img != nullptr)
			free(img, M_AGGREGATOR);
	}
	const struct rts_legacy_hdr &hdr() const { return *(const struct rts_legacy_hdr *)img; }
	int op() const { return hdr().rtm_op; }
};

int aggr_take(struct mbuf *m, uint8_t cur, uint32_t fixed, aggr_req *q)
{
	struct rts_legacy_hdr h;
	if (m->m_len < (int)sizeof(h))
		return EMSGSIZE;
	memcpy(&h, mtod(m, const void *), sizeof(h));
	if (int e = aggr_check(&h, cur, fixed))
		return e;
	if (h.rtm_msglen > (uint32_t)m_length(m, nullptr))
		return EMSGSIZE;
	q->total = h.rtm_msglen;
	uint32_t size = q->total > fixed ? q->total : fixed;
	q->img = (uint8_t *)malloc(size, M_AGGREGATOR, M_WAITOK | M_ZERO);
	if (q->img == nullptr)
		return ENOMEM;
	m_copydata(m, 0, (int)q->total, (caddr_t)q->img);
	return 0;
}

// Places n names of the given lengths one after the other from the end
// of the fixed part, and tail bytes after them; each must end inside the
// request (EMSGSIZE). off[n] is where the tail starts.
int aggr_layout(aggr_req *q, const uint32_t *lens, int n, uint32_t tail)
{
	uint64_t at = q->hdr().rtm_hdrlen;
	for (int k = 0; k < n; k++) {
		if (at + lens[k] > q->total)
			return EMSGSIZE;
		q->off[k] = (uint32_t)at;
		at += ((uint64_t)lens[k] + 3) & ~3ull;
	}
	if (tail != 0 && at + tail > q->total)
		return EMSGSIZE;
	q->off[n] = at > q->total ? q->total : (uint32_t)at;
	return 0;
}

// A name of len bytes at off, copied to at most room - 1 characters.
void take_name(const aggr_req *q, int k, uint32_t len, char *dst, size_t room)
{
	size_t n = strnlen((const char *)q->img + q->off[k], len < room - 1 ? len : room - 1);
	memcpy(dst, q->img + q->off[k], n);
	memset(dst + n, 0, room - n);
}

// A read reply of len bytes over the request's buffer. A writer that
// disagrees with its length function is a broken invariant (panic), or
// for the fast filter a logged one.
template <class Write>
int aggr_reply(struct mbuf **reply, uint32_t len, const char *name, bool fatal, Write write)
{
	auto *flat = (uint8_t *)malloc(len, M_AGGREGATOR, M_WAITOK | M_ZERO);
	if (flat == nullptr)
		return ENOMEM;
	uint32_t put = write(flat);
	if (put != len && fatal)
		panic("%s: length mismatch: len=%d, put=%d", name, (int)len, (int)put);
	if (put != len)
		kern_log(LOG_ERR, "%s: length mismatch: len=%d, put=%d", name, (int)len, (int)put);
	struct mbuf *m = rts_getbuf(len, *reply, M_NOWAIT);
	if (m == nullptr) {
		free(flat, M_AGGREGATOR);
		return ENOBUFS;
	}
	m_copyback(m, 0, (int)len, (caddr_t)flat);
	free(flat, M_AGGREGATOR);
	*reply = m;
	return -1;
}

void rts_set_hist_def(struct aggr_hist *h, const aggr_req &q)
{
	auto *msg = (const struct rts_aggr_hist_msg *)q.img;
	h->agh_op = (uint32_t)q.op();
	h->agh_id = msg->agh_id;
	h->agh_word = msg->agh_word;
	take_name(&q, 0, msg->agh_name_len, h->agh_name, sizeof(h->agh_name));
	h->agh_nbkt = msg->agh_bkt_len / RTS_AGGR_BKT;
	memset(h->agh_bkts, 0, sizeof(h->agh_bkts));
	memcpy(h->agh_bkts, q.img + q.off[1], msg->agh_bkt_len);
	h->present = 1;
}

void rts_set_inst_def(struct aggr_inst *i, const aggr_req &q)
{
	auto *msg = (const struct rts_aggr_inst_msg *)q.img;
	i->agi_op = (uint32_t)q.op();
	i->agi_short1 = msg->agi_short1;
	i->agi_short2 = msg->agi_short2;
	i->agi_byte1 = msg->agi_byte1;
	i->agi_byte2 = msg->agi_byte2;
	i->agi_list_count = msg->agi_list_count;
	for (uint32_t k = 0; k < RTS_AGGR_LIST; k++)
		i->agi_list[k] = k < msg->agi_list_count ? msg->agi_list[k] : 0;
	memcpy(i->agi_extra, msg->agi_extra, RTS_AGGR_EXTRA);
	memcpy(i->agi_params, msg->agi_params, RTS_AGGR_PARAMS);
	take_name(&q, 0, msg->agi_name_len, i->agi_name, sizeof(i->agi_name));
	take_name(&q, 1, msg->agi_fspec_len, i->agi_fspec_name, sizeof(i->agi_fspec_name));
	take_name(&q, 2, msg->agi_filter_len, i->agi_filter_name, sizeof(i->agi_filter_name));
}

void rts_set_flt_def(struct aggr_flt *f, const aggr_req &q)
{
	auto *msg = (const struct rts_aggr_flt_msg *)q.img;
	take_name(&q, 0, msg->agf_name_len, f->filter_name, sizeof(f->filter_name));
}

void rts_set_flft_def(struct aggr_flft *f, const aggr_req &q)
{
	auto *msg = (const struct rts_aggr_flft_msg *)q.img;
	f->agff_op = (uint32_t)q.op();
	f->agff_count = msg->agff_count;
	memset(f->agff_entries, 0, sizeof(f->agff_entries));
	memcpy(f->agff_entries, q.img + q.off[0], RTS_AGGR_FLFT_ENTRY * msg->agff_count);
	f->present = 1;
}

void rts_set_cfg_def(struct aggr_cfg *c, const aggr_req &q)
{
	auto *msg = (const struct rts_aggr_cfg_msg *)q.img;
	c->pic_id = msg->pic_id;
	c->agc_word1 = msg->agc_word1;
	c->agc_word2 = msg->agc_word2;
	take_name(&q, 0, msg->agc_name_len, c->pic_name, sizeof(c->pic_name));
}

// What the instance, filter and configuration handlers share: one kind's
// table, key, record and operations.
template <class T> struct kind_ops {
	struct itable32 **table;
	uint32_t T::*key;
	void (*set)(T *, const aggr_req &);
	int (*attach)(T *);
	int (*change)(T *);
	int (*detach)(T *);
	void (*clear)(T *);
	uint32_t (*mlen)(const T *);
	uint32_t (*mput)(int, uint32_t, const T *, void *);
	const char *name;
};

template <class T>
int kind_reply(const kind_ops<T> &k, const aggr_req &q, const T *o, struct mbuf **reply)
{
	return aggr_reply(reply, k.mlen(o), k.name, true,
			  [&](void *b) { return k.mput(q.op(), q.hdr().rtm_seq, o, b); });
}

// Reads: op 4 the object at the key, op 5 the next one after it.
template <class T>
int kind_read(const kind_ops<T> &k, const aggr_req &q, uint32_t key, struct mbuf **reply)
{
	T *o;
	if (q.op() == RTM_GET) {
		o = (T *)itable32_lookup(*k.table, key);
	} else {
		uint32_t at = 0;
		o = (T *)itable32_getnext(*k.table, &key, &at, ITABLE_WALK_ALL);
	}
	return o != nullptr ? kind_reply(k, q, o, reply) : EINVAL;
}

// Change and delete of an existing object; ops 9 answers with it.
template <class T>
int kind_change_delete(const kind_ops<T> &k, const aggr_req &q, uint32_t key,
		       struct mbuf **reply)
{
	T *o = (T *)itable32_lookup(*k.table, key);
	if (o == nullptr)
		return EINVAL;
	if (q.op() == RTM_DELETE) {
		int r = k.detach(o);
		if (r == 0)
			k.clear(o);
		return r;
	}
	k.set(o, q);
	int r = k.change(o);
	return q.op() == RTS_AGGR_OP_CHG_RET ? kind_reply(k, q, o, reply) : r;
}

// Instances and filters: the kernel picks the index (lowest free first).
template <class T>
int kind_alloc_add(const kind_ops<T> &k, const aggr_req &q, uint32_t key, struct mbuf **reply)
{
	if (key != 0)
		return EINVAL;
	T *o = (T *)malloc(sizeof(T), M_AGGREGATOR, M_NOWAIT | M_ZERO);
	if (o == nullptr)
		return ENOMEM;
	k.set(o, q);
	uint32_t idx = 0;
	if (itable32_alloc(*k.table, o, &idx, ITABLE_PUBLIC) != 0) {
		free(o, M_AGGREGATOR);
		return ENOMEM;
	}
	o->*k.key = idx;
	int r = k.attach(o);
	return q.op() == RTS_AGGR_OP_ADD_RET ? kind_reply(k, q, o, reply) : r;
}

template <class T>
int kind_indexed(const kind_ops<T> &k, const aggr_req &q, uint32_t key, struct mbuf **reply)
{
	switch (q.op()) {
	case RTM_ADD:
	case RTS_AGGR_OP_ADD_RET:
		return kind_alloc_add(k, q, key, reply);
	case RTM_CHANGE:
	case RTS_AGGR_OP_CHG_RET:
	case RTM_DELETE:
		return kind_change_delete(k, q, key, reply);
	case RTM_GET:
	case RTM_GETNEXT:
		return kind_read(k, q, key, reply);
	default:
		return EOPNOTSUPP;
	}
}

const kind_ops<struct aggr_inst> inst_ops = {
    &aggr_inst_table,     &aggr_inst::agi_index, rts_set_inst_def,   rts_aggr_inst_attach,
    rts_aggr_inst_change, rts_aggr_inst_detach,  rts_clear_inst_def, rts_aggr_instmlen,
    rts_aggr_instmput,    "rts_aggr_instmproc"};
const kind_ops<struct aggr_flt> flt_ops = {
    &aggr_flt_table,     &aggr_flt::filter_id, rts_set_flt_def,   rts_aggr_flt_attach,
    rts_aggr_flt_change, rts_aggr_flt_detach,  rts_clear_flt_def, rts_aggr_fltmlen,
    rts_aggr_fltmput,    "rts_aggr_fltmproc"};
const kind_ops<struct aggr_cfg> cfg_ops = {
    &aggr_cfg_table,     &aggr_cfg::pic_id,   rts_set_cfg_def,   rts_aggr_cfg_attach,
    rts_aggr_cfg_change, rts_aggr_cfg_detach, rts_clear_cfg_def, rts_aggr_cfgmlen,
    rts_aggr_cfgmput,    "rts_aggr_cfgmproc"};

void aggr_tables(void)
{
	if (!aggr_state_initialized)
		rts_aggr_init();
}

bool adds_or_changes(int op)
{
	return op == RTM_ADD || op == RTM_CHANGE || op == RTS_AGGR_OP_ADD_RET ||
	       op == RTS_AGGR_OP_CHG_RET;
}

} // namespace

extern "C" {

int rts_aggr_histmproc(struct mbuf *m, struct mbuf **reply, routecb_t *)
{
	aggr_req q;
	if (int e = aggr_take(m, RTS_AGGR_VERSION, RTS_AGGR_HIST_FIXED, &q))
		return e;
	auto *msg = (const struct rts_aggr_hist_msg *)q.img;
	if (msg->agh_id >= RTS_AGGR_NHIST || msg->agh_name_len == 0)
		return EINVAL;
	uint32_t lens[] = {msg->agh_name_len};
	if (int e = aggr_layout(&q, lens, 1, msg->agh_bkt_len))
		return e;
	struct aggr_hist *h = &aggr_hist_table[msg->agh_id];
	switch (q.op()) {
	case RTM_ADD:
		if (h->present)
			return EEXIST;
		rts_set_hist_def(h, q);
		return rts_aggr_hist_attach(h);
	case RTM_CHANGE:
		if (!h->present)
			return EINVAL;
		rts_set_hist_def(h, q);
		return rts_aggr_hist_change(h);
	case RTM_DELETE: {
		if (!h->present)
			return EINVAL;
		int r = rts_aggr_hist_detach(h);
		if (r == 0)
			rts_clear_hist_def(h);
		return r;
	}
	case RTM_GETNEXT:
		if (msg->agh_id + 1 >= RTS_AGGR_NHIST)
			return EINVAL;
		h++;
		[[fallthrough]];
	case RTM_GET:
		return aggr_reply(reply, rts_aggr_histmlen(h), "rts_aggr_histmproc", true,
				  [&](void *b) { return rts_aggr_histmput(q.op(), msg->hdr.rtm_seq, h, b); });
	default:
		return EOPNOTSUPP;
	}
}

int rts_aggr_instmproc(struct mbuf *m, struct mbuf **reply, routecb_t *)
{
	aggr_req q;
	if (int e = aggr_take(m, RTS_AGGR_VERSION, RTS_AGGR_INST_FIXED, &q))
		return e;
	auto *msg = (const struct rts_aggr_inst_msg *)q.img;
	if (msg->agi_name_len == 0 || msg->agi_fspec_len == 0 || msg->agi_filter_len == 0 ||
	    msg->agi_list_count > RTS_AGGR_LIST)
		return EINVAL;
	uint32_t lens[] = {msg->agi_name_len, msg->agi_fspec_len, msg->agi_filter_len};
	if (int e = aggr_layout(&q, lens, 3, 0))
		return e;
	aggr_tables();
	return kind_indexed(inst_ops, q, msg->agi_index, reply);
}

int rts_aggr_fltmproc(struct mbuf *m, struct mbuf **reply, routecb_t *)
{
	aggr_req q;
	if (int e = aggr_take(m, RTS_AGGR_VERSION, RTS_AGGR_FLT_FIXED, &q))
		return e;
	auto *msg = (const struct rts_aggr_flt_msg *)q.img;
	if (msg->agf_name_len == 0 && adds_or_changes(q.op()))
		return EINVAL;
	uint32_t lens[] = {msg->agf_name_len};
	if (int e = aggr_layout(&q, lens, 1, msg->agf_data_len))
		return e;
	aggr_tables();
	return kind_indexed(flt_ops, q, msg->filter_id, reply);
}

int rts_aggr_flftmproc(struct mbuf *m, struct mbuf **reply, routecb_t *)
{
	aggr_req q;
	if (int e = aggr_take(m, RTS_AGGR_VERSION, RTS_AGGR_FLFT_FIXED, &q))
		return e;
	auto *msg = (const struct rts_aggr_flft_msg *)q.img;
	if (msg->agff_count > RTS_AGGR_FLFT_MAX)
		return EINVAL;
	if (int e = aggr_layout(&q, nullptr, 0, RTS_AGGR_FLFT_ENTRY * msg->agff_count))
		return e;
	struct aggr_flft *f = &aggr_flft_params;
	switch (q.op()) {
	case RTM_ADD:
		if (f->present)
			return EEXIST;
		rts_set_flft_def(f, q);
		return rts_aggr_flft_attach(f);
	case RTM_CHANGE:
		if (!f->present)
			return EINVAL;
		rts_set_flft_def(f, q);
		return rts_aggr_flft_change(f);
	case RTM_DELETE: {
		if (!f->present)
			return EINVAL;
		int r = rts_aggr_flft_detach(f);
		if (r == 0)
			rts_clear_flft_def(f);
		return r;
	}
	case RTM_GET:
		if (!f->present)
			return EINVAL;
		return aggr_reply(reply, rts_aggr_flftmlen(f), "rts_aggr_flftmproc", false,
				  [&](void *b) { return rts_aggr_flftmput(q.op(), msg->hdr.rtm_seq, f, b); });
	default:
		return EOPNOTSUPP;
	}
}

int rts_aggr_cfgmproc(struct mbuf *m, struct mbuf **reply, routecb_t *)
{
	aggr_req q;
	if (int e = aggr_take(m, RTS_AGGR_VERSION, RTS_AGGR_CFG_FIXED, &q))
		return e;
	auto *msg = (const struct rts_aggr_cfg_msg *)q.img;
	if (msg->agc_name_len == 0 && adds_or_changes(q.op()))
		return EINVAL;
	uint32_t lens[] = {msg->agc_name_len};
	if (int e = aggr_layout(&q, lens, 1, 0))
		return e;
	aggr_tables();
	switch (q.op()) {
	case RTM_ADD: {
		if (itable32_lookup(aggr_cfg_table, msg->pic_id) != nullptr)
			return EEXIST;
		auto *c = (struct aggr_cfg *)malloc(sizeof(struct aggr_cfg), M_AGGREGATOR, M_NOWAIT | M_ZERO);
		if (c == nullptr)
			return ENOMEM;
		rts_set_cfg_def(c, q);
		if (int e = itable32_insert(aggr_cfg_table, c, msg->pic_id)) {
			free(c, M_AGGREGATOR);
			return e;
		}
		return rts_aggr_cfg_attach(c);
	}
	case RTM_CHANGE:
	case RTM_DELETE:
		return kind_change_delete(cfg_ops, q, msg->pic_id, reply);
	case RTM_GET:
	case RTM_GETNEXT:
		return kind_read(cfg_ops, q, msg->pic_id, reply);
	default:
		return EOPNOTSUPP;
	}
}

} // extern "C"
