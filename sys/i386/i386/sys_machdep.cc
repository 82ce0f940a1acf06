// sysarch: the machine-specific operations of user programs. A process may
// have a user LDT of its own (GDT slot 11), made on its first write from
// the 17 default entries and grown in 512-entry blocks; a thread may have
// a private TSS (GDT slot 9) whose I/O permission bitmap grants it ports.
// The %fs and %gs bases of thread-local storage live in the pcb and GDT
// slots 2 and 3.
//
// Soundness rules: LDT start and count are signed user values, so every
// get, set and free checks them from below as well as above (0 <= start,
// 1 <= count <= 8192, start + count <= 8192; start -1, "any free entry",
// only with count 1); the I/O permission range is checked without 32-bit
// wrap-around (start <= 65536 and length <= 65536 - start).

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/frame.h"
#include "i386/include/md_var.h"
#include "i386/include/pcb.h"
#include "i386/include/pcb_ext.h"
#include "i386/include/segments.h"
#include "i386/include/sysarch.h"
#include "vm/vm.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"

// sysarch() copies the user's argument block in, dispatches on the operation and lets the LDT and
// I/O permission routines work on kernel copies. LDT writes go through i386_set_ldt, which checks
// the descriptors, has i386_ldt_grow make the table large enough and stores them under sched_lock.
// That spin lock guards a process's md_ldt record and the GDT slot describing it; memory is
// allocated and freed with it released, so the growing code reads md_ldt again after taking it
// back. I/O permission changes build the thread's private TSS on first use and then edit its
// bitmap.
MALLOC_DECLARE(M_SUBPROC);

extern "C" {
int ldt_warnings;
}

static_assert(sizeof(union descriptor) == 8);
static_assert(NLDT == 17);

// A private TSS extension: descriptor, TSS, then from 0xfd0 the vm86
// interrupt redirection map and at 0xff0 the I/O bitmap, ending in ones.
#define EXT_SIZE ((IOPAGES + 1) * PAGE_SIZE)
#define EXT_IOMAP_OFF (PAGE_SIZE - 16)
#define EXT_INTMAP_OFF (EXT_IOMAP_OFF - 32)
static_assert(EXT_SIZE == 12288);
static_assert(EXT_IOMAP_OFF == 0xff0 && EXT_INTMAP_OFF == 0xfd0);
// 65536 ports take 8192 bytes; with the 32-byte redirection map and 16 closing bytes that is 8240
// bytes, or 2060 words. Starting at 0xfd0 (4048) they end at 12288, exactly the end of the
// extension.
static_assert((IOPERM_PORTS / 8 + 32 + 16) / 4 == 2060);

static bool ldt_range_ok(int start, int num, bool any_allowed)
{
	if (start == LDT_AUTO_ALLOC)
		return any_allowed && num == 1;
	// Subtracting from MAX_LD instead of adding start and num keeps the test from overflowing.
	// With 8192 entries, start 8191 passes with num 1 (8191 <= 8191) and fails with num 2 (8191 >
	// 8190).
	return start >= 0 && num >= 1 && num <= MAX_LD && start <= MAX_LD - num;
}

static struct thread *curthread_get(void) { return curthread; }

// Called with sched_lock held and md_ldt set. The GDT slot is written first because lldt reads the
// descriptor from it; after a table has moved, running this again is what makes the processor use
// the new base and limit.
extern "C" void set_user_ldt(struct mdproc *mdp)
{
	struct proc_ldt *pldt = mdp->md_ldt;
	gdt[GUSERLDT_SEL] = pldt->ldt_sd;
	lldt(GSEL(GUSERLDT_SEL, SEL_KPL));
	PCPU_SET(currentldt, GSEL(GUSERLDT_SEL, SEL_KPL));
}

