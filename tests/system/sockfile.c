// A socket through its descriptor: write and SIGPIPE, fstat's mode,
// size and owner, and the descriptor and socket ioctls (non-blocking,
// asynchronous SIGIO, bytes ready, the owner by process and by group,
// the out-of-band mark, route-group requests refused).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/event.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

// The commands by value, typed apart from the kernel's headers.
#define C_NBIO 0x8004667eUL
#define C_ASYNC 0x8004667dUL
#define C_NREAD 0x4004667fUL
#define C_SETOWN 0x8004667cUL
#define C_GETOWN 0x4004667bUL
#define C_SPGRP 0x80047308UL
#define C_GPGRP 0x40047309UL
#define C_ATMARK 0x40047307UL
#define C_ROUTE_GROUP 0x80047201UL // _IOW('r', 1, int)
#define C_OTHER_GROUP 0x80047801UL // _IOW('x', 1, int)
#define O_NO_SIGPIPE 0x800

int tcp_rtcfg(const char *script);

static int pair(int type, int sv[2])
{
	return socketpair(AF_LOCAL, type, 0, sv);
}

static void nap(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, NULL);
}

static volatile int sigpipes, sigios, sigurgs;
static void on_urg(int sig)
{
	(void)sig;
	sigurgs++;
}
static void on_pipe(int sig)
{
	(void)sig;
	sigpipes++;
}
static void on_io(int sig)
{
	(void)sig;
	sigios++;
}

// write(2) on a socket whose peer has gone: EPIPE with SIGPIPE, and only
// EPIPE once the socket asks for no signal.
static void case_write_sigpipe(void)
{
	T_REQUIRE(signal(SIGPIPE, on_pipe) != SIG_ERR);
	int sv[2];
	T_REQUIRE(pair(SOCK_STREAM, sv) == 0);
	CHECK_OK(close(sv[1]));
	sigpipes = 0;
	CHECK_ERR(write(sv[0], "x", 1), EPIPE);
	CHECK_EQ(sigpipes, 1);
	struct iovec v = {"yz", 2};
	CHECK_ERR(writev(sv[0], &v, 1), EPIPE);
	CHECK_EQ(sigpipes, 2);
	int on = 1;
	CHECK_OK(setsockopt(sv[0], SOL_SOCKET, O_NO_SIGPIPE, &on, sizeof(on)));
	CHECK_ERR(write(sv[0], "x", 1), EPIPE);
	CHECK_EQ(sigpipes, 2);
	close(sv[0]);
	signal(SIGPIPE, SIG_DFL);
}

// fstat: a socket's type and permissions by what each side can still do;
// the size counts data only, not the control part a record carries;
// the owner is the creator's.
static void case_stat(void)
{
	int sv[2];
	T_REQUIRE(pair(SOCK_DGRAM, sv) == 0);
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	char cbuf[CMSG_SPACE(sizeof(int))];
	memset(cbuf, 0, sizeof(cbuf));
	struct cmsghdr *cm = (struct cmsghdr *)cbuf;
	cm->cmsg_len = CMSG_LEN(sizeof(int));
	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = SCM_RIGHTS;
	memcpy(CMSG_DATA(cm), &p[0], sizeof(int));
	struct iovec iov = {"0123456789", 10};
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = cbuf;
	mh.msg_controllen = sizeof(cbuf);
	CHECK_EQ(sendmsg(sv[0], &mh, 0), 10);
	struct stat st;
	CHECK_OK(fstat(sv[1], &st));
	CHECK_EQ(st.st_mode, 0xc000 | 0666);
	CHECK_EQ(st.st_size, 10);
	CHECK_EQ(st.st_uid, geteuid());
	CHECK_EQ(st.st_gid, getegid());
	int ready = -1;
	CHECK_OK(ioctl(sv[1], C_NREAD, &ready));
	CHECKF(ready > 10, "bytes ready %d: the rights' record counts there", ready);
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	struct kevent ev;
	EV_SET(&ev, sv[1], EVFILT_READ, EV_ADD, 0, 0, 0);
	struct timespec zero = {0, 0};
	CHECK_EQ(kevent(kq, &ev, 1, &ev, 1, &zero), 1);
	CHECK_EQ(ev.data, 10); // data only, as fstat
	close(kq);
	close(sv[0]);
	close(sv[1]);
	close(p[0]);
	close(p[1]);

	// The peer gone with 10 bytes unread: still readable, no longer
	// writable; once read, neither.
	T_REQUIRE(pair(SOCK_STREAM, sv) == 0);
	CHECK_EQ(write(sv[0], "abcdefghij", 10), 10);
	CHECK_OK(close(sv[0]));
	CHECK_OK(fstat(sv[1], &st));
	CHECK_EQ(st.st_mode, 0xc000 | 0444);
	CHECK_EQ(st.st_size, 10);
	// The read event counts the same bytes.
	kq = kqueue();
	T_REQUIRE(kq >= 0);
	EV_SET(&ev, sv[1], EVFILT_READ, EV_ADD, 0, 0, 0);
	CHECK_EQ(kevent(kq, &ev, 1, &ev, 1, &zero), 1);
	CHECK_EQ(ev.data, 10);
	close(kq);
	char b[16];
	CHECK_EQ(read(sv[1], b, sizeof(b)), 10);
	CHECK_OK(fstat(sv[1], &st));
	CHECK_EQ(st.st_mode, 0xc000);
	CHECK_EQ(st.st_size, 0);
	close(sv[1]);
}

