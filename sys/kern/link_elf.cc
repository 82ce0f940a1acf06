// The ELF linker class "elf32": the running kernel as a linker file, files
// preloaded by the boot loader, and files loaded at run time (from a file
// or from an image in memory), with hash-table symbol lookup, linker sets,
// relocation through the machine layer and the r_debug list. Everything a
// module image says about itself (segments, dynamic tables, names,
// relocation targets) is checked against the file and the image before
// use; also the early-boot loader, which links one preloaded module with
// static records before the allocator exists.

#include "sys/linker.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/vnode.h"

// Turns ELF images into linker files: parse_dynamic locates a module's tables, local relocations
// run first, relocate_file then binds names through other files, and link_elf_link_common_finish
// announces the result to a debugger. Run-time loads do all of this in link_elf_load_common;
// preloaded modules split it between a link and a finish call. State lives in one elf_file per
// module, reached by casting the generic linker_file pointer, and in the r_debug list. Address
// searches and function listings use the ddb tables, which begin as the dynamic symbols and may be
// replaced by the full ones.
MALLOC_DECLARE(M_LINKER);

namespace {

// Laid out as on disk, without padding, so link_elf_load_common can point one at the start of the
// first page it read.
struct Elf_Ehdr {
	uint8_t e_ident[16];
	uint16_t e_type;
	uint16_t e_machine;
	uint32_t e_version;
	uint32_t e_entry;
	uint32_t e_phoff;
	uint32_t e_shoff;
	uint32_t e_flags;
	uint16_t e_ehsize;
	uint16_t e_phentsize;
	uint16_t e_phnum;
	uint16_t e_shentsize;
	uint16_t e_shnum;
	uint16_t e_shstrndx;
};
static_assert(sizeof(Elf_Ehdr) == 52);

// p_filesz bytes come from the file and the rest up to p_memsz is zeroed by link_elf_map.
// link_elf_layout refuses a header whose p_filesz is the larger, since that difference would wrap.
struct Elf_Phdr {
	uint32_t p_type;
	uint32_t p_offset;
	uint32_t p_vaddr;
	uint32_t p_paddr;
	uint32_t p_filesz;
	uint32_t p_memsz;
	uint32_t p_flags;
	uint32_t p_align;
};
static_assert(sizeof(Elf_Phdr) == 32);

// For a symbol table, sh_link is the index of the section holding its strings;
// link_elf_load_symbols follows it after checking it against e_shnum.
struct Elf_Shdr {
	uint32_t sh_name;
	uint32_t sh_type;
	uint32_t sh_flags;
	uint32_t sh_addr;
	uint32_t sh_offset;
	uint32_t sh_size;
	uint32_t sh_link;
	uint32_t sh_info;
	uint32_t sh_addralign;
	uint32_t sh_entsize;
};
static_assert(sizeof(Elf_Shdr) == 40);

// d_val is a plain number or an address relative to the relocation base, depending on d_tag.
// parse_dynamic computes the address form for each entry and uses whichever the tag calls for.
struct Elf_Dyn {
	int32_t d_tag;
	uint32_t d_val;
};

// st_info packs the binding in the high four bits and the type in the low four: 0x12 is binding 1
// and type 2, a function. st_shndx 0 means undefined in this file.
struct Elf_Sym {
	uint32_t st_name;
	uint32_t st_value;
	uint32_t st_size;
	uint8_t st_info;
	uint8_t st_other;
	uint16_t st_shndx;
};
static_assert(sizeof(Elf_Sym) == 16);

struct Elf_Rel {
	uint32_t r_offset;
	uint32_t r_info;
};
// Shares its first two fields with Elf_Rel. reloc_target_ok and relocate_file depend on that, as
// they read r_offset and r_info of either kind through an Elf_Rel.
struct Elf_Rela {
	uint32_t r_offset;
	uint32_t r_info;
	int32_t r_addend;
};
static_assert(sizeof(Elf_Rel) == 8 && sizeof(Elf_Rela) == 12);

constexpr int ET_EXEC = 2, ET_DYN = 3, EM_386 = 3;
constexpr int ELFCLASS32 = 1, ELFDATA2LSB = 1, EV_CURRENT = 1;
constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint16_t SHN_COMMON = 0xfff2;
constexpr int DT_NULL = 0, DT_PLTRELSZ = 2, DT_PLTGOT = 3, DT_HASH = 4,
	      DT_STRTAB = 5, DT_SYMTAB = 6, DT_RELA = 7, DT_RELASZ = 8,
	      DT_RELAENT = 9, DT_STRSZ = 10, DT_SYMENT = 11, DT_REL = 17,
	      DT_RELSZ = 18, DT_RELENT = 19, DT_PLTREL = 20, DT_DEBUG = 21,
	      DT_JMPREL = 23;
constexpr int STB_LOCAL = 0, STT_FUNC = 2;
constexpr uint32_t PAGE = 4096;

inline int ELF_ST_BIND(uint8_t info) { return info >> 4; }
inline int ELF_ST_TYPE(uint8_t info) { return info & 0xf; }
// The low eight bits are the relocation type and the rest is the symbol index, so 0x00000501
// refers to symbol 5.
inline uint32_t ELF_R_SYM(uint32_t info) { return info >> 8; }

// Both work in 64 bits so that a carry at the top of the 32-bit space survives:
// round_page(0xfffff001) is 0x100000000, which the wrap test in link_elf_layout can see, where
// 32-bit arithmetic would give 0.
inline uint64_t trunc_page(uint64_t a) { return a & ~(uint64_t)(PAGE - 1); }
inline uint64_t round_page(uint64_t a) { return (a + PAGE - 1) & ~(uint64_t)(PAGE - 1); }

// A module's tables lie wherever its headers put them, aligned or not:
// every record inside an image is read (and written) as a copy.
template <class T> inline T load(const void *p)
{
	T v;
	memcpy(&v, p, sizeof v);
	return v;
}

} // namespace

// One node of the list a debugger walks from r_debug. It is embedded in elf_file, so it must be
// unlinked before that record goes away.
struct link_map {
	caddr_t l_addr;
	char *l_name;
	void *l_ld;
	struct link_map *l_next;
	struct link_map *l_prev;
};

struct r_debug {
	int r_version;
	struct link_map *r_map;
	void (*r_brk)(struct r_debug *, struct link_map *);
	int r_state;
};
// RT_ADD or RT_DELETE is set and r_debug_state called before the list is touched, then
// RT_CONSISTENT and a second call once it is whole again. A debugger stopped there can tell
// whether the list is ready to be read.
enum { RT_CONSISTENT = 0, RT_ADD = 1, RT_DELETE = 2 };

extern "C" {
struct r_debug r_debug;
void r_debug_state(struct r_debug *, struct link_map *);
}

// Breakpoint target for an external debugger following the file list.
extern "C" __attribute__((noinline)) void r_debug_state(struct r_debug *,
						       struct link_map *)
{
	// An empty statement the optimizer must keep and may not move memory accesses across. With
	// noinline it gives the debugger a real call to stop on, after r_state has been stored.
	__asm__ __volatile__("" ::: "memory");
}

// The generic record must stay the first member, because linker_file_t is cast to elf_file_t
// throughout. Two symbol views live here: symtab with strtab is the dynamic table that the hash
// and the relocations index, ddbsymtab with ddbstrtab is the one walked for address searches and
// function listings. They are the same table until a full one is found.
struct elf_file {
	struct linker_file lf;
	// Nonzero when the boot loader placed the image. Unloading then deletes the loader's record
	// and frees none of the image or table pointers below.
	int preloaded;
	caddr_t address;         // relocation base
	const Elf_Dyn *dynamic;
	uint32_t nbuckets;
	// Also the number of entries in symtab, since an ELF hash table has one chain word per symbol.
	// Indexes from relocations and chains are bounded by it; it stays 0 without a hash table.
	uint32_t nchains;
	const uint32_t *buckets;
	const uint32_t *chains;
	const char *strtab;
	uint32_t strsz;
	const Elf_Sym *symtab;
	caddr_t got;
	// At most one of pltrel and pltrela is set: DT_JMPREL gives a single table and DT_PLTREL its
	// entry kind. The sizes are in bytes, so users divide by 8 or 12.
	const Elf_Rel *pltrel;
	uint32_t pltrelsize;
	const Elf_Rela *pltrela;
	uint32_t pltrelasize;
	const Elf_Rel *rel;
	uint32_t relsize;
	const Elf_Rela *rela;
	uint32_t relasize;
	// The boot loader's metadata record, the key for preload_search_info; null when the file has
	// none.
	caddr_t modptr;
	const Elf_Sym *ddbsymtab;
	uint32_t ddbsymcnt;
	const char *ddbstrtab;
	uint32_t ddbstrcnt;
	caddr_t symbase;         // owned copies of the full tables
	caddr_t strbase;
	caddr_t ctftab;
	long ctfcnt;
	caddr_t typoff;
	long typlen;
	// Its l_name doubles as the on-list mark: link_elf_link_common_finish sets it just before
	// queueing the node, and unloading tests it to decide whether there is a node to take off.
	struct link_map gdb;
};
typedef struct elf_file *elf_file_t;

static int link_elf_link_preload(linker_class_t cls, const char *filename,
				 linker_file_t *result);
static int link_elf_link_preload_finish(linker_file_t lf);
static int link_elf_load_file(linker_class_t cls, const char *filename,
			      linker_file_t *result);
static int link_elf_lookup_symbol(linker_file_t lf, const char *name,
				  c_linker_sym_t *sym);
static int link_elf_symbol_values(linker_file_t lf, c_linker_sym_t sym,
				  linker_symval_t *symval);
