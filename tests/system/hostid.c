// Host identity calls as a program uses them: uname against the sysctl
// nodes it reads (and a jail's host name), the domain-name pair with its
// length rules, the old host-name and host-id calls and their privilege.
// Every case puts back what it changed.

#include <stdint.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

struct utsname_rec {
	char f[5][32]; // system, node, release, version, machine
};
_Static_assert(sizeof(struct utsname_rec) == 160, "uname record");

struct jail_req {
	uint32_t version;
	const char *path;
	const char *hostname;
	uint32_t ip;
};

int uname(struct utsname_rec *u);
int getdomainname(char *buf, unsigned len);
int setdomainname(const char *name, unsigned len);
int ogethostname(char *buf, unsigned len);
int osethostname(const char *name, unsigned len);
long ogethostid(void);
int osethostid(long id);
int oquota(void);
int jail(struct jail_req *j);

static void node_string(const char *name, char *buf, size_t len)
{
	memset(buf, 0, len);
	CHECKF(sysctlbyname(name, buf, &len, 0, 0) == 0, "%s: errno %d", name, errno);
}

// Runs fn in a child as uid 1000; its exit status.
static int as_user(int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(setuid(1000) == 0 ? fn() : 99);
	int st = -1;
	waitpid(pid, &st, 0);
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

static void case_uname_fields(void)
{
	struct utsname_rec u;
	char want[256], banner[256];

	memset(&u, 'x', sizeof(u));
	CHECK_OK(uname(&u));
	// The version field is terminated after its text, the others in their
	// last byte.
	for (int i = 0; i < 5; i++)
		CHECKF(i == 3 ? memchr(u.f[i], 0, 32) != NULL : u.f[i][31] == 0,
		       "field %d not terminated", i);
	node_string("kern.ostype", want, sizeof(want));
	CHECK_STREQ(u.f[0], want);
	CHECK_STREQ(u.f[0], "TARNO");
	node_string("kern.hostname", want, sizeof(want));
	want[31] = 0;
	CHECK_STREQ(u.f[1], want);
	node_string("kern.osrelease", want, sizeof(want));
	CHECK_STREQ(u.f[2], want);
	node_string("hw.machine", want, sizeof(want));
	CHECK_STREQ(u.f[4], "i386");
	CHECK_STREQ(u.f[4], want);
	// Version: from the banner's first '#' up to the next ':'.
	node_string("kern.version", banner, sizeof(banner));
	const char *hash = strchr(banner + 1, '#');
	T_REQUIRE(hash != NULL);
	size_t n = 0;
	while (hash[n] && hash[n] != ':')
		n++;
	CHECK(n < 32);
	memcpy(want, hash, n);
	want[n] = 0;
	CHECK_STREQ(u.f[3], want);
	CHECK(strchr(u.f[3], ':') == NULL);
	CHECK_ERR(uname((struct utsname_rec *)8), EFAULT);
}

static int jailed_uname(void)
{
	struct jail_req j = {0, "/jails/a", "cell-7.example", 0x7f000001};
	struct utsname_rec u;
	if (jail(&j) < 0)
		return 1;
	if (uname(&u) != 0 || strcmp(u.f[1], "cell-7.example") != 0)
		return 2;
	char buf[64];
	if (ogethostname(buf, sizeof(buf)) != 0 || strcmp(buf, "cell-7.example") != 0)
		return 3;
	return 0;
}

static void case_uname_in_jail(void)
{
	char before[256];
	node_string("kern.hostname", before, sizeof(before));
	pid_t pid = fork();
	if (pid == 0)
		_exit(jailed_uname());
	int st = -1;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st));
	CHECK_EQ(WEXITSTATUS(st), 0);
	char after[256];
	node_string("kern.hostname", after, sizeof(after));
	CHECK_STREQ(after, before);
}

static int user_sets_domain(void)
{
	return setdomainname("x", 1) == -1 && errno == EPERM ? 0 : 1;
}

static void case_domain_name(void)
{
	char saved[256], buf[300], longname[257];

	memset(saved, 0, sizeof(saved));
	CHECK_OK(getdomainname(saved, sizeof(saved)));
	CHECK_OK(setdomainname("example.net", 11));
	// A longer buffer gets the name and its NUL only.
	memset(buf, 'x', sizeof(buf));
	CHECK_OK(getdomainname(buf, sizeof(buf)));
	CHECK_STREQ(buf, "example.net");
	CHECK_EQ(buf[12], 'x');
	// A shorter one gets that many bytes, unterminated.
	memset(buf, 'x', sizeof(buf));
	CHECK_OK(getdomainname(buf, 3));
	CHECK(memcmp(buf, "exaxx", 5) == 0);
	// The sysctl node sees the same name.
	node_string("kern.domainname", buf, sizeof(buf));
	CHECK_STREQ(buf, "example.net");

	memset(longname, 'd', sizeof(longname));
	CHECK_OK(setdomainname(longname, 255));
	memset(buf, 0, sizeof(buf));
	CHECK_OK(getdomainname(buf, sizeof(buf)));
	CHECK_EQ(strlen(buf), 255);
	CHECK_ERR(setdomainname(longname, 256), EINVAL);
	CHECK_ERR(setdomainname(longname, 0x80000000u), EINVAL);
	CHECK_EQ(as_user(user_sets_domain), 0);
	CHECK_OK(setdomainname(saved, (unsigned)strlen(saved)));
}

static int user_sets_hostid(void)
{
	if (osethostid(1) != -1 || errno != EPERM)
		return 1;
	if (osethostname("u", 1) != -1 || errno != EPERM)
		return 2;
	return 0;
}

static void case_host_id_and_name(void)
{
	long saved_id = ogethostid();
	char saved_name[256], buf[64];
	node_string("kern.hostname", saved_name, sizeof(saved_name));

	CHECK_OK(osethostid(0x1234abcd));
	CHECK_EQ(ogethostid(), 0x1234abcd);
	unsigned long id = 0;
	size_t len = sizeof(id);
	CHECK_OK(sysctlbyname("kern.hostid", &id, &len, 0, 0));
	CHECK_EQ(id, 0x1234abcd);
	CHECK_EQ(as_user(user_sets_hostid), 0);
	CHECK_EQ(ogethostid(), 0x1234abcd);

	CHECK_OK(osethostname("re0.lab", 7));
	memset(buf, 'x', sizeof(buf));
	CHECK_OK(ogethostname(buf, sizeof(buf)));
	CHECK_STREQ(buf, "re0.lab");
	node_string("kern.hostname", buf, sizeof(buf));
	CHECK_STREQ(buf, "re0.lab");
	CHECK_ERR(oquota(), ENOSYS);

	CHECK_OK(osethostid(saved_id));
	CHECK_OK(osethostname(saved_name, (unsigned)strlen(saved_name)));
}

static const struct t_case cases[] = {
	{"uname_fields", case_uname_fields},
	{"uname_in_jail", case_uname_in_jail},
	{"domain_name", case_domain_name},
	{"host_id_and_name", case_host_id_and_name},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
