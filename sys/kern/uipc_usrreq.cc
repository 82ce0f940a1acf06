// The local domain (family 1): sockets of one machine joined through
// names in the file system or as pairs. Stream and datagram sockets,
// peer credentials, descriptors and credentials passed in control
// messages, and the collector of descriptors that only messages in
// transit still reach.

#include "net/link/raw_cb.h"
#include "sys/systm.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/stat.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/taskqueue.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/un.h"
#include "sys/unpcb.h"
#include "sys/vnode.h"
#include "vm/uma.h"

// Implements the socket requests of local sockets on protocol control blocks (struct unpcb) that
// point straight at each other, so a send appends to the peer's receive buffer without a network
// layer between. The socket layer enters through uipc_usrreqs, which the stream and datagram
// entries of localsw share. unp_mtx guards the connection pointers, the two pcb lists and the
// in-flight count; it is dropped around path lookup and other work that may sleep. Descriptors
// become file pointers in unp_internalize, travel in control mbufs, and become descriptors again
// in unp_externalize or are released by unp_dispose. uipc_detach queues unp_gc when files are
// still in flight.
MALLOC_DECLARE(M_SONAME);
MALLOC_DECLARE(M_TEMP);

extern "C" {

// Weak, so the kernel links without a definition; the call in unp_externalize tests the address
// first.
void knote_fdclose(struct thread *td, int fd) __attribute__((weak));

static uma_zone_t unp_zone;
struct unp_head unp_shead, unp_dhead;
unsigned unp_count;
uint64_t unp_gencnt;
static uint32_t unp_ino;
int unp_rights;      // files in flight
int unp_defer;       // files deferred in the running collection
int unp_taskcount;   // collections run
int unp_recycled;    // files the collector reclaimed
static struct task unp_gc_task;
static struct mtx unp_mtx;

#define UNP_LOCK() mtx_lock(&unp_mtx)
#define UNP_UNLOCK() mtx_unlock(&unp_mtx)
#define UNP_LOCK_ASSERT() mtx_assert(&unp_mtx, MA_OWNED)

// Defaults that uipc_attach reads when a socket has no reservation yet, so a change through sysctl
// affects sockets attached later, not existing ones.
static u_long unpst_sendspace = 8192;
static u_long unpst_recvspace = 8192;
static u_long unpdg_sendspace = 2048;  // the datagram send reservation
static u_long unpdg_recvspace = 4096;

// Stands in for the address of an unbound or missing socket: 16 bytes, of which 2 are length and
// family and 14 are zero path bytes.
static const struct sockaddr sun_noname = {16, AF_LOCAL, {}};

static int unp_pcblist(SYSCTL_HANDLER_ARGS);

SYSCTL_NODE(_net, AF_LOCAL, local, CTLFLAG_RW, nullptr, "Local domain");
SYSCTL_NODE(_net_local, SOCK_STREAM, stream, CTLFLAG_RW, nullptr, "SOCK_STREAM");
SYSCTL_NODE(_net_local, SOCK_DGRAM, dgram, CTLFLAG_RW, nullptr, "SOCK_DGRAM");
SYSCTL_ULONG(_net_local_stream, OID_AUTO, sendspace, CTLFLAG_RW, &unpst_sendspace, 0, "");
SYSCTL_ULONG(_net_local_stream, OID_AUTO, recvspace, CTLFLAG_RW, &unpst_recvspace, 0, "");
SYSCTL_ULONG(_net_local_dgram, OID_AUTO, maxdgram, CTLFLAG_RW, &unpdg_sendspace, 0, "");
SYSCTL_ULONG(_net_local_dgram, OID_AUTO, recvspace, CTLFLAG_RW, &unpdg_recvspace, 0, "");
SYSCTL_INT(_net_local, OID_AUTO, inflight, CTLFLAG_RD, &unp_rights, 0, "");
SYSCTL_INT(_net_local, OID_AUTO, taskcount, CTLFLAG_RD, &unp_taskcount, 0, "");
SYSCTL_INT(_net_local, OID_AUTO, recycled, CTLFLAG_RD, &unp_recycled, 0, "");
// The socket type is passed as arg2, by which the shared handler picks the list to walk.
SYSCTL_PROC(_net_local_stream, OID_AUTO, pcblist, CTLFLAG_RD | CTLTYPE_OPAQUE, nullptr,
	    SOCK_STREAM, unp_pcblist, "S,xunpcb", "List of active local stream sockets");
SYSCTL_PROC(_net_local_dgram, OID_AUTO, pcblist, CTLFLAG_RD | CTLTYPE_OPAQUE, nullptr,
	    SOCK_DGRAM, unp_pcblist, "S,xunpcb", "List of active local datagram sockets");

// Keeps the limit on control blocks equal to the limit on sockets when the latter is changed at
// run time.
static void unp_zone_change(void *)
{
	uma_zone_set_max(unp_zone, maxsockets);
}

void unp_init(void)
{
	unp_zone = uma_zcreate("unpcb", sizeof(struct unpcb), nullptr, nullptr, nullptr, nullptr,
			       UMA_ALIGN_PTR, 0);
	if (unp_zone == nullptr)
		panic("unp_init");
	if (maxsockets > 0)
		uma_zone_set_max(unp_zone, maxsockets);
	// The zone must exist before this handler is registered, because the handler uses unp_zone
	// without a check.
	EVENTHANDLER_REGISTER(maxsockets_change, unp_zone_change, nullptr, EVENTHANDLER_PRI_ANY);
	LIST_INIT(&unp_shead);
	LIST_INIT(&unp_dhead);
	TASK_INIT(&unp_gc_task, 0, unp_gc, nullptr);
	// Recursion is needed: unp_connect calls sonewconn with the mutex held, and that attaches the
	// new socket through uipc_attach, which takes the mutex again.
	mtx_init(&unp_mtx, "unp", nullptr, MTX_DEF | MTX_RECURSE);
}

// A socket vnode's bound socket lives in the vnode's type-specific word.
static struct socket *vp_socket(struct vnode *vp)
{
	return static_cast<struct socket *>(vp->v_un.vu_other);
}

// Vnode work holds Giant unless the file system may run without it.
static bool unp_vfs_giant(struct vnode *vp)
{
	if (mpsafe_vfs && (vp->v_mount == nullptr || (vp->v_mount->mnt_kern_flag & MKF_MPSAFE)))
		return false;
	mtx_lock(&Giant);
	// True tells the caller that it now owns Giant and must unlock it.
	return true;
}

// An address buffer for accept and the name calls: at least 106 bytes.
static struct sockaddr *unp_addrbuf(const struct sockaddr *sa)
{
	// sa_len decides how much is copied, so an address longer than sockaddr_un gets a buffer of
	// its own length; a shorter one is followed by zeros.
	size_t len = sa->sa_len > sizeof(struct sockaddr_un) ? sa->sa_len
							    : sizeof(struct sockaddr_un);
	// May sleep, so callers must not hold unp_mtx here.
	auto *n = (struct sockaddr *)malloc(len, M_SONAME, M_WAITOK | M_ZERO);
	bcopy(sa, n, sa->sa_len);
	return n;
}

// --- Joining and parting --------------------------------------------------------

static int unp_connect2(struct socket *so, struct socket *so2, int connect)
{
	UNP_LOCK_ASSERT();
	// Checked before any pointer is set, so a mismatch leaves both sockets as they were.
	if (so2->so_type != so->so_type)
		return EPROTOTYPE;
	struct unpcb *unp = sotounpcb(so), *unp2 = sotounpcb(so2);
	unp->unp_conn = unp2;
	switch (so->so_type) {
	case SOCK_DGRAM:
		// A datagram connection is one-way: the target's unp_conn stays untouched, and the sender
		// is put on the target's unp_refs so that uipc_detach can find and drop it.
		LIST_INSERT_HEAD(&unp2->unp_refs, unp, unp_reflink);
		soisconnected(so);
		break;
	case SOCK_STREAM:
		// A stream connection is symmetric; both pointers are set under one hold of unp_mtx, so
		// neither side is seen half joined.
		unp2->unp_conn = unp;
		// With the wait option on either end a connecting socket stays in the connecting state,
		// while the other end is already connected. Pairs pass connect as 0 and are connected at
		// once.
		if (connect && ((unp->unp_flags | unp2->unp_flags) & UNP_CONNECT_WAIT))
			soisconnecting(so);
		else
			soisconnected(so);
		soisconnected(so2);
		break;
	default:
		panic("unp_connect2");
	}
	return 0;
}

// Undoes unp_connect2 from either end. An unconnected pcb is accepted and left alone, so close
// followed by detach may both call it.
static void unp_disconnect(struct unpcb *unp)
{
	UNP_LOCK_ASSERT();
	struct unpcb *unp2 = unp->unp_conn;
	if (unp2 == nullptr)
		return;
	unp->unp_conn = nullptr;
	struct socket *so = unp->unp_socket;
	switch (so->so_type) {
	case SOCK_DGRAM:
		// Takes the pcb off its target's unp_refs; the loop in uipc_detach depends on this to make
		// progress.
		LIST_REMOVE(unp, unp_reflink);
		SOCK_LOCK(so);
		so->so_state &= ~SS_CONNECTED;
		SOCK_UNLOCK(so);
		break;
	case SOCK_STREAM:
		soisdisconnected(so);
		// The peer's pointer is cleared as well, so its own later disconnect finds null and
		// returns.
		unp2->unp_conn = nullptr;
		soisdisconnected(unp2->unp_socket);
		break;
	}
}

static void unp_drop(struct unpcb *unp, int errno_)
{
	// Set before the disconnect, so a thread woken by the state change finds the error already in
	// place.
	unp->unp_socket->so_error = (u_short)errno_;
	unp_disconnect(unp);
}

// The peer of a stream socket reads end of file once the data is drained.
static void unp_shutdown(struct unpcb *unp)
{
	UNP_LOCK_ASSERT();
	struct unpcb *unp2 = unp->unp_conn;
	if (unp->unp_socket->so_type == SOCK_STREAM && unp2 != nullptr)
		socantrcvmore(unp2->unp_socket);
}

// Connects so to the socket bound at the path nam; unp_mtx held on entry
// and on return, released around the file-system work.
static int unp_connect(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	UNP_LOCK_ASSERT();
	struct unpcb *unp = sotounpcb(so);
	// The first 2 bytes are length and family. sa_len is one byte, so len is at most 255 - 2 =
	// 253, and the path with its terminator fits the 256-byte buffer below.
	int len = nam->sa_len - 2;
	if (len <= 0)
		return EINVAL;
	// unp_mtx is released during the lookup, so this flag is what keeps a second connect on the
	// same socket out; it gets EALREADY. Each exit after the flag is set passes through done,
	// which clears it.
	if (unp->unp_flags & UNP_CONNECTING)
		return EALREADY;
	unp->unp_flags |= UNP_CONNECTING;
	UNP_UNLOCK();

	char buf[256];
	bcopy(nam->sa_data, buf, (size_t)len);
	buf[len] = '\0';
	// Room for any bound address, for the socket a listener accepts.
	auto *sa = (struct sockaddr *)malloc(256, M_SONAME, M_WAITOK | M_ZERO);
	struct socket *so2 = nullptr;
	struct unpcb *unp2;
	struct vnode *vp = nullptr;
	struct nameidata nd;
	int error;

	mtx_lock(&Giant);
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT, UIO_SYSSPACE, buf, td);
	error = namei(&nd);
	// A failed lookup returns no vnode, so this exit skips the vput and goes straight to done with
	// unp_mtx retaken.
	if (error != 0) {
		mtx_unlock(&Giant);
		UNP_LOCK();
		goto done;
	}
	vp = nd.ni_vp;
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	if (vp->v_type != VSOCK) {
		error = ENOTSOCK;
		goto bad;
	}
	// Connecting requires write permission on the socket's file.
	error = VOP_ACCESS(vp, VWRITE, td->td_ucred, td);
	if (error != 0)
		goto bad;
	// The lookup of the bound socket and the join happen under one hold of unp_mtx. uipc_detach
	// clears the vnode's pointer under the same mutex, so so2 cannot be detached in between.
	UNP_LOCK();
	so2 = vp_socket(vp);
	if (so2 == nullptr) {
		error = ECONNREFUSED;
		goto bad_locked;
	}
	if (so->so_type != so2->so_type) {
		error = EPROTOTYPE;
		goto bad_locked;
	}
	// Stream sockets join a fresh socket spawned from the listener; datagram sockets skip this
	// block and join the bound socket itself.
	if (so->so_proto->pr_flags & PR_NEEDS_CONNECT) {
		if (!(so2->so_options & SO_ACCEPTCONN)) {
			error = ECONNREFUSED;
			goto bad_locked;
		}
		// Status 0 creates the child as not yet connected; the soisconnected call in unp_connect2
		// then makes it ready for accept. A null result, as with a full queue, is reported as a
		// refusal.
		struct socket *so3 = sonewconn(so2, 0);
		if (so3 == nullptr) {
			error = ECONNREFUSED;
			goto bad_locked;
		}
		unp2 = sotounpcb(so2);
		struct unpcb *unp3 = sotounpcb(so3);
		// The accepted socket takes the listener's address. Ownership of the buffer moves to unp3,
		// and sa is cleared so that done does not free it.
		if (unp2->unp_addr != nullptr) {
			bcopy(unp2->unp_addr, sa, unp2->unp_addr->sa_len);
			unp3->unp_addr = sa;
			sa = nullptr;
		}
		// The accepted side learns the connector's credentials; the
		// connector gets the listener's, as cached at listen time.
		cru2x(td->td_ucred, &unp3->unp_peercred);
		unp3->unp_flags |= UNP_HAS_PEERCRED;
		// uipc_listen stores the credentials before the socket starts to listen, so a socket with
		// SO_ACCEPTCONN set must have them.
		KASSERT(unp2->unp_flags & UNP_PEERCRED_CACHED,
			("unp_connect: listener without cached peercred"));
		bcopy(&unp2->unp_peercred, &unp->unp_peercred, sizeof(unp->unp_peercred));
		unp->unp_flags |= UNP_HAS_PEERCRED;
		// A listener asking connectors to wait passes that on to the
		// sockets it accepts.
		unp3->unp_flags |= unp2->unp_flags & UNP_CONNECT_WAIT;
		so2 = so3;
	}
	error = unp_connect2(so, so2, 1);
bad_locked:
	// The mutex goes before vput, which may sleep, and is taken again afterwards because the
	// caller expects to hold it on return.
	UNP_UNLOCK();
bad:
	vput(vp);
	mtx_unlock(&Giant);
	UNP_LOCK();
done:
	if (sa != nullptr)
		free(sa, M_SONAME);
	unp->unp_flags &= ~UNP_CONNECTING;
	return error;
}

