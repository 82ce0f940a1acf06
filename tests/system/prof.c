// Statistical profiling from user space: profil(2) histograms of this
// program's own loop, and the kernel profiler through kern.prof and
// kern.cpu_hog_profiling_enable. Samples are gathered over CPU time the
// program has used, never over a wall-clock wait.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "t.h"

int profil(char *samples, size_t size, size_t offset, unsigned scale);

// A loop of known bounds: every user-mode sample taken while it runs has
// a pc in [prof_spin, prof_spin_end).
__asm__(".text\n"
	".p2align 4\n"
	".globl prof_spin\n"
	"prof_spin:\n"
	"\tmovl 4(%esp), %ecx\n"
	"1:\n"
	"\t.rept 60\n\tnop\n\t.endr\n"
	"\tdecl %ecx\n"
	"\tjnz 1b\n"
	"\tret\n"
	".globl prof_spin_end\n"
	"prof_spin_end:\n");
void prof_spin(unsigned n);
extern const char prof_spin_end[];

static long cpu_ms(int user)
{
	struct rusage ru;
	if (getrusage(RUSAGE_SELF, &ru) != 0)
		return -1;
	struct timeval *tv = user ? &ru.ru_utime : &ru.ru_stime;
	return tv->tv_sec * 1000L + tv->tv_usec / 1000;
}

// Runs the loop until the process has used ms more milliseconds of user
// time.
static void spin_user(long ms)
{
	long until = cpu_ms(1) + ms;
	while (cpu_ms(1) < until)
		prof_spin(200000);
}

// The counter a pc is charged to, as profil(2) defines it: the byte
// offset ((pc - offset) * scale) / 65536, even, of a 16-bit counter.
static long counter_of(unsigned long pc, unsigned long off, unsigned long scale)
{
	unsigned long long b = ((unsigned long long)(pc - off) * scale) >> 16;
	return (long)((b & ~1ULL) / 2);
}

static unsigned long sum(const unsigned short *c, long from, long to)
{
	unsigned long s = 0;
	for (long i = from; i < to; i++)
		s += c[i];
	return s;
}

static int profhz(void)
{
	int clk[5] = {0}; // kern.clockrate: hz, tick, spare, stathz, profhz
	size_t len = sizeof(clk);
	if (sysctlbyname("kern.clockrate", clk, &len, NULL, 0) != 0)
		return -1;
	return clk[4];
}

static void case_samples_land_on_the_loop(void)
{
	// Buffers that start below the loop, so that a wrong offset or scale
	// puts the samples on other counters, not only past the end; and one
	// that starts at the loop's head, whose samples land on counter 0.
	unsigned long lo = (unsigned long)prof_spin, hi = (unsigned long)prof_spin_end;
	const struct {
		unsigned scale;
		unsigned long off;
	} rows[] = {{0x10000, lo - 96}, {0x8000, lo - 96}, {0x2000, lo - 96}, {0x10000, lo + 4}};
	static unsigned short c[512];
	for (unsigned k = 0; k < T_COUNT(rows); k++) {
		unsigned scale = rows[k].scale;
		unsigned long off = rows[k].off;
		memset(c, 0, sizeof(c));
		T_REQUIRE(profil((char *)c, sizeof(c), off, scale) == 0);
		spin_user(300);
		CHECK_EQ(profil(NULL, 0, 0, 0), 0);
		long first = counter_of(lo > off ? lo : off, off, scale);
		long last = counter_of(hi - 1, off, scale);
		unsigned long in = sum(c, first, last + 1), all = sum(c, 0, T_COUNT(c));
		// 300 ms of the loop is hundreds of profiling ticks; a few at the
		// least must have reached the buffer, not only the first. Most
		// land in the loop; on a loaded host more of them fall on the
		// code that reads the process's time around it.
		CHECKF(in >= 2 && in * 2 > all,
		       "scale %#x offset loop%+ld: %lu of %lu samples on counters %ld..%ld", scale,
		       (long)(off - lo), in, all, first, last);
		// Ticks are added: no counter holds more than the profiling
		// clock could have ticked in the case's time.
		for (long i = 0; i < T_COUNT(c); i++)
			CHECKF(c[i] <= profhz() * T_CASE_SECONDS, "counter %ld: %u", i, c[i]);
	}
}

