#pragma once
// In-kernel debugger interfaces: the command records and the tables the
// linker gathers, output and paging, the lexer and expressions, memory
// access and the symbol layer.

#include "sys/types.h"
#include "sys/linker_set.h"

typedef long db_expr_t;            // a value of an expression, 32 bits
typedef vm_offset_t db_addr_t;     // an address in the kernel's map

typedef void db_cmdfcn_t(int addr, int have_addr, int count, const char *modif);

struct command {
	const char *name;
	db_cmdfcn_t *fcn;
	int flag;
	struct command *more;   // a sub-table ending with a nameless entry
};

// Command flags.
#define CS_OWN 0x1       // the command parses its own arguments
#define CS_MORE 0x2      // standard syntax, the rest of the line is its own
#define CS_SET_DOT 0x100 // afterwards dot is the last address displayed

#define _DB_SET(set, name, func)                                               \
	extern "C" db_cmdfcn_t func;                                           \
	static struct command func##_cmd = {#name, func, 0, nullptr};          \
	DATA_SET(set, func##_cmd);                                             \
	extern "C" void func(int addr __unused, int have_addr __unused,        \
			     int count __unused, const char *modif __unused)

// DB_SHOW_COMMAND(pcpu, db_show_pcpu) { ... } defines "show pcpu".
#define DB_SHOW_COMMAND(name, func) _DB_SET(db_show_cmd_set, name, func)
#define DB_COMMAND(name, func) _DB_SET(db_cmd_set, name, func)

// Tokens of the lexer.
#define tEOF (-1)
#define tEOL 1
#define tNUMBER 2
#define tIDENT 3
#define tPLUS 4
#define tMINUS 5
#define tDOT 6
#define tSTAR 7
#define tSLASH 8
#define tEQ 9
#define tLPAREN 10
#define tRPAREN 11
#define tPCT 12
#define tHASH 13
#define tCOMMA 14
#define tDITTO 15
#define tDOLLAR 16
#define tEXCL 17
#define tSHIFT_L 18
#define tSHIFT_R 19
#define tDOTDOT 20

#define DB_MAXLINE 120         // the line buffer, with end of line and zero
#define TOK_STRING_SIZE 120

// Variables: settings and registers.
struct db_variable;
typedef int db_varfcn_t(struct db_variable *vp, db_expr_t *valuep, int op);
struct db_variable {
	const char *name;
	db_expr_t *valuep;   // the value, or for a register its frame offset
	db_varfcn_t *fcn;    // access function, or none
};
#define DB_VAR_GET 0
#define DB_VAR_SET 1

// Symbol search strategies.
typedef int db_strategy_t;
#define DB_STGY_ANY 0
#define DB_STGY_XTRN 1
#define DB_STGY_PROC 2

typedef struct {
	const char *name;
	char *start;     // the table's symbols, or none
	char *end;
	char *private_;  // its strings
} db_symtab_t;
typedef const void *c_db_sym_t;
#define C_DB_SYM_NULL ((c_db_sym_t)0)
#define MAXNOSYMTABS 3

__BEGIN_DECLS
// Settings.
extern db_expr_t db_radix;          // radix of the debugger's numbers
extern db_expr_t db_maxoff;         // farthest offset printed from a symbol
extern db_expr_t db_max_width;
extern db_expr_t db_tab_stop_width;
extern db_expr_t db_lines_per_page;
extern int db_pager_quit;           // the quit flag of the shown listings
extern int db_indent;
extern int ddb_use_printf;
extern void (*do_db_putchar_log)(int c);
extern struct db_variable db_vars[], *db_evars;
extern struct db_variable db_regs[], *db_eregs;

// Addresses the command parser keeps.
extern db_addr_t db_dot, db_last_addr, db_prev, db_next;
extern int db_cmd_loop_done;
extern struct command *db_last_command;
extern struct command db_command_table[], db_show_cmds[], db_show_all_cmds[];

// Lexer.
extern char db_line[DB_MAXLINE];
extern db_expr_t db_tok_number;
extern char db_tok_string[TOK_STRING_SIZE];

// Symbol tables.
extern db_symtab_t db_symtabs[MAXNOSYMTABS];
extern int db_nsymtab;

// Output.
void db_putchar(int c);
int db_printf(const char *fmt, ...);   // also %r and %y
int db_iprintf(const char *fmt, ...);
int db_printf_or_log(int level, const char *fmt, ...);
int ddb_printf(int flags, const char *fmt, va_list ap);
int db_print_position(void);
void db_end_line(void);
void db_force_whitespace(void);
void db_setup_paging(void (*callback)(void *), void *arg, int maxlines);
int db_paging_armed(void);
void db_simple_pager(void *arg);
void db_check_interrupt(void);

// Input, lexer and expressions.
int db_readline(char *lstart, int lsize);
int db_read_line(void);
void db_flush_lex(void);
int db_read_token(void);
void db_unread_token(int t);
void db_skip_to_eol(void);
int db_expression(db_expr_t *valuep);
int db_read_variable(struct db_variable *vp, db_expr_t *valuep);
int db_write_variable(struct db_variable *vp, db_expr_t value);
int db_find_variable(struct db_variable **varp);
int db_get_variable(db_expr_t *valuep);
int db_set_variable(db_expr_t value);
void db_set_cmd(int addr, int have_addr, int count, const char *modif);
void db_error(const char *s) __dead2;

// Commands and the loop.
void db_command_loop(void);
void db_command(struct command **last_cmdp, struct command *cmd_table,
		struct command **aux_start, struct command **aux_end);
int db_cmd_search(const char *name, struct command *table,
		  struct command **aux_start, struct command **aux_end,
		  struct command **cmdp);
void db_cmd_list(struct command *table, struct command **aux_start,
		 struct command **aux_end);
int db_secure(void);

// Memory.
int db_read_bytes(vm_offset_t addr, size_t size, char *data);
int db_write_bytes(vm_offset_t addr, size_t size, char *data);
db_expr_t db_get_value(db_addr_t addr, int size, bool is_signed);
void db_put_value(db_addr_t addr, int size, db_expr_t value);
void db_examine(db_addr_t addr, const char *fmt, int count);
void db_search(db_addr_t addr, int size, db_expr_t value, db_expr_t mask,
	       unsigned int count);
void db_print_loc_and_inst(db_addr_t loc);
db_addr_t db_disasm(db_addr_t loc, bool altfmt);

// Symbols.
void db_add_symbol_table(char *start, char *end, const char *name, char *ref);
c_db_sym_t db_search_symbol(db_addr_t val, db_strategy_t strategy,
			    db_expr_t *offp);
void db_symbol_values(c_db_sym_t sym, const char **namep, db_expr_t *valuep);
// name, or its source form ("_ZL3fooi" -> "foo") in buf of len bytes.
const char *db_source_name(const char *name, char *buf, size_t len);
c_db_sym_t db_lookup(const char *symstr);
int db_value_of_name(const char *name, db_expr_t *valuep);
void db_printsym(db_expr_t off, db_strategy_t strategy = DB_STGY_ANY);
void db_print_or_log_sym(db_expr_t off, db_strategy_t strategy, int level);
int db_eqname(const char *src, const char *dst, int c);
int db_sym_numargs(c_db_sym_t sym, int *nargp, char **argnames);
int db_line_at_pc(c_db_sym_t sym, char **filename, int *linenum, db_expr_t pc);
c_db_sym_t X_db_lookup(db_symtab_t *stab, const char *symstr);
c_db_sym_t X_db_search_symbol(db_symtab_t *symtab, db_addr_t off,
			      db_strategy_t strategy, db_expr_t *diffp);
void X_db_symbol_values(db_symtab_t *symtab, c_db_sym_t sym, const char **namep,
			db_expr_t *valuep);
int X_db_sym_numargs(db_symtab_t *symtab, c_db_sym_t sym, int *nargp,
		     char **argnames);
int X_db_line_at_pc(db_symtab_t *symtab, c_db_sym_t sym, char **file,
		    int *line, db_expr_t off);

// Threads and registers.
struct thread;
struct proc;
struct pcpu;
void db_print_thread(void);
void dumpthread(struct proc *p, struct thread *td);
void db_show_mdpcpu(struct pcpu *pc);
db_addr_t db_pc(void);   // the selected thread's program counter

// The back-end.
int db_init(void);
void db_trace_self(void);
int db_trap(int type, int code);
int db_brkpnt(const char *where, int set);

// Run control, breakpoints and traces.
extern int db_inst_count, db_load_count, db_store_count;
int db_stop_at_pc(int *is_breakpoint);
void db_restart_at_pc(int watchpt);
void db_run_stop_now(void);
void db_set_breakpoints(void);
void db_set_breakpoints_but(db_addr_t addr);
void db_clear_breakpoints(void);
struct db_breakpoint *db_find_breakpoint_here(db_addr_t addr);
int db_set_breakpoint(db_addr_t addr, int count);
int db_breakpoint_hit_count(struct db_breakpoint *bkpt);
int db_delete_breakpoint(db_addr_t addr);
struct vm_map;
int db_set_watchpoint(struct vm_map *map, db_addr_t addr, vm_size_t size);
int db_delete_watchpoint(struct vm_map *map, db_addr_t addr);
void db_set_watchpoints(void);
void db_clear_watchpoints(void);
int db_watch_hit(void);
int db_watch_hit_after(void);
void db_listwatch_cmd(int addr, int have_addr, int count, const char *modif);
void db_listbreak_cmd(int addr, int have_addr, int count, const char *modif);

// The machine layer's watchpoints: the debug registers of this processor.
struct dbreg;
int db_md_set_watchpoint(db_expr_t addr, db_expr_t size);
int db_md_clr_watchpoint(db_expr_t addr, db_expr_t size);
void db_md_list_watchpoints(void);
int db_md_watch_hit(void);
int i386_set_watch(int watchnum, unsigned int watchaddr, int size, int access,
		   struct dbreg *d);
int i386_clr_watch(int watchnum, struct dbreg *d);
const char *watchtype_str(int type);

// Traces.
struct trapframe;
int db_trace_thread(struct thread *td, int count);
int db_backtrace(struct thread *td, struct trapframe *tf, db_addr_t frame,
		 db_addr_t pc, int count, int level);
void db_nextframe(db_addr_t *fp, db_addr_t *ip, struct thread *td, int level);
int db_numargs(db_addr_t frame);
void db_print_stack_entry(const char *name, int narg, char **argnp,
			  db_addr_t argp, db_addr_t callpc, int level);
void db_trace_self_uselog(int count, int level);
void decode_syscall(int number, struct thread *td);
int db_log_stack_trace_cmd(char *msg);
int db_log_stktrc(const char *msg);
void db_putchar_log(int c);
extern int log_panic_trace;
__END_DECLS
