// rtcfg: a small routing daemon. It reads a script of configuration lines
// and sends each as a request through a routing socket, waits for the
// answer, and prints the object and the errno.
//
//   rtcfg [-tlv|-idr] [-q] SCRIPT     (SCRIPT "-" is standard input)
//   rtcfg -raw FILE [NAME...]         requests made elsewhere, as records
//                                     "u16 name length, name, u32 length, bytes"
// The line grammar is RTCFG.md at the top of the tree; "rtcfg help"
// prints it (rtcfg_help.h is made from it by the build).
//
// Adds and changes are sent as "with reply" requests, so the kernel's
// answer is the object as it now stands. The exit status is 0 when every
// line got the answer it asked for, 1 when a request was refused, 2 for
// a line rtcfg could not read.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "rtcfg_parse.h"
#include "rtaggr.h"
#include "rtcos.h"
#include "rtmodfam.h"
#include "rtcfg_util.h"
#include "rtcfg_help.h"

#define OP_ADD 1
#define OP_CHANGE 2
#define OP_DELETE 3
#define OP_GET 4
#define OP_ADD_REPLY 8
#define OP_CHANGE_REPLY 9

static int use_tlv, quiet;
static uint32_t next_seq = 1;
static int sock = -1;
static uint8_t msg[RC_MSG_MAX];
// The routing socket of family 2 that owns the run's resolve routes.
static int resolve_sock = -1;
// Objects answered per kind, for the closing line.
static int done_count[RC_IFSTATE + 1];

// Writes one request; 0 or the errno of the write.
static int send_request(const uint8_t *b, uint32_t len)
{
	errno = 0;
	ssize_t n = write(sock, b, len);
	return n == (ssize_t)len ? 0 : errno != 0 ? errno : EIO;
}

// Reads the answer of the request with sequence seq: other messages
// (reports of other writers) are passed over. 0 with *o filled, or -1.
static int await_answer(uint32_t seq, struct rc_obj *o, uint8_t *raw, int *rawlen)
{
	for (int tries = 0; tries < 64; tries++) {
		int n = rc_recv(sock, msg, sizeof(msg), 5000);
		if (n <= 0)
			return -1;
		if (raw != NULL) {
			memcpy(raw, msg, (size_t)n);
			*rawlen = n;
			return 0;
		}
		if (rc_decode(msg, (uint32_t)n, o) == 0 && o->seq == seq)
			return 0;
	}
	return -1;
}

// The reason of a refusal in the operator's words where the errno alone
// does not say which word it was; else strerror's.
static void refusal_reason(const struct rc_obj *o, int op, int error, char *out, size_t size)
{
	// An add through a gateway: the table exists (else ENOPROTOOPT), so
	// no route of an attached subnet reached the gateway.
	if (error == ENOENT && o->type == RC_ROUTE && op == OP_ADD && o->has_gw) {
		int n = snprintf(out, size, "gateway %u.%u.%u.%u is on no attached subnet", o->gw[0],
				 o->gw[1], o->gw[2], o->gw[3]);
		if (o->ifl_index != 0 && n > 0 && (size_t)n < size)
			snprintf(out + n, size - (size_t)n, " of unit index %u, or that unit has no "
				 "inet family", o->ifl_index);
		return;
	}
	snprintf(out, size, "%s", strerror(error));
}

static void report(const char *verb, const struct rc_obj *o, int op, int error)
{
	// Described only when printed: -q runs print refusals alone.
	if (error == 0 && quiet)
		return;
	char what[200];
	rc_describe(o, what, sizeof(what));
	if (error == 0) {
		printf("rtcfg: %s %s: ok\n", verb, what);
	} else {
		char why[120];
		refusal_reason(o, op, error, why, sizeof(why));
		printf("rtcfg: %s %s: error %d (%s)\n", verb, what, error, why);
	}
}

// Tables named in this run, for routes that name their table.
static struct {
	char name[64];
	uint16_t id;
	uint8_t af;
} tables[64];
static int ntables;

static void remember_table(const struct rc_obj *t)
{
	if (t->name[0] == 0 || ntables == (int)(sizeof(tables) / sizeof(tables[0])))
		return;
	snprintf(tables[ntables].name, sizeof(tables[0].name), "%s", t->name);
	tables[ntables].id = t->table;
	tables[ntables++].af = t->af;
}

// Types whose adds and changes have a "with reply" form; the others are
// read back with a get after the update.
static int has_reply_ops(int type)
{
	return type != RC_TABLE && type != RC_NAME && type != RC_ADDRESS && type != RC_FAMILY &&
	       type != RC_CARD;
}

// Sends o and reads its answer into got (when want_reply); 0 or the errno,
// -1 when no answer came.
static int exchange(struct rc_obj *o, int tlv, int want_reply, struct rc_obj *got)
{
	o->seq = next_seq++;
	uint32_t len = rc_encode(o, tlv, msg, sizeof(msg));
	if (len == 0)
		return EMSGSIZE;
	int error = send_request(msg, len);
	if (error == 0 && want_reply && await_answer(o->seq, got, NULL, NULL) != 0)
		return -1;
	return error;
}

