// Throughput of the kernel's DEFLATE decoder against the system zlib's
// inflate on the same streams, in one process with interleaved rounds.
// The decoder takes its input a byte per call through the caller's input
// function; zlib reads its input buffer directly. Every round's output is
// compared with the original data. Built both as the kernel's 32-bit code
// and as a native 64-bit program (the decoder does not depend on the
// 32-bit layout).

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_zlib.h"

#include "sys/inflate.h"

// The C library's printf, not the kernel's.
#undef printf

namespace {

std::string text(size_t n)
{
	static const char *w[] = {"route ", "10.20.30.0/24 ", "next-hop ", "ge-0/0/1.0 ",
				  "unicast ", "reject ", "interface ", "lo0.0 ", "\n"};
	std::mt19937 rng(1);
	std::string s;
	while (s.size() < n)
		s += w[rng() % 9];
	s.resize(n);
	return s;
}

std::string mixed(size_t n)
{
	std::mt19937 rng(2);
	std::string s = text(n);
	for (size_t i = 0; i < n; i += 1 + rng() % 16)
		s[i] = (char)rng();
	return s;
}

// The kernel's memcpy (sys/libkern/mem.cc, linked into this program), called
// as a function: the window goes out as a kernel caller copies it, and as
// zlib's side copies its output buffer, not by the compiler's inline
// `rep movsb`, which qemu-i386 emulates a byte at a time.
extern "C" void *memcpy(void *, const void *, size_t);
void *(*volatile kernel_memcpy)(void *, const void *, size_t) = memcpy;

struct Reader {
	const unsigned char *p, *end;
	unsigned char *out;
	size_t outpos, outlen;
};

int input(void *v)
{
	Reader *r = (Reader *)v;
	return r->p < r->end ? *r->p++ : GZ_EOF;
}

int output(void *v, u_char *buf, u_long len)
{
	Reader *r = (Reader *)v;
	if (len > r->outlen - r->outpos)
		return 99;
	kernel_memcpy(r->out + r->outpos, buf, len);
	r->outpos += len;
	return 0;
}

bool kernel_inflate(const std::string &in, std::string &out, u_char *window)
{
	Reader r = {(const unsigned char *)in.data(), (const unsigned char *)in.data() + in.size(),
		    (unsigned char *)out.data(), 0, out.size()};
	struct inflate g = {};
	g.gz_private = &r;
	g.gz_input = input;
	g.gz_output = output;
	g.gz_slide = window;
	return inflate(&g) == 0 && r.outpos == out.size();
}

} // namespace

int main()
{
	std::printf("inflate (%s): MB/s of output, min and median of %d interleaved rounds\n",
		    sizeof(void *) == 4 ? "32-bit, kernel code generation" : "native 64-bit",
		    bench::ROUNDS);
	std::printf("  %-24s %7s | %8s %8s | %8s %8s | %6s %6s %6s\n", "stream", "ratio", "kern min",
		    "kern med", "zlib min", "zlib med", "k/z", "min", "spread");
	static u_char window[GZ_WSIZE];
	const struct {
		const char *name;
		std::string data;
		int level, strategy;
	} streams[] = {
	    {"text, dynamic (level 6)", text(1 << 20), 6, bz::default_strategy},
	    {"text, dynamic (level 1)", text(1 << 20), 1, bz::default_strategy},
	    {"text, fixed codes", text(1 << 20), 6, bz::fixed_strategy},
	    {"mixed, dynamic", mixed(1 << 20), 6, bz::default_strategy},
	    {"mixed, stored", mixed(1 << 20), 0, bz::default_strategy},
	};
	bool ok = true;
	for (const auto &s : streams) {
		std::string z = bz::deflate_raw(s.data, s.level, s.strategy);
		std::string kout(s.data.size(), '\0'), zout(s.data.size(), '\0');
		bool kok = true, zok = true;
		unsigned bad = 0;
		auto f = bench::interleaved(
		    {[&] { kok &= kernel_inflate(z, kout, window); },
		     [&] { zok &= bz::inflate_raw(z, zout); }},
		    {[&] {
			     bool same = kok && kout == s.data;
			     kout.assign(kout.size(), '\0');
			     return same;
		     },
		     [&] {
			     bool same = zok && zout == s.data;
			     zout.assign(zout.size(), '\0');
			     return same;
		     }},
		    &bad);
		if (bad != 0) {
			std::printf("  %s: decoded output differs from the data\n", s.name);
			ok = false;
			continue;
		}
		double mb = s.data.size() / 1e6;
		std::printf("  %-24s %6.2f:1 | %8.1f %8.1f | %8.1f %8.1f | %6.2f %6.2f %5.0f%%\n",
			    s.name, (double)s.data.size() / z.size(), mb / f[0].min,
			    mb / f[0].median, mb / f[1].min, mb / f[1].median,
			    f[1].median / f[0].median, f[1].min / f[0].min,
			    std::max(bench::spread(f[0]), bench::spread(f[1])));
	}
	std::printf("  (k/z: the ratio of the medians, min: of the minima, the rounds least\n"
		    "   disturbed by other load; spread: median over minimum, the worse side.\n"
		    "   Under qemu-i386 the same code placed elsewhere in the binary varies by\n"
		    "   about 40%%: compare ratios within one run only.)\n");
	return ok ? 0 : 1;
}
