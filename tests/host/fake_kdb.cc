// The debugger framework's stopped machine for host tests (fake_kdb.h).

#include "fake_kdb.h"

#include <cstring>

#include "sys/kdb.h"
#include "sys/pcpu.h"

namespace fake_kdb {
struct thread threads[nthreads];
struct pcb ctx[nthreads];
struct trapframe frame;
std::string selected;
static struct thread *saved_curthread;

// Pair each call with resume(): a second stop() in a row would save &threads[0] as the previous
// curthread and lose the real one.
void stop()
{
	memset(threads, 0, sizeof(threads));
	memset(ctx, 0, sizeof(ctx));
	memset(&frame, 0, sizeof(frame));
	for (int i = 0; i < nthreads; i++) {
		threads[i].td_tid = first_tid + i;
		// Each register has its own base plus the thread index, so thread 2 holds ebx 0x0b000002
		// and a mixed-up register or thread shows in the value.
		ctx[i].pcb_ebx = 0x0b000000 + i;
		ctx[i].pcb_esp = 0x05000000 + i;
		ctx[i].pcb_ebp = 0x0e000000 + i;
		ctx[i].pcb_esi = 0x051000 + i;
		ctx[i].pcb_edi = 0x0d1000 + i;
		ctx[i].pcb_eip = (int)0xc0100000 + i;
	}
	frame.tf_eax = 0x11223344;
	frame.tf_ecx = 0x0c;
	frame.tf_edx = 0x0d;
	// The frame and the first context must agree on where the stopped thread is.
	frame.tf_eip = ctx[0].pcb_eip;
	frame.tf_eflags = 0x202;
	selected.clear();
	saved_curthread = __pcpu[0].pc_curthread;
	__pcpu[0].pc_curthread = &threads[0];
	kdb_frame = &frame;
	kdb_thread = &threads[0];
	kdb_thrctx = &ctx[0];
}

void resume()
{
	__pcpu[0].pc_curthread = saved_curthread;
	kdb_frame = nullptr;
	kdb_thread = nullptr;
	kdb_thrctx = nullptr;
}
} // namespace fake_kdb

using namespace fake_kdb;

extern "C" {
struct trapframe *kdb_frame;
struct thread *kdb_thread;
struct pcb *kdb_thrctx;
static struct _jmp_buf *fake_jmpbuf;

struct _jmp_buf *kdb_jmpbuf(struct _jmp_buf *jb)
{
	struct _jmp_buf *old = fake_jmpbuf;
	fake_jmpbuf = jb;
	return old;
}

int kdb_dbbe_select(const char *name)
{
	// Names are joined without a separator: "a" then "b" leaves "ab".
	selected += name;
	return 0;
}

struct thread *kdb_thr_first(void)
{
	return &threads[0];
}

struct thread *kdb_thr_next(struct thread *td)
{
	return td + 1 < threads + nthreads ? td + 1 : nullptr;
}

struct thread *kdb_thr_lookup(int tid)
{
	for (auto &td : threads)
		if (td.td_tid == tid)
			return &td;
	return nullptr;
}

int kdb_thr_select(struct thread *td)
{
	kdb_thread = td;
	// The index comes from pointer distance, so td must point into threads. kdb_frame stays with
	// the first thread.
	kdb_thrctx = &ctx[td - threads];
	return 0;
}
}
