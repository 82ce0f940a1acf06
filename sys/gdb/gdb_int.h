#pragma once
// The remote-debugger stub's packet layer and the machine half it calls.

#include "sys/types.h"
#include "i386/include/gdb_machdep.h"

#define GDB_BUFSZ 400     // each of the receive and transmit buffers

__BEGIN_DECLS
extern char gdb_rxbuf[GDB_BUFSZ];
extern char *gdb_rxp;
extern size_t gdb_rxsz;
extern char gdb_txbuf[GDB_BUFSZ];
extern char *gdb_txp;

int gdb_rx_begin(void);
int gdb_rx_equal(const char *str);
int gdb_rx_mem(unsigned char *addr, size_t size);
int gdb_rx_varhex(uintmax_t *vp);

void gdb_tx_begin(char c);
void gdb_tx_char(char c);
int gdb_tx_end(void);
int gdb_tx_mem(const unsigned char *addr, size_t size);
void gdb_tx_reg(int regnum);
void gdb_tx_hex(uintmax_t n, int len);
void gdb_tx_str(const char *s);
void gdb_tx_varhex(uintmax_t n);
void gdb_tx_err(int error);
__END_DECLS

// The next character of the received packet, or -1 at its end.
static inline int gdb_rx_char(void)
{
	if (gdb_rxsz == 0)
		return -1;
	gdb_rxsz--;
	return (unsigned char)*gdb_rxp++;
}

static inline void gdb_tx_empty(void)
{
	gdb_tx_begin(0);
	gdb_tx_end();
}

static inline void gdb_tx_ok(void)
{
	gdb_tx_begin('O');
	gdb_tx_char('K');
	gdb_tx_end();
}

// Room left in the transmit buffer.
static inline size_t gdb_tx_room(void)
{
	return (size_t)(gdb_txbuf + GDB_BUFSZ - gdb_txp);
}
