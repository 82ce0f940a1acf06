// procfs's "status" line and "map" lines.

#include "sys/types.h"
#include "sys/systm.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/malloc.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/timetc.h"
#include "sys/tty.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/vm.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "i386/include/pmap.h"

#include "fs/procfs/procfs.h"

namespace {

void status_comm(struct sbuf *sb, const char *comm)
{
	for (const char *c = comm; *c != '\0'; c++) {
		auto b = (unsigned char)*c;
		if (b < '!' || b > '~' || b == '\\')
			sbuf_printf(sb, "\\%03o", b);
		else
			sbuf_putc(sb, b);
	}
}

void status_session(struct sbuf *sb, struct proc *p)
{
	struct pgrp *pg = p->p_pgrp;
	struct session *sess = pg != nullptr ? pg->pg_session : nullptr;
	pid_t sid = 0;
	bool ctty = false, sldr = false;
	const char *ttyname = nullptr;
	if (sess != nullptr) {
		SESS_LOCK(sess);
		sid = sess->s_leader != nullptr ? sess->s_leader->p_pid : 0;
		ctty = sess->s_ttyvp != nullptr;
		sldr = sess->s_leader == p;
		if ((p->p_flag & P_CONTROLT) && sess->s_ttyp != nullptr &&
		    sess->s_ttyp->t_dev != nullptr)
			ttyname = devtoname(sess->s_ttyp->t_dev);
	}
	sbuf_printf(sb, " %d %d %d %d ", p->p_pid, p->p_pptr ? p->p_pptr->p_pid : 0,
		    pg != nullptr ? pg->pg_id : 0, sid);
	if (ttyname != nullptr)
		sbuf_printf(sb, "%s ", ttyname);
	else
		sbuf_printf(sb, "- ");
	if (sess != nullptr)
		SESS_UNLOCK(sess);
	const char *sep = "";
	if (ctty) {
		sbuf_printf(sb, "%sctty", sep);
		sep = ",";
	}
	if (sldr)
		sbuf_printf(sb, "%ssldr", sep);
	if (!ctty && !sldr)
		sbuf_printf(sb, "noflags");
}

void status_times(struct sbuf *sb, struct proc *p)
{
	if (!(p->p_sflag & PS_INMEM) || p->p_stats == nullptr) {
		sbuf_printf(sb, " -1,-1 -1,-1 -1,-1");
		return;
	}
	struct timeval start = p->p_stats->p_start;
	start.tv_sec += boottime.tv_sec;
	start.tv_usec += boottime.tv_usec;
	if (start.tv_usec >= 1000000) {
		start.tv_usec -= 1000000;
		start.tv_sec++;
	}
	struct timeval ut, st;
	mtx_lock_spin(&sched_lock);
	calcru(p, &ut, &st);
	mtx_unlock_spin(&sched_lock);
	sbuf_printf(sb, " %ld,%ld %ld,%ld %ld,%ld", (long)start.tv_sec, (long)start.tv_usec,
		    (long)ut.tv_sec, (long)ut.tv_usec, (long)st.tv_sec, (long)st.tv_usec);
}

void status_wmesg(struct sbuf *sb, struct proc *p)
{
	if (p->p_flag & P_SA) {
		sbuf_printf(sb, " %s", "-kse- ");
		return;
	}
	const char *msg = "nochan";
	mtx_lock_spin(&sched_lock);
	struct thread *td = FIRST_THREAD_IN_PROC(p);
	if (td != nullptr && TD_ON_SLEEPQ(td) && td->td_wmesg != nullptr)
		msg = td->td_wmesg;
	mtx_unlock_spin(&sched_lock);
	sbuf_printf(sb, " %s", msg);
}

void status_creds(struct sbuf *sb, struct proc *p)
{
	struct ucred *cr = p->p_ucred;
	sbuf_printf(sb, " %lu %lu %lu", (u_long)cr->cr_uid, (u_long)cr->cr_ruid,
		    (u_long)cr->cr_rgid);
	for (int i = 0; i < cr->cr_ngroups; i++)
		sbuf_printf(sb, ",%lu", (u_long)cr->cr_groups[i]);
	struct prison *pr = cr->cr_prison;
	if (pr != nullptr) {
		mtx_lock(&pr->pr_mtx);
		sbuf_printf(sb, " %s", pr->pr_host);
		mtx_unlock(&pr->pr_mtx);
	} else {
		sbuf_printf(sb, " -");
	}
}

} // namespace

extern "C" PROCFS_FILL(procfs_doprocstatus)
{
	(void)td, (void)pn, (void)uio;
	sx_slock(&proctree_lock);
	PROC_LOCK(p);
	status_comm(sb, p->p_comm);
	status_session(sb, p);
	status_times(sb, p);
	status_wmesg(sb, p);
	status_creds(sb, p);
	sbuf_printf(sb, "\n");
	PROC_UNLOCK(p);
	sx_sunlock(&proctree_lock);
	return 0;
}