static int link_elf_search_symbol(linker_file_t lf, caddr_t value,
				  c_linker_sym_t *sym, long *diffp);
static void link_elf_unload_file(linker_file_t lf);
static int link_elf_lookup_set(linker_file_t lf, const char *name,
			       void ***startp, void ***stopp, int *countp);
static int link_elf_each_function_name(linker_file_t lf,
				       linker_function_name_callback_t cb,
				       void *opaque);
static int link_elf_each_function_nameval(linker_file_t lf,
					  linker_function_nameval_callback_t cb,
					  void *opaque);
static int link_elf_ctf_get(linker_file_t lf, linker_ctf_t *lc);

static kobj_method_t link_elf_methods[] = {
    KOBJMETHOD(linker_lookup_symbol, link_elf_lookup_symbol),
    KOBJMETHOD(linker_symbol_values, link_elf_symbol_values),
    KOBJMETHOD(linker_search_symbol, link_elf_search_symbol),
    KOBJMETHOD(linker_unload, link_elf_unload_file),
    KOBJMETHOD(linker_load_file, link_elf_load_file),
    KOBJMETHOD(linker_link_preload, link_elf_link_preload),
    KOBJMETHOD(linker_link_preload_finish, link_elf_link_preload_finish),
    KOBJMETHOD(linker_lookup_set, link_elf_lookup_set),
    KOBJMETHOD(linker_each_function_name, link_elf_each_function_name),
    KOBJMETHOD(linker_each_function_nameval, link_elf_each_function_nameval),
    KOBJMETHOD(linker_ctf_get, link_elf_ctf_get),
    {nullptr, nullptr}};

extern "C" struct linker_class link_elf_class;
// The third value is the object size for each file; it must be that of elf_file, not linker_file,
// for the casts to elf_file_t to hold.
struct linker_class link_elf_class = {
    {"elf32", link_elf_methods, sizeof(struct elf_file), nullptr, 0, nullptr},
    {nullptr, nullptr}};

static void link_elf_error(const char *s)
{
	printf("kldload: %s\n", s);
}

// --- bounds ---------------------------------------------------------------

// Whether [p, p + len) lies inside the file's image. The image is
// [address, address + size) of the linker file; sums are taken in 64 bits
// so nothing wraps.
static bool in_image(elf_file_t ef, uintptr_t p, uint64_t len)
{
	// With 0x4000 bytes at 0xc1000000, a range of 16 bytes at 0xc1003ff0 ends exactly at hi and
	// passes; one byte more fails. A zero-length range passes even at hi, so an empty table at the
	// very end is accepted. The last comparison catches a length that would wrap the 64-bit sum.
	uint64_t lo = (uintptr_t)ef->lf.address;
	uint64_t hi = lo + ef->lf.size;
	return p >= lo && (uint64_t)p + len <= hi && (uint64_t)p + len >= p;
}

// An address relative to the relocation base, in unsigned arithmetic: a
// lying offset wraps instead of overflowing a pointer.
static caddr_t at(elf_file_t ef, uint32_t off)
{
	return (caddr_t)((uintptr_t)ef->address + off);
}

// Whether a NUL lies within the n bytes at p.
static bool ends_within(const char *p, size_t n)
{
	// Bounded by n because the bytes may hold no terminator; an empty range counts as
	// unterminated.
	for (size_t i = 0; i < n; i++)
		if (p[i] == '\0')
			return true;
	return false;
}

// The name at offset st_name of a table whose strings are
// [strs, strs + strsz), or null when the offset lies outside them.
static const char *sym_name(const char *strs, uint32_t strsz, uint32_t st_name)
{
	if (strs == nullptr || st_name >= strsz)
		return nullptr;
	// Relocations may have changed the table since it was checked: the
	// name must still end inside it.
	if (!ends_within(strs + st_name, strsz - st_name))
		return nullptr;
	return strs + st_name;
}

// --- dynamic section --------------------------------------------------------

static int parse_dynamic(elf_file_t ef)
{
	// Entries may come in any order, so the loop records addresses and sizes, and whatever needs
	// two tags together waits until DT_NULL. Without a DT_PLTREL entry the PLT table is taken as
	// REL.
	int plttype = DT_REL;
	uint32_t symtabaddr = 0, hashaddr = 0;
	bool have_sym = false, have_hash = false;
	const Elf_Dyn *dp;

	for (dp = ef->dynamic;; dp++) {
		// DT_NULL alone marks the end, so each entry is bounded before it is read; a table lacking
		// the terminator would otherwise be followed out of the image.
		if (!in_image(ef, (uintptr_t)dp, sizeof(*dp))) {
			link_elf_error("Dynamic section outside the image");
			return ENOEXEC;
		}
		const Elf_Dyn d = load<Elf_Dyn>(dp);
		if (d.d_tag == DT_NULL)
			break;
		caddr_t addr = at(ef, d.d_val);
		switch (d.d_tag) {
		case DT_HASH:
			hashaddr = (uint32_t)(uintptr_t)addr;
			have_hash = true;
			break;
		case DT_STRTAB: ef->strtab = (const char *)addr; break;
		case DT_STRSZ: ef->strsz = d.d_val; break;
		case DT_SYMTAB:
			symtabaddr = (uint32_t)(uintptr_t)addr;
			have_sym = true;
			break;
		case DT_SYMENT:
			if (d.d_val != sizeof(Elf_Sym))
				return ENOEXEC;
			break;
		case DT_PLTGOT: ef->got = addr; break;
		case DT_REL: ef->rel = (const Elf_Rel *)addr; break;
		case DT_RELSZ: ef->relsize = d.d_val; break;
		case DT_RELENT:
			if (d.d_val != sizeof(Elf_Rel))
				return ENOEXEC;
			break;
		case DT_JMPREL: ef->pltrel = (const Elf_Rel *)addr; break;
		case DT_PLTRELSZ: ef->pltrelsize = d.d_val; break;
		case DT_RELA: ef->rela = (const Elf_Rela *)addr; break;
		case DT_RELASZ: ef->relasize = d.d_val; break;
		case DT_RELAENT:
			if (d.d_val != sizeof(Elf_Rela))
				return ENOEXEC;
			break;
		case DT_PLTREL:
			plttype = (int)d.d_val;
			if (plttype != DT_REL && plttype != DT_RELA)
				return ENOEXEC;
			break;
		// Stores the address of r_debug in the module's own entry, where a debugger looks for it.
		// The copy goes through memcpy because the entry may be unaligned.
		case DT_DEBUG: {
			uint32_t v = (uint32_t)(uintptr_t)&r_debug;
			memcpy((char *)const_cast<Elf_Dyn *>(dp) +
				   __builtin_offsetof(Elf_Dyn, d_val),
			       &v, sizeof v);
			break;
		}
		}
	}
	// DT_JMPREL was stored as a REL pointer whatever its kind. If its entries carry addends,
	// pointer and size move to the RELA pair and the REL pair is emptied, so relocate_file handles
	// the table once, with 12-byte entries.
	if (plttype == DT_RELA) {
		ef->pltrela = (const Elf_Rela *)ef->pltrel;
		ef->pltrel = nullptr;
		ef->pltrelasize = ef->pltrelsize;
		ef->pltrelsize = 0;
	}

	// Every table must lie inside the image, whatever the module says.
	if (have_hash) {
		// The two counts must be readable before they can size the whole table. With 3 buckets and
		// 10 chains it is 2 + 3 + 10 = 15 words, or 60 bytes; the 64-bit sum keeps huge counts
		// from wrapping to a small size.
		if (!in_image(ef, hashaddr, 8)) {
			link_elf_error("Hash table outside the image");
			return ENOEXEC;
		}
		auto hashtab = (const uint32_t *)(uintptr_t)hashaddr;
		uint32_t nbuckets = load<uint32_t>(hashtab), nchains = load<uint32_t>(hashtab + 1);
		uint64_t words = 2 + (uint64_t)nbuckets + nchains;
		if (!in_image(ef, hashaddr, words * 4)) {
			link_elf_error("Hash table outside the image");
			return ENOEXEC;
		}
		ef->nbuckets = nbuckets;
		ef->nchains = nchains;
		ef->buckets = hashtab + 2;
		ef->chains = ef->buckets + ef->nbuckets;
	}
	// The final byte must be NUL so that a name starting at any offset ends inside the table. The
	// size is tested first, as an empty table has no last byte.
	if (ef->strtab != nullptr &&
	    (!in_image(ef, (uintptr_t)ef->strtab, ef->strsz) ||
	     (ef->strsz > 0 && ef->strtab[ef->strsz - 1] != '\0'))) {
		link_elf_error("String table outside the image");
		return ENOEXEC;
	}
	// The dynamic section gives no symbol count, so nchains supplies it and the hash table has to
	// be handled first. Name offset 0 is the empty name and is accepted even without a string
	// table.
	if (have_sym) {
		if (!in_image(ef, symtabaddr, (uint64_t)ef->nchains * sizeof(Elf_Sym))) {
			link_elf_error("Symbol table outside the image");
			return ENOEXEC;
		}
		ef->symtab = (const Elf_Sym *)(uintptr_t)symtabaddr;
		for (uint32_t i = 0; i < ef->nchains; i++) {
			uint32_t st_name = load<Elf_Sym>(ef->symtab + i).st_name;
			if (st_name != 0 && sym_name(ef->strtab, ef->strsz, st_name) == nullptr) {
				link_elf_error("Symbol name outside the string table");
				return ENOEXEC;
			}
		}
	} else if (ef->nchains != 0) {
		// Chains without a symbol table would make lookups index a null symtab.
		link_elf_error("Symbol table outside the image");
		return ENOEXEC;
	}
	struct {
		const void *table;
		uint32_t size;
	} rels[] = {{ef->rel, ef->relsize},
		    {ef->rela, ef->relasize},
		    {ef->pltrel, ef->pltrelsize},
		    {ef->pltrela, ef->pltrelasize}};
	// A null table is passed over whatever its size says; the loops that apply relocations skip it
	// likewise.
	for (auto &r : rels)
		if (r.table != nullptr && !in_image(ef, (uintptr_t)r.table, r.size)) {
			link_elf_error("Relocation table outside the image");
			return ENOEXEC;
		}

	// The debugger view starts as the dynamic symbols; link_elf_preload_parse_symbols or
	// link_elf_load_symbols may point it at the full table later. While ddbsymtab equals symtab,
	// link_elf_lookup_symbol knows a second search is pointless.
	ef->ddbsymtab = ef->symtab;
	ef->ddbsymcnt = ef->nchains;
	ef->ddbstrtab = ef->strtab;
	ef->ddbstrcnt = ef->strsz;
	return 0;
}

