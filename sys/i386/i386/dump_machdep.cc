// The machine layer's part of dumps: the full dump (an ELF core image of
// every range of dump_avail, framed by two kernel dump headers at the end
// of the dump area), the choice of the minidump (minidump_machdep.cc),
// the closing messages and the record of an orderly shutdown.

#include "sys/cons.h"
#include "i386/include/cpufunc.h"
#include "sys/elf32.h"
#include "sys/errno.h"
#include "sys/kerneldump.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#include "i386/include/pmap.h"
#include "vm/vm_page.h"

extern "C" {
// Writes an image of physical memory through the device's dumper callback, or hands the job to the
// minidump while the switch below is non-zero. A full dump copies the dump_avail ranges into
// dump_map, walks that table once to size the image and then fixes its place on the device. Two
// more walks write the program headers and the memory itself. The walks share dumplo, the next
// device offset, and fileofs, the next offset inside the image, so their order matters. The
// shutdown record reuses the same kernel dump header.
int dominidump = 1;
}
SYSCTL_INT(_machdep, OID_AUTO, do_minidump, CTLFLAG_RW, &dominidump, 0,
	   "Try to perform partial coredump on kernel panic");

namespace {

constexpr int DUMP_MAP_ENTRIES = 10;
// Sixteen 4 KB pages, so the dumper gets at most 64 KB of memory per call.
constexpr int DUMP_WINDOW_PAGES = 16; // crashdumpmap
constexpr uint32_t ELF_HDRS_BASE = sizeof(Elf32_Ehdr);

struct md_pa {
	vm_paddr_t md_start;
	vm_size_t md_size;
};

// Filled from the front; the first entry with a zero size ends the list.
struct md_pa dump_map[DUMP_MAP_ENTRIES];
struct kerneldumpheader kdh;
off_t dumplo;
off_t fileofs;
char buffer[DEV_BSIZE];
// Bytes waiting in buffer, below DEV_BSIZE whenever buf_write returns without an error.
size_t fragsz;
uint64_t progress_bytes;
// Zeros for the gap after the ELF headers. These take at least one 512-byte block, so the gap is
// at most 4096 - 512 = 3584 bytes and fits.
const char dumpsys_dummy[PAGE_SIZE - 1] = {};

void md_pa_init()
{
	bzero(dump_map, sizeof(dump_map));
	// Both indexes of a pair must lie inside dump_avail, hence the test on 2 * n + 1; a pair of
	// zeros ends the list earlier.
	for (int n = 0; n < DUMP_MAP_ENTRIES && 2 * n + 1 < PHYS_AVAIL_ENTRIES; n++) {
		vm_paddr_t start = dump_avail[2 * n], end = dump_avail[2 * n + 1];
		if (start == 0 && end == 0)
			break;
		dump_map[n].md_start = start;
		dump_map[n].md_size = end - start;
	}
}

struct md_pa *md_pa_first()
{
	return dump_map[0].md_size != 0 ? &dump_map[0] : nullptr;
}

struct md_pa *md_pa_next(struct md_pa *mdp)
{
	mdp++;
	if (mdp - dump_map >= DUMP_MAP_ENTRIES || mdp->md_size == 0)
		return nullptr;
	return mdp;
}

typedef int callback_t(struct md_pa *, int, void *);

// The chunk count, or the negated first non-zero result of cb.
int foreach_chunk(callback_t *cb, void *arg)
{
	int seqnr = 0;
	for (struct md_pa *mdp = md_pa_first(); mdp != nullptr; mdp = md_pa_next(mdp)) {
		// Callbacks return positive errno values, so the negation keeps an error apart from a
		// count: an error of 28 comes back as -28, three chunks as 3.
		int error = cb(mdp, seqnr++, arg);
		if (error)
			return -error;
	}
	return seqnr;
}

int cb_size(struct md_pa *mdp, int, void *arg)
{
	*(uint64_t *)arg += mdp->md_size;
	return 0;
}

// Gathers small pieces into whole device blocks. With 500 bytes pending, a 32-byte header adds 12,
// the full block goes out, and the other 20 bytes start the next one.
int buf_write(struct dumperinfo *di, const char *ptr, size_t sz)
{
	while (sz) {
		size_t len = DEV_BSIZE - fragsz;
		if (len > sz)
			len = sz;
		bcopy(ptr, buffer + fragsz, len);
		fragsz += len;
		ptr += len;
		sz -= len;
		if (fragsz == DEV_BSIZE) {
			int error = di->dumper(di->priv, buffer, 0, dumplo, DEV_BSIZE);
			if (error)
				return error;
			dumplo += DEV_BSIZE;
			fragsz = 0;
		}
	}
	return 0;
}

// The last partial block goes out whole.
int buf_flush(struct dumperinfo *di)
{
	if (fragsz == 0)
		return 0;
	int error = di->dumper(di->priv, buffer, 0, dumplo, DEV_BSIZE);
	dumplo += DEV_BSIZE;
	fragsz = 0;
	return error;
}

// The data walk writes the chunks back to back in the same table order, so adding each size to
// fileofs gives the next chunk's offset.
int cb_dumphdr(struct md_pa *mdp, int, void *arg)
{
	auto *di = (struct dumperinfo *)arg;
	Elf32_Phdr phdr = {};
	phdr.p_type = PT_LOAD;
	phdr.p_flags = PF_R;
	phdr.p_offset = (uint32_t)fileofs;
	phdr.p_vaddr = mdp->md_start;
	phdr.p_paddr = mdp->md_start;
	phdr.p_filesz = mdp->md_size;
	phdr.p_memsz = mdp->md_size;
	phdr.p_align = PAGE_SIZE;
	fileofs += phdr.p_filesz;
	return buf_write(di, (const char *)&phdr, sizeof(phdr));
}

// 256 pages of 4 KB make 1 MB. Adding 255 rounds up: 1 page counts as 1 MB, 257 pages as 2 MB.
long long pg2mb(uint64_t pages)
{
	return (long long)((pages + 255) >> 8);
}

int cb_dumpdata(struct md_pa *mdp, int seqnr, void *arg)
{
	auto *di = (struct dumperinfo *)arg;
	uint64_t pgs = mdp->md_size / PAGE_SIZE;
	vm_paddr_t pa = mdp->md_start;
	int error = 0;
	printf("  chunk %d: %lldMB (%lld pages)", seqnr, pg2mb(pgs), (long long)pgs);
	while (pgs) {
		uint64_t chunk = pgs > DUMP_WINDOW_PAGES ? DUMP_WINDOW_PAGES : pgs;
		size_t sz = (size_t)chunk << PAGE_SHIFT;
		progress_bytes += sz;
		// Shows what is left of this chunk about every 16 MB: 256 windows of 64 KB make 0x1000000,
		// which passes the limit, and the mask brings the counter back to 0. The counter carries
		// over between chunks.
		if (progress_bytes > 0xffffff) {
			printf(" %lld", pg2mb(pgs));
			progress_bytes &= 0xffffff;
		}
		void *va = nullptr;
		// Each page gets its own slot in the window. The dumper receives the result of the last
		// call, so that result has to address slot 0 and not the page just mapped.
		for (uint64_t i = 0; i < chunk; i++)
			va = pmap_kenter_temporary(trunc_page(pa + i * PAGE_SIZE), (int)i);
		error = di->dumper(di->priv, va, 0, dumplo, sz);
		if (error)
			break;
		dumplo += sz;
		pgs -= chunk;
		pa += sz;
		// Polled once per window, so an abort falls between two writes; -1 means that no key is
		// waiting.
		int c = cncheckc();
		if (c == 0x03)
			return ECANCELED;
		if (c != -1)
			printf(" (CTRL-C to abort) ");
	}
	printf(" ... %s\n", error ? "fail" : "ok");
	return error;
}

void build_ehdr(Elf32_Ehdr *ehdr, int nchunks)
{
	bzero(ehdr, sizeof(*ehdr));
	ehdr->e_ident[0] = 0x7f;
	ehdr->e_ident[1] = 'E';
	ehdr->e_ident[2] = 'L';
	ehdr->e_ident[3] = 'F';
	ehdr->e_ident[EI_CLASS] = ELFCLASS32;
	ehdr->e_ident[EI_DATA] = ELFDATA2LSB;
	ehdr->e_ident[EI_VERSION] = EV_CURRENT;
	ehdr->e_ident[EI_OSABI] = 255; // standalone
	ehdr->e_type = 4;	       // core
	ehdr->e_machine = EM_386;
	ehdr->e_phoff = sizeof(Elf32_Ehdr);
	ehdr->e_ehsize = sizeof(Elf32_Ehdr);
	ehdr->e_phentsize = sizeof(Elf32_Phdr);
	ehdr->e_phnum = (uint16_t)nchunks;
	ehdr->e_shentsize = 40;
}

// The headers, the gap to the first chunk, the chunks and the trailer.
int write_full_dump(struct dumperinfo *di, int live, const Elf32_Ehdr *ehdr,
		    uint32_t hdrsz)
{
	int error = di->dumper(di->priv, &kdh, 0, dumplo, sizeof(kdh));
	if (error)
		return error;
	dumplo += sizeof(kdh);
	// At most 10 chunks give 52 + 10 * 32 = 372 bytes of headers, so they share one block and
	// nothing is sent before buf_flush.
	error = buf_write(di, (const char *)ehdr, sizeof(*ehdr));
	if (error == 0) {
		// Offsets count from the ELF header, not from the kernel dump header in front of it; the
		// first chunk starts on the next page boundary.
		fileofs = round_page(hdrsz);
		int n = foreach_chunk(cb_dumphdr, di);
		error = n < 0 ? -n : buf_flush(di);
	}
	if (error)
		return error;
	// buf_flush has already moved dumplo to a block boundary, so the gap is only the rest of the
	// page: 372 bytes of headers leave 4096 - 512 = 3584. When the dump is not live, the gap is
	// stepped over and not written.
	off_t gap = round_page(hdrsz) - ((hdrsz + DEV_BSIZE - 1) & ~(DEV_BSIZE - 1));
	if (live && gap > 0) {
		error = di->dumper(di->priv, (void *)dumpsys_dummy, 0, dumplo, (size_t)gap);
		if (error) {
			printf("failed to write dummy page (%d)\n", error);
			return error;
		}
	}
	dumplo += gap;
	progress_bytes = 0;
	int n = foreach_chunk(cb_dumpdata, di);
	if (n < 0)
		return -n;
	error = di->dumper(di->priv, &kdh, 0, dumplo, sizeof(kdh));
	if (error)
		return error;
	// A null buffer with zero offset and length is the end notification; the same call at the top
	// of write_dump is the start.
	return di->dumper(di->priv, nullptr, 0, 0, 0);
}

} // namespace

