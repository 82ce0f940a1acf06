#pragma once
// procfs: every process as a directory of files over the tracing
// services and the process records.

#include "fs/pseudofs/pseudofs.h"

// Control commands of "ctl".
#define PROCFS_CTL_ATTACH 1
#define PROCFS_CTL_DETACH 2
#define PROCFS_CTL_STEP 3
#define PROCFS_CTL_RUN 4
#define PROCFS_CTL_WAIT 5

// Stop-event ioctls on "mem" (both the old void and the new in forms).
#define PIOCBIS 0x80007001u
#define PIOCBIS_OLD 0x20007001u
#define PIOCBIC 0x80007002u
#define PIOCBIC_OLD 0x20007002u
#define PIOCSFL 0x80007003u
#define PIOCSFL_OLD 0x20007003u
#define PIOCWAIT 0x40147004u
#define PIOCCONT 0x80007005u
#define PIOCCONT_OLD 0x20007005u
#define PIOCSTATUS 0x40147006u
#define PIOCGFL 0x40047007u

// p_pfsflags.
#define PF_LINGER 0x1
#define PF_ISUGID 0x2

struct procfs_status {
	uint32_t state;   // 1: not stopped at an event
	uint32_t flags;   // always 0
	uint32_t events;  // the stop-event mask
	uint32_t why;     // the stop reason
	uint32_t val;     // the wait status word
};
static_assert(sizeof(struct procfs_status) == 20);

#ifndef FIRST_THREAD_IN_PROC
#define FIRST_THREAD_IN_PROC(p) TAILQ_FIRST(&(p)->p_threads)
#endif

struct vnamemap {
	const char *nm_name;
	int nm_val;
};

__BEGIN_DECLS
extern struct pfs_info procfs_info;
extern const struct vnamemap ctlnames[];
extern const struct vnamemap signames[];
extern const char *const rlimit_ident[];

int procfs_notsystem(struct thread *td, struct proc *p, struct pfs_node *pn);
int procfs_candebug(struct thread *td, struct proc *p, struct pfs_node *pn);
int procfs_attr(struct thread *td, struct proc *p, struct pfs_node *pn, struct vattr *vap);

#define PROCFS_FILL(name)                                                       \
	int name(struct thread *td, struct proc *p, struct pfs_node *pn, struct sbuf *sb, \
		 struct uio *uio)
PROCFS_FILL(procfs_docurproc);
PROCFS_FILL(procfs_doprocfile);
PROCFS_FILL(procfs_doproccmdline);
PROCFS_FILL(procfs_doprocctl);
PROCFS_FILL(procfs_doprocregs);
PROCFS_FILL(procfs_doprocfpregs);
PROCFS_FILL(procfs_doprocdbregs);
PROCFS_FILL(procfs_doprocmem);
PROCFS_FILL(procfs_doprocnote);
PROCFS_FILL(procfs_doproctype);
PROCFS_FILL(procfs_doprocrlimit);
PROCFS_FILL(procfs_doprocstatus);
PROCFS_FILL(procfs_doprocmap);

int procfs_control(struct thread *td, struct proc *p, int op);
int procfs_ioctl(struct thread *td, struct proc *p, struct pfs_node *pn, unsigned long cmd,
		 void *data);
int procfs_close(struct thread *td, struct proc *p, struct pfs_node *pn);
// The value of a name in a table ended by a null name, or -1.
int procfs_findname(const struct vnamemap *nm, const char *buf, size_t len);
// The length of buf less its trailing white space.
size_t procfs_trim(const char *buf, size_t len);
__END_DECLS
