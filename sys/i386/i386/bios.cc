// The PC firmware's tables in 0xe0000-0xfffff: the BIOS32 service
// directory and the PCI BIOS behind it, the PnP BIOS header, the PCI
// interrupt routing table, SMBIOS and the OEM and vital-product-data
// strings; and the calls into 32-bit and 16-bit protected-mode BIOS code.

#include <stdarg.h>

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "i386/include/bios.h"
#include "i386/include/cpufunc.h"
#include "i386/include/md_var.h"
#include "i386/include/pmap.h"
#include "i386/include/segments.h"

// Locates firmware tables by signature in the BIOS ROM range, checks their bounds and byte sums,
// and calls firmware code through descriptors loaded into the GDT. At start-up bios32_init fills
// bios32_SDCI, PCIbios and PnPBIOStable, on which later BIOS calls depend. smbios_init separately
// publishes the SMBIOS table's address, structure count and length; until it succeeds, the
// accessors built on smbios_walk answer null or 0. bios16 builds a 16-bit stack frame from a
// format string and runs with a stack page mapped at address 0. The OEM and VPD routines copy text
// out of the same ROM range.
MALLOC_DEFINE(M_BIOS, "bios", "BIOS call page table");

extern "C" {
// The identifier is preset as the key for bios32_SDlookup. The remaining fields stay 0 until a
// lookup succeeds, so a zero ventry means that no PCI BIOS entry is known.
struct bios32_SDentry PCIbios = {{{'$', 'P', 'C', 'I'}}, 0, 0, 0, 0};
// Kernel virtual address of the service directory's entry point. While it is 0, bios32_SDlookup
// fails without calling the firmware.
vm_offset_t bios32_SDCI;
struct PnPBIOS_table *PnPBIOStable;
uint8_t *SMBIOStable;
int SMBIOSnb_struct;
u_int SMBIOStable_len;
char vpd_buffer[256];
// The far pointer the call trampolines go through (bioscall.S), and the
// start of the part that runs in the BIOS code segment.
extern struct {
	uint32_t offset;
	uint16_t selector;
} __packed bioscall_vector;
extern char bios16_jmp[];
}

// BIOS32 service directory header.
struct bios32_SDheader {
	uint8_t sig[4];
	uint32_t entry;
	uint8_t revision;
	uint8_t len;
	uint8_t cksum;
	uint8_t pad[5];
} __packed;
static_assert(sizeof(struct bios32_SDheader) == 16);

// PCI interrupt routing table.
struct PIR_entry {
	uint8_t bus, devfunc;
	struct {
		uint8_t link;
		// A bit mask with bit n standing for IRQ n, in the form print_irqs takes.
		uint16_t irqs;
	} __packed intpins[4];
	uint8_t slot, reserved;
} __packed;
static_assert(sizeof(struct PIR_entry) == 16);

struct PIR_header {
	uint8_t sig[4];
	uint16_t version;
	uint16_t len;
	uint8_t router_bus, router_devfunc;
	uint16_t pci_only;
	uint32_t router_id;
	uint32_t miniport_data;
	uint8_t reserved[11];
	uint8_t cksum;
} __packed;
static_assert(sizeof(struct PIR_header) == 32);

static uint8_t *bios_ptr(uint32_t pa) { return (uint8_t *)BIOS_PADDRTOVADDR(pa); }

// Steps through the ROM range paralen bytes at a time and compares sig at sigofs within each step.
// A start of 0 means the beginning of the range. The result is the mapped virtual address of the
// paragraph, not of the signature inside it, and 0 stands for both "not found" and bad arguments.
extern "C" uint32_t bios_sigsearch(uint32_t start, const void *sig, int siglen,
				   int paralen, int sigofs)
{
	if (start == 0)
		start = BIOS_ROM_START;
	else if (start < BIOS_ROM_START || start > BIOS_ROM_END)
		return 0;
	if (siglen <= 0 || paralen <= 0 || sigofs < 0)
		return 0;
	// The first byte alone turns away nearly every paragraph.
	const uint8_t first = *(const uint8_t *)sig;
	// The bound covers the whole signature, so the comparison cannot read beyond BIOS_ROM_END even
	// in the last paragraph.
	for (uint32_t pa = start; pa + sigofs + siglen <= BIOS_ROM_END; pa += paralen) {
		const uint8_t *p = bios_ptr(pa + sigofs);
		if (*p == first && memcmp(p, sig, siglen) == 0)
			return (uint32_t)BIOS_PADDRTOVADDR(pa);
	}
	return 0;
}

// A table is valid when its bytes sum to 0; length 0 skips the check.
static bool bios_cksum_ok(const uint8_t *p, u_int len)
{
	// The sum is kept in eight bits on purpose: the carry out of each addition has to be dropped
	// for a good table to come to 0.
	uint8_t sum = 0;
	for (u_int i = 0; i < len; i++)
		sum += p[i];
	return sum == 0;
}

