// Local-domain sockets from user space: socket pairs of both types,
// names on the read-only root, a writer held at 8192 unread bytes,
// descriptors and credentials passed between processes, the collector
// reclaiming a socket sent over itself, control truncation and the old
// interface's access rights.

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static struct sockaddr_un sun_of(const char *path)
{
	struct sockaddr_un sun;
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_LOCAL;
	strcpy(sun.sun_path, path);
	sun.sun_len = (unsigned char)(2 + strlen(path));
	return sun;
}

static void pause_ms(int ms)
{
	struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000};
	nanosleep(&ts, NULL);
}

static int net_local(const char *leaf)
{
	char name[64];
	int v = -1;
	size_t len = sizeof(v);
	snprintf(name, sizeof(name), "net.local.%s", leaf);
	if (sysctlbyname(name, &v, &len, NULL, 0) != 0)
		return -1;
	return v;
}

// Sends one byte with the descriptors (none: no control data).
static int send_fds(int s, const int *fds, int n)
{
	char c = 'r';
	struct iovec iov = {&c, 1};
	char cbuf[CMSG_SPACE(16 * sizeof(int))];
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	if (n > 0) {
		memset(cbuf, 0, sizeof(cbuf));
		struct cmsghdr *cm = (struct cmsghdr *)cbuf;
		cm->cmsg_len = CMSG_LEN(n * sizeof(int));
		cm->cmsg_level = SOL_SOCKET;
		cm->cmsg_type = SCM_RIGHTS;
		memcpy(CMSG_DATA(cm), fds, n * sizeof(int));
		mh.msg_control = cbuf;
		mh.msg_controllen = CMSG_SPACE(n * sizeof(int));
	}
	return (int)sendmsg(s, &mh, 0);
}

// Receives one byte; the descriptors received go to fds (at most max),
// their count is returned, or -1. *flags gets msg_flags.
static int recv_fds(int s, int *fds, int max, unsigned controllen, int *flags)
{
	char c;
	struct iovec iov = {&c, 1};
	char cbuf[256];
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	memset(cbuf, 0, sizeof(cbuf));
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = cbuf;
	mh.msg_controllen = controllen;
	if (recvmsg(s, &mh, 0) < 0)
		return -1;
	if (flags != NULL)
		*flags = mh.msg_flags;
	int got = 0;
	unsigned off = 0;
	while (off + sizeof(struct cmsghdr) <= mh.msg_controllen) {
		struct cmsghdr *cm = (struct cmsghdr *)(cbuf + off);
		if (cm->cmsg_len < sizeof(struct cmsghdr))
			break;
		if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
			// Only what was copied out: a cut message names fewer.
			unsigned clen = cm->cmsg_len;
			if (clen > mh.msg_controllen - off)
				clen = mh.msg_controllen - off;
			int n = (int)((clen - sizeof(struct cmsghdr)) / sizeof(int));
			for (int i = 0; i < n && got < max; i++)
				fds[got++] = ((int *)CMSG_DATA(cm))[i];
		}
		off += CMSG_SPACE(cm->cmsg_len - sizeof(struct cmsghdr));
	}
	return got;
}

static void case_stream_pair(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	char buf[16];
	CHECK_EQ(write(sv[0], "hello", 5), 5);
	CHECK_EQ(write(sv[0], "world", 5), 5);
	CHECK_EQ(read(sv[1], buf, sizeof(buf)), 10);  // a stream keeps no boundaries
	CHECK(memcmp(buf, "helloworld", 10) == 0);
	CHECK_EQ(write(sv[1], "back", 4), 4);
	CHECK_EQ(read(sv[0], buf, sizeof(buf)), 4);
	CHECK_OK(shutdown(sv[0], SHUT_WR));
	CHECK_EQ(read(sv[1], buf, sizeof(buf)), 0);
	signal(SIGPIPE, SIG_IGN);
	CHECK_ERR(write(sv[0], "x", 1), EPIPE);
	close(sv[0]);
	close(sv[1]);
}

