#pragma once
// The kqueue record.

#include "sys/event.h"
#include "sys/selinfo.h"

#define KQEXTENT 256      // descriptor list growth step
#define KQ_NEVENTS 8      // records copied in and out per batch

struct kqueue {
	struct mtx kq_lock;
	int kq_refcnt;
	SLIST_ENTRY(kqueue) kq_list;   // the descriptor table's kqueues
	struct kqlist kq_head;         // fired knotes
	int kq_count;                  // pending knotes, markers excluded
	struct selinfo kq_sel;
	struct sigio *kq_sigio;
	struct filedesc *kq_fdp;
	int kq_state;                  // KQ_*
	int kq_knlistsize;
	struct klist *kq_knlist;
	u_long kq_knhashmask;
	struct klist *kq_knhash;
	struct task kq_task;
};
