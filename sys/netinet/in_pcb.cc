// Internet protocol control blocks and their tables: allocation and
// release, binding with ephemeral ports, connecting with source-address
// selection, the lookups of input and bind, route-table scoping of
// sockets, and the mastership-time clearing walks.

#include "netinet/in_pcb.h"
#include "net/if/if_var.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netinet/in_var.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"
#include "netinet/udp_var.h"   // the list records
#include "net/lookup/itable32.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "netinet/in_mgroup.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

// Keeps each socket's addresses, ports and route choice in a block and makes blocks findable by
// those values. A block is on its table's full list from in_pcballoc until in_pcbfree; once it has
// a local port it is also in a connection bucket and on a list for that port. Bind and connect
// first work out addresses and ports in a setup function, then store them in the block and hash
// it. Packet lookups search the connection buckets and bind checks may search the port lists, both
// filtered by routing table. Generation numbers and reference counts let the connection listing
// hold on to blocks without keeping the table locked.
MALLOC_DECLARE(M_PCB);
MALLOC_DECLARE(M_SONAME);

// A weak symbol without a definition has a null address, so each use below tests the address
// first. A new use of one of these symbols needs the same test.
#define WEAK __attribute__((weak))

extern "C" {
int prison_ip(struct ucred *cred, int flag, uint32_t *ip);
// Route clones (in_rmx.cc).
void in_rtfree(struct inpcb *inp, int delete_now) WEAK;
rtentry_t *in_rtlookup(struct inpcb *inp, const uint32_t *dst, rtb_t *rtb, iff_t *iff) WEAK;
void in_cleanup_rttimo_list(void) WEAK;
int rnh_is_private(const rnh_t *nh) WEAK;
extern struct inpcbinfo tcbinfo WEAK;
}

