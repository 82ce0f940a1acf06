// ARP configuration: the net.link.ether.inet nodes, the interface
// information entries of units (proxy mode, off-subnet senders) and
// families (aging interval), and the text dump of the cache.

#include "net/if/if_info.h"
#include "net/if/if_var.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netrtsock/core/rtsock_msg.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// Settings move both ways as kind and value pairs under the kinds below. arp_ifl_ifinfo_process
// and arp_iff_tlv_config pick them out of a request and store them in the unit's flag bits or the
// family's extension, and arp_iflinfo and arp_iffinfo turn that stored state back into entries for
// a reply. The cache dump is written once against a sink, so a plain buffer and a sysctl request
// share the same walk of the expiry queues. The sysctl handlers work on a local copy and store it
// only after it passes their checks.
constexpr uint32_t IFL_F_PROXY_ARP = 0x100000;
constexpr uint32_t TLV_PROXY = 269, TLV_OFFSUBNET = 301, TLV_AGE = 2;

const struct arp_info_tlv *find(const struct arp_info_list *l, uint32_t kind)
{
	// Only the low 24 bits of a kind are compared, so an entry tagged 0x02000002 still matches
	// kind 2. The first match wins, and a null list simply has no entries.
	for (uint32_t i = 0; l != nullptr && i < l->count; i++)
		if ((l->tlvs[i].kind & 0xffffff) == kind)
			return &l->tlvs[i];
	return nullptr;
}

int append(struct arp_info_list *l, uint32_t kind, uint32_t value)
{
	// The array grows by one entry through a fresh allocation. The old array is freed only after
	// the copy, so on ENOMEM the list is still whole. Success moves the array, which leaves
	// earlier pointers into it stale.
	auto *n = (struct arp_info_tlv *)malloc(sizeof(struct arp_info_tlv) * (l->count + 1),
						  M_TEMP, M_NOWAIT);
	if (n == nullptr)
		return ENOMEM;
	if (l->count != 0)
		memcpy(n, l->tlvs, sizeof(struct arp_info_tlv) * l->count);
	free(l->tlvs, M_TEMP);
	l->tlvs = n;
	l->tlvs[l->count++] = {kind, value};
	return 0;
}

// Text through a sink, one formatted line at a time.
struct sink {
	// Returns 0 to go on; another value stops the dump and becomes its result. The text is only
	// valid during the call, because line() reuses its buffer.
	int (*out)(void *, const char *, size_t);
	void *arg;
};

int line(sink &s, const char *fmt, ...) __attribute__((format(__printf__, 2, 3)));
int line(sink &s, const char *fmt, ...)
{
	static char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	if (n < 0)
		return EINVAL;
	// vsnprintf returns the length the full text would have had, so a line cut at the buffer's end
	// is passed on as the 511 characters really stored.
	return s.out(s.arg, buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}

int entry_line(sink &s, const struct arpnh *an, uint32_t now)
{
	// Each byte takes three characters, "%02x:", and the next one overwrites the terminator. The
	// 52nd starts at 153 and ends with its terminator at 156, the last place in the array. A
	// longer rewrite is cut here, while L2[] still prints its real length.
	char l2[52 * 3 + 1];
	int n = an->an_rewrite_len < 52 ? an->an_rewrite_len : 52;
	l2[0] = 0;
	for (int i = 0; i < n; i++)
		snprintf(l2 + i * 3, 4, "%02x:", an->an_rewrite[i]);
	uint32_t ina;
	memcpy(&ina, an->an_sin.sin_addr, 4);
	char a[16];
	const ifl_t *ifl = an->an_rnh.rnh_iff != nullptr ? an->an_rnh.rnh_iff->iff_ifl : nullptr;
	// The unsigned difference is shown as signed, so an overdue entry counts below zero: expiry
	// 100 at time 130 prints -30. This also holds when the uptime counter wraps between the two.
	return line(s, "Addr %s Expire %d Ref %d Retry %d l2 ifl %d L2[%d]%s %d %d\n",
		    inet_ntoa_r(ina, a), (int)(an->an_expire - now), (int)an->an_rnh.rnh_refcnt,
		    an->an_retries, ifl != nullptr ? (int)an->an_rnh.rnh_ifl_index : 0,
		    an->an_rewrite_len, l2, an->an_vrrp_resolved, an->an_vrrp_group);
}

int dump(sink &s)
{
	// The time is read once, so the remaining times on all lines refer to the same moment.
	uint32_t now = arp_now();
	if (int e = line(s, "CURR %d EXPIRE %d RETRY %d\n", (int)now, (int)(arpt_expire_time - now),
			 (int)(arpt_retry_time - now)))
		return e;
	for (int q = 0; q < ARP_NQUEUES; q++) {
		if (int e = line(s, "QUEUE %d\n=======\n", q))
			return e;
		// A null entry starts the walk and each entry then leads to its successor, so an entry has
		// to stay on its queue while its line is written. Entries on no queue (ARP_QUEUE_NONE) do
		// not show up.
		for (struct arpnh *an = arp_node_get_next_expiry_node(&arpnh_roots[q], nullptr);
		     an != nullptr; an = arp_node_get_next_expiry_node(&arpnh_roots[q], an))
			if (int e = entry_line(s, an, now))
				return e;
	}
	return 0;
}

struct textbuf {
	char *p;
	size_t len, at;
};
int to_buf(void *arg, const char *t, size_t n)
{
	auto *b = (textbuf *)arg;
	// A line goes in whole or not at all, with room kept for the terminator. With len 10 and 4
	// characters stored, 5 more fit and the terminator lands at index 9; 6 more give ENOMEM and
	// leave the earlier text intact.
	if (b->at + n + 1 > b->len)
		return ENOMEM;
	memcpy(b->p + b->at, t, n);
	b->at += n;
	b->p[b->at] = 0;
	return 0;
}
int to_req(void *arg, const char *t, size_t n)
{
	return SYSCTL_OUT((struct sysctl_req *)arg, t, n);
}

} // namespace