// Returns the new record with sched_lock held, or none with it released.
extern "C" struct proc_ldt *user_ldt_alloc(struct mdproc *mdp, int len)
{
	// The allocations below may sleep, which is not allowed with a spin lock held. A caller that
	// held the lock must therefore treat whatever it read from md_ldt as stale.
	if (mtx_owned(&sched_lock))
		mtx_unlock_spin(&sched_lock);
	auto *new_ldt =
	    (struct proc_ldt *)malloc(sizeof(struct proc_ldt), M_SUBPROC, M_WAITOK);
	// Both the record and the local len take the rounded size, so 18 entries become one block of
	// 512.
	new_ldt->ldt_len = len = NEW_MAX_LD(len);
	new_ldt->ldt_base =
	    (caddr_t)kmem_alloc(kernel_map, len * sizeof(union descriptor));
	if (new_ldt->ldt_base == nullptr) {
		free(new_ldt, M_SUBPROC);
		return nullptr;
	}
	new_ldt->ldt_refcnt = 1;
	new_ldt->ldt_active = 0;

	mtx_lock_spin(&sched_lock);
	struct soft_segment_descriptor ssd = gdt_segs[GUSERLDT_SEL];
	ssd.ssd_base = (u_int)(uintptr_t)new_ldt->ldt_base;
	// A segment limit is the last valid byte offset, not the size: 512 entries of 8 bytes give
	// 4095.
	ssd.ssd_limit = len * sizeof(union descriptor) - 1;
	ssdtosd(&ssd, &new_ldt->ldt_sd);
	// Read only now, with the lock held, so the copy includes entries stored while the lock was
	// released.
	struct proc_ldt *pldt = mdp->md_ldt;
	if (pldt != nullptr) {
		// Copy no more than the old table holds; new_ldt->ldt_len keeps the full new size.
		if (len > pldt->ldt_len)
			len = pldt->ldt_len;
		memcpy(new_ldt->ldt_base, pldt->ldt_base,
		       len * sizeof(union descriptor));
	} else {
		memcpy(new_ldt->ldt_base, ldt, sizeof(ldt));
	}
	return new_ldt;
}

static void user_ldt_release(struct proc_ldt *pldt)
{
	kmem_free(kernel_map, (vm_offset_t)pldt->ldt_base,
		  pldt->ldt_len * sizeof(union descriptor));
	free(pldt, M_SUBPROC);
}

// Drops the process's reference to its table; the last holder frees the memory.
extern "C" void user_ldt_free(struct thread *td)
{
	struct mdproc *mdp = &td->td_proc->p_md;
	struct proc_ldt *pldt = mdp->md_ldt;
	if (pldt == nullptr)
		return;
	mtx_lock_spin(&sched_lock);
	// Only the running thread's table can be the one loaded here through td. The processor is
	// moved to the default LDT before the memory may go away.
	if (td == curthread_get()) {
		lldt(_default_ldt);
		PCPU_SET(currentldt, _default_ldt);
	}
	mdp->md_ldt = nullptr;
	// The count is decided under the lock, but the memory is released after it is dropped.
	bool last = --pldt->ldt_refcnt == 0;
	mtx_unlock_spin(&sched_lock);
	if (last)
		user_ldt_release(pldt);
}

// Makes the table hold at least len entries, creating it if needed; returns 0 with sched_lock
// released. A request beyond MAX_LD gives ENOMEM, which also ends the search loop in i386_set_ldt
// when a full table cannot grow.
extern "C" int i386_ldt_grow(struct thread *td, int len)
{
	struct mdproc *mdp = &td->td_proc->p_md;

	if (len > MAX_LD)
		return ENOMEM;
	// A private table holds the 17 defaults and at least one more entry, so a write to entries 3
	// and 4 asks for 18, not 5.
	if (len < NLDT + 1)
		len = NLDT + 1;
	struct proc_ldt *pldt = mdp->md_ldt;
	if (pldt != nullptr && len <= pldt->ldt_len)
		return 0;
	struct proc_ldt *new_ldt = user_ldt_alloc(mdp, len);
	if (new_ldt == nullptr)
		return ENOMEM;
	// user_ldt_alloc released the lock while allocating, so the earlier pointer cannot be relied
	// on.
	pldt = mdp->md_ldt;
	if (pldt != nullptr) {
		if (new_ldt->ldt_len <= pldt->ldt_len) {
			// Another thread grew it meanwhile.
			mtx_unlock_spin(&sched_lock);
			user_ldt_release(new_ldt);
			return 0;
		}
		// Every process sharing the record sees the growth.
		caddr_t old_base = pldt->ldt_base;
		int old_len = pldt->ldt_len;
		// The new table moves into the existing record, so other processes' pointers to it and its
		// reference count stay valid.
		pldt->ldt_sd = new_ldt->ldt_sd;
		pldt->ldt_base = new_ldt->ldt_base;
		pldt->ldt_len = new_ldt->ldt_len;
		// Reload before the old table is freed below, or the processor would go on reading
		// descriptors from released memory.
		set_user_ldt(mdp);
		mtx_unlock_spin(&sched_lock);
		kmem_free(kernel_map, (vm_offset_t)old_base,
			  old_len * sizeof(union descriptor));
		// Only the record is freed; its table now belongs to pldt.
		free(new_ldt, M_SUBPROC);
		return 0;
	}
	mdp->md_ldt = new_ldt;
	set_user_ldt(mdp);
	mtx_unlock_spin(&sched_lock);
	return 0;
}

