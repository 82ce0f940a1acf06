// The P6 memory-range driver on QEMU's processor: ranges set through the
// front end land in the variable and fixed MTRRs as the register formats
// say, and the refusals (bad ranges, conflicts, fixed and busy ranges).

#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/memrange.h"
#include "sys/systm.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "i386/include/cpufunc.h"
#include "i386/include/memdev.h"
#include "i386/include/pmap.h"

namespace {
struct mem_range_desc range(uint64_t base, uint64_t len, int flags)
{
	struct mem_range_desc d;
	memset(&d, 0, sizeof(d));
	d.mr_base = base;
	d.mr_len = len;
	d.mr_flags = flags;
	strlcpy(d.mr_owner, "ktest", sizeof(d.mr_owner));
	return d;
}

int set(uint64_t base, uint64_t len, int flags, int action)
{
	struct mem_range_desc d = range(base, len, flags);
	return mem_range_attr_set(&d, &action);
}

// The variable pair whose base register holds base, or -1.
int variable_pair(uint64_t base)
{
	int n = (int)(rdmsr(0xfe) & 0xff);
	for (int i = 0; i < n; i++) {
		if ((rdmsr(0x201 + 2 * i) & 0x800) && (rdmsr(0x200 + 2 * i) & ~0xfffULL) == base)
			return i;
	}
	return -1;
}

bool mtrr_off_boot()
{
	char *v = getenv("ktest.mtrr_off");
	bool off = v != nullptr;
	if (v != nullptr)
		freeenv(v);
	return off;
}

// One user page for the range commands' copies: no process has a user
// address space yet, so map a page through the recursive directory entry
// in a 4 MB slot no other test uses, and take it away afterwards.
constexpr vm_offset_t UBUF = 0xbf7ff000u;
pt_entry_t ubuf_ptable[NPTEPG] __aligned(PAGE_SIZE);
unsigned char ubuf_page[PAGE_SIZE] __aligned(PAGE_SIZE);

void map_ubuf(bool on)
{
	pd_entry_t *pde = &PTD_base[UBUF >> PDRSHIFT];
	if (on) {
		memset(ubuf_ptable, 0, sizeof(ubuf_ptable));
		ubuf_ptable[(UBUF >> PAGE_SHIFT) & (NPTEPG - 1)] =
		    ((vm_offset_t)ubuf_page - KERNBASE) | PG_V | PG_RW | PG_U;
		*pde = ((vm_offset_t)ubuf_ptable - KERNBASE) | PG_V | PG_RW | PG_U;
	} else {
		*pde = 0;
	}
	invltlb();
}

bool driver_present()
{
	return mem_range_softc.mr_op == &i686_mrops && mem_range_softc.mr_ndesc > 0;
}
} // namespace