// The dump area must hold the dump, two headers and 64 KB; a live dump
// sizes its target itself.
extern "C" int dump_place(struct dumperinfo *di, int live, uint64_t dumpsize,
			  const char *who, off_t *lo)
{
	if (live) {
		// This makes the size test below hold for a live dump.
		di->mediasize = (off_t)(dumpsize + DUMP_SLACK);
		kern_log(LOG_DEBUG, "%s: live dump file size = %lld \n", who,
			 (long long)(dumpsize >> 20));
		*lo = 0;
	} else {
		*lo = di->mediaoffset + di->mediasize - (off_t)dumpsize - 2 * DEV_BSIZE;
	}
	if (di->mediasize < (off_t)(dumpsize + DUMP_SLACK))
		return ENOSPC;
	return 0;
}

extern "C" int dumpsys_report(int error)
{
	if (error < 0)
		error = -error;
	if (error == 0)
		printf("\nDump complete\n");
	else if (error == ECANCELED)
		printf("\nDump aborted\n");
	else if (error == ENOSPC)
		printf("\nDump failed. Partition too small.\n");
	else
		printf("\n** DUMP FAILED (ERROR %d) **\n", error);
	return error;
}

namespace {

int write_dump(struct dumperinfo *di, int live)
{
	int error = di->dumper(di->priv, nullptr, 0, 0, 0);
	if (error)
		return dumpsys_report(error);
	if (dominidump)
		return minidumpsys(di, live);

	md_pa_init();
	uint64_t total = 0;
	// The size has to be known first: both the place on the device and the kernel dump header
	// depend on it.
	int nchunks = foreach_chunk(cb_size, &total);
	Elf32_Ehdr ehdr;
	build_ehdr(&ehdr, nchunks);
	uint32_t hdrsz = ELF_HDRS_BASE + (uint32_t)nchunks * sizeof(Elf32_Phdr);
	uint64_t dumpsize = round_page(hdrsz) + total;

	error = dump_place(di, live, dumpsize, "dumpsys", &dumplo);
	if (error)
		return dumpsys_report(error);
	mkdumpheader(&kdh, KERNELDUMP_I386_VERSION, dumpsize, di->blocksize,
		     KERNELDUMPMAGIC, live);
	printf("Dumping %llu MB (%d chunks)\n", (unsigned long long)(dumpsize >> 20),
	       nchunks);
	fragsz = 0;
	return dumpsys_report(write_full_dump(di, live, &ehdr, hdrsz));
}

} // namespace

