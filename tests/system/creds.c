// Credentials from user space: the set*id rules for root and for an
// ordinary user, groups, privilege refusals, and set-user-id and
// set-group-id execution of root's programs by an ordinary user.

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

static void check_ids(uid_t r, uid_t e, uid_t s, const char *after)
{
	uid_t gr = 99, ge = 99, gs = 99;
	CHECK_OK(getresuid(&gr, &ge, &gs));
	CHECKF(gr == r && ge == e && gs == s, "after %s: uids %u/%u/%u, want %u/%u/%u",
	       after, gr, ge, gs, r, e, s);
	CHECK_EQ(getuid(), r);
	CHECK_EQ(geteuid(), e);
}

static void case_root_start(void)
{
	check_ids(0, 0, 0, "start");
	// Every copy is tried; the first one's fault is the answer.
	uid_t e = 99, sv = 99;
	CHECK_ERR(getresuid((uid_t *)16, &e, &sv), EFAULT);
	CHECK(e == 0 && sv == 0);
	gid_t ge = 99, gs = 99;
	CHECK_ERR(getresgid((gid_t *)16, &ge, &gs), EFAULT);
	CHECK(ge == 0 && gs == 0);
	CHECK_EQ(getgid(), 0);
	CHECK_EQ(getegid(), 0);
	// Executed plainly by root: not tainted.
	CHECK_EQ(issetugid(), 0);
}

// Each row starts from root (0/0/0) in a process of its own.
struct uid_step {
	const char *what;
	int call; // 0 setuid, 1 seteuid, 2 setreuid, 3 setresuid
	int a, b, c;
	int err;  // 0: succeeds
	uid_t r, e, s;
};

static const struct uid_step uid_rows[][4] = {
	// setuid by root sets all three; then nothing goes back.
	{{"setuid(5)", 0, 5, 0, 0, 0, 5, 5, 5},
	 {"setuid(0)", 0, 0, 0, 0, EPERM, 5, 5, 5},
	 {"seteuid(0)", 1, 0, 0, 0, EPERM, 5, 5, 5},
	 {"setuid(5) again", 0, 5, 0, 0, 0, 5, 5, 5}},
	// seteuid keeps the real and saved ids: root comes back.
	{{"seteuid(5)", 1, 5, 0, 0, 0, 0, 5, 0},
	 {"seteuid(7)", 1, 7, 0, 0, EPERM, 0, 5, 0},
	 {"seteuid(0)", 1, 0, 0, 0, 0, 0, 0, 0},
	 {"seteuid(7)", 1, 7, 0, 0, 0, 0, 7, 0}},
	// setreuid: an ordinary user may swap real and effective.
	{{"setreuid(5,6)", 2, 5, 6, 0, 0, 5, 6, 6},
	 {"setreuid(6,5)", 2, 6, 5, 0, 0, 6, 5, 5},
	 {"setreuid(-1,7)", 2, -1, 7, 0, EPERM, 6, 5, 5},
	 {"setreuid(7,-1)", 2, 7, -1, 0, EPERM, 6, 5, 5}},
	// setresuid: an ordinary user picks among its three ids only.
	{{"setresuid(5,6,7)", 3, 5, 6, 7, 0, 5, 6, 7},
	 {"setresuid(7,5,6)", 3, 7, 5, 6, 0, 7, 5, 6},
	 {"setresuid(-1,8,-1)", 3, -1, 8, -1, EPERM, 7, 5, 6},
	 {"setresuid(-1,-1,-1)", 3, -1, -1, -1, 0, 7, 5, 6}},
};

static int do_step(const struct uid_step *st)
{
	switch (st->call) {
	case 0:
		return setuid((uid_t)st->a);
	case 1:
		return seteuid((uid_t)st->a);
	case 2:
		return setreuid((uid_t)st->a, (uid_t)st->b);
	default:
		return setresuid((uid_t)st->a, (uid_t)st->b, (uid_t)st->c);
	}
}

