// The vnode side of files and the name calls over the in-memory test file
// system: the sequential heuristic, kernel transfers in pieces, the vnode
// lock on doomed vnodes, status records, the vnops table, extended
// attributes, and links, renames, removal and special nodes.

#include "namei_fixture.h"

#include <vector>

#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filio.h"
#include "sys/sleepqueue.h"
#include "sys/sysproto.h"

extern "C" int hardlink_check_uid, hardlink_check_gid;

namespace {

// The status record as bytes at their offsets: the host's struct stat is
// the C library's here.
struct StatBuf {
	alignas(8) unsigned char b[96];
	struct stat *sb() { return reinterpret_cast<struct stat *>(b); }
	template <typename T> T at(int off) const
	{
		T v;
		memcpy(&v, b + off, sizeof(v));
		return v;
	}
	uint32_t dev() const { return at<uint32_t>(0); }
	uint32_t ino() const { return at<uint32_t>(4); }
	uint16_t mode() const { return at<uint16_t>(8); }
	uint16_t nlink() const { return at<uint16_t>(10); }
	uint32_t uid() const { return at<uint32_t>(12); }
	uint32_t gid() const { return at<uint32_t>(16); }
	int64_t size() const { return at<int64_t>(48); }
	uint32_t blksize() const { return at<uint32_t>(64); }
	uint32_t spare() const { return at<uint32_t>(88); }
};

// ---- The sequential heuristic ----------------------------------------------

TEST(SequentialHeuristic, GrowsOnRunsAndCollapsesElsewhere)
{
	struct {
		int seq;          // the file's count before
		off_t next;       // its next expected offset
		off_t off;        // the transfer's
		int resid;
		int flags;        // I/O flag bits returned
		int seq_after;
	} rows[] = {
	    {0, 0, 0, 1, 1 << 16, 1},              // offset = next: sequential
	    {1, 4096, 4096, 16384, 2 << 16, 2},    // one block
	    {1, 4096, 4096, 16385, 3 << 16, 3},    // rounded up
	    {5, 100, 0, 100, 6 << 16, 6},          // offset 0 with a count: sequential
	    {0, 100, 0, 100, 0, 0},                // offset 0 without one: not
	    {120, 8, 8, 1 << 20, 127 << 16, 127},  // capped
	    {127, 8, 8, 0x7fffffff, 127 << 16, 127}, // no overflow on a huge length
	    {9, 100, 200, 10, 0, 1},               // elsewhere: drops to 1
	    {1, 100, 200, 10, 0, 0},               // and then to 0
	    {0, 100, 200, 10, 0, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.seq << " " << r.next << " " << r.off);
		struct file f{};
		f.f_seqcount = r.seq;
		f.f_nextoff = r.next;
		struct uio uio{};
		uio.uio_offset = r.off;
		uio.uio_resid = r.resid;
		EXPECT_EQ(sequential_heuristic(&uio, &f), r.flags);
		EXPECT_EQ(f.f_seqcount, r.seq_after);
	}
}

// ---- Kernel transfers and the vnode lock -----------------------------------

// A vnode that records each transfer it is asked for and moves at most
// `room` bytes in each.
struct Recorder {
	struct Io {
		off_t off;
		int len;
		int ioflag;
		bool locked;
	};
	static inline std::vector<Io> ios;
	static inline int room = 1 << 30;
	static inline int fail_at = -1;   // index of the transfer that fails
	static int io(struct vnode *vp, struct uio *uio, int ioflag)
	{
		bool failing = (int)ios.size() == fail_at;
		ios.push_back({uio->uio_offset, uio->uio_resid, ioflag,
			       VOP_ISLOCKED(vp, curthread) == LK_EXCLUSIVE});
		if (failing)
			return EIO;
		int n = uio->uio_resid < room ? uio->uio_resid : room;
		uio->uio_resid -= n;
		uio->uio_offset += n;
		return 0;
	}
	static inline struct vop_vector ops = {
	    .vop_default = &default_vnodeops,
	    .vop_read = [](struct vop_read_args *a) { return io(a->a_vp, a->a_uio, a->a_ioflag); },
	    .vop_write = [](struct vop_write_args *a) { return io(a->a_vp, a->a_uio, a->a_ioflag); },
	    .vop_reclaim = [](struct vop_reclaim_args *) { return 0; },
	};
};

struct VnIo : ::testing::Test {
	struct vnode *vp = nullptr;
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		while (mtx_owned(&Giant))
			mtx_unlock(&Giant);
		vfs_core_once();
		if (curthread->td_ksegrp == nullptr)
			curthread->td_ksegrp = &kg;   // the pieces yield between them
		vp = test_vnode(VREG, &Recorder::ops);
		Recorder::ios.clear();
		Recorder::room = 1 << 30;
		Recorder::fail_at = -1;
	}
	void TearDown() override
	{
		test_vnode_free(vp);
		if (curthread->td_ksegrp == &kg)
			curthread->td_ksegrp = nullptr;
	}
	struct ksegrp kg{};
};

TEST_F(VnIo, InchunksKeepsEachPieceInsideOne64KBlock)
{
	static char buf[200000];
	struct {
		off_t off;
		size_t len;
		int room;      // bytes each transfer moves
		int fail_at;
		std::vector<int> pieces;
		size_t resid;
		int error;
	} rows[] = {
	    {60000, 100000, 1 << 30, -1, {5536, 65536, 28928}, 0, 0},
	    {0, 65536, 1 << 30, -1, {65536}, 0, 0},
	    {65535, 2, 1 << 30, -1, {1, 1}, 0, 0},
	    {0, 0, 1 << 30, -1, {}, 0, 0},
	    // A short piece ends the transfer: the rest is reported, no hole.
	    {60000, 100000, 1000, -1, {5536}, 99000, 0},
	    // An error stops it; the pieces not tried count as not moved.
	    {60000, 100000, 1 << 30, 1, {5536, 65536}, 94464, EIO},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.off << " " << r.len << " " << r.room);
		for (auto rw : {UIO_READ, UIO_WRITE}) {
			Recorder::ios.clear();
			Recorder::room = r.room;
			Recorder::fail_at = r.fail_at;
			size_t resid = 12345;
			EXPECT_EQ(vn_rdwr_inchunks(rw, vp, buf, r.len, r.off, UIO_SYSSPACE, IO_UNIT,
						   NOCRED, NOCRED, &resid, curthread),
				  r.error);
			EXPECT_EQ(resid, r.resid);
			ASSERT_EQ(Recorder::ios.size(), r.pieces.size());
			off_t off = r.off;
			for (size_t i = 0; i < r.pieces.size(); i++) {
				EXPECT_EQ(Recorder::ios[i].len, r.pieces[i]) << i;
				EXPECT_EQ(Recorder::ios[i].off, off) << i;
				EXPECT_TRUE(Recorder::ios[i].locked) << i;
				off += r.pieces[i];
			}
			EXPECT_EQ(VOP_ISLOCKED(vp, curthread), 0);
		}
	}
	// Without a residual out a short transfer is an error.
	Recorder::room = 10;
	EXPECT_EQ(vn_rdwr_inchunks(UIO_READ, vp, buf, 100, 0, UIO_SYSSPACE, 0, NOCRED, NOCRED,
				   nullptr, curthread),
		  EIO);
}

