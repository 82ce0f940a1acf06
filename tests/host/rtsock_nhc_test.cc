// The composite next-hop message (type 83) as rts_nhc_mput builds it: 80
// bytes whatever the next-hop core's preparation step answers, the fields
// at the offsets of the message table, scope flags; other kinds refused;
// requests of the type answered with EOPNOTSUPP; composites reported to
// their own listeners, never to the next-hop reporter (which cannot build
// them).

#include <gtest/gtest.h>

#include "rnh_fixture.h"

#include "net/nexthop/rnh.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {
int rts_nhc_mput(int op, uint32_t seq, uint32_t sender, const rnh_t *nh, void *,
		 struct mbuf **list);
int rts_nh_composite_mproc(void *, struct mbuf **, routecb_t *);
}

namespace {

struct Nhc : rnhfix::State {};

template <class T> T at(const uint8_t *b, size_t off)
{
	T v;
	memcpy(&v, b + off, sizeof v);
	return v;
}

TEST_F(Nhc, EightyBytesWithTheFixedFields)
{
	struct Row {
		const char *what;
		uint32_t kflags;
		uint8_t flags;
	} rows[] = {
	    {"regular", 0, 0},
	    {"private", RNHKF_PRIVATE, 0x01},
	    {"chassis-local", RNHKF_CHASSIS_LOCAL, 0x04},
	    {"private wins", RNHKF_PRIVATE | RNHKF_CHASSIS_LOCAL, 0x01},
	};
	for (const Row &r : rows) {
		rnh_t nh{};
		nh.rnh_type = RNH_COMPOSITE;
		nh.rnh_index = 77001;
		nh.rnh_af = 2;
		nh.rnh_pfe = 0x5a;
		nh.rnh_kflags = r.kflags;
		struct mbuf *list = nullptr, *first = nullptr;
		// Appended at the end of what the list holds.
		ASSERT_EQ(rts_nhc_mput(2, 11, 3, &nh, nullptr, &first), 0) << r.what;
		list = first;
		ASSERT_EQ(rts_nhc_mput(1, 12, 4, &nh, nullptr, &list), 0) << r.what;
		ASSERT_EQ(list, first);
		struct mbuf *m = first->m_nextpkt;
		ASSERT_NE(m, nullptr) << r.what;
		const uint8_t *b = mtod(m, const uint8_t *);
		EXPECT_EQ(b[4], 99) << r.what;
		EXPECT_EQ(b[5], 83) << r.what;
		EXPECT_EQ(b[6], 1) << r.what;
		EXPECT_EQ(b[7], r.flags) << r.what;
		EXPECT_EQ(at<uint32_t>(b, 8), 80u) << r.what;
		EXPECT_EQ(at<uint32_t>(b, 12), 12u) << r.what;
		EXPECT_EQ(at<uint32_t>(b, 16), 4u) << r.what;
		EXPECT_EQ(at<uint16_t>(b, 20), 80) << r.what;
		EXPECT_EQ(at<uint16_t>(b, 74), 0) << r.what;   // no process asks for acks
		EXPECT_EQ(b[76], 0x5a) << r.what;
		// the identity the delete form carries too
		EXPECT_EQ(at<uint32_t>(b, 52), 77001u) << r.what;
		EXPECT_EQ(b[56], 2) << r.what;
		for (struct mbuf *x = first; x != nullptr;) {
			struct mbuf *n = x->m_nextpkt;
			x->m_nextpkt = nullptr;
			rtsm_mbuf_free(x);
			x = n;
		}
	}
}

TEST_F(Nhc, OtherKindsAndRequestsRefused)
{
	rnh_t nh{};
	nh.rnh_type = RNH_UNICAST;
	struct mbuf *list = nullptr;
	EXPECT_EQ(rts_nhc_mput(1, 0, 0, &nh, nullptr, &list), EINVAL);
	EXPECT_EQ(list, nullptr);
	EXPECT_EQ(rts_nh_composite_mproc(nullptr, &list, nullptr), EOPNOTSUPP);
}

int comp_heard, nh_heard;
int heard_comp(void *, int, void *, uintptr_t, uintptr_t, uintptr_t)
{
	return ++comp_heard, 0;
}
int heard_nh(void *, int, void *, uintptr_t, uintptr_t, uintptr_t)
{
	return ++nh_heard, 0;
}

TEST_F(Nhc, CompositesGoToTheirOwnListeners)
{
	comp_heard = nh_heard = 0;
	ASSERT_EQ(rts_nh_comp_register(0, heard_comp, nullptr), 1);
	ASSERT_EQ(rts_nhregister(0, heard_nh, nullptr), 1);
	rnh_t comp{}, uni{};
	comp.rnh_type = RNH_COMPOSITE;
	uni.rnh_type = RNH_UNICAST;
	rts_nhreport(1, &comp);
	rts_nhreport(2, &uni);
	rts_nhreport(3, &comp);
	EXPECT_EQ(comp_heard, 2);
	EXPECT_EQ(nh_heard, 1);
	// A listener ring with no socket builds nothing.
	struct rts_ring ring{};
	TAILQ_INIT(&ring.rr_head);
	EXPECT_EQ(rts_nh_comp_reporter(&ring, 1, &comp, 0, 0, 0), 0);
	rts_nh_comp_register(1, heard_comp, nullptr);
	rts_nhregister(1, heard_nh, nullptr);
}

} // namespace