// One object request: encodes it, sends it, waits for its answer.
static int object_request(const char *verb, struct rc_obj *o, int tlv)
{
	int op = o->op, update = op == OP_ADD || op == OP_CHANGE;
	int reply = has_reply_ops(o->type);
	if (update && reply)
		o->op = op == OP_ADD ? OP_ADD_REPLY : OP_CHANGE_REPLY;
	struct rc_obj got;
	int error = exchange(o, tlv, op == OP_GET || (update && reply), &got);
	if (error == 0 && update && !reply) {
		o->op = OP_GET;
		error = exchange(o, tlv, 1, &got);
	}
	if (error == -1) {
		printf("rtcfg: %s: no answer\n", verb);
		return 1;
	}
	if (error == 0 && (update || op == OP_GET)) {
		got.type = o->type;
		report(verb, &got, op, 0);
	} else {
		report(verb, o, op, error);
	}
	if (error == 0 && op == OP_ADD)
		done_count[o->type]++;
	if (error == 0 && (update || op == OP_GET) && o->type == RC_TABLE)
		remember_table(&got);
	return error == 0 ? 0 : 1;
}

// A route's "table NAME": the id of a table this run made or read, else
// the kernel's answer to a get of the table by name. 0 or -1.
static int table_by_name(const char *name, int af, uint16_t *id)
{
	for (int i = 0; i < ntables; i++) {
		if (tables[i].af == af && strcmp(tables[i].name, name) == 0) {
			*id = tables[i].id;
			return 0;
		}
	}
	struct rc_obj q, got;
	memset(&q, 0, sizeof(q));
	q.type = RC_TABLE, q.op = OP_GET, q.af = (uint8_t)af, q.table = 0xffff;
	snprintf(q.name, sizeof(q.name), "%s", name);
	if (exchange(&q, use_tlv, 1, &got) != 0 || got.table == 0xffff)
		return -1;
	got.type = RC_TABLE;
	remember_table(&got);
	*id = got.table;
	return 0;
}

// The legacy messages: 24-byte header, then the type's own fields.
struct legacy_hdr {
	uint32_t reserved;
	uint8_t version, type, op, flags;
	uint32_t msglen, seq, sender;
	uint16_t hdrlen;
	uint8_t spare, subtype;
};
_Static_assert(sizeof(struct legacy_hdr) == 24, "legacy header");

static uint32_t legacy(uint8_t *b, int version, int type, int op, uint32_t body)
{
	memset(b, 0, 24 + body);
	struct legacy_hdr *h = (struct legacy_hdr *)b;
	h->version = (uint8_t)version;
	h->type = (uint8_t)type;
	h->op = (uint8_t)op;
	h->msglen = 24 + body;
	h->seq = next_seq++;
	h->hdrlen = 24;
	return 24 + body;
}

// Legacy request and its answer, printed raw by its fields.
static int legacy_request(const char *verb, uint8_t *b, uint32_t len, int answers)
{
	int error = send_request(b, len);
	if (error != 0) {
		printf("rtcfg: %s: error %d (%s)\n", verb, error, strerror(error));
		return 1;
	}
	if (answers) {
		uint8_t r[256];
		int n = 0;
		if (await_answer(0, NULL, r, &n) != 0) {
			printf("rtcfg: %s: no answer\n", verb);
			return 1;
		}
		printf("rtcfg: %s: ok (%d bytes, type %u op %u)\n", verb, n, r[5], r[6]);
	} else if (!quiet) {
		printf("rtcfg: %s: ok\n", verb);
	}
	if (b[6] == OP_ADD)
		done_count[b[5]]++;
	return 0;
}

// The unit's index, from a get of the unit.
static int unit_index(const char *dev, uint32_t unit, uint32_t *index)
{
	struct rc_obj o;
	memset(&o, 0, sizeof(o));
	o.type = RC_UNIT;
	o.op = OP_GET;
	strlcpy(o.dev, dev, sizeof(o.dev));
	o.unit = unit;
	o.seq = next_seq++;
	uint32_t len = rc_encode(&o, 0, msg, sizeof(msg));
	struct rc_obj got;
	if (len == 0 || send_request(msg, len) != 0 || await_answer(o.seq, &got, NULL, NULL) != 0)
		return -1;
	*index = got.ifl_index;
	return 0;
}

// A binding of a unit to a route table (legacy type 30).
static int binding(const char *verb, const struct rc_line *l)
{
	uint32_t idx;
	if (unit_index(l->unit_dev, l->unit_num, &idx) != 0) {
		printf("rtcfg: %s: no unit %s.%u\n", verb, l->unit_dev, l->unit_num);
		return 1;
	}
	uint8_t b[64];
	uint32_t len = legacy(b, 98, RC_BINDING, l->op, 12);
	memcpy(b + 24, &idx, 4);
	memcpy(b + 28, &l->bind_table, 2);
	b[30] = l->obj.af;
	return legacy_request(verb, b, len, l->op == OP_GET);
}

// A device-name prefix read (legacy type 17).
static int prefix_get(const char *verb, const char *name)
{
	uint8_t b[96];
	uint32_t plen = (uint32_t)strlen(name) + 1;
	uint32_t len = legacy(b, 99, RC_PREFIXES, OP_GET, (plen + 3) & ~3u);
	b[23] = (uint8_t)plen;
	memcpy(b + 24, name, plen);
	return legacy_request(verb, b, len, 1);
}

