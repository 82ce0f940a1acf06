/*
 * Lays out the object graph that disk classes share, and the calls that change it or move I/O
 * through it. A class owns geoms; a geom offers providers to whatever sits above it and reaches
 * what sits below through consumers, each attached to at most one provider. A bio goes down with
 * g_io_request on a consumer to the start method of the provider's geom, and comes back through
 * g_io_deliver. The graph is changed under topology_lock, often by functions run in the event
 * thread, while I/O passes through without that lock.
 */
#pragma once
// GEOM: classes, geoms, providers and consumers, the events that change
// them, and the I/O path between them.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/malloc.h"
#include "sys/sx.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/module.h"
#include "sys/bio.h"

struct g_class;
struct g_geom;
struct g_provider;
struct g_consumer;
struct g_configargs;
struct gctl_req;
struct sbuf;
struct thread;
struct devstat;

// Offers a provider to a class. The result is the new geom, or null when the class does not want
// the provider. The topology lock is held on entry and on return, though a method such as
// g_bsd_taste drops it while it reads the disk.
typedef struct g_geom *g_taste_t(struct g_class *, struct g_provider *, int flags);
#define G_TF_NORMAL 0
#define G_TF_INSIST 1
#define G_TF_TRANSPARENT 2
typedef int g_config_t(struct g_configargs *ca);
typedef void g_ctl_req_t(struct gctl_req *, struct g_class *cp, char const *verb);
typedef void g_init_t(struct g_class *mp);
typedef void g_fini_t(struct g_class *mp);
typedef int g_ctl_destroy_geom_t(struct gctl_req *, struct g_class *cp,
				 struct g_geom *gp);
typedef void g_start_t(struct bio *);
typedef void g_spoiled_t(struct g_consumer *);
typedef void g_dumpconf_t(struct sbuf *, const char *indent, struct g_geom *,
			  struct g_consumer *, struct g_provider *);
// The three numbers are signed changes to the read, write and exclusive counts, not the wanted
// totals.
typedef int g_access_t(struct g_provider *, int, int, int);
typedef void g_orphan_t(struct g_consumer *);
typedef int g_ioctl_t(struct g_provider *pp, u_long cmd, void *data, int fflag,
		      struct thread *td);

#define G_VERSION_00 0x19950323
#define G_VERSION_01 0x20041207
#define G_VERSION G_VERSION_01

struct g_class {
	const char *name;
	u_int version;
	g_taste_t *taste;
	g_config_t *config;
	g_ctl_req_t *ctlreq;
	g_init_t *init;
	g_fini_t *fini;
	g_ctl_destroy_geom_t *destroy_geom;
	// Defaults for the class's geoms.
	g_start_t *start;
	g_spoiled_t *spoiled;
	g_dumpconf_t *dumpconf;
	g_access_t *access;
	g_orphan_t *orphan;
	g_ioctl_t *ioctl;
	LIST_ENTRY(g_class) class_;      // in g_classes
	LIST_HEAD(, g_geom) geom;
};

struct g_geom {
	char *name;
	struct g_class *class_;          // the owning class
	LIST_ENTRY(g_geom) geom;         // in the class's list
	LIST_HEAD(, g_consumer) consumer;
	LIST_HEAD(, g_provider) provider;
	TAILQ_ENTRY(g_geom) geoms;       // in the rank-ordered list
	int rank;
	g_start_t *start;
	g_spoiled_t *spoiled;
	g_dumpconf_t *dumpconf;
	g_access_t *access;
	g_orphan_t *orphan;
	g_ioctl_t *ioctl;
	// Private to the class. Methods such as g_bsd_ioctl take null to mean that the geom is going
	// away, and test it again once they hold the topology lock.
	void *softc;
	int flags;
#define G_GEOM_WITHER 1
};

struct g_consumer {
	struct g_geom *geom;
	LIST_ENTRY(g_consumer) consumer; // in the geom's list
	struct g_provider *provider;
	LIST_ENTRY(g_consumer) consumers; // in the provider's list
	// Open counts, changed by deltas through g_access. An open must be undone with the same
	// numbers negated: (1, 1, 1) is closed by (-1, -1, -1).
	int rcount, wcount, ecount;
	int spoiled;
	struct devstat *stat;
	// Started minus ended is the number of requests in flight: 7 started and 5 ended leave 2.
	u_int requests_started, requests_ended;
	void *private_;
	u_int index;
};

struct g_provider {
	char *name;                      // stored behind the record
	LIST_ENTRY(g_provider) provider; // in the geom's list
	struct g_geom *geom;
	LIST_HEAD(, g_consumer) consumers;
	int rcount, wcount, ecount;
	int error;
	TAILQ_ENTRY(g_provider) orphan;  // in the orphan queue
	off_t mediasize;
	u_int sectorsize;
	u_int stripesize;
	u_int stripeoffset;
	struct devstat *stat;
	u_int requests_started, requests_ended;
	u_int flags;
#define G_PF_CANDELETE 0x1
#define G_PF_WITHER 0x2
#define G_PF_ORPHAN 0x4
	void *private_;
	// The slice classes keep the slot number here; g_bsd_dumpconf picks the partition with it, so
	// 0 is the one whose name ends in 'a'.
	u_int index;
};

