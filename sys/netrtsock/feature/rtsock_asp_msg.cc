// Services-card configuration (type 53): the daemons' blobs in a patricia
// tree keyed by two 16-bit numbers, copied in from the writing process on
// add and change and out to it on reads; and the IPsec notices (type 54)
// that outside modules report to listeners.
//
// Copies touch the writer's memory and may sleep: the tree is looked up
// again after every copy-in, so an object added or removed meanwhile is
// never overwritten or used after it is gone, and a delete is reported
// only once its data are in.

#include "netrtsock/feature/rtsock_asp.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_ASP, "asp", "services-card configuration");

extern "C" {
struct patricia_root *asp_cfg_patroot;
}

namespace {

void *user(uint32_t addr)
{
	return (void *)(uintptr_t)addr;
}

// len bytes of the writer's memory in a new M_ASP block (none for 0).
int data_in(uint32_t addr, uint32_t len, int how, void **out)
{
	*out = nullptr;
	if (len == 0)
		return 0;
	void *b = malloc(len, M_ASP, how);
	if (b == nullptr)
		return ENOMEM;
	if (int e = copyin(user(addr), b, len)) {
		free(b, M_ASP);
		return e;
	}
	*out = b;
	return 0;
}

void data_free(void *b)
{
	if (b != nullptr)
		free(b, M_ASP);
}

struct asp_node *node_of(struct patnode *n)
{
	return (struct asp_node *)n;
}

struct asp_node *lookup(const uint16_t key[2])
{
	return node_of(patricia_get(asp_cfg_patroot, 4, key));
}

int asp_add(const struct rts_asp_msg *msg, const uint16_t key[2], struct asp_node **out)
{
	if (msg->asp_data_len > RTS_ASP_DATA_MAX)
		return E2BIG;
	if (lookup(key) != nullptr)
		return EEXIST;
	auto *n = (struct asp_node *)malloc(sizeof(struct asp_node), M_ASP, M_WAITOK | M_ZERO);
	if (n == nullptr)
		return ENOMEM;
	if (int e = data_in(msg->asp_data_ptr, msg->asp_data_len, M_NOWAIT, &n->asp_data)) {
		free(n, M_ASP);
		return e;
	}
	// The copy may have slept: someone else's add of the key wins.
	if (lookup(key) != nullptr) {
		data_free(n->asp_data);
		free(n, M_ASP);
		return EEXIST;
	}
	n->asp_data_len = msg->asp_data_len;
	n->asp_pkey[0] = key[0];
	n->asp_pkey[1] = key[1];
	n->asp_attr = msg->asp_attr;
	n->asp_key1 = msg->asp_key1;
	n->asp_key2 = msg->asp_key2;
	n->asp_tag = msg->asp_tag;
	if (!patricia_add(asp_cfg_patroot, &n->asp_patnode))
		panic("Assertion %s (file %s, line %d) failed!",
		      "patricia_add(asp_cfg_patroot, &asp_node->asp_patnode)", __FILE__, __LINE__);
	rts_asp_cfgreport(RTM_ADD, n);
	rts_asp_ifstate_attach(n);
	*out = n;
	return 0;
}

int asp_change(const struct rts_asp_msg *msg, const uint16_t key[2], struct asp_node **out)
{
	if (msg->asp_data_len > RTS_ASP_DATA_MAX)
		return E2BIG;
	if (lookup(key) == nullptr)
		return ENOENT;
	void *blob;
	if (int e = data_in(msg->asp_data_ptr, msg->asp_data_len, M_WAITOK, &blob))
		return e;
	struct asp_node *n = lookup(key);
	if (n == nullptr) {
		data_free(blob);
		return ENOENT;
	}
	data_free(n->asp_data);
	n->asp_data = blob;
	n->asp_data_len = msg->asp_data_len;
	n->asp_attr = msg->asp_attr;
	n->asp_key1 = msg->asp_key1;
	n->asp_key2 = msg->asp_key2;
	rts_asp_cfgreport(RTM_CHANGE, n);
	rts_asp_ifstate_change(n);
	*out = n;
	return 0;
}

// The delete data come in first: a fault leaves the node and tells no one.
int asp_delete(const struct rts_asp_msg *msg, const uint16_t key[2])
{
	if (msg->asp_data_len > RTS_ASP_DEL_DATA_MAX)
		return E2BIG;
	if (lookup(key) == nullptr)
		return ENOENT;
	void *data;
	if (int e = data_in(msg->asp_data_ptr, msg->asp_data_len, M_WAITOK, &data))
		return e;
	struct asp_node *n = lookup(key);
	if (n == nullptr) {
		data_free(data);
		return ENOENT;
	}
	rts_asp_cfgreport(RTM_DELETE, n);
	rts_asp_ifstate_detach(n, data, msg->asp_data_len);
	if (!patricia_delete(asp_cfg_patroot, &n->asp_patnode))
		panic("Assertion %s (file %s, line %d) failed!",
		      "patricia_delete(asp_cfg_patroot, &asp_node->asp_patnode)", __FILE__, __LINE__);
	data_free(n->asp_data);
	free(n, M_ASP);
	return 0;
}

int asp_getnext(const struct rts_asp_msg *msg, const uint16_t key[2], struct asp_node **out)
{
	struct asp_node *n = lookup(key);
	struct patnode *next;
	if (n != nullptr)
		next = patricia_find_next(asp_cfg_patroot, &n->asp_patnode);
	else if (msg->asp_key1 == 0)
		next = patricia_find_next(asp_cfg_patroot, nullptr);
	else
		return ENOENT;
	if (next == nullptr)
		return ENOENT;
	*out = node_of(next);
	return 0;
}

} // namespace

