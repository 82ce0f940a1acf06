// The sysctl tree: registration of static and dynamic entries, the walks
// over it, the request path with its permission checks, the standard
// handlers, and the internal nodes that translate names.
//
// Each parent's children are a singly linked list sorted by number.
// Every request runs under sysctllock, so one handler runs at a time.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "i386/include/pmap_consts.h"
#include "vm/vm.h"
#include "vm/vm_extern.h"

// Children hang on lists rooted at sysctl__children, and requests arrive as arrays of numbers, one
// for each level of the tree. kernel_sysctl and userland_sysctl pack a request into a sysctl_req
// with a matching pair of copy functions; sysctl_root finds the entry, checks writes and calls its
// handler, which exchanges data through SYSCTL_OUT and SYSCTL_IN without knowing who asked.
// Dynamic entries are reference counted, and a context remembers them newest first so that
// children come down before their parents. Text names are turned into numbers by a request to the
// tree itself, made before the real one.
MALLOC_DEFINE(M_SYSCTL, "sysctl", "sysctl internal magic");
MALLOC_DEFINE(M_SYSCTLOID, "sysctloid", "sysctl dynamic oids");
MALLOC_DEFINE(M_SYSCTLTMP, "sysctltmp", "sysctl temp output buffer");

#define MAXPATHLEN 1024 // longest dotted name name2oid takes, with its NUL

extern "C" {
struct sysctl_oid_list sysctl__children;
struct sx sysctllock;
}

SET_DECLARE(sysctl_set, struct sysctl_oid);

// Automatic numbers only grow, so a number is never handed out twice.
static int newoid = CTL_AUTO_START;

// A plain scan, since the list is sorted by number and not by name. Registration uses it to notice
// a name already taken under the parent, and name2oid calls it once for each component.
static struct sysctl_oid *sysctl_find_oidname(const char *name,
					       struct sysctl_oid_list *list)
{
	struct sysctl_oid *oidp;
	SLIST_FOREACH(oidp, list, oid_link) {
		if (strcmp(oidp->oid_name, name) == 0)
			return oidp;
	}
	return nullptr;
}

static bool oid_is_node(const struct sysctl_oid *oidp)
{
	return (oidp->oid_kind & CTLTYPE) == CTLTYPE_NODE;
}

// Links the caller's own structure, not a copy, so the structure must stay allocated while it is
// linked. The parent node need not be registered first, because oid_parent points at the child
// list itself.
extern "C" void sysctl_register_oid(struct sysctl_oid *oidp)
{
	struct sysctl_oid_list *parent = oidp->oid_parent;

	// A node may be declared by several owners; they share one entry.
	struct sysctl_oid *p = sysctl_find_oidname(oidp->oid_name, parent);
	if (p != nullptr) {
		// Only the count of the linked node grows; a second structure of the same name stays
		// unlinked. When p is oidp itself, this gives back a reference that the dry run in
		// sysctl_ctx_free dropped.
		if (oid_is_node(p))
			p->oid_refcnt++;
		else
			printf("can't re-use a leaf (%s)!\n", p->oid_name);
		return;
	}

	// An entry that was unlinked and comes back still carries its number, so it draws no new one
	// here.
	if (oidp->oid_number == OID_AUTO) {
		oidp->oid_number = newoid++;
		if (newoid == 0x7fffffff)
			panic("out of oids");
	}

	// After every entry with a number not above ours: equal numbers keep
	// the order they were registered in.
	struct sysctl_oid *q = nullptr;
	// With 1, 3, 3, 7 in the list, a new 3 stops at the 7 with q on the second 3 and goes in
	// between. A null q means that the list is empty or starts with a higher number.
	SLIST_FOREACH(p, parent, oid_link) {
		if (oidp->oid_number < p->oid_number)
			break;
		q = p;
	}
	if (q != nullptr)
		SLIST_INSERT_AFTER(q, oidp, oid_link);
	else
		SLIST_INSERT_HEAD(parent, oidp, oid_link);
}

// Matches by address, not by name or number, so only the structure that was really linked can be
// taken out. Its memory and its reference count are left alone.
extern "C" void sysctl_unregister_oid(struct sysctl_oid *oidp)
{
	if (oidp->oid_number != OID_AUTO) {
		struct sysctl_oid *p;
		SLIST_FOREACH(p, oidp->oid_parent, oid_link) {
			if (p == oidp) {
				SLIST_REMOVE(oidp->oid_parent, oidp, sysctl_oid,
					     oid_link);
				return;
			}
		}
	}
	printf("%s: failed to unregister sysctl\n", __func__);
}

extern "C" void sysctl_register_all(void *arg __unused)
{
	struct sysctl_oid **oidp;

	sx_init(&sysctllock, "sysctl lock");
	SET_FOREACH(oidp, sysctl_set)
		sysctl_register_oid(*oidp);
}
SYSINIT(sysctl, SI_SUB_KMEM, SI_ORDER_ANY, sysctl_register_all, nullptr);

// Contexts.

extern "C" int sysctl_ctx_init(struct sysctl_ctx_list *clist)
{
	if (clist == nullptr)
		return EINVAL;
	TAILQ_INIT(clist);
	return 0;
}

// Inserting at the head keeps the newest entry first. sysctl_ctx_free depends on this order: a
// child is added after its parent, so it is met and removed before it.
extern "C" struct sysctl_ctx_entry *
sysctl_ctx_entry_add(struct sysctl_ctx_list *clist, struct sysctl_oid *oidp)
{
	if (clist == nullptr || oidp == nullptr)
		return nullptr;
	struct sysctl_ctx_entry *e;
	e = (struct sysctl_ctx_entry *)malloc(sizeof(*e), M_SYSCTLOID, M_WAITOK);
	e->entry = oidp;
	TAILQ_INSERT_HEAD(clist, e, link);
	return e;
}

extern "C" struct sysctl_ctx_entry *
sysctl_ctx_entry_find(struct sysctl_ctx_list *clist, struct sysctl_oid *oidp)
{
	struct sysctl_ctx_entry *e;
	if (clist == nullptr || oidp == nullptr)
		return nullptr;
	TAILQ_FOREACH(e, clist, link) {
		if (e->entry == oidp)
			return e;
	}
	return nullptr;
}

