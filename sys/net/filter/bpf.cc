// Packet capture devices: "bpf%d" clones, capture points per device and
// unit, the extension header, buffers, read/write/poll/kqueue, the
// requests and net.bpf.

#include "net/filter/bpf.h"

#include "net/if/if_attach.h"
#include "net/link/if_ether.h"
#include "net/if/if_stack.h"
#include "net/if/if_var.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/poll.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/sigio.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/callout.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Packets handed over by the interface code are filtered and copied into per-descriptor buffers,
// which user programs read through character devices. Interfaces and units own capture points,
// points hold lists of bound descriptors, and the tap functions walk such a list and store a
// record wherever the descriptor's filter accepts the packet. Two buffers circulate through store,
// hold and free roles: taps fill the store buffer, a rotation makes it the hold buffer, and a read
// empties that and returns it as free. Locks nest from the global list to the point to the
// descriptor. A descriptor has to be opened and then bound before it captures or sends.
MALLOC_DEFINE(M_BPF, "BPF", "BPF data");

extern "C" {
extern int debug_mpsafenet;
int bpf_bufsize = 4096;
int bpf_maxbufsize = 524288;
int bpf_maxinsns = 1024;
}

namespace {

struct bpf_d;

// A capture point of a device or of one unit.
struct bpf_if {
	// Singly linked list with a back pointer to the previous link's address, so an entry can be
	// unlinked without walking from the head, whether its predecessor is the head pointer or
	// another entry.
	struct bpf_if *bif_next;
	struct bpf_if **bif_prev;
	struct bpf_d *bif_dlist;
	void *bif_reserved;
	uint32_t bif_dlt;
	// Length of the record header written before a packet, padded so that the data behind the link
	// header is aligned; bpfattach computes it once.
	uint32_t bif_hdrlen;
	struct mtx bif_mtx;
	uint8_t bif_is_ifl;
	// Holds a unit when bif_is_ifl is set and a device otherwise, so it has to be read through
	// bif_ifd or bif_ifl, which test that flag before casting.
	void *bif_owner;
};

// State of one open device. Once buffers exist, two of them are spread over the three pointers
// bd_sbuf, bd_hbuf and bd_fbuf, so a null bd_fbuf means that a full buffer is still waiting for
// the reader.
struct bpf_d {
	struct bpf_d *bd_next;
	struct bpf_d **bd_prev;
	uint8_t *bd_sbuf, *bd_hbuf, *bd_fbuf;
	uint32_t bd_slen, bd_hlen, bd_bufsize;
	struct bpf_if *bd_bif;
	// Read timeout in clock ticks; 0 makes a read sleep without limit and keeps poll and kqueue
	// from starting the callout.
	int bd_rtout;
	struct bpf_insn *bd_rfilter, *bd_wfilter;
	// bd_rcount counts packets offered to the read filter, bd_dcount those the filter accepted but
	// for which no buffer was free. bd_fcount, further down, counts the accepted ones, dropped
	// ones included.
	uint32_t bd_rcount, bd_dcount;
	uint8_t bd_promisc, bd_state, bd_immediate;
	int bd_hdrcmplt, bd_seesent, bd_async, bd_sig;
	struct sigio *bd_sigio;
	struct selinfo bd_sel;
	struct mtx bd_mtx;
	struct callout bd_callout;
	uint32_t bd_fcount;
	pid_t bd_pid;
	char bd_pcomm[19];
	// Set by BIOCLOCK and not cleared by another request, so the restriction lasts until the
	// device is closed.
	int bd_locked;
	struct cdev *bd_dev;
};

// State of the poll timeout. Poll or kqueue moves IDLE to WAITING when it starts the callout, and
// the callout moves WAITING to TIMED_OUT. From then on a partly filled store buffer counts as
// readable, until a read or a request puts the state back to IDLE.
enum { BPF_IDLE = 0, BPF_WAITING = 1, BPF_TIMED_OUT = 2 };

struct bpf_if *bpf_iflist;
struct mtx bpf_mtx;
int bpf_bpfd_cnt;

ifd_t *bif_ifd(const bpf_if *bp)
{
	return bp->bif_is_ifl ? static_cast<ifl_t *>(bp->bif_owner)->ifl_dev
			      : static_cast<ifd_t *>(bp->bif_owner);
}

// A null result means that the point belongs to the whole device, which callers use to tell the
// two kinds apart.
ifl_t *bif_ifl(const bpf_if *bp)
{
	return bp->bif_is_ifl ? static_cast<ifl_t *>(bp->bif_owner) : nullptr;
}

ifl_t *ifl_by_index(uint32_t idx)
{
	return iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], idx) : nullptr;
}

ifl_t *first_ifl(ifd_t *ifd)
{
	return ifl_findnext(ifd, nullptr);
}

bool in_list(uint32_t v, const uint16_t *l, int n)
{
	for (int i = 0; i < n; i++)
		if (l[i] == v)
			return true;
	return false;
}

// Link types by ifm_link, the rule a device change and every bind apply.
int dlt_by_link(uint8_t link)
{
	static const uint16_t t180[] = {5, 10, 28, 48, 49, 50, 65, 66, 67};
	if (link == 4 || link == 76)
		return 179;
	if (in_list(link, t180, 9))
		return 180;
	if (link == 6)
		return 181;
	return -1;
}

bool type9_card(uint16_t card)
{
	static const uint16_t cards[] = {0x225, 0x227, 0x228, 0x229, 0x22a, 0x22b, 0x260,
					 0x295, 0x60e, 0x60f, 0x613, 0x61f, 0x620, 0x64f,
					 0x650, 0x651, 0x652, 0x659, 0x66e, 0x66f};
	return in_list(card, cards, 20);
}

// The link type of an interface by its media, or -1 for none. listing:
// the rules of the link-type list.
int dlt_for(ifd_t *ifd, ifl_t *ifl, bool listing)
{
	const ifmedia_t &m = ifd->ifd_media;
	static const uint16_t zero[] = {1, 11, 12, 13, 14, 18, 24, 37, 42};
	static const uint16_t t178[] = {3, 33, 34, 38, 39, 41};
	static const uint16_t t179[] = {0, 4, 57, 76};
	if (in_list(m.ifm_type, zero, 9))
		return 0;
	if (in_list(m.ifm_type, t178, 6))
		return 178;
	switch (m.ifm_type) {
	case 2:
		if ((ifd->ifd_kflags & IFD_KF_AGGREGATE) &&
		    (m.ifm_link == 8 || m.ifm_link == 22 || m.ifm_link == 33 || m.ifm_link == 46))
			return 135;
		// Demux devices and units of type 3 or 13 are told apart when a point is created, while a
		// listing reports 0 for them, the same as for the rest of this media type.
		if (!listing && (ifd_is_demux(ifd) ||
				 (ifl != nullptr && (ifl->ifl_type == 3 || ifl->ifl_type == 13))))
			return 178;
		return 0;
	case 4:
		return 10;
	case 6:
		if (m.ifm_link == 0)
			return 179;
		if (int d = dlt_by_link(m.ifm_link); d >= 0)
			return d;
		if (m.ifm_link == 17)
			return 130;
		if (m.ifm_link == 18)
			return 131;
		if (m.ifm_link == 39)
			return 134;
		return -1;
	case 7:
		return in_list(m.ifm_link, t179, 4) ? 179 : -1;
	case 8:
		return 8;
	case 9:
		// No driver of this system exposes the type's flags byte; the
		// card types stand in for both uses.
		return type9_card(m.ifm_card_type) ? 135 : 137;
	case 15:
		if (m.ifm_link != 19)
			return -1;
		return ifl != nullptr && ifl->ifl_type == 16 ? 131 : 130;
	case 16:
		return 132;
	case 17:
		return 133;
	case 19:
		return 164;
	case 20:
		if (m.ifm_link == 40 && ifl != nullptr)
			return ifl->ifl_type == 16 ? 131 : 130;
		return m.ifm_link == 39 ? 134 : -1;
	case 21:
	case 22:
	case 23:
		return 136;
	case 26:
		return 167;
	case 27:
		if (m.ifm_link == 6)
			return 181;
		if (m.ifm_link == 0 || m.ifm_link == 4 || m.ifm_link == 76)
			return 179;
		return m.ifm_link == 40 ? 130 : -1;
	case 28:
		return m.ifm_card_type == 1596 ? 194 : 174;
	case 30:
		return 183;
	case 31:
		return 200;
	case 44:
		return 232;
	}
	return -1;
}

