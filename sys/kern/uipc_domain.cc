// Protocol domains: registration at start-up, protocol lookup for new
// sockets, control events to every protocol, the fast and slow protocol
// timers, protocols added into spare entries, and the socket zone.

#include "sys/domain.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/systm.h"
#include "vm/uma.h"

// Until the socket objects arrive, their limit and the network's
// locking choice may be absent.
extern "C" int maxsockets __attribute__((weak));
// A weak symbol that nothing defines has a null address, so code must test the address, as
// mpsafenet() does, before it reads the value.
extern "C" int debug_mpsafenet __attribute__((weak));
// The socket layer's own send, receive and poll, defaults for protocols.
extern "C" int sosend(struct socket *, struct sockaddr *, struct uio *, struct mbuf *,
		      struct mbuf *, int, struct thread *) __attribute__((weak));
extern "C" int soreceive(struct socket *, struct sockaddr **, struct uio *, struct mbuf **,
			 struct mbuf **, int *) __attribute__((weak));
extern "C" int sopoll(struct socket *, int, struct ucred *, struct thread *)
    __attribute__((weak));
extern "C" int pru_sense_null(struct socket *, struct stat *) __attribute__((weak));

extern "C" {
struct domain *domains;
// Stays 0 until domaininit sets 1, then becomes 2 in domainfinalize. net_add_domain compares it
// with 1 to warn about a domain that comes too early.
int domain_init_status;
// Held while a domain is linked into the list and while domain_init_status changes. It may be set
// up by domaininit or by net_add_domain, whichever runs first.
struct mtx dom_mtx;
struct uma_zone *socket_zone;
// Shared table that pf_proto_unregister puts in a spare entry, so that pr_usrreqs there is never
// null.
struct pr_usrreqs nousrreqs;
struct callout pffast_callout, pfslow_callout;
}

static int mpsafenet(void) { return &debug_mpsafenet != nullptr ? debug_mpsafenet : 0; }

extern "C" void socket_zone_change(void *)
{
	if (&maxsockets != nullptr)
		uma_zone_set_max(socket_zone, maxsockets);
}

extern "C" void domaininit(void *)
{
	socket_zone = uma_zcreate("socket", sizeof(struct socket), nullptr, nullptr, nullptr,
				  nullptr, UMA_ALIGN_PTR, UMA_ZONE_NOFREE);
	// A limit of zero or below is not applied here, which leaves the zone without a maximum until
	// maxsockets_change fires.
	if (&maxsockets != nullptr && maxsockets > 0)
		uma_zone_set_max(socket_zone, maxsockets);
	EVENTHANDLER_REGISTER(maxsockets_change, socket_zone_change, nullptr,
			      EVENTHANDLER_PRI_FIRST);
	// Sets a floor of 16, and a larger value set earlier is kept. net_init_domain builds max_hdr
	// from this.
	if (max_linkhdr < 16)
		max_linkhdr = 16;
	// With 0 as the second argument the callout runs under Giant, with nonzero it runs without it.
	callout_init(&pffast_callout, mpsafenet());
	callout_init(&pfslow_callout, mpsafenet());
	// An earlier net_add_domain may have set up the mutex already, and a mutex must not be
	// initialised twice.
	if (!mtx_initialized(&dom_mtx))
		mtx_init(&dom_mtx, "domain list", nullptr, MTX_DEF);
	mtx_lock(&dom_mtx);
	domain_init_status = 1;
	mtx_unlock(&dom_mtx);
}
SYSINIT(domain, SI_SUB_PROTO_DOMAIN, SI_ORDER_SECOND, domaininit, nullptr);

extern "C" void pffasttimo(void *);
extern "C" void pfslowtimo(void *);

extern "C" void domainfinalize(void *)
{
	mtx_lock(&dom_mtx);
	domain_init_status = 2;
	mtx_unlock(&dom_mtx);
	// One tick starts both timers soon after this call. From then on each handler re-arms itself.
	callout_reset(&pffast_callout, 1, pffasttimo, nullptr);
	callout_reset(&pfslow_callout, 1, pfslowtimo, nullptr);
}
SYSINIT(domainfin, SI_SUB_PROTO_IFATTACHDOMAIN, SI_ORDER_FIRST, domainfinalize, nullptr);

#define DEFAULT(slot, fn)                                                      \
	do {                                                                   \
		if (pu->slot == nullptr)                                       \
			pu->slot = fn;                                         \
	} while (0)

