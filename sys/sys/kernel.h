/*
 * Collects start-up work from all over the kernel and runs it in a fixed order. SYSINIT builds a
 * static record and places it in a linker set, so a source file adds a step without any central
 * table naming it; steps are ordered by stage, then by position within the stage. The static
 * tunable macros are built on the same mechanism: each makes a typed record plus a SYSINIT step
 * that fills the variable at SI_SUB_TUNABLES. Configuration hooks cover work that has to wait
 * until interrupts arrive.
 */
#pragma once
// Start-up steps (sysinit) and the globals every subsystem reads.

#include "sys/types.h"
#include "sys/linker_set.h"

// Start-up stages, in the order they run.
enum sysinit_sub_id : uint32_t {
	SI_SUB_DUMMY = 0x0000000,       // placeholder, never run
	SI_SUB_DONE = 0x0000001,        // already ran
	// Only the two markers above have lower values, so steps at every later stage find their
	// tunable variables already filled.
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
	// One above SI_SUB_INTR, so no other stage can ever be slotted between the two.
	SI_SUB_SOFTINTR = 0x2800001,
	SI_SUB_ACL = 0x2900000,
	SI_SUB_DEVFS = 0x2f00000,
	SI_SUB_DRIVERS = 0x3100000,
	SI_SUB_CONFIGURE = 0x3800000,
	SI_SUB_VFS = 0x4000000,
	SI_SUB_CLOCKS = 0x4800000,
	SI_SUB_P1003_1B = 0x6e00000,
	SI_SUB_EXEC = 0x7400000,       // image activators and ELF brands
	SI_SUB_PROTO_DOMAIN = 0x8800000,
	SI_SUB_PROTO_IFATTACHDOMAIN = 0x8800001,
	SI_SUB_INT_CONFIG_HOOKS = 0xa800000,
	SI_SUB_INTRINSIC_POST = 0xd000000,
	SI_SUB_KTHREAD_INIT = 0xe000000,
	SI_SUB_KTHREAD_IDLE = 0xe400000, // first kernel daemons
	SI_SUB_KTHREAD_VM = 0xe800000,   // vm daemon, page zeroing
	SI_SUB_SMP = 0xf000000,
	SI_SUB_KTEST = 0xff00000,       // test kernels only: run the kernel tests
	SI_SUB_RUN_SCHEDULER = 0xfffffff,
};

// Position within one stage. The gaps leave room for offsets: SI_ORDER_MIDDLE + 1 is 0x1000001,
// after the middle steps yet still before SI_ORDER_ANY.
enum sysinit_elem_order : uint32_t {
	SI_ORDER_FIRST = 0x0000000,
	SI_ORDER_SECOND = 0x0000001,
	SI_ORDER_THIRD = 0x0000002,
	SI_ORDER_MIDDLE = 0x1000000,
	SI_ORDER_ANY = 0xfffffff,
};

typedef void (*sysinit_cfunc_t)(const void *);

struct sysinit {
	// SI_SUB_DONE in this field marks a step that has run, so the record has to stay writable.
	uint32_t subsystem;
	uint32_t order;
	sysinit_cfunc_t func;
	const void *udata;
};
// Four 4-byte members. With 8-byte pointers the size would be 24, so this header compiles only for
// 32-bit targets.
static_assert(sizeof(struct sysinit) == 16);

