// The debugger's lexer, expressions, variables, line editor and output
// sink on the host: expressions against the reference of ddb_expr_ref.py,
// the editor against a model of the line on random key streams (with the
// echo replayed on a model terminal), the sink's blank and tab rule, and
// the pager's keys.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ddb_expr_cases.h"
#include "fake_ddb.h"
#include "fakes.h"

#include "ddb/ddb.h"

extern "C" int kdb_active;

namespace {

// Makes text the debugger's input line.
void input(const std::string &text)
{
	fake::keyboard = text + "\r";
	db_read_line();
}

struct DdbTest : ::testing::Test {
	void SetUp() override
	{
		fake::reset();
		db_flush_lex();
		db_radix = 16;
		fake_ddb::symbols = {{"sym", 0x1000}, {"elf:sym", 0x1000}};
		fake_ddb::memory = {{0x1000, 0x42}};
		fake_ddb::have_frame = true;
		fake_ddb::secure = false;
	}
	void TearDown() override
	{
		db_radix = 16;
		kdb_active = 0;
	}
	// The value, or the error the expression gives.
	std::string eval(const std::string &text, long *value)
	{
		input(text);
		db_expr_t v = 0;
		try {
			if (!db_expression(&v))
				return "none";
			if (db_read_token() != tEOL)
				return "Syntax error\n";
		} catch (const fake_ddb::Error &e) {
			return e.what();
		}
		*value = v;
		return "";
	}
};

TEST_F(DdbTest, ExpressionsMatchTheReference)
{
	int checked = 0;
	for (int i = 0; i < ddb_expr_ncases; i++) {
		const auto &c = ddb_expr_cases[i];
		db_radix = c.radix;
		long v = 0;
		std::string err = eval(c.text, &v);
		if (c.error != nullptr) {
			EXPECT_EQ(err, c.error) << c.text << " radix " << c.radix;
		} else {
			EXPECT_EQ(err, "") << c.text << " radix " << c.radix;
			EXPECT_EQ(v, c.value) << c.text << " radix " << c.radix;
		}
		checked++;
	}
	EXPECT_GT(checked, 1000);
}

TEST_F(DdbTest, ExpressionEdgeCases)
{
	struct {
		const char *text;
		int radix;
		long value;
		const char *error;
	} rows[] = {
		{"0x10 + 0t10", 8, 26, ""},
		{"0x10 + 0t10", 10, 26, ""},
		{"10", 16, 16, ""},
		{"10", 8, 8, ""},
		{"010", 10, 10, ""},
		{"7 # 4", 16, 8, ""},
		{"8 # 4", 16, 8, ""},
		{"1 << 0t33", 16, 2, ""},
		{"-1 >> 0t28", 16, 15, ""},
		{"5 * -1", 16, 0, "Syntax error\n"},
		{"5 * (-1)", 16, -5, ""},
		{"0o9", 16, 0, "Bad character in number\n"},
		{"12g", 16, 0, "Bad character in number\n"},
		{"1 / 0", 16, 0, "Divide by 0\n"},
		{"1 % 0", 16, 0, "Divide by 0\n"},
		{"1 # 0", 16, 0, "Divide by 0\n"},
		{"1 << -1", 16, 0, "Negative shift amount\n"},
		{"1 +", 16, 0, "Syntax error\n"},
		{"(1", 16, 0, "Syntax error\n"},
		{"()", 16, 0, "Syntax error\n"},
		{"-", 16, 0, "Syntax error\n"},
		{"*", 16, 0, "Syntax error\n"},
		{"1 <<", 16, 0, "Syntax error\n"},
		{"1 >> (", 16, 0, "Syntax error\n"},
		// The one quotient the machine cannot represent wraps.
		{"0x80000000 / -1", 16, (long)0x80000000UL, "Syntax error\n"},
		{"0x80000000 / (-1)", 16, (long)0x80000000UL, ""},
		{"0x80000000 % (-1)", 16, 0, ""},
		{"sym + 1", 16, 0x1001, ""},
		{"sym+1", 16, 0x1001, ""},
		{"elf:sym", 16, 0x1000, ""},
		{"nosuch", 16, 0, "Symbol not found\n"},
		{"*sym", 16, 0x42, ""},
		{"*0x2000", 16, 0, "*** error reading ***\n"},
		{"$radix", 16, 16, ""},
		{"$lines * 2", 16, 40, ""},
		{"$eax", 16, 0, ""},
		{"$nosuch", 16, 0, "Unknown variable\n"},
	};
	fake_ddb::eax = 0;
	for (const auto &r : rows) {
		db_radix = r.radix;
		long v = 0;
		std::string err = eval(r.text, &v);
		EXPECT_EQ(err, r.error) << r.text;
		if (*r.error == '\0') {
			EXPECT_EQ(v, r.value) << r.text;
		}
	}
}

// Indirection reads one unsigned 32-bit word; a token that starts no
// expression is left for the command that reads on.
TEST_F(DdbTest, IndirectionWidthAndTheTokenAfterNoExpression)
{
	long v = 0;
	fake_ddb::get_size = 0;
	fake_ddb::get_signed = true;
	EXPECT_EQ(eval("*sym", &v), "");
	EXPECT_EQ(fake_ddb::get_size, 4);
	EXPECT_FALSE(fake_ddb::get_signed);
	for (const char *text : {", 5", ") 5", "= 5"}) {
		input(text);
		db_expr_t e = 0;
		EXPECT_EQ(db_expression(&e), 0) << text;
		int t = db_read_token();
		EXPECT_EQ(t, text[0] == ',' ? tCOMMA : text[0] == ')' ? tRPAREN : tEQ) << text;
		EXPECT_EQ(db_read_token(), tNUMBER) << text;
	}
}

// The parser's four addresses as terms: dot, next, previous, last given.
TEST_F(DdbTest, AddressTerms)
{
	db_dot = 0x100;
	db_next = 0x104;
	db_prev = 0x102;
	db_last_addr = 0xf0;
	struct {
		const char *text;
		long value;
	} rows[] = {{".", 0x100}, {"+", 0x104}, {"..", 0x102}, {"\"", 0xf0},
		    {". + ..", 0x202}, {"\" - 1", 0xef}, {".+4", 0x104}};
	for (const auto &r : rows) {
		long v = 0;
		EXPECT_EQ(eval(r.text, &v), "") << r.text;
		EXPECT_EQ(v, r.value) << r.text;
	}
}

TEST_F(DdbTest, UnavailableRegisterIsAMissingOperand)
{
	fake_ddb::have_frame = false;
	long v = 0;
	EXPECT_EQ(eval("$eax", &v), "none");
	EXPECT_EQ(eval("1 + $eax", &v), "Syntax error\n");
}

TEST_F(DdbTest, TokensOfALine)
{
	input("a.b\\ c 0x1F .. . << >> + - * / = ( ) % # , \" $ ! foo:bar");
	int want[] = {tIDENT, tNUMBER, tDOTDOT, tDOT, tSHIFT_L, tSHIFT_R,
		      tPLUS, tMINUS, tSTAR, tSLASH, tEQ, tLPAREN, tRPAREN, tPCT,
		      tHASH, tCOMMA, tDITTO, tDOLLAR, tEXCL, tIDENT, tEOL};
	std::string idents;
	for (int w : want) {
		int t = db_read_token();
		EXPECT_EQ(t, w);
		if (t == tIDENT)
			idents += std::string(db_tok_string) + "|";
		if (t == tNUMBER) {
			EXPECT_EQ(db_tok_number, 0x1f);
		}
	}
	EXPECT_EQ(idents, "a.b c|foo:bar|");

	// Capitals at both ends of the alphabet start identifiers too.
	input("Zed Abc _x");
	for (const char *want : {"Zed", "Abc", "_x"}) {
		EXPECT_EQ(db_read_token(), tIDENT) << want;
		EXPECT_STREQ(db_tok_string, want);
	}
	EXPECT_EQ(db_read_token(), tEOL);
}

// Skipping to the line's end reads every token left; flushing drops the
// line and both push-backs.
TEST_F(DdbTest, SkipToEndOfLineAndFlush)
{
	input("1 2 3");
	EXPECT_EQ(db_read_token(), tNUMBER);
	db_skip_to_eol();
	EXPECT_EQ(db_read_token(), tEOL);
	input("1 2 3");
	EXPECT_EQ(db_read_token(), tNUMBER);
	db_unread_token(tNUMBER);
	db_flush_lex();
	EXPECT_EQ(db_read_token(), tEOL);
}

TEST_F(DdbTest, LexerErrors)
{
	input("<");
	EXPECT_EQ(db_read_token(), tEOF);
	EXPECT_NE(fake::console.find("Bad character\n"), std::string::npos);
	EXPECT_EQ(db_read_token(), tEOL);   // the rest of the line is gone
	for (const char *text : {"<5 6", "~ 5", ">"}) {
		fake::console.clear();
		input(text);
		EXPECT_EQ(db_read_token(), tEOF) << text;
		EXPECT_NE(fake::console.find("Bad character\n"), std::string::npos) << text;
		EXPECT_EQ(db_read_token(), tEOL) << text;
	}

	// The longest line makes an identifier that still fits its buffer.
	input(std::string(200, 'a'));
	EXPECT_EQ(db_read_token(), tIDENT);
	EXPECT_EQ(strlen(db_tok_string), (size_t)DB_MAXLINE - 2);
	input("ab\\");
	try {
		db_read_token();
		ADD_FAILURE() << "no error";
	} catch (const fake_ddb::Error &e) {
		EXPECT_STREQ(e.what(), "Bad escape\n");
	}
}

TEST_F(DdbTest, SetCommand)
{
	struct {
		const char *line;
		const char *error;
		long radix;
	} rows[] = {
		{"$radix 0t10", "", 10},
		{"$radix = 8", "", 8},
		{"$radix", "No value\n", 16},
		{"radix 8", "Unknown variable\n", 16},
		{"$nosuch 8", "Unknown variable\n", 16},
		{"$radix 8 9", "?\n", 16},
	};
	for (const auto &r : rows) {
		db_radix = 16;
		input(r.line);
		std::string err;
		try {
			db_set_cmd(0, 0, 0, "");
		} catch (const fake_ddb::Error &e) {
			err = e.what();
		}
		EXPECT_EQ(err, r.error) << r.line;
		EXPECT_EQ(db_radix, r.radix) << r.line;
	}
	fake_ddb::secure = true;
	fake::console.clear();
	input("$radix 8");
	db_set_cmd(0, 0, 0, "");
	EXPECT_EQ(db_radix, 16);
	EXPECT_NE(fake::console.find("Error: set disabled in secure mode\n"), std::string::npos);
}

// The editor's line as a model: the text and the cursor.
struct LineModel {
	std::string text;
	size_t cur = 0;
	std::vector<std::string> hist;
	size_t browse = 0;
	static constexpr size_t room = DB_MAXLINE - 2;

