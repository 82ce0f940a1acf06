// Event queues over fake event sources: registration, updates, deletes,
// one-shot, clear and disabled knotes, level-triggered requeueing, change
// batches with error records, sources going away, the filter registry,
// timers, the process filter with fork tracking, and scanners that sleep.

#include <vector>

#include "descrip_fixture.h"
#include "fake_threads.h"
#include "fake_time.h"

#include "sys/sleepqueue.h"
#include "sys/taskqueue.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/poll.h"
#include "sys/selinfo.h"
#include "sys/vmmeter.h"
#include "vm/vm_pageout.h"

extern "C" {
void kn_lockinit(void *);
void filterops_init(void *);
extern struct pidhashhead *pidhashtbl;
extern u_long pidhash;
extern struct mtx pid_hash_lock;
extern struct mtx mtx_vm_mem_queue;
extern struct filterops memory_filtops;
}

namespace {

// An event source: a level the filter reports as data, and its list.
struct Src {
	struct mtx m;
	struct knlist kl;
	int level = 0;
	Src()
	{
		memset(&m, 0, sizeof(m));
		mtx_init(&m, "src", nullptr, MTX_DEF);
		knlist_init(&kl, &m, nullptr, nullptr, nullptr);
	}
	~Src() { mtx_destroy(&m); }
	void fire(int lvl)
	{
		mtx_lock(&m);
		level = lvl;
		KNOTE_LOCKED(&kl, 0);
		mtx_unlock(&m);
	}
};

void src_detach(struct knote *kn)
{
	auto s = static_cast<Src *>(kn->kn_fp->f_data);
	knlist_remove(&s->kl, kn, 0);
}
int src_event(struct knote *kn, long)
{
	kn->kn_data = static_cast<Src *>(kn->kn_fp->f_data)->level;
	return kn->kn_data > 0;
}
struct filterops src_filtops = {1, nullptr, src_detach, src_event};

int src_kqfilter(struct file *fp, struct knote *kn)
{
	if (kn->kn_filter != EVFILT_READ)
		return EINVAL;
	kn->kn_fop = &src_filtops;
	knlist_add(&static_cast<Src *>(fp->f_data)->kl, kn, 0);
	return 0;
}
int src_poll(struct file *fp, int events, struct ucred *, struct thread *)
{
	return static_cast<Src *>(fp->f_data)->level > 0 ? events : 0;
}
int src_close(struct file *, struct thread *) { return 0; }
struct fileops srcops = {descrip::fake_rw, descrip::fake_rw, descrip::fake_ioctl, src_poll,
			 src_kqfilter, descrip::fake_stat, src_close, 0};

struct kevent ev(uint32_t ident, int16_t filter, uint16_t flags, uint32_t fflags = 0,
		 int32_t data = 0, uint32_t udata = 0)
{
	return {ident, filter, flags, fflags, data, udata};
}

// Kernel copy operations over vectors.
struct Io {
	std::vector<struct kevent> in, out;
	size_t pos = 0;
	int copyins = 0;
};
int io_out(void *arg, struct kevent *k, int n)
{
	auto io = static_cast<Io *>(arg);
	io->out.insert(io->out.end(), k, k + n);
	return 0;
}
int io_in(void *arg, struct kevent *k, int n)
{
	auto io = static_cast<Io *>(arg);
	memcpy(k, io->in.data() + io->pos, n * sizeof(*k));
	io->pos += n;
	io->copyins++;
	return 0;
}

} // namespace

class Kq : public DescFixture {
protected:
	int saved_hz = 0, saved_tick = 0;
	int64_t saved_uptime = 0;
	void SetUp() override
	{
		DescFixture::SetUp();
		static bool once;
		if (!once) {
			filterops_init(nullptr);
			knote_init(nullptr);
			once = true;
		}
		if (!mtx_initialized(&knlist_lock))
			kn_lockinit(nullptr);
		if (!mtx_initialized(&sellock))
			selectinit(nullptr);
		saved_hz = hz;
		saved_tick = tick;
		saved_uptime = fake::uptime_us;
		hz = 100;
		tick = 10000;
	}
	void TearDown() override
	{
		DescFixture::TearDown();
		hz = saved_hz;
		tick = saved_tick;
		fake::uptime_us = saved_uptime;
	}

	// Ticks that keep pace with the uptime.
	static void clock(int n)
	{
		while (n-- > 0) {
			fake::uptime_us += tick;
			fake::tick();
		}
	}

	int newkq()
	{
		EXPECT_EQ(k_kqueue_call(), 0);
		return td->td_retval[0];
	}
	int k_kqueue_call() { return kqueue(td, nullptr); }

	// Sources outlive the kqueues: the table is closed in TearDown.
	std::deque<Src> srcs;
	Src &mksrc() { return srcs.emplace_back(); }

	int open_src(Src &s) { return open_fake(reinterpret_cast<FakeObj *>(&s), FREAD | FWRITE,
						  DTYPE_SOCKET, &srcops); }

	// kevent with kernel copies; returns the errno, fills io.out.
	int kev(int kq, Io &io, int nevents, const struct timespec *ts)
	{
		struct kevent_copyops ops = {&io, io_out, io_in};
		td->td_retval[0] = -1;
		return kern_kevent(td, kq, (int)io.in.size(), nevents, &ops, ts);
	}
	int change(int kq, struct kevent k)
	{
		Io io;
		io.in = {k};
		return kev(kq, io, 0, nullptr);
	}
	std::vector<struct kevent> scan(int kq, int n = 16)
	{
		Io io;
		struct timespec zero = {0, 0};
		EXPECT_EQ(kev(kq, io, n, &zero), 0);
		EXPECT_EQ(td->td_retval[0], (int)io.out.size());
		return io.out;
	}
};

TEST_F(Kq, RegistryRefusesBadAndEmptyFilters)
{
	Src &s = mksrc();
	int kq = newkq(), fd = open_src(s);
	struct {
		int16_t filter;
		int error;
	} rows[] = {{0, EINVAL}, {-15, EINVAL}, {1, EINVAL}, {-3, ENXIO}, {-10, ENXIO},
		    {-13, ENXIO}, {-2, EINVAL}, {-1, 0}};
	for (auto r : rows)
		EXPECT_EQ(change(kq, ev(fd, r.filter, EV_ADD)), r.error) << r.filter;

	// Adding never replaces a real filter; removing one in use is refused.
	EXPECT_EQ(kqueue_add_filteropts(-15, &src_filtops), EINVAL);
	EXPECT_EQ(kqueue_add_filteropts(EVFILT_TIMER, &src_filtops), 0);
	EXPECT_EQ(kqueue_fo_find(EVFILT_TIMER), &timer_filtops);
	kqueue_fo_release(EVFILT_TIMER);
	EXPECT_EQ(kqueue_del_filteropts(EVFILT_READ), EBUSY);
	EXPECT_EQ(kqueue_del_filteropts(-10), EINVAL); // the null filter
	static struct filterops mine = {0, nullptr, nullptr, nullptr};
	EXPECT_EQ(kqueue_add_filteropts(-11, &mine), 0);
	EXPECT_EQ(kqueue_fo_find(-11), &mine);
	kqueue_fo_release(-11);
	EXPECT_EQ(kqueue_del_filteropts(-11), 0);
	EXPECT_EQ(kqueue_fo_find(-11), &null_filtops);
	kqueue_fo_release(-11);
}

