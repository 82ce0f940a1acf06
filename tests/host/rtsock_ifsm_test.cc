// Interface alarm and statistics messages (types 20, 15, 16, 70): every
// builder, in one buffer and over a chain, against an independent encoder
// (ifsm_ref.py); the handlers' refusal tables and reads over real devices
// and units; the device clear's snapshot; the alarm TLV scan and the rule
// that only alarm changes are reported.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_time.h"
#include "if_fixture.h"
#include "ifsm_ref.h"

#include "net/if/if_stats.h"
#include "net/route/ksdb.h"
#include "netrtsock/if/rtsock_ifsm.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/timetc.h"

namespace {

std::vector<uint8_t> pattern(int k, uint32_t n)
{
	std::vector<uint8_t> b(n);
	for (uint32_t j = 0; j < n; j++)
		b[j] = (uint8_t)(((k + 1) * 37 + (int)j) & 0xff);
	return b;
}

std::vector<uint8_t> flatten(struct mbuf *m)
{
	std::vector<uint8_t> out;
	for (; m != nullptr; m = m->m_next)
		out.insert(out.end(), mtod(m, uint8_t *), mtod(m, uint8_t *) + m->m_len);
	return out;
}

int buffers(const struct mbuf *m)
{
	int n = 0;
	for (; m != nullptr; m = m->m_next)
		n++;
	return n;
}

struct IfsmLayout : iffix::Objects {
	std::vector<std::vector<uint8_t>> blocks;
	const void *blk(int k, uint32_t n)
	{
		blocks.push_back(pattern(k, n));
		return blocks.back().data();
	}
	void scope(ifd_t *d, ifl_t *l, int s)
	{
		uint8_t df = s == 1 ? IFD_KF_PRIVATE : s == 2 ? IFD_KF_CHASSIS_LOCAL : 0;
		uint16_t lf = s == 1 ? IFL_KF_PRIVATE : s == 2 ? IFL_KF_CHASSIS_LOCAL : 0;
		d->ifd_kflags = df;
		if (l != nullptr)
			l->ifl_kflags = lf;
	}
};

TEST_F(IfsmLayout, MessagesMatchTheEncoder)
{
	for (unsigned i = 0; i < ifsm_ncases; i++) {
		const IfsmCase &c = ifsm_cases[i];
		SCOPED_TRACE(c.name);
		blocks.clear();
		blocks.reserve(16);
		ifd_t *d = dev(c.dev);
		// A 60-character name fills the field without its NUL.
		memcpy(d->ifd_name, c.dev, strnlen(c.dev, sizeof d->ifd_name));
		d->ifd_index = (uint16_t)c.index;
		ifl_t *l = unit(c.unit);
		l->ifl_dev = d;
		l->ifl_index = c.ifl;
		scope(d, l, c.scope);
		std::vector<uint8_t> got(c.len + 64, 0xee);
		struct mbuf *chain = nullptr;
		uint32_t n = 0;
		int e = 0;
		if (c.type == 15 || c.type == 16) {
			struct if_stats_reply r = {};
			r.sr_kernel = (uint8_t)c.kind;
			r.sr_byte8 = 0x58;
			r.sr_byte9 = 0x59;
			r.sr_vlen1 = (uint16_t)c.v1;
			r.sr_vlen2 = (uint16_t)c.v2;
			const void **slot15[6] = {&r.sr_a, &r.sr_a_snap, &r.sr_b,
						  &r.sr_b_snap, &r.sr_c, &r.sr_c_snap};
			static const uint32_t len15[6] = {124, 124, 96, 96, 24, 24};
			if (c.type == 15) {
				for (int k = 0; k < 6; k++)
					if (c.mask >> k & 1)
						*slot15[k] = blk(k, len15[k]);
				for (int k = 6; k < 10; k++)
					if (c.mask >> k & 1)
						r.sr_var[k - 6] = blk(k, k < 8 ? c.v1 : c.v2);
				EXPECT_EQ(rts_ifdsmlen(d, &r), c.len);
				if (c.len <= 2048)
					n = rts_ifdsmput(c.op, c.seq, 0, d, 0, &r, got.data());
				e = rts_ifdsmput_chain(c.op, c.seq, 0, d, 0, &r, &chain);
			} else {
				if (c.mask & 1)
					r.sr_a = blk(0, 124);
				if (c.mask & 2)
					r.sr_a_snap = blk(1, 124);
				for (int k = 2; k < 4; k++)
					if (c.mask >> k & 1)
						r.sr_var[k - 2] = blk(k, c.v1);
				if (c.mask & 0x10)
					l->ifl_polstats = (void *)blk(4, 248);
				if (c.mask & 0x20)
					l->ifl_polstats_snap = (void *)blk(5, 248);
				for (int k = 6; k < 8; k++)
					if (c.mask >> k & 1)
						r.sr_var[k - 4] = blk(k, c.v2);
				EXPECT_EQ(rts_iflsmlen(l, &r), c.len);
				if (c.len <= 2048)
					n = rts_iflsmput(c.op, c.seq, 0, l, 0, &r, got.data());
				e = rts_iflsmput_chain(c.op, c.seq, 0, l, 0, &r, &chain);
				l->ifl_polstats = l->ifl_polstats_snap = nullptr;
			}
		} else if (c.type == 70) {
			iff_t *f = fam(50);
			f->iff_ifl = l;
			struct iff_stats_reply r = {};
			memcpy(r.fr_a, blk(0, 68), 68);
			if (c.mask & 2) {
				r.fr_b = blk(1, c.v1);
				r.fr_vlen = (uint16_t)c.v1;
			}
			const struct iff_stats_reply *rp = (c.mask & 1) ? &r : nullptr;
			EXPECT_EQ(rts_iffsmlen(f, rp), c.len);
			n = rts_iffsmput(c.op, c.seq, (uint8_t)c.kind, f, 0, rp, got.data());
			e = rts_iffsmput_chain(c.op, c.seq, (uint8_t)c.kind, f, 0, rp, &chain);
			f->iff_ifl = nullptr;
		} else if (c.type == 52) {
			n = rts_mac_statsmput(c.op, c.seq, (uint8_t)c.kind, d, 0, blk(0, 304),
					      got.data());
			EXPECT_EQ(rts_mac_statsmlen(d), c.len);
			e = -1;
		} else if (c.type == 51) {
			auto rec = std::make_unique<struct ifd_macdb_rec>();
			memcpy(rec->md_a, blk(0, sizeof rec->md_a), sizeof rec->md_a);
			memcpy(rec->md_b, blk(1, sizeof rec->md_b), sizeof rec->md_b);
			rec->md_word = (uint16_t)c.w1;
			rec->md_count = (uint16_t)c.v1;
			EXPECT_EQ(rts_mac_dbmlen(d, rec.get()), c.len);
			n = rts_mac_dbmput(c.op, c.seq, (uint8_t)c.kind, d, 0, rec.get(), got.data());
			e = rts_mac_dbmput_chain(c.op, c.seq, (uint8_t)c.kind, d, 0, rec.get(), &chain);
		} else {
			d->ifd_devflags = 0x1234;
			d->ifd_flags = 0x5678;
			static_assert(sizeof(ifmedia_t) == 24, "the encoder's MEDIA");
			memcpy(&d->ifd_media, blk(0, 24), 24);
			EXPECT_EQ(rts_ifdalmlen(d), c.len);
			n = rts_ifdalmput(c.op, c.seq, d, (uint8_t)c.kind, c.w1, c.w2, got.data());
			e = -1;
		}
		l->ifl_dev = nullptr;
		d->ifd_index = 0;
		if (c.len <= 2048) {
			ASSERT_EQ(n, c.len);
			EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + (long)n),
				  std::vector<uint8_t>(c.bytes, c.bytes + c.len));
			EXPECT_EQ(got[n], 0xee) << "wrote past the message";
		}
		ASSERT_EQ(e, -1);
		if (chain != nullptr) {
			EXPECT_EQ(flatten(chain), std::vector<uint8_t>(c.bytes, c.bytes + c.len));
			EXPECT_EQ(buffers(chain) > 1, c.len > 2048);
			m_freem(chain);
		}
	}
}

// --- Requests -----------------------------------------------------------------

