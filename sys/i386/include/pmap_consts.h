#pragma once
// Page-table constants shared by the entry code and the physical map.

#define KERNBASE 0xc0000000
#define PAGE_SIZE 4096
#define PAGE_SHIFT 12
#define PAGE_MASK (PAGE_SIZE - 1)
#define NBPDR (4 * 1024 * 1024)       // bytes mapped by one directory entry
#define PDRSHIFT 22
#define PDRMASK (NBPDR - 1)
#define NPTEPG 1024
#define NKPT 30                       // bootstrap kernel page tables
#define KPTDI (KERNBASE >> PDRSHIFT)  // 768: first kernel directory entry
#define PTDPTDI (KPTDI - 1)           // 767: the recursive entry
#define KSTACK_PAGES 3

#define PG_V 0x001
#define PG_RW 0x002
#define PG_U 0x004
#define PG_A 0x020
#define PG_M 0x040
#define PG_PS 0x080
#define PG_G 0x100
#define PG_FRAME 0xfffff000

// Page tables seen through the recursive directory entry.
#define PTmap ((KPTDI - 1) * NBPDR)    // 0xbfc00000
#define PTDmap (PTmap + PTDPTDI * PAGE_SIZE)

// Size of the bootstrap allocations btext makes after KERNend:
// 30 page tables, the directory, 3 stack pages, the vm86 stack and
// 3 pages of vm86 page tables.
#define BOOTSTRAP_PAGES (NKPT + 1 + KSTACK_PAGES + 1 + 3)

// The windows pmap_bootstrap maps at virtual_avail through the same
// tables: two per-CPU windows, CADDR1, CADDR3, 16 crash-dump pages,
// ptvmmap, the 8 message-buffer pages, PADDR1 and PADDR2.
#define BOOTSTRAP_WINDOW_PAGES 31

#define PCB_SIZE 624

// Boot flags.
#define RB_ASKNAME 0x1           // ask the operator for the root
#define RB_SINGLE 0x2
#define RB_KDB 0x40
#define RB_VERBOSE 0x800
#define RB_SERIAL 0x1000         // the serial port is the console
#define RB_CDROM 0x2000          // booted from CD-ROM
#define RB_GDB 0x8000            // the remote debugger is the debugger
#define RB_MUTE 0x10000          // no console output
#define RB_PAUSE 0x100000        // pause after each line of output
#define RB_INIT_X 0x400000
#define RB_INIT_U 0x1000000
#define RB_MULTIPLE 0x20000000   // every console, not just the best
#define RB_BOOTINFO 0x80000000

#define BOOTINFO_VERSION 1
#define BOOTINFO_MAXSIZE 84

// CPU feature bits read by the entry code.
#define CPUID_VME 0x00000002
#define CPUID_PSE 0x00000008
#define CPUID_PGE 0x00002000
#define CR4_VME 0x00000001
#define CR4_PSE 0x00000010
#define CR4_PGE 0x00000080
