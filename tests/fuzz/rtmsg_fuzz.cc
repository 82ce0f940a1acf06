// Route, route-match, route-table and binding requests under libFuzzer:
// any envelope is decoded as the routing socket decodes it and handed to
// rts_rtmproc, rts_rtmmproc or rts_rtbmproc; plain bytes go to the type-30
// handler. A small table core stands behind them that reads every byte
// the handlers point it at (prefix, gateway, label form, object triples),
// so that the sanitizer sees any reference outside the decoded message;
// gets answer with a route or table, so the builders run too.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The C library's allocator is captured here, ahead of the kernel headers, because this program
// defines its own malloc and free further down, with a type argument. Those definitions and keep
// reach the real allocator through these two pointers.
static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "idl/idl_gen.h"
#include "net/if/if_iflist.h"
#include "net/if/if_info.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/route/rtresolve.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netrtsock/core/rtsock.h"
#include "rts_request_fuzz.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/systm.h"

namespace {

std::vector<void *> blocks;

// Gives zeroed memory that lasts until the end of the current input. Every request gets a heap
// block of its own exact size (one byte for a size of zero), so a read past its end leaves the
// block and the sanitizer can report it.
void *keep(size_t n)
{
	void *p = libc_malloc(n ? n : 1);
	memset(p, 0, n ? n : 1);
	blocks.push_back(p);
	return p;
}

// Being volatile, it forces the compiler to keep the reads in touch, whose sum nobody uses.
volatile uint8_t sink;
void touch(const void *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		sink = sink + ((const uint8_t *)p)[i];
}

rnh_t nh;
rtb_t table;
struct {
	rtentry_t rt;
	uint32_t more[3];
} route;

// Reads the key in whole bytes, rounding up: 20 bits give (20 + 7) / 8 = 3 bytes. An odd mode
// finds the route and an even one finds nothing, so the input decides which path the handler
// takes.
rtentry_t *fake_match(rtb_t *, int mode, uint16_t bits, const uint8_t *key, uint32_t)
{
	touch(key, (bits + 7u) / 8u);
	return mode & 1 ? &route.rt : nullptr;
}

// Here the parity of the prefix length decides: 25 bits find the route, 24 bits find none.
rtentry_t *fake_find(rtb_t *, uint16_t bits, const uint8_t *key, uint8_t, uint32_t, uint16_t,
		     uint16_t)
{
	touch(key, (bits + 7u) / 8u);
	return bits & 1 ? &route.rt : nullptr;
}

struct rn_table_ops_t ops;

routecb_t cb;

} // namespace

