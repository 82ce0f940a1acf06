// Each tool's options and messages: one table per tool, run by
// user_tools_run.cc against the host build of the tool.

#include <gtest/gtest.h>

#include "user_tools_run.h"

namespace {

// Steps give command line, standard input, expected output, expected messages and exit status. The
// contents of nonl have no newline at the end, so in "cat -n nonl a" its text and a's first line
// make one line, numbered 1, and the count ends at 3. File b is x, three blank lines and y: -b
// gives y number 2, while -sn squeezes before it numbers, so the one blank line left takes 2 and y
// gets 3.
const ToolCase cat_cases[] = {
	{"files in turn", {{"cat a nonl a", "", "one\ntwo\nthree\nlastone\ntwo\nthree\n", "", 0}}},
	{"standard input", {{"cat", "in\n", "in\n", "", 0}, {"cat a - e", "mid\n", "one\ntwo\nthree\nmid\n", "", 0}}},
	{"-n numbers lines across files",
	 {{"cat -n a nonl", "", "     1\tone\n     2\ttwo\n     3\tthree\n     4\tlast", "", 0},
	  {"cat -n nonl a", "", "     1\tlastone\n     2\ttwo\n     3\tthree\n", "", 0}}},
	{"-b skips blank lines, -s squeezes them",
	 {{"cat -b b", "", "     1\tx\n\n\n\n     2\ty\n", "", 0},
	  {"cat -s b", "", "x\n\ny\n", "", 0},
	  {"cat -sn b", "", "     1\tx\n     2\t\n     3\ty\n", "", 0}}},
	{"missing file: message in words, the rest still copied",
	 {{"cat /nonexistent a", "", "one\ntwo\nthree\n", "cat: /nonexistent: No such file or directory\n", 1}}},
	{"a directory", {{"cat d", "", "", "cat: d: Is a directory\n", 1}}},
	{"unknown option is a usage message, not a file",
	 {{"cat -q a", "", "", "cat: invalid option -- q\nusage: cat [-bnsu] [file ...]\n", 1}}},
	{"-- ends options", {{"cat -- -n", "", "", "cat: -n: No such file or directory\n", 1}}},
};
// The macro takes the row count from sizeof, so a table has to be a real array here, not a
// pointer.
TEST(UserTools, Cat) { RUN_TOOL_CASES(cat_cases); }

// Files come before directories whatever the operand order, but -d treats d as a plain name and
// keeps the order given. The "d:" heading depends on the number of operands, not on how many could
// be listed: "ls nope d" still prints it.
const ToolCase ls_cases[] = {
	{"sorted names", {{"ls", "", "a\nb\nd\ne\nnonl\n", "", 0}}},
	{"-a and -A", {{"ls -a d", "", ".\n..\nf\n", "", 0}, {"ls -A d", "", "f\n", "", 0}}},
	{"files before directories",
	 {{"ls d a", "", "a\n\nd:\nf\n", "", 0}, {"ls -d d a", "", "d\na\n", "", 0}}},
	{"missing operand: 1, the others still listed",
	 {{"ls nope d", "", "d:\nf\n", "ls: nope: No such file or directory\n", 1}}},
	{"usage", {{"ls -z", "", "", "ls: invalid option -- z\nusage: ls [-1Aadl] [path ...]\n", 1}}},
};
TEST(UserTools, Ls) { RUN_TOOL_CASES(ls_cases); }

// echo joins its words with single spaces, so the double space is gone. In "echo -x -n" the first
// word is no option, which makes the -n after it text too.
const ToolCase echo_cases[] = {
	{"words", {{"echo a  b", "", "a b\n", "", 0}, {"echo -n a", "", "a", "", 0}, {"echo", "", "\n", "", 0}}},
	{"only a leading -n is an option", {{"echo -x -n", "", "-x -n\n", "", 0}}},
	{"a refused write fails", {{"@full echo a", "", "", "echo: write error: No space left on device\n", 1}}},
};
TEST(UserTools, Echo) { RUN_TOOL_CASES(echo_cases); }

// A number may start with its point, but "." alone has no digit and is refused. "-1" gets the
// plain usage line, not an invalid option message; "--" is still accepted before the number.
const ToolCase sleep_cases[] = {
	{"whole and fractions", {{"sleep 0", "", "", "", 0}, {"sleep 0.05", "", "", "", 0}, {"sleep .01", "", "", "", 0},
				 {"sleep -- 0", "", "", "", 0}}},
	{"usage", {{"sleep", "", "", "usage: sleep seconds\n", 1}, {"sleep x", "", "", "usage: sleep seconds\n", 1},
		   {"sleep 1x", "", "", "usage: sleep seconds\n", 1}, {"sleep .", "", "", "usage: sleep seconds\n", 1},
		   {"sleep -1", "", "", "usage: sleep seconds\n", 1}, {"sleep 1 2", "", "", "usage: sleep seconds\n", 1}}},
};
TEST(UserTools, Sleep) { RUN_TOOL_CASES(sleep_cases); }

// Lines are counted by their newlines, so nonl has 0 lines but 1 word and 4 bytes. Standard input
// has no name column unless it was asked for as "-". The total line appears with two operands even
// when one of them is missing.
const ToolCase wc_cases[] = {
	{"counts and total",
	 {{"wc a nonl", "", "       3       3      14 a\n       0       1       4 nonl\n       3       4      18 total\n", "", 0}}},
	{"columns chosen", {{"wc -l a", "", "       3 a\n", "", 0}, {"wc -wc b", "", "       2       7 b\n", "", 0}}},
	{"standard input", {{"wc", "a b\nc\n", "       2       3       6\n", "", 0}, {"wc -l -", "x\n", "       1 -\n", "", 0}}},
	{"missing file", {{"wc -l nope a", "", "       3 a\n       3 total\n", "wc: nope: No such file or directory\n", 1}}},
	{"usage", {{"wc -z", "", "", "wc: invalid option -- z\nusage: wc [-clmw] [file ...]\n", 1}}},
};
TEST(UserTools, Wc) { RUN_TOOL_CASES(wc_cases); }

// "-c 5" takes the four bytes of "one\n" and one more. Headings come only with several operands,
// and the blank line goes between files, not before the first: after the missing nope, a's heading
// starts the output. Output is not completed with a newline, so nonl gives just "last".
const ToolCase head_cases[] = {
	{"first lines", {{"head -n 2 a", "", "one\ntwo\n", "", 0}, {"head -n2 nonl", "", "last", "", 0}, {"head -n 0 a", "", "", "", 0}}},
	{"ten by default, from standard input", {{"head", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "", 0}}},
	{"bytes", {{"head -c 5 a", "", "one\nt", "", 0}}},
	{"the old form -N", {{"head -2 a", "", "one\ntwo\n", "", 0}, {"head -1 a b", "", "==> a <==\none\n\n==> b <==\nx\n", "", 0}}},
	{"several files under their names",
	 {{"head -n 1 a - b", "in\n", "==> a <==\none\n\n==> standard input <==\nin\n\n==> b <==\nx\n", "", 0}}},
	{"bad count and missing file",
	 {{"head -n x a", "", "", "head: invalid line count: x\n", 1},
	  {"head -n 1 nope a", "", "==> a <==\none\n", "head: nope: No such file or directory\n", 1}}},
	{"usage", {{"head -q", "", "", "head: invalid option -- q\nusage: head [-n lines | -c bytes] [file ...]\n", 1},
		   {"head -n", "", "", "head: option requires an argument -- n\nusage: head [-n lines | -c bytes] [file ...]\n", 1}}},
};
TEST(UserTools, Head) { RUN_TOOL_CASES(head_cases); }

// A plain count is taken from the end, a count with + is a starting position from 1: "-c +5" skips
// the four bytes of "one\n" and starts at "two". An unterminated last line counts as a line, and a
// count larger than the file gives all of it.
const ToolCase tail_cases[] = {
	{"last lines", {{"tail -n 2 a", "", "two\nthree\n", "", 0}, {"tail -n 1 nonl", "", "last", "", 0},
			{"tail -n 9 a", "", "one\ntwo\nthree\n", "", 0}, {"tail -n 0 a", "", "", "", 0}}},
	{"from a line or byte on", {{"tail -n +2 a", "", "two\nthree\n", "", 0}, {"tail -c +5 a", "", "two\nthree\n", "", 0}}},
	{"last bytes, standard input", {{"tail -c 3", "abcdef", "def", "", 0}, {"tail -", "1\n2\n", "1\n2\n", "", 0}}},
	{"the old form -N", {{"tail -2 a", "", "two\nthree\n", "", 0}}},
	{"ten by default", {{"tail", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n", "2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n", "", 0}}},
	{"several files", {{"tail -n 1 a nope b", "", "==> a <==\nthree\n\n==> b <==\ny\n", "tail: nope: No such file or directory\n", 1}}},
	{"bad count", {{"tail -n 1x a", "", "", "tail: invalid line count: 1x\n", 1}}},
};
TEST(UserTools, Tail) { RUN_TOOL_CASES(tail_cases); }

// Here the exit status is part of the result: 0 for a match, 1 for none, 2 for an error. An error
// outweighs a match, except with -q, where the match in a gives 0 although nope was reported; -s
// drops the message but keeps the 2. The pattern 'x*' matches even an empty string, yet e has no
// lines to match, hence 1. File names are prefixed only with several files, unless -h or -H says
// otherwise. An unterminated line is printed with a newline added.
const ToolCase grep_cases[] = {
	{"plain and anchored", {{"grep t a", "", "two\nthree\n", "", 0}, {"grep ^t.o$ a", "", "two\n", "", 0},
				{"grep 'e$' a", "", "one\nthree\n", "", 0}}},
	{"classes and stars", {{"grep '[ot][nw]' a", "", "one\ntwo\n", "", 0}, {"grep 'th*r' a", "", "three\n", "", 0},
			       {"grep '[^a-z]' a", "", "", "", 1}, {"grep 'x*' e", "", "", "", 1}}},
	{"extended", {{"grep -E 'on|thr' a", "", "one\nthree\n", "", 0}, {"grep -E 'e+$' a", "", "one\nthree\n", "", 0},
		      {"grep -E 'tw?o' a", "", "two\n", "", 0}}},
	{"fixed, case, invert, whole line",
	 {{"grep -F . a", "", "", "", 1}, {"grep -i TWO a", "", "two\n", "", 0},
	  {"grep -v o a", "", "three\n", "", 0}, {"grep -x tw a", "", "", "", 1}, {"grep -xF two a", "", "two\n", "", 0}}},
	{"counts, numbers, names",
	 {{"grep -c e a", "", "2\n", "", 0}, {"grep -n e a", "", "1:one\n3:three\n", "", 0},
	  {"grep x a b", "", "b:x\n", "", 0}, {"grep -h x a b", "", "x\n", "", 0}, {"grep -l x a b nonl", "", "b\n", "", 0},
	  {"grep -e one -e y a b", "", "a:one\nb:y\n", "", 0}}},
	{"standard input and a line without its newline",
	 {{"grep b", "abc\nxyz", "abc\n", "", 0}, {"grep z -", "abc\nxyz", "xyz\n", "", 0}, {"grep -H z", "z\n", "(standard input):z\n", "", 0}}},
	{"exit status: none 1, error 2, -q",
	 {{"grep nomatch a", "", "", "", 1}, {"grep one nope a", "", "a:one\n", "grep: nope: No such file or directory\n", 2},
	  {"grep -s one nope", "", "", "", 2}, {"grep -q one nope a", "", "", "grep: nope: No such file or directory\n", 0},
	  {"grep -q zzz a", "", "", "", 1}}},
	{"bad pattern and usage",
	 {{"grep '[ab' a", "", "", "grep: [ab: unmatched [\n", 2}, {"grep", "", "", "usage: grep [-cEFHhilnqsvx] [-e pattern] ... [pattern] [file ...]\n", 2},
	  {"grep -Q x", "", "", "grep: invalid option -- Q\nusage: grep [-cEFHhilnqsvx] [-e pattern] ... [pattern] [file ...]\n", 2}}},
};
TEST(UserTools, Grep) { RUN_TOOL_CASES(grep_cases); }

// "@tree" shows each file as name, colon, contents and one more newline, so a text ending in a
// newline is followed by an empty line and "nonl:last" is not. Copying the 4 bytes of nonl over
// the 14 of a has to shorten a, or the old tail would show in the cat. The refused "cp d d2" must
// leave no d2 behind: the -R copy after it would otherwise go inside that directory and d2/f would
// be missing.
const ToolCase cp_cases[] = {
	{"file to file and into a directory",
	 {{"cp a c", "", "", "", 0}, {"cp b nonl d", "", "", "", 0},
	  {"@tree", "", "a:one\ntwo\nthree\n\nb:x\n\n\n\ny\n\nc:one\ntwo\nthree\n\nd/\nd/b:x\n\n\n\ny\n\nd/f:in d\n\nd/nonl:last\ne:\nnonl:last\n", "", 0}}},
	{"over an existing file", {{"cp nonl a", "", "", "", 0}, {"cat a", "", "last", "", 0}}},
	{"a directory only with -R",
	 {{"cp d d2", "", "", "cp: d is a directory (not copied)\n", 1},
	  {"cp -R d d2", "", "", "", 0}, {"cat d2/f", "", "in d\n", "", 0}}},
	{"-p keeps the mode", {{"@mode a", "", "644\n", "", 0}, {"cp -p a c", "", "", "", 0}, {"@mode c", "", "644\n", "", 0}}},
	{"errors", {{"cp nope c", "", "", "cp: nope: No such file or directory\n", 1},
		    {"cp a a", "", "", "cp: a and a are identical (not copied)\n", 1},
		    {"cp a b nonl", "", "", "cp: nonl: Not a directory\n", 1},
		    {"cp a", "", "", "usage: cp [-fpRr] source target\n       cp [-fpRr] source ... directory\n", 1}}},
};
TEST(UserTools, Cp) { RUN_TOOL_CASES(cp_cases); }

// The tree shows both halves of a move: c and nonl are in d, and a, c and nonl are gone from the
// top.
const ToolCase mv_cases[] = {
	{"rename and into a directory",
	 {{"mv a c", "", "", "", 0}, {"mv c nonl d", "", "", "", 0},
	  {"@tree", "", "b:x\n\n\n\ny\n\nd/\nd/c:one\ntwo\nthree\n\nd/f:in d\n\nd/nonl:last\ne:\n", "", 0}}},
	{"errors", {{"mv nope c", "", "", "mv: nope: No such file or directory\n", 1},
		    {"mv a b e", "", "", "mv: e: Not a directory\n", 1},
		    {"mv -x a b", "", "", "mv: invalid option -- x\nusage: mv [-f] source target\n       mv [-f] source ... directory\n", 1}}},
};
TEST(UserTools, Mv) { RUN_TOOL_CASES(mv_cases); }

// The first case removes a and the second removes it again without a message, so each case relies
// on a fresh fixture. In "directories" the order matters: the two refusals must leave d whole for
// -r to remove, and "@mode" then reports it absent with status 1. With -f even an empty operand
// list succeeds, where plain rm prints its usage.
const ToolCase rm_cases[] = {
	{"files", {{"rm a b", "", "", "", 0}, {"rm -v e", "", "e\n", "", 0}, {"@tree", "", "d/\nd/f:in d\n\nnonl:last\n", "", 0}}},
	{"missing files: -f quiet",
	 {{"rm nope a", "", "", "rm: nope: No such file or directory\n", 1}, {"rm -f nope b", "", "", "", 0}, {"rm -f", "", "", "", 0}}},
	{"directories", {{"rm d", "", "", "rm: d: Is a directory\n", 1}, {"rm -d d", "", "", "rm: d: Directory not empty\n", 1},
			 {"rm -r d", "", "", "", 0}, {"@mode d", "", "", "absent\n", 1}}},
	{"dot and usage", {{"rm -r .", "", "", "rm: \".\" and \"..\" may not be removed\n", 1},
			   {"rm", "", "", "usage: rm [-dfRrv] file ...\n", 1}}},
};
TEST(UserTools, Rm) { RUN_TOOL_CASES(rm_cases); }

// With -pv each directory is named as it is made, parents first. The following "-p p/q d" meets
// only existing directories and stays quiet, while plain "mkdir d" fails. The mode 9 is refused
// because it is no octal digit.
const ToolCase mkdir_cases[] = {
	{"made", {{"mkdir x y", "", "", "", 0}, {"mkdir -m 700 z", "", "", "", 0}, {"@mode z", "", "700\n", "", 0},
		  {"mkdir -pv p/q/r", "", "p\np/q\np/q/r\n", "", 0}, {"mkdir -p p/q d", "", "", "", 0}}},
	{"errors", {{"mkdir d", "", "", "mkdir: d: File exists\n", 1},
		    {"mkdir n/o", "", "", "mkdir: n/o: No such file or directory\n", 1},
		    {"mkdir -p a/x", "", "", "mkdir: a/x: Not a directory\n", 1},
		    {"mkdir -m 9 x", "", "", "mkdir: invalid file mode: 9\n", 1},
		    {"mkdir", "", "", "usage: mkdir [-pv] [-m mode] directory ...\n", 1}}},
};
TEST(UserTools, Mkdir) { RUN_TOOL_CASES(mkdir_cases); }

// -p works from the deepest name upwards, since p/q is empty only once r is gone.
const ToolCase rmdir_cases[] = {
	{"empty directories, -p parents",
	 {{"mkdir -p p/q/r", "", "", "", 0}, {"rmdir -pv p/q/r", "", "p/q/r\np/q\np\n", "", 0}, {"@mode p", "", "", "absent\n", 1}}},
	{"errors", {{"rmdir d", "", "", "rmdir: d: Directory not empty\n", 1}, {"rmdir a", "", "", "rmdir: a: Not a directory\n", 1},
		    {"rmdir nope", "", "", "rmdir: nope: No such file or directory\n", 1}, {"rmdir", "", "", "usage: rmdir [-pv] directory ...\n", 1}}},
};
TEST(UserTools, Rmdir) { RUN_TOOL_CASES(rmdir_cases); }

// "@same" checks that two names are one file, which a copy would fail; the symbolic link is
// checked by reading through it. A directory as target receives the link under the source's name,
// d/a.
const ToolCase ln_cases[] = {
	{"hard and symbolic", {{"ln a h", "", "", "", 0}, {"@same a h", "", "same\n", "", 0},
			       {"ln -s a s", "", "", "", 0}, {"cat s", "", "one\ntwo\nthree\n", "", 0},
			       {"ln a d", "", "", "", 0}, {"@same a d/a", "", "same\n", "", 0}}},
	{"existing target, -f", {{"ln a b", "", "", "ln: b: File exists\n", 1}, {"ln -f a b", "", "", "", 0}, {"@same a b", "", "same\n", "", 0}}},
	{"errors", {{"ln nope x", "", "", "ln: nope: No such file or directory\n", 1},
		    {"ln a b e", "", "", "ln: e: Not a directory\n", 1},
		    {"ln", "", "", "usage: ln [-fsv] source [target]\n       ln [-fsv] source ... directory\n", 1}}},
};
TEST(UserTools, Ln) { RUN_TOOL_CASES(ln_cases); }

// The symbolic case builds on itself and fills all eight steps a ToolCase can hold. From 644, u+x
// gives 744 and g-r 704; "go=" then clears the rest to 700. For b, a=r gives 444 and u+w 644. The
// last "-w" must be read as a mode, not as an option, and leaves 444.
const ToolCase chmod_cases[] = {
	{"octal", {{"chmod 600 a", "", "", "", 0}, {"@mode a", "", "600\n", "", 0}, {"chmod 4755 a", "", "", "", 0}, {"@mode a", "", "4755\n", "", 0}}},
	{"symbolic", {{"chmod u+x,g-r a", "", "", "", 0}, {"@mode a", "", "704\n", "", 0},
		      {"chmod go= a", "", "", "", 0}, {"@mode a", "", "700\n", "", 0},
		      {"chmod a=r,u+w b", "", "", "", 0}, {"@mode b", "", "644\n", "", 0},
		      {"chmod -w b", "", "", "", 0}, {"@mode b", "", "444\n", "", 0}}},
	{"-R", {{"chmod -R 700 d", "", "", "", 0}, {"@mode d", "", "700\n", "", 0}, {"@mode d/f", "", "700\n", "", 0}}},
	{"errors", {{"chmod q a", "", "", "chmod: invalid file mode: q\n", 1},
		    {"chmod 644 nope a", "", "", "chmod: nope: No such file or directory\n", 1},
		    {"chmod 644", "", "", "usage: chmod [-Rv] mode file ...\n", 1}}},
};
TEST(UserTools, Chmod) { RUN_TOOL_CASES(chmod_cases); }

// new is made empty and a keeps its text, so the cat of both prints a's lines alone. With -r the
// message names the missing reference file, not the operand.
const ToolCase touch_cases[] = {
	{"makes and keeps", {{"touch new a", "", "", "", 0}, {"cat new a", "", "one\ntwo\nthree\n", "", 0}, {"touch -c none", "", "", "", 0},
			     {"@mode none", "", "", "absent\n", 1}}},
	{"errors", {{"touch n/o", "", "", "touch: n/o: No such file or directory\n", 1},
		    {"touch -r nope a", "", "", "touch: nope: No such file or directory\n", 1},
		    {"touch", "", "", "usage: touch [-acm] [-r file] file ...\n", 1}}},
};
TEST(UserTools, Touch) { RUN_TOOL_CASES(touch_cases); }

// The ring as kern.msgbuf hands it over: from the oldest byte that can be
// there, so the unwritten zeros of a ring not yet full come first.
const ToolCase dmesg_cases[] = {
	{"the written part, prefixes off",
	 {{"'KERN_MSGBUF=\\0\\0\\0<2>Copyright\\n<6>md0: x\\n' dmesg", "", "Copyright\nmd0: x\n", "", 0},
	  {"KERN_MSGBUF=\\0\\0<2>a\\n<2>b dmesg", "", "a\nb\n", "", 0}}},
	{"-r keeps the prefixes", {{"KERN_MSGBUF=\\0<2>a\\n<6>b\\n dmesg -r", "", "<2>a\n<6>b\n", "", 0}}},
	{"other facilities only with -a",
	 {{"KERN_MSGBUF=\\0<2>k\\n<118>console\\n<6>j\\n dmesg", "", "k\nj\n", "", 0},
	  {"KERN_MSGBUF=\\0<2>k\\n<118>console\\n dmesg -a", "", "k\nconsole\n", "", 0}}},
	{"a wrapped ring: the cut first line left out",
	 {{"KERN_MSGBUF=ight\\n<2>next\\n<2>last\\n dmesg", "", "next\nlast\n", "", 0}}},
	{"lines without a prefix, an empty ring",
	 {{"KERN_MSGBUF=\\0plain\\n<x>y\\n dmesg", "", "plain\n<x>y\n", "", 0}, {"KERN_MSGBUF=\\0\\0 dmesg", "", "", "", 0}}},
	{"-c clears after reading", {{"KERN_MSGBUF=\\0<2>a\\n dmesg -c", "", "a\n", "(kern.msgbuf_clear written)\n", 0}}},
	{"errors", {{"dmesg", "", "", "dmesg: kern.msgbuf: No such file or directory\n", 1},
		    {"dmesg -x", "", "", "dmesg: invalid option -- x\nusage: dmesg [-acr]\n", 1},
		    {"dmesg extra", "", "", "usage: dmesg [-acr]\n", 1}}},
};
// The backslashes are doubled so that the two-character forms reach usertools_sysctl.c, which
// decodes them. A syslog prefix is facility times 8 plus level: <2> and <6> are facility 0, the
// kernel, and 118 is 14 * 8 + 6, shown only with -a. A leading zero byte marks a ring not yet
// full, so "plain" after it is a whole line, while "ight" without one is the end of a cut line.
TEST(UserTools, Dmesg) { RUN_TOOL_CASES(dmesg_cases); }

// kern.proc.proc from the runner's fixture (usertools_sysctl.c): init, a
// daemon and another user's shell on the terminal, this user's shell and
// ps on it (ps in its foreground group), this user's cron without one.
// The terminal is /dev/null's device: ps names it from /dev.
#define PS_HEAD "  PID  PPID  PGID   SID  UID STAT TTY        COMMAND\n"
// The UID column here is the fixture's kp_ruid, fixed at 0 or 1, so the text is the same whoever
// runs the tests. Ownership goes by kp_uid, which for init is another user's: it shows 0 but is
// not one of the own processes.
#define PS_INIT "    1     0     1     1    0 Ss   -          init\n"
// No + here: the shell's group is 20, the terminal's foreground group 30.
#define PS_SH "   20     1    20    20    0 Ss   null       sh\n"
// The + comes from group 30 being in the foreground; without the s, as process 30 does not lead
// session 20.
#define PS_PS "   30    20    30    20    0 R+   null       ps\n"
#define PS_DAEMON "   40     1    40    40    1 Ss   -          rtmirror\n"
#define PS_SH2 "   50     1    50    50    1 Ss+  null       sh2\n"
#define PS_CRON "   60     1    60    60    0 Ss   -          cron\n"
// By default a process must be the user's own and have a terminal; -a lifts the first condition,
// -x the second, and -A or "ax" both. -p and -t select by themselves, so process 40, another
// user's without a terminal, is found. The figures follow from the process id: for 20 the size is
// 20 * 4096 bytes, 80 KB; the resident part 2 pages, 8 KB; the time 20 * 1000003 microseconds,
// 0:20.00.
const ToolCase ps_cases[] = {
	{"own processes on a terminal", {{"KERN_PROC=1 ps", "", PS_HEAD PS_SH PS_PS, "", 0}}},
	{"-a all users', -x without a terminal too, -A all",
	 {{"KERN_PROC=1 ps -a", "", PS_HEAD PS_SH PS_PS PS_SH2, "", 0},
	  {"KERN_PROC=1 ps -x", "", PS_HEAD PS_SH PS_PS PS_CRON, "", 0},
	  {"KERN_PROC=1 ps -A", "", PS_HEAD PS_INIT PS_SH PS_PS PS_DAEMON PS_SH2 PS_CRON, "", 0},
	  {"KERN_PROC=1 ps ax", "", PS_HEAD PS_INIT PS_SH PS_PS PS_DAEMON PS_SH2 PS_CRON, "", 0}}},
	{"by process and terminal",
	 {{"KERN_PROC=1 ps -p 40", "", PS_HEAD PS_DAEMON, "", 0},
	  {"KERN_PROC=1 ps -t null", "", PS_HEAD PS_SH PS_PS PS_SH2, "", 0},
	  {"KERN_PROC=1 ps -t /dev/null", "", PS_HEAD PS_SH PS_PS PS_SH2, "", 0}}},
	{"long and job forms",
	 {{"KERN_PROC=1 ps -l", "",
	   "  UID   PID  PPID CPU PRI NI    VSZ   RSS WCHAN    STAT TTY          TIME COMMAND\n"
	   "    0    20     1   0   0  0     80     8 wait     Ss   null       0:20.00 sh\n"
	   "    0    30    20   0   0  0    120    12 -        R+   null       0:30.00 ps\n", "", 0},
	  {"KERN_PROC=1 ps -jx", "",
	   "  UID   PID  PPID  PGID   SID JOBC STAT TTY          TIME COMMAND\n"
	   "    0    20     1    20    20    2 Ss   null       0:20.00 sh\n"
	   "    0    30    20    30    20    3 R+   null       0:30.00 ps\n"
	   "    0    60     1    60    60    6 Ss   -          1:00.00 cron\n", "", 0},
	  {"KERN_PROC=1 ps aux", "",
	   "  UID   PID    VSZ   RSS TTY        STAT    TIME COMMAND\n"
	   "    0     1      4     0 -          Ss   0:01.00 init\n"
	   "    0    20     80     8 null       Ss   0:20.00 sh\n"
	   "    0    30    120    12 null       R+   0:30.00 ps\n"
	   "    1    40    160    16 -          Ss   0:40.00 rtmirror\n"
	   "    1    50    200    20 null       Ss+  0:50.00 sh2\n"
	   "    0    60    240    24 -          Ss   1:00.00 cron\n", "", 0}}},
	{"errors and usage",
	 {{"KERN_PROC=1 ps -t nope", "", "", "ps: nope: no such terminal\n", 1},
	  {"KERN_PROC=1 ps -p x", "", "", "ps: x: not a process id\n", 1},
	  {"KERN_PROC=1 ps -q", "", "", "ps: invalid option -- q\nusage: ps [-Aajlux] [-p pid] [-t tty]\n", 1},
	  {"KERN_PROC=1 ps -a extra", "", "", "usage: ps [-Aajlux] [-p pid] [-t tty]\n", 1},
	  {"ps", "", "", "ps: kern.proc.proc: No such file or directory\n", 1}}},
};
TEST(UserTools, Ps) { RUN_TOOL_CASES(ps_cases); }

const ToolCase uname_cases[] = {
	{"fields", {{"SYSCTL_kern_ostype=TARNO uname", "", "TARNO\n", "", 0},
		    {"SYSCTL_kern_ostype=TARNO SYSCTL_kern_osrelease=0.1 uname -sr", "", "TARNO 0.1\n", "", 0},
		    {"SYSCTL_kern_hostname=edge1 SYSCTL_hw_machine_arch=i386 uname -n -m", "", "edge1 i386\n", "", 0},
		    {"SYSCTL_kern_ostype=T SYSCTL_kern_hostname=h SYSCTL_kern_osrelease=r 'SYSCTL_kern_version=v 1\n' "
		     "SYSCTL_hw_machine_arch=i386 uname -a", "", "T h r v 1 i386\n", "", 0}}},
	{"errors", {{"SYSCTL_kern_ostype=T uname -sn", "", "T", "uname: kern.hostname: No such file or directory\n", 1},
		    {"uname -x", "", "", "uname: invalid option -- x\nusage: uname [-amnprsv]\n", 1},
		    {"uname s", "", "", "usage: uname [-amnprsv]\n", 1}}},
};
TEST(UserTools, Uname) { RUN_TOOL_CASES(uname_cases); }

// Mounts from the runner (usertools_fs.c): a full CD image at / and a
// UFS2 disk at /data.
#define DF_HEAD "Filesystem        1K-blocks       Used      Avail Capacity  Mounted on\n"
// 2843 blocks of 2048 bytes are 5686 KB, with none free.
#define DF_MD0 "/dev/md0               5686       5686          0     100%  /\n"
// These are the figures of statfs: 262144 - 250000 = 12144 blocks of 4 KB in use, 48576 KB. The
// ones stored at mount, which getfsstat gives with MNT_NOWAIT, would show only 576 KB. Capacity is
// used over used plus available, 48576 / 992576, about 5%.
#define DF_AD0 "/dev/ad0            1048576      48576     944000       5%  /data\n"
// Named files give their mounts in operand order, so the disk comes before the root. -h cuts
// instead of rounding: 944000 KB is 921.9 MB and shows as 921M, and 5686 KB is 5.55 MB, shown as
// 5.5M. Used inodes are 65536 - 65000 = 536. Without the fixture the heading is already printed
// when getfsstat fails.
const ToolCase df_cases[] = {
	{"every mount, or those of the files named",
	 {{"DF_FIXTURE=1 df", "", DF_HEAD DF_MD0 DF_AD0, "", 0},
	  {"DF_FIXTURE=1 df -k /data/x /", "", DF_HEAD DF_AD0 DF_MD0, "", 0}}},
	{"-h units, -i inodes",
	 {{"DF_FIXTURE=1 df -h", "",
	   "Filesystem             Size       Used      Avail Capacity  Mounted on\n"
	   "/dev/md0               5.5M       5.5M         0B     100%  /\n"
	   "/dev/ad0               1.0G        47M       921M       5%  /data\n", "", 0},
	  {"DF_FIXTURE=1 df -i /data", "",
	   "Filesystem        1K-blocks       Used      Avail Capacity   iused    ifree  Mounted on\n"
	   "/dev/ad0            1048576      48576     944000       5%      536    65000  /data\n", "", 0}}},
	{"errors", {{"DF_FIXTURE=1 df nope /data", "", DF_HEAD DF_AD0, "df: nope: No such file or directory\n", 1},
		    {"df", "", DF_HEAD, "df: getfsstat: Function not implemented\n", 1},
		    {"df -x", "", "", "df: invalid option -- x\nusage: df [-hik] [file ...]\n", 1}}},
};
TEST(UserTools, Df) { RUN_TOOL_CASES(df_cases); }

} // namespace
