// The memory calls from user space: anonymous, file, /dev/zero and
// /dev/mem mappings, the placement rules (length 0, the ABI ceiling and
// vm.max_user_mmap, the data window), unmapping across holes, protection,
// inheritance, write-back flags, residency bytes, wiring limits, the break
// and its notices, and vm.vtop. Writable files on the UFS1 scratch volume:
// shared stores against read and write, the end of file, truncation under
// a mapping, write-back that survives a remount, and the file flags that
// refuse shared writable mappings.

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

#define PG 4096u
#define CEILING 0xbfb7f000u   // the highest address a mapping may reach
#define RW (PROT_READ | PROT_WRITE)
#define ANON (MAP_ANON | MAP_PRIVATE)

extern char end[];   // the end of the program's data and bss
extern char etext[]; // the end of its text, where its data starts
int unmount(const char *path, int flags);
int fsync(int fd);

static char *anon(size_t len)
{
	return mmap(NULL, len, RW, ANON, -1, 0);
}

// Whether a child touching addr (writing when write is set) is killed by
// a memory fault; 0 when it ran through.
static int touch_kills(volatile char *addr, int write)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (write)
			*addr = 1;
		else
			(void)*addr;
		_exit(0);
	}
	int status;
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	if (WIFSIGNALED(status))
		return WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS;
	return 0;
}

static void case_anonymous(void)
{
	char *p = anon(3 * PG);
	T_REQUIRE(p != MAP_FAILED);
	CHECK_EQ((uintptr_t)p % PG, 0);
	int zero = 1;
	for (unsigned i = 0; i < 3 * PG; i++)
		zero &= p[i] == 0;
	CHECK(zero);
	p[0] = 'a';
	p[3 * PG - 1] = 'z';
	CHECK_EQ(p[0], 'a');
	CHECK_EQ(p[3 * PG - 1], 'z');
	CHECK_OK(munmap(p, 3 * PG));
	CHECK_EQ(touch_kills(p, 0), 1);

	// Argument errors.
	static const struct {
		size_t len;
		int prot, flags, fd;
		off_t off;
		int err;
		const char *what;
	} rows[] = {
		{PG, RW, ANON, 0, 0, EINVAL, "anonymous with a descriptor"},
		{PG, PROT_READ, MAP_STACK | MAP_PRIVATE, -1, 0, EINVAL, "stack without write"},
		{PG, RW, MAP_STACK | MAP_PRIVATE, 0, 0, EINVAL, "stack with a descriptor"},
		{PG, RW, ANON | MAP_NOCORE | MAP_CORE, -1, 0, EINVAL, "core and no core"},
		{PG, PROT_READ, ANON | MAP_RESERVE, -1, 0, EINVAL, "reservation with access"},
		{0x80000000u, RW, ANON, -1, 0, EINVAL, "negative length"},
		{PG, RW, MAP_PRIVATE, 77, 0, EBADF, "no such descriptor"},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		errno = 0;
		void *r = mmap(NULL, rows[i].len, rows[i].prot, rows[i].flags, rows[i].fd,
			       rows[i].off);
		CHECKF(r == MAP_FAILED && errno == rows[i].err, "%s: %p errno %d", rows[i].what,
		       r, errno);
	}
	int fds[2];
	T_REQUIRE(pipe(fds) == 0);
	CHECK(mmap(NULL, PG, PROT_READ, MAP_SHARED, fds[0], 0) == MAP_FAILED && errno == EINVAL);
	// Directories do not map.
	int dfd = open("/", O_RDONLY);
	T_REQUIRE(dfd >= 0);
	CHECK(mmap(NULL, PG, PROT_READ, MAP_SHARED, dfd, 0) == MAP_FAILED && errno == EINVAL);
	close(dfd);
}

static void case_length_zero(void)
{
	char *p = mmap(NULL, 0, RW, ANON, -1, 0);
	CHECK(p != MAP_FAILED);
	// Nothing is mapped there.
	CHECK_ERR(munmap(p, PG), EINVAL);
	CHECK_EQ(touch_kills(p, 0), 1);
}

static void case_ceiling(void)
{
	// A fixed mapping whose end passes the ceiling, or that does not
	// start on a page, is refused before anything is replaced.
	CHECK(mmap((void *)(CEILING - PG), 2 * PG, RW, ANON | MAP_FIXED, -1, 0) == MAP_FAILED &&
	      errno == EINVAL);
	CHECK(mmap((void *)0xfffff000u, 2 * PG, RW, ANON | MAP_FIXED, -1, 0) == MAP_FAILED &&
	      errno == EINVAL);
	char *p = anon(PG);
	T_REQUIRE(p != MAP_FAILED);
	CHECK(mmap(p + 1, PG, RW, ANON | MAP_FIXED, -1, 0) == MAP_FAILED && errno == EINVAL);
	// A hint above the ceiling finds room there, which is taken back.
	CHECK(mmap((void *)(CEILING + 16 * PG), PG, RW, ANON, -1, 0) == MAP_FAILED &&
	      errno == ENOMEM);
	CHECK_EQ(touch_kills((char *)(CEILING + 16 * PG), 0), 1);
	// A fixed mapping replaces what is there.
	p[0] = 7;
	char *q = mmap(p, PG, RW, ANON | MAP_FIXED, -1, 0);
	CHECK(q == p);
	CHECK_EQ(p[0], 0);
}

static void case_data_window(void)
{
	struct rlimit rl;
	T_REQUIRE(getrlimit(RLIMIT_DATA, &rl) == 0);
	uintptr_t dmax = (uintptr_t)rl.rlim_max;
	uintptr_t text = 0x08048000u;
	uintptr_t dend = ((uintptr_t)end + PG - 1) & ~(PG - 1);
	// A hint inside [text, data start + data limit) lands at that end,
	// as does no hint at all.
	static const uintptr_t hints[] = {0, 0x08048000u, 0x08100000u};
	for (int i = 0; i < T_COUNT(hints); i++) {
		char *p = mmap((void *)hints[i], PG, RW, ANON, -1, 0);
		T_REQUIRE(p != MAP_FAILED);
		CHECKF((uintptr_t)p >= text + dmax && (uintptr_t)p < dend + dmax + 64 * PG,
		       "hint %#x gave %p (limit %#x)", hints[i], p, dmax);
		munmap(p, PG);
	}
	// One outside the window is taken as given.
	uintptr_t far = (dend + dmax + 0x100000u) & ~(PG - 1);
	char *p = mmap((void *)far, PG, RW, ANON, -1, 0);
	CHECK_EQ((uintptr_t)p, far);
}