static void case_stopping_and_refusals(void)
{
	static unsigned short c[256], before[256];
	unsigned long off = (unsigned long)prof_spin;
	CHECK_ERR(profil((char *)c, sizeof(c), off, 0x10001), EINVAL);
	// Refused: nothing was started.
	spin_user(100);
	CHECK_EQ(sum(c, 0, T_COUNT(c)), 0);

	T_REQUIRE(profil((char *)c, sizeof(c), off, 0x10000) == 0);
	spin_user(150);
	CHECK_EQ(profil((char *)c, sizeof(c), off, 0), 0);
	CHECK(sum(c, 0, T_COUNT(c)) > 0);
	memcpy(before, c, sizeof(c));
	spin_user(150);
	CHECK(memcmp(before, c, sizeof(c)) == 0);

	// A buffer the process cannot write (its own text): the updates fail
	// and profiling stops; the process is not signalled, and the text is
	// as it was.
	unsigned char text[16];
	memcpy(text, (const void *)prof_spin, sizeof(text));
	T_REQUIRE(profil((char *)prof_spin, 64, off, 0x10000) == 0);
	spin_user(150);
	CHECK(memcmp(text, (const void *)prof_spin, sizeof(text)) == 0);
	// Profiling can start again on a good buffer.
	memset(c, 0, sizeof(c));
	T_REQUIRE(profil((char *)c, sizeof(c), off, 0x10000) == 0);
	spin_user(150);
	CHECK_EQ(profil(NULL, 0, 0, 0), 0);
	CHECK(sum(c, 0, T_COUNT(c)) > 0);
}

// kern.prof.<component>.
static int prof_rw(int comp, void *old, size_t *oldlen, const void *new, size_t newlen)
{
	int mib[3] = {1, 16, comp};
	return sysctl(mib, 3, old, oldlen, new, newlen);
}

static int prof_state(void)
{
	int v = -1;
	size_t len = sizeof(v);
	if (prof_rw(0, &v, &len, NULL, 0) != 0)
		return -1;
	return v;
}

static int set_state(int v)
{
	return prof_rw(0, NULL, NULL, &v, sizeof(v));
}

// The parameter record's layout, word by word.
enum {
	GP_STATE, GP_KCOUNT, GP_KCOUNTSIZE, GP_FROMS, GP_FROMSSIZE, GP_TOS, GP_TOSSIZE,
	GP_TOLIMIT, GP_LOWPC, GP_HIGHPC, GP_TEXTSIZE, GP_HASHFRACTION, GP_PROFRATE,
	GP_COUNTER_TYPE = 23, GP_WORDS
};

