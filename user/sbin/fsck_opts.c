/*
 * Turns the argument vectors of three disk tools into option structs, without touching a device.
 * Each parser clears its struct, sets defaults, walks the options, then checks how they fit
 * together; it returns 0, or -1 through bad() with the message in the caller's buffer. Sizes with
 * a unit go through tool_size(), plain counts through number(), which is built on it. Device and
 * directory strings in the structs point into argv, so argv must outlive them.
 */
#include "fsck_opts.h"

#include <stdio.h>
#include <string.h>

/* The text in what is the format itself, so callers pass literals with at most one %s. Returning
   -1 lets a parser report and leave in one statement. */
static int bad(char *err, int errlen, const char *what, const char *arg)
{
	snprintf(err, (size_t)errlen, what, arg != NULL ? arg : "");
	return -1;
}

int64_t tool_size(const char *s)
{
	if (s == NULL || *s < '0' || *s > '9')
		return -1;
	int64_t v = 0;
	for (; *s >= '0' && *s <= '9'; s++) {
		/* Tested before the multiplication: v is at most 2^50 here, so ten times that plus a digit
		   still fits in 64 bits. */
		if (v > ((int64_t)1 << 50))
			return -1;
		v = v * 10 + (*s - '0');
	}
	int shift = 0;
	switch (*s) {
	case 0: break;
	case 'k': case 'K': shift = 10; break;
	case 'm': case 'M': shift = 20; break;
	case 'g': case 'G': shift = 30; break;
	case 's': shift = 9; break;
	default: return -1;
	}
	if (*s != 0 && s[1] != 0)
		return -1;
	/* Caps the shifted result at 2^50. "64m" gives 64 << 20 = 67108864. */
	if (v > ((int64_t)1 << (50 - shift)))
		return -1;
	return v << shift;
}

/* Refuses a unit: "4k" gives -1 although tool_size() reads it as 4096. NULL and "" give -1 too,
   since v is then negative and && stops before s is used. */
static long number(const char *s)
{
	int64_t v = tool_size(s);
	return v >= 0 && v <= 0x7fffffff && s[strlen(s) - 1] >= '0' && s[strlen(s) - 1] <= '9'
		   ? (long)v
		   : -1;
}

int fsck_parse(int argc, char **argv, struct fsck_opts *o, char *err, int errlen)
{
	memset(o, 0, sizeof(*o));
	o->mp = "/mnt";
	int i = 1, yes = 0;
	for (; i < argc && argv[i][0] == '-' && argv[i][1] != 0; i++) {
		const char *a = argv[i];
		if (strcmp(a, "-p") == 0)
			o->preen = 1;
		else if (strcmp(a, "-n") == 0)
			o->check_only = 1;
		else if (strcmp(a, "-y") == 0)
			yes = 1;
		else if (strcmp(a, "-f") == 0)
			o->force = 1;
		else if (strcmp(a, "-m") == 0 && i + 1 < argc && argv[i + 1][0] == '/')
			o->mp = argv[++i];
		else if (strcmp(a, "-m") == 0)
			return bad(err, errlen, "-m takes a directory's absolute path", NULL);
		else
			return bad(err, errlen, "unknown option %s", a);
	}
	/* Tested after the loop, so the order of the options does not matter. */
	if (o->check_only && (yes || o->preen))
		return bad(err, errlen, "-n checks only: not with -p or -y", NULL);
	if (i != argc - 1)
		return bad(err, errlen, i == argc ? "no device named" : "one device at a time", NULL);
	o->dev = argv[i];
	return 0;
}

