// Jails from user programs: making one needs privilege and builds nothing
// without it; a jailed program sees only its root (a UFS mount here),
// cannot climb out through "..", even from a working directory it had
// outside, keeps only the jail's privileges, sees only its jail in the
// list, binds sockets to the jail's address, and sees mounts as
// security.jail.enforce_statfs says.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

// This program's own transcription of the records.
struct jail_req {
	uint32_t version;
	const char *path;
	const char *hostname;
	uint32_t ip;
};
_Static_assert(sizeof(struct jail_req) == 16, "jail record");
#define XPRISON_SIZE 1292
#define XP_ID 4
#define XP_PATH 8
#define XP_HOST 1032
#define XP_IP 1288

int jail(struct jail_req *j);
int jail_attach(int jid);
int chdir(const char *path);
int nmount(struct iovec *iov, unsigned n, int flags);
int unmount(const char *path, int flags);
int getfsstat(void *buf, long bufsize, int flags);
int kldload(const char *file);

#define STATFS_SIZE 472
#define F_MNTONNAME 384
#define MNT_RDONLY 0x1
#define MNT_NOWAIT 2
#define LOOPBACK 0x7f000001u

static int mount_ufs(const char *dev, const char *at)
{
	struct iovec iov[8];
	const char *kv[] = {"fstype", "ufs", "fspath", at, "from", dev, "ro", NULL};
	for (int i = 0; i < 8; i++) {
		iov[i].iov_base = (void *)kv[i];
		iov[i].iov_len = kv[i] == NULL ? 0 : strlen(kv[i]) + 1;
	}
	return nmount(iov, 8, MNT_RDONLY);
}

// kern.proc.pid records: this program's own offsets of the jail flag (in
// the 64-bit flag word) and of the jail id.
#define KINFO_SIZE 1096
#define KI_FLAG 376
#define KI_JID 600
#define KI_JAILED 0x1000000

// The jail flag and jail id of a process as this program sees them; 0, or
// -1 when the record cannot be read.
static int kinfo_jail(pid_t pid, int *jailed, int32_t *jid)
{
	int mib[4] = {1, 14, 1, pid}; // kern.proc.pid
	static unsigned char kp[KINFO_SIZE];
	size_t len = sizeof(kp);
	if (sysctl(mib, 4, kp, &len, NULL, 0) != 0 || len != KINFO_SIZE)
		return -1;
	int64_t flag;
	memcpy(&flag, kp + KI_FLAG, 8);
	memcpy(jid, kp + KI_JID, 4);
	*jailed = (flag & KI_JAILED) != 0;
	return 0;
}

static int make_jail(const char *path, const char *host, uint32_t ip)
{
	struct jail_req j = {0, path, host, ip};
	return jail(&j);
}

static int get_int(const char *name)
{
	int v = -1;
	size_t len = sizeof v;
	if (sysctlbyname(name, &v, &len, NULL, 0) != 0)
		return -1;
	return v;
}

static int set_int(const char *name, int v)
{
	return sysctlbyname(name, NULL, NULL, &v, sizeof v);
}

// The list's records: how many, and whether one has this id and path.
static int list_has(int id, const char *path, int *count)
{
	static unsigned char buf[16 * XPRISON_SIZE];
	size_t len = sizeof(buf);
	int found = 0;

	if (sysctlbyname("security.jail.list", buf, &len, NULL, 0) != 0)
		return -1;
	*count = (int)(len / XPRISON_SIZE);
	for (size_t off = 0; off + XPRISON_SIZE <= len; off += XPRISON_SIZE) {
		int32_t v, rid;
		memcpy(&v, buf + off, 4);
		memcpy(&rid, buf + off + XP_ID, 4);
		if (v == 1 && rid == id && strcmp((char *)buf + off + XP_PATH, path) == 0)
			found = 1;
	}
	return found;
}

