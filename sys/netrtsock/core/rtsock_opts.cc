// The routing socket's options at level 17: listening, ifstate mode over a
// replication client, permissions, sequence numbers, subtypes and tracing.

#include "netrtsock/core/rtsock.h"

#include "netrtsock/replication/rtsock_ifstate.h"

#include "dev/qvthost/qvthost.h"
#include "net/if/if_iflist.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/route/rt_table.h"
#include "sys/mbuf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

extern "C" {
// Weak: with no definition linked in, the name's address is null. rts_setsubtypes tests it before
// the call and answers EOPNOTSUPP in that case.
int rts_wuzsetevents(routecb_t *rtcb, uint64_t subtypes) __attribute__((weak));
}

namespace {

constexpr uint64_t IDX_MASK = (1ULL << RTS_NLISTENERS) - 1;
// Indexes 36 and 37 are not available in ifstate mode: rts_setasyncflags answers EINVAL when
// either would be added.
constexpr uint64_t IFS_REFUSED = (1ULL << 36) | (1ULL << 37);

const char *curproc_name()
{
	struct thread *td = curthread;
	return (td != nullptr && td->td_proc != nullptr) ? td->td_proc->p_comm : "";
}

struct ifstate_client *client_of(routecb_t *rtcb)
{
	return (struct ifstate_client *)rtcb->rtcb_ifs_client;
}

uint64_t interests_of(uint64_t listen)
{
	uint64_t m = 0;
	rts_ifstate_interests_init((uint32_t)listen, (uint32_t)(listen >> 32), &m);
	return m;
}

// The privilege is a bit of the listen flags. That is why rts_setasyncflags drops it from the
// request and carries over the one already held: changing flags there neither grants nor loses it.
bool privileged(const routecb_t *rtcb)
{
	return (rtcb->rtcb_listen_flags & RTS_LISTEN_PRIV) != 0;
}

void reserve(struct socket *so, u_long snd, u_long rcv, const char *fmt, int id)
{
	// A refused reservation is logged and the mode change still goes through. fmt has to take a
	// string and two ints, in that order.
	int error = soreserve(so, snd, rcv);
	if (error != 0)
		kern_log(LOG_ERR, fmt, "rts_setasyncmode", id, error);
}

// Opens the client of an ifstate socket with the interests of `add`.
int open_client(routecb_t *rtcb, uint64_t types, uint32_t mode)
{
	char name[21];
	strlcpy(name, curproc_name(), sizeof(name));
	int error = rts_ifstate_client_open(&rtcb->rtcb_ifs_client, IFSTATE_CLIENT_USER_DAEMON,
					    types, (mode & 0x2) != 0, (mode & RTS_ASYNC_NEED_RESYNC) != 0,
					    0, (mode & 0x100) != 0, name, 65535);
	// Filters may have been installed before the socket had a client, so a new client is given
	// them here.
	if (error == 0 && rtcb->rtcb_obj_filters != nullptr)
		rts_ifstate_client_set_filters(client_of(rtcb));
	return error;
}

int add_interests(routecb_t *rtcb, uint64_t types)
{
	struct ifstate_client *cl = client_of(rtcb);
	// The wanted types are checked before anything is set, so a refusal leaves the client's
	// interests as they were. An inline type takes clients numbered up to 63: client 64 asking for
	// one gets EINVAL.
	for (int t = 0; t < 52; t++) {
		if (!((types >> t) & 1) || !ifs_type_inline(t) || cl->rts_ifcl_num <= 63)
			continue;
		kern_log(LOG_ERR,
			 "setsockopt failed: Client [%d] expressing interest in ifstate [%d] set for "
			 "max [%d] bit \n",
			 (int)cl->rts_ifcl_num, t, 63);
		return EINVAL;
	}
	rts_ifstate_set_interesting(cl, (uint32_t)types, (uint32_t)(types >> 32));
	return 0;
}

} // namespace

