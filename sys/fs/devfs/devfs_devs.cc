// The device file system's node storage. Until the file system itself
// exists, named nodes are kept on one list that devfs_find searches.

#include "sys/conf.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_CDEVP, "DEVFS1", "DEVFS cdev_priv storage");

struct cdev_priv {
	struct cdev cdp_c;
	TAILQ_ENTRY(cdev_priv) cdp_list; // named nodes
	int cdp_named;
};

static TAILQ_HEAD(, cdev_priv) cdevp_list = TAILQ_HEAD_INITIALIZER(cdevp_list);

extern "C" struct cdev *devfs_alloc(void)
{
	struct cdev_priv *cdp = (struct cdev_priv *)malloc(
	    sizeof(*cdp), M_CDEVP, M_WAITOK | M_ZERO);
	if (cdp == nullptr)
		panic("devfs_alloc: out of memory");
	struct cdev *dev = &cdp->cdp_c;
	dev->si_priv = cdp;
	dev->si_name = dev->__si_namebuf;
	LIST_INIT(&dev->si_children);
	return dev;
}

extern "C" void devfs_free(struct cdev *dev)
{
	struct cdev_priv *cdp = dev->si_priv;
	if (cdp->cdp_named)
		TAILQ_REMOVE(&cdevp_list, cdp, cdp_list);
	free(cdp, M_CDEVP);
}

// devmtx held.
extern "C" void devfs_create(struct cdev *dev)
{
	struct cdev_priv *cdp = dev->si_priv;
	if (!cdp->cdp_named) {
		TAILQ_INSERT_TAIL(&cdevp_list, cdp, cdp_list);
		cdp->cdp_named = 1;
	}
}

// devmtx held.
extern "C" void devfs_destroy(struct cdev *dev)
{
	struct cdev_priv *cdp = dev->si_priv;
	if (cdp->cdp_named) {
		TAILQ_REMOVE(&cdevp_list, cdp, cdp_list);
		cdp->cdp_named = 0;
	}
}

extern "C" struct cdev *devfs_lookup(const char *name)
{
	struct cdev_priv *cdp;
	TAILQ_FOREACH(cdp, &cdevp_list, cdp_list) {
		if (strcmp(cdp->cdp_c.si_name, name) == 0)
			return &cdp->cdp_c;
	}
	return nullptr;
}

extern "C" struct cdev *devfs_find(const char *name)
{
	dev_lock();
	struct cdev *found = devfs_lookup(name);
	dev_unlock();
	return found;
}
