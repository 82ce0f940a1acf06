// msdosfs names, characters and times: short 8.3 names and long-name
// slots both ways, the character tables used without a conversion
// module, the collection buffer of a long name, and FAT dates and times.

#include "sys/types.h"
#include "sys/dirent.h"
#include "sys/iconv.h"
#include "sys/libkern.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/msdosfsmount.h"

extern "C" {

// Installed by a conversion module; none is part of this kernel.
struct kiconv_ops *msdosfs_iconv;

// The machine's clock settings (absent in programs without the clock).
extern int adjkerntz __attribute__((weak));
// A weak symbol that nothing defines has the address null, so clock_adjust tests the address
// before it reads the value.
extern int wall_cmos_clock __attribute__((weak));

// Lower-casing of ISO 8859-1.
const u_char u2l[256] = {
	0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,  // 00
	0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,  // 10
	0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f,  // 20
	0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f,  // 30
	0x40, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,  // 40
	0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f,  // 50
	0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,  // 60
	0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f,  // 70
	0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f,  // 80
	0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f,  // 90
	0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,  // a0
	0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf,  // b0
	0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xeb, 0xec, 0xed, 0xee, 0xef,  // c0
	0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xd7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xdf,  // d0
	0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xeb, 0xec, 0xed, 0xee, 0xef,  // e0
	0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff,  // f0
};

// Applied before unix2dos, which maps both cases alike: the same values.
const u_char l2u[256] = {
	0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,  // 00
	0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,  // 10
	0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f,  // 20
	0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f,  // 30
	0x40, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,  // 40
	0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f,  // 50
	0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,  // 60
	0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f,  // 70
	0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f,  // 80
	0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f,  // 90
	0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,  // a0
	0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf,  // b0
	0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xeb, 0xec, 0xed, 0xee, 0xef,  // c0
	0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xd7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xdf,  // d0
	0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xeb, 0xec, 0xed, 0xee, 0xef,  // e0
	0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff,  // f0
};

// ISO 8859-1 to code page 850; 0 not allowed, 1 becomes "_", 2 dropped.
const u_char unix2dos[256] = {
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 00
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 10
	0x02, 0x21, 0x00, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x00, 0x01, 0x01, 0x2d, 0x02, 0x00,  // 20
	0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,  // 30
	0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f,  // 40
	0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x01, 0x00, 0x01, 0x5e, 0x5f,  // 50
	0x60, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f,  // 60
	0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x7b, 0x00, 0x7d, 0x7e, 0x00,  // 70
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 80
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 90
	0x00, 0xad, 0xbd, 0x9c, 0xcf, 0xbe, 0xdd, 0xf5, 0xf9, 0xb8, 0xa6, 0xae, 0xaa, 0xf0, 0xa9, 0xee,  // a0
	0xf8, 0xf1, 0xfd, 0xfc, 0xef, 0xe6, 0xf4, 0xfa, 0xf7, 0xfb, 0xa7, 0xaf, 0xac, 0xab, 0xf3, 0xa8,  // b0
	0xb7, 0xb5, 0xb6, 0xc7, 0x8e, 0x8f, 0x92, 0x80, 0xd4, 0x90, 0xd2, 0xd3, 0xde, 0xd6, 0xd7, 0xd8,  // c0
	0xd1, 0xa5, 0xe3, 0xe0, 0xe2, 0xe5, 0x99, 0x9e, 0x9d, 0xeb, 0xe9, 0xea, 0x9a, 0xed, 0xe8, 0xe1,  // d0
	0xb7, 0xb5, 0xb6, 0xc7, 0x8e, 0x8f, 0x92, 0x80, 0xd4, 0x90, 0xd2, 0xd3, 0xde, 0xd6, 0xd7, 0xd8,  // e0
	0xd1, 0xa5, 0xe3, 0xe0, 0xe2, 0xe5, 0x99, 0xf6, 0x9d, 0xeb, 0xe9, 0xea, 0x9a, 0xed, 0xe8, 0x98,  // f0
};

// Code page 850 to ISO 8859-1.
const u_char dos2unix[256] = {
	0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f,  // 00
	0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f,  // 10
	0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f,  // 20
	0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f,  // 30
	0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f,  // 40
	0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f,  // 50
	0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,  // 60
	0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f,  // 70
	0xc7, 0xfc, 0xe9, 0xe2, 0xe4, 0xe0, 0xe5, 0xe7, 0xea, 0xeb, 0xe8, 0xef, 0xee, 0xec, 0xc4, 0xc5,  // 80
	0xc9, 0xe6, 0xc6, 0xf4, 0xf6, 0xf2, 0xfb, 0xf9, 0xff, 0xd6, 0xdc, 0xf8, 0xa3, 0xd8, 0xd7, 0x3f,  // 90
	0xe1, 0xed, 0xf3, 0xfa, 0xf1, 0xd1, 0xaa, 0xba, 0xbf, 0xae, 0xac, 0xbd, 0xbc, 0xa1, 0xab, 0xbb,  // a0
	0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0xc1, 0xc2, 0xc0, 0xa9, 0x3f, 0x3f, 0x3f, 0x3f, 0xa2, 0xa5, 0x3f,  // b0
	0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0xe3, 0xc3, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0xa4,  // c0
	0xf0, 0xd0, 0xca, 0xcb, 0xc8, 0x3f, 0xcd, 0xce, 0xcf, 0x3f, 0x3f, 0x3f, 0x3f, 0xa6, 0xcc, 0x3f,  // d0
	0xd3, 0xdf, 0xd4, 0xd2, 0xf5, 0xd5, 0xb5, 0xfe, 0xde, 0xda, 0xdb, 0xd9, 0xfd, 0xdd, 0xaf, 0x3f,  // e0
	0xad, 0xb1, 0x3f, 0xbe, 0xb6, 0xa7, 0xf7, 0xb8, 0xb0, 0xa8, 0xb7, 0xb9, 0xb3, 0xb2, 0x3f, 0x3f,  // f0
};

static inline bool use_module(const struct msdosfs_mount_data *pmp)
{
	// The one switch between a conversion module and the built-in tables. A null pmp selects the
	// tables, and the functions below use pmp's conversion handles only after this returned true.
	return pmp != nullptr && (pmp->msm_flags & MSDOSFS_MNT_KICONV) && msdosfs_iconv != nullptr;
}

// Local time from UTC: the zone, and the machine's offset only while the
// RTC keeps local time. Reading applies the same rule as writing, so a
// stored time reads back as written whatever adjkerntz holds.
static int clock_adjust(void)
{
	int adj = (&wall_cmos_clock != nullptr && wall_cmos_clock && &adjkerntz != nullptr)
		      ? adjkerntz
		      : 0;
	// Seconds to subtract from UTC when writing and to add when reading. A zone 300 minutes west
	// gives 18000.
	return tz.tz_minuteswest * 60 + adj;
}

// ---- Times -------------------------------------------------------------------

static const uint16_t regyear[12] = {31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
static const uint16_t leapyear[12] = {31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};

// The last conversion is remembered, as files are often stamped within the same two seconds.
// Neither start value can match at first: a clamped time is not negative, and the day mark is far
// beyond any ordinary date.
static int64_t lasttime = -1;
static uint32_t lastday = 0xffffffffu;
static uint16_t lastddate, lastdtime;

// Splits the time into the packed FAT fields: two-second units, minutes and hours in the time;
// day, month and years since 1980 in the date. The zone is applied before the cache is consulted,
// so a changed zone cannot bring back a stale result.
void unix2dostime(const struct timespec *tsp, uint16_t *ddp, uint16_t *dtp, uint8_t *dhp)
{
	int64_t t = (int64_t)tsp->tv_sec - clock_adjust();
	// Clamped so that the divisions and remainders below work on a non-negative number.
	if (t < 0)
		t = 0;
	// The time field counts in steps of two seconds; the odd second is carried by the hundredths
	// byte.
	t &= ~(int64_t)1;
	if (t != lasttime) {
		lasttime = t;
		// 13:45:30 gives 15 + 45 * 32 + 13 * 2048 = 28079. The multiplications place minutes at
		// bit 5 and hours at bit 11.
		lastdtime = (uint16_t)((t / 2 % 30) + (t / 60 % 60) * 32 + (t / 3600 % 24) * 2048);
		uint32_t days = (uint32_t)(t / 86400);
		// The date has its own cache, so a new time on the same day skips the walk over the years.
		if (days != lastday) {
			lastday = days;
			uint32_t year = 1970;
			for (;;) {
				// Every fourth year is taken as a leap year, which is exact from 1970 through
				// 2099.
				uint32_t inc = (year & 3) ? 365 : 366;
				if (days < inc)
					break;
				days -= inc;
				year++;
			}
			const uint16_t *months = (year & 3) ? regyear : leapyear;
			uint32_t month = 0;
			// Day 59 of an ordinary year, counted from 0, passes 31 and 59 and stops at 90, so
			// month is 2. Subtracting 59 leaves 0, which is stored as 1 March.
			while (month < 11 && days >= months[month])
				month++;
			if (month > 0)
				days -= months[month - 1];
			lastddate = (uint16_t)((month + 1) * 32 + days + 1);
			// The year field starts at 1980. Earlier dates keep their month and day with a year
			// field of 0.
			if (year > 1980)
				lastddate = (uint16_t)(lastddate + (year - 1980) * 512);
		}
	}
	if (dtp != nullptr)
		*dtp = lastdtime;
	// Ranges from 0 to 199: an odd second plus 250 milliseconds gives 100 + 25 = 125.
	if (dhp != nullptr)
		*dhp = (uint8_t)(((tsp->tv_sec & 1) ? 100 : 0) + tsp->tv_nsec / 10000000);
	*ddp = lastddate;
}

// A date of 0 returns before the cache is looked at, so the initial zero is not taken for a cached
// date.
static uint32_t lastdosdate;
static uint32_t lastseconds;

void dos2unixtime(u_int dd, u_int dt, u_int dh, struct timespec *tsp)
{
	// Zero is not a valid packed date, since days and months count from 1. It stands for no date
	// and reads as the epoch.
	if (dd == 0) {
		tsp->tv_sec = 0;
		tsp->tv_nsec = 0;
		return;
	}
	if (dd != lastdosdate) {
		lastdosdate = dd;
		uint32_t year = dd >> 9;
		// Days before the given year, counted from 1980, itself a leap year. The last term adds
		// the leap day that year / 4 has not yet counted: year 1 gives 365 + 0 + 1 = 366, year 4
		// gives 1460 + 1 + 0 = 1461.
		uint32_t days = year * 365 + year / 4 + ((year & 3) ? 1 : 0);
		uint32_t month = (dd >> 5) & 0xf;
		const uint16_t *months = (year & 3) ? regyear : leapyear;
		// A month of 0 or above 12 is reported and adds no days, which also keeps the table index
		// within 0 to 10. January adds none either.
		if (month < 1 || month > 12)
			printf("dos2unixtime(): month value out of range (%ld)\n", (long)month);
		else if (month >= 2)
			days += months[month - 2];
		// The day of the month counts from 1, so the base is 3651 days after the epoch, 31
		// December 1979, and day 1 lands on 1 January 1980.
		lastseconds = (days + (dd & 0x1f)) * 86400u + 315446400u;
	}
	// The zone is added outside the cached part, so lastseconds stays valid when the zone changes.
	// dh / 100 restores the odd second that the two-second field cannot hold.
	tsp->tv_sec = (int32_t)(lastseconds + ((dt >> 5) & 0x3f) * 60 + (dt >> 11) * 3600 +
			       (dt & 0x1f) * 2 + dh / 100 + clock_adjust());
	tsp->tv_nsec = (int32_t)(dh % 100) * 10000000;
}

// ---- Characters ----------------------------------------------------------------

uint16_t dos2unixchr(const u_char **instr, size_t *ilen, int lower,
		     struct msdosfs_mount_data *pmp)
{
	// Gives the local character for one short-name character. Input the module cannot convert is
	// stepped over by hand and becomes "?", so that a caller's loop still moves forward.
	if (use_module(pmp)) {
		u_char out[4];
		u_char *op = out;
		size_t olen = sizeof(out);
		msdosfs_iconv->convert_char_case(pmp->msm_conv_dos_to_local, instr, ilen, &op,
						 &olen, (lower & (LCASE_BASE | LCASE_EXT)) ? KICONV_LOWER
											   : 0);
		size_t n = sizeof(out) - olen;
		if (n == 0) {
			(*instr)++;
			(*ilen)--;
			return '?';
		}
		// Two output bytes are packed with the first one high, the form dos2unixfn takes apart
		// again.
		return n == 1 ? out[0] : (uint16_t)((out[0] << 8) | out[1]);
	}
	// The case is folded after the conversion, because u2l is a table of ISO 8859-1 and not of the
	// DOS code page.
	u_char c = dos2unix[**instr];
	if (lower & (LCASE_BASE | LCASE_EXT))
		c = u2l[c];
	(*instr)++;
	(*ilen)--;
	return c;
}

// Besides a real character the result can be one of three codes: 0 for not allowed, 1 for a
// character to be replaced by "_", and 2 for one to be dropped. unix2dosfn and put_short act on
// them.
uint16_t unix2doschr(const u_char **instr, size_t *ilen, struct msdosfs_mount_data *pmp)
{
	if (use_module(pmp)) {
		const u_char *start = *instr;
		size_t left = *ilen;
		u_char out[4];
		u_char *op = out;
		size_t olen = sizeof(out);
		// This first conversion serves to learn how many input bytes the character takes; its
		// output is not used.
		msdosfs_iconv->convert_char(pmp->msm_conv_local_to_win, instr, ilen, &op, &olen);
		size_t used = left - *ilen;
		if (used == 0) {
			(*instr)++;
			(*ilen)--;
			return 0;
		}
		// Plain ASCII characters with a special code follow the table even when a module is
		// present. For the rest the cursor is set back and the character converted again, now to
		// the DOS character set.
		if (used == 1 && start[0] < 0x80 && unix2dos[start[0]] <= 2)
			return unix2dos[start[0]];
		*instr = start;
		*ilen = left;
		op = out;
		olen = sizeof(out);
		msdosfs_iconv->convert_char_case(pmp->msm_conv_local_to_dos, instr, ilen, &op,
						 &olen, KICONV_FROM_UPPER);
		size_t n = sizeof(out) - olen;
		if (n == 0) {
			// With neither output nor progress, the cursor is moved by the length measured in the
			// first conversion, so the whole character becomes a single "_".
			if (*ilen == left) {
				*instr = start + used;
				*ilen = left - used;
			}
			return 1;
		}
		return n == 1 ? out[0] : (uint16_t)((out[0] << 8) | out[1]);
	}
	u_char c = unix2dos[l2u[**instr]];
	(*instr)++;
	(*ilen)--;
	return c;
}

uint16_t win2unixchr(uint16_t wc, struct msdosfs_mount_data *pmp)
{
	if (use_module(pmp)) {
		// The module is given the 16-bit unit as two bytes, high byte first, whatever the
		// machine's byte order.
		u_char in[2] = {(u_char)(wc >> 8), (u_char)wc};
		const u_char *ip = in;
		size_t ilen = 2;
		u_char out[4];
		u_char *op = out;
		size_t olen = sizeof(out);
		msdosfs_iconv->convert_char(pmp->msm_conv_win_to_local, &ip, &ilen, &op, &olen);
		size_t n = sizeof(out) - olen;
		if (n == 0)
			return '?';
		return n == 1 ? out[0] : (uint16_t)((out[0] << 8) | out[1]);
	}
	// The first 256 Unicode values are those of ISO 8859-1, so 0x00e9 passes unchanged, while
	// 0x20ac has no counterpart and becomes "?".
	return wc > 0xff ? '?' : wc;
}

uint16_t unix2winchr(const u_char **instr, size_t *ilen, int lower,
		     struct msdosfs_mount_data *pmp)
{
	// The 0 at the end of the input is what unix2winfn writes as the terminator of a name.
	if (*ilen == 0)
		return 0;
	if (use_module(pmp)) {
		u_char out[4];
		u_char *op = out;
		size_t olen = sizeof(out);
		msdosfs_iconv->convert_char_case(pmp->msm_conv_local_to_win, instr, ilen, &op,
						 &olen,
						 (lower & (LCASE_BASE | LCASE_EXT)) ? KICONV_FROM_LOWER
										    : 0);
		size_t n = sizeof(out) - olen;
		if (n == 0)
			return 0;
		return n == 1 ? out[0] : (uint16_t)((out[0] << 8) | out[1]);
	}
	u_char c = **instr;
	// winChkName asks for lower case on both names to compare them without regard to case;
	// unix2winfn passes 0 and keeps the case as given.
	if (lower & (LCASE_BASE | LCASE_EXT))
		c = u2l[c];
	(*instr)++;
	(*ilen)--;
	return c;
}

// Moves the cursor past count output units; returns the input left.
static size_t skip_units(const u_char **cp, size_t len, size_t count, size_t unit,
			 struct msdosfs_mount_data *pmp, void *handle)
{
	// Without a module one input byte is one output unit, so the skip is plain arithmetic, limited
	// to the input there is.
	if (!use_module(pmp)) {
		size_t n = MIN(len, count);
		*cp += n;
		return len - n;
	}
	char scratch[WIN_MAXSUBDIR * WIN_CHARS * 2 + 2];
	char *op = scratch;
	// The converted text is thrown away. Its purpose is the limit on the output room, which ends
	// the conversion after count units and leaves the cursor at the character that follows.
	size_t olen = MIN(count * unit, sizeof(scratch));
	msdosfs_iconv->convert_string(handle, (const char **)cp, &len, &op, &olen);
	return len;
}

// ---- Short names ---------------------------------------------------------------

// Stores one converted character at dn[*i] (the field ends at end).
static void put_short(u_char *dn, int *i, int end, uint16_t c, u_char src, int *conv)
{
	if (c & 0xff00) {
		// A two-byte character must not be split at the end of the field. At position 7 of the
		// 8-byte base it is replaced by a blank, and the name counts as shortened.
		if (*i + 1 < end) {
			dn[(*i)++] = (u_char)(c >> 8);
			dn[(*i)++] = (u_char)c;
			// conv only rises: 1 for an unchanged name, 2 for changed characters, 3 for lost ones.
			// A later mild change must not hide an earlier loss.
			if (*conv != 3)
				*conv = 2;
		} else {
			dn[(*i)++] = ' ';
			*conv = 3;
		}
		return;
	}
	switch (c) {
	case 1:
		dn[(*i)++] = '_';
		*conv = 3;
		return;
	// Nothing is stored for a dropped character, but the name has lost something and needs a
	// generated tail.
	case 2:
		*conv = 3;
		return;
	default:
		dn[(*i)++] = (u_char)c;
		// "a" stored as "A" raises conv to 2, while "A" stored as "A" leaves it alone.
		if ((c >= 0x80 || c != src) && *conv != 3)
			*conv = 2;
	}
}

// Converts [cp, cp + len) into dn[start, end).
static void convert_field(const u_char *cp, size_t len, u_char *dn, int start, int end,
			  int *conv, struct msdosfs_mount_data *pmp)
{
	int i = start;
	while (len > 0) {
		// Reached with input left over, so a field that is filled exactly does not count as
		// shortened.
		if (i >= end) {
			*conv = 3;
			return;
		}
		// Taken before the conversion moves the cursor, so that put_short can tell whether the
		// character changed.
		u_char src = *cp;
		uint16_t c = unix2doschr(&cp, &len, pmp);
		put_short(dn, &i, end, c, src, conv);
	}
}

// Builds the blank-padded 11-byte name and a terminator. Returns 0 when no name can be made, 1
// when it is the same as the given one, 2 when characters changed and 3 when some were lost. A
// caller raises gen from 1 to get further candidates for a lossy name; gen 0 converts without a
// tail.
int unix2dosfn(const u_char *un, u_char dn[12], size_t unlen, u_int gen,
	       struct msdosfs_mount_data *pmp)
{
	memset(dn, ' ', 11);
	dn[11] = 0;
	// The two directory names bypass the character rules, which would drop their dots. They have
	// no variants, so a gen above 1 fails.
	if (unlen == 1 && un[0] == '.') {
		dn[0] = '.';
		return gen <= 1;
	}
	if (unlen == 2 && un[0] == '.' && un[1] == '.') {
		dn[0] = dn[1] = '.';
		return gen <= 1;
	}
	size_t i;
	// A name of nothing but blanks and dots has no short form. The empty name ends here too, as i
	// and unlen are both 0.
	for (i = 0; i < unlen; i++)
		if (un[i] != ' ' && un[i] != '.')
			break;
	if (i == unlen)
		return 0;
	{
		// A trial pass over the whole name rejects forbidden characters first, including those
		// that the field limits would cut off, so put_short does not meet a 0.
		const u_char *cp = un;
		size_t left = unlen;
		while (left > 0)
			if (unix2doschr(&cp, &left, pmp) == 0)
				return 0;
	}

	// The extension: after the first dot of the last dot run that is
	// followed by something else, from the second character on.
	size_t ext = 0, run = 0;  // positions after the dot, 0 = none
	// Starting at 1 keeps a leading dot from opening an extension. In "a.tar.gz" ext is first 2
	// and then 6, so the extension is "gz" and the base "a.tar".
	for (i = 1; i < unlen; i++) {
		switch (un[i]) {
		case '.':
			if (run == 0)
				run = i + 1;
			break;
		case ' ':
			break;
		default:
			if (run != 0)
				ext = run;
			run = 0;
		}
	}
	size_t baselen;
	int conv = 1;
	if (ext != 0) {
		// A dot run still open at the end closes the extension just after its first dot.
		size_t extlen = (run != 0 ? run : unlen) - ext;
		convert_field(un + ext, extlen, dn, 8, 11, &conv, pmp);
		baselen = ext - 1;
	} else {
		baselen = unlen;
		// Trailing blanks and dots are cut without raising conv: "ABC." gives "ABC" and 1.
		while (baselen > 0 && (un[baselen - 1] == ' ' || un[baselen - 1] == '.'))
			baselen--;
	}
	convert_field(un, baselen, dn, 0, 8, &conv, pmp);
	// The base can come out empty, as for " .x", whose blank is dropped; a short name must not
	// start with a blank.
	if (dn[0] == ' ')
		dn[0] = '_';

	if (conv == 3 && gen != 0) {
		char digits[8];
		int nd = 0;
		// The digits come out lowest first and are written back in reverse below.
		for (u_int g = gen; g != 0; g /= 10)
			digits[nd++] = (char)('0' + g % 10);
		// The tail may fill at most seven of the eight base bytes, "~" and six digits, so at least
		// one remains for the name.
		if (nd > 6)
			return 0;
		int keep = 0;
		while (keep < 8 && dn[keep] != ' ')
			keep++;
		// "longfilename" with gen 12 has the base "LONGFILE"; two digits and "~" leave 5 bytes,
		// giving "LONGF~12". A shorter base such as "ATAR" stays whole and becomes "ATAR~1" with
		// gen 1.
		if (keep > 8 - (nd + 1))
			keep = 8 - (nd + 1);
		if (use_module(pmp)) {
			// Cut to a whole number of local characters.
			int whole = 0;
			for (int j = 0; j < keep;) {
				int w = (dn[j] >= 0x80 && j + 1 < keep) ? 2 : 1;
				if (j + w > keep)
					break;
				j += w;
				whole = j;
			}
			keep = whole;
		}
		int j = keep;
		dn[j++] = '~';
		while (nd > 0)
			dn[j++] = (u_char)digits[--nd];
		while (j < 8)
			dn[j++] = ' ';
	} else if (conv != 3 && gen > 1) {
		// A name that lost nothing has just one short form, so asking for a second one ends a
		// caller's search.
		return 0;
	}
	// Done last, on the finished name, so that a first byte of 0xe5 does not read as a deleted
	// entry on disk.
	if (dn[0] == SLOT_DELETED)
		dn[0] = SLOT_E5;
	return conv;
}

size_t dos2unixfn(const u_char dn[11], u_char *un, int lower, struct msdosfs_mount_data *pmp)
{
	// Works on a copy, because the first byte may have to be turned back to 0xe5 and dn belongs to
	// the caller.
	u_char name[11];
	memcpy(name, dn, 11);
	if (name[0] == SLOT_E5)
		name[0] = SLOT_DELETED;
	size_t n = 0;
	const u_char *cp = name;
	size_t left = 8;
	while (left > 0 && *cp != ' ') {
		uint16_t c = dos2unixchr(&cp, &left, lower, pmp);
		if (c & 0xff00)
			un[n++] = (u_char)(c >> 8);
		un[n++] = (u_char)c;
	}
	// The dot is not stored on disk. It is added when the extension is not blank, so "README" does
	// not become "README.".
	if (name[8] != ' ') {
		un[n++] = '.';
		cp = name + 8;
		left = 3;
		while (left > 0 && *cp != ' ') {
			uint16_t c = dos2unixchr(&cp, &left, lower, pmp);
			if (c & 0xff00)
				un[n++] = (u_char)(c >> 8);
			un[n++] = (u_char)c;
		}
	}
	// Without a module un receives at most 13 bytes: eight, the dot, three and this terminator.
	un[n] = 0;
	return n;
}

// ---- Long names --------------------------------------------------------------

size_t winLenFixup(const u_char *un, size_t unlen)
{
	// Trailing blanks and dots do not count in a long name. winSlotCnt and unix2winfn both trim
	// this way, so the number of slots and their contents agree. A name of dots alone comes down
	// to 0.
	while (unlen > 0 && (un[unlen - 1] == ' ' || un[unlen - 1] == '.'))
		unlen--;
	return unlen;
}

int winSlotCnt(const u_char *un, size_t unlen, struct msdosfs_mount_data *pmp)
{
	unlen = winLenFixup(un, unlen);
	if (use_module(pmp)) {
		char wn[WIN_MAXLEN * 2];
		const char *ip = (const char *)un;
		char *op = wn;
		size_t olen = sizeof(wn);
		msdosfs_iconv->convert_string(pmp->msm_conv_local_to_win, &ip, &unlen, &op, &olen);
		// Input left over means the name did not fit in 255 units or could not be converted.
		if (unlen > 0)
			return 0;
		// The units used are 255 - olen / 2, and 12 more round the division up. 30 units leave 450
		// bytes, and (267 - 225) / 13 is 3.
		return (int)((267 - olen / 2) / 13);
	}
	if (unlen > WIN_MAXLEN)
		return 0;
	// Rounds up: 13 characters take one slot and 14 take two. An empty name gives 0, the same
	// result as one that is too long.
	return (int)((unlen + WIN_CHARS - 1) / WIN_CHARS);
}

uint8_t winChksum(const u_char *name)
{
	// Rotates the sum right by one bit before adding each byte, so the order of the bytes matters.
	// It runs over the 11 stored bytes, blanks included, and ties long-name slots to their short
	// entry.
	uint8_t s = 0;
	for (int i = 0; i < 11; i++)
		s = (uint8_t)((((s & 1) << 7) | (s >> 1)) + name[i]);
	return s;
}

// Byte offsets of the 13 characters of a slot.
static const uint8_t slot_char_offsets[WIN_CHARS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Fills slot number cnt, counted from 1, and returns 1 while more slots are needed and 0 for the
// one that ends the name. Each call finds its part from the start of the name, so the slots can be
// made in any order.
int unix2winfn(const u_char *un, size_t unlen, u_char *wep, int cnt, int chksum,
	       struct msdosfs_mount_data *pmp)
{
	unlen = winLenFixup(un, unlen);
	const u_char *cp = un;
	unlen = skip_units(&cp, unlen, (size_t)(cnt - 1) * WIN_CHARS, 2, pmp,
			   pmp != nullptr ? pmp->msm_conv_local_to_win : nullptr);
	// Characters after the terminator have to read as 0xffff, so the fill comes first and the loop
	// just stops. For a name of 15, slot 2 gets two characters, a 0 and ten units of padding.
	memset(wep, 0xff, DE_SIZE);
	wep[0] = (u_char)cnt;
	wep[11] = ATTR_WIN95;
	wep[12] = 0;
	wep[13] = (u_char)chksum;
	wep[26] = wep[27] = 0;
	bool last = false;
	for (int i = 0; i < WIN_CHARS; i++) {
		uint16_t c = unix2winchr(&cp, &unlen, 0, pmp);
		putushort(wep + slot_char_offsets[i], c);
		if (c == 0) {
			last = true;
			break;
		}
	}
	// A name that fills the slot exactly ends with it.
	if (!last && unlen == 0)
		last = true;
	// Set after the loop, since the end of the name is known only then; the slot number stays in
	// the low bits.
	if (last)
		wep[0] |= WIN_LAST;
	return last ? 0 : 1;
}

// ---- The long-name collection buffer -------------------------------------------

static char nambuf[WIN_MAXLEN + 1];
// Bytes collected so far. They lie at the place of their slot and not at the start of the buffer,
// until the first slot arrives.
static size_t nambuf_len;
// The last slot written, counted from 0, or -1 when nothing is being collected.
static int nambuf_last_id = -1;

void mbnambuf_init(void)
{
	nambuf_len = 0;
	nambuf_last_id = -1;
	nambuf[WIN_MAXLEN] = 0;
}

void mbnambuf_write(const char *name, int id)
{
	size_t slen = strlen(name);
	size_t at = (size_t)id * WIN_CHARS;
	// Leaves nambuf_last_id as it was when a piece does not fit. The next lower slot then fails
	// the order check in win2unixfn, and a flush finds no complete name.
	if (at + slen + nambuf_len >= sizeof(nambuf)) {
		printf("msdosfs: file name %ld too long\n", (long)(slen + nambuf_len));
		return;
	}
	// A piece can take more than 13 bytes in a multi-byte local character set. With 20 bytes for
	// slot 0, the text already collected at 13 moves up to 20 before the piece is copied in.
	if (slen > WIN_CHARS && nambuf_len > 0)
		memmove(nambuf + at + slen, nambuf + at + WIN_CHARS, nambuf_len);
	memcpy(nambuf + at, name, slen);
	nambuf_len += slen;
	nambuf_last_id = id;
}

char *mbnambuf_flush(struct dirent *dp)
{
	// Only a name collected down to its first slot is whole.
	if (nambuf_len >= sizeof(nambuf) || nambuf_last_id != 0) {
		// The buffer is reset on failure as well as on success, so pieces of one name cannot leak
		// into the next.
		mbnambuf_init();
		return nullptr;
	}
	memcpy(dp->d_name, nambuf, nambuf_len);
	dp->d_name[nambuf_len] = 0;
	// The length is below sizeof(nambuf), so at most 255, which fits the 8-bit field.
	dp->d_namlen = (uint8_t)nambuf_len;
	mbnambuf_init();
	return dp->d_name;
}

// Adds one slot to the collection and returns the checksum to pass with the next slot, or -1 when
// the slot does not belong to the name in progress.
int win2unixfn(const u_char *wep, int chksum, struct msdosfs_mount_data *pmp)
{
	int id = wep[0] & WIN_CNT;
	if (id < 1 || id > WIN_MAXSUBDIR)
		return -1;
	// The highest slot is met first. It starts a new collection and supplies the checksum that the
	// following slots must repeat.
	if (wep[0] & WIN_LAST) {
		chksum = wep[13];
		mbnambuf_init();
	} else if (chksum != wep[13] || nambuf_last_id != id) {
		// nambuf_last_id counts from 0 and id from 1, so equality means the next lower slot: after
		// slot 3 it is 2, and slot 2 must follow. A gap, a repeat or a slot without a start ends
		// the collection.
		return -1;
	}
	char text[WIN_CHARS * 2 + 1];
	size_t n = 0;
	for (int i = 0; i < WIN_CHARS; i++) {
		uint16_t wc = getushort(wep + slot_char_offsets[i]);
		if (wc == 0)
			break;
		uint16_t c = win2unixchr(wc, pmp);
		if (c & 0xff00)
			text[n++] = (char)(c >> 8);
		text[n++] = (char)c;
		// "/" separates path components and cannot be part of a name. A two-byte character whose
		// low byte happens to be 0x2f is let through.
		if ((u_char)c == '/' && !(c & 0xff00))
			return -1;
	}
	text[n] = 0;
	mbnambuf_write(text, id - 1);
	return chksum;
}

// Compares the collected name with un. Returns -1 when there is no complete long name, -2 when it
// differs, and the checksum on a match, so the caller can go on to check it against the short
// entry.
int winChkName(const u_char *un, size_t unlen, int chksum, struct msdosfs_mount_data *pmp)
{
	struct dirent dirbuf;
	// The flush empties the buffer, so a collected name can be checked once.
	if (mbnambuf_flush(&dirbuf) == nullptr || dirbuf.d_namlen == 0)
		return -1;
	if (dirbuf.d_namlen != unlen)
		return -2;
	const u_char *a = un, *b = (const u_char *)dirbuf.d_name;
	size_t alen = unlen, blen = unlen;
	while (alen > 0 && blen > 0) {
		// Both sides are folded to lower case and compared character by character, so "README"
		// matches "readme".
		uint16_t ca = unix2winchr(&a, &alen, LCASE_BASE, pmp);
		uint16_t cb = unix2winchr(&b, &blen, LCASE_BASE, pmp);
		if (ca != cb)
			return -2;
	}
	if (alen != blen)
		return -2;
	return chksum;
}

} // extern "C"
