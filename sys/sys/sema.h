#pragma once
// Counting semaphores: a mutex, a condition variable, a
// waiter count and a value.

#include "sys/types.h"
#include "sys/mutex.h"
#include "sys/condvar.h"

struct sema {
	struct mtx sema_mtx; // "sema backing lock", options 0xa
	struct cv sema_cv;
	int sema_waiters;    // threads blocked in a wait
	int sema_value;      // the count
};

__BEGIN_DECLS
void sema_init(struct sema *sema, int value, const char *description);
void sema_destroy(struct sema *sema);
void _sema_post(struct sema *sema, const char *file, int line);
void _sema_wait(struct sema *sema, const char *file, int line);
int _sema_timedwait(struct sema *sema, int timo, const char *file, int line);
int _sema_trywait(struct sema *sema, const char *file, int line);
int sema_value(struct sema *sema);
__END_DECLS

#define sema_post(sema) _sema_post((sema), LOCK_FILE, LOCK_LINE)
#define sema_wait(sema) _sema_wait((sema), LOCK_FILE, LOCK_LINE)
#define sema_timedwait(sema, timo) _sema_timedwait((sema), (timo), LOCK_FILE, LOCK_LINE)
#define sema_trywait(sema) _sema_trywait((sema), LOCK_FILE, LOCK_LINE)
