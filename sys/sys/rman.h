/*
 * Ties two records together for the reservation calls: a manager holds bounds, a pointer to its
 * mutex and a tail queue of pieces, and a piece can point back to its manager through r_rm. One
 * flag word combines state and request bits with an alignment. A manager needs rman_init and a
 * region before a range can be reserved from it. The u_ records carry the same facts with integers
 * in place of pointers.
 */
#pragma once
// Resource managers: one numeric space of one resource type, handed out
// in sub-ranges with alignment, boundary, sharing and activation rules.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/bus.h"

#define RF_ALLOCATED 0x0001
#define RF_ACTIVE 0x0002
#define RF_SHAREABLE 0x0004
#define RF_TIMESHARE 0x0008
#define RF_WANTED 0x0010
#define RF_FIRSTSHARE 0x0020
#define RF_PREFETCHABLE 0x0040
#define RF_OPTIONAL 0x0080

// Bits 10 to 15, above the single-bit flags, hold the base-2 logarithm of the alignment, so it can
// be ORed with them. For an alignment of 4096, RF_ALIGNMENT_LOG2(12) gives 0x3000 and RF_ALIGNMENT
// turns that back into 12. The shift does not mask x, so x must stay within 0 to 63.
#define RF_ALIGNMENT_SHIFT 10
#define RF_ALIGNMENT_MASK (0x003F << RF_ALIGNMENT_SHIFT)
#define RF_ALIGNMENT_LOG2(x) ((x) << RF_ALIGNMENT_SHIFT)
#define RF_ALIGNMENT(x) (((x) & RF_ALIGNMENT_MASK) >> RF_ALIGNMENT_SHIFT)

// Zero means uninitialised, so a zero-filled manager does not look like a typed one.
enum rman_type { RMAN_UNINIT = 0, RMAN_GAUGE = 1, RMAN_ARRAY = 2 };

typedef uint32_t bus_space_tag_t;
typedef uint32_t bus_space_handle_t;

struct mtx;
struct rman;

TAILQ_HEAD(resource_head, resource);

struct resource {
	TAILQ_ENTRY(resource) r_link;
	LIST_ENTRY(resource) r_sharelink;
	// A pointer rather than a head in place, so that records sharing one range can refer to the
	// same list.
	LIST_HEAD(, resource) *r_sharehead;
	u_long r_start;
	u_long r_end;
	u_int r_flags;
	void *r_virtual;
	bus_space_tag_t r_bustag;
	bus_space_handle_t r_bushandle;
	device_t r_dev;
	struct rman *r_rm;
	int r_rid;
};
static_assert(sizeof(void *) != 4 || sizeof(struct resource) == 56);

struct rman {
	struct resource_head rm_list;
	struct mtx *rm_mtx;
	TAILQ_ENTRY(rman) rm_link;
	u_long rm_start;
	u_long rm_end;
	enum rman_type rm_type;
	const char *rm_descr;
};

// Records of hw.bus.rman.
#define RM_TEXTLEN 32
struct u_rman {
	uintptr_t rm_handle;
	char rm_descr[RM_TEXTLEN];
	u_long rm_start;
	u_long rm_size;
	enum rman_type rm_type;
};
static_assert(sizeof(void *) != 4 || sizeof(struct u_rman) == 48);

// Carries a size where struct resource carries an end, so r_end cannot be copied across unchanged.
struct u_resource {
	uintptr_t r_handle;
	uintptr_t r_parent;
	uintptr_t r_device;
	char r_devname[RM_TEXTLEN];
	u_long r_start;
	u_long r_size;
	u_int r_flags;
};
static_assert(sizeof(void *) != 4 || sizeof(struct u_resource) == 56);

MALLOC_DECLARE(M_RMAN);

__BEGIN_DECLS
extern int rman_debug;

int rman_init(struct rman *rm);
int rman_fini(struct rman *rm);
int rman_manage_region(struct rman *rm, u_long start, u_long end);
struct resource *rman_reserve_resource(struct rman *rm, u_long start,
				       u_long end, u_long count, u_int flags,
				       device_t dev);
struct resource *rman_reserve_resource_bound(struct rman *rm, u_long start,
					     u_long end, u_long count,
					     u_long bound, u_int flags,
					     device_t dev);
int rman_activate_resource(struct resource *r);
int rman_deactivate_resource(struct resource *r);
int rman_await_resource(struct resource *r, int pri, int timo);
int rman_release_resource(struct resource *r);
uint32_t rman_make_alignment_flags(uint32_t size);
u_long rman_get_start(struct resource *r);
u_long rman_get_end(struct resource *r);
u_long rman_get_size(struct resource *r);
u_int rman_get_flags(struct resource *r);
void *rman_get_virtual(struct resource *r);
void rman_set_virtual(struct resource *r, void *v);
bus_space_tag_t rman_get_bustag(struct resource *r);
void rman_set_bustag(struct resource *r, bus_space_tag_t t);
bus_space_handle_t rman_get_bushandle(struct resource *r);
void rman_set_bushandle(struct resource *r, bus_space_handle_t h);
int rman_get_rid(struct resource *r);
void rman_set_rid(struct resource *r, int rid);
device_t rman_get_device(struct resource *r);
void rman_set_device(struct resource *r, device_t dev);
void rman_set_start(struct resource *r, u_long start);
void rman_set_end(struct resource *r, u_long end);
__END_DECLS
