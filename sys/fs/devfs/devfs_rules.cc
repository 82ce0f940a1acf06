// devfs rules: numbered rulesets shared by every mount decide, per mount,
// which entries are visible and with which owner, group and mode. A mount
// uses at most one ruleset, run on every entry its populate makes; rules
// and rulesets are managed, and applied on demand, by ioctls on any
// directory of a mount.

#include "fs/devfs/devfs.h"
#include "fs/devfs/devfs_int.h"

#include "sys/systm.h"
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fnmatch.h"
#include "sys/ioccom.h"
#include "sys/kernel.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sx.h"

// These fix the command numbers, which encode the size of the argument: the build breaks when
// struct devfs_rule or an id type changes size and existing callers would stop matching.
static_assert(DEVFSIO_RULE_ADD == _IOWR('D', 0, struct devfs_rule));
static_assert(DEVFSIO_RULE_DELETE == _IOW('D', 1, devfs_rid));
static_assert(DEVFSIO_RULE_APPLY == _IOW('D', 2, struct devfs_rule));
static_assert(DEVFSIO_RULE_APPLY_ID == _IOW('D', 3, devfs_rid));
static_assert(DEVFSIO_RULE_GET_NEXT == _IOWR('D', 4, struct devfs_rule));
static_assert(DEVFSIO_RULESET_USE == _IOW('D', 10, devfs_rsnum));
static_assert(DEVFSIO_RULESET_APPLY == _IOW('D', 11, devfs_rsnum));
static_assert(DEVFSIO_RULESET_GET_NEXT == _IOWR('D', 12, devfs_rsnum));

MALLOC_DEFINE(M_DEVFSRULE, "DEVFS_RULE", "DEVFS rules table");

#define ENOIOCTL (-3)

struct devfs_ruleset;

struct devfs_rule_node {
	TAILQ_ENTRY(devfs_rule_node) dk_list;
	struct devfs_ruleset *dk_ruleset;
	struct devfs_rule dk_rule;
};

TAILQ_HEAD(devfs_rule_node_head, devfs_rule_node);

// A ruleset appears when a mount chooses it or a first rule is added to it, and devfs_ruleset_reap
// frees it once it has neither rules nor references. Mounts and include rules name it by number,
// not by pointer, so the count is what keeps that number resolvable.
struct devfs_ruleset {
	TAILQ_ENTRY(devfs_ruleset) ds_list;
	struct devfs_rule_node_head ds_rules;   // ascending rule number
	devfs_rsnum ds_number;                  // never 0
	int ds_refcount;                        // mounts using it + rules including it
};

// Kept in ascending number order, which DEVFSIO_RULESET_GET_NEXT relies on, and guarded by
// sx_rules.
static TAILQ_HEAD(, devfs_ruleset) devfs_rulesets = TAILQ_HEAD_INITIALIZER(devfs_rulesets);