TEST_F(VnIo, RdwrLocksUnlessTheCallerHoldsTheLock)
{
	char buf[16];
	int resid = -1;
	EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, buf, 16, 8, UIO_SYSSPACE, IOF_UNIT, NOCRED, NOCRED,
			  &resid, curthread),
		  0);
	EXPECT_EQ(resid, 0);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	Recorder::room = 4;
	EXPECT_EQ(vn_rdwr(UIO_READ, vp, buf, 16, 0, UIO_SYSSPACE, IOF_LOCKED, NOCRED, NOCRED,
			  nullptr, curthread),
		  EIO);   // short, and no residual out
	EXPECT_EQ(VOP_ISLOCKED(vp, curthread), LK_EXCLUSIVE);   // left as it was
	VOP_UNLOCK(vp, 0, curthread);
	ASSERT_EQ(Recorder::ios.size(), 2u);
	EXPECT_TRUE(Recorder::ios[0].locked);
	EXPECT_EQ(Recorder::ios[0].ioflag, IOF_UNIT);
	EXPECT_TRUE(Recorder::ios[1].locked);
}

TEST_F(VnIo, LockOnADoomedVnode)
{
	struct thread *td = curthread;
	struct vnode *dv = test_vnode(VREG);
	vn_lock(dv, LK_EXCLUSIVE | LK_RETRY, td);
	vgone(dv);   // doomed, and its lock is the dead vector's
	VOP_UNLOCK(dv, 0, td);
	struct {
		int flags;
		int error;
		bool locked;
	} rows[] = {
	    {0, ENOENT, false},                        // the pure doom test
	    {LK_EXCLUSIVE | LK_NOWAIT, ENOENT, false},
	    {LK_EXCLUSIVE, ENOENT, false},
	    {LK_EXCLUSIVE | LK_RETRY, 0, true},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.flags);
		EXPECT_EQ(vn_lock(dv, r.flags, td), r.error);
		EXPECT_EQ(VOP_ISLOCKED(dv, td) != 0, r.locked);
		if (r.locked)
			VOP_UNLOCK(dv, 0, td);
	}
	// A live one: no lock type answers 0 and takes nothing.
	EXPECT_EQ(vn_lock(vp, 0, td), 0);
	EXPECT_EQ(VOP_ISLOCKED(vp, td), 0);
	vrele(dv);
}

// ---- Extended attributes ---------------------------------------------------

struct Attrs {
	static inline std::string value;
	static inline int deletes, sets_without_data;
	static inline bool has_delete;
	static inline struct vop_vector ops = {
	    .vop_default = &default_vnodeops,
	    .vop_reclaim = [](struct vop_reclaim_args *) { return 0; },
	    .vop_getextattr = [](struct vop_getextattr_args *a) {
		    EXPECT_EQ(VOP_ISLOCKED(a->a_vp, curthread), LK_EXCLUSIVE);
		    EXPECT_STREQ(a->a_name, "md5");
		    int n = (int)value.size() < a->a_uio->uio_resid ? (int)value.size()
								      : a->a_uio->uio_resid;
		    return uiomove(value.data(), n, a->a_uio);
	    },
	    .vop_deleteextattr = [](struct vop_deleteextattr_args *) {
		    if (!has_delete)
			    return EOPNOTSUPP;
		    deletes++;
		    value.clear();
		    return 0;
	    },
	    .vop_setextattr = [](struct vop_setextattr_args *a) {
		    EXPECT_EQ(VOP_ISLOCKED(a->a_vp, curthread), LK_EXCLUSIVE);
		    if (a->a_uio == nullptr) {
			    sets_without_data++;
			    value.clear();
			    return 0;
		    }
		    value.assign((size_t)a->a_uio->uio_resid, '\0');
		    return uiomove(value.data(), a->a_uio->uio_resid, a->a_uio);
	    },
	};
};

