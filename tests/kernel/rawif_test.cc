// The "rawif" domain's input side: raw_if_input hands a frame to every
// socket of its type (copies to all but the one found last) with the
// receiving unit's element, counts what it drops, and the raw blocks of
// raw_input deliver by family and protocol. The send side: device checks,
// flood and layer-2 tags; the input control elements.

#include "net/if/if_attach.h"
#include "net/if/if_var.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/link/raw_cb.h"
#include "net/link/raw_if.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"

MALLOC_DECLARE(M_SONAME);

namespace {

struct socket *rawif_socket(int proto)
{
	struct socket *so = nullptr;
	struct thread *td = curthread;
	if (socreate(AF_RAWIF, &so, SOCK_RAW, proto, td->td_ucred, td) != 0)
		return nullptr;
	return so;
}

struct mbuf *frame(const char *text, uint32_t rcvif)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	size_t n = strlen(text);
	memcpy(mtod(m, char *), text, n);
	m->m_len = m->m_pkthdr.len = (int)n;
	m->m_pkthdr.rcvif = rcvif;
	return m;
}

// One record: its data into buf, the first control element's type and
// its first data word; -1 when nothing is queued.
int take(struct socket *so, char *buf, int len, uint32_t *ctype, uint32_t *cword)
{
	struct iovec iov = {buf, (size_t)len};
	struct uio u{};
	u.uio_iov = &iov;
	u.uio_iovcnt = 1;
	u.uio_resid = len;
	u.uio_segflg = UIO_SYSSPACE;
	u.uio_rw = UIO_READ;
	u.uio_td = curthread;
	struct mbuf *control = nullptr;
	struct sockaddr *from = nullptr;
	int flags = MSG_NO_WAIT;
	int e = soreceive(so, &from, &u, nullptr, &control, &flags);
	if (from != nullptr)
		free(from, M_SONAME);
	if (e != 0)
		return -1;
	*ctype = *cword = 0;
	if (control != nullptr && control->m_len >= 16) {
		const uint8_t *c = mtod(control, const uint8_t *);
		memcpy(ctype, c + 8, 4);
		memcpy(cword, c + 12, 4);
	}
	m_freem(control);
	return len - u.uio_resid;
}

} // namespace

KTEST(rawif_input_copies_and_counts)
{
	struct socket *older = rawif_socket(5), *newer = rawif_socket(5), *oam = rawif_socket(8);
	KT_REQUIRE(older != nullptr && newer != nullptr && oam != nullptr);
	uint32_t delivered = raw_if_stats[5], type0 = raw_if_stats[RAW_IF_ST_TYPE0];
	uint32_t nosock = raw_if_stats[RAW_IF_ST_NOSOCK], drop9 = raw_if_stats[RAW_IF_ST_DROP + 9];
	raw_if_input(frame("lacp frame", 1234), 5);
	char buf[32];
	uint32_t ct, cw;
	KT_CHECK_EQ(take(newer, buf, sizeof buf, &ct, &cw), 10);
	KT_CHECK(memcmp(buf, "lacp frame", 10) == 0);
	KT_CHECK_EQ(ct, RAWIF_CTL_IFINDEX);
	KT_CHECK_EQ(cw, 1234);
	KT_CHECK_EQ(take(older, buf, sizeof buf, &ct, &cw), 10);
	KT_CHECK_EQ(cw, 1234);
	KT_CHECK_EQ(take(oam, buf, sizeof buf, &ct, &cw), -1);
	KT_CHECK_EQ(raw_if_stats[5] - delivered, 2);
	raw_if_input(frame("zero", 1), 0);
	KT_CHECK_EQ(raw_if_stats[RAW_IF_ST_TYPE0] - type0, 1);
	raw_if_input(frame("nobody", 1), 9);
	KT_CHECK_EQ(raw_if_stats[RAW_IF_ST_NOSOCK] - nosock, 1);
	KT_CHECK_EQ(raw_if_stats[RAW_IF_ST_DROP + 9] - drop9, 1);
	// A muted block is skipped: the frame goes to the other socket only.
	sotorawifcb(newer)->rifcb_options |= RAWIF_OPT_MUTE;
	raw_if_input(frame("second", 77), 5);
	KT_CHECK_EQ(take(newer, buf, sizeof buf, &ct, &cw), -1);
	KT_CHECK_EQ(take(older, buf, sizeof buf, &ct, &cw), 6);
	KT_CHECK_EQ(cw, 77);
	soclose(older);
	soclose(newer);
	soclose(oam);
}