// Fills the null slots of the protocol's request table in place, then runs its init hook. Slots
// the protocol set itself are kept, so a second call on a table shared by several protocols
// changes nothing more.
extern "C" void protosw_init(struct protosw *pr)
{
	struct pr_usrreqs *pu = pr->pr_usrreqs;
	KASSERT(pu != nullptr, ("protosw_init: %ssw[%d] has no usrreqs!",
				pr->pr_domain->dom_name,
				(int)(pr - pr->pr_domain->dom_protosw)));
	DEFAULT(pru_accept, pru_accept_notsupp);
	DEFAULT(pru_bind, pru_bind_notsupp);
	DEFAULT(pru_connect, pru_connect_notsupp);
	DEFAULT(pru_connect2, pru_connect2_notsupp);
	DEFAULT(pru_control, pru_control_notsupp);
	DEFAULT(pru_disconnect, pru_disconnect_notsupp);
	DEFAULT(pru_listen, pru_listen_notsupp);
	DEFAULT(pru_peeraddr, pru_peeraddr_notsupp);
	DEFAULT(pru_rcvd, pru_rcvd_notsupp);
	DEFAULT(pru_rcvoob, pru_rcvoob_notsupp);
	DEFAULT(pru_sense, pru_sense_null);
	DEFAULT(pru_shutdown, pru_shutdown_notsupp);
	DEFAULT(pru_sockaddr, pru_sockaddr_notsupp);
	DEFAULT(pru_sosend, sosend);
	DEFAULT(pru_soreceive, soreceive);
	DEFAULT(pru_sopoll, sopoll);
	// Runs last, so the hook already sees the completed request table.
	if (pr->pr_init != nullptr)
		pr->pr_init();
}

extern "C" void net_init_domain(struct domain *dp)
{
	// The domain's own hook comes before the hooks of its protocols, which may rely on what it
	// sets up.
	if (dp->dom_init != nullptr)
		dp->dom_init();
	for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
		protosw_init(pr);
	// Recomputed for each domain added, since the init hooks above may have raised either part.
	// With max_linkhdr 16 and max_protohdr 40, max_hdr is 56 and max_datalen is MHLEN - 56.
	max_hdr = max_linkhdr + max_protohdr;
	max_datalen = MHLEN - max_hdr;
	if (max_datalen < 1)
		panic("%s: max_datalen < 1", "net_init_domain");
}

extern "C" void net_add_domain(void *data)
{
	struct domain *dp = (struct domain *)data;
	if (!mtx_initialized(&dom_mtx))
		mtx_init(&dom_mtx, "domain list", nullptr, MTX_DEF);
	mtx_lock(&dom_mtx);
	// New domains go on the front, so if two have the same family, pffinddomain returns the one
	// added last.
	dp->dom_next = domains;
	domains = dp;
	// This is a warning and not a refusal: the domain is already linked and is still initialised
	// below.
	if (domain_init_status < 1)
		printf("WARNING: attempt to net_add_domain(%s) before domaininit()\n",
		       dp->dom_name);
	mtx_unlock(&dom_mtx);
	// Called after the unlock, so the init hooks run without dom_mtx held.
	net_init_domain(dp);
}

static struct domain *pffinddomain(int family)
{
	for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
		if (dp->dom_family == family)
			return dp;
	return nullptr;
}

// Returns the first entry of the wanted type in table order. Entries of type 0, such as those
// pf_proto_unregister leaves behind, never match.
extern "C" struct protosw *pffindtype(int family, int type)
{
	struct domain *dp = pffinddomain(family);
	if (dp == nullptr)
		return nullptr;
	for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
		if (pr->pr_type != 0 && pr->pr_type == type)
			return pr;
	return nullptr;
}

// An exact match on protocol and type wins wherever it stands in the table. Failing that, the
// first suitable entry with protocol 0 serves as a wildcard: a SOCK_RAW request for protocol 89
// with no entry of its own gets the raw entry whose pr_protocol is 0. In PF_ROUTE the wildcard is
// accepted whatever its type.
extern "C" struct protosw *pffindproto(int family, int protocol, int type)
{
	if (family == 0)
		return nullptr;
	struct domain *dp = pffinddomain(family);
	if (dp == nullptr)
		return nullptr;
	struct protosw *maybe = nullptr;
	for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
		if (pr->pr_protocol == protocol && pr->pr_type == type)
			return pr;
		if (maybe == nullptr && pr->pr_protocol == 0 &&
		    (family == PF_ROUTE || (type == SOCK_RAW && pr->pr_type == SOCK_RAW)))
			maybe = pr;
	}
	return maybe;
}

