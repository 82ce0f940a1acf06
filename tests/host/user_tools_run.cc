// The default image's file tools, built for the host (usertools.cmake), for the tables of user_tools_test.cc,
// run as a person runs them: each case is a few command lines in a fresh
// fixture directory, each with its standard input, the standard output
// and error it must print and its exit status. "@tree" prints the
// directory's contents (name, then ":" and the bytes of a file, "/" of a
// directory, "->" and the target of a link), "@mode P" a mode in octal,
// "@same P Q" whether two names are one file, "@full CMD" runs CMD with
// its output on /dev/full. NAME=value words before
// the program set its environment.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "user_tools_run.h"

namespace {

void put_file(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0) << path;
	ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
	close(fd);
}

std::string read_fd(int fd)
{
	std::string s;
	char buf[4096];
	for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
		s.append(buf, (size_t)n);
	return s;
}

std::vector<std::string> words(const char *line)
{
	std::vector<std::string> w;
	std::string cur;
	bool in = false, quoted = false;
	for (const char *p = line; *p; p++) {
		if (*p == '\'') {
			quoted = !quoted;
			in = true;
		} else if (*p == ' ' && !quoted) {
			if (in)
				w.push_back(cur);
			cur.clear();
			in = false;
		} else {
			cur += *p;
			in = true;
		}
	}
	if (in)
		w.push_back(cur);
	return w;
}

void tree(const std::string &dir, const std::string &prefix, std::string &out)
{
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return;
	std::vector<std::string> names;
	while (struct dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			names.push_back(e->d_name);
	closedir(d);
	std::sort(names.begin(), names.end());
	for (auto &n : names) {
		std::string path = dir + "/" + n;
		struct stat sb;
		lstat(path.c_str(), &sb);
		if (S_ISLNK(sb.st_mode)) {
			char t[512];
			ssize_t k = readlink(path.c_str(), t, sizeof(t));
			out += prefix + n + "->" + std::string(t, k > 0 ? (size_t)k : 0) + "\n";
		} else if (S_ISDIR(sb.st_mode)) {
			out += prefix + n + "/\n";
			tree(path, prefix + n + "/", out);
		} else {
			int fd = open(path.c_str(), O_RDONLY);
			out += prefix + n + ":" + read_fd(fd) + "\n";
			close(fd);
		}
	}
}

struct Result {
	std::string out, err;
	int status;
};

Result run(const std::string &dir, const std::vector<std::string> &argv, const std::string &in)
{
	if (argv[0] == "@tree") {
		std::string out;
		tree(dir, "", out);
		return {out, "", 0};
	}
	if (argv[0] == "@mode") {
		struct stat sb;
		if (lstat((dir + "/" + argv[1]).c_str(), &sb) != 0)
			return {"", "absent\n", 1};
		char m[16];
		snprintf(m, sizeof(m), "%o\n", (unsigned)(sb.st_mode & 07777));
		return {m, "", 0};
	}
	if (argv[0] == "@same") {
		struct stat a, b;
		if (stat((dir + "/" + argv[1]).c_str(), &a) != 0 ||
		    stat((dir + "/" + argv[2]).c_str(), &b) != 0)
			return {"", "absent\n", 1};
		return {a.st_ino == b.st_ino && a.st_dev == b.st_dev ? "same\n" : "apart\n", "", 0};
	}
	// "@full CMD": the tool's output goes to a device that is always full.
	bool full = argv[0] == "@full";
	std::vector<std::string> rest(argv.begin() + (full ? 1 : 0), argv.end());
	char inpath[] = "/tmp/user_tools_in_XXXXXX", outpath[] = "/tmp/user_tools_out_XXXXXX",
	     errpath[] = "/tmp/user_tools_err_XXXXXX";
	int ifd = mkstemp(inpath), ofd = mkstemp(outpath), efd = mkstemp(errpath);
	unlink(inpath);
	unlink(outpath);
	unlink(errpath);
	(void)!write(ifd, in.data(), in.size());
	lseek(ifd, 0, SEEK_SET);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(ifd, 0);
		dup2(full ? open("/dev/full", O_WRONLY) : ofd, 1);
		dup2(efd, 2);
		if (chdir(dir.c_str()) != 0)
			_exit(126);
		// NAME=value words before the program are its environment.
		std::vector<char *> av;
		size_t first = 0;
		while (first + 1 < rest.size() && rest[first].find('=') != std::string::npos) {
			size_t eq = rest[first].find('=');
			setenv(rest[first].substr(0, eq).c_str(), rest[first].c_str() + eq + 1, 1);
			first++;
		}
		std::string prog_at = std::string(USER_TOOLS_DIR) + "/" + rest[first];
		for (size_t k = first; k < rest.size(); k++)
			av.push_back(const_cast<char *>(rest[k].c_str()));
		av.push_back(nullptr);
		// The sanitizers' own findings fail the case through its status.
		setenv("ASAN_OPTIONS", "detect_leaks=0:exitcode=99", 1);
		setenv("UBSAN_OPTIONS", "halt_on_error=1:exitcode=98", 1);
		execv(prog_at.c_str(), av.data());
		_exit(127);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	lseek(ofd, 0, SEEK_SET);
	lseek(efd, 0, SEEK_SET);
	Result r{read_fd(ofd), read_fd(efd), WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)};
	close(ifd);
	close(ofd);
	close(efd);
	return r;
}

void rm_tree(const std::string &dir)
{
	DIR *d = opendir(dir.c_str());
	if (d != nullptr) {
		while (struct dirent *e = readdir(d)) {
			if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
				continue;
			std::string p = dir + "/" + e->d_name;
			struct stat sb;
			if (lstat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
				chmod(p.c_str(), 0755);
				rm_tree(p);
			} else {
				unlink(p.c_str());
			}
		}
		closedir(d);
	}
	rmdir(dir.c_str());
}

} // namespace

void run_tool_cases(const ToolCase *cases, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const ToolCase &c = cases[i];
		char tmpl[] = "/tmp/user_tools_XXXXXX";
		std::string dir = mkdtemp(tmpl);
		put_file(dir + "/a", "one\ntwo\nthree\n");
		put_file(dir + "/b", "x\n\n\n\ny\n");
		put_file(dir + "/e", "");
		put_file(dir + "/nonl", "last");
		mkdir((dir + "/d").c_str(), 0755);
		put_file(dir + "/d/f", "in d\n");
		for (const ToolStep &s : c.steps) {
			if (s.cmd == nullptr)
				break;
			Result r = run(dir, words(s.cmd), s.in ? s.in : "");
			EXPECT_EQ(r.out, s.out) << c.name << ": " << s.cmd;
			EXPECT_EQ(r.err, s.err) << c.name << ": " << s.cmd;
			EXPECT_EQ(r.status, s.status) << c.name << ": " << s.cmd;
		}
		rm_tree(dir);
	}
}