namespace {

// A raw protocol over the raw blocks, as a module would build one.
int test_output(struct mbuf *m, struct socket *)
{
	m_freem(m);
	return 0;
}

struct socket *raw_block(struct protosw *pr, int proto)
{
	// The socket layer's own record for a protocol that has no domain of
	// its own here: borrow the local domain's placeholder entry.
	struct socket *so = nullptr;
	struct thread *td = curthread;
	if (socreate(AF_LOCAL, &so, SOCK_DGRAM, 0, td->td_ucred, td) != 0)
		return nullptr;
	so->so_proto->pr_usrreqs->pru_detach(so);
	so->so_proto = pr;
	so->so_pcb = malloc(sizeof(struct rawcb), M_PCB, M_WAITOK | M_ZERO);
	if (raw_usrreqs.pru_attach(so, proto, td) != 0)
		return nullptr;
	return so;
}

} // namespace

KTEST(raw_input_by_family_and_protocol)
{
	extern struct domain localdomain;
	struct protosw pr = *localdomain.dom_protosw;
	pr.pr_output = test_output;
	pr.pr_usrreqs = &raw_usrreqs;
	pr.pr_flags = PR_ATOMIC | PR_ADDR;
	struct socket *any = raw_block(&pr, 0), *p7 = raw_block(&pr, 7), *p8 = raw_block(&pr, 8);
	KT_REQUIRE(any != nullptr && p7 != nullptr && p8 != nullptr);
	struct raw_proto rp = {AF_LOCAL, 7};
	struct sockaddr src = {2, AF_LOCAL, {0}};
	raw_input(frame("for seven", 0), &rp, &src, &src);
	char buf[32];
	uint32_t ct, cw;
	KT_CHECK_EQ(take(p7, buf, sizeof buf, &ct, &cw), 9);
	KT_CHECK_EQ(take(any, buf, sizeof buf, &ct, &cw), 9);
	KT_CHECK_EQ(take(p8, buf, sizeof buf, &ct, &cw), -1);
	// The protocol hook run again (a module's raw protocol starting)
	// leaves the open blocks in place.
	raw_init();
	raw_input(frame("still here", 0), &rp, &src, &src);
	KT_CHECK_EQ(take(p7, buf, sizeof buf, &ct, &cw), 10);
	KT_CHECK_EQ(take(any, buf, sizeof buf, &ct, &cw), 10);
	// A module attaching a socket it gave no block: 55, nothing listed.
	struct socket *bare = nullptr;
	KT_REQUIRE(socreate(AF_LOCAL, &bare, SOCK_DGRAM, 0, curthread->td_ucred, curthread) == 0);
	bare->so_proto->pr_usrreqs->pru_detach(bare);
	bare->so_proto = &pr;
	KT_CHECK_EQ(raw_attach(bare, 7), ENOBUFS);
	KT_CHECK_EQ(raw_usrreqs.pru_attach(bare, 7, curthread), EINVAL);
	// The requests that need a block refuse a socket without one.
	{
		struct sockaddr *nam = nullptr;
		const struct pr_usrreqs &u = raw_usrreqs;
		KT_CHECK_EQ(u.pru_disconnect(bare), EINVAL);
		KT_CHECK_EQ(u.pru_peeraddr(bare, &nam), EINVAL);
		KT_CHECK_EQ(u.pru_sockaddr(bare, &nam), EINVAL);
		KT_CHECK_EQ(u.pru_sense(bare, nullptr), EINVAL);
		KT_CHECK_EQ(u.pru_shutdown(bare), EINVAL);
		KT_CHECK_EQ(u.pru_send(bare, 0, frame("b", 0), &src, nullptr, curthread), EINVAL);
		KT_CHECK_EQ(u.pru_control(bare, 0, nullptr, nullptr, curthread), EOPNOTSUPP);
		KT_CHECK(nam == nullptr);
	}
	KT_CHECK(rawcb_list == sotorawcb(p8));
	raw_input(frame("seven again", 0), &rp, &src, &src);
	KT_CHECK_EQ(take(p7, buf, sizeof buf, &ct, &cw), 11);
	KT_CHECK_EQ(take(any, buf, sizeof buf, &ct, &cw), 11);
	soclose(bare);
	// A send with an address on a block that has a foreign one: 56.
	sotorawcb(p7)->rcb_faddr = &src;
	struct mbuf *m = frame("x", 0);
	KT_CHECK_EQ(raw_usrreqs.pru_send(p7, 0, m, &src, nullptr, curthread), EISCONN);
	sotorawcb(p7)->rcb_faddr = nullptr;
	KT_CHECK_EQ(raw_usrreqs.pru_send(p7, 0, frame("y", 0), nullptr, nullptr, curthread), ENOTCONN);
	KT_CHECK_EQ(raw_usrreqs.pru_send(p7, 0, frame("z", 0), &src, nullptr, curthread), 0);
	KT_CHECK(sotorawcb(p7)->rcb_faddr == nullptr);
	// Closed through the raw requests, which free the blocks.
	soclose(any);
	soclose(p7);
	soclose(p8);
}

