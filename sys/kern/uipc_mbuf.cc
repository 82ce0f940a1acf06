// Mbuf chain operations: copy, split, join, trim, flatten and free. They
// allocate only through the throttled wrappers and free through
// mb_free_one, so load levels and mbuf debugging hold everywhere.

#include "sys/mbuf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "vm/uma.h"

extern "C" {
// max_hdr and max_datalen are derived from the other two in net_init_domain, so a change to
// max_linkhdr or max_protohdr shows in them after the next domain is added.
int max_linkhdr, max_protohdr, max_hdr, max_datalen;
// Counts failed m_copyup calls, whether the cause was a bad length, no memory or a short chain.
u_int MSFail;
}

SYSCTL_DECL(_kern_ipc);
SYSCTL_INT(_kern_ipc, OID_AUTO, max_linkhdr, CTLFLAG_RD, &max_linkhdr, 0,
	   "Size of largest link layer header");
SYSCTL_INT(_kern_ipc, OID_AUTO, max_protohdr, CTLFLAG_RD, &max_protohdr, 0,
	   "Size of largest protocol layer header");
SYSCTL_INT(_kern_ipc, OID_AUTO, max_hdr, CTLFLAG_RD, &max_hdr, 0,
	   "Size of largest link plus protocol header");
SYSCTL_INT(_kern_ipc, OID_AUTO, max_datalen, CTLFLAG_RD, &max_datalen, 0,
	   "Minimum space left in mbuf after max_hdr");

// One past the end of the storage: the external buffer if there is one, otherwise the mbuf itself,
// which is MSIZE bytes long.
static inline caddr_t m_end(struct mbuf *m)
{
	return (m->m_flags & M_EXT) ? m->m_ext.ext_buf + m->m_ext.ext_size : (caddr_t)m + MSIZE;
}

// A second user of m's external buffer: n shares it and the counter.
static void mb_share(struct mbuf *m, struct mbuf *n, int off)
{
	// A cluster with a single user may have no counter pointer yet. The counter starts at 1 for m
	// and the increment below makes it 2 for m and n.
	if (m->m_ext.ref_cnt == nullptr) {
		volatile u_int *ref = uma_find_refcnt(zone_clust, m->m_ext.ext_buf);
		*ref = 1;
		m->m_ext.ref_cnt = ref;
	}
	__atomic_add_fetch(m->m_ext.ref_cnt, 1, __ATOMIC_SEQ_CST);
	// Copies the whole descriptor, counter pointer included, so both mbufs drop the same count
	// when freed. Only m_data differs between them, by off.
	n->m_ext = m->m_ext;
	n->m_flags |= M_EXT;
	n->m_data = m->m_data + off;
}

// --- Freeing ------------------------------------------------------------------

extern "C" void mb_free_ext(struct mbuf *m)
{
	// A null counter means a sole owner. Otherwise the user who brings the count to zero releases
	// the buffer, and earlier ones give back just their mbuf. The atomic decrement ensures that
	// exactly one caller sees zero.
	if (m->m_ext.ref_cnt != nullptr &&
	    __atomic_sub_fetch(m->m_ext.ref_cnt, 1, __ATOMIC_SEQ_CST) != 0) {
		uma_zfree(zone_mbuf, m);
		return;
	}
	switch (m->m_ext.ext_type) {
	case EXT_CLUSTER: uma_zfree(zone_clust, m->m_ext.ext_buf); break;
	// The mbuf goes back to zone_pack as one item with its cluster, so this case returns and skips
	// the uma_zfree to zone_mbuf below.
	case EXT_PACKET: uma_zfree(zone_pack, m); return;
	case EXT_JUMBOP: uma_zfree(zone_jumbop, m->m_ext.ext_buf); break;
	case EXT_JUMBO9: uma_zfree(zone_jumbo9, m->m_ext.ext_buf); break;
	case EXT_JUMBO16: uma_zfree(zone_jumbo16, m->m_ext.ext_buf); break;
	default:
		if (m->m_ext.ext_free != nullptr)
			m->m_ext.ext_free(m->m_ext.ext_buf, m->m_ext.ext_args);
		// This counter was allocated in m_extadd. With EXT_EXTREF it came from the caller and is
		// not freed here.
		if (m->m_ext.ext_type != EXT_EXTREF && m->m_ext.ref_cnt != nullptr) {
			free((void *)m->m_ext.ref_cnt, M_MBUF);
			m->m_ext.ref_cnt = nullptr;
		}
		break;
	}
	uma_zfree(zone_mbuf, m);
}

extern "C" struct mbuf *m_free_no_debug(struct mbuf *m)
{
	// Read before the free, since m must not be touched afterwards.
	struct mbuf *n = m->m_next;
	if (m->m_flags & M_EXT)
		mb_free_ext(m);
	else
		uma_zfree(zone_mbuf, m);
	return n;
}

extern "C" void m_freem(struct mbuf *m)
{
	while (m != nullptr)
		m = mb_free_one(m);
}

extern "C" void m_extadd(struct mbuf *m, caddr_t buf, u_int size,
			 void (*freef)(void *, void *), void *args, int flags, int type)
{
	volatile u_int *ref;
	// For EXT_EXTREF the caller stores its counter in m_ext.ref_cnt before the call.
	if (type == EXT_EXTREF)
		ref = m->m_ext.ref_cnt;
	else if (type == EXT_CLUSTER)
		ref = uma_find_refcnt(zone_clust, buf);
	else
		ref = (volatile u_int *)malloc(sizeof(u_int), M_MBUF, M_NOWAIT);
	// On failure m is left as it was, without M_EXT. The function returns nothing, so a caller
	// learns of the failure by testing that flag.
	if (ref == nullptr)
		return;
	*ref = 1;
	m->m_flags |= M_EXT | flags;
	m->m_ext.ext_buf = buf;
	m->m_data = buf;
	m->m_ext.ext_size = size;
	m->m_ext.ext_free = freef;
	m->m_ext.ext_args = args;
	m->m_ext.ext_type = type;
	m->m_ext.ref_cnt = ref;
}

