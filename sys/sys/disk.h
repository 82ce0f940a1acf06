#pragma once
// Disks as block drivers register them with GEOM's disk class, and the
// disk ioctls of the device nodes.

#include "sys/types.h"
#include "sys/ioccom.h"
#include "sys/conf.h"

struct bio;
struct devstat;
struct g_geom;
struct thread;
struct disk;

typedef int disk_open_t(struct disk *);
typedef int disk_close_t(struct disk *);
typedef void disk_strategy_t(struct bio *bp);
typedef int disk_ioctl_t(struct disk *, u_long cmd, void *data, int fflag,
			 struct thread *td);

struct disk {
	// Kept by the class.
	struct g_geom *d_geom;
	struct devstat *d_devstat;
	int d_destroyed;

	// Filled by the driver.
	u_int d_flags;
	const char *d_name;
	u_int d_unit;
	void *d_spare0;
	void *d_spare1;
	disk_open_t *d_open;
	disk_close_t *d_close;
	disk_strategy_t *d_strategy;
	disk_ioctl_t *d_ioctl;
	dumper_t *d_dump;
	u_int d_sectorsize;
	off_t d_mediasize;
	u_int d_fwsectors;
	u_int d_fwheads;
	u_int d_maxsize;
	u_int d_stripeoffset;
	u_int d_stripesize;
	void *d_drv1;
};

// d_flags.
#define DISK_GIANT 0x1
#define DISK_OPEN 0x2
#define DISK_CAN_DELETE 0x4

#define DISK_VERSION_00 0x58561059
#define DISK_VERSION DISK_VERSION_00

// The kernel-dump attribute's request: the dump area on the provider.
struct g_kerneldump {
	off_t offset;
	off_t length;
};
static_assert(sizeof(struct g_kerneldump) == 16);

// Node ioctls.
#define DIOCGSECTORSIZE _IOR('d', 128, u_int)
#define DIOCGMEDIASIZE _IOR('d', 129, off_t)
#define DIOCGFWSECTORS _IOR('d', 130, u_int)
#define DIOCGFWHEADS _IOR('d', 131, u_int)
#define DIOCSKERNELDUMP _IOW('d', 133, u_int)
#define DIOCGFRONTSTUFF _IOR('d', 134, off_t)
static_assert(DIOCGSECTORSIZE == 0x40046480);
static_assert(DIOCGMEDIASIZE == 0x40086481);
static_assert(DIOCGFWSECTORS == 0x40046482);
static_assert(DIOCGFWHEADS == 0x40046483);
static_assert(DIOCSKERNELDUMP == 0x80046485);
static_assert(DIOCGFRONTSTUFF == 0x40086486);

__BEGIN_DECLS
struct disk *disk_alloc(void);
void disk_create(struct disk *disk, int version);
void disk_destroy(struct disk *disk);
void disk_gone(struct disk *disk);
__END_DECLS