// The memory filter, no descriptor behind it: notes gather in fflags until
// the event is taken, which clears it until the next note.
TEST_F(Kq, MemoryFilterGathersNotesAndClearsWhenTaken)
{
	if (!mtx_initialized(&mtx_vm_mem_queue))
		vm_pressure_knote_init();
	else
		kqueue_add_filteropts(EVFILT_LOWMEM, &memory_filtops);
	struct vmmeter saved = cnt;
	int saved_pressure = vm_mem_pressure, saved_min = vm_min_percent_desired;
	vm_mem_pressure = 0;
	vm_min_percent_desired = 20;
	cnt.v_page_count = 1000;
	cnt.v_cache_count = 0;

	int kq = newkq();
	EXPECT_EQ(change(kq, ev(0, EVFILT_MEM, EV_ADD)), 0);
	EXPECT_TRUE(scan(kq).empty());
	cnt.v_free_count = 100;   // into user-memory pressure
	log_vm_page_crunch();
	KNOTE_UNLOCKED(&vm_mem_queue, NOTE_MEM_SCANDONE);
	auto out = scan(kq);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].filter, EVFILT_MEM);
	EXPECT_EQ(out[0].fflags, (u_int)(NOTE_MEM_PRESSURE | NOTE_MEM_SCANDONE));
	EXPECT_TRUE(out[0].flags & EV_CLEAR);
	EXPECT_TRUE(scan(kq).empty());
	log_vm_page_crunch();   // still under: no second pressure note
	EXPECT_TRUE(scan(kq).empty());
	KNOTE_UNLOCKED(&vm_mem_queue, NOTE_MEM_SCANDONE);
	out = scan(kq);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].fflags, (u_int)NOTE_MEM_SCANDONE);
	EXPECT_EQ(change(kq, ev(0, EVFILT_LOWMEM, EV_DELETE)), 0);
	EXPECT_EQ(change(kq, ev(0, EVFILT_LOWMEM, EV_DELETE)), ENOENT);
	EXPECT_TRUE(knlist_empty(&vm_mem_queue));

	cnt = saved;
	vm_mem_pressure = saved_pressure;
	vm_min_percent_desired = saved_min;
}

// Add, update, level-triggered requeue, delete.
TEST_F(Kq, RegistrationLifecycle)
{
	Src &s = mksrc();
	int kq = newkq(), fd = open_src(s);
	EXPECT_EQ(change(kq, ev(fd, EVFILT_READ, EV_ADD, 0, 0, 7)), 0);
	EXPECT_TRUE(scan(kq).empty());
	s.fire(5);
	for (int i = 0; i < 2; i++) { // stays pending while the level holds
		auto out = scan(kq);
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(out[0].ident, (uint32_t)fd);
		EXPECT_EQ(out[0].data, 5);
		EXPECT_EQ(out[0].udata, 7u);
	}
	EXPECT_EQ(change(kq, ev(fd, EVFILT_READ, EV_ADD, 0, 0, 9)), 0);
	auto out = scan(kq);
	ASSERT_EQ(out.size(), 1u); // one registration, new udata
	EXPECT_EQ(out[0].udata, 9u);
	s.level = 0; // the filter stops firing: dropped at the next scan
	EXPECT_TRUE(scan(kq).empty());
	EXPECT_EQ(change(kq, ev(fd, EVFILT_READ, EV_DELETE)), 0);
	EXPECT_EQ(change(kq, ev(fd, EVFILT_READ, EV_DELETE)), ENOENT);
	EXPECT_TRUE(knlist_empty(&s.kl));
	EXPECT_EQ(change(kq, ev(kq, EVFILT_READ, EV_ADD)), EINVAL); // itself
	EXPECT_EQ(change(kq, ev(99, EVFILT_READ, EV_ADD)), EBADF);
}

TEST_F(Kq, OneShotClearAndDisable)
{
	Src &a = mksrc(), &b = mksrc(), &c = mksrc();
	int kq = newkq(), fa = open_src(a), fb = open_src(b), fc = open_src(c);
	EXPECT_EQ(change(kq, ev(fa, EVFILT_READ, EV_ADD | EV_ONESHOT)), 0);
	EXPECT_EQ(change(kq, ev(fb, EVFILT_READ, EV_ADD | EV_CLEAR)), 0);
	EXPECT_EQ(change(kq, ev(fc, EVFILT_READ, EV_ADD | EV_DISABLE)), 0);
	a.fire(1);
	b.fire(2);
	c.fire(3);
	auto out = scan(kq);
	ASSERT_EQ(out.size(), 2u);
	EXPECT_EQ(out[0].ident, (uint32_t)fa);
	EXPECT_EQ(out[1].ident, (uint32_t)fb);
	EXPECT_EQ(out[1].data, 2);
	// One-shot is gone; clear waits for the next event; disabled stays quiet.
	EXPECT_TRUE(scan(kq).empty());
	EXPECT_EQ(change(kq, ev(fa, EVFILT_READ, EV_DELETE)), ENOENT);
	b.fire(4);
	out = scan(kq);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].data, 4);
	EXPECT_EQ(change(kq, ev(fc, EVFILT_READ, EV_ENABLE)), 0);
	out = scan(kq);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].ident, (uint32_t)fc);
	EXPECT_EQ(out[0].data, 3);
}

// Nine changes go in two batches; the failing fifth takes one slot of
// the capacity and the call returns the error count without scanning.
TEST_F(Kq, ChangeBatchesReportErrors)
{
	for (int i = 0; i < 8; i++)
		mksrc();
	int kq = newkq();
	std::vector<int> fds;
	for (auto &s : srcs)
		fds.push_back(open_src(s));
	Io io;
	for (int i = 0; i < 9; i++)
		io.in.push_back(i == 4 ? ev(77, EVFILT_READ, EV_ADD | EV_ERROR)
				       : ev(fds[i < 4 ? i : i - 1], EVFILT_READ, EV_ADD));
	srcs[0].fire(1);
	EXPECT_EQ(kev(kq, io, 3, nullptr), 0);
	EXPECT_EQ(io.copyins, 2);
	EXPECT_EQ(td->td_retval[0], 1);
	ASSERT_EQ(io.out.size(), 1u);
	EXPECT_EQ(io.out[0].ident, 77u);
	EXPECT_EQ(io.out[0].flags, EV_ERROR);
	EXPECT_EQ(io.out[0].data, EBADF);
	for (auto &s : srcs)
		EXPECT_FALSE(knlist_empty(&s.kl));

	// Without capacity the error is the call's, earlier changes kept.
	Io io2;
	io2.in = {ev(fds[0], EVFILT_READ, EV_DELETE), ev(78, EVFILT_READ, EV_ADD),
		  ev(fds[1], EVFILT_READ, EV_DELETE)};
	EXPECT_EQ(kev(kq, io2, 0, nullptr), EBADF);
	EXPECT_TRUE(knlist_empty(&srcs[0].kl));
	EXPECT_FALSE(knlist_empty(&srcs[1].kl));
	// A negative capacity is refused before anything is applied.
	Io io3;
	io3.in = {ev(fds[1], EVFILT_READ, EV_DELETE)};
	EXPECT_EQ(kev(kq, io3, -1, nullptr), EINVAL);
	EXPECT_FALSE(knlist_empty(&srcs[1].kl));
}

TEST_F(Kq, ScanBatchesAndTimeouts)
{
	for (int i = 0; i < 10; i++)
		mksrc();
	int kq = newkq();
	for (auto &s : srcs) {
		int fd = open_src(s);
		EXPECT_EQ(change(kq, ev(fd, EVFILT_READ, EV_ADD)), 0);
		s.fire(1);
	}
	EXPECT_EQ(scan(kq, 16).size(), 10u);
	EXPECT_EQ(scan(kq, 3).size(), 3u);
	Io io;
	EXPECT_EQ(kev(kq, io, 0, nullptr), 0); // capacity 0: at once
	EXPECT_EQ(td->td_retval[0], 0);
	struct {
		struct timespec ts;
		int error;
	} rows[] = {{{100000001, 0}, EINVAL}, {{0, 1000000000}, EINVAL}, {{-1, 0}, EINVAL},
		    {{0, -1}, EINVAL}, {{5, 0}, 0}};
	for (auto r : rows) {
		Io o;
		EXPECT_EQ(kev(kq, o, 4, &r.ts), r.error) << r.ts.tv_sec << " " << r.ts.tv_nsec;
	}
	// Nothing pending: the timeout passes with no events.
	for (auto &s : srcs)
		s.level = 0;
	EXPECT_TRUE(scan(kq).empty());
}

// Sources that go away: without kill the knotes come back once with EOF.
TEST_F(Kq, ClearDelWithAndWithoutKill)
{
	Src &a = mksrc(), &b = mksrc();
	int kq = newkq(), fa = open_src(a), fb = open_src(b);
	EXPECT_EQ(change(kq, ev(fa, EVFILT_READ, EV_ADD)), 0);
	EXPECT_EQ(change(kq, ev(fb, EVFILT_READ, EV_ADD)), 0);
	a.fire(2);
	b.fire(2);
	knlist_cleardel(&a.kl, td, 0, 0);
	knlist_cleardel(&b.kl, td, 0, 1);
	EXPECT_TRUE(knlist_empty(&a.kl));
	EXPECT_TRUE(knlist_empty(&b.kl));
	EXPECT_EQ(change(kq, ev(fb, EVFILT_READ, EV_DELETE)), ENOENT);
	auto out = scan(kq);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_TRUE(out[0].flags & EV_EOF);
	EXPECT_TRUE(scan(kq).empty());
	EXPECT_EQ(change(kq, ev(fa, EVFILT_READ, EV_DELETE)), ENOENT);
}