namespace {

int map_resident(pmap_t pmap, vm_map_entry_t e)
{
	int n = 0;
	for (vm_offset_t a = e->start; a < e->end; a += PAGE_SIZE)
		if (pmap_extract(pmap, a) != 0)
			n++;
	return n;
}

int map_private(vm_object_t obj, vm_map_entry_t e)
{
	if (obj == nullptr || !(obj->flags & OBJ_ONE_MAPPING))
		return 0;
	if (obj->ref_count == 1)
		return obj->resident_page_count;
	int n = 0;
	vm_pindex_t first = (vm_pindex_t)(e->offset / PAGE_SIZE);
	vm_pindex_t last = first + (e->end - e->start) / PAGE_SIZE;
	mtx_lock(&vm_page_queue_mtx);
	struct vm_page *m;
	TAILQ_FOREACH(m, &obj->page_list, object_link) {
		if (n == obj->resident_page_count)
			break;
		if (m->pindex >= first && m->pindex < last)
			n++;
	}
	mtx_unlock(&vm_page_queue_mtx);
	return n;
}

// The line of one entry; the buffer is MAPLINE bytes.
#define MAPLINE 256
int map_line(struct thread *td, pmap_t pmap, vm_map_entry_t e, char *line)
{
	vm_object_t obj = e->object.vm_object;
	const char *type = "none", *path = "-";
	char *freepath = nullptr;
	int ref = 0, shadow = 0, flags = 0;
	if (obj != nullptr) {
		ref = obj->ref_count;
		shadow = obj->shadow_count;
		flags = obj->flags;
		vm_object_t last = obj;
		while (last->backing_object != nullptr)
			last = last->backing_object;
		switch (last->type) {
		case OBJTYPE_VNODE: {
			type = "vnode";
			char *full = nullptr;
			auto vp = static_cast<struct vnode *>(last->handle);
			if (vp != nullptr && vn_fullpath(td, vp, &full, &freepath) == 0)
				path = full;
			break;
		}
		case OBJTYPE_DEVICE:
			type = "device";
			break;
		case OBJTYPE_SWAP:
			type = "swap";
			break;
		default:
			type = "default";
			break;
		}
	}
	int len = snprintf(line, MAPLINE, "0x%lx 0x%lx %d %d %p %s%s%s %d %d 0x%x %s %s %s %s\n",
			   (u_long)e->start, (u_long)e->end, map_resident(pmap, e),
			   map_private(obj, e), (void *)obj, (e->prot & 0x1) ? "r" : "-",
			   (e->prot & 0x2) ? "w" : "-", (e->prot & 0x4) ? "x" : "-", ref, shadow,
			   flags, (e->entry_flags & EF_COW) ? "COW" : "NCOW",
			   (e->entry_flags & EF_NEEDS_COPY) ? "NC" : "NNC", type, path);
	if (freepath != nullptr)
		free(freepath, M_TEMP);
	return len < MAPLINE ? len : MAPLINE - 1;
}

} // namespace

// The lines go straight to the caller's transfer.
extern "C" PROCFS_FILL(procfs_doprocmap)
{
	(void)pn, (void)sb;
	if (uio->uio_offset != 0)
		return 0;
	PROC_LOCK(p);
	int error = p_candebug(td, p);
	PROC_UNLOCK(p);
	if (error != 0)
		return error;
	struct vmspace *vm = p->p_vmspace;
	if (vm == nullptr)
		return 0;
	vm_map_t map = &vm->map;
	bool own = map == &td->td_proc->p_vmspace->map;
	char *line = static_cast<char *>(malloc(MAPLINE, M_TEMP, M_WAITOK));
	if (!own)
		vm_map_lock_read(map);
	for (vm_map_entry_t e = map->header.next; e != &map->header && uio->uio_resid > 0;
	     e = e->next) {
		if (e->entry_flags & EF_SUBMAP)
			continue;
		int len = map_line(td, &vm->pmap, e, line);
		if (len > uio->uio_resid) {
			error = EFBIG;
			break;
		}
		// The entry stays put: its end is where the walk resumes.
		vm_offset_t end = e->end;
		if (!own)
			vm_map_unlock_read(map);
		error = uiomove(line, len, uio);
		if (!own)
			vm_map_lock_read(map);
		if (error != 0)
			break;
		// Whatever changed meanwhile, go on after the last line's end.
		vm_map_entry_t next;
		vm_map_lookup_entry(map, end - 1, &next);
		e = next;
	}
	if (!own)
		vm_map_unlock_read(map);
	free(line, M_TEMP);
	return error;
}