struct Req {
	uint8_t b[512] = {};
	uint32_t len;
	Req(int version, int type, int op, uint16_t hdrlen, uint32_t total = 0)
	{
		len = total != 0 ? total : hdrlen;
		b[4] = (uint8_t)version;
		b[5] = (uint8_t)type;
		b[6] = (uint8_t)op;
		memcpy(b + 8, &len, 4);
		uint32_t seq = 0x4242;
		memcpy(b + 12, &seq, 4);
		memcpy(b + 20, &hdrlen, 2);
	}
	Req &u8(uint32_t off, uint8_t v)
	{
		b[off] = v;
		return *this;
	}
	Req &u16(uint32_t off, uint16_t v)
	{
		memcpy(b + off, &v, 2);
		return *this;
	}
	Req &u32(uint32_t off, uint32_t v)
	{
		memcpy(b + off, &v, 4);
		return *this;
	}
	// The name after a header of hl bytes, its length field at off.
	Req &name(const char *s, uint32_t hl, uint32_t off, bool wide = false)
	{
		uint32_t n = (uint32_t)strlen(s) + 1;
		memcpy(b + hl, s, n - 1);
		if (wide)
			u16(off, (uint16_t)n);
		else
			b[off] = (uint8_t)n;
		len = hl + ((n + 3) & ~3u);
		memcpy(b + 8, &len, 4);
		return *this;
	}
};

typedef int (*legacy_fn)(struct mbuf *, struct mbuf **, routecb_t *);

struct IfsmRequests : iffix::Objects {
	routecb_t cb{};
	std::vector<uint8_t> reply;

	void SetUp() override
	{
		iffix::Objects::SetUp();
		cb.rtcb_slave_perms = cb.rtcb_master_perms = cb.rtcb_local_perms = 15;
	}
	int send(legacy_fn fn, const Req &r)
	{
		reply.clear();
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		mb_attach_cluster(m, M_WAITOK);
		memcpy(mtod(m, uint8_t *), r.b, r.len);
		m->m_len = m->m_pkthdr.len = (int)r.len;
		struct mbuf *out = m;
		current_rtcb = &cb;
		int e = fn(m, &out, &cb);
		current_rtcb = nullptr;
		EXPECT_EQ(cb.rtcb_pfestati, nullptr);
		if (e == -1) {
			reply = flatten(out);
			uint32_t ml;
			memcpy(&ml, reply.data() + 8, 4);
			EXPECT_EQ(ml, reply.size());
		}
		if (out != m)
			m_freem(out);
		m_freem(m);
		return e;
	}
	uint16_t r16(uint32_t off) const
	{
		uint16_t v;
		memcpy(&v, reply.data() + off, 2);
		return v;
	}
	uint64_t r64(uint32_t off) const
	{
		uint64_t v;
		memcpy(&v, reply.data() + off, 8);
		return v;
	}
};

Req dev_req(int op, uint16_t index, uint8_t kind = 1)
{
	Req r(99, 15, op, 52);
	r.u16(26, index).u8(28, kind);
	return r;
}

TEST_F(IfsmRequests, DeviceStatisticsRefusals)
{
	ifd_t *d = attached_dev("qvt9");
	const uint16_t x = d->ifd_index;
	struct {
		const char *what;
		Req req;
		int error;
	} rows[] = {
	    {"op 1", dev_req(1, x), EOPNOTSUPP},
	    {"op 3", dev_req(3, x), EOPNOTSUPP},
	    {"engine flags 1", dev_req(4, x).u16(48, 1).u16(46, 5), EINVAL},
	    {"engine flags 2", dev_req(4, x).u16(48, 2).u16(46, 5), EINVAL},
	    {"flags 3, engine 0", dev_req(4, x).u16(48, 3).u16(46, 0x400), EINVAL},
	    {"header length 23", Req(99, 15, 4, 23, 52), EINVAL},
	    {"header over the message", Req(99, 15, 4, 60, 52), EMSGSIZE},
	    {"newer version, short", Req(99, 15, 4, 24, 48), EMSGSIZE},
	    {"newer version, short header", Req(99, 15, 4, 48, 52), EINVAL},
	    {"name past the end", dev_req(4, x).u8(31, 9), EMSGSIZE},
	    {"block past the end", dev_req(4, x).u16(42, 1), EMSGSIZE},
	    {"no such device", dev_req(4, 4000), ENOENT},
	    {"device-only kind", dev_req(4, x, 2), EPROTONOSUPPORT},
	};
	for (auto &r : rows)
		EXPECT_EQ(send(rts_ifdsmproc, r.req), r.error) << r.what;
	EXPECT_EQ(send(rts_ifdsmproc, dev_req(4, x).u16(48, 3).u16(46, 1023)), -1);
	// An old, short header: the fields past it read as zero (no device,
	// no name).
	EXPECT_EQ(send(rts_ifdsmproc, Req(98, 15, 4, 24, 24)), ENOENT);
}

TEST_F(IfsmRequests, DeviceStatisticsReadAndClear)
{
	ifd_t *d = attached_dev("qvt9");
	d->ifd_devstats[0] = 0x11;
	d->ifd_devstats3[23] = 0x33;
	// By name, no index: the kernel's own blocks A, B and C, no snapshot.
	Req byname = dev_req(4, 0);
	byname.name("qvt9", 52, 31);
	ASSERT_EQ(send(rts_ifdsmproc, byname), -1);
	ASSERT_EQ(reply.size(), 52u + 8 + 124 + 96 + 24);
	EXPECT_EQ(reply[5], 15);
	EXPECT_EQ(r16(26), d->ifd_index);
	EXPECT_EQ(reply[28], 1) << "the kernel's counters";
	EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 32, reply.begin() + 38),
		  (std::vector<uint8_t>{124, 0, 96, 0, 24, 0}));
	EXPECT_EQ(std::string((const char *)reply.data() + 52), "qvt9");
	EXPECT_EQ(reply[60], 0x11);
	EXPECT_EQ(reply[60 + 124 + 96 + 23], 0x33);
	// A clear answers nothing; twice keeps one snapshot.
	EXPECT_EQ(send(rts_ifdsmproc, dev_req(6, d->ifd_index)), 0);
	EXPECT_TRUE(reply.empty());
	void *snap = d->ifd_stats;
	ASSERT_NE(snap, nullptr);
	d->ifd_devstats[0] = 0x12;
	d->ifd_devstats2[5] = 0x21;
	EXPECT_EQ(send(rts_ifdsmproc, dev_req(6, d->ifd_index)), 0);
	EXPECT_EQ(d->ifd_stats, snap);
	EXPECT_EQ(((uint8_t *)snap)[0], 0x12);
	// The clear's time is the wall clock: up-time plus boot time, without
	// overflow however far the clock was set.
	struct timeval saved_boot = boottime;
	int64_t saved_up = fake::uptime_us;
	for (int32_t boot : {1000000, 1800000000}) {
		boottime = {boot, 0};
		fake::uptime_us = 1800000000ll * 1000000 - 2000000 + 250000;
		EXPECT_EQ(send(rts_ifdsmproc, dev_req(6, d->ifd_index)), 0);
		uint32_t t[2];
		memcpy(t, (uint8_t *)snap + IFSTATS_SNAP_TIME, sizeof t);
		EXPECT_EQ(t[0], (uint32_t)boot + 1799999998u) << boot;
		EXPECT_EQ(t[1], 250000u);
	}
	boottime = saved_boot;
	fake::uptime_us = saved_up;
	// Now with the snapshots beside the live blocks; kind 3 is block A.
	d->ifd_devstats[0] = 0x13;
	d->ifd_devstats2[5] = 0x22;
	d->ifd_devstats3[23] = 0x34;
	ASSERT_EQ(send(rts_ifdsmproc, dev_req(4, d->ifd_index)), -1);
	EXPECT_EQ(reply.size(), 52u + 8 + 2 * (124 + 96 + 24));
	// Each live block, then its copy at the last clear.
	struct {
		const char *what;
		size_t at;
		uint8_t want;
	} blocks[] = {{"A", 60, 0x13},		  {"A at the clear", 60 + 124, 0x12},
		      {"B", 60 + 248 + 5, 0x22},  {"B at the clear", 60 + 248 + 96 + 5, 0x21},
		      {"C", 60 + 440 + 23, 0x34}, {"C at the clear", 60 + 440 + 24 + 23, 0x33}};
	for (const auto &b : blocks)
		EXPECT_EQ(reply[b.at], b.want) << b.what;
	ASSERT_EQ(send(rts_ifdsmproc, dev_req(4, d->ifd_index, 3)), -1);
	EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 32, reply.begin() + 38),
		  (std::vector<uint8_t>{124, 124, 0, 0, 0, 0}));
	// Get-next from index 0 finds a device.
	EXPECT_EQ(send(rts_ifdsmproc, dev_req(5, 0)), -1);
}