// Closing a descriptor drops its registrations; the kqueue's own
// descriptor operations refuse I/O and answer poll and stat.
TEST_F(Kq, DescriptorCloseAndKqueueOps)
{
	Src &a = mksrc();
	int kq = newkq(), fa = open_src(a);
	EXPECT_EQ(change(kq, ev(fa, EVFILT_READ, EV_ADD)), 0);
	struct file *kfp = slot(kq);
	EXPECT_EQ(kfp->f_ops->fo_poll(kfp, POLLIN | POLLOUT, td->td_ucred, td), 0);
	a.fire(1);
	EXPECT_EQ(kfp->f_ops->fo_poll(kfp, POLLIN | POLLOUT, td->td_ucred, td), POLLIN);
	EXPECT_EQ(fo_read(kfp, nullptr, td->td_ucred, 0, td), ENXIO);
	EXPECT_EQ(fo_ioctl(kfp, FIONBIO, nullptr, td->td_ucred, td), ENOTTY);
	// The kernel's stat record (the C library's differs): mode at offset 8.
	alignas(8) unsigned char st[256];
	memset(st, 0xff, sizeof(st));
	EXPECT_EQ(fo_stat(kfp, reinterpret_cast<struct stat *>(st), td->td_ucred, td), 0);
	uint16_t mode;
	memcpy(&mode, st + 8, 2);
	EXPECT_EQ(mode, 0x1000);

	struct close_args { int fd; } ca = {fa};
	EXPECT_EQ(k_close(td, &ca), 0);
	EXPECT_TRUE(knlist_empty(&a.kl));
	EXPECT_TRUE(scan(kq).empty());
	// A descriptor dup2 replaces loses its registrations the same way.
	{
		Src &x = mksrc(), &y = mksrc();
		int fx = open_src(x), fy = open_src(y);
		EXPECT_EQ(change(kq, ev(fy, EVFILT_READ, EV_ADD)), 0);
		struct { u_int from, to; } dd = {(u_int)fx, (u_int)fy};
		EXPECT_EQ(k_dup2(td, &dd), 0);
		EXPECT_TRUE(knlist_empty(&y.kl));
		EXPECT_EQ(change(kq, ev(fy, EVFILT_READ, EV_DELETE)), ENOENT);
		struct close_args cy = {fy}, cx = {fx};
		EXPECT_EQ(k_close(td, &cy), 0);
		EXPECT_EQ(k_close(td, &cx), 0);
	}
	// Registering descriptor 300 grows the list to 512 slots.
	set_nofile(1000);
	int f2 = open_src(a);
	struct dup2_args { u_int from, to; } da = {(u_int)f2, 300};
	EXPECT_EQ(k_dup2(td, &da), 0);
	EXPECT_EQ(change(kq, ev(300, EVFILT_READ, EV_ADD)), 0);
	auto kqp = static_cast<struct kqueue *>(slot(kq)->f_data);
	EXPECT_EQ(kqp->kq_knlistsize, 512);
}

// A periodic timer that expired three times is returned once with data 3.
TEST_F(Kq, TimerCountsExpiries)
{
	int kq = newkq();
	EXPECT_EQ(change(kq, ev(1, EVFILT_TIMER, EV_ADD, 0, 100)), 0);
	EXPECT_EQ(kq_ncallouts, 1);
	int t = timertoticks(100);
	clock(3 * t + 1);
	auto out = scan(kq);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].data, 3);
	EXPECT_TRUE(scan(kq).empty());
	clock(t);
	out = scan(kq);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].data, 1);
	// The limit counts the timer being made: at most max - 1 exist.
	int saved = kq_calloutmax;
	kq_calloutmax = 2;
	EXPECT_EQ(change(kq, ev(2, EVFILT_TIMER, EV_ADD, 0, 100)), ENOMEM);
	kq_calloutmax = saved;
	EXPECT_EQ(change(kq, ev(1, EVFILT_TIMER, EV_DELETE)), 0);
	EXPECT_EQ(kq_ncallouts, 0);
	// A deleted timer's callout is gone with it: later ticks find nothing.
	clock(3 * t + 1);
	EXPECT_TRUE(scan(kq).empty());
}

// Ticks that ran ahead of the uptime (missed clock interrupts delivered in
// a burst after the timer was armed) end no timer early: each expiry waits
// for its uptime, and a period counts from the last one due, not from the
// ticks.
TEST_F(Kq, TimerWaitsForTheUptimeWhenTicksRunAhead)
{
	int kq = newkq();
	int64_t t0 = fake::uptime_us;
	// At an uptime, more ticks than any timer here was armed for.
	auto at = [&](int64_t us) {
		fake::uptime_us = t0 + us;
		fake::tick(2 * timertoticks(120));
		return scan(kq);
	};
	EXPECT_EQ(change(kq, ev(1, EVFILT_TIMER, EV_ADD | EV_ONESHOT, 0, 120)), 0);
	EXPECT_EQ(change(kq, ev(2, EVFILT_TIMER, EV_ADD, 0, 50)), 0);
	EXPECT_TRUE(at(0).empty());
	EXPECT_TRUE(at(49999).empty());
	auto out = at(50000);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].ident, 2u);
	EXPECT_EQ(out[0].data, 1);
	// The next period is due at 100 ms, the one-shot at 120 ms.
	EXPECT_TRUE(at(99999).empty());
	out = at(119999);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].ident, 2u);
	EXPECT_EQ(out[0].data, 1);
	out = at(120000);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].ident, 1u);
	EXPECT_EQ(out[0].data, 1);
	EXPECT_TRUE(at(149999).empty());
	EXPECT_EQ(change(kq, ev(2, EVFILT_TIMER, EV_DELETE)), 0);
	EXPECT_EQ(kq_ncallouts, 0);
}

// A scanner asleep without a timeout wakes for the first event; two
// sleeping scanners never receive the same knote.
TEST_F(Kq, SleepingScannersShareTheQueue)
{
	Src &a = mksrc(), &b = mksrc();
	int kq = newkq(), fa = open_src(a), fb = open_src(b);
	EXPECT_EQ(change(kq, ev(fa, EVFILT_READ, EV_ADD | EV_CLEAR)), 0);
	EXPECT_EQ(change(kq, ev(fb, EVFILT_READ, EV_ADD | EV_CLEAR)), 0);
	std::vector<struct kevent> got[2];
	for (int i = 0; i < 2; i++) {
		fake::spawn("scanner", 90, [&, i] {
			Io o;
			struct kevent_copyops ops = {&o, io_out, io_in};
			struct thread *me = curthread;
			me->td_proc = td->td_proc;
			EXPECT_EQ(kern_kevent(me, kq, 0, 1, &ops, nullptr), 0);
			got[i] = o.out;
		});
	}
	EXPECT_EQ(fake::run(), 2);
	a.fire(1);
	b.fire(1);
	EXPECT_EQ(fake::run(), 0);
	ASSERT_EQ(got[0].size(), 1u);
	ASSERT_EQ(got[1].size(), 1u);
	EXPECT_NE(got[0][0].ident, got[1][0].ident);
}

// The last close of a kqueue that a user is still inside (a scanner or
// poller holding a reference) waits for that user to leave before it
// tears the kqueue down; meanwhile newcomers are refused.
TEST_F(Kq, CloseWaitsForTheUsersInside)
{
	int kq = newkq();
	struct file *kfp = slot(kq);
	struct kqueue *held = nullptr;
	ASSERT_EQ(kqueue_aquire(kfp, &held), 0);
	bool closed = false;
	fake::KThread *closer = fake::spawn("closer", 90, [&] {
		struct thread *me = curthread;
		me->td_proc = td->td_proc;
		struct close_args { int fd; } ca = {kq};
		EXPECT_EQ(k_close(me, &ca), 0);
		closed = true;
	});
	EXPECT_EQ(fake::run(), 1);
	EXPECT_FALSE(closed);
	EXPECT_STREQ(fake::td(closer)->td_wmesg, "kqclose");
	struct kqueue *late = nullptr;
	EXPECT_EQ(kqueue_aquire(kfp, &late), EBADF);
	kqueue_release(held, 0);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(closed);
}

