// The user runtime's error texts, messages and option parser (err.c and
// getopt.c, built here under rt_ names with the kernel's errno numbers).
// The texts are checked against the host C library's, looked up by name,
// and every number of the kernel's errno header must have one.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "errno_host_names.h"
#include "fake_threads.h"

extern "C" {
char *rt_strerror(int error);
void rt_perror(const char *what);
void rt_warn(const char *fmt, ...);
void rt_warnx(const char *fmt, ...);
[[noreturn]] void rt_errx(int status, const char *fmt, ...);
[[noreturn]] void rt_err(int status, const char *fmt, ...);
int rt_getopt(int argc, char *const argv[], const char *opts);
extern char *rt_optarg;
extern int rt_optind, rt_opterr, rt_optopt, rt_optreset;
extern char *__progname;
}

namespace {

// The kernel's errno names and numbers as its header writes them.
std::map<std::string, int> kernel_errnos()
{
	std::ifstream in(KERNEL_ERRNO_H);
	std::map<std::string, int> out;
	std::regex def(R"(^#define (E[A-Z0-9]+) ([0-9]+)\b)");
	std::string line;
	while (std::getline(in, line)) {
		std::smatch m;
		if (std::regex_search(line, m, def))
			out[m[1]] = std::stoi(m[2]);
	}
	return out;
}

// Standard error while fn runs.
template <typename F> std::string stderr_of(F fn)
{
	fflush(stderr);
	char path[] = "/tmp/user_rt_XXXXXX";
	int fd = mkstemp(path);
	unlink(path);
	int saved = dup(2);
	dup2(fd, 2);
	fn();
	dup2(saved, 2);
	close(saved);
	std::string text;
	char buf[512];
	lseek(fd, 0, SEEK_SET);
	for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
		text.append(buf, (size_t)n);
	close(fd);
	return text;
}

TEST(UserRuntime, EveryKernelErrnoHasAText)
{
	auto names = kernel_errnos();
	ASSERT_GT(names.size(), 60u);
	for (auto &[name, value] : names)
		EXPECT_NE(std::string(rt_strerror(value)).rfind("Unknown error", 0), 0u) << name;
	EXPECT_STREQ(rt_strerror(0), "Unknown error: 0");
	EXPECT_STREQ(rt_strerror(-1), "Unknown error: -1");
	EXPECT_STREQ(rt_strerror(4000), "Unknown error: 4000");
}

TEST(UserRuntime, TextsAreTheHostLibrarysByName)
{
	auto kernel = kernel_errnos();
	// The names the host has no number for, and their texts.
	const std::map<std::string, std::string> own = {
		{"EPROCLIM", "Too many processes"},
		{"ERPCMISMATCH", "RPC version wrong"},
		{"EFTYPE", "Inappropriate file type or format"},
		{"ENOATTR", "Attribute not found"},
	};
	std::map<std::string, int> host;
	for (const host_errno *e = host_errnos; e->name != nullptr; e++)
		host[e->name] = e->value;
	for (auto &[name, value] : kernel) {
		if (name == "EWOULDBLOCK")
			continue;
		auto o = own.find(name);
		if (o != own.end()) {
			EXPECT_EQ(rt_strerror(value), o->second) << name;
			continue;
		}
		auto h = host.find(name);
		ASSERT_NE(h, host.end()) << name << " has no host number and no text of its own";
		EXPECT_STREQ(rt_strerror(value), strerror(h->second)) << name;
	}
}

TEST(UserRuntime, MessagesNameTheProgram)
{
	char *saved = __progname;
	__progname = (char *)"cat";
	errno = 2;
	EXPECT_EQ(stderr_of([] { rt_perror("cat: /etc/rcc"); }), "cat: /etc/rcc: No such file or directory\n");
	errno = 30;
	EXPECT_EQ(stderr_of([] { rt_perror(nullptr); }), "Read-only file system\n");
	EXPECT_EQ(stderr_of([] { rt_perror(""); }), "Read-only file system\n");
	errno = 13;
	EXPECT_EQ(stderr_of([] { rt_warn("%s", "/x"); }), "cat: /x: Permission denied\n");
	EXPECT_EQ(stderr_of([] { rt_warn(nullptr); }), "cat: Permission denied\n");
	EXPECT_EQ(stderr_of([] { rt_warnx("bad count '%s'", "q"); }), "cat: bad count 'q'\n");
	// A message past the line's room is cut, still one line.
	std::string long_name(2000, 'a');
	std::string out = stderr_of([&] { rt_warnx("%s", long_name.c_str()); });
	EXPECT_EQ(out.back(), '\n');
	EXPECT_EQ(out.find('\n'), out.size() - 1);
	__progname = saved;
}

TEST(UserRuntime, ErrExitsWithItsStatus)
{
	// The exit's leak check sees what the process holds: a thread an earlier
	// suite left blocked still has its turnstile.
	fake::locks_reset();
	GTEST_FLAG_SET(death_test_style, "fast");
	EXPECT_EXIT(rt_errx(2, "usage: x"), ::testing::ExitedWithCode(2), ": usage: x\n");
	EXPECT_EXIT((errno = 2, rt_err(1, "%s", "f")), ::testing::ExitedWithCode(1),
		    ": f: No such file or directory\n");
}

struct OptCase {
	std::vector<const char *> argv;
	const char *opts;
	const char *seen; // each result: the letter, "=arg" after it; '?' with optopt
	int optind;       // where the operands begin
	const char *err;  // standard error (after the program's name)
};

const OptCase opt_cases[] = {
	{{"t", "-n", "f"}, "n", "n", 2, ""},
	{{"t", "-an", "-l", "f", "-a"}, "anl", "a n l", 3, ""},
	{{"t", "-c5", "f"}, "c:", "c=5", 2, ""},
	{{"t", "-c", "5", "f"}, "c:", "c=5", 3, ""},
	{{"t", "-ac", "5"}, "ac:", "a c=5", 3, ""},
	{{"t", "-acx"}, "ac:", "a c=x", 2, ""},
	{{"t", "-c"}, "c:", "?c", 2, ": option requires an argument -- c\n"},
	{{"t", "-c"}, ":c:", ":c", 2, ""},
	{{"t", "-x", "f"}, "n", "?x", 2, ": invalid option -- x\n"},
	{{"t", "-x"}, ":n", "?x", 2, ""},
	{{"t", "-nx"}, "n", "n ?x", 2, ": invalid option -- x\n"},
	{{"t", "-:"}, "n:", "?:", 2, ": invalid option -- :\n"},
	{{"t", "-", "-n"}, "n", "", 1, ""},
	{{"t", "--", "-n"}, "n", "", 2, ""},
	{{"t", "-n", "--", "-n"}, "n", "n", 3, ""},
	{{"t", "f", "-n"}, "n", "", 1, ""},
	{{"t"}, "n", "", 1, ""},
	{{"t", "-c", "-n"}, "c:n", "c=-n", 3, ""},
	{{"t", "-n", "-"}, "n", "n", 2, ""},
	{{"t", "-n"}, "+n", "n", 2, ""},
};

TEST(UserRuntime, GetoptTable)
{
	char *saved = __progname;
	__progname = (char *)"t";
	for (const OptCase &c : opt_cases) {
		std::vector<char *> argv;
		for (const char *a : c.argv)
			argv.push_back((char *)a);
		argv.push_back(nullptr);
		rt_optind = 1;
		rt_optreset = 1;
		rt_opterr = 1;
		std::string seen;
		std::string err = stderr_of([&] {
			int ch;
			while ((ch = rt_getopt((int)c.argv.size(), argv.data(), c.opts)) != -1) {
				if (!seen.empty())
					seen += ' ';
				seen += (char)ch;
				if (ch == '?' || ch == ':')
					seen += (char)rt_optopt;
				else if (rt_optarg != nullptr)
					seen += std::string("=") + rt_optarg;
			}
		});
		std::string args;
		for (const char *a : c.argv)
			args += std::string(a) + " ";
		EXPECT_EQ(seen, c.seen) << args << c.opts;
		EXPECT_EQ(rt_optind, c.optind) << args << c.opts;
		EXPECT_EQ(err, *c.err ? std::string("t") + c.err : "") << args << c.opts;
	}
	__progname = saved;
}

TEST(UserRuntime, GetoptRestartsWithOptindZero)
{
	char a0[] = "t", a1[] = "-ab";
	char *argv[] = {a0, a1, nullptr};
	rt_optreset = 1;
	rt_optind = 1;
	EXPECT_EQ(rt_getopt(2, argv, "ab"), 'a');
	// Abandoned mid-word: a new scan starts at the first argument again.
	rt_optind = 0;
	EXPECT_EQ(rt_getopt(2, argv, "ab"), 'a');
	EXPECT_EQ(rt_getopt(2, argv, "ab"), 'b');
	EXPECT_EQ(rt_getopt(2, argv, "ab"), -1);
	EXPECT_EQ(rt_optind, 2);
}

} // namespace
