#pragma once
// The entropy device: the back-end record the device nodes call through,
// and the two back-ends that can fill it.

#include "sys/types.h"
#include "sys/selinfo.h"

struct thread;

typedef void random_init_func_t(void);
typedef void random_deinit_func_t(void);
typedef int random_block_func_t(int flag);
typedef int random_read_func_t(void *buf, int count);
typedef void random_write_func_t(void *buf, int count);
typedef int random_poll_func_t(int events, struct thread *td);
typedef void random_reseed_func_t(void);

struct random_adaptor {
	struct selinfo rsel;
	const char *ident;
	int seeded;
	random_init_func_t *init;
	random_deinit_func_t *deinit;
	random_block_func_t *block;
	random_read_func_t *read;
	random_write_func_t *write;
	random_poll_func_t *poll;
	random_reseed_func_t *reseed;
};

// The device's buffer for reads and writes.
#define RANDOM_DEVICE_BUFSIZE 4096

__BEGIN_DECLS
// The live back-end, a copy of one of the two below.
extern struct random_adaptor random_systat;
extern struct random_adaptor random_yarrow;
extern struct random_adaptor random_nehemiah;

void random_ident_hardware(struct random_adaptor *adaptor);
void random_null_func(void);
// Whether the processor's generator may serve: class 586 or later,
// stepping above 2, the Centaur leaves up to exactly 0xC0000001 and the
// generator present and enabled.
int random_hw_rng_usable(int cpuclass, void (*cpuid)(u_int leaf, u_int *regs));
int random_modevent(struct module *mod, int type, void *data);
__END_DECLS
