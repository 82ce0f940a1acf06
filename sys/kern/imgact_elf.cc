// The ELF32 image activator and the table of executable brands: checks an
// executable's headers, picks its brand, replaces the address space, loads
// the segments and the interpreter and leaves the auxiliary vector for the
// brand's stack fixup.

#include "sys/imgact.h"
#include "sys/mman.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"


static inline int32_t pages_of(u_long bytes) { return (int32_t)((bytes + PAGE_SIZE - 1) / PAGE_SIZE); }

extern "C" {
int elf32_fallback_brand = 9;
int elf32_trace = 0;

// The signal trampolines (locore.S) and the signal operation, which
// comes with its own subsystem; the core writer is at the end.
extern char sigcode[];
extern int szsigcode;
void sendsig(void (*catcher)(int), int sig, struct __sigset *mask, u_long code)
    __attribute__((weak));
int elf32_coredump(struct thread *td, void *vp, off_t limit);
}
TUNABLE_INT("kern.elf32.fallback_brand", &elf32_fallback_brand);

SYSCTL_NODE(_kern, OID_AUTO, elf32, CTLFLAG_RW, 0, "");
SYSCTL_INT(_kern_elf32, OID_AUTO, fallback_brand, CTLFLAG_RW, &elf32_fallback_brand,
	   0, "ELF32 brand of last resort");
SYSCTL_INT(_debug, OID_AUTO, elf32_trace, CTLFLAG_RW, &elf32_trace, 0, "");

static int fixup_op(register_t **stack_base, void *imgp)
{
	return elf32_kestova_fixup(stack_base, (struct image_params *)imgp);
}

extern "C" {
struct sysentvec elf32_kestova_sysvec = {
    SYS_MAXSYSCALL, sysent, 0, 0, nullptr, 0, nullptr, nullptr,
    fixup_op, sendsig, sigcode, &szsigcode, nullptr, "Kestova ELF32",
    elf32_coredump, nullptr, 2048, PAGE_SIZE, 0, VM_MAXUSER,
    USRSTACK_TOP, PS_STRINGS_ADDR, VM_PROT_ALL, exec_copyout_strings,
    exec_setregs, nullptr, 0x4109, USRSTACK_TOP, USRSTACK_TOP, 0xbfbff000,
};

struct brandinfo kestova_brand_info = {
    9, EM_386, "Kestova", nullptr, "/libexec/ld-elf.so.1", &elf32_kestova_sysvec,
    nullptr,
};
struct brandinfo kestova_brand_oinfo = {
    9, EM_386, "Kestova", nullptr, "/usr/libexec/ld-elf.so.1", &elf32_kestova_sysvec,
    nullptr,
};
}

static struct brandinfo *elf32_brand_list[MAX_BRANDS];

extern "C" int elf32_insert_brand_entry(struct brandinfo *entry)
{
	for (auto &slot : elf32_brand_list) {
		if (slot == nullptr) {
			slot = entry;
			return 0;
		}
	}
	return -1;
}

extern "C" int elf32_remove_brand_entry(struct brandinfo *entry)
{
	for (auto &slot : elf32_brand_list) {
		if (slot == entry) {
			slot = nullptr;
			return 0;
		}
	}
	return -1;
}

extern "C" int elf32_brand_inuse(struct brandinfo *entry)
{
	struct proc *p;
	int rval = 0;

	sx_slock(&allproc_lock);
	LIST_FOREACH(p, &allproc, p_list) {
		if (p->p_sysent == entry->sysvec) {
			rval = 1;
			break;
		}
	}
	sx_sunlock(&allproc_lock);
	return rval;
}

extern "C" struct brandinfo *elf32_get_brandinfo(const Elf32_Ehdr *hdr,
						 const char *interp)
{
	for (struct brandinfo *bi : elf32_brand_list) {
		if (bi == nullptr || bi->machine != hdr->e_machine)
			continue;
		if (hdr->e_ident[EI_OSABI] == bi->brand)
			return bi;
		if (bi->compat_3_brand != nullptr &&
		    strncmp((const char *)&hdr->e_ident[EI_ABIVERSION],
			    bi->compat_3_brand, strlen(bi->compat_3_brand)) == 0)
			return bi;
	}
	if (interp != nullptr) {
		for (struct brandinfo *bi : elf32_brand_list) {
			if (bi == nullptr || bi->machine != hdr->e_machine)
				continue;
			if (bi->interp_path != nullptr && strcmp(interp, bi->interp_path) == 0)
				return bi;
		}
	}
	for (struct brandinfo *bi : elf32_brand_list) {
		if (bi == nullptr || bi->machine != hdr->e_machine)
			continue;
		if (bi->brand == elf32_fallback_brand)
			return bi;
	}
	return nullptr;
}

