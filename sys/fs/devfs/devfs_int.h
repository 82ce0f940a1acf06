#pragma once
// The device registry: every cdev lives in one block with the device file
// system's private part, and every named one is listed in cdevp_list.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/conf.h"

struct devfs_dirent;
struct unrhdr;

#define CDEVP_ACTIVE 0x0001 // the device is live

struct cdev_priv {
	struct cdev cdp_c;                 // first: cdev and block share an address
	TAILQ_ENTRY(cdev_priv) list_link;  // in cdevp_list, appended at the tail
	uint32_t inode;                    // devfs inode number, 0 while none
	uint32_t flags;                    // CDEVP_*
	uint32_t in_use;                   // mounts holding an entry + revokes
	uint32_t max_dirent;               // highest mount index dirents holds
	struct devfs_dirent **dirents;     // the entry in each mount, by index
	struct devfs_dirent *dirent0;      // inline slot until dirents grows
};
static_assert(__builtin_offsetof(struct cdev_priv, cdp_c) == 0);

// cdev and its block are reached from each other without a lookup.
static inline struct cdev_priv *cdev2priv(struct cdev *dev)
{
	return (struct cdev_priv *)dev;
}

TAILQ_HEAD(cdev_priv_list, cdev_priv);

MALLOC_DECLARE(M_CDEVP);

__BEGIN_DECLS
// All under devmtx.
extern struct cdev_priv_list cdevp_list;
extern struct unrhdr *devfs_inos;
// Bumped under devmtx at every create and destroy; read without it.
extern volatile u_int devfs_generation;

void devfs_devs_init(void *unused);
// Drops devfs's own reference once no mount holds an entry (devmtx held;
// released on return when it unlisted the record, which it reports).
int devfs_unlist_unused(struct cdev_priv *cdp);
__END_DECLS
