// The debugger's process listing on the host: the line of each process
// and the state text of each thread, the walk from the live list into the
// zombies, its end when the count outlasts both, and q at the pager.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fake_ddb.h"
#include "fakes.h"

#include "ddb/ddb.h"
#include "sys/proc.h"
#include "sys/ucred.h"

// Builds processes and threads by hand, links them into the kernel's global lists and compares the
// console text with patterns. One test prints single threads through dumpthread; the others run
// db_ps over allproc and zombproc, with nprocs as the count to walk. The fixture swaps those
// globals out and back around each test. The listed processes are locals of the test body, so the
// lists have to be emptied before the body ends.
extern "C" void db_ps(int addr, int have_addr, int count, const char *modif);
extern "C" int kdb_active;

namespace {

// "@" in an expected line stands for a pointer as the debugger prints it
// (padded to its field's width).
std::string pattern(const std::string &text)
{
	// Characters special to a regex are escaped, so "[SLP]" is literal text and not a character
	// set. The blanks before a pointer are optional: "Giant@" takes "Giant0x1234" as well as
	// "Giant    1234", so column widths there go unchecked.
	std::string out;
	for (char c : text) {
		if (c == '@')
			out += " *(0x)?[0-9a-f]+";
		else if (std::string("[]()+*?.\\^$|{}").find(c) != std::string::npos)
			out += std::string("\\") + c;
		else
			out += c;
	}
	return out;
}

// The whole text has to match, so an extra or missing line fails too.
bool matches(const std::string &got, const std::string &want)
{
	return std::regex_match(got, std::regex(pattern(want)));
}

// Owns its threads, which point back at p, as does the queue head inside p; an instance must
// therefore stay where it was built. The destructor frees the threads but does not take p off a
// process list.
struct Proc {
	struct proc p = {};
	std::vector<struct thread *> tds;
	explicit Proc(int pid, const char *comm, int stat = PRS_NORMAL)
	{
		p.p_pid = pid;
		p.p_stat = stat;
		// copy() adds no terminator; the last byte, left zero by the initializer, ends a name that
		// fills the field.
		std::string(comm).copy(p.p_comm, sizeof(p.p_comm) - 1);
		TAILQ_INIT(&p.p_threads);
	}
	~Proc()
	{
		for (struct thread *td : tds)
			delete td;
	}
	struct thread *add(int state, int inhibitors = 0)
	{
		// Value-initialized: fields a test leaves alone are zero, hence "[CPU 0]" for a running
		// thread with no CPU set.
		auto *td = new (struct thread)();
		td->td_proc = &p;
		td->td_state = state;
		td->td_inhibitors = inhibitors;
		TAILQ_INSERT_TAIL(&p.p_threads, td, td_plist);
		tds.push_back(td);
		return td;
	}
};

struct DdbPsTest : ::testing::Test {
	void SetUp() override
	{
		fake::reset();
		fake::console.clear();
		// Copying the list heads is enough, because they return to the same addresses and the
		// first entry's back pointer still fits.
		saved_all = allproc;
		saved_zomb = zombproc;
		saved_n = nprocs;
		saved_lines = db_lines_per_page;
		LIST_INIT(&allproc);
		LIST_INIT(&zombproc);
		// Cleared here and in TearDown, so a q answered in one test cannot cut short a later
		// listing.
		db_pager_quit = 0;
		kdb_active = 1;
	}
	void TearDown() override
	{
		kdb_active = 0;
		allproc = saved_all;
		zombproc = saved_zomb;
		nprocs = saved_n;
		db_lines_per_page = saved_lines;
		db_pager_quit = 0;
	}
	struct proclist saved_all, saved_zomb;
	int saved_n;
	db_expr_t saved_lines;
};

const char HEADER[] = "  pid   proc     uid  ppid  pgrp  flag   stat  wmesg    wchan  cmd\n";

TEST_F(DdbPsTest, ThreadStateTexts)
{
	static char chan;
	// An address with nothing behind it: the row works only while the lock pointer is printed and
	// not followed.
	static struct turnstile *lock = reinterpret_cast<struct turnstile *>(0x1234);
	struct Row {
		const char *what;
		int state, inhibitors;
		bool on_chan, on_lock;
		int cpu;
		const char *want;
	} rows[] = {
		{"never ran", TDS_INACTIVE, 0, false, false, 0, "[INACTIVE] one\n"},
		{"asleep on a channel", TDS_INHIBITED, TDI_SLEEPING, true, false, 0,
		 "[SLPQ pause @][SLP] one\n"},
		{"blocked on a lock", TDS_INHIBITED, TDI_LOCK, false, true, 0, "[LOCK  Giant@] one\n"},
		{"every inhibitor, in order", TDS_INHIBITED,
		 TDI_IWAIT | TDI_SUSPENDED | TDI_SWAPPED | TDI_SLEEPING | TDI_LOCK, true, true, 0,
		 "[SLPQ pause @][LOCK  Giant@][SLP][SWAP][SUSP][IWAIT] one\n"},
		{"swapped out", TDS_INHIBITED, TDI_SWAPPED, false, false, 0, "[SWAP] one\n"},
		{"suspended", TDS_INHIBITED, TDI_SUSPENDED, false, false, 0, "[SUSP] one\n"},
		{"an interrupt thread waiting", TDS_INHIBITED, TDI_IWAIT, false, false, 0,
		 "[IWAIT] one\n"},
		{"can run", TDS_CAN_RUN, 0, false, false, 0, "[Can run] one\n"},
		{"on a run queue", TDS_RUNQ, 0, false, false, 0, "[RUNQ] one\n"},
		{"running", TDS_RUNNING, 0, false, false, 3, "[CPU 3] one\n"},
		{"an unknown state", 9, 0, false, false, 0, "[UNK: 0x9] one\n"},
	};
	for (const Row &r : rows) {
		// A new process for each row, so no channel or lock carries over from the row before.
		Proc pr(5, "one");
		struct thread *td = pr.add(r.state, r.inhibitors);
		if (r.on_chan) {
			td->td_wchan = &chan;
			td->td_wmesg = "pause";
		}
		if (r.on_lock) {
			td->td_lockname = "Giant";
			td->td_blocked = lock;
		}
		td->td_oncpu = (u_char)r.cpu;
		fake::console.clear();
		dumpthread(&pr.p, td);
		EXPECT_TRUE(matches(fake::console, r.want)) << r.what << ": " << fake::console;
	}

	// A threaded process: one line per thread, with the thread and its
	// group and no command name.
	Proc pr(6, "many");
	pr.p.p_flag = P_HADTHREADS;
	struct ksegrp kg = {};
	struct thread *td = pr.add(TDS_RUNQ);
	td->td_ksegrp = &kg;
	fake::console.clear();
	dumpthread(&pr.p, td);
	EXPECT_TRUE(matches(fake::console, "   thread @ ksegrp @ [RUNQ]\n")) << fake::console;
}

TEST_F(DdbPsTest, ProcessLinesFromTheLiveListThenTheZombies)
{
	struct ucred cred = {};
	cred.cr_ruid = 1001;
	struct pgrp pg = {};
	pg.pg_id = 40;

	// Sleeping but with no wait channel, so the line shows [SLP] without the SLPQ part.
	Proc parent(1, "init");
	parent.add(TDS_INHIBITED, TDI_SLEEPING);
	Proc stopped(42, "stopped");
	stopped.p.p_ucred = &cred;
	stopped.p.p_pptr = &parent.p;
	stopped.p.p_pgrp = &pg;
	stopped.p.p_flag = P_STOPPED_SIG;
	stopped.add(TDS_INHIBITED, TDI_SUSPENDED);
	// No parent, credentials or group: the listing gives the process's own pid, 43, as ppid, and 0
	// for uid and pgrp.
	Proc fresh(43, "fresh", PRS_NEW);
	fresh.add(TDS_INACTIVE);
	Proc odd(44, "odd", 7);
	odd.add(TDS_CAN_RUN);
	Proc threaded(45, "threads");
	threaded.p.p_flag = P_HADTHREADS;
	threaded.p.p_pptr = &parent.p;
	// No ksegrp is set, so the "@" after ksegrp has to match a printed null pointer.
	threaded.add(TDS_RUNQ);
	threaded.add(TDS_RUNNING);
	Proc zombie(46, "dead", PRS_ZOMBIE);
	zombie.p.p_pptr = &parent.p;
	zombie.add(TDS_INACTIVE);

	// allproc newest first: insert from the last one shown.
	for (Proc *pr : {&threaded, &odd, &fresh, &stopped, &parent})
		LIST_INSERT_HEAD(&allproc, &pr->p, p_list);
	LIST_INSERT_HEAD(&zombproc, &zombie.p, p_list);
	// Five live processes and one zombie; the count covers both lists.
	nprocs = 6;
	// The listings take 9 and 10 lines, so no pager prompt gets into the compared text.
	db_lines_per_page = 100;
	db_ps(0, 0, -1, "");
	const std::vector<std::string> want = {
		HEADER,
		"    1 @    0     1     0 0000000 [SLP] init\n",
		"   42 @ 1001     1    40 0020000 stop[SUSP] stopped\n",
		"   43 @    0    43     0 0000000 new [INACTIVE] fresh\n",
		"   44 @    0    44     0 0000000 Unkn[Can run] odd\n",
		"   45 @    0     1     0 0000080 (threaded)  threads\n",
		"   thread @ ksegrp @ [RUNQ]\n",
		"   thread @ ksegrp @ [CPU 0]\n",
		"   46 @    0     1     0 0000000 zomb[INACTIVE] dead\n",
	};
	std::string all;
	for (const std::string &w : want)
		all += w;
	EXPECT_TRUE(matches(fake::console, all)) << fake::console;

	// A count the lists do not hold: the listing says so and ends.
	nprocs = 7;
	fake::console.clear();
	db_ps(0, 0, -1, "");
	EXPECT_TRUE(matches(fake::console, all + "oops, ran out of processes early!\n"))
	    << fake::console;
	// Empties the heads while the processes still exist; TearDown runs only after these locals are
	// destroyed.
	LIST_INIT(&allproc);
	LIST_INIT(&zombproc);
}

TEST_F(DdbPsTest, QuitAtThePagerEndsAfterTheThreadBeingPrinted)
{
	Proc threaded(50, "threads");
	threaded.p.p_flag = P_HADTHREADS;
	for (int i = 0; i < 6; i++)
		threaded.add(TDS_RUNQ);
	Proc after(51, "after");
	after.add(TDS_RUNQ);
	LIST_INSERT_HEAD(&allproc, &after.p, p_list);
	LIST_INSERT_HEAD(&allproc, &threaded.p, p_list);
	nprocs = 2;
	db_lines_per_page = 3;
	fake::keyboard = "q";
	db_ps(0, 0, -1, "");
	EXPECT_NE(fake::console.find("--More--"), std::string::npos) << fake::console;
	EXPECT_EQ(fake::console.find("after"), std::string::npos) << fake::console;
	// Three lines were shown before the prompt: the header, the process
	// and its first thread; the listing ends inside the second thread.
	size_t threads = 0;
	// Moving on by one keeps find from returning the same match again. The process line is not
	// counted: its "threads" has no blank after "thread".
	for (size_t at = 0; (at = fake::console.find("   thread ", at)) != std::string::npos; at++)
		threads++;
	EXPECT_LE(threads, 2u) << fake::console;
	LIST_INIT(&allproc);
}

} // namespace