// The unused parameters default to -1, so a caller may ask for one to three families. A null unit
// has no families and yields false.
bool has_family(ifl_t *ifl, int a, int b = -1, int c = -1)
{
	for (iff_t *f = ifl != nullptr ? ifl->ifl_iffs : nullptr; f != nullptr; f = f->iff_next)
		if (f->iff_af == a || f->iff_af == b || f->iff_af == c)
			return true;
	return false;
}

// The underlying interface's device name starts with one of the prefixes.
bool under_named(ifl_t *ifl, const char *const *pre, int n)
{
	ifl_t *u = ifl_by_index(ifl->ifl_uifl_index);
	if (u == nullptr || u->ifl_dev == nullptr)
		return false;
	for (int i = 0; i < n; i++)
		if (strncmp(u->ifl_dev->ifd_name, pre[i], 2) == 0)
			return true;
	return false;
}

// The link type a bind decides again from ifm_link; 45 when the unit
// cannot carry this link.
int redecide_dlt(ifd_t *ifd, ifl_t *ifl, uint32_t *dlt)
{
	uint8_t link = ifd->ifd_media.ifm_link;
	if (int d = dlt_by_link(link); d >= 0) {
		*dlt = (uint32_t)d;
		return 0;
	}
	static const char *const at[] = {"at"};
	static const char *const eth[] = {"fe", "xe", "et", "ge"};
	switch (link) {
	case 17:
		*dlt = ifl != nullptr && ifl->ifl_type == 16 ? 131 : 130;
		return 0;
	case 18:
		*dlt = 131;
		return 0;
	case 39:
		*dlt = 134;
		return 0;
	case 20:
		if (!has_family(ifl, 50, 2, 28))
			return 45;
		*dlt = 178;
		return 0;
	case 31:
		if (!has_family(ifl, 50))
			return 45;
		*dlt = 178;
		return 0;
	case 44:
	case 77:
		if (ifl == nullptr)
			return 45;
		if (ifl->ifl_encaps == 14 || ifl->ifl_encaps == 57)
			*dlt = 178;
		else if (ifl->ifl_encaps == 10 || ifl->ifl_encaps == 11 || ifl->ifl_encaps == 12 ||
			 ifl->ifl_encaps == 70)
			*dlt = 180;
		return 0;
	case 56:
		if (ifl == nullptr)
			*dlt = 167;
		else if (under_named(ifl, at, 1))
			*dlt = 168;
		else if (under_named(ifl, eth, 4))
			*dlt = 167;
		return 0;
	case 79:
		*dlt = 178;
		return 0;
	}
	return 0;
}

// Returns a reference to the owner's own pointer, so the same expression serves to publish a new
// point and to clear it when the point is freed.
void *&owner_slot(bool is_ifl, void *owner)
{
	return is_ifl ? static_cast<ifl_t *>(owner)->ifl_bpf : static_cast<ifd_t *>(owner)->ifd_bpf;
}

// A new capture point for the owner, or null when its media has none.
bpf_if *bpfattach(ifd_t *ifd, ifl_t *ifl)
{
	int dlt = dlt_for(ifd, ifl, false);
	if (dlt < 0)
		return nullptr;
	auto *bp = static_cast<bpf_if *>(malloc(sizeof(bpf_if), M_BPF, M_NOWAIT | M_ZERO));
	if (bp == nullptr)
		panic("bpfattach");
	uint32_t hl = ifd->ifd_media.ifm_hdrlen;
	bp->bif_dlt = (uint32_t)dlt;
	// Rounds so that record header plus link header is a multiple of 8, which puts the network
	// header on an 8-byte offset from the record's start. With a 14-byte link header, 14 + 67 = 81
	// rounds down to 80, and 80 - 14 gives a 66-byte record header; with no link header the result
	// is 64.
	bp->bif_hdrlen = ((hl + 67) & ~7u) - hl;
	mtx_init(&bp->bif_mtx, "bpf interface lock", nullptr, MTX_DEF);
	bp->bif_is_ifl = ifl != nullptr;
	bp->bif_owner = ifl != nullptr ? (void *)ifl : (void *)ifd;
	owner_slot(bp->bif_is_ifl, bp->bif_owner) = bp;
	mtx_lock(&bpf_mtx);
	bp->bif_next = bpf_iflist;
	if (bpf_iflist != nullptr)
		bpf_iflist->bif_prev = &bp->bif_next;
	bpf_iflist = bp;
	bp->bif_prev = &bpf_iflist;
	mtx_unlock(&bpf_mtx);
	return bp;
}

// The descriptor list must be empty by now, since nothing here unbinds descriptors. The owner must
// still exist, because its pointer is cleared and its name may be printed.
void bpf_point_free(bpf_if *bp)
{
	owner_slot(bp->bif_is_ifl, bp->bif_owner) = nullptr;
	mtx_lock(&bpf_mtx);
	*bp->bif_prev = bp->bif_next;
	if (bp->bif_next != nullptr)
		bp->bif_next->bif_prev = bp->bif_prev;
	mtx_unlock(&bpf_mtx);
	if (bootverbose) {
		ifl_t *ifl = bif_ifl(bp);
		if (ifl != nullptr)
			printf("bpf: %s.%u detached\n", ifl->ifl_dev->ifd_name, ifl->ifl_subunit);
		else
			printf("bpf: %s detached\n", bif_ifd(bp)->ifd_name);
	}
	mtx_destroy(&bp->bif_mtx);
	free(bp, M_BPF);
}

// The descriptor must be unbound on entry: its list links are overwritten, so a previous list
// would keep pointing at it. The point's mutex is taken before the descriptor's, the same order as
// in the tap functions.
void bpf_attachd(bpf_d *d, bpf_if *bp)
{
	mtx_lock(&bp->bif_mtx);
	mtx_lock(&d->bd_mtx);
	d->bd_bif = bp;
	d->bd_next = bp->bif_dlist;
	if (bp->bif_dlist != nullptr)
		bp->bif_dlist->bd_prev = &d->bd_next;
	bp->bif_dlist = d;
	d->bd_prev = &bp->bif_dlist;
	mtx_unlock(&d->bd_mtx);
	mtx_unlock(&bp->bif_mtx);
	bpf_bpfd_cnt++;
}

// Unbinds; the point goes with its last descriptor.
void bpf_detachd(bpf_d *d)
{
	bpf_if *bp = d->bd_bif;
	if (bp == nullptr)
		return;
	mtx_lock(&bp->bif_mtx);
	mtx_lock(&d->bd_mtx);
	*d->bd_prev = d->bd_next;
	if (d->bd_next != nullptr)
		d->bd_next->bd_prev = d->bd_prev;
	d->bd_next = nullptr;
	d->bd_prev = nullptr;
	d->bd_bif = nullptr;
	mtx_unlock(&d->bd_mtx);
	// Taken while the point's mutex is still held, because the decision to free the point depends
	// on the list as this unlink left it.
	bool empty = bp->bif_dlist == nullptr;
	mtx_unlock(&bp->bif_mtx);
	bpf_bpfd_cnt--;
	// Fetched before the point can be freed below, since the device is reached through it.
	// Promiscuous mode is given back after both mutexes are released.
	ifd_t *ifd = bif_ifd(bp);
	if (d->bd_promisc) {
		d->bd_promisc = 0;
		int e = ifpromisc(ifd, 0);
		// ENXIO is accepted quietly; other failures are logged, and the unbind goes on regardless.
		if (e != 0 && e != ENXIO)
			printf("%s: bpf_detach: ifpromisc failed (%d)\n", ifd->ifd_name, e);
	}
	if (empty)
		bpf_point_free(bp);
}

// Discards buffered records and zeroes the counters. The hold buffer goes back to the free slot,
// so the pair of buffers stays complete. Callers hold the descriptor's mutex, as the taps change
// the same fields.
void reset_d(bpf_d *d)
{
	if (d->bd_hbuf != nullptr) {
		d->bd_fbuf = d->bd_hbuf;
		d->bd_hbuf = nullptr;
	}
	d->bd_slen = 0;
	d->bd_hlen = 0;
	d->bd_rcount = 0;
	d->bd_dcount = 0;
	d->bd_fcount = 0;
}

