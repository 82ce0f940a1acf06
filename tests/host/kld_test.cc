// System calls registered by modules, the i386 relocations the kernel
// linker applies, and the register writes a tracer may make.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakes.h"

#include "sys/errno.h"
#include "sys/linker.h"
#include "sys/lock.h"
#include "sys/sx.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/sysent.h"
#include "i386/include/frame.h"
#include "i386/include/pcb.h"
#include "i386/include/psl.h"
#include "i386/include/reg.h"

namespace {

int fake_call(struct thread *, void *)
{
	return 0;
}

// Every case gets the table back as it found it.
class SyscallRegister : public ::testing::Test {
protected:
	struct sysent saved[SYS_MAXSYSCALL];
	void SetUp() override { memcpy(saved, sysent, sizeof(saved)); }
	void TearDown() override { memcpy(sysent, saved, sizeof(saved)); }
	struct sysent entry{1, fake_call, 0, 0, 0, 0};
};

TEST_F(SyscallRegister, SlotRules)
{
	struct sysent old;
	struct {
		int number;
		int error;
	} rows[] = {
	    {489, EINVAL},   // past the table
	    {-2, EINVAL},    // taken unsigned
	    {20, EEXIST},    // a real call
	    {223, EEXIST},   // plain nosys: not for modules
	    {169, 0},        // kept for a module's call
	    {441, 0},
	    {215, 0},        // free for any module
	};
	for (auto &r : rows) {
		int n = r.number;
		SCOPED_TRACE(n);
		EXPECT_EQ(syscall_register(&n, &entry, &old), r.error);
		if (r.error == 0) {
			EXPECT_EQ(sysent[n].sy_call, fake_call);
			EXPECT_EQ(memcmp(&old, &saved[n], sizeof(old)), 0);
			// Taken now: a second module is refused.
			struct sysent old2;
			EXPECT_EQ(syscall_register(&n, &entry, &old2), EEXIST);
			EXPECT_EQ(syscall_deregister(&n, &old), 0);
			EXPECT_EQ(memcmp(&sysent[n], &saved[n], sizeof(old)), 0);
		}
	}
}

TEST_F(SyscallRegister, AnySlotTakesTheLowestFreeUntilNone)
{
	struct sysent old;
	for (int want = 210; want <= 219; want++) {
		int n = -1;
		ASSERT_EQ(syscall_register(&n, &entry, &old), 0);
		EXPECT_EQ(n, want);
	}
	int n = -1;
	EXPECT_EQ(syscall_register(&n, &entry, &old), ENFILE);
	EXPECT_EQ(n, -1);
	// The reserved slots are never handed out for -1.
	EXPECT_EQ(sysent[169].sy_call, saved[169].sy_call);
}

TEST_F(SyscallRegister, HelperUndoesWhatItRegisteredOnError)
{
	struct syscall_helper_data sd[3] = {};
	sd[0].new_sysent = entry;
	sd[0].syscall_no = 212;
	sd[1].new_sysent = entry;
	sd[1].syscall_no = 20;    // taken: the whole set fails
	sd[2].syscall_no = -1;
	EXPECT_EQ(syscall_helper_register(sd), EEXIST);
	EXPECT_EQ(sd[0].registered, 0);
	EXPECT_EQ(memcmp(&sysent[212], &saved[212], sizeof(entry)), 0);

	sd[1].syscall_no = 213;
	EXPECT_EQ(syscall_helper_register(sd), 0);
	EXPECT_EQ(sysent[212].sy_call, fake_call);
	EXPECT_EQ(sysent[213].sy_call, fake_call);
	EXPECT_EQ(syscall_helper_unregister(sd), 0);
	EXPECT_EQ(memcmp(sysent, saved, sizeof(saved)), 0);
}

int chained_events[4];
int chained(module_t, int what, void *)
{
	chained_events[what]++;
	return what == MOD_UNLOAD && chained_events[MOD_QUIESCE] ? EBUSY : 0;
}

TEST_F(SyscallRegister, ModuleHandlerRegistersAndChains)
{
	struct moduledata md = {"kld_host_sc", nullptr, nullptr};
	if (!(modules_sx.lock_object.lo_flags & LO_INITIALIZED))
		sx_init(&modules_sx, "module subsystem sx lock");
	ASSERT_EQ(module_register(&md, nullptr), 0);
	module_t mod = module_lookupbyname("kld_host_sc");
	ASSERT_NE(mod, nullptr);
	int slot = -1;
	struct syscall_module_data data = {chained, nullptr, &slot, &entry, {}};
	memset(chained_events, 0, sizeof(chained_events));
	EXPECT_EQ(syscall_module_handler(mod, MOD_LOAD, &data), 0);
	EXPECT_EQ(slot, 210);
	EXPECT_EQ(mod->data.intval, 210);
	EXPECT_EQ(chained_events[MOD_LOAD], 1);
	EXPECT_EQ(syscall_module_handler(mod, MOD_SHUTDOWN, &data), EOPNOTSUPP);
	// A chained refusal keeps the call in place.
	chained_events[MOD_QUIESCE] = 1;
	EXPECT_EQ(syscall_module_handler(mod, MOD_UNLOAD, &data), EBUSY);
	EXPECT_EQ(sysent[210].sy_call, fake_call);
	chained_events[MOD_QUIESCE] = 0;
	EXPECT_EQ(syscall_module_handler(mod, MOD_UNLOAD, &data), 0);
	EXPECT_EQ(memcmp(&sysent[210], &saved[210], sizeof(entry)), 0);
	sx_xlock(&modules_sx);
	module_release(mod);
	sx_xunlock(&modules_sx);
}

// --- the module registry --------------------------------------------------

// A handler that logs every event it gets and answers from a table.
struct scripted {
	int answer[4];
	std::vector<int> *log;
};
std::vector<std::pair<const char *, int>> shutdown_seen;
int scripted_handler(module_t mod, int what, void *arg)
{
	auto *s = (scripted *)arg;
	s->log->push_back(what);
	if (what == MOD_SHUTDOWN)
		shutdown_seen.push_back({mod->name, what});
	return s->answer[what];
}

class ModuleRegistry : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!(modules_sx.lock_object.lo_flags & LO_INITIALIZED))
			sx_init(&modules_sx, "module subsystem sx lock");
		fake::console.clear();
	}
	static module_t find(const char *name)
	{
		sx_slock(&modules_sx);
		module_t m = module_lookupbyname(name);
		sx_sunlock(&modules_sx);
		return m;
	}
	static void release(module_t m)
	{
		sx_xlock(&modules_sx);
		module_release(m);
		sx_xunlock(&modules_sx);
	}
};

