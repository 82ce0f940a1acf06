// devfs rules over a small mount tree of fake devices: automatic rule
// numbers, hiding by path now and at populate, includes limited by the
// depth, both visibility actions together, the walk with GET_NEXT, the
// life of rulesets, and the checks on what user space passes in.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"

#include "fs/devfs/devfs.h"
#include "fs/devfs/devfs_int.h"
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/ucred.h"

extern "C" struct sx sx_rules;

namespace {

// An entry with its directory record behind it, as the tree keeps them.
struct Ent {
	struct devfs_dirent de;
	struct dirent d;
};

struct RulesTest : ::testing::Test {
	struct devfs_mount_data dm{};
	struct thread td{};
	std::vector<Ent *> ents;
	std::vector<struct cdev_priv *> devs;
	struct cdevsw disk_sw{}, tty_sw{};
	struct devfs_dirent *root = nullptr, *dsk = nullptr;

	struct devfs_dirent *ent(struct devfs_dirent *dir, const char *name, uint8_t type,
				 uint32_t flags = 0)
	{
		auto *e = new Ent{};
		e->de.dirent = &e->d;
		e->d.d_type = type;
		e->d.d_namlen = (uint8_t)strlen(name);
		strcpy(e->d.d_name, name);
		e->de.flags = flags;
		e->de.mode = 0644;
		TAILQ_INIT(&e->de.children);
		if (dir != nullptr)
			TAILQ_INSERT_TAIL(&dir->children, &e->de, sibling_link);
		ents.push_back(e);
		return &e->de;
	}
	struct devfs_dirent *mkdir(struct devfs_dirent *parent, const char *name)
	{
		struct devfs_dirent *d = ent(parent, name, DEVFS_DT_DIR);
		ent(d, ".", DEVFS_DT_DIR, DEVFS_DE_DOT);
		ent(d, "..", DEVFS_DT_DIR, DEVFS_DE_DOTDOT);
		return d;
	}
	// A device entry; without a directory, one populate has yet to link.
	struct devfs_dirent *dev(struct devfs_dirent *dir, const char *path, struct cdevsw *sw)
	{
		auto *cdp = new cdev_priv{};
		cdp->cdp_c.si_name = cdp->cdp_c.__si_namebuf;
		strcpy(cdp->cdp_c.si_name, path);
		cdp->cdp_c.si_devsw = sw;
		cdp->flags = CDEVP_ACTIVE;
		devs.push_back(cdp);
		const char *slash = strrchr(path, '/');
		struct devfs_dirent *de = ent(dir, slash ? slash + 1 : path, DEVFS_DT_CHR);
		de->cdp = cdp;
		return de;
	}

	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		memset(&sx_rules, 0, sizeof(sx_rules));
		sx_init(&sx_rules, "DEVFS ruleset lock");
		td.td_ucred = crget();
		disk_sw.d_flags = 0x8;   // a disk
		tty_sw.d_flags = 0x4;    // a terminal
		root = mkdir(nullptr, "");
		dev(root, "ad0", &disk_sw);
		dev(root, "ad0s1", &disk_sw);
		dev(root, "null", &tty_sw);
		dsk = mkdir(root, "dsk");
		dev(dsk, "dsk/ad1", &disk_sw);
		ent(root, "adlink", DEVFS_DT_LNK);
		dm.root_dir = root;
	}

	void TearDown() override
	{
		// Every rule of every ruleset goes; the rulesets go with them.
		devfs_rules_cleanup(&dm);
		for (int pass = 0; pass < 10; pass++) {
			devfs_rsnum rs = 0;
			bool any = false;
			while (ioctl(DEVFSIO_RULESET_GET_NEXT, &rs) == 0) {
				any = true;
				struct devfs_rule r = rule(mkrid(rs, 0));
				while (ioctl(DEVFSIO_RULE_GET_NEXT, &r) == 0) {
					devfs_rid id = r.dr_id;
					ioctl(DEVFSIO_RULE_DELETE, &id);
					r = rule(mkrid(rs, 0));
				}
			}
			if (!any)
				break;
		}
		devfs_rsnum rs = 0;
		EXPECT_EQ(ioctl(DEVFSIO_RULESET_GET_NEXT, &rs), ENOENT) << "ruleset " << rs << " left";
		for (Ent *e : ents)
			delete e;
		for (struct cdev_priv *c : devs)
			delete c;
		crfree(td.td_ucred);
	}

