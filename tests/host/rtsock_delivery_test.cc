// Delivery to listening routing sockets: receiver selection, legacy and
// envelope broadcasts against a model of rings, buffers and sequence
// numbers, encoding per socket, replication delivery and the ifstate
// receive path with a scripted replication client.

#include "rtsock_fixture.h"

#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/file.h"

extern "C" struct filterops soread_filtops;

#include <deque>
#include <random>

using namespace rtstest;

namespace {

// Decodes one IDR or TLV envelope record; the memory lives in keep.
struct Decoded {
	std::vector<std::string> keep;
	rts_msg env{};
	rts_msg_map map{};
	bool ok = false;
	const rts_hdr &hdr() const { return *(const rts_hdr *)env.body.ref; }
};
inline void decode(const std::string &r, Decoded *d)
{
	d->keep.reserve(64);
	auto alloc = [](uint32_t n, void *a) -> void * {
		auto *v = (std::vector<std::string> *)a;
		v->emplace_back(n + 8, '\0');
		return v->back().data();
	};
	uint32_t magic = 0;
	memcpy(&magic, r.data(), 4);
	int32_t n = magic == 0x5011
			? tlv_decode_rts_msg_0(&d->env, &d->map, (const uint8_t *)r.data(),
					       (uint32_t)r.size(), alloc, &d->keep)
			: idr_decode_rts_msg_0(&d->env, (const uint8_t *)r.data(), (uint32_t)r.size(),
					       alloc, &d->keep);
	d->ok = n > 0 && d->env.body.ref != nullptr;
}

class RtsDelivery : public RtsTest {
protected:
	// A legacy route message carrying id at offset 24.
	struct mbuf *legacy_msg(uint32_t len, uint32_t id, int type = 2, uint8_t flags = 0,
				uint8_t sub = 0)
	{
		struct mbuf *m = rts_getbuf(len, nullptr, M_WAITOK);
		std::string s = legacy(type, 1, len, -1, flags);
		memcpy(s.data() + 24, &id, 4);
		s[type == 80 ? 28 : 23] = (char)sub;  // where each type keeps its subtype
		m_copyback(m, 0, (int)len, s.data());
		return m;
	}
	// A decoded route message (type 2) with the id as its table id.
	struct mbuf *decoded_route(uint16_t id, uint8_t flags = 0)
	{
		struct mbuf *chain = nullptr;
		auto *b = (rt_msg *)rts_idl_alloc(sizeof(rt_msg), &chain);
		memset(b, 0, sizeof(*b));
		b->rt_hdr.rtm_version = 104;
		b->rt_hdr.rtm_type = 2;
		b->rt_hdr.rtm_op = 1;
		b->rt_hdr.rtm_flags = flags;
		b->rt_table_id = id;
		return chain;
	}
	void small(struct socket *so, u_long bytes)
	{
		sbreserve(&so->so_rcv, bytes, so, nullptr);
		so->so_rcv.sb_mbuf_max = 1u << 30;
	}
};

// Each socket's receiver-selection rule, one row at a time, on a single
// listener of ring 7 and one legacy route message.
struct SelCase {
	const char *what;
	int proto;          // the socket's protocol number
	int family;         // the message's address family
	int writer;         // 0 kernel, 1 the listener's own process, 2 another process
	uint64_t echo;
	bool own_bit;       // listen bit 62
	int type;
	uint64_t subtypes;  // listener node's subtype mask
	int sub;            // the message's subtype byte
	int sock_lr, lr;
	uint8_t flags;      // scope bits of the message
	bool delivered;
};

TEST_F(RtsDelivery, SelectionRules)
{
	const SelCase cases[] = {
	    {"plain", 0, 2, 0, 0, false, 2, 0, 0, 255, 255, 0, true},
	    {"socket of family 2, message of 2", 2, 2, 0, 0, false, 2, 0, 0, 255, 255, 0, true},
	    {"socket of family 2, message of 24", 2, 24, 0, 0, false, 2, 0, 0, 255, 255, 0, false},
	    {"message of no family", 2, 0, 0, 0, false, 2, 0, 0, 255, 255, 0, true},
	    {"own process", 0, 2, 1, 0, false, 2, 0, 0, 255, 255, 0, false},
	    {"own process, echo of type 2", 0, 2, 1, 1ULL << 2, false, 2, 0, 0, 255, 255, 0, true},
	    {"own process, echo of type 3", 0, 2, 1, 1ULL << 3, false, 2, 0, 0, 255, 255, 0, false},
	    {"own process, bit 62", 0, 2, 1, 0, true, 2, 0, 0, 255, 255, 0, true},
	    {"type 72 tests echo bit 8", 0, 2, 1, 1ULL << 8, false, 72, 0, 0, 255, 255, 0, true},
	    {"another process", 0, 2, 2, 0, false, 2, 0, 0, 255, 255, 0, true},
	    {"type 79 subtype wanted", 0, 2, 0, 0, false, 79, 1ULL << 2, 2, 255, 255, 0, true},
	    {"type 79 subtype not wanted", 0, 2, 0, 0, false, 79, 1ULL << 2, 3, 255, 255, 0, false},
	    {"type 79 subtype 70", 0, 2, 0, 0, false, 79, 1ULL << 2, 70, 255, 255, 0, false},
	    {"type 79 without a mask", 0, 2, 0, 0, false, 79, 0, 70, 255, 255, 0, true},
	    {"type 79 subtype 63", 0, 2, 0, 0, false, 79, 1ULL << 63, 63, 255, 255, 0, true},
	    {"type 79 subtype 64", 0, 2, 0, 0, false, 79, ~0ULL, 64, 255, 255, 0, false},
	    {"type 80 subtype wanted", 0, 2, 0, 0, false, 80, 1ULL << 5, 5, 255, 255, 0, true},
	    {"type 80 subtype not wanted", 0, 2, 0, 0, false, 80, 1ULL << 5, 6, 255, 255, 0, false},
	    {"type 40 does not test echo bit 8", 0, 2, 1, 1ULL << 8, false, 40, 0, 0, 255, 255, 0,
	     false},
	    {"type 40 tests echo bit 40", 0, 2, 1, 1ULL << 40, false, 40, 0, 0, 255, 255, 0, true},
	    {"mask ignored for other types", 0, 2, 0, 0, false, 2, 1ULL << 2, 3, 255, 255, 0, false},
	    {"same logical router", 0, 2, 0, 0, false, 2, 0, 0, 4, 4, 0, true},
	    {"other logical router", 0, 2, 0, 0, false, 2, 0, 0, 4, 5, 0, false},
	    {"any logical router", 0, 2, 0, 0, false, 2, 0, 0, 4, 255, 0, true},
	    {"socket of any router", 0, 2, 0, 0, false, 2, 0, 0, 255, 5, 0, true},
	    {"private scope", 0, 2, 0, 0, false, 2, 0, 0, 255, 255, 0x01, true},
	    {"chassis-local outside a virtual chassis", 0, 2, 0, 0, false, 2, 0, 0, 255, 255, 0x04,
	     false},
	};
	for (const SelCase &c : cases) {
		SCOPED_TRACE(c.what);
		struct socket *l = rts(true, c.proto);
		ASSERT_EQ(0, listen(l, (1ULL << 7) | (c.own_bit ? RTS_LISTEN_OWN : 0)));
		cb(l)->rtcb_pid = 50;
		cb(l)->rtcb_echo_types = c.echo;
		l->so_lr_id = (u_short)c.sock_lr;
		if (c.subtypes != 0)
			rts_listener_of(cb(l), 7)->rl_subtypes = c.subtypes;
		struct socket *w = rts();
		cb(w)->rtcb_pid = c.writer == 1 ? 50 : 60;
		cb(w)->rtcb_sender_id = 6;
		if (c.writer != 0)
			current_rtcb = cb(w);
		uint32_t seq = cb(l)->rtcb_seq;
		rts_input(legacy_msg(64, 1, c.type, c.flags, (uint8_t)c.sub), c.family, &rts_lists[7],
			  c.lr, 7, nullptr);
		current_rtcb = nullptr;
		std::string r = record(l);
		EXPECT_EQ(c.delivered, !r.empty());
		if (!r.empty()) {
			EXPECT_EQ(seq + 1, hdr(r).rtm_seq);
			EXPECT_EQ(c.writer == 0 ? 1u : c.writer == 1 ? 0u : 6u, hdr(r).rtm_sender);
		}
		close(w);
		close(l);
	}
}

// Writers (the kernel and daemons), listeners joining and leaving ring 7
// and readers draining small buffers, against a model: every listener
// reads the model's messages in order; legacy messages leave a gap in the
// sequence where room ran out, envelope messages never do.
TEST_F(RtsDelivery, RingsAgainstAModel)
{
	const int N = 4;
	const u_long sizes[N] = {700, 1200, 5000, 32768};
	struct socket *s[N];
	struct Expect {
		uint32_t seq;
		uint32_t id;
		bool envelope;
		uint32_t len;
	};
	struct Model {
		bool member = false;
		uint32_t seq = 0;
		uint32_t queued = 0;
		std::deque<Expect> q;
	} model[N];
	std::vector<int> ring;  // members in ring order
	for (int i = 0; i < N; i++) {
		s[i] = rts();
		small(s[i], sizes[i]);
		cb(s[i])->rtcb_pid = 100 + i;
	}
	struct socket *daemon = rts();
	cb(daemon)->rtcb_pid = 100;  // the process of socket 0
	cb(daemon)->rtcb_sender_id = 8;

	// The encoded length of a decoded route, as the sockets read it.
	auto enc_len = [&](uint16_t id) {
		struct mbuf *c = decoded_route(id);
		rts_msg env{};
		env.type = 2;
		env.body.ref = mtod(c, void *);
		uint8_t buf[2048];
		uint32_t n = idr_encode_rts_msg_0(&env, buf, sizeof(buf));
		rtsm_mbuf_free(c);
		return n;
	};
	std::mt19937 rng(4141);
	uint32_t next_id = 1;
	int delivered = 0, legacy_drops = 0, envelope_drops = 0, own_skips = 0;
	auto read_one = [&](int i) {
		std::string r = record(s[i]);
		Model &md = model[i];
		if (md.q.empty()) {
			EXPECT_EQ("", r) << "socket " << i;
			return;
		}
		Expect e = md.q.front();
		md.q.pop_front();
		md.queued -= e.len;
		ASSERT_EQ(e.len, r.size()) << "socket " << i;
		if (e.envelope) {
			Decoded d;
			decode(r, &d);
			ASSERT_TRUE(d.ok);
			EXPECT_EQ(e.seq, d.hdr().rtm_seq);
			EXPECT_EQ(e.id, ((const rt_msg *)d.env.body.ref)->rt_table_id);
		} else {
			uint32_t id;
			memcpy(&id, r.data() + 24, 4);
			EXPECT_EQ(e.seq, hdr(r).rtm_seq) << "socket " << i;
			EXPECT_EQ(e.id, id);
		}
	};
	for (int step = 0; step < 400; step++) {
		int what = (int)(rng() % 10);
		int i = (int)(rng() % N);
		if (what == 0) {
			Model &md = model[i];
			md.member = !md.member;
			ASSERT_EQ(0, listen(s[i], md.member ? 1ULL << 7 : 0));
			if (md.member)
				ring.push_back(i);
			else
				ring.erase(std::find(ring.begin(), ring.end(), i));
		} else if (what <= 3) {
			read_one(i);
		} else {
			bool env = what >= 8;
			bool by_daemon = (rng() % 3) == 0;
			uint32_t id = next_id++;
			uint32_t len = env ? enc_len((uint16_t)id) : 24 + (uint32_t)(rng() % 900);
			if (by_daemon)
				current_rtcb = cb(daemon);
			if (env)
				rts_input_idl(decoded_route((uint16_t)id), 0, &rts_lists[7], 255, 7, nullptr);
			else
				rts_input(legacy_msg(len, id), 0, &rts_lists[7], 255, 7, nullptr);
			current_rtcb = nullptr;
			for (int k : ring) {
				Model &md = model[k];
				if (by_daemon && k == 0) {
					own_skips++;
					continue;  // the writer's own process
				}
				bool room = sizes[k] - md.queued >= len;
				if (!env)
					md.seq++;
				if (room) {
					if (env)
						md.seq++;
					md.q.push_back({md.seq, id, env, len});
					md.queued += len;
					delivered++;
				} else {
					(env ? envelope_drops : legacy_drops)++;
				}
			}
		}
	}
	for (int i = 0; i < N; i++) {
		while (!model[i].q.empty())
			read_one(i);
		EXPECT_EQ("", record(s[i]));
		EXPECT_EQ(model[i].seq, cb(s[i])->rtcb_seq);
	}
	EXPECT_EQ(ring.size(), rts_lists[7].rr_count);
	// The run met every case it is about.
	EXPECT_GT(delivered, 100);
	EXPECT_GT(legacy_drops, 5);
	EXPECT_GT(envelope_drops, 5);
	EXPECT_GT(own_skips, 5);
}

// A socket reading TLV and one reading IDR get one route event in their
// own encodings with equal content; a long message spans a cluster and
// its extension.
// An envelope message's sender word is stamped for each reader: the
// requester's own socket reads 0 even after another process's socket has
// read the requester's id, and the first reader's stamp never reaches a
// later one.
TEST_F(RtsDelivery, EnvelopeSenderIsEachReadersOwn)
{
	struct socket *other = rts(), *own = rts(), *w = rts();
	ASSERT_EQ(0, listen(other, 1ULL << 7));
	ASSERT_EQ(0, listen(own, (1ULL << 7) | RTS_LISTEN_OWN));
	cb(other)->rtcb_pid = 60;
	cb(own)->rtcb_pid = 50;
	cb(w)->rtcb_pid = 50;
	cb(w)->rtcb_sender_id = 6;
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round == 0 ? "other process first" : "own process first");
		if (round == 1) {
			ASSERT_EQ(0, listen(other, 0));
			ASSERT_EQ(0, listen(other, 1ULL << 7));
		}
		current_rtcb = cb(w);
		rts_input_idl(decoded_route(5), 0, &rts_lists[7], 255, 7, nullptr);
		current_rtcb = nullptr;
		Decoded a, b;
		decode(record(other), &a);
		decode(record(own), &b);
		ASSERT_TRUE(a.ok && b.ok);
		EXPECT_EQ(6u, a.hdr().rtm_sender);
		EXPECT_EQ(0u, b.hdr().rtm_sender);
	}
}