// --- Header and chain queries ---------------------------------------------------

static void m_pkthdr_flags(struct mbuf *to, struct mbuf *from)
{
	// Keeps to's own M_EXT, because to may already have a cluster, as in m_dup. Without one,
	// m_data is reset to the start of the packet data, so callers that want leading space must
	// move m_data after the header is copied, as m_prepend and m_copyup do.
	to->m_flags = (from->m_flags & M_COPYFLAGS) | (to->m_flags & M_EXT);
	if (!(to->m_flags & M_EXT))
		to->m_data = to->m_pktdat;
}

extern "C" void m_move_pkthdr(struct mbuf *to, struct mbuf *from)
{
	m_pkthdr_flags(to, from);
	to->m_pkthdr = from->m_pkthdr;
	// The tags now belong to to. Leaving the pointer in from would give them two owners and free
	// them twice.
	from->m_pkthdr.tags = nullptr;
	from->m_flags &= ~M_PKTHDR;
}

extern "C" int m_dup_pkthdr(struct mbuf *to, struct mbuf *from, int how)
{
	m_pkthdr_flags(to, from);
	to->m_pkthdr = from->m_pkthdr;
	// to must not hold from's tag list even for a moment: if the copy fails, the caller frees to,
	// and that must not free from's tags. Callers take a zero result as failure.
	to->m_pkthdr.tags = nullptr;
	return m_tag_copy_chain(to, from, how);
}

// Finds the mbuf that holds byte off and the offset within it. With lengths 100 and 50, off 100
// gives the second mbuf and 0. Off 150, the very end, gives the second mbuf and 50, and 151 gives
// null with *inner unset.
extern "C" struct mbuf *m_getptr(struct mbuf *m, int off, int *inner)
{
	if (off < 0)
		return nullptr;
	for (; m != nullptr; m = m->m_next) {
		if (off < m->m_len || (off == m->m_len && m->m_next == nullptr)) {
			*inner = off;
			return m;
		}
		off -= m->m_len;
	}
	return nullptr;
}

extern "C" u_int m_length(struct mbuf *m, struct mbuf **last)
{
	u_int len = 0;
	struct mbuf *l = nullptr;
	for (; m != nullptr; m = m->m_next) {
		len += m->m_len;
		l = m;
	}
	// Set to null for an empty chain.
	if (last != nullptr)
		*last = l;
	return len;
}

extern "C" u_int m_fixhdr(struct mbuf *m)
{
	u_int len = m_length(m, nullptr);
	m->m_pkthdr.len = (int)len;
	return len;
}

extern "C" void m_align(struct mbuf *m, int len)
{
	int room = m_storage_start_room(m);
	// Places len bytes near the end of the storage with the start rounded down to a multiple of 4:
	// room 200 and len 50 give offset 148, leaving 2 bytes spare at the end.
	m->m_data = m_storage_start(m) + ((room - len) & ~3);
}

// Returns 1 when the range is negative or runs past the chain. Bytes found before the end was
// reached have then already been written to cp.
extern "C" int m_copydata_nopanic(const struct mbuf *m, int off, int len, caddr_t cp)
{
	if (off < 0 || len < 0)
		return 1;
	while (off > 0) {
		if (m == nullptr)
			return 1;
		if (off < m->m_len)
			break;
		off -= m->m_len;
		m = m->m_next;
	}
	while (len > 0) {
		if (m == nullptr)
			return 1;
		u_int count = min(m->m_len - off, len);
		bcopy(m->m_data + off, cp, count);
		len -= count;
		cp += count;
		// The offset applies to the first mbuf reached. Later ones are read from their start.
		off = 0;
		m = m->m_next;
	}
	return 0;
}

extern "C" void m_copydata(const struct mbuf *m, int off, int len, caddr_t cp)
{
	if (m_copydata_nopanic(m, off, len, cp) != 0)
		panic("m_copydata: off %d, len %d", off, len);
}

// Calls f once for each mbuf piece of the range, in order, and stops at the first nonzero result,
// which it returns. An empty mbuf inside the range still produces a call, with a count of 0.
extern "C" int m_apply(struct mbuf *m, int off, int len,
		       int (*f)(void *arg, void *data, u_int len), void *arg)
{
	KASSERT(off >= 0 && len >= 0, ("m_apply: off %d len %d", off, len));
	while (off > 0) {
		KASSERT(m != nullptr, ("m_apply: offset beyond the chain"));
		if (off < m->m_len)
			break;
		off -= m->m_len;
		m = m->m_next;
	}
	while (len > 0) {
		KASSERT(m != nullptr, ("m_apply: length beyond the chain"));
		u_int count = min(m->m_len - off, len);
		int rval = f(arg, m->m_data + off, count);
		if (rval != 0)
			return rval;
		len -= count;
		off = 0;
		m = m->m_next;
	}
	return 0;
}

// %b and %D are the kernel printf's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
extern "C" void m_print(const struct mbuf *m, int maxlen)
{
	// With a packet header the walk ends once the header's length is used up. Without one, -1
	// makes it run to the end of the chain.
	int len = (m->m_flags & M_PKTHDR) ? m->m_pkthdr.len : -1;
	for (const struct mbuf *m2 = m; m2 != nullptr && (len == -1 || len > 0);
	     m2 = m2->m_next) {
		int pdata = m2->m_len;
		if (maxlen != -1 && pdata > maxlen)
			pdata = maxlen;
		printf("mbuf: %p len: %d, next: %p, %b%s", m2, m2->m_len, m2->m_next,
		       (int)m2->m_flags,
		       "\20\20freelist\17skipfw\11proto5\10proto4\7proto3\6proto2\5proto1"
		       "\4rdonly\3eor\2pkthdr\1ext",
		       pdata ? "" : "\n");
		if (pdata)
			printf(", %*D\n", pdata, (const u_char *)m2->m_data, "-");
		if (len != -1)
			len -= m2->m_len;
	}
	// Something is left when the header claims more bytes than the chain holds.
	if (len > 0)
		printf("%d bytes unaccounted for.\n", len);
}
#pragma GCC diagnostic pop

