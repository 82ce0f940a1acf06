// Syscons text buffers: a terminal's memory copy, the adapter's text window
// and the scroll-back ring share one record and one set of cell operations.
//
// A buffer whose storage could not be had is left invalid with no storage,
// and every operation on it does nothing, so a failed no-wait allocation
// can never be written through; the callers keep their old buffer.

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "dev/syscons/syscons.h"


namespace {

bool usable(const sc_vtb_t *vtb)
{
	return (vtb->vtb_flags & VTB_VALID) && vtb->vtb_buffer != nullptr &&
	       vtb->vtb_size > 0;
}

// Adapter memory is copied a word at a time in address order, backwards
// when the ranges overlap that way.
void generic_bcopy(const uint16_t *from, uint16_t *to, int count)
{
	volatile const uint16_t *s = from;
	volatile uint16_t *d = to;
	if (d > s && d < s + count) {
		for (int i = count - 1; i >= 0; i--)
			d[i] = s[i];
	} else {
		for (int i = 0; i < count; i++)
			d[i] = s[i];
	}
}

void cell_copy(const sc_vtb_t *a, const uint16_t *from, const sc_vtb_t *b,
	       uint16_t *to, int count)
{
	if (count <= 0)
		return;
	if (a->vtb_type == VTB_FRAMEBUFFER || b->vtb_type == VTB_FRAMEBUFFER)
		generic_bcopy(from, to, count);
	else
		memmove(to, from, (size_t)count * sizeof(uint16_t));
}

void fillw(uint16_t val, uint16_t *p, int count)
{
	volatile uint16_t *d = p;
	for (int i = 0; i < count; i++)
		d[i] = val;
}

// Clamps a range starting at `at` to the buffer; the count left.
int clamp(const sc_vtb_t *vtb, int at, int count)
{
	if (at < 0 || at >= vtb->vtb_size || count <= 0)
		return 0;
	return count > vtb->vtb_size - at ? vtb->vtb_size - at : count;
}

} // namespace