TEST_F(RtsDelivery, EncodingPerSocket)
{
	struct socket *idr = rts(), *tlv = rts();
	cb(tlv)->rtcb_async_mode = RTS_ASYNC_TLV;
	for (struct socket *so : {idr, tlv})
		ASSERT_EQ(0, listen(so, 1ULL << 7));
	rts_input_idl(decoded_route(33, RTS_FLAG_PRIVATE), 0, &rts_lists[7], 255, 7, nullptr);
	std::string a = record(idr), b = record(tlv);
	uint32_t ma, mb;
	memcpy(&ma, a.data(), 4);
	memcpy(&mb, b.data(), 4);
	EXPECT_EQ(0x5022u, ma);
	EXPECT_EQ(0x5011u, mb);
	Decoded da, db;
	decode(a, &da);
	decode(b, &db);
	ASSERT_TRUE(da.ok && db.ok);
	EXPECT_EQ(33, ((const rt_msg *)da.env.body.ref)->rt_table_id);
	EXPECT_EQ(33, ((const rt_msg *)db.env.body.ref)->rt_table_id);
	EXPECT_EQ(da.hdr().rtm_flags, db.hdr().rtm_flags);
	EXPECT_EQ(1u, da.hdr().rtm_sender);

	// A next hop with a long opaque part encodes beyond one cluster.
	struct mbuf *chain = nullptr;
	auto *nh = (rnh_msg *)rts_idl_alloc(sizeof(rnh_msg), &chain);
	memset(nh, 0, sizeof(*nh));
	nh->rnhm_hdr.rtm_type = 10;
	nh->rnhm_hdr.rtm_op = 1;
	std::string big(5000, 'x');
	auto *p = (uint8_t *)rts_idl_alloc(5000, &chain);
	memcpy(p, big.data(), 5000);
	nh->rnhm_blob.data = p;
	nh->rnhm_blob.len = 5000;
	routecb_t *r = cb(idr);
	r->rtcb_seq++;
	ASSERT_EQ(0, rts_sockappendmsg(chain, 1, r));
	rtsm_mbuf_free(chain);
	struct mbuf *rec = idr->so_rcv.sb_chain;
	ASSERT_NE(nullptr, rec);
	EXPECT_GT(rec->m_pkthdr.len, 5000);
	EXPECT_EQ(MCLBYTES, rec->m_len);
	EXPECT_NE(nullptr, rec->m_next);
	Decoded d;
	decode(record(idr), &d);
	ASSERT_TRUE(d.ok);
	EXPECT_EQ(5000u, ((const rnh_msg *)d.env.body.ref)->rnhm_blob.len);
}

