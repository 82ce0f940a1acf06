// Pentium Pro-style memory type range registers: 88 fixed ranges below
// 1 MB and the variable base/mask pairs, kept as one descriptor table.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/memrange.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "i386/include/md_var.h"
#include "i386/include/specialreg.h"

// Keeps a table of memory ranges and their cache attributes in step with the CPU's range
// registers. The driver hook only registers the operations; the init operation then builds the
// table and reads the registers into it. A change is checked and made in the table, written to the
// registers as a whole, and read back. The table holds the fixed ranges first, if they are in use,
// and then one entry per variable pair, and the search, load and store code depends on that order.
MALLOC_DEFINE(M_MEMDESC, "memdesc", "memory range descriptors");

#define MSR_MTRRcap 0x0fe
#define MSR_MTRRdefType 0x2ff
// One register holds eight fixed ranges, a byte each: one register for the 64 KB ranges, two for
// the 16 KB ranges and eight for the 4 KB ranges.
#define MSR_MTRR64kBase 0x250
#define MSR_MTRR16kBase 0x258
#define MSR_MTRR4kBase 0x268
#define MSR_MTRRVarBase 0x200
#define MTRR_CAP_VCNT 0xff
#define MTRR_CAP_FIXED 0x100
#define MTRR_DEF_FIXED 0x400
#define MTRR_DEF_ENABLE 0x800
#define MTRR_PHYSMASK_VALID 0x800
// Bits 12 to 35: page-aligned addresses in a 36-bit physical space.
#define MTRR_ADDR 0x0000000ffffff000ULL

#define FIX64K 8
#define FIX16K 16
#define FIX4K 64
#define NFIXED (FIX64K + FIX16K + FIX4K)
#define FIXFLAGS (MDF_FIXBASE | MDF_FIXLEN | MDF_FIXACTIVE)

extern "C" {
int mtrrs_disabled;
// Read once by i686_mrinit; i686_mrAPinit later loads mtrrdef into the other processors.
uint64_t mtrrcap, mtrrdef;
void i686_mem_drvinit(void *);
}
TUNABLE_INT("machdep.disable_mtrrs", &mtrrs_disabled);
SYSCTL_INT(_machdep, OID_AUTO, disable_mtrrs, CTLFLAG_RDTUN, &mtrrs_disabled, 0,
	   "Disable i686 MTRRs.");

