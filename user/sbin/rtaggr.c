// Flow aggregator and services-card requests of the routing daemons.

#include "rtaggr.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "rtcfg_util.h"

// Turns "aggr" and "asp" script lines into requests in a fixed byte layout, sends them on a
// routing socket and checks what a read brings back. A second part keeps the latest copy of each
// replicated object and, when an aggregator instance arrives, compares those copies with what the
// kernel holds. Both parts build in req and read into ans, so one exchange must be finished with
// before the next begins, and the code cannot be shared between threads. Test contents come from
// pattern(), which lets a read be checked without remembering what was written.
static uint8_t req[4096];
static uint8_t ans[RC_MSG_MAX];
// Raised before each use, so the first request carries 0x40001. rtcfg counts its own requests on
// the same socket from 1, which keeps the two ranges well apart.
static uint32_t aggr_seq = 0x40000;

static void put32(uint8_t *b, uint32_t off, uint32_t v)
{
	memcpy(b + off, &v, 4);
}
static void put16(uint8_t *b, uint32_t off, uint16_t v)
{
	memcpy(b + off, &v, 2);
}
static uint32_t get32(const uint8_t *b, uint32_t off)
{
	uint32_t v;
	memcpy(&v, b + off, 4);
	return v;
}

// A request's header over a zeroed fixed part; its sequence number.
static uint32_t start(int version, int type, int op, uint32_t fixed)
{
	// Only the fixed part is cleared; bytes after it may be left from an earlier request, so
	// whatever is appended must write its own padding.
	memset(req, 0, fixed);
	req[4] = (uint8_t)version;
	req[5] = (uint8_t)type;
	req[6] = (uint8_t)op;
	put32(req, 8, fixed);
	put32(req, 12, ++aggr_seq);
	put16(req, 20, (uint16_t)fixed);
	return aggr_seq;
}

// A name after what the request holds: characters, NUL, zeros to 4.
static uint32_t name_at(uint32_t off, const char *s)
{
	// The NUL counts before rounding: "x" takes 2 bytes and fills 4, "abcd" takes 5 and fills 8.
	// The result is where the next part starts, so calls can be nested.
	size_t n = strlen(s) + 1, p = (n + 3) & ~(size_t)3;
	memset(req + off, 0, p);
	memcpy(req + off, s, n);
	return off + (uint32_t)p;
}

// Writes the request of len bytes; with want, reads its answer into ans.
// 0, the errno, or -1 when no answer came.
static int exchange(int s, uint32_t len, int want, int *got)
{
	// start() stored the fixed length here; the total is known only now. Offset 20 keeps the fixed
	// length.
	put32(req, 8, len);
	errno = 0;
	if (write(s, req, len) != (ssize_t)len)
		return errno != 0 ? errno : EIO;
	if (!want)
		return 0;
	// Other messages may arrive first, so up to 64 are read and those whose type or sequence
	// number differ are dropped. The size test comes first because the header must be present
	// before its fields are compared.
	for (int tries = 0; tries < 64; tries++) {
		int n = rc_recv(s, ans, sizeof(ans), 5000);
		if (n <= 0)
			return -1;
		if (n >= 24 && ans[5] == req[5] && get32(ans, 12) == get32(req, 12)) {
			*got = n;
			return 0;
		}
	}
	return -1;
}

// An unknown word gives 0. The reads are 4 and 5, which is why callers test op >= 4.
static int op_of(const char *w)
{
	return strcmp(w, "add") == 0 ? 1 : strcmp(w, "change") == 0 ? 2
	       : strcmp(w, "delete") == 0 ? 3 : strcmp(w, "get") == 0 ? 4
	       : strcmp(w, "next") == 0 ? 5 : 0;
}

// The sum is cut to 8 bits: i = 20 with salt 3 gives 263, stored as 7. Builder and checker must
// use the same salt.
static uint8_t pattern(uint32_t i, uint32_t salt)
{
	return (uint8_t)(i * 13 + salt);
}

