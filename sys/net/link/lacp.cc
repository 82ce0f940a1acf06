// Link aggregation control (IEEE 802.3ad clause 43) for member links: the
// receive, selection, mux, periodic and transmit machines with their
// timers, LACPDU transmission, and the port state pushed down by the
// user-space daemon or the master routing engine.

#include "dev/qvthost/qvthost.h"
#include "net/link/if_agg.h"
#include "net/if/if_attach.h"
#include "net/link/if_ether.h"
#include "net/nexthop/rnh_request.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// The one system identity shared by the ports: actor_as_peer puts its address and priority into
// what each port sends and compares, and the sysctl handlers at the end change it.
struct lacp_system_vars lacp_system_vars;

const char *const cto_rcv_states[6] = {"INITIALIZE", "PORT_DISABLED", "EXPIRED",
				       "LACP_DISABLED", "DEFAULTED", "CURRENT"};
const char *const cto_mux_states[4] = {"DETACHED", "WAITING", "ATTACHED",
				       "COLLECTING_DISTRIBUTING"};
const char *const cto_xmit_states[4] = {"NO_PERIODIC", "FAST_PERIODIC", "SLOW_PERIODIC",
					"PERIODIC_TX"};

namespace {

// The times are in seconds and are multiplied by hz where a timer is started.
constexpr int Fast_Periodic_Time = 1;
constexpr int Slow_Periodic_Time = 30;
constexpr int Aggregate_Wait_Time = 2;
constexpr int Short_Timeout_Time = 3;
constexpr int Long_Timeout_Time = 90;

const uint8_t slow_mcast[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02};

bool replicated() { return IS_REPLICATED(); }

// The arguments are evaluated only when the port's debug flag is set, so they must not have side
// effects the code relies on.
#define TRACE(p, ...)                                                                   \
	do {                                                                            \
		if ((p)->ap_debug)                                                      \
			kern_log(LOG_DEBUG, __VA_ARGS__);                              \
	} while (0)

const char *name_of(const char *const *t, uint32_t n, uint32_t s)
{
	// A state outside the table prints as "?" instead of reading past its end; pushed state bytes
	// are stored without a range check.
	return s < n ? t[s] : "?";
}

// --- timers -------------------------------------------------------------------

void start_timer(struct callout_handle *h, uint8_t *running, timeout_t *fn, void *arg,
		 int ticks)
{
	// A pending callout is cancelled before the new one is armed, so a port has at most one of
	// each timer. The handlers clear the running flag on entry, because a callout that has fired
	// must not be cancelled.
	if (*running)
		untimeout(fn, arg, *h);
	*h = timeout(fn, arg, ticks);
	*running = 1;
}

void stop_timer(struct callout_handle *h, uint8_t *running, timeout_t *fn, void *arg)
{
	if (*running)
		untimeout(fn, arg, *h);
	*running = 0;
	*h = {};
}

int cw_seconds(const struct agg_port *p)
{
	// The actor's own timeout bit picks how long to wait for the partner: 3 seconds when it is
	// set, 90 when it is clear.
	return (p->ap_actor_oper_state & LACP_STATE_TIMEOUT) ? Short_Timeout_Time
							     : Long_Timeout_Time;
}

void start_cw(struct agg_port *p, int seconds)
{
	start_timer(&p->ap_cw_timer, &p->ap_cw_running, lacp_recv_expired_current_while_timer, p,
		    hz * seconds);
	// Arming the timer also reloads ap_replay from the capability page when there is one. Code
	// that wants its own value in ap_replay has to store it after this call.
	if (qvt_cap_p != nullptr)
		p->ap_replay = qvt_cap_p[QVT_CAP_IS_REP0];
}

void stop_cw(struct agg_port *p)
{
	stop_timer(&p->ap_cw_timer, &p->ap_cw_running, lacp_recv_expired_current_while_timer, p);
}

void start_per(struct agg_port *p, int ticks)
{
	start_timer(&p->ap_per_timer, &p->ap_per_running, process_timer_expired, p, ticks);
}

void stop_per(struct agg_port *p)
{
	stop_timer(&p->ap_per_timer, &p->ap_per_running, process_timer_expired, p);
}

void stop_ww(struct agg_port *p)
{
	stop_timer(&p->ap_ww_timer, &p->ap_ww_running, process_wait_while_timer_expired, p);
}

// --- shared steps -------------------------------------------------------------

void set_selected(struct agg_port *p, uint32_t sel)
{
	struct agg_ext *agg = p->ap_agg;
	// ae_selected counts the ports in SELECTED, so it moves only when that state is entered or
	// left; setting the same value twice changes nothing. Writing ap_selected directly skips the
	// count.
	if (p->ap_selected == LACP_SELECTED && sel != LACP_SELECTED && agg->ae_selected > 0)
		agg->ae_selected--;
	else if (p->ap_selected != LACP_SELECTED && sel == LACP_SELECTED)
		agg->ae_selected++;
	p->ap_selected = sel;
}

// The leaving of SELECTED or STANDBY for UNSELECTED lowers the count.
void unselect(struct agg_port *p) { set_selected(p, LACP_UNSELECTED); }

// Protocol fields are big-endian: bytes 0x80 0x01 give 0x8001.
uint16_t be16(const uint8_t *b) { return (uint16_t)(b[0] << 8 | b[1]); }

void put16(uint8_t *b, uint16_t v)
{
	b[0] = (uint8_t)(v >> 8);
	b[1] = (uint8_t)v;
}

struct lacp_peer peer_of(const uint8_t *tlv)
{
	// Both the actor and the partner TLV values have this layout: priority at 0, system address at
	// 2, key at 8, port priority at 10, port at 12 and the state octet at 14. put_peer writes the
	// same offsets.
	struct lacp_peer r = {};
	r.lp_sys_pri = be16(tlv);
	memcpy(r.lp_sys, tlv + 2, 6);
	r.lp_key = be16(tlv + 8);
	r.lp_port_pri = be16(tlv + 10);
	r.lp_port = be16(tlv + 12);
	r.lp_state = tlv[14];
	return r;
}

struct lacp_peer actor_as_peer(const struct agg_port *p)
{
	// Gives the port's own side in the form of a peer, so it can be compared with what the partner
	// echoes and written out by put_peer.
	struct lacp_peer r = {};
	memcpy(r.lp_sys, lacp_system_vars.ls_mac, 6);
	r.lp_sys_pri = lacp_system_vars.ls_sys_pri;
	r.lp_key = p->ap_actor_oper_key;
	r.lp_port = p->ap_actor_port;
	r.lp_port_pri = p->ap_actor_port_pri;
	r.lp_state = p->ap_actor_oper_state;
	return r;
}

// Port, priority, system, system priority, key and the state bits in mask.
bool same_peer(const struct lacp_peer &a, const struct lacp_peer &b, uint8_t mask)
{
	return a.lp_port == b.lp_port && a.lp_port_pri == b.lp_port_pri &&
	       memcmp(a.lp_sys, b.lp_sys, 6) == 0 && a.lp_sys_pri == b.lp_sys_pri &&
	       a.lp_key == b.lp_key && ((a.lp_state ^ b.lp_state) & mask) == 0;
}

} // namespace

extern "C" void record_default(struct agg_port *p)
{
	// The whole peer record is replaced, state bits included, so whatever the last PDU taught
	// about the partner is gone after this.
	p->ap_partner_oper = p->ap_partner_admin;
	p->ap_actor_oper_state |= LACP_STATE_DEFAULTED;
}


