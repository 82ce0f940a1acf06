// LACP on the wire (tests/kernel/lacp_wire.py): fxp0 and fxp1 become the
// member links of an aggregate running the kernel's own LACP against a
// partner the host runs on the two taps (scapy's LACP encoder). Both
// links must reach collecting and distributing; when the host pulls
// tap1, that member must leave within the short timeout while fxp0 stays.
// Then user space takes LACP over: a rawif socket of protocol 5 reads
// the partner's LACPDUs without their Ethernet header, and the kernel
// sends none of its own.

#include "dev/fxp/if_fxp.h"
#include "net/link/if_agg.h"
#include "net/if/if_attach.h"
#include "net/link/if_ether.h"
#include "net/link/raw_if.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"

MALLOC_DECLARE(M_IFDEVICE);
MALLOC_DECLARE(M_SONAME);

namespace {

template <typename F> bool wait_secs(int secs, F cond)
{
	for (int i = 0; i < secs * 10 && !cond(); i++)
		pause("lacpw", hz / 10 > 0 ? hz / 10 : 1);
	return cond();
}

bool member_up(ifd_t *ifd)
{
	struct fxp_ifd_req freq = {};
	if (fxp_ifdconfig(ifd, 2, &freq) != 0)
		return false;
	wait_secs(10, [&] { return !(ifd->ifd_devflags & FXP_IFD_LINKDOWN); });
	struct ether_ifl_req lreq = {};
	ifl_t *ifl = nullptr;
	return ether_iflconfig(ifd, nullptr, 1, &lreq, &ifl) == 0;
}

bool distributing(struct agg_port *p) { return p->ap_mux_state == LACP_MUX_COLL_DIST; }

// One record of a rawif socket: its bytes and the unit its control
// element names; -1 when nothing is queued.
int take(struct socket *so, uint8_t *buf, int len, uint32_t *unit)
{
	struct iovec iov = {buf, (size_t)len};
	struct uio u{};
	u.uio_iov = &iov;
	u.uio_iovcnt = 1;
	u.uio_resid = len;
	u.uio_segflg = UIO_SYSSPACE;
	u.uio_rw = UIO_READ;
	u.uio_td = curthread;
	struct mbuf *control = nullptr;
	struct sockaddr *from = nullptr;
	int flags = MSG_NO_WAIT;
	int e = soreceive(so, &from, &u, nullptr, &control, &flags);
	if (from != nullptr)
		free(from, M_SONAME);
	*unit = 0;
	if (control != nullptr && control->m_len >= 16)
		memcpy(unit, mtod(control, const uint8_t *) + 12, 4);
	m_freem(control);
	if (e != 0 && e != EWOULDBLOCK)
		printf("lacp-wire: soreceive %d\n", e);
	return e != 0 ? -1 : len - (int)u.uio_resid;
}

} // namespace

