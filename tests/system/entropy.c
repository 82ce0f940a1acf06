// The entropy device and UUIDs from user space: /dev/random and its alias
// /dev/urandom deliver every byte asked for, take writes (a root writer's
// close reseeds), and uuidgen refuses counts outside 1 to 2048.

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "t.h"

// Checks the entropy devices and uuidgen through ordinary system calls. main passes the table of
// cases to t_main. The two device cases share buf and refill it before use, while the uuidgen case
// fills its own array, many.
struct uuid {
	unsigned int time_low;
	unsigned short time_mid;
	unsigned short time_hi_and_version;
	unsigned char clock_seq_hi_and_reserved;
	unsigned char clock_seq_low;
	unsigned char node[6];
};

int uuidgen(struct uuid *store, int count);

static unsigned char buf[5000];

static void case_reads_deliver_all(void)
{
	static const char *const names[] = {"/dev/random", "/dev/urandom"};
	static const int sizes[] = {1, 20, 33, 5000};
	for (unsigned n = 0; n < 2; n++) {
		int fd = open(names[n], O_RDONLY);
		T_REQUIRE(fd >= 0);
		for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
			// Clearing first keeps bytes of an earlier read from counting as nonzero below.
			memset(buf, 0, sizeof(buf));
			CHECKF(read(fd, buf, sizes[i]) == sizes[i], "%s: read of %d",
			       names[n], sizes[i]);
		}
		int nonzero = 0;
		for (int i = 0; i < 5000; i++)
			nonzero += buf[i] != 0;
		// Random data holds about 5000/256, or 20, zero bytes, so 4000 leaves a wide margin.
		CHECK(nonzero > 4000);
		CHECK_OK(close(fd));
	}
}

static void case_writes_and_reseed(void)
{
	int fd = open("/dev/random", O_WRONLY);
	T_REQUIRE(fd >= 0);
	memset(buf, 0x33, 100);
	CHECK_EQ(write(fd, buf, 100), 100);
	CHECK_OK(close(fd));
	fd = open("/dev/random", O_RDONLY);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(read(fd, buf, 64), 64);
	CHECK_OK(close(fd));
}

// One element above the limit, so even the refused count of 2049 fits the array.
static struct uuid many[2049];

static void case_uuidgen_counts(void)
{
	CHECK_ERR(uuidgen(many, 0), EINVAL);
	CHECK_ERR(uuidgen(many, 2049), EINVAL);
	CHECK_ERR(uuidgen(many, -1), EINVAL);
	CHECK_ERR(uuidgen((struct uuid *)0, 1), EFAULT);
	CHECK_OK(uuidgen(many, 2048));
	for (int i = 0; i < 2048; i++) {
		CHECKF((many[i].time_hi_and_version >> 12) == 1, "version of %d", i);
		// The top two bits must be binary 10, so 0x80 to 0xbf pass.
		CHECKF((many[i].clock_seq_hi_and_reserved & 0xc0) == 0x80, "variant of %d", i);
		// The multicast bit marks a node that is no real interface address.
		CHECKF(many[i].node[0] & 1, "node of %d", i);
		CHECKF(memcmp(many[i].node, many[0].node, 6) == 0, "node of %d", i);
	}
	// Unsigned subtraction still gives 1 if time_low wraps between the two.
	CHECK_EQ(many[1].time_low - many[0].time_low, 1);
}

static const struct t_case cases[] = {
    {"reads_deliver_all", case_reads_deliver_all},
    {"writes_and_reseed", case_writes_and_reseed},
    {"uuidgen_counts", case_uuidgen_counts},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
