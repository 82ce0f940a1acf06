// The /dev listing from user space: getdirentries over devfs shows the
// nodes the kernel made, each entry well formed, with the node types stat
// reports; the root directory lists through cd9660 the same way.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "t.h"

// Entries beyond this many are dropped without a failure, so a name missing from a larger
// directory may only have been cut off.
#define MAXNAMES 64

// names[i] and types[i] describe the same entry, for i below n. Names are cut to 63 bytes, which
// leaves room for the NUL.
struct listing {
	int n;
	char names[MAXNAMES][64];
	uint8_t types[MAXNAMES];
};

// Reads a whole directory in small calls; every entry is checked.
static void list_dir(const char *path, struct listing *l, u_int chunk)
{
	// Zeroing supplies the NUL after each copied name, and leaves an empty listing if the open
	// fails.
	memset(l, 0, sizeof(*l));
	int fd = open(path, O_RDONLY);
	CHECKF(fd >= 0, "open %s: %s", path, strerror(errno));
	if (fd < 0)
		return;
	// chunk must not exceed this buffer's size, as it is passed on as the length to fill.
	static char buf[4096];
	// Starting at -1 lets a first base of 0 pass the check that each call's base is greater than
	// the one before.
	long base = -1, last_base = -1;
	int n;
	while ((n = getdirentries(fd, buf, chunk, &base)) > 0) {
		CHECKF(base > last_base, "base %ld after %ld", base, last_base);
		last_base = base;
		for (int off = 0; off < n;) {
			struct dirent *d = (struct dirent *)(buf + off);
			// The fixed part of an entry is 8 bytes. Testing d_reclen against 8 first keeps
			// d_reclen - 8 from going negative, and stops a zero length from looping forever. The
			// name "md0" needs 8 + 3 + 1 = 12 bytes, already a multiple of 4.
			if (d->d_reclen < 8 || off + d->d_reclen > n || (d->d_reclen & 3) != 0 ||
			    d->d_namlen > d->d_reclen - 8 || d->d_name[d->d_namlen] != 0) {
				t_fail(__FILE__, __LINE__, "%s: bad entry at %d: reclen %u namlen %u",
				       path, off, d->d_reclen, d->d_namlen);
				close(fd);
				return;
			}
			// File number 0 marks an unused entry: it is not recorded, but its length is still
			// stepped over below.
			if (d->d_fileno != 0 && l->n < MAXNAMES) {
				memcpy(l->names[l->n], d->d_name,
				       d->d_namlen < 63 ? d->d_namlen : 63);
				l->types[l->n++] = d->d_type;
			}
			off += d->d_reclen;
		}
	}
	// The loop ends on 0 at the end of the directory or on -1 for an error; only 0 passes.
	CHECKF(n == 0, "getdirentries %s: %s", path, strerror(errno));
	close(fd);
}

// The index returned also selects the entry's type, so callers must rule out -1 before using it.
static int find(const struct listing *l, const char *name)
{
	for (int i = 0; i < l->n; i++)
		if (strcmp(l->names[i], name) == 0)
			return i;
	return -1;
}

// Joins the names for failure messages. out must start as an empty string for strlcat, which cuts
// a long list to fit len.
static void show(const struct listing *l, char *out, size_t len)
{
	out[0] = 0;
	for (int i = 0; i < l->n; i++) {
		strlcat(out, l->names[i], len);
		strlcat(out, " ", len);
	}
}

static void case_dev_listing(void)
{
	// The same entries are expected at both sizes, so one lost or repeated between calls shows up.
	static const u_int chunks[] = {4096, 512};
	for (int c = 0; c < T_COUNT(chunks); c++) {
		struct listing l;
		list_dir("/dev", &l, chunks[c]);
		char all[1024];
		show(&l, all, sizeof(all));
		static const struct {
			const char *name;
			uint8_t type;
		} want[] = {
		    {".", DT_DIR},        {"..", DT_DIR},    {"console", DT_CHR},
		    {"md0", DT_CHR},      {"mdctl", DT_CHR}, {"ttyd0", DT_CHR},
		};
		for (int i = 0; i < T_COUNT(want); i++) {
			int k = find(&l, want[i].name);
			CHECKF(k >= 0, "/dev has no %s (reading %u bytes a call): %s",
			       want[i].name, chunks[c], all);
			if (k >= 0)
				CHECKF(l.types[k] == want[i].type, "/dev/%s type %u", want[i].name,
				       l.types[k]);
		}
		// Each name once.
		for (int i = 0; i < l.n; i++)
			for (int j = i + 1; j < l.n; j++)
				CHECKF(strcmp(l.names[i], l.names[j]) != 0, "%s listed twice",
				       l.names[i]);
	}
}

