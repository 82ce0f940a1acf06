// Test module "kld_a", loaded by the kernel tests of the linker: a module
// with an event handler, a start-up and a teardown step, a sysctl, a
// linker set of its own, several versions of an interface, and uses of
// kernel symbols through each relocation kind (calls, absolute words in
// code and data, pointers to its own data).

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/linker_set.h"
#include "sys/module.h"
#include "sys/sysctl.h"

extern "C" {
void kld_test_note(int tag);
void kld_test_event(const char *mod, int what);
int kld_test_ping(void);
extern int hz;

int kld_a_value = 0x5a5a;
int kld_a_busy;                    // the quiesce answer: EBUSY when set
int *kld_a_ptr_hz = &hz;           // an absolute word in data
static int kld_a_local = 7;
int *kld_a_ptr_local = &kld_a_local; // a pointer into the module itself
}

SYSCTL_INT(_debug, OID_AUTO, kld_a_value, CTLFLAG_RW, &kld_a_value, 0,
	   "test module value");

static int kld_a_handler(module_t mod __unused, int what, void *arg __unused)
{
	kld_test_event("kld_a", what);
	if (what == MOD_QUIESCE && kld_a_busy)
		return EBUSY;
	return 0;
}

static moduledata_t kld_a_mod = {"kld_a", kld_a_handler, nullptr};
DECLARE_MODULE(kld_a, kld_a_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(kld_a, 2);

// One interface at versions 1, 3 and 4.
static struct mod_version kld_iface_v1 = {1}, kld_iface_v3 = {3},
			  kld_iface_v4 = {4};
MODULE_METADATA(_kld_iface_v1, MDT_VERSION, &kld_iface_v1, "kld_iface");
MODULE_METADATA(_kld_iface_v3, MDT_VERSION, &kld_iface_v3, "kld_iface");
MODULE_METADATA(_kld_iface_v4, MDT_VERSION, &kld_iface_v4, "kld_iface");

static void kld_a_step(void *arg __unused)
{
	kld_test_note(2);
}
SYSINIT(kld_a_step, SI_SUB_DRIVERS, SI_ORDER_SECOND, kld_a_step, nullptr);

static void kld_a_unstep(void *arg __unused)
{
	kld_test_note(-2);
}
SYSUNINIT(kld_a_unstep, SI_SUB_DRIVERS, SI_ORDER_SECOND, kld_a_unstep, nullptr);

struct kld_a_item {
	int v;
};
static struct kld_a_item kld_a_item1 = {11}, kld_a_item2 = {22},
			 kld_a_item3 = {33};
DATA_SET(kld_a_set, kld_a_item1);
DATA_SET(kld_a_set, kld_a_item2);
DATA_SET(kld_a_set, kld_a_item3);

extern "C" int *kld_a_addr_hz(void)
{
	return kld_a_ptr_hz;
}

extern "C" int *kld_a_addr_hz_text(void)
{
	return &hz;
}

extern "C" int kld_a_local_value(void)
{
	return *kld_a_ptr_local;
}

extern "C" int kld_a_call(void)
{
	return kld_test_ping() + 1;
}

extern "C" int kld_a_twice(int x)
{
	return 2 * x;
}
