// CAM's priority heaps and the device and SIM queues built on them.

#include "cam/cam_queue.h"

#include "cam/cam_ccb.h"
#include "sys/malloc.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_CAMQ, "CAM queue", "CAM queue buffers");
MALLOC_DEFINE(M_CAMDEVQ, "CAM dev queue", "CAM dev queue buffers");
MALLOC_DEFINE(M_CAMCCBQ, "CAM ccb queue", "CAM ccb queue buffers");

namespace {

// Negative when a is more urgent than b.
int queue_cmp(struct queue_pinfo *const *arr, int a, int b)
{
	// Equal priorities are served in order of generation. The signed difference survives
	// wraparound: 0xFFFFFFFF against 0 gives -1, so the older entry still comes first.
	if (arr[a]->priority == arr[b]->priority) {
		int32_t d = (int32_t)(arr[a]->generation - arr[b]->generation);
		return d;
	}
	return (int32_t)(arr[a]->priority - arr[b]->priority);
}

void swap_entries(struct queue_pinfo **arr, int a, int b)
{
	struct queue_pinfo *t = arr[a];
	arr[a] = arr[b];
	arr[b] = t;
	// Callers find an entry by its stored index, so it has to follow every move between slots.
	arr[a]->index = a;
	arr[b]->index = b;
}

// Moves an entry towards the root while it is more urgent than its parent. Halving the index gives
// the parent, so slot 5 is checked against 2 and then 1.
void heap_up(struct queue_pinfo **arr, int child)
{
	while (child > 1) {
		int parent = child >> 1;
		if (queue_cmp(arr, parent, child) <= 0)
			break;
		swap_entries(arr, parent, child);
		child = parent;
	}
}

// Moves an entry down, swapping it with the more urgent of its two children; slot 3 has 6 and 7.
// The child < num_entries test covers a last child without a sibling.
void heap_down(struct queue_pinfo **arr, int index, int num_entries)
{
	int parent = index;
	for (int child = parent << 1; child <= num_entries; child = parent << 1) {
		if (child < num_entries && queue_cmp(arr, child + 1, child) < 0)
			child++;
		if (queue_cmp(arr, parent, child) <= 0)
			break;
		swap_entries(arr, parent, child);
		parent = child;
	}
}

} // namespace

extern "C" int camq_init(struct camq *camq, int size)
{
	bzero(camq, sizeof(*camq));
	camq->array_size = size;
	// Size 0 is valid and leaves the array null. camq_insert panics on such a queue until
	// camq_resize gives it room.
	if (size == 0)
		return 0;
	// 1-based, with slot 0 left unused: a pointer before the
	// allocation would not be a valid pointer at all.
	auto **arr = (struct queue_pinfo **)malloc((size + 1) * sizeof(struct queue_pinfo *),
						   M_CAMQ, M_NOWAIT | M_ZERO);
	if (arr == nullptr) {
		printf("camq_init: - cannot malloc array!\n");
		return 1;
	}
	camq->queue_array = arr;
	return 0;
}

extern "C" struct camq *camq_alloc(int size)
{
	auto *camq = (struct camq *)malloc(sizeof(struct camq), M_CAMQ, M_NOWAIT);
	if (camq != nullptr && camq_init(camq, size) != 0) {
		free(camq, M_CAMQ);
		camq = nullptr;
	}
	return camq;
}

// Frees the array but neither the struct nor the entries queued in it. Clearing the pointer lets a
// second call find nothing to free.
extern "C" void camq_fini(struct camq *queue)
{
	if (queue->queue_array != nullptr)
		free(queue->queue_array, M_CAMQ);
	queue->queue_array = nullptr;
}

extern "C" void camq_free(struct camq *queue)
{
	if (queue != nullptr) {
		camq_fini(queue);
		free(queue, M_CAMQ);
	}
}

// The new array is allocated before the old one is freed, so a failed allocation leaves the queue
// as it was. Entries keep their slots, which keeps their stored indexes valid. A size below the
// number of queued entries panics.
extern "C" uint32_t camq_resize(struct camq *queue, int new_size)
{
	if (new_size < queue->entries)
		panic("camq_resize: New queue size can't accommodate queued entries.");
	struct queue_pinfo **arr = nullptr;
	if (new_size > 0) {
		arr = (struct queue_pinfo **)malloc((new_size + 1) * sizeof(*arr), M_CAMQ,
						    M_NOWAIT | M_ZERO);
		if (arr == nullptr)
			return CAM_RESRC_UNAVAIL;
		if (queue->entries > 0)
			bcopy(&queue->queue_array[1], &arr[1],
			      queue->entries * sizeof(struct queue_pinfo *));
	}
	camq_fini(queue);
	queue->queue_array = arr;
	queue->array_size = new_size;
	return CAM_REQ_CMP;
}

// Appends in the next free slot and sifts up. The entry is stored by pointer, so it must stay in
// memory while it is queued.
extern "C" void camq_insert(struct camq *queue, struct queue_pinfo *new_entry)
{
	if (queue->entries >= queue->array_size)
		panic("camq_insert: Attempt to insert into a full queue");
	queue->entries++;
	queue->queue_array[queue->entries] = new_entry;
	new_entry->index = queue->entries;
	heap_up(queue->queue_array, queue->entries);
}

