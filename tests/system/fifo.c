// The FIFO node of the root image (/fifo, on the read-only cd9660 root)
// between processes: opens that wait for the other side and the refused
// non-blocking writer, data in order, end of file once the writers are
// gone, a broken pipe once the readers are, the bytes-ready ioctl, poll
// and kqueue filters, and a new start with no data after everyone left.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/event.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

int kqueue(void);
int kevent(int kq, const struct kevent *changes, int nchanges, struct kevent *events,
	   int nevents, const struct timespec *timeout);

#define FIFO "/fifo"
#define FIONREAD 0x4004667fUL
#define EV_EOF 0x8000

static int wait_child(pid_t pid)
{
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static void case_node(void)
{
	struct stat sb;
	CHECK_OK(stat(FIFO, &sb));
	CHECK(S_ISFIFO(sb.st_mode));
	int fd = open(FIFO, O_RDONLY | O_NONBLOCK);
	T_REQUIRE(fd >= 0);
	CHECK_OK(fstat(fd, &sb));
	CHECK(S_ISFIFO(sb.st_mode));
	// No writer yet: end of file, and poll does not call that readable.
	char c;
	CHECK_EQ(read(fd, &c, 1), 0);
	struct pollfd pf = {fd, POLLIN, 0};
	CHECK_EQ(poll(&pf, 1, 0), 0);
	close(fd);
	// A writer that will not wait needs a reader.
	CHECK_ERR(open(FIFO, O_WRONLY | O_NONBLOCK), ENXIO);
}

static void case_rendezvous_and_data(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		int w = open(FIFO, O_WRONLY);  // waits for the reader
		if (w < 0)
			_exit(1);
		static char big[20000];
		for (unsigned i = 0; i < sizeof(big); i++)
			big[i] = (char)(i * 13 + i / 251);
		if (write(w, "hello", 5) != 5)
			_exit(2);
		for (unsigned off = 0; off < sizeof(big);) {
			ssize_t n = write(w, big + off, sizeof(big) - off);
			if (n <= 0)
				_exit(3);
			off += (unsigned)n;
		}
		close(w);
		_exit(0);
	}
	int r = open(FIFO, O_RDONLY);  // waits for the writer
	T_REQUIRE(r >= 0);
	char buf[5];
	size_t got = 0;
	while (got < 5) {
		ssize_t n = read(r, buf + got, 5 - got);
		T_REQUIRE(n > 0);
		got += (size_t)n;
	}
	CHECK(memcmp(buf, "hello", 5) == 0);
	static char back[20000];
	got = 0;
	ssize_t n;
	while ((n = read(r, back + got, sizeof(back) - got)) > 0)
		got += (size_t)n;
	CHECK_EQ(n, 0);
	CHECK_EQ(got, sizeof(back));
	int bad = 0;
	for (unsigned i = 0; i < sizeof(back); i++)
		bad |= back[i] != (char)(i * 13 + i / 251);
	CHECK(!bad);
	CHECK_EQ(wait_child(pid), 0);
	// The writer gone: end of file again and again.
	CHECK_EQ(read(r, buf, 1), 0);
	close(r);
}

// The pending event of filter on kq, or null.
static const struct kevent *pending(int kq, int16_t filter)
{
	static struct kevent ev[4];
	struct timespec zero = {0, 0};
	int n = kevent(kq, NULL, 0, ev, 4, &zero);
	for (int i = 0; i < n; i++)
		if (ev[i].filter == filter)
			return &ev[i];
	return NULL;
}

static void case_ready_poll_and_filters(void)
{
	int r = open(FIFO, O_RDONLY | O_NONBLOCK);
	T_REQUIRE(r >= 0);
	int w = open(FIFO, O_WRONLY | O_NONBLOCK);
	T_REQUIRE(w >= 0);
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	struct kevent ch[2], ev[2];
	EV_SET(&ch[0], (uint32_t)r, EVFILT_READ, EV_ADD, 0, 0, NULL);
	EV_SET(&ch[1], (uint32_t)w, EVFILT_WRITE, EV_ADD, 0, 0, NULL);
	CHECK_OK(kevent(kq, ch, 2, NULL, 0, NULL));
	struct timespec zero = {0, 0};
	// Empty: only the writer is ready.
	int n = kevent(kq, NULL, 0, ev, 2, &zero);
	CHECK_EQ(n, 1);
	if (n == 1)
		CHECK(ev[0].filter == EVFILT_WRITE && ev[0].data > 0);
	int ready = -1;
	CHECK_OK(ioctl(r, FIONREAD, &ready));
	CHECK_EQ(ready, 0);
	CHECK_EQ(write(w, "abc", 3), 3);
	CHECK_OK(ioctl(r, FIONREAD, &ready));
	CHECK_EQ(ready, 3);
	CHECK_OK(ioctl(w, FIONREAD, &ready));
	CHECK_EQ(ready, 0);  // no read side on this descriptor
	struct pollfd pf[2] = {{r, POLLIN | POLLRDNORM, 0}, {w, POLLOUT, 0}};
	CHECK_EQ(poll(pf, 2, 0), 2);
	CHECK_EQ(pf[0].revents, POLLIN | POLLRDNORM);
	CHECK_EQ(pf[1].revents, POLLOUT);
	const struct kevent *e = pending(kq, EVFILT_READ);
	CHECK(e != NULL && e->data == 3 && !(e->flags & EV_EOF));
	// The writer gone: the reader's filter reports end of file.
	close(w);
	e = pending(kq, EVFILT_READ);
	CHECK(e != NULL && (e->flags & EV_EOF));
	char buf[8];
	CHECK_EQ(read(r, buf, sizeof(buf)), 3);
	CHECK_EQ(read(r, buf, sizeof(buf)), 0);
	// A read filter on a write-only descriptor is taken and never fires.
	w = open(FIFO, O_WRONLY | O_NONBLOCK);
	T_REQUIRE(w >= 0);
	EV_SET(&ch[0], (uint32_t)w, EVFILT_READ, EV_ADD, 0, 0, NULL);
	CHECK_OK(kevent(kq, ch, 1, NULL, 0, NULL));
	CHECK_ERR(ioctl(r, 0x20006699UL, 0), ENOTTY);
	close(kq);
	close(w);
	close(r);
}

static void case_broken_pipe_and_fresh_start(void)
{
	signal(SIGPIPE, SIG_IGN);
	int r = open(FIFO, O_RDONLY | O_NONBLOCK);
	T_REQUIRE(r >= 0);
	int w = open(FIFO, O_WRONLY | O_NONBLOCK);
	T_REQUIRE(w >= 0);
	CHECK_EQ(write(w, "left behind", 11), 11);
	close(r);
	CHECK_ERR(write(w, "x", 1), EPIPE);
	close(w);
	// Everyone left: the unread bytes went with the FIFO.
	r = open(FIFO, O_RDONLY | O_NONBLOCK);
	T_REQUIRE(r >= 0);
	w = open(FIFO, O_WRONLY | O_NONBLOCK);
	T_REQUIRE(w >= 0);
	char buf[16];
	CHECK_ERR(read(r, buf, sizeof(buf)), EAGAIN);
	close(w);
	close(r);
	signal(SIGPIPE, SIG_DFL);
}

static const struct t_case cases[] = {
    {"node", case_node},
    {"rendezvous_and_data", case_rendezvous_and_data},
    {"ready_poll_and_filters", case_ready_poll_and_filters},
    {"broken_pipe_and_fresh_start", case_broken_pipe_and_fresh_start},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
