// Segment signatures (RFC 2385) and the keys they are made with. This is
// the stand-in for the component that keeps connection keys: keys live in
// a small table by route table, local and peer address, and a connection
// holds a counted reference to its key.

#include "netinet/tcp_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/md5.h"
#include "sys/endian.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

constexpr int TCP_KEY_MAX = 80;
constexpr int TCP_NKEYS = 32;
constexpr int TCP_HDR = 20;

struct tcp_key {
	uint16_t table;
	uint32_t laddr, faddr;       // network order; 0 matches any
	int refs;                    // table slot plus holders
	int len;
	uint8_t secret[TCP_KEY_MAX];
};

tcp_key keys[TCP_NKEYS];
struct mtx key_mtx;

void key_lock()
{
	if (!mtx_initialized(&key_mtx))
		mtx_init(&key_mtx, "tcp keys", nullptr, MTX_DEF);
	mtx_lock(&key_mtx);
}

bool key_matches(const tcp_key &k, uint16_t table, uint32_t laddr, uint32_t faddr)
{
	return k.refs > 0 && k.len > 0 && k.table == table && (k.laddr == 0 || k.laddr == laddr) &&
	       (k.faddr == 0 || k.faddr == faddr);
}

// Feeds len bytes of the chain from off into the hash.
void md5_chain(MD5_CTX *ctx, struct mbuf *m, int off, int len)
{
	for (; m != nullptr && len > 0; m = m->m_next) {
		if (off >= m->m_len) {
			off -= m->m_len;
			continue;
		}
		int n = m->m_len - off < len ? m->m_len - off : len;
		MD5Update(ctx, mtod(m, uint8_t *) + off, (u_int)n);
		len -= n;
		off = 0;
	}
}

} // namespace

extern "C" {

// tlen is the whole segment (TCP header and data), hdrlen where its data
// starts in the packet. The header goes in without options and with a
// zero checksum, its numbers as they stand in the segment.
int tcp_compute_digest(struct mbuf *m, const uint8_t *ip, uint8_t *th, int tlen, int hdrlen,
		       uint8_t *res, void *key, int)
{
	auto *k = (tcp_key *)key;
	if (k == nullptr || k->len <= 0)
		return -1;
	int thl = (th[12] >> 4) * 4;
	uint8_t ph[12];
	memcpy(ph, ip + 12, 8);
	ph[8] = 0;
	ph[9] = 6;
	be16enc(ph + 10, (uint16_t)tlen);
	uint8_t hdr[TCP_HDR];
	memcpy(hdr, th, TCP_HDR);
	hdr[16] = hdr[17] = 0;
	MD5_CTX ctx;
	MD5Init(&ctx);
	MD5Update(&ctx, ph, sizeof ph);
	MD5Update(&ctx, hdr, sizeof hdr);
	if (tlen > thl)
		md5_chain(&ctx, m, hdrlen, tlen - thl);
	MD5Update(&ctx, k->secret, (u_int)k->len);
	MD5Final(res, &ctx);
	return 0;
}

// Installs (or with len 0 removes) the key of a table and address pair.
int tcp_setkey(uint16_t table, uint32_t laddr, uint32_t faddr, const void *secret, int len)
{
	if (len < 0 || len > TCP_KEY_MAX)
		return EINVAL;
	key_lock();
	tcp_key *free_slot = nullptr;
	for (tcp_key &k : keys) {
		if (k.refs > 0 && k.table == table && k.laddr == laddr && k.faddr == faddr) {
			k.len = 0;      // holders keep a key that no longer matches
			k.refs--;
		}
		if (k.refs == 0 && free_slot == nullptr)
			free_slot = &k;
	}
	int error = 0;
	if (len > 0 && free_slot == nullptr)
		error = ENOSPC;
	else if (len > 0) {
		*free_slot = tcp_key{table, laddr, faddr, 1, len, {}};
		memcpy(free_slot->secret, secret, (size_t)len);
	}
	mtx_unlock(&key_mtx);
	return error;
}

void *tcp_getkey(uint16_t table, uint32_t laddr, uint32_t faddr)
{
	key_lock();
	tcp_key *found = nullptr;
	for (tcp_key &k : keys)
		if (key_matches(k, table, laddr, faddr) && (found == nullptr || k.faddr != 0))
			found = &k;
	if (found != nullptr)
		found->refs++;
	mtx_unlock(&key_mtx);
	return found;
}

void tcp_freekey(void *key)
{
	if (key == nullptr)
		return;
	key_lock();
	((tcp_key *)key)->refs--;
	mtx_unlock(&key_mtx);
}

} // extern "C"
