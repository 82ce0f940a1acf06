// sysarch: user LDTs (their growth, the descriptor checks and the bounds
// of start and count), I/O permission (the private TSS, its bitmap and the
// range check), the %fs/%gs bases, vm86 queries; and in user mode, an LDT
// descriptor loaded into %fs and a port read allowed or refused.
//
// The table cases run in a kernel thread of their own, calling sysarch
// directly with their argument records in a user page: the thread's
// process gets the LDT and the thread the private TSS, and both go away
// with it.

#include "uexcursion.h"
#include "sys/signal.h"
#include "sys/ucred.h"
#include "sys/signalvar.h"
#include "i386/include/md_var.h"
#include "i386/include/pcb_ext.h"
#include "i386/include/specialreg.h"
#include "i386/include/trap.h"
#include "i386/include/vm86.h"

#define SLOT 3
#define U(off) ((void *)(UX_DATA(SLOT) + (off)))
#define K(off) (ux::data(SLOT) + (off))

// A user descriptor: base, limit, type (with the code/data bit), DPL,
// present.
static constexpr union descriptor make_desc(u_int base, u_int limit, u_int type,
				  u_int dpl, u_int present)
{
	union descriptor d = {};
	d.sd.sd_lobase = base & 0xffffff;
	d.sd.sd_hibase = base >> 24;
	d.sd.sd_lolimit = limit & 0xffff;
	d.sd.sd_hilimit = (limit >> 16) & 0xf;
	d.sd.sd_type = type;
	d.sd.sd_dpl = dpl;
	d.sd.sd_p = present;
	d.sd.sd_def32 = 1;
	return d;
}

static constexpr union descriptor user_data = make_desc(0x1000, 0xfff, SDT_MEMRWA, 3, 1);

static int call_sysarch(int op, void *parms)
{
	struct sysarch_args a = {op, (char *)parms};
	curthread->td_retval[0] = -1;
	mtx_lock(&Giant);
	int error = sysarch(curthread, &a);
	mtx_unlock(&Giant);
	return error;
}

// An LDT request at offset 0 of the page, descriptors from offset 64.
static int ldt_call(int op, int start, int num, bool with_descs)
{
	struct i386_ldt_args la = {start, with_descs ? (union descriptor *)U(64) : nullptr,
				   num};
	memcpy(K(0), &la, sizeof(la));
	return call_sysarch(op, U(0));
}

static void put_descs(const union descriptor *d, int n)
{
	memcpy(K(64), d, n * sizeof(*d));
}

static int ioperm_call(int op, u_int start, u_int length, int enable)
{
	struct i386_ioperm_args ia = {start, length, enable};
	memcpy(K(0), &ia, sizeof(ia));
	return call_sysarch(op, U(0));
}

static struct i386_ioperm_args ioperm_answer(void)
{
	struct i386_ioperm_args ia;
	memcpy(&ia, K(0), sizeof(ia));
	return ia;
}

// The cases below run in this thread and report through these.
static struct ktest_case *kctx;
static volatile int kdone;

#define IN_THREAD(name)                                                        \
	static void name##_body(struct ktest_case *kt__);                      \
	static void name##_thread(void *)                                      \
	{                                                                      \
		name##_body(kctx);                                             \
		mtx_lock(&ux::lock);                                           \
		kdone = 1;                                                     \
		wakeup((void *)&kdone);                                              \
		mtx_unlock(&ux::lock);                                         \
		kthread_exit(0);                                               \
	}                                                                      \
	KTEST(name)                                                            \
	{                                                                      \
		ux::map_pages();                                               \
		kctx = kt__;                                                   \
		kdone = 0;                                                     \
		int cold_was = cold;                                           \
		cold = 0;                                                      \
		KT_REQUIRE(kthread_create(name##_thread, nullptr, nullptr, 0,  \
					  0, "ktsysarch") == 0);               \
		mtx_lock(&ux::lock);                                           \
		int deadline = ticks + 10 * hz;                                \
		while (!kdone && ticks - deadline < 0)                         \
			msleep((void *)&kdone, &ux::lock, 0, "ktsa", hz);           \
		mtx_unlock(&ux::lock);                                         \
		cold = cold_was;                                               \
		KT_CHECK(kdone);                                               \
	}                                                                      \
	static void name##_body(struct ktest_case *kt__)

