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
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "vm/uma.h"
#include "vm/uma_int.h"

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

namespace {

// The system's domains and their entries as they are meant to be, typed
// apart from the tables themselves: type, protocol and flags (-1: not
// fixed here).
struct want_entry {
	short type, protocol;
	int flags;
};
struct want_domain {
	int family;
	const char *name;
	int n;
	want_entry e[17];
};
const short SPARE = 32767;
const want_domain system_domains[] = {
    {38, "tnp", 4, {{3, 2, -1}, {5, 3, 0x2d}, {2, 4, -1}, {3, 0, -1}}},
    {17, "route", 1, {{5, 0, 0x01}}},
    {2, "internet", 17,
     {{0, 0, -1}, {2, 17, -1}, {1, 6, -1}, {3, 255, -1}, {3, 1, -1}, {3, 2, -1}, {3, 46, -1},
      {3, 84, -1}, {0, SPARE, 0}, {0, SPARE, 0}, {0, SPARE, 0}, {0, SPARE, 0}, {0, SPARE, 0},
      {0, SPARE, 0}, {0, SPARE, 0}, {0, SPARE, 0}, {3, 0, -1}}},
    {41, "rawif", 6,
     {{3, 0, 0x03}, {3, 2, 0x01}, {3, 18, 0x01}, {3, 19, 0x01}, {3, 23, 0x01}, {3, 28, 0x01}}},
    {1, "local", 3, {{1, 0, 0x1c}, {2, 0, 0x13}, {0, -1, -1}}},
};

} // namespace

KTEST(socket_domains_their_entries_and_the_zone_limit)
{
	// Each of the five domains is on the list once, with its entries.
	for (const want_domain &w : system_domains) {
		struct domain *found = nullptr;
		int seen = 0;
		for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
			if (dp->dom_family == w.family) {
				found = dp;
				seen++;
			}
		KT_CHECK_EQ(seen, 1);
		if (found == nullptr)
			continue;
		struct domain *dp = found;
		KT_CHECK_STREQ(dp->dom_name, w.name);
		KT_CHECK_EQ((int)(dp->dom_protoswNPROTOSW - dp->dom_protosw), w.n);
		if (dp->dom_protoswNPROTOSW - dp->dom_protosw != w.n)
			continue;
		for (int i = 0; i < w.n; i++) {
			const struct protosw &pr = dp->dom_protosw[i];
			const want_entry &e = w.e[i];
			KT_CHECK_EQ((int)pr.pr_type, (int)e.type);
			if (e.protocol >= 0)
				KT_CHECK_EQ((int)pr.pr_protocol, (int)e.protocol);
			if (e.flags >= 0)
				KT_CHECK_EQ((int)pr.pr_flags, e.flags);
			KT_CHECK(pr.pr_domain == dp);
			KT_CHECK(pr.pr_usrreqs != nullptr);
		}
	}
	// The wildcards a new socket meets.
	KT_CHECK(pffindproto(17, 0, 1) != nullptr && pffindproto(17, 0, 1)->pr_type == 5);
	KT_CHECK(pffindproto(2, 0, 3) != nullptr && pffindproto(2, 0, 3)->pr_protocol == 0);
	KT_CHECK(pffindproto(0, 0, 3) == nullptr);

	// The socket zone is held to maxsockets, and follows a raised limit.
	uma_keg_t keg = socket_zone->uz_keg;
	int saved_sockets = maxsockets, saved_files = maxfiles, saved_perproc = maxfilesperproc;
	KT_CHECK(keg->uk_maxpages != 0);
	KT_CHECK(keg->uk_maxpages * keg->uk_ipers >= (u_int)maxsockets);
	int raised = maxsockets + 64 * keg->uk_ipers;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "kern.ipc.maxsockets", nullptr, nullptr, &raised,
				       sizeof(raised), nullptr, 0) == 0);
	KT_CHECK_EQ(maxsockets, raised);
	KT_CHECK(keg->uk_maxpages * keg->uk_ipers >= (u_int)raised);
	KT_CHECK(keg->uk_maxpages * keg->uk_ipers < (u_int)raised + keg->uk_ipers);
	// The sysctl only raises: put the limits back by hand for the cases
	// that follow.
	maxsockets = saved_sockets;
	maxfiles = saved_files;
	maxfilesperproc = saved_perproc;
	EVENTHANDLER_INVOKE(maxsockets_change);
	KT_CHECK(keg->uk_maxpages * keg->uk_ipers < (u_int)saved_sockets + keg->uk_ipers);
}