extern "C" int elf32_check_header(const Elf32_Ehdr *hdr)
{
	if (hdr->e_ident[0] != 0x7f || hdr->e_ident[1] != 'E' ||
	    hdr->e_ident[2] != 'L' || hdr->e_ident[3] != 'F' ||
	    hdr->e_ident[EI_CLASS] != ELFCLASS32 ||
	    hdr->e_ident[EI_DATA] != ELFDATA2LSB ||
	    hdr->e_ident[EI_VERSION] != EV_CURRENT)
		return ENOEXEC;
	bool machine_known = false;
	for (struct brandinfo *bi : elf32_brand_list)
		if (bi != nullptr && bi->machine == hdr->e_machine)
			machine_known = true;
	if (!machine_known)
		return ENOEXEC;
	if (hdr->e_version != EV_CURRENT || hdr->e_phentsize != sizeof(Elf32_Phdr))
		return ENOEXEC;
	return 0;
}

// Every bound is computed in 64 bits so that a huge offset cannot wrap
// back into the page; the interpreter path must end with a NUL inside the
// bytes the header gives it.
extern "C" int elf32_check_phdrs(const Elf32_Ehdr *hdr, const char **interp)
{
	*interp = nullptr;
	if ((uint64_t)hdr->e_phoff > PAGE_SIZE ||
	    (uint64_t)hdr->e_phoff + (uint64_t)hdr->e_phentsize * hdr->e_phnum > PAGE_SIZE)
		return ENOEXEC;
	auto *phdr = (const Elf32_Phdr *)((const char *)hdr + hdr->e_phoff);
	for (int i = 0; i < hdr->e_phnum; i++) {
		if (phdr[i].p_type != PT_INTERP)
			continue;
		if (phdr[i].p_filesz > MAXPATHLEN || phdr[i].p_filesz == 0 ||
		    (uint64_t)phdr[i].p_offset + phdr[i].p_filesz > PAGE_SIZE)
			return ENOEXEC;
		const char *path = (const char *)hdr + phdr[i].p_offset;
		uint32_t n = 0;
		while (n < phdr[i].p_filesz && path[n] != '\0')
			n++;
		if (n == phdr[i].p_filesz)
			return ENOEXEC;
		*interp = path;
		break;
	}
	return 0;
}

extern "C" int elf32_check_segment(uint32_t vaddr, uint32_t memsz)
{
	if ((uint64_t)vaddr + memsz > VM_MAXUSER)
		return ENOEXEC;
	return 0;
}

// ---- Loading -----------------------------------------------------------

// Anonymous pages over [start, end) wherever nothing is mapped yet: two
// segments may share a page.
static int elf32_map_anon(vm_map_t map, vm_offset_t start, vm_offset_t end)
{
	vm_offset_t a = start;
	while (a < end) {
		vm_map_entry_t entry;
		vm_offset_t run_end;
		vm_map_lock_read(map);
		bool mapped = vm_map_lookup_entry(map, a, &entry);
		if (mapped) {
			run_end = entry->end < end ? entry->end : end;
		} else {
			vm_map_entry_t next = entry->next;
			run_end = end;
			if (next != &map->header && next->start < end)
				run_end = next->start;
		}
		vm_map_unlock_read(map);
		if (!mapped) {
			vm_offset_t addr = a;
			if (vm_map_find(map, nullptr, 0, &addr, run_end - a, 0, VM_PROT_ALL,
					VM_PROT_ALL, 0) != 0)
				return EINVAL;
		}
		a = run_end;
	}
	return 0;
}

// A segment whose file offset and address agree within a page, on a file
// with a VM object, maps its file pages copy-on-write from that object;
// the map's reference keeps the file marked as program text while the
// image runs. The rest is anonymous: the file's last partial page copied
// in, then zeros. Returns -1 when the segment must be copied
// instead (no object, offsets that disagree, a first page an earlier
// segment mapped).
static int elf32_map_section(vm_map_t map, struct vnode *vp, uint32_t offset,
			     uint32_t vmaddr, uint32_t filsz,
			     int prot, size_t pagesize, vm_offset_t start, vm_offset_t end)
{
	struct thread *td = curthread;
	vm_object_t object = vp->v_object;
	if (object == nullptr || offset % pagesize != vmaddr % pagesize)
		return -1;
	uint64_t file_start = offset & ~(uint64_t)(pagesize - 1);
	uint64_t file_end = (uint64_t)offset + filsz;
	uint64_t trunc_end = file_end & ~(uint64_t)(pagesize - 1);
	// Only whole pages come from the file: a last partial page may be
	// the next segment's first, which must not show the file past this
	// segment's end.
	vm_size_t map_len = (vm_size_t)(trunc_end - file_start);
	if (map_len != 0) {
		// Read-only pages equal the file's: a core leaves them out.
		int cow = MI_COPY_ON_WRITE |
			  ((prot & VM_PROT_WRITE) ? 0 : MI_DISABLE_COREDUMP);
		vm_object_reference(object);
		vm_map_lock(map);
		int rv = vm_map_insert(map, object, file_start, start, start + map_len,
				       (vm_prot_t)prot, VM_PROT_ALL, cow);
		vm_map_unlock(map);
		if (rv != 0) {
			vm_object_deallocate(object);
			return EINVAL;
		}
	}
	vm_offset_t zstart = start + map_len;
	if (zstart < end && elf32_map_anon(map, zstart, end) != 0)
		return EINVAL;
	if (file_end != trunc_end) {
		int resid = 0;
		int error = vn_rdwr(UIO_READ, vp, (void *)(uintptr_t)zstart,
				    (int)(file_end - trunc_end), (int64_t)trunc_end,
				    UIO_USERSPACE, IO_NODELOCKED, td->td_ucred, NOCRED,
				    &resid, td);
		if (error != 0)
			return error;
		if (resid != 0)
			return EIO;
	}
	if (zstart < end && vm_map_protect(map, zstart, end, (vm_prot_t)prot, 0) != 0)
		return EINVAL;
	return 0;
}

