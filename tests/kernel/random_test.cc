// The entropy device on the machine: the software back-end is the one
// QEMU's processor gets, its "yarrow" thread mixes harvested samples in,
// and the nodes serve reads and keep their parameters in range.

#include "dev/random/randomdev.h"
#include "dev/random/yarrow.h"
#include "sys/conf.h"
#include "sys/ktest.h"
#include "sys/proc.h"
#include "sys/random.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"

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
	KT_CHECK_EQ(got, 16);
	v = 10;
	kernel_sysctlbyname(curthread, "kern.random.yarrow.bins", nullptr, nullptr, &v,
			    sizeof(v), nullptr, 0);
}

KTEST(random_thread_mixes_harvested_samples)
{
	uint64_t before = random_state.pool[FAST].hash.bitcount +
			  random_state.pool[SLOW].hash.bitcount;
	u_int sample = 0x12345678;
	for (int i = 0; i < 4; i++)
		random_harvest(&sample, sizeof(sample), 1, 0, RANDOM_KEYBOARD);
	// The thread runs ten times a second.
	for (int i = 0; i < 20; i++) {
		uint64_t now = random_state.pool[FAST].hash.bitcount +
			       random_state.pool[SLOW].hash.bitcount;
		if (now >= before + 4 * 24 * 8)
			break;
		tsleep(&sample, 0, "ktrand", hz / 10 + 1);
	}
	uint64_t after = random_state.pool[FAST].hash.bitcount +
			 random_state.pool[SLOW].hash.bitcount;
	KT_CHECK(after >= before + 4 * 24 * 8); // 16 sample + 8 stamp bytes each
}