extern "C" {

int last_filter_install_duration;

// Replaces the listen bits of an ifstate socket and brings its client in line: add holds the bits
// to express, del the bits to withdraw. With the mode unchanged, going from 0x6 to 0xc gives add
// 0x8 and del 0x2. A changed mode expresses the whole wanted set again.
int rts_setasyncflags(routecb_t *rtcb, uint32_t low, uint32_t high, uint32_t mode)
{
	uint64_t cur = rtcb->rtcb_listen_flags;
	uint64_t want = ((uint64_t)high << 32 | low) & ~RTS_LISTEN_PRIV;
	bool in_ifs = (rtcb->rtcb_async_mode & RTS_ASYNC_IFSTATE) != 0;
	uint64_t add;
	if ((want | (cur & RTS_LISTEN_PRIV)) == cur && in_ifs) {
		if (mode == rtcb->rtcb_async_mode)
			return 0;
		add = want & IDX_MASK;
	} else if (mode == rtcb->rtcb_async_mode) {
		add = want & ~cur & IDX_MASK;
	} else {
		add = want & IDX_MASK;
	}
	if (add & IFS_REFUSED) {
		kern_log(LOG_ERR,
			 "setsockopt() failed (%s): Unsupported ifstate ROUTE_FLAGS flags=%#llx\n",
			 curproc_name(), (unsigned long long)want);
		return EINVAL;
	}
	// A resync admits next hops by the socket's listen bits (index 6 or
	// 39), so they are in place before the client is opened.
	rtcb->rtcb_listen_flags = want | (cur & RTS_LISTEN_PRIV);
	// While waiting for the resync the flags are just recorded, with no client opened.
	// rts_setasyncmode opens it from the recorded bits once RTS_ASYNC_NEED_RESYNC is set.
	if (!(mode & RTS_ASYNC_WAIT_TILL_RESYC)) {
		uint64_t types = interests_of(add);
		if (add != 0) {
			int error = client_of(rtcb) == nullptr ? open_client(rtcb, types, mode)
							       : add_interests(rtcb, types);
			if (error != 0) {
				// The flags were changed ahead of the open, so a failure has to put the former
				// ones back.
				rtcb->rtcb_listen_flags = cur;
				return error;
			}
		}
		uint64_t del = cur & ~want & IDX_MASK;
		if (del != 0 && client_of(rtcb) != nullptr) {
			if (del == (cur & IDX_MASK) && add == 0) {
				rts_ifstate_client_close(client_of(rtcb));
				rtcb->rtcb_ifs_client = nullptr;
			} else {
				// Several listen bits may lead to the same type, so types that a remaining bit
				// still needs are taken out of the set to withdraw. Without that, dropping one bit
				// could silence another.
				uint64_t t = interests_of(del) & ~interests_of(want & IDX_MASK);
				rts_ifstate_del_interesting(client_of(rtcb), (uint32_t)t,
							    (uint32_t)(t >> 32));
			}
		}
	}
	rtcb->rtcb_listen_flags = want | (cur & RTS_LISTEN_PRIV);
	return 0;
}

// Listen flags as the socket's mode takes them: classic listener nodes,
// or in ifstate mode the client's interests (the socket then has no
// nodes for rts_setflags to move).
int rts_setlistenflags(routecb_t *rtcb, uint64_t flags)
{
	if (rtcb->rtcb_async_mode & RTS_ASYNC_IFSTATE)
		return rts_setasyncflags(rtcb, (uint32_t)flags, (uint32_t)(flags >> 32),
					 rtcb->rtcb_async_mode);
	return rts_setflags(rtcb, (uint32_t)flags, (uint32_t)(flags >> 32));
}

// Moves a socket between classic listening (mode 0) and ifstate listening, carrying its listen
// bits across. The new mode is stored at the end, or put back when opening the client fails, so an
// error leaves the former mode in force.
int rts_setasyncmode(routecb_t *rtcb, uint32_t mode)
{
	uint32_t cur = rtcb->rtcb_async_mode;
	struct socket *so = rtcb->rtcb_socket;
	uint64_t listen = rtcb->rtcb_listen_flags;
	if (mode == cur)
		return 0;
	if (mode == 0) {
		rtcb->rtcb_async_mode = 0;
		if (client_of(rtcb) != nullptr) {
			rts_ifstate_client_close(client_of(rtcb));
			rtcb->rtcb_ifs_client = nullptr;
		}
		if (listen & IDX_MASK) {
			// The index bits are cleared first and the whole former mask then goes to
			// rts_setflags, so that classic listening is built up from a socket holding none of
			// them.
			rtcb->rtcb_listen_flags = listen & ~IDX_MASK;
			rts_setflags(rtcb, (uint32_t)listen, (uint32_t)(listen >> 32));
		}
		reserve(so, rts_sendspace, rts_recvspace,
			"%s decreasing the default buffer space failed for id %d error %d\n",
			rtcb->rtcb_vc_sender);
		so->so_options &= ~SO_RTS_ASYNC;
		return 0;
	}
	if (!(mode & RTS_ASYNC_IFSTATE)) {
		kern_log(LOG_ERR,
			 "setsockopt(ROUTE_ASYNC_MODE) failed (%s): RTS_ASYNC_IFSTATE must be set in "
			 "order for other flags to be set, flags = 0x%x\n",
			 curproc_name(), mode);
		return EINVAL;
	}
	// Flags recorded while waiting get their client when RTS_ASYNC_NEED_RESYNC arrives. Another
	// nonzero mode would not open one, so it is refused.
	if (!(mode & RTS_ASYNC_NEED_RESYNC) && (cur & RTS_ASYNC_WAIT_TILL_RESYC)) {
		kern_log(LOG_ERR,
			 "setsockopt(ROUTE_ASYNC_MODE) failed (%s): RTS_ASYNC_NEED_RESYNC must be the "
			 "first async mode set after RTS_ASYNC_WAIT_TILL_RESYC, flags = 0x%x\n",
			 curproc_name(), mode);
		return EINVAL;
	}
	// Asking for the resync ends the wait. If both bits stayed, rts_setasyncflags would skip
	// opening the client.
	if (mode & RTS_ASYNC_NEED_RESYNC)
		mode &= ~RTS_ASYNC_WAIT_TILL_RESYC;
	// Read before a client may be opened below. It stays null for one opened in this call, so the
	// "already active" message speaks of earlier clients.
	struct ifstate_client *cl = client_of(rtcb);
	if (cl != nullptr) {
		if ((mode ^ cur) & 0x2)
			rts_ifstate_client_suppress_del(cl, (mode & 0x2) != 0);
	} else if ((listen & IDX_MASK) &&
		   (!(cur & RTS_ASYNC_IFSTATE) ||
		    ((cur & RTS_ASYNC_WAIT_TILL_RESYC) && (mode & RTS_ASYNC_NEED_RESYNC)))) {
		bool classic = !(cur & RTS_ASYNC_IFSTATE);
		if (classic) {
			// Listener nodes go; the same mask becomes the interests.
			rts_setflags(rtcb, (uint32_t)(listen & ~IDX_MASK),
				     (uint32_t)((listen & ~IDX_MASK) >> 32));
			rtcb->rtcb_async_mode = mode;
		}
		// With the index bits out of the current flags, rts_setasyncflags finds all of them new
		// and none to withdraw: a former mask of 0x42 gives add 0x42 and del 0.
		rtcb->rtcb_listen_flags = listen & ~IDX_MASK;
		int error = rts_setasyncflags(rtcb, (uint32_t)listen, (uint32_t)(listen >> 32), mode);
		if (error != 0) {
			rtcb->rtcb_async_mode = cur;
			rtcb->rtcb_listen_flags = listen & ~IDX_MASK;
			if (classic)
				rts_setflags(rtcb, (uint32_t)listen, (uint32_t)(listen >> 32));
			return error;
		}
	}
	if ((mode ^ cur) & RTS_ASYNC_TRACE)
		kern_log(LOG_INFO,
			 "setsockopt(RTS_ASYNC_TRACE): Ifstate tracing option changed from %s to %s\n",
			 (cur & RTS_ASYNC_TRACE) ? "on" : "off", (mode & RTS_ASYNC_TRACE) ? "on" : "off");
	if (cl != nullptr && ((mode ^ cur) & RTS_ASYNC_NEED_RESYNC))
		kern_log(LOG_DEBUG, "setsockopt(RTS_ASYNC_NEED_RESYNC) ignored (%s): client already "
				    "active\n",
			 curproc_name());
	so->so_options |= SO_RTS_ASYNC;
	reserve(so, rts_ifstate_sendspace, rts_ifstate_recvspace,
		"%s: increasing the default buffer space failed for rtbid %d error %d\n",
		rtcb->rtcb_vc_sender);
	rtcb->rtcb_async_mode = mode;
	return 0;
}

int rts_setslavemode(routecb_t *rtcb, uint32_t v)
{
	// The low four bits must be 12, 13 or 15, and bit 0x40 may be added: 0x4c passes, 0x1c fails
	// for its bit 0x10. What passes is at most 0x4f, so the cast to a byte loses nothing.
	uint32_t low = v & 0xf;
	if ((v & ~0x4fu) != 0 || (low != 12 && low != 13 && low != 15))
		return EINVAL;
	rtcb->rtcb_slave_perms = (uint8_t)v;
	return 0;
}

int rts_setmastermode(routecb_t *rtcb, uint32_t v)
{
	if (v != 12 && v != 63)
		return EINVAL;
	rtcb->rtcb_master_perms = (uint8_t)v;
	return 0;
}

int rts_setlocalslavemode(routecb_t *rtcb, uint32_t v)
{
	if (v != 48 && v != 60)
		return EINVAL;
	rtcb->rtcb_local_perms = (uint8_t)v;
	return 0;
}

// Option 9's argument.
struct rts_subtype_arg {
	uint8_t st_index;
	uint8_t st_action;
	uint8_t st_reserved[2];
	uint64_t st_mask;
} __attribute__((packed, aligned(4)));
// Packing puts the mask at offset 4, right behind the four single bytes. With natural 8-byte
// alignment it would move to 8 and the size would grow to 16, while option 9's row in opt_table
// says 12.
static_assert(sizeof(struct rts_subtype_arg) == 12);

int rts_setsubtypes(routecb_t *rtcb, const struct rts_subtype_arg *arg)
{
	if (arg == nullptr)
		return EINVAL;
	if (rtcb->rtcb_async_mode & RTS_ASYNC_IFSTATE)
		return EOPNOTSUPP;
	struct rts_listener *n = rts_listener_of(rtcb, arg->st_index);
	if (n == nullptr) {
		kern_log(LOG_DEBUG,
			 "setsockopt() ROUTE_SUBTYPES failed: Not registered for type %d subtype "
			 "%#llx ignored\n",
			 (int)arg->st_index, (unsigned long long)arg->st_mask);
		return EINVAL;
	}
	if (arg->st_index == 36)
		return rts_wuzsetevents != nullptr ? rts_wuzsetevents(rtcb, arg->st_mask) : EOPNOTSUPP;
	// Action 1 adds and action 2 removes: from 0x5, adding 0x2 gives 0x7, and removing 0x4 from
	// that gives 0x3. Other actions change nothing and still return 0.
	if (arg->st_action == 1)
		n->rl_subtypes |= arg->st_mask;
	else if (arg->st_action == 2)
		n->rl_subtypes &= ~arg->st_mask;
	return 0;
}

int rts_getsubtypes(routecb_t *rtcb, struct rts_subtype_arg *arg)
{
	struct rts_listener *n = arg != nullptr ? rts_listener_of(rtcb, arg->st_index) : nullptr;
	if (n == nullptr)
		return EINVAL;
	arg->st_mask = n->rl_subtypes;
	return 0;
}

int rts_copyin_listen_flags_filter(struct sockopt *sopt, struct rts_listen_filter_arg *buf)
{
	return sooptcopyin(sopt, buf, sizeof(*buf), sizeof(*buf));
}

} // extern "C"

