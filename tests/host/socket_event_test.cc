// poll, select and kevent on connected sockets through descriptors: the
// socket filters attach through the kqueue registration, and data sent by
// the peer reaches a kqueue scan and a poll.

#include "socket_fixture.h"

#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/filedesc.h"
#include "sys/poll.h"
#include "sys/resourcevar.h"
#include "sys/sysproto.h"

extern "C" {
extern struct fileops socketops;
void filelistinit(void *);
void kn_lockinit(void *);
void filterops_init(void *);
}

namespace {
struct poll_args { struct pollfd *fds; u_int nfds; int timeout; };
struct select_args { int nd; void *in, *ou, *ex; struct timeval *tv; };

// Passed as the copy-out hook: it appends rather than replaces, so a caller that wants just the
// new events clears its vector first.
int out_fn(void *arg, struct kevent *k, int n)
{
	auto v = static_cast<std::vector<struct kevent> *>(arg);
	v->insert(v->end(), k, k + n);
	return 0;
}
// Passed as the copy-in hook: it takes n changes off the front of the vector, so a later call
// continues where this one stopped. The vector must hold at least n entries, which kevent1 ensures
// by passing its size as the change count.
int in_fn(void *arg, struct kevent *k, int n)
{
	auto v = static_cast<std::vector<struct kevent> *>(arg);
	memcpy(k, v->data(), n * sizeof(*k));
	v->erase(v->begin(), v->begin() + n);
	return 0;
}
} // namespace

class SocketEvents : public sotest::SocketTest {
protected:
	struct proc pr {};
	struct thread *td = &kfix::thread();
	int saved_maxfiles = 0, saved_perproc = 0;
	void SetUp() override
	{
		SocketTest::SetUp();
		saved_maxfiles = maxfiles;
		saved_perproc = maxfilesperproc;
		maxfiles = 4000;
		maxfilesperproc = 3000;
		// The file list, filter and knote set-up is global to the process, so it runs for the
		// first test alone.
		static bool once;
		if (!once) {
			filelistinit(nullptr);
			filterops_init(nullptr);
			knote_init(nullptr);
			once = true;
		}
		if (!mtx_initialized(&knlist_lock))
			kn_lockinit(nullptr);
		mtx_init(&pr.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		pr.p_limit = lim_alloc();
		for (auto &l : pr.p_limit->pl_rlimit)
			l = {RLIM_INFINITY, RLIM_INFINITY};
		pr.p_ucred = &cred;
		td->td_proc = &pr;
		td->td_ucred = &cred;
		pr.p_fd = fdinit(nullptr);
	}
	void TearDown() override
	{
		// The descriptors go first, while the process and its limits are still attached to the
		// thread. Closing them closes their sockets, which the base TearDown then counts.
		fdfree(td);
		lim_free(pr.p_limit);
		td->td_proc = nullptr;
		mtx_destroy(&pr.p_mtx);
		maxfiles = saved_maxfiles;
		maxfilesperproc = saved_perproc;
		SocketTest::TearDown();
	}
	// Hands the socket to a new descriptor, so closing the descriptor closes the socket. falloc
	// returns the file with an extra reference for the caller; fdrop gives that up once the fields
	// are filled, leaving the table's own.
	int open_so(struct socket *so)
	{
		struct file *fp;
		int fd;
		EXPECT_EQ(falloc(td, &fp, &fd), 0);
		fp->f_data = so;
		fp->f_flag = FREAD | FWRITE;
		fp->f_type = DTYPE_SOCKET;
		fp->f_ops = &socketops;
		fdrop(fp, td);
		return fd;
	}
	int kevent1(int kq, std::vector<struct kevent> changes, std::vector<struct kevent> &out)
	{
		struct kevent_copyops in = {&changes, out_fn, in_fn};
		int n = (int)changes.size();
		// With no room for events, a failed change comes back as the return value instead of as an
		// EV_ERROR event.
		int error = kern_kevent(td, kq, n, 0, &in, nullptr);
		if (error)
			return error;
		struct kevent_copyops ops = {&out, out_fn, in_fn};
		// A zero timeout makes the scan return at once with at most 8 events, even if none is
		// ready.
		struct timespec zero = {0, 0};
		return kern_kevent(td, kq, 0, 8, &ops, &zero);
	}
};

TEST_F(SocketEvents, PollSelectAndKeventSeeData)
{
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	int fa = open_so(a), fb = open_so(b);
	ASSERT_EQ(kqueue(td, nullptr), 0);
	int kq = td->td_retval[0];
	std::vector<struct kevent> out;
	// The one-shot write knote goes away once reported, so the later scans can return fb alone.
	ASSERT_EQ(kevent1(kq, {{(uint32_t)fb, EVFILT_READ, EV_ADD, 0, 0, 3},
			       {(uint32_t)fa, EVFILT_WRITE, EV_ADD | EV_ONESHOT, 0, 0, 4}},
			  out),
		  0);
	ASSERT_EQ(out.size(), 1u); // a is writable, b has nothing yet
	EXPECT_EQ(out[0].ident, (uint32_t)fa);
	EXPECT_EQ(out[0].data, (int)sotest::BUFSZ);

	struct pollfd p[2] = {{fb, POLLIN, 0}, {fa, POLLOUT, 0}};
	poll_args pa = {p, 2, 0};
	EXPECT_EQ(k_poll(td, &pa), 0);
	EXPECT_EQ(td->td_retval[0], 1);
	EXPECT_EQ(p[0].revents, 0);
	EXPECT_EQ(p[1].revents, POLLOUT);

	ASSERT_EQ(send(a, "hello"), 0);
	out.clear();
	ASSERT_EQ(kevent1(kq, {}, out), 0);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].ident, (uint32_t)fb);
	EXPECT_EQ(out[0].data, 5);
	EXPECT_EQ(out[0].udata, 3u);
	EXPECT_EQ(k_poll(td, &pa), 0);
	EXPECT_EQ(td->td_retval[0], 2);
	EXPECT_EQ(p[0].revents, POLLIN);

	// In the fresh table fa is 0 and fb is 1, so rd is 2 and the descriptor count is 2. A ready
	// descriptor keeps its bit on return.
	uint32_t rd = 1u << fb;
	struct timeval zero = {0, 0};
	select_args sa = {fb + 1, &rd, nullptr, nullptr, &zero};
	EXPECT_EQ(k_select(td, &sa), 0);
	EXPECT_EQ(td->td_retval[0], 1);
	EXPECT_EQ(rd, 1u << fb);

	// The peer's close: end of file through the read filter.
	EXPECT_EQ(recv(b, 10), "hello");
	struct { int fd; } ca = {fa};
	// This drops the last reference to a's file, so the close disconnects it and lo_disconnect
	// marks b disconnected too.
	EXPECT_EQ(k_close(td, &ca), 0);
	out.clear();
	ASSERT_EQ(kevent1(kq, {}, out), 0);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_TRUE(out[0].flags & EV_EOF);
}