static void case_uid_rules(void)
{
	for (int i = 0; i < T_COUNT(uid_rows); i++) {
		pid_t pid = fork();
		if (pid == 0) {
			for (int j = 0; j < 4; j++) {
				const struct uid_step *st = &uid_rows[i][j];
				errno = 0;
				int r = do_step(st);
				CHECKF(st->err == 0 ? r == 0 : (r == -1 && errno == st->err),
				       "%s: %d, %s", st->what, r, strerror(errno));
				check_ids(st->r, st->e, st->s, st->what);
			}
			t_end();
		}
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "row %d failed", i);
	}
}

static void case_gid_rules(void)
{
	CHECK_OK(setegid(3));
	CHECK_EQ(getegid(), 3);
	CHECK_EQ(getgid(), 0);
	CHECK_OK(setgid(4));
	gid_t r, e, s;
	CHECK_OK(getresgid(&r, &e, &s));
	CHECKF(r == 4 && e == 4 && s == 4, "gids %u/%u/%u", r, e, s);
	CHECK_OK(setuid(5));
	CHECK_ERR(setgid(0), EPERM);
	CHECK_ERR(setegid(0), EPERM);
	CHECK_OK(setegid(4));
	CHECK_ERR(setregid(0, (gid_t)-1), EPERM);
}

// The group-id calls of an ordinary user, from real 5, effective 6,
// saved 7: each asks only for ids among its three, and setregid moves
// the saved id to the new effective one as its rule says.
static void case_gid_table(void)
{
	static const struct {
		const char *what;
		int res; // 1 setresgid, 0 setregid
		int a, b, c, err;
		gid_t r, e, s;
	} steps[] = {
		{"setresgid(7,5,6)", 1, 7, 5, 6, 0, 7, 5, 6},
		{"setresgid(-1,8,-1)", 1, -1, 8, -1, EPERM, 7, 5, 6},
		{"setresgid(-1,-1,-1)", 1, -1, -1, -1, 0, 7, 5, 6},
		{"setregid(5,-1)", 0, 5, -1, 0, EPERM, 7, 5, 6},
		{"setregid(6,7)", 0, 6, 7, 0, 0, 6, 7, 7},
		{"setregid(-1,6)", 0, -1, 6, 0, 0, 6, 6, 7},
		{"setregid(-1,7)", 0, -1, 7, 0, 0, 6, 7, 7},
		{"setregid(-1,9)", 0, -1, 9, 0, EPERM, 6, 7, 7},
	};
	pid_t pid = fork();
	if (pid == 0) {
		T_REQUIRE(setresgid(5, 6, 7) == 0 && setuid(100) == 0);
		for (int i = 0; i < T_COUNT(steps); i++) {
			errno = 0;
			int r = steps[i].res ? setresgid((gid_t)steps[i].a, (gid_t)steps[i].b,
							 (gid_t)steps[i].c)
					     : setregid((gid_t)steps[i].a, (gid_t)steps[i].b);
			CHECKF(steps[i].err == 0 ? r == 0 : (r == -1 && errno == steps[i].err),
			       "%s: %d, %s", steps[i].what, r, strerror(errno));
			gid_t gr = 99, ge = 99, gs = 99;
			CHECK_OK(getresgid(&gr, &ge, &gs));
			CHECKF(gr == steps[i].r && ge == steps[i].e && gs == steps[i].s,
			       "after %s: gids %u/%u/%u", steps[i].what, gr, ge, gs);
			CHECK_EQ(getgid(), steps[i].r);
			CHECK_EQ(getegid(), steps[i].e);
		}
		t_end();
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void case_groups(void)
{
	gid_t set[] = {10, 20, 30};
	CHECK_OK(setgroups(3, set));
	gid_t got[16];
	int n = getgroups(16, got);
	CHECK_EQ(n, 3);
	for (int i = 0; i < n && i < 3; i++)
		CHECK_EQ(got[i], set[i]);
	// Asking with a size too small for the list is EINVAL; 0 counts.
	CHECK_ERR(getgroups(1, got), EINVAL);
	CHECK_EQ(getgroups(0, got), 3);
	CHECK_ERR(setgroups(-1, set), EINVAL);
	// More than 16 is refused even to root; none keeps the effective
	// group alone.
	static gid_t many[17];
	CHECK_ERR(setgroups(17, many), EINVAL);
	CHECK_EQ(getgroups(16, got), 3);
	CHECK_OK(setgroups(0, set));
	CHECK_EQ(getgroups(16, got), 1);
	CHECK_EQ(got[0], getegid());
	CHECK_EQ(getegid(), 10);
	// An effective group found only among the supplementary ones is
	// still a change of the effective group.
	gid_t two[] = {10, 20};
	CHECK_OK(setgroups(2, two));
	CHECK_OK(setregid((gid_t)-1, 20));
	CHECK_EQ(getegid(), 20);
	CHECK_OK(setuid(5));
	CHECK_ERR(setgroups(1, set), EPERM);
}

static void case_privilege_refused(void)
{
	CHECK_OK(setuid(5));
	// Another user's process (init is root's).
	CHECK_ERR(kill(1, 0), EPERM);
	CHECK_ERR(kill(1, SIGTERM), EPERM);
	// Its own signal reaches it: signal 0 only checks.
	CHECK_OK(kill(getpid(), 0));
	struct timeval tv = {1000000, 0};
	CHECK_ERR(settimeofday(&tv, NULL), EPERM);
	CHECK_ERR(setlogin("nobody"), EPERM);
	CHECK_ERR(reboot(0), EPERM);
}

// Runs probe (set-id as the image holds it) as user 5, group 6.
static int run_probe_as_user(const char *path, char *const argv[])
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(6) != 0 || setuid(5) != 0)
			_exit(90);
		execve(path, argv, NULL);
		_exit(91);
	}
	int status = -1;
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	return status;
}

