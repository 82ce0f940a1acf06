// An inode's extended-attribute area and a stored ACL value as they come
// from disk, under libFuzzer. The walk must stay inside the area and end
// (a zero or short record length stops it), every record it accepts must
// hold its header, name and value, a lookup of each accepted name must
// find a value inside the area, and the listing size must add up. The
// first 388 bytes also go through the checks an ACL read from disk
// passes before the mode and access rules use it; those rules must not
// panic on anything the check lets through.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "sys/acl.h"
#include "sys/errno.h"
#include "sys/ucred.h"
#include "ufs/ffs/ffs_earecord.h"

extern "C" {
int printf(const char *, ...) { return 0; }
[[noreturn]] void panic(const char *, ...) { abort(); }
int suser_cred(struct ucred *cred, int) { return cred->cr_uid == 0 ? 0 : 1; }
int groupmember(gid_t gid, struct ucred *cred)
{
	for (int i = 0; i < cred->cr_ngroups; i++)
		if (cred->cr_groups[i] == gid)
			return 1;
	return 0;
}
}

namespace {

void walk(const uint8_t *data, size_t size)
{
	u_int len = (u_int)size;
	std::vector<u_char> copy(data, data + size);
	copy.push_back(0);
	u_char *area = copy.data();
	u_int off = 0, rl, vo, vl, steps = 0;
	size_t listed = 0;
	while (ffs_ea_record(area, len, off, &rl, &vo, &vl)) {
		if (rl == 0 || off + rl > len || vo + vl > rl || vo < EA_HEADER + area[off + 6] ||
		    rl % 8 != 0)
			abort();
		listed += area[off + 6] + 1u;
		char name[256];
		memcpy(name, area + off + EA_HEADER, area[off + 6]);
		name[area[off + 6]] = 0;
		u_char *rec = nullptr, *val = nullptr;
		int found = strlen(name) == area[off + 6]
				? ffs_findextattr(area, len, area[off + 4], name, &rec, &val)
				: 0;
		if (found < 0 || (found > 0 && (val < area || val + found > area + len)))
			abort();
		off += rl;
		if (++steps > len / 8 + 1)
			abort();
	}
	if (listed > size)
		abort();
	// A record of any name length fits its own padding rules.
	u_int p1, p2;
	u_int want = ffs_ea_reclen(len % 256 + 1, len, &p1, &p2);
	if (want % 8 != 0 || p1 > 7 || p2 > 7)
		abort();
}

void stored_acl(const uint8_t *data, size_t size)
{
	if (size < sizeof(struct acl))
		return;
	struct acl acl;
	memcpy(&acl, data, sizeof(acl));
	if (acl.acl_count < 0 || acl.acl_count > ACL_MAX_ENTRIES || acl_posix1e_check(&acl) != 0)
		return;
	int mode = acl_posix1e_acl_to_mode(&acl);
	if (mode & ~0777)
		abort();
	struct acl dflt = acl;
	if (acl_posix1e_newfilemode(0107777, &dflt) != ((0107777 & 0xfe00) | mode))
		abort();
	struct ucred c;
	memset(&c, 0, sizeof(c));
	for (uid_t uid : {0u, 1u, 1001u, 0xfffffffeu}) {
		c.cr_uid = uid;
		c.cr_ngroups = 2;
		c.cr_groups[0] = uid;
		c.cr_groups[1] = 20;
		for (int req : {VREAD, VWRITE, VEXEC, VADMIN, VREAD | VWRITE | VAPPEND}) {
			int used = 0;
			int r = vaccess_acl_posix1e(VREG, 1, 20, &acl, req, &c, &used);
			if (r != 0 && r != EACCES && r != EPERM)
				abort();
			if (uid == 0 && r != 0)
				abort();   // the superuser is never refused
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 2 * 65536)
		return 0;
	walk(data, size);
	stored_acl(data, size);
	return 0;
}
