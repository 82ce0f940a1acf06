#pragma once
// Address maps: ordered, non-overlapping entries kept both in a list and in
// a splay tree whose nodes carry the largest free gap of their subtree, and
// the address spaces (vmspace) built around a user map.

#include "sys/types.h"
#include "sys/mutex.h"
#include "sys/sx.h"
#include "vm/vm.h"
#include "i386/include/pmap.h"

struct vm_object;
typedef uint64_t vm_pindex_t;
struct proc;
struct thread;

// Results of map operations.
#define VMR_SUCCESS 0
#define VMR_INVALID_ADDRESS 1
#define VMR_PROTECTION_FAILURE 2
#define VMR_NO_SPACE 3
#define VMR_INVALID_ARGUMENT 4
#define VMR_FAILURE 5
static_assert(VMR_SUCCESS == KERN_SUCCESS && VMR_FAILURE == KERN_FAILURE);

typedef u_char vm_inherit_t;
#define VM_INHERIT_SHARE ((vm_inherit_t)0)
#define VM_INHERIT_COPY ((vm_inherit_t)1)
#define VM_INHERIT_NONE ((vm_inherit_t)2)
#define VM_INHERIT_DONATE_COPY ((vm_inherit_t)3)
#define VM_INHERIT_DEFAULT VM_INHERIT_COPY

#define VM_PROT_OVERRIDE_WRITE ((vm_prot_t)0x08)   // fault type: use max_prot
#define VM_PROT_ALL (VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE)
#define VM_PROT_DEFAULT VM_PROT_ALL

typedef struct vm_map_entry *vm_map_entry_t;

// What an entry maps: an object, or in kernel maps a nested map.
union vm_map_object {
	struct vm_object *vm_object;
	struct vm_map *sub_map;
};

struct vm_map_entry {
	struct vm_map_entry *prev, *next;   // address-ordered list
	struct vm_map_entry *left, *right;  // splay tree
	vm_offset_t start;
	vm_offset_t end;
	vm_size_t grow_room;     // stack: bytes it may still grow by
	vm_size_t gap_after;     // free bytes up to the next entry
	vm_size_t max_free;      // largest gap_after in this subtree
	union vm_map_object object;
	uint64_t offset;         // byte offset of start in the object
	uint32_t entry_flags;
	vm_prot_t prot;
	vm_prot_t max_prot;
	vm_inherit_t inheritance;
	int32_t wired_count;     // -1: transient mark of a failed wiring
	uint64_t last_read;      // page index where read-ahead last ended
};

// entry_flags.
#define EF_NOSYNC 0x00001
#define EF_SUBMAP 0x00002
#define EF_COW 0x00004
#define EF_NEEDS_COPY 0x00008
#define EF_NOFAULT 0x00010
#define EF_USER_WIRED 0x00020
#define EF_BEHAV_SEQUENTIAL 0x00040
#define EF_BEHAV_RANDOM 0x00080
#define EF_BEHAV_MASK 0x000c0
#define EF_IN_TRANSITION 0x00100
#define EF_NEEDS_WAKEUP 0x00200
#define EF_NOCORE 0x00400
#define EF_GROWS_DOWN 0x01000
#define EF_GROWS_UP 0x02000
#define EF_CORE 0x04000
#define EF_PHYS_CONTIG 0x08000
#define EF_FAULT_NOP 0x10000
#define EF_ACCOUNTED 0x20000

// Insert flags (vm_map_insert, vm_map_find, vm_map_stack).
#define MI_COPY_ON_WRITE 0x0002
#define MI_NOFAULT 0x0004
#define MI_PREFAULT 0x0008
#define MI_PREFAULT_PARTIAL 0x0010
#define MI_DISABLE_SYNCER 0x0020
#define MI_DISABLE_COREDUMP 0x0100
#define MI_PREFAULT_MADVISE 0x0200
#define MI_ENABLE_COREDUMP 0x0400
#define MI_PHYS_CONTIG 0x0800
#define MI_STACK_GROWS_DOWN 0x1000
#define MI_STACK_GROWS_UP 0x2000
#define MI_FAULT_NOP 0x4000
#define MI_ACCOUNTED 0x8000

// vm_map_wire / vm_map_unwire flags.
#define VM_MAP_WIRE_SYSTEM 0x0
#define VM_MAP_WIRE_USER 0x1
#define VM_MAP_WIRE_HOLESOK 0x2
#define VM_MAP_WIRE_NOHOLES 0x0

// Fault flags.
#define FAULT_NORMAL 0
#define FAULT_CHANGE_WIRING 1
#define FAULT_USER_WIRE 2
#define FAULT_WIRE_MASK (FAULT_CHANGE_WIRING | FAULT_USER_WIRE)
#define FAULT_DIRTY 8

