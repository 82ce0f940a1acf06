// Filter messages around the engine: the upload edge cases as one table
// of requests, the upload state against a model over random chunk
// sequences, listener reports, counter replies split under 65535 bytes,
// the forwarding-engine types refused, filter heads through the generic
// configuration procs, the type-7 record with its delete image, and the
// fixed layouts against an independent encoder (dfw_msg_ref.py).

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dfw_msg_ref.h"
#include "dfw_ref.h"
#include "fakes.h"
#include "idl/idl_gen.h"
#include "ifstate_fixture.h"
#include "mbuf_fixture.h"
#include "netrtsock/feature/rtsock_dfw.h"
#include "netrtsock/feature/rtsock_gencfg.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/core/rtsock_msg.h"

extern "C" {
extern int mb_fail_countdown;
void rtcb_dfw_partial_free(routecb_t *rtcb);
int rts_dfwmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_pfeimproc(struct mbuf *, struct mbuf **, routecb_t *);
int rts_pfesmproc(struct mbuf *, struct mbuf **, routecb_t *);
int rts_pfe_dwn_map_proc(struct mbuf *, struct mbuf **, routecb_t *);
int rts_dfwsmproc(struct mbuf *, struct mbuf **, routecb_t *);
int rts_dfwlmproc(struct mbuf *, struct mbuf **, routecb_t *);
}

