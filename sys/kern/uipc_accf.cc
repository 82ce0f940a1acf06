// Accept filters: the registry of filters by name, the module event
// handler that filter modules use, and the listening socket's option
// that installs, reads back and removes a filter.

#include "sys/socketvar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Keeps a mutex-protected list of accept filters and attaches them to listening sockets. A filter
// module's load event puts a copy of its description on the list; do_setopt_accept_filter looks it
// up by name and hangs an accept_filter_state on the socket, under the socket lock. Entries are
// never unlinked: an unload only clears the callback, and a later load under the same name puts
// one back. That is why a pointer from accept_filt_get can be used after the list mutex is
// dropped.
MALLOC_DEFINE(M_ACCF, "accf", "accept filter data");

extern "C" {
struct mtx accept_filter_mtx;
int accept_filt_unloadable;
}
static struct accept_filter *accept_filtlsthd;  // newest first

static void accept_filter_init(void *)
{
	mtx_init(&accept_filter_mtx, "accept_filter_mtx", nullptr, MTX_DEF);
}
SYSINIT(accept_filter, SI_SUB_LOCK, SI_ORDER_ANY, accept_filter_init, nullptr);

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, OID_AUTO, accf, CTLFLAG_RW, nullptr, "Accept filters");
SYSCTL_INT(_net_inet_accf, OID_AUTO, unloadable, CTLFLAG_RW, &accept_filt_unloadable, 0,
	   "Allow unload of accept filters (not recommended)");

static void accf_lock(void)
{
	if (!mtx_initialized(&accept_filter_mtx))
		accept_filter_init(nullptr);
	mtx_lock(&accept_filter_mtx);
}

// The caller holds accept_filter_mtx. Entries with a cleared callback are found too, which
// accept_filt_add needs to bring them back.
static struct accept_filter *accf_find(const char *name)
{
	for (struct accept_filter *p = accept_filtlsthd; p != nullptr; p = p->accf_next)
		if (strcmp(p->accf_name, name) == 0)
			return p;
	return nullptr;
}

// On success the registry owns filt, either linked in or freed after its callback was moved to the
// old entry, so the caller must not touch it again. On EEXIST it still belongs to the caller.
extern "C" int accept_filt_add(struct accept_filter *filt)
{
	accf_lock();
	struct accept_filter *p = accf_find(filt->accf_name);
	if (p != nullptr) {
		int error = EEXIST;
		if (p->accf_callback == nullptr) {
			// Loaded again after an unload: the old entry comes back.
			p->accf_callback = filt->accf_callback;
			error = 0;
		}
		mtx_unlock(&accept_filter_mtx);
		if (error == 0)
			free(filt, M_ACCF);
		return error;
	}
	filt->accf_next = accept_filtlsthd;
	accept_filtlsthd = filt;
	mtx_unlock(&accept_filter_mtx);
	return 0;
}

// The entry stays linked because sockets may still point to it through so_accept_filter.
extern "C" int accept_filt_del(char *name)
{
	accf_lock();
	struct accept_filter *p = accf_find(name);
	if (p != nullptr)
		p->accf_callback = nullptr;
	mtx_unlock(&accept_filter_mtx);
	return p != nullptr ? 0 : ENOENT;
}

extern "C" struct accept_filter *accept_filt_get(char *name)
{
	accf_lock();
	struct accept_filter *p = accf_find(name);
	mtx_unlock(&accept_filter_mtx);
	return p;
}

extern "C" int accept_filt_generic_mod_event(void *, int event, void *data)
{
	struct accept_filter *accfp = (struct accept_filter *)data;
	switch (event) {
	case ACCF_MOD_LOAD: {
		struct accept_filter *p =
		    (struct accept_filter *)malloc(sizeof(*p), M_ACCF, M_WAITOK);
		// The registry gets a heap copy since its entries outlast the module's own data.
		bcopy(accfp, p, sizeof(*p));
		// A refused copy is not kept anywhere: free it here.
		int error = accept_filt_add(p);
		if (error != 0)
			free(p, M_ACCF);
		return error;
	}
	case ACCF_MOD_UNLOAD:
		if (accept_filt_unloadable)
			return accept_filt_del(accfp->accf_name);
		return EOPNOTSUPP;
	case ACCF_MOD_SHUTDOWN:
		return 0;
	}
	return EOPNOTSUPP;
}

// Frees the state and its saved argument string but not so_accept_filter_arg, which is left to the
// filter's accf_destroy.
static void accf_state_free(struct accept_filter_state *af)
{
	if (af->so_accept_filter_str != nullptr)
		free(af->so_accept_filter_str, M_ACCF);
	free(af, M_ACCF);
}

