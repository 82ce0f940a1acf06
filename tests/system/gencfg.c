// Generic configuration blobs through the routing socket as a daemon
// keeps them: adds, gets and walks by key and id, key clashes, blobs that
// depend on others (a depended-on blob stays pending until its dependent
// goes; an unresolvable dependency leaves nothing), both blob stores with
// 64 KiB data, the statistics request (type 86), "kern.gencfg_stats" and
// its limit knob, blobs read back by a restarted daemon, and a
// replication client that receives them in dependency order.

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "rtblob.h"
#include "rtcfg_util.h"
#include "t.h"

#define ROUTE_FLAGS 1
#define ROUTE_ASYNC_MODE 7
#define RTS_ASYNC_IFSTATE 0x1
#define RTS_ASYNC_NEED_RESYNC 0x8
#define RTS_ASYNC_DRAIN_MARK 0x10
#define F_ID 0x1
#define F_KEY 0x2
#define F_DEPS 0x4
#define F_PENDING 0x40
#define F_WALK_ALL 0x80
#define F_WALK_MAJOR 0x100
#define DEP_BY_KEY 0x2
#define DEP_RESOLVE 0x20
#define MAJOR 7

static uint8_t buf[160 * 1024];
static uint8_t data[65536];

static void blob(struct rb_blob *b, int op, const char *key)
{
	memset(b, 0, sizeof(*b));
	b->op = (uint8_t)op;
	b->seq = 1;
	b->major = MAJOR;
	b->minor = 1;
	b->flags = F_KEY;
	b->keylen = (uint32_t)strlen(key);
	memcpy(b->key, key, b->keylen);
}

static void depend(struct rb_blob *b, const char *key)
{
	struct rb_dep *d = &b->deps[b->ndeps++];
	d->flags = DEP_BY_KEY | DEP_RESOLVE;
	d->type = 39;
	d->major = MAJOR;
	d->minor = 1;
	d->len = (uint8_t)strlen(key);
	memcpy(d->data, key, d->len);
	b->flags |= F_DEPS;
}

// Sends one request; 0 or the write's errno. Gets, walks and adds with a
// reply (8) leave the answer in reply.
static int req(int s, const struct rb_blob *b, struct rb_blob *reply)
{
	uint32_t n = rb_encode(b, 0, buf, sizeof(buf));
	if (n == 0)
		return -1;
	if (write(s, buf, n) != (ssize_t)n)
		return errno;
	if (reply == NULL)
		return 0;
	int got = rc_recv(s, buf, sizeof(buf), 5000);
	if (got <= 0)
		return -2;
	reply->data = data;
	reply->datacap = sizeof(data);
	return rb_decode(buf, (uint32_t)got, reply) == 0 ? 0 : -3;
}

static int add(int s, const char *key, const char *dep)
{
	struct rb_blob b;
	blob(&b, 1, key);
	b.data = (uint8_t *)key;
	b.datalen = b.keylen;
	if (dep != NULL)
		depend(&b, dep);
	return req(s, &b, NULL);
}

static int del(int s, const char *key)
{
	struct rb_blob b;
	blob(&b, 3, key);
	return req(s, &b, NULL);
}

// The blob's flags, or -errno when it cannot be read.
static long get(int s, const char *key)
{
	struct rb_blob b, r;
	blob(&b, 4, key);
	int e = req(s, &b, &r);
	return e == 0 ? (long)r.flags : -(long)e;
}

static void case_keys(void)
{
	int s = rc_socket();
	T_REQUIRE(s >= 0);
	struct rb_blob b, r;
	blob(&b, 8, "alpha");
	b.data = (uint8_t *)"hello";
	b.datalen = 5;
	b.tag = 0x77;
	CHECK_EQ(req(s, &b, &r), 0);
	CHECK_EQ(r.op, 1);
	CHECK_EQ(r.datalen, 5);
	CHECK(memcmp(data, "hello", 5) == 0);
	CHECK_EQ(r.tag, 0x77);
	CHECK_EQ(req(s, &b, NULL), EEXIST);
	blob(&b, 8, "beta");
	b.flags |= F_ID;
	CHECK_EQ(req(s, &b, &r), 0);
	uint32_t id = r.id;
	CHECK(id != 0);
	// By id alone.
	blob(&b, 4, "");
	b.flags = F_ID;
	b.keylen = 0;
	b.id = id;
	CHECK_EQ(req(s, &b, &r), 0);
	CHECK_EQ(r.keylen, 4);
	CHECK(memcmp(r.key, "beta", 4) == 0);
	// A walk of the major type finds both, then nothing.
	blob(&b, 5, "");
	b.flags = F_WALK_MAJOR;
	b.keylen = 0;
	int seen = 0;
	while (req(s, &b, &r) == 0 && seen < 10) {
		seen++;
		blob(&b, 5, "");
		memcpy(b.key, r.key, r.keylen);
		b.keylen = r.keylen;
		b.minor = r.minor;
		b.flags = F_KEY | F_WALK_MAJOR;
	}
	CHECK_EQ(seen, 2);
	CHECK_EQ(del(s, "alpha"), 0);
	CHECK_EQ(del(s, "beta"), 0);
	CHECK_EQ(get(s, "alpha"), -ENOENT);
	CHECK_EQ(del(s, "alpha"), ENOENT);
	// Rows 50 to 8191 are no major types.
	blob(&b, 1, "x");
	b.major = 100;
	CHECK_EQ(req(s, &b, NULL), EINVAL);
	close(s);
}

