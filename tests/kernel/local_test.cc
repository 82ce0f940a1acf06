// Local sockets bound to names of a writable file system (the test file
// system mounted as the root of the calling process): binding, listening,
// connecting and accepting over paths, the refusals, names, peer
// credentials and datagrams sent to a path.

#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/un.h"
#include "sys/unpcb.h"
#include "testfs.h"

MALLOC_DECLARE(M_SONAME);

namespace {

struct sockaddr_un sun_of(const char *path)
{
	struct sockaddr_un sun{};
	sun.sun_family = AF_LOCAL;
	strlcpy(sun.sun_path, path, sizeof(sun.sun_path));
	sun.sun_len = (uint8_t)(2 + strlen(path));
	return sun;
}

// Every socket a case makes, so that all are closed however it ends.
struct socket *made[16];
int nmade;

struct socket *keep(struct socket *so)
{
	if (so != nullptr && nmade < 16)
		made[nmade++] = so;
	return so;
}

int close_one(struct socket *so)
{
	for (int i = 0; i < nmade; i++)
		if (made[i] == so)
			made[i] = nullptr;
	return soclose(so);
}

struct socket *mk(int type)
{
	struct socket *so = nullptr;
	struct thread *td = curthread;
	if (socreate(AF_LOCAL, &so, type, 0, td->td_ucred, td) != 0)
		panic("local_test: socreate");
	return keep(so);
}

int bind_to(struct socket *so, const char *path)
{
	struct sockaddr_un sun = sun_of(path);
	return sobind(so, (struct sockaddr *)&sun, curthread);
}

int connect_to(struct socket *so, const char *path)
{
	struct sockaddr_un sun = sun_of(path);
	return soconnect(so, (struct sockaddr *)&sun, curthread);
}

// What accept does: the first completed connection, with its name.
struct socket *accept_one(struct socket *head, char *name, size_t len)
{
	mtx_lock(&accept_mtx);
	struct socket *so = TAILQ_FIRST(&head->so_done_q);
	if (so == nullptr) {
		mtx_unlock(&accept_mtx);
		return nullptr;
	}
	TAILQ_REMOVE(&head->so_done_q, so, so_list);
	head->so_done_len--;
	so->so_queue_state &= ~SQ_COMP;
	so->so_head = nullptr;
	so->so_count++;
	SOCK_LOCK(so);
	so->so_state &= ~SS_NO_FILE_REF;
	SOCK_UNLOCK(so);
	mtx_unlock(&accept_mtx);
	struct sockaddr *nam = nullptr;
	keep(so);
	if (soaccept(so, &nam) == 0 && nam != nullptr) {
		strlcpy(name, ((struct sockaddr_un *)nam)->sun_path, len);
		free(nam, M_SONAME);
	}
	return so;
}

int xfer(struct socket *so, const char *data, int len, struct sockaddr *to, enum uio_rw rw,
	 struct sockaddr **from = nullptr)
{
	char buf[64];
	if (rw == UIO_WRITE)
		memcpy(buf, data, (size_t)len);
	struct iovec iov = {buf, (size_t)len};
	struct uio u{};
	u.uio_iov = &iov;
	u.uio_iovcnt = 1;
	u.uio_resid = len;
	u.uio_segflg = UIO_SYSSPACE;
	u.uio_rw = rw;
	u.uio_td = curthread;
	int error;
	if (rw == UIO_WRITE) {
		error = sosend(so, to, &u, nullptr, nullptr, 0, curthread);
	} else {
		int flags = MSG_NO_WAIT;
		error = soreceive(so, from, &u, nullptr, nullptr, &flags);
		if (error == 0 && memcmp(buf, data, (size_t)(len - u.uio_resid)) != 0)
			error = -1;
	}
	return error != 0 ? error : len - u.uio_resid;
}

int peercred(struct socket *so, struct xucred *xu)
{
	struct sockopt s{};
	s.sopt_dir = SOPT_GET;
	s.sopt_level = 0;
	s.sopt_name = LOCAL_PEER_CRED;
	s.sopt_val = xu;
	s.sopt_valsize = sizeof(*xu);
	return sogetopt(so, &s);
}

} // namespace

