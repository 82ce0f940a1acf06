// Character devices: preparing switches, nodes and their names, aliases,
// references, clone lists and the device-number helpers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_fixture.h"

#include "sys/bio.h"
#include "sys/errno.h"
#include "sys/tty.h"
#include "sys/ucred.h"

namespace {

extern "C" struct mtx bdonelock; // completing requests takes it

int opens;
int foo_open(struct cdev *, int, int, struct thread *)
{
	opens++;
	return 0;
}
int foo_read(struct cdev *, struct uio *, int)
{
	// Wrapped switches run under Giant.
	return mtx_owned(&Giant) ? 0 : EDEADLK;
}

struct cdevsw make_sw(const char *name, u_int flags, int version = D_VERSION)
{
	struct cdevsw sw{};
	sw.d_version = version;
	sw.d_flags = flags;
	sw.d_name = name;
	sw.d_open = foo_open;
	sw.d_read = foo_read;
	return sw;
}

class Conf : public ::testing::Test {
protected:
	void SetUp() override
	{
		busfix::enter();
		opens = 0;
	}
	void TearDown() override { kfix::leave(); }
};

TEST_F(Conf, NumbersRoundTripAndKeepTheMajorOut)
{
	for (u_int u : {0u, 1u, 0xffu, 0x100u, 0x101u, 0x12345u, 0xffffffu}) {
		int m = unit2minor((int)u);
		EXPECT_EQ((m >> 8) & 0xff, 0) << u;
		EXPECT_EQ(minor2unit((u_int)m), u) << u;
	}
	EXPECT_EQ(uminor(0x1234abcd), (int)0x123400cd);
	EXPECT_EQ(umajor(0x1234abcd), 0xab);
	EXPECT_EQ(minor(nullptr), -1);
	EXPECT_EQ(dev2unit(nullptr), -1);
}

TEST_F(Conf, StdCloneMatchesStemAndUnit)
{
	struct {
		const char *name;
		int result, unit;
		const char *rest;
	} cases[] = {
	    {"tun12", 1, 12, ""},    {"tun12a", 2, 12, "a"}, {"tun0", 1, 0, ""},
	    {"tun012", 0, -1, ""},   {"tun", 0, -1, ""},     {"tap1", 0, -1, ""},
	    {"tun16777215", 1, 0xffffff, ""}, {"tun16777216", 0, -1, ""},
	};
	for (auto &c : cases) {
		std::string n = c.name;
		char *rest = nullptr;
		int unit = -1;
		EXPECT_EQ(dev_stdclone(n.data(), &rest, "tun", &unit), c.result)
		    << c.name;
		EXPECT_EQ(unit, c.unit) << c.name;
		if (c.result == 2) {
			EXPECT_STREQ(rest, c.rest);
		}
	}
}

TEST_F(Conf, MakeDestroyAndGiantWrappers)
{
	struct cdevsw sw = make_sw("gsw", D_NEEDGIANT);
	struct cdevsw orig = sw;
	struct cdev *d = make_dev(&sw, 3, 5, 6, 0640, "gsw%d", 3);
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(devtoname(d), "gsw3");
	EXPECT_EQ(devfs_find("gsw3"), d);
	EXPECT_EQ(d->si_uid, 5u);
	EXPECT_EQ(d->si_gid, 6u);
	EXPECT_EQ(d->si_mode, 0640);
	EXPECT_TRUE(sw.d_flags & D_INIT);
	EXPECT_NE(sw.d_open, foo_open); // the wrapper
	EXPECT_EQ(sw.d_open(d, 0, 0, curthread), 0);
	EXPECT_EQ(opens, 1);
	EXPECT_EQ(sw.d_read(d, nullptr, 0), 0);
	EXPECT_EQ(sw.d_write(d, nullptr, 0), ENODEV);
	EXPECT_EQ(sw.d_ioctl(d, 0, nullptr, 0, curthread), ENODEV);
	EXPECT_EQ(sw.d_poll(d, 0x5, curthread), 0x5);
	EXPECT_EQ(sw.d_poll(d, 0x400, curthread), 0x20);
	EXPECT_EQ(sw.d_close(d, 0, 0, curthread), 0);

	// Radix 32 for %r (the kernel's own conversion, which the compiler's
	// printf check does not know: the format is passed as a variable).
	const char *radix_fmt = "g%r";
	struct cdev *d2 = make_dev(&sw, 4, 0, 0, 0600, radix_fmt, 33);
	EXPECT_STREQ(devtoname(d2), "g11");
	destroy_dev(d2);
	destroy_dev(d);
	EXPECT_EQ(devfs_find("gsw3"), nullptr);
	// The last node gone: the switch is as the driver gave it.
	EXPECT_EQ(memcmp(&sw, &orig, sizeof(sw)), 0);
}

int strategies_under_giant, strategies;
void foo_strategy(struct bio *)
{
	strategies++;
	strategies_under_giant += mtx_owned(&Giant) ? 1 : 0;
}

// A Giant switch's strategy runs under Giant through the node the request
// names; once that node is destroyed the request fails with ENXIO.
TEST_F(Conf, GiantStrategyFindsTheNodeThroughTheRequest)
{
	strategies = strategies_under_giant = 0;
	mtx_init(&bdonelock, "bdone lock", nullptr, MTX_DEF);
	struct cdevsw sw = make_sw("gstrat", D_NEEDGIANT);
	sw.d_strategy = foo_strategy;
	struct cdev *d = make_dev(&sw, 0, 0, 0, 0600, "gstrat0");
	ASSERT_NE(d, nullptr);
	d_strategy_t *wrapped = sw.d_strategy;
	EXPECT_NE(wrapped, foo_strategy);
	struct bio bp{};
	bp.bio_dev = d;
	wrapped(&bp);
	EXPECT_EQ(strategies, 1);
	EXPECT_EQ(strategies_under_giant, 1);
	EXPECT_FALSE(mtx_owned(&Giant));
	EXPECT_EQ(bp.bio_flags & BIO_ERROR, 0);

	dev_ref(d);
	destroy_dev(d);
	EXPECT_EQ(sw.d_strategy, foo_strategy); // the driver's switch is back
	struct bio late{};
	late.bio_dev = d;
	wrapped(&late);
	EXPECT_EQ(strategies, 1);
	EXPECT_TRUE(late.bio_flags & BIO_DONE);
	EXPECT_TRUE(late.bio_flags & BIO_ERROR);
	EXPECT_EQ(late.bio_error, ENXIO);
	dev_rel(d);

	// Without Giant the driver's own strategy stays; an empty one fails
	// requests with ENODEV.
	struct cdevsw plain = make_sw("pstrat", 0);
	plain.d_strategy = foo_strategy;
	struct cdevsw none = make_sw("nstrat", 0);
	struct cdev *p = make_dev(&plain, 0, 0, 0, 0600, "pstrat0");
	struct cdev *n = make_dev(&none, 0, 0, 0, 0600, "nstrat0");
	EXPECT_EQ(plain.d_strategy, foo_strategy);
	struct bio nb{};
	nb.bio_dev = n;
	none.d_strategy(&nb);
	EXPECT_EQ(nb.bio_error, ENODEV);
	destroy_dev(p);
	destroy_dev(n);
}

// A node made with a credential holds a reference on it until it goes.
TEST_F(Conf, CredentialHeldByItsNode)
{
	struct cdevsw sw = make_sw("crsw", 0);
	if (mtxpool_sleep == nullptr) // credentials lock from the pool
		mtx_pool_setup_dynamic(nullptr);
	struct ucred *cr = crget();
	u_int before = cr->cr_ref;
	struct cdev *d = make_dev_cred(&sw, 0, cr, 1, 2, 0600, "crsw0");
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->si_cred, cr);
	EXPECT_EQ(cr->cr_ref, before + 1);
	struct cdev *plain = make_dev(&sw, 1, 1, 2, 0600, "crsw1");
	EXPECT_EQ(plain->si_cred, nullptr);
	destroy_dev(d);
	EXPECT_EQ(cr->cr_ref, before);
	destroy_dev(plain);
	crfree(cr);
}