// --- Requests -------------------------------------------------------------------

static int uipc_attach(struct socket *so, int, struct thread *)
{
	// A socket spawned by sonewconn arrives with its space already reserved, so the defaults are
	// applied only when a high-water mark is still zero.
	if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
		int error;
		switch (so->so_type) {
		case SOCK_STREAM:
			error = soreserve(so, unpst_sendspace, unpst_recvspace);
			break;
		case SOCK_DGRAM:
			error = soreserve(so, unpdg_sendspace, unpdg_recvspace);
			break;
		default:
			panic("uipc_attach");
		}
		if (error != 0)
			return error;
	}
	// Must not sleep, since unp_connect can reach this through sonewconn with unp_mtx held;
	// exhaustion is reported as ENOBUFS.
	auto *unp = (struct unpcb *)uma_zalloc(unp_zone, M_NOWAIT | M_ZERO);
	if (unp == nullptr)
		return ENOBUFS;
	LIST_INIT(&unp->unp_refs);
	unp->unp_socket = so;
	so->so_pcb = unp;
	// This reference belongs to the socket and is dropped in uipc_detach; unp_pcblist takes
	// further ones while it copies entries out.
	unp->unp_refcount = 1;
	UNP_LOCK();
	// Each attach and detach takes a new generation number. A listing compares it with its
	// starting number to leave out pcbs that appeared or went away since.
	unp->unp_gencnt = ++unp_gencnt;
	unp_count++;
	LIST_INSERT_HEAD(so->so_type == SOCK_DGRAM ? &unp_dhead : &unp_shead, unp, unp_link);
	UNP_UNLOCK();
	return 0;
}

