// IP-level control messages: the sender's per-packet values read out of a
// control mbuf, forwarding-engine tags made from them, and the messages a
// receiving socket asked for.

#include "netinet/ip_cmsg.h"
#include "dev/qvthost/qvthost.h"
#include "net/if/if_stack.h"
#include "net/if/if_var.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_options.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"


namespace {

constexpr int HDR = (int)sizeof(struct cmsghdr);
typedef int (*cmsg_tag_fn)(void *cmsg, struct mbuf *control, struct mbuf *m, int check,
			  int flags);
constexpr uint8_t AF_LINK_FAMILY = 18;
constexpr int SCM_TIMESTAMP_TYPE = 2;
constexpr uint32_t INP_RECVOPTS = 0x1, INP_RECVRETOPTS = 0x2, INP_RECVDSTADDR = 0x4;
constexpr uint32_t INP_RECVIF = 0x80, INP_RECV_TOS = 0x20000000, INP_RECV_PORT_IFL = 0x40000000;
constexpr uint32_t INP2_RECV_SRC_MAC = 0x1, INP2_RECV_PTP = 0x4;

// One record of a control mbuf.
struct cmsg_at {
	struct cmsghdr h;
	uint8_t *data;
	int dlen;
};

// Walks the records: 1 with one in *c, 0 at the end, -1 for a record
// shorter than its header or longer than what is left.
struct cmsg_walk {
	uint8_t *p;
	int left;
	int next(cmsg_at *c)
	{
		if (left < HDR)
			return 0;
		memcpy(&c->h, p, HDR);
		if (c->h.cmsg_len < (u_int)HDR || c->h.cmsg_len > (u_int)left)
			return -1;
		c->data = p + HDR;
		c->dlen = (int)c->h.cmsg_len - HDR;
		int step = CMSG_ALIGN((int)c->h.cmsg_len);
		p += step;
		left -= step;
		return 1;
	}
};

cmsg_walk walk_of(struct mbuf *control)
{
	return cmsg_walk{mtod(control, uint8_t *), control->m_len};
}

int32_t word_of(const cmsg_at &c)
{
	int32_t v;
	memcpy(&v, c.data, 4);
	return v;
}

// A word-sized message: its length and, for the signed ones, its sign.
int word_msg(const cmsg_at &c, bool nonneg, int32_t *v)
{
	if (c.h.cmsg_len != (u_int)(HDR + 4))
		return EINVAL;
	*v = word_of(c);
	return nonneg && *v < 0 ? EINVAL : 0;
}

int link_addr_msg(const cmsg_at &c, uint32_t *index)
{
	if (c.dlen < 1 || c.h.cmsg_len != (u_int)(c.data[0] + HDR))
		return EINVAL;
	if (c.data[0] < 8 || c.data[1] != AF_LINK_FAMILY)
		return EINVAL;
	memcpy(index, c.data + 4, 4);
	return 0;
}

int optlist_msg(const cmsg_at &c, struct ip_ctl *out, bool take)
{
	if (c.dlen < 4)
		return EINVAL;
	const auto *ol = (const struct ip_optlist *)c.data;
	if (c.h.cmsg_len != (u_int)(ol->ol_len + HDR + 4))
		return EINVAL;
	if (int e = ip_checkopts(ol))
		return e;
	if (take)
		out->opts = ol;
	return 0;
}

int l2addr_msg(const cmsg_at &c, struct ip_ctl *out, bool take)
{
	int count = c.dlen >= 2 ? c.data[1] : 0;
	if (c.h.cmsg_len < 20 || count == 0 || c.h.cmsg_len != (u_int)(count * 4 + 16))
		return EINVAL;
	if (take)
		out->l2addr = c.data;
	return 0;
}

int l2oam_msg(const cmsg_at &c, struct ip_ctl *out, bool take)
{
	if (c.h.cmsg_len != 36) {
		kern_log(LOG_ERR, "%s(): VPLSOAM len %d error\n", "ip_parsecontrol",
			 (int)c.h.cmsg_len);
		return EMSGSIZE;
	}
	if (!take)
		return 0;
	// The record's natural layout: word, byte, 16-bit table, byte,
	// source, six address bytes.
	struct ip_l2oam &r = out->l2oam;
	memcpy(&r.oam_word, c.data, 4);
	r.oam_b1 = c.data[4];
	memcpy(&r.oam_table, c.data + 6, 2);
	r.oam_b2 = c.data[8];
	memcpy(&r.oam_src, c.data + 12, 4);
	memcpy(r.oam_addr, c.data + 16, 6);
	out->has_l2oam = 1;
	out->has_table = 1;
	out->table = r.oam_table;
	if (r.oam_src != 0) {
		out->has_src = 1;
		out->src = r.oam_src;
	}
	return 0;
}

// One level-0 record; *srctype keeps the type that gave the source.
int parse_one(const cmsg_at &c, unsigned acc, struct ip_ctl *out, int *srctype)
{
	int32_t v = 0;
	uint32_t idx = 0;
	int e = 0;
	switch (c.h.cmsg_type) {
	case IPCM_RETOPTS:
		return optlist_msg(c, out, acc & IPCA_OPTS);
	case IPCM_DSTADDR:
	case IPCM_SRCADDR:
	case IPCM_SRCADDR_ANY:
		if ((e = word_msg(c, false, &v)) == 0 && (acc & IPCA_SRC)) {
			out->has_src = 1;
			out->src = (uint32_t)v;
			*srctype = c.h.cmsg_type;
		}
		return e;
	case IPCM_L2OAM:
		return l2oam_msg(c, out, acc & IPCA_L2OAM);
	case IPCM_DSTIFL:
	case IPCM_OUTIFL:
		if ((e = link_addr_msg(c, &idx)) != 0)
			return e;
		if (c.h.cmsg_type == IPCM_OUTIFL && (acc & IPCA_OUTIFL)) {
			out->has_outifl = 1;
			out->outifl = idx;
		} else if (c.h.cmsg_type == IPCM_DSTIFL && (acc & IPCA_DSTIFL)) {
			out->has_dstifl = 1;
			out->dstifl = idx;
		}
		return 0;
	case IPCM_RTBL:
		if ((e = word_msg(c, true, &v)) == 0 && (acc & IPCA_RTBL)) {
			out->has_table = 1;
			out->table = (uint16_t)v;
		}
		return e;
	case IPCM_NEXTHOP:
		if ((e = word_msg(c, false, &v)) == 0 && (acc & IPCA_NEXTHOP)) {
			out->has_nexthop = 1;
			out->nexthop = (uint32_t)v;
		}
		return e;
	case IPCM_L2ADDR:
		return l2addr_msg(c, out, acc & IPCA_L2ADDR);
	case IPCM_TTL:
		if ((e = word_msg(c, true, &v)) == 0 && (acc & IPCA_TTL)) {
			out->has_ttl = 1;
			out->ttl = (uint8_t)v;
		}
		return e;
	case IPCM_REFUSE:
		if (c.h.cmsg_len != (u_int)(HDR + 4) || !(acc & IPCA_REFUSE))
			return EMSGSIZE;
		out->has_refuse = 1;
		out->refuse = (uint32_t)word_of(c);
		return 0;
	case IPCM_REC126:
		if (c.h.cmsg_len != 84)
			return EMSGSIZE;
		if (!(acc & IPCA_REC126))
			return EINVAL;
		out->rec126 = c.data;
		return 0;
	case IPCM_NOSEND:
		if ((e = word_msg(c, true, &v)) == 0 && (acc & IPCA_NOSEND)) {
			out->has_nosend = 1;
			out->nosend = (uint32_t)v;
		}
		return e;
	default:
		return 0;
	}
}

// Whether addr is one of this host's addresses in the table the block and
// the given interface and table select.
bool source_is_local(struct inpcb *inp, const struct ip_ctl *out, uint32_t addr)
{
	rtb_t *rtb = in_rtb_lookup(AF_INET, inp, out->has_outifl ? out->outifl : 0,
				   out->has_table ? out->table : 0, 0);
	if (rtb == nullptr)
		return false;
	rtentry_t *rt = in_src_rtlookup(1, (const uint8_t *)&addr, 0, rtb, 1);
	return rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_LOCAL;
}

// The rules for a sender-given source address.
int check_source(struct inpcb *inp, unsigned acc, struct ip_ctl *out, int srctype)
{
	if (!out->has_src || out->src == 0)
		return 0;
	struct socket *so = inp != nullptr ? inp->inp_socket : nullptr;
	if (so == nullptr)
		return EINVAL;
	if (so->so_cred == nullptr || so->so_cred->cr_uid != 0)
		return EPERM;
	if (acc & IPCA_NOSRCCHECK)
		return 0;
	if (out->has_outifl && !out->has_table && is_mt_interface(out->outifl))
		return 0;
	const wek_props_t *wp = wek_props_now();
	if (srctype == IPCM_SRCADDR_ANY && wp != nullptr && wp->ip_cmsg_flag)
		return 0;
	if (source_is_local(inp, out, out->src))
		return 0;
	if (srctype == IPCM_DSTADDR) {
		out->has_src = 0;   // a foreign one is ignored: the default source
		out->src = 0;
		return 0;
	}
	return EADDRNOTAVAIL;
}

// A control mbuf with room for len bytes (a cluster above a plain mbuf).
struct mbuf *control_mbuf(int len)
{
	if (len > MCLBYTES)
		return nullptr;
	struct mbuf *m = len > MLEN ? m_getcl(M_NOWAIT, MT_CONTROL, 0) : m_get(M_NOWAIT, MT_CONTROL);
	if (m != nullptr)
		m->m_len = 0;
	return m;
}

// Appends one message; the caller made room.
void put_msg(struct mbuf *c, int level, int type, const void *data, int dlen)
{
	uint8_t *p = mtod(c, uint8_t *) + c->m_len;
	struct cmsghdr h = {(u_int)(HDR + dlen), level, type};
	memcpy(p, &h, HDR);
	memcpy(p + HDR, data, (size_t)dlen);
	int pad = CMSG_ALIGN(HDR + dlen) - (HDR + dlen);
	memset(p + HDR + dlen, 0, (size_t)pad);
	c->m_len += CMSG_ALIGN(HDR + dlen);
}

struct m_tag *tag_of(struct mbuf *m, int type)
{
	return m != nullptr ? m_tag_locate(m, 0, type, nullptr) : nullptr;
}

void link_addr(uint8_t out[8], uint32_t index)
{
	out[0] = 8;
	out[1] = AF_LINK_FAMILY;
	out[2] = out[3] = 0;
	memcpy(out + 4, &index, 4);
}

// The messages a block asks for, in the order they are written; each
// writer appends its message when it applies and reports its size.
struct save_ctx {
	struct inpcb *inp;
	const uint8_t *ip;
	struct mbuf *m;
	int optlen;
};

int save_all(const save_ctx &s, struct mbuf *c)
{
	int total = 0;
	auto emit = [&](int level, int type, const void *d, int dlen) {
		total += CMSG_ALIGN(HDR + dlen);
		if (c != nullptr)
			put_msg(c, level, type, d, dlen);
	};
	uint32_t f = s.inp->inp_flags, f2 = s.inp->inp_flags2;
	uint8_t la[8];
	if (f & INP_RECVIF) {
		link_addr(la, s.m != nullptr ? s.m->m_pkthdr.rcvif : 0);
		emit(0, IPCM_RECVIF, la, 8);
	}
	if (struct m_tag *t = tag_of(s.m, PACKET_TAG_PORT_IFL);
	    (f & INP_RECV_PORT_IFL) && t != nullptr && t->m_tag_len >= 4) {
		uint32_t idx;
		memcpy(&idx, t + 1, 4);
		link_addr(la, idx);
		emit(0, IPCM_PORT_IFL, la, 8);
	}
	if (struct m_tag *t = tag_of(s.m, PACKET_TAG_SRC_MAC);
	    (f2 & INP2_RECV_SRC_MAC) && t != nullptr && t->m_tag_len >= 6)
		emit(0, IPCM_SRC_MAC, t + 1, 6);
	if (f & INP_RECVDSTADDR)
		emit(0, IPCM_DSTADDR, s.ip + 16, 4);
	if (f & INP_NORTBLMATCH) {
		iff_t *iff = s.m != nullptr ? ip_ifl_family(s.m->m_pkthdr.rcvif) : nullptr;
		uint32_t table = iff != nullptr ? iff->iff_table_id : 0xffff;
		emit(0, IPCM_RTBL, &table, 4);
	}
	if (f & INP_RECV_TOS) {
		uint32_t tos = s.ip[1];
		emit(0, IPCM_RECV_TOS, &tos, 4);
	}
	if ((f & INP_RECVOPTS) && s.optlen > 0)
		emit(0, IPCM_OPTIONS, s.ip + 20, s.optlen);
	if ((f & INP_RECVRETOPTS) && s.optlen > 0) {
		struct ip_optlist ol;
		ol.ol_len = (uint16_t)s.optlen;
		ol.ol_srcroute = 0;
		memcpy(ol.ol_opts, s.ip + 20, (size_t)s.optlen);
		ip_invertoptions(&ol, nullptr);
		emit(0, IPCM_RETOPTS, &ol, s.optlen + 4);
	}
	struct socket *so = s.inp->inp_socket;
	if (so != nullptr && (so->so_options & SO_RECV_TIMESTAMP)) {
		struct timeval tv;
		microtime(&tv);
		emit(SOL_SOCKET, SCM_TIMESTAMP_TYPE, &tv, (int)sizeof tv);
	}
	if (struct m_tag *t = tag_of(s.m, PACKET_TAG_PTP_COOKIE);
	    (f2 & INP2_RECV_PTP) && t != nullptr && t->m_tag_len >= PTP_COOKIE_LEN)
		emit(0, IPCM_PTP_COOKIE, t + 1, PTP_COOKIE_LEN);
	return total;
}

} // namespace