// The descriptor's mutex must be held, as KNOTE_LOCKED expects and as bd_state needs. It reaches
// sleeping readers, the signal owner if asynchronous mode is on, select and poll waiters, and
// kqueue. A state of TIMED_OUT is left as it is, so that the woken poller still finds a partly
// filled buffer readable.
void bpf_wakeup(bpf_d *d)
{
	if (d->bd_state == BPF_WAITING) {
		callout_stop(&d->bd_callout);
		d->bd_state = BPF_IDLE;
	}
	wakeup(d);
	if (d->bd_async && d->bd_sig != 0 && d->bd_sigio != nullptr)
		pgsigio(&d->bd_sigio, d->bd_sig, 0);
	selwakeuppri(&d->bd_sel, PSOCK);
	KNOTE_LOCKED(&d->bd_sel.si_note, 0);
}

// Needs an empty hold slot and a buffer in the free slot. Otherwise the hold buffer would be lost
// or the store pointer would become null. Both callers check one of the two slots, which settles
// the other because there are two buffers for three slots.
void rotate(bpf_d *d)
{
	d->bd_hbuf = d->bd_sbuf;
	d->bd_hlen = d->bd_slen;
	d->bd_sbuf = d->bd_fbuf;
	d->bd_slen = 0;
	d->bd_fbuf = nullptr;
}

typedef void bpf_copier(const void *src, uint8_t *dst, uint32_t len);

void plain_copy(const void *src, uint8_t *dst, uint32_t len)
{
	memcpy(dst, src, len);
}

// Gathers len bytes from an mbuf chain, crossing as many mbufs as it takes. The chain must hold at
// least len bytes, or the kernel panics; catchpacket keeps to this by limiting the captured length
// to the packet's length.
void chain_copy(const void *src, uint8_t *dst, uint32_t len)
{
	for (auto *m = static_cast<const struct mbuf *>(src); len > 0; m = m->m_next) {
		if (m == nullptr)
			panic("bpf_mcopy");
		uint32_t n = (uint32_t)m->m_len < len ? (uint32_t)m->m_len : len;
		memcpy(dst, mtod(m, const uint8_t *), n);
		dst += n;
		len -= n;
	}
}

void put32(uint8_t *p, uint32_t v)
{
	memcpy(p, &v, 4);
}

// Stores one record; the descriptor's mutex is held.
void catchpacket(bpf_d *d, const void *pkt, uint32_t pktlen, uint32_t snaplen, bpf_copier *cp)
{
	uint32_t hdrlen = d->bd_bif->bif_hdrlen;
	uint32_t totlen = hdrlen + (snaplen < pktlen ? snaplen : pktlen);
	if (totlen > d->bd_bufsize)
		totlen = d->bd_bufsize;
	uint32_t curlen = BPF_WORDALIGN(d->bd_slen);
	bool wake = false;
	// The record does not fit behind the ones already stored. With a 4096-byte buffer holding 4000
	// bytes, a 66-byte header and 60 bytes of packet make 4126, so the buffers rotate and the
	// record starts at offset 0 of the fresh one. If the reader still has the other buffer, the
	// packet is counted as dropped instead.
	if (curlen + totlen > d->bd_bufsize) {
		if (d->bd_fbuf == nullptr) {
			d->bd_dcount++;
			return;
		}
		rotate(d);
		wake = true;
		curlen = 0;
	} else if (d->bd_immediate || d->bd_state == BPF_TIMED_OUT) {
		wake = true;
	}
	uint8_t *h = d->bd_sbuf + curlen;
	// The fields written below take up 18 bytes; clearing the whole header keeps old buffer
	// contents out of the padding that follows them.
	memset(h, 0, hdrlen);
	struct timeval tv;
	microtime(&tv);
	put32(h, (uint32_t)tv.tv_sec);
	put32(h + 4, (uint32_t)tv.tv_usec);
	// The captured length comes first and the full packet length second, so a reader can tell a
	// shortened record by comparing the two.
	put32(h + 8, totlen - hdrlen);
	put32(h + 12, pktlen);
	uint16_t hl = (uint16_t)hdrlen;
	// Readers find the packet through this stored header length, which varies with the link header
	// of the interface.
	memcpy(h + 16, &hl, 2);
	cp(pkt, h + hdrlen, totlen - hdrlen);
	d->bd_slen = curlen + totlen;
	// The wakeup comes after bd_slen is updated, because the kqueue filter it runs looks at that
	// length to decide whether there is data.
	if (wake)
		bpf_wakeup(d);
}

// The extension header's item writer: an item that would take the area
// past its limit is left out.
struct ext_hdr {
	uint8_t b[BPF_EXT_HDRLEN + BPF_EXT_ITEMS_MAX];
	uint32_t items;
	// Writes type, length and then the value with its low byte first: type 1, length 2 and value
	// 0x0123 become the bytes 01 02 23 01, and items grows by 4. Leaving out a long item does not
	// stop a shorter one that follows from being stored.
	void add(uint8_t type, uint8_t len, uint32_t v)
	{
		if (items + 2 + len > BPF_EXT_ITEMS_MAX)
			return;
		uint8_t *p = b + BPF_EXT_HDRLEN + items;
		p[0] = type;
		p[1] = len;
		for (int i = 0; i < len; i++)
			p[2 + i] = (uint8_t)(v >> (8 * i));
		items += 2u + len;
	}
};

uint8_t link_item(const ifd_t *ifd)
{
	uint8_t l = ifd->ifd_media.ifm_link;
	return l == 71 || l == 72 ? 1 : l;
}

bool tnp_device(const ifd_t *ifd)
{
	uint16_t i = ifd->ifd_index;
	return i == 0 || i == 2 || i == 3 || i == 7 || i == 8;
}

uint32_t be16at(const uint8_t *p)
{
	return (uint32_t)p[0] << 8 | p[1];
}

// Items 7 and 8 for an internal-network packet: the interface the inner
// record names.
void tnp_items(ext_hdr &x, const ifd_t *ifd, struct mbuf *m)
{
	if (!tnp_device(ifd) || m->m_len < 15)
		return;
	uint16_t et = (uint16_t)be16at(mtod(m, const uint8_t *) + 12);
	if (et != 0x8850) {
		kern_log(LOG_DEBUG, "%s(): no TNP found (0x%04x)\n", "bpf_mtap", et);
		return;
	}
	uint8_t h[2];
	if (m_copydata_nopanic(m, 14, 2, (caddr_t)h) != 0)
		return;
	uint32_t hlen = 0;
	// The first two bytes behind the Ethernet header tell how much to skip before the record. A
	// first byte of 0x15 has 5 in its low four bits and 1 in the next two, so with a matching
	// second byte 8 bytes are skipped and the record is read at offset 22.
	if ((h[0] & 0xf) == 5 && (h[1] & 0x7f) == 0) {
		uint32_t v = (h[0] >> 4) & 3;
		hlen = v == 1 ? 8 : v >= 2 ? 16 : 0;
	}
	uint8_t rec[8];
	if (m_copydata_nopanic(m, (int)(14 + hlen), 8, (caddr_t)rec) != 0)
		return;
	ifd_t *rd = nullptr;
	ifl_t *rl = nullptr;
	// The first byte selects how the interface is named: for 2, bytes 6 and 7 are a device index
	// and the device's first unit is used; otherwise bytes 4 to 7 form one 32-bit unit index, and
	// the device follows from the unit.
	if (rec[0] == 2) {
		rd = (ifd_t *)ift_lookup(&ifdevtable, (uint16_t)be16at(rec + 6));
		rl = rd != nullptr ? first_ifl(rd) : nullptr;
	} else {
		rl = ifl_by_index(be16at(rec + 4) << 16 | be16at(rec + 6));
		rd = rl != nullptr ? rl->ifl_dev : nullptr;
	}
	if (rd == nullptr)
		return;
	x.add(7, 1, link_item(rd));
	if (rl != nullptr)
		x.add(8, 1, rl->ifl_encaps);
}

// The header's items, in the order a reader expects them.
void gen_gaw_tlv(ext_hdr &x, const ifd_t *ifd, const ifl_t *ifl, struct mbuf *m)
{
	x.add(3, 1, link_item(ifd));
	if (ifl != nullptr)
		x.add(6, 1, ifl->ifl_encaps);
	x.add(1, 2, ifd->ifd_index);
	if (ifl != nullptr) {
		x.add(4, 4, ifl->ifl_index);
		if (ifl->ifl_subunit != 0)
			x.add(5, 4, ifl->ifl_subunit);
	}
	tnp_items(x, ifd, m);
}