// The table's length must stay below 1 MB too.
static bool bios_table_ok(const uint8_t *p, u_int len)
{
	// The bound is tested before the sum, because the length comes from the table itself and would
	// otherwise steer the checksum loop out of the ROM range.
	if (BIOS_VADDRTOPADDR(p) + len > BIOS_ROM_END)
		return false;
	return bios_cksum_ok(p, len);
}

// True just for the exact value "disable"; an unset variable or any other text leaves the feature
// on. The string has to go back through freeenv, so the answer is worked out first.
static bool env_disabled(const char *name)
{
	char *p = tunable_getenv(name);
	if (p == nullptr)
		return false;
	bool off = strcmp(p, "disable") == 0;
	freeenv(p);
	return off;
}

// Prints the number of each set bit among the low 16. A mask of 0x0a20 has bits 5, 9 and 11 set
// and prints "5 9 11 ".
extern "C" void print_irqs(u_int mask)
{
	for (int i = 0; i < 16; i++)
		if (mask & (1u << i))
			printf("%d ", i);
}

static void bios32_find_directory(void)
{
	struct bios32_SDheader *sdh =
	    (struct bios32_SDheader *)bios_sigsearch(0, "_32_", 4, 16, 0);
	if (sdh == nullptr)
		return;
	// The header gives its length in 16-byte paragraphs, so a len of 1 means the 16 bytes of the
	// structure. The entry point must lie in the ROM range as well, since it is later called.
	if (!bios_table_ok((const uint8_t *)sdh, sdh->len * 16) ||
	    sdh->entry < BIOS_ROM_START || sdh->entry > 0xfffff) {
		printf("bios32: Bad BIOS32 Service Directory\n");
		return;
	}
	// Set before the tunable is looked at: machdep.bios.pci=disable skips the PCI lookup below but
	// leaves the directory usable for other bios32_SDlookup callers.
	bios32_SDCI = BIOS_PADDRTOVADDR(sdh->entry);
	if (bootverbose) {
		printf("bios32: Found BIOS32 Service Directory header at %p\n", sdh);
		printf("bios32: Entry = 0x%x (%x)  Rev = %d  Len = %d\n", sdh->entry,
		       (u_int)bios32_SDCI, sdh->revision, sdh->len);
	}
	if (env_disabled("machdep.bios.pci"))
		return;
	if (bios32_SDlookup(&PCIbios) == 0 && bootverbose)
		printf("pcibios: PCI BIOS entry at 0x%x+0x%x\n", PCIbios.base,
		       PCIbios.entry);
}

static void pnpbios_find(void)
{
	if (env_disabled("machdep.bios.pnp"))
		return;
	struct PnPBIOS_table *pt =
	    (struct PnPBIOS_table *)bios_sigsearch(0, "$PnP", 4, 16, 0);
	if (pt == nullptr)
		return;
	// A header shorter than its fields, or running past the BIOS area,
	// is as bad as one whose sum is wrong.
	if (pt->len < sizeof(*pt) || BIOS_VADDRTOPADDR(pt) + sizeof(*pt) > BIOS_ROM_END ||
	    !bios_table_ok((const uint8_t *)pt, pt->len)) {
		printf("pnpbios: Bad PnP BIOS data checksum\n");
		return;
	}
	// Published only after all checks have passed, so a non-null PnPBIOStable has a full-sized
	// header inside the ROM range with a good sum.
	PnPBIOStable = pt;
	if (!bootverbose)
		return;
	printf("pnpbios: Found PnP BIOS data at %p\n", pt);
	printf("pnpbios: Entry = %x:%x  Rev = %d.%d\n", pt->pmvc_seg, pt->pmvc_off,
	       pt->version >> 4, pt->version & 0xf);
	// The low two bits of control select the event notification method; the flag address is
	// printed just for the value 1.
	if ((pt->control & 0x3) == 0x01)
		printf("pnpbios: Event flag at %x\n", pt->evflagaddr);
	if (pt->oemdevid != 0)
		printf("pnpbios: OEM ID %x\n", pt->oemdevid);
}

