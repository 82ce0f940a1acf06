/*
 * Gives a test a fresh set of interface tables and a single text log to check event order against.
 * Recorders registered with the rts_*register calls and hooks a test can install all append to
 * trace(), so reports and hook calls interleave in the order they happened. The Objects fixture
 * makes devices, units and families, keeps ownership of them, and detaches what is still attached
 * before the tables go. Registration happens in SetUp and is undone in TearDown.
 */
#pragma once
// Interface objects for host tests: the tables set up and taken down per
// test, a test device type whose port types and hooks can be set, a
// reporter that records every report in order, and replica/master modes.

#include <memory>
#include <string>
#include <vector>

#include "dev/qvthost/qvthost.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "net/if/if_attach.h"
#include "net/if/if_gen.h"
#include "net/if/if_stack.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"

namespace iffix {

// Everything reported, hooked and replicated, in order, as text lines.
inline std::vector<std::string> &trace()
{
	// An inline function's static is one object program-wide, so each source file including this
	// header appends to the same log.
	static std::vector<std::string> t;
	return t;
}

inline std::string ifs_state(struct ifstate *s)
{
	return s != nullptr ? "+ifs" : "-ifs";
}

inline int rec_ifd(void *, int ev, void *obj, uintptr_t mask, uintptr_t, uintptr_t)
{
	auto *d = (ifd_t *)obj;
	char b[96];
	// The state is read while the report runs, so a later change to the object doesn't alter the
	// line. A mask of 0x10 prints as "0x10", but zero prints as plain "0".
	snprintf(b, sizeof b, "ifd %d %s %#x %s", ev, d->ifd_name, (unsigned)mask,
		 ifs_state(d->ifd_ifstate).c_str());
	trace().push_back(b);
	return 0;
}
inline int rec_ifl(void *, int ev, void *obj, uintptr_t mask, uintptr_t, uintptr_t)
{
	auto *l = (ifl_t *)obj;
	char b[96];
	snprintf(b, sizeof b, "ifl %d %u %#x %s", ev, (unsigned)l->ifl_subunit, (unsigned)mask,
		 ifs_state(l->ifl_ifstate).c_str());
	trace().push_back(b);
	return 0;
}
inline int rec_iff(void *, int ev, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	auto *f = (iff_t *)obj;
	char b[96];
	snprintf(b, sizeof b, "iff %d %u %s", ev, f->iff_af, ifs_state(f->iff_ifstate).c_str());
	trace().push_back(b);
	return 0;
}

// Each is returned by its hook after the call is traced, so a refused call still leaves a line.
inline int hook_refuse_ifd = 0, hook_refuse_ifl = 0, hook_refuse_vec = 0;
inline int dev_hook(void *ifd, int ev)
{
	trace().push_back("hook ifd " + std::to_string(ev) + " " + ((ifd_t *)ifd)->ifd_name);
	return hook_refuse_ifd;
}
inline int vec_hook(void *ifd, int ev)
{
	trace().push_back("vec ifd " + std::to_string(ev) + " " + ((ifd_t *)ifd)->ifd_name);
	return hook_refuse_vec;
}
inline int unit_hook(void *, void *ifl, int ev)
{
	trace().push_back("hook ifl " + std::to_string(ev) + " " +
			  std::to_string(((ifl_t *)ifl)->ifl_subunit));
	return hook_refuse_ifl;
}

// Units are raw pointers because they come from the kernel-style malloc and must go back through
// free with M_IFLOGICAL; devices and families are ordinary C++ objects.
struct Objects : ::testing::Test {
	std::vector<std::unique_ptr<ifd_t>> devs;
	std::vector<ifl_t *> units;
	std::vector<std::unique_ptr<iff_t>> fams;

	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		platform_properties_defaults();
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
		qvt_product_type = qvt_re_type = tnp_chassis_id = 0;
		use_agg_nh = 0;
		kernel_debug_flags = 0;
		if_generations_reset();
		if_aggregatable_prefix_clear();
		for (int af = 0; af < IF_AF_MAX; af++)
			*iff_primary_of(af, RTB_ID_ANY) = {};
		ASSERT_EQ(if_tables_init(), 0);
		// Cleared after table setup and before the recorders register, so a test's log starts
		// without setup lines.
		trace().clear();
		hook_refuse_ifd = hook_refuse_ifl = hook_refuse_vec = 0;
		ASSERT_EQ(rts_ifdregister(0, rec_ifd, nullptr), 1);
		ASSERT_EQ(rts_iflregister(0, rec_ifl, nullptr), 1);
		ASSERT_EQ(rts_iffregister(0, rec_iff, nullptr), 1);
	}
	void TearDown() override
	{
		// Whatever a test left attached goes, in the proper order.
		for (auto &f : fams)
			if (f->iff_ifl != nullptr)
				iff_detach(f.get());
		for (ifl_t *l : units) {
			if (l->ifl_dev != nullptr)
				ifl_detach(l, 0, 0);
			free(l, M_IFLOGICAL);
		}
		// Newest first: a parent must exist before dev() can be given it, so children are detached
		// before their parents.
		for (auto it = devs.rbegin(); it != devs.rend(); ++it) {
			if (patricia_node_in_tree(&(*it)->ifd_node) || (*it)->ifd_index != 0)
				ifd_detach(it->get());
			// A counter clear's snapshot, which a device delete frees.
			free((*it)->ifd_stats, M_IFSTAT);
			(*it)->ifd_stats = nullptr;
		}
		// A first argument of 1 removes what SetUp added with 0.
		rts_ifdregister(1, rec_ifd, nullptr);
		rts_iflregister(1, rec_ifl, nullptr);
		rts_iffregister(1, rec_iff, nullptr);
		if_tables_fini();
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
		platform_properties_defaults();
		kfix::leave();
	}