// The uniquifier becomes part of a static variable's name, so it must be unique within a source
// file. The cast on ident lets a step take a small integer as well as a pointer.
#define SYSINIT(uniquifier, subsystem, order, func, ident)                      \
	static struct sysinit uniquifier##_sys_init = {                         \
	    subsystem, order, (sysinit_cfunc_t)(void (*)(void *))(func),        \
	    (const void *)(ident)};                                             \
	DATA_SET(sysinit_set, uniquifier##_sys_init)

// Same record type, but filed in sysuninit_set, which keeps tear-down steps apart from the
// start-up ones.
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
// At hz 100 a tick lasts 1000000 / 100 = 10000 microseconds, which is what tick below has to hold.
extern int hz;              // clock ticks per second
// After 2147483647 comes a negative value, so order two readings by their difference, not by
// comparing them directly.
extern int ticks;           // hardclock calls so far (wraps)
extern char kernelname[1024];
extern char version[];
extern char copyright[];

// These point to record pointers, so sorting moves the pointers and leaves the records in place.
extern struct sysinit **sysinit, **sysinit_end;
extern struct sysinit **newsysinit, **newsysinit_end;

void mi_startup(void) __dead2;
void sysinit_add(struct sysinit **set, struct sysinit **set_end);
void sysinit_sort(struct sysinit **begin, struct sysinit **end);
void print_caddr_t(void *data);
void set_boot_verbose(void *data);
__END_DECLS

// Boot-time parameters (subr_param).
__BEGIN_DECLS
extern int tick;               // microseconds per tick
extern int maxswzone;
extern int maxbcache;
extern u_long maxtsiz;
extern u_long dfldsiz;
extern u_long maxdsiz;
extern u_long dflssiz;
extern u_long maxssiz;
extern u_long sgrowsiz;
extern int maxusers;
extern int maxproc;
extern int maxprocperuid;
extern int maxfiles;
extern int maxfilesperproc;
extern int nbuf;
extern int ncallout;
extern int lockable_mem_ratio;
extern int maxpipekva;

// Settings of the init program (init_main).
extern char init_path[1024];
extern char init_chroot_path[1024];
extern int init_shutdown_timeout;
extern int init_rc_complete;

// The split follows the inputs: the second step needs the physical page count and the third the
// kernel memory page count, so neither can run before its figure is known.
void init_param1(void);
void init_param2(long physpages);
void init_param3(long kmempages);
__END_DECLS

// Tunables: boot-time settings copied from the loader's environment into
// kernel variables at SI_SUB_TUNABLES. Numbers take a k, m, g or t suffix.
struct tunable_int {
	const char *path;
	// Typed per kind, so a variable of the wrong width is rejected when the record is initialised;
	// the void pointer given to the init function could not catch that.
	int *var;
};
struct tunable_long {
	const char *path;
	long *var;
};
struct tunable_ulong {
	const char *path;
	u_long *var;
};
struct tunable_str {
	const char *path;
	char *var;
	// Capacity of var in bytes. Sizeof gives the right figure for an array such as init_path
	// (1024), but only the pointer's size for a char pointer.
	int size;
};

// __TUNABLE pastes the kind into both the struct and the function name, so a new kind needs a
// matching pair, as tunable_ulong has tunable_ulong_init.
__BEGIN_DECLS
void tunable_int_init(void *data);
void tunable_long_init(void *data);
void tunable_ulong_init(void *data);
void tunable_str_init(void *data);
int getenv_int(const char *name, int *data);
int getenv_long(const char *name, long *data);
int getenv_ulong(const char *name, u_long *data);
int getenv_quad(const char *name, quad_t *data);
int tunable_fetch_range(const char *name, quad_t *val, quad_t lo, quad_t hi);
int getenv_string(const char *name, char *data, int size);
__END_DECLS

#define __TUNABLE(kind, n, path, var, ...)                                     \
	static struct tunable_##kind __tunable_##kind##_##n = {                \
	    (path), (var), ##__VA_ARGS__};                                     \
	SYSINIT(__tunable_##kind##_init_##n, SI_SUB_TUNABLES, SI_ORDER_MIDDLE, \
		tunable_##kind##_init, &__tunable_##kind##_##n)
#define _TUNABLE(kind, n, path, var, ...) __TUNABLE(kind, n, path, var, ##__VA_ARGS__)

#define TUNABLE_INT(path, var) _TUNABLE(int, __COUNTER__, path, var)
#define TUNABLE_LONG(path, var) _TUNABLE(long, __COUNTER__, path, var)
#define TUNABLE_ULONG(path, var) _TUNABLE(ulong, __COUNTER__, path, var)
#define TUNABLE_STR(path, var, size) _TUNABLE(str, __COUNTER__, path, var, size)

// Through the table's range checks (subr_tunable).
__BEGIN_DECLS
int tunable_int_fetch(const char *name, int *var);
// The FETCH macros call these on the spot instead of registering a start-up step.
int tunable_long_fetch(const char *name, long *var);
int tunable_ulong_fetch(const char *name, u_long *var);
int tunable_quad_fetch(const char *name, quad_t *var);
int tunable_str_fetch(const char *name, char *var, int size);
char *tunable_getenv(const char *name);
__END_DECLS
#define TUNABLE_INT_FETCH(path, var) tunable_int_fetch((path), (var))
#define TUNABLE_LONG_FETCH(path, var) tunable_long_fetch((path), (var))
#define TUNABLE_ULONG_FETCH(path, var) tunable_ulong_fetch((path), (var))
#define TUNABLE_QUAD_FETCH(path, var) tunable_quad_fetch((path), (var))
#define TUNABLE_STR_FETCH(path, var, size) tunable_str_fetch((path), (var), (size))

// Interrupt-driven configuration hooks: attach work that needs interrupts
// runs once they are delivered; start-up waits until every hook is gone.
#include "sys/queue.h"
struct intr_config_hook {
	// The list links live inside the caller's record, so it must stay allocated from establish
	// until disestablish.
	TAILQ_ENTRY(intr_config_hook) ich_links;
	// The work started here has to end in config_intrhook_disestablish, possibly later from
	// another context; a hook left on the list holds up start-up.
	void (*ich_func)(void *arg);
	void *ich_arg;
};
static_assert(sizeof(void *) != 4 || sizeof(struct intr_config_hook) == 16);

__BEGIN_DECLS
int config_intrhook_establish(struct intr_config_hook *hook);
void config_intrhook_disestablish(struct intr_config_hook *hook);
void run_interrupt_driven_config_hooks(void *dummy);
__END_DECLS
