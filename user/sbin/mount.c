// mount: with no operand lists the mounts (getfsstat(2)); else
// mount -t type [-rufw] [-o opt[=value],...] [from] path mounts through
// nmount(2) ("fstype", "fspath", "from" and the -o pairs); with -u the
// type and the device default to the mount's own. The flag words of -o
// (ro, rw, noexec, ...) go as nmount flags, the others as options; ro and
// rw go as options as well ("ro", "noro").
// msdosfs gets long names and the mount point's owner, group and modes
// unless the options say otherwise.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>

#define MAXOPT 24

int nmount(struct iovec *iov, unsigned n, int flags);

// The mount flags a listing names and -o sets, in the kernel's order.
static const struct {
	unsigned flag;
	const char *name;   // listing
	const char *opt;    // -o word, NULL when -o cannot set it
} flag_names[] = {
    {0x00000001, "read-only", "ro"},        {0x00000002, "synchronous", "sync"},
    {0x00000004, "noexec", "noexec"},       {0x00000008, "nosuid", "nosuid"},
    {0x00000020, "union", "union"},         {0x00000040, "asynchronous", "async"},
    {0x00000100, "NFS exported", NULL},     {0x00001000, "local", NULL},
    {0x00004000, "root", NULL},             {0x00008000, "user mount", NULL},
    {0x00100000, "suiddir", "suiddir"},     {0x00200000, "soft-updates", NULL},
    {0x00400000, "nosymfollow", "nosymfollow"}, {0x01000000, "snapshot", NULL},
    {0x04000000, "multilabel", "multilabel"}, {0x10000000, "noatime", "noatime"},
    {0x40000000, "noclusterr", "noclusterr"}, {0x80000000u, "noclusterw", "noclusterw"},
};
#define MNT_RDONLY 0x00000001
#define MNT_UPDATE 0x00010000
#define MNT_FORCE 0x00080000

static struct iovec iov[2 * (MAXOPT + 3)];
static unsigned niov;

static int add(const char *name, const char *value)
{
	if (niov + 2 > sizeof(iov) / sizeof(iov[0])) {
		dprintf(2, "mount: too many options\n");
		return -1;
	}
	iov[niov].iov_base = (void *)name;
	iov[niov++].iov_len = strlen(name) + 1;
	iov[niov].iov_base = (void *)value;
	iov[niov++].iov_len = strlen(value) + 1;
	return 0;
}

static const char *option(const char *name)
{
	for (unsigned i = 0; i < niov; i += 2)
		if (strcmp(iov[i].iov_base, name) == 0)
			return iov[i + 1].iov_base;
	return NULL;
}

// "a=b,c,d": each pair as an option ("c" alone has an empty value); the
// flag words into *flags. "longnames"/"shortnames" are the kernel's
// "longname"/"shortname".
static int add_options(char *list, int *flags)
{
	for (char *opt = list; opt != NULL && *opt != '\0';) {
		char *comma = strchr(opt, ',');
		if (comma != NULL)
			*comma = '\0';
		char *eq = strchr(opt, '=');
		if (eq != NULL)
			*eq = '\0';
		int is_flag = 0;
		for (unsigned i = 0; eq == NULL && i < sizeof(flag_names) / sizeof(flag_names[0]); i++)
			if (flag_names[i].opt != NULL && strcmp(opt, flag_names[i].opt) == 0)
				*flags |= (int)flag_names[i].flag, is_flag = 1;
		// ro and rw go as options too: an update merges the mount's
		// old options in, and only "noro" takes an old "ro" out.
		if (eq == NULL && strcmp(opt, "ro") == 0)
			is_flag = 0;
		if (eq == NULL && strcmp(opt, "rw") == 0)
			*flags &= ~MNT_RDONLY, opt = "noro";
		if (strcmp(opt, "longnames") == 0)
			opt = "longname";
		else if (strcmp(opt, "shortnames") == 0)
			opt = "shortname";
		if (!is_flag && add(opt, eq != NULL ? eq + 1 : "") != 0)
			return -1;
		opt = comma != NULL ? comma + 1 : NULL;
	}
	return 0;
}

