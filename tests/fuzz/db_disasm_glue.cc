// What the disassembler needs of the debugger, over a buffer: guarded
// reads (zero past the buffer, every address noted), printf with the
// debugger's radix conversion, and symbols as plain numbers.

#include "db_disasm_glue.h"

#include <cstdarg>
#include <cstdio>

#include "ddb/ddb.h"
#undef snprintf   // the kernel headers route it to their own

namespace disasm_glue {
const uint8_t *bytes;
size_t length;
uint32_t base;
std::string out;
uint32_t lowest, highest;
bool read_any;

uint32_t one(uint32_t addr, std::string *text)
{
	out.clear();
	read_any = false;
	uint32_t next = (uint32_t)db_disasm((db_addr_t)addr, false);
	*text = out;
	if (!text->empty() && text->back() == '\n')
		text->pop_back();
	return next;
}
} // namespace disasm_glue

using namespace disasm_glue;

extern "C" db_expr_t db_get_value(db_addr_t addr, int size, bool is_signed)
{
	uint32_t v = 0;
	for (int i = 0; i < size; i++) {
		uint32_t a = (uint32_t)addr + (uint32_t)i;
		if (!read_any || a < lowest)
			lowest = a;
		if (!read_any || a > highest)
			highest = a;
		read_any = true;
		uint32_t off = a - base;
		uint8_t b = off < length ? bytes[off] : 0;
		if (i < 4)
			v |= (uint32_t)b << (8 * i);
	}
	if (is_signed && size < 4) {
		uint32_t sign = 1u << (8 * size - 1);
		v = (v ^ sign) - sign;
	}
	return (db_expr_t)(int32_t)v;
}

// %r is the debugger's radix (16 here): signed with "+", "0x" with "#".
static void put_radix(long v, bool sharp, bool sign)
{
	char buf[32];
	unsigned long u = (unsigned long)(uint32_t)v;
	bool neg = false;
	if (sign && (int32_t)v < 0) {
		neg = true;
		u = (unsigned long)(-(int64_t)(int32_t)v);
	}
	snprintf(buf, sizeof(buf), "%s%s%lx", neg ? "-" : "", sharp && u != 0 ? "0x" : "", u);
	out += buf;
}

extern "C" int db_printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	for (const char *p = fmt; *p; p++) {
		if (*p != '%') {
			out += *p;
			continue;
		}
		bool sharp = false, sign = false, lng = false;
		for (p++;; p++) {
			if (*p == '#')
				sharp = true;
			else if (*p == '+')
				sign = true;
			else if (*p == 'l')
				lng = true;
			else
				break;
		}
		char buf[64];
		switch (*p) {
		case '%':
			out += '%';
			break;
		case 's':
			out += va_arg(ap, const char *);
			break;
		case 'd':
			snprintf(buf, sizeof(buf), "%ld", lng ? va_arg(ap, long) : (long)va_arg(ap, int));
			out += buf;
			break;
		case 'x':
			snprintf(buf, sizeof(buf), "%s%lx", sharp ? "0x" : "",
				 lng ? va_arg(ap, unsigned long) : (unsigned long)va_arg(ap, unsigned));
			out += buf;
			break;
		case 'r':
			put_radix(lng ? va_arg(ap, long) : (long)va_arg(ap, int), sharp, sign);
			break;
		default:
			out += '?';
			break;
		}
		if (*p == '\0')
			break;
	}
	va_end(ap);
	return 0;
}

// Small numbers signed, addresses as unsigned numbers.
extern "C" void db_printsym(db_expr_t off, db_strategy_t)
{
	if (off >= -0x400001L)
		put_radix(off, true, true);
	else
		put_radix(off, true, false);
}
