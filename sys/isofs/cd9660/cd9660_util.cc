// ISO 9660 names and dates: reading name characters (one byte, or a
// Joliet pair), translating names for listings, comparing a user's name
// with a disk name (versions and case), and the two date forms.

#include "sys/types.h"
#include "sys/iconv.h"
#include "sys/time.h"
#include "isofs/cd9660/iso.h"

extern "C" {

// Installed by a conversion module; none is built in.
struct kiconv_ops *cd9660_iconv;

int isochar(const u_char *isofn, const u_char *isoend, int joliet_level, u_short *c,
	    int *clen, int flags, void *handle)
{
	if (clen != nullptr)
		*clen = 1;
	if (joliet_level == 0 || isoend - isofn < 2) {
		*c = isofn[0];
		return 1;
	}
	if ((flags & CD9660_MNT_KICONV) && cd9660_iconv != nullptr) {
		const u_char *in = isofn;
		size_t inleft = 2;
		u_char outbuf[2];
		u_char *out = outbuf;
		size_t outleft = 2;
		cd9660_iconv->convert_char(handle, &in, &inleft, &out, &outleft);
		int produced = (int)(2 - outleft);
		u_short ch = 0;
		for (int i = 0; i < produced; i++)
			ch = (u_short)((ch << 8) | outbuf[i]);
		*c = ch;
		if (clen != nullptr)
			*clen = produced;
		// A module that consumed nothing must not stall the caller.
		return inleft < 2 ? (int)(2 - inleft) : 2;
	}
	*c = isofn[0] == 0 ? isofn[1] : '?';
	return 2;
}

u_short sgetrune(const char *string, size_t n, const char **result, int flags,
		 void *dhandle)
{
	if ((flags & CD9660_MNT_KICONV) && cd9660_iconv != nullptr && n > 0) {
		const u_char *in = (const u_char *)string;
		size_t inleft = n;
		u_char outbuf[2];
		u_char *out = outbuf;
		size_t outleft = 2;
		cd9660_iconv->convert_char(dhandle, &in, &inleft, &out, &outleft);
		size_t used = n - inleft;
		if (used == 0 || used > 2)
			used = 1;
		u_short c = 0;
		for (size_t i = 0; i < used; i++)
			c = (u_short)((c << 8) | (u_char)string[i]);
		if (result != nullptr)
			*result = string + used;
		return c;
	}
	if (result != nullptr)
		*result = string + 1;
	return (u_char)string[0];
}

// 0 when the user's name fn names the disk name isofn; handle converts
// disk characters to local ones, lhandle user characters to disk ones.
int isofncmp(const u_char *fn, int fnlen, const u_char *isofn, int isolen,
	     int joliet_level, int flags, void *handle, void *lhandle)
{
	const u_char *fnend = fn + fnlen;
	const u_char *isoend = isofn + isolen;
	u_short c, d;
	while (fn < fnend) {
		const char *next;
		c = sgetrune((const char *)fn, (size_t)(fnend - fn), &next, flags, lhandle);
		fn = (const u_char *)next;
		if (isofn >= isoend)
			return c;
		isofn += isochar(isofn, isoend, joliet_level, &d, nullptr, flags, handle);
		if (d == ';') {
			if (c != ';')
				return c;
			int i = 0, j = 0;
			for (; fn < fnend; fn++) {
				if (*fn < '0' || *fn > '9')
					return -1;
				i = i * 10 + (*fn - '0');
			}
			while (isofn < isoend) {
				isofn += isochar(isofn, isoend, joliet_level, &d, nullptr, flags,
						 handle);
				j = j * 10 + ((int)d - '0');
			}
			return i - j;
		}
		if (c != d) {
			if (d >= 'A' && d <= 'Z') {
				if (c == d + ('a' - 'A'))
					continue;
				if (c >= 'a' && c <= 'z')
					return c - d - ('a' - 'A');
			}
			return c - d;
		}
	}
	if (isofn < isoend) {
		isofn += isochar(isofn, isoend, joliet_level, &d, nullptr, flags, handle);
		switch (d) {
		case ';':
			return 0;
		case '.':
			if (isofn < isoend) {
				isochar(isofn, isoend, joliet_level, &d, nullptr, flags, handle);
				if (d == ';')
					return 0;
			}
			return -1;
		default:
			return -(int)d;
		}
	}
	return 0;
}

// The name a listing shows. An associated file gets "=" in front; the
// result never passes CD9660_NAME_MAX bytes, the longest a directory
// entry's 8-bit name length can say ("=" and a 255-byte name would
// make 256).
void isofntrans(const u_char *infn, int infnlen, u_char *outfn, u_short *outfnlen,
		int original, int assoc, int joliet_level, int flags, void *handle)
{
	const u_char *infnend = infn + infnlen;
	int fnidx = 0;
	u_short c, d = 0;
	if (assoc) {
		*outfn++ = '=';
		fnidx++;
	}
	while (infn < infnend) {
		int clen;
		infn += isochar(infn, infnend, joliet_level, &c, &clen, flags, handle);
		if (!original && joliet_level == 0 && c >= 'A' && c <= 'Z')
			c = (u_short)(c + ('a' - 'A'));
		else if (!original && c == ';') {
			if (d == '.') {
				fnidx--;
				outfn--;
			}
			break;
		}
		d = c;
		while (clen-- > 0) {
			if (fnidx >= CD9660_NAME_MAX)
				break;
			*outfn++ = (u_char)(c >> (clen * 8));
			fnidx++;
		}
	}
	*outfnlen = (u_short)fnidx;
}

int cd9660_chars2ui(const u_char *begin, int len)
{
	int rc = 0;
	for (; len > 0; len--, begin++)
		rc = rc * 10 + (*begin - '0');
	return rc;
}

int cd9660_tstamp_conv7(const u_char *pi, struct timespec *pu)
{
	int y = pi[0] + 1900, m = pi[1], d = pi[2];
	int hour = pi[3], minute = pi[4], sec = pi[5];
	int tz = (signed char)pi[6];
	if (y < 1970) {
		pu->tv_sec = 0;
		pu->tv_nsec = 0;
		return 0;
	}
	int days = 367 * y - 7 * (y + (m + 9) / 12) / 4 -
		   3 * ((y + (m + 9) / 12 - 1) / 100 + 1) / 4 + 275 * m / 9 + d - 719559;
	int64_t crtime = (((int64_t)days * 24 + hour) * 60 + minute) * 60 + sec;
	if (-48 <= tz && tz <= 52)
		crtime -= tz * 15 * 60;
	pu->tv_sec = (int32_t)(uint32_t)crtime;
	pu->tv_nsec = 0;
	return 1;
}

int cd9660_tstamp_conv17(const u_char *pi, struct timespec *pu)
{
	u_char buf[7];
	buf[0] = (u_char)(cd9660_chars2ui(pi, 4) - 1900);
	buf[1] = (u_char)cd9660_chars2ui(pi + 4, 2);
	buf[2] = (u_char)cd9660_chars2ui(pi + 6, 2);
	buf[3] = (u_char)cd9660_chars2ui(pi + 8, 2);
	buf[4] = (u_char)cd9660_chars2ui(pi + 10, 2);
	buf[5] = (u_char)cd9660_chars2ui(pi + 12, 2);
	buf[6] = pi[16];
	return cd9660_tstamp_conv7(buf, pu);
}

} // extern "C"
