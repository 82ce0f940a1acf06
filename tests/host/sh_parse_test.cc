// The shell's parser and expander (user/bin/sh/parse.c) as the shell
// drives them: a text parsed whole into a tree, written out here in a
// small notation, and words expanded with variables from a table and
// directories from a fixture tree. Bad texts must give their message;
// texts that stop inside a command must say so, so that the shell reads on.

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../../user/bin/sh/parse.h"

namespace {

// Shell texts go through sh_parse and render writes the resulting tree back as a string, so a
// parser case is just a pair of strings. The expansion tests parse first as well, then hand words
// or redirections of that tree to sh_expand, sh_expand_one or sh_expand_here through an
// sh_expander whose callbacks are vars for variables and listdir for directories. Arena and output
// buffer belong to the caller and stay alive until the last string has been copied out. Some tests
// pass small buffers on purpose, because running out of room has to be reported as an error.
const char *vars(void *, const char *name)
{
	static const char *const table[][2] = {
		{"X", "a b"}, {"E", ""}, {"HOME", "/root"}, {"?", "3"}, {"$", "42"}, {"!", "77"},
		{"P", "*.c"}, {"1", "one"}, {"#", "1"},
	};
	// A name set to nothing and a name not set are different answers: E gives an empty string
	// here, UNSET falls through to the null below.
	for (const auto &v : table)
		if (std::string(name) == v[0])
			return v[1];
	return nullptr;
}

// The fixture tree the patterns are matched against.
const std::map<std::string, std::set<std::string>> &tree()
{
	// Keys are directory names as the expander asks for them: empty for the current directory, "/"
	// for the root, no trailing slash otherwise. A subdirectory needs two entries, a name in its
	// parent and a key of its own, like dir under sub and then "sub/dir".
	static const std::map<std::string, std::set<std::string>> t = {
		{"", {"a.c", "b.c", "ab.h", ".hidden.c", "dir", "x*y", "[x]", "sub"}},
		{"dir", {"one", "two", "three", ".dot"}},
		{"sub", {"dir"}},
		{"sub/dir", {"f1", "f2"}},
		{"/", {"dev", "bin", "etc"}},
		{"/dev", {"ad0", "ad0s1", "ad1", "md0", "null"}},
	};
	return t;
}

int listdir(void *, const char *dir, void (*fn)(void *, const char *), void *arg)
{
	auto it = tree().find(dir);
	if (it == tree().end())
		return -1;
	// Out of order on purpose: the expander sorts.
	std::vector<std::string> names(it->second.rbegin(), it->second.rend());
	// Listed like a real directory would, so the expander has to drop both: ".*" may give only
	// .hidden.c.
	names.push_back(".");
	names.push_back("..");
	// The strings die with this vector on return, so the callback has to copy any name it wants to
	// keep.
	for (const auto &n : names)
		fn(arg, n.c_str());
	return 0;
}

// Quotes and backslashes are still in the text at this stage; expansion removes them. The length
// decides where the word ends, not a terminator.
std::string raw(const sh_word *w)
{
	return std::string(w->text, w->len);
}

std::string words(const sh_word *w)
{
	std::string s;
	for (; w != nullptr; w = w->next)
		s += (s.empty() ? "" : " ") + raw(w);
	return s;
}

// Each entry brings its own leading space, so a command with no words, "> f", renders as "[
// 1>{f}]".
std::string redirs(const sh_redir *r)
{
	std::string s;
	for (; r != nullptr; r = r->next) {
		// Here-documents go first because they alone carry a body and flags. Their target is the
		// delimiter with its quotes already gone: <<"F"G shows as FG, and only the ' mark tells
		// that it was quoted.
		if (r->kind == SH_R_HERE) {
			// <<{delimiter|body}, ' when quoted, - when tabs go.
			s += " " + std::to_string(r->fd) + "<<" + (r->strip_tabs ? "-" : "") +
			     (r->literal ? "'" : "") + "{" + raw(r->target) + "|" +
			     std::string(r->body, r->bodylen) + "}";
			continue;
		}
		// Both duplicating forms share the last branch, so "3<&0" renders as "3>&{0}". The
		// direction survives only in the default descriptor: "<&-" gives 0, ">&2" gives 1.
		const char *op = r->kind == SH_R_IN ? "<" : r->kind == SH_R_OUT ? ">" :
				 r->kind == SH_R_APPEND ? ">>" : ">&";
		s += " " + std::to_string(r->fd) + op + "{" + raw(r->target) + "}";
	}
	return s;
}

// [words] for a command, with assignments and redirections; the
// operators and compound commands around them.
std::string render(const sh_node *n)
{
	// A text without commands, blank or only a comment, parses well and leaves a null root; an
	// absent branch ends up here too.
	if (n == nullptr)
		return "";
	switch (n->kind) {
	case SH_N_SIMPLE: {
		// The separator appears only when there are assignments: "x=1" gives "[x=1 ; ]", with
		// nothing after it.
		std::string a = words(n->assigns);
		return "[" + (a.empty() ? "" : a + " ; ") + words(n->words) + redirs(n->redirs) + "]";
	}
	// Pipes get no brackets, so the string shows the order of the commands but not which side
	// nests.
	case SH_N_PIPE: return render(n->a) + " | " + render(n->b);
	// The brackets make the grouping visible. Both operators rank equally and group from the left:
	// "a && b || c" is "(([a] && [b]) || [c])".
	case SH_N_AND: return "(" + render(n->a) + " && " + render(n->b) + ")";
	case SH_N_OR: return "(" + render(n->a) + " || " + render(n->b) + ")";
	case SH_N_NOT: return "!" + render(n->a);
	// A list is a chain: a holds one command, b the rest or null. Even a single command is wrapped
	// in a link, hence the ";" that ends nearly every expected string. "a;b" becomes "[a]; [b];".
	case SH_N_SEQ: return render(n->a) + ";" + (n->b ? " " + render(n->b) : "");
	case SH_N_BG: return render(n->a) + "&" + (n->b ? " " + render(n->b) : "");
	case SH_N_IF:
		// An elif is an if node hung straight into c. Being no list, it has no ";" before the
		// closing brace, whereas a plain else body does.
		return "if{" + render(n->a) + "}then{" + render(n->b) + "}" +
		       (n->c ? "else{" + render(n->c) + "}" : "") + redirs(n->redirs);
	case SH_N_WHILE: return "while{" + render(n->a) + "}do{" + render(n->b) + "}" + redirs(n->redirs);
	case SH_N_UNTIL: return "until{" + render(n->a) + "}do{" + render(n->b) + "}" + redirs(n->redirs);
	case SH_N_FOR:
		// has_in tells "for i" from "for i in" with an empty list; the second renders as "in()".
		return "for " + raw(n->name) + (n->has_in ? " in(" + words(n->words) + ")" : "") +
		       "{" + render(n->b) + "}" + redirs(n->redirs);
	case SH_N_GROUP: return "{" + render(n->a) + "}" + redirs(n->redirs);
	}
	// Reached only by a kind the switch does not know; the odd string then fails the comparison.
	return "?";
}

std::string parse(const std::string &text, size_t arena_size = 1 << 16)
{
	// The tree lives in this local arena, so it is rendered to a string before the function
	// returns.
	std::vector<char> arena(arena_size);
	sh_node *root;
	char msg[SH_MSGLEN];
	int r = sh_parse(text.c_str(), arena.data(), arena.size(), &root, msg, sizeof(msg));
	// The two kinds of failure get different prefixes, so a table row also fixes whether the shell
	// would read on or give up. The root is read on success only.
	if (r == SH_INCOMPLETE)
		return std::string("more: ") + msg;
	if (r != SH_OK)
		return std::string("error: ") + msg;
	return render(root);
}

struct Case {
	const char *text, *want;
};

void run(const Case *cases, size_t n)
{
	// A failing row does not stop the rest, and the default arena of 65536 bytes keeps the size
	// limit out of these tables.
	for (size_t i = 0; i < n; i++)
		EXPECT_EQ(parse(cases[i].text), cases[i].want) << "text: " << cases[i].text;
}

// Assignments count only before the first ordinary word, and only with a valid unquoted name:
// "1a=b" and "\"a=b\"" are commands. A backslash-newline inside a word stays in the raw text,
// while one between words disappears. Reserved words are plain arguments after a command name.
const Case simple[] = {
	{"echo hello", "[echo hello];"},
	{"  echo\thello  ", "[echo hello];"},
	{"echo 'a  b' \"c $X\" d\\ e", "[echo 'a  b' \"c $X\" d\\ e];"},
	{"echo a # comment | not", "[echo a];"},
	{"echo a#b", "[echo a#b];"},
	{"# only a comment", ""},
	{"   ", ""},
	{"", ""},
	{"\n\n", ""},
	{"x=1", "[x=1 ; ];"},
	{"a=1 b=$X env c=2", "[a=1 b=$X ; env c=2];"},
	{"\"a=b\" cmd", "[\"a=b\" cmd];"},
	{"1a=b cmd", "[1a=b cmd];"},
	{"echo a\\\nb", "[echo a\\\nb];"},
	{"echo a \\\n b", "[echo a b];"},
	{"echo fi then done", "[echo fi then done];"},
};

// Digits name a descriptor only when they are a whole word touching the operator: "2>err"
// redirects 2, "a2>x" passes a2 and redirects 1, "2 > x" passes 2. Redirections after done belong
// to the loop.
const Case redirections[] = {
	{"cat <in >out 2>err >>app", "[cat 0<{in} 1>{out} 2>{err} 1>>{app}];"},
	{"cat<in>out", "[cat 0<{in} 1>{out}];"},
	{"echo a2>x", "[echo a2 1>{x}];"},
	{"> f", "[ 1>{f}];"},
	{"echo 2 > x", "[echo 2 1>{x}];"},
	{"ls 2>&1 | cat", "[ls 2>&{1}] | [cat];"},
	{"cmd 1>&2 3<&0 4>&- <&-", "[cmd 1>&{2} 3>&{0} 4>&{-} 0>&{-}];"},
	{"cmd >&2", "[cmd 1>&{2}];"},
	{"while true; do x; done < f > g", "while{[true];}do{[x];} 0<{f} 1>{g};"},
};

// "&" ends only the command before it, so c stays in the foreground in "c ; d & e". Newlines after
// "&&" or "|" are skipped, since the command cannot end there.
const Case operators[] = {
	{"ls | grep x | wc", "[ls] | [grep x] | [wc];"},
	{"a && b || c ; d & e", "(([a] && [b]) || [c]); [d]& [e];"},
	{"a;b", "[a]; [b];"},
	{"a &&\nb", "([a] && [b]);"},
	{"a |\n\nb", "[a] | [b];"},
	{"! a | b", "![a] | [b];"},
	{"sleep 1 &", "[sleep 1]&"},
	{"echo '|;&' \"&&\"", "[echo '|;&' \"&&\"];"},
	{"a\nb\n", "[a]; [b];"},
};

// Reserved words work only where a command may start, which the last row mixes with the same words
// as arguments. "[" is an ordinary command name, so its rendering has doubled brackets.
const Case compounds[] = {
	{"if a; then b; fi", "if{[a];}then{[b];};"},
	{"if a\nthen\n b\n c\nfi", "if{[a];}then{[b]; [c];};"},
	{"if a; then b; elif c; then d; else e; fi",
	 "if{[a];}then{[b];}else{if{[c];}then{[d];}else{[e];}};"},
	{"while [ $x ]; do x=1; done", "while{[[ $x ]];}do{[x=1 ; ];};"},
	{"until a; do b; done &", "until{[a];}do{[b];}&"},
	{"for i in a $X *.c; do echo $i; done", "for i in(a $X *.c){[echo $i];};"},
	{"for i\ndo echo; done", "for i{[echo];};"},
	{"for i in; do echo; done", "for i in(){[echo];};"},
	{"{ a; b; } | c", "{[a]; [b];} | [c];"},
	{"if a; then while b; do c; done; fi", "if{[a];}then{while{[b];}do{[c];};};"},
	{"a && if b; then c; fi", "([a] && if{[b];}then{[c];});"},
	{"echo if; if echo then; then echo fi; fi", "[echo if]; if{[echo then];}then{[echo fi];};"},
};

// An open quote or "${" is a hard error even at the end of the text. In "while a; b; done" the
// condition list swallows b, so the parser meets done where it wants do. An empty list after then
// is refused at its ";".
const Case errors[] = {
	{"echo 'abc", "error: missing closing '"},
	{"echo \"abc", "error: missing closing \""},
	{"echo \"abc\\\"", "error: missing closing \""},
	{"echo ${X", "error: missing closing }"},
	{"| a", "error: syntax error near |"},
	{"a | | b", "error: syntax error near |"},
	{"a && && b", "error: syntax error near &&"},
	{"a ; ; b", "error: syntax error near ;"},
	{"; a", "error: syntax error near ;"},
	{"& a", "error: syntax error near &"},
	{"echo > | a", "error: missing file name after >"},
	{"echo >", "error: missing file name after >"},
	{"echo 2>>\n", "error: missing file name after >>"},
	{"echo >&", "error: missing descriptor after >&"},
	{"echo (a)", "error: syntax error near ("},
	{"fi", "error: syntax error near fi"},
	{"if a; then b; done", "error: syntax error near done"},
	{"if a; then; fi", "error: syntax error near ;"},
	{"for 1 in a; do b; done", "error: syntax error near 1"},
	{"while a; b; done", "error: syntax error near done"},
	{"a ;; b", "error: syntax error near ;;"},
};

// Here-documents: the lines after the command's line, up to the
// delimiter's line, are its input and not commands.
const Case heredocs[] = {
	{"cat <<EOF\nrm x\n$X\nEOF\necho after", "[cat 0<<{EOF|rm x\n$X\n}]; [echo after];"},
	{"cat <<EOF", "more: missing here-document end EOF"},
	{"cat <<EOF\n", "more: missing here-document end EOF"},
	{"cat <<EOF\nline\n", "more: missing here-document end EOF"},
	{"cat <<EOF\nline\nEO", "more: missing here-document end EOF"},
	{"cat <<EOF\nline\nEOF", "[cat 0<<{EOF|line\n}];"},
	// The delimiter's line is the delimiter alone.
	{"cat <<E\n E\nE \nxE\nE\n", "[cat 0<<{E| E\nE \nxE\n}];"},
	{"cat <<E\nE\n", "[cat 0<<{E|}];"},
	{"cat <<'E' 3<<\"F\"G <<\\H\na\nE\nb\nFG\nc\nH\n",
	 "[cat 0<<'{E|a\n} 3<<'{FG|b\n} 0<<'{H|c\n}];"},
	{"cat <<-E\n\t\tx\n\tE\n", "[cat 0<<-{E|x\n}];"},
	{"cat <<E\n\tx\n\tE\nE\n", "[cat 0<<{E|\tx\n\tE\n}];"},
	{"cat<<A; cat <<B | wc\na\nA\nb\nB\n", "[cat 0<<{A|a\n}]; [cat 0<<{B|b\n}] | [wc];"},
	{"cat <<E >out\nx\nE\n", "[cat 0<<{E|x\n} 1>{out}];"},
	{"while a; do cat <<E\n done\nE\ndone", "while{[a];}do{[cat 0<<{E| done\n}];};"},
	{"if a; then cat <<E; fi\nfi\nE\n", "if{[a];}then{[cat 0<<{E|fi\n}];};"},
	{"cat <<E # note\nx\nE\n", "[cat 0<<{E|x\n}];"},
	{"cat <<", "error: missing file name after <<"},
	{"cat << | x", "error: missing file name after <<"},
};

// The end of the text inside a command: the shell reads another line.
const Case incomplete[] = {
	{"a |", "more: missing command after |"},
	{"a ||", "more: missing command after ||"},
	{"a &&\n", "more: missing command after &&"},
	{"! ", "more: missing command after !"},
	{"if a", "more: missing then"},
	{"if a; then b", "more: missing fi"},
	{"if a; then b; else", "more: missing fi"},
	{"while a; do b\n", "more: missing done"},
	{"for i in a b", "more: missing do"},
	{"for i in a b; do", "more: missing done"},
	{"{ a", "more: missing }"},
};

// The count comes from the array itself, so a new row needs no other change.
TEST(ShParse, SimpleCommands) { run(simple, std::size(simple)); }
TEST(ShParse, Redirections) { run(redirections, std::size(redirections)); }
TEST(ShParse, Operators) { run(operators, std::size(operators)); }
TEST(ShParse, Compounds) { run(compounds, std::size(compounds)); }
TEST(ShParse, Errors) { run(errors, std::size(errors)); }
// "a |" asks for another line, but "echo >" at the end of the text is an error: a file name has to
// stand on the operator's own line.
TEST(ShParse, Incomplete) { run(incomplete, std::size(incomplete)); }
// Several bodies on one line are read in the order of their operators. A body starts only after
// the whole line, so the fi in "cat <<E; fi" still closes the if, while a fi in the body is text.
// The delimiter may end the text without a newline.
TEST(ShParse, HereDocuments) { run(heredocs, std::size(heredocs)); }

// A body's expansion: variables and the four backslash forms, quotes as
// they are; a quoted delimiter keeps the body whole.
TEST(ShExpand, HereDocuments)
{
	const Case cases[] = {
		{"cat <<E\n$X \"$X\" '$X' ${1}x \\$X \\\\ \\a \\`\n*.c \\\nE\n",
		 "a b \"a b\" 'a b' onex $X \\ \\a `\n*.c "},
		{"cat <<'E'\n$X \\$X \\\nE\n", "$X \\$X \\\n"},
		{"cat <<E\n${1x}\nE\n", "error: bad substitution"},
	};
	for (const Case &c : cases) {
		std::vector<char> arena(4096);
		sh_node *root;
		char msg[SH_MSGLEN];
		ASSERT_EQ(sh_parse(c.text, arena.data(), arena.size(), &root, msg, sizeof(msg)), SH_OK)
			<< c.text << ": " << msg;
		char buf[256];
		// Zeroed anew for each row, so the output starts at the front of buf and no message is
		// left over.
		sh_expander ex = {};
		ex.lookup = vars;
		ex.listdir = listdir;
		ex.buf = buf;
		ex.size = sizeof(buf);
		char *out;
		size_t len;
		// root is a list link, so the cat command is root->a. The result is taken by length, as
		// for the body itself.
		std::string got = sh_expand_here(&ex, root->a->redirs, &out, &len) == 0 ?
					  std::string(out, len) : std::string("error: ") + ex.msg;
		EXPECT_EQ(got, c.want) << "text: " << c.text;
	}
}

// A tree that does not fit its arena fails whole; it is not cut short.
TEST(ShParse, ArenaLimit)
{
	// Seven words cannot fit 64 bytes. The expander uses the same message when its buffer is full.
	EXPECT_EQ(parse("echo a b c d e f", 64), "error: line too long");
	EXPECT_EQ(parse("echo a", 1024), "[echo a];");
}

// The source text each command keeps (job names, traces).
TEST(ShParse, CommandText)
{
	std::vector<char> arena(4096);
	sh_node *root;
	char msg[SH_MSGLEN];
	ASSERT_EQ(sh_parse("  sleep 60 | cat  &  echo  x ;", arena.data(), arena.size(), &root, msg,
			   sizeof(msg)), SH_OK);
	// Stops the test on another kind, as the lines below follow both branches.
	ASSERT_EQ(root->kind, SH_N_BG);
	// The kept text spans the whole pipeline without the blanks around it or the "&", and leaves
	// inner spacing as typed.
	EXPECT_EQ(std::string(root->a->text, root->a->textlen), "sleep 60 | cat");
	EXPECT_EQ(std::string(root->b->a->text, root->b->a->textlen), "echo  x");
}

// Expansion of one command's words: fields joined by "|", or the error.
std::string expand(const std::string &text, bool glob = true, size_t room = 4096)
{
	std::vector<char> arena(1 << 16);
	sh_node *root;
	char msg[SH_MSGLEN];
	// A prefix of its own keeps a parse failure from passing for an expansion error. A good text
	// must hold a command, because root->a is read next without a check.
	if (sh_parse(text.c_str(), arena.data(), arena.size(), &root, msg, sizeof(msg)) != SH_OK)
		return std::string("parse: ") + msg;
	std::vector<char> buf(room);
	sh_expander ex = {};
	ex.lookup = vars;
	// A null lister switches pattern matching off.
	ex.listdir = glob ? listdir : nullptr;
	ex.buf = buf.data();
	ex.size = buf.size();
	char *argv[SH_MAXARGS + 1];
	int argc = 0;
	// The limit of 16 is what the 17 words "a" to "q" exceed, and also "echo * * *", where each
	// star gives 7 names: 1 + 21 = 22.
	if (sh_expand(&ex, root->a->words, 1, argv, &argc, 16) != 0)
		return std::string("error: ") + ex.msg;
	// The list has to end in a null pointer, the form the exec calls take.
	EXPECT_EQ(argv[argc], nullptr);
	std::string s;
	// Empty fields stay visible between the bars: "echo||x" has one, "echo|x" has none.
	for (int i = 0; i < argc; i++)
		s += (i ? "|" : "") + std::string(argv[i]);
	return s;
}

// A variable's value is not split at blanks, unlike in a POSIX shell: $X$X is the one field "a ba
// b". Unquoted words that come out empty are dropped, quoted ones stay. A "$" with no name after
// it is plain text.
const Case expansions[] = {
	{"echo 'a  b' \"c $X\" d\\ e", "echo|a  b|c a b|d e"},
	{"echo '$X' \"\\$X\" \\$X", "echo|$X|$X|$X"},
	{"echo $X$X ${X}y $?", "echo|a ba b|a by|3"},
	{"echo $$ ${?} $1 ${1} $# $9", "echo|42|3|one|one|1"},
	{"echo $! \"${!}\" x$!y", "echo|77|77|x77y"},
	{"echo $UNSET x", "echo|x"},
	{"echo \"$UNSET\" x", "echo||x"},
	{"echo $E \"$E\" ''", "echo||"},
	{"echo $ a$ $-", "echo|$|a$|$-"},
	{"echo \"a'b\" 'c\"d'", "echo|a'b|c\"d"},
	{"echo \"a\\\\b\\\"c\\n\"", "echo|a\\b\"c\\n"},
	{"echo a\"b\"'c'd", "echo|abcd"},
	{"echo a\\\nb", "echo|ab"},
	{"echo ${1x}", "error: bad substitution"},
	{"echo ${}", "error: bad substitution"},
	{"a b c d e f g h i j k l m n o p q", "error: too many arguments"},
};

TEST(ShExpand, Words)
{
	for (const Case &c : expansions)
		EXPECT_EQ(expand(c.text), c.want) << "text: " << c.text;
}

// Each word's matches are sorted by byte value on their own, so "[" comes before "b", and a later
// word may repeat names. A leading dot needs a dot in the pattern: "[^a]*" leaves out .hidden.c.
const Case globs[] = {
	{"echo *.c", "echo|a.c|b.c"},
	{"echo ?.c a?.h", "echo|a.c|b.c|ab.h"},
	{"echo [ab].c [!a].c [^a]* [a-b]*", "echo|a.c|b.c|b.c|[x]|b.c|dir|sub|x*y|a.c|ab.h|b.c"},
	{"echo .*", "echo|.hidden.c"},
	{"echo dir/t*", "echo|dir/three|dir/two"},
	{"echo dir/*", "echo|dir/one|dir/three|dir/two"},
	{"echo */dir/f?", "echo|sub/dir/f1|sub/dir/f2"},
	{"echo /dev/ad0*", "echo|/dev/ad0|/dev/ad0s1"},
	{"echo /dev/ad*", "echo|/dev/ad0|/dev/ad0s1|/dev/ad1"},
	{"echo /*/md0", "echo|/dev/md0"},
	// Nothing matches: the pattern stays, less its quotes.
	{"echo *.z /nodir/* d\"i\"r/z*", "echo|*.z|/nodir/*|dir/z*"},
	// Quoted pattern characters are plain.
	{"echo '*.c' \"*\".c \\*.c x\\*y x*y", "echo|*.c|*.c|*.c|x*y|x*y"},
	{"echo [x] \\[x] '[x]'", "echo|[x]|[x]|[x]"},
	// A variable's pattern is a pattern; quoted, it is not.
	{"echo $P \"$P\"", "echo|a.c|b.c|*.c"},
	{"echo [", "echo|["},
	{"echo * * *", "error: too many arguments"},
};

TEST(ShExpand, Globs)
{
	for (const Case &c : globs)
		EXPECT_EQ(expand(c.text), c.want) << "text: " << c.text;
	// Without a directory lister the words stay as they are.
	EXPECT_EQ(expand("echo *.c", false), "echo|*.c");
}

TEST(ShExpand, Match)
{
	// The result is compared as exactly 1 or 0. A "]" right after "[" is a member of the set, an
	// unclosed "[" is plain, and the pattern has to cover the whole name: "*a*b" fails on "xaybz".
	struct M {
		const char *pattern, *name;
		int want;
	} cases[] = {
		{"*", "abc", 1},	{"*", ".abc", 0},	  {".*", ".abc", 1},
		{"a*c", "abbc", 1},	{"a*c", "abcd", 0},	  {"a?c", "abc", 1},
		{"a?c", "ac", 0},	{"[a-c]x", "bx", 1},	  {"[!a-c]x", "bx", 0},
		{"[]]", "]", 1},	{"[a\\]]", "]", 1},	  {"\\*", "*", 1},
		{"\\*", "a", 0},	{"*a*b*", "xaybz", 1},	  {"*a*b", "xaybz", 0},
		{"[ab", "[ab", 1},	{"", "", 1},		  {"ab", "abc", 0},
		{"*.c", "a.c.d", 0},	{"*.c", "a.b.c", 1},	  {"a*", "a", 1},
		// Many stars against a long name that fails at its end: only the
		// last star is retried, or this would take ages.
		{"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0},
	};
	for (const M &m : cases)
		EXPECT_EQ(sh_match(m.pattern, m.name), m.want) << m.pattern << " " << m.name;
}

// One word to one string: no fields dropped, no patterns.
TEST(ShExpand, One)
{
	std::vector<char> arena(4096);
	sh_node *root;
	char msg[SH_MSGLEN];
	ASSERT_EQ(sh_parse("cat > $X*.c 2>\"$UNSET\"", arena.data(), arena.size(), &root, msg,
			   sizeof(msg)), SH_OK);
	char buf[256];
	sh_expander ex = {};
	ex.lookup = vars;
	ex.listdir = listdir;
	ex.buf = buf;
	ex.size = sizeof(buf);
	char *out;
	// The blank in X does not split the result, since a redirection needs exactly one name.
	ASSERT_EQ(sh_expand_one(&ex, root->a->redirs->target, &out), 0);
	EXPECT_STREQ(out, "a b*.c");
	// A quoted unset variable gives an empty string and still succeeds.
	ASSERT_EQ(sh_expand_one(&ex, root->a->redirs->next->target, &out), 0);
	EXPECT_STREQ(out, "");
	// Too little room fails; it does not cut the word.
	ex.used = 0;
	// "a b*.c" needs 6 characters and a terminator, so 4 bytes are too few even with used back at
	// 0.
	ex.size = 4;
	EXPECT_EQ(sh_expand_one(&ex, root->a->redirs->target, &out), -1);
	EXPECT_STREQ(ex.msg, "line too long");
}

TEST(ShParse, Names)
{
	// The name comes with a length, so it can be checked inside a longer text, such as the part
	// before "=".
	EXPECT_TRUE(sh_valid_name("_a1", 3));
	EXPECT_FALSE(sh_valid_name("1a", 2));
	EXPECT_FALSE(sh_valid_name("", 0));
	EXPECT_FALSE(sh_valid_name("a-b", 3));
	EXPECT_TRUE(sh_is_assignment("A_1=x"));
	EXPECT_FALSE(sh_is_assignment("=x"));
	EXPECT_FALSE(sh_is_assignment("a"));
}

// Every prefix of some tricky texts and a run of pseudo-random bytes:
// a tree or a message, never a fault (the sanitizers watch).
TEST(ShParse, NeverFaults)
{
	const char *texts[] = {"echo \"a${X}b\" 'c' d\\ | x 2>>f && y || z &",
			       "if a; then b; elif c; then d; else e; fi > f",
			       "for i in *; do while x; do { y; } done; done",
			       "${X${X}}", "\"$\"'$'\\$", "a=b=c d=\"$X\" 2>&1 <&- [x"};
	// Runs from the empty prefix to the full text, both included.
	for (const char *l : texts)
		for (size_t n = 0; n <= strlen(l); n++) {
			std::string s(l, n);
			// Small sizes here and below make the out-of-room paths run too; the results are
			// ignored.
			parse(s, 512);
			// The leading echo guarantees a command, which expand relies on when it reads root->a.
			expand("echo " + s, true, 64);
		}
	static const char alphabet[] = "ab $'\"\\{}|&;<>#=2*?[]!\t\nifthenfidodone";
	// A fixed seed gives the same texts in each run, so a failure can be repeated.
	uint32_t seed = 12345;
	for (int round = 0; round < 3000; round++) {
		std::string s;
		for (int i = 0; i < 40; i++) {
			seed = seed * 1103515245 + 12345;
			// The low bits of such a generator repeat after a short period, so the upper ones
			// pick. The "- 1" leaves out the terminator, which would cut the text short.
			s += alphabet[(seed >> 16) % (sizeof(alphabet) - 1)];
		}
		std::string r = parse(s, 1024);
		// Any tree will do, but a failure has to come with a message.
		EXPECT_FALSE(r == "error: " || r == "more: ") << s;
	}
}

} // namespace
