// The debugger's run control, breakpoint pool and traces on the host:
// argument counts and frame kinds on hand-built stacks, the breakpoint
// pool against a model of live records, and stop decisions of every run
// mode against a model over random instruction streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fake_ddb.h"
#include "fake_kdb.h"
#include "fakes.h"

#include "ddb/ddb.h"

extern "C" int db_output_position, db_last_non_space;  // db_output.cc
#include "sys/kdb.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "i386/include/frame.h"
#include "i386/include/md_var.h"
#include "i386/include/pcb.h"
#include "i386/include/trap.h"

extern "C" int kdb_active;
extern "C" int db_frame_kind(const char *name);
extern "C" db_cmdfcn_t db_single_step_cmd, db_trace_until_matching_cmd,
    db_trace_until_call_cmd, db_continue_cmd, db_breakpoint_cmd, db_delete_cmd,
    db_listbreak_cmd;

namespace {

struct DdbRunTest : ::testing::Test {
	void SetUp() override
	{
		fake::reset();
		db_radix = 16;
		kdb_active = 1;
		fake_ddb::symbols.clear();
		fake_ddb::memory.clear();
		fake::console.clear();
		// An earlier case may leave the output in mid-line: tabs expand
		// from the column it left.
		db_output_position = 0;
		db_last_non_space = 0;
	}
	void TearDown() override
	{
		kdb_active = 0;
		if (stopped)
			fake_kdb::resume();
	}
	void stop()
	{
		fake_kdb::stop();
		stopped = true;
	}
	bool stopped = false;
	// Zero words over [lo, hi), so argument reads find memory.
	static void zero(db_addr_t lo, db_addr_t hi)
	{
		for (db_addr_t a = lo; a < hi; a += 4)
			fake_ddb::memory[a] = 0;
	}
	static void word(db_addr_t a, long v) { fake_ddb::memory[a] = v; }
};

// The names of the entry code, as the frame kinds list them (written
// out again here, not taken from the code).
TEST_F(DdbRunTest, FrameKindsByEntryName)
{
	enum { NORMAL, TRAP, INTR, SYSCALL, DBLFAULT, TIMER, INTRFRAME };
	const struct {
		const char *name;
		int kind;
	} rows[] = {
		{"calltrap", TRAP}, {"fork_trampoline", TRAP},
		{"Xatpic_intr0", INTR}, {"Xatpic_intr15", INTR}, {"Xapic_isr1", INTR},
		{"Xlcall_syscall", SYSCALL}, {"Xint0x80_syscall", SYSCALL},
		{"dblfault_handler", DBLFAULT}, {"Xtimerint", TIMER},
		{"Xcpustop", INTRFRAME}, {"Xrendezvous", INTRFRAME},
		{"Xipi_intr_bitmap_handler", INTRFRAME}, {"Xlazypmap", INTRFRAME},
		{"syscall", NORMAL}, {"trap", NORMAL}, {"Xatpic", NORMAL},
		{"Xapic_is", NORMAL}, {"calltrap2", NORMAL}, {"", NORMAL},
	};
	for (const auto &r : rows)
		EXPECT_EQ(db_frame_kind(r.name), r.kind) << r.name;
	EXPECT_EQ(db_frame_kind(nullptr), NORMAL);
}

TEST_F(DdbRunTest, ArgumentCountFromTheCallersStackAdjustment)
{
	const db_addr_t frame = 0xc1000000, text = (db_addr_t)btext;
	const struct {
		db_addr_t ret;
		std::vector<int> bytes;
		int nargs;
	} rows[] = {
		{text + 0x10, {0x59}, 1},                 // popl %ecx
		{text + 0x20, {0x83, 0xc4, 0x0c}, 3},     // addl $12, %esp
		{text + 0x30, {0x83, 0xc4, 0x10}, 4},
		{text + 0x40, {0x83, 0xc4, 0x02}, 0},     // rounded down
		{text + 0x50, {0x83, 0xc0, 0x0c}, 5},     // addl to %eax
		{text + 0x60, {0x89, 0xc3}, 5},
		{text, {0x59}, 1},                        // the first byte of text
		{(db_addr_t)etext, {0x59}, 5},             // not kernel text
		{text - 1, {0x59}, 5},
	};
	for (const auto &r : rows) {
		fake_ddb::memory.clear();
		word(frame + 4, (long)r.ret);
		for (size_t i = 0; i < r.bytes.size(); i++)
			word(r.ret + i, r.bytes[i]);
		EXPECT_EQ(db_numargs(frame), r.nargs) << std::hex << r.ret;
	}
}

// Two C frames, the system-call handler's, and the entry stub's trap
// frame from user mode: one separator line, then the walk ends at the
// user frame pointer.
TEST_F(DdbRunTest, TraceThroughASystemCallFrame)
{
	fake_ddb::symbols = {{"fn_a", 0xc0100000}, {"fn_b", 0xc0100100},
			     {"syscall", 0xc0100200}, {"Xint0x80_syscall", 0xc0100300},
			     {"sys_read", 0xc0100400}};
	const db_addr_t f0 = 0xc1000000, f1 = 0xc1000040, f2 = 0xc1000080;
	const db_addr_t tf = f2 + 12;
	zero(f0, f2 + 12 + sizeof(struct trapframe));
	word(f0, (long)f1);
	word(f0 + 4, 0xc0100110);
	word(f0 + 8, 7);
	word(f1, (long)f2);
	word(f1 + 4, 0xc0100210);
	word(f2, 0x1000);
	word(f2 + 4, 0xc0100310);
	word(f2 + 8, (long)tf);
	word(tf + offsetof(struct trapframe, tf_eax), 3);
	word(tf + offsetof(struct trapframe, tf_eip), 0x8048123);
	word(tf + offsetof(struct trapframe, tf_ebp), 0xbfbfe000);
	word(tf + offsetof(struct trapframe, tf_cs), 0x1f);
	word(tf + offsetof(struct trapframe, tf_esp), 0xbfbfdff0);

	static struct sysent table[4];
	table[3].sy_call = (sy_call_t *)(uintptr_t)0xc0100400;
	static struct sysentvec sv;
	sv.sv_size = 4;
	sv.sv_table = table;
	sv.sv_name = "test ELF32";
	static struct proc p;
	p.p_sysent = &sv;
	static struct thread td;
	td.td_proc = &p;

	db_backtrace(&td, nullptr, f0, 0xc0100010, -1, 0);
	char tfp[16];
	snprintf(tfp, sizeof(tfp), "%lx", (unsigned long)tf);
	EXPECT_EQ(fake::console,
		  "fn_a(7,0,0,0,0) at fn_a+0x10\n"
		  "fn_b(0,0,0,0,0) at fn_b+0x10\n"
		  "syscall(" + std::string(tfp) + ",0,0,0,0) at syscall+0x10\n"
		  "Xint0x80_syscall() at Xint0x80_syscall+0x10\n"
		  "--- syscall (3, test ELF32, sys_read), eip = 0x8048123, esp = 0xbfbfdff0,"
		  " ebp = 0xbfbfe000 ---\n");

	// A number past the table, or a handler that is no symbol's start:
	// only the number.
	fake::console.clear();
	decode_syscall(9, &td);
	EXPECT_EQ(fake::console, " (9)");
	table[3].sy_call = (sy_call_t *)(uintptr_t)0xc0100401;
	fake::console.clear();
	decode_syscall(3, &td);
	EXPECT_EQ(fake::console, " (3)");
	fake::console.clear();
	decode_syscall(3, nullptr);
	EXPECT_EQ(fake::console, " (3)");
}

// An interrupt from kernel mode: the trap frame 16 bytes up, the stack
// pointer just past its kernel part; the walk goes on from the
// interrupted function and ends where the frame pointer leaves the
// kernel, with one entry without arguments.
TEST_F(DdbRunTest, TraceThroughAnInterruptAndAThreadThatNeverRan)
{
	fake_ddb::symbols = {{"fn_a", 0xc0100000}, {"fn_b", 0xc0100100},
			     {"atpic_handle_intr", 0xc0100200}, {"Xatpic_intr3", 0xc0100300},
			     {"fork_trampoline", 0xc0100500}};
	const db_addr_t g0 = 0xc1000000, g1 = 0xc1000100;
	const db_addr_t tf = g0 + 16;
	zero(g0, g1 + 32);
	word(g0 + 4, 0xc0100310);
	word(tf + offsetof(struct trapframe, tf_eip), 0xc0100020);
	word(tf + offsetof(struct trapframe, tf_ebp), (long)g1);
	word(tf + offsetof(struct trapframe, tf_cs), 0x8);
	word(g1, 0);
	word(g1 + 4, 0xc0100120);
	db_backtrace(nullptr, nullptr, g0, 0xc0100208, -1, 0);
	char line[160];
	snprintf(line, sizeof(line),
		 "--- interrupt, eip = 0xc0100020, esp = 0x%lx, ebp = 0x%lx ---\n",
		 (unsigned long)(tf + offsetof(struct trapframe, tf_esp)), (unsigned long)g1);
	EXPECT_EQ(fake::console,
		  "atpic_handle_intr(0,0,0,0,0) at atpic_handle_intr+0x8\n"
		  "Xatpic_intr3() at Xatpic_intr3+0x10\n" + std::string(line) +
		  "fn_a(0,0,0,0,0) at fn_a+0x20\n"
		  "fn_b() at fn_b+0x20\n");

	// A count of 1 prints one frame, and the step to its caller still
	// shows the entry code it passes.
	fake::console.clear();
	db_backtrace(nullptr, nullptr, g0, 0xc0100208, 1, 0);
	EXPECT_EQ(fake::console, "atpic_handle_intr(0,0,0,0,0) at atpic_handle_intr+0x8\n"
				 "Xatpic_intr3() at Xatpic_intr3+0x10\n" + std::string(line));

	fake::console.clear();
	db_backtrace(nullptr, nullptr, g0, 0xc0100500, -1, 0);
	EXPECT_EQ(fake::console, "fork_trampoline() at fork_trampoline\n");
}

// Every kind of entry-code frame the walk knows, by the name of the code
// a return address lies in: where its trap frame starts, the separator
// line, and where the walk goes on. The registers of a double fault come
// from the task state, which the host has none of.
TEST_F(DdbRunTest, TraceThroughEachKindOfEntryFrame)
{
	const db_addr_t g0 = 0xc1000000, g1 = 0xc1000100;
	const struct {
		const char *stub;
		db_addr_t frame;   // where the stub's caller's frame is
		int tf_at;         // trap frame, from that frame
		bool user;         // the trap came from user mode (code selector 0x33)
		const char *sep;   // the separator's first part
	} rows[] = {
		{"calltrap", g0, 12, false, "--- trap 0xc"},
		{"fork_trampoline", g0, 12, false, "--- trap 0xc"},
		{"Xtimerint", g0, 12, false, "--- interrupt"},
		{"Xapic_isr2", g0, 16, false, "--- interrupt"},
		{"Xcpustop", g0, 8, false, "--- interrupt"},
		{"Xrendezvous", g0, 8, false, "--- interrupt"},
		{"Xipi_intr_bitmap_handler", g0, 8, false, "--- interrupt"},
		{"Xlazypmap", g0, 8, false, "--- interrupt"},
		{"calltrap", g0, 12, true, "--- trap 0xc"},
		{"dblfault_handler", g0, 0, false, nullptr},
		// The trap frame would lie past the kernel's addresses: the walk
		// goes on from the return address and the saved frame pointer.
		{"Xatpic_intr0", 0xffffeff4, 16, false, nullptr},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.stub);
		db_setup_paging(nullptr, nullptr, 0); // each row is a command of its own
		fake::console.clear();
		fake_ddb::memory.clear();
		fake_ddb::symbols = {{"fn_a", 0xc0100000}, {"fn_b", 0xc0100100},
				     {"inner", 0xc0100200}, {r.stub, 0xc0100300}};
		const db_addr_t f = r.frame, tf = f + (db_addr_t)r.tf_at;
		zero(f, f + 32);
		zero(g0 + 0x40, g1 + 32);
		word(f + 4, 0xc0100310);
		if (r.sep != nullptr) {
			zero(tf, tf + sizeof(struct trapframe));
			word(tf + offsetof(struct trapframe, tf_trapno), 12);
			word(tf + offsetof(struct trapframe, tf_eip),
			     r.user ? 0x8048123 : 0xc0100020);
			word(tf + offsetof(struct trapframe, tf_ebp), r.user ? 0xbfbfe000 : (long)g1);
			word(tf + offsetof(struct trapframe, tf_cs), r.user ? 0x33 : 0x8);
			word(tf + offsetof(struct trapframe, tf_esp), 0xbfbfdff0);
		}
		word(g1, 0);
		word(g1 + 4, 0xc0100120);
		db_backtrace(nullptr, nullptr, f, 0xc0100208, -1, 0);
		std::string want = "inner(0,0,0,0,0) at inner+0x8\n" + std::string(r.stub) +
				   "() at " + r.stub + "+0x10\n";
		char line[200];
		if (r.sep != nullptr) {
			unsigned long esp = r.user ? 0xbfbfdff0UL
						   : (unsigned long)(tf + offsetof(struct trapframe, tf_esp));
			snprintf(line, sizeof(line), "%s, eip = %#lx, esp = %#lx, ebp = %#lx ---\n",
				 r.sep, r.user ? 0x8048123UL : 0xc0100020UL, esp,
				 r.user ? 0xbfbfe000UL : (unsigned long)g1);
			want += line;
			if (!r.user)
				want += "fn_a(0,0,0,0,0) at fn_a+0x20\nfn_b() at fn_b+0x20\n";
		} else if (strcmp(r.stub, "dblfault_handler") == 0) {
			want += "--- trap 0x17, eip = 0, esp = 0, ebp = 0 ---\n";
		} else {
			// From the return address with the saved frame pointer 0.
			want += std::string(r.stub) + "() at " + r.stub + "+0x10\n";
		}
		EXPECT_EQ(fake::console, want);
	}

