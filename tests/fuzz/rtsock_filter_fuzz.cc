// Filter programs under libFuzzer: the input is turned into a program
// (entries of every type, member names from the tables, operators, skip
// distances and lengths as they come), prepared for one of the base
// structures and run over an object and a control block. Every buffer is
// allocated at its exact size, so ASan stops any read outside the
// program, the objects or the structures their members lead to; a
// program is either refused at preparation or runs to a result.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;

#include "netrtsock/core/rtsock.h"
#include "net/if/if_var.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "sys/systm.h"

extern "C" {
struct malloc_type M_PCB[1];
void *malloc(unsigned long size, struct malloc_type *, int)
{
	return libc_calloc(1, size ? size : 1);
}
void free(void *p, struct malloc_type *)
{
	libc_free(p);
}
void kern_log(int, const char *, ...) {}
int printf(const char *, ...) { return 0; }
int copyin(const void *u, void *k, size_t n)
{
	memcpy(k, u, n);
	return 0;
}
void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
int rts_setflags(routecb_t *, uint32_t, uint32_t) { return 0; }
int rts_setlistenflags(routecb_t *, uint64_t) { return 0; }
// Filters installed on a socket with a replication client mark it.
void rts_ifstate_client_set_filters(struct ifstate_client *) {}
int rts_msg2obj(int) { return 54; }
int rts_rtcb_op_ok(routecb_t *, uint8_t, uint8_t) { return 1; }
}

namespace {

const char *const names[] = {
    "ifd_index", "ifd_name",  "ifd_media",  "ifa_iff",     "rnhi_nhs",   "rnh_type",
    "rnh_iff",   "rnh_af",    "iff_af",     "iff_ifl",     "ifl_dev",    "ifl_subunit",
    "ifl_index", "ifl_priv_flags", "ifm_porttype", "ifm_link", "ifm_type", "rt_nh",
    "rt_prefix", "rt_plen",   "rt_table_id", "rt_proto",  "rt_type",    "rtm_type",
    "rtm_op",    "rts_stats", "rts_proc",   "rtcb_sender_id", "gencfg_total_size",
    "route_count", "dev_id",  "rtb_id",     "rtb_af",     "nothing",
};
const char *const bases[] = {"rtentry_t", "ifd_t", "ifl_t", "iff_t", "ifa_t", "rnh_t",
			     "routecb_t"};

struct Reader {
	const uint8_t *p;
	size_t n;
	uint8_t byte()
	{
		if (n == 0)
			return 0;
		n--;
		return *p++;
	}
	uint32_t word()
	{
		uint32_t v = 0;
		for (int i = 0; i < 4; i++)
			v |= (uint32_t)byte() << (8 * i);
		return v;
	}
};

// An exact-size heap copy of some bytes of the input.
template <typename T> T *object(Reader &r)
{
	auto *o = (T *)libc_calloc(1, sizeof(T));
	for (size_t i = 0; i < sizeof(T); i++)
		((uint8_t *)o)[i] = r.byte();
	return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool inited;
	if (!inited) {
		rts_filter_init();
		inited = true;
	}
	Reader r{data, size};
	const char *base = bases[r.byte() % (sizeof(bases) / sizeof(bases[0]))];
	bool raw = r.byte() & 1;
	std::vector<uint8_t> body;
	if (raw) {
		uint32_t n = r.byte() * 16u + r.byte() % 16;
		for (uint32_t i = 0; i < n && r.n > 0; i++)
			body.push_back(r.byte());
	} else {
		int entries = r.byte() % 24;
		for (int k = 0; k < entries; k++) {
			uint8_t sel = r.byte();
			uint16_t type = (uint16_t)(sel % 17);
			std::vector<uint8_t> val;
			switch (type) {
			case 1: {
				const char *nm = names[r.byte() % (sizeof(names) / sizeof(names[0]))];
				val.assign(nm, nm + strlen(nm) + ((sel & 0x80) ? 0 : 1));
				break;
			}
			case 12: {
				uint8_t l = r.byte() % 12;
				for (uint8_t i = 0; i < l; i++)
					val.push_back((uint8_t)('a' + r.byte() % 4));
				if (!(sel & 0x80))
					val.push_back(0);
				break;
			}
			case 15:
				for (int i = 0; i < 16; i++)
					val.push_back(r.byte());
				break;
			case 9:
			case 13:
				break;
			default: {
				uint32_t w = type == 11 ? r.byte() % 22 : r.word();
				val.assign((uint8_t *)&w, (uint8_t *)&w + 4);
				break;
			}
			}
			uint8_t flags = r.byte();
			uint32_t skip = (flags & 0x3) ? (uint32_t)(r.byte() % 8) * 16 + ((flags & 4) ? 8 : 0) : 0;
			uint32_t arg = (flags & 8) ? r.byte() % 6 : 0;
			uint16_t len = (uint16_t)(16 + val.size());
			if (flags & 0x10)
				len = (uint16_t)(len + r.byte() % 40 - 20);
			size_t off = body.size();
			body.resize(off + ((16 + val.size() + 15) & ~15u), 0);
			memcpy(&body[off], &skip, 4);
			body[off + 4] = (flags >> 5) & 1;
			memcpy(&body[off + 8], &arg, 4);
			memcpy(&body[off + 12], &type, 2);
			memcpy(&body[off + 14], &len, 2);
			if (!val.empty()) // an empty vector's data() may be null
				memcpy(&body[off + 16], val.data(), val.size());
		}
	}
	// The installed copy: header, entries, and the slack installation
	// gives the last entry's stride.
	uint16_t total = (uint16_t)body.size();
	if (!raw && !body.empty() && (r.byte() & 1))
		total = (uint16_t)(total - r.byte() % 16);
	size_t alloc = 16 + ((total + 15u) & ~15u) + 16;
	auto *prog = (uint8_t *)libc_calloc(1, alloc);
	memcpy(prog + 14, &total, 2);
	if (!body.empty())
		memcpy(prog + 16, body.data(), body.size() < (size_t)total ? body.size() : total);
	auto *p = (rts_filter_entry *)prog;

	// The objects a program may reach, with the pointers the member
	// tables follow set to other exact-size objects or null.
	auto *d = object<ifd_t>(r);
	auto *l = object<ifl_t>(r);
	auto *f = object<iff_t>(r);
	auto *a = object<ifa_t>(r);
	auto *nh = object<rnh_t>(r);
	auto *rt = object<rtentry_t>(r);
	auto *cb = object<routecb_t>(r);
	l->ifl_dev = (r.byte() & 1) ? d : nullptr;
	f->iff_ifl = (r.byte() & 1) ? l : nullptr;
	a->ifa_iff = (r.byte() & 1) ? f : nullptr;
	nh->rnh_iff = (r.byte() & 1) ? f : nullptr;
	rt->rt_nh = (r.byte() & 1) ? nh : nullptr;
	cb->rts_stats = nullptr;
	void *objs[] = {rt, d, l, f, a, nh, cb};
	void *obj = objs[0];
	for (size_t i = 0; i < sizeof(bases) / sizeof(bases[0]); i++)
		if (bases[i] == base)
			obj = objs[i];

	if (rts_filter_prep_fields(base, p) != nullptr) {
		int res = rts_filter(obj, p, cb);
		(void)res;
	}
	libc_free(prog);
	for (void *o : objs)
		libc_free(o);
	return 0;
}