TEST_F(Conf, ReferencedNodesWaitOnTheDeadList)
{
	struct cdevsw sw = make_sw("refsw", 0);
	struct cdev *d = make_dev(&sw, 0, 0, 0, 0600, "refsw0");
	dev_ref(d);
	EXPECT_EQ(dev_refthread(d), &sw);
	dev_relthread(d);
	destroy_dev(d);
	EXPECT_EQ(d->si_devsw, nullptr);
	EXPECT_EQ(dev_refthread(d), nullptr);
	EXPECT_EQ(LIST_FIRST(&dead_cdevsw.d_devs), d);
	int frees = fake::free_calls;
	dev_rel(d); // frees it (and gives its devfs inode number back)
	EXPECT_GE(fake::free_calls, frees + 1);
	EXPECT_NE(LIST_FIRST(&dead_cdevsw.d_devs), d);
}

TEST_F(Conf, WrongVersionIsDisabledWithAWarning)
{
	struct cdevsw sw = make_sw("oldsw", 0, 0);
	fake::console.clear();
	struct cdev *d = make_dev(&sw, 0, 0, 0, 0600, "oldsw0");
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(fake::console,
		  "WARNING: Device driver \"oldsw\" has wrong version and is "
		  "disabled.  Recompile KLD module.\n");
	EXPECT_EQ(sw.d_open(d, 0, 0, curthread), ENXIO);
	EXPECT_EQ(opens, 0);
	// Every operation is disabled: ENXIO, poll and mmap ENODEV, and a
	// request fails with ENXIO.
	EXPECT_EQ(sw.d_close(d, 0, 0, curthread), ENXIO);
	EXPECT_EQ(sw.d_read(d, nullptr, 0), ENXIO);
	EXPECT_EQ(sw.d_write(d, nullptr, 0), ENXIO);
	EXPECT_EQ(sw.d_ioctl(d, 0, nullptr, 0, curthread), ENXIO);
	EXPECT_EQ(sw.d_kqfilter(d, nullptr), ENXIO);
	EXPECT_EQ(sw.d_dump(nullptr, nullptr, 0, 0, 0), ENXIO);
	EXPECT_EQ(sw.d_poll(d, 0x5, curthread), ENODEV);
	EXPECT_EQ(sw.d_mmap(d, 0, nullptr, 0), ENODEV);
	mtx_init(&bdonelock, "bdone lock", nullptr, MTX_DEF);
	struct bio bp{};
	sw.d_strategy(&bp);
	EXPECT_EQ(bp.bio_error, ENXIO);
	destroy_dev(d);
}

