// IPv4 reassembly. Each datagram's queue keeps its fragments as a sorted
// list of contiguous runs; a fragment touching a run joins it at once, so
// a complete datagram is one run. Queues expire after 60 seconds, their
// number is bounded, and so is the number of runs per datagram.

#include "netinet/ip_reass.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "vm/uma.h"

extern "C" {
int nipq;
int maxnipq;
int maxfragsperpacket = 16;
struct ipq *ip_frag_hashtable[IPREASS_NHASH];
}

namespace {

struct mtx ipqlock;
uma_zone_t ipq_zone;
struct ipq *frag_timeout;           // the expiry list's head
struct ipq **frag_timeout_tail = &frag_timeout;

constexpr int IP_MF = 0x2000;
constexpr int IP_OFFMASK = 0x1fff;
constexpr int MAX_RUNS = 255;       // what the 8-bit run count can hold

uint32_t now_second()
{
	struct timeval tv;
	getmicrouptime(&tv);
	return (uint32_t)tv.tv_sec;
}

struct mbuf *run_mbuf(struct ipq_run *r)
{
	return (struct mbuf *)((char *)r - offsetof(struct mbuf, M_dat.MH.MH_dat.MH_databuf));
}
struct ipq_run *run_of(struct mbuf *m)
{
	return (struct ipq_run *)m->m_pktdat;
}
uint32_t run_end(const struct ipq_run *r)
{
	return r->ir_off + r->ir_len;
}

uint32_t word(const uint8_t *p)
{
	uint32_t w;
	memcpy(&w, p, 4);
	return w;
}

unsigned bucket_of(uint32_t key, const uint8_t *src, const uint8_t *dst)
{
	return (key ^ word(src) ^ word(dst)) % IPREASS_NHASH;
}

void unlink(struct ipq *fp)
{
	if ((*fp->ipq_prev = fp->ipq_next) != nullptr)
		fp->ipq_next->ipq_prev = fp->ipq_prev;
	if ((*fp->ipq_tprev = fp->ipq_tnext) != nullptr)
		fp->ipq_tnext->ipq_tprev = fp->ipq_tprev;
	else
		frag_timeout_tail = fp->ipq_tprev;
}

struct ipq *find(unsigned b, uint32_t key, const uint8_t *ip)
{
	for (struct ipq *fp = ip_frag_hashtable[b]; fp != nullptr; fp = fp->ipq_next)
		if (fp->ipq_key == key && memcmp(fp->ipq_hdr + 12, ip + 12, 8) == 0)
			return fp;
	return nullptr;
}

// A new queue at the head of its bucket and the tail of the expiry list.
struct ipq *create(unsigned b, uint32_t key, const uint8_t *ip)
{
	auto *fp = (struct ipq *)uma_zalloc(ipq_zone, M_NOWAIT | M_ZERO);
	if (fp == nullptr)
		return nullptr;
	if (maxnipq > 0 && nipq > maxnipq && frag_timeout != nullptr) {
		ipstat.ips_reass++;
		ip_freef(frag_timeout);
	}
	nipq++;
	fp->ipq_expire = now_second() + IPFRAGTTL;
	fp->ipq_key = key;
	memcpy(fp->ipq_hdr + 12, ip + 12, 8);
	if ((fp->ipq_next = ip_frag_hashtable[b]) != nullptr)
		fp->ipq_next->ipq_prev = &fp->ipq_next;
	ip_frag_hashtable[b] = fp;
	fp->ipq_prev = &ip_frag_hashtable[b];
	fp->ipq_tprev = frag_timeout_tail;
	*frag_timeout_tail = fp;
	frag_timeout_tail = &fp->ipq_tnext;
	return fp;
}

// Frees queues from the head of the expiry list, counting their runs as
// dropped fragments, while there are more than the limit.
void trim_to(int limit)
{
	while (nipq > limit && frag_timeout != nullptr) {
		ipstat.ips_fragdropped += frag_timeout->ipq_nruns;
		ip_freef(frag_timeout);
	}
}

// Makes the fragment's first mbuf able to hold a run record in its
// internal data area, the header removed unless the offset is 0.
struct mbuf *prepare_run(struct mbuf *m, int hlen, bool first)
{
	if (!(m->m_flags & M_EXT)) {
		if (!first)
			m_adj(m, hlen);
		return m;
	}
	if (first) {
		int len = hlen + 8 < m->m_pkthdr.len ? hlen + 8 : m->m_pkthdr.len;
		return m_copyup(m, len, 0);
	}
	struct mbuf *n = m_gethdr(M_NOWAIT, MT_DATA);
	if (n == nullptr) {
		ipstat.ips_fragdropped++;
		m_freem(m);
		return nullptr;
	}
	m_move_pkthdr(n, m);
	n->m_data = n->m_pktdat + sizeof(struct ipq_run);
	n->m_len = 0;
	n->m_next = m;
	m_adj(n, hlen);
	return n;
}

// Joins the following runs that the run now reaches.
void merge_forward(struct ipq *fp, struct ipq_run *cur)
{
	while (struct ipq_run *next = cur->ir_next) {
		if (next->ir_off > run_end(cur))
			break;
		cur->ir_next = next->ir_next;
		struct mbuf *nm = run_mbuf(next);
		if (run_end(next) <= run_end(cur)) {
			m_freem(nm);
			continue;
		}
		uint32_t overlap = run_end(cur) - next->ir_off;
		cur->ir_len = run_end(next) - cur->ir_off;
		cur->ir_mf = next->ir_mf;
		m_adj(nm, (int)overlap);
		m_cat(run_mbuf(cur), nm);
		fp->ipq_nruns--;
	}
}

bool complete(const struct ipq *fp)
{
	const struct ipq_run *r = fp->ipq_runs;
	if (r == nullptr || r->ir_off != 0)
		return false;
	for (; r->ir_next != nullptr; r = r->ir_next)
		if (r->ir_next->ir_off != run_end(r))
			return false;
	return !r->ir_mf;
}

// The whole datagram from a complete queue, which is freed; null when it
// would be longer than 65535 bytes.
struct mbuf *finish(struct ipq *fp)
{
	struct ipq_run *r = fp->ipq_runs;
	struct mbuf *m = run_mbuf(r);
	uint32_t end = run_end(r);
	for (struct ipq_run *next = r->ir_next; next != nullptr;) {
		struct ipq_run *after = next->ir_next;
		end = run_end(next);
		m_cat(m, run_mbuf(next));
		next = after;
	}
	uint8_t hdr[20];
	memcpy(hdr, fp->ipq_hdr, sizeof hdr);
	fp->ipq_runs = nullptr;
	unlink(fp);
	uma_zfree(ipq_zone, fp);
	nipq--;
	ipstat.ips_reassembled++;
	uint32_t total = (uint32_t)(hdr[0] & 0xf) * 4 + end;
	if (total > 65535) {
		ipstat.ips_badlen++;
		m_freem(m);
		return nullptr;
	}
	uint8_t *ip = mtod(m, uint8_t *);
	memcpy(ip, hdr, sizeof hdr);
	be16enc(ip + 2, (uint16_t)total);
	ip[6] = ip[7] = 0;
	m->m_pkthdr.len = (int)m_length(m, nullptr);
	return m;
}

// Adds a fragment to its queue: joined to the run it touches, else a run
// of its own; then the runs it now reaches are joined. False when the
// fragment was dropped; with *full set when one more run than the 8-bit
// count holds was made.
bool add_fragment(struct ipq *fp, struct mbuf *m, int hlen, uint32_t foff, uint32_t plen,
		  bool mf, bool *full)
{
	struct ipq_run *prev = nullptr;
	for (struct ipq_run *r = fp->ipq_runs; r != nullptr && r->ir_off <= foff; r = r->ir_next)
		prev = r;
	if (prev != nullptr && run_end(prev) >= foff) {
		uint32_t overlap = run_end(prev) - foff;
		if (overlap >= plen) {
			ipstat.ips_fragdropped++;
			m_freem(m);
			return false;
		}
		m_adj(m, hlen + (int)overlap);
		prev->ir_mf = mf;
		prev->ir_len += plen - overlap;
		m_cat(run_mbuf(prev), m);
		merge_forward(fp, prev);
		return true;
	}
	if ((m = prepare_run(m, hlen, foff == 0)) == nullptr)
		return false;
	struct ipq_run *r = run_of(m);
	r->ir_off = foff;
	r->ir_len = plen;
	r->ir_mf = mf;
	struct ipq_run **link = prev != nullptr ? &prev->ir_next : &fp->ipq_runs;
	r->ir_next = *link;
	*link = r;
	if (fp->ipq_nruns == MAX_RUNS)
		*full = true;
	else
		fp->ipq_nruns++;
	merge_forward(fp, r);
	return true;
}

} // namespace

