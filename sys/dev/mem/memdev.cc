// The module "mem": the physical and kernel memory nodes "mem" and
// "kmem", and who may open them for writing.

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "i386/include/memdev.h"

static struct cdev *memdev, *kmemdev;

extern "C" int mem_modevent(module_t mod, int type, void *data);

static struct cdevsw mem_cdevsw = {
	.d_version = D_VERSION,
	.d_flags = D_MEM | D_NEEDGIANT,
	.d_name = "mem",
	.d_open = memopen,
	.d_read = memrw,
	.d_write = memrw,
	.d_ioctl = memioctl,
	.d_mmap = memmmap,
};

extern "C" int memopen(struct cdev *dev, int flags, int, struct thread *td)
{
	if (!(flags & FWRITE))
		return 0;
	if (dev2unit(dev) == CDEV_MINOR_MEM && trusted_executable(td))
		return 0;
	return securelevel_gt(td->td_ucred, 0);
}

extern "C" int mem_modevent(module_t, int type, void *)
{
	switch (type) {
	case MOD_LOAD:
		if (bootverbose)
			printf("mem: <memory>\n");
		dev_mem_md_init();
		memdev = make_dev(&mem_cdevsw, CDEV_MINOR_MEM, 0, 2, 0640, "mem");
		kmemdev = make_dev(&mem_cdevsw, CDEV_MINOR_KMEM, 0, 2, 0640, "kmem");
		return 0;
	case MOD_UNLOAD:
		destroy_dev(memdev);
		destroy_dev(kmemdev);
		return 0;
	case MOD_SHUTDOWN:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t mem_mod = {"mem", mem_modevent, nullptr};
DECLARE_MODULE(mem, mem_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
