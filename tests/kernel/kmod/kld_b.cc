// Test module "kld_b": needs kld_a at versions 1 to 3 (preferring 2) and
// calls into it.

#include "sys/types.h"
#include "sys/kernel.h"
#include "sys/module.h"

extern "C" {
void kld_test_event(const char *mod, int what);
int kld_a_twice(int x);
}

static int kld_b_handler(module_t mod __unused, int what, void *arg __unused)
{
	kld_test_event("kld_b", what);
	return 0;
}

static moduledata_t kld_b_mod = {"kld_b", kld_b_handler, nullptr};
DECLARE_MODULE(kld_b, kld_b_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(kld_b, 1);
MODULE_DEPEND(kld_b, kld_a, 1, 2, 3);

extern "C" int kld_b_call_a(int x)
{
	return kld_a_twice(x) + 1;
}
