#pragma once
// Kernel-wide declarations: printing, panic, assertions, copy routines.

#include "sys/types.h"
#include "sys/libkern.h"

struct proc;
struct tty;
struct uio;

__BEGIN_DECLS
extern const char *panicstr;   // non-null once the system is panicking
extern int kdb_active;         // the debugger is running
extern struct tty *constty;    // console redirected to this terminal

// Output and message-ring settings (subr_prf).
extern int log_open;                 // the log device is open
extern int configured_log_level;     // kern_log drops higher numbers while closed
extern int log_console_output;       // copy console writes into the ring
extern int always_console_output;    // print on the console even when redirected
extern int unprivileged_read_msgbuf; // anyone may read the message ring
extern int consintr;                 // console interrupt allowed

// Formatter and front ends (subr_prf).
int kvprintf(const char *fmt, void (*func)(int, void *), void *arg, int radix,
	     va_list ap);
int printf(const char *fmt, ...) __printflike(1, 2);
int vprintf(const char *fmt, va_list ap);
void kern_log(int pri, const char *fmt, ...) __printflike(2, 3);
int logv(int pri, int radix, const char *fmt, va_list ap);
void tablefull(const char *tab);
int uprintf(const char *fmt, ...) __printflike(1, 2);
void tprintf(struct proc *p, int pri, const char *fmt, ...) __printflike(3, 4);
int ttyprintf(struct tty *tp, const char *fmt, ...) __printflike(2, 3);
int sprintf(char *buf, const char *fmt, ...) __printflike(2, 3);
int vsprintf(char *buf, const char *fmt, va_list ap);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printflike(3, 4);
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int vsnrprintf(char *buf, size_t size, int radix, const char *fmt, va_list ap);
void hexdump(const void *ptr, int length, const char *hdr, int flags);
void dump_memory(const void *addr, int len, int (*pr)(const char *, ...));
void log_console(struct uio *uio);
void msglogchar(int c, int pri);

// Scanning (subr_scanf).
int sscanf(const char *ibuf, const char *fmt, ...) __scanflike(2, 3);
int vsscanf(const char *inp, const char *fmt0, va_list ap);

// Shutdown (kern_shutdown).
void panic(const char *fmt, ...) __dead2 __printflike(1, 2);

// Kernel environment (kern_environment).
extern char *kern_envp;
extern char static_env[];   // compiled-in block, used when envmode is 1
extern int envmode;
char *getenv(const char *name);
void freeenv(char *env);
int testenv(const char *name);
int setenv(const char *name, const char *value);
int unsetenv(const char *name);
char *kernenv_next(char *cp);

// Hash tables (subr_uio): hashinit sizes to a power of two and returns
// the mask, phashinit to a prime and returns the size.
struct malloc_type;
void *hashinit(int elements, struct malloc_type *type, u_long *hashmask);
void hashdestroy(void *vhashtbl, struct malloc_type *type, u_long hashmask);
void *phashinit(int elements, struct malloc_type *type, u_long *nentries);

// Privilege (kern_priv, sys/priv.h). SUSER_ALLOWJAIL has no effect: the
// privilege number decides what a jailed root may do.
struct thread;
struct ucred;
#define SUSER_ALLOWJAIL 1
extern int securelevel;
extern int suser_enabled;
int suser(struct thread *td);
int suser_cred(struct ucred *cred, int flag);
int securelevel_gt(struct ucred *cr, int level);
int securelevel_ge(struct ucred *cr, int level);

// Console line input (libkern).
void gets(char *cp, size_t size, int visible);

// User memory (machine layer). copyinstr copies up to len bytes and stops
// after the NUL; ENAMETOOLONG when len bytes held none.
int copyin(const void *uaddr, void *kaddr, size_t len);
int copyout(const void *kaddr, void *uaddr, size_t len);
int copyinstr(const void *uaddr, void *kaddr, size_t len, size_t *done);
int copystr(const void *kfaddr, void *kdaddr, size_t len, size_t *done);
// Single values: fetches return the value or -1, stores 0 or
// -1; a fetched -1 cannot be told from a failure.
int fubyte(const void *base);
int fuword16(void *base);
long fuword(const void *base);
int32_t fuword32(const void *base);
int subyte(void *base, int byte);
int suword16(void *base, int word);
int suword(void *base, long word);
int suword32(void *base, int32_t word);
intptr_t casuptr(intptr_t *p, intptr_t oldval, intptr_t newval);
int fuswintr(void *base);
int suswintr(void *base, int word);

// Kernel jump buffer: %ebx, %esp, %ebp, %esi, %edi, return %eip.
struct _jmp_buf {
	int _jb[6];
};
int setjmp(struct _jmp_buf *jb);
void longjmp(struct _jmp_buf *jb, int val) __dead2;

// Sleep and wake-up (kern_synch.cc).
struct mtx;
int msleep(void *ident, struct mtx *mtx, int priority, const char *wmesg,
	   int timo);
int msleep_spin(void *ident, struct mtx *mtx, const char *wmesg, int timo);
int pause(const char *wmesg, int timo);
void wakeup(void *ident);
void wakeup_one(void *ident);
void sleepinit(void);
extern int hogticks; // twice the scheduling quantum, in ticks
#define tsleep(chan, pri, wmesg, timo) msleep((chan), nullptr, (pri), (wmesg), (timo))
__END_DECLS

#define HD_COLUMN_MASK 0xff
#define HD_DELIM_MASK 0xff00
#define HD_OMIT_COUNT (1 << 16)
#define HD_OMIT_HEX (1 << 17)
#define HD_OMIT_CHARS (1 << 18)

#include "sys/syslog.h"

#define KASSERT(exp, msg)                                                      \
	do {                                                                   \
		if (__predict_false(!(exp)))                                   \
			panic msg;                                             \
	} while (0)

// The clock interrupts (kern_clock.cc); the frame is the interrupted context.
struct trapframe;
struct timeval;
struct proc;
__BEGIN_DECLS
extern int stathz;          // statistics clock rate; 0: hardclock drives it
extern int profhz;          // profiling clock rate
extern int psratio;         // profhz / (stathz or hz)
extern int profprocs;       // processes being profiled
extern long cp_time[];      // CPU-state ticks: user, nice, sys, intr, idle
void hardclock(struct trapframe *frame);
void hardclock_process(struct trapframe *frame);
void statclock(struct trapframe *frame);
void profclock(struct trapframe *frame);
void startprofclock(struct proc *p);
void stopprofclock(struct proc *p);
int tvtohz(struct timeval *tv);
__END_DECLS