namespace {

constexpr int LOG_DEBUG_PRI = 7;
// Bounds the walk in rnh_lookup_inp_rtb_chain, so tables whose routes point at each other in a
// circle can't hold it forever.
constexpr int TABLE_CHAIN_MAX = 16;

bool is_multicast(uint32_t a)
{
	return (in_htonl(a) >> 28) == 0xe;
}

// True when a jailed credential may not use the address. prison_ip gets a pointer and may replace
// the address, so callers that must keep theirs pass a copy. Without a credential, or outside a
// jail, nothing is refused.
bool jail_refuses(struct ucred *cred, uint32_t *addr)
{
	return cred != nullptr && jailed(cred) && prison_ip(cred, 0, addr);
}

// Returns 0 when ports in the reserved ranges are allowed; a null credential counts as allowed.
int reserved_port_priv(struct ucred *cred)
{
	return cred != nullptr ? priv_check_cred(cred, PRIV_NETINET_RESERVEDPORT, 0) : 0;
}

// in_rtfree is handed the block rather than the route, so the pointer is cleared only after the
// call. Calling this on a block without a route does nothing.
void drop_route(struct inpcb *inp)
{
	if (inp->inp_route == nullptr)
		return;
	if (in_rtfree != nullptr)
		in_rtfree(inp, 0);
	inp->inp_route = nullptr;
}

struct inpcbhead *conn_bucket(struct inpcbinfo *info, uint32_t faddr, uint16_t lport,
			      uint16_t fport)
{
	return &info->ipi_hashbase[INP_PCBHASH(faddr, lport, fport, info->ipi_hashmask)];
}

// Several ports can share one hash chain, so the port itself is compared. Null means that no
// hashed block uses the port.
struct inpcbport *port_entry(struct inpcbinfo *info, uint16_t lport)
{
	struct inpcbporthead *head =
	    &info->ipi_porthashbase[INP_PCBPORTHASH(lport, info->ipi_porthashmask)];
	struct inpcbport *phd;
	LIST_FOREACH (phd, head, phd_hash)
		if (phd->phd_port == lport)
			return phd;
	return nullptr;
}

// Takes a block out of the connection hash and its port list.
void unhash(struct inpcb *inp)
{
	// The flag makes a second call harmless: in_pcbdrop unhashes a block early, and in_pcbfree
	// later comes through here again by way of in_pcbremlists.
	if (!(inp->inp_flags2 & INP2_HASHED))
		return;
	LIST_REMOVE(inp, inp_hash);
	LIST_REMOVE(inp, inp_portlist);
	struct inpcbport *phd = inp->inp_phd;
	// The port entry lives only as long as some block is on its list, so the last block to leave
	// frees it. The test must come after the block's own removal.
	if (phd != nullptr && LIST_FIRST(&phd->phd_pcblist) == nullptr) {
		LIST_REMOVE(phd, phd_hash);
		free(phd, M_PCB);
	}
	inp->inp_phd = nullptr;
	inp->inp_flags2 &= ~INP2_HASHED;
}

uint8_t socket_lr(const struct inpcb *inp)
{
	return inp->inp_socket != nullptr ? (uint8_t)inp->inp_socket->so_lr_id : SO_LR_NONE;
}

// The route table a block's sends and address checks use.
rtb_t *block_rtb(struct inpcb *inp)
{
	return in_rtb_lookup(AF_INET, inp, inp->inp_ifindex, (uint16_t)inp->inp_rtb_id, 0);
}

// A non-zero unicast address is ours when the table routes it to a local
// next hop (or one of the broadcast and multicast kinds).
bool address_is_local(struct inpcb *inp, uint32_t addr)
{
	rtb_t *rtb = block_rtb(inp);
	rtentry_t *rt = ip_rtmatch(4, (const uint8_t *)&addr, 0, rtb);
	// A reject route found by the first lookup is not final: the second lookup, with another flag
	// value, may find a different entry, and its result is the one judged.
	if (rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_REJECT)
		rt = ip_rtmatch(5, (const uint8_t *)&addr, 0, rtb);
	if (rt == nullptr || rt->rt_nh == nullptr)
		return false;
	int k = rt->rt_nh->rnh_type;
	// The range test relies on the numbering of the next-hop kinds; a kind numbered between
	// RNH_BCAST and RNH_MDISCARD counts as local too.
	return k == RNH_LOCAL || (k >= RNH_BCAST && k <= RNH_MDISCARD);
}

// Reports a different user only when both credentials are known. A missing socket or credential
// gives false, so it never causes a refusal in check_port.
bool other_user(struct socket *a, struct ucred *cred)
{
	return a != nullptr && a->so_cred != nullptr && cred != nullptr &&
	       a->so_cred->cr_uid != cred->cr_uid;
}

// Does the block found on the port share a reuse option with this bind?
bool shares_reuse(struct inpcb *t, int reuse)
{
	int theirs = 0;
	if (t->inp_vflag & INP_TIMEWAIT)
		theirs = 0; // TIME_WAIT records arrive with TCP's; none shares
	else if (t->inp_socket != nullptr)
		theirs = (int)t->inp_socket->so_options;
	// One common option bit is enough. With reuse 0 the result is false, and any block found on
	// the port is then a conflict.
	return (theirs & reuse) != 0;
}

// Finds a free port by stepping a cursor through one of three ranges and trying in_pcblookup_local
// on each candidate. The cursor is kept in the shared table, so successive sequential allocations
// continue where the last one stopped instead of retrying the same ports.
int ephemeral_port(struct inpcb *inp, uint32_t laddr, uint16_t *lportp, struct ucred *cred,
		   int wild)
{
	struct inpcbinfo *info = inp->inp_pcbinfo;
	int first, last;
	uint16_t *cursor;
	if (inp->inp_flags & INP_HIGHPORT) {
		first = ipport_hifirstauto;
		last = ipport_hilastauto;
		cursor = &info->ipi_lasthi;
	} else if (inp->inp_flags & INP_LOWPORT) {
		// The low range lies in privileged territory by default, so the credential is checked
		// before any port is tried.
		if (int e = reserved_port_priv(cred))
			return e;
		first = ipport_lowfirstauto;
		last = ipport_lowlastauto;
		cursor = &info->ipi_lastlow;
	} else {
		first = ipport_firstauto;
		last = ipport_lastauto;
		cursor = &info->ipi_lastport;
	}
	bool udp = info->ipi_proto == 17;
	// Random starts apply to UDP whenever they are enabled; other protocols also need the throttle
	// to be off, that is, ipport_stoprandom at zero. Requiring unequal bounds keeps the modulo
	// below from dividing by zero.
	bool random = ipport_randomized && (udp || ipport_stoprandom <= 0) && first != last;
	if (!udp)
		ipport_tcpallocs++;
	if (first == last) {
		inp->inp_laddr = 0;
		return EADDRNOTAVAIL;
	}
	// Both bounds are included, so the loop tries each port of the range once. For 1023 down to
	// 600 that is 424 ports.
	int count = (first > last ? first - last : last - first) + 1;
	// Only the starting point is random; the search from there is sequential. With 49160 to 65535
	// the cursor lands in 49160 to 65534, and the loop steps once before its first try, so that
	// try is 49161 to 65535.
	if (random) {
		uint32_t r = arc4random();
		*cursor = (uint16_t)(first > last ? first - (int)(r % (uint32_t)(first - last))
						   : first + (int)(r % (uint32_t)(last - first)));
	}
	uint16_t table = inp_table_of(inp);
	uint8_t lr = socket_lr(inp);
	// A range whose first bound is the larger one is walked downwards, as the default low range
	// is.
	bool down = first > last;
	for (int n = 0; n < count; n++) {
		int p = *cursor;
		p += down ? -1 : 1;
		// Stepping past the end, or starting from a cursor outside the range, continues at first.
		// Counting down from 1023 to 600, the step after 600 gives 599 and so returns to 1023. A
		// cursor still at 0 is brought into range the same way.
		if (down ? (p > first || p < last) : (p < first || p > last))
			p = first;
		*cursor = (uint16_t)p;
		uint16_t port = in_htons((uint16_t)p);
		if (in_pcblookup_local(info, laddr, port, table, lr, wild) == nullptr) {
			*lportp = port;
			return 0;
		}
	}
	return EADDRNOTAVAIL;
}

// Bind step 2: may this socket have the requested port?
int check_port(struct inpcb *inp, uint32_t laddr, uint16_t lport, struct ucred *cred, int reuse,
	       int wild)
{
	struct inpcbinfo *info = inp->inp_pcbinfo;
	struct socket *so = inp->inp_socket;
	// The swap gives the port in host order for the range test. Both reserved bounds are included.
	int hport = in_htons(lport);
	if (hport >= ipport_reservedlow && hport <= ipport_reservedhigh &&
	    reserved_port_priv(cred) != 0)
		return EACCES;
	uint16_t table = inp_table_of(inp);
	uint8_t lr = socket_lr(inp);
	bool owner_root = so == nullptr || so->so_cred == nullptr ||
			  priv_check_cred(so->so_cred, PRIV_ROOT, 0) == 0;
	if (!owner_root && !is_multicast(laddr)) {
		int w = cred != nullptr && jailed(cred) ? 0 : INPLOOKUP_WILDCARD;
		struct inpcb *t = in_pcblookup_local(info, laddr, lport, table, lr, w);
		if (t != nullptr && !(t->inp_vflag & INP_TIMEWAIT) &&
		    (t->inp_socket == nullptr || t->inp_socket->so_type != SOCK_STREAM ||
		     t->inp_faddr == 0) &&
		    !(laddr == 0 && t->inp_laddr == 0 && t->inp_socket != nullptr &&
		      (t->inp_socket->so_options & SO_REUSE_PORT)) &&
		    other_user(t->inp_socket, so->so_cred))
			return EADDRINUSE;
	}
	// The jail test runs on a copy, because it may rewrite the address and the lookup below uses
	// the address as requested.
	uint32_t a = laddr;
	if (cred != nullptr && jailed(cred) && jail_refuses(cred, &a))
		return EADDRNOTAVAIL;
	// The general conflict test: whatever user holds the port, the block found must share a reuse
	// option with this bind.
	struct inpcb *t = in_pcblookup_local(info, laddr, lport, table, lr, wild);
	if (t != nullptr && !shares_reuse(t, reuse))
		return EADDRINUSE;
	return 0;
}

// A block's place in the connection hash and on its port's list.
int insert_hash(struct inpcb *inp)
{
	struct inpcbinfo *info = inp->inp_pcbinfo;
	struct inpcbport *phd = port_entry(info, inp->inp_lport);
	if (phd == nullptr) {
		// The one step that can fail comes before the block is linked anywhere, so on ENOBUFS the
		// block is still unhashed and its caller only has to clear its address and port.
		phd = (struct inpcbport *)malloc(sizeof *phd, M_PCB, M_NOWAIT | M_ZERO);
		if (phd == nullptr)
			return ENOBUFS;
		phd->phd_port = inp->inp_lport;
		LIST_INIT(&phd->phd_pcblist);
		LIST_INSERT_HEAD(&info->ipi_porthashbase[INP_PCBPORTHASH(inp->inp_lport,
									   info->ipi_porthashmask)],
				 phd, phd_hash);
	}
	inp->inp_phd = phd;
	LIST_INSERT_HEAD(&phd->phd_pcblist, inp, inp_portlist);
	LIST_INSERT_HEAD(conn_bucket(info, inp->inp_faddr, inp->inp_lport, inp->inp_fport), inp,
			 inp_hash);
	inp->inp_flags2 |= INP2_HASHED;
	return 0;
}

struct timeval tv_now()
{
	struct timeval tv;
	microuptime(&tv);
	return tv;
}

// Stores the elapsed time in *d and also returns it in microseconds. From 5.900000 to 7.100000 the
// raw difference is 2 s and -800000 us; the borrow makes it 1 s and 200000 us, and the result is
// 1200000.
long usec_since(const struct timeval &t0, struct timeval *d)
{
	struct timeval t1 = tv_now();
	d->tv_sec = t1.tv_sec - t0.tv_sec;
	d->tv_usec = t1.tv_usec - t0.tv_usec;
	if (d->tv_usec < 0) {
		d->tv_sec--;
		d->tv_usec += 1000000;
	}
	return (long)d->tv_sec * 1000000 + d->tv_usec;
}

} // namespace