// A missing option or value removes the filter, which also succeeds when there is none; otherwise
// the named filter is installed. The socket must be listening in both cases.
extern "C" int do_setopt_accept_filter(struct socket *so, struct sockopt *sopt)
{
	int error = 0;
	if (sopt == nullptr || sopt->sopt_val == nullptr) {
		SOCK_LOCK(so);
		if (!(so->so_options & SO_ACCEPTCONN)) {
			SOCK_UNLOCK(so);
			return EINVAL;
		}
		struct accept_filter_state *af = so->so_accf;
		if (af != nullptr) {
			// accf_destroy is given only the socket, so it has to run while so_accf is still in
			// place.
			if (af->so_accept_filter != nullptr &&
			    af->so_accept_filter->accf_destroy != nullptr)
				af->so_accept_filter->accf_destroy(so);
			accf_state_free(af);
			so->so_accf = nullptr;
		}
		so->so_options &= ~SO_ACCEPT_FILTER;
		SOCK_UNLOCK(so);
		return 0;
	}

	struct accept_filter_arg *afap =
	    (struct accept_filter_arg *)malloc(sizeof(*afap), M_TEMP, M_WAITOK | M_ZERO);
	struct accept_filter_state *newaf = nullptr;
	error = sooptcopyin(sopt, afap, sizeof(*afap), sizeof(*afap));
	// The names come from the caller and may fill their arrays, so both are terminated before
	// strcmp and strlen see them.
	afap->af_name[sizeof(afap->af_name) - 1] = '\0';
	afap->af_arg[sizeof(afap->af_arg) - 1] = '\0';
	if (error != 0)
		goto out;
	{
		struct accept_filter *afp = accept_filt_get(afap->af_name);
		if (afp == nullptr) {
			error = ENOENT;
			goto out;
		}
		// These allocations may sleep and are therefore made before the socket lock is taken; the
		// socket's state is tested after that, under the lock.
		newaf = (struct accept_filter_state *)malloc(sizeof(*newaf), M_ACCF,
							     M_WAITOK | M_ZERO);
		if (afp->accf_create != nullptr && afap->af_arg[0] != '\0') {
			// Kept so that do_getopt_accept_filter can report it; "abc" takes 4 bytes with its
			// terminator.
			size_t len = strlen(afap->af_arg) + 1;
			newaf->so_accept_filter_str = (char *)malloc(len, M_ACCF, M_WAITOK);
			strlcpy(newaf->so_accept_filter_str, afap->af_arg, len);
		}
		SOCK_LOCK(so);
		// An installed filter is not replaced: it has to be removed first.
		if (!(so->so_options & SO_ACCEPTCONN) || so->so_accf != nullptr) {
			error = EINVAL;
			SOCK_UNLOCK(so);
			goto out;
		}
		// A null result from accf_create means that it refused the argument. A filter without
		// accf_create ignores the argument and keeps a null so_accept_filter_arg.
		if (afp->accf_create != nullptr) {
			newaf->so_accept_filter_arg = afp->accf_create(so, afap->af_arg);
			if (newaf->so_accept_filter_arg == nullptr) {
				error = EINVAL;
				SOCK_UNLOCK(so);
				goto out;
			}
		}
		newaf->so_accept_filter = afp;
		so->so_accf = newaf;
		so->so_options |= SO_ACCEPT_FILTER;
		// The socket owns the state now; without this the cleanup below would free it.
		newaf = nullptr;
		SOCK_UNLOCK(so);
	}
out:
	if (newaf != nullptr)
		accf_state_free(newaf);
	free(afap, M_TEMP);
	return error;
}

extern "C" int do_getopt_accept_filter(struct socket *so, struct sockopt *sopt)
{
	// Zeroed because the whole structure is copied out, including the bytes after the two strings.
	struct accept_filter_arg *afap =
	    (struct accept_filter_arg *)malloc(sizeof(*afap), M_TEMP, M_WAITOK | M_ZERO);
	int error = 0;
	SOCK_LOCK(so);
	if (!(so->so_options & SO_ACCEPTCONN) || !(so->so_options & SO_ACCEPT_FILTER) ||
	    so->so_accf == nullptr) {
		error = EINVAL;
	} else {
		strlcpy(afap->af_name, so->so_accf->so_accept_filter->accf_name,
			sizeof(afap->af_name));
		if (so->so_accf->so_accept_filter_str != nullptr)
			strlcpy(afap->af_arg, so->so_accf->so_accept_filter_str,
				sizeof(afap->af_arg));
	}
	// The answer is complete in afap, so the lock is dropped before the copy to user space, which
	// may sleep.
	SOCK_UNLOCK(so);
	if (error == 0)
		error = sooptcopyout(sopt, afap, sizeof(*afap));
	free(afap, M_TEMP);
	return error;
}