// Non-blocking by ioctl: an empty socket's read fails at once; cleared,
// the read waits for the writer.
static void case_nonblocking(void)
{
	int sv[2];
	T_REQUIRE(pair(SOCK_STREAM, sv) == 0);
	int on = 1, off = 0;
	char c;
	CHECK_OK(ioctl(sv[1], C_NBIO, &on));
	CHECK_ERR(read(sv[1], &c, 1), EAGAIN);
	CHECK_OK(ioctl(sv[1], C_NBIO, &off));
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		nap(50);
		_exit(write(sv[0], "w", 1) == 1 ? 0 : 1);
	}
	CHECK_EQ(read(sv[1], &c, 1), 1);
	CHECK_EQ(c, 'w');
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	close(sv[0]);
	close(sv[1]);
}

// The SIGIO owner by process id and by process group: each form reads
// back through both commands with the sign of the other.
static void case_owner(void)
{
	int sv[2];
	T_REQUIRE(pair(SOCK_STREAM, sv) == 0);
	int v = -1;
	CHECK_OK(ioctl(sv[0], C_GETOWN, &v));
	CHECK_EQ(v, 0);
	int pid = getpid();
	CHECK_OK(ioctl(sv[0], C_SETOWN, &pid));
	CHECK_OK(ioctl(sv[0], C_GETOWN, &v));
	CHECK_EQ(v, pid);
	CHECK_OK(ioctl(sv[0], C_GPGRP, &v));
	CHECK_EQ(v, -pid);
	int pg = getpgrp();
	CHECK_OK(ioctl(sv[0], C_SPGRP, &pg));
	CHECK_OK(ioctl(sv[0], C_GPGRP, &v));
	CHECK_EQ(v, pg);
	CHECK_OK(ioctl(sv[0], C_GETOWN, &v));
	CHECK_EQ(v, -pg);
	// A negative value through the group command names a process.
	int neg = -pid;
	CHECK_OK(ioctl(sv[0], C_SPGRP, &neg));
	CHECK_OK(ioctl(sv[0], C_GETOWN, &v));
	CHECK_EQ(v, pid);
	close(sv[0]);
	close(sv[1]);
}

// Asynchronous mode: data arriving sends the owner SIGIO; off, nothing.
static void case_async_sigio(void)
{
	T_REQUIRE(signal(SIGIO, on_io) != SIG_ERR);
	int sv[2];
	T_REQUIRE(pair(SOCK_STREAM, sv) == 0);
	int pid = getpid(), on = 1, off = 0;
	CHECK_OK(ioctl(sv[1], C_SETOWN, &pid));
	sigios = 0;
	CHECK_EQ(write(sv[0], "a", 1), 1);
	CHECK_EQ(sigios, 0); // not asynchronous yet
	CHECK_OK(ioctl(sv[1], C_ASYNC, &on));
	CHECK_EQ(write(sv[0], "b", 1), 1);
	for (int i = 0; i < 200 && sigios == 0; i++)
		nap(5);
	CHECK_EQ(sigios, 1);
	int ready = 0;
	CHECK_OK(ioctl(sv[1], C_NREAD, &ready));
	CHECK_EQ(ready, 2);
	CHECK_OK(ioctl(sv[1], C_ASYNC, &off));
	CHECK_EQ(write(sv[0], "c", 1), 1);
	char b[4];
	CHECK_EQ(read(sv[1], b, sizeof(b)), 3);
	CHECK_EQ(sigios, 1);
	close(sv[0]);
	close(sv[1]);
	signal(SIGIO, SIG_DFL);
}

