// Jail rules on records made here: the id search, the privilege table
// against a separate transcription, the address rules in both byte
// orders, and the mount visibility and statfs names per enforce_statfs.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/mount.h"
#include "sys/priv.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

namespace {

// Points at the by-value parameter of the next_id call in progress, so taken may run only inside
// that call; afterwards the pointer is stale.
std::set<int> *taken_ids;
bool taken(int id, void *) { return taken_ids->count(id) != 0; }
bool all_taken(int, void *) { return true; }

// Folds both results into one number to compare: a found id comes back as it is, an error as its
// negated errno.
int next_id(int last, std::set<int> ids)
{
	int id = -1;
	taken_ids = &ids;
	int e = prison_id_next(last, taken, nullptr, &id);
	return e != 0 ? -e : id;
}

TEST(Jail, IdSearchWrapsAndFillsUp)
{
	EXPECT_EQ(next_id(0, {}), 1);
	EXPECT_EQ(next_id(41, {}), 42);
	EXPECT_EQ(next_id(41, {42, 43}), 44);
	// After 999998 the search starts again at 1.
	EXPECT_EQ(next_id(999998, {}), 1);
	// 999998 is the only candidate before the wrap and it is taken, so the search goes on at 1. On
	// the next line the wrap comes at once, 1 and 2 are taken, and 3 is left.
	EXPECT_EQ(next_id(999997, {999998}), 1);
	EXPECT_EQ(next_id(999998, {1, 2}), 3);
	// Free ids below the last one are found after the wrap.
	std::set<int> high;
	for (int i = 6; i <= 999998; i++)
		high.insert(i);
	EXPECT_EQ(next_id(5, high), 1);
	int id = -1;
	EXPECT_EQ(prison_id_next(7, all_taken, nullptr, &id), EAGAIN);
	EXPECT_EQ(id, -1);
}

// The numbers a jailed root keeps, typed from the rule table on its own.
std::set<int> kept_privileges()
{
	std::set<int> s;
	std::istringstream in("5 42-44 50-60 80-82 160-162 170-174 180 200 230 231 242 "
			      "271-275 310-319 321 327 337 338 590 598");
	std::string w;
	while (in >> w) {
		size_t dash = w.find('-');
		int lo = std::stoi(w.substr(0, dash));
		int hi = dash == std::string::npos ? lo : std::stoi(w.substr(dash + 1));
		for (int i = lo; i <= hi; i++)
			s.insert(i);
	}
	return s;
}

TEST(Jail, PrivilegeTable)
{
	struct prison pr{};
	struct ucred jailed_cr{}, free_cr{};
	jailed_cr.cr_prison = &pr;
	std::set<int> kept = kept_privileges();
	for (int chflags = 0; chflags < 2; chflags++) {
		for (int raw = 0; raw < 2; raw++) {
			jail_chflags_allowed = chflags;
			jail_allow_raw_sockets = raw;
			for (int priv = 0; priv < 1000; priv++) {
				// Two numbers hang on one switch each: with chflags 1 and raw 0, 339 is allowed
				// and 597 gives EPERM. Numbers outside the kept set must be refused whether or not
				// a privilege bears them.
				bool ok = kept.count(priv) != 0 || (priv == 339 && chflags) ||
					  (priv == 597 && raw);
				EXPECT_EQ(prison_priv_check(&jailed_cr, priv), ok ? 0 : EPERM)
				    << "privilege " << priv << " chflags " << chflags
				    << " raw " << raw;
				EXPECT_EQ(prison_priv_check(&free_cr, priv), 0);
			}
		}
	}
	// The switches are globals that outlive this test, and the last two checks run with both off.
	jail_chflags_allowed = jail_allow_raw_sockets = 0;
	// The generic privilege and attaching are never kept.
	EXPECT_EQ(prison_priv_check(&jailed_cr, 1), EPERM);
	EXPECT_EQ(prison_priv_check(&jailed_cr, PRIV_JAIL_ATTACH), EPERM);
}

// Swaps unconditionally, so it yields network order only on a little-endian host: 0x0a000005
// becomes 0x0500000a.
uint32_t net(uint32_t host) { return __builtin_bswap32(host); }

TEST(Jail, AddressRules)
{
	struct prison pr{};
	pr.pr_ip = 0x0a000005; // 10.0.0.5
	struct ucred cr{}, free_cr{};
	cr.cr_prison = &pr;
	struct Row {
		const char *what;
		uint32_t in;  // host order
		int refused;
		uint32_t out; // host order
	} rows[] = {
	    {"any", 0, 0, 0x0a000005},
	    {"loopback", 0x7f000001, 0, 0x0a000005},
	    {"the jail's", 0x0a000005, 0, 0x0a000005},
	    {"another", 0x0a000006, 1, 0x0a000006},
	    {"another loopback", 0x7f000002, 1, 0x7f000002},
	};
	// Each row runs with flag 1 on a host order value and flag 0 on a network order one. prison_ip
	// rewrites the address in place, hence the separate copies; in refused rows out equals in,
	// since a refusal leaves the address alone.
	for (const Row &r : rows) {
		uint32_t h = r.in, n = net(r.in);
		EXPECT_EQ(prison_ip(&cr, 1, &h), r.refused) << r.what;
		EXPECT_EQ(h, r.out) << r.what;
		EXPECT_EQ(prison_ip(&cr, 0, &n), r.refused) << r.what;
		EXPECT_EQ(n, net(r.out)) << r.what;
		uint32_t f = r.in;
		EXPECT_EQ(prison_ip(&free_cr, 1, &f), 0);
		EXPECT_EQ(f, r.in);
	}
	// Destinations: only the loopback moves.
	uint32_t d = net(0x7f000001);
	prison_remote_ip(&cr, 0, &d);
	EXPECT_EQ(d, net(0x0a000005));
	d = 0x0a000009;
	prison_remote_ip(&cr, 1, &d);
	EXPECT_EQ(d, 0x0a000009u);
	// Interface addresses.
	uint8_t sin[16] = {16, 2, 0, 0, 10, 0, 0, 5};
	EXPECT_EQ(prison_if(&cr, (struct sockaddr *)sin), 0);
	sin[7] = 6;
	EXPECT_EQ(prison_if(&cr, (struct sockaddr *)sin), 1);
	// Family 1 is not an internet address, so the switch decides: refused at 1, accepted at 0. The
	// first check counts on finding the switch at 1.
	uint8_t other[16] = {16, 1};
	EXPECT_EQ(prison_if(&cr, (struct sockaddr *)other), 1);
	jail_socket_unixiproute_only = 0;
	EXPECT_EQ(prison_if(&cr, (struct sockaddr *)other), 0);
	jail_socket_unixiproute_only = 1;
}

struct MountFixture : ::testing::Test {
	struct mount rootmp{}, usrmp{}, abmp{}, devmp{};
	struct vnode rootvp{};
	struct prison pr{};
	struct ucred cr{};