// madvise advice.
#define MADV_NORMAL 0
#define MADV_RANDOM 1
#define MADV_SEQUENTIAL 2
#define MADV_WILLNEED 3
#define MADV_DONTNEED 4
#ifdef HOST_TEST
#undef MADV_FREE // the host tests' C library has its own value; the kernel's holds here
#endif
#define MADV_FREE 5
#define MADV_NOSYNC 6
#define MADV_AUTOSYNC 7
#define MADV_NOCORE 8
#define MADV_CORE 9

struct vm_map {
	struct vm_map_entry header;  // sentinel; start/end are the bounds
	struct sx lock;              // user maps
	struct mtx system_mtx;       // system maps
	int nentries;
	vm_size_t size;
	vm_size_t accounted_size;
	u_int version;               // bumped by every exclusive lock
	u_char needs_wakeup;
	u_char system_map;
	u_char flags;
	vm_map_entry_t root;
	pmap_t pmap;
};

// vm_map flags.
#define MAP_WIREFUTURE 0x01

static inline vm_offset_t vm_map_min(const struct vm_map *map) { return map->header.start; }
static inline vm_offset_t vm_map_max(const struct vm_map *map) { return map->header.end; }
static inline pmap_t vm_map_pmap(const struct vm_map *map) { return map->pmap; }

struct vmspace {
	struct vm_map map;        // the user map (first: its address is the space's)
	struct pmap pmap;         // translations the map drives
	struct shmmap_state *shm; // System V shared memory
	int32_t swrss;            // resident size at the last swap-out
	int32_t text;             // pages
	int32_t data;             // pages
	int32_t stack;            // pages
	vm_offset_t text_start;
	vm_offset_t data_start;
	vm_offset_t stack_bottom; // lowest address the process stack may reach
	int exiting;              // exited processes not yet reaped
	int refs;
	int extra_resident;       // pages counted beyond the pmap's own
};
static_assert(__builtin_offsetof(struct vmspace, map) == 0);

#define vm_map_lock(map) _vm_map_lock(map, LOCK_FILE, LOCK_LINE)
#define vm_map_unlock(map) _vm_map_unlock(map, LOCK_FILE, LOCK_LINE)
#define vm_map_lock_read(map) _vm_map_lock_read(map, LOCK_FILE, LOCK_LINE)
#define vm_map_unlock_read(map) _vm_map_unlock_read(map, LOCK_FILE, LOCK_LINE)
#define vm_map_trylock(map) _vm_map_trylock(map, LOCK_FILE, LOCK_LINE)
#define vm_map_trylock_read(map) _vm_map_trylock_read(map, LOCK_FILE, LOCK_LINE)
#define vm_map_lock_upgrade(map) _vm_map_lock_upgrade(map, LOCK_FILE, LOCK_LINE)
#define vm_map_lock_downgrade(map) _vm_map_lock_downgrade(map, LOCK_FILE, LOCK_LINE)

#define vm_map_clip_start(map, entry, addr)                                    \
	do {                                                                   \
		if ((addr) > (entry)->start)                                   \
			_vm_map_clip_start((map), (entry), (addr));            \
	} while (0)
#define vm_map_clip_end(map, entry, addr)                                      \
	do {                                                                   \
		if ((addr) < (entry)->end)                                     \
			_vm_map_clip_end((map), (entry), (addr));              \
	} while (0)

__BEGIN_DECLS
extern vm_map_t kernel_map;   // null until the VM start-up builds it
extern struct vmspace vmspace0;
extern int vm_mpsafe;         // debug.mpsafevm
extern struct mtx map_sleep_mtx;

void vm_map_startup(void);
vm_map_t vm_map_create(pmap_t pmap, vm_offset_t min, vm_offset_t max);
void vm_map_init(vm_map_t map, vm_offset_t min, vm_offset_t max);
void _vm_map_init(vm_map_t map, vm_offset_t min, vm_offset_t max);
int vm_map_zinit(void *mem, int size, int flags);
void vm_map_zfini(void *mem, int size);

void _vm_map_lock(vm_map_t map, const char *file, int line);
void _vm_map_unlock(vm_map_t map, const char *file, int line);
void _vm_map_lock_read(vm_map_t map, const char *file, int line);
void _vm_map_unlock_read(vm_map_t map, const char *file, int line);
int _vm_map_trylock(vm_map_t map, const char *file, int line);
int _vm_map_trylock_read(vm_map_t map, const char *file, int line);
int _vm_map_lock_upgrade(vm_map_t map, const char *file, int line);
void _vm_map_lock_downgrade(vm_map_t map, const char *file, int line);
int vm_map_unlock_and_wait(vm_map_t map);
void vm_map_wakeup(vm_map_t map);

