// The CPU frequency framework: one "cpufreq" device per CPU device merges
// the settings of that CPU's frequency drivers into levels (fastest
// first), knows the current one, switches levels on request and keeps
// the levels that lower-priority requests set, so that a higher-priority
// request can be undone. No driver of this system matches a real CPU;
// they come as modules.

#include "sys/cpu.h"

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"

// Turns the settings of a CPU's frequency drivers into one list of levels and moves the CPU
// between them. A driver calls cpufreq_register, which adds a framework device under the same CPU
// unless one is there already. Requests then reach the set, get and levels methods through the
// method table; the get method and two of the sysctl handlers ask the levels method for a fresh
// list. The levels method takes the softc's sx lock itself, so the get method must drop that lock
// before the call. Driver set calls are made with the thread bound to the driver's CPU when it is
// running on another one.
CPUFREQ_IF_METHODS(KOBJ_IF_DEFINE_ONE)
CPUFREQ_DRV_IF_METHODS(KOBJ_IF_DEFINE_ONE)

// The CPU bus's instance variable holding the CPU's per-CPU record.
#define CPU_IVAR_PCPU 1

// Two frequencies closer than this are the same level.
static inline bool CPUFREQ_CMP(int x, int y)
{
	// The limit itself is excluded: 1000 and 1024 count as the same level, 1000 and 1025 do not.
	return (x > y ? x - y : y - x) < 25;
}

