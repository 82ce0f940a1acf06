// Shell-style pattern matching.

#include <gtest/gtest.h>

#include "sys/fnmatch.h"

// Checks fnmatch against a table of patterns and texts, where 0 means a match and FNM_NOMATCH a
// miss; rows share no state, so their order is free.
TEST(Fnmatch, Patterns)
{
	// Under FNM_NOESCAPE a backslash is an ordinary character, so the pattern \* matches \x but
	// not a lone *.
	struct {
		const char *pattern, *text;
		int flags, want;
	} cases[] = {
	    {"ad*", "ad0s1", 0, 0},
	    {"ad*", "dsk/ad1", 0, FNM_NOMATCH},
	    {"*", "", 0, 0},
	    {"", "", 0, 0},
	    {"", "a", 0, FNM_NOMATCH},
	    {"a?c", "abc", 0, 0},
	    {"a?c", "ac", 0, FNM_NOMATCH},
	    {"*/*", "dsk/ad1", 0, 0},            // '*' crosses '/'
	    {"a*b*c", "aXbYbZc", 0, 0},
	    {"a*b*c", "aXbYbZ", 0, FNM_NOMATCH},
	    {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaa", 0, FNM_NOMATCH},
	    {"[a-c]x", "bx", 0, 0},
	    {"[!a-c]x", "bx", 0, FNM_NOMATCH},
	    {"[^a-c]x", "dx", 0, 0},
	    {"[]]", "]", 0, 0},
	    {"[a-]", "-", 0, 0},
	    {"[", "[", 0, 0},                    // not a set: an ordinary '['
	    {"[ab", "[ab", 0, 0},
	    {"\\*", "*", 0, 0},
	    {"\\*", "x", 0, FNM_NOMATCH},
	    {"\\*", "*", FNM_NOESCAPE, FNM_NOMATCH},
	    {"\\*", "\\x", FNM_NOESCAPE, 0},
	    {"ttyv[0-9]", "ttyv10", 0, FNM_NOMATCH},
	    {"ttyv*", "ttyv10", 0, 0},
	};
	// A failed row does not stop the later ones, and the printed pair tells which row it was.
	for (auto &c : cases)
		EXPECT_EQ(fnmatch(c.pattern, c.text, c.flags), c.want) << c.pattern << " / " << c.text;
}
