// The list of per-processor records and the debugger's view of them.

#include "ddb/ddb.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" {
// Head of a list linked through pc_allcpu, newest record first; the table below holds the same
// records for lookup by id.
struct pcpu *cpuhead;
struct pcpu *cpuid_to_pcpu[MAXCPU];
}

extern "C" void pcpu_init(struct pcpu *pcpu, int cpuid, size_t size)
{
	// Clears all size bytes, so it must come before the field stores.
	bzero(pcpu, size);
	pcpu->pc_cpuid = cpuid;
	// One bit per CPU: id 3 gives mask 8. The shift needs an id below 32.
	pcpu->pc_cpumask = 1u << cpuid;
	cpuid_to_pcpu[cpuid] = pcpu;
	pcpu->pc_allcpu = cpuhead;
	cpuhead = pcpu;
	cpu_pcpu_init(pcpu, cpuid, size);
}

extern "C" void pcpu_destroy(struct pcpu *pcpu)
{
	// pp points at the link itself, so removing the head needs no special case.
	for (struct pcpu **pp = &cpuhead; *pp != nullptr; pp = &(*pp)->pc_allcpu) {
		if (*pp == pcpu) {
			*pp = pcpu->pc_allcpu;
			break;
		}
	}
	cpuid_to_pcpu[pcpu->pc_cpuid] = nullptr;
}

extern "C" struct pcpu *pcpu_find(u_int cpuid)
{
	// The unsigned id turns -1 into a huge number, which fails the range test and yields null.
	return cpuid < MAXCPU ? cpuid_to_pcpu[cpuid] : nullptr;
}

static void show_thread(const char *label, struct thread *td)
{
	db_printf("%s", label);
	if (td != nullptr)
		db_printf("%p: pid %d \"%s\"\n", td, td->td_proc->p_pid,
			  td->td_proc->p_comm);
	else
		db_printf("none\n");
}

static void show_pcpu(struct pcpu *pc)
{
	db_printf("cpuid        = %d\n", pc->pc_cpuid);
	show_thread("curthread    = ", pc->pc_curthread);
	db_printf("curpcb       = %p\n", pc->pc_curpcb);
	show_thread("fpcurthread  = ", pc->pc_fpcurthread);
	show_thread("idlethread   = ", pc->pc_idlethread);
	db_show_mdpcpu(pc);
}

static int current_cpuid(void)
{
	return PCPU_GET(cpuid);
}

// The number is typed in the debugger's hexadecimal but means decimal:
// "12" selects CPU 12.
DB_SHOW_COMMAND(pcpu, db_show_pcpu)
{
	int id;
	// Typed 12 arrives as 0x12: tens digit 1, units digit 2, giving 1 * 10 + 2 = 12.
	if (have_addr)
		id = ((addr >> 4) % 16) * 10 + (addr % 16);
	else
		id = current_cpuid();
	struct pcpu *pc = pcpu_find(id);
	if (pc == nullptr) {
		db_printf("CPU %d not found\n", id);
		return;
	}
	show_pcpu(pc);
}

DB_SHOW_COMMAND(allpcpu, db_show_cpu_all)
{
	db_printf("Current CPU: %d\n\n", current_cpuid());
	for (int id = 0; id < MAXCPU; id++) {
		struct pcpu *pc = pcpu_find(id);
		if (pc != nullptr) {
			show_pcpu(pc);
			db_printf("\n");
		}
	}
}