// Takes the pcb out of everything that can lead to it under one hold of unp_mtx, then frees the
// address and releases the vnode unlocked, since that may sleep. The pcb's memory goes with the
// last reference, which may be one held by a running unp_pcblist.
static void uipc_detach(struct socket *so)
{
	struct unpcb *unp = sotounpcb(so);
	KASSERT(unp != nullptr, ("uipc_detach: unp == NULL"));
	UNP_LOCK();
	LIST_REMOVE(unp, unp_link);
	unp->unp_gencnt = ++unp_gencnt;
	unp_count--;
	struct vnode *vp = unp->unp_vnode;
	if (vp != nullptr) {
		// From here a connect to the path finds no socket and is refused; the file itself stays in
		// the file system.
		vp->v_un.vu_other = nullptr;
		unp->unp_vnode = nullptr;
	}
	unp_disconnect(unp);
	// Datagram sockets connected to this one get ECONNRESET. Each drop unlinks the head of the
	// list, so the loop ends.
	while (!LIST_EMPTY(&unp->unp_refs))
		unp_drop(LIST_FIRST(&unp->unp_refs), ECONNRESET);
	unp->unp_socket->so_pcb = nullptr;
	struct sockaddr *addr = unp->unp_addr;
	unp->unp_addr = nullptr;
	bool last = --unp->unp_refcount == 0;
	// Read while the mutex is held, because the decision is used only after it is released.
	bool gc = unp_rights != 0;
	UNP_UNLOCK();
	if (addr != nullptr)
		free(addr, M_SONAME);
	if (last)
		uma_zfree(unp_zone, unp);
	if (vp != nullptr) {
		bool giant = unp_vfs_giant(vp);
		vrele(vp);
		if (giant)
			mtx_unlock(&Giant);
	}
	// Descriptors in flight may have lost their last way in.
	if (gc)
		taskqueue_enqueue(taskqueue_thread, &unp_gc_task);
}

// Creates the socket's file and ties vnode and pcb together. The result is published under unp_mtx
// only when the file exists, so a failed bind leaves the pcb unbound and free to try again.
static int uipc_bind(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	struct unpcb *unp = sotounpcb(so);
	int len = nam->sa_len - 2;
	if (len <= 0)
		return EINVAL;
	UNP_LOCK();
	if (unp->unp_vnode != nullptr) {
		UNP_UNLOCK();
		return EINVAL;
	}
	// Like UNP_CONNECTING, this covers the time when unp_mtx is not held; without it two threads
	// could each create a file for one socket.
	if (unp->unp_flags & UNP_BINDING) {
		UNP_UNLOCK();
		return EALREADY;
	}
	unp->unp_flags |= UNP_BINDING;
	UNP_UNLOCK();

	char *buf = (char *)malloc((size_t)len + 1, M_TEMP, M_WAITOK | M_ZERO);
	bcopy(nam->sa_data, buf, (size_t)len);
	buf[len] = '\0';
	struct nameidata nd;
	struct mount *mp;
	struct vnode *vp;
	struct vattr vattr;
	struct sockaddr *addr;
	int error;

	mtx_lock(&Giant);
restart:
	NDINIT(&nd, NAMEI_CREATE, LOCKDIR | KEEPNAME, UIO_SYSSPACE, buf, td);
	error = namei(&nd);
	if (error != 0)
		goto error;
	vp = nd.ni_vp;
	// An existing name ends in EADDRINUSE. The write permit is requested without waiting, because
	// the parent directory is locked here.
	if (vp != nullptr || vn_start_write(nd.ni_dvp, &mp, VW_NOWAIT) != 0) {
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		if (nd.ni_dvp == vp)
			vrele(nd.ni_dvp);
		else
			vput(nd.ni_dvp);
		if (vp != nullptr) {
			vrele(vp);
			error = EADDRINUSE;
			goto error;
		}
		// The file system is suspending writes: with the directory released, sleep until they may
		// resume, then look the path up again, since the name may have been created meanwhile.
		error = vn_start_write(nullptr, &mp, VW_SLEEP_ONLY | VW_CATCH);
		if (error != 0)
			goto error;
		goto restart;
	}
	vattr = va_null;
	vattr.va_type = VSOCK;
	// Full permissions less the process's umask: with a umask of 022 the file gets 0755.
	vattr.va_mode = (u_short)(0777 & ~td->td_proc->p_fd->fd_cmask);
	VOP_LEASE(nd.ni_dvp, td, td->td_ucred, 2);
	error = VOP_CREATE(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &vattr);
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	vput(nd.ni_dvp);
	if (error != 0) {
		vn_finished_write(mp);
		goto error;
	}
	vp = nd.ni_vp;
	// May sleep, so the copy is made before unp_mtx is taken.
	addr = sodupsockaddr(nam, M_WAITOK);
	UNP_LOCK();
	vp->v_un.vu_other = so;
	unp->unp_vnode = vp;
	unp->unp_addr = addr;
	unp->unp_flags &= ~UNP_BINDING;
	UNP_UNLOCK();
	// Only the vnode lock is given up. The reference from VOP_CREATE stays with unp_vnode until
	// uipc_detach calls vrele.
	VOP_UNLOCK(vp, 0, td);
	vn_finished_write(mp);
	mtx_unlock(&Giant);
	free(buf, M_TEMP);
	return 0;
error:
	UNP_LOCK();
	unp->unp_flags &= ~UNP_BINDING;
	UNP_UNLOCK();
	mtx_unlock(&Giant);
	free(buf, M_TEMP);
	return error;
}

static int uipc_connect(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	UNP_LOCK();
	int error = unp_connect(so, nam, td);
	UNP_UNLOCK();
	return error;
}

// Joins two existing sockets without a path. For datagram sockets one call links only so1 to so2.
static int uipc_connect2(struct socket *so1, struct socket *so2)
{
	UNP_LOCK();
	int error = unp_connect2(so1, so2, 0);
	UNP_UNLOCK();
	return error;
}

static int uipc_listen(struct socket *so, int backlog, struct thread *td)
{
	struct unpcb *unp = sotounpcb(so);
	UNP_LOCK();
	// A socket without a name could not be reached by connect, so listening on it is refused.
	if (unp->unp_vnode == nullptr) {
		UNP_UNLOCK();
		return EINVAL;
	}
	// The socket lock is held from the check to the state change, so the socket cannot become
	// connected between them.
	SOCK_LOCK(so);
	int error = solisten_proto_check(so);
	if (error == 0) {
		// Connectors are given these credentials as their peer's: those of the thread that called
		// listen, not of the one that later accepts.
		cru2x(td->td_ucred, &unp->unp_peercred);
		unp->unp_flags |= UNP_PEERCRED_CACHED;
		solisten_proto(so, backlog);
	}
	SOCK_UNLOCK(so);
	UNP_UNLOCK();
	return error;
}

// The peer's bound address (accept, peer name) or the own (socket name).
static int unp_name(struct socket *so, struct sockaddr **nam, bool peer)
{
	struct unpcb *unp = sotounpcb(so);
	UNP_LOCK();
	// A missing peer or an unbound socket is not an error; the caller gets the empty local
	// address.
	struct unpcb *u = peer ? unp->unp_conn : unp;
	struct sockaddr *sa = u != nullptr && u->unp_addr != nullptr ? u->unp_addr
								      : (struct sockaddr *)&sun_noname;
	// A copy first: the buffer is allocated waiting, outside the lock.
	uint8_t tmp[256];
	bcopy(sa, tmp, sa->sa_len);
	UNP_UNLOCK();
	*nam = unp_addrbuf((struct sockaddr *)tmp);
	return 0;
}