extern "C" {

// Here first is above last, so ephemeral_port hands out low ports from the top downwards.
int ipport_lowfirstauto = 1023;
int ipport_lowlastauto = 600;
int ipport_firstauto = 49160;
int ipport_lastauto = 65535;
int ipport_hifirstauto = 49160;
int ipport_hilastauto = 65535;
int ipport_reservedhigh = 1023;
int ipport_reservedlow = 0;
int ipport_randomized = 1;
// Throttle settings used by ipport_tick: more than ipport_randomcps allocations between two ticks
// switch random ports off for ipport_randomtime ticks, except for UDP.
int ipport_randomcps = 10;
int ipport_randomtime = 45;
int ipport_stoprandom;
// Counts the ephemeral searches of every protocol but UDP, including searches that then fail.
// ipport_tcplastcount holds its value at the previous tick.
int ipport_tcpallocs;
int ipport_tcplastcount;
struct socket *replication_sock;
// The random-port throttle's tick; IPv4's shutdown stops it.
struct callout ipport_callout;

// The table to use when looking for conflicts with this block. An id of 0 on a socket without a
// logical router becomes INP_TABLE_ANY, which match_inp_rtbl_index accepts for every block; with a
// logical router the 0 stays a real table id.
uint16_t inp_table_of(struct inpcb *inp)
{
	if (socket_lr(inp) != SO_LR_NONE)
		return (uint16_t)inp->inp_rtb_id;
	return inp->inp_rtb_id != 0 ? (uint16_t)inp->inp_rtb_id : INP_TABLE_ANY;
}

// zone_init has to create each block's lock, because in_pcballoc takes that lock without
// initialising it. hashinit also returns the masks that later select a bucket.
void in_pcbinfo_init(struct inpcbinfo *info, const char *name, struct inpcbhead *listhead,
		     int hash_nelements, int porthash_nelements, const char *zone_name,
		     uma_init zone_init, uma_fini zone_fini, uint32_t zone_flags, u_int ngroups,
		     const char *group_lock_name)
{
	rw_init_flags(&info->ipi_lock, name, RW_RECURSE);
	LIST_INIT(listhead);
	info->ipi_listhead = listhead;
	info->ipi_hashbase = (struct inpcbhead *)hashinit(hash_nelements, M_PCB,
							    &info->ipi_hashmask);
	info->ipi_porthashbase = (struct inpcbporthead *)hashinit(porthash_nelements, M_PCB,
								    &info->ipi_porthashmask);
	in_pcbgroup_init(info, hash_nelements, ngroups, group_lock_name);
	info->ipi_zone = uma_zcreate(zone_name, sizeof(struct inpcb), nullptr, nullptr, zone_init,
				     zone_fini, UMA_ALIGN_PTR, zone_flags);
	uma_zone_set_max(info->ipi_zone, maxsockets);
}

// The hash buckets must be empty by now, so all blocks have to be freed first.
void in_pcbinfo_destroy(struct inpcbinfo *info)
{
	in_pcbgroup_destroy(info);
	hashdestroy(info->ipi_hashbase, M_PCB, info->ipi_hashmask);
	hashdestroy(info->ipi_porthashbase, M_PCB, info->ipi_porthashmask);
	uma_zdestroy(info->ipi_zone);
	rw_destroy(&info->ipi_lock);
}

// On success the block is returned write-locked with one reference, which in_pcbfree later gives
// up. Only fields placed before inp_lock are cleared, so one added behind it needs its own
// initialisation. The allocation doesn't sleep and fails with ENOBUFS, for example at the zone's
// maxsockets limit.
int in_pcballoc(struct socket *so, struct inpcbinfo *info)
{
	auto *inp = (struct inpcb *)uma_zalloc(info->ipi_zone, M_NOWAIT);
	if (inp == nullptr)
		return ENOBUFS;
	// The zone's initialiser made the lock: keep it.
	memset(inp, 0, __builtin_offsetof(struct inpcb, inp_lock));
	inp->inp_pcbinfo = info;
	inp->inp_socket = so;
	inp->inp_ip_ttl = (uint8_t)ip_defttl;
	inp->inp_ip_mttl = (uint8_t)ip_mcast_ttl;
	inp->inp_ip_tos = (uint8_t)ip_deftos;
	LIST_INSERT_HEAD(info->ipi_listhead, inp, inp_list);
	info->ipi_count++;
	so->so_pcb = inp;
	INP_WLOCK(inp);
	// A newer generation than the one a running in_pcblist_sysctl recorded keeps this block out of
	// that listing.
	inp->inp_gencnt = ++info->ipi_gencnt;
	inp->inp_refcount = 1;
	return 0;
}

// Chooses an address and port without storing them in the block; success delivers both through the
// pointers. With nam null it only picks an ephemeral port for the address passed in. The caller
// must then store the values and hash the block, since until that happens other binds can't see
// the port.
int in_pcbbind_setup(struct inpcb *inp, struct sockaddr *nam, uint32_t *laddrp,
		     uint16_t *lportp, struct ucred *cred)
{
	struct socket *so = inp->inp_socket;
	uint32_t laddr = *laddrp;
	uint16_t lport = *lportp;
	int reuse = so != nullptr ? (int)(so->so_options & SO_REUSE_PORT) : 0;
	int opts = so != nullptr ? (int)so->so_options : 0;
	if (nam != nullptr) {
		auto *sin = (struct sockaddr_in *)nam;
		if (laddr != 0 || nam->sa_len != sizeof(struct sockaddr_in))
			return EINVAL;
		uint32_t a;
		memcpy(&a, sin->sin_addr, 4);
		// Runs on the copy that later becomes laddr, so an address replaced by the jail is also
		// the one checked and bound.
		if (a != 0 && jail_refuses(cred, &a))
			return EINVAL;
		uint16_t want = sin->sin_port;
		// Asking for the port already held counts as no request: with lport 80 and want 80, want
		// becomes 0 and lport stays 80. Asking for a different one fails, because a port can't be
		// changed this way.
		if (want == lport)
			want = 0;
		else if (lport != 0)
			return EINVAL;
		// For a group address SO_REUSEADDR counts as both options, so check_port accepts a holder
		// that has either. This lets several receivers listen to one group and port.
		if (is_multicast(a) && (opts & SO_REUSEADDR))
			reuse = SO_REUSEADDR | SO_REUSE_PORT;
		// The wildcard, groups and the limited broadcast are not addresses of an interface, so
		// they skip the local-address test.
		if (a != 0 && !is_multicast(a) && a != 0xffffffffu && !address_is_local(inp, a))
			return EADDRNOTAVAIL;
		int wild = (opts & (SO_REUSEADDR | SO_REUSE_PORT)) ? 0 : INPLOOKUP_WILDCARD;
		if (want != 0)
			if (int e = check_port(inp, a, want, cred, reuse, wild))
				return e;
		laddr = a;
		if (want != 0)
			lport = want;
	}
	if (lport == 0) {
		uint32_t a = laddr;
		if (jail_refuses(cred, &a))
			return EINVAL;
		int wild = (opts & (SO_REUSEADDR | SO_REUSE_PORT)) ? 0 : INPLOOKUP_WILDCARD;
		if (int e = ephemeral_port(inp, laddr, &lport, cred, wild)) {
			// The one failure that writes an output: the caller's address is set to what the block
			// holds.
			if (e == EADDRNOTAVAIL)
				*laddrp = inp->inp_laddr;
			return e;
		}
	}
	// A jailed socket's wildcard or loopback address becomes the jail's.
	if (jail_refuses(cred, &laddr))
		return EINVAL;
	*laddrp = laddr;
	*lportp = lport;
	return 0;
}

int in_pcbbind(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred)
{
	// Binding is allowed once. in_pcbunbind must clear both fields before the block can be bound
	// again.
	if (inp->inp_lport != 0 || inp->inp_laddr != 0)
		return EINVAL;
	bool anon = nam == nullptr || ((struct sockaddr_in *)nam)->sin_port == 0;
	uint32_t laddr = inp->inp_laddr;
	uint16_t lport = inp->inp_lport;
	if (int e = in_pcbbind_setup(inp, nam, &laddr, &lport, cred))
		return e;
	inp->inp_laddr = laddr;
	inp->inp_lport = lport;
	// The address and port have to be in the block before hashing, which reads them from there.
	// When hashing fails they are cleared, so the block is unbound and can be tried again.
	if (in_pcbinshash(inp) != 0) {
		inp->inp_laddr = 0;
		inp->inp_lport = 0;
		return EAGAIN;
	}
	if (anon)
		inp->inp_flags |= INP_ANONPORT;
	return 0;
}

// The source address a send or connect to faddr uses when the block has
// none. May leave a route looked up in *rtp (not referenced).
int in_pcb_source(struct inpcb *inp, uint32_t faddr, uint32_t nexthop, bool dontroute,
		  uint32_t *srcp, rtentry_t **rtp)
{
	rtb_t *rtb = block_rtb(inp);
	uint32_t h = in_htonl(faddr);
	if (is_multicast(faddr) || h == 0xffffffffu) {
		// No next hop is asked: without a source there is no address
		// to send from, not a missing route.
		uint32_t ifx = inp->inp_ifindex;
		*srcp = in_primary(rtb, nullptr, ifx, 0, 0);
		return *srcp != 0 ? 0 : EADDRNOTAVAIL;
	}
	struct socket *so = inp->inp_socket;
	// With this option the table's default local address is used directly, without a route lookup.
	if (so != nullptr && (so->so_options & SO_PROTO_4000) && rtb != nullptr &&
	    rtb->rtb_def_local_ifa != nullptr) {
		memcpy(srcp, ((const struct sockaddr_in *)rtb->rtb_def_local)->sin_addr, 4);
		return 0;
	}
	// A route is taken from the caller first, then from the block, and looked up only when neither
	// has one.
	rtentry_t *rt = rtp != nullptr ? *rtp : nullptr;
	if (rt == nullptr && inp->inp_route != nullptr)
		rt = inp->inp_route;
	if (rt == nullptr) {
		uint32_t target = dontroute && nexthop != 0 ? nexthop : faddr;
		rt = in_src_rtlookup(dontroute ? 5 : 1, (const uint8_t *)&target, 0, rtb, 1);
		// With dontroute a missing route is no error: in_primary is then asked without a next hop.
		// Its answer may be 0, so callers have to check the source as well as the return value.
		if (rt == nullptr && !dontroute)
			return EHOSTUNREACH;
	}
	if (rtp != nullptr)
		*rtp = rt;
	// The next hop that finally sends names the source (an indirect or
	// list next hop has no address of its own).
	rnh_t *nh = rt != nullptr ? rt_get_final_nexthop(rt, 1, 0, rtb, 0) : nullptr;
	if (nh == nullptr && rt != nullptr)
		nh = rt->rt_nh;
	*srcp = in_primary(rtb, nh, inp->inp_ifindex, 0, dontroute);
	return 0;
}

// Works out all four values of a connection and writes them through the pointers only on success;
// storing and hashing are left to in_pcbconnect. The block itself can still change, since its
// cached route and interface index may be set here.
int in_pcbconnect_setup(struct inpcb *inp, struct sockaddr *nam, uint32_t *laddrp,
			uint16_t *lportp, uint32_t *faddrp, uint16_t *fportp,
			struct inpcb **oinpp, struct ucred *cred)
{
	auto *sin = (struct sockaddr_in *)nam;
	if (oinpp != nullptr)
		*oinpp = nullptr;
	if (nam->sa_len != sizeof(struct sockaddr_in))
		return EINVAL;
	if (nam->sa_family != AF_INET)
		return EAFNOSUPPORT;
	if (sin->sin_port == 0)
		return EADDRNOTAVAIL;
	uint32_t faddr;
	memcpy(&faddr, sin->sin_addr, 4);
	uint32_t laddr = *laddrp;
	uint16_t lport = *lportp;
	// A jailed block without address and port is bound first, so its source is the jail's address
	// and not the one the route would suggest.
	if (laddr == 0 && lport == 0 && cred != nullptr && jailed(cred)) {
		if (int e = in_pcbbind_setup(inp, nullptr, &laddr, &lport, cred))
			return e;
	}
	struct socket *so = inp->inp_socket;
	bool dontroute = so != nullptr && (so->so_options & SO_DONTROUTE);
	// A route left from an earlier destination is given up when its prefix differs from the new
	// address, and in any case when routing is bypassed. Otherwise the source would be chosen for
	// the wrong peer.
	if (inp->inp_route != nullptr) {
		const uint8_t *p = (const uint8_t *)inp->inp_route->rt_prefix;
		if (dontroute || memcmp(p, &faddr, 4) != 0)
			drop_route(inp);
	}
	// A connecting TCP block holds its own clone of the route: the segment
	// size, path MTU and the metrics kept between connections live on it.
	// (Without a table at all the source choice below answers.)
	if (inp->inp_route == nullptr && &tcbinfo != nullptr && inp->inp_pcbinfo == &tcbinfo &&
	    !(inp->inp_flags3 & INP3_NOROUTE_CONNECT) && in_rtlookup != nullptr) {
		if (rtb_t *rtb = block_rtb(inp))
			if (in_rtlookup(inp, &faddr, rtb, nullptr) == nullptr)
				return EHOSTUNREACH;
	}
	if (laddr == 0) {
		// A group or the limited broadcast: a block without an interface
		// takes the one its table (or the default table) records.
		if ((is_multicast(faddr) || in_htonl(faddr) == 0xffffffffu) && inp->inp_ifindex == 0) {
			rtb_t *rtb = block_rtb(inp);
			const iff_t *def = rtb != nullptr && rtb->rtb_def_iff != nullptr
					       ? rtb->rtb_def_iff
					       : in_default_family(inp);
			if (def != nullptr && def->iff_ifl != nullptr)
				inp->inp_ifindex = def->iff_ifl->ifl_index;
		}
		// A zero source is turned into an error here, since in_pcb_source can succeed without
		// finding one. On failure the route is dropped too, and errors other than EHOSTUNREACH are
		// reported as EADDRNOTAVAIL.
		uint32_t src = 0;
		rtentry_t *rt = nullptr;
		int e = in_pcb_source(inp, faddr, 0, dontroute, &src, &rt);
		if (e == 0 && src == 0)
			e = EADDRNOTAVAIL;
		if (e != 0) {
			drop_route(inp);
			return e == EHOSTUNREACH ? EHOSTUNREACH : EADDRNOTAVAIL;
		}
		laddr = src;
	}
	// The four values must be unique within the table. With no local port yet a match doesn't
	// matter, because the bind below picks the port and does its own conflict test.
	struct inpcb *o = in_pcblookup_hash(inp->inp_pcbinfo, faddr, sin->sin_port, laddr, lport,
					    inp_table_of(inp), 0);
	if (o != nullptr && lport != 0) {
		if (oinpp != nullptr)
			*oinpp = o;
		return EADDRINUSE;
	}
	if (lport == 0) {
		if (int e = in_pcbbind_setup(inp, nullptr, &laddr, &lport, cred))
			return e;
	}
	*laddrp = laddr;
	*lportp = lport;
	*faddrp = faddr;
	*fportp = sin->sin_port;
	return 0;
}

int in_pcbconnect(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred)
{
	uint32_t laddr = inp->inp_laddr, faddr;
	uint16_t lport = inp->inp_lport, fport;
	// Recorded before the port is filled in, so that only a port chosen by this connect is marked
	// INP_ANONPORT.
	bool had_port = inp->inp_lport != 0;
	if (int e = in_pcbconnect_setup(inp, nam, &laddr, &lport, &faddr, &fport, nullptr, cred))
		return e;
	// An unbound block isn't hashed yet and must be inserted before it can be moved. It first goes
	// into the bucket for a zero foreign address; in_pcbrehash below then moves it to its
	// connection's bucket. A bound block is hashed already and only moves.
	if (inp->inp_laddr == 0 && inp->inp_lport == 0) {
		inp->inp_laddr = laddr;
		inp->inp_lport = lport;
		if (in_pcbinshash(inp) != 0) {
			inp->inp_laddr = 0;
			inp->inp_lport = 0;
			return EAGAIN;
		}
	}
	inp->inp_laddr = laddr;
	inp->inp_lport = lport;
	inp->inp_faddr = faddr;
	inp->inp_fport = fport;
	in_pcbrehash(inp);
	if (!had_port)
		inp->inp_flags |= INP_ANONPORT;
	return 0;
}

// Unhashes a block whose bind could not be completed and clears it.
void in_pcbunbind(struct inpcb *inp)
{
	unhash(inp);
	in_pcbgroup_remove(inp);
	inp->inp_laddr = 0;
	inp->inp_lport = 0;
	inp->inp_flags &= ~INP_ANONPORT;
}

// The local address and port stay, so the block returns to the bucket of unconnected blocks and
// still holds its port.
void in_pcbdisconnect(struct inpcb *inp)
{
	drop_route(inp);
	inp->inp_faddr = 0;
	inp->inp_fport = 0;
	in_pcbrehash(inp);
	in_pcbgroup_remove(inp);
}

void in_pcbdetach(struct inpcb *inp)
{
	struct socket *so = inp->inp_socket;
	// The destructor runs only for the socket recorded in replication_sock, which is cleared
	// first, so a second detach can't run it again.
	if ((inp->inp_flags3 & INP3_REPL_SOCK) && so != nullptr && so == replication_sock) {
		replication_sock = nullptr;
		if (inp->inp_destructor != nullptr)
			inp->inp_destructor((void *)(uintptr_t)inp->inp_destructor_arg);
	}
	if (so != nullptr)
		so->so_pcb = nullptr;
	inp->inp_socket = nullptr;
}

// Accepted only for a block marked INP3_REPL_SOCK. Passing a null function removes an earlier one,
// as in_pcbdetach tests for null.
int inpcb_register_destructor(struct socket *so, inp_destructor_fn fn, uint32_t arg)
{
	auto *inp = so != nullptr ? (struct inpcb *)so->so_pcb : nullptr;
	if (inp == nullptr || !(inp->inp_flags3 & INP3_REPL_SOCK))
		return EINVAL;
	inp->inp_destructor = fn;
	inp->inp_destructor_arg = arg;
	return 0;
}

// Call with the block write-locked. The lock is released on both paths and the block must not be
// used afterwards. If someone else still holds a reference, the memory stays until their
// in_pcbrele.
void in_pcbfree(struct inpcb *inp)
{
	struct inpcbinfo *info = inp->inp_pcbinfo;
	inp->inp_gencnt = ++info->ipi_gencnt;
	in_pcbgroup_remove(inp);
	in_pcbremlists(inp);
	if (inp->inp_options != nullptr) {
		m_free(inp->inp_options);
		inp->inp_options = nullptr;
	}
	drop_route(inp);
	if (inp->inp_moptions != nullptr) {
		ip_freemoptions((struct mbuf *)inp->inp_moptions);
		inp->inp_moptions = nullptr;
	}
	inp->inp_vflag = 0;
	if (!in_pcbrele(inp))
		INP_WUNLOCK(inp);
}

// Lookups stop finding the block and its port becomes free, but it stays allocated and on the full
// list until in_pcbfree.
void in_pcbdrop(struct inpcb *inp)
{
	inp->inp_vflag |= INP_DROPPED;
	unhash(inp);
	in_pcbgroup_remove(inp);
}

// Keeps the block's memory valid, not its state: it may be unhashed or lose its socket meanwhile,
// so the holder has to lock it and look again.
void in_pcbref(struct inpcb *inp)
{
	atomic_add_int((volatile u_int *)&inp->inp_refcount, 1);
}

// Call with the block write-locked. A result of 1 means the last reference went and the block was
// unlocked and freed; 0 means it still exists and is still locked, so the caller unlocks it.
int in_pcbrele(struct inpcb *inp)
{
	if (inp->inp_refcount <= 0)
		panic("%s: refcount %d", "in_pcbrele", inp->inp_refcount);
	for (;;) {
		u_int old = (u_int)inp->inp_refcount;
		// The exchange succeeds only if the count is unchanged since it was read, so exactly one
		// caller sees old equal to 1 and frees the block.
		if (atomic_cmpset_int((volatile u_int *)&inp->inp_refcount, old, old - 1)) {
			if (old > 1)
				return 0;
			break;
		}
	}
	INP_WUNLOCK(inp);
	uma_zfree(inp->inp_pcbinfo->ipi_zone, inp);
	return 1;
}

int in_pcbinshash(struct inpcb *inp)
{
	return insert_hash(inp);
}

// Call after changing the local address, foreign address or foreign port. Removal works through
// the block's own links, so the old values aren't needed. The local port must be the same as when
// the block was hashed, because its port list isn't updated.
void in_pcbrehash(struct inpcb *inp)
{
	if (!(inp->inp_flags2 & INP2_HASHED))
		return;
	LIST_REMOVE(inp, inp_hash);
	LIST_INSERT_HEAD(conn_bucket(inp->inp_pcbinfo, inp->inp_faddr, inp->inp_lport,
				     inp->inp_fport),
			 inp, inp_hash);
}

void in_pcbremlists(struct inpcb *inp)
{
	struct inpcbinfo *info = inp->inp_pcbinfo;
	inp->inp_gencnt = ++info->ipi_gencnt;
	unhash(inp);
	LIST_REMOVE(inp, inp_list);
	info->ipi_count--;
}

// The second test covers a block in one table whose route for laddr leads, through table next
// hops, to the table being asked about.
int in_pcb_table_ok(struct inpcb *inp, uint32_t laddr, uint16_t table)
{
	return match_inp_rtbl_index(AF_INET, inp, table, RTB_MATCH_PACKET, 0) ||
	       rnh_lookup_inp_rtb_chain(inp, laddr, table);
}

int in_pcb_tuple_match(struct inpcb *inp, uint32_t faddr, uint16_t fport, uint32_t laddr,
		       uint16_t lport, uint16_t table)
{
	return inp->inp_faddr == faddr && inp->inp_laddr == laddr && inp->inp_fport == fport &&
	       inp->inp_lport == lport && in_pcb_table_ok(inp, laddr, table);
}

// Returns 1 for a block bound to exactly this address, which ends the search. A block bound to the
// wildcard is only noted in *any, and a later one replaces an earlier one.
int in_pcb_wild_offer(struct inpcb **any, struct inpcb *inp, uint32_t laddr, uint16_t lport,
		      uint16_t table)
{
	if (inp->inp_faddr != 0 || inp->inp_lport != lport || !in_pcb_table_ok(inp, laddr, table))
		return 0;
	if (inp->inp_laddr == laddr)
		return 1;
	if (inp->inp_laddr == 0)
		*any = inp;
	return 0;
}

// A connected block wins over an unconnected one, and among those an exact address wins over the
// wildcard. Unconnected blocks all hash with a zero foreign address and port, so one more bucket
// is enough. The block is returned without a reference or lock.
struct inpcb *in_pcblookup_hash(struct inpcbinfo *info, uint32_t faddr, uint16_t fport,
				uint32_t laddr, uint16_t lport, uint16_t table, int wildcard)
{
	struct inpcb *inp;
	LIST_FOREACH (inp, conn_bucket(info, faddr, lport, fport), inp_hash)
		if (in_pcb_tuple_match(inp, faddr, fport, laddr, lport, table))
			return inp;
	if (!wildcard)
		return nullptr;
	struct inpcb *any = nullptr;
	LIST_FOREACH (inp, conn_bucket(info, 0, lport, 0), inp_hash)
		if (in_pcb_wild_offer(&any, inp, laddr, lport, table))
			return inp;
	return any;
}

// Finds the block that stands in the way of a bind. Without wildcard it must be unconnected and
// have the same address; with it, all blocks on the port are scored and the closest is returned.
struct inpcb *in_pcblookup_local(struct inpcbinfo *info, uint32_t laddr, uint16_t lport,
				 uint16_t table, uint8_t lr, int wildcard)
{
	struct inpcb *inp;
	if (!wildcard) {
		LIST_FOREACH (inp, conn_bucket(info, 0, lport, 0), inp_hash)
			if (inp->inp_faddr == 0 && inp->inp_laddr == laddr &&
			    inp->inp_lport == lport &&
			    match_inp_rtbl_index(AF_INET, inp, table, RTB_MATCH_BIND, lr))
				return inp;
		return nullptr;
	}
	struct inpcbport *phd = port_entry(info, lport);
	if (phd == nullptr)
		return nullptr;
	struct inpcb *best = nullptr;
	int best_score = 3;
	LIST_FOREACH (inp, &phd->phd_pcblist, inp_portlist) {
		int score = inp->inp_faddr != 0 ? 1 : 0;
		if (inp->inp_laddr != 0 && laddr != 0 && inp->inp_laddr != laddr)
			continue;
		if ((inp->inp_laddr == 0) != (laddr == 0))
			score++;
		if (score >= best_score || !match_inp_rtbl_index(AF_INET, inp, table, RTB_MATCH_BIND, lr))
			continue;
		best = inp;
		best_score = score;
		if (score == 0)
			break;
	}
	return best;
}

void in_pcbnotifyall(struct inpcbinfo *info, uint32_t faddr, int error,
		     struct inpcb *(*notify)(struct inpcb *, int))
{
	INP_INFO_WLOCK(info);
	struct inpcb *inp, *next;
	for (inp = LIST_FIRST(info->ipi_listhead); inp != nullptr; inp = next) {
		// Read before the callback, which may free the block.
		next = LIST_NEXT(inp, inp_list);
		if (inp->inp_faddr != faddr || inp->inp_socket == nullptr)
			continue;
		INP_WLOCK(inp);
		// A null result from notify means the block is already unlocked or gone and must not be
		// touched; otherwise notify has to leave it locked.
		if (notify(inp, error) != nullptr)
			INP_WUNLOCK(inp);
	}
	INP_INFO_WUNLOCK(info);
}

void in_pcbinherit(struct inpcb *listener, struct inpcb *inp)
{
	inp->inp_rtb_id = listener->inp_rtb_id;
	inp->inp_ifindex = listener->inp_ifindex;
	inp->inp_ip_ttl = listener->inp_ip_ttl;
	inp->inp_ip_mttl = listener->inp_ip_mttl;
	inp->inp_ip_tos = listener->inp_ip_tos;
	inp->inp_ip_opt = listener->inp_ip_opt;
	inp->inp_mcast_src = listener->inp_mcast_src;
	memcpy(inp->inp_optw2, listener->inp_optw2, sizeof inp->inp_optw2);
	// Keeps the low 16 bits of the new block's own flags; the listener's flags are not copied.
	inp->inp_flags &= 0xffff;
	inp->inp_flags2 &= 0xffff;
}

// May sleep, so don't call it with a block locked. The caller owns the result, allocated as
// M_SONAME. Port and address are stored as given, in network order.
struct sockaddr *in_sockaddr(uint16_t port, uint32_t addr)
{
	auto *sin = (struct sockaddr_in *)malloc(sizeof(struct sockaddr_in), M_SONAME,
						 M_WAITOK | M_ZERO);
	sin->sin_len = sizeof *sin;
	sin->sin_family = AF_INET;
	sin->sin_port = port;
	memcpy(sin->sin_addr, &addr, 4);
	return (struct sockaddr *)sin;
}

static int in_getaddr(struct socket *so, struct sockaddr **nam, bool peer)
{
	auto *inp = (struct inpcb *)so->so_pcb;
	if (inp == nullptr)
		return EINVAL;
	// Port and address are read under one lock so they belong together, and the lock is released
	// before in_sockaddr, which may sleep.
	INP_RLOCK(inp);
	uint16_t port = peer ? inp->inp_fport : inp->inp_lport;
	uint32_t addr = peer ? inp->inp_faddr : inp->inp_laddr;
	INP_RUNLOCK(inp);
	*nam = in_sockaddr(port, addr);
	return 0;
}

int in_getpeeraddr(struct socket *so, struct sockaddr **nam)
{
	return in_getaddr(so, nam, true);
}

int in_getsockaddr(struct socket *so, struct sockaddr **nam)
{
	return in_getaddr(so, nam, false);
}

// Decides whether a block belongs to a table. Its own table id decides first, then the table of
// its interface, then its logical router; a block with none of these matches every table.
// INP_NORTBLMATCH skips the first two tests.
int match_inp_rtbl_index(int af, struct inpcb *inp, uint16_t table, int kind, uint8_t lr)
{
	if (inp == nullptr || table == INP_TABLE_ANY)
		return 1;
	if (!(inp->inp_flags & INP_NORTBLMATCH)) {
		if (inp->inp_rtb_id != 0)
			return (uint16_t)inp->inp_rtb_id == table;
		if (inp->inp_ifindex != 0) {
			if (af < 1 || af > 75 || iftable[0] == nullptr)
				return 0;
			auto *ifl = (ifl_t *)itable32_lookup(iftable[0], inp->inp_ifindex);
			iff_t *iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
			return iff != nullptr && iff->iff_table_id == table;
		}
	}
	uint8_t slr = socket_lr(inp);
	if (slr != SO_LR_NONE)
		return match_lr_index(slr, af, table, kind, kind == RTB_MATCH_BIND ? lr : 0);
	return 1;
}

// Follows the routes for addr from the block's table through next hops that name another table,
// and succeeds on reaching the given one. If the block is in table 5, whose route leads to 7, and
// the route in 7 leads to 0, then table 0 matches. Any other kind of route ends the walk, and so
// does the step limit.
int rnh_lookup_inp_rtb_chain(struct inpcb *inp, uint32_t addr, uint16_t table)
{
	if (inp == nullptr || inp->inp_rtb_id == 0)
		return 0;
	rtb_t *t = rt_table_get(AF_INET, (uint16_t)inp->inp_rtb_id);
	rtb_t *u = rt_table_get(AF_INET, table);
	if (t == nullptr || u == nullptr)
		return 0;
	for (int steps = 0; steps < TABLE_CHAIN_MAX; steps++) {
		if (t->rtb_af != AF_INET)
			return 0;
		rtentry_t *rt = ip_rtmatch(1, (const uint8_t *)&addr, 0, t);
		if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_TABLE)
			return 0;
		t = ((struct rnh_table *)rt->rt_nh)->rt_rtb;
		if (t == nullptr)
			return 0;
		if (t == u)
			return 1;
	}
	return 0;
}

