// Route adds per second through a routing socket (IDR and TLV envelopes)
// with 0, 1, 2 and 8 replication clients reading in processes of their own,
// beside the same adds made by an in-kernel loop through rt_request, in
// one boot. Each side adds the same routes (10.128.i.0/24, discard); the
// routes are deleted after each pass, outside the timing. The clients read
// while the pass sleeps, after its adds and after its deletes (Giant is
// held through a pass); how many reports each read is printed and checked
// against the route changes made, with what a report (of an add or a
// delete) cost its reader. Linked into the
// test kernel and run only when booted with ktest.bench (bench/kbench.py).

#include "sys/ktest.h"

#include "idl/idl_gen.h"
#include "net/route/route.h"
#include "netrtsock/core/rtsock.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sched.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "kbench.h"

namespace {

constexpr int ROUTES = 1000;
constexpr int MSG_MAX = 1024;

uint8_t msgs[2][ROUTES][MSG_MAX];
int msg_len[2][ROUTES];

void key_of(int i, uint8_t k[4])
{
	k[0] = 10, k[1] = (uint8_t)(128 + (i >> 8)), k[2] = (uint8_t)i, k[3] = 0;
}

// The add of route i, made by the generated codecs.
int encode_add(uint8_t *buf, bool tlv, int i)
{
	uint8_t k[4];
	key_of(i, k);
	rt_msg m{};
	m.rt_hdr.rtm_version = 104;
	m.rt_hdr.rtm_type = 2;
	m.rt_hdr.rtm_op = 1;
	m.rt_hdr.rtm_seq = (uint32_t)i + 1;
	m.rt_af = 2;
	m.rt_type = 1;
	m.rt_nh_type = RNH_DISCARD;
	m.rt_prefix.plen = 24;
	m.rt_prefix.addr = {k, 4};
	rts_msg env{};
	env.type = 2;
	env.body.ref = &m;
	for (int pass = 0; pass < 2; pass++)
		m.rt_hdr.rtm_msglen = tlv ? tlv_encode_rts_msg_0(&env, nullptr, buf, MSG_MAX)
					  : idr_encode_rts_msg_0(&env, buf, MSG_MAX);
	return (int)m.rt_hdr.rtm_msglen;
}

// One kernel buffer as a transfer of rw.
void kernel_uio(struct uio *u, struct iovec *iov, void *buf, int len, enum uio_rw rw)
{
	*iov = {buf, (size_t)len};
	*u = {};
	u->uio_iov = iov;
	u->uio_iovcnt = 1;
	u->uio_resid = len;
	u->uio_segflg = UIO_SYSSPACE;
	u->uio_rw = rw;
	u->uio_td = curthread;
}

int sock_write(struct socket *so, const void *buf, int len)
{
	struct iovec iov;
	struct uio u;
	kernel_uio(&u, &iov, (void *)buf, len, UIO_WRITE);
	return sosend(so, nullptr, &u, nullptr, nullptr, 0, curthread);
}

// One message off so, if one is there; 0 when one was read.
int sock_read(struct socket *so, uint8_t *buf, int len)
{
	struct iovec iov;
	struct uio u;
	kernel_uio(&u, &iov, buf, len, UIO_READ);
	if (!rts_ifstate_ready(so))
		return -1;
	int flags = MSG_NO_WAIT;
	int e = so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, &u, nullptr, nullptr, &flags);
	return e == 0 && u.uio_resid < len ? 0 : -1;
}

// A replication client in a process of its own: reads its ifstate socket
// until told to stop, counting the reports it read.
struct Client {
	struct socket *so;
	volatile int stop, done;
	volatile long read;
	volatile int64_t read_ns; // in the reads that returned a report
	int slot;
};

void client_body(void *arg)
{
	auto *c = (Client *)arg;
	static uint8_t buf[8][4096];
	uint8_t *b = buf[c->slot];
	while (!c->stop) {
		mtx_lock(&Giant);
		int64_t t0 = kbench::now_ns();
		int r = sock_read(c->so, b, 4096);
		int64_t ns = kbench::now_ns() - t0;
		mtx_unlock(&Giant);
		if (r == 0) {
			c->read = c->read + 1;
			c->read_ns = c->read_ns + ns;
		}
		else
			tsleep((void *)&c->stop, 0, "rtbcli", 1);
	}
	c->done = 1;
	wakeup((void *)&c->done);
	kthread_exit(0);
}

