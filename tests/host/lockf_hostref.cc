// The host's own POSIX locks as a reference: two forked processes hold
// locks on one scratch file and answer lock requests sent over pipes.
// This file sees only the C library's headers.

#include "lockf_hostref.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hostlock {
namespace {

struct Child {
	pid_t pid = -1;
	int to = -1, from = -1;
};
Child kids[2];
char path[64];

short host_type(int t)
{
	return t == 1 ? F_RDLCK : t == 3 ? F_WRLCK : F_UNLCK;
}
int our_type(short t)
{
	return t == F_RDLCK ? 1 : t == F_WRLCK ? 3 : 2;
}

[[noreturn]] void serve(int in, int out)
{
	int fd = open(path, O_RDWR);
	Req r;
	while (read(in, &r, sizeof(r)) == (ssize_t)sizeof(r)) {
		struct flock fl = {};
		fl.l_type = host_type(r.type);
		fl.l_whence = SEEK_SET;
		fl.l_start = r.start;
		fl.l_len = r.len;
		Ans a = {};
		int rc = fcntl(fd, r.getlk ? F_GETLK : F_SETLK, &fl);
		if (rc == 0)
			a.err = 0;
		else if (errno == EAGAIN || errno == EACCES)
			a.err = 'A';
		else if (errno == EINVAL)
			a.err = 'I';
		else
			a.err = 'O';
		a.type = our_type(fl.l_type);
		a.start = fl.l_start;
		a.len = fl.l_len;
		a.pid = fl.l_pid;
		if (write(out, &a, sizeof(a)) != (ssize_t)sizeof(a))
			break;
	}
	_exit(0);
}

} // namespace

bool start()
{
	snprintf(path, sizeof(path), "/tmp/lockf_ref.%d", (int)getpid());
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return false;
	close(fd);
	for (auto &k : kids) {
		int down[2], up[2];
		if (pipe(down) != 0 || pipe(up) != 0)
			return false;
		k.pid = fork();
		if (k.pid == 0) {
			// Only its own pipes: the other child must see its EOF.
			for (auto &o : kids)
				if (&o != &k && o.to >= 0) {
					close(o.to);
					close(o.from);
				}
			close(down[1]);
			close(up[0]);
			serve(down[0], up[1]);
		}
		close(down[0]);
		close(up[1]);
		k.to = down[1];
		k.from = up[0];
	}
	return true;
}

Ans ask(int who, const Req &r)
{
	Ans a = {'O', 0, 0, 0, -1};
	Child &k = kids[who];
	if (write(k.to, &r, sizeof(r)) != (ssize_t)sizeof(r) ||
	    read(k.from, &a, sizeof(a)) != (ssize_t)sizeof(a))
		return {'O', 0, 0, 0, -1};
	if (a.pid == kids[0].pid)
		a.pid = 0;
	else if (a.pid == kids[1].pid)
		a.pid = 1;
	return a;
}

void stop()
{
	for (auto &k : kids) {
		if (k.pid > 0) {
			close(k.to);
			close(k.from);
			k.to = k.from = -1;
		}
	}
	for (auto &k : kids) {
		if (k.pid <= 0)
			continue;
		int st;
		waitpid(k.pid, &st, 0);
		k.pid = -1;
	}
	unlink(path);
}

} // namespace hostlock
