// The divisor latch values of the serial driver, and the 3 % rule.

#include <gtest/gtest.h>

#include "dev/sio/siovar.h"

TEST(SioDivisor, SpeedsAndRefusals)
{
	struct Case {
		u_long rclk;
		speed_t speed;
		int divisor;
	} cases[] = {
	    {1843200, 9600, 12},
	    {1843200, 50, 2304},
	    {1843200, 115200, 1},
	    {1843200, 38400, 3},
	    {1843200, 110, 1047},     // 0.026 % off: accepted
	    {1843200, 0, 0},
	    {1843200, 0x20000000, 0}, // beyond any latch
	    {1843200, 10, 11520},
	    {1843200, 1, 0},          // needs 115200: above the 16-bit latch
	    {1843200, 230400, 0},     // the divisor rounds to 0
	    {1843200, 76800, 0},      // 1.5 gives 2: 57600, 25 % off
	    {1843200, 56000, 2},      // 57600 is 2.9 % off: still accepted
	    {1843200, 55800, 0},      // 3.2 % off: refused
	    {24000000, 115200, 13},   // 0.16 % off at a faster clock
	    {0xffffffff, 0x1fffffff, 0}, // no overflow: 50 % off
	};
	for (const Case &c : cases)
		EXPECT_EQ(siodivisor(c.rclk, c.speed), c.divisor)
		    << c.rclk << " Hz, " << c.speed << " bit/s";
}