// The device's stat operation answers in place of the kernel, and EAGAIN
// from it is success without a reply.
int stat_answer;
struct rts_pfe_instr stat_instr; // the engine instruction the hook was asked under
int dev_stat(struct ifd *, int op, struct ifl *, int, void *reply)
{
	stat_instr = current_rtcb != nullptr && current_rtcb->rtcb_pfestati != nullptr
			 ? *(const rts_pfe_instr *)current_rtcb->rtcb_pfestati
			 : rts_pfe_instr{0xeeee, 0xeeee, 0xeeee};
	static const uint8_t tlvs[] = {7, 0, 4, 0, 53, 0, 8, 0, 0xef, 0xbe, 0xad, 0xde};
	static const uint8_t blk[124] = {0x44};
	if (reply != nullptr && op != 6) {
		auto *r = (struct if_stats_reply *)reply;
		r->sr_a = blk;
		r->sr_var[0] = tlvs;
		r->sr_vlen1 = sizeof tlvs;
	}
	return stat_answer;
}

// A clear asks the device first (op 6, the requested kind, no reply).
// ENOENT and EAGAIN from it end the clear with the counters unsaved (a
// snapshot made for it goes again); any other answer comes back after the
// live blocks are saved. Without memory for a snapshot nothing is asked.
int clear_calls, clear_op, clear_kind;
bool clear_had_reply;
int clear_stat(struct ifd *, int op, struct ifl *, int kind, void *reply)
{
	clear_calls++;
	clear_op = op;
	clear_kind = kind;
	clear_had_reply = reply != nullptr;
	return stat_answer;
}

TEST_F(IfsmRequests, DeviceClearAsksTheDeviceFirst)
{
	ifd_t *d = attached_dev("qvt9");
	d->ifd_procs.stat = clear_stat;
	struct {
		const char *what;
		int answer, kind;
		bool had_snapshot;
		int budget;
		int result;
		bool saved;
		int asked;
	} rows[] = {
	    {"device clears", 0, 1, false, -1, 0, true, 1},
	    {"device clears, kind 3", 0, 3, false, -1, 0, true, 1},
	    {"no such counters", ENOENT, 1, false, -1, ENOENT, false, 1},
	    {"device busy", EAGAIN, 0, false, -1, EAGAIN, false, 1},
	    {"device busy, old snapshot kept", EAGAIN, 2, true, -1, EAGAIN, false, 1},
	    {"other error: saved, then returned", EIO, 2, false, -1, EIO, true, 1},
	    {"no memory for the snapshot", 0, 1, false, 0, ENOMEM, false, 0},
	};
	for (const auto &r : rows) {
		void *old = nullptr;
		if (r.had_snapshot) {
			old = malloc(IFSTATS_SNAP_LEN, M_IFSTAT, M_WAITOK | M_ZERO);
			((uint8_t *)old)[0] = 0x99;
		}
		d->ifd_stats = old;
		d->ifd_devstats[0] = 0x42;
		stat_answer = r.answer;
		clear_calls = 0;
		clear_op = clear_kind = -1;
		clear_had_reply = true;
		int allocs = fake::malloc_calls, frees = fake::free_calls;
		fake::malloc_budget = r.budget;
		int e = ifd_getstats(6, d->ifd_index, 0, nullptr, r.kind, nullptr, nullptr);
		fake::malloc_budget = -1;
		EXPECT_EQ(e, r.result) << r.what;
		EXPECT_EQ(clear_calls, r.asked) << r.what;
		if (r.asked != 0) {
			EXPECT_EQ(clear_op, 6) << r.what;
			EXPECT_EQ(clear_kind, r.kind) << r.what;
			EXPECT_FALSE(clear_had_reply) << r.what;
		}
		auto *snap = (uint8_t *)d->ifd_stats;
		if (r.saved) {
			ASSERT_NE(snap, nullptr) << r.what;
			EXPECT_EQ(snap[0], 0x42) << r.what;
		} else if (r.had_snapshot) {
			EXPECT_EQ(snap, old) << r.what;
			EXPECT_EQ(snap[0], 0x99) << r.what << ": not refreshed";
		} else {
			EXPECT_EQ(snap, nullptr) << r.what;
			if (r.budget < 0)   // (a refused allocation counts as a call)
				EXPECT_EQ(fake::malloc_calls - allocs, fake::free_calls - frees)
				    << r.what << ": a snapshot made for the clear goes again";
		}
		free(d->ifd_stats, M_IFSTAT);
		d->ifd_stats = nullptr;
	}
	d->ifd_procs.stat = nullptr;
}

TEST_F(IfsmRequests, DeviceAnswersAndAlarms)
{
	ifd_t *d = attached_dev("qvt9");
	d->ifd_procs.stat = dev_stat;
	stat_answer = 0;
	ASSERT_EQ(send(rts_ifdsmproc, dev_req(4, d->ifd_index, 2)), -1);
	EXPECT_EQ(reply[28], 0) << "the device's own answer";
	EXPECT_EQ(reply[32], 124);
	EXPECT_EQ(r16(38), 12) << "block G";
	stat_answer = EAGAIN;
	EXPECT_EQ(send(rts_ifdsmproc, dev_req(4, d->ifd_index, 2)), 0);
	EXPECT_TRUE(reply.empty());
	// The alarm of the status answer: its first alarm TLV (53: kind 4).
	stat_answer = 0;
	Req alm(101, 20, 4, 48);
	alm.u16(24, d->ifd_index);
	ASSERT_EQ(send(rts_ifdalmproc, alm), -1);
	ASSERT_EQ(reply.size(), 48u + 8 + 124);
	EXPECT_EQ(r16(26), 4);
	uint32_t w;
	memcpy(&w, reply.data() + 28, 4);
	EXPECT_EQ(w, 0xdeadbeefu);
	memcpy(&w, reply.data() + 32, 4);
	EXPECT_EQ(w, 0u) << "an answer carries no changed bits";
	Req clear(101, 20, 6, 48);
	EXPECT_EQ(send(rts_ifdalmproc, clear.u16(24, d->ifd_index)), EOPNOTSUPP);
	Req bits(101, 20, 4, 48);
	EXPECT_EQ(send(rts_ifdalmproc, bits.u16(24, d->ifd_index).u16(38, 33)), EMSGSIZE)
	    << "33 bits are two words past the header";
	d->ifd_procs.stat = nullptr;
}

