// Local-domain control messages and the descriptor collector over a real
// descriptor table: files over fake operations and local sockets made
// through the socket layer.

#include "descrip_fixture.h"

#include <vector>

#include "sys/domain.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/selinfo.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/taskqueue.h"
#include "sys/un.h"
#include "sys/unpcb.h"
#include "vm/uma.h"

extern "C" struct fileops socketops;
extern "C" struct mtx accept_mtx;
extern "C" struct mtx so_global_mtx;
extern "C" int __real_fdalloc(struct thread *td, int minfd, int *result);

// Another thread taking every free slot while the table grows: armed,
// the next fdalloc after `unp_steal_after` successful ones fills the
// table up to the limit with the stand-in file first.
static int unp_steal_after = -1;
static struct file *unp_stealer;
extern "C" int __wrap_fdalloc(struct thread *td, int minfd, int *result)
{
	if (unp_steal_after == 0) {
		unp_steal_after = -1;
		int fd;
		while (__real_fdalloc(td, 0, &fd) == 0) {
			td->td_proc->p_fd->fd_ofiles[fd] = unp_stealer;
			fhold(unp_stealer);
		}
	} else if (unp_steal_after > 0) {
		unp_steal_after--;
	}
	return __real_fdalloc(td, minfd, result);
}

namespace {

struct Msg {
	int level, type;
	std::vector<int> data;  // words
	int len_adjust = 0;     // added to the header's length
};

class UnpTest : public DescFixture {
protected:
	struct mtx ui_mtx;
	struct uidinfo ui{};
	struct domain *saved_domains = nullptr;
	int rights0 = 0;
	u_int mbufs0 = 0;

	void SetUp() override
	{
		DescFixture::SetUp();
		static bool inited;
		if (!inited) {
			if (!eventhandler_lists_initted)
				eventhandler_init(nullptr);
			if (zone_mbuf == nullptr)
				mbuf_init(nullptr);
			if (socket_zone == nullptr)
				domaininit(nullptr);
			if (!mtx_initialized(&sellock))
				selectinit(nullptr);
			if (!mtx_initialized(&accept_mtx))
				mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
			if (!mtx_initialized(&so_global_mtx))
				mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
			if (!mtx_initialized(&sigio_lock))
				mtx_init(&sigio_lock, "sigio lock", nullptr, MTX_DEF);
			net_init_domain(&localdomain);
			inited = true;
		}
		// Collections queued by detaches wait in a queue nobody serves;
		// the tests run the collector themselves.
		static struct taskqueue held;
		bzero(&held, sizeof(held));
		held.tq_last = &held.tq_first;
		held.tq_name = "thread";
		held.tq_enqueue = [](void *) {};
		mtx_init(&held.tq_mutex, "taskqueue", nullptr, MTX_DEF);
		taskqueue_thread = &held;
		saved_domains = domains;
		localdomain.dom_next = domains;
		domains = &localdomain;
		bzero(&ui_mtx, sizeof(ui_mtx));
		mtx_init(&ui_mtx, "ui", nullptr, MTX_DEF);
		ui.ui_mtxp = &ui_mtx;
		ui.ui_ref = 100;
		p->p_ucred->cr_uidinfo = p->p_ucred->cr_ruidinfo = &ui;
		p->p_ucred->cr_groups[0] = 20;
		p->p_ucred->cr_rgid = 21;
		rights0 = unp_rights;
		mbufs0 = mbstat.m_mbufs;
		unp_steal_after = -1;
	}

	void TearDown() override
	{
		DescFixture::TearDown();
		EXPECT_EQ(unp_rights, rights0) << "files left in flight";
		EXPECT_EQ(mbstat.m_mbufs, mbufs0) << "mbufs left";
		domains = saved_domains;
	}

	// A control mbuf holding the messages, laid out as a sender would.
	static struct mbuf *control(const std::vector<Msg> &msgs, int trim = 0)
	{
		struct mbuf *m = m_get(M_WAITOK, MT_CONTROL);
		int off = 0;
		for (const Msg &g : msgs) {
			auto *cm = (struct cmsghdr *)(mtod(m, char *) + off);
			int dl = (int)g.data.size() * 4;
			cm->cmsg_len = (u_int)((int)CMSG_LEN(dl) + g.len_adjust);
			cm->cmsg_level = g.level;
			cm->cmsg_type = g.type;
			if (dl > 0)
				memcpy(CMSG_DATA(cm), g.data.data(), dl);
			off += (int)CMSG_SPACE(dl);
		}
		m->m_len = off - trim;
		return m;
	}

