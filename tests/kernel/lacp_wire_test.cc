// LACP on the wire (tests/kernel/lacp_wire.py): fxp0 and fxp1 become the
// member links of an aggregate running the kernel's own LACP against a
// partner the host runs on the two taps (scapy's LACP encoder). Both
// links must reach collecting and distributing; when the host pulls
// tap1, that member must leave within the short timeout while fxp0 stays.
// Then user space takes LACP over: received LACPDUs go to the rawif
// domain as protocol 5 and the kernel sends none of its own.

#include "dev/fxp/if_fxp.h"
#include "net/if_agg.h"
#include "net/if_attach.h"
#include "net/if_ether.h"
#include "net/raw_if.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_IFDEVICE);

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

	// User space runs LACP: the kernel's machines stop, frames go to rawif.
	mtx_lock(&Giant);
	agg_member_leave(f0);
	agg_member_leave(f1);
	lacp_in_userspace = 1;
	KT_REQUIRE(agg_member_join(ae, f0, 0, 0x80) == 0);
	p0 = agg_port_of(f0);
	mtx_unlock(&Giant);
	uint32_t to_rawif = raw_if_stats[RAW_IF_ST_DROP + 5] + raw_if_stats[RAW_IF_ST_SENT + 5];
	uint32_t rx0 = p0->ap_stats[AGG_ST_LACP_RX];
	printf("lacp-wire: userspace\n");
	KT_CHECK(wait_secs(10, [&] { return p0->ap_stats[AGG_ST_LACP_RX] >= rx0 + 3; }));
	KT_CHECK(raw_if_stats[RAW_IF_ST_DROP + 5] + raw_if_stats[RAW_IF_ST_SENT + 5] >=
		 to_rawif + 3);
	KT_CHECK_EQ(p0->ap_stats[AGG_ST_LACP_TX], 0u);
	KT_CHECK(!p0->ap_cw_running && !p0->ap_per_running && !p0->ap_ww_running);
	printf("lacp-wire: done\n");
	mtx_lock(&Giant);
	agg_member_leave(f0);
	agg_ext_detach(ae);
	lacp_in_userspace = saved;
	mtx_unlock(&Giant);
}