	// A stub whose call is its last instruction returns to the next
	// symbol's first byte: the kind is that of the byte before it.
	db_setup_paging(nullptr, nullptr, 0);
	fake::console.clear();
	fake_ddb::memory.clear();
	fake_ddb::symbols = {{"inner", 0xc0100200}, {"calltrap", 0xc0100300},
			     {"after_stub", 0xc0100310}};
	const db_addr_t tf = g0 + 12;
	zero(g0, g0 + 32);
	zero(tf, tf + sizeof(struct trapframe));
	word(g0 + 4, 0xc0100310);
	word(tf + offsetof(struct trapframe, tf_trapno), 3);
	word(tf + offsetof(struct trapframe, tf_eip), 0x8048123);
	word(tf + offsetof(struct trapframe, tf_ebp), 0xbfbfe000);
	word(tf + offsetof(struct trapframe, tf_cs), 0x33);
	word(tf + offsetof(struct trapframe, tf_esp), 0xbfbfdff0);
	db_backtrace(nullptr, nullptr, g0, 0xc0100208, -1, 0);
	EXPECT_EQ(fake::console, "inner(0,0,0,0,0) at inner+0x8\n"
				 "calltrap() at after_stub\n"
				 "--- trap 0x3, eip = 0x8048123, esp = 0xbfbfdff0, ebp = 0xbfbfe000 ---\n");
}