// Runs fn in a child; its exit status.
static int in_child(int (*fn)(void *), void *arg)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn(arg));
	int status;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static int user_tries_jail(void *arg)
{
	int before, after;
	list_has(0, "", &before);
	if (setuid(1000) != 0)
		return 10;
	if (make_jail("/jails/a", "nope", LOOPBACK) != -1 || errno != EPERM)
		return 11;
	list_has(0, "", &after);
	(void)arg;
	return after == before ? 0 : 12;
}

static int root_jail_id(void *arg)
{
	(void)arg;
	int id = make_jail("/jails/a", "id", LOOPBACK);
	return id < 1 ? 255 : id & 0x7f;
}

static void case_creation_rules(void)
{
	struct jail_req j = {1, "/jails/a", "v1", LOOPBACK};
	int before, after;

	list_has(0, "", &before);
	CHECK_ERR(jail(&j), EINVAL);
	CHECK_ERR(jail((struct jail_req *)16), EFAULT);
	list_has(0, "", &after);
	CHECK_EQ(after, before);
	// An ordinary user makes nothing, not even an id.
	int first = in_child(root_jail_id, 0);
	CHECK(first != 255);
	CHECK_EQ(in_child(user_tries_jail, 0), 0);
	CHECK_EQ(in_child(root_jail_id, 0), (first + 1) & 0x7f);
	CHECK_ERR(jail_attach(999998), EINVAL);
}

// Inside a jail on the UFS mount at /jails/u, started with a working
// directory outside it.
static int jailed_view(void *arg)
{
	int *idp = arg;
	if (chdir("/bin") != 0)
		return 20;
	int id = make_jail("/jails/u", "inside.example", LOOPBACK);
	if (id < 1)
		return 21;
	// The parent reads the list while the jail lives.
	idp[0] = id;
	while (__atomic_load_n(&idp[1], __ATOMIC_ACQUIRE) == 0) {
		struct timespec ts = {0, 5000000};
		nanosleep(&ts, 0);
	}
	if (get_int("security.jail.jailed") != 1)
		return 22;
	// Its own record says jailed, but a jailed reader gets no jail id.
	int in;
	int32_t jid = -1;
	if (kinfo_jail(getpid(), &in, &jid) != 0 || !in || jid != 0)
		return 30;
	// The working directory is the jail root now.
	if (access("README", 0) != 0 || access("../README", 0) != 0)
		return 23;
	if (access("dir/sub/leaf", 0) != 0)
		return 24;
	// Nothing of the real root shows, however many "..".
	if (access("/bin/t", 0) == 0 || access("../../bin", 0) == 0 ||
	    access("/jails", 0) == 0)
		return 25;
	// The list is empty from inside.
	size_t len = 64;
	char buf[64];
	if (sysctlbyname("security.jail.list", buf, &len, NULL, 0) != 0 || len != 0)
		return 26;
	// Joining again or making another is refused.
	if (jail_attach(id) != -1 || errno != EPERM)
		return 27;
	if (make_jail("/", "again", LOOPBACK) != -1 || errno != EPERM)
		return 28;
	// The host name is the jail's.
	char host[64];
	len = sizeof(host);
	if (sysctlbyname("kern.hostname", host, &len, NULL, 0) != 0 ||
	    strcmp(host, "inside.example") != 0)
		return 29;
	return 0;
}