extern "C" {

// Taken exclusively by the ioctls and the unmount, and shared to run rules on a new entry. It
// comes after the mount's lock, which callers of devfs_rules_apply already hold; being an sx lock
// it lets the allocations below sleep.
struct sx sx_rules;
SX_SYSINIT(sx_rules, &sx_rules, "DEVFS ruleset lock");

// How many levels of include a rule may follow. With 1, a rule in ruleset 5 that includes ruleset
// 6 runs ruleset 6, but an include inside ruleset 6 is passed over; 0 turns includes off.
u_int devfs_rule_depth = 1;

SYSCTL_UINT(_vfs_devfs, OID_AUTO, rule_depth, CTLFLAG_RW, &devfs_rule_depth, 0,
	    "Max depth of ruleset include");

// ---- Lookup ----------------------------------------------------------------

static struct devfs_ruleset *devfs_ruleset_bynum(devfs_rsnum rsnum)
{
	struct devfs_ruleset *ds;
	TAILQ_FOREACH(ds, &devfs_rulesets, ds_list)
		if (ds->ds_number == rsnum)
			return ds;
	return nullptr;
}

static struct devfs_rule_node *devfs_rule_byid(devfs_rid rid)
{
	struct devfs_ruleset *ds = devfs_ruleset_bynum(rid2rsn(rid));
	if (ds == nullptr)
		return nullptr;
	struct devfs_rule_node *dk;
	TAILQ_FOREACH(dk, &ds->ds_rules, dk_list)
		if (rid2rn(dk->dk_rule.dr_id) == rid2rn(rid))
			return dk;
	return nullptr;
}

// A ruleset part of 0 names the mount's current ruleset.
static devfs_rid devfs_rid_input(devfs_rid rid, struct devfs_mount_data *dm)
{
	// With ruleset 5 in use, rule 100 of ruleset 0 becomes rule 100 of ruleset 5. If the mount
	// uses none, the ruleset part stays 0 and no lookup finds it.
	if (rid2rsn(rid) == 0)
		return mkrid(dm->ruleset, rid2rn(rid));
	return rid;
}

// The pattern comes from user space: it ends at byte 199 whatever it held.
static int devfs_rule_input(struct devfs_rule *dr, struct devfs_mount_data *dm)
{
	if (dr->dr_magic != DEVFS_RULE_MAGIC)
		return ERPCMISMATCH;
	dr->dr_id = devfs_rid_input(dr->dr_id, dm);
	dr->dr_pathptrn[DEVFS_MAXPTRNLEN - 1] = '\0';
	return 0;
}

// ---- Rulesets --------------------------------------------------------------

static struct devfs_ruleset *devfs_ruleset_create(devfs_rsnum rsnum)
{
	KASSERT(devfs_ruleset_bynum(rsnum) == nullptr, ("ruleset %u exists", rsnum));
	auto *ds = (struct devfs_ruleset *)malloc(sizeof(struct devfs_ruleset), M_DEVFSRULE, M_WAITOK | M_ZERO);
	ds->ds_number = rsnum;
	TAILQ_INIT(&ds->ds_rules);
	struct devfs_ruleset *s;
	TAILQ_FOREACH(s, &devfs_rulesets, ds_list)
		if (s->ds_number > rsnum)
			break;
	if (s != nullptr)
		TAILQ_INSERT_BEFORE(s, ds, ds_list);
	else
		TAILQ_INSERT_TAIL(&devfs_rulesets, ds, ds_list);
	return ds;
}

static void devfs_ruleset_reap(struct devfs_ruleset *ds)
{
	if (!TAILQ_EMPTY(&ds->ds_rules) || ds->ds_refcount != 0)
		return;
	TAILQ_REMOVE(&devfs_rulesets, ds, ds_list);
	free(ds, M_DEVFSRULE);
}

// The new ruleset gains its reference before the old one loses its own,
// so choosing the ruleset already in use keeps it even when it is empty.
static void devfs_ruleset_use(devfs_rsnum rsnum, struct devfs_mount_data *dm)
{
	struct devfs_ruleset *ds = nullptr;
	if (rsnum != 0) {
		ds = devfs_ruleset_bynum(rsnum);
		if (ds == nullptr)
			ds = devfs_ruleset_create(rsnum);
		ds->ds_refcount++;
	}
	if (dm->ruleset != 0) {
		struct devfs_ruleset *cds = devfs_ruleset_bynum(dm->ruleset);
		KASSERT(cds != nullptr, ("mount's ruleset %u missing", dm->ruleset));
		cds->ds_refcount--;
		devfs_ruleset_reap(cds);
	}
	dm->ruleset = rsnum;
}

// ---- Rules -----------------------------------------------------------------

static int devfs_rule_autonumber(struct devfs_ruleset *ds, devfs_rnum *rnump)
{
	// The tail holds the highest number. Steps of 100 leave room to insert by hand: after 250
	// comes 350. A last rule of 65435 still gives 65535, while 65436 would need 65536, which does
	// not fit 16 bits.
	struct devfs_rule_node *dk = TAILQ_LAST(&ds->ds_rules, devfs_rule_node_head);
	if (dk == nullptr) {
		*rnump = 100;
		return 0;
	}
	u_int n = (u_int)rid2rn(dk->dk_rule.dr_id) + 100;
	if (n > 0xffff)
		return ERANGE;
	*rnump = (devfs_rnum)n;
	return 0;
}

static int devfs_rule_insert(struct devfs_rule *dr)
{
	// The included ruleset must exist before the target one is created, so the first rule of a new
	// ruleset cannot include that same ruleset, and a failure here leaves nothing behind.
	struct devfs_ruleset *dsi = nullptr;
	if (dr->dr_iacts & DEVFS_RULE_ACT_INCLUDE) {
		dsi = devfs_ruleset_bynum(dr->dr_incset);
		if (dsi == nullptr)
			return ESRCH;
	}
	devfs_rsnum rsnum = rid2rsn(dr->dr_id);
	struct devfs_ruleset *ds = devfs_ruleset_bynum(rsnum);
	if (ds == nullptr)
		ds = devfs_ruleset_create(rsnum);
	devfs_rnum rnum = rid2rn(dr->dr_id);
	if (rnum == 0) {
		int error = devfs_rule_autonumber(ds, &rnum);
		if (error != 0) {
			devfs_ruleset_reap(ds);
			return error;
		}
	}
	auto *dk = (struct devfs_rule_node *)malloc(sizeof(struct devfs_rule_node), M_DEVFSRULE, M_WAITOK | M_ZERO);
	dk->dk_ruleset = ds;
	// devfs_rule_delete gives this reference back; without it the included ruleset could be reaped
	// and the KASSERT in devfs_rule_run would fail.
	if (dsi != nullptr)
		dsi->ds_refcount++;
	dk->dk_rule = *dr;
	dk->dk_rule.dr_id = mkrid(rsnum, rnum);
	struct devfs_rule_node *k;
	TAILQ_FOREACH(k, &ds->ds_rules, dk_list)
		if (rid2rn(k->dk_rule.dr_id) > rnum)
			break;
	if (k != nullptr)
		TAILQ_INSERT_BEFORE(k, dk, dk_list);
	else
		TAILQ_INSERT_TAIL(&ds->ds_rules, dk, dk_list);
	return 0;
}

static void devfs_rule_delete(struct devfs_rule_node *dk)
{
	// A rule may include its own ruleset. The rule is still listed at this point, so the first
	// reap leaves that ruleset alone and ds stays valid for the second one, which can free it.
	if (dk->dk_rule.dr_iacts & DEVFS_RULE_ACT_INCLUDE) {
		struct devfs_ruleset *dsi = devfs_ruleset_bynum(dk->dk_rule.dr_incset);
		KASSERT(dsi != nullptr, ("included ruleset %u missing", dk->dk_rule.dr_incset));
		dsi->ds_refcount--;
		devfs_ruleset_reap(dsi);
	}
	struct devfs_ruleset *ds = dk->dk_ruleset;
	TAILQ_REMOVE(&ds->ds_rules, dk, dk_list);
	devfs_ruleset_reap(ds);
	free(dk, M_DEVFSRULE);
}

// ---- Matching and running --------------------------------------------------

static struct cdev *devfs_rule_getdev(struct devfs_dirent *de)
{
	if (de->cdp == nullptr || !(de->cdp->flags & CDEVP_ACTIVE))
		return nullptr;
	return &de->cdp->cdp_c;
}

static bool devfs_rule_match(const struct devfs_rule *dr, struct devfs_dirent *de)
{
	// Both conditions must hold when both are set, and a rule with neither matches every entry.
	struct cdev *dev = devfs_rule_getdev(de);
	if (dr->dr_icond & DEVFS_RULE_COND_DSWFLAGS) {
		if (dev == nullptr || dev->si_devsw == nullptr ||
		    (dev->si_devsw->d_flags & dr->dr_dswflags) == 0)
			return false;
	}
	if (dr->dr_icond & DEVFS_RULE_COND_PATH) {
		// A live device is matched by its registered name, which may contain a slash, and fnmatch
		// without flags lets * cross it. Links and directories without a live device are matched
		// by their own last component; a dead device's node never meets a path condition.
		const char *name;
		if (dev != nullptr)
			name = dev->si_name;
		else if (de->dirent->d_type == DEVFS_DT_LNK || de->dirent->d_type == DEVFS_DT_DIR)
			name = de->dirent->d_name;
		else
			return false;
		if (fnmatch(dr->dr_pathptrn, name, 0) != 0)
			return false;
	}
	return true;
}

static void devfs_ruleset_applyde(struct devfs_ruleset *ds, struct devfs_dirent *de,
				  u_int depth);

static void devfs_rule_run(const struct devfs_rule *dr, struct devfs_dirent *de, u_int depth)
{
	if (!devfs_rule_match(dr, de))
		return;
	// When hide and unhide are both set, unhide comes last and wins.
	if (dr->dr_iacts & DEVFS_RULE_ACT_VISIBILITY) {
		if (dr->dr_bacts & DEVFS_RULE_HIDE)
			de->flags |= DEVFS_DE_HIDDEN;
		if (dr->dr_bacts & DEVFS_RULE_UNHIDE)
			de->flags &= ~DEVFS_DE_HIDDEN;
	}
	if (dr->dr_iacts & DEVFS_RULE_ACT_UID)
		de->uid = dr->dr_uid;
	if (dr->dr_iacts & DEVFS_RULE_ACT_GID)
		de->gid = dr->dr_gid;
	if (dr->dr_iacts & DEVFS_RULE_ACT_MODE)
		de->mode = dr->dr_mode;
	// The included rules run after this rule's own actions and so override them. The depth test
	// comes before the subtraction because an unsigned 0 would wrap, and it also ends the
	// recursion when rulesets include each other.
	if ((dr->dr_iacts & DEVFS_RULE_ACT_INCLUDE) && depth != 0) {
		struct devfs_ruleset *dsi = devfs_ruleset_bynum(dr->dr_incset);
		KASSERT(dsi != nullptr, ("included ruleset %u missing", dr->dr_incset));
		devfs_ruleset_applyde(dsi, de, depth - 1);
	}
}

static void devfs_ruleset_applyde(struct devfs_ruleset *ds, struct devfs_dirent *de,
				  u_int depth)
{
	struct devfs_rule_node *dk;
	// Rules run in ascending number, each on what the earlier ones left, so for a given field the
	// last matching rule decides.
	TAILQ_FOREACH(dk, &ds->ds_rules, dk_list)
		devfs_rule_run(&dk->dk_rule, de, depth);
}

// Every entry under dd, children before their directory.
static void devfs_rule_applyde_recursive(const struct devfs_rule *dr,
					 struct devfs_dirent *dd, u_int depth)
{
	struct devfs_dirent *de;
	TAILQ_FOREACH(de, &dd->children, sibling_link) {
		// The . and .. entries are typed as directories but only point at one through dir; they
		// are run as plain entries and not descended. depth counts include levels, not tree
		// levels.
		if (de->dirent->d_type == DEVFS_DT_DIR &&
		    !(de->flags & (DEVFS_DE_DOT | DEVFS_DE_DOTDOT)))
			devfs_rule_applyde_recursive(dr, de, depth);
		else
			devfs_rule_run(dr, de, depth);
	}
	devfs_rule_run(dr, dd, depth);
}

static void devfs_rule_applydm(const struct devfs_rule *dr, struct devfs_mount_data *dm)
{
	devfs_rule_applyde_recursive(dr, dm->root_dir, devfs_rule_depth);
}

static void devfs_ruleset_applydm(struct devfs_ruleset *ds, struct devfs_mount_data *dm)
{
	struct devfs_rule_node *dk;
	TAILQ_FOREACH(dk, &ds->ds_rules, dk_list)
		devfs_rule_applydm(&dk->dk_rule, dm);
}

// ---- Entry points ----------------------------------------------------------

int devfs_rules_ioctl(struct devfs_mount_data *dm, u_long cmd, caddr_t data, struct thread *td)
{
	int error = priv_check(td, PRIV_ROOT);
	if (error != 0)
		return error;
	sx_xlock(&sx_rules);
	switch (cmd) {
	case DEVFSIO_RULE_ADD: {
		auto *dr = (struct devfs_rule *)data;
		error = devfs_rule_input(dr, dm);
		if (error != 0)
			break;
		if (devfs_rule_byid(dr->dr_id) != nullptr)
			error = EEXIST;
		else if (rid2rsn(dr->dr_id) == 0)
			error = EIO;
		else
			error = devfs_rule_insert(dr);
		break;
	}
	case DEVFSIO_RULE_DELETE: {
		devfs_rid rid = devfs_rid_input(*(devfs_rid *)data, dm);
		struct devfs_rule_node *dk = devfs_rule_byid(rid);
		if (dk == nullptr)
			error = ENOENT;
		else
			devfs_rule_delete(dk);
		break;
	}
	case DEVFSIO_RULE_APPLY: {
		auto *dr = (struct devfs_rule *)data;
		error = devfs_rule_input(dr, dm);
		if (error != 0)
			break;
		// This rule runs without being stored and so holds no reference; the check stands in for
		// the one in devfs_rule_insert, and sx_rules keeps the ruleset in place until the run
		// ends.
		if ((dr->dr_iacts & DEVFS_RULE_ACT_INCLUDE) &&
		    devfs_ruleset_bynum(dr->dr_incset) == nullptr) {
			error = ESRCH;
			break;
		}
		devfs_rule_applydm(dr, dm);
		break;
	}
	case DEVFSIO_RULE_APPLY_ID: {
		devfs_rid rid = devfs_rid_input(*(devfs_rid *)data, dm);
		struct devfs_rule_node *dk = devfs_rule_byid(rid);
		if (dk == nullptr)
			error = ENOENT;
		else
			devfs_rule_applydm(&dk->dk_rule, dm);
		break;
	}
	case DEVFSIO_RULE_GET_NEXT: {
		auto *dr = (struct devfs_rule *)data;
		error = devfs_rule_input(dr, dm);
		if (error != 0)
			break;
		struct devfs_ruleset *ds = devfs_ruleset_bynum(rid2rsn(dr->dr_id));
		if (ds == nullptr) {
			error = ENOENT;
			break;
		}
		struct devfs_rule_node *dk;
		// Start from rule 0 and feed each result back: with rules 100 and 250, 0 gives 100, 100
		// gives 250 and 250 gives ENOENT. The given number need not exist, so a listing can go on
		// after that rule was deleted.
		TAILQ_FOREACH(dk, &ds->ds_rules, dk_list)
			if (rid2rn(dk->dk_rule.dr_id) > rid2rn(dr->dr_id))
				break;
		if (dk == nullptr)
			error = ENOENT;
		else
			*dr = dk->dk_rule;
		break;
	}
	case DEVFSIO_RULESET_USE:
		// A number not yet in use makes an empty ruleset, and entries already in the mount stay as
		// they are until an apply command.
		devfs_ruleset_use(*(devfs_rsnum *)data, dm);
		break;
	case DEVFSIO_RULESET_APPLY: {
		// Packed into an id so that 0 turns into the mount's own ruleset; if that is 0 too, the
		// answer is ESRCH.
		devfs_rsnum rsnum = rid2rsn(devfs_rid_input(mkrid(*(devfs_rsnum *)data, 0), dm));
		struct devfs_ruleset *ds = rsnum != 0 ? devfs_ruleset_bynum(rsnum) : nullptr;
		if (ds == nullptr)
			error = ESRCH;
		else
			devfs_ruleset_applydm(ds, dm);
		break;
	}
	case DEVFSIO_RULESET_GET_NEXT: {
		auto *rsnum = (devfs_rsnum *)data;
		struct devfs_ruleset *ds;
		TAILQ_FOREACH(ds, &devfs_rulesets, ds_list)
			if (ds->ds_number > *rsnum)
				break;
		if (ds == nullptr)
			error = ENOENT;
		else
			*rsnum = ds->ds_number;
		break;
	}
	default:
		error = ENOIOCTL;
		break;
	}
	sx_xunlock(&sx_rules);
	return error;
}

// The mount's ruleset number changes only under the mount's lock, which
// the callers hold: a mount without one needs no ruleset lock.
void devfs_rules_apply(struct devfs_mount_data *dm, struct devfs_dirent *de)
{
	if (dm->ruleset == 0)
		return;
	sx_slock(&sx_rules);
	struct devfs_ruleset *ds = devfs_ruleset_bynum(dm->ruleset);
	KASSERT(ds != nullptr, ("mount's ruleset %u missing", dm->ruleset));
	devfs_ruleset_applyde(ds, de, devfs_rule_depth);
	sx_sunlock(&sx_rules);
}

// Runs at unmount under the mount's lock and gives up its ruleset reference, so a ruleset without
// rules goes with its last user.
void devfs_rules_cleanup(struct devfs_mount_data *dm)
{
	if (dm->ruleset == 0)
		return;
	sx_xlock(&sx_rules);
	devfs_ruleset_use(0, dm);
	sx_xunlock(&sx_rules);
}

} // extern "C"