// The request of an "aggr" line in req; its length, 0 when unreadable.
// *want: the kernel answers with the object.
static uint32_t aggr_build(char **w, int n, int op, int *want, uint32_t *salt)
{
	const char *k = w[2];
	*want = op >= 4;
	if (strcmp(k, "hist") == 0 && n >= 5) {
		start(101, 73, op, 44);
		uint32_t id = (uint32_t)atoi(w[3]), nb = n >= 7 && strcmp(w[5], "buckets") == 0
							      ? (uint32_t)atoi(w[6]) : 0;
		put32(req, 32, id);
		put32(req, 36, 0x100 + id);
		req[40] = (uint8_t)(strlen(w[4]) + 1);
		// The size in bytes, not the number of buckets: 3 buckets store 24. aggr_check reads it
		// back as a byte count.
		req[41] = (uint8_t)(8 * nb);
		uint32_t off = name_at(44, w[4]);
		for (uint32_t i = 0; i < 8 * nb; i++)
			req[off + i] = pattern(i, id);
		*salt = id;
		return off + 8 * nb;
	}
	if (strcmp(k, "inst") == 0 && n >= 7) {
		// Adds and changes of instances and filters go out as ops 8 and 9, the "with reply" forms,
		// so *want is set again from the translated op. The caller's own op stays 1 or 2.
		int o = op == 1 ? 8 : op == 2 ? 9 : op;
		start(101, 74, o, 848);
		*want = o >= 4;
		put32(req, 32, (uint32_t)atoi(w[3]));
		put16(req, 40, 0x1111);
		put16(req, 42, 0x2222);
		put32(req, 828, n >= 8 ? (uint32_t)atoi(w[7]) : 2);
		req[832] = 3, req[833] = 4;
		put32(req, 836, (uint32_t)strlen(w[4]) + 1);
		put32(req, 840, (uint32_t)strlen(w[5]) + 1);
		put32(req, 844, (uint32_t)strlen(w[6]) + 1);
		// The three names follow each other, each padded to 4, while the lengths at 836 to 844 are
		// unpadded. "ab", "cde" and "f" store 3, 4 and 2 and end at 848 + 4 + 4 + 4 = 860.
		return name_at(name_at(name_at(848, w[4]), w[5]), w[6]);
	}
	if (strcmp(k, "filter") == 0 && n >= 5) {
		int o = op == 1 ? 8 : op == 2 ? 9 : op;
		start(101, 75, o, 44);
		*want = o >= 4;
		put32(req, 32, (uint32_t)atoi(w[3]));
		put32(req, 36, (uint32_t)strlen(w[4]) + 1);
		return name_at(44, w[4]);
	}
	if (strcmp(k, "fast") == 0 && n >= 4) {
		start(101, 76, op, 36);
		uint32_t cnt = (uint32_t)atoi(w[3]);
		// At most 40 entries of 16 bytes, 676 bytes with the fixed part; a larger count makes the
		// line unreadable.
		if (cnt > 40)
			return 0;
		put32(req, 32, cnt);
		for (uint32_t i = 0; i < 16 * cnt; i++)
			req[36 + i] = pattern(i, 76);
		*salt = cnt;
		return 36 + 16 * cnt;
	}
	if (strcmp(k, "cfg") == 0 && n >= 5) {
		start(101, 77, op, 48);
		put32(req, 32, (uint32_t)atoi(w[3]));
		put32(req, 36, 0x77);
		put32(req, 40, 0x88);
		put32(req, 44, (uint32_t)strlen(w[4]) + 1);
		return name_at(48, w[4]);
	}
	if (strcmp(k, "stats") == 0 && n >= 4 && (op == 4 || op == 5)) {
		start(99, 78, op, 44);
		*want = 0;
		put32(req, 24, 1);
		char *end;
		unsigned long ix = strtoul(w[3], &end, 0);
		// A word that is a number to its last character is sent as an index, base 0 also taking
		// forms such as 0x10. Anything else is sent as a name.
		if (*end == 0)
			return put32(req, 28, (uint32_t)ix), 44;
		put32(req, 32, (uint32_t)strlen(w[3]) + 1);
		return name_at(44, w[3]);
	}
	return 0;
}

