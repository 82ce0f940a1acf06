// Debugger output: one character sink that keeps the column, prints
// blanks only when something visible follows them, counts lines for the
// pager, and the printers that format into it or into the kernel log.

#include "ddb/ddb.h"
#include "sys/cons.h"
#include "sys/kdb.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
int db_output_position;     // the output column
int db_last_non_space;      // the column after the last visible character
db_expr_t db_tab_stop_width = 8;
db_expr_t db_max_width = 79;
int db_indent;
db_expr_t db_lines_per_page = 20;
int db_pager_quit;
int ddb_use_printf;
void (*do_db_putchar_log)(int c);
}

static void (*db_page_callout)(void *);
static void *db_page_callout_arg;
static int db_maxlines = -1;
static int db_newlines;

SYSCTL_INT(_debug, OID_AUTO, ddb_use_printf, CTLFLAG_RW, &ddb_use_printf, 0,
	   "use printf for all ddb output");

static int db_next_tab(int col)
{
	int w = db_tab_stop_width > 0 ? (int)db_tab_stop_width : 1;
	return (col + w) / w * w;
}

extern "C" void db_force_whitespace(void)
{
	int last = db_last_non_space;
	while (last < db_output_position) {
		int tab = db_next_tab(last);
		if (tab <= db_output_position) {
			while (last < tab) {
				cnputc(' ');
				last++;
			}
		} else {
			cnputc(' ');
			last++;
		}
	}
	db_last_non_space = db_output_position;
}

static void db_count_line(void)
{
	if (db_maxlines <= 0 || db_page_callout == nullptr)
		return;
	if (++db_newlines >= db_maxlines) {
		db_maxlines = -1;
		db_page_callout(db_page_callout_arg);
	}
}

extern "C" void db_putchar(int c)
{
	if (!kdb_active || ddb_use_printf) {
		printf("%c", c);
		if (kdb_active && (c == '\n' || c == '\r'))
			db_check_interrupt();
		if (kdb_active && c == '\n')
			db_count_line();
		return;
	}
	if (c == '\a') {
		cnputc(c);
	} else if (c == '\t') {
		db_output_position = db_next_tab(db_output_position);
	} else if (c == ' ') {
		db_output_position++;
	} else if (c == '\n' || c == '\r') {
		// Blanks before the end of a line are never sent.
		cnputc(c);
		db_output_position = 0;
		db_last_non_space = 0;
		db_check_interrupt();
		if (c == '\n')
			db_count_line();
	} else if (c > ' ' && c <= '~') {
		db_force_whitespace();
		cnputc(c);
		db_output_position++;
		db_last_non_space = db_output_position;
	}
}

static void db_putc(int c, void *arg __unused)
{
	if (do_db_putchar_log != nullptr)
		do_db_putchar_log(c);
	else
		db_putchar(c);
}

static void db_putc_console(int c, void *arg __unused)
{
	db_putchar(c);
}

static void db_print_indent(void)
{
	int i;
	for (i = db_indent; i >= 8; i -= 8)
		db_putchar('\t');
	while (--i >= 0)
		db_putchar(' ');
}

extern "C" int db_printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = kvprintf(fmt, db_putc, nullptr, (int)db_radix, ap);
	va_end(ap);
	return n;
}

extern "C" int db_iprintf(const char *fmt, ...)
{
	va_list ap;
	db_print_indent();
	va_start(ap, fmt);
	int n = kvprintf(fmt, db_putc_console, nullptr, (int)db_radix, ap);
	va_end(ap);
	return n;
}

extern "C" int db_printf_or_log(int level, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = level == 0 ? kvprintf(fmt, db_putc, nullptr, (int)db_radix, ap)
			   : logv(level, (int)db_radix, fmt, ap);
	va_end(ap);
	return n;
}

extern "C" int ddb_printf(int flags, const char *fmt, va_list ap)
{
	if (flags & 0xf) {
		db_print_indent();
		return kvprintf(fmt, db_putc_console, nullptr, (int)db_radix, ap);
	}
	if (flags > 255)
		return logv(flags >> 8, (int)db_radix, fmt, ap);
	return kvprintf(fmt, db_putc, nullptr, (int)db_radix, ap);
}

extern "C" int db_print_position(void)
{
	return db_output_position;
}

extern "C" void db_end_line(void)
{
	if (db_output_position >= db_max_width)
		db_printf("\n");
}

extern "C" void db_setup_paging(void (*callback)(void *), void *arg, int maxlines)
{
	db_page_callout = callback;
	db_page_callout_arg = arg;
	db_maxlines = maxlines;
	db_newlines = 0;
}

// Whether a listing has armed the pager for the command under way.
extern "C" int db_paging_armed(void)
{
	return db_page_callout != nullptr;
}

// arg: the listing's quit flag, or none (then q and x are ignored).
extern "C" void db_simple_pager(void *arg)
{
	int *quit = (int *)arg;
	int lines = 0;

	db_printf("--More--\r");
	while (lines == 0) {
		int c = cngetc();
		if (c == '\n' || c == '\r' || c == 'e' || c == 'j') {
			lines = 1;
		} else if (c == ' ' || c == 'f') {
			lines = imax((int)db_lines_per_page, 1);
		} else if (c == 'd') {
			lines = imax((int)db_lines_per_page / 2, 1);
		} else if ((c == 'q' || c == 'Q' || c == 'x' || c == 'X') &&
			   quit != nullptr) {
			*quit = 1;
			break;
		} else if (c == -1) {
			// Nothing will ever come: end the listing.
			if (quit != nullptr)
				*quit = 1;
			break;
		}
	}
	if (lines > 0)
		db_setup_paging(db_simple_pager, arg, lines);
	// Blanks are sent straight to the console: the sink would drop them
	// before the carriage return.
	cnputs("        \r");
}
