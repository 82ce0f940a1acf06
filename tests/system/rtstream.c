// The replication stream on the console: rtcfg configures (adds, a
// change, deletes, a re-created device, a table's delete) while rtmirror,
// in the TLV form, writes every message it reads in hex; the host decodes
// the stream with a codec of its own and checks the order rules
// (rtmirror_stream.py).

#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static void pause_s(int s)
{
	struct timespec ts = {s, 0};
	nanosleep(&ts, NULL);
}

static int run(char *const argv[], const char *input, int wait_child)
{
	int in[2];
	if (pipe(in) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		close(in[1]);
		execv(argv[0], argv);
		_exit(127);
	}
	close(in[0]);
	if (input != NULL)
		write(in[1], input, strlen(input));
	close(in[1]);
	if (!wait_child)
		return pid;
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

static void case_tlv(void)
{
	char *m[] = {"/sbin/rtmirror", "-tlv", "-hex", "-marks", "0", "-held", NULL};
	fflush(NULL);
	pid_t mirror = run(m, NULL, 0);
	T_REQUIRE(mirror > 0);
	pause_s(6);   // the first pass (the resync) and its mark
	// Held while the daemon works, so each object it touched comes once
	// in its last state (rtmirror -held checks it from the resume on); a
	// reader keeping pace may rightly hear an object again within one
	// pass (a change after its add was read).
	kill(mirror, SIGSTOP);
	char *c[] = {"/sbin/rtcfg", "-q", "-", NULL};
	CHECK_EQ(run(c, "add device qvtp0\nadd unit qvtp0 0\nadd family qvtp0 0 inet\n"
			"add device qvtq0\nadd unit qvtq0 0\nadd family qvtq0 0 inet\n"
			"add address qvtq0 0 inet 172.16.9.1/24\n"
			"add device qvtw0\nadd unit qvtw0 0\nadd family qvtw0 0 inet\n"
			"add unit qvtw0 1\nadd table stream inet\nadd name 4 0 stream-n\n"
			"change unit qvtw0 1 flags 0x10\n"
			"delete unit qvtw0 1\ndelete family qvtw0 0 inet\ndelete unit qvtw0 0\n"
			"delete device qvtw0\nadd device qvtw0\nadd unit qvtw0 3\n",
		     1),
		 0);
	kill(mirror, SIGCONT);
	pause_s(6);
	// A table's delete takes its family on the internal device with it,
	// an address's delete its local address there; neither was ever
	// sent, so neither is their delete. The first family of table 0
	// goes: the table's primary mark moves to the next one (qvtq0's), a
	// change the mirror hears.
	kill(mirror, SIGSTOP);
	CHECK_EQ(run(c, "delete name 4 0 stream-n\ndelete table stream inet\n"
			"delete family qvtp0 0 inet\ndelete address qvtq0 0 inet 172.16.9.1/24\n", 1),
		 0);
	kill(mirror, SIGCONT);
	pause_s(4);
	kill(mirror, SIGUSR1);
	int status = -1;
	waitpid(mirror, &status, 0);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "rtmirror status %#x", status);
	CHECK_EQ(run(c, "delete unit qvtw0 3\ndelete device qvtw0\ndelete unit qvtp0 0\n"
			"delete device qvtp0\ndelete family qvtq0 0 inet\ndelete unit qvtq0 0\n"
			"delete device qvtq0\n", 1),
		 0);
}

static const struct t_case cases[] = {{"tlv", case_tlv}};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
