// What an ordinary user may do to the kernel, and that it survives: touch
// twice the machine's memory without swap, or run short where the next
// page needed is a page table (another program then kills the hog and its
// memory comes back), give every range call an empty range
// inside a mapping (the process still exits), exit while sharing its
// descriptor table with another process (rfork without a copy), execute
// broken executables and mount corrupted ISO 9660 images
// (tests/system/mkhostile.py makes both).

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

#define RFPROC 0x10
#define PG 4096

static void nap_tenth(void)
{
	struct timespec ts = {0, 100000000};
	nanosleep(&ts, NULL);
}

// The child's exit status within about seconds, or -1 (still running).
static int wait_within(pid_t pid, int seconds)
{
	int st;
	for (int i = 0;; i++) {
		if (waitpid(pid, &st, WNOHANG) == pid)
			return st;
		if (i >= seconds * 10)
			return -1;
		nap_tenth();
	}
}

// The child's exit status within about seconds, or -1 (it is then killed).
static int reap(pid_t pid, int seconds)
{
	int st = wait_within(pid, seconds);
	if (st != -1)
		return st;
	kill(pid, SIGKILL);
	waitpid(pid, &st, 0);
	return -1;
}

static void long_case(int seconds)
{
	struct itimerval it = {{0, 0}, {seconds, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
}

static unsigned vm_count(const char *name)
{
	char full[64];
	unsigned n = 0;
	size_t len = sizeof(n);
	snprintf(full, sizeof(full), "vm.stats.vm.%s", name);
	if (sysctlbyname(full, &n, &len, NULL, 0) != 0)
		return 0;
	return n;
}

static unsigned free_pages(void)
{
	return vm_count("v_free_count");
}

// Broken executables (tests/system/mkhostile.py): each is refused with an
// errno, or starts and dies of a signal; none hangs the caller or the
// kernel. The refusals the header alone decides are pinned.
static void case_broken_executables(void)
{
	static const struct {
		const char *name;
		int want; // the errno, or 0: refused or killed, either
	} rows[] = {
	    {"trunc_header", ENOEXEC},     {"trunc_phdrs", ENOEXEC},
	    {"trunc_half", ENOEXEC},       {"phoff_far", ENOEXEC},
	    {"phnum_huge", ENOEXEC},       {"phentsize_bad", ENOEXEC},
	    {"entry_kernel", 0},           {"entry_null", 0},
	    {"load_kernel", ENOEXEC},      {"load_wraps", ENOEXEC},
	    {"filesz_over_memsz", ENOEXEC}, {"offset_past_end", ENOEXEC},
	    {"align_odd", 0},              {"interp_unterminated", 0},
	    {"interp_huge", 0},            {"interp_past_end", 0},
	    {"interp_self", 0},            {"script_loop_a", ENOEXEC},
	    {"script_loop_b", ENOEXEC},    {"script_long_line", 0},
	    {"script_unterminated", 0},
	};
	long_case(120);
	for (int i = 0; i < T_COUNT(rows); i++) {
		char path[64];
		snprintf(path, sizeof(path), "/bin/bad/%s", rows[i].name);
		pid_t pid = fork();
		T_REQUIRE(pid >= 0);
		if (pid == 0) {
			char *argv[] = {(char *)rows[i].name, NULL};
			char *envv[] = {NULL};
			execve(path, argv, envv);
			_exit(errno < 100 ? 100 + errno : 99);
		}
		int st = reap(pid, 20);
		CHECKF(st != -1, "%s: exec or the program never ended", rows[i].name);
		if (st == -1)
			continue;
		bool refused = WIFEXITED(st) && WEXITSTATUS(st) >= 100;
		printf("# %s: %s %d\n", rows[i].name, refused ? "errno" : "status",
		       refused ? WEXITSTATUS(st) - 100 : st);
		if (rows[i].want != 0)
			CHECKF(refused && WEXITSTATUS(st) - 100 == rows[i].want,
			       "%s: status %#x, want errno %d", rows[i].name, st, rows[i].want);
		else
			CHECKF(refused || WIFSIGNALED(st), "%s: ran to status %#x", rows[i].name, st);
	}
}

// A set-user-id program started by an ordinary user with its standard
// input and error closed gets /dev/null in their place, and runs.
static void case_setid_without_std(void)
{
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		if (setgid(6) != 0 || setuid(5) != 0)
			_exit(90);
		close(0);
		close(2);
		char *argv[] = {"probe", "fds", "0", "1", "2", NULL};
		execve("/bin/suidprobe", argv, NULL);
		_exit(91);
	}
	int st = reap(pid, 20);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "status %#x", st);
}

