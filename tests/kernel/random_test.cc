// The entropy device on the machine: the software back-end is the one
// QEMU's processor gets, its "yarrow" thread mixes harvested samples in,
// and the nodes serve reads and keep their parameters in range.

#include "dev/random/randomdev.h"
#include "dev/random/yarrow.h"
#include "dev/random/randomdev_soft.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/vnode.h"
#include "sys/ktest.h"
#include "sys/proc.h"
#include "sys/random.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Checks the entropy device from inside the kernel by calling the device switch's read directly
// with system-space buffers, and by setting parameters through sysctl. Work done by other threads
// is observed by polling with bounded sleeps, so a stalled thread fails a check and does not hang
// the run. The tests share the live generator state, so each changed setting is written again
// before its test ends.
KTEST(random_software_backend_serves_the_nodes)
{
	KT_CHECK_STREQ(random_systat.ident, "Software, Yarrow");
	KT_CHECK(reap_func != nullptr); // Yarrow collects

	bool found = false;
	sx_slock(&allproc_lock);
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list)
		if (strcmp(p->p_comm, "yarrow") == 0)
			found = true;
	sx_sunlock(&allproc_lock);
	KT_CHECK(found);

	struct cdev *dev = devfs_find("random");
	KT_CHECK(dev != nullptr);
	struct cdev *alias = devfs_find("urandom");
	KT_CHECK(alias != nullptr && (alias->si_flags & SI_ALIAS) &&
		 alias->si_parent == dev);
	if (dev == nullptr)
		return;
	KT_CHECK_EQ(dev->si_mode, 0666);
	u_char buf[40] = {};
	struct iovec iov = {buf, 20};
	struct uio uio = {&iov, 1, 0, 20, UIO_SYSSPACE, UIO_READ, curthread};
	KT_CHECK_EQ(dev->si_devsw->d_read(dev, &uio, 0), 0);
	KT_CHECK_EQ(uio.uio_resid, 0);
	bool nonzero = false;
	for (int i = 0; i < 20; i++)
		nonzero |= buf[i] != 0;
	KT_CHECK(nonzero);
	KT_CHECK_EQ(read_random(buf, 40), 40);

	int v = 100, got = 0;
	size_t len = sizeof(got);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.random.yarrow.bins", nullptr,
					nullptr, &v, sizeof(v), nullptr, 0), 0);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.random.yarrow.bins", &got,
					&len, nullptr, 0, nullptr, 0), 0);
	// The write of 100 succeeds but is stored as 16, so an out-of-range value is clamped, not
	// refused.
	KT_CHECK_EQ(got, 16);
	v = 10;
	kernel_sysctlbyname(curthread, "kern.random.yarrow.bins", nullptr, nullptr, &v,
			    sizeof(v), nullptr, 0);
}

KTEST(random_thread_mixes_harvested_samples)
{
	// Both pools are summed because a sample may land in either one. Other harvesting can add bits
	// too, hence the "at least" comparisons below.
	uint64_t before = random_state.pool[FAST].hash.bitcount +
			  random_state.pool[SLOW].hash.bitcount;
	u_int sample = 0x12345678;
	for (int i = 0; i < 4; i++)
		random_harvest(&sample, sizeof(sample), 1, 0, RANDOM_KEYBOARD);
	// The thread runs ten times a second.
	for (int i = 0; i < 20; i++) {
		uint64_t now = random_state.pool[FAST].hash.bitcount +
			       random_state.pool[SLOW].hash.bitcount;
		// Four samples of 24 bytes are 768 bits: from a sum of 1000, the loop ends at 1768 or
		// more.
		if (now >= before + 4 * 24 * 8)
			break;
		tsleep(&sample, 0, "ktrand", hz / 10 + 1);
	}
	uint64_t after = random_state.pool[FAST].hash.bitcount +
			 random_state.pool[SLOW].hash.bitcount;
	KT_CHECK(after >= before + 4 * 24 * 8); // 16 sample + 8 stamp bytes each
}

namespace {
// Shared by the test and its reader thread; the fields are volatile because the test polls them
// while the other thread writes.
struct blocked_read {
	u_char buf[16];
	volatile int error = -1;
	volatile int resid = -1;
	volatile int done = 0;
};

void blocked_reader(void *arg)
{
	auto *r = static_cast<blocked_read *>(arg);
	struct cdev *dev = devfs_find("random");
	struct iovec iov = {r->buf, sizeof(r->buf)};
	struct uio uio = {&iov, 1, 0, (int)sizeof(r->buf), UIO_SYSSPACE, UIO_READ,
			  curthread};
	r->error = dev->si_devsw->d_read(dev, &uio, 0);
	r->resid = uio.uio_resid;
	// Set after error and resid, so a test that sees done also finds the results filled in.
	r->done = 1;
	wakeup(r);
	kthread_exit(0);
}

int set_seeded(int v)
{
	return kernel_sysctlbyname(curthread, "kern.random.sys.seeded", nullptr,
				   nullptr, &v, sizeof(v), nullptr, 0);
}
} // namespace

// Not seeded: a non-blocking read is refused, a blocking one sleeps until
// a reseed, and so does one woken by setting the flag again.
KTEST(random_unseeded_reads_wait_for_a_reseed)
{
	struct cdev *dev = devfs_find("random");
	KT_REQUIRE(dev != nullptr);
	for (int how = 0; how < 2; how++) {
		KT_CHECK_EQ(set_seeded(0), 0);
		u_char b[8];
		struct iovec iov = {b, sizeof(b)};
		struct uio uio = {&iov, 1, 0, (int)sizeof(b), UIO_SYSSPACE, UIO_READ,
				  curthread};
		KT_CHECK_EQ(dev->si_devsw->d_read(dev, &uio, IO_NDELAY), EWOULDBLOCK);

		// Static, so the reader never writes into a stack frame that has gone. The initializers
		// therefore run only once, and each pass must reset the fields or the second would start
		// with done already 1.
		static blocked_read r;
		r.error = -1;
		r.resid = -1;
		r.done = 0;
		struct proc *p;
		KT_REQUIRE(kthread_create(blocked_reader, &r, &p, 0, 0, "ktrnd") == 0);
		// Gives the reader a fifth of a second to block; a read that returned early would wake
		// this sleep and fail the next check.
		tsleep(&r, PRI_MIN_KERN, "ktwait", hz / 5);
		KT_CHECK(!r.done);
		if (how == 0)
			random_yarrow_reseed();
		else
			KT_CHECK_EQ(set_seeded(1), 0);
		// A wakeup sent between the test of done and the sleep is lost, so each sleep is short and
		// done is read again, for about two seconds in all.
		for (int i = 0; i < 100 && !r.done; i++)
			tsleep(&r, PRI_MIN_KERN, "ktwait", hz / 50);
		KT_CHECK(r.done);
		KT_CHECK_EQ(r.error, 0);
		KT_CHECK_EQ(r.resid, 0);
	}
	KT_CHECK_EQ(random_systat.seeded, 1);
}
