#pragma once
// String buffers: fixed over caller memory, fixed and allocated, or growing
// on demand. A write that does not fit marks the buffer overflowed and every
// later write is refused, so a run of appends needs one check at the end.

#include "sys/types.h"
#include "sys/malloc.h"

struct uio;

struct sbuf {
	char *s_buf;        // the data
	uint32_t s_unused;  // always zero
	int s_size;         // bytes in s_buf; one is kept for the NUL
	int s_len;          // bytes of data
	int s_flags;        // caller's flags in the low 16 bits, ours above
};

// Caller's flags.
#define SBUF_FIXEDLEN 0x00000000    // overflow when full
#define SBUF_AUTOEXTEND 0x00000001  // grow when full
#define SBUF_USRFLAGMSK 0x0000ffff
// Internal flags.
#define SBUF_DYNAMIC 0x00010000     // s_buf was allocated here
#define SBUF_FINISHED 0x00020000    // sbuf_finish was called
#define SBUF_OVERFLOWED 0x00040000  // a write did not fit
#define SBUF_DYNSTRUCT 0x00080000   // the record was allocated here

#define SBUF_MINEXTENDSIZE 16
#define SBUF_MAXEXTENDSIZE 4096
#define SBUF_MAXEXTENDINCR 4096

MALLOC_DECLARE(M_SBUF);

__BEGIN_DECLS
int sbuf_extendsize(int size);
int sbuf_extend(struct sbuf *s, int addlen);
struct sbuf *sbuf_new(struct sbuf *s, char *buf, int length, int flags);
void sbuf_delete(struct sbuf *s);
void sbuf_clear(struct sbuf *s);
int sbuf_setpos(struct sbuf *s, int pos);
int sbuf_bcat(struct sbuf *s, const void *buf, size_t len);
int sbuf_bcpy(struct sbuf *s, const void *buf, size_t len);
int sbuf_cat(struct sbuf *s, const char *str);
int sbuf_cpy(struct sbuf *s, const char *str);
int sbuf_putc(struct sbuf *s, int c);
int sbuf_printf(struct sbuf *s, const char *fmt, ...) __printflike(2, 3);
int sbuf_vprintf(struct sbuf *s, const char *fmt, va_list ap);
int sbuf_bcopyin(struct sbuf *s, const void *uaddr, size_t len);
int sbuf_copyin(struct sbuf *s, const void *uaddr, size_t len);
struct sbuf *sbuf_uionew(struct sbuf *s, struct uio *uio, int *error);
int sbuf_trim(struct sbuf *s);
int sbuf_overflowed(struct sbuf *s);
void sbuf_finish(struct sbuf *s);
char *sbuf_data(struct sbuf *s);
int sbuf_len(struct sbuf *s);
int sbuf_done(struct sbuf *s);
__END_DECLS