// The address-space limit refuses mappings and break growth past it with
// ENOMEM, and what fits is still given.
static void case_vmem_limit(void)
{
	struct rlimit rl = {16 << 20, RLIM_INFINITY};
	T_REQUIRE(setrlimit(RLIMIT_VMEM, &rl) == 0);
	CHECK(mmap(NULL, 32 << 20, RW, ANON, -1, 0) == MAP_FAILED && errno == ENOMEM);
	char *p = anon(1 << 20);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED)
		p[(1 << 20) - 1] = 1;
	uintptr_t dend = ((uintptr_t)end + PG - 1) & ~(PG - 1);
	CHECK_ERR(obreak((void *)(dend + (32 << 20))), ENOMEM);
	CHECK_OK(obreak((void *)(dend + PG)));
}

static volatile unsigned *stack_pages;

static void __attribute__((noinline)) dig(void)
{
	volatile char frame[PG];
	frame[0] = 1;
	if (++*stack_pages < 100000)
		dig();
	frame[1] = frame[0];
}

// A stack grows on touch up to its limit, and a process that recurses
// past it dies of SIGSEGV there.
static void case_stack_limit(void)
{
	stack_pages = mmap(NULL, PG, RW, MAP_ANON | MAP_SHARED, -1, 0);
	T_REQUIRE(stack_pages != MAP_FAILED);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		struct rlimit rl = {256 << 10, RLIM_INFINITY};
		if (setrlimit(RLIMIT_STACK, &rl) != 0)
			_exit(2);
		dig();
		_exit(3);
	}
	int status = 0;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV, "status %#x", status);
	// The 256 KiB less what the program's own start had taken.
	CHECKF(*stack_pages >= 48 && *stack_pages <= 64, "%u pages deep", *stack_pages);
}

static void case_munmap_hole(void)
{
	char *p = anon(3 * PG);
	T_REQUIRE(p != MAP_FAILED);
	p[0] = 1;
	p[2 * PG] = 3;
	CHECK_OK(munmap(p + PG, PG));
	// The range with the hole is refused whole: nothing goes.
	CHECK_ERR(munmap(p, 3 * PG), EINVAL);
	CHECK_EQ(p[0], 1);
	CHECK_EQ(p[2 * PG], 3);
	CHECK_ERR(munmap(p, 0), EINVAL);
	CHECK_ERR(munmap((void *)(CEILING - PG), 2 * PG), EINVAL);
	// An address inside a page takes the page from its start.
	CHECK_OK(munmap(p + 100, 10));
	CHECK_EQ(touch_kills(p, 0), 1);
	CHECK_EQ(p[2 * PG], 3);
}