namespace {

const DfwCheckCase &image(const char *name)
{
	for (unsigned i = 0; i < dfw_check_ncases; i++)
		if (strcmp(dfw_check_cases[i].name, name) == 0)
			return dfw_check_cases[i];
	ADD_FAILURE() << "no image " << name;
	return dfw_check_cases[0];
}

dfw_msg req(int op, uint32_t index, const uint8_t *data, uint32_t total, uint32_t off,
	    uint32_t len)
{
	dfw_msg m{};
	m.dfwm_hdr.rtm_op = uint8_t(op);
	m.dfwm_hdr.rtm_seq = 9;
	m.dfwm_af = 2;
	m.dfwm_index = index;
	m.dfwm_total_len = total;
	m.dfwm_offset = off;
	m.dfwm_data = {const_cast<uint8_t *>(data), len};
	return m;
}

// What the filter listeners were told.
struct Heard {
	int event;
	int af;
	uint32_t index, size;
	bool program;
};
std::vector<Heard> heard;

int listener(void *, int event, void *obj, uintptr_t af, uintptr_t index, uintptr_t size)
{
	heard.push_back({event, int(af), uint32_t(index), uint32_t(size), obj != nullptr});
	return 0;
}

struct DfwMsg : ::testing::Test {
	void SetUp() override
	{
		ifstest::start_library();
		kfix::enter();
		kfix::mbufs();
		heard.clear();
		ASSERT_EQ(1, rts_dfwmregister(0, listener, this));
	}
	void TearDown() override
	{
		EXPECT_EQ(1, rts_dfwmregister(1, listener, this));
		rtcb_dfw_partial_free(&rtcb);
		for (uint32_t i = 1; i < 0xffff; i++)
			if (dfw_lookup(i) != nullptr)
				dfw_request(3, 2, i, nullptr, nullptr, nullptr, nullptr);
		rts_free_mbuf_pktlist(replies);
		mb_fail_countdown = -1;
		kfix::leave();
	}
	int send(dfw_msg m) { return rts_dfwmproc(&m, &replies, &rtcb); }
	routecb_t rtcb{};
	struct mbuf *replies = nullptr;
};

// The edge cases as requests on one socket, in order, with what each
// gives and whether an upload is left in progress.
TEST_F(DfwMsg, UploadEdgeCases)
{
	const DfwCheckCase &c = image("cnt_v1");
	const uint8_t *p = c.img;
	uint32_t n = c.len, half = n / 2;
	ASSERT_GT(n, 500u);  // the rows cut chunks at 400 and 500
	std::vector<uint8_t> no_code(p, p + n), pol_past(p, p + n);
	memset(no_code.data() + 328, 0, 4);      // still checked: sizes disagree
	uint32_t big = n + 1;
	memcpy(pol_past.data() + 308, &big, 4);   // a section past what was sent
	std::vector<uint8_t> small(100);
	struct Row {
		const char *what;
		dfw_msg m;
		int want;
		bool partial;
	} rows[] = {
	    {"total below a header", req(1, 40, p, 343, 0, 343), EMSGSIZE, false},
	    {"total of a header alone", req(1, 40, p, 344, 0, 100), 0, true},
	    {"chunk longer than total", req(1, 40, p, 400, 0, 500), EMSGSIZE, false},
	    {"continuation without upload", req(1, 40, p + half, n, half, n - half), EINVAL, false},
	    {"first half", req(1, 40, p, n, 0, half), 0, true},
	    {"second half at 400", req(1, 40, p + 400, n, 400, n - 400), 52, false},
	    {"first half again", req(1, 40, p, n, 0, half), 0, true},
	    {"total changed", req(1, 40, p, n + 4, half, 4), 52, false},
	    {"restart", req(1, 40, p, n, 0, half), 0, true},
	    {"restart over it", req(1, 40, p, n, 0, half), 0, true},
	    {"another op drops it", req(4, 99, nullptr, 0, 0, 0), ENOENT, false},
	    {"whole, code length 0", req(1, 41, no_code.data(), n, 0, n), EINVAL, false},
	    {"whole, policers past the end", req(1, 42, pol_past.data(), n, 0, n), EINVAL, false},
	    {"get with a short header", req(4, 40, small.data(), 0, 0, 100), EINVAL, false},
	    {"index 0", req(1, 0, p, n, 0, n), EINVAL, false},
	};
	for (const Row &r : rows) {
		EXPECT_EQ(r.want, send(r.m)) << r.what;
		EXPECT_EQ(r.partial, rtcb.rtcb_dfw_partial != nullptr) << r.what;
	}
	EXPECT_TRUE(heard.empty()) << "nothing was installed";
	EXPECT_EQ(nullptr, dfw_lookup(40));
	// No memory for the upload state or for the image: 12, nothing kept.
	for (int budget : {0, 1}) {
		fake::malloc_budget = budget;
		EXPECT_EQ(ENOMEM, send(req(1, 40, p, n, 0, half))) << budget;
		fake::malloc_budget = -1;
		EXPECT_EQ(nullptr, rtcb.rtcb_dfw_partial) << budget;
	}
	// Two halves in order: one engine call after the second.
	EXPECT_EQ(0, send(req(1, 40, p, n, 0, half)));
	EXPECT_TRUE(heard.empty());
	EXPECT_EQ(0, send(req(1, 40, p + half, n, half, n - half)));
	ASSERT_EQ(1u, heard.size());
	EXPECT_EQ(1, heard[0].event);
	EXPECT_EQ(40u, heard[0].index);
	EXPECT_EQ(n, heard[0].size);
	EXPECT_EQ(nullptr, rtcb.rtcb_dfw_partial);
}

// A swapped image is validated with its words read in its own order.
TEST_F(DfwMsg, SwappedImageInstalls)
{
	const DfwCheckCase &c = image("valid_swapped");
	ASSERT_EQ(0, send(req(1, 50, c.img, c.len, 0, c.len)));
	dfw_t *f = dfw_lookup(50);
	ASSERT_NE(nullptr, f);
	EXPECT_EQ(DFW_MAGIC, f->dfw_dph->dph_magic);
}

// The upload state against a model: random chunk sizes, offsets, restarts
// and interleaved gets on one socket.
TEST_F(DfwMsg, UploadStateMatchesModel)
{
	const DfwCheckCase &c = image("cnt_v2");
	std::mt19937 rng(7);
	struct {
		bool active = false;
		uint32_t expected = 0, received = 0;
	} model;
	int installs = 0;
	for (int step = 0; step < 600; step++) {
		uint32_t total = c.len, off = 0, len = 0;
		int op = 1;
		switch (rng() % 6) {
		case 0:  // a start
			len = rng() % (c.len + 1);
			break;
		case 1:  // an interleaved read
			op = 4;
			break;
		case 2:  // a chunk somewhere
			off = rng() % c.len;
			len = rng() % (c.len - off + 8);
			break;
		default:  // the next chunk in order, when there is an upload
			off = model.active ? model.received : 1 + rng() % (c.len - 1);
			len = 1 + rng() % (c.len / 3 + 1);
			if (off + len > c.len && rng() % 2)
				len = c.len - off;
		}
		int want;
		bool done = false;
		if (op == 4) {
			model.active = false;
			want = ENOENT;
		} else if (off == 0) {
			model = {};
			want = len > total ? EMSGSIZE : 0;
			if (want == 0) {
				model = {true, total, len};
				done = len == total;
			}
		} else if (!model.active) {
			want = EINVAL;
		} else if (off != model.received || len > model.expected - off) {
			model.active = false;
			want = 52;
		} else {
			model.received += len;
			want = 0;
			done = model.received == model.expected;
		}
		if (done)
			model.active = false;
		std::vector<uint8_t> chunk(len + 1, 0);
		if (off < c.len)
			memcpy(chunk.data(), c.img + off, std::min<size_t>(len, c.len - off));
		heard.clear();
		int got = send(req(op, 60, chunk.data(), total, off, op == 4 ? 0 : len));
		rts_free_mbuf_pktlist(replies);
		replies = nullptr;
		ASSERT_EQ(want, got) << "step " << step << " op " << op << " off " << off << " len "
				     << len;
		ASSERT_EQ(model.active, rtcb.rtcb_dfw_partial != nullptr) << "step " << step;
		// A completed program is installed once, then taken away again.
		ASSERT_EQ(done ? 1u : 0u, heard.size()) << "step " << step;
		if (done) {
			installs++;
			ASSERT_EQ(0, dfw_request(3, 2, 60, nullptr, nullptr, nullptr, nullptr));
		}
	}
	EXPECT_GT(installs, 0);
}

// Each change reaches the listeners once, with the event as operation:
// add, replace with another program, delete; an identical reinstall is
// no change.
TEST_F(DfwMsg, ListenersHearEachChangeOnce)
{
	const DfwCheckCase &a = image("cnt_v1"), &b = image("cnt_v2");
	ASSERT_EQ(0, send(req(1, 70, a.img, a.len, 0, a.len)));
	ASSERT_EQ(0, send(req(2, 70, b.img, b.len, 0, b.len)));
	ASSERT_EQ(0, send(req(2, 70, b.img, b.len, 0, b.len)));
	ASSERT_EQ(0, send(req(3, 70, nullptr, 0, 0, 0)));
	ASSERT_EQ(3u, heard.size());
	int events[] = {1, 2, 3};
	uint32_t sizes[] = {a.len, b.len, b.len};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(events[i], heard[i].event);
		EXPECT_EQ(2, heard[i].af);
		EXPECT_EQ(70u, heard[i].index);
		EXPECT_EQ(sizes[i], heard[i].size);
		EXPECT_TRUE(heard[i].program);
	}
	// Events past delete are not passed on.
	rts_dfwmreport(4, 2, 70, 0, nullptr);
	EXPECT_EQ(3u, heard.size());
}