// A class-of-service line: the request in its fixed layout; a get is
// answered with the object.
static int cos_line(char **w, int n, int lineno)
{
	struct rc_cos c;
	int op = n > 0 ? (strcmp(w[0], "add") == 0 ? OP_ADD : strcmp(w[0], "change") == 0 ? OP_CHANGE
			  : strcmp(w[0], "delete") == 0 ? OP_DELETE : strcmp(w[0], "get") == 0 ? OP_GET : 0)
		       : 0;
	if (op == 0 || rc_cos_parse(w + 2, n - 2, &c) != 0) {
		printf("rtcfg: line %d: cannot read the cos line\n", lineno);
		return 2;
	}
	char verb[160];
	snprintf(verb, sizeof(verb), "%s cos %s", w[0], n > 2 ? w[2] : "");
	if (c.has_unit && unit_index(c.unit_dev, c.unit_num, &c.iflidx) != 0) {
		printf("rtcfg: %s: no unit %s.%u\n", verb, c.unit_dev, c.unit_num);
		return 1;
	}
	uint32_t len = rc_cos_build(&c, op, next_seq++, msg, sizeof(msg));
	if (len == 0) {
		printf("rtcfg: line %d: cannot read the cos line\n", lineno);
		return 2;
	}
	return legacy_request(verb, msg, len, op == OP_GET);
}

// An L2TP line's numbers and names.
struct l2tp_line {
	int sub;
	uint32_t card, group, tun, sess, tun2, sess2, blob, ifl;
	uint32_t addr[2];
	uint16_t port[2];
	const char *dev;
};

static int l2tp_addr(const char *w, uint32_t *addr, uint16_t *port)
{
	uint32_t a = 0;
	char *end = (char *)w;
	for (int i = 0; i < 4; i++) {
		unsigned long v = strtoul(end, &end, 10);
		if (v > 255 || *end != (i < 3 ? '.' : ':'))
			return -1;
		a = a << 8 | (uint32_t)v;
		end++;
	}
	unsigned long p = strtoul(end, &end, 10);
	if (p > 65535 || *end != 0)
		return -1;
	*addr = a;
	*port = (uint16_t)p;
	return 0;
}

// The words after "l2tp"; 0, or -1 when they are not an L2TP line.
static int l2tp_parse(char **w, int n, struct l2tp_line *l)
{
	static const char *kinds[] = {"tunnel", "session", "group", "global", "lac", "lns"};
	static const int nums[] = {3, 4, 2, 1, 4, 4}, naddrs[] = {2, 1, 0, 0, 2, 2};
	memset(l, 0, sizeof(*l));
	int k = 0;
	while (k < 6 && (n < 1 || strcmp(w[0], kinds[k]) != 0))
		k++;
	if (k == 6 || n < 1 + nums[k] + naddrs[k])
		return -1;
	l->sub = k + 1;
	// A LAC or LNS session names the two tunnel and session id pairs.
	uint32_t *v[] = {&l->card, &l->group, &l->tun, &l->sess};
	uint32_t *vs[] = {&l->tun, &l->sess, &l->tun2, &l->sess2};
	for (int i = 0; i < nums[k]; i++)
		*(l->sub >= 5 ? vs : v)[i] = (uint32_t)strtoul(w[1 + i], NULL, 0);
	for (int i = 0; i < naddrs[k]; i++)
		if (l2tp_addr(w[1 + nums[k] + i], &l->addr[i], &l->port[i]) != 0)
			return -1;
	for (int i = 1 + nums[k] + naddrs[k]; i < n; i++) {
		if (strcmp(w[i], "blob") == 0 && i + 1 < n)
			l->blob = (uint32_t)strtoul(w[++i], NULL, 0);
		else if (strcmp(w[i], "dev") == 0 && i + 1 < n)
			l->dev = w[++i];
		else if (strcmp(w[i], "unit") == 0 && i + 2 < n && unit_index(w[i + 1],
			 (uint32_t)strtoul(w[i + 2], NULL, 0), &l->ifl) == 0)
			i += 2;
		else
			return -1;
	}
	return 0;
}

static uint8_t l2tp_blob[65536];

// The request: header, body, addresses in network order, the name.
static uint32_t l2tp_build(const struct l2tp_line *l, int op, uint8_t *b)
{
	memset(b, 0, 180);
	uint32_t len = legacy(b, 105, 56, op, 56), blen = op == OP_GET ? sizeof(l2tp_blob) : l->blob;
	struct legacy_hdr *h = (struct legacy_hdr *)b;
	h->hdrlen = 80;
	h->subtype = (uint8_t)l->sub;
	b[32] = 2;
	uint16_t v16[] = {(uint16_t)l->card, (uint16_t)l->group, (uint16_t)l->tun,
			  (uint16_t)l->sess};
	memcpy(b + 34, &v16[0], 2);
	memcpy(b + 38, &v16[1], 6);
	uint32_t ptr = (uint32_t)(uintptr_t)l2tp_blob;
	memcpy(b + 44, &blen, 4);
	memcpy(b + 48, &ptr, 4);
	memcpy(b + 68, &l->ifl, 4);
	uint16_t v2[] = {(uint16_t)l->tun2, (uint16_t)l->sess2};
	memcpy(b + 72, v2, 4);
	if (l->sub <= 2 || l->sub >= 5) {
		for (int i = 0; i < 2; i++) {
			uint8_t *sa = b + 80 + 16 * i;
			sa[0] = 16, sa[1] = 2;
			sa[2] = (uint8_t)(l->port[i] >> 8), sa[3] = (uint8_t)l->port[i];
			for (int j = 0; j < 4; j++)
				sa[4 + j] = (uint8_t)(l->addr[i] >> (24 - 8 * j));
		}
		len = 112;
	}
	if (l->dev != NULL && op == OP_ADD) {
		b[36] = 1;
		strlcpy((char *)b + 112, l->dev, 64);
		len = 112 + (uint32_t)strlen((char *)b + 112) + 1;
	}
	h->msglen = len;
	return len;
}