TEST_F(IfsmRequests, AlarmScanTable)
{
	struct {
		std::vector<uint8_t> tlvs;
		uint8_t kind;
		uint32_t word;
	} rows[] = {
	    {{}, 0, 0},
	    {{9, 0, 8, 0, 1, 2, 3, 4}, 0, 0},
	    {{28, 0, 8, 0, 5, 0, 0, 0}, 2, 5},
	    {{0x11, 0x01, 12, 0, 0, 0, 0, 0, 9, 0, 0, 0}, 7, 9},
	    {{9, 0, 0, 0, 53, 0, 8, 0, 1, 0, 0, 0}, 0, 0},   // a zero length ends the scan
	    {{53, 0, 8, 0, 1, 0, 0, 0, 28, 0, 8, 0, 2, 0, 0, 0}, 4, 1},
	};
	for (auto &r : rows) {
		uint8_t k = 99;
		uint32_t w = 99;
		ifdalarm_scan(r.tlvs.data(), (uint32_t)r.tlvs.size(), &k, &w);
		EXPECT_EQ(k, r.kind);
		EXPECT_EQ(w, r.word);
	}
	// Type 11: the OR of its entries' words at entry byte 8.
	std::vector<uint8_t> t(8 + 2 * 208);
	uint16_t h[3] = {11, (uint16_t)t.size(), 2};
	memcpy(t.data(), h, 6);
	t[8 + 8] = 0x01;
	t[8 + 208 + 8] = 0x10;
	uint8_t k;
	uint32_t w;
	ifdalarm_scan(t.data(), (uint32_t)t.size(), &k, &w);
	EXPECT_EQ(k, 1);
	EXPECT_EQ(w, 0x11u);
	// Every alarm TLV of the table, typed again from the status layout:
	// type, kind, where its word sits (from the TLV's start).
	auto tlv = [](uint16_t type, uint16_t len, uint32_t at, uint32_t word) {
		std::vector<uint8_t> v(len);
		memcpy(v.data(), &type, 2);
		memcpy(v.data() + 2, &len, 2);
		memcpy(v.data() + at, &word, 4);
		return v;
	};
	struct {
		uint16_t type;
		uint8_t kind;
		uint32_t at;
	} simple[] = {{28, 2, 4},  {34, 3, 4},  {53, 4, 4},  {98, 5, 4},   {115, 6, 4},
		      {129, 7, 8}, {273, 7, 8}, {150, 9, 4}, {311, 14, 4}};
	for (const auto &a : simple) {
		std::vector<uint8_t> v = tlv(a.type, 12, a.at, 0xa1a2a3a4u);
		k = 99;
		w = 99;
		ifdalarm_scan(v.data(), (uint32_t)v.size(), &k, &w);
		EXPECT_EQ(k, a.kind) << a.type;
		EXPECT_EQ(w, 0xa1a2a3a4u) << a.type;
		// Behind a non-alarm TLV whose length is not a multiple of 4.
		std::vector<uint8_t> pre = {9, 0, 6, 0, 1, 2, 0xee, 0xee};
		pre.insert(pre.end(), v.begin(), v.end());
		k = 99;
		ifdalarm_scan(pre.data(), (uint32_t)pre.size(), &k, &w);
		EXPECT_EQ(k, a.kind) << a.type << " after an odd-length TLV";
		EXPECT_EQ(w, 0xa1a2a3a4u) << a.type << " after an odd-length TLV";
	}
	// The entry lists: 208-byte entries with the word at 8 (type 11) and
	// 268-byte entries with the word at 12 (type 232); an entry that does
	// not fit in its TLV is not read, whatever the count says.
	struct {
		uint16_t type;
		uint8_t kind;
		uint32_t size, at;
	} lists[] = {{11, 1, 208, 8}, {232, 10, 268, 12}};
	for (const auto &l : lists) {
		// count, the TLV's length, the OR expected
		struct {
			uint16_t count;
			uint32_t tlv_len;
			uint32_t want;
		} cuts[] = {
		    {3, 8 + 2 * l.size, 0x101},		    // two entries in the TLV
		    {3, 8 + l.size + l.at + 4, 0x101},   // the second cut right after its word
		    {3, 8 + l.size + l.at + 3, 0x1},	    // ... and one byte short of it
		    {1, 8 + 3 * l.size, 0x1},		    // the count rules
		};
		for (const auto &c : cuts) {
			std::vector<uint8_t> v(8 + 3 * l.size);
			uint16_t hd[3] = {l.type, (uint16_t)c.tlv_len, c.count};
			memcpy(v.data(), hd, 6);
			uint32_t words[3] = {0x1, 0x100, 0x10000};
			for (int i = 0; i < 3; i++)
				memcpy(v.data() + 8 + i * l.size + l.at, &words[i], 4);
			k = 99;
			ifdalarm_scan(v.data(), (uint32_t)v.size(), &k, &w);
			EXPECT_EQ(k, l.kind) << l.type;
			EXPECT_EQ(w, c.want) << l.type << " count " << c.count << " length " << c.tlv_len;
		}
	}
	// Short TLVs: a header alone at the end, a word that does not fit.
	struct {
		std::vector<uint8_t> tlvs;
		uint8_t kind;
		uint32_t word;
	} shorts[] = {
	    {{53, 0, 4, 0}, 4, 0},
	    {{28, 0, 6, 0, 5, 5, 0xee, 0xee, 0xee, 0xee}, 2, 0},
	    {{9, 0, 8, 0, 0, 0, 0, 0, 53, 0, 12, 0, 7, 0, 0, 0}, 0, 0},   // runs past the end
	};
	for (auto &r : shorts) {
		k = 99;
		w = 99;
		ifdalarm_scan(r.tlvs.data(), (uint32_t)r.tlvs.size(), &k, &w);
		EXPECT_EQ(k, r.kind) << r.tlvs.size();
		EXPECT_EQ(w, r.word) << r.tlvs.size();
	}
	// A TLV whose length runs past the answer ends the scan.
	std::vector<uint8_t> past = tlv(53, 12, 4, 7);
	k = 99;
	ifdalarm_scan(past.data(), 10, &k, &w);
	EXPECT_EQ(k, 0);
}

int heard;
int count_alarm(void *, int, void *, uintptr_t, uintptr_t, uintptr_t)
{
	heard++;
	return 0;
}

TEST_F(IfsmRequests, OnlyAlarmChangesAreReported)
{
	ifd_t *d = attached_dev("qvt9");
	heard = 0;
	ASSERT_EQ(rts_ifdalmregister(0, count_alarm, nullptr), 1);
	rts_ifdalmreport(1, d, 1, 2, 3);
	rts_ifdalmreport(3, d, 1, 2, 3);
	EXPECT_EQ(heard, 0);
	rts_ifdalmreport(2, d, 1, 2, 3);
	EXPECT_EQ(heard, 1);
	rts_ifdalmregister(1, count_alarm, nullptr);
}

Req unit_req(int op, uint32_t ifl_index, uint8_t kind = 1)
{
	Req r(100, 16, op, 72);
	r.u32(32, ifl_index).u8(38, kind);
	return r;
}

TEST_F(IfsmRequests, UnitStatistics)
{
	ifd_t *d = attached_dev("qvt9");
	ifl_t *l = attached_unit(d, 3);
	uint64_t live[16] = {1000, 2000, 10, 20};
	l->ifl_stats = live;
	ASSERT_EQ(send(rts_iflsmproc, unit_req(4, l->ifl_index)), -1);
	ASSERT_EQ(reply.size(), 72u + 8 + 124);
	EXPECT_EQ(reply[5], 16);
	EXPECT_EQ(reply[38], 1);
	EXPECT_EQ(reply[42], 124);
	EXPECT_EQ(reply[43], 0) << "no snapshot yet";
	EXPECT_EQ(r64(80 + 16), 10u) << "packets in";
	// By device name and unit number.
	Req byname = unit_req(4, 0);
	byname.u32(28, 3).name("qvt9", 72, 41);
	ASSERT_EQ(send(rts_iflsmproc, byname), -1);
	EXPECT_EQ(reply.size(), 72u + 8 + 124);
	// A clear copies the live block into a snapshot read beside it.
	EXPECT_EQ(send(rts_iflsmproc, unit_req(6, l->ifl_index)), 0);
	live[2] = 15;
	ASSERT_EQ(send(rts_iflsmproc, unit_req(4, l->ifl_index)), -1);
	ASSERT_EQ(reply.size(), 72u + 8 + 2 * 124);
	EXPECT_EQ(r64(80 + 16), 15u);
	EXPECT_EQ(r64(80 + 124 + 16), 10u);
	struct {
		const char *what;
		Req req;
		int error;
	} rows[] = {
	    {"op 2", unit_req(2, l->ifl_index), EOPNOTSUPP},
	    {"clear kind 3", unit_req(6, l->ifl_index, 3), EINVAL},
	    {"no such unit", unit_req(4, 99999), ENOENT},
	    {"device-only kind", unit_req(4, l->ifl_index, 2), EPROTONOSUPPORT},
	    {"engine flags 2", unit_req(4, l->ifl_index).u16(58, 2).u16(56, 1), EINVAL},
	    {"newer version, short", Req(100, 16, 4, 52, 52), EMSGSIZE},
	    {"policer block past the end", unit_req(4, l->ifl_index).u16(48, 248), EMSGSIZE},
	};
	for (auto &r : rows)
		EXPECT_EQ(send(rts_iflsmproc, r.req), r.error) << r.what;
	free(l->ifl_stats_snap, M_IFSTAT);
	l->ifl_stats_snap = nullptr;
	l->ifl_stats = nullptr;
}