// What a read answer says, and whether it is what the line expects.
static int aggr_check(char **w, int n, int got, char *what, size_t size)
{
	int type = ans[5], bad = 0;
	const char *nm = "";
	uint32_t key = get32(ans, 32);
	if (type == 73 && got > 44)
		nm = (const char *)ans + 44;
	else if (type == 74)
		nm = (const char *)ans + 848;
	else if (type == 75)
		nm = (const char *)ans + 44;
	else if (type == 77)
		nm = (const char *)ans + 48;
	if (type == 76) {
		uint32_t cnt = get32(ans, 32);
		for (uint32_t i = 0; i < 16 * cnt && !bad; i++)
			bad = ans[36 + i] != pattern(i, 76);
		snprintf(what, size, "%d bytes, %u entries", got, cnt);
		return bad;
	}
	if (type == 73) {
		// The buckets start after the padded name: a stored name length of 6 puts them at 44 + 8 =
		// 52. Their salt is the index in the answer, so an object reached by "next" can be checked
		// too.
		uint32_t nb = ans[41], off = 44 + ((ans[40] + 3u) & ~3u);
		for (uint32_t i = 0; i < nb && !bad; i++)
			bad = ans[off + i] != pattern(i, key);
	}
	// Names are compared for a get only; a "next" returns an object the line did not name.
	if (n > 4 && ans[6] == 4 && strcmp(nm, w[4]) != 0)
		bad = 1;
	snprintf(what, size, "%d bytes, index %u, name %s", got, key, nm);
	return bad;
}

static int aggr_line(int s, char **w, int n, int lineno, int quiet)
{
	int op = op_of(w[0]), want = 0;
	uint32_t salt = 0;
	uint32_t len = op != 0 && n >= 3 ? aggr_build(w, n, op, &want, &salt) : 0;
	if (len == 0) {
		printf("rtcfg: line %d: cannot read the aggr line\n", lineno);
		return 2;
	}
	char verb[160];
	snprintf(verb, sizeof(verb), "%s aggr %s", w[0], w[2]);
	int got = 0, error = exchange(s, len, want, &got);
	// Statistics lines print their errno, zero or not, and count as success, so they do not affect
	// the script's exit status.
	if (req[5] == 78) {
		printf("rtcfg: %s %s: error %d\n", verb, w[3], error);
		return 0;
	}
	if (error != 0) {
		printf("rtcfg: %s: error %d (%s)\n", verb, error, error < 0 ? "no answer" : strerror(error));
		return 1;
	}
	if (!want) {
		if (!quiet)
			printf("rtcfg: %s: ok\n", verb);
		return 0;
	}
	// Tests the op actually sent, since aggr_build may have turned 1 or 2 into 8 or 9. Such an
	// answer is used only for its index.
	if (req[6] == 8 || req[6] == 9) {
		printf("rtcfg: %s: ok (index %u)\n", verb, get32(ans, 32));
		return 0;
	}
	char what[400];
	int bad = aggr_check(w, n, got, what, sizeof(what));
	printf("rtcfg: %s: ok (%s%s)\n", verb, what, bad ? ", differs" : "");
	return bad;
}

// --- Services-card blobs ----------------------------------------------------------------

static uint8_t *blob_buf;
static uint32_t blob_cap;

// The buffer only grows, and growing discards its contents, so callers fill it after this call. A
// failed malloc sets the capacity to 0, so the next request for any bytes tries again.
static uint8_t *blob_room(uint32_t n)
{
	if (n > blob_cap) {
		free(blob_buf);
		blob_buf = malloc(n ? n : 1);
		blob_cap = blob_buf != NULL ? n : 0;
	}
	return blob_buf;
}

