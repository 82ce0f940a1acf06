// Machine initialisation as init386 left it: the memory map against what QEMU's BIOS says, real-mode
// BIOS calls through vm86, the descriptor tables and task state, the
// identified processor, the physical map's bootstrap and kernel mappings.

#include "dev/ata/ata-all.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/sf_buf.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/pcpu.h"
#include "sys/imgact.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "i386/include/bootinfo.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/frame.h"
#include "i386/include/psl.h"
#include "i386/include/identcpu.h"
#include "i386/include/md_var.h"
#include "i386/include/pcb.h"
#include "i386/include/pmap.h"
#include "i386/include/segments.h"
#include "i386/include/specialreg.h"
#include "i386/include/sysarch.h"
#include "i386/include/trap.h"
#include "i386/include/physmap.h"
#include "i386/include/vm86.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"

static u_long env_ulong(const char *name, u_long dflt)
{
	const char *v = getenv(name);
	return v ? strtoul(v, nullptr, 0) : dflt;
}

// The BIOS data area's base-memory word (KB), as the BIOS keeps it.
static u_int bda_basemem(void) { return *(volatile uint16_t *)(KERNBASE + 0x413); }

struct smap_entry {
	uint64_t base, length;
	uint32_t type;
} __packed;

// Walk the BIOS memory map again through vm86; returns the entry count.
static int read_e820(struct smap_entry *out, int max)
{
	struct vm86frame vmf;
	struct vm86context vmc;
	bzero(&vmf, sizeof(vmf));
	bzero(&vmc, sizeof(vmc));
	static char page[PAGE_SIZE] __aligned(PAGE_SIZE);
	auto *buf = (struct smap_entry *)vm86_addpage(&vmc, 2, (vm_offset_t)page);
	u_short seg, off;
	if (!vm86_getptr(&vmc, (vm_offset_t)buf, &seg, &off))
		return -1;
	vmf.vmf_vm86_es = seg;
	vmf.vmf_di = off;
	int n = 0;
	vmf.vmf_ebx = 0;
	do {
		vmf.vmf_eax = 0xe820;
		vmf.vmf_edx = 0x534d4150;
		vmf.vmf_ecx = sizeof(*buf);
		if (vm86_datacall(0x15, &vmf, &vmc) != 0 ||
		    (u_int)vmf.vmf_eax != 0x534d4150)
			break;
		if (n < max)
			out[n++] = *buf;
	} while (vmf.vmf_ebx != 0);
	return n;
}

KTEST(vm86_int12)
{
	struct vm86frame vmf;
	bzero(&vmf, sizeof(vmf));
	u_int intr_before = read_eflags() & PSL_I;
	KT_CHECK_EQ(vm86_intcall(0x12, &vmf), 0);
	KT_CHECK_EQ(vmf.vmf_ax & 0xffff, bda_basemem());
	KT_CHECK_EQ(basemem, (int)bda_basemem());
	KT_CHECK_EQ(basemem, 639);  // SeaBIOS keeps 1 KB for its EBDA
	// Back in protected mode with interrupts as they were (device
	// configuration turned them on).
	KT_CHECK_EQ(read_eflags() & PSL_I, intr_before);
	KT_CHECK(PCPU_GET(curpcb) == thread0.td_pcb);
	KT_CHECK_EQ(str(), 0x48);
	KT_CHECK_EQ(rcr3(), IdlePTD);
	KT_CHECK_EQ(((pd_entry_t *)PTDmap)[0], 0);
	KT_CHECK_EQ(in_vm86call, 0);
}

KTEST(vm86_intcall_limits)
{
	struct vm86frame vmf;
	bzero(&vmf, sizeof(vmf));
	KT_CHECK_EQ(vm86_intcall(0x100, &vmf), EINVAL);
	KT_CHECK_EQ(vm86_intcall(-1, &vmf), EINVAL);
	// An unsupported INT 15h function answers with the carry flag.
	bzero(&vmf, sizeof(vmf));
	vmf.vmf_eax = 0xff00;
	KT_CHECK_EQ(vm86_intcall(0x15, &vmf), 1);
	// INT 15h E801: extended memory below and above 16 MB.
	bzero(&vmf, sizeof(vmf));
	vmf.vmf_eax = 0xe801;
	KT_CHECK_EQ(vm86_intcall(0x15, &vmf), 0);
	uint32_t ext = (vmf.vmf_cx & 0xffff) + (vmf.vmf_dx & 0xffff) * 64;
	struct smap_entry map[16];
	int n = read_e820(map, 16);
	KT_REQUIRE(n > 0);
	uint64_t top = 0;
	for (int i = 0; i < n; i++)
		if (map[i].type == 1 && map[i].base == 0x100000)
			top = map[i].base + map[i].length;
	KT_CHECK_EQ(0x100000 + (uint64_t)ext * 1024, top);
}

KTEST(vm86_e820_memory_map)
{
	struct smap_entry map[16];
	int n = read_e820(map, 16);
	KT_REQUIRE(n >= 2);
	// The first entry is base memory, as INT 12h tells it.
	KT_CHECK_EQ(map[0].base, 0);
	KT_CHECK_EQ(map[0].type, 1);
	KT_CHECK_EQ(map[0].length, (uint64_t)bda_basemem() * 1024);

	// The top of usable RAM below 4 GB against QEMU's -m.
	uint64_t top = 0;
	for (int i = 0; i < n; i++)
		if (map[i].type == 1 && map[i].base < 0xffffffffull &&
		    map[i].base + map[i].length > top)
			top = map[i].base + map[i].length;
	u_long memsize = env_ulong("ktest.memsize", 0);
	KT_REQUIRE(memsize != 0);
	KT_CHECK(top <= memsize);
	KT_CHECK(top + 1024 * 1024 > memsize);  // the BIOS keeps at most 1 MB

	// Maxmem is the tested top, after "hw.physmem" (when given).
	u_long cap = env_ulong("ktest.physmem_cap", 0);
	uint64_t want = cap != 0 && cap < top ? cap : top;
	KT_CHECK_EQ(ptoa((uint64_t)Maxmem), trunc_page(want));
	KT_CHECK_EQ(realmem, Maxmem);
}

// The kernel's own walk of the BIOS map against the test's: every usable
// entry below 4 GB, in the BIOS's order, touching ones joined. A walk that
// stopped early would leave init386 on the E801 fallback, which on QEMU
// gives the same memory and so shows nowhere else.
KTEST(vm86_getmemsize_e820_walk)
{
	struct smap_entry map[16];
	int n = read_e820(map, 16);
	KT_REQUIRE(n >= 2);
	vm_paddr_t want[PHYSMAP_SIZE] = {};
	int last = 0;
	for (int i = 0; i < n; i++) {
		if (map[i].type != 1 || map[i].length == 0 || map[i].base >= 0xffffffffull)
			continue;
		if (map[i].base == want[last + 1]) {
			want[last + 1] += map[i].length;
		} else {
			KT_REQUIRE(last + 2 < PHYSMAP_SIZE);
			last += 2;
			want[last] = map[i].base;
			want[last + 1] = map[i].base + map[i].length;
		}
	}
	KT_REQUIRE(last >= 2);  // base memory and memory above 1 MB

	struct vm86frame vmf;
	struct vm86context vmc;
	bzero(&vmf, sizeof(vmf));
	bzero(&vmc, sizeof(vmc));
	static char page[PAGE_SIZE] __aligned(PAGE_SIZE);
	vm_paddr_t got[PHYSMAP_SIZE] = {};
	int idx = getmemsize_smap(&vmf, &vmc, got, (vm_offset_t)page);
	KT_CHECK_EQ(idx, last);
	for (int i = 0; i < PHYSMAP_SIZE; i++)
		KT_CHECK_EQ(got[i], want[i]);
	KT_CHECK(!physmap_empty(got, idx));
}

// Without a BIOS map, base memory and the block above 1 MB that E801
// reports: on QEMU the same memory the map gives.
KTEST(vm86_getmemsize_e801_fallback)
{
	struct smap_entry map[16];
	int n = read_e820(map, 16);
	KT_REQUIRE(n >= 2);
	uint64_t top = 0;
	for (int i = 0; i < n; i++)
		if (map[i].type == 1 && map[i].base == 0x100000)
			top = map[i].base + map[i].length;
	KT_REQUIRE(top > 0x100000);
	struct vm86frame vmf;
	bzero(&vmf, sizeof(vmf));
	vm_paddr_t got[PHYSMAP_SIZE] = {};
	KT_CHECK_EQ(getmemsize_fallback(&vmf, got), 2);
	KT_CHECK_EQ(got[0], 0);
	KT_CHECK_EQ(got[1], (vm_paddr_t)bda_basemem() * 1024);
	KT_CHECK_EQ(got[2], 0x100000);
	KT_CHECK_EQ(got[3], top);
	KT_CHECK_EQ(got[4], 0);
}

