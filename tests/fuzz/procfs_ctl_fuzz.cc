// What a "ctl" write's text comes to under libFuzzer: the trimmed length
// never grows and leaves no trailing white space, and a match is exactly
// one table name of that length, checked against a list typed apart from
// the kernel's tables.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/procfs/procfs.h"

namespace {

struct Name {
	const char *name;
	int value;
};
const Name controls[] = {{"attach", 1}, {"detach", 2}, {"step", 3}, {"run", 4}, {"wait", 5}};
const char *const sigs[] = {nullptr, "hup",  "int",  "quit", "ill",  "trap",   "abrt",
			    "emt",   "fpe",  "kill", "bus",  "segv", "sys",    "pipe",
			    "alrm",  "term", "urg",  "stop", "tstp", "cont",   "chld",
			    "ttin",  "ttou", "io",   "xcpu", "xfsz", "vtalrm", "prof",
			    "winch", "info", "usr1", "usr2"};

bool blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
	       c == '\0';
}

int expect_control(const std::string &t)
{
	for (const auto &c : controls)
		if (t == c.name)
			return c.value;
	return -1;
}

int expect_signal(const std::string &t)
{
	if (t == "iot")
		return 6;
	for (int i = 1; i < 32; i++)
		if (t == sigs[i])
			return i;
	return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *text = reinterpret_cast<const char *>(data);
	size_t len = procfs_trim(text, size);
	if (len > size || (len > 0 && blank(text[len - 1])))
		abort();
	for (size_t i = len; i < size; i++)
		if (!blank(text[i]))
			abort();
	std::string t(text, len);
	if (procfs_findname(ctlnames, text, len) != expect_control(t))
		abort();
	if (procfs_findname(signames, text, len) != expect_signal(t))
		abort();
	return 0;
}