TEST_F(VnIo, ExtendedAttributesFromKernelBuffers)
{
	struct thread *td = curthread;
	struct vnode *av = test_vnode(VREG, &Attrs::ops);
	char in[] = "0123456789abcdef";
	EXPECT_EQ(vn_extattr_set(av, 0, 1, "md5", 16, in, td), 0);
	EXPECT_EQ(Attrs::value, std::string(in, 16));
	char out[32] = {};
	int len = sizeof(out);
	EXPECT_EQ(vn_extattr_get(av, 0, 1, "md5", &len, out, td), 0);
	EXPECT_EQ(len, 16);
	EXPECT_EQ(std::string(out, 16), std::string(in, 16));
	EXPECT_EQ(VOP_ISLOCKED(av, td), 0);
	// Removal: the delete operation, or a set without data where the file
	// system has none.
	for (bool has : {true, false}) {
		Attrs::has_delete = has;
		Attrs::deletes = Attrs::sets_without_data = 0;
		Attrs::value = "x";
		vn_lock(av, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(vn_extattr_rm(av, IOF_LOCKED, 1, "md5", td), 0);
		EXPECT_EQ(VOP_ISLOCKED(av, td), LK_EXCLUSIVE);
		VOP_UNLOCK(av, 0, td);
		EXPECT_EQ(Attrs::deletes, has ? 1 : 0);
		EXPECT_EQ(Attrs::sets_without_data, has ? 0 : 1);
		EXPECT_TRUE(Attrs::value.empty());
	}
	test_vnode_free(av);
}

// The system calls' workers over user buffers: byte counts in the first
// return word, size queries, a negative length refused before the file
// system is asked, and removal through a set without data.
struct UserAttrs {
	static inline std::string value;
	static inline int calls, sets_without_data;
	static int answer(struct uio *uio, size_t *size)
	{
		calls++;
		if (uio == nullptr) {
			*size = value.size();
			return 0;
		}
		int n = (int)value.size() < uio->uio_resid ? (int)value.size() : uio->uio_resid;
		return uiomove(value.data(), n, uio);
	}
	static inline struct vop_vector ops = {
	    .vop_default = &default_vnodeops,
	    .vop_reclaim = [](struct vop_reclaim_args *) { return 0; },
	    .vop_getextattr = [](struct vop_getextattr_args *a) {
		    EXPECT_EQ(VOP_ISLOCKED(a->a_vp, curthread), LK_EXCLUSIVE);
		    EXPECT_TRUE((a->a_uio == nullptr) != (a->a_size == nullptr));
		    return answer(a->a_uio, a->a_size);
	    },
	    .vop_listextattr = [](struct vop_listextattr_args *a) {
		    EXPECT_EQ(VOP_ISLOCKED(a->a_vp, curthread), LK_EXCLUSIVE);
		    EXPECT_TRUE((a->a_uio == nullptr) != (a->a_size == nullptr));
		    return answer(a->a_uio, a->a_size);
	    },
	    .vop_deleteextattr = [](struct vop_deleteextattr_args *) { return EOPNOTSUPP; },
	    .vop_setextattr = [](struct vop_setextattr_args *a) {
		    EXPECT_EQ(VOP_ISLOCKED(a->a_vp, curthread), LK_EXCLUSIVE);
		    calls++;
		    if (a->a_uio == nullptr) {
			    sets_without_data++;
			    value.clear();
			    return 0;
		    }
		    EXPECT_EQ(a->a_uio->uio_rw, UIO_WRITE);
		    EXPECT_EQ(a->a_uio->uio_offset, 0);
		    // Takes at most 4 bytes: the count is what moved.
		    size_t n = a->a_uio->uio_resid < 4 ? (size_t)a->a_uio->uio_resid : 4;
		    value.assign(n, '\0');
		    return uiomove(value.data(), (int)n, a->a_uio);
	    },
	};
};

TEST_F(VnIo, ExtendedAttributeWorkers)
{
	struct thread *td = curthread;
	struct vnode *av = test_vnode(VREG, &UserAttrs::ops);
	UserAttrs::calls = UserAttrs::sets_without_data = 0;
	char in[] = "abcdef";
	td->td_retval[0] = -1;
	EXPECT_EQ(extattr_set_vp(av, 1, "n", in, 6, td), 0);
	EXPECT_EQ(td->td_retval[0], 4);
	EXPECT_EQ(UserAttrs::value, "abcd");
	EXPECT_EQ(VOP_ISLOCKED(av, td), 0);
	// A negative length: refused, the file system not asked, unlocked.
	EXPECT_EQ(extattr_set_vp(av, 1, "n", in, (size_t)-1, td), EINVAL);
	EXPECT_EQ(UserAttrs::calls, 1);
	EXPECT_EQ(UserAttrs::value, "abcd");
	EXPECT_EQ(VOP_ISLOCKED(av, td), 0);
	EXPECT_EQ(extattr_get_vp(av, 1, "n", in, (size_t)-1, td), EINVAL);
	EXPECT_EQ(UserAttrs::calls, 1);
	EXPECT_EQ(VOP_ISLOCKED(av, td), 0);
	// Get and list: the size alone with no buffer, the bytes moved with one.
	for (bool list : {false, true}) {
		char out[8] = {};
		td->td_retval[0] = -1;
		EXPECT_EQ(list ? extattr_list_vp(av, 1, nullptr, 0, td)
			       : extattr_get_vp(av, 1, "n", nullptr, 0, td), 0);
		EXPECT_EQ(td->td_retval[0], 4);
		EXPECT_EQ(list ? extattr_list_vp(av, 1, out, 3, td)
			       : extattr_get_vp(av, 1, "n", out, 3, td), 0);
		EXPECT_EQ(td->td_retval[0], 3);
		EXPECT_EQ(std::string(out), "abc");
		EXPECT_EQ(VOP_ISLOCKED(av, td), 0);
	}
	// No delete operation: a set without data removes it.
	EXPECT_EQ(extattr_delete_vp(av, 1, "n", td), 0);
	EXPECT_EQ(UserAttrs::sets_without_data, 1);
	EXPECT_TRUE(UserAttrs::value.empty());
	EXPECT_EQ(VOP_ISLOCKED(av, td), 0);
	test_vnode_free(av);
}

// ---- Over the test file system ---------------------------------------------

constexpr int O_RDONLY_ = 0, O_WRONLY_ = 1, O_RDWR_ = 2, O_APPEND_ = 0x8, O_NOFOLLOW_ = 0x100,
	      O_CREAT_ = 0x200, O_TRUNC_ = 0x400, O_EXCL_ = 0x800;

struct VnFs : NameiFixture {
	testfs::node *f = nullptr, *d = nullptr, *l = nullptr;
	void SetUp() override
	{
		NameiFixture::SetUp();
		f = testfs::mkfile(A, A->root, "f");
		d = testfs::mkdir(A, A->root, "d");
		l = testfs::mklink(A, A->root, "l", "f");
		testfs::mklink(A, A->root, "dangling", "nothing");
		bcopy("hello world", f->data, 11);
		f->size = 11;
	}
	testfs::node *node(const char *path)
	{
		testfs::node *n;
		return resolve(path, NAMEI_LOOKUP, 0, &n) == 0 ? n : nullptr;
	}
};

TEST_F(VnFs, OpenCreates)
{
	struct {
		const char *path;
		int flags;        // file form
		int error;
		int flags_after;
		bool made;        // a new node
	} rows[] = {
	    {"/new", FWRITE | O_CREAT_, 0, FWRITE | O_CREAT_, true},
	    {"/new2", FWRITE | O_CREAT_ | O_TRUNC_, 0, FWRITE | O_CREAT_, true},
	    {"/f", FREAD | O_CREAT_, 0, FREAD, false},
	    {"/f", FWRITE | O_CREAT_ | O_EXCL_, EEXIST, 0, false},
	    // Not followed: the link itself exists.
	    {"/dangling", FWRITE | O_CREAT_ | O_EXCL_, EEXIST, 0, false},
	    {"/dangling", FWRITE | O_CREAT_ | O_NOFOLLOW_, EMLINK, 0, false},
	    {"/l", FREAD | O_NOFOLLOW_, EMLINK, 0, false},
	    {"/d", FWRITE | O_CREAT_, EISDIR, 0, false},
	    {"/none/x", FWRITE | O_CREAT_, ENOENT, 0, false},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.path << " " << std::hex << r.flags);
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, r.path, td);
		int flags = r.flags;
		uint32_t inos = A->next_ino;
		ASSERT_EQ(vn_open(&nd, &flags, 0640, -1), r.error);
		EXPECT_FALSE(mtx_owned(&Giant));
		EXPECT_EQ(A->next_ino != inos, r.made);
		if (r.error != 0) {
			EXPECT_EQ(nd.ni_vp, nullptr);
			continue;
		}
		EXPECT_EQ(flags, r.flags_after);
		struct vnode *vp = nd.ni_vp;
		auto *n = static_cast<testfs::node *>(vp->v_data);
		EXPECT_EQ(VOP_ISLOCKED(vp, td), LK_EXCLUSIVE);
		EXPECT_EQ(n->type, VREG);
		if (r.made) {
			EXPECT_EQ(n->mode, 0640);
		}
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		VOP_UNLOCK(vp, 0, td);
		EXPECT_EQ(vn_close(vp, flags, td->td_ucred, td), 0);
	}
	EXPECT_EQ(node("/new")->mode, 0640);
}

// What open hands the file system: an exclusive create says so in the
// attributes, an append asks for the append right; a size beyond the
// signed range has no status record.
int create_vaflags = -1, access_mode = -1;
struct vop_vector watching_ops = {
    .vop_default = &testfs::vnodeops,
    .vop_create =
	[](struct vop_create_args *a) {
		create_vaflags = a->a_vap->va_vaflags;
		return testfs::create(a);
	},
    .vop_access =
	[](struct vop_access_args *a) {
		access_mode = a->a_mode;
		return testfs::access(a);
	},
};