	ifd_t *dev(const char *name, uint16_t port = 0, ifd_t *parent = nullptr)
	{
		devs.push_back(std::make_unique<ifd_t>());
		ifd_t *d = devs.back().get();
		strlcpy(d->ifd_name, name, sizeof d->ifd_name);
		d->ifd_media.ifm_porttype = port;
		d->ifd_media.ifm_slot = IFM_SLOT_NONE;
		d->ifd_parent = parent;
		// Levels count down from the root: a root stays at 0, its child gets 1, a grandchild 2.
		if (parent != nullptr)
			d->ifd_level = (uint8_t)(parent->ifd_level + 1);
		return d;
	}
	ifd_t *attached_dev(const char *name, uint16_t port = 0, ifd_t *parent = nullptr)
	{
		ifd_t *d = dev(name, port, parent);
		// ASSERT_EQ needs a function returning void, so a failed attach is recorded and the device
		// is still returned.
		EXPECT_EQ(ifd_attach(d), 0) << name;
		return d;
	}
	ifl_t *unit(uint32_t n, uint32_t flags = 0)
	{
		auto *l = (ifl_t *)malloc(IFL_FIXED_SIZE + 128, M_IFLOGICAL, M_WAITOK | M_ZERO);
		l->ifl_subunit = n;
		l->ifl_flags = flags;
		units.push_back(l);
		return l;
	}
	ifl_t *attached_unit(ifd_t *d, uint32_t n, uint32_t flags = 0)
	{
		ifl_t *l = unit(n, flags);
		EXPECT_EQ(ifl_attach(d, l, IFL_PFE_ID_DERIVE, 1), 0);
		return l;
	}
	iff_t *fam(uint8_t af, uint64_t flags = 0)
	{
		fams.push_back(std::make_unique<iff_t>());
		iff_t *f = fams.back().get();
		f->iff_af = af;
		f->iff_flags = flags;
		return f;
	}
	void replica(bool on)
	{
		qvt_kernel_caps[QVT_CAP_IS_REP0] = on;
	}
};

} // namespace iffix