// The last entry fills the hole and moves whichever way its priority asks:
// sifting it only down could leave it above a less urgent parent.
extern "C" struct queue_pinfo *camq_remove(struct camq *queue, int index)
{
	// Slots run from 1 to entries, and anything else yields null. Index 1 removes the most urgent
	// entry, and on an empty queue it gives null too.
	if (index <= 0 || index > queue->entries)
		return nullptr;
	struct queue_pinfo *removed = queue->queue_array[index];
	if (queue->entries != index) {
		struct queue_pinfo *moved = queue->queue_array[queue->entries];
		queue->queue_array[index] = moved;
		moved->index = index;
		queue->entries--;
		// At most one of the two calls moves the entry. Its index is read again for the second
		// because the first may have changed it.
		heap_down(queue->queue_array, index, queue->entries);
		heap_up(queue->queue_array, moved->index);
	} else {
		queue->entries--;
	}
	removed->index = CAM_UNQUEUED_INDEX;
	return removed;
}

// index must belong to a queued entry. A larger number is less urgent and can only sink; a smaller
// or equal one can only rise. The generation stays the same, so ties are still broken by the old
// order.
extern "C" void camq_change_priority(struct camq *queue, int index, uint32_t new_priority)
{
	struct queue_pinfo *e = queue->queue_array[index];
	if (new_priority > e->priority) {
		e->priority = new_priority;
		heap_down(queue->queue_array, index, queue->entries);
	} else {
		e->priority = new_priority;
		heap_up(queue->queue_array, index);
	}
}

extern "C" int cam_ccbq_init(struct cam_ccbq *ccbq, int openings)
{
	bzero(ccbq, sizeof(*ccbq));
	if (camq_init(&ccbq->queue, openings) != 0)
		return 1;
	// Both counters start at the full size, since nothing is queued or active yet.
	ccbq->devq_openings = openings;
	ccbq->dev_openings = openings;
	TAILQ_INIT(&ccbq->active_ccbs);
	return 0;
}

extern "C" struct cam_ccbq *cam_ccbq_alloc(int openings)
{
	auto *ccbq = (struct cam_ccbq *)malloc(sizeof(struct cam_ccbq), M_CAMCCBQ, M_NOWAIT);
	if (ccbq == nullptr) {
		printf("cam_ccbq_alloc: - cannot malloc!\n");
		return nullptr;
	}
	if (cam_ccbq_init(ccbq, openings) != 0) {
		free(ccbq, M_CAMCCBQ);
		return nullptr;
	}
	return ccbq;
}

extern "C" void cam_ccbq_fini(struct cam_ccbq *ccbq)
{
	camq_fini(&ccbq->queue);
}

extern "C" void cam_ccbq_free(struct cam_ccbq *ccbq)
{
	if (ccbq != nullptr) {
		cam_ccbq_fini(ccbq);
		free(ccbq, M_CAMCCBQ);
	}
}

extern "C" uint32_t cam_ccbq_resize(struct cam_ccbq *ccbq, int new_size)
{
	// Current capacity is openings plus active commands. With 1 opening and 15 active, resizing to
	// 8 gives a delta of -8 and leaves dev_openings at -7. space_left is then at most 8 - 15 = -7,
	// so the array is not touched.
	int delta = new_size - (ccbq->dev_openings + ccbq->dev_active);
	int space_left = new_size - ccbq->queue.entries - ccbq->held - ccbq->dev_active;
	// Shrinking below what is outstanding only changes the counts; the
	// array catches up on a later resize.
	if (space_left >= 0) {
		uint32_t st = camq_resize(&ccbq->queue, new_size);
		// Returning before the counts change keeps them in step with the old array.
		if (st != CAM_REQ_CMP)
			return st;
	}
	ccbq->devq_openings += delta;
	ccbq->dev_openings += delta;
	return CAM_REQ_CMP;
}

extern "C" int cam_devq_init(struct cam_devq *devq, int devices, int openings)
{
	bzero(devq, sizeof(*devq));
	if (camq_init(&devq->alloc_queue, devices) != 0)
		return 1;
	if (camq_init(&devq->send_queue, devices) != 0) {
		// The first queue already owns an array, and callers free only the struct after a failure,
		// so it has to be released here.
		camq_fini(&devq->alloc_queue);
		return 1;
	}
	devq->alloc_openings = openings;
	devq->send_openings = openings;
	return 0;
}

extern "C" struct cam_devq *cam_devq_alloc(int devices, int openings)
{
	auto *devq = (struct cam_devq *)malloc(sizeof(struct cam_devq), M_CAMDEVQ, M_NOWAIT);
	if (devq == nullptr) {
		printf("cam_devq_alloc: - cannot malloc!\n");
		return nullptr;
	}
	if (cam_devq_init(devq, devices, openings) != 0) {
		free(devq, M_CAMDEVQ);
		return nullptr;
	}
	return devq;
}

// Unlike camq_free and cam_ccbq_free, this does not accept a null pointer.
extern "C" void cam_devq_free(struct cam_devq *devq)
{
	camq_fini(&devq->alloc_queue);
	camq_fini(&devq->send_queue);
	free(devq, M_CAMDEVQ);
}

extern "C" uint32_t cam_devq_resize(struct cam_devq *camq, int devices)
{
	uint32_t st = camq_resize(&camq->alloc_queue, devices);
	if (st == CAM_REQ_CMP)
		st = camq_resize(&camq->send_queue, devices);
	return st;
}

extern "C" struct cam_devq *cam_simq_alloc(uint32_t max_sim_transactions)
{
	// Zero devices means both heaps start without arrays; cam_devq_resize has to make room before
	// anything is inserted. The transaction limit becomes both opening counts.
	return cam_devq_alloc(0, max_sim_transactions);
}

extern "C" void cam_simq_free(struct cam_devq *devq)
{
	cam_devq_free(devq);
}