// --- Copies -------------------------------------------------------------------

extern "C" struct mbuf *m_copym(struct mbuf *m, int off0, int len, int how)
{
	int off = off0;
	// The header is copied only for a range that starts at the front of a packet.
	bool copyhdr = off0 == 0 && (m->m_flags & M_PKTHDR);
	struct mbuf *top = nullptr, **np = &top, *n;
	if (off < 0 || len < 0)
		goto nospace;
	while (off > 0 && m != nullptr) {
		if (off < m->m_len)
			break;
		off -= m->m_len;
		m = m->m_next;
	}
	while (len > 0 && m != nullptr) {
		n = mb_alloc_mbuf(how, m->m_type, copyhdr ? M_PKTHDR : 0);
		if (n == nullptr)
			goto nospace;
		*np = n;
		if (copyhdr) {
			if (!m_dup_pkthdr(n, m, how))
				goto nospace;
			// M_COPYALL is a marker and not a real length, so the copy's length then comes from
			// the source header. For the same reason len is not reduced further down.
			n->m_pkthdr.len = len == M_COPYALL ? m->m_pkthdr.len - off0 : len;
			copyhdr = false;
		}
		n->m_len = (int)min(len, m->m_len - off);
		// External data is shared and not copied, so the result must be treated as read-only
		// there. Internal data is copied.
		if (m->m_flags & M_EXT)
			mb_share(m, n, off);
		else
			bcopy(m->m_data + off, n->m_data, n->m_len);
		if (len != M_COPYALL)
			len -= n->m_len;
		off = 0;
		m = m->m_next;
		np = &n->m_next;
	}
	// An empty result counts as a failure: len 0, or an offset at or beyond the end, returns null
	// and raises m_mcfail.
	if (top == nullptr)
		goto nospace;
	return top;
nospace:
	m_freem(top);
	mbstat.m_mcfail++;
	return nullptr;
}

// One more mbuf like m (external data shared, other data at the same place).
static struct mbuf *m_copy_one(struct mbuf *m, int how, int flags)
{
	struct mbuf *n = mb_alloc_mbuf(how, m->m_type, flags);
	if (n == nullptr)
		return nullptr;
	n->m_len = m->m_len;
	if (m->m_flags & M_EXT) {
		mb_share(m, n, 0);
	} else {
		// Keeps the same distance from the start of the storage, so the copy has the same leading
		// and trailing room as m.
		n->m_data = m_storage_start(n) + (m->m_data - m_storage_start(m));
		bcopy(m->m_data, n->m_data, n->m_len);
	}
	return n;
}

extern "C" struct mbuf *m_copypacket(struct mbuf *m, int how)
{
	struct mbuf *top = mb_alloc_mbuf(how, m->m_type, m->m_flags & M_PKTHDR), *n;
	if (top == nullptr)
		goto nospace;
	if ((m->m_flags & M_PKTHDR) && !m_dup_pkthdr(top, m, how))
		goto nospace;
	top->m_len = m->m_len;
	if (m->m_flags & M_EXT) {
		mb_share(m, top, 0);
	} else {
		// Comes after m_dup_pkthdr, which resets m_data for an mbuf without external storage.
		top->m_data = m_storage_start(top) + (m->m_data - m_storage_start(m));
		bcopy(m->m_data, top->m_data, top->m_len);
	}
	n = top;
	for (m = m->m_next; m != nullptr; m = m->m_next) {
		n->m_next = m_copy_one(m, how, 0);
		if (n->m_next == nullptr)
			goto nospace;
		n = n->m_next;
	}
	return top;
nospace:
	m_freem(top);
	mbstat.m_mcfail++;
	return nullptr;
}

// A deep copy: the data goes into new storage and no buffer is shared with m. Source mbufs are
// packed together, so the copy may have fewer mbufs than the original.
extern "C" struct mbuf *m_dup(struct mbuf *m, int how)
{
	struct mbuf *top = nullptr, **p = &top;
	int remain = (m->m_flags & M_PKTHDR) ? m->m_pkthdr.len : (int)m_length(m, nullptr);
	int moff = 0;
	// The body runs at least once, so an empty packet still yields one mbuf with its header.
	do {
		int flags = top == nullptr ? (m->m_flags & M_PKTHDR) : 0;
		struct mbuf *n;
		int nsize;
		if (remain >= MINCLSIZE) {
			n = mb_alloc_packet(how, m->m_type, flags);
			nsize = MCLBYTES;
		} else {
			n = mb_alloc_mbuf(how, m->m_type, flags);
			// The packet header takes part of the internal storage, so the first mbuf of a packet
			// holds MHLEN bytes and not MLEN.
			nsize = flags ? MHLEN : MLEN;
		}
		if (n == nullptr)
			goto nospace;
		*p = n;
		p = &n->m_next;
		if (flags && !m_dup_pkthdr(n, m, how))
			goto nospace;
		while (n->m_len < nsize && m != nullptr) {
			int chunk = imin(nsize - n->m_len, m->m_len - moff);
			bcopy(m->m_data + moff, n->m_data + n->m_len, chunk);
			moff += chunk;
			n->m_len += chunk;
			remain -= chunk;
			// Also steps over empty source mbufs, where moff and m_len are both 0.
			if (moff == m->m_len) {
				m = m->m_next;
				moff = 0;
			}
		}
	} while (remain > 0 && m != nullptr);
	return top;
nospace:
	m_freem(top);
	mbstat.m_mcfail++;
	return nullptr;
}

