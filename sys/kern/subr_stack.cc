// Stack records and the frame-pointer walk that fills them.

#include "sys/stack.h"
#include "sys/systm.h"

extern "C" void stack_zero(struct stack *st)
{
	bzero(st, sizeof(*st));
}

extern "C" int stack_put(struct stack *st, vm_offset_t pc)
{
	if (st->depth < STACK_MAX) {
		st->pcs[st->depth++] = pc;
		return 0;
	}
	return -1;
}

extern "C" void stack_copy(const struct stack *src, struct stack *dst)
{
	*dst = *src;
}

// No symbol table is reachable yet: every entry prints as unknown.
extern "C" void stack_print(const struct stack *st)
{
	for (int i = 0; i < st->depth; i++)
		printf("#%d %p at %s+%#lx\n", i, (void *)st->pcs[i], "Unknown func", 0ul);
}

// Frames are {saved frame pointer, return address}. The walk stops at the
// first frame that does not lie a little above the previous one, so it
// never leaves the stack it started on.
extern "C" void stack_save(struct stack *st)
{
	stack_zero(st);
#ifndef HOST_TEST
	auto frame = (vm_offset_t *)__builtin_frame_address(0);
	while (frame != nullptr && st->depth < STACK_MAX) {
		vm_offset_t pc = frame[1];
		if (pc == 0 || stack_put(st, pc) != 0)
			break;
		auto next = (vm_offset_t *)frame[0];
		if (next <= frame || (vm_offset_t)next - (vm_offset_t)frame > 16384 ||
		    ((vm_offset_t)next & 3) != 0)
			break;
		frame = next;
	}
#else
	stack_put(st, (vm_offset_t)__builtin_return_address(0));
#endif
}

extern "C" int get_stack_trace(int count, void **array)
{
	struct stack st;
	stack_save(&st);
	int n = 0;
	for (; n < count && n < st.depth; n++)
		array[n] = (void *)st.pcs[n];
	for (int i = n; i < count; i++)
		array[i] = nullptr;
	return n;
}

extern "C" int stack_trace_printable(char *buf, int size, int count, void **array)
{
	int len = snprintf(buf, size, "{");
	for (int i = 0; i < count && array[i] != nullptr && len < size; i++)
		len += snprintf(buf + len, size - len, "%p ", array[i]);
	if (len < size)
		len += snprintf(buf + len, size - len, "}");
	return len;
}
