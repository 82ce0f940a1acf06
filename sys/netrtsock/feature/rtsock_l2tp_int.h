#pragma once
// Helpers the L2TP request sources share: blobs in and out of the
// daemon's memory and the replies to reads (rtsock_l2tp_obj.cc).

#include "netrtsock/feature/rtsock_l2tp.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace l2tp {

inline void *user(uint32_t addr)
{
	return (void *)(uintptr_t)addr;
}

int blob_in(const struct l2tp_msg *m, uint32_t max, bool wait, void **out);
void blob_free(void *b);
void fill_hdr(void *buf, int op, uint32_t seq, int subtype);
// A 16-byte IPv4 socket address in network order from host-order values.
void put_sa(void *at, uint32_t addr, uint16_t port);
bool bad_op(int op);

// Copy first, then look up and swap: the blob's copy may sleep.
template <class Find, class Swap>
int change_blob(struct l2tp_msg *m, uint32_t max, Find find, Swap swap)
{
	if (m->l2tpm_cfg_len > max)
		return E2BIG;
	void *blob;
	if (int e = blob_in(m, max, true, &blob))
		return e;
	if (!find()) {
		blob_free(blob);
		return ENOENT;
	}
	swap(blob, m->l2tpm_cfg_len);
	return 0;
}

// A read's reply in place of the request: the blob to the daemon's
// buffer, then the object's message over the request's bytes.
template <class Put>
int reply_with(struct mbuf **reply, const struct l2tp_msg *req, const void *blob,
	       uint32_t bloblen, uint32_t len, const char *fn, Put put)
{
	if (req->l2tpm_cfg_len < bloblen)
		return E2BIG;
	struct mbuf *r = rts_getbuf(len, *reply, M_NOWAIT);
	if (r == nullptr)
		return ENOBUFS;
	*reply = r;
	if (int e = copyout(blob, user(req->l2tpm_cfg_ptr), bloblen))
		return e;
	void *b = mtod(r, void *);
	memcpy(b, req, len < sizeof(*req) ? len : sizeof(*req));
	if (put(b) != len)
		panic("%s length did not match", fn);
	return -1;
}

// A delete's data, copied before the delete looks anything up: the copy
// may sleep, and the object it names could go meanwhile. Whatever the
// detach did not take is freed with the guard.
struct del_data {
	struct l2tp_del_copy c = {0, nullptr};
	~del_data() { l2tp_del_copy_free(&c); }
	int copy_in(const struct l2tp_msg *m, const char *fn)
	{
		if (m->l2tpm_hdr.rtm_op != RTM_DELETE)
			return 0;
		if (m->l2tpm_cfg_len > L2TP_CFG_MAX)
			return E2BIG;
		l2tp_del_copy_in(fn, m->l2tpm_cfg_len, m->l2tpm_cfg_ptr, &c);
		return 0;
	}
};

// The objects of tree nodes, null for none.
inline struct l2tp_global *global_of(struct patnode *n)
{
	return n != nullptr ? PATNODE_TO_STRUCT(struct l2tp_global, l2tp_global_node, n) : nullptr;
}

inline struct l2tp_tun_group *group_of(struct patnode *n)
{
	return n != nullptr ? PATNODE_TO_STRUCT(struct l2tp_tun_group, l2tp_tun_group_node, n)
			    : nullptr;
}

// get-next in a tree: the node after the key, or the first when the key
// names none.
inline struct patnode *next_of(struct patricia_root *r, uint16_t keylen, const void *key)
{
	struct patnode *n = patricia_get(r, keylen, key);
	return n != nullptr ? patricia_find_next(r, n) : patricia_find_next(r, nullptr);
}

} // namespace l2tp
