// Asynchronous opaque messages (type 79): payloads of numbered kinds
// between daemons, the kernel and the forwarding engines. A daemon's
// payload whose kind has a kernel handler is handed to it; modules report
// payloads to listeners and gather forwarding-engine replies into one
// reply message.

#include "netrtsock/feature/rtsock_modfam.h"

#include "net/if/if_var.h"
#include "net/lookup/ift.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t pad4(uint32_t n)
{
	return (n + 3) & ~3u;
}

uint32_t get32(const uint8_t *b, uint32_t off)
{
	uint32_t x;
	memcpy(&x, b + off, 4);
	return x;
}
void put32(uint8_t *b, uint32_t off, uint32_t v)
{
	memcpy(b + off, &v, 4);
}

// Message operation names by code; 0 and codes above 9 have none.
const char *const rtm_op_str[] = {"unknown",    "add",        "change",
				  "delete",     "get",        "get-next",
				  "clear",      "delete-all", "add-and-get",
				  "change-and-get"};

const char *op_name(int op)
{
	return op >= 1 && op <= 9 ? rtm_op_str[op] : "unknown";
}

void hdr(uint8_t *b, int op, uint32_t seq, uint32_t type, uint32_t total)
{
	memset(b, 0, RTS_AOM_HDRLEN);
	b[4] = RTS_AOM_VERSION;
	b[5] = RTS_AOM_MSG_TYPE;
	b[6] = (uint8_t)op;
	put32(b, 8, total);
	put32(b, 12, seq);
	b[20] = RTS_AOM_HDRLEN;
	b[23] = (uint8_t)type;
}

// The kinds this kernel knows but does not serve.
bool served_elsewhere(uint32_t t)
{
	return t == 5 || t == 11 || t == 12 || t == 14 || t == 15 || t == 16 || t == 18 || t == 19;
}

int dispatch(int op, uint32_t type, uint8_t *payload)
{
	if (op != RTM_ADD && op != RTM_GET)
		return EOPNOTSUPP;
	if (type == 10) {
		rts_async_opaque_kernel_handler(type, payload);
		return 0;
	}
	if (type > 19 || !served_elsewhere(type)) {
		kern_log(LOG_ERR, "%s: unknown subtype=%u\n", "rts_async_opaqueproc", type);
		return EOPNOTSUPP;
	}
	return EOPNOTSUPP;
}

} // namespace