static void case_jailed_view(void)
{
	T_REQUIRE(mount_ufs("/dev/md2", "/jails/u") == 0);
	int *idp = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0);
	T_REQUIRE(idp != MAP_FAILED);
	idp[0] = idp[1] = 0;
	pid_t pid = fork();
	if (pid == 0)
		_exit(jailed_view(idp));
	T_REQUIRE(pid > 0);
	for (int i = 0; i < 2000 && __atomic_load_n(&idp[0], __ATOMIC_ACQUIRE) == 0; i++) {
		struct timespec ts = {0, 5000000};
		nanosleep(&ts, 0);
	}
	CHECK(idp[0] >= 1);
	int count = 0;
	CHECK_EQ(list_has(idp[0], "/jails/u", &count), 1);
	CHECK(count >= 1);
	// From outside, the jailed child's record carries its jail's id; ours
	// carries neither flag nor id.
	int in = -1;
	int32_t jid = -1;
	CHECK_EQ(kinfo_jail(pid, &in, &jid), 0);
	CHECK_EQ(in, 1);
	CHECK_EQ(jid, idp[0]);
	CHECK_EQ(kinfo_jail(getpid(), &in, &jid), 0);
	CHECK_EQ(in, 0);
	CHECK_EQ(jid, 0);
	__atomic_store_n(&idp[1], 1, __ATOMIC_RELEASE);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	// Outside the jail is unjailed and the host name is ours.
	CHECK_EQ(get_int("security.jail.jailed"), 0);
	// Once its last process is reaped the jail leaves the list (the
	// record is finished by a task: poll).
	int n, found = 1;
	for (int i = 0; i < 200 && (found = list_has(*idp, "/jails/u", &n)) == 1; i++) {
		struct timespec ts = {0, 10000000};
		nanosleep(&ts, 0);
	}
	CHECK_EQ(found, 0);
	for (int i = 0; i < 100 && unmount("/jails/u", 0) != 0; i++) {
		struct timespec ts = {0, 20000000};
		nanosleep(&ts, 0);
	}
}

// The jail's privileges: those its rule keeps, and a sample of refused
// ones.
static int jailed_privileges(void *arg)
{
	int go[2];
	(void)arg;
	if (pipe(go) != 0)
		return 30;
	pid_t outsider = fork();
	if (outsider == 0) {
		char c;
		read(go[0], &c, 1);
		_exit(0);
	}
	if (make_jail("/jails/a", "priv", LOOPBACK) < 1)
		return 31;
	// Kept: the credential calls (50 ... 60), host name and securelevel.
	if (setuid(0) != 0 || setgid(0) != 0 || seteuid(0) != 0)
		return 32;
	if (sysctlbyname("kern.hostname", NULL, NULL, "renamed", 8) != 0)
		return 33;
	// Refused: the clock (generic), modules, a second jail, and
	// anything about processes outside (not even visible).
	struct timeval tv = {0, 0};
	if (settimeofday(&tv, NULL) != -1 || errno != EPERM)
		return 34;
	if (kldload("/boot/modules/udpsend.ko") != -1 || errno != EPERM)
		return 35;
	if (kill(outsider, 0) != -1 || errno != ESRCH)
		return 36;
	if (set_int("security.jail.enforce_statfs", 0) == 0)
		return 37;
	write(go[1], "x", 1);
	return 0;
}

static void case_privileges(void)
{
	CHECK_EQ(in_child(jailed_privileges, 0), 0);
}

struct sin {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};

static struct sin sin_of(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
	struct sin s = {16, 2, (uint16_t)(port >> 8 | port << 8), {a, b, c, d}, {0}};
	return s;
}

static int bound_addr(int s, uint8_t out[4])
{
	struct sin got;
	socklen_t len = sizeof(got);
	if (getsockname(s, (struct sockaddr *)&got, &len) != 0)
		return -1;
	memcpy(out, got.addr, 4);
	return 0;
}

// The jail's address, 10.9.9.9, is on no interface here: a bind that
// lands on it without the local check shows it, one that is checked
// says it is not ours, and a foreign one is the jail's refusal.
#define JAIL_IP 0x0a090909u

