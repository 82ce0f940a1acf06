// The SYN cache: a listener's half-open connections as small entries in
// one hash, answered and resent from four timer queues, made into real
// connections by the final ACK. With cookies on, the SYN-ACK's sequence
// number encodes enough to rebuild an evicted entry.

#include "netinet/tcp_var.h"
#include "net/route/route.h"
#include "net/nexthop/rnh.h"
#include "net/route/rt_table.h"
#include "netinet/in_cksum.h"
#include "netinet/in_ether.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/md5.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "vm/uma.h"

// A SYN enters through syncache_add, which builds an entry, sends the SYN-ACK and links the entry
// only if the send worked; syncache_expand later turns it into a socket. A linked entry sits on
// three lists at once: its hash bucket, the timer queue numbered by sc_rxmits, and its listener's
// list. syncache_drop unlinks it from all three together. The timer handler takes the tcbinfo
// write lock, while the entry points take no lock for these lists and leave exclusion to their
// callers. syncache_init has to run first, since it creates the hash, the queues and the zone.
MALLOC_DEFINE(M_SYNCACHE, "syncache", "TCP syn cache");

extern "C" {
// Weak, so its address is null when no other object defines it; syncache_init tests the address
// before reading the value.
extern int debug_mpsafenet __attribute__((weak));
}

