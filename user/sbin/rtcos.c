// Class-of-service requests of the routing daemons (rtcos.h).

#include "rtcos.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rtcfg_util.h"

// Turns class-of-service words into a request, the request into message bytes, and message bytes
// back into what they name and depend on. rc_cos_parse keeps a unit as device and number, and its
// index has to be in iflidx before rc_cos_build writes the message. rc_cos_identify works on the
// same layout as the builder, so a change of offsets must be made in both. Words meant as numbers
// are range-checked, with -1 for missing, malformed or too large ones. Nothing is kept between
// calls.
static long num(const char *s, long max)
{
	long v = s != NULL ? rc_number(s) : -1;
	return v >= 0 && v <= max ? v : -1;
}

// "unit DEV UNIT" and "profiles A,B,..." after the fixed words.
static int cos_options(struct rc_cos *c, char **w, int n)
{
	for (int i = 0; i < n; i++) {
		// A unit with a missing word or bad number fails this test, matches no other option and
		// ends in the -1 below.
		if (strcmp(w[i], "unit") == 0 && i + 2 < n && num(w[i + 2], 0x7fffffff) >= 0) {
			snprintf(c->unit_dev, sizeof(c->unit_dev), "%s", w[i + 1]);
			c->unit_num = (uint32_t)num(w[i + 2], 0x7fffffff);
			c->has_unit = 1;
			i += 2;
		} else if (strcmp(w[i], "profiles") == 0 && i + 1 < n) {
			char *s = w[++i];
			// "3,0x10" gives 3 and 16, while "3,,4" is refused. The loop also stops when the array
			// is full, and any text left then fails the line instead of being dropped.
			while (*s != 0 && c->nprofiles < RC_COS_MAX_PROFILES) {
				char *end;
				unsigned long v = strtoul(s, &end, 0);
				if (end == s || v > 0xffff || (*end != ',' && *end != 0))
					return -1;
				c->profiles[c->nprofiles++] = (uint16_t)v;
				s = *end == ',' ? end + 1 : end;
			}
			if (*s != 0)
				return -1;
		} else if (strcmp(w[i], "plp") == 0 && i + 1 < n && num(w[i + 1], 255) >= 0) {
			c->plp = (uint8_t)num(w[++i], 255);
		} else {
			return -1;
		}
	}
	return 0;
}

// Reads the numbers of the kind's fixed words into the fields given.
static int fixed(char **w, int n, int want, long *out, const long *max)
{
	if (n < want)
		return -1;
	// Each position has its own limit in max; words past want are left to the caller.
	for (int i = 0; i < want; i++)
		if ((out[i] = num(w[i], max[i])) < 0)
			return -1;
	return 0;
}

