// UUID generation on the machine: one call's records, each printed with
// its raw bytes so the runner can check them with Python's uuid module
// (version, variant, node, the time against the emulator's date, and the
// records one tick apart), plus the counts the call refuses.

#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/uuid.h"
#include "i386/include/clock.h"

namespace {

uint64_t uuid_time_of(const struct uuid &u)
{
	return (uint64_t)u.time_low | (uint64_t)u.time_mid << 32 |
	       (uint64_t)(u.time_hi_and_version & 0x0fff) << 48;
}

void print_uuid_line(int call, int index, const struct uuid &u)
{
	printf("uuid: ");
	printf_uuid(&u);
	printf(" raw ");
	const uint8_t *p = (const uint8_t *)&u;
	for (size_t i = 0; i < sizeof(u); i++)
		printf("%02x", p[i]);
	printf(" call %d index %d\n", call, index);
}

} // namespace

KTEST(uuid_generated_records_are_time_based)
{
	// The wall clock comes from the RTC only when a test steps it there.
	if (time_second < 1000000000)
		inittodr(0);
	struct uuid u[3];
	for (int call = 0; call < 2; call++) {
		KT_CHECK_EQ(kern_uuidgen(u, 3), 0);
		for (int i = 0; i < 3; i++) {
			KT_CHECK_EQ(u[i].time_hi_and_version >> 12, 1);
			KT_CHECK_EQ(u[i].clock_seq_hi_and_reserved & 0xc0, 0x80);
			KT_CHECK(u[i].node[0] & 1);
			KT_CHECK_EQ(uuid_time_of(u[i]), uuid_time_of(u[0]) + (uint64_t)i);
			KT_CHECK(memcmp(u[i].node, u[0].node, _UUID_NODE_LEN) == 0);
			KT_CHECK_EQ(u[i].clock_seq_low, u[0].clock_seq_low);
			print_uuid_line(call, i, u[i]);
		}
	}
	// The counts the call refuses, before it touches the caller's array.
	static const int refused[] = {0, -1, UUIDGEN_MAX + 1};
	for (int count : refused) {
		struct uuidgen_args a = {nullptr, count};
		KT_CHECK_EQ(uuidgen(curthread, &a), EINVAL);
	}
	struct uuid zero = {};
	char buf[64];
	struct sbuf sb;
	sbuf_new(&sb, buf, sizeof(buf), SBUF_FIXEDLEN);
	sbuf_printf_uuid(&sb, &zero);
	sbuf_finish(&sb);
	KT_CHECK_STREQ(sbuf_data(&sb), "00000000-0000-0000-0000-000000000000");
}