// Copies one range into a single new mbuf, so len may not exceed a cluster. The range must lie
// inside the chain, because m_copydata panics otherwise.
extern "C" struct mbuf *m_dup1(struct mbuf *m, int off, int len, int how)
{
	if (len > MCLBYTES)
		return nullptr;
	int flags = (off == 0 && (m->m_flags & M_PKTHDR)) ? M_PKTHDR : 0;
	struct mbuf *n = len > MHLEN ? mb_alloc_packet(how, m->m_type, flags)
				      : mb_alloc_mbuf(how, m->m_type, flags);
	if (n == nullptr)
		return nullptr;
	if (flags && !m_dup_pkthdr(n, m, how)) {
		mb_free_one(n);
		return nullptr;
	}
	m_copydata(m, off, len, n->m_data);
	n->m_len = len;
	return n;
}

// Puts a new mbuf with len uninitialised bytes in front of m. The header moves to it, but
// pkthdr.len is not raised by len. On failure the whole chain is freed, so the caller must not use
// m again.
extern "C" struct mbuf *m_prepend(struct mbuf *m, int len, int how)
{
	struct mbuf *mn = mb_alloc_mbuf(how, m->m_type, m->m_flags & M_PKTHDR);
	if (mn == nullptr) {
		m_freem(m);
		return nullptr;
	}
	if (m->m_flags & M_PKTHDR)
		m_move_pkthdr(mn, m);
	mn->m_next = m;
	m = mn;
	// Places the data at the back of the new mbuf, so later headers can be put in front of it
	// without another allocation. This has to follow m_move_pkthdr, which resets m_data.
	if (len < MHLEN)
		m->m_data = m_storage_start(m) + ((MHLEN - len) & ~3);
	m->m_len = len;
	return m;
}

// Room a write may extend the last mbuf into.
static int m_room_to_extend(struct mbuf *m)
{
	// Another user of a shared buffer would see the bytes written, so it counts as having no room.
	if ((m->m_flags & M_EXT) && !m_writable(m))
		return 0;
	return m_trailingspace(m);
}

// Overwrites the chain from off and lengthens it where needed. If an allocation fails the copy
// ends early without telling the caller, and a packet header's length then covers just what was
// reached.
extern "C" void m_copyback(struct mbuf *m0, int off, int len, caddr_t cp)
{
	struct mbuf *m = m0, *n;
	int totlen = 0, mlen;
	if (m0 == nullptr || off < 0 || len < 0)
		return;
	// The test is strict, so an offset equal to m_len stays on this mbuf and the second loop can
	// extend it in place.
	while (off > (mlen = m->m_len)) {
		off -= mlen;
		totlen += mlen;
		if (m->m_next == nullptr) {
			n = mb_alloc_mbuf(M_NOWAIT, m->m_type, 0);
			if (n == nullptr)
				goto out;
			// The gap between the old end and off must read as zeros. With one 10-byte mbuf, off
			// 30 and len 5, the new mbuf gets length 25: 20 zero bytes, then the data. totlen ends
			// as 10 + 25 = 35.
			bzero(n->m_data, MLEN);
			n->m_len = imin(MLEN, len + off);
			m->m_next = n;
		}
		m = m->m_next;
	}
	while (len > 0) {
		if (m->m_next == nullptr && len > m->m_len - off)
			m->m_len += imin(len - (m->m_len - off), m_room_to_extend(m));
		mlen = imin(m->m_len - off, len);
		bcopy(cp, m->m_data + off, mlen);
		cp += mlen;
		len -= mlen;
		totlen += mlen + off;
		off = 0;
		if (len == 0)
			break;
		if (m->m_next == nullptr) {
			n = mb_alloc_mbuf(M_NOWAIT, m->m_type, 0);
			if (n == nullptr)
				break;
			n->m_len = imin(MLEN, len);
			m->m_next = n;
		}
		m = m->m_next;
	}
out:
	// The length only grows here. A write inside the existing data leaves it alone.
	if ((m0->m_flags & M_PKTHDR) && m0->m_pkthdr.len < totlen)
		m0->m_pkthdr.len = totlen;
}

// Builds a packet from a flat buffer, with off bytes of space before the data in the first mbuf. A
// totlen of 0 makes no mbuf and returns null, just as a failure does.
extern "C" struct mbuf *m_devget(char *buf, int totlen, int off, uint32_t ifp,
				 void (*copy)(char *from, caddr_t to, u_int len))
{
	if (off < 0 || off >= MINCLSIZE || totlen < 0)
		return nullptr;
	struct mbuf *top = nullptr, **mp = &top;
	int remain = totlen;
	while (remain > 0) {
		struct mbuf *m;
		int len;
		if (top == nullptr) {
			if (totlen + off <= MHLEN) {
				m = mb_alloc_mbuf(M_NOWAIT, MT_DATA, M_PKTHDR);
				len = MHLEN;
				// If the data fits with space to spare, that much is left in front for a link
				// header.
				if (m != nullptr && totlen + off + max_linkhdr <= MLEN) {
					m->m_data += max_linkhdr;
					len -= max_linkhdr;
				}
			} else {
				m = mb_alloc_packet(M_NOWAIT, MT_DATA, M_PKTHDR);
				len = MCLBYTES;
			}
			if (m == nullptr)
				goto fail;
			m->m_pkthdr.rcvif = ifp;
			m->m_pkthdr.len = totlen;
			m->m_data += off;
			len -= off;
		} else {
			if (remain + off <= MHLEN) {
				m = mb_alloc_mbuf(M_NOWAIT, MT_DATA, 0);
				len = MLEN;
			} else {
				m = mb_alloc_packet(M_NOWAIT, MT_DATA, 0);
				len = MCLBYTES;
			}
			if (m == nullptr)
				goto fail;
		}
		len = imin(len, remain);
		if (copy != nullptr)
			copy(buf, m->m_data, len);
		else
			bcopy(buf, m->m_data, len);
		buf += len;
		remain -= len;
		m->m_len = len;
		*mp = m;
		mp = &m->m_next;
	}
	return top;
// The mbuf that failed was never linked, so freeing top releases everything built so far.
fail:
	m_freem(top);
	return nullptr;
}