// --- symbols --------------------------------------------------------------

extern "C" uint32_t elf_hash(const char *name)
{
	// This is the hash the ELF format prescribes and must match the one the module's table was
	// built with. Bytes are taken unsigned so that values above 0x7f do not sign-extend. For "ab"
	// it gives 0x61, then 0x610 + 0x62 = 0x672.
	auto p = (const unsigned char *)name;
	uint32_t h = 0, g;
	while (*p != '\0') {
		h = (h << 4) + *p++;
		// Bits that reached the top four positions are folded into bits 4 to 7 and then cleared,
		// so the hash stays within 28 bits.
		if ((g = h & 0xf0000000) != 0)
			h ^= g >> 24;
		h &= ~g;
	}
	return h;
}

static bool acceptable(const Elf_Sym &s)
{
	// An undefined symbol still counts when it is a function with a value; ELF uses that form for
	// the address of a procedure linkage entry.
	return s.st_shndx != 0 ||
	       (s.st_value != 0 && ELF_ST_TYPE(s.st_info) == STT_FUNC);
}

static int link_elf_lookup_symbol(linker_file_t lf, const char *name,
				  c_linker_sym_t *sym)
{
	auto ef = (elf_file_t)lf;

	// nbuckets is the divisor below, so a table with zero buckets is treated like a missing one.
	if (ef->buckets == nullptr || ef->nbuckets == 0) {
		printf("link_elf_lookup_symbol: missing symbol hash table\n");
		return ENOENT;
	}
	uint32_t symnum = load<uint32_t>(ef->buckets + elf_hash(name) % ef->nbuckets);
	// A chain can visit each symbol once; more steps mean a loop.
	for (uint32_t steps = 0; symnum != 0; steps++) {
		// Index 0 ends a chain. Any other index addresses both symtab and chains, so it is held
		// below nchains before either is read.
		if (symnum >= ef->nchains || steps > ef->nchains) {
			printf("link_elf_lookup_symbol: corrupt symbol table\n");
			return ENOENT;
		}
		const Elf_Sym *symp = ef->symtab + symnum;
		const Elf_Sym s = load<Elf_Sym>(symp);
		const char *strp = sym_name(ef->strtab, ef->strsz, s.st_name);
		if (s.st_name == 0 || strp == nullptr) {
			printf("link_elf_lookup_symbol: corrupt symbol table\n");
			return ENOENT;
		}
		// The first symbol with the name decides: if it is not acceptable the search ends with
		// ENOENT, without trying later entries or the debugger table.
		if (strcmp(name, strp) == 0) {
			if (acceptable(s)) {
				*sym = (c_linker_sym_t)symp;
				return 0;
			}
			return ENOENT;
		}
		symnum = load<uint32_t>(ef->chains + symnum);
	}
	// Names that are not exported, such as static functions, appear in the full table alone. It
	// has no hash here, so a miss in the dynamic symbols costs a scan of the whole table.
	if (ef->symtab == ef->ddbsymtab)
		return ENOENT;
	for (uint32_t i = 0; i < ef->ddbsymcnt; i++) {
		const Elf_Sym *symp = ef->ddbsymtab + i;
		const Elf_Sym s = load<Elf_Sym>(symp);
		const char *strp = sym_name(ef->ddbstrtab, ef->ddbstrcnt, s.st_name);
		if (strp == nullptr || s.st_name == 0 || strcmp(name, strp) != 0)
			continue;
		if (acceptable(s)) {
			*sym = (c_linker_sym_t)symp;
			return 0;
		}
		return ENOENT;
	}
	return ENOENT;
}

static int link_elf_symbol_values(linker_file_t lf, c_linker_sym_t sym,
				  linker_symval_t *symval)
{
	auto ef = (elf_file_t)lf;
	auto es = (const Elf_Sym *)sym;
	const char *name;
	Elf_Sym s;
	// The handle is a bare pointer into one of two tables, and its range tells which string table
	// its name offset belongs to. A pointer into neither gets ENOENT and is not read.
	if (ef->symtab != nullptr && es >= ef->symtab && es < ef->symtab + ef->nchains) {
		s = load<Elf_Sym>(es);
		name = sym_name(ef->strtab, ef->strsz, s.st_name);
	} else if (ef->ddbsymtab != ef->symtab && ef->ddbsymtab != nullptr &&
		   es >= ef->ddbsymtab && es < ef->ddbsymtab + ef->ddbsymcnt) {
		s = load<Elf_Sym>(es);
		name = sym_name(ef->ddbstrtab, ef->ddbstrcnt, s.st_name);
	} else {
		return ENOENT;
	}
	// An unreadable name becomes an empty string, so a caller can print it without a null test.
	symval->name = name != nullptr ? name : "";
	// A common symbol has no place in the image (its value is its
	// alignment): value 0 makes the linker allocate its storage.
	if (s.st_shndx == SHN_COMMON)
		symval->value = 0;
	else
		symval->value = (vm_offset_t)at(ef, s.st_value);
	symval->size = s.st_size;
	return 0;
}

static int link_elf_search_symbol(linker_file_t lf, caddr_t value,
				  c_linker_sym_t *sym, long *diffp)
{
	auto ef = (elf_file_t)lf;
	u_long off = (uintptr_t)value;
	// Differences are unsigned, so symbols above the address are skipped before subtracting. With
	// symbols at 0x1000 and 0x1200, value 0x1234 picks the second at distance 0x34. When none lies
	// at or below the value, the symbol is null, the distance is the whole value, and the call
	// still returns 0.
	u_long bestdiff = off;
	const Elf_Sym *best = nullptr;

	for (uint32_t i = 0; i < ef->ddbsymcnt; i++) {
		const Elf_Sym *es = ef->ddbsymtab + i;
		const Elf_Sym s = load<Elf_Sym>(es);
		if (s.st_name == 0 ||
		    sym_name(ef->ddbstrtab, ef->ddbstrcnt, s.st_name) == nullptr)
			continue;
		u_long st_value = (uintptr_t)at(ef, s.st_value);
		if (off < st_value)
			continue;
		u_long diff = off - st_value;
		// On equal distance the later symbol wins.
		if (best == nullptr || diff <= bestdiff) {
			best = es;
			bestdiff = diff;
			// An exact hit ends the scan, so among several symbols at that very address the first
			// in the table is taken.
			if (diff == 0)
				break;
		}
	}
	*sym = (c_linker_sym_t)best;
	*diffp = best != nullptr ? (long)bestdiff : (long)off;
	return 0;
}

static int link_elf_lookup_set(linker_file_t lf, const char *name,
			       void ***startp, void ***stopp, int *countp)
{
	// sizeof counts the terminator, so a set named "abc" needs 3 + 13 = 16 bytes. The buffer also
	// serves the second name, whose prefix is one character shorter.
	size_t len = strlen(name) + sizeof("__start_set_");
	char *setsym = (char *)malloc(len, M_LINKER, M_WAITOK);
	if (setsym == nullptr)
		return ENOMEM;
	c_linker_sym_t sym;
	linker_symval_t symval;
	void **start, **stop;
	int error;

	snprintf(setsym, len, "%s%s", "__start_set_", name);
	error = link_elf_lookup_symbol(lf, setsym, &sym);
	if (error != 0)
		goto out;
	link_elf_symbol_values(lf, sym, &symval);
	// Value 0 is what link_elf_symbol_values gives for a common symbol, which marks no place in
	// the image and cannot bound a set.
	if (symval.value == 0) {
		error = ESRCH;
		goto out;
	}
	start = (void **)symval.value;
	snprintf(setsym, len, "%s%s", "__stop_set_", name);
	error = link_elf_lookup_symbol(lf, setsym, &sym);
	if (error != 0)
		goto out;
	link_elf_symbol_values(lf, sym, &symval);
	if (symval.value == 0) {
		error = ESRCH;
		goto out;
	}
	stop = (void **)symval.value;
	// A module's set must be an array inside its own image.
	if (lf != linker_kernel_file &&
	    (stop < start || ((uintptr_t)stop - (uintptr_t)start) % sizeof(void *) != 0 ||
	     !in_image((elf_file_t)lf, (uintptr_t)start,
		       (uintptr_t)stop - (uintptr_t)start))) {
		link_elf_error("Linker set outside the image");
		error = ENOEXEC;
		goto out;
	}
	if (startp != nullptr)
		*startp = start;
	if (stopp != nullptr)
		*stopp = stop;
	// Pointer subtraction counts entries, not bytes: 12 bytes of 4-byte pointers make 3. The range
	// is half open, and equal bounds describe an empty set.
	if (countp != nullptr)
		*countp = (int)(stop - start);
out:
	free(setsym, M_LINKER);
	return error;
}

