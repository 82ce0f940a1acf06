// A test helper module (there are no UDP sockets yet): writing four
// bytes of an IPv4 destination to the sysctl "debug.udpsend" sends one
// UDP datagram from port 9 to port 9 of that address through ip_output.
// The source is chosen as a socket's would be: the primary address for the
// route toward the destination (none when no route leads there). Root only
// (the node is writable by the superuser alone).

#include "sys/types.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "net/route/route.h"
#include "netinet/in_cksum.h"
#include "netinet/in_var.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"

static int udpsend_sent;

static int send_to(const uint8_t dst[4])
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return ENOBUFS;
	m->m_data += 32;
	uint8_t *ip = mtod(m, uint8_t *);
	const char payload[] = "rtengine datagram";
	int len = 20 + 8 + (int)sizeof(payload);
	memset(ip, 0, (size_t)len);
	ip[0] = 0x45;
	be16enc(ip + 2, (uint16_t)len);
	ip[8] = 64;
	ip[9] = 17;
	memcpy(ip + 16, dst, 4);
	rtb_t *rtb = in_rtb_lookup(2, nullptr, 0, 0, 0);
	rtentry_t *rt = rtb != nullptr ? in_src_rtlookup(1, dst, 0, rtb, 1) : nullptr;
	uint32_t src = rt != nullptr ? in_primary(rtb, rt->rt_nh, 0, 0, 0) : 0;
	memcpy(ip + 12, &src, 4);
	uint8_t *udp = ip + 20;
	be16enc(udp, 9);
	be16enc(udp + 2, 9);
	be16enc(udp + 4, (uint16_t)(8 + sizeof(payload)));
	memcpy(udp + 8, payload, sizeof(payload));   // checksum 0: none
	m->m_len = m->m_pkthdr.len = len;
	int e = ip_output(m, nullptr, nullptr, 0, nullptr);
	if (e == 0)
		udpsend_sent++;
	return e;
}

static int sysctl_udpsend(SYSCTL_HANDLER_ARGS)
{
	uint8_t dst[4] = {};
	int e = SYSCTL_OUT(req, &udpsend_sent, sizeof(udpsend_sent));
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (req->newlen != sizeof(dst))
		return EINVAL;
	e = SYSCTL_IN(req, dst, sizeof(dst));
	return e != 0 ? e : send_to(dst);
}
SYSCTL_PROC(_debug, OID_AUTO, udpsend, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_udpsend,
	    "I", "Send one UDP datagram to the IPv4 address written");

static int udpsend_event(module_t, int, void *) { return 0; }

static moduledata_t udpsend_mod = {"udpsend", udpsend_event, nullptr};
DECLARE_MODULE(udpsend, udpsend_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(udpsend, 1);