extern "C" {

extern uint32_t rts_async_opaque_listeners;
extern struct rts_feature_pair rts_async_opaque_reporters[];

rts_aom_handler async_opaque_kernel_handle[RTS_AOM_TYPES];

// The payload is read only inside the message: its length must fit the
// message, and a payload shorter than a device index names device 0.
int rts_async_opaqueproc(struct mbuf *m, struct mbuf **, routecb_t *rtcb)
{
	auto *b = mtod(m, uint8_t *);
	const auto *h = (const struct rts_legacy_hdr *)b;
	if (int e = rts_feature_len_check_whole(h, RTS_AOM_VERSION, RTS_AOM_HDRLEN))
		return e;
	uint32_t flags = get32(b, 24), len = get32(b, 28);
	if (len > h->rtm_msglen - RTS_AOM_HDRLEN)
		return EMSGSIZE;
	uint16_t ifd_idx = 0;
	if (len >= 2)
		memcpy(&ifd_idx, b + RTS_AOM_HDRLEN, 2);
	if ((flags & (AOM_FLAG_ACK_REQD | AOM_FLAG_NONBLOCK)) ==
	    (AOM_FLAG_ACK_REQD | AOM_FLAG_NONBLOCK)) {
		kern_log(LOG_ERR,
			 "%s(): op %s IFLINDEX %d, setting ASYNC_OPAQUE_MSG_ACK_REQD is not "
			 "supported for a non-blocking socket \n",
			 "rts_async_opaqueproc", op_name(h->rtm_op), ifd_idx);
		return EAGAIN;
	}
	struct rts_feature_req q;
	rts_feature_req_install(&q, rtcb, RTS_AOM_MSG_TYPE, h->rtm_op);
	int error;
	if (ift_lookup(&ifdevtable, ifd_idx) == nullptr) {
		kern_log(LOG_DEBUG, "%s(): op %s IFLINDEX %d IFD not found\n", "rts_async_opaqueproc",
			 op_name(h->rtm_op), ifd_idx);
		error = ENOENT;
	} else {
		error = dispatch(h->rtm_op, h->rtm_subtype, b + RTS_AOM_HDRLEN);
	}
	rts_feature_req_leave(&q);
	return error;
}

int rts_async_opaque_kernel_handler_register(uint32_t type, rts_aom_handler h)
{
	if (type >= RTS_AOM_TYPES) {
		kern_log(LOG_ERR, "Async Opaque register: error, Unknown async opaque type %u\n",
			 type);
		return -1;
	}
	async_opaque_kernel_handle[type] = h;
	return 0;
}

void rts_async_opaque_kernel_handler(uint32_t type, void *payload)
{
	if (type >= RTS_AOM_TYPES) {
		kern_log(LOG_ERR, "Async Opaque kernel handler: error, Unknown async opaque type %u\n",
			 type);
		return;
	}
	if (async_opaque_kernel_handle[type] == nullptr) {
		kern_log(LOG_ERR, "Async Opaque: error async_opaque_type=%u, no handler\n", type);
		return;
	}
	async_opaque_kernel_handle[type](payload);
}

uint32_t rts_async_opaque_mlen(uint32_t len)
{
	return RTS_AOM_HDRLEN + pad4(len);
}

uint32_t rts_async_opaque_mput(int op, uint32_t seq, uint32_t type, const void *payload,
			       uint32_t len, void *buf)
{
	auto *b = (uint8_t *)buf;
	uint32_t total = rts_async_opaque_mlen(len);
	hdr(b, op, seq, type, total);
	put32(b, 28, len & 0xffff);
	if (len != 0) {
		memset(b + total - 4, 0, 4);
		memcpy(b + RTS_AOM_HDRLEN, payload, len);
	}
	return total;
}

void rts_async_opaque_report(int event, uint32_t type, void *payload, uint32_t len)
{
	static const struct rts_feature_array a = {"rts_async_opaque_listeners",
						   &rts_async_opaque_listeners,
						   rts_async_opaque_reporters, RTS_FEV_ADD, 0};
	rts_feature_report(&a, event, [&](const struct rts_feature_pair &lp) {
		return ((rts_reporter_fn)lp.callback)(lp.arg, event, payload, type, len, 0);
	});
}

int rts_async_opaque_reporter(void *arg, int event, void *obj, uintptr_t type, uintptr_t len,
			      uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	if (!rts_feature_would_receive(ring, RTS_AOM_MSG_TYPE)) {
		kern_log(LOG_ERR, "%s: ignored message\n", "rts_async_opaque_reporter");
		return 0;
	}
	uint32_t mlen = rts_async_opaque_mlen((uint32_t)len);
	struct mbuf *m = rts_getbuf(mlen, nullptr, M_NOWAIT);
	if (m == nullptr) {
		kern_log(LOG_ERR, "%s: no memory\n", "rts_async_opaque_reporter");
		rts_bumpseq(ring, 0, RTS_AOM_MSG_TYPE);
		return 0;
	}
	if (rts_async_opaque_mput(event, 0, (uint32_t)type, obj, (uint32_t)len, mtod(m, void *)) !=
	    mlen)
		panic("%s length mismatch", "rts_async_opaque_reporter");
	return rts_input(m, 0, ring, 255, RTS_AOM_LIST, obj);
}

// A forwarding-engine message: status at byte 19, the reply from byte 20
// to its end; the newest reply goes first.
void rts_async_opaque_pfe_msg_reply(struct rts_aom_reply_list *list, const void *msg,
				    uint32_t len)
{
	const auto *b = (const uint8_t *)msg;
	uint32_t rlen = len > 20 ? len - 20 : 0;
	if (len < 20 || rlen > 0xffff) {
		kern_log(LOG_ERR, "%s: reply of %u bytes dropped\n", "rts_async_opaque_pfe_msg_reply",
			 len);
		return;
	}
	uint32_t need = (uint32_t)sizeof(struct rts_aom_reply) + rlen;
	struct mbuf *m = rts_getbuf(need, nullptr, M_NOWAIT);
	if (m == nullptr) {
		kern_log(LOG_ERR, "%s: couldn't allocate memory for reply\n",
			 "rts_async_opaque_pfe_msg_reply");
		return;
	}
	auto *n = mtod(m, struct rts_aom_reply *);
	n->ar_buf = m;
	m->m_len = (int)rlen;
	n->ar_status = b[19];
	memcpy(n->ar_data, b + 20, rlen);
	list->arl_total += pad4(rlen);
	n->ar_next = list->arl_head;
	list->arl_head = n;
}

uint32_t rts_async_opaque_reply_list_len(const struct rts_aom_reply_list *list)
{
	return RTS_AOM_REPLY_DATA + list->arl_total;
}

uint32_t rts_async_opaque_reply_list_mput(int op, uint32_t seq, uint32_t type,
					  const struct rts_aom_reply_list *list, void *buf)
{
	auto *b = (uint8_t *)buf;
	uint32_t total = rts_async_opaque_reply_list_len(list);
	hdr(b, op, seq, type, total);
	memset(b + RTS_AOM_HDRLEN, 0, RTS_AOM_REPLY_DATA - RTS_AOM_HDRLEN);
	uint32_t aom_len = 12, off = RTS_AOM_REPLY_DATA;
	uint8_t status = 0;
	for (const struct rts_aom_reply *n = list->arl_head; n != nullptr; n = n->ar_next) {
		if (n->ar_status == 2)
			status = 2;
		else if (n->ar_status == 1 && status == 0)
			status = 1;
		uint32_t l = (uint16_t)n->ar_buf->m_len;
		aom_len += l;
		if (l != 0) {
			memset(b + off + pad4(l) - 4, 0, 4);
			memcpy(b + off, n->ar_data, l);
			off += pad4(l);
		}
	}
	b[43] = status;
	put32(b, 28, aom_len);
	return off;
}

void rts_async_opaque_reply_list_free(struct rts_aom_reply_list *list)
{
	while (struct rts_aom_reply *n = list->arl_head) {
		list->arl_head = n->ar_next;
		m_freem(n->ar_buf);
	}
	list->arl_total = 0;
}

} // extern "C"
