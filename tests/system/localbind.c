// Local-domain sockets bound to names on a writable volume: binding,
// listening and connecting by name, the connect-wait option a listener
// passes to its connections, credentials cached at listen time, and a
// datagram sender whose receiver goes away.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

#define L_PEER_CRED 1
#define L_CONNECT_WAIT 4

static struct sockaddr_un sun_of(const char *path)
{
	struct sockaddr_un sun;
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_LOCAL;
	strcpy(sun.sun_path, path);
	sun.sun_len = (unsigned char)(2 + strlen(path));
	return sun;
}

static int bound(int type, const char *path)
{
	int s = socket(AF_LOCAL, type, 0);
	T_REQUIRE(s >= 0);
	unlink(path);
	struct sockaddr_un sun = sun_of(path);
	CHECKF(bind(s, (struct sockaddr *)&sun, sun.sun_len) == 0, "bind %s: %d", path, errno);
	return s;
}

// Bound once; a second bind and a bind over the name fail; connecting to
// a listener gives a connection the listener accepts.
static void case_bind_listen_connect(void)
{
	scratch_enter(SCRATCH_UFS2);
	int l = bound(SOCK_STREAM, "lb.sock");
	struct sockaddr_un sun = sun_of("lb.sock"), other = sun_of("lb.other");
	CHECK_ERR(bind(l, (struct sockaddr *)&other, other.sun_len), EINVAL);
	int x = socket(AF_LOCAL, SOCK_STREAM, 0);
	CHECK_ERR(bind(x, (struct sockaddr *)&sun, sun.sun_len), EADDRINUSE);
	CHECK_ERR(connect(x, (struct sockaddr *)&sun, sun.sun_len), ECONNREFUSED); // not listening
	int d = socket(AF_LOCAL, SOCK_DGRAM, 0);
	CHECK_ERR(connect(d, (struct sockaddr *)&sun, sun.sun_len), EPROTOTYPE);
	close(d);
	// The listener's buffer sizes pass to what it accepts.
	int big = 20000;
	CHECK_OK(setsockopt(l, SOL_SOCKET, SO_RCVBUF, &big, sizeof big));
	CHECK_OK(listen(l, 2));
	CHECK_OK(connect(x, (struct sockaddr *)&sun, sun.sun_len));
	int a = accept(l, NULL, NULL);
	T_REQUIRE(a >= 0);
	int got = 0;
	socklen_t glen = sizeof got;
	CHECK_OK(getsockopt(a, SOL_SOCKET, SO_RCVBUF, &got, &glen));
	CHECK_EQ(got, 20000);
	CHECK_EQ(write(x, "hi", 2), 2);
	char b[4];
	CHECK_EQ(read(a, b, sizeof b), 2);
	// The connecting side sees the listener's credentials, cached at
	// listen time; the accepted side the connecting side's.
	unsigned char cred[80];
	socklen_t len = sizeof(cred);
	CHECK_OK(getsockopt(x, 0, L_PEER_CRED, cred, &len));
	CHECK_EQ(len, 80);
	uint32_t uid;
	memcpy(&uid, cred + 4, 4);
	CHECK_EQ(uid, geteuid());
	len = sizeof(cred);
	CHECK_OK(getsockopt(a, 0, L_PEER_CRED, cred, &len));
	close(a);
	close(x);
	close(l);
	CHECK_OK(unlink("lb.sock"));
	scratch_leave();
}

// A listener with the connect-wait option leaves a connecting socket
// connecting, and its accepted connections carry the option on.
static void case_connect_wait(void)
{
	scratch_enter(SCRATCH_UFS2);
	int l = bound(SOCK_STREAM, "lb.wait");
	int on = 1;
	CHECK_OK(setsockopt(l, 0, L_CONNECT_WAIT, &on, sizeof on));
	CHECK_OK(listen(l, 2));
	int c = socket(AF_LOCAL, SOCK_STREAM, 0);
	CHECK_OK(fcntl(c, F_SETFL, O_NONBLOCK));
	struct sockaddr_un sun = sun_of("lb.wait");
	CHECK_ERR(connect(c, (struct sockaddr *)&sun, sun.sun_len), EINPROGRESS);
	CHECK_OK(fcntl(l, F_SETFL, O_NONBLOCK));
	int a = accept(l, NULL, NULL);
	T_REQUIRE(a >= 0);
	int v = 0;
	socklen_t len = sizeof v;
	CHECK_OK(getsockopt(a, 0, L_CONNECT_WAIT, &v, &len));
	CHECK_EQ(v, 1);
	v = 1;
	len = sizeof v;
	CHECK_OK(getsockopt(c, 0, L_CONNECT_WAIT, &v, &len));
	CHECK_EQ(v, 0); // the connecting socket's own option is untouched
	close(a);
	close(c);
	close(l);
	CHECK_OK(unlink("lb.wait"));
	scratch_leave();
}

// A datagram sender connected to a receiver that closes is told once
// with ECONNRESET; it is then unconnected.
static void case_dgram_receiver_gone(void)
{
	scratch_enter(SCRATCH_UFS2);
	int r = bound(SOCK_DGRAM, "lb.dgram");
	int d = socket(AF_LOCAL, SOCK_DGRAM, 0);
	struct sockaddr_un sun = sun_of("lb.dgram");
	CHECK_OK(connect(d, (struct sockaddr *)&sun, sun.sun_len));
	CHECK_EQ(send(d, "x", 1, 0), 1);
	CHECK_ERR(sendto(d, "y", 1, 0, (struct sockaddr *)&sun, sun.sun_len), EISCONN);
	close(r);
	CHECK_ERR(send(d, "x", 1, 0), ECONNRESET);
	CHECK_ERR(send(d, "x", 1, 0), EDESTADDRREQ);
	close(d);
	CHECK_OK(unlink("lb.dgram"));
	scratch_leave();
}

static const struct t_case cases[] = {
    {"bind_listen_connect", case_bind_listen_connect},
    {"connect_wait", case_connect_wait},
    {"dgram_receiver_gone", case_dgram_receiver_gone},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
