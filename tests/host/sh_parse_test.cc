// The shell's command-line parser (user/bin/sh/parse.c) as the shell
// drives it: one pipeline at a time with variables looked up as it goes.
// Each line's pipelines are written out in a small notation and compared
// with the expected text; bad lines must give their message.

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "../../user/bin/sh/parse.h"

namespace {

const char *vars(void *, const char *name)
{
	static const char *const table[][2] = {
		{"X", "a b"}, {"E", ""}, {"HOME", "/root"}, {"?", "3"}, {"$", "42"},
	};
	for (const auto &v : table)
		if (std::string(name) == v[0])
			return v[1];
	return nullptr;
}

// <word> per argument, NAME=value per assignment, >{path} per
// redirection (with its fd when not the default), then the connector.
std::string render(const sh_pipeline &p)
{
	std::string s;
	for (int c = 0; c < p.ncmd; c++) {
		const sh_cmd &cmd = p.cmd[c];
		if (c > 0)
			s += " | ";
		std::vector<std::string> parts;
		for (int i = 0; i < cmd.nassign; i++)
			parts.push_back(cmd.assign[i]);
		for (int i = 0; i < cmd.argc; i++)
			parts.push_back(std::string("<") + cmd.argv[i] + ">");
		for (int i = 0; i < cmd.nredir; i++) {
			const sh_redir &r = cmd.redir[i];
			const char *op = r.kind == SH_R_IN ? "<" : r.kind == SH_R_OUT ? ">" : ">>";
			int dflt = r.kind == SH_R_IN ? 0 : 1;
			std::string fd = r.fd == dflt ? "" : std::to_string(r.fd);
			parts.push_back(fd + op + "{" + r.path + "}");
		}
		for (size_t i = 0; i < parts.size(); i++)
			s += (i ? " " : "") + parts[i];
		EXPECT_EQ(cmd.argv[cmd.argc], nullptr);
	}
	if (p.background)
		s += " &";
	else if (p.next == SH_SEQ)
		s += " ;";
	else if (p.next == SH_AND)
		s += " &&";
	else if (p.next == SH_OR)
		s += " ||";
	return s;
}

// The rendered pipelines joined by blanks, or "error: <msg>".
std::string parse(const std::string &line, size_t arena_size = 4096)
{
	std::vector<char> arena(arena_size);
	static sh_pipeline p;
	sh_parser ps;
	sh_begin(&ps, line.c_str(), arena.data(), arena.size(), vars, nullptr);
	std::string out;
	int r;
	while ((r = sh_next(&ps, &p)) > 0)
		out += (out.empty() ? "" : " ") + render(p);
	if (r < 0)
		return std::string("error: ") + ps.msg;
	return out;
}

struct Case {
	const char *line, *want;
};

const Case words[] = {
	{"echo hello", "<echo> <hello>"},
	{"  echo\thello  ", "<echo> <hello>"},
	{"echo 'a  b' \"c $X\" d\\ e", "<echo> <a  b> <c a b> <d e>"},
	{"echo '$X' \"\\$X\" \\$X", "<echo> <$X> <$X> <$X>"},
	{"echo $X$X ${X}y $?", "<echo> <a ba b> <a by> <3>"},
	{"echo $$ ${?}", "<echo> <42> <3>"},
	{"echo $UNSET x", "<echo> <x>"},
	{"echo \"$UNSET\" x", "<echo> <> <x>"},
	{"echo $E \"$E\" ''", "<echo> <> <>"},
	{"echo $ a$ $-", "<echo> <$> <a$> <$->"},
	{"echo \"a'b\" 'c\"d'", "<echo> <a'b> <c\"d>"},
	{"echo \"a\\\\b\\\"c\\n\"", "<echo> <a\\b\"c\\n>"},
	{"echo a\"b\"'c'd", "<echo> <abcd>"},
	{"echo a # comment | not", "<echo> <a>"},
	{"echo a#b", "<echo> <a#b>"},
	{"# only a comment", ""},
	{"   ", ""},
	{"", ""},
};

const Case assignments[] = {
	{"x=1", "x=1"},
	{"a=1 b=$X env", "a=1 b=a b <env>"},
	{"echo a=b", "<echo> <a=b>"},
	{"\"a=b\" cmd", "<a=b> <cmd>"},
	{"1a=b cmd", "<1a=b> <cmd>"},
	{"a= cmd", "a= <cmd>"},
	{"PATH=$HOME/bin:/bin ls", "PATH=/root/bin:/bin <ls>"},
};

const Case redirections[] = {
	{"cat <in >out 2>err >>app", "<cat> <{in} >{out} 2>{err} >>{app}"},
	{"cat<in>out", "<cat> <{in} >{out}"},
	{"echo a2>x", "<echo> <a2> >{x}"},
	{"echo a 2>>log", "<echo> <a> 2>>{log}"},
	{"> f", ">{f}"},
	{"echo x > \"$X\"", "<echo> <x> >{a b}"},
	{"echo 2 > x", "<echo> <2> >{x}"},
	{"0<in cat", "<cat> <{in}"},
};

const Case operators[] = {
	{"ls | grep x | wc", "<ls> | <grep> <x> | <wc>"},
	{"a && b || c ; d & e", "<a> && <b> || <c> ; <d> & <e>"},
	{"a;b", "<a> ; <b>"},
	{"a&&b||c", "<a> && <b> || <c>"},
	{"echo a;", "<echo> <a> ;"},
	{"sleep 1 &", "<sleep> <1> &"},
	{"echo '|;&' \"&&\"", "<echo> <|;&> <&&>"},
	{"ls /dev | cat > /dev/null", "<ls> </dev> | <cat> >{/dev/null}"},
};

const Case errors[] = {
	{"echo 'abc", "error: missing closing '"},
	{"echo \"abc", "error: missing closing \""},
	{"echo \"abc\\\"", "error: missing closing \""},
	{"echo ${X", "error: missing closing }"},
	{"echo ${1x}", "error: bad substitution"},
	{"echo ${}", "error: bad substitution"},
	{"| a", "error: syntax error near |"},
	{"a |", "error: missing command after |"},
	{"a | | b", "error: syntax error near |"},
	{"a ||", "error: missing command after ||"},
	{"a &&", "error: missing command after &&"},
	{"a && && b", "error: syntax error near &&"},
	{"a ; ; b", "error: syntax error near ;"},
	{"; a", "error: syntax error near ;"},
	{"& a", "error: syntax error near &"},
	{"echo >", "error: missing file name after >"},
	{"echo > | a", "error: missing file name after >"},
	{"echo 2>>", "error: missing file name after >>"},
	{"cat < \"\"", "error: empty file name after <"},
	{"cat < $UNSET", "error: empty file name after <"},
	{"a | b | c | d | e | f | g | h | i", "error: pipeline too long"},
};

void run(const Case *cases, size_t n)
{
	for (size_t i = 0; i < n; i++)
		EXPECT_EQ(parse(cases[i].line), cases[i].want) << "line: " << cases[i].line;
}

TEST(ShParse, Words) { run(words, std::size(words)); }
TEST(ShParse, Assignments) { run(assignments, std::size(assignments)); }
TEST(ShParse, Redirections) { run(redirections, std::size(redirections)); }
TEST(ShParse, Operators) { run(operators, std::size(operators)); }
TEST(ShParse, Errors) { run(errors, std::size(errors)); }

TEST(ShParse, Limits)
{
	std::string many = "echo";
	for (int i = 0; i < SH_MAXARGS - 1; i++)
		many += " w";
	EXPECT_EQ(parse(many).rfind("<echo> <w>", 0), 0u);
	EXPECT_EQ(parse(many + " w"), "error: too many arguments");
	std::string redirs = "cat";
	for (int i = 0; i <= SH_MAXREDIR; i++)
		redirs += " >f";
	EXPECT_EQ(parse(redirs), "error: too many redirections");
	// Words that do not fit the arena fail; they are not cut short.
	EXPECT_EQ(parse("echo abcdefgh", 8), "error: line too long");
	EXPECT_EQ(parse("echo $X$X$X$X", 12), "error: line too long");
	EXPECT_EQ(parse("echo abc", 9), "<echo> <abc>");
}

// The whole line is checked before any of it runs: a bad part at the end
// stops the good part before it.
TEST(ShParse, CheckWholeLine)
{
	char msg[SH_MSGLEN];
	EXPECT_EQ(sh_check("echo ok; ls | wc && x=1", msg, sizeof(msg)), 0);
	EXPECT_EQ(sh_check("echo ok; echo 'x", msg, sizeof(msg)), -1);
	EXPECT_STREQ(msg, "missing closing '");
	// Variables have no values yet: a redirection to one is sound.
	EXPECT_EQ(sh_check("cat < $F > ${G}", msg, sizeof(msg)), 0);
	EXPECT_EQ(sh_check("echo ok &&", msg, sizeof(msg)), -1);
	EXPECT_STREQ(msg, "missing command after &&");
	char small[8];
	EXPECT_EQ(sh_check("a |", small, sizeof(small)), -1);
	EXPECT_STREQ(small, "missing");
}

// Later pipelines see what the lookup says at the time they are parsed.
TEST(ShParse, LookupPerPipeline)
{
	static int calls;
	auto count = [](void *, const char *name) -> const char * {
		calls++;
		return std::string(name) == "?" ? (calls == 1 ? "0" : "1") : nullptr;
	};
	char arena[256];
	static sh_pipeline p;
	sh_parser ps;
	calls = 0;
	sh_begin(&ps, "echo $?; echo $?", arena, sizeof(arena), count, nullptr);
	ASSERT_EQ(sh_next(&ps, &p), 1);
	EXPECT_STREQ(p.cmd[0].argv[1], "0");
	ASSERT_EQ(sh_next(&ps, &p), 1);
	EXPECT_STREQ(p.cmd[0].argv[1], "1");
	EXPECT_EQ(sh_next(&ps, &p), 0);
}

TEST(ShParse, Names)
{
	EXPECT_TRUE(sh_valid_name("_a1", 3));
	EXPECT_FALSE(sh_valid_name("1a", 2));
	EXPECT_FALSE(sh_valid_name("", 0));
	EXPECT_FALSE(sh_valid_name("a-b", 3));
	EXPECT_TRUE(sh_is_assignment("A_1=x"));
	EXPECT_FALSE(sh_is_assignment("=x"));
	EXPECT_FALSE(sh_is_assignment("a"));
}

// Every prefix of some tricky lines and a run of pseudo-random bytes:
// a result or a message, never a fault (the sanitizers watch).
TEST(ShParse, NeverFaults)
{
	const char *lines[] = {"echo \"a${X}b\" 'c' d\\ | x 2>>f && y || z &",
			       "${X${X}}", "\"$\"'$'\\$", "a=b=c d=\"$X\""};
	for (const char *l : lines)
		for (size_t n = 0; n <= strlen(l); n++)
			parse(std::string(l, n), 64);
	static const char alphabet[] = "ab $'\"\\{}|&;<>#= 2\t";
	uint32_t seed = 12345;
	for (int round = 0; round < 2000; round++) {
		std::string s;
		for (int i = 0; i < 40; i++) {
			seed = seed * 1103515245 + 12345;
			s += alphabet[(seed >> 16) % (sizeof(alphabet) - 1)];
		}
		std::string r = parse(s, 128);
		EXPECT_TRUE(r.rfind("error: ", 0) != 0 || r.size() > 7) << s;
	}
}

} // namespace
