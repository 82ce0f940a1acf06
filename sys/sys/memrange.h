#pragma once
// Memory-range attributes: one table of range descriptors behind the
// memory device's two range commands, kept by the driver that matches
// the processor (i686_mem.cc, k6_mem.cc).

#include "sys/types.h"

// The descriptor, also the record user programs exchange (28 bytes).
struct mem_range_desc {
	uint64_t mr_base;
	uint64_t mr_len;
	int mr_flags;
	char mr_owner[8];
};
static_assert(sizeof(struct mem_range_desc) == 28);
static_assert(__builtin_offsetof(struct mem_range_desc, mr_flags) == 16);
static_assert(__builtin_offsetof(struct mem_range_desc, mr_owner) == 20);

#define MDF_UNCACHEABLE 0x00000001
#define MDF_WRITECOMBINE 0x00000002
#define MDF_WRITETHROUGH 0x00000004
#define MDF_WRITEBACK 0x00000008
#define MDF_WRITEPROTECT 0x00000010
#define MDF_UNKNOWN 0x00000020
#define MDF_ATTRMASK 0x00ffffff
#define MDF_FIXBASE 0x01000000
#define MDF_FIXLEN 0x02000000
#define MDF_FIRMWARE 0x04000000
#define MDF_ACTIVE 0x08000000
#define MDF_BOGUS 0x10000000
#define MDF_FIXACTIVE 0x20000000
#define MDF_BUSY 0x40000000
#define MDF_FORCE 0x80000000

#define MEMRANGE_SET_UPDATE 0
#define MEMRANGE_SET_REMOVE 1

struct mem_range_softc;
struct mem_range_ops {
	void (*init)(struct mem_range_softc *sc);
	int (*set)(struct mem_range_softc *sc, struct mem_range_desc *mrd, int *arg);
	void (*initAP)(struct mem_range_softc *sc);
};

struct mem_range_softc {
	struct mem_range_ops *mr_op;
	int mr_cap;                 // MR686_FIXMTRR
	int mr_ndesc;
	struct mem_range_desc *mr_desc;
};
#define MR686_FIXMTRR 0x1

__BEGIN_DECLS
extern struct mem_range_softc mem_range_softc;
extern struct mem_range_ops i686_mrops, k6_mrops;
int mem_range_attr_get(struct mem_range_desc *mrd, int *arg);
int mem_range_attr_set(struct mem_range_desc *mrd, int *arg);
__END_DECLS

// The model-specific registers and the cache and interrupt steps around
// their writes: the processor's, or the host tests' register model.
#ifdef HOST_TEST
extern "C" uint64_t host_rdmsr(u_int msr);
extern "C" void host_wrmsr(u_int msr, uint64_t v);
static inline uint64_t mr_rdmsr(u_int msr) { return host_rdmsr(msr); }
static inline void mr_wrmsr(u_int msr, uint64_t v) { host_wrmsr(msr, v); }
static inline void mr_wbinvd(void) {}
static inline register_t mr_intr_disable(void) { return 0; }
static inline void mr_intr_restore(register_t) {}
#else
#include "i386/include/cpufunc.h"
static inline uint64_t mr_rdmsr(u_int msr) { return rdmsr(msr); }
static inline void mr_wrmsr(u_int msr, uint64_t v) { wrmsr(msr, v); }
static inline void mr_wbinvd(void) { wbinvd(); }
static inline register_t mr_intr_disable(void) { return intr_disable(); }
static inline void mr_intr_restore(register_t ef) { intr_restore(ef); }
#endif
