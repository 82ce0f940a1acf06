// The CPU frequency framework on the machine's "cpu" bus: a fake driver
// with fixed settings of 2000 and 1000 MHz attached below cpu0 brings the
// "cpufreq" device and cpu0's nodes; changes go through unless the TSC
// keeps time, which refuses them.

#include "sys/bus.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"

namespace {

// The fake hardware's clock in MHz: ktfreq_set stores it and ktfreq_get reports it back.
int kt_freq_now = 2000;
// Counts the changes that reached the driver, so the case can tell a request refused higher up (0)
// from one carried out (1).
int kt_freq_sets;

int ktfreq_probe(device_t)
{
	return 0;
}
int ktfreq_attach(device_t dev)
{
	// The result is passed on, so a failed registration also fails the attach.
	return cpufreq_register(dev);
}
int ktfreq_detach(device_t dev)
{
	return cpufreq_unregister(dev);
}
int ktfreq_type(device_t, int *type)
{
	*type = CPUFREQ_TYPE_ABSOLUTE;
	return 0;
}
int ktfreq_settings(device_t dev, struct cf_setting *sets, int *count)
{
	// On entry *count is the room in sets, on return the number filled; with room for fewer than
	// two, nothing is written.
	if (*count < 2)
		return E2BIG;
	for (int i = 0; i < 2; i++) {
		// Fields not assigned below stay all ones, -1 in an int, so they cannot pass for a real
		// zero.
		memset(&sets[i], 0xff, sizeof(sets[i]));
		// i = 0 gives 2000 MHz at power 20, i = 1 gives 1000 at 10: the "2000/20 1000/10" expected
		// from freq_levels.
		sets[i].freq = 2000 / (i + 1);
		sets[i].power = 20 / (i + 1);
		sets[i].dev = dev;
	}
	*count = 2;
	return 0;
}
int ktfreq_set(device_t, const struct cf_setting *cf)
{
	kt_freq_now = cf->freq;
	kt_freq_sets++;
	return 0;
}
int ktfreq_get(device_t dev, struct cf_setting *cf)
{
	memset(cf, 0xff, sizeof(*cf));
	cf->freq = kt_freq_now;
	cf->dev = dev;
	return 0;
}

kobj_method_t ktfreq_methods[] = {KOBJMETHOD(device_probe, ktfreq_probe),
				  KOBJMETHOD(device_attach, ktfreq_attach),
				  KOBJMETHOD(device_detach, ktfreq_detach),
				  KOBJMETHOD(cpufreq_drv_type, ktfreq_type),
				  KOBJMETHOD(cpufreq_drv_settings, ktfreq_settings),
				  KOBJMETHOD(cpufreq_drv_set, ktfreq_set),
				  KOBJMETHOD(cpufreq_drv_get, ktfreq_get),
				  {nullptr, nullptr}};
struct kobj_class ktfreq_driver = {"ktfreq", ktfreq_methods, 0, nullptr, 0, nullptr};

// Reads a node into *v and, if set is not null, writes *set in the same call. The case reads again
// after a write to see its effect.
int node_int(const char *name, int *v, const int *set)
{
	size_t len = sizeof(*v);
	return kernel_sysctlbyname(curthread, name, v, &len, set,
				   set != nullptr ? sizeof(*set) : 0, nullptr, 0);
}

} // namespace

KTEST(cpufreq_fake_driver_on_cpu0)
{
	devclass_t cpu_dc = devclass_find("cpu");
	device_t cpu0 = devclass_get_device(cpu_dc, 0);
	KT_CHECK(cpu0 != nullptr);
	// The check above does not end the case, so this return keeps a null cpu0 from BUS_ADD_CHILD.
	if (cpu0 == nullptr)
		return;
	KT_CHECK_EQ(devclass_add_driver(cpu_dc, &ktfreq_driver), 0);
	device_t drv = BUS_ADD_CHILD(cpu0, 0, "ktfreq", -1);
	KT_CHECK(drv != nullptr);
	KT_CHECK_EQ(device_probe_and_attach(drv), 0);
	KT_CHECK(device_find_child(cpu0, "cpufreq", -1) != nullptr);

	char buf[64] = {};
	size_t len = sizeof(buf);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "dev.cpu.0.freq_levels", buf, &len,
					nullptr, 0, nullptr, 0), 0);
	KT_CHECK_STREQ(buf, "2000/20 1000/10");
	int freq = 0;
	KT_CHECK_EQ(node_int("dev.cpu.0.freq", &freq, nullptr), 0);
	KT_CHECK_EQ(freq, 2000);

	// Deliberately not an offered setting: 1000 is 10 away and 2000 is 990 away, so the request
	// should land on 1000.
	int want = 1010;
	bool tsc = strcmp(timecounter->tc_name, "TSC") == 0;
	KT_CHECK_EQ(node_int("dev.cpu.0.freq", &freq, &want), tsc ? EBUSY : 0);
	KT_CHECK_EQ(node_int("dev.cpu.0.freq", &freq, nullptr), 0);
	KT_CHECK_EQ(freq, tsc ? 2000 : 1000);
	KT_CHECK_EQ(kt_freq_sets, tsc ? 0 : 1);

	// The driver's leaving takes the framework with it.
	KT_CHECK_EQ(device_delete_child(cpu0, drv), 0);
	KT_CHECK(device_find_child(cpu0, "cpufreq", -1) == nullptr);
	// Taken off last, once its device is gone, so the class no longer refers to ktfreq_driver when
	// the case ends.
	KT_CHECK_EQ(devclass_delete_driver(cpu_dc, &ktfreq_driver), 0);
}