// The writers poll the disk and the console: with interrupts off the
// console's interrupt half cannot take a key the dump is waiting for.
extern "C" int dumpsys(struct dumperinfo *di, int live)
{
	u_int ef = intr_disable();
	int error = write_dump(di, live);
	intr_restore(ef);
	return error;
}

// The header goes into the last 512 bytes of the dump area, between the
// device's start and end notifications.
extern "C" void mark_shutdown_x86(struct dumperinfo *di, uint32_t archver)
{
	if (di == nullptr || di->dumper == nullptr) {
		printf("Normal shutdown (no dump device defined)\n");
		return;
	}
	// The length is 0 because no image follows. The record lands where a full dump puts its
	// trailing header.
	mkdumpheader(&kdh, archver, 0, di->blocksize, KERNELDUMPMAGIC_SHUTDOWN, 0);
	int error = di->dumper(di->priv, nullptr, 0, 0, 0);
	if (error == 0)
		error = di->dumper(di->priv, &kdh, 0,
				   di->mediaoffset + di->mediasize - sizeof(kdh),
				   sizeof(kdh));
	if (error == 0)
		error = di->dumper(di->priv, nullptr, 0, 0, 0);
	if (error == 0) {
		printf("recorded reboot as normal shutdown\n");
		return;
	}
	// Errors without a case here get only the closing line.
	switch (error) {
	case EINTR: printf("aborted from console\n"); break;
	case EIO: printf("i/o error\n"); break;
	case ENXIO: printf("device bad\n"); break;
	case EFAULT: printf("device not ready\n"); break;
	case EINVAL: printf("area improper\n"); break;
	}
	printf("Could not write reboot record!\n");
}

extern "C" void mark_shutdown(struct dumperinfo *di)
{
	mark_shutdown_x86(di, KERNELDUMP_I386_VERSION);
}