extern "C" {
int arp_purging, arp_vrrp_aware;

int arp_ifl_ifinfo_process(ifl_t *ifl, void *info, int flags, int op, int *changed)
{
	auto *l = (const struct arp_info_list *)info;
	uint16_t was = ifl->ifl_arp_flags;
	// The proxy mode is two exclusive bits, 0x8 for value 1 and 0x10 for value 2, so setting one
	// clears the other. Any other value keeps the current mode, yet the presence of the entry
	// alone reports a change.
	if (flags & IFL_F_PROXY_ARP) {
		if (const struct arp_info_tlv *t = find(l, TLV_PROXY)) {
			if (t->value == 1)
				ifl->ifl_arp_flags = (uint16_t)((ifl->ifl_arp_flags | 0x8) & ~0x10);
			else if (t->value == 2)
				ifl->ifl_arp_flags = (uint16_t)((ifl->ifl_arp_flags | 0x10) & ~0x8);
			if (changed != nullptr)
				*changed |= 0x10;
		}
	} else if (op == 2) {
		// Without the proxy flag, only operation 2 drops the mode; other operations leave both
		// bits as they were.
		ifl->ifl_arp_flags &= (uint16_t)~0x18;
	}
	// A missing off-subnet entry counts as 0, so a request must repeat it to keep the bit. For
	// example, flags 0x110 with proxy value 1 and no such entry become 0x108 and then 0x008.
	const struct arp_info_tlv *t = find(l, TLV_OFFSUBNET);
	if (t == nullptr || t->value == 0)
		ifl->ifl_arp_flags &= (uint16_t)~0x100;
	else if (t->value == 1)
		ifl->ifl_arp_flags |= 0x100;
	// Unlike the proxy mode, this setting reports a change only when its bit really flipped.
	if (changed != nullptr && ((was ^ ifl->ifl_arp_flags) & 0x100))
		*changed |= 0x10;
	return 0;
}

int arp_iflinfo(int op, ifl_t *ifl, void *reply)
{
	auto *r = (struct if_info_buf *)reply;
	if (op == 3 || r == nullptr)
		return 0;
	switch (r->ifi_type) {
	// A reply with no type yet is only marked as carrying TLVs; the entries themselves are added
	// when the type is IFINFO_ELEMS.
	case IFINFO_UNUSED:
	case IFINFO_UNUSED2:
		r->ifi_type = IFINFO_TLVS;
		return 0;
	case IFINFO_TLVS:
		return 0;
	case IFINFO_ELEMS: {
		auto *l = (struct arp_info_list *)r->ifi_buf;
		if (l == nullptr)
			return EINVAL;
		if (ifl->ifl_flags & IFL_F_PROXY_ARP) {
			// Mode 0 means that the proxy flag is set but neither mode bit is; fed back to
			// arp_ifl_ifinfo_process it changes neither bit.
			uint32_t mode = (ifl->ifl_arp_flags & 0x8) ? 1 : (ifl->ifl_arp_flags & 0x10) ? 2 : 0;
			if (int e = append(l, TLV_PROXY, mode))
				return e;
		}
		// The entry is sent only when the bit is set, which matches the input side, where absence
		// means off.
		if (ifl->ifl_arp_flags & 0x100)
			return append(l, TLV_OFFSUBNET, 1);
		return 0;
	}
	default:
		kern_log(LOG_ERR, "%s: unknown ifi type %d\n", "arp_iflinfo", r->ifi_type);
		return EOPNOTSUPP;
	}
}

int arp_iffinfo(int op, iff_t *iff, void *reply)
{
	auto *r = (struct if_info_buf *)reply;
	// A delete's message says nothing of the aging interval going away.
	if (op == 3 || r == nullptr || r->ifi_type != IFINFO_ELEMS || r->ifi_buf == nullptr ||
	    !((iff->iff_flags >> 32) & IFF2_ARP))
		return 0;
	// One attachment to the message being built: kind 2, the family's
	// aging interval.
	auto *e = (const struct in_ether_ext *)iff->iff_ext;
	// For a family the buffer is a routing message under construction, not the arp_info_list that
	// arp_iflinfo fills. A family without an extension reports an age of 0.
	auto *m = (struct rtsm_msg *)r->ifi_buf;
	uint32_t age = e != nullptr ? e->ie_arp_age : 0;
	return rtsm_info_put(m->rm_hdr, 2u << 24 | TLV_AGE, &age, sizeof age, &m->rm_chain) != 0
		       ? ENOMEM
		       : 0;
}

int arp_iff_tlv_config(iff_t *iff, int op, void *req)
{
	auto *r = (const struct in_ether_iff_req *)req;
	if (op == 3 || r == nullptr || !((iff->iff_flags >> 32) & IFF2_ARP) || iff->iff_ext == nullptr)
		return 0;
	// A request without this entry leaves the interval alone, unlike the off-subnet setting of a
	// unit, which absence clears.
	if (const struct arp_info_tlv *t = find(r->ir_arp_info, TLV_AGE))
		((struct in_ether_ext *)iff->iff_ext)->ie_arp_age = t->value;
	return 0;
}

int arp_dump_text(char *buf, size_t len)
{
	// With no room even for the terminator nothing can be written. Otherwise the buffer is a valid
	// string from here on, and after a failure it holds the lines that fitted.
	if (len == 0)
		return ENOMEM;
	buf[0] = 0;
	textbuf b{buf, len, 0};
	sink s{to_buf, &b};
	return dump(s);
}

int sysctl_arp_dump(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	(void)arg1;
	(void)arg2;
	sink s{to_req, req};
	if (int e = dump(s))
		return e;
	return SYSCTL_OUT(req, "", 1);
}

int sysctl_arp_aging_timer(SYSCTL_HANDLER_ARGS)
{
	// Queue 1's timeout is kept in tenths of a second, 600 to the minute, so 12000 reads as 20.
	// Reading rounds down to whole minutes.
	int v = (int)(arpt_timeouts[1] / 600);
	int e = sysctl_handle_int(oidp, &v, 0, req);
	// No new value means a plain read, which ends here without storing anything.
	if (e != 0 || req->newptr == nullptr)
		return e;
	// The upper bound, 7158278 minutes, is the largest whose product with 600 still fits in 32
	// bits.
	if (v < 0 || v > (int)(0xffffffffu / 600))
		return EINVAL;
	arpt_timeouts[1] = (uint32_t)v * 600;
	return 0;
}

// The held-packet count lives in 8 bits; more than 254 would wrap it
// and let the queue grow without bound.
int sysctl_arp_holdpkts(SYSCTL_HANDLER_ARGS)
{
	int v = arp_holdpkts;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v < 0 || v > 254)
		return EINVAL;
	arp_holdpkts = v;
	return 0;
}

