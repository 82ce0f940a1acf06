// Shared uplinks over test devices: the device record from element 237,
// unit bindings from 238 (names read only through sul_params_name), the
// receive-tunnel token, the non-owner's local-output counters and the
// owner's per-domain filter tables.

#include <gtest/gtest.h>

#include "if_fixture.h"
#include "kern_fixture.h"
#include "net/link/if_i802.h"
#include "net/if/if_sul.h"
#include "net/if/pic.h"
#include "net/nexthop/nhid.h"
#include "sys/errno.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/timetc.h"

// Drives the shared-uplink code through its entry points and checks the return codes and the
// records left on devices and units. A test turns a device into an uplink with uplink(), puts
// units on it with attached_unit(), then passes sul_ifl_init a sul_elems whose middle pointer
// carries the unit's parameters. That order matters: a unit on a device that was never set up as
// an uplink is refused. The globals time_second, sul_trace_level and configured_log_level are
// changed along the way and put back afterwards.
extern "C" int sul_trace_level;

namespace {

class Sul : public iffix::Objects {
protected:
	// The receive-tunnel tokens are next hops: their index table.
	void SetUp() override
	{
		iffix::Objects::SetUp();
		nhid_init(wek->wek_props->nh_index_private, wek->wek_props->nh_index_reserved);
	}
	void TearDown() override
	{
		// Unit bindings go first, then the device records, and the index table last, because the
		// bindings hold tokens indexed in it.
		for (ifl_t *l : units)
			sul_ifl_free(l);
		for (auto &d : devs)
			sul_ifd_free(d.get());
		nhid_fini();
		time_second = saved_second;
		iffix::Objects::TearDown();
	}
	ifd_t *uplink(const char *name, bool owner)
	{
		ifd_t *d = attached_dev(name);
		d->ifd_media.ifm_iftype = 6;
		// One info serves every call in a test, so it is cleared to keep an earlier device's
		// values out of this one.
		info = {};
		info.ifd_owner = owner;
		info.sui_val2 = 7;
		struct sul_elems el = {&info, nullptr, nullptr};
		EXPECT_EQ(sul_ifd_info_setup(d, &el), 0);
		return d;
	}
	ifl_t *attached_unit(ifd_t *d, uint32_t n)
	{
		ifl_t *l = unit(n);
		EXPECT_EQ(ifl_attach(d, l, IFL_PFE_ID_DERIVE, 1), 0);
		return l;
	}
	static idl_bytes text(std::string &s)
	{
		// The size counts the terminating zero, so "psd3" is passed as 5 bytes. The result points
		// into s, which must stay alive and unchanged while it is used.
		return idl_bytes{(uint8_t *)s.data(), (uint32_t)s.size() + 1};
	}
	if_pfe_sul_info info = {};
	int32_t saved_second = time_second;
};

TEST_F(Sul, UnitsNeedASharedUplinkAndItsElement)
{
	ifd_t *plain = attached_dev("ge-0/0/0");
	ifl_t *u = attached_unit(plain, 0);
	if_pfe_sul_params p = {};
	struct sul_elems el = {nullptr, &p, nullptr};
	EXPECT_EQ(sul_ifl_init(u, &el), EINVAL) << "not a shared uplink";
	ifd_t *up = uplink("ge-0/0/1", true);
	ifl_t *v = attached_unit(up, 0);
	struct sul_elems none = {nullptr, nullptr, nullptr};
	EXPECT_EQ(sul_ifl_init(v, &none), ENOENT);
	// The same el that failed on the plain device now succeeds, so the device made the difference.
	EXPECT_EQ(sul_ifl_init(v, &el), 0);
	auto *b = (struct ifl_sul *)v->ifl_sul;
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->sl_token_valid, 1) << "the owner allocates its own token";
	EXPECT_NE(b->sl_rx_nh, nullptr);
	EXPECT_TRUE(sul_is_ifd_owner(up));
	EXPECT_FALSE(sul_is_ifl_owner(v));
}