	void SetUp() override
	{
		strcpy(rootmp.mnt_stat.f_mntonname, "/");
		strcpy(usrmp.mnt_stat.f_mntonname, "/jails/a/usr");
		// Begins with the same characters as the jail's path without lying below it, so a bare
		// prefix comparison would show it.
		strcpy(abmp.mnt_stat.f_mntonname, "/jails/ab");
		strcpy(devmp.mnt_stat.f_mntonname, "/jails/a");
		// The jail's root directory lies on this mount, which is why rootmp stays visible at
		// levels 1 and 2.
		rootvp.v_mount = &rootmp;
		pr.pr_root = &rootvp;
		strcpy(pr.pr_path, "/jails/a");
		cr.cr_prison = &pr;
	}
	void TearDown() override { jail_enforce_statfs = 2; }

	std::string shown(struct mount *mp)
	{
		// A copy, so the mount keeps its real name for later rows. For "/jails/a/usr" the junk
		// starts at index 13; once the name is "/usr", the bytes from index 4 on must be zero.
		struct statfs sb = mp->mnt_stat;
		size_t n = strlen(sb.f_mntonname) + 1; // junk past the name
		memset(sb.f_mntonname + n, 'x', MNAMELEN - n); // must be cleared
		prison_enforce_statfs(&cr, mp, &sb);
		std::string s(sb.f_mntonname);
		for (size_t i = s.size(); i < MNAMELEN; i++)
			if (sb.f_mntonname[i] != '\0')
				return "unterminated";
		return s;
	}
};

TEST_F(MountFixture, VisibilityAndNamesPerLevel)
{
	struct Row {
		int level;
		struct mount *mp;
		int see;
		const char *name;
	} rows[] = {
	    {0, &usrmp, 0, "/jails/a/usr"},
	    {0, &abmp, 0, "/jails/ab"},
	    {1, &rootmp, 0, "/"},
	    {1, &usrmp, 0, "/usr"},
	    {1, &devmp, 0, "/"},
	    {1, &abmp, ENOENT, "[restricted]"},
	    {2, &rootmp, 0, "/"},
	    {2, &usrmp, ENOENT, "[restricted]"},
	    {2, &abmp, ENOENT, "[restricted]"},
	};
	for (const Row &r : rows) {
		jail_enforce_statfs = r.level;
		EXPECT_EQ(prison_canseemount(&cr, r.mp), r.see)
		    << r.level << " " << r.mp->mnt_stat.f_mntonname;
		// The name column of level 0 rows is not compared. At level 1 the jail's path is cut off
		// the front, and a mount at exactly that path becomes "/" rather than an empty string.
		if (r.level != 0) {
			EXPECT_EQ(shown(r.mp), r.name) << r.level << " " << r.name;
		}
	}
	// A jail rooted at "/" sees every mount at level 1, names unchanged.
	strcpy(pr.pr_path, "/");
	jail_enforce_statfs = 1;
	EXPECT_EQ(prison_canseemount(&cr, &abmp), 0);
	struct statfs sb = abmp.mnt_stat; // left as it is: no rewrite
	prison_enforce_statfs(&cr, &abmp, &sb);
	EXPECT_STREQ(sb.f_mntonname, "/jails/ab");
	// Unjailed callers see everything as it is.
	struct ucred free_cr{};
	jail_enforce_statfs = 2;
	EXPECT_EQ(prison_canseemount(&free_cr, &abmp), 0);
}

TEST(Jail, CredentialHostName)
{
	struct prison pr{};
	mtx_init(&pr.pr_mtx, "jail mutex", nullptr, MTX_DEF);
	strcpy(pr.pr_host, "cell.example");
	struct ucred cr{}, free_cr{};
	cr.cr_prison = &pr;
	char buf[8];
	// Eight bytes hold seven characters and the terminator.
	getcredhostname(&cr, buf, sizeof(buf));
	EXPECT_STREQ(buf, "cell.ex");
	char full[MAXHOSTNAMELEN];
	getcredhostname(&free_cr, full, sizeof(full));
	EXPECT_STREQ(full, hostname);
	mtx_destroy(&pr.pr_mtx);
}

} // namespace
