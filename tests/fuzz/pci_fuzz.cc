// The PCI bus's parsers of outside input under libFuzzer. The first byte
// picks one: 0, the capability walk over an arbitrary 256-byte
// configuration space (header type from the second byte); otherwise the
// vendor description scanner over the rest as a preloaded file, exactly
// that long, asked for a few vendor and device ids. The walk must end
// and keep its fields inside the space; descriptions must be
// "vendor, device" strings of bounded length.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/malloc.h"
#include "dev/pci/pci_private.h"

#undef malloc
#undef vsscanf
#undef vsnprintf
#undef free

extern "C" {
struct malloc_type M_DEVBUF[1];
char *pci_vendordata;
size_t pci_vendordata_size;
void *k_malloc(unsigned long size, struct malloc_type *, int flags)
{
	return (flags & M_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
}
void k_free(void *p, struct malloc_type *) { free(p); }
int k_printf(const char *, ...) { return 0; }
int k_sscanf(const char *s, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsscanf(s, fmt, ap);
	va_end(ap);
	return n;
}
int k_snprintf(char *buf, size_t len, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, len, fmt, ap);
	va_end(ap);
	return n;
}
}

namespace {

struct Space {
	uint8_t cfg[256];
	static uint32_t read(void *arg, int reg, int width)
	{
		if (reg < 0 || reg + width > 256)
			abort();   // the walk left the space
		auto *s = (Space *)arg;
		uint32_t v = 0;
		for (int i = 0; i < width; i++)
			v |= (uint32_t)s->cfg[reg + i] << (8 * i);
		return v;
	}
};

void walk(const uint8_t *data, size_t size)
{
	Space s = {};
	memcpy(s.cfg, data, size < 256 ? size : 256);
	struct pci_cfg cfg = {};
	cfg.hdrtype = size > 0 ? data[0] % 4 : 0;
	struct pci_cfgreader rd = {Space::read, &s};
	pci_walk_extcap(&rd, &cfg);
	if (cfg.pm_caps != 0 && cfg.pm_csr_reg < 0x44)
		abort();
	if (cfg.msi_cap_offset != 0 && cfg.msi_cap_offset < 0x40)
		abort();
	if (cfg.msi_max_messages > 128)
		abort();
}

void describe(const uint8_t *data, size_t size)
{
	char *buf = (char *)malloc(size ? size : 1);
	memcpy(buf, data, size);
	pci_vendordata = buf;
	pci_vendordata_size = size;
	static const int ids[][2] = {
	    {0x8086, 0x1229}, {0x1234, 0x11e8}, {0, 0}, {0xffff, 0xffff}};
	for (auto &id : ids) {
		char *d = pci_describe_ids(id[0], id[1]);
		if (d == nullptr)
			continue;
		if (strlen(d) > 80 + 2 + 80 || strstr(d, ", ") == nullptr)
			abort();
		k_free(d, M_DEVBUF);
	}
	pci_vendordata = nullptr;
	pci_vendordata_size = 0;
	free(buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	if (data[0] == 0)
		walk(data + 1, size - 1);
	else
		describe(data + 1, size - 1);
	return 0;
}
