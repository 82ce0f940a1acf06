// The walk over the attribute records of an inode's area. The area comes
// from disk, so every length is checked before it is followed: a record
// shorter than its header and name, not a multiple of 8, or passing the
// end of the area ends the walk.

#include "ufs/ffs/ffs_earecord.h"
#include "sys/libkern.h"

extern "C" {

u_int ffs_ea_reclen(u_int namelen, u_int vallen, u_int *pad1, u_int *pad2)
{
	u_int p1 = (8 - (EA_HEADER + namelen) % 8) % 8;
	u_int p2 = (8 - vallen % 8) % 8;
	if (pad1 != nullptr)
		*pad1 = p1;
	if (pad2 != nullptr)
		*pad2 = p2;
	return EA_HEADER + namelen + p1 + vallen + p2;
}

int ffs_ea_record(const u_char *area, u_int len, u_int off, u_int *reclen, u_int *valoff,
		  u_int *vallen)
{
	if (off >= len || len - off < 8)
		return 0;
	uint32_t rl;
	bcopy(area + off, &rl, sizeof(rl));
	u_int n = area[off + 6], p2 = area[off + 5];
	if (rl % 8 != 0 || rl > len - off || n == 0 || p2 > 7)
		return 0;
	u_int p1 = (8 - (EA_HEADER + n) % 8) % 8;
	u_int head = EA_HEADER + n + p1;
	if (rl < head + p2)
		return 0;
	*reclen = rl;
	*valoff = head;
	*vallen = rl - head - p2;
	return 1;
}

int ffs_findextattr(u_char *ptr, u_int length, int nspace, const char *name, u_char **eap,
		    u_char **eac)
{
	u_int nlen = (u_int)strlen(name);
	u_int off = 0, rl, vo, vl;
	while (ffs_ea_record(ptr, length, off, &rl, &vo, &vl)) {
		u_char *p = ptr + off;
		if (p[4] == (u_char)nspace && p[6] == nlen && bcmp(p + EA_HEADER, name, nlen) == 0) {
			if (eap != nullptr)
				*eap = p;
			if (eac != nullptr)
				*eac = p + vo;
			return (int)vl;
		}
		off += rl;
	}
	return -1;
}

} // extern "C"