// The walk follows frame pointers from 0xbfc00000 up to, not including,
// 0xfffff000, and a return address in that range gets its entry printed
// when the frame pointer leaves it.
TEST_F(DdbRunTest, TraceStopsAtTheKernelsAddressBounds)
{
	const db_addr_t f0 = 0xc1000000;
	const struct {
		db_addr_t saved_fp, ret;
		const char *tail;   // what follows fn_a's entry
	} rows[] = {
		{0xbfc00000, 0xc0100110, "fn_b(0,0,0,0,0) at fn_b+0x10\n"},
		{0xbfbfffff, 0xc0100110, "fn_b() at fn_b+0x10\n"},
		{0xffffeffc, 0xc0100110, "fn_b(0,0,0,0,0) at fn_b+0x10\n"},
		{0xfffff000, 0xc0100110, "fn_b() at fn_b+0x10\n"},
		{0x1000, 0xffffefff, "top_fn() at top_fn+0xfff\n"},
		{0x1000, 0xfffff000, ""},
		{0x1000, 0xbfc00000, "low_fn() at low_fn\n"},
		{0x1000, 0xbfbfffff, ""},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << r.saved_fp << " " << r.ret);
		db_setup_paging(nullptr, nullptr, 0); // each row is a command of its own
		fake::console.clear();
		fake_ddb::memory.clear();
		fake_ddb::symbols = {{"low_fn", 0xbfc00000}, {"fn_a", 0xc0100000},
				     {"fn_b", 0xc0100100}, {"top_fn", 0xffffe000}};
		zero(f0, f0 + 32);
		word(f0, (long)r.saved_fp);
		word(f0 + 4, (long)r.ret);
		// A followed frame is the outermost: its saved frame pointer and
		// return address are 0.
		zero(r.saved_fp, r.saved_fp + 32);
		db_backtrace(nullptr, nullptr, f0, 0xc0100010, -1, 0);
		EXPECT_EQ(fake::console, "fn_a(0,0,0,0,0) at fn_a+0x10\n" + std::string(r.tail));
	}
}

// A frame that names itself as its caller: in the panic path (no pager)
// the walk ends after 1024 frames; in the debugger the listing pages, and
// q at the prompt ends it.
TEST_F(DdbRunTest, TraceOfACyclicStackIsBoundedAndPaged)
{
	fake_ddb::symbols = {{"fn_a", 0xc0100000}};
	const db_addr_t f0 = 0xc1000000;
	zero(f0, f0 + 32);
	word(f0, (long)f0);
	word(f0 + 4, 0xc0100010);
	kdb_active = 0;
	db_backtrace(nullptr, nullptr, f0, 0xc0100008, -1, 0);
	std::string want = "fn_a(0,0,0,0,0) at fn_a+0x8\n";
	for (int i = 1; i < 1024; i++)
		want += "fn_a(0,0,0,0,0) at fn_a+0x10\n";
	EXPECT_EQ(fake::console, want);

	kdb_active = 1;
	db_setup_paging(nullptr, nullptr, 0);
	db_pager_quit = 0;
	fake::console.clear();
	fake::keyboard = "q";
	db_backtrace(nullptr, nullptr, f0, 0xc0100008, -1, 0);
	EXPECT_NE(fake::console.find("--More--"), std::string::npos);
	EXPECT_LT(fake::console.size(), want.size() / 10);
	db_setup_paging(nullptr, nullptr, 0);
	db_pager_quit = 0;
}

// The system-call number is decoded when it indexes the process's table,
// 0 and the last entry included.
TEST_F(DdbRunTest, SystemCallNumbersAtTheTablesBounds)
{
	fake_ddb::symbols = {{"sys_nosys", 0xc0100400}, {"sys_last", 0xc0100500}};
	static struct sysent table[4];
	table[0].sy_call = (sy_call_t *)(uintptr_t)0xc0100400;
	table[3].sy_call = (sy_call_t *)(uintptr_t)0xc0100500;
	static struct sysentvec sv;
	sv.sv_size = 4;
	sv.sv_table = table;
	sv.sv_name = "test ELF32";
	static struct proc p;
	p.p_sysent = &sv;
	static struct thread td;
	td.td_proc = &p;
	const struct {
		int number;
		const char *want;
	} rows[] = {
		{0, " (0, test ELF32, sys_nosys)"},
		{3, " (3, test ELF32, sys_last)"},
		{4, " (4)"},
		{-1, " (-1)"},
	};
	for (const auto &r : rows) {
		fake::console.clear();
		decode_syscall(r.number, &td);
		EXPECT_EQ(fake::console, r.want) << r.number;
	}
	// A thread without a process: only the number.
	static struct thread bare;
	fake::console.clear();
	decode_syscall(0, &bare);
	EXPECT_EQ(fake::console, " (0)");
}