// A full buffer costs a legacy reader a sequence number, an envelope
// reader none; a message that cannot be built costs one.
TEST_F(RtsDelivery, SequenceGaps)
{
	struct socket *so = rts();
	ASSERT_EQ(0, listen(so, 1ULL << 7));
	small(so, 400);
	rts_input(legacy_msg(300, 1), 0, &rts_lists[7], 255, 7, nullptr);
	rts_input(legacy_msg(300, 2), 0, &rts_lists[7], 255, 7, nullptr);
	EXPECT_EQ(1u, hdr(record(so)).rtm_seq);
	rts_input(legacy_msg(300, 3), 0, &rts_lists[7], 255, 7, nullptr);
	EXPECT_EQ(3u, hdr(record(so)).rtm_seq);
	small(so, 32768);
	rts_bumpseq(&rts_lists[7], 0, 2);
	so->so_lr_id = 3;
	rts_bumpseq_lr(&rts_lists[7], 0, 2, 255);  // 255 is no wildcard here
	rts_bumpseq_lr(&rts_lists[7], 0, 2, 3);
	rts_input(legacy_msg(100, 4), 0, &rts_lists[7], 255, 7, nullptr);
	EXPECT_EQ(6u, hdr(record(so)).rtm_seq);
}

// The commonplace numbers of delivery.
TEST_F(RtsDelivery, MessageTypeMapAndHelpers)
{
	const int map[][2] = {{5, 0}, {6, 1}, {2, 7}, {10, 6}, {1, 13}, {72, 32}, {83, 39},
			      {90, 45}, {3, 54}, {0, 54}, {98, 54}};
	for (auto &p : map)
		EXPECT_EQ(p[1], rts_msg2obj(p[0])) << "type " << p[0];
	struct socket *so = rts();
	EXPECT_EQ(1, lr_rtcb_match(7, cb(so)));
	so->so_lr_id = 7;
	EXPECT_EQ(1, lr_rtcb_match(7, cb(so)));
	EXPECT_EQ(1, lr_rtcb_match(255, cb(so)));
	EXPECT_EQ(0, lr_rtcb_match(8, cb(so)));
	EXPECT_EQ(0, rts_input_checkspace(cb(so), 1000));
	EXPECT_EQ(ENOBUFS, rts_input_checkspace(cb(so), 40000));
	EXPECT_EQ(0, rts_get_scope(0));
	EXPECT_EQ(1, rts_get_scope(0x05));
	EXPECT_EQ(2, rts_get_scope(0x04));
}

