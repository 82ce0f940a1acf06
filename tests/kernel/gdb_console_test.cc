// The remote debugger on the port the compiled-in hints give it: sio0,
// the console's own line (flags 0x90). tests/kernel/gdb_console.py hands
// the console line to the host's gdb at the stop; without it the case is
// skipped.

#include "dev/sio/siovar.h"
#include "gdb/gdb.h"
#include "sys/kdb.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/systm.h"

extern "C" {
volatile int gdb_console_poke;
}

KTEST(gdb_console)
{
	if (ktest_getenv("ktest.gdbcons") == nullptr) {
		ktest_skip("needs tests/kernel/gdb_console.py at the console");
		return;
	}
	KT_CHECK_EQ(siogdbiobase, 0x3f8u);
	KT_CHECK_EQ(siogdbiobase, siocniobase);
	KT_REQUIRE(gdb_cur != nullptr);
	KT_REQUIRE(kdb_dbbe != nullptr);
	KT_CHECK_STREQ(kdb_dbbe->dbbe_name, "gdb");
	gdb_console_poke = 0;
	kdb_enter("gdb console session");
	KT_CHECK_EQ(gdb_console_poke, 0x600d);
	KT_CHECK_STREQ(kdb_dbbe->dbbe_name, "ddb");
}