static void pir_print(void)
{
	struct PIR_header *pih = (struct PIR_header *)bios_sigsearch(0, "$PIR", 4, 16, 0);
	if (pih == nullptr || pih->len < sizeof(*pih) ||
	    !bios_table_ok((const uint8_t *)pih, pih->len))
		return;
	printf("PCI Interrupt Routing:  %08lx\n", (u_long)BIOS_VADDRTOPADDR(pih));
	printf("  Version %d.%d", pih->version >> 8, pih->version & 0xff);
	// devfunc packs the device number in the upper five bits and the function in the lower three:
	// 0xf9 prints as 31:1.
	printf(" PCI Interrupt Router at %d:%d:%d\n", pih->router_bus,
	       pih->router_devfunc >> 3, pih->router_devfunc & 0x7);
	printf("Compatible PCI Interrupt Router %04x", pih->router_id);
	printf(" MiniportData %04x\n", pih->miniport_data);
	if (pih->pci_only != 0) {
		printf("  Exclusive IRQs ");
		print_irqs(pih->pci_only);
		printf("\n");
	}
	struct PIR_entry *pe = (struct PIR_entry *)(pih + 1);
	// Entries follow the 32-byte header directly and take 16 bytes each, so a length of 128 gives
	// (128 - 32) / 16 = 6. The check of len against the header size above keeps this subtraction
	// from wrapping.
	int n = (pih->len - sizeof(*pih)) / sizeof(*pe);
	for (int i = 0; i < n; i++, pe++) {
		printf("    %d:%d:%d", pe->bus, pe->devfunc >> 3, pe->devfunc & 0x7);
		printf(" Slot %02d\n", pe->slot);
		for (int j = 0; j < 4; j++) {
			printf("      INT%c Link 0x%02x IRQs ", 'A' + j, pe->intpins[j].link);
			print_irqs(pe->intpins[j].irqs);
			printf("\n");
		}
	}
}

// The two finders run on every boot because they set globals; everything after the bootverbose
// test merely prints. The order matters within bios32_find_directory too, as the PCI lookup needs
// the entry point found just before it.
extern "C" void bios32_init(void *junk __unused)
{
	bios32_find_directory();
	pnpbios_find();
	if (!bootverbose)
		return;
	printf("Other BIOS signatures found:\n");
	printf("ACPI: %08x\n", bios_sigsearch(0, "RSD PTR ", 8, 16, 0));
	pir_print();
}
SYSINIT(bios32, SI_SUB_CPU, SI_ORDER_ANY, bios32_init, nullptr);

// Asks the BIOS32 directory for the service named by ent->ident. Returns 0 and fills in the entry
// on success. On failure it returns 1 and leaves ent as it was, so callers can keep a preset entry
// such as PCIbios.
extern "C" int bios32_SDlookup(struct bios32_SDentry *ent)
{
	struct bios_regs args;

	if (bios32_SDCI == 0)
		return 1;
	args.eax = ent->ident.id;
	args.ebx = 0;
	args.ecx = args.edx = args.esi = args.edi = 0;
	bios32(&args, bios32_SDCI, GSEL(GCODE_SEL, SEL_KPL));
	// The directory answers in AL, where 0 means the service exists; the upper bytes of EAX carry
	// no status and are masked off.
	if ((args.eax & 0xff) != 0)
		return 1;
	ent->base = args.ebx;
	ent->len = args.ecx;
	ent->entry = args.edx;
	// base is a physical address and entry an offset from it, so the two are added before the
	// conversion to a kernel virtual address.
	ent->ventry = BIOS_PADDRTOVADDR(ent->base + ent->entry);
	return 0;
}

static void bios_selector(int slot, const struct bios_segment *s, int type, int def32)
{
	struct soft_segment_descriptor ssd = {};
	ssd.ssd_base = s->base;
	ssd.ssd_limit = s->limit;
	ssd.ssd_type = type;
	ssd.ssd_dpl = SEL_KPL;
	ssd.ssd_p = 1;
	ssd.ssd_def32 = def32;
	// Byte granularity: the limit counts bytes, and 0xffff makes a full 64 KB segment.
	ssd.ssd_gran = 0;
	ssdtosd(&ssd, &gdt[slot]);
}

// Rewrites the GDT slots used for BIOS calls from seg. The 32-bit code segment is set on every
// call; the others change only when their flag is given, and otherwise keep what an earlier call
// put there.
extern "C" void set_bios_selectors(struct bios_segments *seg, int flags)
{
	bios_selector(GBIOSCODE32_SEL, &seg->code32, SDT_MEMERA, 1);
	if (flags & BIOSCODE_FLAG)
		bios_selector(GBIOSCODE16_SEL, &seg->code16, SDT_MEMERA, 0);
	if (flags & BIOSDATA_FLAG)
		bios_selector(GBIOSDATA_SEL, &seg->data, SDT_MEMRWA, 0);
	if (flags & BIOSUTIL_FLAG)
		bios_selector(GBIOSUTIL_SEL, &seg->util, SDT_MEMRWA, 0);
	if (flags & BIOSARGS_FLAG)
		bios_selector(GBIOSARGS_SEL, &seg->args, SDT_MEMRWA, 0);
}