// The access of the page at va an earlier segment mapped, 0 for none.
static vm_prot_t mapped_prot(vm_map_t map, vm_offset_t va)
{
	vm_map_entry_t entry;
	vm_prot_t prot = 0;
	vm_map_lock_read(map);
	if (vm_map_lookup_entry(map, va, &entry))
		prot = entry->prot;
	vm_map_unlock_read(map);
	return prot;
}

// Otherwise a segment is made of anonymous pages filled from the file
// through the file system: the bytes a mapping would show, with the
// zero-fill part zero.
static int load_section_pages(struct vmspace *vmspace, struct vnode *vp,
			      int64_t filesize, uint32_t offset, uint32_t vmaddr,
			      uint32_t memsz, uint32_t filsz, int prot,
			      size_t pagesize)
{
	struct thread *td = curthread;

	if ((uint64_t)offset + filsz > (uint64_t)filesize || filsz > memsz) {
		uprintf("elf_load_section: truncated ELF file\n");
		return ENOEXEC;
	}
	if (elf32_check_segment(vmaddr, memsz) != 0)
		return ENOEXEC;
	if (memsz == 0)
		return 0;
	vm_offset_t start = vmaddr & ~(vm_offset_t)(pagesize - 1);
	vm_offset_t end = ((vm_offset_t)vmaddr + memsz + pagesize - 1) &
			  ~(vm_offset_t)(pagesize - 1);
	vm_map_t map = &vmspace->map;
	// A first page an earlier segment mapped keeps that one's access
	// too; asked before this segment maps its own (all access, for the
	// filling), or every first page would stay writable.
	vm_prot_t earlier = mapped_prot(map, start);
	if (earlier == 0) {
		int error = elf32_map_section(map, vp, offset, vmaddr, filsz, prot,
					      pagesize, start, end);
		if (error != -1)
			return error;
	}
	if (elf32_map_anon(map, start, end) != 0)
		return EINVAL;
	// The shared page is filled through its user address too.
	if (earlier != 0 && filsz != 0 &&
	    vm_map_protect(map, start, start + pagesize,
			   earlier | VM_PROT_READ | VM_PROT_WRITE, 0) != 0)
		return EINVAL;
	if (filsz != 0) {
		int resid = 0;
		int error = vn_rdwr(UIO_READ, vp, (void *)(uintptr_t)vmaddr, (int)filsz,
				    offset, UIO_USERSPACE, IO_NODELOCKED, td->td_ucred,
				    NOCRED, &resid, td);
		if (error != 0)
			return error;
		if (resid != 0)
			return EIO;
	}
	vm_prot_t headprot = (vm_prot_t)prot | earlier;
	if (vm_map_protect(map, start, start + pagesize, headprot, 0) != 0 ||
	    (end > start + pagesize &&
	     vm_map_protect(map, start + pagesize, end, (vm_prot_t)prot, 0) != 0))
		return EINVAL;
	return 0;
}

// A segment without write access holds the file's bytes: cores leave its
// pages out, however they were made. A first page shared with an earlier
// segment belongs to that one, and goes back into cores once a writable
// segment fills it.
extern "C" int elf32_load_section(struct vmspace *vmspace, struct vnode *vp,
				  int64_t filesize, uint32_t offset, uint32_t vmaddr,
				  uint32_t memsz, uint32_t filsz, int prot,
				  size_t pagesize)
{
	vm_map_t map = &vmspace->map;
	vm_offset_t start = vmaddr & ~(vm_offset_t)(pagesize - 1);
	vm_prot_t earlier = memsz != 0 ? mapped_prot(map, start) : 0;
	int error = load_section_pages(vmspace, vp, filesize, offset, vmaddr, memsz, filsz,
				       prot, pagesize);
	if (error != 0 || memsz == 0)
		return error;
	vm_offset_t end = ((vm_offset_t)vmaddr + memsz + pagesize - 1) &
			  ~(vm_offset_t)(pagesize - 1);
	vm_offset_t own = earlier != 0 ? start + pagesize : start;
	if ((prot & VM_PROT_WRITE) == 0) {
		if (own < end)
			vm_map_madvise(map, own, end, MADV_NOCORE);
	} else if (earlier != 0) {
		vm_map_madvise(map, start, start + pagesize, MADV_CORE);
	}
	return 0;
}