// Copies out entries from the private table, or from the default one if the process has none, and
// returns their number.
extern "C" int i386_get_ldt(struct thread *td, struct i386_ldt_args *uap)
{
	struct proc_ldt *pldt = td->td_proc->p_md.md_ldt;
	union descriptor *table = ldt;
	int len = NLDT;

	if (!ldt_range_ok(uap->start, uap->num, false))
		return EINVAL;
	if (pldt != nullptr) {
		table = (union descriptor *)pldt->ldt_base;
		len = pldt->ldt_len;
	}
	// The count is cut to the table size before start is considered. With 17 entries, start 0 and
	// num 8192 returns 17, but start 5 and num 17 fails because only 12 remain.
	int num = uap->num < len ? uap->num : len;
	if (uap->start > len || num > len - uap->start)
		return EINVAL;
	int error = copyout(&table[uap->start], uap->descs,
			    num * sizeof(union descriptor));
	if (error == 0)
		td->td_retval[0] = num;
	return error;
}

// Does no checking of its own: the caller holds sched_lock, has validated the range and has grown
// the table to cover it.
extern "C" int i386_set_ldt_data(struct thread *td, int start, int num,
				 union descriptor *descs)
{
	struct proc_ldt *pldt = td->td_proc->p_md.md_ldt;
	memcpy(&((union descriptor *)pldt->ldt_base)[start], descs,
	       num * sizeof(union descriptor));
	return 0;
}

// Only descriptors that give user mode nothing it could not do anyway:
// no system descriptors or gates, no present segment of DPL 0-2.
static int ldt_check_descs(union descriptor *descs, int num)
{
	for (int i = 0; i < num; i++) {
		struct segment_descriptor *sd = &descs[i].sd;
		u_int type = sd->sd_type;
		// Type 0 marks a free entry; clearing the present bit keeps it unusable as a segment.
		if (type == SDT_SYSNULL) {
			sd->sd_p = 0;
		} else if (type < 16) {
			return EACCES;
		} else if (type < 28) {
			// Types 16 to 27 are data and non-conforming code; a non-present one is accepted with
			// any DPL.
			if (sd->sd_p && sd->sd_dpl != SEL_UPL)
				return EACCES;
		} else {
			// Conforming code segments must be both present and DPL 3.
			if (!sd->sd_p || sd->sd_dpl != SEL_UPL)
				return EACCES;
		}
	}
	return 0;
}

// A null descs frees entries, start -1 with num 1 picks a free entry, and anything else writes the
// given range. descs is a kernel copy, so what is checked is what gets installed.
extern "C" int i386_set_ldt(struct thread *td, struct i386_ldt_args *uap,
			    union descriptor *descs)
{
	struct mdproc *mdp = &td->td_proc->p_md;
	int error;