	static Msg rights(std::vector<int> fds) { return {SOL_SOCKET, SCM_RIGHTS, fds}; }

	// The files of the first SCM_RIGHTS message of an internalized chain.
	static std::vector<struct file *> files_of(struct mbuf *m)
	{
		std::vector<struct file *> v;
		for (; m != nullptr; m = m->m_next) {
			auto *cm = mtod(m, struct cmsghdr *);
			if (cm->cmsg_type != SCM_RIGHTS)
				continue;
			int n = (int)(cm->cmsg_len - sizeof(*cm)) / (int)sizeof(void *);
			for (int i = 0; i < n; i++)
				v.push_back(((struct file **)CMSG_DATA(cm))[i]);
			break;
		}
		return v;
	}

	// The caller's side of a failed or undelivered send.
	static void drop(struct mbuf *m)
	{
		unp_dispose(m);
		m_freem(m);
	}

	int nopen()
	{
		int n = 0;
		for (int i = 0; i < fdp()->fd_nfiles; i++)
			n += fdp()->fd_ofiles[i] != nullptr;
		return n;
	}

	// A local socket on a descriptor.
	int sock(int type, struct socket **sop = nullptr)
	{
		struct socket *so;
		EXPECT_EQ(socreate(AF_LOCAL, &so, type, 0, td->td_ucred, td), 0);
		struct file *fp;
		int fd;
		EXPECT_EQ(falloc(td, &fp, &fd), 0);
		fp->f_data = so;
		fp->f_flag = FREAD | FWRITE;
		fp->f_type = DTYPE_SOCKET;
		fp->f_ops = &socketops;
		fdrop(fp, td);
		if (sop != nullptr)
			*sop = so;
		return fd;
	}
	void pair(int type, int *a, int *b)
	{
		struct socket *sa, *sb;
		*a = sock(type, &sa);
		*b = sock(type, &sb);
		ASSERT_EQ(soconnect2(sa, sb), 0);
	}
	struct socket *so_of(int fd) { return (struct socket *)slot(fd)->f_data; }

	// Sends one byte with descriptors over the socket on fd.
	int send_fds(int fd, std::vector<int> fds)
	{
		char c = 'x';
		struct iovec iov = {&c, 1};
		struct uio u{};
		u.uio_iov = &iov;
		u.uio_iovcnt = 1;
		u.uio_resid = 1;
		u.uio_segflg = UIO_SYSSPACE;
		u.uio_rw = UIO_WRITE;
		u.uio_td = td;
		return sosend(so_of(fd), nullptr, &u, nullptr, control({rights(fds)}), 0, td);
	}