// A stream peer that closes: what it sent stays readable, then end of
// file, and writing to it is EPIPE. A datagram socket that shuts down its
// sending leaves its peer able to receive.
static void case_peer_closes(void)
{
	signal(SIGPIPE, SIG_IGN);
	int sv[2];
	char buf[8];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	CHECK_EQ(write(sv[0], "bye", 3), 3);
	close(sv[0]);
	CHECK_EQ(recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT), 3);
	CHECK_EQ(recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT), 0);
	CHECK_ERR(write(sv[1], "x", 1), EPIPE);
	close(sv[1]);
	CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv));
	CHECK_OK(shutdown(sv[0], SHUT_WR));
	CHECK_ERR(recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	CHECK_EQ(send(sv[1], "d", 1, 0), 1);
	CHECK_EQ(recv(sv[0], buf, sizeof(buf), MSG_DONTWAIT), 1);
	close(sv[0]);
	close(sv[1]);
}

// fstat of a local socket: the block size is the send space plus what
// waits at a stream peer (so it stays whole while data is in flight), no
// device, and a pseudo inode number of its own that does not change.
static void case_fstat(void)
{
	int sv[2];
	struct stat a, b, again;
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	CHECK_OK(fstat(sv[0], &a));
	CHECK_OK(fstat(sv[1], &b));
	CHECK_EQ(a.st_blksize, 8192);
	CHECK_EQ(a.st_dev, (dev_t)-1);
	CHECK(a.st_ino != 0 && b.st_ino != 0 && a.st_ino != b.st_ino);
	static char buf[100];
	CHECK_EQ(write(sv[0], buf, sizeof(buf)), (ssize_t)sizeof(buf));
	CHECK_OK(fstat(sv[0], &again));
	CHECK_EQ(again.st_blksize, 8192);
	CHECK_EQ(again.st_ino, a.st_ino);
	CHECK_OK(fstat(sv[1], &again));
	CHECK_EQ(again.st_size, 100);
	close(sv[0]);
	close(sv[1]);
	// A datagram socket: its send reservation, whatever its peer holds.
	CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv));
	CHECK_EQ(send(sv[0], buf, sizeof(buf), 0), (ssize_t)sizeof(buf));
	CHECK_OK(fstat(sv[0], &a));
	CHECK_EQ(a.st_blksize, 2048);
	CHECK_EQ(a.st_dev, (dev_t)-1);
	close(sv[0]);
	close(sv[1]);
}

static void case_dgram_pair(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv));
	char buf[16];
	CHECK_EQ(write(sv[0], "one", 3), 3);
	CHECK_EQ(write(sv[0], "three", 5), 5);
	CHECK_EQ(read(sv[1], buf, sizeof(buf)), 3);  // one datagram per read
	CHECK_EQ(read(sv[1], buf, 2), 2);            // the rest of it is dropped
	CHECK_EQ(write(sv[1], "x", 1), 1);
	CHECK_EQ(read(sv[0], buf, sizeof(buf)), 1);
	// Larger than the send reservation (net.local.dgram.maxdgram).
	static char big[4096];
	CHECK_ERR(write(sv[0], big, sizeof(big)), EMSGSIZE);
	close(sv[0]);
	close(sv[1]);
}