static union descriptor *user_ldt_table(int *len)
{
	struct proc_ldt *pldt = curthread->td_proc->p_md.md_ldt;
	if (pldt == nullptr)
		return nullptr;
	*len = pldt->ldt_len;
	return (union descriptor *)pldt->ldt_base;
}

IN_THREAD(sysarch_ldt_growth)
{
	// Reads of the default table.
	KT_CHECK_EQ(ldt_call(I386_GET_LDT, 0, 17, true), 0);
	KT_CHECK_EQ(curthread->td_retval[0], 17);
	KT_CHECK(memcmp(K(64), ldt, sizeof(ldt)) == 0);
	KT_CHECK_EQ(ldt_call(I386_GET_LDT, 10, 8, true), EINVAL);

	// A first write at entry 20: a 512-entry table of the default
	// entries, zeros and the descriptor.
	int warnings = ldt_warnings;
	put_descs(&user_data, 1);
	KT_CHECK_EQ(ldt_call(I386_SET_LDT, 20, 1, true), 0);
	KT_CHECK_EQ(curthread->td_retval[0], 20);
	KT_CHECK_EQ(ldt_warnings, warnings + 1);
	int len = 0;
	union descriptor *t = user_ldt_table(&len);
	KT_REQUIRE(t != nullptr);
	KT_CHECK_EQ(len, 512);
	KT_CHECK(memcmp(t, ldt, sizeof(ldt)) == 0);
	static const union descriptor zero = {};
	for (int i = 17; i < 20; i++)
		KT_CHECK(memcmp(&t[i], &zero, 8) == 0);
	KT_CHECK(memcmp(&t[20], &user_data, 8) == 0);
	KT_CHECK_EQ(PCPU_GET(currentldt), GSEL(GUSERLDT_SEL, SEL_KPL));
	KT_CHECK_EQ(sldt(), GSEL(GUSERLDT_SEL, SEL_KPL));
	// The GDT descriptor of the table: type LDT, DPL 0, limit 4095.
	struct segment_descriptor *sd = &gdt[GUSERLDT_SEL];
	KT_CHECK_EQ(sd->sd_type, SDT_SYSLDT);
	KT_CHECK_EQ(sd->sd_dpl, 0);
	KT_CHECK_EQ(sd->sd_lolimit | (sd->sd_hilimit << 16), 512 * 8 - 1);
	KT_CHECK_EQ((u_int)sd->sd_lobase | ((u_int)sd->sd_hibase << 24), (u_int)(uintptr_t)t);

	// Reading it back through sysarch.
	KT_CHECK_EQ(ldt_call(I386_GET_LDT, 20, 1, true), 0);
	KT_CHECK_EQ(curthread->td_retval[0], 1);
	KT_CHECK(memcmp(K(64), &user_data, 8) == 0);

	// Any free entry: the first from 17 up.
	KT_CHECK_EQ(ldt_call(I386_SET_LDT, -1, 1, true), 0);
	KT_CHECK_EQ(curthread->td_retval[0], 17);
	KT_CHECK_EQ(ldt_warnings, warnings + 1);

	// Every entry from 17 up used: the next allocation grows the table
	// by a block and lands on the old length.
	static union descriptor many[512];
	for (auto &d : many)
		d = user_data;
	put_descs(many, 512 - 17);
	KT_CHECK_EQ(ldt_call(I386_SET_LDT, 17, 512 - 17, true), 0);
	KT_CHECK_EQ(ldt_call(I386_SET_LDT, -1, 1, true), 0);
	KT_CHECK_EQ(curthread->td_retval[0], 512);
	t = user_ldt_table(&len);
	KT_CHECK_EQ(len, 1024);
	KT_CHECK(memcmp(&t[511], &user_data, 8) == 0);
	KT_CHECK(memcmp(&t[512], &user_data, 8) == 0);

	// Freeing entries zeroes them, up to the table's end at most.
	KT_CHECK_EQ(ldt_call(I386_SET_LDT, 20, 2, false), 0);
	KT_CHECK(memcmp(&t[20], &zero, 8) == 0);
	KT_CHECK(memcmp(&t[21], &zero, 8) == 0);
	KT_CHECK(memcmp(&t[22], &user_data, 8) == 0);
	KT_CHECK_EQ(ldt_call(I386_SET_LDT, 1000, 5000, false), 0);
	KT_CHECK(memcmp(&t[1023], &zero, 8) == 0);
}

