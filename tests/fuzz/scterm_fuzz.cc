// The "sc" emulator on arbitrary byte streams over a memory text buffer of
// a size the input chooses: every write lands inside the buffer (ASan), and
// after every call the cursor lies on the screen and the changed region
// stays within it.

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;

#include "sys/malloc.h"
#include "dev/syscons/syscons.h"

extern "C" {
int hz = 100;
struct malloc_type M_DEVBUF[1];
void module_register_init(const void *) {}
void *malloc(unsigned long size, struct malloc_type *, int flags)
{
	void *p = libc_calloc(1, size ? size : 1);
	(void)flags;
	return p;
}
void free(void *p, struct malloc_type *) { libc_free(p); }
void sc_bell(scr_stat *, int, int) {}
void sc_set_border(scr_stat *, int) {}
void sc_change_cursor_shape(scr_stat *, int, int, int) {}
}

static void check(const scr_stat *scp)
{
	int size = scp->xsize * scp->ysize;
	if (scp->xpos < 0 || scp->xpos >= scp->xsize || scp->ypos < 0 ||
	    scp->ypos >= scp->ysize || scp->cursor_pos != scp->ypos * scp->xsize + scp->xpos)
		abort();
	if (scp->start <= scp->end && (scp->start < 0 || scp->end >= size))
		abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	int cols = 1 + data[0] % 132, rows = 1 + data[1] % 60;
	data += 2;
	size -= 2;
	static sc_unit sc;
	static scr_stat scp;
	memset(&sc, 0, sizeof(sc));
	memset(&scp, 0, sizeof(scp));
	for (int i = 0; i < 256; i++)
		sc.scr_map[i] = (uint8_t)i;
	sc.cur_scp = &scp;
	scp.sc = &sc;
	scp.xsize = cols;
	scp.ysize = rows;
	scp.font_size = 16;
	scp.mouse_cut_end = -1;
	scp.start = cols * rows - 1;
	sc_vtb_init(&scp.vtb, VTB_MEMORY, cols, rows, nullptr, 1);
	void *ts = malloc(sc_term_sc.te_size, M_DEVBUF, 0);
	scp.tsw = &sc_term_sc;
	(*sc_term_sc.te_init)(&scp, &ts, SC_TE_COLD_INIT);
	scp.ts = ts;
	// Chunks of the input as separate writes, so sequences span calls.
	while (size > 0) {
		size_t n = 1 + data[0] % 64;
		if (n > size)
			n = size;
		(*sc_term_sc.te_puts)(&scp, data, (int)n);
		check(&scp);
		data += n;
		size -= n;
	}
	(*sc_term_sc.te_term)(&scp, &ts);
	free(ts, M_DEVBUF);
	sc_vtb_destroy(&scp.vtb);
	return 0;
}
