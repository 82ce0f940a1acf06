// The fuzzers link the codec run-time without the kernel: its log lines
// go nowhere.

#include <cstdarg>

extern "C" void kern_log(int pri, const char *fmt, ...)
{
	(void)pri;
	(void)fmt;
}
