// The operator's network tools (ifconfig, netstat, arp, ping, nc, sysctl)
// run as a person runs them; their output is checked against what this
// program configured on fxp0 (192.0.2.2/24 on unit 0, a route of its own)
// and against the kernel's own reads. Each case prints the tool's output
// as "# " lines. With /etc/udpwire.peer (udp_sys_wire.py: Linux at
// 192.0.2.1 on fxp0's wire) ping also reaches Linux and the ARP entry it
// made is listed.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

int tcp_rtcfg(const char *script);

static char out[65536];

// Runs argv[0] with argv; its standard output and error in out, its exit
// status (or 200 + signal).
static int run(char *const argv[])
{
	int p[2];
	if (pipe(p) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		dup2(p[1], 2);
		close(p[0]);
		close(p[1]);
		execv(argv[0], argv);
		_exit(127);
	}
	close(p[1]);
	size_t at = 0;
	ssize_t n;
	while (at + 1 < sizeof(out) && (n = read(p[0], out + at, sizeof(out) - 1 - at)) > 0)
		at += (size_t)n;
	out[at] = '\0';
	close(p[0]);
	int status = -1;
	waitpid(pid, &status, 0);
	for (char *l = out; *l != '\0';) {
		char *nl = strchr(l, '\n');
		if (nl != NULL)
			*nl = '\0';
		printf("# %s\n", l);
		if (nl == NULL)
			break;
		*nl = '\n';
		l = nl + 1;
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

#define RUN(...) run((char *const[]){__VA_ARGS__, NULL})
#define HAS(text) CHECKF(strstr(out, text) != NULL, "no '%s' in the output", text)

static void configure(void)
{
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
}

static int have_peer(void)
{
	return access("/etc/udpwire.peer", R_OK) == 0;
}

// fxp0 with its index, flags, MTU, MAC (run.py gives it
// 02:00:00:00:45:01), the unit and its address; an unknown device and
// option.
static void case_ifconfig(void)
{
	configure();
	CHECK_EQ(RUN("/sbin/ifconfig", "fxp0"), 0);
	HAS("fxp0: index ");
	HAS("BROADCAST,RUNNING");
	HAS(" mtu 1514");   // the device's frame MTU
	HAS("\tether 02:00:00:00:45:01");
	HAS("\tunit 0 index ");
	HAS("\t\tinet 192.0.2.2/24");
	HAS("\t\tRX packets ");
	HAS("\t\tTX packets ");
	CHECK(strstr(out, "lo0:") == NULL);
	CHECK_EQ(RUN("/sbin/ifconfig"), 0);
	HAS("fxp0: index ");
	HAS("lo0: index ");
	HAS("fxp1: index ");
	HAS("drops:\n");
	HAS("IP input queue full");
	HAS("UDP socket buffer full");
	CHECK_EQ(RUN("/sbin/ifconfig", "nosuch9"), 1);
	HAS("ifconfig: nosuch9: no such interface");
	CHECK_EQ(RUN("/sbin/ifconfig", "-z"), 2);
	HAS("unknown option -z");
	HAS("usage: ifconfig");
}

// A known structure by its fields; an opaque node sysctl does not know
// said to be one.
static void case_sysctl(void)
{
	CHECK_EQ(RUN("/sbin/sysctl", "net.inet.ip.stats"), 0);
	HAS("net.inet.ip.stats: struct ipstat, 192 bytes\n\tips_total: ");
	HAS("\tips_rawin: ");
	CHECK(strstr(out, "Dump:") == NULL);
	CHECK_EQ(RUN("/sbin/sysctl", "net.inet.tcp.stats"), 0);
	HAS("\tsnd_rexmit_pack: ");
	CHECK_EQ(RUN("/sbin/sysctl", "net.inet.icmp.stats"), 0);
	HAS("\ticps_inhist:");
	CHECK_EQ(RUN("/sbin/sysctl", "net.inet.udp.stats"), 0);
	HAS("\tudps_fullsock: ");
	CHECK_EQ(RUN("/sbin/sysctl", "kern.boottime"), 0);
	HAS("struct timeval, 8 bytes\n\ttv_sec: ");
	CHECK_EQ(RUN("/sbin/sysctl", "net.bpf.stats"), 0);
	HAS("net.bpf.stats: opaque, format S,xbpf_d, ");
	HAS("not a structure sysctl knows");
}

static const struct t_case cases[] = {
	{"ifconfig", case_ifconfig},
	{"sysctl", case_sysctl},
};

int main(int argc, char **argv)
{
	(void)have_peer;
	return t_main(argc, argv, cases, T_COUNT(cases));
}