static void case_depends(void)
{
	int s = rc_socket();
	T_REQUIRE(s >= 0);
	CHECK_EQ(add(s, "parent", NULL), 0);
	CHECK_EQ(add(s, "orphan", "missing"), ENOENT);
	CHECK_EQ(get(s, "orphan"), -ENOENT);
	CHECK_EQ(add(s, "child", "parent"), 0);
	// Deleted while depended on: kept, marked pending.
	CHECK_EQ(del(s, "parent"), 0);
	long f = get(s, "parent");
	CHECK(f >= 0 && (f & F_PENDING));
	CHECK_EQ(add(s, "parent", NULL), EEXIST);
	// The dependent goes, and the pending blob with it.
	CHECK_EQ(del(s, "child"), 0);
	CHECK_EQ(get(s, "parent"), -ENOENT);
	// A change that drops the dependency lets it go as well.
	CHECK_EQ(add(s, "p2", NULL), 0);
	CHECK_EQ(add(s, "c2", "p2"), 0);
	CHECK_EQ(del(s, "p2"), 0);
	struct rb_blob b;
	blob(&b, 2, "c2");
	b.flags |= F_DEPS | 0x200;
	CHECK_EQ(req(s, &b, NULL), 0);
	CHECK_EQ(get(s, "p2"), -ENOENT);
	CHECK_EQ(del(s, "c2"), 0);
	close(s);
}

// 64 KiB in each store, read back whole.
static void case_stores(void)
{
	int s = rc_socket();
	T_REQUIRE(s >= 0);
	// Room for a 64 KiB blob's message each way.
	int room = 256 * 1024;
	CHECK_OK(setsockopt(s, SOL_SOCKET, SO_SNDBUF, &room, sizeof(room)));
	CHECK_OK(setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room)));
	static uint8_t big[65536];
	for (unsigned i = 0; i < sizeof(big); i++)
		big[i] = (uint8_t)(i * 7 + (i >> 9));
	for (int store = 0; store < 2; store++) {
		struct rb_blob b, r;
		blob(&b, 8, store ? "phys" : "kmem");
		b.data = big;
		b.datalen = sizeof(big);
		b.store = (uint16_t)store;
		int e = req(s, &b, &r);
		CHECKF(e == 0, "store %d: %d", store, e);
		CHECK_EQ(r.datalen, sizeof(big));
		CHECK_EQ(r.store, store);
		CHECK(memcmp(data, big, sizeof(big)) == 0);
		blob(&b, 4, store ? "phys" : "kmem");
		memset(data, 0, sizeof(data));
		CHECK_EQ(req(s, &b, &r), 0);
		CHECK(memcmp(data, big, sizeof(big)) == 0);
		CHECK_EQ(del(s, store ? "phys" : "kmem"), 0);
	}
	close(s);
}

// The statistics request: 64 bytes, then the key and the statistics.
static int stats86(int s, int op, const char *key, const char *stats, uint8_t *out, int *outlen)
{
	uint8_t m[128] = {0};
	uint16_t kl = (uint16_t)strlen(key), sl = (uint16_t)strlen(stats);
	uint32_t total = 64u + kl + sl, flags = F_KEY, seq = 5;
	uint16_t hl = 64, major = MAJOR, minor = 1, ko = 64, so = (uint16_t)(64 + kl);
	m[4] = 105, m[5] = 86, m[6] = (uint8_t)op;
	memcpy(m + 8, &total, 4), memcpy(m + 12, &seq, 4), memcpy(m + 20, &hl, 2);
	memcpy(m + 24, &major, 2), memcpy(m + 26, &minor, 2);
	memcpy(m + 28, &kl, 2), memcpy(m + 30, &ko, 2);
	memcpy(m + 42, &sl, 2), memcpy(m + 44, &so, 2), memcpy(m + 48, &flags, 4);
	memcpy(m + 64, key, kl), memcpy(m + 64 + kl, stats, sl);
	if (write(s, m, total) != (ssize_t)total)
		return errno;
	if (out != NULL)
		*outlen = rc_recv(s, out, 256, 5000);
	return 0;
}