// Forgets the record only. The entry stays in the tree with its reference, and removing it becomes
// the caller's job.
extern "C" int sysctl_ctx_entry_del(struct sysctl_ctx_list *clist,
				    struct sysctl_oid *oidp)
{
	if (clist == nullptr || oidp == nullptr)
		return EINVAL;
	struct sysctl_ctx_entry *e = sysctl_ctx_entry_find(clist, oidp);
	if (e == nullptr)
		return ENOENT;
	TAILQ_REMOVE(clist, e, link);
	free(e, M_SYSCTLOID);
	return 0;
}

// All or nothing: a dry run unlinks every entry without freeing it; if
// one refuses, the ones already unlinked are put back and EBUSY returned.
extern "C" int sysctl_ctx_free(struct sysctl_ctx_list *clist)
{
	struct sysctl_ctx_entry *e, *e1;
	int error = 0;

	if (clist == nullptr)
		return EINVAL;
	// Recursion is off, so a node that still has children from outside this context refuses with
	// ENOTEMPTY and ends the dry run.
	TAILQ_FOREACH(e, clist, link) {
		error = sysctl_remove_oid(e->entry, 0, 0);
		if (error != 0)
			break;
	}
	// After a failure e is the entry that refused and is still in place, so the repair starts at
	// the one handled just before it. After a full pass it starts at the last one.
	if (e != nullptr)
		e = TAILQ_PREV(e, sysctl_ctx_list, link);
	else
		e = TAILQ_LAST(clist, sysctl_ctx_list);
	// This runs after success too, because the real removal below must find every entry linked and
	// every count whole. Walking backwards links the oldest first, and a shared node whose count
	// fell from 2 to 1 returns to 2.
	while (e != nullptr) {
		sysctl_register_oid(e->entry);
		e = TAILQ_PREV(e, sysctl_ctx_list, link);
	}
	if (error != 0)
		return EBUSY;

	e = TAILQ_FIRST(clist);
	while (e != nullptr) {
		e1 = TAILQ_NEXT(e, link);
		// The same call has just succeeded in the dry run, so a refusal here means that the tree
		// no longer matches the list. The next record was read beforehand because this one is
		// freed.
		if (sysctl_remove_oid(e->entry, 1, 0) != 0)
			panic("sysctl_remove_oid: corrupt tree, entry: %s",
			      e->entry->oid_name);
		free(e, M_SYSCTLOID);
		e = e1;
	}
	TAILQ_INIT(clist);
	return 0;
}

// Dynamic entries.

extern "C" int sysctl_remove_oid(struct sysctl_oid *oidp, int del, int recurse)
{
	// Drops one reference, and takes the entry down with the last. With del 0 the entry is
	// unlinked but keeps its memory, so sysctl_register_oid can put it back.
	if (oidp == nullptr)
		return EINVAL;
	if (!(oidp->oid_kind & CTLFLAG_DYN)) {
		printf("can't remove non-dynamic nodes!\n");
		return EINVAL;
	}

	// Children matter only when the last reference goes. A node with a count of 2 just drops to 1
	// further down, and its children stay for the other owner.
	if (oid_is_node(oidp) && oidp->oid_refcnt == 1) {
		struct sysctl_oid_list *children = SYSCTL_CHILDREN(oidp);
		if (!SLIST_EMPTY(children) && !recurse)
			return ENOTEMPTY;
		// Each child may be freed by its own removal.
		struct sysctl_oid *p = SLIST_FIRST(children);
		while (p != nullptr) {
			struct sysctl_oid *next = SLIST_NEXT(p, oid_link);
			// Both flags pass down unchanged. An error ends the walk at this child; the siblings
			// before it have already been handled.
			int error = sysctl_remove_oid(p, del, recurse);
			if (error != 0)
				return error;
			p = next;
		}
		// A child another owner still holds keeps this node in place;
		// freeing it would leave the child pointing at a dead list.
		if (!SLIST_EMPTY(children))
			return ENOTEMPTY;
		if (del) {
			free(children, M_SYSCTLOID);
			oidp->oid_arg1 = nullptr;
		}
	}

	if (oidp->oid_refcnt > 1) {
		oidp->oid_refcnt--;
		return 0;
	}
	if (oidp->oid_refcnt == 0) {
		printf("Warning: bad oid_refcnt=%u (%s)!\n", oidp->oid_refcnt,
		       oidp->oid_name);
		return EINVAL;
	}
	// The count stays at 1 after the unlink. A later registration finds no entry of that name and
	// links the structure without touching the count, so it comes out right again.
	sysctl_unregister_oid(oidp);
	if (del) {
		// The description and the name are the copies made by sysctl_add_oid. oid_fmt is not
		// freed, as it is the caller's pointer.
		free((void *)oidp->oid_descr, M_SYSCTLOID);
		free((void *)oidp->oid_name, M_SYSCTLOID);
		free(oidp, M_SYSCTLOID);
	}
	return 0;
}

// The copy lets the caller's string go away while the entry lives on. M_WAITOK may sleep, so the
// caller must be able to.
static char *sysctl_strdup(const char *s)
{
	size_t len = strlen(s) + 1;
	char *p = (char *)malloc(len, M_SYSCTLOID, M_WAITOK);
	memcpy(p, s, len);
	return p;
}