// What a descriptor may be: EACCES for system descriptors, gates and
// present segments below DPL 3; the table stays as it was.
IN_THREAD(sysarch_ldt_descriptor_checks)
{
	static const struct {
		union descriptor d;
		int error;
	} cases[] = {
	    {make_desc(0, 0xfffff, SDT_MEMERA, 0, 1), EACCES},      // present DPL-0 code
	    {make_desc(0, 0xfffff, SDT_MEMERA, 0, 0), 0},           // the same, not present
	    {make_desc(0, 0xfffff, SDT_MEMERA, 3, 1), 0},           // user code
	    {make_desc(0, 0xfffff, SDT_MEMRWA, 1, 1), EACCES},      // present DPL-1 data
	    {make_desc(0, 0xfffff, SDT_SYS386CGT, 3, 1), EACCES},   // call gate
	    {make_desc(0, 0x67, SDT_SYS386TSS, 3, 0), EACCES},      // TSS
	    {make_desc(0, 0xfff, SDT_SYSLDT, 3, 1), EACCES},        // LDT
	    {make_desc(0, 0xfffff, 0x1e, 3, 1), 0},                 // conforming code
	    {make_desc(0, 0xfffff, 0x1e, 3, 0), EACCES},            //   not present
	    {make_desc(0, 0xfffff, 0x1e, 0, 1), EACCES},            //   DPL 0
	};
	put_descs(&user_data, 1);
	KT_REQUIRE(ldt_call(I386_SET_LDT, 30, 1, true) == 0);
	int len;
	union descriptor *t = user_ldt_table(&len);
	KT_REQUIRE(t != nullptr);
	for (auto &c : cases) {
		union descriptor two[2] = {user_data, c.d};
		put_descs(two, 2);
		memset(&t[31], 0, 8);
		KT_CHECK_EQ(ldt_call(I386_SET_LDT, 30, 2, true), c.error);
		if (c.error == 0) {
			KT_CHECK_EQ(curthread->td_retval[0], 30);
			KT_CHECK(memcmp(&t[31], &c.d, 8) == 0);
		} else {
			static const union descriptor zero = {};
			KT_CHECK(memcmp(&t[31], &zero, 8) == 0);
		}
	}
	// A null descriptor is taken with its present bit cleared.
	union descriptor null_present = make_desc(0x1234, 0xff, SDT_SYSNULL, 3, 1);
	put_descs(&null_present, 1);
	KT_CHECK_EQ(ldt_call(I386_SET_LDT, 32, 1, true), 0);
	KT_CHECK_EQ(t[32].sd.sd_p, 0);
	KT_CHECK_EQ(t[32].sd.sd_lobase, 0x1234);
}