// --- Splitting and joining ------------------------------------------------------

extern "C" struct mbuf *m_split(struct mbuf *m0, int len0, int how)
{
	struct mbuf *m, *n;
	int len = len0, remain;
	if (len0 < 0)
		return nullptr;
	// Strict again: a split exactly between two mbufs stops at the earlier one with remain 0.
	// Without a packet header the chain is then simply cut, and the result is null if nothing
	// follows.
	for (m = m0; m != nullptr && len > m->m_len; m = m->m_next)
		len -= m->m_len;
	if (m == nullptr)
		return nullptr;
	remain = m->m_len - len;
	if (m0->m_flags & M_PKTHDR) {
		n = mb_alloc_mbuf(how, m0->m_type, M_PKTHDR);
		if (n == nullptr)
			return nullptr;
		// The tail gets rcvif and its length. Tags are not carried over and stay with m0.
		n->m_pkthdr.rcvif = m0->m_pkthdr.rcvif;
		n->m_pkthdr.len = m0->m_pkthdr.len - len0;
		int oldlen = m0->m_pkthdr.len;
		m0->m_pkthdr.len = len0;
		// mb_share sets n's data pointer itself, so no aligning is needed.
		if (m->m_flags & M_EXT)
			goto extpacket;
		if (remain > MHLEN) {
			// Only a later mbuf holds that much; the rest goes in n's next.
			n->m_data = n->m_pktdat + MHLEN;
			// m is past the head and has no packet header, so the inner call takes the plain path.
			// n stays an empty mbuf that carries just the header.
			n->m_next = m_split(m, len, how);
			if (n->m_next == nullptr) {
				mb_free_one(n);
				// m0's length was already cut, so it is put back and the chain is as it was before
				// the call.
				m0->m_pkthdr.len = oldlen;
				return nullptr;
			}
			n->m_len = 0;
			return n;
		}
		m_align(n, remain);
	} else if (remain == 0) {
		n = m->m_next;
		m->m_next = nullptr;
		return n;
	} else {
		n = mb_alloc_mbuf(how, m->m_type, 0);
		if (n == nullptr)
			return nullptr;
		m_align(n, remain);
	}
extpacket:
	if (m->m_flags & M_EXT)
		mb_share(m, n, len);
	else
		bcopy(m->m_data + len, n->m_data, remain);
	n->m_len = remain;
	m->m_len = len;
	n->m_next = m->m_next;
	m->m_next = nullptr;
	return n;
}

// Fills m's trailing room from the chain n (emptied mbufs freed) and
// returns what is left of n; *len drops by what was moved.
static struct mbuf *m_fill_from(struct mbuf *m, struct mbuf *n, int *len)
{
	int space = (int)(m_end(m) - (m->m_data + m->m_len));
	do {
		// May take up to max_protohdr bytes although fewer were asked for, which can spare a later
		// pullup. With *len 20, max_protohdr 40 and enough data and space, 40 bytes move and *len
		// ends at -20. Callers therefore test for len > 0 and not for a nonzero value. They must
		// also check beforehand that m has room for *len, since the loop cannot move on with no
		// space left.
		int count = imin(imin(imax(*len, max_protohdr), space), n->m_len);
		bcopy(n->m_data, m->m_data + m->m_len, count);
		*len -= count;
		m->m_len += count;
		n->m_len -= count;
		space -= count;
		if (n->m_len)
			n->m_data += count;
		else
			n = mb_free_one(n);
	} while (*len > 0 && n != nullptr);
	return n;
}

// Gathers the first len bytes in a new mbuf, dstoff bytes into its storage, even if they were
// already contiguous. On failure the whole chain is freed.
extern "C" struct mbuf *m_copyup(struct mbuf *n, int len, int dstoff)
{
	struct mbuf *m;
	if (len > MHLEN - dstoff || len < 0 || dstoff < 0)
		goto bad;
	m = mb_alloc_mbuf(M_NOWAIT, n->m_type, n->m_flags & M_PKTHDR);
	if (m == nullptr)
		goto bad;
	if (n->m_flags & M_PKTHDR)
		m_move_pkthdr(m, n);
	m->m_data += dstoff;
	n = m_fill_from(m, n, &len);
	// The chain ran out before len bytes were found. m holds what was moved, so m and the rest are
	// both freed.
	if (len > 0) {
		mb_free_one(m);
		goto bad;
	}
	m->m_next = n;
	return m;
bad:
	m_freem(n);
	MSFail++;
	return nullptr;
}

// Makes the first len bytes contiguous, in the first mbuf if its own storage has the room,
// otherwise in a new one. On failure the chain is freed, so callers must carry on with the
// returned pointer.
extern "C" struct mbuf *m_pullup(struct mbuf *n, int len)
{
	struct mbuf *m;
	bool clust = false;
	if (!(n->m_flags & M_EXT) && n->m_data + len < (caddr_t)n + MSIZE &&
	    n->m_next != nullptr) {
		if (n->m_len >= len)
			return n;
		// The first mbuf is the target itself, so its header stays in place and just the missing
		// bytes are fetched.
		m = n;
		n = n->m_next;
		len -= m->m_len;
	} else {
		if (len > MCLBYTES)
			goto bad;
		if (len > MHLEN) {
			m = mb_alloc_packet(M_NOWAIT, n->m_type, 0);
			clust = m != nullptr; // a failed allocation took no cluster
		} else {
			m = mb_alloc_mbuf(M_NOWAIT, n->m_type, 0);
		}
		if (m == nullptr)
			goto bad;
		if (n->m_flags & M_PKTHDR)
			m_move_pkthdr(m, n);
	}
	n = m_fill_from(m, n, &len);
	if (len > 0) {
		mb_free_one(m);
		goto bad;
	}
	m->m_next = n;
	return m;
bad:
	m_freem(n);
	// The two counters tell apart failures after a cluster was taken and the rest.
	if (clust)
		mbstat.m_mpfail_clust++;
	else
		mbstat.m_mpfail++;
	return nullptr;
}

