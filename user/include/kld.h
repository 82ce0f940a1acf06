// The kernel linker's calls and its 2068-byte file status record.
#pragma once

#include <sys/types.h>

struct kld_file_stat {
	int version;
	char name[1024];
	int refs;
	int id;
	caddr_t address;
	size_t size;
	char pathname[1024];
};
_Static_assert(sizeof(struct kld_file_stat) == 2068, "kld_file_stat layout");

int kldload(const char *file);
int kldunload(int fileid);
int kldfind(const char *file);
int kldnext(int fileid);
int kldstat(int fileid, struct kld_file_stat *stat);