KTEST(phys_avail_layout)
{
	// The VM start-up carved its page array, dump bitmap and boot pages
	// from the top of the largest range; count that range as init386 left it.
	vm_paddr_t vm_carved = vtophys(vm_page_array);
	vm_paddr_t vm_top = vtophys(vm_boot_pages_va) + ptoa((vm_paddr_t)boot_pages);
	vm_paddr_t avail[PHYS_AVAIL_ENTRIES];
	for (int i = 0; i < PHYS_AVAIL_ENTRIES; i++)
		avail[i] = phys_avail[i] == vm_carved && (i & 1) ? vm_top : phys_avail[i];
	long pages = 0;
	int pairs = 0;
	for (int i = 0; avail[i + 1] != 0; i += 2) {
		KT_CHECK_EQ(avail[i] & PAGE_MASK, 0);
		KT_CHECK_EQ(avail[i + 1] & PAGE_MASK, 0);
		KT_CHECK(avail[i] < avail[i + 1]);
		if (i > 0)
			KT_CHECK(avail[i] > avail[i - 1]);
		pages += atop(avail[i + 1] - avail[i]);
		pairs++;
	}
	KT_CHECK(pairs >= 1 && pairs <= 4);
	KT_CHECK_EQ(avail[2 * pairs], 0);
	KT_CHECK_EQ(avail[2 * pairs + 1], 0);
	KT_CHECK_EQ(avail[0], PAGE_SIZE);  // page 0 is never used
	// The message buffer was carved from the top of the last pair.
	KT_CHECK_EQ(pages + atop(MSGBUF_SIZE), physmem);
	KT_CHECK_EQ(avail[2 * pairs - 1], avail_end);
	KT_CHECK_EQ(avail_end + MSGBUF_SIZE, ptoa((vm_paddr_t)Maxmem));
	// The kernel and its start-up allocations: not usable, but dumped;
	// the first page after them is usable.
	bool after_kernel = false;
	for (int i = 0; avail[i + 1] != 0; i += 2) {
		KT_CHECK(avail[i + 1] <= KERNLOAD || avail[i] >= physfree);
		after_kernel = after_kernel || avail[i] == round_page(physfree);
	}
	KT_CHECK(after_kernel);
	bool kernel_dumped = false;
	for (int i = 0; dump_avail[i + 1] != 0; i += 2)
		if (dump_avail[i] <= KERNLOAD && dump_avail[i + 1] >= physfree)
			kernel_dumped = true;
	KT_CHECK(kernel_dumped);
	KT_CHECK_EQ(dump_avail[0], 0);
	KT_CHECK_EQ(dump_avail[1] & PAGE_MASK, 0);

	// Against the BIOS's own map: both lists hold only usable RAM (no
	// page of the ISA hole or of a reserved area), and every usable page
	// is also one a dump may read.
	struct smap_entry map[16];
	int n = read_e820(map, 16);
	KT_REQUIRE(n >= 2);
	auto usable = [&](vm_paddr_t start, vm_paddr_t end) {
		for (int i = 0; i < n; i++)
			if (map[i].type == 1 && map[i].base <= start &&
			    end <= map[i].base + map[i].length)
				return true;
		return false;
	};
	auto dumped = [&](vm_paddr_t start, vm_paddr_t end) {
		for (int i = 0; dump_avail[i + 1] != 0; i += 2)
			if (dump_avail[i] <= start && end <= dump_avail[i + 1])
				return true;
		return false;
	};
	for (int i = 0; avail[i + 1] != 0; i += 2) {
		KT_CHECK(usable(avail[i], avail[i + 1]));
		KT_CHECK(dumped(avail[i], avail[i + 1]));
	}
	for (int i = 0; dump_avail[i + 1] != 0; i += 2)
		KT_CHECK(usable(dump_avail[i], dump_avail[i + 1]));
}

// Real-mode code of our own at 0x2000, entered with trap number 0x100 (low
// 12 bits above 255: no stub, cs:ip as given). Each run checks what the
// monitor did.
static int run_real_mode(const u_char *code, size_t len, struct vm86frame *vmf)
{
	struct vm86context vmc;
	bzero(&vmc, sizeof(vmc));
	static u_char page[PAGE_SIZE] __aligned(PAGE_SIZE);
	vm86_addpage(&vmc, 2, (vm_offset_t)page);
	memcpy(page, code, len);
	vmf->vmf_cs = 0x200;
	vmf->vmf_ip = 0;
	return vm86_datacall(0x100, vmf, &vmc);
}

KTEST(vm86_monitor_emulation)
{
	struct vm86frame vmf;
	// cli; pushf; pop ax; sti; pushf; pop bx; mov cx, 0x1234; hlt
	static const u_char flags_code[] = {0xfa, 0x9c, 0x58, 0xfb, 0x9c, 0x5b,
					    0xb9, 0x34, 0x12, 0xf4};
	bzero(&vmf, sizeof(vmf));
	KT_CHECK_EQ(run_real_mode(flags_code, sizeof(flags_code), &vmf), 0);
	KT_CHECK_EQ(vmf.vmf_cx & 0xffff, 0x1234);
	KT_CHECK_EQ(vmf.vmf_ax & PSL_I, 0);       // after cli
	KT_CHECK_EQ(vmf.vmf_bx & PSL_I, PSL_I);   // after sti
	KT_CHECK_EQ(vmf.vmf_ax & PSL_IOPL, PSL_IOPL);
	KT_CHECK_EQ(vmf.vmf_sp & 0xffff, 0xffe);  // two pushes, two pops
	KT_CHECK_EQ(vmf.vmf_ip & 0xffff, sizeof(flags_code) - 1);  // at the hlt

	// int 0x12 from our code reaches the BIOS through the real-mode vector.
	static const u_char int_code[] = {0xcd, 0x12, 0xf4};
	bzero(&vmf, sizeof(vmf));
	KT_CHECK_EQ(run_real_mode(int_code, sizeof(int_code), &vmf), 0);
	KT_CHECK_EQ(vmf.vmf_ax & 0xffff, bda_basemem());
	// The handler's iret came back right after the int, with the stack
	// as it was before the three words the interrupt pushed.
	KT_CHECK_EQ(vmf.vmf_ip & 0xffff, 2);
	KT_CHECK_EQ(vmf.vmf_sp & 0xffff, 0xffe);

	// The interrupt flag a pop or an interrupt's return restores is the
	// one that was pushed: each row ends "pushf; pop bx; hlt".
	static const struct {
		u_char code[12];
		size_t len;
		u_int want;
	} vif_rows[] = {
	    {{0xfa, 0xcd, 0x12, 0x9c, 0x5b, 0xf4}, 6, 0},           // cli; int 0x12
	    {{0xfb, 0xcd, 0x12, 0x9c, 0x5b, 0xf4}, 6, PSL_I},       // sti; int 0x12
	    {{0xfa, 0x9c, 0xfb, 0x9d, 0x9c, 0x5b, 0xf4}, 7, 0},     // cli; pushf; sti; popf
	    {{0xfb, 0x9c, 0xfa, 0x9d, 0x9c, 0x5b, 0xf4}, 7, PSL_I}, // sti; pushf; cli; popf
	    {{0xfa, 0x66, 0x9c, 0xfb, 0x66, 0x9d, 0x9c, 0x5b, 0xf4}, 9, 0},  // the same, 32-bit
	    {{0xfb, 0x66, 0x9c, 0xfa, 0x66, 0x9d, 0x9c, 0x5b, 0xf4}, 9, PSL_I},
	};
	for (auto &r : vif_rows) {
		bzero(&vmf, sizeof(vmf));
		KT_CHECK_EQ(run_real_mode(r.code, r.len, &vmf), 0);
		KT_CHECK_EQ(vmf.vmf_bx & PSL_I, r.want);
		KT_CHECK_EQ(vmf.vmf_ip & 0xffff, r.len - 1);
		KT_CHECK_EQ(vmf.vmf_sp & 0xffff, 0xffe);
	}

	// stc; hlt: the carry flag is the result.
	static const u_char carry_code[] = {0xf9, 0xf4};
	bzero(&vmf, sizeof(vmf));
	KT_CHECK_EQ(run_real_mode(carry_code, sizeof(carry_code), &vmf), 1);

	// mov eax, cr0 faults and is not emulated: trap number << 16.
	static const u_char fault_code[] = {0x0f, 0x20, 0xc0, 0xf4};
	bzero(&vmf, sizeof(vmf));
	KT_CHECK_EQ(run_real_mode(fault_code, sizeof(fault_code), &vmf), 9 << 16);

	// A 16-bit popf changes only the low word: the alignment-check and
	// identification flags set by a 32-bit popf survive it. The first push
	// aligns the stack so no dword access faults once AC is on.
	static const u_char popf16_code[] = {
	    0x50,                                // push ax
	    0x66, 0x9c, 0x66, 0x58,              // pushfd; pop eax
	    0x66, 0x0d, 0x00, 0x00, 0x24, 0x00,  // or eax, 0x240000
	    0x66, 0x50, 0x66, 0x9d,              // push eax; popfd
	    0x9c, 0x9d,                          // pushf; popf
	    0x66, 0x9c, 0x66, 0x5b,              // pushfd; pop ebx
	    0xf4};
	bzero(&vmf, sizeof(vmf));
	KT_CHECK_EQ(run_real_mode(popf16_code, sizeof(popf16_code), &vmf), 0);
	KT_CHECK_EQ(vmf.vmf_ebx & 0x240000, 0x240000);
	// The 32-bit push shows I/O privilege 3, no vm86 bit, and the virtual
	// interrupt flag (on at the call's start) as the interrupt flag; every
	// push and pop moved the stack, so only the first push is left on it.
	KT_CHECK_EQ(vmf.vmf_eax & (PSL_IOPL | PSL_VM | PSL_I), PSL_IOPL | PSL_I);
	KT_CHECK_EQ(vmf.vmf_sp & 0xffff, 0xffe - 2);
	KT_CHECK_EQ(vmf.vmf_ip & 0xffff, sizeof(popf16_code) - 1);

	// An interrupt whose bit is set in the redirection map is not
	// reflected to the real-mode vector: the call ends in the fault.
	u_char *intmap = (u_char *)(vm86paddr + 0x73c);
	intmap[0x12 >> 3] |= 1 << (0x12 & 7);
	bzero(&vmf, sizeof(vmf));
	int redirected = run_real_mode(int_code, sizeof(int_code), &vmf);
	intmap[0x12 >> 3] &= ~(1 << (0x12 & 7));
	KT_CHECK_EQ(redirected, 9 << 16);
}