// Random set and delete requests against a model of the live records:
// the messages, and show breaks listing the newest first.
TEST_F(DdbRunTest, BreakpointPoolFollowsAModel)
{
	std::mt19937 rng(1234);
	std::vector<db_addr_t> live;   // newest first
	const db_addr_t base = 0x5000;
	fake_ddb::symbols = {{"bp", (long)base}};
	for (int step = 0; step < 3000; step++) {
		db_addr_t a = base + rng() % 160;
		bool set = rng() % 3 != 0;
		fake::console.clear();
		auto it = std::find(live.begin(), live.end(), a);
		if (set) {
			int r = db_set_breakpoint(a, 1 + (int)(rng() % 5));
			if (it != live.end()) {
				EXPECT_EQ(r, -1);
				EXPECT_EQ(fake::console, "Already set.\n");
			} else if (live.size() == 100) {
				EXPECT_EQ(r, -1);
				EXPECT_EQ(fake::console, "All breakpoints used.\nToo many breakpoints.\n");
			} else {
				EXPECT_EQ(r, 0);
				EXPECT_EQ(fake::console, "");
				live.insert(live.begin(), a);
			}
		} else {
			int r = db_delete_breakpoint(a);
			EXPECT_EQ(r, it == live.end() ? -1 : 0);
			EXPECT_EQ(fake::console, it == live.end() ? "Not set.\n" : "");
			if (it != live.end())
				live.erase(it);
		}
		ASSERT_FALSE(HasFailure()) << "step " << step;
	}
	fake::console.clear();
	db_listbreak_cmd(0, 0, -1, "");
	std::string want;
	size_t pos = fake::console.find('\n') + 1;
	for (db_addr_t a : live) {
		size_t end = fake::console.find('\n', pos);
		std::string row = fake::console.substr(pos, end - pos);
		char sym[32];
		if (a == base)
			snprintf(sym, sizeof(sym), "bp");
		else
			snprintf(sym, sizeof(sym), "bp+0x%lx", (unsigned long)(a - base));
		EXPECT_EQ(row.substr(row.size() - strlen(sym)), sym);
		pos = end + 1;
	}
	EXPECT_EQ(pos, fake::console.size());
	while (!live.empty()) {
		db_delete_breakpoint(live.back());
		live.pop_back();
	}
}

// Instruction classes of the stream.
enum { I_PLAIN, I_CALL, I_CALLIND, I_RET, I_IRET };

// The stop decisions a run mode makes, as described for run control.
struct RunModel {
	int mode = 0, loop = 0, depth = 0;
	bool step(int cls)
	{
		bool call = cls == I_CALL || cls == I_CALLIND, ret = cls == I_RET;
		switch (mode) {
		case 1:
			if (--loop > 0)
				return false;
			break;
		case 6:
			return false;
		case 2:
			if (cls == I_IRET)
				break;
			if (ret && depth-- == 1)
				break;
			if (call)
				depth++;
			return false;
		case 3:
			if (call || ret || cls == I_IRET)
				break;
			return false;
		case 5:
			mode = 4;
			return false;
		}
		mode = 0;
		return true;
	}
};

void put_inst(db_addr_t pc, int cls)
{
	static const int first[] = {0x90, 0xe8, 0xff, 0xc3, 0xcf};
	fake_ddb::memory[pc] = first[cls];
	fake_ddb::memory[pc + 1] = cls == I_CALLIND ? 0x15 : 0x00;  // reg field 2
}

TEST_F(DdbRunTest, RunModesStopAsTheModelSays)
{
	std::mt19937 rng(99);
	stop();
	for (int round = 0; round < 400; round++) {
		RunModel m;
		int cmd = (int)(rng() % 4);
		int count = 1 + (int)(rng() % 6);
		switch (cmd) {
		case 0:
			db_single_step_cmd(0, 0, count, "");
			m.mode = 1;
			m.loop = count;
			break;
		case 1:
			db_trace_until_matching_cmd(0, 0, -1, "");
			m.mode = 2;
			m.depth = 1;
			break;
		case 2:
			db_trace_until_call_cmd(0, 0, -1, "");
			m.mode = 3;
			break;
		default:
			db_continue_cmd(0, 0, -1, "c");
			m.mode = 6;
			break;
		}
		int counted = 0;
		db_addr_t pc = 0x9000;
		for (int n = 0; n < 60; n++, pc += 2) {
			fake_kdb::ctx[0].pcb_eip = (int)pc;
			fake_kdb::frame.tf_eip = (int)pc;
					db_restart_at_pc(0);
			ASSERT_NE(fake_kdb::frame.tf_eflags & 0x100, 0) << "round " << round;
			if (m.mode == 6 || m.mode == 2 || m.mode == 3)
				counted++;
			pc += 2;
			int cls = (int)(rng() % 5);
			put_inst(pc, cls);
			fake_kdb::ctx[0].pcb_eip = (int)pc;
			fake_kdb::frame.tf_eip = (int)pc;
			int bkpt = 0;
			bool stop = db_stop_at_pc(&bkpt) != 0;
			ASSERT_EQ(stop, m.step(cls)) << "round " << round << " step " << n;
			EXPECT_EQ(fake_kdb::frame.tf_eflags & 0x100, 0);
			EXPECT_EQ(db_inst_count, counted);
			if (stop)
				break;
		}
		// Counting never stops by itself: a breakpoint ends it.
		if (m.mode != 0) {
			int bkpt = 1;
			fake_ddb::memory[pc] = 0x90;
			db_breakpoint_cmd((int)pc, 1, -1, "");
			fake_kdb::ctx[0].pcb_eip = (int)pc + 1;
			fake_kdb::frame.tf_eip = (int)pc + 1;
			db_set_breakpoints();
			EXPECT_EQ(db_stop_at_pc(&bkpt), 1);
			EXPECT_EQ(bkpt, 1);
			EXPECT_EQ(db_pc(), pc);
			db_delete_breakpoint(pc);
		}
	}
}

