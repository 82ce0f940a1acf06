#pragma once
// Start-up steps (sysinit) and the globals every subsystem reads.

#include "sys/types.h"
#include "sys/linker_set.h"

// Start-up stages, in the order they run.
enum sysinit_sub_id : uint32_t {
	SI_SUB_DUMMY = 0x0000000,       // placeholder, never run
	SI_SUB_DONE = 0x0000001,        // already ran
	SI_SUB_TUNABLES = 0x0700000,
	SI_SUB_COPYRIGHT = 0x0800001,
	SI_SUB_SETTINGS = 0x0880000,
	SI_SUB_MTX_POOL_STATIC = 0x0900000,
	SI_SUB_VM = 0x1000000,
	SI_SUB_KMEM = 0x1800000,
	SI_SUB_KVM_RSRC = 0x1a00000,
	SI_SUB_MTX_POOL_DYNAMIC = 0x1ac0000,
	SI_SUB_LOCK = 0x1b00000,
	SI_SUB_EVENTHANDLER = 0x1c00000,
	SI_SUB_KLD = 0x2000000,
	SI_SUB_CPU = 0x2100000,
	SI_SUB_INTRINSIC = 0x2200000,
	SI_SUB_VM_CONF = 0x2300000,
	SI_SUB_RUN_QUEUE = 0x2400000,
	SI_SUB_CREATE_INIT = 0x2500000,
	SI_SUB_SCHED_IDLE = 0x2600000,
	SI_SUB_MBUF = 0x2700000,
	SI_SUB_INTR = 0x2800000,
	SI_SUB_SOFTINTR = 0x2800001,
	SI_SUB_DEVFS = 0x2f00000,
	SI_SUB_DRIVERS = 0x3100000,
	SI_SUB_CONFIGURE = 0x3800000,
	SI_SUB_VFS = 0x4000000,
	SI_SUB_CLOCKS = 0x4800000,
	SI_SUB_PROTO_DOMAIN = 0x8800000,
	SI_SUB_INT_CONFIG_HOOKS = 0xa800000,
	SI_SUB_INTRINSIC_POST = 0xd000000,
	SI_SUB_KTHREAD_INIT = 0xe000000,
	SI_SUB_KTHREAD_IDLE = 0xe400000, // first kernel daemons
	SI_SUB_SMP = 0xf000000,
	SI_SUB_KTEST = 0xff00000,       // test kernels only: run the kernel tests
	SI_SUB_RUN_SCHEDULER = 0xfffffff,
};

enum sysinit_elem_order : uint32_t {
	SI_ORDER_FIRST = 0x0000000,
	SI_ORDER_SECOND = 0x0000001,
	SI_ORDER_THIRD = 0x0000002,
	SI_ORDER_MIDDLE = 0x1000000,
	SI_ORDER_ANY = 0xfffffff,
};

typedef void (*sysinit_cfunc_t)(const void *);

struct sysinit {
	uint32_t subsystem;
	uint32_t order;
	sysinit_cfunc_t func;
	const void *udata;
};
static_assert(sizeof(struct sysinit) == 16);

#define SYSINIT(uniquifier, subsystem, order, func, ident)                      \
	static struct sysinit uniquifier##_sys_init = {                         \
	    subsystem, order, (sysinit_cfunc_t)(void (*)(void *))(func),        \
	    (const void *)(ident)};                                             \
	DATA_SET(sysinit_set, uniquifier##_sys_init)

#define SYSUNINIT(uniquifier, subsystem, order, func, ident)                    \
	static struct sysinit uniquifier##_sys_uninit = {                       \
	    subsystem, order, (sysinit_cfunc_t)(void (*)(void *))(func),        \
	    (const void *)(ident)};                                             \
	DATA_SET(sysuninit_set, uniquifier##_sys_uninit)

__BEGIN_DECLS
extern int bootverbose;
extern int boothowto;
extern int bootdev;
extern int cold;
extern char kernelname[1024];
extern char version[];
extern char copyright[];

extern struct sysinit **sysinit, **sysinit_end;
extern struct sysinit **newsysinit, **newsysinit_end;

void mi_startup(void) __dead2;
void sysinit_add(struct sysinit **set, struct sysinit **set_end);
void sysinit_sort(struct sysinit **begin, struct sysinit **end);
void print_caddr_t(void *data);
void set_boot_verbose(void *data);
__END_DECLS