// The cases, on the mounted test file system; every socket is closed on
// the way out, whatever failed.
static void over_paths(struct ktest_case *kt__, struct thread *td)
{

	struct socket *l = mk(SOCK_STREAM), *c = mk(SOCK_STREAM), *d = mk(SOCK_DGRAM);
	struct sockaddr_un empty = sun_of("");
	KT_CHECK_EQ(sobind(l, (struct sockaddr *)&empty, td), EINVAL);
	KT_CHECK_EQ(bind_to(l, "file"), EADDRINUSE);
	KT_CHECK_EQ(solisten(l, 5, td), EINVAL);  // not bound yet
	KT_CHECK_EQ(bind_to(l, "/srv"), 0);
	KT_CHECK_EQ(bind_to(l, "/srv2"), EINVAL);  // bound once
	KT_CHECK_EQ(bind_to(d, "/srv"), EADDRINUSE);
	KT_CHECK_EQ(bind_to(d, "/dg"), 0);

	// Bound but not listening; a file; a datagram socket; nothing there.
	KT_CHECK_EQ(connect_to(c, "/srv"), ECONNREFUSED);
	KT_CHECK_EQ(connect_to(c, "/file"), ENOTSOCK);
	KT_CHECK_EQ(connect_to(c, "/dg"), EPROTOTYPE);
	KT_CHECK_EQ(connect_to(c, "/none"), ENOENT);
	struct xucred xu;
	KT_CHECK_EQ(peercred(c, &xu), ENOTCONN);

	// The listener's credentials are cached when it starts listening.
	KT_CHECK_EQ(solisten(l, 5, td), 0);
	struct ucred *cr0 = td->td_ucred, *cr = crdup(cr0);
	cr->cr_uid = 4242;
	td->td_ucred = cr;
	KT_CHECK_EQ(connect_to(c, "/srv"), 0);
	td->td_ucred = cr0;
	KT_CHECK(c->so_state & SS_CONNECTED);
	char name[64] = "?";
	struct socket *a = accept_one(l, name, sizeof(name));
	KT_REQUIRE(a != nullptr);
	KT_CHECK_STREQ(name, "");  // the connector's: it has none
	struct sockaddr *nam = nullptr;
	KT_CHECK_EQ(a->so_proto->pr_usrreqs->pru_sockaddr(a, &nam), 0);
	KT_REQUIRE(nam != nullptr);
	KT_CHECK_EQ(nam->sa_len, 6);  // the listener's, as bound
	KT_CHECK(memcmp(((struct sockaddr_un *)nam)->sun_path, "/srv", 4) == 0);
	free(nam, M_SONAME);
	KT_CHECK_EQ(peercred(c, &xu), 0);
	KT_CHECK_EQ(xu.cr_uid, cr0->cr_uid);
	KT_CHECK_EQ(peercred(a, &xu), 0);
	KT_CHECK_EQ(xu.cr_uid, 4242u);
	crfree(cr);

	KT_CHECK_EQ(xfer(c, "hello", 5, nullptr, UIO_WRITE), 5);
	KT_CHECK_EQ(xfer(a, "hello", 5, nullptr, UIO_READ), 5);
	KT_CHECK_EQ(xfer(a, "back", 4, nullptr, UIO_WRITE), 4);
	KT_CHECK_EQ(xfer(c, "back", 4, nullptr, UIO_READ), 4);

	// Datagrams to a path; a connected datagram socket refuses one.
	struct socket *d2 = mk(SOCK_DGRAM);
	struct sockaddr_un to = sun_of("/dg");
	KT_CHECK_EQ(xfer(d2, "dgram", 5, nullptr, UIO_WRITE), EDESTADDRREQ);
	KT_CHECK_EQ(xfer(d2, "dgram", 5, (struct sockaddr *)&to, UIO_WRITE), 5);
	struct sockaddr *from = nullptr;
	KT_CHECK_EQ(xfer(d, "dgram", 5, nullptr, UIO_READ, &from), 5);
	KT_REQUIRE(from != nullptr);
	KT_CHECK_EQ(from->sa_len, 16);  // unnamed sender
	free(from, M_SONAME);
	KT_CHECK_EQ(connect_to(d2, "/dg"), 0);
	KT_CHECK_EQ(xfer(d2, "x", 1, (struct sockaddr *)&to, UIO_WRITE), EISCONN);
	// The receiver going away drops its connected senders.
	KT_CHECK_EQ(close_one(d), 0);
	KT_CHECK(!(d2->so_state & SS_CONNECTED));
	KT_CHECK_EQ(d2->so_error, ECONNRESET);

	// The name stays taken after the socket is gone, but refuses.
	KT_CHECK_EQ(close_one(l), 0);
	struct socket *c2 = mk(SOCK_STREAM);
	KT_CHECK_EQ(connect_to(c2, "/srv"), ECONNREFUSED);
	KT_CHECK_EQ(bind_to(c2, "/srv"), EADDRINUSE);

}

KTEST(local_sockets_over_paths)
{
	struct thread *td = curthread;
	struct filedesc *fdp = td->td_proc->p_fd;
	KT_REQUIRE(fdp != nullptr);
	struct vnode *saved[3] = {fdp->fd_cdir, fdp->fd_rdir, fdp->fd_jdir};
	testfs::fs *A = testfs::newfs();
	testfs::mkfile(A, A->root, "file");
	testfs::mount_fs(A, nullptr, 0, "/");
	struct vnode *root;
	KT_CHECK_EQ(VFS_ROOT(A->mp, LK_EXCLUSIVE, &root, td), 0);
	VOP_UNLOCK(root, 0, td);
	fdp->fd_cdir = fdp->fd_rdir = root;
	fdp->fd_jdir = nullptr;
	unsigned count0 = unp_count;
	u_short cmask = fdp->fd_cmask;
	fdp->fd_cmask = 0;  // names writable by the other user the case connects as
	nmade = 0;
	over_paths(kt__, td);
	fdp->fd_cmask = cmask;
	for (int i = 0; i < nmade; i++)
		if (made[i] != nullptr)
			soclose(made[i]);
	KT_CHECK_EQ(unp_count, count0);
	fdp->fd_cdir = saved[0];
	fdp->fd_rdir = saved[1];
	fdp->fd_jdir = saved[2];
	vrele(root);
	testfs::destroy(A);
}