	int close_fd(int fd)
	{
		struct file *fp = slot(fd);
		fdp()->fd_ofiles[fd] = nullptr;
		fdunused(fdp(), fd);
		return closef(fp, td);
	}
};

TEST_F(UnpTest, InternalizeRefusesBadMessagesAndReferencesNothing)
{
	FakeObj &a = mk();
	int fa = open_fake(&a);
	static struct fileops sticky = {descrip::fake_rw, descrip::fake_rw, descrip::fake_ioctl,
					descrip::fake_poll, descrip::fake_kq, descrip::fake_stat,
					descrip::fake_close, 0};
	int fu = open_fake(&mk(), FREAD, DTYPE_VNODE, &sticky);
	int fclosed = open_fake(&mk());
	close_fd(fclosed);
	struct file *fpa = slot(fa);

	struct Row {
		const char *what;
		std::vector<Msg> msgs;
		int trim;
		int error;
	} rows[] = {
	    {"past the table", {rights({fa, 500})}, 0, EBADF},
	    {"the table's size", {rights({fa, fdp()->fd_nfiles})}, 0, EBADF},
	    {"negative", {rights({-1})}, 0, EBADF},
	    {"closed", {rights({fa, fclosed})}, 0, EBADF},
	    {"not passable", {rights({fa, fu})}, 0, EOPNOTSUPP},
	    {"header short", {rights({fa})}, 8, EINVAL},
	    {"length below the header", {{SOL_SOCKET, SCM_RIGHTS, {fa}, -8}}, 0, EINVAL},
	    {"length past the mbuf", {{SOL_SOCKET, SCM_RIGHTS, {fa}, 4}}, 0, EINVAL},
	    {"wrong level", {{0, SCM_RIGHTS, {fa}}}, 0, EINVAL},
	    {"unknown type", {{SOL_SOCKET, 9, {0}}}, 0, EINVAL},
	};
	for (const Row &r : rows) {
		struct mbuf *m = control(r.msgs, r.trim);
		EXPECT_EQ(unp_internalize(&m, td), r.error) << r.what;
		EXPECT_EQ(m, nullptr) << r.what;
		EXPECT_EQ(fpa->f_count, 1) << r.what;
		EXPECT_EQ(fpa->f_msgcount, 0) << r.what;
		EXPECT_EQ(unp_rights, rights0) << r.what;
	}

	// A later message failing hands back the earlier ones converted,
	// whose files the caller releases.
	struct mbuf *m = control({rights({fa, fa}), {SOL_SOCKET, SCM_RIGHTS, {500}}});
	EXPECT_EQ(unp_internalize(&m, td), EBADF);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(files_of(m), (std::vector<struct file *>{fpa, fpa}));
	EXPECT_EQ(fpa->f_count, 3);
	EXPECT_EQ(fpa->f_msgcount, 2);
	EXPECT_EQ(unp_rights, rights0 + 2);
	drop(m);
	EXPECT_EQ(fpa->f_count, 1);
	EXPECT_EQ(fpa->f_msgcount, 0);
	EXPECT_EQ(a.closes, 0);
}

TEST_F(UnpTest, RightsRoundTripIntoTheLowestFreeDescriptors)
{
	FakeObj &a = mk(), &b = mk();
	int fa = open_fake(&a), fb = open_fake(&b);
	struct file *fpa = slot(fa), *fpb = slot(fb);
	struct mbuf *m = control({rights({fb, fa}), {SOL_SOCKET, SCM_RECV_TIMESTAMP, {1, 2}}});
	ASSERT_EQ(unp_internalize(&m, td), 0);
	EXPECT_EQ(files_of(m), (std::vector<struct file *>{fpb, fpa}));
	EXPECT_EQ(unp_rights, rights0 + 2);
	EXPECT_EQ(fpa->f_msgcount, 1);

	close_fd(fa);  // the message's reference keeps it
	EXPECT_EQ(a.closes, 0);
	EXPECT_EQ(fpa->f_count, 1);

	struct mbuf *out = nullptr;
	ASSERT_EQ(unp_externalize(m, &out), 0);
	ASSERT_NE(out, nullptr);
	auto *cm = mtod(out, struct cmsghdr *);
	EXPECT_EQ(cm->cmsg_type, SCM_RIGHTS);
	EXPECT_EQ(cm->cmsg_level, SOL_SOCKET);
	ASSERT_EQ(cm->cmsg_len, CMSG_LEN(8));
	int *nfd = (int *)CMSG_DATA(cm);
	EXPECT_EQ(nfd[0], fa);  // the lowest free slot first
	EXPECT_EQ(nfd[1], 2);
	EXPECT_EQ(slot(nfd[0]), fpb);
	EXPECT_EQ(slot(nfd[1]), fpa);
	EXPECT_EQ(fpa->f_msgcount, 0);
	EXPECT_EQ(fpb->f_count, 2);
	EXPECT_EQ(unp_rights, rights0);
	// The timestamp went through as stored.
	ASSERT_NE(out->m_next, nullptr);
	cm = mtod(out->m_next, struct cmsghdr *);
	EXPECT_EQ(cm->cmsg_type, SCM_RECV_TIMESTAMP);
	EXPECT_EQ(cm->cmsg_len, CMSG_LEN(8));
	m_freem(out);
}

TEST_F(UnpTest, UndeliverableRightsAreClosed)
{
	FakeObj &a = mk(), &b = mk();
	int fa = open_fake(&a), fb = open_fake(&b);
	struct file *fpa = slot(fa);
	auto inflight = [&](std::vector<int> fds) {
		struct mbuf *m = control({rights(fds)});
		EXPECT_EQ(unp_internalize(&m, td), 0);
		return m;
	};

	// No control data wanted.
	ASSERT_EQ(unp_externalize(inflight({fa, fb}), nullptr), 0);
	EXPECT_EQ(fpa->f_count, 1);
	EXPECT_EQ(unp_rights, rights0);

	// Too few free descriptors: EMSGSIZE, nothing installed.
	set_nofile(3);
	struct mbuf *out = nullptr;
	int before = nopen();
	EXPECT_EQ(unp_externalize(inflight({fa, fb}), &out), EMSGSIZE);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(nopen(), before);
	EXPECT_EQ(fpa->f_count, 1);
	EXPECT_EQ(fpa->f_msgcount, 0);
	set_nofile(RLIM_INFINITY);

	// Room when checked, gone while the table grew (another thread took
	// the slots): the descriptors already installed for the message are
	// closed again and the rest released.
	FakeObj &s = mk();
	int fs = open_fake(&s);
	unp_stealer = slot(fs);
	set_nofile(64);
	for (int installed_first : {0, 1}) {
		unp_steal_after = installed_first;
		int open1 = nopen();
		EXPECT_EQ(unp_externalize(inflight({fa, fb}), &out), EMSGSIZE);
		EXPECT_EQ(out, nullptr);
		EXPECT_EQ(fpa->f_count, 1);
		EXPECT_EQ(fpa->f_msgcount, 0);
		EXPECT_EQ(slot(fb)->f_count, 1);
		EXPECT_EQ(a.closes + b.closes, 0);
		int stolen = 0;
		for (int i = 0; i < fdp()->fd_nfiles; i++)
			if (slot(i) == unp_stealer && i != fs) {
				stolen++;
				close_fd(i);
			}
		EXPECT_EQ(open1 + stolen + installed_first, 64);
		EXPECT_EQ(nopen(), open1);
	}
	EXPECT_EQ(unp_rights, rights0);
}

// The old interface's rights: the header is put in front of the caller's
// numbers, in an mbuf of its own.
TEST_F(UnpTest, HeaderInItsOwnMbuf)
{
	int fa = open_fake(&mk());
	struct mbuf *data = m_get(M_WAITOK, MT_CONTROL);
	memcpy(mtod(data, int *), &fa, sizeof(int));
	data->m_len = sizeof(int);
	struct mbuf *m = m_prepend(data, sizeof(struct cmsghdr), M_WAITOK);
	ASSERT_NE(m->m_next, nullptr);
	auto *cm = mtod(m, struct cmsghdr *);
	cm->cmsg_len = CMSG_LEN(sizeof(int));
	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = SCM_RIGHTS;
	ASSERT_EQ(unp_internalize(&m, td), 0);
	EXPECT_EQ(files_of(m), (std::vector<struct file *>{slot(fa)}));
	drop(m);
	EXPECT_EQ(slot(fa)->f_count, 1);
}

TEST_F(UnpTest, CredentialMessages)
{
	p->p_ucred->cr_ngroups = 3;
	p->p_ucred->cr_groups[1] = 5;
	p->p_ucred->cr_groups[2] = 6;
	p->p_ucred->cr_ruid = 1002;
	struct mbuf *m = control({{SOL_SOCKET, SCM_SENDER_CREDS, {}}});
	ASSERT_EQ(unp_internalize(&m, td), 0);
	auto *cm = mtod(m, struct cmsghdr *);
	ASSERT_EQ(cm->cmsg_len, CMSG_LEN(84));
	auto *cc = (struct cmsg_sender_cred *)CMSG_DATA(cm);
	EXPECT_EQ(cc->cmcred_pid, 50);
	EXPECT_EQ(cc->cmcred_uid, 1002u);
	EXPECT_EQ(cc->cmcred_euid, 1001u);
	EXPECT_EQ(cc->cmcred_gid, 21u);
	EXPECT_EQ(cc->cmcred_ngroups, 3);
	EXPECT_EQ(cc->cmcred_groups[2], 6u);

	// The receiver's credentials go at the end of the chain.
	m = unp_addsockcred(td, m);
	ASSERT_NE(m->m_next, nullptr);
	cm = mtod(m->m_next, struct cmsghdr *);
	EXPECT_EQ(cm->cmsg_type, SCM_SENDER_CREDS);
	ASSERT_EQ(cm->cmsg_len, CMSG_LEN(SOCKCREDSIZE(3)));
	auto *sc = (struct sock_cred *)CMSG_DATA(cm);
	EXPECT_EQ(sc->sc_uid, 1002u);
	EXPECT_EQ(sc->sc_euid, 1001u);
	EXPECT_EQ(sc->sc_gid, 21u);
	EXPECT_EQ(sc->sc_egid, 20u);
	EXPECT_EQ(sc->sc_ngroups, 3);
	EXPECT_EQ(sc->sc_groups[1], 5u);

	// Both reach the receiver unchanged.
	struct mbuf *out = nullptr, *second = m->m_next;
	m->m_next = nullptr;
	ASSERT_EQ(unp_externalize(second, &out), 0);
	EXPECT_EQ(memcmp(mtod(out, char *), cm, cm->cmsg_len), 0);
	m_freem(out);
	m_freem(m);
}

// The sender's credentials carry exactly its groups, the rest of the
// 16 slots zero, however many it has; the receiver's record as many.
// The timestamp is the send time, not what the sender put there.
TEST_F(UnpTest, CredentialGroupsAndTheSendTime)
{
	for (short n : {1, 3, 16}) {
		SCOPED_TRACE(n);
		p->p_ucred->cr_ngroups = n;
		for (int i = 0; i < NGROUPS; i++)
			p->p_ucred->cr_groups[i] = (gid_t)(100 + i);
		struct mbuf *m = control({{SOL_SOCKET, SCM_SENDER_CREDS, {-1, -1, -1, -1}}});
		ASSERT_EQ(unp_internalize(&m, td), 0);
		auto *cc = (struct cmsg_sender_cred *)CMSG_DATA(mtod(m, struct cmsghdr *));
		EXPECT_EQ(cc->cmcred_ngroups, n);
		for (int i = 0; i < CMGROUP_MAX; i++)
			EXPECT_EQ(cc->cmcred_groups[i], i < n ? (gid_t)(100 + i) : 0u) << i;
		m_freem(m);
		m = unp_addsockcred(td, nullptr);
		ASSERT_NE(m, nullptr);
		auto *cm = mtod(m, struct cmsghdr *);
		ASSERT_EQ(cm->cmsg_len, CMSG_LEN(SOCKCREDSIZE(n)));
		auto *sc = (struct sock_cred *)CMSG_DATA(cm);
		EXPECT_EQ(sc->sc_egid, 100u);
		EXPECT_EQ(sc->sc_ngroups, n);
		for (int i = 0; i < n; i++)
			EXPECT_EQ(sc->sc_groups[i], (gid_t)(100 + i)) << i;
		m_freem(m);
	}
	p->p_ucred->cr_ngroups = 1;
	p->p_ucred->cr_groups[0] = 20;

	struct timeval before, after;
	microtime(&before);
	struct mbuf *m = control({{SOL_SOCKET, SCM_RECV_TIMESTAMP, {0x7ffff, 0x7ffff}}});
	ASSERT_EQ(unp_internalize(&m, td), 0);
	microtime(&after);
	auto *cm = mtod(m, struct cmsghdr *);
	ASSERT_EQ(cm->cmsg_len, CMSG_LEN(sizeof(struct timeval)));
	auto *tv = (struct timeval *)CMSG_DATA(cm);
	EXPECT_FALSE(tv->tv_sec == 0x7ffff && tv->tv_usec == 0x7ffff);
	EXPECT_TRUE(timercmp(&before, tv, <=) && timercmp(tv, &after, <=));
	m_freem(m);

	// A second message running past the mbuf is malformed; the first
	// comes back converted.
	FakeObj &a = mk();
	int fa = open_fake(&a);
	m = control({{SOL_SOCKET, SCM_RECV_TIMESTAMP, {}}, {SOL_SOCKET, SCM_RIGHTS, {fa}, 4}});
	EXPECT_EQ(unp_internalize(&m, td), EINVAL);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(mtod(m, struct cmsghdr *)->cmsg_type, SCM_RECV_TIMESTAMP);
	EXPECT_EQ(m->m_next, nullptr);
	EXPECT_EQ(slot(fa)->f_count, 1);
	EXPECT_EQ(unp_rights, rights0);
	drop(m);
}

// Receiving: a malformed message is EINVAL; a receiver that wants no
// control data gets none of any kind; disposing of a record releases the
// files of its rights messages only, whatever other messages it holds.
TEST_F(UnpTest, ExternalizeAndDisposeLookOnlyAtRights)
{
	struct mbuf *out = nullptr;
	struct mbuf *bad = control({{SOL_SOCKET, SCM_RECV_TIMESTAMP, {1, 2}, 4}});
	EXPECT_EQ(unp_externalize(bad, &out), EINVAL);
	EXPECT_EQ(out, nullptr);

	FakeObj &a = mk();
	int fa = open_fake(&a);
	struct file *fpa = slot(fa);
	struct mbuf *m = control({{SOL_SOCKET, SCM_RECV_TIMESTAMP, {}}, rights({fa})});
	ASSERT_EQ(unp_internalize(&m, td), 0);
	EXPECT_EQ(fpa->f_msgcount, 1);
	EXPECT_EQ(unp_externalize(m, nullptr), 0);
	EXPECT_EQ(fpa->f_count, 1);
	EXPECT_EQ(fpa->f_msgcount, 0);

	m = control({{SOL_SOCKET, SCM_RECV_TIMESTAMP, {}}, rights({fa, fa})});
	ASSERT_EQ(unp_internalize(&m, td), 0);
	EXPECT_EQ(fpa->f_count, 3);
	drop(m);
	EXPECT_EQ(fpa->f_count, 1);
	EXPECT_EQ(fpa->f_msgcount, 0);
	EXPECT_EQ(a.closes, 0);
}

// --- The collector -------------------------------------------------------------

TEST_F(UnpTest, CollectorReclaimsCyclesOnly)
{
	int open0 = openfiles, rec0 = unp_recycled, runs0 = unp_taskcount;

	// A socket sent over itself, then closed everywhere.
	int a, b;
	pair(SOCK_STREAM, &a, &b);
	ASSERT_EQ(send_fds(a, {b}), 0);
	// Two sockets holding each other.
	int c, d, e, f;
	pair(SOCK_STREAM, &c, &d);
	pair(SOCK_DGRAM, &e, &f);
	ASSERT_EQ(send_fds(c, {f}), 0);
	ASSERT_EQ(send_fds(e, {d}), 0);
	// A cycle that is still open elsewhere, holding a file open elsewhere.
	int g, h;
	pair(SOCK_STREAM, &g, &h);
	FakeObj &x = mk();
	int fx = open_fake(&x);
	struct file *fpx = slot(fx);
	ASSERT_EQ(send_fds(g, {h, fx}), 0);
	// A file reachable only in flight but through a socket open here.
	FakeObj &y = mk();
	int fy = open_fake(&y);
	struct file *fph = slot(h), *fpy = slot(fy);
	ASSERT_EQ(send_fds(g, {fy}), 0);
	close_fd(fy);
	EXPECT_EQ(unp_rights, rights0 + 6);

	for (int fd : {a, b, c, d, e, f, g})
		close_fd(fd);
	unp_gc(nullptr, 0);
	EXPECT_EQ(unp_taskcount, runs0 + 1);
	EXPECT_EQ(unp_recycled, rec0 + 3) << "b, d and f";
	EXPECT_EQ(unp_rights, rights0 + 3) << "h, x and y stay in flight";
	EXPECT_EQ(fph->f_count, 2);
	EXPECT_EQ(fpx->f_count, 2);
	EXPECT_EQ(fpy->f_count, 1);
	EXPECT_EQ(y.closes, 0);
	EXPECT_EQ(openfiles, open0 + 3);

	// Closing h leaves its cycle (and y with it) to the next collection.
	close_fd(h);
	unp_gc(nullptr, 0);
	EXPECT_EQ(unp_recycled, rec0 + 5) << "h and y";
	EXPECT_EQ(unp_rights, rights0);
	EXPECT_EQ(y.closes, 1);
	EXPECT_EQ(x.closes, 0);
	EXPECT_EQ(fpx->f_count, 1);
	EXPECT_EQ(openfiles, open0 + 1);
}

TEST_F(UnpTest, UnreadRightsCloseWithTheReceiver)
{
	FakeObj &x = mk();
	int fx = open_fake(&x);
	int a, b;
	pair(SOCK_DGRAM, &a, &b);
	ASSERT_EQ(send_fds(a, {fx, fx}), 0);
	close_fd(fx);
	EXPECT_EQ(unp_rights, rights0 + 2);
	close_fd(b);
	EXPECT_EQ(unp_rights, rights0);
	EXPECT_EQ(x.closes, 1);
	close_fd(a);
}

} // namespace