namespace {

int set_filters(routecb_t *rtcb, struct sockopt *sopt)
{
	auto *arg = (struct rts_listen_filter_arg *)malloc(sizeof(struct rts_listen_filter_arg),
							    M_TEMP, M_WAITOK);
	int error = rts_copyin_listen_flags_filter(sopt, arg);
	if (error == 0) {
		int t0 = ticks;
		error = rts_set_filter_flags_from(rtcb, arg, sopt->sopt_td == nullptr);
		last_filter_install_duration = ticks - t0;
	}
	free(arg, M_TEMP);
	return error;
}

int set_trace_notify(routecb_t *rtcb, uint32_t v)
{
	int error = rts_iftrace_register_for_notification(rtcb, v != 0);
	if (error != 0)
		return error;
	// Bit 0x1 is inverted: set means the notifications are off.
	if (v == 0)
		rtcb->rtcb_trace_flags = 1;
	else
		rtcb->rtcb_trace_flags &= ~0x1;
	return 0;
}

// The newest trace record is the one a reader is looking at; a user never
// names a record by its kernel address.
void lock_trace_record(uint32_t v)
{
	struct rts_ifstate_tracerec *last = nullptr;
	for (auto *r = rts_ifstate_tracerec_head.tl_first; r != nullptr; r = r->tr_next)
		last = r;
	// v is a yes or no here. Null is passed for 0, and also when the list has no records.
	rts_ifstate_tracerec_lock_record(v != 0 ? last : nullptr);
}

int set_trace_option(routecb_t *rtcb, int name, uint32_t v)
{
	switch (name) {
	case 12: return rts_ifstate_set_ifstate_trace_throttle_lim(v);
	case 13: return set_trace_notify(rtcb, v);
	case 14: rts_ifstate_tracerec_lock_chain((int)v); return 0;
	default: lock_trace_record(v); return 0;
	}
}

// v picks a bit and its new state: 0 and 1 clear and set bit 0x1, 2 and 3 do the same for bit 0x2.
// Larger values are ignored without an error.
void set_opt15(routecb_t *rtcb, uint32_t v)
{
	switch (v) {
	case 0: rtcb->rtcb_opt15_flags &= ~0x1u; break;
	case 1: rtcb->rtcb_opt15_flags |= 0x1u; break;
	case 2: rtcb->rtcb_opt15_flags &= ~0x2u; break;
	case 3: rtcb->rtcb_opt15_flags |= 0x2u; break;
	default: break;
	}
}

// Sizes of the two directions; 0 refuses the direction.
struct opt_row {
	uint8_t set, get;
};
// Indexed by option number, so row 0 fills the place of a number that is refused. Row 5's 99 bytes
// are the whole of rts_versions.
constexpr opt_row opt_table[18] = {
    {0, 0},  {8, 8},  {8, 0},   {4, 4}, {1, 1}, {0, 99}, {8, 8}, {4, 4}, {4, 0},
    {12, 12}, {240, 0}, {4, 0}, {4, 0}, {4, 0}, {4, 0}, {4, 4}, {4, 0}, {4, 0},
};

// rts_ctloutput copies a row's set size into this, so it has to be at least as large as any size
// routed through it. The filter argument takes its own path instead.
union opt_val {
	uint64_t u64;
	uint32_t u32;
	uint8_t u8;
	struct rts_subtype_arg sub;
	uint8_t bytes[16];
};

int opt_set(routecb_t *rtcb, struct sockopt *sopt, const opt_val &v)
{
	switch (sopt->sopt_name) {
	case 1: return rts_setlistenflags(rtcb, v.u64);
	case 2:
		if (rtcb->rtcb_proto == 0)
			return EPROTOTYPE;
		return rts_setifmulti(rtcb, v.bytes);
	// Stored one lower and read back one higher: setting 100 stores 99, and the get returns 100.
	case 3: rtcb->rtcb_seq = v.u32 - 1; return 0;
	case 4:
		// Sender 1 is the kernel's own: only the privileged may pick.
		if (!privileged(rtcb))
			return EPERM;
		rtcb->rtcb_sender_id = v.u8;
		return 0;
	case 6: rtcb->rtcb_echo_types = v.u64; return 0;
	case 7:
		// A client pins every deleted record it has not read.
		if (v.u32 != 0 && !privileged(rtcb))
			return EPERM;
		// Mode 0 gets this far without privilege, so an ordinary user can still leave ifstate
		// mode.
		return rts_setasyncmode(rtcb, v.u32);
	case 8: return rts_setslavemode(rtcb, v.u32);
	case 9: return rts_setsubtypes(rtcb, &v.sub);
	case 11: return rts_setmastermode(rtcb, v.u32);
	case 12:
	case 13:
	case 14:
	case 17:
		// The trace throttle, the one notification socket and the
		// trace locks are shared by every socket: an ordinary user
		// would take them from the daemon that traces.
		if (!privileged(rtcb))
			return EPERM;
		return set_trace_option(rtcb, sopt->sopt_name, v.u32);
	case 15: set_opt15(rtcb, v.u32); return 0;
	case 16: return rts_setlocalslavemode(rtcb, v.u32);
	default: return ENOPROTOOPT;
	}
}

int opt_get(routecb_t *rtcb, struct sockopt *sopt, uint32_t size)
{
	opt_val v{};
	const void *out = &v;
	switch (sopt->sopt_name) {
	case 1: v.u64 = rtcb->rtcb_listen_flags; break;
	case 3: v.u32 = rtcb->rtcb_seq + 1; break;
	case 4: v.u8 = rtcb->rtcb_sender_id; break;
	case 5: out = rts_versions; break;
	case 6: v.u64 = rtcb->rtcb_echo_types; break;
	case 7: v.u32 = rtcb->rtcb_async_mode; break;
	case 9: {
		int error = sooptcopyin(sopt, &v.sub, size, size);
		if (error == 0)
			error = rts_getsubtypes(rtcb, &v.sub);
		if (error != 0)
			return error;
		break;
	}
	case 15: {
		uint32_t f = rtcb->rtcb_opt15_flags;
		// The answer uses the numbers set_opt15 takes. Bit 0x1 has precedence: with both bits on,
		// the get says 1 and not 3.
		v.u32 = (f & 0x1) ? 1 : (f & 0x2) ? 3 : 0;
		break;
	}
	default: return ENOPROTOOPT;
	}
	return sooptcopyout(sopt, out, size);
}

} // namespace