// The control device's request record (see mdctl.c).
struct md_ioctl {
	unsigned md_version, md_unit;
	int md_type;
	char *md_file;
	int64_t md_mediasize;
	unsigned md_sectorsize, md_options;
	uint64_t md_base;
	int md_fwheads, md_fwsectors;
	int64_t md_offset;
	int md_pad[95];
} __attribute__((packed, aligned(4)));
_Static_assert(sizeof(struct md_ioctl) == 436, "md_ioctl layout");
#define MDCTL_ATTACH 0xC1B46D00UL
#define MDCTL_DETACH 0xC1B46D01UL
#define MD_VNODE 2
#define MD_AUTOUNIT 0x04
#define MD_READONLY 0x08
#define MNT_RDONLY 0x1
#define MNT_FORCE 0x80000
int nmount(struct iovec *iov, unsigned n, int flags);
int unmount(const char *path, int flags);

#define NAMES 64
struct names {
	int n;
	char name[NAMES][64];
};

// The names in a directory (but "." and ".."), at most NAMES of them.
static int list_dir(const char *dir, struct names *out)
{
	out->n = 0;
	int fd = open(dir, O_RDONLY);
	if (fd < 0)
		return -1;
	char buf[4096];
	int got;
	long base;
	while (out->n < NAMES && (got = getdirentries(fd, buf, sizeof(buf), &base)) > 0) {
		for (int off = 0; off < got && out->n < NAMES;) {
			struct dirent *e = (struct dirent *)(buf + off);
			if (e->d_reclen == 0)
				break;
			off += e->d_reclen;
			if (e->d_fileno == 0 || strcmp(e->d_name, ".") == 0 ||
			    strcmp(e->d_name, "..") == 0)
				continue;
			snprintf(out->name[out->n++], 64, "%s", e->d_name);
		}
	}
	close(fd);
	return 0;
}

// Everything below dir, depth first, within bounds (a looping image must
// not make the walk itself endless): stat, list, read a little.
static int walk(const char *dir, int depth)
{
	static struct names levels[7];
	struct names *here = &levels[depth];
	if (list_dir(dir, here) != 0)
		return 0;
	int seen = 0;
	char path[512], buf[4096];
	for (int i = 0; i < here->n; i++) {
		snprintf(path, sizeof(path), "%s/%s", dir, here->name[i]);
		seen++;
		struct stat sb;
		if (stat(path, &sb) != 0)
			continue;
		if (S_ISDIR(sb.st_mode)) {
			if (depth < 6)
				seen += walk(path, depth + 1);
			continue;
		}
		int fd = open(path, O_RDONLY);
		if (fd >= 0) {
			(void)read(fd, buf, sizeof(buf));
			(void)pread(fd, buf, sizeof(buf), 1 << 20);
			close(fd);
		}
	}
	struct stat sb;
	snprintf(path, sizeof(path), "%s/..", dir);
	(void)stat(path, &sb);
	return seen;
}

// Attaches the image, mounts it, walks it and lets go of both; the exit
// status is how many names the walk saw (capped), 250 when the mount was
// refused, 251 and up when the attach went wrong.
static void image_child(const char *image)
{
	int ctl = open("/dev/mdctl", O_RDWR);
	if (ctl < 0)
		_exit(251);
	struct md_ioctl m;
	memset(&m, 0, sizeof(m));
	m.md_type = MD_VNODE;
	m.md_file = (char *)image;
	m.md_options = MD_AUTOUNIT | MD_READONLY;
	if (ioctl(ctl, MDCTL_ATTACH, &m) != 0)
		_exit(252);
	char dev[32];
	snprintf(dev, sizeof(dev), "/dev/md%u", m.md_unit);
	struct stat sb;
	for (int i = 0; i < 200 && stat(dev, &sb) != 0; i++)
		nap_tenth();
	const char *kv[] = {"fstype", "cd9660", "fspath", "/mnt/bad", "from", dev};
	struct iovec iov[6];
	for (int i = 0; i < 6; i++) {
		iov[i].iov_base = (void *)kv[i];
		iov[i].iov_len = strlen(kv[i]) + 1;
	}
	int status = 250;
	if (nmount(iov, 6, MNT_RDONLY) == 0) {
		int n = walk("/mnt/bad", 0);
		status = n < 249 ? n : 249;
		if (unmount("/mnt/bad", 0) != 0 && unmount("/mnt/bad", MNT_FORCE) != 0)
			_exit(253);
	}
	struct md_ioctl dt;
	memset(&dt, 0, sizeof(dt));
	dt.md_unit = m.md_unit;
	if (ioctl(ctl, MDCTL_DETACH, &dt) != 0)
		_exit(254);
	_exit(status);
}

