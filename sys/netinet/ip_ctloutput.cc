// IP-level socket options shared by UDP, TCP and raw IP: flags and bytes of
// the control block, stored header options, interface and table choice.
// Group memberships are the multicast code's (ip_setmoptions, ip_moptions.cc).

#include "net/if/if_var.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netinet/in_pcb.h"
#include "netinet/in_local.h"
#include "netinet/in_mgroup.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_cmsg.h"
#include "netinet/ip_options.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"


namespace {

// Serves get and set requests for IP-level socket options on a socket's control block.
// ip_ctloutput checks the level and hands over to ip_set or ip_get by direction. A set copies the
// value in and checks it before taking the write lock, so the lock covers just the store into the
// block. One-bit options live in a table that both directions search, and the other integer
// options have cases in set_int_opt. The multicast choice is a pair, source address and interface
// index, written together by set_mcast_if; IP_BOUND_IFL writes the same index field.
enum : int {
	IP_OPTIONS = 1,
	IP_TOS = 3,
	IP_TTL = 4,
	IP_RETOPTS = 8,
	IP_MULTICAST_IF = 9,
	IP_MULTICAST_TTL = 10,
	IP_MULTICAST_LOOP = 11,
	IP_ADD_MEMBERSHIP = 12,
	IP_DROP_MEMBERSHIP = 13,
	IP_MULTICAST_VIF = 14,
	IP_PORTRANGE = 19,
	IP_ADD_MEMBERSHIP_IFL = 101,
	IP_DROP_MEMBERSHIP_IFL = 102,
	IP_MULTICAST_IFL = 103,
	IP_BOUND_IFL = 107,
	IP_RTBL_ID = 109,
	IP_FLAG_4000 = 112,
};

constexpr uint32_t INP_MCAST_LOOP = 0x400;
constexpr int IP_SOCKOPTS_MAX = 232;
constexpr int IP_OPTS_MAX = 40;
constexpr uint32_t IFL_DOWN = 0x40;

// Options that are one bit of a flag word; get answers 0 or 1 unless the
// option has no get.
struct flag_opt {
	int name;
	uint8_t word;       // 1 inp_flags, 2 inp_flags2
	uint32_t bit;
	bool gettable;
};
// An entry here is enough to make a new one-bit option work, since int_valued, set_int_opt and
// get_int_opt all search the table. Its number must not be one that ip_set or ip_get has a case
// for, or that case wins. Example: setting 124 to any nonzero value turns on bit 0x4 of
// inp_flags2, and a get then answers 1.
constexpr flag_opt flag_opts[] = {
    {5, 1, 0x1, true},          {6, 1, 0x2, true},	     {7, 1, 0x4, true},
    {20, 1, 0x80, true},        {67, 1, 0x200, true},       {110, 1, 0x1000, true},
    {IP_FLAG_4000, 1, 0x4000, false}, {113, 1, 0x8000, true}, {114, 1, 0x10000000, true},
    {115, 1, 0x20000000, true}, {117, 1, 0x40000000, true}, {120, 2, 0x1, true},
    {124, 2, 0x4, true},        {125, 2, 0x8, true},
};

const flag_opt *flag_opt_of(int name)
{
	for (const flag_opt &f : flag_opts)
		if (f.name == name)
			return &f;
	return nullptr;
}

// The pointer leads into the control block, so callers hold the block's lock for as long as they
// use it.
uint32_t *flag_word(struct inpcb *inp, const flag_opt &f)
{
	return f.word == 1 ? &inp->inp_flags : &inp->inp_flags2;
}

// Size and minimum are both 4, so a shorter value is refused instead of leaving part of v unset.
int copy_int(struct sockopt *sopt, int *v)
{
	return sooptcopyin(sopt, v, sizeof *v, sizeof *v);
}

// Both the unit and its device must be up; a unit without a device is judged by its own flag
// alone.
bool ifl_usable(const ifl_t *ifl)
{
	return ifl != nullptr && !(ifl->ifl_flags & IFL_DOWN) &&
	       (ifl->ifl_dev == nullptr || !(ifl->ifl_dev->ifd_flags & IFL_DOWN));
}

// Stores an option record (or removes the stored one for length 0).
int store_options(struct inpcb *inp, const struct ip_optlist *rec, const uint8_t *bytes,
		  int wait)
{
	if (int e = ip_checkoptions(rec, bytes))
		return e;
	// The new copy is made before the lock is taken, because the allocation may sleep. If it
	// fails, the socket keeps its old options.
	struct mbuf *saved = nullptr;
	if (rec->ol_len != 0 && (saved = ip_saveoptions(rec, bytes, nullptr, wait, 0)) == nullptr)
		return ENOBUFS;
	INP_WLOCK(inp);
	// Just the pointer is swapped under the lock, so a reader holding it sees the old record or
	// the new one, never a mix. The old record is freed after the unlock, when the block no longer
	// points at it.
	struct mbuf *old = inp->inp_options;
	inp->inp_options = saved;
	INP_WUNLOCK(inp);
	if (old != nullptr)
		m_freem(old);
	return 0;
}

// IP_OPTIONS: the option bytes as they go in the header.
int set_options(struct sockopt *sopt, struct inpcb *inp)
{
	// Two limits give two errors: 233 bytes is EMSGSIZE, 41 to 232 is EINVAL, and 40 passes.
	if (sopt->sopt_valsize > IP_SOCKOPTS_MAX)
		return EMSGSIZE;
	// More than a header can hold would make every header built from
	// them longer than 60 bytes.
	if (sopt->sopt_valsize > IP_OPTS_MAX)
		return EINVAL;
	// Waiting for memory is allowed just when a thread stands behind the request.
	int wait = sopt->sopt_td != nullptr;
	struct mbuf *m = m_get(wait ? M_WAITOK : M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return ENOBUFS;
	auto *rec = mtod(m, struct ip_optlist *);
	rec->ol_len = (uint16_t)sopt->sopt_valsize;
	rec->ol_srcroute = 0;
	int e = sooptcopyin(sopt, rec->ol_opts, sopt->sopt_valsize, sopt->sopt_valsize);
	if (e == 0)
		e = store_options(inp, rec, nullptr, wait);
	// This mbuf is scratch space for the record; store_options keeps a copy of its own, so it is
	// freed on success and failure alike.
	m_free(m);
	return e;
}

// IP_RETOPTS: a whole option record.
int set_retopts(struct sockopt *sopt, struct inpcb *inp)
{
	size_t size = sopt->sopt_valsize;
	if (size < 4 || size - 4 > IP_OPTS_MAX)
		return EINVAL;
	uint8_t buf[4 + IP_OPTS_MAX];
	if (int e = sooptcopyin(sopt, buf, size, size))
		return e;
	struct ip_optlist rec;
	memcpy(&rec.ol_len, buf, 2);
	memcpy(&rec.ol_srcroute, buf + 2, 2);
	// The length inside the record must fit what the caller passed. With 12 bytes given, a length
	// of 8 is taken and 9 is refused. As size is at most 44, this also holds the copy below to 40
	// bytes.
	if ((size_t)rec.ol_len + 4 > size)
		return EINVAL;
	memcpy(rec.ol_opts, buf + 4, rec.ol_len);
	return store_options(inp, &rec, nullptr, sopt->sopt_td != nullptr);
}

// Copies the record to the stack under the read lock and out to the caller after it, since the
// copy out may fault and sleep. With no options stored, the whole form answers four zero bytes and
// the plain form answers none.
int get_options(struct sockopt *sopt, struct inpcb *inp, bool whole)
{
	uint8_t buf[4 + IP_OPTLIST_MAX] = {};
	size_t n = whole ? 4 : 0;
	INP_RLOCK(inp);
	if (inp->inp_options != nullptr) {
		const auto *rec = mtod(inp->inp_options, const struct ip_optlist *);
		n = rec->ol_len + (whole ? 4u : 0u);
		memcpy(buf, whole ? (const uint8_t *)rec : rec->ol_opts, n);
	}
	INP_RUNLOCK(inp);
	return sooptcopyout(sopt, buf, n);
}

rtb_t *socket_rtb(struct inpcb *inp)
{
	return in_rtb_lookup(AF_INET, inp, 0, 0, 0);
}

// The route of one of our addresses (local next hop), or null.
rtentry_t *local_route(rtb_t *rtb, uint32_t addr)
{
	rtentry_t *rt = rtb != nullptr ? in_src_rtlookup(1, (const uint8_t *)&addr, 0, rtb, 1)
				       : nullptr;
	return rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_LOCAL ? rt
											  : nullptr;
}

bool is_local(rtb_t *rtb, uint32_t addr)
{
	return local_route(rtb, addr) != nullptr;
}

void set_mcast_if(struct inpcb *inp, uint32_t src, uint32_t ifl)
{
	INP_WLOCK(inp);
	inp->inp_mcast_src = src;
	inp->inp_ifindex = ifl;
	INP_WUNLOCK(inp);
}

// IP_MULTICAST_IF: one of our addresses picks its own interface and
// becomes the source; another address picks the interface its route
// leaves on.
int set_mcast_if_addr(struct sockopt *sopt, struct inpcb *inp)
{
	uint32_t addr;
	if (int e = sooptcopyin(sopt, &addr, 4, 4))
		return e;
	// Address 0 withdraws the choice: source and interface are both cleared.
	if (addr == 0) {
		set_mcast_if(inp, 0, 0);
		return 0;
	}
	rtb_t *rtb = socket_rtb(inp);
	if (rtentry_t *lrt = local_route(rtb, addr)) {
		// The units holding the address share its local next hop.
		auto *ln = (struct in_local_nh *)lrt->rt_nh;
		for (struct in_ifa_entry *e = ln->ln_list; e != nullptr; e = e->ie_next) {
			iff_t *iff = e->ie_ifa != nullptr ? e->ie_ifa->ifa_iff : nullptr;
			ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
			if (ifl_usable(ifl)) {
				set_mcast_if(inp, addr, ifl->ifl_index);
				return 0;
			}
		}
		// The address is ours but no unit holding it is up. This fails here and does not go on to
		// the route search below.
		return EADDRNOTAVAIL;
	}
	rtentry_t *rt = rtb != nullptr ? in_src_rtlookup(3, (const uint8_t *)&addr, 0, rtb, 1)
				       : nullptr;
	for (; rt != nullptr; rt = rt->rt_next) {
		// Routes without an interface are passed over. The first one that has an interface
		// decides, and if it is unsuitable the call fails without trying the rest.
		if (rt->rt_ifindex == 0)
			continue;
		if (rt->rt_type < 7 || rt->rt_type > 12)
			return EADDRNOTAVAIL;
		iff_t *iff = ip_ifl_family(rt->rt_ifindex);
		if (iff == nullptr || !ifl_usable(iff->iff_ifl))
			return EADDRNOTAVAIL;
		// The source stays 0 because the address given is not ours; it served only to find the
		// interface.
		set_mcast_if(inp, 0, rt->rt_ifindex);
		return 0;
	}
	return EADDRNOTAVAIL;
}

// IP_MULTICAST_IFL: an address and an interface index, both checked.
int set_mcast_if_index(struct sockopt *sopt, struct inpcb *inp)
{
	uint32_t v[2];
	if (sopt->sopt_valsize < sizeof v)
		return EINVAL;
	if (int e = sooptcopyin(sopt, v, sizeof v, sizeof v))
		return e;
	if (v[1] != 0) {
		iff_t *iff = ip_ifl_family(v[1]);
		if (iff == nullptr || !ifl_usable(iff->iff_ifl))
			return EADDRNOTAVAIL;
		// With an interface given, the address must be local in that interface's table, which may
		// differ from the socket's. Without one, the socket's own table is asked.
		if (v[0] != 0 && !is_local(rt_table_get(AF_INET, iff->iff_table_id), v[0]))
			return EADDRNOTAVAIL;
	} else if (v[0] != 0 && !is_local(socket_rtb(inp), v[0])) {
		return EADDRNOTAVAIL;
	}
	set_mcast_if(inp, v[0], v[1]);
	return 0;
}

int set_portrange(struct inpcb *inp, int v)
{
	uint32_t set;
	switch (v) {
	case 0:
		set = 0;
		break;
	case 1:
		set = INP_HIGHPORT;
		break;
	case 2:
		set = INP_LOWPORT;
		break;
	default:
		return EINVAL;
	}
	INP_WLOCK(inp);
	// Both bits are cleared before one is set, so going from 1 to 2 cannot leave the high and low
	// ranges selected together.
	inp->inp_flags = (inp->inp_flags & ~(INP_HIGHPORT | INP_LOWPORT)) | set;
	INP_WUNLOCK(inp);
	return 0;
}

// Options whose value is a 4-byte integer.
int set_int_opt(struct inpcb *inp, int name, int v)
{
	if (const flag_opt *f = flag_opt_of(name)) {
		INP_WLOCK(inp);
		uint32_t *w = flag_word(inp, *f);
		*w = v != 0 ? (*w | f->bit) : (*w & ~f->bit);
		INP_WUNLOCK(inp);
		return 0;
	}
	switch (name) {
	case IP_TTL:
		if (v == 0)
			return EINVAL;
		[[fallthrough]];
	case IP_TOS:
	case IP_MULTICAST_TTL:
		// The three fields are one byte wide, so the low 8 bits are kept. A multicast TTL whose
		// low byte is 0 is stored as 1.
		INP_WLOCK(inp);
		if (name == IP_TOS)
			inp->inp_ip_tos = (uint8_t)v;
		else if (name == IP_TTL)
			inp->inp_ip_ttl = (uint8_t)v;
		else
			inp->inp_ip_mttl = (uint8_t)v != 0 ? (uint8_t)v : 1;
		INP_WUNLOCK(inp);
		return 0;
	case IP_MULTICAST_LOOP:
		INP_WLOCK(inp);
		inp->inp_flags = v != 0 ? inp->inp_flags | INP_MCAST_LOOP
					: inp->inp_flags & ~INP_MCAST_LOOP;
		INP_WUNLOCK(inp);
		return 0;
	case IP_PORTRANGE:
		return set_portrange(inp, v);
	case IP_BOUND_IFL:
		INP_WLOCK(inp);
		// This is the field set_mcast_if writes too, so the later of the two options replaces the
		// earlier one's interface.
		inp->inp_ifindex = (uint32_t)v;
		INP_WUNLOCK(inp);
		return 0;
	case IP_RTBL_ID:
		if (v < 0)
			return EINVAL;
		INP_WLOCK(inp);
		inp->inp_rtb_id = (uint16_t)v;
		INP_WUNLOCK(inp);
		return 0;
	default:
		return ENOPROTOOPT;
	}
}

// Lets ip_set refuse an unknown name before it reads the caller's value. A new integer option
// needs a case here as well as in set_int_opt.
bool int_valued(int name)
{
	switch (name) {
	case IP_TOS:
	case IP_TTL:
	case IP_PORTRANGE:
	case IP_MULTICAST_TTL:
	case IP_MULTICAST_LOOP:
	case IP_BOUND_IFL:
	case IP_RTBL_ID:
		return true;
	default:
		return flag_opt_of(name) != nullptr;
	}
}

int ip_set(struct sockopt *sopt, struct inpcb *inp)
{
	int name = sopt->sopt_name;
	switch (name) {
	case IP_OPTIONS:
		return set_options(sopt, inp);
	case IP_RETOPTS:
		return set_retopts(sopt, inp);
	case IP_MULTICAST_IF:
		return set_mcast_if_addr(sopt, inp);
	case IP_MULTICAST_IFL:
		return set_mcast_if_index(sopt, inp);
	case IP_MULTICAST_VIF:
		return EOPNOTSUPP;
	case IP_ADD_MEMBERSHIP:
	case IP_DROP_MEMBERSHIP:
	case IP_ADD_MEMBERSHIP_IFL:
	case IP_DROP_MEMBERSHIP_IFL:
		return ip_setmoptions(sopt, inp, &inp->inp_moptions);
	default:
		if (!int_valued(name))
			return ENOPROTOOPT;
		int v;
		if (int e = copy_int(sopt, &v))
			return e;
		return set_int_opt(inp, name, v);
	}
}

// Runs under the read lock taken by ip_get, so it only fills v and leaves the copy out to its
// caller.
int get_int_opt(struct inpcb *inp, int name, int *v)
{
	if (const flag_opt *f = flag_opt_of(name)) {
		if (!f->gettable)
			return ENOPROTOOPT;
		*v = (*flag_word(inp, *f) & f->bit) != 0;
		return 0;
	}
	switch (name) {
	case IP_TOS:
		*v = inp->inp_ip_tos;
		return 0;
	case IP_TTL:
		*v = inp->inp_ip_ttl;
		return 0;
	case IP_PORTRANGE:
		*v = (inp->inp_flags & INP_HIGHPORT) ? 1 : (inp->inp_flags & INP_LOWPORT) ? 2 : 0;
		return 0;
	case IP_RTBL_ID:
		*v = (int)(inp->inp_rtb_id & 0xffff);
		return 0;
	default:
		return ENOPROTOOPT;
	}
}

int ip_get(struct sockopt *sopt, struct inpcb *inp)
{
	int name = sopt->sopt_name;
	switch (name) {
	case IP_OPTIONS:
		return get_options(sopt, inp, false);
	case IP_RETOPTS:
		return get_options(sopt, inp, true);
	case IP_MULTICAST_IF:
		// Answers the stored source, which is 0 when the interface was picked through a route;
		// IP_MULTICAST_IFL shows the index too.
		return sooptcopyout(sopt, &inp->inp_mcast_src, 4);
	case IP_MULTICAST_IFL: {
		uint32_t v[2] = {inp->inp_mcast_src, inp->inp_ifindex};
		return sooptcopyout(sopt, v, sizeof v);
	}
	// The multicast TTL and loop options answer one byte and IP_BOUND_IFL two, although a set of
	// each takes a 4-byte integer.
	case IP_MULTICAST_TTL: {
		uint8_t b = inp->inp_ip_mttl;
		return sooptcopyout(sopt, &b, 1);
	}
	case IP_MULTICAST_LOOP: {
		uint8_t b = (inp->inp_flags & INP_MCAST_LOOP) != 0;
		return sooptcopyout(sopt, &b, 1);
	}
	case IP_BOUND_IFL: {
		uint16_t b = (uint16_t)inp->inp_ifindex;
		return sooptcopyout(sopt, &b, 2);
	}
	case IP_ADD_MEMBERSHIP:
	case IP_DROP_MEMBERSHIP:
	case IP_ADD_MEMBERSHIP_IFL:
	case IP_DROP_MEMBERSHIP_IFL:
		return EOPNOTSUPP;
	default: {
		int v = 0;
		INP_RLOCK(inp);
		int e = get_int_opt(inp, name, &v);
		INP_RUNLOCK(inp);
		return e != 0 ? e : sooptcopyout(sopt, &v, sizeof v);
	}
	}
}

} // namespace

extern "C" int ip_ctloutput(struct socket *so, struct sockopt *sopt)
{
	auto *inp = (struct inpcb *)so->so_pcb;
	if (sopt->sopt_level != IPPROTO_IP || inp == nullptr)
		return EINVAL;
	if (sopt->sopt_dir == SOPT_SET)
		return ip_set(sopt, inp);
	if (sopt->sopt_dir == SOPT_GET)
		return ip_get(sopt, inp);
	// A direction that is neither set nor get succeeds without doing anything.
	return 0;
}
