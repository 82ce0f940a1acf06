// getopt: single-letter options as tools take them. Options end at the
// first operand, at "-" (an operand: standard input) and after "--". An
// option letter not in the list, or one missing its argument, is reported
// as "prog: invalid option -- x" and answered '?' (':' for a missing
// argument when the list starts with ':', which also silences it).
// Setting optreset (or optind to 0) starts a new scan.

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "include/err.h"

char *optarg;
int optind = 1, opterr = 1, optopt, optreset;

int getopt(int argc, char *const argv[], const char *opts)
{
	static const char *place = "";
	if (optreset || optind == 0) {
		optreset = 0;
		if (optind == 0)
			optind = 1;
		place = "";
	}
	optarg = NULL;
	int quiet = 0;
	if (*opts == '+')
		opts++;
	if (*opts == ':') {
		quiet = 1;
		opts++;
	}
	if (*place == '\0') {
		if (optind >= argc || argv[optind] == NULL || argv[optind][0] != '-' ||
		    argv[optind][1] == '\0')
			return -1;
		if (argv[optind][1] == '-' && argv[optind][2] == '\0') {
			optind++;
			return -1;
		}
		place = argv[optind] + 1;
	}
	int c = (unsigned char)*place++;
	optopt = c;
	const char *o = c == ':' ? NULL : strchr(opts, c);
	if (o == NULL) {
		if (*place == '\0')
			optind++;
		if (opterr && !quiet) {
			fflush(stdout);
			dprintf(2, "%s: invalid option -- %c\n", getprogname(), c);
		}
		return '?';
	}
	if (o[1] != ':') {
		if (*place == '\0')
			optind++;
		return c;
	}
	if (*place != '\0') {
		optarg = (char *)place;
	} else if (optind + 1 < argc) {
		optarg = argv[++optind];
	} else {
		place = "";
		optind++;
		if (quiet)
			return ':';
		if (opterr) {
			fflush(stdout);
			dprintf(2, "%s: option requires an argument -- %c\n", getprogname(), c);
		}
		return '?';
	}
	place = "";
	optind++;
	return c;
}
