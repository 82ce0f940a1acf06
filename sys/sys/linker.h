#pragma once
// Preloaded-file metadata: what the loader tells the kernel about the files
// it placed in memory, and the searches over it.

#include "sys/types.h"

// Item kinds. Each item: 32-bit kind, 32-bit length, data padded to 4.
#define MODINFO_END 0x0000
#define MODINFO_NAME 0x0001
#define MODINFO_TYPE 0x0002
#define MODINFO_ADDR 0x0003
#define MODINFO_SIZE 0x0004
#define MODINFO_EMPTY 0x0005
#define MODINFO_METADATA 0x8000
#define MODINFOMD_SSYM 0x0003
#define MODINFOMD_ESYM 0x0004
#define MODINFOMD_DYNAMIC 0x0005

__BEGIN_DECLS
extern caddr_t preload_metadata;

caddr_t preload_search_by_name(const char *name);
caddr_t preload_search_by_type(const char *type);
caddr_t preload_search_next_name(caddr_t base);
caddr_t preload_search_info(caddr_t mod, int inf);
int preload_delete_name(const char *name);
void preload_bootstrap_relocate(vm_offset_t offset);
__END_DECLS
