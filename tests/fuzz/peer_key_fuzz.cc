// The identity keys of objects not yet consumed by a peer under
// libFuzzer: random kinds, names, units, families and blob keys are
// built into keys (never longer than the key area, always terminated),
// then recorded, looked up and freed in the store, which must end empty.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;
static int (*const libc_vsnprintf)(char *, size_t, const char *, va_list) = vsnprintf;

#include "net/lookup/patricia.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/errno.h"
#include "sys/systm.h"

extern "C" {
struct malloc_type M_TEMP[1];
void *malloc(unsigned long size, struct malloc_type *, int)
{
	return libc_calloc(1, size ? size : 1);
}
void free(void *p, struct malloc_type *)
{
	libc_free(p);
}
void kern_log(int, const char *, ...) {}
int k_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = libc_vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}
void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
}

namespace {

struct Input {
	const uint8_t *p;
	size_t n;
	uint8_t byte() { return n ? (n--, *p++) : 0; }
};

struct Ident {
	int kind;
	uint32_t unit;
	uint8_t fam;
	std::vector<char> name;   // a string, or blob key bytes
};

Ident take(Input &in)
{
	static const int kinds[] = {0, 1, 2, 39, 7};
	Ident id;
	id.kind = kinds[in.byte() % 5];
	id.unit = (uint32_t)in.byte() << 8 | in.byte();
	id.fam = in.byte();
	size_t len = in.byte() % 160;
	for (size_t i = 0; i < len; i++)
		id.name.push_back((char)(id.kind == 39 ? in.byte() : 1 + in.byte() % 255));
	if (id.kind == 39)
		id.unit = (uint32_t)id.name.size();
	id.name.push_back('\0');
	return id;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool once = (rtsock_peer_unconsumed_obj_init(), true);
	(void)once;
	Input in{data, size};
	std::vector<Ident> ids;
	std::vector<struct ifstate *> recs;
	while (in.n > 0 && ids.size() < 16) {
		Ident id = take(in);
		uint8_t key[PEER_KEY_MAX];
		int n = rtsock_peer_unconsumed_key(id.kind, id.name.data(), &id.unit, &id.fam, key);
		if (n < 0 || n > PEER_KEY_MAX)
			abort();
		if (n > 0 && n < PEER_KEY_MAX && key[n] != 0)
			abort();
		auto *r = (struct ifstate *)libc_calloc(1, sizeof(struct ifstate));
		rtsock_peer_unconsumed_obj_add(id.kind, id.name.data(), &id.unit, &id.fam, 1, r);
		bool stored = n > 0 && n < PEER_KEY_MAX;
		int found = rtsock_peer_unconsumed_obj_find(id.kind, id.name.data(), &id.unit, &id.fam);
		// A blob key that is a byte prefix of another is refused by the
		// tree (and logged); an unusable key is never found.
		if (!stored && found == EEXIST)
			abort();
		ids.push_back(id);
		recs.push_back(r);
	}
	for (size_t i = 0; i < ids.size(); i++) {
		Ident &id = ids[i];
		rtsock_peer_unconsumed_obj_free(id.kind, id.name.data(), &id.unit, &id.fam, recs[i]);
		libc_free(recs[i]);
	}
	if (peer_unconsumed_obj_root.root != nullptr)
		abort();
	return 0;
}
