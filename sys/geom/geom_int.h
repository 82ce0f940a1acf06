#pragma once
// GEOM's internals shared by its topology, event and I/O files.

#include "geom/geom.h"

#define G_N_EVENTREFS 20

struct g_event {
	TAILQ_ENTRY(g_event) events;
	g_event_t *func;
	void *arg;
	int flag;
	void *ref[G_N_EVENTREFS];
};
#define EV_WAKEUP 0x40000
#define EV_DONE 0x80000
#define EV_CANCELLED 0x20000

TAILQ_HEAD(g_tailq_head, g_geom);

__BEGIN_DECLS
extern int g_shutdown;
extern int g_wither_work;
extern struct g_tailq_head geoms;
extern LIST_HEAD(class_list_head, g_class) g_classes;
extern int g_pace;
extern struct g_bioq g_bio_run_down, g_bio_run_up, g_bio_run_task;
extern struct proc *g_event_proc, *g_up_proc, *g_down_proc;

void g_init(void);
void g_io_init(void);
void g_event_init(void);
void g_run_events(void);
int g_wither_washer(void);
void g_orphan_register(struct g_provider *pp);
void g_new_provider_event(void *arg, int flag);
void g_do_wither(void);
void g_io_schedule_down(struct thread *tp);
void g_io_schedule_up(struct thread *tp);
// The event thread's loop and the I/O threads' loops.
void g_event_procbody(void);
void g_up_procbody(void);
void g_down_procbody(void);
#ifdef HOST_TEST
// Host tests start every case from an unstarted GEOM.
void g_host_reset(void);
#endif
__END_DECLS