	int ioctl(u_long cmd, void *arg)
	{
		return devfs_rules_ioctl(&dm, cmd, (caddr_t)arg, &td);
	}
	static struct devfs_rule rule(devfs_rid id, const char *pattern = nullptr)
	{
		struct devfs_rule r{};
		r.dr_magic = DEVFS_RULE_MAGIC;
		r.dr_id = id;
		if (pattern != nullptr) {
			r.dr_icond = DEVFS_RULE_COND_PATH;
			strcpy(r.dr_pathptrn, pattern);
		}
		return r;
	}
	static struct devfs_rule hide(devfs_rid id, const char *pattern)
	{
		struct devfs_rule r = rule(id, pattern);
		r.dr_iacts = DEVFS_RULE_ACT_VISIBILITY;
		r.dr_bacts = DEVFS_RULE_HIDE;
		return r;
	}
	int add(struct devfs_rule r) { return ioctl(DEVFSIO_RULE_ADD, &r); }
	// The names of the hidden entries, depth first.
	std::string hidden(struct devfs_dirent *dd = nullptr)
	{
		std::string s;
		struct devfs_dirent *de;
		TAILQ_FOREACH(de, &(dd ? dd : root)->children, sibling_link) {
			if (de->flags & DEVFS_DE_HIDDEN)
				s += std::string(de->dirent->d_name) + " ";
			if (de->dirent->d_type == DEVFS_DT_DIR &&
			    !(de->flags & (DEVFS_DE_DOT | DEVFS_DE_DOTDOT)))
				s += hidden(de);
		}
		return s;
	}
	std::vector<int> numbers(devfs_rsnum rs)
	{
		std::vector<int> v;
		struct devfs_rule r = rule(mkrid(rs, 0));
		while (ioctl(DEVFSIO_RULE_GET_NEXT, &r) == 0)
			v.push_back(rid2rn(r.dr_id));
		return v;
	}
};

TEST_F(RulesTest, AutomaticNumbersAndTheirEnd)
{
	for (int i = 0; i < 3; i++) {
		struct devfs_rule r = rule(mkrid(10, 0));
		EXPECT_EQ(ioctl(DEVFSIO_RULE_ADD, &r), 0);
		EXPECT_EQ(r.dr_id, mkrid(10, 0));  // the chosen number is not copied back
	}
	EXPECT_EQ(numbers(10), (std::vector<int>{100, 200, 300}));
	EXPECT_EQ(add(rule(mkrid(10, 150))), 0);
	EXPECT_EQ(numbers(10), (std::vector<int>{100, 150, 200, 300}));
	EXPECT_EQ(add(rule(mkrid(10, 65500))), 0);
	EXPECT_EQ(add(rule(mkrid(10, 0))), ERANGE);
	EXPECT_EQ(add(rule(mkrid(10, 65500))), EEXIST);
	// GET_NEXT from rule 0 gives the first rule, whole.
	struct devfs_rule r = rule(mkrid(10, 0));
	r.dr_uid = 99;
	ASSERT_EQ(ioctl(DEVFSIO_RULE_GET_NEXT, &r), 0);
	EXPECT_EQ(r.dr_id, mkrid(10, 100));
	EXPECT_EQ(r.dr_magic, DEVFS_RULE_MAGIC);
	EXPECT_EQ(r.dr_uid, 0u);
	r = rule(mkrid(10, 65500));
	EXPECT_EQ(ioctl(DEVFSIO_RULE_GET_NEXT, &r), ENOENT);
	r = rule(mkrid(11, 0));
	EXPECT_EQ(ioctl(DEVFSIO_RULE_GET_NEXT, &r), ENOENT);  // no such ruleset
}