TEST_F(VnFs, OpenTellsTheFileSystemWhatItAsks)
{
	struct vop_vector *saved = rootA->v_op;
	rootA->v_op = &watching_ops;
	struct Row {
		const char *path;
		int flags;
		int vaflags;
	} rows[] = {
	    {"/x1", FWRITE | O_CREAT_ | O_EXCL_, 0x2},
	    {"/x2", FWRITE | O_CREAT_, 0},
	};
	for (const Row &r : rows) {
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, r.path, td);
		int flags = r.flags;
		create_vaflags = -1;
		ASSERT_EQ(vn_open(&nd, &flags, 0644, -1), 0) << r.path;
		EXPECT_EQ(create_vaflags, r.vaflags) << r.path;
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		VOP_UNLOCK(nd.ni_vp, 0, td);
		EXPECT_EQ(vn_close(nd.ni_vp, flags, td->td_ucred, td), 0);
	}
	rootA->v_op = saved;

	struct vnode *vp = vnode_of(A, f);  // the vnode open will find
	vp->v_op = &watching_ops;
	struct Acc {
		int flags;
		int mode;
	} accs[] = {
	    {FWRITE | O_APPEND_, VWRITE | VAPPEND},
	    {FREAD | O_APPEND_, VREAD | VAPPEND},
	    {FREAD | FWRITE, VREAD | VWRITE},
	    {FREAD | O_TRUNC_, VREAD | VWRITE},  // truncating is writing
	};
	for (const Acc &a : accs) {
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, "/f", td);
		int flags = a.flags;
		access_mode = -1;
		ASSERT_EQ(vn_open(&nd, &flags, 0, -1), 0);
		EXPECT_EQ(access_mode, a.mode) << std::hex << a.flags;
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		VOP_UNLOCK(nd.ni_vp, 0, td);
		EXPECT_EQ(vn_close(nd.ni_vp, flags, td->td_ucred, td), 0);
	}
	vp->v_op = &testfs::vnodeops;

	int64_t size = f->size;
	f->size = -1;
	StatBuf sb;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(vn_stat(vp, sb.sb(), td->td_ucred, NOCRED, td), EOVERFLOW);
	VOP_UNLOCK(vp, 0, td);
	f->size = size;
	vrele(vp);
}

// A create on a suspended mount waits for the suspension without holding
// the parent, the path buffer or Giant, and starts over once it ends; an
// interrupted wait gives up with everything released.
TEST_F(VnFs, CreateWaitsOutASuspension)
{
	struct mount *mp = A->mp;
	int saved_kflag = mp->mnt_kern_flag;
	mp->mnt_kern_flag &= ~MKF_MPSAFE;   // the file system needs Giant
	int root_refs = rootA->v_usecount;
	for (bool interrupted : {true, false}) {
		SCOPED_TRACE(interrupted ? "interrupted" : "resumed");
		const char *path = interrupted ? "/gone" : "/late";
		mp->mnt_kern_flag |= MKF_SUSPEND | MKF_SUSPEND2 | MKF_SUSPENDED;
		int error = -1, flags = FWRITE | O_CREAT_;
		bool giant_after = true;
		struct vnode *vp = nullptr;
		auto *opener = fake::spawn("opener", 100, [&] {
			curthread->td_proc->p_fd = &fd;
			curthread->td_ucred = td->td_ucred;
			struct nameidata nd;
			NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, path, curthread);
			error = vn_open(&nd, &flags, 0600, -1);
			giant_after = mtx_owned(&Giant);
			if (error == 0) {
				NDFREE(&nd, NDFREE_ONLY_PATHBUF);
				VOP_UNLOCK(nd.ni_vp, 0, curthread);
				vp = nd.ni_vp;
			}
			curthread->td_ucred = nullptr;
			curthread->td_proc->p_fd = nullptr;
		});
		ASSERT_EQ(fake::run(), 1);
		// Parked: the parent is neither locked nor held, Giant is free.
		EXPECT_EQ(VOP_ISLOCKED(rootA, td), 0);
		EXPECT_EQ(rootA->v_usecount, root_refs);
		ASSERT_TRUE(mtx_trylock(&Giant)) << "Giant kept over the wait";
		mtx_unlock(&Giant);
		if (interrupted) {
			mtx_lock_spin(&sched_lock);
			sleepq_abort(fake::td(opener), EINTR);
			mtx_unlock_spin(&sched_lock);
		} else
			vfs_write_resume(mp);
		EXPECT_EQ(fake::run(), 0);
		ASSERT_TRUE(fake::done(opener));
		EXPECT_FALSE(giant_after);
		EXPECT_EQ(node(path) != nullptr, !interrupted);
		if (interrupted) {
			EXPECT_EQ(error, EINTR);
			vfs_write_resume(mp);
		} else {
			ASSERT_EQ(error, 0);
			EXPECT_EQ(mp->mnt_writeopcount, 0);
			EXPECT_EQ(vn_close(vp, flags, td->td_ucred, td), 0);
		}
		EXPECT_EQ(VOP_ISLOCKED(rootA, td), 0);
		EXPECT_EQ(rootA->v_usecount, root_refs);
	}
	mp->mnt_kern_flag = saved_kflag;
}

// An open for a descriptor hands Giant on to its caller, saying so, only
// where the lookup took it; without a descriptor it is dropped.
TEST_F(VnFs, OpenHandsOnGiantOnlyWhereTaken)
{
	struct mount *mp = A->mp;
	int saved_kflag = mp->mnt_kern_flag;
	struct {
		bool mpsafe;
		int fdidx;
		int flags;
		bool giant;   // held and reported after the open
	} rows[] = {
	    {true, 0, FREAD, false},           {true, 0, FWRITE | O_CREAT_, false},
	    {false, 0, FREAD, true},           {false, 0, FWRITE | O_CREAT_, true},
	    {false, -1, FREAD, false},         {false, -1, FWRITE | O_CREAT_, false},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.mpsafe << " " << r.fdidx << " " << r.flags);
		if (r.mpsafe)
			mp->mnt_kern_flag |= MKF_MPSAFE;
		else
			mp->mnt_kern_flag &= ~MKF_MPSAFE;
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, "/f", td);
		int fl = r.flags;
		ASSERT_EQ(vn_open(&nd, &fl, 0600, r.fdidx), 0);
		EXPECT_EQ(mtx_owned(&Giant), r.giant);
		EXPECT_EQ((nd.ni_cnd.cn_flags & GIANTTAKEN) != 0, r.giant);
		if (mtx_owned(&Giant))
			mtx_unlock(&Giant);
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		VOP_UNLOCK(nd.ni_vp, 0, td);
		EXPECT_EQ(vn_close(nd.ni_vp, fl, td->td_ucred, td), 0);
	}
	mp->mnt_kern_flag = saved_kflag;
}

TEST_F(VnFs, OpenRefusesWritesToARunningProgram)
{
	struct vnode *vp = vnode_of(A, f);
	vp->v_vflag |= VV_TEXT;
	for (int flags : {FWRITE, FREAD | O_TRUNC_, FREAD}) {
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, "/f", td);
		int fl = flags;
		int error = vn_open(&nd, &fl, 0, -1);
		EXPECT_EQ(error, flags == FREAD ? 0 : ETXTBSY) << flags;
		if (error == 0) {
			VOP_UNLOCK(nd.ni_vp, 0, td);
			vn_close(nd.ni_vp, fl, td->td_ucred, td);
		}
	}
	vp->v_vflag &= ~VV_TEXT;
	vrele(vp);
}

