// The MP-table enumerator under libFuzzer: the input is a configuration
// table (after one control byte) that a floating pointer at 0xf0000 points
// at, placed against the end of low memory so that a walk running past the
// table's length reads past the buffer. The I/O APICs and local APICs are
// stand-ins that check every pin and LVT index they are given; the table's
// refusals (panics) end a run normally.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Each run builds a fresh 1 MB low-memory image, then drives the enumerator's callbacks in boot
// order: probe, CPUs, local APIC, I/O APICs, and last the PCI lookups. The kernel functions it
// calls are defined here, and those given a handle, pin, LVT or IRQ number either answer with an
// error code or abort. A panic becomes a C++ exception caught in the entry point. The libc
// pointers are taken ahead of the kernel headers, and the k_ allocation and print functions call
// through them.
static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;
static int (*const libc_vsnprintf)(char *, size_t, const char *, va_list) = vsnprintf;

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "i386/include/apicvar.h"
#include "i386/include/bios.h"
#include "i386/include/intr_machdep.h"

struct Refused {};

namespace {
constexpr int kPins = 24;
struct FakeIoApic {
	int irq[kPins];
	int registered;
};
// Slots are handed out in order and io_used counts them; resetting it to 0 recycles the whole pool
// for the next run.
FakeIoApic io_pool[40];
int io_used;
unsigned char lowmem[0x100000];

void check_pin(void *cookie, u_int pin)
{
	FakeIoApic *io = (FakeIoApic *)cookie;
	if (io < io_pool || io >= io_pool + io_used)
		abort(); // a handle ioapic_create never gave
	(void)pin;
}
// A foreign handle aborts, but a pin of 24 or more only yields 0, which callers turn into EINVAL
// or -1.
int pin_ok(void *cookie, u_int pin)
{
	check_pin(cookie, pin);
	return pin < kPins;
}
} // namespace

