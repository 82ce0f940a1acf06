// L2TP configuration requests (type 56): global entries (one per services
// card) and tunnel groups under them, each with the daemon's opaque blob,
// in patricia trees; the replies to reads, and the asynchronous report.
// A request's blob is copied in before any object is looked up, so a
// copy that sleeps never leaves a pointer to an object another request
// has removed meanwhile.

#include "netrtsock/feature/rtsock_l2tp.h"
#include "netrtsock/feature/rtsock_l2tp_int.h"

#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

extern "C" {
// Both hooks stay null until the module sets them; l2tp_lac_session_request tests the pair before
// lac_add or lac_delete calls either one.
pppoe_chan_update_tunnel_fn pppoe_chan_update_tunnel_func;
pppoe_update_lac_route_fn pppoe_update_lac_route_func;
extern uint32_t rts_l2tp_listeners;
// Weak, so its address is null when no definition is linked in; ack_step tests for that before
// calling.
int kuackmem_ackentry_alloc_check(void) __attribute__((weak));
extern struct rts_feature_pair rts_l2tp_reporters[];
}

using namespace l2tp;

namespace {

// Wraps the shared helper for the 2-byte keys of global entries and groups. If the key given has
// been deleted since the last read, a walk starts again from the first node.
struct patnode *next_of(struct patricia_root *r, uint16_t key)
{
	return l2tp::next_of(r, 2, &key);
}

// Builds the entry completely before it enters the tree, and attaches the record only after that.
// Each failure releases what was built so far.
int global_add(struct l2tp_msg *m, struct l2tp_global **out)
{
	static const char fn[] = "l2tp_global_request";
	uint16_t key = m->l2tpm_pic;
	// The length is stored in 16 bits, so 65535 is accepted, while 65536 would be stored as 0 and
	// is refused here.
	if (m->l2tpm_cfg_len > L2TP_CFG16_MAX)
		return E2BIG;
	// An early way out that saves the copying. The allocation below may sleep, so patricia_add
	// makes the deciding test for a duplicate.
	if (l2tp_get_global_node_from_idx(key) != nullptr)
		return EEXIST;
	void *blob;
	if (int e = blob_in(m, L2TP_CFG16_MAX, false, &blob))
		return e;
	auto *g = (struct l2tp_global *)malloc(sizeof(struct l2tp_global), M_L2TP,
					       M_WAITOK | M_ZERO);
	// The tree for this entry's groups, with 2-byte keys. It stays null when g could not be
	// allocated, so the one test below covers both failures.
	struct patricia_root *groups = g != nullptr ? patricia_root_init(nullptr, 0, 2, 0) : nullptr;
	if (groups == nullptr) {
		blob_free(blob);
		if (g != nullptr)
			free(g, M_L2TP);
		return ENOMEM;
	}
	// The tree reads the key from behind the node, so it must be set before patricia_add.
	g->l2tp_global_key = key;
	g->l2tp_global_cfg_len = (uint16_t)m->l2tpm_cfg_len;
	g->l2tp_global_cfg = blob;
	g->l2tp_global_tun_group_cfg_root = groups;
	if (!patricia_add(l2tp_global_root, &g->l2tp_global_node)) {
		kern_log(LOG_WARNING, "%s: pat add failed pic %d\n", fn, key);
		patricia_root_delete(groups);
		blob_free(blob);
		free(g, M_L2TP);
		return EEXIST;
	}
	// The result is not looked at: the entry stays in the tree even if no record was attached, and
	// the change and detach calls answer ENOENT for it.
	rts_l2tp_global_ifstate_attach(g);
	*out = g;
	return 0;
}

// Takes a null g as not found. When it refuses, the delete data is still in dc and the caller's
// guard frees it.
int global_delete(struct l2tp_del_copy *dc, struct l2tp_global *g)
{
	if (g == nullptr) {
		kern_log(LOG_ERR, "%s: global config not found\n", "l2tp_global_request");
		return ENOENT;
	}
	// Groups keep a plain pointer to their entry, so an entry that still has groups must stay.
	if (g->l2tp_global_ngroups != 0)
		return ENOTEMPTY;
	// The detach reads the key and the record pointer out of the entry, so it comes before
	// anything is freed.
	rts_l2tp_global_ifstate_detach_copy(g, dc);
	if (!patricia_delete(l2tp_global_root, &g->l2tp_global_node))
		panic("Assertion %s (file %s, line %d) failed!",
		      "patricia_delete(&l2tp_global_root, &node->l2tp_global_node)", __FILE__,
		      __LINE__);
	patricia_root_delete(g->l2tp_global_tun_group_cfg_root);
	blob_free(g->l2tp_global_cfg);
	free(g, M_L2TP);
	return 0;
}

// The entry passed in is looked up again after the steps that may sleep, so the caller's pointer
// is not relied on for the insertion.
int group_add(struct l2tp_msg *m, struct l2tp_global *g, struct l2tp_tun_group **out)
{
	uint16_t id = m->l2tpm_tun_grp_id;
	if (m->l2tpm_cfg_len > L2TP_CFG16_MAX)
		return E2BIG;
	void *blob;
	if (int e = blob_in(m, L2TP_CFG16_MAX, false, &blob))
		return e;
	auto *t = (struct l2tp_tun_group *)malloc(sizeof(struct l2tp_tun_group), M_L2TP,
						  M_WAITOK | M_ZERO);
	// Tunnel keys are 8 bytes, the size of l2tp_tun_key: address, id and two zero bytes.
	struct patricia_root *tunnels =
	    t != nullptr ? patricia_root_init(nullptr, 0, 8, 0) : nullptr;
	// Waiting may have let another request add the group or drop the entry.
	g = l2tp_get_global_node_from_idx(m->l2tpm_pic);
	// The first failing test decides: ENOMEM if an allocation failed, ENXIO if the global entry is
	// gone, EEXIST if the group has appeared meanwhile, otherwise 0.
	int e = tunnels == nullptr ? ENOMEM : g == nullptr ? ENXIO
				: l2tp_get_tunnel_group_node_from_idx(m->l2tpm_pic, id) ? EEXIST : 0;
	if (e == 0) {
		t->l2tp_tun_group_key = id;
		t->l2tp_tun_group_global_key = m->l2tpm_pic;
		t->l2tp_tun_cfg_root = tunnels;
		t->l2tp_tun_group_cfg_len = (uint16_t)m->l2tpm_cfg_len;
		t->l2tp_tun_group_cfg = blob;
		if (!patricia_add(g->l2tp_global_tun_group_cfg_root, &t->l2tp_tun_group_node)) {
			kern_log(LOG_WARNING, "%s: pat add failed tun grp id %d\n",
				 "l2tp_tunnel_group_request", id);
			e = EEXIST;
		}
	}
	// The single way out for all failures above. The tree and the group are tested singly, because
	// either allocation may have been the one that failed.
	if (e != 0) {
		if (tunnels != nullptr)
			patricia_root_delete(tunnels);
		blob_free(blob);
		if (t != nullptr)
			free(t, M_L2TP);
		return e;
	}
	t->l2tp_tun_group_parent = g;
	// Counted only once the group is in the tree, which keeps the count in step with group_delete;
	// global_delete depends on it reaching 0.
	g->l2tp_global_ngroups++;
	rts_l2tp_tun_group_ifstate_attach(t);
	*out = t;
	return 0;
}

int group_delete(struct l2tp_del_copy *dc, struct l2tp_global *g, struct l2tp_tun_group *t)
{
	if (t == nullptr) {
		kern_log(LOG_ERR, "%s: tun grp not found\n", "l2tp_tunnel_group_request");
		return ENOENT;
	}
	// Tunnels point back to their group, so the group is kept until the last of them is gone.
	if (t->l2tp_tun_group_ntunnels != 0)
		return ENOTEMPTY;
	// Must come before the free below, since the identity's keys and the record pointer are read
	// from the group.
	rts_l2tp_tun_group_ifstate_detach_copy(t, dc);
	g->l2tp_global_ngroups--;
	if (!patricia_delete(g->l2tp_global_tun_group_cfg_root, &t->l2tp_tun_group_node))
		panic("Assertion %s (file %s, line %d) failed!",
		      "patricia_delete(l2tp_global_tun_group_cfg_root, "
		      "&tun_group_node->l2tp_tun_group_node)",
		      __FILE__, __LINE__);
	patricia_root_delete(t->l2tp_tun_cfg_root);
	blob_free(t->l2tp_tun_group_cfg);
	free(t, M_L2TP);
	return 0;
}

int rts_l2tp_globalmproc(struct l2tp_msg *m, struct mbuf **reply)
{
	int op = m->l2tpm_hdr.rtm_op;
	if (bad_op(op))
		return EOPNOTSUPP;
	struct l2tp_global *g = nullptr;
	if (int e = l2tp_global_request(m, &g))
		return e;
	// Operations below RTM_GET change state and need no reply; what remains is the read and
	// RTM_GET + 1, the read of the next entry.
	if (op < RTM_GET || g == nullptr)
		return 0;
	uint32_t seq = m->l2tpm_hdr.rtm_seq;
	// Gives -1 once the reply is in place, and E2BIG when the daemon's buffer is shorter than the
	// stored blob.
	return reply_with(reply, m, g->l2tp_global_cfg, g->l2tp_global_cfg_len, l2tp_global_mlen(g),
			  "rts_l2tp_globalmproc",
			  [&](void *b) { return rts_l2tp_globalmput(op, seq, g, b); });
}

int rts_l2tp_tunnel_groupmproc(struct l2tp_msg *m, struct mbuf **reply)
{
	int op = m->l2tpm_hdr.rtm_op;
	if (bad_op(op))
		return EOPNOTSUPP;
	struct l2tp_tun_group *t = nullptr;
	if (int e = l2tp_tunnel_group_request(m, &t))
		return e;
	// As for global entries, only the two reads go on to build a reply.
	if (op < RTM_GET || t == nullptr)
		return 0;
	uint32_t seq = m->l2tpm_hdr.rtm_seq;
	return reply_with(reply, m, t->l2tp_tun_group_cfg, t->l2tp_tun_group_cfg_len,
			  l2tp_tunnel_group_mlen(t), "rts_l2tp_tunnel_groupmproc",
			  [&](void *b) { return rts_l2tp_tunnel_groupmput(op, seq, t, b); });
}

// The first n addresses after the header, in host order; the message
// must hold each one read.
int read_addrs(const struct mbuf *mb, const struct rts_legacy_hdr *h, int n,
	       struct l2tp_sa out[2])
{
	// The addresses start at the header length the message states, not at the size of l2tp_msg.
	uint32_t off = h->rtm_hdrlen;
	// Computed in 64 bits so that a huge header length cannot wrap past the test. With an 80-byte
	// header and two addresses the message must be at least 112 bytes long.
	if ((uint64_t)off + n * sizeof(struct l2tp_sa) > h->rtm_msglen)
		return EINVAL;
	m_copydata(mb, (int)off, (int)(n * sizeof(struct l2tp_sa)), (caddr_t)out);
	// Only the n addresses read are converted; a second one that was not read keeps the zeros
	// rts_l2tpmproc put there. Port bytes 12 34 load as 0x3412 and become 0x1234.
	for (int i = 0; i < n; i++) {
		out[i].sa_port = __builtin_bswap16(out[i].sa_port);
		out[i].sa_addr = __builtin_bswap32(out[i].sa_addr);
	}
	return 0;
}

// The services interface's name after the two addresses: it must end
// within the message and within a device name's room.
int read_name(const struct mbuf *mb, const struct rts_legacy_hdr *h, char out[L2TP_IFNAME_MAX])
{
	uint64_t off = (uint64_t)h->rtm_hdrlen + 2 * sizeof(struct l2tp_sa);
	// A message that ends right after the addresses, 112 bytes with an 80-byte header, has no room
	// even for the terminating NUL.
	if (off >= h->rtm_msglen)
		return EINVAL;
	uint32_t room = h->rtm_msglen - (uint32_t)off;
	if (room > L2TP_IFNAME_MAX)
		room = L2TP_IFNAME_MAX;
	m_copydata(mb, (int)off, (int)room, out);
	// strnlen returns room when it finds no NUL. With 8 bytes left, seven characters and a NUL
	// pass, while eight characters without one give EINVAL.
	return strnlen(out, room) < room ? 0 : EINVAL;
}

// What each subtype reads after the header: its addresses, and a
// tunnel add its services interface's name.
int read_tail(const struct mbuf *mb, const struct rts_legacy_hdr *h, const struct l2tp_msg *m,
	      struct l2tp_sa addrs[2], char name[L2TP_IFNAME_MAX])
{
	int sub = m->l2tpm_hdr.rtm_subtype, op = m->l2tpm_hdr.rtm_op;
	bool tun_add = sub == L2TP_SUB_TUNNEL && op == RTM_ADD;
	// Sessions, and tunnel requests other than adds, carry one address. Tunnel adds, LAC and LNS
	// messages carry two.
	int n = sub == L2TP_SUB_SESSION || (sub == L2TP_SUB_TUNNEL && !tun_add) ? 1 : 2;
	if (int e = read_addrs(mb, h, n, addrs))
		return e;
	// In all other cases the name stays the empty string the caller prepared.
	return tun_add && m->l2tpm_ifname_present ? read_name(mb, h, name) : 0;
}

// Updates the channel, then adds the route, then hands the route's ack index back to the daemon.
// Here l2tpm_cfg_ptr and l2tpm_cfg_len describe an output buffer, not a blob to read.
int lac_add(struct l2tp_msg *m, ifl_t *ifl, struct l2tp_lac_block *blk, const uint8_t *key,
	    uint32_t *ack)
{
	static const char fn[] = "l2tp_lac_session_request";
	if (int e = pppoe_chan_update_tunnel_func(ifl, RTM_ADD, blk))
		return e;
	if (int e = pppoe_update_lac_route_func(key, L2TP_LONG_KEY_BITS, ifl, m->l2tpm_af, RTM_ADD,
						 ack)) {
		kern_log(LOG_ERR,
			 "%s cannot add lac_long_route for iflid = %d af = %d op = %d local addr = "
			 "0x%x  remote addr = 0x%x ack_index = 0x%x \n",
			 fn, (int)m->l2tpm_ifl_idx, m->l2tpm_af, RTM_ADD, blk->lb_first.sa_addr,
			 blk->lb_second.sa_addr, *ack);
		// Undoes the channel update above. A failure here is only logged, and the caller gets the
		// route's error.
		if (pppoe_chan_update_tunnel_func(ifl, RTM_DELETE, nullptr) != 0)
			kern_log(LOG_ERR, "%s cannot update pppoe channelupdate cleanup failed \n", fn);
		return e;
	}
	// The ack index needs 4 bytes. With less room the session stays added and success is returned
	// without the index.
	if (m->l2tpm_cfg_len < 4) {
		kern_log(LOG_ERR, "%s the l2tp_cfg_len is less than the required minimun =%d\n", fn,
			 (int)m->l2tpm_cfg_len);
		return 0;
	}
	kern_log(LOG_DEBUG, "%s l2tpm_cfg_len =%d l2tpm_cfg_ptr = %p\n", fn, (int)m->l2tpm_cfg_len,
		 user(m->l2tpm_cfg_ptr));
	// A null pointer means there is nowhere to store the index, and that counts as success.
	return m->l2tpm_cfg_ptr != 0 ? copyout(ack, user(m->l2tpm_cfg_ptr), 4) : 0;
}

int lac_delete(struct l2tp_msg *m, ifl_t *ifl, uint32_t *ack)
{
	static const char fn[] = "l2tp_lac_session_request";
	// Deleting takes no block, hence the null. If the channel fails, the route is left alone.
	if (int e = pppoe_chan_update_tunnel_func(ifl, RTM_DELETE, nullptr)) {
		kern_log(LOG_ERR, "%s pppoe channel  update failed ifl_index = %d op = %d err = %d \n",
			 fn, (int)m->l2tpm_ifl_idx, RTM_DELETE, e);
		return e;
	}
	uint8_t key[L2TP_LONG_KEY_BYTES] = {};
	// The prefix length is 0 where an add passes 136: no route prefix is built for a delete, and
	// the hook has the unit to go by.
	if (int e = pppoe_update_lac_route_func(key, 0, ifl, m->l2tpm_af, RTM_DELETE, ack)) {
		kern_log(LOG_ERR, "%s lac route update failed ifl_index = %d op = %d err = %d \n", fn,
			 (int)m->l2tpm_ifl_idx, RTM_DELETE, e);
		return e;
	}
	kern_log(LOG_DEBUG, "%s lac session deleted successfullyifl_index = %d", fn,
		 (int)m->l2tpm_ifl_idx);
	return 0;
}

} // namespace

