// The $PIR table search, check, parse and routing under libFuzzer: the
// input (after four control bytes) is the table, placed at the top of the
// BIOS area so that anything read past the area's end reads past the
// buffer. The control bytes: a pattern for the functions' header types,
// pins and lines the parse reads; a line offset with the BIOS routing
// call's answer in its top bit; a link whose tunable is set (0: none);
// the tunable's value. Every connected pin of the table, and some pins of no entry,
// are routed; an IRQ handed out must be a valid ISA IRQ or 255.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;
static int (*const libc_vsnprintf)(char *, size_t, const char *, va_list) = vsnprintf;

#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "i386/include/bios.h"
#include "i386/include/pci_cfgreg.h"

namespace {
unsigned char lowmem[0x100000];
uint8_t ctl[4];
char tunable[32];
} // namespace

extern "C" {
unsigned char *host_lowmem = lowmem;
int bootverbose = 1;
struct bios32_SDentry PCIbios;
struct sysctl_oid_list sysctl__hw_children;
void pci_pir_reset(void);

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
int k_snprintf(char *b, size_t n, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = libc_vsnprintf(b, n, fmt, ap);
	va_end(ap);
	return r;
}
void k_panic(const char *, ...) { abort(); }
// What the driver and sysctl glue of the file reach; nothing runs it here.
struct kobjop_desc bus_config_intr_desc, device_probe_desc, device_attach_desc,
    device_resume_desc;
kobj_method_t *kobj_lookup_method(kobj_class_t, kobj_method_t **, kobjop_desc_t)
{
	abort();
}
int sysctl_ctx_init(struct sysctl_ctx_list *) { return 0; }
struct sysctl_oid *sysctl_add_oid(struct sysctl_ctx_list *, struct sysctl_oid_list *,
				  int, const char *, int, void *, int,
				  int (*)(SYSCTL_HANDLER_ARGS), const char *,
				  const char *)
{
	return nullptr;
}
int sysctl_handle_int(SYSCTL_HANDLER_ARGS) { abort(); }
void device_set_desc_copy(device_t, const char *) { abort(); }
int device_printf(device_t, const char *, ...) { abort(); }
void malloc_init(void *) {}
void malloc_uninit(void *) {}
void tunable_int_init(void *) {}
void module_register_init(const void *) {}
int driver_module_handler(struct module *, int, void *) { return 0; }
int tunable_int_fetch(const char *name, int *data)
{
	if (tunable[0] == 0 || strcmp(name, tunable) != 0)
		return 0;
	*data = (int8_t)ctl[3];
	return 1;
}
uint32_t bios_sigsearch(uint32_t start, const void *sig, int siglen, int paralen,
			int sigofs)
{
	if (start == 0)
		start = BIOS_ROM_START;
	// As the kernel's: the first byte turns away nearly every paragraph
	// before a compare (8,192 of them a search, each through the
	// sanitizers' memcmp).
	const uint8_t first = *(const uint8_t *)sig;
	for (uint32_t pa = start; pa + sigofs + siglen <= BIOS_ROM_END; pa += paralen)
		if (lowmem[pa + sigofs] == first && memcmp(lowmem + pa + sigofs, sig, siglen) == 0)
			return (uint32_t)BIOS_PADDRTOVADDR(pa);
	return 0;
}
int bios32(struct bios_regs *, u_int, uint16_t) { return ctl[1] >> 7; }
u_int32_t pci_cfgregread(int bus, int slot, int func, int reg, int)
{
	uint8_t h = ctl[0] ^ (uint8_t)(bus * 31 + slot * 7 + func);
	switch (reg) {
	case PCIR_HDRTYPE:
		return h & 0x81;
	case PCIR_DEVVENDOR:
		return (h & 0x10) ? 0xffffffffu : 0x12298086u;
	case PCIR_INTPIN:
		return h & 3;
	case PCIR_INTLINE:
		return (uint8_t)((ctl[1] & 0x7f) + h);
	}
	return 0xffffffffu;
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4 || size > 0x10000)
		return 0;
	memcpy(ctl, data, 4);
	data += 4;
	size -= 4;
	memset(lowmem + BIOS_ROM_START, 0, BIOS_ROM_END - BIOS_ROM_START);
	uint32_t at = (BIOS_ROM_END - (uint32_t)size) & ~15u;
	if (at < BIOS_ROM_START)
		return 0;
	memcpy(lowmem + at, data, size);
	tunable[0] = 0;
	if (ctl[2] != 0)
		snprintf(tunable, sizeof(tunable), "hw.pci.link.%#x.irq", ctl[2]);

	pci_pir_reset();
	pci_pir_open();
	if (pci_route_table == nullptr)
		return 0;
	if (BIOS_VADDRTOPADDR(pci_route_table) + pci_route_table->pt_header.ph_length >
	    BIOS_ROM_END)
		abort();
	pci_pir_parse();
	for (int i = 0; i < pci_route_count; i++) {
		const struct PIR_entry *e = &pci_route_table->pt_entry[i];
		for (int pin = 0; pin <= 5; pin++) {
			int irq = pci_pir_route_interrupt(e->pe_bus, e->pe_device >> 3,
							  0, pin);
			if (irq != 255 && (irq < 0 || irq > 15))
				abort();
		}
	}
	(void)pci_pir_route_interrupt(255, 31, 7, 1);
	(void)pci_pir_probe(0, 1);
	return 0;
}
