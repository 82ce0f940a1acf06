// sendfile of files on the root image over a local stream socket: the
// receiver gets exactly the file's bytes (as read(2) gives them) after
// the header and before the trailer, for offsets 0, 100 and the end, a
// count of 0, and both forms' header and trailer counts; no disk reads
// with SF_NODISKIO, EAGAIN on a full non-blocking socket, and the
// argument errors.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crc32.h"
#include "digests.h"
#include "t.h"

#define ODD "/data/odd"
#define BIG "/data/big"
#define COLD "/data/sfcold" // read by nobody but the no-disk-I/O case

static char file[ODD_SIZE];
static char got[BIG_SIZE + 256];

static void load_odd(void)
{
	int fd = open(ODD, O_RDONLY);
	T_REQUIRE(fd >= 0);
	T_REQUIRE(pread(fd, file, sizeof(file), 0) == (ssize_t)sizeof(file));
	close(fd);
}

struct sf_result {
	int ret;
	int err;
	off_t sbytes;
};

// Runs one sendfile in a child over a fresh stream pair while this
// process reads the other end to its end; the bytes land in got.
static size_t run(int old, const char *path, off_t off, size_t n, struct sf_hdtr *h, int flags,
		  struct sf_result *res)
{
	int fd = open(path, O_RDONLY);
	int sv[2], rp[2];
	T_REQUIRE(fd >= 0);
	T_REQUIRE(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) == 0);
	T_REQUIRE(pipe(rp) == 0);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		close(sv[1]);
		close(rp[0]);
		struct sf_result r = {0, 0, -1};
		r.ret = old ? kestova4_sendfile(fd, sv[0], off, n, h, &r.sbytes, flags)
			    : sendfile(fd, sv[0], off, n, h, &r.sbytes, flags);
		r.err = r.ret == -1 ? errno : 0;
		write(rp[1], &r, sizeof(r));
		_exit(0);
	}
	close(sv[0]);
	close(rp[1]);
	close(fd);
	size_t len = 0;
	ssize_t k;
	while (len < sizeof(got) && (k = read(sv[1], got + len, sizeof(got) - len)) > 0)
		len += (size_t)k;
	CHECK_EQ(read(rp[0], res, sizeof(*res)), sizeof(*res));
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	close(sv[1]);
	close(rp[0]);
	return len;
}

// Offsets and counts, no header: the bytes are the file's own.
static void case_offsets_and_counts(void)
{
	load_odd();
	static const struct {
		off_t off;
		size_t n;
		size_t want; // bytes expected
	} rows[] = {
	    {0, 0, ODD_SIZE},          // count 0: to the end
	    {100, 0, ODD_SIZE - 100},  // first piece 3996 bytes, then pages
	    {100, 5000, 5000},         // across a page boundary
	    {4096, 4096, 4096},        // exactly one page
	    {ODD_SIZE - 1, 0, 1},      // the last byte
	    {ODD_SIZE, 0, 0},          // at the end: nothing
	    {ODD_SIZE + 5000, 0, 0},   // beyond it: nothing
	    {0, ODD_SIZE + 100, ODD_SIZE}, // a count past the end
	};
	for (int old = 0; old < 2; old++)
		for (int i = 0; i < T_COUNT(rows); i++) {
			struct sf_result r;
			size_t len = run(old, ODD, rows[i].off, rows[i].n, NULL, 0, &r);
			CHECKF(r.ret == 0, "old %d row %d: ret %d errno %d", old, i, r.ret, r.err);
			CHECKF(len == rows[i].want, "old %d row %d: %u bytes, want %u", old, i,
			       (unsigned)len, (unsigned)rows[i].want);
			CHECKF(r.sbytes == (off_t)rows[i].want, "old %d row %d: sbytes %lld", old, i,
			       (long long)r.sbytes);
			CHECKF(len == 0 || memcmp(got, file + rows[i].off, len) == 0,
			       "old %d row %d: bytes differ", old, i);
		}
}

// A whole multi-page file arrives intact (its CRC as made at build time).
static void case_big_file(void)
{
	struct sf_result r;
	size_t len = run(0, BIG, 0, 0, NULL, 0, &r);
	CHECK_EQ(r.ret, 0);
	CHECK_EQ(len, BIG_SIZE);
	CHECK_EQ(r.sbytes, BIG_SIZE);
	CHECK_EQ(crc32_update(0, got, len), BIG_CRC);
}