// TCP's blocks, once TCP has its table.
static struct inpcbhead *tcp_blocks()
{
	return &tcbinfo != nullptr ? tcbinfo.ipi_listhead : nullptr;
}

void rt_cleanup_public_clones(void)
{
	struct inpcbhead *head = tcp_blocks();
	if (head == nullptr)
		return;
	struct timeval t0 = tv_now(), d;
	int cnt = 0;
	struct inpcb *inp;
	LIST_FOREACH (inp, head, inp_list) {
		rtentry_t *rt = inp->inp_route;
		if (rt == nullptr || rt->rt_table_id == 1)
			continue;
		if (rnh_is_private != nullptr && rt->rt_nh != nullptr && rnh_is_private(rt->rt_nh))
			continue;
		drop_route(inp);
		cnt++;
	}
	if (in_cleanup_rttimo_list != nullptr)
		in_cleanup_rttimo_list();
	// Only a walk of a millisecond or more is worth a log line.
	if (usec_since(t0, &d) >= 1000)
		kern_log(LOG_DEBUG_PRI, "%s: cnt %d, Total time %ld secs, %ld usecs\n",
			 "rt_cleanup_public_clones", cnt, (long)d.tv_sec, (long)d.tv_usec);
}

// Disconnects the TCP sockets that use this local address and whose route is in the given table.
// Blocks without a cached route are passed over.
void rt_cleanup_iri_sockets(uint16_t table_id, uint32_t addr)
{
	struct inpcbhead *head = tcp_blocks();
	if (head == nullptr)
		return;
	struct timeval t0 = tv_now(), d;
	int cnt = 0;
	struct inpcb *inp;
	LIST_FOREACH (inp, head, inp_list) {
		rtentry_t *rt = inp->inp_route;
		if (inp->inp_socket == nullptr || rt == nullptr || rt->rt_table_id != table_id ||
		    inp->inp_laddr != addr)
			continue;
		soisdisconnecting(inp->inp_socket);
		cnt++;
	}
	if (usec_since(t0, &d) > 100) {
		char buf[16];
		inet_ntoa_r(addr, buf);
		kern_log(LOG_DEBUG_PRI, "%s: rtid %d addr %s cnt %d, Total time %ld secs, %ld usecs\n",
			 "rt_cleanup_iri_sockets", table_id, buf, cnt, (long)d.tv_sec,
			 (long)d.tv_usec);
	}
}