static void case_stats(void)
{
	int s = rc_socket();
	T_REQUIRE(s >= 0);
	CHECK_EQ(add(s, "counted", NULL), 0);
	CHECK_EQ(stats86(s, 1, "counted", "PKTS=12", NULL, NULL), 0);
	uint8_t out[256];
	int n = 0;
	CHECK_EQ(stats86(s, 4, "counted", "", out, &n), 0);
	// 64, the key padded to 8, the statistics padded to 8.
	CHECK_EQ(n, 80);
	uint16_t off = 0, len = 0;
	memcpy(&len, out + 42, 2), memcpy(&off, out + 44, 2);
	CHECK_EQ(len, 7);
	CHECK(off + 7 <= n && memcmp(out + off, "PKTS=12", 7) == 0);
	CHECK_EQ(stats86(s, 4, "absent", "", NULL, NULL), ENOENT);
	// A statistics region past the message's end.
	uint8_t m[64] = {0};
	uint32_t total = 64;
	uint16_t hl = 64, major = MAJOR, sl = 40, so = 60;
	m[4] = 105, m[5] = 86, m[6] = 1;
	memcpy(m + 8, &total, 4), memcpy(m + 20, &hl, 2), memcpy(m + 24, &major, 2);
	memcpy(m + 42, &sl, 2), memcpy(m + 44, &so, 2);
	CHECK_EQ(write(s, m, 64) == 64 ? 0 : errno, EINVAL);
	CHECK_EQ(del(s, "counted"), 0);
	close(s);
}

// The adds column of the "--Total--" line.
static long total_adds(void)
{
	static char text[8192];
	size_t len = sizeof(text) - 1;
	if (sysctlbyname("kern.gencfg_stats", text, &len, NULL, 0) != 0)
		return -1;
	text[len] = 0;
	char *t = strstr(text, "--Total--");
	return t != NULL ? strtol(t + 9, NULL, 10) : -2;
}

static void case_sysctl(void)
{
	int s = rc_socket();
	T_REQUIRE(s >= 0);
	long before = total_adds();
	CHECK(before >= 0);
	CHECK_EQ(add(s, "one", NULL), 0);
	CHECK_EQ(add(s, "two", NULL), 0);
	CHECK_EQ(total_adds(), before + 2);
	CHECK_EQ(del(s, "one"), 0);
	CHECK_EQ(del(s, "two"), 0);
	unsigned v = 0;
	size_t len = sizeof(v);
	CHECK_OK(sysctlbyname("kern.nmbgencfgblobs", &v, &len, NULL, 0));
	CHECK_EQ(v, 1000000);
	v = 5;
	CHECK_ERR(sysctlbyname("kern.nmbgencfgblobs", NULL, NULL, &v, sizeof(v)), EINVAL);
	close(s);
}

// A daemon that stops and starts again walks its blobs back.
static void case_restart(void)
{
	int s = rc_socket();
	T_REQUIRE(s >= 0);
	CHECK_EQ(add(s, "kept1", NULL), 0);
	CHECK_EQ(add(s, "kept2", "kept1"), 0);
	close(s);
	s = rc_socket();
	T_REQUIRE(s >= 0);
	struct rb_blob b, r;
	blob(&b, 5, "");
	b.flags = F_WALK_MAJOR;
	b.keylen = 0;
	int found = 0;
	for (int i = 0; i < 10 && req(s, &b, &r) == 0; i++) {
		found += (r.keylen == 5 && memcmp(r.key, "kept", 4) == 0);
		if (r.keylen == 5 && memcmp(r.key, "kept2", 5) == 0)
			CHECK(r.ndeps == 1 && memcmp(r.deps[0].data, "kept1", 5) == 0);
		blob(&b, 5, "");
		memcpy(b.key, r.key, r.keylen);
		b.keylen = r.keylen;
		b.flags = F_KEY | F_WALK_MAJOR;
	}
	CHECK_EQ(found, 2);
	CHECK_EQ(del(s, "kept2"), 0);
	CHECK_EQ(del(s, "kept1"), 0);
	close(s);
}

// What a replication client reads up to its next drain mark: one
// "+key", "~key" or "-key" per blob message.
static int drain(int c, uint32_t mode, char *seen, int size)
{
	seen[0] = 0;
	if (setsockopt(c, AF_ROUTE, ROUTE_ASYNC_MODE, &mode, sizeof(mode)) != 0)
		return -1;
	for (int i = 0; i < 200; i++) {
		int n = rc_recv(c, buf, sizeof(buf), 10000);
		if (n <= 0)
			return -2;
		int type = rc_msg_type(buf, n);
		if (type == RC_IFSTATE)
			return 0;
		struct rb_blob r;
		r.data = NULL;
		r.datacap = 0;
		if (type != RB_TYPE || rb_decode(buf, (uint32_t)n, &r) != 0 || r.major != MAJOR)
			continue;
		size_t at = strlen(seen);
		snprintf(seen + at, (size_t)size - at, "%s%c%.*s", at ? " " : "",
			 r.op == 1 ? '+' : r.op == 3 ? '-' : '~', (int)r.keylen, r.key);
	}
	return -3;
}

