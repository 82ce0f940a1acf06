#pragma once
// The records behind bus DMA tags and maps (busdma_machdep.cc); drivers
// use only the opaque handles of sys/bus_dma.h.

#include "sys/bus_dma.h"
#include "sys/queue.h"
#include "sys/sysctl.h"

struct bounce_zone;

struct bus_dma_tag {
	bus_dma_tag_t parent;
	bus_size_t alignment;
	bus_size_t boundary;
	bus_addr_t lowaddr;
	bus_addr_t highaddr;
	bus_dma_filter_t *filter;
	void *filterarg;
	bus_size_t maxsize;
	u_int nsegments;
	bus_size_t maxsegsz;
	int flags;
	int ref_count;
	int map_count;
	bus_dma_lock_t *lockfunc;
	void *lockfuncarg;
	bus_dma_segment_t *segments;
	struct bounce_zone *bounce_zone;
};

struct bounce_page {
	vm_offset_t vaddr;
	bus_addr_t busaddr;
	vm_offset_t datavaddr;
	bus_size_t datacount;
	STAILQ_ENTRY(bounce_page) links;
};

struct bus_dmamap {
	STAILQ_HEAD(, bounce_page) bpages;
	int pagesneeded;
	int pagesreserved;
	bus_dma_tag_t dmat;
	void *buf;
	bus_size_t buflen;
	bus_dmamap_callback_t *callback;
	void *callback_arg;
	STAILQ_ENTRY(bus_dmamap) links;
};

struct bounce_zone {
	STAILQ_ENTRY(bounce_zone) links;
	STAILQ_HEAD(bp_list, bounce_page) bounce_page_list;
	int total_bpages;
	int free_bpages;
	int reserved_bpages;
	int active_bpages;
	int total_bounced;
	int total_deferred;
	bus_size_t alignment;
	bus_size_t boundary;
	bus_addr_t lowaddr;
	char zoneid[8];
	char lowaddrid[20];
	struct sysctl_ctx_list sysctl_tree;
	struct sysctl_oid *sysctl_tree_top;
};

static_assert(sizeof(struct bus_dma_tag) == 68);
static_assert(sizeof(struct bus_dmamap) == 40);
static_assert(sizeof(struct bounce_page) == 20);

extern "C" {
extern int busdma_swi_pending;
extern int total_bpages;
extern int busdma_zonecount;
}
