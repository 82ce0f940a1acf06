// Debugger expressions over 32-bit values: shifts bind loosest, then
// addition, then multiplication (whose right operand is a term), unary
// minus and indirection, and the terms.

#include "ddb/ddb.h"

// Arithmetic wraps at 32 bits, as the machine's does.
static db_expr_t wrap(u_long v)
{
	// Callers compute in unsigned, where overflow is defined, and convert back here: 0x7fffffff +
	// 1 becomes the most negative value.
	return (db_expr_t)v;
}

static bool db_term(db_expr_t *valuep)
{
	int t = db_read_token();
	switch (t) {
	case tIDENT:
		// This and the other error calls count on db_error not returning; otherwise *valuep would
		// be used unset.
		if (!db_value_of_name(db_tok_string, valuep))
			db_error("Symbol not found\n");
		return true;
	case tNUMBER:
		*valuep = db_tok_number;
		return true;
	case tDOT:
		*valuep = (db_expr_t)db_dot;
		return true;
	case tDOTDOT:
		*valuep = (db_expr_t)db_prev;
		return true;
	// Reached only where an operand is expected; after an operand db_add_expr takes the plus as
	// addition. So "+ + 4" is db_next plus 4.
	case tPLUS:
		*valuep = (db_expr_t)db_next;
		return true;
	case tDITTO:
		*valuep = (db_expr_t)db_last_addr;
		return true;
	case tDOLLAR:
		return db_get_variable(valuep) != 0;
	case tLPAREN:
		if (!db_expression(valuep))
			db_error("Syntax error\n");
		if (db_read_token() != tRPAREN)
			db_error("Syntax error\n");
		return true;
	default:
		// The token is left for the caller, which is how a list of expressions finds its end.
		db_unread_token(t);
		return false;
	}
}

static bool db_unary(db_expr_t *valuep)
{
	int t = db_read_token();
	if (t == tMINUS) {
		if (!db_unary(valuep))
			db_error("Syntax error\n");
		*valuep = wrap(0 - (u_long)*valuep);
		return true;
	}
	// Indirection binds tighter than any binary operator: "*a+4" loads the word at a and adds 4,
	// while "*(a+4)" loads from a+4.
	if (t == tSTAR) {
		if (!db_unary(valuep))
			db_error("Syntax error\n");
		*valuep = db_get_value((db_addr_t)*valuep, 4, false);
		return true;
	}
	db_unread_token(t);
	return db_term(valuep);
}

// Division as the machine's signed divide, except that the one quotient
// it cannot represent wraps instead of faulting.
static db_expr_t db_div(db_expr_t a, db_expr_t b)
{
	// Negating the most negative value wraps back to itself, where a real divide by -1 would
	// fault. db_mod answers 0 for the same divisor.
	if (b == -1)
		return wrap(0 - (u_long)a);
	return a / b;
}

static db_expr_t db_mod(db_expr_t a, db_expr_t b)
{
	return b == -1 ? 0 : a % b;
}

static bool db_mult_expr(db_expr_t *valuep)
{
	db_expr_t lhs, rhs;
	if (!db_unary(&lhs))
		return false;
	int t = db_read_token();
	while (t == tSTAR || t == tSLASH || t == tPCT || t == tHASH) {
		if (!db_term(&rhs))
			db_error("Syntax error\n");
		if (t == tSTAR) {
			lhs = wrap((u_long)lhs * (u_long)rhs);
		} else {
			if (rhs == 0)
				db_error("Divide by 0\n");
			// For '#', lhs 10 and rhs 8 give (10 + 8 - 1) / 8 = 2, then 2 * 8 = 16; an exact 16
			// stays 16.
			if (t == tSLASH)
				lhs = db_div(lhs, rhs);
			else if (t == tPCT)
				lhs = db_mod(lhs, rhs);
			else // rounded up to a multiple of rhs
				lhs = wrap((u_long)db_div(wrap((u_long)lhs + (u_long)rhs - 1), rhs) *
					   (u_long)rhs);
		}
		t = db_read_token();
	}
	// Each level reads one token too many and puts it back for the next looser level. The lexer
	// has a single slot, so two tokens can't be returned in a row.
	db_unread_token(t);
	*valuep = lhs;
	return true;
}

static bool db_add_expr(db_expr_t *valuep)
{
	db_expr_t lhs, rhs;
	if (!db_mult_expr(&lhs))
		return false;
	int t = db_read_token();
	while (t == tPLUS || t == tMINUS) {
		if (!db_mult_expr(&rhs))
			db_error("Syntax error\n");
		lhs = t == tPLUS ? wrap((u_long)lhs + (u_long)rhs)
				 : wrap((u_long)lhs - (u_long)rhs);
		t = db_read_token();
	}
	db_unread_token(t);
	*valuep = lhs;
	return true;
}

static bool db_shift_expr(db_expr_t *valuep)
{
	db_expr_t lhs, rhs;
	if (!db_add_expr(&lhs))
		return false;
	int t = db_read_token();
	while (t == tSHIFT_L || t == tSHIFT_R) {
		if (!db_add_expr(&rhs))
			db_error("Syntax error\n");
		if (rhs < 0)
			db_error("Negative shift amount\n");
		// Only the low five bits count, so a shift by 33 shifts by 1. The right shift is unsigned:
		// -1 >> 28 is 15.
		u_int n = (u_int)rhs & 31;
		lhs = t == tSHIFT_L ? wrap((u_long)lhs << n) : wrap((u_long)lhs >> n);
		t = db_read_token();
	}
	db_unread_token(t);
	*valuep = lhs;
	return true;
}

extern "C" int db_expression(db_expr_t *valuep)
{
	// When the next token can't start an expression, this answers 0 and leaves *valuep untouched;
	// db_search_cmd relies on that for its default mask.
	return db_shift_expr(valuep);
}