// Offset in the page mapped at address 0 where the argument area ends. Arguments are placed below
// it, so the stack pointer handed to bios16_call is this value less their total size.
#define BIOS16_STACK_TOP 0xfe0

// The size of each argument on the 16-bit stack, or 0 for a bad character.
static int bios16_argsize(char c)
{
	switch (c) {
	case 'i':
	case 'p':
		return 4;
	case 's':
	case 'C':
	case 'D':
	case 'U':
		return 2;
	}
	return 0;
}

#ifndef HOST_TEST
// The stack page at virtual address 0 for the call; the page table made
// for it when directory slot 0 has none.
struct bios16_map {
	pt_entry_t *ptd_slot0;
	void *ptable;
};

static void bios16_map_stack(struct bios16_map *m)
{
	// PTDmap is the window onto the page directory in use, so writing slot 0 here changes the
	// address space the CPU is running in.
	pd_entry_t *ptd = (pd_entry_t *)PTDmap;
	m->ptable = nullptr;
	m->ptd_slot0 = nullptr;
	if (rcr3() == IdlePTD || (ptd[0] & PG_V) == 0) {
		// The boot directory has no page table for the lowest 4 MB.
		pt_entry_t *pt = (pt_entry_t *)malloc(PAGE_SIZE, M_BIOS, M_WAITOK | M_ZERO);
		// Entry 0 of the new table maps virtual page 0 to the vm86 stack page. The rest stay zero
		// from M_ZERO, so no other low address becomes valid.
		pt[0] = vm86phystk | PG_RW | PG_V;
		ptd[0] = vtophys(pt) | PG_RW | PG_V;
		m->ptable = pt;
		// Remembered so that bios16_unmap_stack clears this same directory slot; a non-null ptable
		// tells it which of the two ways was taken.
		m->ptd_slot0 = (pt_entry_t *)&ptd[0];
	} else {
		*vtopte(0) = vm86phystk | PG_RW | PG_V;
	}
	invltlb();
}

static void bios16_unmap_stack(struct bios16_map *m)
{
	if (m->ptable != nullptr) {
		*m->ptd_slot0 = 0;
		// The flush comes between clearing the directory slot and freeing the table, or the CPU
		// could still translate through a page that malloc has handed to someone else.
		invltlb();
		free(m->ptable, M_BIOS);
	} else {
		*vtopte(0) = 0;
		invltlb();
	}
}
#endif

// Calls a 16-bit BIOS entry with arguments described by fmt: 'i' is 32 bits, 's' 16 bits and 'p' a
// far pointer, while 'C', 'D' and 'U' push the code, data and utility selectors and consume no
// argument. The caller fills in args->entry and the code16, data and, for 'U', util segments; the
// args and code32 segments are set here. Returns EINVAL for an unknown character or too many
// arguments, else what bios16_call answers.
extern "C" int bios16(struct bios_args *args, const char *fmt, ...)
{
	va_list ap;
	int flags = BIOSCODE_FLAG | BIOSDATA_FLAG, size = 0;
	vm_offset_t low = ~(vm_offset_t)0, high = 0;

	// A first pass over the arguments adds up the stack size and finds the lowest pointer. Both
	// must be known before the first value can be stored, hence the second va_start further down.
	va_start(ap, fmt);
	for (const char *p = fmt; *p != '\0'; p++) {
		int n = bios16_argsize(*p);
		if (n == 0) {
			va_end(ap);
			return EINVAL;
		}
		size += n;
		if (*p == 'U')
			flags |= BIOSUTIL_FLAG;
		if (*p == 'i' || *p == 's') {
			(void)va_arg(ap, u_int);
		} else if (*p == 'p') {
			vm_offset_t addr = (vm_offset_t)va_arg(ap, void *);
			low = addr < low ? addr : low;
			high = addr > high ? addr : high;
			flags |= BIOSARGS_FLAG;
		}
	}
	va_end(ap);
	if (flags & BIOSARGS_FLAG) {
		if (high - low > 0x10000)
			return EACCES;
		// One segment based at the lowest pointer serves all 'p' arguments, which then need only
		// differ in their offsets.
		args->seg.args.base = low;
		args->seg.args.limit = 0xffff;
	}
	// Room below the arguments for the return frames.
	if (size > BIOS16_STACK_TOP - 64)
		return EINVAL;
	// The base is rounded down to the page holding bios16_jmp, so the trampoline is reached by its
	// offset within that page.
	args->seg.code32.base = (vm_offset_t)bios16_jmp & ~(vm_offset_t)PAGE_MASK;
	args->seg.code32.limit = 0xffff;

#ifdef HOST_TEST
	return ENXIO;
#else
	struct bios16_map map;
	bios16_map_stack(&map);
	// Arguments from the lowest address up, the stack growing down from the top.
	char *stack = (char *)(uintptr_t)(BIOS16_STACK_TOP - size);
	// The first argument in fmt ends up at the lowest address. For "spD" the size is 2 + 4 + 2 =
	// 8, so the frame starts at 0xfd8: the short there, the pointer at 0xfda and the selector at
	// 0xfde.
	char *sp = stack;
	va_start(ap, fmt);
	for (const char *p = fmt; *p != '\0'; p++) {
		uint32_t v32;
		uint16_t v16;
		switch (*p) {
		case 'i':
			v32 = va_arg(ap, u_int);
			memcpy(sp, &v32, 4);
			break;
		case 's':
			v16 = (uint16_t)va_arg(ap, u_int);
			memcpy(sp, &v16, 2);
			break;
		case 'p':
			// A 16:16 far pointer, with the selector 0x88 of GBIOSARGS_SEL in the upper half and
			// the offset from low in the lower. A buffer 0x20 bytes above low becomes 0x00880020.
			// The static_assert at the end of the file ties the selector's number.
			v32 = ((vm_offset_t)va_arg(ap, void *) - low) | 0x880000;
			memcpy(sp, &v32, 4);
			break;
		case 'C':
			v16 = GSEL(GBIOSCODE16_SEL, SEL_KPL);
			memcpy(sp, &v16, 2);
			break;
		case 'D':
			v16 = GSEL(GBIOSDATA_SEL, SEL_KPL);
			memcpy(sp, &v16, 2);
			break;
		case 'U':
			v16 = GSEL(GBIOSUTIL_SEL, SEL_KPL);
			memcpy(sp, &v16, 2);
			break;
		}
		sp += bios16_argsize(*p);
	}
	va_end(ap);

	// The descriptors, the vector and the page at address 0 exist once for the whole kernel, so
	// this call owns them until bios16_call has returned.
	set_bios_selectors(&args->seg, flags);
	bioscall_vector.offset = args->entry;
	bioscall_vector.selector = GSEL(GBIOSCODE16_SEL, SEL_KPL);
	int i = bios16_call(&args->r, stack);
	bios16_unmap_stack(&map);
	return i;
#endif
}