extern "C" {
struct pcpu __pcpu[MAXCPU];
int32_t *qvt_cap_p;
struct malloc_type M_TEMP[1], M_SYSCTL[1];
// Unlike keep, this neither zeroes the memory nor records it in blocks, so whoever allocates here
// must also call free.
void *malloc(unsigned long size, struct malloc_type *, int)
{
	return libc_malloc(size ? size : 1);
}
void free(void *p, struct malloc_type *)
{
	libc_free(p);
}
// Aborting turns a failed kernel check into a crash that libFuzzer records with its input.
void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
// Works on a single mbuf and does not walk a chain: the range must lie wholly within m_len, or the
// run ends in a panic.
void m_copydata(const struct mbuf *m, int off, int len, caddr_t buf)
{
	if (off < 0 || len < 0 || off + len > m->m_len)
		panic("m_copydata outside the mbuf");
	memcpy(buf, m->m_data + off, (size_t)len);
}
// Header and data both come from keep, so replies need no freeing. The data block is exactly len
// bytes, which exposes a builder that writes more than it asked for.
struct mbuf *rts_getbuf(uint32_t len, struct mbuf *, int)
{
	auto *m = (struct mbuf *)keep(sizeof(struct mbuf));
	m->m_data = (char *)keep(len);
	m->m_len = m->m_pkthdr.len = (int)len;
	return m;
}
struct mbuf *mb_alloc_mbuf(int how, short, int)
{
	return rts_getbuf(MHLEN, nullptr, how);
}
void *rts_idl_alloc(uint32_t size, void *arg)
{
	auto **chain = (struct mbuf **)arg;
	void *p = keep(size);
	// The first allocation on a chain becomes the data of its mbuf, so a builder must allocate the
	// message itself first. Later pieces are reachable only through pointers inside that message.
	if (*chain == nullptr) {
		*chain = (struct mbuf *)keep(sizeof(struct mbuf));
		(*chain)->m_data = (char *)p;
	}
	return p;
}
// Each call installs a fresh array of one item, so the header shows the info added last.
int rtsm_info_add(struct rts_hdr *hdr, void *info, struct mbuf **)
{
	hdr->rtm_info.items = (rts_msg_info **)keep(sizeof(void *));
	hdr->rtm_info.items[0] = (rts_msg_info *)info;
	hdr->rtm_info.count = 1;
	return 0;
}
// Grants every operation, so permissions never keep a request from the table core.
int rts_rtcb_op_ok(routecb_t *, uint8_t, uint8_t) { return 1; }
// The inline-value attachment as the routing socket's message code adds it.
int rtsm_info_put(struct rts_hdr *h, uint32_t code, const void *v, uint32_t len, struct mbuf **c)
{
	auto *i = (rts_msg_info *)keep(sizeof(rts_msg_info));
	i->code = code;
	// The caller must keep len within the room of body.raw.
	memcpy(i->body.raw, v, len);
	return rtsm_info_add(h, i, c);
}
int rnh_get_backup_rnh_type(const struct rtentry *, const rnh_t *n, int) { return n->rnh_type; }
int rnh_is_private(const rnh_t *) { return 0; }
int rnh_is_chassis_local(const rnh_t *) { return 0; }
int rtb_get_def_rt_nh_type(rtb_t *) { return 0; }
ifl_t *local_ifl_find(uint16_t) { return nullptr; }
void rts_bumpseq(struct rts_ring *, int, int) {}
int rts_input_idl(struct mbuf *, int, struct rts_ring *, int, int, const void *) { return 0; }
int rts_input(struct mbuf *, int, struct rts_ring *, int, int, const void *) { return 0; }

void malloc_init(void *) {}
void malloc_uninit(void *) {}
// Nothing to do: mbufs made here belong to blocks.
void rtsm_mbuf_free(struct mbuf *) {}
int is_lcc_in_switchover_transition(void) { return 0; }
int rnh_has_valid_tag(const rnh_t *) { return 0; }
const struct rnh_tag *rnh_get_tag(const rnh_t *) { return nullptr; }
int rnh_traversal(rnh_t *, rnh_t *, void *, rnh_traversal_fn, rnh_traversal_fn) { return 0; }
int rt_cos_fillin_cinfo(const struct rt_cos_data *, struct rt_cos_cinfo *) { return 0; }
rnh_t *rt_get_final_nexthop(rtentry_t *rt, int, int, rtb_t *, int) { return rt->rt_nh; }
void get_stack_trace(int, vm_offset_t *) {}
void stack_trace_printable(char *buf, int len, int, const vm_offset_t *)
{
	if (len > 0)
		buf[0] = 0;
}
int rt_delete(rtb_t *, rtentry_t *) { return 0; }
int rtcb_add_route(routecb_t *, struct rtentry *, struct rtb *) { return 0; }
void rtcb_delete_route(routecb_t *, struct rtentry *) {}
routecb_t *rts_routecb_first(void) { return nullptr; }
void rtr_delete(rtb_t *, rtentry_t *) {}
int rts_resolve(void *, rnh_t *, uint32_t, uint16_t, const uint8_t *, rtentry_t **) { return 0; }
rnh_t *rnh_lookup_check(uint32_t) { return nullptr; }
void rnh_firstref(rnh_t *) {}
void rnh_noref(rnh_t *) {}
iff_t *iff_find(ifl_t *, int) { return nullptr; }
int iff_is_unnum_donor(const iff_t *) { return 0; }
// No units: an interface-only route naming one is refused.
struct itable32 *iftable[IF_AF_MAX];
void *itable32_lookup(struct itable32 *, uint32_t) { return nullptr; }
void if_fill_obj_array_idl(struct if_addi_entry *, uint32_t, const struct if_info_elem *) {}
// The units are read as the list table would read them; no list results.
int iflt_find(struct mbuf *, const uint32_t *array, uint32_t len, uint32_t, uint32_t,
	      struct iflt_find_rec *out, uint16_t)
{
	touch(array, len * sizeof(uint32_t));
	out->ir_entry = nullptr;
	return 0;
}
int iflt_free(struct ifle *, uint32_t) { return 0; }

rtb_t *rt_table_get(int af, uint16_t id)
{
	// Ids 0 to 3 of family 2 all name the one table; anything else gives null, so the handlers'
	// path without a table runs too.
	return af == 2 && id < 4 ? &table : nullptr;
}

int rt_request(rtb_t *, int op, const struct rt_req *rq, rnh_t *, rtentry_t **out, void *label,
	       void *, void *)
{
	touch(rq->rq_prefix, (rq->rq_plen + 7u) / 8u);
	// The first byte of a gateway is its own length, so one that starts with 16 is read for 16
	// bytes.
	if (rq->rq_gw != nullptr)
		touch(rq->rq_gw, rq->rq_gw[0]);
	if (rq->rq_opaque != nullptr)
		touch(rq->rq_opaque, rq->rq_opaque_len);
	for (const struct rnh_tlv *t = rq->rq_tlvs; t != nullptr; t = t->rt_next)
		touch(t->rt_data, t->rt_len);
	if (label != nullptr) {
		const auto *lf = (const struct rnh_tag *)label;
		touch(lf, sizeof(*lf));
		// The low four bits of rt_size count units of 8 bytes and the high four units of 7: 0x12
		// reads 8 * 2 + 7 * 1 = 23 bytes.
		touch(lf->rt_data, 8u * (lf->rt_size & 0xf) + 7u * (lf->rt_size >> 4));
	}
	*out = &route.rt;
	// The route is stored in out even when the operation is refused.
	return op >= 1 && op <= 5 ? 0 : EINVAL;
}

int rt_table_request(int op, const struct rt_table_req *req, rtb_t **out,
		     const struct rt_table_ctx *ctx)
{
	// The table name is read up to RTB_NAMELEN at most, whatever length is declared, while the
	// second name is read for its full declared length.
	touch(req->rtr_name, req->rtr_namelen < RTB_NAMELEN ? req->rtr_namelen : RTB_NAMELEN);
	if (req->rtr_lr_name != nullptr)
		touch(req->rtr_lr_name, req->rtr_lr_namelen);
	// An entry takes 12 bytes, so an object with a count of 3 is read for 36.
	for (uint32_t i = 0; i < req->rtr_nobjs; i++)
		touch(req->rtr_objs[i].ro_entries, 12u * req->rtr_objs[i].ro_count);
	if (ctx->rc_tlvs != nullptr)
		touch(ctx->rc_tlvs, 12u * (uint32_t)ctx->rc_ntlvs);
	*out = &table;
	return op == 4 || op == 5 ? 0 : ENOENT;
}

// An odd interface index yields the table and an even one none, independently of the result code.
int rt_table_if_request(int op, int, uint32_t ifl_index, uint16_t, uint32_t *out_index,
			rtb_t **out_rtb)
{
	*out_index = ifl_index;
	*out_rtb = ifl_index & 1 ? &table : nullptr;
	return op == 4 || op == 5 ? 0 : ENOENT;
}
}

