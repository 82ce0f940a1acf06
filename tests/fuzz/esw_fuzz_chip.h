// The chip model's operations for the switch driver fuzzer, compiled apart
// without coverage counters (esw_fuzz_chip.cc): the harness calls no model
// method itself, so no instrumented copy of one is linked in.
#pragma once

#include <cstdint>

namespace eswm {
struct chip;
}

namespace esw_fuzz_chip {
eswm::chip *make();
void save(eswm::chip *to, const eswm::chip *from);
uint32_t rd(uint32_t off);
void wr(uint32_t off, uint32_t v);
extern eswm::chip *current;
void set_reg(uint32_t addr, uint32_t v);
void post_arl(int g, const uint32_t *m4);
void arl_insert(const uint32_t *w);
} // namespace esw_fuzz_chip
