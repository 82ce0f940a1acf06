#pragma once
// fcntl commands, the lock description record and the advisory-lock
// request words.

#include "sys/types.h"

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_GETOWN 5
#define F_SETOWN 6
#define F_GETLK 7
#define F_SETLK 8
#define F_SETLKW 9

#define FD_CLOEXEC 1

// Lock types.
#define F_RDLCK 1
#define F_UNLCK 2
#define F_WRLCK 3

// VOP_ADVLOCK flags.
#define F_WAIT 0x010
#define F_FLOCK 0x020
#define F_POSIX 0x040

// flock operations.
#define LOCK_SH 0x01
#define LOCK_EX 0x02
#define LOCK_NB 0x04
#define LOCK_UN 0x08

#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif

struct flock {
	off_t l_start;
	off_t l_len;     // 0: to the end of file; negative: the bytes before start
	pid_t l_pid;     // F_GETLK's answer
	short l_type;    // F_RDLCK, F_UNLCK, F_WRLCK
	short l_whence;  // SEEK_*
};
static_assert(sizeof(struct flock) == 24);
static_assert(offsetof(struct flock, l_pid) == 16);
static_assert(offsetof(struct flock, l_type) == 20);
static_assert(offsetof(struct flock, l_whence) == 22);

#define O_ACCMODE 0x0003
#define OFF_MAX ((off_t)0x7fffffffffffffffLL)
#define OFF_MIN (-OFF_MAX - 1)

// fpathconf names used by the descriptor layer.
#undef _PC_PIPE_BUF
#define _PC_PIPE_BUF 6
#undef _PC_ASYNC_IO
#define _PC_ASYNC_IO 53
#undef PIPE_BUF
#define PIPE_BUF 512
