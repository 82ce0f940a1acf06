// Firewall filters: the validator's rows on images from the independent
// encoder, the interpreter beside a reference evaluator of the rules those
// images were compiled from, the policer's token bucket and the objects.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bpf_tap_stub.h"
#include "dfw_ref.h"
#include "fake_time.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "mbuf_fixture.h"

#include "dev/qvthost/qvthost.h"
#include "net/filter/dfw.h"
#include "net/if/if_local.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/timetc.h"

namespace {

// A writable copy in malloc'd memory (M_IPFW, as the message handler hands it).
dfw_program_header *copy_image(const uint8_t *img, uint32_t len)
{
	auto *h = static_cast<dfw_program_header *>(malloc(len < DFW_HDR_LEN ? DFW_HDR_LEN : len,
							   M_IPFW, M_WAITOK | M_ZERO));
	memcpy(h, img, len);
	return h;
}

struct validated {
	dfw_program_header *h = nullptr;
	uint32_t len = 0;
	int rc = -1;
	explicit validated(const uint8_t *img, uint32_t n) : h(copy_image(img, n)), len(n)
	{
		// The code is at most the image; its length is known only after the swap.
		std::vector<uint16_t> marks(n / 4 + 1);
		rc = dfw_check_filter(n, h, marks.data());
	}
	~validated() { free(h, M_IPFW); }
	dfw_program_header *take()
	{
		auto *r = h;
		h = nullptr;
		return r;
	}
};

const DfwCheckCase &check_case(const char *name)
{
	for (unsigned i = 0; i < dfw_check_ncases; i++)
		if (strcmp(dfw_check_cases[i].name, name) == 0)
			return dfw_check_cases[i];
	ADD_FAILURE() << "no case " << name;
	return dfw_check_cases[0];
}

TEST(DfwCheck, EveryRowRefusesWithItsStatisticOrPasses)
{
	for (unsigned i = 0; i < dfw_check_ncases; i++) {
		const DfwCheckCase &c = dfw_check_cases[i];
		SCOPED_TRACE(c.name);
		uint32_t before[DFWS_COUNT];
		memcpy(before, dfw_stats, sizeof before);
		validated v(c.img, c.len);
		EXPECT_EQ(c.ok ? 0 : 22, v.rc);
		for (int s = DFWS_BAD_VERSION; s <= DFWS_JTREE_SECTION_LOOP; s++)
			EXPECT_EQ(before[s] + (s == c.stat ? 1 : 0), dfw_stats[s]) << "statistic " << s;
	}
}

TEST(DfwCheck, OtherByteOrderValidatesToTheSameImage)
{
	const char *pairs[][2] = {{"valid", "valid_swapped"},
				  {"jtree_example", "jtree_example_swapped"},
				  {"policer_order", "policer_order_swapped"},
				  {"entry_list", "entry_list_swapped"},
				  {"opaque_words", "opaque_words_swapped"},
				  {"every_section", "every_section_swapped"},
				  {"entry_list_back", "entry_list_back_swapped"}};
	for (auto &p : pairs) {
		SCOPED_TRACE(p[0]);
		const DfwCheckCase &a = check_case(p[0]), &b = check_case(p[1]);
		validated va(a.img, a.len), vb(b.img, b.len);
		ASSERT_EQ(0, va.rc);
		ASSERT_EQ(0, vb.rc);
		ASSERT_EQ(a.len, b.len);
		EXPECT_EQ(0, memcmp(va.h, vb.h, a.len));
	}
	// Values against the encoder's, not only one order against the other:
	// the policer's rate and burst in host order, and a second entry's
	// terminal word naming it.
	{
		const DfwCheckCase &pc = check_case("policer_order_swapped");
		validated vp(pc.img, pc.len);
		ASSERT_EQ(0, vp.rc);
		uint64_t rate, burst;
		memcpy(&rate, reinterpret_cast<const uint8_t *>(dfw_policers(vp.h)), 8);
		memcpy(&burst, reinterpret_cast<const uint8_t *>(dfw_policers(vp.h)) + 8, 8);
		EXPECT_EQ(0x0102030405u, rate);
		EXPECT_EQ(0x0a0b0c0d0eu, burst);
		const DfwCheckCase &dc = check_case("entry_on_drop_word");
		validated vd(dc.img, dc.len);
		ASSERT_EQ(0, vd.rc);
		EXPECT_EQ(1u << 10 | 8, uint32_t{dfw_code(vd.h)[2]});
	}
	// And the counters came out cleared (the encoder leaves 7, 9, 11).
	validated v(check_case("valid").img, check_case("valid").len);
	const dfw_counter_entry &c = dfw_counters(v.h)[0];
	EXPECT_EQ(0u, c.ce_packets | c.ce_bytes | c.ce_w140);
}

TEST(DfwCheck, ErrorSummaryNamesEveryCountedFailure)
{
	const DfwCheckCase &c = check_case("kind0_empty_child");
	validated v(c.img, c.len);
	EXPECT_EQ(22, v.rc);
	EXPECT_NE(0u, dfw_stats[DFWS_BAD_JTREE_POINTER]);
	dfw_log_err_stats();  // must not read past its name table
}

// A bare image: header and code, every other section empty.
std::vector<uint8_t> bare_image(uint8_t family, uint8_t chip, std::vector<uint32_t> code)
{
	std::vector<uint8_t> img(DFW_HDR_LEN + 4 * code.size());
	uint32_t magic = 0xfed2beef, len = uint32_t(4 * code.size());
	memcpy(&img[0], &magic, 4);
	img[5] = uint8_t(chip << 4 | 2);
	img[10] = family;
	memcpy(&img[328], &len, 4);
	memcpy(&img[DFW_HDR_LEN], code.data(), len);
	return img;
}

// The longest key a program may read: a byte at n - 1 passes, a masked
// 16-bit test there does not; 0 when refused before the validator ran.
uint32_t key_length_of(uint8_t family, uint8_t chip)
{
	for (uint32_t n = 1; n <= 64; n++) {
		auto ok = bare_image(family, chip, {1u | (n - 1) << 6, 4});
		auto past = bare_image(family, chip, {6u | (n - 1) << 6, 0, 4});
		uint32_t before = dfw_stats[DFWS_BAD_DATA_OFFSET];
		validated a(ok.data(), uint32_t(ok.size())), b(past.data(), uint32_t(past.size()));
		if (a.rc != 0)
			return 0;
		if (b.rc != 0 && dfw_stats[DFWS_BAD_DATA_OFFSET] == before + 1)
			return n;
	}
	return 64;
}

TEST(DfwCheck, KeyLengthByFamilyChipAndPlatform)
{
	// Typed from the format's table, apart from the validator's.
	struct row {
		uint8_t family;
		uint32_t len[4];
	} rows[] = {
	    {2, {29, 31, 35, 64}}, {3, {48, 52, 52, 64}}, {4, {40, 40, 40, 40}},
	    {7, {40, 40, 40, 40}}, {5, {40, 40, 40, 40}}, {8, {40, 40, 40, 40}},
	    {6, {40, 40, 40, 40}},
	};
	platform_properties_defaults();
	uint32_t keep = qvt_product_type;
	qvt_product_type = 0;
	for (const row &r : rows)
		for (uint8_t chip = 0; chip < 4; chip++) {
			SCOPED_TRACE(testing::Message() << "family " << int(r.family) << " chip "
							<< int(chip));
			EXPECT_EQ(r.len[chip], key_length_of(r.family, chip));
		}
	// Families 5 and 8 read 64 bytes on chip 3 where the platform says so.
	wek->wek_props->dfw_check_flag = 1;
	EXPECT_EQ(64u, key_length_of(5, 3));
	EXPECT_EQ(64u, key_length_of(8, 3));
	EXPECT_EQ(40u, key_length_of(8, 2));
	EXPECT_EQ(40u, key_length_of(6, 3));
	wek->wek_props->dfw_check_flag = 0;
	// Family 6 on chip 3 by product; 14 and 15 need forwarding engines of
	// kind 3, which no platform here reports.
	const uint32_t long6[] = {1, 20, 21, 33, 48, 88, 89, 120, 121, 122, 123};
	for (uint32_t t = 0; t <= 130; t++) {
		bool in = std::find(std::begin(long6), std::end(long6), t) != std::end(long6);
		qvt_product_type = t;
		SCOPED_TRACE(testing::Message() << "product " << t);
		EXPECT_EQ(in ? 59u : 40u, key_length_of(6, 3));
		if (in) {
			EXPECT_EQ(40u, key_length_of(6, 2));
			EXPECT_EQ(64u, key_length_of(2, 3));
		}
	}
	qvt_product_type = keep;
	// Unknown chips and families are refused before any check is counted.
	uint32_t before[DFWS_COUNT];
	memcpy(before, dfw_stats, sizeof before);
	for (uint8_t fam : {0, 1, 9, 200})
		EXPECT_EQ(0u, key_length_of(fam, 0)) << int(fam);
	for (uint8_t chip : {4, 15})
		EXPECT_EQ(0u, key_length_of(2, chip)) << int(chip);
	EXPECT_EQ(0, memcmp(before, dfw_stats, sizeof before));
}

// The caller's marks need not be clean: the validator clears exactly one
// per code word itself (ASan sees a write past them).
TEST(DfwCheck, DirtyMarksAreClearedNoFurtherThanTheCode)
{
	const DfwCheckCase &c = check_case("valid");
	dfw_program_header *h = copy_image(c.img, c.len);
	uint32_t n = uint32_t{h->dph_code_len} / 4;
	std::vector<uint16_t> marks(n, 0xffff);
	EXPECT_EQ(0, dfw_check_filter(c.len, h, marks.data()));
	free(h, M_IPFW);
}

// The summary covers the interpreter's last failure counter too, and a
// bare header of an unknown family is refused before any check counts.
TEST(DfwCheck, SummaryEndsWithTheSectionLoopAndBareHeadersNeedAFamily)
{
	uint32_t keep = dfw_stats[DFWS_JTREE_SECTION_LOOP];
	dfw_stats[DFWS_JTREE_SECTION_LOOP] = 7;
	fake::console.clear();
	dfw_log_err_stats();
	EXPECT_NE(std::string::npos, fake::console.find("7 jtree_section_loop  errors . \n"))
	    << fake::console;
	dfw_stats[DFWS_JTREE_SECTION_LOOP] = keep;
	std::vector<uint8_t> hdr = bare_image(9, 0, {});
	ASSERT_EQ(size_t{DFW_HDR_LEN}, hdr.size());
	uint32_t before[DFWS_COUNT];
	memcpy(before, dfw_stats, sizeof before);
	fake::console.clear();
	validated v(hdr.data(), uint32_t(hdr.size()));
	EXPECT_EQ(22, v.rc);
	EXPECT_NE(std::string::npos, fake::console.find("Unknown protocol 9"));
	EXPECT_EQ(0, memcmp(before, dfw_stats, sizeof before)) << "nothing counted";
}

TEST(DfwCheck, DropTerminalsComeOutAsTheWordFour)
{
	// A drop word and a drop leaf with bits above 5 set; a drop leaf
	// after a 32-bit prefix so the rewrite is the header, not the prefix.
	auto img = bare_image(2, 0, {0xc | 8 << 4 | 32u << 10 | 2u << 19 | 1u << 21, 0xfff00004u,
				     0xfff00004u, 0xfff00004u});
	validated v(img.data(), uint32_t(img.size()));
	ASSERT_EQ(0, v.rc);
	const dfw_word *c = dfw_code(v.h);
	// (Byte-aligned words: compared by value, not through a reference.)
	EXPECT_EQ(4u, uint32_t{c[1]});
	EXPECT_EQ(4u, uint32_t{c[2]}) << "the leaf header";
	EXPECT_EQ(0xfff00004u, uint32_t{c[3]}) << "its prefix word is data";
}

TEST(DfwCheck, RefusalsAreLoggedWithTheCumulativeSummary)
{
	fake::console.clear();
	// Too short for a header: still the summary, with bad_size in it.
	uint8_t shortimg[DFW_HDR_LEN] = {};
	{
		auto *h = copy_image(shortimg, 100);
		std::vector<uint16_t> marks(32);
		EXPECT_EQ(22, dfw_check_filter(100, h, marks.data()));
		free(h, M_IPFW);
	}
	std::string bad_size = std::to_string(dfw_stats[DFWS_BAD_SIZE]) + " bad_size errors . \n";
	EXPECT_NE(std::string::npos, fake::console.find("dfw_check_filter():dfw:"));
	EXPECT_NE(std::string::npos, fake::console.find(" dfw_sanitize() returned error"));
	EXPECT_NE(std::string::npos, fake::console.find(bad_size)) << fake::console;
	// A branch past the code; its name takes two blanks, after bad_size.
	fake::console.clear();
	auto far = bare_image(2, 0, {100u << 10, 4});
	validated v(far.data(), uint32_t(far.size()));
	EXPECT_EQ(22, v.rc);
	std::string too_far = std::to_string(dfw_stats[DFWS_BRANCH_TOO_FAR]) +
			      " branch_too_far  errors . \n";
	size_t a = fake::console.find(bad_size), b = fake::console.find(too_far);
	ASSERT_NE(std::string::npos, a) << fake::console;
	ASSERT_NE(std::string::npos, b) << fake::console;
	EXPECT_LT(a, b);
	// Unknown chip and family: one line each, no summary.
	fake::console.clear();
	auto chip = bare_image(2, 5, {4});
	validated c(chip.data(), uint32_t(chip.size()));
	EXPECT_EQ(22, c.rc);
	EXPECT_NE(std::string::npos, fake::console.find("dfw_check_filter():dfw.c:"));
	EXPECT_NE(std::string::npos, fake::console.find(" Unknown chip version \n"));
	auto fam = bare_image(9, 0, {4});
	validated f(fam.data(), uint32_t(fam.size()));
	EXPECT_EQ(22, f.rc);
	EXPECT_NE(std::string::npos, fake::console.find(" Unknown protocol 9 \n"));
	EXPECT_EQ(std::string::npos, fake::console.find("returned error")) << fake::console;
}

// The reference evaluator: the rules themselves, not the code.
uint32_t field(const DfwRefCond &c, const uint8_t *k)
{
	switch (c.op) {
	case 1:
	case 5: return k[c.off];
	case 2:
	case 6: return uint32_t(k[c.off]) << 8 | k[c.off + 1];
	default:
		return uint32_t(k[c.off]) << 24 | uint32_t(k[c.off + 1]) << 16 |
		       uint32_t(k[c.off + 2]) << 8 | k[c.off + 3];
	}
}

bool holds(const DfwRefCond &c, const uint8_t *k)
{
	uint32_t f = field(c, k), v = c.value, m = c.mask;
	bool r;
	if (c.op >= 5) {
		uint32_t a = f & ~m, x = (f ^ m) & v;
		r = c.mode == 0 ? a == v : c.mode == 1 ? a > v : c.mode == 2 ? x != 0 : x == v;
	} else {
		r = c.mode == 0 ? f == v : c.mode == 1 ? f > v : c.mode == 2 ? (f & v) != 0 : (f & v) == v;
	}
	return c.inv ? !r : r;
}

struct ref_out {
	int verdict;
	int arg;
};

const DfwRefEntry *lpm(const DfwRefProg &p, const uint8_t *k, bool *found)
{
	uint32_t a = uint32_t(k[p.jt_off]) << 24 | uint32_t(k[p.jt_off + 1]) << 16 |
		     uint32_t(k[p.jt_off + 2]) << 8 | k[p.jt_off + 3];
	int best = -1;
	for (unsigned i = 0; i < p.nprefix; i++) {
		const DfwRefPrefix &x = p.prefixes[i];
		uint32_t m = x.len == 0 ? 0 : ~uint32_t(0) << (32 - x.len);
		if ((a & m) == x.prefix && (best < 0 || x.len > p.prefixes[best].len))
			best = int(i);
	}
	*found = best >= 0 && p.prefixes[best].e.present;
	return best >= 0 ? &p.prefixes[best].e : nullptr;
}

ref_out ref_eval(const DfwRefProg &p, const uint8_t *k, uint32_t plen,
		 std::vector<uint64_t> &pk, std::vector<uint64_t> &by)
{
	int arg = -1;
	auto apply = [&](const DfwRefEntry &e) {
		if (e.flags & DFW_T_COUNT) {
			pk[e.counter]++;
			by[e.counter] += plen;
		}
		arg = e.arg;
	};
	unsigned start = 0;
	for (int rounds = 0; rounds < 300; rounds++) {
		bool restarted = false;
		for (unsigned t = start; t < p.nterms && !restarted; t++) {
			const DfwRefTerm &term = p.terms[t];
			bool all = true;
			for (unsigned c = 0; c < term.ncond && all; c++)
				all = holds(term.cond[c], k);
			if (!all)
				continue;
			apply(term.e);
			if (term.e.action != DFW_A_NEXT_TERM)
				return {term.e.action, arg};
			start = unsigned(term.e.next_term);
			restarted = true;
		}
		if (restarted)
			continue;
		if (p.has_jtree) {
			bool found;
			const DfwRefEntry *e = lpm(p, k, &found);
			if (found) {
				apply(*e);
				return {e->action, arg};
			}
		}
		if (p.def.present) {
			apply(p.def);
			return {p.def.action, arg};
		}
		return {DFW_A_DISCARD, arg};
	}
	return {-1, arg};
}

struct match_out {
	int verdict;
	uint8_t arg = 0xff, report = 0;
	dfw_fc_out fc{};
	dfw_dscp_out dscp{};
};

uint8_t summary_of(uint8_t (&s)[35], uint32_t plen)
{
	memset(s, 0, sizeof s);
	s[4] = uint8_t(plen >> 8);
	s[5] = uint8_t(plen);
	return 0;
}

int police_hook(const dfw_policer_entry *pe, dfw_policer_state *ps, const uint8_t *sum,
		uint64_t speed)
{
	return dfw_police(pe, ps, uint32_t(sum[4]) << 8 | sum[5], speed);
}

match_out run(uint32_t filter, dfw_program_header *h, const uint8_t *key, uint32_t plen,
	      dfw_ri_out *ri = nullptr)
{
	uint8_t s[35];
	summary_of(s, plen);
	match_out o;
	o.verdict = dfw_match(filter, h, 29, key, 35, s, police_hook, nullptr, nullptr, &o.arg,
			      nullptr, ri, 0, &o.report, &o.fc, &o.dscp);
	return o;
}

void random_key(std::mt19937 &g, const DfwRefProg &p, uint8_t (&k)[DFW_KEY_BUF])
{
	memset(k, 0, sizeof k);
	for (int i = 0; i < 29; i++)
		k[i] = uint8_t(g());
	// Steer some fields onto the rules' values so terms match often.
	for (unsigned t = 0; t < p.nterms; t++)
		for (unsigned c = 0; c < p.terms[t].ncond; c++) {
			if (g() % 3 != 0)
				continue;
			const DfwRefCond &cd = p.terms[t].cond[c];
			uint32_t v = cd.value;
			int w = cd.op == 1 || cd.op == 5 ? 1 : cd.op == 2 || cd.op == 6 ? 2 : 4;
			for (int b = 0; b < w; b++)
				k[cd.off + b] = uint8_t(v >> (8 * (w - 1 - b)));
		}
	if (p.has_jtree && p.nprefix && g() % 4 != 0) {
		const DfwRefPrefix &x = p.prefixes[g() % p.nprefix];
		uint32_t m = x.len == 0 ? 0 : ~uint32_t(0) << (32 - x.len);
		uint32_t a = x.prefix | (uint32_t(g()) & ~m);
		if (g() % 3 == 0)
			a ^= 1u << (g() % 32);  // one bit off: the next shorter prefix or none
		for (int b = 0; b < 4; b++)
			k[p.jt_off + b] = uint8_t(a >> (24 - 8 * b));
	}
}

TEST(DfwMatch, RandomRuleSetsAgreeWithTheReference)
{
	std::mt19937 g(4242);
	for (unsigned i = 0; i < dfw_ref_nprogs; i++) {
		const DfwRefProg &p = dfw_ref_progs[i];
		SCOPED_TRACE(p.name);
		validated v(p.img, p.len), vs(p.swapped, p.swapped_len);
		ASSERT_EQ(0, v.rc);
		ASSERT_EQ(0, vs.rc);
		ASSERT_EQ(0, memcmp(v.h, vs.h, p.len));
		std::vector<uint64_t> pk(p.ncounters + 1), by(p.ncounters + 1);
		for (int n = 0; n < 400; n++) {
			uint8_t k[DFW_KEY_BUF];
			random_key(g, p, k);
			uint32_t plen = 20 + g() % 1480;
			ref_out want = ref_eval(p, k, plen, pk, by);
			match_out got = run(0, v.h, k, plen);
			ASSERT_EQ(want.verdict, got.verdict) << "packet " << n;
			if (want.arg >= 0) {
				ASSERT_EQ(want.arg, got.arg) << "packet " << n;
			}
		}
		for (uint32_t c = 0; c < p.ncounters; c++) {
			EXPECT_EQ(uint32_t(pk[c]), dfw_counters(v.h)[c].ce_packets) << "counter " << c;
			EXPECT_EQ(uint32_t(by[c]), dfw_counters(v.h)[c].ce_bytes) << "counter " << c;
		}
	}
}

TEST(DfwMatch, EdgeCases)
{
	uint8_t k[DFW_KEY_BUF] = {};
	{
		validated v(check_case("drop_first").img, check_case("drop_first").len);
		ASSERT_EQ(0, v.rc);
		uint32_t d1 = dfw_stats[1], d4 = dfw_stats[4];
		EXPECT_EQ(1, run(0, v.h, k, 100).verdict);
		EXPECT_EQ(d1 + 1, dfw_stats[1]);
		EXPECT_EQ(d4 + 1, dfw_stats[4]);
	}
	k[16] = 6;
	{
		validated a(check_case("byte_eq").img, check_case("byte_eq").len);
		validated b(check_case("byte_eq_inverted").img, check_case("byte_eq_inverted").len);
		EXPECT_EQ(0, run(0, a.h, k, 60).verdict);  // equal: falls through to the accept term
		EXPECT_EQ(1, run(0, b.h, k, 60).verdict);  // inverted: skips to the drop
	}
	{
		const DfwCheckCase &c = check_case("jtree_example");
		validated v(c.img, c.len);
		ASSERT_EQ(0, v.rc);
		struct {
			uint32_t addr;
			int verdict;
		} rows[] = {{0x0a010203, 1}, {0x0a020001, 0}, {0x0b000001, 1}, {0x0a800000, 0}};
		// 10.1/16 discards, 10/8 accepts, no match drops (the default).
		uint32_t d1 = dfw_stats[1];
		for (auto &r : rows) {
			for (int b = 0; b < 4; b++)
				k[8 + b] = uint8_t(r.addr >> (24 - 8 * b));
			EXPECT_EQ(r.verdict, run(0, v.h, k, 60).verdict) << std::hex << r.addr;
		}
		EXPECT_EQ(d1 + 2, dfw_stats[1]);
	}
	{
		const DfwCheckCase &c = check_case("next_term_loop");
		validated v(c.img, c.len);
		ASSERT_EQ(0, v.rc);
		uint32_t loops = dfw_stats[DFWS_JTREE_SECTION_LOOP];
		EXPECT_EQ(0, run(0, v.h, k, 60).verdict);
		EXPECT_EQ(loops + 1, dfw_stats[DFWS_JTREE_SECTION_LOOP]);
	}
	{
		// The looping term counts itself: 256 next-term actions are taken
		// and the 257th ends the evaluation, so the term ran 257 times.
		const DfwCheckCase &c = check_case("next_term_loop_counted");
		validated v(c.img, c.len);
		ASSERT_EQ(0, v.rc);
		EXPECT_EQ(0, run(0, v.h, k, 60).verdict);
		EXPECT_EQ(257u, dfw_counters(v.h)[0].ce_packets);
		EXPECT_EQ(257u * 60, dfw_counters(v.h)[0].ce_bytes);
	}
	{
		// A jump skips forward over the drop; the test that fails reaches it.
		const DfwCheckCase &c = check_case("jump_over_drop");
		validated v(c.img, c.len);
		ASSERT_EQ(0, v.rc);
		uint8_t j[DFW_KEY_BUF] = {};
		EXPECT_EQ(0, run(0, v.h, j, 60).verdict);
		j[0] = 1;
		EXPECT_EQ(1, run(0, v.h, j, 60).verdict);
	}
	{
		// The report output follows the term's flag 0x4 (and is written
		// for every terminal); the dialer hook hears the family's unit;
		// the alert hook hears the term's action when the limiter allows.
		const DfwCheckCase &c = check_case("report_dialer");
		validated v(c.img, c.len);
		ASSERT_EQ(0, v.rc);
		static int dialed;
		static ifl_t *dialed_ifl;
		auto dial = [](ifl_t *ifl) {
			dialed++;
			dialed_ifl = ifl;
		};
		ifl_t unit{};
		iff_t fam{};
		fam.iff_ifl = &unit;
		uint8_t s[35];
		summary_of(s, 60);
		uint8_t arg = 0, report = 0;
		dfw_fc_out fc{};
		dfw_dscp_out dscp{};
		static int alerted, alert_action = -1;
		auto alert = [](const uint8_t *, int action) {
			alerted++;
			alert_action = action;
		};
		dialed = alerted = 0;
		EXPECT_EQ(3, dfw_match(0, v.h, 29, k, 35, s, police_hook, alert, dial, &arg, &fam,
				       nullptr, 0, &report, &fc, &dscp));
		EXPECT_EQ(1, report);
		EXPECT_EQ(1, dialed);
		EXPECT_EQ(&unit, dialed_ifl);
		// The limiter is one for all filters and the whole run: an alert
		// may have used its allowance already.
		EXPECT_LE(alerted, 1);
		if (alerted == 1)
			EXPECT_EQ(3, alert_action);
		int alerts = alerted;
		EXPECT_EQ(9, arg);
		validated b(check_case("byte_eq").img, check_case("byte_eq").len);
		report = 1;
		EXPECT_EQ(0, dfw_match(0, b.h, 29, k, 35, s, police_hook, alert, dial, &arg, &fam,
				       nullptr, 0, &report, &fc, &dscp));
		EXPECT_EQ(0, report) << "a term without the flag left the report set";
		EXPECT_EQ(1, dialed) << "a term without the flag dialed";
		EXPECT_EQ(alerts, alerted) << "a term without the flag alerted";
	}
	{
		// A term's forwarding class and DSCP come out set; another term
		// leaves them unset. An instance term hands out its kind and
		// name (verdict 4, with or without the output); an instance of
		// kind 8 without a name accepts.
		const DfwCheckCase &c = check_case("marks_and_instances");
		validated v(c.img, c.len);
		ASSERT_EQ(0, v.rc);
		uint8_t j[DFW_KEY_BUF] = {};
		j[16] = 1;
		match_out o = run(0, v.h, j, 60);
		EXPECT_EQ(0, o.verdict);
		EXPECT_EQ(1u, o.fc.set);
		EXPECT_EQ(3u, o.fc.fc);
		EXPECT_EQ(1u, o.dscp.set);
		EXPECT_EQ(0x2e, o.dscp.value);
		j[16] = 2;
		dfw_ri_out ri{};
		o = run(0, v.h, j, 60, &ri);
		EXPECT_EQ(4, o.verdict);
		EXPECT_EQ(0u, o.fc.set);
		EXPECT_EQ(0u, o.dscp.set);
		EXPECT_EQ(1, ri.kind);
		ASSERT_NE(nullptr, ri.name);
		EXPECT_STREQ("blue", ri.name);
		EXPECT_EQ(4, run(0, v.h, j, 60).verdict);
		j[16] = 3;
		ri = {};
		EXPECT_EQ(0, run(0, v.h, j, 60, &ri).verdict);
		EXPECT_EQ(nullptr, ri.name);
	}
	{
		// A continuing leaf sets the data position and goes on behind it.
		const DfwCheckCase &c = check_case("jtree_continue");
		validated v(c.img, c.len);
		ASSERT_EQ(0, v.rc);
		uint8_t j[DFW_KEY_BUF] = {};
		j[16] = 7;
		EXPECT_EQ(0, run(0, v.h, j, 60).verdict);
		j[16] = 6;
		EXPECT_EQ(1, run(0, v.h, j, 60).verdict);
		j[16] = 7;
		j[17] = 7;   // the byte after the data position decides nothing
		EXPECT_EQ(0, run(0, v.h, j, 60).verdict);
	}
}

TEST(DfwMatch, FlavorTwoIsStoredNeverRun)
{
	const DfwCheckCase &c = check_case("flavor2_garbage");
	validated v(c.img, c.len);
	ASSERT_EQ(0, v.rc);
	uint8_t k[DFW_KEY_BUF] = {};
	uint32_t a0 = dfw_stats[0];
	EXPECT_EQ(0, run(0, v.h, k, 60).verdict);
	EXPECT_EQ(a0 + 1, dfw_stats[0]);
}

dfw_policer_entry policer(uint64_t rate, uint64_t burst)
{
	dfw_policer_entry pe{};
	pe.pe_rate = rate;
	pe.pe_burst = burst;
	return pe;
}

TEST(DfwPolice, Burst3000Rows)
{
	dfw_policer_entry pe = policer(0, 3000);
	dfw_policer_state ps{};
	EXPECT_EQ(0, dfw_police(&pe, &ps, 1500, 0));  // first: no charge
	EXPECT_EQ(3000u, ps.ps_tokens);
	EXPECT_EQ(0, dfw_police(&pe, &ps, 1500, 0));
	EXPECT_EQ(1500u, ps.ps_tokens);
	EXPECT_EQ(1, dfw_police(&pe, &ps, 1500, 0));  // 1500 - 1500 = 0 is out
	EXPECT_EQ(1u, ps.ps_oop_packets);
	EXPECT_EQ(1500u, ps.ps_oop_bytes);
	EXPECT_EQ(0, dfw_police(nullptr, &ps, 1, 0));
}

TEST(DfwPolice, RefillIsExactAndSurvivesLongGapsAndHugeBursts)
{
	// 1000 tokens a second: after 1.5 s exactly 1500 come back.
	dfw_policer_entry pe = policer(1000, 100000);
	dfw_policer_state ps{};
	dfw_police(&pe, &ps, 1, 0);
	EXPECT_EQ(0, dfw_police(&pe, &ps, 100000 - 1, 0));
	EXPECT_EQ(1u, ps.ps_tokens);
	fake::uptime_us += 1500000;
	EXPECT_EQ(0, dfw_police(&pe, &ps, 1, 0));
	EXPECT_EQ(1500u, ps.ps_tokens);
	// A gap beyond 4096 s still refills (to the burst).
	fake::uptime_us += 5000ll * 1000000;
	EXPECT_EQ(0, dfw_police(&pe, &ps, 10, 0));
	EXPECT_EQ(100000u - 10, ps.ps_tokens);
	// A burst of 2^31 and more passes packets instead of policing them all.
	dfw_policer_entry big = policer(1, 1ull << 33);
	dfw_policer_state bs{};
	dfw_police(&big, &bs, 1, 0);
	EXPECT_EQ(0, dfw_police(&big, &bs, 1500, 0));
	// A percentage of the interface speed.
	dfw_policer_entry pct = policer(10, 1000000);
	pct.pe_flags = DFW_P_PERCENT;
	dfw_policer_state cs{};
	dfw_police(&pct, &cs, 1, 0);
	dfw_police(&pct, &cs, 1000000 - 1, 1000000);
	fake::uptime_us += 1000000;  // 10 % of 1,000,000 a second
	dfw_police(&pct, &cs, 1, 1000000);
	EXPECT_EQ(100000u, cs.ps_tokens);
}

// Installing through dfw_request: the validated copy of a row.
dfw_program_header *install_image(const char *name)
{
	const DfwCheckCase &c = check_case(name);
	validated v(c.img, c.len);
	EXPECT_EQ(0, v.rc);
	return v.take();
}

TEST(DfwObjects, PoliceThroughAnInstalledFilter)
{
	uint8_t k[DFW_KEY_BUF] = {};
	dfw_program_header *out = nullptr;
	uint32_t idx = 0, size = 0;
	ASSERT_EQ(0, dfw_request(1, 2, 7, install_image("police_3000"), &idx, &size, &out));
	EXPECT_EQ(7u, idx);
	dfw_t *f = dfw_lookup(7);
	ASSERT_NE(nullptr, f);
	EXPECT_EQ(0, run(7, f->dfw_dph, k, 1500).verdict);
	EXPECT_EQ(0, run(7, f->dfw_dph, k, 1500).verdict);
	EXPECT_EQ(7, run(7, f->dfw_dph, k, 1500).verdict);
	EXPECT_EQ(2u, f->dfw_pstate[0].ps_went_packets);
	EXPECT_EQ(3000u, f->dfw_pstate[0].ps_went_bytes);
	EXPECT_EQ(2u, dfw_counters(f->dfw_dph)[0].ce_packets);  // policed out: not counted
	// An identical reinstall changes nothing and hands no image back.
	uint32_t gen = f->dfw_generation;
	ASSERT_EQ(0, dfw_request(2, 2, 7, install_image("police_3000"), &idx, &size, &out));
	EXPECT_EQ(nullptr, out);
	EXPECT_EQ(0u, size);
	EXPECT_EQ(gen, dfw_lookup(7)->dfw_generation);
	EXPECT_EQ(2u, dfw_lookup(7)->dfw_pstate[0].ps_went_packets);
	ASSERT_EQ(0, dfw_request(3, 2, 7, nullptr, &idx, &size, &out));
	EXPECT_EQ(nullptr, dfw_lookup(7));
	EXPECT_EQ(ENOENT, dfw_request(3, 2, 7, nullptr, nullptr, nullptr, nullptr));
}

TEST(DfwObjects, RequestErrors)
{
	EXPECT_EQ(EINVAL, dfw_request(1, 2, 0, nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(EINVAL, dfw_request(1, 2, 0xffff, nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(ENOENT, dfw_request(4, 2, 4000, nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(EOPNOTSUPP, dfw_request(9, 2, 1, nullptr, nullptr, nullptr, nullptr));
}

TEST(DfwObjects, ReplacementKeepsCountersByName)
{
	uint8_t k[DFW_KEY_BUF] = {};
	ASSERT_EQ(0, dfw_request(1, 2, 9, install_image("cnt_v1"), nullptr, nullptr, nullptr));
	dfw_t *f = dfw_lookup(9);
	for (int n = 0; n < 3; n++) {
		k[16] = uint8_t(n);
		for (int r = 0; r <= n; r++)
			run(9, f->dfw_dph, k, 100);
	}
	// v1 counts a=1 b=2 c=3; v2 names c, x, a.
	ASSERT_EQ(0, dfw_request(2, 2, 9, install_image("cnt_v2"), nullptr, nullptr, nullptr));
	const dfw_counter_entry *c = dfw_counters(dfw_lookup(9)->dfw_dph);
	EXPECT_EQ(3u, c[0].ce_packets);
	EXPECT_EQ(0u, c[1].ce_packets);
	EXPECT_EQ(1u, c[2].ce_packets);
	EXPECT_EQ(100u, c[2].ce_bytes);
	// Name-ordered listing: a, c, x.
	const uint32_t *seq = dfw_lookup(9)->dfw_seq[0];
	EXPECT_EQ(2u, seq[0]);
	EXPECT_EQ(0u, seq[1]);
	EXPECT_EQ(1u, seq[2]);
	ASSERT_EQ(0, dfw_request(3, 2, 9, nullptr, nullptr, nullptr, nullptr));
}

TEST(DfwObjects, SharedPolicerOutlivesOneOfItsFilters)
{
	uint8_t k[DFW_KEY_BUF] = {};
	ASSERT_EQ(0, dfw_request(1, 2, 21, install_image("police_shared_a"), nullptr, nullptr, nullptr));
	ASSERT_EQ(0, dfw_request(1, 2, 22, install_image("police_shared_b"), nullptr, nullptr, nullptr));
	dfw_t *a = dfw_lookup(21), *b = dfw_lookup(22);
	const dfw_policer_entry *pe = &dfw_policers(a->dfw_dph)[0];
	dfw_policer_state *ps = dfw_get_shared_policer_state(pe);
	ASSERT_NE(nullptr, ps);
	// One bucket for both filters: 3000 burst, two 1500-byte packets, then out.
	EXPECT_EQ(0, run(21, a->dfw_dph, k, 1500).verdict);
	EXPECT_EQ(0, run(22, b->dfw_dph, k, 1500).verdict);
	EXPECT_EQ(7, run(21, a->dfw_dph, k, 1500).verdict);
	ASSERT_EQ(0, dfw_request(3, 2, 21, nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(ps, dfw_get_shared_policer_state(pe = &dfw_policers(b->dfw_dph)[0]));
	EXPECT_EQ(1u, ps->ps_oop_packets);
	EXPECT_EQ(7, run(22, b->dfw_dph, k, 1500).verdict);
	dfw_policer_entry probe = *pe;
	ASSERT_EQ(0, dfw_request(3, 2, 22, nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(nullptr, dfw_get_shared_policer_state(&probe));
}

struct DfwMbuf : ::testing::Test {
	void SetUp() override
	{
		kfix::enter();
		kfix::mbufs();
	}
	void TearDown() override { kfix::leave(); }
};

TEST_F(DfwMbuf, RingKeepsTheNewest400NewestFirst)
{
	dfw_log_clear_all();
	uint8_t s[35];
	for (uint32_t n = 0; n < 401; n++) {
		summary_of(s, 100 + n);
		s[8] = 0, s[9] = 0, s[10] = 0, s[11] = 3;
		dfw_log(5, 35, s, 2, 1, 0);
	}
	EXPECT_EQ(400u, dfw_log_n_entries);
	uint32_t filter = 5, count = 0;
	struct mbuf *m = nullptr;
	struct timeval boot{};
	ASSERT_EQ(0, dfwlog_request(4, 1, 0, nullptr, 2, &filter, 0, &count, &boot, &m));
	ASSERT_EQ(400u, count);
	ASSERT_NE(nullptr, m);
	std::vector<uint8_t> all;
	for (struct mbuf *x = m; x != nullptr; x = x->m_next)
		all.insert(all.end(), mtod(x, uint8_t *), mtod(x, uint8_t *) + x->m_len);
	m_freem(m);
	ASSERT_EQ(400u * 72, all.size());
	for (uint32_t r = 0; r < 400; r++) {
		dfw_log_entry e;
		memcpy(&e, all.data() + 72 * r, 72);
		uint16_t plen;
		memcpy(&plen, e.le_summary + 2, 2);
		ASSERT_EQ(100u + 400 - r, plen) << r;  // newest first; 100 is gone
		ASSERT_EQ(5u, e.le_filter);
		uint32_t ifi;
		memcpy(&ifi, e.le_summary + 8, 4);
		ASSERT_EQ(3u, ifi);
		ASSERT_EQ(2, e.le_family);
	}
	EXPECT_EQ(ENOENT, dfwlog_request(6, 2, 0, nullptr, 2, &filter, 0, &count, &boot, &m));
	EXPECT_EQ(400u, dfw_log_n_entries);
	EXPECT_EQ(0, dfwlog_request(6, 1, 0, nullptr, 2, &filter, 0, &count, &boot, &m));
	EXPECT_EQ(0u, dfw_log_n_entries);
}

// The family byte of a record, and a family-3 summary kept as it came with
// the action argument in its first byte.
TEST_F(DfwMbuf, LogRecordFamiliesReadBack)
{
	struct {
		int family;
		uint8_t code;
		uint32_t index;
	} rows[] = {{2, 2, 9}, {3, 6, 0x1234}, {1, 0, 0x01fe}, {4, 0, 0xff01}, {0, 0, 0x8000}};
	for (auto &r : rows) {
		dfw_log_clear_all();
		uint8_t s[52];
		for (int i = 0; i < 52; i++)
			s[i] = uint8_t(0x40 + i);
		dfw_log(r.index, sizeof s, s, r.family, 3, 0x77);
		uint32_t filter = r.index, count = 0;
		struct mbuf *m = nullptr;
		struct timeval boot{};
		ASSERT_EQ(0, dfwlog_request(4, 1, 0, nullptr, 2, &filter, 0, &count, &boot, &m));
		ASSERT_EQ(1u, count) << r.family;
		ASSERT_NE(nullptr, m);
		ASSERT_EQ(72, m->m_len);
		dfw_log_entry e;
		memcpy(&e, mtod(m, uint8_t *), 72);
		m_freem(m);
		EXPECT_EQ(r.code, e.le_family) << r.family;
		EXPECT_EQ(3, e.le_action) << r.family;
		EXPECT_EQ(r.index, e.le_filter) << r.family;
		EXPECT_EQ(0x77, e.le_summary[0]) << r.family;
		if (r.family != 3)
			continue;
		for (int i = 1; i < 52; i++) {
			if (i >= 8 && i < 12)
				continue; // read out as an interface index
			EXPECT_EQ(s[i], e.le_summary[i]) << i;
		}
	}
	dfw_log_clear_all();
}

// A since time in epoch microseconds keeps the records logged at or after
// it; one before boot, or no since flag, keeps all. Times come back since
// the epoch.
TEST_F(DfwMbuf, LogSinceATime)
{
	struct timeval saved_boot = boottime;
	boottime.tv_sec = 1700000000;
	boottime.tv_usec = 250000;
	const int64_t boot_us = int64_t(boottime.tv_sec) * 1000000 + boottime.tv_usec;
	dfw_log_clear_all();
	uint8_t s[35] = {};
	int64_t at[3];
	for (int i = 0; i < 3; i++) {
		fake::uptime_us += 2000000;
		at[i] = fake::uptime_us;
		dfw_log(4, sizeof s, s, 2, 1, 0);
	}
	struct {
		const char *what;
		int flag;
		int64_t since_us; // since the epoch
		uint32_t count;
	} rows[] = {
	    {"no flag", 0, boot_us + at[2] + 1, 3},
	    {"from the middle record", 1, boot_us + at[1], 2},
	    {"just after the middle record", 1, boot_us + at[1] + 1, 1},
	    {"after the newest", 1, boot_us + at[2] + 1, 0},
	    {"before boot", 1, boot_us - 5000000, 3},
	};
	for (auto &r : rows) {
		struct timeval since = {time_t(r.since_us / 1000000), suseconds_t(r.since_us % 1000000)};
		uint32_t filter = 4, count = 99;
		struct mbuf *m = nullptr;
		struct timeval boot{};
		ASSERT_EQ(0, dfwlog_request(4, 1, r.flag, &since, 2, &filter, 0, &count, &boot, &m))
		    << r.what;
		EXPECT_EQ(r.count, count) << r.what;
		if (r.count == 0) {
			EXPECT_EQ(nullptr, m) << r.what;
			continue;
		}
		ASSERT_NE(nullptr, m) << r.what;
		EXPECT_EQ(int(72 * r.count), m->m_pkthdr.len) << r.what;
		EXPECT_EQ(boottime.tv_sec, boot.tv_sec) << r.what;
		EXPECT_EQ(boottime.tv_usec, boot.tv_usec) << r.what;
		for (uint32_t k = 0; k < r.count; k++) {
			dfw_log_entry e;
			m_copydata(m, int(72 * k), 72, reinterpret_cast<char *>(&e));
			EXPECT_EQ(uint64_t(boot_us + at[2 - k]), e.le_time) << r.what << " " << k;
		}
		m_freem(m);
	}
	dfw_log_clear_all();
	boottime = saved_boot;
}

// Reading picks records by filter index and by receiving interface, 0
// taking any.
TEST_F(DfwMbuf, LogReadByFilterAndInterface)
{
	dfw_log_clear_all();
	struct {
		uint32_t filter, ifindex;
	} logged[] = {{0x0203, 3}, {7, 3}, {0x0203, 0x0104}, {7, 0x0104}, {0x0302, 3}};
	for (auto &l : logged) {
		uint8_t s[35] = {};
		s[8] = uint8_t(l.ifindex >> 24), s[9] = uint8_t(l.ifindex >> 16);
		s[10] = uint8_t(l.ifindex >> 8), s[11] = uint8_t(l.ifindex);
		dfw_log(l.filter, sizeof s, s, 2, 1, 0);
	}
	struct {
		uint32_t filter, ifindex;
		std::vector<int> rows; // indexes into logged, newest first
	} asks[] = {
	    {0, 0, {4, 3, 2, 1, 0}},  {0x0203, 0, {2, 0}}, {7, 0, {3, 1}},    {0, 3, {4, 1, 0}},
	    {0, 0x0104, {3, 2}},      {7, 3, {1}},         {0x0302, 0x0104, {}}, {0x0303, 0, {}},
	    {0, 0x0401, {}},
	};
	for (auto &a : asks) {
		uint32_t filter = a.filter, count = 0;
		struct mbuf *m = nullptr;
		struct timeval boot{};
		ASSERT_EQ(0, dfwlog_request(4, 1, 0, nullptr, 2, &filter, a.ifindex, &count, &boot, &m));
		ASSERT_EQ(a.rows.size(), count) << a.filter << "/" << a.ifindex;
		for (size_t k = 0; k < a.rows.size(); k++) {
			dfw_log_entry e;
			m_copydata(m, int(72 * k), 72, reinterpret_cast<char *>(&e));
			uint32_t ifi;
			memcpy(&ifi, e.le_summary + 8, 4);
			EXPECT_EQ(logged[a.rows[k]].filter, e.le_filter) << a.filter << "/" << k;
			EXPECT_EQ(logged[a.rows[k]].ifindex, ifi) << a.filter << "/" << k;
		}
		if (m != nullptr)
			m_freem(m);
	}
	dfw_log_clear_all();
}

// Log requests: only operations 4 to 6 and log kind 1 are served; the next
// filter after the last one is 0, which reads every filter's records.
TEST_F(DfwMbuf, LogRequestOperationsAndKinds)
{
	dfw_log_clear_all();
	uint8_t s[35] = {};
	dfw_log(5, sizeof s, s, 2, 1, 0);
	dfw_log(6, sizeof s, s, 2, 1, 0);
	struct {
		int op, kind, err;
	} rows[] = {{3, 1, EOPNOTSUPP}, {7, 1, EOPNOTSUPP}, {4, 2, ENOENT}, {5, 2, ENOENT},
		    {4, 0, EOPNOTSUPP}, {4, 3, EOPNOTSUPP}, {5, 3, EOPNOTSUPP}, {6, 3, EOPNOTSUPP}};
	for (auto &r : rows) {
		uint32_t filter = 5, count = 0;
		struct mbuf *m = nullptr;
		struct timeval boot{};
		EXPECT_EQ(r.err, dfwlog_request(r.op, r.kind, 0, nullptr, 2, &filter, 0, &count, &boot, &m))
		    << r.op << "/" << r.kind;
		EXPECT_EQ(nullptr, m);
		EXPECT_EQ(2u, dfw_log_n_entries) << r.op << "/" << r.kind;
	}
	ASSERT_EQ(nullptr, dfw_lookup_next(5)); // no filter is installed here
	uint32_t filter = 5, count = 0;
	struct mbuf *m = nullptr;
	struct timeval boot{};
	ASSERT_EQ(0, dfwlog_request(5, 1, 0, nullptr, 2, &filter, 0, &count, &boot, &m));
	EXPECT_EQ(0u, filter);
	EXPECT_EQ(2u, count);
	if (m != nullptr)
		m_freem(m);
	dfw_log_clear_all();
}

TEST_F(DfwMbuf, CountersInNameOrderAndResets)
{
	uint8_t k[DFW_KEY_BUF] = {};
	ASSERT_EQ(0, dfw_request(1, 2, 31, install_image("cnt_v1"), nullptr, nullptr, nullptr));
	dfw_t *f = dfw_lookup(31);
	k[16] = 1;
	run(31, f->dfw_dph, k, 64);
	uint32_t filter = 31;
	struct mbuf *m = nullptr;
	ASSERT_EQ(0, dfwstats_request(4, 1, 0, 0, nullptr, 0, &filter, &m, 0));
	ASSERT_NE(nullptr, m);
	EXPECT_EQ(3 * 156, m->m_pkthdr.len);
	uint64_t pk;
	memcpy(&pk, mtod(m, uint8_t *) + 156 + 140, 8);  // "b", second in name order
	EXPECT_EQ(1u, pk);
	EXPECT_EQ('b', mtod(m, char *)[156]);
	m_freem(m);
	EXPECT_EQ(0, dfwstats_reset(1, 31, nullptr, 0));
	EXPECT_EQ(0u, dfw_counters(f->dfw_dph)[1].ce_packets);
	EXPECT_EQ(ENOENT, dfwstats_reset(1, 31, "zz", 2));
	EXPECT_EQ(EOPNOTSUPP, dfw_counter_reset(1, 0, nullptr, 0));
	EXPECT_EQ(0, dfwstats_reset(1, 0, nullptr, 0));
	ASSERT_EQ(0, dfw_request(3, 2, 31, nullptr, nullptr, nullptr, nullptr));
}

} // namespace

extern "C" int in_dfw_match(uint32_t filter, struct mbuf *m, struct iff *iff,
			    struct dfw_instance *ri, int dir, int set_fc, int set_dscp);

namespace {

// A TCP segment from 192.0.2.1:8080 to 10.1.2.3:80 with four option bytes,
// 60 bytes long, received on index 0x23456, forwarding class 3.
struct mbuf *sample_packet(uint16_t frag)
{
	static const uint8_t ip[24] = {0x46, 0xb8, 0x00, 0x3c, 0x12, 0x34, 0x40, 0x00,
				       0x3f, 0x06, 0x00, 0x00, 192,  0,    2,    1,
				       10,   1,    2,    3,    1,    1,    1,    0};
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, 60);
	memcpy(p, ip, sizeof ip);
	p[6] = uint8_t(frag >> 8), p[7] = uint8_t(frag);
	const uint8_t tcp[14] = {0x1f, 0x90, 0x00, 0x50, 1, 2, 3, 4, 0, 0, 0, 0, 0x50, 0x12};
	memcpy(p + 24, tcp, sizeof tcp);
	m->m_len = m->m_pkthdr.len = 60;
	m->m_pkthdr.rcvif = 0x23456;
	m->m_flags |= 0x05 << 11;
	struct m_tag *t = m_tag_alloc(0, 62, 4, M_NOWAIT);
	uint32_t fc = 3;
	memcpy(t + 1, &fc, 4);
	m_tag_prepend(m, t);
	return m;
}

struct byte_at {
	uint8_t off, v;
};
#define ADDRS(d, s)                                                                            \
	{d, 10}, {d + 1, 1}, {d + 2, 2}, {d + 3, 3}, {s, 192}, {s + 1, 0}, {s + 2, 2}, {s + 3, 1}
#define PORTS(o) {o, 0x1f}, {o + 1, 0x90}, {o + 2, 0x00}, {o + 3, 0x50}

// The layouts as the key tables give them, byte by byte; others are zero.
const std::vector<byte_at> layouts[4] = {
    {{2, 0}, {3, 60}, {4, 3}, {5, 0x85}, {6, 0x34}, {7, 0x56}, ADDRS(8, 12), {16, 6}, PORTS(17),
     {25, 0xb8}, {26, 0x40}, {27, 0}, {28, 0x12}},
    {{2, 0}, {3, 74}, {5, 0x30}, {6, 0x22}, {7, 0x34}, {8, 0x56}, ADDRS(12, 16), {20, 6},
     PORTS(21), {25, 0xb8}, {26, 0x40}, {28, 0x12}, {29, 0x05}, {30, 0x3f}},
    {{7, 0x10}, {8, 0}, {9, 60}, {10, 0x34}, {11, 0x56}, ADDRS(12, 16), {20, 6}, PORTS(21),
     {29, 0xb8}, {30, 0x40}, {32, 0x12}, {33, 0x05}, {34, 0x3f}},
    {{6, 0x0c}, {7, 0x8d}, {8, 2}, {9, 0x34}, {10, 0x56}, {11, 0}, {12, 60}, ADDRS(16, 20),
     {24, 6}, PORTS(25), {33, 0xb8}, {34, 0x40}, {36, 0x12}, {37, 0x05}, {38, 0x3f}},
};
const uint32_t layout_len[4] = {29, 31, 35, 64};

TEST_F(DfwMbuf, KeyLayoutsByteByByte)
{
	struct mbuf *m = sample_packet(0x4000);
	for (uint32_t chip = 0; chip < 4; chip++) {
		SCOPED_TRACE(chip);
		uint8_t key[DFW_KEY_BUF], want[DFW_KEY_BUF] = {};
		memset(key, 0xee, sizeof key);
		for (const byte_at &b : layouts[chip])
			want[b.off] = b.v;
		ASSERT_EQ(layout_len[chip], in_dfw_key(chip, m, nullptr, 1, key, nullptr));
		for (int i = 0; i < DFW_KEY_BUF; i++)
			EXPECT_EQ(want[i], key[i]) << "byte " << i;
	}
	uint8_t key[DFW_KEY_BUF], sum[35];
	EXPECT_EQ(0u, in_dfw_key(4, m, nullptr, 1, key, sum));
	const uint8_t want_sum[35] = {0, 0, 0, 0, 0, 60, 0, 0x80, 0, 2, 0x34, 0x56, 10, 1, 2, 3, 192, 0,
				      2, 1, 6, 0x1f, 0x90, 0, 0x50, 0, 0, 0, 0, 0xb8, 0x3f, 0x40,
				      0, 0x12, 0x05};
	EXPECT_EQ(0, memcmp(want_sum, sum, 35));
	m_freem(m);
	// A later fragment carries no transport bytes.
	m = sample_packet(0x0010);
	ASSERT_EQ(29u, in_dfw_key(0, m, nullptr, 1, key, sum));
	for (int i = 17; i <= 20; i++)
		EXPECT_EQ(0, key[i]);
	EXPECT_EQ(0, key[28]);
	EXPECT_EQ(0x10, key[27]);
	m_freem(m);
}

TEST_F(DfwMbuf, InstalledFilterActsOnPackets)
{
	ASSERT_EQ(0, dfw_request(1, 2, 41, install_image("byte_eq"), nullptr, nullptr, nullptr));
	struct mbuf *m = sample_packet(0x4000);
	EXPECT_EQ(0, in_dfw_match(41, m, nullptr, nullptr, 1, 1, 1));  // TCP: accepted
	mtod(m, uint8_t *)[9] = 17;                                       // UDP: the drop
	EXPECT_EQ(1, in_dfw_match(41, m, nullptr, nullptr, 1, 1, 1));
	EXPECT_EQ(0, in_dfw_match(42, m, nullptr, nullptr, 1, 1, 1));  // no such filter
	mtod(m, uint8_t *)[0] = 0x65;                                     // not IPv4
	EXPECT_EQ(0, in_dfw_match(41, m, nullptr, nullptr, 1, 1, 1));
	m_freem(m);
	ASSERT_EQ(0, dfw_request(3, 2, 41, nullptr, nullptr, nullptr, nullptr));
	EXPECT_STREQ("tcp", ip_proto_to_string(6));
	EXPECT_STREQ("vrrp", ip_proto_to_string(112));
	EXPECT_STREQ("unkn", ip_proto_to_string(5));
}

// Refused packets reach the listeners of ".local." as received ones;
// accepted ones do not, nor any packet while nobody listens there.
TEST_F(DfwMbuf, RefusedPacketsTapTheLocalDevice)
{
	ASSERT_EQ(0, dfw_request(1, 2, 41, install_image("byte_eq"), nullptr, nullptr, nullptr));
	int mark = 0;
	void *saved = ifd_local.ifd_bpf;
	ifd_local.ifd_bpf = &mark;
	host_bpf_tap = {};
	struct mbuf *m = sample_packet(0x4000);
	EXPECT_EQ(0, in_dfw_match(41, m, nullptr, nullptr, 1, 1, 1));
	EXPECT_EQ(0, host_bpf_tap.calls);
	mtod(m, uint8_t *)[9] = 17;
	EXPECT_EQ(1, in_dfw_match(41, m, nullptr, nullptr, 1, 1, 1));
	EXPECT_EQ(1, host_bpf_tap.calls);
	EXPECT_EQ(&ifd_local, host_bpf_tap.owner);
	EXPECT_EQ(1, host_bpf_tap.dir);
	EXPECT_EQ(60u, host_bpf_tap.len);
	ifd_local.ifd_bpf = nullptr;
	EXPECT_EQ(1, in_dfw_match(41, m, nullptr, nullptr, 1, 1, 1));
	EXPECT_EQ(1, host_bpf_tap.calls);
	ifd_local.ifd_bpf = saved;
	m_freem(m);
	ASSERT_EQ(0, dfw_request(3, 2, 41, nullptr, nullptr, nullptr, nullptr));
}

} // namespace

#include "idl/idl_gen.h"
#include "netrtsock/if/rtsock_if.h"

extern "C" {
int rts_dfwmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int dfw_update_apply_info(void **info, const void *value, uint32_t len);
void dfw_free_apply_info(void **info);
}

namespace {

dfw_msg chunk(int op, uint32_t index, const uint8_t *img, uint32_t total, uint32_t off,
	      uint32_t len)
{
	dfw_msg m{};
	m.dfwm_hdr.rtm_op = uint8_t(op);
	m.dfwm_hdr.rtm_seq = 77;
	m.dfwm_af = 2;
	m.dfwm_index = index;
	m.dfwm_total_len = total;
	m.dfwm_offset = off;
	m.dfwm_data = {const_cast<uint8_t *>(img + off), len};
	return m;
}

TEST_F(DfwMbuf, ProgramsArriveInChunks)
{
	const DfwCheckCase &c = check_case("cnt_v1");
	auto *rtcb = new routecb_t();
	struct mbuf *replies = nullptr;
	uint32_t half = c.len / 2;
	dfw_msg a = chunk(1, 51, c.img, c.len, 0, half), b = chunk(1, 51, c.img, c.len, half, c.len - half);
	EXPECT_EQ(0, rts_dfwmproc(&a, &replies, rtcb));
	EXPECT_EQ(nullptr, dfw_lookup(51));  // half a program: nothing yet
	EXPECT_EQ(0, rts_dfwmproc(&b, &replies, rtcb));
	ASSERT_NE(nullptr, dfw_lookup(51));
	EXPECT_EQ(nullptr, rtcb->rtcb_dfw_partial);
	// Out of sequence: refused and the upload dropped; a continuation
	// without an upload is malformed.
	EXPECT_EQ(0, rts_dfwmproc(&a, &replies, rtcb));
	dfw_msg skip = chunk(1, 51, c.img, c.len, half + 4, 4);
	EXPECT_EQ(52, rts_dfwmproc(&skip, &replies, rtcb));
	EXPECT_EQ(nullptr, rtcb->rtcb_dfw_partial);
	EXPECT_EQ(EINVAL, rts_dfwmproc(&b, &replies, rtcb));
	// A broken program is validated and refused, whatever its code length.
	std::vector<uint8_t> bad(c.img, c.img + c.len);
	memset(bad.data() + 328, 0, 4);
	dfw_msg whole = chunk(2, 52, bad.data(), c.len, 0, c.len);
	EXPECT_EQ(EINVAL, rts_dfwmproc(&whole, &replies, rtcb));
	EXPECT_EQ(nullptr, dfw_lookup(52));
	// Get with the whole program: one record and the image behind it.
	dfw_msg get = chunk(4, 51, c.img, 0, 0, 0);
	get.dfwm_data = {};
	get.dfwm_whole = 1;
	EXPECT_EQ(0, rts_dfwmproc(&get, &replies, rtcb));
	ASSERT_NE(nullptr, replies);
	auto *r = mtod(replies, dfw_msg *);
	EXPECT_EQ(14, r->dfwm_hdr.rtm_type);
	EXPECT_EQ(77u, r->dfwm_hdr.rtm_seq);
	EXPECT_EQ(c.len, r->dfwm_total_len);
	EXPECT_EQ(c.len, r->dfwm_data.len);
	EXPECT_EQ(0, memcmp(r->dfwm_data.data, dfw_lookup(51)->dfw_dph, c.len));
	m_freem(replies);
	replies = nullptr;
	dfw_msg del = chunk(3, 51, c.img, 0, 0, 0);
	del.dfwm_data = {};
	EXPECT_EQ(0, rts_dfwmproc(&del, &replies, rtcb));
	EXPECT_EQ(nullptr, dfw_lookup(51));
	delete rtcb;
}

TEST(DfwApplyInfo, ReplacedAndCleared)
{
	void *info = nullptr;
	uint8_t binds[16] = {7, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 41, 0, 0, 0};
	EXPECT_EQ(0, dfw_update_apply_info(&info, binds, sizeof binds));
	ASSERT_NE(nullptr, info);
	EXPECT_EQ(2u, static_cast<uint32_t *>(info)[sizeof(void *) / 4]);
	const void *copy = *static_cast<void **>(info);
	ASSERT_NE(nullptr, copy);
	EXPECT_NE(static_cast<const void *>(binds), copy) << "a copy of its own";
	EXPECT_EQ(0, memcmp(copy, binds, sizeof binds)) << "the entries as they came";
	EXPECT_EQ(EINVAL, dfw_update_apply_info(&info, binds, 5));
	EXPECT_EQ(0, dfw_update_apply_info(&info, binds, 8));
	EXPECT_EQ(1u, static_cast<uint32_t *>(info)[sizeof(void *) / 4]);
	EXPECT_EQ(0, dfw_update_apply_info(&info, binds, 0));
	EXPECT_EQ(nullptr, info);
	dfw_free_apply_info(&info);

	// Without memory for the new copy the old one stays, and it is said.
	ASSERT_EQ(0, dfw_update_apply_info(&info, binds, 8));
	void *old = info;
	for (int budget : {0, 1}) {
		fake::console.clear();
		fake::malloc_budget = budget;
		EXPECT_EQ(0, dfw_update_apply_info(&info, binds, sizeof binds));
		fake::malloc_budget = -1;
		EXPECT_EQ(old, info) << budget;
		EXPECT_EQ(1u, static_cast<uint32_t *>(info)[sizeof(void *) / 4]);
		EXPECT_NE(std::string::npos, fake::console.find("No memory to store dfw apply info."));
	}
	dfw_free_apply_info(&info);
}

} // namespace

namespace {

// Long counter loops pause by the whole uptime, not its microseconds alone.
TEST_F(DfwMbuf, PauseComparesTheWholeUptime)
{
	ASSERT_EQ(0, dfw_request(1, 2, 61, install_image("cnt_v1"), nullptr, nullptr, nullptr));
	dfw_t *f = dfw_lookup(61);
	fake::uptime_us = 5000100;
	// The pause itself returns at once, as during start-up: what matters
	// is whether it is taken, and nothing here could wake a sleeper.
	int saved_cold = cold;
	cold = 1;
	uint64_t start = 4999000;  // 1.1 ms ago, across a second: no pause
	EXPECT_EQ(0, dfw_check_sleep(&start, f, 61));
	EXPECT_EQ(4999000u, start);
	start = 3000200;  // 2 s ago, the microseconds behind: a pause, then renewed
	EXPECT_EQ(0, dfw_check_sleep(&start, f, 61));
	EXPECT_EQ(uint64_t(fake::uptime_us), start);
	// A filter that is no longer the one at its index is reported.
	dfw_t other = *f;
	start = 0;
	EXPECT_EQ(EINVAL, dfw_check_sleep(&start, &other, 61));
	cold = saved_cold;
	ASSERT_EQ(0, dfw_request(3, 2, 61, nullptr, nullptr, nullptr, nullptr));
}

} // namespace
