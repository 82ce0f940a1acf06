// The AMD K6 memory-range register: two ranges, one per 32-bit half of
// one register, each write-combining and/or uncacheable.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/memrange.h"
#include "sys/systm.h"
#include "i386/include/md_var.h"

// Drives the K6's two memory-type ranges behind the generic memory-range interface. On a CPU that
// passes the vendor, family, model and stepping tests, start-up only installs the operations in
// mem_range_softc. The init operation decodes the register into a two-entry table, and the set
// operation changes a table entry and the matching register half together. A table index is also
// the number of the register half, so an entry cannot move to another slot without rewriting the
// register.
MALLOC_DECLARE(M_MEMDESC);

#define UWCCR 0xc0000085
// Mask bit 0 stands for address bit 17, which is why bases and lengths come in units of 128 KB.
#define K6_REG_GET(reg, addr, mask, wc, uc)                                    \
	do {                                                                   \
		(addr) = (reg) & 0xfffe0000;                                   \
		(mask) = ((reg) & 0x1fffc) >> 2;                               \
		(wc) = ((reg) & 0x2) >> 1;                                     \
		(uc) = (reg) & 0x1;                                            \
	} while (0)

extern "C" void k6_mem_drvinit(void *);

namespace {
uint32_t k6_half(int d)
{
	return (uint32_t)(mr_rdmsr(UWCCR) >> (32 * d));
}

// Replaces one half of the register, between cache write-backs.
void k6_write_half(int d, uint32_t half)
{
	register_t ef = mr_intr_disable();
	mr_wbinvd();
	uint64_t reg = mr_rdmsr(UWCCR);
	// The wrmsr below replaces all 64 bits, so the other range has to be carried over from the
	// value just read.
	reg &= ~(0xffffffffULL << (32 * d));
	reg |= (uint64_t)half << (32 * d);
	mr_wrmsr(UWCCR, reg);
	mr_wbinvd();
	mr_intr_restore(ef);
}

int ffs32(uint32_t v)
{
	for (int i = 0; i < 32; i++)
		if (v & (1u << i))
			return i + 1;
	return 0;
}

void k6_mrinit(struct mem_range_softc *sc)
{
	sc->mr_cap = 0;
	sc->mr_ndesc = 2;
	sc->mr_desc = (struct mem_range_desc *)malloc(
	    (size_t)sc->mr_ndesc * sizeof(struct mem_range_desc), M_MEMDESC, M_NOWAIT | M_ZERO);
	if (sc->mr_desc == nullptr)
		panic("k6_mrinit: malloc returns NULL");
	for (int d = 0; d < sc->mr_ndesc; d++) {
		uint32_t addr, mask, wc, uc, half = k6_half(d);
		K6_REG_GET(half, addr, mask, wc, uc);
		struct mem_range_desc *md = &sc->mr_desc[d];
		md->mr_base = addr;
		// The lowest set mask bit gives the size: for mask 0x7ff8, ffs32 returns 4 and the length
		// is 0x20000 << 3, or 1 MB. A zero mask becomes length 0, which k6_mrset takes as a free
		// slot.
		md->mr_len = mask != 0 ? 0x20000ULL << (ffs32(mask) - 1) : 0;
		md->mr_flags = (wc ? MDF_WRITECOMBINE : 0) | (uc ? MDF_UNCACHEABLE : 0);
	}
	printf("K6-family MTRR support enabled (%d registers)\n", sc->mr_ndesc);
}

int k6_mrset(struct mem_range_softc *sc, struct mem_range_desc *desc, int *cmd)
{
	int d;

	switch (*cmd) {
	case MEMRANGE_SET_UPDATE: {
		uint64_t len = desc->mr_len;
		if ((desc->mr_base & 0x1ffff) != 0 || len < 0x20000 || (len & (len - 1)) != 0)
			return EINVAL;
		if (desc->mr_flags & 0x7ffffffc)
			return EOPNOTSUPP;
		int free_d = -1;
		for (d = 0; d < sc->mr_ndesc; d++) {
			if (sc->mr_desc[d].mr_base == desc->mr_base &&
			    sc->mr_desc[d].mr_len == desc->mr_len)
				return EEXIST;
			// The scan goes on after a free slot is found, so that a duplicate in the later slot
			// still returns EEXIST.
			if (free_d < 0 && sc->mr_desc[d].mr_len == 0)
				free_d = d;
		}
		if (free_d < 0)
			return ENOSPC;
		sc->mr_desc[free_d] = *desc;
		int log2len = ffs32((uint32_t)(len >> 17)) - 1; // len = 0x20000 << log2len
		uint32_t mask = 0;
		// Sets bits log2len to 14. For 1 MB, log2len is 3 and the mask is 0x7ff8, the value
		// k6_mrinit decodes back to 1 MB.
		for (int b = log2len; b < 15; b++)
			mask |= 1u << b;
		uint32_t half = ((uint32_t)desc->mr_base & 0xfffe0000) | (mask << 2) |
				((desc->mr_flags & MDF_WRITECOMBINE) ? 0x2 : 0) |
				((desc->mr_flags & MDF_UNCACHEABLE) ? 0x1 : 0);
		k6_write_half(free_d, half);
		return 0;
	}
	case MEMRANGE_SET_REMOVE:
		for (d = 0; d < sc->mr_ndesc; d++) {
			if (sc->mr_desc[d].mr_base == desc->mr_base &&
			    sc->mr_desc[d].mr_len == desc->mr_len)
				break;
		}
		if (d == sc->mr_ndesc)
			return ENOENT;
		memset(&sc->mr_desc[d], 0, sizeof(sc->mr_desc[d]));
		k6_write_half(d, 0);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}
} // namespace

struct mem_range_ops k6_mrops = {k6_mrinit, k6_mrset, nullptr};

extern "C" void k6_mem_drvinit(void *)
{
	if (strcmp(cpu_vendor, "AuthenticAMD") != 0)
		return;
	if ((cpu_id & 0xf00) != 0x500)
		return;
	u_int model = (cpu_id & 0xf0) >> 4, step = cpu_id & 0xf;
	// With family 5, a cpu_id of 0x58c (model 8, stepping 12) passes and 0x580 does not; from
	// model 9 on the stepping is ignored.
	if (model < 8 || (model == 8 && step < 8))
		return;
	mem_range_softc.mr_op = &k6_mrops;
}
SYSINIT(k6memdev, SI_SUB_DRIVERS, SI_ORDER_FIRST, k6_mem_drvinit, nullptr);
