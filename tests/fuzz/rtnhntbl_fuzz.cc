// Next-hop and name-table requests under libFuzzer: any envelope is
// decoded as the routing socket decodes it; type 10 goes to rts_rnhmproc
// over a next-hop core that reads every byte the handler points it at and
// answers gets with a next hop (so the builder runs), type 28 to
// rts_ntblmproc over the real name tables, which live on across inputs.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;
static int (*const libc_vsnprintf)(char *, size_t, const char *, va_list) = vsnprintf;

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "net/if/if_iflist.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_request.h"
#include "netrtsock/route/rtsock_reqfields.h"
#include "net/nexthop/rnh_comp.h"
#include "netrtsock/core/rtsock.h"
#include "rts_request_fuzz.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "netrtsock/route/rtsock_ntbl.h"
#include "netrtsock/route/rtsock_nhput.h"
#include "net/if/if_info.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/systm.h"

namespace {

std::vector<void *> blocks;

void *keep(size_t n)
{
	void *p = libc_malloc(n ? n : 1);
	memset(p, 0, n ? n : 1);
	blocks.push_back(p);
	return p;
}

volatile uint8_t sink;
void touch(const void *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		sink = sink + ((const uint8_t *)p)[i];
}

rnh_t nh;
routecb_t cb;

} // namespace

extern "C" {
struct pcpu __pcpu[MAXCPU];
int32_t *qvt_cap_p;
struct wek_t *wek;
struct ifs_registry_entry *rts_ifstate_registry;
uint32_t ifstate_all_clients_mask;
struct malloc_type M_TEMP[1], M_IFSTATE[1];
void malloc_init(void *) {}
void malloc_uninit(void *) {}
int k_printf(const char *, ...) { return 0; }
int k_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = libc_vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}
void *malloc(unsigned long size, struct malloc_type *, int)
{
	return libc_malloc(size ? size : 1);
}
void free(void *p, struct malloc_type *)
{
	libc_free(p);
}
void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
void *rts_idl_alloc(uint32_t size, void *arg)
{
	auto **chain = (struct mbuf **)arg;
	void *p = keep(size);
	if (*chain == nullptr) {
		*chain = (struct mbuf *)keep(sizeof(struct mbuf));
		(*chain)->m_data = (char *)p;
	}
	return p;
}
int rtsm_info_add(struct rts_hdr *hdr, void *info, struct mbuf **chain)
{
	if (hdr->rtm_info.items == nullptr)
		hdr->rtm_info.items = (rts_msg_info **)rts_idl_alloc(32 * sizeof(void *), chain);
	if (hdr->rtm_info.count >= 32)
		panic("can't add info");
	hdr->rtm_info.items[hdr->rtm_info.count++] = (rts_msg_info *)info;
	return 0;
}
void rtsm_mbuf_free(struct mbuf *) {}
// The inline-value attachment as the routing socket's message code adds it.
int rtsm_info_put(struct rts_hdr *h, uint32_t code, const void *v, uint32_t len, struct mbuf **c)
{
	auto *i = (rts_msg_info *)keep(sizeof(rts_msg_info));
	i->code = code;
	memcpy(i->body.raw, v, len);
	return rtsm_info_add(h, i, c);
}
int rnh_get_backup_rnh_type(const struct rtentry *, const rnh_t *n, int) { return n->rnh_type; }
int rnh_is_private(const rnh_t *) { return 0; }
int rnh_is_chassis_local(const rnh_t *) { return 0; }
uint64_t rnh_get_pattern_from_idx(uint16_t idx) { return idx; }
// Tags are not followed here.
int rnh_desc_tag(const struct tagp *, const struct msg_tagp *, struct rnh_tag **out)
{
	*out = nullptr;
	return 0;
}
void rts_bumpseq(struct rts_ring *, int, int) {}
// No route-class listeners.
int rts_rtclass_report(int, int, struct ntbl_entry *) { return 0; }
int rts_input_idl(struct mbuf *, int, struct rts_ring *, int, int, const void *) { return 0; }
int rts_inputifstate_idl(struct mbuf *, void *, routecb_t *) { return 0; }
int rts_ifstate_sender_rtsid(void) { return 1; }
int rts_ifstate_sender_pid(void) { return 0; }
int rts_ifstate_register(int, const struct ifstate_methods *, uint8_t) { return 0; }
int rts_ifstate_new(struct ifstate *, int, struct ifstate **, void **, uint16_t, int) { abort(); }
int rts_ifstate_chg(struct ifstate *, void **, uint32_t) { abort(); }
void rts_ifstate_selective_del(struct ifstate *, uint32_t, int) { abort(); }
uint64_t rts_ifstate_alloc_registry = ~0ULL; // every type keeps its clients inline
int ifs_map_alloc(ifs_client_map *, int) { return 0; }
void ifs_map_free(ifs_client_map *, int) {}