static void case_setid_exec(void)
{
	// 04555 root:0: effective and saved root, real 5, tainted.
	char *uargs[] = {"probe", "ids", "5", "0", "6", "6", "1", "0", NULL};
	int status = run_probe_as_user("/bin/suidprobe", uargs);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0,
	       "set-user-id: status 0x%x", status);
	// 02555 group 7: effective group 7.
	char *gargs[] = {"probe", "ids", "5", "5", "6", "7", "1", NULL};
	status = run_probe_as_user("/bin/sgidprobe", gargs);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0,
	       "set-group-id: status 0x%x", status);
	// The plain copy changes nothing and is not tainted.
	char *pargs[] = {"probe", "ids", "5", "5", "6", "6", "0", "5", NULL};
	status = run_probe_as_user("/bin/probe", pargs);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "plain: status 0x%x", status);
}

// The login name reads back exactly: after a long name, a short one is
// followed by nothing but zeros in the whole 65-byte field getlogin copies.
static void case_login_readback(void)
{
	T_REQUIRE(setsid() > 0); // a session of this case's own
	char name[66];
	memset(name, 'L', 64);
	name[64] = 0;
	CHECK_OK(setlogin(name));
	char got[80];
	memset(got, 0x5a, sizeof(got));
	CHECK_EQ(getlogin_r(got, sizeof(got)), 0);
	CHECK(memcmp(got, name, 65) == 0);
	CHECK_EQ((unsigned char)got[65], 0x5a); // 65 bytes at most
	name[64] = 'L';
	name[65] = 0;
	CHECK_ERR(setlogin(name), EINVAL);
	CHECK_OK(setlogin("ab"));
	memset(got, 0x5a, sizeof(got));
	CHECK_EQ(getlogin_r(got, 65), 0);
	CHECK_STREQ(got, "ab");
	for (int i = 3; i < 65; i++)
		CHECKF(got[i] == 0, "byte %d after the name is 0x%02x", i,
		       (unsigned char)got[i]);
}