// Picks the unit that the extension header describes. A point bound to a unit answers for itself;
// a device point takes the index from the packet header for porttype 116, and otherwise falls back
// to the device's first unit, which may be null.
ifl_t *mtap_ifl(bpf_if *bp, ifd_t *ifd, struct mbuf *m, int dir)
{
	if (bp->bif_is_ifl)
		return bif_ifl(bp);
	if ((dir & 3) && ifd->ifd_media.ifm_porttype == 116 && (m->m_flags & M_PKTHDR))
		return ifl_by_index(m->m_pkthdr.rcvif);
	return first_ifl(ifd);
}

// Sent packets of logical-tunnel devices carry a 4-byte word the capture
// leaves out.
bool strips_word(ifd_t *ifd, struct mbuf *m, int dir)
{
	if (dir & 1)
		return false;
	uint8_t l = ifd->ifd_media.ifm_link;
	if (l == 44 || l == 77)
		return true;
	if (ifd->ifd_media.ifm_porttype != 80 || !(m->m_flags & M_PKTHDR))
		return false;
	ifl_t *r = ifl_by_index(m->m_pkthdr.rcvif);
	return r != nullptr && r->ifl_dev != nullptr && r->ifl_dev->ifd_media.ifm_link == 44;
}

void offer_chain(bpf_if *bp, struct mbuf *chain, int dir)
{
	// The length includes the extension header at the front of the chain, so filter offsets, snap
	// length and the recorded packet length all count from that header and not from the link
	// header.
	uint32_t len = m_length(chain, nullptr);
	mtx_lock(&bp->bif_mtx);
	for (bpf_d *d = bp->bif_dlist; d != nullptr; d = d->bd_next) {
		// Descriptors that do not want sent packets are passed over before the counters, so these
		// packets do not show up in bd_rcount.
		if (!d->bd_seesent && !(dir & 1))
			continue;
		mtx_lock(&d->bd_mtx);
		d->bd_rcount++;
		// A buffer length of 0 tells bpf_filter that the pointer is an mbuf chain and not flat
		// memory, hence the cast.
		uint32_t slen = bpf_filter(d->bd_rfilter, (const uint8_t *)chain, len, 0);
		if (slen != 0) {
			d->bd_fcount++;
			catchpacket(d, chain, len, slen, chain_copy);
		}
		mtx_unlock(&d->bd_mtx);
	}
	mtx_unlock(&bp->bif_mtx);
}

// Builds a temporary mbuf with the extension header, links it in front of the packet and offers
// the chain. The caller keeps ownership of its packet. If the header mbuf cannot be had, the
// packet is still offered, just without the header.
void bpf_mtap(bpf_if *bp, struct mbuf *m, int dir)
{
	ifd_t *ifd = bif_ifd(bp);
	ifl_t *ifl = mtap_ifl(bp, ifd, m, dir);
	struct mbuf *dup = nullptr;
	if (strips_word(ifd, m, dir)) {
		// The packet still has to be sent by the caller, so the 4 bytes are trimmed from a full
		// copy; trimming the original would change what goes out.
		dup = m_dup(m, M_NOWAIT);
		if (dup == nullptr) {
			kern_log(LOG_WARNING, "%s(): couldn't obtain mbuf for creating a writable copy\n",
				 "bpf_mtap");
			return;
		}
		m_adj(dup, 4);
		m = dup;
	}
	struct mbuf *hm = m_get(M_NOWAIT, MT_DATA);
	struct mbuf *chain = m;
	if (hm == nullptr) {
		kern_log(LOG_WARNING,
			 "%s(): couldn't obtain mbuf for bpf extension encapsulation header\n",
			 "bpf_mtap");
	} else {
		ext_hdr x{};
		memcpy(x.b, BPF_EXT_MAGIC, 3);
		x.b[3] = (uint8_t)dir;
		gen_gaw_tlv(x, ifd, ifl, m);
		// The item area's length is stored with its high byte first, unlike the item values, which
		// are stored low byte first. For 22 bytes of items the two bytes are 00 16.
		x.b[4] = (uint8_t)(x.items >> 8);
		x.b[5] = (uint8_t)x.items;
		if (x.items != 0)
			x.b[3] |= BPF_EXT_F_ITEMS;
		hm->m_len = (int)(BPF_EXT_HDRLEN + x.items);
		memcpy(mtod(hm, uint8_t *), x.b, (size_t)hm->m_len);
		hm->m_next = m;
		chain = hm;
	}
	if (bp->bif_dlist != nullptr)
		offer_chain(bp, chain, dir);
	if (hm != nullptr) {
		// Unlinked first, so the freed header no longer refers to the caller's packet; m_free then
		// releases that one mbuf.
		hm->m_next = nullptr;
		m_free(hm);
	}
	if (dup != nullptr)
		m_freem(dup);
}

// The flat-memory counterpart of offer_chain. There is no extension header and no direction, so
// the descriptor's choice about sent packets is not consulted.
void bpf_tap(bpf_if *bp, const uint8_t *pkt, uint32_t len)
{
	mtx_lock(&bp->bif_mtx);
	for (bpf_d *d = bp->bif_dlist; d != nullptr; d = d->bd_next) {
		mtx_lock(&d->bd_mtx);
		d->bd_rcount++;
		uint32_t slen = bpf_filter(d->bd_rfilter, pkt, len, len);
		if (slen != 0) {
			d->bd_fcount++;
			catchpacket(d, pkt, len, slen, plain_copy);
		}
		mtx_unlock(&d->bd_mtx);
	}
	mtx_unlock(&bp->bif_mtx);
}

// Wakes and unbinds every descriptor, then the point is gone.
void bpf_point_detach(bpf_if *bp)
{
	while (bp->bif_dlist != nullptr) {
		bpf_d *d = bp->bif_dlist;
		// Noted beforehand, because unbinding the final descriptor frees the point, after which bp
		// may not be read even for the loop test.
		bool last = d->bd_next == nullptr;
		bpf_detachd(d);
		mtx_lock(&d->bd_mtx);
		// Woken after the unbind, so a sleeping reader that runs again finds bd_bif null and
		// returns ENXIO instead of going back to sleep.
		bpf_wakeup(d);
		mtx_unlock(&d->bd_mtx);
		if (last)
			return; // the point went with it
	}
	bpf_point_free(bp);
}

void bpf_timed_out(void *arg)
{
	auto *d = static_cast<bpf_d *>(arg);
	mtx_lock(&d->bd_mtx);
	// The state is tested again under the mutex, since a read, a request or a wakeup may have
	// ended the wait while this handler was starting. With an empty store buffer nobody is woken
	// yet; the next stored packet does it, because catchpacket also wakes on TIMED_OUT.
	if (d->bd_state == BPF_WAITING) {
		d->bd_state = BPF_TIMED_OUT;
		if (d->bd_slen != 0)
			bpf_wakeup(d);
	}
	mtx_unlock(&d->bd_mtx);
}

// A full hold buffer counts in every mode, while a partly filled store buffer counts in immediate
// mode or after a timeout. Poll and kqueue share this test, so they agree on readiness.
bool readable(const bpf_d *d)
{
	return d->bd_hlen != 0 ||
	       ((d->bd_immediate || d->bd_state == BPF_TIMED_OUT) && d->bd_slen != 0);
}

// Also forgets a timeout that has already fired, not just a pending one. The descriptor's mutex is
// held by the callers.
void stop_timeout(bpf_d *d)
{
	if (d->bd_state == BPF_WAITING)
		callout_stop(&d->bd_callout);
	d->bd_state = BPF_IDLE;
}

void record_pid(bpf_d *d, struct thread *td)
{
	if (td != nullptr && td->td_proc != nullptr)
		d->bd_pid = td->td_proc->p_pid;
}

bpf_d *dev_d(struct cdev *dev)
{
	return static_cast<bpf_d *>(dev->si_drv1);
}

int bpf_allocbufs(bpf_d *d)
{
	d->bd_fbuf = static_cast<uint8_t *>(malloc(d->bd_bufsize, M_BPF, M_WAITOK));
	d->bd_sbuf = static_cast<uint8_t *>(malloc(d->bd_bufsize, M_BPF, M_WAITOK));
	if (d->bd_fbuf == nullptr || d->bd_sbuf == nullptr) {
		free(d->bd_fbuf, M_BPF);
		free(d->bd_sbuf, M_BPF);
		d->bd_fbuf = d->bd_sbuf = nullptr;
		return ENOBUFS;
	}
	d->bd_slen = d->bd_hlen = 0;
	return 0;
}

