/*
 * Gives each test a fresh descriptor table on the current thread's process and fills its slots
 * with files that do no real I/O. Each such file points through f_data at a FakeObj, where the
 * test presets answers and later reads what the operations recorded. System calls are then run on
 * the thread through one helper, so they take the kernel's real path down to the fake operations.
 * Teardown closes whatever is still open before it releases limits and credentials.
 */
#pragma once
// A process with a descriptor table for the descriptor tests, and file
// objects over recording fake operations.

#include <gtest/gtest.h>

#include <deque>

#include "fake_threads.h"
#include "fakes.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sx.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// What the fake operations saw and answer.
struct FakeObj {
	// One object may back several files, so closes counts files closed, not descriptors: a file
	// shared by two descriptors adds one, at its last close.
	int reads = 0, writes = 0, ioctls = 0, closes = 0;
	int move = 0;          // bytes each transfer moves
	int error = 0;         // and the error it then returns
	u_long last_com = 0;
	int ioctl_error = 0;   // answer to every ioctl
	int async_error = 0;   // answer to FIOASYNC with a non-zero value
	int last_int = -1;     // the int an FIONBIO/FIOASYNC call received
	bool out_untouched = false; // leave an out parameter as it came
	int out_nonzero = -1;  // then: 1 when it came with non-zero bytes
	bool giant = false;    // Giant was held at the last ioctl
};

namespace descrip {

inline int fake_rw(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *)
{
	auto o = static_cast<FakeObj *>(fp->f_data);
	if (uio->uio_rw == UIO_READ)
		o->reads++;
	else
		o->writes++;
	// Never moves more than was asked, so uio_resid cannot go negative: with move 10, a request
	// for 64 leaves 54 and a request for 4 leaves 0. The buffer itself is not touched.
	int n = o->move < uio->uio_resid ? o->move : uio->uio_resid;
	uio->uio_resid -= n;
	uio->uio_offset += n;
	// Returned after the uio has advanced, which lets a test stage a partial transfer, such as
	// EINTR with 10 bytes already moved.
	return o->error;
}
inline int fake_ioctl(struct file *fp, u_long com, void *data, struct ucred *,
		      struct thread *)
{
	auto o = static_cast<FakeObj *>(fp->f_data);
	o->ioctls++;
	o->last_com = com;
	o->giant = mtx_owned(&Giant) != 0;
	// These two commands return from this branch, so ioctl_error does not affect them. Only
	// switching FIOASYNC on can fail, through async_error.
	if (com == FIONBIO || com == FIOASYNC) {
		o->last_int = *(int *)data;
		if (com == FIOASYNC && o->last_int != 0 && o->async_error)
			return o->async_error;
		return 0;
	}
	if (com == FIOGETOWN) {
		*(int *)data = 77;
		return 0;
	}
	if (IOCPARM_LEN(com) > 0 && (com & IOC_OUT) && o->out_untouched) {
		const unsigned char *b = static_cast<const unsigned char *>(data);
		o->out_nonzero = 0;
		for (u_int i = 0; i < IOCPARM_LEN(com); i++)
			o->out_nonzero |= b[i] != 0;
	} else if (IOCPARM_LEN(com) > 0 && (com & IOC_OUT)) {
		// A visible fill pattern shows whether the buffer was copied out to the caller. It is
		// written even when ioctl_error is set, so a copy made despite an error would show.
		memset(data, 0x5a, IOCPARM_LEN(com));
	}
	return o->ioctl_error;
}
inline int fake_poll(struct file *, int, struct ucred *, struct thread *) { return 0; }
inline int fake_kq(struct file *, struct knote *) { return 0; }
inline int fake_stat(struct file *, struct stat *, struct ucred *, struct thread *)
{
	return 0;
}
inline int fake_close(struct file *fp, struct thread *)
{
	static_cast<FakeObj *>(fp->f_data)->closes++;
	return 0;
}

// The two tables differ only in DFLAG_SEEKABLE; pread and pwrite on a streamops file answer
// ESPIPE.
inline struct fileops seekops = {fake_rw, fake_rw, fake_ioctl, fake_poll, fake_kq,
				 fake_stat, fake_close, DFLAG_PASSABLE | DFLAG_SEEKABLE};
inline struct fileops streamops = {fake_rw, fake_rw, fake_ioctl, fake_poll, fake_kq,
				   fake_stat, fake_close, DFLAG_PASSABLE};

// SetUp runs for each test, but the global file list may be set up only once per program run.
inline void start_once()
{
	static bool done;
	if (!done) {
		filelistinit(nullptr);
		done = true;
	}
}

} // namespace descrip

