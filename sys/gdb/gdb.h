#pragma once
// The remote-debugger stub's debug ports. A port driver places its record
// in the linker set gdb_dbgport_set with GDB_DBGPORT; gdb_init probes every
// record at start-up and keeps the best one in gdb_cur.

#include "sys/types.h"
#include "sys/linker_set.h"

typedef int gdb_checkc_f(void);   // the next byte, or -1 when none waits
typedef int gdb_getc_f(void);     // the next byte, waiting for it
typedef void gdb_init_f(void);
typedef int gdb_probe_f(void);    // priority: 0 or more usable, -1 not
typedef void gdb_putc_f(int c);
typedef void gdb_term_f(void);

struct gdb_dbgport {
	const char *gdb_name;
	gdb_checkc_f *gdb_checkc;
	gdb_getc_f *gdb_getc;
	gdb_init_f *gdb_init;
	gdb_probe_f *gdb_probe;
	gdb_putc_f *gdb_putc;
	gdb_term_f *gdb_term;
	int gdb_active;   // 0 when its probe answered 0 or more, else -1
};
static_assert(sizeof(void *) != 4 || sizeof(struct gdb_dbgport) == 32);

// GDB_DBGPORT(sio, probe, init, term, checkc, getc, putc) defines
// sio_gdb_dbgport and enters it in the set.
#define GDB_DBGPORT(name, probe, init, term, checkc, getc, putc)              \
	struct gdb_dbgport name##_gdb_dbgport = {#name, checkc, getc, init,   \
						 probe, putc, term, 0};       \
	DATA_SET(gdb_dbgport_set, name##_gdb_dbgport)

__BEGIN_DECLS
extern struct gdb_dbgport *gdb_cur;   // the chosen port, or none
int gdb_init(void);
int gdb_trap(int type, int code);
__END_DECLS