// Negative or too large starts and counts never reach the table.
IN_THREAD(sysarch_ldt_bounds)
{
	static const struct {
		int op;
		int start, num;
		bool descs;
		int error;
	} cases[] = {
	    {I386_SET_LDT, -2, 1, true, EINVAL},
	    {I386_SET_LDT, -1, 2, true, EINVAL},
	    {I386_SET_LDT, -0x7fffffff - 1, 1, true, EINVAL},
	    {I386_SET_LDT, -100, 200, true, EINVAL},
	    {I386_SET_LDT, 0x7fffffff, 1, true, EINVAL},
	    {I386_SET_LDT, 8191, 2, true, EINVAL},
	    {I386_SET_LDT, 8192, 1, true, EINVAL},
	    {I386_SET_LDT, 20, 0, true, EINVAL},
	    {I386_SET_LDT, 20, -1, true, EINVAL},
	    {I386_SET_LDT, 0, 8193, true, EINVAL},
	    {I386_SET_LDT, -1, 1, false, EINVAL},   // free "any"
	    {I386_SET_LDT, -8, 4, false, EINVAL},
	    {I386_SET_LDT, -0x7fffffff - 1, 2, false, EINVAL},
	    {I386_GET_LDT, -1, 1, true, EINVAL},
	    {I386_GET_LDT, -8, 4, true, EINVAL},
	    {I386_GET_LDT, 0, -5, true, EINVAL},
	    {I386_GET_LDT, 0x7ffffff0, 0x20, true, EINVAL},
	    {I386_SET_LDT, 8191, 1, true, 0},       // the last entry there is
	    {I386_GET_LDT, 8191, 1, true, 0},
	};
	put_descs(&user_data, 1);
	for (auto &c : cases) {
		int error = ldt_call(c.op, c.start, c.num, c.descs);
		KT_CHECK_EQ(error, c.error);
		if (error != c.error)
			printf("  case op %d start %d num %d\n", c.op, c.start, c.num);
	}
	int len;
	union descriptor *t = user_ldt_table(&len);
	KT_REQUIRE(t != nullptr);
	KT_CHECK_EQ(len, 8192);
	KT_CHECK(memcmp(&t[8191], &user_data, 8) == 0);
	KT_CHECK(memcmp(K(64), &user_data, 8) == 0);
	// Past the limit the table cannot grow.
	KT_CHECK_EQ(i386_ldt_grow(curthread, 8193), ENOMEM);
}

IN_THREAD(sysarch_ioperm)
{
	struct pcb *pcb = curthread->td_pcb;
	// Without a private TSS every port is denied: length 0.
	KT_CHECK_EQ(ioperm_call(I386_GET_IOPERM, 0x3f8, 1, 1), 0);
	KT_CHECK_EQ(ioperm_answer().length, 0u);
	KT_CHECK(pcb->pcb_ext == nullptr);

	KT_CHECK_EQ(ioperm_call(I386_SET_IOPERM, 0x3f8, 8, 1), 0);
	struct pcb_ext *ext = pcb->pcb_ext;
	KT_REQUIRE(ext != nullptr);
	// The extension's layout, and its TSS live at once.
	KT_CHECK_EQ((u_int)ext->ext_tss.tss_ioopt >> 16, 0xfe8u);
	KT_CHECK_EQ(ext->ext_iomap, (caddr_t)ext + 0xff0);
	KT_CHECK_EQ(ext->ext_vm86.vm86_intmap, (caddr_t)ext + 0xfd0);
	KT_CHECK_EQ(ext->ext_tss.tss_esp0, (int)(uintptr_t)pcb - 16);
	KT_CHECK_EQ(ext->ext_tss.tss_ss0, 0x28);
	KT_CHECK_EQ(ext->ext_tssd.sd_lolimit | (ext->ext_tssd.sd_hilimit << 16), 0x2ff7u);
	KT_CHECK_EQ((u_int)ext->ext_tssd.sd_lobase | ((u_int)ext->ext_tssd.sd_hibase << 24),
		    (u_int)(uintptr_t)ext + 8);
	KT_CHECK(private_tss & PCPU_GET(cpumask));
	u_short tr;
	__asm__ __volatile__("str %0" : "=r"(tr));
	KT_CHECK_EQ(tr, GSEL(GPROC0_SEL, SEL_KPL));

	static const struct {
		u_int start;
		int enable;
		u_int length;
	} reads[] = {
	    {0x3f8, 1, 8},
	    {0x3fc, 1, 4},
	    {0x3f7, 0, 1},
	    {0, 0, 0x3f8},
	    {0x400, 0, 65536 - 0x400},
	    {65535, 0, 1},
	};
	for (auto &r : reads) {
		KT_CHECK_EQ(ioperm_call(I386_GET_IOPERM, r.start, 0, 0), 0);
		KT_CHECK_EQ(ioperm_answer().enable, r.enable);
		KT_CHECK_EQ(ioperm_answer().length, r.length);
	}
	KT_CHECK_EQ(ioperm_call(I386_GET_IOPERM, 65536, 0, 0), EINVAL);

	// Ranges that would wrap past 2^32 or run off the bitmap change
	// nothing.
	static const struct {
		u_int start, length;
		int error;
	} sets[] = {
	    {0xfffffff0u, 0x20, EINVAL}, {0xffffffffu, 1, EINVAL},
	    {65535, 2, EINVAL},          {65537, 0, EINVAL},
	    {0x10, 0xfffffff8u, EINVAL}, {65536, 0, 0},
	    {65535, 1, 0},
	};
	for (auto &s : sets)
		KT_CHECK_EQ(ioperm_call(I386_SET_IOPERM, s.start, s.length, 1), s.error);
	auto *iomap = (u_char *)ext->ext_iomap;
	KT_CHECK_EQ(iomap[0], 0xff);
	KT_CHECK_EQ(iomap[1], 0xff);
	KT_CHECK_EQ(iomap[8191], 0x7f); // port 65535 alone
	for (int i = 8192; i < 8192 + 16; i++)
		KT_CHECK_EQ(iomap[i], 0xff); // the terminating bytes
	// Denying again.
	KT_CHECK_EQ(ioperm_call(I386_SET_IOPERM, 0x3f8, 8, 0), 0);
	KT_CHECK_EQ(iomap[0x3f8 >> 3], 0xff);
}

