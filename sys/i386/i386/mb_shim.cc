// Stand-in for the boot loader: QEMU loads the kernel with its Multiboot
// loader, and this shim turns that hand-off into the one btext expects:
// the boot-argument words, a version-1 boot information record, the
// loader environment and the preloaded-module metadata.
//
// It runs with paging off. The linker places this file at its load
// address, so its own code and data work as linked; it must not call into
// the rest of the kernel (linked at KERNBASE) except btext, which it
// reaches by physical address. Its output goes past the kernel and the
// modules, and the record's kernel-end field covers all of it.

#include "sys/types.h"
#include "sys/linker.h"
#include "i386/include/bootinfo.h"
#include "i386/include/pmap_consts.h"

#define MB_MAGIC 0x1badb002
#define MB_BOOT_MAGIC 0x2badb002
#define MB_HEADER_FLAGS 0x3   // page-aligned modules, memory sizes

#define MBI_MEMORY 0x001
#define MBI_BOOTDEV 0x002
#define MBI_CMDLINE 0x004
#define MBI_MODS 0x008
#define MBI_MMAP 0x040
#define MBI_LOADER_NAME 0x200

struct mb_info {
	uint32_t flags;
	uint32_t mem_lower, mem_upper;
	uint32_t boot_device;
	uint32_t cmdline;
	uint32_t mods_count, mods_addr;
	uint32_t syms[4];
	uint32_t mmap_length, mmap_addr;
	uint32_t drives_length, drives_addr;
	uint32_t config_table;
	uint32_t boot_loader_name;
};

struct mb_module {
	uint32_t mod_start, mod_end;
	uint32_t string;
	uint32_t reserved;
};

__attribute__((section(".multiboot"), used, aligned(4)))
static const uint32_t multiboot_header[3] = {
    MB_MAGIC, MB_HEADER_FLAGS, (uint32_t)-(MB_MAGIC + MB_HEADER_FLAGS)};

extern "C" {
extern char end[];
extern char btext[];
extern char _DYNAMIC[] __attribute__((weak));
extern char ksym_area[];
void mb_main(uint32_t magic, const struct mb_info *mbi);
void mb_refused(void) __dead2;
uint32_t shim_args[6];
uint32_t shim_ret0;  // enter btext as old disk boot blocks did
}

// Keep gcc from turning the copy loops into calls to the kernel's memcpy.
#define SHIM __attribute__((optimize("no-tree-loop-distribute-patterns")))

namespace {

uint32_t phys(const void *va) { return (uint32_t)va - KERNBASE; }

// The end of the symbol area the image carries at pa: two byte counts,
// each followed by its bytes; pa itself when there is none.
static uint32_t ksym_extent(uint32_t pa)
{
	const uint32_t *p = (const uint32_t *)pa;
	uint32_t symsz = p[0];
	if (symsz == 0 || symsz > (64u << 20))
		return pa;
	uint32_t strsz = *(const uint32_t *)(pa + 4 + symsz);
	if (strsz > (64u << 20))
		return pa;
	return pa + 8 + symsz + strsz;
}

SHIM void com_puts(const char *s)
{
	for (; *s; s++) {
		uint8_t lsr;
		do
			__asm__ __volatile__("inb %w1, %0" : "=a"(lsr) : "Nd"(0x3fd));
		while ((lsr & 0x20) == 0);
		__asm__ __volatile__("outb %0, %w1" : : "a"(*s), "Nd"(0x3f8));
	}
}

[[noreturn]] void halt(const char *why)
{
	com_puts(why);
	for (;;)
		__asm__ __volatile__("cli; hlt");
}

// Bump allocator over the free memory past the kernel and its modules, up
// to the end of memory.
struct area {
	char *next;
	char *limit;