static int uipc_accept(struct socket *so, struct sockaddr **nam) { return unp_name(so, nam, true); }
static int uipc_peeraddr(struct socket *so, struct sockaddr **nam) { return unp_name(so, nam, true); }
static int uipc_sockaddr(struct socket *so, struct sockaddr **nam) { return unp_name(so, nam, false); }

static int uipc_disconnect(struct socket *so)
{
	UNP_LOCK();
	unp_disconnect(sotounpcb(so));
	UNP_UNLOCK();
	return 0;
}

// Parts the socket from its peer but keeps the pcb, its name and its list entry, which last until
// uipc_detach.
static void uipc_close(struct socket *so)
{
	UNP_LOCK();
	unp_disconnect(sotounpcb(so));
	UNP_UNLOCK();
}

// The error is set on the aborted socket itself; a stream peer just sees the disconnect.
static void uipc_abort(struct socket *so)
{
	UNP_LOCK();
	unp_drop(sotounpcb(so), ECONNABORTED);
	UNP_UNLOCK();
}

// A stream sender's free space is the space left at its receiver: what
// the receiver gained is taken from the sender's send buffer, and given
// back as the receiver consumes it (uipc_rcvd).
static int uipc_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *nam,
		     struct mbuf *control, struct thread *td)
{
	int error = 0;
	struct unpcb *unp = sotounpcb(so), *unp2;
	struct socket *so2;
	if (flags & SEND_OOB) {
		error = EOPNOTSUPP;
		goto release;
	}
	// Done before unp_mtx is taken, as it locks the descriptor table and then unp_mtx inside it.
	// On failure control may already hold messages with file references, which the release path
	// drops.
	if (control != nullptr && (error = unp_internalize(&control, td)) != 0)
		goto release;
	UNP_LOCK();
	switch (so->so_type) {
	case SOCK_DGRAM: {
		const struct sockaddr *from;
		// An address on a datagram means connect, send and disconnect within this call, so it is
		// refused on a socket that already has a peer.
		if (nam != nullptr) {
			if (unp->unp_conn != nullptr) {
				error = EISCONN;
				break;
			}
			error = unp_connect(so, nam, td);
			if (error != 0)
				break;
		}
		unp2 = unp->unp_conn;
		if (unp2 == nullptr) {
			error = ENOTCONN;
			break;
		}
		so2 = unp2->unp_socket;
		from = unp->unp_addr != nullptr ? unp->unp_addr : &sun_noname;
		if (unp2->unp_flags & UNP_WANTS_CREDS)
			control = unp_addsockcred(td, control);
		SOCKBUF_LOCK(&so2->so_rcv);
		if (sbappendaddr_locked(&so2->so_rcv, from, m, control)) {
			// sorwakeup_locked releases the buffer lock, which is why only the failure branch
			// unlocks it. The receiver now owns both chains, and the pointers are cleared to keep
			// the release path off them.
			sorwakeup_locked(so2);
			m = nullptr;
			control = nullptr;
		} else {
			SOCKBUF_UNLOCK(&so2->so_rcv);
			error = ENOBUFS;
		}
		// The temporary connection is undone whether or not the datagram was accepted.
		if (nam != nullptr)
			unp_disconnect(unp);
		break;
	}
	case SOCK_STREAM: {
		if (!(so->so_state & SS_CONNECTED)) {
			if (nam != nullptr) {
				error = unp_connect(so, nam, td);
				if (error != 0)
					break;
			} else {
				error = ENOTCONN;
				break;
			}
		}
		// Tested after a possible connect, since a socket shut down for writing must not send even
		// if it has a peer.
		if (so->so_snd.sb_state & SBS_CANTSENDMORE) {
			error = EPIPE;
			break;
		}
		// Read only now, because unp_connect releases unp_mtx and the peer may have changed around
		// it.
		unp2 = unp->unp_conn;
		if (unp2 == nullptr) {
			error = ENOTCONN;
			break;
		}
		so2 = unp2->unp_socket;
		// Credentials go once per connection.
		if (unp2->unp_flags & UNP_WANTS_CREDS) {
			unp2->unp_flags &= ~UNP_WANTS_CREDS;
			control = unp_addsockcred(td, control);
		}
		SOCKBUF_LOCK(&so2->so_rcv);
		if (control != nullptr) {
			// A record the receiver has no room for is refused as a
			// whole, its files released below, not silently lost.
			if (sbappendcontrol_locked(&so2->so_rcv, m, control)) {
				control = nullptr;
				m = nullptr;
			} else {
				SOCKBUF_UNLOCK(&so2->so_rcv);
				error = ENOBUFS;
				break;
			}
		} else {
			sbappend_locked(&so2->so_rcv, m);
			m = nullptr;
		}
		// The receiver's pcb remembers the buffer's byte and mbuf counts from the last adjustment;
		// only the difference is charged to the sender.
		int mbcnt_delta = (int)so2->so_rcv.sb_mbuf_bytes - unp2->unp_mbcnt;
		unp2->unp_mbcnt = (int)so2->so_rcv.sb_mbuf_bytes;
		int sbcc = (int)so2->so_rcv.sb_bytes;
		sorwakeup_locked(so2);

		SOCKBUF_LOCK(&so->so_snd);
		// Example: a mark of 8192 with unp_cc 0 and 1000 bytes now queued becomes 8192 - (1000 -
		// 0) = 7192. The sum is done in a signed long and held at 0, as a negative value would
		// become a huge unsigned mark.
		long hiwat = (long)so->so_snd.sb_hiwat - (sbcc - unp2->unp_cc);
		chgsbsize(so->so_cred->cr_uidinfo, &so->so_snd.sb_hiwat,
			  hiwat > 0 ? (u_int)hiwat : 0, RLIM_INFINITY);
		long mbmax = (long)so->so_snd.sb_mbuf_max - mbcnt_delta;
		so->so_snd.sb_mbuf_max = mbmax > 0 ? (u_int)mbmax : 0;
		// The low-water mark stays: lowered here it would never come
		// back, and a FIFO's writes up to 512 bytes would stop being
		// atomic. The space returns as the receiver consumes.
		SOCKBUF_UNLOCK(&so->so_snd);
		unp2->unp_cc = sbcc;
		break;
	}
	default:
		panic("uipc_send unknown socktype");
	}
	if (flags & SEND_EOF) {
		// Marks this end as done sending and lets the stream peer read to end of file, in the same
		// hold of unp_mtx as the data before it.
		socantsendmore(so);
		unp_shutdown(unp);
	}
	UNP_UNLOCK();
release:
	// Whatever was not handed to a receiver is still owned here. The files must be released first:
	// m_freem frees the mbufs but knows nothing of the references inside.
	if (control != nullptr) {
		unp_dispose(control);
		m_freem(control);
	}
	if (m != nullptr)
		m_freem(m);
	return error;
}

// Called after the receiver has taken data; returns to the sender's send buffer what uipc_send
// charged. With unp_cc 1000 and 200 bytes left, the peer's mark rises by 800, and writers waiting
// for space are woken.
static int uipc_rcvd(struct socket *so, int)
{
	struct unpcb *unp = sotounpcb(so);
	// Only the stream entry of localsw sets PR_WANTS_RCVD, so another type here means a broken
	// caller.
	if (so->so_type == SOCK_DGRAM)
		panic("uipc_rcvd DGRAM?");
	if (so->so_type != SOCK_STREAM)
		panic("uipc_rcvd unknown socktype");
	SOCKBUF_LOCK(&so->so_rcv);
	int mbcnt = (int)so->so_rcv.sb_mbuf_bytes;
	int sbcc = (int)so->so_rcv.sb_bytes;
	SOCKBUF_UNLOCK(&so->so_rcv);
	UNP_LOCK();
	struct unpcb *unp2 = unp->unp_conn;
	if (unp2 != nullptr) {
		struct socket *so2 = unp2->unp_socket;
		SOCKBUF_LOCK(&so2->so_snd);
		so2->so_snd.sb_mbuf_max += (u_int)(unp->unp_mbcnt - mbcnt);
		chgsbsize(so2->so_cred->cr_uidinfo, &so2->so_snd.sb_hiwat,
			  so2->so_snd.sb_hiwat + (u_int)(unp->unp_cc - sbcc), RLIM_INFINITY);
		sowwakeup_locked(so2);
	}
	// Stored even without a peer, so the next difference starts from the current counts.
	unp->unp_mbcnt = mbcnt;
	unp->unp_cc = sbcc;
	UNP_UNLOCK();
	return 0;
}