// Quiesce decides an ordinary unload: 0, EOPNOTSUPP and EINVAL let the
// unload event through, anything else refuses it; a forced unload always
// sends it and returns its answer.
TEST_F(ModuleRegistry, QuiesceDecidesUnlessForced)
{
	struct {
		int quiesce, unload, flags;
		int result;
		std::vector<int> events;
	} rows[] = {
	    {0, 0, 0, 0, {MOD_QUIESCE, MOD_UNLOAD}},
	    {EOPNOTSUPP, 0, 0, 0, {MOD_QUIESCE, MOD_UNLOAD}},
	    {EINVAL, 7, 0, 7, {MOD_QUIESCE, MOD_UNLOAD}},
	    {EBUSY, 0, 0, EBUSY, {MOD_QUIESCE}},
	    {EPERM, 0, 0, EPERM, {MOD_QUIESCE}},
	    {EBUSY, 0, 1, 0, {MOD_QUIESCE, MOD_UNLOAD}},
	    {EBUSY, EIO, 1, EIO, {MOD_QUIESCE, MOD_UNLOAD}},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.quiesce << "/" << r.flags);
		std::vector<int> log;
		scripted s = {{0, r.unload, 0, r.quiesce}, &log};
		struct moduledata md = {"mod_quiesce", scripted_handler, &s};
		ASSERT_EQ(module_register(&md, nullptr), 0);
		module_t m = find("mod_quiesce");
		ASSERT_NE(m, nullptr);
		EXPECT_EQ(module_unload(m, r.flags), r.result);
		EXPECT_EQ(log, r.events);
		release(m);
		EXPECT_EQ(find("mod_quiesce"), nullptr);
	}
}

// A module without a handler loads but never unloads, forced or not.
TEST_F(ModuleRegistry, NoHandlerMeansNeverUnloaded)
{
	struct moduledata md = {"mod_nop", nullptr, nullptr};
	ASSERT_EQ(module_register(&md, nullptr), 0);
	module_t m = find("mod_nop");
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->handler, modevent_nop);
	EXPECT_EQ(modevent_nop(m, MOD_LOAD, nullptr), 0);
	EXPECT_EQ(modevent_nop(m, MOD_SHUTDOWN, nullptr), EOPNOTSUPP);
	EXPECT_EQ(modevent_nop(m, MOD_QUIESCE, nullptr), EOPNOTSUPP);
	EXPECT_EQ(module_unload(m, 0), EBUSY);
	EXPECT_EQ(module_unload(m, 1), EBUSY);
	release(m);
}

