// The debugger's instruction display, in its first form: the byte at the
// address, as data.

#include "ddb/ddb.h"

extern "C" db_addr_t db_disasm(db_addr_t loc, bool altfmt __unused)
{
	int byte = (int)db_get_value(loc, 1, false);
	db_printf(".byte\t0x%x\n", byte);
	return loc + 1;
}
