// String buffers.

#include "sys/sbuf.h"

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Builds a string piece by piece in a buffer that is either supplied by the caller or allocated
// here, growing it on demand when SBUF_AUTOEXTEND is set. The append calls share s_len as the
// write position and keep one byte free for the NUL, which sbuf_finish writes. Once text is lost,
// SBUF_OVERFLOWED makes later appends fail until the buffer is cleared or finished. Two further
// flags record whether the buffer and the structure were allocated here, which decides what
// sbuf_delete frees.
MALLOC_DEFINE(M_SBUF, "sbuf", "string buffers");

#define SBUF_ISSET(s, f) (((s)->s_flags & (f)) != 0)
#define SBUF_SET(s, f) ((s)->s_flags |= (f))
#define SBUF_CLR(s, f) ((s)->s_flags &= ~(f))
#define SBUF_OVERFLOWEDP(s) SBUF_ISSET(s, SBUF_OVERFLOWED)
#define SBUF_CANEXTEND(s) SBUF_ISSET(s, SBUF_AUTOEXTEND)

// Bytes that may still be written; one is always kept for the NUL. A caller
// buffer of size 0 has no room at all, not -1.
static inline int
sbuf_room(const struct sbuf *s)
{
	// A size of 16 with 10 bytes used leaves room for 5.
	int room = s->s_size - s->s_len - 1;
	return room > 0 ? room : 0;
}

// Byte counts asked of sbuf_extend; too large ones simply fail there.
static inline int
sbuf_want(size_t n)
{
	return n > (size_t)__INT_MAX__ ? __INT_MAX__ : (int)n;
}

