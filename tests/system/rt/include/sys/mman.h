// Memory mapping: the kernel's flags and the calls.
#pragma once

#include <sys/types.h>
#include "sys/mman.h"

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);
int munmap(void *addr, size_t len);
int mprotect(void *addr, size_t len, int prot);
int minherit(void *addr, size_t len, int inherit);
int msync(void *addr, size_t len, int flags);
int madvise(void *addr, size_t len, int advice);
int mincore(const void *addr, size_t len, char *vec);
int mlock(const void *addr, size_t len);
int munlock(const void *addr, size_t len);
int mlockall(int how);
int munlockall(void);
// The break, the old mapping call and the old small calls.
int obreak(void *nsize);
void *ommap(void *addr, int len, int prot, int flags, int fd, long off);
int ogetpagesize(void);
int omsync(void *addr, size_t len, int flags);
int sbrk(int incr);
int sstk(int incr);
int ovadvise(int advice);
