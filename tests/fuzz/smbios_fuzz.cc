// The SMBIOS structure walk and string lookup under libFuzzer: the input
// (after a 16-bit structure count) is the structure table, placed against
// the end of low memory behind a valid entry point, so that a walk or a
// string lookup running past the table's length reads past the buffer.
// Every accessor runs, and every string number 0 to 8 of every structure
// the walk finds; a string handed out must end inside the table. With
// the count's top bit set the same bytes, against the end of low memory,
// are searched for the BIOS32 directory, the PnP header and the VPD block
// instead (each search walks the whole BIOS area, so that mode is kept to
// the inputs that ask for it).

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;
static int (*const libc_vsnprintf)(char *, size_t, const char *, va_list) = vsnprintf;

#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "i386/include/bios.h"
#include "i386/include/segments.h"

namespace {
unsigned char lowmem[0x100000];
}

extern "C" {
unsigned char *host_lowmem = lowmem;
int bootverbose;
struct segment_descriptor gdt[NGDT];
struct {
	uint32_t offset;
	uint16_t selector;
} __attribute__((packed)) bioscall_vector;
char bios16_jmp[16];

void *k_malloc(unsigned long size, struct malloc_type *, int) { return libc_calloc(1, size); }
void k_free(void *p, struct malloc_type *) { libc_free(p); }
int k_printf(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	int n = libc_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return n;
}
void k_panic(const char *, ...) { abort(); }
void malloc_init(void *) {}
void malloc_uninit(void *) {}
char *k_getenv(const char *) { return nullptr; }
char *tunable_getenv(const char *) { return nullptr; }
void freeenv(char *) {}
void pmap_kenter(vm_offset_t, vm_paddr_t) {}
void *pmap_mapdev(vm_paddr_t, vm_size_t) { abort(); }
void ssdtosd(const struct soft_segment_descriptor *, struct segment_descriptor *) {}
int bios32(struct bios_regs *, u_int, uint16_t) { return 1; }
int bios16_call(struct bios_regs *, char *) { abort(); }
}

static void check_string(const char *s)
{
	if (s == nullptr)
		return;
	const uint8_t *end = SMBIOStable + SMBIOStable_len;
	if ((const uint8_t *)s < SMBIOStable || (const uint8_t *)s + strlen(s) >= end)
		abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 0x8000)
		return 0;
	memset(lowmem, 0, sizeof(lowmem));
	uint16_t count, len = (uint16_t)(size - 2);
	memcpy(&count, data, 2);
	uint32_t table = 0x100000 - len;
	if (count & 0x8000) {
		memcpy(lowmem + table, data + 2, len);
		bootverbose = 1;
		bios32_init(nullptr);
		vpd_identify();
		if (strlen(vpd_buffer) >= sizeof(vpd_buffer))
			abort();
		bootverbose = 0;
		return 0;
	}
	memcpy(lowmem + table, data + 2, len);
	uint8_t e[31] = {'_', 'S', 'M', '_', 0, 31, 2, 8};
	memcpy(e + 16, "_DMI_", 5);
	memcpy(e + 22, &len, 2);
	memcpy(e + 24, &table, 4);
	memcpy(e + 28, &count, 2);
	uint8_t sum = 0;
	for (uint8_t b : e)
		sum += b;
	e[4] = (uint8_t)-sum;
	memcpy(lowmem + 0xe0000, e, sizeof(e));
	smbios_init();
	if (SMBIOStable == nullptr)
		abort();
	check_string(smbios_biosversion());
	check_string(smbios_biosdate());
	check_string(smbios_get_sysinfo_manuf());
	check_string(smbios_get_sysinfo_product());
	check_string(smbios_get_sysinfo_serial_number());
	check_string(smbios_whomadeit());
	check_string(smbios_get_baseboardinfo_serial_number());
	check_string(smbios_get_baseboardinfo_chassisloc());
	for (int n = -1; n < 6; n++)
		check_string(smbios_get_oemstring(n));
	(void)smbios_oemstring_count();
	(void)smbios_get_sysinfo_manuf_count();
	(void)get_smbios_whomadeit_count();
	(void)smbios_mem_size();
	for (int type = 0; type < 256; type++) {
		uint8_t *p = smbios_get_struct(type);
		if (p == nullptr)
			continue;
		for (int n = 0; n <= 8; n++)
			check_string(smbios_get_string(n, p));
	}
	return 0;
}
