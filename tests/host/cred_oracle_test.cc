// The host side of the identity-call oracle (see cred_oracle.h). Only the
// C library's headers here.

#include "cred_oracle.h"

#include <cerrno>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace oracle {

namespace {

// Runs fn on a thread of its own and takes its Result. The identity
// calls below go straight to the host kernel, which keeps ids per thread
// (the C library's wrappers would change every thread's): the thread starts
// with this process's ids, changes only its own and ends with them (a
// forked child per request copied this large sanitized process's page
// tables each time: a minute of system time over the cases).
template <typename F> bool in_thread(F fn, Result *out)
{
	struct Job {
		F *fn;
		Result r;
		bool ok;
	} job{&fn, {}, false};
	pthread_t t;
	int dumpable = prctl(PR_GET_DUMPABLE);
	void *(*run)(void *) = [](void *arg) -> void * {
		auto *j = static_cast<Job *>(arg);
		j->ok = (*j->fn)(&j->r);
		return nullptr;
	};
	if (pthread_create(&t, nullptr, run, &job) != 0)
		return false;
	if (pthread_join(t, nullptr) != 0)
		return false;
	// A thread's change of effective id marks the whole process as not
	// dumpable; it is put back as it was.
	prctl(PR_SET_DUMPABLE, dumpable);
	*out = job.r;
	return job.ok;
}

// This thread's ids alone (the 32-bit calls, which take full-width ids).
int set_res(long nr, uint32_t a, uint32_t b, uint32_t c)
{
	return (int)syscall(nr, a, b, c);
}

void get_res(long nr, uint32_t ids[3])
{
	unsigned a = 0, b = 0, c = 0;
	syscall(nr, &a, &b, &c);
	ids[0] = a;
	ids[1] = b;
	ids[2] = c;
}

int map_errno(int e)
{
	return e == 0 ? 0 : (e == EPERM ? 1 : 1000 + e);
}

} // namespace

bool available()
{
	if (geteuid() != 0)
		return false;
	uint32_t start[3] = {1001, 1001, 1001}, req[3] = {~0u, ~0u, ~0u};
	Result r;
	return set_uids(start, req, &r) && r.error == 0 && r.ids[0] == 1001;
}

bool set_uids(const uint32_t start[3], const uint32_t req[3], Result *out)
{
	return in_thread(
	    [&](Result *r) {
		    if (set_res(SYS_setresuid32, start[0], start[1], start[2]) != 0)
			    return false;
		    int rc = set_res(SYS_setresuid32, req[0], req[1], req[2]);
		    r->error = map_errno(rc == 0 ? 0 : errno);
		    get_res(SYS_getresuid32, r->ids);
		    return true;
	    },
	    out);
}

bool set_gids(const uint32_t start[3], uint32_t uid, const uint32_t req[3],
	       Result *out)
{
	return in_thread(
	    [&](Result *r) {
		    if (set_res(SYS_setresgid32, start[0], start[1], start[2]) != 0 ||
			set_res(SYS_setresuid32, uid, uid, uid) != 0)
			    return false;
		    int rc = set_res(SYS_setresgid32, req[0], req[1], req[2]);
		    r->error = map_errno(rc == 0 ? 0 : errno);
		    get_res(SYS_getresgid32, r->ids);
		    return true;
	    },
	    out);
}

} // namespace oracle