// ---- SMBIOS ----

// SMBIOS 2.x entry point.
struct smbios_eps {
	uint8_t anchor[4];
	uint8_t cksum;
	uint8_t len;
	uint8_t major, minor;
	uint16_t max_struct;
	uint8_t revision;
	uint8_t formatted[5];
	uint8_t ianchor[5];
	uint8_t icksum;
	uint16_t table_len;
	uint32_t table_addr;
	uint16_t nstruct;
	uint8_t bcd_revision;
} __packed;
static_assert(sizeof(struct smbios_eps) == 31);
static_assert(__builtin_offsetof(struct smbios_eps, table_len) == 22);
static_assert(__builtin_offsetof(struct smbios_eps, table_addr) == 24);
static_assert(__builtin_offsetof(struct smbios_eps, nstruct) == 28);

#define SMBIOS_MAP_LIMIT 0x3fffffff

// Enters the pages covering pa up to pa + len at va, returning 0 on success and 1 when pa is above
// the limit. va and pa must have the same offset in their page, as both are rounded down
// separately.
extern "C" int table_map(vm_offset_t va, vm_paddr_t pa, u_int len)
{
	if (pa > SMBIOS_MAP_LIMIT) {
		printf(" SMBIOS map failed  %x %x  kva %x > %x\n", (u_int)va, (u_int)pa,
		       (u_int)(pa >> 22), 256);
		return 1;
	}
	vm_paddr_t first = trunc_page(pa);
	// Counts pages touched, not len / PAGE_SIZE. With pa 0xf1ff0 and len 0x20 the range runs from
	// 0xf1000 to 0xf3000, which is 2 pages for 32 bytes.
	u_int pages = (u_int)((round_page(pa + len) - first) / PAGE_SIZE);
	if (bootverbose)
		printf(" SMBIOS map  %x %x  page num %x  %x\n", (u_int)va, (u_int)pa,
		       pages, len);
	vm_offset_t vfirst = trunc_page(va);
	for (u_int i = 0; i < pages; i++) {
		pmap_kenter(vfirst + i * PAGE_SIZE, first + i * PAGE_SIZE);
		if (bootverbose)
			printf(" SMBIOS mapped %x %x %p\n", (u_int)(vfirst + i * PAGE_SIZE),
			       (u_int)(first + i * PAGE_SIZE),
			       (void *)(vfirst + i * PAGE_SIZE));
	}
#ifndef HOST_TEST
	// pmap_kenter alone may leave old translations in the TLB, so one flush after the loop covers
	// all the new entries.
	invltlb();
#endif
	return 0;
}

