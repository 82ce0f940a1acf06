// Values in memory for the debugger: little-endian reads and writes of 1,
// 2, 4 or 8 bytes through the guarded byte copies; a fault abandons the
// command after one error line.

#include "ddb/ddb.h"
#include "sys/kdb.h"
#include "sys/systm.h"

// A value of this many bytes whose top bit is set has every higher bit
// set when read as signed.
static const u_int db_extend[] = {0, 0xFFFFFF80U, 0xFFFF8000U, 0xFF800000U};

extern "C" db_expr_t db_get_value(db_addr_t addr, int size, bool is_signed)
{
	unsigned char data[8];
	if (size < 1 || size > 8)
		size = 4;
	if (db_read_bytes(addr, (size_t)size, (char *)data) != 0) {
		db_printf("*** error reading from address %llx ***\n",
			  (unsigned long long)addr);
		db_error(nullptr);
	}
	u_int value = 0;
	for (int i = (size > 4 ? 4 : size) - 1; i >= 0; i--)
		value = (value << 8) | data[i];
	if (is_signed && size < 4 && (value & db_extend[size]) != 0)
		value |= db_extend[size];
	return (db_expr_t)value;
}

extern "C" void db_put_value(db_addr_t addr, int size, db_expr_t value)
{
	unsigned char data[8] = {};
	u_int v = (u_int)value;
	if (size < 1 || size > 8)
		size = 4;
	for (int i = 0; i < size && i < 4; i++) {
		data[i] = (unsigned char)v;
		v >>= 8;
	}
	if (db_write_bytes(addr, (size_t)size, (char *)data) != 0) {
		db_printf("*** error writing to address %llx ***\n",
			  (unsigned long long)addr);
		db_error(nullptr);
	}
}