// Names are unique; ids only grow, so a released module's id is never
// handed out again.
TEST_F(ModuleRegistry, DuplicateNamesRefusedAndIdsNeverReused)
{
	struct moduledata a = {"mod_dup", nullptr, nullptr};
	ASSERT_EQ(module_register(&a, nullptr), 0);
	module_t m = find("mod_dup");
	ASSERT_NE(m, nullptr);
	int first = module_getid(m);
	EXPECT_EQ(m->refs, 1);
	EXPECT_EQ(m->data.intval, 0);
	EXPECT_EQ(module_register(&a, nullptr), EEXIST);
	EXPECT_NE(fake::console.find("module_register: module mod_dup already exists!\n"),
		  std::string::npos);
	release(m);
	ASSERT_EQ(module_register(&a, nullptr), 0);
	m = find("mod_dup");
	EXPECT_GT(module_getid(m), first);
	// A second reference keeps it past one release.
	sx_xlock(&modules_sx);
	module_reference(m);
	module_release(m);
	EXPECT_EQ(module_lookupbyname("mod_dup"), m);
	module_release(m);
	EXPECT_EQ(module_lookupbyname("mod_dup"), nullptr);
	sx_xunlock(&modules_sx);
}

// A file's modules follow it in registration order, and leave its list
// when released.
TEST_F(ModuleRegistry, FileListFollowsRegistrationAndRelease)
{
	struct linker_file file{};
	TAILQ_INIT(&file.modules);
	struct moduledata a = {"mod_file_a", nullptr, nullptr};
	struct moduledata b = {"mod_file_b", nullptr, nullptr};
	ASSERT_EQ(module_register(&a, &file), 0);
	ASSERT_EQ(module_register(&b, &file), 0);
	module_t ma = find("mod_file_a"), mb = find("mod_file_b");
	EXPECT_EQ(TAILQ_FIRST(&file.modules), ma);
	EXPECT_EQ(module_getfnext(ma), mb);
	EXPECT_EQ(module_getfnext(mb), nullptr);
	EXPECT_EQ(ma->file, &file);
	release(ma);
	EXPECT_EQ(TAILQ_FIRST(&file.modules), mb);
	release(mb);
	EXPECT_TRUE(TAILQ_EMPTY(&file.modules));
}

// A failed load event is undone: the unload event, the release and a
// console line.
TEST_F(ModuleRegistry, FailedLoadIsUndone)
{
	std::vector<int> log;
	scripted s = {{ENXIO, 0, 0, 0}, &log};
	struct moduledata md = {"mod_badload", scripted_handler, &s};
	ASSERT_EQ(module_register(&md, nullptr), 0);
	module_register_init(&md);
	EXPECT_EQ(log, (std::vector<int>{MOD_LOAD, MOD_UNLOAD}));
	EXPECT_EQ(find("mod_badload"), nullptr);
	EXPECT_NE(fake::console.find("module_register_init: MOD_LOAD (mod_badload, "),
		  std::string::npos);
	EXPECT_NE(fake::console.find(" error 6\n"), std::string::npos);

	// A good load stays registered and sends only the load event.
	log.clear();
	s.answer[MOD_LOAD] = 0;
	ASSERT_EQ(module_register(&md, nullptr), 0);
	module_register_init(&md);
	EXPECT_EQ(log, (std::vector<int>{MOD_LOAD}));
	module_t m = find("mod_badload");
	ASSERT_NE(m, nullptr);
	release(m);
}

// Shutdown events go to every module in registration order, unless the
// system goes down without syncing.
TEST_F(ModuleRegistry, ShutdownEventsInOrderUnlessNoSync)
{
	std::vector<int> log;
	scripted s = {{0, 0, 0, 0}, &log};
	struct moduledata one = {"mod_sd_one", scripted_handler, &s};
	struct moduledata two = {"mod_sd_two", scripted_handler, &s};
	ASSERT_EQ(module_register(&one, nullptr), 0);
	ASSERT_EQ(module_register(&two, nullptr), 0);
	shutdown_seen.clear();
	module_shutdown(nullptr, HOWTO_NOSYNC);
	EXPECT_TRUE(shutdown_seen.empty());
	module_shutdown(nullptr, 0);
	std::vector<std::string> names;
	for (auto &e : shutdown_seen)
		names.push_back(e.first);
	EXPECT_EQ(names, (std::vector<std::string>{"mod_sd_one", "mod_sd_two"}));
	release(find("mod_sd_one"));
	release(find("mod_sd_two"));
}