namespace {

int rawif_sent;
int rawif_out_error;

int rawif_devoutput(ifd_t *, struct mbuf *m)
{
	m_freem(m);
	rawif_sent++;
	return rawif_out_error;
}

// Control data naming unit idx (0: no unit element), with a type-22
// element when nocheck is set.
struct mbuf *rawif_ctl(uint32_t idx, bool nocheck)
{
	struct mbuf *c = m_get(M_NOWAIT, MT_CONTROL);
	if (c == nullptr)
		return nullptr;
	uint8_t *p = mtod(c, uint8_t *);
	int n = 0;
	if (idx != 0) {
		uint32_t e[5] = {20, 0, RAWIF_CTL_IFINDEX, idx, 0};
		memcpy(p + n, e, sizeof e);
		n += 20;
	}
	if (nocheck) {
		uint32_t e[4] = {14, 0, RAWIF_CTL_NOCHECK, 0};
		memcpy(p + n, e, sizeof e);
		n += 16;
	}
	c->m_len = n;
	return c;
}

} // namespace

// The device checks of a send: a device whose output is off or that is
// down refuses the frame and counts it as its own output drop; a type-22
// element skips the checks; the output operation's error is counted.
KTEST(rawif_send_checks_the_device)
{
	ifd_t *dev = (ifd_t *)malloc(sizeof(ifd_t), M_IFDEVICE, M_WAITOK | M_ZERO);
	ifl_t *unit = (ifl_t *)malloc(IFL_FIXED_SIZE + 128, M_IFLOGICAL, M_WAITOK | M_ZERO);
	strlcpy(dev->ifd_name, "kt-rawif0", sizeof dev->ifd_name);
	dev->ifd_media.ifm_slot = IFM_SLOT_NONE;
	dev->ifd_procs.devoutput = rawif_devoutput;
	KT_REQUIRE(ifd_attach(dev) == 0);
	KT_REQUIRE(ifl_attach(dev, unit, IFL_PFE_ID_DERIVE, 1) == 0);
	struct socket *so = rawif_socket(5);
	KT_REQUIRE(so != nullptr);
	const uint32_t idx = unit->ifl_index;
	struct {
		uint32_t flags, devflags;
		bool unit, nocheck;
		int out_error, want;
		int sent, drops;
	} rows[] = {
	    {0, 0, true, false, 0, 0, 1, 0},
	    {0x1, 0, true, false, 0, ENETDOWN, 0, 1},
	    {0, IFD_DEVF_OUTPUT_OFF, true, false, 0, ENOBUFS, 0, 1},
	    {0x1, IFD_DEVF_OUTPUT_OFF, true, false, 0, ENOBUFS, 0, 1},
	    // The type-22 element skips the device checks.
	    {0x1, IFD_DEVF_OUTPUT_OFF, true, true, 0, 0, 1, 0},
	    // Alone it names no device, and there is nowhere to send.
	    {0, 0, false, true, 0, ENETDOWN, 0, 0},
	    {0, 0, false, false, 0, ENETDOWN, 0, 0},
	    {0, 0, true, false, EIO, EIO, 1, 0},
	};
	for (auto &r : rows) {
		dev->ifd_flags = r.flags;
		dev->ifd_devflags = (uint16_t)r.devflags;
		rawif_out_error = r.out_error;
		rawif_sent = 0;
		uint32_t drops = dev->ifd_odrops, sent5 = raw_if_stats[RAW_IF_ST_SENT + 5];
		uint32_t errs = raw_if_stats[RAW_IF_ST_SEND_ERR];
		struct mbuf *c = rawif_ctl(r.unit ? idx : 0, r.nocheck);
		KT_REQUIRE(c != nullptr);
		KT_CHECK_EQ(raw_if_output(so, frame("rawif send", 0), c), r.want);
		m_freem(c);
		KT_CHECK_EQ(rawif_sent, r.sent);
		KT_CHECK_EQ(dev->ifd_odrops - drops, (uint32_t)r.drops);
		KT_CHECK_EQ(raw_if_stats[RAW_IF_ST_SENT + 5] - sent5, r.want == 0 ? 1u : 0u);
		KT_CHECK_EQ(raw_if_stats[RAW_IF_ST_SEND_ERR] - errs, r.out_error != 0 ? 1u : 0u);
	}
	soclose(so);
	dev->ifd_flags = 0;
	dev->ifd_devflags = 0;
	ifl_detach(unit, 0, 0);
	ifd_detach(dev);
	free(unit, M_IFLOGICAL);
	free(dev, M_IFDEVICE);
}