extern "C" void record_pdu(struct agg_port *p, const struct lacpdu *pdu)
{
	struct lacp_peer actor = peer_of(pdu->lu_actor);
	// The partner TLV holds what the other end believes about this port, so it is compared with
	// the port's own values and not with the stored partner.
	struct lacp_peer mine = peer_of(pdu->lu_partner);
	// A transition is counted against the partner's state before this PDU.
	bool was_sync = p->ap_partner_oper.lp_state & LACP_STATE_SYNC;
	p->ap_partner_oper = actor;
	p->ap_actor_oper_state &= (uint8_t)~LACP_STATE_DEFAULTED;
	// Of the state octet only the aggregation bit takes part in the match; a partner that lags
	// behind on sync or timeout still counts as matched.
	bool matched = same_peer(mine, actor_as_peer(p), LACP_STATE_AGGREGATION);
	if (!matched)
		p->ap_partner_mismatch++;
	uint8_t as = actor.lp_state;
	// The partner is in sync when it says so and either echoes this port correctly or is an
	// individual link, for which the echo does not matter.
	bool insync = (matched && (as & LACP_STATE_SYNC)) ||
		      (!(as & LACP_STATE_AGGREGATION) && (as & LACP_STATE_SYNC));
	// LACP must be kept alive by someone: either the partner is active, or this port is active and
	// the partner has noticed that.
	bool active = (as & LACP_STATE_ACTIVITY) ||
		      ((p->ap_actor_oper_state & LACP_STATE_ACTIVITY) &&
		       (mine.lp_state & LACP_STATE_ACTIVITY));
	if (insync && active) {
		// Only the step from out of sync to in sync is counted, so repeated PDUs from a steady
		// partner leave the counter alone.
		if (!was_sync)
			p->ap_partner_sync_trans++;
		p->ap_partner_oper.lp_state |= LACP_STATE_SYNC;
	} else {
		// The partner may have sent the sync bit, but the stored copy drops it unless both tests
		// held. The mux machine reads the stored copy, so this is what keeps the link from
		// carrying traffic.
		p->ap_partner_oper.lp_state &= (uint8_t)~LACP_STATE_SYNC;
	}
}


extern "C" void update_selected(struct agg_port *p, const struct lacpdu *pdu)
{
	// The PDU is compared with the partner stored so far, so this must run before record_pdu
	// overwrites it. A periodic refresh with the same values returns here and keeps the selection.
	if (same_peer(peer_of(pdu->lu_actor), p->ap_partner_oper, LACP_STATE_AGGREGATION))
		return;
	// The link loses its selection because a different partner may not fit the aggregate. The mux
	// machine then takes it down and lacp_selection_logic has to choose it anew.
	unselect(p);
	p->ap_sel_changes++;
	ifd_change(p->ap_ifd, 1);
}


extern "C" void update_default_selected(struct agg_port *p)
{
	// Compares against the partner last heard, so it must run before record_default replaces that
	// record with the administrative one.
	if (same_peer(p->ap_partner_admin, p->ap_partner_oper, LACP_STATE_AGGREGATION))
		p->ap_partner_oper.lp_state |= LACP_STATE_SYNC;
	else
		unselect(p);
}


extern "C" void update_ntt(struct agg_port *p, const struct lacpdu *pdu)
{
	// If the partner's picture of this port is out of date, a PDU is requested to correct it. The
	// mask 0x07 takes in the activity, timeout and aggregation bits of the 802.3ad state octet.
	if (!same_peer(peer_of(pdu->lu_partner), actor_as_peer(p), 0x07))
		p->ap_ntt = 1;
}

namespace {

// Non-zero when the aggregator already names this port's partner.
} // namespace

extern "C" int record_pdu_agg(struct agg_port *p)
{
	struct agg_aggregator *ag = &p->ap_agg->ae_aggregator;
	const struct lacp_peer &po = p->ap_partner_oper;
	// Returns 1 when nothing changed. Otherwise the partner is copied into the aggregator and 0
	// returned, which callers take as the cue to send an ifd change.
	if (memcmp(ag->ag_partner_sys, po.lp_sys, 6) == 0 && ag->ag_partner_sys_pri == po.lp_sys_pri &&
	    ag->ag_partner_key == po.lp_key)
		return 1;
	memcpy(ag->ag_partner_sys, po.lp_sys, 6);
	ag->ag_partner_sys_pri = po.lp_sys_pri;
	ag->ag_partner_key = po.lp_key;
	return 0;
}

namespace {

void announce_agg(struct agg_port *p, const char *state)
{
	// The order of the tests matters, since record_pdu_agg also writes. With a port still
	// selected, a defaulted or disabled one must not replace the partner the aggregate is using.
	if (p->ap_agg->ae_selected == 0 && record_pdu_agg(p) == 0) {
		ifd_change(p->ap_agg->ae_ifd, 1);
		TRACE(p, "%s: ifd change message sent from %s state\n", p->ap_name, state);
	}
}

} // namespace

extern "C" void record_admin_default(struct agg_port *p)
{
	p->ap_actor_admin_key = p->ap_admin_key;
	p->ap_actor_oper_key = p->ap_admin_key;
	// In the 802.3ad state octet 0x44 is aggregation plus defaulted; the partner's 0x46 below adds
	// the short timeout.
	p->ap_actor_admin_state = 0x44;
	p->ap_actor_oper_state |= LACP_STATE_AGGREGATION;
	struct lacp_peer &pa = p->ap_partner_admin;
	pa = {};
	pa.lp_sys_pri = 1;
	pa.lp_key = p->ap_admin_key;
	// The assumed partner takes this port's number, so ap_actor_port must be set before the call,
	// as lacp_state_init_userspace does.
	pa.lp_port = p->ap_actor_port;
	pa.lp_port_pri = 1;
	pa.lp_state = 0x46;
}


extern "C" void record_admin_default_agg(struct agg_ext *agg)
{
	struct agg_aggregator *ag = &agg->ae_aggregator;
	ag->ag_flag = 1;
	ag->ag_key1 = ag->ag_key2 = agg->ae_admin_key;
	ag->ag_partner_key = agg->ae_admin_key;
	memset(ag->ag_partner_sys, 0, 6);
	ag->ag_partner_sys_pri = 1;
}


extern "C" void init_protocol_vars(struct agg_port *p)
{
	p->ap_ntt = 0;
	p->ap_port_enabled = 0;
	p->ap_begin = 0;
	p->ap_lacp_enabled = 0;
	// Set directly, without lowering ae_selected. A port that is still SELECTED has to go through
	// unselect before it is initialised again.
	p->ap_selected = LACP_UNSELECTED;
}

namespace {

void set_bit(uint8_t *s, uint8_t bit, bool on)
{
	*s = on ? (uint8_t)(*s | bit) : (uint8_t)(*s & ~bit);
}

} // namespace

extern "C" void update_operational_mode(struct agg_port *p, uint16_t mode)
{
	// Any other mode, LACP_MODE_DISABLED included, leaves the activity bits as they were; turning
	// the protocol off is the work of update_lacp_enabled.
	if (mode != LACP_MODE_ACTIVE && mode != LACP_MODE_PASSIVE)
		return;
	set_bit(&p->ap_actor_admin_state, LACP_STATE_ACTIVITY, mode == LACP_MODE_ACTIVE);
	set_bit(&p->ap_actor_oper_state, LACP_STATE_ACTIVITY, mode == LACP_MODE_ACTIVE);
}


extern "C" bool update_operational_timer(struct agg_port *p, uint16_t rate)
{
	if (rate != LACP_RATE_FAST && rate != LACP_RATE_SLOW)
		return false;
	bool was_short = p->ap_actor_oper_state & LACP_STATE_TIMEOUT;
	set_bit(&p->ap_actor_admin_state, LACP_STATE_TIMEOUT, rate == LACP_RATE_FAST);
	set_bit(&p->ap_actor_oper_state, LACP_STATE_TIMEOUT, rate == LACP_RATE_FAST);
	// True only for a change from fast to slow. The running timer was then armed for 3 seconds and
	// would expire before a partner on the slow rate sends again.
	return was_short && rate == LACP_RATE_SLOW;
}


