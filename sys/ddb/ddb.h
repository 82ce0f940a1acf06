#pragma once
// In-kernel debugger interfaces used by other subsystems: output, paging
// and the command tables gathered by the linker.

#include "sys/types.h"
#include "sys/linker_set.h"

typedef void db_cmdfcn_t(int addr, int have_addr, int count, const char *modif);

struct command {
	const char *name;
	db_cmdfcn_t *fcn;
	int flag;
	struct command *more;
};

#define _DB_SET(set, name, func)                                               \
	extern "C" db_cmdfcn_t func;                                           \
	static struct command func##_cmd = {#name, func, 0, nullptr};          \
	DATA_SET(set, func##_cmd);                                             \
	extern "C" void func(int addr __unused, int have_addr __unused,        \
			     int count __unused, const char *modif __unused)

// DB_SHOW_COMMAND(pcpu, db_show_pcpu) { ... } defines "show pcpu".
#define DB_SHOW_COMMAND(name, func) _DB_SET(db_show_cmd_set, name, func)
#define DB_COMMAND(name, func) _DB_SET(db_cmd_set, name, func)

__BEGIN_DECLS
extern int db_radix;          // radix of the debugger's numbers
extern int db_pager_quit;     // set by the pager when the user quits a listing
extern int db_lines_per_page;

int db_printf(const char *fmt, ...) __printflike(1, 2);
void db_setup_paging(void (*callback)(void *), void *arg, int maxlines);
void db_simple_pager(void *arg);
void db_printsym(vm_offset_t addr);
int db_init(void);
void db_trace_self(void);
int db_trap(int type, int code);
int db_brkpnt(const char *where, int set);
__END_DECLS
