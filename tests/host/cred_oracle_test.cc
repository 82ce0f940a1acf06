// The host side of the identity-call oracle (see cred_oracle.h). Only the
// C library's headers here.

#include "cred_oracle.h"

#include <cerrno>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace oracle {

namespace {

// Runs fn in a child and reads its Result back through a pipe.
template <typename F> bool in_child(F fn, Result *out)
{
	int fds[2];
	if (pipe(fds) != 0)
		return false;
	pid_t pid = fork();
	if (pid < 0) {
		close(fds[0]);
		close(fds[1]);
		return false;
	}
	if (pid == 0) {
		close(fds[0]);
		Result r{};
		int status = fn(&r) ? 0 : 1;
		if (write(fds[1], &r, sizeof(r)) != (ssize_t)sizeof(r))
			status = 2;
		_exit(status);
	}
	close(fds[1]);
	ssize_t n = read(fds[0], out, sizeof(*out));
	close(fds[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	return n == (ssize_t)sizeof(*out) && WIFEXITED(status) &&
	       WEXITSTATUS(status) == 0;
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
	return in_child(
	    [&](Result *r) {
		    if (::setresuid(start[0], start[1], start[2]) != 0)
			    return false;
		    int rc = ::setresuid(req[0], req[1], req[2]);
		    r->error = map_errno(rc == 0 ? 0 : errno);
		    uid_t a, b, c;
		    getresuid(&a, &b, &c);
		    r->ids[0] = a;
		    r->ids[1] = b;
		    r->ids[2] = c;
		    return true;
	    },
	    out);
}

bool set_gids(const uint32_t start[3], uint32_t uid, const uint32_t req[3],
	       Result *out)
{
	return in_child(
	    [&](Result *r) {
		    if (::setresgid(start[0], start[1], start[2]) != 0 ||
			::setresuid(uid, uid, uid) != 0)
			    return false;
		    int rc = ::setresgid(req[0], req[1], req[2]);
		    r->error = map_errno(rc == 0 ? 0 : errno);
		    gid_t a, b, c;
		    getresgid(&a, &b, &c);
		    r->ids[0] = a;
		    r->ids[1] = b;
		    r->ids[2] = c;
		    return true;
	    },
	    out);
}

} // namespace oracle