// The root is a read-only ISO 9660 image: an existing name is in use,
// a new one cannot be made, and a socket node of the image has nobody
// bound behind it.
static void case_names_on_the_root(void)
{
	int s = socket(AF_LOCAL, SOCK_STREAM, 0);
	CHECK_OK(s);
	struct {
		const char *path;
		int bind_err, connect_err;
	} rows[] = {
	    {"/fifo", EADDRINUSE, ENOTSOCK},
	    {"/bin/t/local", EADDRINUSE, ENOTSOCK},
	    {"/sock", EADDRINUSE, ECONNREFUSED},
	    {"/tmp/new", EROFS, ENOENT},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		struct sockaddr_un sun = sun_of(rows[i].path);
		errno = 0;
		CHECKF(bind(s, (struct sockaddr *)&sun, sun.sun_len) == -1 &&
			   errno == rows[i].bind_err,
		       "bind %s: %s", rows[i].path, strerror(errno));
		errno = 0;
		CHECKF(connect(s, (struct sockaddr *)&sun, sun.sun_len) == -1 &&
			   errno == rows[i].connect_err,
		       "connect %s: %s", rows[i].path, strerror(errno));
	}
	struct sockaddr_un empty = sun_of("");
	CHECK_ERR(bind(s, (struct sockaddr *)&empty, 2), EINVAL);
	CHECK_ERR(listen(s, 5), EINVAL);  // not bound
	int d = socket(AF_LOCAL, SOCK_DGRAM, 0);
	struct sockaddr_un sock = sun_of("/sock");
	CHECK_ERR(connect(d, (struct sockaddr *)&sock, sock.sun_len), ECONNREFUSED);
	CHECK_ERR(sendto(d, "x", 1, 0, (struct sockaddr *)&sock, sock.sun_len), ECONNREFUSED);
	CHECK_ERR(send(d, "x", 1, 0), EDESTADDRREQ);
	close(d);
	close(s);
}

// A stream writer's room is what its reader has left unread.
static void case_writer_blocks_after_8192(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	CHECK_OK(fcntl(sv[0], F_SETFL, O_NONBLOCK));
	static char buf[10000];
	CHECK_EQ(write(sv[0], buf, sizeof(buf)), 8192);
	CHECK_ERR(write(sv[0], buf, 1), EAGAIN);
	CHECK_EQ(read(sv[1], buf, 100), 100);
	CHECK_EQ(write(sv[0], buf, 100), 100);
	CHECK_ERR(write(sv[0], buf, 1), EAGAIN);

	// Blocking: a child's write waits until the reader takes data.
	CHECK_OK(fcntl(sv[0], F_SETFL, 0));
	int p[2];
	CHECK_OK(pipe(p));
	pid_t pid = fork();
	if (pid == 0) {
		ssize_t n = write(sv[0], buf, 50);
		char r = n == 50 ? 'w' : 'e';
		write(p[1], &r, 1);
		_exit(0);
	}
	pause_ms(200);
	CHECK_OK(fcntl(p[0], F_SETFL, O_NONBLOCK));
	char r = 0;
	CHECK_ERR(read(p[0], &r, 1), EAGAIN);  // still waiting
	CHECK_EQ(read(sv[1], buf, 8192), 8192);
	CHECK_OK(fcntl(p[0], F_SETFL, 0));
	CHECK_EQ(read(p[0], &r, 1), 1);
	CHECK_EQ(r, 'w');
	CHECK_EQ(read(sv[1], buf, 100), 50);
	int st;
	waitpid(pid, &st, 0);
}

// A child receives a descriptor of a file its parent opened: it reads the
// same file, and shares the offset.
static void case_rights_between_processes(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	int in0 = net_local("inflight");
	pid_t pid = fork();
	if (pid == 0) {
		close(sv[0]);
		int fd = -1;
		if (recv_fds(sv[1], &fd, 1, sizeof(struct cmsghdr) + 16, NULL) != 1)
			_exit(1);
		char buf[4];
		if (read(fd, buf, 4) != 4 || memcmp(buf, "\177ELF", 4) != 0)
			_exit(2);
		_exit(0);
	}
	close(sv[1]);
	int fd = open("/bin/t/local", O_RDONLY);
	CHECK_OK(fd);
	CHECK_EQ(send_fds(sv[0], &fd, 1), 1);
	int st = -1;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	// The child's read moved the shared offset.
	char at4[4], next[4];
	CHECK_EQ(pread(fd, at4, 4, 4), 4);
	CHECK_EQ(read(fd, next, 4), 4);
	CHECK(memcmp(at4, next, 4) == 0);
	CHECK_EQ(net_local("inflight"), in0);
	close(fd);
	close(sv[0]);
}