static vm_prot_t elf32_prot(uint32_t flags)
{
	vm_prot_t prot = 0;
	if (flags & PF_X)
		prot |= VM_PROT_EXECUTE;
	if (flags & PF_W)
		prot |= VM_PROT_WRITE;
	if (flags & PF_R)
		prot |= VM_PROT_READ;
	return prot;
}

// Whether an interpreter's load segments fit the limits the program's own
// are held to: its text (the segment holding its entry) under the text
// limit, the rest under the data limit, and both with the program's
// segments (prog_size) under the address-space limit.
static bool elf32_interp_fits(struct proc *p, const Elf32_Ehdr *hdr, const Elf32_Phdr *phdr,
			      u_long rbase, u_long prog_size)
{
	u_long text = 0, data = 0;
	for (int i = 0; i < hdr->e_phnum; i++) {
		if (phdr[i].p_type != PT_LOAD)
			continue;
		u_long start = trunc_page(rbase + phdr[i].p_vaddr);
		u_long size = round_page(rbase + phdr[i].p_vaddr + phdr[i].p_memsz) - start;
		if (hdr->e_entry >= phdr[i].p_vaddr &&
		    hdr->e_entry - phdr[i].p_vaddr < phdr[i].p_memsz)
			text += size;
		else
			data += size;
	}
	PROC_LOCK(p);
	bool fits = text <= maxtsiz && data <= lim_cur(p, RLIMIT_DATA) &&
		    (uint64_t)prog_size + text + data <= (uint64_t)lim_cur(p, RLIMIT_VMEM);
	PROC_UNLOCK(p);
	return fits;
}

static int elf32_load_file(struct proc *p, const char *file, u_long *addr,
			   u_long *entry, size_t pagesize, u_long prog_size)
{
	struct thread *td = curthread;
	struct {
		struct nameidata nd;
		struct vattr attr;
		struct image_params image_params;
	} *tempdata;

	if (p != td->td_proc)
		panic("elf_load_file - thread");
	tempdata = (decltype(tempdata))malloc(sizeof(*tempdata), M_TEMP,
					      M_WAITOK | M_ZERO);
	struct nameidata *nd = &tempdata->nd;
	struct image_params *imgp = &tempdata->image_params;
	imgp->proc = p;
	imgp->attr = &tempdata->attr;

	NDINIT(nd, NAMEI_LOOKUP, LOCKRESULT | FOLLOWLINK, UIO_SYSSPACE, file, td);
	int error = namei(nd);
	if (error != 0) {
		free(tempdata, M_TEMP);
		return error;
	}
	NDFREE(nd, NDFREE_ONLY_PATHBUF);
	imgp->vp = nd->ni_vp;

	error = exec_check_permissions(imgp);
	if (error == 0)
		error = exec_map_first_page(imgp);
	if (error == 0) {
		imgp->vp->v_vflag |= VV_TEXT;
		auto *hdr = (const Elf32_Ehdr *)imgp->image_header;
		u_long rbase = 0;
		error = elf32_check_header(hdr);
		if (error == 0) {
			if (hdr->e_type == ET_DYN)
				rbase = *addr;
			else if (hdr->e_type != ET_EXEC)
				error = ENOEXEC;
		}
		if (error == 0 &&
		    ((uint64_t)hdr->e_phoff + (uint64_t)hdr->e_phentsize * hdr->e_phnum >
		     PAGE_SIZE))
			error = ENOEXEC;
		auto *phdr = (const Elf32_Phdr *)(imgp->image_header +
						  (error == 0 ? hdr->e_phoff : 0));
		int numsegs = 0;
		for (int i = 0; error == 0 && i < hdr->e_phnum; i++) {
			if (phdr[i].p_type != PT_LOAD)
				continue;
			if (elf32_check_segment((uint32_t)(rbase + phdr[i].p_vaddr),
						phdr[i].p_memsz) != 0 ||
			    rbase + phdr[i].p_vaddr < rbase)
				error = ENOEXEC;
		}
		// Checked whole before the first segment is mapped, as the
		// program's are.
		if (error == 0 && !elf32_interp_fits(p, hdr, phdr, rbase, prog_size))
			error = ENOMEM;
		for (int i = 0; error == 0 && i < hdr->e_phnum; i++) {
			if (phdr[i].p_type != PT_LOAD)
				continue;
			error = elf32_load_section(p->p_vmspace, imgp->vp,
						   imgp->attr->va_size, phdr[i].p_offset,
						   (uint32_t)(rbase + phdr[i].p_vaddr),
						   phdr[i].p_memsz, phdr[i].p_filesz,
						   elf32_prot(phdr[i].p_flags), pagesize);
			if (error != 0)
				break;
			if (numsegs++ == 0)
				*addr = trunc_page(rbase + phdr[i].p_vaddr);
		}
		if (error == 0)
			*entry = rbase + hdr->e_entry;
	}
	exec_unmap_first_page(imgp);
	vput(imgp->vp);
	free(tempdata, M_TEMP);
	return error;
}