static int link_elf_each_function_name(linker_file_t lf,
				       linker_function_name_callback_t cb,
				       void *opaque)
{
	auto ef = (elf_file_t)lf;
	for (uint32_t i = 0; i < ef->ddbsymcnt; i++) {
		const Elf_Sym s = load<Elf_Sym>(ef->ddbsymtab + i);
		const char *name = sym_name(ef->ddbstrtab, ef->ddbstrcnt, s.st_name);
		if (s.st_value == 0 || ELF_ST_TYPE(s.st_info) != STT_FUNC ||
		    name == nullptr)
			continue;
		// A nonzero answer from the callback stops the walk and becomes the result, so it can mean
		// an error or merely that the search is over.
		int error = cb(name, opaque);
		if (error != 0)
			return error;
	}
	return 0;
}

static int link_elf_each_function_nameval(linker_file_t lf,
					  linker_function_nameval_callback_t cb,
					  void *opaque)
{
	auto ef = (elf_file_t)lf;
	for (uint32_t i = 0; i < ef->ddbsymcnt; i++) {
		const Elf_Sym *s = ef->ddbsymtab + i;
		const Elf_Sym v = load<Elf_Sym>(s);
		if (v.st_value == 0 || ELF_ST_TYPE(v.st_info) != STT_FUNC)
			continue;
		linker_symval_t symval;
		if (link_elf_symbol_values(lf, (c_linker_sym_t)s, &symval) != 0)
			continue;
		// The index counts entries of ddbsymtab, while elf_get_sym indexes symtab. The two numbers
		// are not interchangeable once a full table is in place.
		int error = cb(lf, (int)i, &symval, opaque);
		if (error != 0)
			return error;
	}
	return 0;
}

static int link_elf_ctf_get(linker_file_t lf __unused, linker_ctf_t *lc)
{
	if (lc == nullptr)
		return EINVAL;
	// Cleared before the refusal, so a caller that looks at the record finds zeros instead of
	// stale contents.
	memset(lc, 0, sizeof(*lc));
	return EOPNOTSUPP;
}

extern "C" const Elf_Sym *elf_get_sym(linker_file_t lf, uint32_t symidx)
{
	auto ef = (elf_file_t)lf;
	// The index may come straight from a relocation entry; one out of range gives null, which the
	// caller has to test for.
	if (symidx >= ef->nchains)
		return nullptr;
	return ef->symtab + symidx;
}

extern "C" const char *elf_get_symname(linker_file_t lf, uint32_t symidx)
{
	auto ef = (elf_file_t)lf;
	if (symidx >= ef->nchains)
		return nullptr;
	return sym_name(ef->strtab, ef->strsz, load<Elf_Sym>(ef->symtab + symidx).st_name);
}

extern "C" caddr_t elf_lookup(linker_file_t lf, uint32_t symidx, int deps)
{
	auto ef = (elf_file_t)lf;
	if (symidx >= ef->nchains)
		return nullptr;
	const Elf_Sym sym = load<Elf_Sym>(ef->symtab + symidx);
	// Names that are not local go through the linker, so another file's definition can supply
	// them. A local symbol belongs to this file alone and resolves to its value plus the
	// relocation base.
	if (ELF_ST_BIND(sym.st_info) != STB_LOCAL) {
		const char *symbol = sym_name(ef->strtab, ef->strsz, sym.st_name);
		if (symbol == nullptr || *symbol == '\0')
			return nullptr;
		return linker_file_lookup_symbol(lf, symbol, deps);
	}
	if (sym.st_shndx != 0 && sym.st_value != 0)
		return at(ef, sym.st_value);
	// Null is the failure value, so a local symbol that is undefined or has value 0 counts as
	// unresolved.
	return nullptr;
}

static const char *symbol_name(elf_file_t ef, uint32_t r_info)
{
	uint32_t idx = ELF_R_SYM(r_info);
	// Index 0 is the reserved undefined symbol. It has no name to print, so it gives null just
	// like an index out of range.
	if (idx == 0 || idx >= ef->nchains)
		return nullptr;
	return sym_name(ef->strtab, ef->strsz, load<Elf_Sym>(ef->symtab + idx).st_name);
}

// --- relocation -----------------------------------------------------------

// A relocation's target word must lie inside the image.
static bool reloc_in_image(elf_file_t ef, uint32_t r_offset)
{
	// The first test may add in 32 bits, so the second repeats the sum in 64 and refuses one that
	// wrapped: address 0xc1000000 with offset 0x40000010 makes 0x101000010, which is past the
	// 32-bit space.
	return in_image(ef, (uintptr_t)ef->address + r_offset, 4) &&
	       (uint64_t)(uintptr_t)ef->address + r_offset < ((uint64_t)1 << 32);
}

// Checked entry by entry as it is applied: an earlier relocation may have
// rewritten a later entry.
static int reloc_target_ok(elf_file_t ef, const void *r)
{
	// The result is an error number: 0 for a good target, ENOEXEC otherwise. Callers must compare
	// with 0 and not read it as a truth value.
	if (reloc_in_image(ef, load<Elf_Rel>(r).r_offset))
		return 0;
	link_elf_error("Relocation outside the image");
	return ENOEXEC;
}

static int link_elf_reloc_local(linker_file_t lf)
{
	auto ef = (elf_file_t)lf;
	// The division rounds down, so a trailing fragment of an entry is ignored. The PLT tables are
	// not visited in this pass; relocate_file covers them.
	for (const Elf_Rel *r = ef->rel; r != nullptr && r < ef->rel + ef->relsize / 8; r++) {
		if (reloc_target_ok(ef, r) != 0)
			return ENOEXEC;
		elf_reloc_local(lf, ef->address, r, ELF_RELOC_REL, elf_lookup);
	}
	for (const Elf_Rela *r = ef->rela;
	     r != nullptr && r < ef->rela + ef->relasize / 12; r++) {
		if (reloc_target_ok(ef, r) != 0)
			return ENOEXEC;
		elf_reloc_local(lf, ef->address, r, ELF_RELOC_RELA, elf_lookup);
	}
	return 0;
}

static int relocate_file(elf_file_t ef)
{
	linker_file_t lf = &ef->lf;
	// Each row gives a table, its entry count and its kind, so one loop serves all four. Entries
	// of rel and rela come by here a second time, after link_elf_reloc_local has offered them to
	// the machine layer.
	struct {
		const void *table;
		uint32_t count;
		int kind;
	} passes[] = {{ef->rel, ef->relsize / 8, ELF_RELOC_REL},
		      {ef->rela, ef->relasize / 12, ELF_RELOC_RELA},
		      {ef->pltrel, ef->pltrelsize / 8, ELF_RELOC_REL},
		      {ef->pltrela, ef->pltrelasize / 12, ELF_RELOC_RELA}};
	for (auto &p : passes) {
		if (p.table == nullptr)
			continue;
		// The cursor moves in bytes because one Elf_Rel pointer stands for both kinds; stepping it
		// as a pointer would advance 8 bytes in a table of 12-byte entries.
		size_t entsize = p.kind == ELF_RELOC_REL ? 8 : 12;
		for (uint32_t i = 0; i < p.count; i++) {
			auto r = (const Elf_Rel *)((const char *)p.table + i * entsize);
			if (reloc_target_ok(ef, r) != 0)
				return ENOEXEC;
			if (elf_reloc(lf, ef->address, r, p.kind, elf_lookup) != 0) {
				// Any refusal by the machine layer is reported as an undefined symbol. Entries
				// already applied stay applied, so the image is left half relocated.
				const char *name = symbol_name(ef, load<Elf_Rel>(r).r_info);
				printf("link_elf: symbol %s undefined\n",
				       name != nullptr ? name : "(none)");
				return ENOENT;
			}
		}
	}
	return 0;
}

// --- finishing and unloading ------------------------------------------------

static void link_elf_add_gdb(struct link_map *l)
{
	struct link_map *prev;
	l->l_next = nullptr;
	// New files go to the tail, keeping the list in the order in which files finished linking. The
	// head has a null l_prev, which link_elf_delete_gdb relies on.
	if (r_debug.r_map == nullptr) {
		l->l_prev = nullptr;
		r_debug.r_map = l;
	} else {
		for (prev = r_debug.r_map; prev->l_next != nullptr; prev = prev->l_next)
			;
		l->l_prev = prev;
		prev->l_next = l;
	}
}

static void link_elf_delete_gdb(struct link_map *l)
{
	// A null l_prev identifies the head, in which case r_map itself must move on. In both branches
	// the successor is repaired only if there is one.
	if (l->l_prev == nullptr) {
		if ((r_debug.r_map = l->l_next) != nullptr)
			l->l_next->l_prev = nullptr;
	} else {
		if ((l->l_prev->l_next = l->l_next) != nullptr)
			l->l_next->l_prev = l->l_prev;
	}
}

static int link_elf_link_common_finish(linker_file_t lf)
{
	auto ef = (elf_file_t)lf;
	// The machine step comes first: if it fails, the debugger list is untouched and l_name is
	// still unset, so unloading does not try to unlink a node that is not queued.
	int error = elf_cpu_load_file(lf);
	if (error != 0)
		return error;
	r_debug.r_state = RT_ADD;
	r_debug_state(nullptr, nullptr);
	ef->gdb.l_addr = lf->address;
	// The node owns this string, and link_elf_unload_file frees it to M_LINKER, so it must not
	// share storage with lf->filename.
	ef->gdb.l_name = linker_strdup(lf->filename);
	ef->gdb.l_ld = (void *)ef->dynamic;
	link_elf_add_gdb(&ef->gdb);
	r_debug.r_state = RT_CONSISTENT;
	r_debug_state(nullptr, nullptr);
	return 0;
}

