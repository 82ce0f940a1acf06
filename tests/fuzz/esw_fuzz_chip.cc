// The switch driver fuzzer's chip: the register-level model, not under test.

#include <cstring>

#include "esw_fuzz_chip.h"

#include "../system/modules/esw_model.h"

namespace esw_fuzz_chip {

eswm::chip *current;

eswm::chip *make()
{
	auto *c = new eswm::chip;
	c->reset();
	return c;
}

void save(eswm::chip *to, const eswm::chip *from) { memcpy(to, from, sizeof(*to)); }
uint32_t rd(uint32_t off) { return current->rd(off); }
void wr(uint32_t off, uint32_t v) { current->wr(off, v); }
void set_reg(uint32_t addr, uint32_t v) { current->set_reg(addr, v); }
void post_arl(int g, const uint32_t *m4) { current->post_arl(g, m4); }
void arl_insert(const uint32_t *w) { current->arl_insert(w); }

} // namespace esw_fuzz_chip