static void case_protect_inherit(void)
{
	char *p = anon(2 * PG);
	T_REQUIRE(p != MAP_FAILED);
	p[0] = 5;
	CHECK_OK(mprotect(p, PG, PROT_READ));
	CHECK_EQ(touch_kills(p, 0), 0);
	CHECK_EQ(touch_kills(p, 1), 1);
	CHECK_EQ(touch_kills(p + PG, 1), 0);

	// A reservation can never be made accessible.
	char *r = mmap(NULL, PG, PROT_NONE, ANON | MAP_RESERVE, -1, 0);
	T_REQUIRE(r != MAP_FAILED);
	CHECK_ERR(mprotect(r, PG, PROT_READ), EACCES);
	CHECK_EQ(touch_kills(r, 0), 1);

	// Shared ranges are shared with children, none-inherited ones absent.
	char *s = mmap(NULL, PG, RW, MAP_ANON | MAP_SHARED, -1, 0);
	T_REQUIRE(s != MAP_FAILED);
	s[0] = 1;
	pid_t pid = fork();
	if (pid == 0) {
		s[0] = 42;
		_exit(0);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK_EQ(s[0], 42);
	CHECK_OK(minherit(p + PG, PG, INHERIT_NONE));
	CHECK_EQ(touch_kills(p + PG, 0), 1);
	CHECK_ERR(minherit(p, PG, 9), EINVAL);
}

static void case_stack(void)
{
	// A stack region at a chosen place: its top pages are there at once
	// and it grows down on touch.
	uintptr_t top = 0x70000000u;
	char *s = mmap((void *)(top - 64 * PG), 64 * PG, RW, MAP_STACK, -1, 0);
	T_REQUIRE(s != MAP_FAILED);
	CHECK_EQ((uintptr_t)s, top - 64 * PG);
	volatile char *t = (volatile char *)(top - 1);
	*t = 1;
	CHECK_EQ(*t, 1);
	volatile char *deep = (volatile char *)(top - 60 * PG);
	*deep = 2;
	CHECK_EQ(*deep, 2);
	// Another stack cannot start inside it.
	CHECK(mmap((void *)(top - 32 * PG), 8 * PG, RW, MAP_STACK, -1, 0) == MAP_FAILED);
}

static void case_files(void)
{
	int fd = open("/bin/t/mmap", O_RDONLY);
	T_REQUIRE(fd >= 0);
	static char buf[2 * PG];
	ssize_t n = read(fd, buf, sizeof(buf));
	T_REQUIRE(n > (ssize_t)PG);
	char *p = mmap(NULL, 2 * PG, PROT_READ, MAP_SHARED, fd, 0);
	T_REQUIRE(p != MAP_FAILED);
	// The pages read() brought in are resident before this mapping
	// touches them.
	char vec[2] = {0, 0};
	CHECK_OK(mincore(p, 2 * PG, vec));
	CHECKF((vec[0] & MINCORE_INCORE) && (vec[1] & MINCORE_INCORE), "%#x %#x", vec[0], vec[1]);
	CHECK(memcmp(p, buf, (size_t)n) == 0);
	// The offset's page offset comes back in the address.
	char *q = mmap(NULL, 100, PROT_READ, MAP_PRIVATE, fd, PG + 16);
	T_REQUIRE(q != MAP_FAILED);
	CHECK_EQ((uintptr_t)q % PG, 16);
	CHECK(memcmp(q, buf + PG + 16, 100) == 0);
	// Read-only file: no shared write, not even later.
	CHECK(mmap(NULL, PG, RW, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EACCES);
	CHECK_ERR(mprotect(p, PG, RW), EACCES);
	// A private copy may be written; the file does not change.
	char *c = mmap(NULL, PG, RW, MAP_PRIVATE, fd, 0);
	T_REQUIRE(c != MAP_FAILED);
	c[0] = 'X';
	CHECK_EQ(c[0], 'X');
	CHECK_EQ(p[0], buf[0]);
	// A mapping that starts past the end of the file: placed, but every
	// page of it faults.
	struct stat st;
	T_REQUIRE(fstat(fd, &st) == 0);
	off_t past = ((st.st_size + PG - 1) & ~(off_t)(PG - 1)) + PG;
	char *e = mmap(NULL, PG, PROT_READ, MAP_SHARED, fd, past);
	T_REQUIRE(e != MAP_FAILED);
	CHECK_EQ(touch_kills(e, 0), 1);
	int wfd = open("/bin/t/mmap", O_WRONLY);
	if (wfd >= 0) {
		CHECK(mmap(NULL, PG, PROT_READ, MAP_SHARED, wfd, 0) == MAP_FAILED && errno == EACCES);
		close(wfd);
	}
}

// Every byte of p[from, to) is zero.
static int zeros(const char *p, unsigned from, unsigned to)
{
	for (unsigned i = from; i < to; i++)
		if (p[i] != 0)
			return 0;
	return 1;
}

// A writable file on a UFS volume mapped shared and private: stores
// through the shared mapping are what read() returns, write() shows in
// the mapping, the tail of the last page reads as zeros and a page wholly
// past the end faults; a truncation under the mapping takes the pages past
// the new end away and zeroes the rest of the last one, also once the file
// grows again; msync and a partial munmap keep the rest of the mapping.
static void case_file_shared(void)
{
	if (scratch_mount(SCRATCH_UFS1, SCRATCH_MP) != 0) {
		printf("mmap.file_shared: no scratch volume in this boot (errno %d)\n", errno);
		return;
	}
	const char *path = SCRATCH_MP "/mapped";
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	T_REQUIRE(fd >= 0);
	static char buf[3 * PG];
	for (unsigned i = 0; i < sizeof(buf); i++)
		buf[i] = (char)('a' + i % 23);
	const unsigned size = 2 * PG + 1000;
	T_REQUIRE(write(fd, buf, size) == (ssize_t)size);
	T_REQUIRE(fsync(fd) == 0);
	// Opened for writing only: no reading through a mapping, shared or
	// private.
	int wfd = open(path, O_WRONLY);
	T_REQUIRE(wfd >= 0);
	CHECK(mmap(NULL, PG, PROT_READ, MAP_SHARED, wfd, 0) == MAP_FAILED && errno == EACCES);
	CHECK(mmap(NULL, PG, PROT_READ, MAP_PRIVATE, wfd, 0) == MAP_FAILED && errno == EACCES);
	close(wfd);
	char *p = mmap(NULL, 4 * PG, RW, MAP_SHARED, fd, 0);
	T_REQUIRE(p != MAP_FAILED);
	CHECK(memcmp(p, buf, size) == 0);
	CHECK(zeros(p, size, 3 * PG));
	CHECK_EQ(touch_kills(p + 3 * PG, 0), 1);

	// Stores through the mapping and writes through the file meet; the
	// stores go out through the pager by the time msync returns.
	unsigned out0 = 0, out1 = 0;
	size_t olen = sizeof(out0);
	CHECK_OK(sysctlbyname("vm.stats.vm.v_vnodeout", &out0, &olen, NULL, 0));
	p[10] = 'X';
	p[2 * PG + 5] = 'Y';
	p[size + 10] = 'E';
	char c = 0;
	CHECK(pread(fd, &c, 1, 10) == 1 && c == 'X');
	CHECK(pread(fd, &c, 1, 2 * PG + 5) == 1 && c == 'Y');
	CHECK_OK(msync(p, 3 * PG, 0));
	olen = sizeof(out1);
	CHECK_OK(sysctlbyname("vm.stats.vm.v_vnodeout", &out1, &olen, NULL, 0));
	CHECKF(out1 > out0, "msync wrote no pages: %u -> %u", out0, out1);
	CHECK(pread(fd, &c, 1, 10) == 1 && c == 'X');
	CHECK(pwrite(fd, "Q", 1, PG + 7) == 1);
	CHECK_EQ(p[PG + 7], 'Q');
	CHECK_OK(msync(p, 3 * PG, MS_INVALIDATE));
	CHECK_EQ(p[10], 'X');
	// A store into the zeros past the end is not part of the file.
	struct stat st;
	CHECK(fstat(fd, &st) == 0 && st.st_size == size);
	CHECK_EQ(pread(fd, &c, 1, size + 10), 0);

	// A private mapping's stores stay its own.
	char *q = mmap(NULL, PG, RW, MAP_PRIVATE, fd, 0);
	T_REQUIRE(q != MAP_FAILED);
	CHECK_EQ(q[10], 'X');
	q[11] = 'P';
	CHECK(pread(fd, &c, 1, 11) == 1 && c == buf[11]);
	CHECK_EQ(p[11], buf[11]);

	// Cut to a page and 100 bytes under the mapping.
	CHECK_OK(ftruncate(fd, PG + 100));
	CHECK(memcmp(p + PG + 8, buf + PG + 8, 92) == 0);
	CHECKF(zeros(p, PG + 100, 2 * PG), "tail of the last page after the cut");
	// The page past the new end is gone from memory and from the mapping.
	char gone = 0x55;
	CHECK_OK(mincore(p + 2 * PG, PG, &gone));
	CHECKF(gone == 0, "page past the cut: %#x", gone);
	CHECK_EQ(touch_kills(p + 2 * PG, 0), 1);
	// Grown again, the cut bytes do not come back.
	CHECK_OK(ftruncate(fd, 3 * PG));
	CHECKF(zeros(p, PG + 100, 3 * PG), "grown again");
	char back[PG];
	CHECK(pread(fd, back, PG, 2 * PG) == (ssize_t)PG && zeros(back, 0, PG));

	// Unmapping the middle page keeps the others.
	CHECK_OK(munmap(p + PG, PG));
	CHECK_EQ(p[10], 'X');
	CHECK_EQ(touch_kills(p + PG, 0), 1);
	p[2 * PG] = 'Z';
	CHECK(pread(fd, &c, 1, 2 * PG) == 1 && c == 'Z');
	// Anonymous memory mapped over the file's first page leaves the file.
	char *a = mmap(p, PG, RW, ANON | MAP_FIXED, -1, 0);
	CHECK(a == p);
	CHECK_EQ(p[10], 0);
	p[10] = 'A';
	CHECK(pread(fd, &c, 1, 10) == 1 && c == 'X');

	CHECK_OK(munmap(p, PG));
	CHECK_OK(munmap(p + 2 * PG, 2 * PG));
	CHECK_OK(munmap(q, PG));
	close(fd);
	CHECK_OK(unlink(path));
	CHECK_OK(unmount(SCRATCH_MP, 0));
}

// Scans the raw device for a 512-byte block; 1 when it is there.
static int on_raw_disk(const char *dev, const unsigned char *pat)
{
	int fd = open(dev, O_RDONLY);
	if (fd < 0)
		return -1;
	static unsigned char buf[65536];
	int found = 0;
	ssize_t got;
	while (!found && (got = read(fd, buf, sizeof buf)) > 0)
		for (ssize_t o = 0; o + 512 <= got && !found; o += 512)
			found = memcmp(buf + o, pat, 512) == 0;
	close(fd);
	return found;
}

// A synchronous msync puts the mapping's stores on the disk before it
// returns, also when a write() to the same page since has taken them
// into a delayed write (which left the page clean for the pager).
static void case_msync_sync_on_disk(void)
{
	if (scratch_mount(SCRATCH_UFS1, SCRATCH_MP) != 0) {
		printf("mmap.msync_sync_on_disk: no scratch volume in this boot (errno %d)\n", errno);
		return;
	}
	const char *path = SCRATCH_MP "/msyncsync";
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	T_REQUIRE(fd >= 0);
	static char zero[2 * PG];
	T_REQUIRE(write(fd, zero, sizeof zero) == (ssize_t)sizeof zero);
	CHECK_OK(fsync(fd));
	static unsigned char pat[512];
	for (unsigned i = 0; i < sizeof pat; i++)
		pat[i] = (unsigned char)("msync to the disk "[i % 18] + (i / 18) % 7);
	char *p = mmap(NULL, PG, RW, MAP_SHARED, fd, 0);
	T_REQUIRE(p != MAP_FAILED);
	memcpy(p, pat, sizeof pat);
	CHECK(pwrite(fd, "w", 1, 2048) == 1);
	CHECK_OK(msync(p, PG, 0)); // synchronous: no MS_ASYNC
	CHECKF(on_raw_disk(SCRATCH_UFS1, pat) == 1, "the stores are not on the disk after msync");
	CHECK_OK(munmap(p, PG));
	close(fd);
	CHECK_OK(unlink(path));
	CHECK_OK(unmount(SCRATCH_MP, 0));
}

// Stores through a shared mapping reach the disk: with msync, and with
// none before the unmap; both are there after the volume is mounted
// again. A file mapped while empty grows under the mapping.
static void case_file_persist(void)
{
	if (scratch_mount(SCRATCH_UFS1, SCRATCH_MP) != 0) {
		printf("mmap.file_persist: no scratch volume in this boot (errno %d)\n", errno);
		return;
	}
	const char *path = SCRATCH_MP "/persist";
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	T_REQUIRE(fd >= 0);
	char *p = mmap(NULL, 3 * PG, RW, MAP_SHARED, fd, 0);
	T_REQUIRE(p != MAP_FAILED);
	CHECK_EQ(touch_kills(p, 0), 1);
	T_REQUIRE(ftruncate(fd, 2 * PG + 500) == 0);
	CHECK(zeros(p, 0, 3 * PG));
	CHECK_EQ(touch_kills(p + 2 * PG + 600, 0), 0);
	memset(p, 'm', PG);
	CHECK_OK(msync(p, PG, 0));
	memset(p + PG, 'n', PG + 500);
	CHECK_OK(munmap(p, 3 * PG));
	close(fd);
	CHECK_OK(unmount(SCRATCH_MP, 0));

	T_REQUIRE(scratch_mount(SCRATCH_UFS1, SCRATCH_MP) == 0);
	fd = open(path, O_RDONLY);
	T_REQUIRE(fd >= 0);
	static char back[2 * PG + 500];
	CHECK(read(fd, back, sizeof(back)) == (ssize_t)sizeof(back));
	int synced = 1, unsynced = 1;
	for (unsigned i = 0; i < PG; i++)
		synced &= back[i] == 'm';
	for (unsigned i = PG; i < sizeof(back); i++)
		unsynced &= back[i] == 'n';
	CHECKF(synced, "the page written back by msync");
	CHECKF(unsynced, "the pages left dirty at munmap");
	close(fd);
	CHECK_OK(unlink(path));
	CHECK_OK(unmount(SCRATCH_MP, 0));
}

static long faults(int major);

// A write into a file from a buffer mapped from that same file: the
// copy-in faults on the mapping while the write holds the file's vnode.
// The data lands, and afterwards the file is free: another process
// writes it and the volume unmounts.
static void case_write_from_own_map(void)
{
	if (scratch_mount(SCRATCH_UFS1, SCRATCH_MP) != 0) {
		printf("mmap.write_from_own_map: no scratch volume in this boot (errno %d)\n", errno);
		return;
	}
	const char *path = SCRATCH_MP "/ownmap";
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	T_REQUIRE(fd >= 0);
	static char buf[4 * PG];
	for (unsigned i = 0; i < sizeof(buf); i++)
		buf[i] = (char)('A' + i % 26 + (i / PG) * 3);
	T_REQUIRE(write(fd, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
	T_REQUIRE(fsync(fd) == 0);
	char *p = mmap(NULL, 2 * PG, PROT_READ, MAP_SHARED, fd, 0);
	T_REQUIRE(p != MAP_FAILED);
	// No translation left: the copy-in below must fault.
	CHECK_OK(msync(p, 2 * PG, MS_INVALIDATE));
	long min0 = faults(0) + faults(1);
	CHECK_EQ(pwrite(fd, p, 2 * PG, 2 * PG), (ssize_t)(2 * PG));
	long min1 = faults(0) + faults(1);
	CHECKF(min1 > min0, "no fault during the write: %ld -> %ld", min0, min1);
	static char back[4 * PG];
	CHECK_EQ(pread(fd, back, sizeof(back), 0), (ssize_t)sizeof(back));
	CHECK(memcmp(back, buf, 2 * PG) == 0);
	CHECK(memcmp(back + 2 * PG, buf, 2 * PG) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		int cfd = open(path, O_RDWR);
		_exit(cfd >= 0 && pwrite(cfd, "z", 1, 5) == 1 ? 0 : 1);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child %#x", status);
	CHECK_EQ(p[5], 'z');
	CHECK_OK(munmap(p, 2 * PG));
	close(fd);
	CHECK_OK(unlink(path));
	CHECK_OK(unmount(SCRATCH_MP, 0));
}

// Immutable, append-only and snapshot files refuse a shared writable
// mapping, even on a descriptor open for writing, and their shared
// mappings can never be made writable; private copies are still allowed.
static void case_file_flags(void)
{
	if (scratch_mount(SCRATCH_UFS1, SCRATCH_MP) != 0) {
		printf("mmap.file_flags: no scratch volume in this boot (errno %d)\n", errno);
		return;
	}
	const char *path = SCRATCH_MP "/flagged";
	static const struct {
		unsigned long flag;
		const char *what;
	} rows[] = {
	    {UF_IMMUTABLE, "user immutable"},
	    {UF_APPEND, "user append-only"},
	    {SF_IMMUTABLE, "system immutable"},
	    {SF_APPEND, "system append-only"},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
		T_REQUIRE(fd >= 0);
		T_REQUIRE(write(fd, "flagged", 7) == 7);
		T_REQUIRE(fchflags(fd, rows[i].flag) == 0);
		errno = 0;
		void *w = mmap(NULL, PG, RW, MAP_SHARED, fd, 0);
		CHECKF(w == MAP_FAILED && errno == EPERM, "%s: shared write %p errno %d",
		       rows[i].what, w, errno);
		char *r = mmap(NULL, PG, PROT_READ, MAP_SHARED, fd, 0);
		CHECKF(r != MAP_FAILED, "%s: shared read errno %d", rows[i].what, errno);
		if (r != MAP_FAILED) {
			CHECK_EQ(r[0], 'f');
			CHECKF(mprotect(r, PG, RW) == -1 && errno == EACCES, "%s: mprotect",
			       rows[i].what);
			munmap(r, PG);
		}
		char *c = mmap(NULL, PG, RW, MAP_PRIVATE, fd, 0);
		CHECKF(c != MAP_FAILED, "%s: private copy errno %d", rows[i].what, errno);
		if (c != MAP_FAILED)
			munmap(c, PG);
		// A fixed mapping takes out what was there before it is refused.
		char *old = anon(PG);
		T_REQUIRE(old != MAP_FAILED);
		old[0] = 1;
		errno = 0;
		CHECK(mmap(old, PG, RW, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED &&
		      errno == EPERM);
		CHECKF(touch_kills(old, 0) == 1, "%s: the old page is still there", rows[i].what);
		CHECK_OK(fchflags(fd, 0));
		close(fd);
		CHECK_OK(unlink(path));
	}
	CHECK_OK(unmount(SCRATCH_MP, 0));
}

static void case_dev_zero(void)
{
	int fd = open("/dev/zero", O_RDWR);
	T_REQUIRE(fd >= 0);
	// The zero device maps as anonymous memory, shared or private.
	char *p = mmap(NULL, 2 * PG, RW, MAP_PRIVATE, fd, 0);
	T_REQUIRE(p != MAP_FAILED);
	CHECK_EQ(p[0], 0);
	CHECK_EQ(p[2 * PG - 1], 0);
	p[5] = 9;
	CHECK_EQ(p[5], 9);
	char *s = mmap(NULL, PG, RW, MAP_SHARED, fd, 0);
	T_REQUIRE(s != MAP_FAILED);
	pid_t pid = fork();
	if (pid == 0) {
		s[1] = 33;
		_exit(0);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK_EQ(s[1], 33);
	// Other devices do not map.
	int nfd = open("/dev/null", O_RDWR);
	T_REQUIRE(nfd >= 0);
	CHECK(mmap(NULL, PG, PROT_READ, MAP_SHARED, nfd, 0) == MAP_FAILED);
}

// A device with its own mapping routine: /dev/mem maps shared and shows
// what reading the device shows; a private mapping or a write the
// descriptor does not allow is refused.
static void case_dev_mem(void)
{
	int fd = open("/dev/mem", O_RDONLY);
	T_REQUIRE(fd >= 0);
	const off_t bios = 0xf0000;
	static char want[PG];
	T_REQUIRE(pread(fd, want, PG, bios) == (ssize_t)PG);
	char *p = mmap(NULL, PG, PROT_READ, MAP_SHARED, fd, bios);
	T_REQUIRE(p != MAP_FAILED);
	CHECK(memcmp(p, want, PG) == 0);
	errno = 0;
	CHECK(mmap(NULL, PG, PROT_READ, MAP_PRIVATE, fd, bios) == MAP_FAILED && errno == EINVAL);
	errno = 0;
	CHECK(mmap(NULL, PG, RW, MAP_SHARED, fd, bios) == MAP_FAILED && errno == EACCES);
	CHECK_ERR(mprotect(p, PG, RW), EACCES);
	// Shared with a child, as every shared mapping is.
	pid_t pid = fork();
	if (pid == 0)
		_exit(memcmp(p, want, PG) == 0 ? 0 : 1);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child: %#x", status);
	close(fd);
}

static void case_msync(void)
{
	char *p = anon(2 * PG);
	T_REQUIRE(p != MAP_FAILED);
	p[0] = 1;
	CHECK_ERR(msync(p, PG, MS_ASYNC | MS_INVALIDATE), EINVAL);
	CHECK_OK(msync(p, PG, 0));
	CHECK_OK(msync(p, PG, MS_ASYNC));
	CHECK_OK(msync(p + 10, 10, MS_INVALIDATE));
	CHECK_OK(omsync(p, PG, 0));
	char *hole = anon(PG);
	T_REQUIRE(hole != MAP_FAILED);
	munmap(hole, PG);
	CHECK_ERR(msync(hole, PG, 0), EINVAL);
	// Invalidating a range wired by the user is refused.
	if (mlock(p, PG) == 0) {
		CHECK_ERR(msync(p, PG, MS_INVALIDATE), EBUSY);
		CHECK_OK(msync(p, PG, 0));
		CHECK_OK(munlock(p, PG));
	} else {
		int e = errno;
		unsigned wired = 0;
		size_t len = sizeof(wired);
		(void)sysctlbyname("vm.stats.vm.v_wire_count", &wired, &len, NULL, 0);
		t_fail(__FILE__, __LINE__, "mlock of one page: errno %d (%u pages wired)", e, wired);
	}
}

static void case_mincore(void)
{
	char *p = anon(3 * PG);
	T_REQUIRE(p != MAP_FAILED);
	CHECK_OK(munmap(p + PG, PG));
	p[0] = 1;
	(void)*(volatile char *)(p + 2 * PG);
	char vec[4];
	memset(vec, 0x55, sizeof(vec));
	CHECK_OK(mincore(p, 3 * PG, vec));
	CHECKF(vec[0] & MINCORE_INCORE, "written page: %#x", vec[0]);
	CHECKF(vec[0] & (MINCORE_MODIFIED | MINCORE_MODIFIED_OTHER), "written page: %#x", vec[0]);
	CHECKF(vec[1] == 0, "hole: %#x", vec[1]);
	CHECKF(vec[2] & MINCORE_INCORE, "read page: %#x", vec[2]);
	CHECKF(vec[3] == 0x55, "past the range: %#x", vec[3]);
	// The start drops to its page and the length alone rounds up: one
	// byte for a page's length from inside the page.
	memset(vec, 0x55, sizeof(vec));
	CHECK_OK(mincore(p + 100, PG, vec));
	CHECKF((vec[0] & MINCORE_INCORE) && vec[1] == 0x55, "%#x %#x", vec[0], vec[1]);
	// A page never touched is not in core.
	char *q = anon(PG);
	T_REQUIRE(q != MAP_FAILED);
	CHECK_OK(mincore(q, PG, vec));
	CHECK_EQ(vec[0], 0);
	CHECK_ERR(mincore(p, PG, (char *)8), EFAULT);
	CHECK_ERR(mincore((void *)(CEILING - PG), 2 * PG, vec), EINVAL);
}

static void case_mlock(void)
{
	char *p = anon(4 * PG);
	T_REQUIRE(p != MAP_FAILED);
	CHECK_ERR(mlock(p, 0xfffffff0u), EINVAL);
	// The locked-memory limit counts the pages asked for.
	struct rlimit rl = {PG, PG};
	T_REQUIRE(setrlimit(RLIMIT_MEMLOCK, &rl) == 0);
	CHECK_ERR(mlock(p, 2 * PG), ENOMEM);
	CHECK_OK(mlock(p, PG));
	CHECK_EQ(p[0], 0);
	// ... and the pages already wired.
	CHECK_ERR(mlock(p + PG, PG), ENOMEM);
	// A hole in the range refuses the wiring.
	munmap(p + 3 * PG, PG);
	rl.rlim_cur = rl.rlim_max = 16 * PG;
	T_REQUIRE(setrlimit(RLIMIT_MEMLOCK, &rl) == 0);
	CHECK_ERR(mlock(p + 2 * PG, 2 * PG), ENOMEM);
	CHECK_OK(munlock(p, PG));
	// A range never wired unwires as nothing; one with a hole is refused.
	CHECK_OK(munlock(p + PG, PG));
	CHECK_ERR(munlock(p + 2 * PG, 2 * PG), ENOMEM);
	CHECK_ERR(munlock(p, 0xfffffff0u), EINVAL);
	CHECK_OK(mlockall(MCL_CURRENT | MCL_FUTURE));
	// Wired from the start: new mappings and the grown break are in core
	// before anything touches them.
	char vec[2] = {0, 0};
	char *w = anon(2 * PG);
	T_REQUIRE(w != MAP_FAILED);
	CHECK_OK(mincore(w, 2 * PG, vec));
	CHECKF((vec[0] & MINCORE_INCORE) && (vec[1] & MINCORE_INCORE), "mapped: %#x %#x", vec[0],
	       vec[1]);
	char *brk0 = (char *)(((uintptr_t)end + PG - 1) & ~(uintptr_t)(PG - 1));
	CHECK_OK(obreak(brk0 + PG));
	vec[0] = 0;
	CHECK_OK(mincore(brk0, PG, vec));
	CHECKF(vec[0] & MINCORE_INCORE, "break: %#x", vec[0]);
	CHECK_OK(munlockall());
	char *u = anon(PG);
	T_REQUIRE(u != MAP_FAILED);
	CHECK_OK(mincore(u, PG, vec));
	CHECKF(!(vec[0] & MINCORE_INCORE), "after munlockall: %#x", vec[0]);
	CHECK_ERR(mlockall(0), EINVAL);
	CHECK_ERR(mlockall(4), EINVAL);
	// Only root wires memory.
	T_REQUIRE(setuid(1) == 0);
	CHECK_ERR(mlock(p, PG), EPERM);
	CHECK_ERR(munlock(p, PG), EPERM);
	CHECK_ERR(mlockall(MCL_CURRENT), EPERM);
	CHECK_ERR(munlockall(), EPERM);
	CHECK_ERR(madvise(p, PG, MADV_PROTECT), EPERM);
}

// A wired page is copied into the child at fork. The copy is the child's
// only one, in memory no pager can fill again: it must count as modified,
// or the page daemon would drop it (clean) and the child would read zeros.
static void case_wired_fork(void)
{
	char *data = anon(PG);
	T_REQUIRE(data != MAP_FAILED);
	memset(data, 0x5a, PG);
	char *text = (char *)((uintptr_t)&case_wired_fork & ~(uintptr_t)(PG - 1));
	static const struct {
		const char *what;
		int data;
	} rows[] = {{"program text", 0}, {"written anonymous page", 1}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		char *page = rows[i].data ? data : text;
		T_REQUIRE(mlock(page, PG) == 0);
		char first = page[0];
		pid_t pid = fork();
		T_REQUIRE(pid >= 0);
		if (pid == 0) {
			char vec = 0;
			if (mincore(page, PG, &vec) != 0)
				_exit(1);
			if (!(vec & MINCORE_INCORE))
				_exit(2);
			if (!(vec & (MINCORE_MODIFIED | MINCORE_MODIFIED_OTHER)))
				_exit(3);
			_exit(page[0] == first ? 0 : 4);
		}
		int st = 0;
		CHECK_EQ(waitpid(pid, &st, 0), pid);
		CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "%s: child status %#x", rows[i].what,
		       st);
		CHECK_OK(munlock(page, PG));
	}
}

static void case_madvise(void)
{
	char *p = anon(2 * PG);
	T_REQUIRE(p != MAP_FAILED);
	// Advice never changes the data.
	memset(p, 0x3c, 2 * PG);
	static const int keep[] = {MADV_NORMAL, MADV_RANDOM, MADV_SEQUENTIAL,
				   MADV_WILLNEED, MADV_DONTNEED, MADV_NOSYNC,
				   MADV_AUTOSYNC, MADV_NOCORE, MADV_CORE};
	for (int i = 0; i < T_COUNT(keep); i++) {
		CHECKF(madvise(p, 2 * PG, keep[i]) == 0, "advice %d: errno %d", keep[i], errno);
		CHECKF(p[0] == 0x3c && p[2 * PG - 1] == 0x3c, "advice %d lost the data", keep[i]);
	}
	CHECK_OK(madvise(p, 2 * PG, MADV_SEQUENTIAL));
	CHECK_OK(madvise(p + 5, 10, MADV_NORMAL));
	CHECK_ERR(madvise(p, PG, 11), EINVAL);
	CHECK_ERR(madvise(p, PG, -1), EINVAL);
	CHECK_ERR(madvise((void *)(CEILING - PG), 2 * PG, MADV_NORMAL), EINVAL);
	CHECK_OK(madvise(NULL, 0, MADV_PROTECT));
}

// The break's notices in the kernel's message buffer: how many this
// process got for what, and the two numbers of its first ("%ju KB Max %jd
// KB"). Each notice is rate-limited for the whole system: a program before
// this one may have had the turn (unheard, with nobody reading the log), so
// a case can ask for at most one.
struct notices {
	int mine;
	unsigned long used;
	long max;
};

static struct notices break_notices(const char *what)
{
	struct notices n = {-1, 0, 0};
	size_t len = 0;
	if (sysctlbyname("kern.msgbuf", NULL, &len, NULL, 0) != 0)
		return n;
	char *buf = malloc(len + 1);
	if (buf == NULL || sysctlbyname("kern.msgbuf", buf, &len, NULL, 0) != 0) {
		free(buf);
		return n;
	}
	// Stray NULs in the buffer would end a string search early.
	for (size_t i = 0; i < len; i++)
		if (buf[i] == 0)
			buf[i] = ' ';
	buf[len] = 0;
	char mine[96];
	snprintf(mine, sizeof(mine), "Process (%d,mmap) %s", (int)getpid(), what);
	n.mine = 0;
	for (char *at = buf; (at = strstr(at, what)) != NULL; at += strlen(what)) {
		size_t head = strlen(mine) - strlen(what);
		if (at - buf >= (long)head && strncmp(at - head, mine, head) == 0) {
			if (n.mine++ == 0) {
				char *rest;
				n.used = strtoul(at + strlen(what), &rest, 10);
				if (strncmp(rest, " KB Max ", 8) == 0)
					n.max = strtol(rest + 8, &rest, 10);
				if (strncmp(rest, " KB\n", 4) != 0)
					n.max = -1;
			}
		}
	}
	free(buf);
	return n;
}

static void case_obreak(void)
{
	char *base = (char *)(((uintptr_t)end + PG - 1) & ~(PG - 1));
	CHECK_ERR(obreak((void *)0x1000), EINVAL);
	CHECK_EQ(touch_kills(base + 100, 1), 1);
	CHECK_OK(obreak(base + 2 * PG));
	base[100] = 1;
	base[2 * PG - 1] = 2;
	CHECK_EQ(base[100] + base[2 * PG - 1], 3);
	// Shrinking gives the pages back.
	CHECK_OK(obreak(base + PG));
	CHECK_EQ(base[100], 1);
	CHECK_EQ(touch_kills(base + PG + 10, 1), 1);
	// With a reader on the log device the notices reach the message
	// buffer (busy: the system logger is that reader).
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	T_REQUIRE(klog >= 0 || errno == EBUSY);
	// The data size counts from the data segment's start.
	uintptr_t dstart = ((uintptr_t)etext + PG - 1) & ~(uintptr_t)(PG - 1);
	unsigned long have = ((uintptr_t)base - dstart) >> 10;   // KB
	// Past seven eighths of the data limit: granted, with a notice.
	struct rlimit rl;
	T_REQUIRE(getrlimit(RLIMIT_DATA, &rl) == 0);
	rl.rlim_cur = (have + 4096) << 10;
	T_REQUIRE(setrlimit(RLIMIT_DATA, &rl) == 0);
	CHECK_OK(obreak(base + ((4096 - 256) << 10)));
	CHECK_OK(obreak(base));
	struct notices n = break_notices("has exceeded 85% of RLIMIT_DATA: used ");
	CHECKF(n.mine == 0 || n.mine == 1, "85%% notices: %d", n.mine);
	if (n.mine == 1)
		CHECKF(n.used + 16 > have + 4096 - 256 && n.used < have + 4096 - 256 + 16 &&
			       n.max == (long)(have + 4096),
		       "used %lu KB max %ld KB, %lu KB data", n.used, n.max, have);
	// Past the data limit: refused, and logged at most every 300 s.
	rl.rlim_cur = (have + 1024) << 10;
	T_REQUIRE(setrlimit(RLIMIT_DATA, &rl) == 0);
	CHECK_ERR(obreak(base + (2 << 20)), ENOMEM);
	CHECK_ERR(obreak(base + (2 << 20)), ENOMEM);
	CHECK_OK(obreak(base));
	n = break_notices("attempted to exceed RLIMIT_DATA: attempted ");
	if (klog >= 0)
		close(klog);
	CHECKF(n.mine == 0 || n.mine == 1, "limit notices: %d", n.mine);
	if (n.mine == 1)
		CHECKF(n.used + 16 > have + 2048 && n.used < have + 2048 + 16 &&
			       n.max == (long)(have + 1024),
		       "attempted %lu KB max %ld KB, %lu KB data", n.used, n.max, have);
}

static void case_old_calls(void)
{
	CHECK_EQ(ogetpagesize(), PG);
	CHECK_ERR(sbrk(PG), EOPNOTSUPP);
	CHECK_ERR(sstk(PG), EOPNOTSUPP);
	CHECK_ERR(ovadvise(0), EINVAL);
	// The old call's protection bits go through its table (old 4 is
	// read) and its flag 0x2 means anonymous.
	char *p = ommap(NULL, PG, 4 | 2, 0x2, -1, 0);
	T_REQUIRE(p != MAP_FAILED);
	p[0] = 1;
	CHECK_EQ(p[0], 1);
	char *r = ommap(NULL, PG, 4, 0x2, -1, 0);
	T_REQUIRE(r != MAP_FAILED);
	CHECK_EQ(touch_kills(r, 0), 0);
	CHECK_EQ(touch_kills(r, 1), 1);
}

static void case_vtop(void)
{
	char *p = anon(2 * PG);
	T_REQUIRE(p != MAP_FAILED);
	p[0] = 1;
	uint32_t va = (uint32_t)(uintptr_t)p + 12;
	uint32_t words[2] = {0, 0};
	size_t len = sizeof(words[0]);
	CHECK_OK(sysctlbyname("vm.vtop", words, &len, &va, sizeof(va)));
	CHECKF(words[0] != 0 && (words[0] & (PG - 1)) == 12, "word %#x", words[0]);
	// A page without a translation gives 0.
	len = sizeof(words);
	CHECK_OK(sysctlbyname("vm.vtop", words, &len, &va, sizeof(va)));
	CHECKF(words[1] == 0, "untouched page: %#x", words[1]);
	// The whole translated range is checked, and the size is bounded.
	static uint32_t big[1025];
	len = sizeof(big);
	CHECK_ERR(sysctlbyname("vm.vtop", big, &len, &va, sizeof(va)), EINVAL);
	uint32_t high = 0xbfbfe000u;
	len = 4 * sizeof(words[0]);
	CHECK_ERR(sysctlbyname("vm.vtop", big, &len, &high, sizeof(high)), EINVAL);
	T_REQUIRE(setuid(1) == 0);
	len = sizeof(words[0]);
	CHECK_ERR(sysctlbyname("vm.vtop", words, &len, &va, sizeof(va)), EPERM);
}

static long faults(int major)
{
	struct rusage ru;
	if (getrusage(RUSAGE_SELF, &ru) != 0)
		return -1;
	return major ? ru.ru_majflt : ru.ru_minflt;
}

// Faults resolved in memory count as minor; one the pager had to read
// counts as major.
static void case_fault_counts(void)
{
	enum { N = 8 };
	volatile char *a = anon(N * PG);
	T_REQUIRE(a != MAP_FAILED);
	long min0 = faults(0);
	for (int i = 0; i < N; i++)
		a[i * PG] = 1;
	long min1 = faults(0);
	CHECKF(min1 - min0 >= N, "minor %ld -> %ld", min0, min1);

	// A file no other program opens: its pages are not resident yet.
	int fd = open("/data/faulted", O_RDONLY);
	T_REQUIRE(fd >= 0);
	volatile char *f = mmap(NULL, PG, PROT_READ, MAP_SHARED, fd, 0);
	T_REQUIRE(f != MAP_FAILED);
	char vec = 1;
	CHECK_OK(mincore((void *)f, PG, &vec));
	CHECKF(!(vec & MINCORE_INCORE), "already resident: %#x", vec);
	long maj0 = faults(1);
	char c = f[0];
	long maj1 = faults(1);
	CHECKF(maj1 - maj0 >= 1, "major %ld -> %ld", maj0, maj1);
	char r = 0;
	CHECK_EQ(pread(fd, &r, 1, 0), 1);
	CHECK_EQ(c, r);
	close(fd);
}

// vm.max_user_mmap is the ceiling every mapping of this ABI is held to:
// lowered, a fixed mapping past it is refused and one placed past it is
// taken back; only the superuser may move it.
static void case_max_user_mmap(void)
{
	unsigned long ceiling = 0, low = 0x60000000ul;
	size_t len = sizeof(ceiling);
	T_REQUIRE(sysctlbyname("vm.max_user_mmap", &ceiling, &len, NULL, 0) == 0);
	CHECK_EQ(len, sizeof(ceiling));
	CHECK_EQ(ceiling, CEILING);
	T_REQUIRE(sysctlbyname("vm.max_user_mmap", NULL, NULL, &low, sizeof(low)) == 0);
	errno = 0;
	void *fixed = mmap((void *)(low - PG), 2 * PG, RW, ANON | MAP_FIXED, -1, 0);
	int fixed_errno = errno;
	errno = 0;
	void *placed = mmap((void *)(low + 64 * PG), PG, RW, ANON, -1, 0);
	int placed_errno = errno;
	void *below = mmap((void *)(low - 2 * PG), PG, RW, ANON | MAP_FIXED, -1, 0);
	unsigned long now = 0;
	len = sizeof(now);
	(void)sysctlbyname("vm.max_user_mmap", &now, &len, NULL, 0);
	(void)sysctlbyname("vm.max_user_mmap", NULL, NULL, &ceiling, sizeof(ceiling));
	CHECK_EQ(now, low);
	CHECKF(fixed == MAP_FAILED && fixed_errno == EINVAL, "fixed past: %p errno %d", fixed,
	       fixed_errno);
	CHECKF(placed == MAP_FAILED && placed_errno == ENOMEM, "placed past: %p errno %d", placed,
	       placed_errno);
	CHECK(below == (void *)(low - 2 * PG));
	CHECK(mmap((void *)(low + 64 * PG), PG, RW, ANON, -1, 0) != MAP_FAILED);
	T_REQUIRE(setuid(1) == 0);
	CHECK_ERR(sysctlbyname("vm.max_user_mmap", NULL, NULL, &low, sizeof(low)), EPERM);
}

// vm.max_proc_mmap caps the map entries of a process; 0 lifts the cap.
static void case_max_proc_mmap(void)
{
	int old = 0, one = 1, zero = 0;
	size_t len = sizeof(old);
	T_REQUIRE(sysctlbyname("vm.max_proc_mmap", &old, &len, NULL, 0) == 0);
	// One hundredth of the map entries kmem would hold, 68 bytes each.
	unsigned long kmem = 0;
	size_t klen = sizeof(kmem);
	CHECK_OK(sysctlbyname("vm.kmem_size", &kmem, &klen, NULL, 0));
	CHECKF(old > 0 && (unsigned long)old == kmem / 6800, "vm.max_proc_mmap %d, kmem %lu", old,
	       kmem);
	T_REQUIRE(sysctlbyname("vm.max_proc_mmap", NULL, NULL, &one, sizeof(one)) == 0);
	errno = 0;
	void *capped = anon(PG);
	int capped_errno = errno;
	(void)sysctlbyname("vm.max_proc_mmap", NULL, NULL, &zero, sizeof(zero));
	void *free_ = anon(PG);
	(void)sysctlbyname("vm.max_proc_mmap", NULL, NULL, &old, sizeof(old));
	CHECK(capped == MAP_FAILED && capped_errno == ENOMEM);
	CHECK(free_ != MAP_FAILED);
	CHECK(anon(PG) != MAP_FAILED);
}

static const struct t_case cases[] = {
    {"anonymous", case_anonymous},   {"length_zero", case_length_zero},
    {"ceiling", case_ceiling},       {"data_window", case_data_window},
    {"vmem_limit", case_vmem_limit}, {"stack_limit", case_stack_limit},
    {"munmap_hole", case_munmap_hole}, {"protect_inherit", case_protect_inherit},
    {"stack", case_stack},           {"files", case_files},
    {"file_shared", case_file_shared}, {"file_persist", case_file_persist},
    {"msync_sync_on_disk", case_msync_sync_on_disk},
    {"write_from_own_map", case_write_from_own_map},
    {"file_flags", case_file_flags},           {"dev_zero", case_dev_zero},
    {"dev_mem", case_dev_mem},
    {"msync", case_msync},           {"mincore", case_mincore},
    {"mlock", case_mlock},           {"wired_fork", case_wired_fork},
    {"madvise", case_madvise},
    {"obreak", case_obreak},         {"old_calls", case_old_calls},
    {"vtop", case_vtop},             {"fault_counts", case_fault_counts},
    {"max_proc_mmap", case_max_proc_mmap}, {"max_user_mmap", case_max_user_mmap},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