static int uipc_shutdown(struct socket *so)
{
	UNP_LOCK();
	socantsendmore(so);
	unp_shutdown(sotounpcb(so));
	UNP_UNLOCK();
	return 0;
}

static int uipc_sense(struct socket *so, struct stat *sb)
{
	struct unpcb *unp = sotounpcb(so);
	UNP_LOCK();
	// The preferred block size is the send mark plus what the stream peer has yet to read, which
	// makes up for the amount uipc_send has taken off the mark.
	sb->st_blksize = so->so_snd.sb_hiwat;
	if (so->so_type == SOCK_STREAM && unp->unp_conn != nullptr)
		sb->st_blksize += unp->unp_conn->unp_socket->so_rcv.sb_bytes;
	sb->st_dev = (uint32_t)-1;  // no device
	// The inode number is given out on the first stat and then kept. Zero means not assigned, so
	// when the counter wraps from 4294967295 to 0 it is stepped once more to 1.
	if (unp->unp_ino == 0)
		unp->unp_ino = ++unp_ino != 0 ? unp_ino : ++unp_ino;
	sb->st_ino = unp->unp_ino;
	UNP_UNLOCK();
	return 0;
}

// Options of level 0 on stream sockets.
static int uipc_ctloutput(struct socket *so, struct sockopt *sopt)
{
	struct unpcb *unp = sotounpcb(so);
	int error = 0, optval;
	if (sopt->sopt_level != 0)
		return EINVAL;
	switch (sopt->sopt_dir) {
	case SOPT_GET:
		switch (sopt->sopt_name) {
		case LOCAL_PEER_CRED: {
			// Copied under the mutex and handed out after it is released, as the copy to the
			// caller may fault and sleep.
			struct xucred xu;
			UNP_LOCK();
			// The flag is set on both ends by a stream connect through a path. Sockets joined as a
			// pair never pass that code and get the error.
			if (unp->unp_flags & UNP_HAS_PEERCRED)
				xu = unp->unp_peercred;
			else
				error = so->so_type == SOCK_STREAM ? ENOTCONN : EINVAL;
			UNP_UNLOCK();
			if (error == 0)
				error = sooptcopyout(sopt, &xu, sizeof(xu));
			break;
		}
		case LOCAL_SEND_CREDS:
			optval = (unp->unp_flags & UNP_WANTS_CREDS) ? 1 : 0;
			error = sooptcopyout(sopt, &optval, sizeof(optval));
			break;
		case LOCAL_CONNECT_WAIT:
			optval = (unp->unp_flags & UNP_CONNECT_WAIT) ? 1 : 0;
			error = sooptcopyout(sopt, &optval, sizeof(optval));
			break;
		default:
			error = EOPNOTSUPP;
			break;
		}
		break;
	case SOPT_SET:
		switch (sopt->sopt_name) {
		case LOCAL_SEND_CREDS:
		case LOCAL_CONNECT_WAIT: {
			error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval));
			if (error != 0)
				break;
			int flag = sopt->sopt_name == LOCAL_SEND_CREDS ? UNP_WANTS_CREDS
								       : UNP_CONNECT_WAIT;
			UNP_LOCK();
			if (optval)
				unp->unp_flags |= flag;
			else
				unp->unp_flags &= ~flag;
			UNP_UNLOCK();
			break;
		}
		default:
			error = ENOPROTOOPT;
			break;
		}
		break;
	default:
		error = EOPNOTSUPP;
		break;
	}
	return error;
}

// --- The connection lists ----------------------------------------------------------

static int unp_pcblist(SYSCTL_HANDLER_ARGS)
{
	// Writes a header, one xunpcb for each visible pcb, and a closing header. The pcbs are
	// collected with references under the mutex, then copied out one at a time, since copying out
	// may sleep.
	struct unp_head *head = arg2 == SOCK_DGRAM ? &unp_dhead : &unp_shead;
	if (req->oldptr == nullptr) {
		int n = (int)unp_count;
		// Size probe: room for both headers and an eighth more entries than now exist, in case
		// sockets are added before the real call. With 80 pcbs it asks for 90 entries.
		req->oldidx = 2 * sizeof(struct xunp_list_head) + (size_t)(n + n / 8) *
								      sizeof(struct xunpcb);
		return 0;
	}
	if (req->newptr != nullptr)
		return EPERM;

	struct xunp_list_head xug;
	bzero(&xug, sizeof(xug));
	UNP_LOCK();
	// The snapshot's generation; a pcb with a higher number is newer or has been detached since,
	// and is left out.
	uint64_t gencnt = unp_gencnt;
	int n = (int)unp_count;
	UNP_UNLOCK();
	xug.xug_len = sizeof(xug);
	xug.xug_count = (uint32_t)n;
	xug.xug_gen = gencnt;
	xug.xug_sogen = so_gencnt;
	int error = SYSCTL_OUT(req, &xug, sizeof(xug));
	if (error != 0)
		return error;

	// Sized by the count of both lists, so it is large enough for either. Sockets may be added
	// while the mutex is free, hence the i < n bound in the loop; an empty system still allocates
	// one slot.
	struct unpcb **unp_list =
	    (struct unpcb **)malloc((size_t)(n > 0 ? n : 1) * sizeof(*unp_list), M_TEMP, M_WAITOK);
	int i = 0;
	UNP_LOCK();
	for (struct unpcb *unp = LIST_FIRST(head); unp != nullptr && i < n;
	     unp = LIST_NEXT(unp, unp_link)) {
		if (unp->unp_gencnt <= gencnt &&
		    cr_cansee(req->td->td_ucred, unp->unp_socket->so_cred) == 0) {
			unp_list[i++] = unp;
			// Keeps the pcb's memory in place after the mutex is released, even if its socket is
			// detached.
			unp->unp_refcount++;
		}
	}
	UNP_UNLOCK();
	n = i;

	struct xunpcb *xu = (struct xunpcb *)malloc(sizeof(*xu), M_TEMP, M_WAITOK | M_ZERO);
	// Runs to the end even after a copy-out error, because each collected pcb still has a
	// reference to give back.
	for (i = 0; i < n; i++) {
		struct unpcb *unp = unp_list[i];
		UNP_LOCK();
		bool last = --unp->unp_refcount == 0;
		// The socket's own reference is gone already, so the pcb was detached during the listing
		// and this is the last holder.
		if (last) {
			UNP_UNLOCK();
			uma_zfree(unp_zone, unp);
			continue;
		}
		if (unp->unp_gencnt > gencnt || unp->unp_socket == nullptr) {
			UNP_UNLOCK();
			continue;
		}
		bzero(xu, sizeof(*xu));
		xu->xu_len = sizeof(*xu);
		xu->xu_unpp = (uint32_t)(uintptr_t)unp;
		// Copies no more than the smaller of the two sizes, so a difference between the structure
		// and its exported image overruns neither.
		bcopy(unp, xu->xu_unp, sizeof(xu->xu_unp) < sizeof(*unp) ? sizeof(xu->xu_unp)
									 : sizeof(*unp));
		if (unp->unp_addr != nullptr)
			bcopy(unp->unp_addr, xu->xu_addr, unp->unp_addr->sa_len);
		if (unp->unp_conn != nullptr && unp->unp_conn->unp_addr != nullptr)
			bcopy(unp->unp_conn->unp_addr, xu->xu_caddr,
			      unp->unp_conn->unp_addr->sa_len);
		sotoxsocket(unp->unp_socket, &xu->xu_socket);
		UNP_UNLOCK();
		int e = SYSCTL_OUT(req, xu, sizeof(*xu));
		if (e != 0)
			error = e;
	}
	free(xu, M_TEMP);
	// The closing header carries the current generation; a reader that finds it different from the
	// first header knows the list changed and can ask again.
	if (error == 0) {
		UNP_LOCK();
		xug.xug_count = unp_count;
		xug.xug_gen = unp_gencnt;
		xug.xug_sogen = so_gencnt;
		UNP_UNLOCK();
		error = SYSCTL_OUT(req, &xug, sizeof(xug));
	}
	free(unp_list, M_TEMP);
	return error;
}

