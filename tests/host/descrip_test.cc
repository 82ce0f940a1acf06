// Descriptor tables, file objects and the descriptor system calls over
// fake file operations.

#include "descrip_fixture.h"
#include "vnode_fixture.h"

#include "sys/conf.h"
#include "sys/mount.h"
#include "sys/socketvar.h"
#include "vm/uma_int.h"

#include <vector>

namespace {

struct close_args { int fd; };
struct dup2_args { u_int from, to; };
struct fcntl_args { int fd; int cmd; long arg; };

class Desc : public DescFixture {};

// ---- Bitmap and growth ---------------------------------------------------

TEST_F(Desc, BitmapSearchAcrossWords)
{
	FILEDESC_LOCK(fdp());
	fdgrowtable(fdp(), 96);
	ASSERT_EQ(fdp()->fd_nfiles, 96);
	// Used: 0..31 (a full word), 33, 64, 95.
	for (int i = 0; i < 32; i++)
		fdused(fdp(), i);
	for (int i : {33, 64, 95})
		fdused(fdp(), i);
	EXPECT_EQ(fdp()->fd_freefile, 32);
	EXPECT_EQ(fdp()->fd_lastfile, 95);
	struct { int low, size, first; } ff[] = {
	    {0, 96, 32}, {32, 96, 32}, {33, 96, 34}, {64, 96, 65},
	    {95, 96, 96}, {100, 96, 100}, {0, 20, 20},
	};
	for (auto &c : ff)
		EXPECT_EQ(fd_first_free(fdp(), c.low, c.size), c.first) << c.low << " " << c.size;
	struct { int low, size, last; } lu[] = {
	    {0, 96, 95}, {0, 95, 64}, {0, 64, 33}, {34, 64, 33}, {40, 64, 33},
	    {0, 33, 31}, {96, 96, -1}, {65, 95, 64},
	};
	for (auto &c : lu)
		EXPECT_EQ(fd_last_used(fdp(), c.low, c.size), c.last) << c.low << " " << c.size;
	fdunused(fdp(), 95);
	EXPECT_EQ(fdp()->fd_lastfile, 64);
	fdunused(fdp(), 5);
	EXPECT_EQ(fdp()->fd_freefile, 5);
	fdused(fdp(), 5);
	EXPECT_EQ(fdp()->fd_freefile, 32);
	for (int i = 0; i < 32; i++)
		fdunused(fdp(), i);
	for (int i : {33, 64})
		fdunused(fdp(), i);
	EXPECT_EQ(fdp()->fd_lastfile, -1);
	FILEDESC_UNLOCK(fdp());
}

TEST_F(Desc, GrowthSizes)
{
	auto fd0 = reinterpret_cast<struct filedesc0 *>(fdp());
	FakeObj &o = mk();
	EXPECT_EQ(fdp()->fd_nfiles, 20);
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(open_fake(&o), i);
	EXPECT_EQ(fdp()->fd_ofiles, fd0->fd_dfiles);
	// A full table below the limit still has room: it grows.
	EXPECT_EQ(fdavail(td, 30), 1);
	EXPECT_EQ(open_fake(&o), 20);
	EXPECT_EQ(fdp()->fd_nfiles, 64);
	EXPECT_NE(fdp()->fd_ofiles, fd0->fd_dfiles);
	EXPECT_NE(fdp()->fd_map, fd0->fd_dmap);
	for (int i = 0; i < 21; i++)
		EXPECT_NE(fdp()->fd_ofiles[i], nullptr);
	for (int i = 21; i < 64; i++)
		EXPECT_EQ(open_fake(&o), i);
	EXPECT_EQ(open_fake(&o), 64);
	EXPECT_EQ(fdp()->fd_nfiles, 128);
	EXPECT_EQ(fdp()->fd_lastfile, 64);
}

// Growth moves every descriptor's file, close-on-exec flag and used bit to
// the new arrays, and a growth that loses to another thread's (sleeping in
// the allocation) gives its own arrays back.
struct filedesc *grow_race_fdp;
int grow_race_skip;
void grow_meanwhile(unsigned long)
{
	if (grow_race_skip-- > 0) {
		fake::malloc_hook = grow_meanwhile;
		return;
	}
	FILEDESC_LOCK(grow_race_fdp);
	fdgrowtable(grow_race_fdp, 128);
	FILEDESC_UNLOCK(grow_race_fdp);
}

// The parameter: -1 grows alone; n >= 0 lets another thread grow the
// table while this growth sleeps in its allocation n (0 the pointer-and-flag
// block, 1 the bitmap).
class DescGrowth : public DescFixture,
		   public ::testing::WithParamInterface<int> {};

TEST_P(DescGrowth, KeepsFlagsFilesAndUsedBits)
{
	bool race = GetParam() >= 0;
	FakeObj &o = mk();
	std::vector<int> fds;
	for (int i = 0; i < NDFILE; i++)
		fds.push_back(open_fake(&o));
	for (int fd : {0, 7, 19}) {
		struct fcntl_args a = {fd, F_SETFD, FD_CLOEXEC};
		ASSERT_EQ(call(k_fcntl, &a), 0);
	}
	std::vector<struct file *> files(NDFILE);
	for (int i = 0; i < NDFILE; i++)
		files[i] = slot(i);
	int live = fake::malloc_calls - fake::free_calls;
	grow_race_fdp = fdp();
	grow_race_skip = GetParam();
	if (race)
		fake::malloc_hook = grow_meanwhile;
	fds.push_back(open_fake(&o));
	EXPECT_EQ(fds.back(), NDFILE);
	EXPECT_EQ(fake::malloc_hook, nullptr);
	EXPECT_EQ(fdp()->fd_nfiles, race ? 128 : 64);
	// One pointer-and-flag block and one bitmap stay, whoever grew.
	EXPECT_EQ(fake::malloc_calls - fake::free_calls - live, 2);
	for (int i = 0; i < NDFILE; i++) {
		EXPECT_EQ(slot(i), files[i]) << i;
		EXPECT_TRUE(fdisused(fdp(), i)) << i;
		struct fcntl_args a = {i, F_GETFD, 0};
		ASSERT_EQ(call(k_fcntl, &a), 0);
		bool cloexec = i == 0 || i == 7 || i == 19;
		EXPECT_EQ(td->td_retval[0], cloexec ? FD_CLOEXEC : 0) << i;
	}
	EXPECT_EQ(fdp()->fd_freefile, NDFILE + 1);
	for (int fd : fds) {
		struct close_args c = {fd};
		ASSERT_EQ(call(k_close, &c), 0);
	}
}

std::string growth_case(const ::testing::TestParamInfo<int> &i)
{
	static const char *const names[] = {"Alone", "GrownDuringTheBlock",
					    "GrownDuringTheBitmap"};
	return names[i.param + 1];
}

INSTANTIATE_TEST_SUITE_P(Desc, DescGrowth, ::testing::Values(-1, 0, 1), growth_case);

TEST_F(Desc, NofileLimitCapsGrowth)
{
	FakeObj &o = mk();
	set_nofile(30);
	for (int i = 0; i < 30; i++)
		EXPECT_EQ(open_fake(&o), i);
	EXPECT_EQ(fdp()->fd_nfiles, 32);
	int before = openfiles;
	struct file *fp;
	int fd;
	EXPECT_EQ(falloc(td, &fp, &fd), EMFILE);
	EXPECT_EQ(openfiles, before); // both references dropped
	EXPECT_EQ(fdp()->fd_nfiles, 32);
	EXPECT_EQ(fdavail(td, 1), 0);
	struct close_args ca = {7};
	EXPECT_EQ(call(k_close, &ca), 0);
	EXPECT_EQ(fdavail(td, 1), 1);
	EXPECT_EQ(fdavail(td, 2), 0);
	EXPECT_EQ(o.closes, 1);
}

// fdavail: room left by growing up to the limit plus the empty slots below
// it, the last one included.
TEST_F(Desc, FdavailCountsGrowthRoomAndEverySlot)
{
	struct {
		const char *name;
		int open, close;   // open descriptors 0..open-1, then close one
		int yes, no;       // fdavail(yes) == 1, fdavail(no) == 0
	} rows[] = {
	    // The rows that keep the built-in table come first.
	    {"full built-in table, room only by growth", 20, -1, 10, 11},
	    {"growth room and the last built-in slot", 20, 19, 11, 12},
	    {"only the slot below the limit is free", 30, 29, 1, 2},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		FakeObj &o = mk();
		ASSERT_EQ(fdp()->fd_nfiles, NDFILE);
		set_nofile(30);
		for (int i = 0; i < r.open; i++)
			ASSERT_EQ(open_fake(&o), i);
		if (r.close >= 0) {
			struct close_args c = {r.close};
			ASSERT_EQ(call(k_close, &c), 0);
		}
		EXPECT_EQ(fdavail(td, r.yes), 1);
		EXPECT_EQ(fdavail(td, r.no), 0);
		for (int i = 0; i < r.open; i++) {
			if (i == r.close)
				continue;
			struct close_args c = {i};
			ASSERT_EQ(call(k_close, &c), 0);
		}
	}
}

TEST_F(Desc, CopyLeavesKqueuesOut)
{
	FakeObj &o = mk();
	for (int i = 0; i < 5; i++)
		open_fake(&o);
	slot(1)->f_type = DTYPE_KQUEUE;
	slot(3)->f_type = DTYPE_KQUEUE;
	fdp()->fd_ofileflags[2] = UF_EXCLOSE;
	fdp()->fd_cmask = 077;
	struct filedesc *c = fdcopy(fdp());
	EXPECT_EQ(c->fd_ofiles[0], slot(0));
	EXPECT_EQ(c->fd_ofiles[1], nullptr);
	EXPECT_EQ(c->fd_ofiles[3], nullptr);
	EXPECT_EQ(c->fd_ofileflags[2], UF_EXCLOSE);
	EXPECT_EQ(c->fd_lastfile, 4);
	EXPECT_EQ(c->fd_freefile, 1);
	EXPECT_EQ(c->fd_cmask, 077);
	EXPECT_EQ(slot(0)->f_count, 2);
	EXPECT_EQ(slot(1)->f_count, 1);
	EXPECT_TRUE(fdisused(c, 4));
	EXPECT_FALSE(fdisused(c, 3));

	// The child's next descriptor fills the first hole; its exit
	// drops only its own references.
	struct filedesc *mine = p->p_fd;
	p->p_fd = c;
	EXPECT_EQ(open_fake(&o), 1);
	fdfree(td);
	p->p_fd = mine;
	EXPECT_EQ(slot(0)->f_count, 1);
	EXPECT_EQ(o.closes, 1);
}

TEST_F(Desc, CopyGrowsForHighDescriptors)
{
	// The child's table grows to the highest descriptor rounded up to 32
	// slots, also when that descriptor is exactly at a slot count.
	struct { int target, nfiles; } rows[] = {{100, 128}, {20, 32}, {64, 96}};
	FakeObj &o = mk();
	int fd = open_fake(&o);
	for (auto &r : rows) {
		SCOPED_TRACE(r.target);
		struct dup2_args a = {(u_int)fd, (u_int)r.target};
		EXPECT_EQ(call(k_dup2, &a), 0);
		struct filedesc *c = fdcopy(fdp());
		EXPECT_EQ(c->fd_nfiles, r.nfiles);
		EXPECT_EQ(c->fd_ofiles[r.target], slot(0));
		EXPECT_EQ(c->fd_lastfile, r.target);
		EXPECT_EQ(c->fd_freefile, 1);
		struct filedesc *mine = p->p_fd;
		p->p_fd = c;
		fdfree(td);
		p->p_fd = mine;
		EXPECT_EQ(slot(0)->f_count, 2);
		struct close_args cl = {r.target};
		EXPECT_EQ(call(k_close, &cl), 0);
	}
}

TEST_F(Desc, SharedTableLivesUntilLastSharer)
{
	FakeObj &o = mk();
	open_fake(&o);
	EXPECT_EQ(fdshare(fdp()), fdp());
	EXPECT_EQ(fdp()->fd_refcnt, 2);
	// Unsharing makes a private copy and gives the old table up.
	struct filedesc *old = fdp();
	fdhold(p);
	fdunshare(p, td);
	EXPECT_NE(fdp(), old);
	EXPECT_EQ(old->fd_refcnt, 1);
	EXPECT_EQ(slot(0)->f_count, 2);
	struct filedesc *mine = p->p_fd;
	p->p_fd = old;
	fdfree(td);
	p->p_fd = mine;
	EXPECT_EQ(slot(0)->f_count, 1);
	EXPECT_EQ(o.closes, 0);
	fddrop(old);
}

// ---- Lookups ---------------------------------------------------------------

TEST_F(Desc, HalfOpenedFileIsInvisible)
{
	struct file *fp, *out;
	struct vnode *vp;
	struct socket *so;
	int fd;
	ASSERT_EQ(falloc(td, &fp, &fd), 0);
	fp->f_flag = FREAD | FWRITE;
	EXPECT_EQ(fget(td, fd, &out), EBADF);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(fget_read(td, fd, &out), EBADF);
	EXPECT_EQ(fget_write(td, fd, &out), EBADF);
	EXPECT_EQ(fgetvp(td, fd, &vp), EBADF);
	EXPECT_EQ(fgetvp_read(td, fd, &vp), EBADF);
	EXPECT_EQ(fgetsock(td, fd, &so, nullptr), EBADF);
	EXPECT_EQ(fget(td, -1, &out), EBADF);
	EXPECT_EQ(fget(td, 20, &out), EBADF);
	EXPECT_EQ(fget(nullptr, fd, &out), EBADF);
	fdrop(fp, td);
}

TEST_F(Desc, AccessChecksOfLookups)
{
	FakeObj &o = mk();
	struct vnode &vn = *test_vnode(VREG);
	struct file *out;
	struct vnode *vp;
	struct socket *so;
	int ro = open_fake(&o, FREAD), wo = open_fake(&o, FWRITE);
	EXPECT_EQ(fget_write(td, ro, &out), EINVAL);
	EXPECT_EQ(fget_read(td, wo, &out), EBADF);
	EXPECT_EQ(fgetvp(td, ro, &vp), EINVAL); // no vnode
	EXPECT_EQ(fgetsock(td, ro, &so, nullptr), ENOTSOCK);
	ASSERT_EQ(fget_read(td, ro, &out), 0);
	EXPECT_EQ(out->f_count, 2);
	fdrop(out, td);
	slot(wo)->f_vnode = &vn;
	EXPECT_EQ(fgetvp_read(td, wo, &vp), EBADF);
	ASSERT_EQ(fgetvp(td, wo, &vp), 0);
	EXPECT_EQ(vp, &vn);
	EXPECT_EQ(vn.v_usecount, 2);
	vrele(vp);
	slot(wo)->f_vnode = nullptr;
	test_vnode_free(&vn);
}

TEST_F(Desc, FileLimitLeavesRootTheLastTwentieth)
{
	FakeObj &o = mk();
	maxfiles = openfiles + 40;           // its twentieth is 2 or so
	int userlimit = maxfiles - maxfiles / 20;
	std::vector<int> fds;
	while (openfiles < userlimit)
		fds.push_back(open_fake(&o));
	struct file *fp;
	int fd;
	static int base = 1000;
	base += 10 * hz;
	ticks = base;
	fake::console.clear();
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(falloc(td, &fp, &fd), ENFILE);
	auto messages = [] {
		size_t n = 0;
		for (size_t at = 0; (at = fake::console.find("kern.maxfiles limit exceeded by uid", at)) != std::string::npos; at++)
			n++;
		return n;
	};
	EXPECT_EQ(messages(), 1u) << fake::console;
	EXPECT_NE(fake::console.find("kern.maxfiles limit exceeded by uid 1001, please see tuning(7).\n"), std::string::npos);
	// Root in a jail counts as a user; root outside gets the files up to
	// maxfiles.
	td->td_ucred->cr_ruid = 0;
	td->td_ucred->cr_prison = reinterpret_cast<struct prison *>(&o);
	EXPECT_EQ(falloc(td, nullptr, &fd), ENFILE);
	td->td_ucred->cr_prison = nullptr;
	while (openfiles < maxfiles)
		EXPECT_EQ(falloc(td, nullptr, &fd), 0);
	EXPECT_EQ(falloc(td, nullptr, &fd), ENFILE);
	td->td_ucred->cr_ruid = 1001;
	// A second later the message may come again.
	ticks += hz;
	EXPECT_EQ(falloc(td, nullptr, &fd), ENFILE);
	EXPECT_EQ(messages(), 2u) << fake::console;
}

uma_zone_t zone_named(const char *name)
{
	struct uma_keg *k;
	struct uma_zone *z;
	LIST_FOREACH(k, &uma_kegs, uk_link)
		LIST_FOREACH(z, &k->uk_zones, uz_link)
			if (strcmp(z->uz_name, name) == 0)
				return z;
	return nullptr;
}

uint64_t zone_in_use(uma_zone_t z)
{
	u_int64_t allocs = 0, frees = 0;
	uma_zone_sumstat(z, nullptr, &allocs, &frees);
	return allocs - frees;
}

// The users' limit is maxfiles less a twentieth of it, whatever maxfiles
// is (limits worked out by hand). A refused open keeps no record; one
// without a caller's pointer holds one reference, so its close frees it;
// a new file sits right after the file of descriptor 0 in the file list.
TEST_F(Desc, FileLimitsAndRecordsOfEachOpen)
{
	FakeObj &o = mk();
	uma_zone_t files = zone_named("Files");
	ASSERT_NE(files, nullptr);
	struct {
		int maxfiles, userlimit;
	} rows[] = {{59, 57}, {100, 95}, {399, 380}, {1000, 950}};
	for (const auto &r : rows) {
		ASSERT_LT(openfiles, 57);
		int saved = maxfiles;
		maxfiles = r.maxfiles;
		std::vector<int> fds;
		int fd;
		while (openfiles < r.userlimit) {
			ASSERT_EQ(falloc(td, nullptr, &fd), 0) << r.maxfiles;
			fds.push_back(fd);
		}
		uint64_t used = zone_in_use(files);
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(falloc(td, nullptr, &fd), ENFILE) << r.maxfiles;
		EXPECT_EQ(zone_in_use(files), used) << "a refused open keeps its record";
		for (int f : fds)
			{ struct close_args c = {f}; EXPECT_EQ(call(k_close, &c), 0); }
		maxfiles = saved;
	}
	int start = openfiles;
	uint64_t used = zone_in_use(files);
	int fd;
	ASSERT_EQ(falloc(td, nullptr, &fd), 0);
	struct file *fp = slot(fd);
	EXPECT_EQ(fp->f_count, 1);
	{ struct close_args c = {fd}; EXPECT_EQ(call(k_close, &c), 0); }
	EXPECT_EQ(openfiles, start);
	EXPECT_EQ(zone_in_use(files), used);
	// After the file of descriptor 0 when there is one.
	int a = open_fake(&o), b = open_fake(&o);
	ASSERT_EQ(a, 0) << "descriptor 0 was free";
	EXPECT_EQ(LIST_NEXT(slot(a), f_list), slot(b));
	int c = open_fake(&o);
	EXPECT_EQ(LIST_NEXT(slot(a), f_list), slot(c));
	for (int f : {a, b, c})
		{ struct close_args c = {f}; EXPECT_EQ(call(k_close, &c), 0); }
	// The table grew above: its slot count itself is past the end, where
	// the close-on-exec flags of the first slots lie in the grown block.
	ASSERT_GT(fdp()->fd_nfiles, NDFILE);
	std::vector<int> many;
	for (int i = 0; i < 4; i++) {
		many.push_back(open_fake(&o));
		struct fcntl_args a = {many.back(), F_SETFD, FD_CLOEXEC};
		EXPECT_EQ(call(k_fcntl, &a), 0);
	}
	struct file *out = (struct file *)1;
	EXPECT_EQ(fget(td, fdp()->fd_nfiles, &out), EBADF);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(fget(td, fdp()->fd_nfiles - 1, &out), EBADF) << "an empty last slot";
	for (int f : many)
		{ struct close_args c = {f}; EXPECT_EQ(call(k_close, &c), 0); }
}

// The debugger names the first process, in process-list order, whose
// slots hold the file, descriptor 0 included; processes being created
// or without a table are passed over.
TEST_F(Desc, FirstProcessHoldingAFile)
{
	FakeObj &o = mk();
	int a = open_fake(&o);
	ASSERT_EQ(a, 0);
	struct file *fa = slot(a);
	struct proc q {}, fresh {};
	q.p_stat = PRS_NORMAL;
	q.p_fd = fdinit(nullptr);
	struct filedesc *mine = p->p_fd;
	p->p_fd = q.p_fd;
	int qb = open_fake(&o);
	struct file *fb = slot(qb);
	p->p_fd = mine;
	fresh.p_stat = PRS_NEW;
	fresh.p_fd = p->p_fd;
	LIST_INSERT_HEAD(&allproc, p, p_list);
	LIST_INSERT_HEAD(&allproc, &q, p_list);
	LIST_INSERT_HEAD(&allproc, &fresh, p_list);
	EXPECT_EQ(file_to_first_proc(fa), p);
	EXPECT_EQ(file_to_first_proc(fb), &q);
	LIST_REMOVE(&fresh, p_list);
	LIST_REMOVE(&q, p_list);
	LIST_REMOVE(p, p_list);
	EXPECT_EQ(file_to_first_proc(fa), nullptr);
	struct thread qtd {};
	qtd.td_proc = &q;
	q.p_ucred = p->p_ucred;
	fdfree(&qtd);
}

// A socket descriptor's lookup hands out the socket with a use count of
// its own (and the file flags when asked); giving it back drops that
// count only.
TEST_F(Desc, SocketLookupHoldsTheSocket)
{
	if (!mtx_initialized(&accept_mtx))
		mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
	struct socket so {};
	mtx_init(&so.so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
	mtx_init(&so.so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
	so.so_count = 1;
	FakeObj &o = mk();
	int fd = open_fake(&o, FREAD | FNONBLOCK, DTYPE_SOCKET);
	slot(fd)->f_data = &so;
	struct socket *got = nullptr;
	u_int flags = 0;
	ASSERT_EQ(fgetsock(td, fd, &got, &flags), 0);
	EXPECT_EQ(got, &so);
	EXPECT_EQ(flags, (u_int)(FREAD | FNONBLOCK));
	EXPECT_EQ(so.so_count, 2);
	EXPECT_EQ(slot(fd)->f_count, 1) << "no file reference taken";
	ASSERT_EQ(fgetsock(td, fd, &got, nullptr), 0);
	EXPECT_EQ(so.so_count, 3);
	fputsock(got);
	fputsock(got);
	EXPECT_EQ(so.so_count, 1);
	slot(fd)->f_data = &o;
	slot(fd)->f_type = DTYPE_PIPE;
	mtx_destroy(&so.so_rcv.sb_mtx);
	mtx_destroy(&so.so_snd.sb_mtx);
}

// ---- close, dup, dup2, fcntl -----------------------------------------------

TEST_F(Desc, CloseAndDup)
{
	FakeObj &o = mk();
	int fd = open_fake(&o);
	struct close_args bad = {-1};
	EXPECT_EQ(call(k_close, &bad), EBADF);
	struct { u_int fd; } d = {(u_int)fd};
	ASSERT_EQ(call(k_dup, &d), 0);
	EXPECT_EQ(td->td_retval[0], 1);
	EXPECT_EQ(slot(1), slot(0));
	EXPECT_EQ(slot(0)->f_count, 2);
	struct close_args c0 = {0};
	EXPECT_EQ(call(k_close, &c0), 0);
	EXPECT_EQ(call(k_close, &c0), EBADF);
	EXPECT_EQ(o.closes, 0);
	EXPECT_EQ(fdp()->fd_freefile, 0);
	struct close_args c1 = {1};
	EXPECT_EQ(call(k_close, &c1), 0);
	EXPECT_EQ(o.closes, 1);
	EXPECT_EQ(fdp()->fd_lastfile, -1);
	struct { u_int fd; } d9 = {9};
	EXPECT_EQ(call(k_dup, &d9), EBADF);
}

TEST_F(Desc, Dup2Rules)
{
	FakeObj &a = mk(), &b = mk();
	int fa = open_fake(&a), fb = open_fake(&b);
	fdp()->fd_ofileflags[fa] = UF_EXCLOSE;
	// Onto itself: nothing changes, close on exec included.
	struct dup2_args same = {(u_int)fa, (u_int)fa};
	ASSERT_EQ(call(k_dup2, &same), 0);
	EXPECT_EQ(td->td_retval[0], fa);
	EXPECT_EQ(fdp()->fd_ofileflags[fa], UF_EXCLOSE);
	// Onto an open target: the target's file is closed; no close on exec.
	struct dup2_args over = {(u_int)fa, (u_int)fb};
	ASSERT_EQ(call(k_dup2, &over), 0);
	EXPECT_EQ(b.closes, 1);
	EXPECT_EQ(slot(fb), slot(fa));
	EXPECT_EQ(fdp()->fd_ofileflags[fb], 0);
	// Beyond the slots: the table grows.
	struct dup2_args far = {(u_int)fa, 200};
	ASSERT_EQ(call(k_dup2, &far), 0);
	EXPECT_EQ(fdp()->fd_nfiles, 224);
	EXPECT_EQ(fdp()->fd_lastfile, 200);
	EXPECT_TRUE(fdisused(fdp(), 200));
	// At or above the limit: EMFILE, not EBADF.
	set_nofile(50);
	struct dup2_args lim = {(u_int)fa, 50};
	EXPECT_EQ(call(k_dup2, &lim), EMFILE);
	struct dup2_args closed = {7, 8};
	EXPECT_EQ(call(k_dup2, &closed), EBADF);
	struct dup2_args neg = {(u_int)fa, (u_int)-1};
	EXPECT_EQ(call(k_dup2, &neg), EBADF);
}

TEST_F(Desc, FcntlDescriptorAndStatusFlags)
{
	FakeObj &o = mk();
	int fd = open_fake(&o);
	open_fake(&o);
	open_fake(&o);
	struct fcntl_args a = {fd, F_DUPFD, 1};
	ASSERT_EQ(call(k_fcntl, &a), 0);
	EXPECT_EQ(td->td_retval[0], 3);
	a = {fd, F_DUPFD, 2999};
	ASSERT_EQ(call(k_fcntl, &a), 0);
	EXPECT_EQ(td->td_retval[0], 2999);
	a = {fd, F_DUPFD, 3000};
	EXPECT_EQ(call(k_fcntl, &a), EINVAL);
	a = {fd, F_DUPFD, -1};
	EXPECT_EQ(call(k_fcntl, &a), EINVAL);
	// The soft limit bounds the minimum too.
	set_nofile(50);
	a = {fd, F_DUPFD, 50};
	EXPECT_EQ(call(k_fcntl, &a), EINVAL);
	a = {fd, F_DUPFD, 49};
	ASSERT_EQ(call(k_fcntl, &a), 0);
	EXPECT_EQ(td->td_retval[0], 49);
	set_nofile(RLIM_INFINITY);
	for (int dup_fd : {3, 2999, 49}) {
		struct close_args c = {dup_fd};
		ASSERT_EQ(call(k_close, &c), 0);
	}
	a = {fd, F_GETFD, 0};
	ASSERT_EQ(call(k_fcntl, &a), 0);
	EXPECT_EQ(td->td_retval[0], 0);

	a = {fd, F_SETFD, 3};
	ASSERT_EQ(call(k_fcntl, &a), 0);
	EXPECT_EQ(fdp()->fd_ofileflags[fd], UF_EXCLOSE);
	a = {fd, F_GETFD, 0};
	ASSERT_EQ(call(k_fcntl, &a), 0);
	EXPECT_EQ(td->td_retval[0], FD_CLOEXEC);
	a = {fd, F_SETFD, 0};
	ASSERT_EQ(call(k_fcntl, &a), 0);
	EXPECT_EQ(fdp()->fd_ofileflags[fd], 0);

	a = {fd, F_GETFL, 0};
	ASSERT_EQ(call(k_fcntl, &a), 0);
	EXPECT_EQ(td->td_retval[0], 2);
	// The access mode stays; the settable bits follow the argument.
	a = {fd, F_SETFL, 0x3 | 0x4 | 0x8};
	ASSERT_EQ(call(k_fcntl, &a), 0);
	EXPECT_EQ(slot(fd)->f_flag, (u_int)(FREAD | FWRITE | FNONBLOCK | FAPPEND));
	EXPECT_EQ(o.last_com, (u_long)FIOASYNC);
	a = {fd, F_GETFL, 0};
	ASSERT_EQ(call(k_fcntl, &a), 0);
	EXPECT_EQ(td->td_retval[0], 2 | 0x4 | 0x8);

	// Asynchronous signalling refused: the error, and blocking again.
	o.async_error = EOPNOTSUPP;
	a = {fd, F_SETFL, 0x4 | 0x40};
	EXPECT_EQ(call(k_fcntl, &a), EOPNOTSUPP);
	EXPECT_EQ(slot(fd)->f_flag & FNONBLOCK, 0u);
	EXPECT_EQ(o.last_com, (u_long)FIONBIO);
	EXPECT_EQ(o.last_int, 0);

	EXPECT_TRUE(o.giant);
	EXPECT_EQ(slot(fd)->f_count, 1);
	a = {fd, F_GETOWN, 0};
	ASSERT_EQ(call(k_fcntl, &a), 0);
	EXPECT_EQ(td->td_retval[0], 77);
	a = {fd, F_SETOWN, 50};
	ASSERT_EQ(call(k_fcntl, &a), 0);
	EXPECT_EQ(o.last_com, (u_long)FIOSETOWN);
	// The file operations of commands above F_GETFL run under Giant, and
	// each call gives back the reference it took.
	struct { int cmd; long arg; int error; } ops[] = {
	    {F_SETFL, 0x4, 0}, {F_GETOWN, 0, 0}, {F_SETOWN, 9, 0}, {F_SETFL, 0x40, EOPNOTSUPP},
	};
	for (auto &r : ops) {
		o.giant = false;
		int before = o.ioctls;
		a = {fd, r.cmd, r.arg};
		EXPECT_EQ(call(k_fcntl, &a), r.error) << r.cmd;
		EXPECT_GT(o.ioctls, before) << r.cmd;
		EXPECT_TRUE(o.giant) << r.cmd;
		EXPECT_EQ(slot(fd)->f_count, 1) << r.cmd;
	}
	o.async_error = 0;

	struct flock fl = {0, 0, 0, F_RDLCK, SEEK_SET};
	for (int cmd : {F_GETLK, F_SETLK, F_SETLKW}) {
		a = {fd, cmd, (long)&fl};
		EXPECT_EQ(call(k_fcntl, &a), EBADF) << cmd; // not a vnode
	}
	a = {fd, 10, 0};
	EXPECT_EQ(call(k_fcntl, &a), EINVAL);
	a = {fd, -1, 0};
	EXPECT_EQ(call(k_fcntl, &a), EINVAL);
	a = {55, F_GETFD, 0};
	EXPECT_EQ(call(k_fcntl, &a), EBADF);
	EXPECT_FALSE(mtx_owned(&Giant));
}

TEST_F(Desc, GetdtablesizeIsTheSmallerLimit)
{
	set_nofile(64);
	ASSERT_EQ(call(k_getdtablesize, nullptr), 0);
	EXPECT_EQ(td->td_retval[0], 64);
	set_nofile(RLIM_INFINITY);
	ASSERT_EQ(call(k_getdtablesize, nullptr), 0);
	EXPECT_EQ(td->td_retval[0], 3000);
}

TEST_F(Desc, CloseOnExecAndSetuidSafety)
{
	FakeObj &o = mk();
	struct vnode procdep{};
	procdep.v_vflag = VV_PROCDEP;
	for (int i = 0; i < 5; i++)
		open_fake(&o);
	fdp()->fd_ofileflags[1] = UF_EXCLOSE;
	fdp()->fd_ofileflags[4] = UF_EXCLOSE;
	fdcloseexec(td);
	EXPECT_EQ(slot(1), nullptr);
	EXPECT_EQ(slot(4), nullptr);
	EXPECT_NE(slot(0), nullptr);
	EXPECT_EQ(fdp()->fd_lastfile, 3);
	EXPECT_EQ(o.closes, 2);
	slot(2)->f_type = DTYPE_VNODE;
	slot(2)->f_vnode = &procdep;
	slot(3)->f_type = DTYPE_VNODE;
	slot(3)->f_vnode = &procdep; // above 2: left alone
	setugidsafety(td);
	EXPECT_EQ(slot(2), nullptr);
	EXPECT_NE(slot(3), nullptr);
	EXPECT_NE(slot(0), nullptr);
	slot(3)->f_type = DTYPE_PIPE;
	slot(3)->f_vnode = nullptr;
}

TEST_F(Desc, CheckstdWithoutDevNullReportsTheOpenError)
{
	FakeObj &o = mk();
	open_fake(&o);
	open_fake(&o);
	struct close_args c0 = {0};
	ASSERT_EQ(call(k_close, &c0), 0);
	int before = openfiles;
	EXPECT_EQ(fdcheckstd(td), ENXIO); // no VFS open yet
	EXPECT_EQ(openfiles, before);
	EXPECT_EQ(slot(0), nullptr);
	EXPECT_FALSE(fdisused(fdp(), 0));
}

// ---- "fd/N" duplication --------------------------------------------------

TEST_F(Desc, DupfdopenDuplicatesOrMoves)
{
	FakeObj &src = mk(), &half = mk();
	int ro = open_fake(&src, FREAD);
	int nw = open_fake(&half); // the opener's half-made file
	EXPECT_EQ(dupfdopen(td, fdp(), nw, ro, FWRITE, ENODEV), EACCES);
	EXPECT_EQ(dupfdopen(td, fdp(), nw, ro, FREAD | FWRITE, ENODEV), EACCES);
	EXPECT_EQ(dupfdopen(td, fdp(), nw, 9, FREAD, ENODEV), EBADF);
	EXPECT_EQ(dupfdopen(td, fdp(), nw, -1, FREAD, ENODEV), EBADF);
	EXPECT_EQ(dupfdopen(td, fdp(), nw, ro, FREAD, EPERM), EPERM);
	ASSERT_EQ(dupfdopen(td, fdp(), nw, ro, FREAD, ENODEV), 0);
	EXPECT_EQ(slot(nw), slot(ro));
	EXPECT_EQ(half.closes, 1);
	EXPECT_EQ(slot(ro)->f_count, 2);
	// Move: the source slot empties.
	int third = open_fake(&half);
	ASSERT_EQ(dupfdopen(td, fdp(), third, nw, FREAD, ENXIO), 0);
	EXPECT_EQ(slot(nw), nullptr);
	EXPECT_FALSE(fdisused(fdp(), nw));
	EXPECT_EQ(slot(third), slot(ro));
	EXPECT_EQ(half.closes, 2);
}

// ---- Generic I/O -----------------------------------------------------------

struct rw_args { int fd; void *buf; u_int nbyte; };
struct pread_args { int fd; void *buf; u_int nbyte; int pad; off_t offset; } __attribute__((packed, aligned(4)));
struct ioctl_args { int fd; u_long com; void *data; };

TEST_F(Desc, PartialTransfersReportSuccess)
{
	FakeObj &o = mk();
	int fd = open_fake(&o);
	char buf[64];
	struct rw_args a = {fd, buf, sizeof(buf)};
	struct { int error; int move; int want_error; int want_count; } cases[] = {
	    {EINTR, 10, 0, 10},       {EWOULDBLOCK, 5, 0, 5}, {ERESTART, 1, 0, 1},
	    {EINTR, 0, EINTR, 0},     {ERESTART, 0, ERESTART, 0},
	    {EIO, 10, EIO, 10},       {0, 64, 0, 64},
	};
	for (auto &c : cases) {
		o.error = c.error;
		o.move = c.move;
		EXPECT_EQ(call(k_read, &a), c.want_error) << c.error << " " << c.move;
		EXPECT_EQ(td->td_retval[0], c.want_count);
		EXPECT_EQ(call(k_write, &a), c.want_error) << c.error << " " << c.move;
		EXPECT_EQ(td->td_retval[0], c.want_count);
	}
	// A zero read does not reach the file; a zero write does.
	o = FakeObj{};
	struct rw_args z = {fd, buf, 0};
	EXPECT_EQ(call(k_read, &z), 0);
	EXPECT_EQ(call(k_write, &z), 0);
	EXPECT_EQ(o.reads, 0);
	EXPECT_EQ(o.writes, 1);
	struct rw_args big = {fd, buf, 0x80000000u};
	EXPECT_EQ(call(k_read, &big), EINVAL);
	EXPECT_EQ(call(k_write, &big), EINVAL);
	// The largest count is taken (the file moves what it moves).
	o.move = 4;
	struct rw_args most = {fd, buf, 0x7fffffffu};
	EXPECT_EQ(call(k_read, &most), 0);
	EXPECT_EQ(td->td_retval[0], 4);
	EXPECT_EQ(call(k_write, &most), 0);
	EXPECT_EQ(td->td_retval[0], 4);
}

TEST_F(Desc, WriteSidesAndOffsets)
{
	FakeObj &o = mk();
	char buf[8];
	int ro = open_fake(&o, FREAD);
	struct rw_args w = {ro, buf, 8};
	EXPECT_EQ(call(k_write, &w), EBADF); // not EINVAL
	struct rw_args bad = {9, buf, 8};
	EXPECT_EQ(call(k_read, &bad), EBADF);
	EXPECT_EQ(call(k_write, &bad), EBADF);

	int pipe = open_fake(&o);
	struct pread_args pr = {pipe, buf, 8, 0, 0};
	EXPECT_EQ(call(k_pread, &pr), ESPIPE);
	EXPECT_EQ(call(k_pwrite, &pr), ESPIPE);
	int reg = open_fake(&o, FREAD | FWRITE, DTYPE_VNODE, &descrip::seekops);
	struct vnode vreg{}, vchr{};
	vreg.v_type = VREG;
	vchr.v_type = VCHR;
	slot(reg)->f_vnode = &vreg;
	o.move = 8;
	pr = {reg, buf, 8, 0, -1};
	EXPECT_EQ(call(k_pread, &pr), EINVAL);
	EXPECT_EQ(call(k_pwrite, &pr), EINVAL);
	slot(reg)->f_vnode = &vchr;
	EXPECT_EQ(call(k_pread, &pr), 0);
	EXPECT_EQ(td->td_retval[0], 8);
	pr = {reg, buf, 8, 0, 100};
	slot(reg)->f_vnode = &vreg;
	EXPECT_EQ(call(k_pwrite, &pr), 0);
	EXPECT_EQ(td->td_retval[0], 8);
	// The file's start is an offset like any other.
	pr = {reg, buf, 8, 0, 0};
	EXPECT_EQ(call(k_pread, &pr), 0);
	EXPECT_EQ(td->td_retval[0], 8);
	EXPECT_EQ(call(k_pwrite, &pr), 0);
	EXPECT_EQ(td->td_retval[0], 8);
	pr = {reg, buf, 0x80000000u, 0, 0};
	EXPECT_EQ(call(k_pread, &pr), EINVAL);
	EXPECT_EQ(call(k_pwrite, &pr), EINVAL);
	// Write sides of the positioned calls need a file open for writing.
	int rreg = open_fake(&o, FREAD, DTYPE_VNODE, &descrip::seekops);
	slot(rreg)->f_vnode = &vreg;
	pr = {rreg, buf, 8, 0, 0};
	int writes = o.writes;
	EXPECT_EQ(call(k_pwrite, &pr), EBADF);
	EXPECT_EQ(o.writes, writes);
	slot(rreg)->f_vnode = nullptr;
	slot(reg)->f_vnode = nullptr;
}

TEST_F(Desc, BrokenPipeSignalsAllButSockets)
{
	FakeObj &o = mk();
	char buf[4];
	o.error = EPIPE;
	int pipe = open_fake(&o);
	int sock = open_fake(&o, FREAD | FWRITE, DTYPE_SOCKET);
	p->p_siglist = {};
	struct rw_args a = {sock, buf, 4};
	EXPECT_EQ(call(k_write, &a), EPIPE);
	EXPECT_FALSE(SIGISMEMBER(p->p_siglist, SIGPIPE)); // the socket decides
	a.fd = pipe;
	EXPECT_EQ(call(k_write, &a), EPIPE);
	EXPECT_TRUE(SIGISMEMBER(p->p_siglist, SIGPIPE));
	p->p_siglist = {};
}

TEST_F(Desc, IoctlCommandWordTable)
{
	FakeObj &o = mk();
	int fd = open_fake(&o);
	static char user[8192];
	struct { u_int dir; u_int len; bool ok; } cases[] = {
	    {0, 0, false},          {0, 4, false},
	    {IOC_VOID, 0, true},    {IOC_VOID, 4, false},
	    {IOC_OUT, 0, false},    {IOC_OUT, 4096, true},  {IOC_OUT, 4097, false},
	    {IOC_IN, 0, true},      {IOC_IN, 4096, true},   {IOC_IN, 4097, false},
	    {IOC_INOUT, 0, false},  {IOC_INOUT, 4096, true}, {IOC_INOUT, 4097, false},
	    {IOC_VOID | IOC_IN, 0, true},
	};
	for (auto &c : cases) {
		u_long com = c.dir | ((c.len & IOCPARM_MASK) << 16) | ('x' << 8) | 1;
		int before = o.ioctls;
		memset(user, 0, sizeof(user));
		struct ioctl_args a = {fd, com, user};
		EXPECT_EQ(call(k_ioctl, &a), c.ok ? 0 : ENOTTY) << std::hex << com;
		EXPECT_EQ(o.ioctls - before, c.ok ? 1 : 0) << std::hex << com;
		if (c.ok && (c.dir & IOC_OUT)) {
			EXPECT_EQ(user[c.len - 1], 0x5a);
		}
		EXPECT_EQ(user[c.len], 0);
	}
	// An out parameter the file leaves alone reaches the caller as zeros,
	// even from a buffer an earlier command filled.
	memset(user, 0xff, 64);
	struct ioctl_args dirty = {fd, _IOC(IOC_IN, 'x', 4, 64), user};
	EXPECT_EQ(call(k_ioctl, &dirty), 0);
	o.out_untouched = true;
	struct ioctl_args clean = {fd, _IOC(IOC_OUT, 'x', 5, 64), user};
	EXPECT_EQ(call(k_ioctl, &clean), 0);
	EXPECT_EQ(o.out_nonzero, 0);
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(user[i], 0) << i;
	o.out_untouched = false;
	// Copy failures come back as they are.
	struct ioctl_args fault = {fd, _IOC(IOC_IN, 'x', 2, 4), (void *)16};
	EXPECT_EQ(call(k_ioctl, &fault), EFAULT);
	struct ioctl_args fault_out = {fd, _IOC(IOC_OUT, 'x', 2, 4), (void *)16};
	EXPECT_EQ(call(k_ioctl, &fault_out), EFAULT);
	// The file's error stands; the out buffer is not copied then.
	o.ioctl_error = ENOTTY;
	memset(user, 0, 8);
	struct ioctl_args err = {fd, _IOC(IOC_OUT, 'x', 3, 4), user};
	EXPECT_EQ(call(k_ioctl, &err), ENOTTY);
	EXPECT_EQ(user[0], 0);
	// A command no layer took reaches the caller as ENOTTY.
	o.ioctl_error = ENOIOCTL;
	EXPECT_EQ(call(k_ioctl, &err), ENOTTY);
}

TEST_F(Desc, IoctlGenericCommands)
{
	FakeObj &o = mk();
	int fd = open_fake(&o);
	struct ioctl_args a = {fd, FIOCLEX, nullptr};
	ASSERT_EQ(call(k_ioctl, &a), 0);
	EXPECT_EQ(fdp()->fd_ofileflags[fd], UF_EXCLOSE);
	a.com = FIONCLEX;
	ASSERT_EQ(call(k_ioctl, &a), 0);
	EXPECT_EQ(fdp()->fd_ofileflags[fd], 0);
	EXPECT_EQ(o.ioctls, 0);
	int one = 5;
	a = {fd, FIONBIO, &one};
	ASSERT_EQ(call(k_ioctl, &a), 0);
	EXPECT_TRUE(slot(fd)->f_flag & FNONBLOCK);
	EXPECT_EQ(o.last_int, 5);
	a = {fd, FIOASYNC, &one};
	ASSERT_EQ(call(k_ioctl, &a), 0);
	EXPECT_TRUE(slot(fd)->f_flag & FASYNC);
	int zero = 0;
	a = {fd, FIONBIO, &zero};
	ASSERT_EQ(call(k_ioctl, &a), 0);
	EXPECT_FALSE(slot(fd)->f_flag & FNONBLOCK);
	// Neither read nor write access: EBADF, the generic commands too.
	slot(fd)->f_flag = 0;
	a = {fd, FIOCLEX, nullptr};
	EXPECT_EQ(call(k_ioctl, &a), EBADF);
	EXPECT_EQ(fdp()->fd_ofileflags[fd], 0);
}

} // namespace

// ---- Status records, pathconf, directories, the last drop -------------------

extern "C" void cvtstat(void *st, void *ost);
extern "C" void cvtnstat(void *st, void *nst);

namespace {

struct fstat_args { int fd; void *sb; };
struct fpathconf_args { int fd; int name; };

// The records as bytes at their offsets: the host's struct stat is the C
// library's here.
template <typename T> void put(unsigned char *b, int off, T v) { memcpy(b + off, &v, sizeof(v)); }
template <typename T> T get(const unsigned char *b, int off)
{
	T v;
	memcpy(&v, b + off, sizeof(v));
	return v;
}

TEST(StatRecords, OldAndNewForms)
{
	unsigned char sb[96] = {};
	put<uint32_t>(sb, 0, 0x12345678);   // device
	put<uint32_t>(sb, 4, 77);           // file number
	put<uint16_t>(sb, 8, 0100644);      // mode
	put<uint16_t>(sb, 10, 3);           // links
	put<uint32_t>(sb, 12, 0x10001);     // uid
	put<uint32_t>(sb, 16, 0x20002);     // gid
	put<uint32_t>(sb, 20, 0x30003);     // rdev
	put<int32_t>(sb, 24, 100);
	put<int32_t>(sb, 28, 5);
	put<int32_t>(sb, 32, 200);
	put<int32_t>(sb, 36, 6);
	put<int32_t>(sb, 40, 300);
	put<int32_t>(sb, 44, 7);
	put<int64_t>(sb, 48, 0x123456789LL); // size
	put<int64_t>(sb, 56, 0x100000010LL); // blocks
	put<uint32_t>(sb, 64, 4096);
	put<uint32_t>(sb, 68, 0x20000);
	put<uint32_t>(sb, 72, 9);
	put<int32_t>(sb, 80, 400);
	put<int32_t>(sb, 84, 8);
	unsigned char os[64];
	memset(os, 0xee, sizeof(os));
	cvtstat(sb, os);
	EXPECT_EQ(get<uint16_t>(os, 0), 0x5678);
	EXPECT_EQ(get<uint16_t>(os, 2), 0);
	EXPECT_EQ(get<uint32_t>(os, 4), 77u);
	EXPECT_EQ(get<uint16_t>(os, 8), 0100644);
	EXPECT_EQ(get<uint16_t>(os, 10), 3);
	EXPECT_EQ(get<uint16_t>(os, 12), 1);
	EXPECT_EQ(get<uint16_t>(os, 14), 2);
	EXPECT_EQ(get<uint16_t>(os, 16), 3);
	EXPECT_EQ(get<int32_t>(os, 20), -2); // does not fit
	EXPECT_EQ(get<int32_t>(os, 24), 100);
	EXPECT_EQ(get<int32_t>(os, 28), 0);
	EXPECT_EQ(get<int32_t>(os, 32), 200);
	EXPECT_EQ(get<int32_t>(os, 36), 0);
	EXPECT_EQ(get<int32_t>(os, 40), 300);
	EXPECT_EQ(get<int32_t>(os, 44), 0);
	EXPECT_EQ(get<int32_t>(os, 48), 4096);
	EXPECT_EQ(get<int32_t>(os, 52), 0x10);
	EXPECT_EQ(get<uint32_t>(os, 56), 0x20000u);
	EXPECT_EQ(get<uint32_t>(os, 60), 9u);
	put<int64_t>(sb, 48, 0xfffffffeLL);
	cvtstat(sb, os);
	EXPECT_EQ(get<uint32_t>(os, 20), 0xfffffffeu);

	unsigned char ns[96];
	memset(ns, 0xee, sizeof(ns));
	cvtnstat(sb, ns);
	EXPECT_EQ(get<uint32_t>(ns, 0), 0x12345678u);
	EXPECT_EQ(get<uint32_t>(ns, 8), 0100644u);
	EXPECT_EQ(get<uint32_t>(ns, 12), 3u);
	EXPECT_EQ(get<uint32_t>(ns, 16), 0x10001u);
	EXPECT_EQ(get<uint32_t>(ns, 24), 0x30003u);
	EXPECT_EQ(get<int32_t>(ns, 28), 100);
	EXPECT_EQ(get<int32_t>(ns, 40), 6);
	EXPECT_EQ(get<int32_t>(ns, 48), 7);
	EXPECT_EQ(get<int64_t>(ns, 52), 0xfffffffeLL);
	EXPECT_EQ(get<int64_t>(ns, 60), 0x100000010LL);
	EXPECT_EQ(get<uint32_t>(ns, 68), 4096u);
	EXPECT_EQ(get<uint32_t>(ns, 72), 0x20000u);
	EXPECT_EQ(get<uint32_t>(ns, 76), 9u);
	EXPECT_EQ(get<int32_t>(ns, 80), 400);
	EXPECT_EQ(get<int32_t>(ns, 84), 8);
	EXPECT_EQ(get<uint64_t>(ns, 88), 0u);
}

TEST_F(Desc, FstatFormsAndPathconf)
{
	FakeObj &o = mk();
	int pipe = open_fake(&o);
	int sock = open_fake(&o, FREAD | FWRITE, DTYPE_SOCKET);
	int kq = open_fake(&o, FREAD | FWRITE, DTYPE_KQUEUE);
	unsigned char out[100];
	memset(out, 0xee, sizeof(out));
	struct fstat_args sa = {pipe, out};
	ASSERT_EQ(call(k_fstat, &sa), 0);
	EXPECT_EQ(out[95], 0);     // 96 bytes, cleared where the file left them
	EXPECT_EQ(out[96], 0xee);
	memset(out, 0xee, sizeof(out));
	ASSERT_EQ(call(k_ofstat, &sa), 0);
	EXPECT_EQ(out[63], 0);
	EXPECT_EQ(out[64], 0xee);
	ASSERT_EQ(call(k_nfstat, &sa), 0);
	sa = {9, out};
	EXPECT_EQ(call(k_fstat, &sa), EBADF);
	sa = {pipe, (void *)16};
	EXPECT_EQ(call(k_fstat, &sa), EFAULT);

	struct fpathconf_args pc = {pipe, _PC_PIPE_BUF};
	ASSERT_EQ(call(k_fpathconf, &pc), 0);
	EXPECT_EQ(td->td_retval[0], 512);
	pc = {sock, 1};
	EXPECT_EQ(call(k_fpathconf, &pc), EINVAL);
	pc = {kq, _PC_PIPE_BUF};
	EXPECT_EQ(call(k_fpathconf, &pc), EOPNOTSUPP);
	pc = {kq, _PC_ASYNC_IO};
	EXPECT_EQ(call(k_fpathconf, &pc), 0);
	// The version p1003_1b.asynchronous_io reports: none here.
	EXPECT_EQ(td->td_retval[0], 0);
	for (int fd : {pipe, sock, kq})
		EXPECT_EQ(slot(fd)->f_count, 1) << fd;
}

// A file system answers pathconf for a vnode locked exclusively, as for
// the name-based call.
TEST_F(Desc, FpathconfLocksTheVnode)
{
	static int seen_lock;
	static struct vop_vector ops = {
	    .vop_default = &default_vnodeops,
	    .vop_reclaim = [](struct vop_reclaim_args *) { return 0; },
	    .vop_pathconf = [](struct vop_pathconf_args *a) {
		    seen_lock = VOP_ISLOCKED(a->a_vp, curthread);
		    *a->a_retval = 255;
		    return 0;
	    },
	};
	FakeObj &o = mk();
	struct vnode &vn = *test_vnode(VREG, &ops);
	int fd = open_fake(&o, FREAD);
	slot(fd)->f_vnode = &vn;
	struct fpathconf_args pc = {fd, 4}; // the longest name
	seen_lock = -1;
	ASSERT_EQ(call(k_fpathconf, &pc), 0);
	EXPECT_EQ(td->td_retval[0], 255);
	EXPECT_EQ(seen_lock, LK_EXCLUSIVE);
	EXPECT_EQ(VOP_ISLOCKED(&vn, nullptr), 0); // and given back
	EXPECT_FALSE(mtx_owned(&Giant));
	EXPECT_EQ(slot(fd)->f_count, 1);
	slot(fd)->f_vnode = nullptr;
	test_vnode_free(&vn);
}

TEST_F(Desc, MountcheckdirsRepointsDirectories)
{
	if (!(allproc_lock.lock_object.lo_flags & LO_INITIALIZED))
		sx_init(&allproc_lock, "allproc");
	struct vnode &oldv = *test_vnode(VDIR), &newv = *test_vnode(VDIR);
	LIST_INSERT_HEAD(&allproc, p, p_list);
	// Only the caller's reference: no table can use the old directory.
	fdp()->fd_cdir = &oldv;
	mountcheckdirs(&oldv, &newv);
	EXPECT_EQ(fdp()->fd_cdir, &oldv);
	fdp()->fd_rdir = &oldv;
	fdp()->fd_jdir = &oldv;
	for (int i = 0; i < 3; i++)
		vref(&oldv);  // the table's three
	mountcheckdirs(&oldv, &newv);
	EXPECT_EQ(fdp()->fd_cdir, &newv);
	EXPECT_EQ(fdp()->fd_rdir, &newv);
	EXPECT_EQ(fdp()->fd_jdir, &oldv); // the jail root stays
	EXPECT_EQ(newv.v_usecount, 3);
	EXPECT_EQ(oldv.v_usecount, 2);
	LIST_REMOVE(p, p_list);
	// The system's root follows too, its reference moving with it.
	struct vnode *saved_root = rootvnode;
	rootvnode = &oldv;
	vref(&oldv);
	mountcheckdirs(&oldv, &newv);
	EXPECT_EQ(rootvnode, &newv);
	EXPECT_EQ(newv.v_usecount, 4);
	EXPECT_EQ(oldv.v_usecount, 2);
	vrele(&newv);
	rootvnode = saved_root;
	// The child's table takes its own references.
	struct filedesc *c = fdinit(fdp());
	EXPECT_EQ(newv.v_usecount, 5);
	EXPECT_EQ(oldv.v_usecount, 3);
	struct filedesc *mine = p->p_fd;
	p->p_fd = c;
	fdfree(td);
	p->p_fd = mine;
	EXPECT_EQ(newv.v_usecount, 3);
	EXPECT_EQ(oldv.v_usecount, 2);
	for (struct vnode **d : {&fdp()->fd_cdir, &fdp()->fd_rdir, &fdp()->fd_jdir}) {
		vrele(*d);
		*d = nullptr;
	}
	test_vnode_free(&oldv);
	test_vnode_free(&newv);
}

TEST_F(Desc, LastDropWaitsForTheCollector)
{
	FakeObj &o = mk();
	int fd = open_fake(&o);
	struct file *fp = slot(fd);
	FILE_LOCK(fp);
	fp->f_gcflag |= FWAIT;
	FILE_UNLOCK(fp);
	bool dropped = false;
	// The closer's process shares the table for the call.
	fake::spawn("closer", 120, [&] {
		struct proc *cp = curthread->td_proc;
		cp->p_fd = p->p_fd;
		cp->p_leader = cp;
		struct close_args c = {fd};
		EXPECT_EQ(k_close(curthread, &c), 0);
		cp->p_fd = nullptr;
		dropped = true;
	});
	fake::run();
	EXPECT_FALSE(dropped);
	EXPECT_EQ(o.closes, 0);
	FILE_LOCK(fp);
	fp->f_gcflag &= ~FWAIT;
	wakeup(&fp->f_gcflag);
	FILE_UNLOCK(fp);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(dropped);
	EXPECT_EQ(o.closes, 1);
}

} // namespace

// ---- fdcheckstd with a VFS open, show files -------------------------------

// The VFS side of fdcheckstd: "/dev/null" opens as a vnode when a test
// asks for it (fake_vfs_devnull.cc).
using fake::devnull_opens;
static struct vnode &devnull_vn = fake::devnull_vnode;
extern "C" void db_show_files(int, int, int, const char *);

namespace {

TEST_F(Desc, CheckstdOpensDevNullAndDuplicatesIt)
{
	FakeObj &o = mk();
	open_fake(&o);
	open_fake(&o);
	struct close_args c0 = {0};
	ASSERT_EQ(call(k_close, &c0), 0);
	// Only descriptor 1 is open: 0 becomes /dev/null and 2 its duplicate.
	devnull_opens = 0;
	ASSERT_EQ(fdcheckstd(td), 0);
	EXPECT_EQ(devnull_opens, 1);
	ASSERT_NE(slot(0), nullptr);
	EXPECT_EQ(slot(0)->f_vnode, &devnull_vn);
	EXPECT_EQ(slot(0)->f_data, &devnull_vn);
	EXPECT_EQ(slot(0)->f_type, DTYPE_VNODE);
	EXPECT_EQ(slot(0)->f_flag, (u_int)(FREAD | FWRITE));
	EXPECT_EQ(slot(2), slot(0));
	EXPECT_EQ(slot(0)->f_count, 2);
	EXPECT_NE(slot(1)->f_vnode, &devnull_vn);
	// Nothing to do the second time.
	ASSERT_EQ(fdcheckstd(td), 0);
	EXPECT_EQ(devnull_opens, 1);
	devnull_opens = -1;
	EXPECT_EQ(slot(0)->f_ops, &vnops);
	// Leave no vnode file for the exit's lock release and close to look
	// at: the stand-in vnode has no file system behind it.
	slot(0)->f_type = DTYPE_PIPE;
	slot(0)->f_ops = &badfileops;
}

TEST_F(Desc, ShowFilesListsEveryFile)
{
	FakeObj &o = mk();
	int fd = open_fake(&o);
	int kq = open_fake(&o, FREAD, DTYPE_KQUEUE);
	slot(kq)->f_count = 3;
	LIST_INSERT_HEAD(&allproc, p, p_list);
	strcpy(p->p_comm, "routed");
	fake::console.clear();
	db_show_files(0, 0, 0, "");
	LIST_REMOVE(p, p_list);
	slot(kq)->f_count = 1;
	const std::string &out = fake::console;
	EXPECT_EQ(out.find("    File Type     Data     Flag GCFl Count MCount    Vnode  FPID         FCmd\n"), 0u) << out;
	char line[128];
	snprintf(line, sizeof(line), "%8p %4s %8p %08x %04x %5d %6d %8p %5d %12s\n", (void *)slot(kq),
		 "unkn", (void *)&o, 1, 0, 3, 0, (void *)nullptr, 50, "routed");
	EXPECT_NE(out.find(line), std::string::npos) << out << line;
	EXPECT_NE(out.find(" pipe "), std::string::npos) << out;
	(void)fd;
	// Outside every process: -1 and "-".
	fake::console.clear();
	db_show_files(0, 0, 0, "");
	EXPECT_NE(fake::console.find("   -1            -\n"), std::string::npos) << fake::console;
}

} // namespace

namespace {

// A leader that leaves a shared table gives up its POSIX locks on every
// vnode file of the table (the files stay open for the other sharers).
struct AdvlockCall {
	void *id;
	int op, flags;
	short type, whence;
	off_t start, len;
	bool giant;
};
std::vector<AdvlockCall> advlock_calls;
void (*advlock_hook)();  // run inside the first recorded call, then cleared
struct vop_vector recording_advlock_ops = {
    .vop_default = &default_vnodeops,
    .vop_reclaim = [](struct vop_reclaim_args *) { return 0; },
    .vop_advlock =
	[](struct vop_advlock_args *a) {
		advlock_calls.push_back({a->a_id, a->a_op, a->a_flags, a->a_fl->l_type,
					 a->a_fl->l_whence, a->a_fl->l_start, a->a_fl->l_len,
					 mtx_owned(&Giant) != 0});
		if (auto h = advlock_hook) {
			advlock_hook = nullptr;
			h();
		}
		return 0;
	},
};

TEST_F(Desc, LeaderLeavingASharedTableUnlocksItsFiles)
{
	FakeObj &o = mk();
	struct vnode *vp = test_vnode(VREG, &recording_advlock_ops);
	open_fake(&o);  // not a vnode file: left alone
	int vfd = open_fake(&o, FREAD | FWRITE, DTYPE_VNODE);
	slot(vfd)->f_vnode = vp;
	p->p_fdtol = filedesc_to_leader_alloc(nullptr, nullptr, p);
	fdshare(fdp());
	advlock_calls.clear();
	struct proc *leaver = nullptr;
	bool gone = false;
	fake::spawn("leaving", 120, [&] {
		struct proc *xp = leaver = curthread->td_proc;
		xp->p_leader = xp;
		xp->p_flag |= P_ADVLOCK;
		xp->p_fd = p->p_fd;
		xp->p_fdtol = filedesc_to_leader_alloc(p->p_fdtol, p->p_fd, xp);
		fdfree(curthread);
		gone = true;
	});
	EXPECT_EQ(fake::run(), 0);
	ASSERT_TRUE(gone);
	ASSERT_EQ(advlock_calls.size(), 1u);
	const AdvlockCall &c = advlock_calls[0];
	EXPECT_EQ(c.id, leaver);
	EXPECT_EQ(c.op, F_UNLCK);
	EXPECT_EQ(c.flags, F_POSIX);
	EXPECT_EQ(c.type, F_UNLCK);
	EXPECT_EQ(c.whence, SEEK_SET);
	EXPECT_EQ(c.start, 0);
	EXPECT_EQ(c.len, 0);
	EXPECT_EQ(slot(vfd)->f_vnode, vp);  // still open here
	EXPECT_EQ(fdp()->fd_refcnt, 1);
	slot(vfd)->f_type = DTYPE_PIPE;
	slot(vfd)->f_vnode = nullptr;
	test_vnode_free(vp);
}

// Closing a vnode file releases the POSIX locks of the closer's leader
// and of every leader sharing the table that uses advisory locks.
TEST_F(Desc, CloseReleasesTheLocksOfTheSharingLeaders)
{
	FakeObj &o = mk();
	struct vnode *vp = test_vnode(VREG, &recording_advlock_ops);
	int vfd = open_fake(&o, FREAD | FWRITE, DTYPE_VNODE);
	slot(vfd)->f_vnode = vp;
	struct proc locker {}, plain {};
	locker.p_flag = P_ADVLOCK;
	p->p_leader = p;
	int saved_flag = p->p_flag;
	p->p_flag |= P_ADVLOCK;
	p->p_fdtol = filedesc_to_leader_alloc(nullptr, nullptr, p);
	struct filedesc_to_leader *l1 = filedesc_to_leader_alloc(p->p_fdtol, fdp(), &locker);
	struct filedesc_to_leader *l2 = filedesc_to_leader_alloc(l1, fdp(), &plain);
	advlock_calls.clear();
	struct file *fp = slot(vfd);
	fhold(fp);
	EXPECT_EQ(closef(fp, td), 0);
	ASSERT_EQ(advlock_calls.size(), 2u);
	EXPECT_EQ(advlock_calls[0].id, p);
	EXPECT_EQ(advlock_calls[1].id, &locker);
	for (const AdvlockCall &c : advlock_calls)
		EXPECT_TRUE(c.op == F_UNLCK && c.flags == F_POSIX && c.len == 0);
	EXPECT_EQ(l1->fdl_holdcount, 0);
	p->p_flag = saved_flag;
	free(l2, M_FILEDESC_TO_LEADER);
	free(l1, M_FILEDESC_TO_LEADER);
	p->p_fdtol->fdl_next = p->p_fdtol->fdl_prev = p->p_fdtol;
	slot(vfd)->f_type = DTYPE_PIPE;
	slot(vfd)->f_vnode = nullptr;
	test_vnode_free(vp);
}

// A leader record that an exiting leader waits on (wake-up flag set) is
// woken once the close that held it lets go, its flag cleared; a record
// nobody waits on is not woken.
TEST_F(Desc, CloseWakesALeaderWaitingForItsHold)
{
	FakeObj &o = mk();
	struct vnode *vp = test_vnode(VREG, &recording_advlock_ops);
	struct proc locker {};
	locker.p_flag = P_ADVLOCK;
	p->p_leader = p;
	p->p_fdtol = filedesc_to_leader_alloc(nullptr, nullptr, p);
	struct filedesc_to_leader *l1 = filedesc_to_leader_alloc(p->p_fdtol, fdp(), &locker);
	for (bool waits : {true, false}) {
		int vfd = open_fake(&o, FREAD | FWRITE, DTYPE_VNODE);
		struct file *fp = slot(vfd);
		fp->f_vnode = vp;
		bool woken = false;
		l1->fdl_wakeup = waits ? 1 : 0;
		fake::spawn("exiting", 120, [&] {
			tsleep(l1, 0, "fdlhold", 0);
			woken = true;
		});
		EXPECT_EQ(fake::run(), 1);
		fhold(fp);
		EXPECT_EQ(closef(fp, td), 0);
		EXPECT_EQ(l1->fdl_holdcount, 0);
		EXPECT_EQ(l1->fdl_wakeup, 0);
		if (waits) {
			EXPECT_EQ(fake::run(), 0);
			EXPECT_TRUE(woken);
		} else {
			EXPECT_EQ(fake::run(), 1);
			EXPECT_FALSE(woken);
			wakeup(l1);
			EXPECT_EQ(fake::run(), 0);
		}
		slot(vfd)->f_type = DTYPE_PIPE;
		slot(vfd)->f_vnode = nullptr;
	}
	free(l1, M_FILEDESC_TO_LEADER);
	p->p_fdtol->fdl_next = p->p_fdtol->fdl_prev = p->p_fdtol;
	test_vnode_free(vp);
}

// Closing a vnode file unlocks under Giant unless the layer and the
// vnode's file system run without it; a file of another type never asks
// for its locks and leaves a caller's Giant as it was; the last close
// leaves the file's mutex free.
TEST_F(Desc, CloseTakesGiantOnlyWhereTheFileSystemNeedsIt)
{
	FakeObj &o = mk();
	struct mount safe {}, plain {};
	safe.mnt_kern_flag = MKF_MPSAFE;
	int saved_mpsafe = mpsafe_vfs, saved_flag = p->p_flag;
	p->p_leader = p;
	p->p_flag |= P_ADVLOCK;
	struct {
		int mpsafe;
		struct mount *mp;
		bool giant;
	} rows[] = {{1, nullptr, false}, {1, &safe, false}, {1, &plain, true}, {0, nullptr, true},
		    {0, &safe, true}};
	for (const auto &r : rows) {
		mpsafe_vfs = r.mpsafe;
		struct vnode *vp = test_vnode(VREG, &recording_advlock_ops);
		vp->v_mount = r.mp;
		int vfd = open_fake(&o, FREAD | FWRITE, DTYPE_VNODE);
		struct file *fp = slot(vfd);
		fp->f_vnode = vp;
		fhold(fp);
		advlock_calls.clear();
		EXPECT_EQ(closef(fp, td), 0);
		ASSERT_EQ(advlock_calls.size(), 1u);
		EXPECT_EQ(advlock_calls[0].giant, r.giant) << r.mpsafe << " " << (r.mp == &safe);
		EXPECT_FALSE(mtx_owned(&Giant));
		vp->v_mount = nullptr;
		slot(vfd)->f_type = DTYPE_PIPE;
		slot(vfd)->f_vnode = nullptr;
		test_vnode_free(vp);
	}
	mpsafe_vfs = saved_mpsafe;
	int pfd = open_fake(&o);
	struct file *pf = slot(pfd);
	struct mtx *m = pf->f_mtxp;
	advlock_calls.clear();
	mtx_lock(&Giant);
	struct close_args c = {pfd};
	EXPECT_EQ(call(k_close, &c), 0);
	EXPECT_TRUE(mtx_owned(&Giant)) << "the caller's Giant was let go";
	mtx_unlock(&Giant);
	EXPECT_TRUE(advlock_calls.empty());
	EXPECT_FALSE(mtx_owned(m)) << "the last close kept the file's mutex";
	p->p_flag = saved_flag;
}

// flock locks belong to the open file, wait unless told not to and mark
// the file; a POSIX lock whose descriptor was closed while it was being
// set is undone at once.
int race_fd;
struct thread *race_td;
TEST_F(Desc, FlockRequestsAndTheCloseRaceOfSetlk)
{
	FakeObj &o = mk();
	struct vnode *vp = test_vnode(VREG, &recording_advlock_ops);
	int vfd = open_fake(&o, FREAD | FWRITE, DTYPE_VNODE);
	struct file *fp = slot(vfd);
	fp->f_vnode = vp;
	struct {
		int how, op, flags;
		short type;
		bool marked;
	} rows[] = {
	    {LOCK_EX, F_SETLK, F_FLOCK | F_WAIT, F_WRLCK, true},
	    {LOCK_SH | LOCK_NB, F_SETLK, F_FLOCK, F_RDLCK, true},
	    {LOCK_SH | LOCK_EX, F_SETLK, F_FLOCK | F_WAIT, F_WRLCK, true},
	    {LOCK_UN, F_UNLCK, F_FLOCK, F_UNLCK, false},
	};
	for (auto &r : rows) {
		advlock_calls.clear();
		struct flock_args {
			int fd, how;
		} fa = {vfd, r.how};
		EXPECT_EQ(call(k_flock, &fa), 0) << r.how;
		ASSERT_EQ(advlock_calls.size(), 1u) << r.how;
		const AdvlockCall &c = advlock_calls[0];
		EXPECT_EQ(c.id, fp) << r.how;
		EXPECT_EQ(c.op, r.op) << r.how;
		EXPECT_EQ(c.flags, r.flags) << r.how;
		EXPECT_EQ(c.type, r.type) << r.how;
		EXPECT_TRUE(c.start == 0 && c.len == 0 && c.whence == SEEK_SET) << r.how;
		EXPECT_EQ((fp->f_flag & FHASLOCK) != 0, r.marked) << r.how;
		EXPECT_TRUE(c.giant) << r.how;
		EXPECT_FALSE(mtx_owned(&Giant)) << r.how;
		EXPECT_EQ(fp->f_count, 1) << r.how;
	}
	// No lock type, or not a vnode: refused before the vnode is asked.
	FakeObj &po = mk();
	int pfd = open_fake(&po);
	struct {
		int fd, how, error;
	} bad[] = {{vfd, LOCK_NB, EBADF}, {vfd, 0, EBADF}, {pfd, LOCK_EX, EOPNOTSUPP}};
	for (auto &r : bad) {
		advlock_calls.clear();
		struct flock_args {
			int fd, how;
		} fa = {r.fd, r.how};
		EXPECT_EQ(call(k_flock, &fa), r.error) << r.how;
		EXPECT_TRUE(advlock_calls.empty()) << r.how;
		EXPECT_FALSE(mtx_owned(&Giant)) << r.how;
		EXPECT_EQ(slot(r.fd)->f_count, 1) << r.how;
	}

	// Another thread closes the descriptor while the lock is being set.
	p->p_leader = p;
	advlock_calls.clear();
	race_fd = vfd;
	race_td = td;
	advlock_hook = [] {
		struct close_args ca = {race_fd};
		EXPECT_EQ(k_close(race_td, &ca), 0);
	};
	fhold(fp);  // the file outlives the descriptor for the checks below
	struct flock fl = {};
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	fl.l_start = 10;
	fl.l_len = 5;
	EXPECT_EQ(kern_fcntl(td, vfd, F_SETLK, (intptr_t)&fl), 0);
	ASSERT_GE(advlock_calls.size(), 2u);
	EXPECT_EQ(advlock_calls.front().op, F_SETLK);
	const AdvlockCall &undo = advlock_calls.back();
	EXPECT_EQ(undo.id, p);
	EXPECT_EQ(undo.op, F_UNLCK);
	EXPECT_EQ(undo.flags, F_POSIX);
	EXPECT_TRUE(undo.start == 0 && undo.len == 0 && undo.whence == SEEK_SET);
	size_t with_race = advlock_calls.size();
	// Without the race: only the lock itself.
	int again = open_fake(&o, FREAD | FWRITE, DTYPE_VNODE);
	slot(again)->f_vnode = vp;
	advlock_calls.clear();
	EXPECT_EQ(kern_fcntl(td, again, F_SETLK, (intptr_t)&fl), 0);
	EXPECT_EQ(advlock_calls.size(), with_race - 2);
	slot(again)->f_type = DTYPE_PIPE;
	slot(again)->f_vnode = nullptr;
	fp->f_type = DTYPE_PIPE;
	fp->f_vnode = nullptr;
	fdrop(fp, td);
	p->p_flag &= ~P_ADVLOCK;
	test_vnode_free(vp);
}

// The POSIX lock commands: what reaches the vnode's lock operation for
// each record and file offset, and what is refused before it. A start
// from the current offset is moved by it (the origin stays SEEK_CUR);
// F_SETLK refuses a negative offset, F_GETLK only a sum out of range.
TEST_F(Desc, FcntlLockRecordsAndTheirOrigins)
{
	FakeObj &o = mk();
	struct vnode *vp = test_vnode(VREG, &recording_advlock_ops);
	int rw = open_fake(&o, FREAD | FWRITE, DTYPE_VNODE);
	int ro = open_fake(&o, FREAD, DTYPE_VNODE);
	int wo = open_fake(&o, FWRITE, DTYPE_VNODE);
	for (int fd : {rw, ro, wo})
		slot(fd)->f_vnode = vp;
	p->p_leader = p;
	int saved_flag = p->p_flag;
	const off_t big = OFF_MAX - 5;
	struct {
		int fd, cmd;
		short type, whence;
		off_t start, offset;
		int error;     // the call's
		int op, flags; // what the vnode was asked, op 0: nothing
		off_t start_seen;
	} rows[] = {
	    {rw, F_SETLK, F_WRLCK, SEEK_SET, 10, 100, 0, F_SETLK, F_POSIX, 10},
	    {rw, F_SETLKW, F_RDLCK, SEEK_CUR, 10, 100, 0, F_SETLK, F_POSIX | F_WAIT, 110},
	    {rw, F_SETLK, F_UNLCK, SEEK_CUR, -10, 100, 0, F_UNLCK, F_POSIX, 90},
	    {rw, F_SETLK, F_WRLCK, SEEK_CUR, 0, -1, EOVERFLOW, 0, 0, 0},
	    {rw, F_SETLK, F_WRLCK, SEEK_CUR, 6, big, EOVERFLOW, 0, 0, 0},
	    {rw, F_SETLK, F_WRLCK, SEEK_CUR, 5, big, 0, F_SETLK, F_POSIX, OFF_MAX},
	    {rw, F_SETLK, F_WRLCK, SEEK_CUR, -1, big, 0, F_SETLK, F_POSIX, big - 1},
	    {rw, F_SETLK, F_WRLCK, SEEK_CUR, 0, 0, 0, F_SETLK, F_POSIX, 0},
	    {rw, F_SETLK, F_WRLCK, SEEK_CUR, 1, OFF_MAX, EOVERFLOW, 0, 0, 0},
	    {rw, F_GETLK, F_WRLCK, SEEK_CUR, 1, OFF_MAX, EOVERFLOW, 0, 0, 0},
	    {rw, F_SETLK, 7, SEEK_SET, 0, 0, EINVAL, 0, 0, 0},
	    {wo, F_SETLK, F_RDLCK, SEEK_SET, 0, 0, EBADF, 0, 0, 0},
	    {ro, F_SETLK, F_WRLCK, SEEK_SET, 0, 0, EBADF, 0, 0, 0},
	    {ro, F_SETLK, F_RDLCK, SEEK_SET, 0, 0, 0, F_SETLK, F_POSIX, 0},
	    {wo, F_SETLKW, F_WRLCK, SEEK_END, -4, 7, 0, F_SETLK, F_POSIX | F_WAIT, -4},
	    {ro, F_GETLK, F_WRLCK, SEEK_CUR, 0, -1, 0, F_GETLK, F_POSIX, -1},
	    {rw, F_GETLK, F_RDLCK, SEEK_CUR, 6, big, EOVERFLOW, 0, 0, 0},
	    {rw, F_GETLK, F_RDLCK, SEEK_CUR, 5, big, 0, F_GETLK, F_POSIX, OFF_MAX},
	    {rw, F_GETLK, F_RDLCK, SEEK_CUR, -20, OFF_MIN + 19, EOVERFLOW, 0, 0, 0},
	    {rw, F_GETLK, F_RDLCK, SEEK_CUR, -20, OFF_MIN + 20, 0, F_GETLK, F_POSIX, OFF_MIN},
	    {rw, F_GETLK, F_UNLCK, SEEK_SET, 3, 100, 0, F_GETLK, F_POSIX, 3},
	    {rw, F_GETLK, 0, SEEK_SET, 0, 0, EINVAL, 0, 0, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "cmd " << r.cmd << " type " << r.type << " whence "
						<< r.whence << " start " << r.start << " offset "
						<< r.offset);
		advlock_calls.clear();
		p->p_flag = saved_flag & ~P_ADVLOCK;
		slot(r.fd)->f_offset = r.offset;
		struct flock fl = {};
		fl.l_type = r.type;
		fl.l_whence = r.whence;
		fl.l_start = r.start;
		fl.l_len = 5;
		EXPECT_EQ(kern_fcntl(td, r.fd, r.cmd, (intptr_t)&fl), r.error);
		EXPECT_FALSE(mtx_owned(&Giant));
		EXPECT_EQ(slot(r.fd)->f_count, 1); // the call's reference went
		if (r.op == 0) {
			EXPECT_TRUE(advlock_calls.empty());
			continue;
		}
		ASSERT_EQ(advlock_calls.size(), 1u);
		const AdvlockCall &c = advlock_calls[0];
		EXPECT_EQ(c.id, p);
		EXPECT_EQ(c.op, r.op);
		EXPECT_EQ(c.flags, r.flags);
		EXPECT_EQ(c.type, r.type);
		EXPECT_EQ(c.whence, r.whence);
		EXPECT_EQ(c.start, r.start_seen);
		EXPECT_EQ(c.len, 5);
		EXPECT_TRUE(c.giant);
		// Setting a lock marks the leader as a user of advisory locks.
		bool sets = r.op == F_SETLK;
		EXPECT_EQ((p->p_flag & P_ADVLOCK) != 0, sets);
	}
	p->p_flag = saved_flag;
	for (int fd : {rw, ro, wo}) {
		slot(fd)->f_type = DTYPE_PIPE;
		slot(fd)->f_vnode = nullptr;
	}
	test_vnode_free(vp);
}

// An exiting leader sharing the table waits until closes of the other
// sharers, which release its POSIX locks too, have finished.
TEST_F(Desc, ExitingLeaderWaitsForClosingHolds)
{
	p->p_fdtol = filedesc_to_leader_alloc(nullptr, nullptr, p);
	fdshare(fdp());
	struct filedesc_to_leader *theirs = nullptr;
	bool gone = false;
	auto *k = fake::spawn("exiting", 120, [&] {
		struct proc *xp = curthread->td_proc;
		xp->p_leader = xp;
		xp->p_flag |= P_ADVLOCK;
		xp->p_fd = p->p_fd;
		xp->p_fdtol = theirs = filedesc_to_leader_alloc(p->p_fdtol, p->p_fd, xp);
		theirs->fdl_holdcount = 1;        // one of our closes is using it
		fdp()->fd_holdleaderscount = 1;   // and one close is in flight
		fdfree(curthread);
		// A sharer remains: the table stays theirs, this process lets go.
		EXPECT_EQ(xp->p_fd, nullptr);
		EXPECT_EQ(fdp()->fd_refcnt, 1);
		EXPECT_EQ(xp->p_fdtol, nullptr);
		gone = true;
	});
	fake::run();
	struct thread *xtd = fake::td(k);
	ASSERT_FALSE(gone);
	EXPECT_STREQ(xtd->td_wmesg, "fdlhold");
	EXPECT_EQ(xtd->td_wchan, &fdp()->fd_holdleaderscount);
	EXPECT_EQ(fdp()->fd_holdleaderswakeup, 1);
	// The close finishes.
	FILEDESC_LOCK_FAST(fdp());
	fdp()->fd_holdleaderscount = 0;
	fdp()->fd_holdleaderswakeup = 0;
	wakeup(&fdp()->fd_holdleaderscount);
	FILEDESC_UNLOCK_FAST(fdp());
	fake::run();
	ASSERT_FALSE(gone);
	EXPECT_EQ(xtd->td_wchan, theirs);
	EXPECT_EQ(theirs->fdl_wakeup, 1);
	FILEDESC_LOCK(fdp());
	theirs->fdl_holdcount = 0;
	theirs->fdl_wakeup = 0;
	wakeup(theirs);
	FILEDESC_UNLOCK(fdp());
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(gone);
	EXPECT_EQ(fdp()->fd_refcnt, 1);
	// Its record left the ring; ours is alone again.
	EXPECT_EQ(p->p_fdtol->fdl_next, p->p_fdtol);
	EXPECT_EQ(p->p_fdtol->fdl_prev, p->p_fdtol);
}

} // namespace

namespace {

// The closing hold of a real close or dup2 on a shared table: an exiting
// leader waits while the displaced file is still being closed, and the
// closer's release wakes it. A plain close before (no leader record)
// leaves no hold behind, or the count would be off by one for good.
TEST_F(Desc, CloseAndDup2ReleaseTheirClosingHold)
{
	for (bool by_dup2 : {false, true}) {
		SCOPED_TRACE(by_dup2 ? "dup2" : "close");
		FakeObj &lone = mk();
		struct close_args c = {open_fake(&lone)};
		ASSERT_EQ(call(k_close, &c), 0);
		EXPECT_EQ(fdp()->fd_holdleaderscount, 0);

		FakeObj &o = mk(), &other = mk();
		int fd = open_fake(&o), src = open_fake(&other);
		struct file *fp = slot(fd);
		FILE_LOCK(fp);
		fp->f_gcflag |= FWAIT; // its last drop waits for the collector
		FILE_UNLOCK(fp);
		p->p_fdtol = filedesc_to_leader_alloc(nullptr, nullptr, p);
		fdshare(fdp());
		// Onto an empty slot nothing is displaced: no hold either.
		struct dup2_args empty = {(u_int)src, 15};
		ASSERT_EQ(call(k_dup2, &empty), 0);
		struct close_args c15 = {15};
		ASSERT_EQ(call(k_close, &c15), 0);
		bool closed = false, gone = false;
		fake::spawn("closer", 120, [&] {
			struct proc *cp = curthread->td_proc;
			cp->p_fd = p->p_fd;
			cp->p_leader = cp;
			cp->p_fdtol = p->p_fdtol;
			cp->p_limit = p->p_limit;
			if (by_dup2) {
				struct dup2_args d = {(u_int)src, (u_int)fd};
				EXPECT_EQ(k_dup2(curthread, &d), 0);
			} else {
				struct close_args cc = {fd};
				EXPECT_EQ(k_close(curthread, &cc), 0);
			}
			cp->p_fdtol = nullptr;
			cp->p_limit = nullptr;
			cp->p_fd = nullptr;
			closed = true;
		});
		fake::run();
		ASSERT_FALSE(closed);
		EXPECT_EQ(fdp()->fd_holdleaderscount, 1);
		struct filedesc_to_leader *theirs = nullptr;
		auto *k = fake::spawn("exiting", 120, [&] {
			struct proc *xp = curthread->td_proc;
			xp->p_leader = xp;
			xp->p_flag |= P_ADVLOCK;
			xp->p_fd = p->p_fd;
			xp->p_fdtol = theirs = filedesc_to_leader_alloc(p->p_fdtol, p->p_fd, xp);
			fdfree(curthread);
			gone = true;
		});
		fake::run();
		ASSERT_FALSE(gone);
		EXPECT_EQ(fake::td(k)->td_wchan, &fdp()->fd_holdleaderscount);
		// The collector lets go: the close finishes and wakes the leader.
		FILE_LOCK(fp);
		fp->f_gcflag &= ~FWAIT;
		wakeup(&fp->f_gcflag);
		FILE_UNLOCK(fp);
		EXPECT_EQ(fake::run(), 0);
		EXPECT_TRUE(closed);
		EXPECT_TRUE(gone);
		EXPECT_EQ(o.closes, 1);
		EXPECT_EQ(fdp()->fd_holdleaderscount, 0);
		EXPECT_EQ(fdp()->fd_holdleaderswakeup, 0);
		EXPECT_EQ(fdp()->fd_refcnt, 1);
		free(p->p_fdtol, M_FILEDESC_TO_LEADER);
		p->p_fdtol = nullptr;
	}
}

} // namespace

namespace {

// Descriptor numbers at the slot count are as bad as those beyond it,
// and a dup2 target there grows the table.
TEST_F(Desc, DescriptorAtTheSlotCountIsBad)
{
	FakeObj &o = mk();
	int fd = open_fake(&o);
	// Out of the embedded slots: the table is allocated, and a slot past
	// its end would be read outside it.
	struct dup2_args grow = {(u_int)fd, 30};
	ASSERT_EQ(call(k_dup2, &grow), 0);
	struct close_args c30 = {30};
	ASSERT_EQ(call(k_close, &c30), 0);
	// Flag bytes follow the slots: non-zero ones right past the end.
	for (int i = 0; i < 4; i++) {
		struct dup2_args d = {(u_int)fd, (u_int)i};
		if (i != fd) {
			ASSERT_EQ(call(k_dup2, &d), 0);
		}
		struct fcntl_args f = {i, F_SETFD, 1};
		ASSERT_EQ(call(k_fcntl, &f), 0);
	}
	int at = fdp()->fd_nfiles;
	struct close_args c = {at};
	EXPECT_EQ(call(k_close, &c), EBADF);
	struct { u_int fd; } d = {(u_int)at};
	EXPECT_EQ(call(k_dup, &d), EBADF);
	struct dup2_args from = {(u_int)at, 3};
	EXPECT_EQ(call(k_dup2, &from), EBADF);
	struct fcntl_args f = {at, F_GETFD, 0};
	EXPECT_EQ(call(k_fcntl, &f), EBADF);
	f = {at, F_SETFL, 0};
	EXPECT_EQ(call(k_fcntl, &f), EBADF);
	struct dup2_args onto = {(u_int)fd, (u_int)at};
	ASSERT_EQ(call(k_dup2, &onto), 0);
	EXPECT_GT(fdp()->fd_nfiles, at);
	EXPECT_EQ(slot(at), slot(fd));
	EXPECT_TRUE(fdisused(fdp(), at));
	EXPECT_EQ(slot(fd)->f_count, 5);
}

// dup with no descriptor left: EMFILE, and the reference it took goes.
TEST_F(Desc, DupWithoutRoomGivesItsReferenceBack)
{
	FakeObj &o = mk();
	for (int i = 0; i < 3; i++)
		open_fake(&o);
	set_nofile(3);
	struct { u_int fd; } d = {0};
	EXPECT_EQ(call(k_dup, &d), EMFILE);
	struct fcntl_args f = {0, F_DUPFD, 1};
	EXPECT_EQ(call(k_fcntl, &f), EMFILE);
	EXPECT_EQ(slot(0)->f_count, 1);
	EXPECT_EQ(fdp()->fd_locked, FDL_FREE);
	for (int i = 0; i < 3; i++) {
		struct close_args c = {i};
		EXPECT_EQ(call(k_close, &c), 0);
	}
	EXPECT_EQ(o.closes, 3);
}

// A close by another thread while dup or dup2 grows the table (the table
// lock is let go to allocate) makes the duplication fail with EBADF and
// leave nothing behind: no slot, no used bit, no reference.
struct thread *grow_race_td;
int grow_race_fd;
void close_while_growing(unsigned long)
{
	struct close_args c = {grow_race_fd};
	EXPECT_EQ(k_close(grow_race_td, &c), 0);
}

TEST_F(Desc, DuplicationLosesToACloseWhileTheTableGrows)
{
	struct { bool fixed; } rows[] = {{true}, {false}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.fixed ? "dup2" : "F_DUPFD");
		FakeObj &o = mk(), &keep = mk();
		int fd = open_fake(&o);
		int kept = open_fake(&keep);
		int target = fdp()->fd_nfiles + 40;
		grow_race_td = td;
		grow_race_fd = fd;
		fake::malloc_hook = close_while_growing;
		if (r.fixed) {
			struct dup2_args a = {(u_int)fd, (u_int)target};
			EXPECT_EQ(call(k_dup2, &a), EBADF);
		} else {
			struct fcntl_args a = {fd, F_DUPFD, target};
			EXPECT_EQ(call(k_fcntl, &a), EBADF);
		}
		EXPECT_EQ(fake::malloc_hook, nullptr); // the table did grow
		EXPECT_EQ(fdp()->fd_locked, FDL_FREE);
		EXPECT_EQ(o.closes, 1);
		EXPECT_EQ(slot(fd), nullptr);
		ASSERT_GT(fdp()->fd_nfiles, target);
		EXPECT_EQ(slot(target), nullptr);
		EXPECT_FALSE(fdisused(fdp(), target));
		EXPECT_EQ(fdp()->fd_lastfile, kept);
		struct close_args c = {kept};
		EXPECT_EQ(call(k_close, &c), 0);
	}
}

} // namespace