// A block filtering by port type gets only frames of devices of that type;
// a frame whose receiving unit is unknown to such a block is dropped for
// everybody and counted. Types 1 and 33 are the ends of the valid range.
KTEST(rawif_input_port_type_filter_and_type_range)
{
	ifd_t *dev = (ifd_t *)malloc(sizeof(ifd_t), M_IFDEVICE, M_WAITOK | M_ZERO);
	ifl_t *unit = (ifl_t *)malloc(IFL_FIXED_SIZE + 128, M_IFLOGICAL, M_WAITOK | M_ZERO);
	strlcpy(dev->ifd_name, "kt-rawif1", sizeof dev->ifd_name);
	dev->ifd_media.ifm_slot = IFM_SLOT_NONE;
	dev->ifd_media.ifm_porttype = 7;
	KT_REQUIRE(ifd_attach(dev) == 0);
	KT_REQUIRE(ifl_attach(dev, unit, IFL_PFE_ID_DERIVE, 1) == 0);
	const uint32_t idx = unit->ifl_index;
	struct socket *plain = rawif_socket(9), *filt = rawif_socket(9);
	KT_REQUIRE(plain != nullptr && filt != nullptr);
	sotorawifcb(filt)->rifcb_options = RAWIF_OPT_PORTTYPE;
	char buf[32];
	uint32_t ct, cw;
	struct {
		uint32_t filter, rcvif;
		int to_filt, to_plain, noifl;
	} rows[] = {
	    {7, idx, 4, 4, 0},          // its port type
	    {8, idx, -1, 4, 0},         // another port type: skipped
	    {7, 999999, -1, -1, 1},     // unknown unit: nobody, counted
	};
	for (auto &r : rows) {
		sotorawifcb(filt)->rifcb_filter = r.filter;
		uint32_t noifl = raw_if_stats[RAW_IF_ST_NOIFL];
		raw_if_input(frame("cfm!", r.rcvif), 9);
		KT_CHECK_EQ(take(filt, buf, sizeof buf, &ct, &cw), r.to_filt);
		KT_CHECK_EQ(take(plain, buf, sizeof buf, &ct, &cw), r.to_plain);
		KT_CHECK_EQ(raw_if_stats[RAW_IF_ST_NOIFL] - noifl, (uint32_t)r.noifl);
	}
	soclose(plain);
	soclose(filt);
	const int edges[] = {1, 33};
	for (int type : edges) {
		struct socket *so = rawif_socket(type);
		KT_REQUIRE(so != nullptr);
		uint32_t got = raw_if_stats[type], type0 = raw_if_stats[RAW_IF_ST_TYPE0];
		raw_if_input(frame("edge", idx), type);
		KT_CHECK_EQ(take(so, buf, sizeof buf, &ct, &cw), 4);
		KT_CHECK_EQ(raw_if_stats[type] - got, 1u);
		KT_CHECK_EQ(raw_if_stats[RAW_IF_ST_TYPE0] - type0, 0u);
		soclose(so);
	}
	ifl_detach(unit, 0, 0);
	ifd_detach(dev);
	free(unit, M_IFLOGICAL);
	free(dev, M_IFDEVICE);
}

