// The gzip writer over a vnode that keeps the file in memory: what lands
// in the file must pass gzip -t and come back through zcat, the header and
// trailer are exact, the mode letters choose what deflate does, output
// goes out in 16 KB pieces under Giant, and write failures are reported,
// never papered over.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "zlib_ref.h"

#include "sys/errno.h"
#include "sys/gzio.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

// A file in memory behind a vnode, with writes that can be made to fail.
struct Sink {
	struct Write {
		off_t off;
		size_t len;
		bool giant;
		struct ucred *cred;
	};
	std::string file;
	std::vector<Write> writes;
	int fail_at = -1;         // index of the write call that fails
	size_t fail_keep = 0;     // bytes that call still writes
	int fail_error = EIO;     // 0: a short write that reports success
	bool fail_trailer = false; // fail the 4-byte trailer writes

	struct vop_vector ops{.vop_default = &default_vnodeops,
			      .vop_write = [](struct vop_write_args *a) {
		return write(a->a_vp, a->a_uio, a->a_ioflag, a->a_cred);
	}};
	struct mount mnt{};
	struct vnode vn{};

	// vn_rdwr locks the vnode and registers the write on its mount
	// (made once the fake kernel is set up); the vnode points into the
	// record itself.
	Sink() = default;
	void init()
	{
		vn.v_op = &ops;
		vn.v_data = this;
		vn.v_mount = &mnt;
		mtx_init(&mnt.mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
		vn.v_vnlock = &vn.v_lock;
		mtx_init(&vn.v_interlock, "vnode interlock", nullptr, MTX_DEF);
		lockinit(vn.v_vnlock, 80, "sink", 0, LK_NOSHARE);
	}
	void fini()
	{
		lockdestroy(vn.v_vnlock);
		mtx_destroy(&vn.v_interlock);
		mtx_destroy(&mnt.mnt_mtx);
	}
	Sink(const Sink &) = delete;
	void reset()
	{
		file.clear();
		writes.clear();
		fail_at = -1;
		fail_keep = 0;
		fail_error = EIO;
		fail_trailer = false;
		mnt.mnt_kern_flag = 0;
	}

	static int write(struct vnode *vp, struct uio *uio, int, struct ucred *cred)
	{
		Sink *s = (Sink *)vp->v_data;
		size_t len = uio->uio_resid, n = len;
		off_t off = uio->uio_offset;
		int error = 0;
		bool failing = (int)s->writes.size() == s->fail_at ||
			       (s->fail_trailer && len == 4);
		s->writes.push_back({off, len, mtx_owned(&Giant) != 0, cred});
		if (failing) {
			n = std::min(s->fail_keep, len);
			error = s->fail_error;
		}
		if (s->file.size() < (size_t)off + n)
			s->file.resize(off + n);
		uiomove(&s->file[off], (int)n, uio);
		return error;
	}
};

std::string text(size_t n, unsigned seed = 1)
{
	static const char *w[] = {"interface ", "ge-1/2/3 ", "unit 0 ", "family inet ",
				  "address 10.1.2.3/24 ", "\n"};
	std::mt19937 rng(seed);
	std::string s;
	while (s.size() < n)
		s += w[rng() % 6];
	s.resize(n);
	return s;
}

std::string noise(size_t n, unsigned seed)
{
	std::mt19937 rng(seed);
	std::string s(n, '\0');
	for (auto &c : s)
		c = (char)rng();
	return s;
}

uint32_t le32(const std::string &s, size_t at)
{
	return (uint32_t)(u_char)s[at] | (uint32_t)(u_char)s[at + 1] << 8 |
	       (uint32_t)(u_char)s[at + 2] << 16 | (uint32_t)(u_char)s[at + 3] << 24;
}

// What the outside tools make of the file: gzip -t's verdict and zcat's
// output.
struct ToolView {
	bool test_ok;
	std::string zcat;
};

ToolView outside_tools(const std::string &file)
{
	char path[] = "/tmp/gzio_test_XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(::write(fd, file.data(), file.size()), (ssize_t)file.size());
	close(fd);
	ToolView v;
	std::string cmd = std::string("gzip -t ") + path + " 2>/dev/null";
	v.test_ok = std::system(cmd.c_str()) == 0;
	cmd = std::string("zcat ") + path + " 2>/dev/null";
	FILE *p = popen(cmd.c_str(), "r");
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		v.zcat.append(buf, n);
	pclose(p);
	unlink(path);
	return v;
}

class GzioTest : public ::testing::Test {
protected:
	int saved_mpsafe_vfs = 1;
	struct ksegrp kg{};
	void SetUp() override
	{
		fake::locks_reset();
		mtx_unlock(&Giant);  // callers need not hold it
		fake::reset();       // count only the writer's allocations
		saved_mpsafe_vfs = mpsafe_vfs;
		mpsafe_vfs = 0;
		sink.init();
		// Writes across a 64 KB boundary yield between their pieces.
		if (curthread->td_ksegrp == nullptr)
			curthread->td_ksegrp = &kg;
	}
	void TearDown() override
	{
		sink.fini();
		if (curthread->td_ksegrp == &kg)
			curthread->td_ksegrp = nullptr;
		mpsafe_vfs = saved_mpsafe_vfs;
		EXPECT_EQ(fake::malloc_calls, fake::free_calls)
		    << "leaked memory";
	}
	// Writes data in pieces of piece bytes and closes: gzclose's result.
	int write_all(const std::string &data, size_t piece, const char *mode = "w")
	{
		gzFile gz = gz_open("/var/crash/vmcore.0.gz", mode, &sink.vn);
		if (gz == nullptr)
			return -100;
		for (size_t off = 0; off < data.size(); off += piece) {
			unsigned n = (unsigned)std::min(piece, data.size() - off);
			EXPECT_EQ(gzwrite(gz, data.data() + off, n), (int)n);
		}
		return gzclose(gz);
	}
	Sink sink;
};

const char header[10] = {0x1f, (char)0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

TEST_F(GzioTest, FilesPassGzipAndComeBackThroughZcat)
{
	const struct {
		const char *name;
		std::string data;
		size_t piece;
	} cases[] = {
	    {"check string", "123456789", 9},
	    {"text in small pieces", text(50000), 1000},
	    {"noise in one piece", noise(100000, 5), 100000},
	    {"noise in odd pieces", noise(70001, 6), 4099},
	    {"text a byte at a time", text(700, 12), 1},
	};
	// Warnings reach the console too while the log is closed.
	int saved_level = configured_log_level;
	configured_log_level = LOG_DEBUG;
	for (const auto &c : cases) {
		sink.reset();
		fake::console.clear();
		EXPECT_EQ(write_all(c.data, c.piece), 0) << c.name;
		// A stream written and closed in order has nothing to warn of.
		EXPECT_EQ(fake::console, "") << c.name;
		const std::string &f = sink.file;
		ASSERT_GE(f.size(), 18u);
		EXPECT_EQ(f.substr(0, 10), std::string(header, 10)) << c.name;
		EXPECT_EQ(le32(f, f.size() - 8), zref::crc32(c.data)) << c.name;
		EXPECT_EQ(le32(f, f.size() - 4), (uint32_t)c.data.size()) << c.name;
		zref::result raw = zref::inflate_raw(f.substr(10, f.size() - 18));
		EXPECT_TRUE(raw.ok && raw.out == c.data) << c.name;
		ToolView v = outside_tools(f);
		EXPECT_TRUE(v.test_ok) << c.name;
		EXPECT_TRUE(v.zcat == c.data) << c.name;
	}
	configured_log_level = saved_level;
	// The trailer's CRC of the check string is the CRC-32 check value.
	sink.reset();
	write_all("123456789", 9);
	EXPECT_EQ(le32(sink.file, sink.file.size() - 8), 0xcbf43926U);
}

TEST_F(GzioTest, EmptyFileIsHeaderEndBlockAndZeroTrailer)
{
	EXPECT_EQ(write_all("", 1), 0);
	const std::string &f = sink.file;
	EXPECT_EQ(f.substr(0, 10), std::string(header, 10));
	ASSERT_GT(f.size(), 18u);
	EXPECT_EQ(f.substr(f.size() - 8), std::string(8, '\0'));
	EXPECT_TRUE(zref::inflate_raw(f.substr(10, f.size() - 18)).ok);
	ToolView v = outside_tools(f);
	EXPECT_TRUE(v.test_ok);
	EXPECT_EQ(v.zcat, "");
}

// The mode letters: the deflate data must be exactly what zlib makes with
// the level and strategy they select (stored blocks are cut where the
// output buffer ends, so level 0 is only checked to store).
TEST_F(GzioTest, ModeLettersChooseLevelAndStrategy)
{
	std::string data = text(40000, 3) + noise(3000, 4) + text(20000, 5);
	// Reading stops once 80 characters other than digits, "f" and "h"
	// have been seen (the "w" among them): a digit after 79 of them
	// counts, one after 80 does not.
	const std::string b78(78, 'b'), b79(79, 'b');
	const struct {
		std::string mode;
		int level, strategy;
	} cases[] = {
	    {"w" + b78 + "1", 1, zref::default_strategy},
	    {"w" + b79 + "1", 6, zref::default_strategy},
	    {"w" + b78 + "hf2", 2, zref::filtered},
	    {"w", 6, zref::default_strategy},
	    {"wb9", 9, zref::default_strategy},
	    {"w1", 1, zref::default_strategy},
	    {"a0", 0, zref::default_strategy},
	    {"9w3", 3, zref::default_strategy},
	    {"wh", 6, zref::huffman_only},
	    {"w4f", 4, zref::filtered},
	    {"rw", 6, zref::default_strategy},
	    {"wfh", 6, zref::huffman_only},
	};
	for (const auto &c : cases) {
		sink.reset();
		ASSERT_EQ(write_all(data, data.size(), c.mode.c_str()), 0) << c.mode;
		std::string body = sink.file.substr(10, sink.file.size() - 18);
		if (c.level == 0) {
			EXPECT_GT(body.size(), data.size()) << c.mode;
			EXPECT_TRUE(zref::inflate_raw(body).out == data) << c.mode;
		} else {
			EXPECT_TRUE(body == zref::deflate_raw(data, c.level, c.strategy))
			    << c.mode;
		}
	}
}

TEST_F(GzioTest, OpenRefusesModesOtherThanWrite)
{
	for (const char *mode : {"r", "rb", "wr", "", "b9"}) {
		fake::console.clear();
		EXPECT_EQ(gz_open("f", mode, &sink.vn), nullptr) << mode;
		std::string want = "gz_open: mode is not w (";
		EXPECT_EQ(fake::console.substr(0, want.size()), want) << mode;
	}
	// No mode letter at all: the character printed is a NUL, which the
	// console drops.
	EXPECT_EQ(fake::console, "gz_open: mode is not w ()\n");
	EXPECT_EQ(gz_open(nullptr, "w", &sink.vn), nullptr);
	EXPECT_EQ(gz_open("f", nullptr, &sink.vn), nullptr);
	EXPECT_TRUE(sink.writes.empty());
}

TEST_F(GzioTest, NullStreamsAreStreamErrors)
{
	EXPECT_EQ(gzwrite(nullptr, "x", 1), -2);
	EXPECT_EQ(gzflush(nullptr, GZ_SYNC_FLUSH), -2);
	EXPECT_EQ(gzclose(nullptr), -2);
	gzFile gz = gz_open("f", "w", &sink.vn);
	ASSERT_NE(gz, nullptr);
	EXPECT_EQ(gzwrite(gz, nullptr, 5), -2);
	EXPECT_EQ(gzwrite(gz, nullptr, 1), -2);
	EXPECT_EQ(gzwrite(gz, nullptr, 0), 0);
	EXPECT_EQ(gzflush(gz, 9), -2);
	EXPECT_EQ(gzclose(gz), 0);
}

// Output leaves in whole 16 KB buffers at increasing offsets, under Giant
// unless the file system is marked safe without it; the flush writes the
// last partial buffer.
TEST_F(GzioTest, BuffersGoOutWholeAndInOrder)
{
	for (bool mpsafe : {false, true}) {
		sink.reset();
		mpsafe_vfs = mpsafe;
		sink.mnt.mnt_kern_flag = MNTK_MPSAFE;
		std::string data = noise(120000, 8);
		gzFile gz = gz_open("f", "w", &sink.vn);
		ASSERT_NE(gz, nullptr);
		ASSERT_EQ(sink.writes.size(), 1u);  // the header
		EXPECT_EQ(gzwrite(gz, data.data(), 0), 0);
		EXPECT_EQ(sink.writes.size(), 1u);
		EXPECT_EQ(gzwrite(gz, data.data(), data.size()), (int)data.size());
		EXPECT_EQ(gzclose(gz), 0);
		// A buffer across a 64 KB boundary reaches the file system in
		// two pieces split there: put them together again.
		std::vector<Sink::Write> w;
		for (const auto &x : sink.writes) {
			if (w.size() > 1 && x.off % 65536 == 0 &&
			    w.back().off + (off_t)w.back().len == x.off &&
			    w.back().len + x.len == 16384) {
				w.back().len += x.len;
				continue;
			}
			w.push_back(x);
		}
		ASSERT_GE(w.size(), 10u);
		off_t off = 10;
		for (size_t i = 1; i + 2 < w.size(); i++) {
			EXPECT_EQ(w[i].off, off) << i;
			if (i + 3 < w.size()) {
				EXPECT_EQ(w[i].len, 16384u) << i;
			} else {
				EXPECT_LE(w[i].len, 16384u);
			}
			EXPECT_EQ(w[i].giant, !mpsafe) << i;
			off += w[i].len;
		}
		EXPECT_EQ(w[w.size() - 2].off, off);
		EXPECT_EQ(w[w.size() - 2].len, 4u);
		EXPECT_EQ(w.back().len, 4u);
		EXPECT_TRUE(outside_tools(sink.file).zcat == data);
	}
}

// The file is written as the caller: the header, every buffer and the
// trailer carry the calling thread's credentials (what the file system
// checks and charges the blocks to).
TEST_F(GzioTest, WritesCarryTheCallersCredentials)
{
	struct ucred cred{};
	cred.cr_ref = 1;
	struct ucred *saved = curthread->td_ucred;
	curthread->td_ucred = &cred;
	std::string data = noise(40000, 11);
	EXPECT_EQ(write_all(data, data.size()), 0);
	curthread->td_ucred = saved;
	ASSERT_GE(sink.writes.size(), 5u);  // header, buffers, the rest, trailer
	for (size_t i = 0; i < sink.writes.size(); i++)
		EXPECT_EQ(sink.writes[i].cred, &cred) << "write " << i;
}

// The flush's last piece may be a single byte; it is written like any
// other. The input length is found so that the deflate data end one byte
// past a whole number of buffers (less the header's 10 bytes: the writer's
// buffers hold deflate data only).
TEST_F(GzioTest, AOneBytePieceAtTheEndIsWritten)
{
	// Noise is stored: the deflate data are the input and a few bytes of
	// block headers, so the length sought lies near 2 x 16384 + 1 less
	// that overhead.
	auto deflated = [](size_t n) {
		return zref::deflate_raw(noise(n, 13), 6, zref::default_strategy).size();
	};
	size_t guess = 2 * 16384 + 1 - (deflated(30000) - 30000);
	std::string data;
	for (size_t n = guess - 64; n < guess + 64 && data.empty(); n++)
		if (deflated(n) % 16384 == 1)
			data = noise(n, 13);
	ASSERT_FALSE(data.empty());
	EXPECT_EQ(write_all(data, data.size()), 0);
	ASSERT_GE(sink.writes.size(), 4u);
	EXPECT_EQ(sink.writes[sink.writes.size() - 3].len, 1u);
	ToolView v = outside_tools(sink.file);
	EXPECT_TRUE(v.test_ok);
	EXPECT_TRUE(v.zcat == data);
}

// A sync flush makes everything written so far decodable; the file stays
// one valid stream.
TEST_F(GzioTest, FlushPointsKeepTheStreamValid)
{
	std::string a = text(30000, 9), b = text(5000, 10);
	gzFile gz = gz_open("f", "w9", &sink.vn);
	ASSERT_NE(gz, nullptr);
	EXPECT_EQ(gzwrite(gz, a.data(), a.size()), (int)a.size());
	EXPECT_EQ(gzflush(gz, GZ_SYNC_FLUSH), 0);
	zref::result part = zref::inflate_raw(sink.file.substr(10));
	EXPECT_FALSE(part.ok);
	EXPECT_TRUE(part.out == a);
	EXPECT_EQ(gzflush(gz, GZ_SYNC_FLUSH), 0);  // nothing new: still fine
	EXPECT_EQ(gzwrite(gz, b.data(), b.size()), (int)b.size());
	EXPECT_EQ(gzflush(gz, GZ_FULL_FLUSH), 0);
	EXPECT_EQ(gzflush(gz, GZ_PACKET_FLUSH), 0);
	EXPECT_EQ(gzclose(gz), 0);
	ToolView v = outside_tools(sink.file);
	EXPECT_TRUE(v.test_ok);
	EXPECT_TRUE(v.zcat == a + b);

	// Finishing early, then closing, gives the same complete file.
	sink.reset();
	gz = gz_open("f", "w", &sink.vn);
	gzwrite(gz, a.data(), a.size());
	EXPECT_EQ(gzflush(gz, GZ_FINISH), 0);
	zref::result done = zref::inflate_raw(sink.file.substr(10));
	EXPECT_TRUE(done.ok) << "finish must end the deflate stream";
	EXPECT_TRUE(done.out == a);
	EXPECT_EQ(gzclose(gz), 0);
	v = outside_tools(sink.file);
	EXPECT_TRUE(v.test_ok);
	EXPECT_TRUE(v.zcat == a);

	// A flush that deflate can do nothing for is deflate's buffer error,
	// unless nothing was waiting in the output buffer either. Huffman
	// codes of 16 letters: deflate's first block (about 8 KB) is in the
	// buffer when the write returns, the rest of the input still in
	// deflate.
	sink.reset();
	std::string c = noise(20000, 14);
	for (auto &ch : c)
		ch = (char)('a' + (ch & 15));
	gz = gz_open("f", "wh", &sink.vn);
	EXPECT_EQ(gzwrite(gz, c.data(), c.size()), (int)c.size());
	EXPECT_EQ(gzflush(gz, GZ_NO_FLUSH), -5);  // the pending output went out
	EXPECT_EQ(gzflush(gz, GZ_NO_FLUSH), 0);
	EXPECT_EQ(gzclose(gz), 0);
	v = outside_tools(sink.file);
	EXPECT_TRUE(v.test_ok);
	EXPECT_TRUE(v.zcat == c);
}

// A failed or short buffer write: the call consumes less than it was
// given, nothing more reaches the file, and gzclose reports the failure
// without writing a trailer.
TEST_F(GzioTest, BufferWriteFailuresStickAndAreReported)
{
	const struct {
		const char *name;
		int fail_at;
		size_t keep;
		int error;
	} cases[] = {
	    {"error at once", 1, 0, EIO},
	    {"error after some bytes", 2, 5000, EIO},
	    {"short write", 2, 5000, 0},
	    {"error in the flush", 100, 100, ENOSPC},
	};
	std::string data = noise(100000, 11);
	for (const auto &c : cases) {
		sink.reset();
		sink.fail_at = c.fail_at;
		sink.fail_keep = c.keep;
		sink.fail_error = c.error;
		fake::console.clear();
		gzFile gz = gz_open("f", "w", &sink.vn);
		ASSERT_NE(gz, nullptr);
		int first = gzwrite(gz, data.data(), data.size());
		size_t writes = sink.writes.size();
		if (c.fail_at < (int)writes + 1 && c.fail_at < 100) {
			EXPECT_LT(first, (int)data.size()) << c.name;
			EXPECT_EQ(gzwrite(gz, data.data(), 1000), 0) << c.name;
		} else {
			EXPECT_EQ(first, (int)data.size()) << c.name;
			sink.fail_at = (int)writes;  // the flush's first write
		}
		EXPECT_EQ(gzclose(gz), -1) << c.name;
		EXPECT_EQ(sink.writes.size(), (size_t)sink.fail_at + 1)
		    << c.name << ": written after the failure";
		EXPECT_NE(fake::console.find("gzclose: do_flush failed (err -1)"),
			  std::string::npos) << c.name;
		EXPECT_FALSE(outside_tools(sink.file).test_ok) << c.name;
	}
}

TEST_F(GzioTest, TrailerWriteFailureIsReported)
{
	sink.fail_trailer = true;
	EXPECT_EQ(write_all(text(1000), 1000), -1);
	EXPECT_EQ(sink.writes.back().len, 4u);
	EXPECT_FALSE(outside_tools(sink.file).test_ok);
}

TEST_F(GzioTest, HeaderWriteFailureFailsTheOpen)
{
	for (int error : {EIO, 0}) {
		sink.reset();
		sink.fail_at = 0;
		sink.fail_keep = 3;
		sink.fail_error = error;
		EXPECT_EQ(gz_open("f", "w", &sink.vn), nullptr) << error;
		EXPECT_EQ(sink.writes.size(), 1u);
	}
}

// Every allocation of gz_open in turn fails: no stream and nothing kept.
TEST_F(GzioTest, OpenSurvivesEachAllocationFailing)
{
	fake::reset();
	gzFile gz = gz_open("f", "w", &sink.vn);
	ASSERT_NE(gz, nullptr);
	int needed = fake::malloc_calls;
	gzclose(gz);
	for (int budget = 0; budget < needed; budget++) {
		fake::reset();
		sink.reset();
		fake::malloc_budget = budget;
		EXPECT_EQ(gz_open("f", "w", &sink.vn), nullptr) << budget;
		EXPECT_EQ(fake::free_calls, budget) << budget;
		EXPECT_TRUE(sink.writes.empty());
	}
	fake::reset();
}

} // namespace
