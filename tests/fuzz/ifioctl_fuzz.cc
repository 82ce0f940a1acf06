// Interface ioctls under libFuzzer: the input builds a small world of
// devices (names, link addresses of any length, units, families on tables,
// addresses) and then a request record, a command and a list buffer of a
// given length. The list must never be written past its length (the buffer
// is allocated to exactly that size), the reported length must cover only
// whole records, and the protocol's control entry sees only the commands
// it may be handed.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Taken before the kernel headers come in, so the code below reaches the C library through these
// pointers whatever those headers make of the names.
static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;
static int (*const libc_vsnprintf)(char *, size_t, const char *, va_list) = vsnprintf;

#include "net/if/if_ioctl.h"
#include "net/if/if_var.h"
#include "net/lookup/ift.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"

namespace {

// The vectors own every object; the pointers between objects only borrow. A device's position in
// ifds equals its ifd_index, which the table stubs below rely on.
struct world {
	std::vector<ifd_t *> ifds;           // by index
	std::vector<ifl_t *> ifls;
	std::vector<iff_t *> iffs;
	std::vector<ifa_t *> ifas;
	std::vector<uint8_t *> addrs;
} w;

// Exhausted input reads as zeros, so a short input still builds a complete world and request.
struct cursor {
	const uint8_t *p;
	size_t n;
	uint8_t byte() { return n ? (n--, *p++) : 0; }
};

// Frees from the vectors and never follows the links, so the order among the lists does not
// matter; only the link address, which its device owns, must go before that device. Emptying w
// keeps one input's objects out of the next.
void free_world()
{
	for (auto *d : w.ifds) {
		if (d != nullptr)
			libc_free(d->ifd_lladdr);
		libc_free(d);
	}
	for (auto *l : w.ifls)
		libc_free(l);
	for (auto *f : w.iffs)
		libc_free(f);
	for (auto *a : w.ifas)
		libc_free(a);
	for (auto *a : w.addrs)
		libc_free(a);
	w = {};
}

void build(cursor &c)
{
	// One to five devices, so index 0 exists in every world.
	int ndev = c.byte() % 5 + 1;
	for (int i = 0; i < ndev; i++) {
		auto *d = (ifd_t *)libc_calloc(1, sizeof(ifd_t));
		// Index 0 is the ".local." device when the first byte says so.
		int nl = c.byte() % IFD_NAMELEN;
		// At most IFD_NAMELEN - 1 letters are written, so the zeroed allocation supplies the
		// terminator. Empty and duplicate names can occur.
		for (int k = 0; k < nl; k++)
			d->ifd_name[k] = (char)('a' + c.byte() % 26);
		if (i == 0 && (c.byte() & 1))
			strcpy(d->ifd_name, ".local.");
		d->ifd_index = (uint16_t)i;
		d->ifd_flags = c.byte();
		d->ifd_devflags = (uint16_t)(c.byte() << 1);
		int alen = c.byte();
		if (alen != 0) {
			// A length of 1 still gets two bytes because a[1] is written; any longer address gets
			// exactly its stated length. Length 0 leaves the pointer null.
			auto *a = (uint8_t *)libc_calloc(1, (size_t)(alen < 2 ? 2 : alen));
			a[0] = (uint8_t)alen;
			a[1] = c.byte();
			d->ifd_lladdr = (struct sockaddr *)a;
		}
		w.ifds.push_back(d);
		int nunits = c.byte() % 3;
		for (int u = 0; u < nunits; u++) {
			auto *l = (ifl_t *)libc_calloc(1, sizeof(ifl_t));
			l->ifl_dev = d;
			// The largest value is 255 << 23, which fits in 32 bits. Bytes 3 and 26 give 3 << 2 =
			// 12.
			l->ifl_subunit = (uint32_t)c.byte() << (c.byte() % 24);
			l->ifl_flags = c.byte();
			w.ifls.push_back(l);
			int nf = c.byte() % 3;
			for (int f = 0; f < nf; f++) {
				auto *ff = (iff_t *)libc_calloc(1, sizeof(iff_t));
				ff->iff_af = c.byte() % 4;
				ff->iff_table_id = c.byte() % 3;
				// Families, and addresses below, are pushed at the head, so the lists run in
				// reverse of input order.
				ff->iff_next = l->ifl_iffs;
				l->ifl_iffs = ff;
				w.iffs.push_back(ff);
				int na = c.byte() % 3;
				for (int a = 0; a < na; a++) {
					auto *ia = (ifa_t *)libc_calloc(1, sizeof(ifa_t));
					ia->ifa_gen = c.byte();
					ia->ifa_next = ff->iff_ifas;
					ff->iff_ifas = ia;
					w.ifas.push_back(ia);
				}
			}
		}
	}
}

bool in_list(const u_long *l, size_t n, u_long cmd)
{
	for (size_t i = 0; i < n; i++)
		if (l[i] == cmd)
			return true;
	return false;
}

// Of the commands sent below, only 0xc04c6999 is absent from the refused list, so it alone may
// arrive here, and only with an interface already found.
int fake_control(struct socket *, u_long cmd, caddr_t, struct ifnet *ifp, struct thread *)
{
	static const u_long refused[] = {0x804c690cu, 0x804c690eu, 0x804c6913u, 0x804c6916u,
					 0x804c6910u, 0x804c6918u, 0x804c6931u, 0x804c6932u,
					 0x804c6934u, 0x804c6936u, 0xc04c6917u, 0xc04c6933u,
					 0xc04c6935u, 0xc04c690du, 0xc04c690fu, 0xc04c6912u,
					 0xc04c6915u, SIOCGIFCONF, OSIOCGIFCONF, SIOCGIFFLAGS};
	if (ifp == nullptr || in_list(refused, sizeof refused / sizeof refused[0], cmd))
		abort();
	return EINVAL;
}

struct pr_usrreqs fuzz_usrreqs;
struct domain fuzz_domain;
struct protosw fuzz_proto;

} // namespace