extern "C" void update_lacp_enabled(struct agg_port *p, uint16_t mode)
{
	p->ap_lacp_enabled = mode != LACP_MODE_DISABLED;
}


extern "C" void update_port_enabled(struct agg_port *p)
{
	// A port without a device, or with either of the two low device flags set, is disabled.
	p->ap_port_enabled = p->ap_ifd != nullptr && (p->ap_ifd->ifd_flags & 0x3) == 0;
	if (!p->ap_port_enabled && p->ap_selected != LACP_UNSELECTED)
		unselect(p);
	TRACE(p, "%s: begin %d, lacp %d, port %d,actor state 0x%x, partner state 0x%x\n",
	      p->ap_name, p->ap_begin, p->ap_lacp_enabled, (int)p->ap_port_enabled,
	      p->ap_actor_oper_state, p->ap_partner_oper.lp_state);
}

namespace {

// --- receive machine ------------------------------------------------------------

} // namespace

extern "C" void process_initialize_state(struct agg_port *p)
{
	// The timer is stopped first, so it cannot fire into a port that is being reset.
	stop_cw(p);
	unselect(p);
	record_default(p);
	p->ap_actor_oper_state &= (uint8_t)~LACP_STATE_EXPIRED;
}


extern "C" void process_port_disabled_state(struct agg_port *p)
{
	stop_cw(p);
	// The partner's sync bit is dropped but the rest of its record stays.
	p->ap_partner_oper.lp_state &= (uint8_t)~LACP_STATE_SYNC;
	p->ap_actor_oper_state |= LACP_STATE_AGGREGATION;
}


extern "C" void process_expired_state(struct agg_port *p)
{
	// Clearing sync makes the mux machine leave COLLECTING_DISTRIBUTING in the same run. Setting
	// the partner's timeout bit makes the periodic machine send at the fast rate, to get an answer
	// within the 3 seconds armed here.
	p->ap_partner_oper.lp_state &= (uint8_t)~LACP_STATE_SYNC;
	p->ap_partner_oper.lp_state |= LACP_STATE_TIMEOUT;
	start_cw(p, Short_Timeout_Time);
	p->ap_actor_oper_state |= LACP_STATE_EXPIRED;
}


extern "C" void process_lacp_disabled_state(struct agg_port *p)
{
	unselect(p);
	// The defaults are recorded before announce_agg, which copies the partner from this port into
	// the aggregator.
	record_default(p);
	announce_agg(p, "LACP_DISABLED");
	p->ap_partner_oper.lp_state &= (uint8_t)~LACP_STATE_AGGREGATION;
	p->ap_actor_oper_state &= (uint8_t)~LACP_STATE_EXPIRED;
}


extern "C" void process_defaulted_state(struct agg_port *p)
{
	// The three steps depend on their order: compare with the old partner, replace it by the
	// default, then announce the default if no port is selected.
	update_default_selected(p);
	record_default(p);
	p->ap_actor_oper_state &= (uint8_t)~LACP_STATE_EXPIRED;
	announce_agg(p, "DEFAULTED");
}


extern "C" void process_current_state(struct agg_port *p, const struct lacpdu *pdu)
{
	stop_cw(p);
	if (pdu != nullptr) {
		// update_selected needs the old partner record, so record_pdu comes after it. pdu is NULL
		// when the state is entered without a frame, and then only the timer is renewed.
		update_selected(p, pdu);
		update_ntt(p, pdu);
		record_pdu(p, pdu);
	}
	// Every accepted PDU lands here and pushes the deadline out again: on the slow rate, PDUs 30
	// seconds apart keep the 90-second timer from firing.
	start_cw(p, cw_seconds(p));
	p->ap_actor_oper_state &= (uint8_t)~LACP_STATE_EXPIRED;
}


extern "C" void process_recv_states(struct agg_port *p, const struct lacpdu *pdu)
{
	switch (p->ap_rx_state) {
	case LACP_RX_INITIALIZE: process_initialize_state(p); break;
	case LACP_RX_PORT_DISABLED: process_port_disabled_state(p); break;
	case LACP_RX_EXPIRED: process_expired_state(p); break;
	case LACP_RX_LACP_DISABLED: process_lacp_disabled_state(p); break;
	case LACP_RX_DEFAULTED: process_defaulted_state(p); break;
	case LACP_RX_CURRENT: process_current_state(p, pdu); break;
	}
}

namespace {

uint32_t recv_next(struct agg_port *p, bool *known)
{
	uint32_t s = p->ap_rx_state;
	bool pe = p->ap_port_enabled != 0, pdu = p->ap_pdu_rx != 0;
	*known = true;
	// The begin flag overrides the current state, whatever it is.
	if (p->ap_begin)
		return LACP_RX_INITIALIZE;
	switch (s) {
	case LACP_RX_INITIALIZE:
		return LACP_RX_PORT_DISABLED;
	case LACP_RX_PORT_DISABLED:
		if (!pe)
			return s;
		return p->ap_lacp_enabled ? LACP_RX_EXPIRED : LACP_RX_LACP_DISABLED;
	case LACP_RX_EXPIRED:
		// Loss of the port is tested before a PDU or an expiry in each state, so a frame handled
		// as the link goes down cannot bring the port to CURRENT.
		if (!pe)
			return LACP_RX_PORT_DISABLED;
		// A PDU wins over an expired timer, so a partner that answers at the last moment is not
		// defaulted.
		if (pdu)
			return LACP_RX_CURRENT;
		return p->ap_cw_expired ? (uint32_t)LACP_RX_DEFAULTED : s;
	case LACP_RX_LACP_DISABLED:
		if (!pe)
			return LACP_RX_PORT_DISABLED;
		return p->ap_lacp_enabled ? (uint32_t)LACP_RX_EXPIRED : s;
	case LACP_RX_DEFAULTED:
		if (!pe)
			return LACP_RX_PORT_DISABLED;
		return pdu ? (uint32_t)LACP_RX_CURRENT : s;
	case LACP_RX_CURRENT:
		if (!pe)
			return LACP_RX_PORT_DISABLED;
		if (p->ap_cw_expired)
			return LACP_RX_EXPIRED;
		// The rate was changed from fast to slow, so the short timer is replaced by a 90-second
		// one without leaving the state.
		if (p->ap_partner_to_long)
			start_cw(p, Long_Timeout_Time);
		return s;
	}
	*known = false;
	return s;
}

} // namespace

extern "C" void lacp_recv_state_init(struct agg_port *p)
{
	// The INITIALIZE actions are run by hand, because the machine runs a state's actions on a
	// change of state. The call after it then moves the port on to PORT_DISABLED.
	p->ap_rx_state = LACP_RX_INITIALIZE;
	process_initialize_state(p);
	lacp_receive_machine(p, nullptr);
}

namespace {

// --- mux machine ----------------------------------------------------------------

} // namespace

extern "C" void disable_collecting_distributing(struct agg_port *p)
{
	uint8_t bits = LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING;
	// The old bits are remembered so that an ifd change is sent only when the link really stops
	// carrying traffic, not on each pass through DETACHED.
	bool was = p->ap_actor_oper_state & bits;
	p->ap_actor_oper_state &= (uint8_t)~bits;
	TRACE(p, "%s: port lacp collecting distributing disabled\n", p->ap_name);
	if (was)
		ifd_change(p->ap_ifd, 1);
}


extern "C" void enable_collecting_distributing(struct agg_port *p)
{
	uint8_t bits = LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING;
	// Tests for both bits, so a port that had only one of them still reports the change.
	bool both = (p->ap_actor_oper_state & bits) == bits;
	p->ap_actor_oper_state |= bits;
	TRACE(p, "%s: port lacp collecting distributing enabled\n", p->ap_name);
	if (!both)
		ifd_change(p->ap_ifd, 1);
}