// Corrupted ISO 9660 images attached as memory disks and mounted: each is
// refused or served, never a panic or a hang, and every unit and mount is
// given back. The intact image walks whole.
static void case_broken_images(void)
{
	long_case(600);
	static struct names imgs;
	T_REQUIRE(list_dir("/img/bad", &imgs) == 0);
	int images = 0;
	for (int i = 0; i < imgs.n; i++) {
		const char *name = imgs.name[i];
		if (strstr(name, ".iso") == NULL)
			continue;
		char path[300];
		snprintf(path, sizeof(path), "/img/bad/%s", name);
		images++;
		pid_t pid = fork();
		T_REQUIRE(pid >= 0);
		if (pid == 0)
			image_child(path);
		int st = reap(pid, 30);
		CHECKF(st != -1, "%s: the walk never ended", name);
		if (st == -1)
			continue;
		CHECKF(WIFEXITED(st) && WEXITSTATUS(st) <= 250, "%s: status %#x", name, st);
		if (strcmp(name, "base.iso") == 0)
			CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 7, "%s: status %#x", name, st);
		printf("# %s: %s %d\n", name,
		       WIFEXITED(st) && WEXITSTATUS(st) == 250 ? "refused" : "walked",
		       WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st));
	}
	CHECKF(images >= 20, "only %d images", images);
}

// The process that watches a hog and kills it holds every page it will
// touch: once the hog has the rest and there is no swap, a page of its
// own program the page daemon freed (text or read-only data it has not
// used for a while) would never come back, and nothing would kill the
// hog. Wired pages are copied at fork, so the children share none.
static void hold_own_pages(void)
{
	T_REQUIRE(mlockall(MCL_CURRENT) == 0);
}

// Memory exhausted by an ordinary user: the hog stalls, SIGKILL ends it
// even while it waits for a page, and what it held comes back.
static void case_oom_hog_killable(void)
{
	long_case(120);
	unsigned long phys = 0;
	size_t len = sizeof(phys);
	T_REQUIRE(sysctlbyname("hw.physmem", &phys, &len, NULL, 0) == 0 && phys > 0);
	hold_own_pages();
	volatile unsigned long *touched =
	    mmap(NULL, PG, PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0);
	T_REQUIRE(touched != MAP_FAILED);
	*touched = 0;
	unsigned before = free_pages();
	T_REQUIRE(before > 0);
	size_t want = phys / PG * 2;
	pid_t hog = fork();
	T_REQUIRE(hog >= 0);
	if (hog == 0) {
		if (setgid(1) != 0 || setuid(1) != 0)
			_exit(2);
		char *p = mmap(NULL, want * PG, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE,
			       -1, 0);
		if (p == MAP_FAILED)
			_exit(3);
		for (size_t i = 0; i < want; i++) {
			p[i * PG] = 1;
			*touched = i + 1;
		}
		_exit(4); // all of it: there was swap after all
	}
	// Until the hog stops getting pages for two seconds.
	unsigned long last = (unsigned long)-1;
	for (int still = 0, i = 0; still < 20 && i < 900; i++) {
		nap_tenth();
		unsigned long now = *touched;
		still = now == last ? still + 1 : 0;
		last = now;
	}
	CHECKF(last > phys / PG / 4, "the hog touched only %lu pages", last);
	CHECK_EQ(kill(hog, SIGKILL), 0);
	int st = reap(hog, 30);
	CHECKF(st != -1, "the hog did not die of SIGKILL");
	if (st != -1)
		CHECKF(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL, "hog status %#x", st);
	// Its pages are free again (the page daemon may keep a few busy for
	// a while: poll generously, ask for three quarters).
	unsigned now = 0;
	for (int i = 0; i < 300 && (now = free_pages()) < before / 4 * 3; i++)
		nap_tenth();
	CHECKF(now >= before / 4 * 3,
	       "%u pages free after the kill, %u before (cache %u, inactive %u, active %u, wired %u)",
	       now, before, vm_count("v_cache_count"), vm_count("v_inactive_count"),
	       vm_count("v_active_count"), vm_count("v_wire_count"));
	munmap((void *)touched, PG);
	munlockall();
}

// Until a counter another process raises stops moving for two seconds (at
// most 90); its last value.
static unsigned long until_still(volatile unsigned long *counter)
{
	unsigned long last = (unsigned long)-1;
	for (int still = 0, i = 0; still < 20 && i < 900; i++) {
		nap_tenth();
		unsigned long now = *counter;
		still = now == last ? still + 1 : 0;
		last = now;
	}
	return last;
}