// Below the kernel's load address low memory stays mapped at KERNBASE +
// physical address; above it that range is ordinary kernel address space,
// so the table gets addresses of its own.
static vm_offset_t smbios_table_va(vm_paddr_t pa, u_int len)
{
#ifndef HOST_TEST
	if (pa + len > KERNLOAD) {
		vm_offset_t va = (vm_offset_t)pmap_mapdev(pa, len);
		return va;
	}
#endif
	(void)len;
	return BIOS_PADDRTOVADDR(pa);
}

extern "C" void smbios_init(void)
{
	// Cleared first, so that each early return below leaves the accessors answering null or 0.
	SMBIOStable = nullptr;
	SMBIOSnb_struct = 0;
	SMBIOStable_len = 0;
	struct smbios_eps *eps = (struct smbios_eps *)bios_sigsearch(0, "_SM_", 4, 16, 0);
	if (eps == nullptr) {
		if (bootverbose)
			printf("smbios: SMBIOS not present\n");
		return;
	}
	if (bootverbose)
		printf(" pt %p len %d tab %x %d \n", eps, eps->len, eps->table_addr,
		       eps->nstruct);
	if (eps->len < sizeof(*eps) || !bios_table_ok((const uint8_t *)eps, eps->len)) {
		if (bootverbose)
			printf("smbios: Bad SMBIOS data checksum\n");
		return;
	}
	if (bootverbose)
		printf(" pte PTmap 0x%x end 0x%x ptd 0x%x \n", 0xbfc00000, 0x7f800000,
		       0xbfeff000);
	// An address above the limit skips smbios_table_va, so no mapping is made for it; the value
	// serves just for the message after table_map refuses it.
	vm_offset_t va = eps->table_addr > SMBIOS_MAP_LIMIT
			     ? BIOS_PADDRTOVADDR(eps->table_addr)
			     : smbios_table_va(eps->table_addr, eps->table_len);
	if (table_map(va, eps->table_addr, eps->table_len) != 0) {
		printf("Found SMBIOS Ver %d.%d at %p - Beyond mapped region\n", eps->major,
		       eps->minor, (void *)va);
		return;
	}
	SMBIOStable = (uint8_t *)va;
	SMBIOSnb_struct = eps->nstruct;
	SMBIOStable_len = eps->table_len;
	if (bootverbose) {
		printf("smbios: Found SMBIOS Ver %d.%d at %p\n", eps->major, eps->minor, eps);
		printf("smbios: Table at %p len %d\n", SMBIOStable, eps->table_len);
	}
}

// The structure after p, or null when p's formatted area or its string
// set (ended by two zero bytes) does not fit before end.
static uint8_t *smbios_next(uint8_t *p, uint8_t *end)
{
	// Needs the four header bytes before p[1], the length of the formatted area, can be relied on.
	// A structure of length 4 followed by "AB" and two zero bytes ends at p + 8; one without
	// strings has the two zeros at once and ends at p + 6.
	if (end - p < 4 || p[1] < 4 || end - p < p[1])
		return nullptr;
	for (uint8_t *s = p + p[1]; end - s >= 2; s++)
		if (s[0] == 0 && s[1] == 0)
			return s + 2;
	return nullptr;
}

static bool smbios_table_usable(const char *fmt)
{
	// No table is an ordinary case and stays silent; a bad address is reported through fmt, which
	// must take two %p values.
	if (SMBIOStable == nullptr)
		return false;
	if ((vm_offset_t)SMBIOStable < BIOS_PADDRTOVADDR(0)) {
		printf(fmt, SMBIOStable, (void *)BIOS_PADDRTOVADDR(0));
		return false;
	}
	return true;
}

// Calls fn on each whole structure of the table until it answers true.
template <class F> static uint8_t *smbios_walk(const char *fmt, F fn)
{
	if (!smbios_table_usable(fmt))
		return nullptr;
	uint8_t *p = SMBIOStable, *end = SMBIOStable + SMBIOStable_len;
	for (int i = 0; i < SMBIOSnb_struct; i++) {
		// The end is found before fn sees the structure, so fn may read up to p[1] bytes. The
		// first structure that does not fit ends the walk, whatever count the entry point claimed.
		uint8_t *next = smbios_next(p, end);
		if (next == nullptr)
			return nullptr;
		if (fn(p))
			return p;
		p = next;
	}
	return nullptr;
}

static const char smbios_bad_addr[] =
    "Ingoring SMBIOS: Table at invalid address: %p < KERNBASE(%p)\n";

// Finds the first structure of the type. Later ones of the same type can only be reached with
// smbios_walk itself, as smbios_mem_size does.
extern "C" uint8_t *smbios_get_struct(int type)
{
	return smbios_walk(smbios_bad_addr, [type](uint8_t *p) { return p[0] == type; });
}