extern "C" {

// Doubles from the minimum size up to SBUF_MAXEXTENDSIZE, then grows by fixed steps, so large
// buffers do not double.
int
sbuf_extendsize(int size)
{
	int newsize = SBUF_MINEXTENDSIZE;

	while (newsize < size) {
		if (newsize < SBUF_MAXEXTENDSIZE)
			newsize *= 2;
		else if (newsize <= __INT_MAX__ - SBUF_MAXEXTENDINCR)
			newsize += SBUF_MAXEXTENDINCR;
		else
			break;  // as large as an int allows
	}
	return newsize;
}

// addlen counts bytes beyond the present size, not beyond the text. On failure the sbuf is
// unchanged, and on success s_buf may have moved, so pointers into it must be fetched again.
int
sbuf_extend(struct sbuf *s, int addlen)
{
	if (!SBUF_CANEXTEND(s))
		return -1;
	// Keep the growth rule's arithmetic inside an int.
	if (addlen < 0 || addlen > __INT_MAX__ - SBUF_MAXEXTENDINCR - s->s_size)
		return -1;
	int newsize = sbuf_extendsize(s->s_size + addlen);
	char *newbuf = (char *)malloc(newsize, M_SBUF, M_WAITOK);
	if (newbuf == nullptr)
		return -1;
	if (s->s_size > 0)
		bcopy(s->s_buf, newbuf, s->s_size);
	// A caller's buffer is never freed. The replacement belongs to the sbuf, so the flag is set
	// for later growth and deletion to free it.
	if (SBUF_ISSET(s, SBUF_DYNAMIC))
		free(s->s_buf, M_SBUF);
	else
		SBUF_SET(s, SBUF_DYNAMIC);
	s->s_buf = newbuf;
	s->s_size = newsize;
	return 0;
}

// With buf given, that memory is used in place at exactly length bytes; otherwise a buffer is
// allocated, rounded up if it may grow. A null s allocates the structure as well.
struct sbuf *
sbuf_new(struct sbuf *s, char *buf, int length, int flags)
{
	KASSERT(length >= 0,
	    ("sbuf_new: attempt to create an sbuf of negative length (%d)",
	     length));

	// Masking keeps callers from passing in the internal ownership and state flags.
	flags &= SBUF_USRFLAGMSK;
	if (s == nullptr) {
		s = (struct sbuf *)malloc(sizeof(*s), M_SBUF, M_WAITOK | M_ZERO);
		if (s == nullptr)
			return nullptr;
		flags |= SBUF_DYNSTRUCT;
	} else {
		bzero(s, sizeof(*s));
	}
	s->s_flags = flags;
	s->s_size = length;
	if (buf != nullptr) {
		s->s_buf = buf;
		return s;
	}
	if (SBUF_CANEXTEND(s))
		s->s_size = sbuf_extendsize(s->s_size);
	s->s_buf = (char *)malloc(s->s_size, M_SBUF, M_WAITOK);
	if (s->s_buf == nullptr) {
		if (SBUF_ISSET(s, SBUF_DYNSTRUCT))
			free(s, M_SBUF);
		else
			bzero(s, sizeof(*s));
		return nullptr;
	}
	SBUF_SET(s, SBUF_DYNAMIC);
	return s;
}

void
sbuf_delete(struct sbuf *s)
{
	// Read before the bzero below, which wipes the flags.
	int dynstruct = SBUF_ISSET(s, SBUF_DYNSTRUCT);

	if (SBUF_ISSET(s, SBUF_DYNAMIC))
		free(s->s_buf, M_SBUF);
	bzero(s, sizeof(*s));
	if (dynstruct)
		free(s, M_SBUF);
}

// Keeps the buffer and its size, so a grown sbuf can be refilled without allocating.
void
sbuf_clear(struct sbuf *s)
{
	SBUF_CLR(s, SBUF_FINISHED | SBUF_OVERFLOWED);
	s->s_len = 0;
}

// Can only shorten the text or leave it alone; it does not lift an overflow.
int
sbuf_setpos(struct sbuf *s, int pos)
{
	if (pos < 0 || pos > s->s_len)
		return -1;
	s->s_len = pos;
	return 0;
}

int
sbuf_bcat(struct sbuf *s, const void *buf, size_t len)
{
	const char *p = (const char *)buf;

	if (SBUF_OVERFLOWEDP(s))
		return -1;
	// Fills the room there is, then grows for the rest. In a fixed buffer of size 8 holding 5
	// bytes, adding "abc" stores "ab", marks the overflow and returns -1.
	while (len > 0) {
		size_t room = sbuf_room(s);
		if (room == 0) {
			if (sbuf_extend(s, sbuf_want(len)) < 0) {
				SBUF_SET(s, SBUF_OVERFLOWED);
				return -1;
			}
			continue;
		}
		size_t n = len < room ? len : room;
		bcopy(p, s->s_buf + s->s_len, n);
		s->s_len += (int)n;
		p += n;
		len -= n;
	}
	return 0;
}

int
sbuf_bcpy(struct sbuf *s, const void *buf, size_t len)
{
	sbuf_clear(s);
	return sbuf_bcat(s, buf, len);
}

int
sbuf_cat(struct sbuf *s, const char *str)
{
	if (SBUF_OVERFLOWEDP(s))
		return -1;
	return sbuf_bcat(s, str, strlen(str));
}

int
sbuf_cpy(struct sbuf *s, const char *str)
{
	sbuf_clear(s);
	return sbuf_cat(s, str);
}

int
sbuf_putc(struct sbuf *s, int c)
{
	if (SBUF_OVERFLOWEDP(s))
		return -1;
	// A NUL is dropped and reported as success, so this call cannot end the string early.
	if (c == '\0')
		return 0;
	if (sbuf_room(s) == 0 && sbuf_extend(s, 1) < 0) {
		SBUF_SET(s, SBUF_OVERFLOWED);
		return -1;
	}
	s->s_buf[s->s_len++] = (char)c;
	return 0;
}

int
sbuf_vprintf(struct sbuf *s, const char *fmt, va_list ap)
{
	int need;

	if (SBUF_OVERFLOWEDP(s))
		return -1;
	// Formats at the same position until the text fits or growing fails; s_len moves only after
	// the loop. With 5 bytes of room and 8 needed, it extends by 3 and formats again. Each pass
	// consumes its argument list, hence the copy.
	for (;;) {
		va_list aq;
		va_copy(aq, ap);
		// A caller buffer of size 0 is given no bytes at all.
		size_t avail = s->s_size > s->s_len ? s->s_size - s->s_len : 0;
		need = vsnprintf(s->s_buf + s->s_len, avail, fmt, aq);
		va_end(aq);
		if (need <= sbuf_room(s) ||
		    sbuf_extend(s, need - sbuf_room(s)) < 0)
			break;
	}
	int room = sbuf_room(s);
	// Text cut because growing failed is lost like any other overflow.
	if (need > room)
		SBUF_SET(s, SBUF_OVERFLOWED);
	s->s_len += need < room ? need : room;
	if (sbuf_room(s) == 0 && !SBUF_CANEXTEND(s))
		SBUF_SET(s, SBUF_OVERFLOWED);
	return SBUF_OVERFLOWEDP(s) ? -1 : 0;
}

int
sbuf_printf(struct sbuf *s, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = sbuf_vprintf(s, fmt, ap);
	va_end(ap);
	return r;
}

int
sbuf_bcopyin(struct sbuf *s, const void *uaddr, size_t len)
{
	if (SBUF_OVERFLOWEDP(s))
		return -1;
	if (len == 0)
		return 0;
	size_t room = sbuf_room(s);
	if (len > room) {
		// The result can be ignored because room is measured again, and a failed extension simply
		// leaves it as it was.
		sbuf_extend(s, sbuf_want(len - room));
		room = sbuf_room(s);
	}
	// What fits is kept; the rest is an overflow like any other write.
	size_t n = len < room ? len : room;
	if (n > 0 && copyin(uaddr, s->s_buf + s->s_len, n) != 0)
		return -1;
	s->s_len += (int)n;
	if (n < len) {
		SBUF_SET(s, SBUF_OVERFLOWED);
		return -1;
	}
	return 0;
}

int
sbuf_copyin(struct sbuf *s, const void *uaddr, size_t len)
{
	size_t done;

	if (SBUF_OVERFLOWEDP(s))
		return -1;
	// A caller buffer of size 0 lacks even the byte for the NUL.
	if (s->s_size == 0 && sbuf_extend(s, 1) < 0) {
		SBUF_SET(s, SBUF_OVERFLOWED);
		return -1;
	}
	// A len of 0 means as much as fits in the present room, without growing.
	size_t room = sbuf_room(s);
	if (len == 0)
		len = room;
	if (len > room) {
		sbuf_extend(s, sbuf_want(len - room));
		room = sbuf_room(s);
		if (len > room)
			len = room;
	}
	// len + 1 bytes: the string and its NUL, which lands in the kept byte.
	switch (copyinstr(uaddr, s->s_buf + s->s_len, len + 1, &done)) {
	case ENAMETOOLONG:
		SBUF_SET(s, SBUF_OVERFLOWED);
		[[fallthrough]];
	case 0:
		// done includes the final byte, which is not counted. With len 4 and "abcdef", 5 bytes are
		// copied and s_len grows by 4. A cut string still returns 0, so only the overflow flag
		// tells.
		s->s_len += (int)(done - 1);
		break;
	default:
		return -1;
	}
	return 0;
}

struct sbuf *
sbuf_uionew(struct sbuf *s, struct uio *uio, int *error)
{
	// Saved first, because uiomove lowers uio_resid as it copies.
	int n = uio->uio_resid;

	s = sbuf_new(s, nullptr, n + 1, 0);
	if (s == nullptr) {
		*error = ENOMEM;
		return nullptr;
	}
	*error = uiomove(s->s_buf, n, uio);
	if (*error != 0) {
		sbuf_delete(s);
		return nullptr;
	}
	// The sbuf was made without SBUF_AUTOEXTEND, so its size is exactly n + 1 and this equals n. A
	// rounded-up size would count bytes that were never read.
	s->s_len = s->s_size - 1;
	return s;
}

int
sbuf_trim(struct sbuf *s)
{
	if (SBUF_OVERFLOWEDP(s))
		return -1;
	while (s->s_len > 0 && isspace_k((unsigned char)s->s_buf[s->s_len - 1]))
		s->s_len--;
	return 0;
}

int
sbuf_overflowed(struct sbuf *s)
{
	return SBUF_OVERFLOWEDP(s);
}

void
sbuf_finish(struct sbuf *s)
{
	// A caller buffer of size 0 has no byte for the NUL.
	if (s->s_size > 0)
		s->s_buf[s->s_len] = '\0';
	// The overflow state ends here, so callers who care must ask sbuf_overflowed before finishing;
	// afterwards sbuf_len gives the length of what was kept.
	SBUF_CLR(s, SBUF_OVERFLOWED);
	SBUF_SET(s, SBUF_FINISHED);
}

char *
sbuf_data(struct sbuf *s)
{
	return s->s_buf;
}

int
sbuf_len(struct sbuf *s)
{
	if (SBUF_OVERFLOWEDP(s))
		return -1;
	return s->s_len;
}

int
sbuf_done(struct sbuf *s)
{
	return SBUF_ISSET(s, SBUF_FINISHED);
}

} // extern "C"
