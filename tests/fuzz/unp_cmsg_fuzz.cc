// Local-domain control messages under libFuzzer, over the host tests'
// kernel library: what a sender hands sendmsg goes through
// unp_internalize against a descriptor table holding four passable files
// (0-3), one that may not be passed (4) and nothing above. A refused
// chain is disposed of as the send path does; an accepted one is either
// disposed of (the receiver never reads it) or externalized into the
// same table, with or without the caller wanting control data, and every
// descriptor it names is closed again. Afterwards no file may be in
// flight, every file holds only its table reference, the table holds
// only 0-4, and no mbuf is left.
//
// Input: a mode byte (bit 0 externalize, bit 1 the caller wants no
// control data), then the control buffer.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake_kmem.h"
#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "sys/domain.h"
#include "sys/eventhandler.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/selinfo.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"
#include "sys/unpcb.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
void psignal(struct proc *, int) {}
extern struct mtx accept_mtx, so_global_mtx, sellock, sigio_lock;
void selectinit(void *);
void filelistinit(void *);
}

namespace {

int fo_rw(struct file *, struct uio *, struct ucred *, int, struct thread *) { return 0; }
int fo_ioctl(struct file *, u_long, void *, struct ucred *, struct thread *) { return 0; }
int fo_poll(struct file *, int, struct ucred *, struct thread *) { return 0; }
int fo_kq(struct file *, struct knote *) { return 0; }
int fo_stat(struct file *, struct stat *, struct ucred *, struct thread *) { return 0; }
int fo_close(struct file *, struct thread *) { return 0; }
struct fileops passable = {fo_rw, fo_rw, fo_ioctl, fo_poll, fo_kq, fo_stat, fo_close,
			   DFLAG_PASSABLE};
struct fileops fixed = {fo_rw, fo_rw, fo_ioctl, fo_poll, fo_kq, fo_stat, fo_close, 0};

constexpr int NFILES = 5;
struct proc proc;
struct pgrp pg;
struct session sess;
struct mtx ui_mtx;
struct uidinfo ui;
struct file *files[NFILES];
u_int mbufs0;

struct thread *td() { return &kfix::thread(); }
struct filedesc *fdp() { return proc.p_fd; }

void fail(const char *why)
{
	fprintf(stderr, "%s\n", why);
	abort();
}

void setup()
{
	static bool done;
	if (done)
		return;
	done = true;
	fake::reset();
	fake::locks_reset();
	mtx_unlock(&Giant);
	kfix::enter();
	fake::kmem_boot();
	if (!eventhandler_lists_initted)
		eventhandler_init(nullptr);
	if (zone_mbuf == nullptr)
		mbuf_init(nullptr);
	if (socket_zone == nullptr)
		domaininit(nullptr);
	if (!mtx_initialized(&sellock))
		selectinit(nullptr);
	mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
	mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
	if (!mtx_initialized(&sigio_lock))
		mtx_init(&sigio_lock, "sigio lock", nullptr, MTX_DEF);
	filelistinit(nullptr);
	net_init_domain(&localdomain);
	maxfiles = 4000;
	maxfilesperproc = 3000;

	struct thread *t = td();
	t->td_proc = &proc;
	proc.p_pid = 50;
	proc.p_stat = PRS_NORMAL;
	proc.p_leader = &proc;
	mtx_init(&proc.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
	TAILQ_INIT(&proc.p_threads);
	TAILQ_INSERT_HEAD(&proc.p_threads, t, td_plist);
	proc.p_limit = lim_alloc();
	for (auto &l : proc.p_limit->pl_rlimit)
		l = {RLIM_INFINITY, RLIM_INFINITY};
	proc.p_ucred = crget();
	proc.p_ucred->cr_ruid = proc.p_ucred->cr_uid = 1001;
	proc.p_ucred->cr_ngroups = 1;
	mtx_init(&ui_mtx, "ui", nullptr, MTX_DEF);
	ui.ui_mtxp = &ui_mtx;
	ui.ui_ref = 100;
	proc.p_ucred->cr_uidinfo = proc.p_ucred->cr_ruidinfo = &ui;
	t->td_ucred = crhold(proc.p_ucred);
	mtx_init(&pg.pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
	pg.pg_id = 50;
	pg.pg_session = &sess;
	proc.p_pgrp = &pg;
	proc.p_fd = fdinit(nullptr);
	for (int i = 0; i < NFILES; i++) {
		struct file *fp;
		int fd;
		if (falloc(t, &fp, &fd) != 0 || fd != i)
			fail("set-up: falloc");
		fp->f_ops = i < NFILES - 1 ? &passable : &fixed;
		fp->f_type = DTYPE_VNODE;
		fp->f_flag = FREAD;
		fdrop(fp, t);
		files[i] = fp;
	}
	mbufs0 = mbstat.m_mbufs;
}

void close_fd(int fd)
{
	struct file *fp = fdp()->fd_ofiles[fd];
	fdp()->fd_ofiles[fd] = nullptr;
	fdp()->fd_ofileflags[fd] = 0;
	fdunused(fdp(), fd);
	closef(fp, td());
}

// The descriptors of every rights message the receiver was given: each
// must be open, above the table's own files, and is closed again.
void close_received(struct mbuf *out)
{
	for (struct mbuf *m = out; m != nullptr; m = m->m_next) {
		if (m->m_type != MT_CONTROL || m->m_len < (int)sizeof(struct cmsghdr))
			fail("externalized: not a control message");
		auto *cm = mtod(m, struct cmsghdr *);
		if (cm->cmsg_len < sizeof(*cm) || cm->cmsg_len > (u_int)m->m_len)
			fail("externalized: length outside its mbuf");
		if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
			continue;
		int n = (int)((cm->cmsg_len - sizeof(*cm)) / sizeof(int));
		for (int i = 0; i < n; i++) {
			int fd = ((int *)CMSG_DATA(cm))[i];
			if (fd < NFILES || fd >= fdp()->fd_nfiles || fdp()->fd_ofiles[fd] == nullptr)
				fail("externalized: a descriptor not installed");
			close_fd(fd);
		}
	}
	m_freem(out);
}

void check_after()
{
	if (unp_rights != 0)
		fail("files left in flight");
	for (int i = 0; i < NFILES; i++)
		if (files[i]->f_count != 1 || files[i]->f_msgcount != 0 ||
		    fdp()->fd_ofiles[i] != files[i])
			fail("a file's references changed");
	for (int i = NFILES; i < fdp()->fd_nfiles; i++)
		if (fdp()->fd_ofiles[i] != nullptr)
			fail("a descriptor left open");
	if (mbstat.m_mbufs != mbufs0)
		fail("mbufs left");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	if (size < 1)
		return 0;
	int mode = data[0];
	data++;
	size--;
	if (size > MCLBYTES)
		size = MCLBYTES;
	// As sendmsg's copy-in builds it: one mbuf, a cluster past a plain
	// mbuf's room.
	struct mbuf *c = size > MLEN ? m_getcl(M_NOWAIT, MT_CONTROL, 0) : m_get(M_NOWAIT, MT_CONTROL);
	if (c == nullptr)
		fail("no mbuf");
	memcpy(mtod(c, uint8_t *), data, size);
	c->m_len = (int)size;

	int error = unp_internalize(&c, td());
	if (error != 0 || !(mode & 1)) {
		unp_dispose(c);
		m_freem(c);
	} else {
		// soreceive hands the chain over one control mbuf at a time.
		struct mbuf *out = nullptr, **tail = &out;
		bool want = !(mode & 2);
		while (c != nullptr) {
			struct mbuf *next = c->m_next;
			c->m_next = nullptr;
			(void)unp_externalize(c, want ? tail : nullptr);
			while (*tail != nullptr)
				tail = &(*tail)->m_next;
			c = next;
		}
		close_received(out);
	}
	check_after();
	return 0;
}