static void case_rights_refused(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv));
	int in0 = net_local("inflight");
	int closed = dup(0);
	close(closed);
	int bad[][2] = {{0, 500}, {closed, 0}, {-1, 0}};
	for (int i = 0; i < 3; i++) {
		errno = 0;
		CHECKF(send_fds(sv[0], bad[i], 2) == -1 && errno == EBADF, "row %d: %s", i,
		       strerror(errno));
	}
	char c;
	CHECK_OK(fcntl(sv[1], F_SETFL, O_NONBLOCK));
	CHECK_ERR(read(sv[1], &c, 1), EAGAIN);  // nothing went
	CHECK_EQ(net_local("inflight"), in0);

	// A malformed header.
	struct iovec iov = {&c, 1};
	struct cmsghdr cm = {8, SOL_SOCKET, SCM_RIGHTS};
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = &cm;
	mh.msg_controllen = sizeof(cm);
	CHECK_ERR(sendmsg(sv[0], &mh, 0), EINVAL);
	cm.cmsg_len = sizeof(cm);
	cm.cmsg_level = 0;
	CHECK_ERR(sendmsg(sv[0], &mh, 0), EINVAL);

	// Unread descriptors close with the receiver.
	int fd = open("/bin/t/local", O_RDONLY);
	int two[2] = {fd, fd};
	CHECK_EQ(send_fds(sv[0], two, 2), 1);
	CHECK_EQ(net_local("inflight"), in0 + 2);
	close(sv[1]);
	CHECK_EQ(net_local("inflight"), in0);
	close(fd);
	close(sv[0]);
}

// With too few free descriptors the receiver gets EMSGSIZE and the files
// are closed, not leaked.
static void case_rights_to_a_full_table(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	int in0 = net_local("inflight");
	int fds[3];
	for (int i = 0; i < 3; i++)
		fds[i] = open("/bin/t/local", O_RDONLY);
	CHECK_EQ(send_fds(sv[0], fds, 3), 1);
	int top = fds[2];
	struct rlimit rl = {top + 2, top + 2};
	CHECK_OK(setrlimit(RLIMIT_NOFILE, &rl));
	int got[3];
	errno = 0;
	CHECK_EQ(recv_fds(sv[1], got, 3, 64, NULL), -1);
	CHECK_EQ(errno, EMSGSIZE);
	CHECK_EQ(net_local("inflight"), in0);
	CHECK_ERR(fcntl(top + 1, F_GETFD), EBADF);  // nothing half delivered
}

// Credentials: a stream receiver asking for them gets them with the first
// data only; datagram sockets have no local options.
static void case_send_creds(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	int on = 1, v = -1;
	unsigned len = sizeof(v);
	CHECK_OK(getsockopt(sv[1], 0, LOCAL_SEND_CREDS, &v, &len));
	CHECK_EQ(v, 0);
	CHECK_OK(setsockopt(sv[1], 0, LOCAL_SEND_CREDS, &on, sizeof(on)));
	len = sizeof(v);
	CHECK_OK(getsockopt(sv[1], 0, LOCAL_SEND_CREDS, &v, &len));
	CHECK_EQ(v, 1);
	CHECK_ERR(setsockopt(sv[1], 0, 99, &on, sizeof(on)), ENOPROTOOPT);
	CHECK_ERR(setsockopt(sv[1], 5, LOCAL_SEND_CREDS, &on, sizeof(on)), EINVAL);

	for (int round = 0; round < 2; round++) {
		CHECK_EQ(write(sv[0], "d", 1), 1);
		char c, cbuf[128];
		struct iovec iov = {&c, 1};
		struct msghdr mh;
		memset(&mh, 0, sizeof(mh));
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		mh.msg_control = cbuf;
		mh.msg_controllen = sizeof(cbuf);
		CHECK_EQ(recvmsg(sv[1], &mh, 0), 1);
		if (round == 1) {
			CHECK_EQ(mh.msg_controllen, 0);  // once per connection
			break;
		}
		struct cmsghdr *cm = (struct cmsghdr *)cbuf;
		T_REQUIRE(mh.msg_controllen >= CMSG_LEN(SOCKCREDSIZE(1)));
		CHECK_EQ(cm->cmsg_level, SOL_SOCKET);
		CHECK_EQ(cm->cmsg_type, SCM_SENDER_CREDS);
		struct sock_cred *sc = (struct sock_cred *)CMSG_DATA(cm);
		CHECK_EQ(sc->sc_uid, getuid());
		CHECK_EQ(sc->sc_euid, geteuid());
		CHECK_EQ(sc->sc_gid, getgid());
		CHECK_EQ(sc->sc_egid, getegid());
		CHECK(sc->sc_ngroups >= 1 && sc->sc_ngroups <= CMGROUP_MAX);
		CHECK_EQ(cm->cmsg_len, CMSG_LEN(SOCKCREDSIZE(sc->sc_ngroups)));
		len = sizeof(v);
		CHECK_OK(getsockopt(sv[1], 0, LOCAL_SEND_CREDS, &v, &len));
		CHECK_EQ(v, 0);
	}
	close(sv[0]);
	close(sv[1]);

	CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv));
	CHECK_ERR(setsockopt(sv[1], 0, LOCAL_SEND_CREDS, &on, sizeof(on)), ENOPROTOOPT);
	close(sv[0]);
	close(sv[1]);
}