vm_map_entry_t vm_map_entry_create(vm_map_t map);
void vm_map_entry_dispose(vm_map_t map, vm_map_entry_t entry);
vm_map_entry_t vm_map_entry_splay(vm_offset_t addr, vm_map_entry_t root);
void vm_map_entry_link(vm_map_t map, vm_map_entry_t after, vm_map_entry_t entry);
void vm_map_entry_unlink(vm_map_t map, vm_map_entry_t entry);
void vm_map_entry_resize_free(vm_map_t map, vm_map_entry_t entry);

int vm_map_lookup_entry(vm_map_t map, vm_offset_t addr, vm_map_entry_t *entry);
int vm_map_insert(vm_map_t map, struct vm_object *object, uint64_t offset,
		  vm_offset_t start, vm_offset_t end, vm_prot_t prot,
		  vm_prot_t max_prot, int cow);
int vm_map_find(vm_map_t map, struct vm_object *object, uint64_t offset,
		vm_offset_t *addr, vm_size_t length, int find_space,
		vm_prot_t prot, vm_prot_t max_prot, int cow);
int vm_map_findspace(vm_map_t map, vm_offset_t start, vm_size_t length,
		     vm_offset_t *addr);
void _vm_map_clip_start(vm_map_t map, vm_map_entry_t entry, vm_offset_t addr);
void _vm_map_clip_end(vm_map_t map, vm_map_entry_t entry, vm_offset_t addr);
void vm_map_simplify_entry(vm_map_t map, vm_map_entry_t entry);
int vm_map_delete(vm_map_t map, vm_offset_t start, vm_offset_t end);
int vm_map_remove(vm_map_t map, vm_offset_t start, vm_offset_t end);
int vm_map_check_protection(vm_map_t map, vm_offset_t start, vm_offset_t end,
			    vm_prot_t protection);
int vm_map_lookup(vm_map_t *var_map, vm_offset_t vaddr, vm_prot_t fault_typea,
		  vm_map_entry_t *out_entry, struct vm_object **object,
		  vm_pindex_t *pindex, vm_prot_t *out_prot, int *wired);
int vm_map_lookup_locked(vm_map_t *var_map, vm_offset_t vaddr,
			 vm_prot_t fault_typea, vm_map_entry_t *out_entry,
			 struct vm_object **object, vm_pindex_t *pindex,
			 vm_prot_t *out_prot, int *wired);
void vm_map_lookup_done(vm_map_t map, vm_map_entry_t entry);
void vm_map_print(vm_map_t map, int full);

// Operations on ranges.
int vm_map_protect(vm_map_t map, vm_offset_t start, vm_offset_t end,
		   vm_prot_t new_prot, int set_max);
int vm_map_inherit(vm_map_t map, vm_offset_t start, vm_offset_t end,
		   vm_inherit_t new_inheritance);
int vm_map_wire(vm_map_t map, vm_offset_t start, vm_offset_t end, int flags);
int vm_map_unwire(vm_map_t map, vm_offset_t start, vm_offset_t end, int flags);
int vm_map_madvise(vm_map_t map, vm_offset_t start, vm_offset_t end, int behav);
int vm_map_sync(vm_map_t map, vm_offset_t start, vm_offset_t end,
		int syncio, int invalidate);
int vm_map_submap(vm_map_t map, vm_offset_t start, vm_offset_t end,
		  vm_map_t submap);
int vm_map_stack(vm_map_t map, vm_offset_t addrbos, vm_size_t max_ssize,
		 vm_prot_t prot, vm_prot_t max, int cow);
int vm_map_growstack(struct proc *p, vm_offset_t addr);
void vm_map_pmap_enter(vm_map_t map, vm_offset_t addr, vm_prot_t prot,
		       struct vm_object *object, vm_pindex_t pindex,
		       vm_size_t size, int flags);

// Address spaces.
void vm_init2(void);
struct vmspace *vmspace_alloc(vm_offset_t min, vm_offset_t max);
struct vmspace *vmspace_fork(struct vmspace *vm1);
void vmspace_exec(struct proc *p, vm_offset_t minuser, vm_offset_t maxuser);
void vmspace_unshare(struct proc *p);
void vmspace_free(struct vmspace *vm);
void vmspace_exitfree(struct proc *p);
struct vmspace *vmspace_acquire_ref(struct proc *p);
long vmspace_resident_count(struct vmspace *vmspace);
long vmspace_wired_count(struct vmspace *vmspace);
void vm_map_copy_entry(vm_map_t src_map, vm_map_t dst_map,
		       vm_map_entry_t src_entry, vm_map_entry_t dst_entry);
__END_DECLS