// --- Control messages --------------------------------------------------------------

// The next well-formed message header of a control mbuf's messages, or
// null at the end; *bad set when the rest is malformed.
static struct cmsghdr *cm_next(caddr_t base, int total, int *off, bool *bad)
{
	*bad = false;
	// An aligned length may carry the offset past the end after the last message, so that counts
	// as a normal end, not as malformed input.
	if (*off >= total)
		return nullptr;
	int left = total - *off;
	auto *cm = (struct cmsghdr *)(base + *off);
	// The length must cover at least its own header and stay within the bytes left. A cmsg_len of
	// 0 would otherwise keep the walk on the same message forever.
	if (left < (int)sizeof(struct cmsghdr) || cm->cmsg_len < sizeof(struct cmsghdr) ||
	    cm->cmsg_len > (u_int)left) {
		*bad = true;
		return nullptr;
	}
	*off += (int)CMSG_ALIGN(cm->cmsg_len);
	return cm;
}

// Rebuilds the sender's control data as a new chain with one mbuf for each message, and frees the
// original. Even on error *controlp returns the messages built so far, whose files the caller must
// release with unp_dispose.
int unp_internalize(struct mbuf **controlp, struct thread *td)
{
	struct mbuf *control = *controlp;
	struct proc *p = td->td_proc;
	struct filedesc *fdescp = p->p_fd;
	struct mbuf *result = nullptr, **tail = &result;
	int error = 0, off = 0;
	bool bad;

	*controlp = nullptr;
	// A header put in front of the caller's data (the old interface's
	// access rights) sits in an mbuf of its own: join them first.
	if (control->m_next != nullptr) {
		control = m_pullup(control, (int)m_length(control, nullptr));
		if (control == nullptr)
			return ENOBUFS;
	}
	caddr_t base = mtod(control, caddr_t);
	int total = control->m_len;
	for (;;) {
		struct cmsghdr *cm = cm_next(base, total, &off, &bad);
		if (cm == nullptr) {
			if (bad)
				error = EINVAL;
			break;
		}
		if (cm->cmsg_level != SOL_SOCKET) {
			error = EINVAL;
			break;
		}
		int datalen = (int)(cm->cmsg_len - sizeof(struct cmsghdr));
		void *data = CMSG_DATA(cm);
		switch (cm->cmsg_type) {
		case SCM_SENDER_CREDS: {
			*tail = sbcreatecontrol(nullptr, sizeof(struct cmsg_sender_cred),
						SCM_SENDER_CREDS, SOL_SOCKET);
			if (*tail == nullptr) {
				error = ENOBUFS;
				break;
			}
			auto *cmcred = (struct cmsg_sender_cred *)CMSG_DATA(
			    mtod(*tail, struct cmsghdr *));
			struct ucred *cr = td->td_ucred;
			// Cleared first, so unused group slots and padding carry no old kernel memory to the
			// receiver.
			bzero(cmcred, sizeof(*cmcred));
			cmcred->cmcred_pid = p->p_pid;
			cmcred->cmcred_uid = cr->cr_ruid;
			cmcred->cmcred_euid = cr->cr_uid;
			cmcred->cmcred_gid = cr->cr_rgid;
			// The group list is cut at CMGROUP_MAX; cmcred_ngroups reports how many were copied.
			int ng = cr->cr_ngroups < CMGROUP_MAX ? cr->cr_ngroups : CMGROUP_MAX;
			cmcred->cmcred_ngroups = (int16_t)ng;
			for (int i = 0; i < ng; i++)
				cmcred->cmcred_groups[i] = cr->cr_groups[i];
			break;
		}
		case SCM_RECV_TIMESTAMP: {
			*tail = sbcreatecontrol(nullptr, sizeof(struct timeval), SCM_RECV_TIMESTAMP,
						SOL_SOCKET);
			if (*tail == nullptr) {
				error = ENOBUFS;
				break;
			}
			microtime((struct timeval *)CMSG_DATA(mtod(*tail, struct cmsghdr *)));
			break;
		}
		case SCM_RIGHTS: {
			// Bytes left over after the last whole descriptor are ignored: 10 bytes of data give 2
			// descriptors.
			int n = datalen / (int)sizeof(int);
			auto *fdp = (int *)data;
			// Held over both passes, so the entries checked in the first are the ones referenced
			// in the second.
			FILEDESC_LOCK(fdescp);
			// Whole or nothing: every number is checked before any
			// file gains a reference.
			for (int i = 0; i < n; i++) {
				int fd = fdp[i];
				struct file *fp;
				if (fd < 0 || fd >= fdescp->fd_nfiles ||
				    (fp = fdescp->fd_ofiles[fd]) == nullptr) {
					error = EBADF;
					break;
				}
				if (!(fp->f_ops->fo_flags & DFLAG_PASSABLE)) {
					error = EOPNOTSUPP;
					break;
				}
			}
			if (error != 0) {
				FILEDESC_UNLOCK(fdescp);
				break;
			}
			*tail = sbcreatecontrol(nullptr, n * (int)sizeof(struct file *), SCM_RIGHTS,
						SOL_SOCKET);
			if (*tail == nullptr) {
				FILEDESC_UNLOCK(fdescp);
				error = E2BIG;
				break;
			}
			auto **rp = (struct file **)CMSG_DATA(mtod(*tail, struct cmsghdr *));
			for (int i = 0; i < n; i++) {
				struct file *fp = fdescp->fd_ofiles[fdp[i]];
				rp[i] = fp;
				FILE_LOCK(fp);
				// f_count keeps the file open even if the sender closes its descriptor; f_msgcount
				// says how many of those references sit in messages. unp_gc compares the two. A
				// descriptor listed twice takes two of each.
				fp->f_count++;
				fp->f_msgcount++;
				FILE_UNLOCK(fp);
				UNP_LOCK();
				unp_rights++;
				UNP_UNLOCK();
			}
			FILEDESC_UNLOCK(fdescp);
			break;
		}
		default:
			error = EINVAL;
			break;
		}
		// The breaks above leave only the switch; this one ends the walk. tail moves on only after
		// a message was built.
		if (error != 0)
			break;
		tail = &(*tail)->m_next;
	}
	m_freem(control);
	*controlp = result;
	return error;
}

// Appends the sending thread's credentials to the control chain. They are best effort: without an
// mbuf the chain is returned unchanged and the send goes on.
struct mbuf *unp_addsockcred(struct thread *td, struct mbuf *control)
{
	struct ucred *cr = td->td_ucred;
	int ng = cr->cr_ngroups < CMGROUP_MAX ? cr->cr_ngroups : CMGROUP_MAX;
	struct mbuf *m = sbcreatecontrol(nullptr, SOCKCREDSIZE(ng), SCM_SENDER_CREDS, SOL_SOCKET);
	if (m == nullptr)
		return control;
	auto *sc = (struct sock_cred *)CMSG_DATA(mtod(m, struct cmsghdr *));
	sc->sc_uid = cr->cr_ruid;
	sc->sc_euid = cr->cr_uid;
	sc->sc_gid = cr->cr_rgid;
	// The first entry of the group list is the effective group.
	sc->sc_egid = cr->cr_groups[0];
	sc->sc_ngroups = ng;
	for (int i = 0; i < ng; i++)
		sc->sc_groups[i] = cr->cr_groups[i];
	if (control == nullptr)
		return m;
	struct mbuf *n = control;
	while (n->m_next != nullptr)
		n = n->m_next;
	n->m_next = m;
	return control;
}

