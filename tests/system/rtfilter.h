// Filter programs for routing-socket listeners, as a daemon builds them,
// and their installation with socket option 10.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

// A 16-byte header whose length field (offset 14) gives the size of the
// entries behind it; each entry a 16-byte header {skip, polarity,
// reserved, argument, type, length} and its value, starting on the next
// 16-byte boundary.
struct prog {
	unsigned char b[512];
	uint32_t off;
};

static inline void prog_entry(struct prog *p, uint16_t type, const void *val, uint16_t vlen)
{
	unsigned char *e = p->b + 16 + p->off;
	memset(e, 0, 16);
	uint16_t len = (uint16_t)(16 + vlen);
	memcpy(e + 12, &type, 2);
	memcpy(e + 14, &len, 2);
	memcpy(e + 16, val, vlen);
	p->off += (uint32_t)((len + 15) & ~15);
	uint16_t total = (uint16_t)p->off;
	memset(p->b, 0, 14);
	memcpy(p->b + 14, &total, 2);
}

static inline void prog_int(struct prog *p, uint16_t type, uint32_t v)
{
	prog_entry(p, type, &v, 4);
}

static inline void prog_str(struct prog *p, uint16_t type, const char *s)
{
	prog_entry(p, type, s, (uint16_t)(strlen(s) + 1));
}

// Option 10: listen flags, install mask, removal mask, one program per
// listener index.
struct filter_arg {
	uint64_t flags, install, remove;
	uint32_t progs[54];
};
_Static_assert(sizeof(struct filter_arg) == 240, "option 10 argument");

// 0 or the option's errno.
static inline int install_filter(int s, uint64_t flags, uint64_t install, uint64_t remove,
				 int index, const struct prog *p)
{
	struct filter_arg a;
	memset(&a, 0, sizeof(a));
	a.flags = flags;
	a.install = install;
	a.remove = remove;
	if (p != NULL)
		a.progs[index] = (uint32_t)(uintptr_t)p->b;
	return setsockopt(s, 17, 10, &a, sizeof(a)) == 0 ? 0 : errno;
}