// If a node of this name exists, it gains a reference and is returned, and the number, kind,
// handler and other arguments are ignored. Each such call therefore needs a removal of its own. A
// leaf of the same name yields null.
extern "C" struct sysctl_oid *
sysctl_add_oid(struct sysctl_ctx_list *clist, struct sysctl_oid_list *parent,
	       int number, const char *name, int kind, void *arg1, int arg2,
	       int (*handler)(SYSCTL_HANDLER_ARGS), const char *fmt,
	       const char *descr)
{
	if (parent == nullptr)
		return nullptr;

	struct sysctl_oid *oidp = sysctl_find_oidname(name, parent);
	if (oidp != nullptr) {
		if (!oid_is_node(oidp)) {
			printf("can't re-use a leaf (%s)!\n", name);
			return nullptr;
		}
		oidp->oid_refcnt++;
		if (clist != nullptr)
			sysctl_ctx_entry_add(clist, oidp);
		return oidp;
	}

	// The zeroed memory leaves oid_descr null when no description is given, which
	// sysctl_sysctl_oiddescr reports as ENOENT.
	oidp = (struct sysctl_oid *)malloc(sizeof(*oidp), M_SYSCTLOID,
					   M_WAITOK | M_ZERO);
	oidp->oid_parent = parent;
	SLIST_NEXT(oidp, oid_link) = nullptr;
	oidp->oid_number = number;
	oidp->oid_refcnt = 1;
	oidp->oid_name = sysctl_strdup(name);
	oidp->oid_handler = handler;
	oidp->oid_kind = CTLFLAG_DYN | (u_int)kind;
	if (oid_is_node(oidp)) {
		// A dynamic node gets a child list of its own, so arg1 and arg2 are not used for it.
		// sysctl_remove_oid frees the list together with the node.
		auto list = (struct sysctl_oid_list *)malloc(
		    sizeof(struct sysctl_oid_list), M_SYSCTLOID, M_WAITOK);
		SLIST_INIT(list);
		oidp->oid_arg1 = list;
	} else {
		oidp->oid_arg1 = arg1;
		oidp->oid_arg2 = arg2;
	}
	// Stored as a pointer, unlike the name and the description, so the format string must outlive
	// the entry.
	oidp->oid_fmt = fmt;
	if (descr != nullptr)
		oidp->oid_descr = sysctl_strdup(descr);
	if (clist != nullptr)
		sysctl_ctx_entry_add(clist, oidp);
	sysctl_register_oid(oidp);
	return oidp;
}

// Moving takes a new automatic number in the new parent.
extern "C" int sysctl_move_oid(struct sysctl_oid *oidp,
			       struct sysctl_oid_list *parent)
{
	if (oidp->oid_parent == parent)
		return 0;
	// This has to come before the unlink: registration does not link a second entry of the same
	// name, which would leave this one in neither list.
	if (sysctl_find_oidname(oidp->oid_name, parent) != nullptr)
		return EEXIST;
	// The children of a node need no work, because they hang on the node's own list and move along
	// with it.
	sysctl_unregister_oid(oidp);
	oidp->oid_parent = parent;
	oidp->oid_number = OID_AUTO;
	sysctl_register_oid(oidp);
	return 0;
}

// Finding the entry that serves a numeric name: a leaf, or a node that
// ends the name or has a handler taking the rest of it.
extern "C" int sysctl_find_oid(int *name, u_int namelen,
			       struct sysctl_oid **noid, int *nindx,
			       struct sysctl_req *req)
{
	struct sysctl_oid *oid = SLIST_FIRST(&sysctl__children);
	u_int indx = 0;

	// Each pass either steps to the next sibling or, on a match, consumes one number and goes down
	// a level. Running out of siblings, an empty name or more than CTL_MAXNAME levels ends in
	// ENOENT.
	while (oid != nullptr && indx < CTL_MAXNAME && indx < namelen) {
		if (oid->oid_number != name[indx]) {
			oid = SLIST_NEXT(oid, oid_link);
			continue;
		}
		indx++;
		// Done on the way down, so one flagged node covers everything below it. It also turns off
		// wiring for the request, since sysctl_wire_old_buffer acts on REQ_LOCKED alone.
		if ((oid->oid_kind & CTLFLAG_NOLOCK) && req != nullptr)
			req->lock = REQ_UNLOCKED;
		if (oid_is_node(oid)) {
			if (oid->oid_handler != nullptr || indx == namelen) {
				*noid = oid;
				if (nindx != nullptr)
					*nindx = (int)indx;
				return 0;
			}
			oid = SLIST_FIRST(SYSCTL_CHILDREN(oid));
		} else {
			// Numbers are left over, but a leaf has nothing beneath it.
			if (indx != namelen)
				return ENOTDIR;
			*noid = oid;
			if (nindx != nullptr)
				*nindx = (int)indx;
			return 0;
		}
	}
	return ENOENT;
}

// Serves one request: find the entry, check access, call its handler.
static int sysctl_root(int *name, u_int namelen, struct sysctl_req *req)
{
	struct sysctl_oid *oid;
	int indx;

	int error = sysctl_find_oid(name, namelen, &oid, &indx, req);
	if (error != 0)
		return error;
	// A plain node only groups its children and has no value. A node with a handler goes on,
	// because the handler serves the names below it.
	if (oid_is_node(oid) && oid->oid_handler == nullptr)
		return EISDIR;

	// The checks below concern writes; a read reaches the handler without them. Kernel requests
	// pass through here too and are judged by the credentials of the thread they name.
	if (req->newptr != nullptr) {
		struct ucred *cred = req->td != nullptr ? req->td->td_ucred
							: nullptr;
		if (!(oid->oid_kind & CTLFLAG_WR))
			return EPERM;
		if (oid->oid_kind & CTLFLAG_SECURE) {
			// The entry carries its own level in bits of oid_kind, so different entries can close
			// to writes at different secure levels.
			int lvl = (int)((oid->oid_kind & CTLMASK_SECURE) >>
					CTLSHIFT_SECURE);
			error = securelevel_gt(cred, lvl);
			if (error != 0)
				return error;
		}
		if (!(oid->oid_kind & CTLFLAG_ANYBODY)) {
			// The jail rule refuses the generic privilege to a jailed
			// root; entries with the prison flag let it write anyway.
			if (cred != nullptr && jailed(cred) &&
			    (oid->oid_kind & CTLFLAG_PRISON))
				error = suser_enabled && cred->cr_uid == 0 ? 0 : EPERM;
			else
				error = suser_cred(cred, 0);
			if (error != 0)
				return error;
		}
	}

	if (oid->oid_handler == nullptr)
		return EINVAL;
	// A node's handler gets the unused numbers instead of arg1 and arg2. For {0, 4, 6, 2}, where 4
	// is a node with a handler, indx is 2, so it receives {6, 2} and a count of 2.
	if (oid_is_node(oid))
		return oid->oid_handler(oid, name + indx, (int)namelen - indx,
					req);
	return oid->oid_handler(oid, oid->oid_arg1, oid->oid_arg2, req);
}

