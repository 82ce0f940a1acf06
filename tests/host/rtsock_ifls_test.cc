// Unit statistics pushed to a socket listening on index 41: the unit's
// counters as a type-16 message when the interface layer reports kind 16,
// nothing for other kinds or once the socket stops listening.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "rtsock_fixture.h"

#include "dev/qvthost/qvthost.h"
#include "net/if/if_attach.h"
#include "net/if/if_local.h"
#include "net/if/if_stats.h"
#include "net/if/if_var.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/route/ksdb.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/if/rtsock_ifsm.h"

extern "C" int mb_fail_countdown; // the next buffers that fail (-1: none)


namespace {

struct IflsListen : rtstest::RtsTest {
	ifd_t d{};
	ifl_t *l = nullptr;
	void SetUp() override
	{
		RtsTest::SetUp();
		platform_properties_defaults();
		ASSERT_EQ(if_tables_init(), 0);
		strcpy(d.ifd_name, "qvt9");
		d.ifd_media.ifm_slot = IFM_SLOT_NONE;
		ASSERT_EQ(ifd_attach(&d), 0);
		l = (ifl_t *)malloc(IFL_FIXED_SIZE + 128, M_IFLOGICAL, M_WAITOK | M_ZERO);
		l->ifl_subunit = 2;
		ASSERT_EQ(ifl_attach(&d, l, IFL_PFE_ID_DERIVE, 1), 0);
	}
	void TearDown() override
	{
		if (l != nullptr) {
			ifl_detach(l, 0, 0);
			free(l, M_IFLOGICAL);
		}
		ifd_detach(&d);
		if_tables_fini();
		RtsTest::TearDown();
	}
};

TEST_F(IflsListen, UnitCountersReachStatisticsListeners)
{
	struct socket *so = rts();
	ASSERT_NE(so, nullptr);
	ASSERT_EQ(0, listen(so, 1ULL << 41));
	EXPECT_EQ(0, rts_stats_report(4, 16, l, 0));
	std::string m = record(so);
	ASSERT_EQ(m.size(), (size_t)IFLSM_HDRLEN + 8 + IFSTATS_A_LEN);
	EXPECT_EQ(m[5], 16);
	EXPECT_EQ(m[6], 4) << "the event is the operation";
	uint32_t unit, idx;
	memcpy(&unit, m.data() + 28, 4);
	memcpy(&idx, m.data() + 32, 4);
	EXPECT_EQ(unit, 2u);
	EXPECT_EQ(idx, l->ifl_index);
	EXPECT_STREQ(m.data() + IFLSM_HDRLEN, "qvt9");
	EXPECT_EQ((uint8_t)m[42], IFSTATS_A_LEN);
	// Other kinds are not unit statistics.
	EXPECT_EQ(0, rts_stats_report(4, 15, l, 0));
	EXPECT_EQ(0, records(so));
	// Units of the local pseudo device are never reported.
	l->ifl_dev = &ifd_local;
	EXPECT_EQ(0, rts_stats_report(4, 16, l, 0));
	l->ifl_dev = &d;
	EXPECT_EQ(0, records(so));
	// A report that finds no buffer costs the listener a sequence number.
	uint32_t seq;
	memcpy(&seq, m.data() + 12, 4);
	mb_fail_countdown = 0;
	rts_stats_report(4, 16, l, 0);
	mb_fail_countdown = -1;
	EXPECT_EQ(0, records(so));
	EXPECT_EQ(0, rts_stats_report(4, 16, l, 0));
	m = record(so);
	ASSERT_FALSE(m.empty());
	uint32_t next;
	memcpy(&next, m.data() + 12, 4);
	EXPECT_EQ(next, seq + 2) << "one number for the lost report";
	ASSERT_EQ(0, listen(so, 0));
	EXPECT_EQ(0, rts_stats_report(4, 16, l, 0));
	EXPECT_EQ(0, records(so));
}

// A device's alarm change reaches sockets listening on index 12 as a
// type-20 message (the change event as its operation), with the alarm
// kind, both words, the name and the media record; other events and
// sockets that stopped listening hear nothing.
TEST_F(IflsListen, AlarmChangesReachAlarmListeners)
{
	struct socket *so = rts();
	ASSERT_NE(so, nullptr);
	ASSERT_EQ(0, listen(so, 1ULL << 12));
	d.ifd_media.ifm_mtu = 1514;
	ifdalarm_change(&d, 4, 0x11223344, 0x55667788);
	std::string m = record(so);
	ASSERT_EQ(m.size(), 48u + 8 + 124);
	auto u16 = [&](size_t off) {
		uint16_t v;
		memcpy(&v, m.data() + off, 2);
		return v;
	};
	auto u32 = [&](size_t off) {
		uint32_t v;
		memcpy(&v, m.data() + off, 4);
		return v;
	};
	EXPECT_EQ(m[4], 101);
	EXPECT_EQ(m[5], 20);
	EXPECT_EQ(m[6], 2) << "the change event is the operation";
	EXPECT_EQ(u32(8), m.size());
	EXPECT_EQ(u16(20), 48);
	EXPECT_EQ(u16(24), d.ifd_index);
	EXPECT_EQ(u16(26), 4);
	EXPECT_EQ(u32(28), 0x11223344u);
	EXPECT_EQ(u32(32), 0x55667788u);
	EXPECT_EQ(u16(36), 5) << "the name with its NUL";
	EXPECT_EQ(u16(38), 124);
	EXPECT_STREQ(m.data() + 48, "qvt9");
	EXPECT_EQ(memcmp(m.data() + 56, &d.ifd_media, sizeof d.ifd_media), 0);
	for (int ev : {1, 3}) {
		EXPECT_EQ(0, rts_ifdalmreport(ev, &d, 4, 1, 2));
		EXPECT_EQ(0, records(so)) << ev;
	}
	// A report that finds no buffer costs the listener a sequence number.
	const uint32_t seq = u32(12);
	ifdalarm_change(&d, 4, 1, 2);
	m = record(so);
	ASSERT_FALSE(m.empty());
	EXPECT_EQ(u32(12), seq + 1);
	mb_fail_countdown = 0;
	ifdalarm_change(&d, 4, 1, 2);
	mb_fail_countdown = -1;
	EXPECT_EQ(0, records(so));
	ifdalarm_change(&d, 4, 1, 2);
	m = record(so);
	ASSERT_FALSE(m.empty());
	EXPECT_EQ(u32(12), seq + 3) << "one number for the lost report";
	ASSERT_EQ(0, listen(so, 0));
	ifdalarm_change(&d, 4, 1, 2);
	EXPECT_EQ(0, records(so));
}

// A unit going away takes its client sessions: its counters reach the
// statistics listeners first, then the sessions are deleted.
TEST_F(IflsListen, DetachReportsAndDropsTheUnitsSessions)
{
	ksdb_init();
	struct ksdb_client *c = nullptr;
	ASSERT_EQ(0, ksdb_client_session_add(77, l->ifl_index, &c));
	uint32_t idx = l->ifl_index;
	struct socket *so = rts();
	ASSERT_NE(so, nullptr);
	ASSERT_EQ(0, listen(so, 1ULL << 41));
	ifl_detach(l, 0, 0);
	free(l, M_IFLOGICAL);
	l = nullptr;
	std::string m = record(so);
	ASSERT_EQ(m.size(), (size_t)IFLSM_HDRLEN + 8 + IFSTATS_A_LEN);
	EXPECT_EQ(m[5], 16);
	uint32_t got;
	memcpy(&got, m.data() + 32, 4);
	EXPECT_EQ(got, idx);
	EXPECT_EQ(ksdb_client_session_get(77), nullptr);
	EXPECT_EQ(ksdb_client_session_get_by_ifl_idx(idx), nullptr);
	ksdb_fini();
}

// Modules may listen too: eight listeners, no more; each report reaches
// them all in the order they came, whatever the event, with the unit, the
// kind and the extra word.
TEST_F(IflsListen, EightStatisticsListenersHearEveryEventInOrder)
{
	static std::string heard;
	heard.clear();
	rts_reporter_fn note = [](void *arg, int event, void *obj, uintptr_t kind, uintptr_t extra,
				  uintptr_t) {
		char b[64];
		snprintf(b, sizeof b, "%d:%d:%s:%u:%u ", (int)(uintptr_t)arg, event,
			 obj != nullptr ? "unit" : "none", (unsigned)kind, (unsigned)extra);
		heard += b;
		return 0;
	};
	for (uintptr_t i = 1; i <= 8; i++)
		ASSERT_EQ(1, rts_stats_register(0, note, (void *)i)) << i;
	EXPECT_EQ(0, rts_stats_register(0, note, (void *)9)) << "a ninth listener";
	EXPECT_EQ(8, rts_stats_listeners);
	const int events[] = {1, 3, 4, 7};
	for (int ev : events) {
		heard.clear();
		rts_stats_report(ev, 15, l, 6);
		std::string want;
		for (int i = 1; i <= 8; i++)
			want += std::to_string(i) + ":" + std::to_string(ev) + ":unit:15:6 ";
		EXPECT_EQ(want, heard) << "event " << ev;
	}
	for (uintptr_t i = 1; i <= 8; i++)
		EXPECT_EQ(1, rts_stats_register(1, note, (void *)i)) << i;
	EXPECT_EQ(0, rts_stats_listeners);
	heard.clear();
	rts_stats_report(4, 16, l, 0);
	EXPECT_EQ("", heard);
}

} // namespace