int rc_cos_parse(char **w, int n, struct rc_cos *c)
{
	// Options not given must read as zero, and cos_options counts nprofiles up from here.
	memset(c, 0, sizeof(*c));
	if (n < 1)
		return -1;
	const char *k = w[0];
	w++, n--;
	long v[4];
	static const long id16 = 0xffff, cnt = RC_COS_MAX_ENTRIES;
	if (strcmp(k, "fabric") == 0) {
		const long m[] = {cnt};
		if (fixed(w, n, 1, v, m) != 0)
			return -1;
		c->type = RC_COS_FABRIC, c->count = (uint32_t)v[0];
		return cos_options(c, w + 1, n - 1);
	}
	if (strcmp(k, "class") == 0 || strcmp(k, "fragmap") == 0 || strcmp(k, "red") == 0) {
		// A class has a table type between id and count, so the count is the last word read:
		// "class 5 3 8" is id 5, type 3, count 8, and "red 7 2" is id 7, count 2.
		int cls = k[0] == 'c', frag = k[1] == 'r' && k[2] == 'a';
		const long m[] = {id16, cls ? 13 : cnt, cnt};
		int want = cls ? 3 : 2;
		if (fixed(w, n, want, v, m) != 0)
			return -1;
		c->type = cls ? RC_COS_CLASS : frag ? RC_COS_FRAGMAP : RC_COS_RED;
		c->id = (uint32_t)v[0];
		if (cls)
			c->table_type = (uint16_t)v[1];
		c->count = (uint32_t)v[want - 1];
		return cos_options(c, w + want, n - want);
	}
	if (strcmp(k, "rewrite") == 0) {
		const long m[] = {id16, 13, 2, cnt};
		if (fixed(w, n, 4, v, m) != 0)
			return -1;
		c->type = RC_COS_REWRT, c->id = (uint32_t)v[0], c->table_type = (uint16_t)v[1];
		c->proto = (uint16_t)v[2], c->count = (uint32_t)v[3];
		return cos_options(c, w + 4, n - 4);
	}
	if (strcmp(k, "policer") == 0 || strcmp(k, "shaper") == 0) {
		const long m[] = {0x7fffffff, 0x7fffffff, 0x7fffffff};
		// The device is a name, so the numbers start one word later; no options may follow.
		if (n != 4 || fixed(w + 1, n - 1, 3, v, m) != 0)
			return -1;
		c->type = k[0] == 'p' ? RC_COS_POLICER : RC_COS_SHAPER;
		snprintf(c->unit_dev, sizeof(c->unit_dev), "%s", w[0]);
		c->unit_num = (uint32_t)v[0], c->has_unit = 1;
		c->bw = (uint32_t)v[1], c->burst = (uint32_t)v[2];
		return 0;
	}
	if (strcmp(k, "policy") == 0) {
		const long m[] = {0x7fffffff, 64};
		if (fixed(w, n, 2, v, m) != 0)
			return -1;
		c->type = RC_COS_POLICY, c->id = (uint32_t)v[0], c->count = (uint32_t)v[1];
		// A policy without a unit is refused even when its other words are good.
		return cos_options(c, w + 2, n - 2) != 0 || !c->has_unit ? -1 : 0;
	}
	if (strcmp(k, "global") == 0) {
		const long m[] = {cnt};
		if (fixed(w, n, 1, v, m) != 0)
			return -1;
		c->type = RC_COS_GLOBAL, c->count = (uint32_t)v[0];
		return cos_options(c, w + 1, n - 1);
	}
	return -1;
}

int rc_cos_type(int type)
{
	return type == RC_COS_FABRIC || (type >= RC_COS_CLASS && type <= RC_COS_SHAPER) ||
	       type == RC_COS_GLOBAL || type == RC_COS_FRAGMAP || type == 31;
}

static void put16(uint8_t *b, uint32_t off, uint32_t v)
{
	// Keeps the low 16 bits, in the host's byte order; memcpy needs no alignment.
	uint16_t x = (uint16_t)v;
	memcpy(b + off, &x, 2);
}
static void put32(uint8_t *b, uint32_t off, uint32_t v)
{
	memcpy(b + off, &v, 4);
}
static uint32_t get32(const uint8_t *b, uint32_t off)
{
	uint32_t v;
	memcpy(&v, b + off, 4);
	return v;
}
static uint16_t get16(const uint8_t *b, uint32_t off)
{
	uint16_t v;
	memcpy(&v, b + off, 2);
	return v;
}

static uint32_t pad4(uint32_t n)
{
	// Rounds up to a multiple of four: 30 becomes 32, and 32 stays.
	return (n + 3) & ~3u;
}

// Entry bytes are made from the id and the entry's place, so that a read
// back can be told apart from another table's.
static void fill_entries(uint8_t *e, uint32_t bytes, uint32_t id)
{
	for (uint32_t i = 0; i < bytes; i++)
		e[i] = (uint8_t)(id * 7 + i + 1);
}

