#pragma once
// Memory-mapping flags and arguments, shared by the kernel and user programs.

#define PROT_NONE 0x00
#define PROT_READ 0x01
#define PROT_WRITE 0x02
#define PROT_EXEC 0x04

#define MAP_SHARED 0x0001
#define MAP_PRIVATE 0x0002
#define MAP_FIXED 0x0010
#define MAP_STACK 0x0400
#define MAP_NOSYNC 0x0800
#define MAP_ANON 0x1000
#define MAP_NOCORE 0x00020000
#define MAP_CORE 0x00040000
#define MAP_PHYS_CONTIG 0x00080000
#define MAP_RESERVE 0x00100000

#define MAP_FAILED ((void *)-1)

// msync flags.
#define MS_ASYNC 0x0001
#define MS_INVALIDATE 0x0002

// mlockall flags.
#define MCL_CURRENT 0x0001
#define MCL_FUTURE 0x0002

// madvise advice (the map's own, as vm_map.h has them, and protect).
#define MADV_NORMAL 0
#define MADV_RANDOM 1
#define MADV_SEQUENTIAL 2
#define MADV_WILLNEED 3
#define MADV_DONTNEED 4
#define MADV_FREE 5
#define MADV_NOSYNC 6
#define MADV_AUTOSYNC 7
#define MADV_NOCORE 8
#define MADV_CORE 9
#define MADV_PROTECT 10

// minherit values.
#define INHERIT_SHARE 0
#define INHERIT_COPY 1
#define INHERIT_NONE 2

// mincore bytes (the machine layer's pmap.h has the same).
#ifndef MINCORE_INCORE
#define MINCORE_INCORE 0x1
#define MINCORE_REFERENCED 0x2
#define MINCORE_MODIFIED 0x4
#define MINCORE_REFERENCED_OTHER 0x8
#define MINCORE_MODIFIED_OTHER 0x10
#endif
