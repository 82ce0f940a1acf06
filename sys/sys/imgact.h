#pragma once
// The state of one exec: the argument buffer, the image being activated,
// the registered image activators, the ELF brands and the record at the
// top of a new program's stack.

#include "sys/types.h"
#include "sys/elf32.h"
#include "sys/sysproto.h"
#include "sys/uio.h"

struct proc;
struct thread;
struct vnode;
struct vattr;
struct vm_object;
struct sysentvec;
struct vmspace;

#define ARG_MAX 262144              // kern.argmax: string bytes of one exec
#define EXEC_ARGBUF_SIZE 0x41400    // strings, file name, interpreter name
#define EXEC_FNAME_OFF 0x40000
#define EXEC_INTERP_OFF 0x40400
#define EXEC_INTERP_SIZE 4096
#define EXEC_AUXARGS_DEFAULT 30     // auxiliary words reserved when none said
static_assert(EXEC_INTERP_OFF + EXEC_INTERP_SIZE == EXEC_ARGBUF_SIZE);
static_assert(EXEC_FNAME_OFF + 1024 == EXEC_INTERP_OFF);

// The argument buffer of one exec.
struct image_args {
	char *buf;         // from exec_map; null when none is held
	char *begin_argv;
	char *begin_envv;
	char *endp;        // where the next string goes
	char *fname;       // path of the file, 1024 bytes at buf + 0x40000
	int stringspace;   // bytes left in the string area
	int argc;
	int envc;
};
static_assert(sizeof(void *) != 4 || sizeof(struct image_args) == 32);

struct image_params {
	struct proc *proc;
	struct vnode *vp;           // locked while activators run
	struct vm_object *object;   // the vnode's object, referenced
	struct vattr *attr;
	const char *image_header;   // kernel copy of the first page
	unsigned long entry_addr;
	char vmspace_destroyed;     // past this, a failure ends the process
	char interpreted;           // a script: run its interpreter instead
	char *interpreter_name;     // in the argument buffer
	void *auxargs;              // the activator's auxiliary record
	void *firstpage;            // the first page's mapping handle
	unsigned long ps_strings;
	size_t auxarg_size;         // auxiliary words to reserve; 0: 30
	struct image_args *args;
};

// One image activator: 0 claimed and loaded, -1 not its format, else an
// errno.
struct execsw {
	int (*ex_imgact)(struct image_params *imgp);
	const char *ex_name;
};

// At the brand's ps_strings address.
struct ps_strings {
	uint32_t ps_argvstr;
	int32_t ps_nargvstr;
	uint32_t ps_envstr;
	int32_t ps_nenvstr;
};
static_assert(sizeof(struct ps_strings) == 16);

// The ELF activator's auxiliary-argument record.
struct elf32_auxargs {
	int32_t execfd;
	uint32_t phdr;
	uint32_t phent;
	uint32_t phnum;
	uint32_t pagesz;
	uint32_t base;
	uint32_t flags;
	uint32_t entry;
	int32_t trace;
};
static_assert(sizeof(struct elf32_auxargs) == 36);

// One executable brand.
struct brandinfo {
	int brand;                  // e_ident[EI_OSABI]
	int machine;                // e_machine
	const char *compat_3_brand; // compared with e_ident from byte 8
	const char *emul_path;
	const char *interp_path;
	struct sysentvec *sysvec;
	const char *interp_newpath;
};
static_assert(sizeof(void *) != 4 || sizeof(struct brandinfo) == 28);

#define MAX_BRANDS 8
#define USRSTACK_TOP 0xbfb7f000u
#define PS_STRINGS_ADDR 0xbfb7eff0u
#define VM_MAXUSER 0xbfc00000u

__BEGIN_DECLS
extern const struct execsw **execsw;
extern u_long ps_arg_cache_limit;
extern struct sysentvec elf32_kestova_sysvec;
extern struct brandinfo kestova_brand_info, kestova_brand_oinfo;
extern int elf32_fallback_brand;
extern int elf32_trace;

int kern_execve(struct thread *td, struct image_args *args);
int exec_copyin_args(struct image_args *args, const char *fname,
		     enum uio_seg segflg, char **argv, char **envv);
void exec_free_args(struct image_args *args);
int exec_check_permissions(struct image_params *imgp);
int exec_map_first_page(struct image_params *imgp);
void exec_unmap_first_page(struct image_params *imgp);
int exec_new_vmspace(struct image_params *imgp, struct sysentvec *sv);
register_t *exec_copyout_strings(struct image_params *imgp);
int exec_register(const struct execsw *execsw_arg);
int exec_unregister(const struct execsw *execsw_arg);
void exec_setregs(struct thread *td, u_long entry, u_long stack, u_long ps_strings);

int exec_elf32_imgact(struct image_params *imgp);
int elf32_check_header(const Elf32_Ehdr *hdr);
// The program headers and the interpreter path, checked against the first
// page: 0, or ENOEXEC; *interp is the path or null.
int elf32_check_phdrs(const Elf32_Ehdr *hdr, const char **interp);
struct brandinfo *elf32_get_brandinfo(const Elf32_Ehdr *hdr, const char *interp);
int elf32_insert_brand_entry(struct brandinfo *entry);
int elf32_remove_brand_entry(struct brandinfo *entry);
int elf32_brand_inuse(struct brandinfo *entry);
int elf32_kestova_fixup(register_t **stack_base, struct image_params *imgp);
// A segment's placement: ENOEXEC when its end wraps or passes the top of
// user memory.
int elf32_check_segment(uint32_t vaddr, uint32_t memsz);
// One loadable segment of the file vp (filesize bytes) at vmaddr.
int elf32_load_section(struct vmspace *vmspace, struct vnode *vp, int64_t filesize,
		       uint32_t offset, uint32_t vmaddr, uint32_t memsz,
		       uint32_t filsz, int prot, size_t pagesize);

int exec_shell_imgact(struct image_params *imgp);
// The rewrite of the argument list for a script whose first min(size,
// 4096) bytes are in the image header.
int exec_shell_rewrite(struct image_params *imgp, int64_t size);
__END_DECLS
