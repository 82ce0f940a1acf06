// The user requests a raw protocol can take as its own (raw_usrreqs).

#include "net/link/raw_cb.h"

#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/priv.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

extern "C" {

static void raw_uabort(struct socket *so)
{
	if (struct rawcb *rp = sotorawcb(so))
		raw_disconnect(rp);
	soisdisconnected(so);
}

static void raw_uclose(struct socket *so)
{
	if (struct rawcb *rp = sotorawcb(so))
		raw_disconnect(rp);
	soisdisconnected(so);
}

static int raw_uaccept(struct socket *, struct sockaddr **)
{
	return EOPNOTSUPP;
}

static int raw_uattach(struct socket *so, int proto, struct thread *td)
{
	if (sotorawcb(so) == nullptr)
		return EINVAL;
	if (td != nullptr) {
		if (int e = priv_check(td, PRIV_ROOT))
			return e;
	}
	return raw_attach(so, proto);
}

static int raw_ubind(struct socket *, struct sockaddr *, struct thread *)
{
	return EINVAL;
}

static int raw_uconnect(struct socket *, struct sockaddr *, struct thread *)
{
	return EINVAL;
}

static int raw_ucontrol(struct socket *, u_long, caddr_t, struct ifnet *, struct thread *)
{
	return EOPNOTSUPP;
}

static void raw_udetach(struct socket *so)
{
	if (struct rawcb *rp = sotorawcb(so))
		raw_detach(rp);
}

static int raw_udisconnect(struct socket *so)
{
	struct rawcb *rp = sotorawcb(so);
	if (rp == nullptr)
		return EINVAL;
	if (rp->rcb_faddr == nullptr)
		return ENOTCONN;
	raw_disconnect(rp);
	soisdisconnected(so);
	return 0;
}

static int raw_ulisten(struct socket *, int, struct thread *)
{
	return EOPNOTSUPP;
}

static int copy_addr(const struct sockaddr *sa, struct sockaddr **nam)
{
	*nam = sodupsockaddr(sa, M_WAITOK);
	return *nam != nullptr ? 0 : ENOMEM;
}

static int raw_upeeraddr(struct socket *so, struct sockaddr **nam)
{
	struct rawcb *rp = sotorawcb(so);
	if (rp == nullptr)
		return EINVAL;
	if (rp->rcb_faddr == nullptr)
		return ENOTCONN;
	return copy_addr(rp->rcb_faddr, nam);
}

static int raw_urcvd(struct socket *, int)
{
	return EOPNOTSUPP;
}

static int raw_urcvoob(struct socket *, struct mbuf *, int)
{
	return EOPNOTSUPP;
}

static int raw_usend(struct socket *so, int, struct mbuf *m, struct sockaddr *nam,
		     struct mbuf *control, struct thread *)
{
	struct rawcb *rp = sotorawcb(so);
	int error;
	if (rp == nullptr) {
		error = EINVAL;
	} else if (control != nullptr && control->m_len != 0) {
		error = EOPNOTSUPP;
	} else if (nam != nullptr) {
		if (rp->rcb_faddr != nullptr) {
			error = EISCONN;
		} else {
			rp->rcb_faddr = nam;
			error = so->so_proto->pr_output(m, so);
			rp->rcb_faddr = nullptr;
			m = nullptr;
		}
	} else if (rp->rcb_faddr == nullptr) {
		error = ENOTCONN;
	} else {
		error = so->so_proto->pr_output(m, so);
		m = nullptr;
	}
	if (m != nullptr)
		m_freem(m);
	if (control != nullptr)
		m_freem(control);
	return error;
}

static int raw_usense(struct socket *so, struct stat *)
{
	return sotorawcb(so) == nullptr ? EINVAL : 0;
}

static int raw_ushutdown(struct socket *so)
{
	if (sotorawcb(so) == nullptr)
		return EINVAL;
	socantsendmore(so);
	return 0;
}

static int raw_usockaddr(struct socket *so, struct sockaddr **nam)
{
	struct rawcb *rp = sotorawcb(so);
	if (rp == nullptr || rp->rcb_laddr == nullptr)
		return EINVAL;
	return copy_addr(rp->rcb_laddr, nam);
}

static void raw_usosetlabel(struct socket *) {}

constinit struct pr_usrreqs raw_usrreqs = [] {
	struct pr_usrreqs u{};
	u.pru_abort = raw_uabort;
	u.pru_accept = raw_uaccept;
	u.pru_attach = raw_uattach;
	u.pru_bind = raw_ubind;
	u.pru_connect = raw_uconnect;
	u.pru_connect2 = pru_connect2_notsupp;
	u.pru_control = raw_ucontrol;
	u.pru_detach = raw_udetach;
	u.pru_disconnect = raw_udisconnect;
	u.pru_listen = raw_ulisten;
	u.pru_peeraddr = raw_upeeraddr;
	u.pru_rcvd = raw_urcvd;
	u.pru_rcvoob = raw_urcvoob;
	u.pru_send = raw_usend;
	u.pru_sense = raw_usense;
	u.pru_shutdown = raw_ushutdown;
	u.pru_sockaddr = raw_usockaddr;
	u.pru_sosend = sosend;
	u.pru_soreceive = soreceive;
	u.pru_sopoll = sopoll;
	u.pru_sosetlabel = raw_usosetlabel;
	u.pru_close = raw_uclose;
	return u;
}();

} // extern "C"
