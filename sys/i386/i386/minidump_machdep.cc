// The minidump: only what the kernel maps. The kernel page tables are
// walked to mark every mapped dumpable page in vm_page_dump; the dump
// holds a header page, the message buffer, the bitmap, one page table per
// 4 MB kernel slot and the marked pages, between two kernel dump headers.

#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/kerneldump.h"
#include "sys/msgbuf.h"
#include "sys/systm.h"

#include "i386/include/md_var.h"
#include "i386/include/pmap.h"
#include "vm/vm_page.h"

namespace {

constexpr size_t MAXDUMPSZ = 16 * PAGE_SIZE; // the crashdumpmap window
constexpr uint32_t FAKE_PTE_BITS = 0x63;     // valid, writable, accessed, dirty

struct kerneldumpheader kdh;
off_t dumplo;
size_t fragsz;		 // bytes pending in the window
uint64_t counter;	 // progress toward the next 16 MB mark
uint64_t progress;	 // bytes still to write
uint32_t fakept[PAGE_SIZE / sizeof(uint32_t)] __attribute__((aligned(PAGE_SIZE)));

uint32_t *bitmap_words()
{
	return (uint32_t *)(void *)vm_page_dump;
}

bool in_bitmap(vm_paddr_t pa)
{
	return (uint64_t)(pa >> PAGE_SHIFT) < (uint64_t)vm_page_dump_size * 8;
}

bool is_dumpable(vm_paddr_t pa)
{
	for (int i = 0; i + 1 < PHYS_AVAIL_ENTRIES && dump_avail[i + 1] != 0; i += 2)
		if (pa >= dump_avail[i] && pa < dump_avail[i + 1])
			return true;
	return false;
}

int blk_flush(struct dumperinfo *di)
{
	if (fragsz == 0)
		return 0;
	int error = di->dumper(di->priv, crashdumpmap, 0, dumplo, fragsz);
	dumplo += fragsz;
	fragsz = 0;
	return error;
}

int poll_console()
{
	int c = cncheckc();
	if (c == 0x03)
		return ECANCELED;
	if (c != -1)
		printf(" (CTRL-C to abort) ");
	return 0;
}

// Exactly one of va and pa: va writes straight from memory, pa maps the
// pages into the window and writes 64 KB at a time.
int blk_write(struct dumperinfo *di, const char *va, vm_paddr_t pa, size_t sz)
{
	if (sz % PAGE_SIZE) {
		printf("size not page aligned\n");
		return EINVAL;
	}
	if (va != nullptr && pa != 0) {
		printf("cant have both va and pa!\n");
		return EINVAL;
	}
	if (pa % PAGE_SIZE) {
		printf("address not page aligned\n");
		return EINVAL;
	}
	int error;
	if (va != nullptr && (error = blk_flush(di)) != 0)
		return error;
	while (sz) {
		size_t len = MAXDUMPSZ - fragsz;
		if (len > sz)
			len = sz;
		counter += len;
		progress -= len;
		if (counter >> 24) {
			printf(" %lld", (long long)(((progress >> PAGE_SHIFT) + 255) >> 8));
			counter &= (1 << 24) - 1;
		}
		if (va != nullptr) {
			error = di->dumper(di->priv, (void *)va, 0, dumplo, len);
			if (error)
				return error;
			dumplo += len;
			va += len;
		} else {
			for (size_t i = 0; i < len; i += PAGE_SIZE)
				(void)pmap_kenter_temporary(pa + i, (int)((fragsz + i) >> PAGE_SHIFT));
			fragsz += len;
			pa += len;
			if (fragsz == MAXDUMPSZ && (error = blk_flush(di)) != 0)
				return error;
		}
		sz -= len;
		if ((error = poll_console()) != 0)
			return error;
	}
	return 0;
}

// The kernel slots of the boot directory, 0xc0000000 up to kernel_vm_end.
int kernel_slots()
{
	uint64_t end = kernel_vm_end != 0 ? kernel_vm_end : 0x100000000ULL;
	int n = 0;
	while (KPTDI + n < NPDEPG && (uint64_t)KERNBASE + (uint64_t)n * NBPDR < end)
		n++;
	return n;
}

pd_entry_t slot_pde(int i)
{
	return kernel_pmap->pm_pdir[KPTDI + i];
}

bool is_superpage(pd_entry_t pde)
{
	return (pde & (PG_PS | PG_V)) == (PG_PS | PG_V);
}

void mark_kernel_pages(int nslots)
{
	for (int s = 0; s < nslots; s++) {
		pd_entry_t pde = slot_pde(s);
		if (is_superpage(pde)) {
			vm_paddr_t pa = pde & 0xffc00000u;
			for (int k = 0; k < NPTEPG; k++, pa += PAGE_SIZE)
				if (is_dumpable(pa))
					dump_add_page(pa);
		} else if (pde & PG_V) {
			auto *pt = (volatile pt_entry_t *)pmap_kenter_temporary(pde & PG_FRAME, 0);
			for (int k = 0; k < NPTEPG; k++) {
				pt_entry_t pte = pt[k];
				if ((pte & PG_V) && is_dumpable(pte & PG_FRAME))
					dump_add_page(pte & PG_FRAME);
			}
		}
	}
}

// Bytes of the marked pages; marks outside dump_avail are dropped.
uint64_t count_marked_pages()
{
	uint64_t bytes = 0;
	uint32_t *w = bitmap_words();
	for (int i = 0; i < vm_page_dump_size / 4; i++) {
		uint32_t bits = w[i];
		while (bits) {
			int bit = __builtin_ctz(bits);
			bits &= bits - 1;
			vm_paddr_t pa = ((vm_paddr_t)i * 32 + bit) << PAGE_SHIFT;
			if (is_dumpable(pa))
				bytes += PAGE_SIZE;
			else
				dump_drop_page(pa);
		}
	}
	return bytes;
}

int write_page_tables(struct dumperinfo *di, int nslots)
{
	for (int s = 0; s < nslots; s++) {
		pd_entry_t pde = slot_pde(s);
		int error;
		if (is_superpage(pde)) {
			vm_paddr_t base = pde & 0xffc00000u;
			for (int k = 0; k < NPTEPG; k++)
				fakept[k] = (base + (uint32_t)k * PAGE_SIZE) | FAKE_PTE_BITS;
			error = blk_write(di, (const char *)fakept, 0, PAGE_SIZE);
		} else if (pde & PG_V) {
			error = blk_write(di, nullptr, pde & PG_FRAME, PAGE_SIZE);
		} else {
			bzero(fakept, sizeof(fakept));
			error = blk_write(di, (const char *)fakept, 0, PAGE_SIZE);
		}
		if (error)
			return error;
	}
	return 0;
}

int write_marked_pages(struct dumperinfo *di)
{
	uint32_t *w = bitmap_words();
	for (int i = 0; i < vm_page_dump_size / 4; i++) {
		uint32_t bits = w[i];
		while (bits) {
			int bit = __builtin_ctz(bits);
			bits &= bits - 1;
			int error = blk_write(di, nullptr,
					      ((vm_paddr_t)i * 32 + bit) << PAGE_SHIFT, PAGE_SIZE);
			if (error)
				return error;
		}
	}
	return 0;
}

int write_minidump(struct dumperinfo *di, int nslots)
{
	int error = di->dumper(di->priv, &kdh, 0, dumplo, sizeof(kdh));
	if (error)
		return error;
	dumplo += sizeof(kdh);
	if ((error = blk_write(di, (const char *)fakept, 0, PAGE_SIZE)) != 0 ||
	    (error = blk_write(di, msgbufp->msg_ptr, 0, round_page(msgbufp->msg_size))) != 0 ||
	    (error = blk_write(di, (const char *)vm_page_dump, 0,
			       round_page(vm_page_dump_size))) != 0 ||
	    (error = write_page_tables(di, nslots)) != 0 ||
	    (error = write_marked_pages(di)) != 0 || (error = blk_flush(di)) != 0)
		return error;
	error = di->dumper(di->priv, &kdh, 0, dumplo, sizeof(kdh));
	if (error)
		return error;
	return di->dumper(di->priv, nullptr, 0, 0, 0);
}

} // namespace

