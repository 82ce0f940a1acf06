// The divisor latch value for a line speed at a receiver clock.

#include "dev/sio/siovar.h"

// 0 when no divisor comes within 3 % of the speed.
extern "C" int siodivisor(u_long rclk, speed_t speed)
{
	if (speed == 0 || speed > (speed_t)0x1fffffff)
		return 0;
	u_long divisor = (rclk / (speed * 8UL) + 1) / 2;
	if (divisor == 0 || divisor >= 65536)
		return 0;
	u_long actual = rclk / (divisor * 16);
	// Tenths of a percent, rounded; 64 bits, as the difference times 2000
	// overflows a long for the highest speeds.
	int64_t error =
	    (((int64_t)actual - (int64_t)speed) * 2000 / (int64_t)speed + 1) / 2;
	if (error < -30 || error > 30)
		return 0;
	return (int)divisor;
}
