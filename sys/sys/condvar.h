#pragma once
// Condition variables. The cv's address is its sleep-queue
// channel; waiters give up Giant and their mutex while asleep.

#include "sys/types.h"

struct mtx;

struct cv {
	const char *cv_description; // wait message of its sleepers
	int cv_waiters;             // a hint: sleepers not yet signalled
};

__BEGIN_DECLS
void cv_init(struct cv *cvp, const char *desc);
void cv_destroy(struct cv *cvp);
void cv_wait(struct cv *cvp, struct mtx *mp);
int cv_wait_sig(struct cv *cvp, struct mtx *mp);
int cv_timedwait(struct cv *cvp, struct mtx *mp, int timo);
int cv_timedwait_sig(struct cv *cvp, struct mtx *mp, int timo);
void cv_signal(struct cv *cvp);
void cv_broadcastpri(struct cv *cvp, int pri);
__END_DECLS

#define cv_broadcast(cvp) cv_broadcastpri((cvp), -1)
#define cv_wmesg(cvp) ((cvp)->cv_description)
