// Syscons text buffers against a plain cell-array model, and the "sc"
// emulator against a table of byte strings and the screens they must
// leave (typed from the sequence descriptions, not from the code).

#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fake_kmem.h"
#include "fakes.h"
#include "fake_ports.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "dev/syscons/syscons.h"
#include "dev/fb/fbreg.h"

// What the emulator asks of the core, recorded.
namespace {
struct CoreCalls {
	int bells = 0, bell_pitch = 0, bell_duration = 0;
	int borders = 0, border = -1;
	int shapes = 0, shape_flags = 0, shape_base = 0, shape_height = 0;
} calls;
} // namespace

extern "C" void sc_bell(scr_stat *, int pitch, int duration)
{
	++calls.bells;
	calls.bell_pitch = pitch;
	calls.bell_duration = duration;
}
extern "C" void sc_set_border(scr_stat *, int color)
{
	++calls.borders;
	calls.border = color;
}
extern "C" void sc_change_cursor_shape(scr_stat *, int flags, int base, int height)
{
	++calls.shapes;
	calls.shape_flags = flags;
	calls.shape_base = base;
	calls.shape_height = height;
}

namespace {

// --- Text buffers -------------------------------------------------------------

struct Model {
	std::vector<uint16_t> c;
	explicit Model(int n) : c(n, 0) {}
	void fill(int at, int n, uint16_t v)
	{
		for (int i = at; i < at + n && i < (int)c.size(); i++)
			c[i] = v;
	}
};

void seed(sc_vtb_t *v, Model &m)
{
	for (int i = 0; i < v->vtb_size; i++) {
		uint16_t val = (uint16_t)(0x0700 | ('A' + i % 26));
		sc_vtb_putc(v, i, val & 0xff, val & 0xff00);
		m.c[i] = val;
	}
}

std::vector<uint16_t> cells(sc_vtb_t *v)
{
	return std::vector<uint16_t>(v->vtb_buffer, v->vtb_buffer + v->vtb_size);
}

struct Vtb : ::testing::Test {
	void SetUp() override { fake::kmem_boot(); }
	void TearDown() override { fake::malloc_budget = -1; }
};

TEST_F(Vtb, InsertAndDeleteAgainstTheModel)
{
	sc_vtb_t v;
	sc_vtb_init(&v, VTB_MEMORY, 10, 3, nullptr, 1);
	ASSERT_TRUE(sc_vtb_valid(&v));
	EXPECT_EQ(v.vtb_flags, VTB_VALID | VTB_ALLOCED);
	EXPECT_EQ(sc_vtb_size(10, 3), 60u);
	struct Row { const char *op; int at, count; };
	const Row rows[] = {
	    {"ins", 5, 4},   {"ins", 28, 2},  {"ins", 27, 5},  {"ins", 0, 30},
	    {"del", 5, 4},   {"del", 28, 2},  {"del", 27, 5},  {"del", 0, 30},
	    {"ins", 29, 1},  {"del", 29, 1},
	};
	for (const Row &r : rows) {
		Model m(30);
		seed(&v, m);
		const uint16_t blank = 0x1f20;
		bool is_ins = strcmp(r.op, "ins") == 0;
		if (r.at + r.count > 30) {
			m.fill(r.at, 30 - r.at, blank);
		} else if (is_ins) {
			for (int i = 29; i >= r.at + r.count; i--)
				m.c[i] = m.c[i - r.count];
			m.fill(r.at, r.count, blank);
		} else {
			for (int i = r.at; i < 30 - r.count; i++)
				m.c[i] = m.c[i + r.count];
			m.fill(30 - r.count, r.count, blank);
		}
		if (is_ins)
			sc_vtb_ins(&v, r.at, r.count, 0x20, 0x1f00);
		else
			sc_vtb_delete(&v, r.at, r.count, 0x20, 0x1f00);
		EXPECT_EQ(cells(&v), m.c) << r.op << " " << r.at << " " << r.count;
	}
	sc_vtb_destroy(&v);
	EXPECT_EQ(v.vtb_buffer, nullptr);
	EXPECT_EQ(v.vtb_flags, 0);
}

TEST_F(Vtb, MoveEraseCopyAndPositions)
{
	sc_vtb_t v, fb;
	uint16_t window[30];
	sc_vtb_init(&v, VTB_MEMORY, 10, 3, nullptr, 1);
	sc_vtb_init(&fb, VTB_FRAMEBUFFER, 10, 3, window, 0);
	EXPECT_EQ(fb.vtb_flags, VTB_VALID);
	Model m(30);
	seed(&v, m);
	// Overlapping moves both ways, counts cut at the end.
	sc_vtb_move(&v, 2, 5, 100);
	for (int i = 29; i >= 5; i--)
		m.c[i] = m.c[i - 3];
	EXPECT_EQ(cells(&v), m.c);
	sc_vtb_move(&v, 5, 2, 4);
	for (int i = 2; i < 6; i++)
		m.c[i] = m.c[i + 3];
	EXPECT_EQ(cells(&v), m.c);
	sc_vtb_move(&v, 5, 2, 0);
	sc_vtb_move(&v, 5, 2, -3);
	EXPECT_EQ(cells(&v), m.c);
	sc_vtb_erase(&v, 25, 50, 'x', 0x0400);
	m.fill(25, 5, 0x0400 | 'x');
	EXPECT_EQ(cells(&v), m.c);
	EXPECT_EQ(sc_vtb_getc(&v, 26), 'x');
	EXPECT_EQ(sc_vtb_geta(&v, 26), 0x0400);
	// Into the adapter window and back.
	memset(window, 0, sizeof(window));
	sc_vtb_copy(&v, 0, &fb, 0, 30);
	EXPECT_EQ(std::vector<uint16_t>(window, window + 30), m.c);
	sc_vtb_clear(&fb, ' ', 0x0700);
	EXPECT_EQ(window[17], 0x0720);
	uint16_t *p = sc_vtb_pointer(&fb, 3);
	p = sc_vtb_putchar(&fb, p, 'q', 0x0200);
	EXPECT_EQ(p, window + 4);
	EXPECT_EQ(window[3], 0x0271);
	EXPECT_EQ(sc_vtb_pos(&v, 29, 1), 0);
	EXPECT_EQ(sc_vtb_pos(&v, 0, -1), 29);
	EXPECT_EQ(sc_vtb_pos(&v, 3, -30), 3);
	sc_vtb_destroy(&v);
	sc_vtb_destroy(&fb);
}

TEST_F(Vtb, RingAppendWrapsInPieces)
{
	sc_vtb_t src, ring;
	sc_vtb_init(&src, VTB_MEMORY, 100, 1, nullptr, 1);
	sc_vtb_init(&ring, VTB_RINGBUFFER, 80, 1, nullptr, 1);
	for (int i = 0; i < 100; i++)
		sc_vtb_putc(&src, i, i, 0x0700);
	sc_vtb_seek(&ring, 60);
	EXPECT_EQ(ring.vtb_tail, 60);
	sc_vtb_append(&src, 0, &ring, 100);
	// 20 cells fill 60..79, then 80 from the ring's start: cells 20..99.
	EXPECT_EQ(ring.vtb_tail, 0);
	for (int i = 0; i < 80; i++)
		EXPECT_EQ(sc_vtb_getc(&ring, i), 20 + i) << i;
	// Appending to a memory buffer does nothing.
	sc_vtb_t other;
	sc_vtb_init(&other, VTB_MEMORY, 10, 1, nullptr, 1);
	sc_vtb_append(&src, 0, &other, 5);
	EXPECT_EQ(other.vtb_tail, 0);
	EXPECT_EQ(sc_vtb_getc(&other, 0), 0);
	sc_vtb_seek(&ring, 165);
	EXPECT_EQ(ring.vtb_tail, 5);
	sc_vtb_destroy(&src);
	sc_vtb_destroy(&ring);
	sc_vtb_destroy(&other);
}

// Positions and counts outside a buffer touch nothing beyond it; an
// invalid or empty buffer on either side of a copy is left alone; the
// adapter's window moves overlapping ranges correctly both ways.
TEST_F(Vtb, EdgesOutsideTheCellsAndOverlapsInTheWindow)
{
	sc_vtb_t v;
	sc_vtb_init(&v, VTB_MEMORY, 8, 2, nullptr, 1);
	Model m(16);
	seed(&v, m);
	EXPECT_EQ(sc_vtb_getc(&v, 16), 0);
	EXPECT_EQ(sc_vtb_geta(&v, 16), 0);
	EXPECT_EQ(sc_vtb_getc(&v, -1), 0);
	EXPECT_EQ(sc_vtb_geta(&v, -1), 0);
	sc_vtb_putc(&v, 16, 'z', 0x0700);
	sc_vtb_putc(&v, -1, 'z', 0x0700);
	sc_vtb_erase(&v, -2, 4, 'z', 0x0700);
	sc_vtb_erase(&v, 16, 4, 'z', 0x0700);
	sc_vtb_move(&v, -2, 0, 4);
	sc_vtb_move(&v, 0, -2, 4);
	sc_vtb_ins(&v, 16, 1, 'z', 0x0700);
	sc_vtb_ins(&v, 2, -1, 'z', 0x0700);
	sc_vtb_delete(&v, 16, 1, 'z', 0x0700);
	sc_vtb_delete(&v, 2, -1, 'z', 0x0700);
	sc_vtb_ins(&v, -1, 2, 'z', 0x0700);
	sc_vtb_delete(&v, -1, 2, 'z', 0x0700);
	EXPECT_EQ(cells(&v), m.c);
	// Copies with an invalid buffer on one side, or from a negative cell.
	sc_vtb_t bad;
	fake::malloc_budget = 0;
	sc_vtb_init(&bad, VTB_MEMORY, 8, 2, nullptr, 0);
	fake::malloc_budget = -1;
	sc_vtb_t ring;
	sc_vtb_init(&ring, VTB_RINGBUFFER, 8, 2, nullptr, 1);
	sc_vtb_copy(&bad, 0, &v, 0, 16);
	sc_vtb_copy(&v, 0, &bad, 0, 16);
	sc_vtb_copy(&v, -4, &ring, 0, 8);
	sc_vtb_append(&bad, 0, &ring, 8);
	sc_vtb_append(&v, 0, &bad, 8);
	EXPECT_EQ(cells(&v), m.c);
	EXPECT_EQ(cells(&ring), std::vector<uint16_t>(16, 0));
	EXPECT_EQ(ring.vtb_tail, 0);
	sc_vtb_putc(&bad, 3, 'z', 0x0700); // no storage: nothing written
	EXPECT_EQ(sc_vtb_getc(&bad, 3), 0);
	sc_vtb_destroy(&bad);
	// An empty buffer: seeking and clearing do nothing.
	sc_vtb_t empty;
	sc_vtb_init(&empty, VTB_RINGBUFFER, 0, 0, nullptr, 1);
	sc_vtb_seek(&empty, 5);
	EXPECT_EQ(empty.vtb_tail, 0);
	sc_vtb_clear(&empty, ' ', 0x0700);
	// The window (frame-buffer kind): overlapping moves both ways, and an
	// insert and a delete in it, against the model.
	static uint16_t win[16];
	sc_vtb_t w;
	sc_vtb_init(&w, VTB_FRAMEBUFFER, 8, 2, win, 0);
	Model wm(16);
	seed(&w, wm);
	sc_vtb_move(&w, 2, 5, 8);
	std::vector<uint16_t> want = wm.c;
	for (int i = 0; i < 8; i++)
		want[(size_t)(5 + i)] = wm.c[(size_t)(2 + i)];
	EXPECT_EQ(cells(&w), want);
	wm.c = want;
	sc_vtb_move(&w, 5, 1, 9);
	for (int i = 0; i < 9; i++)
		want[(size_t)(1 + i)] = wm.c[(size_t)(5 + i)];
	EXPECT_EQ(cells(&w), want);
	wm.c = want;
	sc_vtb_ins(&w, 3, 4, '-', 0x0100);
	for (int i = 15; i >= 7; i--)
		want[(size_t)i] = wm.c[(size_t)(i - 4)];
	for (int i = 3; i < 7; i++)
		want[(size_t)i] = 0x0100 | '-';
	EXPECT_EQ(cells(&w), want);
	wm.c = want;
	sc_vtb_delete(&w, 2, 3, '+', 0x0200);
	for (int i = 2; i < 13; i++)
		want[(size_t)i] = wm.c[(size_t)(i + 3)];
	for (int i = 13; i < 16; i++)
		want[(size_t)i] = 0x0200 | '+';
	EXPECT_EQ(cells(&w), want);
	sc_vtb_destroy(&ring);
	sc_vtb_destroy(&v);
}

// A no-wait allocation that fails leaves the buffer invalid, and nothing
// writes through its missing storage.
TEST_F(Vtb, FailedNoWaitAllocationIsNotValid)
{
	sc_vtb_t v;
	fake::malloc_budget = 0;
	sc_vtb_init(&v, VTB_MEMORY, 80, 25, nullptr, 0);
	fake::malloc_budget = -1;
	EXPECT_FALSE(sc_vtb_valid(&v));
	EXPECT_EQ(v.vtb_buffer, nullptr);
	sc_vtb_putc(&v, 0, 'a', 0x0700);
	sc_vtb_clear(&v, ' ', 0x0700);
	sc_vtb_erase(&v, 0, 10, ' ', 0x0700);
	sc_vtb_ins(&v, 0, 10, ' ', 0x0700);
	sc_vtb_delete(&v, 0, 10, ' ', 0x0700);
	sc_vtb_move(&v, 0, 10, 10);
	EXPECT_EQ(sc_vtb_getc(&v, 0), 0);
	sc_vtb_destroy(&v);
	// Given storage, or none needed, is always valid.
	uint16_t cellsbuf[4];
	sc_vtb_init(&v, VTB_MEMORY, 2, 2, cellsbuf, 0);
	EXPECT_EQ(v.vtb_flags, VTB_VALID);
	sc_vtb_destroy(&v); // given storage is not freed
	EXPECT_EQ(v.vtb_buffer, nullptr);
	sc_vtb_init(&v, VTB_RINGBUFFER, 2, 2, cellsbuf, 0);
	sc_vtb_destroy(&v);
	sc_vtb_init(&v, VTB_MEMORY, 0, 0, nullptr, 0);
	EXPECT_EQ(v.vtb_flags, VTB_VALID);
}

// The console leaving its static buffer: a failed no-wait allocation keeps
// it (and its cells) in use; a good one carries the cells over.
TEST_F(Vtb, ReplaceFallsBackToTheOldBuffer)
{
	static uint16_t boot[80 * 25];
	sc_vtb_t v;
	sc_vtb_init(&v, VTB_MEMORY, 80, 25, boot, 0);
	sc_vtb_putc(&v, 7, 'k', 0x0f00);
	fake::malloc_budget = 0;
	EXPECT_EQ(sc_vtb_replace(&v, 80, 25, 0, 1), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(v.vtb_buffer, boot);
	EXPECT_TRUE(sc_vtb_valid(&v));
	sc_vtb_putc(&v, 8, 'm', 0x0700);
	EXPECT_EQ(boot[8], 0x076d);
	ASSERT_EQ(sc_vtb_replace(&v, 80, 25, 0, 1), 0);
	EXPECT_NE(v.vtb_buffer, boot);
	EXPECT_EQ(v.vtb_flags, VTB_VALID | VTB_ALLOCED);
	EXPECT_EQ(sc_vtb_getc(&v, 7), 'k');
	EXPECT_EQ(sc_vtb_geta(&v, 7), 0x0f00);
	EXPECT_EQ(boot[7], 0x0f6b);   // the static buffer is left as it was
	// A smaller one keeps the cells that fit; discarding keeps none.
	ASSERT_EQ(sc_vtb_replace(&v, 10, 2, 1, 1), 0);
	EXPECT_EQ(sc_vtb_getc(&v, 7), 'k');
	ASSERT_EQ(sc_vtb_replace(&v, 10, 2, 1, 0), 0);
	EXPECT_EQ(sc_vtb_getc(&v, 7), 0);
	sc_vtb_destroy(&v);
}

// --- The "sc" emulator --------------------------------------------------------

struct Screen {
	sc_unit sc{};
	scr_stat scp{};
	void *state = nullptr;

	Screen(int cols = 80, int rows = 25)
	{
		for (int i = 0; i < 256; i++)
			sc.scr_map[i] = (uint8_t)i;
		scp.sc = &sc;
		scp.xsize = cols;
		scp.ysize = rows;
		scp.font_size = 16;
		scp.mouse_cut_end = -1;
		scp.bell_pitch = 800;
		scp.bell_duration = 5;
		sc.cur_scp = &scp;
		sc_vtb_init(&scp.vtb, VTB_MEMORY, cols, rows, nullptr, 1);
		sc_vtb_clear(&scp.vtb, ' ', 0x0700);
		state = malloc(sc_term_sc.te_size, M_TEMP, M_WAITOK | M_ZERO);
		scp.tsw = &sc_term_sc;
		EXPECT_EQ((*sc_term_sc.te_init)(&scp, &state, SC_TE_COLD_INIT), 0);
		scp.ts = state;
		scp.start = cols * rows - 1;
		scp.end = 0;
	}
	~Screen()
	{
		(*sc_term_sc.te_term)(&scp, &state);
		free(state, M_TEMP);
		sc_vtb_destroy(&scp.vtb);
	}
	void put(const std::string &s)
	{
		(*sc_term_sc.te_puts)(&scp, (const u_char *)s.data(), (int)s.size());
	}
	int ch(int x, int y) { return sc_vtb_getc(&scp.vtb, y * scp.xsize + x); }
	int attr(int x, int y) { return sc_vtb_geta(&scp.vtb, y * scp.xsize + x) >> 8; }
};

// A screen as it must look: text of the first rows (the rest blank),
// attribute 0x07 except where listed, and the cursor.
struct Cell { int x, y, attr; };
struct Case {
	const char *name;
	std::string input;
	std::vector<std::string> rows;
	std::vector<Cell> attrs;
	int cx, cy;
};

std::string rep(char c, int n) { return std::string((size_t)n, c); }

const std::vector<Case> &cases()
{
	static const std::vector<Case> table = {
	    {"plain text", "hello", {"hello"}, {}, 5, 0},
	    {"CR LF", "ab\r\ncd", {"ab", "cd"}, {}, 2, 1},
	    {"LF keeps the column", "ab\ncd", {"ab", "  cd"}, {}, 4, 1},
	    {"tab stops", "a\tb\tc", {"a       b       c"}, {}, 17, 0},
	    {"tab past the last column", "\x1b[1;79H\tZ", {"", "Z"}, {}, 1, 1},
	    {"backspace at 0,0", "\b\bA", {"A"}, {}, 1, 0},
	    {"backspace from column 0", "\n\bA", {rep(' ', 79) + "A"}, {}, 0, 1},
	    {"backspace does not erase", "ab\b", {"ab"}, {}, 1, 0},
	    {"backspace from column 1", "a\b", {"a"}, {}, 0, 0},
	    {"backspace from column 0 of row 1", "\n\b", {}, {}, 79, 0},
	    {"VT does nothing", "a\x0b" "b", {"ab"}, {}, 2, 0},
	    {"form feed clears and homes", "ab\r\ncd\fZ", {"Z"}, {}, 1, 0},
	    {"ESC [2J keeps the cursor", "ab\r\ncd\x1b[2J", {}, {}, 2, 1},
	    {"ESC [J from the cursor", "abcd\x1b[1;3H\x1b[J", {"ab"}, {}, 2, 0},
	    {"ESC [1J to the cursor", "abcd\x1b[1;3H\x1b[1J", {"   d"}, {}, 2, 0},
	    {"ESC [K", "abcdef\x1b[3D\x1b[K", {"abc"}, {}, 3, 0},
	    {"ESC [1K", "abcdef\x1b[3D\x1b[1K", {"    ef"}, {}, 3, 0},
	    {"ESC [2K", "abcdef\x1b[3D\x1b[2K", {""}, {}, 3, 0},
	    {"ESC [1;31m bold red", "\x1b[1;31mX", {"X"}, {{0, 0, 0x0c}}, 1, 0},
	    {"ESC [7m then ESC [39m", "\x1b[31m\x1b[1m\x1b[7mA\x1b[39mB", {"AB"},
	     {{0, 0, 0x78}, {1, 0, 0x70}}, 2, 0},
	    {"reverse alone", "\x1b[7mA\x1b[27mB", {"AB"}, {{0, 0, 0x70}}, 2, 0},
	    {"blink and underline", "\x1b[5mA\x1b[0;4mB\x1b[mC", {"ABC"},
	     {{0, 0, 0x87}, {1, 0, 0x0f}}, 3, 0},
	    {"background colours", "\x1b[44mA\x1b[49mB", {"AB"}, {{0, 0, 0x17}}, 2, 0},
	    {"ESC [5;5H", "\x1b[5;5HZ", {"", "", "", "", "    Z"}, {}, 5, 4},
	    {"ESC [5H does not move", "ab\x1b[5HZ", {"abZ"}, {}, 3, 0},
	    {"ESC [H homes", "ab\r\ncd\x1b[HZ", {"Zb", "cd"}, {}, 1, 0},
	    {"moves are clamped", "\x1b[99B\x1b[99C\x1b[3A\x1b[2DZ",
	     {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
	      rep(' ', 77) + "Z"}, {}, 78, 21},
	    {"up at row 0 does not move", "\x1b[AZ", {"Z"}, {}, 1, 0},
	    // Each move (and the back tab) by a count the parser holds at the
	    // largest int, starting clear of the edge it runs into, then a
	    // letter where it stopped.
	    {"counts past the largest int are clamped",
	     "\x1b[2;5H\x1b[66666666666EB\x1b[66666666666AC\x1b[2;4H\x1b[66666666666BD"
	     "\x1b[66666666666FE\x1b[2;3H\x1b[66666666666eF\x1b[66666666666A\x1b[66666666666CG"
	     "\x1b[2;2H\x1b[66666666666aH\x1b[3;9H\x1b[66666666666DI\x1b[4;20H\x1b[66666666666ZJ",
	     [] {
		     std::vector<std::string> r(25);
		     r[0] = "EC" + rep(' ', 77) + "G";
		     r[1] = rep(' ', 79) + "H";
		     r[2] = "I";
		     r[3] = "J";
		     r[24] = "B FD";
		     return r;
	     }(), {}, 1, 3},
	    {"E and F", "\x1b[3;5H\x1b[2EA\x1b[FB", {"", "", "", "B", "A"}, {}, 1, 3},
	    {"insert cells", "abcd\x1b[1;2H\x1b[2@", {"a  bcd"}, {}, 1, 0},
	    {"delete cells", "abcd\x1b[1;2H\x1b[P", {"acd"}, {}, 1, 0},
	    {"erase cells", "abcd\x1b[1;2H\x1b[2X", {"a  d"}, {}, 1, 0},
	    {"insert rows", "1\r\n2\r\n3\x1b[2;1H\x1b[L", {"1", "", "2", "3"}, {}, 0, 1},
	    {"delete rows", "1\r\n2\r\n3\x1b[1;1H\x1b[M", {"2", "3"}, {}, 0, 0},
	    {"scroll up", "1\r\n2\x1b[S", {"2"}, {}, 1, 1},
	    {"scroll down", "1\x1b[T", {"", "1"}, {}, 1, 0},
	    {"reverse index at the top", "1\x1bMZ", {" Z", "1"}, {}, 2, 0},
	    {"reverse index below", "1\r\n2\x1bMZ", {"1Z", "2"}, {}, 2, 0},
	    {"save and restore with ESC 7/8", "ab\x1b" "7\r\n\x1b" "8c", {"abc"}, {}, 3, 0},
	    {"save and restore with s/u", "ab\x1b[s\r\n\x1b[uc", {"abc"}, {}, 3, 0},
	    {"restore without save", "ab\x1b" "8c", {"abc"}, {}, 3, 0},
	    {"back tab", "\x1b[1;13H\x1b[ZA\x1b[1;17H\x1b[2ZB", {"B       A"}, {}, 1, 0},
	    {"column and row by number", "\x1b[5`A\x1b[3dB", {"    A", "", "     B"}, {}, 6, 2},
	    {"ESC ( swallows a byte", "\x1b(AB", {"B"}, {}, 1, 0},
	    {"ESC c resets", "\x1b[31mab\x1b" "cZ", {"Z"}, {}, 1, 0},
	    {"colours by ESC [x", "\x1b[3;30xA\x1b[1;4x\x1b[2;1xB\x1b[xC", {"ABC"},
	     {{0, 0, 0x1e}, {1, 0, 0x14}}, 3, 0},
	    {"reverse colours by ESC [x", "\x1b[7;65x\x1b[7mA", {"A"}, {{0, 0, 0x41}}, 1, 0},
	    {"normal colours by ESC [=F/G", "\x1b[=4F\x1b[=2GA\x1b[0mB", {"AB"},
	     {{0, 0, 0x24}, {1, 0, 0x24}}, 2, 0},
	    {"reverse colours by ESC [=H/I", "\x1b[=1H\x1b[=6I\x1b[7mA", {"A"},
	     {{0, 0, 0x61}}, 1, 0},
	    {"unknown sequences print nothing", "\x1b[6n\x1b[?25hA\x1bQB", {"25hAB"}, {}, 5, 0},
	    // Each attribute clear by its own number, with only its attribute set.
	    {"ESC [22m, [24m, [25m", "\x1b[1mA\x1b[22mB\x1b[4mC\x1b[24mD\x1b[5mE\x1b[25mF",
	     {"ABCDEF"}, {{0, 0, 0x0f}, {2, 0, 0x0f}, {4, 0, 0x87}}, 6, 0},
	    // The ends of the colour ranges, and the numbers just outside them
	    // ignored (39 and 49 are the resets).
	    {"foreground 30 and 37, 29 and 38 ignored",
	     "\x1b[31m\x1b[30mA\x1b[31m\x1b[37mB\x1b[31m\x1b[29mC\x1b[38mD", {"ABCD"},
	     {{0, 0, 0x00}, {2, 0, 0x04}, {3, 0, 0x04}}, 4, 0},
	    {"background 40 and 47, 48 ignored",
	     "\x1b[41m\x1b[40mA\x1b[47mB\x1b[41m\x1b[48mC", {"ABC"},
	     {{1, 0, 0x77}, {2, 0, 0x47}}, 3, 0},
	    {"odd colour numbers by ESC [=F/G", "\x1b[=9F\x1b[=3GA", {"A"}, {{0, 0, 0x39}}, 1, 0},
	    {"odd reverse colours by ESC [=H/I", "\x1b[=5I\x1b[=3H\x1b[7mA", {"A"},
	     {{0, 0, 0x53}}, 1, 0},
	    {"ESC ( swallows a digit too", "\x1b(5AB", {"AB"}, {}, 2, 0},
	    {"save and restore at 0,0", "\x1b" "7ab\x1b" "8c", {"cb"}, {}, 1, 0},
	    {"reverse index from row 2", "1\r\n2\r\n3\x1bMZ", {"1", "2Z", "3"}, {}, 2, 1},
	    {"the sixth parameter ends the sequence", "\x1b[1;2;3;4;5;6H", {"6H"}, {}, 2, 0},
	    {"a run that reaches the row's end wraps", "\x1b[1;79Habc", {rep(' ', 78) + "ab", "c"},
	     {}, 1, 1},
	    // A parameter not given is 1: background colour table[1].
	    {"ESC [1x without its second parameter", "\x1b[1xA", {"A"}, {{0, 0, 0x47}}, 1, 0},
	    {"an 80-character line", rep('x', 80), {rep('x', 80)}, {}, 0, 1},
	    {"a longer line wraps", rep('x', 82), {rep('x', 80), "xx"}, {}, 2, 1},
	};
	return table;
}

TEST(ScTerm, SequencesLeaveTheirScreens)
{
	fake::kmem_boot();
	for (const Case &c : cases()) {
		Screen s;
		s.put(c.input);
		for (int y = 0; y < 25; y++) {
			std::string want = y < (int)c.rows.size() ? c.rows[y] : "";
			want.resize(80, ' ');
			std::string got;
			for (int x = 0; x < 80; x++)
				got += (char)s.ch(x, y);
			EXPECT_EQ(got, want) << c.name << ", row " << y;
			for (int x = 0; x < 80; x++) {
				int a = 0x07;
				for (const Cell &e : c.attrs)
					if (e.x == x && e.y == y)
						a = e.attr;
				if (s.attr(x, y) != a) {
					ADD_FAILURE() << c.name << ": attribute at " << x << "," << y
						      << " is " << std::hex << s.attr(x, y);
					break;
				}
			}
		}
		EXPECT_EQ(s.scp.xpos, c.cx) << c.name;
		EXPECT_EQ(s.scp.ypos, c.cy) << c.name;
		EXPECT_EQ(s.scp.cursor_pos, c.cy * 80 + c.cx) << c.name;
	}
}

TEST(ScTerm, LastRowScrollsAndMarksTheScreen)
{
	fake::kmem_boot();
	Screen s;
	s.put("T\x1b[25;1H" + rep('y', 80));
	EXPECT_EQ(s.ch(0, 0), ' ');     // the top row went
	for (int x = 0; x < 80; x++)
		ASSERT_EQ(s.ch(x, 23), 'y');
	EXPECT_EQ(s.ch(0, 24), ' ');
	EXPECT_EQ(s.scp.ypos, 24);
	EXPECT_EQ(s.scp.xpos, 0);
	EXPECT_EQ(s.scp.start, 0);
	EXPECT_EQ(s.scp.end, 80 * 25 - 1);
	// A line feed on the last row scrolls too, with the current colours.
	s.put("\x1b[44m\n");
	EXPECT_EQ(s.ch(0, 22), 'y');
	EXPECT_EQ(s.attr(0, 24), 0x17);
}

TEST(ScTerm, OneCharacterMarksOneCell)
{
	fake::kmem_boot();
	Screen s;
	s.put("\x1b[3;5H");
	s.scp.start = 80 * 25 - 1;
	s.scp.end = 0;
	s.put("q");
	EXPECT_EQ(s.scp.start, 2 * 80 + 4);
	EXPECT_EQ(s.scp.end, 2 * 80 + 4);
	s.put("rs");
	EXPECT_EQ(s.scp.end, 2 * 80 + 6);
	// A reverse index on the top row scrolls the screen down: all of it
	// is marked.
	s.put("\x1b[1;1H");
	s.scp.start = 80 * 25 - 1;
	s.scp.end = 0;
	s.put("\x1bM");
	EXPECT_EQ(s.scp.start, 0);
	EXPECT_EQ(s.scp.end, 80 * 25 - 1);
}

TEST(ScTerm, CoreRequestsBellBorderAndCursorShape)
{
	fake::kmem_boot();
	int saved_hz = hz;
	hz = 100;   // ticks are hundredths of a second
	Screen s;
	calls = {};
	s.put("\a");
	EXPECT_EQ(calls.bells, 1);
	EXPECT_EQ(calls.bell_pitch, 800);
	EXPECT_EQ(calls.bell_duration, 5);
	s.put("\x1b[=1000;50B\a");
	EXPECT_EQ(calls.bell_pitch, 1000);
	EXPECT_EQ(calls.bell_duration, (50 * hz + 99) / 100);
	// Past what the field holds (a count past an int too): the longest.
	struct { std::string count; int ticks; } bells[] = {
	    {"65535", 0xffff},
	    {"65536", 0xffff},
	    {"66666666666", 0xffff},
	    {"65534", 0xfffe},
	};
	for (auto &b : bells) {
		s.put("\x1b[=1000;" + b.count + "B\a");
		EXPECT_EQ(calls.bell_duration, b.ticks) << b.count;
	}
	s.put("\x1b[=3A");
	EXPECT_EQ(calls.borders, 1);
	EXPECT_EQ(calls.border, 3);
	EXPECT_EQ(s.scp.border, 3);
	s.sc.cur_scp = nullptr;   // not shown: stored, not drawn
	s.put("\x1b[=5A");
	EXPECT_EQ(calls.borders, 1);
	EXPECT_EQ(s.scp.border, 5);
	struct { const char *seq; int flags, base, height; } shapes[] = {
	    {"\x1b[=0;7C", -1, 8, 8},
	    {"\x1b[=2C", 0x2, -1, -1},
	    {"\x1b[=4C", 0x40000000, -1, -1},
	    {"\x1b[=5C", 0x4, -1, -1},
	    {"\x1b[=6C", 0x2, -1, -1},
	    {"\x1b[=7C", 0x3, -1, -1},
	    // past an int: the largest one, never a negative index
	    {"\x1b[=3000000000C", 0x3, -1, -1},
	    {"\x1b[=99999999999999C", 0x3, -1, -1},
	    {"\x1b[=33;39C", -1, 8, 7},
	    {"\x1b[=2;9;0C", -1, 6, 8},
	    {"\x1b[=2;9;1C", -1, 2, 8},
	    // rows counted past an int: the largest count
	    {"\x1b[=0;66666666666;0C", -1, 16 - 0x7fffffff - 1, 0x7fffffff},
	    {"\x1b[=0;66666666666;1C", -1, 0, 0x7fffffff},
	    {"\x1b[=0C", 0x0, -1, -1},
	    {"\x1b[=1C", 0x1, -1, -1},
	    {"\x1b[=3C", 0x3, -1, -1},
	    {"\x1b[=S", (int)0xc0000000, -1, -1},
	    {"\x1b[=0S", (int)0xc0000000, -1, -1},
	    {"\x1b[=1S", (int)0x80000004, -1, -1},
	    {"\x1b[=2S", (int)0x80000001, -1, -1},
	    {"\x1b" "c", (int)0xc0000000, -1, -1},
	};
	for (auto &r : shapes) {
		calls.shapes = 0;
		s.put(r.seq);
		EXPECT_EQ(calls.shapes, 1) << r.seq + 1;
		EXPECT_EQ(calls.shape_flags, r.flags) << r.seq + 1;
		EXPECT_EQ(calls.shape_base, r.base) << r.seq + 1;
		EXPECT_EQ(calls.shape_height, r.height) << r.seq + 1;
	}
	calls.shapes = 0;
	s.put("\x1b[=3S\x1b[=1;2;3;4C\x1b[=2;9;2C");
	EXPECT_EQ(calls.shapes, 0);
	hz = saved_hz;
}

TEST(ScTerm, AttributeIoctlsAndDefaultColours)
{
	fake::kmem_boot();
	Screen s;
	int attr = -1;
	EXPECT_EQ((*sc_term_sc.te_ioctl)(&s.scp, nullptr, SCIO_GET_ATTR, (caddr_t)&attr, 0,
					  nullptr), 0);
	EXPECT_EQ(attr, 0x07);
	(*sc_term_sc.te_default_attr)(&s.scp, 0x0f, 0x70);
	EXPECT_EQ((*sc_term_sc.te_ioctl)(&s.scp, nullptr, SCIO_GET_ATTR, (caddr_t)&attr, 0,
					  nullptr), 0);
	EXPECT_EQ(attr, 0x0f);
	sc_info info{};
	info.size = 23;
	EXPECT_EQ((*sc_term_sc.te_ioctl)(&s.scp, nullptr, SCIO_GET_INFO, (caddr_t)&info, 0,
					  nullptr), EINVAL);
	info.size = 24;
	EXPECT_EQ((*sc_term_sc.te_ioctl)(&s.scp, nullptr, SCIO_GET_INFO, (caddr_t)&info, 0,
					  nullptr), -3);
	EXPECT_EQ(info.mv_norm_fore, 15);
	EXPECT_EQ(info.mv_norm_back, 0);
	EXPECT_EQ(info.mv_rev_fore, 0);
	EXPECT_EQ(info.mv_rev_back, 7);
	EXPECT_EQ((*sc_term_sc.te_ioctl)(&s.scp, nullptr, 0x1234, nullptr, 0, nullptr), -3);
	// A warm start keeps the colours but drops a half-read sequence.
	s.put("\x1b[31m\x1b[");
	void *st = s.state;
	EXPECT_EQ((*sc_term_sc.te_init)(&s.scp, &st, SC_TE_WARM_INIT), 0);
	s.put("mA");
	EXPECT_EQ(s.ch(0, 0), 'm');
	EXPECT_EQ(s.attr(0, 0), 0x0f);
}

TEST(ScTerm, ReservedStateAndRegistry)
{
	fake::kmem_boot();
	scr_stat scp{};
	void *st = nullptr;
	int refs = sc_term_sc.te_refcount;
	ASSERT_EQ((*sc_term_sc.te_init)(&scp, &st, SC_TE_COLD_INIT), 0);
	EXPECT_NE(st, nullptr);
	void *st2 = nullptr;
	EXPECT_EQ((*sc_term_sc.te_init)(&scp, &st2, SC_TE_COLD_INIT), EINVAL);
	EXPECT_EQ(sc_term_sc.te_refcount, refs + 1);
	// Unloading while in use is refused.
	EXPECT_EQ(scterm_sc_event(nullptr, MOD_UNLOAD, nullptr), EBUSY);
	EXPECT_EQ(scterm_sc_event(nullptr, MOD_QUIESCE, nullptr), EOPNOTSUPP);
	(*sc_term_sc.te_term)(&scp, &st);
	EXPECT_EQ(st, nullptr);
	EXPECT_EQ(sc_term_sc.te_refcount, refs);
	// The reserved state is free again.
	ASSERT_EQ((*sc_term_sc.te_init)(&scp, &st, SC_TE_COLD_INIT), 0);
	(*sc_term_sc.te_term)(&scp, &st);

	EXPECT_EQ(sc_term_match_by_number(0), nullptr);
	struct sc_term_sw other = sc_term_sc;
	other.te_name = "other";
	bool listed = sc_term_match_by_number(1) != nullptr;
	if (!listed) {
		EXPECT_EQ(sc_term_match("sc"), &sc_term_sc);
	}
	EXPECT_EQ(sc_term_match("vt100"), nullptr);
	sc_term_add(&other);
	EXPECT_EQ(sc_term_match("*"), &other);
	EXPECT_EQ(sc_term_match("other"), &other);
	EXPECT_EQ(sc_term_match_by_number(1), &other);
	EXPECT_EQ(sc_term_match("sc"), listed ? &sc_term_sc : nullptr);
	sc_term_remove(&other);
}

TEST(ScRender, MatchFlipAndRegistryRules)
{
	scr_stat scp{};
	scp.status = SCR_CURSOR_BLINK | SCR_CURSOR_ON | SCR_CURSOR_ENABLED;
	EXPECT_EQ(sc_render_match(&scp, "vga", 0), &txtrndrsw);
	EXPECT_EQ(scp.status, SCR_CURSOR_ENABLED);
	EXPECT_EQ(sc_render_match(&scp, "mda", 0), &txtrndrsw);
	EXPECT_EQ(sc_render_match(&scp, "ega", 0x8000), &grrndrsw);
	scp.status = SCR_CURSOR_ON;
	EXPECT_EQ(sc_render_match(&scp, "mda", 0x8000), nullptr);
	EXPECT_EQ(sc_render_match(&scp, "vga", 0x10000), nullptr);
	EXPECT_EQ(scp.status, SCR_CURSOR_ON);
	EXPECT_EQ(sc_render_remove(nullptr), EBUSY);
	EXPECT_EQ(scrndr_vga_event(nullptr, MOD_UNLOAD, nullptr), EBUSY);
	EXPECT_EQ(scrndr_vga_event(nullptr, 7, nullptr), EOPNOTSUPP);
	// Colours swapped, blink and intensity kept.
	struct { uint16_t in, out; } flips[] = {
	    {0x0700, 0x7000}, {0x1e00, 0x6900}, {0x8f00, 0xf800}, {0xf100, 0x9700},
	};
	for (auto &f : flips)
		EXPECT_EQ(sc_flip_attr(f.in), f.out) << std::hex << f.in;
}

} // namespace

// The text renderer's cells, cursor and pointer over a recording video
// switch. The pointer masks are typed again here from the pointer's
// description, apart from the renderer's tables.
namespace rnd {
struct FontLoad { int page, size, width, ch, count; std::vector<uint8_t> data; };
std::vector<FontLoad> loads;
std::vector<std::pair<int, int>> hw_cursor;
int load_font(video_adapter_t *, int page, int size, int width, u_char *data, int ch, int count)
{
	int bytes = size == 32 ? 128 : size * count;
	loads.push_back({page, size, width, ch, count, std::vector<uint8_t>(data, data + bytes)});
	return 0;
}
int set_hw_cursor(video_adapter_t *, int col, int row)
{
	hw_cursor.push_back({col, row});
	return 0;
}
std::vector<std::vector<int>> shapes;
int set_hw_cursor_shape(video_adapter_t *, int base, int height, int cell, int blink)
{
	shapes.push_back({base, height, cell, blink});
	return 0;
}
const uint16_t and_mask[16] = {0xc000, 0xe000, 0xf000, 0xf800, 0xfc00, 0xfe00, 0xff00, 0xff80,
			       0xfe00, 0x1e00, 0x1f00, 0x0f00, 0x0f00, 0, 0, 0};
const uint16_t or_mask[16] = {0, 0x4000, 0x6000, 0x7000, 0x7800, 0x7c00, 0x7e00, 0x6800,
			      0x0c00, 0x0c00, 0x0600, 0x0600, 0, 0, 0, 0};

struct TextRenderer : ::testing::Test {
	video_switch_t sw{};
	video_switch_t *saved = nullptr;
	video_adapter_t adp{};
	sc_unit sc{};
	scr_stat scp{};
	std::vector<uint16_t> window = std::vector<uint16_t>(80 * 25);
	std::vector<uint8_t> font = std::vector<uint8_t>(256 * 16);
	void SetUp() override
	{
		fake::kmem_boot();
		fake::ports.clear();
		loads.clear();
		hw_cursor.clear();
		sw.load_font = load_font;
		sw.set_hw_cursor = set_hw_cursor;
		sw.set_hw_cursor_shape = set_hw_cursor_shape;
		shapes.clear();
		saved = vidsw[0];
		vidsw[0] = &sw;
		adp.va_index = 0;
		adp.va_flags = V_ADP_COLOR | V_ADP_FONT;
		adp.va_crtc_addr = 0x3d4;
		sc.adp = &adp;
		sc.mouse_char = 0xd0;
		sc.cursor_char = 7;
		sc.font_16 = font.data();
		sc.fonts_loaded = 0x8;
		scp.sc = &sc;
		scp.xsize = 80;
		scp.ysize = 25;
		scp.font_size = 16;
		scp.font = font.data();
		for (int i = 0; i < 256 * 16; i++)
			font[(size_t)i] = (uint8_t)(i * 37 + 11);
		for (int i = 0; i < 80 * 25; i++)
			window[(size_t)i] = (uint16_t)(0x1700 | (i & 0x7f));
		sc_vtb_init(&scp.scr, VTB_FRAMEBUFFER, 80, 25, window.data(), 0);
	}
	void TearDown() override { vidsw[0] = saved; }
};

TEST_F(TextRenderer, PointerGlyphsAndCells)
{
	std::vector<uint16_t> before = window;
	// Off: nothing; the pointer is taken away by redrawing the cells.
	txtrndrsw.draw_mouse(&scp, 83, 52, 0);
	EXPECT_TRUE(loads.empty());
	EXPECT_EQ(window, before);
	// At x 82, y 52: cell (10, 3), pixel 2 in, line 4 down.
	int x = 10 * 8 + 2, y = 3 * 16 + 4, pos = 3 * 80 + 10;
	txtrndrsw.draw_mouse(&scp, x, y, 1);
	ASSERT_EQ(loads.size(), 1u);
	EXPECT_EQ(loads[0].page, 0);
	EXPECT_EQ(loads[0].ch, 0xd0);
	EXPECT_EQ(loads[0].count, 4);
	EXPECT_EQ(loads[0].width, 8);
	const int cells[4] = {pos, pos + 1, pos + 80, pos + 81};
	for (int line = 0; line < 32; line++) {
		int upper = line < 16, l = line % 16;
		int left = before[(size_t)cells[upper ? 0 : 2]] & 0xff;
		int right = before[(size_t)cells[upper ? 1 : 3]] & 0xff;
		uint16_t row = (uint16_t)(font[(size_t)(left * 16 + l)] << 8 | font[(size_t)(right * 16 + l)]);
		int r = line - y % 16;
		if (r >= 0 && r < 16)
			row = (uint16_t)((row & ~(and_mask[r] >> (x % 8))) | (or_mask[r] >> (x % 8)));
		const std::vector<uint8_t> &d = loads[0].data;
		EXPECT_EQ(d[(size_t)((upper ? 0 : 64) + l)], row >> 8) << line;
		EXPECT_EQ(d[(size_t)((upper ? 32 : 96) + l)], row & 0xff) << line;
	}
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(window[(size_t)cells[i]] & 0xff, 0xd0 + i) << i;
		EXPECT_EQ(window[(size_t)cells[i]] & 0xff00, before[(size_t)cells[i]] & 0xff00) << i;
	}
	// Pointer rows reaching into the lower cells (line 12 down, pixel 5 in).
	window = before;
	loads.clear();
	x = 30 * 8 + 5, y = 7 * 16 + 12, pos = 7 * 80 + 30;
	txtrndrsw.draw_mouse(&scp, x, y, 1);
	ASSERT_EQ(loads.size(), 1u);
	const int cells2[4] = {pos, pos + 1, pos + 80, pos + 81};
	for (int line = 0; line < 32; line++) {
		int upper = line < 16, l = line % 16;
		int left = before[(size_t)cells2[upper ? 0 : 2]] & 0xff;
		int right = before[(size_t)cells2[upper ? 1 : 3]] & 0xff;
		uint16_t row = (uint16_t)(font[(size_t)(left * 16 + l)] << 8 | font[(size_t)(right * 16 + l)]);
		int r = line - y % 16;
		if (r >= 0 && r < 16)
			row = (uint16_t)((row & ~(and_mask[r] >> (x % 8))) | (or_mask[r] >> (x % 8)));
		const std::vector<uint8_t> &d = loads[0].data;
		EXPECT_EQ(d[(size_t)((upper ? 0 : 64) + l)], row >> 8) << line;
		EXPECT_EQ(d[(size_t)((upper ? 32 : 96) + l)], row & 0xff) << line;
	}
	// The glyphs load after the retrace: the status port (CRTC + 6) is
	// read until bit 3 is set.
	fake::ports.clear();
	fake::ports.script[0x3da] = {0x00, 0x01, 0x08, 0x00};
	loads.clear();
	txtrndrsw.draw_mouse(&scp, x, y, 1);
	int status_reads = 0;
	for (const fake::PortOp &op : fake::ports.log)
		status_reads += !op.write && op.port == 0x3da;
	EXPECT_EQ(status_reads, 3);
	EXPECT_EQ(loads.size(), 1u);
	// The text window's offset: one cell in and one row down.
	window = before;
	scp.xoff = 1, scp.yoff = 1;
	txtrndrsw.draw_mouse(&scp, 10 * 8, 3 * 16, 1);
	EXPECT_EQ(window[2 * 80 + 9] & 0xff, 0xd0);
	scp.xoff = 0, scp.yoff = 4; // above the window: nothing
	window = before;
	loads.clear();
	txtrndrsw.draw_mouse(&scp, 10 * 8, 3 * 16, 1);
	EXPECT_EQ(window, before);
	EXPECT_TRUE(loads.empty());
	scp.yoff = 0;
	txtrndrsw.draw_mouse(&scp, 0, 25 * 16, 1); // below the last row
	EXPECT_EQ(window, before);
	EXPECT_TRUE(loads.empty());
	// A graphics screen (no font size) draws no text pointer.
	scp.font_size = 0;
	txtrndrsw.draw_mouse(&scp, 8, 8, 1);
	EXPECT_EQ(window, before);
	EXPECT_TRUE(loads.empty());
	scp.font_size = 16;
	// The first cell takes a pointer too.
	window = before;
	txtrndrsw.draw_mouse(&scp, 0, 0, 1);
	EXPECT_EQ(window[0] & 0xff, 0xd0);
	EXPECT_EQ(window[81] & 0xff, 0xd3);
	// The last column and last row: only the upper left cell shows it;
	// the glyphs of the cells beyond start blank.
	window = before;
	loads.clear();
	txtrndrsw.draw_mouse(&scp, 79 * 8 + 3, 24 * 16 + 5, 1);
	ASSERT_EQ(loads.size(), 1u);
	for (int line = 0; line < 32; line++) {
		int l = line % 16;
		uint16_t row = line < 16 ? (uint16_t)(font[(size_t)((before[1999] & 0xff) * 16 + l)] << 8) : 0;
		int r = line - 5;
		if (r >= 0 && r < 16)
			row = (uint16_t)((row & ~(and_mask[r] >> 3)) | (or_mask[r] >> 3));
		const std::vector<uint8_t> &d = loads[0].data;
		EXPECT_EQ(d[(size_t)((line < 16 ? 0 : 64) + l)], row >> 8) << line;
		EXPECT_EQ(d[(size_t)((line < 16 ? 32 : 96) + l)], row & 0xff) << line;
	}
	for (int i = 0; i < 80 * 25; i++)
		EXPECT_EQ(window[(size_t)i], i == 1999 ? (before[1999] & 0xff00) | 0xd0 : before[(size_t)i])
			<< i;
	// The last column of another row: the two left cells.
	window = before;
	txtrndrsw.draw_mouse(&scp, 79 * 8, 16, 1);
	EXPECT_EQ(window[80 + 79] & 0xff, 0xd0);
	EXPECT_EQ(window[160 + 79] & 0xff, 0xd2);
	EXPECT_EQ(window[80 + 80], before[80 + 80]);
	EXPECT_EQ(window[160 + 80], before[160 + 80]);
	// Without loadable fonts one cell is recoloured: background by the
	// substitution table, foreground made bright; monochrome swaps.
	adp.va_flags = V_ADP_COLOR;
	window = before;
	loads.clear();
	x = 10 * 8 + 2, y = 3 * 16 + 4;
	const struct { uint16_t in, out; } colour[] = {
		{0x1741, 0x6f41}, {0x0041, 0x6841}, {0x4241, 0x2a41}, {0xe941, 0xa941}, {0x8f41, 0xef41},
	};
	for (const auto &c : colour) {
		window[250] = c.in;
		txtrndrsw.draw_mouse(&scp, x, y, 1);
		EXPECT_EQ(window[250], c.out) << std::hex << c.in;
	}
	EXPECT_TRUE(loads.empty());
	adp.va_flags = 0;
	window[250] = 0x0741;
	txtrndrsw.draw_mouse(&scp, x, y, 1);
	EXPECT_EQ(window[250], 0x7041);
	EXPECT_EQ(window[251], before[251]);
}

TEST_F(TextRenderer, CursorCells)
{
	std::vector<uint16_t> before = window;
	// A hidden cursor touches neither the cells nor the hardware cursor.
	scp.curs_attr = {0, 0, 0};
	txtrndrsw.draw_cursor(&scp, 85, 1, 1, 0);
	txtrndrsw.draw_cursor(&scp, 85, 0, 1, 0);
	EXPECT_TRUE(hw_cursor.empty());
	EXPECT_EQ(window, before);
	EXPECT_EQ(scp.status & (SCR_CURSOR_ON | SCR_CURSOR_BLINK), 0);
	// The blinking hardware cursor: placed at (5, 1), hidden when taken off.
	scp.curs_attr = {0, 0, 2};
	txtrndrsw.draw_cursor(&scp, 85, 1, 1, 0);
	ASSERT_EQ(hw_cursor.size(), 1u);
	EXPECT_EQ(hw_cursor[0], std::make_pair(5, 1));
	EXPECT_EQ(scp.status & (SCR_CURSOR_ON | SCR_CURSOR_BLINK), SCR_CURSOR_ON | SCR_CURSOR_BLINK);
	txtrndrsw.draw_cursor(&scp, 85, 1, 0, 0);
	ASSERT_EQ(hw_cursor.size(), 2u);
	EXPECT_EQ(hw_cursor[1], std::make_pair(-1, -1));
	txtrndrsw.draw_cursor(&scp, 85, 1, 0, 0); // already off: not moved again
	EXPECT_EQ(hw_cursor.size(), 2u);
	EXPECT_EQ(scp.status & SCR_CURSOR_ON, 0);
	EXPECT_EQ(window, before);
	// The block cursor drawn into the cell, and the cell put back.
	const struct { uint16_t cell, drawn; } block[] = {
		{0x0741, 0x7041}, {0x1741, 0x7041}, {0x0341, 0x7341}, {0x7141, 0x0141},
		{0x7041, 0x0741}, {0xf841, 0x8841}, {0x8f41, 0xff41},
	};
	for (const auto &b : block) {
		window[85] = b.cell;
		txtrndrsw.draw_cursor(&scp, 85, 0, 1, 0);
		EXPECT_EQ(window[85], b.drawn) << std::hex << b.cell;
		EXPECT_EQ(scp.status & (SCR_CURSOR_ON | SCR_CURSOR_BLINK), SCR_CURSOR_ON);
		txtrndrsw.draw_cursor(&scp, 85, 0, 0, 0);
		EXPECT_EQ(window[85], b.cell) << std::hex << b.cell;
		EXPECT_EQ(scp.status & SCR_CURSOR_ON, 0);
	}
	// Flipped: the drawn attribute exchanged too, and the cell put back
	// exchanged.
	window[85] = 0x0741;
	txtrndrsw.draw_cursor(&scp, 85, 0, 1, 1);
	EXPECT_EQ(window[85], 0x0741); // 0x7041 with its colours exchanged
	txtrndrsw.draw_cursor(&scp, 85, 0, 0, 1);
	EXPECT_EQ(window[85], 0x7041);
	// Off without a cursor drawn: the cell stays.
	window[85] = 0x1742;
	txtrndrsw.draw_cursor(&scp, 85, 0, 0, 0);
	EXPECT_EQ(window[85], 0x1742);
	EXPECT_TRUE(hw_cursor.size() == 2u && loads.empty());
	// A character-shaped cursor whose base is at the cell's height draws
	// nothing; below it, the cursor character's glyph is the cell's with
	// lines h - base - height to h - base - 1 inverted.
	scp.curs_attr = {CONS_CHAR_CURSOR, 16, 1};
	window[85] = 0x1741;
	txtrndrsw.draw_cursor(&scp, 85, 0, 1, 0);
	EXPECT_EQ(window[85], 0x1741);
	EXPECT_TRUE(loads.empty());
	scp.curs_attr = {CONS_CHAR_CURSOR, 2, 3};
	txtrndrsw.draw_cursor(&scp, 85, 0, 1, 0);
	EXPECT_EQ(window[85], 0x1707);
	ASSERT_EQ(loads.size(), 1u);
	EXPECT_EQ(loads[0].ch, 7);
	EXPECT_EQ(loads[0].count, 1);
	EXPECT_EQ(loads[0].size, 16);
	for (int l = 0; l < 16; l++)
		EXPECT_EQ(loads[0].data[(size_t)l],
			  (uint8_t)(font[(size_t)(0x41 * 16 + l)] ^ (l >= 11 && l <= 13 ? 0xff : 0)))
			<< l;
	txtrndrsw.draw_cursor(&scp, 85, 0, 0, 0);
	EXPECT_EQ(window[85], 0x1741);
}

TEST_F(TextRenderer, CursorShapeClearAndFontHeights)
{
	// The hardware cursor's shape for bases inside the cell only.
	for (int base : {-1, 16, 17})
		txtrndrsw.set_cursor(&scp, base, 2, 1);
	EXPECT_TRUE(shapes.empty());
	txtrndrsw.set_cursor(&scp, 0, 2, 1);
	txtrndrsw.set_cursor(&scp, 15, 1, 0);
	ASSERT_EQ(shapes.size(), 2u);
	EXPECT_EQ(shapes[0], (std::vector<int>{0, 2, 16, 1}));
	EXPECT_EQ(shapes[1], (std::vector<int>{15, 1, 16, 0}));
	// Clear fills the window.
	txtrndrsw.clear(&scp, ' ', 0x0200);
	EXPECT_EQ(window, std::vector<uint16_t>(2000, 0x0220));
	// A character cursor on a 14-line cell takes the 14-line image; with
	// no image loaded its glyph holds only the cursor's lines.
	std::vector<uint8_t> font14(256 * 14);
	for (size_t i = 0; i < font14.size(); i++)
		font14[i] = (uint8_t)(i * 5 + 1);
	sc.font_14 = font14.data();
	sc.fonts_loaded = 0x4;
	scp.font_size = 14;
	scp.curs_attr = {CONS_CHAR_CURSOR, 1, 2};
	window[85] = 0x0741;
	txtrndrsw.draw_cursor(&scp, 85, 0, 1, 0);
	ASSERT_EQ(loads.size(), 1u);
	EXPECT_EQ(loads[0].size, 14);
	for (int l = 0; l < 14; l++)
		EXPECT_EQ(loads[0].data[(size_t)l],
			  (uint8_t)(font14[(size_t)(0x41 * 14 + l)] ^ (l >= 11 && l <= 12 ? 0xff : 0)))
			<< l;
	txtrndrsw.draw_cursor(&scp, 85, 0, 0, 0);
	sc.fonts_loaded = 0;
	loads.clear();
	txtrndrsw.draw_cursor(&scp, 85, 0, 1, 0);
	ASSERT_EQ(loads.size(), 1u);
	for (int l = 0; l < 14; l++)
		EXPECT_EQ(loads[0].data[(size_t)l], l >= 11 && l <= 12 ? 0xff : 0) << l;
	sc.font_14 = nullptr;
}

// Renderers added to the registry are searched there, newest first, by
// name and kind; the built-in table only while it is empty.
TEST_F(TextRenderer, RegistryListBeforeTheTable)
{
	sc_rndr_sw_t mine{};
	sc_renderer_t entry = {"vga", V_DISPLAY_GRAPHICS_KIND, &mine, {}};
	sc_rndr_sw_t mine2{};
	sc_renderer_t entry2 = {"vga", V_DISPLAY_GRAPHICS_KIND, &mine2, {}};
	EXPECT_EQ(sc_render_add(&entry), 0);
	EXPECT_EQ(sc_render_match(&scp, "vga", V_DISPLAY_GRAPHICS_KIND), &mine);
	EXPECT_EQ(sc_render_add(&entry2), 0);
	EXPECT_EQ(sc_render_match(&scp, "vga", V_DISPLAY_GRAPHICS_KIND), &mine2);
	EXPECT_EQ(sc_render_match(&scp, "vga", 0), nullptr);
	EXPECT_EQ(sc_render_match(&scp, "ega", V_DISPLAY_GRAPHICS_KIND), nullptr);
	LIST_REMOVE(&entry2, link);
	LIST_REMOVE(&entry, link);
	EXPECT_EQ(sc_render_match(&scp, "vga", 0), &txtrndrsw);
}

TEST_F(TextRenderer, DrawCutAtTheEndAndFlipped)
{
	sc_vtb_t mem;
	sc_vtb_init(&mem, VTB_MEMORY, 80, 25, nullptr, 1);
	for (int i = 0; i < 2000; i++)
		sc_vtb_putc(&mem, i, 'a' + i % 26, 0x1e00);
	scp.vtb = mem;
	std::vector<uint16_t> before = window;
	txtrndrsw.draw(&scp, 1990, 50, 0);
	for (int i = 1985; i < 2000; i++)
		EXPECT_EQ(window[(size_t)i], i < 1990 ? before[(size_t)i] : (uint16_t)(0x1e00 | ('a' + i % 26)))
			<< i;
	window = before;
	txtrndrsw.draw(&scp, 1995, 10, 1);
	for (int i = 1990; i < 2000; i++)
		EXPECT_EQ(window[(size_t)i], i < 1995 ? before[(size_t)i]
						      : (uint16_t)(0x6900 | ('a' + i % 26)))
			<< i;
	txtrndrsw.draw(&scp, 2000, 5, 0);
	txtrndrsw.draw(&scp, -1, 5, 1);
	EXPECT_EQ(window[0], before[0]);
	txtrndrsw.draw(&scp, 0, 2, 0); // from the first cell
	EXPECT_EQ(window[0], 0x1e00 | 'a');
	EXPECT_EQ(window[1], 0x1e00 | 'b');
	EXPECT_EQ(window[2], before[2]);
	window[0] = before[0], window[1] = before[1];
	txtrndrsw.draw(&scp, 10, 3, 1);
	EXPECT_EQ(window[9], before[9]);
	EXPECT_EQ(window[10], 0x6900 | ('a' + 10));
	EXPECT_EQ(window[12], 0x6900 | ('a' + 12));
	EXPECT_EQ(window[13], before[13]);
	sc_vtb_destroy(&mem);
}
} // namespace rnd


