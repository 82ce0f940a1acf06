// The POSIX.1e ACL rules: the validity check with its normalisation, the
// mode conversions, the new-file mode, and the access check as a table of
// credentials x ACLs x requests, each expected result worked out by hand.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "fakes.h"
#include "sys/acl.h"
#include "sys/errno.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

namespace {

struct Row { acl_tag_t tag; uid_t id; acl_perm_t perm; };

struct acl make(std::initializer_list<Row> rows)
{
	struct acl a;
	memset(&a, 0, sizeof(a));
	for (const Row &r : rows) {
		a.acl_entry[a.acl_count++] = {r.tag, r.id, r.perm, 0};
	}
	return a;
}

constexpr uid_t U = ACL_UNDEFINED_ID;

TEST(AclCheck, RefusesMalformedLists)
{
	struct { struct acl a; int want; } rows[] = {
	    {make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5}, {ACL_OTHER, U, 4}}), 0},
	    {make({{ACL_USER_OBJ, U, 7}, {ACL_USER, 5, 7}, {ACL_GROUP_OBJ, U, 5}, {ACL_OTHER, U, 4}}),
	     EINVAL},   // a named entry needs a mask
	    {make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP, 5, 7}, {ACL_GROUP_OBJ, U, 5}, {ACL_MASK, U, 7},
		   {ACL_OTHER, U, 4}}),
	     0},
	    {make({{ACL_USER_OBJ, U, 8}, {ACL_GROUP_OBJ, U, 5}, {ACL_OTHER, U, 4}}), EINVAL},
	    {make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5}}), EINVAL},
	    {make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5}, {ACL_OTHER, U, 4}, {ACL_MASK, U, 4},
		   {ACL_MASK, U, 4}}),
	     EINVAL},
	    {make({{ACL_USER_OBJ, U, 7}, {ACL_USER, U, 7}, {ACL_GROUP_OBJ, U, 5}, {ACL_MASK, U, 7},
		   {ACL_OTHER, U, 4}}),
	     EINVAL},   // a named entry with the undefined id
	    {make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP, U, 7}, {ACL_GROUP_OBJ, U, 5}, {ACL_MASK, U, 7},
		   {ACL_OTHER, U, 4}}),
	     EINVAL},   // a named group with the undefined id
	    {make({{ACL_USER_OBJ, U, 7}, {0x40, U, 0}, {ACL_GROUP_OBJ, U, 5}, {ACL_OTHER, U, 4}}),
	     EINVAL},
	    // Exactly one of each base entry: each duplicate alone is refused.
	    {make({{ACL_USER_OBJ, U, 7}, {ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5},
		   {ACL_OTHER, U, 4}}),
	     EINVAL},
	    {make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5}, {ACL_GROUP_OBJ, U, 5},
		   {ACL_OTHER, U, 4}}),
	     EINVAL},
	    {make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5}, {ACL_OTHER, U, 4},
		   {ACL_OTHER, U, 4}}),
	     EINVAL},
	    {make({{ACL_GROUP_OBJ, U, 5}, {ACL_OTHER, U, 4}}), EINVAL},
	    {make({}), EINVAL},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
		EXPECT_EQ(acl_posix1e_check(&rows[i].a), rows[i].want) << "row " << i;
	struct acl many = make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5}, {ACL_OTHER, U, 4}});
	many.acl_count = 33;
	EXPECT_EQ(acl_posix1e_check(&many), EINVAL);
	// Every entry valid: only the count stops the walk before it runs off
	// the record.
	struct acl full = make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5}, {ACL_OTHER, U, 4},
				{ACL_MASK, U, 7}});
	while (full.acl_count < ACL_MAX_ENTRIES) {
		full.acl_entry[full.acl_count] = {ACL_USER, (uid_t)(100 + full.acl_count), 4, 0};
		full.acl_count++;
	}
	EXPECT_EQ(acl_posix1e_check(&full), 0);
	full.acl_count = ACL_MAX_ENTRIES + 1;
	EXPECT_EQ(acl_posix1e_check(&full), EINVAL);
}

