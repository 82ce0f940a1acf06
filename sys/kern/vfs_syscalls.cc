// File-status conversions: the current record into the old and nstat
// forms. The path-based status calls arrive with the file-system calls.

#include "sys/stat.h"
#include "sys/systm.h"

extern "C" void cvtstat(struct stat *st, struct ostat *ost)
{
	bzero(ost, sizeof(*ost));
	ost->st_dev = (uint16_t)st->st_dev;
	ost->st_ino = st->st_ino;
	ost->st_mode = st->st_mode;
	ost->st_nlink = st->st_nlink;
	ost->st_uid = (uint16_t)st->st_uid;
	ost->st_gid = (uint16_t)st->st_gid;
	ost->st_rdev = (uint16_t)st->st_rdev;
	if (st->st_size < (int64_t)1 << 32)
		ost->st_size = (int32_t)st->st_size;
	else
		ost->st_size = -2;
	ost->st_atimespec.tv_sec = st->st_atimespec.tv_sec;
	ost->st_mtimespec.tv_sec = st->st_mtimespec.tv_sec;
	ost->st_ctimespec.tv_sec = st->st_ctimespec.tv_sec;
	ost->st_blksize = (int32_t)st->st_blksize;
	ost->st_blocks = (int32_t)st->st_blocks;
	ost->st_flags = st->st_flags;
	ost->st_gen = st->st_gen;
}

extern "C" void cvtnstat(struct stat *sb, struct nstat *nsb)
{
	bzero(nsb, sizeof(*nsb));
	nsb->st_dev = sb->st_dev;
	nsb->st_ino = sb->st_ino;
	nsb->st_mode = sb->st_mode;
	nsb->st_nlink = sb->st_nlink;
	nsb->st_uid = sb->st_uid;
	nsb->st_gid = sb->st_gid;
	nsb->st_rdev = sb->st_rdev;
	nsb->st_atimespec = sb->st_atimespec;
	nsb->st_mtimespec = sb->st_mtimespec;
	nsb->st_ctimespec = sb->st_ctimespec;
	nsb->st_size = sb->st_size;
	nsb->st_blocks = sb->st_blocks;
	nsb->st_blksize = sb->st_blksize;
	nsb->st_flags = sb->st_flags;
	nsb->st_gen = sb->st_gen;
	nsb->st_birthtimespec = sb->st_birthtimespec;
}