// Above the 64 MB of memory and below the firmware's uncacheable PCI hole.
KTEST(memrange_variable_write_combining)
{
	if (!driver_present())
		KT_SKIP("no P6 memory-range driver");
	KT_CHECK(mem_range_softc.mr_cap & MR686_FIXMTRR);
	KT_CHECK_EQ(mem_range_softc.mr_ndesc, 88 + (int)(rdmsr(0xfe) & 0xff));
	KT_CHECK_EQ(set(0x10000000, 0x400000, MDF_WRITECOMBINE, MEMRANGE_SET_UPDATE), 0);
	int i = variable_pair(0x10000000);
	KT_REQUIRE(i >= 0);
	KT_CHECK_EQ(rdmsr(0x201 + 2 * i), 0xfffc00800ULL);
	KT_CHECK_EQ(rdmsr(0x200 + 2 * i), 0x10000001ULL);
	// The table reads back what the registers hold.
	int n = mem_range_softc.mr_ndesc;
	struct mem_range_desc *d = &mem_range_softc.mr_desc[88 + i];
	KT_CHECK_EQ(d->mr_base, 0x10000000ULL);
	KT_CHECK_EQ(d->mr_len, 0x400000ULL);
	KT_CHECK_EQ(d->mr_flags & (MDF_ATTRMASK | MDF_ACTIVE), MDF_WRITECOMBINE | MDF_ACTIVE);
	KT_CHECK_STREQ(d->mr_owner, "ktest");
	KT_CHECK(n > 88);
	// Write-back over the uncacheable range is allowed, write-through not.
	KT_CHECK_EQ(set(0x10000000, 0x400000, MDF_UNCACHEABLE, MEMRANGE_SET_UPDATE), 0);
	KT_CHECK_EQ(set(0x10000000, 0x200000, MDF_WRITEBACK, MEMRANGE_SET_UPDATE), 0);
	KT_CHECK_EQ(set(0x10200000, 0x200000, MDF_WRITETHROUGH, MEMRANGE_SET_UPDATE), EINVAL);
	KT_CHECK_EQ(set(0x10000000, 0x200000, 0, MEMRANGE_SET_REMOVE), 0);
	KT_CHECK_EQ(set(0x10000000, 0x400000, 0, MEMRANGE_SET_REMOVE), 0);
	KT_CHECK_EQ(variable_pair(0x10000000), -1);
	KT_CHECK_EQ(set(0x10000000, 0x400000, 0, MEMRANGE_SET_REMOVE), ENOENT);
}

KTEST(memrange_refusals)
{
	if (!driver_present())
		KT_SKIP("no P6 memory-range driver");
	KT_CHECK_EQ(set(0x10000000, 0x3000, MDF_WRITECOMBINE, MEMRANGE_SET_UPDATE), EINVAL);
	KT_CHECK_EQ(set(0x10001000, 0x2000, MDF_WRITECOMBINE, MEMRANGE_SET_UPDATE), EINVAL);
	KT_CHECK_EQ(set(0x10000000, 0x1000, MDF_UNKNOWN, MEMRANGE_SET_UPDATE), EINVAL);
	KT_CHECK_EQ(set(0x10000000, 0x1000, MDF_WRITECOMBINE, 7), EOPNOTSUPP);
	// Fixed ranges below 1 MB are always there.
	KT_CHECK_EQ(set(0xa0000, 0x4000, 0, MEMRANGE_SET_REMOVE), EPERM);
	// A busy range stays.
	KT_CHECK_EQ(set(0x10000000, 0x10000, MDF_WRITECOMBINE, MEMRANGE_SET_UPDATE), 0);
	int i = variable_pair(0x10000000);
	KT_REQUIRE(i >= 0);
	mem_range_softc.mr_desc[88 + i].mr_flags |= MDF_BUSY;
	KT_CHECK_EQ(set(0x10000000, 0x10000, 0, MEMRANGE_SET_REMOVE), EBUSY);
	KT_CHECK_EQ(set(0x10000000, 0x10000, MDF_UNCACHEABLE, MEMRANGE_SET_UPDATE), EBUSY);
	mem_range_softc.mr_desc[88 + i].mr_flags &= ~MDF_BUSY;
	KT_CHECK_EQ(set(0x10000000, 0x10000, 0, MEMRANGE_SET_REMOVE), 0);
}

KTEST(memrange_fixed_write_combining)
{
	if (!driver_present())
		KT_SKIP("no P6 memory-range driver");
	uint64_t before = rdmsr(0x259);
	int oldattr = mem_range_softc.mr_desc[8 + 8].mr_flags & MDF_ATTRMASK;
	// 0xa0000-0xbffff: the second 16 KB register, all eight bytes.
	KT_CHECK_EQ(set(0xa0000, 0x20000, MDF_WRITECOMBINE, MEMRANGE_SET_UPDATE), 0);
	KT_CHECK_EQ(rdmsr(0x259), 0x0101010101010101ULL);
	KT_CHECK_EQ(mem_range_softc.mr_desc[8 + 8].mr_flags & MDF_ATTRMASK, MDF_WRITECOMBINE);
	KT_CHECK_STREQ(mem_range_softc.mr_desc[8 + 15].mr_owner, "ktest");
	KT_CHECK_EQ(set(0xa0000, 0x20000, oldattr, MEMRANGE_SET_UPDATE), 0);
	KT_CHECK_EQ(rdmsr(0x259), before);
}