extern "C" {

void ip_reass_init(void)
{
	if (ipq_zone != nullptr)
		return;
	mtx_init(&ipqlock, "ipqlock", nullptr, MTX_DEF);
	maxnipq = nmbclusters / 128;
	maxfragsperpacket = 16;
	ipq_zone = uma_zcreate("ipq", sizeof(struct ipq), nullptr, nullptr, nullptr, nullptr,
			       sizeof(void *) - 1, 0);
	maxnipq_update();
	EVENTHANDLER_REGISTER(nmbclusters_change, ipq_zone_change, nullptr, 10000);
}

void ip_freef(struct ipq *fp)
{
	unlink(fp);
	while (struct ipq_run *r = fp->ipq_runs) {
		fp->ipq_runs = r->ir_next;
		m_freem(run_mbuf(r));
	}
	uma_zfree(ipq_zone, fp);
	nipq--;
}

struct mbuf *ip_reass(struct mbuf *m, int hlen)
{
	ipstat.ips_fragments++;
	uint8_t *ip = mtod(m, uint8_t *);
	int total = be16dec(ip + 2), plen = total - hlen;
	uint16_t offw = be16dec(ip + 6);
	bool mf = (offw & IP_MF) != 0;
	if (plen <= 0 || (mf && (plen & 7) != 0)) {
		ipstat.ips_fragdropped++;
		m_freem(m);
		return nullptr;
	}
	uint32_t foff = (uint32_t)(offw & IP_OFFMASK) * 8;
	uint16_t id;
	memcpy(&id, ip + 4, 2);
	uint32_t key = (uint32_t)ip[9] << 16 | id;
	mtx_lock(&ipqlock);
	unsigned b = bucket_of(key, ip + 12, ip + 16);
	struct ipq *fp = find(b, key, ip);
	if (fp == nullptr && (fp = create(b, key, ip)) == nullptr) {
		ipstat.ips_fragdropped++;
		m_freem(m);
		mtx_unlock(&ipqlock);
		return nullptr;
	}
	if (foff == 0)
		memcpy(fp->ipq_hdr, ip, 20);
	if (m->m_pkthdr.len > total)
		m_adj(m, total - m->m_pkthdr.len);
	struct mbuf *done = nullptr;
	bool full = false;
	if (add_fragment(fp, m, hlen, foff, (uint32_t)plen, mf, &full)) {
		if (full || fp->ipq_nruns > maxfragsperpacket) {
			ipstat.ips_fragdropped += fp->ipq_nruns + (full ? 1u : 0u);
			ip_freef(fp);
		} else if (complete(fp)) {
			done = finish(fp);
		}
	}
	mtx_unlock(&ipqlock);
	return done;
}

void ip_slowtimo(void)
{
	mtx_lock(&ipqlock);
	uint32_t now = now_second();
	while (frag_timeout != nullptr && frag_timeout->ipq_expire <= now) {
		ipstat.ips_fragtimeout++;
		ip_freef(frag_timeout);
	}
	if (maxnipq >= 0)
		trim_to(maxnipq);
	mtx_unlock(&ipqlock);
}

void ip_drain(void)
{
	mtx_lock(&ipqlock);
	trim_to(0);
	mtx_unlock(&ipqlock);
}

void maxnipq_update(void)
{
	if (ipq_zone == nullptr)
		return;
	uma_zone_set_max(ipq_zone, maxnipq < 0 ? 0 : maxnipq == 0 ? 1 : maxnipq);
}

void ipq_zone_change(void *)
{
	if (maxnipq > 0 && maxnipq < nmbclusters / 32) {
		maxnipq = nmbclusters / 32;
		maxnipq_update();
	}
}

static int sysctl_maxnipq(SYSCTL_HANDLER_ARGS)
{
	int val = maxnipq;
	int error = sysctl_handle_int(oidp, &val, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (val < -1)
		return EINVAL;
	maxnipq = val;
	maxnipq_update();
	return 0;
}

// The run count is 8 bits wide: a larger limit could never be reached.
static int sysctl_maxfragsperpacket(SYSCTL_HANDLER_ARGS)
{
	int val = maxfragsperpacket;
	int error = sysctl_handle_int(oidp, &val, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (val > MAX_RUNS)
		return EINVAL;
	maxfragsperpacket = val;
	return 0;
}

} // extern "C"

SYSCTL_DECL(_net_inet_ip);
SYSCTL_PROC(_net_inet_ip, OID_AUTO, maxfragpackets, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_maxnipq, "I", "Maximum number of IPv4 fragment reassembly queue entries");
SYSCTL_INT(_net_inet_ip, OID_AUTO, fragpackets, CTLFLAG_RD, &nipq, 0,
	   "Current number of IPv4 fragment reassembly queue entries");
SYSCTL_PROC(_net_inet_ip, OID_AUTO, maxfragsperpacket, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_maxfragsperpacket, "I", "Maximum number of IPv4 fragments allowed per packet");