namespace {

// What the device was handed: the flood flag and each tag's payload.
struct sent_tags {
	bool flood_flag;
	bool has[100];
	uint16_t len[100];
	uint8_t data[100][8];
	bool is(int type, const void *want, uint16_t n) const
	{
		return has[type] && len[type] == n && memcmp(data[type], want, n) == 0;
	}
};
sent_tags rawif_seen;

int rawif_tag_output(ifd_t *, struct mbuf *m)
{
	rawif_seen = {};
	rawif_seen.flood_flag = (m->m_flags & RAWIF_M_FLOOD) != 0;
	static const int types[] = {RAWIF_TAG_FLOOD, 65, 66, 80, 81};
	for (int type : types) {
		struct m_tag *t = m_tag_locate(m, 0, type, nullptr);
		if (t == nullptr)
			continue;
		rawif_seen.has[type] = true;
		rawif_seen.len[type] = t->m_tag_len;
		memcpy(rawif_seen.data[type], t + 1, t->m_tag_len < 8 ? t->m_tag_len : 8);
	}
	m_freem(m);
	return 0;
}

void put_element(uint8_t *p, int *n, uint32_t len, uint32_t type, const void *data, uint32_t dlen)
{
	uint32_t h[3] = {len, 0, type};
	memset(p + *n, 0, (len + 3) & ~3u);
	memcpy(p + *n, h, 12);
	memcpy(p + *n + 12, data, dlen);
	*n += (int)((len + 3) & ~3u);
}

} // namespace