int bpf_setif(bpf_d *d, const bpf_ifreq *ifr)
{
	char name[61];
	memcpy(name, ifr->ifr_name, 60);
	name[60] = '\0';
	int nl;
	uint32_t unit;
	int len = (int)strlen(name);
	if (int e = if_fullname(name, len, &nl, &unit))
		return e;
	ifd_t *ifd = ifd_find(name, nl);
	if (ifd == nullptr)
		return ENXIO;
	ifl_t *ifl = nl < len ? ifl_find(ifd, unit) : nullptr;
	if (ifd->ifd_flags & 0x3)
		return ENETDOWN;
	// Buffers are made at the first bind and kept over later ones, so their size is the one in
	// force at that moment.
	if (d->bd_sbuf == nullptr) {
		if (int e = bpf_allocbufs(d))
			return e;
	}
	void *cur = ifl != nullptr ? ifl->ifl_bpf : ifd->ifd_bpf;
	auto *bp = static_cast<bpf_if *>(cur);
	if (bp == nullptr && (bp = bpfattach(ifd, ifl)) == nullptr)
		return ENXIO;
	int result = 0;
	// Binding again to the same point skips the detach and attach, and with them the loss of
	// promiscuous mode, but still clears the buffers and counters below.
	if (d->bd_bif != bp) {
		if (d->bd_bif != nullptr)
			bpf_detachd(d);
		result = redecide_dlt(ifd, ifl, &bp->bif_dlt);
		bpf_attachd(d, bp);
	}
	mtx_lock(&d->bd_mtx);
	reset_d(d);
	mtx_unlock(&d->bd_mtx);
	return result;
}

// Moves the descriptor to an existing point of the same interface that has the wanted type,
// looking at the unit's point before the device's. No point is created, so a type that neither has
// gives EINVAL and leaves the binding as it was. The caller has checked that the descriptor is
// bound.
int bpf_setdlt(bpf_d *d, uint32_t dlt)
{
	bpf_if *cur = d->bd_bif;
	if (cur->bif_dlt == dlt)
		return 0;
	ifd_t *ifd = bif_ifd(cur);
	ifl_t *ifl = bif_ifl(cur);
	bpf_if *bp = nullptr;
	if (ifl != nullptr && ifl->ifl_bpf != nullptr &&
	    static_cast<bpf_if *>(ifl->ifl_bpf)->bif_dlt == dlt)
		bp = static_cast<bpf_if *>(ifl->ifl_bpf);
	else if (ifd->ifd_bpf != nullptr && static_cast<bpf_if *>(ifd->ifd_bpf)->bif_dlt == dlt)
		bp = static_cast<bpf_if *>(ifd->ifd_bpf);
	if (bp == nullptr)
		return EINVAL;
	// The unbind turns promiscuous mode off and clears the flag, so the wish is remembered here
	// and the mode requested again after the move. A failure there is logged, and the request
	// still succeeds with the flag left at 0.
	bool promisc = d->bd_promisc != 0;
	// The target point must outlive the unbind of the current one.
	bpf_detachd(d);
	bpf_attachd(d, bp);
	mtx_lock(&d->bd_mtx);
	reset_d(d);
	mtx_unlock(&d->bd_mtx);
	if (promisc) {
		int e = ifpromisc(ifd, 1);
		if (e != 0) {
			if (ifl != nullptr)
				printf("%s.%u: bpf_setdlt: ifpromisc failed (%d)\n", ifd->ifd_name,
				       ifl->ifl_subunit, e);
			else
				printf("%s: bpf_setdlt: ifpromisc failed (%d)\n", ifd->ifd_name, e);
		} else {
			d->bd_promisc = 1;
		}
	}
	return 0;
}

// Installs, replaces or removes one of the two filters. A new program is copied in and validated
// before the mutex is taken, so a failure leaves the old filter and the buffered records
// untouched.
int bpf_setf(bpf_d *d, const bpf_program *fp, bool wfilter)
{
	bpf_insn *&slot = wfilter ? d->bd_wfilter : d->bd_rfilter;
	if (fp->bf_insns == nullptr) {
		if (fp->bf_len != 0)
			return EINVAL;
		mtx_lock(&d->bd_mtx);
		bpf_insn *old = slot;
		slot = nullptr;
		reset_d(d);
		mtx_unlock(&d->bd_mtx);
		free(old, M_BPF);
		return 0;
	}
	if (fp->bf_len > (uint32_t)bpf_maxinsns) {
		kern_log(LOG_NOTICE, "filter length exceeded maximum limit");
		return EINVAL;
	}
	// An empty program with a pointer is refused: the validator needs an
	// instruction, and removing a filter is asked with a null pointer.
	if (fp->bf_len == 0)
		return EINVAL;
	size_t size = fp->bf_len * sizeof(bpf_insn);
	auto *prog = static_cast<bpf_insn *>(malloc(size, M_BPF, M_WAITOK));
	if (prog == nullptr)
		return ENOMEM;
	if (copyin(fp->bf_insns, prog, size) != 0 || !bpf_validate(prog, (int)fp->bf_len)) {
		free(prog, M_BPF);
		return EINVAL;
	}
	// The taps run the read filter under this mutex, so once the slot is swapped none of them can
	// still be using the old program and it can be freed after the unlock. The reset drops records
	// that the old filter had selected.
	mtx_lock(&d->bd_mtx);
	bpf_insn *old = slot;
	slot = prog;
	reset_d(d);
	mtx_unlock(&d->bd_mtx);
	free(old, M_BPF);
	return 0;
}

struct dlt_walk {
	bpf_d *d;
	bpf_dltlist *l;
	uint32_t n;
	int error;
};

// Negative values and 0 are passed over without using up an entry. The capacity is checked before
// each copy, so a user array with room for two entries gets two, and a third gives ENOMEM.
int dlt_store(dlt_walk *w, int v)
{
	if (v <= 0 || w->l->bfl_list == nullptr)
		return 0;
	if (w->n >= w->l->bfl_len)
		return ENOMEM;
	uint32_t u = (uint32_t)v;
	if (int e = copyout(&u, w->l->bfl_list + w->n, sizeof u))
		return e;
	w->n++;
	return 0;
}

int dlt_ifd(ifd_t *ifd, void *arg)
{
	auto *w = static_cast<dlt_walk *>(arg);
	if (ifd == bif_ifd(w->d->bd_bif))
		return 0;
	if (int e = dlt_store(w, dlt_for(ifd, nullptr, true)))
		return e;
	for (ifl_t *l = first_ifl(ifd); l != nullptr; l = ifl_findnext(ifd, l))
		if (int e = dlt_store(w, dlt_for(ifd, l, true)))
			return e;
	return 0;
}

int bpf_getdltlist(bpf_d *d, bpf_dltlist *l)
{
	dlt_walk w{d, l, 0, 0};
	int e = ifd_walk(dlt_ifd, &w);
	// On entry this field is the capacity of the user's array; on return it holds the number of
	// entries written, after an error too.
	l->bfl_len = w.n;
	return e;
}

void bpf_ifname(const bpf_if *bp, bpf_ifreq *ifr)
{
	ifd_t *ifd = bif_ifd(bp);
	ifl_t *ifl = bif_ifl(bp);
	strlcpy(ifr->ifr_name, ifd->ifd_name, sizeof ifr->ifr_name);
	size_t n = strlen(ifr->ifr_name);
	if (ifl != nullptr && ifl->ifl_subunit != 0 && sizeof ifr->ifr_name - n >= 10)
		snprintf(ifr->ifr_name + n, sizeof ifr->ifr_name - n, "%u", ifl->ifl_subunit);
}

// Lists what a locked descriptor may still do. Setting filters, binding, changing the link type
// and promiscuous mode are not among them, so a program can lock its descriptor and hand it on
// with the capture fixed.
bool allowed_locked(u_long cmd)
{
	switch (cmd) {
	case FIONREAD:
	case BIOCGBLEN:
	case BIOCFLUSH:
	case BIOCLOCK:
	case BIOCGDLT:
	case BIOCVERSION:
	case BIOCGRSIG:
	case BIOCGHDRCMPLT:
	case BIOCGETIF:
	case _IOR('t', 119, int):
	case BIOCGRTIMEOUT:
	case BIOCSRTIMEOUT:
	case BIOCGSTATS:
	case BIOCGDLTLIST:
	case BIOCIMMEDIATE:
		return true;
	}
	return false;
}

// The flag makes repeated requests harmless: the interface is asked once per descriptor, which
// matches the single release in bpf_detachd.
int bpf_promisc(bpf_d *d)
{
	if (d->bd_promisc)
		return 0;
	int e = ifpromisc(bif_ifd(d->bd_bif), 1);
	if (e == 0)
		d->bd_promisc = 1;
	return e;
}