extern "C" int exec_elf32_imgact(struct image_params *imgp)
{
	auto *hdr = (const Elf32_Ehdr *)imgp->image_header;
	struct thread *td = curthread;
	struct proc *p = imgp->proc;
	const char *interp = nullptr;
	const char *path = nullptr;
	int error;

	if (elf32_check_header(hdr) != 0 ||
	    (hdr->e_type != ET_EXEC && hdr->e_type != ET_DYN))
		return -1;
	error = elf32_check_phdrs(hdr, &interp);
	if (error != 0)
		return error;
	// Past the end of a truncated file the first page reads as zeros,
	// which would pass for program headers.
	if (imgp->attr != nullptr &&
	    (uint64_t)hdr->e_phoff + (uint64_t)hdr->e_phentsize * hdr->e_phnum >
		(uint64_t)imgp->attr->va_size)
		return ENOEXEC;
	auto *phdr = (const Elf32_Phdr *)(imgp->image_header + hdr->e_phoff);
	// A segment ending past user memory (or wrapping) is refused while
	// the old image can still take the error.
	for (int i = 0; i < hdr->e_phnum; i++)
		if (phdr[i].p_type == PT_LOAD &&
		    elf32_check_segment(phdr[i].p_vaddr, phdr[i].p_memsz) != 0)
			return ENOEXEC;
	// So is one whose file bytes the file lacks, or more file bytes than
	// the segment holds: found later they could only kill the process.
	for (int i = 0; imgp->attr != nullptr && i < hdr->e_phnum; i++)
		if (phdr[i].p_type == PT_LOAD &&
		    (phdr[i].p_filesz > phdr[i].p_memsz ||
			(uint64_t)phdr[i].p_offset + phdr[i].p_filesz >
			    (uint64_t)imgp->attr->va_size)) {
			uprintf("elf_load_section: truncated ELF file\n");
			return ENOEXEC;
		}

	struct brandinfo *brand_info = elf32_get_brandinfo(hdr, interp);
	if (brand_info == nullptr) {
		uprintf("ELF binary type \"%u\" not known.\n", hdr->e_ident[EI_OSABI]);
		return ENOEXEC;
	}
	if (hdr->e_type == ET_DYN && brand_info->brand != 3)
		return ENOEXEC;
	struct sysentvec *sv = brand_info->sysvec;
	if (interp != nullptr && brand_info->interp_newpath != nullptr)
		interp = brand_info->interp_newpath;

	// The path stays in the kernel copy of the first page throughout.
	if (interp != nullptr)
		path = interp;

	VOP_UNLOCK(imgp->vp, 0, td);
	error = exec_new_vmspace(imgp, sv);
	vn_lock(imgp->vp, LK_EXCLUSIVE | LK_RETRY, td);
	if (error != 0)
		goto out;
	{
		struct vmspace *vmspace = p->p_vmspace;
		u_long text_size = 0, data_size = 0, total_size = 0;
		u_long text_addr = 0, data_addr = 0, seg_size, seg_addr;
		u_long phdr_addr = 0, entry = 0;

		for (int i = 0; i < hdr->e_phnum; i++) {
			switch (phdr[i].p_type) {
			case PT_LOAD:
				error = elf32_load_section(vmspace, imgp->vp,
							   imgp->attr->va_size,
							   phdr[i].p_offset, phdr[i].p_vaddr,
							   phdr[i].p_memsz, phdr[i].p_filesz,
							   elf32_prot(phdr[i].p_flags),
							   (size_t)sv->sv_pagesize);
				if (error != 0)
					goto out;
				if (phdr[i].p_offset == 0 &&
				    (uint64_t)hdr->e_phoff +
					    (uint64_t)hdr->e_phnum * hdr->e_phentsize <=
					phdr[i].p_filesz)
					phdr_addr = hdr->e_phoff + phdr[i].p_vaddr;
				seg_addr = trunc_page(phdr[i].p_vaddr);
				seg_size = round_page((u_long)phdr[i].p_memsz + phdr[i].p_vaddr -
						      seg_addr);
				if (hdr->e_entry >= phdr[i].p_vaddr &&
				    hdr->e_entry < phdr[i].p_vaddr + phdr[i].p_memsz) {
					text_size = seg_size;
					text_addr = seg_addr;
					entry = hdr->e_entry;
				} else {
					data_size = seg_size;
					data_addr = seg_addr;
				}
				total_size += seg_size;
				break;
			case PT_PHDR:
				phdr_addr = phdr[i].p_vaddr;
				break;
			default:
				break;
			}
		}
		if (data_addr == 0 && data_size == 0) {
			data_addr = text_addr;
			data_size = text_size;
		}

		PROC_LOCK(p);
		if (data_size > lim_cur(p, RLIMIT_DATA) || text_size > maxtsiz ||
		    total_size > lim_cur(p, RLIMIT_VMEM)) {
			PROC_UNLOCK(p);
			error = ENOMEM;
			goto out;
		}
		vmspace->text = pages_of(text_size);
		vmspace->text_start = text_addr;
		vmspace->data = pages_of(data_size);
		vmspace->data_start = data_addr;
		u_long addr = round_page(data_addr + lim_max(p, RLIMIT_DATA));
		PROC_UNLOCK(p);

		imgp->entry_addr = entry;
		p->p_sysent = sv;

		if (path != nullptr) {
			VOP_UNLOCK(imgp->vp, 0, td);
			error = ENOENT;
			if (brand_info->emul_path != nullptr && brand_info->emul_path[0] != 0) {
				char *tpath = (char *)malloc(MAXPATHLEN, M_TEMP, M_WAITOK);
				snprintf(tpath, MAXPATHLEN, "%s%s", brand_info->emul_path, path);
				error = elf32_load_file(p, tpath, &addr, &imgp->entry_addr,
							(size_t)sv->sv_pagesize, total_size);
				free(tpath, M_TEMP);
			}
			if (error != 0)
				error = elf32_load_file(p, path, &addr, &imgp->entry_addr,
							(size_t)sv->sv_pagesize, total_size);
			vn_lock(imgp->vp, LK_EXCLUSIVE | LK_RETRY, td);
			if (error != 0) {
				uprintf("ELF interpreter %s not found\n", path);
				goto out;
			}
		}

		auto *elf_auxargs = (struct elf32_auxargs *)malloc(
		    sizeof(struct elf32_auxargs), M_TEMP, M_WAITOK);
		elf_auxargs->execfd = -1;
		elf_auxargs->phdr = (uint32_t)phdr_addr;
		elf_auxargs->phent = hdr->e_phentsize;
		elf_auxargs->phnum = hdr->e_phnum;
		elf_auxargs->pagesz = PAGE_SIZE;
		elf_auxargs->base = (uint32_t)addr;
		elf_auxargs->flags = 0;
		elf_auxargs->entry = (uint32_t)entry;
		elf_auxargs->trace = elf32_trace;
		imgp->auxargs = elf_auxargs;
		imgp->interpreted = 0;
	}
out:
	return error;
}

