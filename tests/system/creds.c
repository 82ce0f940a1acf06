// Credentials from user space: the set*id rules for root and for an
// ordinary user, groups, privilege refusals, and set-user-id and
// set-group-id execution of root's programs by an ordinary user.

#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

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

static const struct t_case cases[] = {
	{"root_start", case_root_start},
	{"uid_rules", case_uid_rules},
	{"gid_rules", case_gid_rules},
	{"gid_table", case_gid_table},
	{"groups", case_groups},
	{"privilege_refused", case_privilege_refused},
	{"setid_exec", case_setid_exec},
	{"login_readback", case_login_readback},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