// Headers and trailers: what is sent, what is counted, and how a count
// limits the file bytes (new form) or header plus file bytes (old form).
static void case_headers_trailers(void)
{
	load_odd();
	struct iovec hv[2] = {{"HEAD", 4}, {"ER:", 3}};
	struct iovec tv[1] = {{":TRAILER", 8}};
	struct sf_hdtr h = {hv, 2, tv, 1};
	static const struct {
		int old;
		off_t off;
		size_t n;
		size_t filebytes;
	} rows[] = {
	    {0, 0, 10, 10}, {1, 0, 10, 3},      // count 10: file bytes 10 / 10 - 7
	    {0, 100, 0, ODD_SIZE - 100}, {1, 100, 0, ODD_SIZE - 100},
	    {0, ODD_SIZE, 0, 0}, {1, ODD_SIZE, 0, 0}, // only header and trailer
	    {0, 0, 4096, 4096}, {1, 0, 4096, 4089},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		struct sf_result r;
		size_t len = run(rows[i].old, ODD, rows[i].off, rows[i].n, &h, 0, &r);
		size_t want = 7 + rows[i].filebytes + 8;
		CHECKF(r.ret == 0, "row %d: ret %d errno %d", i, r.ret, r.err);
		CHECKF(len == want, "row %d: %u bytes, want %u", i, (unsigned)len, (unsigned)want);
		CHECKF(r.sbytes == (off_t)want, "row %d: sbytes %lld want %u", i,
		       (long long)r.sbytes, (unsigned)want);
		CHECKF(len >= 15 && memcmp(got, "HEADER:", 7) == 0 &&
			   memcmp(got + 7, file + rows[i].off, rows[i].filebytes) == 0 &&
			   memcmp(got + 7 + rows[i].filebytes, ":TRAILER", 8) == 0,
		       "row %d: bytes differ", i);
	}
	// Header only, or trailer only.
	struct sf_hdtr ho = {hv, 1, NULL, 0}, to = {NULL, 0, tv, 1};
	struct sf_result r;
	size_t len = run(0, ODD, 0, 5, &ho, 0, &r);
	CHECK(r.ret == 0 && len == 9 && r.sbytes == 9 && memcmp(got, "HEAD", 4) == 0);
	len = run(1, ODD, 0, 5, &to, 0, &r);
	CHECK(r.ret == 0 && len == 13 && r.sbytes == 13 && memcmp(got + 5, ":TRAILER", 8) == 0);
	// The smallest header, and header vectors that hold no bytes.
	struct iovec one[1] = {{"!", 1}}, none[1] = {{"x", 0}};
	const struct {
		struct iovec *v;
		int cnt;
		size_t hdrlen;
	} small[] = {{one, 1, 1}, {none, 1, 0}, {one, 0, 0}};
	for (int i = 0; i < T_COUNT(small); i++)
		for (int old = 0; old < 2; old++) {
			// The count of 5 is file bytes only in the new form.
			struct sf_hdtr sh = {small[i].v, small[i].cnt, NULL, 0};
			size_t h = small[i].hdrlen, filebytes = old ? 5 - h : 5;
			len = run(old, ODD, 0, 5, &sh, 0, &r);
			CHECKF(r.ret == 0 && len == h + filebytes && r.sbytes == (off_t)(h + filebytes),
			       "header %d old %d: ret %d errno %d, %u bytes, sbytes %lld", i, old,
			       r.ret, r.err, (unsigned)len, (long long)r.sbytes);
			CHECKF(memcmp(got, "!", h) == 0 && memcmp(got + h, file, filebytes) == 0,
			       "header %d old %d: bytes differ", i, old);
		}
}

// A header whose bytes cannot be read fails the call with EFAULT (not as
// if mbufs had run out): nothing is sent and nothing is reported sent.
static void case_header_fault(void)
{
	// The bad address first, or after a good one.
	struct iovec hv[2][2] = {{{(void *)8, 100}, {0, 0}},
				 {{"good", 4}, {(void *)8, 100}}};
	for (int i = 0; i < 4; i++) {
		int old = i & 1;
		struct sf_hdtr h = {hv[i >> 1], i < 2 ? 1 : 2, NULL, 0};
		struct sf_result r;
		size_t len = run(old, ODD, 0, 0, &h, 0, &r);
		CHECKF(r.ret == -1 && r.err == EFAULT, "header %d old %d: ret %d errno %d",
		       i >> 1, old, r.ret, r.err);
		CHECK_EQ(len, 0);
		CHECK_EQ(r.sbytes, 0);
	}
	// A header record or vector that cannot be read at all.
	int fd = open(ODD, O_RDONLY), sv[2];
	T_REQUIRE(fd >= 0 && socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) == 0);
	CHECK_ERR(sendfile(fd, sv[0], 0, 0, (struct sf_hdtr *)8, NULL, 0), EFAULT);
	struct sf_hdtr bad = {(struct iovec *)8, 1, NULL, 0};
	CHECK_ERR(sendfile(fd, sv[0], 0, 0, &bad, NULL, 0), EFAULT);
}

