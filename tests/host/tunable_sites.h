// Every place in sys/ that reads a boot-time setting (made at build time
// by tunable_sites.py).
#pragma once

struct tunable_site {
	const char *file;
	int line;
	const char *call;
	const char *name; // null when the name is not a literal
};
extern const struct tunable_site tunable_sites[];
extern const int tunable_site_count;