namespace {

constexpr int IP_HDR = 20;
constexpr int TH_HDR = 20;
constexpr int NQUEUES = 4;
constexpr int SECRET_SLOTS = 32;
// As the table of a lookup key this matches entries of every table; place_pcb leaves the PCB's
// table alone when an entry carries it.
constexpr uint16_t TABLE_ANY = 0xffff;
// On a listener this asks for a per-peer lookup in fill_scope_and_mss; as an entry's value
// route_mss takes it for "no cap".
constexpr uint16_t TABLE_MSS_MARK = 0xffff;

constexpr uint8_t SCF_NOOPT = 0x1, SCF_WINSCALE = 0x2, SCF_TIMESTAMP = 0x4, SCF_UNREACH = 0x10,
		  SCF_SACK = 0x80;

// Addresses and ports in sc_key stay in network byte order, as fill_headers copies them raw into
// the packet. The key must not change while the entry is linked, because drop_entry finds the
// bucket by hashing it again.
struct syncache {
	// The listener PCB's generation count when the SYN came; a later mismatch tells listener_gone
	// that the PCB now serves something else.
	uint64_t sc_gen;
	struct tcpcb *sc_tp;
	struct syncache_key sc_key;
	uint32_t sc_tsrecent;
	uint32_t sc_irs, sc_iss;
	int32_t sc_rxttime;
	// Counts resends and is also the index of the timer queue holding the entry, so it may change
	// only together with a move between queues.
	uint16_t sc_rxmits;
	// Zero when the SYN carried no MSS option.
	uint16_t sc_peer_mss;
	uint16_t sc_wnd;
	uint8_t sc_wscale;   // ours high nibble, the peer's low
	uint8_t sc_flags;
	TAILQ_ENTRY(syncache) sc_hash;
	TAILQ_ENTRY(syncache) sc_timerq;
	TAILQ_ENTRY(syncache) sc_tplink;
	// A counted reference to the signing key. syncache_free releases it unless setup_tcpcb has
	// handed it to the connection and cleared the field.
	void *sc_key_ref;
	uint32_t sc_scope_idx;
	uint8_t sc_scope_set;
	uint16_t sc_table_mss;
};

TAILQ_HEAD(sch_list, syncache);

struct syncache_head {
	struct sch_list sch_bucket;
	u_int sch_length;
};

// Timer queue n holds entries resent n times. They all wait the same interval and join at the
// tail, so each queue stays sorted by expiry and only its head needs checking.
struct tcp_syncache_rec {
	struct syncache_head *hashbase;
	uma_zone_t zone;
	u_int hashsize, hashmask, bucket_limit, cache_count, cache_limit, rexmt_limit;
	uint32_t hash_secret;
	struct sch_list timerq[NQUEUES];
	struct callout tt_timerq[NQUEUES];
} tcp_syncache;

struct secret_slot {
	uint8_t ts_secbits[16];
	int32_t ts_expire;
};
secret_slot tcp_secret[SECRET_SLOTS];
// Ascending MSS values that fit a cookie's two-bit index. syncookie_generate repeats them as
// thresholds, so the two must change together.
const uint16_t tcp_msstab[4] = {0, 536, 1460, 8960};
int tcp_syncookies;

// The listener's own list of its entries, headed in its record.
struct sch_list *tp_list(struct tcpcb *tp)
{
	static_assert(sizeof(struct sch_list) == sizeof tp->syncache_entries);
	auto *l = (struct sch_list *)(void *)tp->syncache_entries;
	// A zeroed record has a null tail pointer, which an initialised queue never has, so the list
	// is set up on first use. The head then points into itself, so the record must not be moved in
	// memory.
	if (l->tqh_last == nullptr)
		TAILQ_INIT(l);
	return l;
}

// The local address and the table are left out of the hash. Leaving out the table is what lets a
// TABLE_ANY lookup reach the same bucket as an entry with a specific table.
struct syncache_head *bucket_of(const struct syncache_key *k)
{
	uint32_t h = k->faddr ^ tcp_syncache.hash_secret ^ (k->faddr >> 16) ^ k->fport ^ k->lport;
	return &tcp_syncache.hashbase[h & tcp_syncache.hashmask];
}

// The wildcard works one way: k is the key searched for, a the stored one. The dscp field is not
// compared, so a resent SYN with another marking still finds its entry.
bool key_match(const struct syncache_key *a, const struct syncache_key *k)
{
	return (a->table == k->table || k->table == TABLE_ANY) && a->fport == k->fport &&
	       a->lport == k->lport && a->faddr == k->faddr && a->laddr == k->laddr;
}

// Hands back the bucket even on a miss; on a hit the caller can pass it straight to syncache_drop.
struct syncache *syncache_lookup(const struct syncache_key *k, struct syncache_head **schp)
{
	struct syncache_head *sch = bucket_of(k);
	*schp = sch;
	struct syncache *sc;
	TAILQ_FOREACH (sc, &sch->sch_bucket, sc_hash)
		if (key_match(&sc->sc_key, k))
			return sc;
	return nullptr;
}

int backoff_interval(int n)
{
	return 3 * hz * tcp_backoff[n];
}

void start_queue_timer(int q, int delta);

void timer_requeue(struct syncache *sc, int from, int to)
{
	TAILQ_REMOVE(&tcp_syncache.timerq[from], sc, sc_timerq);
	// A callout left running on an empty queue would only fire for nothing.
	if (TAILQ_EMPTY(&tcp_syncache.timerq[from]))
		callout_stop(&tcp_syncache.tt_timerq[from]);
	// The new count is stored between the two list operations, so that it names the queue the
	// entry is really on.
	sc->sc_rxmits = (uint16_t)to;
	sc->sc_rxttime = ticks + backoff_interval(to);
	TAILQ_INSERT_TAIL(&tcp_syncache.timerq[to], sc, sc_timerq);
	start_queue_timer(to, backoff_interval(to));
}

// For entries that are on no list: ones never inserted, ones rebuilt from a cookie, or ones
// syncache_drop has just unlinked.
void syncache_free(struct syncache *sc)
{
	if (sc->sc_key_ref != nullptr)
		tcp_freekey(sc->sc_key_ref);
	uma_zfree(tcp_syncache.zone, sc);
}

void syncache_drop(struct syncache *sc, struct syncache_head *sch)
{
	TAILQ_REMOVE(&sch->sch_bucket, sc, sc_hash);
	sch->sch_length--;
	tcp_syncache.cache_count--;
	// sc_rxmits picks the queue head here; a wrong value would unlink the entry against another
	// queue's tail pointer and corrupt both.
	TAILQ_REMOVE(&tcp_syncache.timerq[sc->sc_rxmits], sc, sc_timerq);
	if (TAILQ_EMPTY(&tcp_syncache.timerq[sc->sc_rxmits]))
		callout_stop(&tcp_syncache.tt_timerq[sc->sc_rxmits]);
	TAILQ_REMOVE(tp_list(sc->sc_tp), sc, sc_tplink);
	syncache_free(sc);
}

void drop_entry(struct syncache *sc)
{
	syncache_drop(sc, bucket_of(&sc->sc_key));
}

// Evicting an entry marks its listener as overflowing, which keeps
// cookies acceptable for a while.
void evict(struct syncache *sc)
{
	// A listener has no peer timestamp to keep, so ts_recent serves as the time of its last
	// eviction. syncookie_lookup reads it to decide whether cookies are still accepted.
	sc->sc_tp->ts_recent = (uint32_t)ticks;
	drop_entry(sc);
}

bool evict_oldest_queued()
{
	// Searches from the most resent entries down, so peers that have ignored several SYN-ACKs go
	// before fresh ones. Returns false when all queues are empty.
	for (int q = NQUEUES - 1; q >= 0; q--) {
		struct syncache *sc = TAILQ_FIRST(&tcp_syncache.timerq[q]);
		if (sc != nullptr) {
			evict(sc);
			return true;
		}
	}
	return false;
}

void syncache_insert(struct syncache *sc, struct syncache_head *sch)
{
	if (sch->sch_length >= tcp_syncache.bucket_limit) {
		// The bucket's head is its oldest entry. This also makes room in the cache as a whole, so
		// the total limit is checked only when the bucket was not full.
		evict(TAILQ_FIRST(&sch->sch_bucket));
		tcpstat.sc_bucket_overflow++;
	} else if (tcp_syncache.cache_count >= tcp_syncache.cache_limit) {
		if (evict_oldest_queued())
			tcpstat.sc_cache_overflow++;
	}
	sc->sc_rxmits = 0;
	sc->sc_rxttime = ticks + backoff_interval(0);
	TAILQ_INSERT_TAIL(&tcp_syncache.timerq[0], sc, sc_timerq);
	// Does nothing if queue 0 already has a running callout: that one fires for an earlier entry,
	// and syncache_timer then re-arms for whatever is at the head.
	start_queue_timer(0, backoff_interval(0));
	TAILQ_INSERT_TAIL(&sch->sch_bucket, sc, sc_hash);
	sch->sch_length++;
	tcp_syncache.cache_count++;
	tcpstat.sc_added++;
	TAILQ_INSERT_TAIL(tp_list(sc->sc_tp), sc, sc_tplink);
}

// Needs sc_tp and the scope fields filled in; without a scope, index 0 is passed.
rtb_t *entry_table(struct syncache *sc)
{
	return in_rtb_lookup(AF_INET, sc->sc_tp->t_inpcb, 0, 0,
			     sc->sc_scope_set ? sc->sc_scope_idx : 0);
}

// The MSS to announce: the outgoing MTU less 40 header bytes, or tcp_mssdflt without a usable
// route, lowered by the entry's table value. With an MTU of 1500 it is 1460; a table value of 1200
// makes it 1200, while 4000 leaves it at 1460.
int route_mss(struct syncache *sc, const uint8_t *ip)
{
	struct inpcb *linp = sc->sc_tp->t_inpcb;
	rtb_t *rtb = entry_table(sc);
	// The route cached on the listener wins; the lookup by packet header is the fallback, which is
	// why the header is filled in before this call.
	rtentry_t *rt = linp->inp_route;
	if (rt == nullptr)
		rt = ip_rtlookup(1, ip, 0, 0, rtb);
	int mss = tcp_mssdflt;
	if (rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_iff != nullptr) {
		rnh_t *nh = rt_get_minmtu_nexthop(rt, rt->rt_nh, rtb);
		if (nh != nullptr && nh->rnh_iff != nullptr)
			mss = (int)in_ether_iff_mtu(nh->rnh_iff) - IP_HDR - TH_HDR;
	}
	if (sc->sc_table_mss != 0 && sc->sc_table_mss != TABLE_MSS_MARK && sc->sc_table_mss < mss)
		mss = sc->sc_table_mss;
	return mss;
}

// Must count exactly what put_options writes. With everything on it is 4 + 4 + 12 + 18 + 2 = 40,
// the most a TCP header can hold, so there is no room for another option.
int options_len(struct syncache *sc)
{
	if (sc->sc_flags & SCF_NOOPT)
		return 0;
	int n = 4;
	if (sc->sc_flags & SCF_WINSCALE)
		n += 4;
	if (sc->sc_flags & SCF_TIMESTAMP)
		n += 12;
	if (sc->sc_key_ref != nullptr)
		n += 18;
	if (sc->sc_flags & SCF_SACK)
		n += 2;
	// The header length field counts 32-bit words: MSS and SACK alone take 6 bytes and round up to
	// 8.
	return (n + 3) & ~3;
}

// Returns where the signature goes, or -1.
int put_options(struct syncache *sc, uint8_t *opt, int mss, int len)
{
	// The padding left after the last option stays zero, which reads as end of options; the
	// signature field is also zero until the digest is written.
	memset(opt, 0, (size_t)len);
	if (sc->sc_flags & SCF_NOOPT)
		return -1;
	int n = 0, sig = -1;
	opt[n++] = 2;
	opt[n++] = 4;
	be16enc(opt + n, (uint16_t)mss);
	n += 2;
	if (sc->sc_flags & SCF_WINSCALE) {
		// A leading no-op pads the three-byte window scale option to four. Our own shift is the
		// high nibble.
		const uint8_t w[4] = {1, 3, 3, (uint8_t)(sc->sc_wscale >> 4)};
		memcpy(opt + n, w, 4);
		n += 4;
	}
	if (sc->sc_flags & SCF_TIMESTAMP) {
		const uint8_t t[4] = {1, 1, 8, 10};
		memcpy(opt + n, t, 4);
		be32enc(opt + n + 4, (uint32_t)ticks);
		be32enc(opt + n + 8, sc->sc_tsrecent);
		n += 12;
	}
	if (sc->sc_key_ref != nullptr) {
		opt[n] = 19;
		opt[n + 1] = 18;
		// The digest follows the kind and length bytes. After MSS, scale and timestamp n is 20, so
		// the digest goes at offset 22.
		sig = n + 2;
		n += 18;
	}
	if (sc->sc_flags & SCF_SACK) {
		opt[n++] = 4;
		opt[n++] = 2;
	}
	return sig;
}

void fill_headers(struct syncache *sc, uint8_t *ip, int optlen)
{
	struct inpcb *linp = sc->sc_tp->t_inpcb;
	// Also clears the TCP checksum field, which must be zero while the checksum is computed.
	memset(ip, 0, IP_HDR + TH_HDR);
	ip[0] = 0x45;
	ip[1] = linp != nullptr ? linp->inp_ip_tos : 0;
	be16enc(ip + 2, (uint16_t)(IP_HDR + TH_HDR + optlen));
	// Don't Fragment is set only until an unreachable error has been matched to the entry; later
	// resends may then be fragmented on the way.
	if (path_mtu_discovery && !(sc->sc_flags & SCF_UNREACH))
		ip[6] = 0x40;
	ip[8] = linp != nullptr ? linp->inp_ip_ttl : (uint8_t)ip_defttl;
	ip[9] = IPPROTO_TCP;
	memcpy(ip + 12, &sc->sc_key.laddr, 4);
	memcpy(ip + 16, &sc->sc_key.faddr, 4);
	uint8_t *th = ip + IP_HDR;
	memcpy(th, &sc->sc_key.lport, 2);
	memcpy(th + 2, &sc->sc_key.fport, 2);
	be32enc(th + 4, sc->sc_iss);
	// The peer's SYN takes one sequence number, hence the acknowledgment of sc_irs + 1.
	be32enc(th + 8, sc->sc_irs + 1);
	th[12] = (uint8_t)(((TH_HDR + optlen) / 4) << 4);
	th[13] = TH_SYN | TH_ACK;
	be16enc(th + 14, sc->sc_wnd);
}

// Builds and sends one SYN-ACK, for a new entry, a repeated SYN or a timer resend. It frees m, the
// received packet or null from the timer, before doing anything else, so callers must have
// finished with it even when an error comes back.
int syncache_respond(struct syncache *sc, struct mbuf *m)
{
	m_freem(m);
	int optlen = options_len(sc);
	if (mbuf_throttle(M_NOWAIT, MT_HEADER) != 0)
		return ENOBUFS;
	m = m_gethdr(M_NOWAIT, MT_HEADER);
	if (m == nullptr)
		return ENOBUFS;
	// Leaves room in front for the link-layer header.
	m->m_data += max_linkhdr;
	int tlen = IP_HDR + TH_HDR + optlen;
	m->m_len = m->m_pkthdr.len = tlen;
	m->m_pkthdr.rcvif = 0;
	m->m_pkthdr.ifl_out = 0;
	struct inpcb *linp = sc->sc_tp->t_inpcb;
	// The timer gets here without the listener's lock while another caller may hold it, so it is
	// taken and released only if not already owned.
	bool relock = !rw_wowned(&linp->inp_lock);
	if (relock)
		INP_WLOCK(linp);
	uint8_t *ip = mtod(m, uint8_t *);
	fill_headers(sc, ip, optlen);
	int sig = put_options(sc, ip + IP_HDR + TH_HDR, route_mss(sc, ip), optlen);
	// Order matters: the digest covers the finished headers and options, and the checksum below
	// covers the digest.
	if (sig >= 0)
		tcp_compute_digest(m, ip, ip + IP_HDR, TH_HDR + optlen, tlen, ip + IP_HDR + TH_HDR + sig,
				   sc->sc_key_ref, 0);
	u_short s = in_checksum(m, TH_HDR + optlen, IP_HDR,
				tcp_pseudo_sum(sc->sc_key.laddr, sc->sc_key.faddr,
					       (uint16_t)(TH_HDR + optlen)));
	memcpy(ip + IP_HDR + 16, &s, 2);
	int error = tcp_ip_output(m, entry_table(sc), linp->inp_route, 0, linp);
	if (relock)
		INP_WUNLOCK(linp);
	return error;
}

// Cookie secrets: refilled once expired, then good for 16 seconds.
secret_slot *secret_for(int slot, bool refill)
{
	secret_slot *s = &tcp_secret[slot];
	// Comparing the difference with zero keeps working when ticks wraps.
	if (s->ts_expire - ticks > 0)
		return s;
	// Checking a cookie must not refill: a new secret could not match a cookie made with the old
	// one.
	if (!refill)
		return nullptr;
	for (int i = 0; i < 4; i++) {
		uint32_t r = arc4random();
		memcpy(s->ts_secbits + 4 * i, &r, 4);
	}
	s->ts_expire = ticks + 16 * hz;
	return s;
}

// Generation and checking must feed the same fields in the same order. The first four digest bytes
// are taken in host order, which is enough because the cookie is checked by the machine that made
// it.
uint32_t cookie_digest(const struct syncache_key *k, const secret_slot *s)
{
	MD5_CTX ctx;
	MD5Init(&ctx);
	MD5Update(&ctx, &k->laddr, 4);
	MD5Update(&ctx, &k->faddr, 4);
	MD5Update(&ctx, s->ts_secbits, 16);
	MD5Update(&ctx, &k->lport, 2);
	MD5Update(&ctx, &k->fport, 2);
	unsigned char d[MD5_DIGEST_LENGTH];
	MD5Final(d, &ctx);
	uint32_t w;
	memcpy(&w, d, 4);
	return w;
}

uint32_t syncookie_generate(struct syncache *sc)
{
	// Unsigned: twice the clock passes INT_MAX after 2^30 ticks of uptime.
	int slot = (int)((2u * (uint32_t)ticks / (uint32_t)hz) & (SECRET_SLOTS - 1));
	secret_slot *s = secret_for(slot, true);
	// Rounds the peer's MSS down to a table value: 1400 gives index 1, which comes back as 536.
	uint32_t idx = sc->sc_peer_mss >= 8960 ? 3 : sc->sc_peer_mss >= 1460 ? 2 :
		       sc->sc_peer_mss >= 536 ? 1 : 0;
	uint32_t w = cookie_digest(&sc->sc_key, s);
	// The low five bits carry the slot in clear, the next two the MSS index mixed with the digest,
	// and the upper 25 the digest alone. For slot 20 and index 2 the last term is 0x54. The peer's
	// sequence number is mixed over all of it.
	return sc->sc_irs ^ (w & ~31u) ^ ((idx << 5) | (uint32_t)slot);
}

// The window is sent unscaled in the SYN-ACK, so free buffer space is clamped to 0 through
// TCP_MAXWIN.
void fill_window(struct syncache *sc, struct socket *so)
{
	long space = (long)so->so_rcv.sb_hiwat - (long)so->so_rcv.sb_bytes;
	sc->sc_wnd = (uint16_t)(space < 0 ? 0 : space > TCP_MAXWIN ? TCP_MAXWIN : space);
}

// Builds an entry that is on no list and not counted, so the caller must use syncache_free on it.
// The cookie holds just the MSS index, so window scaling, timestamps and SACK stay off.
struct syncache *syncookie_lookup(const struct syncache_key *k, struct tcphdr *th,
				  struct socket *so)
{
	// The final ACK acknowledges our number plus one and carries the peer's plus one; taking one
	// off each and combining them removes the peer's number from the cookie.
	uint32_t data = (th->th_ack - 1) ^ (th->th_seq - 1);
	int slot = (int)(data & 31);
	secret_slot *s = secret_for(slot, false);
	auto *linp = (struct inpcb *)so->so_pcb;
	auto *ltp = (struct tcpcb *)linp->inp_ppcb;
	// Refused when the slot's secret has expired or the listener last evicted an entry more than
	// 16 seconds ago.
	if (s == nullptr || (int32_t)(ltp->ts_recent + 16 * hz - (uint32_t)ticks) < 0)
		return nullptr;
	uint32_t w = cookie_digest(k, s);
	// Everything above the seven payload bits has to equal the digest. What remains in bits 5 and
	// 6 is the MSS index: 0x40 there gives 2, so 1460.
	if (((data ^ w) & ~127u) != 0)
		return nullptr;
	auto *sc = (struct syncache *)uma_zalloc(tcp_syncache.zone, M_NOWAIT | M_ZERO);
	if (sc == nullptr)
		return nullptr;
	sc->sc_key = *k;
	sc->sc_tp = ltp;
	sc->sc_irs = th->th_seq - 1;
	sc->sc_iss = th->th_ack - 1;
	fill_window(sc, so);
	sc->sc_peer_mss = tcp_msstab[((data ^ w) >> 5) & 3];
	return sc;
}

// The new connection's record from the entry.
void setup_tcpcb(struct tcpcb *tp, struct syncache *sc, struct tcpcb *ltp)
{
	tp->state = TCPS_SYN_RECEIVED;
	tp->iss = sc->sc_iss;
	tp->irs = sc->sc_irs;
	tp->rcv_nxt = sc->sc_irs + 1;
	// Send state starts at our initial number, not one past it, so our SYN still counts as
	// unacknowledged here.
	tp->snd_una = tp->snd_nxt = tp->snd_high = tp->snd_up = tp->recover = sc->sc_iss;
	tp->snd_wl1 = sc->sc_irs;
	tp->rcv_up = sc->sc_irs + 1;
	tp->rcv_wnd = sc->sc_wnd;
	tp->rcv_adv = sc->sc_irs + 1 + sc->sc_wnd;
	// Only these three flags come from the listener; the rest are derived from the handshake.
	tp->flags = ltp->flags & (TF_PMTUD | TF_NOPUSH | TF_NODELAY);
	if (sc->sc_flags & SCF_NOOPT)
		tp->flags |= TF_NOOPT;
	if (sc->sc_flags & SCF_WINSCALE) {
		tp->flags |= TF_REQ_SCALE | TF_RCVD_SCALE;
		tp->req_rcv_shift = tp->rcv_wind_shift = (uint8_t)(sc->sc_wscale >> 4);
		tp->peer_wind_shift = tp->snd_wind_shift = (uint8_t)(sc->sc_wscale & 0xf);
	}
	if (sc->sc_flags & SCF_TIMESTAMP) {
		tp->flags |= TF_REQ_TSTMP | TF_RCVD_TSTMP;
		tp->ts_recent = sc->sc_tsrecent;
		tp->ts_recent_age = ticks;
	}
	tp->sack_on = 0;
	if (sc->sc_flags & SCF_SACK) {
		tp->flags |= TF_SACK_PERMIT;
		tp->sack_on = 1;
	}
	tp->table_mss = sc->sc_table_mss;
	if (sc->sc_key_ref != nullptr) {
		tp->flags |= TF_MD5_DIGEST;
		tp->auth_key = sc->sc_key_ref;
		tp->sack_on = 0;
		// The connection now owns the reference; without this, syncache_free would release a key
		// still in use.
		sc->sc_key_ref = nullptr;
	}
}

// Puts the new PCB on the hash under its local address and port, then connects it to the peer.
// False means the caller has to abort the socket.
bool place_pcb(struct inpcb *inp, struct syncache *sc)
{
	if (sc->sc_key.table != TABLE_ANY)
		inp->inp_rtb_id = sc->sc_key.table;
	// The connection marks its traffic as its SYN was marked.
	inp->inp_dscp = sc->sc_key.dscp;
	inp->inp_laddr = sc->sc_key.laddr;
	inp->inp_lport = sc->sc_key.lport;
	if (in_pcbinshash(inp) != 0) {
		// The PCB did not get onto the hash, so it must not look bound.
		inp->inp_laddr = 0;
		inp->inp_lport = 0;
		return false;
	}
	struct sockaddr_in sin = {sizeof sin, AF_INET, sc->sc_key.fport, {}, {}};
	memcpy(sin.sin_addr, &sc->sc_key.faddr, 4);
	if (in_pcbconnect(inp, (struct sockaddr *)&sin, thread0.td_ucred) != 0 ||
	    in_pcbgroup_update(inp) != 0) {
		// The PCB is hashed by now, so the local address is put back to the one it was inserted
		// with.
		inp->inp_laddr = sc->sc_key.laddr;
		return false;
	}
	return true;
}

// Returns the socket with its PCB unlocked, or null after undoing everything. The entry itself is
// left for the caller to free in both cases.
struct socket *syncache_socket(struct syncache *sc, struct socket *lso)
{
	struct socket *so = sonewconn(lso, SS_CONNECTED);
	if (so == nullptr) {
		tcpstat.listen_drop++;
		return nullptr;
	}
	auto *inp = (struct inpcb *)so->so_pcb;
	INP_WLOCK(inp);
	auto *tp = (struct tcpcb *)inp->inp_ppcb;
	struct tcpcb *ltp = sc->sc_tp;
	tp->scope_ifl_idx = sc->sc_scope_idx;
	tp->scope_ifl_set = sc->sc_scope_set;
	tcp_pcbinherit(ltp->t_inpcb, inp);
	if (!place_pcb(inp, sc)) {
		INP_WUNLOCK(inp);
		// The PCB lock is released before the abort, as it is on the success path before
		// returning.
		soabort(so);
		return nullptr;
	}
	setup_tcpcb(tp, sc, ltp);
	tcp_mss(tp, sc->sc_peer_mss);
	// A resent SYN-ACK hints at loss, so the connection starts with a window of one segment.
	if (sc->sc_rxmits > 0)
		tp->cwnd = tp->max_seg;
	// Bounds the rest of the handshake: tcp_timer_keep drops a connection that is not established
	// when this fires.
	tcp_timer_activate(tp, TT_KEEP, tcp_keepinit);
	INP_WUNLOCK(inp);
	tcpstat.accepts++;
	return so;
}

void fill_from_syn(struct syncache *sc, struct tcpopt *to, struct tcphdr *th, struct socket *so,
		   struct tcpcb *ltp)
{
	// The peer's sequence number and MSS must be stored before syncookie_generate, which encodes
	// both.
	sc->sc_irs = th->th_seq;
	if (to->to_flags & TOF_MSS)
		sc->sc_peer_mss = to->to_mss;
	sc->sc_iss = tcp_syncookies ? syncookie_generate(sc) : arc4random();
	fill_window(sc, so);
	if (tcp_do_rfc1323) {
		if (to->to_flags & TOF_TS) {
			sc->sc_flags |= SCF_TIMESTAMP;
			sc->sc_tsrecent = to->to_tsval;
		}
		if (to->to_flags & TOF_SCALE) {
			int s = 0;
			// Finds the smallest shift that lets a 16-bit window cover the receive buffer. For
			// 262144 bytes, 65535 << 2 is 262140 and falls short, so the shift is 3; with a peer
			// shift of 7 sc_wscale becomes 0x37.
			while (s < TCP_MAX_WINSHIFT && ((u_long)TCP_MAXWIN << s) < so->so_rcv.sb_hiwat)
				s++;
			sc->sc_flags |= SCF_WINSCALE;
			sc->sc_wscale = (uint8_t)((s << 4) | (to->to_wscale & 0xf));
		}
	}
	if (ltp->flags & TF_NOOPT)
		sc->sc_flags = SCF_NOOPT;
	if (to->to_flags & TOF_SACKPERM)
		sc->sc_flags |= SCF_SACK;
}

// The scope is set first because entry_table depends on it. The listener's index follows the
// interface of the latest SYN, while the entry keeps its own copy for later resends.
void fill_scope_and_mss(struct syncache *sc, struct tcpcb *ltp, struct mbuf *m)
{
	if (ltp->scope_ifl_set) {
		ltp->scope_ifl_idx = m->m_pkthdr.rcvif;
		sc->sc_scope_set = ltp->scope_ifl_set;
		sc->sc_scope_idx = ltp->scope_ifl_idx;
	}
	if (ltp->table_mss == TABLE_MSS_MARK) {
		rtb_t *rtb = entry_table(sc);
		const char *name = rtb != nullptr ? rtb->rtb_name : "default";
		struct socket *so = ltp->t_inpcb->inp_socket;
		sc->sc_table_mss = (uint16_t)tcpmss_get_mss_value(2, name, sc->sc_key.faddr,
								  sc->sc_key.lport, so->so_lr_id);
	}
}

// A SYN for a listener whose addresses carry a key must be signed with it.
bool signature_ok(struct syncache *sc, struct tcpopt *to, struct tcphdr *th, struct mbuf *m,
		  int tcplen, int hdrlen)
{
	void *key = tcp_getkey(sc->sc_key.table, sc->sc_key.laddr, sc->sc_key.faddr);
	uint32_t need = key != nullptr ? TF_MD5_DIGEST : 0;
	// With neither a key nor a signature there is nothing to check; a signature without a key
	// still goes to tcp_auth_ok.
	if (key == nullptr && !(to->to_flags & TOF_SIGNATURE))
		return true;
	int ok = tcp_auth_ok(m, mtod(m, uint8_t *), (uint8_t *)th, to, tcplen, hdrlen, need,
			     to->to_flags, key);
	if (!ok) {
		tcpstat.auth_drop++;
		if (key != nullptr)
			tcp_freekey(key);
		return false;
	}
	// The reference moves to the entry. On failure it was released above and the field stays null,
	// so freeing the entry does not release it twice.
	sc->sc_key_ref = key;
	return true;
}

struct syncache *new_entry()
{
	auto *sc = (struct syncache *)uma_zalloc(tcp_syncache.zone, M_NOWAIT | M_ZERO);
	if (sc != nullptr)
		return sc;
	// With the zone exhausted, one old entry is given up and the allocation tried once more; it
	// can still fail.
	if (!evict_oldest_queued())
		return nullptr;
	tcpstat.sc_zonefail++;
	return (struct syncache *)uma_zalloc(tcp_syncache.zone, M_NOWAIT | M_ZERO);
}

// Answers a repeated SYN from the existing entry, keeping its sequence number. If the send worked,
// the wait starts afresh in the same queue, without counting as a resend.
int retransmitted_syn(struct syncache *sc, struct tcpopt *to, struct mbuf *m)
{
	tcpstat.sc_dupsyn++;
	if ((sc->sc_flags & SCF_TIMESTAMP) && (to->to_flags & TOF_TS))
		sc->sc_tsrecent = to->to_tsval;
	if (syncache_respond(sc, m) == 0) {
		int q = sc->sc_rxmits;
		TAILQ_REMOVE(&tcp_syncache.timerq[q], sc, sc_timerq);
		sc->sc_rxttime = ticks + backoff_interval(q);
		// The new expiry is the latest in this queue, so the entry has to go to the tail to keep
		// the order.
		TAILQ_INSERT_TAIL(&tcp_syncache.timerq[q], sc, sc_timerq);
		start_queue_timer(q, backoff_interval(q));
		tcpstat.snd_acks++;
		tcpstat.snd_total++;
	}
	return 1;
}

void syncache_timer(void *arg);

void start_queue_timer(int q, int delta)
{
	struct callout *c = &tcp_syncache.tt_timerq[q];
	// Leaves a running callout alone; pushing it back would delay the entries already waiting.
	if (!callout_active(c))
		callout_reset(c, delta, syncache_timer, (void *)(intptr_t)q);
}

bool listener_gone(struct syncache *sc)
{
	struct inpcb *linp = sc->sc_tp->t_inpcb;
	return linp == nullptr || (linp->inp_vflag & INP_DROPPED) || linp->inp_gencnt != sc->sc_gen;
}

void syncache_timer(void *arg)
{
	int q = (int)(intptr_t)arg;
	INP_INFO_WLOCK(&tcbinfo);
	struct callout *c = &tcp_syncache.tt_timerq[q];
	// The callout was re-armed or stopped while this handler waited for the lock, so this expiry
	// no longer counts.
	if (callout_pending(c) || !callout_active(c)) {
		INP_INFO_WUNLOCK(&tcbinfo);
		return;
	}
	callout_deactivate(c);
	struct syncache *sc;
	while ((sc = TAILQ_FIRST(&tcp_syncache.timerq[q])) != nullptr &&
	       sc->sc_rxttime - ticks <= 0) {
		// With the default limit of 3, queues 0 to 2 resend and queue 3 drops. Lowering the limit
		// to 1 allows one resend; raising it above 3 changes nothing, since the last queue always
		// drops.
		if (q == NQUEUES - 1 || q >= (int)tcp_syncache.rexmt_limit || listener_gone(sc)) {
			tcpstat.sc_stale++;
			drop_entry(sc);
			continue;
		}
		// The result is not checked: a failed send uses up a try like any other, and the next
		// queue retries it.
		syncache_respond(sc, nullptr);
		tcpstat.sc_retransmitted++;
		timer_requeue(sc, q, q + 1);
	}
	if ((sc = TAILQ_FIRST(&tcp_syncache.timerq[q])) != nullptr) {
		int d = sc->sc_rxttime - ticks;
		// A callout needs at least one tick, even if the head has come due meanwhile.
		callout_reset(c, d > 0 ? d : 1, syncache_timer, arg);
	}
	INP_INFO_WUNLOCK(&tcbinfo);
}

u_int tunable(const char *name, u_int dflt)
{
	int v = (int)dflt;
	TUNABLE_INT_FETCH(name, &v);
	return (u_int)v;
}

} // namespace

