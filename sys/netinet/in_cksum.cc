// The Internet checksum (RFC 1071) over an mbuf chain. Words are summed in
// host order as they lie in memory: the one's-complement sum commutes with
// byte swapping, so the complement stored as it is is right on the wire.

#include "netinet/in_cksum.h"
#include "sys/mbuf.h"

extern "C" {
void (*tarno_cksum_debug_hook)(struct mbuf *m, int len, int shortfall);
}

namespace {

inline uint32_t add_carry(uint32_t s, uint32_t w)
{
	s += w;
	return s + (s < w);
}
inline uint32_t load16(const uint8_t *p)
{
	uint16_t w;
	__builtin_memcpy(&w, p, 2);
	return w;
}
inline uint32_t load32(const uint8_t *p)
{
	uint32_t w;
	__builtin_memcpy(&w, p, 4);
	return w;
}
inline uint32_t fold(uint32_t s)
{
	s = (s >> 16) + (s & 0xffff);
	s = (s >> 16) + (s & 0xffff);
	return s;
}
inline uint32_t swap16(uint32_t s)
{
	return ((s & 0xff) << 8) | (s >> 8);
}

// Sum of a block taken as starting on an even byte; a trailing odd byte
// is the first byte of a word.
uint32_t block_sum(const uint8_t *p, int n)
{
	uint32_t s = 0;
	if (n >= 2 && ((uintptr_t)p & 1) == 0) {
		if (((uintptr_t)p & 2) != 0) {
			s = add_carry(s, load16(p));
			p += 2;
			n -= 2;
		}
		if (n >= 4 && ((uintptr_t)p & 4) != 0) {
			s = add_carry(s, load32(p));
			p += 4;
			n -= 4;
		}
	}
	for (; n >= 32; p += 32, n -= 32)
		for (int i = 0; i < 32; i += 4)
			s = add_carry(s, load32(p + i));
	for (; n >= 4; p += 4, n -= 4)
		s = add_carry(s, load32(p));
	if (n >= 2) {
		s = add_carry(s, load16(p));
		p += 2;
		n -= 2;
	}
	if (n == 1) {
		uint8_t last[2] = {p[0], 0};
		s = add_carry(s, load16(last));
	}
	return fold(s);
}

} // namespace

extern "C" {

u_short in_checksum(struct mbuf *m, int len, int off, uint32_t sum)
{
	struct mbuf *const head = m;
	const int want = len;
	uint32_t s = fold(sum);
	bool odd = false;
	while (m != nullptr && off >= m->m_len) {
		off -= m->m_len;
		m = m->m_next;
	}
	for (; m != nullptr && len > 0; m = m->m_next, off = 0) {
		int n = m->m_len - off;
		if (n > len)
			n = len;
		if (n <= 0)
			continue;
		uint32_t b = block_sum(mtod(m, const uint8_t *) + off, n);
		s = add_carry(s, odd ? swap16(b) : b);
		odd ^= (n & 1) != 0;
		len -= n;
	}
	if (len > 0 && tarno_cksum_debug_hook != nullptr)
		tarno_cksum_debug_hook(head, want, len);
	s = fold(s);
	return (u_short)~s;
}

u_short in_cksum_skip(struct mbuf *m, int len, int skip)
{
	return in_checksum(m, len - skip, skip, 0);
}

} // extern "C"