extern "C" {

// Each request keeps its node's replication record in step.
void rts_asp_ifstate_attach(struct asp_node *node)
{
	rts_feature_attach(&node->ifstate, RTS_ASP_IFSTATE_TYPE, sizeof(struct rts_feature_ifstate),
			   0, nullptr);
}

void rts_asp_ifstate_change(struct asp_node *node)
{
	if (node->ifstate != nullptr)
		rts_feature_change(node->ifstate, 0);
}

void rts_asp_ifstate_fill_del_ident(struct asp_del_ident *id, uint16_t attr, uint16_t key1,
				    uint16_t key2, uint16_t len, void *data)
{
	id->asp_attr = attr;
	id->asp_key1 = key1;
	id->asp_key2 = key2;
	id->del_len = len;
	id->del_data = data;
}

// The data go with the identity; without a record they are freed here.
void rts_asp_ifstate_detach(struct asp_node *node, void *data, uint32_t len)
{
	if (node->ifstate == nullptr) {
		if (data != nullptr)
			free(data, M_ASP);
		return;
	}
	struct asp_del_ident id{};
	rts_asp_ifstate_fill_del_ident(&id, node->asp_attr, node->asp_key1, node->asp_key2,
				       (uint16_t)len, data);
	if (rts_feature_detach(node->ifstate, &id, sizeof(id)) != 0 && data != nullptr)
		free(data, M_ASP);
}

int asp_request(const struct rts_asp_msg *msg, struct asp_node **out)
{
	if (msg == nullptr || out == nullptr)
		return EINVAL;
	*out = nullptr;
	const uint16_t key[2] = {msg->asp_key1, msg->asp_key2};
	if (asp_cfg_patroot == nullptr &&
	    (asp_cfg_patroot = patricia_root_init(nullptr, 0, 4, 0)) == nullptr)
		return ENOMEM;
	switch (msg->hdr.rtm_op) {
	case RTM_ADD:
		return asp_add(msg, key, out);
	case RTM_CHANGE:
		return asp_change(msg, key, out);
	case RTM_DELETE:
		return asp_delete(msg, key);
	case RTM_GET:
		*out = lookup(key);
		return *out != nullptr ? 0 : ENOENT;
	case RTM_GETNEXT:
		return asp_getnext(msg, key, out);
	default:
		return 0;
	}
}

uint32_t rts_aspmlen(void)
{
	return RTS_ASP_FIXED;
}

uint32_t rts_aspdelmlen(void)
{
	return RTS_ASP_FIXED;
}

// Bytes 0-3, 23 and 28-35 are left as they are: a reply keeps the
// request's there.
uint32_t rts_aspmput(int op, uint32_t seq, const struct asp_node *node, void *buf)
{
	auto *m = (struct rts_asp_msg *)buf;
	m->hdr.rtm_version = RTS_ASP_VERSION;
	m->hdr.rtm_type = RTS_ASP_TYPE;
	m->hdr.rtm_op = (uint8_t)op;
	m->hdr.rtm_flags = 0;
	m->hdr.rtm_msglen = RTS_ASP_FIXED;
	m->hdr.rtm_seq = seq;
	m->hdr.rtm_sender = 0;
	m->hdr.rtm_hdrlen = RTS_ASP_FIXED;
	m->hdr.rtm_spare = 0;
	m->asp_data_len = node->asp_data_len;
	m->asp_attr = node->asp_attr;
	m->asp_key1 = node->asp_key1;
	m->asp_key2 = node->asp_key2;
	m->asp_tag = node->asp_tag;
	return RTS_ASP_FIXED;
}

int rts_aspmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	struct rts_asp_msg msg;
	memset(&msg, 0, sizeof(msg));
	if (m->m_len < (int)sizeof(struct rts_legacy_hdr))
		return EMSGSIZE;
	m_copydata(m, 0, (int)sizeof(struct rts_legacy_hdr), (caddr_t)&msg);
	if (int e = rts_feature_len_check_whole(&msg.hdr, RTS_ASP_VERSION, RTS_ASP_FIXED))
		return e;
	uint32_t total = (uint32_t)m_length(m, nullptr);
	if (msg.hdr.rtm_msglen < total)
		total = msg.hdr.rtm_msglen;
	m_copydata(m, 0, (int)(total < sizeof(msg) ? total : sizeof(msg)), (caddr_t)&msg);
	int op = msg.hdr.rtm_op;
	rts_feature_req q;
	rts_feature_req_install(&q, rtcb, RTS_ASP_TYPE, op);
	int r = EOPNOTSUPP;
	struct asp_node *n = nullptr;
	if (op >= RTM_ADD && op <= RTM_GETNEXT)
		r = asp_request(&msg, &n);
	if (r == 0 && n != nullptr && (op == RTM_GET || op == RTM_GETNEXT)) {
		struct mbuf *b;
		if (msg.asp_data_len < n->asp_data_len) {
			r = E2BIG;
		} else if ((b = rts_getbuf(RTS_ASP_FIXED, *reply, M_NOWAIT)) == nullptr) {
			r = ENOBUFS;
		} else {
			// The reply is the request's own buffer: a failed copy leaves it
			// to the socket's error path.
			struct rts_asp_msg img = msg;
			if (rts_aspmput(op, msg.hdr.rtm_seq, n, &img) != RTS_ASP_FIXED)
				panic("%s length mismatch", "rts_aspmproc");
			m_copyback(b, 0, RTS_ASP_FIXED, (caddr_t)&img);
			r = copyout(n->asp_data, user(msg.asp_data_ptr), n->asp_data_len);
			if (r == 0) {
				*reply = b;
				r = -1;
			} else if (b != *reply) {
				m_freem(b);
			}
		}
	}
	rts_feature_req_leave(&q);
	return r;
}