// Clearing a unit's counters of one kind: kind 1 the unit's counters, kind
// 2 the policer counters (their 248-byte snapshot refreshed first); the
// device is asked for kind 2 (-1 counts as success, ENOENT ends the clear
// unsaved, another error comes back after the save); no live block gives
// EOPNOTSUPP, another kind EINVAL, no memory for a snapshot ENOMEM.
TEST_F(IfsmRequests, UnitClearOfOneKind)
{
	ifd_t *d = attached_dev("qvt9");
	ifl_t *l = attached_unit(d, 3);
	d->ifd_procs.stat = clear_stat;
	uint8_t live1[IFSTATS_A_LEN], live2[IFSTATS_A_LEN], pol[IFSTATS_POL_LEN];
	struct {
		const char *what;
		int kind;
		bool live, policer;
		int answer, budget;
		int want;
		bool saved, asked;
	} rows[] = {
	    {"kind 1", 1, true, false, 0, -1, 0, true, false},
	    {"kind 2", 2, true, true, 0, -1, 0, true, true},
	    {"kind 2, the device does not answer", 2, true, true, -1, -1, 0, true, true},
	    {"kind 2, no such counters", 2, true, true, ENOENT, -1, ENOENT, false, true},
	    {"kind 2, other error after the save", 2, true, true, EIO, -1, EIO, true, true},
	    {"kind 2 without a policer block", 2, true, false, 0, -1, 0, true, true},
	    {"no live block", 1, false, false, 0, -1, EOPNOTSUPP, false, false},
	    {"kind 3", 3, true, false, 0, -1, EINVAL, false, false},
	    {"kind 0", 0, true, false, 0, -1, EINVAL, false, false},
	    {"no memory", 1, true, false, 0, 0, ENOMEM, false, false},
	    {"no memory for the policer snapshot", 2, true, true, 0, 0, ENOMEM, false, false},
	};
	for (const auto &r : rows) {
		memset(live1, 0x11, sizeof live1);
		memset(live2, 0x22, sizeof live2);
		memset(pol, 0x33, sizeof pol);
		l->ifl_stats = r.live ? live1 : nullptr;
		l->ifl_stats2 = r.live ? live2 : nullptr;
		l->ifl_polstats = r.policer ? pol : nullptr;
		stat_answer = r.answer;
		clear_calls = 0;
		fake::malloc_budget = r.budget;
		int e = ifl_clearstats(d, 6, l, r.kind);
		fake::malloc_budget = -1;
		EXPECT_EQ(e, r.want) << r.what;
		EXPECT_EQ(clear_calls, r.asked ? 1 : 0) << r.what;
		if (r.asked)
			EXPECT_EQ(clear_kind, r.kind) << r.what;
		void *snap = r.kind == 2 ? l->ifl_stats2_snap : l->ifl_stats_snap;
		uint8_t want_byte = r.kind == 2 ? 0x22 : 0x11;
		if (r.saved) {
			ASSERT_NE(snap, nullptr) << r.what;
			EXPECT_EQ(((uint8_t *)snap)[IFSTATS_A_LEN - 1], want_byte) << r.what;
		} else if (snap != nullptr) {
			EXPECT_EQ(((uint8_t *)snap)[0], 0) << r.what << ": nothing saved";
		}
		if (r.policer && r.budget < 0) {
			ASSERT_NE(l->ifl_polstats_snap, nullptr) << r.what;
			EXPECT_EQ(((uint8_t *)l->ifl_polstats_snap)[IFSTATS_POL_LEN - 1], 0x33) << r.what;
		}
		for (void **b : {&l->ifl_stats_snap, &l->ifl_stats2_snap}) {
			free(*b, M_IFSTAT);
			*b = nullptr;
		}
		free(l->ifl_polstats_snap, M_IFLPOLSTAT);
		l->ifl_polstats_snap = nullptr;
	}
	// A clear of kind 0 goes on to kind 2 when kind 1 has nothing (45).
	l->ifl_stats = nullptr;
	l->ifl_stats2 = live2;
	l->ifl_polstats = nullptr;
	stat_answer = 0;
	{
		struct ifl_stats_id cid = {};
		cid.si_ifl_index = l->ifl_index;
		EXPECT_EQ(ifl_getstats(6, &cid, 0, nullptr, nullptr), 0);
		ASSERT_NE(l->ifl_stats2_snap, nullptr);
		EXPECT_EQ(((uint8_t *)l->ifl_stats2_snap)[0], 0x22);
		free(l->ifl_stats_snap, M_IFSTAT);
		free(l->ifl_stats2_snap, M_IFSTAT);
		l->ifl_stats_snap = l->ifl_stats2_snap = nullptr;
	}
	l->ifl_stats = l->ifl_stats2 = l->ifl_polstats = nullptr;
	d->ifd_procs.stat = nullptr;
	// Only get, get-next and clear are served.
	struct if_stats_reply rep;
	struct ifl_stats_id id = {};
	id.si_ifl_index = l->ifl_index;
	for (int op : {1, 2, 3, 7}) {
		EXPECT_EQ(ifd_getstats(op, d->ifd_index, 0, nullptr, 1, &rep, nullptr), EOPNOTSUPP)
		    << op;
		EXPECT_EQ(ifl_getstats(op, &id, 1, &rep, nullptr), EOPNOTSUPP) << op;
	}
}

// A unit request without an index may name the unit by its subscriber
// session; an index, when given, wins.
TEST_F(IfsmRequests, UnitNamedBySession)
{
	ksdb_init();
	ifd_t *d = attached_dev("qvt9");
	ifl_t *by_index = attached_unit(d, 3), *by_session = attached_unit(d, 4);
	struct ksdb_client *c = nullptr;
	ASSERT_EQ(ksdb_client_session_add(0x1234567890ull, by_session->ifl_index, &c), 0);
	struct {
		const char *what;
		uint32_t index;
		uint64_t csid;
		const char *name;
		int error;
		ifl_t *want;
	} rows[] = {
	    {"session", 0, 0x1234567890ull, nullptr, 0, by_session},
	    {"index and session", by_index->ifl_index, 0x1234567890ull, nullptr, 0, by_index},
	    {"unknown session", 0, 0x99, nullptr, ENOENT, nullptr},
	    {"unknown session beside a name", 0, 0x99, "qvt9", ENOENT, nullptr},
	    {"name and unit", 0, 0, "qvt9", 0, by_index},
	};
	for (const auto &r : rows) {
		struct ifl_stats_id id = {};
		id.si_ifl_index = r.index;
		id.si_csid = r.csid;
		id.si_name = r.name;
		id.si_namelen = r.name != nullptr ? (int)strlen(r.name) : 0;
		id.si_unit = 3;
		struct if_stats_reply rep;
		ifl_t *out = nullptr;
		EXPECT_EQ(ifl_getstats(4, &id, 1, &rep, &out), r.error) << r.what;
		EXPECT_EQ(out, r.want) << r.what;
	}
	EXPECT_EQ(ksdb_client_session_delete(0x1234567890ull), 0);
	ksdb_fini();
}

TEST_F(IfsmRequests, FamilyStatisticsServeOnlyFamily50)
{
	ifd_t *d = attached_dev("qvt9");
	ifl_t *l = attached_unit(d, 3);
	auto fam_req = [&](int op, uint8_t af, uint8_t kind) {
		Req r(100, 70, op, 48);
		r.u32(32, l->ifl_index).u8(38, kind).u8(41, af);
		return r;
	};
	EXPECT_EQ(send(rts_iffsmproc, fam_req(4, 2, 2)), EOPNOTSUPP);
	EXPECT_EQ(send(rts_iffsmproc, fam_req(4, 50, 2)), ENOENT) << "the unit has no family 50";
	EXPECT_EQ(send(rts_iffsmproc, fam_req(6, 50, 2)), EOPNOTSUPP);
	Req nounit(100, 70, 4, 48);
	EXPECT_EQ(send(rts_iffsmproc, nounit.u8(41, 50)), ENOENT);
	EXPECT_EQ(send(rts_iffsmproc, fam_req(4, 50, 2).u16(46, 4)), EMSGSIZE);
}

// A family's counters come from its family table's statistics slot; the
// sender's right is judged at the family's own scope, which can differ from
// its unit's (a chassis-local family on a public unit is refused outside a
// virtual chassis).
int fam_stat_calls, fam_stat_op;
int fam_stat(iff_t *, int op, void *reply)
{
	fam_stat_calls++;
	fam_stat_op = op;
	auto *r = (struct iff_stats_reply *)reply;
	r->fr_a[0] = 0x5c;
	r->fr_has_a = 1;
	return 0;
}

