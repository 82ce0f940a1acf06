// The sequencer as the real kernel ran it: steps declared here recorded
// when they ran, and one of them merged further steps while running.

#include "sys/bus.h"
#include "sys/cpu.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/msgbuf.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "sys/taskqueue.h"
#include "geom/geom.h"
#include "i386/include/apicvar.h"
#include "i386/include/pci_ecc.h"
#include "netinet/tcp_var.h"
#include "vm/vm_kern.h"
#include "vm/vm_page.h"
#include "dev/qvthost/qvt_product.h"

static char ran[16];
static int nran;

static void mark(void *tag) { ran[nran++ % 15] = *(const char *)tag; }

// Merged by step "m" during start-up: "a" sorts before the steps still
// waiting and runs at once; "z" runs in its place later.
static struct sysinit added_a = {SI_SUB_KLD, SI_ORDER_SECOND,
				 (sysinit_cfunc_t)(void (*)(void *))mark, "a"};
static struct sysinit added_z = {SI_SUB_INTRINSIC, SI_ORDER_FIRST,
				 (sysinit_cfunc_t)(void (*)(void *))mark, "z"};
static struct sysinit *added[] = {&added_a, &added_z};

static void merge_step(void *tag)
{
	mark(tag);
	sysinit_add(added, added + 2);
}

SYSINIT(kt_c, SI_SUB_CPU, SI_ORDER_MIDDLE, mark, "c");
SYSINIT(kt_b, SI_SUB_KLD, SI_ORDER_THIRD, mark, "b");
SYSINIT(kt_m, SI_SUB_KLD, SI_ORDER_FIRST, merge_step, "m");
SYSINIT(kt_c2, SI_SUB_CPU, SI_ORDER_MIDDLE, mark, "c");
SYSINIT(kt_never, SI_SUB_DUMMY, SI_ORDER_FIRST, mark, "!");
SYSINIT(kt_e, SI_SUB_INTRINSIC_POST, SI_ORDER_ANY, mark, "e");

KTEST(sysinit_order)
{
	ran[nran] = '\0';
	KT_CHECK_STREQ(ran, "mabccze");
	// Everything before the test step is marked done; the placeholder and
	// the never-run record keep subsystem 0.
	int pending = 0, dummies = 0;
	for (struct sysinit **sipp = sysinit; sipp < sysinit_end; sipp++) {
		uint32_t sub = (*sipp)->subsystem;
		if (sub == SI_SUB_DUMMY)
			dummies++;
		else if (sub != SI_SUB_DONE)
			pending++;
	}
	KT_CHECK_EQ(dummies, 2);
	KT_CHECK(pending >= 1);  // the swapper still waits
	KT_CHECK(newsysinit == nullptr);
	KT_CHECK_EQ(added_a.subsystem, SI_SUB_DONE);
	KT_CHECK_EQ(added_z.subsystem, SI_SUB_DONE);
}

extern "C" struct proc *taskqueue_kqueue_proc;

// The system task queues are made by start-up steps of their own names.
KTEST(sysinit_system_task_queues)
{
	struct {
		void (*step)(void *);
		struct taskqueue **tq;
		const char *name;
	} rows[] = {
	    {taskqueue_define_swi, &taskqueue_swi, "swi"},
	    {taskqueue_define_swi_giant, &taskqueue_swi_giant, "swi_giant"},
	    {taskqueue_define_thread, &taskqueue_thread, "thread"},
	    {taskqueue_define_fast, &taskqueue_fast, "fast"},
	    {taskqueue_define_kqueue, &taskqueue_kqueue, "kqueue"},
	};
	for (auto &r : rows) {
		int found = 0;
		for (struct sysinit **sipp = sysinit; sipp < sysinit_end; sipp++)
			if ((*sipp)->func == (sysinit_cfunc_t)r.step) {
				found++;
				KT_CHECK_EQ((*sipp)->subsystem, SI_SUB_DONE);
			}
		KT_CHECK_EQ(found, 1);
		KT_REQUIRE(*r.tq != nullptr);
		KT_CHECK_STREQ((*r.tq)->tq_name, r.name);
	}
	KT_REQUIRE(taskqueue_kqueue_proc != nullptr);
	KT_CHECK_STREQ(taskqueue_kqueue_proc->p_comm, "kqueue taskq");
}