// msdosfs as users expect it: long names (win95) unless -o nowin95 or
// shortname, and files owned and moded as the mount point unless -o says.
static int msdosfs_defaults(const char *path)
{
	static char uid[16], gid[16], mask[16];
	struct stat st;
	if (stat(path, &st) != 0) {
		dprintf(2, "mount: %s: %s\n", path, strerror(errno));
		return -1;
	}
	if (option("nowin95") == NULL && option("shortname") == NULL && option("win95") == NULL &&
	    add("win95", "") != 0)
		return -1;
	snprintf(uid, sizeof(uid), "%u", (unsigned)st.st_uid);
	snprintf(gid, sizeof(gid), "%u", (unsigned)st.st_gid);
	snprintf(mask, sizeof(mask), "%u", (unsigned)(st.st_mode & 0777));
	if ((option("uid") == NULL && add("uid", uid) != 0) ||
	    (option("gid") == NULL && add("gid", gid) != 0))
		return -1;
	const char *m = option("mask");
	if (m == NULL && add("mask", mask) != 0)
		return -1;
	// Directories follow the file mask unless given their own.
	if (option("dirmask") == NULL && add("dirmask", m != NULL ? m : mask) != 0)
		return -1;
	return 0;
}

static int list(void)
{
	int n = getfsstat(NULL, 0, MNT_NOWAIT);
	if (n < 0) {
		dprintf(2, "mount: getfsstat: %s\n", strerror(errno));
		return 1;
	}
	struct statfs *fs = malloc(sizeof(*fs) * (size_t)(n + 4));
	if (fs == NULL) {
		dprintf(2, "mount: out of memory\n");
		return 1;
	}
	n = getfsstat(fs, (long)(sizeof(*fs) * (size_t)(n + 4)), MNT_NOWAIT);
	if (n < 0) {
		dprintf(2, "mount: getfsstat: %s\n", strerror(errno));
		return 1;
	}
	for (int i = 0; i < n; i++) {
		printf("%s on %s (%s", fs[i].f_mntfromname, fs[i].f_mntonname, fs[i].f_fstypename);
		for (unsigned j = 0; j < sizeof(flag_names) / sizeof(flag_names[0]); j++)
			if (fs[i].f_flags & flag_names[j].flag)
				printf(", %s", flag_names[j].name);
		printf(")\n");
	}
	return 0;
}

static int usage(void)
{
	dprintf(2, "usage: mount                      list the mounts\n"
		   "       mount -t type [-rfuw] [-o option[=value],...] [from] path\n"
		   "       mount -u [-rfw] [-o option[=value],...] path\n"
		   "  -r  read-only (-o ro)         -w  read-write (-o rw)\n"
		   "  -u  change a mount's flags    -f  force (with -u: read-write on an\n"
		   "                                    unclean volume)\n"
		   "  -o  flags ro rw sync async noexec nosuid noatime nosymfollow suiddir\n"
		   "      union multilabel noclusterr noclusterw; other words go to the file\n"
		   "      system as options, e.g. ufs: snapshot; msdosfs: longname shortname\n"
		   "      win95 nowin95 uid=N gid=N mask=M dirmask=M (msdosfs defaults: win95\n"
		   "      and the mount point's owner, group and mode)\n");
	return 1;
}

int main(int argc, char **argv)
{
	const char *type = NULL;
	int flags = 0, i = 1;
	for (; i < argc && argv[i][0] == '-'; i++) {
		if (strcmp(argv[i], "-t") == 0 && i + 1 < argc)
			type = argv[++i];
		else if (strcmp(argv[i], "-r") == 0) {
			flags |= MNT_RDONLY;
			if (add("ro", "") != 0)
				return 1;
		} else if (strcmp(argv[i], "-w") == 0) {
			flags &= ~MNT_RDONLY;
			if (add("noro", "") != 0)
				return 1;
		}
		else if (strcmp(argv[i], "-u") == 0)
			flags |= MNT_UPDATE;
		else if (strcmp(argv[i], "-f") == 0)
			flags |= MNT_FORCE;
		else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
			if (add_options(argv[++i], &flags) != 0)
				return 1;
		} else
			return usage();
	}
	if (i == argc && type == NULL && flags == 0 && niov == 0)
		return list();
	if (i == argc || argc - i > 2)
		return usage();
	const char *path = argv[argc - 1];
	// An update takes the type and the device from the mount itself.
	static struct statfs cur;
	if ((flags & MNT_UPDATE) && (type == NULL || argc - i == 1)) {
		if (statfs(path, &cur) != 0) {
			dprintf(2, "mount: %s: %s\n", path, strerror(errno));
			return 1;
		}
		if (type == NULL)
			type = cur.f_fstypename;
		if (argc - i == 1 && add("from", cur.f_mntfromname) != 0)
			return 1;
	}
	if (type == NULL)
		return usage();
	if (strcmp(type, "msdosfs") == 0 && msdosfs_defaults(path) != 0)
		return 1;
	if (add("fstype", type) != 0 || add("fspath", path) != 0)
		return 1;
	if (argc - i == 2 && add("from", argv[i]) != 0)
		return 1;
	if (nmount(iov, niov, flags) != 0) {
		dprintf(2, "mount: %s: %s\n", path, strerror(errno));
		return 1;
	}
	return 0;
}
