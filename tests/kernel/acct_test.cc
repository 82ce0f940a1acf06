// The accounting record's compressed time against rows worked out by
// hand: 1/64-second units, a 13-bit mantissa, base-8 exponent, and the
// rounding on the last bit shifted away.

#include "sys/ktest.h"
#include "sys/types.h"

extern "C" uint16_t encode_comp_t(u_long s, u_long us);

KTEST(acct_encode_comp_t)
{
	static const struct {
		u_long s, us;
		uint16_t want;
	} rows[] = {
	    {0, 0, 0},
	    {0, 500000, 32},           // half a second
	    {0, 15624, 0},             // below one unit
	    {1, 0, 64},
	    {127, 984375, 8191},       // the largest unshifted value
	    {128, 0, 8192 + 1024},     // one shift, nothing to round
	    {128, 62500, 8192 + 1025}, // 8196: bit 2 set, rounds up
	    {200, 0, 9792},            // 12800 -> 1600, exponent 1
	    // 4194240 units: three shifts give 8191 with bit 2 of 65535 set;
	    // the rounding carries into a fourth shift.
	    {65535, 0, 4 * 8192 + 1024},
	};
	for (const auto &r : rows)
		KT_CHECK_EQ(encode_comp_t(r.s, r.us), r.want);
}