// A source going away while one of its registrations is in flux: the
// event hint passes it by, and the clean-up waits for it, then removes it
// (kill) or leaves it to be returned once with end of file.
TEST_F(Kq, SourceGoneWaitsForARegistrationInFlux)
{
	for (int kill : {0, 1}) {
		SCOPED_TRACE(kill);
		Src &a = mksrc();
		int kq = newkq(), fa = open_src(a);
		EXPECT_EQ(change(kq, ev(fa, EVFILT_READ, EV_ADD)), 0);
		struct knote *kn = SLIST_FIRST(&a.kl.kl_list);
		ASSERT_NE(kn, nullptr);
		struct kqueue *q = kn->kn_kq;
		mtx_lock(&q->kq_lock);
		kn->kn_status |= KN_INFLUX;
		mtx_unlock(&q->kq_lock);
		a.fire(1);
		EXPECT_FALSE(kn->kn_status & KN_ACTIVE);
		auto *gone = fake::spawn("gone", 90, [&] {
			knlist_cleardel(&a.kl, curthread, 0, kill);
		});
		EXPECT_EQ(fake::run(), 1);
		EXPECT_STREQ(fake::td(gone)->td_wmesg, "kqkclr");
		EXPECT_FALSE(knlist_empty(&a.kl));
		mtx_lock(&q->kq_lock);
		kn->kn_status &= ~KN_INFLUX;
		q->kq_state &= ~KQ_FLUXWAIT;
		wakeup(q);
		mtx_unlock(&q->kq_lock);
		EXPECT_EQ(fake::run(), 0);
		EXPECT_TRUE(knlist_empty(&a.kl));
		auto out = scan(kq);
		if (kill) {
			EXPECT_TRUE(out.empty());
			EXPECT_EQ(change(kq, ev(fa, EVFILT_READ, EV_DELETE)), ENOENT);
		} else {
			ASSERT_EQ(out.size(), 1u);
			EXPECT_EQ(out[0].ident, (uintptr_t)fa);
			EXPECT_TRUE(out[0].flags & EV_EOF);
			EXPECT_TRUE(scan(kq).empty());
		}
	}
}

// Closing a descriptor whose registration another thread holds in flux
// waits for it, then drops the registration.
TEST_F(Kq, DescriptorCloseWaitsForARegistrationInFlux)
{
	Src &a = mksrc();
	int kq = newkq(), fa = open_src(a);
	EXPECT_EQ(change(kq, ev(fa, EVFILT_READ, EV_ADD)), 0);
	struct knote *kn = SLIST_FIRST(&a.kl.kl_list);
	ASSERT_NE(kn, nullptr);
	struct kqueue *q = kn->kn_kq;
	mtx_lock(&q->kq_lock);
	kn->kn_status |= KN_INFLUX;
	mtx_unlock(&q->kq_lock);
	bool closed = false;
	auto *closer = fake::spawn("closer", 90, [&] {
		struct thread *me = curthread;
		me->td_proc = td->td_proc;
		struct close_args { int fd; } ca = {fa};
		EXPECT_EQ(k_close(me, &ca), 0);
		closed = true;
	});
	EXPECT_EQ(fake::run(), 1);
	EXPECT_STREQ(fake::td(closer)->td_wmesg, "kqflxwt");
	EXPECT_FALSE(knlist_empty(&a.kl));
	mtx_lock(&q->kq_lock);
	kn->kn_status &= ~KN_INFLUX;
	q->kq_state &= ~KQ_FLUXWAIT;
	wakeup(q);
	mtx_unlock(&q->kq_lock);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(closed);
	EXPECT_TRUE(knlist_empty(&a.kl));
	EXPECT_TRUE(scan(kq).empty());
}

// ---- select and poll over the same sources ------------------------------

namespace {
// A source whose poll records the thread and a wake-up that reaches it.
struct SelSrc {
	struct selinfo si {};
	int ready = 0;
	int asked = 0;            // the events of the last poll
	bool fire_in_scan = false; // fires right after recording, once
};
int sel_poll(struct file *fp, int events, struct ucred *, struct thread *td)
{
	auto s = reinterpret_cast<SelSrc *>(fp->f_data);
	s->asked = events;
	if (s->ready)
		return events;
	selrecord(td, &s->si);
	if (s->fire_in_scan) {
		// The object's state changes while the scan is still running.
		s->fire_in_scan = false;
		s->ready = 1;
		selwakeup(&s->si);
	}
	return 0;
}
struct fileops selops = {descrip::fake_rw, descrip::fake_rw, descrip::fake_ioctl, sel_poll,
			 descrip::fake_kq, descrip::fake_stat, src_close, 0};
struct poll_args { struct pollfd *fds; u_int nfds; int timeout; };
struct select_args { int nd; void *in, *ou, *ex; struct timeval *tv; };
} // namespace

class Sel : public Kq {
protected:
	std::deque<SelSrc> ss;
	int open_sel(int ready)
	{
		SelSrc &s = ss.emplace_back();
		s.ready = ready;
		return open_fake(reinterpret_cast<FakeObj *>(&s), FREAD | FWRITE, DTYPE_SOCKET,
				 &selops);
	}
	void TearDown() override
	{
		Kq::TearDown();
		// Records still naming a finished thread would dangle.
		for (auto &s : ss)
			EXPECT_EQ(s.si.si_thread, nullptr);
	}
};

TEST_F(Sel, PollReportsPerRecord)
{
	int r = open_sel(1), n = open_sel(0);
	struct pollfd fds[4] = {{r, POLLIN, -1}, {n, POLLIN, -1}, {-1, POLLIN, -1},
				{40, POLLIN, -1}};
	poll_args a = {fds, 4, 0};
	EXPECT_EQ(call(k_poll, &a), 0);
	EXPECT_EQ(td->td_retval[0], 2);
	EXPECT_EQ(fds[0].revents, POLLIN);
	EXPECT_EQ(fds[1].revents, 0);
	EXPECT_EQ(fds[2].revents, 0);
	EXPECT_EQ(fds[3].revents, POLLNVAL); // closed descriptor counts as ready
	// One at the table's size too, with flag bytes set past the slots.
	EXPECT_EQ(kern_fcntl(td, r, F_SETFD, 1), 0);
	struct pollfd at = {fdp()->fd_nfiles, POLLIN, -1};
	poll_args b = {&at, 1, 0};
	EXPECT_EQ(call(k_poll, &b), 0);
	EXPECT_EQ(td->td_retval[0], 1);
	EXPECT_EQ(at.revents, POLLNVAL);
	// Timeouts: -1 is "no limit", other negatives are invalid.
	a.timeout = -5;
	EXPECT_EQ(call(k_poll, &a), EINVAL);
}

// The record count limit: the larger of 1024 and the per-process file
// limit; counts above both the soft limit and 1024 are refused.
TEST_F(Sel, PollCountLimit)
{
	std::vector<struct pollfd> fds(4000, {-1, 0, 0});
	struct {
		u_int n;
		rlim_t soft;
		int error;
	} rows[] = {{1024, 10, 0}, {1025, 10, EINVAL}, {2000, 2500, 0}, {3001, 4000, EINVAL},
		    {2000, 2000, 0}, {2001, 2000, EINVAL}, {3000, 4000, 0},
		    {0x20000001u, RLIM_INFINITY, EINVAL}};
	for (auto r : rows) {
		set_nofile(r.soft);
		poll_args a = {fds.data(), r.n, 0};
		EXPECT_EQ(call(k_poll, &a), r.error) << r.n;
	}
}

