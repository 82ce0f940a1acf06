#pragma once
// Stack records: the return addresses of a kernel stack, outermost last.

#include "sys/types.h"

#define STACK_MAX 18

struct stack {
	int depth;
	vm_offset_t pcs[STACK_MAX];
};
static_assert(sizeof(void *) != 4 || sizeof(struct stack) == 76);

__BEGIN_DECLS
void stack_zero(struct stack *st);
int stack_put(struct stack *st, vm_offset_t pc);
void stack_copy(const struct stack *src, struct stack *dst);
void stack_print(const struct stack *st);
void stack_save(struct stack *st);
// Up to count return addresses of the caller's chain into array; the
// number stored. stack_trace_printable formats them as "{%p %p ...}".
int get_stack_trace(int count, void **array);
int stack_trace_printable(char *buf, int size, int count, void **array);
__END_DECLS