TEST_F(RtsDelivery, BufferShapes)
{
	struct Shape {
		uint32_t len;
		const char *layout;
	} const shapes[] = {
	    {100, "1P100"},
	    {200, "1P200"},
	    {201, "1PC201"},
	    {2048, "1PC2048"},
	    {2280, "1PC2048,1232"},
	    {2281, "1PC2048,1C233"},
	    {5000, "1PC2048,1C2048,1C904"},
	};
	for (const Shape &s : shapes) {
		struct mbuf *m = rts_getbuf(s.len, nullptr, M_WAITOK);
		ASSERT_NE(nullptr, m);
		int lead;
		EXPECT_EQ(s.layout, sotest::layout_of(m, &lead)) << s.len;
		EXPECT_EQ((int)s.len, m->m_pkthdr.len);
		m_freem(m);
	}
	// A small length reuses a plain buffer; a long one keeps its cluster.
	struct mbuf *m = rts_getbuf(3000, nullptr, M_WAITOK);
	struct mbuf *again = rts_getbuf(500, m, M_WAITOK);
	EXPECT_EQ(m, again);
	EXPECT_EQ(nullptr, again->m_next);
	EXPECT_EQ(500, again->m_len);
	m_freem(again);
	// A chain grown buffer by buffer: the last buffer keeps only what was
	// written into it, the new one offers a whole cluster.
	int room = 0;
	struct mbuf *last = nullptr;
	void *first = rts_chain_alloc(&last, &room);
	ASSERT_NE(nullptr, first);
	struct mbuf *chain = last;
	EXPECT_EQ(2048, room);
	EXPECT_EQ(first, mtod(chain, void *));
	room -= 300;  // 300 bytes written
	void *second = rts_chain_alloc(&last, &room);
	ASSERT_NE(nullptr, second);
	EXPECT_EQ(300, chain->m_len);
	EXPECT_EQ(last, chain->m_next);
	EXPECT_EQ(2048, last->m_len);
	EXPECT_EQ(2048, room);
	EXPECT_NE(0, last->m_flags & M_EXT);
	m_freem(chain);
}

// A fresh buffer is zeroed whatever its storage held before, so reserved
// bytes no writer fills never carry old kernel data to a listener; a
// reused one keeps the request it holds.
TEST_F(RtsDelivery, FreshBuffersAreZeroedAndReusedOnesKept)
{
	for (uint32_t len : {100u, 2048u, 5000u}) {
		for (int round = 0; round < 2; round++) {
			struct mbuf *m = rts_getbuf(len, nullptr, M_WAITOK);
			ASSERT_NE(nullptr, m);
			std::string got((size_t)len, 'x');
			m_copydata(m, 0, (int)len, got.data());
			EXPECT_EQ(std::string((size_t)len, '\0'), got) << len << " round " << round;
			std::string dirt((size_t)len, '\xa5');
			m_copyback(m, 0, (int)len, dirt.data());
			m_freem(m);
		}
	}
	struct mbuf *req = rts_getbuf(100, nullptr, M_WAITOK);
	std::string body(100, '\x5a');
	m_copyback(req, 0, 100, body.data());
	struct mbuf *reply = rts_getbuf(60, req, M_WAITOK);
	std::string kept(60, 0);
	m_copydata(reply, 0, 60, kept.data());
	EXPECT_EQ(body.substr(0, 60), kept);
	m_freem(reply);
}

// The arena: a decoded message's first buffer begins with its root;
// freed clusters are kept (at most five) and used again.
TEST_F(RtsDelivery, DecodedMessageArena)
{
	rtsm_cache_drain();
	struct mbuf *chain = nullptr;
	void *root = rts_idl_alloc(101, &chain);
	EXPECT_EQ(mtod(chain, void *), root);
	EXPECT_EQ(104, chain->m_len) << "carved in words";
	void *next = rts_idl_alloc(40, &chain);
	EXPECT_EQ(mtod(chain, char *) + 104, next);
	void *big = rts_idl_alloc(3000, &chain);
	ASSERT_NE(nullptr, big);
	EXPECT_EQ(3000u, chain->m_next->m_ext.ext_size);
	void *second = rts_idl_alloc(2000, &chain);
	EXPECT_EQ(mtod(chain->m_next, void *), second) << "a cluster goes second";
	rts_hdr h{};
	for (int i = 0; i < 32; i++)
		ASSERT_EQ(0, rtsm_info_add(&h, (rts_msg_info *)(uintptr_t)(i + 1), &chain));
	EXPECT_EQ(32u, h.rtm_info.count);
	EXPECT_THROW(rtsm_info_add(&h, nullptr, &chain), fake::Panic);
	u_int clusters = mbstat.m_mclusts;
	rtsm_mbuf_free(chain);
	EXPECT_EQ(clusters, mbstat.m_mclusts) << "two clusters kept";
	chain = nullptr;
	rts_idl_alloc(10, &chain);
	rts_idl_alloc(2000, &chain);
	EXPECT_EQ(clusters, mbstat.m_mclusts) << "and used again";
	rtsm_mbuf_free(chain);
	// The cache keeps five: the rest of a longer chain goes.
	rtsm_cache_drain();
	chain = nullptr;
	for (int i = 0; i < 7; i++)
		ASSERT_NE(nullptr, rts_idl_alloc(2000, &chain));
	u_int seven = mbstat.m_mclusts;
	rtsm_mbuf_free(chain);
	EXPECT_EQ(seven - 2, mbstat.m_mclusts);
	rtsm_cache_drain();
}

