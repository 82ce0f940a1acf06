// The remote-debugger stub's packet layer: framing, checksums and
// acknowledgements, run-length encoded replies and hex memory transfers,
// all through the chosen debug port by polling.

#include "gdb/gdb.h"
#include "gdb/gdb_int.h"
#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/libkern.h"
#include "sys/systm.h"

extern "C" {
struct gdb_dbgport *gdb_cur;   // chosen by gdb_init
char gdb_rxbuf[GDB_BUFSZ];
char *gdb_rxp;
size_t gdb_rxsz;
char gdb_txbuf[GDB_BUFSZ];
char *gdb_txp = gdb_txbuf;
}
static_assert(sizeof(gdb_rxbuf) == 400 && sizeof(gdb_txbuf) == 400);

static const char hexdigits[] = "0123456789abcdef";

static int hexval(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

static inline int gdb_getc(void)
{
	return gdb_cur->gdb_getc();
}

static inline void gdb_putc(int c)
{
	gdb_cur->gdb_putc(c);
}

// Memory reads and writes run under the framework's jump buffer: a fault
// inside the debugger comes back here as a second return from setjmp. The
// host build has no trap path and never faults.
#ifdef HOST_TEST
#define GDB_GUARD(jb) 0
#else
#define GDB_GUARD(jb) setjmp(jb)
#endif

extern "C" int gdb_rx_begin(void)
{
	for (;;) {
		int c;
		while ((c = gdb_getc()) != '$')
			;
		unsigned char sum = 0;
		char *p = gdb_rxbuf;
		gdb_rxsz = 0;
		for (;;) {
			c = gdb_getc();
			if (c == '#')
				break;
			*p++ = (char)c;
			sum += (unsigned char)c;
			gdb_rxsz++;
			if (gdb_rxsz == sizeof(gdb_rxbuf) - 1) {
				*p = '\0';
				gdb_putc('-');
				return ENOSPC;
			}
		}
		*p = '\0';
		int hi = hexval(gdb_getc());
		int lo = hexval(gdb_getc());
		if (hi < 0 || lo < 0 || ((hi << 4) | lo) != sum) {
			gdb_putc('-');
			printf("GDB: packet has invalid checksum\n");
			continue;
		}
		gdb_putc('+');
		gdb_rxp = gdb_rxbuf;
		return 0;
	}
}

extern "C" int gdb_rx_equal(const char *str)
{
	size_t len = strlen(str);
	if (len > gdb_rxsz || strncmp(gdb_rxp, str, len) != 0)
		return 0;
	gdb_rxp += len;
	gdb_rxsz -= len;
	return 1;
}

// Exactly two hex digits per byte, checked before anything is written:
// -1 for a malformed payload, 0 for a fault, 1 when written.
extern "C" int gdb_rx_mem(unsigned char *addr, size_t size)
{
	if (gdb_rxsz != size * 2)
		return -1;
	for (size_t i = 0; i < gdb_rxsz; i++)
		if (hexval((unsigned char)gdb_rxp[i]) < 0)
			return -1;

	struct _jmp_buf jb;
	struct _jmp_buf *prev = kdb_jmpbuf(&jb);
	int faulted = GDB_GUARD(&jb);
	if (!faulted) {
		for (size_t i = 0; i < size; i++) {
			int hi = hexval((unsigned char)gdb_rxp[0]);
			int lo = hexval((unsigned char)gdb_rxp[1]);
			addr[i] = (unsigned char)((hi << 4) | lo);
			gdb_rxp += 2;
			gdb_rxsz -= 2;
		}
	}
	kdb_jmpbuf(prev);
	return !faulted;
}

extern "C" int gdb_rx_varhex(uintmax_t *vp)
{
	char *start = gdb_rxp;
	size_t startsz = gdb_rxsz;
	bool neg = false;
	if (gdb_rxsz > 0 && *gdb_rxp == '-') {
		neg = true;
		gdb_rxp++;
		gdb_rxsz--;
	}
	uintmax_t v = 0;
	int digits = 0;
	while (gdb_rxsz > 0) {
		int d = hexval((unsigned char)*gdb_rxp);
		if (d < 0)
			break;
		v = (v << 4) | (uintmax_t)d;
		gdb_rxp++;
		gdb_rxsz--;
		digits++;
	}
	if (digits == 0) {
		gdb_rxp = start;
		gdb_rxsz = startsz;
		return -1;
	}
	*vp = neg ? (uintmax_t)(-(intmax_t)v) : v;
	return 0;
}

extern "C" void gdb_tx_begin(char c)
{
	gdb_txp = gdb_txbuf;
	if (c != 0)
		*gdb_txp++ = c;
}

// The punctuation of replies. A reply built past the buffer's end loses
// the character and says so on the console.
extern "C" void gdb_tx_char(char c)
{
	if (gdb_txp > &gdb_txbuf[GDB_BUFSZ - 1]) {
		printf("gdb_txp:0x%p &gdb_txbuf[%d]:0x%p\n", gdb_txp, GDB_BUFSZ - 1,
		       &gdb_txbuf[GDB_BUFSZ - 1]);
		printf("gdb_txbuf[0]:0x%p\n", &gdb_txbuf[0]);
		printf("gdb_tx_char: gdb_txbuf over flow!!!\n");
		return;
	}
	*gdb_txp++ = c;
}

// Digits and names are dropped silently at the end of the buffer; the
// replies that carry them are sized to fit.
static inline void gdb_tx_put(char c)
{
	if (gdb_txp < gdb_txbuf + GDB_BUFSZ)
		*gdb_txp++ = c;
}

extern "C" void gdb_tx_hex(uintmax_t n, int len)
{
	while (len-- > 0)
		gdb_tx_put(hexdigits[(n >> (len * 4)) & 0xf]);
}

extern "C" void gdb_tx_varhex(uintmax_t n)
{
	int len = 1;
	while (len < 16 && (n >> (len * 4)) != 0)
		len++;
	gdb_tx_hex(n, len);
}

extern "C" void gdb_tx_str(const char *s)
{
	while (*s != '\0')
		gdb_tx_put(*s++);
}

extern "C" void gdb_tx_err(int error)
{
	gdb_tx_begin('E');
	gdb_tx_hex((uintmax_t)error, 2);
	gdb_tx_end();
}

extern "C" int gdb_tx_mem(const unsigned char *addr, size_t size)
{
	struct _jmp_buf jb;
	struct _jmp_buf *prev = kdb_jmpbuf(&jb);
	int faulted = GDB_GUARD(&jb);
	if (!faulted) {
		for (size_t i = 0; i < size; i++) {
			unsigned char b = addr[i];
			gdb_tx_put(hexdigits[b >> 4]);
			gdb_tx_put(hexdigits[b & 0xf]);
		}
	}
	kdb_jmpbuf(prev);
	return !faulted;
}

extern "C" void gdb_tx_reg(int regnum)
{
	size_t regsz = 0;
	void *regp = gdb_cpu_getreg(regnum, &regsz);
	if (regp == nullptr) {
		for (size_t i = 0; i < regsz; i++)
			gdb_tx_str("xx");
	} else {
		gdb_tx_mem((const unsigned char *)regp, regsz);
	}
}

// One character of the frame, counted in the checksum.
static inline void gdb_tx_sum(int c, unsigned char *sum)
{
	gdb_putc(c);
	*sum += (unsigned char)c;
}

// Send the reply framed and run-length encoded, again until the other
// side acknowledges it. A count character is the repeat count plus 29;
// the counts that would give '#', '$', '+' or '-' are avoided by sending
// one more character plainly.
extern "C" int gdb_tx_end(void)
{
	do {
		unsigned char sum = 0;
		gdb_putc('|');
		gdb_putc('|');
		gdb_putc('|');
		gdb_putc('|');
		gdb_putc('$');
		const char *p = gdb_txbuf;
		while (p < gdb_txp) {
			char c = *p++;
			gdb_tx_sum(c, &sum);
			int n = 0;
			while (p < gdb_txp && *p == c) {
				n++;
				p++;
			}
			while (n > 96) {
				gdb_tx_sum('*', &sum);
				gdb_tx_sum(97 + 29, &sum);
				n -= 97;
				if (n > 0) {
					gdb_tx_sum(c, &sum);
					n--;
				}
			}
			if (n == 1) {
				gdb_tx_sum(c, &sum);
				n = 0;
			} else if (n == 7) {
				gdb_tx_sum(c, &sum);
				gdb_tx_sum(c, &sum);
				n = 5;
			} else if (n == 6 || n == 14 || n == 16) {
				gdb_tx_sum(c, &sum);
				n--;
			}
			if (n >= 2) {
				gdb_tx_sum('*', &sum);
				gdb_tx_sum(n + 29, &sum);
			}
		}
		gdb_putc('#');
		gdb_putc(hexdigits[sum >> 4]);
		gdb_putc(hexdigits[sum & 0xf]);
	} while (gdb_getc() != '+');
	return 0;
}
