// The replication trace message (type 47), sent before a replication
// message to a socket in trace mode and refused when a process writes
// one, and the replication client message (type 85).

#include "netrtsock/core/rtsock.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" {

// --- Message 47 -----------------------------------------------------------------------

uint32_t rts_ifsmlen(const void *info)
{
	// A null info counts as no payload, so the length is that of the bare header.
	uint32_t n = info != nullptr ? (uint32_t)rts_ifstate_info(IFS_FROM_INFO(info), nullptr) : 0;
	// Rounds the payload up to four bytes: 5 becomes 8, while 8 stays 8.
	return RTS_IFSTRACE_HDRLEN + ((n + 3) & ~3u);
}

// Fills buf, which must hold the rts_ifsmlen length for the same info, and returns its own count
// for the caller to compare. Here info must not be null.
uint32_t rts_ifsmput(int op, const void *info, void *buf, uint32_t len)
{
	struct ifstate *ifs = IFS_FROM_INFO(info);
	int t = ifs->rts_ifs_type;
	// Clearing first leaves the pad bytes after the payload zero.
	bzero(buf, len);
	auto *h = (struct rts_ifstrace_msg *)buf;
	h->rtm_version = RTS_IFSTRACE_VERSION;
	h->rtm_type = RTS_IFSTRACE_TYPE;
	h->rtm_op = (uint8_t)op;
	h->rtm_flags = (ifs->rts_ifs_flags & RTS_IFSTATE_PRIVATE)		 ? RTS_FLAG_PRIVATE
		       : (ifs->rts_ifs_flags & RTS_IFSTATE_CHASSIS_LOCAL) ? RTS_FLAG_CHASSIS_LOCAL
									    : 0;
	h->rtm_msglen = len;
	h->rtm_hdrlen = RTS_IFSTRACE_HDRLEN;
	h->ifst_type = (uint8_t)t;
	// Only the first 64 client bits travel; clients 64 and up in a wide map do not show.
	h->ifst_add = ifs_map_word0(&ifs->rts_ifs_ops[0], t);
	h->ifst_chg = ifs_map_word0(&ifs->rts_ifs_ops[1], t);
	h->ifst_del = ifs_map_word0(&ifs->rts_ifs_ops[2], t);
	h->ifst_refcnt = (uint16_t)ifs->rts_ifs_refcnt;
	h->ifst_rtsid = ifs->rts_ifs_rtsid;
	h->ifst_pid = ifs->rts_ifs_pid;
	uint32_t n = (uint32_t)rts_ifstate_info(ifs, nullptr);
	// The unpadded size, so a reader can tell payload from padding.
	h->ifst_infolen = (uint16_t)n;
	if (n != 0)
		rts_ifstate_info(ifs, (char *)buf + RTS_IFSTRACE_HDRLEN);
	return RTS_IFSTRACE_HDRLEN + ((n + 3) & ~3u);
}

// Returns -1, not 0, when *out holds the message; on ENOBUFS *out is untouched.
int rts_ifstrace(int op, void *info, struct mbuf **out)
{
	uint32_t len = rts_ifsmlen(info);
	struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
	if (m == nullptr)
		return ENOBUFS;
	// Built flat and then copied, as an mbuf's data may span a chain.
	char *buf = (char *)malloc(len, M_TEMP, M_NOWAIT);
	if (buf == nullptr) {
		m_freem(m);
		return ENOBUFS;
	}
	if (rts_ifsmput(op, info, buf, len) != len)
		panic("rts_ifstrace length mismatch");
	m_copyback(m, 0, (int)len, buf);
	free(buf, M_TEMP);
	*out = m;
	return -1;
}

// Even a well-formed message ends in EOPNOTSUPP; the earlier tests only pick the error. With
// rtm_msglen 67 and rtm_hdrlen 24, version 98 gives EOPNOTSUPP and version 99 gives EMSGSIZE.
int rts_ifsmproc_check(const void *msg, uint32_t len)
{
	if (len < RTS_LEGACY_HDRLEN)
		return EMSGSIZE;
	auto *h = (const struct rts_legacy_hdr *)msg;
	bool newer = h->rtm_version > 98;
	if ((newer && h->rtm_msglen <= 67) || h->rtm_msglen < h->rtm_hdrlen)
		return EMSGSIZE;
	if ((newer && h->rtm_hdrlen <= 67) || h->rtm_hdrlen <= 23)
		return EINVAL;
	return EOPNOTSUPP;
}

// Trace messages are the kernel's to send; a written one is refused.
int rts_ifsmproc(struct mbuf *m, struct mbuf **, routecb_t *)
{
	struct rts_legacy_hdr h;
	uint32_t len = m != nullptr ? (uint32_t)m->m_pkthdr.len : 0;
	if (len < sizeof h)
		return EMSGSIZE;
	m_copydata(m, 0, sizeof h, (caddr_t)&h);
	return rts_ifsmproc_check(&h, len);
}

// --- Message 85 -----------------------------------------------------------------------

static size_t name_len(const struct ifstate_client *cl)
{
	return strnlen(cl->rts_ifcl_name, IFCL_NAMELEN);
}

uint32_t rts_ifsclimlen(const struct ifstate_client *cl)
{
	size_t n = name_len(cl);
	// No terminator within IFCL_NAMELEN bytes: use the fixed size that buf in rts_send_ifscli_msg
	// also has.
	if (n == IFCL_NAMELEN)
		return 56;
	// The result always exceeds name plus terminator: n of 3 gives 8, n of 2 gives 4.
	return RTS_IFSCLI_HDRLEN + (uint32_t)((n + 1 + 4) & ~3u);
}

uint32_t rts_ifsclimput(int op, const struct ifstate_client *cl, void *buf)
{
	uint32_t len = rts_ifsclimlen(cl);
	size_t n = name_len(cl);
	bzero(buf, len);
	auto *h = (struct rts_ifscli_msg *)buf;
	h->rtm_version = RTS_IFSCLI_VERSION;
	h->rtm_type = RTS_IFSCLI_TYPE;
	h->rtm_op = (uint8_t)op;
	h->rtm_flags = 0x1;
	h->rtm_msglen = len;
	h->rtm_sender = 1;
	h->rtm_hdrlen = RTS_IFSCLI_HDRLEN;
	// Counts one byte beyond the copied name, for the terminator.
	h->ifsc_namelen = (uint8_t)(n + 1);
	memcpy((char *)buf + RTS_IFSCLI_HDRLEN, cl->rts_ifcl_name, n);
	return len;
}

int rts_send_ifscli_msg(int op, routecb_t *rtcb, struct ifstate_client *cl, int flag)
{
	if (flag != 0)
		return EINVAL;
	uint32_t len = rts_ifsclimlen(cl);
	struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
	if (m == nullptr)
		return ENOBUFS;
	char buf[56];
	uint32_t ret = rts_ifsclimput(op, cl, buf);
	if (ret != len)
		panic("rts_ifsclimput length mismatch len=%d ret_len=%d", (int)len, (int)ret);
	m_copyback(m, 0, (int)len, buf);
	// After success the mbuf is no longer ours; after an error it is still ours to free.
	int e = rts_inputifstate(m, nullptr, rtcb);
	if (e != 0)
		m_freem(m);
	return e;
}

} // extern "C"