// A flood record becomes tag 41 holding the whole record and sets the
// flood flag; layer-2 items become their tags; a bad flood kind is 22.
KTEST(rawif_send_flood_and_layer2_items)
{
	ifd_t *dev = (ifd_t *)malloc(sizeof(ifd_t), M_IFDEVICE, M_WAITOK | M_ZERO);
	ifl_t *unit = (ifl_t *)malloc(IFL_FIXED_SIZE + 128, M_IFLOGICAL, M_WAITOK | M_ZERO);
	strlcpy(dev->ifd_name, "kt-rawif1", sizeof dev->ifd_name);
	dev->ifd_media.ifm_slot = IFM_SLOT_NONE;
	dev->ifd_procs.devoutput = rawif_tag_output;
	KT_REQUIRE(ifd_attach(dev) == 0);
	KT_REQUIRE(ifl_attach(dev, unit, IFL_PFE_ID_DERIVE, 1) == 0);
	struct socket *so = rawif_socket(9);
	KT_REQUIRE(so != nullptr);
	static const uint16_t kinds[] = {2, 5};
	for (uint16_t kind : kinds) {
		struct mbuf *c = m_get(M_NOWAIT, MT_CONTROL);
		KT_REQUIRE(c != nullptr);
		uint8_t *p = mtod(c, uint8_t *);
		int n = 0;
		uint32_t idx[2] = {unit->ifl_index, 0};
		put_element(p, &n, 20, RAWIF_CTL_IFINDEX, idx, 8);
		const uint8_t flood[7] = {(uint8_t)kind, 0, 3, 0, 'a', 'b', 'c'};
		put_element(p, &n, 12 + 7, RAWIF_CTL_FLOOD, flood, 7);
		const uint8_t nhidx[8] = {2, 0, 4, 0, 0x44, 0x33, 0x22, 0x11};
		put_element(p, &n, 12 + 8, RAWIF_CTL_L2, nhidx, 8);
		const uint8_t prot[6] = {3, 0, 2, 0, 0x07, 0x00};
		put_element(p, &n, 12 + 6, RAWIF_CTL_L2, prot, 6);
		const uint8_t bypass[4] = {1, 0, 0, 0}, hwloop[4] = {4, 0, 0, 0};
		put_element(p, &n, 16, RAWIF_CTL_L2, bypass, 4);
		put_element(p, &n, 16, RAWIF_CTL_L2, hwloop, 4);
		c->m_len = n;
		rawif_seen = {};
		int e = raw_if_output(so, frame("flooded", 0), c);
		m_freem(c);
		if (kind == 5) {
			KT_CHECK_EQ(e, EINVAL);
			KT_CHECK(!rawif_seen.has[65]);
			continue;
		}
		KT_CHECK_EQ(e, 0);
		KT_CHECK(rawif_seen.flood_flag);
		KT_CHECK(rawif_seen.is(RAWIF_TAG_FLOOD, flood, 7));
		KT_CHECK(rawif_seen.is(65, nhidx + 4, 4));
		KT_CHECK(rawif_seen.is(80, prot + 4, 2));
		KT_CHECK(rawif_seen.is(66, nullptr, 0));
		KT_CHECK(rawif_seen.is(81, nullptr, 0));
	}
	soclose(so);
	ifl_detach(unit, 0, 0);
	ifd_detach(dev);
	free(unit, M_IFLOGICAL);
	free(dev, M_IFDEVICE);
}

