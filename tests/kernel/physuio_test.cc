// Moving data between a uio and pages that have no mapping of their own:
// the move stops at the smaller of the count and the uio's residual,
// walks iovecs of any length (empty ones too) and crosses page edges,
// and a uio that asks for no copy still advances.

#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/sf_buf.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "vm/vm.h"
#include "vm/vm_page.h"

extern "C" int uiomove_fromphys(struct vm_page **ma, vm_offset_t offset, int n,
				struct uio *uio);

namespace {
constexpr int NPAGES = 3;
struct vm_page *pages[NPAGES];

u_char pattern(int at) { return (u_char)(at * 13 + 5); }

bool pages_ready()
{
	for (int i = 0; i < NPAGES; i++) {
		if (pages[i] == nullptr)
			pages[i] = vm_page_alloc(nullptr, (vm_pindex_t)i,
						 VM_ALLOC_NORMAL | VM_ALLOC_NO_OBJECT |
						     VM_ALLOC_WIRED);
		if (pages[i] == nullptr)
			return false;
	}
	return true;
}

// Byte `at` of the pages, through a mapping of this test's own.
u_char *page_byte(struct sf_buf **sf, int at)
{
	*sf = sf_buf_alloc(pages[at / PAGE_SIZE], 0);
	return (u_char *)sf_buf_kva(*sf) + at % PAGE_SIZE;
}

void fill_pages(u_char (*value)(int))
{
	for (int at = 0; at < NPAGES * PAGE_SIZE; at++) {
		struct sf_buf *sf;
		*page_byte(&sf, at) = value(at);
		sf_buf_free(sf);
	}
}

u_char read_page_byte(int at)
{
	struct sf_buf *sf;
	u_char v = *page_byte(&sf, at);
	sf_buf_free(sf);
	return v;
}

u_char zero(int) { return 0; }
} // namespace

KTEST(physuio_counts_iovecs_and_page_edges)
{
	if (!pages_ready())
		KT_SKIP("no free pages");
	static u_char buf[3 * PAGE_SIZE];
	struct {
		int offset, n;
		int iovlen[4]; // -1 ends the list
		int moved;
	} cases[] = {
	    {100, 5000, {9000, -1}, 5000},           // the count ends it mid-page
	    {4000, 8000, {10, 0, 6000, 5000}, 8000}, // an empty iovec is skipped
	    {0, 3000, {1000, -1}, 1000},             // the residual ends it
	    {4095, 2, {1, 1, -1}, 2},                // one byte either side of an edge
	};
	for (auto &c : cases) {
		static const enum uio_rw dirs[] = {UIO_READ, UIO_WRITE};
		for (enum uio_rw rw : dirs) {
			fill_pages(rw == UIO_READ ? pattern : zero);
			memset(buf, rw == UIO_READ ? 0xee : 0, sizeof(buf));
			struct iovec iov[4];
			int niov = 0, total = 0;
			for (; niov < 4 && c.iovlen[niov] >= 0; niov++) {
				iov[niov] = {buf + total, (size_t)c.iovlen[niov]};
				total += c.iovlen[niov];
			}
			if (rw == UIO_WRITE) {
				for (int i = 0; i < total; i++)
					buf[i] = pattern(c.offset + i);
			}
			struct uio uio = {};
			uio.uio_iov = iov;
			uio.uio_iovcnt = niov;
			uio.uio_offset = 1000;
			uio.uio_resid = total;
			uio.uio_segflg = UIO_SYSSPACE;
			uio.uio_rw = rw;
			uio.uio_td = curthread;
			KT_CHECK_EQ(uiomove_fromphys(pages, (vm_offset_t)c.offset, c.n, &uio), 0);
			KT_CHECK_EQ(uio.uio_resid, total - c.moved);
			KT_CHECK_EQ(uio.uio_offset, 1000 + c.moved);
			int bad = -1;
			for (int i = 0; i < c.moved && bad < 0; i++) {
				u_char got = rw == UIO_READ ? buf[i] : read_page_byte(c.offset + i);
				if (got != pattern(c.offset + i))
					bad = i;
			}
			KT_CHECK_EQ(bad, -1);
			// Nothing past the moved bytes, on either side.
			if (rw == UIO_READ)
				KT_CHECK_EQ(buf[c.moved], 0xee);
			else if (c.offset + c.moved < NPAGES * PAGE_SIZE)
				KT_CHECK_EQ(read_page_byte(c.offset + c.moved), 0);
		}
	}

	// No copy asked: the pages and the buffer stay, the uio advances.
	fill_pages(pattern);
	memset(buf, 0xee, 64);
	struct iovec iov = {buf, 64};
	struct uio uio = {};
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_resid = 64;
	uio.uio_segflg = UIO_NOCOPY;
	uio.uio_rw = UIO_READ;
	uio.uio_td = curthread;
	KT_CHECK_EQ(uiomove_fromphys(pages, 10, 64, &uio), 0);
	KT_CHECK_EQ(uio.uio_resid, 0);
	KT_CHECK_EQ(uio.uio_offset, 64);
	KT_CHECK_EQ(buf[0], 0xee);
	KT_CHECK_EQ(read_page_byte(10), pattern(10));
}
