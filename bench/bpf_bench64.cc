// The packet filter machine beside libpcap's pcap_offline_filter, both
// native 64-bit in one program: programs compiled by libpcap run over
// 1 MiB of Ethernet frames (TCP, UDP, ICMP, ARP and VLAN-tagged, 60 to
// 1514 bytes); packets per second, and the instructions each packet runs
// through, counted by a walk of the same programs.

#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench.h"

// Builds a repeatable set of Ethernet frames, compiles five filter expressions with libpcap, and
// runs each program over every frame through both kern_bpf_filter and pcap_offline_filter. main
// first has kern_bpf_validate accept the program, where zero means refusal, then uses steps to
// count instructions outside the timing. The two timed sides write their per-frame results into
// separate vectors, which are compared after each round. A compile error, a refusal or any
// disagreement makes the exit status 1.
uint32_t kern_bpf_filter(const void *prog, const uint8_t *pkt, uint32_t wire, uint32_t buflen);
int kern_bpf_validate(const void *prog, int len);

namespace {

struct frame {
	std::vector<uint8_t> b;
};

void put16(uint8_t *p, unsigned v)
{
	// High byte first, the network's order: 0x0806 is stored as 08 06.
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}

// A deterministic mix of frames filling about 1 MiB.
std::vector<frame> frames()
{
	std::vector<frame> out;
	size_t total = 0;
	uint32_t seed = 12345;
	// The comma expression advances the seed, which wraps at 32 bits, and yields its upper half, 0
	// to 65535. The fixed seed makes every run use the same frames.
	auto rnd = [&] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
	while (total < (1u << 20)) {
		unsigned kind = rnd() % 6, len = 60 + rnd() % 1455;
		frame f;
		// Zero fill leaves the IP fragment field 0, so the port filters take each packet as
		// unfragmented.
		f.b.assign(len, 0);
		uint8_t *p = f.b.data();
		memcpy(p, "\x02\x00\x00\x00\x00\x01\x00\x11\x22\x33\x44\x55", 12);
		unsigned off = 12;
		if (kind == 5) {
			put16(p + 12, 0x8100);
			put16(p + 14, 100);
			// The tag moves the real type field from offset 12 to 16, and everything behind it by
			// four bytes.
			off = 16;
		}
		if (kind == 4) {
			put16(p + off, 0x0806);
		} else {
			put16(p + off, 0x0800);
			uint8_t *ip = p + off + 2;
			ip[0] = 0x45;
			put16(ip + 2, len - off - 2);
			ip[8] = 64;
			ip[9] = kind == 0 || kind == 5 ? 6 : kind == 1 ? 17 : kind == 2 ? 1 : 47;
			memcpy(ip + 12, "\xc0\x00\x02\x01\xc0\x00\x02\x02", 8);
			uint8_t *l4 = ip + 20;
			put16(l4, 1024 + rnd() % 4);
			put16(l4 + 2, rnd() % 3 == 0 ? 80 : 53);
			// A TCP header length of five words. The fourth filter computes (0x50 & 0xf0) >> 2 =
			// 20 and compares the four bytes there with 0x47455420, which is "GET ".
			l4[12] = 0x50;
			if (rnd() % 4 == 0)
				memcpy(l4 + 20, "GET ", 4);
		}
		total += len;
		out.push_back(std::move(f));
	}
	return out;
}

// Instructions run for one packet, by a walk that follows the machine's
// jumps (results are the machine's own).
unsigned steps(const bpf_insn *pc, const uint8_t *pkt, uint32_t len)
{
	unsigned n = 0;
	uint32_t a = 0, x = 0, mem[16] = {};
	auto ld = [&](uint32_t k, int size, bool *ok) -> uint32_t {
		// Written as a subtraction so that a huge k cannot wrap the sum. With len 60, k 58 and
		// size 4, only 2 bytes remain and the load fails.
		if (k > len || (uint32_t)size > len - k) {
			*ok = false;
			return 0;
		}
		uint32_t v = 0;
		for (int i = 0; i < size; i++)
			v = v << 8 | pkt[k + i];
		return v;
	};
	// There is no end check: the walk relies on the program reaching a return, so it must be given
	// validated programs only.
	for (;; pc++) {
		n++;
		bool ok = true;
		uint16_t c = pc->code;
		int size = BPF_SIZE(c) == BPF_W ? 4 : BPF_SIZE(c) == BPF_H ? 2 : 1;
		switch (BPF_CLASS(c)) {
		case BPF_RET:
			return n;
		case BPF_LD:
			if (BPF_MODE(c) == BPF_ABS)
				a = ld(pc->k, size, &ok);
			else if (BPF_MODE(c) == BPF_IND)
				a = ld(x + pc->k, size, &ok);
			else if (BPF_MODE(c) == BPF_LEN)
				a = len;
			else if (BPF_MODE(c) == BPF_MEM)
				a = mem[pc->k & 15];
			else
				a = pc->k;
			break;
		// The MSH mode turns an IP header's first byte into its length: 0x45 gives 5 << 2 = 20.
		case BPF_LDX:
			if (BPF_MODE(c) == BPF_MSH)
				x = (ld(pc->k, 1, &ok) & 0xf) << 2;
			else if (BPF_MODE(c) == BPF_MEM)
				x = mem[pc->k & 15];
			else if (BPF_MODE(c) == BPF_LEN)
				x = len;
			else
				x = pc->k;
			break;
		case BPF_ST:
			// The mask keeps the index inside the 16 words of mem.
			mem[pc->k & 15] = a;
			break;
		case BPF_STX:
			mem[pc->k & 15] = x;
			break;
		case BPF_ALU: {
			uint32_t v = BPF_SRC(c) == BPF_X ? x : pc->k;
			switch (BPF_OP(c)) {
			case BPF_ADD: a += v; break;
			case BPF_SUB: a -= v; break;
			case BPF_MUL: a *= v; break;
			case BPF_DIV: a = v ? a / v : 0; break;
			case BPF_OR: a |= v; break;
			case BPF_AND: a &= v; break;
			case BPF_LSH: a <<= (v & 31); break;
			case BPF_RSH: a >>= (v & 31); break;
			case BPF_NEG: a = -a; break;
			}
			break;
		}
		case BPF_JMP: {
			uint32_t v = BPF_SRC(c) == BPF_X ? x : pc->k;
			bool t = BPF_OP(c) == BPF_JEQ ? a == v : BPF_OP(c) == BPF_JGT ? a > v
				 : BPF_OP(c) == BPF_JGE ? a >= v : (a & v) != 0;
			// Offsets count from the following instruction, and the loop's own pc++ supplies that
			// step: an offset of 0 simply falls through. BPF_JA ignores t.
			pc += BPF_OP(c) == BPF_JA ? pc->k : t ? pc->jt : pc->jf;
			break;
		}
		case BPF_MISC:
			if (BPF_MISCOP(c) == BPF_TAX)
				x = a;
			else
				a = x;
			break;
		}
		// A load outside the packet ends the program; the failing instruction is already counted.
		if (!ok)
			return n;
	}
}

} // namespace

