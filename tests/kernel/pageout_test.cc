// The page daemon and process swapping on a small machine. In the runner's
// "pageout" configuration (40 MB of memory, a swap image preloaded as md0)
// a hog object larger than free memory drives the daemon: its dirty pages are
// laundered to swap and freed, and every page reads back intact; the
// memory filter reports the pressure and the scan; the uncache daemon
// refills free pages after an interrupt-class allocation fails; and a
// sleeping process is swapped out by the vm daemon's idle rule and faulted
// back in.

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/signalvar.h"
#include "sys/sf_buf.h"
#include "sys/sysctl.h"
#include "sys/sysproto.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "geom/geom.h"
#include "vm/swap_pager.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"
#include "vm/vm_pager.h"
#include "vm/vm_swapout.h"
#include "testfs.h"

extern "C" int kqueue(struct thread *, void *);
extern "C" int close(struct thread *td, void *uap);
struct close_args {
	int fd;
};
extern "C" void faultin(struct proc *p);
extern "C" int vm_swapout_count;

namespace {

bool configured() { return getenv("ktest.pageout") != nullptr; }

// "/dev/md0" on a test file system, then swap on it; kept for all cases.
bool swap_on()
{
	static int state;   // 0 not tried, 1 on, -1 failed
	if (state != 0)
		return state > 0;
	state = -1;
	for (int i = 0; i < 50 && swap_zone == nullptr; i++)
		tsleep(&swap_zone, PRIBIO, "ktpgo", hz / 10);
	g_waitidle();
	struct cdev *dev = devfs_find("md0");
	if (dev == nullptr || swap_zone == nullptr)
		return false;
	struct thread *td = curthread;
	testfs::fs *top = testfs::newfs();
	testfs::node *d = testfs::mkdir(top, top->root, "dev");
	testfs::add(top, d, "md0", VCHR)->rdev = dev;
	testfs::mount_fs(top, nullptr, 0, "/");
	struct vnode *vp;
	VFS_ROOT(top->mp, LK_EXCLUSIVE, &vp, td);
	VOP_UNLOCK(vp, 0, td);
	struct filedesc *fdp = td->td_proc->p_fd;
	struct vnode *oc = fdp->fd_cdir, *orr = fdp->fd_rdir;
	fdp->fd_cdir = fdp->fd_rdir = vp;
	int error = kern_swapon(td, "/dev/md0", UIO_SYSSPACE);
	fdp->fd_cdir = oc;
	fdp->fd_rdir = orr;
	if (error == 0)
		state = 1;
	return state > 0;
}

uint32_t word(int page, int i)
{
	return 0xa5000000u ^ ((uint32_t)page << 12) ^ (uint32_t)i * 2246822519u;
}

void fill(vm_object_t o, int p)
{
	VM_OBJECT_LOCK(o);
	vm_page_t m = vm_page_grab(o, p, VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
	VM_OBJECT_UNLOCK(o);
	struct sf_buf *sf = sf_buf_alloc(m, 0);
	auto *w = (uint32_t *)sf_buf_kva(sf);
	for (int i = 0; i < PAGE_SIZE / 4; i++)
		w[i] = word(p, i);
	sf_buf_free(sf);
	VM_OBJECT_LOCK(o);
	m->valid = VM_PAGE_BITS_ALL;
	vm_page_dirty(m);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_deactivate(m);
	vm_page_wakeup(m);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(o);
}

// Brings page p back (from swap when it left) and compares its words.
bool read_back(vm_object_t o, int p)
{
	VM_OBJECT_LOCK(o);
	vm_page_t m = vm_page_grab(o, p, VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
	if (m->valid != VM_PAGE_BITS_ALL) {
		if (vm_pager_get_pages(o, &m, 1, 0) != PAGER_OK) {
			VM_OBJECT_UNLOCK(o);
			return false;
		}
		m = vm_page_lookup(o, p);
	}
	VM_OBJECT_UNLOCK(o);
	struct sf_buf *sf = sf_buf_alloc(m, 0);
	auto *w = (uint32_t *)sf_buf_kva(sf);
	bool ok = true;
	for (int i = 0; i < PAGE_SIZE / 4 && ok; i++)
		ok = w[i] == word(p, i);
	sf_buf_free(sf);
	VM_OBJECT_LOCK(o);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_deactivate(m);
	vm_page_wakeup(m);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(o);
	return ok;
}

// Kernel-side kevent records.
struct kbuf {
	struct kevent *in;
	int nin;
	struct kevent *out;
	int nout;
};
int k_in(void *arg, struct kevent *kevp, int count)
{
	auto *b = static_cast<kbuf *>(arg);
	memcpy(kevp, b->in, sizeof(*kevp) * count);
	b->in += count;
	return 0;
}
int k_out(void *arg, struct kevent *kevp, int count)
{
	auto *b = static_cast<kbuf *>(arg);
	memcpy(b->out + b->nout, kevp, sizeof(*kevp) * count);
	b->nout += count;
	return 0;
}

int kev(int kq, struct kevent *change, int nchanges, struct kevent *out, int nout)
{
	kbuf b{change, nchanges, out, 0};
	struct kevent_copyops ops = {&b, k_out, k_in};
	struct timespec ts = {0, 0};
	int error = kern_kevent(curthread, kq, nchanges, nout, &ops, &ts);
	return error != 0 ? -error : b.nout;
}

int sysctl_int(const char *name, int v)
{
	int old = 0;
	size_t len = sizeof(old);
	kernel_sysctlbyname(curthread, name, &old, &len, &v, sizeof(v), nullptr, 0);
	return old;
}

} // namespace

KTEST(pageout_hog_is_laundered_and_reads_back)
{
	if (!configured())
		KT_SKIP("no pageout configuration");
	KT_REQUIRE(swap_on());
	// The thresholds the daemon set for this machine.
	KT_CHECK(cnt.v_free_reserved > 0);
	KT_CHECK(cnt.v_free_min > cnt.v_free_reserved);
	KT_CHECK(cnt.v_free_target > cnt.v_free_min);
	KT_CHECK(vm_page_max_wired > 0);

	struct thread *td = curthread;
	KT_REQUIRE(kqueue(td, nullptr) == 0);
	int kq = (int)td->td_retval[0];
	struct kevent ch = {};
	ch.ident = 0;
	ch.filter = EVFILT_LOWMEM;
	ch.flags = EV_ADD;
	struct kevent out[4];
	KT_CHECK_EQ(kev(kq, &ch, 1, out, 4), 0);

	u_int wake0 = cnt.v_pdwakeups;
	int avail0 = swap_pager_avail;
	// More than is free, less than free memory and swap together.
	int npages = (int)(cnt.v_free_count + cnt.v_cache_count) + swap_pager_avail / 8;
	vm_object_t o = vm_object_allocate(OBJTYPE_DEFAULT, (vm_pindex_t)npages);
	for (int p = 0; p < npages; p++)
		fill(o, p);
	KT_CHECK(cnt.v_pdwakeups > wake0);
	KT_CHECK(swap_pager_avail < avail0);            // pages went to swap
	KT_CHECK(o->resident_page_count < npages);      // and left memory
	int bad = 0;
	for (int p = 0; p < npages; p++)
		bad += !read_back(o, p);
	KT_CHECK_EQ(bad, 0);

	// A scan that ended short of its target: pressure and scan-done.
	int n = kev(kq, nullptr, 0, out, 4);
	KT_CHECK_EQ(n, 1);
	if (n == 1) {
		KT_CHECK_EQ(out[0].filter, EVFILT_LOWMEM);
		KT_CHECK_EQ(out[0].fflags, NOTE_MEM_PRESSURE | NOTE_MEM_SCANDONE);
	}
	struct close_args ca = {};
	ca.fd = kq;
	close(td, &ca);
	vm_object_deallocate(o);
}

KTEST(pageout_uncache_daemon_refills_free_pages)
{
	if (!configured())
		KT_SKIP("no pageout configuration");
	// Clean cached pages the daemon may free.
	constexpr int NCACHE = 256;
	vm_object_t o = vm_object_allocate(OBJTYPE_DEFAULT, NCACHE);
	VM_OBJECT_LOCK(o);
	for (int p = 0; p < NCACHE; p++) {
		vm_page_t m = vm_page_grab(o, p, VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
		m->valid = VM_PAGE_BITS_ALL;
		m->dirty = 0;
		mtx_lock(&vm_page_queue_mtx);
		vm_page_wakeup(m);
		vm_page_cache(m);
		mtx_unlock(&vm_page_queue_mtx);
	}
	VM_OBJECT_UNLOCK(o);
	KT_REQUIRE(cnt.v_cache_count >= NCACHE / 2);

	// Interrupt-class allocations take free pages down to none; the one
	// that fails wakes the uncache daemon.
	int max = (int)cnt.v_free_count + 64;
	auto **taken = (vm_page_t *)malloc(sizeof(vm_page_t) * max, M_TEMP, M_WAITOK);
	int freepg0 = vm_uncache_freepg;
	int ntaken = 0;
	critical_enter();
	while (ntaken < max) {
		vm_page_t m = vm_page_alloc(nullptr, 0, VM_ALLOC_INTERRUPT | VM_ALLOC_NO_OBJECT);
		if (m == nullptr)
			break;
		taken[ntaken++] = m;
	}
	u_int free_at_fail = cnt.v_free_count;
	critical_exit();
	KT_CHECK_EQ(free_at_fail, 0u);
	// Give the pages back only after the daemon had its turn.
	for (int i = 0; i < 20 && vm_uncache_freepg == freepg0; i++)
		pause("ktunc", hz / 20);
	KT_CHECK(vm_uncache_freepg > freepg0);
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < ntaken; i++)
		vm_page_free(taken[i]);
	mtx_unlock(&vm_page_queue_mtx);
	free(taken, M_TEMP);
	vm_object_deallocate(o);
}

namespace {
volatile int sw_ready, sw_go, sw_done, sw_intact, sw_may_exit;
void sw_body(void *)
{
	// A pattern on the stack: it must survive the stack's trip to swap.
	volatile uint32_t pat[512];
	for (int i = 0; i < 512; i++)
		pat[i] = word(7, i);
	sw_ready = 1;
	while (!sw_go)
		tsleep((void *)&sw_go, 160, "ktswp", 0);
	bool ok = true;
	for (int i = 0; i < 512; i++)
		ok = ok && pat[i] == word(7, i);
	sw_intact = ok;
	sw_done = 1;
	while (!sw_may_exit)
		pause("ktswx", 1);
	kthread_exit(0);
}
} // namespace

// Starts the sleeper and has the vm daemon swap it out; its process, or
// null (failures recorded).
static struct proc *swapped_sleeper(struct ktest_case *kt__)
{
	struct proc *p = nullptr;
	sw_ready = 0;
	sw_go = 0;
	sw_done = 0;
	sw_intact = 0;
	sw_may_exit = 0;
	if (kthread_create(sw_body, nullptr, &p, 0, 0, "ktswap") != 0) {
		KT_CHECK(false);
		return nullptr;
	}
	for (int i = 0; i < 100 && !sw_ready; i++)
		pause("ktswr", hz / 50);
	KT_CHECK(sw_ready);
	// Seen as a user process by the swap-out rules while the test runs.
	PROC_LOCK(p);
	p->p_flag &= ~(P_SYSTEM | P_KTHREAD);
	PROC_UNLOCK(p);
	struct thread *td = TAILQ_FIRST(&p->p_threads);
	int t2 = sysctl_int("vm.swap_idle_threshold2", 1);
	int t1 = sysctl_int("vm.swap_idle_threshold1", 1);
	// The tests run before the once-a-second scheduler pass and before
	// process 0 becomes the swapper: the sleep time is set here, and the
	// swapper's faultin is called by the caller.
	mtx_lock_spin(&sched_lock);
	td->td_ksegrp->kg_slptime = 3;
	mtx_unlock_spin(&sched_lock);

	// The vm daemon runs the idle swap-out on request (at most once a
	// second, so the request is repeated until it is served).
	int before = vm_swapout_count;
	for (int i = 0; i < 30 && (p->p_sflag & PS_INMEM); i++) {
		vm_req_vmdaemon(VM_SWAP_IDLE);
		pause("ktswo", hz / 10);
	}
	// Only this process is under test: bring any other one back.
	sx_slock(&allproc_lock);
	struct proc *q;
	LIST_FOREACH(q, &allproc, p_list) {
		if (q == p || (q->p_sflag & PS_INMEM))
			continue;
		PROC_LOCK(q);
		faultin(q);
		PROC_UNLOCK(q);
	}
	sx_sunlock(&allproc_lock);
	sysctl_int("vm.swap_idle_threshold2", t2);
	sysctl_int("vm.swap_idle_threshold1", t1);
	KT_CHECK_EQ(p->p_sflag & (PS_INMEM | PS_SWAPPINGOUT), 0);
	KT_CHECK(td->td_inhibitors & TDI_SWAPPED);
	KT_CHECK_EQ(vm_swapout_count, before + 1);
	KT_CHECK_EQ(pmap_kextract(td->td_kstack), 0u);   // stack unmapped
	return p;
}

KTEST(pageout_sleeper_swapped_out_and_faulted_in)
{
	if (!configured())
		KT_SKIP("no pageout configuration");
	KT_REQUIRE(swap_on());
	int before = vm_swapout_count;
	struct proc *p = swapped_sleeper(kt__);
	KT_REQUIRE(p != nullptr);
	struct thread *td = TAILQ_FIRST(&p->p_threads);

	// Write the stack out and drop its pages: the swap-in reads them.
	vm_object_t ks = td->td_kstack_obj;
	VM_OBJECT_LOCK(ks);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_t ma[VM_KSTACK_MAX_PAGES];
	int n = td->td_kstack_pages;
	bool unwired = true;
	for (int i = 0; i < n; i++) {
		ma[i] = vm_page_lookup(ks, i);
		unwired = unwired && ma[i] != nullptr && ma[i]->wire_count == 0;
	}
	KT_CHECK(unwired);
	int written = unwired ? vm_pageout_flush(ma, n, PAGER_PUT_SYNC) : 0;
	KT_CHECK_EQ(written, n);
	for (int i = 0; i < n && written == n; i++)
		if (ma[i]->dirty == 0 && !ma[i]->busy && !(ma[i]->flags & PG_BUSY))
			vm_page_free(ma[i]);
	mtx_unlock(&vm_page_queue_mtx);
	KT_CHECK_EQ(ks->resident_page_count, 0);
	VM_OBJECT_UNLOCK(ks);

	// The wake-up asks the swapper to bring it in, and the thread stays
	// off the run queue until then.
	sw_go = 1;
	wakeup((void *)&sw_go);
	KT_CHECK(p->p_sflag & PS_SWAPINREQ);
	KT_CHECK_EQ(td->td_inhibitors, TDI_SWAPPED);
	KT_CHECK(!TD_ON_RUNQ(td));
	pause("ktswn", hz / 10);
	KT_CHECK(!sw_done);
	PROC_LOCK(p);
	mtx_lock_spin(&sched_lock);
	p->p_sflag &= ~PS_SWAPINREQ;
	mtx_unlock_spin(&sched_lock);
	faultin(p);
	PROC_UNLOCK(p);
	for (int i = 0; i < 100 && !sw_done; i++)
		pause("ktswd", hz / 50);
	KT_CHECK(sw_done);
	KT_CHECK(sw_intact);
	KT_CHECK(p->p_sflag & PS_INMEM);
	KT_CHECK_EQ(vm_swapout_count, before);
	KT_CHECK_EQ(vm_swapout_count, 0);
	// A second faultin of a process in memory changes nothing.
	PROC_LOCK(p);
	faultin(p);
	PROC_UNLOCK(p);
	KT_CHECK_EQ(vm_swapout_count, 0);
	PROC_LOCK(p);
	p->p_flag |= P_SYSTEM | P_KTHREAD;
	PROC_UNLOCK(p);
	sw_may_exit = 1;
}

// A trace request on a swapped-out process brings it back in before the
// request runs (the swapper is not running yet, so nothing else would).
KTEST(pageout_ptrace_faults_in_a_swapped_out_target)
{
	if (!configured())
		KT_SKIP("no pageout configuration");
	KT_REQUIRE(swap_on());
	int before = vm_swapout_count;
	struct proc *p = swapped_sleeper(kt__);
	KT_REQUIRE(p != nullptr);
	KT_REQUIRE(!(p->p_sflag & PS_INMEM));
	struct thread *td = TAILQ_FIRST(&p->p_threads);
	int error = kern_ptrace(curthread, PT_ATTACH, p->p_pid, nullptr, 0);
	bool in = (p->p_sflag & PS_INMEM) != 0;
	// Undo the attach: the sleeper is no process to debug.
	sx_xlock(&proctree_lock);
	PROC_LOCK(p);
	if (p->p_flag & P_TRACED)
		ptrace_untrace(curthread, p);
	SIGDELSET(p->p_siglist, SIGSTOP);
	SIGDELSET(td->td_siglist, SIGSTOP);
	if (!in)
		faultin(p);
	PROC_UNLOCK(p);
	sx_xunlock(&proctree_lock);
	KT_CHECK_EQ(error, 0);
	KT_CHECK(in);
	KT_CHECK_EQ(vm_swapout_count, before);
	sw_go = 1;
	wakeup((void *)&sw_go);
	for (int i = 0; i < 100 && !sw_done; i++)
		pause("ktswd", hz / 50);
	KT_CHECK(sw_done);
	KT_CHECK(sw_intact);
	PROC_LOCK(p);
	p->p_flag |= P_SYSTEM | P_KTHREAD;
	PROC_UNLOCK(p);
	sw_may_exit = 1;
}

namespace {
volatile int fork_child_ran;
void fork_child(void *, struct trapframe *)
{
	fork_child_ran = 1;
	exit1(curthread, 0);
}
} // namespace

// A fork whose parent is swapped out brings the parent back in before
// its stack is copied; the child runs.
KTEST(pageout_fork_faults_in_a_swapped_out_parent)
{
	if (!configured())
		KT_SKIP("no pageout configuration");
	KT_REQUIRE(swap_on());
	int before = vm_swapout_count;
	struct proc *p = swapped_sleeper(kt__);
	KT_REQUIRE(p != nullptr);
	KT_REQUIRE(!(p->p_sflag & PS_INMEM));
	struct thread *td = TAILQ_FIRST(&p->p_threads);
	struct proc *child = nullptr;
	fork_child_ran = 0;
	KT_CHECK_EQ(fork1(td, RFFDG | RFPROC | RFSTOPPED, 0, &child), 0);
	KT_CHECK(p->p_sflag & PS_INMEM);
	KT_CHECK_EQ(td->td_inhibitors & TDI_SWAPPED, 0);
	KT_CHECK_EQ(vm_swapout_count, before);
	if (child != nullptr) {
		struct thread *ctd = TAILQ_FIRST(&child->p_threads);
		cpu_set_fork_handler(ctd, fork_child, nullptr);
		mtx_lock_spin(&sched_lock);
		TD_SET_CAN_RUN(ctd);
		setrunqueue(ctd, 0);
		mtx_unlock_spin(&sched_lock);
		for (int i = 0; i < 100 && !fork_child_ran; i++)
			pause("ktfkc", hz / 50);
		KT_CHECK(fork_child_ran);
	}
	// The parent's stack came back whole.
	sw_go = 1;
	wakeup((void *)&sw_go);
	for (int i = 0; i < 100 && !sw_done; i++)
		pause("ktswd", hz / 50);
	KT_CHECK(sw_done);
	KT_CHECK(sw_intact);
	PROC_LOCK(p);
	p->p_flag |= P_SYSTEM | P_KTHREAD;
	PROC_UNLOCK(p);
	sw_may_exit = 1;
}
