// libFuzzer target: the attachment codecs (rts_msg_info) in both forms, against the
// reference codec. Built when clang++ is found; see tests/fuzz.

#include <cstdlib>

#include "idl_rts_fuzz.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const idl_test_type *gt = idl_test_find("rts_msg_info");
	static const idl_ref_type *rt = idl_ref_find("rts_msg_info");
	if (gt == nullptr || rt == nullptr || !rfuzz::one_input(gt, rt, data, size))
		abort();
	return 0;
}