// Granting ports takes super-user rights and a security level of 0 or
// below; a refusal leaves the thread without a private TSS.
IN_THREAD(sysarch_ioperm_needs_root_and_low_level)
{
	struct thread *td = curthread;
	struct ucred *root = td->td_ucred, *user = crdup(root);
	user->cr_uid = user->cr_ruid = 1001;
	int level0 = securelevel;
	static const struct {
		bool as_user;
		int level;
		int error;
	} cases[] = {
	    {true, -1, EPERM},
	    {false, 1, EPERM},
	    {true, 1, EPERM},
	    {false, 0, 0},
	};
	for (auto &c : cases) {
		td->td_ucred = c.as_user ? user : root;
		securelevel = c.level;
		int error = ioperm_call(I386_SET_IOPERM, 0x3f8, 8, 1);
		td->td_ucred = root;
		securelevel = level0;
		KT_CHECK_EQ(error, c.error);
		if (c.error != 0)
			KT_CHECK(td->td_pcb->pcb_ext == nullptr);
	}
	crfree(user);
	KT_REQUIRE(td->td_pcb->pcb_ext != nullptr);
	KT_CHECK_EQ(ioperm_call(I386_GET_IOPERM, 0x3f8, 0, 0), 0);
	KT_CHECK_EQ(ioperm_answer().enable, 1);
	KT_CHECK_EQ(ioperm_answer().length, 8u);
}

IN_THREAD(sysarch_bases_and_vm86)
{
	static const struct {
		int set, get, slot;
		u_int base;
	} cases[] = {
	    {I386_SET_FSBASE, I386_GET_FSBASE, GUFS_SEL, 0x12345678},
	    {I386_SET_GSBASE, I386_GET_GSBASE, GUGS_SEL, 0xbf401000},
	};
	u_int gs_was = rgs();
	for (auto &c : cases) {
		memcpy(K(0), &c.base, 4);
		KT_CHECK_EQ(call_sysarch(c.set, U(0)), 0);
		memset(K(0), 0, 4);
		KT_CHECK_EQ(call_sysarch(c.get, U(0)), 0);
		u_int got;
		memcpy(&got, K(0), 4);
		KT_CHECK_EQ(got, c.base);
		struct segment_descriptor *sd = &PCPU_GET(fsgs_gdt)[c.slot - GUFS_SEL];
		KT_CHECK_EQ((u_int)sd->sd_lobase | ((u_int)sd->sd_hibase << 24), c.base);
		KT_CHECK_EQ(sd->sd_type, SDT_MEMRWA);
		KT_CHECK_EQ(sd->sd_dpl, SEL_UPL);
		KT_CHECK_EQ(sd->sd_gran, 1);
		KT_CHECK_EQ(sd->sd_def32, 1);
		KT_CHECK_EQ(sd->sd_lolimit | (sd->sd_hilimit << 16), 0xfffffu);
	}
	KT_CHECK_EQ(curthread->td_frame->tf_fs, GSEL(GUFS_SEL, SEL_UPL));
	KT_CHECK_EQ(rgs() & 0xffff, (u_int)GSEL(GUGS_SEL, SEL_UPL));
	load_gs(gs_was);
	KT_CHECK_EQ(call_sysarch(I386_SET_FSBASE, (void *)0xc0000000), EFAULT);
	KT_CHECK_EQ(call_sysarch(2, U(0)), EINVAL);
	KT_CHECK_EQ(call_sysarch(5, U(0)), EINVAL);
	KT_CHECK_EQ(call_sysarch(11, U(0)), EINVAL);

	// vm86: the extensions query, and a BIOS call (INT 12h: base memory
	// in KB).
	struct i386_vm86_args va = {VM86_GET_VME, (char *)U(64)};
	memcpy(K(32), &va, sizeof(va));
	memset(K(64), 0xee, 4);
	KT_CHECK_EQ(call_sysarch(I386_VM86, U(32)), 0);
	int vme;
	memcpy(&vme, K(64), 4);
	KT_CHECK_EQ(vme, (int)(rcr4() & CR4_VME));
	struct vm86_intcall_args ia = {};
	ia.intnum = 0x12;
	memcpy(K(64), &ia, sizeof(ia));
	va.sub_op = VM86_INTCALL;
	memcpy(K(32), &va, sizeof(va));
	KT_CHECK_EQ(call_sysarch(I386_VM86, U(32)), 0);
	memcpy(&ia, K(64), sizeof(ia));
	KT_CHECK_EQ(ia.vmf.vmf_eax & 0xffff, (int)basemem);
	va.sub_op = 99;
	memcpy(K(32), &va, sizeof(va));
	KT_CHECK_EQ(call_sysarch(I386_VM86, U(32)), EINVAL);
}