extern "C" int elf32_kestova_fixup(register_t **stack_base, struct image_params *imgp)
{
	auto *args = (struct elf32_auxargs *)imgp->auxargs;
	register_t *base = *stack_base;
	register_t *pos = base + (imgp->args->argc + imgp->args->envc + 2);

	auto put = [&pos](int type, uint32_t val) {
		suword(pos++, type);
		suword(pos++, (long)val);
	};
	if (args->trace)
		put(AT_DEBUG, 1);
	if (args->execfd != -1)
		put(AT_EXECFD, (uint32_t)args->execfd);
	put(AT_PHDR, args->phdr);
	put(AT_PHENT, args->phent);
	put(AT_PHNUM, args->phnum);
	put(AT_PAGESZ, args->pagesz);
	put(AT_FLAGS, args->flags);
	put(AT_ENTRY, args->entry);
	put(AT_BASE, args->base);
	put(AT_NULL, 0);

	free(imgp->auxargs, M_TEMP);
	imgp->auxargs = nullptr;
	base--;
	suword(base, imgp->args->argc);
	*stack_base = base;
	return 0;
}

// ---- Registration ------------------------------------------------------

static const struct execsw elf32_execsw = {exec_elf32_imgact, "ELF32"};

static int elf32_modevent(module_t, int type, void *data)
{
	auto *es = (const struct execsw *)data;
	int error = 0;
	switch (type) {
	case MOD_LOAD:
		error = exec_register(es);
		if (error != 0)
			printf("elf32register failed\n");
		break;
	case MOD_UNLOAD:
		error = exec_unregister(es);
		if (error != 0)
			printf("elf32 unregister failed\n");
		break;
	default:
		error = EOPNOTSUPP;
		break;
	}
	return error;
}
static moduledata_t elf32_mod = {"elf32", elf32_modevent, (void *)&elf32_execsw};
DECLARE_MODULE(elf32, elf32_mod, SI_SUB_EXEC, SI_ORDER_MIDDLE); // before "#!"

static void elf32_insert_brands(void *)
{
	elf32_insert_brand_entry(&kestova_brand_info);
	elf32_insert_brand_entry(&kestova_brand_oinfo);
	// A fallback naming no brand would leave every unbranded program,
	// init first, unexecutable.
	for (struct brandinfo *bi : elf32_brand_list)
		if (bi != nullptr && bi->brand == elf32_fallback_brand)
			return;
	printf("WARNING: kern.elf32.fallback_brand=%d names no brand, %d kept\n",
	       elf32_fallback_brand, kestova_brand_info.brand);
	elf32_fallback_brand = kestova_brand_info.brand;
}
SYSINIT(elf32, SI_SUB_EXEC, SI_ORDER_ANY, elf32_insert_brands, nullptr);

// ---- Core files -------------------------------------------------------------

#include "i386/include/reg.h"

#define ET_CORE 4
#define PT_NOTE 4
#define ELFOSABI_KESTOVA 9
#define NT_PRSTATUS 1
#define NT_FPREGSET 2
#define NT_PRPSINFO 3
#define CORE_NOTE_NAME "Kestova"

