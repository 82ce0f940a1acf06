// The debugger's lexer over one input line: numbers in the current radix
// or with a 0x/0t/0o prefix, identifiers with backslash escapes, and the
// operators, with one character and one token of push-back.

#include "ddb/ddb.h"
#include "sys/libkern.h"

extern "C" {
char db_line[DB_MAXLINE];
db_expr_t db_tok_number;
// The next identifier overwrites this, so a caller must use the name before reading further
// tokens.
char db_tok_string[TOK_STRING_SIZE];
}

static char *db_lp, *db_endlp;
// With 0 as the empty mark, the end-of-line answer -1 can itself be pushed back and read again.
static int db_look_char;      // 0: none
static int db_look_token;     // 0: none

extern "C" int db_read_line(void)
{
	int i = db_readline(db_line, sizeof(db_line));
	if (i == 0)
		return 0;
	db_lp = db_line;
	// The length from db_readline includes the end-of-line character but not the closing zero, so
	// scanning stops just past the former.
	db_endlp = db_lp + i;
	return i;
}

static void db_flush_line(void)
{
	db_lp = db_line;
	db_endlp = db_line;
}

static int db_read_char(void)
{
	int c;
	if (db_look_char != 0) {
		c = db_look_char;
		db_look_char = 0;
	} else if (db_lp >= db_endlp) {
		c = -1;
	} else {
		c = (u_char)*db_lp++;
	}
	return c;
}

static void db_unread_char(int c)
{
	db_look_char = c;
}

extern "C" void db_unread_token(int t)
{
	db_look_token = t;
}

static int db_lex(void);

extern "C" int db_read_token(void)
{
	int t;
	if (db_look_token != 0) {
		t = db_look_token;
		db_look_token = 0;
	} else {
		t = db_lex();
	}
	return t;
}

extern "C" void db_flush_lex(void)
{
	// With both pointers at the start of the buffer and both slots empty, further reads answer
	// tEOL until db_read_line brings a new line.
	db_flush_line();
	db_look_char = 0;
	db_look_token = 0;
}

extern "C" void db_skip_to_eol(void)
{
	int t;
	do {
		t = db_read_token();
	} while (t != tEOL && t != tEOF);
}

static bool is_letter(int c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static bool is_digit(int c)
{
	return c >= '0' && c <= '9';
}

static int db_lex_number(int c)
{
	int r = (int)db_radix;
	if (c == '0') {
		c = db_read_char();
		if (c == 'x' || c == 'X')
			r = 16;
		else if (c == 't' || c == 'T')
			r = 10;
		else if (c == 'o' || c == 'O')
			r = 8;
		else
			db_unread_char(c);
		// Either way the loop must start on the character after the prefix; for a plain 0 that is
		// the one just put back. In radix 16, "0t10" gives 10 and "10" gives 16.
		c = db_read_char();
	}
	u_long n = 0;
	for (;; c = db_read_char()) {
		int digit;
		if (c >= '0' && c <= (r == 8 ? '7' : '9'))
			digit = c - '0';
		else if (r == 16 && c >= 'a' && c <= 'f')
			digit = c - 'a' + 10;
		else if (r == 16 && c >= 'A' && c <= 'F')
			digit = c - 'A' + 10;
		else
			break;
		// Excess high digits fall off as the unsigned value wraps: hex 1ffffffff becomes
		// 0xffffffff, stored as -1.
		n = n * (u_long)r + (u_long)digit;
	}
	db_tok_number = (db_expr_t)n;
	// Catches digits outside the radix too, such as the 9 in "0o19", instead of splitting the text
	// into two tokens.
	if (is_letter(c) || is_digit(c) || c == '_')
		db_error("Bad character in number\n");
	db_unread_char(c);
	return tNUMBER;
}

// The character after a backslash, taken as it is; the line's end (as
// typed: a carriage return or a newline) cannot be escaped.
static int db_lex_escaped(void)
{
	int c = db_read_char();
	if (c == '\n' || c == '\r' || c == -1)
		db_error("Bad escape\n");
	return c;
}

static int db_lex_ident(int c)
{
	char *cp = db_tok_string;
	// An escaped character joins the name whatever it is, so "a\+b" is one identifier, a+b.
	if (c == '\\')
		c = db_lex_escaped();
	*cp++ = (char)c;
	for (;;) {
		c = db_read_char();
		if (!is_letter(c) && !is_digit(c) && c != '_' && c != '\\' &&
		    c != ':' && c != '.')
			break;
		if (c == '\\')
			c = db_lex_escaped();
		*cp++ = (char)c;
		// Testing right after the store keeps a place for the closing zero; the longest name is
		// TOK_STRING_SIZE - 1 characters.
		if (cp == db_tok_string + sizeof(db_tok_string))
			db_error("String too long\n");
	}
	*cp = '\0';
	db_unread_char(c);
	return tIDENT;
}

static int db_lex_punct(int c)
{
	switch (c) {
	case '+': return tPLUS;
	case '-': return tMINUS;
	case '*': return tSTAR;
	case '/': return tSLASH;
	case '=': return tEQ;
	case '(': return tLPAREN;
	case ')': return tRPAREN;
	case '%': return tPCT;
	case '#': return tHASH;
	case ',': return tCOMMA;
	case '"': return tDITTO;
	case '$': return tDOLLAR;
	case '!': return tEXCL;
	case '.':
		c = db_read_char();
		if (c == '.')
			return tDOTDOT;
		db_unread_char(c);
		return tDOT;
	case '<':
		if (db_read_char() == '<')
			return tSHIFT_L;
		break;
	case '>':
		if (db_read_char() == '>')
			return tSHIFT_R;
		break;
	}
	// The command's own parser then reports what it misses.
	db_printf("Bad character\n");
	// Dropping the rest of the line keeps the command from taking what follows the bad character
	// as operands.
	db_flush_lex();
	return tEOF;
}

static int db_lex(void)
{
	int c = db_read_char();
	// Blanks, control characters and a carriage return are skipped. -1 also compares below '!', so
	// the end must be tested inside the loop.
	while (c < '!' || c > '~') {
		if (c == '\n' || c == -1)
			return tEOL;
		c = db_read_char();
	}
	// A number must begin with a digit even in radix 16: "ff" is an identifier, "0ff" is 255.
	if (is_digit(c))
		return db_lex_number(c);
	if (is_letter(c) || c == '_' || c == '\\')
		return db_lex_ident(c);
	return db_lex_punct(c);
}
