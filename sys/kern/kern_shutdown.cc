// Panic. Shutdown, reboot and crash dumps come later; for now a panic
// reports and stops the machine.

#include "sys/systm.h"
#include "i386/include/cpufunc.h"

extern "C" {
const char *panicstr;
}

static char panic_buf[256];

extern "C" void panic(const char *fmt, ...)
{
	va_list ap;
	disable_intr();
	bool nested = panicstr != nullptr;
	va_start(ap, fmt);
	if (!nested) {
		vsnprintf(panic_buf, sizeof(panic_buf), fmt, ap);
		panicstr = panic_buf;
		printf("panic: %s\n", panic_buf);
	} else {
		printf("panic: ");
		vprintf(fmt, ap);
		printf("\n");
	}
	va_end(ap);
	printf("cpuid = 0\n");
	for (;;)
		halt();
}