TEST_F(VnFs, StatRecords)
{
	f->uid = 7;
	f->gid = 8;
	struct {
		testfs::node *n;
		int mntflags;
		int mode;
	} rows[] = {
	    {f, 0, 0x8000 | 0644},
	    {d, 0, 0x4000 | 0755},
	    {l, 0, 0xa000 | 0777},               // a link shows every permission
	    {l, MF_NOSYMFOLLOW, 0xa000},         // or none where links are not followed
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.mode);
		struct vnode *vp = vnode_of(A, r.n);
		A->mp->mnt_flag |= r.mntflags;
		StatBuf sb;
		memset(sb.b, 0xa5, sizeof(sb.b));
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(vn_stat(vp, sb.sb(), td->td_ucred, NOCRED, td), 0);
		VOP_UNLOCK(vp, 0, td);
		A->mp->mnt_flag &= ~r.mntflags;
		EXPECT_EQ(sb.mode(), r.mode);
		EXPECT_EQ(sb.ino(), r.n->ino);
		// The file system gives no id: the mount's.
		EXPECT_EQ(sb.dev(), (uint32_t)A->mp->mnt_stat.f_fsid.val[0]);
		EXPECT_EQ(sb.blksize(), 4096u);
		EXPECT_EQ(sb.size(), r.n->size);
		EXPECT_EQ(sb.nlink(), r.n->nlink);
		EXPECT_EQ(sb.uid(), r.n->uid);
		EXPECT_EQ(sb.gid(), r.n->gid);
		EXPECT_EQ(sb.spare(), 0u);   // the record was cleared
		vrele(vp);
	}
}

// Each node type reports its own file-type bits above the permissions
// (octal, as stat(2) users read them); a node of no known type has no
// status record. Opening a socket node is refused.
TEST_F(VnFs, StatTypeBitsAndSocketOpen)
{
	struct {
		const char *name;
		enum vtype type;
		u_short perm;
		int mntflags;
		int error;
		u_short mode;
	} rows[] = {
	    {"reg", VREG, 0640, 0, 0, 0100640},
	    {"dir", VDIR, 0640, 0, 0, 0040640},
	    {"blk", VBLK, 0640, 0, 0, 0060640},
	    {"chr", VCHR, 0640, 0, 0, 0020640},
	    {"lnk", VLNK, 0640, 0, 0, 0120777},
	    {"lnk2", VLNK, 0641, MF_NOSYMFOLLOW, 0, 0120000},
	    {"sock", VSOCK, 0640, 0, 0, 0140640},
	    {"fifo", VFIFO, 0640, 0, 0, 0010640},
	    {"bad", VBAD, 0640, 0, EBADF, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		testfs::node *n = testfs::add(A, A->root, r.name, r.type);
		n->mode = r.perm;
		struct vnode *vp = vnode_of(A, n);
		A->mp->mnt_flag |= r.mntflags;
		StatBuf sb;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(vn_stat(vp, sb.sb(), td->td_ucred, NOCRED, td), r.error);
		VOP_UNLOCK(vp, 0, td);
		A->mp->mnt_flag &= ~r.mntflags;
		if (r.error == 0)
			EXPECT_EQ(sb.mode(), r.mode);
		vrele(vp);
	}
	for (int flags : {FREAD, FWRITE, FREAD | O_CREAT_}) {
		SCOPED_TRACE(flags);
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, "/sock", td);
		int fl = flags;
		EXPECT_EQ(vn_open(&nd, &fl, 0, -1), EOPNOTSUPP);
		EXPECT_EQ(nd.ni_vp, nullptr);
		EXPECT_FALSE(mtx_owned(&Giant));
	}
}

// A vnode file over /f, as kern_open makes them.
struct file *vfile(struct thread *td, struct vnode *vp, u_int flags)
{
	using kfile = struct file;
	auto *fp = new kfile{};
	fp->f_type = DTYPE_VNODE;
	fp->f_ops = &vnops;
	fp->f_vnode = vp;
	fp->f_data = vp;
	fp->f_flag = flags;
	fp->f_cred = td->td_ucred;
	fp->f_seqcount = 1;
	return fp;
}

// A write's I/O flags come from the file and the mount; the status record
// reports blocks of 512 bytes and the generation to the super-user only;
// closing a file that holds a whole-file lock gives the lock back.
int write_ioflag = -1, advlock_op = -1, advlock_flags = -1;
struct vop_vector flagged_ops = {
    .vop_default = &testfs::vnodeops,
    .vop_getattr =
	[](struct vop_getattr_args *a) {
		int error = testfs::getattr(a);
		a->a_vap->va_bytes = 3 * 4096;
		a->a_vap->va_gen = 77;
		return error;
	},
    .vop_write =
	[](struct vop_write_args *a) {
		write_ioflag = a->a_ioflag;
		a->a_uio->uio_resid = 0;
		return 0;
	},
    .vop_advlock =
	[](struct vop_advlock_args *a) {
		advlock_op = a->a_op;
		advlock_flags = a->a_flags;
		return 0;
	},
};

TEST_F(VnFs, WriteFlagsStatusAndTheLockAtClose)
{
	struct vnode *vp = vnode_of(A, f);
	vp->v_op = &flagged_ops;
	struct Row {
		u_int fflags;
		int mntflags;
		int want;   // the low flag bits the file system sees
	} rows[] = {
	    {FWRITE, 0, IOF_UNIT},
	    {FWRITE | FAPPEND, 0, IOF_UNIT | IOF_APPEND},
	    {FWRITE | FNONBLOCK, 0, IOF_UNIT | IOF_NONBLOCK},
	    {FWRITE | FFSYNC, 0, IOF_UNIT | IOF_SYNC},
	    {FWRITE, MF_SYNC, IOF_UNIT | IOF_SYNC},
	    {FWRITE | FDIRECT, 0, IOF_UNIT | IOF_DIRECT},
	};
	for (const Row &r : rows) {
		struct file *fp = vfile(td, vp, r.fflags);
		A->mp->mnt_flag |= r.mntflags;
		char w[] = "x";
		struct iovec iov = {w, 1};
		struct uio uio{&iov, 1, 0, 1, UIO_SYSSPACE, UIO_WRITE, td};
		write_ioflag = -1;
		EXPECT_EQ(fo_write(fp, &uio, td->td_ucred, 0, td), 0);
		EXPECT_EQ(write_ioflag & 0xffff, r.want) << std::hex << r.fflags;
		A->mp->mnt_flag &= ~r.mntflags;
		delete fp;
	}

	StatBuf sb;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(vn_stat(vp, sb.sb(), td->td_ucred, NOCRED, td), 0);
	EXPECT_EQ(sb.at<int64_t>(56), 24);  // blocks of 512 bytes
	EXPECT_EQ(sb.at<uint32_t>(72), 77u);  // the generation
	struct ucred *saved = td->td_ucred;
	struct ucred *user = crget();
	user->cr_uid = user->cr_ruid = 1001;
	td->td_ucred = user;
	EXPECT_EQ(vn_stat(vp, sb.sb(), user, NOCRED, td), 0);
	EXPECT_EQ(sb.at<uint32_t>(72), 0u);  // hidden from others
	td->td_ucred = saved;
	crfree(user);
	VOP_UNLOCK(vp, 0, td);

	vref(vp);  // the file's own use, which the close gives back
	struct file *fp = vfile(td, vp, FREAD | FHASLOCK);
	advlock_op = advlock_flags = -1;
	EXPECT_EQ(fo_close(fp, td), 0);
	EXPECT_EQ(advlock_op, F_UNLCK);
	EXPECT_EQ(advlock_flags, F_FLOCK);
	delete fp;
	fp = vfile(td, vp, FREAD);
	vref(vp);
	advlock_op = -1;
	EXPECT_EQ(fo_close(fp, td), 0);
	EXPECT_EQ(advlock_op, -1);  // no lock held: nothing to give back
	delete fp;
	vp->v_op = &testfs::vnodeops;
	vrele(vp);
}