TEST_F(IfsmRequests, FamilyStatisticsFromTheFamilySlotAtTheFamilysScope)
{
	static struct iff_procs with_stat;
	with_stat.iffstat = fam_stat;
	ifd_t *d = attached_dev("qvt9");
	ifl_t *l = attached_unit(d, 3);
	iff_t *f50 = fam(50), *f53 = fam(53), *f51 = fam(51);
	for (iff_t *f : {f50, f53, f51}) {
		f->iff_procs = &with_stat;
		ASSERT_EQ(iff_attach(l, f), 0);
	}
	struct {
		const char *what;
		int op;
		uint8_t kind, scope;
		int error;
		iff_t *want;
	} rows[] = {
	    {"get", 4, 2, IFF_SCOPE_PUBLIC, 0, f50},
	    {"get-next: the lowest family above 50", 5, 2, IFF_SCOPE_PUBLIC, 0, f51},
	    {"kind 1", 4, 1, IFF_SCOPE_PUBLIC, EOPNOTSUPP, nullptr},
	    {"private family", 4, 2, IFF_SCOPE_PRIVATE, 0, f50},
	    {"chassis-local family, no virtual chassis", 4, 2, IFF_SCOPE_LOCAL, ENOENT, nullptr},
	    {"chassis-local family, get-next", 5, 2, IFF_SCOPE_LOCAL, ENOENT, nullptr},
	};
	for (const auto &r : rows) {
		for (iff_t *f : {f50, f53, f51})
			f->iff_scope = r.scope;
		fam_stat_calls = 0;
		struct iff_stats_reply rep;
		memset(&rep, 0xee, sizeof rep);
		iff_t *out = nullptr;
		current_rtcb = &cb;
		int e = iff_getstats(r.op, l->ifl_index, r.kind, &rep, 50, &out);
		current_rtcb = nullptr;
		EXPECT_EQ(e, r.error) << r.what;
		EXPECT_EQ(out, r.want) << r.what;
		EXPECT_EQ(fam_stat_calls, r.want != nullptr ? 1 : 0) << r.what;
		if (r.want != nullptr) {
			EXPECT_EQ(fam_stat_op, r.op) << r.what;
			EXPECT_EQ(rep.fr_a[0], 0x5c) << r.what;
			EXPECT_EQ(rep.fr_a[1], 0) << r.what << ": the reply is zeroed first";
		}
	}
	for (iff_t *f : {f50, f53, f51})
		iff_detach(f);
}

// The checks the four handlers share, from each header's own layout:
// every length field a request may fill counts (rounded up to words)
// against the total length, a name's length field is a byte or a 16-bit
// word as the layout says, only the handler's operations are served, and
// the engine value comes from its own field.
TEST_F(IfsmRequests, EveryHandlerChecksItsOwnLayout)
{
	ifd_t *d = attached_dev("qvt9");
	ifl_t *l = attached_unit(d, 3);
	d->ifd_procs.stat = dev_stat;
	stat_answer = 0;
	uint64_t live[16] = {};
	l->ifl_stats = live;
	struct len_field {
		uint16_t off;
		uint8_t width;       // 1 or 2 bytes
		uint16_t value;      // announced
		uint32_t bytes;      // what it takes in the message
	};
	struct handler {
		const char *what;
		legacy_fn fn;
		Req base;
		uint32_t ops;        // the operations served
		uint16_t name_off;   // 0: no name
		bool name_wide;
		uint16_t engine_off, flags_off; // 0: no engine check
		std::vector<len_field> lens;
		int old_version;     // the newest version held to the short header rules
	} hs[] = {
	    {"alarm", rts_ifdalmproc, Req(101, 20, 4, 48), 0x30, 36, true, 44, 46,
	     {{38, 2, 33, 8}, {38, 2, 32, 4}}, 100},
	    {"device", rts_ifdsmproc, dev_req(4, d->ifd_index, 2), 0x70, 31, false, 46, 48,
	     {{32, 1, 5, 8}, {33, 1, 5, 8}, {34, 1, 5, 8}, {35, 1, 5, 8}, {36, 1, 5, 8},
	      {37, 1, 5, 8}, {38, 2, 5, 8}, {40, 2, 5, 8}, {42, 2, 5, 8}, {44, 2, 5, 8}}, 98},
	    {"unit", rts_iflsmproc, unit_req(4, l->ifl_index), 0x70, 41, false, 56, 58,
	     {{42, 1, 5, 8}, {43, 1, 5, 8}, {44, 2, 5, 8}, {46, 2, 5, 8}, {48, 2, 5, 8},
	      {50, 2, 5, 8}, {52, 2, 5, 8}, {54, 2, 5, 8}}, 99},
	    {"family", rts_iffsmproc, Req(100, 70, 4, 48), 0x30, 0, false, 0, 0,
	     {{40, 1, 5, 8}, {46, 2, 5, 8}}, 99},
	};
	hs[0].base.u16(24, d->ifd_index);
	hs[3].base.u32(32, l->ifl_index).u8(41, 50);
	auto grown = [](Req r, uint32_t more) {
		r.len += more;
		memcpy(r.b + 8, &r.len, 4);
		return r;
	};
	for (auto &h : hs) {
		SCOPED_TRACE(h.what);
		const int base = send(h.fn, h.base);
		ASSERT_NE(base, EMSGSIZE);
		ASSERT_NE(base, EINVAL);
		ASSERT_NE(base, EOPNOTSUPP);
		for (const auto &f : h.lens) {
			Req r = h.base;
			if (f.width == 1)
				r.u8(f.off, (uint8_t)f.value);
			else
				r.u16(f.off, f.value);
			EXPECT_EQ(send(h.fn, grown(r, f.bytes)), base) << "field at " << f.off;
			EXPECT_EQ(send(h.fn, grown(r, f.bytes - 4)), EMSGSIZE) << "field at " << f.off;
		}
		if (h.name_off != 0) {
			// The name with the first length field beside it filled: a
			// byte-wide name length read as a word would take it in.
			Req r = h.base;
			r.name("qvt9", r.len, h.name_off, h.name_wide);
			const len_field &f = h.lens[0];
			if (f.width == 1)
				r.u8(f.off, (uint8_t)f.value);
			else
				r.u16(f.off, f.value);
			EXPECT_EQ(send(h.fn, grown(r, f.bytes)), base) << "name and field at " << f.off;
		}
		// An older version may bring a shorter header, not one of 23 bytes
		// or less; the fields past a short header read as zero, whatever
		// bytes follow it; below the common header nothing is read.
		{
			const uint8_t type = h.base.b[5];
			Req zero(h.old_version, type, 4, 24, 24);
			const int r0 = send(h.fn, zero);
			Req shorter = h.base;
			shorter.b[4] = (uint8_t)h.old_version;
			shorter.u16(20, 24);
			EXPECT_EQ(send(h.fn, shorter), r0) << "header of 24 bytes";
			shorter.u16(20, 23);
			EXPECT_EQ(send(h.fn, shorter), EINVAL) << "header of 23 bytes";
			Req tiny(h.old_version, type, 4, 20, 20);
			EXPECT_EQ(send(h.fn, tiny), EMSGSIZE) << "below the common header";
		}
		for (int op : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 36, 255}) {
			Req r = h.base;
			r.u8(6, (uint8_t)op);
			int e = send(h.fn, r);
			if (op < 16 && (h.ops & (1u << op)))
				EXPECT_NE(e, EOPNOTSUPP) << "op " << op;
			else
				EXPECT_EQ(e, EOPNOTSUPP) << "op " << op;
		}
		struct {
			uint16_t flags, engine;
			bool refused;
		} engines[] = {{3, 256, false}, {3, 1023, false}, {3, 1024, true},
			       {3, 0, true},    {1, 256, true},    {2, 256, true}};
		for (const auto &g : engines) {
			Req r = h.base;
			if (h.flags_off != 0)
				r.u16(h.flags_off, g.flags).u16(h.engine_off, g.engine);
			else
				r.u16(44, g.flags).u16(42, g.engine);
			stat_instr = {};
			int e = send(h.fn, r);
			if (g.refused && h.flags_off != 0) {
				EXPECT_EQ(e, EINVAL) << g.flags << " " << g.engine;
				continue;
			}
			EXPECT_EQ(e, base) << g.flags << " " << g.engine;
			// The device's statistics hook is asked under the request's
			// instruction (the unit and family handlers ask none here).
			if (h.fn == rts_ifdalmproc || h.fn == rts_ifdsmproc) {
				EXPECT_EQ(stat_instr.pi_flags, g.flags);
				EXPECT_EQ(stat_instr.pi_engine, g.engine);
				EXPECT_EQ(stat_instr.pi_type, h.base.b[5]);
			}
		}
	}
	d->ifd_procs.stat = nullptr;
	free(l->ifl_stats_snap, M_IFSTAT);
	l->ifl_stats_snap = nullptr;
	l->ifl_stats = nullptr;
}