// Reaches protocols of every domain, whatever the family of sa, and passes a null third argument.
extern "C" void pfctlinput(int cmd, struct sockaddr *sa)
{
	for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
		for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
			if (pr->pr_ctlinput != nullptr)
				pr->pr_ctlinput(cmd, sa, nullptr);
}

// Narrower than pfctlinput: the event goes to domains of sa's family alone, and arg is passed on.
// A null sa has no family to compare, so nothing is called.
extern "C" void pfctlinput2(int cmd, struct sockaddr *sa, void *arg)
{
	if (sa == nullptr)
		return;
	for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next) {
		if (dp->dom_family != sa->sa_family)
			continue;
		for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
			if (pr->pr_ctlinput != nullptr)
				pr->pr_ctlinput(cmd, sa, arg);
	}
}

extern "C" void pffasttimo(void *)
{
	for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
		for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
			if (pr->pr_fasttimo != nullptr)
				pr->pr_fasttimo();
	// Re-armed after the hooks have run, about five times a second: with hz at 1000 the next run
	// is 200 ticks away.
	callout_reset(&pffast_callout, hz / 5, pffasttimo, nullptr);
}

extern "C" void pfslowtimo(void *)
{
	for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
		for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
			if (pr->pr_slowtimo != nullptr)
				pr->pr_slowtimo();
	// Half a second apart: 500 ticks with hz at 1000.
	callout_reset(&pfslow_callout, hz / 2, pfslowtimo, nullptr);
}

// Copies npr into the first spare entry of the family's table and initialises it there. The table
// never grows, so ENOMEM means that no spare entry is left. The caller's npr also has its
// pr_domain set.
extern "C" int pf_proto_register(int family, struct protosw *npr)
{
	if (family == 0)
		return EPFNOSUPPORT;
	struct domain *dp = pffinddomain(family);
	if (dp == nullptr)
		return EPFNOSUPPORT;
	if (npr->pr_type == 0)
		return EPROTOTYPE;
	if (npr->pr_protocol == 0)
		return EPROTONOSUPPORT;
	// protosw_init asserts that the table exists, so this is refused before an entry is taken.
	if (npr->pr_usrreqs == nullptr)
		return ENXIO;
	npr->pr_domain = dp;
	// Giant covers both the search and the copy, so two registrations cannot pick the same spare
	// entry.
	mtx_lock(&Giant);
	struct protosw *fpr = nullptr;
	for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
		if (pr->pr_type == npr->pr_type && pr->pr_protocol == npr->pr_protocol) {
			mtx_unlock(&Giant);
			return EEXIST;
		}
		// The loop goes on after finding a spare, because a duplicate may stand further down the
		// table.
		if (fpr == nullptr && pr->pr_protocol == PROTO_SPACER)
			fpr = pr;
	}
	if (fpr == nullptr) {
		mtx_unlock(&Giant);
		return ENOMEM;
	}
	bcopy(npr, fpr, sizeof(*fpr));
	mtx_unlock(&Giant);
	// Works on the copy in the table and runs after Giant is released, so pr_init is not called
	// under the lock taken here.
	protosw_init(fpr);
	return 0;
}

extern "C" int pf_proto_unregister(int family, int protocol, int type)
{
	if (family == 0)
		return EPFNOSUPPORT;
	struct domain *dp = pffinddomain(family);
	if (dp == nullptr)
		return EPFNOSUPPORT;
	if (protocol == 0)
		return EPROTONOSUPPORT;
	if (type == 0)
		return EPROTOTYPE;
	mtx_lock(&Giant);
	struct protosw *dpr = nullptr;
	for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
		if (pr->pr_type == type && pr->pr_protocol == protocol) {
			// A second match makes the request ambiguous, so it fails with the table unchanged.
			// This is why the scan does not stop at the first match.
			if (dpr != nullptr) {
				mtx_unlock(&Giant);
				return EMLINK;
			}
			dpr = pr;
		}
	}
	if (dpr == nullptr) {
		mtx_unlock(&Giant);
		return EPROTONOSUPPORT;
	}
	// Clearing the entry drops its hooks, so timers and control events pass it by. The fields set
	// next make it a spare that pf_proto_register can fill again.
	bzero(dpr, sizeof(*dpr));
	dpr->pr_domain = dp;
	dpr->pr_protocol = PROTO_SPACER;
	dpr->pr_usrreqs = &nousrreqs;
	mtx_unlock(&Giant);
	return 0;
}