// Replication messages to one ifstate client, with the trace copy (a
// message 47 about the record, built by the library).
// A replication message's scope flag and sender word, from its record:
// private wins over chassis-local; the sender is 0 only for the socket's
// own process (a record without a process names none) or without a record.
TEST_F(RtsDelivery, ReplicationScopeAndSender)
{
	struct Row {
		const char *what;
		uint32_t rec_flags;
		uint32_t rec_pid;
		int sock_pid;
		bool no_record;
		uint8_t flags;
		uint32_t sender;
	} rows[] = {
	    {"private and chassis-local", RTS_IFSTATE_PRIVATE | RTS_IFSTATE_CHASSIS_LOCAL, 71, 70,
	     false, RTS_FLAG_PRIVATE, 9},
	    {"chassis-local", RTS_IFSTATE_CHASSIS_LOCAL, 71, 70, false, RTS_FLAG_CHASSIS_LOCAL, 9},
	    {"regular, own process", 0, 70, 70, false, 0, 0},
	    {"no process, socket of none", 0, 0, 0, false, 0, 9},
	    {"no process", 0, 0, 70, false, 0, 9},
	    {"no record", 0, 0, 70, true, 0, 0},
	};
	for (const Row &r : rows) {
		struct socket *so = rts();
		cb(so)->rtcb_pid = r.sock_pid;
		cb(so)->rtcb_async_mode = RTS_ASYNC_IFSTATE;
		struct ifstate rec{};
		rec.rts_ifs_type = 49;
		rec.rts_ifs_flags = r.rec_flags;
		rec.rts_ifs_rtsid = 9;
		rec.rts_ifs_pid = r.rec_pid;
		ASSERT_EQ(0, rts_inputifstate(legacy_msg(64, 1), r.no_record ? nullptr : IFS_INFO(&rec),
					      cb(so)))
		    << r.what;
		std::string m = record(so);
		EXPECT_EQ(r.flags, hdr(m).rtm_flags & 0x05) << r.what;
		EXPECT_EQ(r.sender, hdr(m).rtm_sender) << r.what;
		close(so);
	}
}

TEST_F(RtsDelivery, ReplicationDelivery)
{
	struct socket *so = rts();
	cb(so)->rtcb_pid = 70;
	cb(so)->rtcb_async_mode = RTS_ASYNC_IFSTATE | RTS_ASYNC_TRACE;
	struct ifstate mine{}, other{};
	mine.rts_ifs_type = other.rts_ifs_type = 49;   // no methods: no info block
	mine.rts_ifs_flags = RTS_IFSTATE_PRIVATE;
	mine.rts_ifs_rtsid = other.rts_ifs_rtsid = 9;
	mine.rts_ifs_pid = 70;
	other.rts_ifs_flags = RTS_IFSTATE_CHASSIS_LOCAL;
	other.rts_ifs_pid = 71;
	auto with_op = [](struct mbuf *m, uint8_t op) {
		m_copyback(m, 6, 1, (caddr_t)&op);
		return m;
	};
	ASSERT_EQ(0, rts_inputifstate(with_op(legacy_msg(64, 1), 2), IFS_INFO(&mine), cb(so)));
	ASSERT_EQ(0, rts_inputifstate(legacy_msg(64, 2), IFS_INFO(&other), cb(so)));
	std::string r1 = record(so), t1 = record(so), r2 = record(so), t2 = record(so);
	EXPECT_EQ(1u, hdr(r1).rtm_seq);
	EXPECT_EQ(0u, hdr(r1).rtm_sender) << "the socket's own process";
	EXPECT_EQ(RTS_FLAG_PRIVATE, hdr(r1).rtm_flags & 0x05);
	EXPECT_EQ(2u, hdr(t1).rtm_seq);
	EXPECT_EQ(0u, hdr(t1).rtm_reserved);
	EXPECT_EQ(47, hdr(t1).rtm_type);
	EXPECT_EQ(2, hdr(t1).rtm_op);
	EXPECT_EQ(68u, t1.size());
	EXPECT_EQ(9u, hdr(r2).rtm_sender);
	EXPECT_EQ(RTS_FLAG_CHASSIS_LOCAL, hdr(r2).rtm_flags & 0x05);
	EXPECT_EQ(9u, hdr(t2).rtm_sender);
	EXPECT_EQ(4u, hdr(t2).rtm_seq);
	EXPECT_EQ(RTS_FLAG_CHASSIS_LOCAL, hdr(t2).rtm_flags);

	// No room: ENOBUFS, the caller keeps the message, nothing counted.
	small(so, 100);
	struct mbuf *m = legacy_msg(200, 3);
	EXPECT_EQ(ENOBUFS, rts_inputifstate(m, IFS_INFO(&other), cb(so)));
	m_freem(m);
	EXPECT_EQ(4u, cb(so)->rtcb_seq);
	// A trace message that does not fit is dropped; the result stands.
	ASSERT_EQ(0, rts_inputifstate(legacy_msg(60, 4), IFS_INFO(&other), cb(so)));
	EXPECT_EQ(5u, cb(so)->rtcb_seq);
	EXPECT_EQ(1, records(so));
	record(so);
	// Envelope form: a failure takes its number back.
	small(so, 32768);
	struct mbuf *c = decoded_route(5);
	small(so, 10);
	EXPECT_EQ(ENOMEM, rts_inputifstate_idl(c, IFS_INFO(&other), cb(so)));
	EXPECT_EQ(5u, cb(so)->rtcb_seq);
	small(so, 32768);
	EXPECT_EQ(0, rts_inputifstate_idl(c, IFS_INFO(&other), cb(so)));
	Decoded d;
	decode(record(so), &d);
	ASSERT_TRUE(d.ok);
	EXPECT_EQ(6u, d.hdr().rtm_seq);
	EXPECT_EQ(47, hdr(record(so)).rtm_type) << "the trace copy follows the envelope too";
}

