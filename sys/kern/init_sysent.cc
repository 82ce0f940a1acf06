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
#include "sys/syscall.h"

extern "C" {
// Builds the table that turns a system-call number into a handler and an argument count, wholly at
// compile time. build_sysent first points every slot at nosys, then overwrites the numbers that
// have handlers, and lastly gives the module slots their placeholders, so a later assignment wins
// over an earlier one. The finished image stays writable and is reached elsewhere as the array
// sysent; audit_sysent and acct_sysent store their own entries into it during start-up. The socket
// handlers are declared by hand in the form a slot needs, a thread and an untyped argument
// pointer.
int socket(struct thread *td, void *uap);
int setsockopt(struct thread *td, void *uap);
int getsockopt(struct thread *td, void *uap);
int socketpair(struct thread *td, void *uap);
int bind(struct thread *td, void *uap);
int connect(struct thread *td, void *uap);
int listen(struct thread *td, void *uap);
int shutdown(struct thread *td, void *uap);
int accept(struct thread *td, void *uap);
int oaccept(struct thread *td, void *uap);
int sendto(struct thread *td, void *uap);
int osend(struct thread *td, void *uap);
int sendmsg(struct thread *td, void *uap);
int osendmsg(struct thread *td, void *uap);
int recvfrom(struct thread *td, void *uap);
int orecvfrom(struct thread *td, void *uap);
int orecv(struct thread *td, void *uap);
int recvmsg(struct thread *td, void *uap);
int orecvmsg(struct thread *td, void *uap);
int getsockname(struct thread *td, void *uap);
int ogetsockname(struct thread *td, void *uap);
int getpeername(struct thread *td, void *uap);
int ogetpeername(struct thread *td, void *uap);
int sendfile(struct thread *td, void *uap);
int kestova4_sendfile(struct thread *td, void *uap);
}

// Slots without a call: SIGSYS to the caller and ENOSYS.
extern "C" int nosys(struct thread *td, void *args __unused)
{
	struct proc *p = td->td_proc;

	// A thread without a process has nobody to signal and just gets the error. Otherwise the
	// process lock is taken and dropped here around psignal, so the caller must not already hold
	// it.
	if (p != nullptr) {
		PROC_LOCK(p);
		psignal(p, SIGSYS);
		PROC_UNLOCK(p);
	}
	// Seen only by a process that catches, blocks or ignores SIGSYS, since the signal's default
	// action ends the process.
	return ENOSYS;
}

// The first field holds the argument count and the SYF_MPSAFE flag ORed together, so MPSAFE(3,
// read) gives SYF_MPSAFE | 3. An entry written without the flag has its handler run under Giant.
#define NOSYS {SYF_MPSAFE | 0, nosys, 0, 0, 0, 0}
// narg counts 32-bit argument words, not C parameters, so a 64-bit argument adds two. Too small a
// count would leave the handler reading words that were not fetched for it.
#define MPSAFE(narg, fn) {SYF_MPSAFE | (narg), fn, 0, 0, 0, 0}

