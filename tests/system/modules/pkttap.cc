// A test module in the place of the platform code that reads the tags a
// socket's packets carry: while loaded it holds the platform slots for
// IPv4 output tags and control-message tags, and "debug.pkttap" reports
// what it saw. Writing an int (root only) clears the record and names the
// IP protocol whose output packets are looked at.

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "dev/qvthost/qvthost.h"

namespace {

constexpr int TAG_PROPAGATE_TTL = 98;

// Read back by the system test (tests/system/rawip.c), word by word.
struct pkttap_record {
	int32_t proto;        // the protocol looked at
	int32_t out;          // its output packets
	int32_t keep_ttl;     // of them, those with the keep-TTL tag
	int32_t cmsg;         // control messages handed to the slot
	int32_t cmsg_level, cmsg_type, check, flags;   // the last one's
} rec;

struct wek_props_t *props;
struct m_tag *(*saved_out)(struct mbuf *, void *, void *, int, void *, int);
int (*saved_cmsg)(void *, struct mbuf *, struct mbuf *, int, int);

struct m_tag *tap_out(struct mbuf *m, void *, void *, int, void *, int family)
{
	if (family != AF_INET || m->m_len < 20 || mtod(m, uint8_t *)[9] != rec.proto)
		return nullptr;
	rec.out++;
	rec.keep_ttl += m_tag_locate(m, 0, TAG_PROPAGATE_TTL, nullptr) != nullptr;
	return nullptr;
}

int tap_cmsg(void *cmsg, struct mbuf *, struct mbuf *, int check, int flags)
{
	auto *c = (const struct cmsghdr *)cmsg;
	rec.cmsg++;
	rec.cmsg_level = c->cmsg_level;
	rec.cmsg_type = c->cmsg_type;
	rec.check = check;
	rec.flags = flags;
	return 0;
}

int sysctl_pkttap(SYSCTL_HANDLER_ARGS)
{
	int e = SYSCTL_OUT(req, &rec, sizeof rec);
	if (e != 0 || req->newptr == nullptr)
		return e;
	int proto;
	if (req->newlen != sizeof proto)
		return EINVAL;
	if ((e = SYSCTL_IN(req, &proto, sizeof proto)) != 0)
		return e;
	rec = {};
	rec.proto = proto;
	return 0;
}

int pkttap_event(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		if ((props = wek_props_now()) == nullptr)
			return ENXIO;
		saved_out = props->ip_output_tag_hook;
		saved_cmsg = props->ip_cmsg_tag_hook;
		props->ip_output_tag_hook = tap_out;
		props->ip_cmsg_tag_hook = tap_cmsg;
		return 0;
	case MOD_UNLOAD:
		props->ip_output_tag_hook = saved_out;
		props->ip_cmsg_tag_hook = saved_cmsg;
		return 0;
	default:
		return 0;
	}
}

} // namespace

SYSCTL_PROC(_debug, OID_AUTO, pkttap, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_pkttap, "I",
	    "Tags seen on IPv4 output and control messages handed to the platform");

static moduledata_t pkttap_mod = {"pkttap", pkttap_event, nullptr};
DECLARE_MODULE(pkttap, pkttap_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(pkttap, 1);
