// The SMBIOS IPMI discovery under libFuzzer: the input is a BIOS area at
// 0xF0000 (entry point anywhere in it, the structure table inside it or
// not), and also a structure table by itself. The walk must stay inside
// the table whatever the counts and lengths say, and a description it
// produces must be one the attachments can take.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#define IPMI_PURE
#include "dev/ctlboard/ipmi.h"

namespace {

constexpr uint32_t AREA = 0xf0000;

void check(const ipmi_get_info &i)
{
	if (i.iface_type < 0 || i.iface_type > SSIF_MODE)
		abort();
	if (i.iface_type == 0 && (i.address || i.offset || i.irq))
		abort();
	if ((i.iface_type == KCS_MODE || i.iface_type == SMIC_MODE) && i.offset != 1 &&
	    i.offset != 4 && i.offset != 16)
		abort();
	if (i.iface_type == SSIF_MODE && i.address > 0x7f)
		abort();
	if (i.irq < 0 || i.irq > 15)
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	ipmi_get_info info;
	if (size > 0) {
		smbios_run_table(data + 1, size - 1, data[0] * 4, &info);
		check(info);
	}
	uint32_t pa;
	uint16_t len, n;
	if (!ipmi_smbios_entry(data, size, &pa, &len, &n))
		return 0;
	if (pa < AREA || pa - AREA >= size)
		return 0;
	size_t off = pa - AREA;
	size_t have = size - off < len ? size - off : len;
	smbios_run_table(data + off, have, n, &info);
	check(info);
	return 0;
}

// The decoder's complaints go nowhere here.
extern "C" int k_printf(const char *, ...) { return 0; }