// Each attribute worker sets only its own fields on a blank record.
struct vattr seen_attr;
struct vop_vector setattr_ops = {
    .vop_default = &testfs::vnodeops,
    .vop_setattr =
	[](struct vop_setattr_args *a) {
		seen_attr = *a->a_vap;
		return 0;
	},
};

TEST_F(VnFs, AttributeWorkersSetOnlyTheirFields)
{
	struct vnode *vp = vnode_of(A, f);
	vp->v_op = &setattr_ops;
	const u_short unset16 = (u_short)VA_UNSET;
	ASSERT_EQ(setfmode(td, vp, 0170777), 0);
	EXPECT_EQ(seen_attr.va_mode, 0777);  // the type bits masked off
	EXPECT_EQ(seen_attr.va_uid, (uid_t)VA_UNSET);
	EXPECT_EQ(seen_attr.va_size, (int64_t)VA_UNSET);
	ASSERT_EQ(setfown(td, vp, (uid_t)-1, 5), 0);
	EXPECT_EQ(seen_attr.va_uid, (uid_t)VA_UNSET);
	EXPECT_EQ(seen_attr.va_gid, 5u);
	EXPECT_EQ(seen_attr.va_mode, unset16);
	ASSERT_EQ(setfflags(td, vp, 0x2), 0);
	EXPECT_EQ(seen_attr.va_flags, 0x2u);
	EXPECT_EQ(seen_attr.va_mode, unset16);
	struct timespec ts[2] = {{100, 5}, {200, 6}};
	ASSERT_EQ(setutimes(td, vp, ts, 2, 1), 0);
	EXPECT_EQ(seen_attr.va_atime.tv_sec, 100);
	EXPECT_EQ(seen_attr.va_mtime.tv_nsec, 6);
	EXPECT_TRUE(seen_attr.va_vaflags & VA_NULLTIMES);
	ASSERT_EQ(setutimes(td, vp, ts, 2, 0), 0);
	EXPECT_FALSE(seen_attr.va_vaflags & VA_NULLTIMES);
	vp->v_op = &testfs::vnodeops;
	vrele(vp);
}

// A write through a file waits out a suspension of its mount before it
// touches the file, and gives up with the signal's error when interrupted.
TEST_F(VnFs, FileWriteWaitsOutASuspension)
{
	struct vnode *vp = vnode_of(A, f);
	struct mount *mp = A->mp;
	for (bool interrupted : {true, false}) {
		SCOPED_TRACE(interrupted ? "interrupted" : "resumed");
		struct file *fp = vfile(td, vp, FWRITE);
		mp->mnt_kern_flag |= MKF_SUSPEND | MKF_SUSPEND2 | MKF_SUSPENDED;
		int error = -1;
		char w[] = "HELLO";
		auto *writer = fake::spawn("writer", 100, [&] {
			struct iovec iov = {w, 5};
			struct uio uio{&iov, 1, 0, 5, UIO_SYSSPACE, UIO_WRITE, curthread};
			error = fo_write(fp, &uio, td->td_ucred, 0, curthread);
		});
		ASSERT_EQ(fake::run(), 1);
		EXPECT_EQ(std::string(f->data, 5), "hello") << "written during the suspension";
		EXPECT_EQ(VOP_ISLOCKED(vp, td), 0);
		if (interrupted) {
			mtx_lock_spin(&sched_lock);
			sleepq_abort(fake::td(writer), EINTR);
			mtx_unlock_spin(&sched_lock);
		} else
			vfs_write_resume(mp);
		EXPECT_EQ(fake::run(), 0);
		ASSERT_TRUE(fake::done(writer));
		EXPECT_EQ(error, interrupted ? EINTR : 0);
		EXPECT_EQ(std::string(f->data, 5), interrupted ? "hello" : "HELLO");
		EXPECT_EQ(mp->mnt_writeopcount, 0);
		if (interrupted)
			vfs_write_resume(mp);
		delete fp;
	}
	vrele(vp);
}

TEST_F(VnFs, FileOperations)
{
	struct vnode *vp = vnode_of(A, f);
	struct file *fp = vfile(td, vp, FREAD | FWRITE);
	char buf[8];
	struct iovec iov = {buf, 5};
	struct uio uio{&iov, 1, 999, 5, UIO_SYSSPACE, UIO_READ, td};
	ASSERT_EQ(fo_read(fp, &uio, td->td_ucred, 0, td), 0);
	EXPECT_EQ(std::string(buf, 5), "hello");
	EXPECT_EQ(fp->f_offset, 5);     // read at and moved the file's offset
	EXPECT_EQ(fp->f_nextoff, 5);
	EXPECT_EQ(fp->f_seqcount, 2);   // 1 at open, and a sequential start
	int n = -1;
	EXPECT_EQ(fo_ioctl(fp, FIONREAD, &n, td->td_ucred, td), 0);
	EXPECT_EQ(n, 6);
	EXPECT_EQ(fo_ioctl(fp, FIONBIO, &n, td->td_ucred, td), 0);
	EXPECT_EQ(fo_ioctl(fp, 0x20006601, &n, td->td_ucred, td), ENOTTY);   // to the file system
	// An explicit offset leaves the file's alone, and is not sequential.
	iov = {buf, 5};
	uio = {&iov, 1, 6, 5, UIO_SYSSPACE, UIO_READ, td};
	ASSERT_EQ(fo_read(fp, &uio, td->td_ucred, 1, td), 0);
	EXPECT_EQ(std::string(buf, 5), "world");
	EXPECT_EQ(fp->f_offset, 5);
	EXPECT_EQ(fp->f_nextoff, 11);
	EXPECT_EQ(fp->f_seqcount, 1);
	char w[] = "HELLO";
	iov = {w, 5};
	uio = {&iov, 1, 0, 5, UIO_SYSSPACE, UIO_WRITE, td};
	fp->f_offset = 0;
	ASSERT_EQ(fo_write(fp, &uio, td->td_ucred, 0, td), 0);
	EXPECT_EQ(std::string(f->data, 11), "HELLO world");
	EXPECT_EQ(fp->f_offset, 5);
	StatBuf sb;
	EXPECT_EQ(fo_stat(fp, sb.sb(), td->td_ucred, td), 0);
	EXPECT_EQ(sb.size(), 11);
	EXPECT_EQ(VOP_ISLOCKED(vp, td), 0);
	// The close hands the file to badfileops and the vnode use back.
	vref(vp);
	vp->v_writecount = 1;
	EXPECT_EQ(fo_close(fp, td), 0);
	EXPECT_EQ(fp->f_ops, &badfileops);
	EXPECT_EQ(vp->v_writecount, 0);
	EXPECT_EQ(vrefcnt(vp), 1);
	vrele(vp);
	delete fp;
	// A vnode that is neither file nor directory takes no ioctl.
	struct vnode *lv = vnode_of(A, l);
	fp = vfile(td, lv, FREAD);
	EXPECT_EQ(fo_ioctl(fp, FIONREAD, &n, td->td_ucred, td), ENOTTY);
	delete fp;
	vrele(lv);
}

// ---- Special nodes, links, renames and removal -----------------------------