extern "C" {

void syncache_init(void)
{
	tcp_syncache.cache_count = 0;
	tcp_syncache.rexmt_limit = 3;
	tcp_syncache.hash_secret = arc4random();
	tcp_syncache.hashsize = tunable("net.inet.tcp.syncache.hashsize", 512);
	tcp_syncache.bucket_limit = tunable("net.inet.tcp.syncache.bucketlimit", 30);
	tcp_syncache.cache_limit = tunable("net.inet.tcp.syncache.cachelimit", 15360);
	u_int n = tcp_syncache.hashsize;
	// The hash is reduced by masking, so the size must be a power of two: 512 gives mask 511.
	// Other values fall back to 512.
	if (n == 0 || (n & (n - 1)) != 0) {
		printf("WARNING: syncache hash size is not a power of 2.\n");
		tcp_syncache.hashsize = 512;
	}
	tcp_syncache.hashmask = tcp_syncache.hashsize - 1;
	tcp_syncache.hashbase = (struct syncache_head *)malloc(
	    tcp_syncache.hashsize * sizeof(struct syncache_head), M_SYNCACHE, M_WAITOK | M_ZERO);
	for (u_int i = 0; i < tcp_syncache.hashsize; i++) {
		TAILQ_INIT(&tcp_syncache.hashbase[i].sch_bucket);
		tcp_syncache.hashbase[i].sch_length = 0;
	}
	int mp = &debug_mpsafenet != nullptr && debug_mpsafenet ? 1 : 0;
	for (int q = 0; q < NQUEUES; q++) {
		TAILQ_INIT(&tcp_syncache.timerq[q]);
		callout_init(&tcp_syncache.tt_timerq[q], mp);
	}
	tcp_syncache.zone = uma_zcreate("syncache", sizeof(struct syncache), nullptr, nullptr,
					nullptr, nullptr, UMA_ALIGN_PTR, 0);
	uma_zone_set_max(tcp_syncache.zone, (int)tcp_syncache.cache_limit);
	// The cache starts evicting one entry before the zone is full, since a new entry is allocated
	// before it is inserted. By default 15359 cached entries and the new one make up the zone's
	// 15360.
	tcp_syncache.cache_limit--;
}

// Returns 0 with m and *lsop untouched when no entry could be made or the signature failed.
// Otherwise it returns 1 with m consumed and *lsop null, even if the SYN-ACK could not be sent.
int syncache_add(struct syncache_key *key, struct tcpopt *to, struct tcphdr *th,
		 struct socket **lsop, struct mbuf *m, int tcplen, int drop_hdrlen)
{
	struct socket *so = *lsop;
	auto *linp = (struct inpcb *)so->so_pcb;
	auto *ltp = (struct tcpcb *)linp->inp_ppcb;
	struct syncache_head *sch;
	struct syncache *sc = syncache_lookup(key, &sch);
	if (sc != nullptr && sc->sc_tp == ltp) {
		*lsop = nullptr;
		return retransmitted_syn(sc, to, m);
	}
	// Same addresses and ports but another listener: the old entry would answer for the wrong
	// socket, so it is replaced.
	if (sc != nullptr) {
		tcpstat.sc_stale++;
		syncache_drop(sc, sch);
	}
	if ((sc = new_entry()) == nullptr)
		return 0;
	sc->sc_tp = ltp;
	sc->sc_gen = linp->inp_gencnt;
	sc->sc_key = *key;
	if (!signature_ok(sc, to, th, m, tcplen, drop_hdrlen)) {
		syncache_free(sc);
		return 0;
	}
	fill_from_syn(sc, to, th, so, ltp);
	fill_scope_and_mss(sc, ltp, m);
	// The entry is linked only after a successful send; otherwise it is discarded and a repeated
	// SYN starts over.
	if (syncache_respond(sc, m) == 0) {
		syncache_insert(sc, bucket_of(key));
		tcpstat.snd_acks++;
		tcpstat.snd_total++;
	} else {
		syncache_free(sc);
		tcpstat.sc_dropped++;
	}
	*lsop = nullptr;
	return 1;
}

// Returns 0 with m untouched if the ACK matches nothing. Otherwise it returns 1 with *lsop set to
// the new socket, or to null after a failure that also freed m.
int syncache_expand(struct syncache_key *key, struct tcphdr *th, struct socket **lsop,
		    struct mbuf *m)
{
	struct syncache_head *sch;
	struct syncache *sc = syncache_lookup(key, &sch);
	bool cookie = false;
	if (sc == nullptr && tcp_syncookies && (sc = syncookie_lookup(key, th, *lsop)) != nullptr) {
		cookie = true;
		tcpstat.sc_recv_cookie++;
	}
	if (sc == nullptr)
		return 0;
	// A rebuilt entry passes by construction, as its sc_iss was taken from this ACK. A cached
	// entry with a wrong ACK stays in place.
	if (th->th_ack != sc->sc_iss + 1) {
		if (cookie)
			syncache_free(sc);
		return 0;
	}
	struct socket *so = syncache_socket(sc, *lsop);
	if (so == nullptr) {
		m_freem(m);
		tcpstat.sc_aborted++;
	} else {
		tcpstat.sc_completed++;
	}
	if (cookie)
		syncache_free(sc);
	else
		syncache_drop(sc, sch);
	*lsop = so;
	return 1;
}

void syncache_chkrst(struct syncache_key *key, struct tcphdr *th)
{
	struct syncache_head *sch;
	struct syncache *sc = syncache_lookup(key, &sch);
	// The reset has to fall within the announced window, in wrapping sequence arithmetic: with
	// sc_irs 1000 and a window of 500, from 1000 to 1500.
	if (sc != nullptr && SEQ_GEQ(th->th_seq, sc->sc_irs) &&
	    SEQ_LEQ(th->th_seq, sc->sc_irs + sc->sc_wnd)) {
		syncache_drop(sc, sch);
		tcpstat.sc_reset++;
	}
}

void syncache_badack(struct syncache_key *key)
{
	struct syncache_head *sch;
	if (struct syncache *sc = syncache_lookup(key, &sch)) {
		syncache_drop(sc, sch);
		tcpstat.sc_bad_ack++;
	}
}

void syncache_unreach(uint32_t faddr, uint16_t fport, uint32_t laddr, uint16_t lport,
		      uint16_t table, const uint8_t *th)
{
	// The zero takes no part in the lookup, which reads just the addresses, ports and table.
	struct syncache_key k = {faddr, laddr, 0, fport, lport, table};
	struct syncache_head *sch;
	struct syncache *sc = syncache_lookup(&k, &sch);
	// The quoted TCP header must carry the sequence number of our own SYN-ACK, or the error is
	// ignored.
	if (sc == nullptr || be32dec(th + 4) != sc->sc_iss)
		return;
	// One error is not enough: the entry goes only if an earlier error marked it and it has been
	// resent three times.
	if ((sc->sc_flags & SCF_UNREACH) && sc->sc_rxmits > 2) {
		syncache_drop(sc, sch);
		tcpstat.sc_unreach++;
		return;
	}
	sc->sc_flags |= SCF_UNREACH;
}

void syncache_clean_tcpcb(struct tcpcb *tp)
{
	struct sch_list *l = tp_list(tp);
	struct syncache *sc;
	// Each drop unlinks the entry from this same list, so the head is read again every time until
	// nothing is left.
	while ((sc = TAILQ_FIRST(l)) != nullptr) {
		drop_entry(sc);
		tcpstat.sc_aborted_listen++;
	}
}

} // extern "C"

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, syncookies, CTLFLAG_RW, &tcp_syncookies, 0, "");
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, syncache, CTLFLAG_RW, nullptr, "TCP SYN cache");
SYSCTL_UINT(_net_inet_tcp_syncache, OID_AUTO, bucketlimit, CTLFLAG_RD,
	    &tcp_syncache.bucket_limit, 0, "");
// Reads one less than the tunable, because syncache_init lowers it after sizing the zone.
SYSCTL_UINT(_net_inet_tcp_syncache, OID_AUTO, cachelimit, CTLFLAG_RD, &tcp_syncache.cache_limit,
	    0, "");
SYSCTL_UINT(_net_inet_tcp_syncache, OID_AUTO, count, CTLFLAG_RD, &tcp_syncache.cache_count, 0,
	    "");
SYSCTL_UINT(_net_inet_tcp_syncache, OID_AUTO, hashsize, CTLFLAG_RD, &tcp_syncache.hashsize, 0,
	    "");
SYSCTL_UINT(_net_inet_tcp_syncache, OID_AUTO, rexmtlimit, CTLFLAG_RW,
	    &tcp_syncache.rexmt_limit, 0, "");