class DescFixture : public ::testing::Test {
protected:
	struct thread *td = nullptr;
	struct proc *p = nullptr;
	struct pgrp pg{};
	struct session sess{};
	int saved_maxfiles = 0, saved_perproc = 0;

	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		// Giant can be held recursively, so it is released until no hold is left from an earlier
		// test.
		while (mtx_owned(&Giant))
			mtx_unlock(&Giant);
		descrip::start_once();
		saved_maxfiles = maxfiles;
		saved_perproc = maxfilesperproc;
		// With the resource limits below set to infinity, maxfilesperproc is the bound in force:
		// 2999 is the highest descriptor a test can get.
		maxfiles = 4000;
		maxfilesperproc = 3000;
		td = curthread;
		p = td->td_proc;
		p->p_pid = 50;
		p->p_stat = PRS_NORMAL;
		p->p_leader = p;
		mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		TAILQ_INIT(&p->p_threads);
		TAILQ_INSERT_HEAD(&p->p_threads, td, td_plist);
		p->p_limit = lim_alloc();
		for (auto &l : p->p_limit->pl_rlimit)
			l = {RLIM_INFINITY, RLIM_INFINITY};
		p->p_ucred = crget();
		p->p_ucred->cr_ruid = p->p_ucred->cr_uid = 1001;
		p->p_ucred->cr_ngroups = 1;
		// Thread and process share one credential with two references, so a change through either
		// is seen by both, and TearDown frees it twice.
		td->td_ucred = crhold(p->p_ucred);
		mtx_init(&pg.pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
		pg.pg_id = 50;
		pg.pg_session = &sess;
		p->p_pgrp = &pg;
		p->p_fd = fdinit(nullptr);
	}

	void TearDown() override
	{
		// Goes first, while the thread still has its credentials, because it closes the files left
		// open.
		fdfree(td);
		EXPECT_EQ(p->p_fd, nullptr);
		lim_free(p->p_limit);
		p->p_limit = nullptr;
		crfree(td->td_ucred);
		crfree(p->p_ucred);
		td->td_ucred = p->p_ucred = nullptr;
		maxfiles = saved_maxfiles;
		maxfilesperproc = saved_perproc;
	}

	// Objects outlive the test body: the table is closed in TearDown.
	std::deque<FakeObj> objs;
	// A deque keeps references to its elements valid as it grows at the end; files hold raw
	// pointers to these objects.
	FakeObj &mk() { return objs.emplace_back(); }

	struct filedesc *fdp() { return p->p_fd; }

	void set_nofile(rlim_t n) { p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_cur = n; }

	// A new descriptor for obj, opened with flags (FREAD/FWRITE ...).
	int open_fake(FakeObj *obj, u_int flags = FREAD | FWRITE, short type = DTYPE_PIPE,
		      struct fileops *ops = &descrip::streamops)
	{
		struct file *fp;
		int fd;
		EXPECT_EQ(falloc(td, &fp, &fd), 0);
		fp->f_data = obj;
		fp->f_flag = flags;
		fp->f_type = type;
		// Until the operations are set, lookups treat the file as half open and answer EBADF.
		fp->f_ops = ops;
		// Gives back the reference falloc took for the caller; the slot's own remains, so f_count
		// is 1.
		fdrop(fp, td);
		return fd;
	}

	// Borrows the pointer without taking a reference or checking the range; an empty slot gives
	// null.
	struct file *slot(int fd) { return fdp()->fd_ofiles[fd]; }

	int call(int (*fn)(struct thread *, void *), void *args)
	{
		// A call that stores no result leaves -1 here instead of an earlier call's value.
		td->td_retval[0] = -1;
		return fn(td, args);
	}
};