extern "C" {

int l2tp_global_request(struct l2tp_msg *m, struct l2tp_global **out)
{
	if (m == nullptr || out == nullptr)
		return EINVAL;
	*out = nullptr;
	// The tree is created by the first request of whatever kind; later requests find it in place.
	if (l2tp_global_root == nullptr &&
	    (l2tp_global_root = patricia_root_init(nullptr, 0, 2, 0)) == nullptr)
		return ENOMEM;
	uint16_t key = m->l2tpm_pic;
	// The guard frees the delete data on each return path unless a detach took it over and cleared
	// the pointer.
	del_data dd;
	if (int e = dd.copy_in(m, "rts_l2tp_global_ifstate_detach"))
		return e;
	switch (m->l2tpm_hdr.rtm_op) {
	case RTM_ADD:
		return global_add(m, out);
	case RTM_CHANGE:
		// change_blob copies the new blob before it runs the lookup, so a failed copy or a missing
		// entry leaves the old configuration as it was.
		return change_blob(
		    m, L2TP_CFG16_MAX,
		    [&] {
			    *out = l2tp_get_global_node_from_idx(key);
			    if (*out == nullptr)
				    kern_log(LOG_ERR, "%s: global config not found\n",
					     "l2tp_global_request");
			    return *out != nullptr;
		    },
		    [&](void *blob, uint32_t len) {
			    // By now the new blob is in hand, so the old one can go. The length is changed
			    // with the pointer, since a read copies out that many bytes.
			    blob_free((*out)->l2tp_global_cfg);
			    (*out)->l2tp_global_cfg = blob;
			    (*out)->l2tp_global_cfg_len = (uint16_t)len;
			    // Comes after the swap because the message is built from the entry's current
			    // fields.
			    rts_l2tp_global_ifstate_change(*out);
		    });
	case RTM_DELETE:
		// The lookup happens here, after copy_in may have slept, so the pointer is current.
		return global_delete(&dd.c, l2tp_get_global_node_from_idx(key));
	case RTM_GET:
		*out = l2tp_get_global_node_from_idx(key);
		if (*out == nullptr)
			kern_log(LOG_ERR, "%s: global config not found\n", "l2tp_global_request");
		return *out != nullptr ? 0 : ENOENT;
	// ENOENT marks the end of the walk; it is an ordinary outcome and is not logged.
	case RTM_GET + 1:
		*out = global_of(next_of(l2tp_global_root, key));
		return *out != nullptr ? 0 : ENOENT;
	default:
		return 0;
	}
}

int l2tp_tunnel_group_request(struct l2tp_msg *m, struct l2tp_tun_group **out)
{
	if (m == nullptr || out == nullptr)
		return EINVAL;
	*out = nullptr;
	del_data dd;
	// Has to stay ahead of the lookups below, because it may sleep.
	if (int e = dd.copy_in(m, "rts_l2tp_tun_group_ifstate_detach"))
		return e;
	struct l2tp_global *g = l2tp_get_global_node_from_idx(m->l2tpm_pic);
	// ENXIO says that the global entry is missing, as against ENOENT for a missing group under an
	// existing entry.
	if (g == nullptr)
		return ENXIO;
	uint16_t id = m->l2tpm_tun_grp_id, pic = m->l2tpm_pic;
	// Delete and the reads use this result directly. Change looks the group up again after its
	// copy, and an add only uses it to refuse a duplicate early.
	struct l2tp_tun_group *t = group_of(patricia_get(g->l2tp_global_tun_group_cfg_root, 2, &id));
	switch (m->l2tpm_hdr.rtm_op) {
	case RTM_ADD:
		return t != nullptr ? EEXIST : group_add(m, g, out);
	case RTM_CHANGE:
		return change_blob(
		    m, L2TP_CFG16_MAX,
		    [&] {
			    *out = l2tp_get_tunnel_group_node_from_idx(pic, id);
			    if (*out == nullptr)
				    kern_log(LOG_ERR, "%s: tun grp not found\n",
					     "l2tp_tunnel_group_request");
			    return *out != nullptr;
		    },
		    [&](void *blob, uint32_t len) {
			    blob_free((*out)->l2tp_tun_group_cfg);
			    (*out)->l2tp_tun_group_cfg = blob;
			    (*out)->l2tp_tun_group_cfg_len = (uint16_t)len;
			    rts_l2tp_tun_group_ifstate_change(*out);
		    });
	case RTM_DELETE:
		return group_delete(&dd.c, g, t);
	case RTM_GET:
		*out = t;
		if (t == nullptr)
			kern_log(LOG_ERR, "%s: tun grp not found\n", "l2tp_tunnel_group_request");
		return t != nullptr ? 0 : ENOENT;
	// Starts from the id and not from t, so the id need not exist: an unknown one gives the
	// entry's first group.
	case RTM_GET + 1:
		*out = group_of(next_of(g->l2tp_global_tun_group_cfg_root, id));
		return *out != nullptr ? 0 : ENOENT;
	default:
		return 0;
	}
}

// Lays out 17 bytes, or 136 bits: first address at 0, second address at 4, the constant 17 at 8,
// second port at 9, first port at 11, tunnel id at 13, session id at 15. Note that the ports are
// in the opposite order to the addresses.
void l2tp_build_l2tp_long_route_prefix(const struct l2tp_sa *first, const struct l2tp_sa *second,
				       uint16_t tun_id, uint16_t sess_id, uint8_t *key,
				       uint16_t *plen)
{
	// The values arrive in host order and the key is matched as a bit prefix, so each is stored
	// with its high byte first: tunnel id 0x0102 becomes bytes 01 02.
	uint32_t a1 = __builtin_bswap32(first->sa_addr), a2 = __builtin_bswap32(second->sa_addr);
	uint16_t w[4] = {__builtin_bswap16(second->sa_port), __builtin_bswap16(first->sa_port),
			 __builtin_bswap16(tun_id), __builtin_bswap16(sess_id)};
	memcpy(key, &a1, 4);
	memcpy(key + 4, &a2, 4);
	key[8] = 17;
	// memcpy because offset 9 is not aligned for 16-bit stores.
	memcpy(key + 9, w, sizeof w);
	*plen = L2TP_LONG_KEY_BITS;
}

// A LAC session goes to the module's hooks: the channel, then the long
// route; a failed route undoes the channel.
int l2tp_lac_session_request(struct l2tp_msg *m, const struct l2tp_sa addrs[2])
{
	int op = m->l2tpm_hdr.rtm_op;
	if (op != RTM_ADD && op != RTM_DELETE)
		return EOPNOTSUPP;
	l2tp_dump_l2tpm(m);
	// Both hooks are required, since an add or a delete calls one after the other.
	if (pppoe_chan_update_tunnel_func == nullptr || pppoe_update_lac_route_func == nullptr)
		return EOPNOTSUPP;
	// Index 0 or a missing table counts as no unit and ends in EINVAL below.
	ifl_t *ifl = iftable[0] != nullptr && m->l2tpm_ifl_idx != 0
			 ? (ifl_t *)itable32_lookup(iftable[0], m->l2tpm_ifl_idx)
			 : nullptr;
	// Deletes pass the same test, so they too must carry all four ids and both addresses, although
	// lac_delete uses only the unit and the address family. Ports are not tested.
	if (ifl == nullptr || m->l2tpm_tun_id == 0 || m->l2tpm_sess_id == 0 ||
	    m->l2tpm_tun_id2 == 0 || m->l2tpm_sess_id2 == 0 || addrs[0].sa_addr == 0 ||
	    addrs[1].sa_addr == 0)
		return EINVAL;
	struct l2tp_lac_block blk = {addrs[0], m->l2tpm_tun_id, m->l2tpm_sess_id, addrs[1],
				     m->l2tpm_tun_id2, m->l2tpm_sess_id2};
	// Starts at 0 so that the log line at the end has a defined value when no hook set it.
	uint32_t ack = 0;
	int e;
	if (op == RTM_ADD) {
		uint8_t key[L2TP_LONG_KEY_BYTES];
		uint16_t plen;
		l2tp_build_l2tp_long_route_prefix(&addrs[0], &addrs[1], m->l2tpm_tun_id,
						  m->l2tpm_sess_id, key, &plen);
		e = lac_add(m, ifl, &blk, key, &ack);
	} else {
		e = lac_delete(m, ifl, &ack);
	}
	kern_log(LOG_DEBUG, "%s returning err = %d rt_add_ack_index = 0x%x \n",
		 "l2tp_lac_session_request", e, ack);
	return e;
}

// LAC and LNS adds ask for an acknowledgement when there is room for one.
static void ack_step(routecb_t *rtcb, int op, const char *kind)
{
	// For a delete the flag stays 0, as rts_l2tpmproc left it.
	if (op != RTM_ADD)
		return;
	// A kernel without the check function counts as having room; with it, a return of 0 means
	// room.
	bool room = kuackmem_ackentry_alloc_check == nullptr || kuackmem_ackentry_alloc_check() == 0;
	rtcb->rtcb_ack_req = room ? 1 : 0;
	if (room)
		kern_log(LOG_DEBUG,
			 "%s ack memory available for %s route addition so setting ack_requested to "
			 "true\n",
			 "rts_l2tpmproc", kind);
	else
		kern_log(LOG_DEBUG,
			 "%s ack memory not available for %s route addition so setting "
			 "ack_requested to false\n",
			 "rts_l2tpmproc", kind);
}

static int rts_l2tp_lac_sessionmproc(struct l2tp_msg *m, const struct l2tp_sa addrs[2],
				     routecb_t *rtcb)
{
	// The flag is settled before the request runs, because the request is what adds the route.
	ack_step(rtcb, m->l2tpm_hdr.rtm_op, "lac");
	return l2tp_lac_session_request(m, addrs);
}

static int rts_l2tp_lns_sessionmproc(struct l2tp_msg *m, const struct l2tp_sa addrs[2],
				     routecb_t *rtcb)
{
	ack_step(rtcb, m->l2tpm_hdr.rtm_op, "lns");
	return l2tp_lns_session_request(m, addrs);
}

static int dispatch(struct l2tp_msg *m, struct l2tp_sa addrs[2], const char *name,
		    struct mbuf **reply, routecb_t *rtcb)
{
	switch (m->l2tpm_hdr.rtm_subtype) {
	case L2TP_SUB_GLOBAL:
		return rts_l2tp_globalmproc(m, reply);
	case L2TP_SUB_TUN_GROUP:
		return rts_l2tp_tunnel_groupmproc(m, reply);
	case L2TP_SUB_TUNNEL:
		return rts_l2tp_tunnelmproc(m, addrs, name, reply);
	case L2TP_SUB_SESSION:
		return rts_l2tp_sessionmproc(m, addrs, reply);
	case L2TP_SUB_LAC:
		return rts_l2tp_lac_sessionmproc(m, addrs, rtcb);
	// Only LNS reaches this: rts_l2tpmproc has already refused subtypes outside 1 to 6.
	default:
		return rts_l2tp_lns_sessionmproc(m, addrs, rtcb);
	}
}

// Checks the header, copies the message to the stack, reads the addresses and name behind it, then
// dispatches by subtype with the request installed for rtcb.
int rts_l2tpmproc(struct mbuf *mb, struct mbuf **reply, routecb_t *rtcb)
{
	auto *h = mtod(mb, const struct rts_legacy_hdr *);
	if (int e = rts_feature_len_check_whole(h, L2TP_MSG_VERSION, L2TP_HDRLEN))
		return e;
	// The handlers work on this copy and not on the mbuf. A reply is written from it, and it stays
	// intact whatever buffer that reply uses.
	struct l2tp_msg m;
	memset(&m, 0, sizeof(m));
	uint32_t n = h->rtm_msglen < sizeof(m) ? h->rtm_msglen : (uint32_t)sizeof(m);
	m_copydata(mb, 0, (int)n, (caddr_t)&m);
	int sub = m.l2tpm_hdr.rtm_subtype, op = m.l2tpm_hdr.rtm_op;
	kern_log(LOG_DEBUG, "%s: op %d, subtype %d", "rts_l2tpmproc", op, sub);
	// The address family is required of every subtype, including global entries and groups, which
	// carry no address.
	if (sub < L2TP_SUB_TUNNEL || sub > L2TP_SUB_LNS || m.l2tpm_af != L2TP_AF_INET)
		return EINVAL;
	// Session messages serve adds and deletes only.
	if (sub >= L2TP_SUB_LAC && op != RTM_ADD && op != RTM_DELETE)
		return EOPNOTSUPP;
	struct l2tp_sa addrs[2];
	char name[L2TP_IFNAME_MAX] = {};
	memset(addrs, 0, sizeof addrs);
	// Global entries and groups have nothing behind the header that is read here.
	if (sub <= L2TP_SUB_SESSION || sub >= L2TP_SUB_LAC)
		if (int e = read_tail(mb, h, &m, addrs, name))
			return e;
	struct rts_feature_req q;
	// Paired with rts_feature_req_leave below. There must be no return in between, which is why
	// the result is kept in r.
	rts_feature_req_install(&q, rtcb, L2TP_MSG_TYPE, op);
	// Cleared for each request, so a flag from an earlier one does not linger; ack_step may set it
	// again.
	rtcb->rtcb_ack_req = 0;
	int r = dispatch(&m, addrs, name, reply, rtcb);
	rts_feature_req_leave(&q);
	return r;
}

// Takes every object down with its replication record (tests start over).
void l2tp_clear(void)
{
	if (l2tp_global_root == nullptr)
		return;
	// Each pass removes the first node, so asking for the first again moves the loop forward until
	// the tree is empty. The root itself is kept for later requests.
	while (struct l2tp_global *g = global_of(patricia_find_next(l2tp_global_root, nullptr))) {
		struct patricia_root *gr = g->l2tp_global_tun_group_cfg_root;
		while (struct l2tp_tun_group *t = group_of(patricia_find_next(gr, nullptr))) {
			// The tunnels go first, because they point to this group and their tree is deleted
			// below.
			l2tp_clear_tunnels(t->l2tp_tun_cfg_root);
			// An empty copy: the records are detached with delete data of length 0.
			struct l2tp_del_copy none = {};
			rts_l2tp_tun_group_ifstate_detach_copy(t, &none);
			patricia_delete(gr, &t->l2tp_tun_group_node);
			patricia_root_delete(t->l2tp_tun_cfg_root);
			blob_free(t->l2tp_tun_group_cfg);
			free(t, M_L2TP);
		}
		struct l2tp_del_copy none = {};
		rts_l2tp_global_ifstate_detach_copy(g, &none);
		patricia_delete(l2tp_global_root, &g->l2tp_global_node);
		patricia_root_delete(gr);
		blob_free(g->l2tp_global_cfg);
		free(g, M_L2TP);
	}
}

// --- The asynchronous report (type 57) --------------------------------------------------

uint32_t rts_l2tp_async_mlen(uint32_t len)
{
	// The length is cut to 16 bits and rounded up to a multiple of 4: 5 bytes of data give 28 + 8
	// = 36, and none give 28.
	return L2TP_ASYNC_HDRLEN + ((len & 0xffff) + 3) / 4 * 4;
}

uint32_t rts_l2tp_async_mput(int op, uint32_t seq, const void *data, uint32_t len, void *buf)
{
	// The same cut as in rts_l2tp_async_mlen, so the bytes copied below fit the total.
	len &= 0xffff;
	uint32_t total = rts_l2tp_async_mlen(len);
	auto *b = (uint8_t *)buf;
	memset(b, 0, L2TP_ASYNC_HDRLEN);
	auto *h = (struct rts_legacy_hdr *)b;
	h->rtm_version = L2TP_ASYNC_VERSION;
	h->rtm_type = L2TP_ASYNC_TYPE;
	h->rtm_op = (uint8_t)op;
	h->rtm_seq = seq;
	h->rtm_hdrlen = L2TP_ASYNC_HDRLEN;
	h->rtm_msglen = total;
	// The data's exact length, without padding, goes into the last word of the header; the total
	// alone would not tell 5 bytes from 8.
	memcpy(b + 24, &len, 4);
	// Clears the last word before the data is copied over it. With 5 bytes the word at 32 is
	// zeroed, the data fills 28 to 32, and the padding at 33 to 35 stays zero.
	if (total > L2TP_ASYNC_HDRLEN)
		memset(b + total - 4, 0, 4);
	// With no data the pointer is not touched, so it may be null.
	if (len != 0)
		memcpy(b + L2TP_ASYNC_HDRLEN, data, len);
	return total;
}

// Builds one report for one listener; the event number becomes the message's operation and the
// sequence number is 0.
int rts_l2tp_reporter(void *list, int event, const void *data, uint32_t len)
{
	uint32_t total = rts_l2tp_async_mlen(len);
	return rts_feature_fixed_report((struct rts_ring *)list, L2TP_ASYNC_TYPE, total,
					"rts_l2tp_reporter", RTS_OBJ_NONE, nullptr,
					[&](void *b) {
						return rts_l2tp_async_mput(event, 0, data, len, b);
					});
}

void rts_l2tp_report(int event, const void *data, uint32_t len)
{
	static const struct rts_feature_array a = {"rts_l2tp_listeners", &rts_l2tp_listeners,
						   rts_l2tp_reporters, RTS_FEV_ADD, 0};
	rts_feature_report(&a, event, [&](const struct rts_feature_pair &lp) {
		// The callback is stored without its type and cast back here, so each entry in
		// rts_l2tp_reporters must have the signature of rts_l2tp_reporter.
		return ((int (*)(void *, int, const void *, uint32_t))lp.callback)(lp.arg, event, data,
										  len);
	});
}

} // extern "C"
