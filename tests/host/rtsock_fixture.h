/*
 * Gives the current thread a process, limits and a zeroed capability table for each test, then
 * opens routing sockets and builds the messages written into them. The two recorder handlers share
 * one global, R: a test sets the answer and reply counts there, installs a handler in a dispatch
 * table, sends, and reads back what the handler saw. SetUp resets R, so such settings belong in
 * the test body. Sockets made by rts stay listed until close or TearDown releases them.
 */
#pragma once
// Routing sockets on the socket layer's host harness: sockets of the
// "route" domain made by root or by an ordinary user, legacy and envelope
// messages written into them, and what comes back read as records.

#include "socket_fixture.h"

#include <cstring>

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "net/if/if_var.h"
#include "netrtsock/core/rtsock.h"
#include "sys/poll.h"

namespace rtstest {

using sotest::SocketTest;

// A handler that records what it was given and answers as told.
struct Recorder {
	int calls = 0;
	// -1 means that no handler has run since the reset.
	int type = -1, op = -1;
	uint32_t len = 0;
	// Taken from the global current_rtcb during the call, not from the handler's own argument.
	routecb_t *current = nullptr;
	int answer = 0;
	int nreplies = 0;            // legacy: replies to give (answer < 0)
	uint32_t reply_len = 64;
	int idl_replies = 0;         // envelope: replies to append
};
inline Recorder R;

inline int rec_legacy(struct mbuf *m, struct mbuf **reply, routecb_t *)
{
	auto *h = mtod(m, struct rts_legacy_hdr *);
	R.calls++;
	R.type = h->rtm_type;
	R.op = h->rtm_op;
	R.len = (uint32_t)m->m_pkthdr.len;
	R.current = current_rtcb;
	// Replies need both a negative answer and a count; otherwise *reply is left untouched.
	if (R.answer < 0 && R.nreplies > 0) {
		struct mbuf *list = nullptr, **tail = &list;
		for (int i = 0; i < R.nreplies; i++) {
			struct mbuf *r = rts_getbuf(R.reply_len, nullptr, M_WAITOK);
			std::string zero(R.reply_len, '\0');
			m_copyback(r, 0, (int)R.reply_len, zero.data());
			auto *rh = mtod(r, struct rts_legacy_hdr *);
			rh->rtm_reserved = 0xdead;
			rh->rtm_type = (uint8_t)R.type;
			rh->rtm_op = (uint8_t)R.op;
			rh->rtm_msglen = R.reply_len;
			rh->rtm_seq = (uint32_t)i;
			*tail = r;
			// Replies are separate packets, so they link through m_nextpkt; rtm_seq numbers them
			// from 0 in list order.
			tail = &r->m_nextpkt;
		}
		*reply = list;
	}
	return R.answer;
}

inline int rec_idl(void *body, struct mbuf **replies, routecb_t *)
{
	auto *h = (struct rts_hdr *)body;
	R.calls++;
	R.type = h->rtm_type;
	R.op = h->rtm_op;
	R.len = h->rtm_msglen;
	R.current = current_rtcb;
	// Does not depend on the answer. Two replies carry table ids 100 and 101, appended behind
	// whatever the list already holds.
	for (int i = 0; i < R.idl_replies; i++) {
		struct mbuf *chain = nullptr;
		auto *b = (rtb_msg *)rts_idl_alloc(sizeof(rtb_msg), &chain);
		memset(b, 0, sizeof(*b));
		b->rtb_hdr.rtm_version = 98;
		b->rtb_hdr.rtm_type = 1;
		b->rtb_hdr.rtm_op = 4;
		b->rtb_table_id = (uint16_t)(100 + i);
		struct mbuf **tail = replies;
		while (*tail != nullptr)
			tail = &(*tail)->m_nextpkt;
		*tail = chain;
	}
	return R.answer;
}

class RtsTest : public SocketTest {
protected:
	void SetUp() override
	{
		SocketTest::SetUp();
		saved_level = configured_log_level;
		configured_log_level = LOG_DEBUG;
		net_add_domain(&routedomain);
		R = Recorder{};
		proc_a = {};
		mtx_init(&proc_a.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		// Static because proc_a keeps a pointer to it.
		static struct plimit lim;
		for (struct rlimit &r : lim.pl_rlimit)
			r = {RLIM_INFINITY, RLIM_INFINITY};
		proc_a.p_limit = &lim;
		proc_a.p_pid = 41;
		strcpy(proc_a.p_comm, "rpd");
		kfix::thread().td_proc = &proc_a;
		saved_caps = qvt_cap_p;
		static int32_t caps[34];
		memset(caps, 0, sizeof(caps));
		qvt_cap_p = caps;
	}
	void TearDown() override
	{
		// Calls soclose directly, since close would erase from the list being walked.
		for (struct socket *so : open)
			soclose(so);
		open.clear();
		rtsm_cache_drain();
		free(rts_global_stats.window, M_TEMP);
		rts_global_stats.window = nullptr;
		kfix::thread().td_proc = nullptr;
		qvt_cap_p = saved_caps;
		configured_log_level = saved_level;
		SocketTest::TearDown();
	}

	// A routing socket made by root (the kernel's credential) or by the
	// ordinary user of the harness.
	struct socket *rts(bool root = true, int proto = 0)
	{
		if (!root)
			kfix::thread().td_ucred = &cred;
		struct socket *so = nullptr;
		EXPECT_EQ(0, socreate(AF_ROUTE_RTS, &so, SOCK_SEQPACKET, proto, &cred,
				      &kfix::thread()));
		// Cleared again so that a later root socket does not inherit the ordinary user's
		// credential.
		kfix::thread().td_ucred = nullptr;
		if (so != nullptr)
			open.push_back(so);
		return so;
	}
	void close(struct socket *so)
	{
		// Taken off the list first, or TearDown would close it a second time.
		for (size_t i = 0; i < open.size(); i++)
			if (open[i] == so)
				open.erase(open.begin() + (long)i);
		soclose(so);
	}
	static routecb_t *cb(struct socket *so) { return (routecb_t *)so->so_pcb; }
	void counters(struct socket *so)
	{
		cb(so)->rtcb_msg_stats =
		    malloc(sizeof(rts_msg_stats_t), M_IFSTAT, M_WAITOK | M_ZERO);
	}
	// Dereferences the block that counters allocates, so that must be in place first.
	static struct rts_msg_stat &stat(struct socket *so, int cls, int type, int op)
	{
		return (*(rts_msg_stats_t *)cb(so)->rtcb_msg_stats)[cls][type][op];
	}
	int listen(struct socket *so, uint64_t flags)
	{
		return so_setsockopt(so, AF_ROUTE_RTS, ROUTE_FLAGS, &flags, sizeof(flags));
	}

	// A legacy message of len bytes.
public:
	static std::string legacy(int type, int op, uint32_t len, int version = -1,
				  uint8_t flags = 0)
	{
		std::string s(len, '\0');
		auto *h = (struct rts_legacy_hdr *)s.data();
		// Without an explicit version, a type below RTS_NTYPES uses the table entry at type + 1,
		// and others use 98.
		h->rtm_version = (uint8_t)(version >= 0 ? version : type < RTS_NTYPES ? rts_versions[type + 1] : 98);
		h->rtm_type = (uint8_t)type;
		h->rtm_op = (uint8_t)op;
		h->rtm_flags = flags;
		h->rtm_msglen = len;
		h->rtm_hdrlen = 24;
		// The payload pattern starts after the 24 header bytes and wraps at 256: byte 24 is 168,
		// byte 37 is 3.
		for (uint32_t i = 24; i < len; i++)
			s[i] = (char)(i * 7);
		return s;
	}
protected:
	// An envelope message of a table request (type 1) or a route (type 2).
	static std::string envelope(bool tlv, int type, int op, uint8_t flags = 0,
				    int version = -1)
	{
		uint8_t buf[1024];
		uint32_t n;
		rts_msg env{};
		rtb_msg rtb{};
		rt_msg rt{};
		rts_hdr *h = type == 1 ? &rtb.rtb_hdr : &rt.rt_hdr;
		h->rtm_version = version >= 0 ? (uint8_t)version : rts_versions[type + 1];
		h->rtm_type = (uint8_t)type;
		h->rtm_op = (uint8_t)op;
		h->rtm_flags = flags;
		rtb.rtb_table_id = 7;
		env.type = (uint32_t)type;
		env.body.ref = type == 1 ? (void *)&rtb : (void *)&rt;
		// Encoded twice: the first pass yields the length, which goes into rtm_msglen, and the
		// second writes the message carrying it.
		n = tlv ? tlv_encode_rts_msg_0(&env, nullptr, buf, sizeof(buf))
			: idr_encode_rts_msg_0(&env, buf, sizeof(buf));
		h->rtm_msglen = n;
		n = tlv ? tlv_encode_rts_msg_0(&env, nullptr, buf, sizeof(buf))
			: idr_encode_rts_msg_0(&env, buf, sizeof(buf));
		return std::string((const char *)buf, n);
	}
	// Reads one record; "" when none is queued.
	std::string record(struct socket *so)
	{
		if (so->so_rcv.sb_chain == nullptr)
			return "";
		int flags = 0;
		return recv(so, 70000, &flags);
	}
	int records(struct socket *so)
	{
		int n = 0;
		// Counts packets without consuming them; a record spread over several mbufs counts once.
		for (struct mbuf *m = so->so_rcv.sb_chain; m != nullptr; m = m->m_nextpkt)
			n++;
		return n;
	}
	static const rts_legacy_hdr &hdr(const std::string &s)
	{
		// Refers into the string's own bytes, so a temporary string serves only within the same
		// expression.
		return *(const rts_legacy_hdr *)s.data();
	}

	std::vector<struct socket *> open;
	struct proc proc_a;
	int saved_level = 0;
	int32_t *saved_caps = nullptr;
};

} // namespace rtstest
