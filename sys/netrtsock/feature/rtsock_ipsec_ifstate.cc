// Replication of the security module's associations (ifstate type 23):
// each client receives the association as its type-41 message, or the
// delete from the identity saved at a freezing change or at the detach.

#include "netrtsock/feature/rtsock_modfam.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"

#include "net/if/if_var.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

struct rts_sadb_ifstate *rec_of(struct ifstate *ifs)
{
	return (struct rts_sadb_ifstate *)ifs;
}

struct rts_sadb_assoc *assoc_of(struct ifstate **slot)
{
	if (slot == nullptr || *slot == nullptr)
		return nullptr;
	return (struct rts_sadb_assoc *)((char *)slot - offsetof(struct rts_sadb_assoc, sa_ifstate));
}

void stamp(struct ifstate *ifs)
{
	ifs->rts_ifs_pid = (uint32_t)rts_ifstate_sender_pid();
	ifs->rts_ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

void copy_addr(uint8_t *to, const uint8_t *sa)
{
	if (sa != nullptr)
		memcpy(to, sa, sa[0] < 16 ? sa[0] : 16);
}

// The unit and device an association is bound to, 0 without a family.
void bound(const struct rts_sadb_assoc *sa, uint16_t *ifd, uint8_t *slot, uint32_t *ifl)
{
	*ifd = 0;
	*slot = 0;
	*ifl = 0;
	const iff_t *f = sa->sa_iff;
	if (f == nullptr || f->iff_ifl == nullptr)
		return;
	*ifl = f->iff_ifl->ifl_index;
	if (const ifd_t *d = f->iff_ifl->ifl_dev) {
		*ifd = d->ifd_index;
		*slot = d->ifd_media.ifm_slot;
	}
}

void save_ident(struct rts_sadb_ifstate *r, const struct rts_sadb_assoc *sa)
{
	r->sai_ident = rts_sadb_alloc_del_ident(sa);
	r->sai_saved = 1;
	if (sa->sa_direction == 1)
		r->sai_dir1 = 0;
}

int rts_sadbasyncdelmsg(void *info, void *owner)
{
	const struct rts_sadb_ident *id = rec_of(IFS_FROM_INFO(info))->sai_ident;
	static const struct rts_sadb_ident none = {};
	if (id == nullptr)
		id = &none;
	uint32_t len = rts_sadbdelmlen(id);
	struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
	if (m == nullptr)
		return ENOBUFS;
	if (rts_sadbdelmput(id, mtod(m, void *)) != len)
		panic("rts_sadbdelmput length mismatch");
	return rts_feature_deliver_fixed(m, info, owner);
}

int rts_sadbasyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	if (op == RTM_DELETE)
		return rts_sadbasyncdelmsg(info, owner);
	const struct rts_sadb_assoc *sa = assoc_of(slot);
	if (sa == nullptr)
		return EINVAL;
	uint32_t len = rts_sadbmlen(sa, 0);
	struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
	if (m == nullptr)
		return ENOBUFS;
	if (rts_sadbmput(op, 0, sa, mtod(m, void *), 0) != len)
		panic("rts_sadbmput length mismatch");
	return rts_feature_deliver_fixed(m, info, owner);
}

// An association is ordered behind the add of the family it is bound to.
struct ifstate *rts_sadb_get_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	const struct rts_sadb_assoc *sa = assoc_of(slot);
	if (sa == nullptr || sa->sa_iff == nullptr || sa->sa_iff->iff_ifstate == nullptr)
		return nullptr;
	return rts_ifstate_chk_if_interesting(cl, sa->sa_iff->iff_ifstate, 1);
}

void rts_sadb_ifstate_free(struct ifstate *ifs)
{
	struct rts_sadb_ifstate *r = rec_of(ifs);
	free(r->sai_ident, M_IFSTATE);
	rts_feature_sets_free(&r->sai_ack, 1, RTS_SADB_IFSTATE_TYPE);
	free(r, M_IFSTATE);
}

int rts_sadb_ifstate_info(struct ifstate **slot, void *info, void *out)
{
	if (out == nullptr)
		return 60;
	uint8_t b[60] = {};
	struct rts_sadb_ifstate *r = rec_of(IFS_FROM_INFO(info));
	memcpy(b + 8, &r->sai_word, 2);
	uint16_t ifd = 0, idx = 0;
	uint32_t ifl = 0, spi = 0, w64 = 0;
	uint8_t dir = 0, b72 = 0, fpc = 0;
	const char *name = nullptr;
	if (const struct rts_sadb_assoc *sa = assoc_of(slot)) {
		bound(sa, &ifd, &fpc, &ifl);
		spi = sa->sa_spi, w64 = sa->sa_w64, idx = sa->sa_idx;
		dir = sa->sa_direction, b72 = sa->sa_b72, name = sa->sa_name;
	} else if (const struct rts_sadb_ident *id = r->sai_ident) {
		ifd = id->si_ifd_index, ifl = id->si_ifl_index, spi = id->si_spi;
		w64 = id->si_w64, idx = id->si_idx, dir = id->si_direction, b72 = id->si_b72;
		name = id->si_name;
	}
	memcpy(b, &ifd, 2);
	memcpy(b + 4, &ifl, 4);
	memcpy(b + 12, &spi, 4);
	memcpy(b + 16, &w64, 4);
	memcpy(b + 20, &idx, 2);
	b[22] = dir;
	b[23] = b72;
	if (name != nullptr)
		strncpy((char *)b + 24, name, 32);
	memcpy(out, b, sizeof b);
	return 60;
}

