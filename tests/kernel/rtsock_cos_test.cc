// Class-of-service reports on the machine: a routing socket listening on
// list 16 hears what kernel code creates, changes and deletes; the
// writing socket alone, not asking for its own messages, costs nothing.

#include "sys/ktest.h"

#include "net/if/if_var.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/feature/rtsock_cos.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "vm/uma.h"

extern "C" void uma_zone_sumstat(uma_zone_t z, int *cachefreep, u_int64_t *allocsp,
				 u_int64_t *freesp);

namespace {

int kc_read(struct socket *so, uint8_t *buf, int len)
{
	if (so->so_rcv.sb_chain == nullptr)
		return -1;
	struct iovec iov = {buf, (size_t)len};
	struct uio u{};
	u.uio_iov = &iov;
	u.uio_iovcnt = 1;
	u.uio_resid = len;
	u.uio_segflg = UIO_SYSSPACE;
	u.uio_rw = UIO_READ;
	u.uio_td = curthread;
	int flags = 0;
	if (so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, &u, nullptr, nullptr, &flags) != 0)
		return -1;
	return len - u.uio_resid;
}

uint64_t mbufs_made()
{
	uint64_t total = 0;
	uma_zone_t zones[] = {zone_mbuf, zone_clust, zone_pack};
	for (uma_zone_t z : zones) {
		u_int64_t a = 0;
		if (z != nullptr)
			uma_zone_sumstat(z, nullptr, &a, nullptr);
		total += a;
	}
	return total;
}

struct Heard {
	int len, type, op;
	uint32_t seq;
	uint8_t body[64];
};

Heard kc_next(struct socket *so)
{
	uint8_t buf[512];
	Heard h{};
	h.len = kc_read(so, buf, sizeof(buf));
	if (h.len >= 24) {
		auto *hd = (struct rts_legacy_hdr *)buf;
		h.type = hd->rtm_type;
		h.op = hd->rtm_op;
		h.seq = hd->rtm_seq;
		memcpy(h.body, buf + 24, sizeof(h.body) < (size_t)h.len - 24 ? sizeof(h.body) : (size_t)h.len - 24);
	}
	return h;
}

} // namespace

KTEST(rtsock_cos_reports_on_list_16)
{
	mtx_lock(&Giant);
	struct socket *so = nullptr;
	KT_REQUIRE(socreate(AF_ROUTE_RTS, &so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) == 0);
	auto *rtcb = (routecb_t *)so->so_pcb;
	uint64_t flags = 1ULL << RTS_COS_LIST;
	KT_CHECK_EQ(so_setsockopt(so, AF_ROUTE_RTS, ROUTE_FLAGS, &flags, sizeof(flags)), 0);
	KT_CHECK_EQ(rts_cos_class_listeners, 1u);
	KT_CHECK_EQ(rts_cos_global_listeners, 1u);

	// A classifier table with three entries, added, then deleted.
	uint8_t buf[64] = {};
	auto *cm = (struct cos_class_msg *)buf;
	cm->tableid = 33;
	cm->table_type = 4;
	cm->num_entries = 3;
	cos_class_table_t *t = nullptr;
	KT_REQUIRE(rts_cos_create_class_table(cm, &t) == 0);
	uint32_t seq = rtcb->rtcb_seq;
	KT_CHECK_EQ(rts_cos_class_attach(nullptr, 33, 4, 3, t), 0);
	Heard h = kc_next(so);
	KT_CHECK_EQ(h.len, 60);
	KT_CHECK_EQ(h.type, RTS_COS_CLASS);
	KT_CHECK_EQ(h.op, 1);
	KT_CHECK_EQ(h.seq, seq + 1);   // the writer's 0, stamped on delivery
	uint16_t id;
	memcpy(&id, h.body + 12, 2);
	KT_CHECK_EQ(id, 33);
	KT_CHECK_EQ(rts_cos_class_detach(nullptr, 33, 4, 3, t), 0);
	rts_cos_delete_class_table(33);
	h = kc_next(so);
	KT_CHECK_EQ(h.op, 3);
	KT_CHECK_EQ(h.seq, seq + 2);

	// A policer of an interface: change and delete.
	ifl_t ifl{};
	ifl.ifl_index = 4000;
	struct cos_polshape_msg pm{};
	pm.bwidth = 1000;
	pm.burst = 20;
	cos_policer_t *p = nullptr;
	KT_REQUIRE(rts_cos_create_policer_table(&ifl, &pm, &p) == 0);
	KT_CHECK_EQ(rts_cos_policer_change(p, &ifl), 0);
	h = kc_next(so);
	KT_CHECK_EQ(h.len, 44);
	KT_CHECK_EQ(h.type, RTS_COS_POLICER);
	KT_CHECK_EQ(h.op, 2);
	uint32_t word;
	memcpy(&word, h.body + 8, 4);
	KT_CHECK_EQ(word, 4000u);
	KT_CHECK_EQ(rts_cos_policer_detach(p, &ifl), 0);
	rts_cos_delete_policer_table(4000);
	KT_CHECK(rts_cos_get_cosinfo(4000) == nullptr);
	h = kc_next(so);
	KT_CHECK_EQ(h.op, 3);

	// The global container: its change, then the bare delete.
	uint8_t gbuf[64] = {};
	auto *gm = (struct cos_global_msg *)gbuf;
	gm->table_len = 12;
	gm->num_entries = 1;
	KT_REQUIRE(rts_cos_create_global(gm) == 0);
	KT_CHECK_EQ(rts_cos_global_report(2, cos_global_cont), 0);
	h = kc_next(so);
	KT_CHECK_EQ(h.len, 52);
	KT_CHECK_EQ(h.type, RTS_COS_GLOBAL);
	KT_CHECK_EQ(h.op, 2);
	rts_cos_clear_global();
	KT_CHECK(cos_global_cont == nullptr);
	h = kc_next(so);
	KT_CHECK_EQ(h.len, 40);
	KT_CHECK_EQ(h.op, 3);

	// The info delete.
	KT_CHECK_EQ(rts_cos_info_report(3, 0x1234), 0);
	h = kc_next(so);
	KT_CHECK_EQ(h.len, 28);
	memcpy(&word, h.body, 4);
	KT_CHECK_EQ(word, 0x1234u);

	// Serving this socket's own request: nothing is built or counted.
	rts_feature_req q;
	rts_feature_req_install(&q, rtcb, RTS_COS_INFO, 3);
	seq = rtcb->rtcb_seq;
	uint64_t before = mbufs_made();
	KT_CHECK_EQ(rts_cos_info_report(3, 1), 0);
	KT_CHECK_EQ(mbufs_made(), before);
	KT_CHECK_EQ(rtcb->rtcb_seq, seq);
	rtcb->rtcb_echo_types = 1ULL << RTS_COS_INFO;
	KT_CHECK_EQ(rts_cos_info_report(3, 2), 0);
	rts_feature_req_leave(&q);
	rtcb->rtcb_echo_types = 0;
	h = kc_next(so);
	KT_CHECK_EQ(h.type, RTS_COS_INFO);
	KT_CHECK_EQ(kc_read(so, buf, sizeof(buf)), -1);

	flags = 0;
	KT_CHECK_EQ(so_setsockopt(so, AF_ROUTE_RTS, ROUTE_FLAGS, &flags, sizeof(flags)), 0);
	KT_CHECK_EQ(rts_cos_class_listeners, 0u);
	soclose(so);
	mtx_unlock(&Giant);
}