// Stricter than m_writable: external storage other than a plain cluster counts as not writable, so
// m_pulldown copies instead of changing it in place.
static bool m_pd_writable(const struct mbuf *m)
{
	return m_writable(m) && (!(m->m_flags & M_EXT) || m->m_ext.ext_type == EXT_CLUSTER);
}

// Makes len bytes from off contiguous somewhere in the chain, and leaves the bytes before off
// where they are. It returns the mbuf that holds the range, while m stays the head. With a null
// offp the caller cannot learn an offset, so the range must then start at the mbuf's data. On
// failure the whole chain is freed.
extern "C" struct mbuf *m_pulldown(struct mbuf *m, int off, int len, int *offp)
{
	struct mbuf *n, *o;
	int hlen, tlen, olen;
	if (m == nullptr)
		panic("m == NULL in m_pulldown()");
	if (len > MCLBYTES || len < 0 || off < 0) {
		m_freem(m);
		return nullptr;
	}
	n = m;
	while (n != nullptr && off > 0) {
		if (n->m_len > off)
			break;
		off -= n->m_len;
		n = n->m_next;
	}
	while (n != nullptr && n->m_len == 0)
		n = n->m_next;
	if (n == nullptr) {
		m_freem(m);
		return nullptr;
	}
	// The range already lies in one writable mbuf, so nothing moves.
	if ((off == 0 || offp != nullptr) && len <= n->m_len - off && m_pd_writable(n))
		goto ok;
	if (len <= n->m_len - off) {
		// Copy from off to n's end, so nothing after the range is lost;
		// more than a cluster holds (a shared jumbo buffer) is copied up
		// to the range's end and the rest stays shared behind it.
		int rest = n->m_len - off, tail = 0;
		if (rest > MCLBYTES) {
			tail = rest - len;
			rest = len;
		}
		o = m_dup1(n, off, rest, M_NOWAIT);
		struct mbuf *t = tail > 0 && o != nullptr
				     ? m_copym(n, off + rest, tail, M_NOWAIT)
				     : nullptr;
		if (o == nullptr || (tail > 0 && t == nullptr)) {
			m_freem(o);
			m_freem(m);
			return nullptr;
		}
		// If n is the packet head and off is 0, m_dup1 copies the header too. This copy goes in
		// behind n, where a second header does not belong.
		if (o->m_flags & M_PKTHDR) {
			m_tag_delete_chain(o, nullptr);
			o->m_flags &= ~M_PKTHDR;
		}
		// t goes in first, so that o can be placed between n and t and the bytes keep their order:
		// n, o, t, then the old rest.
		if (t != nullptr) {
			t->m_next = n->m_next;
			n->m_next = t;
		}
		n->m_len = off;
		o->m_next = n->m_next;
		n->m_next = o;
		n = o;
		off = 0;
		goto ok;
	}
	// The range crosses into later mbufs. With off 30 in a 40-byte mbuf and len 25, hlen is 10
	// here and tlen is 15 beyond.
	hlen = n->m_len - off;
	tlen = len - hlen;
	olen = 0;
	for (o = n->m_next; o != nullptr; o = o->m_next)
		olen += o->m_len;
	// Checked before data moves, because m_copydata panics on a chain that is too short. It also
	// ensures that n->m_next exists below.
	if (hlen + olen < len) {
		m_freem(m);
		return nullptr;
	}
	// First choice: append the tail to n. The bytes are copied first and then trimmed from the
	// later mbufs, so the total length is unchanged.
	if ((off == 0 || offp != nullptr) && m_pd_writable(n) && m_trailingspace(n) >= tlen) {
		m_copydata(n->m_next, 0, tlen, n->m_data + n->m_len);
		n->m_len += tlen;
		m_adj(n->m_next, tlen);
		goto ok;
	}
	// Only when the next mbuf holds the whole tail: the range has to end
	// up in one mbuf.
	if ((off == 0 || offp != nullptr) && m_pd_writable(n->m_next) &&
	    n->m_next->m_len >= tlen && m_leadingspace(n->m_next) >= hlen) {
		// Second choice: move the head part into the space before the next mbuf's data. m_data has
		// to move back first, as it is the target of the copy.
		n->m_next->m_data -= hlen;
		n->m_next->m_len += hlen;
		bcopy(n->m_data + off, n->m_next->m_data, hlen);
		n->m_len -= hlen;
		n = n->m_next;
		off = 0;
		goto ok;
	}
	// Last choice: build the range in a new mbuf between n and the next. n loses its last hlen
	// bytes and the following mbufs their first tlen.
	o = len > MLEN ? mb_alloc_packet(M_NOWAIT, m->m_type, 0)
		       : mb_alloc_mbuf(M_NOWAIT, m->m_type, 0);
	if (o == nullptr) {
		m_freem(m);
		return nullptr;
	}
	o->m_len = hlen;
	bcopy(n->m_data + off, o->m_data, hlen);
	n->m_len -= hlen;
	m_copydata(n->m_next, 0, tlen, o->m_data + o->m_len);
	o->m_len += tlen;
	m_adj(n->m_next, tlen);
	o->m_next = n->m_next;
	n->m_next = o;
	n = o;
	off = 0;
ok:
	if (offp != nullptr)
		*offp = off;
	return n;
}

