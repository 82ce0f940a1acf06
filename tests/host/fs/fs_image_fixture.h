#pragma once
// File systems over image files, for host tests: the image is the medium
// of a disk node /dev/md0 on a testfs root; block reads (bread and its
// kin) come straight from the image, and the "GEOM" a file system opens
// on the node hands the device's buffers to the same image. A mount goes
// through the type's own mount operation with an option list, on /mnt,
// and namei reaches its files. Every buffer read must be released again:
// the fixture counts them.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "namei_fixture.h"

#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/mount.h"
#include "sys/uio.h"
#include "fs/devfs/devfs_int.h"

namespace fsimg {

// The medium and what happened to it.
struct Image {
	std::vector<unsigned char> bytes;
	long live_buffers = 0;         // read and not yet released
	long reads = 0;                // device reads
	std::vector<int64_t> offsets;  // byte offset of each device read
	int64_t fail_offset = -1;      // a device read covering it fails with EIO
	// Device writes: each one's byte offset and length, in order; a write
	// covering fail_write_offset fails with EIO and changes nothing.
	std::vector<std::pair<int64_t, long>> writes;
	int64_t fail_write_offset = -1;
	bool absorb_writes_past_end = false;  // such writes succeed and change nothing
	int opens = 0, closes = 0;     // consumer opens and closes
	int open_error = 0;            // the consumer open's result
	std::string opened_as;         // the file-system name given to the open
	int opened_for_write = -1;
	// A cache of buffers in place of reads and writes straight to the
	// medium: a buffer stays on its vnode's lists once read, a delayed
	// write stays there dirty until something writes it, and a write runs
	// the soft-update start and completion hooks around the medium's.
	bool delayed = false;
	// Each write's bytes as the medium received them, in order.
	bool record = false;
	std::vector<std::pair<int64_t, std::vector<unsigned char>>> log;
};
Image &image();

// The delayed-write cache's buffers waiting to be written, and one
// buffer's write (as an asynchronous write would make it: the hooks, the
// medium, the release); the write's error.
std::vector<struct buf *> dirty_buffers();
int write_dirty(struct buf *bp);
// The same write in two halves, for one still in flight while others
// complete: the start hook and the medium, then the completion hook and
// the release (the buffer stays held in between).
void start_write(struct buf *bp);
int finish_write(struct buf *bp);
// Whether bp is still a dirty buffer of the cache (a write of another
// may have thrown it away or cleaned it).
bool dirty_buffers_hold(struct buf *bp);
// Buffers the cache holds (clean or dirty).
size_t cached_buffers();
std::string describe_cache();

// Reads a whole file (empty when absent).
std::vector<unsigned char> read_file(const std::string &path);

// Where the images made at test time lie (FS_IMAGE_DIR), or empty.
std::string image_dir();

struct FsImageFixture : NameiFixture {
	testfs::node *devdir = nullptr;
	testfs::node *devnode = nullptr;
	testfs::node *mntnode = nullptr;
	struct cdevsw disksw{};
	// The disk node in its devfs block, so that it has a device number.
	struct cdev_priv diskpriv{};
	struct cdev &diskdev = diskpriv.cdp_c;
	struct mount *mp = nullptr;      // the mount, once made
	std::string console;

	void SetUp() override;
	void TearDown() override;

	// Mounts the image with the given options (name, value; value null for
	// a flag; "from" is /dev/md0 unless given, and absent when given
	// without a value) and mount flags; returns the mount operation's result.
	int mount(const char *type,
		  const std::vector<std::pair<std::string, const char *>> &opts,
		  int flags = MF_RDONLY);
	int unmount(int flags = 0);

	// Looks path up (follows links); the result is referenced and unlocked.
	int lookup(const std::string &path, struct vnode **vpp, bool follow = true);

	// Loads an image made at test time; false when it was not made.
	bool load(const std::string &name);
	// Looks every path of an oracle file up below /mnt and lists it as the
	// oracle does; target gives a link's target (none: the oracle's).
	void compare_with_oracle(const std::string &oracle_file, bool times = true,
				 std::string (*target)(struct vnode *) = nullptr);
};

// One line of `xorriso -indev IMG -find / -exec lsdl --` for a vnode
// found at path (directories have size 0 there, as in that listing).
std::string lsdl(struct vnode *vp, const std::string &path, const std::string &target = "");

// The line without its time stamp (for images whose times the listing
// tool does not read as written).
std::string without_time(const std::string &line);

// The oracle's lines: path -> line.
std::map<std::string, std::string> read_oracle(const std::string &file);
// The path quoted in an oracle line.
std::string oracle_path(const std::string &line);

} // namespace fsimg
