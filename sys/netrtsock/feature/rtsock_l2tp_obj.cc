// What the L2TP requests and their replication share, below both: the
// tree of global entries and its lookups, the requests' blobs, and the
// type-56 message each object is read and reported as.

#include "netrtsock/feature/rtsock_l2tp.h"
#include "netrtsock/feature/rtsock_l2tp_int.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_L2TP, "l2tp", "L2TP configuration");

extern "C" {
struct patricia_root *l2tp_global_root;
}

namespace l2tp {

// The request's blob, no longer than max: copied in whole, or nothing.
int blob_in(const struct l2tp_msg *m, uint32_t max, bool wait, void **out)
{
	*out = nullptr;
	uint32_t len = m->l2tpm_cfg_len;
	if (len > max)
		return E2BIG;
	if (len == 0)
		return 0;
	void *b = malloc(len, M_L2TP, wait ? M_WAITOK : M_NOWAIT);
	if (b == nullptr)
		return ENOMEM;
	if (int e = copyin(user(m->l2tpm_cfg_ptr), b, len)) {
		free(b, M_L2TP);
		return e;
	}
	*out = b;
	return 0;
}

void blob_free(void *b)
{
	if (b != nullptr)
		free(b, M_L2TP);
}

void fill_hdr(void *buf, int op, uint32_t seq, int subtype)
{
	auto *h = (struct rts_legacy_hdr *)buf;
	h->rtm_version = L2TP_MSG_VERSION;
	h->rtm_type = L2TP_MSG_TYPE;
	h->rtm_op = (uint8_t)op;
	h->rtm_flags = 0;
	h->rtm_seq = seq;
	h->rtm_hdrlen = L2TP_HDRLEN;
	h->rtm_subtype = (uint8_t)subtype;
}

bool bad_op(int op)
{
	return op == 0 || op > RTM_GET + 1;
}

void put_sa(void *at, uint32_t addr, uint16_t port)
{
	struct l2tp_sa sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_len = sizeof sa;
	sa.sa_family = L2TP_AF_INET;
	sa.sa_port = __builtin_bswap16(port);
	sa.sa_addr = __builtin_bswap32(addr);
	memcpy(at, &sa, sizeof sa);
}

} // namespace l2tp

using namespace l2tp;