KTEST(vm86_context_pointers)
{
	struct vm86context vmc;
	bzero(&vmc, sizeof(vmc));
	static char page[PAGE_SIZE] __aligned(PAGE_SIZE);
	vm_offset_t kva = vm86_addpage(&vmc, 9, (vm_offset_t)page);
	KT_CHECK_EQ(kva, (vm_offset_t)page);
	KT_CHECK_EQ(vmc.pmap[0].flags, 0);
	KT_CHECK_EQ(vmc.npages, 1);
	u_short seg = 0, off = 1;
	KT_CHECK_EQ(vm86_getptr(&vmc, kva, &seg, &off), 1);
	KT_CHECK_EQ(seg, 0x900);
	KT_CHECK_EQ(off, 0);
	KT_CHECK_EQ(vm86_getptr(&vmc, kva + PAGE_SIZE, &seg, &off), 0);
	KT_CHECK_EQ(vm86_getpage(&vmc, 9), kva);
	KT_CHECK_EQ(vm86_getpage(&vmc, 8), 0);
	KT_CHECK_EQ(vm86_getaddr(&vmc, 0x900, 0x10), kva + 0x10);
	KT_CHECK_EQ(vm86_getaddr(&vmc, 0x800, 0x10), 0);
	// Page 0 is in no context here: the unused slots do not answer.
	KT_CHECK_EQ(vm86_getaddr(&vmc, 0, 0x10), 0);
	KT_CHECK_EQ(vm86_getpage(&vmc, 0), 0);

	// Without an address the page is allocated here, page-aligned, and
	// marked as the caller's to free.
	vm_offset_t own = vm86_addpage(&vmc, 3, 0);
	KT_REQUIRE(own != 0);
	KT_CHECK_EQ(own & PAGE_MASK, 0);
	KT_CHECK_EQ(vmc.npages, 2);
	KT_CHECK_EQ(vmc.pmap[1].flags, VMAP_MALLOC);
	KT_CHECK_EQ(vmc.pmap[1].kva, own);
	KT_CHECK_EQ(vm86_getaddr(&vmc, 0x300, 0x20), own + 0x20);
	free((void *)own, M_TEMP);
}

KTEST(vm86_region_layout)
{
	struct pcb *pcb = vm86pcb;
	KT_REQUIRE(pcb != nullptr);
	KT_CHECK_EQ((vm_offset_t)pcb, vm86paddr + 0x440);
	KT_CHECK_EQ((u_int)pcb->pcb_esi, vm86pa | PG_V | PG_RW | PG_U);
	KT_CHECK_EQ((u_int)pcb->pcb_ebp, vm86paddr - 88);
	KT_CHECK_EQ((u_int)pcb->pcb_ebx, vm86paddr);
	KT_CHECK_EQ(pcb->pcb_flags, PCB_VM86CALL);
	KT_CHECK_EQ((vm_offset_t)pcb->pcb_ext, vm86paddr + 0x6b0);
	auto *tssd = (struct segment_descriptor *)(vm86paddr + 0x6b0);
	struct soft_segment_descriptor ssd;
	sdtossd(tssd, &ssd);
	KT_CHECK_EQ(ssd.ssd_base, vm86paddr + 0x6b8);
	KT_CHECK_EQ(ssd.ssd_limit, 0x20a4);
	KT_CHECK_EQ(ssd.ssd_type, SDT_SYS386TSS);
	KT_CHECK_EQ(ssd.ssd_p, 1);
	auto *tss = (struct i386tss *)(vm86paddr + 0x6b8);
	KT_CHECK_EQ((u_int)tss->tss_esp0, vm86paddr);
	KT_CHECK_EQ(tss->tss_ss0, 0x28);
	KT_CHECK_EQ((u_int)tss->tss_ioopt >> 16, 0xa4);
	KT_CHECK_EQ(*(u_char *)(vm86paddr + 0x275c), 0xff);
	const pt_entry_t *vpt = (const pt_entry_t *)vm86paddr;
	const pt_entry_t am = ~(pt_entry_t)(PG_A | PG_M);
	KT_CHECK_EQ(vpt[0] & am, PG_V | PG_RW | PG_U);
	KT_CHECK_EQ(vpt[0xa0] & am, 0xa0000 | PG_V | PG_RW | PG_U);
	KT_CHECK_EQ(vpt[0xff] & am, 0xff000 | PG_V | PG_RW | PG_U);
	KT_CHECK_EQ(vpt[0x9f] & am, 0x9f000 | PG_V | PG_RW | PG_U);  // above basemem
	KT_CHECK_EQ(vpt[2], 0);  // context pages are entered per call only
	// The BIOS may write from the end of base memory up to the ISA hole;
	// the kernel's pages below stay out of the vm86 map.
	for (int i = 3; i < basemem / 4; i++)
		KT_CHECK_EQ(vpt[i], 0);
	for (int i = basemem / 4; i < 0xa0; i++)
		KT_CHECK_EQ(vpt[i] & am, ((pt_entry_t)i << PAGE_SHIFT) | PG_V | PG_RW | PG_U);
}

// One descriptor of the GDT against the template's table.
static void check_sd(struct ktest_case *kt__, int slot, u_int base, u_int limit,
		     int type, int dpl, int p, int def32, int gran)
{
	struct soft_segment_descriptor ssd;
	sdtossd(&gdt[slot], &ssd);
	if (ssd.ssd_base != base || ssd.ssd_limit != limit || ssd.ssd_type != (u_int)type ||
	    ssd.ssd_dpl != (u_int)dpl || ssd.ssd_p != (u_int)p ||
	    ssd.ssd_def32 != (u_int)def32 || ssd.ssd_gran != (u_int)gran)
		ktest_fail(kt__, __FILE__, __LINE__,
			   "gdt[%d]: base 0x%x limit 0x%x type 0x%x dpl %d p %d "
			   "def32 %d gran %d",
			   slot, ssd.ssd_base, ssd.ssd_limit, ssd.ssd_type, ssd.ssd_dpl,
			   ssd.ssd_p, ssd.ssd_def32, ssd.ssd_gran);
}

KTEST(gdt_layout)
{
	struct region_descriptor rd;
	sgdt(&rd);
	KT_CHECK_EQ(rd.rd_limit, 0x97);
	KT_CHECK_EQ(rd.rd_base, (u_int)gdt);
	struct pcpu *pc = &__pcpu[0];
	check_sd(kt__, 0, 0, 0, 0, 0, 0, 0, 0);
	check_sd(kt__, 1, (u_int)pc, 0xfffff, 0x13, 0, 1, 1, 1);
	check_sd(kt__, 2, 0, 0xfffff, 0x13, 3, 1, 1, 1);
	check_sd(kt__, 3, 0, 0xfffff, 0x13, 3, 1, 1, 1);
	check_sd(kt__, 4, 0, 0xfffff, 0x1b, 0, 1, 1, 1);
	check_sd(kt__, 5, 0, 0xfffff, 0x13, 0, 1, 1, 1);
	check_sd(kt__, 6, 0, 0xfffff, 0x1b, 3, 1, 1, 1);
	check_sd(kt__, 7, 0, 0xfffff, 0x13, 3, 1, 1, 1);
	check_sd(kt__, 8, 0x400, 0xfffff, 0x13, 0, 1, 1, 1);
	// The task register's TSS is busy once loaded.
	check_sd(kt__, 9, (u_int)&pc->pc_common_tss, 0x67, 0xb, 0, 1, 0, 0);
	check_sd(kt__, 10, (u_int)ldt, 0x87, 2, 3, 1, 0, 0);
	check_sd(kt__, 11, (u_int)ldt, 0xfff, 2, 0, 1, 0, 0);
	check_sd(kt__, 12, (u_int)&dblfault_tss, 0x67, 9, 0, 1, 0, 0);
	check_sd(kt__, 13, 0, 0xfffff, 0x1b, 0, 1, 0, 1);
	check_sd(kt__, 14, 0, 0xfffff, 0x1b, 0, 1, 0, 1);
	check_sd(kt__, 15, 0, 0xfffff, 0x13, 0, 1, 1, 1);
	check_sd(kt__, 16, 0, 0xfffff, 0x13, 0, 1, 0, 1);
	check_sd(kt__, 17, 0, 0xfffff, 0x13, 0, 1, 0, 1);
	check_sd(kt__, 18, 0, 0, 0, 0, 0, 0, 0);
	// Live selectors.
	u_short cs, ds, ss, fs;
	__asm__ __volatile__("movw %%cs, %0; movw %%ds, %1; movw %%ss, %2; movw %%fs, %3"
			     : "=r"(cs), "=r"(ds), "=r"(ss), "=r"(fs));
	KT_CHECK_EQ(cs, 0x20);
	KT_CHECK_EQ(ds, 0x28);
	KT_CHECK_EQ(ss, 0x28);
	KT_CHECK_EQ(fs, 0x08);
	KT_CHECK_EQ(_ucodesel, 0x33);
	KT_CHECK_EQ(_udatasel, 0x3b);
	KT_CHECK_EQ(rgs() & 0xffff, 0x3b);  // cpu_setregs
	KT_CHECK_EQ(rcr0() & 0x5002a, 0x5002a);
}