// Records of a test type whose message building follows a script: each
// record says what its asyncmsg does.
struct ScriptRec {
	struct ifstate ifs;
	int result;          // of asyncmsg: <0 skipped, 0 delivered, >0 no room
	bool append;         // it appends a 40-byte message first
	struct ifstate *slot;
};
struct Script {
	int freed = 0;
	struct socket *so = nullptr;
};
Script S;
constexpr int kScriptType = 49;

int script_asyncmsg(int, void *info, void *owner, struct ifstate **)
{
	auto *r = (ScriptRec *)IFS_FROM_INFO(info);
	auto *rtcb = (routecb_t *)((char *)owner - offsetof(routecb_t, rtcb_ifs_client));
	if (r->append) {
		std::string s(40, '\0');
		auto *h = (rts_legacy_hdr *)s.data();
		h->rtm_type = 2;
		h->rtm_msglen = 40;
		struct mbuf *m = rts_getbuf(40, nullptr, M_WAITOK);
		m_copyback(m, 0, 40, s.data());
		EXPECT_EQ(0, rts_inputifstate(m, info, rtcb));
	}
	return r->result;
}
void script_free(struct ifstate *ifs)
{
	S.freed++;
	free(ifs, M_IFSTATE);
}
const struct ifstate_methods script_methods = {script_asyncmsg, nullptr, nullptr, script_free,
					       nullptr,         nullptr, nullptr, nullptr,
					       nullptr};

ScriptRec *script_add(int result, bool append)
{
	auto *r = (ScriptRec *)malloc(sizeof(ScriptRec), M_IFSTATE, M_WAITOK | M_ZERO);
	r->result = result;
	r->append = append;
	EXPECT_EQ(0, rts_ifstate_new(&r->ifs, kScriptType, &r->slot, nullptr, 0, 0));
	return r;
}

TEST_F(RtsDelivery, IfstateReceiveAndPoll)
{
	if (rts_ifstate_registry[kScriptType].ire_methods == nullptr) {
		ASSERT_EQ(0, rts_ifstate_register(kScriptType, &script_methods, 0));
	}
	S = Script{};
	struct socket *so = rts();
	S.so = so;
	so->so_options |= SO_RTS_ASYNC;
	cb(so)->rtcb_async_mode = RTS_ASYNC_IFSTATE;
	ASSERT_EQ(0, rts_ifstate_client_open(&cb(so)->rtcb_ifs_client, 0, 1ULL << kScriptType, 0,
					     0, 0, 0, "rpd", 0xffff));
	auto *cl = (struct ifstate_client *)cb(so)->rtcb_ifs_client;
	auto receive = [&](std::string *out) {
		std::string buf(200, '\0');
		struct iovec iov;
		struct uio u = kuio(&iov, buf.data(), buf.size(), UIO_READ);
		int flags = MSG_DONTROUTE;  // anything but a blocking wait is not asked for
		so->so_state |= SS_NONBLOCKING;
		int e = rts_usr_receive(so, nullptr, &u, nullptr, nullptr, &flags);
		*out = buf.substr(0, buf.size() - (size_t)u.uio_resid);
		return e;
	};
	auto readable = [&] { return rts_usr_poll(so, POLLIN, nullptr, &kfix::thread()) != 0; };
	auto drop = [](ScriptRec *r) { rts_ifstate_selective_del(&r->ifs, ifstate_all_clients_mask, 1); };

	// The socket layer's read knote: with records waiting, an empty
	// buffer in asynchronous mode is readable.
	auto knote_fires = [&] {
		struct file f{};
		f.f_data = so;
		struct knote kn{};
		kn.kn_fp = &f;
		SOCKBUF_LOCK(&so->so_rcv);
		int r = soread_filtops.f_event(&kn, 0);
		SOCKBUF_UNLOCK(&so->so_rcv);
		return r != 0;
	};
	EXPECT_FALSE(readable());
	EXPECT_FALSE(knote_fires());
	// Two records appended in one pull: the loop stops once one is queued.
	ScriptRec *a = script_add(-1, true), *b = script_add(-1, true);
	EXPECT_EQ(0u, so->so_rcv.sb_bytes);
	EXPECT_TRUE(knote_fires());
	EXPECT_TRUE(readable());
	std::string r;
	EXPECT_EQ(0, receive(&r));
	EXPECT_EQ(40u, r.size());
	EXPECT_EQ(b->ifs.rts_ifs_ptr != nullptr ? &b->ifs : nullptr, rts_ifstate_get_next(cl));
	// A record that built nothing is skipped and the next one taken.
	EXPECT_EQ(0, receive(&r));
	EXPECT_EQ(40u, r.size());
	a->append = b->append = false;
	drop(a);
	drop(b);
	EXPECT_EQ(0, S.freed) << "their deletes are still to be read";
	EXPECT_EQ(EWOULDBLOCK, receive(&r)) << "deletes that build nothing";
	EXPECT_EQ(2, S.freed);
	ScriptRec *c = script_add(-1, false), *d = script_add(-1, true);
	EXPECT_EQ(0, receive(&r));
	EXPECT_EQ(40u, r.size());
	EXPECT_EQ(nullptr, cl->rts_ifcl_curr) << "both passed";
	c->append = d->append = false;
	drop(c);
	drop(d);
	// No room: the record stays for a later read; with nothing else in the
	// buffer the reader hears the failure instead of waiting on it.
	ScriptRec *e = script_add(5, false);
	EXPECT_EQ(5, receive(&r));
	EXPECT_TRUE(readable()) << "poll agrees: the read does not wait";
	EXPECT_EQ(&e->ifs, rts_ifstate_get_next(cl));
	drop(e);
	EXPECT_EQ(5, S.freed) << "c and d read, e's add deleted unread cancels";
	EXPECT_EQ(nullptr, rts_ifstate_get_next(cl));
	// Waiting for resynchronisation: nothing is pulled, nothing readable.
	ScriptRec *f = script_add(-1, true);
	cb(so)->rtcb_async_mode |= RTS_ASYNC_WAIT_TILL_RESYC;
	EXPECT_FALSE(readable());
	EXPECT_EQ(EWOULDBLOCK, receive(&r));
	cb(so)->rtcb_async_mode &= ~RTS_ASYNC_WAIT_TILL_RESYC;
	drop(f);
	// Drained queue with a client message asked for: it becomes pending,
	// the socket is readable, and the next read sends it (message 85).
	cb(so)->rtcb_async_mode |= RTS_ASYNC_WANT_CLIMSG;
	EXPECT_TRUE(readable());
	EXPECT_EQ(RTS_ASYNC_CLIMSG_PENDING,
		  cb(so)->rtcb_async_mode & (RTS_ASYNC_CLIMSG_PENDING | RTS_ASYNC_WANT_CLIMSG));
	small(so, 20);
	EXPECT_EQ(ENOBUFS, receive(&r));
	EXPECT_NE(0u, cb(so)->rtcb_async_mode & RTS_ASYNC_CLIMSG_PENDING);
	small(so, 32768);
	EXPECT_EQ(0, receive(&r));
	ASSERT_EQ(40u, r.size()) << "header, \"rpd\" and its NUL padded to 8";
	EXPECT_EQ(85, hdr(r).rtm_type);
	EXPECT_EQ(2, hdr(r).rtm_op);
	EXPECT_EQ(std::string("rpd"), std::string(r.data() + 32));
	EXPECT_EQ(0u, cb(so)->rtcb_async_mode & RTS_ASYNC_CLIMSG_PENDING);
	// The trace notification raises priority once.
	cb(so)->rtcb_trace_flags = 0x3;
	EXPECT_EQ(POLLPRI, rts_usr_poll(so, POLLPRI, nullptr, &kfix::thread()));
	EXPECT_EQ(0x1, cb(so)->rtcb_trace_flags);
	// A delete pending when the client closes: the record goes with it.
	ScriptRec *g = script_add(-1, false);
	EXPECT_EQ(EWOULDBLOCK, receive(&r)) << "the add is skipped, and so seen";
	drop(g);
	int before = S.freed;
	EXPECT_EQ(&g->ifs, rts_ifstate_get_next(cl));
	rts_ifstate_client_close(cl);
	EXPECT_EQ(before + 1, S.freed);
	EXPECT_EQ(nullptr, cb(so)->rtcb_ifs_client);
}