// next/p: only calls and returns are printed, each after the count of
// instructions so far and indented two blanks per call level above the
// first; the return that leaves the starting function stops.
TEST_F(DdbRunTest, NextPrintsCallsAndReturnsByDepth)
{
	stop();
	const db_addr_t base = 0x8000;
	fake_ddb::symbols = {{"f", (long)base}};
	const int stream[] = {I_CALL, I_PLAIN, I_CALLIND, I_RET, I_RET, I_RET};
	db_trace_until_matching_cmd(0, 0, -1, "p");
	std::string lines;
	int stopped_at = -1;
	for (int i = 0; i < 6; i++) {
		db_addr_t pc = base + 0x10 * (db_addr_t)i;
		db_restart_at_pc(0);
		put_inst(pc, stream[i]);
		fake_kdb::ctx[0].pcb_eip = (int)pc;
		fake_kdb::frame.tf_eip = (int)pc;
		int bkpt = 0;
		if (db_stop_at_pc(&bkpt)) {
			stopped_at = i;
			break;
		}
	}
	EXPECT_EQ(stopped_at, 5);
	EXPECT_EQ(db_inst_count, 6);
	const char *want[] = {
		"[after      1]     f:",       // depth 1, then 2
		"[after      3]       f+0x20:", // depth 2, then 3
		"[after      4]       f+0x30:", // back to 2
		"[after      5]     f+0x40:",   // back to 1
	};
	size_t pos = 0;
	for (const char *w : want) {
		size_t end = fake::console.find('\n', pos);
		ASSERT_NE(end, std::string::npos) << fake::console;
		std::string row = fake::console.substr(pos, end - pos);
		EXPECT_EQ(row.substr(0, strlen(w)), w) << row;
		pos = end + 1;
	}
	EXPECT_EQ(pos, fake::console.size());
}

// continue: a breakpoint with count 3 passes over two hits, each time
// stepping once invisibly with the breakpoints out, then stops; its
// byte is the original whenever the debugger has stopped.
// until stops at a call (0xE8, or 0xFF whose ModR/M reg field is 2), a
// return (0xC3) or a trap return (0xCF), and at nothing else.
TEST_F(DdbRunTest, UntilStopsAtCallsAndReturnsByTheirBytes)
{
	stop();
	const struct {
		int op, modrm;
		bool stops;
	} rows[] = {
		{0xe8, 0x00, true},   // call rel32
		{0xff, 0x15, true},   // call *abs32
		{0xff, 0xd0, true},   // call *%eax
		{0xff, 0x10, true},   // call *(%eax)
		{0xff, 0x1d, false},  // lcall *abs32: reg field 3
		{0xff, 0x25, false},  // jmp *abs32: reg field 4
		{0xff, 0x05, false},  // incl abs32: reg field 0
		{0xc3, 0x00, true},   // ret
		{0xcf, 0x00, true},   // iret
		{0xc2, 0x04, false},  // ret $4
		{0x90, 0x00, false},
	};
	for (const auto &r : rows) {
		db_trace_until_call_cmd(0, 0, -1, "");
		const db_addr_t pc = 0x9000;
		fake_kdb::ctx[0].pcb_eip = (int)pc;
		fake_kdb::frame.tf_eip = (int)pc;
		db_restart_at_pc(0);
		fake_ddb::memory[pc + 2] = r.op;
		fake_ddb::memory[pc + 3] = r.modrm;
		fake_kdb::ctx[0].pcb_eip = (int)pc + 2;
		fake_kdb::frame.tf_eip = (int)pc + 2;
		int bkpt = 0;
		EXPECT_EQ(db_stop_at_pc(&bkpt) != 0, r.stops) << std::hex << r.op << " " << r.modrm;
		if (!r.stops) {
			// End the command: a step that arrives where nothing can be
			// read stops.
			fake_kdb::ctx[0].pcb_eip = 0x100000;
			fake_kdb::frame.tf_eip = 0x100000;
			db_restart_at_pc(0);
			fake_kdb::ctx[0].pcb_eip = 0x100002;
			fake_kdb::frame.tf_eip = 0x100002;
			bkpt = 0;
			EXPECT_EQ(db_stop_at_pc(&bkpt), 1);
		}
	}
}

// step,3/p prints the location of each step it passes on, "\t\t" first,
// and stops silently at the third; every stop takes breakpoints and
// watchpoints out of memory.
TEST_F(DdbRunTest, StepWithPrintShowsThePassedSteps)
{
	stop();
	const db_addr_t base = 0x8000;
	fake_ddb::symbols = {{"f", (long)base}};
	db_single_step_cmd(0, 0, 3, "p");
	int stopped_at = -1;
	for (int i = 0; i < 4; i++) {
		db_addr_t pc = base + 0x10 * (db_addr_t)i;
		db_restart_at_pc(0);
		put_inst(pc, I_PLAIN);
		fake_kdb::ctx[0].pcb_eip = (int)pc;
		fake_kdb::frame.tf_eip = (int)pc;
		int clears = fake_ddb::watch_clears, bkpt = 0;
		bool stopped = db_stop_at_pc(&bkpt) != 0;
		EXPECT_EQ(fake_ddb::watch_clears, clears + 1);
		if (stopped) {
			stopped_at = i;
			break;
		}
	}
	EXPECT_EQ(stopped_at, 2);
	// (The debugger's output expands tabs to columns of 8.)
	EXPECT_EQ(fake::console, std::string(16, ' ') + "f:      inst\n" + std::string(16, ' ') +
				     "f+0x10: inst\n");

	// Without /p nothing is printed.
	fake::console.clear();
	db_single_step_cmd(0, 0, 2, "");
	for (int i = 0; i < 2; i++) {
		db_addr_t pc = base + 0x10 * (db_addr_t)i;
		db_restart_at_pc(0);
		put_inst(pc, I_PLAIN);
		fake_kdb::ctx[0].pcb_eip = (int)pc;
		fake_kdb::frame.tf_eip = (int)pc;
		int bkpt = 0;
		db_stop_at_pc(&bkpt);
	}
	EXPECT_EQ(fake::console, "");
}

