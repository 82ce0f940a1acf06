// Circuit and path messages (types 27 and 46, envelope form): requests over
// ifvc_request and ifvp_request, the 240- and 248-byte builders and the
// reports to circuit and path listeners. The bodies past the identifying
// fields are the device's circuit or path operation's to write; a device
// without one gets the kernel-filled fields only.

#include "netrtsock/core/rtsock.h"
#include "netrtsock/core/rtsock_msg.h"

#include "idl/idl_gen.h"
#include "net/if/if_request.h"
#include "net/if/if_var.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

#define IFVC_MSG_TYPE 27
#define IFVC_MSG_VERSION 113
#define IFVC_MSG_LEN 240
#define IFVP_MSG_TYPE 46
#define IFVP_MSG_VERSION 100
#define IFVP_MSG_LEN 248
#define RTS_OBJ_IFVC 18
#define RTS_OBJ_IFVP 22

static_assert(sizeof(ifvc_msg) == IFVC_MSG_LEN);
static_assert(sizeof(ifvp_msg) == IFVP_MSG_LEN);

namespace {

// The forwarding-engine statistics instruction of a circuit or path request.
struct pfe_instr {
	uint16_t pi_flags, pi_engine, pi_type;
};

void fill_hdr(rts_hdr &h, int version, int type, int op, uint32_t seq, uint32_t len)
{
	h.rtm_version = (uint8_t)version;
	h.rtm_type = (uint8_t)type;
	h.rtm_op = (uint8_t)op;
	h.rtm_seq = seq;
	h.rtm_msglen = len;
	h.rtm_hdrlen = (uint16_t)len;
	h.rtm_flags = 0;
}

// The request context of a circuit or path request, with its instruction.
struct served {
	routecb_t *rtcb;
	struct rts_if_reqctx ctx;
	served(routecb_t *cb, const rts_hdr &h, pfe_instr *instr) : rtcb(cb)
	{
		rts_if_req_enter(&ctx, rtcb, &h, (uint8_t)h.rtm_info.count);
		if (rtcb->rtcb_pfestati != nullptr)
			panic("Assertion %s (file %s, line %d) failed!",
			      "current_rtcb->rtcb_pfestati == NULL", __FILE__, __LINE__);
		rtcb->rtcb_pfestati = instr;
	}
	~served()
	{
		rtcb->rtcb_pfestati = nullptr;
		rts_if_req_leave(&ctx, rtcb);
	}
};

bool replies_to(int op)
{
	return op == IFREQ_GET || op == IFREQ_GETNEXT;
}

// The device name closes a message (without one nothing is built), then
// the device's operation writes its part (fill(&chain) → errno).
template <typename Fill>
int name_fill_append(idl_bytes *field, const char *name, struct mbuf *c, struct mbuf **chain,
		     Fill fill)
{
	*field = rts_if_put_name(name, &c);
	if (field->len == 0 || fill(&c) != 0) {
		rtsm_mbuf_free(c);
		return ENOBUFS;
	}
	rts_if_chain_append(chain, c);
	return 0;
}

// Serves a circuit or path request (request(&obj) → errno) with its
// instruction installed; a read is answered with reply(obj), whose failure
// is logged as fmt with the handler's name fn.
template <typename Req, typename Reply>
int serve(routecb_t *rtcb, const rts_hdr &h, pfe_instr *instr, Req request, Reply reply,
	  const char *fmt, const char *fn)
{
	served s(rtcb, h, instr);
	void *obj = nullptr;
	int error = request(&obj);
	if (error == 0 && replies_to(h.rtm_op) && obj != nullptr) {
		error = reply(obj);
		if (error != 0)
			kern_log(LOG_ERR, fmt, fn, error);
	}
	return error;
}

} // namespace

extern "C" {

int rts_ifvcmput(int op, uint32_t seq, uint8_t selector, const ifvc_t *vc, struct mbuf **chain)
{
	const ifl_t *ifl = vc->ifvc_ifl;
	const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || ifd->ifd_name[0] == 0)
		return ENOBUFS;
	struct mbuf *c = nullptr;
	auto *b = (ifvc_msg *)rts_idl_alloc(sizeof(ifvc_msg), &c);
	if (b == nullptr)
		return ENOBUFS;
	memset(b, 0, sizeof(*b));
	fill_hdr(b->ifvc_hdr, IFVC_MSG_VERSION, IFVC_MSG_TYPE, op, seq, IFVC_MSG_LEN);
	b->ifl_subunit = ifl->ifl_subunit;
	b->ifl_index.ifl_index = ifl->ifl_index;
	b->ifd_index = ifd->ifd_index;
	b->ifvc_val6 = selector;
	b->ifvc_flags = (uint16_t)vc->ifvc_status;
	b->vpci = vc->ifvc_num;
	b->ifvc_val11 = vc->ifvc_vcdlci;
	b->ifvc_val12 = vc->ifvc_status;
	b->ifvc_val15 = vc->ifvc_state;
	b->ifvc_val17 = vc->ifvc_key;
	b->ifvc_flaps = vc->ifvc_flap_count;
	return name_fill_append(&b->ifd_name, ifd->ifd_name, c, chain, [&](struct mbuf **cp) {
		auto fill = ifd->ifd_procs.ifvcop;
		if (fill == nullptr)
			return 0;
		struct ifv_put_desc d = {b, cp, {}};
		uint32_t num = vc->ifvc_num;
		return fill(0, selector, 0, (ifl_t *)ifl, &num, op, &d, IFV_OP_PUT);
	});
}

