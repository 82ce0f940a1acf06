// Processor accounting of the one-processor system: one processor, whose
// id and mask come from its per-CPU record.

#include "sys/kernel.h"
#include "sys/pcpu.h"
#include "sys/smp.h"

extern "C" {
int mp_ncpus;
int mp_maxid;
cpumask_t all_cpus;
// Always so here; the setting is taken and changes nothing.
int smp_disabled = 1;
}
TUNABLE_INT("kern.smp.disabled", &smp_disabled);

extern "C" void mp_setvariables_for_up(void *dummy __unused)
{
	mp_ncpus = 1;
	mp_maxid = PCPU_GET(cpuid);
	all_cpus = PCPU_GET(cpumask);
}
SYSINIT(cpu_mp_setvariables, SI_SUB_TUNABLES, SI_ORDER_FIRST,
	mp_setvariables_for_up, nullptr);

// One processor: a rendezvous is the three steps run here, in order.
extern "C" void smp_rendezvous(void (*setup)(void *), void (*action)(void *),
			       void (*teardown)(void *), void *arg)
{
	if (setup != nullptr)
		setup(arg);
	if (action != nullptr)
		action(arg);
	if (teardown != nullptr)
		teardown(arg);
}

extern "C" void smp_rendezvous_selected(cpumask_t map __unused, void (*setup)(void *),
					void (*action)(void *),
					void (*teardown)(void *), void *arg)
{
	smp_rendezvous(setup, action, teardown, arg);
}

extern "C" void smp_no_rendevous_barrier(void *dummy __unused) {}