	if (descs == nullptr) {
		if (!ldt_range_ok(uap->start, uap->num, false))
			return EINVAL;
		mtx_lock_spin(&sched_lock);
		struct proc_ldt *pldt = mdp->md_ldt;
		if (pldt != nullptr && uap->start < pldt->ldt_len) {
			// Clamp to the end of the table: with 512 entries, start 500 and num 100 clears only
			// entries 500 to 511. A range wholly past the table, or no table, succeeds without
			// change.
			int end = pldt->ldt_len - uap->start < uap->num
				      ? pldt->ldt_len
				      : uap->start + uap->num;
			memset(&((union descriptor *)pldt->ldt_base)[uap->start], 0,
			       (end - uap->start) * sizeof(union descriptor));
		}
		mtx_unlock_spin(&sched_lock);
		td->td_retval[0] = 0;
		return 0;
	}

	bool any = uap->start == LDT_AUTO_ALLOC && uap->num == 1;
	if (!any) {
		ldt_warnings++;
		if (ldt_warnings <= 10) {
			printf("Warning: pid %d used static ldt allocation.\n",
			       td->td_proc->p_pid);
			printf("See the i386_set_ldt man page for more info\n");
		}
	}
	if (!ldt_range_ok(uap->start, uap->num, true))
		return EINVAL;
	if ((error = ldt_check_descs(descs, uap->num)) != 0)
		return error;

	if (any) {
		if (mdp->md_ldt == nullptr &&
		    (error = i386_ldt_grow(td, NLDT + 1)) != 0)
			return error;
		// Finding and filling the entry happen under one hold of the lock, so two threads cannot
		// take the same one. After growing, the search starts over because another thread may have
		// used the new room.
		for (;;) {
			mtx_lock_spin(&sched_lock);
			struct proc_ldt *pldt = mdp->md_ldt;
			auto *dp = (union descriptor *)pldt->ldt_base;
			int i;
			// The search begins after the 17 default entries, so those are not handed out.
			for (i = NLDT; i < pldt->ldt_len; i++)
				if (dp[i].sd.sd_type == SDT_SYSNULL)
					break;
			if (i < pldt->ldt_len) {
				// Stored back so that the common exit returns the chosen index to the caller.
				uap->start = i;
				error = i386_set_ldt_data(td, i, 1, descs);
				mtx_unlock_spin(&sched_lock);
				break;
			}
			int len = pldt->ldt_len;
			mtx_unlock_spin(&sched_lock);
			// One more entry is enough to ask for: 512 + 1 rounds up to 1024.
			if ((error = i386_ldt_grow(td, len + 1)) != 0)
				return error;
		}
	} else {
		if ((error = i386_ldt_grow(td, uap->start + uap->num)) != 0)
			return error;
		mtx_lock_spin(&sched_lock);
		error = i386_set_ldt_data(td, uap->start, uap->num, descs);
		mtx_unlock_spin(&sched_lock);
	}
	if (error == 0)
		td->td_retval[0] = uap->start;
	return error;
}

