// Stack records and the frame-pointer walk that fills them, printing them
// with symbol names, and the lightweight backtraces: return addresses by
// frame walking, the one-shot armed backtrace read through sysctl, and the
// data captured for checksum "out of data" errors.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/linker_ddb.h"
#include "sys/malloc.h"
#include "sys/sbuf.h"
#include "sys/stack.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "i386/include/pmap.h"

MALLOC_DEFINE(M_STACK, "stack", "Stack Traces");

extern "C" struct stack *stack_create(void)
{
	return (struct stack *)malloc(sizeof(struct stack), M_STACK,
				      M_WAITOK | M_ZERO);
}

extern "C" void stack_destroy(struct stack *st)
{
	free(st, M_STACK);
}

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

// The nearest symbol's name and the distance from it, or "Unknown func"
// and 0.
static const char *stack_symbol(vm_offset_t pc, long *offset)
{
	c_linker_sym_t sym;
	linker_symval_t val;
	long diff;

	if (linker_ddb_search_symbol(pc, &sym, &diff) == 0 &&
	    linker_ddb_symbol_values(sym, &val) == 0 && val.name != nullptr) {
		*offset = diff;
		return val.name;
	}
	*offset = 0;
	return "Unknown func";
}

extern "C" void stack_print(const struct stack *st)
{
	for (int i = 0; i < st->depth; i++) {
		long off;
		const char *name = stack_symbol(st->pcs[i], &off);
		printf("#%d %p at %s+%#lx\n", i, (void *)st->pcs[i], name, off);
	}
}

extern "C" void stack_sbuf_print(struct sbuf *sb, const struct stack *st)
{
	for (int i = 0; i < st->depth; i++) {
		long off;
		const char *name = stack_symbol(st->pcs[i], &off);
		sbuf_printf(sb, "#%d %p at %s+%#lx\n", i, (void *)st->pcs[i], name,
			    off);
	}
}

// Frames are {saved frame pointer, return address}. Only kernel addresses
// are read and recorded, and the walk moves only upward and no further
// than the three pages of a kernel stack above its first frame, so it
// never leaves the stack it started on.
static bool stack_kernel_addr(vm_offset_t a)
{
	return a >= VM_MAXUSER_ADDRESS && a < VM_MAX_KERNEL_ADDRESS;
}

extern "C" void stack_save_from(struct stack *st, vm_offset_t fp)
{
	stack_zero(st);
	vm_offset_t start = fp;
	while (stack_kernel_addr(fp)) {
		auto frame = (const vm_offset_t *)fp;
		vm_offset_t pc = frame[1];
		if (!stack_kernel_addr(pc) || stack_put(st, pc) == -1)
			break;
		vm_offset_t next = frame[0];
		if (next <= fp || next >= start + KSTACK_PAGES * PAGE_SIZE || (next & 3) != 0)
			break;
		fp = next;
	}
}

extern "C" __attribute__((noinline)) void stack_save(struct stack *st)
{
#ifndef HOST_TEST
	stack_save_from(st, (vm_offset_t)__builtin_frame_address(0));
#else
	stack_zero(st);
	stack_put(st, (vm_offset_t)__builtin_return_address(0));
#endif
}

// Frame pointers at or below this lie in user space.
#define BT_USER_TOP 0xbfb7efffu

// Never inlined: both count frames from their own.
extern "C" __attribute__((noinline)) vm_offset_t get_caller(void)
{
	// Our frame's saved link is the caller's frame; its return address
	// sits just above that link.
	auto fp = (vm_offset_t *)__builtin_frame_address(0);
	auto up = fp != nullptr ? (vm_offset_t *)fp[0] : nullptr;
	return up != nullptr ? up[1] : 0;
}

extern "C" __attribute__((noinline)) void get_stack_trace(int count,
							 vm_offset_t *array)
{
	if (count <= 0)
		return;
	bzero(array, count * sizeof(*array));
	auto start = (vm_offset_t *)__builtin_frame_address(0);
	auto fp = start;
	for (int i = 0; i < count; i++) {
		array[i] = fp[1];
		auto next = (vm_offset_t *)fp[0];
		if (next <= start || (vm_offset_t)next <= BT_USER_TOP)
			break;
		fp = next;
	}
}

extern "C" void stack_trace_printable(char *buf, int len, int count,
				      const vm_offset_t *array)
{
	if (buf == nullptr)
		return;
	if (len > 0)
		buf[0] = '\0';
	if (count <= 0 || array == nullptr || len <= 3)
		return;
	int room = (len - 4) / 11; // "0x12345678 " per address
	int n = 0, pos = 0;
	pos += snprintf(buf + pos, len - pos, "{ ");
	for (int i = 0; i < count && n < room && array[i] != 0; i++, n++)
		pos += snprintf(buf + pos, len - pos, "%p ", (void *)array[i]);
	snprintf(buf + pos, len - pos, "}");
}

// The armed backtrace: one capture per arming, read once through
// debug.kern_backtrace_info.

#define BT_ADDRS 10
#define BT_NAME 52

struct kern_bt_rec {
	uint32_t addr[BT_ADDRS];
	uint32_t line;
	char name[BT_NAME];
};
static_assert(sizeof(struct kern_bt_rec) == 96);
static_assert(__builtin_offsetof(struct kern_bt_rec, line) == 40);
static_assert(__builtin_offsetof(struct kern_bt_rec, name) == 44);

