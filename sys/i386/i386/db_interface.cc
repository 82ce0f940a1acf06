// The in-kernel debugger's machine layer: guarded byte copies (a write
// into kernel text gets the page writable for the copy only), the
// register variables over the stopped trap frame and the debug
// registers, and the i386 lines of "show pcpu".

#include "ddb/ddb.h"
#include "sys/kdb.h"
#include "sys/pcpu.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/frame.h"
#include "i386/include/md_var.h"
#include "i386/include/pcb.h"
#include "i386/include/pmap.h"
#include "i386/include/pmap_consts.h"
#include "i386/include/reg.h"

// Gives the kernel debugger its access to memory, registers and hardware watchpoints on i386.
// Memory copies run under their own jump buffer, so a fault ends the copy with a non-zero return.
// Register variables go through db_regs, whose handlers work on the stopped frame or on the debug
// registers. The watchpoint routines that change something fetch the debug registers into a local
// struct dbreg, edit the DR7 bits and addresses there, and store the result with set_dbregs.
extern "C" int db_read_bytes(vm_offset_t addr, size_t size, char *data)
{
	struct _jmp_buf jb;
	struct _jmp_buf *prev = kdb_jmpbuf(&jb);
	volatile int ret = setjmp(&jb);
	if (ret == 0) {
		const volatile char *src = (const volatile char *)addr;
		while (size-- > 0)
			*data++ = *src++;
	}
	// Reached after a clean copy and after a fault alike. The outer buffer must go back before
	// returning, because jb dies with this stack frame. After a fault, the bytes already copied
	// stay in data.
	kdb_jmpbuf(prev);
	return ret;
}

// The page-table entries a write into kernel text opened, to be put back.
struct db_text_ptes {
	pt_entry_t *pte[2];
	pt_entry_t saved[2];
	int n;
};

static void db_open_pte(struct db_text_ptes *t, vm_offset_t va)
{
	pt_entry_t *pte = pmap_pte(kernel_pmap, va);
	if (pte == nullptr)
		return;
	// Saving the same entry twice would record it with PG_RW already set, and db_close_text,
	// restoring in index order, would then leave the page writable.
	for (int i = 0; i < t->n; i++)
		if (t->pte[i] == pte)
			return;
	t->pte[t->n] = pte;
	t->saved[t->n] = *pte;
	t->n++;
	*pte |= PG_RW;
}

static void db_open_text(struct db_text_ptes *t, vm_offset_t addr, size_t size)
{
	t->n = 0;
	// Skips writes that miss the text pages entirely. With text starting at 0xc0400000 and size 4,
	// addr 0xc03ffffc is skipped, while 0xc03ffffd goes on because its last byte is the first byte
	// of text.
	if (addr <= trunc_page((vm_offset_t)btext) - size ||
	    addr >= round_page((vm_offset_t)etext))
		return;
	vm_offset_t last = addr + size - 1;
	db_open_pte(t, addr);
	// With PG_PS the entry maps a whole large page, so a second entry is needed only if the last
	// byte lies beyond that mapping; otherwise ordinary page boundaries decide.
	if (t->n == 1 && (t->saved[0] & PG_PS) != 0) {
		if ((last & ~(vm_offset_t)PDRMASK) != (addr & ~(vm_offset_t)PDRMASK))
			db_open_pte(t, last);
	} else if (trunc_page(last) != trunc_page(addr)) {
		db_open_pte(t, last);
	}
	// The processor may still hold the read-only translation, and the store would fault on it
	// despite the changed entry.
	invltlb();
}

static void db_close_text(struct db_text_ptes *t)
{
	if (t->n == 0)
		return;
	for (int i = 0; i < t->n; i++)
		*t->pte[i] = t->saved[i];
	invltlb();
}

