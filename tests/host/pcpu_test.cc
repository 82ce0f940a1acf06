// Per-CPU records and the debugger's "show pcpu" / "show allpcpu".

#include <gtest/gtest.h>

#include "fakes.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
// Stands in for the machine-dependent hook. The all-ones value it stores is what InitAndFind looks
// for to see that pcpu_init() ran it.
void cpu_pcpu_init(struct pcpu *pcpu, int, size_t) { pcpu->pc_acpi_id = ~0u; }
}

namespace {

class Pcpu : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		// Tests leave the record linked, so the list head is dropped before the same static record
		// is initialised again.
		cpuhead = nullptr;
		pcpu_init(&__pcpu[0], 0, sizeof(__pcpu[0]));
	}
};

TEST_F(Pcpu, InitAndFind)
{
	EXPECT_EQ(pcpu_find(0), &__pcpu[0]);
	EXPECT_EQ(pcpu_find(1), nullptr);
	// The mask is one bit shifted by the CPU number, so CPU 0 gives 1.
	EXPECT_EQ(__pcpu[0].pc_cpumask, 1u);
	EXPECT_EQ(__pcpu[0].pc_acpi_id, 0xffffffffu);
	EXPECT_EQ(cpuhead, &__pcpu[0]);
	// A record is cleared whole before it is set up.
	cpuhead = nullptr;
	// Dirty several fields with non-zero values so that the checks after pcpu_init() can tell
	// clearing from leftover state.
	__pcpu[0].pc_rts_req = &__pcpu[0];
	__pcpu[0].pc_ep_pending = 1;
	__pcpu[0].pc_currentldt = 0x50;
	pcpu_init(&__pcpu[0], 0, sizeof(__pcpu[0]));
	EXPECT_EQ(__pcpu[0].pc_rts_req, nullptr);
	EXPECT_EQ(__pcpu[0].pc_ep_pending, 0u);
	EXPECT_EQ(__pcpu[0].pc_currentldt, 0);
	EXPECT_EQ(cpuhead, &__pcpu[0]);
	pcpu_destroy(&__pcpu[0]);
	EXPECT_EQ(pcpu_find(0), nullptr);
	EXPECT_EQ(cpuhead, nullptr);
}

TEST_F(Pcpu, ShowCurrent)
{
	struct proc p = {};
	p.p_pid = 7;
	strcpy(p.p_comm, "swapper");
	struct thread td = {};
	td.td_proc = &p;
	// td and p live on this stack frame; the pointer left in the global record is cleared by the
	// next SetUp().
	__pcpu[0].pc_curthread = &td;
	__pcpu[0].pc_currentldt = 0x50;
	db_show_pcpu(0, 0, -1, "");
	char want[512];
	snprintf(want, sizeof(want),
		 "cpuid        = 0\n"
		 "curthread    = %p: pid 7 \"swapper\"\n"
		 "curpcb       = 0\n"
		 "fpcurthread  = none\n"
		 "idlethread   = none\n"
		 "APIC ID      = 0\n"
		 "currentldt   = 0x50\n",
		 (void *)&td);
	EXPECT_EQ(fake::console, want);
}

// The number is typed in hexadecimal and read back as decimal digits.
TEST_F(Pcpu, ShowByNumber)
{
	db_show_pcpu(0x1, 1, -1, "");
	EXPECT_EQ(fake::console, "CPU 1 not found\n");
	fake::console.clear();
	db_show_pcpu(0x12, 1, -1, "");
	EXPECT_EQ(fake::console, "CPU 12 not found\n");
	// Only the two lowest digits count: units, then tens.
	struct {
		// 0xf2 gives 15 * 10 + 2 = 152, since a hex digit above 9 is not rejected; 0x123 gives 2 *
		// 10 + 3 = 23, dropping the leading 1.
		int typed;
		const char *said;
	} rows[] = {{0xf2, "CPU 152 not found\n"}, {0x123, "CPU 23 not found\n"},
		    {0x10, "CPU 10 not found\n"}};
	for (auto &r : rows) {
		fake::console.clear();
		db_show_pcpu(r.typed, 1, -1, "");
		EXPECT_EQ(fake::console, r.said) << std::hex << r.typed;
	}
	fake::console.clear();
	db_show_pcpu(0x0, 1, -1, "");
	// rfind() with position 0 matches only at the start, making this a prefix test.
	EXPECT_EQ(fake::console.rfind("cpuid        = 0\n", 0), 0u);
}

TEST_F(Pcpu, ShowAll)
{
	db_show_cpu_all(0, 0, -1, "");
	EXPECT_EQ(fake::console.rfind("Current CPU: 0\n\ncpuid        = 0\n", 0), 0u);
	EXPECT_EQ(fake::console.substr(fake::console.size() - 2), "\n\n");
}

} // namespace