static void link_elf_unload_file(linker_file_t lf)
{
	auto ef = (elf_file_t)lf;
	// A file that failed before it was queued has no name here and skips the list work, which lets
	// the error paths unload a half-built file through this same function.
	if (ef->gdb.l_name != nullptr) {
		r_debug.r_state = RT_DELETE;
		r_debug_state(nullptr, nullptr);
		free(ef->gdb.l_name, M_LINKER);
		ef->gdb.l_name = nullptr;
		link_elf_delete_gdb(&ef->gdb);
		r_debug.r_state = RT_CONSISTENT;
		r_debug_state(nullptr, nullptr);
	}
	elf_cpu_unload_file(lf);
	// The boot loader placed this image, so it did not come from M_LINKER and must not reach the
	// frees below.
	if (ef->preloaded) {
		// The boot loader's record bears the whole name the file was
		// linked by ("/boot/modules/x.ko"), not its base name.
		const char *name = lf->pathname != nullptr ? lf->pathname : lf->filename;
		if (name != nullptr)
			preload_delete_name(name);
		return;
	}
	// free accepts null, so a module without the full symbol tables needs no special case.
	free(lf->address, M_LINKER);
	free(ef->symbase, M_LINKER);
	free(ef->strbase, M_LINKER);
	free(ef->ctftab, M_LINKER);
	free(ef->typoff, M_LINKER);
}

// --- the kernel and preloaded files -----------------------------------------

static int link_elf_preload_parse_symbols(elf_file_t ef)
{
	// Missing metadata is not an error: each of these early returns leaves the ddb pointers at the
	// dynamic table that parse_dynamic installed.
	if (ef->modptr == nullptr)
		return 0;
	auto pointer = (caddr_t *)preload_search_info(ef->modptr,
						      MODINFO_METADATA | MODINFOMD_SSYM);
	if (pointer == nullptr)
		return 0;
	caddr_t ssym = *pointer;
	pointer = (caddr_t *)preload_search_info(ef->modptr,
						 MODINFO_METADATA | MODINFOMD_ESYM);
	if (pointer == nullptr)
		return 0;
	caddr_t esym = *pointer;

	// size word, symbols padded to 4, size word, strings padded to 4;
	// each part checked to lie between start and end.
	uint64_t lo = (uintptr_t)ssym, hi = (uintptr_t)esym;
	if (hi < lo || hi - lo < 4)
		goto corrupt;
	{
		// Despite its name, symcnt is a length in bytes. With 160, the strings' size word lies at
		// lo + 164 and there are 160 / 16 = 10 symbols; 161 would be padded to 164 and move that
		// word to lo + 168. The sums are 64-bit, so a large size cannot wrap past the comparison
		// with hi.
		uint64_t symcnt = load<uint32_t>(ssym);
		uint64_t strp = lo + 4 + ((symcnt + 3) & ~(uint64_t)3);
		if (strp + 4 > hi)
			goto corrupt;
		uint64_t strcnt = load<uint32_t>((const void *)(uintptr_t)strp);
		if (strp + 4 + strcnt > hi)
			goto corrupt;
		ef->ddbsymtab = (const Elf_Sym *)(ssym + 4);
		ef->ddbsymcnt = (uint32_t)(symcnt / sizeof(Elf_Sym));
		ef->ddbstrtab = (const char *)(uintptr_t)(strp + 4);
		ef->ddbstrcnt = (uint32_t)strcnt;
		return 0;
	}
corrupt:
	printf("Symbols are corrupt!\n");
	return EINVAL;
}

// Weak, so a kernel linked without a dynamic section gives a null address here, which the tests on
// ef->dynamic catch.
extern "C" char _DYNAMIC[] __attribute__((weak));

static void link_elf_init(void *arg __unused)
{
	linker_add_class(&link_elf_class);

	caddr_t modptr = preload_search_by_type("elf32 kernel");
	if (modptr == nullptr)
		modptr = preload_search_by_type("elf kernel");
	// The record is the file's name item; its data is the name.
	const char *modname = modptr != nullptr ? (const char *)modptr + 8 : nullptr;
	if (modname == nullptr || *modname == '\0')
		modname = "kernel";
	linker_kernel_file = linker_make_file(modname, &link_elf_class);
	if (linker_kernel_file == nullptr)
		panic("link_elf_init: Can't create linker structures for kernel");

	auto ef = (elf_file_t)linker_kernel_file;
	ef->preloaded = 1;
	// The kernel runs at the addresses it was linked for, so its base is zero and at() returns
	// symbol values unchanged.
	ef->address = nullptr;
	ef->dynamic = (const Elf_Dyn *)(void *)_DYNAMIC;
	// The default extent is the 1 GB from 0xc0000000 to the top of the 32-bit space. Address and
	// size from the loader's record replace it, each on its own if present.
	linker_kernel_file->address = (caddr_t)0xc0000000;
	linker_kernel_file->size = 0x40000000;
	if (modptr != nullptr) {
		ef->modptr = modptr;
		auto baseptr = (vm_offset_t *)preload_search_info(modptr, MODINFO_ADDR);
		if (baseptr != nullptr)
			linker_kernel_file->address = (caddr_t)*baseptr;
		auto sizeptr = (vm_offset_t *)preload_search_info(modptr, MODINFO_SIZE);
		if (sizeptr != nullptr)
			linker_kernel_file->size = *sizeptr;
	}
	if (ef->dynamic != nullptr) {
		// The tables are checked against the whole kernel space.
		caddr_t addr = linker_kernel_file->address;
		size_t size = linker_kernel_file->size;
		// The extent is widened for this check alone and then put back, so later users of the file
		// see the recorded address and size.
		linker_kernel_file->address = (caddr_t)0xc0000000;
		linker_kernel_file->size = 0x40000000;
		parse_dynamic(ef);
		linker_kernel_file->address = addr;
		linker_kernel_file->size = size;
	}
	link_elf_preload_parse_symbols(ef);
	// The list is set up before the finish step, which appends the kernel to it; resetting r_map
	// afterwards would lose that node.
	r_debug.r_map = nullptr;
	r_debug.r_brk = r_debug_state;
	r_debug.r_state = RT_CONSISTENT;
	link_elf_link_common_finish(linker_kernel_file);
	linker_kernel_file->flags |= LINKER_FILE_LINKED;
}
SYSINIT(link_elf, SI_SUB_KLD, SI_ORDER_SECOND, link_elf_init, nullptr);

static int link_elf_link_preload(linker_class_t cls, const char *filename,
				 linker_file_t *result)
{
	caddr_t modptr = preload_search_by_name(filename);
	if (modptr == nullptr)
		return ENOENT;
	// All items are fetched and checked before a linker file is made, so a wrong type or a missing
	// item needs no cleanup.
	auto type = (const char *)preload_search_info(modptr, MODINFO_TYPE);
	auto baseptr = (vm_offset_t *)preload_search_info(modptr, MODINFO_ADDR);
	auto sizeptr = (size_t *)preload_search_info(modptr, MODINFO_SIZE);
	auto dynptr = (vm_offset_t *)preload_search_info(
	    modptr, MODINFO_METADATA | MODINFOMD_DYNAMIC);
	if (type == nullptr ||
	    (strcmp(type, "elf32 module") != 0 && strcmp(type, "elf module") != 0))
		return EFTYPE;
	if (baseptr == nullptr || sizeptr == nullptr || dynptr == nullptr)
		return EINVAL;

	linker_file_t lf = linker_make_file(filename, cls);
	if (lf == nullptr)
		return ENOMEM;
	auto ef = (elf_file_t)lf;
	ef->preloaded = 1;
	ef->modptr = modptr;
	ef->address = (caddr_t)*baseptr;
	// The recorded value is an offset, so it is added to the base like any other module address.
	// For a preloaded module the base and the start of the image coincide.
	ef->dynamic = (const Elf_Dyn *)at(ef, *dynptr);
	lf->address = ef->address;
	lf->size = *sizeptr;
	int error = parse_dynamic(ef);
	// Files this one depends on may not be linked yet, so this stage applies the local relocations
	// and leaves the rest to link_elf_link_preload_finish.
	if (error == 0)
		error = link_elf_reloc_local(lf);
	if (error != 0) {
		linker_file_unload(lf, LINKER_UNLOAD_FORCE);
		return error;
	}
	*result = lf;
	return 0;
}

static int link_elf_link_preload_finish(linker_file_t lf)
{
	auto ef = (elf_file_t)lf;
	// The files this one depends on must be linked by now, since undefined names are looked up in
	// them. On an error the file is left for the caller to dispose of, whereas
	// link_elf_link_preload unloads it itself.
	int error = relocate_file(ef);
	if (error != 0)
		return error;
	link_elf_preload_parse_symbols(ef);
	return link_elf_link_common_finish(lf);
}

// --- loading from a file or a memory image ----------------------------------

// Where a module's bytes come from: a vnode, or an image in memory.
struct elf_source {
	struct vnode *vp;        // or null for memory
	const uint8_t *image;
	uint64_t size;           // bytes in the file

