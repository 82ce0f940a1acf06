#pragma once
// What the console drivers read of the running routing-engine model.

#include "dev/qvthost/re_info.h"

#define RE_FLAG_NO_KBDC 0x80000000u  // bit 31: no keyboard controller fitted

static inline bool this_re_has_no_kbdc(void)
{
	return this_re != nullptr && (this_re->re_flags & RE_FLAG_NO_KBDC);
}