// vm86 initialisation: the debug word, the initialised mark and the
// process's interrupt redirection map come from the caller's record.
IN_THREAD(sysarch_vm86_init)
{
	struct vm86_init_args ia = {};
	ia.debug = 7;
	ia.int_map[0x10 >> 3] = 1 << (0x10 & 7);
	ia.int_map[31] = 0x80;
	memcpy(K(64), &ia, sizeof(ia));
	struct i386_vm86_args va = {VM86_INIT, (char *)U(64)};
	memcpy(K(32), &va, sizeof(va));
	KT_CHECK_EQ(call_sysarch(I386_VM86, U(32)), 0);
	struct pcb_ext *ext = curthread->td_pcb->pcb_ext;
	KT_REQUIRE(ext != nullptr);
	struct vm86_kernel *vm86 = &ext->ext_vm86;
	KT_CHECK_EQ(vm86->vm86_inited, 1);
	KT_CHECK_EQ(vm86->vm86_debug, 7);
	KT_CHECK_EQ(vm86->vm86_has_vme,
		    (cpu_feature & CPUID_VME) && (rcr4() & CR4_VME) ? 1 : 0);
	KT_CHECK_EQ(memcmp(vm86->vm86_intmap, ia.int_map, sizeof(ia.int_map)), 0);
	// A record the caller cannot read changes nothing.
	va.sub_args = (char *)0xc0000000;
	memcpy(K(32), &va, sizeof(va));
	KT_CHECK_EQ(call_sysarch(I386_VM86, U(32)), EFAULT);
	KT_CHECK_EQ(vm86->vm86_debug, 7);
}

