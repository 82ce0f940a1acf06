#pragma once
// CPU frequency: the settings drivers offer, the levels the "cpufreq"
// framework device builds from them, and the two method interfaces
// (cpufreq_if on the framework device, cpufreq_drv_if on the drivers).

#include "sys/types.h"
#include "sys/bus.h"
#include "sys/kobj.h"
#include "sys/queue.h"

#define CPUFREQ_VAL_UNKNOWN (-1)

// One driver setting. freq is MHz for a fixed setting and hundredths of a
// percent (10000 = 100%) for a relative one; -1 anywhere means unknown.
struct cf_setting {
	int freq;
	int volts;
	int power;
	int lat;
	device_t dev;
	int spec[4];
};
static_assert(sizeof(void *) != 4 || sizeof(struct cf_setting) == 36);

#define MAX_SETTINGS 24

struct cf_level {
	struct cf_setting total_set;    // the combined result (dev null)
	struct cf_setting abs_set;      // the fixed setting it is based on
	struct cf_setting rel_set[MAX_SETTINGS];
	int rel_count;
	TAILQ_ENTRY(cf_level) link;
};
TAILQ_HEAD(cf_level_lst, cf_level);

// Driver types: low 16 bits the kind, and an information-only flag.
#define CPUFREQ_TYPE_MASK 0xffff
#define CPUFREQ_TYPE_RELATIVE 0x1
#define CPUFREQ_TYPE_ABSOLUTE 0x2
#define CPUFREQ_FLAG_INFO_ONLY 0x10000

// Request priorities; the "freq" node asks with CPUFREQ_PRIO_USER.
#define CPUFREQ_PRIO_LOWEST 0
#define CPUFREQ_PRIO_USER 100
#define CPUFREQ_PRIO_KERN 1000
#define CPUFREQ_PRIO_HIGHEST 1000000

// Most levels the sysctl handlers and the current-level search ask for.
#define CF_MAX_LEVELS 64

#define CPUFREQ_IF_METHODS(M)                                                  \
	M(int, CPUFREQ_SET, cpufreq_set,                                       \
	  (device_t dev, const struct cf_level *level, int priority),          \
	  (dev, level, priority), kobj_error_method)                           \
	M(int, CPUFREQ_GET, cpufreq_get, (device_t dev, struct cf_level *level), \
	  (dev, level), kobj_error_method)                                     \
	M(int, CPUFREQ_LEVELS, cpufreq_levels,                                 \
	  (device_t dev, struct cf_level *levels, int *count),                 \
	  (dev, levels, count), kobj_error_method)

#define CPUFREQ_DRV_IF_METHODS(M)                                              \
	M(int, CPUFREQ_DRV_SET, cpufreq_drv_set,                               \
	  (device_t dev, const struct cf_setting *cf), (dev, cf),              \
	  kobj_error_method)                                                   \
	M(int, CPUFREQ_DRV_GET, cpufreq_drv_get,                               \
	  (device_t dev, struct cf_setting *cf), (dev, cf), kobj_error_method) \
	M(int, CPUFREQ_DRV_SETTINGS, cpufreq_drv_settings,                     \
	  (device_t dev, struct cf_setting *sets, int *count),                 \
	  (dev, sets, count), kobj_error_method)                               \
	M(int, CPUFREQ_DRV_TYPE, cpufreq_drv_type, (device_t dev, int *type),  \
	  (dev, type), kobj_error_method)

CPUFREQ_IF_METHODS(KOBJ_IF_DECL_ONE)
CPUFREQ_DRV_IF_METHODS(KOBJ_IF_DECL_ONE)

__BEGIN_DECLS
extern int cf_lowest_freq;
extern int cf_verbose;
// For frequency drivers: announce a driver to its CPU's framework device
// (created on the first call) and withdraw it.
int cpufreq_register(device_t dev);
int cpufreq_unregister(device_t dev);
// The machine layer's clock-rate estimate, in Hz.
int cpu_est_clockrate(int cpu_id, uint64_t *rate);
__END_DECLS