// Strings are numbered from 1 and lie one after another behind the formatted area; 0 means the
// field names none. With "AB" and "CD" stored there, n = 2 gives "CD" and n = 3 gives null. The
// result points into the table, so it must not be freed.
extern "C" char *smbios_get_string(int n, uint8_t *structure)
{
	if (n <= 0 || structure == nullptr || SMBIOStable == nullptr)
		return nullptr;
	uint8_t *end = SMBIOStable + SMBIOStable_len;
	if (structure < SMBIOStable || end - structure < 4 || end - structure < structure[1])
		return nullptr;
	char *s = (char *)structure + structure[1];
	for (int i = 1; (uint8_t *)s < end && *s != '\0'; i++) {
		char *z = s;
		while ((uint8_t *)z < end && *z != '\0')
			z++;
		// Without its closing zero before the table's end, the string could not be handed out as a
		// C string.
		if ((uint8_t *)z == end)
			return nullptr;
		if (i == n) {
			if (bootverbose)
				printf("smbios: string %s\n", s);
			return s;
		}
		s = z + 1;
	}
	return nullptr;
}

// The string a byte field of the first structure of a type names.
static char *smbios_field_string(int type, u_int offset)
{
	uint8_t *p = smbios_get_struct(type);
	// A structure may be shorter than the field asked for: offset 7 needs a length of at least 8,
	// or the byte would belong to the strings.
	if (p == nullptr || p[1] <= offset)
		return nullptr;
	return smbios_get_string(p[offset], p);
}

static int smbios_field_byte(int type, u_int offset)
{
	uint8_t *p = smbios_get_struct(type);
	if (p == nullptr || p[1] <= offset)
		return 0;
	return p[offset];
}

extern "C" char *smbios_biosversion(void) { return smbios_field_string(0, 5); }
extern "C" char *smbios_biosdate(void) { return smbios_field_string(0, 8); }
extern "C" char *smbios_get_sysinfo_manuf(void) { return smbios_field_string(1, 4); }
extern "C" char *smbios_get_sysinfo_product(void) { return smbios_field_string(1, 5); }
extern "C" char *smbios_get_sysinfo_serial_number(void)
{
	return smbios_field_string(1, 7);
}
extern "C" char *smbios_whomadeit(void) { return smbios_field_string(2, 4); }
extern "C" char *smbios_get_baseboardinfo_serial_number(void)
{
	return smbios_field_string(2, 7);
}
extern "C" char *smbios_get_baseboardinfo_chassisloc(void)
{
	return smbios_field_string(2, 10);
}
extern "C" char *smbios_get_oemstring(int n)
{
	uint8_t *p = smbios_get_struct(11);
	return p == nullptr ? nullptr : smbios_get_string(n, p);
}
extern "C" int smbios_oemstring_count(void) { return smbios_field_byte(11, 4); }
// This is the same byte smbios_get_sysinfo_manuf uses as a string number: nonzero when the
// structure names a string.
extern "C" int smbios_get_sysinfo_manuf_count(void) { return smbios_field_byte(1, 4); }
extern "C" int get_smbios_whomadeit_count(void) { return smbios_field_byte(2, 4); }

// Adds up the type 17 structures in kilobytes. The callback answers false each time to keep
// smbios_walk going through the whole table.
extern "C" u_long smbios_mem_size(void)
{
	u_long total = 0;
	if (SMBIOSnb_struct <= 0)
		return 0;
	smbios_walk("Ingoring SMBIOS: Table at invalid addres: %p < KERNBASE(%p)\n",
		    [&total](uint8_t *p) {
			    // The size is a 16-bit field at offset 12, so the formatted area must reach at
			    // least 14 bytes.
			    if (p[0] != 17 || p[1] < 14)
				    return false;
			    uint16_t size;
			    memcpy(&size, p + 12, 2);
			    // 0 marks an empty socket and 0xffff an unknown size; neither adds to the total.
			    if (size == 0 || size == 0xffff)
				    return false;
			    // Bit 15 chooses the unit, kilobytes when set and megabytes when clear: 0x8200
			    // adds 512 and 0x0400 adds 1024 * 1024 = 1048576.
			    total += (size & 0x8000) ? (u_long)(size & 0x7fff)
						     : (u_long)size * 1024;
			    return false;
		    });
	return total;
}

// ---- OEM strings and vital product data ----

// One byte of collected text: printable or a blank, no leading blank and
// no blank after a blank.
static void oem_put(u_char *buffer, int *idx, u_char c)
{
	// Control bytes turn into blanks first, so the blank rule below folds them too: "AB", two zero
	// bytes and "C" come out as "AB C".
	if (c < ' ' || c > '~')
		c = ' ';
	if (c == ' ' && (*idx == 0 || buffer[*idx - 1] == ' '))
		return;
	buffer[(*idx)++] = c;
}

