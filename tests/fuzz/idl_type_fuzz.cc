// libFuzzer target: the codecs of one message type in every form it has,
// against the reference codec. One program serves every message family:
// it runs as idl_FAMILY_fuzzer (a link to it) and takes the family's type
// from the table idl_fuzz_families (made by tests/fuzz/CMakeLists.txt).
// Built when clang++ is found; see tests/fuzz.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "idl_rts_fuzz.h"

// Family name, type name, ..., ending in a null.
extern "C" const char *const idl_fuzz_families[];

static const char *fuzz_type;

// The type of the family the program's name gives, or null.
static const char *family_type(const char *path)
{
	const char *name = strrchr(path, '/');
	name = name ? name + 1 : path;
	if (strncmp(name, "idl_", 4) != 0)
		return nullptr;
	name += 4;
	for (int i = 0; idl_fuzz_families[i] != nullptr; i += 2) {
		size_t n = strlen(idl_fuzz_families[i]);
		if (strncmp(name, idl_fuzz_families[i], n) == 0 && strcmp(name + n, "_fuzzer") == 0)
			return idl_fuzz_families[i + 1];
	}
	return nullptr;
}

extern "C" int
LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz_type = *argc > 0 ? family_type((*argv)[0]) : nullptr;
	if (fuzz_type == nullptr) {
		fprintf(stderr, "%s: not a message family's fuzzer (run it as idl_FAMILY_fuzzer)\n",
			*argc > 0 ? (*argv)[0] : "?");
		abort();
	}
	return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const idl_test_type *gt = idl_test_find(fuzz_type);
	static const idl_ref_type *rt = idl_ref_find(fuzz_type);
	if (gt == nullptr || rt == nullptr || !rfuzz::one_input(gt, rt, data, size))
		abort();
	return 0;
}