static void case_node_types(void)
{
	static const struct {
		const char *path;
		unsigned type;
	} rows[] = {
	    {"/dev", S_IFDIR},
	    {"/dev/console", S_IFCHR},
	    {"/dev/md0", S_IFCHR},
	    {"/dev/mdctl", S_IFCHR},
	    {"/dev/ttyd0", S_IFCHR},
	};
	dev_t seen[T_COUNT(rows)];
	for (int i = 0; i < T_COUNT(rows); i++) {
		struct stat sb;
		// If stat fails, the message then prints mode 0 and not leftover stack bytes.
		memset(&sb, 0, sizeof(sb));
		int rc = stat(rows[i].path, &sb);
		CHECKF(rc == 0 && (sb.st_mode & S_IFMT) == rows[i].type,
		       "%s: %d %s mode 0%o", rows[i].path, rc, strerror(errno), sb.st_mode);
		// Row 0 is the /dev directory, not a device node, so comparisons start at row 1: row 3 is
		// checked against rows 1 and 2.
		seen[i] = sb.st_rdev;
		// Device numbers tell the nodes apart.
		for (int j = 1; j < i; j++)
			CHECKF(seen[j] != seen[i], "%s and %s share device %u", rows[j].path,
			       rows[i].path, sb.st_rdev);
	}
	// fstat of an open node agrees.
	int fd = open("/dev/mdctl", O_RDONLY);
	CHECK(fd >= 0);
	struct stat a, b;
	// One lookup goes through the open descriptor and the other through the path; both must name
	// the same device.
	CHECK_OK(fstat(fd, &a));
	CHECK_OK(stat("/dev/mdctl", &b));
	CHECK(S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev);
	close(fd);
	CHECK_ERR(stat("/dev/nonexistent", &a), ENOENT);
}

static void case_root_listing(void)
{
	struct listing l;
	list_dir("/", &l, 1024);
	char all[1024];
	show(&l, all, sizeof(all));
	static const char *const want[] = {".", "..", "bin", "dev", "sbin"};
	for (int i = 0; i < T_COUNT(want); i++)
		CHECKF(find(&l, want[i]) >= 0, "/ has no %s: %s", want[i], all);
	// The listing of /bin/t holds this program.
	list_dir("/bin/t", &l, 1024);
	// list_dir cleared the root's entries, and show starts the text afresh, so nothing of "/"
	// remains here.
	show(&l, all, sizeof(all));
	CHECKF(find(&l, "devlist") >= 0, "/bin/t: %s", all);
}

static void case_errors(void)
{
	char buf[512];
	int fd = open("/sbin/init", O_RDONLY);
	T_REQUIRE(fd >= 0);
	// A regular file and a pipe are open descriptors but not directories, hence EINVAL; 99 is not
	// open, hence EBADF.
	CHECK_ERR(getdirentries(fd, buf, sizeof(buf), NULL), EINVAL);
	close(fd);
	CHECK_ERR(getdirentries(99, buf, sizeof(buf), NULL), EBADF);
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	CHECK_ERR(getdirentries(p[0], buf, sizeof(buf), NULL), EINVAL);
	// The end of a directory reads as 0 bytes, again and again.
	fd = open("/dev", O_RDONLY);
	T_REQUIRE(fd >= 0);
	// An error would end this loop as well; the check after it accepts only 0.
	while (getdents(fd, buf, sizeof(buf)) > 0)
		;
	CHECK_EQ(getdents(fd, buf, sizeof(buf)), 0);
	close(fd);
}

static const struct t_case cases[] = {
    {"dev_listing", case_dev_listing},
    {"node_types", case_node_types},
    {"root_listing", case_root_listing},
    {"errors", case_errors},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