	// Reads [off, off + len); a read past the end is short, not an error.
	int read(void *buf, uint32_t len, uint64_t off, uint32_t *got) const
	{
		// Tested first because size - off below is unsigned and would wrap for an offset beyond
		// the end.
		if (off >= size) {
			*got = 0;
			return 0;
		}
		uint64_t n = size - off < len ? size - off : len;
		if (vp == nullptr) {
			memcpy(buf, image + off, (size_t)n);
			*got = (uint32_t)n;
			return 0;
		}
		int resid = 0;
		// resid is what the read left undone, so a short vnode read shows up in got just as one
		// cut off by the end of the file does.
		int error = linker_vn_read(vp, buf, (size_t)n, (off_t)off, &resid);
		*got = (uint32_t)(n - resid);
		return error;
	}
	// The whole of [off, off + len) or ENOEXEC.
	int read_all(void *buf, uint32_t len, uint64_t off) const
	{
		uint32_t got;
		// The offsets passed in come from 32-bit header fields, so this 64-bit sum cannot wrap.
		if (off + len > size) {
			link_elf_error("Segment outside the file");
			return ENOEXEC;
		}
		int error = read(buf, len, off, &got);
		// A file may have shrunk since its size was taken. Part of the buffer would then be
		// unfilled, so a short read is refused.
		if (error == 0 && got != len)
			error = ENOEXEC;
		return error;
	}
};

// The ELF header of a module: a 32-bit little-endian i386 executable or
// shared object of the current version whose program headers lie in the
// first page read.
static int link_elf_check_header(const Elf_Ehdr *hdr, uint32_t nread)
{
	if (nread < sizeof(Elf_Ehdr) || hdr->e_ident[0] != 0x7f ||
	    hdr->e_ident[1] != 'E' || hdr->e_ident[2] != 'L' || hdr->e_ident[3] != 'F')
		return ENOEXEC;
	if (hdr->e_ident[4] != ELFCLASS32 || hdr->e_ident[5] != ELFDATA2LSB) {
		link_elf_error("Unsupported file layout");
		return ENOEXEC;
	}
	if (hdr->e_ident[6] != EV_CURRENT || hdr->e_version != EV_CURRENT) {
		link_elf_error("Unsupported file version");
		return ENOEXEC;
	}
	if (hdr->e_type != ET_EXEC && hdr->e_type != ET_DYN) {
		link_elf_error("Unsupported file type");
		return ENOEXEC;
	}
	if (hdr->e_machine != EM_386) {
		link_elf_error("Unsupported machine");
		return ENOEXEC;
	}
	// The headers are used straight from the first page, so they must lie within both the page and
	// the bytes obtained. Placed right after the 52-byte ELF header, 126 entries end at 4084 and
	// fit; 127 end at 4116 and do not.
	if (hdr->e_phentsize != sizeof(Elf_Phdr) ||
	    (uint64_t)hdr->e_phoff + (uint64_t)hdr->e_phnum * sizeof(Elf_Phdr) > PAGE ||
	    (uint64_t)hdr->e_phoff + (uint64_t)hdr->e_phnum * sizeof(Elf_Phdr) > nread) {
		link_elf_error("Unreadable program headers");
		return ENOEXEC;
	}
	return 0;
}

// The module's layout from its program headers: exactly two loadable
// segments and a dynamic section, checked to be what they claim, and the
// page-aligned block [*vaddr, *vlimit) they fill.
static int link_elf_layout(const Elf_Ehdr *hdr, const uint8_t *firstpage, const elf_source &src,
			   Elf_Phdr segs[2], Elf_Phdr *phdyn, uint64_t *vaddr, uint64_t *vlimit)
{
	bool have_dynamic = false;
	int nsegs = 0;

	for (uint32_t i = 0; i < hdr->e_phnum; i++) {
		const Elf_Phdr phdr =
		    load<Elf_Phdr>(firstpage + hdr->e_phoff + i * sizeof(Elf_Phdr));
		switch (phdr.p_type) {
		case PT_LOAD:
			// segs has room for two, so the test comes before the store.
			if (nsegs == 2) {
				link_elf_error("Too many sections");
				return ENOEXEC;
			}
			segs[nsegs++] = phdr;
			break;
		// An interpreter request marks an ordinary dynamically linked program, not a module.
		case PT_INTERP:
			link_elf_error("Unsupported file type");
			return ENOEXEC;
		case PT_DYNAMIC:
			*phdyn = phdr;
			have_dynamic = true;
			break;
		}
	}
	if (!have_dynamic) {
		link_elf_error("Object is not dynamically-linked");
		return ENOEXEC;
	}
	if (nsegs != 2) {
		link_elf_error("Too few sections");
		return ENOEXEC;
	}
	// The segments must be what they claim: file bytes inside the file
	// and no more than the memory they fill, in address order, without
	// wrapping; the dynamic section inside them.
	for (int i = 0; i < 2; i++) {
		if (segs[i].p_filesz > segs[i].p_memsz) {
			link_elf_error("Segment larger in the file than in memory");
			return ENOEXEC;
		}
		if ((uint64_t)segs[i].p_offset + segs[i].p_filesz > src.size) {
			link_elf_error("Segment outside the file");
			return ENOEXEC;
		}
		// The page-rounded end must stay below 4 GB. A segment of 0x10 bytes at 0xfffff000 rounds
		// up to 0x100000000 and is refused, although its own bytes would fit.
		if (round_page((uint64_t)segs[i].p_vaddr + segs[i].p_memsz) > 0xffffffffull) {
			link_elf_error("Segment wraps");
			return ENOEXEC;
		}
	}
	// With segments of 0x1800 bytes at 0 and 0x900 bytes at 0x2800, the second ends at 0x3100 and
	// the block is [0, 0x4000), four pages. Rounding down covers a first segment that starts
	// inside a page.
	uint64_t base_vaddr = trunc_page(segs[0].p_vaddr);
	uint64_t base_vlimit = round_page((uint64_t)segs[1].p_vaddr + segs[1].p_memsz);
	// The first segment must end inside the block the second bounds.
	if (segs[1].p_vaddr < segs[0].p_vaddr || base_vlimit <= base_vaddr ||
	    (uint64_t)segs[0].p_vaddr + segs[0].p_memsz > base_vlimit) {
		link_elf_error("Segments out of order");
		return ENOEXEC;
	}
	// The block comes from the kernel's memory map: more than half of it
	// could never be served and would starve everything else.
	if (base_vlimit - base_vaddr > vm_kmem_size / 2) {
		link_elf_error("Image larger than kernel memory");
		return ENOMEM;
	}
	// Room for a single entry is all that is asked here; parse_dynamic bounds each entry as it
	// reaches it.
	if ((uint64_t)phdyn->p_vaddr < base_vaddr ||
	    (uint64_t)phdyn->p_vaddr + sizeof(Elf_Dyn) > base_vlimit) {
		link_elf_error("Dynamic section outside the image");
		return ENOEXEC;
	}
	*vaddr = base_vaddr;
	*vlimit = base_vlimit;
	return 0;
}

// The block the module runs in: its two segments read in, the rest of
// the block zeroed.
static int link_elf_map(linker_file_t lf, elf_file_t ef, const elf_source &src,
			const Elf_Phdr segs[2], uint64_t base_vaddr, uint64_t mapsize)
{
	// A lying size must not take the allocator down: no waiting.
	caddr_t mapbase = (caddr_t)malloc((size_t)mapsize, M_LINKER, M_NOWAIT);
	if (mapbase == nullptr)
		return ENOMEM;
	// Recorded before any read, so that if one fails, unloading the file can free the block
	// through lf->address.
	lf->address = mapbase;
	lf->size = (size_t)mapsize;
	// Chosen so that base plus link-time address gives the run-time address. For a block at
	// 0xc1000000 and base_vaddr 0x1000 the base is 0xc0fff000, and at(0x1234) gives 0xc1000234.
	ef->address = mapbase - (uintptr_t)base_vaddr;
	for (int i = 0; i < 2; i++) {
		caddr_t segbase = mapbase + (segs[i].p_vaddr - base_vaddr);
		int error = src.read_all(segbase, segs[i].p_filesz, segs[i].p_offset);
		if (error != 0)
			return error;
		// Memory beyond the file's bytes is the segment's zero-initialized data.
		memset(segbase + segs[i].p_filesz, 0, segs[i].p_memsz - segs[i].p_filesz);
	}
	// Between and after the segments too: nothing stale in the block.
	memset(mapbase, 0, segs[0].p_vaddr - base_vaddr);
	// For the segments of 0x1800 bytes at 0 and 0x900 bytes at 0x2800, this clears the gap
	// [0x1800, 0x2800) and the tail [0x3100, 0x4000). The comparison matters because the layout
	// check lets segments overlap, and start1 - end0 would then wrap.
	uint64_t end0 = segs[0].p_vaddr + (uint64_t)segs[0].p_memsz - base_vaddr;
	uint64_t start1 = segs[1].p_vaddr - base_vaddr;
	if (end0 < start1)
		memset(mapbase + end0, 0, (size_t)(start1 - end0));
	uint64_t end1 = segs[1].p_vaddr + (uint64_t)segs[1].p_memsz - base_vaddr;
	memset(mapbase + end1, 0, (size_t)(mapsize - end1));
	return 0;
}

