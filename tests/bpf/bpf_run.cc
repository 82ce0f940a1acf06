// Runs a program in tcpdump's -ddd form over every packet of a pcap file in
// the kernel's filter machine and prints one result per packet. Each packet
// is also run as mbuf chains cut at many places; a chain that disagrees
// with the contiguous buffer fails the run.
//   bpf_run PROGRAM PCAP

#include "net/filter/bpf.h"
#include "sys/mbuf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The kernel headers rename printf for host programs; this one is a plain
// program.
#undef printf

namespace {

std::vector<bpf_insn> read_program(const char *path)
{
	FILE *f = std::fopen(path, "r");
	if (f == nullptr) {
		std::perror(path);
		std::exit(2);
	}
	unsigned n = 0;
	std::vector<bpf_insn> prog;
	if (std::fscanf(f, "%u", &n) != 1) {
		std::fprintf(stderr, "%s: no length\n", path);
		std::exit(2);
	}
	for (unsigned i = 0; i < n; i++) {
		unsigned code, jt, jf, k;
		if (std::fscanf(f, "%u %u %u %u", &code, &jt, &jf, &k) != 4) {
			std::fprintf(stderr, "%s: short program\n", path);
			std::exit(2);
		}
		prog.push_back({(uint16_t)code, (uint8_t)jt, (uint8_t)jf, k});
	}
	std::fclose(f);
	return prog;
}

uint32_t swap32(uint32_t v, bool sw)
{
	return sw ? __builtin_bswap32(v) : v;
}

uint32_t run_chain(const bpf_insn *p, std::vector<uint8_t> &pkt, uint32_t wire,
		   const std::vector<uint32_t> &cuts)
{
	std::vector<struct mbuf> m(cuts.size() + 1);
	uint32_t at = 0;
	for (size_t i = 0; i < m.size(); i++) {
		uint32_t end = i < cuts.size() ? cuts[i] : (uint32_t)pkt.size();
		std::memset(&m[i], 0, sizeof(m[i]));
		m[i].m_data = reinterpret_cast<caddr_t>(pkt.data() + at);
		m[i].m_len = (int)(end - at);
		m[i].m_next = i + 1 < m.size() ? &m[i + 1] : nullptr;
		at = end;
	}
	return bpf_filter(p, reinterpret_cast<const uint8_t *>(m.data()), wire, 0);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: bpf_run PROGRAM PCAP\n");
		return 2;
	}
	std::vector<bpf_insn> prog = read_program(argv[1]);
	if (!bpf_validate(prog.data(), (int)prog.size())) {
		std::printf("invalid\n");
		return 0;
	}
	FILE *f = std::fopen(argv[2], "rb");
	uint32_t gh[6];
	if (f == nullptr || std::fread(gh, 4, 6, f) != 6) {
		std::fprintf(stderr, "%s: no pcap header\n", argv[2]);
		return 2;
	}
	bool sw = gh[0] == 0xd4c3b2a1 || gh[0] == 0x4d3cb2a1;
	int bad = 0;
	for (int n = 0;; n++) {
		uint32_t rh[4];
		if (std::fread(rh, 4, 4, f) != 4)
			break;
		uint32_t cap = swap32(rh[2], sw), wire = swap32(rh[3], sw);
		std::vector<uint8_t> pkt(cap);
		if (cap != 0 && std::fread(pkt.data(), 1, cap, f) != cap) {
			std::fprintf(stderr, "%s: short record %d\n", argv[2], n);
			return 2;
		}
		// An empty buffer means a chain to the machine; an empty chain it is.
		uint32_t r = cap != 0 ? bpf_filter(prog.data(), pkt.data(), wire, cap)
				      : run_chain(prog.data(), pkt, wire, {});
		std::printf("%u\n", r);
		for (uint32_t c = 1; c < cap && c < 80; c++) {
			uint32_t rc = run_chain(prog.data(), pkt, wire, {c});
			uint32_t rc3 = c + 2 < cap ? run_chain(prog.data(), pkt, wire, {c, c + 1, c + 2})
						   : rc;
			if (rc != r || rc3 != r) {
				std::fprintf(stderr, "packet %d: buffer %u, chain cut at %u: %u / %u\n", n,
					     r, c, rc, rc3);
				bad = 1;
			}
		}
	}
	std::fclose(f);
	return bad;
}