// Joins n to the end of m. Small mbufs are copied in and freed, so n must not be used afterwards.
// pkthdr.len is not updated, which is left to the caller.
extern "C" void m_cat(struct mbuf *m, struct mbuf *n)
{
	while (m->m_next != nullptr)
		m = m->m_next;
	while (n != nullptr) {
		// Data is never appended to external storage. From the first mbuf that cannot be copied,
		// the rest is linked as it is.
		if ((m->m_flags & M_EXT) || m->m_data + m->m_len + n->m_len >= (caddr_t)m + MSIZE) {
			m->m_next = n;
			return;
		}
		bcopy(n->m_data, m->m_data + m->m_len, n->m_len);
		m->m_len += n->m_len;
		n = mb_free_one(n);
	}
}

// Trims from the front for a positive length and from the end for a negative one. Front trimming
// leaves emptied mbufs in the chain with length 0, so pointers to them stay valid.
extern "C" void m_adj(struct mbuf *mp, int req_len)
{
	struct mbuf *m = mp;
	int len = req_len;
	if (m == nullptr)
		return;
	if (len >= 0) {
		while (m != nullptr && len > 0) {
			if (m->m_len <= len) {
				len -= m->m_len;
				m->m_len = 0;
				m = m->m_next;
			} else {
				m->m_len -= len;
				m->m_data += len;
				len = 0;
			}
		}
		// req_len - len is what was really removed, which is less than asked when the chain is
		// shorter.
		if (mp->m_flags & M_PKTHDR)
			mp->m_pkthdr.len -= req_len - len;
		return;
	}
	len = -len;
	int count = 0;
	for (;;) {
		count += m->m_len;
		if (m->m_next == nullptr)
			break;
		m = m->m_next;
	}
	// The last mbuf alone can give up the bytes, so no second walk is needed.
	if (m->m_len >= len) {
		m->m_len -= len;
		if (mp->m_flags & M_PKTHDR)
			mp->m_pkthdr.len -= len;
		return;
	}
	// From here count is the number of bytes to keep. With lengths 100, 50 and 20 and a request of
	// -60, it is 110: the first mbuf stays whole, the second is cut to 10 and the third is freed.
	// Asking for more than there is keeps 0 bytes.
	count -= len;
	if (count < 0)
		count = 0;
	if (mp->m_flags & M_PKTHDR)
		mp->m_pkthdr.len = count;
	for (m = mp; m != nullptr; m = m->m_next) {
		if (m->m_len >= count) {
			m->m_len = count;
			if (m->m_next != nullptr) {
				m_freem(m->m_next);
				m->m_next = nullptr;
			}
			break;
		}
		count -= m->m_len;
	}
}

// Returns 1 if everything was appended. When memory runs out it returns 0, but the bytes already
// added stay and are counted in pkthdr.len.
extern "C" int m_append(struct mbuf *m0, int len, const char *cp)
{
	struct mbuf *m, *n;
	int remainder = len, space;
	for (m = m0; m->m_next != nullptr; m = m->m_next)
		;
	space = m_room_to_extend(m);
	if (space > 0) {
		if (space > remainder)
			space = remainder;
		bcopy(cp, m->m_data + m->m_len, space);
		m->m_len += space;
		cp += space;
		remainder -= space;
	}
	while (remainder > 0) {
		n = mb_alloc_mbuf(M_NOWAIT, m->m_type, 0);
		if (n == nullptr)
			break;
		n->m_len = imin(MLEN, remainder);
		bcopy(cp, n->m_data, n->m_len);
		cp += n->m_len;
		remainder -= n->m_len;
		m->m_next = n;
		m = n;
	}
	if (m0->m_flags & M_PKTHDR)
		m0->m_pkthdr.len += len - remainder;
	return remainder == 0;
}

// Allocates empty mbufs with room for len bytes and, given m, links them to its end. The result is
// the first new mbuf, not m. A len of 0 allocates nothing and returns null, and a failure leaves m
// unchanged.
extern "C" struct mbuf *m_getm(struct mbuf *m, int len, int how, short type)
{
	struct mbuf *top = nullptr, **tail = &top, *mb;
	// With MCLBYTES at 2048, len 5000 gives two full clusters and a rest of 904. The loop's last
	// pass handles the rest.
	int num = len / MCLBYTES, rem = len % MCLBYTES;
	for (int i = 0; i <= num; i++) {
		if (i == num) {
			if (rem == 0)
				break;
			mb = rem > MINCLSIZE ? mb_alloc_packet(how, type, 0)
					     : mb_alloc_mbuf(how, type, 0);
		} else {
			mb = mb_alloc_packet(how, type, 0);
		}
		if (mb == nullptr) {
			m_freem(top);
			return nullptr;
		}
		mb->m_len = 0;
		*tail = mb;
		tail = &mb->m_next;
	}
	if (m != nullptr) {
		struct mbuf *last;
		m_length(m, &last);
		last->m_next = top;
	}
	return top;
}