extern "C" {
unsigned char *host_lowmem = lowmem;
int bootverbose = 1;
int basemem = 640;
int elcr_found;
struct malloc_type M_MPTABLE_dummy[1];

void *k_malloc(unsigned long size, struct malloc_type *, int) { return libc_calloc(1, size); }
void k_free(void *p, struct malloc_type *) { libc_free(p); }
int k_printf(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	// The text is dropped, yet formatting still reads the arguments, so a bad string pointer shows
	// up here.
	int n = libc_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return n;
}
void k_panic(const char *, ...) { throw Refused(); }
void malloc_init(void *) {}
void malloc_uninit(void *) {}
int elcr_read_trigger(u_int irq)
{
	if (irq > 15)
		abort();
	return INTR_TRIGGER_EDGE;
}
void host_outb(u_int, u_char) {}
u_char host_inb(u_int) { return 0; }

void *ioapic_create(vm_paddr_t, int32_t apic_id, int)
{
	if (apic_id < -1 || apic_id > 31 || io_used == 40)
		abort();
	FakeIoApic *io = &io_pool[io_used++];
	// Pins start out identity mapped: pin 9 reports vector 9 until it is remapped or disabled.
	for (int i = 0; i < kPins; i++)
		io->irq[i] = i;
	return io;
}
int ioapic_get_vector(void *c, u_int pin)
{
	return pin_ok(c, pin) ? ((FakeIoApic *)c)->irq[pin] : -1;
}
int ioapic_disable_pin(void *c, u_int pin)
{
	if (!pin_ok(c, pin))
		return EINVAL;
	((FakeIoApic *)c)->irq[pin] = IRQ_DISABLED;
	return 0;
}
int ioapic_remap_vector(void *c, u_int pin, int v)
{
	if (!pin_ok(c, pin) || v < 0)
		return EINVAL;
	((FakeIoApic *)c)->irq[pin] = v;
	return 0;
}
int ioapic_set_bus(void *c, u_int pin, int) { return pin_ok(c, pin) ? 0 : EINVAL; }
int ioapic_set_extint(void *c, u_int pin) { return pin_ok(c, pin) ? 0 : EINVAL; }
int ioapic_set_nmi(void *c, u_int pin) { return pin_ok(c, pin) ? 0 : EINVAL; }
int ioapic_set_smi(void *c, u_int pin) { return pin_ok(c, pin) ? 0 : EINVAL; }
int ioapic_set_polarity(void *c, u_int pin, int pol)
{
	if (pol < 1 || pol > 2)
		abort(); // the table's codes never reach the controller unresolved
	return pin_ok(c, pin) ? 0 : EINVAL;
}
int ioapic_set_triggermode(void *c, u_int pin, int trig)
{
	if (trig < 1 || trig > 2)
		abort();
	return pin_ok(c, pin) ? 0 : EINVAL;
}
void ioapic_register(void *c)
{
	check_pin(c, 0);
	((FakeIoApic *)c)->registered++;
}
void lapic_init(vm_paddr_t) {}
void lapic_create(u_int, int) {}
int lapic_set_lvt_mode(u_int, u_int lvt, uint32_t) { return lvt > LVT_MAX ? EINVAL : 0; }
int lapic_set_lvt_polarity(u_int, u_int lvt, int) { return lvt > LVT_MAX ? EINVAL : 0; }
int lapic_set_lvt_triggermode(u_int, u_int lvt, int) { return lvt > LVT_MAX ? EINVAL : 0; }
void apic_register_enumerator(struct apic_enumerator *) {}
device_t device_get_parent(device_t) { abort(); }
struct kobjop_desc bus_read_ivar_desc;
kobj_method_t *kobj_lookup_method(kobj_class_t, kobj_method_t **, kobjop_desc_t) { abort(); }
int device_printf(device_t, const char *, ...) { abort(); }
extern struct apic_enumerator mptable_enumerator;
extern void *ioapics[32];
extern struct busrec *busses;
int mptable_pci_probe_table(int bus);
int mptable_route_pci_pin(int bus, int slot, int pin);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 0xe0000)
		return 0;
	memset(lowmem, 0, sizeof(lowmem));
	// Handles left from the previous input would point into the recycled pool, so each run must
	// start with none.
	memset(ioapics, 0, sizeof(ioapics));
	io_used = 0;
	elcr_found = data[0] & 1;
	// The floating pointer; a default configuration when bit 7 is set.
	uint8_t fps[16] = {'_', 'M', 'P', '_'};
	// The table's last byte is the last byte of lowmem: 44 table bytes give 0xFFFD4. With none,
	// the address is 0x100000 and nothing is copied.
	uint32_t pap = 0x100000 - (uint32_t)(size - 1);
	memcpy(fps + 4, &pap, 4);
	// Bit 6 serves both fields: a control byte of 0xD0 gives type 5 here and also sets 0x80 in
	// byte 12.
	fps[11] = (data[0] & 0x80) ? (data[0] >> 4) & 7 : 0;
	fps[12] = data[0] & 0x40 ? 0x80 : 0;
	memcpy(lowmem + 0xf0000, fps, 16);
	memcpy(lowmem + pap, data + 1, size - 1);
	try {
		// Only a positive probe result counts as refusal; zero and negative values go on to the
		// setup calls.
		if (mptable_enumerator.apic_probe() <= 0) {
			mptable_enumerator.apic_probe_cpus();
			mptable_enumerator.apic_setup_local();
			mptable_enumerator.apic_setup_io();
			for (int bus = -1; bus < 4; bus++)
				mptable_pci_probe_table(bus);
			// Pins 0 and 5 bracket PCI's valid 1 to 4.
			for (int slot = 0; slot < 32; slot += 3)
				for (int pin = 0; pin <= 5; pin++)
					mptable_route_pci_pin(slot & 3, slot, pin);
		}
	} catch (const Refused &) {
	}
	// Placed after the catch so that a refused table's bus array is released too; the null keeps
	// the next run from freeing it again.
	libc_free(busses);
	busses = nullptr;
	return 0;
}