// The first switch sizes the message, the second fills it. Returns the length, or 0 with b
// untouched when the type is unknown or b is too small.
uint32_t rc_cos_build(const struct rc_cos *c, int op, uint32_t seq, uint8_t *b, uint32_t size)
{
	uint32_t fixedlen, ebytes = 0, version = 98;
	switch (c->type) {
	case RC_COS_FABRIC: fixedlen = 36, ebytes = 4 * c->count; break;
	case RC_COS_CLASS: fixedlen = 48, ebytes = 4 * c->count; break;
	// Three entries take 30 bytes, padded to 32, for a message of 84; the size stored at offset 48
	// stays 30.
	case RC_COS_REWRT: fixedlen = 52, ebytes = pad4(10 * c->count), version = 99; break;
	case RC_COS_FRAGMAP: fixedlen = 52, ebytes = 20 * c->count; break;
	case RC_COS_RED: fixedlen = 44, ebytes = pad4(2 * c->count); break;
	case RC_COS_POLICER: case RC_COS_SHAPER: fixedlen = 44; break;
	case RC_COS_POLICY: fixedlen = 152, ebytes = 56 * c->count, version = 99; break;
	// The part after the fixed 40 bytes opens with a four-byte word holding the count. Ops 3 and 4
	// send that word alone, with count 0; otherwise two entries make it 4 + 16 bytes.
	case RC_COS_GLOBAL: fixedlen = 40, ebytes = op == 3 || op == 4 ? 4 : 4 + 8 * c->count; break;
	default: return 0;
	}
	uint32_t len = fixedlen + ebytes;
	if (len > size)
		return 0;
	// Padding and fields not set below go out as zero.
	memset(b, 0, len);
	b[4] = (uint8_t)version;
	b[5] = (uint8_t)c->type;
	b[6] = (uint8_t)op;
	put32(b, 8, len);
	put32(b, 12, seq);
	put16(b, 20, fixedlen);
	uint8_t *e = b + fixedlen;
	switch (c->type) {
	case RC_COS_FABRIC:
		put16(b, 32, c->count), put16(b, 34, ebytes);
		fill_entries(e, ebytes, 0);
		break;
	case RC_COS_CLASS:
		put32(b, 32, c->iflidx), put16(b, 36, c->id), put16(b, 38, c->table_type);
		put16(b, 42, !c->has_unit), put16(b, 44, c->count), put16(b, 46, ebytes);
		fill_entries(e, ebytes, c->id);
		if (c->table_type == 5 && c->count == 1)
			put16(e, 0, c->id);   // slot 5: the value bound
		break;
	case RC_COS_REWRT:
		put32(b, 32, c->iflidx), put16(b, 36, c->id), put16(b, 38, c->table_type);
		put16(b, 40, c->proto), put16(b, 44, !c->has_unit), put16(b, 46, c->count);
		put16(b, 48, 10 * c->count);
		fill_entries(e, 10 * c->count, c->id);
		break;
	case RC_COS_FRAGMAP:
		put32(b, 32, c->iflidx), put32(b, 36, c->id), put32(b, 40, c->count);
		put32(b, 44, !c->has_unit), put32(b, 48, ebytes);
		fill_entries(e, ebytes, c->id);
		break;
	case RC_COS_RED:
		put16(b, 32, c->id), put16(b, 34, c->count), put16(b, 36, 2 * c->count);
		fill_entries(e, 2 * c->count, c->id);
		break;
	case RC_COS_POLICER:
	case RC_COS_SHAPER:
		put32(b, 32, c->iflidx), put32(b, 36, c->bw), put32(b, 40, c->burst);
		break;
	case RC_COS_POLICY:
		put32(b, 32, c->id), put32(b, 40, 0xffffffff), put32(b, 44, c->iflidx);
		put32(b, 48, 0xffffffff), put32(b, 132, c->count), put32(b, 140, ebytes);
		// Each entry names the drop profiles given, in its four pairs.
		for (uint32_t i = 0; i < c->count; i++)
			for (int p = 0; p < c->nprofiles && p < 8; p++)
				put16(e + 56 * i, 34 + 2 * p, c->profiles[p]);
		break;
	case RC_COS_GLOBAL:
		b[36] = c->plp;
		put32(b, 32, ebytes);
		put16(b, 40, op == 3 || op == 4 ? 0 : c->count);
		fill_entries(e + 4, ebytes - 4, 0);
		break;
	}
	return len;
}