// A sender's own SCM_SENDER_CREDS is replaced by the kernel's record.
static void case_sender_creds(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv));
	char c = 'x', cbuf[CMSG_SPACE(sizeof(struct cmsg_sender_cred))];
	memset(cbuf, 0xee, sizeof(cbuf));
	struct cmsghdr *cm = (struct cmsghdr *)cbuf;
	cm->cmsg_len = CMSG_LEN(4);  // anything: the data is not read
	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = SCM_SENDER_CREDS;
	struct iovec iov = {&c, 1};
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = cbuf;
	mh.msg_controllen = CMSG_SPACE(4);
	CHECK_EQ(sendmsg(sv[0], &mh, 0), 1);
	memset(cbuf, 0, sizeof(cbuf));
	mh.msg_controllen = sizeof(cbuf);
	CHECK_EQ(recvmsg(sv[1], &mh, 0), 1);
	T_REQUIRE(mh.msg_controllen >= CMSG_LEN(sizeof(struct cmsg_sender_cred)));
	CHECK_EQ(cm->cmsg_type, SCM_SENDER_CREDS);
	CHECK_EQ(cm->cmsg_len, CMSG_LEN(sizeof(struct cmsg_sender_cred)));
	struct cmsg_sender_cred *cc = (struct cmsg_sender_cred *)CMSG_DATA(cm);
	CHECK_EQ(cc->cmcred_pid, getpid());
	CHECK_EQ(cc->cmcred_uid, getuid());
	CHECK_EQ(cc->cmcred_euid, geteuid());
	CHECK_EQ(cc->cmcred_gid, getgid());
	close(sv[0]);
	close(sv[1]);
}

static void case_peer_cred_unconnected(void)
{
	struct xucred xu;
	unsigned len = sizeof(xu);
	int s = socket(AF_LOCAL, SOCK_STREAM, 0);
	CHECK_ERR(getsockopt(s, 0, LOCAL_PEER_CRED, &xu, &len), ENOTCONN);
	close(s);
	// A pair is joined, not connected through a listener: no peer record.
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	CHECK_ERR(getsockopt(sv[0], 0, LOCAL_PEER_CRED, &xu, &len), ENOTCONN);
	close(sv[0]);
	close(sv[1]);
	CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv));
	CHECK_ERR(getsockopt(sv[0], 0, LOCAL_PEER_CRED, &xu, &len), ENOPROTOOPT);
	close(sv[0]);
	close(sv[1]);
}

// A socket sent over itself and then closed is reachable only through
// its own buffer; the collector that runs at the next local close
// reclaims it.
static void case_collector(void)
{
	int in0 = net_local("inflight"), rec0 = net_local("recycled");
	T_REQUIRE(in0 >= 0 && rec0 >= 0);
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	CHECK_EQ(send_fds(sv[0], &sv[1], 1), 1);
	CHECK_EQ(net_local("inflight"), in0 + 1);
	close(sv[1]);  // its buffer still holds it
	close(sv[0]);  // this close queues a collection
	for (int i = 0; i < 100 && net_local("recycled") == rec0; i++)
		pause_ms(20);
	CHECK(net_local("recycled") > rec0);
	CHECK_EQ(net_local("inflight"), in0);
	CHECK(net_local("taskcount") > 0);
}