int main()
{
	std::vector<frame> fr = frames();
	std::vector<struct pcap_pkthdr> hdr(fr.size());
	size_t bytes = 0;
	for (size_t i = 0; i < fr.size(); i++) {
		// Equal lengths mean that no frame counts as truncated.
		hdr[i].caplen = hdr[i].len = (bpf_u_int32)fr[i].b.size();
		bytes += fr[i].b.size();
	}
	const char *exprs[] = {"ip", "tcp port 80", "udp and dst port 53",
			       "tcp[((tcp[12:1] & 0xf0) >> 2):4] = 0x47455420", "vlan 100 and tcp"};
	pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
	printf("bpf_filter (native 64-bit) beside pcap_offline_filter over %zu frames, %zu bytes:"
	       " Mpps, min and median of %d interleaved rounds\n",
	       fr.size(), bytes, bench::ROUNDS);
	printf("  %-46s %6s %5s | %8s %8s | %8s %8s | %6s\n", "program", "insns", "run/p", "kern min",
	       "kern med", "pcap min", "pcap med", "k/p");
	unsigned failures = 0;
	for (const char *e : exprs) {
		struct bpf_program p;
		if (pcap_compile(dead, &p, e, 1, PCAP_NETMASK_UNKNOWN) != 0) {
			printf("  %s: %s\n", e, pcap_geterr(dead));
			return 1;
		}
		const struct bpf_insn *prog = p.bf_insns;
		if (!kern_bpf_validate(prog, (int)p.bf_len)) {
			printf("  %s: refused by bpf_validate\n", e);
			return 1;
		}
		std::vector<uint32_t> kr(fr.size()), pr(fr.size());
		unsigned long run = 0;
		for (size_t i = 0; i < fr.size(); i++)
			run += steps(prog, fr[i].b.data(), (uint32_t)fr[i].b.size());
		auto kern = [&] {
			for (size_t i = 0; i < fr.size(); i++)
				kr[i] = kern_bpf_filter(prog, fr[i].b.data(), hdr[i].len, hdr[i].caplen);
		};
		auto ref = [&] {
			for (size_t i = 0; i < fr.size(); i++)
				pr[i] = (uint32_t)pcap_offline_filter(&p, &hdr[i], fr[i].b.data());
		};
		auto same = [&] { return kr == pr; };
		// The kernel side runs first in a round, so the comparison hangs on the second side, when
		// both vectors are filled.
		auto f = bench::interleaved({kern, ref}, {nullptr, same}, &failures);
		// Millions of frames, so dividing by seconds gives Mpps: 1300 frames in 13 microseconds
		// are 0.0013 / 0.000013 = 100. The shortest time therefore gives the highest rate, and k/p
		// divides pcap's time by the kernel's.
		double n = (double)fr.size() / 1e6;
		printf("  %-46s %6u %5.1f | %8.1f %8.1f | %8.1f %8.1f | %6.2f\n", e, p.bf_len,
		       (double)run / (double)fr.size(), n / f[0].min, n / f[0].median, n / f[1].min,
		       n / f[1].median, f[1].median / f[0].median);
		pcap_freecode(&p);
	}
	pcap_close(dead);
	printf("  (insns: program length; run/p: instructions run per packet; k/p: the\n"
	       "   ratio of the packet rates' medians)\n");
	if (failures != 0) {
		printf("  %u rounds disagreed with libpcap\n", failures);
		return 1;
	}
	return 0;
}
