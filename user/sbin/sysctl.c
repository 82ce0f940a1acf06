// sysctl [-n] name ...    the value of each name; a node lists its subtree
// sysctl [-n] name=value  sets it (old and new value shown)
// sysctl [-n] -a          every value
// Values are shown by their type; a structure sysctl knows (format
// "S,NAME": ipstat, tcpstat, ...) field by field, one "name: value" a
// line; any other opaque value is said to be one, with its format, length
// and first bytes.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysctl.h>

#include "netfmt.h"

#define CTLTYPE 0xf
#define CTLTYPE_NODE 1
#define CTLTYPE_INT 2
#define CTLTYPE_STRING 3
#define CTLTYPE_QUAD 4
#define CTLTYPE_OPAQUE 5
#define CTLTYPE_UINT 6
#define CTLTYPE_LONG 7
#define CTLTYPE_ULONG 8

static int value_only;

struct oid {
	int mib[CTL_MAXNAME];
	size_t len;
};

static int oid_kind(const struct oid *o, unsigned *kind, char *fmt, size_t fmtlen)
{
	int q[CTL_MAXNAME + 2] = {0, 4};
	memcpy(q + 2, o->mib, o->len * sizeof(int));
	char buf[128];
	size_t n = sizeof(buf) - 1;
	if (sysctl(q, (u_int)o->len + 2, buf, &n, NULL, 0) != 0 || n < sizeof(unsigned))
		return -1;
	buf[n] = '\0';
	memcpy(kind, buf, sizeof(unsigned));
	snprintf(fmt, fmtlen, "%s", buf + sizeof(unsigned));
	return 0;
}

static int oid_name(const struct oid *o, char *name, size_t size)
{
	int q[CTL_MAXNAME + 2] = {0, 1};
	memcpy(q + 2, o->mib, o->len * sizeof(int));
	size_t n = size - 1;
	if (sysctl(q, (u_int)o->len + 2, name, &n, NULL, 0) != 0)
		return -1;
	name[n] = '\0';
	return 0;
}

// The leaf after o in the tree's order; -1 past the last one.
static int oid_next(const struct oid *o, struct oid *next)
{
	int q[CTL_MAXNAME + 2] = {0, 2};
	memcpy(q + 2, o->mib, o->len * sizeof(int));
	size_t n = sizeof(next->mib);
	if (sysctl(q, (u_int)o->len + 2, next->mib, &n, NULL, 0) != 0)
		return -1;
	next->len = n / sizeof(int);
	return 0;
}

// The value, read whole (a buffer of the size the node reports).
static void *read_value(const struct oid *o, size_t *len)
{
	size_t n = 0;
	if (sysctl(o->mib, (u_int)o->len, NULL, &n, NULL, 0) != 0)
		return NULL;
	n += n / 4 + 64; // it may grow between the two calls
	char *buf = malloc(n + 1);
	if (buf == NULL)
		return NULL;
	if (sysctl(o->mib, (u_int)o->len, buf, &n, NULL, 0) != 0)
		return NULL;
	buf[n] = '\0';
	*len = n;
	return buf;
}

static void field_line(void *arg, const char *line)
{
	(void)arg;
	printf("\n\t%s", line);
}

// A known structure's fields; 0, or -1 when fmt names none sysctl knows.
static int print_struct(const char *fmt, const char *v, size_t len)
{
	if (strncmp(fmt, "S,", 2) != 0)
		return -1;
	const struct nf_struct *s = nf_struct_find(fmt + 2);
	if (s == NULL)
		return -1;
	printf("struct %s, %u bytes", s->name, (unsigned)len);
	nf_struct_lines(s, v, len, 0, field_line, NULL);
	return 0;
}

static void print_value(unsigned kind, const char *fmt, const char *v, size_t len)
{
	int type = (int)(kind & CTLTYPE);
	size_t width = type == CTLTYPE_QUAD ? 8 : 4;
	if (type == CTLTYPE_STRING) {
		printf("%s", v);
		return;
	}
	if (type == CTLTYPE_OPAQUE && print_struct(fmt, v, len) == 0)
		return;
	if (type == CTLTYPE_OPAQUE || type == CTLTYPE_NODE || len % width != 0 || len == 0) {
		printf("opaque, format %s, %u bytes, not a structure sysctl knows: 0x",
		       fmt[0] ? fmt : "(none)", (unsigned)len);
		for (size_t i = 0; i < len && i < 16; i++)
			printf("%02x", (unsigned char)v[i]);
		if (len > 16)
			printf("...");
		return;
	}
	for (size_t off = 0; off < len; off += width) {
		const char *sep = off > 0 ? " " : "";
		if (type == CTLTYPE_QUAD) {
			long long q;
			memcpy(&q, v + off, 8);
			printf("%s%lld", sep, q);
			continue;
		}
		unsigned u;
		memcpy(&u, v + off, 4);
		if (type == CTLTYPE_INT || type == CTLTYPE_LONG)
			printf("%s%d", sep, (int)u);
		else
			printf("%s%u", sep, u);
	}
}