// --- relocation -----------------------------------------------------------

struct RelocFixture {
	alignas(4) uint8_t image[64];
	static caddr_t sym_addr;
	// Symbols are looked up through the file's dependencies too (the
	// last argument 1); symbol 1 is the only one defined.
	static caddr_t lookup(linker_file_t, uint32_t idx, int deps)
	{
		return idx == 1 && deps == 1 ? sym_addr : nullptr;
	}
	uint32_t word(uint32_t off) { uint32_t v; memcpy(&v, image + off, 4); return v; }
	void set(uint32_t off, uint32_t v) { memcpy(image + off, &v, 4); }
};
caddr_t RelocFixture::sym_addr;

TEST(ElfReloc, KindsAndResults)
{
	RelocFixture f;
	RelocFixture::sym_addr = (caddr_t)0x1000;
	auto base = (caddr_t)f.image;
	auto A = (uint32_t)(uintptr_t)(base + 8);
	struct {
		uint32_t info;
		int rela;            // 0: REL with the stored word as addend
		int32_t addend;
		uint32_t stored;
		int local;
		int result;
		uint32_t expect;
	} rows[] = {
	    // The word 0xfffffffc at A, PC32 against 0x1000: 0x1000 - 4 - A.
	    {1 << 8 | 2, 0, 0, 0xfffffffc, 0, 0, 0x1000 - 4 - A},
	    {1 << 8 | 1, 0, 0, 0x10, 0, 0, 0x1010},
	    {1 << 8 | 1, 1, 0x20, 0x99, 0, 0, 0x1020},
	    {1 << 8 | 6, 0, 0, 0x55, 0, 0, 0x1000},
	    {8, 0, 0, 0x30, 1, 0, (uint32_t)(uintptr_t)base + 0x30},
	    {8, 1, 0x40, 0x77, 1, 0, (uint32_t)(uintptr_t)base + 0x40},
	    {8, 0, 0, 0x30, 0, 0, 0x30},          // done by the local pass
	    {1 << 8 | 1, 0, 0, 0x10, 1, 0, 0x10}, // not by the local pass
	    {0, 0, 0, 0x66, 0, 0, 0x66},
	    {2 << 8 | 1, 0, 0, 0x10, 0, -1, 0x10}, // unresolved symbol
	    {2 << 8 | 2, 0, 0, 0x10, 0, -1, 0x10},
	    {2 << 8 | 6, 0, 0, 0x10, 0, -1, 0x10},
	    {1 << 8 | 5, 0, 0, 0x10, 0, -1, 0x10}, // R_386_COPY
	    {1 << 8 | 7, 0, 0, 0x10, 0, -1, 0x10}, // unknown here
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << r.info << " rela " << r.rela);
		f.set(8, r.stored);
		uint32_t rec[3] = {8, r.info, (uint32_t)r.addend};
		int kind = r.rela ? ELF_RELOC_RELA : ELF_RELOC_REL;
		int got = r.local ? elf_reloc_local(nullptr, base, rec, kind, RelocFixture::lookup)
				  : elf_reloc(nullptr, base, rec, kind, RelocFixture::lookup);
		EXPECT_EQ(got, r.result);
		EXPECT_EQ(f.word(8), r.expect);
	}
}

// --- register writes --------------------------------------------------------

struct Traced {
	struct thread td{};
	struct trapframe tf{};
	struct pcb pcb{};
	Traced()
	{
		td.td_frame = &tf;
		td.td_pcb = &pcb;
		tf.tf_cs = 0x1b;
		tf.tf_eflags = PSL_I | 0x2;
	}
};

TEST(TraceRegs, SetRegsRefusesPrivilegedChanges)
{
	struct {
		uint32_t eflags_xor;
		uint32_t cs;
		int error;
	} rows[] = {
	    {PSL_C, 0x1b, 0},
	    {PSL_T | PSL_D | 0x40000, 0x1b, 0},  // TF, DF, AC
	    {PSL_IOPL, 0x1b, EINVAL},
	    {PSL_I, 0x1b, EINVAL},
	    {0, 0x08, EINVAL},                   // a kernel code segment
	};
	for (auto &r : rows) {
		Traced t;
		struct reg regs;
		fill_regs(&t.td, &regs);
		regs.r_eflags ^= r.eflags_xor;
		regs.r_cs = r.cs;
		regs.r_eax = 42;
		EXPECT_EQ(set_regs(&t.td, &regs), r.error);
		EXPECT_EQ(t.tf.tf_eax, r.error ? 0 : 42);
	}
}

