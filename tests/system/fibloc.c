// FIB localization through its sysctl records: exact sizes in both
// directions, the write-only address entry and the read-only tables, a slot
// above 31 or a count above 2 refused, and the PFE state on the master.
// Writing a read-only record is refused by sysctl itself (EPERM).

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/sysctl.h>

#include "t.h"

// Three 32-bit words without padding give the 12 bytes the record demands; 11 and 13 are refused.
struct cfg {
	uint32_t options, remote_mask, local_mask;
};
// 2 + 1 + 1 + 4 = 8 bytes, so slot n of the full table starts at byte n * 8 and 32 slots fill 256.
struct fe_addrs {
	uint16_t slot;
	uint8_t count, unused;
	uint16_t addr[2];
};

static int write_rec(const char *name, const void *p, size_t len)
{
	return sysctlbyname(name, NULL, NULL, p, len);
}

// len is a local copy, so the length sysctl reports back is lost and callers learn only success or
// failure.
static int read_rec(const char *name, void *p, size_t len)
{
	return sysctlbyname(name, p, &len, NULL, 0);
}

static void case_config_sizes(void)
{
	unsigned char buf[16] = {0};
	// The two masks use different bits, so a swap of the fields would show in the comparison.
	struct cfg c = {1, 1u << 4, 1u << 5}, back;
	CHECK_ERR(write_rec("net.fib_loc_config", buf, 11), EINVAL);
	CHECK_ERR(write_rec("net.fib_loc_config", buf, 13), EINVAL);
	CHECK_OK(write_rec("net.fib_loc_config", &c, 12));
	CHECK_ERR(read_rec("net.fib_loc_config", buf, 11), EINVAL);
	// Filled with ones so that bytes the read leaves untouched cannot match c.
	memset(&back, 0xff, sizeof back);
	CHECK_OK(read_rec("net.fib_loc_config", &back, 12));
	CHECK(memcmp(&back, &c, 12) == 0);
	memset(&c, 0, sizeof c);
	CHECK_OK(write_rec("net.fib_loc_config", &c, 12));
}

static void case_addresses(void)
{
	struct fe_addrs e = {7, 2, 0, {0x70, 0x71}};
	unsigned char buf[256];
	CHECK_ERR(read_rec("net.fib_loc_fpc_fe_addrs", buf, 8), EINVAL);
	CHECK_ERR(write_rec("net.fib_loc_fpc_fe_addrs", &e, 7), EINVAL);
	CHECK_OK(write_rec("net.fib_loc_fpc_fe_addrs", &e, 8));
	struct fe_addrs bad = {32, 1, 0, {1, 0}};
	CHECK_ERR(write_rec("net.fib_loc_fpc_fe_addrs", &bad, 8), EINVAL);
	// Slot 8 is in range, leaving the count of 3 as the only reason to refuse; the entry before
	// had a good count and only its slot, 32, was wrong.
	bad.slot = 8;
	bad.count = 3;
	CHECK_ERR(write_rec("net.fib_loc_fpc_fe_addrs", &bad, 8), EINVAL);
	CHECK_ERR(read_rec("net.fib_loc_fpc_fe_addrs_all", buf, 255), EINVAL);
	CHECK_ERR(write_rec("net.fib_loc_fpc_fe_addrs_all", buf, 256), EPERM); // read-only node
	memset(buf, 0xee, sizeof buf);
	CHECK_OK(read_rec("net.fib_loc_fpc_fe_addrs_all", buf, 256));
	struct fe_addrs got;
	// Slot 7 starts at byte 56.
	memcpy(&got, buf + 7 * 8, 8);
	CHECK(got.slot == 7 && got.count == 2 && got.addr[0] == 0x70 && got.addr[1] == 0x71);
	memcpy(&got, buf + 8 * 8, 8);
	CHECKF(got.count == 0, "slot 8 took a refused entry (count %u)", got.count);
	// Count 0 is accepted, and leaves slot 7 without the two addresses set above.
	e.count = 0;
	CHECK_OK(write_rec("net.fib_loc_fpc_fe_addrs", &e, 8));
}

static void case_pfe_state(void)
{
	unsigned char st[24];
	CHECK_ERR(read_rec("net.fib_loc_pfe_state", st, 23), EINVAL);
	CHECK_ERR(write_rec("net.fib_loc_pfe_state", st, 24), EPERM);
	// The nonzero fill proves that the zeros checked below were written by the read.
	memset(st, 0xee, sizeof st);
	CHECK_OK(read_rec("net.fib_loc_pfe_state", st, 24));
	CHECKF(st[16] == 0, "not-master byte %u on the master", st[16]);
	CHECK(st[17] == 0 && st[18] == 0 && st[19] == 0);
	uint32_t zero;
	memcpy(&zero, st + 20, 4);
	CHECK(zero == 0);
}

static const struct t_case cases[] = {
    {"config_sizes", case_config_sizes},
    {"addresses", case_addresses},
    {"pfe_state", case_pfe_state},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