// The answer of the type-56 request with sequence seq; reports of other
// objects are passed over.
static int l2tp_answer(uint32_t seq, uint8_t *r, int *len)
{
	for (int tries = 0; tries < 64; tries++) {
		int n = rc_recv(sock, msg, sizeof(msg), 5000);
		if (n <= 0)
			return -1;
		uint32_t s;
		memcpy(&s, msg + 12, 4);
		if (n >= 80 && n <= 256 && msg[5] == 56 && s == seq) {
			memcpy(r, msg, (size_t)n);
			*len = n;
			return 0;
		}
	}
	return -1;
}

// An L2TP line: the request; a get's answer and blob are checked.
static int l2tp_line(char **w, int n, int lineno)
{
	struct l2tp_line l;
	int op = strcmp(w[0], "add") == 0 ? OP_ADD : strcmp(w[0], "change") == 0 ? OP_CHANGE
		 : strcmp(w[0], "delete") == 0 ? OP_DELETE : strcmp(w[0], "get") == 0 ? OP_GET : 0;
	if (op == 0 || l2tp_parse(w + 2, n - 2, &l) != 0 || l.blob > sizeof(l2tp_blob)) {
		printf("rtcfg: line %d: cannot read the l2tp line\n", lineno);
		return 2;
	}
	char verb[160];
	snprintf(verb, sizeof(verb), "%s l2tp %s", w[0], w[2]);
	for (uint32_t i = 0; i < sizeof(l2tp_blob); i++)
		l2tp_blob[i] = op == OP_GET ? 0 : (uint8_t)(i * 7 + l.sub);
	uint8_t b[180];
	uint32_t len = l2tp_build(&l, op, b);
	int error = send_request(b, len);
	uint8_t r[256];
	int got = 0;
	if (error == 0 && op == OP_GET && l2tp_answer(((struct legacy_hdr *)b)->seq, r, &got) != 0)
		error = -1;
	if (error != 0) {
		printf("rtcfg: %s: error %d (%s)\n", verb, error, error < 0 ? "no answer" : strerror(error));
		return 1;
	}
	uint32_t blen = 0, bad = 0;
	if (op == OP_GET) {
		memcpy(&blen, r + 44, 4);
		for (uint32_t i = 0; i < blen && i < sizeof(l2tp_blob); i++)
			bad += l2tp_blob[i] != (uint8_t)(i * 7 + l.sub);
		printf("rtcfg: %s: ok (%d bytes, blob %u%s)\n", verb, got, blen,
		       bad ? ", blob differs" : "");
	} else if (!quiet) {
		printf("rtcfg: %s: ok\n", verb);
	}
	return bad ? 1 : 0;
}

// A flow collector request of type, fixed part and entries.
static uint8_t cp_req[8192];

static uint8_t cp_pattern(uint32_t i, uint32_t salt)
{
	return (uint8_t)(i * 5 + salt);
}

static int cp_answer(uint32_t seq, int type, int *len)
{
	for (int tries = 0; tries < 64; tries++) {
		int n = rc_recv(sock, msg, sizeof(msg), 5000);
		if (n <= 0)
			return -1;
		uint32_t s;
		memcpy(&s, msg + 12, 4);
		if (n >= 24 && msg[5] == type && s == seq) {
			*len = n;
			return 0;
		}
	}
	return -1;
}

static void cp_put32(uint8_t *b, uint32_t off, uint32_t v)
{
	memcpy(b + off, &v, 4);
}

