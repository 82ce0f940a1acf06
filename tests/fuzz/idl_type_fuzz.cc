// libFuzzer target: the codecs of one message type (idl_fuzz_type, named
// by a line of its own linked with each family's target, so that this file
// is compiled once for them all) in every form it has, against the
// reference codec. Built when clang++ is found; see tests/fuzz.

#include <cstdlib>

#include "idl_rts_fuzz.h"

extern "C" const char idl_fuzz_type[];

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const idl_test_type *gt = idl_test_find(idl_fuzz_type);
	static const idl_ref_type *rt = idl_ref_find(idl_fuzz_type);
	if (gt == nullptr || rt == nullptr || !rfuzz::one_input(gt, rt, data, size))
		abort();
	return 0;
}