// --- Scroll-back -------------------------------------------------------------------

namespace {

struct HistScreen {
	sc_unit sc{};
	scr_stat scp{};
	HistScreen(int cols, int rows)
	{
		for (int i = 0; i < 256; i++)
			sc.scr_map[i] = (uint8_t)i;
		scp.sc = &sc;
		scp.xsize = cols;
		scp.ysize = rows;
		scp.mouse_cut_end = -1;
		sc.cur_scp = &scp;
		sc_vtb_init(&scp.vtb, VTB_MEMORY, cols, rows, nullptr, 1);
		sc_vtb_clear(&scp.vtb, ' ', 0x0700);
	}
	~HistScreen()
	{
		sc_free_history_buffer(&scp, scp.ysize);
		sc_vtb_destroy(&scp.vtb);
	}
	// Row y of the screen gets the text (padded with blanks).
	void row(int y, const std::string &t)
	{
		for (int x = 0; x < scp.xsize; x++)
			sc_vtb_putc(&scp.vtb, y * scp.xsize + x,
				    x < (int)t.size() ? (uint8_t)t[(size_t)x] : ' ', 0x0700);
	}
	std::string text(int y)
	{
		std::string s;
		for (int x = 0; x < scp.xsize; x++)
			s += (char)sc_vtb_getc(&scp.vtb, y * scp.xsize + x);
		while (!s.empty() && s.back() == ' ')
			s.pop_back();
		return s;
	}
	// Scrolls one line in as the emulator does: the top row goes to the
	// ring, the rest moves up and the new text takes the last row.
	void scroll_in(const std::string &t)
	{
		sc_hist_save_one_line(&scp, 0);
		for (int y = 1; y < scp.ysize; y++)
			row(y - 1, text(y));
		row(scp.ysize - 1, t);
	}
};

std::string line_name(int i) { return "line" + std::to_string(i); }

struct History : ::testing::Test {
	int saved_budget = 0;
	void SetUp() override
	{
		fake::kmem_boot();
		saved_budget = extra_history_size;
		extra_history_size = 6400;
	}
	void TearDown() override
	{
		fake::malloc_budget = -1;
		extra_history_size = saved_budget;
	}
};

TEST_F(History, SizesComeOutOfTheSharedBudget)
{
	HistScreen a(80, 25), b(80, 25);
	struct Row { const char *what; HistScreen *s; int lines; int error; int rows; int budget; };
	const Row rows[] = {
	    {"default", &a, 0, 0, 600, 6400},
	    {"ten lines: the row count, no budget", &b, 10, 0, 25, 6400},
	    {"one terminal to 7000", &a, 7000, 0, 7000, 0},
	    {"the other above 600 is refused", &b, 601, EINVAL, 25, 0},
	    {"600 needs no budget", &b, 600, 0, 600, 0},
	    {"7001 is refused and keeps 7000", &a, 7001, EINVAL, 7000, 0},
	    {"shrinking gives the lines back", &a, 1000, 0, 1000, 6000},
	    {"then the other may grow", &b, 6600, 0, 6600, 0},
	};
	for (const Row &r : rows) {
		EXPECT_EQ(sc_alloc_history_buffer(&r.s->scp, r.lines, 25, 1), r.error) << r.what;
		ASSERT_NE(r.s->scp.history, nullptr) << r.what;
		EXPECT_EQ(r.s->scp.history->vtb_rows, r.rows) << r.what;
		EXPECT_EQ(extra_history_size, r.budget) << r.what;
	}
	sc_free_history_buffer(&a.scp, 25);
	sc_free_history_buffer(&b.scp, 25);
	EXPECT_EQ(extra_history_size, 6400);
}

TEST_F(History, ResizingKeepsTheNewestLinesInOrder)
{
	HistScreen s(10, 4);
	ASSERT_EQ(sc_alloc_history_buffer(&s.scp, 30, 4, 1), 0);
	for (int i = 0; i < 20; i++)
		s.scroll_in(line_name(i));
	// The screen shows line16..line19; line0..line15 went to the ring.
	ASSERT_EQ(sc_alloc_history_buffer(&s.scp, 600, 4, 1), 0);   // grow
	sc_hist_save(&s.scp);
	sc_hist_end(&s.scp);   // the oldest lines: blanks of the new ring
	EXPECT_EQ(s.text(0), "");
	ASSERT_EQ(sc_hist_restore(&s.scp), 0);
	// Shrink to 8: the newest eight lines survive, oldest first.
	ASSERT_EQ(sc_alloc_history_buffer(&s.scp, 8, 4, 1), 0);
	sc_hist_save(&s.scp);
	std::vector<std::string> seen;
	sc_hist_home(&s.scp);
	while (sc_hist_up_line(&s.scp) == 0)
		;
	for (int y = 0; y < 4; y++)
		seen.push_back(s.text(y));
	// Eight lines: the four before the screen and the saved screen.
	EXPECT_EQ(seen, (std::vector<std::string>{"line12", "line13", "line14", "line15"}));
}

TEST_F(History, MovesOverTheRingAgainstAModel)
{
	HistScreen s(12, 5);
	ASSERT_EQ(sc_alloc_history_buffer(&s.scp, 40, 5, 1), 0);
	std::vector<std::string> all;   // every line ever shown, oldest first
	for (int i = 0; i < 5; i++) {
		s.row(i, line_name(i));
		all.push_back(line_name(i));
	}
	for (int i = 5; i < 60; i++) {
		s.scroll_in(line_name(i));
		all.push_back(line_name(i));
	}
	sc_hist_save(&s.scp);
	// The ring holds the last 40 lines: the saved screen (5) and the 35
	// before it. The view's first line is index top in all.
	int newest_top = (int)all.size() - 5, oldest_top = (int)all.size() - 40;
	int top = newest_top;
	auto check = [&](const char *what) {
		for (int y = 0; y < 5; y++)
			ASSERT_EQ(s.text(y), all[(size_t)(top + y)]) << what << " row " << y;
	};
	EXPECT_EQ(sc_hist_down_line(&s.scp), -1);
	srand(7);
	for (int step = 0; step < 400; step++) {
		if (rand() % 2) {
			int r = sc_hist_up_line(&s.scp);
			EXPECT_EQ(r, top == oldest_top ? -1 : 0);
			if (r == 0)
				top--;
		} else {
			int r = sc_hist_down_line(&s.scp);
			EXPECT_EQ(r, top == newest_top ? -1 : 0);
			if (r == 0)
				top++;
		}
		if (top != newest_top || step % 7 == 0)
			check("step");
	}
	sc_hist_end(&s.scp);
	top = oldest_top;
	check("end");
	sc_hist_home(&s.scp);
	top = newest_top;
	check("home");
	// Restoring at the newest lines answers 1 and takes the saved screen
	// off the ring: saving again puts it back at the same place.
	EXPECT_EQ(sc_hist_restore(&s.scp), 1);
	sc_hist_save(&s.scp);
	sc_hist_up_line(&s.scp);
	top = newest_top - 1;
	check("after a second save");
	EXPECT_EQ(sc_hist_restore(&s.scp), 0);
	top = newest_top;
	check("restored");
}

TEST_F(History, FailedNoWaitAllocationLeavesNoRing)
{
	HistScreen s(80, 25);
	fake::malloc_budget = 0;
	EXPECT_EQ(sc_alloc_history_buffer(&s.scp, 0, 25, 0), 0);
	fake::malloc_budget = -1;
	EXPECT_EQ(s.scp.history, nullptr);
	EXPECT_EQ(sc_hist_up_line(&s.scp), -1);
	sc_hist_save_one_line(&s.scp, 0);   // nothing to append to
}

// --- Cut buffer ---------------------------------------------------------------------

// What a selection must give, typed from the copy rule: every cell, NUL
// read as a blank; at each row's last column the row's trailing blanks
// go and "\r" follows.
std::string cut_model(const std::vector<std::string> &rows, int cols, int from, int to)
{
	std::string out, pending;
	for (int p = from; p <= to; p++) {
		char c = rows[(size_t)(p / cols)][(size_t)(p % cols)];
		if (c == 0)
			c = ' ';
		if (c == ' ') {
			pending += c;
		} else {
			out += pending;
			pending.clear();
			out += c;
		}
		if (p % cols == cols - 1) {
			pending.clear();
			out += '\r';
		}
	}
	return out + pending;
}

struct CutBuffer : ::testing::Test {
	void SetUp() override { fake::kmem_boot(); }
	void TearDown() override
	{
		fake::malloc_budget = -1;
		if (cut_buffer != nullptr)
			free(cut_buffer, M_DEVBUF);
		cut_buffer = nullptr;
		cut_buffer_size = 0;
	}
};

TEST_F(CutBuffer, RandomSelectionsOfFullRowsAgainstTheModel)
{
	const int cols = 20, rows = 6;
	HistScreen s(cols, rows);
	sc_alloc_cut_buffer(&s.scp, 1);
	ASSERT_NE(cut_buffer, nullptr);
	EXPECT_EQ(cut_buffer_size, rows * (cols + 1) + 1);
	srand(11);
	for (int round = 0; round < 300; round++) {
		std::vector<std::string> text;
		for (int y = 0; y < rows; y++) {
			std::string r((size_t)cols, ' ');
			int kind = rand() % 3;   // full to the last column, ragged, NULs
			for (int x = 0; x < cols; x++) {
				if (kind == 0 || (kind == 1 && x < rand() % cols))
					r[(size_t)x] = (char)('a' + rand() % 26);
				else if (kind == 2 && rand() % 3 == 0)
					r[(size_t)x] = 0;
			}
			text.push_back(r);
			for (int x = 0; x < cols; x++)
				sc_vtb_putc(&s.scp.vtb, y * cols + x, (uint8_t)r[(size_t)x], 0x0700);
		}
		int a = rand() % (cols * rows), b = rand() % (cols * rows);
		int from = a < b ? a : b, to = a < b ? b : a;
		mouse_do_cut(&s.scp, from, to);
		ASSERT_EQ(std::string((const char *)cut_buffer), cut_model(text, cols, from, to))
		    << "round " << round << " cells " << from << ".." << to;
		EXPECT_EQ(s.scp.mouse_cut_start, from);
		EXPECT_EQ(s.scp.mouse_cut_end, to);
	}
}

TEST_F(CutBuffer, FullScreenOfFullRowsFitsAndACopyStopsAtTheEnd)
{
	const int cols = 80, rows = 25;
	HistScreen s(cols, rows);
	for (int p = 0; p < cols * rows; p++)
		sc_vtb_putc(&s.scp.vtb, p, 'x', 0x0700);
	sc_alloc_cut_buffer(&s.scp, 1);
	mouse_do_cut(&s.scp, 0, cols * rows - 1);
	std::string want;
	for (int y = 0; y < rows; y++)
		want += std::string((size_t)cols, 'x') + "\r";
	EXPECT_EQ(std::string((const char *)cut_buffer), want);
	// A buffer too small for the selection (one kept from a smaller
	// screen) is filled to its end and stays terminated.
	free(cut_buffer, M_DEVBUF);
	cut_buffer_size = 50;
	cut_buffer = static_cast<u_char *>(malloc(50, M_DEVBUF, M_WAITOK));
	mouse_do_cut(&s.scp, 0, cols * rows - 1);
	EXPECT_EQ(strlen((const char *)cut_buffer), 49u);
	// A larger screen grows the buffer; a smaller one keeps it.
	sc_alloc_cut_buffer(&s.scp, 1);
	EXPECT_EQ(cut_buffer_size, rows * (cols + 1) + 1);
	HistScreen small(10, 2);
	sc_alloc_cut_buffer(&small.scp, 1);
	EXPECT_EQ(cut_buffer_size, rows * (cols + 1) + 1);
}

TEST_F(CutBuffer, WordLineAndDragSelections)
{
	HistScreen s(20, 3);
	s.row(1, "  alpha beta");
	sc_alloc_cut_buffer(&s.scp, 1);
	s.scp.status |= SCR_MOUSE_VISIBLE;
	struct Row { const char *what; int pos; void (*op)(scr_stat *); const char *want; };
	const Row table[] = {
	    {"word under the pointer", 20 + 9, mouse_cut_word, "beta"},
	    {"blanks between words", 20 + 7, mouse_cut_word, " "},
	    {"trailing blanks to the row's end", 20 + 15, mouse_cut_word, ""},
	    {"the row without its trailing blanks", 20 + 3, mouse_cut_line, "  alpha beta"},
	};
	for (const Row &r : table) {
		s.scp.mouse_pos = r.pos;
		r.op(&s.scp);
		EXPECT_STREQ((const char *)cut_buffer, r.want) << r.what;
	}
	// Drag from "p" forwards past the last character: to the row's end.
	s.scp.status &= ~SCR_MOUSE_CUTTING;
	s.scp.mouse_pos = 20 + 4;
	mouse_cut_start(&s.scp);
	EXPECT_STREQ((const char *)cut_buffer, "p");
	s.scp.mouse_pos = 20 + 17;
	mouse_cut(&s.scp);
	EXPECT_STREQ((const char *)cut_buffer, "pha beta\r");
	EXPECT_EQ(s.scp.mouse_cut_end, 20 + 19);
	// Backwards from the start to the row before.
	s.scp.mouse_pos = 5;
	mouse_cut(&s.scp);
	EXPECT_STREQ((const char *)cut_buffer, "\r  al");
	EXPECT_TRUE(sc_inside_cutmark(&s.scp, 5));
	EXPECT_TRUE(sc_inside_cutmark(&s.scp, 20 + 3));
	EXPECT_FALSE(sc_inside_cutmark(&s.scp, 20 + 4));
	// Starting on blanks to the row's end marks from after the text.
	s.scp.mouse_pos = 20 + 16;
	mouse_cut_start(&s.scp);
	EXPECT_STREQ((const char *)cut_buffer, "\r");
	EXPECT_EQ(s.scp.mouse_cut_start, 20 + 12);
	EXPECT_EQ(s.scp.mouse_cut_end, 20 + 19);
}

} // namespace

extern "C" void sc_paste(scr_stat *, const u_char *, int) {}
extern "C" void sc_touch_scrn_saver(void) {}
extern "C" int sysmouse_event(mouse_info_t *) { return 0; }