TEST_F(VnFs, SpecialNodesKeepTheirModeBitsLessTheMask)
{
	fd.fd_cmask = 022;
	struct {
		const char *path;
		int mode;
		bool fifo;      // mkfifo, else mknod
		int error;
		enum vtype type;
		int node_mode;
	} rows[] = {
	    {"/fifo", 01777, true, 0, VFIFO, 01755},     // the sticky bit stays
	    {"/cdev", 020000 | 01777, false, 0, VCHR, 01755},
	    {"/bdev", 060000 | 0666, false, 0, VBLK, 0644},
	    {"/mark", 0170000 | 0600, false, 0, VBAD, 0600},
	    {"/f", 01777, true, EEXIST, VNON, 0},
	    {"/f", 020000 | 0600, false, EEXIST, VNON, 0},
	    {"/reg", 0100000 | 0600, false, EINVAL, VNON, 0},  // after the lookup
	    {"/fifo2", 010000 | 0600, false, EINVAL, VNON, 0},
	    {"/none/x", 0600, true, ENOENT, VNON, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.path);
		int error = r.fifo ? kern_mkfifo(td, r.path, UIO_SYSSPACE, r.mode)
				   : kern_mknod(td, r.path, UIO_SYSSPACE, r.mode, 0x1234);
		EXPECT_EQ(error, r.error);
		EXPECT_FALSE(mtx_owned(&Giant));
		if (r.error != 0)
			continue;
		testfs::node *n = node(r.path);
		ASSERT_NE(n, nullptr);
		EXPECT_EQ(n->type, r.type);
		EXPECT_EQ(n->mode, r.node_mode);
	}
	EXPECT_EQ(node("/reg"), nullptr);
	// Anyone but the superuser: refused before the lookup.
	td->td_ucred->cr_uid = 1001;
	EXPECT_EQ(kern_mknod(td, "/f", UIO_SYSSPACE, 020000 | 0600, 0), EPERM);
	EXPECT_EQ(kern_mknod(td, "/u", UIO_SYSSPACE, 0100000 | 0600, 0), EPERM);
	EXPECT_EQ(kern_mkfifo(td, "/u", UIO_SYSSPACE, 0600), 0);   // no privilege needed
	td->td_ucred->cr_uid = 0;
}

TEST_F(VnFs, LinksAndTheirPolicy)
{
	f->uid = 5;
	f->gid = 5;
	ASSERT_EQ(kern_link(td, "/f", "/d/g", UIO_SYSSPACE), 0);
	EXPECT_EQ(node("/d/g"), f);
	EXPECT_EQ(f->nlink, 2);
	// Through a link to the file it names.
	ASSERT_EQ(kern_link(td, "/l", "/h", UIO_SYSSPACE), 0);
	EXPECT_EQ(node("/h"), f);
	struct {
		const char *from, *to;
		int error;
	} rows[] = {
	    {"/d", "/d2", EPERM},          // no hard links to directories
	    {"/f", "/l", EEXIST},
	    {"/f", "/d", EEXIST},
	    {"/none", "/x", ENOENT},
	    {"/f", "/none/x", ENOENT},
	};
	for (auto &r : rows) {
		EXPECT_EQ(kern_link(td, r.from, r.to, UIO_SYSSPACE), r.error) << r.from << " " << r.to;
		EXPECT_FALSE(mtx_owned(&Giant));
	}
	// The knobs hold the unprivileged to their own files.
	struct {
		int check_uid, check_gid;
		uid_t uid;
		gid_t group;
		int error;
	} policy[] = {
	    {0, 0, 1001, 1001, 0},
	    {1, 0, 1001, 1001, EPERM},
	    {1, 0, 5, 1001, 0},
	    {0, 1, 1001, 1001, EPERM},
	    {0, 1, 1001, 5, 0},
	    {1, 1, 0, 0, 0},               // the superuser
	};
	int n = 0;
	for (auto &p : policy) {
		SCOPED_TRACE(n);
		hardlink_check_uid = p.check_uid;
		hardlink_check_gid = p.check_gid;
		td->td_ucred->cr_uid = p.uid;
		td->td_ucred->cr_groups[0] = p.group;
		td->td_ucred->cr_ngroups = 1;
		char name[16];
		snprintf(name, sizeof(name), "/p%d", n++);
		EXPECT_EQ(kern_link(td, "/f", name, UIO_SYSSPACE), p.error);
		td->td_ucred->cr_uid = 0;
		td->td_ucred->cr_groups[0] = 0;
	}
	hardlink_check_uid = hardlink_check_gid = 0;
}

TEST_F(VnFs, SymbolicLinks)
{
	fd.fd_cmask = 027;
	ASSERT_EQ(kern_symlink(td, "d/target", "/s", UIO_SYSSPACE), 0);
	testfs::node *s = node("/s");
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->type, VLNK);
	EXPECT_EQ(s->mode, 0750);
	EXPECT_EQ(kern_symlink(td, "x", "/f", UIO_SYSSPACE), EEXIST);
	char buf[32] = {};
	struct {
		const char *path;
		int size;
		int error;
		int stored;
		const char *text;
	} rows[] = {
	    {"/s", 32, 0, 8, "d/target"},
	    {"/s", 3, 0, 3, "d/t"},      // cut to the buffer
	    {"/f", 32, EINVAL, 0, ""},   // not a link
	    {"/none", 32, ENOENT, -1, ""},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.path);
		memset(buf, 0, sizeof(buf));
		td->td_retval[0] = -1;
		EXPECT_EQ(kern_readlink(td, r.path, UIO_SYSSPACE, buf, UIO_SYSSPACE, r.size), r.error);
		EXPECT_EQ(td->td_retval[0], r.stored);
		EXPECT_STREQ(buf, r.text);
		EXPECT_FALSE(mtx_owned(&Giant));
	}
}

TEST_F(VnFs, Unlink)
{
	// A mount whose root is a file, on /mnt.
	testfs::node *mnt = testfs::mkdir(A, A->root, "mnt");
	testfs::fs *B = fresh();
	B->root->type = VREG;
	struct vnode *cv = vnode_of(A, mnt);
	testfs::mount_fs(B, cv, 0, "/mnt");
	vrele(cv);
	ASSERT_EQ(kern_unlink(td, "/f", UIO_SYSSPACE), 0);
	EXPECT_EQ(node("/f"), nullptr);
	EXPECT_EQ(f->nlink, 0);
	struct {
		const char *path;
		int error;
	} rows[] = {
	    {"/d", EPERM},        // directories go with rmdir
	    {"/f", ENOENT},
	    {"/d/..", EPERM},     // the lookup's EINVAL
	    {"/mnt", EBUSY},      // the root of a mounted file system
	};
	for (auto &r : rows) {
		EXPECT_EQ(kern_unlink(td, r.path, UIO_SYSSPACE), r.error) << r.path;
		EXPECT_FALSE(mtx_owned(&Giant));
	}
	// A link goes, not what it names.
	EXPECT_EQ(kern_unlink(td, "/l", UIO_SYSSPACE), 0);
	EXPECT_EQ(node("/l"), nullptr);
}