// Copy functions of kernel requests: plain copies, cut at the old length.

static int sysctl_old_kernel(struct sysctl_req *req, const void *p, size_t l)
{
	size_t i = 0;
	if (req->oldptr != nullptr) {
		i = l;
		// With oldlen 8, oldidx 4 and a piece of 8 bytes, 4 bytes are copied, oldidx becomes 12
		// and ENOMEM is returned. Testing for a full buffer first keeps the subtraction from
		// wrapping.
		if (req->oldlen <= req->oldidx)
			i = 0;
		else if (i > req->oldlen - req->oldidx)
			i = req->oldlen - req->oldidx;
		if (i > 0)
			memcpy((char *)req->oldptr + req->oldidx, p, i);
	}
	// Advances by the whole length even if little or nothing was copied, so a request without an
	// old buffer learns the size it needs.
	req->oldidx += l;
	if (req->oldptr != nullptr && i != l)
		return ENOMEM;
	return 0;
}

static int sysctl_new_kernel(struct sysctl_req *req, void *p, size_t l)
{
	if (req->newptr == nullptr)
		return 0;
	// newidx never passes newlen, so the difference cannot wrap. Too little input is refused
	// whole, and nothing is consumed.
	if (req->newlen - req->newidx < l)
		return EINVAL;
	memcpy(p, (const char *)req->newptr + req->newidx, l);
	req->newidx += l;
	return 0;
}

// Copy functions of user requests: the old buffer may be written only as
// far as validlen (the wired part once a handler wired it).

static int sysctl_old_user(struct sysctl_req *req, const void *p, size_t l)
{
	size_t origidx = req->oldidx;
	req->oldidx += l;
	if (req->oldptr == nullptr)
		return 0;
	size_t i = 0;
	if (origidx < req->validlen) {
		// With validlen 10, origidx 6 and l 8, 4 bytes go out, oldidx is already 14 and the result
		// is ENOMEM. Once origidx reaches validlen, pieces are only counted.
		i = min(req->validlen - origidx, l);
		int error = copyout(p, (char *)req->oldptr + origidx, i);
		if (error != 0)
			return error;
	}
	return i < l ? ENOMEM : 0;
}

static int sysctl_new_user(struct sysctl_req *req, void *p, size_t l)
{
	if (req->newptr == nullptr)
		return 0;
	if (req->newlen - req->newidx < l)
		return EINVAL;
	int error = copyin((const char *)req->newptr + req->newidx, p, l);
	// The index moves only after a good copy, so a fault leaves the input position where it was.
	if (error == 0)
		req->newidx += l;
	return error;
}

static void sysctl_result(struct sysctl_req *req, size_t *retval)
{
	if (retval == nullptr)
		return;
	// With 14 bytes produced for a valid length of 10, the caller is told 10, what the buffer
	// really holds. Without a buffer it is told 14, the size to allocate.
	if (req->oldptr != nullptr && req->oldidx > req->validlen)
		*retval = req->validlen;
	else
		*retval = req->oldidx;
}

extern "C" int kernel_sysctl(struct thread *td, int *name, u_int namelen,
			     void *old, size_t *oldlenp, const void *newp,
			     size_t newlen, size_t *retval, int flags)
{
	struct sysctl_req req;

	bzero(&req, sizeof(req));
	req.td = td;
	req.flags = flags;
	if (oldlenp != nullptr)
		req.oldlen = *oldlenp;
	req.validlen = req.oldlen;
	req.oldptr = old;
	if (newp != nullptr) {
		req.newlen = newlen;
		req.newptr = newp;
	}
	req.oldfunc = sysctl_old_kernel;
	req.newfunc = sysctl_new_kernel;
	req.lock = REQ_LOCKED;

	sx_xlock(&sysctllock);
	int error = sysctl_root(name, namelen, &req);
	sx_xunlock(&sysctllock);

	// ENOMEM goes on because a cut result still has a length to report. On other errors retval is
	// not written.
	if (error != 0 && error != ENOMEM)
		return error;
	sysctl_result(&req, retval);
	return error;
}

extern "C" int kernel_sysctlbyname(struct thread *td, const char *name,
				   void *old, size_t *oldlenp,
				   const void *newp, size_t newlen,
				   size_t *retval, int flags)
{
	int qoid[2] = {0, 3}; // sysctl.name2oid
	int oid[CTL_MAXNAME];
	size_t oidlen = sizeof(oid), plen;

	// The text goes in as the new data and the numbers come back as the old data. plen counts
	// bytes, so 12 means a name of three numbers where an int has 4 bytes.
	int error = kernel_sysctl(td, qoid, 2, oid, &oidlen, name, strlen(name),
				  &plen, flags);
	if (error != 0)
		return error;
	return kernel_sysctl(td, oid, (u_int)(plen / sizeof(int)), old, oldlenp,
			     newp, newlen, retval, flags);
}

extern "C" int userland_sysctl(struct thread *td, int *name, u_int namelen,
			       void *old, size_t *oldlenp, int inkernel,
			       const void *newp, size_t newlen, size_t *retval,
			       int flags)
{
	struct sysctl_req req;
	int error;

	bzero(&req, sizeof(req));
	req.td = td;
	req.flags = flags;
	if (oldlenp != nullptr) {
		// inkernel says only where oldlenp lives; old and newp are treated as user addresses in
		// both cases.
		if (inkernel) {
			req.oldlen = *oldlenp;
		} else {
			error = copyin(oldlenp, &req.oldlen, sizeof(*oldlenp));
			if (error != 0)
				return error;
		}
	}
	req.validlen = req.oldlen;
	if (old != nullptr) {
		// An early test of the range. The copies themselves still go through copyout and copyin,
		// which can fail on their own.
		if (!useracc(old, req.oldlen, VM_PROT_WRITE))
			return EFAULT;
		req.oldptr = old;
	}
	if (newp != nullptr) {
		if (!useracc(newp, newlen, VM_PROT_READ))
			return EFAULT;
		req.newlen = newlen;
		req.newptr = newp;
	}
	req.oldfunc = sysctl_old_user;
	req.newfunc = sysctl_new_user;
	req.lock = REQ_LOCKED;

	sx_xlock(&sysctllock);
	do {
		// A handler that returns EAGAIN is run again from the start, so both positions go back to
		// zero. A buffer wired in the first round stays wired, and a second wiring call returns at
		// once.
		req.oldidx = 0;
		req.newidx = 0;
		error = sysctl_root(name, namelen, &req);
	} while (error == EAGAIN);
	// validlen is the length that was wired, which may be less than oldlen. Zero means that wiring
	// was given up and there is nothing to undo.
	if (req.lock == REQ_WIRED && req.validlen > 0)
		vsunlock(req.oldptr, req.validlen);
	sx_xunlock(&sysctllock);

	if (error != 0 && error != ENOMEM)
		return error;
	sysctl_result(&req, retval);
	return error;
}