// A device with MAC operations: counters, two database entries per read,
// and clears recorded.
int mac_clears;
int mac_stats(ifd_t *, int, ifl_t *, int, void *data)
{
	memset(data, 0x5a, IFD_MACSTATS_LEN);
	return 0;
}
int mac_db(ifd_t *, int, ifl_t *, int, void *data)
{
	auto *r = (struct ifd_macdb_rec *)data;
	r->md_count = 2;
	r->md_a[1][0] = 0xa1;
	r->md_b[1][47] = 0xb1;
	return 0;
}
int mac_db_none(ifd_t *, int, ifl_t *, int, void *)
{
	return -1;
}
ifd_t *mac_cleared_dev;
int mac_cleared_flag = -1;
int mac_clear(ifd_t *ifd, ifl_t *, const void *flag)
{
	mac_cleared_dev = ifd;
	mac_cleared_flag = flag != nullptr ? *(const uint8_t *)flag : -1;
	return ++mac_clears, 0;
}
struct ifd_macdb_clear mac_cleared;
int macdb_clear(ifd_t *, ifl_t *, const void *what)
{
	if (what != nullptr)
		memcpy(&mac_cleared, what, sizeof mac_cleared);
	return ++mac_clears, 0;
}

Req macsm_req(int op, uint32_t ifl, uint8_t kind = 1)
{
	Req r(101, 52, op, 352);
	r.u32(28, ifl).u8(37, kind);
	return r;
}

// The MAC-statistics lookup on its own: only get and clear; the unit and
// the sender's right to its device first; a clear asks no device (its
// work is the clear operation's) and answers -1.
TEST_F(IfsmRequests, MacStatisticsLookup)
{
	ifd_t *d = attached_dev("qvt9");
	ifl_t *l = attached_unit(d, 0);
	ifd_t *vc = attached_dev("qvt8");
	ifl_t *vl = attached_unit(vc, 0);
	vc->ifd_kflags |= IFD_KF_CHASSIS_LOCAL;
	for (ifd_t *x : {d, vc})
		x->ifd_procs.getmacstats = (if_generic_fn)(void (*)(void))mac_stats;
	struct {
		const char *what;
		int op;
		ifl_t *unit;
		int want;
		bool found;
	} rows[] = {
	    {"get", 4, l, 0, true},
	    {"get-next", 5, l, EOPNOTSUPP, false},
	    {"change", 2, l, EOPNOTSUPP, false},
	    {"clear", 6, l, -1, false},
	    {"chassis-local device outside a virtual chassis", 4, vl, ENOENT, false},
	};
	uint8_t block[IFD_MACSTATS_LEN];
	for (const auto &r : rows) {
		ifd_t *out = nullptr;
		current_rtcb = &cb;
		int e = ifd_getmacstats(r.op, r.unit->ifl_index, 0, nullptr, 1, block, &out);
		current_rtcb = nullptr;
		EXPECT_EQ(e, r.want) << r.what;
		EXPECT_EQ(out, r.found ? r.unit->ifl_dev : nullptr) << r.what;
	}
	// The database lookup: get and get-next only; the index names the
	// device, or with the record's unit bit the unit.
	{
		struct ifd_macdb_rec rec = {};
		ifd_t *out = nullptr;
		EXPECT_EQ(ifd_getmacdb(4, d->ifd_index, 0, nullptr, 1, &rec, &out), EOPNOTSUPP)
		    << "no database operation";
		d->ifd_procs.getmacdb = (if_generic_fn)(void (*)(void))mac_db_none;
		EXPECT_EQ(ifd_getmacdb(4, d->ifd_index, 0, nullptr, 1, &rec, &out), EOPNOTSUPP)
		    << "the operation does not answer";
		EXPECT_EQ(out, nullptr);
	}
	for (ifd_t *x : {d, vc})
		x->ifd_procs.getmacdb = (if_generic_fn)(void (*)(void))mac_db;
	struct {
		const char *what;
		int op;
		uint32_t index;
		bool unit_bit;
		int want;
		ifd_t *found;
	} db_rows[] = {
	    {"get by device", 4, d->ifd_index, false, 0, d},
	    {"get-next by unit", 5, l->ifl_index, true, 0, d},
	    {"clear", 6, d->ifd_index, false, EOPNOTSUPP, nullptr},
	    {"no such unit", 4, 999999, true, EINVAL, nullptr},
	    {"chassis-local device", 4, vc->ifd_index, false, ENOENT, nullptr},
	    {"chassis-local device by unit", 4, vl->ifl_index, true, ENOENT, nullptr},
	};
	for (const auto &r : db_rows) {
		struct ifd_macdb_rec rec = {};
		rec.md_word = r.unit_bit ? IFD_MACDB_UNIT : 0;
		ifd_t *out = nullptr;
		current_rtcb = &cb;
		int e = ifd_getmacdb(r.op, r.index, 0, nullptr, 1, &rec, &out);
		current_rtcb = nullptr;
		EXPECT_EQ(e, r.want) << r.what;
		EXPECT_EQ(out, r.found) << r.what;
	}
	vc->ifd_kflags &= (uint8_t)~IFD_KF_CHASSIS_LOCAL;
}

TEST_F(IfsmRequests, MacStatisticsAndDatabase)
{
	ifd_t *d = attached_dev("qvt9");
	ifl_t *l = attached_unit(d, 0);
	// No MAC operations: nothing to read, nothing to clear.
	EXPECT_EQ(send(rts_mac_statsmproc, macsm_req(4, l->ifl_index)), EOPNOTSUPP);
	EXPECT_EQ(send(rts_mac_statsmproc, macsm_req(4, l->ifl_index, 2)), EPROTONOSUPPORT);
	d->ifd_procs.getmacstats = (if_generic_fn)(void (*)(void))mac_stats;
	d->ifd_procs.getmacdb = (if_generic_fn)(void (*)(void))mac_db;
	d->ifd_procs.clearmacstats = (if_generic_fn)(void (*)(void))mac_clear;
	d->ifd_procs.clearmacdb = (if_generic_fn)(void (*)(void))macdb_clear;
	ASSERT_EQ(send(rts_mac_statsmproc, macsm_req(4, l->ifl_index, 3)), -1);
	ASSERT_EQ(reply.size(), 352u + 8);
	EXPECT_EQ(reply[5], 52);
	EXPECT_EQ(reply[6], 4);
	EXPECT_EQ(r16(24), 0) << "the caller's word of a reply";
	EXPECT_EQ(reply[37], 3);
	EXPECT_EQ(reply[44], 0x5a);
	EXPECT_EQ(reply[347], 0x5a);
	EXPECT_EQ(std::string((const char *)reply.data() + 352), "qvt9");
	mac_clears = 0;
	Req clear = macsm_req(6, 0, 3);
	clear.name("qvt9", 352, 38).u8(36, 1);
	EXPECT_EQ(send(rts_mac_statsmproc, clear), 0);
	EXPECT_TRUE(reply.empty());
	EXPECT_EQ(mac_clears, 1);
	EXPECT_EQ(mac_cleared_dev, d);
	EXPECT_EQ(mac_cleared_flag, 1) << "the request byte of offset 36";
	struct {
		const char *what;
		Req req;
		int error;
	} rows[] = {
	    {"op 5", macsm_req(5, l->ifl_index), EOPNOTSUPP},
	    {"no unit", macsm_req(4, 99999), ENOENT},
	    {"short", Req(101, 52, 4, 348, 348), EMSGSIZE},
	    {"short header in a whole message", Req(101, 52, 4, 348, 352).u32(28, l->ifl_index),
	     EINVAL},
	    {"engine flags 1", macsm_req(4, l->ifl_index).u16(350, 1).u16(348, 1), EINVAL},
	};
	for (auto &r : rows)
		EXPECT_EQ(send(rts_mac_statsmproc, r.req), r.error) << r.what;
	// Version 100 is the first of the layout above.
	Req v100(100, 52, 4, 352);
	v100.u32(28, l->ifl_index).u8(37, 3);
	EXPECT_EQ(send(rts_mac_statsmproc, v100), -1);
	// The database by device, then by unit (word bit 0x2000).
	Req db(101, 51, 4, 64);
	db.u16(32, d->ifd_index).u8(28, 1);
	ASSERT_EQ(send(rts_mac_dbmproc, db), -1);
	ASSERT_EQ(reply.size(), 64u + 8 + 2 * 2 * 48);
	EXPECT_EQ(reply[6], 4);
	EXPECT_EQ(r16(24), 0);
	EXPECT_EQ(reply[28], 1) << "the kind, echoed";
	EXPECT_EQ(r16(40), 2);
	EXPECT_EQ(r16(42), 96);
	EXPECT_EQ(reply[72 + 48], 0xa1);
	EXPECT_EQ(reply[72 + 96 + 95], 0xb1);
	Req byunit(101, 51, 5, 64);
	byunit.u16(30, 0x2000).u32(36, l->ifl_index);
	ASSERT_EQ(send(rts_mac_dbmproc, byunit), -1);
	EXPECT_EQ(r16(30), 0x2000);
	Req badunit(101, 51, 4, 64);
	EXPECT_EQ(send(rts_mac_dbmproc, badunit.u16(30, 0x2000).u32(36, 99999)), EINVAL);
	Req dbclear(101, 51, 6, 64);
	dbclear.u16(52, 0x1234).u8(54, 5).u8(55, 6).u8(56, 0xa1).u8(63, 0xa8);
	mac_cleared = {};
	EXPECT_EQ(send(rts_mac_dbmproc, dbclear.u16(32, d->ifd_index)), 0);
	EXPECT_EQ(mac_clears, 2);
	// The entries to clear, as the request selected them.
	EXPECT_EQ(mac_cleared.mc_sel, 0x1234);
	EXPECT_EQ(mac_cleared.mc_sel1, 5);
	EXPECT_EQ(mac_cleared.mc_sel2, 6);
	EXPECT_EQ(mac_cleared.mc_key[0], 0xa1);
	EXPECT_EQ(mac_cleared.mc_key[7], 0xa8);
	Req arrays(101, 51, 4, 64);
	EXPECT_EQ(send(rts_mac_dbmproc, arrays.u16(42, 48)), EMSGSIZE);
	Req op2(101, 51, 2, 64);
	EXPECT_EQ(send(rts_mac_dbmproc, op2), EOPNOTSUPP);
	d->ifd_procs.getmacstats = d->ifd_procs.getmacdb = nullptr;
	d->ifd_procs.clearmacstats = d->ifd_procs.clearmacdb = nullptr;
}