// Every run-control command ends the command loop; a continue with
// nothing at the program counter puts breakpoints and watchpoints into
// memory and resumes without the trace flag.
TEST_F(DdbRunTest, RunCommandsEndTheLoopAndContinueArmsWatchpoints)
{
	stop();
	const struct {
		db_cmdfcn_t *cmd;
		int count;
		const char *modif;
	} rows[] = {
		{db_single_step_cmd, -1, ""},
		{db_trace_until_call_cmd, -1, ""},
		{db_trace_until_matching_cmd, -1, ""},
		{db_continue_cmd, -1, ""},
		{db_continue_cmd, -1, "c"},
	};
	for (const auto &r : rows) {
		db_cmd_loop_done = 0;
		r.cmd(0, 0, r.count, r.modif);
		EXPECT_EQ(db_cmd_loop_done, 1);
		EXPECT_EQ(db_inst_count, 0);
	}
	db_continue_cmd(0, 0, -1, "");
	fake_kdb::ctx[0].pcb_eip = 0x9000;
	fake_kdb::frame.tf_eip = 0x9000;
	fake_kdb::frame.tf_eflags &= ~0x100;
	int sets = fake_ddb::watch_sets;
	db_restart_at_pc(0);
	EXPECT_EQ(fake_ddb::watch_sets, sets + 1);
	EXPECT_EQ(fake_kdb::frame.tf_eflags & 0x100, 0);
	int bkpt = 0;
	db_stop_at_pc(&bkpt);
}

TEST_F(DdbRunTest, CountedBreakpointWhileContinuing)
{
	stop();
	const db_addr_t bp = 0x7000;
	fake_ddb::memory[bp] = 0x55;
	fake_ddb::memory[bp + 1] = 0x89;
	fake_ddb::symbols = {{"target", (long)bp}};
	ASSERT_EQ(db_set_breakpoint(bp, 3), 0);
	db_continue_cmd(0, 0, -1, "");
	int stops = 0;
	for (int hit = 1; hit <= 6; hit++) {
		// Resume: breakpoints go in unless one sits at the pc.
		db_restart_at_pc(0);
		EXPECT_EQ(fake_ddb::memory[bp], 0xcc);
		EXPECT_EQ(fake_kdb::frame.tf_eflags & 0x100, 0);
		fake_kdb::ctx[0].pcb_eip = (int)bp + 1;
		fake_kdb::frame.tf_eip = (int)bp + 1;
		int bkpt = 1;
		int stop = db_stop_at_pc(&bkpt);
		EXPECT_EQ(fake_ddb::memory[bp], 0x55);
		EXPECT_EQ(db_pc(), bp);
		EXPECT_EQ(stop, hit % 3 == 0 ? 1 : 0) << "hit " << hit;
		EXPECT_EQ(bkpt, stop);
		if (stop) {
			stops++;
			db_continue_cmd(0, 0, -1, "");
		}
		// Past the breakpoint by one invisible step.
		db_restart_at_pc(0);
		EXPECT_NE(fake_kdb::frame.tf_eflags & 0x100, 0);
		EXPECT_EQ(fake_ddb::memory[bp], 0x55);
		fake_kdb::ctx[0].pcb_eip = (int)bp + 1;
		fake_kdb::frame.tf_eip = (int)bp + 1;
		bkpt = 0;
		EXPECT_EQ(db_stop_at_pc(&bkpt), 0);
	}
	EXPECT_EQ(stops, 2);
	// A trap compiled into the code stops a counting continue.
	db_continue_cmd(0, 0, -1, "c");
	db_restart_at_pc(0);
	fake_kdb::ctx[0].pcb_eip = 0x7100;
	fake_kdb::frame.tf_eip = 0x7100;
	int bkpt = 1;
	EXPECT_EQ(db_stop_at_pc(&bkpt), 1);
	EXPECT_EQ(bkpt, 0);
	EXPECT_EQ(db_pc(), 0x7100u);
	db_delete_breakpoint(bp);
}


// A step across a thread switch: the trace flag is still up when the next
// thread's code runs, and traps there, on that thread's stack. That
// thread goes on untraced and its instructions count for nothing; the
// stepped thread's own return ends "next".
TEST_F(DdbRunTest, StepsFollowTheSteppedThread)
{
	stop();
	static struct trapframe other;
	const db_addr_t base = 0x8800;
	put_inst(base, I_PLAIN);
	put_inst(base + 2, I_RET);   // in the other thread
	put_inst(base + 4, I_PLAIN);
	put_inst(base + 6, I_RET);   // the stepped thread's own
	fake_kdb::threads[0].td_kstack = (vm_offset_t)&fake_kdb::frame & ~(vm_offset_t)0xfff;
	fake_kdb::threads[0].td_kstack_pages = 1;
	fake_kdb::threads[1].td_kstack = (vm_offset_t)&other & ~(vm_offset_t)0xfff;
	fake_kdb::threads[1].td_kstack_pages = 1;
	ASSERT_NE(fake_kdb::threads[0].td_kstack, fake_kdb::threads[1].td_kstack);
	// Landings: the stepped thread, the other one, the stepped one again
	// (its saved flags hold the trace flag), then its return.
	const struct {
		int td;
		db_addr_t pc;
	} land[] = {{0, base}, {1, base + 2}, {0, base + 4}, {0, base + 6}};
	const char *cmds[] = {"next", "until", "s,3"};
	for (const char *cmd : cmds) {
		SCOPED_TRACE(cmd);
		kdb_frame = &fake_kdb::frame;
		fake_kdb::frame.tf_eip = (int)(base - 2);
		fake_kdb::ctx[0].pcb_eip = (int)(base - 2);
		if (cmd[0] == 'n')
			db_trace_until_matching_cmd(0, 0, -1, "");
		else if (cmd[0] == 'u')
			db_trace_until_call_cmd(0, 0, -1, "");
		else
			db_single_step_cmd(0, 0, 3, "");
		int stopped = -1;
		db_restart_at_pc(0);
		for (int k = 0; k < 4 && stopped < 0; k++) {
			struct trapframe *tf = land[k].td == 0 ? &fake_kdb::frame : &other;
			kdb_frame = tf;
			tf->tf_eip = (int)land[k].pc;
			tf->tf_eflags |= 0x100;
			fake_kdb::ctx[0].pcb_eip = (int)land[k].pc;
			int bkpt = 0;
			if (db_stop_at_pc(&bkpt)) {
				stopped = k;
				break;
			}
			db_restart_at_pc(0);
			// The other thread goes on untraced.
			EXPECT_EQ(tf->tf_eflags & 0x100, land[k].td == 0 ? 0x100 : 0);
		}
		EXPECT_EQ(stopped, 3);
	}
	kdb_frame = &fake_kdb::frame;
}

