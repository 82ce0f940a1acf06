// Shell-style pattern matching: '*' any run, '?' any one character,
// "[...]" a set (ranges, '!' or '^' negating, ']' first taken literally),
// '\' quoting the next character unless FNM_NOESCAPE.

#include "sys/types.h"
#include "sys/fnmatch.h"

// Matches one character against the set after '['; returns the pattern
// past the closing ']', or null when the set is not closed (then '[' is
// an ordinary character).
static const char *set_match(const char *p, unsigned char c, int flags, bool *ok)
{
	bool negate = *p == '!' || *p == '^';
	if (negate)
		p++;
	bool found = false;
	bool first = true;
	for (;;) {
		unsigned char lo = (unsigned char)*p;
		if (lo == '\0')
			return nullptr;
		if (lo == ']' && !first)
			break;
		first = false;
		p++;
		if (lo == '\\' && !(flags & FNM_NOESCAPE) && *p != '\0')
			lo = (unsigned char)*p++;
		unsigned char hi = lo;
		if (p[0] == '-' && p[1] != ']' && p[1] != '\0') {
			p++;
			hi = (unsigned char)*p++;
			if (hi == '\\' && !(flags & FNM_NOESCAPE) && *p != '\0')
				hi = (unsigned char)*p++;
		}
		if (lo <= c && c <= hi)
			found = true;
	}
	*ok = found != negate;
	return p + 1;
}

extern "C" int fnmatch(const char *pattern, const char *string, int flags)
{
	const char *p = pattern, *s = string;
	const char *star_p = nullptr, *star_s = nullptr;  // the last '*' and where it resumes
	for (;;) {
		if (*p == '*') {
			while (*p == '*')
				p++;
			star_p = p;
			star_s = s;
			continue;
		}
		if (*p == '\0' && *s == '\0')
			return 0;
		bool ok = false;
		const char *next = p + 1;
		if (*s != '\0' && *p != '\0') {
			unsigned char c = (unsigned char)*s;
			switch (*p) {
			case '?':
				ok = true;
				break;
			case '[': {
				const char *after = set_match(p + 1, c, flags, &ok);
				if (after != nullptr)
					next = after;
				else
					ok = c == '[';
				break;
			}
			case '\\':
				if (!(flags & FNM_NOESCAPE) && p[1] != '\0') {
					ok = (unsigned char)p[1] == c;
					next = p + 2;
					break;
				}
				ok = c == '\\';
				break;
			default:
				ok = (unsigned char)*p == c;
				break;
			}
		}
		if (ok) {
			p = next;
			s++;
			continue;
		}
		// Let the last '*' take one more character and try again.
		if (star_p == nullptr || *star_s == '\0')
			return FNM_NOMATCH;
		star_s++;
		p = star_p;
		s = star_s;
	}
}