int rts_ifvcmproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = (ifvc_msg *)body;
	int op = m->ifvc_hdr.rtm_op;
	if (op != IFREQ_ADD && op != IFREQ_CHANGE && !replies_to(op) && op != IFREQ_CLEAR)
		return EOPNOTSUPP;
	// The device name must end inside its field.
	const char *name;
	int namelen;
	if (int e = if_msg_name(m->ifd_name.data, m->ifd_name.len, &name, &namelen))
		return e;
	// The device's circuit operations get the flag word; the statistics
	// window is the word of element 20, then that of element 19.
	uint8_t rec[8] = {};
	memcpy(rec, &m->ifvc_flags, sizeof m->ifvc_flags);
	pfe_instr instr = {m->ifvc_val20, m->ifvc_val19, IFVC_MSG_TYPE};
	int error = serve(
	    rtcb, m->ifvc_hdr, &instr,
	    [&](void **obj) { return ifvc_request(op, m, namelen, name, rec, (ifvc_t **)obj); },
	    [&](void *obj) {
		    return rts_ifvcmput(op, m->ifvc_hdr.rtm_seq, m->ifvc_val6, (ifvc_t *)obj,
					replies);
	    },
	    "%s : rts_ifvcmput returned error code %d\n", "rts_ifvcmproc");
	return error == EAGAIN ? 0 : error;
}

int rts_ifvcreporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *vc = (ifvc_t *)obj;
	if (ring == nullptr || vc == nullptr || !rts_if_ring_needs(ring, IFVC_MSG_TYPE))
		return 0;
	struct mbuf *chain = nullptr;
	if (rts_ifvcmput(event, 0, 1, vc, &chain) != 0) {
		rts_bumpseq(ring, 0, IFVC_MSG_TYPE);
		return ENOBUFS;
	}
	return rts_input_idl(chain, 0, ring, 255, RTS_OBJ_IFVC, vc);
}

int rts_ifvpmput(int op, uint32_t seq, uint8_t selector, const ifvp_t *vp, struct mbuf **chain)
{
	const ifd_t *ifd = vp->ifvp_dev;
	if (ifd == nullptr || ifd->ifd_name[0] == 0)
		return ENOBUFS;
	struct mbuf *c = nullptr;
	auto *b = (ifvp_msg *)rts_idl_alloc(sizeof(ifvp_msg), &c);
	if (b == nullptr)
		return ENOBUFS;
	memset(b, 0, sizeof(*b));
	fill_hdr(b->ifvp_hdr, IFVP_MSG_VERSION, IFVP_MSG_TYPE, op, seq, IFVP_MSG_LEN);
	b->ifd_index = ifd->ifd_index;
	b->ifvp_val4 = selector;
	b->avpi = (uint16_t)vp->ifvp_num;
	return name_fill_append(&b->ifd_name, ifd->ifd_name, c, chain, [&](struct mbuf **) {
		auto fill = ifd->ifd_procs.ifvpop;
		if (fill == nullptr)
			return 0;
		struct ifv_put_desc d = {b, nullptr, {}};
		ifvp_t *path = (ifvp_t *)vp;
		uint8_t status = 0;
		int err = 0;
		fill((ifd_t *)ifd, &path, 0, &d, op, selector, &status, &err, IFV_OP_PUT);
		return err;
	});
}

int rts_ifvpmproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = (ifvp_msg *)body;
	int op = m->ifvp_hdr.rtm_op;
	if (op < IFREQ_ADD || op > IFREQ_CLEAR)
		return EOPNOTSUPP;
	const char *name;
	int namelen;
	if (int e = if_msg_name(m->ifd_name.data, m->ifd_name.len, &name, &namelen))
		return e;
	// The path's identifier, its second word, and the shaping and OAM
	// records when the message's bytes of elements 10 and 11 ask for them.
	struct {
		uint16_t avpi, id2;
		const vpci_shape_1 *shape;
		const vpci_oam_1 *oam;
	} rec = {m->avpi, m->ifvp_val5, m->ifvp_val10 ? &m->ifvp_shape : nullptr,
		 m->ifvp_val11 ? &m->ifvp_oam : nullptr};
	pfe_instr instr = {m->ifvp_val17, m->ifvp_val16, IFVP_MSG_TYPE};
	return serve(
	    rtcb, m->ifvp_hdr, &instr,
	    [&](void **obj) { return ifvp_request(op, m, namelen, name, &rec, (ifvp_t **)obj); },
	    [&](void *obj) {
		    return rts_ifvpmput(op, m->ifvp_hdr.rtm_seq, m->ifvp_val4, (ifvp_t *)obj,
					replies);
	    },
	    "%s : rts_ifvpmput returned error code %d\n", "rts_ifvpmproc");
}

int rts_ifvpreporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *vp = (ifvp_t *)obj;
	if (ring == nullptr || vp == nullptr || !rts_if_ring_needs(ring, IFVP_MSG_TYPE))
		return 0;
	struct mbuf *chain = nullptr;
	if (rts_ifvpmput(event, 0, 1, vp, &chain) != 0) {
		rts_bumpseq(ring, 0, IFVP_MSG_TYPE);
		return ENOBUFS;
	}
	return rts_input_idl(chain, 0, ring, 255, RTS_OBJ_IFVP, vp);
}

} // extern "C"