TEST_F(Sul, NonOwnerBindsThroughItsPeer)
{
	ifd_t *own = uplink("ge-0/0/1", true);
	ifl_t *peer = attached_unit(own, 4);
	ifd_t *other = uplink("ge-0/0/2", false);
	ifl_t *v = attached_unit(other, 0);
	// The token value is the PIC number of the device the traffic uses:
	// the peer's, not this one's.
	struct pic_card own_pic = {}, other_pic = {};
	// The two numbers differ so that a token of 3 can only have come from the peer's device.
	own_pic.pic_num = 3;
	other_pic.pic_num = 1;
	own->ifd_pic = &own_pic;
	other->ifd_pic = &other_pic;
	if_pfe_sul_params p = {};
	struct sul_elems el = {nullptr, &p, nullptr};
	v->ifl_sul = nullptr;
	// No peer named: the binding stands, but no token can be had.
	ASSERT_EQ(sul_ifl_init(v, &el), 0);
	EXPECT_EQ(sul_rx_tunnel_token_alloc(v, &el), ENODEV);
	// Drops the peerless binding so that the second init starts from an unbound unit.
	sul_ifl_free(v);
	std::string name = "ge-0/0/1", owner = "psd3";
	p.peer_ifd_name = text(name);
	p.peer_ifl_unit = 4;
	p.owner_name = text(owner);
	ASSERT_EQ(sul_ifl_init(v, &el), 0);
	auto *b = (struct ifl_sul *)v->ifl_sul;
	EXPECT_EQ(b->sl_peer, peer);
	EXPECT_EQ(v->ifl_uifl_index, peer->ifl_index);
	EXPECT_EQ(b->sl_token_valid, 1);
	EXPECT_EQ(b->sl_token, 3);
	EXPECT_STREQ(b->sl_owner, "psd3");
	// The stored length leaves out the terminator: 5 bytes passed, 4 recorded.
	EXPECT_EQ(b->sl_owner_len, 4);
	EXPECT_TRUE(sul_is_ifl_owner(v));
	sul_ifl_free(v);
	// Both cards are locals of this test and TearDown runs after they are gone, so the devices
	// must not keep pointing at them.
	own->ifd_pic = other->ifd_pic = nullptr;
}

TEST_F(Sul, OwnerNamesMustFitAndEndWithinTheirField)
{
	ifd_t *up = uplink("ge-0/0/1", true);
	ifl_t *v = attached_unit(up, 0);
	if_pfe_sul_params p = {};
	struct sul_elems el = {nullptr, &p, nullptr};
	// With the terminator these take 60 and 61 bytes; the first is the longest accepted.
	std::string longest(59, 'o'), too_long(60, 'x');
	p.owner_name = text(too_long);
	EXPECT_EQ(sul_ifl_init(v, &el), EINVAL);
	EXPECT_EQ(v->ifl_sul, nullptr);
	// Four bytes would fit easily, so only the missing zero can cause the refusal.
	uint8_t unterminated[4] = {'a', 'b', 'c', 'd'};
	p.owner_name = idl_bytes{unterminated, 4};
	EXPECT_EQ(sul_ifl_init(v, &el), EINVAL);
	p.owner_name = text(longest);
	ASSERT_EQ(sul_ifl_init(v, &el), 0);
	EXPECT_EQ(((struct ifl_sul *)v->ifl_sul)->sl_owner_len, 59);
}

TEST_F(Sul, LocalOutputSeconds)
{
	ifd_t *d = uplink("ge-0/0/2", false);
	auto *s = (struct ifd_sul *)d->ifd_sul;
	ASSERT_NE(s->su_stats, nullptr);
	time_second = 1000;
	sul_incr_local_output_stats(d, 100, 1);
	sul_incr_local_output_stats(d, 50, 1);
	EXPECT_EQ(s->su_stats->sls_cur_bytes, 150u);
	// A new second moves the running 150 bytes and 2 packets to the previous-second fields and
	// starts the current count again.
	time_second = 1001;
	sul_incr_local_output_stats(d, 10, 1);
	EXPECT_EQ(s->su_stats->sls_prev_bytes, 150u);
	EXPECT_EQ(s->su_stats->sls_prev_packets, 2u);
	// Second 1002 saw no output, so the previous second reads 0 and the 10 bytes of 1001 survive
	// only in the totals: 100 + 50 + 10 + 5 = 165.
	time_second = 1003;
	sul_incr_local_output_stats(d, 5, 1);
	EXPECT_EQ(s->su_stats->sls_prev_bytes, 0u) << "two seconds apart";
	EXPECT_EQ(s->su_stats->sls_cur_bytes, 5u);
	EXPECT_EQ(s->su_stats->sls_bytes, 165u);
	EXPECT_EQ(s->su_stats->sls_packets, 4u);
}