struct socket *route_socket()
{
	struct socket *so = nullptr;
	if (socreate(AF_ROUTE_RTS, &so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
		return nullptr;
	return so;
}

int start_client(Client *c)
{
	c->so = route_socket();
	if (c->so == nullptr)
		return -1;
	// Devices, units, families, addresses, next hops, routes, tables.
	uint64_t flags = 0xf | (1ull << 6) | (1ull << 7) | (1ull << 13);
	uint32_t mode = 0x1 | 0x8;
	if (so_setsockopt(c->so, AF_ROUTE_RTS, 1, &flags, sizeof(flags)) != 0 ||
	    so_setsockopt(c->so, AF_ROUTE_RTS, 7, &mode, sizeof(mode)) != 0)
		return -1;
	struct proc *p = nullptr;
	mtx_unlock(&Giant);
	int e = kthread_create(client_body, c, &p, 0, 0, "rtbench");
	mtx_lock(&Giant);
	return e;
}

void stop_client(Client *c)
{
	c->stop = 1;
	mtx_unlock(&Giant);
	int deadline = ticks + 30 * hz;
	while (!c->done && ticks - deadline < 0)
		tsleep((void *)&c->done, 0, "rtbstop", hz / 10 + 1);
	mtx_lock(&Giant);
	soclose(c->so);
}

int failures;
constexpr int MAX_CLIENTS = 8;
Client clients[MAX_CLIENTS];
int reading; // clients started

// Waits until every one of the first n clients has read all there is (its
// socket has nothing ready and its count stood still for a few ticks);
// false after 30 s.
bool drained(int n)
{
	int deadline = ticks + 30 * hz, still = 0;
	long last = -1;
	while (ticks - deadline < 0) {
		long sum = 0;
		bool ready = false;
		for (int i = 0; i < n; i++) {
			sum += clients[i].read;
			ready = ready || rts_ifstate_ready(clients[i].so);
		}
		still = !ready && sum == last ? still + 1 : 0;
		if (still >= 3)
			return true;
		last = sum;
		mtx_unlock(&Giant);
		tsleep((void *)&last, 0, "rtbdrain", hz / 50 + 1);
		mtx_lock(&Giant);
	}
	return false;
}

void delete_all(rtb_t *t)
{
	for (int i = 0; i < ROUTES; i++) {
		uint8_t k[4];
		key_of(i, k);
		struct rt_req rq = {};
		rq.rq_plen = 24;
		rq.rq_prefix = k;
		rq.rq_type = RTT_USER;
		if (rt_request(t, 3, &rq, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
			failures++;
	}
}

int64_t kernel_pass(rtb_t *t)
{
	int64_t t0 = kbench::now_ns();
	for (int i = 0; i < ROUTES; i++) {
		uint8_t k[4];
		key_of(i, k);
		struct rt_req rq = {};
		rq.rq_plen = 24;
		rq.rq_prefix = k;
		rq.rq_type = RTT_USER;
		rq.rq_nh_type = RNH_DISCARD;
		rtentry_t *rt = nullptr;
		if (rt_request(t, 1, &rq, nullptr, &rt, nullptr, nullptr, nullptr) != 0)
			failures++;
	}
	int64_t ns = kbench::now_ns() - t0;
	delete_all(t);
	return ns;
}

// The clients read the adds' reports before the deletes (outside the
// timing): a route added and deleted before a client looked is no change
// to it, and is not reported.
int64_t socket_pass(rtb_t *t, struct socket *so, int form)
{
	int64_t t0 = kbench::now_ns();
	for (int i = 0; i < ROUTES; i++)
		if (sock_write(so, msgs[form][i], msg_len[form][i]) != 0)
			failures++;
	int64_t ns = kbench::now_ns() - t0;
	if (!drained(reading))
		failures++;
	delete_all(t);
	if (!drained(reading))
		failures++;
	return ns;
}

int64_t best_of(int64_t (*fn)(rtb_t *, struct socket *, int), rtb_t *t, struct socket *so,
		int form)
{
	int64_t best = 0;
	for (int r = 0; r < 5; r++) {
		int64_t ns = fn(t, so, form);
		if (r == 0 || ns < best)
			best = ns;
	}
	return best;
}

int64_t kernel_side(rtb_t *t, struct socket *, int) { return kernel_pass(t); }

long per_second(int64_t ns) { return ns > 0 ? (long)((int64_t)ROUTES * 1000000000 / ns) : 0; }

} // namespace

KTEST(bench_rtsock_route_adds)
{
	if (ktest_getenv("ktest.bench") == nullptr)
		KT_SKIP("benchmarks run only with ktest.bench");
	rtb_t *t = rt_table_get(2, 0);
	KT_REQUIRE(t != nullptr);
	for (int i = 0; i < ROUTES; i++)
		for (int form = 0; form < 2; form++) {
			msg_len[form][i] = encode_add(msgs[form][i], form == 1, i);
			KT_REQUIRE(msg_len[form][i] > 0 && msg_len[form][i] <= MSG_MAX);
		}
	// The cases run holding Giant; the clients take it to read, so the
	// run gives up that hold and takes Giant itself only while it works:
	// the clients read whenever it sleeps (between passes), which a
	// recursive hold never let them.
	bool case_giant = mtx_owned(&Giant);
	if (case_giant)
		mtx_unlock(&Giant);
	mtx_lock(&Giant);
	struct socket *w = route_socket();
	KT_REQUIRE(w != nullptr);
	uint32_t perms = 15;   // a daemon's permissions
	KT_REQUIRE(so_setsockopt(w, AF_ROUTE_RTS, 8, &perms, sizeof(perms)) == 0);
	int64_t loop = best_of(kernel_side, t, nullptr, 0);
	printf("bench: rtsock route adds: in-kernel rt_request loop %ld/s (%d routes, best of 5)\n",
	       per_second(loop), ROUTES);
	static const int counts[] = {0, 1, 2, MAX_CLIENTS};
	for (int n : counts) {
		for (; reading < n; reading++) {
			memset(&clients[reading], 0, sizeof(clients[0]));
			clients[reading].slot = reading;
			KT_REQUIRE(start_client(&clients[reading]) == 0);
		}
		// A new client first reads what is there already.
		KT_CHECK(drained(n));
		for (int form = 0; form < 2; form++) {
			// The in-kernel loop again just before: on a loaded machine
			// QEMU's share of a CPU changes within a run, and a ratio
			// against the first loop only measured that change.
			int64_t near = best_of(kernel_side, t, nullptr, 0);
			KT_CHECK(drained(n));
			long before[MAX_CLIENTS];
			int64_t read_before = 0;
			for (int c = 0; c < n; c++) {
				before[c] = clients[c].read;
				read_before += clients[c].read_ns;
			}
			int64_t ns = best_of(socket_pass, t, w, form);
			int64_t ratio100 = ns > 0 ? near * 100 / ns : 0;
			// Also against the loop without clients: the in-kernel add
			// pays for each client's record too, the socket's own cost
			// shows against the loop beside it.
			int64_t alone100 = ns > 0 ? loop * 100 / ns : 0;
			printf("bench: rtsock route adds: %s, %d reading clients: %ld/s, %d.%02d of the "
			       "in-kernel loop (%ld/s just before), %d.%02d of the loop without clients\n",
			       form ? "TLV" : "IDR", n, per_second(ns), (int)(ratio100 / 100),
			       (int)(ratio100 % 100), per_second(near), (int)(alone100 / 100),
			       (int)(alone100 % 100));
			if (n == 0)
				continue;
			// What a report costs its reader (outside the timed writes).
			long reports = 0;
			int64_t read_ns = -read_before;
			for (int c = 0; c < n; c++) {
				reports += clients[c].read - before[c];
				read_ns += clients[c].read_ns;
			}
			printf("bench: rtsock route adds: %s, %d reading clients: %ld ns a report read\n",
			       form ? "TLV" : "IDR", n, reports > 0 ? (long)(read_ns / reports) : 0L);
			// Each pass adds every route and deletes it again: each client
			// reads a report of each change.
			long changes = 5L * 2 * ROUTES;
			for (int c = 0; c < n; c++) {
				long got = clients[c].read - before[c];
				printf("bench: rtsock route adds: %s, %d reading clients: client %d read %ld "
				       "reports of %ld route changes\n",
				       form ? "TLV" : "IDR", n, c + 1, got, changes);
				KT_CHECK_EQ(got, changes);
			}
		}
	}
	for (int n = 0; n < reading; n++)
		stop_client(&clients[n]);
	soclose(w);
	mtx_unlock(&Giant);
	if (case_giant)
		mtx_lock(&Giant);
	if (failures != 0)
		printf("bench: rtsock route adds: %d requests failed\n", failures);
	KT_CHECK_EQ(failures, 0);
}