int sysctl_grat_arp_delay(SYSCTL_HANDLER_ARGS)
{
	int v = grat_arp_delay;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	// The bound keeps the delay times hz within a signed int; at hz 1000 it is 2147483 seconds.
	// The inner test avoids dividing by zero.
	if (v < 0 || v > 0x7fffffff / (hz > 0 ? hz : 1))
		return EINVAL;
	grat_arp_delay = v;
	if (grat_arp_table_create() != 0) {
		kern_log(LOG_WARNING, "failed to create grat arp table\n");
		grat_arp_delay = 0;
		return ENOMEM;
	}
	// Reached only once the table exists. Both tick values restart from the configured delay, so 3
	// seconds at hz 100 give 300 in each.
	grat_arp_delay_ticks = grat_arp_delay_adjusted = grat_arp_delay * hz;
	return 0;
}

int sysctl_grat_arp_on_ifup(SYSCTL_HANDLER_ARGS)
{
	int v = grat_arp_on_ifup;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	grat_arp_on_ifup = v;
	// Switching the feature off needs no table. This handler and the delay handler both ask for it
	// on repeated writes, so the call has to cope with a table that is already there.
	if (v != 0 && grat_arp_table_create() != 0) {
		kern_log(LOG_WARNING, "failed to create grat arp table\n");
		grat_arp_delay = 0;
		return ENOMEM;
	}
	return 0;
}