TEST_F(Sul, PerDomainFilterTables)
{
	ifd_t *d = uplink("ge-0/0/1", true);
	struct sul_psd_root *root = sul_psd_ea_ftable_root_get(d);
	ASSERT_NE(root, nullptr);
	// Domain numbers 0 and 33 are refused while 32 is accepted.
	EXPECT_EQ(sul_psd_ea_ftable_add(root, 33), nullptr);
	EXPECT_EQ(sul_psd_ea_ftable_add(root, 0), nullptr);
	struct itable16 *t = sul_psd_ea_ftable_add(root, 32);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(sul_psd_ea_ftable_add(root, 32), nullptr) << "already there";
	EXPECT_EQ(sul_psd_ea_ftable_get(root, 32), t);
	// The table keeps pointers to these entries, not copies, as the lookups below show by address.
	struct i802_entry e1 = {}, e2 = {};
	EXPECT_EQ(sul_psd_ea_filter_add(t, 5, nullptr), EINVAL);
	ASSERT_EQ(sul_psd_ea_filter_add(t, 5, &e1), 0);
	EXPECT_EQ(sul_psd_ea_filter_get(t, 5), &e1);
	EXPECT_EQ(sul_psd_ea_filter_replace(t, 5, &e2), 0);
	EXPECT_EQ(sul_psd_ea_filter_get(t, 5), &e2);
	uint16_t out = 0;
	// A null key starts the walk at the first entry, and out receives the index found.
	EXPECT_EQ(sul_psd_ea_filter_getnext(t, nullptr, &out), &e2);
	EXPECT_EQ(out, 5);
	sul_psd_ea_filter_del(t, 5);
	EXPECT_EQ(sul_psd_ea_filter_get(t, 5), nullptr);
	EXPECT_EQ(sul_psd_ea_ftable_destroy(nullptr), EINVAL);
	sul_psd_ea_ftable_del(root, 32);
	EXPECT_EQ(sul_psd_ea_ftable_get(root, 32), nullptr);
}

// The filter-display knob: a device name written shows its filters when
// tracing is up; a device that is not Ethernet answers 1, an unknown 2.
TEST_F(Sul, FilterDisplayKnob)
{
	auto write = [](const char *name) {
		return kernel_sysctlbyname(nullptr, "net.link.shared_uplink.daf", nullptr, nullptr,
					   name, strlen(name) + 1, nullptr, 0);
	};
	kfix::sysctl_tree();
	ifd_t *eth = uplink("ge-0/0/1", true);
	eth->ifd_media.ifm_type = 3;
	ifd_t *other = attached_dev("so-0/0/2");
	other->ifd_media.ifm_type = 1;
	// Both levels are process-wide, so they are saved here and restored at the end for later
	// tests.
	int was = sul_trace_level, level = configured_log_level;
	configured_log_level = LOG_DEBUG;
	sul_trace_level = 2;
	fake::console.clear();
	EXPECT_EQ(write("ge-0/0/1"), 0);
	EXPECT_NE(fake::console.find("ge-0/0/1 i802 filters:"), std::string::npos);
	EXPECT_EQ(write("so-0/0/2"), 1);
	EXPECT_NE(fake::console.find("so-0/0/2 not Ethernet interface (1)"), std::string::npos);
	EXPECT_EQ(write("xe-9/9/9"), ENOENT);
	sul_trace_level = 1;
	// Without this, the text printed at level 2 would still be found below. At level 1 the write
	// still returns 0 but shows nothing.
	fake::console.clear();
	EXPECT_EQ(write("ge-0/0/1"), 0);
	EXPECT_EQ(fake::console.find("i802 filters:"), std::string::npos) << "shown at level 1";
	sul_trace_level = was;
	configured_log_level = level;
}

} // namespace