// Get answers the header alone or the whole program, with the total
// length either way.
TEST_F(DfwMsg, GetReplies)
{
	const DfwCheckCase &a = image("cnt_v1");
	ASSERT_EQ(0, send(req(1, 71, a.img, a.len, 0, a.len)));
	for (int whole = 0; whole < 2; whole++) {
		dfw_msg g = req(4, 71, nullptr, 0, 0, 0);
		g.dfwm_whole = uint8_t(whole);
		ASSERT_EQ(0, send(g));
		ASSERT_NE(nullptr, replies);
		auto *r = mtod(replies, dfw_msg *);
		EXPECT_EQ(100, r->dfwm_hdr.rtm_version);
		EXPECT_EQ(14, r->dfwm_hdr.rtm_type);
		EXPECT_EQ(4, r->dfwm_hdr.rtm_op);
		EXPECT_EQ(9u, r->dfwm_hdr.rtm_seq);
		EXPECT_EQ(68, r->dfwm_hdr.rtm_hdrlen);
		EXPECT_EQ(a.len, r->dfwm_total_len);
		EXPECT_EQ(whole ? a.len : 344u, r->dfwm_data.len);
		EXPECT_EQ(0, memcmp(r->dfwm_data.data, dfw_lookup(71)->dfw_dph, r->dfwm_data.len));
		EXPECT_EQ(2, r->dfwm_af);
		EXPECT_EQ(71u, r->dfwm_index);
		EXPECT_EQ(0u, r->dfwm_offset);
		EXPECT_EQ(whole, r->dfwm_whole);
		EXPECT_EQ(nullptr, current_rtcb) << "the request is left";
		EXPECT_EQ(0, rtcb.rtm_type);
		rts_free_mbuf_pktlist(replies);
		replies = nullptr;
	}
	// A get may carry a program header of exactly 344 bytes.
	std::vector<uint8_t> hdr(a.img, a.img + 344);
	ASSERT_EQ(0, send(req(4, 71, hdr.data(), 0, 0, 344)));
	ASSERT_NE(nullptr, replies);
	rts_free_mbuf_pktlist(replies);
	replies = nullptr;
	// get-next from 0 finds it; past it nothing.
	ASSERT_EQ(0, send(req(5, 0, nullptr, 0, 0, 0)));
	EXPECT_EQ(71u, mtod(replies, dfw_msg *)->dfwm_index);
	EXPECT_EQ(ENOENT, send(req(5, 71, nullptr, 0, 0, 0)));
}