extern "C" {
int kern_backtrace_state;
struct kern_bt_rec *bt_rec;
}

extern "C" void kern_backtrace(const char *name, int line)
{
	vm_offset_t pcs[BT_ADDRS];

	if ((kern_backtrace_state & 1) == 0 || bt_rec == nullptr)
		return;
	bzero(bt_rec, sizeof(*bt_rec));
	strlcpy(bt_rec->name, name, 50);
	bt_rec->line = line;
	get_stack_trace(BT_ADDRS, pcs);
	for (int i = 0; i < BT_ADDRS; i++)
		bt_rec->addr[i] = pcs[i];
	if (kern_backtrace_state & 2) {
		kern_log(LOG_ERR, "kern_backtrace from %s:%d\n", bt_rec->name, line);
		for (int i = 1; i < BT_ADDRS && bt_rec->addr[i] != 0; i++)
			kern_log(LOG_ERR, "kern_backtrace addr[%d] %#lx\n", i - 1,
				 (u_long)bt_rec->addr[i]);
	}
	kern_backtrace_state = 0;
}

static int sysctl_kern_backtrace_state(SYSCTL_HANDLER_ARGS)
{
	int val = kern_backtrace_state;
	int error = sysctl_handle_int(oidp, &val, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (val & 1) {
		if (bt_rec == nullptr)
			bt_rec = (struct kern_bt_rec *)malloc(sizeof(*bt_rec), M_TEMP,
							      M_NOWAIT);
		if (bt_rec == nullptr) {
			kern_backtrace_state = 0;
			return ENOMEM;
		}
		bzero(bt_rec, sizeof(*bt_rec));
		kern_backtrace_state = (val & 2) ? 3 : 1;
	} else {
		free(bt_rec, M_TEMP);
		bt_rec = nullptr;
		kern_backtrace_state = 0;
	}
	return 0;
}
SYSCTL_PROC(_debug, OID_AUTO, kern_backtrace_state, CTLTYPE_INT | CTLFLAG_RW,
	    nullptr, 0, sysctl_kern_backtrace_state, "I", "Kernel backtrace state");

static int sysctl_kern_backtrace_info(SYSCTL_HANDLER_ARGS)
{
	if (bt_rec == nullptr || bt_rec->addr[0] == 0)
		return ENOENT;
	int error = SYSCTL_OUT(req, bt_rec, sizeof(*bt_rec));
	// A reader asking the size first (sysctl(8) does) must still get it.
	if (error == 0 && req->oldptr != nullptr)
		bzero(bt_rec, sizeof(*bt_rec));
	return error;
}
SYSCTL_PROC(_debug, OID_AUTO, kern_backtrace_info, CTLTYPE_OPAQUE | CTLFLAG_RD,
	    nullptr, 0, sysctl_kern_backtrace_info, "S", "Kernel backtrace info");

// Checksum "out of data" errors: every hundredth is logged; one collection
// of the chain's first bytes and the call chain per setting of the
// trigger.

#define CK_DEBUG_BUF 2048

struct mbuf;

extern "C" {
u_int in_checksum_out_of_data;
int cksum_collect_debug_data = 1;
vm_offset_t bt_addr[8];
char *ck_debug_buf;
int ck_debug_buf_len;

int m_copydata_nopanic(const struct mbuf *m, int off, int len, caddr_t cp)
    __attribute__((weak));
// The checksum routines' hook (in_cksum.cc).
extern void (*tarno_cksum_debug_hook)(struct mbuf *m, int len, int shortfall);
}

extern "C" void tarno_cksum_debug(struct mbuf *m, int len, int shortfall)
{
	in_checksum_out_of_data++;
	if (in_checksum_out_of_data % 100 == 0)
		kern_log(LOG_ERR, "tarno_cksum_debug out-of-data by %d in %d, total %d\n",
			 shortfall, len, (int)in_checksum_out_of_data);
	if (!cksum_collect_debug_data)
		return;
	cksum_collect_debug_data = 0;
	bzero(bt_addr, sizeof(bt_addr));
	get_stack_trace(8, bt_addr);
	if (ck_debug_buf == nullptr)
		ck_debug_buf = (char *)malloc(CK_DEBUG_BUF, M_TEMP, M_NOWAIT);
	if (ck_debug_buf == nullptr)
		return;
	if (m_copydata_nopanic != nullptr)
		m_copydata_nopanic(m, 0, len < CK_DEBUG_BUF ? len : CK_DEBUG_BUF,
				   ck_debug_buf);
	ck_debug_buf_len = len;
}

static void tarno_cksum_debug_init(void *dummy __unused)
{
	tarno_cksum_debug_hook = tarno_cksum_debug;
}
SYSINIT(tarno_cksum_debug, 0xed00000, SI_ORDER_ANY, tarno_cksum_debug_init,
	nullptr);

SYSCTL_UINT(_debug, OID_AUTO, in_checksum_out_of_data, CTLFLAG_RD,
	    &in_checksum_out_of_data, 0, "checksum out of data errors");
SYSCTL_INT(_debug, OID_AUTO, cksum_collect_debug_data, CTLFLAG_RW,
	    &cksum_collect_debug_data, 0, "Enable checksum debug data collection");
