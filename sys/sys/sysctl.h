#pragma once
// The sysctl tree: the kernel's named and numbered configuration and
// statistics space. Entries are declared statically (collected in the
// linker set sysctl_set and linked at start-up) or added at run time into
// a context that frees them together.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/linker_set.h"
#include "sys/malloc.h"

struct mtx;
struct sx;
struct thread;

#define CTL_MAXNAME 24 // components of a numeric name

// Kind word: type in the low 4 bits, flags above.
#define CTLTYPE 0xf
#define CTLTYPE_NODE 1
#define CTLTYPE_INT 2
#define CTLTYPE_STRING 3
#define CTLTYPE_QUAD 4
#define CTLTYPE_OPAQUE 5
#define CTLTYPE_STRUCT 5
#define CTLTYPE_UINT 6
#define CTLTYPE_LONG 7
#define CTLTYPE_ULONG 8

#define CTLFLAG_RD 0x80000000u
#define CTLFLAG_WR 0x40000000u
#define CTLFLAG_RW (CTLFLAG_RD | CTLFLAG_WR)
#define CTLFLAG_NOLOCK 0x20000000u
#define CTLFLAG_ANYBODY 0x10000000u
#define CTLFLAG_SECURE 0x08000000u
#define CTLFLAG_PRISON 0x04000000u
#define CTLFLAG_DYN 0x02000000u
#define CTLFLAG_SKIP 0x01000000u
#define CTLMASK_SECURE 0x00f00000u
#define CTLSHIFT_SECURE 20
#define CTLFLAG_TUN 0x00080000u
#define CTLFLAG_RDTUN (CTLFLAG_RD | CTLFLAG_TUN)
#define CTLFLAG_SECURE1 (CTLFLAG_SECURE | (0u << CTLSHIFT_SECURE))
#define CTLFLAG_SECURE2 (CTLFLAG_SECURE | (1u << CTLSHIFT_SECURE))
#define CTLFLAG_SECURE3 (CTLFLAG_SECURE | (2u << CTLSHIFT_SECURE))

#define OID_AUTO (-1)
#define CTL_AUTO_START 0x100 // first automatic number

// Request lock states.
#define REQ_UNLOCKED 0
#define REQ_LOCKED 1
#define REQ_WIRED 2

#define SYSCTL_HANDLER_ARGS                                                    \
	[[maybe_unused]] struct sysctl_oid *oidp, [[maybe_unused]] void *arg1,  \
	    [[maybe_unused]] int arg2, [[maybe_unused]] struct sysctl_req *req

// One request, passed to every handler.
struct sysctl_req {
	struct thread *td;   // its credential decides privileges
	int lock;            // REQ_*
	void *oldptr;        // where the value goes, or null
	size_t oldlen;
	size_t oldidx;       // produced so far; may pass oldlen
	int (*oldfunc)(struct sysctl_req *, const void *, size_t);
	const void *newptr;  // the new value, or null for a read
	size_t newlen;
	size_t newidx;
	int (*newfunc)(struct sysctl_req *, void *, size_t);
	size_t validlen;     // the part of the old buffer that may be written
	int flags;
};
static_assert(sizeof(void *) != 4 || sizeof(struct sysctl_req) == 48);

SLIST_HEAD(sysctl_oid_list, sysctl_oid);

// One node or leaf.
struct sysctl_oid {
	struct sysctl_oid_list *oid_parent;
	SLIST_ENTRY(sysctl_oid) oid_link;
	int oid_number;
	u_int oid_kind;
	void *oid_arg1;
	int oid_arg2;
	const char *oid_name;
	int (*oid_handler)(SYSCTL_HANDLER_ARGS);
	const char *oid_fmt;
	u_int oid_refcnt;
	const char *oid_descr;
};
static_assert(sizeof(void *) != 4 || sizeof(struct sysctl_oid) == 44);
static_assert(sizeof(void *) != 4 ||
	      __builtin_offsetof(struct sysctl_oid, oid_number) == 8);