// Waits for a collection that starts after this call: a socket sent
// over itself and closed is reclaimed by it.
static int collect_once(void)
{
	int rec0 = net_local("recycled"), sv[2];
	if (rec0 < 0 || socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) != 0 ||
	    send_fds(sv[0], &sv[1], 1) != 1)
		return -1;
	close(sv[1]);
	close(sv[0]);
	for (int i = 0; i < 250 && net_local("recycled") == rec0; i++)
		pause_ms(20);
	return net_local("recycled") > rec0 ? 0 : -1;
}

// Files reachable from an open socket only through a chain of messages in
// flight survive a collection with what their buffers hold: a holds b0 in
// its buffer, b0 holds c0, c0 holds a byte. Made oldest first, each file
// the walk reaches later stands before the one that reaches it on the
// file list, so marking takes repeated passes.
static void case_collector_follows_chains(void)
{
	int a[2], b[2], c[2];
	T_REQUIRE(socketpair(AF_LOCAL, SOCK_STREAM, 0, a) == 0);
	T_REQUIRE(socketpair(AF_LOCAL, SOCK_STREAM, 0, b) == 0);
	T_REQUIRE(socketpair(AF_LOCAL, SOCK_STREAM, 0, c) == 0);
	CHECK_EQ(send_fds(b[1], &c[0], 1), 1); // c0 into b0's buffer
	close(c[0]);
	CHECK_EQ(send_fds(a[1], &b[0], 1), 1); // b0 into a0's buffer
	close(b[0]);
	close(b[1]);
	CHECK_EQ(write(c[1], "z", 1), 1); // into c0's buffer
	T_REQUIRE(collect_once() == 0);

	int gb = -1, gc = -1;
	CHECK_EQ(recv_fds(a[0], &gb, 1, 256, NULL), 1);
	T_REQUIRE(gb >= 0);
	CHECK_EQ(recv_fds(gb, &gc, 1, 256, NULL), 1); // b0 kept its buffer
	T_REQUIRE(gc >= 0);
	char z = 0;
	CHECK_EQ(read(gc, &z, 1), 1);
	CHECK_EQ(z, 'z');
	close(gc);
	close(gb);
	close(c[1]);
	close(a[0]);
	close(a[1]);
}

// The receiver's control buffer too small for the rights: MSG_CTRUNC,
// and the descriptors it had no room for are closed, not left open in its
// table where it cannot name them (a pipe's writer would never go).
// Control lost behind a message that filled the buffer exactly is
// reported truncated too.
static void case_control_truncated(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv));
	int in0 = net_local("inflight");
	int p[2];
	CHECK_OK(pipe(p));
	int fds[2] = {p[1], p[1]};
	CHECK_EQ(send_fds(sv[0], fds, 2), 1);
	close(p[1]);
	int got[2] = {-1, -1}, flags = 0;
	CHECK_EQ(recv_fds(sv[1], got, 2, CMSG_LEN(4), &flags), 1);
	CHECK(flags & MSG_CTRUNC);
	CHECK_EQ(net_local("inflight"), in0);
	T_REQUIRE(got[0] >= 0);
	CHECK_ERR(fcntl(got[0] + 1, F_GETFD), EBADF);
	close(got[0]);
	CHECK_OK(fcntl(p[0], F_SETFL, O_NONBLOCK));
	char c;
	CHECK_EQ(read(p[0], &c, 1), 0);  // no writer left anywhere
	close(p[0]);

	// Rights, then a time stamp the buffer has no room for.
	int fd = open("/bin/t/local", O_RDONLY);
	T_REQUIRE(fd >= 0);
	c = 't';
	struct iovec iov = {&c, 1};
	char cbuf[CMSG_SPACE(4) + CMSG_SPACE(0)];
	memset(cbuf, 0, sizeof(cbuf));
	struct cmsghdr *cm = (struct cmsghdr *)cbuf;
	cm->cmsg_len = CMSG_LEN(4);
	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = SCM_RIGHTS;
	memcpy(CMSG_DATA(cm), &fd, 4);
	cm = (struct cmsghdr *)(cbuf + CMSG_SPACE(4));
	cm->cmsg_len = CMSG_LEN(0);
	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = 2;  // the receive time stamp
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = cbuf;
	mh.msg_controllen = sizeof(cbuf);
	CHECK_EQ(sendmsg(sv[0], &mh, 0), 1);
	flags = 0;
	got[0] = -1;
	CHECK_EQ(recv_fds(sv[1], got, 1, CMSG_SPACE(4), &flags), 1);
	CHECK(flags & MSG_CTRUNC);
	close(got[0]);
	close(fd);
	close(sv[0]);
	close(sv[1]);
}