static int collector_line(char **w, int n, int lineno)
{
	int op = strcmp(w[0], "add") == 0 ? OP_ADD : strcmp(w[0], "change") == 0 ? OP_CHANGE
		 : strcmp(w[0], "delete") == 0 ? OP_DELETE : strcmp(w[0], "get") == 0 ? OP_GET : 0;
	const char *k = w[2];
	uint8_t *b = cp_req;
	uint32_t len = 0, fixed = 0, ents = 0, eoff = 0, salt = 0;
	int type = 0, version = 100;
	if (op != 0 && strcmp(k, "params") == 0 && n == 4) {
		type = 58, version = 101, fixed = len = 1984;
		salt = (uint32_t)atoi(w[3]);
	} else if ((op == OP_ADD || op == OP_DELETE) && strcmp(k, "marker") == 0 && n == 3) {
		type = 58, version = 101, fixed = len = 1984, salt = 2;
	} else if (op != 0 && strcmp(k, "fspec") == 0 && n == 5) {
		type = 60, fixed = 40, eoff = 40, salt = (uint32_t)atoi(w[3]);
		ents = op == OP_GET || op == OP_DELETE ? 0 : (uint32_t)atoi(w[4]) * 524;
	} else if (op != 0 && op != OP_CHANGE && strcmp(k, "icp") == 0 && n == 5) {
		type = 59, fixed = 164, eoff = 164, salt = (uint32_t)strlen(w[3]);
		ents = op == OP_GET || op == OP_DELETE ? 0 : (uint32_t)atoi(w[4]) * 128;
	} else if (op != 0 && op != OP_CHANGE && strcmp(k, "ifs") == 0 && n == 6) {
		type = 61, fixed = len = 412;
	} else if (op == OP_GET && strcmp(k, "stats") == 0 && n == 4) {
		type = 66, fixed = len = 624;
	} else {
		printf("rtcfg: line %d: cannot read the collector line\n", lineno);
		return 2;
	}
	if (eoff != 0)
		len = fixed + ents;
	if (len > sizeof(cp_req)) {
		printf("rtcfg: line %d: too many collector entries\n", lineno);
		return 2;
	}
	legacy(b, version, type, op, len - 24);
	((struct legacy_hdr *)b)->hdrlen = (uint16_t)fixed;
	if (type == 58) {
		cp_put32(b, 32, salt);
		if (strcmp(k, "marker") == 0)
			cp_put32(b, 1980, 1);
		else
			snprintf((char *)b + 44, 256, "collector-%u", salt);
	} else if (type == 60) {
		cp_put32(b, 32, salt);
		cp_put32(b, 36, ents);
	} else if (type == 59) {
		cp_put32(b, 32, ents / 128);
		cp_put32(b, 36, ents);
		strncpy((char *)b + 40, w[3], 59);
	} else if (type == 61) {
		strncpy((char *)b + 36, w[3], 59);
		strncpy((char *)b + 96, w[4], 59);
		if (op != OP_GET)
			strncpy((char *)b + 156, w[5], 255);
	} else {
		strncpy((char *)b + 560, w[3], 63);
	}
	for (uint32_t i = 0; i < ents; i++)
		b[eoff + i] = cp_pattern(i, salt);
	char verb[160];
	snprintf(verb, sizeof(verb), "%s collector %s", w[0], k);
	int error = send_request(b, len);
	if (type == 66) {
		printf("rtcfg: %s %s: error %d\n", verb, w[3], error);
		return 0;
	}
	int got = 0;
	if (error == 0 && op == OP_GET && cp_answer(((struct legacy_hdr *)b)->seq, type, &got) != 0)
		error = -1;
	if (error != 0) {
		printf("rtcfg: %s: error %d (%s)\n", verb, error, error < 0 ? "no answer" : strerror(error));
		return 1;
	}
	if (op != OP_GET) {
		if (!quiet)
			printf("rtcfg: %s: ok\n", verb);
		return 0;
	}
	uint32_t bad = 0, count = 0;
	if (type == 58) {
		char want[32];
		snprintf(want, sizeof(want), "collector-%u", salt);
		bad = strcmp((const char *)msg + 44, want) != 0;
	} else if (type == 60 || type == 59) {
		uint32_t bytes;
		memcpy(&bytes, msg + 36, 4);
		count = bytes / (type == 60 ? 524 : 128);
		bad = (uint32_t)got != fixed + bytes;
		for (uint32_t i = 0; !bad && i < bytes; i++)
			bad = msg[eoff + i] != cp_pattern(i, salt);
	} else {
		bad = strcmp((const char *)msg + 156, w[5]) != 0;
	}
	printf("rtcfg: %s: ok (%d bytes, %u entries%s)\n", verb, got, count,
	       bad ? ", differs" : "");
	return bad ? 1 : 0;
}

// A filter program made up here: the raw kind (flavor 2), which the
// engine keeps without interpreting its code, of W words of a pattern
// made from the index; the id differs with the size, so a change with
// another size is a change.
static uint8_t dfw_prog[32768];

static uint32_t dfw_word(uint32_t index, uint32_t i)
{
	return (i + 1) * 2654435761u ^ index;
}

static uint32_t dfw_build(uint32_t index, const char *name, uint32_t words)
{
	uint32_t len = 344 + 4 * words;
	if (len > sizeof(dfw_prog))
		return 0;
	memset(dfw_prog, 0, len);
	uint32_t magic = 0xfed2beefu, code = 4 * words;
	memcpy(dfw_prog, &magic, 4);
	dfw_prog[4] = 2;    // raw flavor
	dfw_prog[5] = 2;    // format 2, chip 0
	dfw_prog[10] = 2;   // family
	snprintf((char *)dfw_prog + 11, 128, "%s", name);
	memcpy(dfw_prog + 139, &index, 4);
	memcpy(dfw_prog + 143, &words, 4);
	memcpy(dfw_prog + 328, &code, 4);
	for (uint32_t i = 0; i < words; i++) {
		uint32_t v = dfw_word(index, i);
		memcpy(dfw_prog + 344 + 4 * i, &v, 4);
	}
	return len;
}

// Reads filter index back; 0 with *o and its data (in msg), or the errno.
static int dfw_get(uint32_t index, int whole, struct rc_obj *o)
{
	struct rc_obj q;
	memset(&q, 0, sizeof(q));
	q.type = RC_FILTER;
	q.op = OP_GET;
	q.af = 2;
	q.nh_index = index;
	q.dfw_whole = (uint8_t)whole;
	int e = exchange(&q, use_tlv, 1, o);
	return e == -1 ? ETIMEDOUT : e;
}

