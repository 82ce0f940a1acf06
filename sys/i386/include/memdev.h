#pragma once
// The memory nodes: the module makes them and checks opens; reads,
// writes, mappings and ioctls are the machine's.

#include "sys/types.h"
#include "sys/conf.h"

#define CDEV_MINOR_MEM 0
#define CDEV_MINOR_KMEM 1
#define CDEV_MINOR_IO 14

// Memory-range commands: a 12-byte argument.
struct mem_range_desc;
struct mem_range_op {
	struct mem_range_desc *mo_desc;
	int mo_arg[2];
};
static_assert(sizeof(void *) != 4 || sizeof(struct mem_range_op) == 12);
#define MEMRANGE_GET 0xc00c6d32u
#define MEMRANGE_SET 0x800c6d33u

__BEGIN_DECLS
d_open_t memopen;
d_read_t memrw;
d_ioctl_t memioctl;
d_mmap_t memmmap;
void dev_mem_md_init(void);
bool trusted_executable(struct thread *td);
d_open_t ioopen;
d_close_t ioclose;
__END_DECLS