// A chain of cluster records as the counter engine builds it.
struct mbuf *records(uint32_t bytes, uint32_t rec)
{
	struct mbuf *head = nullptr, **tail = &head;
	uint32_t per = (MCLBYTES / rec) * rec, left = bytes, k = 0;
	if (bytes == 0)
		return nullptr;
	while (left != 0) {
		struct mbuf *m = m_getcl(M_NOWAIT, MT_DATA, head == nullptr ? M_PKTHDR : 0);
		EXPECT_NE(nullptr, m);
		if (m == nullptr)
			break;
		m->m_len = int(left < per ? left : per);
		for (int i = 0; i < m->m_len; i++)
			mtod(m, uint8_t *)[i] = uint8_t(k++);
		left -= uint32_t(m->m_len);
		*tail = m;
		tail = &m->m_next;
	}
	head->m_pkthdr.len = int(bytes);
	return head;
}

uint16_t at16(const uint8_t *p)
{
	uint16_t v;
	memcpy(&v, p, 2);
	return v;
}

uint32_t at32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

// 70000 bytes of counters come as packets of at most 65535 bytes, more 1
// then 2, each with its piece's length, the data intact and in order.
TEST_F(DfwMsg, CounterRepliesSplit)
{
	for (uint32_t bytes : {0u, 156u * 3, 156u * 449, 70000u / 156 * 156}) {
		struct mbuf *first = nullptr;
		ASSERT_EQ(0, rts_dfwsmput(5, 61, 1, 300, &first, records(bytes, 156)));
		bool split = bytes > 65535 - 48;
		uint32_t seen = 0, packets = 0;
		uint8_t k = 0;
		for (struct mbuf *p = first; p != nullptr; p = p->m_nextpkt, packets++) {
			uint32_t len = uint32_t(p->m_pkthdr.len);
			std::vector<uint8_t> b(len);
			m_copydata(p, 0, int(len), reinterpret_cast<caddr_t>(b.data()));
			EXPECT_LE(len, 65535u);
			EXPECT_EQ(len, at32(&b[8]));
			EXPECT_EQ(101, b[4]);
			EXPECT_EQ(22, b[5]);
			EXPECT_EQ(5, b[6]);
			EXPECT_EQ(61u, at32(&b[12]));
			EXPECT_EQ(48, at16(&b[20]));
			EXPECT_EQ(1, b[23]);
			EXPECT_EQ(300u, at32(&b[24]));
			EXPECT_EQ(len - 48, at16(&b[30]));
			int more = !split ? 0 : p->m_nextpkt != nullptr ? 1 : 2;
			EXPECT_EQ(more, b[28]) << bytes;
			for (uint32_t i = 48; i < len; i++, k++)
				ASSERT_EQ(k, b[i]) << "byte " << seen + i - 48;
			seen += len - 48;
		}
		EXPECT_EQ(bytes, seen);
		EXPECT_EQ(split ? 2u : 1u, packets) << bytes;
		rts_free_mbuf_pktlist(first);
	}
}

