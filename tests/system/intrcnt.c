// The interrupt counters from user space, as an interrupt statistics
// tool reads them: hw.intrnames is 512 names of 20 bytes (each written
// padded with blanks to 19 characters and ended), hw.intrcnt their 512
// counters in the same slots; slot 0 is "???" and never counts, each
// interrupt source's slot is followed by its "stray irqN" slot, and the
// clock's interrupts keep counting while a process sleeps.

#include <stdio.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "t.h"

#define SLOTS 512
#define NAMELEN 20

static char names[SLOTS * NAMELEN];
static unsigned long counts[SLOTS];

static int read_all(void)
{
	size_t len = sizeof(names);
	if (sysctlbyname("hw.intrnames", names, &len, NULL, 0) != 0 || len != sizeof(names))
		return -1;
	len = sizeof(counts);
	if (sysctlbyname("hw.intrcnt", counts, &len, NULL, 0) != 0 || len != sizeof(counts))
		return -1;
	return 0;
}

static const char *slot(int i) { return names + i * NAMELEN; }

// The name without its padding, into out.
static void trimmed(int i, char *out)
{
	memcpy(out, slot(i), NAMELEN);
	out[NAMELEN - 1] = '\0';
	for (int k = NAMELEN - 2; k >= 0 && out[k] == ' '; k--)
		out[k] = '\0';
}

static void case_layout(void)
{
	size_t len = 0;
	CHECK_EQ(sysctlbyname("hw.intrnames", NULL, &len, NULL, 0), 0);
	CHECK_EQ((long)len, (long)sizeof(names));
	len = 0;
	CHECK_EQ(sysctlbyname("hw.intrcnt", NULL, &len, NULL, 0), 0);
	CHECK_EQ((long)len, (long)sizeof(counts));
	T_REQUIRE(read_all() == 0);
	CHECKF(memcmp(slot(0), "???                ", 20) == 0, "slot 0 \"%.20s\"", slot(0));
	CHECK_EQ(counts[0], 0UL);
	// Slots are handed out from 1 upward without gaps.
	CHECKF(slot(1)[0] != '\0', "slot 1 unnamed");
	int used = 0, sources = 0;
	for (int i = 1; i < SLOTS; i++) {
		if (slot(i)[0] == '\0')
			continue;
		used++;
		CHECKF(strlen(slot(i)) == NAMELEN - 1, "slot %d \"%.20s\": not 19 wide", i,
		       slot(i));
		char name[NAMELEN], next[NAMELEN], want[NAMELEN];
		trimmed(i, name);
		int irq = -1;
		const char *p = name + 3;
		if (strncmp(name, "irq", 3) == 0 && *p >= '0' && *p <= '9') {
			for (irq = 0; *p >= '0' && *p <= '9'; p++)
				irq = irq * 10 + (*p - '0');
			if (*p != ':')
				irq = -1;
		}
		if (irq >= 0) {
			sources++;
			T_REQUIRE(i + 1 < SLOTS);
			trimmed(i + 1, next);
			snprintf(want, sizeof want, "stray irq%d", irq);
			CHECKF(strcmp(next, want) == 0, "slot %d after \"%s\": \"%s\"", i + 1,
			       name, next);
		}
	}
	CHECK(sources >= 2);
	CHECK(used >= 2 * sources);
}

static unsigned long total(void)
{
	unsigned long sum = 0;
	for (int i = 0; i < SLOTS; i++)
		sum += counts[i];
	return sum;
}

// A sleep ends by a clock interrupt: the counters have grown meanwhile,
// and no counter went back.
static void case_counting(void)
{
	T_REQUIRE(read_all() == 0);
	static unsigned long before[SLOTS];
	memcpy(before, counts, sizeof(before));
	unsigned long sum = total();
	struct timespec pause = {0, 200000000};
	nanosleep(&pause, NULL);
	T_REQUIRE(read_all() == 0);
	CHECKF(total() > sum, "no interrupt counted while asleep (%lu)", sum);
	for (int i = 0; i < SLOTS; i++)
		CHECKF(counts[i] >= before[i], "slot %d \"%.19s\" fell from %lu to %lu", i,
		       slot(i), before[i], counts[i]);
	CHECK_EQ(counts[0], 0UL);
}

static const struct t_case cases[] = {
    {"layout", case_layout},
    {"counting", case_counting},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