extern "C" int rts_ctloutput(struct socket *so, struct sockopt *sopt)
{
	auto *rtcb = (routecb_t *)so->so_pcb;
	if (sopt->sopt_level != AF_ROUTE_RTS || rtcb == nullptr)
		return EINVAL;
	if (sopt->sopt_dir != SOPT_SET && sopt->sopt_dir != SOPT_GET)
		return 0;
	int name = sopt->sopt_name;
	opt_row row = name >= 1 && name <= 17 ? opt_table[name] : opt_row{0, 0};
	if (sopt->sopt_dir == SOPT_GET)
		return row.get != 0 ? opt_get(rtcb, sopt, row.get) : ENOPROTOOPT;
	if (row.set == 0)
		return ENOPROTOOPT;
	if (name == ROUTE_FILTERS)
		return set_filters(rtcb, sopt);
	opt_val v{};
	int error = sooptcopyin(sopt, &v, row.set, row.set);
	return error != 0 ? error : opt_set(rtcb, sopt, v);
}

// --- A socket's interface multicast list ------------------------------------------------
// Logical-interface indexes in ascending order over a chain of mbufs, 58
// to an mbuf; each listed index stands for one join of its family.

namespace {

constexpr uint32_t IFM_PER_MBUF = MLEN / sizeof(uint32_t);

struct ifmulti_place {
	struct mbuf *m;      // the mbuf the index is in or belongs in
	struct mbuf **link;  // the pointer to it
	uint32_t at;         // its position there
	bool found;
};

uint32_t *entries(struct mbuf *m)
{
	return mtod(m, uint32_t *);
}

uint32_t count_of(const struct mbuf *m)
{
	return (uint32_t)m->m_len / sizeof(uint32_t);
}

// The mbuf whose last entry is not below idx (else the last one), and
// the place inside it by bisection.
ifmulti_place find_place(routecb_t *rtcb, uint32_t idx)
{
	auto **link = (struct mbuf **)&rtcb->rtcb_ifmulti;
	// With mbufs {3, 7} and {12, 20}, index 9 passes the first, as 7 is below it, and gets
	// position 0 of the second; 25 gets position 2 there. Reading the last entry relies on no
	// listed mbuf being empty.
	while (*link != nullptr && (*link)->m_next != nullptr &&
	       entries(*link)[count_of(*link) - 1] < idx)
		link = &(*link)->m_next;
	ifmulti_place p = {*link, link, 0, false};
	if (p.m == nullptr)
		return p;
	uint32_t lo = 0, hi = count_of(p.m);
	while (lo < hi) {
		uint32_t mid = (lo + hi) / 2;
		if (entries(p.m)[mid] < idx)
			lo = mid + 1;
		else
			hi = mid;
	}
	p.at = lo;
	p.found = lo < count_of(p.m) && entries(p.m)[lo] == idx;
	return p;
}

void insert_at(struct mbuf *m, uint32_t at, uint32_t idx)
{
	uint32_t n = count_of(m);
	memmove(entries(m) + at + 1, entries(m) + at, (n - at) * sizeof(uint32_t));
	entries(m)[at] = idx;
	m->m_len += sizeof(uint32_t);
}

void remove_at(struct mbuf *m, uint32_t at)
{
	uint32_t n = count_of(m);
	memmove(entries(m) + at, entries(m) + at + 1, (n - at - 1) * sizeof(uint32_t));
	m->m_len -= sizeof(uint32_t);
}

bool full(const struct mbuf *m)
{
	return m != nullptr && count_of(m) == IFM_PER_MBUF;
}

// Whether listing at p needs a fresh mbuf: none yet, or a full one whose
// next has no room either.
bool needs_mbuf(const ifmulti_place &p)
{
	// This has to match the cases in which list_insert uses spare: a mismatch would leave it with
	// a null mbuf to link, or with one that nobody frees.
	return p.m == nullptr || (full(p.m) && (p.m->m_next == nullptr || full(p.m->m_next)));
}

// Lists idx at its place, linking spare in when it is needed.
void list_insert(routecb_t *rtcb, ifmulti_place p, uint32_t idx, struct mbuf *spare)
{
	if (p.m == nullptr) {
		rtcb->rtcb_ifmulti = spare;
		insert_at(spare, 0, idx);
		return;
	}
	if (!full(p.m)) {
		insert_at(p.m, p.at, idx);
		return;
	}
	struct mbuf *next = p.m->m_next;
	if (next == nullptr || full(next)) {
		spare->m_next = next;
		p.m->m_next = spare;
		next = spare;
	}
	// idx is above everything in the full mbuf. find_place stops like this on the last mbuf alone,
	// so next is the fresh one.
	if (p.at == IFM_PER_MBUF) {
		insert_at(next, 0, idx);
		return;
	}
	// The full mbuf's last entry moves on to make room.
	insert_at(next, 0, entries(p.m)[IFM_PER_MBUF - 1]);
	// Shortening the mbuf drops the entry just copied on and gives insert_at its room. The order
	// holds, since that entry was below all of next.
	p.m->m_len -= sizeof(uint32_t);
	insert_at(p.m, p.at, idx);
}

iff_t *family_of(uint8_t af, uint32_t idx)
{
	if (af < 1 || af >= IF_AF_MAX || iftable[af] == nullptr)
		return nullptr;
	return (iff_t *)itable32_lookup(iftable[af], idx);
}

// A replica acts only on families that ask for it.
bool acts_on(const iff_t *iff)
{
	return !IS_REPLICATED() || (iff->iff_flags & 0x60) != 0;
}

// Whatever can fail comes before the list is touched, so an error leaves it as it was. An index
// already listed returns 0 without a second join. So does a family that a replica does not act on,
// though that one stays unlisted.
int ifmulti_join(routecb_t *rtcb, rtb_t *rtb, iff_t *iff, uint32_t idx)
{
	if (iff == nullptr)
		return EADDRNOTAVAIL;
	if (!acts_on(iff))
		return 0;
	ifmulti_place p = find_place(rtcb, idx);
	if (p.found)
		return 0;
	struct mbuf *spare = nullptr;
	if (needs_mbuf(p)) {
		spare = m_get(M_NOWAIT, MT_DATA);
		if (spare == nullptr)
			return ENOMEM;
		spare->m_len = 0;
	}
	// A listed index holds a use, so it is not handed out again while
	// the socket names it.
	ifl_index_use_up(idx);
	if (int e = rtb->rtb_procs->rp_ifmulticast(rtb, iff, 1)) {
		ifl_index_use_down(idx);
		if (spare != nullptr)
			m_free(spare);
		return e;
	}
	list_insert(rtcb, p, idx, spare);
	return 0;
}

int ifmulti_leave(routecb_t *rtcb, rtb_t *rtb, iff_t *iff, uint32_t idx)
{
	ifmulti_place p = find_place(rtcb, idx);
	if (!p.found)
		return ENOENT;
	if (iff != nullptr && acts_on(iff)) {
		// A positive error keeps the index listed, so the leave can be tried again; a negative one
		// does not stop it.
		if (int e = rtb->rtb_procs->rp_ifmulticast(rtb, iff, 3); e > 0)
			return e;
	} else if (iff == nullptr) {
		// The family went while listed: its procedure cannot count the
		// leave, so the unit's count of multicast users loses the join
		// here. The unit keeps one count, of IPv4 joins: a socket of
		// family 28 has none to take off.
		ifl_t *ifl = iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], idx) : nullptr;
		if (ifl != nullptr && rtcb->rtcb_proto != 28 && ifl->ifl_mcast_users != 0)
			ifl->ifl_mcast_users--;
	}
	ifl_index_use_down(idx);
	remove_at(p.m, p.at);
	// An emptied mbuf has to go, as find_place reads the last entry of the mbufs it passes.
	if (p.m->m_len == 0) {
		*p.link = p.m->m_next;
		m_free(p.m);
	}
	return 0;
}

} // namespace