extern "C" {

// A level displaced by a request of higher priority, kept with the priority it had so that a later
// restore brings back both.
struct cf_saved_freq {
	struct cf_level level;
	int priority;
	SLIST_ENTRY(cf_saved_freq) link;
};

// State of one framework device. The lock is held while the set, get and levels methods read or
// change the current level, the saved levels and the level list.
struct cpufreq_softc {
	struct sx lock;
	// A total_set.freq of CPUFREQ_VAL_UNKNOWN here means the level has to be found again, which
	// the next get does.
	struct cf_level curr_level;
	int curr_priority;
	// Used as a stack: entries are pushed and popped at the head, so the newest displaced level is
	// restored first.
	SLIST_HEAD(, cf_saved_freq) saved_freq;
	// Scratch list in descending frequency. It is filled and emptied within one call of the levels
	// method, with all_count tracking its length.
	struct cf_level_lst all_levels;
	int all_count;
	// Measured clock rate, used as the one level when no driver gives absolute settings. It is
	// kept between calls and forgotten when another driver registers.
	int max_mhz;
	device_t dev;
	struct sysctl_ctx_list sysctl_ctx;
};

// One relative driver's settings, set aside until the absolute levels of all drivers are in the
// list.
struct cf_setting_array {
	struct cf_setting sets[MAX_SETTINGS];
	int count;
	TAILQ_ENTRY(cf_setting_array) link;
};
TAILQ_HEAD(cf_setting_lst, cf_setting_array);

devclass_t cpufreq_dc;
eventhandler_tag cf_ev_tag;
// Works in two places: the levels method leaves slower levels out of its result, and the set
// method refuses them with EINVAL, restored levels included.
int cf_lowest_freq;
int cf_verbose;

SYSCTL_NODE(_debug, OID_AUTO, cpufreq, CTLFLAG_RD, nullptr, "cpufreq debugging");
SYSCTL_INT(_debug_cpufreq, OID_AUTO, lowest, CTLFLAG_RW, &cf_lowest_freq, 1,
	   "Don't provide levels below this frequency.");
SYSCTL_INT(_debug_cpufreq, OID_AUTO, verbose, CTLFLAG_RW, &cf_verbose, 1,
	   "Print verbose debugging messages");
// The tunables give both variables their value at boot; the sysctls above change them at run time.
TUNABLE_INT("debug.cpufreq.lowest", &cf_lowest_freq);
TUNABLE_INT("debug.cpufreq.verbose", &cf_verbose);

// The prefix is joined to the format by string literal concatenation, so the first argument must
// be a literal.
#define CF_DEBUG(...)                                                          \
	do {                                                                   \
		if (cf_verbose)                                                \
			printf("cpufreq: " __VA_ARGS__);                       \
	} while (0)

static int cpufreq_curr_sysctl(SYSCTL_HANDLER_ARGS);
static int cpufreq_levels_sysctl(SYSCTL_HANDLER_ARGS);
static int cpufreq_settings_sysctl(SYSCTL_HANDLER_ARGS);

// Does nothing: the event only lets others know a change happened.
static void cpufreq_evaluate(void *arg __unused) {}

// The per-CPU record of the CPU a framework or driver device sits on: an
// instance variable the CPU device keeps for each child.
static struct pcpu *cpu_get_pcpu(device_t dev)
{
	device_t cpu_dev = device_get_parent(dev);
	uintptr_t v = 0;
	// The parent is asked on behalf of dev, so dev must be a direct child of the CPU device.
	// Callers have to handle null, which comes back when there is no parent or it does not answer.
	if (cpu_dev == nullptr || BUS_READ_IVAR(cpu_dev, dev, CPU_IVAR_PCPU, &v) != 0)
		return nullptr;
	return (struct pcpu *)v;
}

static int cpufreq_attach(device_t dev)
{
	struct cpufreq_softc *sc = (struct cpufreq_softc *)device_get_softc(dev);

	CF_DEBUG("initializing %s\n", device_get_nameunit(dev));
	sc->dev = dev;
	sysctl_ctx_init(&sc->sysctl_ctx);
	TAILQ_INIT(&sc->all_levels);
	sx_init(&sc->lock, "cpufreq lock");
	// Marked unknown so that the first get asks the drivers, and so that a first set does not save
	// a level that was never established.
	sc->curr_level.total_set.freq = CPUFREQ_VAL_UNKNOWN;
	SLIST_INIT(&sc->saved_freq);
	sc->max_mhz = CPUFREQ_VAL_UNKNOWN;

	// The CPU's own nodes and the event come with the first device.
	if (devclass_get_count(cpufreq_dc) == 1) {
		CF_DEBUG("initializing one-time data for %s\n",
			 device_get_nameunit(dev));
		device_t cpu_dev = device_get_parent(dev);
		struct sysctl_oid *tree = device_get_sysctl_tree(cpu_dev);
		if (tree != nullptr) {
			SYSCTL_ADD_PROC(&sc->sysctl_ctx, SYSCTL_CHILDREN(tree),
					OID_AUTO, "freq", CTLTYPE_INT | CTLFLAG_RW, sc, 0,
					cpufreq_curr_sysctl, "I", "Current CPU frequency");
			SYSCTL_ADD_PROC(&sc->sysctl_ctx, SYSCTL_CHILDREN(tree),
					OID_AUTO, "freq_levels", CTLTYPE_STRING | CTLFLAG_RD,
					sc, 0, cpufreq_levels_sysctl, "A",
					"CPU frequency levels");
		}
		cf_ev_tag = EVENTHANDLER_REGISTER(cpufreq_changed, cpufreq_evaluate,
						  nullptr, EVENTHANDLER_PRI_ANY);
	}
	return 0;
}

static int cpufreq_detach(device_t dev)
{
	struct cpufreq_softc *sc = (struct cpufreq_softc *)device_get_softc(dev);

	CF_DEBUG("shutdown %s\n", device_get_nameunit(dev));
	sysctl_ctx_free(&sc->sysctl_ctx);
	struct cf_saved_freq *saved;
	// Saved levels that were never restored are still owned by the softc and are released here.
	while ((saved = SLIST_FIRST(&sc->saved_freq)) != nullptr) {
		SLIST_REMOVE_HEAD(&sc->saved_freq, link);
		free(saved, M_TEMP);
	}
	sx_destroy(&sc->lock);

	// The device is still counted while it detaches.
	if (devclass_get_count(cpufreq_dc) == 1) {
		CF_DEBUG("final shutdown for %s\n", device_get_nameunit(dev));
		EVENTHANDLER_DEREGISTER(cpufreq_changed, cf_ev_tag);
	}
	return 0;
}

// One driver call on the CPU the driver's device belongs to.
static int cf_drv_set_on_cpu(device_t drv, const struct cf_setting *set)
{
	struct pcpu *pc = cpu_get_pcpu(drv);
	struct thread *td = curthread;
	bool bound = false;
	// A driver may have to touch registers of its own CPU, so a thread on another CPU is bound
	// there first. Without a per-CPU record the call runs wherever the thread is.
	if (pc != nullptr && td != nullptr && td->td_oncpu != pc->pc_cpuid) {
		mtx_lock_spin(&sched_lock);
		sched_bind(td, (int)pc->pc_cpuid);
		mtx_unlock_spin(&sched_lock);
		bound = true;
	}
	int error = CPUFREQ_DRV_SET(drv, set);
	// Undo the binding only if it was made above, after the driver call has finished.
	if (bound) {
		mtx_lock_spin(&sched_lock);
		sched_unbind(td);
		mtx_unlock_spin(&sched_lock);
	}
	return error;
}

// Switches to level, or back to the newest saved level when level is null. The drivers are called
// first and the records change after they succeed, so a failing driver leaves curr_level and
// curr_priority as they were.
static int cf_set_method(device_t dev, const struct cf_level *level, int priority)
{
	static int tsc_warned;
	struct cpufreq_softc *sc = (struct cpufreq_softc *)device_get_softc(dev);
	struct cf_saved_freq *saved_freq = nullptr;
	device_t last_drv = nullptr;
	int error = 0;

	// Frequency changes would make a TSC timecounter run at a new rate.
	if (timecounter != nullptr && timecounter->tc_name != nullptr &&
	    strcmp(timecounter->tc_name, "TSC") == 0) {
		if (!tsc_warned) {
			printf("cpufreq: frequency change with timecounter TSC not "
			       "allowed, see cpufreq(4)\n");
			tsc_warned = 1;
		}
		return EBUSY;
	}

	sx_xlock(&sc->lock);
	// Equal priority is let through, so a requester can replace its own level. A restore is
	// checked with the caller's priority, before the saved one takes its place.
	if (priority < sc->curr_priority) {
		CF_DEBUG("ignoring, curr prio %d less than %d\n", sc->curr_priority,
			 priority);
		error = EPERM;
		goto out;
	}
	if (level == nullptr) {
		saved_freq = SLIST_FIRST(&sc->saved_freq);
		if (saved_freq == nullptr) {
			CF_DEBUG("NULL level, no saved level\n");
			error = ENXIO;
			goto out;
		}
		// From here level points into the saved entry, which must therefore stay allocated until
		// it has been copied to curr_level.
		level = &saved_freq->level;
		priority = saved_freq->priority;
		CF_DEBUG("restoring saved level, freq %d prio %d\n",
			 level->total_set.freq, priority);
	}
	if (level->total_set.freq < cf_lowest_freq) {
		CF_DEBUG("rejecting freq %d, less than %d limit\n",
			 level->total_set.freq, cf_lowest_freq);
		error = EINVAL;
		goto out;
	}

	// Only the driver calls are skipped when the frequency is the same. The records below are
	// still updated, so a higher priority can claim the frequency the CPU already runs at.
	if (CPUFREQ_CMP(sc->curr_level.total_set.freq, level->total_set.freq)) {
		CF_DEBUG("skipping freq %d, same as current level %d\n",
			 level->total_set.freq, sc->curr_level.total_set.freq);
	} else {
		// The absolute setting goes first, then the relative ones that scale it. A level made from
		// a measured rate has no device here and needs no driver call.
		const struct cf_setting *set = &level->abs_set;
		if (set->dev != nullptr) {
			if (!device_is_attached(set->dev)) {
				error = ENXIO;
				goto out;
			}
			struct pcpu *pc = cpu_get_pcpu(set->dev);
			CF_DEBUG("setting abs freq %d on %s (cpu %d)\n", set->freq,
				 device_get_nameunit(set->dev),
				 pc != nullptr ? (int)pc->pc_cpuid : -1);
			last_drv = set->dev;
			// last_drv is set before the call so that the message at the end names the driver that
			// failed.
			error = cf_drv_set_on_cpu(set->dev, set);
			if (error)
				goto out;
		}
		for (int i = 0; i < level->rel_count; i++) {
			set = &level->rel_set[i];
			if (!device_is_attached(set->dev)) {
				error = ENXIO;
				goto out;
			}
			struct pcpu *pc = cpu_get_pcpu(set->dev);
			CF_DEBUG("setting rel freq %d on %s (cpu %d)\n", set->freq,
				 device_get_nameunit(set->dev),
				 pc != nullptr ? (int)pc->pc_cpuid : -1);
			last_drv = set->dev;
			error = cf_drv_set_on_cpu(set->dev, set);
			if (error)
				goto out;
		}
	}

	// Remember the level a higher-priority request replaces.
	if (sc->curr_level.total_set.freq != CPUFREQ_VAL_UNKNOWN &&
	    priority > sc->curr_priority) {
		CF_DEBUG("saving level, freq %d prio %d\n",
			 sc->curr_level.total_set.freq, sc->curr_priority);
		// The lock is held, so the allocation does not wait; if it fails, the request ends with
		// ENOMEM.
		struct cf_saved_freq *curr = (struct cf_saved_freq *)malloc(
		    sizeof(*curr), M_TEMP, M_NOWAIT);
		if (curr == nullptr) {
			error = ENOMEM;
			goto out;
		}
		// Copied before curr_level is overwritten. Example: at 2000 with priority 10, a request
		// for 1000 with priority 20 pushes 2000 and 10, and a later null level brings them back.
		curr->level = sc->curr_level;
		curr->priority = sc->curr_priority;
		SLIST_INSERT_HEAD(&sc->saved_freq, curr, link);
	}
	sc->curr_level = *level;
	sc->curr_priority = priority;

	// A restored level is no longer saved; what the hardware now runs at
	// is found again by the next query.
	if (saved_freq != nullptr) {
		CF_DEBUG("resetting saved level\n");
		// Must follow the copy of the level above, and the entry is freed last because level
		// points into it.
		sc->curr_level.total_set.freq = CPUFREQ_VAL_UNKNOWN;
		SLIST_REMOVE_HEAD(&sc->saved_freq, link);
		free(saved_freq, M_TEMP);
	}

out:
	sx_xunlock(&sc->lock);
	if (error != 0 && last_drv != nullptr)
		device_printf(last_drv, "set freq failed, err %d\n", error);
	return error;
}

// The clock rate in MHz, measured through the CPU's per-CPU record.
static int cf_estimate_mhz(device_t dev, int *mhz)
{
	struct pcpu *pc = cpu_get_pcpu(dev);
	if (pc == nullptr)
		return ENXIO;
	uint64_t rate = 0;
	int error = cpu_est_clockrate((int)pc->pc_cpuid, &rate);
	if (error != 0)
		return error;
	*mhz = (int)(rate / 1000000);
	return 0;
}

// Returns the known level at once, otherwise matches the drivers' current settings against a fresh
// level list and, failing that, a measured clock rate. A match is stored in the softc, so later
// calls need not search.
static int cf_get_method(device_t dev, struct cf_level *level)
{
	struct cpufreq_softc *sc = (struct cpufreq_softc *)device_get_softc(dev);
	// Points into the softc, so assigning sc->curr_level below also changes what the later tests
	// of curr_set->freq see.
	struct cf_setting *curr_set = &sc->curr_level.total_set;
	struct cf_level *levels;
	device_t *devs;
	int count, numdevs, error;

	sx_xlock(&sc->lock);
	if (curr_set->freq != CPUFREQ_VAL_UNKNOWN) {
		CF_DEBUG("get returning known freq %d\n", curr_set->freq);
		*level = sc->curr_level;
		sx_xunlock(&sc->lock);
		return 0;
	}
	sx_xunlock(&sc->lock);

	// The level list takes the lock itself.
	count = CF_MAX_LEVELS;
	levels = (struct cf_level *)malloc(count * sizeof(*levels), M_TEMP, M_NOWAIT);
	if (levels == nullptr)
		return ENOMEM;
	error = CPUFREQ_LEVELS(sc->dev, levels, &count);
	if (error) {
		if (error == E2BIG)
			printf("cpufreq: need to increase CF_MAX_LEVELS\n");
		free(levels, M_TEMP);
		return error;
	}
	error = device_get_children(device_get_parent(dev), &devs, &numdevs);
	if (error) {
		free(levels, M_TEMP);
		return error;
	}

	// The lock was free while the list was built. If another thread has established the level
	// meanwhile, the loop condition is false at once and that level is returned.
	sx_xlock(&sc->lock);
	// The first driver whose current setting is one of the levels tells.
	// A child that cannot answer (the framework device itself among them)
	// is passed over, not taken as the answer.
	for (int n = 0; n < numdevs && curr_set->freq == CPUFREQ_VAL_UNKNOWN; n++) {
		struct cf_setting set;
		if (!device_is_attached(devs[n]))
			continue;
		if (CPUFREQ_DRV_GET(devs[n], &set) != 0)
			continue;
		for (int i = 0; i < count; i++) {
			if (CPUFREQ_CMP(set.freq, levels[i].total_set.freq)) {
				sc->curr_level = levels[i];
				break;
			}
		}
	}
	free(devs, M_TEMP);
	if (curr_set->freq != CPUFREQ_VAL_UNKNOWN) {
		CF_DEBUG("get matched freq %d from drivers\n", curr_set->freq);
	} else {
		// Without per-CPU data nothing can be measured; a measurement
		// that fails leaves the frequency unknown.
		int mhz;
		if (cpu_get_pcpu(dev) == nullptr)
			error = ENXIO;
		else if (cf_estimate_mhz(dev, &mhz) == 0) {
			for (int i = 0; i < count; i++) {
				if (CPUFREQ_CMP(mhz, levels[i].total_set.freq)) {
					sc->curr_level = levels[i];
					CF_DEBUG("get estimated freq %d\n", curr_set->freq);
					break;
				}
			}
		}
	}
	// Zero does not promise a known frequency: when neither a driver nor the measurement matches a
	// level, total_set.freq is still CPUFREQ_VAL_UNKNOWN.
	if (error == 0)
		*level = sc->curr_level;
	sx_xunlock(&sc->lock);
	free(levels, M_TEMP);
	return error;
}

// Fixed settings become levels, kept in descending frequency.
static int cpufreq_insert_abs(struct cpufreq_softc *sc, struct cf_setting *sets,
			      int count)
{
	for (int i = 0; i < count; i++) {
		struct cf_level *level = (struct cf_level *)malloc(
		    sizeof(*level), M_TEMP, M_NOWAIT | M_ZERO);
		if (level == nullptr)
			return ENOMEM;
		// abs_set keeps the driver that must be called, while total_set describes the combined
		// result and so belongs to no device.
		level->abs_set = sets[i];
		level->total_set = sets[i];
		level->total_set.dev = nullptr;
		// Has to match the list length, since the levels method checks it against the caller's
		// array.
		sc->all_count++;

		struct cf_level *search;
		bool placed = false;
		// Searches from the slowest end for the first level at least as fast. With 2000 and 1000
		// listed, 1500 passes 1000 and goes in after 2000; an equal frequency goes after the one
		// already there.
		TAILQ_FOREACH_REVERSE(search, &sc->all_levels, cf_level_lst, link) {
			if (search->total_set.freq >= level->total_set.freq) {
				CF_DEBUG("adding abs setting %d after %d\n",
					 level->total_set.freq, search->total_set.freq);
				TAILQ_INSERT_AFTER(&sc->all_levels, search, level, link);
				placed = true;
				break;
			}
		}
		if (!placed) {
			CF_DEBUG("adding abs setting %d at head\n", level->total_set.freq);
			TAILQ_INSERT_HEAD(&sc->all_levels, level, link);
		}
	}
	return 0;
}

// A level derived from dup at the relative setting set, inserted in
// order; null when it duplicates a level or would not be optimal.
static struct cf_level *cpufreq_dup_set(struct cpufreq_softc *sc,
					struct cf_level *dup, struct cf_setting *set)
{
	struct cf_level *fill = (struct cf_level *)malloc(sizeof(*fill), M_TEMP,
							  M_NOWAIT);
	if (fill == nullptr)
		return nullptr;
	*fill = *dup;
	struct cf_setting *fill_set = &fill->total_set;
	// Relative settings are in hundredths of a percent: 2000 at 7500 gives 2000 * 7500 / 10000 =
	// 1500. The product is taken in 64 bits so that large values do not overflow.
	fill_set->freq = (int)(((int64_t)fill_set->freq * set->freq) / 10000);
	if (fill_set->power != CPUFREQ_VAL_UNKNOWN)
		fill_set->power = (int)(((int64_t)fill_set->power * set->freq) / 10000);
	if (set->lat != CPUFREQ_VAL_UNKNOWN) {
		if (fill_set->lat != CPUFREQ_VAL_UNKNOWN)
			fill_set->lat += set->lat;
		else
			fill_set->lat = set->lat;
	}
	CF_DEBUG("dup set considering derived setting %d\n", fill_set->freq);

	// This driver's own settings give way to the new one.
	for (int i = fill->rel_count; i != 0; i--) {
		if (fill->rel_set[i - 1].dev != set->dev)
			break;
		CF_DEBUG("removed last relative driver: %s\n",
			 device_get_nameunit(set->dev));
		fill->rel_count--;
	}

	struct cf_level *itr;
	// Goes from the slowest level up to the first that is close to the new one or faster. With
	// 2000 and 1000 listed, 2000 at 7500 gives 1500 and goes in after 2000. At 2500 it gives 500,
	// meets 1000 first and is refused, because its base of 2000 is above that level's base of
	// 1000.
	TAILQ_FOREACH_REVERSE(itr, &sc->all_levels, cf_level_lst, link) {
		struct cf_setting *itr_set = &itr->total_set;
		if (CPUFREQ_CMP(fill_set->freq, itr_set->freq)) {
			CF_DEBUG("dup set rejecting %d (dupe)\n", fill_set->freq);
			break;
		}
		if (fill_set->freq < itr_set->freq) {
			if (fill->abs_set.freq <= itr->abs_set.freq) {
				CF_DEBUG("dup done, inserting new level %d after %d\n",
					 fill_set->freq, itr_set->freq);
				TAILQ_INSERT_AFTER(&sc->all_levels, itr, fill, link);
				sc->all_count++;
				return fill;
			}
			CF_DEBUG("dup set rejecting %d (abs too big)\n", fill_set->freq);
			break;
		}
	}
	CF_DEBUG("dup set freeing new level %d (not optimal)\n", fill_set->freq);
	free(fill, M_TEMP);
	return nullptr;
}

// Combines one relative driver's settings with the levels present. Going from slow to fast gives
// lower base frequencies the first chance to supply a level, and a new level is inserted behind a
// faster one.
static int cpufreq_expand_set(struct cpufreq_softc *sc,
			      struct cf_setting_array *set_arr)
{
	struct cf_level *search;
	TAILQ_FOREACH_REVERSE(search, &sc->all_levels, cf_level_lst, link) {
		for (int i = 0; i < set_arr->count; i++) {
			struct cf_setting *set = &set_arr->sets[i];
			struct cf_level *fill;
			// 100% or more applies to the level itself.
			if (set->freq >= 10000)
				fill = search;
			else
				fill = cpufreq_dup_set(sc, search, set);
			// Null ends the work on this level, so its remaining settings are not tried. Example:
			// if 2000 at 5000 duplicates an existing 1000, a following 2500 is not considered for
			// 2000.
			if (fill == nullptr)
				break;
			// Keeps the write below inside rel_set.
			if (fill->rel_count >= MAX_SETTINGS)
				break;
			CF_DEBUG("expand set added rel setting %d%% to %d level\n",
				 set->freq / 100, fill->total_set.freq);
			fill->rel_set[fill->rel_count] = *set;
			fill->rel_count++;
		}
	}
	return 0;
}

// Builds the list from the attached drivers and copies it out. On entry *count is the capacity of
// levels, on success the number filled in, and with E2BIG the number needed.
static int cf_levels_method(device_t dev, struct cf_level *levels, int *count)
{
	struct cpufreq_softc *sc = (struct cpufreq_softc *)device_get_softc(dev);
	struct cf_setting_lst rel_sets;
	struct cf_setting *sets;
	struct cf_level *lev;
	device_t *devs;
	int error, i, numdevs, set_count, type;

	if (levels == nullptr || count == nullptr)
		return EINVAL;
	TAILQ_INIT(&rel_sets);
	error = device_get_children(device_get_parent(dev), &devs, &numdevs);
	if (error)
		return error;
	sets = (struct cf_setting *)malloc(sizeof(*sets) * MAX_SETTINGS, M_TEMP,
					   M_NOWAIT);
	if (sets == nullptr) {
		free(devs, M_TEMP);
		return ENOMEM;
	}

	sx_xlock(&sc->lock);
	for (i = 0; i < numdevs; i++) {
		if (!device_is_attached(devs[i]))
			continue;
		if (CPUFREQ_DRV_TYPE(devs[i], &type) != 0)
			continue;
		if (type & CPUFREQ_FLAG_INFO_ONLY) {
			CF_DEBUG("skipping info-only driver %s\n",
				 device_get_nameunit(devs[i]));
			continue;
		}
		// Reset for each driver, because the call replaces the capacity with the number of
		// settings returned.
		set_count = MAX_SETTINGS;
		if (CPUFREQ_DRV_SETTINGS(devs[i], sets, &set_count) != 0 ||
		    set_count <= 0)
			continue;
		if (set_count > MAX_SETTINGS)
			set_count = MAX_SETTINGS;
		switch (type & CPUFREQ_TYPE_MASK) {
		case CPUFREQ_TYPE_ABSOLUTE:
			error = cpufreq_insert_abs(sc, sets, set_count);
			break;
		case CPUFREQ_TYPE_RELATIVE: {
			CF_DEBUG("adding %d relative settings\n", set_count);
			struct cf_setting_array *set_arr =
			    (struct cf_setting_array *)malloc(sizeof(*set_arr),
							      M_TEMP, M_NOWAIT);
			if (set_arr == nullptr) {
				error = ENOMEM;
				goto out;
			}
			// The sets buffer is reused for the next driver, so relative settings need a copy of
			// their own.
			bcopy(sets, set_arr->sets, set_count * sizeof(*sets));
			set_arr->count = set_count;
			TAILQ_INSERT_TAIL(&rel_sets, set_arr, link);
			break;
		}
		default:
			error = EINVAL;
		}
		if (error)
			goto out;
	}

	// Without fixed settings the CPU's own clock rate is the one level.
	if (TAILQ_EMPTY(&sc->all_levels)) {
		// Measured once and then reused until a driver registers and resets it.
		if (sc->max_mhz == CPUFREQ_VAL_UNKNOWN) {
			int mhz;
			error = cf_estimate_mhz(dev, &mhz);
			if (error)
				goto out;
			sc->max_mhz = mhz;
		}
		// memset repeats a single byte, so this marks the fields unknown only as long as all bytes
		// of CPUFREQ_VAL_UNKNOWN are alike.
		memset(&sets[0], CPUFREQ_VAL_UNKNOWN, sizeof(*sets));
		sets[0].freq = sc->max_mhz;
		sets[0].dev = nullptr;
		error = cpufreq_insert_abs(sc, sets, 1);
		if (error)
			goto out;
	}

	struct cf_setting_array *set_arr;
	// Run after all drivers were asked, since a relative driver may come before the absolute one
	// whose levels it scales.
	TAILQ_FOREACH(set_arr, &rel_sets, link)
		cpufreq_expand_set(sc, set_arr);

	// Counts the levels before those below cf_lowest_freq are dropped, so the array must have room
	// for the full list.
	if (*count < sc->all_count) {
		*count = sc->all_count;
		error = E2BIG;
		goto out;
	}
	i = 0;
	TAILQ_FOREACH(lev, &sc->all_levels, link) {
		if (lev->total_set.freq < cf_lowest_freq)
			continue;
		levels[i++] = *lev;
	}
	*count = i;

out:
	// The list is built afresh for every request.
	while ((lev = TAILQ_FIRST(&sc->all_levels)) != nullptr) {
		TAILQ_REMOVE(&sc->all_levels, lev, link);
		free(lev, M_TEMP);
	}
	sc->all_count = 0;
	sx_xunlock(&sc->lock);
	while ((set_arr = TAILQ_FIRST(&rel_sets)) != nullptr) {
		TAILQ_REMOVE(&rel_sets, set_arr, link);
		free(set_arr, M_TEMP);
	}
	free(devs, M_TEMP);
	free(sets, M_TEMP);
	return error;
}

// A read reports the frequency of the CPU whose softc is the argument, while a write is applied to
// each framework device in turn and stops at the first error.
static int cpufreq_curr_sysctl(SYSCTL_HANDLER_ARGS)
{
	struct cpufreq_softc *sc = (struct cpufreq_softc *)arg1;
	struct cf_level *levels;
	device_t *devs;
	int count, devcount, error, freq;

	levels = (struct cf_level *)malloc(CF_MAX_LEVELS * sizeof(*levels),
					   M_TEMP, M_NOWAIT);
	if (levels == nullptr)
		return ENOMEM;
	// The first element serves as room for the current level; the array is filled with the real
	// list later, on a write.
	error = CPUFREQ_GET(sc->dev, &levels[0]);
	if (error)
		goto out;
	freq = levels[0].total_set.freq;
	error = sysctl_handle_int(oidp, &freq, 0, req);
	if (error != 0 || req->newptr == nullptr)
		goto out;

	// A written frequency selects the first level that is the same, on
	// every CPU.
	error = devclass_get_devices(cpufreq_dc, &devs, &devcount);
	if (error)
		goto out;
	for (int n = 0; n < devcount; n++) {
		count = CF_MAX_LEVELS;
		error = CPUFREQ_LEVELS(devs[n], levels, &count);
		if (error) {
			if (error == E2BIG)
				printf("cpufreq: need to increase CF_MAX_LEVELS\n");
			break;
		}
		int i;
		// Levels run from fast to slow, so a value near two of them picks the faster: with 1020
		// and 1000 listed, writing 1000 selects 1020.
		for (i = 0; i < count; i++) {
			if (CPUFREQ_CMP(levels[i].total_set.freq, freq)) {
				error = CPUFREQ_SET(devs[n], &levels[i], CPUFREQ_PRIO_USER);
				break;
			}
		}
		// No level matched on this CPU, so the written value is refused.
		if (i == count) {
			error = EINVAL;
			break;
		}
		if (error)
			break;
	}
	free(devs, M_TEMP);
out:
	free(levels, M_TEMP);
	return error;
}

// "%d/%d " for each (frequency, power), the last blank trimmed; "0" when
// there are none.
static int cf_report(struct sysctl_req *req, const struct cf_setting *first,
		     size_t stride, int count)
{
	// Up to CF_MAX_LEVELS entries: the buffer grows as needed.
	struct sbuf sb;
	if (sbuf_new(&sb, nullptr, 256, SBUF_AUTOEXTEND) == nullptr)
		return ENOMEM;
	if (count > 0) {
		for (int i = 0; i < count; i++) {
			// The stride lets one loop walk plain settings as well as settings embedded in larger
			// records.
			const struct cf_setting *s = (const struct cf_setting *)(
			    (const char *)first + stride * (size_t)i);
			sbuf_printf(&sb, "%d/%d ", s->freq, s->power);
		}
		sbuf_trim(&sb);
	} else {
		sbuf_cpy(&sb, "0");
	}
	sbuf_finish(&sb);
	// The length includes the terminating null byte.
	int error = sysctl_handle_string(nullptr, sbuf_data(&sb), sbuf_len(&sb) + 1, req);
	sbuf_delete(&sb);
	return error;
}

static int cpufreq_levels_sysctl(SYSCTL_HANDLER_ARGS)
{
	struct cpufreq_softc *sc = (struct cpufreq_softc *)arg1;
	int count = CF_MAX_LEVELS;
	struct cf_level *levels = (struct cf_level *)malloc(
	    count * sizeof(*levels), M_TEMP, M_NOWAIT);
	if (levels == nullptr)
		return ENOMEM;
	int error = CPUFREQ_LEVELS(sc->dev, levels, &count);
	if (error) {
		if (error == E2BIG)
			printf("cpufreq: need to increase CF_MAX_LEVELS\n");
	} else {
		// Starts at the first level's total_set and steps by a whole level, which lands on the
		// next level's total_set.
		error = cf_report(req, &levels[0].total_set, sizeof(*levels), count);
	}
	free(levels, M_TEMP);
	return error;
}

static int cpufreq_settings_sysctl(SYSCTL_HANDLER_ARGS)
{
	// Here the argument is the driver's device, not a softc, so the output shows that driver's own
	// settings before any merging.
	device_t dev = (device_t)arg1;
	int count = MAX_SETTINGS;
	struct cf_setting *sets = (struct cf_setting *)malloc(
	    count * sizeof(*sets), M_TEMP, M_NOWAIT);
	if (sets == nullptr)
		return ENOMEM;
	int error = CPUFREQ_DRV_SETTINGS(dev, sets, &count);
	if (error == 0) {
		if (count > MAX_SETTINGS)
			count = MAX_SETTINGS;
		error = cf_report(req, sets, sizeof(*sets), count);
	}
	free(sets, M_TEMP);
	return error;
}

// Called with a frequency driver's own device. It adds the settings node to that device and makes
// sure the CPU has a framework device.
int cpufreq_register(device_t dev)
{
	struct sysctl_oid *tree = device_get_sysctl_tree(dev);
	if (tree != nullptr)
		SYSCTL_ADD_PROC(device_get_sysctl_ctx(dev), SYSCTL_CHILDREN(tree),
				OID_AUTO, "freq_settings", CTLTYPE_STRING | CTLFLAG_RD,
				dev, 0, cpufreq_settings_sysctl, "A",
				"CPU frequency driver settings");

	// One framework device per CPU; a new driver makes it estimate the
	// highest frequency again.
	device_t cpu_dev = device_get_parent(dev);
	device_t cf_dev = device_find_child(cpu_dev, "cpufreq", -1);
	if (cf_dev != nullptr) {
		struct cpufreq_softc *sc =
		    (struct cpufreq_softc *)device_get_softc(cf_dev);
		sc->max_mhz = CPUFREQ_VAL_UNKNOWN;
		return 0;
	}
	cf_dev = BUS_ADD_CHILD(cpu_dev, 0, "cpufreq", -1);
	if (cf_dev == nullptr)
		return ENOMEM;
	// Keeps the attach of this internal device from being announced.
	device_quiet(cf_dev);
	return device_probe_and_attach(cf_dev);
}

// Called by a driver that is leaving. The framework device is deleted when no other attached child
// of the CPU answers as a frequency driver.
int cpufreq_unregister(device_t dev)
{
	device_t cpu_dev = device_get_parent(dev);
	device_t *devs;
	int devcount;
	int error = device_get_children(cpu_dev, &devs, &devcount);
	if (error)
		return error;
	device_t cf_dev = device_find_child(cpu_dev, "cpufreq", -1);
	if (cf_dev == nullptr) {
		device_printf(dev, "warning: cpufreq_unregister called with no "
				   "cpufreq device active\n");
		free(devs, M_TEMP);
		return 0;
	}
	// The framework goes with the last frequency driver (the one leaving
	// still counts).
	int cfcount = 0;
	for (int i = 0; i < devcount; i++) {
		int type;
		if (!device_is_attached(devs[i]))
			continue;
		// The framework device has no driver methods in its table, so it does not count itself.
		// With two drivers the first to leave counts 2 and the framework stays; the second counts
		// 1 and it goes.
		if (CPUFREQ_DRV_TYPE(devs[i], &type) == 0)
			cfcount++;
	}
	if (cfcount <= 1)
		device_delete_child(cpu_dev, cf_dev);
	free(devs, M_TEMP);
	return 0;
}

// Connects the CPUFREQ_SET, CPUFREQ_GET and CPUFREQ_LEVELS calls to the functions above. The name
// cpufreq in the class below has to match the one used to find and add the child device.
static kobj_method_t cpufreq_methods[] = {
    KOBJMETHOD(device_probe, bus_generic_probe),
    KOBJMETHOD(device_attach, cpufreq_attach),
    KOBJMETHOD(device_detach, cpufreq_detach),
    KOBJMETHOD(cpufreq_set, cf_set_method),
    KOBJMETHOD(cpufreq_get, cf_get_method),
    KOBJMETHOD(cpufreq_levels, cf_levels_method),
    {nullptr, nullptr}};

struct kobj_class cpufreq_driver = {"cpufreq", cpufreq_methods,
				    sizeof(struct cpufreq_softc), nullptr, 0,
				    nullptr};

} // extern "C"

// Registers the driver under the cpu bus, where cpufreq_register adds its devices. The devclass
// filled in here is what the attach count and the frequency sysctl go by.
DRIVER_MODULE(cpufreq, cpu, cpufreq_driver, cpufreq_dc, nullptr, nullptr);