TEST(TraceRegs, SetDbregsRefusals)
{
	struct {
		int reg;             // which of DR0-DR3 holds the address
		uint32_t addr;
		uint32_t dr7;
		int error;
	} rows[] = {
	    {0, 0xbfbfffff, 0x1, 0},
	    {0, 0xbfc00000, 0x1, EINVAL},            // enabled, kernel address
	    {0, 0xbfc00000, 0x2, EINVAL},            // enabled globally
	    {0, 0xbfc00000, 0x0, 0},                 // disabled: any address
	    {1, 0xbfc00000, 0x4, EINVAL},
	    {2, 0xbfc00000, 0x20, EINVAL},
	    {3, 0xbfc00000, 0x40, EINVAL},
	    {3, 0xbfc00000, 0x3f, 0},                // only the others enabled
	    {3, 0xbfbfffff, 0xc0, 0},
	    {4, 0xc0000000, 0x300, 0},               // exact-match bits, no breakpoint
	    {0, 0x1000, 0x1 | 0x2 << 16, EINVAL},    // I/O breakpoint
	    {0, 0x1000, 0x1 | 0x2u << 30, EINVAL},   // undefined length
	    {0, 0x1000, 0x1 | 0x3 << 16 | 0x1 << 18, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << r.reg << " " << r.addr << " " << r.dr7);
		Traced t;
		struct dbreg d = {};
		d.dr[r.reg] = r.addr;
		d.dr[7] = r.dr7;
		EXPECT_EQ(set_dbregs(&t.td, &d), r.error);
		EXPECT_EQ((t.pcb.pcb_flags & PCB_DBREGS) != 0, r.error == 0);
		EXPECT_EQ((uint32_t)t.pcb.pcb_dr7, r.error ? 0 : r.dr7);
	}
	Traced t;
	t.pcb.pcb_dr6 = 0x4ff0;
	struct dbreg d;
	memset(&d, 0xff, sizeof(d));
	fill_dbregs(&t.td, &d);
	EXPECT_EQ(d.dr[4], 0u);
	EXPECT_EQ(d.dr[5], 0u);
	EXPECT_EQ(d.dr[6], 0x4ff0u);
}

// What a tracer stores it reads back, register by register: all four
// breakpoint addresses, the status and control words (DR4 and DR5 read as
// 0 whatever was written), and the FPU area byte for byte.
TEST(TraceRegs, DbregsAndFpregsReadBack)
{
	Traced t;
	struct dbreg in;
	for (int i = 0; i < 8; i++)
		in.dr[i] = 0x08048000u + 0x100u * (unsigned)i;
	in.dr[7] = 0xffu | 0x1u << 16 | 0x3u << 20 | 0x1u << 24 | 0xfu << 28;
	ASSERT_EQ(set_dbregs(&t.td, &in), 0);
	struct dbreg out;
	memset(&out, 0xee, sizeof(out));
	EXPECT_EQ(fill_dbregs(&t.td, &out), 0);
	for (int i = 0; i < 8; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(out.dr[i], i == 4 || i == 5 ? 0u : in.dr[i]);
	}

	struct fpreg fin, fout;
	for (size_t i = 0; i < sizeof(fin.fpr_raw); i++)
		fin.fpr_raw[i] = (unsigned char)(i * 7 + 1);
	EXPECT_EQ(set_fpregs(&t.td, &fin), 0);
	EXPECT_EQ(memcmp(&t.pcb.pcb_save, &fin, sizeof(fin)), 0);
	memset(&fout, 0, sizeof(fout));
	EXPECT_EQ(fill_fpregs(&t.td, &fout), 0);
	EXPECT_EQ(memcmp(&fout, &fin, sizeof(fin)), 0);

	struct reg r;
	EXPECT_EQ(fill_regs(&t.td, &r), 0);
}

TEST(TraceRegs, StepAndPc)
{
	Traced t;
	EXPECT_EQ(ptrace_single_step(&t.td), 0);
	EXPECT_TRUE(t.tf.tf_eflags & PSL_T);
	EXPECT_EQ(ptrace_clear_single_step(&t.td), 0);
	EXPECT_FALSE(t.tf.tf_eflags & PSL_T);
	EXPECT_EQ(ptrace_set_pc(&t.td, 0x8048000), 0);
	EXPECT_EQ(t.tf.tf_eip, 0x8048000);
	EXPECT_EQ(cpu_ptrace(&t.td, 0, nullptr, 0), EINVAL);
}

} // namespace
