#pragma once
// Priority heaps of CAM entries, the per-device CCB queue and the per-SIM
// queue pair.

#include "cam/cam.h"
#include "sys/queue.h"

struct ccb_hdr;

// A min-heap on (priority, generation) of entries that begin with a
// queue_pinfo; each entry's index is its 1-based slot.
struct camq {
	struct queue_pinfo **queue_array; // slots 1..array_size; 0 unused
	int array_size;
	int entries;
	uint32_t generation;
	uint32_t qfrozen_cnt;
};

TAILQ_HEAD(ccb_hdr_tailq, ccb_hdr);

struct cam_ccbq {
	struct camq queue;
	int devq_openings;  // CCBs that may still be allocated
	int dev_openings;   // CCBs that may still go to the SIM
	int dev_active;
	int held;
	struct ccb_hdr_tailq active_ccbs;
};

struct xpt_device;

struct cam_devq {
	struct camq alloc_queue;
	struct camq send_queue;
	struct xpt_device *active_dev; // being handed to the SIM right now
	int alloc_openings;
	int alloc_active;
	int send_openings;
	int send_active;
};

__BEGIN_DECLS
int camq_init(struct camq *camq, int size);
struct camq *camq_alloc(int size);
void camq_free(struct camq *queue);
void camq_fini(struct camq *queue);
uint32_t camq_resize(struct camq *queue, int new_size);
void camq_insert(struct camq *queue, struct queue_pinfo *new_entry);
struct queue_pinfo *camq_remove(struct camq *queue, int index);
void camq_change_priority(struct camq *queue, int index, uint32_t new_priority);

int cam_ccbq_init(struct cam_ccbq *ccbq, int openings);
struct cam_ccbq *cam_ccbq_alloc(int openings);
void cam_ccbq_free(struct cam_ccbq *ccbq);
void cam_ccbq_fini(struct cam_ccbq *ccbq);
uint32_t cam_ccbq_resize(struct cam_ccbq *ccbq, int new_size);

int cam_devq_init(struct cam_devq *devq, int devices, int openings);
struct cam_devq *cam_devq_alloc(int devices, int openings);
void cam_devq_free(struct cam_devq *devq);
uint32_t cam_devq_resize(struct cam_devq *camq, int openings);
struct cam_devq *cam_simq_alloc(uint32_t max_sim_transactions);
void cam_simq_free(struct cam_devq *devq);
__END_DECLS

static inline struct queue_pinfo *camq_first(struct camq *q)
{
	return q->entries == 0 ? nullptr : q->queue_array[1];
}

static inline int cam_ccbq_pending_ccb_count(struct cam_ccbq *ccbq)
{
	return ccbq->queue.entries;
}

static inline struct ccb_hdr *cam_ccbq_peek_ccb(struct cam_ccbq *ccbq, int index)
{
	return (struct ccb_hdr *)ccbq->queue.queue_array[index];
}