static int filter_line(char **w, int n, int lineno)
{
	int op = strcmp(w[0], "add") == 0 ? OP_ADD : strcmp(w[0], "change") == 0 ? OP_CHANGE
		 : strcmp(w[0], "delete") == 0 ? OP_DELETE : strcmp(w[0], "get") == 0 ? OP_GET : 0;
	uint32_t index = (uint32_t)rc_number(w[2]), words = 64, chunks = 1;
	int whole = 0, k = 3, update = op == OP_ADD || op == OP_CHANGE;
	const char *name = update && n > 3 ? w[k++] : "";
	for (; k < n; k++) {
		if (update && strcmp(w[k], "words") == 0 && k + 1 < n)
			words = (uint32_t)rc_number(w[++k]);
		else if (update && strcmp(w[k], "chunks") == 0 && k + 1 < n)
			chunks = (uint32_t)rc_number(w[++k]);
		else if (op == OP_GET && strcmp(w[k], "whole") == 0)
			whole = 1;
		else
			op = 0;
	}
	uint32_t len = update ? dfw_build(index, name, words) : 0;
	if (op == 0 || index == 0 || (update && (name[0] == 0 || len == 0 || words == 0 ||
						 chunks == 0 || chunks > len))) {
		printf("rtcfg: line %d: cannot read the filter line\n", lineno);
		return 2;
	}
	struct rc_obj o, got;
	memset(&o, 0, sizeof(o));
	o.type = RC_FILTER;
	o.op = (uint8_t)op;
	o.af = 2;
	o.nh_index = index;
	int e = 0;
	if (update) {
		// Pieces of about len / chunks bytes, the last taking the rest.
		uint32_t piece = (len + chunks - 1) / chunks;
		for (uint32_t off = 0; off < len && e == 0; off += piece) {
			o.dfw_total = len;
			o.dfw_offset = off;
			o.dfw_data = dfw_prog + off;
			o.dfw_len = len - off < piece ? len - off : piece;
			e = exchange(&o, use_tlv, 0, NULL);
		}
		if (e == 0)
			e = dfw_get(index, 1, &got);
		if (e == 0 && (got.dfw_total != len || got.dfw_len != len ||
			       memcmp(got.dfw_data, dfw_prog, len) != 0)) {
			printf("rtcfg: %s filter %u: read back differs\n", w[0], index);
			return 1;
		}
	} else if (op == OP_DELETE) {
		e = exchange(&o, use_tlv, 0, NULL);
	} else {
		e = dfw_get(index, whole, &got);
	}
	if (e != 0) {
		printf("rtcfg: %s filter %u: error %d (%s)\n", w[0], index, e, strerror(e));
		return 1;
	}
	if (!quiet && op == OP_GET)
		printf("rtcfg: get filter %u: ok (name %.*s, total %u, data %u)\n", index,
		       got.dfw_len >= 344 ? 128 : 0,
		       got.dfw_len >= 344 ? (const char *)got.dfw_data + 11 : "", got.dfw_total,
		       got.dfw_len);
	else if (!quiet)
		printf("rtcfg: %s filter %u: ok (%u bytes in %u chunks)\n", w[0], index, len, chunks);
	return 0;
}

// "get ifstats DEV UNIT": a unit's live counters (message 16, statistics
// kind 1); "clear ifstats DEV UNIT" starts them again from a snapshot.
static int ifstats_line(char **w, int n, int lineno)
{
	int op = strcmp(w[0], "get") == 0 ? OP_GET : strcmp(w[0], "clear") == 0 ? 6 : 0;
	size_t nl = strlen(w[2]);
	if (op == 0 || n != 4 || nl == 0 || nl > 59) {
		printf("rtcfg: line %d: cannot read the ifstats line\n", lineno);
		return 2;
	}
	uint8_t b[160];
	uint32_t len = legacy(b, 100, 16, op, 48 + (uint32_t)((nl + 4) & ~3u));
	struct legacy_hdr *h = (struct legacy_hdr *)b;
	h->hdrlen = 72;
	cp_put32(b, 28, (uint32_t)strtoul(w[3], NULL, 0));
	b[38] = 1;
	b[41] = (uint8_t)(nl + 1);
	memcpy(b + 72, w[2], nl);
	int error = send_request(b, len), got = 0;
	if (error == 0 && op == OP_GET && cp_answer(h->seq, 16, &got) != 0)
		error = -1;
	uint32_t area = 0;
	if (error == 0 && op == OP_GET && got >= 72) {
		size_t rn = strnlen((const char *)msg + 72, (size_t)(got - 72) < 60 ? (size_t)(got - 72) : 60);
		area = rn >= 60 ? 64 : 4 * (uint32_t)((rn + 4) / 4);
	}
	if (error == 0 && op == OP_GET && (got < 72 || msg[42] < 32 || (uint32_t)got < 72 + area + 32))
		error = EINVAL;
	if (error != 0) {
		printf("rtcfg: %s ifstats %s %s: error %d (%s)\n", w[0], w[2], w[3], error,
		       error < 0 ? "no answer" : strerror(error));
		return 1;
	}
	if (op != OP_GET) {
		if (!quiet)
			printf("rtcfg: clear ifstats %s %s: ok\n", w[2], w[3]);
		return 0;
	}
	// The live block follows the name: bytes in and out, packets in and out.
	uint64_t c[4];
	memcpy(c, msg + 72 + area, sizeof c);
	printf("rtcfg: get ifstats %s %s: in %llu packets %llu bytes out %llu packets %llu bytes\n",
	       w[2], w[3], (unsigned long long)c[2], (unsigned long long)c[0],
	       (unsigned long long)c[3], (unsigned long long)c[1]);
	return 0;
}

