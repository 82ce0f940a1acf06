#pragma once
// The disassembler outside the kernel: instruction bytes from a buffer at
// a chosen address, output gathered as text, symbols printed as numbers.

#include <cstddef>
#include <cstdint>
#include <string>

namespace disasm_glue {
extern const uint8_t *bytes;
extern size_t length;
extern uint32_t base;
extern std::string out;
extern uint32_t lowest, highest;   // the addresses read, inclusive
extern bool read_any;
// One instruction at addr: its text (without the newline) and the next
// address.
uint32_t one(uint32_t addr, std::string *text);
} // namespace disasm_glue