// The raw requests' answers, and delivery by the blocks' own addresses.
KTEST(raw_requests_and_address_matching)
{
	extern struct domain localdomain;
	struct protosw pr = *localdomain.dom_protosw;
	pr.pr_output = test_output;
	pr.pr_usrreqs = &raw_usrreqs;
	pr.pr_flags = PR_ATOMIC | PR_ADDR;
	struct socket *a = raw_block(&pr, 7), *b = raw_block(&pr, 7);
	KT_REQUIRE(a != nullptr && b != nullptr);
	const struct pr_usrreqs &u = raw_usrreqs;
	struct sockaddr *nam = nullptr;
	KT_CHECK_EQ(u.pru_accept(a, &nam), EOPNOTSUPP);
	KT_CHECK_EQ(u.pru_listen(a, 1, curthread), EOPNOTSUPP);
	KT_CHECK_EQ(u.pru_rcvd(a, 0), EOPNOTSUPP);
	KT_CHECK_EQ(u.pru_bind(a, nullptr, curthread), EINVAL);
	KT_CHECK_EQ(u.pru_connect(a, nullptr, curthread), EINVAL);
	KT_CHECK_EQ(u.pru_disconnect(a), ENOTCONN);
	KT_CHECK_EQ(u.pru_peeraddr(a, &nam), ENOTCONN);
	KT_CHECK_EQ(u.pru_sockaddr(a, &nam), EINVAL);
	KT_CHECK_EQ(u.pru_sense(a, nullptr), 0);
	KT_CHECK_EQ(u.pru_rcvoob(a, nullptr, 0), EOPNOTSUPP);
	KT_CHECK_EQ(u.pru_control(a, 0, nullptr, nullptr, curthread), EOPNOTSUPP);
	// Control data of some length is refused and the packet freed.
	struct mbuf *c = frame("ctl", 0);
	KT_REQUIRE(c != nullptr);
	KT_CHECK_EQ(u.pru_send(a, 0, frame("x", 0), nullptr, c, curthread), EOPNOTSUPP);
	// a listens for one sender at one local address; b for everything.
	struct sockaddr here = {4, AF_LOCAL, {1, 2}}, there = {4, AF_LOCAL, {3, 4}};
	struct sockaddr elsewhere = {4, AF_LOCAL, {9, 9}};
	sotorawcb(a)->rcb_laddr = &here;
	sotorawcb(a)->rcb_faddr = &there;
	KT_CHECK_EQ(u.pru_sockaddr(a, &nam), 0);
	KT_CHECK(nam != nullptr && memcmp(nam, &here, 4) == 0);
	free(nam, M_SONAME);
	nam = nullptr;
	KT_CHECK_EQ(u.pru_peeraddr(a, &nam), 0);
	KT_CHECK(nam != nullptr && memcmp(nam, &there, 4) == 0);
	free(nam, M_SONAME);
	struct raw_proto rp = {AF_LOCAL, 7};
	char buf[32];
	uint32_t ct, cw;
	struct {
		const struct sockaddr *src, *dst;
		bool to_a;
	} rows[] = {{&there, &here, true}, {&elsewhere, &here, false}, {&there, &elsewhere, false}};
	for (auto &r : rows) {
		raw_input(frame("addressed", 0), &rp, r.src, r.dst);
		KT_CHECK_EQ(take(a, buf, sizeof buf, &ct, &cw), (r.to_a ? 9 : -1));
		KT_CHECK_EQ(take(b, buf, sizeof buf, &ct, &cw), 9);
	}
	// A message without a destination cannot match a local address.
	raw_input(frame("nowhere", 0), &rp, &there, nullptr);
	KT_CHECK_EQ(take(a, buf, sizeof buf, &ct, &cw), -1);
	KT_CHECK_EQ(take(b, buf, sizeof buf, &ct, &cw), 7);
	// Another family reaches nobody.
	struct raw_proto other = {AF_INET, 7};
	raw_input(frame("inet", 0), &other, &there, &here);
	KT_CHECK_EQ(take(a, buf, sizeof buf, &ct, &cw), -1);
	KT_CHECK_EQ(take(b, buf, sizeof buf, &ct, &cw), -1);
	a->so_state |= SS_CONNECTED;
	KT_CHECK_EQ(u.pru_disconnect(a), 0);
	KT_CHECK(!(a->so_state & SS_CONNECTED));
	sotorawcb(a)->rcb_laddr = nullptr;
	sotorawcb(a)->rcb_faddr = nullptr;
	// A shutdown ends sending.
	KT_CHECK_EQ(u.pru_shutdown(b), 0);
	KT_CHECK(b->so_snd.sb_state & SBS_CANTSENDMORE);
	// An abort leaves the socket disconnected.
	a->so_state |= SS_CONNECTED;
	u.pru_abort(a);
	KT_CHECK(!(a->so_state & SS_CONNECTED));
	KT_CHECK(a->so_rcv.sb_state & SBS_CANTRCVMORE);
	soclose(a);
	soclose(b);
}

