// The value commands of the debugger: print, examine, search and write,
// and the location-and-instruction line.

#include "ddb/ddb.h"
#include "sys/libkern.h"

// Carries out the debugger's value commands, reading memory through db_get_value and storing
// through db_put_value. The command entry points turn parsed arguments, or tokens still waiting on
// the line, into an address, a size and a count; db_examine and db_search then walk memory from
// there. Position is shared through globals: db_prev marks an address just handled and db_next the
// one to continue from. Search and write fetch their own operands, so they must use up or flush
// the rest of the line before returning. The two formats kept here outlive a command, so one
// without a modifier repeats the last.
static char db_examine_format[TOK_STRING_SIZE] = "x";
static char db_print_format = 'x';

extern "C" void db_examine_cmd(int addr, int have_addr __unused, int count,
			       const char *modif)
{
	if (modif[0] != '\0')
		strlcpy(db_examine_format, modif, sizeof(db_examine_format));
	// -1 stands for no count given. A count of 0 goes through unchanged: nothing is printed, but
	// db_next still becomes addr.
	if (count == -1)
		count = 1;
	db_examine((db_addr_t)addr, db_examine_format, count);
}

static void db_print_char(int c)
{
	// Without the mask a negative value would print more than three octal digits; 0x0a comes out
	// as \012.
	c &= 0xff;
	if (c >= ' ' && c <= '~')
		db_printf("%c", c);
	else
		db_printf("\\%03o", c);
}

// One item of format character c at addr; answers the address after it.
static db_addr_t db_examine_item(db_addr_t addr, int c, int size)
{
	int width = size * 4;
	db_expr_t value;
	switch (c) {
	case 'r':
		value = db_get_value(addr, size, true);
		db_printf("%+-*lr", width, value);
		break;
	case 'x':
		value = db_get_value(addr, size, false);
		db_printf("%-*lx", width, value);
		break;
	case 'z':
		value = db_get_value(addr, size, true);
		db_printf("%-*ly", width, value);
		break;
	case 'd':
		value = db_get_value(addr, size, true);
		db_printf("%-*ld", width, value);
		break;
	case 'u':
		value = db_get_value(addr, size, false);
		db_printf("%-*lu", width, value);
		break;
	case 'o':
		value = db_get_value(addr, size, false);
		db_printf("%-*lo", width, value);
		break;
	case 'c':
		db_print_char((int)db_get_value(addr, 1, false));
		return addr + 1;
	case 's':
		for (;;) {
			value = db_get_value(addr, 1, false);
			// Stepping before the zero test puts the answer past the terminator: "ab" at 0x100
			// answers 0x103.
			addr++;
			if (value == 0)
				break;
			db_print_char((int)value);
		}
		return addr;
	case 'i':
		return db_disasm(addr, false);
	case 'I':
		return db_disasm(addr, true);
	default:
		return addr;
	}
	return addr + (db_addr_t)size;
}

extern "C" void db_examine(db_addr_t addr, const char *fmt, int count)
{
	while (--count >= 0 && !db_pager_quit) {
		// The size returns to 4 on each repetition, then holds from letter to letter: "bxx" with a
		// count of 2 dumps four single bytes.
		int size = 4;
		for (const char *fp = fmt; *fp != '\0'; fp++) {
			int c = (u_char)*fp;
			if (c == 'b' || c == 'h' || c == 'l' || c == 'g') {
				size = c == 'b' ? 1 : c == 'h' ? 2 : c == 'l' ? 4 : 8;
				continue;
			}
			// Prints a label and uses up no memory. The column is then no longer 0, so the next
			// item skips its own label and shares the line.
			if (c == 'a') {
				if (db_print_position() != 0)
					db_printf("\n");
				db_prev = addr;
				db_printsym((db_expr_t)addr, DB_STGY_ANY);
				db_printf(":\t");
				size = 4;
				continue;
			}
			if (db_print_position() == 0) {
				db_printsym((db_expr_t)addr, DB_STGY_ANY);
				db_printf(":\t");
				db_prev = addr;
			}
			addr = db_examine_item(addr, c, size);
			if (db_print_position() != 0)
				db_end_line();
		}
	}
	db_next = addr;
}