KTEST(ldt_layout)
{
	KT_CHECK_EQ(sldt(), 0x50);
	KT_CHECK_EQ(_default_ldt, 0x50);
	KT_CHECK_EQ(PCPU_GET(currentldt), 0x50);
	struct soft_segment_descriptor ssd;
	sdtossd(&ldt[LUCODE_SEL].sd, &ssd);
	KT_CHECK_EQ(ssd.ssd_type, SDT_MEMERA);
	KT_CHECK_EQ(ssd.ssd_dpl, 3);
	KT_CHECK_EQ(ssd.ssd_limit, 0xfffff);
	KT_CHECK(ssd.ssd_p && ssd.ssd_def32 && ssd.ssd_gran);
	sdtossd(&ldt[LUDATA_SEL].sd, &ssd);
	KT_CHECK_EQ(ssd.ssd_type, SDT_MEMRWA);
	KT_CHECK_EQ(ssd.ssd_dpl, 3);
	KT_CHECK(ssd.ssd_p && ssd.ssd_def32 && ssd.ssd_gran);
	static const int gates[] = {0, 4, 16};
	for (int slot : gates) {
		const uint8_t *raw = (const uint8_t *)&ldt[slot];
		struct gate_descriptor *gd = &ldt[slot].gd;
		KT_CHECK_EQ(raw[5], 0xec);  // present, DPL 3, 386 call gate
		KT_CHECK_EQ(gd->gd_selector, 0x20);
		KT_CHECK_EQ(gd->gd_stkcpy, 1);
		KT_CHECK_EQ((u_int)((gd->gd_hioffset << 16) | gd->gd_looffset),
			    (u_int)Xlcall_syscall);
	}
	static const int empty[] = {1, 2, 6, 15};
	for (int slot : empty)
		KT_CHECK_EQ(ldt[slot].sd.sd_p, 0);
}

static void check_gate(struct ktest_case *kt__, int vec, void (*fn)(void), int type,
		       int dpl)
{
	struct gate_descriptor *gd = &idt[vec];
	u_int off = (gd->gd_hioffset << 16) | gd->gd_looffset;
	if (off != (u_int)fn || gd->gd_type != (u_int)type || gd->gd_dpl != (u_int)dpl ||
	    gd->gd_selector != 0x20 || !gd->gd_p)
		ktest_fail(kt__, __FILE__, __LINE__,
			   "idt[%d]: off 0x%x type %d dpl %d sel 0x%x p %d", vec, off,
			   gd->gd_type, gd->gd_dpl, gd->gd_selector, gd->gd_p);
}

KTEST(idt_layout)
{
	struct region_descriptor rd;
	sidt(&rd);
	KT_CHECK_EQ(rd.rd_limit, 0x7ff);
	KT_CHECK_EQ(rd.rd_base, (u_int)idt);
	const int T = SDT_SYS386TGT, I = SDT_SYS386IGT;
	check_gate(kt__, 0, Xdiv, T, 0);
	check_gate(kt__, 1, Xdbg, I, 0);
	check_gate(kt__, 2, Xnmi, I, 0);
	check_gate(kt__, 3, Xbpt, I, 3);
	check_gate(kt__, 4, Xofl, T, 3);
	check_gate(kt__, 5, Xbnd, T, 0);
	check_gate(kt__, 6, Xill, T, 0);
	check_gate(kt__, 7, Xdna, T, 0);
	check_gate(kt__, 9, Xfpusegm, T, 0);
	check_gate(kt__, 10, Xtss, T, 0);
	check_gate(kt__, 11, Xmissing, T, 0);
	check_gate(kt__, 12, Xstk, T, 0);
	check_gate(kt__, 13, Xprot, T, 0);
	check_gate(kt__, 14, Xpage, I, 0);
	check_gate(kt__, 15, Xrsvd, T, 0);
	check_gate(kt__, 16, Xfpu, T, 0);
	check_gate(kt__, 17, Xalign, T, 0);
	check_gate(kt__, 18, Xmchk, T, 0);
	check_gate(kt__, 19, Xxmm, T, 0);
	check_gate(kt__, 20, Xrsvd, T, 0);
	check_gate(kt__, 0x80, Xint0x80_syscall, T, 3);
	check_gate(kt__, 0xff, Xrsvd, T, 0);
	// The double fault is a task gate to slot 12.
	struct gate_descriptor *df = &idt[8];
	KT_CHECK_EQ(df->gd_type, SDT_SYSTASKGT);
	KT_CHECK_EQ(df->gd_selector, 0x60);
	KT_CHECK_EQ(df->gd_p, 1);
	// The 8259A pair sits at 32-47, all masked but the cascade, the
	// two clock lines (i8254 on IRQ 0, RTC on IRQ 8) once clocks run,
	// and the lines of the serial ports and the AT keyboard that attached.
	u_int master = 0xfb;
	static const char *const names[] = {"sio", "atkbd"};
	for (const char *name : names) {
		devclass_t dc = devclass_find(name);
		for (int unit = 0; dc != nullptr && unit < devclass_get_maxunit(dc); unit++) {
			device_t dev = devclass_get_device(dc, unit);
			if (dev == nullptr || !device_is_attached(dev))
				continue;
			u_long irq = bus_get_resource_start(dev, SYS_RES_IRQ, 0);
			if (irq != 0 && irq < 8)
				master &= ~(1u << irq);
		}
	}
	// the slave's lines of the ATA channels that attached
	u_int slave = 0xff;
	devclass_t atadc = devclass_find("ata");
	for (int unit = 0; atadc != nullptr && unit < devclass_get_maxunit(atadc); unit++) {
		device_t dev = devclass_get_device(atadc, unit);
		if (dev == nullptr || !device_is_attached(dev))
			continue;
		auto *ch = (struct ata_channel *)device_get_softc(dev);
		u_long irq = ch->irq_res != nullptr ? rman_get_start(ch->irq_res) : 0;
		if (irq >= 8 && irq < 16)
			slave &= ~(1u << (irq - 8));
	}
	KT_CHECK_EQ(inb(0x21) | 0x01, master);
	KT_CHECK_EQ(inb(0xa1) | 0x01, slave);
}

KTEST(task_state)
{
	struct pcpu *pc = &__pcpu[0];
	KT_CHECK_EQ(str(), 0x48);
	KT_CHECK_EQ((u_int)pc->pc_common_tss.tss_esp0, proc0kstack + 11648);
	KT_CHECK_EQ((u_int)pc->pc_common_tss.tss_esp0, (u_int)thread0.td_pcb - 16);
	KT_CHECK_EQ(pc->pc_common_tss.tss_ss0, 0x28);
	KT_CHECK_EQ((u_int)pc->pc_common_tss.tss_ioopt, 0x680000u);
	KT_CHECK(pc->pc_tss_gdt == &gdt[GPROC0_SEL]);
	KT_CHECK(pc->pc_fsgs_gdt == &gdt[GUFS_SEL]);
	// The copy was taken before ltr: the same descriptor, not busy.
	KT_CHECK_EQ(pc->pc_common_tssd.sd_type, SDT_SYS386TSS);
	KT_CHECK_EQ(gdt[GPROC0_SEL].sd_type, SDT_SYS386TSS | 2);
	KT_CHECK_EQ(private_tss, 0);

	KT_CHECK_EQ((u_int)dblfault_tss.tss_esp0, (u_int)dblfault_stack + PAGE_SIZE);
	KT_CHECK_EQ(dblfault_tss.tss_esp, dblfault_tss.tss_esp0);
	KT_CHECK_EQ(dblfault_tss.tss_esp1, dblfault_tss.tss_esp0);
	KT_CHECK_EQ(dblfault_tss.tss_esp2, dblfault_tss.tss_esp0);
	KT_CHECK_EQ(dblfault_tss.tss_ss, 0x28);
	KT_CHECK_EQ(dblfault_tss.tss_ss0, 0x28);
	KT_CHECK_EQ((u_int)dblfault_tss.tss_cr3, IdlePTD);
	KT_CHECK_EQ((u_int)dblfault_tss.tss_eip, (u_int)dblfault_handler);
	KT_CHECK_EQ(dblfault_tss.tss_eflags, 2);
	KT_CHECK_EQ(dblfault_tss.tss_cs, 0x20);
	KT_CHECK_EQ(dblfault_tss.tss_ds, 0x28);
	KT_CHECK_EQ(dblfault_tss.tss_es, 0x28);
	KT_CHECK_EQ(dblfault_tss.tss_gs, 0x28);
	KT_CHECK_EQ(dblfault_tss.tss_fs, 0x08);
	KT_CHECK_EQ(dblfault_tss.tss_ldt, 0x50);
}

