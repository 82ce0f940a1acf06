// The network tools' reads of the kernel (see netsrc.h).

#include "netsrc.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "rtcfg_util.h"

// Reads kernel state through sysctl and a statistics socket, and turns it into unit names,
// addresses and counters. Both sysctl readers ask for the size first, then fetch into a larger
// buffer, growing it when the kernel answers ENOMEM. ns_dump walks the fetched messages and hands
// the decoded ones to a callback, and the unit and address tables are filled that way. ns_unit_for
// loads its static tables on its first call and keeps them, so later changes in the kernel go
// unseen.
void *ns_sysctl(const char *name, size_t *len)
{
	size_t n = 0;
	if (sysctlbyname(name, NULL, &n, NULL, 0) != 0)
		return NULL;
	// It may grow between the two calls.
	for (int tries = 0; tries < 4; tries++) {
		// A reported size of 1000 gives a cap of 1506; after an ENOMEM the next round starts from
		// 3012. The extra byte allocated leaves room for the NUL even when the value fills cap.
		size_t cap = n + n / 4 + 256;
		char *buf = malloc(cap + 1);
		if (buf == NULL) {
			errno = ENOMEM;
			return NULL;
		}
		n = cap;
		if (sysctlbyname(name, buf, &n, NULL, 0) == 0) {
			buf[n] = '\0';
			*len = n;
			return buf;
		}
		free(buf);
		if (errno != ENOMEM)
			return NULL;
		n = cap * 2;
	}
	return NULL;
}

int ns_dump(const int *comp, int n, ns_each fn, void *arg)
{
	int mib[CTL_MAXNAME];
	size_t ml = CTL_MAXNAME;
	if (sysctlnametomib("net.routetable", mib, &ml) != 0)
		return errno;
	for (int i = 0; i < n; i++)
		mib[ml + (size_t)i] = comp[i];
	u_int namelen = (u_int)(ml + (size_t)n);
	size_t len = 0;
	if (sysctl(mib, namelen, NULL, &len, NULL, 0) != 0)
		return errno;
	uint8_t *buf = NULL;
	for (int tries = 0; tries < 4; tries++) {
		size_t cap = len + len / 4 + 4096;
		free(buf);
		if ((buf = malloc(cap)) == NULL)
			return ENOMEM;
		len = cap;
		if (sysctl(mib, namelen, buf, &len, NULL, 0) == 0)
			break;
		if (errno != ENOMEM) {
			int e = errno;
			free(buf);
			return e;
		}
		len = cap * 2;
		// Without this exit the loop would end with len at twice the size of a freed buffer, and
		// the walk below would read it.
		if (tries == 3) {
			free(buf);
			return ENOMEM;
		}
	}
	// Each message: a 12-byte envelope head (magic, body length, type),
	// then the body.
	for (size_t off = 0; off + 12 <= len;) {
		uint32_t blen;
		memcpy(&blen, buf + off + 4, 4);
		// Subtracting cannot wrap, as the loop condition keeps off + 12 within len. With len 100,
		// off 60 and blen 30, only 28 bytes remain, so the cut message ends the walk.
		if (len - off - 12 < blen)
			break;
		struct rc_obj o;
		// A message that fails to decode is skipped. The object lives only for this call, so fn
		// must copy what it keeps.
		if (rc_decode(buf + off, 12 + blen, &o) == 0)
			fn(arg, &o);
		off += 12 + blen;
	}
	free(buf);
	return 0;
}

struct units {
	struct ns_unit *u;
	int n, max;
};

// Units beyond max are dropped silently, so the count never passes the array.
static void take_unit(void *arg, const struct rc_obj *o)
{
	struct units *w = arg;
	if (o->type != RC_UNIT || w->n >= w->max)
		return;
	w->u[w->n].ifl_index = o->ifl_index;
	snprintf(w->u[w->n].name, sizeof(w->u[0].name), "%s.%u", o->dev, (unsigned)o->unit);
	w->n++;
}

int ns_units(struct ns_unit *u, int max)
{
	struct units w = {u, 0, max};
	int comp[] = {0, 0, 3, 0x2};
	int e = ns_dump(comp, 4, take_unit, &w);
	return e != 0 ? -e : w.n;
}

const char *ns_unit_name(const struct ns_unit *u, int n, uint32_t index)
{
	for (int i = 0; i < n; i++)
		if (u[i].ifl_index == index)
			return u[i].name;
	return NULL;
}