extern "C" struct mbuf *m_uiotombuf_error(struct uio *uio, int how, int len, int align,
					  int *error)
{
	*error = EINVAL;
	if (align >= MHLEN || align < 0)
		return nullptr;
	*error = ENOBUFS;
	// A len of 0 or less means all that uio still holds.
	int total = len > 0 ? imin(len, uio->uio_resid) : uio->uio_resid;
	struct mbuf *m = total + align <= MHLEN ? mb_alloc_mbuf(how, MT_DATA, M_PKTHDR)
						: mb_alloc_packet(how, MT_DATA, M_PKTHDR);
	if (m == nullptr)
		return nullptr;
	m->m_data += align;
	struct mbuf *mb = m;
	int progress = 0;
	for (;;) {
		// The first mbuf has align bytes less room, so the space is measured from m_data to the
		// end of the storage.
		int length = imin(imin(total - progress, MCLBYTES), (int)(m_end(mb) - mb->m_data));
		if (int e = uiomove(mb->m_data, length, uio)) {
			// mb is not linked to m yet, so it has to be freed separately, except on the first
			// pass, where both are the same.
			if (mb != m)
				mb_free_one(mb);
			m_freem(m);
			*error = e;
			return nullptr;
		}
		mb->m_len = length;
		progress += length;
		// m_cat may copy mb's data and free it, so mb is not used again before it is reassigned.
		if (mb != m)
			m_cat(m, mb);
		if (progress >= total)
			break;
		int left = total - progress;
		mb = left <= MLEN ? mb_alloc_mbuf(how, MT_DATA, 0) : mb_alloc_packet(how, MT_DATA, 0);
		// *error still holds ENOBUFS from the start.
		if (mb == nullptr) {
			m_freem(m);
			return nullptr;
		}
	}
	m->m_pkthdr.len = total;
	*error = 0;
	return m;
}

extern "C" struct mbuf *m_uiotombuf(struct uio *uio, int how, int len, int align)
{
	int error;
	return m_uiotombuf_error(uio, how, len, align, &error);
}

// Copies the packet into as few mbufs as the sizes allow and frees the old chain. On failure it
// returns null and m0 still belongs to the caller. A chain without a packet header is returned as
// it is.
extern "C" struct mbuf *m_defrag(struct mbuf *m0, int how)
{
	struct mbuf *m_final = nullptr, *m_new;
	int progress = 0;
	if (!(m0->m_flags & M_PKTHDR))
		return m0;
	// The loop below trusts pkthdr.len, and a value larger than the chain would make m_copydata
	// panic.
	m_fixhdr(m0);
	m_final = m0->m_pkthdr.len > MHLEN ? mb_alloc_packet(how, m0->m_type, M_PKTHDR)
					   : mb_alloc_mbuf(how, m0->m_type, M_PKTHDR);
	if (m_final == nullptr)
		goto nospace;
	if (!m_dup_pkthdr(m_final, m0, how))
		goto nospace;
	m_new = m_final;
	while (progress < m0->m_pkthdr.len) {
		int length = imin(m0->m_pkthdr.len - progress, MCLBYTES);
		if (m_new == nullptr) {
			m_new = length > MLEN ? mb_alloc_packet(how, m0->m_type, 0)
					      : mb_alloc_mbuf(how, m0->m_type, 0);
			if (m_new == nullptr)
				goto nospace;
		}
		m_copydata(m0, progress, length, m_new->m_data);
		progress += length;
		m_new->m_len = length;
		if (m_new != m_final)
			m_cat(m_final, m_new);
		// m_cat has linked or freed it, so the next pass must allocate a new one.
		m_new = nullptr;
	}
	m_freem(m0);
	return m_final;
nospace:
	m_freem(m_final);
	return nullptr;
}

// Gives back a chain whose data may be written. Mbufs with internal or writable external storage
// stay, and others are replaced by copies. The head may change, and on failure the whole chain is
// freed.
extern "C" struct mbuf *m_unshare(struct mbuf *m0, int how)
{
	struct mbuf *m, *mprev = nullptr, *n, *mfirst, *mlast;
	// The next mbuf is found through mprev, because m may have been freed in the body.
	for (m = m0; m != nullptr; m = mprev != nullptr ? mprev->m_next : m0) {
		// Small data fits behind a writable external predecessor.
		if (mprev != nullptr && (mprev->m_flags & M_EXT) && m_writable(mprev) &&
		    (!(m->m_flags & M_EXT) || !m_writable(m)) && m->m_len <= m_trailingspace(mprev)) {
			bcopy(m->m_data, mprev->m_data + mprev->m_len, m->m_len);
			mprev->m_len += m->m_len;
			mprev->m_next = m->m_next;
			mb_free_one(m);
			continue;
		}
		if (!(m->m_flags & M_EXT) || m_writable(m)) {
			mprev = m;
			continue;
		}
		// A shared or read-only buffer: copy it into fresh clusters.
		if (m->m_flags & M_PKTHDR) {
			n = mb_alloc_mbuf(how, m->m_type, M_PKTHDR);
			if (n == nullptr) {
				m_freem(m0);
				return nullptr;
			}
			m_move_pkthdr(n, m);
			mb_attach_cluster(n, how);
			// Attaching a cluster can fail, and the missing M_EXT flag shows it.
			if (!(n->m_flags & M_EXT)) {
				mb_free_one(n);
				m_freem(m0);
				return nullptr;
			}
		} else {
			n = mb_alloc_packet(how, m->m_type, 0);
			if (n == nullptr) {
				m_freem(m0);
				return nullptr;
			}
		}
		mfirst = mlast = n;
		int len = m->m_len, off = 0;
		for (;;) {
			// A larger buffer is spread over several clusters: with MCLBYTES at 2048, 5000 bytes
			// become 2048, 2048 and 904.
			int cc = imin(len, MCLBYTES);
			bcopy(m->m_data + off, n->m_data, cc);
			n->m_len = cc;
			len -= cc;
			off += cc;
			if (len <= 0)
				break;
			n = mb_alloc_packet(how, m->m_type, 0);
			if (n == nullptr) {
				// The new mbufs are not linked into m0 yet, so both chains have to be freed.
				m_freem(mfirst);
				m_freem(m0);
				return nullptr;
			}
			mlast->m_next = n;
			mlast = n;
		}
		mlast->m_next = m->m_next;
		if (mprev == nullptr)
			m0 = mfirst;
		else
			mprev->m_next = mfirst;
		m->m_next = nullptr;
		mb_free_one(m);
		// The new cluster becomes the predecessor, so small data that follows may be packed behind
		// it.
		mprev = mlast;
	}
	return m0;
}