static long seconds(void)
{
	struct timeval tv;
	gettimeofday(&tv, NULL);
	return (long)tv.tv_sec;
}

#define NBPDR (4ul << 20)
#define SPARSE_REGIONS 256ul

// Memory exhausted where the next page a process needs is a page table: a
// region shared with the hog, whose pages are all resident, is read by a
// second user process one page per 4 MB (each read needs a new page table
// and nothing else) after the hog has taken every other page. That reader
// can be killed while it waits, and so can a sender of a file whose pages
// are not in memory; the memory comes back. Once the hog
// runs, this process writes only pages it has already made its own (a
// copy-on-write fault would wait for memory too): the children are
// started and told to go through a shared page.
enum { HOG_PAGES, READER_REGIONS, HOG_GO, READER_GO, SENDER_GO, SENDER_SENDING };

static void wait_for_go(volatile unsigned long *flag)
{
	while (*flag == 0)
		nap_tenth();
}

static void case_oom_page_tables_killable(void)
{
	long_case(180);
	unsigned long phys = 0;
	size_t len = sizeof(phys);
	T_REQUIRE(sysctlbyname("hw.physmem", &phys, &len, NULL, 0) == 0 && phys > 0);
	hold_own_pages();
	volatile unsigned long *count =
	    mmap(NULL, PG, PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0);
	T_REQUIRE(count != MAP_FAILED);
	memset((void *)count, 0, PG);
	char *shared = mmap(NULL, SPARSE_REGIONS * NBPDR, PROT_READ | PROT_WRITE,
			    MAP_ANON | MAP_SHARED, -1, 0);
	T_REQUIRE(shared != MAP_FAILED);
	unsigned before = free_pages();
	pid_t reader = fork();
	T_REQUIRE(reader >= 0);
	if (reader == 0) {
		if (setgid(1) != 0 || setuid(1) != 0)
			_exit(2);
		wait_for_go(&count[READER_GO]);
		for (unsigned long i = 0; i < SPARSE_REGIONS; i++) {
			(void)*(volatile char *)(shared + i * NBPDR);
			count[READER_REGIONS] = i + 1;
		}
		for (;;)
			pause();
	}
	// Then a sender of a file whose pages are not in memory: its wait for
	// a page can be killed too.
	int file = open("/img/bad/flips7.iso", O_RDONLY), sv[2];
	T_REQUIRE(file >= 0 && socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	pid_t sender = fork();
	T_REQUIRE(sender >= 0);
	if (sender == 0) {
		if (setgid(1) != 0 || setuid(1) != 0)
			_exit(2);
		wait_for_go(&count[SENDER_GO]);
		count[SENDER_SENDING] = 1;
		off_t sent = 0;
		(void)sendfile(file, sv[0], 0, 256 * 1024, NULL, &sent, 0);
		_exit(3);
	}
	pid_t hog = fork();
	T_REQUIRE(hog >= 0);
	if (hog == 0) {
		if (setgid(1) != 0 || setuid(1) != 0)
			_exit(2);
		wait_for_go(&count[HOG_GO]);
		for (unsigned long i = 0; i < SPARSE_REGIONS; i++)
			shared[i * NBPDR] = 1;
		size_t want = phys / PG * 2;
		char *p = mmap(NULL, want * PG, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE,
			       -1, 0);
		if (p == MAP_FAILED)
			_exit(3);
		for (size_t i = 0; i < want; i++) {
			p[i * PG] = 1;
			count[HOG_PAGES] = i + 1;
		}
		_exit(4);
	}
	// Make the pages written below this process's own before the hog
	// runs: the stack and the output buffer.
	long t0 = seconds();
	printf("# the reader is %d, the hog %d\n", (int)reader, (int)hog);
	fflush(stdout);
	count[HOG_GO] = 1;
	unsigned long took = until_still(&count[HOG_PAGES]);
	count[READER_GO] = 1;
	unsigned long read_regions = until_still(&count[READER_REGIONS]);
	printf("# the hog stalled after %lu pages, the reader after %lu of %lu regions (%ld s)\n",
	       took, read_regions, SPARSE_REGIONS, seconds() - t0);
	CHECKF(took > phys / PG / 4, "the hog touched only %lu pages", took);
	CHECKF(read_regions < SPARSE_REGIONS,
	       "the reader mapped every region: no page-table shortage");
	count[SENDER_GO] = 1;
	for (int i = 0; i < 20; i++)
		nap_tenth();
	int st = wait_within(sender, 0);
	CHECKF(st == -1 && count[SENDER_SENDING], "the sender did not wait (status %#x)", st);
	CHECK_EQ(kill(sender, SIGKILL), 0);
	int sender_st = wait_within(sender, 30);
	CHECKF(sender_st != -1, "the sender did not die of SIGKILL while short of pages");
	CHECK_EQ(kill(reader, SIGKILL), 0);
	st = wait_within(reader, 30);
	CHECKF(st != -1, "the reader did not die of SIGKILL while short of page tables");
	if (st != -1)
		CHECKF(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL, "reader status %#x", st);
	CHECK_EQ(kill(hog, SIGKILL), 0);
	CHECKF(reap(hog, 30) != -1, "the hog did not die of SIGKILL");
	// With the hog's memory back a reader that ignored the kill goes too.
	if (st == -1)
		(void)reap(reader, 30);
	if (sender_st == -1)
		(void)reap(sender, 30);
	close(file);
	close(sv[0]);
	close(sv[1]);
	munmap(shared, SPARSE_REGIONS * NBPDR);
	unsigned now = 0;
	for (int i = 0; i < 300 && (now = free_pages()) < before / 4 * 3; i++)
		nap_tenth();
	CHECKF(now >= before / 4 * 3, "%u pages free after the kills, %u before", now, before);
	munmap((void *)count, PG);
	munlockall();
}

// Every call that takes a range, with an empty one inside a mapping and at
// its start: each answers, and the process that made them exits and is
// reaped (an entry left in transition kept exit waiting for ever).
static void case_empty_ranges(void)
{
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		char *p = mmap(NULL, 4 * PG, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0);
		if (p == MAP_FAILED)
			_exit(1);
		p[0] = p[PG] = 1;
		char vec[4];
		for (char *a = p; a <= p + PG; a += PG) {
			(void)mlock(a, 0);
			(void)munlock(a, 0);
			(void)mprotect(a, 0, PROT_READ);
			(void)madvise(a, 0, MADV_WILLNEED);
			(void)msync(a, 0, MS_ASYNC);
			(void)minherit(a, 0, 0);
			(void)mincore(a, 0, vec);
		}
		// The mapping is whole afterwards: unlock, unmap and remap it.
		if (munlock(p, 4 * PG) != 0 && errno != ENOMEM)
			_exit(2);
		if (munmap(p, 4 * PG) != 0)
			_exit(3);
		_exit(0);
	}
	CHECK_EQ(reap(pid, 20), 0);
}

