// The default image's file tools on a UFS2 volume of this kernel (the
// scratch volume md4 at /ufs): each row a command line run from
// /bin/u/<tool> in a directory of its own, with the standard output,
// standard error and exit status it must give. The host tables
// (tests/host/user_tools_test.cc) hold the options; these rows check
// what the tools ask of the kernel: renames, links, modes, times, the
// directory reads, statfs, and the errors in words.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fat_scratch.h"
#include "t.h"
#include "ufs_scratch.h"

#define DIR SCRATCH_MP "/u2tools"
#define FATDIR FAT_MP "/FATTOOLS"

int unmount(const char *path, int flags);

// Where the rows run: DIR, or FATDIR for the FAT volume's rows.
static const char *here = DIR;

struct row {
	const char *cmd, *out, *err;
	int status;
};

static int read_all(int fd, char *buf, int n)
{
	int len = 0;
	for (ssize_t k; len < n - 1 && (k = read(fd, buf + len, (size_t)(n - 1 - len))) > 0;)
		len += (int)k;
	buf[len] = '\0';
	return len;
}

// Runs one line (words apart by single blanks) in DIR.
static void run(const struct row *r, char *out, char *err, int n, int *status)
{
	char line[256];
	char *argv[16];
	int argc = 0;
	strcpy(line, r->cmd);
	for (char *p = line; *p != '\0' && argc < 15;) {
		argv[argc++] = p;
		while (*p != '\0' && *p != ' ')
			p++;
		if (*p == ' ')
			*p++ = '\0';
	}
	argv[argc] = NULL;
	char prog[64];
	snprintf(prog, sizeof(prog), "/bin/u/%s", argv[0]);
	int po[2], pe[2];
	T_REQUIRE(pipe(po) == 0 && pipe(pe) == 0);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		dup2(po[1], 1);
		dup2(pe[1], 2);
		close(po[0]);
		close(pe[0]);
		if (chdir(here) != 0)
			_exit(126);
		execv(prog, argv);
		_exit(127);
	}
	close(po[1]);
	close(pe[1]);
	read_all(po[0], out, n);
	read_all(pe[0], err, n);
	close(po[0]);
	close(pe[0]);
	int st = 0;
	waitpid(pid, &st, 0);
	*status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

static void rows(const struct row *t, int n)
{
	static char out[4096], err[4096];
	for (int i = 0; i < n; i++) {
		int status;
		run(&t[i], out, err, sizeof(out), &status);
		CHECKF(strcmp(out, t[i].out) == 0, "%s: out \"%s\", not \"%s\"", t[i].cmd, out, t[i].out);
		CHECKF(strcmp(err, t[i].err) == 0, "%s: err \"%s\", not \"%s\"", t[i].cmd, err, t[i].err);
		CHECKF(status == t[i].status, "%s: status %d, not %d", t[i].cmd, status, t[i].status);
	}
}

static void put(const char *name, const char *text)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/%s", here, name);
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(write(fd, text, strlen(text)), (ssize_t)strlen(text));
	close(fd);
}

static int mode_of(const char *name)
{
	char path[128];
	struct stat sb;
	snprintf(path, sizeof(path), DIR "/%s", name);
	return lstat(path, &sb) == 0 ? sb.st_mode & 07777 : -1;
}

static void enter(void)
{
	scratch_enter(SCRATCH_UFS2);
	static const struct row clean = {"rm -rf " DIR, "", "", 0};
	char out[64], err[64];
	int st;
	// From a directory that is there whatever an earlier run left.
	mkdir(DIR, 0755);
	run(&clean, out, err, sizeof(out), &st);
	T_REQUIRE(mkdir(DIR, 0755) == 0);
	put("f", "one\ntwo\nthree\n");
}

static void leave(void)
{
	static const struct row clean = {"rm -r " DIR, "", "", 0};
	rows(&clean, 1);
	scratch_leave();
}

static void case_tree(void)
{
	enter();
	static const struct row t[] = {
		{"mkdir x", "", "", 0},
		{"mv x y", "", "", 0},
		{"mkdir -p a/b/c", "", "", 0},
		{"cp f a/g", "", "", 0},
		{"cp -R a a2", "", "", 0},
		{"ls a2 a2/b", "a2:\nb\ng\n\na2/b:\nc\n", "", 0},
		{"mv a2 a3", "", "", 0},
		{"mv f y", "", "", 0},
		{"mv y a3/b", "", "", 0},
		{"cat -n a3/b/y/f", "     1\tone\n     2\ttwo\n     3\tthree\n", "", 0},
		{"rm -r a3", "", "", 0},
		{"ls", "a\n", "", 0},
		{"rmdir a", "", "rmdir: a: Directory not empty\n", 1},
		{"rm a", "", "rm: a: Is a directory\n", 1},
		{"mkdir a", "", "mkdir: a: File exists\n", 1},
		{"rmdir -p a/b/c", "", "rmdir: a: Directory not empty\n", 1},
		{"rm nope", "", "rm: nope: No such file or directory\n", 1},
	};
	rows(t, T_COUNT(t));
	leave();
}

