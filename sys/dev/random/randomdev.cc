// The entropy device nodes "random" and "urandom" (one device and an
// alias, both alike): reads through the chosen back-end, writes mixed in
// as samples, and the module "random" that chooses the back-end.

#include "dev/random/randomdev.h"

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Reads, writes and reseeds pass through the function pointers in random_systat. Loading the
// module fills that record, starts the back-end and only then creates the nodes, so the pointers
// are set before a caller can reach them. Data travels through a temporary kernel buffer in
// chunks. The read, close and poll entries share the record's seeded flag with the back-end, which
// decides whether a reader has to wait.
#define RANDOM_MINOR 0

extern "C" {

static struct cdev *random_dev;

static int random_read(struct cdev *dev __unused, struct uio *uio, int flag)
{
	int error = 0;
	// The wait comes before the buffer is allocated, so an interrupted or non-blocking caller
	// leaves with nothing to free. A back-end without a block function does not make readers wait.
	if (!random_systat.seeded && random_systat.block != nullptr)
		error = (*random_systat.block)(flag);
	if (error != 0)
		return error;
	void *buf = malloc(RANDOM_DEVICE_BUFSIZE, M_TEMP, M_WAITOK);
	// The back-end may deliver less than asked; ask again until done.
	while (uio->uio_resid > 0 && error == 0) {
		// A read of 10000 bytes asks for 4096, 4096 and then 1808.
		int c = uio->uio_resid < RANDOM_DEVICE_BUFSIZE ? (int)uio->uio_resid
							      : RANDOM_DEVICE_BUFSIZE;
		c = (*random_systat.read)(buf, c);
		// Zero or less ends the read early with error still 0, so the caller sees a short count.
		if (c <= 0)
			break;
		error = uiomove(buf, c, uio);
	}
	free(buf, M_TEMP);
	return error;
}

static int random_write(struct cdev *dev __unused, struct uio *uio, int flag __unused)
{
	int error = 0;
	void *buf = malloc(RANDOM_DEVICE_BUFSIZE, M_TEMP, M_WAITOK);
	while (uio->uio_resid > 0) {
		int c = uio->uio_resid < RANDOM_DEVICE_BUFSIZE ? (int)uio->uio_resid
							      : RANDOM_DEVICE_BUFSIZE;
		error = uiomove(buf, c, uio);
		if (error != 0)
			break;
		(*random_systat.write)(buf, c);
	}
	free(buf, M_TEMP);
	return error;
}

static int random_close(struct cdev *dev __unused, int flags, int fmt __unused,
			struct thread *td)
{
	// A privileged writer's close reseeds and reopens a blocked device.
	if ((flags & FWRITE) && suser(td) == 0 &&
	    securelevel_gt(td != nullptr ? td->td_ucred : nullptr, 0) == 0) {
		(*random_systat.reseed)();
		random_systat.seeded = 1;
		// With no buffer and a length of 0, this call only forces the arc4 generator to reseed
		// itself from the fresh state.
		arc4rand(nullptr, 0, 1);
	}
	return 0;
}

static int random_ioctl(struct cdev *dev __unused, u_long cmd, caddr_t addr __unused,
			int flags __unused, struct thread *td __unused)
{
	// Both requests succeed without storing anything: random_read gets the non-blocking choice in
	// flag on each call.
	switch (cmd) {
	case FIONBIO:
	case FIOASYNC:
		return 0;
	default:
		return ENOTTY;
	}
}

static int random_poll(struct cdev *dev __unused, int events, struct thread *td)
{
	int revents = 0;
	if (events & (POLLIN | POLLRDNORM)) {
		if (random_systat.seeded)
			revents = events & (POLLIN | POLLRDNORM);
		else if (random_systat.poll != nullptr)
			revents = (*random_systat.poll)(events, td);
	}
	return revents;
}

static struct cdevsw random_cdevsw = {
    D_VERSION, D_NEEDGIANT, "random", nullptr, nullptr, random_close,
    random_read, random_write, random_ioctl, random_poll, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, {}, {}, 0, nullptr};

int random_modevent(module_t mod __unused, int type, void *data __unused)
{
	switch (type) {
	case MOD_LOAD:
		random_ident_hardware(&random_systat);
		(*random_systat.init)();
		if (bootverbose)
			printf("random: <entropy source, %s>\n", random_systat.ident);
		random_dev = make_dev(&random_cdevsw, RANDOM_MINOR, 0, 0, 0666,
				      "random");
		make_dev_alias(random_dev, "urandom");
		return 0;
	case MOD_UNLOAD:
		(*random_systat.deinit)();
		destroy_dev(random_dev);
		random_dev = nullptr;
		return 0;
	case MOD_SHUTDOWN:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

} // extern "C"

static moduledata_t random_mod = {"random", random_modevent, nullptr};
DECLARE_MODULE(random, random_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