TEST_F(Sel, SelectScansAndClamps)
{
	int r = open_sel(1), n = open_sel(0);
	uint32_t in[4] = {(1u << r) | (1u << n), 0, 0, 0};
	uint32_t ou[4] = {1u << r, 0, 0, 0};
	struct timeval zero = {0, 0};
	// nd far beyond the table is clamped; a descriptor ready in two sets
	// counts twice.
	select_args a = {5000, in, ou, nullptr, &zero};
	EXPECT_EQ(call(k_select, &a), 0);
	EXPECT_EQ(td->td_retval[0], 2);
	EXPECT_EQ(in[0], 1u << r);
	EXPECT_EQ(ou[0], 1u << r);
	uint32_t bad[1] = {1u << 9};
	select_args b = {10, bad, nullptr, nullptr, &zero};
	EXPECT_EQ(call(k_select, &b), EBADF);
	select_args c = {-1, nullptr, nullptr, nullptr, &zero};
	EXPECT_EQ(call(k_select, &c), EINVAL);
	struct timeval badtv[] = {{0, 1000000}, {-1, 0}, {100000001, 0}};
	for (auto tv : badtv) {
		select_args d = {1, nullptr, nullptr, nullptr, &tv};
		EXPECT_EQ(call(k_select, &d), EINVAL);
	}
	// No sets and a timeout: sleeps it out and returns 0.
	fake::KThread *clock = fake::spawn("clock", 120, [] {
		for (int i = 0; i < 20; i++) {
			fake::uptime_us += 10000;
			fake::tick();
			fake::yield();
		}
	});
	(void)clock;
	struct timeval tv = {0, 50000};
	select_args e = {0, nullptr, nullptr, nullptr, &tv};
	EXPECT_EQ(call(k_select, &e), 0);
	EXPECT_EQ(td->td_retval[0], 0);
	fake::run();
}

// A sleeping poller wakes when the recorded object fires; a second
// thread on the same object is a collision that wakes everyone.
TEST_F(Sel, WakeupsAndCollisions)
{
	int fd = open_sel(0);
	SelSrc &s = ss.back();
	int done = 0;
	u_int coll0 = nselcoll;
	for (int i = 0; i < 2; i++) {
		fake::spawn("poller", 90, [&, fd] {
			struct thread *me = curthread;
			me->td_proc = td->td_proc;
			me->td_ucred = td->td_ucred;
			struct pollfd p = {fd, POLLIN, 0};
			poll_args a = {&p, 1, INFTIM};
			EXPECT_EQ(k_poll(me, &a), 0);
			EXPECT_EQ(p.revents, POLLIN);
			done++;
		});
	}
	EXPECT_EQ(fake::run(), 2);
	s.ready = 1;
	selwakeup(&s.si);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(done, 2);
	EXPECT_EQ(nselcoll, coll0 + 1);
}

// Each set asks for its own event: normal data for reading, writing, and
// priority data for the exception set.
TEST_F(Sel, EachSetAsksItsEvent)
{
	int fd = open_sel(1);
	SelSrc &s = ss.back();
	struct timeval zero = {0, 0};
	const int want[3] = {POLLRDNORM, POLLWRNORM, POLLRDBAND};
	for (int set = 0; set < 3; set++) {
		uint32_t bits[1] = {1u << fd};
		select_args a = {fd + 1, set == 0 ? bits : nullptr, set == 1 ? bits : nullptr,
				 set == 2 ? bits : nullptr, &zero};
		EXPECT_EQ(call(k_select, &a), 0) << set;
		EXPECT_EQ(td->td_retval[0], 1) << set;
		EXPECT_EQ(s.asked, want[set]) << set;
	}
}

// A lone poller is woken by its object's wake-up (no collision to wake it
// otherwise), and a wake-up that comes while the scan still runs makes
// the scan run again instead of sleeping.
TEST_F(Sel, LoneWaiterAndAWakeupDuringTheScan)
{
	for (bool during : {false, true}) {
		int fd = open_sel(0);
		SelSrc &s = ss.back();
		s.fire_in_scan = during;
		u_int coll0 = nselcoll;
		int got = -1;
		fake::spawn("poller", 90, [&, fd] {
			struct thread *me = curthread;
			me->td_proc = td->td_proc;
			me->td_ucred = td->td_ucred;
			struct pollfd p = {fd, POLLIN, 0};
			poll_args a = {&p, 1, INFTIM};
			EXPECT_EQ(k_poll(me, &a), 0);
			got = p.revents;
		});
		if (!during) {
			EXPECT_EQ(fake::run(), 1);
			s.ready = 1;
			selwakeup(&s.si);
		}
		EXPECT_EQ(fake::run(), 0) << during;
		EXPECT_EQ(got, POLLIN) << during;
		EXPECT_EQ(nselcoll, coll0) << during;
	}
}

// poll and kevent agree on a kqueue's readiness.
TEST_F(Sel, PollOnKqueue)
{
	Src &a = mksrc();
	int kq = newkq(), fa = open_src(a);
	EXPECT_EQ(change(kq, ev(fa, EVFILT_READ, EV_ADD)), 0);
	struct pollfd p = {kq, POLLIN | POLLOUT, 0};
	poll_args pa = {&p, 1, 0};
	EXPECT_EQ(call(k_poll, &pa), 0);
	EXPECT_EQ(td->td_retval[0], 0);
	a.fire(1);
	EXPECT_EQ(call(k_poll, &pa), 0);
	EXPECT_EQ(td->td_retval[0], 1);
	EXPECT_EQ(p.revents, POLLIN);
}

// A poller sleeping on a kqueue wakes when an event becomes pending.
TEST_F(Sel, PollerOnAKqueueWakesWithItsFirstEvent)
{
	Src &a = mksrc();
	int kq = newkq(), fa = open_src(a);
	EXPECT_EQ(change(kq, ev(fa, EVFILT_READ, EV_ADD)), 0);
	int got = -1;
	fake::spawn("poller", 90, [&, kq] {
		struct thread *me = curthread;
		me->td_proc = td->td_proc;
		me->td_ucred = td->td_ucred;
		struct pollfd p = {kq, POLLIN, 0};
		poll_args pa = {&p, 1, INFTIM};
		EXPECT_EQ(k_poll(me, &pa), 0);
		got = p.revents;
	});
	EXPECT_EQ(fake::run(), 1);
	a.fire(1);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(got, POLLIN);
}

extern "C" void init_taskqueue_list(void *);
extern "C" struct mtx kq_global;

// A kqueue watching another for reading learns of the other's pending
// events through the "kqueue" task queue, never from the watched one's
// own wake-up path.
TEST_F(Kq, KqueueOnKqueue)
{
	// The list of queues and the locks the task takes, afresh: the lock
	// world was reset since start-up ran.
	init_taskqueue_list(nullptr);
	mtx_init(&kq_global, "kqueue order", nullptr, MTX_DEF);
	struct taskqueue *saved = taskqueue_kqueue;
	taskqueue_kqueue = taskqueue_create("kqueue", M_WAITOK, nullptr, nullptr, nullptr);
	Src &a = mksrc();
	int inner = newkq(), outer = newkq(), fa = open_src(a);
	EXPECT_EQ(change(inner, ev(fa, EVFILT_READ, EV_ADD)), 0);
	EXPECT_EQ(change(outer, ev(inner, EVFILT_READ, EV_ADD)), 0);
	EXPECT_TRUE(scan(outer).empty());
	a.fire(1);
	auto kqi = static_cast<struct kqueue *>(slot(inner)->f_data);
	EXPECT_TRUE(kqi->kq_state & KQ_TASKSCHED);
	EXPECT_TRUE(scan(outer).empty());  // not before the task ran
	taskqueue_run(taskqueue_kqueue);
	EXPECT_FALSE(kqi->kq_state & KQ_TASKSCHED);
	auto got = scan(outer);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].ident, (uintptr_t)inner);
	EXPECT_EQ(got[0].filter, EVFILT_READ);
	EXPECT_EQ(got[0].data, 1);  // one event pending in the inner kqueue
	struct close_args { int fd; } ca = {outer};
	EXPECT_EQ(k_close(td, &ca), 0);
	// The watcher's registration left the watched queue's list with it.
	EXPECT_TRUE(SLIST_EMPTY(&kqi->kq_sel.si_note.kl_list));
	taskqueue_free(taskqueue_kqueue);
	taskqueue_kqueue = saved;
}

// ---- the process filter ------------------------------------------------------

