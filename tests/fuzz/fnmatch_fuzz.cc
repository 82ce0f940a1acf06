// The devfs rule pattern matcher under libFuzzer: a pattern (up to the
// rule's 199 characters) and a device name from the input, with and
// without escapes. The answer is a match or FNM_NOMATCH; a pattern
// without special characters matches its own text only; whatever
// matches still does with "*" in front (and a character more) or "*"
// behind (and a character more); every name matches itself escaped.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sys/fnmatch.h"

namespace {

int fnm(const std::string &p, const std::string &s, int flags)
{
	return fnmatch(p.c_str(), s.c_str(), flags);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string in((const char *)data, size);
	size_t z = in.find('\0');
	std::string pat = in.substr(0, z == std::string::npos ? size : z);
	std::string str = z == std::string::npos ? "" : in.substr(z + 1);
	str = str.substr(0, str.find('\0'));
	if (pat.size() > 199)
		pat.resize(199);
	for (int flags : {0, FNM_NOESCAPE}) {
		int r = fnm(pat, str, flags);
		if (r != 0 && r != FNM_NOMATCH)
			abort();
		if (pat.find_first_of("*?[\\") == std::string::npos && (r == 0) != (pat == str))
			abort();
		if (r != 0)
			continue;
		if (fnm("*" + pat, "x" + str, flags) != 0)
			abort();
		// A trailing backslash stands for itself; "*" after it would be quoted.
		if ((pat.empty() || pat.back() != '\\') && fnm(pat + "*", str + "y", flags) != 0)
			abort();
	}
	std::string esc;
	for (char c : str) {
		esc += '\\';
		esc += c;
	}
	if (fnm(esc, str, 0) != 0)
		abort();
	return 0;
}