extern "C" void process_detached_state(struct agg_port *p)
{
	stop_ww(p);
	p->ap_actor_oper_state &= (uint8_t)~LACP_STATE_SYNC;
	disable_collecting_distributing(p);
	p->ap_ntt = 1;
	// Only a port that has lost its selection becomes ready here. lacp_selection_logic needs
	// ap_ready, so this is what opens the port to being selected again.
	if (p->ap_selected == LACP_UNSELECTED)
		p->ap_ready = 1;
}


extern "C" void process_waiting_state(struct agg_port *p)
{
	// The port waits 2 seconds before it attaches, which gives other links of the aggregate time
	// to join; process_wait_while_timer_expired moves it on.
	start_timer(&p->ap_ww_timer, &p->ap_ww_running, process_wait_while_timer_expired, p,
		    hz * Aggregate_Wait_Time);
	TRACE(p, "%s: lacp wait while timer armed current state %s\n", p->ap_name,
	      name_of(cto_mux_states, 4, p->ap_mux_state));
}


extern "C" void process_attached_state(struct agg_port *p)
{
	p->ap_attached = 1;
	// Counted before the bit is set, so coming back from COLLECTING_DISTRIBUTING, where sync is
	// already on, adds nothing.
	if (!(p->ap_actor_oper_state & LACP_STATE_SYNC))
		p->ap_actor_sync_trans++;
	p->ap_actor_oper_state |= LACP_STATE_SYNC;
	// Only COLLECTING is cleared here. A port coming from COLLECTING_DISTRIBUTING still has
	// DISTRIBUTING set, so the call below sees it and sends the ifd change.
	p->ap_actor_oper_state &= (uint8_t)~LACP_STATE_COLLECTING;
	disable_collecting_distributing(p);
	p->ap_ntt = 1;
	// Closes selection for this port until it has been through DETACHED without a selection.
	p->ap_ready = 0;
}


extern "C" void process_collecting_distributing_state(struct agg_port *p)
{
	enable_collecting_distributing(p);
	p->ap_ntt = 1;
}


extern "C" void process_mux_states(struct agg_port *p)
{
	switch (p->ap_mux_state) {
	case LACP_MUX_DETACHED: process_detached_state(p); break;
	case LACP_MUX_WAITING: process_waiting_state(p); break;
	case LACP_MUX_ATTACHED: process_attached_state(p); break;
	case LACP_MUX_COLL_DIST: process_collecting_distributing_state(p); break;
	}
}

namespace {

uint32_t mux_next(struct agg_port *p, bool *known)
{
	bool off = p->ap_begin || !p->ap_port_enabled;
	bool psync = p->ap_partner_oper.lp_state & LACP_STATE_SYNC;
	uint32_t s = p->ap_mux_state;
	*known = true;
	switch (s) {
	case LACP_MUX_DETACHED:
		return !off && p->ap_selected == LACP_SELECTED ? (uint32_t)LACP_MUX_WAITING : s;
	case LACP_MUX_WAITING:
		if (off)
			return LACP_MUX_DETACHED;
		// Apart from losing the port, the expiry flag is the only way out of WAITING. A selection
		// lost during the wait is noticed when the timer fires, and the port then goes back to
		// DETACHED.
		if (p->ap_ww_expired) {
			if (p->ap_selected == LACP_SELECTED)
				return LACP_MUX_ATTACHED;
			if (p->ap_selected == LACP_UNSELECTED)
				return LACP_MUX_DETACHED;
		}
		return s;
	case LACP_MUX_ATTACHED:
		if (off || p->ap_selected == LACP_UNSELECTED)
			return LACP_MUX_DETACHED;
		return p->ap_selected == LACP_SELECTED && psync ? (uint32_t)LACP_MUX_COLL_DIST : s;
	case LACP_MUX_COLL_DIST:
		if (off)
			return LACP_MUX_DETACHED;
		// A port that lost its selection goes down in two runs of the machine: to ATTACHED first,
		// which stops the traffic, and to DETACHED on the next run. A partner that only lost sync
		// stays in ATTACHED and can return.
		return p->ap_selected == LACP_UNSELECTED || !psync ? (uint32_t)LACP_MUX_ATTACHED : s;
	}
	*known = false;
	return s;
}

} // namespace

extern "C" void lacp_mux_state_init(struct agg_port *p)
{
	process_detached_state(p);
	// process_detached_state asks for a PDU; the request is dropped here, since a port being set
	// up has nothing to report yet.
	p->ap_ntt = 0;
}

namespace {

// --- periodic machine -------------------------------------------------------------

bool partner_short(const struct agg_port *p)
{
	return p->ap_partner_oper.lp_state & LACP_STATE_TIMEOUT;
}

} // namespace

extern "C" void process_no_periodic_state(struct agg_port *p) { stop_per(p); }

void process_fast_periodic_state(struct agg_port *p)
{
	if (replicated()) {
		// On a replicated system the timer runs ten times as fast, with hz at 1000 every 100 ticks
		// instead of 1000.
		start_per(p, hz * Fast_Periodic_Time / 10);
		return;
	}
	start_per(p, hz * Fast_Periodic_Time);
	p->ap_periodic_time = Fast_Periodic_Time;
	p->ap_periodic_running = 1;
}


extern "C" void process_slow_periodic_state(struct agg_port *p)
{
	start_per(p, hz * Slow_Periodic_Time);
	p->ap_periodic_time = Slow_Periodic_Time;
}


extern "C" void process_periodic_tx_state(struct agg_port *p, int xmit)
{
	// No timer runs in PERIODIC_TX. The next step of the machine enters FAST or SLOW and arms a
	// new one.
	stop_per(p);
	TRACE(p, "%s: %s: need to transmit lacpdu\n", p->ap_name, "process_periodic_tx_state");
	// Only process_timer_expired passes a non-zero xmit. In a run of all machines it is 0, and
	// lacp_xmit_machine sends at the end if a PDU was asked for, so one event does not send twice.
	if (xmit) {
		lacp_xmit_pdu(p);
		p->ap_ntt = 0;
	}
}


extern "C" void process_periodic_transmission_states(struct agg_port *p, int xmit)
{
	switch (p->ap_per_state) {
	case LACP_PER_NO_PERIODIC: process_no_periodic_state(p); break;
	case LACP_PER_FAST: process_fast_periodic_state(p); break;
	case LACP_PER_SLOW: process_slow_periodic_state(p); break;
	case LACP_PER_TX: process_periodic_tx_state(p, xmit); break;
	}
}

namespace {

uint32_t per_next(struct agg_port *p, bool *known)
{
	bool active = (p->ap_actor_oper_state & LACP_STATE_ACTIVITY) ||
		      (p->ap_partner_oper.lp_state & LACP_STATE_ACTIVITY);
	// Nothing is sent periodically when both ends are passive; one active end is enough.
	bool off = p->ap_begin || !p->ap_lacp_enabled || !p->ap_port_enabled || !active;
	uint32_t s = p->ap_per_state;
	*known = true;
	switch (s) {
	case LACP_PER_NO_PERIODIC:
		return off ? s : (uint32_t)LACP_PER_FAST;
	case LACP_PER_FAST:
		if (off)
			return LACP_PER_NO_PERIODIC;
		// The partner's timeout bit sets the sending rate, not the actor's own, since it is the
		// partner that would time out.
		if (!partner_short(p))
			return LACP_PER_SLOW;
		return p->ap_per_expired ? (uint32_t)LACP_PER_TX : s;
	case LACP_PER_SLOW:
		if (off)
			return LACP_PER_NO_PERIODIC;
		// A partner that switches to the short timeout does not have to wait out the rest of the
		// 30 seconds.
		return partner_short(p) || p->ap_per_expired ? (uint32_t)LACP_PER_TX : s;
	case LACP_PER_TX:
		if (off)
			return LACP_PER_NO_PERIODIC;
		return partner_short(p) ? LACP_PER_FAST : LACP_PER_SLOW;
	}
	*known = false;
	return s;
}

} // namespace