// Runs once a second and re-arms itself. With the defaults, 12 allocations since the last tick
// exceed 10 and set ipport_stoprandom to 45; after 45 quieter ticks it is back at 0 and random
// ports resume. Another busy second sets it to 45 again.
void ipport_tick(void *)
{
	if (ipport_tcpallocs - ipport_tcplastcount > ipport_randomcps)
		ipport_stoprandom = ipport_randomtime;
	else if (ipport_stoprandom > 0)
		ipport_stoprandom--;
	ipport_tcplastcount = ipport_tcpallocs;
	callout_reset(&ipport_callout, hz, ipport_tick, nullptr);
}

void ipport_tick_start(void)
{
	callout_init(&ipport_callout, 0);
	callout_reset(&ipport_callout, hz, ipport_tick, nullptr);
}

void in_pcbsosetlabel(struct socket *)
{
}

// The connection list: blocks that existed when the walk began and whose
// socket the caller may see, between two headers.
int in_pcblist_sysctl(struct inpcbinfo *info, struct sysctl_req *req)
{
	if (req->oldptr == nullptr) {
		int n = (int)info->ipi_count;
		// A caller without a buffer only wants the size. An eighth is added for blocks created
		// before the real call: 800 blocks give room for 900 records and the two headers.
		req->oldidx = (size_t)(n + n / 8) * sizeof(struct xinpcb) + 2 * sizeof(struct xinpgen);
		return 0;
	}
	if (req->newptr != nullptr)
		return EPERM;
	INP_INFO_RLOCK(info);
	uint64_t gencnt = info->ipi_gencnt;
	u_int n = info->ipi_count;
	INP_INFO_RUNLOCK(info);
	struct xinpgen xig = {sizeof xig, n, gencnt, so_gencnt};
	int error = SYSCTL_OUT(req, &xig, sizeof xig);
	if (error != 0)
		return error;
	// Allocated with the table unlocked because it may sleep. The list can grow meanwhile, so the
	// loop below stops at n entries.
	auto **list = (struct inpcb **)malloc((n > 0 ? n : 1) * sizeof(struct inpcb *), M_TEMP,
					      M_WAITOK);
	u_int i = 0;
	INP_INFO_RLOCK(info);
	struct inpcb *inp;
	LIST_FOREACH (inp, info->ipi_listhead, inp_list) {
		if (i >= n)
			break;
		if (inp->inp_gencnt <= gencnt && inp->inp_socket != nullptr &&
		    cr_canseesocket(req->td->td_ucred, inp->inp_socket) == 0) {
			// The reference keeps the block's memory valid once the table is unlocked.
			in_pcbref(inp);
			list[i++] = inp;
		}
	}
	INP_INFO_RUNLOCK(info);
	auto *xi = (struct xinpcb *)malloc(sizeof(struct xinpcb), M_TEMP, M_WAITOK | M_ZERO);
	for (u_int k = 0; k < i; k++) {
		inp = list[k];
		INP_WLOCK(inp);
		// The block may have been freed or detached since it was collected. in_pcbfree raises the
		// generation and in_pcbdetach clears the socket, so either change leaves it out.
		bool live = inp->inp_gencnt <= gencnt && inp->inp_socket != nullptr;
		if (live) {
			memset(xi, 0, sizeof *xi);
			xi->xi_len = sizeof *xi;
			memcpy(xi->xi_inp, inp, sizeof xi->xi_inp);
			sotoxsocket(inp->inp_socket, &xi->xi_socket);
			xi->xi_gencnt = inp->inp_gencnt;
		}
		if (!in_pcbrele(inp))
			INP_WUNLOCK(inp);
		// Copying out can sleep, so it uses the private record after the block is unlocked. An
		// error doesn't end the loop, because the remaining blocks still have references to give
		// back.
		if (live)
			if (int e = SYSCTL_OUT(req, xi, sizeof *xi))
				error = e;
	}
	free(xi, M_TEMP);
	free(list, M_TEMP);
	// The closing header carries fresh counts, so a reader can compare it with the first and see
	// whether the table changed during the listing.
	if (error == 0) {
		INP_INFO_RLOCK(info);
		xig.xig_count = info->ipi_count;
		xig.xig_gen = info->ipi_gencnt;
		xig.xig_sogen = so_gencnt;
		INP_INFO_RUNLOCK(info);
		error = SYSCTL_OUT(req, &xig, sizeof xig);
	}
	return error;
}

} // extern "C"

