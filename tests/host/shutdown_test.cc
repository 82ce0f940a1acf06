// Pure pieces of shutdown, the debugger framework, backtraces and
// profiling: the uptime line, the console break sequence, the printable
// backtrace, stack records with names, the profiling sizes and the
// profil(2) counter offsets.

#include <gtest/gtest.h>

#include <string>

#include "fake_linker.h"
#include "fakes.h"
#include "sys/gmon.h"
#include "sys/kdb.h"
#include "sys/reboot.h"
#include "sys/stack.h"
#include "sys/systm.h"

TEST(Shutdown, UptimeLine)
{
	struct {
		long s;
		const char *text;
	} cases[] = {{90061, "1d1h1m1s\n"}, {3600, "1h0m0s\n"}, {59, "59s\n"},
		     {0, "0s\n"},           {86400, "1d0h0m0s\n"}, {61, "1m1s\n"}};
	for (auto &c : cases) {
		char buf[64];
		uptime_format(buf, sizeof(buf), c.s);
		EXPECT_STREQ(buf, c.text) << c.s;
	}
}

TEST(Kdb, AltBreakSequences)
{
	struct {
		const char *keys;
		bool gdb;
		int result; // of the last key
	} cases[] = {
	    {"\r~\x02", false, KDB_REQ_DEBUGGER},
	    {"\rx~\x02", false, 0},
	    {"\r~~\x02", false, 0},      // a second "~" resets
	    {"~\x02", false, 0},         // no carriage return first
	    {"\r\r~\x02", false, KDB_REQ_DEBUGGER},
	    {"\x03", false, 0},
	    {"\x03", true, KDB_REQ_DEBUGGER},
	};
	for (auto &c : cases) {
		int state = 0, r = -1;
		for (const char *k = c.keys; *k; k++)
			r = kdb_alt_break_step(*k, &state, c.gdb);
		EXPECT_EQ(r, c.result) << c.keys;
		if (r == KDB_REQ_DEBUGGER) {
			EXPECT_EQ(state, 0);
		}
	}
	// Control-C without the remote stub leaves the state alone.
	int state = 0;
	kdb_alt_break_step('\r', &state, false);
	kdb_alt_break_step(3, &state, false);
	EXPECT_EQ(state, '~');
}

TEST(Backtrace, Printable)
{
	vm_offset_t pcs[10];
	for (int i = 0; i < 10; i++)
		pcs[i] = 0xc0400000 + 0x100 * i;
	char buf[114];
	stack_trace_printable(buf, sizeof(buf), 10, pcs);
	std::string want = "{ ";
	for (int i = 0; i < 10; i++) {
		char a[16];
		snprintf(a, sizeof(a), "%p ", (void *)pcs[i]);
		want += a;
	}
	want += "}";
	EXPECT_EQ(std::string(buf), want);
	EXPECT_EQ(want.size(), 113u);

	pcs[2] = 0; // stops at the first 0
	stack_trace_printable(buf, sizeof(buf), 10, pcs);
	EXPECT_STREQ(buf, "{ 0xc0400000 0xc0400100 }");

	// Room for (len - 4) / 11 addresses.
	pcs[2] = 0xc0400200;
	stack_trace_printable(buf, 4 + 22 + 10, 10, pcs);
	EXPECT_STREQ(buf, "{ 0xc0400000 0xc0400100 }");
	strcpy(buf, "junk");
	stack_trace_printable(buf, 3, 10, pcs);
	EXPECT_STREQ(buf, "");
	strcpy(buf, "junk");
	stack_trace_printable(buf, sizeof(buf), 0, pcs);
	EXPECT_STREQ(buf, "");
	stack_trace_printable(nullptr, 100, 10, pcs); // nothing to write to
}

TEST(Backtrace, StackRecordsPrintNames)
{
	fake::reset();
	fake::symbols = {{"alpha", 0xc0401000, 0x40}, {"beta", 0xc0402000, 0x10}};
	struct stack *st = stack_create();
	for (int i = 0; i < STACK_MAX; i++)
		EXPECT_EQ(stack_put(st, 0xc0402004), 0);
	EXPECT_EQ(stack_put(st, 0xc0402004), -1);
	st->depth = 3;
	st->pcs[0] = 0xc0401010;
	st->pcs[1] = 0xc0402000;
	st->pcs[2] = 0x1000; // below every symbol
	fake::console.clear();
	stack_print(st);
	EXPECT_EQ(fake::console, "#0 0xc0401010 at alpha+0x10\n"
				 "#1 0xc0402000 at beta+0\n"
				 "#2 0x1000 at Unknown func+0\n");
	stack_destroy(st);
	fake::symbols.clear();
}

TEST(Profiling, ArcLimits)
{
	EXPECT_EQ(gmon_tolimit(1000), MINARCS);
	EXPECT_EQ(gmon_tolimit(4000000), MAXARCS);
	EXPECT_EQ(gmon_tolimit(100000), 2000);
	EXPECT_EQ(gmon_tolimit(2500), 50);
}

TEST(Profiling, ProfilScales)
{
	struct {
		uintptr_t pc;
		u_long off, scale, size;
		long want;
	} cases[] = {
	    // 0x10000: one 16-bit counter per 2 bytes of text.
	    {0x1000, 0x1000, 0x10000, 64, 0},
	    {0x1001, 0x1000, 0x10000, 64, 0},
	    {0x1002, 0x1000, 0x10000, 64, 2},
	    {0x103e, 0x1000, 0x10000, 64, 62},
	    {0x1040, 0x1000, 0x10000, 64, -1},  // past the buffer
	    {0x0fff, 0x1000, 0x10000, 64, -1},  // below the offset
	    // 0x8000: one counter per 4 bytes.
	    {0x1004, 0x1000, 0x8000, 64, 2},
	    {0x1006, 0x1000, 0x8000, 64, 2},
	    // A product beyond 32 bits.
	    {0xfffffffe, 0, 0x8000, 0xffffffff, 0x7ffffffe},
	};
	for (auto &c : cases)
		EXPECT_EQ(profil_offset(c.pc, c.off, c.scale, c.size), c.want)
		    << std::hex << c.pc << " " << c.scale;
}
