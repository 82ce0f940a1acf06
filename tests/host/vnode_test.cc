// Vnodes: dispatch through chains of vectors, the event hooks around the
// operations, the write size events, and the reference-count life cycle.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "vnode_fixture.h"

#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/eventvar.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

const char *last_bypassed;
int bypass77(struct vop_generic_args *ap)
{
	last_bypassed = ap->a_desc->vdesc_name;
	return 77;
}

struct vop_vector bypass_only = {.vop_bypass = bypass77};
struct vop_vector slot_then_default = {
	.vop_default = &default_vnodeops,
	.vop_access = [](struct vop_access_args *) { return 5; },
};
struct vop_vector slot_then_bypass = {
	.vop_default = &bypass_only,
	.vop_access = [](struct vop_access_args *) { return 6; },
};
struct vop_vector bypass_and_next = {.vop_default = &default_vnodeops,
				     .vop_bypass = bypass77};

struct VnodeTest : ::testing::Test {
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		while (mtx_owned(&Giant))
			mtx_unlock(&Giant);
	}
};

TEST_F(VnodeTest, DispatchFollowsTheSearchRule)
{
	struct vnode vn{};
	register_t val = 0;
	struct Case {
		struct vop_vector *ops;
		const char *op;
		int want;
	} cases[] = {
		{&bypass_only, "access", 77},       // only a bypass: it gets everything
		{&bypass_only, "pathconf", 77},
		{&bypass_and_next, "pathconf", 77}, // a bypass never delegates
		{&slot_then_default, "access", 5},  // own slot
		{&slot_then_default, "pathconf", EINVAL}, // empty slot: the next vector's
		{&slot_then_default, "getacl", EOPNOTSUPP}, // nobody: the default bypass
		{&slot_then_bypass, "access", 6},
		{&slot_then_bypass, "pathconf", 77}, // empty slot, next vector's bypass
		{&default_vnodeops, "ioctl", ENOTTY},
	};
	for (const Case &c : cases) {
		vn.v_op = c.ops;
		last_bypassed = nullptr;
		int rc;
		std::string op = c.op;
		if (op == "access")
			rc = VOP_ACCESS(&vn, VREAD, NOCRED, nullptr);
		else if (op == "pathconf")
			rc = VOP_PATHCONF(&vn, 1, &val);
		else if (op == "getacl")
			rc = VOP_GETACL(&vn, 0, nullptr, NOCRED, nullptr);
		else
			rc = VOP_IOCTL(&vn, 0, nullptr, 0, NOCRED, nullptr);
		EXPECT_EQ(rc, c.want) << c.op;
		if (c.want == 77) {
			EXPECT_STREQ(last_bypassed, ("vop_" + op).c_str());
		}
	}
}

TEST_F(VnodeTest, DescriptorsRecordTheArgumentRoles)
{
	EXPECT_STREQ(vop_default_desc.vdesc_name, "default");
	EXPECT_EQ(vop_rename_desc.vdesc_flags, 0xf);
	EXPECT_EQ(vop_lookup_desc.vdesc_flags, 0);
	int n = 0;
	while (vop_rename_desc.vdesc_vp_offsets[n] != VDESC_NO_OFFSET)
		n++;
	EXPECT_EQ(n, 4);
	EXPECT_EQ(vop_rename_desc.vdesc_vp_offsets[0], (int)sizeof(void *));
	EXPECT_EQ(vop_remove_desc.vdesc_vp_offsets[1], 2 * (int)sizeof(void *));
	EXPECT_EQ(vop_lookup_desc.vdesc_vpp_offset, 2 * (int)sizeof(void *));
	EXPECT_EQ(vop_lookup_desc.vdesc_cred_offset, VDESC_NO_OFFSET);
	EXPECT_EQ(vop_lookup_desc.vdesc_componentname_offset, 3 * (int)sizeof(void *));
	EXPECT_EQ(vop_open_desc.vdesc_thread_offset, 4 * (int)sizeof(void *));
	EXPECT_EQ(vop_rename_desc.vdesc_componentname_offset, 3 * (int)sizeof(void *));
	EXPECT_EQ(vop_read_desc.vdesc_thread_offset, VDESC_NO_OFFSET);
	static_assert(sizeof(struct vop_vector) == 52 * sizeof(void *));
}

TEST_F(VnodeTest, DefaultOperations)
{
	struct vnode vn{};
	vn.v_op = &default_vnodeops;
	struct Conf {
		int name, rc;
		register_t val;
	} confs[] = {{1, 0, 32767}, {2, 0, 255}, {3, 0, 255}, {4, EINVAL, -5},
		     {6, 0, 512},   {7, 0, 1},   {9, 0, 255}, {10, EINVAL, -5}};
	for (const Conf &c : confs) {
		register_t v = -5;
		struct vop_pathconf_args a = {{&vop_pathconf_desc}, &vn, c.name, &v};
		EXPECT_EQ(vop_stdpathconf(&a), c.rc) << c.name;
		EXPECT_EQ(v, c.val) << c.name;
	}
	EXPECT_EQ(VOP_POLL(&vn, 0x1 | 0x4 | 0x40 | 0x80, NOCRED, nullptr), 0x45);
	EXPECT_EQ(VOP_POLL(&vn, 0x1 | 0x200, NOCRED, nullptr), 0x20);
	struct vnode *out = &vn;
	EXPECT_EQ(VOP_LOOKUP(&vn, &out, nullptr), ENOTDIR);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(VOP_READLINK(&vn, nullptr, NOCRED), EINVAL);
	EXPECT_EQ(VOP_FSYNC(&vn, 1, nullptr), 0);
	EXPECT_EQ(VOP_READ(&vn, nullptr, 0, NOCRED), EOPNOTSUPP);
	// Revoking a vnode that is no device node has nothing to cut off.
	vn.v_type = VCHR;
	EXPECT_EQ(VOP_REVOKE(&vn, 0), 0);
	try {
		struct vop_create_args a = {{&vop_create_desc}, &vn, nullptr, nullptr, nullptr};
		VOP_CREATE_APV(&dead_vnodeops, &a);
		ADD_FAILURE();
	} catch (const fake::Panic &p) {
		EXPECT_STREQ(p.what(), "filesystem goof: vop_panic[vop_create]");
	}
}