int set_timeout(bpf_d *d, const bpf_timeval32 *t)
{
	struct timeval tv = {t->tv_sec, t->tv_usec};
	if (int e = itimerfix(&tv))
		return e;
	// tvtohz counts one extra tick for the one already running, which is taken off again. At 1000
	// ticks a second, 1.5 seconds gives 1501 - 1 = 1500, and BIOCGRTIMEOUT turns that back into 1
	// second and 500000 microseconds.
	d->bd_rtout = tvtohz(&tv) - 1;
	return 0;
}

// Requests that need a bound descriptor.
int bound_ioctl(bpf_d *d, u_long cmd, caddr_t addr)
{
	if (d->bd_bif == nullptr)
		return EINVAL;
	switch (cmd) {
	case BIOCPROMISC:
		return bpf_promisc(d);
	case BIOCGDLT:
		*(uint32_t *)addr = d->bd_bif->bif_dlt;
		return 0;
	case BIOCGETIF:
		bpf_ifname(d->bd_bif, (bpf_ifreq *)addr);
		return 0;
	case BIOCSDLT:
		return bpf_setdlt(d, *(uint32_t *)addr);
	case BIOCGDLTLIST:
		return bpf_getdltlist(d, (bpf_dltlist *)addr);
	case _IOWR('i', 33, bpf_ifreq): {
		ifd_t *ifd = bif_ifd(d->bd_bif);
		auto *la = (const ether_lladdr_rec *)ifd->ifd_lladdr_recs[0];
		if (la->la_alen != 0)
			memcpy(addr, la->la_addr, la->la_alen);
		else if (ifd->ifd_media.ifm_type == 3)
			memcpy(addr, la->la_addr, sizeof la->la_addr);
		return 0;
	}
	}
	return EINVAL;
}

int flag_ioctl(bpf_d *d, u_long cmd, caddr_t addr)
{
	uint32_t *v = (uint32_t *)addr;
	switch (cmd) {
	case BIOCIMMEDIATE:
		d->bd_immediate = (uint8_t)*v;
		return 0;
	case BIOCGRSIG:
		*v = (uint32_t)d->bd_sig;
		return 0;
	case BIOCSRSIG:
		if (*v >= 32)
			return EINVAL;
		d->bd_sig = (int)*v;
		return 0;
	case BIOCGHDRCMPLT:
		*v = (uint32_t)d->bd_hdrcmplt;
		return 0;
	case BIOCSHDRCMPLT:
		d->bd_hdrcmplt = *v != 0;
		return 0;
	case BIOCGSEESENT:
		*v = (uint32_t)d->bd_seesent;
		return 0;
	case BIOCSSEESENT:
		d->bd_seesent = (int)*v;
		return 0;
	case FIONBIO:
		return 0;
	case FIOASYNC:
		d->bd_async = *(int *)addr;
		return 0;
	case FIOSETOWN:
		return fsetown(*(int *)addr, &d->bd_sigio);
	case _IOW('t', 118, int):
		// Process groups are passed to fsetown as negative numbers, so the sign is turned here and
		// turned back when the owner is queried below.
		return fsetown(-(*(int *)addr), &d->bd_sigio);
	case FIOGETOWN:
		*(int *)addr = fgetown(&d->bd_sigio);
		return 0;
	case _IOR('t', 119, int):
		*(int *)addr = -fgetown(&d->bd_sigio);
		return 0;
	}
	// Tells bpfioctl that the request is not handled here and should be tried among those that
	// need a binding.
	return ENOIOCTL;
}

int bpf_sysctl_stats(SYSCTL_HANDLER_ARGS);

} // namespace

extern "C" {

d_open_t bpfopen;
d_close_t bpfclose;
d_read_t bpfread;
d_write_t bpfwrite;
d_ioctl_t bpfioctl;
d_poll_t bpfpoll;
d_kqfilter_t bpfkqfilter;

struct cdevsw bpf_cdevsw = {
    D_VERSION, D_NEEDGIANT, "bpf", bpfopen, nullptr, bpfclose, bpfread, bpfwrite, bpfioctl,
    bpfpoll, nullptr, nullptr, nullptr, bpfkqfilter, nullptr, nullptr, 0, 0, 0, nullptr, {}, {},
    0, nullptr};

static void filt_bpfdetach(struct knote *kn);
static int filt_bpfread(struct knote *kn, long hint);
// The leading 1 marks the knote's identifier as a file descriptor.
struct filterops bpfread_filtops = {1, nullptr, filt_bpfdetach, filt_bpfread};

int bpfopen(struct cdev *dev, int, int, struct thread *td)
{
	mtx_lock(&bpf_mtx);
	// Gives each device one user at a time. The test and the claim happen under the global mutex,
	// so of two simultaneous opens one gets EBUSY; the mutex is dropped before the allocation,
	// which may sleep.
	if (dev->si_drv1 != nullptr) {
		mtx_unlock(&bpf_mtx);
		return EBUSY;
	}
	dev->si_drv1 = (void *)1; // claimed while the descriptor is made
	mtx_unlock(&bpf_mtx);
	if (!(dev->si_flags & SI_NAMED))
		make_dev(&bpf_cdevsw, minor(dev), 0, 0, 0600, "bpf%d", dev2unit(dev));
	auto *d = static_cast<bpf_d *>(malloc(sizeof(bpf_d), M_BPF, M_WAITOK | M_ZERO));
	d->bd_bufsize = (uint32_t)bpf_bufsize;
	d->bd_sig = SIGIO;
	d->bd_seesent = 1;
	d->bd_dev = dev;
	record_pid(d, td);
	if (td != nullptr && td->td_proc != nullptr)
		strlcpy(d->bd_pcomm, td->td_proc->p_comm, sizeof d->bd_pcomm);
	mtx_init(&d->bd_mtx, devtoname(dev), "bpf cdev lock", MTX_DEF);
	// With debug_mpsafenet set, the callout runs without Giant; bpf_timed_out does its own locking
	// with the descriptor's mutex.
	callout_init(&d->bd_callout, debug_mpsafenet ? 1 : 0);
	// The knote list shares the descriptor's mutex, which is why bpf_wakeup can post events with
	// that mutex already held.
	knlist_init(&d->bd_sel.si_note, &d->bd_mtx, nullptr, nullptr, nullptr);
	dev->si_drv1 = d;
	return 0;
}

int bpfclose(struct cdev *dev, int, int, struct thread *)
{
	bpf_d *d = dev_d(dev);
	mtx_lock(&d->bd_mtx);
	stop_timeout(d);
	mtx_unlock(&d->bd_mtx);
	// Waits for a handler that is already running. The mutex must be free here, because
	// bpf_timed_out takes it and the wait would otherwise not end.
	callout_drain(&d->bd_callout);
	funsetown(&d->bd_sigio);
	// The unbind comes before the frees: while the descriptor is on a point's list, taps can still
	// reach its buffers and filter.
	bpf_detachd(d);
	selwakeuppri(&d->bd_sel, PSOCK);
	knlist_cleardel(&d->bd_sel.si_note, nullptr, 0, 1);
	knlist_destroy(&d->bd_sel.si_note);
	free(d->bd_sbuf, M_BPF);
	free(d->bd_hbuf, M_BPF);
	free(d->bd_fbuf, M_BPF);
	free(d->bd_rfilter, M_BPF);
	free(d->bd_wfilter, M_BPF);
	mtx_destroy(&d->bd_mtx);
	dev->si_drv1 = nullptr;
	free(d, M_BPF);
	return 0;
}

int bpfread(struct cdev *dev, struct uio *uio, int ioflag)
{
	bpf_d *d = dev_d(dev);
	// The read size must equal the buffer size exactly, so one read can take a whole hold buffer
	// and records are not split between reads.
	if ((uint32_t)uio->uio_resid != d->bd_bufsize)
		return EINVAL;
	mtx_lock(&d->bd_mtx);
	if (d->bd_state == BPF_WAITING)
		callout_stop(&d->bd_callout);
	// A timeout that fired during an earlier poll is remembered, so this read returns the partly
	// filled buffer at once instead of sleeping again.
	int timed_out = d->bd_state == BPF_TIMED_OUT;
	d->bd_state = BPF_IDLE;
	while (d->bd_hbuf == nullptr) {
		if ((d->bd_immediate || timed_out) && d->bd_slen != 0) {
			rotate(d);
			break;
		}
		// Tested inside the loop, so that a hold buffer filled before the interface went away is
		// still delivered, and a reader woken by the detach gets the error.
		if (d->bd_bif == nullptr) {
			mtx_unlock(&d->bd_mtx);
			return ENXIO;
		}
		if (ioflag & IO_NDELAY) {
			mtx_unlock(&d->bd_mtx);
			return EWOULDBLOCK;
		}
		// Releases the mutex during the sleep and takes it again before returning, so the fields
		// have to be examined afresh after it. A plain wakeup goes round the loop.
		int e = msleep(d, &d->bd_mtx, PSOCK | PCATCH, "bpf", d->bd_rtout);
		if (e == EINTR || e == ERESTART) {
			mtx_unlock(&d->bd_mtx);
			return e;
		}
		if (e == EWOULDBLOCK) {
			// The sleep timed out, but a packet may have rotated the buffers before the mutex was
			// regained; rotating a second time would overwrite the hold pointer. With nothing
			// stored at all, the read returns 0 bytes.
			if (d->bd_hbuf != nullptr)
				break;
			if (d->bd_slen == 0) {
				mtx_unlock(&d->bd_mtx);
				return 0;
			}
			rotate(d);
			break;
		}
	}
	// The copy may fault and sleep: the buffer is ours while it runs, as
	// the producers only touch the store and free buffers.
	uint8_t *hb = d->bd_hbuf;
	uint32_t hl = d->bd_hlen;
	mtx_unlock(&d->bd_mtx);
	int e = uiomove(hb, (int)hl, uio);
	mtx_lock(&d->bd_mtx);
	d->bd_fbuf = d->bd_hbuf;
	d->bd_hbuf = nullptr;
	d->bd_hlen = 0;
	mtx_unlock(&d->bd_mtx);
	return e;
}

// The written packet, checked against its link type and write filter.
static int bpf_movein(struct uio *uio, uint32_t dlt, uint32_t mtu, const bpf_insn *wfilter,
		      struct mbuf **mp)
{
	uint32_t hlen;
	switch (dlt) {
	case 0:
		hlen = 4;
		break;
	case 1:
	case 178:
		hlen = 14;
		break;
	case 8:
	case 10:
	case 12:
		hlen = 0;
		break;
	default:
		return EIO;
	}
	uint32_t len = (uint32_t)uio->uio_resid;
	// The link header is allowed on top of the MTU: for type 178 and an MTU of 1500, up to 1514
	// bytes pass. The next test keeps the packet within one cluster, as the copy below fills a
	// single mbuf.
	if (len > mtu + hlen)
		return EMSGSIZE;
	if (len > MCLBYTES)
		return EIO;
	struct mbuf *m = len > MHLEN ? m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR)
				     : m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return ENOBUFS;
	if (len < hlen) {
		m_freem(m);
		return EPERM;
	}
	m->m_pkthdr.len = m->m_len = (int)len;
	int e = uiomove(mtod(m, uint8_t *), (int)len, uio);
	// The write filter must accept the whole packet. One that returns 100 for a 200-byte packet
	// refuses it with EPERM, since packets are not sent shortened.
	if (e == 0 && bpf_filter(wfilter, mtod(m, const uint8_t *), len, len) < len)
		e = EPERM;
	if (e != 0) {
		m_freem(m);
		return e;
	}
	*mp = m;
	return 0;
}

