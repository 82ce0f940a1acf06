// Directory entries as the file systems deliver them.
#pragma once

#include <sys/types.h>

// Entries lie back to back in the buffer getdirentries fills, so readdir advances by d_reclen, not
// by the size of this struct, and skips entries whose d_fileno is 0.
struct dirent {
	uint32_t d_fileno;
	uint16_t d_reclen;
	uint8_t d_type;
	uint8_t d_namlen;
	char d_name[256];
};

#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12

int getdirentries(int fd, char *buf, u_int count, long *basep);
int getdents(int fd, char *buf, u_int count);

// Directory streams (dirent.c).
typedef struct rt_dir DIR;
DIR *opendir(const char *path);
struct dirent *readdir(DIR *d);
int closedir(DIR *d);
int dirfd(DIR *d);