TEST(AclCheck, RewritesTheIdsOfTheBaseEntries)
{
	struct acl a = make({{ACL_USER_OBJ, 3, 7}, {ACL_USER, 9, 6}, {ACL_GROUP_OBJ, 4, 5},
			     {ACL_MASK, 5, 7}, {ACL_OTHER, 6, 4}});
	ASSERT_EQ(acl_posix1e_check(&a), 0);
	EXPECT_EQ(a.acl_entry[0].ae_id, U);
	EXPECT_EQ(a.acl_entry[1].ae_id, 9u);
	EXPECT_EQ(a.acl_entry[2].ae_id, U);
	EXPECT_EQ(a.acl_entry[3].ae_id, U);
	EXPECT_EQ(a.acl_entry[4].ae_id, U);
}

TEST(AclMode, ConversionsBothWays)
{
	struct acl_entry o = {ACL_USER_OBJ, U, acl_posix1e_mode_to_perm(ACL_USER_OBJ, 0754), 0};
	struct acl_entry g = {ACL_GROUP_OBJ, U, acl_posix1e_mode_to_perm(ACL_GROUP_OBJ, 0754), 0};
	struct acl_entry t = {ACL_OTHER, U, acl_posix1e_mode_to_perm(ACL_OTHER, 0754), 0};
	EXPECT_EQ(o.ae_perm, 7);
	EXPECT_EQ(g.ae_perm, 5);
	EXPECT_EQ(t.ae_perm, 4);
	EXPECT_EQ(acl_posix1e_perms_to_mode(&o, &g, &t), 0754);
	EXPECT_EQ(acl_posix1e_mode_to_perm(ACL_MASK, 0777), 0);
	struct acl masked = make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5}, {ACL_MASK, U, ACL_READ},
				  {ACL_OTHER, U, 4}});
	EXPECT_EQ(acl_posix1e_acl_to_mode(&masked), 0744);
	struct acl plain = make({{ACL_USER_OBJ, U, 6}, {ACL_USER, 7, 1}, {ACL_GROUP_OBJ, U, 3},
				 {ACL_OTHER, U, 0}});
	EXPECT_EQ(acl_posix1e_acl_to_mode(&plain), 0630);
	struct acl_entry e = acl_posix1e_mode_to_entry(ACL_GROUP_OBJ, 5, 6, 0070);
	EXPECT_EQ(e.ae_id, 6u);
	EXPECT_EQ(e.ae_perm, 7);
	e = acl_posix1e_mode_to_entry(ACL_OTHER, 5, 6, 0070);
	EXPECT_EQ(e.ae_id, U);
	EXPECT_EQ(e.ae_perm, 0);
	struct acl dflt = make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5}, {ACL_OTHER, U, 0}});
	EXPECT_EQ(acl_posix1e_newfilemode(04777, &dflt), 04750);
	EXPECT_EQ(acl_posix1e_newfilemode(0100644, &dflt), 0100640);
	// Every class's bits pass where the default grants them; the mask
	// stands for the group class.
	struct acl all = make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 7}, {ACL_OTHER, U, 7}});
	struct acl masked_dflt = make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 7}, {ACL_MASK, U, 1},
				       {ACL_OTHER, U, 5}});
	struct { int cmode; struct acl *dflt; int want; } nf[] = {
	    {0777, &all, 0777}, {01755, &all, 01755}, {02001, &all, 02001},
	    {0777, &masked_dflt, 0715}, {06666, &masked_dflt, 06604},
	};
	for (auto &r : nf)
		EXPECT_EQ(acl_posix1e_newfilemode(r.cmode, r.dflt), r.want) << std::oct << r.cmode;
}