//   OP asp K1 K2 [blob N] [buffer M] [fault]
static int asp_line(int s, char **w, int n, int lineno, int quiet)
{
	int op = op_of(w[0]);
	if (op == 0 || n < 4) {
		printf("rtcfg: line %d: cannot read the asp line\n", lineno);
		return 2;
	}
	uint32_t k1 = (uint32_t)atoi(w[2]), k2 = (uint32_t)atoi(w[3]), blen = 0, bufsz = 0;
	int fault = 0, has_buf = 0;
	for (int i = 4; i < n; i++) {
		if (strcmp(w[i], "blob") == 0 && i + 1 < n)
			blen = (uint32_t)atoi(w[++i]);
		else if (strcmp(w[i], "buffer") == 0 && i + 1 < n)
			bufsz = (uint32_t)atoi(w[++i]), has_buf = 1;
		else if (strcmp(w[i], "fault") == 0)
			fault = 1;
		else {
			printf("rtcfg: line %d: cannot read the asp line\n", lineno);
			return 2;
		}
	}
	// Without "buffer", a read offers exactly the size the line expects.
	if (!has_buf)
		bufsz = blen;
	uint32_t salt = k1 * 7 + k2;
	uint32_t room = op >= 4 ? bufsz : blen;
	uint8_t *b = blob_room(room);
	if (b == NULL) {
		printf("rtcfg: line %d: no memory for the blob\n", lineno);
		return 2;
	}
	// A read fills the buffer with a marker so that bytes the kernel did not write can be
	// recognized afterwards; a write fills it with the pattern.
	if (op >= 4)
		memset(b, 0xee, room);
	else
		for (uint32_t i = 0; i < blen; i++)
			b[i] = pattern(i, salt);
	start(102, 53, op, 44);
	put32(req, 24, room);
	// The message carries the blob's address, not its bytes, so the buffer must stay in place
	// until the exchange ends. With "fault", address 16 is sent instead.
	put32(req, 28, fault ? 16 : (uint32_t)(uintptr_t)b);
	put16(req, 36, (uint16_t)(0x100 + k1));
	put16(req, 38, (uint16_t)k1);
	put16(req, 40, (uint16_t)k2);
	put16(req, 42, (uint16_t)(0x200 + k2));
	char verb[160];
	snprintf(verb, sizeof(verb), "%s asp %u %u", w[0], k1, k2);
	int got = 0, error = exchange(s, 44, op >= 4, &got);
	if (error != 0) {
		printf("rtcfg: %s: error %d (%s)\n", verb, error, error < 0 ? "no answer" : strerror(error));
		return 1;
	}
	if (op < 4) {
		if (!quiet)
			printf("rtcfg: %s: ok\n", verb);
		return 0;
	}
	uint32_t have = get32(ans, 24), rk1 = ans[38] | ans[39] << 8, rk2 = ans[40] | ans[41] << 8;
	// A get must return the blob size the line names; a "next" may reach another blob, so its size
	// is only reported.
	int bad = got != 44 || (op == 4 && have != blen);
	// Salted from the keys in the answer, which a "next" may have moved on. Keys 3 and 2 give 23.
	uint32_t rsalt = rk1 * 7 + rk2;
	for (uint32_t i = 0; i < have && !bad; i++)
		bad = b[i] != pattern(i, rsalt);
	// Everything past the reported length must still hold the marker, which shows that no more was
	// written than reported.
	for (uint32_t i = have; i < room && !bad; i++)
		bad = b[i] != 0xee;
	printf("rtcfg: %s: ok (key %u %u, blob %u bytes%s)\n", verb, rk1, rk2, have,
	       bad ? ", differs" : ", same");
	return bad;
}

int rc_aggr_line(int s, char **w, int n, int lineno, int quiet)
{
	if (n >= 2 && strcmp(w[1], "asp") == 0)
		return asp_line(s, w, n, lineno, quiet);
	return aggr_line(s, w, n, lineno, quiet);
}

// --- The mirror -------------------------------------------------------------------------

struct mirrored {
	uint8_t type;
	uint32_t key;
	int len;
	uint8_t *bytes;
};
#define MIRROR_MAX 512
// The first nmirror entries are in use, in no order, with one entry per type and key. Each entry
// owns its bytes.
static struct mirrored mirror[MIRROR_MAX];
static int nmirror;

int rc_aggr_type(int type)
{
	return type == 58 || type == 60 || (type >= 73 && type <= 77);
}

int rc_aggr_count(void)
{
	return nmirror;
}

static struct mirrored *find(int type, uint32_t key)
{
	for (int i = 0; i < nmirror; i++)
		if (mirror[i].type == type && mirror[i].key == key)
			return &mirror[i];
	return NULL;
}

// An object's key: the body word at 32 (the fast filter has none).
static uint32_t key_of(const uint8_t *m, int n)
{
	return m[5] == 76 || n < 36 ? 0 : get32(m, 32);
}

static const char *kind(int type)
{
	switch (type) {
	case 58: return "collector set";
	case 60: return "fspec table";
	case 73: return "histogram";
	case 75: return "filter";
	case 76: return "fast filter";
	case 77: return "configuration";
	default: return "object";
	}
}