// The full symbol table for the debugger, when the section headers are
// there and sane; a module without them keeps its dynamic symbols only.
static int link_elf_load_symbols(elf_file_t ef, const Elf_Ehdr *hdr, const elf_source &src)
{
	if (hdr->e_shnum == 0 || hdr->e_shentsize != sizeof(Elf_Shdr) || hdr->e_shoff == 0 ||
	    (uint64_t)hdr->e_shoff + (uint64_t)hdr->e_shnum * sizeof(Elf_Shdr) > src.size)
		return 0;
	// At most 65535 headers of 40 bytes, so the product fits in 32 bits.
	uint32_t nbytes = hdr->e_shnum * sizeof(Elf_Shdr);
	Elf_Shdr *shdr = (Elf_Shdr *)malloc(nbytes, M_LINKER, M_WAITOK | M_ZERO);
	if (shdr == nullptr)
		return ENOMEM;
	uint32_t got;
	int error = src.read(shdr, nbytes, hdr->e_shoff, &got);
	if (error != 0)
		goto out;
	{
		int symtabindex = -1, symstrindex = -1;
		// If there are several symbol tables, the last one is taken together with its own string
		// section.
		for (int i = 0; i < hdr->e_shnum; i++)
			if (shdr[i].sh_type == SHT_SYMTAB) {
				symtabindex = i;
				symstrindex = (int)shdr[i].sh_link;
			}
		// Inconsistent headers leave with error still 0: a module loads without its debugger
		// symbols, while a failed allocation or read does stop it.
		if (symtabindex < 0 || symstrindex < 0 || symstrindex >= hdr->e_shnum ||
		    symstrindex == symtabindex ||
		    (uint64_t)shdr[symtabindex].sh_offset + shdr[symtabindex].sh_size > src.size ||
		    (uint64_t)shdr[symstrindex].sh_offset + shdr[symstrindex].sh_size > src.size ||
		    shdr[symstrindex].sh_size == 0)
			goto out;
		uint32_t symcnt = shdr[symtabindex].sh_size;
		uint32_t strcnt = shdr[symstrindex].sh_size;
		// Both copies belong to the file once stored, so a failure below leaves them for
		// link_elf_unload_file. An empty symbol section still asks for one byte, so that null
		// means failure.
		ef->symbase = (caddr_t)malloc(symcnt ? symcnt : 1, M_LINKER, M_NOWAIT);
		ef->strbase = (caddr_t)malloc(strcnt, M_LINKER, M_NOWAIT);
		if (ef->symbase == nullptr || ef->strbase == nullptr) {
			error = ENOMEM;
			goto out;
		}
		error = src.read_all(ef->symbase, symcnt, shdr[symtabindex].sh_offset);
		if (error == 0)
			error = src.read_all(ef->strbase, strcnt, shdr[symstrindex].sh_offset);
		if (error != 0)
			goto out;
		// Strings from the file need not be terminated; this makes the last one end inside the
		// copy.
		ef->strbase[strcnt - 1] = '\0';
		// The debugger view is switched after both reads have succeeded, so it does not point at
		// half-filled copies. The count is rounded down to whole 16-byte entries.
		ef->ddbsymcnt = symcnt / sizeof(Elf_Sym);
		ef->ddbsymtab = (const Elf_Sym *)ef->symbase;
		ef->ddbstrcnt = strcnt;
		ef->ddbstrtab = ef->strbase;
	}
out:
	free(shdr, M_LINKER);
	return error;
}

static int link_elf_load_common(linker_class_t cls, const char *filename,
				const elf_source &src, linker_file_t *result)
{
	uint8_t *firstpage;
	uint32_t nread = 0;
	linker_file_t lf = nullptr;
	elf_file_t ef;
	const Elf_Ehdr *hdr;
	Elf_Phdr segs[2] = {}, phdyn = {};
	uint64_t base_vaddr, base_vlimit;
	int error;

	// hdr points into this page and link_elf_load_symbols uses it again near the end, so the page
	// is held until the last step is done.
	firstpage = (uint8_t *)malloc(PAGE, M_LINKER, M_WAITOK | M_ZERO);
	if (firstpage == nullptr)
		return ENOMEM;
	error = src.read(firstpage, PAGE, 0, &nread);
	if (error != 0)
		goto out;
	hdr = (const Elf_Ehdr *)firstpage;
	error = link_elf_check_header(hdr, nread);
	if (error == 0)
		error = link_elf_layout(hdr, firstpage, src, segs, &phdyn, &base_vaddr,
					&base_vlimit);
	if (error != 0)
		goto out;

	// No record is made until the header and layout have passed, so a rejected file goes to out
	// with nothing to unload.
	lf = linker_make_file(filename, cls);
	if (lf == nullptr) {
		error = ENOMEM;
		goto out;
	}
	ef = (elf_file_t)lf;
	ef->preloaded = 0;
	error = link_elf_map(lf, ef, src, segs, base_vaddr, base_vlimit - base_vaddr);
	if (error != 0)
		goto fail;
	ef->dynamic = (const Elf_Dyn *)at(ef, phdyn.p_vaddr);

	// Each step needs the ones before it: tables are located before anything is relocated, and
	// dependencies are loaded before relocate_file looks names up in them. The finish step comes
	// last, so a debugger hears of the file once it is relocated and its symbols are in place.
	error = parse_dynamic(ef);
	if (error == 0)
		error = link_elf_reloc_local(lf);
	if (error == 0)
		error = linker_load_dependencies(lf);
	if (error == 0)
		error = relocate_file(ef);
	if (error == 0)
		error = link_elf_load_symbols(ef, hdr, src);
	if (error == 0)
		error = link_elf_link_common_finish(lf);
	if (error != 0)
		goto fail;
	*result = lf;
	goto out;
fail:
	linker_file_unload(lf, LINKER_UNLOAD_FORCE);
out:
	free(firstpage, M_LINKER);
	return error;
}

static int link_elf_load_file(linker_class_t cls, const char *filename,
			      linker_file_t *result)
{
	struct vnode *vp;
	struct vattr va;
	// The open-mode bit the file-system layer knows the loader by.
	int error = linker_vn_open(filename, 0x40000000, &vp);
	if (error != 0)
		return error;
	// The size taken here bounds every later read and the checks on segments and sections.
	error = linker_vn_getattr(vp, &va);
	if (error == 0) {
		elf_source src{vp, nullptr, (uint64_t)va.va_size};
		error = link_elf_load_common(cls, filename, src, result);
	}
	// The vnode is closed after a success too: segments and symbol tables are copies, and nothing
	// here goes back to the file.
	linker_vn_close(vp);
	return error;
}

extern "C" int link_elf_load_image(linker_class_t cls, const char *name,
				   const void *image, size_t len,
				   linker_file_t *result)
{
	// The caller's image must stay valid during the call and not beyond it, because whatever the
	// file keeps has been copied out.
	elf_source src{nullptr, (const uint8_t *)image, len};
	return link_elf_load_common(cls, name, src, result);
}

// --- the early-boot loader ----------------------------------------------------

// Links "/boot/modules/early_boot.ko", preloaded by the boot loader,
// against the kernel before the allocator and the kernel linker exist:
// two static file records, nothing registered, nothing allocated.

static const char early_boot_path[] = "/boot/modules/early_boot.ko";
static const char early_boot_function[] = "platform_early_bootinit";

// Static storage takes the place of linker_make_file, and the one-element array that of an
// allocated dependency list.
static struct elf_file early_boot_elf_kernel_file;
static struct elf_file early_boot_module_file;
static linker_file_t early_boot_module_deps[1];

extern "C" {
elf_file_t early_boot_kernel_file = &early_boot_elf_kernel_file;
void (*early_boot_init_function)(void);
int early_boot_kernel_init(void);
int early_boot_module_init(const char *path);
int early_boot_callback(const char *name);
int early_boot_unload_module(const char *path);
caddr_t early_boot_file_lookup_symbol(linker_file_t lf, const char *name,
				      int deps);
caddr_t early_boot_elf_lookup(linker_file_t lf, uint32_t symidx, int deps);
int early_boot_elf_reloc_local(linker_file_t lf);
int early_boot_relocate_file(linker_file_t lf);
}

static void early_file_clear(elf_file_t ef, const char *name)
{
	// Wipes the symbol table pointers as well, so it must run before any field is filled in. The
	// name is stored as a pointer and has to outlive the record.
	memset(ef, 0, sizeof(*ef));
	ef->lf.refs = 1;
	ef->lf.filename = const_cast<char *>(name);
	ef->lf.pathname = const_cast<char *>(name);
	ef->lf.id = 1;
	STAILQ_INIT(&ef->lf.common);
	TAILQ_INIT(&ef->lf.modules);
	ef->preloaded = 1;
}

// Searches the file itself, then its direct dependencies. The recursive call passes deps as 0, so
// the search goes one level deep and cannot loop. A symbol with value 0, such as a common one,
// counts as not found, since its storage cannot be allocated at this stage.
extern "C" caddr_t early_boot_file_lookup_symbol(linker_file_t lf,
						 const char *name, int deps)
{
	c_linker_sym_t sym;
	linker_symval_t symval;

	if (bootverbose)
		printf("%s: file=%p, name=%s, deps=%d\n",
		       "early_boot_file_lookup_symbol", lf, name, deps);
	if (link_elf_lookup_symbol(lf, name, &sym) == 0 &&
	    link_elf_symbol_values(lf, sym, &symval) == 0 && symval.value != 0) {
		if (bootverbose)
			printf("%s: symbol.value=%p\n",
			       "early_boot_file_lookup_symbol",
			       (void *)symval.value);
		return (caddr_t)symval.value;
	}
	if (deps) {
		for (int i = 0; i < lf->ndeps; i++) {
			caddr_t value =
			    early_boot_file_lookup_symbol(lf->deps[i], name, 0);
			if (value != nullptr) {
				if (bootverbose)
					printf("%s: deps value=%p\n",
					       "early_boot_file_lookup_symbol",
					       value);
				return value;
			}
		}
	}
	if (bootverbose)
		printf("%s: failed\n", "early_boot_file_lookup_symbol");
	return nullptr;
}