KTEST(banner_and_message_buffer)
{
	KT_REQUIRE(msgbufmapped);
	printf("ktest marker %d\n", 42);
	static char buf[MSGBUF_SIZE + 1];  // far larger than the kernel stack
	u_int seq;
	msgbuf_peekbytes(msgbufp, nullptr, 0, &seq);
	int len = 0, n;
	while ((n = msgbuf_peekbytes(msgbufp, buf + len, MSGBUF_SIZE - len, &seq)) > 0)
		len += n;
	// Bytes never written read back as NULs; drop them.
	int out = 0;
	for (int i = 0; i < len; i++)
		if (buf[i] != '\0')
			buf[out++] = buf[i];
	buf[out] = '\0';
	KT_CHECK(strstr(buf, "<2>ktest marker 42\n") != nullptr);
	// The banner went through printf, so it is in the ring too.
	// The first line (65 characters); the whole line must fit, or the
	// search below would write through a null pointer.
	char first[128];
	strlcpy(first, copyright, sizeof(first));
	char *nl = strchr(first, '\n');
	KT_REQUIRE(nl != nullptr);
	*nl = '\0';
	// Unless later output has already pushed it out of the ring.
	if (msgbufp->msg_wseq >= msgbufp->msg_size)
		return;
	KT_CHECK(strstr(buf, first) != nullptr);
	KT_CHECK(strstr(buf, "<2>Kestova ") != nullptr);
}

extern "C" int debugger_on_panic, trace_on_panic, intr_storm_threshold, vm_old_contigmalloc;

// The foundation's boot-time settings are start-up steps of the tunable
// kinds, each naming its variable (the names as the loader gives them).
KTEST(sysinit_static_tunables)
{
	static const struct {
		const char *path;
		int *var;
	} ints[] = {
	    {"debug.debugger_on_panic", &debugger_on_panic},
	    {"debug.trace_on_panic", &trace_on_panic},
	    {"kern.log_console_output", &log_console_output},
	    {"kern.always_console_output", &always_console_output},
	    {"debug.bloatometer", &debug_bloatometer},
	    {"debug.redzone", &debug_redzone},
	    {"debug.cpufreq.lowest", &cf_lowest_freq},
	    {"debug.cpufreq.verbose", &cf_verbose},
	    {"debug.rman_debug", &rman_debug},
	    {"hw.bus.devctl_disable", &devctl_disable},
	    {"hw.intr_storm_threshold", &intr_storm_threshold},
	    {"net.inet.tcp.sack.enable", &tcp_do_sack},
	    {"vm.exec_map_entries", &exec_map_entries},
	    {"vm.boot_pages", &boot_pages},
	    {"vm.old_contigmalloc", &vm_old_contigmalloc},
	    {"hw.apic.enable_extint", &enable_extint},
	    {"kern.geom.debugflags", &g_debugflags},
	    {"hw.re.mc_vc_mid", &qvt_mc_vc_mid},
	};
	for (const auto &t : ints) {
		int found = 0;
		for (struct sysinit **sipp = sysinit; sipp < sysinit_end; sipp++) {
			if ((*sipp)->func != (sysinit_cfunc_t)(void (*)(void *))tunable_int_init)
				continue;
			auto *rec = (const struct tunable_int *)(*sipp)->udata;
			if (strcmp(rec->path, t.path) == 0) {
				found++;
				KT_CHECK(rec->var == t.var);
			}
		}
		if (found != 1)
			printf("tunable %s declared %d times\n", t.path, found);
		KT_CHECK_EQ(found, 1);
	}
	static const struct {
		const char *path;
		u_long *var;
	} ulongs[] = {
	    {"hw.pci.host_mem_start", &legacy_host_mem_start},
	};
	for (const auto &t : ulongs) {
		int found = 0;
		for (struct sysinit **sipp = sysinit; sipp < sysinit_end; sipp++) {
			if ((*sipp)->func != (sysinit_cfunc_t)(void (*)(void *))tunable_ulong_init)
				continue;
			auto *rec = (const struct tunable_ulong *)(*sipp)->udata;
			if (strcmp(rec->path, t.path) == 0) {
				found++;
				KT_CHECK(rec->var == t.var);
			}
		}
		if (found != 1)
			printf("tunable %s declared %d times\n", t.path, found);
		KT_CHECK_EQ(found, 1);
	}
	// module_path, the one text: a 1024-byte buffer.
	int texts = 0;
	for (struct sysinit **sipp = sysinit; sipp < sysinit_end; sipp++) {
		if ((*sipp)->func != (sysinit_cfunc_t)(void (*)(void *))tunable_str_init)
			continue;
		auto *rec = (const struct tunable_str *)(*sipp)->udata;
		if (strcmp(rec->path, "module_path") == 0) {
			texts++;
			KT_CHECK_EQ(rec->size, 1024);
		}
	}
	KT_CHECK_EQ(texts, 1);
}
