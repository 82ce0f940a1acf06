#pragma once
// Remote-debugger ports: each serial or other channel the stub can talk
// over is a record in the linker set gdb_dbgport_set.

#include "sys/linker_set.h"

typedef int gdb_checkc_f(void);
typedef int gdb_getc_f(void);
typedef void gdb_init_f(void);
typedef int gdb_probe_f(void);
typedef void gdb_putc_f(int);
typedef void gdb_term_f(void);

struct gdb_dbgport {
	const char *gdb_name;
	gdb_checkc_f *gdb_checkc;
	gdb_getc_f *gdb_getc;
	gdb_init_f *gdb_init;
	gdb_probe_f *gdb_probe;
	gdb_putc_f *gdb_putc;
	gdb_term_f *gdb_term;
	int gdb_active;     // 0 when its probe answered 0 or more, else -1
};

#define GDB_DBGPORT(name, probe, init, term, checkc, getc, putc)               \
	static struct gdb_dbgport name##_gdb_dbgport = {                       \
	    #name, checkc, getc, init, probe, putc, term, 0};                  \
	DATA_SET(gdb_dbgport_set, name##_gdb_dbgport)