// The send-file disk reads of kern.ipc.mbstat (its word 13).
static unsigned sf_reads(void)
{
	unsigned mb[24];
	size_t len = sizeof mb;
	T_REQUIRE(sysctlbyname("kern.ipc.mbstat", mb, &len, NULL, 0) == 0 && len == sizeof mb);
	return mb[13];
}

// SF_NODISKIO on a file nobody read: EBUSY before any byte, and no read
// counted. One ordinary call of 100 bytes counts the one read that brings
// its first 64 KB in; after it the same call sends what is resident and
// stops with EBUSY at the first cold page, reading nothing.
static void case_nodiskio(void)
{
	struct sf_result r;
	unsigned reads = sf_reads();
	size_t len = run(0, COLD, 0, 0, NULL, SF_NODISKIO, &r);
	CHECK(r.ret == -1 && r.err == EBUSY);
	CHECK_EQ(len, 0);
	CHECK_EQ(r.sbytes, 0);
	CHECK_EQ(sf_reads(), reads);
	len = run(0, COLD, 0, 100, NULL, 0, &r);
	CHECK(r.ret == 0 && len == 100);
	CHECK_EQ(sf_reads(), reads + 1);
	len = run(0, COLD, 0, 0, NULL, SF_NODISKIO, &r);
	CHECK_EQ(sf_reads(), reads + 1);
	CHECKF(r.ret == -1 && r.err == EBUSY, "ret %d errno %d", r.ret, r.err);
	CHECKF(len >= 65536 && len < BIG_SIZE && len % 4096 == 0, "%u bytes resident",
	       (unsigned)len);
	CHECK_EQ(r.sbytes, (off_t)len);
	// What came is the file's start.
	static char want[BIG_SIZE];
	int fd = open(COLD, O_RDONLY);
	T_REQUIRE(fd >= 0 && pread(fd, want, len, 0) == (ssize_t)len);
	CHECK(memcmp(got, want, len) == 0);
}

// A non-blocking socket nobody reads: EAGAIN once the buffer is full,
// with the bytes sent so far reported and queued intact.
static void case_nonblocking(void)
{
	int fd = open(BIG, O_RDONLY), sv[2];
	T_REQUIRE(fd >= 0 && socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) == 0);
	CHECK_OK(fcntl(sv[0], F_SETFL, O_NONBLOCK));
	off_t sb = -1;
	CHECK_ERR(sendfile(fd, sv[0], 0, 0, NULL, &sb, 0), EAGAIN);
	CHECKF(sb > 0 && sb < BIG_SIZE, "sbytes %lld", (long long)sb);
	static char want[BIG_SIZE];
	T_REQUIRE(pread(fd, want, (size_t)sb, 0) == sb);
	size_t len = 0;
	ssize_t k;
	while ((k = recv(sv[1], got + len, sizeof(got) - len, MSG_DONTWAIT)) > 0)
		len += (size_t)k;
	CHECK_EQ(len, sb);
	CHECK(memcmp(got, want, len) == 0);
	// Full again at once: nothing more goes, and nothing is counted.
	off_t sb2 = -1;
	len = 0;
	(void)sendfile(fd, sv[0], sb, 0, NULL, &sb2, 0);
	CHECK(sb2 > 0);
	CHECK_ERR(sendfile(fd, sv[0], sb + sb2, 0, NULL, &sb, 0), EAGAIN);
	CHECK_EQ(sb, 0);
}

