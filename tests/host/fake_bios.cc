// Low memory, processor words and trampolines for the APIC and BIOS-table
// code (fake_bios.h).

#include "fake_bios.h"

#include <cstdlib>
#include <cstring>

#include "sys/types.h"

struct intr_event;
#include "i386/include/bios.h"
#include "i386/include/segments.h"

extern "C" {
unsigned char *host_lowmem;
int basemem = 640;
u_int cpu, cpu_id = 0x663, cpu_feature = 0x200, cpu_vendor_id = 0x8086;
int cpu_class = 4;
struct {
	uint32_t offset;
	uint16_t selector;
} __attribute__((packed)) bioscall_vector;
char bios16_jmp[16];
// The BIOS call path builds its selectors here; a test that models the
// descriptor table defines its own.
__attribute__((weak)) struct segment_descriptor gdt[NGDT];

// Entry stubs the local APIC installs.
void Xapic_isr1(void) {}
void Xapic_isr2(void) {}
void Xapic_isr3(void) {}
void Xapic_isr4(void) {}
void Xapic_isr5(void) {}
void Xapic_isr6(void) {}
void Xapic_isr7(void) {}
void Xtimerint(void) {}
void Xspuriousint(void) {}
void Xrsvd(void) {}

int bios32(struct bios_regs *regs, u_int offset, uint16_t)
{
	fake::bios32_calls++;
	return fake::bios32_answer ? fake::bios32_answer(regs, offset) : 1;
}
int bios16_call(struct bios_regs *, char *) { abort(); }

// The timer measurement's wait (counted in fake::delayed_us), and the
// debugger's event printer (with the interrupt threads, not in the host
// build).
__attribute__((weak)) void DELAY(int us) { fake::delayed_us += us > 0 ? us : 0; }
__attribute__((weak)) void db_dump_intr_event(struct intr_event *, int) {}
}

namespace fake {
std::function<int(struct bios_regs *, uint32_t)> bios32_answer;
int bios32_calls;
uint64_t delayed_us;

void lowmem_reset()
{
	if (host_lowmem == nullptr)
		host_lowmem = new unsigned char[lowmem_size];
	memset(host_lowmem, 0, lowmem_size);
	basemem = 640;
	bios32_answer = nullptr;
	bios32_calls = 0;
}

void lowmem_put(uint32_t pa, const void *bytes, uint32_t len)
{
	if (pa + len > lowmem_size)
		abort();
	memcpy(host_lowmem + pa, bytes, len);
}
} // namespace fake
