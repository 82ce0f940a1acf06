#pragma once
// The kernel's own small C library.

#include "sys/types.h"

__BEGIN_DECLS
#ifndef HOST_TEST // host tests use the C library's copies of these
// Memory and strings.
void *memcpy(void *dst, const void *src, size_t len);
void *memmove(void *dst, const void *src, size_t len);
void *memset(void *b, int c, size_t len);
int memcmp(const void *b1, const void *b2, size_t len);
void bcopy(const void *src, void *dst, size_t len);
void bzero(void *buf, size_t len);
int bcmp(const void *b1, const void *b2, size_t len);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t maxlen);
int strcmp(const char *s1, const char *s2);
int strncmp(const char *s1, const char *s2, size_t n);
char *strcpy(char *to, const char *from);
char *strncpy(char *dst, const char *src, size_t n);
char *strcat(char *s, const char *append);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *s, const char *find);
#endif
size_t strlcpy(char *dst, const char *src, size_t siz);
size_t strlcat(char *dst, const char *src, size_t siz);
char *index(const char *s, int c);
char *rindex(const char *s, int c);

// Numbers.
quad_t strtoq(const char *nptr, char **endptr, int base);
u_quad_t strtouq(const char *nptr, char **endptr, int base);
long strtol(const char *nptr, char **endptr, int base);
unsigned long strtoul(const char *nptr, char **endptr, int base);

// Small routines.
char *inet_ntoa(uint32_t ina);
char *inet_ntoa_r(uint32_t ina, char *buf);
int scanc(u_int size, const u_char *cp, const u_char table[], int mask);
int skpc(int mask, int size, char *cp);
int strvalid(const char *buf, int len);

// CRC-32 of gzip and Ethernet (reflected 0xedb88320). crc32_raw neither
// presets nor inverts: a whole-message CRC is crc32_raw(b, n, ~0U) ^ ~0U.
// crc32_raw works a byte at a time with crc32_tab, the form some formats
// prescribe; crc32_sliced gives the same value several times faster.
extern const uint32_t *const crc32_tab;
uint32_t crc32_raw(const void *buf, size_t size, uint32_t crc);
uint32_t crc32_sliced(const void *buf, size_t size, uint32_t crc);

// Cheap pseudo-random numbers: a linear congruential generator for jitter
// and spreading (random, randlog2, randval), and an ARC4 stream rekeyed from
// the entropy device for unpredictable bytes (arc4random, arc4rand).
extern u_int32_t randseed;
void srandom(u_long seed);
u_long random(void);
u_int32_t randlog2(int n);
u_int32_t randval(u_int32_t n);
u_int32_t arc4random(void);
void arc4rand(void *ptr, u_int len, int reseed);
__END_DECLS

static inline int imax(int a, int b) { return a > b ? a : b; }
static inline int imin(int a, int b) { return a < b ? a : b; }
static inline u_int max(u_int a, u_int b) { return a > b ? a : b; }
static inline u_int min(u_int a, u_int b) { return a < b ? a : b; }
static inline int isspace_k(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