// In user mode: a descriptor from i386_set_ldt loaded into %fs reads the
// memory it describes; then the %fs and %gs bases set through sysarch.
// %esi: descriptor at 0, LDT request at 8, results from 20, the LDT
// segment's memory at 64, the %fs base's word at 128, %gs's at 132.
__asm__(".text\n"
	"ktest_ux_ldt_fs:\n"
	"	leal 8(%esi), %eax\n"
	"	pushl %eax\n"
	"	pushl $1\n"          // I386_SET_LDT
	"	pushl $0\n"
	"	movl $3, %eax\n"
	"	int $0x80\n"
	"	addl $12, %esp\n"
	"	movl %eax, 20(%esi)\n"
	"	shll $3, %eax\n"
	"	orl $7, %eax\n"      // LDT, RPL 3
	"	movw %ax, %fs\n"
	"	movl %fs:0, %ebx\n"
	"	movl %ebx, 24(%esi)\n"
	"	movl %fs:4, %ebx\n"
	"	movl %ebx, 28(%esi)\n"
	"	leal 32(%esi), %eax\n"
	"	pushl %eax\n"
	"	pushl $8\n"          // I386_SET_FSBASE
	"	pushl $0\n"
	"	movl $3, %eax\n"
	"	int $0x80\n"
	"	addl $12, %esp\n"
	"	movl %fs:0, %ebx\n"
	"	movl %ebx, 36(%esi)\n"
	"	leal 44(%esi), %eax\n"
	"	pushl %eax\n"
	"	pushl $10\n"         // I386_SET_GSBASE
	"	pushl $0\n"
	"	movl $3, %eax\n"
	"	int $0x80\n"
	"	addl $12, %esp\n"
	"	movl %gs:0, %ebx\n"
	"	movl %ebx, 48(%esi)\n"
	"	movl $2, %eax\n"
	"	int $0x80\n"
	"2:	jmp 2b\n"
	"ktest_ux_ldt_fs_end:\n"
	// Port 0x61 granted (request at 0), read; then port 0x62, denied.
	"ktest_ux_inb:\n"
	"	pushl %esi\n"
	"	pushl $4\n"          // I386_SET_IOPERM
	"	pushl $0\n"
	"	movl $3, %eax\n"
	"	int $0x80\n"
	"	addl $12, %esp\n"
	"	movl %eax, 16(%esi)\n"
	"	inb $0x61, %al\n"
	"	movl $1, 24(%esi)\n"
	"	.globl ktest_ux_inb_denied\n"
	"ktest_ux_inb_denied:\n"
	"	inb $0x62, %al\n"
	"	movl $2, 24(%esi)\n"
	"	movl $2, %eax\n"
	"	int $0x80\n"
	"2:	jmp 2b\n"
	"ktest_ux_inb_end:\n");
extern "C" char ktest_ux_ldt_fs[], ktest_ux_ldt_fs_end[];
extern "C" char ktest_ux_inb[], ktest_ux_inb_denied[], ktest_ux_inb_end[];

static int ux_ldt_len_at_end;
static void ux_ldt_at_end(ux::excursion *, struct thread *td)
{
	struct proc_ldt *pldt = td->td_proc->p_md.md_ldt;
	ux_ldt_len_at_end = pldt != nullptr ? pldt->ldt_len : 0;
}

KTEST(sysarch_user_ldt_segment)
{
	static ux::excursion x;
	u_int eip = ux::load_code(ktest_ux_ldt_fs, ktest_ux_ldt_fs_end, 0x600);
	char *d = ux::data(0);
	memset(d, 0, 256);
	union descriptor seg = make_desc(UX_DATA(0) + 64, 7, SDT_MEMRWA, 3, 1);
	seg.sd.sd_gran = 0;
	memcpy(d, &seg, 8);
	struct i386_ldt_args la = {-1, (union descriptor *)UX_DATA(0), 1};
	memcpy(d + 8, &la, sizeof(la));
	const u_int words[] = {0x11223344, 0x55667788};
	memcpy(d + 64, words, 8);
	const u_int fsbase = UX_DATA(0) + 128, gsbase = UX_DATA(0) + 132;
	memcpy(d + 32, &fsbase, 4);
	memcpy(d + 44, &gsbase, 4);
	const u_int fsword = 0xcafef00d, gsword = 0x600dbeef;
	memcpy(d + 128, &fsword, 4);
	memcpy(d + 132, &gsword, 4);
	ux::prepare(&x, 0, eip);
	x.at_end = ux_ldt_at_end;
	ux_ldt_len_at_end = -1;
	KT_REQUIRE(ux::run(1));
	KT_CHECK_EQ(x.signo, 0);
	u_int r[8];
	memcpy(r, d + 20, sizeof(r));
	KT_CHECK_EQ(r[0], 17u);                  // the first free entry
	KT_CHECK_EQ(r[1], words[0]);             // %fs:0 through the LDT
	KT_CHECK_EQ(r[2], words[1]);             // %fs:4
	KT_CHECK_EQ(r[4], fsword);               // %fs:0 at the set base
	KT_CHECK_EQ(r[7], gsword);               // %gs:0 at the set base
	KT_CHECK_EQ(x.last.tf_fs & 0xffff, GSEL(GUFS_SEL, SEL_UPL));
	KT_CHECK_EQ(ux_ldt_len_at_end, 512);
}