extern "C" {

size_t sc_vtb_size(int cols, int rows)
{
	return (size_t)cols * (size_t)rows * sizeof(uint16_t);
}

void sc_vtb_init(sc_vtb_t *vtb, int type, int cols, int rows, void *buf, int wait)
{
	vtb->vtb_flags = 0;
	vtb->vtb_type = type;
	vtb->vtb_cols = cols;
	vtb->vtb_rows = rows;
	vtb->vtb_size = cols * rows;
	vtb->vtb_buffer = nullptr;
	vtb->vtb_tail = 0;

	switch (type) {
	case VTB_MEMORY:
	case VTB_RINGBUFFER:
		if (buf == nullptr && cols * rows != 0) {
			vtb->vtb_buffer = static_cast<uint16_t *>(
			    malloc(sc_vtb_size(cols, rows), M_DEVBUF,
				   (wait ? M_WAITOK : M_NOWAIT) | M_ZERO));
			if (vtb->vtb_buffer == nullptr)
				return;   // left invalid: see the note above
			vtb->vtb_flags |= VTB_ALLOCED;
		} else {
			vtb->vtb_buffer = static_cast<uint16_t *>(buf);
		}
		vtb->vtb_flags |= VTB_VALID;
		break;
	case VTB_FRAMEBUFFER:
		vtb->vtb_buffer = static_cast<uint16_t *>(buf);
		vtb->vtb_flags |= VTB_VALID;
		break;
	default:
		break;
	}
}

void sc_vtb_destroy(sc_vtb_t *vtb)
{
	uint16_t *p = vtb->vtb_buffer;
	if ((vtb->vtb_type == VTB_MEMORY || vtb->vtb_type == VTB_RINGBUFFER) &&
	    (vtb->vtb_flags & VTB_ALLOCED) && p != nullptr)
		free(p, M_DEVBUF);
	vtb->vtb_flags = 0;
	vtb->vtb_type = VTB_INVALID;
	vtb->vtb_cols = vtb->vtb_rows = vtb->vtb_size = 0;
	vtb->vtb_buffer = nullptr;
	vtb->vtb_tail = 0;
}

uint16_t *sc_vtb_pointer(sc_vtb_t *vtb, int at)
{
	return vtb->vtb_buffer + at;
}

int sc_vtb_pos(sc_vtb_t *vtb, int pos, int offset)
{
	if (vtb->vtb_size <= 0)
		return 0;
	return (pos + vtb->vtb_size + offset) % vtb->vtb_size;
}

int sc_vtb_getc(sc_vtb_t *vtb, int at)
{
	if (!usable(vtb) || at < 0 || at >= vtb->vtb_size)
		return 0;
	return vtb->vtb_buffer[at] & 0x00ff;
}

int sc_vtb_geta(sc_vtb_t *vtb, int at)
{
	if (!usable(vtb) || at < 0 || at >= vtb->vtb_size)
		return 0;
	return vtb->vtb_buffer[at] & 0xff00;
}

void sc_vtb_putc(sc_vtb_t *vtb, int at, int c, int a)
{
	if (!usable(vtb) || at < 0 || at >= vtb->vtb_size)
		return;
	volatile uint16_t *p = vtb->vtb_buffer + at;
	*p = (uint16_t)(a | c);
}

uint16_t *sc_vtb_putchar(sc_vtb_t *vtb, uint16_t *p, int c, int a)
{
	if (!usable(vtb))
		return p;
	*(volatile uint16_t *)p = (uint16_t)(a | c);
	return p + 1;
}

void sc_vtb_clear(sc_vtb_t *vtb, int c, int attr)
{
	if (!usable(vtb))
		return;
	uint16_t val = (uint16_t)(attr | c);
	uint16_t *p = vtb->vtb_buffer;
	if (vtb->vtb_type == VTB_FRAMEBUFFER || vtb->vtb_size <= 0) {
		fillw(val, p, vtb->vtb_size);
		return;
	}
	// Memory buffers (a history ring can be large) fill by doubling
	// copies; the frame buffer above takes word writes.
	p[0] = val;
	for (int done = 1; done < vtb->vtb_size;) {
		int n = done < vtb->vtb_size - done ? done : vtb->vtb_size - done;
		memcpy(p + done, p, (size_t)n * sizeof(*p));
		done += n;
	}
}

void sc_vtb_copy(sc_vtb_t *vtb1, int from, sc_vtb_t *vtb2, int to, int count)
{
	if (!usable(vtb1) || !usable(vtb2))
		return;
	count = clamp(vtb1, from, count);
	count = clamp(vtb2, to, count);
	cell_copy(vtb1, vtb1->vtb_buffer + from, vtb2, vtb2->vtb_buffer + to, count);
}

void sc_vtb_append(sc_vtb_t *vtb1, int from, sc_vtb_t *vtb2, int count)
{
	if (vtb2->vtb_type != VTB_RINGBUFFER || !usable(vtb1) || !usable(vtb2))
		return;
	count = clamp(vtb1, from, count);
	while (count > 0) {
		int len = vtb2->vtb_size - vtb2->vtb_tail;
		if (len > count)
			len = count;
		cell_copy(vtb1, vtb1->vtb_buffer + from, vtb2,
			  vtb2->vtb_buffer + vtb2->vtb_tail, len);
		from += len;
		count -= len;
		vtb2->vtb_tail = sc_vtb_pos(vtb2, vtb2->vtb_tail, len);
	}
}

void sc_vtb_seek(sc_vtb_t *vtb, int pos)
{
	if (vtb->vtb_size > 0)
		vtb->vtb_tail = ((pos % vtb->vtb_size) + vtb->vtb_size) % vtb->vtb_size;
}

void sc_vtb_erase(sc_vtb_t *vtb, int at, int count, int c, int attr)
{
	if (!usable(vtb))
		return;
	count = clamp(vtb, at, count);
	fillw((uint16_t)(attr | c), vtb->vtb_buffer + at, count);
}

void sc_vtb_move(sc_vtb_t *vtb, int from, int to, int count)
{
	if (!usable(vtb))
		return;
	count = clamp(vtb, from, count);
	count = clamp(vtb, to, count);
	cell_copy(vtb, vtb->vtb_buffer + from, vtb, vtb->vtb_buffer + to, count);
}

void sc_vtb_delete(sc_vtb_t *vtb, int at, int count, int c, int attr)
{
	if (!usable(vtb) || at < 0 || at >= vtb->vtb_size || count <= 0)
		return;
	if (at + count > vtb->vtb_size) {
		fillw((uint16_t)(attr | c), vtb->vtb_buffer + at, vtb->vtb_size - at);
		return;
	}
	int len = vtb->vtb_size - at - count;
	cell_copy(vtb, vtb->vtb_buffer + at + count, vtb, vtb->vtb_buffer + at, len);
	fillw((uint16_t)(attr | c), vtb->vtb_buffer + at + len, count);
}

void sc_vtb_ins(sc_vtb_t *vtb, int at, int count, int c, int attr)
{
	if (!usable(vtb) || at < 0 || at >= vtb->vtb_size || count <= 0)
		return;
	if (at + count > vtb->vtb_size) {
		fillw((uint16_t)(attr | c), vtb->vtb_buffer + at, vtb->vtb_size - at);
		return;
	}
	cell_copy(vtb, vtb->vtb_buffer + at, vtb, vtb->vtb_buffer + at + count,
		  vtb->vtb_size - at - count);
	fillw((uint16_t)(attr | c), vtb->vtb_buffer + at, count);
}

} // extern "C"

// A fresh memory buffer of cols x rows in place of *vtb; with keep, the
// old cells are carried over. When the new storage cannot be had the old
// buffer stays as it was and ENOMEM is answered.
extern "C" int sc_vtb_replace(sc_vtb_t *vtb, int cols, int rows, int wait, int keep)
{
	sc_vtb_t fresh;
	sc_vtb_init(&fresh, VTB_MEMORY, cols, rows, nullptr, wait);
	if (!(fresh.vtb_flags & VTB_VALID))
		return ENOMEM;
	if (keep && (vtb->vtb_flags & VTB_VALID)) {
		int n = vtb->vtb_size < fresh.vtb_size ? vtb->vtb_size : fresh.vtb_size;
		sc_vtb_copy(vtb, 0, &fresh, 0, n);
		// A static buffer (the console's first) is simply left.
		if (vtb->vtb_flags & VTB_ALLOCED)
			sc_vtb_destroy(vtb);
	} else {
		sc_vtb_destroy(vtb);
	}
	*vtb = fresh;
	return 0;
}