// Destroyed nodes still referenced answer through the dead switch.
TEST_F(Conf, DeadSwitchAnswersEveryOperation)
{
	struct cdevsw &sw = dead_cdevsw;
	EXPECT_STREQ(sw.d_name, "dead");
	EXPECT_EQ(sw.d_version, D_VERSION);
	EXPECT_EQ(sw.d_flags & D_NEEDGIANT, (u_int)D_NEEDGIANT);
	EXPECT_EQ(sw.d_open(nullptr, 0, 0, curthread), ENXIO);
	EXPECT_EQ(sw.d_close(nullptr, 0, 0, curthread), ENXIO);
	EXPECT_EQ(sw.d_read(nullptr, nullptr, 0), ENXIO);
	EXPECT_EQ(sw.d_write(nullptr, nullptr, 0), ENXIO);
	EXPECT_EQ(sw.d_ioctl(nullptr, 0, nullptr, 0, curthread), ENXIO);
	EXPECT_EQ(sw.d_kqfilter(nullptr, nullptr), ENXIO);
	EXPECT_EQ(sw.d_dump(nullptr, nullptr, 0, 0, 0), ENXIO);
	EXPECT_EQ(sw.d_poll(nullptr, 0x5, curthread), ENODEV);
	EXPECT_EQ(sw.d_mmap(nullptr, 0, nullptr, 0), ENODEV);
	mtx_init(&bdonelock, "bdone lock", nullptr, MTX_DEF);
	struct bio bp{};
	sw.d_strategy(&bp);
	EXPECT_EQ(bp.bio_error, ENXIO);
}