// Breakpoints go into memory as the kernel resumes, where no command is
// left to abandon: one at an address that cannot be read is reported and
// passed over, the others still go in and come out again.
TEST_F(DdbRunTest, ABreakpointThatCannotBeSetIsPassedOver)
{
	stop();
	const db_addr_t good = 0x7000, bad = 0x100;
	fake_ddb::memory[good] = 0x55;
	fake_ddb::symbols = {{"target", (long)good}};
	ASSERT_EQ(db_set_breakpoint(good, 1), 0);
	ASSERT_EQ(db_set_breakpoint(bad, 1), 0);
	fake::console.clear();
	db_continue_cmd(0, 0, -1, "");
	fake_kdb::ctx[0].pcb_eip = 0x7100;
	fake_kdb::frame.tf_eip = 0x7100;
	db_restart_at_pc(0);
	EXPECT_EQ(fake::console, "Cannot set the breakpoint at 0x100\n");
	EXPECT_EQ(fake_ddb::memory[good], 0xcc);
	EXPECT_EQ(fake_ddb::memory.count(bad), 0u);
	// The stop at the good one takes both out: nothing is written where
	// nothing was saved.
	fake_kdb::ctx[0].pcb_eip = (int)good + 1;
	fake_kdb::frame.tf_eip = (int)good + 1;
	int bkpt = 1;
	EXPECT_EQ(db_stop_at_pc(&bkpt), 1);
	EXPECT_EQ(bkpt, 1);
	EXPECT_EQ(fake_ddb::memory[good], 0x55);
	EXPECT_EQ(fake_ddb::memory.count(bad), 0u);
	db_delete_breakpoint(bad);
	db_delete_breakpoint(good);
}

// Steps and counted runs keep the breakpoints out of memory, so arriving
// at one is its hit: with count 2 the first arrival passes, the second
// stops as a breakpoint, before the step count or the run's own end.
// A trap at the pc the step began at (a repeated string instruction) is
// no arrival.
TEST_F(DdbRunTest, SteppingIntoABreakpointCountsItsHits)
{
	stop();
	const db_addr_t base = 0x9000, bp = base + 8;
	const struct {
		const char *cmd;
		int count;
	} cmds[] = {{"s", 10}, {"next", -1}, {"until", -1}, {"c/c", -1}};
	for (const auto &c : cmds) {
		SCOPED_TRACE(c.cmd);
		for (db_addr_t a = base; a <= bp; a += 2)
			put_inst(a, I_PLAIN);
		ASSERT_EQ(db_set_breakpoint(bp, 2), 0);
		if (c.cmd[0] == 's')
			db_single_step_cmd(0, 0, c.count, "");
		else if (c.cmd[0] == 'n')
			db_trace_until_matching_cmd(0, 0, -1, "");
		else if (c.cmd[0] == 'u')
			db_trace_until_call_cmd(0, 0, -1, "");
		else
			db_continue_cmd(0, 0, -1, "c");
		fake_kdb::ctx[0].pcb_eip = (int)base;
		fake_kdb::frame.tf_eip = (int)base;
		int stopped_at = 0, bkpt = 0;
		// Lands at +2, +4, +6, +8 (the breakpoint), +0, +2, ...
		for (int k = 1; k <= 12 && stopped_at == 0; k++) {
			db_restart_at_pc(0);
			ASSERT_NE(fake_kdb::frame.tf_eflags & 0x100, 0);
			db_addr_t pc = base + 2 * (db_addr_t)(k % 5);
			fake_kdb::ctx[0].pcb_eip = (int)pc;
			fake_kdb::frame.tf_eip = (int)pc;
			bkpt = 0;
			if (db_stop_at_pc(&bkpt))
				stopped_at = k;
		}
		EXPECT_EQ(stopped_at, 9);
		EXPECT_EQ(bkpt, 1);
		EXPECT_EQ(db_pc(), bp);
		EXPECT_EQ(fake_ddb::memory[bp], 0x90);
		db_delete_breakpoint(bp);
	}

	// One step that traps where it began: an ordinary stop.
	ASSERT_EQ(db_set_breakpoint(bp, 1), 0);
	fake_kdb::ctx[0].pcb_eip = (int)bp;
	fake_kdb::frame.tf_eip = (int)bp;
	db_single_step_cmd(0, 0, -1, "");
	db_restart_at_pc(0);
	int bkpt = 0;
	EXPECT_EQ(db_stop_at_pc(&bkpt), 1);
	EXPECT_EQ(bkpt, 0);
	db_delete_breakpoint(bp);
}
} // namespace

