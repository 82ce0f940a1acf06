// The disassembler on arbitrary byte strings: every call reads only from
// the instruction's own bytes (from its address up to the next address it
// returns), advances, and prints one line.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "db_disasm_glue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace disasm_glue;
	bytes = data;
	length = size;
	base = 0xc0100000u;
	uint32_t at = base, end = base + (uint32_t)size;
	std::string text;
	while (at < end) {
		uint32_t next = one(at, &text);
		if (next <= at || !read_any || lowest != at || highest != next - 1)
			abort();
		if (text.find('\n') != std::string::npos)
			abort();
		at = next;
	}
	return 0;
}
