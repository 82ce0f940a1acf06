// Ethernet input under libFuzzer: arbitrary frames, split over two mbufs
// at an arbitrary point, into devices of each tagging mode (untagged, one
// tag, two tags, tagged and untagged side by side, driver-named, hinted)
// with a few VLAN units in the VLAN-id tree. Every frame must be consumed
// exactly once (freed or handed to a consumer) and no read may leave it.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns one input into a frame and pushes it through ether_input_internal against a device whose
// tagging the input also picks. The first three bytes choose the mode, the split point and the
// receive interface hint; the rest is the frame. setup() lays out the device, its units and their
// tags, build() makes the mbuf chain, and the kernel calls defined here answer from those globals.
// live_mbufs rises for mbufs built and falls for mbufs freed, so it must be zero once the queues
// are flushed.
static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;

#include "net/link/if_ether.h"
#include "net/if/if_stack.h"
#include "net/link/netisr.h"
#include "net/route/rt_table.h"
#include "dev/qvthost/qvthost.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/random.h"
#include "sys/systm.h"

namespace {
int live_mbufs;
ifl_t units[4];
iff_t fam2;
}

extern "C" {
struct pcpu __pcpu[1];
struct wek_props_t fuzz_props;
struct wek_t fuzz_wek = {0, nullptr, &fuzz_props, nullptr};
struct wek_t *wek = &fuzz_wek;
int32_t *qvt_cap_p = nullptr;
struct harvest_select harvest;
struct mbstat mbstat;
int nmbclusters = 1000, m_ncl_sys_thresh_low = 10;
struct itable32 *iftable[IF_AF_MAX];
ift rt_table_list[RT_AF_MAX];
extern const uint8_t prf_highbit[256];
const uint8_t prf_highbit[256] = {8, 7, 6, 6, 5, 5, 5, 5, 4, 4, 4, 4, 4, 4, 4, 4,
				  3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
				  2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
				  2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
				  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
				  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
				  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
				  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
struct malloc_type M_RNODE[1], M_IFSTAT[1], M_IFLOGICAL[1], M_IFFAMILY[1];

// Ignores the flags and hands out zeroed memory; a request for zero bytes still gets one, so a
// null result means failure.
void *malloc(unsigned long size, struct malloc_type *, int)
{
	return libc_calloc(1, size ? size : 1);
}
void free(void *p, struct malloc_type *) { libc_free(p); }
void kern_log(int, const char *, ...) {}
int printf(const char *, ...) { return 0; }
void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
void mtx_init(struct mtx *, const char *, const char *, int) {}
void _mtx_lock_sleep(struct mtx *, uintptr_t, int, const char *, int) {}
void _mtx_unlock_sleep(struct mtx *, int, const char *, int) {}
void random_harvest(const void *, u_int, u_int, u_int, enum esource) {}
int netisr_dispatch(u_int, struct mbuf *) { return 0; }
struct netisr_proto netisr_proto[NETISR_MAXPROT];
void *ift_lookup(ift *, uint16_t) { return nullptr; }

void *itable32_lookup(struct itable32 *t, uint32_t idx)
{
	if (t == iftable[0])
		return idx >= 1 && idx <= 4 ? &units[idx - 1] : nullptr;
	return idx == 1 ? &fam2 : nullptr;
}
ifl_t *ifl_find(ifd_t *ifd, uint32_t unit)
{
	for (auto &u : units)
		if (u.ifl_dev == ifd && u.ifl_subunit == unit)
			return &u;
	return nullptr;
}
ifl_t *ifl_findnext(ifd_t *ifd, ifl_t *after)
{
	// A null after starts at the first unit. Otherwise the match on after is tested behind the
	// return, so after itself is passed over: from units[1] the search resumes at units[2].
	bool take = after == nullptr;
	for (auto &u : units) {
		if (take && u.ifl_dev == ifd)
			return &u;
		if (&u == after)
			take = true;
	}
	return nullptr;
}
iff_t *iff_find(ifl_t *ifl, int af) { return ifl == &units[0] && af == 40 ? &fam2 : nullptr; }
ifl_t *ifl_get_l2ifl(ifl_t *ifl) { return ifl; }
ifd_t *ifl_get_phy_ifd(ifl_t *ifl) { return ifl->ifl_dev; }

// Frees the whole chain, with the tags hanging off a packet header, and counts down once per mbuf.
// The successor is read before its mbuf is released.
void m_freem(struct mbuf *m)
{
	while (m != nullptr) {
		struct mbuf *n = m->m_next;
		if (m->m_flags & M_PKTHDR)
			while (struct m_tag *t = m->m_pkthdr.tags) {
				m->m_pkthdr.tags = t->m_tag_next;
				libc_free(t);
			}
		libc_free(m);
		live_mbufs--;
		m = n;
	}
}
// Makes the first len bytes contiguous in the first mbuf. When len exceeds MHLEN or the packet, it
// frees the chain and returns null, so the caller must not touch the mbuf again. With 5 bytes in
// front and 60 behind, len 14 moves 9 across and leaves 14 and 51.
struct mbuf *m_pullup(struct mbuf *m, int len)
{
	if (len > MHLEN || len > m->m_pkthdr.len) {
		m_freem(m);
		return nullptr;
	}
	while (m->m_len < len && m->m_next != nullptr) {
		struct mbuf *n = m->m_next;
		int take = len - m->m_len < n->m_len ? len - m->m_len : n->m_len;
		// Sliding the data to the start of m_pktdat leaves room for len bytes, which the MHLEN
		// test above bounds; old and new places may overlap, hence memmove.
		memmove(m->m_pktdat, m->m_data, (size_t)m->m_len);
		m->m_data = m->m_pktdat;
		memcpy(m->m_data + m->m_len, n->m_data, (size_t)take);
		m->m_len += take;
		n->m_data += take;
		n->m_len -= take;
		// A follower drained to nothing leaves the chain here, so it must be counted off here too,
		// as m_freem will not meet it.
		if (n->m_len == 0) {
			m->m_next = n->m_next;
			libc_free(n);
			live_mbufs--;
		}
	}
	return m;
}
// Trims from the front. Mbufs that run empty stay linked with m_len 0: dropping 14 from 5 and 60
// leaves 0 and 51.
void m_adj(struct mbuf *m, int len)
{
	m->m_pkthdr.len -= len;
	for (struct mbuf *n = m; n != nullptr && len > 0; n = n->m_next) {
		int take = len < n->m_len ? len : n->m_len;
		n->m_data += take;
		n->m_len -= take;
		len -= take;
	}
}
struct m_tag *m_tag_alloc(uint32_t cookie, int type, int len, int)
{
	auto *t = (struct m_tag *)libc_calloc(1, sizeof(struct m_tag) + (size_t)len);
	t->m_tag_id = (uint16_t)type;
	t->m_tag_len = (uint16_t)len;
	t->m_tag_cookie = cookie;
	return t;
}
struct m_tag *m_tag_locate(struct mbuf *m, uint32_t cookie, int type, struct m_tag *)
{
	for (struct m_tag *t = m->m_pkthdr.tags; t != nullptr; t = t->m_tag_next)
		if (t->m_tag_cookie == cookie && t->m_tag_id == type)
			return t;
	return nullptr;
}
void m_tag_prepend(struct mbuf *m, struct m_tag *t)
{
	t->m_tag_next = m->m_pkthdr.tags;
	m->m_pkthdr.tags = t;
}

// Consumers: each takes the packet.
int ip_recv_input(struct mbuf *m)
{
	m_freem(m);
	return 0;
}
int i802_3_slow_recv_input(struct mbuf *m)
{
	m_freem(m);
	return 0;
}
}

namespace {

struct ether_vlan_tag tag(uint16_t outer, uint16_t inner, uint16_t ntags)
{
	struct ether_vlan_tag t = {};
	t.vt_len = sizeof t;
	t.vt_outer_vid = __builtin_bswap16(outer);
	t.vt_inner_vid = __builtin_bswap16(inner);
	t.vt_outer_tpid = t.vt_inner_tpid = __builtin_bswap16(0x8100);
	t.vt_ntags = __builtin_bswap16(ntags);
	return t;
}

// One device per mode; the units hang off whichever device runs.
ifd_t dev;

void setup(uint8_t mode)
{
	memset(&dev, 0, sizeof dev);
	// This drops the ifl_vlan_tag pointers, so teardown() must have freed them after the previous
	// input.
	memset(units, 0, sizeof units);
	// The remainder by 6 uses the whole byte, so the two top bits shift it as well: 0x40 is 64,
	// remainder 4, giving a 14-byte header, port type 24 and link 44.
	static const uint8_t hdrlens[] = {14, 18, 22, 14, 14, 18};
	dev.ifd_media.ifm_hdrlen = hdrlens[mode % 6];
	dev.ifd_media.ifm_porttype = mode % 6 == 3 ? 150 : (mode & 0x40) ? 24 : 0;
	dev.ifd_media.ifm_link = mode % 6 == 4 ? 44 : 1;
	if (mode & 0x80)
		dev.ifd_agg_parent = &dev;
	for (int i = 0; i < 4; i++) {
		units[i].ifl_dev = &dev;
		units[i].ifl_index = (uint32_t)i + 1;
		units[i].ifl_subunit = i == 3 ? ETHER_UNIT_SPECIAL : (uint32_t)i;
		units[i].ifl_encaps = i == 2 ? 57 : 14;
	}
	struct ether_vlan_tag tags[3] = {tag(100, 0xfff, 1), tag(4094, 0xfff, 1),
					 tag(10, 20, 2)};
	for (int i = 0; i < 3; i++)
		ether_vid_add(&units[i], &tags[i], nullptr, nullptr, 0);
}

void teardown()
{
	for (int i = 0; i < 3; i++)
		if (units[i].ifl_vlan_tag != nullptr) {
			// The delete works from a copy of the tag, separate from the unit's own record, which
			// is freed after it.
			struct ether_vlan_tag t = *units[i].ifl_vlan_tag;
			ether_vid_delete(&units[i], &units[i], &t, 0);
			libc_free(units[i].ifl_vlan_tag);
		}
	if (dev.ifd_vid_tree != nullptr)
		abort();
}

struct mbuf *build(const uint8_t *data, size_t len, size_t split)
{
	auto *m = (struct mbuf *)libc_calloc(1, MSIZE);
	live_mbufs++;
	m->m_flags = M_PKTHDR;
	m->m_data = m->m_pktdat;
	// Split 0 gives an empty first mbuf, and a split beyond the frame or MHLEN is cut down. What
	// remains goes into as many followers of up to MLEN bytes as it takes.
	size_t first = split < len ? split : len;
	if (first > MHLEN)
		first = MHLEN;
	memcpy(m->m_data, data, first);
	m->m_len = (int)first;
	m->m_pkthdr.len = (int)len;
	struct mbuf **tail = &m->m_next;
	for (size_t off = first; off < len;) {
		auto *n = (struct mbuf *)libc_calloc(1, MSIZE);
		live_mbufs++;
		n->m_data = n->m_dat;
		size_t take = len - off < MLEN ? len - off : MLEN;
		memcpy(n->m_data, data + off, take);
		n->m_len = (int)take;
		off += take;
		*tail = n;
		tail = &n->m_next;
	}
	return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3 || size > 3 + 2000)
		return 0;
	uint8_t mode = data[0], split = data[1], hint = data[2];
	setup(mode);
	arpintrq = {};
	arpintrq.ifq_maxlen = 65000;
	arpintrq.ifq_maxcount = 500;
	tnpintrq = arpintrq;
	ethoam_cfm_intrq = arpintrq;
	struct mbuf *m = build(data + 3, size - 3, split);
	m->m_pkthdr.rcvif = hint % 6;   // 0 none, 1..4 units, 5 unknown
	int r = ether_input_internal(&dev, m);
	if (r != 0 && r != ENETDOWN)
		abort();
	// Frames still waiting in a queue count as live, so the queues are emptied before the balance
	// is taken.
	ifqflush(&arpintrq);
	ifqflush(&tnpintrq);
	ifqflush(&ethoam_cfm_intrq);
	teardown();
	if (live_mbufs != 0)
		abort();
	return 0;
}