// Without a header mbuf the whole reply is given up: 55, nothing kept.
TEST_F(DfwMsg, SplitReplyShortageFreesAll)
{
	for (int fail = 0; fail < 2; fail++) {
		u_int mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
		struct mbuf *data = records(156 * 449, 156);
		struct mbuf *first = nullptr;
		mb_fail_countdown = fail;
		EXPECT_EQ(ENOBUFS, rts_dfwsmput(5, 1, 1, 1, &first, data));
		mb_fail_countdown = -1;
		EXPECT_EQ(nullptr, first);
		EXPECT_EQ(mbufs, mbstat.m_mbufs);
		EXPECT_EQ(clusters, mbstat.m_mclusts);
	}
}

// Every reply builder gives 55 without a buffer and keeps nothing: the
// type-14 record and its data, the delete, the log reply.
TEST_F(DfwMsg, BuildersGiveUpCleanly)
{
	std::vector<uint8_t> prog(3000, 7);
	rts_dfw_ifstate r{};
	r.di_index = 5;
	const uint8_t cursor[8] = {};
	for (int fail = 0; fail < 3; fail++) {
		for (int which = 0; which < 3; which++) {
			rtsm_cache_drain();  // reply buffers are kept for reuse
			u_int mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
			struct mbuf *data = which == 2 ? records(72 * 3, 72) : nullptr;
			struct mbuf *out = nullptr;
			mb_fail_countdown = fail;
			int e = which == 0   ? rts_dfwmput(4, 1, 2, 5, 3000, 0, 3000, prog.data(), 1, &out)
				: which == 1 ? rts_dfwdelmput(&r, &out)
					     : rts_dfwlmput(4, 1, 1, 0, cursor, 5, 0, 3, &out, data);
			mb_fail_countdown = -1;
			if (fail == 0) {
				EXPECT_NE(0, e) << which << ": no first buffer";
			}
			if (e == 0) {
				// The builder needed fewer buffers than the countdown.
				EXPECT_NE(nullptr, out) << which << " " << fail << ": success builds";
				if (which == 2)
					rts_free_mbuf_pktlist(out);
				else
					rtsm_mbuf_free(out);
				continue;
			}
			EXPECT_EQ(ENOBUFS, e) << which << " " << fail;
			EXPECT_EQ(nullptr, out) << which << " " << fail;
			rtsm_cache_drain();
			EXPECT_EQ(mbufs, mbstat.m_mbufs) << which << " " << fail;
			EXPECT_EQ(clusters, mbstat.m_mclusts) << which << " " << fail;
		}
	}
}

