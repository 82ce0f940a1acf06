// Firewall filter interpreter: dfw_match's time and steps per packet on a
// 50-term linear program and a 10,000-prefix jtree, beside a reference
// evaluator of the same rules (a scan of the terms, a longest-prefix scan)
// on the same packets, in one run. Nothing allocates on either path. The
// code is the host tests' build (with their sanitizers), so the ratio
// means more than the absolute rates.

#include "net/filter/dfw.h"
#include "sys/pcpu.h"
#include "i386/include/segments.h"
// The kernel's names for C library functions go.
#include "libc_names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench.h"

struct pcpu __pcpu[MAXCPU];
__attribute__((weak)) struct segment_descriptor gdt[NGDT];
extern "C" void cpu_pcpu_init(struct pcpu *, int, size_t) {}
extern "C" void userret(struct thread *, struct trapframe *, uint64_t) {}

namespace dfwb {
extern const uint8_t linear_img[], jtree_img[];
extern const uint32_t linear_len, jtree_len;
extern const uint32_t linear_rules[50][3], prefixes[10000][3];
}

namespace {

constexpr int PACKETS = 4096;

struct packet {
	uint8_t key[DFW_KEY_BUF];
};

uint32_t dst_of(const packet &p)
{
	return uint32_t(p.key[8]) << 24 | uint32_t(p.key[9]) << 16 | uint32_t(p.key[10]) << 8 |
	       p.key[11];
}

int ref_linear(const packet &p)
{
	for (auto &r : dfwb::linear_rules)
		if (p.key[16] == r[0] && dst_of(p) == r[1])
			return int(r[2]);
	return 0;
}

int ref_jtree(const packet &p)
{
	uint32_t a = dst_of(p);
	int best = -1, blen = -1;
	for (auto &x : dfwb::prefixes) {
		uint32_t m = x[1] == 0 ? 0 : ~uint32_t(0) << (32 - x[1]);
		if ((a & m) == x[0] && int(x[1]) > blen)
			best = int(x[2]), blen = int(x[1]);
	}
	return best < 0 ? 1 : best;  // no prefix: the drop terminal
}

dfw_program_header *load(const uint8_t *img, uint32_t len)
{
	auto *h = static_cast<dfw_program_header *>(std::malloc(len));
	memcpy(h, img, len);
	std::vector<uint16_t> marks(len / 4 + 1);
	if (dfw_check_filter(len, h, marks.data()) != 0) {
		std::printf("image refused\n");
		std::exit(1);
	}
	return h;
}

void run(const char *name, dfw_program_header *h, int (*ref)(const packet &),
	 const std::vector<packet> &pk)
{
	uint8_t sum[35] = {0, 0, 0, 0, 0, 100};
	uint8_t arg, report;
	dfw_fc_out fc;
	dfw_dscp_out dscp;
	std::vector<int> got(pk.size()), want(pk.size());
	uint32_t t0 = dfw_stats[DFWS_TERMINALS], s0 = dfw_stats[DFWS_STEPS];
	auto fast = [&] {
		for (size_t i = 0; i < pk.size(); i++)
			got[i] = dfw_match(1, h, DFW_KEY_BUF, pk[i].key, 35, sum, nullptr, nullptr,
					   nullptr, &arg, nullptr, nullptr, 0, &report, &fc, &dscp);
	};
	auto slow = [&] {
		for (size_t i = 0; i < pk.size(); i++)
			want[i] = ref(pk[i]);
	};
	fast();
	double steps = double(dfw_stats[DFWS_STEPS] - s0) / double(dfw_stats[DFWS_TERMINALS] - t0);
	slow();
	unsigned wrong = 0;
	for (size_t i = 0; i < pk.size(); i++)
		wrong += got[i] != want[i];
	auto f = bench::interleaved({fast, slow});
	int n = int(pk.size());
	std::printf("%s, %d packets; median (best) of %d interleaved rounds:\n", name, n,
		    bench::ROUNDS);
	std::printf("  dfw_match            %8.1f (%.1f) ns/packet, %.1f steps/packet\n",
		    f[0].median / n * 1e9, f[0].min / n * 1e9, steps);
	std::printf("  reference evaluator  %8.1f (%.1f) ns/packet\n", f[1].median / n * 1e9,
		    f[1].min / n * 1e9);
	std::printf("  verdicts that differ %8u\n", wrong);
	std::fflush(stdout);
}

} // namespace

int main()
{
	std::mt19937 g(5);
	// The reference's prefix scan is slow: fewer packets for the tree.
	std::vector<packet> lin(PACKETS), jt(PACKETS / 16);
	for (int i = 0; i < PACKETS; i++) {
		packet &p = lin[i];
		memset(&p, 0, sizeof p);
		const uint32_t *r = dfwb::linear_rules[g() % 50];
		bool hit = g() % 2;
		p.key[16] = uint8_t(hit ? r[0] : 6);
		uint32_t d = hit ? r[1] : uint32_t(g());
		for (int b = 0; b < 4; b++)
			p.key[8 + b] = uint8_t(d >> (24 - 8 * b));
		if (i >= int(jt.size()))
			continue;
		packet &q = jt[i];
		memset(&q, 0, sizeof q);
		const uint32_t *x = dfwb::prefixes[g() % 10000];
		uint32_t m = ~uint32_t(0) << (32 - x[1]);
		uint32_t a = g() % 4 ? (x[0] | (uint32_t(g()) & ~m)) : uint32_t(g());
		for (int b = 0; b < 4; b++)
			q.key[8 + b] = uint8_t(a >> (24 - 8 * b));
	}
	dfw_program_header *linear = load(dfwb::linear_img, dfwb::linear_len);
	run("linear, 50 terms", linear, ref_linear, lin);
	std::free(linear);
	dfw_program_header *jtree = load(dfwb::jtree_img, dfwb::jtree_len);
	run("jtree, 10,000 prefixes", jtree, ref_jtree, jt);
	std::free(jtree);
	return 0;
}
