#pragma once
// The interrupt-source layer as the controller drivers meet it: sources
// and controllers recorded as they register, dispatch recorded, IDT
// entries and counter slots kept for the test to read.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct intsrc;
struct pic;

namespace fake {
extern std::map<int, struct intsrc *> intr_sources; // registered, by IRQ
extern std::vector<struct pic *> intr_pics;
extern std::vector<struct intsrc *> intr_executed;
extern std::map<int, uintptr_t> idt_stub;             // setidt, by vector
extern std::vector<std::string> intrcnt_names;        // intrcnt_add, in order
void intr_reset();
} // namespace fake
