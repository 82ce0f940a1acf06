// Interface requests inside the real kernel: devices, units and families of
// the stand-in device type added, changed, walked and deleted through the
// request functions, with a control block as the request being served.

#include "dev/qvthost/qvt_ifdev.h"
#include "idl/idl_gen.h"
#include "net/if/if_request.h"
#include "net/if/ifl_idx_mgr.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

const char kname[] = "qvtkt0";

struct served {
	routecb_t cb{};
	routecb_t *saved;
	served() : saved(current_rtcb)
	{
		// Full rights under either role: once product identity ran this
		// engine is the primary backup, whose requests take the master's.
		cb.rtcb_slave_perms = 15;
		cb.rtcb_master_perms = 63;
		current_rtcb = &cb;
	}
	~served() { current_rtcb = saved; }
};

int dev_req(served &s, int op, uint32_t flags, ifd_t **out)
{
	static ifmedia media;
	media = {};
	media.ifm_attr13 = IFM_SLOT_NONE;
	ifdev_msg m{};
	m.ifd_hdr.rtm_type = 5;
	m.ifd_name = {(uint8_t *)kname, sizeof kname};
	m.ifd_flags = flags;
	m.ifd_media = {&media, 1};
	ifd_req rec;
	ifd_req_fill(&rec, &m);
	s.cb.rtcb_type = 5;
	int e = ifd_request(op, &rec, out);
	return s.cb.rtcb_addi == nullptr ? e : -1;
}

int unit_req(served &s, int op, uint32_t unit, ifl_t **out)
{
	ifl_msg m{};
	m.ifl_hdr.rtm_type = 6;
	m.ifl_dev_name = {(uint8_t *)kname, sizeof kname};
	m.ifl_subunit = unit;
	ifl_req rec;
	ifl_req_fill(&rec, &m);
	s.cb.rtcb_type = 6;
	int e = ifl_request(op, &m, &rec, out);
	return s.cb.rtcb_addi == nullptr ? e : -1;
}

int fam_req(served &s, int op, uint32_t unit, uint8_t af, iff_t **out)
{
	iff_msg m{};
	m.iff_hdr.rtm_type = 7;
	m.iff_dev_name = {(uint8_t *)kname, sizeof kname};
	m.iff_subunit = unit;
	m.iff_af = af;
	iff_req rq;
	iff_msg_rec rec;
	iff_req_fill(&rq, &rec, op, &m, out);
	s.cb.rtcb_type = 7;
	int e = iff_request(&rq);
	return s.cb.rtcb_addi == nullptr ? e : -1;
}

bool walk_finds(ifd_t *want)
{
	for (ifd_t *d = ifd_rtcb_getnext_ifd(0, 0, nullptr); d != nullptr;
	     d = ifd_rtcb_getnext_ifd(d->ifd_index, 0, nullptr))
		if (d == want)
			return true;
	return false;
}

} // namespace

KTEST(net_ifreq_standin_devices)
{
	KT_REQUIRE(ifl_idx_mgr != nullptr);
	// Start-up registered the stand-in's prefix.
	KT_REQUIRE(ifd_add_find(6, kname) != nullptr);
	mtx_lock(&Giant);
	served s;
	ifd_t *d = nullptr;
	KT_CHECK_EQ(dev_req(s, IFREQ_ADD, 0, &d), 0);
	KT_REQUIRE(d != nullptr);
	KT_CHECK(ifd_find(kname, 6) == d);
	uint32_t gen = d->ifd_gen;
	ifd_t *again = nullptr;
	KT_CHECK_EQ(dev_req(s, IFREQ_ADD, 0, &again), EEXIST);
	ifl_t *l = nullptr;
	KT_CHECK_EQ(unit_req(s, IFREQ_ADD, 4, &l), 0);
	KT_REQUIRE(l != nullptr);
	KT_CHECK(ifunit("qvtkt0.4", 8) == l);
	iff_t *f = nullptr;
	KT_CHECK_EQ(fam_req(s, IFREQ_ADD, 4, 2, &f), 0);
	KT_CHECK(f != nullptr && iff_find(l, 2) == f);
	// Changed, walked, and refused while it has a unit.
	KT_CHECK_EQ(dev_req(s, IFREQ_CHANGE, IFD_F_HARDDOWN, &d), 0);
	KT_CHECK(d->ifd_kflags & IFD_KF_DOWN);
	KT_CHECK(walk_finds(d));
	ifl_t *nl = nullptr;
	KT_CHECK_EQ(unit_req(s, IFREQ_GETNEXT, 0, &nl), 0);
	KT_CHECK(nl == l);
	KT_CHECK_EQ(dev_req(s, IFREQ_DELETE, 0, &d), EBUSY);
	KT_CHECK_EQ(unit_req(s, IFREQ_DELETE, 4, &l), EBUSY);
	// Taken down in order; the name comes back as a new device.
	KT_CHECK_EQ(fam_req(s, IFREQ_DELETE, 4, 2, &f), 0);
	KT_CHECK_EQ(unit_req(s, IFREQ_DELETE, 4, &l), 0);
	KT_CHECK_EQ(dev_req(s, IFREQ_DELETE, 0, &d), 0);
	KT_CHECK(ifd_find(kname, 6) == nullptr);
	KT_CHECK_EQ(dev_req(s, IFREQ_ADD, 0, &d), 0);
	KT_REQUIRE(d != nullptr);
	KT_CHECK(d->ifd_gen > gen);
	KT_CHECK_EQ(dev_req(s, IFREQ_DELETE, 0, &d), 0);
	mtx_unlock(&Giant);
}