extern "C" int db_write_bytes(vm_offset_t addr, size_t size, char *data)
{
	struct _jmp_buf jb;
	struct db_text_ptes t = {};
	struct _jmp_buf *prev = kdb_jmpbuf(&jb);
	volatile int ret = setjmp(&jb);
	if (ret == 0) {
		db_open_text(&t, addr, size);
		volatile char *dst = (volatile char *)addr;
		while (size-- > 0)
			*dst++ = *data++;
	}
	kdb_jmpbuf(prev);
	// Runs on the fault path too, so a failed write does not leave text writable.
	db_close_text(&t);
	return ret;
}

extern "C" db_addr_t db_pc(void)
{
	// A selected thread context takes precedence over the trap frame; with neither, the result is
	// 0.
	if (kdb_thrctx != nullptr)
		return (db_addr_t)kdb_thrctx->pcb_eip;
	if (kdb_frame != nullptr)
		return (db_addr_t)kdb_frame->tf_eip;
	return 0;
}

// Registers.

static int db_frame(struct db_variable *vp, db_expr_t *valuep, int op)
{
	if (kdb_frame == nullptr)
		return 0;
	// For these variables valuep is no pointer but a byte offset into the trap frame, stored by
	// DB_OFFSET.
	int *reg = (int *)((uintptr_t)kdb_frame + (uintptr_t)vp->valuep);
	if (op == DB_VAR_GET)
		*valuep = *reg;
	else
		*reg = (int)*valuep;
	return 1;
}

// A non-zero privilege level in the saved cs means the trap came from user mode, and tf_esp and
// tf_ss were pushed. Callers check kdb_frame for null first.
static bool db_frame_user(void)
{
	return (kdb_frame->tf_cs & TF_RPL_MASK) != 0;
}

// A kernel-mode frame ends before the saved stack pointer: the stack
// goes on right there.
static int db_esp(struct db_variable *vp __unused, db_expr_t *valuep, int op)
{
	if (kdb_frame == nullptr)
		return 0;
	if (db_frame_user()) {
		if (op == DB_VAR_GET)
			*valuep = kdb_frame->tf_esp;
		else
			kdb_frame->tf_esp = (int)*valuep;
	} else if (op == DB_VAR_GET) {
		*valuep = (db_expr_t)(uintptr_t)&kdb_frame->tf_esp;
	}
	return 1;
}

static u_int db_rss(void)
{
	u_int sel;
	__asm__ __volatile__("movl %%ss, %0" : "=r"(sel));
	return sel;
}

// A kernel-mode frame has no saved ss, so a read gives the current selector and a set changes
// nothing.
static int db_ss(struct db_variable *vp __unused, db_expr_t *valuep, int op)
{
	if (kdb_frame == nullptr)
		return 0;
	if (db_frame_user()) {
		if (op == DB_VAR_GET)
			*valuep = kdb_frame->tf_ss;
		else
			kdb_frame->tf_ss = (int)*valuep;
	} else if (op == DB_VAR_GET) {
		*valuep = (db_expr_t)db_rss();
	}
	return 1;
}

// The debug register a variable names, by its place in the table.
static int db_dr(struct db_variable *vp, db_expr_t *valuep, int op)
{
	struct dbreg regs;
	// Here valuep carries the register number itself, 0 to 7, from DB_DR.
	int n = (int)(uintptr_t)vp->valuep;
	fill_dbregs(nullptr, &regs);
	if (op == DB_VAR_GET) {
		*valuep = (db_expr_t)regs.dr[n];
	} else {
		regs.dr[n] = (u_int)*valuep;
		set_dbregs(nullptr, &regs);
	}
	return 1;
}

#define DB_OFFSET(x) ((db_expr_t *)(uintptr_t)__builtin_offsetof(struct trapframe, x))
#define DB_DR(n) {"dr" #n, (db_expr_t *)(uintptr_t)(n), db_dr}