// The log reply carries type 22, and a split piece counts its entries.
TEST_F(DfwMsg, LogReplyHeader)
{
	struct mbuf *first = nullptr;
	const uint8_t cursor[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	ASSERT_EQ(0, rts_dfwlmput(4, 66, 1, 1, cursor, 300, 0xabcd, 2, &first, records(144, 72)));
	ASSERT_NE(nullptr, first);
	std::vector<uint8_t> b(uint32_t(first->m_pkthdr.len));
	m_copydata(first, 0, int(b.size()), reinterpret_cast<caddr_t>(b.data()));
	ASSERT_EQ(52u + 144, b.size());
	EXPECT_EQ(22, b[5]);
	EXPECT_EQ(52, at16(&b[20]));
	EXPECT_EQ(2, at16(&b[26]));
	EXPECT_EQ(0, memcmp(&b[28], cursor, 8));
	EXPECT_EQ(0xabcdu, at32(&b[36]));
	EXPECT_EQ(300u, at32(&b[40]));
	EXPECT_EQ(144, at16(&b[44]));
	EXPECT_EQ(0, b[47]);
	rts_free_mbuf_pktlist(first);

	// 1000 entries: two packets, each counting its own entries.
	ASSERT_EQ(0, rts_dfwlmput(5, 67, 1, 1, cursor, 300, 0, 1000, &first, records(72000, 72)));
	uint32_t entries = 0, packets = 0;
	for (struct mbuf *p = first; p != nullptr; p = p->m_nextpkt, packets++) {
		b.resize(uint32_t(p->m_pkthdr.len));
		m_copydata(p, 0, int(b.size()), reinterpret_cast<caddr_t>(b.data()));
		uint32_t piece = uint32_t(b.size()) - 52;
		EXPECT_LE(b.size(), 65535u);
		EXPECT_EQ(piece, at16(&b[44]));
		EXPECT_EQ(piece / 72, at16(&b[26]));
		EXPECT_EQ(p->m_nextpkt != nullptr ? 1 : 2, b[47]);
		entries += at16(&b[26]);
	}
	EXPECT_EQ(2u, packets);
	EXPECT_EQ(1000u, entries);
	rts_free_mbuf_pktlist(first);
}

// Counter and log requests publish their statistics selector: one left
// set is a broken invariant, and a request leaves the slot empty.
TEST_F(DfwMsg, StatisticsRequestsTakeTheSelectorSlot)
{
	for (uint8_t type : {22, 23}) {
		SCOPED_TRACE(type);
		uint32_t fixed = type == 22 ? 48 : 52;
		std::vector<uint8_t> b(fixed, 0);
		b[4] = 101;
		b[5] = type;
		b[6] = 4;
		memcpy(&b[8], &fixed, 4);
		memcpy(&b[20], &fixed, 2);
		b[23] = 1;
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA), *reply = nullptr;
		ASSERT_NE(nullptr, m);
		memcpy(mtod(m, uint8_t *), b.data(), fixed);
		m->m_len = m->m_pkthdr.len = int(fixed);
		auto proc = type == 22 ? rts_dfwsmproc : rts_dfwlmproc;
		proc(m, &reply, &rtcb);
		EXPECT_EQ(nullptr, rtcb.rtcb_pfestati);
		rts_free_mbuf_pktlist(reply);
		reply = nullptr;
		uint16_t stale[4] = {};
		rtcb.rtcb_pfestati = stale;
		EXPECT_THROW(proc(m, &reply, &rtcb), fake::Panic);
		rtcb.rtcb_pfestati = nullptr;
		current_rtcb = nullptr;
		m_freem(m);
	}
}

TEST_F(DfwMsg, ForwardingEngineTypesRefused)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA), *reply = nullptr;
	ASSERT_NE(nullptr, m);
	EXPECT_EQ(EOPNOTSUPP, rts_pfeimproc(m, &reply, &rtcb));
	EXPECT_EQ(EOPNOTSUPP, rts_pfesmproc(m, &reply, &rtcb));
	EXPECT_EQ(EOPNOTSUPP, rts_pfe_dwn_map_proc(m, &reply, &rtcb));
	m_freem(m);
}

// Filter heads are asked of the firewall type's procs by a key holding
// the index in network order.
struct HeadLog {
	std::vector<std::string> asked;
	gencfg_t found, next;
} hl;

gencfg_t *head_get(const gencfg_msg *m)
{
	hl.asked.push_back(std::to_string(m->gencfg_major_type) + "/" +
			   std::to_string(m->gencfg_minor_type) + "/" +
			   std::to_string(m->gencfg_flags) + "/" +
			   std::string(reinterpret_cast<const char *>(m->gencfg_key.data),
				       m->gencfg_key.len));
	return &hl.found;
}

gencfg_t *head_next(gencfg_t *cur, const gencfg_msg *)
{
	return cur == &hl.found ? &hl.next : nullptr;
}

TEST_F(DfwMsg, FilterHeadsThroughGencfg)
{
	int row = gencfg_row(15);
	ASSERT_GE(row, 0);
	gencfg_procs *saved = gencfg_procs_table[row];
	gencfg_procs none{}, get_only{}, both{};
	get_only.get = head_get;
	both.get = head_get;
	both.getnext = head_next;
	hl = HeadLog{};
	gencfg_procs_table[row] = &none;
	EXPECT_EQ(nullptr, dfw_get_filter_head(5));
	gencfg_procs_table[row] = &get_only;
	EXPECT_EQ(&hl.found, dfw_get_filter_head(0x01020304));
	EXPECT_EQ(nullptr, dfw_get_next_filter_head(5));
	gencfg_procs_table[row] = &both;
	EXPECT_EQ(&hl.next, dfw_get_next_filter_head(5));
	gencfg_procs_table[row] = saved;
	ASSERT_EQ(2u, hl.asked.size());
	EXPECT_EQ(std::string("15/21/2/\x01\x02\x03\x04", 12), hl.asked[0]);
	EXPECT_EQ(std::string("15/21/2/\0\0\0\x05", 12), hl.asked[1]);
}