// Route-group requests are refused before the protocol sees them; other
// unknown requests reach the protocol, which the local domain refuses.
static void case_other_requests(void)
{
	int sv[2];
	T_REQUIRE(pair(SOCK_STREAM, sv) == 0);
	int v = 0;
	CHECK_ERR(ioctl(sv[0], C_ROUTE_GROUP, &v), EINVAL);
	CHECK_ERR(ioctl(sv[0], C_OTHER_GROUP, &v), EOPNOTSUPP);
	close(sv[0]);
	close(sv[1]);
}

struct sin {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};

static uint16_t be16(uint16_t v)
{
	return (uint16_t)((v >> 8) | (v << 8));
}

// The out-of-band mark over a TCP connection of the program to itself:
// not at the mark while ordinary data precedes it, at the mark once that
// data is read.
static void case_at_mark(void)
{
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
	int l = socket(AF_INET, SOCK_STREAM, 0);
	T_REQUIRE(l >= 0);
	struct sin a = {16, AF_INET, be16(7640), {192, 0, 2, 2}, {0}};
	CHECKF(bind(l, (const struct sockaddr *)&a, sizeof a) == 0, "bind errno %d", errno);
	CHECK_OK(listen(l, 1));
	int c = socket(AF_INET, SOCK_STREAM, 0);
	T_REQUIRE(c >= 0);
	CHECKF(connect(c, (const struct sockaddr *)&a, sizeof a) == 0, "connect errno %d", errno);
	int s = accept(l, NULL, NULL);
	T_REQUIRE(s >= 0);
	// Urgent data tells the owner with SIGURG and polls as priority data.
	T_REQUIRE(signal(SIGURG, on_urg) != SIG_ERR);
	int pid = getpid();
	CHECK_OK(ioctl(s, C_SETOWN, &pid));
	struct pollfd pf = {s, POLLPRI, 0};
	CHECK_EQ(poll(&pf, 1, 0), 0);
	CHECK_EQ(write(c, "ab", 2), 2);
	CHECK_EQ(send(c, "!", 1, MSG_OOB), 1);
	char b = 0;
	ssize_t r = -1;
	for (int i = 0; i < 500 && (r = recv(s, &b, 1, MSG_OOB | MSG_PEEK)) < 0 &&
			(errno == EWOULDBLOCK || errno == EINVAL);
	     i++)
		nap(10);
	CHECK_EQ(r, 1);
	CHECK(sigurgs >= 1);
	pf.revents = 0;
	CHECK_EQ(poll(&pf, 1, 0), 1);
	CHECK(pf.revents & POLLPRI);
	int mark = -1;
	CHECK_OK(ioctl(s, C_ATMARK, &mark));
	CHECK_EQ(mark, 0);
	char buf[4];
	CHECK_EQ(read(s, buf, sizeof buf), 2);
	CHECK_OK(ioctl(s, C_ATMARK, &mark));
	CHECK_EQ(mark, 1);
	close(s);
	close(c);
	close(l);
	signal(SIGURG, SIG_DFL);
	// fxp0 back as the boot left it, for the programs after this one.
	CHECK_EQ(tcp_rtcfg("delete address fxp0 0 inet 192.0.2.2/24\ndelete family fxp0 0 inet\n"
			   "delete unit fxp0 0\nchange device fxp0 flags 0x2\n"),
		 0);
}

static const struct t_case cases[] = {
    {"write_sigpipe", case_write_sigpipe},
    {"stat", case_stat},
    {"nonblocking", case_nonblocking},
    {"owner", case_owner},
    {"async_sigio", case_async_sigio},
    {"other_requests", case_other_requests},
    {"at_mark", case_at_mark},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
