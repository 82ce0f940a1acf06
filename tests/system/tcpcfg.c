// Runs rtcfg on a script for the TCP programs (addresses for their
// connections); its exit status.

#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

int tcp_rtcfg(const char *script)
{
	int in[2];
	if (pipe(in) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		close(in[1]);
		char *argv[] = {"/sbin/rtcfg", "-idr", "-", NULL};
		execv(argv[0], argv);
		_exit(127);
	}
	close(in[0]);
	write(in[1], script, strlen(script));
	close(in[1]);
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}