extern "C" int bios_oem_strings(struct bios_oem *oem, u_char *buffer, size_t maxlen)
{
	// Returns the text's length, or a negative code: -1 for bad arguments, -3 for a bad range, -4
	// for an offset leading outside the ROM and -5 for too little room. The buffer is terminated
	// only on success.
	if (oem == nullptr || buffer == nullptr || maxlen < 2)
		return -1;
	u_int from = oem->range.from, to = oem->range.to;
	if (!(from < to) || from < BIOS_ROM_START || to > BIOS_ROM_END)
		return -3;
	int idx = 0;
	for (struct bios_oem_signature *sig = oem->signature; sig->anchor != nullptr; sig++) {
		if ((long)to + sig->offset > BIOS_ROM_END ||
		    (long)from + sig->offset < BIOS_ROM_START) {
			printf("sys/i386/i386/bios: sig '%s' from 0x%0x to 0x%0x offset %d "
			       "out of BIOS bounds 0x%0x - 0x%0x\n",
			       sig->anchor, from, to, sig->offset, BIOS_ROM_START, BIOS_ROM_END);
			return -4;
		}
		// Tested against the full totlen although oem_put may drop blanks, so the copy below needs
		// no check of its own and one byte stays free for the terminator.
		if (sig->totlen < 0 || (size_t)idx + sig->totlen > maxlen - 1) {
			printf("sys/i386/i386/bios: sig '%s' idx %d + tot %d = %d > maxlen-1 %d\n",
			       sig->anchor, idx, sig->totlen, idx + sig->totlen, (int)maxlen - 1);
			return -5;
		}
		u_int alen = strlen(sig->anchor);
		for (u_int pa = from; pa + alen < to; pa++) {
			const uint8_t *p = bios_ptr(pa);
			if ((alen > 0 && *p != (uint8_t)sig->anchor[0]) || memcmp(p, sig->anchor, alen) != 0)
				continue;
			// The copy stops at the end of BIOS memory.
			for (int k = 0; k < sig->totlen; k++) {
				long src = (long)pa + sig->offset + k;
				if (src >= BIOS_ROM_END)
					break;
				oem_put(buffer, &idx, *bios_ptr(src));
			}
			// Only the first match of each signature is copied; one that is not found adds nothing
			// and is no error.
			break;
		}
	}
	if (idx > 1 && buffer[idx - 1] == ' ')
		idx--;
	buffer[idx] = '\0';
	return idx;
}

extern "C" void clean_buffer(void)
{
	memset(vpd_buffer, 0, sizeof(vpd_buffer));
}

extern "C" void vpd_decode(const uint8_t *data, int len)
{
	if (len < 0)
		return;
	if (len > (int)sizeof(vpd_buffer) - 1)
		len = sizeof(vpd_buffer) - 1;
	for (int i = 0; i < len; i++) {
		// An unprintable byte is skipped but keeps its position, leaving whatever vpd_buffer held
		// there. After clean_buffer that is a zero, which ends the string at that point.
		if (data[i] >= 32 && data[i] <= 126) {
			printf("%c", data[i]);
			vpd_buffer[i] = data[i];
		}
	}
	vpd_buffer[len] = '\0';
	printf("\n");
}

#define VPD_NAME_OFFSET 40
#define VPD_NAME_LEN 7

// Without a "VPD" block the text stays empty.
extern "C" void vpd_identify(void)
{
	clean_buffer();
	// The signature sits at byte 2 of its paragraph, while the address returned is that of the
	// paragraph; VPD_NAME_OFFSET is counted from there.
	uint32_t va = bios_sigsearch(0xf0000, "VPD", 3, 16, 2);
	if (va == 0)
		return;
	if (BIOS_VADDRTOPADDR(va) + VPD_NAME_OFFSET + VPD_NAME_LEN > BIOS_ROM_END)
		return;
	vpd_decode((const uint8_t *)va + VPD_NAME_OFFSET, VPD_NAME_LEN);
}

// The selectors bioscall.S names by number.
static_assert(GSEL(GCODE_SEL, SEL_KPL) == 0x20 && GSEL(GDATA_SEL, SEL_KPL) == 0x28);
// The assembly uses these values as literals, so moving a GDT slot must fail here at compile time
// instead of loading a wrong segment at run time.
static_assert(GSEL(GPRIV_SEL, SEL_KPL) == 0x08 && GSEL(GBIOSCODE32_SEL, SEL_KPL) == 0x68);
static_assert(GSEL(GBIOSCODE16_SEL, SEL_KPL) == 0x70 && GSEL(GBIOSARGS_SEL, SEL_KPL) == 0x88);