namespace {

// Stepping over an iret: one that returns to user or vm86 mode runs
// without the trace flag (it would trap in the user program, a SIGTRAP
// the program never asked for) and the run goes on as a continue, the
// other breakpoints in memory; one that stays in the kernel is stepped.
TEST_F(DdbRunTest, AStepNeverTakesTheTraceFlagOutOfTheKernel)
{
	stop();
	const db_addr_t pc = 0x6000, other = 0x6100;
	const db_addr_t sp = (db_addr_t)(uintptr_t)&fake_kdb::frame.tf_esp;
	const struct {
		const char *what;
		long cs, eflags;
		bool leaves;
	} to[] = {
		{"user", 0x1b, 0x202, true},
		{"vm86", 0x1000, 0x20202, true},
		{"kernel", 0x20, 0x202, false},
	};
	const struct {
		const char *cmd;
		int count;
	} cmds[] = {{"s", 1}, {"s", 5}, {"c/c", -1}, {"next", -1}, {"until", -1}};
	for (const auto &t : to) {
		for (const auto &c : cmds) {
			SCOPED_TRACE(std::string(t.what) + " " + c.cmd);
			fake_ddb::memory[pc] = 0xcf;
			fake_ddb::memory[other] = 0x55;
			fake_ddb::memory[other + 1] = 0x90;
			word(sp, 0);
			word(sp + 4, t.cs);
			word(sp + 8, t.eflags);
			ASSERT_EQ(db_set_breakpoint(other, 1), 0);
			ASSERT_EQ(db_set_breakpoint(pc, 1), 0);
			fake_kdb::frame.tf_cs = 0x20;
			fake_kdb::frame.tf_eflags = 0x202;
			fake_kdb::ctx[0].pcb_eip = (int)pc;
			fake_kdb::frame.tf_eip = (int)pc;
			if (c.cmd[0] == 's')
				db_single_step_cmd(0, 0, c.count, "");
			else if (c.cmd[0] == 'c')
				db_continue_cmd(0, 0, -1, "c");
			else if (c.cmd[0] == 'n')
				db_trace_until_matching_cmd(0, 0, -1, "");
			else
				db_trace_until_call_cmd(0, 0, -1, "");
			db_restart_at_pc(0);
			EXPECT_EQ((fake_kdb::frame.tf_eflags & 0x100) != 0, !t.leaves);
			// The breakpoint on the iret stays out; the others go in.
			EXPECT_EQ(fake_ddb::memory[pc], 0xcf);
			EXPECT_EQ(fake_ddb::memory[other], t.leaves ? 0xcc : 0x55);
			int bkpt = 0;
			fake_kdb::ctx[0].pcb_eip = (int)other + 1;
			fake_kdb::frame.tf_eip = (int)other + 1;
			if (t.leaves) {
				// The next kernel stop is the other breakpoint.
				bkpt = 1;
				EXPECT_EQ(db_stop_at_pc(&bkpt), 1);
				EXPECT_EQ(bkpt, 1);
			} else {
				db_stop_at_pc(&bkpt);
			}
			EXPECT_EQ(fake_ddb::memory[pc], 0xcf);
			EXPECT_EQ(fake_ddb::memory[other], 0x55);
			db_delete_breakpoint(pc);
			db_delete_breakpoint(other);
			db_run_stop_now();
		}
	}
}

// A trace trap while continuing is none the debugger asked for: a copy
// of the trace flag an earlier step left in saved flags came back. The
// run goes on, the flag out of the frame and the breakpoints back in.
TEST_F(DdbRunTest, AStrayTraceTrapDoesNotStopAContinue)
{
	stop();
	const db_addr_t bp = 0x6200;
	fake_ddb::memory[bp] = 0x55;
	ASSERT_EQ(db_set_breakpoint(bp, 1), 0);
	fake_ddb::memory[0x6300] = 0x90;
	fake_kdb::ctx[0].pcb_eip = 0x6300;
	fake_kdb::frame.tf_eip = 0x6300;
	db_continue_cmd(0, 0, -1, "");
	db_restart_at_pc(0);
	EXPECT_EQ(fake_ddb::memory[bp], 0xcc);
	fake_kdb::frame.tf_eflags |= 0x100;
	int bkpt = 0;
	EXPECT_EQ(db_stop_at_pc(&bkpt), 0);
	EXPECT_EQ(fake_kdb::frame.tf_eflags & 0x100, 0);
	db_restart_at_pc(0);
	EXPECT_EQ(fake_kdb::frame.tf_eflags & 0x100, 0);
	EXPECT_EQ(fake_ddb::memory[bp], 0xcc);
	fake_kdb::ctx[0].pcb_eip = (int)bp + 1;
	fake_kdb::frame.tf_eip = (int)bp + 1;
	bkpt = 1;
	EXPECT_EQ(db_stop_at_pc(&bkpt), 1);
	db_delete_breakpoint(bp);
}

}  // namespace

// The break and delete commands: a count given is the hit count, none
// means 1, and show breaks lists each one's count.
TEST_F(DdbRunTest, BreakAndDeleteCommands)
{
	fake_ddb::symbols = {{"fn", 0x7000}};
	db_breakpoint_cmd(0x7010, 1, -1, "");
	db_breakpoint_cmd(0x7020, 1, 3, "");
	fake::console.clear();
	db_listbreak_cmd(0, 0, -1, "");
	// Newest first: the one with count 3, then the one without a count.
	std::string out = fake::console;
	std::string head = " Map      Count    Address\n";
	ASSERT_EQ(out.substr(0, head.size()), head);
	std::vector<std::string> rows;
	for (size_t at = head.size(); at < out.size();) {
		size_t end = out.find('\n', at);
		rows.push_back(out.substr(at, end - at));
		at = end + 1;
	}
	ASSERT_EQ(rows.size(), 2u) << out;
	// After the map: a space, the count in 5 columns, 4 spaces, the place.
	const std::string want0 = "     3    fn+0x20", want1 = "     1    fn+0x10";
	EXPECT_EQ(rows[0].substr(rows[0].size() - want0.size()), want0) << rows[0];
	EXPECT_EQ(rows[1].substr(rows[1].size() - want1.size()), want1) << rows[1];
	EXPECT_EQ(rows[0][0], '*');

	// Count 3 stops on the third hit and again three hits later.
	struct db_breakpoint *b = db_find_breakpoint_here(0x7020);
	ASSERT_NE(b, nullptr);
	std::string hits;
	for (int i = 0; i < 6; i++)
		hits += db_breakpoint_hit_count(b) ? 'S' : '.';
	EXPECT_EQ(hits, "..S..S");

	db_delete_cmd(0x7020, 1, -1, "");
	db_delete_cmd(0x7010, 1, -1, "");
	fake::console.clear();
	db_delete_cmd(0x7010, 1, -1, "");
	EXPECT_EQ(fake::console, "Not set.\n");
	fake::console.clear();
	db_listbreak_cmd(0, 0, -1, "");
	EXPECT_EQ(fake::console, "No breakpoints set\n");
}

// The framework's breakpoint requests: a symbol, else a whole number in C
// notation (its base from the prefix, whatever the radix); a second set or
// a clear of nothing refused; the breakpoints back in memory afterwards.
TEST_F(DdbRunTest, FrameworkBreakpointRequests)
{
	fake_ddb::symbols = {{"target", 0x6000}};
	for (db_addr_t a : {0x6000ul, 0x100ul, 0x40ul, 100ul})
		fake_ddb::memory[a] = 0x55;
	db_radix = 16;
	const struct {
		const char *where;
		int set;
		int want;
		db_addr_t at;      // where a breakpoint is (set) or is gone (clear)
	} rows[] = {
	    {"target", 1, 0, 0x6000},  {"target", 1, EINVAL, 0x6000}, {"0x100", 1, 0, 0x100},
	    {"0100", 1, 0, 0x40},      {"100", 1, 0, 100},            {"target", 0, 0, 0x6000},
	    {"target", 0, EINVAL, 0x6000}, {"0x100", 0, 0, 0x100},    {"nosuch", 1, ENOENT, 0},
	    {"12z", 1, ENOENT, 0},     {"", 1, ENOENT, 0},            {"0100", 0, 0, 0x40},
	    {"100", 0, 0, 100},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(db_brkpnt(r.where, r.set), r.want) << r.where << " " << r.set;
		if (r.at == 0)
			continue;
		struct db_breakpoint *b = db_find_breakpoint_here(r.at);
		EXPECT_EQ(b != nullptr, r.set != 0) << r.where;
		// Set with count 1: the next hit stops.
		if (b != nullptr)
			EXPECT_EQ(db_breakpoint_hit_count(b), 1) << r.where;
		EXPECT_EQ(fake_ddb::memory[r.at], r.set != 0 ? 0xcc : 0x55) << r.where;
	}
	db_clear_breakpoints();
}
