// Interrupt-driven configuration hooks.
//
// Hooks are appended and run in order, so the list is always the hooks
// that already ran followed by those that have not; first_unrun marks the
// boundary. A walk takes the hook at the boundary and moves it on before
// the call, and withdrawing that hook moves it too, so no walk steps onto
// a withdrawn (perhaps freed) hook and no hook runs twice, however hooks
// come and go while one runs.

#include "sys/kernel.h"
#include "sys/systm.h"

static TAILQ_HEAD(, intr_config_hook) intr_config_hook_list =
    TAILQ_HEAD_INITIALIZER(intr_config_hook_list);
static struct intr_config_hook *first_unrun;
static int hooks_running;

#define PCONFIG 96

static void run_hooks(void)
{
	struct intr_config_hook *hook;

	// A hook that establishes another is already inside the walk.
	if (hooks_running)
		return;
	hooks_running = 1;
	while ((hook = first_unrun) != nullptr) {
		first_unrun = TAILQ_NEXT(hook, ich_links);
		hook->ich_func(hook->ich_arg);
	}
	hooks_running = 0;

	while (!TAILQ_EMPTY(&intr_config_hook_list))
		tsleep(&intr_config_hook_list, PCONFIG, "conifhk", 0);
}

extern "C" void run_interrupt_driven_config_hooks(void *dummy __unused)
{
	run_hooks();
}
SYSINIT(intr_config_hooks, SI_SUB_INT_CONFIG_HOOKS, SI_ORDER_FIRST,
	run_interrupt_driven_config_hooks, nullptr);

extern "C" int config_intrhook_establish(struct intr_config_hook *hook)
{
	struct intr_config_hook *hook_entry;

	TAILQ_FOREACH(hook_entry, &intr_config_hook_list, ich_links) {
		if (hook_entry == hook)
			break;
	}
	if (hook_entry != nullptr) {
		printf("config_intrhook_establish: establishing an already "
		       "established hook.\n");
		return 1;
	}
	TAILQ_INSERT_TAIL(&intr_config_hook_list, hook, ich_links);
	if (first_unrun == nullptr)
		first_unrun = hook;
	if (cold == 0)
		run_hooks();
	return 0;
}

extern "C" void config_intrhook_disestablish(struct intr_config_hook *hook)
{
	struct intr_config_hook *hook_entry;

	TAILQ_FOREACH(hook_entry, &intr_config_hook_list, ich_links) {
		if (hook_entry == hook)
			break;
	}
	if (hook_entry == nullptr)
		panic("config_intrhook_disestablish: disestablishing an "
		      "unestablished hook");
	if (first_unrun == hook)
		first_unrun = TAILQ_NEXT(hook, ich_links);
	TAILQ_REMOVE(&intr_config_hook_list, hook, ich_links);
	wakeup(&intr_config_hook_list);
}