// Drops one in-flight reference. The counts fall before closef, which runs without either mutex
// because the last close of a local socket comes back into uipc_detach and takes unp_mtx.
void unp_discard(struct file *fp)
{
	UNP_LOCK();
	FILE_LOCK(fp);
	fp->f_msgcount--;
	unp_rights--;
	FILE_UNLOCK(fp);
	UNP_UNLOCK();
	(void)closef(fp, nullptr);
}

void unp_freerights(struct file **rp, int fdcount)
{
	for (int i = 0; i < fdcount; i++) {
		struct file *fp = rp[i];
		rp[i] = nullptr;
		unp_discard(fp);
	}
}

// Turns received control mbufs into messages for the process, installing passed files in its
// descriptor table. It consumes the control chain whatever the result, and walks on after an error
// so that the files of the remaining messages are released too.
int unp_externalize(struct mbuf *control, struct mbuf **controlp)
{
	struct thread *td = curthread;
	struct filedesc *fdescp = td->td_proc->p_fd;
	int error = 0, off = 0;
	bool bad;

	if (controlp != nullptr)
		*controlp = nullptr;
	for (struct mbuf *cmb = control; cmb != nullptr; cmb = cmb->m_next) {
		caddr_t base = mtod(cmb, caddr_t);
		int total = cmb->m_len;
		off = 0;
		for (;;) {
			struct cmsghdr *cm = cm_next(base, total, &off, &bad);
			if (cm == nullptr) {
				if (bad)
					error = EINVAL;
				break;
			}
			int datalen = (int)(cm->cmsg_len - sizeof(struct cmsghdr));
			void *data = CMSG_DATA(cm);
			if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
				int n = datalen / (int)sizeof(struct file *);
				auto **rp = (struct file **)data;
				// With an earlier error, or a receiver that did not ask for control data, the
				// files have nowhere to go and are dropped.
				if (error != 0 || controlp == nullptr) {
					unp_freerights(rp, n);
					continue;
				}
				FILEDESC_LOCK(fdescp);
				if (!fdavail(td, n)) {
					FILEDESC_UNLOCK(fdescp);
					error = EMSGSIZE;
					unp_freerights(rp, n);
					continue;
				}
				*controlp = sbcreatecontrol(nullptr, n * (int)sizeof(int), SCM_RIGHTS,
							    SOL_SOCKET);
				if (*controlp == nullptr) {
					FILEDESC_UNLOCK(fdescp);
					error = E2BIG;
					unp_freerights(rp, n);
					continue;
				}
				auto *fdp = (int *)CMSG_DATA(mtod(*controlp, struct cmsghdr *));
				int i;
				for (i = 0; i < n; i++) {
					int f;
					// The table lock drops while the table grows, so the
					// room fdavail saw may be gone: then the message is
					// undone, not half delivered.
					if (fdalloc(td, 0, &f) != 0)
						break;
					struct file *fp = rp[i];
					// The message's reference becomes the table's: f_count stays as it is, and
					// only the in-flight counts go down.
					fdescp->fd_ofiles[f] = fp;
					FILE_LOCK(fp);
					fp->f_msgcount--;
					FILE_UNLOCK(fp);
					UNP_LOCK();
					unp_rights--;
					UNP_UNLOCK();
					fdp[i] = f;
				}
				if (i < n) {
					// Close what this message installed (unless the process
					// already has), release the rest.
					for (int j = 0; j < i; j++) {
						int f = fdp[j];
						// Another thread may have closed the new descriptor, and with it the
						// reference. Clearing rp[j] keeps the loop below from dropping that
						// reference a second time.
						if (fdescp->fd_ofiles[f] == rp[j]) {
							fdescp->fd_ofiles[f] = nullptr;
							fdescp->fd_ofileflags[f] = 0;
							fdunused(fdescp, f);
						} else {
							rp[j] = nullptr;
						}
					}
					// The table lock is released first, since closef may sleep.
					FILEDESC_UNLOCK(fdescp);
					for (int j = 0; j < i; j++) {
						if (rp[j] == nullptr)
							continue;
						if (knote_fdclose != nullptr)
							knote_fdclose(td, fdp[j]);
						(void)closef(rp[j], td);
						rp[j] = nullptr;
					}
					// With n = 5 and a failure at i = 2, files 0 and 1 have left the in-flight
					// counts and were closed directly; 2 to 4 are still counted and must go
					// through unp_discard.
					unp_freerights(rp + i, n - i);
					m_freem(*controlp);
					*controlp = nullptr;
					error = EMSGSIZE;
					continue;
				}
				FILEDESC_UNLOCK(fdescp);
			} else {
				if (error != 0 || controlp == nullptr)
					continue;
				*controlp = sbcreatecontrol((caddr_t)data, datalen, cm->cmsg_type,
							    cm->cmsg_level);
				if (*controlp == nullptr) {
					error = ENOBUFS;
					continue;
				}
			}
			// Reached only when a message was delivered, so a failed one leaves no gap in the
			// result chain.
			controlp = &(*controlp)->m_next;
		}
	}
	// The file references were all handed over or dropped above, so only the mbufs remain to be
	// freed.
	m_freem(control);
	return error;
}

// Applies op to every file of every well-formed SCM_RIGHTS message in a
// record chain.
void unp_scan(struct mbuf *m0, void (*op)(struct file *))
{
	for (; m0 != nullptr; m0 = m0->m_nextpkt) {
		for (struct mbuf *m = m0; m != nullptr; m = m->m_next) {
			// Data and address mbufs share the record's chain and must not be parsed as messages.
			if (m->m_type != MT_CONTROL)
				continue;
			int off = 0;
			bool bad;
			struct cmsghdr *cm;
			while ((cm = cm_next(mtod(m, caddr_t), m->m_len, &off, &bad)) != nullptr) {
				if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
					continue;
				int n = (int)((cm->cmsg_len - sizeof(struct cmsghdr)) /
					      sizeof(struct file *));
				auto **rp = (struct file **)CMSG_DATA(cm);
				for (int i = 0; i < n; i++)
					op(rp[i]);
			}
		}
	}
}

// Releases the files named in a record chain but not the mbufs, which the caller still has to
// free.
void unp_dispose(struct mbuf *m)
{
	if (m != nullptr)
		unp_scan(m, unp_discard);
}

// A file reached from a buffer being scanned: marked and left to scan.
void unp_mark(struct file *fp)
{
	FILE_LOCK(fp);
	// A file already marked is not deferred again; without this test two sockets holding each
	// other would keep unp_defer above zero forever.
	if (!(fp->f_gcflag & FMARK)) {
		unp_defer++;
		fp->f_gcflag |= (FMARK | FDEFER);
	}
	FILE_UNLOCK(fp);
}

// Scans the receive buffer of a rights-passing local socket file. The
// caller set FWAIT while it held the file with references, so a close
// waits until the scan is over.
static void unp_gc_scan(struct file *fp)
{
	auto *so = fp->f_type == DTYPE_SOCKET ? (struct socket *)fp->f_data : nullptr;
	if (so != nullptr && so->so_proto->pr_domain == &localdomain &&
	    (so->so_proto->pr_flags & PR_RIGHTS)) {
		// Taken without the file's own lock, because unp_mark locks each file found, and a
		// socket's buffer can hold the socket itself.
		SOCKBUF_LOCK(&so->so_rcv);
		unp_scan(so->so_rcv.sb_chain, unp_mark);
		SOCKBUF_UNLOCK(&so->so_rcv);
	}
	FILE_LOCK(fp);
	fp->f_gcflag &= ~FWAIT;
	// Wakes a close that is sleeping on this flag word.
	wakeup(&fp->f_gcflag);
	FILE_UNLOCK(fp);
}