KTEST(thread0_and_pcpu)
{
	struct pcpu *pc = &__pcpu[0];
	KT_CHECK(curthread == &thread0);
	KT_CHECK(PCPU_GET(curpcb) == thread0.td_pcb);
	KT_CHECK(pc->pc_prvspace == pc);
	KT_CHECK_EQ(pc->pc_acpi_id, 0xffffffffu);
	KT_CHECK_EQ(thread0.td_kstack, proc0kstack);
	KT_CHECK_EQ(thread0.td_kstack_pages, 3);
	KT_CHECK_EQ((u_int)thread0.td_pcb, proc0kstack + 11664);
	KT_CHECK_EQ(thread0.td_pcb->pcb_flags, 0);
	KT_CHECK_EQ((u_int)thread0.td_pcb->pcb_cr3, IdlePTD);
	KT_CHECK(thread0.td_pcb->pcb_ext == nullptr);
	KT_CHECK(thread0.td_frame == &proc0_tf);
	KT_CHECK(thread0.td_proc == &proc0);
	KT_CHECK(thread0.td_ksegrp == &ksegrp0);
	KT_CHECK(ksegrp0.kg_proc == &proc0);
	KT_CHECK(TAILQ_FIRST(&proc0.p_threads) == &thread0);
	KT_CHECK(TAILQ_FIRST(&proc0.p_ksegrps) == &ksegrp0);
	KT_CHECK(TAILQ_FIRST(&ksegrp0.kg_threads) == &thread0);
	KT_CHECK_EQ(proc0.p_numthreads, 1);
	KT_CHECK_EQ(proc0.p_numksegrps, 1);
}

// The processor as QEMU's -cpu model presents it.
KTEST(cpu_identification)
{
	u_int regs[4];
	const char *model = getenv("ktest.cpu_model");
	if (model != nullptr) {
		char want[128];
		strlcpy(want, model, sizeof(want));
		for (char *p = want; *p; p++)
			if (*p == '_')
				*p = ' ';
		KT_CHECK_STREQ(cpu_model, want);
	}
	KT_CHECK_EQ(cpu_vendor_id, identcpu_vendor_id(cpu_vendor));
	KT_CHECK_EQ(has_f00f_bug, env_ulong("ktest.f00f", 0));
	KT_CHECK_EQ(cpu_class, (int)env_ulong("ktest.cpuclass", cpu_class));
	do_cpuid(0, regs);
	KT_CHECK_EQ(cpu_high, regs[0]);
	if (cpu_exthigh != 0) {
		do_cpuid(0x80000000, regs);
		KT_CHECK_EQ(cpu_exthigh, regs[0]);
		do_cpuid(0x80000001, regs);
		KT_CHECK_EQ(amd_feature, regs[3] & ~(cpu_feature & AMD_FEATURE_REPEATS));
		KT_CHECK_EQ(amd_feature2, regs[2]);
	}
	// CLFLUSH stays only where it can be trusted (self-snoop on Intel),
	// unless the boot says what hw.clflush_disable makes of it.
	do_cpuid(1, regs);
	const char *clflush = getenv("ktest.clflush");
	if (clflush != nullptr) {
		KT_CHECK(regs[3] & CPUID_CLFSH);
		KT_CHECK_EQ(cpu_feature & CPUID_CLFSH, clflush[0] == '1' ? CPUID_CLFSH : 0);
	} else if (cpu_vendor_id == CPU_VENDOR_INTEL && !(regs[3] & CPUID_SS))
		KT_CHECK_EQ(cpu_feature & CPUID_CLFSH, 0);
	else
		KT_CHECK_EQ(cpu_feature & CPUID_CLFSH, regs[3] & CPUID_CLFSH);
	if (regs[3] & CPUID_CLFSH)
		KT_CHECK_EQ(cpu_clflush_line_size, ((regs[1] >> 8) & 0xff) * 8);
	KT_CHECK_EQ(hw_instruction_sse, 0);
}

// With the F00F erratum the IDT lives in two pages of its own, vectors 0-6
// in the first (read-only) one.
KTEST(f00f_workaround)
{
	struct region_descriptor rd;
	sidt(&rd);
	if (!has_f00f_bug) {
		KT_CHECK(idt == idt0);
		return;
	}
	KT_CHECK(idt != idt0);
	KT_CHECK_EQ(rd.rd_base, (u_int)idt);
	KT_CHECK_EQ((u_int)idt & PAGE_MASK, 4040u);
	KT_CHECK_EQ(((u_int)&idt[7]) & PAGE_MASK, 0);
	pt_entry_t ro = *vtopte((u_int)idt);
	pt_entry_t rw = *vtopte((u_int)&idt[7]);
	KT_CHECK_EQ(ro & (PG_V | PG_RW), PG_V);
	KT_CHECK_EQ(rw & (PG_V | PG_RW), PG_V | PG_RW);
	KT_CHECK(memcmp(idt, idt0, 20 * sizeof(idt0[0])) == 0);
}

KTEST(pmap_bootstrap_layout)
{
	// The kernel map may have grown since (the swap pager reserves its
	// metadata's address space when the page daemon starts).
	KT_CHECK(nkpt >= NKPT);
	KT_CHECK_EQ(virtual_end, 0xfffff000u);
	KT_CHECK(kernel_pmap->pm_pdir == (pd_entry_t *)(KERNBASE + IdlePTD));
	KT_CHECK_EQ(kernel_pmap->pm_active, ~0u);
	// The reserved windows follow each other from the first free address.
	struct sysmaps *sm = &sysmaps_pcpu[0];
	vm_offset_t va0 = (vm_offset_t)sm->CADDR1;
	KT_CHECK_EQ(va0, pmap_kmem_choose(KERNBASE + physfree));
	KT_CHECK_EQ((vm_offset_t)sm->CADDR2, va0 + 1 * PAGE_SIZE);
	KT_CHECK_EQ((vm_offset_t)CADDR1, va0 + 2 * PAGE_SIZE);
	KT_CHECK_EQ((vm_offset_t)CADDR3, va0 + 3 * PAGE_SIZE);
	KT_CHECK_EQ((vm_offset_t)crashdumpmap, va0 + 4 * PAGE_SIZE);
	KT_CHECK_EQ((vm_offset_t)ptvmmap, va0 + 20 * PAGE_SIZE);
	KT_CHECK_EQ((vm_offset_t)PADDR1, va0 + 29 * PAGE_SIZE);
	KT_CHECK_EQ((vm_offset_t)PADDR2, va0 + 30 * PAGE_SIZE);
	KT_CHECK(sm->CMAP1 == vtopte(va0));
	KT_CHECK(CMAP1 == vtopte((vm_offset_t)CADDR1));
	KT_CHECK_EQ(*CMAP1, 0);  // the memory test's window is free again
	KT_CHECK(PMAP2 == vtopte((vm_offset_t)PADDR2));
	// The message buffer: 8 pages at va0 + 21 pages, backed from avail_end.
	KT_CHECK(msgbufmapped);
	vm_offset_t mb = (vm_offset_t)msgbufp->msg_ptr;
	KT_CHECK_EQ(mb, va0 + 21 * PAGE_SIZE);
	for (int i = 0; i < 8; i++)
		KT_CHECK_EQ(pmap_kextract(mb + i * PAGE_SIZE), avail_end + i * PAGE_SIZE);
	KT_CHECK_EQ((vm_offset_t)msgbufp + sizeof(struct msgbuf), mb + MSGBUF_SIZE);
	// The recursive slot: the directory maps itself at 0xbfeff000.
	KT_CHECK_EQ(((pd_entry_t *)PTDmap)[PTDPTDI] & PG_FRAME, IdlePTD);
	KT_CHECK_EQ(pmap_kextract(PTDmap), IdlePTD);
	KT_CHECK_EQ(pmap_kextract(PTmap + KPTDI * PAGE_SIZE), KPTphys);
	KT_CHECK_EQ(pmap_kextract((vm_offset_t)&nkpt), (vm_offset_t)&nkpt - KERNBASE);
	KT_CHECK(pmap_pte(kernel_pmap, (vm_offset_t)CADDR1) == CMAP1);
	if (pgeflag)
		KT_CHECK(((pd_entry_t *)PTDmap)[KPTDI + 1] & PG_G);
}