int sysctl_arp_qmaxlen(SYSCTL_HANDLER_ARGS)
{
	int v = (int)arpintrq.ifq_maxlen;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	// A negative limit would turn into a huge unsigned one below, -1 becoming 4294967295. Zero is
	// accepted.
	if (v < 0)
		return EINVAL;
	arpintrq.ifq_maxlen = (uint32_t)v;
	return 0;
}

int sysctl_arp_qdrops(SYSCTL_HANDLER_ARGS)
{
	// The handler works on a copy, so the queue's own counter cannot be changed through this node.
	int v = arpintrq.ifq_drops;
	return sysctl_handle_int(oidp, &v, 0, req);
}

int arp_get_vrrp_aware(void)
{
	return arp_vrrp_aware;
}

// Kept for platform modules that name an underlying unit; ARP here keeps
// none, so both succeed without effect.
int arp_set_underlying_iflindex(ifl_t *, uint32_t)
{
	return 0;
}

void arp_reset_underlying_iflindex(ifl_t *) {}

} // extern "C"

SYSCTL_DECL(_net_link_ether_inet);
// Its handler re-evaluates the neighbours bound to VRRP groups.
extern "C" int sysctl_arp_handle_vrrp_aware(SYSCTL_HANDLER_ARGS);
// These nodes write straight to the variable with no range check. A setting that needs a bound, a
// unit conversion or a side effect gets a SYSCTL_PROC handler instead.
#define ARP_RW(name, var, descr) \
	SYSCTL_INT(_net_link_ether_inet, OID_AUTO, name, CTLFLAG_RW, &var, 0, descr)
// The index is the queue number. This interval and the next are set in raw tenths, so a minute is
// 600 here but 1 in arp_aging_timer.
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, rearp_intvl, CTLFLAG_RW, &arpt_timeouts[2], 0,
	    "Re-ARP queue interval, tenths of a second");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, retrans_intvl, CTLFLAG_RW, &arpt_timeouts[3], 0,
	    "Retry queue interval, tenths of a second");
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, arp_aging_timer, CTLTYPE_INT | CTLFLAG_RW, nullptr,
	    0, sysctl_arp_aging_timer, "I", "max_age in minutes");
ARP_RW(maxtries, arp_maxtries, "Retries after the first request");
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, holdpkts, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_arp_holdpkts, "I", "Packets held per unresolved entry");
ARP_RW(arp_passive_learning, arp_passive_learning, "Learn senders of off-subnet requests");
ARP_RW(proxyall, arp_proxyall, "Answer for addresses routed through another interface");
ARP_RW(arp_proxy_arp_reply_for_default, arp_proxy_arp_reply_for_default,
       "Proxy answers may rely on the default route");
ARP_RW(arp_no_proxy_arp_overwrite, arp_no_proxy_arp_overwrite,
       "Never learn senders covered by a proxied route");
ARP_RW(arp_request_bump_priority, arp_request_bump_priority, "Mark requests as priority");
ARP_RW(arp_purging, arp_purging, "Purge dynamic entries when the link goes down");
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, vrrp_vmac_in_frame, CTLTYPE_INT | CTLFLAG_RW,
	    nullptr, 0, sysctl_arp_handle_vrrp_aware, "I",
	    "Toggle that controls if vrrp vmac. is used as smac. in traffic");
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, grat_arp_on_ifup, CTLTYPE_INT | CTLFLAG_RW, nullptr,
	    0, sysctl_grat_arp_on_ifup, "I", "Announce addresses when the interface comes up");
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, grat_arp_delay, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_grat_arp_delay, "I", "Delay of gratuitous requests, seconds");
ARP_RW(arp_intr_sched_slot_percent, arp_intr_sched_slot_percent,
       "Share of a scheduler slot for one handler run");
ARP_RW(arp_max_intr_usecs, arp_max_intr_usecs, "Microseconds per handler run");
ARP_RW(arp_max_intr_pkts, arp_max_intr_pkts, "Packets per handler run");
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, Q_maxlen, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_arp_qmaxlen, "I", "Byte limit of the ARP input queue");
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, Q_drops, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_arp_qdrops, "I", "Packets dropped at the ARP input queue");
// The counters go out as one raw block whose size follows ARP_NSTATS, so a reader has to know
// their order and number.
SYSCTL_OPAQUE(_net_link_ether_inet, OID_AUTO, stats, CTLFLAG_RD, arp_stats, sizeof arp_stats,
	      "S,arp_stats", "ARP statistics");
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, arp_dump, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_arp_dump, "A", "dump arp entries");
