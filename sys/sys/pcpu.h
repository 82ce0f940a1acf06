#pragma once
// Per-processor data. On i386 the record is the base of the %fs segment
// in the kernel, so the current thread is one load away.

#include "sys/types.h"
#include "sys/time.h"
#include "sys/vmmeter.h"
#include "i386/include/segments.h"

struct thread;
struct pcb;
struct pmap;

#define CPUSTATES 5
#define CP_USER 0
#define CP_NICE 1
#define CP_SYS 2
#define CP_INTR 3
#define CP_IDLE 4

#define MAXCPU 1

struct pcpu {
	struct thread *pc_curthread;
	struct thread *pc_idlethread;
	struct thread *pc_fpcurthread;
	struct thread *pc_deadthread;
	struct pcb *pc_curpcb;
	struct bintime pc_switchtime;
	int pc_switchticks;
	u_int pc_cpuid;
	uint32_t pc_cpumask;
	struct pcpu *pc_allcpu;          // next record in cpuhead
	// machine part
	struct pcpu *pc_prvspace;        // self
	struct pmap *pc_curpmap;
	struct i386tss pc_common_tss;
	struct segment_descriptor pc_common_tssd;
	struct segment_descriptor *pc_tss_gdt;
	struct segment_descriptor *pc_fsgs_gdt;
	int pc_currentldt;
	u_int pc_acpi_id;                // firmware processor id
	u_int pc_apic_id;
	// machine-independent tail
	struct vmmeter pc_cnt;
	long pc_cp_time[CPUSTATES];
	void *pc_rts_req;                // routing-socket request being served
	uint32_t pc_ep_pending;          // exit-point operation pending (bit 0x1)
	struct device *pc_device;        // the processor's "cpu" device
};

#define EP_PENDING 0x1

__BEGIN_DECLS
extern struct pcpu __pcpu[MAXCPU];
extern struct pcpu *cpuhead;
extern struct pcpu *cpuid_to_pcpu[MAXCPU];

void pcpu_init(struct pcpu *pcpu, int cpuid, size_t size);
void pcpu_destroy(struct pcpu *pcpu);
struct pcpu *pcpu_find(u_int cpuid);
void cpu_pcpu_init(struct pcpu *pcpu, int cpuid, size_t size);
void db_show_pcpu(int addr, int have_addr, int count, const char *modif);
void db_show_cpu_all(int addr, int have_addr, int count, const char *modif);
__END_DECLS

// Reading a field through %fs. Host tests have no %fs segment and read the
// static record instead.
#ifdef HOST_TEST
#define PCPU_PTR(member) (&__pcpu[0].pc_##member)
#define PCPU_GET(member) (__pcpu[0].pc_##member)
#define PCPU_SET(member, val) (__pcpu[0].pc_##member = (val))
#else
#define PCPU_PTR(member) (&__pcpu_self()->pc_##member)
#define PCPU_GET(member) (__pcpu_self()->pc_##member)
#define PCPU_SET(member, val) (__pcpu_self()->pc_##member = (val))
static inline struct pcpu *__pcpu_self(void)
{
	struct pcpu *p;
	__asm__ __volatile__("movl %%fs:%c1,%0"
			     : "=r"(p)
			     : "i"(__builtin_offsetof(struct pcpu, pc_prvspace)));
	return p;
}
#endif

static inline struct thread *__curthread(void)
{
#ifdef HOST_TEST
	return __pcpu[0].pc_curthread;
#else
	struct thread *td;
	__asm__ __volatile__("movl %%fs:0,%0" : "=r"(td));
	return td;
#endif
}
#define curthread (__curthread())