static void case_links_modes(void)
{
	enter();
	static const struct row t[] = {
		{"ln f h", "", "", 0},
		{"ln -s f s", "", "", 0},
		{"ln f h", "", "ln: h: File exists\n", 1},
		{"chmod 600 h", "", "", 0},
		{"chmod g+w,o= s", "", "", 0},
		{"touch -c none", "", "", 0},
		{"touch new", "", "", 0},
		{"ls", "f\nh\nnew\ns\n", "", 0},
		{"wc -l h s", "       3 h\n       3 s\n       6 total\n", "", 0},
	};
	rows(t, T_COUNT(t));
	// A hard link shares the mode; chmod on a link changes its target;
	// touch makes a file as the umask allows.
	mode_t mask = umask(022);
	umask(mask);
	CHECK_EQ(mode_of("f"), 0620);
	CHECK_EQ(mode_of("h"), 0620);
	CHECK_EQ(mode_of("new"), 0666 & ~mask);
	leave();
}

static void case_text(void)
{
	enter();
	static const struct row t[] = {
		{"grep -n t f", "2:two\n3:three\n", "", 0},
		{"grep -c x f", "0\n", "", 1},
		{"head -n 1 f", "one\n", "", 0},
		{"tail -n 1 f", "three\n", "", 0},
		{"tail -c 4 f", "ree\n", "", 0},
		{"cat f nope", "one\ntwo\nthree\n", "cat: nope: No such file or directory\n", 1},
		{"cp f /", "", "cp: /f: Read-only file system\n", 1},
	};
	rows(t, T_COUNT(t));
	leave();
}

static void case_df(void)
{
	enter();
	static const struct row t[] = {{"df " DIR, "", "", 0}};
	static char out[4096], err[4096];
	int status;
	run(&t[0], out, err, sizeof(out), &status);
	CHECK_EQ(status, 0);
	CHECKF(strncmp(out, "Filesystem ", 11) == 0, "df: \"%s\"", out);
	CHECKF(strstr(out, "\n" SCRATCH_UFS2 " ") != NULL, "df: \"%s\"", out);
	CHECKF(strstr(out, "  " SCRATCH_MP "\n") != NULL, "df: \"%s\"", out);
	// After 128 KiB more, the list of every mount shows the volume's
	// figures now, the same as df of the directory (not those it stored
	// when mounted).
	int fd = open(DIR "/mb", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	T_REQUIRE(fd >= 0);
	static char mb[128 << 10];
	CHECK_EQ(write(fd, mb, sizeof(mb)), sizeof(mb));
	CHECK_OK(fsync(fd));
	close(fd);
	sync();
	static char one[4096], every[4096];
	static const struct row now[] = {{"df " DIR, "", "", 0}, {"df", "", "", 0}};
	// The list first: a statfs of the volume stores its figures anew.
	run(&now[1], every, err, sizeof(every), &status);
	run(&now[0], one, err, sizeof(one), &status);
	const char *line = strstr(one, "\n" SCRATCH_UFS2 " ");
	CHECKF(line != NULL && strstr(every, line) != NULL, "df " DIR ": \"%s\", df: \"%s\"", one,
	       every);
	CHECK_OK(unlink(DIR "/mb"));
	static const struct row bad = {"df nope", "Filesystem        1K-blocks       Used      Avail Capacity  Mounted on\n",
				       "df: nope: No such file or directory\n", 1};
	rows(&bad, 1);
	leave();
}

// A write the kernel refuses is the tool's failure, said on its standard
// error: echo's output on a descriptor open only for reading.
static void case_write_error(void)
{
	enter();
	int pe[2];
	T_REQUIRE(pipe(pe) == 0);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		int fd = open(DIR "/f", O_RDONLY);
		dup2(fd, 1);
		dup2(pe[1], 2);
		close(pe[0]);
		char *argv[] = {(char *)"echo", (char *)"a", NULL};
		execv("/bin/u/echo", argv);
		_exit(127);
	}
	close(pe[1]);
	static char err[256];
	read_all(pe[0], err, sizeof(err));
	close(pe[0]);
	int st = 0;
	waitpid(pid, &st, 0);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 1, "echo: status %#x", st);
	CHECKF(strcmp(err, "echo: write error: Bad file descriptor\n") == 0, "echo: err \"%s\"", err);
	leave();
}

