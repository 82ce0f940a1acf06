#pragma once
// The waiter record every pollable object embeds: the one thread recorded
// by select or poll, a collision mark, and the object's kqueue notes.

#include "sys/types.h"
#include "sys/event.h"
#include "sys/queue.h"

struct thread;

struct selinfo {
	TAILQ_ENTRY(selinfo) si_thrlist;  // on the recorded thread's select queue
	struct thread *si_thread;         // recorded waiter, or null
	struct knlist si_note;            // kqueue registrations of the object
	short si_flags;                   // SI_COLL
};
#define SI_COLL 0x0001                    // another thread wanted to wait too

#define SEL_WAITING(si) ((si)->si_thread != nullptr || ((si)->si_flags & SI_COLL))

__BEGIN_DECLS
extern struct mtx sellock;
extern struct cv selwait;
extern u_int nselcoll;
void selrecord(struct thread *td, struct selinfo *sip);
void selwakeup(struct selinfo *sip);
void selwakeuppri(struct selinfo *sip, int pri);
void clear_selinfo_list(struct thread *td);
void selectinit(void *dummy);
struct timeval;
int kern_select(struct thread *td, int nd, void *fd_in, void *fd_ou, void *fd_ex,
		struct timeval *tvp, int abi_nfdbits);
__END_DECLS