extern "C" void lacp_xmit_state_init(struct agg_port *p)
{
	stop_per(p);
	if (p->ap_per_state != LACP_PER_NO_PERIODIC)
		TRACE(p, "%s: lacp xmit state machine not in %s", p->ap_name,
		      name_of(cto_xmit_states, 4, p->ap_per_state));
}


extern "C" void lacp_recv_init(struct agg_port *p) { p->ap_rx_state = 0; }
void lacp_xmit_init(struct agg_port *p) { p->ap_per_state = 0; }
void lacp_mux_init(struct agg_port *p) { p->ap_mux_state = 0; }
void lacp_recv_cleanup(struct agg_port *p)
{
	// The timer goes before the state, so no callout is left holding a port that has been cleaned
	// up.
	stop_cw(p);
	p->ap_rx_state = 0;
}


extern "C" void lacp_xmit_cleanup(struct agg_port *p)
{
	stop_per(p);
	p->ap_per_state = 0;
}


extern "C" void lacp_mux_cleanup(struct agg_port *p)
{
	stop_ww(p);
	p->ap_mux_state = 0;
}

extern "C" struct agg_port *get_first_child_port(struct agg_port *p)
{
	struct agg_ext *agg = p->ap_agg;
	// The search is held to the smaller of the two limits, so a large agg_max_links cannot run
	// past the port array.
	uint32_t n = agg_max_links < AGG_PORTS_MAX ? agg_max_links : AGG_PORTS_MAX;
	for (uint32_t i = 0; i < n; i++) {
		struct agg_port *q = &agg->ae_ports[i];
		// Skips empty slots, the port itself, and ports that are down or still detached. The first
		// match by slot number stands for the aggregate in the comparison made by
		// lacp_mux_can_we_select_port.
		if (q->ap_ifd != nullptr && q->ap_ifd != p->ap_ifd && q->ap_port_enabled &&
		    q->ap_mux_state != LACP_MUX_DETACHED)
			return q;
	}
	return nullptr;
}

extern "C" bool lacp_mux_can_we_select_port(struct agg_port *p)
{
	// A partner with this system's own address and the same key means the link is looped back to
	// this aggregate, so it is refused.
	if (memcmp(p->ap_partner_oper.lp_sys, lacp_system_vars.ls_mac, 6) == 0 &&
	    p->ap_actor_oper_key == p->ap_partner_oper.lp_key) {
		TRACE(p, "%s: port is not selected due to loopback\n", p->ap_name);
		return false;
	}
	struct agg_port *r = get_first_child_port(p);
	// With no other member up, the port sets the terms for the aggregate and is accepted without a
	// comparison.
	bool ok = r == nullptr;
	if (!ok) {
		auto agg = [](const struct agg_port *q) {
			return (q->ap_actor_oper_state & LACP_STATE_AGGREGATION) &&
			       (q->ap_partner_oper.lp_state & LACP_STATE_AGGREGATION);
		};
		// Later ports must allow aggregation on both ends and share the partner system and both
		// keys with the member found, so that one aggregate never spans two partners.
		ok = agg(p) && agg(r) && p->ap_partner_oper.lp_key == r->ap_partner_oper.lp_key &&
		     p->ap_actor_oper_key == r->ap_actor_oper_key &&
		     memcmp(p->ap_partner_oper.lp_sys, r->ap_partner_oper.lp_sys, 6) == 0;
	}
	if (ok) {
		// The partner is told of the selection by a PDU, sent at the end of the same run of the
		// machines.
		p->ap_ntt = 1;
		TRACE(p, "%s: port is selected\n", p->ap_name);
	}
	return ok;
}


// --- entry points -------------------------------------------------------------------

void lacp_receive_machine(struct agg_port *p, const struct lacpdu *pdu)
{
	uint32_t old = p->ap_rx_state;
	bool known;
	// Each call takes one step at most. After CURRENT has expired, the flag still being set does
	// not carry the port through EXPIRED to DEFAULTED in one go.
	uint32_t s = recv_next(p, &known);
	if (!known) {
		kern_log(LOG_ERR, "%s: %s: unknown lacp recv state\n", p->ap_name,
			 "lacp_receive_machine");
		return;
	}
	TRACE(p, "%s: lacp recv state transistion from %s to %s\n", p->ap_name,
	      name_of(cto_rcv_states, 6, old), name_of(cto_rcv_states, 6, s));
	p->ap_rx_state = s;
	// State actions run on a change of state, with one exception: a PDU received in CURRENT must
	// renew the timer and the partner record although the state stays the same.
	if (s != old || (old == LACP_RX_CURRENT && p->ap_pdu_rx))
		process_recv_states(p, pdu);
	if (p->ap_begin) {
		p->ap_mux_state = LACP_MUX_DETACHED;
		p->ap_per_state = LACP_PER_NO_PERIODIC;
	}
}

void lacp_selection_logic(struct agg_port *p)
{
	// Selection needs a port that is up, detached, unselected, ready and in CURRENT, so a partner
	// known only from defaults is not enough.
	if (!p->ap_port_enabled || p->ap_mux_state != LACP_MUX_DETACHED ||
	    p->ap_selected != LACP_UNSELECTED || p->ap_rx_state != LACP_RX_CURRENT || !p->ap_ready)
		return;
	if (lacp_mux_can_we_select_port(p)) {
		set_selected(p, LACP_SELECTED);
		// The ifd change is sent only if this port brought a new partner to the aggregator; a
		// second link to the same partner joins without one.
		if (record_pdu_agg(p) == 0) {
			ifd_change(p->ap_agg->ae_ifd, 1);
			TRACE(p, "%s: ifd change message sent from CURRENT state\n", p->ap_name);
		}
		return;
	}
	TRACE(p, "%s: port is not selected. selected value %s mux state %s\n", p->ap_name,
	      "UNSELECTED", name_of(cto_mux_states, 4, p->ap_mux_state));
}

void lacp_mux_machine(struct agg_port *p)
{
	uint32_t old = p->ap_mux_state;
	bool known;
	uint32_t s = mux_next(p, &known);
	if (!known) {
		kern_log(LOG_ERR, "%s: %s: unknown lacp mux state\n", p->ap_name, "lacp_mux_machine");
		return;
	}
	TRACE(p, "%s: lacp mux state transistion from %s to %s\n", p->ap_name,
	      name_of(cto_mux_states, 4, old), name_of(cto_mux_states, 4, s));
	p->ap_mux_state = s;
	// Unlike the receive machine, a PDU in an unchanged state runs no actions here.
	if (s != old)
		process_mux_states(p);
}

void lacp_periodic_transmission_machine(struct agg_port *p, int xmit)
{
	TRACE(p, "%s: begin %d, lacp enable %d, port %d, actor state 0x%x, partner state 0x%x\n",
	      "lacp_periodic_transmission_machine", p->ap_begin, p->ap_lacp_enabled,
	      (int)p->ap_port_enabled, p->ap_actor_oper_state, p->ap_partner_oper.lp_state);
	uint32_t old = p->ap_per_state;
	bool known;
	uint32_t s = per_next(p, &known);
	if (!known) {
		kern_log(LOG_ERR, "%s: %s: unknown lacp xmit state\n", p->ap_name,
			 "lacp_periodic_transmission_machine");
		return;
	}
	TRACE(p, "%s: lacp xmit state transistion from %s to %s\n", p->ap_name,
	      name_of(cto_xmit_states, 4, old), name_of(cto_xmit_states, 4, s));
	p->ap_per_state = s;
	if (s != old)
		process_periodic_transmission_states(p, xmit);
}