// The kernel's object matches what is mirrored (bytes from 32 on).
static int is_current(int type, uint32_t key, int got)
{
	struct mirrored *o = find(type, key);
	// Bytes before 32 belong to the message, such as its sequence number, and are not compared.
	// The length test must come first: a mirrored length is at least 36, or 0 when its copy
	// failed, and got is at least 24, so equal lengths rule out a null copy and a negative size.
	return o != NULL && o->len == got && memcmp(o->bytes + 32, ans + 32, (size_t)got - 32) == 0;
}

static int check_one(int q, int version, int type, int op, uint32_t fixed, uint32_t key,
		     uint32_t inst)
{
	start(version, type, op, fixed);
	uint32_t len = fixed;
	if (type != 76)
		put32(req, 32, key);
	if (type == 73) {
		req[40] = 2;   // a histogram request always names one
		len = name_at(44, "x");
	}
	int got = 0;
	if (exchange(q, len, 1, &got) != 0)
		return 0;   // the kernel has none
	if (type == 73 && got == 44)
		return 0;   // an absent histogram
	// The index is taken from the answer, so the lookup and the printed line name the object the
	// kernel returned.
	uint32_t k = type == 76 ? 0 : get32(ans, 32);
	if (is_current(type, k, got))
		return 0;
	printf("rtmirror: order: aggregator instance %u before %s %u\n", inst, kind(type), k);
	return 1;
}

// What an instance depends on, as the kernel holds it now.
static int check_instance(int q, uint32_t inst)
{
	int faults = 0;
	faults += check_one(q, 101, 58, 4, 1984, 2, inst);
	faults += check_one(q, 100, 60, 4, 40, 2, inst);
	faults += check_one(q, 101, 75, 4, 44, 0, inst);
	faults += check_one(q, 101, 76, 4, 36, 0, inst);
	faults += check_one(q, 101, 73, 4, 44, 0, inst);
	faults += check_one(q, 101, 73, 4, 44, 1, inst);
	faults += check_one(q, 101, 77, 4, 48, 0, inst);
	// Every configuration, in index order.
	uint32_t at = 0;
	// Each answer's index is the starting point of the next request, and the walk ends at the
	// first failed exchange. The guard bounds it should the kernel keep answering.
	for (int guard = 0; guard < 4096; guard++) {
		start(101, 77, 5, 48);
		put32(req, 32, at);
		int got = 0;
		if (exchange(q, 48, 1, &got) != 0)
			break;
		at = get32(ans, 32);
		if (!is_current(77, at, got)) {
			printf("rtmirror: order: aggregator instance %u before %s %u\n", inst,
			       kind(77), at);
			faults++;
		}
	}
	return faults;
}

// Queries go over q, which must not be the socket the replicated messages come from: exchange()
// drops whatever is not its answer.
int rc_aggr_apply(int q, const uint8_t *m, int n, int verbose)
{
	if (n < 36)
		return 0;
	int type = m[5], op = m[6];
	if (type == 58 && n >= 1984 && get32(m, 1980) != 0)
		return 0;   // the commit marker
	uint32_t key = key_of(m, n);
	if (verbose)
		printf("rtmirror: op %d aggr type %d key %u (%d bytes)\n", op, type, key, n);
	struct mirrored *o = find(type, key);
	if (op == 3) {
		if (o != NULL) {
			free(o->bytes);
			*o = mirror[--nmirror];
		}
		return 0;
	}
	if (o == NULL) {
		// With 512 objects held, a new one is not stored, and a new instance is not checked
		// either.
		if (nmirror == MIRROR_MAX)
			return 0;
		o = &mirror[nmirror++];
		o->type = (uint8_t)type;
		o->key = key;
		o->bytes = NULL;
	}
	// A later message replaces the whole copy. For a new entry bytes is null, which free()
	// accepts.
	free(o->bytes);
	o->bytes = malloc((size_t)n);
	o->len = o->bytes != NULL ? n : 0;
	if (o->bytes != NULL)
		memcpy(o->bytes, m, (size_t)n);
	return type == 74 ? check_instance(q, key) : 0;
}