int rc_cos_identify(const uint8_t *m, int len, struct rc_cos_id *id, struct rc_cos_needs *nd)
{
	memset(id, 0, sizeof(*id));
	memset(nd, 0, sizeof(*nd));
	// 0 can be a table id, so -1 stands for no table needed.
	nd->table = -1;
	if (len < 24)
		return -1;
	// The smaller of the stated and received lengths limits what is read.
	uint32_t total = get32(m, 8) < (uint32_t)len ? get32(m, 8) : (uint32_t)len;
	id->type = m[5];
	id->op = m[6];
	static const struct {
		uint8_t type;
		uint32_t min;
	} mins[] = {{32, 36}, {34, 48}, {35, 152}, {36, 44}, {37, 52}, {38, 44}, {39, 44}, {71, 52}};
	// Listed types must hold their whole fixed part; others pass on the 24 bytes checked above.
	for (unsigned i = 0; i < sizeof(mins) / sizeof(mins[0]); i++)
		if (mins[i].type == id->type && total < mins[i].min)
			return -1;
	switch (id->type) {
	case RC_COS_CLASS:
	case RC_COS_REWRT:
	case RC_COS_FRAGMAP:
		id->iflidx = get32(m, 32);
		id->id = id->type == RC_COS_FRAGMAP ? get32(m, 36) : get16(m, 36);
		// A nonzero unit index marks a binding. Index 70 with id 5 in a class of table type 3
		// needs unit 70 and table 5, and its own id becomes 0. With index 0 the message is the
		// table itself, which keeps its id and needs nothing.
		id->binding = id->iflidx != 0;
		if (!id->binding)
			break;
		id->table_type = id->type != RC_COS_FRAGMAP ? (uint8_t)get16(m, 38) : 0;
		id->proto = id->type == RC_COS_REWRT ? (uint8_t)get16(m, 40) : 0;
		nd->iflidx = id->iflidx;
		// For this table type the id field holds a bound value, not a table.
		if (!(id->type == RC_COS_CLASS && id->table_type == 5))
			nd->table = id->id;
		id->id = 0;   // a binding is the unit's slot, whatever it names
		break;
	case RC_COS_RED:
		id->id = get16(m, 32);
		break;
	case RC_COS_POLICER:
	case RC_COS_SHAPER:
		id->iflidx = nd->iflidx = get32(m, 32);
		id->binding = 1;
		break;
	case RC_COS_POLICY: {
		id->id = get32(m, 40);
		id->iflidx = get32(m, 44);
		id->extra = get32(m, 48);
		id->proto = (uint8_t)get32(m, 52);
		// Neither 0 nor 0xffffffff is taken as a unit to depend on.
		if (id->iflidx != 0 && id->iflidx != 0xffffffff)
			nd->iflidx = id->iflidx;
		uint32_t n = get32(m, 132), off = get16(m, 20);
		// Stops at the stated count or the last entry that fits in total, whichever comes first.
		// Zero slots are skipped, duplicates are kept, and at most 64 profiles are collected.
		for (uint32_t i = 0; i < n && off + 56 * (i + 1) <= total; i++)
			for (int p = 0; p < 8 && nd->nprofiles < 64; p++) {
				uint16_t v = get16(m, off + 56 * i + 34 + 2 * p);
				if (v != 0)
					nd->profiles[nd->nprofiles++] = v;
			}
		break;
	}
	default:
		break;
	}
	return 0;
}