static void case_replication(void)
{
	int s = rc_socket(), c = rc_socket();
	T_REQUIRE(s >= 0 && c >= 0);
	uint64_t flags = 1ull << 32;
	uint32_t mode = RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC | RTS_ASYNC_DRAIN_MARK;
	CHECK_OK(setsockopt(c, AF_ROUTE, ROUTE_FLAGS, &flags, sizeof(flags)));
	char seen[512];
	CHECK_EQ(drain(c, mode, seen, sizeof(seen)), 0);
	// The parent changes after its child was queued: still parent first.
	CHECK_EQ(add(s, "rp", NULL), 0);
	CHECK_EQ(add(s, "rc", "rp"), 0);
	struct rb_blob b;
	blob(&b, 2, "rp");
	b.data = (uint8_t *)"changed";
	b.datalen = 7;
	CHECK_EQ(req(s, &b, NULL), 0);
	CHECK_EQ(drain(c, mode, seen, sizeof(seen)), 0);
	CHECK_STREQ(seen, "+rp +rc");
	// Added and deleted between two reads: not delivered.
	CHECK_EQ(add(s, "brief", NULL), 0);
	CHECK_EQ(del(s, "brief"), 0);
	CHECK_EQ(drain(c, mode, seen, sizeof(seen)), 0);
	CHECK_STREQ(seen, "");
	// A key deleted and made again before the client read: the old
	// delete comes first.
	CHECK_EQ(del(s, "rc"), 0);
	CHECK_EQ(add(s, "rc", NULL), 0);
	CHECK_EQ(drain(c, mode, seen, sizeof(seen)), 0);
	CHECK_STREQ(seen, "-rc +rc");
	CHECK_EQ(del(s, "rc"), 0);
	CHECK_EQ(del(s, "rp"), 0);
	CHECK_EQ(drain(c, mode, seen, sizeof(seen)), 0);
	CHECK_STREQ(seen, "-rc -rp");
	close(c);
	close(s);
}

static uint64_t now_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static unsigned rate(int n, uint64_t us) { return (unsigned)((uint64_t)n * 1000000u / (us ? us : 1)); }

// Adds and reads a second for 256 B, 4 KiB and 64 KiB blobs in each
// store, printed for the record; only the answers are checked.
static void case_bench(void)
{
	int s = rc_socket();
	T_REQUIRE(s >= 0);
	int room = 256 * 1024;
	CHECK_OK(setsockopt(s, SOL_SOCKET, SO_SNDBUF, &room, sizeof(room)));
	CHECK_OK(setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room)));
	static uint8_t payload[65536];
	static const uint32_t sizes[] = {256, 4096, 65536};
	for (int store = 0; store < 2; store++)
		for (unsigned k = 0; k < 3; k++) {
			int n = sizes[k] == 65536 ? 20 : 100, bad = 0;
			char key[16];
			struct rb_blob b, r;
			uint64_t t0 = now_us();
			for (int i = 0; i < n; i++) {
				snprintf(key, sizeof(key), "bench%d", i);
				blob(&b, 1, key);
				b.data = payload;
				b.datalen = sizes[k];
				b.store = (uint16_t)store;
				bad += req(s, &b, NULL) != 0;
			}
			uint64_t t1 = now_us();
			for (int i = 0; i < n; i++) {
				snprintf(key, sizeof(key), "bench%d", i);
				blob(&b, 4, key);
				bad += req(s, &b, &r) != 0 || r.datalen != sizes[k];
			}
			uint64_t t2 = now_us();
			for (int i = 0; i < n; i++) {
				snprintf(key, sizeof(key), "bench%d", i);
				bad += del(s, key) != 0;
			}
			CHECKF(bad == 0, "%d of %d requests failed", bad, 3 * n);
			printf("gencfg bench: store %d size %u: %u adds/s %u reads/s\n", store,
			       (unsigned)sizes[k], rate(n, t1 - t0), rate(n, t2 - t1));
		}
	fflush(stdout);
	close(s);
}

static const struct t_case cases[] = {
    {"keys", case_keys},       {"depends", case_depends}, {"stores", case_stores},
    {"stats", case_stats},     {"sysctl", case_sysctl},   {"restart", case_restart},
    {"replication", case_replication}, {"bench", case_bench},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
