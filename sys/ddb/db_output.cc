// Debugger output: formatted printing on the console with line paging.

#include "ddb/ddb.h"
#include "sys/cons.h"
#include "sys/systm.h"

extern "C" {
int db_radix = 16;
int db_pager_quit;
int db_lines_per_page = 20;
}

static void (*db_page_callout)(void *);
static void *db_page_callout_arg;
static int db_maxlines;
static int db_newlines;

static void db_putc(int c, void *arg __unused)
{
	cnputc(c);
	if (c == '\n' && db_page_callout != nullptr && db_maxlines > 0 &&
	    ++db_newlines >= db_maxlines) {
		db_newlines = 0;
		db_page_callout(db_page_callout_arg);
	}
}

extern "C" int db_printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = kvprintf(fmt, db_putc, nullptr, db_radix, ap);
	va_end(ap);
	return n;
}

extern "C" void db_setup_paging(void (*callback)(void *), void *arg, int maxlines)
{
	db_page_callout = callback;
	db_page_callout_arg = arg;
	db_maxlines = maxlines;
	db_newlines = 0;
	db_pager_quit = 0;
}

// Asks before each further page: "q" or "x" ends the listing, a newline
// shows one more line, anything else a whole page.
extern "C" void db_simple_pager(void *arg __unused)
{
	db_page_callout = nullptr;
	cnputs("--More--\r");
	int c = cngetc();
	cnputs("          \r");
	if (c == 'q' || c == 'x' || c == 'Q' || c == 'X')
		db_pager_quit = 1;
	db_page_callout = db_simple_pager;
	db_maxlines = (c == '\r' || c == '\n') ? 1 : db_lines_per_page;
}
