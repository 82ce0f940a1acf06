// The debugger's line editor, lexer, expressions and "set" under
// libFuzzer: the input is typed on the console, line after line; each
// line is parsed as expressions (or a "set" when it starts so) with
// db_error as a long jump back here. A line never exceeds its buffer and
// always ends with its end-of-line character and a zero.

#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ddb/ddb.h"

static const uint8_t *in_p, *in_end;
static jmp_buf err_jb;

extern "C" {
db_addr_t db_dot, db_last_addr, db_prev, db_next;
db_expr_t db_max_width = 79, db_tab_stop_width = 8, db_lines_per_page = 20;
static db_expr_t fake_reg_value;
struct db_variable db_regs[] = {{"eax", &fake_reg_value, nullptr}};
struct db_variable *db_eregs = db_regs + 1;

int cngetc(void)
{
	return in_p < in_end ? *in_p++ : -1;
}
void cnputc(int c __unused) {}
void db_force_whitespace(void) {}
int db_printf(const char *fmt __unused, ...) { return 0; }
int db_secure(void) { return 0; }

void db_error(const char *s __unused)
{
	db_flush_lex();
	longjmp(err_jb, 1);
}

int db_value_of_name(const char *name, db_expr_t *valuep)
{
	if (strcmp(name, "sym") != 0)
		return 0;
	*valuep = 0x1000;
	return 1;
}

db_expr_t db_get_value(db_addr_t addr, int size __unused, bool is_signed __unused)
{
	if (addr != 0x1000)
		db_error("*** error reading ***\n");
	return 0x42;
}
}

static void parse_line(void)
{
	int t = db_read_token();
	if (t == tIDENT && strcmp(db_tok_string, "set") == 0) {
		db_set_cmd(0, 0, 0, "");
		return;
	}
	db_unread_token(t);
	for (int i = 0; i < 64; i++) {
		db_expr_t v;
		if (!db_expression(&v)) {
			t = db_read_token();
			if (t == tEOL || t == tEOF)
				return;
		}
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	in_p = data;
	in_end = data + size;
	db_radix = 16;
	for (int lines = 0; lines < 16 && in_p < in_end; lines++) {
		int len = db_read_line();
		if (len < 1 || len > DB_MAXLINE - 1)
			abort();
		if (db_line[len] != '\0' ||
		    (db_line[len - 1] != '\r' && db_line[len - 1] != '\n'))
			abort();
		if (setjmp(err_jb) == 0)
			parse_line();
		if (db_radix < 2 || db_radix > 36)
			db_radix = 16;   // a set $radix outside what numbers use
	}
	return 0;
}