TEST_F(Conf, LongNamesAreTruncatedWithAWarning)
{
	struct cdevsw sw = make_sw("longsw", 0);
	std::string name(70, 'n');
	fake::console.clear();
	const char *fmt = "%s";
	struct cdev *d = make_dev(&sw, 0, 0, 0, 0600, fmt, name.c_str());
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(strlen(devtoname(d)), 63u);
	EXPECT_EQ(fake::console, "WARNING: Device name truncated! (" +
				     name.substr(0, 63) + ")\n");
	destroy_dev(d);
}

int purges;
void foo_purge(struct cdev *dev)
{
	purges++;
	dev->si_threadcount--; // one thread leaves the driver each time
}

// Destroy waits for the threads inside: a switch with purge is asked to
// make them leave, with a line for each round and one at the end.
TEST_F(Conf, DestroyPurgesThreadsAndClearsDriverData)
{
	purges = 0;
	struct cdevsw sw = make_sw("prg", 0);
	sw.d_purge = foo_purge;
	struct cdev *d = make_dev(&sw, 0, 0, 0, 0600, "prg0");
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(dev_refthread(d), &sw);
	EXPECT_EQ(dev_refthread(d), &sw);
	int word;
	d->si_drv1 = &word;
	d->si_drv2 = &word;
	d->si_snapdata = (struct ufs_snap_device *)&word;
	dev_ref(d);
	fake::console.clear();
	// destroy_dev sleeps between purges; while cold a sleep returns at
	// once (an earlier suite may have ended cold with a thread world the
	// fixture's thread has no sleep queue in).
	int was_cold = cold;
	cold = 1;
	destroy_dev(d);
	cold = was_cold;
	EXPECT_EQ(purges, 2);
	EXPECT_EQ(fake::console, "Purging 2 threads from prg0\n"
				 "Purging 1 threads from prg0\n"
				 "All threads purged from prg0\n");
	EXPECT_EQ(d->si_drv1, nullptr);
	EXPECT_EQ(d->si_drv2, nullptr);
	EXPECT_EQ(d->si_snapdata, nullptr);
	EXPECT_EQ(d->si_devsw, nullptr);
	dev_rel(d);

	// No thread inside: no purge, still the closing line.
	struct cdev *e = make_dev(&sw, 1, 0, 0, 0600, "prg1");
	fake::console.clear();
	destroy_dev(e);
	EXPECT_EQ(purges, 2);
	EXPECT_EQ(fake::console, "All threads purged from prg1\n");
}

TEST_F(Conf, AliasesGoWithTheirParent)
{
	struct cdevsw sw = make_sw("alsw", 0);
	struct cdev *d = make_dev(&sw, 0, 0, 0, 0600, "alsw0");
	struct cdev *a1 = make_dev_alias(d, "alias%d", 1);
	struct cdev *a2 = make_dev_alias(d, "alias%d", 2);
	EXPECT_TRUE(a1->si_flags & SI_ALIAS);
	EXPECT_EQ(a1->si_parent, d);
	EXPECT_EQ(devfs_find("alias2"), a2);
	// An alias alone never releases its parent's switch.
	destroy_dev(a1);
	EXPECT_TRUE(sw.d_flags & D_INIT);
	EXPECT_EQ(devfs_find("alsw0"), d);
	destroy_dev(d);
	EXPECT_EQ(devfs_find("alias2"), nullptr);
	EXPECT_FALSE(sw.d_flags & D_INIT);
}

TEST_F(Conf, NamesAreUniqueAndCheapClonesKept)
{
	struct cdevsw sw = make_sw("dupsw", 0);
	struct cdevsw sw2 = make_sw("dupsw2", 0);
	struct cdev *d = make_dev(&sw, 0, 0, 0, 0600, "dup0");
	ASSERT_NE(d, nullptr);
	fake::console.clear();
	// Another switch, same name; the same node again.
	EXPECT_EQ(make_dev(&sw2, 0, 0, 0, 0600, "dup0"), nullptr);
	EXPECT_EQ(make_dev(&sw, 0, 0, 0, 0600, "other0"), nullptr);
	EXPECT_NE(fake::console.find("already exists"), std::string::npos);
	EXPECT_FALSE(sw2.d_flags & D_INIT);
	EXPECT_STREQ(devtoname(d), "dup0");

	d->si_flags |= SI_CHEAPCLONE;
	EXPECT_EQ(make_dev(&sw, 0, 1, 1, 0644, "ignored"), d);
	EXPECT_STREQ(devtoname(d), "dup0");
	EXPECT_EQ(d->si_mode, 0600);
	destroy_dev(d);
}