static int show(const struct oid *o, const char *name, int quiet)
{
	unsigned kind;
	char fmt[64];
	size_t len = 0;
	if (oid_kind(o, &kind, fmt, sizeof(fmt)) != 0)
		return quiet ? 0 : -1;
	char *v = read_value(o, &len);
	if (v == NULL) {
		if (!quiet)
			dprintf(2, "sysctl: %s: %s\n", name, strerror(errno));
		return quiet ? 0 : -1;
	}
	if (!value_only)
		printf("%s: ", name);
	print_value(kind, fmt, v, len);
	printf("\n");
	return 0;
}

// Every leaf under o (o itself when it is one).
static int show_tree(const struct oid *o, const char *name)
{
	unsigned kind;
	char fmt[64];
	if (o->len > 0 && oid_kind(o, &kind, fmt, sizeof(fmt)) == 0 &&
	    (kind & CTLTYPE) != CTLTYPE_NODE)
		return show(o, name, 0);
	struct oid cur = *o, next;
	int shown = 0;
	while (oid_next(&cur, &next) == 0) {
		if (next.len < o->len || memcmp(next.mib, o->mib, o->len * sizeof(int)) != 0)
			break;
		char leaf[256];
		// -a leaves out the "sysctl" node's own calls (name, next, ...),
		// which answer only when asked with a name after them.
		if ((o->len > 0 || next.mib[0] != 0) && oid_name(&next, leaf, sizeof(leaf)) == 0)
			show(&next, leaf, 1);
		shown = 1;
		cur = next;
	}
	if (!shown && o->len > 0) {
		// A node answered by its handler alone (net.routetable: the
		// routing dumps ifconfig and netstat -r read) has no named values.
		dprintf(2, "sysctl: %s: a node with no named values below it (its handler answers "
			   "longer numeric names only%s)\n", name,
			strcmp(name, "net.routetable") == 0 ? "; netstat -r and ifconfig read it" : "");
		return -1;
	}
	return 0;
}

static int set(const struct oid *o, const char *name, const char *text)
{
	unsigned kind;
	char fmt[64];
	if (oid_kind(o, &kind, fmt, sizeof(fmt)) != 0) {
		dprintf(2, "sysctl: %s: %s\n", name, strerror(errno));
		return -1;
	}
	int type = (int)(kind & CTLTYPE);
	union {
		int i;
		long long q;
	} num;
	const void *newp = text;
	size_t newlen = strlen(text);
	if (type != CTLTYPE_STRING) {
		char *end;
		if (type == CTLTYPE_NODE || type == CTLTYPE_OPAQUE) {
			dprintf(2, "sysctl: %s: cannot be set from text\n", name);
			return -1;
		}
		long long v = type == CTLTYPE_QUAD ? (long long)strtol(text, &end, 0)
			      : (type == CTLTYPE_INT || type == CTLTYPE_LONG)
				      ? (long long)strtol(text, &end, 0)
				      : (long long)strtoul(text, &end, 0);
		if (*text == '\0' || *end != '\0') {
			dprintf(2, "sysctl: %s: '%s' is not a number\n", name, text);
			return -1;
		}
		if (type == CTLTYPE_QUAD)
			num.q = v;
		else
			num.i = (int)v;
		newp = &num;
		newlen = type == CTLTYPE_QUAD ? 8 : 4;
	}
	size_t oldlen = 0;
	char *old = read_value(o, &oldlen);
	if (sysctl(o->mib, (u_int)o->len, NULL, NULL, newp, newlen) != 0) {
		dprintf(2, "sysctl: %s: %s\n", name, strerror(errno));
		return -1;
	}
	if (!value_only && old != NULL) {
		printf("%s: ", name);
		print_value(kind, fmt, old, oldlen);
		printf(" -> ");
	}
	size_t len;
	char *now = read_value(o, &len);
	if (now != NULL)
		print_value(kind, fmt, now, len);
	printf("\n");
	return 0;
}

static int one(char *arg)
{
	char *eq = strchr(arg, '=');
	if (eq != NULL)
		*eq = '\0';
	struct oid o;
	o.len = CTL_MAXNAME;
	if (sysctlnametomib(arg, o.mib, &o.len) != 0) {
		dprintf(2, "sysctl: unknown oid '%s'\n", arg);
		return -1;
	}
	return eq != NULL ? set(&o, arg, eq + 1) : show_tree(&o, arg);
}

int main(int argc, char **argv)
{
	int i = 1, rc = 0;
	if (i < argc && strcmp(argv[i], "-n") == 0) {
		value_only = 1;
		i++;
	}
	// An option it does not know is said as one, not looked up as a name.
	for (int k = i; k < argc; k++)
		if (argv[k][0] == '-' && strcmp(argv[k], "-a") != 0) {
			dprintf(2, "sysctl: unknown option %s\n", argv[k]);
			dprintf(2, "usage: sysctl [-n] -a | name[=value] ...\n");
			return 1;
		}
	if (i < argc && strcmp(argv[i], "-a") == 0) {
		struct oid top = {{0}, 0};
		rc = show_tree(&top, "");
	} else if (i == argc) {
		dprintf(2, "usage: sysctl [-n] -a | name[=value] ...\n");
		return 1;
	}
	for (; i < argc; i++)
		if (strcmp(argv[i], "-a") != 0)
			rc |= one(argv[i]);
	fflush(stdout);
	return rc != 0;
}