// --- Replication ------------------------------------------------------------------------

// A kernel client that holds every record until told to take them.
struct Holder {
	void *owner = nullptr;
	struct ifstate_client *cl = nullptr;
	Holder()
	{
		EXPECT_EQ(0, rts_ifstate_client_open(&owner, ifstest::kModelClientType, ~0ULL, 0, 0, 0,
						     0, "dfw", 0xffff));
		cl = static_cast<struct ifstate_client *>(owner);
	}
	void take()
	{
		while (struct ifstate *r = rts_ifstate_get_next(cl))
			rts_ifstate_dispose(r, cl);
	}
	~Holder()
	{
		take();
		rts_ifstate_client_close(cl);
	}
};

std::string info_of(struct ifstate *r, struct ifstate **slot)
{
	std::string b(RTS_DFW_INFO_SIZE, '\xcc');
	EXPECT_EQ(RTS_DFW_INFO_SIZE, rts_dfw_methods.ifstate_info(slot, IFS_INFO(r), b.data()));
	return b;
}

std::string summary(uint32_t index, uint8_t af, uint8_t flavor)
{
	std::string s(RTS_DFW_INFO_SIZE, '\0');
	memcpy(s.data(), &index, 4);
	s[4] = char(af);
	s[5] = char(flavor);
	return s;
}

std::string log_of(struct ifstate *r)
{
	char line[120] = "";
	rts_dfw_methods.log(r, "t", line, sizeof line, 0);
	return line;
}

// The record lives from the add to the last client's delete: summary and
// trace line from the filter, then from what the delete kept; the delete
// message carries a zero header image with only the name.
TEST_F(DfwMsg, ReplicationRecord)
{
	Holder h;
	const DfwCheckCase &a = image("police_3000"), &b = image("cnt_v1");
	ASSERT_EQ(0, send(req(1, 80, a.img, a.len, 0, a.len)));
	dfw_t *f = dfw_lookup(80);
	ASSERT_NE(nullptr, f);
	struct ifstate *rec = f->dfw_ifstate;
	ASSERT_NE(nullptr, rec);
	EXPECT_EQ(RTS_DFW_IFSTATE_TYPE, rec->rts_ifs_type);
	EXPECT_EQ(summary(80, 2, 0), info_of(rec, &f->dfw_ifstate));
	int flavor = f->dfw_dph->dph_flavor;
	EXPECT_EQ("t  DFW: af 2 fil 80 flav " + std::to_string(flavor) + "\n", log_of(rec));
	int kind = -1;
	EXPECT_EQ(f, rts_dfw_methods.filter_object(rec, &kind));
	EXPECT_EQ(15, kind);
	EXPECT_NE(nullptr, rts_dfw_methods.get_handle(rec, IFS_HANDLE_MAP));
	EXPECT_EQ(nullptr, rts_dfw_methods.get_handle(rec, IFS_HANDLE_FLAGS));
	// A replace keeps the record.
	ASSERT_EQ(0, send(req(2, 80, b.img, b.len, 0, b.len)));
	EXPECT_EQ(rec, dfw_lookup(80)->dfw_ifstate);
	h.take();
	ASSERT_EQ(0, send(req(3, 80, nullptr, 0, 0, 0)));
	EXPECT_EQ(nullptr, rts_dfw_methods.filter_object(rec, &kind));
	EXPECT_EQ(summary(80, 2, uint8_t(flavor)), info_of(rec, rec->rts_ifs_ptr));
	auto *r = reinterpret_cast<rts_dfw_ifstate *>(rec);
	struct mbuf *c = nullptr;
	ASSERT_EQ(0, rts_dfwdelmput(r, &c));
	auto *m = mtod(c, dfw_msg *);
	EXPECT_EQ(100, m->dfwm_hdr.rtm_version);
	EXPECT_EQ(14, m->dfwm_hdr.rtm_type);
	EXPECT_EQ(3, m->dfwm_hdr.rtm_op);
	EXPECT_EQ(0u, m->dfwm_hdr.rtm_seq);
	EXPECT_EQ(68, m->dfwm_hdr.rtm_hdrlen);
	EXPECT_EQ(80u, m->dfwm_index);
	EXPECT_EQ(2, m->dfwm_af);
	EXPECT_EQ(0u, m->dfwm_total_len);
	ASSERT_EQ(344u, m->dfwm_data.len);
	std::vector<uint8_t> want(344, 0);
	memcpy(want.data() + 11, "cnt_v1", 6);
	EXPECT_EQ(0, memcmp(want.data(), m->dfwm_data.data, 344));
	rtsm_mbuf_free(c);
	// The same with no name kept: the image is all zeros.
	void *name = r->di_head.fi_del_ident;
	r->di_head.fi_del_ident = nullptr;
	c = nullptr;
	ASSERT_EQ(0, rts_dfwdelmput(r, &c));
	m = mtod(c, dfw_msg *);
	std::vector<uint8_t> zero(344, 0);
	EXPECT_EQ(0, memcmp(zero.data(), m->dfwm_data.data, 344));
	rtsm_mbuf_free(c);
	r->di_head.fi_del_ident = name;
}