KTEST(sysarch_user_inb)
{
	static ux::excursion x;
	u_int eip = ux::load_code(ktest_ux_inb, ktest_ux_inb_end, 0x800);
	char *d = ux::data(0);
	memset(d, 0, 64);
	struct i386_ioperm_args ia = {0x61, 1, 1};
	memcpy(d, &ia, sizeof(ia));
	ux::prepare(&x, 0, eip);
	KT_REQUIRE(ux::run(1));
	int error, reached;
	memcpy(&error, d + 16, 4);
	memcpy(&reached, d + 24, 4);
	KT_CHECK_EQ(error, 0);
	KT_CHECK_EQ(reached, 1);                 // the granted port read
	KT_CHECK_EQ(x.signo, SIGBUS);            // the denied one faulted
	KT_CHECK_EQ(x.last.tf_trapno, T_PROTFLT);
	KT_CHECK_EQ((u_int)x.last.tf_eip,
		    eip + (u_int)(ktest_ux_inb_denied - ktest_ux_inb));
}

// A fork with shared memory shares the user LDT by reference: the child
// runs on it, and its exit gives its reference back.
static struct proc_ldt *fork_child_ldt;
static int fork_child_refcnt, fork_child_sel;
static volatile int fork_child_done;

static void fork_child(void *, struct trapframe *)
{
	fork_child_ldt = curthread->td_proc->p_md.md_ldt;
	fork_child_refcnt = fork_child_ldt != nullptr ? fork_child_ldt->ldt_refcnt : 0;
	fork_child_sel = sldt();
	mtx_lock(&ux::lock);
	fork_child_done = 1;
	wakeup((void *)&fork_child_done);
	mtx_unlock(&ux::lock);
	kthread_exit(0);
}

IN_THREAD(sysarch_ldt_fork_shares)
{
	put_descs(&user_data, 1);
	KT_REQUIRE(ldt_call(I386_SET_LDT, -1, 1, true) == 0);
	struct proc_ldt *mine = curthread->td_proc->p_md.md_ldt;
	KT_REQUIRE(mine != nullptr);
	KT_CHECK_EQ(mine->ldt_refcnt, 1);

	fork_child_done = 0;
	fork_child_ldt = nullptr;
	struct proc *p2 = nullptr;
	KT_REQUIRE(fork1(curthread, RFMEM | RFFDG | RFPROC | RFSTOPPED, 0, &p2) == 0);
	PROC_LOCK(p2);
	p2->p_flag |= P_SYSTEM | P_KTHREAD;
	ps_lock(p2->p_sigacts);
	p2->p_sigacts->ps_flag |= PS_NOCLDWAIT;
	ps_unlock(p2->p_sigacts);
	PROC_UNLOCK(p2);
	KT_CHECK(p2->p_md.md_ldt == mine);
	KT_CHECK_EQ(mine->ldt_refcnt, 2);
	struct thread *td2 = TAILQ_FIRST(&p2->p_threads);
	cpu_set_fork_handler(td2, fork_child, nullptr);
	mtx_lock(&ux::lock);
	mtx_lock_spin(&sched_lock);
	TD_SET_CAN_RUN(td2);
	setrunqueue(td2, 0);
	mtx_unlock_spin(&sched_lock);
	int deadline = ticks + 10 * hz;
	while (!fork_child_done && ticks - deadline < 0)
		msleep((void *)&fork_child_done, &ux::lock, 0, "ktsaf", hz);
	mtx_unlock(&ux::lock);
	KT_REQUIRE(fork_child_done);
	KT_CHECK(fork_child_ldt == mine);
	KT_CHECK_EQ(fork_child_refcnt, 2);
	KT_CHECK_EQ(fork_child_sel, GSEL(GUSERLDT_SEL, SEL_KPL));
	// The child's exit gave its reference back.
	deadline = ticks + 10 * hz;
	while (mine->ldt_refcnt != 1 && ticks - deadline < 0)
		tsleep((void *)&fork_child_done, 0, "ktsafx", 1);
	KT_CHECK_EQ(mine->ldt_refcnt, 1);
	KT_CHECK(curthread->td_proc->p_md.md_ldt == mine);
}