extern "C" {

struct l2tp_global *l2tp_get_global_node_from_idx(uint16_t key)
{
	if (l2tp_global_root == nullptr)
		return nullptr;
	return global_of(patricia_get(l2tp_global_root, 2, &key));
}

struct l2tp_tun_group *l2tp_get_tunnel_group_node_from_idx(uint16_t global_key, uint16_t id)
{
	struct l2tp_global *g = l2tp_get_global_node_from_idx(global_key);
	if (g == nullptr)
		return nullptr;
	return group_of(patricia_get(g->l2tp_global_tun_group_cfg_root, 2, &id));
}

uint32_t l2tp_global_mlen(const struct l2tp_global *g)
{
	return g != nullptr ? L2TP_HDRLEN : 0;
}

uint32_t l2tp_tunnel_group_mlen(const struct l2tp_tun_group *t)
{
	return t != nullptr ? L2TP_HDRLEN : 0;
}

uint32_t rts_l2tp_globalmput(int op, uint32_t seq, const struct l2tp_global *g, void *buf)
{
	if (buf == nullptr || g == nullptr)
		return 0;
	fill_hdr(buf, op, seq, L2TP_SUB_GLOBAL);
	auto *m = (struct l2tp_msg *)buf;
	m->l2tpm_pic = g->l2tp_global_key;
	m->l2tpm_cfg_len = g->l2tp_global_cfg_len;
	m->l2tpm_hdr.rtm_msglen = L2TP_HDRLEN;
	return L2TP_HDRLEN;
}

uint32_t rts_l2tp_tunnel_groupmput(int op, uint32_t seq, const struct l2tp_tun_group *t,
				   void *buf)
{
	if (buf == nullptr || t == nullptr)
		return 0;
	fill_hdr(buf, op, seq, L2TP_SUB_TUN_GROUP);
	auto *m = (struct l2tp_msg *)buf;
	m->l2tpm_pic = t->l2tp_tun_group_global_key;
	m->l2tpm_tun_grp_id = t->l2tp_tun_group_key;
	m->l2tpm_cfg_len = t->l2tp_tun_group_cfg_len;
	m->l2tpm_hdr.rtm_msglen = L2TP_HDRLEN;
	return L2TP_HDRLEN;
}

uint32_t l2tp_tunnel_mlen(const struct l2tp_tunnel *t)
{
	return t != nullptr && t->l2tp_tun_af == L2TP_AF_INET ? L2TP_TUNNEL_MLEN : 0;
}

uint32_t l2tp_session_mlen(const struct l2tp_session *s)
{
	if (s == nullptr)
		return 0;
	if (s->l2tp_ses_parent == nullptr)
		panic("session cfg hanging in the air\n");
	return s->l2tp_ses_parent->l2tp_tun_af == L2TP_AF_INET ? L2TP_SESSION_MLEN : 0;
}

uint32_t rts_l2tp_tunnelmput(int op, uint32_t seq, const struct l2tp_tunnel *t, void *buf)
{
	if (buf == nullptr)
		panic("l2tpm");
	if (t == nullptr)
		return 0;
	fill_hdr(buf, op, seq, L2TP_SUB_TUNNEL);
	auto *m = (struct l2tp_msg *)buf;
	m->l2tpm_af = t->l2tp_tun_af;
	m->l2tpm_tun_grp_id = t->l2tp_tun_parent != nullptr ? t->l2tp_tun_parent->l2tp_tun_group_key
							    : 0;
	m->l2tpm_tun_id = t->l2tp_tun_key.tk_tun_id;
	m->l2tpm_cfg_len = t->l2tp_tun_cfg_len;
	uint32_t len = l2tp_tunnel_mlen(t);
	if (len != 0) {
		put_sa((uint8_t *)buf + L2TP_HDRLEN, t->l2tp_tun_key.tk_addr, t->l2tp_tun_port);
		put_sa((uint8_t *)buf + L2TP_HDRLEN + 16, t->l2tp_tun_addr2, t->l2tp_tun_port2);
	}
	m->l2tpm_hdr.rtm_msglen = len;
	return len;
}

uint32_t rts_l2tp_sessionmput(int op, uint32_t seq, const struct l2tp_session *s, void *buf)
{
	if (buf == nullptr || s == nullptr)
		return 0;
	const struct l2tp_tunnel *t = s->l2tp_ses_parent;
	if (t == nullptr)
		panic("tunnode");
	fill_hdr(buf, op, seq, L2TP_SUB_SESSION);
	auto *m = (struct l2tp_msg *)buf;
	m->l2tpm_af = t->l2tp_tun_af;
	m->l2tpm_tun_grp_id = t->l2tp_tun_parent != nullptr ? t->l2tp_tun_parent->l2tp_tun_group_key
							    : 0;
	m->l2tpm_tun_id = t->l2tp_tun_key.tk_tun_id;
	m->l2tpm_sess_id = s->l2tp_ses_key;
	m->l2tpm_cfg_len = s->l2tp_ses_cfg_len;
	uint32_t len = l2tp_session_mlen(s);
	if (len != 0)
		put_sa((uint8_t *)buf + L2TP_HDRLEN, t->l2tp_tun_key.tk_addr, t->l2tp_tun_port);
	m->l2tpm_hdr.rtm_msglen = len;
	return len;
}

void l2tp_dump_l2tpm(const struct l2tp_msg *m)
{
	kern_log(LOG_DEBUG,
		 "%s: op %d, subtype %d, af %d, tun_grp_id %d tun_id %d, sess_id %d, cfg_len %d\n",
		 "l2tp_dump_l2tpm", m->l2tpm_hdr.rtm_op, m->l2tpm_hdr.rtm_subtype, m->l2tpm_af,
		 m->l2tpm_tun_grp_id, m->l2tpm_tun_id, m->l2tpm_sess_id, (int)m->l2tpm_cfg_len);
}

} // extern "C"