// Records that are taken but build nothing (result 0, nothing appended:
// sampling and monitor adds) neither stop a read nor make the socket
// readable; poll and receive agree with what a read returns.
TEST_F(RtsDelivery, IfstateRecordsThatSayNothingAreSkipped)
{
	if (rts_ifstate_registry[kScriptType].ire_methods == nullptr) {
		ASSERT_EQ(0, rts_ifstate_register(kScriptType, &script_methods, 0));
	}
	S = Script{};
	struct socket *so = rts();
	so->so_options |= SO_RTS_ASYNC;
	so->so_state |= SS_NONBLOCKING;
	cb(so)->rtcb_async_mode = RTS_ASYNC_IFSTATE;
	ASSERT_EQ(0, rts_ifstate_client_open(&cb(so)->rtcb_ifs_client, 0, 1ULL << kScriptType, 0,
					     0, 0, 0, "rpd", 0xffff));
	auto *cl = (struct ifstate_client *)cb(so)->rtcb_ifs_client;
	auto receive = [&](std::string *out) {
		std::string buf(200, '\0');
		struct iovec iov;
		struct uio u = kuio(&iov, buf.data(), buf.size(), UIO_READ);
		int flags = MSG_DONTROUTE;
		int e = rts_usr_receive(so, nullptr, &u, nullptr, nullptr, &flags);
		*out = buf.substr(0, buf.size() - (size_t)u.uio_resid);
		return e;
	};
	auto readable = [&] { return rts_usr_poll(so, POLLIN, nullptr, &kfix::thread()) != 0; };
	auto drop = [](ScriptRec *r) { rts_ifstate_selective_del(&r->ifs, ifstate_all_clients_mask, 1); };

	std::string r;
	ScriptRec *a = script_add(0, false), *b = script_add(0, false), *c = script_add(0, true);
	EXPECT_EQ(0, receive(&r));
	EXPECT_EQ(40u, r.size()) << "the silent two are passed over";
	EXPECT_EQ(nullptr, rts_ifstate_get_next(cl));
	ScriptRec *d = script_add(0, false), *e = script_add(0, false);
	EXPECT_FALSE(readable()) << "nothing a read could return";
	EXPECT_EQ(nullptr, rts_ifstate_get_next(cl)) << "poll took them";
	EXPECT_EQ(EWOULDBLOCK, receive(&r));
	ScriptRec *f = script_add(0, true);
	EXPECT_TRUE(readable());
	EXPECT_EQ(0, receive(&r));
	EXPECT_EQ(40u, r.size());
	for (ScriptRec *x : {a, b, c, d, e, f}) {
		x->append = false;
		drop(x);
	}
	EXPECT_EQ(EWOULDBLOCK, receive(&r));
	EXPECT_EQ(6, S.freed);
	rts_ifstate_client_close(cl);
}

} // namespace