TEST_F(Conf, ClonesFillTheFirstGapAndUnnamedNodesGetNames)
{
	struct cdevsw sw = make_sw("foo", 0);
	struct clonedevs *cd = nullptr;
	clone_setup(&cd);
	struct cdev *dev;
	for (int u : {0, 1, 3}) {
		int unit = u;
		EXPECT_EQ(clone_create(&cd, &sw, &unit, &dev, 0), 1);
	}
	int unit = 1;
	EXPECT_EQ(clone_create(&cd, &sw, &unit, &dev, 0), 0); // exists
	unit = -1;
	EXPECT_EQ(clone_create(&cd, &sw, &unit, &dev, 0), 1);
	EXPECT_EQ(unit, 2);
	std::vector<int> order;
	struct cdev *c;
	LIST_FOREACH(c, &cd->head, si_clone)
		order.push_back(dev2unit(c));
	EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));

	// Unnamed clones are named by switch and minor.
	EXPECT_STREQ(devtoname(dev), "(foo)/2");
	unit = 0x101;
	EXPECT_EQ(clone_create(&cd, &sw, &unit, &dev, 0), 1);
	EXPECT_EQ(minor(dev), 0x10001);
	EXPECT_STREQ(devtoname(dev), "(foo)/0x10001");
	clone_cleanup(&cd);
	EXPECT_EQ(cd, nullptr);
	EXPECT_FALSE(sw.d_flags & D_INIT);
	clone_cleanup(&cd); // nothing for an empty list
}

// Extra bits set apart a second family of units on the same list: "any
// unit" counts from them, and a unit is found with them.
TEST_F(Conf, ClonesWithExtraBitsKeepTheirOwnUnits)
{
	struct cdevsw sw = make_sw("bar", 0);
	struct clonedevs *cd = nullptr;
	clone_setup(&cd);
	struct cdev *a, *b, *again, *plain;
	int unit = -1;
	EXPECT_EQ(clone_create(&cd, &sw, &unit, &a, CLONE_FLAG0), 1);
	EXPECT_EQ(unit, 0);
	EXPECT_EQ(dev2unit(a), CLONE_FLAG0);
	unit = -1;
	EXPECT_EQ(clone_create(&cd, &sw, &unit, &b, CLONE_FLAG0), 1);
	EXPECT_EQ(unit, 1);
	EXPECT_EQ(dev2unit(b), CLONE_FLAG0 | 1);
	unit = 1;
	EXPECT_EQ(clone_create(&cd, &sw, &unit, &again, CLONE_FLAG0), 0);
	EXPECT_EQ(again, b);
	// Without the extra bits unit 0 is still free.
	unit = -1;
	EXPECT_EQ(clone_create(&cd, &sw, &unit, &plain, 0), 1);
	EXPECT_EQ(unit, 0);
	EXPECT_NE(plain, a);
	EXPECT_EQ(dev2unit(plain), 0);
	clone_cleanup(&cd);
}

// A terminal switch gets the line discipline's operations where it has
// none; a name beginning with "#" is replaced when asked for.
TEST_F(Conf, TerminalSwitchesAndPlaceholderNames)
{
	struct cdevsw tsw = make_sw("tsw", D_TTY);
	struct cdev *t = make_dev(&tsw, 1, 0, 0, 0600, "tsw1");
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(tsw.d_read, foo_read);
	EXPECT_EQ(tsw.d_write, ttywrite);
	EXPECT_EQ(tsw.d_ioctl, ttyioctl);
	EXPECT_EQ(tsw.d_poll, ttypoll);
	EXPECT_EQ(tsw.d_kqfilter, ttykqfilter);
	destroy_dev(t);

	struct cdevsw psw = make_sw("psw", 0);
	struct cdev *p = make_dev(&psw, 3, 0, 0, 0600, "#placeholder");
	ASSERT_NE(p, nullptr);
	EXPECT_NE(psw.d_write, ttywrite);
	EXPECT_STREQ(devtoname(p), "(psw)/3");
	destroy_dev(p);
}

} // namespace