// A peek leaves passed rights in the queue and copies none of them out
// (they are kernel file pointers until received): MSG_CTRUNC, no control;
// the real receive then gets a working descriptor.
static void case_peek_rights(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv));
	int fd = open("/data/big", O_RDONLY);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(send_fds(sv[0], &fd, 1), 1);
	char c;
	struct iovec iov = {&c, 1};
	char cbuf[64];
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	memset(cbuf, 0xa5, sizeof(cbuf));
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = cbuf;
	mh.msg_controllen = sizeof(cbuf);
	CHECK_EQ(recvmsg(sv[1], &mh, MSG_PEEK), 1);
	CHECK(mh.msg_flags & MSG_CTRUNC);
	CHECK_EQ(mh.msg_controllen, 0);
	int got = -1;
	CHECK_EQ(recv_fds(sv[1], &got, 1, sizeof(cbuf), NULL), 1);
	char a, b;
	CHECK_EQ(pread(fd, &a, 1, 0), 1);
	CHECK_EQ(pread(got, &b, 1, 0), 1);
	CHECK_EQ(a, b);
	close(got);
	close(fd);
	close(sv[0]);
	close(sv[1]);
}

// The old interface: access rights in place of control messages.

static void case_old_rights(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	int fd = open("/bin/t/local", O_RDONLY);
	CHECK_OK(fd);
	char c = 'o';
	struct iovec iov = {&c, 1};
	struct omsghdr om;
	memset(&om, 0, sizeof(om));
	om.msg_iov = &iov;
	om.msg_iovlen = 1;
	om.msg_accrights = &fd;
	om.msg_accrightslen = sizeof(int);
	CHECK_EQ(osendmsg(sv[0], &om, 0), 1);
	int nfd[4] = {-1, -1, -1, -1};
	memset(&om, 0, sizeof(om));
	om.msg_iov = &iov;
	om.msg_iovlen = 1;
	om.msg_accrights = nfd;
	om.msg_accrightslen = sizeof(nfd);
	CHECK_EQ(orecvmsg(sv[1], &om, 0), 1);
	CHECK_EQ(om.msg_accrightslen, sizeof(int));  // what came, not the room
	CHECK_EQ(nfd[1], -1);
	int got = nfd[0];
	CHECK(got >= 0 && got != fd);
	char buf[4];
	CHECK_EQ(pread(got, buf, 4, 0), 4);
	CHECK(memcmp(buf, "\177ELF", 4) == 0);
	close(got);
	close(fd);
	close(sv[0]);
	close(sv[1]);
}

static void case_pcblist(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	size_t len = 0;
	CHECK_OK(sysctlbyname("net.local.stream.pcblist", NULL, &len, NULL, 0));
	CHECK(len >= 48 + 2 * 780);
	static char buf[64 * 1024];
	len = sizeof(buf);
	CHECK_OK(sysctlbyname("net.local.stream.pcblist", buf, &len, NULL, 0));
	T_REQUIRE(len >= 48 + 2 * 780);
	CHECK_EQ(*(unsigned *)buf, 24);                 // the head
	CHECK_EQ((len - 48) % 780, 0);
	CHECK_EQ(*(unsigned *)(buf + 24), 780);         // the first record
	CHECK_EQ(*(unsigned *)(buf + len - 24), 24);    // the tail
	close(sv[0]);
	close(sv[1]);
}