KTEST(pmap_kenter_mapping)
{
	// A page of the kernel's data seen at a second address.
	static volatile uint32_t target[PAGE_SIZE / 4] __aligned(PAGE_SIZE);
	vm_paddr_t pa = pmap_kextract((vm_offset_t)target);
	KT_CHECK_EQ(pa, (vm_offset_t)target - KERNBASE);
	vm_offset_t va = kmem_alloc_nofault(kernel_map, PAGE_SIZE);
	KT_REQUIRE(va != 0);
	pmap_kenter(va, pa);
	pmap_invalidate_page(kernel_pmap, va);
	KT_CHECK_EQ(*vtopte(va), pa | PG_V | PG_RW | pgeflag);
	KT_CHECK_EQ(pmap_kextract(va + 0x123), pa + 0x123);
	volatile uint32_t *alias = (volatile uint32_t *)va;
	alias[5] = 0xfeedface;
	KT_CHECK_EQ(target[5], 0xfeedface);
	target[6] = 0x600df00d;
	KT_CHECK_EQ(alias[6], 0x600df00d);
	pmap_kremove(va);
	pmap_invalidate_page(kernel_pmap, va);
	KT_CHECK_EQ(*vtopte(va), 0);
	KT_CHECK_EQ(pmap_kextract(va), 0);
	kmem_free(kernel_map, va, PAGE_SIZE);

	// pmap_kenter_temporary: page i of the dump window.
	auto *w = (volatile uint32_t *)pmap_kenter_temporary(pa, 3);
	KT_CHECK(w == (volatile uint32_t *)crashdumpmap);
	KT_CHECK_EQ(w[3 * PAGE_SIZE / 4 + 5], 0xfeedface);
	pmap_kremove((vm_offset_t)crashdumpmap + 3 * PAGE_SIZE);
	invlpg((vm_offset_t)crashdumpmap + 3 * PAGE_SIZE);
}

// The kernel map's entry holding va, or null.
static vm_map_entry_t kernel_entry_at(vm_offset_t va)
{
	vm_map_entry_t e;
	vm_map_lock(kernel_map);
	bool found = vm_map_lookup_entry(kernel_map, va, &e);
	vm_map_unlock(kernel_map);
	return found ? e : nullptr;
}

KTEST(pmap_mapdev_ranges)
{
	// Below 4 MB: the fixed address, no kernel space taken.
	vm_offset_t before = virtual_avail;
	void *bios = pmap_mapdev(0xf0000, 0x10000);
	KT_CHECK_EQ((vm_offset_t)bios, KERNBASE + 0xf0000);
	KT_CHECK_EQ(virtual_avail, before);
	// The reset vector holds a far jump into the BIOS.
	KT_CHECK_EQ(*(volatile uint8_t *)((char *)bios + 0xfff0), 0xea);
	pmap_unmapdev((vm_offset_t)bios, 0x10000);
	// Unmapping it leaves the kernel's fixed mapping of low memory alone.
	KT_CHECK_EQ(pmap_kextract(KERNBASE + 0xffff0), 0xffff0);
	KT_CHECK_EQ(*(volatile uint8_t *)(KERNBASE + 0xffff0), 0xea);
	// A range that ends exactly at 4 MB is still below it.
	void *last = pmap_mapdev(0x3ff000, 0x1000);
	KT_CHECK_EQ((vm_offset_t)last, KERNBASE + 0x3ff000);
	KT_CHECK_EQ(virtual_avail, before);
	pmap_unmapdev((vm_offset_t)last, 0x1000);
	KT_CHECK_EQ(pmap_kextract(KERNBASE + 0x3ff000), 0x3ff000);
	// Crossing 4 MB: a reservation in the kernel map, given back on unmap.
	// The map may join it to a neighbouring reservation, so the entry only
	// has to cover it.
	void *p = pmap_mapdev(0x3ff800, 0x1000);
	vm_offset_t base = trunc_page((vm_offset_t)p);
	KT_CHECK_EQ((vm_offset_t)p & PAGE_MASK, 0x800);
	KT_CHECK_EQ(virtual_avail, before);
	vm_map_entry_t e = kernel_entry_at(base);
	KT_REQUIRE(e != nullptr);
	KT_CHECK(e->start <= base);
	KT_CHECK(e->end >= base + 2 * PAGE_SIZE);
	KT_CHECK_EQ(pmap_kextract((vm_offset_t)p), 0x3ff800);
	KT_CHECK_EQ(pmap_kextract((vm_offset_t)p + 0x1000), 0x400800);
	KT_CHECK_EQ(*(volatile uint32_t *)p, *(volatile uint32_t *)(KERNBASE + 0x3ff800));
	pmap_unmapdev((vm_offset_t)p, 0x1000);
	KT_CHECK(kernel_entry_at(base) == nullptr);
	KT_CHECK_EQ(*vtopte(base), 0);
	KT_CHECK_EQ(*vtopte(base + PAGE_SIZE), 0);
}

// A node's description through sysctl.name2oid and sysctl.oiddescr.
static bool sysctl_descr(const char *name, char *buf, size_t len)
{
	int qoid[2 + CTL_MAXNAME] = {0, 3};
	size_t olen = sizeof(int) * CTL_MAXNAME, got = 0;
	if (kernel_sysctl(curthread, qoid, 2, qoid + 2, &olen, (void *)name, strlen(name),
			  &got, 0) != 0)
		return false;
	qoid[1] = 5;
	return kernel_sysctl(curthread, qoid, 2 + got / sizeof(int), buf, &len, nullptr,
			     0, nullptr, 0) == 0;
}

// The trap path's NMI and protection-fault knobs: their defaults, a write
// that the trap path then reads, and their descriptions.
KTEST(machdep_trap_knobs)
{
	static const struct {
		const char *name;
		int *var;
		int dflt;
		const char *descr;
	} knobs[] = {
	    {"machdep.kdb_on_nmi", &kdb_on_nmi, 1, "Go to KDB on NMI"},
	    {"machdep.panic_on_nmi", &panic_on_nmi, 1, "Panic on NMI"},
	    {"machdep.prot_fault_translation", &prot_fault_translation, 0,
	     "Select signal to deliver on protection fault"},
	};
	for (auto &k : knobs) {
		int v = -1;
		size_t len = sizeof(v);
		KT_CHECK_EQ(kernel_sysctlbyname(curthread, k.name, &v, &len, nullptr, 0,
						nullptr, 0), 0);
		KT_CHECK_EQ(v, k.dflt);
		int saved = *k.var, nv = 7;
		KT_CHECK_EQ(kernel_sysctlbyname(curthread, k.name, nullptr, nullptr, &nv,
						sizeof(nv), nullptr, 0), 0);
		KT_CHECK_EQ(*k.var, 7);
		*k.var = saved;
		char d[80] = "";
		KT_CHECK(sysctl_descr(k.name, d, sizeof(d)));
		KT_CHECK_STREQ(d, k.descr);
	}
}

KTEST(machdep_sysctl_nodes)
{
	int v = -1;
	size_t len = sizeof(v);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "machdep.cpu_idle_hlt", &v, &len,
					nullptr, 0, nullptr, 0), 0);
	KT_CHECK_EQ(v, 1);
	KT_CHECK_EQ(len, sizeof(int));
	struct bootinfo bi;
	len = sizeof(bi);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "machdep.bootinfo", &bi, &len,
					nullptr, 0, nullptr, 0), 0);
	KT_CHECK_EQ(len, 84);
	KT_CHECK(memcmp(&bi, &bootinfo, sizeof(bi)) == 0);
	u_long dev = 0;
	len = sizeof(dev);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "machdep.guessed_bootdev", &dev,
					&len, nullptr, 0, nullptr, 0), 0);
	KT_CHECK_EQ(dev, (u_long)bootdev);
	// adjkerntz: written and read back.
	int tz = 3600;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "machdep.adjkerntz", nullptr, nullptr,
					&tz, sizeof(tz), nullptr, 0), 0);
	KT_CHECK_EQ(adjkerntz, 3600);
	adjkerntz = 0;
	char model[128];
	len = sizeof(model);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "hw.model", model, &len, nullptr, 0,
					nullptr, 0), 0);
	KT_CHECK_STREQ(model, cpu_model);
	u_long kvm = 0;
	len = sizeof(kvm);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "vm.kvm_size", &kvm, &len, nullptr, 0,
					nullptr, 0), 0);
	KT_CHECK_EQ(kvm, 0x3ffff000ul);
}

// The machine half of fork, seen in a new kernel thread before it runs:
// its pcb and frame on its own stack, the child's results in the frame,
// the first run through fork_trampoline inside a spin section, and the
// trace flag kept only when the parent's debugger asked for its events
// to follow across fork.
extern "C" void fork_trampoline(void);
static volatile int mf_go;
static void mf_body(void *)
{
	while (!mf_go)
		pause("ktmf", 1);
	kthread_exit(0);
}

