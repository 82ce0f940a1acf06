// System configuration (type 48, ifstate 21): one global record whose nine
// per-client flag sets tell each replication client which kernel-wide
// forwarding settings changed since it last looked; the type-48 requests
// are accepted and do nothing.

#include "netrtsock/feature/rtsock_modfam.h"

#include "idl/idl_gen.h"
#include "netrtsock/core/rtsock_msg.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"

static_assert(sizeof(rts_sysconf_msg) == 100, "rts_sysconf_msg record");
static_assert(offsetof(struct rts_sysconf_ifstate, sci_kinds) == sizeof(struct ifstate));
static_assert(offsetof(struct rts_sysconf_ifstate, sci_maps) ==
	      offsetof(struct rts_sysconf_ifstate, sci_kinds) +
		  offsetof(struct ifs_flag_block, ifb_maps));

extern "C" {

struct sysconfig_t sysconfig;

// Per-client set storage is allocated waiting, as the record is, before
// the record is queued (the library would also allocate a missing set on
// the first change that marks it).
int rts_feature_sets_alloc(ifs_client_map *maps, int n, int type)
{
	if (ifs_type_inline(type))
		return 0;
	size_t words = ifs_map_words() ? ifs_map_words() : 1;
	for (int i = 0; i < n; i++)
		maps[i].icm_words =
		    (uint64_t *)malloc(words * sizeof(uint64_t), M_IFSTATE, M_WAITOK | M_ZERO);
	return 0;
}

void rts_feature_sets_free(ifs_client_map *maps, int n, int type)
{
	if (ifs_type_inline(type))
		return;
	for (int i = 0; i < n; i++) {
		free(maps[i].icm_words, M_IFSTATE);
		maps[i].icm_words = nullptr;
	}
}

int rts_sysconf_ifstate_attach(void)
{
	auto *r = (struct rts_sysconf_ifstate *)malloc(sizeof(struct rts_sysconf_ifstate),
						       M_IFSTATE, M_WAITOK | M_ZERO);
	rts_feature_sets_alloc(r->sci_maps, RTS_SYSCONF_SETS, RTS_SYSCONF_IFSTATE_TYPE);
	void *tail = nullptr;
	int e = rts_ifstate_new(&r->sci_ifs, RTS_SYSCONF_IFSTATE_TYPE, &sysconfig.sc_ifstate,
				&tail, 0, 0);
	if (e != 0) {
		rts_feature_sets_free(r->sci_maps, RTS_SYSCONF_SETS, RTS_SYSCONF_IFSTATE_TYPE);
		free(r, M_IFSTATE);
	}
	return e;
}

// The stamp is the changing thread's own process, its pid and the pid's
// low byte; a thread without a process stamps pid 0 and sender 1. A
// setting changed before the record exists (early boot) has nothing to
// mark: the start-up entry marks every set once it has made the record.
void rts_sysconf_ifstate_change(int bits)
{
	if (sysconfig.sc_ifstate == nullptr)
		return;
	void *tail = nullptr;
	rts_ifstate_chg(sysconfig.sc_ifstate, &tail, (uint32_t)bits);
	struct ifstate *ifs = sysconfig.sc_ifstate;
	struct proc *p = curthread != nullptr ? curthread->td_proc : nullptr;
	if (p == nullptr) {
		ifs->rts_ifs_pid = 0;
		ifs->rts_ifs_rtsid = 1;
	} else {
		ifs->rts_ifs_pid = (uint32_t)p->p_pid;
		ifs->rts_ifs_rtsid = (uint8_t)p->p_pid;
	}
}

void *rts_sysconf_get_handle(struct ifstate *ifs, int kind)
{
	if (kind != IFS_HANDLE_FLAGS)
		return nullptr;
	return &((struct rts_sysconf_ifstate *)ifs)->sci_kinds;
}

static int rts_sysconf_ifstate_info(struct ifstate **, void *, void *)
{
	return 0;
}

static void rts_sysconf_log(struct ifstate *, const char *tag, char *buf, int size, int)
{
	snprintf(buf, size, "%s  SYSCONF:\n", tag);
}

static const struct ifstate_methods rts_sysconf_methods = {
    nullptr, nullptr, nullptr, nullptr, rts_sysconf_ifstate_info, nullptr,
    rts_sysconf_get_handle, rts_sysconf_log, nullptr};

int rts_sysconfmproc(void *body, struct mbuf **, routecb_t *rtcb)
{
	auto *m = (const rts_sysconf_msg *)body;
	int op = m->sc_hdr.rtm_op;
	struct rts_feature_req q;
	rts_feature_req_install(&q, rtcb, RTS_SYSCONF_MSG_TYPE, op);
	int error = op == RTM_ADD || op == RTM_CHANGE ? 0 : EOPNOTSUPP;
	rts_feature_req_leave(&q);
	return error;
}

int rts_sysconf_mput(int op, uint32_t seq, struct mbuf **chain)
{
	struct mbuf *c = nullptr;
	auto *b = (rts_sysconf_msg *)rtsm_mbuf_alloc(&c, sizeof(rts_sysconf_msg), 0, 1);
	if (b == nullptr)
		return ENOBUFS;
	memset(b, 0, sizeof(*b));
	b->sc_hdr.rtm_version = RTS_SYSCONF_VERSION;
	b->sc_hdr.rtm_type = RTS_SYSCONF_MSG_TYPE;
	b->sc_hdr.rtm_op = (uint8_t)op;
	b->sc_hdr.rtm_msglen = sizeof(*b);
	b->sc_hdr.rtm_seq = seq;
	rtsm_list_append(chain, c);
	return 0;
}

void rts_sysconf_ifstate_init(const void *)
{
	rts_feature_ifstate_register(RTS_SYSCONF_IFSTATE_TYPE, &rts_sysconf_methods,
				     RTS_SYSCONF_SETS);
	if (rts_sysconf_ifstate_attach() != 0)
		panic("%s: no record for the system configuration", "rts_sysconf_ifstate_init");
	for (int i = 0; i < RTS_SYSCONF_SETS; i++)
		rts_sysconf_ifstate_change(1 << i);
}

} // extern "C"

SYSINIT(rts_sysconf_ifstate, RTS_FEATURE_IFSTATE_STEP, RTS_FEATURE_IFSTATE_ORDER,
	rts_sysconf_ifstate_init, nullptr);