static uint32_t le32(const unsigned char *b)
{
	return b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

// The connecting process's credentials as the accepted socket exports
// them (the socket's name on the scratch volume), read as bytes at the record's own offsets: version 0, effective
// uid at 4, a 16-bit group count at 8, zero at 10, the group slots from
// 12 (the effective group first), zero at 76; 80 bytes in all.
static void case_peer_credentials(void)
{
	static const char path[] = SCRATCH_MP "/xucred.sock";
	struct sockaddr_un sun;
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_LOCAL;
	strcpy(sun.sun_path, path);
	sun.sun_len = (unsigned char)(2 + strlen(path));
	scratch_enter(SCRATCH_UFS1);
	unlink(path);
	int ls = socket(AF_LOCAL, SOCK_STREAM, 0);
	T_REQUIRE(ls >= 0);
	CHECK_OK(bind(ls, (struct sockaddr *)&sun, sun.sun_len));
	CHECK_OK(listen(ls, 1));
	CHECK_OK(chmod(path, 0777)); // the other user connects
	pid_t pid = fork();
	if (pid == 0) {
		gid_t g[] = {40, 41, 42};
		if (setgroups(3, g) != 0 || setresuid(7, 9, 7) != 0)
			_exit(90);
		int c = socket(AF_LOCAL, SOCK_STREAM, 0);
		if (connect(c, (struct sockaddr *)&sun, sun.sun_len) != 0)
			_exit(91);
		char x;
		read(c, &x, 1);
		_exit(0);
	}
	T_REQUIRE(pid > 0);
	int a = accept(ls, NULL, NULL);
	T_REQUIRE(a >= 0);
	unsigned char rec[96];
	memset(rec, 0xa5, sizeof(rec));
	unsigned len = sizeof(rec);
	CHECK_OK(getsockopt(a, 0, LOCAL_PEER_CRED, rec, &len));
	CHECK_EQ(len, 80);
	CHECK_EQ(le32(rec), 0);
	CHECK_EQ(le32(rec + 4), 9);
	CHECK_EQ(rec[8] | rec[9] << 8, 3);
	CHECK(rec[10] == 0 && rec[11] == 0);
	CHECK_EQ(le32(rec + 12), 40);
	CHECK_EQ(le32(rec + 16), 41);
	CHECK_EQ(le32(rec + 20), 42);
	CHECK_EQ(le32(rec + 76), 0);
	CHECK_EQ(rec[80], 0xa5);
	CHECK_EQ(write(a, "x", 1), 1);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(a);
	close(ls);
	CHECK_OK(unlink(path));
	scratch_leave();
}

// setuid by root moves the process to the new real user's count by one:
// with a process of that user already running, the newcomer makes two,
// so a limit of three lets it start one child and refuses the next.
static void case_process_count_moves(void)
{
	int ready[2];
	T_REQUIRE(pipe(ready) == 0);
	pid_t first = fork();
	if (first == 0) {
		if (setuid(4321) != 0)
			_exit(90);
		write(ready[1], "x", 1);
		for (;;)
			pause();
	}
	T_REQUIRE(first > 0);
	char c;
	T_REQUIRE(read(ready[0], &c, 1) == 1);
	pid_t second = fork();
	if (second == 0) {
		struct rlimit rl = {3, 3};
		if (setrlimit(RLIMIT_NPROC, &rl) != 0 || setuid(4321) != 0)
			_exit(90);
		pid_t third = fork();
		if (third == 0) {
			for (;;)
				pause();
		}
		if (third < 0)
			_exit(1);
		pid_t fourth = fork();
		if (fourth == 0)
			_exit(0);
		int e = errno;
		kill(third, SIGKILL);
		waitpid(third, NULL, 0);
		if (fourth > 0) {
			waitpid(fourth, NULL, 0);
			_exit(2);
		}
		_exit(e == EAGAIN ? 0 : 3);
	}
	T_REQUIRE(second > 0);
	int status = -1;
	CHECK_EQ(waitpid(second, &status, 0), second);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "status %#x", status);
	CHECK_OK(kill(first, SIGKILL));
	CHECK_EQ(waitpid(first, &status, 0), first);
}

// Group access counts only the groups in use: a slot setgroups left
// behind past the count grants nothing.
static int open_as_user(const char *path, int ngroups, const gid_t *g)
{
	if (setgroups(ngroups, g) != 0 || setuid(5) != 0)
		return 90;
	int fd = open(path, O_RDONLY);
	if (fd >= 0) {
		close(fd);
		return 0;
	}
	return errno;
}

static void case_group_access_uses_the_count(void)
{
	static const char path[] = SCRATCH_MP "/group20";
	static const gid_t two[] = {10, 20};
	scratch_enter(SCRATCH_UFS1);
	unlink(path);
	int fd = open(path, O_CREAT | O_WRONLY, 0600);
	T_REQUIRE(fd >= 0);
	close(fd);
	CHECK_OK(chmod(path, 0040));
	// The file's group, the groups in use (of 10, 20), the open's errno.
	static const struct {
		gid_t group;
		int n, err;
	} rows[] = {{20, 2, 0}, {20, 1, EACCES}, {10, 1, 0}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		CHECK_OK(chown(path, 0, rows[i].group));
		pid_t pid = fork();
		if (pid == 0) {
			// Both groups first, so that the shorter list leaves 20
			// behind it.
			if (setgroups(2, two) != 0)
				_exit(91);
			_exit(open_as_user(path, rows[i].n, two));
		}
		T_REQUIRE(pid > 0);
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == rows[i].err,
		       "group %u, %d groups: status %#x", rows[i].group, rows[i].n, status);
	}
	CHECK_OK(unlink(path));
	scratch_leave();
}

