// The socket calls' argument copies: getsockaddr's length limit, the
// old-form family fix and the length byte; sockargs' limit, its cluster
// threshold and its allocation and copy failures, with every mbuf given
// back.

#include <gtest/gtest.h>

#include "fake_kmem.h"
#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "mbuf_fixture.h"

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/systm.h"
#include "vm/uma.h"

MALLOC_DECLARE(M_SONAME);
extern "C" {
extern int mb_fail_countdown;
int getsockaddr(struct sockaddr **namp, const void *uaddr, size_t len);
int sockargs(struct mbuf **mp, const void *buf, u_int buflen, int type);
}

namespace {

class SockArgs : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		mtx_unlock(&Giant);
		kfix::enter();
		kfix::sysctl_tree();
		kfix::mbufs();
		mb_fail_countdown = -1;
		mbufs = mbstat.m_mbufs;
		clusts = mbstat.m_mclusts;
	}
	void TearDown() override
	{
		mb_fail_countdown = -1;
		EXPECT_EQ(mbufs, mbstat.m_mbufs) << "an mbuf was not given back";
		EXPECT_EQ(clusts, mbstat.m_mclusts) << "a cluster was not given back";
		kfix::leave();
	}
	u_int mbufs = 0, clusts = 0;
};

// A user address of the given bytes, padded out to 300.
struct UAddr {
	unsigned char b[300] = {};
	UAddr(std::initializer_list<unsigned char> head)
	{
		int i = 0;
		for (unsigned char c : head)
			b[i++] = c;
	}
};

TEST_F(SockArgs, GetSockAddrLengthAndFamily)
{
	static const struct {
		unsigned char len_byte, fam_byte;
		size_t len;
		int error;
		unsigned char want_len, want_fam;
	} rows[] = {
	    {16, 2, 16, 0, 16, 2},     // ordinary
	    {99, 2, 8, 0, 8, 2},       // the length byte is what was copied
	    {2, 0, 16, 0, 16, 2},      // old form: 16-bit family 2, little-endian
	    {75, 0, 16, 0, 16, 75},    // the last family this system knows
	    {76, 0, 16, 0, 16, 0},     // past the families: left alone
	    {1, 0, 106, 0, 106, 1},    // old-form local address
	    {0, 0, 0, 0, 0, 0},        // nothing copied: length 0
	    {7, 7, 255, 0, 255, 7},    // the longest
	    {7, 7, 256, ENAMETOOLONG, 0, 0},
	    {7, 7, 100000, ENAMETOOLONG, 0, 0},
	};
	for (const auto &r : rows) {
		UAddr u({r.len_byte, r.fam_byte, 'x'});
		struct sockaddr *sa = reinterpret_cast<struct sockaddr *>(1);
		EXPECT_EQ(r.error, getsockaddr(&sa, u.b, r.len)) << "len " << r.len;
		if (r.error != 0) {
			EXPECT_EQ(nullptr, sa);
			continue;
		}
		ASSERT_NE(nullptr, sa);
		EXPECT_EQ(r.want_len, sa->sa_len) << "len " << r.len;
		EXPECT_EQ(r.want_fam, sa->sa_family) << "len " << r.len;
		if (r.len > 2) {
			EXPECT_EQ('x', sa->sa_data[0]);
		}
		free(sa, M_SONAME);
	}
	// A fault on the copy returns it and leaves no address.
	struct sockaddr *sa = nullptr;
	EXPECT_EQ(EFAULT, getsockaddr(&sa, reinterpret_cast<void *>(16), 16));
	EXPECT_EQ(nullptr, sa);
}

TEST_F(SockArgs, SockArgsSizesAndTypes)
{
	static unsigned char src[2049];
	for (size_t i = 0; i < sizeof(src); i++)
		src[i] = (unsigned char)(i * 13 + 1);
	static const struct {
		u_int len;
		int type;
		int error;
		bool cluster;
	} rows[] = {
	    {0, MT_CONTROL, 0, false},    {12, MT_CONTROL, 0, false},
	    {MLEN, MT_CONTROL, 0, false}, {MLEN + 1, MT_CONTROL, 0, true},
	    {2048, MT_CONTROL, 0, true},  {2049, MT_CONTROL, EINVAL, false},
	    {0xffffffffu, MT_CONTROL, EINVAL, false},
	};
	for (const auto &r : rows) {
		struct mbuf *m = reinterpret_cast<struct mbuf *>(1);
		EXPECT_EQ(r.error, sockargs(&m, src, r.len, r.type)) << "len " << r.len;
		if (r.error != 0) {
			EXPECT_EQ(nullptr, m);
			continue;
		}
		ASSERT_NE(nullptr, m);
		EXPECT_EQ(r.type, m->m_type);
		EXPECT_EQ((int)r.len, m->m_len);
		EXPECT_EQ(r.cluster, (m->m_flags & M_EXT) != 0) << "len " << r.len;
		EXPECT_EQ(0, memcmp(mtod(m, void *), src, r.len));
		m_freem(m);
	}
	// A socket address gets the same fix as getsockaddr; control data
	// is left as it came.
	unsigned char old_inet[16] = {2, 0, 1, 2, 3, 4};
	struct mbuf *m;
	ASSERT_EQ(0, sockargs(&m, old_inet, 16, MT_SONAME));
	EXPECT_EQ(16, mtod(m, struct sockaddr *)->sa_len);
	EXPECT_EQ(2, mtod(m, struct sockaddr *)->sa_family);
	m_freem(m);
	ASSERT_EQ(0, sockargs(&m, old_inet, 16, MT_CONTROL));
	EXPECT_EQ(0, memcmp(mtod(m, void *), old_inet, 16));
	m_freem(m);
}

TEST_F(SockArgs, SockArgsFailuresGiveEverythingBack)
{
	static unsigned char src[600];
	struct mbuf *m = reinterpret_cast<struct mbuf *>(1);
	// No mbuf.
	mb_fail_countdown = 0;
	EXPECT_EQ(ENOBUFS, sockargs(&m, src, 20, MT_CONTROL));
	EXPECT_EQ(nullptr, m);
	// The mbuf but no cluster: the mbuf goes back.
	mb_fail_countdown = 1;
	EXPECT_EQ(ENOBUFS, sockargs(&m, src, sizeof(src), MT_CONTROL));
	EXPECT_EQ(nullptr, m);
	mb_fail_countdown = -1;
	// A fault on the copy, small and clustered.
	EXPECT_EQ(EFAULT, sockargs(&m, reinterpret_cast<void *>(16), 20, MT_CONTROL));
	EXPECT_EQ(nullptr, m);
	EXPECT_EQ(EFAULT, sockargs(&m, reinterpret_cast<void *>(16), 500, MT_CONTROL));
	EXPECT_EQ(nullptr, m);
}

} // namespace
