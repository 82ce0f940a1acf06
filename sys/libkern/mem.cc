// Memory block routines. The compiler also calls these on its own (struct
// copies, zeroing), so their loops must never be turned back into calls to
// themselves. Blocks of STRING_MIN bytes or more move with the string
// instructions (rep movsl / rep stosl, the tail by bytes): one instruction
// a word where the loops took four, and no byte loop for a copy whose ends
// are not word aligned. Every entry into the kernel clears the direction
// flag, as the calling convention wants; the routines do so as well.

#include "sys/libkern.h"

#define NOPATTERN __attribute__((optimize("no-tree-loop-distribute-patterns")))

typedef uint32_t __attribute__((__may_alias__)) word_t;

static inline bool
word_aligned(const void *a, const void *b)
{
	return (((uintptr_t)a | (uintptr_t)b) & (sizeof(word_t) - 1)) == 0;
}

extern "C" {

constexpr size_t STRING_MIN = 16;

NOPATTERN void *
memcpy(void *dst, const void *src, size_t len)
{
	char *d = (char *)dst;
	const char *s = (const char *)src;

	if (len >= STRING_MIN) {
		size_t words = len / sizeof(word_t);
		__asm__ __volatile__("cld; rep movsl; movl %3, %%ecx; rep movsb"
				     : "+D"(d), "+S"(s), "+c"(words)
				     : "r"((uint32_t)(len % sizeof(word_t)))
				     : "memory", "cc");
		return dst;
	}
	if (word_aligned(d, s)) {
		for (; len >= sizeof(word_t); len -= sizeof(word_t)) {
			*(word_t *)d = *(const word_t *)s;
			d += sizeof(word_t);
			s += sizeof(word_t);
		}
	}
	while (len-- > 0)
		*d++ = *s++;
	return dst;
}

NOPATTERN void *
memmove(void *dst, const void *src, size_t len)
{
	char *d = (char *)dst;
	const char *s = (const char *)src;

	if (d == s || len == 0)
		return dst;
	if (d < s || d >= s + len)
		return memcpy(dst, src, len);  // forward copy is safe

	// dst overlaps the tail of src: copy from the end.
	d += len;
	s += len;
	if (word_aligned(d, s)) {
		for (; len >= sizeof(word_t); len -= sizeof(word_t)) {
			d -= sizeof(word_t);
			s -= sizeof(word_t);
			*(word_t *)d = *(const word_t *)s;
		}
	}
	while (len-- > 0)
		*--d = *--s;
	return dst;
}

NOPATTERN void *
memset(void *b, int c, size_t len)
{
	u_char *p = (u_char *)b;
	const u_char v = (u_char)c;
	const word_t w = v * 0x01010101u;

	if (len >= STRING_MIN) {
		size_t words = len / sizeof(word_t);
		__asm__ __volatile__("cld; rep stosl; movl %3, %%ecx; rep stosb"
				     : "+D"(p), "+c"(words)
				     : "a"(w), "r"((uint32_t)(len % sizeof(word_t)))
				     : "memory", "cc");
		return b;
	}
	while (len > 0 && ((uintptr_t)p & (sizeof(word_t) - 1)) != 0) {
		*p++ = v;
		len--;
	}
	for (; len >= sizeof(word_t); len -= sizeof(word_t)) {
		*(word_t *)p = w;
		p += sizeof(word_t);
	}
	while (len-- > 0)
		*p++ = v;
	return b;
}

NOPATTERN int
memcmp(const void *b1, const void *b2, size_t len)
{
	const u_char *p1 = (const u_char *)b1;
	const u_char *p2 = (const u_char *)b2;

	for (; len > 0; len--, p1++, p2++)
		if (*p1 != *p2)
			return (int)*p1 - (int)*p2;
	return 0;
}

NOPATTERN void
bcopy(const void *src, void *dst, size_t len)
{
	memmove(dst, src, len);
}

NOPATTERN void
bzero(void *buf, size_t len)
{
	memset(buf, 0, len);
}

NOPATTERN int
bcmp(const void *b1, const void *b2, size_t len)
{
	return memcmp(b1, b2, len) != 0;
}

} // extern "C"