// A request of a module-owned family, as it stands.
static int feature_line(char **w, int n, int lineno)
{
	static const char *const ops[] = {"", "add", "change", "delete", "get", "get-next",
					  "clear", "delete-all"};
	int op = 0;
	for (int i = 1; i < 8; i++)
		if (strcmp(w[0], ops[i]) == 0)
			op = i;
	unsigned long type = strtoul(w[2], NULL, 0), kind = 0, arg = 0;
	for (int i = 3; i + 1 < n; i += 2) {
		if (strcmp(w[i], "kind") == 0)
			kind = strtoul(w[i + 1], NULL, 0);
		else if (strcmp(w[i], "arg") == 0)
			arg = strtoul(w[i + 1], NULL, 0);
		else
			op = 0;
	}
	uint8_t b[512];
	uint32_t seq = next_seq++;
	uint32_t len = rm_encode((int)type, op, seq, (uint16_t)kind, use_tlv, b, sizeof(b));
	if (len == 0)
		len = rm_fixed((int)type, op, seq, (uint32_t)kind, (uint32_t)arg, b, sizeof(b));
	if (op == 0 || len == 0 || n % 2 == 0) {
		printf("rtcfg: line %d: cannot read the feature line\n", lineno);
		return 2;
	}
	int error = send_request(b, len), got = 0;
	uint8_t r[512];
	if (error == 0 && type == 50 && await_answer(0, NULL, r, &got) != 0)
		error = -1;
	if (error != 0) {
		printf("rtcfg: %s feature %lu: error %d (%s)\n", w[0], type, error,
		       error < 0 ? "no answer" : strerror(error));
		return 1;
	}
	if (got > 0)
		printf("rtcfg: %s feature %lu: ok (%d bytes)\n", w[0], type, got);
	else if (!quiet)
		printf("rtcfg: %s feature %lu: ok\n", w[0], type);
	return 0;
}

// One script line, already split into words.
static int line(char **w, int n, int lineno)
{
	if (n >= 3 && strcmp(w[1], "feature") == 0)
		return feature_line(w, n, lineno);
	if (n >= 2 && strcmp(w[1], "ifstats") == 0)
		return ifstats_line(w, n, lineno);
	if (n >= 3 && strcmp(w[1], "collector") == 0)
		return collector_line(w, n, lineno);
	if (n >= 2 && strcmp(w[1], "cos") == 0)
		return cos_line(w, n, lineno);
	if (n >= 3 && strcmp(w[1], "filter") == 0)
		return filter_line(w, n, lineno);
	if (n >= 3 && strcmp(w[1], "l2tp") == 0)
		return l2tp_line(w, n, lineno);
	if (n >= 3 && (strcmp(w[1], "aggr") == 0 || strcmp(w[1], "asp") == 0))
		return rc_aggr_line(sock, w, n, lineno, quiet);
	struct rc_line l;
	int r = rc_parse_line(w, n, &l);
	if (r == RC_LINE_EMPTY)
		return 0;
	if (r != RC_LINE_OK) {
		printf("rtcfg: line %d: %s\n", lineno, l.why);
		return 2;
	}
	const char *op = w[l.tlv >= 0 ? 1 : 0], *kind = w[l.tlv >= 0 ? 2 : 1];
	char verb[160];
	snprintf(verb, sizeof(verb), "%s %s", op, kind);
	if (l.kind == RC_BINDING)
		return binding(verb, &l);
	if (l.kind == RC_PREFIXES)
		return prefix_get(verb, l.prefix);
	if (l.unit_dev[0] != 0 && unit_index(l.unit_dev, l.unit_num, &l.obj.ifl_index) != 0) {
		printf("rtcfg: line %d: no unit %s.%u\n", lineno, l.unit_dev, l.unit_num);
		return 1;
	}
	if (l.table_name[0] != 0 && table_by_name(l.table_name, l.obj.af, &l.obj.table) != 0) {
		printf("rtcfg: line %d: no %s table \"%s\"\n", lineno,
		       l.obj.af == 2 ? "inet" : "such", l.table_name);
		return 1;
	}
	if (!l.obj.has_resolve)
		return object_request(op, &l.obj, l.tlv >= 0 ? l.tlv : use_tlv);
	if (resolve_sock < 0 && (resolve_sock = rc_socket_af(2)) < 0) {
		printf("rtcfg: line %d: socket: %s\n", lineno, strerror(errno));
		return 2;
	}
	int saved = sock;
	sock = resolve_sock;
	int r2 = object_request(op, &l.obj, l.tlv >= 0 ? l.tlv : use_tlv);
	sock = saved;
	return r2;
}

static char *read_all(const char *path, int *len)
{
	int fd = strcmp(path, "-") == 0 ? 0 : open(path, O_RDONLY);
	if (fd < 0)
		return NULL;
	int cap = 65536, n = 0;
	char *b = malloc((size_t)cap + 1);
	for (;;) {
		if (n == cap) {
			char *nb = malloc((size_t)cap * 2 + 1);
			memcpy(nb, b, (size_t)n);
			b = nb, cap *= 2;
		}
		ssize_t r = read(fd, b + n, (size_t)(cap - n));
		if (r <= 0)
			break;
		n += (int)r;
	}
	if (fd != 0)
		close(fd);
	b[n] = 0;
	*len = n;
	return b;
}