uint32_t rts_aspdelmput(const void *tail, void *buf)
{
	memset(buf, 0, RTS_ASP_FIXED);
	static const struct asp_del_ident none{};
	auto *id = tail != nullptr ? (const struct asp_del_ident *)tail : &none;
	struct asp_node n{};
	n.asp_data_len = id->del_len;
	n.asp_attr = id->asp_attr;
	n.asp_key1 = id->asp_key1;
	n.asp_key2 = id->asp_key2;
	return rts_aspmput(RTM_DELETE, 0, &n, buf);
}

// --- Reports --------------------------------------------------------------------------

int rts_asp_cfgreport(int event, const struct asp_node *node)
{
	static const struct rts_feature_array a = {"rts_asp_cfglisteners", &rts_asp_cfglisteners,
						   rts_asp_cfgreporters, RTS_FEV_1_TO_3, 0};
	return rts_feature_report(&a, event, [&](const struct rts_feature_pair &p) {
		return ((rts_asp_cfg_fn)p.callback)(p.arg, event, node);
	});
}

int rts_asp_cfgreporter(void *list, int event, const struct asp_node *node)
{
	return rts_feature_fixed_report((struct rts_ring *)list, RTS_ASP_TYPE, RTS_ASP_FIXED,
					"rts_asp_cfgreporter", RTS_ASP_CFG_FILTER, node,
					[&](void *b) {
						memset(b, 0, RTS_ASP_FIXED);
						return rts_aspmput(event, 0, node, b);
					});
}