int newfs_parse(int argc, char **argv, struct newfs_opts *o, char *err, int errlen)
{
	memset(o, 0, sizeof(*o));
	o->soft_updates = 1;
	o->bsize = 16384, o->fsize = 2048, o->density = 16384;
	int i = 1;
	for (; i < argc && argv[i][0] == '-' && argv[i][1] != 0; i++) {
		const char *a = argv[i], *v = i + 1 < argc ? argv[i + 1] : NULL;
		/* Read ahead for every option; after the last argument v is NULL and n is -1. An option
		   that uses the value skips it with its own i++. */
		long n = number(v);
		if (strcmp(a, "-U") == 0)
			o->soft_updates = 1;
		else if (strcmp(a, "-n") == 0)
			o->soft_updates = 0;
		else if (strcmp(a, "-b") == 0 && n > 0)
			o->bsize = (uint32_t)n, i++;
		else if (strcmp(a, "-f") == 0 && n > 0)
			o->fsize = (uint32_t)n, i++;
		else if (strcmp(a, "-i") == 0 && n > 0)
			o->density = (uint32_t)n, i++;
		else if (strcmp(a, "-s") == 0 && n > 0)
			o->sectors = n, i++;
		else if (v != NULL && (strcmp(a, "-b") == 0 || strcmp(a, "-f") == 0 ||
				       strcmp(a, "-i") == 0 || strcmp(a, "-s") == 0))
			return bad(err, errlen, "%s takes a positive number", a);
		else
			return bad(err, errlen, "unknown option %s", a);
	}
	if (o->bsize < 4096 || o->bsize > 65536 || (o->bsize & (o->bsize - 1)) != 0)
		return bad(err, errlen, "the block size is a power of two from 4096 to 65536", NULL);
	/* With 16384-byte blocks, 2048 passes (8 fragments) and 1024 does not (16). */
	if (o->fsize < 512 || (o->fsize & (o->fsize - 1)) != 0 || o->fsize > o->bsize ||
	    o->bsize / o->fsize > 8)
		return bad(err, errlen,
			   "the fragment size is a power of two, at least 512 and an eighth of "
			   "the block",
			   NULL);
	if (o->density < 1024)
		return bad(err, errlen, "at least 1024 bytes per inode", NULL);
	if (i != argc - 1)
		return bad(err, errlen, i == argc ? "no device named" : "one device at a time", NULL);
	o->dev = argv[i];
	return 0;
}

int mdconfig_parse(int argc, char **argv, struct mdconfig_opts *o, char *err, int errlen)
{
	memset(o, 0, sizeof(*o));
	/* Zero is a valid unit and the malloc type, so -1 marks both as not given. */
	o->unit = -1, o->type = -1;
	for (int i = 1; i < argc; i++) {
		const char *a = argv[i], *v = i + 1 < argc ? argv[i + 1] : NULL;
		if (strcmp(a, "-a") == 0 || strcmp(a, "-d") == 0 || strcmp(a, "-l") == 0) {
			if (o->action != 0 && o->action != a[1])
				return bad(err, errlen, "one of -a, -d and -l", NULL);
			o->action = a[1];
		} else if (strcmp(a, "-t") == 0 && v != NULL) {
			if (strcmp(v, "malloc") == 0)
				o->type = 0;
			else if (strcmp(v, "swap") == 0)
				o->type = 3;
			else
				return bad(err, errlen, "-t takes malloc or swap, not %s", v);
			i++;
		} else if (strcmp(a, "-s") == 0 && v != NULL) {
			o->bytes = tool_size(v);
			if (o->bytes <= 0 || o->bytes % 512 != 0)
				return bad(err, errlen, "%s: not a size in whole sectors (e.g. 8m)", v);
			i++;
		} else if (strcmp(a, "-u") == 0 && v != NULL) {
			/* "md3" and "3" both give unit 3; "md" alone leaves an empty string, which number()
			   refuses. */
			const char *u = strncmp(v, "md", 2) == 0 ? v + 2 : v;
			long n = number(u);
			if (n < 0 || n > 255)
				return bad(err, errlen, "%s: not a unit number", v);
			o->unit = (int)n;
			i++;
		} else
			return bad(err, errlen, "unknown argument %s", a);
	}
	switch (o->action) {
	case 'a':
		if (o->bytes == 0)
			return bad(err, errlen, "-a needs -s SIZE", NULL);
		if (o->type < 0)
			o->type = 0;
		return 0;
	case 'd':
		if (o->unit < 0)
			return bad(err, errlen, "-d needs -u UNIT", NULL);
		if (o->bytes != 0 || o->type >= 0)
			return bad(err, errlen, "-d takes only -u", NULL);
		return 0;
	case 'l':
		if (o->bytes != 0 || o->type >= 0)
			return bad(err, errlen, "-l takes only -u", NULL);
		return 0;
	default:
		return bad(err, errlen, "one of -a, -d and -l", NULL);
	}
}