void rts_sadb_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	const struct rts_sadb_assoc *sa = assoc_of(ifs->rts_ifs_ptr);
	const struct rts_sadb_ident *id = rec_of(ifs)->sai_ident;
	if (sa != nullptr)
		snprintf(buf, size, "%s  SADB: idx %d spi  %d name %s direction %d satype %d\n", tag,
			 sa->sa_idx, (int)sa->sa_spi, sa->sa_name != nullptr ? sa->sa_name : "",
			 sa->sa_direction, sa->sa_satype);
	else if (id != nullptr)
		snprintf(buf, size, "%s  SADB: idx %d spi  %d name %s direction %d satype %d\n", tag,
			 id->si_idx, (int)id->si_spi, id->si_name, id->si_direction, id->si_satype);
	else
		snprintf(buf, size, "%s  SADB:\n", tag);
}

void *rts_sadb_get_handle(struct ifstate *, int)
{
	return nullptr;
}

} // namespace

extern "C" {

const struct ifstate_methods rts_sadb_methods = {
    rts_sadbasyncmsg, rts_sadb_get_parent, nullptr, rts_sadb_ifstate_free,
    rts_sadb_ifstate_info, nullptr, rts_sadb_get_handle, rts_sadb_log, nullptr};

struct rts_sadb_ident *rts_sadb_alloc_del_ident(const struct rts_sadb_assoc *sa)
{
	auto *id = (struct rts_sadb_ident *)malloc(sizeof(struct rts_sadb_ident), M_IFSTATE,
						   M_WAITOK | M_ZERO);
	id->si_spi = sa->sa_spi;
	id->si_w64 = sa->sa_w64;
	id->si_idx = sa->sa_idx;
	id->si_direction = sa->sa_direction;
	id->si_b72 = sa->sa_b72;
	id->si_b54 = sa->sa_b54;
	id->si_satype = sa->sa_satype;
	bound(sa, &id->si_ifd_index, &id->si_fpc_slot, &id->si_ifl_index);
	copy_addr(id->si_addr1, sa->sa_addr1);
	copy_addr(id->si_addr2, sa->sa_addr2);
	if (sa->sa_name != nullptr)
		strncpy(id->si_name, sa->sa_name, RTS_SADB_NAME_MAX);
	return id;
}

int rts_sadb_ifstate_attach(struct rts_sadb_assoc *sa)
{
	auto *r = (struct rts_sadb_ifstate *)malloc(sizeof(struct rts_sadb_ifstate), M_IFSTATE,
						    M_WAITOK | M_ZERO);
	rts_feature_sets_alloc(&r->sai_ack, 1, RTS_SADB_IFSTATE_TYPE);
	void *tail = nullptr;
	if (int e = rts_ifstate_new(&r->sai_ifs, RTS_SADB_IFSTATE_TYPE, &sa->sa_ifstate, &tail, 0,
				    0)) {
		rts_feature_sets_free(&r->sai_ack, 1, RTS_SADB_IFSTATE_TYPE);
		free(r, M_IFSTATE);
		return e;
	}
	stamp(&r->sai_ifs);
	for (uint16_t &s : r->sai_slots)
		s = 0xffff;
	r->sai_dir1 = sa->sa_direction == 1;
	return 0;
}

void *rts_sadb_ifstate_change(struct rts_sadb_assoc *sa, uint32_t flags)
{
	if (flags >= 4)
		kern_log(LOG_ERR, "%s: Unexpected flags 0x%x\n", "rts_sadb_ifstate_change", flags);
	struct rts_sadb_ifstate *r = rec_of(sa->sa_ifstate);
	void *tail = nullptr;
	rts_ifstate_chg(sa->sa_ifstate, &tail, 0);
	if (!(flags & 1))
		return tail;
	if (r->sai_ident != nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "sadb_ident->del_ident == NULL",
		      __FILE__, __LINE__);
	save_ident(r, sa);
	return r->sai_ident;
}

int rts_sadb_ifstate_detach(struct rts_sadb_assoc *sa)
{
	struct ifstate *ifs = sa->sa_ifstate;
	if (ifs == nullptr)
		return ENOENT;
	struct rts_sadb_ifstate *r = rec_of(ifs);
	stamp(ifs);
	if (r->sai_ident == nullptr)
		save_ident(r, sa);
	if (sa->sa_direction == 1)
		r->sai_dir1 = 0;
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	return 0;
}

void rts_ipsec_ifstate_init(const void *)
{
	rts_feature_ifstate_register(RTS_SADB_IFSTATE_TYPE, &rts_sadb_methods, 0);
}

} // extern "C"

SYSINIT(rts_ipsec_ifstate, RTS_FEATURE_IFSTATE_STEP, RTS_FEATURE_IFSTATE_ORDER,
	rts_ipsec_ifstate_init, nullptr);
