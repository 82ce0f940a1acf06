// Sockets on the machine: the start-up entries set the limit and the
// locks up, and a socket of a small protocol added at run time lives its
// whole life through the real zone, the buffer charges and the file
// operations.

#include "sys/ktest.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"

extern "C" struct fileops socketops;

namespace {

// Datagrams to oneself: what is sent lands in the own receive buffer.
int kt_attach(struct socket *so, int, struct thread *)
{
	return soreserve(so, 4096, 4096);
}
void kt_detach(struct socket *) {}
int kt_disconnect(struct socket *so)
{
	soisdisconnected(so);
	return 0;
}
int kt_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control,
	    struct thread *)
{
	m_freem(control);
	SOCKBUF_LOCK(&so->so_rcv);
	sbappendrecord_locked(&so->so_rcv, m);
	sorwakeup_locked(so);
	return 0;
}

struct pr_usrreqs kt_usrreqs = [] {
	struct pr_usrreqs u{};
	u.pru_attach = kt_attach;
	u.pru_detach = kt_detach;
	u.pru_disconnect = kt_disconnect;
	u.pru_send = kt_send;
	return u;
}();
struct protosw kt_sw[1];
struct domain kt_domain;

} // namespace

KTEST(socket_start_up_and_a_whole_life)
{
	KT_CHECK(mtx_initialized(&accept_mtx));
	KT_CHECK(mtx_initialized(&so_global_mtx));
	KT_CHECK(maxsockets >= maxfiles && maxsockets >= nmbclusters);
	KT_REQUIRE(curthread->td_ucred != nullptr);

	kt_sw[0].pr_type = SOCK_DGRAM;
	kt_sw[0].pr_domain = &kt_domain;
	kt_sw[0].pr_flags = PR_ATOMIC;
	kt_sw[0].pr_usrreqs = &kt_usrreqs;
	kt_domain.dom_family = 250;
	kt_domain.dom_name = "ktest";
	kt_domain.dom_protosw = kt_sw;
	kt_domain.dom_protoswNPROTOSW = kt_sw + 1;
	net_add_domain(&kt_domain);

	int open0 = numopensockets;
	struct socket *so = nullptr;
	KT_REQUIRE(socreate(250, &so, SOCK_DGRAM, 0, curthread->td_ucred, curthread) == 0);
	KT_CHECK_EQ(numopensockets, open0 + 1);
	KT_CHECK_EQ(so->so_rcv.sb_hiwat, 4096u);
	soisconnected(so);

	struct file f{};
	f.f_type = DTYPE_SOCKET;
	f.f_data = so;
	f.f_ops = &socketops;
	f.f_cred = curthread->td_ucred;
	char out[] = "ping", in[8] = {};
	struct iovec iov = {out, 4};
	struct uio u{};
	u.uio_iov = &iov;
	u.uio_iovcnt = 1;
	u.uio_resid = 4;
	u.uio_segflg = UIO_SYSSPACE;
	u.uio_rw = UIO_WRITE;
	u.uio_td = curthread;
	KT_CHECK_EQ(f.f_ops->fo_write(&f, &u, f.f_cred, 0, curthread), 0);
	iov = {in, sizeof(in)};
	u.uio_resid = sizeof(in);
	u.uio_rw = UIO_READ;
	KT_CHECK_EQ(f.f_ops->fo_read(&f, &u, f.f_cred, 0, curthread), 0);
	KT_CHECK_EQ(u.uio_resid, (int)sizeof(in) - 4);
	KT_CHECK_STREQ(in, "ping");
	KT_CHECK_EQ(f.f_ops->fo_close(&f, curthread), 0);
	KT_CHECK_EQ(numopensockets, open0);
}