extern "C" {
struct db_variable db_regs[] = {
	{"cs", DB_OFFSET(tf_cs), db_frame},
	{"ds", DB_OFFSET(tf_ds), db_frame},
	{"es", DB_OFFSET(tf_es), db_frame},
	{"fs", DB_OFFSET(tf_fs), db_frame},
	{"ss", nullptr, db_ss},
	{"eax", DB_OFFSET(tf_eax), db_frame},
	{"ecx", DB_OFFSET(tf_ecx), db_frame},
	{"edx", DB_OFFSET(tf_edx), db_frame},
	{"ebx", DB_OFFSET(tf_ebx), db_frame},
	{"esp", nullptr, db_esp},
	{"ebp", DB_OFFSET(tf_ebp), db_frame},
	{"esi", DB_OFFSET(tf_esi), db_frame},
	{"edi", DB_OFFSET(tf_edi), db_frame},
	{"eip", DB_OFFSET(tf_eip), db_frame},
	{"efl", DB_OFFSET(tf_eflags), db_frame},
	DB_DR(0), DB_DR(1), DB_DR(2), DB_DR(3),
	DB_DR(4), DB_DR(5), DB_DR(6), DB_DR(7),
};
// One past the last entry, marking the end of the table.
struct db_variable *db_eregs = db_regs + nitems(db_regs);
}
static_assert(nitems(db_regs) == 23);

extern "C" void db_show_mdpcpu(struct pcpu *pc)
{
	db_printf("APIC ID      = %d\n", pc->pc_apic_id);
	db_printf("currentldt   = 0x%x\n", pc->pc_currentldt);
}

// Hardware watchpoints: DR0-DR3 hold the addresses; DR7 has per slot i
// the enable bits at 2i (local) and 2i+1 (global) and the access and
// length fields at 16 + 4i and 18 + 4i.

#define DBREG_DR7_EXEC 0
#define DBREG_DR7_WRONLY 1
#define DBREG_DR7_RDWR 3

static bool db_dr7_enabled(u_int dr7, int i)
{
	return ((dr7 >> (2 * i)) & 3) != 0;
}

// Clears both enable bits and the four access and length bits of one slot. For slot 1 the mask
// removed is 0xf0000c.
static void db_dr7_clear(struct dbreg *d, int i)
{
	d->dr[7] &= ~((3u << (2 * i)) | (0xfu << (16 + 4 * i)));
}

extern "C" int i386_set_watch(int watchnum, unsigned int watchaddr, int size, int access,
			      struct dbreg *d)
{
	if (watchnum == -1) {
		// A watchnum of -1 asks for the lowest free slot; an explicit number is taken even if that
		// slot is in use.
		for (int i = 0; i < 4 && watchnum == -1; i++)
			if (!db_dr7_enabled(d->dr[7], i))
				watchnum = i;
		if (watchnum == -1)
			return -1;
	}
	if (watchnum < 0 || watchnum > 3)
		return -1;
	u_int len;
	// The length field encodes 1, 2 and 4 bytes as 0, 1 and 3. Execute slots use 0 whatever size
	// says.
	switch (access) {
	case DBREG_DR7_EXEC:
		len = 0;
		break;
	case DBREG_DR7_WRONLY:
	case DBREG_DR7_RDWR:
		if (size == 1)
			len = 0;
		else if (size == 2)
			len = 1;
		else if (size == 4)
			len = 3;
		else
			return -1;
		break;
	default:
		return -1;
	}
	db_dr7_clear(d, watchnum);
	d->dr[watchnum] = watchaddr;
	// Sets the global enable bit. Slot 1, write, 4 bytes gives 0x8 | 0x100000 | 0xc00000 =
	// 0xd00008.
	d->dr[7] |= (2u << (2 * watchnum)) | ((u_int)access << (16 + 4 * watchnum)) |
		    (len << (18 + 4 * watchnum));
	return watchnum;
}