static int jailed_sockets(void *arg)
{
	uint8_t a[4];
	(void)arg;
	if (make_jail("/jails/a", "net", JAIL_IP) < 1)
		return 40;
	int s = socket(2, SOCK_DGRAM, 0);
	struct sin any = sin_of(0, 0, 0, 0, 0);
	if (s < 0 || bind(s, (struct sockaddr *)&any, sizeof(any)) != 0)
		return 41;
	if (bound_addr(s, a) != 0 || a[0] != 10 || a[1] != 9 || a[2] != 9 || a[3] != 9)
		return 42;
	close(s);
	s = socket(2, SOCK_DGRAM, 0);
	struct sin lo = sin_of(127, 0, 0, 1, 0);
	if (bind(s, (struct sockaddr *)&lo, sizeof(lo)) == 0 || errno != EADDRNOTAVAIL)
		return 43;
	close(s);
	s = socket(2, SOCK_DGRAM, 0);
	struct sin foreign = sin_of(192, 0, 2, 9, 0);
	if (bind(s, (struct sockaddr *)&foreign, sizeof(foreign)) == 0 || errno != EINVAL)
		return 44;
	return 0;
}

// A jailed sender's 127.0.0.1 is the jail's address (10.9.9.9, on no
// interface), for a connect and for each datagram sent to it: nothing
// reaches the host's own socket on 127.0.0.1.
static int jailed_loopback_dest(void *arg)
{
	uint16_t port = (uint16_t)(uintptr_t)arg;
	if (make_jail("/jails/a", "dest", JAIL_IP) < 1)
		return 60;
	struct sin lo = sin_of(127, 0, 0, 1, port);
	int s = socket(2, SOCK_DGRAM, 0);
	if (s < 0)
		return 61;
	(void)sendto(s, "x", 1, 0, (struct sockaddr *)&lo, sizeof(lo));
	close(s);
	s = socket(2, SOCK_DGRAM, 0);
	if (connect(s, (struct sockaddr *)&lo, sizeof(lo)) == 0) {
		struct sin peer;
		socklen_t len = sizeof(peer);
		if (getpeername(s, (struct sockaddr *)&peer, &len) != 0)
			return 62;
		if (peer.addr[0] != 10 || peer.addr[1] != 9 || peer.addr[2] != 9 || peer.addr[3] != 9)
			return 63;
		(void)send(s, "y", 1, 0);
	}
	close(s);
	return 0;
}

int tcp_rtcfg(const char *script);

static void case_jailed_destinations(void)
{
	// 127.0.0.1 on lo0, unless a program before this one left it there
	// (the unjailed datagram below shows loopback works either way).
	int added = tcp_rtcfg("change device lo0 flags 0\n"
			      "add unit lo0 0\n"
			      "add family lo0 0 inet\n"
			      "add address lo0 0 inet 127.0.0.1/8\n") == 0;
	int r = socket(2, SOCK_DGRAM, 0);
	T_REQUIRE(r >= 0);
	struct sin lo = sin_of(127, 0, 0, 1, 0);
	CHECK_OK(bind(r, (struct sockaddr *)&lo, sizeof(lo)));
	CHECK_OK(fcntl(r, F_SETFL, O_NONBLOCK));
	struct sin got;
	socklen_t len = sizeof(got);
	CHECK_OK(getsockname(r, (struct sockaddr *)&got, &len));
	uint16_t port = (uint16_t)(got.port >> 8 | got.port << 8);
	CHECK_EQ(in_child(jailed_loopback_dest, (void *)(uintptr_t)port), 0);
	// Loopback keeps its order: had the jailed datagrams gone to
	// 127.0.0.1, they would come before this one.
	int u = socket(2, SOCK_DGRAM, 0);
	struct sin to = sin_of(127, 0, 0, 1, port);
	CHECK(sendto(u, "z", 1, 0, (struct sockaddr *)&to, sizeof(to)) == 1);
	struct pollfd p = {r, POLLIN, 0};
	CHECK(poll(&p, 1, 10000) == 1);
	char c = 0;
	CHECK(recv(r, &c, 1, 0) == 1);
	CHECK(c == 'z');
	CHECK_ERR(recv(r, &c, 1, 0), EAGAIN);
	close(u);
	close(r);
	// lo0 as the programs after this one find it.
	if (added)
		CHECK_EQ(tcp_rtcfg("delete address lo0 0 inet 127.0.0.1/8\n"
				   "delete family lo0 0 inet\n"
				   "delete unit lo0 0\n"
				   "change device lo0 flags 2\n"), 0);
}