namespace {

// Table reports reach a socket listening to tables (index 13) as an
// envelope table message, binding reports one listening to bindings
// (index 14) as the 36-byte binding message with its type byte 1; a
// socket listening to neither hears nothing.
TEST_F(RtsDelivery, TableAndBindingReportsReachTheirListeners)
{
	struct socket *tabs = rts(), *binds = rts(), *deaf = rts();
	ASSERT_EQ(0, listen(tabs, 1ULL << 13));
	ASSERT_EQ(0, listen(binds, 1ULL << 14));
	ASSERT_EQ(0, listen(deaf, 1ULL << 12));
	rtb_t t{};
	t.rtb_id = 77;
	t.rtb_af = 2;
	strlcpy(t.rtb_name, "blue", sizeof t.rtb_name);
	rts_rtbreport(1, &t);
	rts_rtbreport(3, &t);
	for (int op : {1, 3}) {
		std::string r = record(tabs);
		ASSERT_FALSE(r.empty()) << "table event " << op;
		Decoded d;
		decode(r, &d);
		ASSERT_TRUE(d.ok);
		EXPECT_EQ(d.env.type, 1u);
		EXPECT_EQ(d.hdr().rtm_op, op);
		EXPECT_EQ(d.hdr().rtm_version, 98);
		const auto *b = (const rtb_msg *)d.env.body.ref;
		EXPECT_EQ(b->rtb_table_id, 77);
		EXPECT_EQ(b->rtb_table_af, 2);
		ASSERT_EQ(b->rtb_name.len, 5u);
		EXPECT_STREQ((const char *)b->rtb_name.data, "blue");
	}
	EXPECT_EQ(record(tabs), "");
	rts_ifrtbreport(2, 2, 4242, &t);
	std::string r = record(binds);
	ASSERT_EQ(r.size(), 36u);
	const auto *u = (const uint8_t *)r.data();
	uint32_t ifl;
	uint16_t hdrlen, table;
	memcpy(&hdrlen, u + 20, 2);
	memcpy(&ifl, u + 24, 4);
	memcpy(&table, u + 28, 2);
	EXPECT_EQ(u[4], 104);
	EXPECT_EQ(u[5], 1) << "the binding message's type byte";
	EXPECT_EQ(u[6], 2);
	EXPECT_EQ(hdrlen, 184);
	EXPECT_EQ(ifl, 4242u);
	EXPECT_EQ(table, 77);
	EXPECT_EQ(u[30], 2);
	EXPECT_EQ(record(binds), "") << "one message per report";
	EXPECT_EQ(record(tabs), "") << "a binding is not a table event";
	EXPECT_EQ(record(deaf), "");
	// With its last listener gone the reporter hears nothing more.
	close(tabs);
	rts_rtbreport(2, &t);
	EXPECT_EQ(record(deaf), "");
	close(binds);
	close(deaf);
}

} // namespace

extern "C" int rts_mgrreport(int event, int af, rtentry_t *rt);

namespace {

// Group-route reports reach a socket listening to index 10 as envelope
// type 13 (family, table, next-hop index, length, prefix); mismatch
// reports one listening to index 11 as the 40-byte message and the
// address, its last partial byte masked, from the kernel.
TEST_F(RtsDelivery, GroupAndMismatchReportsReachTheirListeners)
{
	struct socket *groups = rts(), *mism = rts();
	ASSERT_EQ(0, listen(groups, 1ULL << 10));
	ASSERT_EQ(0, listen(mism, 1ULL << 11));
	alignas(rtentry_t) uint8_t store[sizeof(rtentry_t) + 8] = {};
	auto *rt = (rtentry_t *)store;
	rnh_t nh{};
	nh.rnh_index = 4321;
	rt->rt_nh = &nh;
	rt->rt_plen = 32;
	rt->rt_table_id = 0;
	rt->rt_lrid = 255;
	const uint8_t grp[4] = {239, 1, 2, 3};
	memcpy(rt->rt_prefix, grp, 4);
	rts_mgrreport(1, 2, rt);
	std::string r = record(groups);
	ASSERT_FALSE(r.empty());
	Decoded d;
	decode(r, &d);
	ASSERT_TRUE(d.ok);
	EXPECT_EQ(d.env.type, 13u);
	EXPECT_EQ(d.hdr().rtm_op, 1);
	EXPECT_EQ(d.hdr().rtm_version, 99);
	const auto *g = (const mgr_msg *)d.env.body.ref;
	EXPECT_EQ(g->rtb_af, 2);
	EXPECT_EQ(g->rnh_index.rnh_index_val, 4321u);
	EXPECT_EQ(g->rt_plen, 32);
	ASSERT_EQ(g->rt_prefix.len, 4u);
	EXPECT_EQ(memcmp(g->rt_prefix.data, grp, 4), 0);
	EXPECT_EQ(record(mism), "");

	const uint8_t addr[4] = {10, 1, 2, 255};
	rts_ifmmreport(2, 3141, 25, addr);
	r = record(mism);
	ASSERT_EQ(r.size(), 44u);
	const auto *u = (const uint8_t *)r.data();
	uint32_t len, sender, ifl;
	uint16_t hdrlen, plen;
	memcpy(&len, u + 8, 4);
	memcpy(&sender, u + 16, 4);
	memcpy(&hdrlen, u + 20, 2);
	memcpy(&ifl, u + 32, 4);
	memcpy(&plen, u + 38, 2);
	EXPECT_EQ(u[4], 99);
	EXPECT_EQ(u[5], 19);
	EXPECT_EQ(u[6], 1);
	EXPECT_EQ(len, 44u);
	EXPECT_EQ(sender, 1u) << "the kernel";
	EXPECT_EQ(hdrlen, 40);
	EXPECT_EQ(u[24], 2);
	EXPECT_EQ(ifl, 3141u);
	EXPECT_EQ(plen, 25);
	EXPECT_EQ(std::vector<uint8_t>(u + 40, u + 44), std::vector<uint8_t>({10, 1, 2, 0x80}));
	for (int i : {0, 1, 2, 3, 22, 23, 25, 26, 27, 28, 29, 30, 31, 36, 37})
		EXPECT_EQ(u[i], 0) << "byte " << i;
	EXPECT_EQ(record(groups), "");
	close(groups);
	close(mism);
}

} // namespace