// mv looks at its target before it renames: the name found missing then
// is a negative name-cache entry the rename's own lookup must not take
// as its answer. (Names looked up first fill the cache with positive
// entries, so that the negative one stays: the cache keeps no more than
// one negative entry in 16.)
static void case_rename_after_lookup(void)
{
	enter();
	struct stat sb;
	for (int i = 0; i < 100; i++) {
		char name[64];
		snprintf(name, sizeof(name), DIR "/p%d", i);
		int fd = open(name, O_WRONLY | O_CREAT, 0644);
		CHECK(fd >= 0);
		close(fd);
		CHECK_OK(stat(name, &sb));
	}
	CHECK_OK(mkdir(DIR "/d1", 0755));
	CHECK_OK(mkdir(DIR "/d1/sub", 0755));
	CHECK_ERR(stat(DIR "/d2", &sb), ENOENT);
	CHECK_OK(rename(DIR "/d1", DIR "/d2"));
	CHECK_OK(stat(DIR "/d2/sub", &sb));
	CHECK_ERR(stat(DIR "/g", &sb), ENOENT);
	CHECK_OK(rename(DIR "/f", DIR "/g"));
	CHECK_ERR(stat(DIR "/f", &sb), ENOENT);
	CHECK_OK(stat(DIR "/g", &sb));
	leave();
}

// The same tools on the FAT16 volume, in a directory of their own that
// they remove again: what FAT cannot hold fails in words, and moves to
// and from UFS copy across.
static void case_fat(void)
{
	if (fat_scratch_mount("fat16") != 0)
		t_skip("no FAT16 volume to mount");
	here = FATDIR;
	T_REQUIRE(mkdir(FATDIR, 0755) == 0);
	put("f", "one\ntwo\nthree\n");
	static const struct row t[] = {
		{"mkdir x", "", "", 0},
		{"mv x y", "", "", 0},
		{"mkdir -p a/b/c", "", "", 0},
		{"cp f a/g", "", "", 0},
		{"cp -R a a2", "", "", 0},
		{"ls a2 a2/b", "a2:\nb\ng\n\na2/b:\nc\n", "", 0},
		{"mv a2 a3", "", "", 0},
		{"mv f y", "", "", 0},
		{"mv y a3/b", "", "", 0},
		{"cat -n a3/b/y/f", "     1\tone\n     2\ttwo\n     3\tthree\n", "", 0},
		{"cp a3/b/y/f " DIR "/fromfat", "", "", 0},
		{"mv " DIR "/fromfat back", "", "", 0},
		{"wc -l back", "       3 back\n", "", 0},
		{"mv back " DIR "/moved", "", "", 0},
		{"cat " DIR "/moved", "one\ntwo\nthree\n", "", 0},
		{"rm " DIR "/moved", "", "", 0},
		{"rm -r a3", "", "", 0},
		{"ls", "a\n", "", 0},
		{"ln -s a s", "", "ln: s: Operation not supported\n", 1},
		{"rmdir a", "", "rmdir: a: Directory not empty\n", 1},
		{"rm a", "", "rm: a: Is a directory\n", 1},
		{"mkdir a", "", "mkdir: a: File exists\n", 1},
		{"touch a/t", "", "", 0},
		{"ln a/t h", "", "ln: h: Operation not supported\n", 1},
		{"ln a/b h", "", "ln: h: Operation not permitted\n", 1},
		{"ls a", "b\ng\nt\n", "", 0},
		{"rm -r a", "", "", 0},
		{"ls", "", "", 0},
	};
	// The UFS side of the moves.
	scratch_enter(SCRATCH_UFS2);
	mkdir(DIR, 0755);
	rows(t, T_COUNT(t));
	here = DIR;
	static const struct row clean = {"rm -r " DIR, "", "", 0};
	rows(&clean, 1);
	scratch_leave();
	CHECK_OK(rmdir(FATDIR));
	CHECK_OK(unmount(FAT_MP, 0));
}

static const struct t_case cases[] = {
    {"rename_after_lookup", case_rename_after_lookup},
    {"write_error", case_write_error},
    {"tree", case_tree},
    {"links_modes", case_links_modes},
    {"text", case_text},
    {"df", case_df},
    {"fat", case_fat},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