// One stream socket's export record, found by the pseudo inode fstat
// reports (offset 16 of the control block image).
static int pcb_of(int fd, unsigned char rec[780])
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return -1;
	static unsigned char buf[64 * 1024];
	size_t len = sizeof(buf);
	if (sysctlbyname("net.local.stream.pcblist", buf, &len, NULL, 0) != 0)
		return -1;
	for (size_t off = 24; off + 780 <= len - 24; off += 780) {
		uint32_t ino;
		memcpy(&ino, buf + off + 8 + 16, 4);
		if (ino == (uint32_t)st.st_ino) {
			memcpy(rec, buf + off, 780);
			return 0;
		}
	}
	return -1;
}

// The send buffer's exported high-water mark and storage limit.
static void snd_limits(const unsigned char rec[780], uint32_t *hiwat, uint32_t *mbmax)
{
	const unsigned char *xso = rec + 8 + 144 + 256 + 256;
	memcpy(hiwat, xso + 76 + 4, 4);
	memcpy(mbmax, xso + 76 + 12, 4);
}

// A stream writer's limits shrink by what waits at its reader and come
// back whole once the reader has taken it, however often that repeats.
static void case_writer_limits_come_back(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	unsigned char rec[780];
	uint32_t hiwat0, mbmax0, hiwat, mbmax;
	T_REQUIRE(pcb_of(sv[0], rec) == 0);
	snd_limits(rec, &hiwat0, &mbmax0);
	CHECK_EQ(hiwat0, 8192);
	CHECK_EQ(mbmax0, 8 * 8192);
	static char buf[3000];
	for (int round = 0; round < 5; round++) {
		CHECK_EQ(write(sv[0], buf, sizeof(buf)), (ssize_t)sizeof(buf));
		T_REQUIRE(pcb_of(sv[0], rec) == 0);
		snd_limits(rec, &hiwat, &mbmax);
		CHECK_EQ(hiwat, hiwat0 - sizeof(buf));
		CHECK(mbmax < mbmax0);
		// A part taken back: the byte limit grows by exactly that part,
		// the storage limit stays below its start while data waits.
		CHECK_EQ(read(sv[1], buf, 1000), 1000);
		T_REQUIRE(pcb_of(sv[0], rec) == 0);
		snd_limits(rec, &hiwat, &mbmax);
		CHECK_EQ(hiwat, hiwat0 - (sizeof(buf) - 1000));
		CHECKF(mbmax < mbmax0, "round %d: %u of %u", round, mbmax, mbmax0);
		size_t got = 1000;
		while (got < sizeof(buf)) {
			ssize_t n = read(sv[1], buf, sizeof(buf) - got);
			T_REQUIRE(n > 0);
			got += (size_t)n;
		}
		T_REQUIRE(pcb_of(sv[0], rec) == 0);
		snd_limits(rec, &hiwat, &mbmax);
		CHECKF(hiwat == hiwat0 && mbmax == mbmax0, "round %d: %u %u", round, hiwat, mbmax);
	}
	close(sv[0]);
	close(sv[1]);
}

static const struct t_case cases[] = {
    {"writer_limits_come_back", case_writer_limits_come_back},
    {"stream_pair", case_stream_pair},
    {"peer_closes", case_peer_closes},
    {"fstat", case_fstat},
    {"dgram_pair", case_dgram_pair},
    {"names_on_the_root", case_names_on_the_root},
    {"writer_blocks_after_8192", case_writer_blocks_after_8192},
    {"rights_between_processes", case_rights_between_processes},
    {"rights_refused", case_rights_refused},
    {"rights_to_a_full_table", case_rights_to_a_full_table},
    {"send_creds", case_send_creds},
    {"sender_creds", case_sender_creds},
    {"peer_cred_unconnected", case_peer_cred_unconnected},
    {"collector", case_collector},
    {"collector_follows_chains", case_collector_follows_chains},
    {"control_truncated", case_control_truncated},
    {"peek_rights", case_peek_rights},
    {"old_rights", case_old_rights},
    {"pcblist", case_pcblist},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