static_assert(sizeof(void *) != 4 ||
	      __builtin_offsetof(struct sysctl_oid, oid_refcnt) == 36);

#define SYSCTL_IN(r, p, l) ((r)->newfunc)((r), (p), (l))
#define SYSCTL_OUT(r, p, l) ((r)->oldfunc)((r), (p), (l))

// A context: the dynamic entries of one owner, newest first.
struct sysctl_ctx_entry {
	struct sysctl_oid *entry;
	TAILQ_ENTRY(sysctl_ctx_entry) link;
};
TAILQ_HEAD(sysctl_ctx_list, sysctl_ctx_entry);

MALLOC_DECLARE(M_SYSCTL);
MALLOC_DECLARE(M_SYSCTLOID);
MALLOC_DECLARE(M_SYSCTLTMP);

__BEGIN_DECLS
extern struct sysctl_oid_list sysctl__children;
extern struct sx sysctllock; // held exclusively around every request

int sysctl_handle_int(SYSCTL_HANDLER_ARGS);
int sysctl_handle_char(SYSCTL_HANDLER_ARGS);
int sysctl_handle_long(SYSCTL_HANDLER_ARGS);
int sysctl_handle_string(SYSCTL_HANDLER_ARGS);
int sysctl_handle_opaque(SYSCTL_HANDLER_ARGS);
int sysctl_handle_copyout_opaque(SYSCTL_HANDLER_ARGS);
int sysctl_handle_copyin_opaque(SYSCTL_HANDLER_ARGS);
int sysctl_msec_to_ticks(SYSCTL_HANDLER_ARGS);

void sysctl_register_all(void *arg);
void sysctl_register_oid(struct sysctl_oid *oidp);
void sysctl_unregister_oid(struct sysctl_oid *oidp);

struct sysctl_oid *sysctl_add_oid(struct sysctl_ctx_list *clist,
				  struct sysctl_oid_list *parent, int nbr,
				  const char *name, int kind, void *arg1,
				  int arg2, int (*handler)(SYSCTL_HANDLER_ARGS),
				  const char *fmt, const char *descr);
int sysctl_remove_oid(struct sysctl_oid *oidp, int del, int recurse);
int sysctl_move_oid(struct sysctl_oid *oidp, struct sysctl_oid_list *parent);

int sysctl_ctx_init(struct sysctl_ctx_list *clist);
int sysctl_ctx_free(struct sysctl_ctx_list *clist);
struct sysctl_ctx_entry *sysctl_ctx_entry_add(struct sysctl_ctx_list *clist,
					      struct sysctl_oid *oidp);
struct sysctl_ctx_entry *sysctl_ctx_entry_find(struct sysctl_ctx_list *clist,
					       struct sysctl_oid *oidp);
int sysctl_ctx_entry_del(struct sysctl_ctx_list *clist, struct sysctl_oid *oidp);

int sysctl_find_oid(int *name, u_int namelen, struct sysctl_oid **noid,
		    int *nindx, struct sysctl_req *req);
int sysctl_wire_old_buffer(struct sysctl_req *req, size_t len);

int kernel_sysctl(struct thread *td, int *name, u_int namelen, void *old,
		  size_t *oldlenp, const void *newp, size_t newlen,
		  size_t *retval, int flags);
int kernel_sysctlbyname(struct thread *td, const char *name, void *old,
			size_t *oldlenp, const void *newp, size_t newlen,
			size_t *retval, int flags);
int userland_sysctl(struct thread *td, int *name, u_int namelen, void *old,
		    size_t *oldlenp, int inkernel, const void *newp,
		    size_t newlen, size_t *retval, int flags);
__END_DECLS