// The set-id mark follows each change of an id and nothing else: each
// row starts from root (all ids 0) in a process of its own.
static int id_call(int call, int a, int b, int c)
{
	gid_t g = (gid_t)a;
	switch (call) {
	case 0: return setuid((uid_t)a);
	case 1: return seteuid((uid_t)a);
	case 2: return setgid((gid_t)a);
	case 3: return setegid((gid_t)a);
	case 4: return setreuid((uid_t)a, (uid_t)b);
	case 5: return setregid((gid_t)a, (gid_t)b);
	case 6: return setresuid((uid_t)a, (uid_t)b, (uid_t)c);
	case 7: return setresgid((gid_t)a, (gid_t)b, (gid_t)c);
	default: return setgroups(1, &g);
	}
}

static void case_setid_mark(void)
{
	static const struct {
		const char *what;
		int call, a, b, c, marked;
	} rows[] = {
	    {"setuid(0)", 0, 0, 0, 0, 0},
	    {"seteuid(0)", 1, 0, 0, 0, 0},
	    {"setgid(0)", 2, 0, 0, 0, 0},
	    {"setegid(0)", 3, 0, 0, 0, 0},
	    {"setreuid(-1,-1)", 4, -1, -1, 0, 0},
	    {"setregid(-1,-1)", 5, -1, -1, 0, 0},
	    {"setresuid(-1,-1,-1)", 6, -1, -1, -1, 0},
	    {"setresgid(-1,-1,-1)", 7, -1, -1, -1, 0},
	    {"setuid(5)", 0, 5, 0, 0, 1},
	    {"seteuid(5)", 1, 5, 0, 0, 1},
	    {"setgid(5)", 2, 5, 0, 0, 1},
	    {"setegid(5)", 3, 5, 0, 0, 1},
	    {"setreuid(5,-1)", 4, 5, -1, 0, 1},
	    {"setreuid(-1,5)", 4, -1, 5, 0, 1},
	    {"setregid(5,-1)", 5, 5, -1, 0, 1},
	    {"setregid(-1,5)", 5, -1, 5, 0, 1},
	    {"setresuid(5,-1,-1)", 6, 5, -1, -1, 1},
	    {"setresuid(-1,5,-1)", 6, -1, 5, -1, 1},
	    {"setresuid(-1,-1,5)", 6, -1, -1, 5, 1},
	    {"setresgid(5,-1,-1)", 7, 5, -1, -1, 1},
	    {"setresgid(-1,5,-1)", 7, -1, 5, -1, 1},
	    {"setresgid(-1,-1,5)", 7, -1, -1, 5, 1},
	    {"setgroups(1,{0})", 8, 0, 0, 0, 1},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		pid_t pid = fork();
		if (pid == 0) {
			if (issetugid() != 0)
				_exit(90);
			if (id_call(rows[i].call, rows[i].a, rows[i].b, rows[i].c) != 0)
				_exit(91);
			_exit(issetugid());
		}
		T_REQUIRE(pid > 0);
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == rows[i].marked,
		       "%s: status %#x", rows[i].what, status);
	}
}

static const struct t_case cases[] = {
	{"root_start", case_root_start},
	{"uid_rules", case_uid_rules},
	{"gid_rules", case_gid_rules},
	{"gid_table", case_gid_table},
	{"groups", case_groups},
	{"privilege_refused", case_privilege_refused},
	{"setid_exec", case_setid_exec},
	{"login_readback", case_login_readback},
	{"peer_credentials", case_peer_credentials},
	{"process_count_moves", case_process_count_moves},
	{"group_access_uses_the_count", case_group_access_uses_the_count},
	{"setid_mark", case_setid_mark},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
