#pragma once
// Stack records: the return addresses of a kernel stack, outermost last.

#include "sys/types.h"

#define STACK_MAX 18

struct stack {
	int depth;
	vm_offset_t pcs[STACK_MAX];
};
static_assert(sizeof(void *) != 4 || sizeof(struct stack) == 76);

struct sbuf;

__BEGIN_DECLS
struct stack *stack_create(void);
void stack_destroy(struct stack *st);
void stack_sbuf_print(struct sbuf *sb, const struct stack *st);
vm_offset_t get_caller(void);
void get_stack_trace(int count, vm_offset_t *array);
void stack_trace_printable(char *buf, int len, int count, const vm_offset_t *array);
void kern_backtrace(const char *name, int line);
void stack_zero(struct stack *st);
int stack_put(struct stack *st, vm_offset_t pc);
void stack_copy(const struct stack *src, struct stack *dst);
void stack_print(const struct stack *st);
void stack_save(struct stack *st);
// The walk stack_save makes, from a given frame pointer.
void stack_save_from(struct stack *st, vm_offset_t fp);
__END_DECLS
