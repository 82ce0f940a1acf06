// libFuzzer target: the codecs of one message type (IDL_FUZZ_TYPE, given
// at build time: one per message family) in every form it has, against
// the reference codec. Built when clang++ is found; see tests/fuzz.

#include <cstdlib>

#include "idl_rts_fuzz.h"

#ifndef IDL_FUZZ_TYPE
#error "IDL_FUZZ_TYPE names the type under test"
#endif
#define FUZZ_STR2(x) #x
#define FUZZ_STR(x) FUZZ_STR2(x)

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const idl_test_type *gt = idl_test_find(FUZZ_STR(IDL_FUZZ_TYPE));
	static const idl_ref_type *rt = idl_ref_find(FUZZ_STR(IDL_FUZZ_TYPE));
	if (gt == nullptr || rt == nullptr || !rfuzz::one_input(gt, rt, data, size))
		abort();
	return 0;
}