// Unit counters when user space serves them (capability word 28): only
// units marked for the device (kernel flag 0x040) reach it, the others get
// an empty answer; the kernel's fallback for a unit without live counters
// is the device's block, zeros on an aggregate of the listed link types;
// clearing kind 0 clears both kinds.
int unit_stat_calls;
int unit_stat(struct ifd *, int op, struct ifl *, int, void *reply)
{
	static const uint8_t blk[124] = {0x77};
	unit_stat_calls++;
	if (reply != nullptr && op != 6)
		((struct if_stats_reply *)reply)->sr_a = blk;
	return 0;
}

TEST_F(IfsmRequests, UnitCountersServedByUserSpace)
{
	ifd_t *d = attached_dev("qvt9");
	ifl_t *plain = attached_unit(d, 1), *marked = attached_unit(d, 2);
	marked->ifl_kflags |= 0x040;
	d->ifd_procs.stat = unit_stat;
	int32_t saved = qvt_kernel_caps[QVT_CAP_USERSPACE_STATS];
	qvt_kernel_caps[QVT_CAP_USERSPACE_STATS] = 1;
	// A product whose cards all count in user space (card 0 is none of the
	// exceptions).
	auto saved_product = qvt_product_type;
	qvt_product_type = 7;
	struct {
		ifl_t *unit;
		int kind;
		int calls;
		bool empty;
	} rows[] = {
	    {plain, 0, 0, true}, {plain, 2, 0, true}, {marked, 0, 1, false},
	    {marked, 2, 1, false}, {plain, 1, 0, false}, {marked, 1, 0, false},
	};
	for (auto &r : rows) {
		struct ifl_stats_id id = {};
		id.si_ifl_index = r.unit->ifl_index;
		struct if_stats_reply rep;
		memset(&rep, 0xcc, sizeof rep);
		unit_stat_calls = 0;
		ifl_t *out = nullptr;
		EXPECT_EQ(ifl_getstats(4, &id, r.kind, &rep, &out), 0) << r.unit->ifl_subunit;
		EXPECT_EQ(unit_stat_calls, r.calls) << r.unit->ifl_subunit << " kind " << r.kind;
		if (r.empty) {
			EXPECT_EQ(rep.sr_a, nullptr);
			EXPECT_EQ(rep.sr_kernel, 0);
		} else {
			EXPECT_NE(rep.sr_a, nullptr);
		}
	}
	// A clear asks the device under the same rule.
	for (auto [unit, calls] : {std::pair{plain, 0}, std::pair{marked, 1}}) {
		struct ifl_stats_id id = {};
		id.si_ifl_index = unit->ifl_index;
		unit_stat_calls = 0;
		ifl_t *out = nullptr;
		(void)ifl_getstats(6, &id, 2, nullptr, &out);
		EXPECT_EQ(unit_stat_calls, calls) << "clear of unit " << unit->ifl_subunit;
	}
	free(marked->ifl_stats2_snap, M_IFSTAT);
	marked->ifl_stats2_snap = nullptr;
	qvt_kernel_caps[QVT_CAP_USERSPACE_STATS] = saved;
	qvt_product_type = saved_product;
	d->ifd_procs.stat = nullptr;
	// Without live unit counters the kernel answers with the device's
	// block; an aggregate on link 8, 22, 33 or 46 reports zeros.
	d->ifd_devstats[0] = 0x5a;
	struct {
		bool aggregate;
		uint8_t link;
		uint8_t first;
	} fallback[] = {{false, 8, 0x5a}, {true, 8, 0}, {true, 22, 0}, {true, 33, 0},
			{true, 46, 0}, {true, 9, 0x5a}};
	for (auto &f : fallback) {
		d->ifd_kflags = (uint8_t)(f.aggregate ? IFD_KF_AGGREGATE : 0);
		d->ifd_media.ifm_link = f.link;
		struct ifl_stats_id id = {};
		id.si_ifl_index = plain->ifl_index;
		struct if_stats_reply rep;
		ASSERT_EQ(ifl_getstats(4, &id, 1, &rep, nullptr), 0);
		EXPECT_EQ(rep.sr_kernel, 1);
		ASSERT_NE(rep.sr_a, nullptr);
		EXPECT_EQ(((const uint8_t *)rep.sr_a)[0], f.first) << (int)f.link;
	}
	d->ifd_kflags = 0;
	// A device whose type word says it keeps no counters (0x10) gives none.
	for (uint32_t type_word : {0x13u, 0x10u, 3u, 0x0fu}) {
		memcpy(d->ifd_devstats + IFD_TYPE_WORD, &type_word, 4);
		struct ifl_stats_id id = {};
		id.si_ifl_index = plain->ifl_index;
		struct if_stats_reply rep;
		ASSERT_EQ(ifl_getstats(4, &id, 1, &rep, nullptr), 0);
		EXPECT_EQ(rep.sr_kernel, 1);
		EXPECT_EQ(rep.sr_a == nullptr, (type_word & 0x10) != 0) << type_word;
	}
	memset(d->ifd_devstats + IFD_TYPE_WORD, 0, 4);
	// Clearing kind 0 copies the unit's live block into its snapshot.
	uint64_t live[16] = {7, 8, 9};
	plain->ifl_stats = live;
	struct ifl_stats_id id = {};
	id.si_ifl_index = plain->ifl_index;
	EXPECT_EQ(ifl_getstats(6, &id, 0, nullptr, nullptr), EOPNOTSUPP)
	    << "no policer block: the second kind has nothing to clear";
	ASSERT_NE(plain->ifl_stats_snap, nullptr);
	EXPECT_EQ(((uint64_t *)plain->ifl_stats_snap)[2], 9u);
	EXPECT_EQ(ifl_getstats(6, &id, 3, nullptr, nullptr), -1);
	EXPECT_NE(plain->ifl_stats2_snap, nullptr) << "the second kind's snapshot is made first";
	free(plain->ifl_stats_snap, M_IFSTAT);
	free(plain->ifl_stats2_snap, M_IFSTAT);
	plain->ifl_stats_snap = plain->ifl_stats2_snap = nullptr;
	plain->ifl_stats = nullptr;
}

} // namespace
