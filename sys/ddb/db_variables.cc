// Debugger variables: the settings, then the machine's registers
// (db_interface.cc), read and written through their access functions,
// and the "set" command.

#include "ddb/ddb.h"
#include "sys/libkern.h"

extern "C" {
// Keeps the debugger's named values and gives settings and registers one way to be read and
// written. A name is looked up in db_vars first and then in db_regs, so a setting hides a register
// of the same name. Lookup failures leave through db_error, which abandons the command.
db_expr_t db_radix = 16;
db_expr_t db_maxoff = 0x10000;

// A null function means the value is read and written straight through the pointer, so a new
// setting takes effect at once.
struct db_variable db_vars[] = {
	{"radix", &db_radix, nullptr},
	{"maxoff", &db_maxoff, nullptr},
	{"maxwidth", &db_max_width, nullptr},
	{"tabstops", &db_tab_stop_width, nullptr},
	{"lines", &db_lines_per_page, nullptr},
};
struct db_variable *db_evars = db_vars + nitems(db_vars);
}

// The variable named by the identifier just read.
static struct db_variable *db_var_named(struct db_variable *first,
					struct db_variable *last)
{
	for (struct db_variable *vp = first; vp < last; vp++)
		if (strcmp(db_tok_string, vp->name) == 0)
			return vp;
	return nullptr;
}

extern "C" int db_find_variable(struct db_variable **varp)
{
	if (db_read_token() == tIDENT) {
		struct db_variable *vp = db_var_named(db_vars, db_evars);
		if (vp == nullptr)
			vp = db_var_named(db_regs, db_eregs);
		if (vp != nullptr) {
			*varp = vp;
			return 1;
		}
	}
	db_error("Unknown variable\n");
}

extern "C" int db_read_variable(struct db_variable *vp, db_expr_t *valuep)
{
	// The access function's result is passed on: db_show_regs skips a register when it is 0.
	if (vp->fcn != nullptr)
		return vp->fcn(vp, valuep, DB_VAR_GET);
	*valuep = *vp->valuep;
	return 1;
}

extern "C" int db_write_variable(struct db_variable *vp, db_expr_t value)
{
	if (vp->fcn != nullptr)
		return vp->fcn(vp, &value, DB_VAR_SET);
	*vp->valuep = value;
	return 1;
}

extern "C" int db_get_variable(db_expr_t *valuep)
{
	struct db_variable *vp;
	if (!db_find_variable(&vp))
		return 0;
	return db_read_variable(vp, valuep);
}

extern "C" int db_set_variable(db_expr_t value)
{
	struct db_variable *vp;
	if (!db_find_variable(&vp))
		return 0;
	return db_write_variable(vp, value);
}

extern "C" void db_set_cmd(int addr __unused, int have_addr __unused,
			   int count __unused, const char *modif __unused)
{
	struct db_variable *vp;
	db_expr_t value;

	if (db_secure()) {
		db_printf("Error: set disabled in secure mode\n");
		// The rest of the line is dropped so that it is not read as another command.
		db_skip_to_eol();
		return;
	}
	if (db_read_token() != tDOLLAR)
		db_error("Unknown variable\n");
	db_find_variable(&vp);
	// The equals sign is optional; any other token is pushed back to begin the expression. The
	// number is read in the current radix: at 16, "set $radix=10" stores 16 again.
	int t = db_read_token();
	if (t != tEQ)
		db_unread_token(t);
	if (!db_expression(&value))
		db_error("No value\n");
	// The end of the line is checked before the write, so trailing text leaves the variable
	// unchanged.
	if (db_read_token() != tEOL)
		db_error("?\n");
	db_write_variable(vp, value);
}