// Every mode through the entries and back: read 4, write 2, execute 1 in
// each class, as in the mode's own three-bit groups.
TEST(AclMode, EveryModeThroughTheEntries)
{
	for (int mode = 0; mode < 01000; mode++) {
		struct acl_entry o = {ACL_USER_OBJ, U, acl_posix1e_mode_to_perm(ACL_USER_OBJ, mode), 0};
		struct acl_entry g = {ACL_GROUP_OBJ, U, acl_posix1e_mode_to_perm(ACL_GROUP_OBJ, mode),
				      0};
		struct acl_entry t = {ACL_OTHER, U, acl_posix1e_mode_to_perm(ACL_OTHER, mode), 0};
		ASSERT_EQ(o.ae_perm, (mode >> 6) & 7) << std::oct << mode;
		ASSERT_EQ(g.ae_perm, (mode >> 3) & 7) << std::oct << mode;
		ASSERT_EQ(t.ae_perm, mode & 7) << std::oct << mode;
		ASSERT_EQ(acl_posix1e_perms_to_mode(&o, &g, &t), mode) << std::oct << mode;
		struct acl a = make({{ACL_USER_OBJ, U, o.ae_perm}, {ACL_GROUP_OBJ, U, g.ae_perm},
				     {ACL_OTHER, U, t.ae_perm}});
		ASSERT_EQ(acl_posix1e_acl_to_mode(&a), mode) << std::oct << mode;
	}
}

// A list without its base entries, or with an unknown tag, is a broken
// invariant here: the file systems check first.
TEST(AclMode, MalformedListPanics)
{
	struct { struct acl a; const char *message; } rows[] = {
	    {make({{ACL_GROUP_OBJ, U, 5}, {ACL_OTHER, U, 4}}), "missing base ae_tags"},
	    {make({{ACL_USER_OBJ, U, 7}, {ACL_OTHER, U, 4}}), "missing base ae_tags"},
	    {make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5}}), "missing base ae_tags"},
	    {make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5}, {ACL_MASK, U, 5}}),
	     "missing base ae_tags"},
	    {make({}), "missing base ae_tags"},
	    {make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5}, {0x40, U, 0}, {ACL_OTHER, U, 4}}),
	     "bad ae_tag"},
	};
	for (auto &r : rows) {
		std::string what;
		try {
			acl_posix1e_acl_to_mode(&r.a);
		} catch (const fake::Panic &p) {
			what = p.what();
		}
		EXPECT_NE(what.find(std::string("acl_posix1e_acl_to_mode: ") + r.message),
			  std::string::npos)
		    << what;
	}
}

// Credentials the check only reads: no references are taken.
class AclAccess : public ::testing::Test {
protected:
	struct ucred *cred(uid_t uid, std::initializer_list<gid_t> groups)
	{
		struct ucred *c = &creds[n++];
		memset(c, 0, sizeof(*c));
		c->cr_uid = c->cr_ruid = c->cr_svuid = uid;
		for (gid_t g : groups)
			c->cr_groups[c->cr_ngroups++] = g;
		return c;
	}
	struct ucred creds[16];
	int n = 0;
};

