// Socket objects. So far only the default user-request operations that
// protocols leave to the socket layer.

#include "sys/errno.h"
#include "sys/protosw.h"

extern "C" {
void pru_abort_notsupp(struct socket *) {}
int pru_accept_notsupp(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int pru_attach_notsupp(struct socket *, int, struct thread *) { return EOPNOTSUPP; }
int pru_bind_notsupp(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int pru_connect_notsupp(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int pru_connect2_notsupp(struct socket *, struct socket *) { return EOPNOTSUPP; }
int pru_control_notsupp(struct socket *, u_long, caddr_t, struct ifnet *, struct thread *)
{
	return EOPNOTSUPP;
}
int pru_disconnect_notsupp(struct socket *) { return EOPNOTSUPP; }
int pru_listen_notsupp(struct socket *, int, struct thread *) { return EOPNOTSUPP; }
int pru_peeraddr_notsupp(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int pru_rcvd_notsupp(struct socket *, int) { return EOPNOTSUPP; }
int pru_rcvoob_notsupp(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }
int pru_send_notsupp(struct socket *, int, struct mbuf *, struct sockaddr *, struct mbuf *,
		     struct thread *)
{
	return EOPNOTSUPP;
}
int pru_shutdown_notsupp(struct socket *) { return EOPNOTSUPP; }
int pru_sockaddr_notsupp(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int pru_sosend_notsupp(struct socket *, struct sockaddr *, struct uio *, struct mbuf *,
		       struct mbuf *, int, struct thread *)
{
	return EOPNOTSUPP;
}
int pru_soreceive_notsupp(struct socket *, struct sockaddr **, struct uio *, struct mbuf **,
			  struct mbuf **, int *)
{
	return EOPNOTSUPP;
}
int pru_sopoll_notsupp(struct socket *, int, struct ucred *, struct thread *) { return EOPNOTSUPP; }
}