// Mark and sweep over all open files. Example: a socket sent over its own pair and then closed has
// f_count 1 and f_msgcount 1; if no marked file's buffer holds it, no process can receive it any
// more, and it is reclaimed.
void unp_gc(void *, int)
{
	unp_taskcount++;
	unp_defer = 0;
	sx_slock(&filelist_lock);
	struct file *fp;
	// Marks from the previous run are cleared first; a stale one would keep an unreachable file
	// alive.
	LIST_FOREACH(fp, &filehead, f_list) {
		FILE_LOCK(fp);
		fp->f_gcflag &= ~(FMARK | FDEFER);
		FILE_UNLOCK(fp);
	}
	// Mark everything reachable from outside the messages in flight,
	// then everything those files' buffers hold, until nothing new.
	do {
		LIST_FOREACH(fp, &filehead, f_list) {
			FILE_LOCK(fp);
			// Already on its last close: it is not scanned, and if it was deferred it is taken off
			// the count, or the outer loop would not end.
			if (fp->f_count == 0) {
				if (fp->f_gcflag & FDEFER)
					unp_defer--;
				fp->f_gcflag &= ~(FMARK | FDEFER);
				FILE_UNLOCK(fp);
				continue;
			}
			// Marked by an earlier scan and now due for its own. Files may be found behind the
			// current list position, so the walk repeats until none is deferred.
			if (fp->f_gcflag & FDEFER) {
				fp->f_gcflag &= ~FDEFER;
				unp_defer--;
			} else {
				// Skips files scanned before and those whose references all sit in messages; the
				// latter wait until unp_mark reaches them. With f_count 2 and f_msgcount 1 some
				// other holder exists, so the file is a starting point.
				if (fp->f_gcflag & FMARK || fp->f_count == fp->f_msgcount) {
					FILE_UNLOCK(fp);
					continue;
				}
				fp->f_gcflag |= FMARK;
			}
			fp->f_gcflag |= FWAIT;
			FILE_UNLOCK(fp);
			unp_gc_scan(fp);
		}
	} while (unp_defer != 0);
	sx_sunlock(&filelist_lock);

	// What is left unmarked is reachable only through messages in flight.
	int nfiles = openfiles + 20;
	struct file **extra;
	int nunref;
	for (;;) {
		extra = (struct file **)malloc((size_t)nfiles * sizeof(*extra), M_TEMP, M_WAITOK);
		sx_slock(&filelist_lock);
		if (openfiles <= nfiles)
			break;
		sx_sunlock(&filelist_lock);
		free(extra, M_TEMP);
		nfiles += 20;
	}
	nunref = 0;
	LIST_FOREACH(fp, &filehead, f_list) {
		FILE_LOCK(fp);
		if (fp->f_count != 0 && fp->f_count == fp->f_msgcount && !(fp->f_gcflag & FMARK)) {
			extra[nunref++] = fp;
			// Holds the file until the second loop below, so flushing one socket cannot free
			// another that is still listed in extra.
			fp->f_count++;
		}
		FILE_UNLOCK(fp);
	}
	sx_sunlock(&filelist_lock);

	// Flushing the receive buffers disposes of the files held there,
	// breaking the cycles; the extra references then go.
	mtx_lock(&Giant);  // the socket layer's, while the network is not MP-safe
	for (int i = 0; i < nunref; i++) {
		fp = extra[i];
		if (fp->f_type == DTYPE_SOCKET && fp->f_data != nullptr)
			sorflush((struct socket *)fp->f_data);
	}
	// A separate loop, run after each buffer has been flushed. For a file held only by the flushed
	// messages, this drops the last reference and closes it.
	for (int i = 0; i < nunref; i++) {
		(void)closef(extra[i], nullptr);
		unp_recycled++;
	}
	mtx_unlock(&Giant);
	free(extra, M_TEMP);
}

// One table for stream and datagram sockets, which is why the handlers that differ between them
// switch on so_type.
struct pr_usrreqs uipc_usrreqs = {
    .__Break = {},
    .pru_abort = uipc_abort,
    .pru_accept = uipc_accept,
    .pru_attach = uipc_attach,
    .pru_bind = uipc_bind,
    .pru_connect = uipc_connect,
    .pru_connect2 = uipc_connect2,
    .pru_control = pru_control_notsupp,
    .pru_detach = uipc_detach,
    .pru_disconnect = uipc_disconnect,
    .pru_listen = uipc_listen,
    .pru_peeraddr = uipc_peeraddr,
    .pru_rcvd = uipc_rcvd,
    .pru_rcvoob = pru_rcvoob_notsupp,
    .pru_send = uipc_send,
    .pru_sense = uipc_sense,
    .pru_shutdown = uipc_shutdown,
    .pru_sockaddr = uipc_sockaddr,
    .pru_sosend = sosend,
    .pru_soreceive = soreceive,
    .pru_sopoll = sopoll,
    .pru_sosetlabel = nullptr,
    .pru_close = uipc_close,
};

// The raw entry serves no socket type here (type 0 is never looked up);
// its requests are the raw protocol's, which this system does not carry,
// so it names the empty table.
struct protosw localsw[] = {
    {
	.pr_type = SOCK_STREAM,
	.pr_domain = &localdomain,
	.pr_protocol = 0,
	.pr_flags = PR_NEEDS_CONNECT | PR_WANTS_RCVD | PR_RIGHTS,
	.pr_input = nullptr,
	.pr_output = nullptr,
	.pr_ctlinput = nullptr,
	.pr_ctloutput = uipc_ctloutput,
	.pr_ousrreq = nullptr,
	.pr_init = nullptr,
	.pr_fasttimo = nullptr,
	.pr_slowtimo = nullptr,
	.pr_drain = nullptr,
	.pr_usrreqs = &uipc_usrreqs,
    },
    {
	.pr_type = SOCK_DGRAM,
	.pr_domain = &localdomain,
	.pr_protocol = 0,
	.pr_flags = PR_ATOMIC | PR_ADDR | PR_RIGHTS,
	.pr_input = nullptr,
	.pr_output = nullptr,
	.pr_ctlinput = nullptr,
	.pr_ctloutput = nullptr,
	.pr_ousrreq = nullptr,
	.pr_init = nullptr,
	.pr_fasttimo = nullptr,
	.pr_slowtimo = nullptr,
	.pr_drain = nullptr,
	.pr_usrreqs = &uipc_usrreqs,
    },
    // No socket selects type 0: the raw requests are here for modules.
    {
	.pr_type = 0,
	.pr_domain = &localdomain,
	.pr_protocol = 0,
	.pr_flags = 0,
	.pr_input = nullptr,
	.pr_output = nullptr,
	.pr_ctlinput = raw_ctlinput,
	.pr_ctloutput = nullptr,
	.pr_ousrreq = nullptr,
	.pr_init = raw_init,
	.pr_fasttimo = nullptr,
	.pr_slowtimo = nullptr,
	.pr_drain = nullptr,
	.pr_usrreqs = &raw_usrreqs,
    },
};
// Pin the combined flag values at build time: a change to one of these constants stops the build
// instead of altering how the socket layer treats the two types.
static_assert((PR_NEEDS_CONNECT | PR_WANTS_RCVD | PR_RIGHTS) == 0x1c);
static_assert((PR_ATOMIC | PR_ADDR | PR_RIGHTS) == 0x13);

// Ties the protocol table to the family. dom_externalize and dom_dispose are how the socket layer
// delivers or releases control data without knowing that it holds file pointers.
struct domain localdomain = {
    .dom_family = AF_LOCAL,
    .dom_name = "local",
    .dom_init = unp_init,
    .dom_externalize = unp_externalize,
    .dom_dispose = unp_dispose,
    .dom_protosw = localsw,
    .dom_protoswNPROTOSW = localsw + sizeof(localsw) / sizeof(localsw[0]),
    .dom_next = nullptr,
    .dom_rtattach = nullptr,
    .dom_rtoffset = 0,
    .dom_maxrtkey = 0,
};

} // extern "C"

#ifndef HOST_TEST
// Registers localdomain with the kernel, which then runs unp_init. A HOST_TEST build omits this,
// so there the domain must be initialised by hand.
DOMAIN_SET(local);
#endif
