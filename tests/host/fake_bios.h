#pragma once
// The machine around the APIC and firmware-table code: low memory (the
// first megabyte, where the firmware's tables live), the processor words
// it reads, and the BIOS32 call trampoline as a scripted answer.

#include <cstdint>
#include <functional>

struct bios_regs;

namespace fake {
constexpr uint32_t lowmem_size = 0x100000;
// Clears low memory (allocated exactly 1 MB, so a read past its end is
// caught) and restores the processor words.
void lowmem_reset();
void lowmem_put(uint32_t pa, const void *bytes, uint32_t len);
// What bios32 answers (null: carry set, nothing changed); the calls made.
extern std::function<int(struct bios_regs *, uint32_t entry)> bios32_answer;
extern int bios32_calls;
// Microseconds waited through DELAY since the program started: the time
// of models that answer late.
extern uint64_t delayed_us;
} // namespace fake