namespace {

// One record's control data, whole; its length, or -1 when none is queued.
int take_control(struct socket *so, uint8_t *ctl, int max)
{
	char buf[64];
	struct iovec iov = {buf, sizeof buf};
	struct uio u{};
	u.uio_iov = &iov;
	u.uio_iovcnt = 1;
	u.uio_resid = sizeof buf;
	u.uio_segflg = UIO_SYSSPACE;
	u.uio_rw = UIO_READ;
	u.uio_td = curthread;
	struct mbuf *control = nullptr;
	struct sockaddr *from = nullptr;
	int flags = MSG_NO_WAIT;
	int e = soreceive(so, &from, &u, nullptr, &control, &flags);
	if (from != nullptr)
		free(from, M_SONAME);
	if (e != 0)
		return -1;
	int n = control != nullptr ? (int)m_length(control, nullptr) : 0;
	if (n > max)
		n = max;
	if (control != nullptr)
		m_copydata(control, 0, n, (caddr_t)ctl);
	m_freem(control);
	return n;
}

bool add_tag(struct mbuf *m, int type, const void *data, int len)
{
	struct m_tag *t = m_tag_alloc(0, type, len, M_NOWAIT);
	if (t == nullptr)
		return false;
	memcpy(t + 1, data, (size_t)len);
	m_tag_prepend(m, t);
	return true;
}

} // namespace

// The elements a frame's control data carries beyond the receiving unit:
// the zero type-22 element for frame types 16 and 33, tag 32's word for
// types 26 and 28, and tags 51 and 97 for blocks that ask for them; each
// element starts at the previous one's length rounded up to 4.
KTEST(rawif_input_control_elements)
{
	struct socket *s28 = rawif_socket(28), *s16 = rawif_socket(16);
	KT_REQUIRE(s28 != nullptr && s16 != nullptr);
	sotorawifcb(s28)->rifcb_options = RAWIF_OPT_BD | RAWIF_OPT_TAG97;
	const uint32_t w32 = 0xaabbccdd;
	const uint16_t bd = 0x1234;
	const uint8_t b97 = 0x7f;
	struct mbuf *m = frame("ptp", 4321);
	KT_REQUIRE(m != nullptr && add_tag(m, 32, &w32, 4) && add_tag(m, 51, &bd, 2) &&
		   add_tag(m, 97, &b97, 1));
	raw_if_input(m, 28);
	uint8_t ctl[128];
	const uint8_t want28[68] = {
	    20, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0xe1, 0x10, 0, 0, 0, 0, 0, 0,
	    16, 0, 0, 0, 0, 0, 0, 0, 26, 0, 0, 0, 0xdd, 0xcc, 0xbb, 0xaa,
	    14, 0, 0, 0, 0, 0, 0, 0, 23, 0, 0, 0, 0x34, 0x12, 0, 0,
	    13, 0, 0, 0, 0, 0, 0, 0, 28, 0, 0, 0, 0x7f, 0, 0, 0};
	KT_CHECK_EQ(take_control(s28, ctl, sizeof ctl), 68);
	KT_CHECK(memcmp(ctl, want28, 68) == 0);
	// Type 16, no options: the zero type-22 element; tags it did not ask
	// for stay out.
	m = frame("other", 7);
	KT_REQUIRE(m != nullptr && add_tag(m, 51, &bd, 2) && add_tag(m, 32, &w32, 4));
	raw_if_input(m, 16);
	const uint8_t want16[36] = {20, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0,
				    14, 0, 0, 0, 0, 0, 0, 0, 22, 0, 0, 0, 0, 0, 0, 0};
	KT_CHECK_EQ(take_control(s16, ctl, sizeof ctl), 36);
	KT_CHECK(memcmp(ctl, want16, 36) == 0);
	soclose(s28);
	soclose(s16);
}