class KqProc : public Kq {
protected:
	LIST_HEAD(, proc) tbl[8];
	struct pidhashhead *saved_tbl = nullptr;
	u_long saved_mask = 0;
	struct proc child {};
	void SetUp() override
	{
		Kq::SetUp();
		saved_tbl = pidhashtbl;
		saved_mask = pidhash;
		pidhashtbl = reinterpret_cast<struct pidhashhead *>(tbl);
		pidhash = 7;
		for (auto &h : tbl)
			LIST_INIT(&h);
		if (!mtx_initialized(&pid_hash_lock))
			mtx_init(&pid_hash_lock, "p_hash", nullptr, MTX_DEF);
		if (!(allproc_lock.lock_object.lo_flags & LO_INITIALIZED))
			sx_init(&allproc_lock, "allproc");
		LIST_INSERT_HEAD(&tbl[p->p_pid & 7], p, p_hash);
		mtx_init(&child.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		child.p_pid = 51;
		child.p_stat = PRS_NORMAL;
		child.p_ucred = p->p_ucred;
		LIST_INSERT_HEAD(&tbl[51 & 7], &child, p_hash);
	}
	void TearDown() override
	{
		Kq::TearDown(); // closes the kqueue before the records go
		pidhashtbl = saved_tbl;
		pidhash = saved_mask;
		mtx_destroy(&child.p_mtx);
		memset(&p->p_klist, 0, sizeof(p->p_klist));
	}
};

// A tracking registration follows a fork: the parent reports the fork,
// the child gets its own registration (child flag, parent's pid as data),
// which reports the child's exit once.
// A zombie watched for its exit reports it at the next scan; without the
// exit flag it is not found. A child the tracking registration cannot
// follow marks the parent's event with the tracking error.
TEST_F(KqProc, ZombiesAndTrackingErrors)
{
	struct proc z {};
	mtx_init(&z.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
	z.p_pid = 60;
	z.p_stat = PRS_ZOMBIE;
	z.p_ucred = p->p_ucred;
	LIST_INSERT_HEAD(&zombproc, &z, p_list);
	int kq = newkq();
	EXPECT_EQ(change(kq, ev(60, EVFILT_PROC, EV_ADD, NOTE_FORK)), ESRCH);
	EXPECT_EQ(change(kq, ev(60, EVFILT_PROC, EV_ADD, NOTE_EXIT)), 0);
	auto out = scan(kq);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].ident, 60u);
	EXPECT_EQ(out[0].fflags, NOTE_EXIT);
	EXPECT_TRUE(out[0].flags & EV_EOF);
	EXPECT_TRUE(scan(kq).empty());  // one-shot: gone
	LIST_REMOVE(&z, p_list);
	mtx_destroy(&z.p_mtx);

	// Process 52 does not exist: following the fork fails.
	EXPECT_EQ(change(kq, ev(50, EVFILT_PROC, EV_ADD, NOTE_FORK | NOTE_TRACK)), 0);
	KNOTE_UNLOCKED(&p->p_klist, NOTE_FORK | 52);
	knote_fork(&p->p_klist, 52);
	out = scan(kq);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].ident, 50u);
	EXPECT_EQ(out[0].fflags, (uint32_t)(NOTE_FORK | NOTE_TRACKERR));
}

TEST_F(KqProc, ForkTrackingAndExit)
{
	int kq = newkq();
	EXPECT_EQ(change(kq, ev(77, EVFILT_PROC, EV_ADD, NOTE_EXIT)), ESRCH);
	EXPECT_EQ(change(kq, ev(50, EVFILT_PROC, EV_ADD, NOTE_FORK | NOTE_EXIT | NOTE_TRACK,
				 0, 9)),
		  0);
	EXPECT_TRUE(scan(kq).empty());
	// What fork does in the parent.
	KNOTE_UNLOCKED(&p->p_klist, NOTE_FORK | 51);
	knote_fork(&p->p_klist, 51);
	auto out = scan(kq);
	ASSERT_EQ(out.size(), 2u);
	const struct kevent *par = out[0].ident == 50 ? &out[0] : &out[1];
	const struct kevent *kid = out[0].ident == 50 ? &out[1] : &out[0];
	EXPECT_EQ(par->fflags, NOTE_FORK);
	EXPECT_EQ(par->udata, 9u);
	EXPECT_EQ(kid->ident, 51u);
	EXPECT_EQ(kid->fflags, (uint32_t)NOTE_CHILD);
	EXPECT_EQ(kid->data, 50);
	EXPECT_EQ(kid->udata, 9u);
	EXPECT_FALSE(kid->flags & EV_TRACKED);
	EXPECT_TRUE(scan(kq).empty()); // clear is forced on process knotes

	// The child's exit: returned once with end of file, then gone.
	KNOTE_UNLOCKED(&child.p_klist, NOTE_EXIT);
	EXPECT_TRUE(knlist_empty(&child.p_klist));
	out = scan(kq);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].ident, 51u);
	EXPECT_EQ(out[0].fflags, NOTE_EXIT);
	EXPECT_TRUE(out[0].flags & EV_EOF);
	EXPECT_EQ(change(kq, ev(51, EVFILT_PROC, EV_DELETE)), ENOENT);
}

// A registration the watcher is working on when its process exits (in
// flux: skipped by delivery) still hears the exit once it settles; a
// signal registration on the list goes with it.
TEST_F(KqProc, ExitReachesARegistrationInFlux)
{
	int kq = newkq();
	EXPECT_EQ(change(kq, ev(51, EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, 3)), 0);
	struct knote *kn = SLIST_FIRST(&child.p_klist.kl_list);
	ASSERT_NE(kn, nullptr);
	// A signal registration of another process's kqueue, on this list.
	struct knote *sig = knote_alloc(1);
	sig->kn_kq = kn->kn_kq;
	static struct filterops quiet = {0, nullptr, nullptr,
					 [](struct knote *, long) { return 0; }};
	EXPECT_NE(kqueue_fo_find(EVFILT_SIGNAL), nullptr); // the use count the drop gives back
	sig->kn_fop = &quiet;
	sig->kn_kevent = ev(SIGUSR1, EVFILT_SIGNAL, 0);
	sig->kn_status = KN_DETACHED;
	sig->kn_ptr.p_proc = &child;
	mtx_lock(&sig->kn_kq->kq_lock);
	SLIST_INSERT_HEAD(&sig->kn_kq->kq_knhash[KN_HASH((u_long)SIGUSR1,
							   sig->kn_kq->kq_knhashmask)],
			  sig, kn_link);
	mtx_unlock(&sig->kn_kq->kq_lock);
	knlist_add(&child.p_klist, sig, 0);

	struct kqueue *q = kn->kn_kq;
	mtx_lock(&q->kq_lock);
	kn->kn_status |= KN_INFLUX;
	mtx_unlock(&q->kq_lock);
	auto *exiter = fake::spawn("exit", 90, [&] {
		PROC_LOCK(&child);
		knlist_proc_exit(&child.p_klist, curthread);
		PROC_UNLOCK(&child);
	});
	EXPECT_EQ(fake::run(), 1); // waits for the registration
	mtx_lock(&q->kq_lock);
	kn->kn_status &= ~KN_INFLUX;
	q->kq_state &= ~KQ_FLUXWAIT;
	wakeup(q);
	mtx_unlock(&q->kq_lock);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(fake::done(exiter));
	EXPECT_TRUE(knlist_empty(&child.p_klist));
	auto out = scan(kq);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].ident, 51u);
	EXPECT_EQ(out[0].fflags, NOTE_EXIT);
	EXPECT_TRUE(out[0].flags & EV_EOF);
	EXPECT_EQ(out[0].udata, 3u);
	EXPECT_EQ(change(kq, ev(SIGUSR1, EVFILT_SIGNAL, EV_DELETE)), ENOENT);
}

extern "C" int vrdnsys(struct thread *td, void *v);

