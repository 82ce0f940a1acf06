// libFuzzer target: interface message decoders and the link-level address
// rebuild. Built only with -DKESTOVA_FUZZ=ON (clang); see tests/fuzz.

#include <cstdlib>

#include "idl_if_fuzz_body.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!ifuzz::one_input(data, size))
		abort();
	return 0;
}
