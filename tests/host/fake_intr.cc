// The interrupt-source layer the controller drivers call (fake_intr.h).

#include "fake_intr.h"

#include "sys/types.h"
#include "sys/mutex.h"
#include "i386/include/intr_machdep.h"

namespace fake {
std::map<int, struct intsrc *> intr_sources;
std::vector<struct pic *> intr_pics;
std::vector<struct intsrc *> intr_executed;
std::map<int, uintptr_t> idt_stub;
std::vector<std::string> intrcnt_names;
static u_long counters[64];

// The counter slots are left alone, so a count made by one test is still there for the next.
void intr_reset()
{
	intr_sources.clear();
	intr_pics.clear();
	intr_executed.clear();
	idt_stub.clear();
	intrcnt_names.clear();
}
} // namespace fake

extern "C" {
struct mtx icu_lock;
void setidt(int idx, void (*func)(void), int, int, int)
{
	fake::idt_stub[idx] = (uintptr_t)func;
}
int intr_register_pic(struct pic *pic)
{
	fake::intr_pics.push_back(pic);
	return 0;
}
int intr_register_source(struct intsrc *isrc)
{
	// The controller's own pic_vector gives the key, so is_pic must be set beforehand. A second
	// source with the same vector replaces the first.
	fake::intr_sources[isrc->is_pic->pic_vector(isrc)] = isrc;
	return 0;
}
struct intsrc *intr_lookup_source(int vector)
{
	auto s = fake::intr_sources.find(vector);
	return s == fake::intr_sources.end() ? nullptr : s->second;
}
void intr_execute_handlers(struct intsrc *isrc, struct trapframe *)
{
	fake::intr_executed.push_back(isrc);
}
void intrcnt_add(const char *name, u_long **countp)
{
	// Pushing first makes the size at least 1: the first name gets slot 1, the 64th slot 0, and
	// the 65th shares slot 1.
	fake::intrcnt_names.push_back(name);
	*countp = &fake::counters[fake::intrcnt_names.size() % 64];
}
}