extern "C" void dump_add_page(vm_paddr_t pa)
{
	if (!in_bitmap(pa))
		return;
	uint32_t idx = pa >> PAGE_SHIFT;
	__atomic_fetch_or(&bitmap_words()[idx >> 5], 1u << (idx & 31), __ATOMIC_RELAXED);
}

extern "C" void dump_drop_page(vm_paddr_t pa)
{
	if (!in_bitmap(pa))
		return;
	uint32_t idx = pa >> PAGE_SHIFT;
	__atomic_fetch_and(&bitmap_words()[idx >> 5], ~(1u << (idx & 31)), __ATOMIC_RELAXED);
}

extern "C" int minidumpsys(struct dumperinfo *di, int live)
{
	counter = 0;
	fragsz = 0;
	int nslots = kernel_slots();
	mark_kernel_pages(nslots);
	uint64_t ptesize = (uint64_t)nslots * PAGE_SIZE;
	uint64_t dumpsize = ptesize + round_page(msgbufp->msg_size) +
			    round_page(vm_page_dump_size) + count_marked_pages() + PAGE_SIZE;

	int error = dump_place(di, live, dumpsize, "minidumpsys", &dumplo);
	if (error)
		return dumpsys_report(error);
	progress = dumpsize;

	bzero(fakept, sizeof(fakept));
	auto *mdhdr = (struct minidumphdr *)(void *)fakept;
	strncpy(mdhdr->magic, MINIDUMP_MAGIC, sizeof(mdhdr->magic));
	mdhdr->version = MINIDUMP_VERSION;
	mdhdr->msgbufsize = msgbufp->msg_size;
	mdhdr->bitmapsize = (uint32_t)vm_page_dump_size;
	mdhdr->ptesize = (uint32_t)ptesize;
	mdhdr->kernbase = KERNBASE;

	mkdumpheader(&kdh, KERNELDUMP_I386_VERSION, dumpsize, di->blocksize,
		     KERNELDUMPMAGIC, live);
	printf("Physical memory: %ju MB\n", (uintmax_t)ptoa((uint64_t)physmem) / 1048576);
	printf("Dumping %llu MB:", (unsigned long long)(dumpsize >> 20));
	return dumpsys_report(write_minidump(di, nslots));
}
