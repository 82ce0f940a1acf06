// The command lines of fsck, newfs and mdconfig, read apart from the
// programs so the host tests can run them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// fsck [-p|-n|-y] [-f] [-m DIR] DEVICE
struct fsck_opts {
	int preen;          // -p: a clean volume is passed over unless -f
	int check_only;     // -n: report, change nothing
	int force;          // -f: check a clean volume too
	const char *mp;     // -m: where the volume is mounted for repairs
	const char *dev;
};

// newfs [-U|-n] [-b BSIZE] [-f FSIZE] [-i BYTES_PER_INODE] [-s SECTORS] DEVICE
struct newfs_opts {
	int soft_updates;   // -U (the default) / -n: without soft updates
	uint32_t bsize, fsize, density;
	int64_t sectors;    // 0: the device's size
	const char *dev;
};

// mdconfig -a -t malloc|swap -s SIZE[k|m|g] [-u UNIT] | -d -u UNIT | -l
struct mdconfig_opts {
	char action;        // 'a', 'd' or 'l'
	int type;           // 0 malloc, 3 swap
	int64_t bytes;
	int unit;           // -1: the kernel's pick
};

// 0, or -1 with a message in err for usage.
int fsck_parse(int argc, char **argv, struct fsck_opts *o, char *err, int errlen);
int newfs_parse(int argc, char **argv, struct newfs_opts *o, char *err, int errlen);
int mdconfig_parse(int argc, char **argv, struct mdconfig_opts *o, char *err, int errlen);

// "64m", "512k", "1g", "4096" (bytes; a unit of "s" counts sectors); -1
// when not a size.
int64_t tool_size(const char *s);

#ifdef __cplusplus
}
#endif