// The shared error stubs a vector may name, each with its one answer.
TEST_F(VnodeTest, ErrorStubsAnswerTheirErrno)
{
	struct vop_generic_args a = {&vop_read_desc};
	struct {
		const char *name;
		int (*fn)(struct vop_generic_args *);
		int want;
	} const rows[] = {{"eopnotsupp", vop_eopnotsupp, EOPNOTSUPP},
			  {"ebadf", vop_ebadf, EBADF},
			  {"enotty", vop_enotty, ENOTTY},
			  {"einval", vop_einval, EINVAL},
			  {"null", vop_null, 0}};
	for (auto &r : rows)
		EXPECT_EQ(r.fn(&a), r.want) << r.name;
}

// Revoke through the default vector: nothing to cut off for a vnode that
// is no device node (or a device node without its device); a device node
// reaching it is a file system's programming error.
TEST_F(VnodeTest, DefaultRevokeByVnodeKind)
{
	struct cdev dev{};
	struct {
		const char *what;
		enum vtype type;
		struct cdev *rdev;
		bool goof;
	} const rows[] = {{"regular file", VREG, nullptr, false},
			  {"directory", VDIR, nullptr, false},
			  {"device node without its device", VCHR, nullptr, false},
			  {"device node", VCHR, &dev, true},
			  {"a regular file's stray device", VREG, &dev, false}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		struct vnode vn{};
		vn.v_op = &default_vnodeops;
		vn.v_type = r.type;
		vn.v_rdev = r.rdev;
		try {
			EXPECT_EQ(VOP_REVOKE(&vn, 0), 0);
			EXPECT_FALSE(r.goof);
		} catch (const fake::Panic &p) {
			EXPECT_TRUE(r.goof);
			EXPECT_STREQ(p.what(), "filesystem goof: vop_panic[vop_revoke]");
		}
	}
}