extern "C" {

int rts_setifmulti(routecb_t *rtcb, const void *arg)
{
	uint32_t idx;
	uint16_t op;
	// The fields are copied out, so arg needs no alignment: four bytes of index, then two of
	// operation, where 1 joins and 0 leaves.
	memcpy(&idx, arg, 4);
	memcpy(&op, (const uint8_t *)arg + 4, 2);
	rtb_t *rtb = rt_table_get(rtcb->rtcb_proto, 0);
	if (rtb == nullptr || rtb->rtb_procs == nullptr || rtb->rtb_procs->rp_ifmulticast == nullptr)
		return ENOPROTOOPT;
	if (idx == 0 || op > 1)
		return EINVAL;
	iff_t *iff = family_of(rtcb->rtcb_proto, idx);
	return op == 1 ? ifmulti_join(rtcb, rtb, iff, idx) : ifmulti_leave(rtcb, rtb, iff, idx);
}

// Takes the whole list down, with the head detached first. Each index gives back its use whether
// or not its family still exists. The leave is called where the family is there and acts, and its
// result is ignored.
void rts_delifmulti(routecb_t *rtcb)
{
	auto *m = (struct mbuf *)rtcb->rtcb_ifmulti;
	rtcb->rtcb_ifmulti = nullptr;
	while (m != nullptr) {
		for (uint32_t i = 0; i < count_of(m); i++) {
			uint32_t idx = entries(m)[i];
			iff_t *iff = family_of(rtcb->rtcb_proto, idx);
			if (iff != nullptr && acts_on(iff)) {
				rtb_t *rtb = rt_table_get(iff->iff_af, iff->iff_table_id == 0xffff
									   ? 0
									   : iff->iff_table_id);
				if (rtb != nullptr && rtb->rtb_procs != nullptr &&
				    rtb->rtb_procs->rp_ifmulticast != nullptr)
					rtb->rtb_procs->rp_ifmulticast(rtb, iff, 3);
			}
			ifl_index_use_down(idx);
		}
		struct mbuf *next = m->m_next;
		m_free(m);
		m = next;
	}
}

} // extern "C"
