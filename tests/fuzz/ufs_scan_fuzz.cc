// fsck's reader of a volume (tests/system/ufs_scan.c, the scan of
// user/sbin/fsck) under libFuzzer. The input is laid over a small volume
// newfs makes (user/sbin/newfs_ufs.c): its bytes are xored into the
// superblock, then the group's header, the first inode block and the root
// directory's block, so an empty input is the whole volume. Any
// volume is either refused or read within the device and the scan's own
// tables, with counts that hold together.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include "../../tests/system/ufs_scan.h"
#include "../../user/sbin/newfs_ufs.h"
}

namespace {

constexpr int64_t kBytes = 1 << 20;
constexpr int kBsize = 4096, kFsize = 512;
int fd = -1;
uint8_t *base;   // the pristine volume
struct scan sc;

struct Region {
	int64_t off, len;
} regions[4];

void put(int64_t off, const void *p, size_t n)
{
	if (pwrite(fd, p, n, off) != (ssize_t)n)
		abort();
}

void setup()
{
	fd = memfd_create("ufs_scan_fuzz", 0);
	if (fd < 0 || ftruncate(fd, kBytes) != 0)
		abort();
	newfs_opts o{};
	o.soft_updates = 1, o.bsize = kBsize, o.fsize = kFsize, o.density = 4096;
	char err[160];
	if (newfs_ufs(fd, kBytes, &o, 1700000000, 9, nullptr, err, sizeof err) != 0)
		abort();
	base = static_cast<uint8_t *>(malloc(kBytes));
	if (pread(fd, base, kBytes, 0) != kBytes || ufs_scan(fd, &sc) != 0 || sc.faults != 0)
		abort();
	int64_t cg = (int64_t)sc.cblkno * kFsize, ino = (int64_t)sc.iblkno * kFsize;
	int64_t root;
	memcpy(&root, base + ino + 2 * 256 + 112, 8);
	regions[0] = {65536, 1376};
	regions[1] = {cg, 512};
	regions[2] = {ino, 1024};
	regions[3] = {root * kFsize, 512};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (fd < 0)
		setup();
	static uint8_t buf[1376];
	size_t at = 0;
	for (const Region &r : regions) {
		size_t n = size - at < (size_t)r.len ? size - at : (size_t)r.len;
		for (size_t i = 0; i < n; i++)
			buf[i] = base[r.off + (int64_t)i] ^ data[at + i];
		if (n > 0)
			put(r.off, buf, n);
		at += n;
	}
	if (ufs_scan(fd, &sc) == 0) {
		if (sc.nlost_inodes > SCAN_MAX_LIST || sc.nmiscount > SCAN_MAX_LIST ||
		    sc.nblkcount > SCAN_MAX_LIST || sc.nlost_runs > SCAN_MAX_LIST)
			abort();
		if (sc.nfrags > (uint64_t)sc.size || sc.ninodes != (uint32_t)(sc.ncg * sc.ipg))
			abort();
		unsigned kinds = 0;
		for (unsigned k : sc.fault_kinds)
			kinds += k;
		if (kinds != sc.faults || (sc.faults != 0 && sc.first_fault[0] == 0))
			abort();
		for (unsigned i = 0; i < sc.nlost_inodes; i++)
			if (sc.lost_inodes[i] >= sc.ninodes)
				abort();
	}
	for (const Region &r : regions)
		put(r.off, base + r.off, (size_t)r.len);
	return 0;
}