extern "C" void db_print_cmd(int addr, int have_addr __unused, int count __unused,
			     const char *modif)
{
	db_expr_t value = addr;
	if (modif[0] != '\0')
		db_print_format = modif[0];
	switch (db_print_format) {
	case 'a': db_printsym(value, DB_STGY_ANY); break;
	case 'r': db_printf("%+11lr", value); break;
	case 'x': db_printf("%8lx", value); break;
	case 'z': db_printf("%8ly", value); break;
	case 'd': db_printf("%11ld", value); break;
	case 'u': db_printf("%11lu", value); break;
	case 'o': db_printf("%16lo", value); break;
	case 'c': db_print_char((int)value); break;
	default: break;
	}
	db_printf("\n");
}

extern "C" void db_print_loc_and_inst(db_addr_t loc)
{
	db_printsym((db_expr_t)loc, DB_STGY_PROC);
	db_printf(":\t");
	(void)db_disasm(loc, false);
}

// search[/bhl] address value [mask] [,count]
extern "C" void db_search_cmd(int daddr __unused, int have_addr __unused,
			      int dcount __unused, const char *modif __unused)
{
	// An omitted mask or count keeps its -1: all bits are compared, and the count turns into
	// 4294967295 in db_search's unsigned parameter, in effect no limit.
	db_expr_t addr, value, mask = -1, count = -1;
	int size = 4;
	// A search refused for its syntax leaves dot where it was.
	db_prev = db_dot;
	int t = db_read_token();
	if (t == tSLASH) {
		t = db_read_token();
		if (t != tIDENT) {
			db_printf("Bad modifier\n");
			db_flush_lex();
			return;
		}
		if (strcmp(db_tok_string, "b") == 0)
			size = 1;
		else if (strcmp(db_tok_string, "h") == 0)
			size = 2;
		else if (strcmp(db_tok_string, "l") == 0)
			size = 4;
		else {
			db_printf("Bad modifier\n");
			db_flush_lex();
			return;
		}
	} else {
		db_unread_token(t);
	}
	if (!db_expression(&addr)) {
		db_printf("Address missing\n");
		db_flush_lex();
		return;
	}
	if (!db_expression(&value)) {
		db_printf("Value missing\n");
		db_flush_lex();
		return;
	}
	(void)db_expression(&mask);
	t = db_read_token();
	if (t == tCOMMA) {
		if (!db_expression(&count)) {
			db_printf("Count missing\n");
			db_flush_lex();
			return;
		}
	} else {
		db_unread_token(t);
	}
	db_skip_to_eol();
	db_search((db_addr_t)addr, size, value, mask, (unsigned int)count);
}

extern "C" void db_search(db_addr_t addr, int size, db_expr_t value, db_expr_t mask,
			  unsigned int count)
{
	while (count-- != 0) {
		db_prev = addr;
		// Only the memory side is masked, so value may have no bits outside mask: with mask 0xf0,
		// a byte 0x35 is found by 0x30 but never by 0x35.
		if ((db_get_value(addr, size, false) & mask) == value)
			break;
		addr += (db_addr_t)size;
	}
	// After a match this is the matching address itself; when the count runs out it is one item
	// beyond the last compared.
	db_next = addr;
}

extern "C" void db_write_cmd(int address, int have_addr __unused, int count __unused,
			     const char *modif)
{
	db_addr_t addr = (db_addr_t)address;
	db_expr_t new_value;
	int size;
	bool wrote = false;

	// Dot stays at the address given when nothing is written there: a
	// stale one would take the next "w ." elsewhere.
	db_prev = addr;
	if (db_secure()) {
		db_printf("Error: write disabled in secure mode\n");
		db_skip_to_eol();
		return;
	}
	switch (modif[0]) {
	case '\0':
	case 'l': size = 4; break;
	case 'b': size = 1; break;
	case 'h': size = 2; break;
	default:
		db_printf("Unknown size\n");
		db_skip_to_eol();
		return;
	}
	// Each expression fills the next item: halfwords 1 2 3 at 0x100 go to 0x100, 0x102 and 0x104,
	// leaving db_next at 0x106. Expressions are greedy, so "1 -2" is the single value -1.
	while (db_expression(&new_value)) {
		db_expr_t old_value = db_get_value(addr, size, false);
		db_printsym((db_expr_t)addr, DB_STGY_ANY);
		db_printf("\t\t%#8lr\t=\t%#8lr\n", old_value, new_value);
		db_put_value(addr, size, new_value);
		db_prev = addr;
		addr += (db_addr_t)size;
		wrote = true;
	}
	if (!wrote)
		db_printf("Nothing written.\n");
	db_next = addr;
	db_skip_to_eol();
}