// Static entries. A parent is named by the path of its node with a
// leading underscore and dots as underscores (_kern, _debug_sizeof); the
// root's children are sysctl__children.
#define SYSCTL_DECL(name) extern "C" struct sysctl_oid_list sysctl_##name##_children

#define SYSCTL_CHILDREN(oid_ptr) ((struct sysctl_oid_list *)(oid_ptr)->oid_arg1)
#define SYSCTL_STATIC_CHILDREN(oid_name) (&sysctl_##oid_name##_children)

#define SYSCTL_OID(parent, nbr, name, kind, a1, a2, handler, fmt, descr)       \
	extern "C" {                                                           \
	struct sysctl_oid sysctl_##parent##_##name = {                         \
	    &sysctl_##parent##_children,                                       \
	    {nullptr},                                                         \
	    (nbr),                                                             \
	    (u_int)(kind),                                                     \
	    (void *)(a1),                                                      \
	    (int)(a2),                                                         \
	    #name,                                                             \
	    (handler),                                                         \
	    (fmt),                                                             \
	    1,                                                                 \
	    (descr)};                                                          \
	}                                                                      \
	DATA_SET(sysctl_set, sysctl_##parent##_##name)

#define SYSCTL_NODE(parent, nbr, name, access, handler, descr)                 \
	extern "C" {                                                           \
	struct sysctl_oid_list sysctl_##parent##_##name##_children;            \
	}                                                                      \
	SYSCTL_OID(parent, nbr, name, CTLTYPE_NODE | (access),                 \
		   &sysctl_##parent##_##name##_children, 0, handler, "N", descr)

#define SYSCTL_STRING(parent, nbr, name, access, arg, len, descr)              \
	SYSCTL_OID(parent, nbr, name, CTLTYPE_STRING | (access), arg, len,     \
		   sysctl_handle_string, "A", descr)

#define SYSCTL_INT(parent, nbr, name, access, ptr, val, descr)                 \
	SYSCTL_OID(parent, nbr, name, CTLTYPE_INT | (access), ptr, val,        \
		   sysctl_handle_int, "I", descr)

#define SYSCTL_UINT(parent, nbr, name, access, ptr, val, descr)                \
	SYSCTL_OID(parent, nbr, name, CTLTYPE_UINT | (access), ptr, val,       \
		   sysctl_handle_int, "IU", descr)

#define SYSCTL_LONG(parent, nbr, name, access, ptr, val, descr)                \
	SYSCTL_OID(parent, nbr, name, CTLTYPE_LONG | (access), ptr, val,       \
		   sysctl_handle_long, "L", descr)

#define SYSCTL_ULONG(parent, nbr, name, access, ptr, val, descr)               \
	SYSCTL_OID(parent, nbr, name, CTLTYPE_ULONG | (access), ptr, val,      \
		   sysctl_handle_long, "LU", descr)

#define SYSCTL_OPAQUE(parent, nbr, name, access, ptr, len, fmt, descr)         \
	SYSCTL_OID(parent, nbr, name, CTLTYPE_OPAQUE | (access), ptr, len,     \
		   sysctl_handle_opaque, fmt, descr)

#define SYSCTL_STRUCT(parent, nbr, name, access, ptr, type, descr)             \
	SYSCTL_OID(parent, nbr, name, CTLTYPE_OPAQUE | (access), ptr,          \
		   sizeof(struct type), sysctl_handle_opaque, "S," #type, descr)

#define SYSCTL_PROC(parent, nbr, name, access, ptr, arg, handler, fmt, descr)  \
	SYSCTL_OID(parent, nbr, name, (access), ptr, arg, handler, fmt, descr)

// Dynamic entries.
#define SYSCTL_ADD_OID(ctx, parent, nbr, name, kind, a1, a2, handler, fmt,     \
		       descr)                                                  \
	sysctl_add_oid((ctx), (parent), (nbr), (name), (kind), (a1), (a2),     \
		       (handler), (fmt), (descr))

#define SYSCTL_ADD_NODE(ctx, parent, nbr, name, access, handler, descr)        \
	sysctl_add_oid((ctx), (parent), (nbr), (name),                         \
		       CTLTYPE_NODE | (access), nullptr, 0, (handler), "N",    \
		       (descr))

#define SYSCTL_ADD_STRING(ctx, parent, nbr, name, access, arg, len, descr)     \
	sysctl_add_oid((ctx), (parent), (nbr), (name),                         \
		       CTLTYPE_STRING | (access), (arg), (len),                \
		       sysctl_handle_string, "A", (descr))

#define SYSCTL_ADD_INT(ctx, parent, nbr, name, access, ptr, val, descr)        \
	sysctl_add_oid((ctx), (parent), (nbr), (name), CTLTYPE_INT | (access), \
		       (ptr), (val), sysctl_handle_int, "I", (descr))

#define SYSCTL_ADD_UINT(ctx, parent, nbr, name, access, ptr, val, descr)       \
	sysctl_add_oid((ctx), (parent), (nbr), (name),                         \
		       CTLTYPE_UINT | (access), (ptr), (val),                  \
		       sysctl_handle_int, "IU", (descr))

#define SYSCTL_ADD_LONG(ctx, parent, nbr, name, access, ptr, descr)            \
	sysctl_add_oid((ctx), (parent), (nbr), (name),                         \
		       CTLTYPE_LONG | (access), (ptr), 0, sysctl_handle_long,  \
		       "L", (descr))

#define SYSCTL_ADD_ULONG(ctx, parent, nbr, name, access, ptr, descr)           \
	sysctl_add_oid((ctx), (parent), (nbr), (name),                         \
		       CTLTYPE_ULONG | (access), (ptr), 0, sysctl_handle_long, \
		       "LU", (descr))

#define SYSCTL_ADD_OPAQUE(ctx, parent, nbr, name, access, ptr, len, fmt,       \
			  descr)                                               \
	sysctl_add_oid((ctx), (parent), (nbr), (name),                         \
		       CTLTYPE_OPAQUE | (access), (ptr), (len),                \
		       sysctl_handle_opaque, (fmt), (descr))

#define SYSCTL_ADD_STRUCT(ctx, parent, nbr, name, access, ptr, type, descr)    \
	sysctl_add_oid((ctx), (parent), (nbr), (name),                         \
		       CTLTYPE_OPAQUE | (access), (ptr), sizeof(struct type),  \
		       sysctl_handle_opaque, "S," #type, (descr))

#define SYSCTL_ADD_PROC(ctx, parent, nbr, name, access, ptr, arg, handler,     \
			fmt, descr)                                            \
	sysctl_add_oid((ctx), (parent), (nbr), (name), (access), (ptr), (arg), \
		       (handler), (fmt), (descr))

// Top-level numbers.
#define CTL_UNSPEC 0
#define CTL_KERN 1
#define CTL_VM 2
#define CTL_VFS 3
#define CTL_NET 4
#define CTL_DEBUG 5
#define CTL_HW 6
#define CTL_MACHDEP 7
#define CTL_USER 8
#define CTL_P1003_1B 9

// kern.*
#define KERN_OSTYPE 1
#define KERN_OSRELEASE 2
#define KERN_OSREV 3
#define KERN_VERSION 4
#define KERN_MAXVNODES 5
#define KERN_MAXPROC 6
#define KERN_MAXFILES 7
#define KERN_ARGMAX 8
#define KERN_SECURELVL 9
#define KERN_HOSTNAME 10
#define KERN_HOSTID 11
#define KERN_CLOCKRATE 12
#define KERN_VNODE 13
#define KERN_PROC 14
#define KERN_FILE 15
#define KERN_PROF 16
#define KERN_POSIX1 17
#define KERN_NGROUPS 18
#define KERN_JOB_CONTROL 19
#define KERN_SAVED_IDS 20
#define KERN_BOOTTIME 21
#define KERN_NISDOMAINNAME 22
#define KERN_UPDATEINTERVAL 23
#define KERN_OSRELDATE 24
#define KERN_NTP_PLL 25
#define KERN_BOOTFILE 26
#define KERN_MAXFILESPERPROC 27
#define KERN_MAXPROCPERUID 28
#define KERN_DUMPDEV 29
#define KERN_IPC 30
#define KERN_DUMMY 31
#define KERN_PS_STRINGS 32
#define KERN_USRSTACK 33
#define KERN_LOGSIGEXIT 34
#define KERN_IOV_MAX 35
#define KERN_SECURECONSOLE 39

// vm.*
#define VM_METER 1
#define VM_LOADAVG 2

// hw.*
#define HW_MACHINE 1
#define HW_MODEL 2
#define HW_NCPU 3
#define HW_BYTEORDER 4
#define HW_PHYSMEM 5
#define HW_USERMEM 6
#define HW_PAGESIZE 7
#define HW_DISKNAMES 8
#define HW_DISKSTATS 9
#define HW_FLOATINGPT 10
#define HW_MACHINE_ARCH 11
#define HW_REALMEM 12

// user.*
#define USER_CS_PATH 1
#define USER_BC_BASE_MAX 2
#define USER_BC_DIM_MAX 3
#define USER_BC_SCALE_MAX 4
#define USER_BC_STRING_MAX 5
#define USER_COLL_WEIGHTS_MAX 6
#define USER_EXPR_NEST_MAX 7
#define USER_LINE_MAX 8
#define USER_RE_DUP_MAX 9
#define USER_POSIX2_VERSION 10
#define USER_POSIX2_C_BIND 11
#define USER_POSIX2_C_DEV 12
#define USER_POSIX2_CHAR_TERM 13
#define USER_POSIX2_FORT_DEV 14
#define USER_POSIX2_FORT_RUN 15
#define USER_POSIX2_LOCALEDEF 16
#define USER_POSIX2_SW_DEV 17
#define USER_POSIX2_UPE 18
#define USER_STREAM_MAX 19
#define USER_TZNAME_MAX 20

// The top-level nodes every subsystem hangs its entries under.
SYSCTL_DECL(_sysctl);
SYSCTL_DECL(_kern);
SYSCTL_DECL(_vm);
SYSCTL_DECL(_vfs);
SYSCTL_DECL(_net);
SYSCTL_DECL(_debug);
SYSCTL_DECL(_debug_sizeof);
SYSCTL_DECL(_hw);
SYSCTL_DECL(_machdep);
SYSCTL_DECL(_user);
SYSCTL_DECL(_p1003_1b);
SYSCTL_DECL(_compat);
SYSCTL_DECL(_security);
SYSCTL_DECL(_security_bsd);

// System calls.
struct sysctl_args {
	int *name;
	u_int namelen;
	void *old;
	size_t *oldlenp;
	const void *newp;
	size_t newlen;
};
static_assert(sizeof(void *) != 4 || sizeof(struct sysctl_args) == 24);

struct getkerninfo_args {
	int op;
	char *where;
	size_t *size;
	int arg;
};
static_assert(sizeof(void *) != 4 || sizeof(struct getkerninfo_args) == 16);

__BEGIN_DECLS
int __sysctl(struct thread *td, struct sysctl_args *uap);
int ogetkerninfo(struct thread *td, struct getkerninfo_args *uap);

// Identity strings (kern_mib).
extern char ostype[];
extern char osrelease[];
extern char kern_ident[];
extern int osreldate;
extern char machine[];
extern char machine_arch[];
extern char hostname[];
extern char domainname[];
extern u_long hostid;
extern int secureconsole;
extern int use_boot_mask;
extern int platform_sysctl_hw_512bmem;
extern struct mtx securelevel_mtx; // guards rises of securelevel
__END_DECLS