static struct ns_unit known_units[NS_MAX_UNITS];
// Negative until the first lookup. A failed read is stored as 0, so it is not retried.
static int nknown = -1;
static struct {
	uint32_t ifl_index;
	uint8_t addr[4];
	int plen;
} addrs[NS_MAX_UNITS];
static int naddrs;

static void take_addr(void *arg, const struct rc_obj *o)
{
	(void)arg;
	if (o->type != RC_ADDRESS || o->af != 2 || o->addrlen != 4 || naddrs >= NS_MAX_UNITS)
		return;
	addrs[naddrs].ifl_index = o->ifl_index;
	memcpy(addrs[naddrs].addr, o->addr, 4);
	addrs[naddrs].plen = o->plen;
	naddrs++;
}

static uint32_t be32(const uint8_t a[4])
{
	return (uint32_t)a[0] << 24 | (uint32_t)a[1] << 16 | (uint32_t)a[2] << 8 | a[3];
}

const char *ns_unit_for(const uint8_t a[4], int plen)
{
	if (nknown < 0) {
		nknown = ns_units(known_units, NS_MAX_UNITS);
		if (nknown < 0)
			nknown = 0;
		int comp[] = {0, 2, 3, 0x8};
		ns_dump(comp, 4, take_addr, NULL);
	}
	int best = -1;
	uint32_t x = be32(a);
	for (int i = 0; i < naddrs; i++) {
		int l = addrs[i].plen;
		// Shifting 32 bits by 32 is undefined in C, hence the separate case for length 0; length
		// 24 gives 0xffffff00.
		uint32_t mask = l == 0 ? 0 : ~0u << (32 - l);
		if (l > plen || (x & mask) != (be32(addrs[i].addr) & mask))
			continue;
		if (best < 0 || l > addrs[best].plen)
			best = i;
	}
	return best < 0 ? NULL : ns_unit_name(known_units, nknown, addrs[best].ifl_index);
}

// The unit statistics request and reply (legacy form, type 16): a 24-byte
// header, the fixed part to byte 72, the device name's area, then the
// blocks whose lengths the fixed part gives (bytes 42-55).
#define IFLSM_TYPE 16
#define IFLSM_VERSION 100
#define IFLSM_HDRLEN 72
#define IFLSM_GET 4
#define IFLSM_KIND_IF 1

int ns_unit_counters(uint32_t ifl_index, struct ns_counters *c)
{
	memset(c, 0, sizeof(*c));
	int s = rc_socket();
	if (s < 0)
		return errno;
	static uint32_t seq = 0x5e000000u;
	uint8_t q[IFLSM_HDRLEN] = {0};
	uint32_t len = IFLSM_HDRLEN, myseq = ++seq;
	q[4] = IFLSM_VERSION;
	q[5] = IFLSM_TYPE;
	q[6] = IFLSM_GET;
	memcpy(q + 8, &len, 4);
	memcpy(q + 12, &myseq, 4);
	uint16_t hl = IFLSM_HDRLEN;
	memcpy(q + 20, &hl, 2);
	memcpy(q + 32, &ifl_index, 4);
	q[38] = IFLSM_KIND_IF;
	if (write(s, q, sizeof(q)) != (ssize_t)sizeof(q)) {
		int e = errno;
		close(s);
		return e;
	}
	static uint8_t r[4096];
	// Stands when receiving fails or eight messages pass without a match.
	int e = ETIMEDOUT;
	for (int tries = 0; tries < 8; tries++) {
		int n = rc_recv(s, r, sizeof(r), 2000);
		if (n < 0)
			break;
		uint32_t rseq;
		memcpy(&rseq, r + 12, 4);
		if (n < IFLSM_HDRLEN || r[5] != IFLSM_TYPE || rseq != myseq)
			continue;
		uint16_t rhl;
		memcpy(&rhl, r + 20, 2);
		uint8_t namelen = r[41], len_a = r[42];
		// The name area: the name and its NUL rounded up to 4 bytes.
		uint32_t name_area = namelen == 0 ? 0 : namelen - 1 >= 60 ? 64 : 4 * ((namelen - 1 + 4) / 4);
		// With rhl 72 and namelen 6 the name area is 8, so the counters start at 80 and the reply
		// needs at least 112 bytes.
		uint32_t at = rhl + name_area;
		if (len_a < 32 || at + 32 > (uint32_t)n) {
			e = ENOENT;
			break;
		}
		memcpy(&c->ibytes, r + at, 8);
		memcpy(&c->obytes, r + at + 8, 8);
		memcpy(&c->ipackets, r + at + 16, 8);
		memcpy(&c->opackets, r + at + 24, 8);
		e = 0;
		break;
	}
	close(s);
	return e;
}