struct prstatus {
	int32_t pr_version;     // 1
	uint32_t pr_statussz;   // 104
	uint32_t pr_gregsetsz;  // 76
	uint32_t pr_fpregsetsz; // 176
	int32_t pr_osreldate;
	int32_t pr_cursig;
	int32_t pr_pid;         // the thread id
	struct reg pr_reg;
};
static_assert(sizeof(struct prstatus) == 104);
static_assert(offsetof(struct prstatus, pr_reg) == 28);

struct prpsinfo {
	int32_t pr_version;     // 1
	uint32_t pr_psinfosz;   // 108
	char pr_fname[17];
	char pr_psargs[81];
	char pr_pad[2];
};
static_assert(sizeof(struct prpsinfo) == 108);
static_assert(offsetof(struct prpsinfo, pr_psargs) == 25);

struct elf_note_hdr {
	uint32_t n_namesz, n_descsz, n_type;
};

extern "C" {
int elf32_legacy_coredump;
void elf32_dump_thread(struct thread *td, void *dst, size_t *off); // elf_machdep.cc
}
SYSCTL_INT(_debug, OID_AUTO, elf32_legacy_coredump, CTLFLAG_RW, &elf32_legacy_coredump,
	   0, "");

namespace {
typedef void segment_cb(struct vm_map_entry *entry, void *closure);

struct seg_count {
	int count;
	size_t size;
};

struct phdr_fill {
	Elf32_Phdr *phdr;
	uint32_t offset;
};

inline size_t round4(size_t n) { return (n + 3) & ~(size_t)3; }

// Entries that go into a core: any protection (read and write both in
// the legacy rule), never no-core or sub-map entries, and never device
// memory; an entry without an object only when faults on it do nothing.
bool dumped_entry(const struct vm_map_entry *e)
{
	if (elf32_legacy_coredump) {
		if ((e->prot & (VM_PROT_READ | VM_PROT_WRITE)) != (VM_PROT_READ | VM_PROT_WRITE) &&
		    !(e->entry_flags & EF_CORE))
			return false;
	} else if (e->prot == 0) {
		return false;
	}
	if (e->entry_flags & (EF_NOCORE | EF_SUBMAP))
		return false;
	struct vm_object *obj = e->object.vm_object;
	if (obj == nullptr)
		return (e->entry_flags & EF_FAULT_NOP) != 0;
	while (obj->backing_object != nullptr)
		obj = obj->backing_object;
	return obj->type <= OBJTYPE_VNODE;
}

void each_writable_segment(struct thread *td, segment_cb *cb, void *closure)
{
	struct vm_map *map = &td->td_proc->p_vmspace->map;

	for (struct vm_map_entry *e = map->header.next; e != &map->header; e = e->next) {
		if (dumped_entry(e))
			cb(e, closure);
	}
}

void cb_size_segment(struct vm_map_entry *e, void *closure)
{
	auto c = static_cast<struct seg_count *>(closure);
	c->count++;
	c->size += e->end - e->start;
}

void cb_put_phdr(struct vm_map_entry *e, void *closure)
{
	auto f = static_cast<struct phdr_fill *>(closure);
	Elf32_Phdr *ph = f->phdr++;

	ph->p_type = PT_LOAD;
	ph->p_offset = f->offset;
	ph->p_vaddr = (uint32_t)e->start;
	ph->p_paddr = 0;
	ph->p_filesz = ph->p_memsz = (uint32_t)(e->end - e->start);
	ph->p_flags = ((e->prot & VM_PROT_READ) ? PF_R : 0) |
		      ((e->prot & VM_PROT_WRITE) ? PF_W : 0) |
		      ((e->prot & VM_PROT_EXECUTE) ? PF_X : 0);
	ph->p_align = PAGE_SIZE;
	f->offset += ph->p_filesz;
}

// dst null: a dry run that only counts.
void elf32_putnote(void *dst, size_t *off, const char *name, int type,
		   const void *desc, size_t descsz)
{
	struct elf_note_hdr nh = {(uint32_t)strlen(name) + 1, (uint32_t)descsz, (uint32_t)type};
	if (dst != nullptr) {
		char *p = (char *)dst + *off;
		memcpy(p, &nh, sizeof(nh));
		memcpy(p + sizeof(nh), name, nh.n_namesz);
		memcpy(p + sizeof(nh) + round4(nh.n_namesz), desc, descsz);
	}
	*off += sizeof(nh) + round4(nh.n_namesz) + round4(descsz);
}

void put_thread_notes(void *dst, size_t *off, struct thread *td)
{
	struct prstatus st;
	struct fpreg fp;

	memset(&st, 0, sizeof(st));
	memset(&fp, 0, sizeof(fp));
	if (dst != nullptr) {
		st.pr_version = 1;
		st.pr_statussz = sizeof(st);
		st.pr_gregsetsz = sizeof(struct reg);
		st.pr_fpregsetsz = sizeof(struct fpreg);
		st.pr_osreldate = osreldate;
		st.pr_cursig = td->td_proc->p_sig;
		st.pr_pid = td->td_tid;
		(void)fill_regs(td, &st.pr_reg);
		(void)fill_fpregs(td, &fp);
	}
	elf32_putnote(dst, off, CORE_NOTE_NAME, NT_PRSTATUS, &st, sizeof(st));
	elf32_putnote(dst, off, CORE_NOTE_NAME, NT_FPREGSET, &fp, sizeof(fp));
	elf32_dump_thread(td, dst, off);
}

// The ELF header, the program headers and the notes; the returned size
// is rounded up to a page. dst null: a dry run.
size_t elf32_puthdr(struct thread *td, void *dst, int numsegs)
{
	struct proc *p = td->td_proc;
	size_t off = sizeof(Elf32_Ehdr) + (size_t)(numsegs + 1) * sizeof(Elf32_Phdr);
	size_t noteoff = off;
	struct prpsinfo ps;
	struct thread *t;

	memset(&ps, 0, sizeof(ps));
	ps.pr_version = 1;
	ps.pr_psinfosz = sizeof(ps);
	strlcpy(ps.pr_fname, p->p_comm, sizeof(ps.pr_fname));
	strlcpy(ps.pr_psargs, p->p_comm, sizeof(ps.pr_psargs));
	elf32_putnote(dst, &off, CORE_NOTE_NAME, NT_PRPSINFO, &ps, sizeof(ps));
	put_thread_notes(dst, &off, td);
	FOREACH_THREAD_IN_PROC(p, t) {
		if (t != td)
			put_thread_notes(dst, &off, t);
	}
	size_t notesz = off - noteoff;
	off = (off + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
	if (dst == nullptr)
		return off;

	auto eh = static_cast<Elf32_Ehdr *>(dst);
	eh->e_ident[0] = 0x7f;
	eh->e_ident[1] = 'E';
	eh->e_ident[2] = 'L';
	eh->e_ident[3] = 'F';
	eh->e_ident[EI_CLASS] = ELFCLASS32;
	eh->e_ident[EI_DATA] = ELFDATA2LSB;
	eh->e_ident[EI_VERSION] = EV_CURRENT;
	eh->e_ident[EI_OSABI] = ELFOSABI_KESTOVA;
	eh->e_type = ET_CORE;
	eh->e_machine = EM_386;
	eh->e_version = EV_CURRENT;
	eh->e_phoff = sizeof(Elf32_Ehdr);
	eh->e_ehsize = sizeof(Elf32_Ehdr);
	eh->e_phentsize = sizeof(Elf32_Phdr);
	eh->e_phnum = (uint16_t)(numsegs + 1);
	eh->e_shentsize = 40;

	auto ph = reinterpret_cast<Elf32_Phdr *>(eh + 1);
	ph->p_type = PT_NOTE;
	ph->p_offset = (uint32_t)noteoff;
	ph->p_filesz = (uint32_t)notesz;
	struct phdr_fill fill = {ph + 1, (uint32_t)off};
	each_writable_segment(td, cb_put_phdr, &fill);
	return off;
}

int core_output(struct thread *td, struct vnode *vp, void *base, size_t len,
		off_t offset, enum uio_seg seg)
{
	return vn_rdwr_inchunks(UIO_WRITE, vp, base, len, offset, seg,
				IO_UNIT | IO_DIRECT, td->td_ucred, NOCRED, nullptr, td);
}

// The ELF header, program headers and notes, built in hdr and written at
// the start of the file.
int elf32_corehdr(struct thread *td, struct vnode *vp, void *hdr, size_t hdrsize, int numsegs)
{
	(void)elf32_puthdr(td, hdr, numsegs);
	return core_output(td, vp, hdr, hdrsize, 0, UIO_SYSSPACE);
}
} // namespace

extern "C" {

int elf32_coredump(struct thread *td, void *vpp, off_t limit)
{
	auto vp = static_cast<struct vnode *>(vpp);
	struct seg_count seginfo = {0, 0};
	int error;

	each_writable_segment(td, cb_size_segment, &seginfo);
	size_t hdrsize = elf32_puthdr(td, nullptr, seginfo.count);
	if ((off_t)(hdrsize + seginfo.size) >= limit)
		return EFAULT;
	void *hdr = malloc(hdrsize, M_TEMP, M_WAITOK | M_ZERO);
	error = elf32_corehdr(td, vp, hdr, hdrsize, seginfo.count);
	auto ph = reinterpret_cast<Elf32_Phdr *>(static_cast<Elf32_Ehdr *>(hdr) + 1) + 1;
	for (int i = 0; error == 0 && i < seginfo.count; i++, ph++)
		error = core_output(td, vp, (void *)(uintptr_t)ph->p_vaddr, ph->p_filesz,
				    ph->p_offset, UIO_USERSPACE);
	if (error != 0)
		kern_log(LOG_WARNING, "Failed to write core file for process %s (error %d)\n",
			 td->td_proc->p_comm, error);
	free(hdr, M_TEMP);
	return error;
}

} // extern "C"