// The reply headers, summaries and delete image as the reference lays
// them out.
TEST_F(DfwMsg, LayoutsMatchReference)
{
	ASSERT_GT(dfw_msg_ref_ncases, 0u);
	for (unsigned i = 0; i < dfw_msg_ref_ncases; i++) {
		const DfwMsgRefCase &c = dfw_msg_ref_cases[i];
		const uint32_t *a = c.args;
		std::vector<uint8_t> got;
		struct mbuf *first = nullptr;
		if (c.kind == 0 || c.kind == 1) {
			const uint8_t cursor[8] = {1, 2, 3, 4, 5, 6, 7, 8};
			int e = c.kind == 0
				    ? rts_dfwsmput(int(a[0]), a[1], int(a[2]), a[3], &first,
						   records(a[4], 156))
				    : rts_dfwlmput(int(a[0]), a[1], int(a[2]), int(a[3]), cursor, a[5],
						   a[4], a[6], &first, records(a[7], 72));
			ASSERT_EQ(0, e) << c.name;
			struct mbuf *p = first;
			for (uint32_t k = 0; c.kind == 0 && k < a[5] && p != nullptr; k++)
				p = p->m_nextpkt;
			ASSERT_NE(nullptr, p) << c.name;
			got.resize(c.len);
			m_copydata(p, 0, int(c.len), reinterpret_cast<caddr_t>(got.data()));
			rts_free_mbuf_pktlist(first);
		} else {
			rts_dfw_ifstate r{};
			dfw_t f{};
			struct ifstate *rec = &r.di_head.fi_ifs;
			char name[DFW_NAME_LEN];
			strlcpy(name, dfw_msg_ref_name, sizeof name);
			got.resize(c.len);
			if (c.kind == 2) {
				f.dfw_index = a[0];
				f.dfw_af = uint8_t(a[1]);
				f.dfw_ifstate = rec;
				rts_dfw_methods.ifstate_info(&f.dfw_ifstate, IFS_INFO(rec), got.data());
			} else if (c.kind == 3) {
				r = {{}, a[0], uint8_t(a[1]), uint8_t(a[2])};
				rts_dfw_methods.ifstate_info(nullptr, IFS_INFO(rec), got.data());
			} else {
				r = {{}, a[0], uint8_t(a[1]), 0};
				r.di_head.fi_del_ident = name;
				ASSERT_EQ(0, rts_dfwdelmput(&r, &first));
				auto *m = mtod(first, dfw_msg *);
				EXPECT_EQ(a[0], m->dfwm_index);
				EXPECT_EQ(a[1], m->dfwm_af);
				ASSERT_EQ(c.len, m->dfwm_data.len);
				memcpy(got.data(), m->dfwm_data.data, c.len);
				rtsm_mbuf_free(first);
			}
		}
		EXPECT_EQ(std::vector<uint8_t>(c.bytes, c.bytes + c.len), got) << c.name;
	}
}

} // namespace