extern "C" {

ift ifdevtable;

int pru_control_notsupp(struct socket *, u_long, caddr_t, struct ifnet *, struct thread *)
{
	return EOPNOTSUPP;
}

int k_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = libc_vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

void *ift_lookup(ift *, uint16_t idx)
{
	return idx < w.ifds.size() ? w.ifds[idx] : nullptr;
}

uint16_t ift_getnext_index(ift *, uint16_t idx)
{
	// Zero marks the end: with three devices the walk goes 0, 1, 2, 0. The sum is wider than 16
	// bits, so index 65535 also ends it.
	return idx + 1u < w.ifds.size() ? (uint16_t)(idx + 1) : 0;
}

ifd_t *ifd_find(const char *name, int len)
{
	for (auto *d : w.ifds)
		if ((int)strnlen(d->ifd_name, IFD_NAMELEN) == len && memcmp(d->ifd_name, name, len) == 0)
			return d;
	return nullptr;
}

// A null after starts at the device's first unit. The flag is set only after the return test, so
// after itself is not returned.
ifl_t *ifl_findnext(ifd_t *ifd, ifl_t *after)
{
	bool seen = after == nullptr;
	for (auto *l : w.ifls) {
		if (l->ifl_dev != ifd)
			continue;
		if (seen)
			return l;
		seen = l == after;
	}
	return nullptr;
}

ifl_t *ifl_find(ifd_t *ifd, uint32_t unit)
{
	for (auto *l : w.ifls)
		if (l->ifl_dev == ifd && l->ifl_subunit == unit)
			return l;
	return nullptr;
}

// An odd ifa_gen means no local address and leaves out untouched; an even one such as 10 gives
// 10.10.10.10.
int in_ifa_local(const ifa_t *ifa, uint8_t out[4])
{
	if (ifa->ifa_gen & 1)
		return ENOENT;
	memset(out, (int)ifa->ifa_gen, 4);
	return 0;
}

// The pcb pointer is a table number in disguise, set in the entry below, and must not be
// dereferenced.
uint16_t inp_table_of(struct inpcb *inp)
{
	return (uint16_t)(uintptr_t)inp;
}

int copyout(const void *k, void *u, size_t n)
{
	memcpy(u, k, n);
	return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	cursor c = {data, size};
	build(c);
	fuzz_usrreqs.pru_control = (c.byte() & 1) ? fake_control : pru_control_notsupp;
	fuzz_domain.dom_family = (c.byte() & 1) ? AF_INET : 1;
	fuzz_proto.pr_domain = &fuzz_domain;
	fuzz_proto.pr_usrreqs = &fuzz_usrreqs;
	struct socket so = {};
	so.so_proto = &fuzz_proto;
	uint8_t t = c.byte();
	// Odd t picks table 0 to 2, the range build gives the families (t = 5 gives 2); even t asks
	// for any table.
	so.so_pcb = t & 1 ? (void *)(uintptr_t)(t % 3) : (void *)(uintptr_t)INP_TABLE_ANY;
	uint8_t kind = c.byte();
	if (kind & 1) {
		// The length is 0 to 2047; zero still gets a one-byte buffer.
		int32_t len = (int32_t)(c.byte() | (c.byte() << 8)) % 2048;
		auto *buf = (uint8_t *)libc_malloc(len > 0 ? (size_t)len : 1);
		struct ifconf ifc = {len, (caddr_t)buf};
		u_long cmd = (kind & 2) ? OSIOCGIFCONF : SIOCGIFCONF;
		int e = ifioctl(&so, cmd, (caddr_t)&ifc, nullptr);
		// Checked only on success.
		if (e == 0 && (ifc.ifc_len < 0 || ifc.ifc_len > len))
			abort();
		libc_free(buf);
	} else {
		struct ifreq r;
		for (size_t i = 0; i < sizeof r; i++)
			((uint8_t *)&r)[i] = c.byte();
		static const u_long cmds[] = {SIOCGIFFLAGS, 0xc04c690du, 0xc04c690fu, 0xc04c6912u,
					      0xc04c6915u, 0x804c690cu, 0x804c6910u, 0xc04c6917u,
					      0xc04c6999u};
		u_long cmd = cmds[c.byte() % (sizeof cmds / sizeof cmds[0])];
		(void)ifioctl(&so, cmd, (caddr_t)&r, nullptr);
	}
	// Must follow the request, since the lookup stubs hand out pointers into the world.
	free_world();
	return 0;
}

} // extern "C"
