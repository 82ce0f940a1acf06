// Register-window range checks of the control-board members and the
// interrupt masking rule they share.
#include "dev/ctlboard/ctlboard.h"

#include "sys/errno.h"
#include "sys/systm.h"

namespace {

// Accepted end = offset + length, compared in 64 bits so a huge length
// cannot wrap back into the window.
struct cb_bounds {
	int64_t min_end;
	int64_t max_end;
	bool offset_aligned; // mcs: the offset itself must be a word offset
};

// In member order (C++ has no array designators).
static_assert(CBM_OVB == 0 && CBM_SFCCB == 1 && CBM_VLTCB == 2 && CBM_CB == 3 &&
	      CBM_MCS == 4 && CBM_RCB == 5 && CBM_VUF == 6 && CBM_COUNT == 7);
constexpr cb_bounds cb_bounds_table[CBM_COUNT] = {
	/* OVB */ {INT64_MIN, 256, false},
	/* SFCCB */ {4, 484, false},
	/* VLTCB */ {4, 516, false},
	/* CB */ {4, 59396, false},
	/* MCS */ {INT64_MIN, 332, true},
	/* RCB */ {4, 276, false},
	/* VUF */ {4, 852, false},
};

} // namespace

extern "C" int cb_window_check(enum cb_member m, int64_t offset, int64_t length)
{
	if (m < 0 || m >= CBM_COUNT || offset < 0)
		return EIO;
	const cb_bounds &b = cb_bounds_table[m];
	if (b.offset_aligned && (offset & 3) != 0)
		return EIO;
	if (length > INT64_MAX - offset)
		return EIO;
	int64_t end = offset + length;
	return end >= b.min_end && end <= b.max_end ? 0 : EIO;
}

extern "C" int cb_word_write_check(const char *who, uint32_t offset, uint32_t length)
{
	if ((offset & 3) == 0 && (length & 3) == 0)
		return 0;
	kern_log(LOG_ERR, "%s: Write failed invalid offset %u len %u\n", who, offset,
		 length);
	return EIO;
}

extern "C" uint32_t cb_intr_newmask(uint32_t status, uint32_t mask, bool bytewide,
				    uint32_t *pending)
{
	*pending = status & mask;
	uint32_t nm = mask & ~*pending;
	if (bytewide)
		nm |= 0xC0;
	return nm;
}