// Wires the user's old buffer so a handler may copy out while holding a
// lock it must not sleep with.
extern "C" int sysctl_wire_old_buffer(struct sysctl_req *req, size_t len)
{
	// A len of 0, or one not below the buffer's size, asks for the whole buffer.
	size_t wiredlen = (len > 0 && len < req->oldlen) ? len : req->oldlen;

	// Does nothing for kernel requests, which are told apart by their copy function, for calls
	// without a buffer, and for requests already wired or unlocked.
	if (req->lock != REQ_LOCKED || req->oldptr == nullptr ||
	    req->oldfunc != sysctl_old_user)
		return 0;
	if (wiredlen != 0) {
		int error = vslock(req->oldptr, wiredlen);
		if (error != 0) {
			if (error != ENOMEM)
				return error;
			// Lack of memory is not an error here. With validlen 0, sysctl_old_user copies nothing
			// and still counts, so the request ends in ENOMEM without touching the buffer.
			wiredlen = 0;
		}
		// Touch every page so that each is present and writable.
		uintptr_t start = (uintptr_t)req->oldptr;
		uintptr_t end = start + wiredlen;
		// With 4096-byte pages, a start of 0x1ffc and a length of 8, pg takes 0x1000 and 0x2000,
		// and the bytes touched are 0x1ffc and 0x2000. Each byte is written back as read, so the
		// contents do not change.
		for (uintptr_t pg = start & ~(uintptr_t)PAGE_MASK; pg < end;
		     pg += PAGE_SIZE) {
			char *cp = (char *)(pg < start ? start : pg);
			char dummy;
			if (copyin(cp, &dummy, 1) == 0)
				(void)copyout(&dummy, cp, 1);
		}
	}
	req->lock = REQ_WIRED;
	req->validlen = wiredlen;
	return 0;
}

// Standard handlers.

extern "C" int sysctl_handle_int(SYSCTL_HANDLER_ARGS)
{
	// A null arg1 makes the entry a constant held in arg2; writing to it gives EPERM. The old
	// value goes out before the new one is read, so one request can fetch and replace.
	int tmpout = arg1 != nullptr ? *(int *)arg1 : arg2;
	int error = SYSCTL_OUT(req, &tmpout, sizeof(int));
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (arg1 == nullptr)
		return EPERM;
	return SYSCTL_IN(req, arg1, sizeof(int));
}

extern "C" int sysctl_handle_char(SYSCTL_HANDLER_ARGS)
{
	// The value travels as an int though the variable is one byte. Input goes through a local and
	// is cut to its low byte, so writing 300 stores 44.
	int tmpout = arg1 != nullptr ? *(u_char *)arg1 : (arg2 & 0xff);
	int error = SYSCTL_OUT(req, &tmpout, sizeof(int));
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (arg1 == nullptr)
		return EPERM;
	int tmpin;
	error = SYSCTL_IN(req, &tmpin, sizeof(int));
	if (error == 0)
		*(u_char *)arg1 = (u_char)tmpin;
	return error;
}

extern "C" int sysctl_handle_long(SYSCTL_HANDLER_ARGS)
{
	// There is no constant form here, unlike in sysctl_handle_int: arg2 is an int and is not used
	// as a long.
	if (arg1 == nullptr)
		return EINVAL;
	long tmpout = *(long *)arg1;
	int error = SYSCTL_OUT(req, &tmpout, sizeof(long));
	if (error != 0 || req->newptr == nullptr)
		return error;
	return SYSCTL_IN(req, arg1, sizeof(long));
}

// arg2 is the size of the string's buffer.
extern "C" int sysctl_handle_string(SYSCTL_HANDLER_ARGS)
{
	char *tmparg;
	size_t outlen;

	// The copy may sleep for memory while the string changes.
	for (;;) {
		outlen = strlen((char *)arg1) + 1;
		tmparg = (char *)malloc(outlen, M_SYSCTLTMP, M_WAITOK);
		// strlcpy returns the full length of its source, so a result of outlen or more means that
		// the string grew after it was measured, and a larger copy is needed.
		if (strlcpy(tmparg, (char *)arg1, outlen) < outlen)
			break;
		free(tmparg, M_SYSCTLTMP);
	}
	int error = SYSCTL_OUT(req, tmparg, outlen);
	free(tmparg, M_SYSCTLTMP);
	if (error != 0 || req->newptr == nullptr)
		return error;

	size_t len = req->newlen - req->newidx;
	// The input must leave room for the NUL: with an arg2 of 32, 31 bytes are taken and 32 are
	// refused. An arg2 of 0 makes the string read-only.
	if (arg2 <= 0 || len >= (size_t)arg2)
		return EINVAL;
	error = SYSCTL_IN(req, arg1, len);
	((char *)arg1)[len] = '\0';
	return error;
}

// Two equal results around a copy are taken to mean that the thread did not give up the processor
// in between.
static int switch_generation(void)
{
	struct thread *td = curthread;
	return td != nullptr ? td->td_swvoltick : 0;
}