// Gives td a private TSS and loads it on this processor, so td must be the running thread.
extern "C" int i386_extend_pcb(struct thread *td)
{
	if (td->td_proc->p_flag & P_SA)
		return EINVAL;
	auto *ext = (struct pcb_ext *)kmem_alloc(kernel_map, EXT_SIZE);
	if (ext == nullptr)
		return ENOMEM;
	memset(ext, 0, sizeof(struct pcb_ext));
	// The ring-0 stack leaves room below the pcb to turn a trap frame
	// into a vm86 frame in place.
	ext->ext_tss.tss_esp0 = (int)(uintptr_t)td->td_pcb - 16;
	ext->ext_tss.tss_ss0 = GSEL(GDATA_SEL, SEL_KPL);
	// The upper half of this word is the bitmap's offset from the start of the TSS, not of the
	// extension.
	ext->ext_tss.tss_ioopt =
	    (EXT_IOMAP_OFF - (int)__builtin_offsetof(struct pcb_ext, ext_tss)) << 16;
	ext->ext_iomap = (caddr_t)ext + EXT_IOMAP_OFF;
	ext->ext_vm86.vm86_intmap = (caddr_t)ext + EXT_INTMAP_OFF;
	auto *words = (uint32_t *)ext->ext_vm86.vm86_intmap;
	// A set bit denies a port, so the thread starts with no ports granted. The closing ones matter
	// because the processor reads two bytes per check, even for the last ports.
	for (u_int i = 0; i < (IOPERM_PORTS / 8 + 32 + 16) / 4; i++)
		words[i] = ~0u;

	struct soft_segment_descriptor ssd = gdt_segs[GPROC0_SEL];
	ssd.ssd_base = (u_int)(uintptr_t)&ext->ext_tss;
	ssd.ssd_limit = EXT_SIZE - 1 - __builtin_offsetof(struct pcb_ext, ext_tss);
	ssd.ssd_type = SDT_SYS386TSS;
	ssd.ssd_dpl = SEL_KPL;
	ssd.ssd_p = 1;
	ssd.ssd_def32 = 0;
	ssd.ssd_gran = 0;
	ssdtosd(&ssd, &ext->ext_tssd);

	mtx_lock_spin(&sched_lock);
	// The GDT slot must hold the new descriptor before ltr reads it. The spin lock keeps the
	// thread on this processor while its per-CPU slot and task register change.
	td->td_pcb->pcb_ext = ext;
	private_tss |= PCPU_GET(cpumask);
	*PCPU_GET(tss_gdt) = ext->ext_tssd;
	ltr(GSEL(GPROC0_SEL, SEL_KPL));
	mtx_unlock_spin(&sched_lock);
	return 0;
}

extern "C" int i386_set_ioperm(struct thread *td, struct i386_ioperm_args *uap)
{
	int error;

	if ((error = suser(td)) != 0)
		return error;
	if ((error = securelevel_gt(td->td_ucred, 0)) != 0)
		return error;
	if (td->td_pcb->pcb_ext == nullptr && (error = i386_extend_pcb(td)) != 0)
		return error;
	if (uap->start > IOPERM_PORTS || uap->length > IOPERM_PORTS - uap->start)
		return EINVAL;
	auto *iomap = (u_char *)td->td_pcb->pcb_ext->ext_iomap;
	// Each port is one bit: port 0x3f8 is bit 0 of byte 0x7f. The range check above keeps start +
	// length at or below 65536, so the sum cannot wrap.
	for (u_int i = uap->start; i < uap->start + uap->length; i++) {
		if (uap->enable)
			iomap[i >> 3] &= ~(1u << (i & 7));
		else
			iomap[i >> 3] |= 1u << (i & 7);
	}
	return 0;
}

// Reports the state of the port at start and how many consecutive ports from there share it.
extern "C" int i386_get_ioperm(struct thread *td, struct i386_ioperm_args *uap)
{
	if (uap->start >= IOPERM_PORTS)
		return EINVAL;
	if (td->td_pcb->pcb_ext == nullptr) {
		// Without a private TSS there is no bitmap to scan; length 0 says so, and enable keeps the
		// value the caller passed in.
		uap->length = 0;
		return 0;
	}
	auto *iomap = (const u_char *)td->td_pcb->pcb_ext->ext_iomap;
	u_int i = uap->start;
	int state = (iomap[i >> 3] >> (i & 7)) & 1;
	uap->enable = !state;
	uap->length = 1;
	for (i = uap->start + 1; i < IOPERM_PORTS; i++) {
		if (state != ((iomap[i >> 3] >> (i & 7)) & 1))
			break;
		uap->length++;
	}
	return 0;
}

// A user %fs or %gs segment: flat 4 GB from base, 32-bit data, DPL 3
// (access byte 0xf3).
struct segment_descriptor user_base_descriptor(u_int base)
{
	struct segment_descriptor sd = {};
	// The base is split 24 and 8 bits: 0x12345678 is stored as 0x345678 and 0x12. descriptor_base
	// joins them again.
	sd.sd_lobase = base & 0xffffff;
	sd.sd_hibase = (base >> 24) & 0xff;
	sd.sd_lolimit = 0xffff;
	sd.sd_hilimit = 0xf;
	sd.sd_type = SDT_MEMRWA;
	sd.sd_dpl = SEL_UPL;
	sd.sd_p = 1;
	sd.sd_xx = 0;
	sd.sd_def32 = 1;
	// With page granularity the 20-bit limit 0xfffff counts 4 KB units and so reaches 4 GB.
	sd.sd_gran = 1;
	return sd;
}

