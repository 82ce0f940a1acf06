// The native system-call table (489 entries, index = call
// number). The system calls arrive with their subsystems, which fill their
// slots here; the others are nosys, MP-safe (nosys takes no lock), so that
// every number, valid or not, reaches a handler that answers ENOSYS.

#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/sysproto.h"
#include "sys/module.h"
#include "sys/uuid.h"

// Slots without a call: SIGSYS to the caller and ENOSYS.
extern "C" int nosys(struct thread *td, void *args __unused)
{
	struct proc *p = td->td_proc;

	if (p != nullptr) {
		PROC_LOCK(p);
		psignal(p, SIGSYS);
		PROC_UNLOCK(p);
	}
	return ENOSYS;
}

#define NOSYS {SYF_MPSAFE | 0, nosys, 0, 0, 0, 0}
#define MPSAFE(narg, fn) {SYF_MPSAFE | (narg), fn, 0, 0, 0, 0}

namespace {
struct sysent_image {
	struct sysent e[SYS_MAXSYSCALL];
};

constexpr sysent_image build_sysent()
{
	sysent_image t{};
	for (auto &e : t.e)
		e = NOSYS;
	// Identity (kern_prot.cc).
	t.e[20] = MPSAFE(0, getpid);
	t.e[23] = MPSAFE(1, setuid);
	t.e[24] = MPSAFE(0, getuid);
	t.e[25] = MPSAFE(0, geteuid);
	t.e[39] = MPSAFE(0, getppid);
	t.e[43] = MPSAFE(0, getegid);
	t.e[47] = MPSAFE(0, getgid);
	t.e[49] = MPSAFE(2, getlogin);
	t.e[50] = MPSAFE(1, setlogin);
	t.e[79] = MPSAFE(2, getgroups);
	t.e[80] = MPSAFE(2, setgroups);
	t.e[81] = MPSAFE(0, getpgrp);
	t.e[82] = MPSAFE(2, setpgid);
	t.e[126] = MPSAFE(2, setreuid);
	t.e[127] = MPSAFE(2, setregid);
	t.e[147] = MPSAFE(0, setsid);
	t.e[181] = MPSAFE(1, setgid);
	t.e[182] = MPSAFE(1, setegid);
	t.e[183] = MPSAFE(1, seteuid);
	t.e[207] = MPSAFE(1, getpgid);
	t.e[253] = MPSAFE(0, issetugid);
	t.e[310] = MPSAFE(1, getsid);
	t.e[311] = MPSAFE(3, setresuid);
	t.e[312] = MPSAFE(3, setresgid);
	t.e[360] = MPSAFE(3, getresuid);
	t.e[361] = MPSAFE(3, getresgid);
	t.e[374] = MPSAFE(1, __setugid);
	// Process creation (kern_fork.cc).
	t.e[2] = MPSAFE(0, fork);
	t.e[66] = MPSAFE(0, vfork);
	t.e[251] = MPSAFE(1, rfork);
	// Program execution (kern_exec.cc).
	t.e[59] = MPSAFE(3, execve);
	t.e[415] = MPSAFE(4, __mac_execve);
	// Exit and wait (kern_exit.cc).
	t.e[1] = MPSAFE(1, sys_exit);
	t.e[7] = MPSAFE(4, wait4);
	t.e[84] = MPSAFE(0, owait);
	// CPU time (kern_resource.cc).
	t.e[117] = MPSAFE(2, getrusage);
	t.e[100] = MPSAFE(2, getpriority);
	t.e[96] = MPSAFE(3, setpriority);
	t.e[166] = MPSAFE(3, rtprio);
	// User contexts and the facilities left out (kern_context.cc).
	t.e[421] = MPSAFE(1, getcontext);
	t.e[422] = MPSAFE(1, setcontext);
	t.e[423] = MPSAFE(2, swapcontext);
	t.e[45] = MPSAFE(0, ktrace);
	t.e[335] = MPSAFE(0, utrace);
	t.e[384] = MPSAFE(0, __mac_get_proc);
	t.e[385] = MPSAFE(0, __mac_set_proc);
	t.e[386] = MPSAFE(0, __mac_get_fd);
	t.e[387] = MPSAFE(0, __mac_get_file);
	t.e[388] = MPSAFE(0, __mac_set_fd);
	t.e[389] = MPSAFE(0, __mac_set_file);
	t.e[394] = MPSAFE(0, mac_syscall);
	t.e[409] = MPSAFE(0, __mac_get_pid);
	t.e[410] = MPSAFE(0, __mac_get_link);
	t.e[411] = MPSAFE(0, __mac_set_link);
	// Limits (kern_resource.cc).
	t.e[144] = MPSAFE(2, ogetrlimit);
	t.e[145] = MPSAFE(2, osetrlimit);
	t.e[194] = MPSAFE(2, getrlimit);
	t.e[195] = MPSAFE(2, setrlimit);
	// Descriptors (kern_descrip.cc) and generic I/O (sys_generic.cc).
	t.e[3] = MPSAFE(3, read);
	t.e[4] = MPSAFE(3, write);
	t.e[6] = MPSAFE(1, close);
	t.e[41] = MPSAFE(1, dup);
	t.e[54] = MPSAFE(3, ioctl);
	t.e[62] = MPSAFE(2, ofstat);
	t.e[89] = MPSAFE(0, getdtablesize);
	t.e[90] = MPSAFE(2, dup2);
	t.e[92] = MPSAFE(3, fcntl);
	t.e[120] = MPSAFE(3, readv);
	t.e[121] = MPSAFE(3, writev);
	t.e[131] = MPSAFE(2, flock_handler);
	t.e[173] = MPSAFE(6, pread);
	t.e[174] = MPSAFE(6, pwrite);
	t.e[189] = MPSAFE(2, fstat);
	t.e[192] = MPSAFE(2, fpathconf);
	t.e[279] = MPSAFE(2, nfstat);
	t.e[289] = MPSAFE(5, preadv);
	t.e[290] = MPSAFE(5, pwritev);
	// Opening and creating files, links, renames and removal
	// (vfs_syscalls.cc).
	t.e[5] = MPSAFE(3, open);
	t.e[8] = MPSAFE(2, ocreat);
	t.e[9] = MPSAFE(2, link);
	t.e[10] = MPSAFE(1, unlink);
	t.e[14] = MPSAFE(3, mknod);
	t.e[57] = MPSAFE(2, symlink);
	t.e[58] = MPSAFE(3, readlink);
	t.e[128] = MPSAFE(2, rename);
	t.e[132] = MPSAFE(2, mkfifo);
	t.e[205] = MPSAFE(1, undelete);
	// Select and poll (sys_select.cc), event queues (kern_event.cc), pipes
	// (sys_pipe.cc).
	t.e[93] = MPSAFE(5, select);
	t.e[209] = MPSAFE(3, poll);
	t.e[252] = MPSAFE(3, openbsd_poll);
	t.e[362] = MPSAFE(0, kqueue);
	t.e[363] = MPSAFE(6, kevent);
	t.e[42] = MPSAFE(0, pipe);
	// The platform call runs under Giant (kern_vrdnsys.cc).
	t.e[159] = {2, vrdnsys, 0, 0, 0, 0};
	// Machine-specific operations, under Giant (sys_machdep.cc).
	t.e[165] = {2, sysarch, 0, 0, 0, 0};
	// Signals (kern_sig.cc) and the handler return calls (sig_machdep.cc).
	t.e[37] = MPSAFE(2, kill);
	t.e[46] = MPSAFE(3, osigaction);
	t.e[48] = MPSAFE(2, osigprocmask);
	t.e[52] = MPSAFE(0, osigpending);
	t.e[53] = MPSAFE(2, sigaltstack);
	t.e[108] = MPSAFE(3, osigvec);
	t.e[109] = MPSAFE(1, osigblock);
	t.e[110] = MPSAFE(1, osigsetmask);
	t.e[111] = MPSAFE(1, osigsuspend);
	t.e[112] = MPSAFE(2, osigstack);
	t.e[146] = MPSAFE(2, okillpg);
	t.e[340] = MPSAFE(3, sigprocmask);
	t.e[341] = MPSAFE(1, sigsuspend);
	t.e[342] = MPSAFE(3, kestova4_sigaction);
	t.e[343] = MPSAFE(1, sigpending);
	t.e[345] = MPSAFE(3, sigtimedwait);
	t.e[346] = MPSAFE(2, sigwaitinfo);
	t.e[416] = MPSAFE(3, sigaction);
	t.e[429] = MPSAFE(2, sigwait);
#ifndef HOST_TEST
	t.e[103] = MPSAFE(1, osigreturn);
	t.e[344] = MPSAFE(1, kestova4_sigreturn);
	t.e[417] = MPSAFE(1, sigreturn);
#endif
	// UUID generation (kern_uuid.cc).
	t.e[392] = MPSAFE(2, uuidgen);
	// Slots any module may take, and slots kept for calls modules provide.
	for (int i = 210; i <= 219; i++)
		t.e[i] = MPSAFE(0, lkmnosys);
	constexpr int reserved[] = {169, 170, 171, 220, 221, 222, 224, 225,
				    226, 227, 228, 229, 230, 231, 314, 315,
				    316, 317, 318, 319, 320, 359, 400, 401,
				    402, 403, 404, 405, 406, 407, 408, 441};
	for (int i : reserved)
		t.e[i] = MPSAFE(0, lkmressys);
	return t;
}
} // namespace

// The table is built at compile time; sysent names the same storage.
extern "C" {
constinit sysent_image sysent_table_image = build_sysent();
}
extern "C" struct sysent sysent[SYS_MAXSYSCALL]
    __attribute__((alias("sysent_table_image")));
static_assert(sizeof(sysent_image) == sizeof(struct sysent) * SYS_MAXSYSCALL);
