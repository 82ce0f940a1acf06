// The machine layer's part of dumps: for now the record of an orderly
// shutdown on the dump device. The memory dump writers arrive later;
// until then a dump request answers ENXIO (kern_shutdown).

#include "sys/errno.h"
#include "sys/kerneldump.h"
#include "sys/systm.h"

static struct kerneldumpheader kdh;

// The header goes into the last 512 bytes of the dump area, between the
// device's start and end notifications.
extern "C" void mark_shutdown_x86(struct dumperinfo *di, uint32_t archver)
{
	if (di == nullptr || di->dumper == nullptr) {
		printf("Normal shutdown (no dump device defined)\n");
		return;
	}
	mkdumpheader(&kdh, archver, 0, di->blocksize, KERNELDUMPMAGIC_SHUTDOWN, 0);
	int error = di->dumper(di->priv, nullptr, 0, 0, 0);
	if (error == 0)
		error = di->dumper(di->priv, &kdh, 0,
				   di->mediaoffset + di->mediasize - sizeof(kdh),
				   sizeof(kdh));
	if (error == 0)
		error = di->dumper(di->priv, nullptr, 0, 0, 0);
	if (error == 0) {
		printf("recorded reboot as normal shutdown\n");
		return;
	}
	switch (error) {
	case EINTR: printf("aborted from console\n"); break;
	case EIO: printf("i/o error\n"); break;
	case ENXIO: printf("device bad\n"); break;
	case EFAULT: printf("device not ready\n"); break;
	case EINVAL: printf("area improper\n"); break;
	}
	printf("Could not write reboot record!\n");
}

extern "C" void mark_shutdown(struct dumperinfo *di)
{
	mark_shutdown_x86(di, KERNELDUMP_I386_VERSION);
}