// A request queue of the I/O path.
struct g_bioq {
	TAILQ_HEAD(, bio) bio_queue;
	struct mtx bio_queue_lock;
	int bio_queue_length;
};

MALLOC_DECLARE(M_GEOM);

typedef void g_event_t(void *, int flag);
// Passed when the event is cancelled instead of run. The function must still settle its argument:
// g_bsd_hotwrite delivers its bio with ENXIO, or the writer would wait forever.
#define EV_CANCEL 1

// Trace categories of kern.geom.debugflags.
#define G_T_TOPOLOGY 1
#define G_T_BIO 2
#define G_T_ACCESS 4
#define G_F_FOOTSHOOTING 0x10
#define G_F_CTLDUMP 0x80

__BEGIN_DECLS
extern struct sx topology_lock;
extern int g_debugflags;
extern int g_collectstats;

// Topology.
struct g_geom *g_new_geomf(struct g_class *mp, const char *fmt, ...) __printflike(2, 3);
void g_destroy_geom(struct g_geom *gp);
struct g_provider *g_new_providerf(struct g_geom *gp, const char *fmt, ...)
    __printflike(2, 3);
void g_error_provider(struct g_provider *pp, int error);
void g_destroy_provider(struct g_provider *pp);
struct g_consumer *g_new_consumer(struct g_geom *gp);
void g_destroy_consumer(struct g_consumer *cp);
int g_attach(struct g_consumer *cp, struct g_provider *pp);
int g_detach(struct g_consumer *cp);
int g_access(struct g_consumer *cp, int nread, int nwrite, int nexcl);
int g_std_access(struct g_provider *pp, int dr, int dw, int de);
void g_spoil(struct g_provider *pp, struct g_consumer *cp);
void g_std_spoiled(struct g_consumer *cp);
void g_orphan_provider(struct g_provider *pp, int error);
void g_wither_geom(struct g_geom *gp, int error);
void g_wither_geom_close(struct g_geom *gp, int error);
struct g_provider *g_provider_by_name(char const *arg);
int g_modevent(module_t, int, void *);

// Events.
int g_post_event(g_event_t *func, void *arg, int flag, ...);
// Sleeps until the event has run, so the caller must not hold the topology lock, which the event
// thread needs. The trailing arguments are references for g_cancel_event, ended by a null pointer.
int g_waitfor_event(g_event_t *func, void *arg, int flag, ...);
void g_cancel_event(void *ref);
void g_waitidle(void);
void g_trace(int level, const char *, ...) __printflike(2, 3);

// I/O.
struct bio *g_alloc_bio(void);
struct bio *g_new_bio(void);
struct bio *g_clone_bio(struct bio *);
void g_destroy_bio(struct bio *);
void g_io_request(struct bio *bp, struct g_consumer *cp);
void g_io_deliver(struct bio *bp, int error);
void g_std_done(struct bio *bp);
int g_handleattr(struct bio *bp, const char *attribute, const void *val, int len);
int g_handleattr_int(struct bio *bp, const char *attribute, int val);
int g_handleattr_off_t(struct bio *bp, const char *attribute, off_t val);
int g_io_getattr(const char *attr, struct g_consumer *cp, int *len, void *ptr);
// Called through g_getattr, which passes sizeof *(v) as the length. An array therefore has to be
// passed by address: &hash of a u_char[16] asks for 16 bytes, while plain hash would ask for 1.
int g_getattr__(const char *attr, struct g_consumer *cp, void *var, int len);
// Returns a buffer that the caller frees with M_GEOM, or null with *error set. Offset and length
// must be whole sectors.
void *g_read_data(struct g_consumer *cp, off_t offset, off_t length, int *error);
int g_write_data(struct g_consumer *cp, off_t offset, void *ptr, off_t length);
void bio_taskqueue(struct bio *bp, bio_task_t *func, void *arg);
void g_print_bio(struct bio *bp);

// Device nodes.
struct cdev;
struct g_provider *g_dev_getprovider(struct cdev *dev);
void g_dev_print(void);
__END_DECLS

#define g_getattr(a, c, v) g_getattr__((a), (c), (v), sizeof *(v))

#define g_topology_lock() sx_xlock(&topology_lock)
#define g_topology_unlock() sx_xunlock(&topology_lock)
#define g_topology_assert() sx_assert(&topology_lock, SA_XLOCKED)
#define g_topology_assert_not() sx_assert(&topology_lock, SA_UNLOCKED)

#define DECLARE_GEOM_CLASS(class_rec, name)                                    \
	static moduledata_t name##_mod = {#name, g_modevent, &class_rec};      \
	DECLARE_MODULE(name, name##_mod, SI_SUB_DRIVERS, SI_ORDER_FIRST)