// The platform call's all-process registration: one process knote per
// process on the list, with the caller's flags and cookie, passing over
// system processes other than init; the first process it cannot watch
// ends the walk with that error and leaves the earlier ones registered.
TEST_F(KqProc, PlatformCallWatchesEveryProcess)
{
	struct proc init {}, sys {}, gone {};
	struct {
		struct proc *p;
		pid_t pid;
		int flags;
	} made[] = {{&init, 1, P_SYSTEM}, {&sys, 5, P_SYSTEM | P_KTHREAD}, {&gone, 70, 0}};
	for (auto &m : made) {
		mtx_init(&m.p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		m.p->p_pid = m.pid;
		m.p->p_flag = m.flags;
		m.p->p_stat = PRS_NORMAL;
		m.p->p_ucred = p->p_ucred;
		if (m.p != &gone) // never hashed: lookups miss it
			LIST_INSERT_HEAD(&tbl[m.pid & 7], m.p, p_hash);
	}
	struct proclist saved = allproc;
	LIST_INIT(&allproc);
	// Walked in list order: the caller, the child, the system process,
	// init, then the one that vanished.
	LIST_INSERT_HEAD(&allproc, &gone, p_list);
	LIST_INSERT_HEAD(&allproc, &init, p_list);
	LIST_INSERT_HEAD(&allproc, &sys, p_list);
	LIST_INSERT_HEAD(&allproc, &child, p_list);
	LIST_INSERT_HEAD(&allproc, p, p_list);

	struct {
		int32_t kq;
		uint32_t fflags, udata;
	} rec = {newkq(), NOTE_EXIT | NOTE_FORK, 0xfeed};
	struct {
		int op;
		void *arg;
	} args = {10, &rec};
	uid_t uid = td->td_ucred->cr_uid;
	td->td_ucred->cr_uid = 0;
	EXPECT_EQ(vrdnsys(td, &args), ESRCH);
	EXPECT_FALSE(knlist_empty(&p->p_klist));
	EXPECT_FALSE(knlist_empty(&child.p_klist));
	EXPECT_FALSE(knlist_empty(&init.p_klist));
	EXPECT_TRUE(knlist_empty(&sys.p_klist));
	EXPECT_TRUE(scan(rec.kq).empty());
	// The registrations carry the record's flags and cookie.
	KNOTE_UNLOCKED(&init.p_klist, NOTE_EXIT);
	auto out = scan(rec.kq);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].ident, 1u);
	EXPECT_EQ(out[0].filter, EVFILT_PROC);
	EXPECT_EQ(out[0].fflags, NOTE_EXIT);
	EXPECT_EQ(out[0].udata, 0xfeedu);
	// Without the vanished process the walk ends well; a registration
	// already there is updated, not doubled.
	LIST_REMOVE(&gone, p_list);
	EXPECT_EQ(vrdnsys(td, &args), 0);
	KNOTE_UNLOCKED(&child.p_klist, NOTE_FORK | 90);
	out = scan(rec.kq);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].ident, 51u);
	// A descriptor that is not a kqueue, and a caller who is not the
	// superuser.
	int kq = rec.kq;
	rec.kq = open_src(mksrc());
	struct file *other = td->td_proc->p_fd->fd_ofiles[rec.kq];
	int refs = other->f_count;
	EXPECT_EQ(vrdnsys(td, &args), EBADF);
	EXPECT_EQ(other->f_count, refs) << "the file is given back";
	rec.kq = 99;
	EXPECT_EQ(vrdnsys(td, &args), EBADF);
	rec.kq = kq;
	td->td_ucred->cr_uid = uid;
	EXPECT_EQ(vrdnsys(td, &args), EPERM);

	struct close_args { int fd; } ca = {kq}; // the knotes go with the kqueue
	EXPECT_EQ(k_close(td, &ca), 0);
	EXPECT_TRUE(knlist_empty(&init.p_klist));
	allproc = saved;
	for (auto &m : made) {
		if (m.p != &gone)
			LIST_REMOVE(m.p, p_hash);
		mtx_destroy(&m.p->p_mtx);
	}
}

namespace {

// The descriptor list's first allocation: the one made without waiting
// fails, the waiting one succeeds.
void fail_nowait_list(unsigned long size);
void allow_again(unsigned long) { fake::malloc_budget = -1; }
void fail_nowait_list(unsigned long size)
{
	if (size == KQEXTENT * sizeof(struct klist)) {
		fake::malloc_budget = 0;
		fake::malloc_hook = allow_again;
	} else {
		fake::malloc_hook = fail_nowait_list;
	}
}

} // namespace

// A registration whose list cannot grow without waiting grows it waiting
// and is then made: it fires, deletes and gives the file back.
TEST_F(Kq, ListGrownByTheWaitingRetryHoldsTheRegistration)
{
	Src &s = mksrc();
	int kq = newkq(), fd = open_src(s);
	fake::malloc_hook = fail_nowait_list;
	EXPECT_EQ(change(kq, ev(fd, EVFILT_READ, EV_ADD)), 0);
	EXPECT_EQ(fake::malloc_hook, nullptr);
	EXPECT_EQ(fake::malloc_budget, -1);
	EXPECT_EQ(fdp()->fd_locked, FDL_FREE);
	auto kqp = static_cast<struct kqueue *>(slot(kq)->f_data);
	EXPECT_EQ(kqp->kq_knlistsize, KQEXTENT);
	s.fire(2);
	auto out = scan(kq);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].data, 2);
	EXPECT_EQ(slot(fd)->f_count, 2); // the table's and the registration's
	EXPECT_EQ(change(kq, ev(fd, EVFILT_READ, EV_DELETE)), 0);
	EXPECT_EQ(slot(fd)->f_count, 1);
}

// Descriptor filters take only open descriptors below the table's size.
TEST_F(Kq, DescriptorAtTheTableSizeIsBad)
{
	int kq = newkq();
	// Close-on-exec descriptors: their flag bytes follow the slots.
	Src &s = mksrc();
	for (int i = 0; i < 4; i++) {
		int fd = open_src(s);
		EXPECT_EQ(kern_fcntl(td, fd, F_SETFD, 1), 0);
	}
	int at = fdp()->fd_nfiles;
	EXPECT_EQ(change(kq, ev(at, EVFILT_READ, EV_ADD)), EBADF);
	EXPECT_EQ(change(kq, ev(at - 1, EVFILT_READ, EV_ADD)), EBADF);
	EXPECT_EQ(change(kq, ev((uint32_t)-1, EVFILT_READ, EV_ADD)), EBADF);
	// Each call gives the kqueue's file back, failed or not.
	EXPECT_EQ(change(kq, ev(3, EVFILT_READ, EV_ADD)), 0);
	EXPECT_EQ(slot(kq)->f_count, 1);
}

// A kernel caller that may not wait makes the hash of other filters
// itself: 64 buckets, every identifier finds its registration again.
TEST_F(Kq, HashMadeWithoutWaitingServesEveryIdentifier)
{
	int kq = newkq();
	auto kqp = static_cast<struct kqueue *>(slot(kq)->f_data);
	for (uint32_t id : {1u, 63u, 64u, 65u, 127u, 200u}) {
		struct kevent k = ev(id, EVFILT_TIMER, EV_ADD, 0, 100);
		EXPECT_EQ(kqueue_register(kqp, &k, td, 0), 0) << id;
	}
	EXPECT_EQ(kqp->kq_knhashmask, (u_long)KN_HASHSIZE - 1);
	for (uint32_t id : {1u, 63u, 64u, 65u, 127u, 200u})
		EXPECT_EQ(change(kq, ev(id, EVFILT_TIMER, EV_DELETE)), 0) << id;
	EXPECT_EQ(kq_ncallouts, 0);
}

// A scan with a timeout and nothing to return sleeps until the uptime
// reaches its deadline: ticks that run ahead of the uptime (late clock
// interrupts delivered in a burst), and a wake-up whose event is gone by
// the time the scan looks, end a sleep but not the wait.
TEST_F(Kq, ScanWaitsForItsDeadline)
{
	hz = 1000; // ticks of a millisecond: a deadline off by one is seen
	tick = 1000;
	struct {
		struct timespec ts;
		int64_t wait_us; // the timeout as the uptime sees it
		bool spurious;   // a source fires and calms down in between
	} rows[] = {
	    {{1, 500000000}, 1500000, false},
	    {{1, 500000000}, 1500000, true},
	    {{0, 999999999}, 999999, false},
	    {{0, 5000}, 1000, false}, // under a tick: one tick
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.ts.tv_sec << " s " << r.ts.tv_nsec << " ns"
						<< (r.spurious ? ", spurious wake-up" : ""));
		Src &s = mksrc();
		int kq = newkq(), fd = open_src(s);
		EXPECT_EQ(change(kq, ev(fd, EVFILT_READ, EV_ADD)), 0);
		int64_t deadline = fake::uptime_us + r.wait_us;
		bool done = false;
		int error = -1, n = -1;
		auto *k = fake::spawn("scanner", 90, [&] {
			Io o;
			struct kevent_copyops ops = {&o, io_out, io_in};
			struct thread *me = curthread;
			me->td_proc = td->td_proc;
			error = kern_kevent(me, kq, 0, 4, &ops, &r.ts);
			n = me->td_retval[0];
			done = true;
		});
		EXPECT_EQ(fake::run(), 1);
		int timo = fake::td(k)->td_slpcallout.c_time - ticks;
		EXPECT_GE(timo, 1);
		fake::tick(timo + 5);
		fake::run();
		EXPECT_FALSE(done);
		if (r.spurious) {
			s.fire(1);
			s.level = 0;
			fake::run();
			EXPECT_FALSE(done);
		}
		while (fake::uptime_us + tick < deadline) {
			clock(1);
			fake::run();
			ASSERT_FALSE(done) << "woke " << deadline - fake::uptime_us << " us early";
		}
		clock(3);
		EXPECT_EQ(fake::run(), 0);
		EXPECT_TRUE(done);
		EXPECT_EQ(error, 0);
		EXPECT_EQ(n, 0);
	}
}