void lacp_xmit_machine(struct agg_port *p)
{
	bool active = (p->ap_actor_oper_state & LACP_STATE_ACTIVITY) ||
		      (p->ap_partner_oper.lp_state & LACP_STATE_ACTIVITY);
	if (!p->ap_ntt)
		return;
	// When neither end is active the request is dropped, not kept: ap_ntt is cleared below in both
	// cases.
	if (active) {
		TRACE(p, "%s: %s: transmitting lacpdu\n", p->ap_name, "lacp_xmit_machine");
		lacp_xmit_pdu(p);
	} else {
		TRACE(p, "%s: %s: not transmitting lacpdu - both ends are passive\n", p->ap_name,
		      "lacp_xmit_machine");
	}
	p->ap_ntt = 0;
}

void lacp_state_machines_all(struct agg_port *p, const struct lacpdu *pdu)
{
	// With the protocol in user space the kernel machines stand still, and the port state comes in
	// through lacp_update_state_userspace.
	if (lacp_in_userspace)
		return;
	// The order carries one event through: the receive machine stores the partner, selection
	// judges it, the mux acts on the selection, and the transmit machine comes last to send one
	// PDU for all the requests made on the way. A first good PDU thus leads to CURRENT, SELECTED
	// and WAITING in one run.
	lacp_receive_machine(p, pdu);
	lacp_selection_logic(p);
	lacp_mux_machine(p);
	lacp_periodic_transmission_machine(p, 0);
	lacp_xmit_machine(p);
}

void lacp_init(struct agg_port *p)
{
	lacp_recv_init(p);
	lacp_xmit_init(p);
	lacp_mux_init(p);
}

void lacp_cleanup(struct agg_port *p)
{
	lacp_recv_cleanup(p);
	lacp_xmit_cleanup(p);
	lacp_mux_cleanup(p);
	p->ap_cw_expired = p->ap_per_expired = p->ap_ww_expired = p->ap_partner_to_long = 0;
	// The handles are cleared only after the cleanup calls have used them to cancel the timers.
	p->ap_cw_timer = p->ap_per_timer = p->ap_ww_timer = {};
}

void lacp_state_init_userspace(struct agg_port *p)
{
	// One configured word holds both values: 0x007f0003 gives port 3 and port priority 127. They
	// are set before record_admin_default, which copies the port number.
	p->ap_actor_port = (uint16_t)p->ap_cfg_port;
	p->ap_actor_port_pri = (uint16_t)(p->ap_cfg_port >> 16);
	record_admin_default(p);
	record_admin_default_agg(p->ap_agg);
}

void lacp_state_init(const char *name, struct agg_ext *agg, struct agg_port *p)
{
	memset(p->ap_name, 0, sizeof(p->ap_name));
	strlcpy(p->ap_name, name, sizeof(p->ap_name));
	p->ap_agg = agg;
	p->ap_cw_timer = p->ap_per_timer = p->ap_ww_timer = {};
	p->ap_cw_running = p->ap_per_running = p->ap_ww_running = 0;
	p->ap_cw_expired = p->ap_per_expired = p->ap_ww_expired = p->ap_partner_to_long = 0;
	lacp_state_init_userspace(p);
	// This leaves the port disabled, so the receive machine below stops in PORT_DISABLED. Mode,
	// rate and port status are applied after that, and the final run can then move an enabled port
	// to EXPIRED, where it waits 3 seconds for a partner.
	init_protocol_vars(p);
	lacp_recv_state_init(p);
	lacp_mux_state_init(p);
	lacp_xmit_state_init(p);
	update_operational_mode(p, agg->ae_mode);
	update_operational_timer(p, agg->ae_rate);
	update_lacp_enabled(p, agg->ae_mode);
	update_port_enabled(p);
	TRACE(p, "%s: begin %d, lacp %d, port %d, actor state 0x%x, partner state 0x%x\n",
	      p->ap_name, p->ap_begin, p->ap_lacp_enabled, (int)p->ap_port_enabled,
	      p->ap_actor_oper_state, p->ap_partner_oper.lp_state);
	lacp_state_machines_all(p, nullptr);
}

int check_lacp_packet_validity(const struct lacpdu *pdu)
{
	// Bytes 12 and 13 of the actor value are the sender's port number. A PDU with port 0 is
	// ignored without touching any state.
	return be16(pdu->lu_actor + 12) != 0;
}

void lacp_process_lacpdu_receive_event(struct agg_port *p, const struct lacpdu *pdu)
{
	if (!check_lacp_packet_validity(pdu))
		return;
	// The flag is set only for this run. Left on, it would make later timer or link events look
	// like a received PDU.
	p->ap_pdu_rx = 1;
	TRACE(p, "%s: incoming lacp pdu\n", p->ap_name);
	lacp_state_machines_all(p, pdu);
	p->ap_pdu_rx = 0;
}

void lacp_process_port_event(struct agg_port *p)
{
	// What was known of the partner belongs to the link before the change, so it is replaced by
	// the default before the machines run.
	record_default(p);
	update_port_enabled(p);
	kern_log(LOG_WARNING, "%s: port status changed\n", p->ap_name);
	lacp_state_machines_all(p, nullptr);
}

void lacp_process_aggr_event(struct agg_port *p, const struct lacp_aggr_cfg *cfg)
{
	update_operational_mode(p, cfg->ac_mode);
	if (update_operational_timer(p, cfg->ac_rate))
		p->ap_partner_to_long = 1;
	update_port_enabled(p);
	update_lacp_enabled(p, cfg->ac_mode);
	TRACE(p, "%s: begin %d, lacp %d, port %d, actor state 0x%x, partner state 0x%x\n",
	      p->ap_name, p->ap_begin, p->ap_lacp_enabled, (int)p->ap_port_enabled,
	      p->ap_actor_oper_state, p->ap_partner_oper.lp_state);
	lacp_state_machines_all(p, nullptr);
	p->ap_partner_to_long = 0;
}

void lacp_recv_expired_current_while_timer(void *arg)
{
	auto *p = (struct agg_port *)arg;
	p->ap_cw_running = 0;
	// While the system is replicated an expiry is not acted on: the timer starts again and
	// ap_replay notes that this happened.
	if (replicated()) {
		start_cw(p, cw_seconds(p));
		p->ap_replay = 1;
		return;
	}
	// The first expiry after replication is forgiven too, since the partner's PDUs may not have
	// been seen; it gets one more full period. The flag is cleared after start_cw, which may set
	// it again.
	if (p->ap_replay) {
		start_cw(p, cw_seconds(p));
		p->ap_replay = 0;
		return;
	}
	TRACE(p, "%s: lacp current while timer expired current state %s\n", p->ap_name,
	      name_of(cto_rcv_states, 6, p->ap_rx_state));
	// Set only for this run, like ap_pdu_rx. From CURRENT the port goes to EXPIRED with a 3-second
	// timer, and if that fires too, to DEFAULTED.
	p->ap_cw_expired = 1;
	lacp_state_machines_all(p, nullptr);
	p->ap_cw_expired = 0;
}

void process_timer_expired(void *arg)
{
	auto *p = (struct agg_port *)arg;
	p->ap_per_running = 0;
	if (replicated()) {
		// The timer is kept going at the partner's rate but nothing is sent and the state does not
		// move.
		start_per(p, partner_short(p) ? hz * Fast_Periodic_Time / 10
					      : hz * Slow_Periodic_Time);
		return;
	}
	TRACE(p, "%s: process timer expired on %p in %s state\n", p->ap_name, (void *)p,
	      name_of(cto_xmit_states, 4, p->ap_per_state));
	p->ap_per_expired = 1;
	// The first call goes to PERIODIC_TX and sends; the second, below, goes on to FAST or SLOW and
	// arms the next timer. With a partner on the short timeout that gives FAST, TX, FAST and a PDU
	// each second.
	lacp_periodic_transmission_machine(p, 1);
	p->ap_per_expired = 0;
	if (p->ap_per_state == LACP_PER_TX)
		lacp_periodic_transmission_machine(p, 0);
}

