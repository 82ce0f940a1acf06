// The clock discipline against an exact-integer model of its arithmetic
// (ntp_model.py, whose output is ntp_golden.h): offsets across and past the
// range in both resolutions, every time constant, frequencies past the
// limit, the FLL bounds, leap insertion and deletion, the adjtime slew.

#include <gtest/gtest.h>

#include "kern_fixture.h"
#include "ntp_golden.h"
#include "sys/errno.h"
#include "sys/timetc.h"
#include "sys/timex.h"
#include "sys/ucred.h"

namespace {

void reset_clock()
{
	time_state = TIME_OK;
	time_status = STA_UNSYNC;
	time_tai = time_monitor = time_constant = time_reftime = 0;
	time_maxerror = time_esterror = 500000;
	time_offset = time_freq = time_adj = time_adjtime = 0;
}

struct NtpTest : ::testing::Test {
	void SetUp() override
	{
		kfix::enter();
		saved_second = time_second;
		reset_clock();
	}
	void TearDown() override
	{
		reset_clock();
		time_second = saved_second;
		kfix::leave();
	}
	int32_t saved_second;
};

// Leap seconds at the end of a UTC day: an insertion repeats the day's
// last second, a deletion skips it; either only on the day's boundary.
TEST_F(NtpTest, LeapSecondsOnlyAtTheDaysEnd)
{
	struct {
		int status, state;
		int32_t sec, want_sec;
		int want_state, tai_step;
	} rows[] = {
	    {STA_INS, TIME_INS, 86400 * 3, 86400 * 3 - 1, TIME_OOP, 1},
	    {STA_INS, TIME_INS, 86400 * 3 + 1, 86400 * 3 + 1, TIME_INS, 0},
	    {STA_DEL, TIME_DEL, 86400 * 3 - 1, 86400 * 3, TIME_WAIT, -1},
	    {STA_DEL, TIME_DEL, 86400 * 3, 86400 * 3, TIME_DEL, 0},
	    {STA_DEL, TIME_DEL, 86400 * 3 - 2, 86400 * 3 - 2, TIME_DEL, 0},
	    {0, TIME_DEL, 86400 * 3 - 1, 86400 * 3 - 1, TIME_OK, 0},
	};
	for (auto &r : rows) {
		reset_clock();
		time_status = r.status;
		time_state = r.state;
		int tai = time_tai;
		int64_t adj = 0;
		int32_t sec = r.sec;
		ntp_update_second(&adj, &sec);
		EXPECT_EQ(r.want_sec, sec) << r.sec;
		EXPECT_EQ(r.want_state, time_state) << r.sec;
		EXPECT_EQ(tai + r.tai_step, time_tai) << r.sec;
	}
}

// One second of adjtime's slew at the rate boundaries, typed from the
// rule: 5 ms a second beyond one second, 500 us beyond 500 us, else the
// rest at once.
TEST_F(NtpTest, SlewRateAtItsBoundaries)
{
	struct {
		int64_t left, rate;
	} rows[] = {{1000001, 5000},  {1000000, 500},  {501, 500},  {500, 500},
		    {1, 1},	      {-1, -1},	       {-500, -500}, {-501, -500},
		    {-1000000, -500}, {-1000001, -5000}};
	for (auto &r : rows) {
		reset_clock();
		time_adjtime = r.left;
		int64_t adj = 0;
		int32_t sec = 1000;
		ntp_update_second(&adj, &sec);
		EXPECT_EQ(time_adjtime, r.left - r.rate) << r.left;
		EXPECT_EQ(adj >> 32, r.rate * 1000) << r.left;
	}
}

// Each mode bit changes its own field and nothing else; the TAI offset
// comes from the constant field only when that is above 0; a frequency
// whose nanoseconds per second floor to exactly the limit is not beyond
// it and stays as given.
TEST_F(NtpTest, ModesSetOnlyTheirFields)
{
	struct {
		uint32_t modes;
		int constant, freq;
		int maxerror, esterror, tai, freq_back;
	} rows[] = {
	    {0, 5, 0, 500000, 500000, 7, 0},
	    {MOD_MAXERROR, 0, 0, 1234, 500000, 7, 0},
	    {MOD_ESTERROR, 0, 0, 500000, 4321, 7, 0},
	    {MOD_MAXERROR | MOD_ESTERROR, 0, 0, 1234, 4321, 7, 0},
	    {MOD_TAI, 37, 0, 500000, 500000, 37, 0},
	    {MOD_TAI, 0, 0, 500000, 500000, 7, 0},
	    {MOD_TAI, -3, 0, 500000, 500000, 7, 0},
	    {MOD_FREQUENCY, 0, -32767999, 500000, 500000, 7, -32767999},
	    {MOD_FREQUENCY, 0, -32768001, 500000, 500000, 7, -32768000},
	    {MOD_FREQUENCY, 0, 32768001, 500000, 500000, 7, 32768001},
	    {MOD_FREQUENCY, 0, 32768066, 500000, 500000, 7, 32768000},
	};
	for (auto &r : rows) {
		reset_clock();
		time_tai = 7;
		struct timex tx = {};
		tx.modes = r.modes;
		tx.maxerror = 1234;
		tx.esterror = 4321;
		tx.constant = r.constant;
		tx.freq = r.freq;
		ASSERT_EQ(kern_ntp_adjtime(&kfix::thread(), &tx), 0);
		EXPECT_EQ(time_maxerror, r.maxerror) << r.modes;
		EXPECT_EQ(time_esterror, r.esterror) << r.modes;
		EXPECT_EQ(tx.maxerror, r.maxerror) << r.modes;
		EXPECT_EQ(tx.esterror, r.esterror) << r.modes;
		EXPECT_EQ(time_tai, r.tai) << r.modes << " " << r.constant;
		EXPECT_EQ(tx.freq, r.freq_back) << r.freq;
	}
}

TEST_F(NtpTest, StepsMatchTheModel)
{
	int scenario = -1;
	for (size_t i = 0; i < sizeof(ntp_golden) / sizeof(ntp_golden[0]); i++) {
		const ntp_golden_row &r = ntp_golden[i];
		SCOPED_TRACE("row " + std::to_string(i) + ", scenario " +
			     std::to_string(r.scenario));
		if (r.scenario != scenario) {
			reset_clock();
			scenario = r.scenario;
		}
		int ret = 0, r_offset = 0, r_freq = 0, sec = 0;
		int64_t adjsum = 0;
		if (r.op == 1) {
			struct timex tx = {};
			tx.modes = r.a1;
			tx.offset = r.a2;
			tx.freq = r.a3;
			tx.status = r.a4;
			tx.constant = r.a5;
			tx.jitter = 77; // PPS fields go back as given
			time_second = r.a6;
			ASSERT_EQ(kern_ntp_adjtime(&kfix::thread(), &tx), 0);
			ret = kfix::thread().td_retval[0];
			r_offset = tx.offset;
			r_freq = tx.freq;
			EXPECT_EQ(tx.jitter, 77);
			EXPECT_EQ(tx.tolerance, 32500000);
			EXPECT_EQ(tx.precision, (time_status & STA_NANO) ? 1 : 0);
		} else if (r.op == 2) {
			sec = r.a1;
			for (int k = 0; k < r.a2; k++) {
				int32_t nsec = sec;
				int64_t adj = 0;
				ntp_update_second(&adj, &nsec);
				EXPECT_EQ(adj, time_adj);
				adjsum += adj >> 32;
				sec = nsec + 1;
			}
		} else {
			struct timeval delta = {r.a1 / 1000000, r.a1 % 1000000}, old;
			if (delta.tv_usec < 0) {
				delta.tv_usec += 1000000;
				delta.tv_sec--;
			}
			ASSERT_EQ(kern_adjtime(&kfix::thread(), &delta, &old), 0);
			r_offset = old.tv_sec * 1000000 + old.tv_usec;
			EXPECT_GE(old.tv_usec, 0);
			EXPECT_LT(old.tv_usec, 1000000);
		}
		ASSERT_EQ(time_offset, r.offset);
		ASSERT_EQ(time_freq, r.freq);
		ASSERT_EQ(time_adj, r.adj);
		ASSERT_EQ(time_adjtime, r.slew);
		ASSERT_EQ(time_status, r.status);
		ASSERT_EQ(time_state, r.state);
		ASSERT_EQ(time_tai, r.tai);
		ASSERT_EQ(time_constant, r.constant);
		ASSERT_EQ(time_maxerror, r.maxerror);
		ASSERT_EQ(time_monitor, r.monitor);
		ASSERT_EQ(sec, r.sec);
		ASSERT_EQ(adjsum, r.adjsum);
		ASSERT_EQ(ret, r.ret);
		ASSERT_EQ(r_offset, r.r_offset);
		ASSERT_EQ(r_freq, r.r_freq);
	}
}

// Reading needs nothing; changing anything, and adjtime at all, needs
// privilege. Right after start the clock reports an error (unsynchronised).
TEST_F(NtpTest, PrivilegeAndTheStartState)
{
	struct ucred cred = {};
	cred.cr_uid = cred.cr_ruid = 1001;
	cred.cr_ref = 1;
	kfix::thread().td_ucred = &cred;
	struct timex tx = {};
	ASSERT_EQ(kern_ntp_adjtime(&kfix::thread(), &tx), 0);
	EXPECT_EQ(kfix::thread().td_retval[0], TIME_ERROR);
	EXPECT_EQ(tx.status, STA_UNSYNC);
	EXPECT_EQ(tx.maxerror, 500000);
	tx.modes = MOD_MAXERROR;
	tx.maxerror = 7;
	EXPECT_EQ(kern_ntp_adjtime(&kfix::thread(), &tx), EPERM);
	EXPECT_EQ(time_maxerror, 500000);
	struct timeval d = {1, 0}, old;
	EXPECT_EQ(kern_adjtime(&kfix::thread(), &d, &old), EPERM);
	EXPECT_EQ(kern_adjtime(&kfix::thread(), nullptr, &old), EPERM);
	EXPECT_EQ(time_adjtime, 0);
	kfix::thread().td_ucred = nullptr;

	struct ntptimeval ntv;
	time_tai = 37;
	kern_ntp_gettime(&ntv);
	EXPECT_EQ(ntv.tai, 37);
	EXPECT_EQ(ntv.maxerror, 500000);
	EXPECT_EQ(ntv.time_state, TIME_ERROR);
	time_status = STA_PLL;
	kern_ntp_gettime(&ntv);
	EXPECT_EQ(ntv.time_state, TIME_OK);

	kfix::sysctl_tree();
	size_t len = sizeof(ntv);
	ASSERT_EQ(kernel_sysctlbyname(&kfix::thread(), "kern.ntp_pll.gettime", &ntv,
				      &len, nullptr, 0, nullptr, 0), 0);
	EXPECT_EQ(len, sizeof(ntv));
	EXPECT_EQ(ntv.tai, 37);
}

} // namespace