extern "C" {

int ip_parsecontrol(struct mbuf *control, unsigned accept, struct inpcb *inp,
		    struct ip_ctl *out)
{
	memset(out, 0, sizeof *out);
	if (control == nullptr)
		return 0;
	cmsg_walk w = walk_of(control);
	cmsg_at c;
	int srctype = 0;
	for (int r; (r = w.next(&c)) != 0;) {
		if (r < 0)
			return EMSGSIZE;
		if (c.h.cmsg_level != IPPROTO_IP)
			continue;
		if (int e = parse_one(c, accept, out, &srctype))
			return e;
	}
	return check_source(inp, accept, out, srctype);
}

int parse_cmsg_to_mtag(struct mbuf *control, struct mbuf *m, uint32_t check, uint32_t flags)
{
	if (control == nullptr)
		return 0;
	cmsg_walk w = walk_of(control);
	cmsg_at c;
	for (int r; (r = w.next(&c)) != 0;) {
		if (r < 0)
			return EMSGSIZE;
		if (c.h.cmsg_level == IPPROTO_IP && c.h.cmsg_type == IPCM_PFE_TAG) {
			if (c.dlen < 6)
				return EMSGSIZE;
			uint32_t kind;
			uint16_t var;
			memcpy(&kind, c.data, 4);
			memcpy(&var, c.data + 4, 2);
			if (c.h.cmsg_len < (u_int)var + 52)
				return EMSGSIZE;
			if (kind != PFE_TAG_KIND_OUT)
				return EINVAL;
			// A send that asked for a tag fails without one rather
			// than leaving untagged.
			struct m_tag *t = m_tag_alloc(0, PACKET_TAG_PFE, var + PFE_TAG_FIXED, M_NOWAIT);
			if (t == nullptr)
				return ENOBUFS;
			memcpy(t + 1, c.data, (size_t)var + PFE_TAG_FIXED);
			m_tag_prepend(m, t);
			return 0;
		}
		if (c.h.cmsg_level == IPPROTO_IP && c.h.cmsg_type == IPCM_NOFWD_TAG) {
			struct m_tag *t = m_tag_alloc(0, PACKET_TAG_NOFWD, 0, M_NOWAIT);
			if (t == nullptr)
				return ENOMEM;
			m_tag_prepend(m, t);
			return 0;
		}
		if (c.h.cmsg_level == IPCM_LEVEL_EXP && c.h.cmsg_type == 1) {
			struct m_tag *t = m_tag_alloc(0, PACKET_TAG_EXP, 1, M_NOWAIT);
			if (t == nullptr) {
				kern_log(LOG_ERR, "%s: EXP tag alloc failed for packet\n",
					 "parse_cmsg_to_mtag");
				return ENOMEM;
			}
			*(uint8_t *)(t + 1) = c.dlen > 0 ? c.data[0] : 0;
			m_tag_prepend(m, t);
			return 0;
		}
		uint8_t *rec = c.data - HDR;
		const wek_props_t *wp = wek_props_now();
		if (ip_cmsg_platform_dependent_pfe_tag_handler != nullptr)
			((cmsg_tag_fn)ip_cmsg_platform_dependent_pfe_tag_handler)(
			    rec, control, m, (int)check, (int)flags);
		else if (wp != nullptr && wp->ip_cmsg_tag_hook != nullptr)
			wp->ip_cmsg_tag_hook(rec, control, m, (int)check, (int)flags);
	}
	return 0;
}

// A received forwarding-engine record as a type-119 message after the
// others; when no room can be had the message is left out.
struct mbuf *parse_mtag_to_cmsg(struct mbuf *control, struct mbuf *m)
{
	struct m_tag *t = tag_of(m, PACKET_TAG_PFE);
	if (t == nullptr || t->m_tag_len < PFE_TAG_FIXED)
		return control;
	uint32_t kind;
	uint16_t var;
	memcpy(&kind, t + 1, 4);
	memcpy(&var, (uint8_t *)(t + 1) + 4, 2);
	if (kind != PFE_TAG_KIND_IN || t->m_tag_len < var + PFE_TAG_FIXED)
		return control;
	int dlen = var + PFE_TAG_FIXED, need = CMSG_ALIGN(HDR + dlen);
	struct mbuf *last = control;
	while (last != nullptr && last->m_next != nullptr)
		last = last->m_next;
	struct mbuf *into = last;
	if (into == nullptr || m_trailingspace(into) < need) {
		if ((into = control_mbuf(need)) == nullptr)
			return control;
		if (last != nullptr)
			last->m_next = into;
		else
			control = into;
	}
	put_msg(into, IPPROTO_IP, IPCM_PFE_TAG, t + 1, dlen);
	m_tag_delete(m, t);
	return control;
}

int ip_wants_control(const struct inpcb *inp)
{
	const struct socket *so = inp->inp_socket;
	return (inp->inp_flags & INP_CONTROLOPTS) != 0 ||
	       (inp->inp_flags2 & (INP2_RECV_SRC_MAC | INP2_RECV_PTP)) != 0 ||
	       (so != nullptr && (so->so_options & SO_RECV_TIMESTAMP));
}

struct mbuf *ip_savecontrol(struct inpcb *inp, const uint8_t *ip, struct mbuf *m)
{
	if (!ip_wants_control(inp))
		return nullptr;
	save_ctx s{inp, ip, m, (ip[0] & 0xf) * 4 - 20};
	if (s.optlen < 0 || s.optlen > 40)
		s.optlen = 0;
	int total = save_all(s, nullptr);
	if (total == 0)
		return nullptr;
	struct mbuf *c = control_mbuf(total);
	if (c != nullptr)
		save_all(s, c);
	return c;
}

uint16_t ip_input_table(const struct mbuf *m)
{
	uint16_t table = INP_TABLE_ANY;
	if (iff_t *iff = ip_ifl_family(m->m_pkthdr.rcvif); iff != nullptr)
		table = iff->iff_table_id;
	if (m->m_pkthdr.ifl_out != 0) {
		rnh_t *nh = rnh_lookup_check(m->m_pkthdr.ifl_out);
		if (nh != nullptr && nh->rnh_iff != nullptr)
			table = nh->rnh_iff->iff_table_id;
	}
	return table;
}

int ip_opts_apply(uint8_t *ip, const struct ip_optlist *ol)
{
	int len = ol->ol_len;
	uint8_t *o = ip + 20;
	memcpy(o, ol->ol_opts, (size_t)len);
	for (int cp = 0, optlen; cp < len; cp += optlen) {
		if (o[cp] == 0)
			break;
		if (o[cp] == 1) {
			optlen = 1;
			continue;
		}
		if (cp + 1 >= len || (optlen = o[cp + 1]) < 2 || cp + optlen > len)
			break;
		if ((o[cp] != 131 && o[cp] != 137) || optlen < 7)
			continue;
		uint8_t *a = o + cp + 3, final_dst[4];
		int n = (optlen - 3) / 4;
		memcpy(final_dst, ip + 16, 4);
		memcpy(ip + 16, a, 4);
		memmove(a, a + 4, (size_t)(n - 1) * 4);
		memcpy(a + (n - 1) * 4, final_dst, 4);
		return 1;
	}
	return 0;
}

} // extern "C"