	SHIM void room(uint32_t len)
	{
		if ((uint32_t)(limit - next) < len)
			halt("mb_shim: no memory left for the boot information\r\n");
	}
	SHIM char *put(const void *src, uint32_t len)
	{
		room(len);
		char *dst = next;
		for (uint32_t i = 0; i < len; i++)
			dst[i] = ((const char *)src)[i];
		next += len;
		return dst;
	}
	SHIM char *put_str(const char *s, uint32_t len)
	{
		char *dst = put(s, len);
		zero(1);
		return dst;
	}
	SHIM void zero(uint32_t len)
	{
		room(len);
		for (uint32_t i = 0; i < len; i++)
			*next++ = '\0';
	}
	void align4() { zero((0u - (uint32_t)next) & 3); }
	void align_page() { zero((0u - (uint32_t)next) & PAGE_MASK); }
	void item(uint32_t kind, const void *data, uint32_t len)
	{
		put(&kind, 4);
		put(&len, 4);
		put(data, len);
		align4();
	}
	void item_str(uint32_t kind, const char *s, uint32_t len)
	{
		uint32_t n = len + 1;
		put(&kind, 4);
		put(&n, 4);
		put_str(s, len);
		align4();
	}
	void item_u32(uint32_t kind, uint32_t v) { item(kind, &v, 4); }
};

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Splits a command line into words: start and length of the next word.
SHIM bool next_word(const char *&p, const char *&w, uint32_t &len)
{
	while (*p && is_space(*p))
		p++;
	if (*p == '\0')
		return false;
	w = p;
	while (*p && !is_space(*p))
		p++;
	len = p - w;
	return true;
}

SHIM bool starts(const char *w, uint32_t len, const char *prefix)
{
	uint32_t i = 0;
	for (; prefix[i]; i++)
		if (i >= len || w[i] != prefix[i])
			return false;
	return true;
}

SHIM int howto_bits(const char *w, uint32_t len)
{
	int bits = 0;
	for (uint32_t i = 1; i < len; i++) {
		switch (w[i]) {
		case 'a': bits |= RB_ASKNAME; break;
		case 'C': bits |= RB_CDROM; break;
		case 's': bits |= RB_SINGLE; break;
		case 'd': bits |= RB_KDB; break;
		case 'v': bits |= RB_VERBOSE; break;
		case 'x': bits |= RB_INIT_X; break;
		case 'u': bits |= RB_INIT_U; break;
		case 'm': bits |= RB_MUTE; break;
		case 'p': bits |= RB_PAUSE; break;
		case 'D': bits |= RB_MULTIPLE; break;
		case 'h': bits |= RB_SERIAL; break;
		case 'g': bits |= RB_GDB; break;
		}
	}
	return bits;
}

SHIM bool has_char(const char *w, uint32_t len, char c)
{
	for (uint32_t i = 0; i < len; i++)
		if (w[i] == c)
			return true;
	return false;
}

SHIM uint32_t str_len(const char *s)
{
	uint32_t n = 0;
	while (s[n] != '\0')
		n++;
	return n;
}

uint32_t round_page(uint32_t a) { return (a + PAGE_MASK) & ~PAGE_MASK; }

// An ELF module laid out as a loader would: each PT_LOAD segment at its
// address from the start of the image, the rest of its memory zeroed.
struct placed {
	uint32_t addr;     // 0: not laid out, the raw file is recorded
	uint32_t size;
	uint32_t dynamic;  // offset of the dynamic section
};

struct elf_phdr {
	uint32_t p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz,
	    p_flags, p_align;
};

SHIM uint32_t get32(const uint8_t *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

// Only a module whose headers all lie inside it and whose segments
// neither wrap nor reach past it is laid out; the kernel judges the rest.
SHIM placed place_elf(area &a, const uint8_t *img, uint32_t size)
{
	placed r{0, 0, 0};
	if (size < 52 || img[0] != 0x7f || img[1] != 'E' || img[2] != 'L' ||
	    img[3] != 'F' || img[4] != 1 || img[5] != 1)
		return r;
	uint32_t phoff = get32(img + 28);
	uint32_t phentsize = img[42] | img[43] << 8;
	uint32_t phnum = img[44] | img[45] << 8;
	if (phentsize != sizeof(elf_phdr) || phoff > size ||
	    phnum > (size - phoff) / sizeof(elf_phdr))
		return r;
	const uint8_t *ph = img + phoff;
	uint64_t limit = 0;
	bool dyn = false;
	for (uint32_t i = 0; i < phnum; i++) {
		elf_phdr h;
		const uint8_t *q = ph + i * sizeof(elf_phdr);
		h.p_type = get32(q);
		h.p_offset = get32(q + 4);
		h.p_vaddr = get32(q + 8);
		h.p_filesz = get32(q + 16);
		h.p_memsz = get32(q + 20);
		if (h.p_type == 2) {
			dyn = true;
			r.dynamic = h.p_vaddr;
		}
		if (h.p_type != 1)
			continue;
		if (h.p_filesz > h.p_memsz ||
		    (uint64_t)h.p_offset + h.p_filesz > size ||
		    (uint64_t)h.p_vaddr + h.p_memsz > 0x10000000)
			return r;
		if (h.p_vaddr + h.p_memsz > limit)
			limit = h.p_vaddr + h.p_memsz;
	}
	if (!dyn || limit == 0 || r.dynamic >= limit)
		return r;
	uint32_t span = round_page((uint32_t)limit);
	if (span + PAGE_SIZE > (uint32_t)(a.limit - a.next))
		return r;
	a.align_page();
	char *base = a.next;
	a.zero(span);
	for (uint32_t i = 0; i < phnum; i++) {
		const uint8_t *q = ph + i * sizeof(elf_phdr);
		if (get32(q) != 1)
			continue;
		uint32_t off = get32(q + 4), va = get32(q + 8), fsz = get32(q + 16);
		for (uint32_t j = 0; j < fsz; j++)
			base[va + j] = (char)img[off + j];
	}
	r.addr = (uint32_t)base;
	r.size = span;
	return r;
}

} // namespace

static struct bootinfo shim_bootinfo;
static uint8_t shim_bigrecord[256] __attribute__((aligned(4)));

// The command line is the kernel's file name followed by QEMU's -append
// text: "-" words are boot flags, "name=value" words the environment.
// Each module's string is its file name, optionally followed by
// "name=..." (the name the kernel sees) and "type=..." words.
SHIM void mb_main(uint32_t magic, const struct mb_info *mbi)
{
	if (magic != MB_BOOT_MAGIC)
		halt("mb_shim: not started by a Multiboot loader\r\n");

	const char *cmdline = (mbi->flags & MBI_CMDLINE) ? (const char *)mbi->cmdline : "";
	const char *w0;
	uint32_t len0;
	const mb_module *mods = (const mb_module *)mbi->mods_addr;
	uint32_t nmods = (mbi->flags & MBI_MODS) ? mbi->mods_count : 0;

	// Our area starts past the kernel, the modules and everything the
	// Multiboot loader wrote there (its record, strings and module list).
	uint32_t top = phys(end);
	auto above = [&top](uint32_t a) {
		if (a > top)
			top = a;
	};
	uint32_t ksym = phys(ksym_area), eksym = ksym_extent(ksym);
	above(eksym);
	above((uint32_t)mbi + sizeof(*mbi));
	above((uint32_t)cmdline + str_len(cmdline) + 1);
	above(mbi->mods_addr + nmods * sizeof(mb_module));
	if (mbi->flags & MBI_MMAP)
		above(mbi->mmap_addr + mbi->mmap_length);
	if (mbi->flags & MBI_LOADER_NAME)
		above(mbi->boot_loader_name +
		      str_len((const char *)mbi->boot_loader_name) + 1);
	for (uint32_t i = 0; i < nmods; i++) {
		above(mods[i].mod_end);
		if (mods[i].string != 0)
			above(mods[i].string + str_len((const char *)mods[i].string) + 1);
	}
	// The kernel, the modules and all we place must lie in memory: QEMU
	// loads what does not fit into nothing, and the boot would fault
	// before a console exists.
	uint32_t memtop = 0xffffffff;
	if ((mbi->flags & MBI_MEMORY) && mbi->mem_upper < 0x3ff000)
		memtop = 0x100000 + mbi->mem_upper * 1024;
	if (phys(end) > memtop || eksym > memtop)
		halt("mb_shim: the kernel does not fit in memory\r\n");
	for (uint32_t i = 0; i < nmods; i++)
		if (mods[i].mod_end > memtop || mods[i].mod_end < mods[i].mod_start)
			halt("mb_shim: the loaded modules do not fit in memory\r\n");
	if (round_page(top) > memtop || round_page(top) < top)
		halt("mb_shim: no memory left for the boot information\r\n");
	area a{(char *)round_page(top), (char *)memtop};

	// ELF modules first, each in pages of its own.
	constexpr uint32_t MAXPLACED = 16;
	placed laid[MAXPLACED];
	for (uint32_t i = 0; i < nmods && i < MAXPLACED; i++) {
		laid[i] = placed{0, 0, 0};
		const char *mp = (const char *)mods[i].string;
		bool typed = false;
		if (mp && next_word(mp, w0, len0))
			while (next_word(mp, w0, len0))
				if (starts(w0, len0, "type="))
					typed = true;
		// A module given a type of its own is recorded as it is.
		if (!typed)
			laid[i] = place_elf(a, (const uint8_t *)mods[i].mod_start,
					    mods[i].mod_end - mods[i].mod_start);
	}

	// Kernel file name, boot flags and environment.
	const char *p = cmdline, *w;
	uint32_t len;
	const char *kname = "/boot/kernel/kernel";
	uint32_t knamelen = 19;
	if (next_word(p, w, len)) {
		kname = w;
		knamelen = len;
	}
	char *name = a.put_str(kname, knamelen);
	// btext copies 1024 bytes of the name however long it is.
	a.zero(1024);

	int howto = RB_BOOTINFO;
	a.align4();
	char *env = a.next;
	uint32_t bisize = sizeof(struct bootinfo);
	uint32_t biversion = BOOTINFO_VERSION;
	while (next_word(p, w, len)) {
		if (w[0] == '-')
			howto |= howto_bits(w, len);
		else if (has_char(w, len, '='))
			a.put_str(w, len);
		if (starts(w, len, "shim.bi_size=")) {
			// A newer loader's longer record: the kernel takes
			// only the part it knows.
			bisize = 0;
			for (uint32_t i = 13; i < len && w[i] >= '0' && w[i] <= '9'; i++)
				bisize = bisize * 10 + (uint32_t)(w[i] - '0');
			if (bisize < sizeof(struct bootinfo) || bisize > sizeof(shim_bigrecord))
				bisize = sizeof(struct bootinfo);
		}
		// An older loader's calling sequence: the record's size field
		// is not flagged as valid.
		if (starts(w, len, "shim.no_bi_size"))
			howto &= ~RB_BOOTINFO;
		// An old diskless boot's fifth word: the kernel halts.
		if (starts(w, len, "shim.arg5="))
			shim_args[4] = 1;
		// Old disk boot blocks: no return address, no record.
		if (starts(w, len, "shim.ret0"))
			shim_ret0 = 1;
		if (starts(w, len, "shim.bi_version=")) {
			// A loader of another record version: refused.
			biversion = 0;
			for (uint32_t i = 16; i < len && w[i] >= '0' && w[i] <= '9'; i++)
				biversion = biversion * 10 + (uint32_t)(w[i] - '0');
		}
	}
	a.zero(1);  // the block ends with an empty string
	a.align4();

	// Preloaded-file metadata: the kernel, then each module.
	char *md = a.next;
	a.item_str(MODINFO_NAME, name, knamelen);
	a.item_str(MODINFO_TYPE, "elf kernel", 10);
	a.item_u32(MODINFO_ADDR, phys(btext) & ~(uint32_t)PDRMASK);
	a.item_u32(MODINFO_SIZE, phys(end) - (phys(btext) & ~(uint32_t)PDRMASK));
	if (_DYNAMIC != nullptr)
		a.item_u32(MODINFO_METADATA | MODINFOMD_DYNAMIC,
			   phys(_DYNAMIC) - (phys(btext) & ~(uint32_t)PDRMASK));
	for (uint32_t i = 0; i < nmods; i++) {
		const char *mp = (const char *)mods[i].string;
		const char *mname = "module";
		uint32_t mnamelen = 6;
		const char *mtype = nullptr;
		uint32_t mtypelen = 0;
		if (mp && next_word(mp, w, len)) {
			mname = w;
			mnamelen = len;
			while (next_word(mp, w, len)) {
				if (starts(w, len, "name=")) {
					mname = w + 5;
					mnamelen = len - 5;
				} else if (starts(w, len, "type=")) {
					mtype = w + 5;
					mtypelen = len - 5;
				}
			}
		}
		const uint8_t *img = (const uint8_t *)mods[i].mod_start;
		uint32_t size = mods[i].mod_end - mods[i].mod_start;
		if (mtype == nullptr) {
			bool elf = size >= 4 && img[0] == 0x7f && img[1] == 'E' &&
				   img[2] == 'L' && img[3] == 'F';
			mtype = elf ? "elf module" : "binary";
			mtypelen = elf ? 10 : 6;
		}
		a.item_str(MODINFO_NAME, mname, mnamelen);
		a.item_str(MODINFO_TYPE, mtype, mtypelen);
		if (i < MAXPLACED && laid[i].addr != 0) {
			a.item_u32(MODINFO_ADDR, laid[i].addr);
			a.item_u32(MODINFO_SIZE, laid[i].size);
			a.item_u32(MODINFO_METADATA | MODINFOMD_DYNAMIC,
				   laid[i].dynamic);
			continue;
		}
		a.item_u32(MODINFO_ADDR, mods[i].mod_start);
		a.item_u32(MODINFO_SIZE, size);
	}
	a.item(MODINFO_END, nullptr, 0);

	struct bootinfo *bi = &shim_bootinfo;
	bi->bi_version = biversion;
	bi->bi_kernelname = (uint32_t)name;
	bi->bi_size = sizeof(*bi);
	if (mbi->flags & MBI_MEMORY) {
		bi->bi_basemem = mbi->mem_lower;
		bi->bi_extmem = mbi->mem_upper;
	}
	bi->bi_kernend = round_page((uint32_t)a.next);
	if (eksym > ksym) {
		bi->bi_symtab = ksym;   // btext makes them virtual
		bi->bi_esymtab = eksym;
	}
	bi->bi_envp = (uint32_t)env;
	bi->bi_modulep = (uint32_t)md;

	// The loader's calling sequence: howto, bootdev, two unused words,
	// a zero fifth word and the record's address.
	shim_args[0] = howto;
	shim_args[1] = (mbi->flags & MBI_BOOTDEV) ? mbi->boot_device : 0;
	shim_args[5] = (uint32_t)bi;
	if (bisize > sizeof(*bi)) {
		// The fields past the known ones hold a pattern a kernel that
		// copied them would show.
		bi->bi_size = bisize;
		const uint8_t *from = (const uint8_t *)bi;
		for (uint32_t i = 0; i < sizeof(shim_bigrecord); i++)
			shim_bigrecord[i] = i < sizeof(*bi) ? from[i] : 0xff;
		shim_args[5] = (uint32_t)shim_bigrecord;
	}
}

extern "C" void mb_refused(void)
{
	halt("mb_shim: btext refused the boot information\r\n");
}

// QEMU enters first at 1 MB, which any machine has: with too little
// memory QEMU loads the kernel at 4 MB into nothing, the shim itself
// included, and the boot would hang without a word. The last word of the
// image must keep what is written to it; else the message goes straight
// to COM1 and the processor halts. EAX and EBX pass through untouched.
__asm__(
    ".section .boot0, \"ax\"\n"
    ".globl mb_entry0\n"
    ".type mb_entry0, @function\n"
    "mb_entry0:\n"
    "	cli\n"
    "	movl $(ksym_area + 0x200000 - 4 - 0xc0000000), %edi\n"
    "	movl (%edi), %ecx\n"
    "	movl $0x5aa5c33c, (%edi)\n"
    "	cmpl $0x5aa5c33c, (%edi)\n"
    "	jne 1f\n"
    "	notl (%edi)\n"
    "	cmpl $0xa55a3cc3, (%edi)\n"
    "	jne 1f\n"
    "	movl %ecx, (%edi)\n"
    "	movl $mb_entry, %edi\n"
    "	jmp *%edi\n"
    "1:	movl $mb_nomem, %esi\n"
    "2:	movb (%esi), %al\n"
    "	testb %al, %al\n"
    "	jz 4f\n"
    "	movw $0x3fd, %dx\n"
    "3:	inb %dx, %al\n"
    "	testb $0x20, %al\n"
    "	jz 3b\n"
    "	movb (%esi), %al\n"
    "	movw $0x3f8, %dx\n"
    "	outb %al, %dx\n"
    "	incl %esi\n"
    "	jmp 2b\n"
    "4:	hlt\n"
    "	jmp 4b\n"
    "mb_nomem:\n"
    "	.asciz \"mb_shim: the kernel does not fit in memory\\r\\n\"\n"
    ".previous\n");

// Then here, with paging off: EAX holds the Multiboot magic and EBX the
// information record.
static char shim_stack[4096] __asm__("shim_stack") __attribute__((used, aligned(16)));

__asm__(
    ".text\n"
    ".globl mb_entry\n"
    ".type mb_entry, @function\n"
    "mb_entry:\n"
    "	cli\n"
    "	cld\n"
    "	movl $shim_stack + 4096, %esp\n"
    "	pushl %ebx\n"
    "	pushl %eax\n"
    "	call mb_main\n"
    "	addl $8, %esp\n"
    "	pushl shim_args + 20\n"
    "	pushl shim_args + 16\n"
    "	pushl shim_args + 12\n"
    "	pushl shim_args + 8\n"
    "	pushl shim_args + 4\n"
    "	pushl shim_args\n"
    "	movl $(btext - 0xc0000000), %eax\n"
    "	cmpl $0, shim_ret0\n"
    "	je 1f\n"
    "	pushl $0\n"
    "	jmp *%eax\n"
    "1:	call *%eax\n"
    "	call mb_refused\n");
