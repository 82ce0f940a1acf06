// Flow aggregator records: the histograms and fast filter in static
// storage, instances, filters and consolidated configurations in index
// tables, and the writers of their messages. Below the requests, their
// reports and the replication, which all read them.

#include "netrtsock/feature/rtsock_aggregator.h"

#include "sys/libkern.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_AGGREGATOR, "Flow aggregator", "flow aggregator configuration");

extern "C" {

struct aggr_hist aggr_hist_table[RTS_AGGR_NHIST] = {{0, 0, 0, 0, {}, {}, 0, nullptr},
						     {0, 1, 0, 0, {}, {}, 0, nullptr}};
struct aggr_flft aggr_flft_params;
struct itable32 *aggr_inst_table, *aggr_flt_table, *aggr_cfg_table;
uint8_t aggr_state_initialized;

static struct itable32 *aggr_table(const char *name)
{
	struct itable32_params none = {0, 0, 0, 0};
	struct itable32 *t = itable32_create(&none);
	if (t == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", name, __FILE__, __LINE__);
	itable32_set_packed(t, 1);
	return t;
}

void rts_aggr_init(void)
{
	aggr_inst_table = aggr_table("aggr_inst_table");
	aggr_flt_table = aggr_table("aggr_flt_table");
	aggr_cfg_table = aggr_table("aggr_cfg_table");
	aggr_state_initialized = 1;
}

uint32_t rts_aggr_namelen(const char *name)
{
	return ((uint32_t)strnlen(name, RTS_AGGR_NAMELEN - 1) + 1 + 3) & ~3u;
}

} // extern "C"

// --- Writers --------------------------------------------------------------------------

namespace {

void *msg_start(void *buf, uint32_t fixed, uint8_t type, int op, uint32_t seq, uint32_t len)
{
	memset(buf, 0, fixed);
	auto *h = (struct rts_legacy_hdr *)buf;
	h->rtm_version = RTS_AGGR_VERSION;
	h->rtm_type = type;
	h->rtm_op = (uint8_t)op;
	h->rtm_msglen = len;
	h->rtm_seq = seq;
	h->rtm_hdrlen = (uint16_t)fixed;
	return buf;
}

uint32_t name_len(const char *name, size_t room)
{
	return (uint32_t)strnlen(name, room - 1) + 1;
}

// The name, its NUL and zeros up to a multiple of 4; returns the bytes taken.
uint32_t put_name(uint8_t *dst, const char *name, size_t room)
{
	uint32_t n = name_len(name, room), padded = (n + 3) & ~3u;
	memcpy(dst, name, n - 1);
	memset(dst + n - 1, 0, padded - n + 1);
	return padded;
}

} // namespace

extern "C" {

uint32_t rts_aggr_histmlen(const struct aggr_hist *h)
{
	if (!h->present)
		return RTS_AGGR_HIST_FIXED;
	return RTS_AGGR_HIST_FIXED + rts_aggr_namelen(h->agh_name) + RTS_AGGR_BKT * h->agh_nbkt;
}

uint32_t rts_aggr_histmput(int op, uint32_t seq, const struct aggr_hist *h, void *buf)
{
	uint32_t len = rts_aggr_histmlen(h);
	auto *m = (struct rts_aggr_hist_msg *)msg_start(buf, RTS_AGGR_HIST_FIXED, RTS_AGGR_HIST, op,
							seq, len);
	m->agh_id = h->agh_id;
	if (!h->present)
		return RTS_AGGR_HIST_FIXED;
	m->agh_word = h->agh_word;
	m->agh_name_len = (uint8_t)name_len(h->agh_name, RTS_AGGR_NAMELEN);
	m->agh_bkt_len = (uint8_t)(RTS_AGGR_BKT * h->agh_nbkt);
	auto *p = (uint8_t *)buf + RTS_AGGR_HIST_FIXED;
	p += put_name(p, h->agh_name, RTS_AGGR_NAMELEN);
	memcpy(p, h->agh_bkts, RTS_AGGR_BKT * h->agh_nbkt);
	p += RTS_AGGR_BKT * h->agh_nbkt;
	return (uint32_t)(p - (uint8_t *)buf);
}

uint32_t rts_aggr_instmlen(const struct aggr_inst *i)
{
	return RTS_AGGR_INST_FIXED + rts_aggr_namelen(i->agi_name) +
	       rts_aggr_namelen(i->agi_fspec_name) + rts_aggr_namelen(i->agi_filter_name);
}

uint32_t rts_aggr_instmput(int op, uint32_t seq, const struct aggr_inst *i, void *buf)
{
	auto *m = (struct rts_aggr_inst_msg *)msg_start(buf, RTS_AGGR_INST_FIXED, RTS_AGGR_INST, op,
							seq, rts_aggr_instmlen(i));
	m->agi_index = i->agi_index;
	m->agi_short1 = i->agi_short1;
	m->agi_short2 = i->agi_short2;
	m->agi_byte1 = i->agi_byte1;
	m->agi_byte2 = i->agi_byte2;
	memcpy(m->agi_extra, i->agi_extra, RTS_AGGR_EXTRA);
	memcpy(m->agi_params, i->agi_params, RTS_AGGR_PARAMS);
	m->agi_list_count = i->agi_list_count;
	for (uint32_t k = 0; k < i->agi_list_count && k < RTS_AGGR_LIST; k++)
		m->agi_list[k] = (uint8_t)i->agi_list[k];
	m->agi_name_len = name_len(i->agi_name, RTS_AGGR_NAMELEN);
	m->agi_fspec_len = name_len(i->agi_fspec_name, RTS_AGGR_NAMELEN);
	m->agi_filter_len = name_len(i->agi_filter_name, RTS_AGGR_FLT_NAMELEN);
	auto *p = (uint8_t *)buf + RTS_AGGR_INST_FIXED;
	p += put_name(p, i->agi_name, RTS_AGGR_NAMELEN);
	p += put_name(p, i->agi_fspec_name, RTS_AGGR_NAMELEN);
	p += put_name(p, i->agi_filter_name, RTS_AGGR_FLT_NAMELEN);
	return (uint32_t)(p - (uint8_t *)buf);
}

uint32_t rts_aggr_fltmlen(const struct aggr_flt *f)
{
	return RTS_AGGR_FLT_FIXED + rts_aggr_namelen(f->filter_name);
}

uint32_t rts_aggr_fltmput(int op, uint32_t seq, const struct aggr_flt *f, void *buf)
{
	auto *m = (struct rts_aggr_flt_msg *)msg_start(buf, RTS_AGGR_FLT_FIXED, RTS_AGGR_FLT, op,
						       seq, rts_aggr_fltmlen(f));
	m->filter_id = f->filter_id;
	m->agf_name_len = name_len(f->filter_name, RTS_AGGR_NAMELEN);
	m->agf_data_len = 0;
	return RTS_AGGR_FLT_FIXED +
	       put_name((uint8_t *)buf + RTS_AGGR_FLT_FIXED, f->filter_name, RTS_AGGR_NAMELEN);
}

uint32_t rts_aggr_flftmlen(const struct aggr_flft *f)
{
	if (!f->present)
		return RTS_AGGR_FLFT_FIXED;
	return RTS_AGGR_FLFT_FIXED + RTS_AGGR_FLFT_ENTRY * f->agff_count;
}

uint32_t rts_aggr_flftmput(int op, uint32_t seq, const struct aggr_flft *f, void *buf)
{
	uint32_t len = rts_aggr_flftmlen(f);
	auto *m = (struct rts_aggr_flft_msg *)msg_start(buf, RTS_AGGR_FLFT_FIXED, RTS_AGGR_FLFT, op,
							seq, len);
	if (!f->present)
		return RTS_AGGR_FLFT_FIXED;
	m->agff_count = f->agff_count;
	memcpy((uint8_t *)buf + RTS_AGGR_FLFT_FIXED, f->agff_entries,
	       RTS_AGGR_FLFT_ENTRY * f->agff_count);
	return len;
}

uint32_t rts_aggr_cfgmlen(const struct aggr_cfg *c)
{
	return RTS_AGGR_CFG_FIXED + rts_aggr_namelen(c->pic_name);
}

uint32_t rts_aggr_cfgmput(int op, uint32_t seq, const struct aggr_cfg *c, void *buf)
{
	auto *m = (struct rts_aggr_cfg_msg *)msg_start(buf, RTS_AGGR_CFG_FIXED, RTS_AGGR_CFG, op,
						       seq, rts_aggr_cfgmlen(c));
	m->pic_id = c->pic_id;
	m->agc_word1 = c->agc_word1;
	m->agc_word2 = c->agc_word2;
	m->agc_name_len = name_len(c->pic_name, RTS_AGGR_NAMELEN);
	return RTS_AGGR_CFG_FIXED +
	       put_name((uint8_t *)buf + RTS_AGGR_CFG_FIXED, c->pic_name, RTS_AGGR_NAMELEN);
}

// --- Object operations ----------------------------------------------------------------

void rts_clear_hist_def(struct aggr_hist *h)
{
	h->present = 0;
}

void rts_clear_flft_def(struct aggr_flft *f)
{
	f->present = 0;
}

void rts_clear_inst_def(struct aggr_inst *i)
{
	itable32_remove(aggr_inst_table, i->agi_index);
	free(i, M_AGGREGATOR);
}

void rts_clear_flt_def(struct aggr_flt *f)
{
	itable32_remove(aggr_flt_table, f->filter_id);
	free(f, M_AGGREGATOR);
}

void rts_clear_cfg_def(struct aggr_cfg *c)
{
	itable32_remove(aggr_cfg_table, c->pic_id);
	free(c, M_AGGREGATOR);
}

} // extern "C"
