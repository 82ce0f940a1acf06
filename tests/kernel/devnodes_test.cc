// The small device nodes on the running kernel: raw transfers through a
// test node's strategy, the log device's one opener, non-blocking reads
// and timer wake-ups, "null" and "zero", the watchdog pat, the memory
// nodes' open rule, reads and range commands, and the statistics node
// and sysctls.

#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/devicestat.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "i386/include/md_var.h"
#include "sys/memrange.h"
#include "sys/eventhandler.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/kerneldump.h"
#include "sys/ucred.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/watchdog.h"
#include "i386/include/memdev.h"
#include "i386/include/cpufunc.h"
#include "i386/include/pmap.h"
#include "vm/vm.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"

extern "C" int physio(struct cdev *dev, struct uio *uio, int ioflag);
extern "C" int log_wakeups_per_second;
extern "C" caddr_t ptvmmap;

namespace {

struct cdev *node(const char *name)
{
	return devfs_find(name);
}

struct uio kuio(struct iovec *iov, int n, off_t off, enum uio_rw rw)
{
	int resid = 0;
	for (int i = 0; i < n; i++)
		resid += (int)iov[i].iov_len;
	return {iov, n, off, resid, UIO_SYSSPACE, rw, curthread};
}

// --- Raw transfers ---------------------------------------------------------

constexpr off_t PT_SIZE = 1 << 20;
int pt_sizes[16];
int pt_count;
struct pt_req {
	int cmd;
	off_t offset;
	daddr_t blkno;
} pt_reqs[16];

void pt_strategy(struct bio *bp)
{
	if (pt_count < 16) {
		pt_sizes[pt_count] = bp->bio_bcount;
		auto b = (struct buf *)bp->bio_caller2;
		pt_reqs[pt_count] = {bp->bio_cmd, bp->bio_offset, b->b_blkno};
	}
	pt_count++;
	if (bp->bio_offset >= PT_SIZE) {
		bp->bio_resid = bp->bio_bcount; // past the end
	} else {
		for (int i = 0; i < bp->bio_bcount; i++)
			bp->bio_data[i] = (char)((bp->bio_offset + i) % 251);
		bp->bio_resid = 0;
	}
	biodone(bp);
}

struct cdevsw pt_cdevsw = {
	.d_version = D_VERSION,
	.d_name = "physio_t",
	.d_strategy = pt_strategy,
};

KTEST(physio_splits_at_the_nodes_limit)
{
	struct cdev *dev = make_dev(&pt_cdevsw, 0, 0, 0, 0600, "physio_t");
	KT_REQUIRE(dev != nullptr);
	dev->si_iosize_max = 65536;
	const int len = 200000;
	char *buf = (char *)malloc(len, M_TEMP, M_WAITOK | M_ZERO);
	struct iovec iov = {buf, (size_t)len};
	struct uio uio = kuio(&iov, 1, 4096, UIO_READ);
	pt_count = 0;
	KT_CHECK_EQ(physio(dev, &uio, 0), 0);
	KT_CHECK_EQ(pt_count, 4);
	const int want[] = {65536, 65536, 65536, 3392};
	for (int i = 0; i < 4; i++)
		KT_CHECK_EQ(pt_sizes[i], want[i]);
	KT_CHECK_EQ(uio.uio_resid, 0);
	KT_CHECK_EQ(uio.uio_offset, 4096 + len);
	int bad = 0;
	for (int i = 0; i < len; i++)
		bad += buf[i] != (char)((4096 + i) % 251);
	KT_CHECK_EQ(bad, 0);

	// At the end of the device: nothing moved, no error.
	iov = {buf, 4096};
	uio = kuio(&iov, 1, PT_SIZE, UIO_READ);
	KT_CHECK_EQ(physio(dev, &uio, 0), 0);
	KT_CHECK_EQ(uio.uio_resid, 4096);
	KT_CHECK_EQ(uio.uio_offset, PT_SIZE);

	// A limit below a page is raised to the default.
	dev->si_iosize_max = 512;
	iov = {buf, 70000};
	uio = kuio(&iov, 1, 0, UIO_WRITE);
	pt_count = 0;
	KT_CHECK_EQ(physio(dev, &uio, 0), 0);
	KT_CHECK_EQ(dev->si_iosize_max, 65536);
	KT_CHECK_EQ(pt_count, 2);
	free(buf, M_TEMP);
	destroy_dev(dev);
}

// Each request carries the transfer's direction, its offset and block
// number; a node that takes more than the buffer maps gets pieces of the
// mapping's size, one page less when the data does not start on a page.
KTEST(physio_requests_within_the_mapping)
{
	struct cdev *dev = make_dev(&pt_cdevsw, 1, 0, 0, 0600, "physio_t1");
	KT_REQUIRE(dev != nullptr);
	dev->si_iosize_max = 1 << 20;
	const int len = 300000;
	char *raw = (char *)malloc(len + 2 * PAGE_SIZE, M_TEMP, M_WAITOK | M_ZERO);
	char *page = (char *)round_page((uintptr_t)raw);
	const struct {
		const char *what;
		char *data;
		enum uio_rw rw;
		int cmd;
		int sizes[3];
	} rows[] = {
	    {"aligned read", page, UIO_READ, BIO_READ, {MAXPHYS, MAXPHYS, len - 2 * MAXPHYS}},
	    {"unaligned read", page + 100, UIO_READ, BIO_READ,
	     {MAXPHYS - PAGE_SIZE, MAXPHYS - PAGE_SIZE, len - 2 * (MAXPHYS - PAGE_SIZE)}},
	    {"aligned write", page, UIO_WRITE, BIO_WRITE, {MAXPHYS, MAXPHYS, len - 2 * MAXPHYS}},
	};
	for (const auto &r : rows) {
		struct iovec iov = {r.data, (size_t)len};
		struct uio uio = kuio(&iov, 1, 2048, r.rw);
		pt_count = 0;
		KT_CHECK_EQ(physio(dev, &uio, 0), 0);
		KT_CHECK_EQ(uio.uio_resid, 0);
		bool right = pt_count == 3;
		off_t off = 2048;
		for (int i = 0; right && i < 3; i++) {
			right = pt_sizes[i] == r.sizes[i] && pt_reqs[i].cmd == r.cmd &&
				pt_reqs[i].offset == off && pt_reqs[i].blkno == off / 512;
			off += r.sizes[i];
		}
		if (!right)
			ktest_fail(kt__, __FILE__, __LINE__, "%s: %d requests, first %d bytes cmd %d",
				   r.what, pt_count, pt_sizes[0], pt_reqs[0].cmd);
	}
	// A limit of one page is not below a page: it stays.
	dev->si_iosize_max = PAGE_SIZE;
	struct iovec iov = {page, 3 * PAGE_SIZE};
	struct uio uio = kuio(&iov, 1, 0, UIO_READ);
	pt_count = 0;
	KT_CHECK_EQ(physio(dev, &uio, 0), 0);
	KT_CHECK_EQ(dev->si_iosize_max, PAGE_SIZE);
	KT_CHECK_EQ(pt_count, 3);
	free(raw, M_TEMP);
	destroy_dev(dev);
}

// --- The log device -----------------------------------------------------------

struct cdev *klog;
int klog_reader_done;
int klog_reader_ticks;

bool reader_done()
{
	return *(volatile int *)&klog_reader_done != 0;
}
int klog_reader_error;
char klog_got[256];

int klog_read(char *buf, int len, int flags, int *n)
{
	struct iovec iov = {buf, (size_t)len};
	struct uio uio = kuio(&iov, 1, 0, UIO_READ);
	int error = klog->si_devsw->d_read(klog, &uio, flags);
	*n = len - uio.uio_resid;
	return error;
}

void klog_reader(void *)
{
	int n;
	klog_reader_error = klog_read(klog_got, sizeof(klog_got) - 1, 0, &n);
	klog_got[n] = '\0';
	klog_reader_ticks = ticks;
	klog_reader_done = 1;
	wakeup(&klog_reader_done);
	kthread_exit(0);
}

KTEST(klog_one_opener_nonblocking_reads_and_timer_wakeups)
{
	klog = node("klog");
	KT_REQUIRE(klog != nullptr);
	KT_CHECK_EQ(klog->si_mode, 0600);
	struct thread *td = curthread;
	struct cdevsw *sw = klog->si_devsw;
	KT_REQUIRE(sw->d_open(klog, FREAD, 0, td) == 0);
	KT_CHECK_EQ(sw->d_open(klog, FREAD, 0, td), EBUSY);
	KT_CHECK(log_open);

	// Drain what the boot left, then an empty buffer answers at once.
	static char buf[4096];
	int n, error;
	while ((error = klog_read(buf, sizeof(buf), IO_NDELAY, &n)) == 0 && n > 0)
		;
	KT_CHECK_EQ(error, EWOULDBLOCK);
	KT_CHECK_EQ(error, 35);
	int cnt = -1;
	KT_CHECK_EQ(sw->d_ioctl(klog, 0x4004667f, (caddr_t)&cnt, 0, td), 0);
	KT_CHECK_EQ(cnt, 0);
	KT_CHECK_EQ(sw->d_poll(klog, POLLIN | POLLRDNORM, td), 0);
	int arg = 0;
	KT_CHECK_EQ(sw->d_ioctl(klog, 0x12345678, (caddr_t)&arg, 0, td), ENOTTY);
	KT_CHECK_EQ(sw->d_ioctl(klog, 0x4004667b, (caddr_t)&arg, 0, td), 0);
	KT_CHECK_EQ(arg, td->td_proc->p_pid);
	// The owner as a process group, and the flag commands.
	int pg = td->td_proc->p_pgrp->pg_id;
	struct {
		u_long cmd;
		int in;
		int want, out;
	} ioctls[] = {
	    {0x80047476, pg, 0, pg},    // owner: the group
	    {0x40047477, 0, 0, pg},
	    {0x4004667b, 0, 0, -pg},
	    {0x8004667c, td->td_proc->p_pid, 0, td->td_proc->p_pid},
	    {0x8004667d, 1, 0, 1},      // signalling on
	    {0x8004667d, 0, 0, 0},
	    {0x8004667e, 1, 0, 1},      // accepted, no effect
	};
	for (auto &c : ioctls) {
		arg = c.in;
		KT_CHECK_EQ(sw->d_ioctl(klog, c.cmd, (caddr_t)&arg, 0, td), c.want);
		KT_CHECK_EQ(arg, c.out);
	}

	// A reader asleep on the empty buffer is woken by the next timer
	// run after new text, however many runs found nothing.
	int period = hz / log_wakeups_per_second;
	tsleep(&klog_reader_done, PWAIT, "klgt", 2 * period + 1);
	klog_reader_done = 0;
	struct proc *p;
	KT_REQUIRE(kthread_create(klog_reader, nullptr, &p, 0, 0, "klogrd") == 0);
	tsleep(&klog_reader_done, PWAIT, "klgt", 2);
	KT_CHECK(!reader_done());
	int t0 = ticks;
	kern_log(LOG_INFO, "klog wake-up line\n");
	for (int i = 0; i < 4 * period + 10 && !reader_done(); i++)
		tsleep(&klog_reader_done, PWAIT, "klgt", 1);
	KT_REQUIRE(reader_done());
	KT_CHECK_EQ(klog_reader_error, 0);
	KT_CHECK(klog_reader_ticks - t0 <= period + 3);
	KT_CHECK(strstr(klog_got, "klog wake-up line") != nullptr);
	// Written to the buffer only: the line carries its priority.
	KT_CHECK(strstr(klog_got, "<6>klog wake-up line") != nullptr);

	// Unread text: counted and polled as readable.
	kern_log(LOG_INFO, "klog poll line\n");
	KT_CHECK_EQ(sw->d_ioctl(klog, 0x4004667f, (caddr_t)&cnt, 0, td), 0);
	KT_CHECK(cnt >= (int)strlen("<6>klog poll line\n"));
	KT_CHECK_EQ(sw->d_poll(klog, POLLIN | POLLRDNORM | POLLOUT, td), POLLIN | POLLRDNORM);

	KT_CHECK_EQ(sw->d_close(klog, FREAD, 0, td), 0);
	KT_CHECK(!log_open);
	// Reopening works; a rate below one a second is raised to one.
	int rate = log_wakeups_per_second;
	log_wakeups_per_second = 0;
	KT_REQUIRE(sw->d_open(klog, FREAD, 0, td) == 0);
	KT_CHECK_EQ(log_wakeups_per_second, 1);
	KT_CHECK_EQ(sw->d_close(klog, FREAD, 0, td), 0);
	log_wakeups_per_second = rate;
}

// --- "null" and "zero" --------------------------------------------------------

int fake_dumper(void *, void *, vm_offset_t, off_t, size_t)
{
	return 0;
}

KTEST(null_and_zero)
{
	struct cdev *null = node("null"), *zero = node("zero");
	KT_REQUIRE(null != nullptr && zero != nullptr);
	KT_CHECK_EQ(null->si_mode, 0666);
	KT_CHECK_EQ(zero->si_mode, 0666);
	KT_CHECK_EQ(dev2unit(zero), 12);
	KT_CHECK(zero->si_devsw->d_flags & D_MMAP_ANON);
	static char buf[10000];
	memset(buf, 0xa5, sizeof(buf));

	// "null": end of file at once, and every byte written is taken.
	struct iovec iov = {buf, sizeof(buf)};
	struct uio uio = kuio(&iov, 1, 0, UIO_READ);
	KT_CHECK_EQ(null->si_devsw->d_read(null, &uio, 0), 0);
	KT_CHECK_EQ(uio.uio_resid, (int)sizeof(buf));
	uio = kuio(&iov, 1, 0, UIO_WRITE);
	KT_CHECK_EQ(null->si_devsw->d_write(null, &uio, 0), 0);
	KT_CHECK_EQ(uio.uio_resid, 0);
	int arg = 0;
	// Switching dumps off through "null" takes privilege and clears the
	// configured dump device.
	struct dumperinfo saved = *get_dumper(), fake = {};
	fake.dumper = fake_dumper;
	fake.blocksize = 512;
	set_dumper(nullptr);
	KT_REQUIRE(set_dumper(&fake) == 0);
	struct ucred *root = curthread->td_ucred, *user = crdup(root);
	user->cr_ruid = user->cr_uid = 1001;
	curthread->td_ucred = user;
	int unpriv = null->si_devsw->d_ioctl(null, DIOCSKERNELDUMP, (caddr_t)&arg, 0,
					     curthread);
	curthread->td_ucred = root;
	crfree(user);
	KT_CHECK_EQ(unpriv, EPERM);
	KT_CHECK(get_dumper()->dumper == fake_dumper);
	KT_CHECK_EQ(null->si_devsw->d_ioctl(null, DIOCSKERNELDUMP, (caddr_t)&arg, 0,
					     curthread), 0);
	KT_CHECK(get_dumper()->dumper == nullptr);
	set_dumper(nullptr);
	if (saved.dumper != nullptr)
		set_dumper(&saved);
	KT_CHECK_EQ(null->si_devsw->d_ioctl(null, 0x20006400, (caddr_t)&arg, 0,
					     curthread), ENOIOCTL);

	// "zero": 10,000 bytes of zeros across segments of one page's
	// pieces and an empty one.
	struct iovec segs[3] = {{buf, 4096}, {buf + 4096, 0}, {buf + 4096, 5904}};
	uio = kuio(segs, 3, 0, UIO_READ);
	KT_CHECK_EQ(zero->si_devsw->d_read(zero, &uio, 0), 0);
	KT_CHECK_EQ(uio.uio_resid, 0);
	KT_CHECK_EQ(uio.uio_offset, 10000);
	int nonzero = 0;
	for (char c : buf)
		nonzero += c != 0;
	KT_CHECK_EQ(nonzero, 0);
	uio = kuio(&iov, 1, 0, UIO_WRITE);
	KT_CHECK_EQ(zero->si_devsw->d_write(zero, &uio, 0), 0);
	KT_CHECK_EQ(uio.uio_resid, 0);
}

// --- The watchdog pat ---------------------------------------------------------

u_int wd_seen[4];
int wd_calls;

void wd_handler(void *, u_int cmd, int *error)
{
	if (wd_calls < 4)
		wd_seen[wd_calls] = cmd;
	wd_calls++;
	*error = 0;
}

KTEST(watchdog_pat_word)
{
	struct cdev *fido = node("fido");
	KT_REQUIRE(fido != nullptr);
	KT_CHECK_EQ(fido->si_mode, 0600);
	KT_CHECK_STREQ(fido->si_devsw->d_name, "watchdog");
	auto pat = [&](u_int u) {
		return fido->si_devsw->d_ioctl(fido, WDIOCPATPAT, (caddr_t)&u, 0, curthread);
	};
	struct {
		u_int u;
		int without, with;
		u_int passed; // what the handler gets; ~0 when not called
	} cases[] = {
	    {0x8400001, EINVAL, EINVAL, ~0u},  // both modes
	    {0x0200001, EINVAL, EINVAL, ~0u},  // a stray bit
	    {0x8000005, EOPNOTSUPP, 0, 0x8000005},
	    {0x8000000, EOPNOTSUPP, 0, 0},     // code 0: off
	    {0x0400000, EOPNOTSUPP, 0, 0},
	};
	for (auto &c : cases)
		KT_CHECK_EQ(pat(c.u), c.without);
	eventhandler_tag tag = EVENTHANDLER_REGISTER(watchdog_list, wd_handler, nullptr, 0);
	for (auto &c : cases) {
		wd_calls = 0;
		KT_CHECK_EQ(pat(c.u), c.with);
		KT_CHECK_EQ(wd_calls, c.passed == ~0u ? 0 : 1);
		if (c.passed != ~0u)
			KT_CHECK_EQ(wd_seen[0], c.passed);
	}
	EVENTHANDLER_DEREGISTER(watchdog_list, tag);
	u_int u = 0;
	KT_CHECK_EQ(fido->si_devsw->d_ioctl(fido, 0x4004572a, (caddr_t)&u, 0, curthread),
		    ENOIOCTL);
}

// --- The memory nodes ---------------------------------------------------------

KTEST(memory_nodes_open_rule_reads_and_ranges)
{
	struct cdev *mem = node("mem"), *kmem = node("kmem");
	KT_REQUIRE(mem != nullptr && kmem != nullptr);
	struct cdev *both[] = {mem, kmem};
	for (struct cdev *d : both) {
		KT_CHECK_EQ(d->si_mode, 0640);
		KT_CHECK_EQ(d->si_gid, 2);
		KT_CHECK_EQ(d->si_uid, 0);
	}
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	int saved = securelevel;
	struct vnode *savedtext = p->p_textvp;
	static struct vnode trusted;
	trusted.v_vflag = VV_TRUSTED;

	struct {
		struct cdev *dev;
		int flags, level;
		bool trusted;
		int want;
	} cases[] = {
	    {kmem, FREAD | FWRITE, 1, false, EPERM},
	    {kmem, FREAD, 1, false, 0},
	    {kmem, FWRITE, 0, false, 0},
	    {kmem, FWRITE, 1, true, EPERM}, // the exemption is for "mem" only
	    {mem, FWRITE, 1, false, EPERM},
	    {mem, FWRITE, 2, true, 0},
	    {mem, FREAD, 2, false, 0},
	};
	for (auto &c : cases) {
		securelevel = c.level;
		p->p_textvp = c.trusted ? &trusted : savedtext;
		KT_CHECK_EQ(c.dev->si_devsw->d_open(c.dev, c.flags, 0, td), c.want);
	}
	p->p_textvp = savedtext;
	securelevel = saved;

	// "mem" reads physical memory through the window a page at a time;
	// the kernel's text is also mapped at KERNBASE and does not change
	// under the read, as free low pages may.
	static char buf[8192];
	struct iovec iov = {buf, sizeof(buf)};
	off_t at = (off_t)((uint32_t)btext - KERNBASE) + 0xff8;
	struct uio uio = kuio(&iov, 1, at, UIO_READ);
	KT_CHECK_EQ(mem->si_devsw->d_read(mem, &uio, 0), 0);
	KT_CHECK_EQ(uio.uio_resid, 0);
	KT_CHECK_EQ(uio.uio_offset, at + 8192);
	KT_CHECK(memcmp(buf, (char *)KERNBASE + at, sizeof(buf)) == 0);

	// "kmem": kernel addresses only.
	iov = {buf, 16};
	uio = kuio(&iov, 1, 0x1000, UIO_READ);
	KT_CHECK_EQ(kmem->si_devsw->d_read(kmem, &uio, 0), EFAULT);
	// Kernel addresses the kernel map does not hold are refused even
	// where a page is behind them (the page tables' own window), and so
	// are addresses the map holds with no page behind them yet: no byte
	// of either, and never physical page 0 in their place.
	vm_offset_t hole = kmem_alloc_nofault(kernel_map, PAGE_SIZE);
	KT_REQUIRE(hole != 0);
	vm_offset_t refused[] = {VM_MAXUSER_ADDRESS, hole};
	for (vm_offset_t va : refused) {
		memset(buf, 0x5a, 16);
		iov = {buf, 16};
		uio = kuio(&iov, 1, (off_t)va, UIO_READ);
		KT_CHECK_EQ(kmem->si_devsw->d_read(kmem, &uio, 0), EFAULT);
		KT_CHECK_EQ(uio.uio_resid, 16);
		KT_CHECK_EQ(buf[0], 0x5a);
	}
	kmem_free(kernel_map, hole, PAGE_SIZE);
	// A read-only stretch of the kernel map reads but is not written,
	// though the window would let the bytes through.
	static char ropage[PAGE_SIZE] __aligned(PAGE_SIZE) = "read-only kernel page";
	vm_offset_t ro = kmem_alloc_nofault(kernel_map, PAGE_SIZE);
	KT_REQUIRE(ro != 0);
	pmap_kenter(ro, vtophys(ropage));
	invlpg(ro);
	KT_CHECK_EQ(vm_map_protect(kernel_map, ro, ro + PAGE_SIZE, VM_PROT_READ, 0), 0);
	memset(buf, 0, 32);
	iov = {buf, 32};
	uio = kuio(&iov, 1, (off_t)ro, UIO_READ);
	KT_CHECK_EQ(kmem->si_devsw->d_read(kmem, &uio, 0), 0);
	KT_CHECK(memcmp(buf, ropage, 32) == 0);
	static char scribble[] = "SCRIBBLE";
	iov = {scribble, 8};
	uio = kuio(&iov, 1, (off_t)ro, UIO_WRITE);
	KT_CHECK_EQ(kmem->si_devsw->d_write(kmem, &uio, 0), EFAULT);
	KT_CHECK_EQ(uio.uio_resid, 8);
	KT_CHECK(memcmp(ropage, "read-only", 9) == 0);
	pmap_kremove(ro);
	invlpg(ro);
	kmem_free(kernel_map, ro, PAGE_SIZE);
	static char marker[] = "kmem marker text";
	iov = {buf, sizeof(marker)};
	uio = kuio(&iov, 1, (off_t)(vm_offset_t)marker, UIO_READ);
	KT_CHECK_EQ(kmem->si_devsw->d_read(kmem, &uio, 0), 0);
	KT_CHECK(memcmp(buf, marker, sizeof(marker)) == 0);
	// Written through the window, seen at the kernel address.
	static char patch[] = "KMEM";
	iov = {patch, 4};
	uio = kuio(&iov, 1, (off_t)(vm_offset_t)marker, UIO_WRITE);
	KT_CHECK_EQ(kmem->si_devsw->d_write(kmem, &uio, 0), 0);
	KT_CHECK(memcmp(marker, "KMEM marker text", sizeof(marker)) == 0);

	vm_paddr_t pa = 0;
	KT_CHECK_EQ(kmem->si_devsw->d_mmap(kmem, (vm_offset_t)marker, &pa, VM_PROT_READ), 0);
	KT_CHECK_EQ(pa, vtophys(marker));
	// The idle window maps nothing: no page to give.
	KT_CHECK_EQ(kmem->si_devsw->d_mmap(kmem, (vm_offset_t)ptvmmap, &pa, VM_PROT_READ), -1);
	KT_CHECK_EQ(mem->si_devsw->d_mmap(mem, 0x5000, &pa, VM_PROT_READ), 0);
	KT_CHECK_EQ(pa, 0x5000);

	// The range commands: unsupported without a range driver (qemu32 has
	// no MTRRs); with one, a count of 0 asks for the table's size.
	struct mem_range_op mo = {nullptr, {0, 0}};
	if (mem_range_softc.mr_op == nullptr) {
		KT_CHECK_EQ(mem->si_devsw->d_ioctl(mem, MEMRANGE_GET, (caddr_t)&mo, 0, td),
			    EOPNOTSUPP);
		KT_CHECK_EQ(mem->si_devsw->d_ioctl(mem, MEMRANGE_SET, (caddr_t)&mo, 0, td),
			    EOPNOTSUPP);
	} else {
		KT_CHECK_EQ(mem->si_devsw->d_ioctl(mem, MEMRANGE_GET, (caddr_t)&mo, 0, td), 0);
		KT_CHECK_EQ(mo.mo_arg[0], mem_range_softc.mr_ndesc);
		KT_CHECK_EQ(mem->si_devsw->d_ioctl(mem, MEMRANGE_SET, (caddr_t)&mo, 0, td),
			    EFAULT);
	}
	KT_CHECK_EQ(mem->si_devsw->d_ioctl(mem, 0x20006d00, (caddr_t)&mo, 0, td), ENOTTY);
}

// --- Device statistics --------------------------------------------------------

KTEST(devstat_node_and_sysctls)
{
	struct devstat *ds = devstat_new_entry("kt", 0, 512, 0, 0, 7);
	struct cdev *dev = node("devstat");
	KT_REQUIRE(dev != nullptr);
	KT_CHECK_EQ(dev->si_mode, 0400);
	vm_paddr_t pa = 0;
	KT_CHECK_EQ(dev->si_devsw->d_mmap(dev, 0, &pa, VM_PROT_READ), 0);
	KT_CHECK(pa != 0 && (pa & PAGE_MASK) == 0);
	KT_CHECK_EQ(dev->si_devsw->d_mmap(dev, 0, &pa, VM_PROT_READ | VM_PROT_WRITE), -1);
	KT_CHECK_EQ(dev->si_devsw->d_mmap(dev, 100, &pa, VM_PROT_READ), -1);

	int size = 0;
	size_t len = sizeof(size);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "debug.sizeof.devstat", &size, &len,
					nullptr, 0, nullptr, 0), 0);
	KT_CHECK_EQ(size, 240);
	int numdevs = 0;
	len = sizeof(numdevs);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.devstat.numdevs", &numdevs,
					&len, nullptr, 0, nullptr, 0), 0);
	KT_CHECK_EQ(numdevs, devstat_num_devs);
	int version = 0;
	len = sizeof(version);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.devstat.version", &version, &len,
					nullptr, 0, nullptr, 0), 0);
	KT_CHECK_EQ(version, 6);

	// The generation, then each listed record.
	size_t want = sizeof(long) + (size_t)numdevs * sizeof(struct devstat);
	char *all = (char *)malloc(want, M_TEMP, M_WAITOK);
	len = want;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.devstat.all", all, &len, nullptr,
					0, nullptr, 0), 0);
	KT_CHECK_EQ(len, want);
	KT_CHECK_EQ(*(long *)all, devstat_generation);
	int found = 0;
	for (int i = 0; i < numdevs; i++) {
		struct devstat *r = (struct devstat *)(all + sizeof(long) + i * sizeof(*r));
		found += strcmp(r->device_name, "kt") == 0 && r->priority == 7;
	}
	KT_CHECK_EQ(found, 1);
	free(all, M_TEMP);
	devstat_remove_entry(ds);
}

} // namespace