int bpfwrite(struct cdev *dev, struct uio *uio, int)
{
	bpf_d *d = dev_d(dev);
	if (d->bd_bif == nullptr)
		return ENXIO;
	ifd_t *ifd = bif_ifd(d->bd_bif);
	ifl_t *ifl = bif_ifl(d->bd_bif);
	if (ifl == nullptr)
		ifl = first_ifl(ifd);
	if (ifd->ifd_flags & 0x6)
		return ENETDOWN;
	if (uio->uio_resid == 0)
		return 0;
	struct mbuf *m;
	if (int e = bpf_movein(uio, d->bd_bif->bif_dlt, ifd->ifd_media.ifm_mtu, d->bd_wfilter, &m))
		return e;
	m->m_pkthdr.ifl_out = ifl != nullptr ? ifl->ifl_index : 0;
	if (ifd->ifd_procs.devoutput == nullptr) {
		m_freem(m);
		return ENXIO;
	}
	// Giant is held around the driver's output routine. It is taken here if the caller does not
	// already have it, and released just in that case, so the caller's own hold is left alone.
	bool giant = mtx_owned(&Giant);
	if (!giant)
		mtx_lock(&Giant);
	int e = ifd->ifd_procs.devoutput(ifd, m);
	if (!giant)
		mtx_unlock(&Giant);
	return e;
}

// Each request first cancels a poll timeout, then passes the lock test, and is then tried here, in
// flag_ioctl and in bound_ioctl. An unknown request therefore ends as EINVAL.
int bpfioctl(struct cdev *dev, u_long cmd, caddr_t addr, int, struct thread *td)
{
	bpf_d *d = dev_d(dev);
	record_pid(d, td);
	mtx_lock(&d->bd_mtx);
	stop_timeout(d);
	mtx_unlock(&d->bd_mtx);
	if (d->bd_locked && !allowed_locked(cmd))
		return EPERM;
	uint32_t *v = (uint32_t *)addr;
	switch (cmd) {
	case FIONREAD:
		mtx_lock(&d->bd_mtx);
		*(int *)addr = (int)(d->bd_slen + d->bd_hlen);
		mtx_unlock(&d->bd_mtx);
		return 0;
	case BIOCGBLEN:
		*v = d->bd_bufsize;
		return 0;
	case BIOCSBLEN:
		// The size is fixed while bound, because the taps measure free space against it. The size
		// actually used is written back, so the caller learns of a limited value.
		if (d->bd_bif != nullptr)
			return EINVAL;
		if (*v > (uint32_t)bpf_maxbufsize)
			*v = (uint32_t)bpf_maxbufsize;
		else if (*v < 32)
			*v = 32;
		d->bd_bufsize = *v;
		return 0;
	case BIOCSETF:
	case BIOCSETWF:
		return bpf_setf(d, (const bpf_program *)addr, cmd == BIOCSETWF);
	case BIOCFLUSH:
		mtx_lock(&d->bd_mtx);
		reset_d(d);
		mtx_unlock(&d->bd_mtx);
		return 0;
	case BIOCSETIF:
		return bpf_setif(d, (const bpf_ifreq *)addr);
	case BIOCSRTIMEOUT:
		return set_timeout(d, (const bpf_timeval32 *)addr);
	case BIOCGRTIMEOUT: {
		auto *t = (bpf_timeval32 *)addr;
		t->tv_sec = d->bd_rtout / hz;
		t->tv_usec = (d->bd_rtout % hz) * tick;
		return 0;
	}
	case BIOCGSTATS: {
		auto *s = (bpf_stat *)addr;
		s->bs_recv = d->bd_rcount;
		s->bs_drop = d->bd_dcount;
		return 0;
	}
	case BIOCVERSION: {
		auto *ver = (bpf_version *)addr;
		ver->bv_major = 1;
		ver->bv_minor = 1;
		return 0;
	}
	case BIOCLOCK:
		d->bd_locked = 1;
		return 0;
	}
	int e = flag_ioctl(d, cmd, addr);
	return e != ENOIOCTL ? e : bound_ioctl(d, cmd, addr);
}

// A bound descriptor is reported writable without a check. If nothing is readable, the caller is
// recorded for the wakeup and the read timeout is started, unless the state shows that one is
// pending or has fired.
int bpfpoll(struct cdev *dev, int events, struct thread *td)
{
	bpf_d *d = dev_d(dev);
	// Unbound: report an error condition. Returning the errno itself as
	// the event mask would tell the poller "writable, priority data".
	if (d->bd_bif == nullptr)
		return POLLERR;
	record_pid(d, td);
	int revents = events & (POLLOUT | POLLWRNORM);
	if (events & (POLLIN | POLLRDNORM)) {
		mtx_lock(&d->bd_mtx);
		if (readable(d)) {
			revents |= events & (POLLIN | POLLRDNORM);
		} else {
			selrecord(td, &d->bd_sel);
			if (d->bd_rtout > 0 && d->bd_state == BPF_IDLE) {
				callout_reset(&d->bd_callout, d->bd_rtout, bpf_timed_out, d);
				d->bd_state = BPF_WAITING;
			}
		}
		mtx_unlock(&d->bd_mtx);
	}
	return revents;
}