void process_wait_while_timer_expired(void *arg)
{
	auto *p = (struct agg_port *)arg;
	p->ap_ww_running = 0;
	if (replicated())
		return;
	TRACE(p, "%s: lacp wait while timer expired current state %s\n", p->ap_name,
	      name_of(cto_mux_states, 4, p->ap_mux_state));
	p->ap_ww_expired = 1;
	// Only the mux machine runs here. The PDU that ATTACHED asks for stays pending in ap_ntt until
	// the next periodic send or the next run of lacp_xmit_machine.
	lacp_mux_machine(p);
	p->ap_ww_expired = 0;
}

void lacp_linkstate_ifd_change(ifd_t *) {}

// --- sending --------------------------------------------------------------------

namespace {

void put_peer(uint8_t *tlv, const struct lacp_peer &v)
{
	put16(tlv, v.lp_sys_pri);
	memcpy(tlv + 2, v.lp_sys, 6);
	put16(tlv + 8, v.lp_key);
	put16(tlv + 10, v.lp_port_pri);
	put16(tlv + 12, v.lp_port);
	tlv[14] = v.lp_state;
}

uint32_t out_unit_index(ifd_t *ifd)
{
	// The special unit is preferred, then the first unit of the device; a device with no units
	// gives null_ifl_idx.
	ifl_t *ifl = ifl_find(ifd, ETHER_UNIT_SPECIAL);
	if (ifl == nullptr)
		ifl = ifl_findnext(ifd, nullptr);
	return ifl != nullptr ? ifl->ifl_index : null_ifl_idx;
}

} // namespace

