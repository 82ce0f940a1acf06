// The "rawif" socket domain (family 41): layer-2 control frames between
// link-layer input and privileged daemons, with control data naming the
// interface they came in on or go out of.

#include "net/link/raw_if.h"

#include "net/if/if_var.h"
#include "net/link/raw_cb.h"
#include "netinet/ip_var.h"
#include "sys/domain.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/priv.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {

uint32_t raw_if_stats[RAW_IF_NSTATS];
struct rawifcb *rawifcb_list;

} // extern "C"

namespace {

const struct sockaddr rawif_src = {2, AF_RAWIF, {0}};

struct l2_node {
	struct l2_node *next;
	const uint8_t *item; // kind, length, value
};
static_assert(sizeof(void *) != 4 || sizeof(l2_node) == 8);

// What a send's control data asked for.
struct rawif_ctl {
	bool have_ifindex, have_flood, nocheck, have_bd;
	uint32_t ifindex;
	const uint8_t *flood; // kind, length, bytes
	uint16_t bd;
	l2_node *items, **tail;
};

uint32_t rd32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

uint16_t rd16(const uint8_t *p)
{
	uint16_t v;
	memcpy(&v, p, 2);
	return v;
}

void free_items(rawif_ctl *c)
{
	while (l2_node *n = c->items) {
		c->items = n->next;
		free(n, M_TEMP);
	}
}

// One element of level 0; 40 when shorter than its type needs.
int parse_element(rawif_ctl *c, const uint8_t *e, uint32_t len, uint32_t type)
{
	const uint8_t *d = e + RAWIF_CMSG_HDR;
	switch (type) {
	case RAWIF_CTL_IFINDEX:
		if (len < 20)
			return EMSGSIZE;
		c->have_ifindex = true;
		c->ifindex = rd32(d);
		return 0;
	case RAWIF_CTL_FLOOD:
		if (len < 16 || len < 16u + rd16(d + 2))
			return EMSGSIZE;
		c->have_flood = true;
		c->flood = d;
		return 0;
	case RAWIF_CTL_NOCHECK:
		if (len < 14)
			return EMSGSIZE;
		c->nocheck = rd16(d) != 0xffff;
		return 0;
	case RAWIF_CTL_BD:
		if (len < 14)
			return EMSGSIZE;
		c->bd = rd16(d);
		c->have_bd = c->bd != 0x8000;
		return 0;
	case 24:
		return len < 68 ? EMSGSIZE : 0;
	case RAWIF_CTL_L2:
		if (len < 16 || len < 16u + rd16(d + 2))
			return EMSGSIZE;
		{
			auto *n = static_cast<l2_node *>(malloc(sizeof(l2_node), M_TEMP, M_WAITOK));
			if (n == nullptr)
				return ENOMEM;
			n->next = nullptr;
			n->item = d;
			*c->tail = n;
			c->tail = &n->next;
		}
		return 0;
	}
	kern_log(LOG_ERR, "ERROR : invalid msg type %d \n", (int)type);
	return 0;
}

int parse_raw_if_control(const uint8_t *p, uint32_t n, rawif_ctl *c)
{
	uint32_t off = 0;
	while (n - off >= RAWIF_CMSG_HDR) {
		const uint8_t *e = p + off;
		uint32_t len = rd32(e);
		if (len < RAWIF_CMSG_HDR || len > n - off)
			return EMSGSIZE;
		if (rd32(e + 4) == 0) {
			if (int err = parse_element(c, e, len, rd32(e + 8)))
				return err;
		}
		uint32_t step = (len + 3) & ~3u;
		if (step > n - off)
			break;
		off += step;
	}
	return 0;
}

struct l2_kind {
	uint16_t tag;
	uint16_t len;
	const char *msg;
};

const l2_kind *l2_kind_of(uint16_t kind)
{
	static const l2_kind kinds[] = {
		{66, 0, "%s: Unable to allocate mbuf tag PACKET_TAG_BYPASS_STP \n"},
		{65, 4, "%s: Unable to allocate mbuf tag PACKET_TAG_NEXTHOP_IDX \n"},
		{80, 2, "%s: Unable to allocate mbuf tag PACKET_TAG_PATH_PROTECTION \n"},
		{81, 0, "%s: Unable to allocate mbuf tag PACKET_TAG_CFM_NEEDS_HW_LOOP\n"},
	};
	return kind >= 1 && kind <= 4 ? &kinds[kind - 1] : nullptr;
}

// One layer-2 control item as a packet tag; an item shorter than the data
// its kind takes is refused.
int l2_item_tag(struct mbuf *m, const uint8_t *item)
{
	uint16_t kind = rd16(item), ilen = rd16(item + 2);
	const l2_kind *k = l2_kind_of(kind);
	if (k == nullptr) {
		kern_log(LOG_ERR, "ERROR : invalid l2ctrl dtype %d \n", kind);
		return EINVAL;
	}
	if (ilen < k->len)
		return EINVAL;
	struct m_tag *t = m_tag_alloc(0, k->tag, k->len, M_NOWAIT);
	if (t == nullptr) {
		kern_log(LOG_ERR, k->msg, "parse_raw_if_l2ctrl_info");
		return ENOBUFS;
	}
	memcpy(t + 1, item + 4, k->len);
	m_tag_prepend(m, t);
	return 0;
}

int flood_tag(struct mbuf *m, const uint8_t *flood)
{
	uint16_t kind = rd16(flood), flen = rd16(flood + 2);
	if (kind < 1 || kind > 4) {
		kern_log(LOG_ERR, "ERROR : invalid flood dtype %d \n", kind);
		return EINVAL;
	}
	struct m_tag *t = m_tag_alloc(0, RAWIF_TAG_FLOOD, flen + 4, M_NOWAIT);
	if (t == nullptr) {
		kern_log(LOG_ERR, "ERROR : No flood tag \n");
		return ENOBUFS;
	}
	memcpy(t + 1, flood, flen + 4u);
	m_tag_prepend(m, t);
	m->m_flags |= RAWIF_M_FLOOD;
	return 0;
}

int l2_items(struct mbuf *m, rawif_ctl *c)
{
	int err = 0;
	for (l2_node *n = c->items; n != nullptr; n = n->next)
		if (int e = l2_item_tag(m, n->item))
			err = e;
	free_items(c);
	return err;
}

// The device refuses this send: its output is off, or it is down and the
// protocol is not one that goes out regardless.
int device_refuses(ifd_t *ifd, struct socket *so, const rawif_ctl *c)
{
	int proto = so->so_proto->pr_protocol;
	if (ifd->ifd_devflags & IFD_DEVF_OUTPUT_OFF)
		return ENOBUFS;
	if ((ifd->ifd_flags & 0x1) && proto != 30 && !(proto == 9 && c->have_flood))
		return ENETDOWN;
	return 0;
}

int send_out(struct socket *so, struct mbuf *m, ifd_t *ifd, ifl_t *ifl)
{
	if (so->so_proto->pr_output != nullptr)
		return so->so_proto->pr_output(m, so);
	if (ifd == nullptr || ifd->ifd_procs.devoutput == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	uint32_t len = (uint32_t)m->m_pkthdr.len;
	int e = ifd->ifd_procs.devoutput(ifd, m);
	if (e == 0 && ifl != nullptr && ifl->ifl_stats != nullptr) {
		ifs_add(ifl->ifl_stats, IFS_OPACKETS, 1);
		ifs_add(ifl->ifl_stats, IFS_OBYTES, len);
	}
	return e;
}

// The packet with its tags, ready for the interface; the packet is freed
// on every error.
int raw_if_prepare(struct mbuf *m, rawif_ctl *c)
{
	if (c->have_flood) {
		if (int e = flood_tag(m, c->flood)) {
			free_items(c);
			return e;
		}
	}
	return l2_items(m, c);
}

// Where a parsed send goes and whether the device lets it out; 0 with
// *ifdp/*iflp set, or the error that drops the packet.
int pick_interface(struct socket *so, const rawif_ctl *c, ifd_t **ifdp, ifl_t **iflp)
{
	ifl_t *ifl = iftable[0] != nullptr && c->have_ifindex
			 ? (ifl_t *)itable32_lookup(iftable[0], c->ifindex)
			 : nullptr;
	if (ifl == nullptr && !c->nocheck)
		return ENETDOWN;
	ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (!c->nocheck) {
		if (ifd == nullptr)
			return ENETDOWN;
		if (int e = device_refuses(ifd, so, c)) {
			ifd->ifd_odrops++;
			return e;
		}
	}
	if (ifd == nullptr && so->so_proto->pr_output == nullptr)
		return ENETDOWN;
	*ifdp = ifd;
	*iflp = ifl;
	return 0;
}

int send_parsed(struct socket *so, struct mbuf *m, rawif_ctl *c)
{
	if (!c->have_ifindex && !c->nocheck) {
		free_items(c);
		m_freem(m);
		return ENETDOWN;
	}
	if (m == nullptr) {
		free_items(c);
		return ENOBUFS;
	}
	if (int e = raw_if_prepare(m, c)) {
		m_freem(m);
		return e;
	}
	ifd_t *ifd = nullptr;
	ifl_t *ifl = nullptr;
	if (int e = pick_interface(so, c, &ifd, &ifl)) {
		m_freem(m);
		return e;
	}
	m->m_pkthdr.ifl_out = ifl != nullptr ? ifl->ifl_index : 0;
	int e = send_out(so, m, ifd, ifl);
	if (e != 0)
		raw_if_stats[RAW_IF_ST_SEND_ERR]++;
	else
		raw_if_stats[RAW_IF_ST_SENT + sotorawifcb(so)->rifcb_type]++;
	return e;
}

} // namespace

extern "C" {

int raw_if_output(struct socket *so, struct mbuf *m, struct mbuf *control)
{
	rawif_ctl c{};
	c.tail = &c.items;
	uint8_t *buf = nullptr;
	int err = 0;
	if (control != nullptr) {
		uint32_t n = m_length(control, nullptr);
		buf = static_cast<uint8_t *>(malloc(n ? n : 1, M_TEMP, M_WAITOK));
		m_copydata(control, 0, (int)n, (caddr_t)buf);
		err = parse_raw_if_control(buf, n, &c);
	}
	if (err != 0) {
		free_items(&c);
		m_freem(m);
		err = ENETDOWN;
	} else {
		err = send_parsed(so, m, &c);
	}
	free(buf, M_TEMP);
	return err;
}

} // extern "C"

namespace {

struct ctl_builder {
	uint8_t b[96];
	uint32_t len;
	void add(uint32_t elen, uint32_t type, const void *data, uint32_t dlen)
	{
		uint8_t *e = b + len;
		memset(e, 0, (elen + 3) & ~3u);
		memcpy(e, &elen, 4);
		memcpy(e + 8, &type, 4);
		memcpy(e + RAWIF_CMSG_HDR, data, dlen);
		len += (elen + 3) & ~3u;
	}
};

const uint8_t *tag_data(struct mbuf *m, int type)
{
	struct m_tag *t = m_tag_locate(m, 0, type, nullptr);
	return t != nullptr ? reinterpret_cast<const uint8_t *>(t + 1) : nullptr;
}

// The control data a socket of block rp gets with a frame. Elements follow
// one another at their lengths rounded up to 4, the rule the send side's
// parser and daemons read them by.
struct mbuf *input_control(const rawifcb *rp, struct mbuf *m, int type)
{
	ctl_builder cb{};
	uint32_t idx[2] = {m->m_pkthdr.rcvif, 0};
	cb.add(20, RAWIF_CTL_IFINDEX, idx, 8);
	if (rp->rifcb_type == 16 || rp->rifcb_type == 33) {
		uint16_t z = 0;
		cb.add(14, RAWIF_CTL_NOCHECK, &z, 2);
	}
	const uint8_t *t;
	if ((type == 26 || type == 28) && (t = tag_data(m, 32)) != nullptr)
		cb.add(16, RAWIF_CTL_TAG32, t, 4);
	if ((rp->rifcb_options & RAWIF_OPT_BD) && (t = tag_data(m, 51)) != nullptr)
		cb.add(14, RAWIF_CTL_BD, t, 2);
	if ((rp->rifcb_options & RAWIF_OPT_TAG97) && (t = tag_data(m, 97)) != nullptr)
		cb.add(13, RAWIF_CTL_TAG97, t, 1);
	struct mbuf *c = m_get(M_NOWAIT, MT_CONTROL);
	if (c == nullptr)
		return nullptr;
	memcpy(mtod(c, uint8_t *), cb.b, cb.len);
	c->m_len = (int)cb.len;
	return c;
}

void deliver(const rawifcb *rp, struct mbuf *m, int type)
{
	struct socket *so = rp->rifcb_socket;
	struct mbuf *c = input_control(rp, m, type);
	if (c == nullptr) {
		m_freem(m);
		raw_if_stats[RAW_IF_ST_NOCTL]++;
		raw_if_stats[RAW_IF_ST_DROP + type]++;
		return;
	}
	SOCKBUF_LOCK(&so->so_rcv);
	int ok = (so->so_proto->pr_flags & PR_ADDR)
		     ? sbappendaddr_locked(&so->so_rcv, &rawif_src, m, c)
		     : sbappendcontrol_locked(&so->so_rcv, m, c);
	if (!ok) {
		SOCKBUF_UNLOCK(&so->so_rcv);
		m_freem(m);
		m_freem(c);
		raw_if_stats[RAW_IF_ST_FULL]++;
		raw_if_stats[RAW_IF_ST_DROP + type]++;
		return;
	}
	sorwakeup_locked(so);
	raw_if_stats[type]++;
}

// -1: not a candidate; 1: the frame's unit is unknown to a filtering block.
int candidate(const rawifcb *rp, struct mbuf *m, int type)
{
	if (rp->rifcb_type != type)
		return -1;
	if (rp->rifcb_options & RAWIF_OPT_PORTTYPE) {
		ifl_t *ifl = iftable[0] != nullptr
				 ? (ifl_t *)itable32_lookup(iftable[0], m->m_pkthdr.rcvif)
				 : nullptr;
		if (ifl == nullptr || ifl->ifl_dev == nullptr)
			return 1;
		if (ifl->ifl_dev->ifd_media.ifm_porttype != rp->rifcb_filter)
			return -1;
	}
	if (rp->rifcb_options & RAWIF_OPT_MUTE)
		return -1;
	return 0;
}

} // namespace

extern "C" {

void raw_if_input(struct mbuf *m, int type)
{
	// Types past the counters' range are as invalid as type 0.
	if (type <= 0 || type > RAW_IF_MAXTYPE) {
		m_freem(m);
		raw_if_stats[RAW_IF_ST_TYPE0]++;
		return;
	}
	const rawifcb *last = nullptr;
	for (const rawifcb *rp = rawifcb_list; rp != nullptr; rp = rp->rifcb_next) {
		int c = candidate(rp, m, type);
		if (c == 1) {
			m_freem(m);
			raw_if_stats[RAW_IF_ST_NOIFL]++;
			return;
		}
		if (c < 0)
			continue;
		if (last != nullptr) {
			if (struct mbuf *n = m_copypacket(m, M_NOWAIT))
				deliver(last, n, type);
		}
		last = rp;
	}
	if (last != nullptr) {
		deliver(last, m, type);
		return;
	}
	m_freem(m);
	raw_if_stats[RAW_IF_ST_NOSOCK]++;
	raw_if_stats[RAW_IF_ST_DROP + type]++;
}

void raw_if_init(void)
{
	rawifcb_list = nullptr;
}

static void rawif_unlink(struct rawifcb *rp)
{
	*rp->rifcb_prev = rp->rifcb_next;
	if (rp->rifcb_next != nullptr)
		rp->rifcb_next->rifcb_prev = rp->rifcb_prev;
	rp->rifcb_socket->so_pcb = nullptr;
	free(rp, M_PCB);
}

static void raw_if_usr_abort(struct socket *so)
{
	soisdisconnected(so);
	if (struct rawifcb *rp = sotorawifcb(so))
		rawif_unlink(rp);
}

// Any user could read and inject control frames if this asked no
// privilege: the superuser check of raw_uattach is made here too.
static int raw_if_usr_attach(struct socket *so, int proto, struct thread *td)
{
	if (so->so_type != SOCK_RAW || sotorawifcb(so) != nullptr)
		return EINVAL;
	if (td != nullptr) {
		if (int e = priv_check(td, PRIV_ROOT))
			return e;
	}
	auto *rp = static_cast<rawifcb *>(malloc(sizeof(rawifcb), M_PCB, M_WAITOK | M_ZERO));
	if (rp == nullptr)
		return ENOBUFS;
	rp->rifcb_socket = so;
	rp->rifcb_type = proto >= 0 && proto <= RAW_IF_MAXTYPE ? (uint8_t)proto : 0;
	so->so_pcb = rp;
	rp->rifcb_next = rawifcb_list;
	if (rawifcb_list != nullptr)
		rawifcb_list->rifcb_prev = &rp->rifcb_next;
	rawifcb_list = rp;
	rp->rifcb_prev = &rawifcb_list;
	return soreserve(so, 32768, 32768);
}

static void raw_if_usr_detach(struct socket *so)
{
	if (struct rawifcb *rp = sotorawifcb(so))
		rawif_unlink(rp);
}

static int raw_if_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *,
			   struct mbuf *control, struct thread *)
{
	int e;
	if (sotorawifcb(so) != nullptr) {
		e = raw_if_output(so, m, control);
	} else {
		m_freem(m);
		e = EINVAL;
	}
	if (control != nullptr)
		m_freem(control);
	return e;
}

static int raw_if_usr_sense(struct socket *so, struct stat *)
{
	return sotorawifcb(so) == nullptr ? EINVAL : 0;
}

static int raw_if_usr_shutdown(struct socket *so)
{
	if (sotorawifcb(so) == nullptr)
		return EINVAL;
	socantsendmore(so);
	return 0;
}

static int rawif_eopnotsupp_nam(struct socket *, struct sockaddr **)
{
	return EOPNOTSUPP;
}

static int rawif_eopnotsupp_td(struct socket *, struct sockaddr *, struct thread *)
{
	return EOPNOTSUPP;
}

static int rawif_eopnotsupp_ctl(struct socket *, u_long, caddr_t, struct ifnet *,
				struct thread *)
{
	return EOPNOTSUPP;
}

static int rawif_eopnotsupp_so(struct socket *)
{
	return EOPNOTSUPP;
}

static int rawif_eopnotsupp_listen(struct socket *, int, struct thread *)
{
	return EOPNOTSUPP;
}

static int rawif_eopnotsupp_rcvd(struct socket *, int)
{
	return EOPNOTSUPP;
}

static int rawif_eopnotsupp_oob(struct socket *, struct mbuf *, int)
{
	return EOPNOTSUPP;
}

constinit struct pr_usrreqs raw_if_usrreqs = [] {
	struct pr_usrreqs u{};
	u.pru_abort = raw_if_usr_abort;
	u.pru_accept = rawif_eopnotsupp_nam;
	u.pru_attach = raw_if_usr_attach;
	u.pru_bind = rawif_eopnotsupp_td;
	u.pru_connect = rawif_eopnotsupp_td;
	u.pru_connect2 = pru_connect2_notsupp;
	u.pru_control = rawif_eopnotsupp_ctl;
	u.pru_detach = raw_if_usr_detach;
	u.pru_disconnect = rawif_eopnotsupp_so;
	u.pru_listen = rawif_eopnotsupp_listen;
	u.pru_peeraddr = rawif_eopnotsupp_nam;
	u.pru_rcvd = rawif_eopnotsupp_rcvd;
	u.pru_rcvoob = rawif_eopnotsupp_oob;
	u.pru_send = raw_if_usr_send;
	u.pru_sense = raw_if_usr_sense;
	u.pru_shutdown = raw_if_usr_shutdown;
	u.pru_sockaddr = rawif_eopnotsupp_nam;
	u.pru_sosend = sosend;
	u.pru_soreceive = soreceive;
	u.pru_sopoll = sopoll;
	return u;
}();

static constexpr struct protosw rawif_entry(int proto, int flags)
{
	struct protosw p{};
	p.pr_type = SOCK_RAW;
	p.pr_domain = &rawifdomain;
	p.pr_protocol = (int16_t)proto;
	p.pr_flags = (int16_t)flags;
	p.pr_usrreqs = &raw_if_usrreqs;
	return p;
}

constinit struct protosw rawifsw[] = {
    rawif_entry(0, PR_ATOMIC | PR_ADDR), rawif_entry(2, PR_ATOMIC),  rawif_entry(18, PR_ATOMIC),
    rawif_entry(19, PR_ATOMIC),          rawif_entry(23, PR_ATOMIC), rawif_entry(28, PR_ATOMIC),
};

struct domain rawifdomain = {
    .dom_family = AF_RAWIF,
    .dom_name = "rawif",
    .dom_init = raw_if_init,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = rawifsw,
    .dom_protoswNPROTOSW = rawifsw + sizeof(rawifsw) / sizeof(rawifsw[0]),
    .dom_next = nullptr,
    .dom_rtattach = nullptr,
    .dom_rtoffset = 0,
    .dom_maxrtkey = 0,
};

} // extern "C"

#ifndef HOST_TEST
DOMAIN_SET(rawif);
#endif