uint32_t rts_asp_ipsecmlen(uint32_t len)
{
	return RTS_ASP_IPSEC_FIXED + ((len + 3) & ~3u);
}

uint32_t rts_asp_ipsecmput(int op, uint32_t seq, const void *data, uint32_t len, void *buf)
{
	uint32_t total = rts_asp_ipsecmlen(len);
	auto *b = (uint8_t *)buf;
	auto *h = (struct rts_legacy_hdr *)buf;
	h->rtm_version = RTS_ASP_IPSEC_VERSION;
	h->rtm_type = RTS_ASP_IPSEC_TYPE;
	h->rtm_op = (uint8_t)op;
	h->rtm_flags = 0;
	h->rtm_seq = seq;
	h->rtm_sender = 0;
	h->rtm_hdrlen = RTS_ASP_IPSEC_FIXED;
	h->rtm_spare = 0;
	uint32_t dlen = (uint16_t)len;
	memcpy(b + 24, &dlen, 4);
	if (len != 0) {
		memset(b + total - 4, 0, 4);
		memcpy(b + RTS_ASP_IPSEC_FIXED, data, len);
	}
	h->rtm_msglen = total;
	return total;
}

// A notice longer than its 16-bit length field could tell is refused
// rather than sent with a length that disagrees with the message.
int rts_asp_ipsecreport(int event, const void *data, uint32_t len)
{
	if (len > RTS_ASP_IPSEC_MAX || (data == nullptr && len != 0))
		return EINVAL;
	static const struct rts_feature_array a = {"rts_asp_ipseclisteners",
						   &rts_asp_ipseclisteners, rts_asp_ipsecreporters,
						   RTS_FEV_ADD, 0};
	return rts_feature_report(&a, event, [&](const struct rts_feature_pair &p) {
		return ((rts_asp_ipsec_fn)p.callback)(p.arg, event, data, len);
	});
}

int rts_asp_ipsecreporter(void *list, int event, const void *data, uint32_t len)
{
	auto *ring = (struct rts_ring *)list;
	uint32_t total = rts_asp_ipsecmlen(len);
	if (!rts_feature_would_receive(ring, RTS_ASP_IPSEC_TYPE))
		return 0;
	struct mbuf *m = rts_getbuf(total, nullptr, M_NOWAIT);
	auto *flat = m != nullptr ? (uint8_t *)malloc(total, M_ASP, M_NOWAIT | M_ZERO) : nullptr;
	if (flat == nullptr) {
		if (m != nullptr)
			m_freem(m);
		rts_bumpseq(ring, 0, RTS_ASP_IPSEC_TYPE);
		return 0;
	}
	if (rts_asp_ipsecmput(event, 0, data, len, flat) != total)
		panic("%s length mismatch", "rts_asp_ipsecreporter");
	m_copyback(m, 0, (int)total, (caddr_t)flat);
	free(flat, M_ASP);
	return rts_input(m, 0, ring, 255, RTS_OBJ_NONE, nullptr);
}

} // extern "C"
