// Runs the kernel test cases late in start-up, prints one line per case
// and a summary, and ends QEMU through its debug-exit port: status 1 when
// every case passed, 3 otherwise.

#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"

SET_DECLARE(ktest_set, struct ktest_case);

#define DEBUG_EXIT_PORT 0xf4

extern "C" void ktest_fail(struct ktest_case *kt, const char *file, int line,
			   const char *fmt, ...)
{
	va_list ap;
	char msg[256];
	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	const char *base = strrchr(file, '/');
	printf("  %s:%d: %s\n", base ? base + 1 : file, line, msg);
	kt->kt_failed++;
}

extern "C" const char *ktest_getenv(const char *name)
{
	return getenv(name);
}

// "ktest.select" is a comma-separated list of name prefixes; without it
// every case runs.
static bool selected(const char *name, const char *select)
{
	if (select == nullptr || *select == '\0')
		return true;
	const char *p = select;
	while (*p != '\0') {
		const char *q = p;
		while (*q != '\0' && *q != ',')
			q++;
		size_t n = q - p;
		if (n > 0 && strncmp(name, p, n) == 0)
			return true;
		p = *q ? q + 1 : q;
	}
	return false;
}

static void ktest_run(void *arg __unused)
{
	const char *select = getenv("ktest.select");
	int passed = 0, failed = 0;
	struct ktest_case **ktp;

	printf("ktest: start\n");
	SET_FOREACH(ktp, ktest_set) {
		struct ktest_case *kt = *ktp;
		if (!selected(kt->kt_name, select))
			continue;
		kt->kt_failed = 0;
		kt->kt_func(kt);
		if (kt->kt_failed) {
			printf("FAIL %s\n", kt->kt_name);
			failed++;
		} else {
			printf("ok %s\n", kt->kt_name);
			passed++;
		}
	}
	printf("%d passed, %d failed\n", passed, failed);
	outb(DEBUG_EXIT_PORT, failed ? 1 : 0);
	for (;;)
		halt();
}
SYSINIT(ktest, SI_SUB_KTEST, SI_ORDER_MIDDLE, ktest_run, nullptr);