	void show(const std::string &s)
	{
		text = s;
		cur = text.size();
	}
	void key(int c)
	{
		switch (c) {
		case 1: cur = 0; break;
		case 2: if (cur > 0) cur--; break;
		case 4: if (cur < text.size()) text.erase(cur, 1); break;
		case 5: cur = text.size(); break;
		case 6: if (cur < text.size()) cur++; break;
		case 8: case 127:
			if (cur > 0) text.erase(--cur, 1);
			break;
		case 11: text.erase(cur); break;
		case 14:
			if (browse + 1 < hist.size()) {
				browse++;
				show(hist[browse]);
			} else {
				browse = hist.size();
				show("");
			}
			break;
		case 16:
			if (browse > 0)
				show(hist[--browse]);
			break;
		case 20:
			if (cur >= 2)
				std::swap(text[cur - 1], text[cur - 2]);
			break;
		case 21: text.clear(); cur = 0; break;
		default:
			if (c >= ' ' && c <= '~' && text.size() < room)
				text.insert(cur++, 1, (char)c);
		}
	}
};

// Replays echo bytes on one terminal line: where the cursor ends and what
// the line shows.
struct Terminal {
	std::string screen;
	size_t col = 0;
	void feed(const std::string &echo)
	{
		for (char ch : echo) {
			if (ch == '\b') {
				if (col > 0)
					col--;
			} else if (ch >= ' ' && ch <= '~') {
				if (col >= screen.size())
					screen.resize(col + 1, ' ');
				screen[col++] = ch;
			}
		}
	}
	std::string shown() const
	{
		std::string s = screen;
		while (!s.empty() && s.back() == ' ')
			s.pop_back();
		return s;
	}
};

TEST_F(DdbTest, EditorAgreesWithItsModelOnRandomKeys)
{
	const int keys[] = {1, 2, 4, 5, 6, 8, 127, 11, 14, 16, 20, 21, 'a', 'b', 'c',
			    'x', ' ', '1', '9', '~'};
	std::mt19937 rng(144);
	LineModel m;
	char buf[DB_MAXLINE];
	for (int round = 0; round < 400; round++) {
		std::string typed;
		m.text.clear();
		m.cur = 0;
		m.browse = m.hist.size();
		int n = (int)(rng() % (round % 10 == 0 ? 160 : 30));
		for (int i = 0; i < n; i++) {
			int k = keys[rng() % (sizeof(keys) / sizeof(keys[0]))];
			if (round % 10 == 0)
				k = 'a' + (int)(rng() % 26);   // some lines run full
			typed += (char)k;
			m.key(k);
		}
		fake::console.clear();
		fake::keyboard = typed + "\r";
		int len = db_readline(buf, sizeof(buf));
		ASSERT_EQ(std::string(buf, (size_t)len), m.text + "\r") << "round " << round;
		// The echo, up to the final newline, draws the model's line with
		// the cursor in its place.
		std::string echo = fake::console.substr(0, fake::console.rfind('\n'));
		Terminal term;
		term.feed(echo);
		std::string want = m.text;
		while (!want.empty() && want.back() == ' ')
			want.pop_back();
		EXPECT_EQ(term.shown(), want) << "round " << round;
		EXPECT_EQ(term.col, m.cur) << "round " << round;
		if (!m.text.empty()) {
			m.hist.push_back(m.text + "\r");
			if (m.hist.size() > 2048 / DB_MAXLINE)
				m.hist.erase(m.hist.begin());
		}
		// History lines come back without their end of line.
		for (auto &h : m.hist)
			if (!h.empty() && h.back() == '\r')
				h.pop_back();
	}
}

TEST_F(DdbTest, FullLineRingsTheBell)
{
	char buf[DB_MAXLINE];
	fake::keyboard = std::string(118, 'a') + "bc\r";
	int len = db_readline(buf, sizeof(buf));
	EXPECT_EQ(len, 119);
	EXPECT_EQ(std::string(buf), std::string(118, 'a') + "\r");
	EXPECT_EQ(std::count(fake::console.begin(), fake::console.end(), '\a'), 2);
}

TEST_F(DdbTest, EscapeSequencesMoveAndRecall)
{
	char buf[DB_MAXLINE];
	fake::keyboard = "first\r";
	db_readline(buf, sizeof(buf));
	fake::keyboard = "ac\x1b[Db\x1b[C\x1bOA\r";   // "abc", then the older line
	int len = db_readline(buf, sizeof(buf));
	EXPECT_EQ(std::string(buf, (size_t)len), "first\r");
	fake::keyboard = "x\x1bZy\r";   // an unknown sequence has no effect
	len = db_readline(buf, sizeof(buf));
	EXPECT_EQ(std::string(buf, (size_t)len), "xy\r");
}

// The history keeps the 17 newest lines (2048 bytes of 120-byte lines):
// ^P walks back to the oldest kept and no further, ^N forward past the
// newest to an empty line.
TEST_F(DdbTest, HistoryKeepsTheNewestLines)
{
	char buf[DB_MAXLINE];
	for (int i = 0; i < 20; i++) {
		fake::keyboard = "l" + std::to_string(i) + "\r";
		db_readline(buf, sizeof(buf));
	}
	fake::keyboard = std::string(25, '\x10') + "\r";
	int len = db_readline(buf, sizeof(buf));
	EXPECT_EQ(std::string(buf, (size_t)len), "l3\r");
	// The recalled line went in as the newest: three back, one forward.
	fake::keyboard = "\x10\x10\x10\x0e\r";
	len = db_readline(buf, sizeof(buf));
	EXPECT_EQ(std::string(buf, (size_t)len), "l19\r");
	fake::keyboard = "\x10\x0e\x0ex\r";   // past the newest: empty
	len = db_readline(buf, sizeof(buf));
	EXPECT_EQ(std::string(buf, (size_t)len), "x\r");
}

TEST_F(DdbTest, SinkPrintsBlanksOnlyBeforeVisibleText)
{
	struct {
		const char *in, *out;
	} rows[] = {
		{"a\tb", "a       b"},
		{"ab\tc", "ab      c"},
		{"abcdefgh\tc", "abcdefgh        c"},
		{"a  \n", "a\n"},
		{"a \t \r", "a\r"},
		{"  x", "  x"},
		{"a\x01" "b\x7f" "c", "abc"},
		{"\a", "\a"},
		{"ab   cd", "ab   cd"},
	};
	kdb_active = 1;
	for (const auto &r : rows) {
		fake::console.clear();
		db_printf("\n");
		fake::console.clear();
		db_printf("%s", r.in);
		EXPECT_EQ(fake::console, r.out) << r.in;
	}
}

TEST_F(DdbTest, PagerKeys)
{
	kdb_active = 1;
	int quit = 0;
	db_lines_per_page = 4;
	// 4 lines, Enter one, d two, space four, then q.
	fake::keyboard = "\rd q";
	db_setup_paging(db_simple_pager, &quit, 4);
	fake::console.clear();
	int printed = 0;
	for (int i = 0; i < 40 && !quit; i++, printed++)
		db_printf("line %d\n", i);
	EXPECT_EQ(quit, 1);
	EXPECT_EQ(printed, 4 + 1 + 2 + 4);
	size_t mores = 0;
	for (size_t p = 0; (p = fake::console.find("--More--\r", p)) != std::string::npos; p++)
		mores++;
	EXPECT_EQ(mores, 4u);
	// Without a quit flag q is no answer.
	fake::keyboard = "qx\r";
	db_setup_paging(db_simple_pager, nullptr, 1);
	db_printf("a\n");
	EXPECT_TRUE(fake::keyboard.empty());
	db_setup_paging(nullptr, nullptr, -1);
	db_lines_per_page = 20;
}

std::string hooked;
void hook(int c) { hooked.push_back((char)c); }
int ddb_printf_call(int flags, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = ddb_printf(flags, fmt, ap);
	va_end(ap);
	return n;
}

// Indentation is tabs per eight columns and spaces for the rest, shown as
// blanks before the text; the output hook takes db_printf's text only;
// ddb_printf's low flag bits indent; a line ends only at the width.
TEST_F(DdbTest, IndentHookAndLineEnd)
{
	kdb_active = 1;
	for (int indent : {0, 3, 8, 13, 16}) {
		db_printf("\n");
		fake::console.clear();
		db_indent = indent;
		db_iprintf("x\n");
		EXPECT_EQ(fake::console, std::string((size_t)indent, ' ') + "x\n") << indent;
		fake::console.clear();
		ddb_printf_call(1, "y\n");
		EXPECT_EQ(fake::console, std::string((size_t)indent, ' ') + "y\n") << indent;
		fake::console.clear();
		ddb_printf_call(0x10, "z\n");
		EXPECT_EQ(fake::console, "z\n") << indent;
	}
	db_indent = 0;
	hooked.clear();
	fake::console.clear();
	do_db_putchar_log = hook;
	db_printf("to the hook %d\n", 5);
	db_iprintf("to the console\n");
	do_db_putchar_log = nullptr;
	EXPECT_EQ(hooked, "to the hook 5\n");
	EXPECT_EQ(fake::console, "to the console\n");

	// db_end_line: a newline only once the column reaches 79.
	for (int col : {78, 79, 80}) {
		db_printf("\n");
		fake::console.clear();
		db_printf("%s", std::string((size_t)col, 'w').c_str());
		db_end_line();
		EXPECT_EQ(fake::console.back() == '\n', col >= 79) << col;
	}
	db_printf("\n");
	// Outside the debugger every character goes to printf as it is.
	kdb_active = 0;
	fake::console.clear();
	db_printf("a\tb  \n");
	EXPECT_EQ(fake::console, "a\tb  \n");
	kdb_active = 1;
	ddb_use_printf = 1;
	fake::console.clear();
	db_printf("c\td\n");
	ddb_use_printf = 0;
	EXPECT_EQ(fake::console, "c\td\n");
}

// Each pager key's answer: lines shown before the next prompt, or the end.
TEST_F(DdbTest, PagerEveryKey)
{
	kdb_active = 1;
	db_lines_per_page = 6;
	struct {
		const char *keys;
		int shown;   // lines printed before the listing stops (of 30)
	} rows[] = {
	    {"eq", 2 + 1},  {"jq", 2 + 1}, {"\nq", 2 + 1}, {"fq", 2 + 6},
	    {" q", 2 + 6},  {"dq", 2 + 3}, {"Q", 2},       {"x", 2},
	    {"X", 2},       {"?q", 2},
	};
	for (auto &r : rows) {
		int quit = 0;
		fake::keyboard = r.keys;
		db_setup_paging(db_simple_pager, &quit, 2);
		int printed = 0;
		for (int i = 0; i < 30 && !quit; i++, printed++)
			db_printf("line %d\n", i);
		EXPECT_EQ(printed, r.shown) << r.keys;
		EXPECT_EQ(quit, 1) << r.keys;
	}
	db_setup_paging(nullptr, nullptr, -1);
	// Paging off: no prompt however many lines.
	fake::console.clear();
	for (int i = 0; i < 30; i++)
		db_printf("line %d\n", i);
	EXPECT_EQ(fake::console.find("--More--"), std::string::npos);
	db_lines_per_page = 20;
}

} // namespace