// Interface lists of multirt requests: every member read, one entry.
static struct ifle fuzz_ifle;
int iflt_find(struct mbuf *, const uint32_t *array, uint32_t len, uint32_t, uint32_t tbl_id,
	      struct iflt_find_rec *out, uint16_t)
{
	if (array == nullptr || len == 0 || tbl_id > IFLT_PRIVATE)
		return EINVAL;
	touch(array, len * 4);
	out->ir_entry = &fuzz_ifle;
	fuzz_ifle.ifle_refcnt++;
	return 0;
}
int iflt_free(struct ifle *e, uint32_t)
{
	if (e != &fuzz_ifle || e->ifle_refcnt == 0)
		abort();
	return (int)--e->ifle_refcnt;
}

// Replies name an indirect next hop's target: no table of next hops here.
struct rnh *nhid_lookup_idx(uint32_t) { return nullptr; }

// The pieces of reports the route builder shares: nothing to add for
// the stand-in next hop, whose kind has no members.
uint32_t rts_rtmsglen(const struct rnh *, int) { return 0; }
const struct sockaddr *rts_rnh_good_addr(const struct rnh *n, int, struct mbuf **)
{
	return n->rnh_addr;
}
int rts_rnh_put_opaque_tlv(struct rts_hdr *, const struct rnh *, struct mbuf **, uint32_t *)
{
	return 0;
}
uint8_t rnh_comp_get_nhsubtype(const rnh_t *) { return 0; }
// As the kernel's: no composite service hands the message attachments.
int rnh_comp_rtsock_add_tlvs(void) { return EOPNOTSUPP; }
// As the kernel's without an acknowledgement store: every asked mark taken.
int rts_req_ack_mark(routecb_t *rtcb, uint8_t flags)
{
	rtcb->rtcb_ack_req = (flags & 0x02) != 0;
	return 0;
}
int rnh_has_valid_tag(const rnh_t *) { return 0; }

int rnh_request(struct rnh_req *req, const struct rnh_req_msg *msg)
{
	if (req->rnh_req_addr != nullptr)
		touch(req->rnh_req_addr, req->rnh_req_addrlen);
	if (req->rnh_req_lladdr != nullptr)
		touch(req->rnh_req_lladdr, req->rnh_req_lladdr_len);
	if (req->rnh_req_opaque != nullptr)
		touch(req->rnh_req_opaque, req->rnh_req_opaque_len);
	// Every attachment the handler hands over, as the servers read them.
	const struct rnh_req_tlvs *t = req->rnh_req_tlvs;
	for (uint32_t i = 0; t != nullptr && t->rtl_elems != nullptr && i < t->rtl_count; i++)
		if (t->rtl_elems[i].rte_data != nullptr)
			touch(t->rtl_elems[i].rte_data, t->rtl_elems[i].rte_len);
	for (const struct rnh_tlv *o = msg != nullptr ? msg->rm_tlvs : nullptr; o != nullptr;
	     o = o->rt_next) {
		auto *e = (const struct if_info_elem *)o->rt_data;
		touch(e->ie_entries, e->ie_count * sizeof(struct if_addi_entry));
	}
	*req->rnh_req_out = &nh;
	return req->rnh_req_op >= 1 && req->rnh_req_op <= 5 ? 0 : EINVAL;
}
}

int rts_nhinfo_members(struct rnh_info *, uint32_t *, const struct rnh *, int, struct mbuf **)
{
	return 0;
}
idl_seq<sockaddr_idl> rts_nhmsg_addr(const struct sockaddr *, struct mbuf **) { return {}; }
void rts_nhmsg_label(msg_tagp *out, const struct rnh *, struct mbuf **) { *out = {}; }
idl_bytes rts_nhmsg_opaque(const struct rnh *, struct mbuf **) { return {}; }
uint32_t rts_nh_ifaddr(const struct rnh *, uint8_t *) { return 0; }

namespace {

void *dec_alloc(uint32_t size, void *)
{
	return keep(size);
}

rts_fuzz_handler pick(uint32_t type)
{
	switch (type) {
	case 10: return rts_rnhmproc;
	case 28: return rts_ntblmproc;
	default: return nullptr;
	}
}

void envelope(const uint8_t *data, size_t size)
{
	struct mbuf *replies;
	uint32_t type;
	rts_fuzz_envelope(data, size, dec_alloc, pick, &cb, &replies, &type);
	if (type == 28 && replies != nullptr) {
		auto *m = mtod(replies, const ntbl_msg *);
		// A name in a reply ends in its only NUL, within 254 bytes.
		if (m->ntbl_name.len > NTBL_NAME_BLOCK_MAX ||
		    (m->ntbl_name.len != 0 &&
		     strnlen((const char *)m->ntbl_name.data, m->ntbl_name.len) !=
			 m->ntbl_name.len - 1))
			abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static struct wek_t w = {15, nullptr, nullptr, nullptr};
	wek = &w;
	nh.rnh_type = RNH_REJECT;
	nh.rnh_index = 9;
	current_rtcb = &cb;
	envelope(data, size);
	for (void *p : blocks)
		libc_free(p);
	blocks.clear();
	return 0;
}