extern "C" int i386_clr_watch(int watchnum, struct dbreg *d)
{
	if (watchnum < 0 || watchnum > 3)
		return -1;
	db_dr7_clear(d, watchnum);
	d->dr[watchnum] = 0;
	return 0;
}

extern "C" const char *watchtype_str(int type)
{
	switch (type) {
	case DBREG_DR7_EXEC:
		return "execute";
	case DBREG_DR7_WRONLY:
		return "write";
	case DBREG_DR7_RDWR:
		return "read/write";
	default:
		return "invalid";
	}
}

extern "C" int db_md_set_watchpoint(db_expr_t addr, db_expr_t size)
{
	struct dbreg d;
	fill_dbregs(nullptr, &d);
	int avail = 0;
	for (int i = 0; i < 4; i++)
		if (!db_dr7_enabled(d.dr[7], i))
			avail++;
	// Refused before anything changes: with one free slot, 5 bytes exceed the 4 it can cover.
	if (size <= 0 || avail * 4 < size)
		return -1;
	for (int i = 0; i < 4 && size > 0; i++) {
		if (db_dr7_enabled(d.dr[7], i))
			continue;
		// Three bytes have no encoding and are widened to 4. A size of 7 takes two slots of 4,
		// leaving size at -1, which ends the loop.
		int chunk = size > 4 || size == 3 ? 4 : (int)size;
		i386_set_watch(i, (u_int)addr, chunk, DBREG_DR7_WRONLY, &d);
		addr += chunk;
		size -= chunk;
	}
	set_dbregs(nullptr, &d);
	return 0;
}

extern "C" int db_md_clr_watchpoint(db_expr_t addr, db_expr_t size)
{
	struct dbreg d;
	fill_dbregs(nullptr, &d);
	for (int i = 0; i < 4; i++) {
		if (!db_dr7_enabled(d.dr[7], i))
			continue;
		// Matches on a slot's start address, whatever its access type. After a 6-byte watch at
		// 0x1000, clearing 4 bytes there frees the slot at 0x1000 but keeps the one at 0x1004.
		if (d.dr[i] >= (u_int)addr && d.dr[i] < (u_int)(addr + size))
			i386_clr_watch(i, &d);
	}
	set_dbregs(nullptr, &d);
	return 0;
}

extern "C" void db_md_list_watchpoints(void)
{
	struct dbreg d;
	fill_dbregs(nullptr, &d);
	db_printf("\nhardware watchpoints:\n");
	db_printf("  watch    status        type  len     address\n");
	db_printf("  -----  --------  ----------  ---  ----------\n");
	for (int i = 0; i < 4; i++) {
		if (db_dr7_enabled(d.dr[7], i)) {
			int type = (int)((d.dr[7] >> (16 + 4 * i)) & 3);
			int len = (int)((d.dr[7] >> (18 + 4 * i)) & 3);
			db_printf("  %-5d  %-8s  %10s  %3d  0x%08x\n", i, "enabled",
				  watchtype_str(type), len + 1, d.dr[i]);
		} else {
			db_printf("  %-5d  disabled\n", i);
		}
	}
	db_printf("\ndebug register values:\n");
	for (int i = 0; i < 8; i++)
		db_printf("  dr%d 0x%08x\n", i, d.dr[i]);
	db_printf("\n");
}

// Whether the stop came from an enabled debug-address slot; the status
// bits are cleared so the next stop is judged on its own.
extern "C" int db_md_watch_hit(void)
{
	struct dbreg d;
	fill_dbregs(nullptr, &d);
	// The processor can set a status bit for a slot that is not enabled, hence the check against
	// DR7 below.
	u_int hit = d.dr[6] & 0xf;
	int ours = 0;
	for (int i = 0; i < 4; i++)
		if ((hit & (1u << i)) && db_dr7_enabled(d.dr[7], i))
			ours = 1;
	if (hit != 0) {
		d.dr[6] &= ~0xfu;
		set_dbregs(nullptr, &d);
	}
	return ours;
}