// A child sharing its parent's descriptor table (no copy) exits first; the
// parent's table stays whole, and a second sharer goes the same way.
static void case_shared_table_exit(void)
{
	int fds[2];
	T_REQUIRE(pipe(fds) == 0);
	for (int round = 0; round < 2; round++) {
		pid_t pid = rfork(RFPROC);
		T_REQUIRE(pid >= 0);
		if (pid == 0)
			_exit(write(fds[1], "x", 1) == 1 ? 0 : 1);
		CHECK_EQ(reap(pid, 20), 0);
		char c = 0;
		CHECK_EQ(read(fds[0], &c, 1), 1);
		CHECK_EQ(c, 'x');
	}
	CHECK_EQ(close(fds[0]), 0);
	CHECK_EQ(close(fds[1]), 0);
}

static const struct t_case cases[] = {
    {"empty_ranges", case_empty_ranges},
    {"broken_executables", case_broken_executables},
    {"broken_images", case_broken_images},
    {"setid_without_std", case_setid_without_std},
    {"shared_table_exit", case_shared_table_exit},
};

// Only in a boot of their own (tests/system/hostile_boots.py), one each:
// /etc/hostile.oom names the case. They take every page of the machine for
// a while, and the other cases have run in the ordinary boot.
static const struct t_case oom_cases[] = {
    {"oom_hog_killable", case_oom_hog_killable},
    {"oom_page_tables_killable", case_oom_page_tables_killable},
};

int main(int argc, char **argv)
{
	int flag = open("/etc/hostile.oom", O_RDONLY);
	if (flag < 0)
		return t_main(argc, argv, cases, T_COUNT(cases));
	char name[64] = {0};
	ssize_t n = read(flag, name, sizeof(name) - 1);
	close(flag);
	for (ssize_t i = 0; i < n; i++)
		if (name[i] == '\n')
			name[i] = 0;
	char *args[] = {argv[0], name, NULL};
	return t_main(2, args, oom_cases, T_COUNT(oom_cases));
}