KTEST(machdep_fork_frame)
{
	struct thread *td1 = curthread;
	struct proc *p1 = td1->td_proc;
	KT_REQUIRE(td1->td_frame != nullptr);
	int cold_was = cold;
	cold = 0;
	static const struct {
		u_char pfsflags;
		int tf;
	} rows[] = {{0, 0}, {PF_FORK, PSL_T}};
	for (auto &r : rows) {
		struct trapframe saved = *td1->td_frame;
		u_char saved_pfs = p1->p_pfsflags;
		td1->td_frame->tf_eflags |= PSL_T | PSL_C;
		td1->td_frame->tf_eax = 77;
		p1->p_pfsflags = r.pfsflags;
		struct proc *p2 = nullptr;
		mf_go = 0;
		int error = kthread_create(mf_body, (void *)&mf_go, &p2, RFSTOPPED, 0, "ktmf");
		p1->p_pfsflags = saved_pfs;
		*td1->td_frame = saved;
		KT_REQUIRE(error == 0);
		struct thread *td2 = TAILQ_FIRST(&p2->p_threads);
		struct pcb *pcb2 = td2->td_pcb;
		KT_CHECK_EQ((vm_offset_t)pcb2,
			    td2->td_kstack + td2->td_kstack_pages * PAGE_SIZE - 624);
		KT_CHECK_EQ((vm_offset_t)td2->td_frame, (vm_offset_t)pcb2 - 88);
		struct trapframe *tf = td2->td_frame;
		KT_CHECK_EQ(tf->tf_eax, 0);
		KT_CHECK_EQ(tf->tf_edx, 1);
		KT_CHECK_EQ(tf->tf_eflags & PSL_C, 0);
		KT_CHECK_EQ(tf->tf_eflags & PSL_T, r.tf);
		KT_CHECK_EQ(pcb2->pcb_eip, (int)(uintptr_t)fork_trampoline);
		// kthread_create's fork handler: the body and its argument.
		KT_CHECK_EQ(pcb2->pcb_esi, (int)(uintptr_t)mf_body);
		KT_CHECK_EQ(pcb2->pcb_ebx, (int)(uintptr_t)&mf_go);
		KT_CHECK_EQ(pcb2->pcb_esp, (int)(uintptr_t)tf - 4);
		KT_CHECK_EQ(pcb2->pcb_ebp, 0);
		KT_CHECK_EQ(pcb2->pcb_edi, 0);
		KT_CHECK_EQ(pcb2->pcb_psl, PSL_KERNEL);
		KT_CHECK(pcb2->pcb_ext == nullptr);
		KT_CHECK_EQ((u_int)pcb2->pcb_cr3, (u_int)vtophys(p2->p_vmspace->pmap.pm_pdir));
		KT_CHECK_EQ(td2->td_md.md_spinlock_count, 1);
		KT_CHECK_EQ(td2->td_md.md_saved_flags, PSL_KERNEL | PSL_I);
		mtx_lock_spin(&sched_lock);
		setrunqueue(td2, 0);
		mtx_unlock_spin(&sched_lock);
		mf_go = 1;
		pause("ktmfw", 2);
	}
	cold = cold_was;
}

// A process that leaves with a user LDT: %gs may hold one of its
// selectors, so the saved and live %gs become the user data segment
// before the LDT goes, and the default LDT is live again.
KTEST(machdep_exit_drops_ldt_selector)
{
	struct thread *td = curthread;
	struct mdproc *mdp = &td->td_proc->p_md;
	KT_REQUIRE(mdp->md_ldt == nullptr);
	// Slot 11 names whichever user LDT ran last; put the boot's back.
	struct segment_descriptor slot11 = gdt[GUSERLDT_SEL];
	KT_REQUIRE(i386_ldt_grow(td, NLDT + 1) == 0);
	KT_REQUIRE(mdp->md_ldt != nullptr);
	KT_CHECK_EQ(sldt(), GSEL(GUSERLDT_SEL, SEL_KPL));
	int saved_gs = td->td_pcb->pcb_gs;
	td->td_pcb->pcb_gs = 0x0f; // LDT slot 1, RPL 3
	cpu_exit(td);
	KT_CHECK(mdp->md_ldt == nullptr);
	KT_CHECK_EQ(td->td_pcb->pcb_gs, _udatasel);
	KT_CHECK_EQ(rgs() & 0xffff, (u_int)_udatasel);
	KT_CHECK_EQ(sldt(), (u_int)_default_ldt);
	KT_CHECK_EQ(PCPU_GET(currentldt), _default_ldt);
	td->td_pcb->pcb_gs = saved_gs;
	gdt[GUSERLDT_SEL] = slot11;
}

// A freshly executed program's registers: nothing of the old image's
// frame survives (only the entry, the stack and the strings' address are
// set), the flat user segments, interrupts on, no debug registers, no FPU
// state, and %edx 0. Run on a thread record of its own, not current.
KTEST(machdep_exec_setregs_fresh_frame)
{
	static struct proc p;
	static struct pcb pcb;
	static struct trapframe tf;
	static struct thread td;
	memset(&p, 0, sizeof(p));
	memset(&pcb, 0, sizeof(pcb));
	memset(&td, 0, sizeof(td));
	memset(&tf, 0xa5, sizeof(tf));
	td.td_proc = &p;
	td.td_pcb = &pcb;
	td.td_frame = &tf;
	td.td_retval[1] = 77;
	pcb.pcb_flags = PCB_DBREGS | PCB_EXECCLR | PCB_NPXINITDONE;
	pcb.pcb_dr0 = pcb.pcb_dr1 = pcb.pcb_dr2 = pcb.pcb_dr3 = 0x8048000;
	pcb.pcb_dr6 = 0xf;
	pcb.pcb_dr7 = 0x55;
	pcb.pcb_gs = 0x0f;
	u_int gs_was = rgs() & 0xffff;
	exec_setregs(&td, 0x8048123, 0xbfbfe000, 0xbfbfefc0);
	load_gs(gs_was);

	KT_CHECK_EQ((u_int)tf.tf_eip, 0x8048123u);
	KT_CHECK_EQ((u_int)tf.tf_esp, 0xbfbfe000u);
	KT_CHECK_EQ((u_int)tf.tf_ebx, 0xbfbfefc0u);
	KT_CHECK_EQ(tf.tf_eflags, 0x202);
	KT_CHECK_EQ(tf.tf_cs, _ucodesel);
	KT_CHECK_EQ(tf.tf_ss, _udatasel);
	KT_CHECK_EQ(tf.tf_ds, _udatasel);
	KT_CHECK_EQ(tf.tf_es, _udatasel);
	KT_CHECK_EQ(tf.tf_fs, _udatasel);
	const int zero[] = {tf.tf_eax, tf.tf_ecx, tf.tf_edx, tf.tf_esi, tf.tf_edi,
			    tf.tf_ebp, tf.tf_isp, tf.tf_trapno, tf.tf_err};
	for (int v : zero)
		KT_CHECK_EQ(v, 0);
	KT_CHECK_EQ(pcb.pcb_gs, _udatasel);
	const int dr[] = {pcb.pcb_dr0, pcb.pcb_dr1, pcb.pcb_dr2, pcb.pcb_dr3,
			  pcb.pcb_dr6, pcb.pcb_dr7};
	for (int v : dr)
		KT_CHECK_EQ(v, 0);
	KT_CHECK_EQ(pcb.pcb_flags & (PCB_DBREGS | PCB_EXECCLR | PCB_NPXINITDONE), 0);
	KT_CHECK_EQ(td.td_retval[1], 0);
}

// A thread that leaves with debug registers in use turns them off: its
// breakpoints would otherwise stay armed for whatever runs next (the
// switch away from an exiting thread saves nothing).
KTEST(machdep_thread_exit_drops_debug_registers)
{
	static struct pcb pcb;
	static struct thread td;
	static volatile int never_touched;
	memset(&pcb, 0, sizeof(pcb));
	memset(&td, 0, sizeof(td));
	td.td_pcb = &pcb;
	pcb.pcb_flags = PCB_DBREGS;
	u_int dr7_was;
	__asm__ __volatile__("movl %%dr7, %0" : "=r"(dr7_was));
	// A write watch on a word nothing writes: local enable of DR0.
	__asm__ __volatile__("movl %0, %%dr0; movl %1, %%dr7"
			     :
			     : "r"((u_int)&never_touched), "r"(0x000d0001u));
	cpu_thread_exit(&td);
	u_int dr7, dr0;
	__asm__ __volatile__("movl %%dr7, %0; movl %%dr0, %1" : "=r"(dr7), "=r"(dr0));
	__asm__ __volatile__("movl %0, %%dr7" : : "r"(dr7_was));
	KT_CHECK_EQ(dr7 & 0xff, 0);
	KT_CHECK_EQ(dr0, 0);
	KT_CHECK_EQ(pcb.pcb_flags & PCB_DBREGS, 0);
}

