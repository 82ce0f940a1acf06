// The memory nodes as a program reads them. /dev/mem is physical memory:
// a read across three pages is compared by the host with QEMU's own
// pmemsave of the same range (tests/system/mem_check.py). At each
// "mem-host: save ID PA LEN" mark the host saves the range; the program
// reads before the mark and again after a pause, and prints both hashes
// ("mem-host: check ID PA LEN BEFORE AFTER"): when they differ the memory
// moved meanwhile and the round is tried again. /dev/kmem is the kernel's
// address space: it shows the kernel image where /dev/mem shows its load
// address, and refuses user addresses.

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "t.h"

#define KERNBASE 0xc0000000u
#define KERNLOAD 0x400000u   // where the loader puts the kernel image
#define SPAN 8192

static uint32_t fnv1a(const unsigned char *p, size_t n)
{
	uint32_t h = 2166136261u;
	while (n-- > 0)
		h = (h ^ *p++) * 16777619u;
	return h;
}

static int read_at(const char *node, off_t off, unsigned char *buf, size_t len)
{
	int fd = open(node, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = pread(fd, buf, len, off);
	int saved = errno;
	close(fd);
	errno = saved;
	return n == (ssize_t)len ? 0 : -1;
}

// One compared range: up to four rounds until the memory held still
// across the host's save.
static void compared_range(const char *id, uint32_t pa)
{
	static unsigned char a[SPAN], b[SPAN];
	for (int round = 0; round < 4; round++) {
		T_REQUIRE(read_at("/dev/mem", pa, a, SPAN) == 0);
		printf("mem-host: save %s%d %#x %d\n", id, round, pa, SPAN);
		fflush(stdout);
		sleep(3);
		T_REQUIRE(read_at("/dev/mem", pa, b, SPAN) == 0);
		uint32_t ha = fnv1a(a, SPAN), hb = fnv1a(b, SPAN);
		printf("mem-host: check %s%d %#x %d %#x %#x\n", id, round, pa, SPAN, ha, hb);
		fflush(stdout);
		if (ha == hb)
			return;
	}
	CHECKF(0, "the memory at %#x never held still", pa);
}

// Physical 0x1ff8: 8, 4096 and 4088 bytes of three pages.
static void case_mem_low_three_pages(void)
{
	compared_range("low", 0x1ff8);
}

// The kernel image's first pages (headers and symbol tables: read-only).
static void case_mem_kernel_image(void)
{
	unsigned char magic[4];
	CHECK_OK(read_at("/dev/mem", KERNLOAD, magic, 4));
	CHECK(memcmp(magic, "\177ELF", 4) == 0);
	compared_range("kimg", KERNLOAD + 0xff8);
}

static void case_kmem_matches_mem(void)
{
	static unsigned char viak[SPAN], viap[SPAN];
	CHECK_OK(read_at("/dev/kmem", (off_t)KERNBASE + KERNLOAD + 0xff8, viak, SPAN));
	CHECK_OK(read_at("/dev/mem", KERNLOAD + 0xff8, viap, SPAN));
	CHECK(memcmp(viak, viap, SPAN) == 0);
}

static void case_kmem_refusals(void)
{
	unsigned char buf[16];
	// A user address, and the last user page.
	CHECK_ERR(read_at("/dev/kmem", 0x1000, buf, sizeof(buf)), EFAULT);
	CHECK_ERR(read_at("/dev/kmem", 0xbfbff000, buf, sizeof(buf)), EFAULT);
}

static const struct t_case cases[] = {
	{"mem_low_three_pages", case_mem_low_three_pages},
	{"mem_kernel_image", case_mem_kernel_image},
	{"kmem_matches_mem", case_kmem_matches_mem},
	{"kmem_refusals", case_kmem_refusals},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