static void case_kernel_profiler(void)
{
	// Nothing profiles the kernel at boot: no tables yet.
	CHECK_EQ(prof_state(), 5);
	static char junk[4096];
	for (int comp = 1; comp <= 3; comp++) {
		size_t n = sizeof(junk);
		CHECKF(prof_rw(comp, junk, &n, NULL, 0) == 0 && n == 0,
		       "table %d without tables: %zu bytes, errno %d", comp, n, errno);
	}
	size_t len;

	T_REQUIRE(set_state(3) == 0);
	CHECK_EQ(prof_state(), 3);
	static const struct {
		int value, err;
	} writes[] = {{1, EINVAL}, {2, EINVAL}, {4, EINVAL}, {-1, EINVAL}, {3, 0}};
	for (unsigned i = 0; i < T_COUNT(writes); i++) {
		int r = set_state(writes[i].value);
		CHECKF(writes[i].err ? r == -1 && errno == writes[i].err : r == 0,
		       "writing %d in state 3: %d errno %d", writes[i].value, r, errno);
		CHECK_EQ(prof_state(), 3);
	}
	int mib4[4] = {1, 16, 0, 0};
	int v;
	len = sizeof(v);
	CHECK_ERR(sysctl(mib4, 4, &v, &len, NULL, 0), ENOTDIR);
	len = sizeof(v);
	CHECK_ERR(sysctl(mib4, 2, &v, &len, NULL, 0), ENOTDIR);
	len = sizeof(v);
	CHECK_ERR(prof_rw(5, &v, &len, NULL, 0), EOPNOTSUPP);

	uint32_t gp[GP_WORDS + 8];
	len = sizeof(gp);
	T_REQUIRE(prof_rw(4, gp, &len, NULL, 0) == 0);
	CHECK_EQ(len, 96);
	uint32_t text = gp[GP_HIGHPC] - gp[GP_LOWPC];
	uint32_t limit = text * 2 / 100;
	limit = limit < 50 ? 50 : limit > 65534 ? 65534 : limit;
	static const char *const names[] = {"state", "kcountsize", "fromssize", "tossize",
					    "tolimit", "textsize", "hashfraction", "counter type"};
	const uint32_t want[][2] = {
	    {gp[GP_STATE], 3},           {gp[GP_KCOUNTSIZE], text / 8},
	    {gp[GP_FROMSSIZE], text / 8}, {gp[GP_TOSSIZE], limit * 12},
	    {gp[GP_TOLIMIT], limit},      {gp[GP_TEXTSIZE], text},
	    {gp[GP_HASHFRACTION], 8},     {gp[GP_COUNTER_TYPE], 16},
	};
	for (unsigned i = 0; i < T_COUNT(want); i++)
		CHECKF(want[i][0] == want[i][1], "%s: %u, want %u", names[i], want[i][0],
		       want[i][1]);
	CHECK(gp[GP_LOWPC] % 16 == 0 && gp[GP_HIGHPC] % 16 == 0);
	CHECK(gp[GP_LOWPC] >= 0xc0000000u && text > 100000);
	// The arc table starts the block; the histogram and the call-site
	// table follow it.
	CHECK_EQ(gp[GP_KCOUNT], gp[GP_TOS] + gp[GP_TOSSIZE]);
	CHECK_EQ(gp[GP_FROMS], gp[GP_KCOUNT] + gp[GP_KCOUNTSIZE]);
	for (int i = GP_PROFRATE + 1; i < GP_COUNTER_TYPE; i++)
		CHECKF(gp[i] == 0, "word %d: %#x", i, gp[i]);

	// On: kernel-mode samples of this program's reads land in the
	// histogram, at the profiling rate the clocks report.
	int fd = open("/dev/zero", O_RDONLY);
	T_REQUIRE(fd >= 0);
	static char buf[65536];
	T_REQUIRE(set_state(0) == 0);
	CHECK_EQ(prof_state(), 0);
	long until = cpu_ms(0) + 300;
	while (cpu_ms(0) < until)
		CHECK(read(fd, buf, sizeof(buf)) == sizeof(buf));
	T_REQUIRE(set_state(3) == 0);
	close(fd);
	len = sizeof(gp);
	T_REQUIRE(prof_rw(4, gp, &len, NULL, 0) == 0);
	CHECK_EQ((int)gp[GP_PROFRATE], profhz());
	uint32_t ksize = gp[GP_KCOUNTSIZE];
	unsigned short *h = malloc(ksize);
	T_REQUIRE(h != NULL);
	len = ksize;
	T_REQUIRE(prof_rw(1, h, &len, NULL, 0) == 0);
	CHECK_EQ(len, ksize);
	unsigned long samples = sum(h, 0, ksize / 2);
	CHECKF(samples > 0, "%lu kernel samples", samples);
	// Off: nothing more is added.
	long until2 = cpu_ms(0) + 100;
	fd = open("/dev/zero", O_RDONLY);
	while (cpu_ms(0) < until2)
		(void)read(fd, buf, sizeof(buf));
	close(fd);
	unsigned short *h2 = malloc(ksize);
	T_REQUIRE(h2 != NULL);
	len = ksize;
	T_REQUIRE(prof_rw(1, h2, &len, NULL, 0) == 0);
	CHECK(memcmp(h, h2, ksize) == 0);
	// The histogram is writable: zeros clear it.
	memset(h, 0, ksize);
	CHECK_EQ(prof_rw(1, NULL, NULL, h, ksize), 0);
	len = ksize;
	T_REQUIRE(prof_rw(1, h2, &len, NULL, 0) == 0);
	CHECK_EQ(sum(h2, 0, ksize / 2), 0);

	// The CPU-hog switch turns the same profiler on and off; other
	// values change nothing.
	static const struct {
		int value, enable, state;
	} hog[] = {{1, 1, 0}, {1, 1, 0}, {2, 1, 0}, {0, 0, 3}, {2, 0, 3}, {0, 0, 3}};
	for (unsigned i = 0; i < T_COUNT(hog); i++) {
		int e = hog[i].value;
		CHECK_OK(sysctlbyname("kern.cpu_hog_profiling_enable", NULL, NULL, &e, sizeof(e)));
		len = sizeof(e);
		CHECK_OK(sysctlbyname("kern.cpu_hog_profiling_enable", &e, &len, NULL, 0));
		CHECKF(e == hog[i].enable && prof_state() == hog[i].state,
		       "after writing %d: enable %d state %d", hog[i].value, e, prof_state());
	}

	// Back to no tables.
	CHECK_EQ(set_state(5), 0);
	CHECK_EQ(prof_state(), 5);
	len = sizeof(gp);
	CHECK_EQ(prof_rw(4, gp, &len, NULL, 0), 0);
	CHECK_EQ(gp[GP_STATE], 5);
	len = ksize;
	CHECK_EQ(prof_rw(1, h2, &len, NULL, 0), 0);
	CHECK_EQ(len, 0);
	free(h);
	free(h2);
}

// Only the superuser changes the kernel profiler.
static void case_kernel_profiler_needs_root(void)
{
	T_REQUIRE(setuid(1000) == 0);
	int state = prof_state();
	CHECK(state == 5);
	CHECK_ERR(set_state(3), EPERM);
	CHECK_EQ(prof_state(), state);
	int e = 1;
	CHECK_ERR(sysctlbyname("kern.cpu_hog_profiling_enable", NULL, NULL, &e, sizeof(e)),
		  EPERM);
	CHECK_EQ(prof_state(), state);
}

static const struct t_case cases[] = {
    {"samples_land_on_the_loop", case_samples_land_on_the_loop},
    {"stopping_and_refusals", case_stopping_and_refusals},
    {"kernel_profiler", case_kernel_profiler},
    {"kernel_profiler_needs_root", case_kernel_profiler_needs_root},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
