// The replication library from user space: its sysctl knobs and their
// defaults, settings written and read back (the notify delay refuses
// values that would stop the deferred wakeups), an ordinary user's writes
// refused, the client listing and the allocation registry, and trace
// messages (type 47) written to a routing socket, always refused.

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static int get(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	if (sysctlbyname(name, &v, &len, NULL, 0) != 0)
		return -1000 - errno;
	return v;
}

static int set(const char *name, int v)
{
	return sysctlbyname(name, NULL, NULL, &v, sizeof(v)) == 0 ? 0 : errno;
}

static void case_defaults(void)
{
	static const struct {
		const char *name;
		int value;
	} rows[] = {
	    {"debug.ifs.rts_mbb_ack_disable", 0},    {"debug.ifs.rts_wakeup_delay", 10},
	    {"net.rts_ifstate_trace_enable", 0},     {"net.rts_ifstate_tracerec_max", 20000},
	    {"net.rts_ifstate_log_consumer_id", -1}, {"net.rts_ifstate_log_producer_id", -1},
	    {"net.rts_ifstate_log_level", 0},        {"net.rts_ifstate_log_suppress_type", 0},
	    {"net.is_lcc_switchover_transition", 0}, {"net.rts_ifs_dump_wait_time", 50},
	    {"net.ifs_client_full_tst_enabled", 0},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
		CHECKF(get(rows[i].name) == rows[i].value, "%s = %d, want %d", rows[i].name,
		       get(rows[i].name), rows[i].value);
	uint64_t reg = 0;
	size_t len = sizeof(reg);
	CHECK_OK(sysctlbyname("net.kern_alloc_registry", &reg, &len, NULL, 0));
	CHECK_EQ(len, 8);
	CHECK(reg == 96);
	// No client is open: the listing is empty.
	char list[256];
	len = sizeof(list);
	CHECK_OK(sysctlbyname("net.ifstate_clients", list, &len, NULL, 0));
	CHECK_EQ(len, 1);
	CHECK_EQ(list[0], 0);
}

static void case_settings(void)
{
	CHECK_EQ(set("net.rts_ifstate_tracerec_max", 100), 0);
	CHECK_EQ(get("net.rts_ifstate_tracerec_max"), 100);
	CHECK_EQ(set("net.rts_ifstate_tracerec_max", 20000), 0);
	// A negative bound would end the trimming of the trace list.
	CHECK_EQ(set("net.rts_ifstate_tracerec_max", -1), EINVAL);
	CHECK_EQ(get("net.rts_ifstate_tracerec_max"), 20000);
	// Zero or less would stop the notify thread's polling for good.
	CHECK_EQ(set("debug.ifs.rts_wakeup_delay", 0), EINVAL);
	CHECK_EQ(set("debug.ifs.rts_wakeup_delay", -3), EINVAL);
	CHECK_EQ(get("debug.ifs.rts_wakeup_delay"), 10);
	CHECK_EQ(set("debug.ifs.rts_wakeup_delay", 4), 0);
	CHECK_EQ(get("debug.ifs.rts_wakeup_delay"), 4);
	CHECK_EQ(set("debug.ifs.rts_wakeup_delay", 10), 0);
	// Three bits of log level; the test switch stores 0 or 1.
	CHECK_EQ(set("net.rts_ifstate_log_level", 15), 0);
	CHECK_EQ(get("net.rts_ifstate_log_level"), 7);
	CHECK_EQ(set("net.rts_ifstate_log_level", 0), 0);
	CHECK_EQ(set("net.ifs_client_full_tst_enabled", 5), 0);
	CHECK_EQ(get("net.ifs_client_full_tst_enabled"), 1);
	CHECK_EQ(set("net.ifs_client_full_tst_enabled", 0), 0);
	const char text[] = "replication error seen by a test";
	CHECK_OK(sysctlbyname("net.rts_ifstate_log_error", NULL, NULL, text, sizeof(text)));
	char big[260];
	memset(big, 'e', sizeof(big));
	CHECK_ERR(sysctlbyname("net.rts_ifstate_log_error", NULL, NULL, big, sizeof(big)), EINVAL);
	// Read-only nodes.
	uint64_t reg = 1;
	CHECK_ERR(sysctlbyname("net.kern_alloc_registry", NULL, NULL, &reg, sizeof(reg)), EPERM);
}

static int user_writes(void)
{
	int bad = 0;
	bad |= (set("debug.ifs.rts_wakeup_delay", 5) != EPERM) << 0;
	bad |= (set("net.rts_ifstate_log_level", 1) != EPERM) << 1;
	bad |= (get("net.rts_ifstate_tracerec_max") != 20000) << 2;
	return bad;
}

static int in_child(uid_t uid, int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		if (uid != 0 && setuid(uid) != 0)
			_exit(100);
		_exit(fn());
	}
	int status = -1;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (status & 0x7f);
}

static void case_ordinary_user(void)
{
	CHECK_EQ(in_child(1001, user_writes), 0);
	CHECK_EQ(get("debug.ifs.rts_wakeup_delay"), 10);
}

struct legacy_hdr {
	uint32_t reserved;
	uint8_t version, type, op, flags;
	uint32_t msglen, seq, sender;
	uint16_t hdrlen;
	uint8_t spare, subtype;
};
_Static_assert(sizeof(struct legacy_hdr) == 24, "legacy header layout");

static int trace_write(int s, int version, int op, uint32_t len, uint16_t hdrlen)
{
	unsigned char buf[128];
	memset(buf, 0, sizeof(buf));
	struct legacy_hdr *h = (struct legacy_hdr *)buf;
	h->version = (uint8_t)version;
	h->type = 47;
	h->op = (uint8_t)op;
	h->msglen = len;
	h->hdrlen = hdrlen;
	errno = 0;
	return write(s, buf, len) < 0 ? errno : 0;
}

static void case_trace_messages_refused(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	T_REQUIRE(s >= 0);
	// Reads: the request path hands them to the handler, which refuses.
	CHECK_EQ(trace_write(s, 99, 4, 48, 24), EMSGSIZE);
	CHECK_EQ(trace_write(s, 98, 4, 48, 60), EMSGSIZE);
	CHECK_EQ(trace_write(s, 99, 4, 80, 24), EINVAL);
	CHECK_EQ(trace_write(s, 98, 5, 48, 20), EINVAL);
	CHECK_EQ(trace_write(s, 99, 4, 68, 68), EOPNOTSUPP);
	CHECK_EQ(trace_write(s, 98, 4, 48, 24), EOPNOTSUPP);
	// Nothing was answered.
	unsigned char buf[64];
	CHECK_OK(fcntl(s, F_SETFL, O_NONBLOCK));
	CHECK_ERR(read(s, buf, sizeof(buf)), EAGAIN);
	close(s);
}

static const struct t_case cases[] = {
    {"defaults", case_defaults},
    {"settings", case_settings},
    {"ordinary_user", case_ordinary_user},
    {"trace_messages_refused", case_trace_messages_refused},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