namespace {
// The array sits in a struct because a function cannot return a bare array, and build_sysent
// returns the whole table by value.
struct sysent_image {
	struct sysent e[SYS_MAXSYSCALL];
};

// As the compiler evaluates this, a call number at or past SYS_MAXSYSCALL stops the build instead
// of writing beyond the table.
constexpr sysent_image build_sysent()
{
	sysent_image t{};
	// This has to come before the named entries, which it would otherwise wipe out. The reference
	// matters too: a plain auto would fill copies and leave each slot with a null handler.
	for (auto &e : t.e)
		e = NOSYS;
	// Identity (kern_prot.cc).
	t.e[SYS_getpid] = MPSAFE(0, getpid);
	t.e[SYS_setuid] = MPSAFE(1, setuid);
	t.e[SYS_getuid] = MPSAFE(0, getuid);
	t.e[SYS_geteuid] = MPSAFE(0, geteuid);
	t.e[SYS_getppid] = MPSAFE(0, getppid);
	t.e[SYS_getegid] = MPSAFE(0, getegid);
	t.e[SYS_getgid] = MPSAFE(0, getgid);
	t.e[SYS_getlogin] = MPSAFE(2, getlogin);
	t.e[SYS_setlogin] = MPSAFE(1, setlogin);
	t.e[SYS_getgroups] = MPSAFE(2, getgroups);
	t.e[SYS_setgroups] = MPSAFE(2, setgroups);
	t.e[SYS_getpgrp] = MPSAFE(0, getpgrp);
	t.e[SYS_setpgid] = MPSAFE(2, setpgid);
	t.e[SYS_setreuid] = MPSAFE(2, setreuid);
	t.e[SYS_setregid] = MPSAFE(2, setregid);
	t.e[SYS_setsid] = MPSAFE(0, setsid);
	t.e[SYS_setgid] = MPSAFE(1, setgid);
	t.e[SYS_setegid] = MPSAFE(1, setegid);
	t.e[SYS_seteuid] = MPSAFE(1, seteuid);
	t.e[SYS_getpgid] = MPSAFE(1, getpgid);
	t.e[SYS_issetugid] = MPSAFE(0, issetugid);
	t.e[SYS_getsid] = MPSAFE(1, getsid);
	t.e[SYS_setresuid] = MPSAFE(3, setresuid);
	t.e[SYS_setresgid] = MPSAFE(3, setresgid);
	t.e[SYS_getresuid] = MPSAFE(3, getresuid);
	t.e[SYS_getresgid] = MPSAFE(3, getresgid);
	t.e[SYS___setugid] = MPSAFE(1, __setugid);
	// Process creation (kern_fork.cc).
	t.e[SYS_fork] = MPSAFE(0, fork);
	t.e[SYS_vfork] = MPSAFE(0, vfork);
	t.e[SYS_rfork] = MPSAFE(1, rfork);
	// Program execution (kern_exec.cc).
	t.e[SYS_execve] = MPSAFE(3, execve);
	t.e[SYS___mac_execve] = MPSAFE(4, __mac_execve);
	// Exit and wait (kern_exit.cc).
	t.e[SYS_exit] = MPSAFE(1, sys_exit);
	t.e[SYS_wait4] = MPSAFE(4, wait4);
	// With no argument word, owait cannot store the exit status through a user pointer as wait4
	// does; the status has to come back as a result of the call.
	t.e[SYS_owait] = MPSAFE(0, owait);
	// CPU time (kern_resource.cc).
	t.e[SYS_getrusage] = MPSAFE(2, getrusage);
	t.e[SYS_getpriority] = MPSAFE(2, getpriority);
	t.e[SYS_setpriority] = MPSAFE(3, setpriority);
	t.e[SYS_rtprio] = MPSAFE(3, rtprio);
	// User contexts and the facilities left out (kern_context.cc).
	t.e[SYS_getcontext] = MPSAFE(1, getcontext);
	t.e[SYS_setcontext] = MPSAFE(1, setcontext);
	t.e[SYS_swapcontext] = MPSAFE(2, swapcontext);
	// From here to __mac_set_link the count is 0 whatever the user passed, so these handlers must
	// not read anything through uap.
	t.e[SYS_ktrace] = MPSAFE(0, ktrace);
	t.e[SYS_utrace] = MPSAFE(0, utrace);
	t.e[SYS___mac_get_proc] = MPSAFE(0, __mac_get_proc);
	t.e[SYS___mac_set_proc] = MPSAFE(0, __mac_set_proc);
	t.e[SYS___mac_get_fd] = MPSAFE(0, __mac_get_fd);
	t.e[SYS___mac_get_file] = MPSAFE(0, __mac_get_file);
	t.e[SYS___mac_set_fd] = MPSAFE(0, __mac_set_fd);
	t.e[SYS___mac_set_file] = MPSAFE(0, __mac_set_file);
	t.e[SYS_mac_syscall] = MPSAFE(0, mac_syscall);
	t.e[SYS___mac_get_pid] = MPSAFE(0, __mac_get_pid);
	t.e[SYS___mac_get_link] = MPSAFE(0, __mac_get_link);
	t.e[SYS___mac_set_link] = MPSAFE(0, __mac_set_link);
	// Limits (kern_resource.cc).
	t.e[SYS_ogetrlimit] = MPSAFE(2, ogetrlimit);
	t.e[SYS_osetrlimit] = MPSAFE(2, osetrlimit);
	t.e[SYS_getrlimit] = MPSAFE(2, getrlimit);
	t.e[SYS_setrlimit] = MPSAFE(2, setrlimit);
	// Descriptors (kern_descrip.cc) and generic I/O (sys_generic.cc).
	t.e[SYS_read] = MPSAFE(3, read);
	t.e[SYS_write] = MPSAFE(3, write);
	t.e[SYS_close] = MPSAFE(1, close);
	t.e[SYS_dup] = MPSAFE(1, dup);
	t.e[SYS_ioctl] = MPSAFE(3, ioctl);
	t.e[SYS_ofstat] = MPSAFE(2, ofstat);
	t.e[SYS_getdtablesize] = MPSAFE(0, getdtablesize);
	t.e[SYS_dup2] = MPSAFE(2, dup2);
	t.e[SYS_fcntl] = MPSAFE(3, fcntl);
	t.e[SYS_readv] = MPSAFE(3, readv);
	t.e[SYS_writev] = MPSAFE(3, writev);
	t.e[SYS_flock] = MPSAFE(2, flock_handler);
	// Six words for four parameters: descriptor, buffer, length, a padding word and the two halves
	// of the offset. preadv and pwritev have no padding word, hence their 5.
	t.e[SYS_pread] = MPSAFE(6, pread);
	t.e[SYS_pwrite] = MPSAFE(6, pwrite);
	t.e[SYS_fstat] = MPSAFE(2, fstat);
	t.e[SYS_fpathconf] = MPSAFE(2, fpathconf);
	t.e[SYS_nfstat] = MPSAFE(2, nfstat);
	t.e[SYS_preadv] = MPSAFE(5, preadv);
	t.e[SYS_pwritev] = MPSAFE(5, pwritev);
	// Opening and creating files, links, renames and removal
	// (vfs_syscalls.cc).
	t.e[SYS_open] = MPSAFE(3, open);
	t.e[SYS_ocreat] = MPSAFE(2, ocreat);
	t.e[SYS_link] = MPSAFE(2, link);
	t.e[SYS_unlink] = MPSAFE(1, unlink);
	t.e[SYS_mknod] = MPSAFE(3, mknod);
	t.e[SYS_symlink] = MPSAFE(2, symlink);
	t.e[SYS_readlink] = MPSAFE(3, readlink);
	t.e[SYS_rename] = MPSAFE(2, rename);
	t.e[SYS_mkfifo] = MPSAFE(2, mkfifo);
	t.e[SYS_undelete] = MPSAFE(1, undelete);
#ifndef HOST_TEST
	// Status by path, directories and their entries (vfs_syscalls.cc).
	t.e[SYS_stat] = MPSAFE(2, stat);
	t.e[SYS_lstat] = MPSAFE(2, lstat);
	t.e[SYS_mkdir] = MPSAFE(2, mkdir);
	t.e[SYS_rmdir] = MPSAFE(1, rmdir);
	t.e[SYS_chdir] = MPSAFE(1, chdir);
	t.e[SYS_fchdir] = MPSAFE(1, fchdir);
	t.e[SYS_getdirentries] = MPSAFE(4, getdirentries);
	t.e[SYS_getdents] = MPSAFE(3, getdents);
	t.e[SYS_fsync] = MPSAFE(1, fsync);
	t.e[SYS_statfs] = MPSAFE(2, statfs);
	// Sockets (uipc_syscalls.cc).
	t.e[SYS_socket] = MPSAFE(3, socket);
	t.e[SYS_setsockopt] = MPSAFE(5, setsockopt);
	t.e[SYS_getsockopt] = MPSAFE(5, getsockopt);
	t.e[SYS_socketpair] = MPSAFE(4, socketpair);
	t.e[SYS_bind] = MPSAFE(3, bind);
	t.e[SYS_connect] = MPSAFE(3, connect);
	t.e[SYS_listen] = MPSAFE(2, listen);
	t.e[SYS_shutdown] = MPSAFE(2, shutdown);
	t.e[SYS_accept] = MPSAFE(3, accept);
	t.e[SYS_oaccept] = MPSAFE(3, oaccept);
	t.e[SYS_sendto] = MPSAFE(6, sendto);
	t.e[SYS_osend] = MPSAFE(4, osend);
	t.e[SYS_sendmsg] = MPSAFE(3, sendmsg);
	t.e[SYS_osendmsg] = MPSAFE(3, osendmsg);
	t.e[SYS_recvfrom] = MPSAFE(6, recvfrom);
	t.e[SYS_orecvfrom] = MPSAFE(6, orecvfrom);
	t.e[SYS_orecv] = MPSAFE(4, orecv);
	t.e[SYS_recvmsg] = MPSAFE(3, recvmsg);
	t.e[SYS_orecvmsg] = MPSAFE(3, orecvmsg);
	t.e[SYS_getsockname] = MPSAFE(3, getsockname);
	t.e[SYS_ogetsockname] = MPSAFE(3, ogetsockname);
	t.e[SYS_getpeername] = MPSAFE(3, getpeername);
	t.e[SYS_ogetpeername] = MPSAFE(3, ogetpeername);
	// Seven parameters make 8 words, again because the file offset takes two.
	t.e[SYS_sendfile] = MPSAFE(8, sendfile);
	t.e[SYS_kestova4_sendfile] = MPSAFE(8, kestova4_sendfile);
#endif
	// Select and poll (sys_select.cc), event queues (kern_event.cc), pipes
	// (sys_pipe.cc).
	t.e[SYS_select] = MPSAFE(5, select);
	t.e[SYS_poll] = MPSAFE(3, poll);
	t.e[SYS_openbsd_poll] = MPSAFE(3, openbsd_poll);
	t.e[SYS_kqueue] = MPSAFE(0, kqueue);
	t.e[SYS_kevent] = MPSAFE(6, kevent);
	// The C function takes an array, but the count is 0: the handler gets no pointer to store
	// through and returns both descriptors as results.
	t.e[SYS_pipe] = MPSAFE(0, pipe);
	// The platform call runs under Giant (kern_vrdnsys.cc).
	t.e[SYS_vrdnsys] = {2, vrdnsys, 0, 0, 0, 0};
	// Machine-specific operations, under Giant (sys_machdep.cc).
	t.e[SYS_sysarch] = {2, sysarch, 0, 0, 0, 0};
	// Signals (kern_sig.cc) and the handler return calls (sig_machdep.cc).
	t.e[SYS_kill] = MPSAFE(2, kill);
	t.e[SYS_osigaction] = MPSAFE(3, osigaction);
	t.e[SYS_osigprocmask] = MPSAFE(2, osigprocmask);
	// Takes no word, so the pending set can only be returned as the result; sigpending takes a
	// pointer to store it through.
	t.e[SYS_osigpending] = MPSAFE(0, osigpending);
	t.e[SYS_sigaltstack] = MPSAFE(2, sigaltstack);
	t.e[SYS_osigvec] = MPSAFE(3, osigvec);
	t.e[SYS_osigblock] = MPSAFE(1, osigblock);
	t.e[SYS_osigsetmask] = MPSAFE(1, osigsetmask);
	t.e[SYS_osigsuspend] = MPSAFE(1, osigsuspend);
	t.e[SYS_osigstack] = MPSAFE(2, osigstack);
	t.e[SYS_okillpg] = MPSAFE(2, okillpg);
	t.e[SYS_sigprocmask] = MPSAFE(3, sigprocmask);
	t.e[SYS_sigsuspend] = MPSAFE(1, sigsuspend);
	t.e[SYS_kestova4_sigaction] = MPSAFE(3, kestova4_sigaction);
	t.e[SYS_sigpending] = MPSAFE(1, sigpending);
	t.e[SYS_sigtimedwait] = MPSAFE(3, sigtimedwait);
	t.e[SYS_sigwaitinfo] = MPSAFE(2, sigwaitinfo);
	t.e[SYS_sigaction] = MPSAFE(3, sigaction);
	t.e[SYS_sigwait] = MPSAFE(2, sigwait);
#ifndef HOST_TEST
	// A HOST_TEST build skips these, like the path and socket calls above, and their slots keep
	// the nosys entry from the first loop.
	t.e[SYS_osigreturn] = MPSAFE(1, osigreturn);
	t.e[SYS_kestova4_sigreturn] = MPSAFE(1, kestova4_sigreturn);
	t.e[SYS_sigreturn] = MPSAFE(1, sigreturn);
#endif
	// UUID generation (kern_uuid.cc).
	t.e[SYS_uuidgen] = MPSAFE(2, uuidgen);
	// Slots any module may take, and slots kept for calls modules provide.
	for (int i = 210; i <= 219; i++)
		t.e[i] = MPSAFE(0, lkmnosys);
	// The list is not one plain range: 223, for instance, is left out and keeps the entry it had.
	// The loop over it runs after the named assignments, so a number that gains a real handler
	// above must be removed here, or lkmressys replaces it.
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
// constinit rejects any initialiser that would need code at run time, so the table is complete
// before the first start-up step runs. It is not const, because later steps write to its slots.
constinit sysent_image sysent_table_image = build_sysent();
}
// An alias, not a copy: a store to sysent[i] changes the image itself. The attribute names its
// target by symbol and needs it defined in this same source, which is why the image has C linkage.
extern "C" struct sysent sysent[SYS_MAXSYSCALL]
    __attribute__((alias("sysent_table_image")));
// Equal sizes show that the struct adds no padding, so sysent[i] and e[i] are the same bytes for
// each call number.
static_assert(sizeof(sysent_image) == sizeof(struct sysent) * SYS_MAXSYSCALL);