// The default block map, the missing strategy and the poll that records
// extended events.
extern "C" struct mtx sellock;
extern "C" void selectinit(void *);
extern "C" void clear_selinfo_list(struct thread *td);
bool strategy_done;
TEST_F(VnodeTest, DefaultBlockMapStrategyAndPoll)
{
	if (!mtx_initialized(&sellock))
		selectinit(nullptr);
	struct mount mp{};
	mtx_init(&mp.mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
	TAILQ_INIT(&mp.mnt_nvnodelist);
	mp.mnt_stat.f_iosize = 8192;
	struct vnode *vp = test_vnode(VREG, &test_vnodeops, &mp);
	struct bufobj *bo = nullptr;
	int64_t bn = -1;
	int after = -1, before = -1;
	EXPECT_EQ(VOP_BMAP(vp, 3, &bo, &bn, &after, &before), 0);
	EXPECT_EQ(bo, &vp->v_bufobj);
	EXPECT_EQ(bn, 48);  // 8192-byte blocks in 512-byte units
	EXPECT_EQ(after, 0);
	EXPECT_EQ(before, 0);
	EXPECT_EQ(VOP_BMAP(vp, 1LL << 30, nullptr, &bn, nullptr, nullptr), 0);
	EXPECT_EQ(bn, 16LL << 30);

	struct buf bp{};
	bp.b_iocmd = BIO_READ;
	bp.b_iodone = [](struct buf *) { strategy_done = true; };
	strategy_done = false;
	fake::console.clear();
	EXPECT_EQ(VOP_STRATEGY(vp, &bp), EOPNOTSUPP);
	EXPECT_TRUE(bp.b_ioflags & BIO_ERROR);
	EXPECT_EQ(bp.b_error, EOPNOTSUPP);
	EXPECT_TRUE(strategy_done);
	EXPECT_EQ(fake::console.rfind("No strategy for buffer at ", 0), 0u) << fake::console;
	EXPECT_NE(fake::console.find("vnode\n"), std::string::npos);

	// Extended events are recorded for a later wake-up, standard ones
	// answered at once.
	struct vop_poll_args pa = {{&vop_poll_desc}, vp, 0x1 | 0x200, NOCRED, curthread};
	EXPECT_EQ(vop_stdpoll(&pa), 0);
	ASSERT_NE(vp->v_pollinfo, nullptr);
	EXPECT_EQ(vp->v_pollinfo->vpi_events, 0x201);
	vp->v_pollinfo->vpi_revents = 0x200;  // the file system made it pending
	EXPECT_EQ(vop_stdpoll(&pa), 0x200);
	EXPECT_EQ(vp->v_pollinfo->vpi_revents, 0);
	pa.a_events = 0x1 | 0x4;
	EXPECT_EQ(vop_stdpoll(&pa), 0x5);
	mtx_lock(&sellock);  // the record goes with the vnode: forget it
	clear_selinfo_list(curthread);
	mtx_unlock(&sellock);
	test_vnode_free(vp);
	mtx_destroy(&mp.mnt_mtx);
}

// ---- Events ---------------------------------------------------------------

// A registration that records every hint posted to it, and how many of
// them came with the list lock taken by the poster (the hooks but
// rename's run with the vnode lock, which is the list lock, held).
struct Watch {
	struct knote kn{};
	struct kqueue kq{};
	std::vector<long> hints;
	int poster_locked = 0;
	bool in_lock = false;
	static int event(struct knote *kn, long hint)
	{
		auto *w = static_cast<Watch *>(kn->kn_hook);
		w->hints.push_back(hint);
		if (w->in_lock)
			w->poster_locked++;
		return 0;
	}
	static inline struct filterops fops = {0, nullptr, nullptr, event};
	static void lock(void *arg) { static_cast<Watch *>(arg)->in_lock = true; }
	static void unlock(void *arg) { static_cast<Watch *>(arg)->in_lock = false; }
	static int locked(void *) { return 1; }

	explicit Watch(struct vnode *vp)
	{
		auto *pi = new vpollinfo{};
		mtx_init(&pi->vpi_lock, "vnode pollinfo", nullptr, MTX_DEF);
		knlist_init(&pi->vpi_selinfo.si_note, this, lock, unlock, locked);
		vp->v_pollinfo = pi;
		mtx_init(&kq.kq_lock, "kqueue", nullptr, MTX_DEF);
		kn.kn_kq = &kq;
		kn.kn_fop = &fops;
		kn.kn_hook = this;
		knlist_add(&pi->vpi_selinfo.si_note, &kn, 1);
		pi_ = pi;
		vp_ = vp;
	}
	~Watch()
	{
		knlist_remove(&pi_->vpi_selinfo.si_note, &kn, 1);
		mtx_destroy(&pi_->vpi_lock);
		mtx_destroy(&kq.kq_lock);
		vp_->v_pollinfo = nullptr;
		delete pi_;
	}
	struct vpollinfo *pi_;
	struct vnode *vp_;
};

int next_rc;
struct vop_vector fs_ops = {
	.vop_default = &default_vnodeops,
	.vop_create = [](struct vop_create_args *) { return next_rc; },
	.vop_remove = [](struct vop_remove_args *) { return next_rc; },
	.vop_rename = [](struct vop_rename_args *) { return next_rc; },
	.vop_reclaim = [](struct vop_reclaim_args *) { return 0; },
};

// Every other changing operation answering next_rc, for the hint table.
struct vop_vector change_ops = {
	.vop_default = &default_vnodeops,
	.vop_mknod = [](struct vop_mknod_args *) { return next_rc; },
	.vop_setattr = [](struct vop_setattr_args *) { return next_rc; },
	.vop_link = [](struct vop_link_args *) { return next_rc; },
	.vop_mkdir = [](struct vop_mkdir_args *) { return next_rc; },
	.vop_rmdir = [](struct vop_rmdir_args *) { return next_rc; },
	.vop_symlink = [](struct vop_symlink_args *) { return next_rc; },
	.vop_reclaim = [](struct vop_reclaim_args *) { return 0; },
};

TEST_F(VnodeTest, HooksPostOnlyAfterSuccess)
{
	struct vnode *dir = test_vnode(VDIR, &fs_ops), *dir2 = test_vnode(VDIR, &fs_ops);
	struct vnode *f = test_vnode(VREG, &fs_ops), *t = test_vnode(VREG, &fs_ops);
	{
		Watch wd(dir), wd2(dir2), wf(f), wt(t);
		struct vnode *out;
		for (int rc : {EIO, 0}) {
			next_rc = rc;
			EXPECT_EQ(VOP_CREATE(dir, &out, nullptr, nullptr), rc);
			EXPECT_EQ(VOP_REMOVE(dir, f, nullptr), rc);
			EXPECT_EQ(VOP_RENAME(dir, f, nullptr, dir2, t, nullptr), rc);
			// The holds rename took are all given back.
			for (struct vnode *vp : {dir, dir2, f, t})
				EXPECT_EQ(vp->v_holdcnt, 1);
			if (rc != 0) {
				for (Watch *w : {&wd, &wd2, &wf, &wt})
					EXPECT_TRUE(w->hints.empty());
			}
		}
		EXPECT_EQ(wd.hints, (std::vector<long>{NOTE_WRITE, NOTE_WRITE, NOTE_WRITE}));
		EXPECT_EQ(wd2.hints, (std::vector<long>{NOTE_WRITE}));
		EXPECT_EQ(wf.hints, (std::vector<long>{NOTE_DELETE, NOTE_RENAME}));
		EXPECT_EQ(wt.hints, (std::vector<long>{NOTE_DELETE}));
		// Only rename, which has let its vnodes go, takes the list locks itself.
		EXPECT_EQ(wd.poster_locked, 1);
		EXPECT_EQ(wd2.poster_locked, 1);
		EXPECT_EQ(wf.poster_locked, 1);
		EXPECT_EQ(wt.poster_locked, 1);
		// Within one directory and onto nothing.
		wd.hints.clear();
		EXPECT_EQ(VOP_RENAME(dir, f, nullptr, dir, nullptr, nullptr), 0);
		EXPECT_EQ(dir->v_holdcnt, 1);
		EXPECT_EQ(wd.hints, (std::vector<long>{NOTE_WRITE, NOTE_WRITE}));
		// Vnodes of a mount without events post nothing.
		wd.hints.clear();
		dir->v_vflag |= VV_NOEVENTS;
		EXPECT_EQ(VOP_CREATE(dir, &out, nullptr, nullptr), 0);
		EXPECT_TRUE(wd.hints.empty());
	}
	for (struct vnode *vp : {dir, dir2, f, t})
		test_vnode_free(vp);
}

// What a watcher of the directory and of the vnode acted on hears from
// each changing operation: nothing when it failed.
TEST_F(VnodeTest, EveryChangeHookPostsItsHints)
{
	struct vnode *dir = test_vnode(VDIR, &change_ops), *f = test_vnode(VREG, &change_ops);
	struct Case {
		const char *op;
		long dir_hint, vp_hint; // 0: nothing posted there
	} cases[] = {
	    {"mknod", NOTE_WRITE, 0},
	    {"symlink", NOTE_WRITE, 0},
	    {"mkdir", NOTE_WRITE | NOTE_LINK, 0},
	    {"setattr", 0, NOTE_ATTRIB},
	    {"rmdir", NOTE_WRITE | NOTE_LINK, NOTE_DELETE},
	    {"link", NOTE_WRITE, NOTE_LINK},
	};
	for (const Case &c : cases) {
		for (int rc : {EIO, 0}) {
			SCOPED_TRACE(std::string(c.op) + (rc ? " failing" : " succeeding"));
			Watch wd(dir), wf(f);
			next_rc = rc;
			struct vnode *out = nullptr;
			struct vattr va{};
			std::string op = c.op;
			int got;
			if (op == "mknod")
				got = VOP_MKNOD(dir, &out, nullptr, &va);
			else if (op == "symlink")
				got = VOP_SYMLINK(dir, &out, nullptr, &va, (char *)"t");
			else if (op == "mkdir")
				got = VOP_MKDIR(dir, &out, nullptr, &va);
			else if (op == "setattr")
				got = VOP_SETATTR(f, &va, NOCRED, nullptr);
			else if (op == "rmdir")
				got = VOP_RMDIR(dir, f, nullptr);
			else
				got = VOP_LINK(dir, f, nullptr);
			EXPECT_EQ(got, rc);
			std::vector<long> want_dir, want_vp;
			if (rc == 0 && c.dir_hint)
				want_dir.push_back(c.dir_hint);
			if (rc == 0 && c.vp_hint)
				want_vp.push_back(c.vp_hint);
			EXPECT_EQ(wd.hints, want_dir);
			EXPECT_EQ(wf.hints, want_vp);
			EXPECT_EQ(wd.poster_locked + wf.poster_locked, 0);
		}
	}
	test_vnode_free(dir);
	test_vnode_free(f);
}

int64_t file_size;
int getattr_rc;
int writes;
struct vop_vector file_ops = {
	.vop_default = &default_vnodeops,
	.vop_getattr =
	    [](struct vop_getattr_args *a) {
		    a->a_vap->va_size = file_size;
		    return getattr_rc;
	    },
	.vop_write =
	    [](struct vop_write_args *a) {
		    writes++;
		    a->a_uio->uio_offset += a->a_uio->uio_resid;
		    a->a_uio->uio_resid = 0;
		    return 0;
	    },
	.vop_reclaim = [](struct vop_reclaim_args *) { return 0; },
};

TEST_F(VnodeTest, WriteEventsCompareSixtyFourBits)
{
	const int64_t G = 1LL << 30;
	struct vnode *vp = test_vnode(VREG, &file_ops);
	struct Case {
		int64_t size, offset, len;
		int getattr;
		int rc;
		std::vector<long> hints;
	} cases[] = {
		{5 * G, 5 * G - 10, 20, 0, 0, {NOTE_WRITE | NOTE_EXTEND}},
		{5 * G, G, 20, 0, 0, {NOTE_WRITE}},          // inside the file
		{5 * G, 4 * G + 1, 20, 0, 0, {NOTE_WRITE}},  // low words alone would say extend
		{5 * G, 5 * G, 0, 0, 0, {}},                 // nothing written
		{5 * G, 5 * G - 20, 20, 0, 0, {NOTE_WRITE}}, // ends at the old end
		{5 * G, 0, 20, EIO, EIO, {}},                // attributes unreadable
	};
	for (const Case &c : cases) {
		Watch w(vp);
		file_size = c.size;
		getattr_rc = c.getattr;
		writes = 0;
		struct uio uio{};
		uio.uio_offset = c.offset;
		uio.uio_resid = c.len;
		EXPECT_EQ(VOP_WRITE(vp, &uio, 0, NOCRED), c.rc);
		EXPECT_EQ(writes, c.rc == 0 ? 1 : 0);
		EXPECT_EQ(w.hints, c.hints) << c.offset;
		EXPECT_EQ(w.poster_locked, 0);
	}
	// Unwatched (no poll record, or one whose registrations are gone):
	// the attributes are not read, so their failure does not stop the write.
	getattr_rc = EIO;
	for (bool had_watch : {false, true}) {
		SCOPED_TRACE(had_watch ? "registrations gone" : "no poll record");
		std::optional<Watch> w;
		if (had_watch) {
			w.emplace(vp);
			knlist_remove(&w->pi_->vpi_selinfo.si_note, &w->kn, 1);
		}
		writes = 0;
		struct uio uio{};
		uio.uio_resid = 20;
		EXPECT_EQ(VOP_WRITE(vp, &uio, 0, NOCRED), 0);
		EXPECT_EQ(writes, 1);
		if (had_watch) {
			EXPECT_TRUE(w->hints.empty());
			knlist_add(&w->pi_->vpi_selinfo.si_note, &w->kn, 1);
		}
	}
	getattr_rc = 0;
	test_vnode_free(vp);
}

// A blank attribute record says "not given" in every field a caller may
// set, and leaves the file revision and the spare word alone.
TEST_F(VnodeTest, BlankAttributesAreUnsetButForTypeAndFlags)
{
	struct vattr va;
	memset(&va, 0x5a, sizeof(va));
	va.va_filerev = 0x1122334455667788ull;
	va.va_spare = 0x13579;
	vattr_null(&va);
	EXPECT_EQ(va.va_type, VNON);
	EXPECT_EQ(va.va_vaflags, 0u);
	EXPECT_EQ(va.va_filerev, 0x1122334455667788ull);
	EXPECT_EQ(va.va_spare, 0x13579);
	EXPECT_EQ(va.va_mode, (u_short)VA_UNSET);
	EXPECT_EQ(va.va_nlink, (short)VA_UNSET);
	EXPECT_EQ(va.va_uid, (uid_t)VA_UNSET);
	EXPECT_EQ(va.va_gid, (gid_t)VA_UNSET);
	EXPECT_EQ(va.va_fsid, (uint32_t)VA_UNSET);
	EXPECT_EQ(va.va_fileid, (uint32_t)VA_UNSET);
	EXPECT_EQ(va.va_size, (int64_t)VA_UNSET);
	EXPECT_EQ(va.va_blocksize, (uint32_t)VA_UNSET);
	for (auto *t : {&va.va_atime, &va.va_mtime, &va.va_ctime, &va.va_birthtime}) {
		EXPECT_EQ(t->tv_sec, VA_UNSET);
		EXPECT_EQ(t->tv_nsec, VA_UNSET);
	}
	EXPECT_EQ(va.va_gen, (uint32_t)VA_UNSET);
	EXPECT_EQ(va.va_flags, (uint32_t)VA_UNSET);
	EXPECT_EQ(va.va_rdev, (uint32_t)VA_UNSET);
	EXPECT_EQ(va.va_bytes, (uint64_t)VA_UNSET);
}

TEST_F(VnodeTest, KqueueFiltersOfVnodes)
{
	struct vnode *vp = test_vnode(VREG, &file_ops);
	struct kqueue kq{};
	mtx_init(&kq.kq_lock, "kqueue", nullptr, MTX_DEF);
	struct file fp{};
	struct knote rd{}, wr{}, vn{}, bad{};
	for (struct knote *kn : {&rd, &wr, &vn, &bad}) {
		kn->kn_kq = &kq;
		kn->kn_fp = &fp;
	}
	rd.kn_filter = EVFILT_READ;
	wr.kn_filter = EVFILT_WRITE;
	vn.kn_filter = EVFILT_VNODE;
	vn.kn_sfflags = NOTE_DELETE;
	bad.kn_filter = EVFILT_PROC;
	EXPECT_EQ(VOP_KQFILTER(vp, &bad), EINVAL);
	for (struct knote *kn : {&rd, &wr, &vn})
		EXPECT_EQ(VOP_KQFILTER(vp, kn), 0);
	getattr_rc = 0;
	file_size = 0;
	EXPECT_EQ(rd.kn_fop->f_event(&rd, 0), 0);  // at end of file
	file_size = 10;                             // another writer appended
	EXPECT_EQ(rd.kn_fop->f_event(&rd, 0), 1);
	EXPECT_EQ(rd.kn_data, 10);
	fp.f_offset = 4;                            // the reader took 4
	EXPECT_EQ(rd.kn_fop->f_event(&rd, 0), 1);
	EXPECT_EQ(rd.kn_data, 6);
	fp.f_offset = 10;
	EXPECT_EQ(rd.kn_fop->f_event(&rd, 0), 0);
	fp.f_offset = 0;
	getattr_rc = EIO;                           // attributes unreadable: not ready
	EXPECT_EQ(rd.kn_fop->f_event(&rd, 0), 0);
	getattr_rc = 0;
	wr.kn_data = 5;
	EXPECT_EQ(wr.kn_fop->f_event(&wr, 0), 1);   // always ready, no data, no end
	EXPECT_EQ(wr.kn_data, 0);
	EXPECT_EQ(wr.kn_flags & (EV_EOF | EV_ONESHOT), 0);
	EXPECT_EQ(vn.kn_fop->f_event(&vn, NOTE_WRITE), 0); // not asked for
	EXPECT_EQ(vn.kn_fop->f_event(&vn, NOTE_DELETE), 1);
	EXPECT_EQ(vn.kn_fflags, (u_int)NOTE_DELETE);
	// A revoke ends every registration with end of file.
	for (struct knote *kn : {&rd, &wr, &vn}) {
		EXPECT_EQ(kn->kn_fop->f_event(kn, 0x40), 1);
		EXPECT_TRUE(kn->kn_flags & EV_EOF);
	}
	EXPECT_TRUE(rd.kn_flags & EV_ONESHOT);
	EXPECT_TRUE(wr.kn_flags & EV_ONESHOT);
	EXPECT_FALSE(vn.kn_flags & EV_ONESHOT);
	for (struct knote *kn : {&rd, &wr, &vn})
		kn->kn_fop->f_detach(kn);
	EXPECT_TRUE(knlist_empty(&vp->v_pollinfo->vpi_selinfo.si_note));
	test_vnode_free(vp);  // frees the poll record too
	mtx_destroy(&kq.kq_lock);
}

// File-system events: a registration is cleared on every read and
// collects the hints posted to it.
extern "C" struct filterops fs_filtops;
TEST_F(VnodeTest, FileSystemEventFilter)
{
	vfs_core_once();
	struct kqueue kq{};
	mtx_init(&kq.kq_lock, "kqueue", nullptr, MTX_DEF);
	struct knote kn{};
	kn.kn_kq = &kq;
	EXPECT_EQ(fs_filtops.f_isfd, 0);
	EXPECT_EQ(fs_filtops.f_attach(&kn), 0);
	EXPECT_TRUE(kn.kn_flags & EV_CLEAR);
	EXPECT_EQ(fs_filtops.f_event(&kn, 0), 0);
	EXPECT_EQ(fs_filtops.f_event(&kn, 8), 1);     // a mount
	EXPECT_EQ(fs_filtops.f_event(&kn, 0x10), 1);  // an unmount
	EXPECT_EQ(kn.kn_fflags, 0x18u);
	fs_filtops.f_detach(&kn);
	mtx_destroy(&kq.kq_lock);
}

// The diagnostic print of a vnode, line by line in its order.
TEST_F(VnodeTest, PrintShowsCountsFlagsAndTheLock)
{
	struct vnode *vp = test_vnode(VDIR);
	vp->v_vflag |= VV_ROOT | VV_SYSTEM;
	vp->v_writecount = 2;
	vhold(vp);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	fake::console.clear();
	vn_printf(vp, "%s\n", "why");
	VOP_UNLOCK(vp, 0, curthread);
	std::string out = fake::console;
	std::vector<std::string> lines;
	for (size_t a = 0, b; (b = out.find('\n', a)) != std::string::npos; a = b + 1)
		lines.push_back(out.substr(a, b - a));
	ASSERT_EQ(lines.size(), 5u) << out;
	EXPECT_EQ(lines[0], "why");
	EXPECT_NE(lines[1].find(": tag test, type VDIR"), std::string::npos) << lines[1];
	EXPECT_EQ(lines[2].rfind("    usecount 1, writecount 2, refcount 2 mountedhere ", 0), 0u)
	    << lines[2];
	EXPECT_EQ(lines[3], "    flags (VV_ROOT|VV_SYSTEM)");
	EXPECT_EQ(lines[4].rfind("    ", 0), 0u);
	EXPECT_NE(lines[4].find("lock type test: EXCL"), std::string::npos) << lines[4];
	vdrop(vp);
	// No flags: empty parentheses; the interlock held is said.
	vp->v_vflag = 0;
	fake::console.clear();
	mtx_lock(&vp->v_interlock);
	vn_printf(vp, "");
	mtx_unlock(&vp->v_interlock);
	EXPECT_NE(fake::console.find("    flags ()\n VI_LOCKed"), std::string::npos) << fake::console;
	test_vnode_free(vp);
}

// ---- Life cycle -----------------------------------------------------------

int inactivations;
bool rele_inside;
struct vop_vector life_ops = {
	.vop_default = &default_vnodeops,
	.vop_inactive =
	    [](struct vop_inactive_args *a) {
		    inactivations++;
		    if (rele_inside) {  // a release from inside its own inactivation
			    vref(a->a_vp);
			    vrele(a->a_vp);
		    }
		    return 0;
	    },
	.vop_reclaim = [](struct vop_reclaim_args *) { return 0; },
};

TEST_F(VnodeTest, CountsMoveThroughTheLifeCycle)
{
	inactivations = 0;
	rele_inside = false;
	struct mount mp{};
	mtx_init(&mp.mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
	TAILQ_INIT(&mp.mnt_nvnodelist);
	u_long nv = numvnodes, nf = freevnodes;
	struct vnode *vp = test_vnode(VREG, &life_ops, &mp);
	EXPECT_EQ(numvnodes, nv + 1);
	EXPECT_EQ(vp->v_usecount, 1);
	EXPECT_EQ(vp->v_holdcnt, 1);
	EXPECT_EQ(mp.mnt_ref, 1);
	EXPECT_EQ(TAILQ_FIRST(&mp.mnt_nvnodelist), vp);
	vref(vp);
	vrele(vp);
	EXPECT_EQ(inactivations, 0);
	vrele(vp);  // the last use: inactive, then free
	EXPECT_EQ(inactivations, 1);
	EXPECT_EQ(vp->v_usecount, 0);
	EXPECT_EQ(vp->v_holdcnt, 0);
	EXPECT_TRUE(vp->v_iflag & VI_FREE);
	EXPECT_EQ(freevnodes, nf + 1);
	// Back into use from the free list, unlocked.
	EXPECT_EQ(vget(vp, 0, curthread), 0);
	EXPECT_FALSE(vp->v_iflag & VI_FREE);
	EXPECT_EQ(freevnodes, nf);
	EXPECT_EQ(VOP_ISLOCKED(vp, curthread), 0);
	// A release from inside VOP_INACTIVE only decrements.
	rele_inside = true;
	vrele(vp);
	EXPECT_EQ(inactivations, 2);
	rele_inside = false;
	// Destroyed once reclaimed and the last hold goes.
	vhold(vp);
	EXPECT_FALSE(vp->v_iflag & VI_FREE);
	vn_lock(vp, LK_EXCLUSIVE, curthread);
	vgone(vp);
	VOP_UNLOCK(vp, 0, curthread);
	EXPECT_EQ(vp->v_type, VBAD);
	EXPECT_EQ(vp->v_op, &dead_vnodeops);
	EXPECT_STREQ(vp->v_tag, "none");
	EXPECT_EQ(mp.mnt_ref, 0);
	EXPECT_TRUE(TAILQ_EMPTY(&mp.mnt_nvnodelist));
	EXPECT_EQ(numvnodes, nv + 1);
	vdrop(vp);
	EXPECT_EQ(numvnodes, nv);
	EXPECT_EQ(freevnodes, nf);
	mtx_destroy(&mp.mnt_mtx);
}

TEST_F(VnodeTest, NoWaitGetOwingInactivationIsBusy)
{
	struct vnode *vp = test_vnode(VREG, &life_ops);
	mtx_lock(&vp->v_interlock);
	vp->v_iflag |= VI_INACTIVEDUE;
	mtx_unlock(&vp->v_interlock);
	EXPECT_EQ(vget(vp, LK_SHARED | LK_NOWAIT, curthread), EBUSY);
	EXPECT_EQ(vp->v_usecount, 1);
	EXPECT_EQ(vp->v_holdcnt, 1);
	// Waiting, it inactivates here and hands the vnode back unlocked.
	inactivations = 0;
	rele_inside = false;
	EXPECT_EQ(vget(vp, 0, curthread), 0);
	EXPECT_EQ(inactivations, 1);
	EXPECT_EQ(vp->v_usecount, 2);
	EXPECT_EQ(VOP_ISLOCKED(vp, curthread), 0);
	vrele(vp);
	test_vnode_free(vp);
}

// Reclamation closes and inactivates what is still in use; vrecycle
// reclaims only vnodes nobody uses.
int closes, close_flags, reclaims;
struct vop_vector reclaim_ops = {
	.vop_default = &default_vnodeops,
	.vop_close =
	    [](struct vop_close_args *a) {
		    closes++;
		    close_flags = a->a_fflag;
		    return 0;
	    },
	.vop_inactive =
	    [](struct vop_inactive_args *) {
		    inactivations++;
		    return 0;
	    },
	.vop_reclaim =
	    [](struct vop_reclaim_args *) {
		    reclaims++;
		    return 0;
	    },
};

TEST_F(VnodeTest, ReclaimClosesWhatIsInUseAndRecycleOnlyTheUnused)
{
	struct Case {
		const char *what;
		bool in_use;     // the caller's use is still there at the reclaim
		bool recycle;    // vrecycle rather than vgone
		int recycled, closes, inactivations, reclaims;
	} cases[] = {
		{"vgone of a vnode in use", true, false, -1, 1, 1, 1},
		{"vrecycle of a vnode in use", true, true, 0, 0, 0, 0},
		{"vrecycle of a held vnode", false, true, 1, 0, 0, 1},
		{"vgone of a held vnode", false, false, -1, 0, 0, 1},
	};
	for (const Case &c : cases) {
		struct vnode *vp = test_vnode(VREG, &reclaim_ops);
		if (!c.in_use) {
			vhold(vp);
			vrele(vp);  // inactivated here, before the counts below
		}
		closes = inactivations = reclaims = 0;
		close_flags = -1;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
		if (c.recycle) {
			EXPECT_EQ(vrecycle(vp, curthread), c.recycled) << c.what;
		} else {
			vgone(vp);
		}
		VOP_UNLOCK(vp, 0, curthread);
		EXPECT_EQ(closes, c.closes) << c.what;
		if (c.closes) {
			EXPECT_EQ(close_flags, 4) << c.what;  // non-blocking, no credential
		}
		EXPECT_EQ(inactivations, c.inactivations) << c.what;
		EXPECT_EQ(reclaims, c.reclaims) << c.what;
		EXPECT_EQ(vp->v_type == VBAD, c.reclaims == 1) << c.what;
		if (c.in_use)
			test_vnode_free(vp);
		else
			vdrop(vp);
	}
}

// A reclaimed vnode tells its watchers once, before it turns dead: the
// revoke that ends read and write registrations with end of file. A
// vnode of a mount without events, or one already reclaimed, tells
// nobody.
TEST_F(VnodeTest, ReclaimPostsTheRevokeToWatchers)
{
	struct Case {
		const char *what;
		bool noevents, twice;
		std::vector<long> hints;
	} cases[] = {
		{"watched vnode", false, false, {NOTE_REVOKE}},
		{"reclaimed twice", false, true, {NOTE_REVOKE}},
		{"vnode without events", true, false, {}},
	};
	for (const Case &c : cases) {
		struct vnode *vp = test_vnode(VREG, &reclaim_ops);
		if (c.noevents)
			vp->v_vflag |= VV_NOEVENTS;
		{
			Watch w(vp);
			vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
			vgone(vp);
			if (c.twice)
				vgone(vp);
			VOP_UNLOCK(vp, 0, curthread);
			EXPECT_EQ(w.hints, c.hints) << c.what;
		}
		test_vnode_free(vp);
	}
}

// A new vnode takes the mount's I/O size and its no-events mark, and an
// allocation past the free-list target recycles the oldest free vnode.
TEST_F(VnodeTest, AllocationFollowsItsMountAndTrimsTheFreeList)
{
	struct mount quiet{}, plain{};
	for (struct mount *mp : {&quiet, &plain}) {
		mtx_init(&mp->mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
		TAILQ_INIT(&mp->mnt_nvnodelist);
	}
	quiet.mnt_stat.f_iosize = 16384;
	quiet.mnt_kern_flag = MKF_NOEVENTS;
	plain.mnt_stat.f_iosize = 2048;
	struct vnode *q = test_vnode(VREG, &reclaim_ops, &quiet);
	struct vnode *p = test_vnode(VREG, &reclaim_ops, &plain);
	EXPECT_EQ(q->v_bufobj.bo_bsize, 16384);
	EXPECT_TRUE(q->v_vflag & VV_NOEVENTS);
	EXPECT_EQ(p->v_bufobj.bo_bsize, 2048);
	EXPECT_FALSE(p->v_vflag & VV_NOEVENTS);

	// Only the two vnodes of this test on the free list, q the oldest.
	mtx_lock(&vnode_free_list_mtx);
	vnlru_free((int)freevnodes);
	mtx_unlock(&vnode_free_list_mtx);
	vrele(q);
	vrele(p);
	ASSERT_EQ(freevnodes, 2u);
	reclaims = 0;
	desiredvnodes = 1000000;
	wantfreevnodes = 1;  // one more free than wanted
	struct vnode *n;
	getnewvnode("test", nullptr, &reclaim_ops, &n);
	EXPECT_EQ(reclaims, 1);
	EXPECT_EQ(freevnodes, 1u);
	EXPECT_EQ(TAILQ_EMPTY(&quiet.mnt_nvnodelist), true);  // q went
	EXPECT_EQ(TAILQ_FIRST(&plain.mnt_nvnodelist), p);
	EXPECT_TRUE(p->v_iflag & VI_FREE);
	// At the target, nothing is recycled.
	wantfreevnodes = 1;
	struct vnode *n2;
	getnewvnode("test", nullptr, &reclaim_ops, &n2);
	EXPECT_EQ(reclaims, 1);
	wantfreevnodes = 1000000;
	// A free vnode whose interlock is taken goes to the tail and still
	// counts: the next recycling takes the vnode behind it.
	vrele(n);
	ASSERT_EQ(freevnodes, 2u);  // p, then n
	mtx_lock(&p->v_interlock);
	mtx_lock(&vnode_free_list_mtx);
	vnlru_free(1);
	mtx_unlock(&vnode_free_list_mtx);
	mtx_unlock(&p->v_interlock);
	EXPECT_EQ(reclaims, 1);
	EXPECT_EQ(freevnodes, 2u);
	mtx_lock(&vnode_free_list_mtx);
	vnlru_free(1);  // n, now at the head
	mtx_unlock(&vnode_free_list_mtx);
	EXPECT_EQ(reclaims, 2);
	EXPECT_EQ(freevnodes, 1u);
	EXPECT_TRUE(p->v_iflag & VI_FREE);
	test_vnode_free(n2);
	vget(p, 0, curthread);
	test_vnode_free(p);
	for (struct mount *mp : {&quiet, &plain})
		mtx_destroy(&mp->mnt_mtx);
}

// A character device's use count moves with its vnodes' use counts.
TEST_F(VnodeTest, DeviceUseCountFollowsTheVnodes)
{
	struct cdev dev{};
	struct vnode *vp = test_vnode(VCHR, &reclaim_ops);
	vp->v_rdev = &dev;  // attached after creation: its first use is not counted
	vref(vp);
	EXPECT_EQ(count_dev(&dev), 1);
	EXPECT_EQ(vget(vp, 0, curthread), 0);
	EXPECT_EQ(vcount(vp), 2);
	vrele(vp);
	vrele(vp);
	EXPECT_EQ(vcount(vp), 0);
	EXPECT_EQ(vp->v_usecount, 1);
	vp->v_rdev = nullptr;
	test_vnode_free(vp);
}

TEST_F(VnodeTest, BrokenCountsPanic)
{
	struct vnode *vp = test_vnode(VREG, &life_ops);
	vhold(vp);
	vrele(vp);  // held: stays in memory with no use
	try {
		vrele(vp);
		ADD_FAILURE();
	} catch (const fake::Panic &p) {
		EXPECT_STREQ(p.what(), "vrele: negative use cnt");
	}
	mtx_unlock(&vp->v_interlock);  // the panic left it held
	vdrop(vp);
	try {
		vdrop(vp);
		ADD_FAILURE();
	} catch (const fake::Panic &p) {
		EXPECT_STREQ(p.what(), "vdrop: holdcnt 0");
	}
	mtx_unlock(&vp->v_interlock);
	// Recycled from the free list's head and destroyed.
	u_long nv = numvnodes;
	mtx_lock(&vnode_free_list_mtx);
	while (freevnodes > 0)
		vnlru_free(1);
	mtx_unlock(&vnode_free_list_mtx);
	EXPECT_LT(numvnodes, nv);
}

} // namespace