// A timeout beyond a day sleeps a day at most at a time.
TEST_F(Kq, LongTimeoutSleepsADayAtATime)
{
	int kq = newkq();
	struct timespec ts = {100000, 0};
	bool done = false;
	auto *k = fake::spawn("scanner", 90, [&] {
		Io o;
		struct kevent_copyops ops = {&o, io_out, io_in};
		struct thread *me = curthread;
		me->td_proc = td->td_proc;
		EXPECT_EQ(kern_kevent(me, kq, 0, 4, &ops, &ts), EINTR);
		done = true;
	});
	EXPECT_EQ(fake::run(), 1);
	int timo = fake::td(k)->td_slpcallout.c_time - ticks;
	EXPECT_GE(timo, 86400 * hz);
	EXPECT_LE(timo, 86400 * hz + 1);
	// Woken with nothing to return, it sleeps again, a day at most.
	Src &s = mksrc();
	int fd = open_src(s);
	EXPECT_EQ(change(kq, ev(fd, EVFILT_READ, EV_ADD)), 0);
	fake::tick(10);
	s.fire(1);
	s.level = 0;
	EXPECT_EQ(fake::run(), 1);
	timo = fake::td(k)->td_slpcallout.c_time - ticks;
	EXPECT_GE(timo, 86400 * hz);
	EXPECT_LE(timo, 86400 * hz + 1);
	// A signal whose handler restarts calls ends the wait with EINTR.
	mtx_lock_spin(&sched_lock);
	sleepq_abort(fake::td(k), ERESTART);
	mtx_unlock_spin(&sched_lock);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(done);
}

// Without a timeout a scan waits for an event however long it takes.
TEST_F(Kq, ScanWithoutTimeoutWaitsForAnEvent)
{
	Src &s = mksrc();
	int kq = newkq(), fd = open_src(s);
	EXPECT_EQ(change(kq, ev(fd, EVFILT_READ, EV_ADD)), 0);
	int n = -1;
	fake::spawn("scanner", 90, [&] {
		Io o;
		struct kevent_copyops ops = {&o, io_out, io_in};
		struct thread *me = curthread;
		me->td_proc = td->td_proc;
		EXPECT_EQ(kern_kevent(me, kq, 0, 4, &ops, nullptr), 0);
		n = me->td_retval[0];
	});
	EXPECT_EQ(fake::run(), 1);
	clock(500);
	EXPECT_EQ(fake::run(), 1);
	EXPECT_EQ(n, -1);
	s.fire(3);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(n, 1);
}

// select and poll with a timeout and nothing ready sleep until the uptime
// reaches the deadline: late ticks, a wake-up of the recorded object that
// is not ready after all, and a collision wake-up end a sleep, not the
// wait; a day is the longest single sleep.
TEST_F(Sel, TimedWaitsEndAtTheirDeadline)
{
	hz = 1000;
	tick = 1000;
	struct {
		bool use_poll;
		int64_t wait_us;
		int wake; // 0 none, 1 the object, 2 a collision
	} rows[] = {
	    {true, 1500000, 0}, {true, 1500000, 1}, {false, 1500000, 2},
	    {false, 999999, 0}, {true, 1000, 2},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << (r.use_poll ? "poll " : "select ") << r.wait_us
						<< " us, wake-up " << r.wake);
		int fd = open_sel(0);
		SelSrc &s = ss.back();
		int64_t deadline = fake::uptime_us + r.wait_us;
		bool done = false;
		int error = -1, n = -1;
		auto *k = fake::spawn("waiter", 90, [&, fd] {
			struct thread *me = curthread;
			me->td_proc = td->td_proc;
			me->td_ucred = td->td_ucred;
			if (r.use_poll) {
				struct pollfd p = {fd, POLLIN, 0};
				poll_args a = {&p, 1, (int)(r.wait_us / 1000)};
				error = k_poll(me, &a);
			} else {
				uint32_t in[1] = {1u << fd};
				struct timeval tv = {(time_t)(r.wait_us / 1000000),
						     (suseconds_t)(r.wait_us % 1000000)};
				select_args a = {fd + 1, in, nullptr, nullptr, &tv};
				error = k_select(me, &a);
			}
			n = me->td_retval[0];
			done = true;
		});
		EXPECT_EQ(fake::run(), 1);
		int timo = fake::td(k)->td_slpcallout.c_time - ticks;
		EXPECT_GE(timo, 1);
		fake::tick(timo + 5);
		fake::run();
		EXPECT_FALSE(done);
		if (r.wake == 1)
			selwakeup(&s.si);
		if (r.wake == 2) {
			s.si.si_flags |= SI_COLL;
			selwakeup(&s.si);
		}
		fake::run();
		EXPECT_FALSE(done);
		while (fake::uptime_us + tick < deadline) {
			clock(1);
			fake::run();
			ASSERT_FALSE(done) << "woke " << deadline - fake::uptime_us << " us early";
		}
		clock(3);
		EXPECT_EQ(fake::run(), 0);
		EXPECT_TRUE(done);
		EXPECT_EQ(error, 0);
		EXPECT_EQ(n, 0);
	}
	// A timeout beyond a day sleeps a day at most at a time.
	int fd = open_sel(0);
	SelSrc &s = ss.back();
	int got = -1;
	auto *k = fake::spawn("waiter", 90, [&, fd] {
		struct thread *me = curthread;
		me->td_proc = td->td_proc;
		me->td_ucred = td->td_ucred;
		struct pollfd p = {fd, POLLIN, 0};
		poll_args a = {&p, 1, 100000000}; // 100000 s
		EXPECT_EQ(k_poll(me, &a), 0);
		got = p.revents;
	});
	EXPECT_EQ(fake::run(), 1);
	int timo = fake::td(k)->td_slpcallout.c_time - ticks;
	EXPECT_GE(timo, 86400 * hz);
	EXPECT_LE(timo, 86400 * hz + 1);
	s.ready = 1;
	selwakeup(&s.si);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(got, POLLIN);
}

// A wide table: the sets no longer fit the stack buffer and are allocated;
// bits at or above the count are neither asked nor returned.
TEST_F(Sel, SelectOverAWideTable)
{
	set_nofile(4000);
	int r = open_sel(1);
	struct { u_int from, to; } d = {(u_int)r, 1100};
	ASSERT_EQ(k_dup2(td, &d), 0);
	d.to = 1101;
	ASSERT_EQ(k_dup2(td, &d), 0);
	static uint32_t in[64], ou[64];
	memset(in, 0, sizeof(in));
	memset(ou, 0, sizeof(ou));
	for (int fd : {1100, 1101}) {
		in[fd / 32] |= 1u << (fd % 32);
		ou[fd / 32] |= 1u << (fd % 32);
	}
	struct timeval zero = {0, 0};
	select_args a = {1101, in, ou, nullptr, &zero};
	ASSERT_EQ(call(k_select, &a), 0);
	EXPECT_EQ(td->td_retval[0], 2); // 1100 readable and writable
	EXPECT_EQ(in[1100 / 32], 1u << (1100 % 32));
	EXPECT_EQ(ou[1100 / 32], 1u << (1100 % 32));
}
