// The fragment-run tables of the group maps and the superblock search
// list. The tables are built at compile time from their rules: a bit
// for every maximal run of set bits, by run length (and, in fragtbl124,
// by the block's fragment count).

#include "sys/types.h"
#include "ufs/ffs/fs.h"

namespace {

struct table256 {
	u_char v[256];
};

// Bit (n - 1 + base) for each maximal run of n set bits inside each group
// of width bits of v.
constexpr int runs(int v, int width, int base)
{
	int out = 0;
	for (int g = 0; g < 8; g += width) {
		int run = 0;
		for (int b = g; b <= g + width; b++) {
			if (b < g + width && (v >> b) & 1) {
				run++;
			} else {
				if (run > 0)
					out |= 1 << (run - 1 + base);
				run = 0;
			}
		}
	}
	return out;
}

constexpr table256 make8()
{
	table256 t{};
	for (int v = 0; v < 256; v++)
		t.v[v] = (u_char)runs(v, 8, 0);
	return t;
}

constexpr table256 make124()
{
	table256 t{};
	for (int v = 0; v < 256; v++)
		t.v[v] = (u_char)(runs(v, 1, 1) | runs(v, 2, 2) | runs(v, 4, 4));
	return t;
}

constexpr table256 t8 = make8();
constexpr table256 t124 = make124();
static_assert(t8.v[0x01] == 0x01 && t8.v[0x03] == 0x02 && t8.v[0xff] == 0x80);
static_assert(t8.v[0x05] == 0x01 && t8.v[0x0f] == 0x08);
static_assert(t124.v[0x01] == 0x16 && t124.v[0x03] == 0x2a && t124.v[0xff] == 0x8a);

} // namespace

extern "C" {

const int sblock_try[] = {65536, 8192, 0, 262144, -1};

const u_char fragtbl8[256] = {
#define R(i) t8.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R
};

const u_char fragtbl124[256] = {
#define R(i) t124.v[i]
    R64(0), R64(64), R64(128), R64(192)
#undef R
#undef R8
#undef R64
};

const u_char *const fragtbl[9] = {
    nullptr, fragtbl124, fragtbl124, nullptr, fragtbl124, nullptr, nullptr, nullptr, fragtbl8,
};

const int around[9] = {0x3, 0x7, 0xf, 0x1f, 0x3f, 0x7f, 0xff, 0x1ff, 0x3ff};
const int inside[9] = {0x0, 0x2, 0x6, 0xe, 0x1e, 0x3e, 0x7e, 0xfe, 0x1fe};

} // extern "C"
