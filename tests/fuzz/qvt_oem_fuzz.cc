// The BIOS OEM block parser under libFuzzer, over the host tests' fake
// low memory: the input is laid into the BIOS area at an offset of its
// choice (the "$BOI" block with any count and entry addresses). Every
// entry the parser keeps lies inside memory it may read.
//
// Input: 16-bit offset from 0xf0000, then the area bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fake_bios.h"
#include "kern_fixture.h"

#include "dev/qvthost/qvt_product.h"
#include "qvt_fuzz_machine.h"
#include "i386/include/bios.h"


static bool inside_lowmem(const void *p)
{
	uintptr_t a = (uintptr_t)p, lo = (uintptr_t)BIOS_PADDRTOVADDR(0);
	return a >= lo && a + 8 <= lo + fake::lowmem_size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool done;
	if (!done) {
		kfix::enter();
		done = true;
	}
	if (size < 2)
		return 0;
	fake::lowmem_reset();
	uint16_t off;
	memcpy(&off, data, 2);
	data += 2;
	size -= 2;
	uint32_t at = 0xf0000 + off, n = (uint32_t)size;
	if (n > fake::lowmem_size - at)
		n = fake::lowmem_size - at;
	fake::lowmem_put(at, data, n);
	qvt_bios_ctrl[0] = qvt_bios_ctrl[1] = nullptr;
	platform_parse_oem_info();
	for (auto *e : qvt_bios_ctrl)
		if (e != nullptr && !inside_lowmem(e)) {
			// The derived entry is the parser's own copy.
			if (qvt_bios_ctrl[0] == nullptr || e != qvt_bios_ctrl[1])
				abort();
		}
	return 0;
}
