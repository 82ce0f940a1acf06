// The data sink "null" and the zero source "zero". Reads of "zero" come
// from one zero-filled page held by the module.

#include "sys/conf.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/kerneldump.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "sys/uio.h"

#define ZERO_MINOR 12
#define NULL_MINOR 2
#define ZBUF_SIZE 4096

static struct cdev *null_dev;
static struct cdev *zero_dev;
static void *zbuf;

extern "C" {
d_write_t null_write;
d_ioctl_t null_ioctl;
d_read_t zero_read;
int null_modevent(module_t mod, int type, void *data);
}

// A read of "null" finds the end at once.
static int null_read(struct cdev *, struct uio *, int)
{
	return 0;
}

static struct cdevsw null_cdevsw = {
	.d_version = D_VERSION,
	.d_flags = 0,
	.d_name = "null",
	.d_read = null_read,
	.d_write = null_write,
	.d_ioctl = null_ioctl,
};

// D_MMAP_ANON makes a mapping of this device ordinary anonymous memory, so zbuf is not what a
// mapping shows.
static struct cdevsw zero_cdevsw = {
	.d_version = D_VERSION,
	.d_flags = D_MMAP_ANON,
	.d_name = "zero",
	.d_read = zero_read,
	.d_write = null_write,
};

extern "C" int null_write(struct cdev *, struct uio *uio, int)
{
	// Clearing the residual reports the full length as written. No byte is copied, so the caller's
	// buffer is not even touched.
	uio->uio_resid = 0;
	return 0;
}

extern "C" int null_ioctl(struct cdev *, u_long cmd, caddr_t, int, struct thread *td)
{
	if (cmd != DIOCSKERNELDUMP)
		return ENOIOCTL;
	// Choosing "null" as the dump device turns kernel dumps off, so it takes superuser rights.
	int error = suser(td);
	if (error != 0)
		return error;
	return set_dumper(nullptr);
}

extern "C" int zero_read(struct cdev *, struct uio *uio, int)
{
	int error = 0;

	while (uio->uio_resid > 0 && error == 0) {
		// uiomove lowers uio_resid, which drives the loop: a read of 10000 bytes goes out as 4096,
		// 4096 and 1808.
		int c = uio->uio_resid < ZBUF_SIZE ? uio->uio_resid : ZBUF_SIZE;
		error = uiomove(zbuf, c, uio);
	}
	return error;
}

extern "C" int null_modevent(module_t, int type, void *)
{
	switch (type) {
	case MOD_LOAD:
		if (bootverbose)
			printf("null: <null device, zero device>\n");
		// The page has to exist before make_dev, since a read of "zero" can arrive as soon as its
		// node does.
		zbuf = malloc(ZBUF_SIZE, M_TEMP, M_WAITOK | M_ZERO);
		null_dev = make_dev(&null_cdevsw, NULL_MINOR, 0, 0, 0666, "null");
		zero_dev = make_dev(&zero_cdevsw, ZERO_MINOR, 0, 0, 0666, "zero");
		break;
	case MOD_UNLOAD:
		// Both nodes go before the page is freed, so no read can still be copying from it.
		destroy_dev(null_dev);
		destroy_dev(zero_dev);
		free(zbuf, M_TEMP);
		break;
	case MOD_SHUTDOWN:
		break;
	default:
		return EOPNOTSUPP;
	}
	return 0;
}

static moduledata_t null_mod = {"null", null_modevent, nullptr};
DECLARE_MODULE(null, null_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