int lacp_xmit_pdu(struct agg_port *p)
{
	ifd_t *ifd = p->ap_ifd;
	if (ifd == nullptr || mbuf_throttle(M_NOWAIT, MT_DATA) != 0)
		return ENOBUFS;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return ENOBUFS;
	m->m_len = m->m_pkthdr.len = LACP_FRAME_LEN;
	uint8_t *f = mtod(m, uint8_t *);
	// Clears the reserved bytes and the terminator TLV, which are not filled in below.
	memset(f, 0, LACP_FRAME_LEN);
	memcpy(f, slow_mcast, 6);
	memcpy(f + 6, ((const struct ether_lladdr_rec *)ifd->ifd_lladdr_recs[1])->la_addr, 6);
	put16(f + 12, ETHERTYPE_SLOW);
	auto *pdu = (struct lacpdu *)(f + ETHER_HDR_LEN);
	pdu->lu_subtype = 1;
	pdu->lu_version = 1;
	pdu->lu_actor_tlv = 1;
	pdu->lu_actor_len = 20;
	put_peer(pdu->lu_actor, actor_as_peer(p));
	pdu->lu_partner_tlv = 2;
	pdu->lu_partner_len = 20;
	// The stored partner is echoed back, so the other end can check whether this port has it
	// right, as record_pdu and update_ntt do here.
	put_peer(pdu->lu_partner, p->ap_partner_oper);
	pdu->lu_coll_tlv = 3;
	pdu->lu_coll_len = 16;
	put16(pdu->lu_coll_delay, lacp_system_vars.ls_coll_delay);
	struct m_tag *t = m_tag_alloc(0, 39, 0, M_NOWAIT);
	// The mbuf still belongs to this function up to devoutput, so each earlier failure frees it.
	if (t == nullptr) {
		m_freem(m);
		return ENOMEM;
	}
	m_tag_prepend(m, t);
	m->m_flags |= M_LOCALGEN;
	m->m_nh_word = out_unit_index(ifd);
	if (p->ap_debug)
		dump_lacp_details(p, pdu);
	if (ifd->ifd_procs.devoutput == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	int error = ifd->ifd_procs.devoutput(ifd, m);
	p->ap_stats[AGG_ST_LACP_TX]++;
	return error;
}

void dump_lacp_details(struct agg_port *p, const struct lacpdu *d)
{
	if (!p->ap_debug)
		return;
	auto peer = [](const char *who, uint8_t type, uint8_t len, const uint8_t *v, bool second) {
		kern_log(LOG_DEBUG, second ? "second tlv type %x " : "first tlv type %x ", type);
		kern_log(LOG_DEBUG, "%s info len %x\n", who, len);
		kern_log(LOG_DEBUG, "%s sys priority %x ", who, be16(v));
		kern_log(LOG_DEBUG, "%s sys %x:%x:%x:%x:%x:%x\n", who, v[2], v[3], v[4], v[5], v[6],
			 v[7]);
		kern_log(LOG_DEBUG, "%s key %x ", who, be16(v + 8));
		kern_log(LOG_DEBUG, "%s port priority %x ", who, be16(v + 10));
		kern_log(LOG_DEBUG, "%s port %x ", who, be16(v + 12));
		kern_log(LOG_DEBUG, "%s state %x\n", who, v[14]);
	};
	kern_log(LOG_DEBUG, "lacp subtype %x", d->lu_subtype);
	kern_log(LOG_DEBUG, "lacp version number %x\n", d->lu_version);
	peer("actor", d->lu_actor_tlv, d->lu_actor_len, d->lu_actor, false);
	peer("partner", d->lu_partner_tlv, d->lu_partner_len, d->lu_partner, true);
	kern_log(LOG_DEBUG, "third tlv type %x ", d->lu_coll_tlv);
	kern_log(LOG_DEBUG, "collector info len %x ", d->lu_coll_len);
	kern_log(LOG_DEBUG, "collector max del %x ", d->lu_coll_delay[0]);
	kern_log(LOG_DEBUG, "fourth tlv type %x ", d->lu_term_tlv);
	kern_log(LOG_DEBUG, "terminator len %d\n", d->lu_term_len);
}

// --- pushed state -----------------------------------------------------------------

namespace {

void take_partner(struct agg_port *p, const struct lacp_state_rec *r)
{
	struct lacp_peer &po = p->ap_partner_oper;
	// The record's wider fields are cut to the 16 bits the protocol uses.
	po.lp_sys_pri = (uint16_t)r->sr_partner_sys_pri;
	memcpy(po.lp_sys, r->sr_partner_sys, 6);
	po.lp_key = (uint16_t)r->sr_partner_key;
	po.lp_port = (uint16_t)r->sr_partner_port;
	po.lp_port_pri = r->sr_partner_port_pri;
	po.lp_state = r->sr_partner_state;
}

void take_agg_partner(struct agg_ext *agg, const struct lacp_state_rec *r)
{
	struct agg_aggregator *ag = &agg->ae_aggregator;
	memcpy(ag->ag_partner_sys, r->sr_partner_sys, 6);
	// 16-bit values, as the port takes them: in a pushed port-options
	// record the next two bytes belong to other fields.
	ag->ag_partner_sys_pri = (uint16_t)r->sr_partner_sys_pri;
	ag->ag_partner_key = (uint16_t)r->sr_partner_key;
}

constexpr uint8_t CD_BITS = LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING;

void apply_collecting(ifd_t *agg_ifd, struct agg_port *p, const struct lacp_state_rec *r)
{
	struct agg_ext *agg = p->ap_agg;
	// Stored first, because cw_seconds below reads the timeout bit from it to choose 3 or 90
	// seconds.
	p->ap_actor_oper_state = r->sr_actor_state;
	if (p->ap_selected == LACP_UNSELECTED)
		set_selected(p, LACP_SELECTED);
	take_partner(p, r);
	p->ap_rx_state = LACP_RX_CURRENT;
	p->ap_cw_expired = 0;
	start_cw(p, cw_seconds(p));
	// Set after start_cw, which may overwrite it, so the first expiry on this engine only restarts
	// the timer.
	p->ap_replay = 1;
	p->ap_port_enabled = 1;
	stop_ww(p);
	// The state is written directly and the entry actions are skipped, so taking over a working
	// link sends no PDU and no ifd change.
	p->ap_mux_state = LACP_MUX_COLL_DIST;
	p->ap_ready = 0;
	take_agg_partner(agg, r);
	p->ap_per_expired = 0;
	// Reads the partner state that take_partner has just stored, so it must follow that call.
	if (partner_short(p)) {
		p->ap_per_state = LACP_PER_FAST;
		start_per(p, hz * Fast_Periodic_Time / 10);
	} else {
		p->ap_per_state = LACP_PER_SLOW;
		start_per(p, hz * Slow_Periodic_Time);
	}
	p->ap_lacp_enabled = 1;
	p->ap_ntt = 0;
	agg->ae_mode = r->sr_mode;
	agg->ae_rate = (r->sr_actor_state & LACP_STATE_TIMEOUT) ? LACP_RATE_FAST : LACP_RATE_SLOW;
	(void)agg_ifd;
}

} // namespace

void lacp_update_slave_state(ifd_t *member, const struct lacp_state_rec *r)
{
	if (r == nullptr || r->sr_mode == LACP_MODE_DISABLED || member == nullptr ||
	    member->ifd_agg_parent == nullptr)
		return;
	struct agg_port *p = agg_port_of(member);
	if (p == nullptr)
		return;
	if (lacp_in_userspace) {
		// The record is const, so the flags are set in a copy. With 0x3 the states and the partner
		// are taken, the counters are not, and the ifd change is not held back.
		struct lacp_state_rec c = *r;
		c.sr_flags = 0x3;
		lacp_update_state_userspace(p->ap_agg, p, &c);
		return;
	}
	if (r->sr_actor_state & CD_BITS) {
		apply_collecting(member->ifd_agg_parent, p, r);
		return;
	}
	// The record has neither bit set at this point, so a difference means the port still carries
	// traffic and must be reset. If it does not, there is nothing to do.
	if (((r->sr_actor_state ^ p->ap_actor_oper_state) & CD_BITS) == 0)
		return;
	// The count of selected ports is lowered here, because the initialisation below sets
	// ap_selected directly.
	if (p->ap_selected == LACP_SELECTED)
		unselect(p);
	lacp_cleanup(p);
	lacp_state_init(p->ap_name, p->ap_agg, p);
}

void lacp_update_state_userspace(struct agg_ext *agg, struct agg_port *p,
				 const struct lacp_state_rec *r)
{
	uint8_t old = p->ap_actor_oper_state;
	// Worked out before the flag 0x2 block stores the new state; afterwards the old and new values
	// would be equal.
	bool changed = ((r->sr_actor_state ^ old) & CD_BITS) != 0;
	if (changed)
		kern_log(LOG_NOTICE,
			 "KERN_LACP_INTF_STATE_CHANGE: lacp_update_state_userspace: new state is %#x "
			 "cifd %s\n",
			 r->sr_actor_state & CD_BITS, p->ap_name);
	// The flags pick the parts of the record to use: 0x2 the state values, 0x8 the counters, and
	// 0x1 or 0x4 the partner and link change.
	if (r->sr_flags & 0x2) {
		p->ap_actor_oper_state = r->sr_actor_state;
		p->ap_partner_oper.lp_state = r->sr_partner_state;
		p->ap_mux_state = r->sr_mux_state;
		p->ap_rx_state = r->sr_rx_state;
		p->ap_per_state = r->sr_per_state;
	}
	if ((r->sr_flags & 0x8) && !replicated()) {
		// The record's counts are added to the port's totals, so each record has to carry only
		// what is new since the last.
		p->ap_stats[AGG_ST_LACP_RX] += r->sr_lacp_rx;
		p->ap_stats[AGG_ST_LACP_TX] += r->sr_lacp_tx;
	}
	if (!(r->sr_flags & 0x5))
		return;
	// Flag 0x4 applies the change without sending an ifd change.
	bool quiet = r->sr_flags & 0x4;
	take_partner(p, r);
	if (r->sr_actor_state & CD_BITS) {
		p->ap_actor_oper_state = r->sr_actor_state;
		p->ap_mux_state = LACP_MUX_COLL_DIST;
		if (agg->ae_reth)
			reth_update_child_link_active_state(p->ap_ifd);
		if (p->ap_selected == LACP_UNSELECTED)
			set_selected(p, LACP_SELECTED);
		// If the partner system is configured and the port already agrees with the aggregator on
		// it, the aggregator's record is kept.
		if (!(p->ap_partner_sys_cfg &&
		      memcmp(p->ap_partner_oper.lp_sys, agg->ae_aggregator.ag_partner_sys, 6) == 0))
			take_agg_partner(agg, r);
		if (changed) {
			p->ap_ifd->ifd_lacp_up = 1;
			if (!quiet)
				ifd_change(p->ap_ifd, 1);
		}
		return;
	}
	if (!changed)
		return;
	// Reached only when the link stops carrying traffic, since the bits changed and are now clear.
	// The port is detached and loses its selection, which also lowers the aggregate's count.
	p->ap_actor_oper_state = r->sr_actor_state;
	p->ap_mux_state = LACP_MUX_DETACHED;
	if (p->ap_selected == LACP_SELECTED)
		unselect(p);
	if (agg->ae_mode != LACP_MODE_DISABLED)
		p->ap_ifd->ifd_lacp_up = 0;
	if (!quiet)
		ifd_change(p->ap_ifd, 1);
}

// --- knobs ------------------------------------------------------------------------

static int sysctl_system_mac_address(SYSCTL_HANDLER_ARGS)
{
	// The handler works on a local copy, so a read or a failed write leaves the stored string
	// alone.
	char buf[sizeof(lacp_system_vars.ls_mac_str)];
	memcpy(buf, lacp_system_vars.ls_mac_str, sizeof(buf));
	buf[sizeof(buf) - 1] = 0;
	int error = sysctl_handle_string(oidp, buf, sizeof(buf), req);
	// A request without a new value is a plain read and ends here.
	if (error != 0 || req->newptr == nullptr)
		return error;
	memset(lacp_system_vars.ls_mac_str, 0, sizeof(lacp_system_vars.ls_mac_str));
	strlcpy(lacp_system_vars.ls_mac_str, buf, sizeof(lacp_system_vars.ls_mac_str));
	uint8_t *mac = ether_aton(lacp_system_vars.ls_mac_str);
	if (mac == nullptr) {
		kern_log(LOG_ERR, "%s Invalid LACP system mac address %s", "sysctl_system_mac_address",
			 lacp_system_vars.ls_mac_str);
		return 0;
	}
	// The binary form is what PDUs carry and what the loopback test compares. ether_aton's result
	// is copied and not kept.
	memcpy(lacp_system_vars.ls_mac, mac, 6);
	return 0;
}

static int sysctl_system_sys_priority(SYSCTL_HANDLER_ARGS)
{
	// sysctl_handle_int works on an int, so the priority passes through a local one and is cut to
	// 16 bits when stored.
	int v = lacp_system_vars.ls_sys_pri;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error == 0 && req->newptr != nullptr)
		lacp_system_vars.ls_sys_pri = (uint16_t)v;
	return error;
}

// LACP's settings node and whether the protocol runs in the user-space daemon
// (net.link.ether.lacp.enable_userspace, its node the slow-protocol input's):
// here, so the aggregate code that reads it needs no slow-protocol input.
int lacp_in_userspace = 1;
SYSCTL_DECL(_net_link_ether);
SYSCTL_NODE(_net_link_ether, OID_AUTO, lacp, CTLFLAG_RW, nullptr, "LACP");
SYSCTL_PROC(_net_link_ether_lacp, OID_AUTO, system_mac_address, CTLTYPE_STRING | CTLFLAG_RW,
	    nullptr, 0, sysctl_system_mac_address, "A", "LACP system MAC address");
SYSCTL_PROC(_net_link_ether_lacp, OID_AUTO, system_priority, CTLTYPE_INT | CTLFLAG_RW, nullptr,
	    0, sysctl_system_sys_priority, "I", "LACP system priority");
