/*
 * Fixes the byte layouts of the 32-bit ELF file header, the program header and the auxiliary
 * vector entry, with the constants found in their fields. The file header's e_phoff, e_phentsize
 * and e_phnum locate the program headers.
 */
#pragma once
// ELF32 file layouts and constants the exec activator reads.

#include "sys/types.h"

#define EI_NIDENT 16
#define EI_CLASS 4
#define EI_DATA 5
#define EI_VERSION 6
#define EI_OSABI 7
#define EI_ABIVERSION 8

#define ELFCLASS32 1
#define ELFCLASS64 2
#define ELFDATA2LSB 1
#define EV_CURRENT 1

#define ET_EXEC 2
#define ET_DYN 3
#define EM_386 3

#define PT_NULL 0
#define PT_LOAD 1
#define PT_DYNAMIC 2
#define PT_INTERP 3
#define PT_PHDR 6

// These bits run opposite to mmap's, where PROT_READ is 1 and PROT_EXEC is 4, so p_flags needs
// translating before use as a protection.
#define PF_X 0x1
#define PF_W 0x2
#define PF_R 0x4

// Auxiliary vector entry types.
#define AT_NULL 0
#define AT_EXECFD 2
#define AT_PHDR 3
#define AT_PHENT 4
#define AT_PHNUM 5
#define AT_PAGESZ 6
#define AT_BASE 7
#define AT_FLAGS 8
#define AT_ENTRY 9
#define AT_DEBUG 11

typedef struct {
	uint8_t e_ident[EI_NIDENT];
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
} Elf32_Ehdr;
static_assert(sizeof(Elf32_Ehdr) == 52);
static_assert(__builtin_offsetof(Elf32_Ehdr, e_phoff) == 28);
static_assert(__builtin_offsetof(Elf32_Ehdr, e_phentsize) == 42);

// In a PT_LOAD segment the bytes from p_filesz up to p_memsz are not in the file and read as zero.
typedef struct {
	uint32_t p_type;
	uint32_t p_offset;
	uint32_t p_vaddr;
	uint32_t p_paddr;
	uint32_t p_filesz;
	uint32_t p_memsz;
	uint32_t p_flags;
	uint32_t p_align;
} Elf32_Phdr;
static_assert(sizeof(Elf32_Phdr) == 32);

typedef struct {
	int32_t a_type;
	uint32_t a_val;
} Elf32_Auxinfo;
static_assert(sizeof(Elf32_Auxinfo) == 8);
