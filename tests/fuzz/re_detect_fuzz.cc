// The routing-engine model detection under libFuzzer, over the host
// tests' kernel library: the input gives the processor's core count and
// brand index, an SMBIOS structure table (behind a valid entry point) and
// bytes laid into the BIOS area at an offset of its choice, up to the end
// of low memory. The detection must pick a record, and every text it
// copied must end inside its 64-byte buffer.
//
// Input: cores, brand index, 16-bit table length, 16-bit area offset
// (from 0xf0000), 16-bit structure count, the table, then the area bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "fake_bios.h"
#include "kern_fixture.h"

#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"
#include "qvt_fuzz_machine.h"
#include "i386/include/bios.h"
#include "i386/include/clock.h"
#include "i386/include/md_var.h"

namespace fake {
extern std::map<u_int, uint64_t> msr_table;
}


static void check_text(const char *s, size_t size)
{
	if (memchr(s, 0, size) == nullptr)
		abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool done;
	if (!done) {
		kfix::enter();
		mtx_init(&clock_lock, "clk", nullptr, MTX_SPIN);
		done = true;
	}
	if (size < 8)
		return 0;
	fake::lowmem_reset();
	fake::msr_table[0x35] = (uint64_t)data[0] << 16;
	cpu_procinfo = data[1];
	uint16_t len, off, count;
	memcpy(&len, data + 2, 2);
	memcpy(&off, data + 4, 2);
	memcpy(&count, data + 6, 2);
	data += 8;
	size -= 8;
	if (len > size || len > 0x4000)
		return 0;
	uint32_t table = 0xe8000;
	fake::lowmem_put(table, data, len);
	uint8_t e[31] = {'_', 'S', 'M', '_', 0, 31, 2, 8};
	memcpy(e + 16, "_DMI_", 5);
	memcpy(e + 22, &len, 2);
	memcpy(e + 24, &table, 4);
	memcpy(e + 28, &count, 2);
	uint8_t sum = 0;
	for (uint8_t b : e)
		sum += b;
	e[4] = (uint8_t)-sum;
	fake::lowmem_put(0xe0000, e, sizeof e);
	uint32_t at = 0xf0000 + off, n = (uint32_t)(size - len);
	if (n > fake::lowmem_size - at)
		n = fake::lowmem_size - at;
	fake::lowmem_put(at, data + len, n);

	this_re = nullptr;
	strcpy(re_biosversion, "default");
	re_biosdate[0] = re_biosid[0] = re_name[0] = 0;
	wqz_platform_set_re_type();
	if (this_re == nullptr || this_re->re_model_name == nullptr)
		abort();
	check_text(re_biosversion, sizeof re_biosversion);
	check_text(re_biosdate, sizeof re_biosdate);
	check_text(re_biosid, sizeof re_biosid);
	check_text(re_name, sizeof re_name);
	return 0;
}