KTEST(lacp_wire)
{
	if (ktest_getenv("ktest.lacpwire") == nullptr)
		KT_SKIP("run by lacp_wire.py");
	ifd_t *f0 = ifd_find("fxp0", 4), *f1 = ifd_find("fxp1", 4);
	KT_REQUIRE(f0 != nullptr && f1 != nullptr);
	KT_REQUIRE(member_up(f0) && member_up(f1));
	int saved = lacp_in_userspace;
	mtx_lock(&Giant);
	auto *ae = (ifd_t *)malloc(sizeof(ifd_t), M_IFDEVICE, M_WAITOK | M_ZERO);
	strlcpy(ae->ifd_name, "ae0", sizeof ae->ifd_name);
	ae->ifd_media.ifm_slot = IFM_SLOT_NONE;
	const uint8_t *mac = ((const struct ether_lladdr_rec *)f0->ifd_lladdr_recs[0])->la_addr;
	memcpy(((struct ether_lladdr_rec *)ae->ifd_lladdr_recs[0])->la_addr, mac, 6);
	KT_REQUIRE(ether_ifattach(ae) == 0);
	memcpy(lacp_system_vars.ls_mac, mac, 6);
	lacp_system_vars.ls_sys_pri = 0x8000;
	lacp_in_userspace = 0;
	KT_REQUIRE(agg_ext_attach(ae, LACP_MODE_ACTIVE, LACP_RATE_FAST, 0x21) == 0);
	KT_REQUIRE(agg_member_join(ae, f0, 0, 0x80) == 0);
	KT_REQUIRE(agg_member_join(ae, f1, 1, 0x80) == 0);
	struct agg_port *p0 = agg_port_of(f0), *p1 = agg_port_of(f1);
	mtx_unlock(&Giant);
	int start = ticks;
	printf("lacp-wire: ready\n");

	KT_CHECK(wait_secs(30, [&] { return distributing(p0) && distributing(p1); }));
	printf("lacp-wire: distributing after %d ms, partner key %u port %u/%u\n",
	       (ticks - start) * 1000 / hz, p0->ap_partner_oper.lp_key, p0->ap_partner_oper.lp_port,
	       p1->ap_partner_oper.lp_port);
	KT_CHECK_EQ(ae->ifd_agg_ext->ae_selected, 2u);
	KT_CHECK(ae_check_if_link_up(f0) && ae_check_if_link_up(f1));
	KT_CHECK_EQ(p0->ap_stats[AGG_ST_ILLEGAL_RX] + p1->ap_stats[AGG_ST_ILLEGAL_RX], 0u);
	// Let the periodic exchange run a while before the host's turn.
	pause("lacpw", 5 * hz);
	KT_CHECK(distributing(p0) && distributing(p1));
	printf("lacp-wire: pull\n");
	int pulled = ticks;
	KT_CHECK(wait_secs(20, [&] { return !distributing(p1); }));
	printf("lacp-wire: fxp1 left after %d ms\n", (ticks - pulled) * 1000 / hz);
	KT_CHECK(distributing(p0));
	KT_CHECK(ae_check_if_link_up(f0));
	KT_CHECK(!ae_check_if_link_up(f1));

	// User space runs LACP: the kernel's machines stop, and a rawif
	// socket of protocol 5 reads the partner's LACPDUs.
	struct socket *so = nullptr;
	KT_REQUIRE(socreate(AF_RAWIF, &so, SOCK_RAW, 5, curthread->td_ucred, curthread) == 0);
	mtx_lock(&Giant);
	agg_member_leave(f0);
	agg_member_leave(f1);
	lacp_in_userspace = 1;
	KT_REQUIRE(agg_member_join(ae, f0, 0, 0x80) == 0);
	p0 = agg_port_of(f0);
	mtx_unlock(&Giant);
	uint32_t rx0 = p0->ap_stats[AGG_ST_LACP_RX];
	printf("lacp-wire: userspace\n");
	uint8_t pdu[200];
	uint32_t unit = 0;
	int n = -1;
	// The condition is tested once more after the loop: keep what came.
	wait_secs(10, [&] { return n >= 0 || (n = take(so, pdu, sizeof pdu, &unit)) >= 0; });
	printf("lacp-wire: rawif record of %d bytes for unit %u\n", n, unit);
	KT_CHECK_EQ(n, LACP_PDU_LEN);
	KT_CHECK_EQ(pdu[0], 1);
	const uint8_t partner[6] = {0x02, 0x00, 0x00, 0x00, 0xaa, 0x01};
	KT_CHECK(memcmp(pdu + 6, partner, 6) == 0);
	ifl_t *u0 = ifl_findnext(f0, nullptr);
	KT_CHECK(u0 != nullptr && unit == u0->ifl_index);
	KT_CHECK(wait_secs(10, [&] { return p0->ap_stats[AGG_ST_LACP_RX] >= rx0 + 3; }));
	KT_CHECK_EQ(p0->ap_stats[AGG_ST_LACP_TX], 0u);
	KT_CHECK(!p0->ap_cw_running && !p0->ap_per_running && !p0->ap_ww_running);
	soclose(so);
	printf("lacp-wire: done\n");
	mtx_lock(&Giant);
	agg_member_leave(f0);
	agg_ext_detach(ae);
	lacp_in_userspace = saved;
	mtx_unlock(&Giant);
}