// Port ranges: a write to any of the six bounds clamps all six.
static void clamp(int *v, int lo, int hi)
{
	if (*v < lo)
		*v = lo;
	else if (*v > hi)
		*v = hi;
}

// The new value is stored first and then clamped, so writing 80 to the first bound leaves 1024.
// Reads change nothing. No order between first and last is enforced, since ephemeral_port walks in
// either direction.
extern "C" int sysctl_net_ipport_check(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_handle_int(oidp, arg1, arg2, req);
	if (error == 0 && req->newptr != nullptr) {
		clamp(&ipport_lowfirstauto, 1, 1023);
		clamp(&ipport_lowlastauto, 1, 1023);
		clamp(&ipport_firstauto, 1024, 65535);
		clamp(&ipport_lastauto, 1024, 65535);
		clamp(&ipport_hifirstauto, 1024, 65535);
		clamp(&ipport_hilastauto, 1024, 65535);
	}
	return error;
}

// Reserved bounds change only while the security level allows it.
static int sysctl_net_ipport_reserved(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr && securelevel > 0)
		return EPERM;
	return sysctl_handle_int(oidp, arg1, arg2, req);
}

SYSCTL_DECL(_net_inet_ip);
SYSCTL_NODE(_net_inet_ip, 4, portrange, CTLFLAG_RW, nullptr, "IP Ports");
#define PORT_KNOB(num, name, var)                                                            \
	SYSCTL_PROC(_net_inet_ip_portrange, num, name, CTLTYPE_INT | CTLFLAG_RW, &var, 0,         \
		    sysctl_net_ipport_check, "I", "")