static u_int descriptor_base(const struct segment_descriptor &sd)
{
	return (u_int)sd.sd_lobase | ((u_int)sd.sd_hibase << 24);
}

extern "C" int sysarch(struct thread *td, void *v)
{
	auto *uap = (struct sysarch_args *)v;
	struct i386_ldt_args largs;
	struct i386_ioperm_args iargs;
	u_int base;
	int error = 0;

	switch (uap->op) {
	case I386_GET_LDT:
	case I386_SET_LDT:
		if ((error = copyin(uap->parms, &largs, sizeof(largs))) != 0)
			return error;
		// Bounds the buffer size computed below to 8192 * 8 = 65536 bytes; start is checked by the
		// get and set routines.
		if (largs.num <= 0 || largs.num > MAX_LD)
			return EINVAL;
		break;
	case I386_GET_IOPERM:
	case I386_SET_IOPERM:
		if ((error = copyin(uap->parms, &iargs, sizeof(iargs))) != 0)
			return error;
		break;
	default:
		break;
	}

	switch (uap->op) {
	case I386_GET_LDT:
		error = i386_get_ldt(td, &largs);
		break;
	case I386_SET_LDT:
		if (largs.descs != nullptr) {
			size_t size = largs.num * sizeof(union descriptor);
			auto *lp = (union descriptor *)kmem_alloc(kernel_map, size);
			if (lp == nullptr)
				return ENOMEM;
			error = copyin(largs.descs, lp, size);
			if (error == 0)
				error = i386_set_ldt(td, &largs, lp);
			// Reached whether the copy or the set failed or not, so the buffer is not leaked.
			kmem_free(kernel_map, (vm_offset_t)lp, size);
		} else {
			error = i386_set_ldt(td, &largs, nullptr);
		}
		break;
	case I386_GET_IOPERM:
		error = i386_get_ioperm(td, &iargs);
		if (error == 0)
			error = copyout(&iargs, uap->parms, sizeof(iargs));
		break;
	case I386_SET_IOPERM:
		error = i386_set_ioperm(td, &iargs);
		break;
	case I386_VM86:
		error = vm86_sysarch(td, uap->parms);
		break;
	case I386_GET_FSBASE:
		base = descriptor_base(td->td_pcb->pcb_fsd);
		error = copyout(&base, uap->parms, sizeof(base));
		break;
	case I386_SET_FSBASE:
		if ((error = copyin(uap->parms, &base, sizeof(base))) != 0)
			break;
		// No switch may come between the pcb copy and the GDT slot, or the two could disagree
		// about the base.
		critical_enter();
		td->td_pcb->pcb_fsd = user_base_descriptor(base);
		PCPU_GET(fsgs_gdt)[0] = td->td_pcb->pcb_fsd;
		critical_exit();
		// The selector goes into the trap frame because the return to user mode pops %fs from
		// there; that load picks up the new base.
		td->td_frame->tf_fs = GSEL(GUFS_SEL, SEL_UPL);
		break;
	case I386_GET_GSBASE:
		base = descriptor_base(td->td_pcb->pcb_gsd);
		error = copyout(&base, uap->parms, sizeof(base));
		break;
	case I386_SET_GSBASE:
		if ((error = copyin(uap->parms, &base, sizeof(base))) != 0)
			break;
		critical_enter();
		td->td_pcb->pcb_gsd = user_base_descriptor(base);
		PCPU_GET(fsgs_gdt)[1] = td->td_pcb->pcb_gsd;
		critical_exit();
		// %gs is loaded directly, after its GDT slot is written, because loading the selector is
		// what makes the processor read the new base.
		load_gs(GSEL(GUGS_SEL, SEL_UPL));
		break;
	default:
		error = EINVAL;
		break;
	}
	return error;
}