namespace {
// Attribute of each hardware type.
const int i686_mtrrtomrt[] = {MDF_UNCACHEABLE, MDF_WRITECOMBINE, MDF_UNKNOWN,
			      MDF_UNKNOWN, MDF_WRITETHROUGH, MDF_WRITEPROTECT,
			      MDF_WRITEBACK};
#define NMTRRTYPES ((int)(sizeof(i686_mtrrtomrt) / sizeof(i686_mtrrtomrt[0])))

int i686_mtrr2mrt(int val)
{
	return val >= 0 && val < NMTRRTYPES ? i686_mtrrtomrt[val] : MDF_UNKNOWN;
}

// The hardware type of an attribute, or -1.
int i686_mtrrtype(int flags)
{
	flags &= MDF_ATTRMASK;
	for (int i = 0; i < NMTRRTYPES; i++) {
		// Reserved types are skipped, so MDF_UNKNOWN finds no match and gives -1, not type 2.
		if (i686_mtrrtomrt[i] != MDF_UNKNOWN && i686_mtrrtomrt[i] == flags)
			return i;
	}
	return -1;
}

// An attribute with no hardware type keeps the old type byte, so a reserved type set by firmware
// survives a rewrite of its register.
int i686_mrt2mtrr(int flags, int oldval)
{
	int val = i686_mtrrtype(flags);
	return val == -1 ? (oldval & 0xff) : (val & 0xff);
}

// The length must be a power of two of at least 4 KB and the base a multiple of it. Base 0x100000
// with length 0x200000 fails, since 0x100000 & 0x1fffff is not 0.
bool mrvalid(uint64_t base, uint64_t len)
{
	return (base & 0xfff) == 0 && len >= 4096 && (len & (len - 1)) == 0 &&
	       (base & (len - 1)) == 0;
}

// Overlapping ranges may mix uncacheable with write-back, where the CPU takes uncacheable; other
// unequal pairs count as conflicts.
bool mrcopyflags_conflict(int a, int b)
{
	a &= MDF_ATTRMASK;
	b &= MDF_ATTRMASK;
	if (a == b)
		return false;
	if ((a == MDF_UNCACHEABLE && b == MDF_WRITEBACK) ||
	    (a == MDF_WRITEBACK && b == MDF_UNCACHEABLE))
		return false;
	return true;
}

void set_owner(struct mem_range_desc *d, const char *owner)
{
	memset(d->mr_owner, 0, sizeof(d->mr_owner));
	strlcpy(d->mr_owner, owner, sizeof(d->mr_owner));
}

void i686_mrfetch(struct mem_range_softc *sc)
{
	struct mem_range_desc *d = sc->mr_desc;
	int i, j;

	if (sc->mr_cap & MR686_FIXMTRR) {
		u_int msr = MSR_MTRR64kBase;
		// Eleven registers in three separate runs: msr jumps to 0x258 at i = 1 and to 0x268 at i =
		// 3.
		for (i = 0; i < NFIXED / 8; i++, msr++) {
			if (i == FIX64K / 8)
				msr = MSR_MTRR16kBase;
			if (i == (FIX64K + FIX16K) / 8)
				msr = MSR_MTRR4kBase;
			uint64_t v = mr_rdmsr(msr);
			// The lowest byte describes the lowest range, so shifting right goes up through the
			// table.
			for (j = 0; j < 8; j++, d++, v >>= 8) {
				d->mr_flags = (d->mr_flags & ~MDF_ATTRMASK) |
					      i686_mtrr2mrt((int)(v & 0xff)) | MDF_ACTIVE;
				if (d->mr_owner[0] == 0)
					set_owner(d, "BIOS");
			}
		}
	}
	for (i = 0, d = sc->mr_desc + ((sc->mr_cap & MR686_FIXMTRR) ? NFIXED : 0);
	     d < sc->mr_desc + sc->mr_ndesc; i++, d++) {
		uint64_t base = mr_rdmsr(MSR_MTRRVarBase + 2 * i);
		uint64_t mask = mr_rdmsr(MSR_MTRRVarBase + 2 * i + 1);
		d->mr_flags = (d->mr_flags & ~MDF_ATTRMASK) | i686_mtrr2mrt((int)(base & 0xff));
		d->mr_base = base & MTRR_ADDR;
		// The inverse of the mask in i686_mrstoreone: 0xff0000000 gives 0x10000000, 256 MB. A mask
		// with holes gives a length that is no power of two, and the entry is marked bogus below.
		d->mr_len = (1ULL << 36) - (mask & MTRR_ADDR);
		if (mask & MTRR_PHYSMASK_VALID) {
			d->mr_flags |= MDF_ACTIVE;
			if (d->mr_owner[0] == 0)
				set_owner(d, "BIOS");
		} else {
			d->mr_flags &= ~MDF_ACTIVE;
		}
		if (!mrvalid(d->mr_base, d->mr_len))
			d->mr_flags |= MDF_BOGUS;
		else
			d->mr_flags &= ~MDF_BOGUS;
	}
}

// Writes every register from the table; interrupts already disabled.
void i686_mrstoreone(struct mem_range_softc *sc)
{
	struct mem_range_desc *d = sc->mr_desc;
	u_int cr4 = 0, cr0 = 0;
	(void)cr4;
	(void)cr0;

#ifndef HOST_TEST
	// Changing CR4.PGE flushes the TLB, global entries included, so no translation keeps an old
	// memory type.
	cr4 = rcr4();
	if (cr4 & CR4_PGE)
		load_cr4(cr4 & ~CR4_PGE);
	cr0 = rcr0();
	// Caching is turned off before the flush, so that no lines come back while the types change.
	load_cr0((cr0 & ~CR0_NW) | CR0_CD);
#endif
	mr_wbinvd();
	mr_wrmsr(MSR_MTRRdefType, mr_rdmsr(MSR_MTRRdefType) & ~(uint64_t)MTRR_DEF_ENABLE);
	if (sc->mr_cap & MR686_FIXMTRR) {
		u_int msr = MSR_MTRR64kBase;
		for (int i = 0; i < NFIXED / 8; i++, msr++) {
			if (i == FIX64K / 8)
				msr = MSR_MTRR16kBase;
			if (i == (FIX64K + FIX16K) / 8)
				msr = MSR_MTRR4kBase;
			uint64_t old = mr_rdmsr(msr), v = 0;
			// Built from the top byte down, which leaves d[0] in the low byte, as i686_mrfetch
			// expects.
			for (int j = 7; j >= 0; j--) {
				v <<= 8;
				v |= (uint64_t)i686_mrt2mtrr(d[j].mr_flags, (int)(old >> (8 * j)));
			}
			mr_wrmsr(msr, v);
			d += 8;
		}
	}
	// d already stands behind the fixed entries, or at the table start if there are none, so i
	// counts variable pairs from 0.
	for (int i = 0; d < sc->mr_desc + sc->mr_ndesc; i++, d++) {
		// An inactive entry writes zeros, which clears the valid bit of the pair.
		uint64_t base = 0, mask = 0;
		if (d->mr_flags & MDF_ACTIVE) {
			uint64_t old = mr_rdmsr(MSR_MTRRVarBase + 2 * i);
			base = (d->mr_base & MTRR_ADDR) | (uint64_t)i686_mrt2mtrr(d->mr_flags, (int)old);
			// Negating a power of two sets all bits from it upward: 0x10000000 becomes 0xff0000000
			// within the address field, and with the valid bit 0xff0000800.
			mask = ((-d->mr_len) & MTRR_ADDR) | MTRR_PHYSMASK_VALID;
		}
		mr_wrmsr(MSR_MTRRVarBase + 2 * i, base);
		mr_wrmsr(MSR_MTRRVarBase + 2 * i + 1, mask);
	}
	mr_wbinvd();
	mr_wrmsr(MSR_MTRRdefType, mr_rdmsr(MSR_MTRRdefType) | MTRR_DEF_ENABLE);
#ifndef HOST_TEST
	load_cr0(rcr0() & ~(CR0_CD | CR0_NW));
	load_cr4(cr4);
#endif
}

void i686_mrstore(struct mem_range_softc *sc)
{
	register_t ef = mr_intr_disable();
	i686_mrstoreone(sc);
	mr_intr_restore(ef);
}

// Looks at the first NFIXED entries without a check, so the table must contain the fixed ranges.
struct mem_range_desc *i686_mtrrfixsearch(struct mem_range_softc *sc, uint64_t addr)
{
	struct mem_range_desc *d = sc->mr_desc;
	for (int i = 0; i < NFIXED; i++, d++) {
		if (addr >= d->mr_base && addr < d->mr_base + d->mr_len)
			return d;
	}
	return nullptr;
}

int i686_mrsetlow(struct mem_range_softc *sc, struct mem_range_desc *mrd, int *)
{
	struct mem_range_desc *first = i686_mtrrfixsearch(sc, mrd->mr_base);
	// Takes the last byte inside the range; the end address itself would already belong to the
	// next entry.
	struct mem_range_desc *last = i686_mtrrfixsearch(sc, mrd->mr_base + mrd->mr_len - 1);
	if (first == nullptr || last == nullptr)
		return EINVAL;
	// All entries are checked before the first is changed, so a refusal leaves the table as it
	// was. Entries change as a whole: 4 KB at address 0 sets the full 64 KB entry.
	for (struct mem_range_desc *d = first; d <= last; d++) {
		if ((d->mr_flags & MDF_ATTRMASK) == MDF_UNKNOWN && !(mrd->mr_flags & MDF_FORCE))
			return EACCES;
	}
	for (struct mem_range_desc *d = first; d <= last; d++) {
		d->mr_flags = (d->mr_flags & ~MDF_ATTRMASK & ~MDF_FIRMWARE) |
			      (mrd->mr_flags & MDF_ATTRMASK);
		memcpy(d->mr_owner, mrd->mr_owner, sizeof(d->mr_owner));
	}
	return 0;
}

int i686_mrsetvariable(struct mem_range_softc *sc, struct mem_range_desc *mrd, int *)
{
	struct mem_range_desc *d = sc->mr_desc, *found = nullptr, *free_slot = nullptr;
	int nfixed = (sc->mr_cap & MR686_FIXMTRR) ? NFIXED : 0;

	if (sc->mr_ndesc == nfixed)
		return ENOSPC;
	for (d += nfixed; d < sc->mr_desc + sc->mr_ndesc; d++) {
		if (d->mr_flags & MDF_ACTIVE) {
			// An active entry with the same base and length is reused, so repeating a request
			// takes no second register pair.
			if (d->mr_base == mrd->mr_base && d->mr_len == mrd->mr_len) {
				if (d->mr_flags & MDF_BUSY)
					return EBUSY;
				if ((d->mr_flags & MDF_ATTRMASK) == MDF_UNKNOWN &&
				    !(mrd->mr_flags & MDF_FORCE))
					return EACCES;
				found = d;
				break;
			}
			// Both ranges exclude their end, so ranges that only touch do not overlap.
			if (d->mr_base < mrd->mr_base + mrd->mr_len &&
			    mrd->mr_base < d->mr_base + d->mr_len &&
			    mrcopyflags_conflict(d->mr_flags, mrd->mr_flags))
				return EINVAL;
		} else if (free_slot == nullptr) {
			free_slot = d;
		}
	}
	if (found == nullptr)
		found = free_slot;
	if (found == nullptr)
		return ENOSPC;
	found->mr_base = mrd->mr_base;
	found->mr_len = mrd->mr_len;
	found->mr_flags = (found->mr_flags & ~MDF_ATTRMASK) | (mrd->mr_flags & MDF_ATTRMASK) |
			  MDF_ACTIVE;
	memcpy(found->mr_owner, mrd->mr_owner, sizeof(found->mr_owner));
	return 0;
}

int i686_mrset(struct mem_range_softc *sc, struct mem_range_desc *mrd, int *arg)
{
	struct mem_range_desc *d;
	int error;

	switch (*arg) {
	case MEMRANGE_SET_UPDATE:
		if (!mrvalid(mrd->mr_base, mrd->mr_len) || i686_mtrrtype(mrd->mr_flags) == -1)
			return EINVAL;
		// Only a range that ends at or below 1 MB uses the fixed entries; base 0 with length 2 MB
		// takes a variable pair.
		if ((sc->mr_cap & MR686_FIXMTRR) && mrd->mr_base + mrd->mr_len <= 0x100000)
			error = i686_mrsetlow(sc, mrd, arg);
		else
			error = i686_mrsetvariable(sc, mrd, arg);
		if (error != 0)
			return error;
		break;
	case MEMRANGE_SET_REMOVE:
		d = nullptr;
		for (int i = 0; i < sc->mr_ndesc; i++) {
			// Removal needs the exact base and length; part of a range cannot be removed.
			if (sc->mr_desc[i].mr_base == mrd->mr_base &&
			    sc->mr_desc[i].mr_len == mrd->mr_len) {
				d = &sc->mr_desc[i];
				break;
			}
		}
		if (d == nullptr)
			return ENOENT;
		if (d->mr_flags & MDF_FIXACTIVE)
			return EPERM;
		if (d->mr_flags & MDF_BUSY)
			return EBUSY;
		d->mr_flags &= ~MDF_ACTIVE;
		memset(d->mr_owner, 0, sizeof(d->mr_owner));
		break;
	default:
		return EOPNOTSUPP;
	}
	// Reached only after the table change succeeded. The read-back makes the table show what the
	// registers hold: a removed pair has mask 0 and returns as inactive with base 0 and length
	// 2^36.
	i686_mrstore(sc);
	i686_mrfetch(sc);
	return 0;
}

void i686_mrinit(struct mem_range_softc *sc)
{
	struct mem_range_desc *d;
	int nmdesc = 0;

	mtrrcap = mr_rdmsr(MSR_MTRRcap);
	mtrrdef = mr_rdmsr(MSR_MTRRdefType);
	if (!(mtrrdef & MTRR_DEF_ENABLE)) {
		if (bootverbose)
			printf("CPU supports MTRRs but not enabled\n");
		// No table is allocated in this case, and mr_ndesc is not set here.
		return;
	}
	nmdesc = (int)(mtrrcap & MTRR_CAP_VCNT);
	if (bootverbose)
		printf("Pentium Pro MTRR support enabled\n");
	// The CPU must offer the fixed ranges and the firmware must have enabled them.
	if ((mtrrcap & MTRR_CAP_FIXED) && (mtrrdef & MTRR_DEF_FIXED)) {
		sc->mr_cap = MR686_FIXMTRR;
		nmdesc += NFIXED;
	}
	sc->mr_desc = (struct mem_range_desc *)malloc(
	    (size_t)nmdesc * sizeof(struct mem_range_desc), M_MEMDESC, M_WAITOK | M_ZERO);
	sc->mr_ndesc = nmdesc;
	d = sc->mr_desc;
	if (sc->mr_cap & MR686_FIXMTRR) {
		// The three loops join without gaps: 8 * 64 KB ends at 0x80000, 16 * 16 KB at 0xc0000 and
		// 64 * 4 KB at 0x100000.
		for (int i = 0; i < FIX64K; i++, d++) {
			d->mr_base = (uint64_t)i * 0x10000;
			d->mr_len = 0x10000;
			d->mr_flags = FIXFLAGS;
		}
		for (int i = 0; i < FIX16K; i++, d++) {
			d->mr_base = 0x80000 + (uint64_t)i * 0x4000;
			d->mr_len = 0x4000;
			d->mr_flags = FIXFLAGS;
		}
		for (int i = 0; i < FIX4K; i++, d++) {
			d->mr_base = 0xc0000 + (uint64_t)i * 0x1000;
			d->mr_len = 0x1000;
			d->mr_flags = FIXFLAGS;
		}
	}
	i686_mrfetch(sc);
	for (int i = 0; i < sc->mr_ndesc; i++) {
		// Everything active at this point was set up before the driver ran.
		if (sc->mr_desc[i].mr_flags & MDF_ACTIVE)
			sc->mr_desc[i].mr_flags |= MDF_FIRMWARE;
	}
}

void i686_mrAPinit(struct mem_range_softc *sc)
{
	i686_mrstoreone(sc);
	// The store only switches the enable bit, so the default type and the fixed-range enable are
	// copied from the value read at init. i686_mrinit must have run first.
	mr_wrmsr(MSR_MTRRdefType, mtrrdef);
}
} // namespace

struct mem_range_ops i686_mrops = {i686_mrinit, i686_mrset, i686_mrAPinit};

extern "C" void i686_mem_drvinit(void *)
{
	if (mtrrs_disabled)
		return;
	if (!(cpu_feature & CPUID_MTRR))
		return;
	// Bits 8 to 11 of the CPU signature hold the family: 0x6f6 gives 6.
	u_int family = (cpu_id >> 8) & 0xf;
	if (family != 6 && family != 0xf)
		return;
	if (strcmp(cpu_vendor, "GenuineIntel") != 0 && strcmp(cpu_vendor, "AuthenticAMD") != 0)
		return;
	mem_range_softc.mr_op = &i686_mrops;
}
SYSINIT(i686memdev, SI_SUB_DRIVERS, SI_ORDER_FIRST, i686_mem_drvinit, nullptr);