TEST_F(AclAccess, CredentialsTimesAclsTimesRequests)
{
	const uid_t owner = 100;
	const gid_t fgroup = 50;
	// Owner rw-, user 200 rwx, group rw-, group 60 r--, group 70 -w-, mask r-x, other rwx.
	struct acl full = make({{ACL_USER_OBJ, U, 6}, {ACL_USER, 200, 7}, {ACL_GROUP_OBJ, U, 6},
				{ACL_GROUP, 60, 4}, {ACL_GROUP, 70, 2}, {ACL_MASK, U, 5},
				{ACL_OTHER, U, 7}});
	// The three base entries only: owner r--, group -w-, other --x.
	struct acl base = make({{ACL_USER_OBJ, U, 4}, {ACL_GROUP_OBJ, U, 2}, {ACL_OTHER, U, 1}});
	// Two groups that each grant half and no mask.
	struct acl halves = make({{ACL_USER_OBJ, U, 0}, {ACL_GROUP_OBJ, U, 0}, {ACL_GROUP, 60, 4},
				  {ACL_GROUP, 70, 2}, {ACL_MASK, U, 7}, {ACL_OTHER, U, 7}});
	struct ucred *own = cred(owner, {1}), *u200 = cred(200, {50, 60}),
		     *ingroup = cred(300, {50}), *g60 = cred(301, {1, 60}),
		     *g6070 = cred(302, {1, 60, 70}), *stranger = cred(303, {1}),
		     *root = cred(0, {0});
	const int R = VREAD, W = VWRITE, X = VEXEC, A = VADMIN, AP = VAPPEND;
	struct { struct acl *acl; struct ucred *c; int req; int want; int priv; } rows[] = {
	    {&full, own, R | W, 0, 0},            // owner entry
	    {&full, own, X, EACCES, 0},           // ... decides alone, other is not asked
	    {&full, own, A, 0, 0},                // the owner always administers
	    {&full, own, W | AP, 0, 0},           // write grants append
	    {&full, u200, R | X, 0, 0},           // named user, masked to r-x
	    {&full, u200, W, EACCES, 0},          // the mask takes write away
	    {&full, u200, A, EPERM, 0},           // administer refused: EPERM
	    {&full, ingroup, R, 0, 0},            // owning group rw- & mask r-x
	    {&full, ingroup, W, EACCES, 0},
	    {&full, g60, R, 0, 0},
	    {&full, g60, X, EACCES, 0},           // a group matched: other is not asked
	    {&full, g6070, W, EACCES, 0},         // group 70's write is masked away
	    {&full, stranger, R | W | X, 0, 0},   // other, not masked
	    {&full, root, R | W | X | A, 0, 1},   // privilege
	    {&full, root, X, 0, 0},             // other grants it: no privilege used
	    {&base, own, R, 0, 0},
	    {&base, own, W, EACCES, 0},
	    {&base, ingroup, W, 0, 0},            // no mask: the group entry as it is
	    {&base, ingroup, R, EACCES, 0},
	    {&base, stranger, X, 0, 0},
	    {&base, stranger, R, EACCES, 0},
	    {&base, root, W, 0, 1},
	    {&halves, g6070, R, 0, 0},
	    {&halves, g6070, W, 0, 0},
	    {&halves, g6070, R | W, EACCES, 0},   // no single entry covers both
	    {&halves, g60, W, EACCES, 0},
	    {&halves, own, R, EACCES, 0},         // owner ---
	    {&halves, own, A, 0, 0},
	    {&halves, root, R | W, 0, 0},
	    {&halves, root, R | A, 0, 1},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int used = 7;
		int r = vaccess_acl_posix1e(VREG, owner, fgroup, rows[i].acl, rows[i].req, rows[i].c,
					    &used);
		EXPECT_EQ(r, rows[i].want) << "row " << i;
		if (r == 0) {
			EXPECT_EQ(used, rows[i].priv) << "row " << i;
		}
		EXPECT_EQ(vaccess_acl_posix1e(VREG, owner, fgroup, rows[i].acl, rows[i].req,
					      rows[i].c, nullptr),
			  rows[i].want)
		    << "row " << i;
	}
}