// A switch during the copy may have let the data change under it; the
// copy is made again, up to three times in all.
static int opaque_copy(struct sysctl_req *req, void *arg1, int arg2, bool out,
		       bool in)
{
	// A copy moves the positions in the request, so a repeat must start from this saved state or
	// it would append a second time.
	struct sysctl_req req2 = *req;
	int tries = 0;
	int error;

	for (;;) {
		int generation = switch_generation();
		error = out ? SYSCTL_OUT(req, arg1, (size_t)arg2)
			    : SYSCTL_IN(req, arg1, (size_t)arg2);
		if (error != 0)
			return error;
		tries++;
		// The third copy is accepted even if a switch happened again; the caller is not told.
		if (generation == switch_generation() || tries >= 3)
			break;
		*req = req2;
	}
	// Input is taken once, after the old value has gone out, and is not repeated on a switch. A
	// request without new data gets 0 from the copy function.
	if (out && in)
		error = SYSCTL_IN(req, arg1, (size_t)arg2);
	return error;
}

extern "C" int sysctl_handle_opaque(SYSCTL_HANDLER_ARGS)
{
	return opaque_copy(req, arg1, arg2, true, true);
}

extern "C" int sysctl_handle_copyout_opaque(SYSCTL_HANDLER_ARGS)
{
	return opaque_copy(req, arg1, arg2, true, false);
}

extern "C" int sysctl_handle_copyin_opaque(SYSCTL_HANDLER_ARGS)
{
	return opaque_copy(req, arg1, arg2, false, true);
}