// Follows the same rules as elf_lookup, but resolves names through the static records, as the
// kernel linker's own lookup is not available yet. The machine layer gets it as the callback for
// each early relocation.
extern "C" caddr_t early_boot_elf_lookup(linker_file_t lf, uint32_t symidx,
					 int deps)
{
	auto ef = (elf_file_t)lf;
	if (symidx >= ef->nchains)
		return nullptr;
	const Elf_Sym sym = load<Elf_Sym>(ef->symtab + symidx);
	if (ELF_ST_BIND(sym.st_info) != STB_LOCAL) {
		const char *symbol = sym_name(ef->strtab, ef->strsz, sym.st_name);
		if (symbol == nullptr || *symbol == '\0')
			return nullptr;
		return early_boot_file_lookup_symbol(lf, symbol, deps);
	}
	if (sym.st_shndx != 0 && sym.st_value != 0)
		return at(ef, sym.st_value);
	return nullptr;
}

// Matches link_elf_reloc_local except for the lookup callback, so a change in how the tables are
// walked belongs in both.
extern "C" int early_boot_elf_reloc_local(linker_file_t lf)
{
	auto ef = (elf_file_t)lf;
	for (const Elf_Rel *r = ef->rel; r != nullptr && r < ef->rel + ef->relsize / 8; r++) {
		if (reloc_target_ok(ef, r) != 0)
			return ENOEXEC;
		elf_reloc_local(lf, ef->address, r, ELF_RELOC_REL, early_boot_elf_lookup);
	}
	for (const Elf_Rela *r = ef->rela;
	     r != nullptr && r < ef->rela + ef->relasize / 12; r++) {
		if (reloc_target_ok(ef, r) != 0)
			return ENOEXEC;
		elf_reloc_local(lf, ef->address, r, ELF_RELOC_RELA,
				early_boot_elf_lookup);
	}
	return 0;
}

// Counterpart of relocate_file with the same tables and order. The undefined name is printed just
// when bootverbose is set; otherwise ENOENT is all the caller learns.
extern "C" int early_boot_relocate_file(linker_file_t lf)
{
	auto ef = (elf_file_t)lf;
	struct {
		const void *table;
		uint32_t count;
		int kind;
	} passes[] = {{ef->rel, ef->relsize / 8, ELF_RELOC_REL},
		      {ef->rela, ef->relasize / 12, ELF_RELOC_RELA},
		      {ef->pltrel, ef->pltrelsize / 8, ELF_RELOC_REL},
		      {ef->pltrela, ef->pltrelasize / 12, ELF_RELOC_RELA}};
	for (auto &p : passes) {
		if (p.table == nullptr)
			continue;
		size_t entsize = p.kind == ELF_RELOC_REL ? 8 : 12;
		for (uint32_t i = 0; i < p.count; i++) {
			auto r = (const Elf_Rel *)((const char *)p.table + i * entsize);
			if (reloc_target_ok(ef, r) != 0)
				return ENOEXEC;
			if (elf_reloc(lf, ef->address, r, p.kind,
				      early_boot_elf_lookup) != 0) {
				if (bootverbose) {
					const char *name = symbol_name(ef, load<Elf_Rel>(r).r_info);
					printf("%s: symbol %s undefined\n",
					       "early_boot_relocate_file",
					       name != nullptr ? name : "(none)");
				}
				return ENOENT;
			}
		}
	}
	return 0;
}

extern "C" int early_boot_kernel_init(void)
{
	elf_file_t ef = early_boot_kernel_file;
	early_file_clear(ef, "kernel");
	ef->address = nullptr;
	ef->dynamic = (const Elf_Dyn *)(void *)_DYNAMIC;
	ef->lf.address = (caddr_t)0xc0000000;
	ef->lf.size = 0x40000000;
	caddr_t modptr = preload_search_by_type("elf32 kernel");
	if (modptr == nullptr)
		modptr = preload_search_by_type("elf kernel");
	if (modptr != nullptr) {
		auto baseptr = (vm_offset_t *)preload_search_info(modptr, MODINFO_ADDR);
		auto sizeptr = (size_t *)preload_search_info(modptr, MODINFO_SIZE);
		// Address and size are taken as a pair or not at all, and modptr goes with them. Without
		// the pair, link_elf_preload_parse_symbols finds no metadata and the dynamic symbols stay
		// in use.
		if (baseptr != nullptr && sizeptr != nullptr) {
			ef->lf.address = (caddr_t)*baseptr;
			ef->lf.size = *sizeptr;
			ef->modptr = modptr;
		}
	}
	if (ef->dynamic == nullptr)
		return ENOEXEC;
	int error = parse_dynamic(ef);
	if (error != 0) {
		if (bootverbose)
			printf("parse_dynamic failed %d\n", error);
		return error;
	}
	error = link_elf_preload_parse_symbols(ef);
	if (error != 0) {
		if (bootverbose)
			printf("link_elf_preload_parse_symbols failed %d\n", error);
		return error;
	}
	error = elf_cpu_load_file(&ef->lf);
	if (error != 0 && bootverbose)
		printf("elf_cpu_load_file failed %d\n", error);
	return error;
}

extern "C" int early_boot_module_init(const char *path)
{
	elf_file_t ef = &early_boot_module_file;
	// Cleared ahead of the first possible return, so a module that is not found leaves an empty
	// record and no tables from an earlier call.
	memset(ef, 0, sizeof(*ef));
	caddr_t modptr = preload_search_by_name(path);
	if (modptr == nullptr)
		return ENOENT;
	auto type = (const char *)preload_search_info(modptr, MODINFO_TYPE);
	if (type == nullptr ||
	    (strcmp(type, "elf32 module") != 0 && strcmp(type, "elf module") != 0))
		return EFTYPE;
	auto baseptr = (vm_offset_t *)preload_search_info(modptr, MODINFO_ADDR);
	auto sizeptr = (size_t *)preload_search_info(modptr, MODINFO_SIZE);
	auto dynptr = (vm_offset_t *)preload_search_info(
	    modptr, MODINFO_METADATA | MODINFOMD_DYNAMIC);
	if (baseptr == nullptr || sizeptr == nullptr || dynptr == nullptr)
		return EINVAL;
	if (bootverbose)
		printf("Module %s found\n", path);
	// This clears the record again, so the dependencies, addresses and modptr have to be set after
	// it.
	early_file_clear(ef, path);
	// The kernel is the sole dependency. early_boot_kernel_init must have parsed its tables before
	// the relocations below look names up in them.
	early_boot_module_deps[0] = &early_boot_kernel_file->lf;
	ef->lf.ndeps = 1;
	ef->lf.deps = early_boot_module_deps;
	ef->modptr = modptr;
	ef->address = (caddr_t)*baseptr;
	ef->lf.address = ef->address;
	ef->lf.size = *sizeptr;
	ef->dynamic = (const Elf_Dyn *)at(ef, *dynptr);

	int error = parse_dynamic(ef);
	if (error != 0) {
		if (bootverbose)
			printf("parse_dynamic failed %d\n", error);
		return error;
	}
	// No dependency loading is needed between the two passes, as the kernel record is already
	// complete.
	error = early_boot_elf_reloc_local(&ef->lf);
	if (error == 0)
		error = early_boot_relocate_file(&ef->lf);
	if (error != 0) {
		if (bootverbose)
			printf("early_boot_relocate_file failed %d\n", error);
		return error;
	}
	error = link_elf_preload_parse_symbols(ef);
	if (error != 0) {
		if (bootverbose)
			printf("link_elf_preload_parse_symbols failed %d\n", error);
		return error;
	}
	error = elf_cpu_load_file(&ef->lf);
	if (error != 0 && bootverbose)
		printf("elf_cpu_load_file failed %d\n", error);
	return error;
}

extern "C" int early_boot_callback(const char *name)
{
	linker_file_t lf = &early_boot_module_file.lf;
	c_linker_sym_t sym;
	linker_symval_t symval;
	// Looks in the module alone, without its dependencies, so a kernel function of the same name
	// is not picked up instead.
	int error = link_elf_lookup_symbol(lf, name, &sym);
	if (error != 0) {
		if (bootverbose)
			printf("link_elf_lookup_symbol failed %d\n", error);
		return error;
	}
	error = link_elf_symbol_values(lf, sym, &symval);
	if (error != 0 || symval.value == 0) {
		// Never called; the metadata still goes, as after a call.
		if (bootverbose)
			printf("link_elf_symbol_values failed %d\n", error);
		return error;
	}
	if (bootverbose) {
		printf("symbol name %s value %p size %zd\n", name,
		       (void *)symval.value, symval.size);
		printf("calling module init function\n");
	}
	// The value already includes the module's base, so it is a run-time address that can be called
	// directly.
	early_boot_init_function = (void (*)(void))symval.value;
	early_boot_init_function();
	return 0;
}

extern "C" int early_boot_unload_module(const char *path)
{
	if (bootverbose)
		printf("Deleting preloaded file %s\n", path);
	// Takes the boot loader's record away, so that a later preload search for this name does not
	// link the module a second time.
	preload_delete_name(path);
	return 0;
}

extern "C" int early_boot_platform_init_callback(void)
{
	if (bootverbose)
		printf("%s: Module %s Function %s", "early_boot_platform_init_callback",
		       early_boot_path, early_boot_function);
	// The kernel record comes first, because the module's relocations resolve against it. Any
	// failure returns at once and leaves the module's preload record in place; the record is
	// deleted after the callback step has returned 0.
	int error = early_boot_kernel_init();
	if (error != 0) {
		printf("Kernel early boot init failed %d\n", error);
		return error;
	}
	error = early_boot_module_init(early_boot_path);
	if (error != 0) {
		printf("module early boot init failed %d\n", error);
		return error;
	}
	if (bootverbose)
		printf("Calling function %s in module %s\n", early_boot_function,
		       early_boot_path);
	error = early_boot_callback(early_boot_function);
	if (error != 0) {
		printf("module callback failed %d\n", error);
		return error;
	}
	return early_boot_unload_module(early_boot_path);
}