// Applied to the mount, a path rule hides what matches now; once the
// ruleset is the mount's, an entry populate adds is hidden as it comes.
TEST_F(RulesTest, HidingByPathNowAndAtPopulate)
{
	ASSERT_EQ(add(hide(mkrid(1, 0), "ad*")), 0);
	EXPECT_EQ(hidden(), "");
	devfs_rsnum rs = 1;
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_APPLY, &rs), 0);
	// Devices match by full name ("dsk/ad1" does not), links and
	// directories by their own.
	EXPECT_EQ(hidden(), "ad0 ad0s1 adlink ");
	struct devfs_dirent *late = dev(nullptr, "ad4", &disk_sw);
	devfs_rules_apply(&dm, late);
	EXPECT_FALSE(late->flags & DEVFS_DE_HIDDEN);  // not the mount's ruleset yet
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_USE, &rs), 0);
	EXPECT_EQ(dm.ruleset, 1);
	devfs_rules_apply(&dm, late);
	EXPECT_TRUE(late->flags & DEVFS_DE_HIDDEN);
	struct devfs_dirent *other = dev(nullptr, "zero", &tty_sw);
	devfs_rules_apply(&dm, other);
	EXPECT_FALSE(other->flags & DEVFS_DE_HIDDEN);
	// Ruleset 0 in a request means the mount's.
	rs = 0;
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_APPLY, &rs), 0);
	devfs_rid id = mkrid(0, 100);
	EXPECT_EQ(ioctl(DEVFSIO_RULE_APPLY_ID, &id), 0);
}

TEST_F(RulesTest, ConditionsAndActions)
{
	struct devfs_dirent *ad0 = TAILQ_NEXT(TAILQ_NEXT(TAILQ_FIRST(&root->children), sibling_link), sibling_link);
	ASSERT_STREQ(ad0->dirent->d_name, "ad0");
	struct {
		const char *what;
		uint32_t icond, dswflags;
		const char *pattern;
		uint32_t iacts, bacts;
		const char *hidden;
	} cases[] = {
	    {"disks by switch flag", DEVFS_RULE_COND_DSWFLAGS, 0x8, "", DEVFS_RULE_ACT_VISIBILITY,
	     DEVFS_RULE_HIDE, "ad0 ad0s1 ad1 "},
	    {"disk flag and path", DEVFS_RULE_COND_DSWFLAGS | DEVFS_RULE_COND_PATH, 0x8, "dsk/*",
	     DEVFS_RULE_ACT_VISIBILITY, DEVFS_RULE_HIDE, "ad1 "},
	    {"no condition matches all", 0, 0, "", DEVFS_RULE_ACT_VISIBILITY, DEVFS_RULE_HIDE,
	     ". .. ad0 ad0s1 null dsk . .. ad1 adlink "},
	    {"a set", DEVFS_RULE_COND_PATH, 0, "ad0s[0-9]", DEVFS_RULE_ACT_VISIBILITY,
	     DEVFS_RULE_HIDE, "ad0s1 "},
	    {"hide with unhide shows", DEVFS_RULE_COND_PATH, 0, "*", DEVFS_RULE_ACT_VISIBILITY,
	     DEVFS_RULE_HIDE | DEVFS_RULE_UNHIDE, ""},
	    {"visibility bits without the action", DEVFS_RULE_COND_PATH, 0, "*", 0,
	     DEVFS_RULE_HIDE, ""},
	};
	for (auto &c : cases) {
		struct devfs_dirent *de;
		TAILQ_FOREACH(de, &root->children, sibling_link)
			de->flags &= ~DEVFS_DE_HIDDEN;
		TAILQ_FOREACH(de, &dsk->children, sibling_link)
			de->flags &= ~DEVFS_DE_HIDDEN;
		struct devfs_rule r = rule(mkrid(5, 0), c.pattern);
		r.dr_icond = c.icond;
		r.dr_dswflags = c.dswflags;
		r.dr_iacts = c.iacts;
		r.dr_bacts = c.bacts;
		EXPECT_EQ(ioctl(DEVFSIO_RULE_APPLY, &r), 0) << c.what;
		EXPECT_EQ(hidden(), c.hidden) << c.what;
	}
	// Hide, then show again with a rule carrying both.
	struct devfs_rule h = hide(mkrid(5, 0), "ad0");
	EXPECT_EQ(ioctl(DEVFSIO_RULE_APPLY, &h), 0);
	EXPECT_TRUE(ad0->flags & DEVFS_DE_HIDDEN);
	h.dr_bacts = DEVFS_RULE_HIDE | DEVFS_RULE_UNHIDE;
	EXPECT_EQ(ioctl(DEVFSIO_RULE_APPLY, &h), 0);
	EXPECT_FALSE(ad0->flags & DEVFS_DE_HIDDEN);
	// Owner, group and mode.
	struct devfs_rule o = rule(mkrid(5, 0), "ad0");
	o.dr_iacts = DEVFS_RULE_ACT_UID | DEVFS_RULE_ACT_GID | DEVFS_RULE_ACT_MODE;
	o.dr_uid = 7;
	o.dr_gid = 8;
	o.dr_mode = 0640;
	EXPECT_EQ(ioctl(DEVFSIO_RULE_APPLY, &o), 0);
	EXPECT_EQ(ad0->uid, 7u);
	EXPECT_EQ(ad0->gid, 8u);
	EXPECT_EQ(ad0->mode, 0640);
	// A destroyed device matches neither its name nor its flags.
	ad0->cdp->flags &= ~CDEVP_ACTIVE;
	EXPECT_EQ(ioctl(DEVFSIO_RULE_APPLY, &h), 0);
	h.dr_bacts = DEVFS_RULE_HIDE;
	EXPECT_EQ(ioctl(DEVFSIO_RULE_APPLY, &h), 0);
	EXPECT_FALSE(ad0->flags & DEVFS_DE_HIDDEN);
	EXPECT_EQ(hidden(), "");  // nor are the rules stored
	devfs_rsnum rs = 0;
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_GET_NEXT, &rs), ENOENT);
}

