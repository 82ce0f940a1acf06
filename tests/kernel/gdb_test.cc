// The remote-debugger stub driven by the host's own gdb over the second
// serial port (tests/kernel/gdb_remote.py). Without that driver the case
// is skipped: nothing would answer the stub.

#include "dev/sio/siovar.h"
#include "gdb/gdb.h"
#include "sys/kdb.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
// Written by the remote debugger in the first session, refused in the
// second.
volatile int gdb_ktest_poke;
volatile int gdb_ktest_calls;

__attribute__((noinline)) int gdb_ktest_target(int x)
{
	__asm__ __volatile__("" : "+r"(x));
	gdb_ktest_calls = gdb_ktest_calls + 1;
	return x * 2 + 1;
}
}

KTEST(gdb_remote)
{
	if (ktest_getenv("ktest.gdb") == nullptr) {
		ktest_skip("no remote debugger on the second serial port");
		return;
	}
	// Booted with -g: the stub is the debugger and sio its port.
	KT_REQUIRE(gdb_cur != nullptr);
	KT_CHECK_STREQ(gdb_cur->gdb_name, "sio");
	KT_REQUIRE(kdb_dbbe != nullptr);
	KT_CHECK_STREQ(kdb_dbbe->dbbe_name, "gdb");
	// The compiled-in hints make sio0 both the console and the debug
	// port; the remote debugger gets the second UART to itself.
	u_int saved_port = siogdbiobase;
	siogdbiobase = 0x2f8;

	// First session: registers, memory, a write, a breakpoint here and
	// a detach, after which the in-kernel debugger is selected again.
	gdb_ktest_poke = 0;
	gdb_ktest_calls = 0;
	kdb_enter("gdb remote session");
	KT_CHECK_EQ(gdb_ktest_poke, 0x5eed);
	KT_CHECK_EQ(gdb_ktest_target(20), 41);   // stops at the breakpoint
	KT_CHECK_EQ(gdb_ktest_calls, 1);
	KT_CHECK(*(volatile uint8_t *)(uintptr_t)gdb_ktest_target != 0xcc);
	KT_CHECK_STREQ(kdb_dbbe->dbbe_name, "ddb");
	KT_CHECK_EQ(gdb_ktest_target(1), 3);

	// Second session at secure level 1 without a secure console: writes
	// and jumps are refused, reads go on.
	int saved_level = securelevel, saved_console = secureconsole;
	securelevel = 1;
	secureconsole = 0;
	KT_CHECK_EQ(kdb_dbbe_select("gdb"), 0);
	kdb_enter("gdb secure session");
	securelevel = saved_level;
	secureconsole = saved_console;
	KT_CHECK_EQ(gdb_ktest_poke, 0x5eed);
	KT_CHECK_EQ(gdb_ktest_calls, 2);
	KT_CHECK_STREQ(kdb_dbbe->dbbe_name, "ddb");
	siogdbiobase = saved_port;
}