PORT_KNOB(1, lowfirst, ipport_lowfirstauto);
PORT_KNOB(2, lowlast, ipport_lowlastauto);
PORT_KNOB(3, first, ipport_firstauto);
PORT_KNOB(4, last, ipport_lastauto);
PORT_KNOB(5, hifirst, ipport_hifirstauto);
PORT_KNOB(6, hilast, ipport_hilastauto);
// These two bounds aren't clamped. A high bound below the low one makes the range in check_port
// empty, so it reserves no port.
SYSCTL_PROC(_net_inet_ip_portrange, 7, reservedhigh, CTLTYPE_INT | CTLFLAG_RW,
	    &ipport_reservedhigh, 0, sysctl_net_ipport_reserved, "I", "");
SYSCTL_PROC(_net_inet_ip_portrange, 8, reservedlow, CTLTYPE_INT | CTLFLAG_RW,
	    &ipport_reservedlow, 0, sysctl_net_ipport_reserved, "I", "");
SYSCTL_INT(_net_inet_ip_portrange, OID_AUTO, randomized, CTLFLAG_RW, &ipport_randomized, 0,
	   "Enable random port allocation");
SYSCTL_INT(_net_inet_ip_portrange, OID_AUTO, randomcps, CTLFLAG_RW, &ipport_randomcps, 0,
	   "Maximum number of random port allocations before switching to a sequental one");
SYSCTL_INT(_net_inet_ip_portrange, OID_AUTO, randomtime, CTLFLAG_RW, &ipport_randomtime, 0,
	   "Minimum time to keep sequental port allocation before switching to a random one");