// Ruleset 30 includes 20, which sets the owner and includes 10, which sets
// the group: with the default depth only the first include is followed.
TEST_F(RulesTest, IncludesFollowedToTheDepth)
{
	struct devfs_rule g = rule(mkrid(10, 0), "null");
	g.dr_iacts = DEVFS_RULE_ACT_GID;
	g.dr_gid = 10;
	ASSERT_EQ(add(g), 0);
	struct devfs_rule u = rule(mkrid(20, 0), "null");
	u.dr_iacts = DEVFS_RULE_ACT_UID;
	u.dr_uid = 20;
	ASSERT_EQ(add(u), 0);
	struct devfs_rule inc = rule(mkrid(20, 0));
	inc.dr_iacts = DEVFS_RULE_ACT_INCLUDE;
	inc.dr_incset = 10;
	ASSERT_EQ(add(inc), 0);
	inc.dr_id = mkrid(30, 0);
	inc.dr_incset = 20;
	ASSERT_EQ(add(inc), 0);
	inc.dr_incset = 99;
	EXPECT_EQ(add(inc), ESRCH);
	EXPECT_EQ(ioctl(DEVFSIO_RULE_APPLY, &inc), ESRCH);

	struct devfs_dirent *null = dev(nullptr, "null", &tty_sw);
	ASSERT_EQ(devfs_rule_depth, 1u);
	devfs_rsnum rs = 30;
	ASSERT_EQ(ioctl(DEVFSIO_RULESET_USE, &rs), 0);
	devfs_rules_apply(&dm, null);
	EXPECT_EQ(null->uid, 20u);
	EXPECT_EQ(null->gid, 0u);
	devfs_rule_depth = 2;
	devfs_rules_apply(&dm, null);
	devfs_rule_depth = 1;
	EXPECT_EQ(null->gid, 10u);

	// An included ruleset stays while a rule includes it, even empty.
	devfs_rid id = mkrid(10, 100);
	EXPECT_EQ(ioctl(DEVFSIO_RULE_DELETE, &id), 0);
	EXPECT_EQ(ioctl(DEVFSIO_RULE_DELETE, &id), ENOENT);
	rs = 9;
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_GET_NEXT, &rs), 0);
	EXPECT_EQ(rs, 10);
	id = mkrid(20, 200);
	EXPECT_EQ(ioctl(DEVFSIO_RULE_DELETE, &id), 0);  // the include of 10 goes, 10 with it
	rs = 9;
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_GET_NEXT, &rs), 0);
	EXPECT_EQ(rs, 20);
}