static int run_script(const char *path)
{
	int len, worst = 0, lineno = 0;
	char *text = read_all(path, &len);
	if (text == NULL) {
		printf("rtcfg: cannot read %s: %s\n", path, strerror(errno));
		return 2;
	}
	for (char *s = text; s < text + len;) {
		char *nl = strchr(s, '\n');
		if (nl != NULL)
			*nl = 0;
		char *w[24];
		int r = line(w, rc_split(s, w, 24), ++lineno);
		worst = r > worst ? r : worst;
		s = nl != NULL ? nl + 1 : text + len;
	}
	static const struct {
		int type;
		const char *name;
	} kinds[] = {{RC_DEVICE, "devices"}, {RC_UNIT, "units"},       {RC_FAMILY, "families"},
		     {RC_ADDRESS, "addresses"}, {RC_TABLE, "tables"},   {RC_NAME, "names"},
		     {RC_NEXTHOP, "next hops"}, {RC_ROUTE, "routes"},   {RC_BINDING, "bindings"}};
	printf("rtcfg: configured");
	for (unsigned i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++)
		printf("%s %d %s", i ? "," : "", done_count[kinds[i].type], kinds[i].name);
	printf("\n");
	return worst;
}

// Requests made elsewhere: each record is sent as it is; the errno and
// the answer's type, operation and length are printed.
static int run_raw(const char *path, char **names, int nnames)
{
	int len, worst = 0;
	uint8_t *b = (uint8_t *)read_all(path, &len);
	if (b == NULL) {
		printf("rtcfg: cannot read %s: %s\n", path, strerror(errno));
		return 2;
	}
	for (int off = 0; off + 6 <= len;) {
		uint16_t nl;
		uint32_t dl;
		memcpy(&nl, b + off, 2);
		if (off + 6 + nl > len)
			break;
		memcpy(&dl, b + off + 2 + nl, 4);
		if (dl > (uint32_t)(len - off - 6 - nl))
			break;
		char name[128];
		snprintf(name, sizeof(name), "%.*s", nl < 127 ? nl : 127, (char *)b + off + 2);
		const uint8_t *m = b + off + 6 + nl;
		off += 6 + nl + (int)dl;
		int wanted = nnames == 0;
		for (int i = 0; i < nnames; i++)
			wanted |= strcmp(names[i], name) == 0;
		if (!wanted)
			continue;
		int error = send_request(m, dl);
		int n = error == 0 ? rc_recv(sock, msg, sizeof(msg), 300) : -1;
		if (n > 0)
			printf("rtcfg: raw %s: error 0, answer type %d, %d bytes\n", name,
			       rc_msg_type(msg, n), n);
		else
			printf("rtcfg: raw %s: error %d%s%s\n", name, error, error ? " " : "",
			       error ? strerror(error) : "");
		worst = error != 0 && worst == 0 ? 1 : worst;
	}
	return worst;
}

// -k: the run's resolve routes stay while a process of rtcfg's keeps
// their socket; it reads and drops the kernel's resolve requests, which
// nobody here answers. The parent ends at once.
static void keep_resolve_routes(void)
{
	pid_t pid = fork();
	if (pid < 0) {
		printf("rtcfg: fork: %s; the resolve routes go now\n", strerror(errno));
		return;
	}
	if (pid > 0) {
		printf("rtcfg: resolve routes kept by process %d (kill it to remove them)\n",
		       (int)pid);
		return;
	}
	close(sock);
	setsid();
	for (;;) {
		if (rc_recv(resolve_sock, msg, sizeof(msg), 60000) < 0 && errno != EAGAIN &&
		    errno != EINTR && errno != 0)
			sleep(1);
	}
}

static int usage(void)
{
	printf("usage: rtcfg [-tlv|-idr] [-q] [-k] SCRIPT | rtcfg -raw FILE [NAME...] | "
	       "rtcfg help\n");
	return 2;
}

int main(int argc, char **argv)
{
	int i = 1, keep = 0;
	const char *raw = NULL;
	if (argc == 2 && (strcmp(argv[1], "help") == 0 || strcmp(argv[1], "--help") == 0 ||
			  strcmp(argv[1], "-h") == 0)) {
		write(1, rtcfg_help, sizeof(rtcfg_help) - 1);
		return 0;
	}
	for (; i < argc && argv[i][0] == '-' && argv[i][1] != 0; i++) {
		if (strcmp(argv[i], "-tlv") == 0)
			use_tlv = 1;
		else if (strcmp(argv[i], "-idr") == 0)
			use_tlv = 0;
		else if (strcmp(argv[i], "-q") == 0)
			quiet = 1;
		else if (strcmp(argv[i], "-k") == 0)
			keep = 1;
		else if (strcmp(argv[i], "-raw") == 0 && i + 1 < argc)
			raw = argv[++i];
		else {
			printf("rtcfg: unknown option %s (rtcfg help lists them)\n", argv[i]);
			return usage();
		}
	}
	if (raw == NULL && i != argc - 1)
		return usage();
	sock = rc_socket();
	if (sock < 0) {
		printf("rtcfg: socket: %s\n", strerror(errno));
		return 2;
	}
	int r = raw != NULL ? run_raw(raw, argv + i, argc - i) : run_script(argv[i]);
	if (keep && resolve_sock >= 0)
		keep_resolve_routes();
	close(sock);
	if (resolve_sock >= 0)
		close(resolve_sock);
	return r;
}