// Privilege stands in for each right the entries deny, a group entry's
// partial grant included; entries may come in any order, and those past
// the count are not there.
TEST_F(AclAccess, PrivilegeOrderAndCount)
{
	const uid_t owner = 100;
	const gid_t fgroup = 50;
	struct acl none = make({{ACL_USER_OBJ, U, 0}, {ACL_GROUP_OBJ, U, 0}, {ACL_OTHER, U, 0}});
	// Named entries first: user 200 r--, group 60 r--, mask rwx.
	struct acl named_first = make({{ACL_USER, 200, 4}, {ACL_GROUP, 60, 4}, {ACL_USER_OBJ, U, 0},
				       {ACL_GROUP_OBJ, U, 0}, {ACL_MASK, U, 7}, {ACL_OTHER, U, 0}});
	// The base entries only, then entries past the count that would grant.
	struct acl past = make({{ACL_USER_OBJ, U, 0}, {ACL_GROUP_OBJ, U, 0}, {ACL_OTHER, U, 0},
				{ACL_USER, 200, 7}, {ACL_GROUP, 60, 7}, {ACL_MASK, U, 7}});
	past.acl_count = 3;
	struct acl past_group = make({{ACL_USER_OBJ, U, 0}, {ACL_GROUP_OBJ, U, 0}, {ACL_OTHER, U, 0},
				      {ACL_GROUP, 60, 7}, {ACL_MASK, U, 7}});
	past_group.acl_count = 3;
	struct acl group_first = make({{ACL_GROUP, 60, 4}, {ACL_USER_OBJ, U, 0}, {ACL_GROUP_OBJ, U, 0},
				       {ACL_MASK, U, 7}, {ACL_OTHER, U, 0}});
	struct acl past_other = make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 7}, {ACL_OTHER, U, 7}});
	past_other.acl_count = 2;
	struct acl negative = make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 7}, {ACL_OTHER, U, 7}});
	negative.acl_count = -1;
	struct ucred *root = cred(0, {0}), *root60 = cred(0, {60}), *u200 = cred(200, {1}),
		     *g60 = cred(301, {60}), *stranger = cred(303, {1}), *own = cred(owner, {1});
	const int R = VREAD, W = VWRITE, X = VEXEC, A = VADMIN, AP = VAPPEND;
	struct { const char *what; struct acl *acl; struct ucred *c; int req; int want; int priv; } rows[] = {
	    {"root execute by privilege", &none, root, X, 0, 1},
	    {"root read by privilege", &none, root, R, 0, 1},
	    {"root write by privilege", &none, root, W, 0, 1},
	    {"root append by privilege", &none, root, AP, 0, 1},
	    {"root administers by privilege", &none, root, A, 0, 1},
	    {"a stranger is refused", &none, stranger, X, EACCES, 0},
	    {"a stranger may not administer", &none, stranger, A, EPERM, 0},
	    {"root's group grants read", &named_first, root60, R, 0, 0},
	    {"root's group and privilege", &named_first, root60, R | W, 0, 1},
	    {"named user first", &named_first, u200, R, 0, 0},
	    {"named user first, no fallback", &named_first, u200, W, EACCES, 0},
	    {"named group first", &named_first, g60, R, 0, 0},
	    {"named group first, refused", &named_first, g60, W, EACCES, 0},
	    {"no user past the count", &past, u200, R, EACCES, 0},
	    {"no group past the count", &past, g60, R, EACCES, 0},
	    {"no group just past the count", &past_group, g60, R, EACCES, 0},
	    {"a group entry first", &group_first, g60, R, 0, 0},
	    {"a group entry first, refused", &group_first, g60, W, EACCES, 0},
	    {"a group entry first and privilege", &group_first, root60, R | W, 0, 1},
	    {"no other past the count", &past_other, stranger, R, EPERM, 0},
	    {"the owner before the missing other", &past_other, own, R, 0, 0},
	    {"a negative count is empty", &negative, own, R, EPERM, 0},
	};
	for (auto &r : rows) {
		int used = 7;
		EXPECT_EQ(vaccess_acl_posix1e(VREG, owner, fgroup, r.acl, r.req, r.c, &used), r.want)
		    << r.what;
		if (r.want == 0) {
			EXPECT_EQ(used, r.priv) << r.what;
		}
	}
}

TEST_F(AclAccess, WithoutOtherEntryRefused)
{
	struct acl a = make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 7}});
	struct ucred *c = cred(5, {1});
	EXPECT_EQ(vaccess_acl_posix1e(VREG, 100, 50, &a, VREAD, c, nullptr), EPERM);
	struct acl empty = make({});
	EXPECT_EQ(vaccess_acl_posix1e(VREG, 100, 50, &empty, VREAD, c, nullptr), EPERM);
	// The owner is judged before the walk reaches the missing entry.
	EXPECT_EQ(vaccess_acl_posix1e(VREG, 5, 50, &a, VREAD, c, nullptr), 0);
}

} // namespace