TEST_F(RulesTest, RulesetLife)
{
	ASSERT_EQ(add(rule(mkrid(7, 0))), 0);
	devfs_rsnum rs = 0;
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_GET_NEXT, &rs), 0);
	EXPECT_EQ(rs, 7);
	// The last rule of a ruleset nobody uses or includes takes it along.
	devfs_rid id = mkrid(7, 100);
	EXPECT_EQ(ioctl(DEVFSIO_RULE_DELETE, &id), 0);
	rs = 0;
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_GET_NEXT, &rs), ENOENT);
	rs = 7;
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_APPLY, &rs), ESRCH);

	// Using a ruleset creates it; using the same one again keeps it.
	rs = 8;
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_USE, &rs), 0);
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_USE, &rs), 0);
	devfs_rsnum next = 0;
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_GET_NEXT, &next), 0);
	EXPECT_EQ(next, 8);
	// Rules with ruleset 0 go to the mount's.
	ASSERT_EQ(add(rule(mkrid(0, 0))), 0);
	EXPECT_EQ(numbers(8), (std::vector<int>{100}));
	// Another ruleset, then none: the empty one goes.
	id = mkrid(8, 100);
	EXPECT_EQ(ioctl(DEVFSIO_RULE_DELETE, &id), 0);
	EXPECT_EQ(numbers(8), (std::vector<int>{}));
	rs = 9;
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_USE, &rs), 0);
	next = 0;
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_GET_NEXT, &next), 0);
	EXPECT_EQ(next, 9);
	rs = 0;
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_USE, &rs), 0);
	EXPECT_EQ(dm.ruleset, 0);
	next = 0;
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_GET_NEXT, &next), ENOENT);
	// Without a ruleset of the mount, rule 0 has nowhere to go.
	EXPECT_EQ(add(rule(mkrid(0, 0))), EIO);
	rs = 0;
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_APPLY, &rs), ESRCH);
}

TEST_F(RulesTest, WhatUserSpacePassesIn)
{
	struct devfs_rule r = rule(mkrid(3, 0));
	r.dr_magic = 0;
	EXPECT_EQ(ioctl(DEVFSIO_RULE_ADD, &r), ERPCMISMATCH);
	EXPECT_EQ(ioctl(DEVFSIO_RULE_APPLY, &r), ERPCMISMATCH);
	EXPECT_EQ(ioctl(DEVFSIO_RULE_GET_NEXT, &r), ERPCMISMATCH);
	devfs_rid id = mkrid(3, 1);
	EXPECT_EQ(ioctl(DEVFSIO_RULE_APPLY_ID, &id), ENOENT);
	EXPECT_EQ(ioctl(0x20004405UL, &id), -3);  // not a rule command
	// A pattern without its NUL ends at byte 199.
	r = rule(mkrid(3, 0), "");
	memset(r.dr_pathptrn, 'a', sizeof(r.dr_pathptrn));
	r.dr_iacts = DEVFS_RULE_ACT_VISIBILITY;
	r.dr_bacts = DEVFS_RULE_HIDE;
	r.dr_iacts |= DEVFS_RULE_ACT_UID;
	ASSERT_EQ(ioctl(DEVFSIO_RULE_ADD, &r), 0);
	struct devfs_rule back = rule(mkrid(3, 0));
	ASSERT_EQ(ioctl(DEVFSIO_RULE_GET_NEXT, &back), 0);
	EXPECT_EQ(back.dr_pathptrn[199], '\0');
	EXPECT_EQ(strlen(back.dr_pathptrn), 199u);
	devfs_rsnum rs = 3;
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_APPLY, &rs), 0);
	EXPECT_EQ(hidden(), "");
	// Every command needs privilege.
	struct ucred *root_cred = td.td_ucred;
	struct ucred *user = crget();
	user->cr_uid = user->cr_ruid = 1001;
	td.td_ucred = user;
	EXPECT_EQ(ioctl(DEVFSIO_RULESET_GET_NEXT, &rs), EPERM);
	EXPECT_EQ(ioctl(DEVFSIO_RULE_ADD, &r), EPERM);
	td.td_ucred = root_cred;
	crfree(user);
}

} // namespace