int bpfkqfilter(struct cdev *dev, struct knote *kn)
{
	bpf_d *d = dev_d(dev);
	if (kn->kn_filter != EVFILT_READ)
		return EPERM;
	record_pid(d, curthread);
	kn->kn_fop = &bpfread_filtops;
	kn->kn_hook = d;
	knlist_add(&d->bd_sel.si_note, kn, 0);
	return 0;
}

static void filt_bpfdetach(struct knote *kn)
{
	auto *d = static_cast<bpf_d *>(kn->kn_hook);
	knlist_remove(&d->bd_sel.si_note, kn, 0);
}

static int filt_bpfread(struct knote *kn, long)
{
	auto *d = static_cast<bpf_d *>(kn->kn_hook);
	// The filter runs both from bpf_wakeup, where the mutex is held, and from kqueue paths where
	// it may not be, so ownership decides whether to lock and unlock here.
	bool held = mtx_owned(&d->bd_mtx);
	if (!held)
		mtx_lock(&d->bd_mtx);
	int ready = readable(d);
	if (ready) {
		// Reports the bytes in the store buffer plus those in the hold buffer, the same sum as
		// FIONREAD.
		kn->kn_data = d->bd_slen;
		if (d->bd_hbuf != nullptr)
			kn->kn_data += d->bd_hlen;
	} else if (d->bd_rtout > 0 && d->bd_state == BPF_IDLE) {
		callout_reset(&d->bd_callout, d->bd_rtout, bpf_timed_out, d);
		d->bd_state = BPF_WAITING;
	}
	if (!held)
		mtx_unlock(&d->bd_mtx);
	return ready;
}

// This and the three functions after it are the entry points for the packet paths. An interface
// without a capture point costs one pointer test.
void bpf_iflmtap(ifl_t *ifl, struct mbuf *m, int dir)
{
	if (ifl->ifl_bpf != nullptr)
		bpf_mtap(static_cast<bpf_if *>(ifl->ifl_bpf), m, dir);
}

void bpf_ifdmtap(ifd_t *ifd, struct mbuf *m, int dir)
{
	if (ifd->ifd_bpf != nullptr)
		bpf_mtap(static_cast<bpf_if *>(ifd->ifd_bpf), m, dir);
}

void bpf_ifltap(ifl_t *ifl, const uint8_t *pkt, uint32_t len)
{
	if (ifl->ifl_bpf != nullptr)
		bpf_tap(static_cast<bpf_if *>(ifl->ifl_bpf), pkt, len);
}

void bpf_ifdtap(ifd_t *ifd, const uint8_t *pkt, uint32_t len)
{
	if (ifd->ifd_bpf != nullptr)
		bpf_tap(static_cast<bpf_if *>(ifd->ifd_bpf), pkt, len);
}

void bpfifldetach(ifl_t *ifl)
{
	if (ifl->ifl_bpf != nullptr)
		bpf_point_detach(static_cast<bpf_if *>(ifl->ifl_bpf));
}

// Units are detached before the device, so no capture point of a unit is left when the caller goes
// on to remove the device.
void bpfifddetach(ifd_t *ifd)
{
	for (ifl_t *l = first_ifl(ifd); l != nullptr; l = ifl_findnext(ifd, l))
		bpfifldetach(l);
	if (ifd->ifd_bpf != nullptr)
		bpf_point_detach(static_cast<bpf_if *>(ifd->ifd_bpf));
}

// Follows a change of ifm_link on the device's own point. Unit points keep their type until a
// later bind decides it again, and a link without a rule leaves the present type in place.
void bpfifdchange(ifd_t *ifd)
{
	int d = dlt_by_link(ifd->ifd_media.ifm_link);
	if (d >= 0 && ifd->ifd_bpf != nullptr)
		static_cast<bpf_if *>(ifd->ifd_bpf)->bif_dlt = (uint32_t)d;
}

static void bpf_clone(void *, struct ucred *, char *name, int, struct cdev **dev)
{
	int u;
	// Skips names already resolved by another handler and those that are not the stem plus a
	// number; for bpf3, u becomes 3 and the node for unit 3 is made.
	if (*dev != nullptr || dev_stdclone(name, nullptr, "bpf", &u) != 1)
		return;
	*dev = make_dev(&bpf_cdevsw, unit2minor(u), 0, 0, 0600, "bpf%d", u);
	// The lookup that triggered the clone event consumes one reference, so one is added for it
	// here.
	dev_ref(*dev);
	(*dev)->si_flags |= SI_CHEAPCLONE;
}

static void bpf_drvinit(void *)
{
	mtx_init(&bpf_mtx, "bpf global lock", nullptr, MTX_DEF);
	EVENTHANDLER_REGISTER(dev_clone, bpf_clone, nullptr, 1000);
}
SYSINIT(bpfdev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, bpf_drvinit, nullptr);

} // extern "C"

namespace {

void fill_xbpf(bpf_d *d, xbpf_d *x)
{
	// The structure is copied out whole, so it is cleared first to keep leftover stack bytes out
	// of padding and string tails.
	memset(x, 0, sizeof *x);
	x->bd_promisc = d->bd_promisc;
	x->bd_immediate = d->bd_immediate;
	x->bd_hdrcmplt = (uint32_t)d->bd_hdrcmplt;
	x->bd_seesent = (uint32_t)d->bd_seesent;
	x->bd_async = (uint32_t)d->bd_async;
	x->bd_rcount = d->bd_rcount;
	x->bd_dcount = d->bd_dcount;
	x->bd_fcount = d->bd_fcount;
	x->bd_sig = (uint32_t)d->bd_sig;
	x->bd_slen = d->bd_slen;
	x->bd_hlen = d->bd_hlen;
	x->bd_bufsize = d->bd_bufsize;
	x->bd_pid = (uint32_t)d->bd_pid;
	// Relies on the descriptor being bound; the caller finds it on a point's list with that
	// point's mutex held, and bd_bif is cleared under the same mutex.
	strlcpy(x->bd_ifname, bif_ifd(d->bd_bif)->ifd_name, sizeof x->bd_ifname);
	memcpy(x->bd_pcomm, d->bd_pcomm, sizeof x->bd_pcomm);
	x->bd_locked = (uint32_t)d->bd_locked;
}

int bpf_sysctl_stats(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	(void)arg1;
	(void)arg2;
	if (int e = priv_check(req->td, PRIV_ROOT))
		return e;
	// The count covers bound descriptors, as attach and detach maintain it; open but unbound ones
	// are not reported. A call without a buffer gets this size back, so a program can ask first
	// and allocate afterwards.
	size_t need = sizeof(xbpf_d) * (size_t)bpf_bpfd_cnt;
	if (req->oldptr == nullptr)
		return SYSCTL_OUT(req, nullptr, need);
	if (bpf_bpfd_cnt == 0)
		return 0;
	if (req->oldlen < need)
		return ENOMEM;
	// Takes the three locks from the outside in, global list, point, descriptor. The descriptor's
	// mutex is held just long enough to take the snapshot and is released before the copy out.
	mtx_lock(&bpf_mtx);
	int e = 0;
	for (bpf_if *bp = bpf_iflist; bp != nullptr && e == 0; bp = bp->bif_next) {
		mtx_lock(&bp->bif_mtx);
		for (bpf_d *d = bp->bif_dlist; d != nullptr && e == 0; d = d->bd_next) {
			xbpf_d x;
			mtx_lock(&d->bd_mtx);
			fill_xbpf(d, &x);
			mtx_unlock(&d->bd_mtx);
			e = SYSCTL_OUT(req, &x, sizeof x);
		}
		mtx_unlock(&bp->bif_mtx);
	}
	mtx_unlock(&bpf_mtx);
	return e;
}

} // namespace

SYSCTL_DECL(_net);
SYSCTL_NODE(_net, OID_AUTO, bpf, CTLFLAG_RW, nullptr, "bpf sysctl");
SYSCTL_INT(_net_bpf, OID_AUTO, bufsize, CTLFLAG_RW, &bpf_bufsize, 0, "");
SYSCTL_INT(_net_bpf, OID_AUTO, maxbufsize, CTLFLAG_RW, &bpf_maxbufsize, 0, "");
SYSCTL_INT(_net_bpf, OID_AUTO, maxinsns, CTLFLAG_RW, &bpf_maxinsns, 0,
	   "Maximum bpf program instructions");
SYSCTL_PROC(_net_bpf, OID_AUTO, stats, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    bpf_sysctl_stats, "S,xbpf_d", "bpf statistics portal");