// The variable holds ticks; the entry shows milliseconds.
extern "C" int sysctl_msec_to_ticks(SYSCTL_HANDLER_ARGS)
{
	int tt = *(int *)arg1;
	// With hz 100, 5 ticks show as 50 ms. Writing 25 ms gives 100 * 25 / 1000 = 2 ticks, which
	// reads back as 20, and 9 ms comes to 0 ticks and is refused. The 64-bit products keep large
	// values from overflowing.
	int s = (int)((int64_t)tt * 1000 / hz);
	int error = sysctl_handle_int(oidp, &s, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	tt = (int)((int64_t)hz * s / 1000);
	if (tt < 1)
		return EINVAL;
	*(int *)arg1 = tt;
	return 0;
}

// The internal nodes under "sysctl".

// Numeric name to dotted text; components not in the tree come out as
// numbers.
static int sysctl_sysctl_name(SYSCTL_HANDLER_ARGS)
{
	int *name = (int *)arg1;
	u_int namelen = (u_int)arg2;
	struct sysctl_oid_list *lsp = &sysctl__children;
	bool first = true;
	int error = 0;

	while (namelen > 0) {
		struct sysctl_oid *oid = nullptr;
		if (lsp != nullptr) {
			SLIST_FOREACH(oid, lsp, oid_link) {
				if (oid->oid_number == *name)
					break;
			}
		}
		if (!first)
			error = SYSCTL_OUT(req, ".", 1);
		first = false;
		if (error == 0 && oid != nullptr) {
			error = SYSCTL_OUT(req, oid->oid_name,
					   strlen(oid->oid_name));
			// Below a leaf or a node with a handler there is no list to look in, so the remaining
			// numbers are printed as they are.
			lsp = oid_is_node(oid) && oid->oid_handler == nullptr
				  ? SYSCTL_CHILDREN(oid)
				  : nullptr;
		} else if (error == 0) {
			// Just enough for the longest int: -2147483648 has 11 characters, and the NUL makes
			// 12.
			char buf[12];
			snprintf(buf, sizeof(buf), "%d", *name);
			error = SYSCTL_OUT(req, buf, strlen(buf));
			lsp = nullptr;
		}
		if (error != 0)
			return error;
		namelen--;
		name++;
	}
	return SYSCTL_OUT(req, "", 1);
}
SYSCTL_NODE(_sysctl, 1, name, CTLFLAG_RD, sysctl_sysctl_name, nullptr);

// A node with a handler counts as a leaf: the names below it belong to the handler, so a walk
// cannot go down there.
static bool oid_is_leaf(const struct sysctl_oid *oidp)
{
	return !oid_is_node(oidp) || oidp->oid_handler != nullptr;
}

// The first leaf of a subtree, depth first; its path goes to next[level..].
static bool first_leaf(struct sysctl_oid_list *lsp, int *next, int level,
		       int *len, struct sysctl_oid **oidpp)
{
	if (level >= CTL_MAXNAME)
		return false;
	struct sysctl_oid *oidp;
	SLIST_FOREACH(oidp, lsp, oid_link) {
		// Skipping a node hides its whole subtree from the walk, though its entries can still be
		// reached by number.
		if (oidp->oid_kind & CTLFLAG_SKIP)
			continue;
		next[level] = oidp->oid_number;
		if (oid_is_leaf(oidp)) {
			*len = level + 1;
			*oidpp = oidp;
			return true;
		}
		// A node without any visible leaf returns false and the scan goes on to its next sibling,
		// which overwrites next[level]. The array is therefore meaningful only after success, up
		// to *len.
		if (first_leaf(SYSCTL_CHILDREN(oidp), next, level + 1, len,
			       oidpp))
			return true;
	}
	return false;
}

// The first leaf that comes after name (relative to this list) in depth
// first, ascending order.
static bool leaf_after(struct sysctl_oid_list *lsp, const int *name,
		       u_int namelen, int *next, int level, int *len,
		       struct sysctl_oid **oidpp)
{
	// The name is used up at a plain node, so its successor is the first leaf beneath that node.
	if (namelen == 0)
		return first_leaf(lsp, next, level, len, oidpp);
	if (level >= CTL_MAXNAME)
		return false;
	struct sysctl_oid *oidp;
	SLIST_FOREACH(oidp, lsp, oid_link) {
		if (oidp->oid_kind & CTLFLAG_SKIP)
			continue;
		// Take node 1 with leaves 1 and 3, then leaf 4, and the name {1, 3}. Inside node 1, 1 is
		// too small and 3 is the name itself, so the search comes back up and returns {4}.
		if (oidp->oid_number < *name)
			continue;
		next[level] = oidp->oid_number;
		if (oidp->oid_number == *name) {
			// A leaf on the name's own path comes before it.
			if (oid_is_leaf(oidp))
				continue;
			if (leaf_after(SYSCTL_CHILDREN(oidp), name + 1,
				       namelen - 1, next, level + 1, len,
				       oidpp))
				return true;
			continue;
		}
		if (oid_is_leaf(oidp)) {
			*len = level + 1;
			*oidpp = oidp;
			return true;
		}
		if (first_leaf(SYSCTL_CHILDREN(oidp), next, level + 1, len,
			       oidpp))
			return true;
	}
	return false;
}

static int sysctl_sysctl_next(SYSCTL_HANDLER_ARGS)
{
	int name[CTL_MAXNAME], next[CTL_MAXNAME];
	u_int namelen = min((u_int)arg2, CTL_MAXNAME);
	struct sysctl_oid *oid;
	int len;

	memcpy(name, arg1, namelen * sizeof(int));
	// ENOENT is how a walker learns that it has reached the end. An empty name starts the walk at
	// the first leaf of the tree.
	if (!leaf_after(&sysctl__children, name, namelen, next, 0, &len, &oid))
		return ENOENT;
	// A walker handed back its own argument would go round for ever.
	if ((u_int)len == namelen &&
	    memcmp(name, next, namelen * sizeof(int)) == 0) {
		printf("Bad oid %s", oid->oid_name);
		for (u_int i = 0; i < namelen; i++)
			printf(":0x%x", name[i]);
		printf("\n");
		return ENOENT;
	}
	return SYSCTL_OUT(req, next, (size_t)len * sizeof(int));
}
SYSCTL_NODE(_sysctl, 2, next, CTLFLAG_RD, sysctl_sysctl_next, nullptr);

// Dotted text (changed in place) to a numeric name.
static int name2oid(char *name, int *oid, int *len)
{
	struct sysctl_oid_list *lsp = &sysctl__children;

	if (*name == '\0')
		return ENOENT;
	char *p = name + strlen(name) - 1;
	// One trailing dot is dropped, so "kern." means the same as "kern".
	if (*p == '.')
		*p = '\0';
	*len = 0;

	for (;;) {
		for (p = name; *p != '\0' && *p != '.'; p++)
			;
		// Remembered before the separator is overwritten, because afterwards the last component
		// looks like any other.
		bool last = *p == '\0';
		*p = '\0';
		struct sysctl_oid *oidp = sysctl_find_oidname(name, lsp);
		if (oidp == nullptr || *len >= CTL_MAXNAME)
			return ENOENT;
		oid[(*len)++] = oidp->oid_number;
		if (last)
			return 0;
		// Text can go down only through plain nodes; the names under a handler are not in the tree
		// and cannot be looked up.
		if (!oid_is_node(oidp) || oidp->oid_handler != nullptr)
			return ENOENT;
		lsp = SYSCTL_CHILDREN(oidp);
		name = p + 1;
	}
}

static int sysctl_sysctl_name2oid(SYSCTL_HANDLER_ARGS)
{
	int oid[CTL_MAXNAME];
	int len;

	if (req->newlen == 0)
		return ENOENT;
	if (req->newlen >= MAXPATHLEN)
		return ENAMETOOLONG;
	// The extra byte is for the NUL added below, since the input may come without one, as it does
	// from kernel_sysctlbyname.
	char *p = (char *)malloc(req->newlen + 1, M_SYSCTL, M_WAITOK);
	int error = SYSCTL_IN(req, p, req->newlen);
	if (error != 0) {
		free(p, M_SYSCTL);
		return error;
	}
	p[req->newlen] = '\0';
	error = name2oid(p, oid, &len);
	free(p, M_SYSCTL);
	if (error != 0)
		return error;
	return SYSCTL_OUT(req, oid, (size_t)len * sizeof(int));
}
// The name arrives as new data, which sysctl_root treats as a write. Without the write flag every
// lookup would fail with EPERM, and without CTLFLAG_ANYBODY it would need privilege.
SYSCTL_PROC(_sysctl, 3, name2oid, CTLFLAG_RW | CTLFLAG_ANYBODY, nullptr, 0,
	    sysctl_sysctl_name2oid, "I", nullptr);

static int sysctl_sysctl_oidfmt(SYSCTL_HANDLER_ARGS)
{
	struct sysctl_oid *oid;
	// A name that runs on below a node with a handler resolves to that node, so the answer
	// describes the node.
	int error = sysctl_find_oid((int *)arg1, (u_int)arg2, &oid, nullptr,
				    req);
	if (error != 0)
		return error;
	if (oid->oid_fmt == nullptr)
		return ENOENT;
	// The reply is the raw oid_kind word followed directly by the format string with its NUL.
	error = SYSCTL_OUT(req, &oid->oid_kind, sizeof(oid->oid_kind));
	if (error != 0)
		return error;
	return SYSCTL_OUT(req, oid->oid_fmt, strlen(oid->oid_fmt) + 1);
}
SYSCTL_NODE(_sysctl, 4, oidfmt, CTLFLAG_RD, sysctl_sysctl_oidfmt, nullptr);

static int sysctl_sysctl_oiddescr(SYSCTL_HANDLER_ARGS)
{
	struct sysctl_oid *oid;
	int error = sysctl_find_oid((int *)arg1, (u_int)arg2, &oid, nullptr,
				    req);
	if (error != 0)
		return error;
	if (oid->oid_descr == nullptr)
		return ENOENT;
	return SYSCTL_OUT(req, oid->oid_descr, strlen(oid->oid_descr) + 1);
}
SYSCTL_NODE(_sysctl, 5, oiddescr, CTLFLAG_RD, sysctl_sysctl_oiddescr, nullptr);

// System calls.

extern "C" int __sysctl(struct thread *td, struct sysctl_args *uap)
{
	int name[CTL_MAXNAME];
	size_t j;

	// The upper bound protects the fixed array that the numbers are copied into. Names of a single
	// number are refused here but not by kernel_sysctl.
	if (uap->namelen > CTL_MAXNAME || uap->namelen < 2)
		return EINVAL;
	int error = copyin(uap->name, name, uap->namelen * sizeof(int));
	if (error != 0)
		return error;

	mtx_lock(&Giant);
	error = userland_sysctl(td, name, uap->namelen, uap->old, uap->oldlenp,
				0, uap->newp, uap->newlen, &j, 0);
	// These are the two results after which userland_sysctl has filled in j. A failed copyout
	// replaces even ENOMEM.
	if ((error == 0 || error == ENOMEM) && uap->oldlenp != nullptr) {
		int e = copyout(&j, uap->oldlenp, sizeof(j));
		if (e != 0)
			error = e;
	}
	mtx_unlock(&Giant);
	return error;
}

// The system-information record of the old kernel-information call: zero
// but for three offsets, followed by the strings they point at.
struct bsdi_si {
	u_int machine;     // offset of the machine string
	u_int pad1[7];
	u_int ostype;      // offset of the OS type string (sizeof the record)
	u_int osrelease;   // offset of the release string
	u_int pad2[13];
};
static_assert(sizeof(struct bsdi_si) == 92);
static_assert(__builtin_offsetof(struct bsdi_si, ostype) == 32);
static_assert(__builtin_offsetof(struct bsdi_si, osrelease) == 36);

#define KINFO_PROC 0x0000
#define KINFO_RT 0x0100
#define KINFO_VNODE 0x0200
#define KINFO_FILE 0x0300
#define KINFO_METER 0x0400
#define KINFO_LOADAVG 0x0500
#define KINFO_CLOCKRATE 0x0600
#define KINFO_BSDI_SYSINFO 0x6500

static int getkerninfo_sysinfo(struct getkerninfo_args *uap, size_t *sizep,
			       size_t *neededp)
{
	struct bsdi_si si;
	size_t l1 = strlen(ostype) + 1, l2 = strlen(osrelease) + 1;
	size_t l3 = strlen(machine) + 1;
	size_t strs = l1 + l2 + l3;
	size_t needed = sizeof(si) + strs;

	bzero(&si, sizeof(si));
	// The strings follow the record in the order type, release, machine. With l1 = 4 and l2 = 4
	// their offsets are 92, 96 and 100.
	si.ostype = sizeof(si);
	si.osrelease = (u_int)(sizeof(si) + l1);
	si.machine = (u_int)(sizeof(si) + l1 + l2);
	*neededp = needed;
	*sizep = needed;
	if (uap->where == nullptr || uap->size == nullptr)
		return 0;

	size_t left;
	int error = copyin(uap->size, &left, sizeof(left));
	if (error != 0)
		return error;
	// A short buffer gets the front part and no error. The size handed back is what was copied,
	// while *neededp keeps the full size.
	left = min(left, needed);

	char *buf = (char *)malloc(needed, M_TEMP, M_WAITOK);
	memcpy(buf, &si, sizeof(si));
	memcpy(buf + sizeof(si), ostype, l1);
	memcpy(buf + sizeof(si) + l1, osrelease, l2);
	memcpy(buf + sizeof(si) + l1 + l2, machine, l3);
	error = copyout(buf, uap->where, left);
	free(buf, M_TEMP);
	*sizep = left;
	return error;
}

extern "C" int ogetkerninfo(struct thread *td, struct getkerninfo_args *uap)
{
	int name[6];
	u_int namelen;
	size_t size = 0, needed = 0;
	int error;

	mtx_lock(&Giant);
	// The second byte of op picks the table and the low byte is an argument within it. For the
	// routing case 0x20103 gives name[3] = 2 and name[4] = 3.
	switch (uap->op & 0xff00) {
	case KINFO_PROC:
		name[0] = CTL_KERN;
		name[1] = KERN_PROC;
		name[2] = uap->op & 0xff;
		name[3] = uap->arg;
		namelen = 4;
		break;
	case KINFO_RT:
		name[0] = CTL_NET;
		name[1] = 17; // the routing domain
		name[2] = 0;
		name[3] = (uap->op & 0xff0000) >> 16;
		name[4] = uap->op & 0xff;
		name[5] = uap->arg;
		namelen = 6;
		break;
	case KINFO_VNODE:
		name[0] = CTL_KERN;
		name[1] = KERN_VNODE;
		namelen = 2;
		break;
	case KINFO_FILE:
		name[0] = CTL_KERN;
		name[1] = KERN_FILE;
		namelen = 2;
		break;
	case KINFO_METER:
		name[0] = CTL_VM;
		name[1] = VM_METER;
		namelen = 2;
		break;
	case KINFO_LOADAVG:
		name[0] = CTL_VM;
		name[1] = VM_LOADAVG;
		namelen = 2;
		break;
	case KINFO_CLOCKRATE:
		name[0] = CTL_KERN;
		name[1] = KERN_CLOCKRATE;
		namelen = 2;
		break;
	case KINFO_BSDI_SYSINFO:
		namelen = 0;
		break;
	default:
		mtx_unlock(&Giant);
		return EOPNOTSUPP;
	}

	if (namelen == 0)
		error = getkerninfo_sysinfo(uap, &size, &needed);
	else
		error = userland_sysctl(td, name, namelen, uap->where,
					uap->size, 0, nullptr, 0, &size, 0);
	if (error == 0) {
		// needed is set only by the system-information case, where the call returns the full size
		// even if less was copied. Otherwise the return value and the stored size agree.
		td->td_retval[0] = (register_t)(needed != 0 ? needed : size);
		if (uap->size != nullptr)
			error = copyout(&size, uap->size, sizeof(size));
	}
	mtx_unlock(&Giant);
	return error;
}

#ifndef HOST_TEST
#include "sys/sysent.h"
#include "sys/syscall.h"
// Both calls take Giant themselves.
static void sysctl_sysent(void *dummy __unused)
{
	sysent[SYS___sysctl] = {SYF_MPSAFE | 6, (sy_call_t *)__sysctl, 0, 0, 0, 0};
	sysent[SYS_ogetkerninfo] = {SYF_MPSAFE | 4, (sy_call_t *)ogetkerninfo, 0, 0, 0, 0};
}
SYSINIT(sysctl_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, sysctl_sysent, nullptr);
#endif
