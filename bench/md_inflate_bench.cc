// The compressed memory-disk chunk decoder (md_inflate, fixed arena and
// shared window) against the system zlib's raw inflate on the same 64 KiB
// chunks, in one process with interleaved rounds; every round's output is
// compared with the chunk.

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_zlib.h"

#include "dev/memdisk/md_inflate.h"
#include "sys/malloc.h"

// The type the decoder's working storage is allocated with.
extern "C" {
// Measures two raw inflate decoders on the same compressed chunks and checks what they produce.
// main builds four data sets, compresses each chunk separately with zlib, then has md_all and
// zlib_all decode the whole set in alternating rounds. Each decoder fills its own output string,
// which is compared with the data and cleared after the round. Wrong output suppresses that set's
// speeds and makes the exit status 1.
struct malloc_type M_DEVBUF[1];
}

#undef printf

namespace {

// The fixed seed gives the same text on every run. The last word may overshoot n, hence the
// resize.
std::string text(size_t n)
{
	static const char *w[] = {"geom ", "md0s1a ", "sector ", "slice ", "label ",
				  "0x0000 ", "provider ", "consumer ", "\n"};
	std::mt19937 rng(1);
	std::string s;
	while (s.size() < n)
		s += w[rng() % 9];
	s.resize(n);
	return s;
}

// Steps of 1 to 16 bytes, 8.5 on average, so roughly one byte in eight or nine is replaced by a
// random one.
std::string mixed(size_t n)
{
	std::mt19937 rng(2);
	std::string s = text(n);
	for (size_t i = 0; i < n; i += 1 + rng() % 16)
		s[i] = (char)rng();
	return s;
}

constexpr size_t CHUNK = 65536;

// Every chunk of the data through md_inflate; false on any failure.
bool md_all(const std::vector<std::string> &z, std::string &out)
{
	bool ok = true;
	for (size_t i = 0; i < z.size(); i++) {
		struct md_inflate_ctx ctx;
		// Decodes straight into place, chunk 3 at offset 196608, so out must already hold z.size()
		// * CHUNK bytes.
		md_inflate_setup(&ctx, (const u_char *)z[i].data(), z[i].size(),
				 (u_char *)out.data() + i * CHUNK, CHUNK);
		// A return of 0 is not enough: the chunk must also be filled completely.
		ok &= md_inflate(&ctx) == 0 && ctx.io.out_left == 0;
	}
	return ok;
}

bool zlib_all(const std::vector<std::string> &z, std::string &out)
{
	bool ok = true;
	std::string piece(CHUNK, '\0');
	for (size_t i = 0; i < z.size(); i++) {
		ok &= bz::inflate_raw(z[i], piece);
		// The copy into place is part of zlib's timed work.
		memcpy(out.data() + i * CHUNK, piece.data(), CHUNK);
	}
	return ok;
}

} // namespace

int main()
{
	std::printf("md_inflate: MB/s of output over 64 KiB chunks, min and median of %d "
		    "interleaved rounds\n", bench::ROUNDS);
	std::printf("  %-24s %7s | %8s %8s | %8s %8s | %6s\n", "chunks", "ratio", "md min",
		    "md med", "zlib min", "zlib med", "md/z");
	// Each set is 16 chunks, 1 MiB. Level 0 makes zlib emit stored blocks, which exercises plain
	// copying.
	const struct {
		const char *name;
		std::string data;
		int level, strategy;
	} sets[] = {
	    {"text, dynamic (level 6)", text(16 * CHUNK), 6, bz::default_strategy},
	    {"text, fixed codes", text(16 * CHUNK), 6, bz::fixed_strategy},
	    {"mixed, dynamic", mixed(16 * CHUNK), 6, bz::default_strategy},
	    {"mixed, stored", mixed(16 * CHUNK), 0, bz::default_strategy},
	};
	md_inflate_init();
	bool ok = true;
	for (const auto &s : sets) {
		std::vector<std::string> z;
		size_t zsize = 0;
		for (size_t i = 0; i < s.data.size(); i += CHUNK) {
			z.push_back(bz::deflate_raw(s.data.substr(i, CHUNK), s.level, s.strategy));
			zsize += z.back().size();
		}
		std::string mout(s.data.size(), '\0'), zout(s.data.size(), '\0');
		// These stay false after the first failure, so every later round of that decoder fails its
		// check too.
		bool mok = true, zok = true;
		unsigned bad = 0;
		auto f = bench::interleaved(
		    {[&] { mok &= md_all(z, mout); }, [&] { zok &= zlib_all(z, zout); }},
		    {[&] {
			     bool same = mok && mout == s.data;
			     // Without clearing, a round that wrote nothing would pass on the previous round's
			     // output.
			     mout.assign(mout.size(), '\0');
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
		// Rates are size over time, so the "min" columns come from the shortest time and show the
		// highest speed: 1.048576 MB in 5 ms is 209.7 MB/s.
		std::printf("  %-24s %6.2f:1 | %8.1f %8.1f | %8.1f %8.1f | %6.2f\n", s.name,
			    (double)s.data.size() / zsize, mb / f[0].min, mb / f[0].median,
			    mb / f[1].min, mb / f[1].median, f[1].median / f[0].median);
	}
	std::printf("  (md/z: the ratio of the medians, zlib's time over md_inflate's.)\n");
	return ok ? 0 : 1;
}
