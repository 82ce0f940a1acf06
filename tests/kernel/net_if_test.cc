// Interface objects inside the real kernel: attach and detach under Giant
// with a recording reporter.

#include "net/if_attach.h"
#include "net/ifl_idx_mgr.h"
#include "netrtsock/rtsock_if.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

struct rec {
	int n;
	int ev[8];
	uint32_t mask[8];
	bool had_ifs[8];
};
rec seen;

int record(void *, int ev, void *obj, uintptr_t mask, uintptr_t, uintptr_t)
{
	if (seen.n < 8) {
		seen.ev[seen.n] = ev;
		seen.mask[seen.n] = (uint32_t)mask;
		seen.had_ifs[seen.n] = ((ifd_t *)obj)->ifd_ifstate != nullptr;
	}
	seen.n++;
	return 0;
}

int record_ifl(void *a, int ev, void *obj, uintptr_t mask, uintptr_t b, uintptr_t c)
{
	(void)obj;
	static ifd_t none;
	return record(a, ev, &none, mask, b, c);
}

} // namespace

KTEST(net_if_attach_detach_under_giant)
{
	// Interface start-up makes the tables; until it exists the test does.
	bool mine = ifl_idx_mgr == nullptr;
	if (mine)
		KT_REQUIRE(if_tables_init() == 0);
	seen = {};
	KT_REQUIRE(rts_ifdregister(0, record, nullptr) == 1);
	KT_REQUIRE(rts_iflregister(0, record_ifl, nullptr) == 1);
	mtx_lock(&Giant);
	auto *d = (ifd_t *)malloc(sizeof(ifd_t), M_IFDEVICE, M_WAITOK | M_ZERO);
	auto *l = (ifl_t *)malloc(sizeof(ifl_t), M_IFLOGICAL, M_WAITOK | M_ZERO);
	strlcpy(d->ifd_name, "kt-0/0/0", sizeof d->ifd_name);
	d->ifd_media.ifm_slot = IFM_SLOT_NONE;
	l->ifl_subunit = 3;
	KT_CHECK_EQ(ifd_attach(d), 0);
	KT_CHECK(d->ifd_index != 0);
	KT_CHECK_EQ(ifl_attach(d, l, IFL_PFE_ID_DERIVE, 1), 0);
	KT_CHECK(ifunit("kt-0/0/0.3", 10) == l);
	ifd_t twin{};
	strlcpy(twin.ifd_name, "kt-twin", sizeof twin.ifd_name);
	twin.ifd_index = d->ifd_index;
	KT_CHECK_EQ(ifd_attach(&twin), EEXIST);
	ifl_detach(l, 0, 0);
	ifd_detach(d);
	mtx_unlock(&Giant);
	KT_CHECK(ifd_find("kt-0/0/0", 8) == nullptr);
	KT_CHECK_EQ(seen.n, 4);
	KT_CHECK_EQ(seen.ev[0], 1);
	KT_CHECK_EQ(seen.mask[0], 0x618eu);
	KT_CHECK(!seen.had_ifs[0]);
	KT_CHECK_EQ(seen.mask[1], 0x347bu);
	KT_CHECK_EQ(seen.ev[3], 3);
	KT_CHECK(seen.had_ifs[3]);
	KT_CHECK(d->ifd_ifstate == nullptr);
	rts_ifdregister(1, record, nullptr);
	rts_iflregister(1, record_ifl, nullptr);
	free(l, M_IFLOGICAL);
	free(d, M_IFDEVICE);
	if (mine)
		if_tables_fini();
}
