// User contexts: a thread's signal mask and machine state saved to and
// restored from user memory, and the calls of the facilities this kernel
// leaves out (kernel tracing, mandatory access control), which only
// refuse.

#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "i386/include/ucontext.h"

namespace {
int do_getcontext(struct thread *td, struct __ucontext *ucp)
{
	struct __ucontext uc;

	memset(&uc, 0, sizeof(uc));
	get_mcontext(td, &uc.uc_mcontext, GET_MC_CLEAR_RET);
	PROC_LOCK(td->td_proc);
	uc.uc_sigmask = td->td_sigmask;
	PROC_UNLOCK(td->td_proc);
	return copyout(&uc, ucp, UC_COPY_SIZE);
}

int do_setcontext(struct thread *td, const struct __ucontext *ucp)
{
	struct __ucontext uc;
	int error;

	if ((error = copyin(ucp, &uc, UC_COPY_SIZE)) != 0)
		return error;
	if ((error = set_mcontext(td, &uc.uc_mcontext)) != 0)
		return error;
	// SIGKILL and SIGSTOP are never blocked.
	uc.uc_sigmask.__bits[0] &= ~0x10100u;
	PROC_LOCK(td->td_proc);
	td->td_sigmask = uc.uc_sigmask;
	PROC_UNLOCK(td->td_proc);
	return EJUSTRETURN;
}
} // namespace

extern "C" int getcontext(struct thread *td, void *args)
{
	auto uap = static_cast<struct getcontext_args *>(args);
	if (uap->ucp == nullptr)
		return EINVAL;
	return do_getcontext(td, uap->ucp);
}

extern "C" int setcontext(struct thread *td, void *args)
{
	auto uap = static_cast<struct setcontext_args *>(args);
	if (uap->ucp == nullptr)
		return EINVAL;
	return do_setcontext(td, uap->ucp);
}

extern "C" int swapcontext(struct thread *td, void *args)
{
	auto uap = static_cast<struct swapcontext_args *>(args);
	int error;

	if (uap->oucp == nullptr || uap->ucp == nullptr)
		return EINVAL;
	if ((error = do_getcontext(td, uap->oucp)) != 0)
		return error;
	return do_setcontext(td, uap->ucp);
}

// Nothing is traced, so no trace file is ever the root of a check.
extern "C" int ktrace_isroot(void)
{
	return 0;
}

extern "C" int ktrace(struct thread *td __unused, void *args __unused)
{
	return ENOSYS;
}

extern "C" int utrace(struct thread *td __unused, void *args __unused)
{
	return ENOSYS;
}

#define MAC_ABSENT(name)                                                       \
	extern "C" int name(struct thread *td __unused, void *args __unused)   \
	{                                                                      \
		return ENOSYS;                                                 \
	}
MAC_ABSENT(__mac_get_proc)
MAC_ABSENT(__mac_set_proc)
MAC_ABSENT(__mac_get_fd)
MAC_ABSENT(__mac_get_file)
MAC_ABSENT(__mac_set_fd)
MAC_ABSENT(__mac_set_file)
MAC_ABSENT(mac_syscall)
MAC_ABSENT(__mac_get_pid)
MAC_ABSENT(__mac_get_link)
MAC_ABSENT(__mac_set_link)