namespace {

void *dec_alloc(uint32_t size, void *)
{
	return keep(size);
}

void setup()
{
	// The ops pointer doubles as the mark that setup has run, so it must stay set. The table,
	// route and next hop then serve all later inputs.
	if (table.rtb_ops != nullptr)
		return;
	ops.rn_match = fake_match;
	ops.rn_find = fake_find;
	table.rtb_ops = &ops;
	table.rtb_af = 2;
	strcpy(table.rtb_name, "fuzz");
	nh.rnh_type = RNH_DISCARD;
	nh.rnh_index = 7;
	route.rt.rt_nh = &nh;
	route.rt.rt_plen = 64;
	route.rt.rt_type = 1;
}

rts_fuzz_handler pick(uint32_t type)
{
	switch (type) {
	case 1: return rts_rtbmproc;
	case 2: return rts_rtmproc;
	case 12: return rts_rtmmproc;
	default: return nullptr;
	}
}

void envelope(const uint8_t *data, size_t size)
{
	struct mbuf *replies;
	uint32_t type;
	// The replies are dropped here without a leak, since their memory goes with blocks.
	rts_fuzz_envelope(data, size, dec_alloc, pick, &cb, &replies, &type);
}

void binding(const uint8_t *data, size_t size)
{
	rts_fuzz_binding(data, size, &cb);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	if (size < 1)
		return 0;
	// Bit 0 of the first byte picks the path and the rest is the request: 03 AA BB sends AA BB to
	// the binding handler.
	if (data[0] & 1)
		binding(data + 1, size - 1);
	else
		envelope(data + 1, size - 1);
	for (void *p : blocks)
		libc_free(p);
	// Without this the next input would free the same pointers again.
	blocks.clear();
	return 0;
}