// The file must be a regular file open for reading, the socket a
// connected stream socket, the offset not negative.
static void case_errors(void)
{
	int fd = open(ODD, O_RDONLY), sv[2];
	T_REQUIRE(fd >= 0 && socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) == 0);
	int dir = open("/data", O_RDONLY);
	T_REQUIRE(dir >= 0);
	int lone = socket(AF_LOCAL, SOCK_STREAM, 0);
	T_REQUIRE(lone >= 0);
	int raw = socket(AF_ROUTE, SOCK_RAW, 0);
	off_t sb = 99;
	CHECK_ERR(sendfile(dir, sv[0], 0, 0, NULL, NULL, 0), EINVAL);
	CHECK_ERR(sendfile(sv[1], sv[0], 0, 0, NULL, NULL, 0), EINVAL);
	CHECK_ERR(sendfile(-1, sv[0], 0, 0, NULL, NULL, 0), EBADF);
	CHECK_ERR(sendfile(fd, -1, 0, 0, NULL, NULL, 0), EBADF);
	CHECK_ERR(sendfile(fd, fd, 0, 0, NULL, NULL, 0), ENOTSOCK);
	CHECK_ERR(sendfile(fd, lone, 0, 0, NULL, &sb, 0), ENOTCONN);
	CHECK_EQ(sb, 0);
	if (raw >= 0)
		CHECK_ERR(sendfile(fd, raw, 0, 0, NULL, NULL, 0), EINVAL);
	int dg[2];
	T_REQUIRE(socketpair(AF_LOCAL, SOCK_DGRAM, 0, dg) == 0);
	CHECK_ERR(sendfile(fd, dg[0], 0, 0, NULL, &sb, 0), EINVAL);
	CHECK_EQ(sb, 0);
	CHECK_ERR(kestova4_sendfile(fd, dg[0], 0, 0, NULL, NULL, 0), EINVAL);
	CHECK_ERR(sendfile(fd, sv[0], -1, 0, NULL, NULL, 0), EINVAL);
	CHECK_ERR(kestova4_sendfile(fd, sv[0], -1, 0, NULL, NULL, 0), EINVAL);
	// Sending shut down: EPIPE, and no SIGPIPE for the file part (the
	// default disposition would end the case). A closed peer leaves the
	// socket unconnected.
	CHECK_OK(shutdown(sv[0], SHUT_WR));
	CHECK_ERR(sendfile(fd, sv[0], 0, 0, NULL, &sb, 0), EPIPE);
	CHECK_EQ(sb, 0);
	// A header that never went out is not counted, in either form.
	struct iovec hv = {"HEAD", 4};
	struct sf_hdtr h = {&hv, 1, NULL, 0};
	sb = 99;
	CHECK_ERR(sendfile(fd, sv[0], 0, 0, &h, &sb, 0), EPIPE);
	CHECK_EQ(sb, 0);
	sb = 99;
	CHECK_ERR(kestova4_sendfile(fd, sv[0], 0, 0, &h, &sb, 0), EPIPE);
	CHECK_EQ(sb, 0);
	close(sv[1]);
	CHECK_ERR(sendfile(fd, sv[0], 0, 0, NULL, &sb, 0), ENOTCONN);
}

static unsigned counter(const char *name)
{
	unsigned v = 0;
	size_t len = sizeof v;
	T_REQUIRE(sysctlbyname(name, &v, &len, NULL, 0) == 0);
	return v;
}

// A page is mapped only while its mbuf lives: once the receiver has read
// everything, no send-file mapping is in use (a mapping never given back
// would stay counted, and enough of them would stop every later send).
// Other code holds a mapping only for a moment, so the in-use count is
// looked at until it reads 0.
static void case_mappings_given_back(void)
{
	struct sf_result r;
	for (int old = 0; old < 2; old++) {
		size_t len = run(old, BIG, 0, 0, NULL, 0, &r);
		CHECKF(r.ret == 0 && len == BIG_SIZE, "old %d: ret %d, %u bytes", old, r.ret,
		       (unsigned)len);
	}
	unsigned used = 1;
	for (int i = 0; i < 1000 && used != 0; i++)
		used = counter("kern.ipc.nsfbufsused");
	CHECKF(used == 0, "%u send-file mappings still in use", used);
}

static const struct t_case cases[] = {
    {"offsets_and_counts", case_offsets_and_counts},
    {"big_file", case_big_file},
    {"headers_trailers", case_headers_trailers},
    {"header_fault", case_header_fault},
    {"nodiskio", case_nodiskio},
    {"nonblocking", case_nonblocking},
    {"errors", case_errors},
    {"mappings_given_back", case_mappings_given_back},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