static void case_sockets(void)
{
	// Unjailed: the wildcard stays the wildcard, a foreign address is
	// simply not ours.
	int s = socket(2, SOCK_DGRAM, 0);
	T_REQUIRE(s >= 0);
	struct sin any = sin_of(0, 0, 0, 0, 0);
	uint8_t a[4] = {9, 9, 9, 9};
	CHECK_OK(bind(s, (struct sockaddr *)&any, sizeof(any)));
	CHECK_OK(bound_addr(s, a));
	CHECK(a[0] == 0 && a[3] == 0);
	close(s);
	s = socket(2, SOCK_DGRAM, 0);
	struct sin foreign = sin_of(192, 0, 2, 9, 0);
	CHECK_ERR(bind(s, (struct sockaddr *)&foreign, sizeof(foreign)), EADDRNOTAVAIL);
	close(s);
	CHECK_EQ(in_child(jailed_sockets, 0), 0);
}

// What getfsstat shows a jail at /jails/a with mounts at /jails/a/usr
// and /jails/ab, for one enforce_statfs level: a bit per mount seen,
// 1 "/" (the root's), 2 "/usr", 4 "/jails/ab" as it is, 8 a
// "[restricted]" name, 16 "/jails/a/usr" as it is.
static int jailed_mounts(void *arg)
{
	static unsigned char buf[32 * STATFS_SIZE];
	int seen = 0;
	(void)arg;
	if (make_jail("/jails/a", "mounts", LOOPBACK) < 1)
		return 100;
	int n = getfsstat(buf, sizeof(buf), MNT_NOWAIT);
	if (n < 0)
		return 101;
	for (int i = 0; i < n; i++) {
		const char *on = (const char *)buf + i * STATFS_SIZE + F_MNTONNAME;
		if (strcmp(on, "/") == 0)
			seen |= 1;
		else if (strcmp(on, "/usr") == 0)
			seen |= 2;
		else if (strcmp(on, "/jails/ab") == 0)
			seen |= 4;
		else if (strcmp(on, "[restricted]") == 0)
			seen |= 8;
		else if (strcmp(on, "/jails/a/usr") == 0)
			seen |= 16;
	}
	return seen;
}

static void case_enforce_statfs(void)
{
	int old = get_int("security.jail.enforce_statfs");
	CHECK_EQ(old, 2);
	T_REQUIRE(mount_ufs("/dev/md3", "/jails/a/usr") == 0);
	if (mount_ufs("/dev/md4", "/jails/ab") != 0) {
		unmount("/jails/a/usr", 0);
		T_REQUIRE(0);
	}
	CHECK_OK(set_int("security.jail.enforce_statfs", 2));
	CHECK_EQ(in_child(jailed_mounts, 0), 1);
	CHECK_OK(set_int("security.jail.enforce_statfs", 1));
	CHECK_EQ(in_child(jailed_mounts, 0), 1 | 2);
	CHECK_OK(set_int("security.jail.enforce_statfs", 0));
	CHECK_EQ(in_child(jailed_mounts, 0) & (2 | 4 | 16), 4 | 16);
	CHECK_OK(set_int("security.jail.enforce_statfs", old));
	CHECK_OK(unmount("/jails/ab", 0));
	CHECK_OK(unmount("/jails/a/usr", 0));
}

static const struct t_case cases[] = {
	{"creation_rules", case_creation_rules},
	{"jailed_view", case_jailed_view},
	{"privileges", case_privileges},
	{"sockets", case_sockets},
	{"jailed_destinations", case_jailed_destinations},
	{"enforce_statfs", case_enforce_statfs},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
