#pragma once
// The running routing-engine model record, as the drivers read it.

#include "sys/types.h"

#define RE_FLAG_NO_KBDC 0x80000000u  // no keyboard controller fitted

struct re_model {
	uint32_t re_flags;
	uint16_t re_model_id;  // assembly id, 0 when unknown
};

__BEGIN_DECLS
extern struct re_model *this_re;
__END_DECLS

static inline bool this_re_has_no_kbdc(void)
{
	return this_re != nullptr && (this_re->re_flags & RE_FLAG_NO_KBDC);
}