#define CHECK_CASE(cond, ...)                                                  \
	do {                                                                   \
		if (!(cond))                                                   \
			ktest_fail(kt__, __FILE__, __LINE__, __VA_ARGS__);     \
	} while (0)

// The two commands as a program issues them on "mem": the table read
// whole, in part or only counted, and a range set and removed with the
// owner text cut at its eighth byte.
KTEST(memrange_ioctl_commands)
{
	if (!driver_present())
		KT_SKIP("no P6 memory-range driver");
	int n = mem_range_softc.mr_ndesc;
	KT_REQUIRE((size_t)(n + 1) * sizeof(struct mem_range_desc) <= PAGE_SIZE);
	map_ubuf(true);
	auto udesc = (struct mem_range_desc *)UBUF;
	struct mem_range_op mo;
	struct {
		int asked, stored; // word 0 in and out
		int copied;        // descriptors that land in the buffer
	} gets[] = {
	    {0, n, 0}, {-3, n, 0}, {2, 2, 2}, {n, n, n}, {n + 5, n, n},
	};
	for (auto &g : gets) {
		memset(ubuf_page, 0xa5, sizeof(ubuf_page));
		mo = {udesc, {g.asked, 0}};
		KT_CHECK_EQ(memioctl(nullptr, MEMRANGE_GET, (caddr_t)&mo, 0, curthread), 0);
		CHECK_CASE(mo.mo_arg[0] == g.stored, "asked %d: word 0 %d", g.asked, mo.mo_arg[0]);
		size_t bytes = (size_t)g.copied * sizeof(struct mem_range_desc);
		CHECK_CASE(memcmp(ubuf_page, mem_range_softc.mr_desc, bytes) == 0,
			  "asked %d: the copied table differs", g.asked);
		CHECK_CASE(ubuf_page[bytes] == 0xa5, "asked %d: copied past %zu bytes", g.asked,
			  bytes);
	}

	// Set through the command: one descriptor read from the caller, the
	// owner's eighth byte forced to end the text, word 0 the action.
	struct mem_range_desc d = range(0x10000000, 0x400000, MDF_WRITECOMBINE);
	memcpy(d.mr_owner, "ABCDEFGH", 8);
	memcpy(udesc, &d, sizeof(d));
	mo = {udesc, {MEMRANGE_SET_UPDATE, 0}};
	KT_CHECK_EQ(memioctl(nullptr, MEMRANGE_SET, (caddr_t)&mo, 0, curthread), 0);
	int i = variable_pair(0x10000000);
	KT_REQUIRE(i >= 0);
	KT_CHECK_EQ(memcmp(mem_range_softc.mr_desc[88 + i].mr_owner, "ABCDEFG\0", 8), 0);
	mo = {udesc, {MEMRANGE_SET_REMOVE, 0}};
	KT_CHECK_EQ(memioctl(nullptr, MEMRANGE_SET, (caddr_t)&mo, 0, curthread), 0);
	KT_CHECK_EQ(variable_pair(0x10000000), -1);
	map_ubuf(false);
}

KTEST(memrange_disabled_by_tunable)
{
	if (!mtrr_off_boot())
		KT_SKIP("only in the mtrr-off boot");
	struct mem_range_desc d = range(0x10000000, 0x400000, MDF_WRITECOMBINE);
	struct mem_range_op mo = {&d, {1, 0}};
	KT_CHECK(mem_range_softc.mr_op == nullptr);
	KT_CHECK_EQ(memioctl(nullptr, MEMRANGE_GET, (caddr_t)&mo, 0, curthread), EOPNOTSUPP);
	KT_CHECK_EQ(memioctl(nullptr, MEMRANGE_SET, (caddr_t)&mo, 0, curthread), EOPNOTSUPP);
}