TEST_F(VnFs, Rename)
{
	testfs::node *e = testfs::mkdir(A, d, "e");
	testfs::node *g = testfs::mkfile(A, A->root, "g");
	ASSERT_EQ(kern_link(td, "/f", "/f2", UIO_SYSSPACE), 0);
	struct {
		const char *from, *to;
		int error;
	} rows[] = {
	    {"/f", "/f2", 0},           // two names of one file: nothing changes
	    {"/d", "/f", ENOTDIR},
	    {"/f", "/d", EISDIR},
	    {"/d", "/d/x", EINVAL},     // into itself
	    {"/d", "/d/", 0},           // the same directory
	    {"/none", "/x", ENOENT},
	    {"/f", "/none/x", ENOENT},
	    {".", "/x", EINVAL},        // the lookup refuses these names
	    {"/d/..", "/x", EINVAL},
	    {"/f", ".", EISDIR},
	};
	for (auto &r : rows) {
		EXPECT_EQ(kern_rename(td, r.from, r.to, UIO_SYSSPACE), r.error)
		    << r.from << " " << r.to;
		EXPECT_FALSE(mtx_owned(&Giant));
	}
	EXPECT_EQ(node("/f"), f);
	EXPECT_EQ(node("/f2"), f);
	// Onto a new name, over an existing file, and a directory with a
	// trailing slash.
	ASSERT_EQ(kern_rename(td, "/f2", "/d/moved", UIO_SYSSPACE), 0);
	EXPECT_EQ(node("/f2"), nullptr);
	EXPECT_EQ(node("/d/moved"), f);
	ASSERT_EQ(kern_rename(td, "/g", "/f", UIO_SYSSPACE), 0);
	EXPECT_EQ(node("/f"), g);
	EXPECT_EQ(f->nlink, 1);
	ASSERT_EQ(kern_rename(td, "/d/e", "/e2/", UIO_SYSSPACE), 0);
	EXPECT_EQ(node("/e2"), e);
	EXPECT_EQ(node("/e2/.."), A->root);
}

TEST_F(VnFs, UndeleteNeedsAWhiteout)
{
	// The test file system keeps no whiteouts: a name that exists is
	// EEXIST, a missing one the file system's ENOENT.
	struct {
		const char *path;
		int error;
	} rows[] = {{"/f", EEXIST}, {"/d", EEXIST}, {"/none", ENOENT}};
	for (auto &r : rows) {
		EXPECT_EQ(undelete(td, &r.path), r.error) << r.path;
		EXPECT_FALSE(mtx_owned(&Giant));
	}
	EXPECT_EQ(node("/f"), f);
}

} // namespace

// ---- The open calls, with a descriptor table -------------------------------

#include "sys/resourcevar.h"

extern "C" struct filedesc *fdinit(struct filedesc *fdp);
extern "C" void fdfree(struct thread *td);

namespace {

struct VnCalls : VnFs {
	struct proc *p = nullptr;
	int saved_maxfiles = 0, saved_perproc = 0;
	struct proc *saved_leader = nullptr;
	void SetUp() override
	{
		VnFs::SetUp();
		static bool files_ready;
		if (!files_ready) {
			filelistinit(nullptr);
			files_ready = true;
		}
		saved_maxfiles = maxfiles;
		saved_perproc = maxfilesperproc;
		maxfiles = 4000;
		maxfilesperproc = 3000;
		p = td->td_proc;
		saved_leader = p->p_leader;
		p->p_leader = p;
		p->p_limit = lim_alloc();
		for (auto &l : p->p_limit->pl_rlimit)
			l = {RLIM_INFINITY, RLIM_INFINITY};
		p->p_fd = fdinit(&fd);   // the fixture's directories, referenced again
		p->p_fd->fd_cmask = 022;
	}
	void TearDown() override
	{
		fdfree(td);
		p->p_fd = &fd;
		p->p_leader = saved_leader;
		lim_free(p->p_limit);
		p->p_limit = nullptr;
		maxfiles = saved_maxfiles;
		maxfilesperproc = saved_perproc;
		VnFs::TearDown();
	}
	struct file *file(int n) { return p->p_fd->fd_ofiles[n]; }
	int closefd(int n)
	{
		struct { int fd; } a = {n};
		return ::k_close(td, &a);
	}
};

TEST_F(VnCalls, OpenMasksAndFileFlags)
{
	struct {
		const char *path;
		int flags;
		int mode;
		int error;
		u_int fflags;       // the file's
		int node_mode;      // of a created node
	} rows[] = {
	    {"/a", O_WRONLY_ | O_CREAT_, 01777, 0, FWRITE, 0755},   // never the sticky bit
	    {"/b", O_RDWR_ | O_CREAT_ | O_EXCL_ | O_APPEND_ | 0x10000, 06644, 0,
	     FREAD | FWRITE | FAPPEND | FDIRECT, 06644},
	    {"/f", O_RDONLY_ | O_NOFOLLOW_ | 0x80 | 0x4, 0, 0, FREAD | FFSYNC | FNONBLOCK, -1},
	    {"/f", 3, 0, EINVAL, 0, -1},
	    {"/f", O_WRONLY_ | O_CREAT_ | O_EXCL_, 0, EEXIST, 0, -1},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.path);
		int files = openfiles;
		ASSERT_EQ(kern_open(td, r.path, UIO_SYSSPACE, r.flags, r.mode), r.error);
		EXPECT_FALSE(mtx_owned(&Giant));
		if (r.error != 0) {
			EXPECT_EQ(openfiles, files);   // nothing left behind
			continue;
		}
		int n = (int)td->td_retval[0];
		struct file *fp = file(n);
		ASSERT_NE(fp, nullptr);
		EXPECT_EQ(fp->f_flag, r.fflags);
		EXPECT_EQ(fp->f_ops, &vnops);
		EXPECT_EQ(fp->f_type, DTYPE_VNODE);
		if (r.node_mode >= 0) {
			EXPECT_EQ(node(r.path)->mode, r.node_mode);
		}
		// getvnode finds it; other numbers are refused.
		struct file *got = nullptr;
		EXPECT_EQ(getvnode(p->p_fd, n, &got), 0);
		EXPECT_EQ(got, fp);
		fdrop(got, td);
		EXPECT_EQ(getvnode(p->p_fd, n + 1, &got), EBADF);
		EXPECT_EQ(getvnode(p->p_fd, -1, &got), EBADF);
		EXPECT_EQ(getvnode(nullptr, n, &got), EBADF);
		EXPECT_EQ(closefd(n), 0);
	}
}

TEST_F(VnCalls, CreatTruncatesAndOpenReportsGiant)
{
	// creat: write-only, created or truncated.
	const char *path = "/f";
	struct { const char *path; int mode; } ca = {path, 0600};
	ASSERT_EQ(ocreat(td, &ca), 0);
	EXPECT_EQ(f->size, 0);
	EXPECT_EQ(file((int)td->td_retval[0])->f_flag, FWRITE);
	EXPECT_EQ(closefd((int)td->td_retval[0]), 0);
	// An open that comes back with Giant held says so, with its own copy
	// of the name; the result is unchanged.
	char name[] = "/f";
	struct { const char *path; int flags; int mode; } oa = {name, 3, 0};
	fake::console.clear();
	mtx_lock(&Giant);
	EXPECT_EQ(k_open(td, &oa), EINVAL);
	mtx_unlock(&Giant);
	EXPECT_EQ(fake::console, "open: /f: 22\n");
	fake::console.clear();
	EXPECT_EQ(k_open(td, &oa), EINVAL);
	EXPECT_EQ(fake::console, "");
}

} // namespace
