// Reads through cd9660 from user space, compared with digests the build
// made from the same files: a multi-block file in several read sizes,
// positioned reads across block edges, odd and empty sizes, a Rock Ridge
// long name, a symbolic link, and the image's owners and modes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crc32.h"
#include "digests.h"
#include "t.h"

struct file_row {
	const char *path;
	size_t size;
	uint32_t crc;
};

static const struct file_row files[] = {
    {"/data/big", BIG_SIZE, BIG_CRC},
    {"/data/odd", ODD_SIZE, ODD_CRC},
    {"/data/empty", EMPTY_SIZE, EMPTY_CRC},
    {"/data/" LONGNAME, LONGNAME_SIZE, LONGNAME_CRC},
    {"/lnk/big", BIG_SIZE, BIG_CRC},
    {"/img/disk.img", DISK_IMG_SIZE, DISK_IMG_CRC},
};

static void case_whole_files(void)
{
	// Read sizes below, at and above the block, and an odd one.
	static const size_t chunks[] = {65536, 2048, 1000, 7};
	for (int i = 0; i < T_COUNT(files); i++) {
		for (int c = 0; c < T_COUNT(chunks); c++) {
			if (chunks[c] < 1000 && files[i].size > 20000)
				continue; // byte-sized reads of big files only slow the run
			int fd = open(files[i].path, O_RDONLY);
			CHECKF(fd >= 0, "open %s: %s", files[i].path, strerror(errno));
			if (fd < 0)
				break;
			uint32_t crc;
			size_t total;
			int rc = crc32_fd(fd, chunks[c], &crc, &total);
			CHECKF(rc == 0 && total == files[i].size && crc == files[i].crc,
			       "%s in %u-byte reads: %d, %u bytes crc %08x, want %u bytes %08x",
			       files[i].path, (unsigned)chunks[c], rc, (unsigned)total, crc,
			       (unsigned)files[i].size, files[i].crc);
			struct stat sb;
			CHECK_OK(fstat(fd, &sb));
			CHECKF(sb.st_size == (off_t)files[i].size, "%s: st_size %lld",
			       files[i].path, sb.st_size);
			close(fd);
		}
	}
}

// Positioned reads agree with the sequential read, wherever they start.
static void case_positioned(void)
{
	static unsigned char whole[BIG_SIZE];
	int fd = open("/data/big", O_RDONLY);
	T_REQUIRE(fd >= 0);
	size_t have = 0;
	ssize_t n;
	while ((n = read(fd, whole + have, sizeof(whole) - have)) > 0)
		have += (size_t)n;
	T_REQUIRE(have == BIG_SIZE);
	CHECK_EQ(crc32_update(0, whole, have), BIG_CRC);
	static const struct {
		off_t off;
		size_t len;
		ssize_t want;
	} rows[] = {
	    {0, 1, 1},
	    {2047, 2, 2},               // across the first block edge
	    {2048 * 37 - 5, 4096, 4096},
	    {65535, 70000, 70000},      // across 64 KiB
	    {BIG_SIZE - 3, 100, 3},     // the tail
	    {BIG_SIZE, 10, 0},          // at the end
	    {BIG_SIZE + 5000, 10, 0},   // past it
	};
	static unsigned char buf[70000];
	for (int i = 0; i < T_COUNT(rows); i++) {
		memset(buf, 0xee, sizeof(buf));
		ssize_t got = pread(fd, buf, rows[i].len, rows[i].off);
		CHECKF(got == rows[i].want, "pread %u at %lld: %d, want %d", (unsigned)rows[i].len,
		       rows[i].off, (int)got, (int)rows[i].want);
		if (got > 0)
			CHECKF(memcmp(buf, whole + rows[i].off, (size_t)got) == 0,
			       "pread at %lld: other bytes than the sequential read", rows[i].off);
	}
	CHECK_ERR(pread(fd, buf, 10, -1), EINVAL);
	close(fd);
}

static void case_names_and_links(void)
{
	struct stat sb;
	CHECK_OK(stat("/data/" LONGNAME, &sb));
	CHECK_EQ(strlen(LONGNAME), 200);
	// One byte off is another name.
	char other[sizeof("/data/" LONGNAME)];
	strcpy(other, "/data/" LONGNAME);
	other[sizeof(other) - 2] = '_';
	CHECK_ERR(stat(other, &sb), ENOENT);
	// Names are case-sensitive under Rock Ridge.
	CHECK_ERR(stat("/DATA/ODD", &sb), ENOENT);
	char target[64];
	memset(target, 0, sizeof(target));
	CHECK_EQ(readlink("/lnk/big", target, sizeof(target)), 9);
	CHECK_STREQ(target, "/data/big");
	struct stat l;
	CHECK_OK(lstat("/lnk/big", &l));
	CHECK(S_ISLNK(l.st_mode));
	CHECK_EQ(l.st_size, 9);
}

// Owners and modes as the image recorded them.
static void case_attributes(void)
{
	static const struct {
		const char *path;
		unsigned mode;
		uid_t uid;
		gid_t gid;
	} rows[] = {
	    {"/sbin/init", S_IFREG | 0555, 0, 0},
	    {"/data/big", S_IFREG | 0444, 0, 0},
	    {"/data/secret", S_IFREG | 0600, 0, 0},
	    {"/data/private", S_IFDIR | 0700, 0, 0},
	    {"/data/owned", S_IFREG | 0640, 1001, 20},
	    {"/bin", S_IFDIR | 0755, 0, 0},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		struct stat sb;
		memset(&sb, 0, sizeof(sb));
		int rc = stat(rows[i].path, &sb);
		CHECKF(rc == 0 && sb.st_mode == rows[i].mode && sb.st_uid == rows[i].uid &&
			   sb.st_gid == rows[i].gid,
		       "%s: %d mode 0%o uid %u gid %u, want 0%o %u %u", rows[i].path, rc,
		       sb.st_mode, sb.st_uid, sb.st_gid, rows[i].mode, rows[i].uid,
		       rows[i].gid);
	}
	struct stat a, b;
	CHECK_OK(stat("/data/big", &a));
	CHECK_OK(stat("/data/odd", &b));
	CHECK(a.st_dev == b.st_dev && a.st_ino != b.st_ino);
	CHECK(a.st_nlink >= 1);
}

static const struct t_case cases[] = {
    {"whole_files", case_whole_files},
    {"positioned", case_positioned},
    {"names_and_links", case_names_and_links},
    {"attributes", case_attributes},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
