#pragma once
// Random expressions and what the reference (ddb_expr_ref.py) makes of
// them: the value, or the error message.

struct ddb_expr_case {
	const char *text;
	int radix;
	long value;
	const char *error;   // none for a value
};

extern const struct ddb_expr_case ddb_expr_cases[];
extern const int ddb_expr_ncases;