// Send-file buffers: a page asked for twice shares one buffer, which goes
// back to the free list at its last free with its mapping kept (the next
// request for the page reuses it); with every buffer in use a no-wait
// request gets none. The pages are only mapped, never written.
KTEST(machdep_sf_buf)
{
	KT_REQUIRE(nsfbufs > 0 && vm_page_array_size > nsfbufs + 8);
	vm_page_t m = &vm_page_array[3];
	int used = nsfbufsused;
	struct sf_buf *a = sf_buf_alloc(m, 0), *b = sf_buf_alloc(m, 0);
	KT_REQUIRE(a != nullptr);
	KT_CHECK(a == b);
	KT_CHECK_EQ(a->ref_count, 2);
	KT_CHECK_EQ(nsfbufsused, used + 1);
	KT_CHECK(nsfbufspeak >= nsfbufsused);
	KT_CHECK_EQ(*vtopte(sf_buf_kva(a)) & ~(pt_entry_t)(PG_A | PG_M),
		    VM_PAGE_TO_PHYS(m) | PG_V | PG_RW | pgeflag);
	KT_CHECK_EQ(pmap_kextract(sf_buf_kva(a) + 12), VM_PAGE_TO_PHYS(m) + 12);
	sf_buf_free(b);
	KT_CHECK_EQ(a->ref_count, 1);
	KT_CHECK_EQ(nsfbufsused, used + 1);
	sf_buf_free(a);
	KT_CHECK_EQ(a->ref_count, 0);
	KT_CHECK_EQ(nsfbufsused, used);
	KT_CHECK(a->m == m);
	KT_CHECK(sf_buf_alloc(m, 0) == a);
	sf_buf_free(a);

	// Every free buffer taken by pages of their own.
	static struct sf_buf *held[8192];
	int n = 0;
	while (n < (int)nitems(held) && n <= nsfbufs) {
		struct sf_buf *sf = sf_buf_alloc(&vm_page_array[8 + n], SFB_NOWAIT);
		if (sf == nullptr)
			break;
		held[n++] = sf;
	}
	KT_CHECK_EQ(n, nsfbufs - used);
	KT_CHECK_EQ(nsfbufsused, nsfbufs);
	KT_CHECK(sf_buf_alloc(&vm_page_array[8 + n], SFB_NOWAIT) == nullptr);
	KT_CHECK_EQ(nsfbufspeak, nsfbufs);
	for (int i = 0; i < n; i++)
		sf_buf_free(held[i]);
	KT_CHECK_EQ(nsfbufsused, used);

	static const struct {
		const char *name;
		const char *descr;
	} nodes[] = {
	    {"kern.ipc.nsfbufs", "Maximum number of sendfile(2) sf_bufs available"},
	    {"kern.ipc.nsfbufsused", "Number of sendfile(2) sf_bufs in use"},
	    {"kern.ipc.nsfbufspeak", "Number of sendfile(2) sf_bufs at peak usage"},
	};
	for (auto &nd : nodes) {
		char d[80] = "";
		KT_CHECK(sysctl_descr(nd.name, d, sizeof(d)));
		KT_CHECK_STREQ(d, nd.descr);
	}
	int v = 0;
	size_t len = sizeof(v);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.ipc.nsfbufs", &v, &len, nullptr, 0,
					nullptr, 0), 0);
	KT_CHECK_EQ(v, nsfbufs);
}

// The debugger's context from a trap frame: the callee-saved registers
// and %eip from the frame; the stack pointer is the user one for a trap
// from user mode, else where the frame's %esp field lies (a kernel-mode
// trap pushes no stack pointer).
KTEST(machdep_makectx_stack_pointer)
{
	static const struct {
		int cs;
		bool user;
	} rows[] = {{0x1b, true}, {0x08, false}, {0x09, true}};
	for (auto &r : rows) {
		struct trapframe tf;
		memset(&tf, 0, sizeof(tf));
		tf.tf_cs = r.cs;
		tf.tf_edi = 1;
		tf.tf_esi = 2;
		tf.tf_ebp = 3;
		tf.tf_ebx = 4;
		tf.tf_eip = 0x8048123;
		tf.tf_esp = 0xbfbfe000;
		struct pcb pcb;
		memset(&pcb, 0, sizeof(pcb));
		makectx(&tf, &pcb);
		KT_CHECK_EQ(pcb.pcb_edi, 1);
		KT_CHECK_EQ(pcb.pcb_esi, 2);
		KT_CHECK_EQ(pcb.pcb_ebp, 3);
		KT_CHECK_EQ(pcb.pcb_ebx, 4);
		KT_CHECK_EQ(pcb.pcb_eip, 0x8048123);
		KT_CHECK_EQ(pcb.pcb_esp, r.user ? (int)0xbfbfe000 : (int)(uintptr_t)&tf.tf_esp);
	}
}

// An allocator that finds every buffer in use sleeps on "sfbufa" at the
// VM priority, counted as a send-file wait, until a buffer is freed: the
// free must wake it, and it gets the buffer just freed for its own page.
namespace {
struct SfWaiter {
	vm_page_t page;
	struct thread *td;
	struct sf_buf *got;
	volatile int done;
};
void sf_waiter_body(void *arg)
{
	auto *w = static_cast<SfWaiter *>(arg);
	w->td = curthread;
	w->got = sf_buf_alloc(w->page, 0);
	w->done = 1;
	wakeup(w);
	kthread_exit(0);
}
} // namespace

KTEST(machdep_sf_buf_waiter_woken)
{
	KT_REQUIRE(nsfbufs > 0 && vm_page_array_size > nsfbufs + 16);
	static struct sf_buf *held[8192];
	int n = 0;
	while (n < (int)nitems(held) && n <= nsfbufs) {
		struct sf_buf *sf = sf_buf_alloc(&vm_page_array[8 + n], SFB_NOWAIT);
		if (sf == nullptr)
			break;
		held[n++] = sf;
	}
	KT_REQUIRE(n > 0 && nsfbufsused == nsfbufs);
	u_int waits = mbstat.sf_allocwait;
	static SfWaiter w;
	w = {&vm_page_array[8 + n], nullptr, nullptr, 0};
	struct proc *kp = nullptr;
	KT_REQUIRE(kthread_create(sf_waiter_body, &w, &kp, RFSTOPPED, 0, "ktsfw") == 0);
	struct thread *wtd = TAILQ_FIRST(&kp->p_threads);
	mtx_lock_spin(&sched_lock);
	setrunqueue(wtd, 0);
	mtx_unlock_spin(&sched_lock);
	bool asleep = false;
	for (int i = 0; i < 10 * hz && !asleep && !w.done; i++) {
		pause("ktsfp", 1);
		asleep = wtd->td_wchan != nullptr && wtd->td_wmesg != nullptr &&
			 strcmp(wtd->td_wmesg, "sfbufa") == 0;
	}
	KT_CHECK(asleep);
	if (asleep)
		KT_CHECK_EQ(wtd->td_priority, PVM);
	KT_CHECK_EQ(mbstat.sf_allocwait, waits + 1);
	KT_CHECK(!w.done);
	struct sf_buf *freed = held[n - 1];
	sf_buf_free(freed);
	for (int i = 0; i < 10 * hz && !w.done; i++)
		tsleep(&w, 0, "ktsfd", 1);
	KT_CHECK(w.done);
	if (w.done) {
		KT_CHECK(w.got == freed);
		if (w.got != nullptr) {
			KT_CHECK(w.got->m == w.page);
			KT_CHECK_EQ(pmap_kextract(sf_buf_kva(w.got)), VM_PAGE_TO_PHYS(w.page));
			sf_buf_free(w.got);
		}
	}
	for (int i = 0; i < n - 1; i++)
		sf_buf_free(held[i]);
}

// A buffer whose old mapping was used is handed a new page: reads through
// it must see the new page, not a translation the processor still holds.
KTEST(machdep_sf_buf_remap_sees_new_page)
{
	KT_REQUIRE(nsfbufs > 0 && vm_page_array_size > nsfbufs + 16);
	vm_offset_t two = kmem_alloc(kernel_map, 2 * PAGE_SIZE);
	KT_REQUIRE(two != 0);
	auto *pa = (volatile uint32_t *)two, *pb = (volatile uint32_t *)(two + PAGE_SIZE);
	pa[5] = 0x11111111;
	pb[5] = 0x22222222;
	vm_page_t ma = PHYS_TO_VM_PAGE(pmap_kextract(two));
	vm_page_t mb = PHYS_TO_VM_PAGE(pmap_kextract(two + PAGE_SIZE));
	// Every other free buffer held, so the one freed is the one reused.
	static struct sf_buf *held[8192];
	int n = 0;
	struct sf_buf *a = sf_buf_alloc(ma, SFB_NOWAIT);
	KT_REQUIRE(a != nullptr);
	for (int pn = 8; n < (int)nitems(held) && n <= nsfbufs; pn++) {
		vm_page_t m = &vm_page_array[pn];
		if (m == ma || m == mb)
			continue;
		struct sf_buf *sf = sf_buf_alloc(m, SFB_NOWAIT);
		if (sf == nullptr)
			break;
		held[n++] = sf;
	}
	KT_CHECK_EQ(((volatile uint32_t *)sf_buf_kva(a))[5], 0x11111111u);
	vm_offset_t kva = sf_buf_kva(a);
	sf_buf_free(a);
	struct sf_buf *b = sf_buf_alloc(mb, SFB_NOWAIT);
	KT_CHECK(b == a);
	if (b != nullptr) {
		KT_CHECK_EQ(sf_buf_kva(b), kva);
		KT_CHECK_EQ(((volatile uint32_t *)sf_buf_kva(b))[5], 0x22222222u);
		sf_buf_free(b);
	}
	for (int i = 0; i < n; i++)
		sf_buf_free(held[i]);
	kmem_free(kernel_map, two, 2 * PAGE_SIZE);
}

// The clock-rate estimate: the calibrated TSC rate while cold, EINVAL for
// an unknown processor or no place for the answer.
extern "C" int cpu_est_clockrate(int cpu_id, uint64_t *rate);
KTEST(machdep_clockrate)
{
	uint64_t rate = 0;
	KT_CHECK_EQ(cpu_est_clockrate(1, &rate), EINVAL);
	KT_CHECK_EQ(cpu_est_clockrate(0, nullptr), EINVAL);
	if (!tsc_present) {
		KT_CHECK_EQ(cpu_est_clockrate(0, &rate), EOPNOTSUPP);
		return;
	}
	int cold_was = cold;
	cold = 1;
	int error = cpu_est_clockrate(0, &rate);
	cold = cold_was;
	KT_CHECK_EQ(error, 0);
	KT_CHECK_EQ(rate, tsc_freq);
	cold = 0;
	rate = 0;
	KT_CHECK_EQ(cpu_est_clockrate(0, &rate), 0);
	cold = cold_was;
	KT_CHECK(rate != 0);
}
