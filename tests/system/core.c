// Core files of programs that die of SIGSEGV at a known address, SIGABRT
// and SIGQUIT, single- and multi-threaded, read back here with this
// program's own transcription of the ELF core layout; and the policy
// rows: dumps off, a zero limit, a link or someone else's file at the
// name, the index search, a name too long, a limit too small, and the
// owner and no-dump flag of a set-id process's core.

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "thr.h"
#include "ufs_scratch.h"

#define CORE_DIR SCRATCH_MP "/cores"
#define WCOREFLAG 0x80

// The ELF core as this program reads it.
struct ehdr {
	uint8_t ident[16];
	uint16_t type, machine;
	uint32_t version, entry, phoff, shoff, flags;
	uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct phdr {
	uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
_Static_assert(sizeof(struct ehdr) == 52 && sizeof(struct phdr) == 32, "ELF");
// Offsets in the thread status note's descriptor.
#define ST_CURSIG 20
#define ST_TID 24
#define ST_REGS 28
#define REG_ESI (4 * 4) // fs, es, ds, edi, esi, ...
#define REG_EIP (13 * 4)

// Mapped only once the child is dead, so it is not part of the cores.
#define CORE_BUF_SIZE (2 * 1024 * 1024)
static char *core_buf;
static long core_len;

static char secret[] = "core-secret-42";
static volatile long marker = 0x5eed1234;

static void set_string(const char *name, const char *v)
{
	CHECKF(sysctlbyname(name, 0, 0, v, strlen(v) + 1) == 0, "%s: errno %d", name, errno);
}

static int set_int(const char *name, int v)
{
	return sysctlbyname(name, 0, 0, &v, sizeof(v));
}

static int get_int(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	sysctlbyname(name, &v, &len, 0, 0);
	return v;
}

static int load_core(const char *path)
{
	int fd = open(path, O_RDONLY);
	core_len = -1;
	if (fd < 0)
		return -1;
	if (core_buf == NULL)
		core_buf = mmap(0, CORE_BUF_SIZE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0);
	if (core_buf == MAP_FAILED)
		return -1;
	core_len = read(fd, core_buf, CORE_BUF_SIZE);
	close(fd);
	return core_len > 0 ? 0 : -1;
}

// The descriptor of the n-th note of a type, or null.
static const uint8_t *find_note(uint32_t type, int n, uint32_t *size)
{
	const struct ehdr *eh = (const void *)core_buf;
	const struct phdr *ph = (const void *)(core_buf + eh->phoff);
	if (ph->type != 4)
		return NULL;
	uint32_t off = ph->offset, end = ph->offset + ph->filesz;
	while (off + 12 <= end && end <= (uint32_t)core_len) {
		const uint32_t *h = (const void *)(core_buf + off);
		const uint8_t *desc = (const uint8_t *)(h + 3) + ((h[0] + 3) & ~3u);
		if (h[2] == type && memcmp(h + 3, "Kestova", 8) == 0 && n-- == 0) {
			*size = h[1];
			return desc;
		}
		off += 12 + ((h[0] + 3) & ~3u) + ((h[1] + 3) & ~3u);
	}
	return NULL;
}

// Bytes of the dead process's memory at addr, from its load segments.
static const char *core_memory(uintptr_t addr, size_t len)
{
	const struct ehdr *eh = (const void *)core_buf;
	for (int i = 1; i < eh->phnum; i++) {
		const struct phdr *ph = (const void *)(core_buf + eh->phoff + 32 * i);
		if (ph->type == 1 && addr >= ph->vaddr && addr + len <= ph->vaddr + ph->filesz &&
		    ph->offset + ph->filesz <= (uint32_t)core_len)
			return core_buf + ph->offset + (addr - ph->vaddr);
	}
	return NULL;
}

static uint32_t word_at(const uint8_t *p)
{
	uint32_t w;
	memcpy(&w, p, 4);
	return w;
}

__attribute__((noinline, noreturn)) static void fault_at_known_address(void)
{
	// The marker in %esi, then a load from an unmapped page.
	__asm__ volatile("movl $0x1234abcd, %%esi\n\tmovl 0x1000, %%eax" ::: "esi", "eax", "memory");
	__builtin_unreachable();
}

static int tid_pipe[2];

static void *blocker(void *arg)
{
	(void)arg;
	for (;;)
		pause();
	return NULL;
}

// The child: reports its thread id, then dies of sig.
static void die_of(int sig, int nthreads)
{
	static struct rt_thread t[4];
	for (int i = 0; i < nthreads; i++)
		rt_thread_start(&t[i], blocker, 0, 0);
	long tid;
	thr_self(&tid);
	write(tid_pipe[1], &tid, sizeof(tid));
	marker++;
	if (sig == SIGSEGV)
		fault_at_known_address();
	signal(sig, SIG_DFL);
	kill(getpid(), sig);
	for (;;)
		pause();
}

static pid_t last_pid;

// Forks a child that dies of sig; its wait status and thread id.
static int run_dying(int sig, int nthreads, long *tid)
{
	CHECK_OK(pipe(tid_pipe));
	pid_t pid = fork();
	last_pid = pid;
	if (pid == 0)
		die_of(sig, nthreads);
	close(tid_pipe[1]);
	*tid = 0;
	read(tid_pipe[0], tid, sizeof(*tid));
	close(tid_pipe[0]);
	int st = 0;
	waitpid(pid, &st, 0);
	return st;
}

static void enter(void)
{
	scratch_enter(SCRATCH_UFS1);
	mkdir(CORE_DIR, 0777);
	set_string("kern.corefile", CORE_DIR "/%N.%P.core");
}

static void leave(void)
{
	set_string("kern.corefile", "%N.core.%I");
	scratch_leave();
}

static void core_path(char *buf, pid_t pid)
{
	snprintf(buf, 128, CORE_DIR "/core.%d.core", (int)pid);
}

static void check_core(int sig, long tid, int nthreads)
{
	const struct ehdr *eh = (const void *)core_buf;
	uint32_t size;

	CHECK(memcmp(eh->ident, "\177ELF\1\1\1\11", 8) == 0);
	CHECK_EQ(eh->type, 4);
	CHECK_EQ(eh->machine, 3);
	CHECK_EQ(eh->phoff, 52);
	CHECK_EQ(eh->phentsize, 32);
	CHECK(eh->phnum >= 3);
	const uint8_t *ps = find_note(3, 0, &size);
	T_REQUIRE(ps != NULL);
	CHECK_EQ(size, 108);
	CHECK_EQ(word_at(ps), 1);
	CHECK_STREQ((const char *)ps + 8, "core");
	CHECK_STREQ((const char *)ps + 25, "core");
	int nstatus = 0;
	for (int i = 0; find_note(1, i, &size) != NULL; i++) {
		const uint8_t *st = find_note(1, i, &size);
		CHECK_EQ(size, 104);
		CHECK_EQ(word_at(st + 8), 76);
		CHECK_EQ(word_at(st + 12), 176);
		CHECK_EQ(word_at(st + ST_CURSIG), sig);
		CHECK(find_note(2, i, &size) != NULL && size == 176);
		nstatus++;
	}
	CHECK_EQ(nstatus, 1 + nthreads);
	// The dumping thread comes first.
	const uint8_t *st0 = find_note(1, 0, &size);
	T_REQUIRE(st0 != NULL);
	CHECK_EQ(word_at(st0 + ST_TID), tid);
	if (sig == SIGSEGV) {
		CHECK_EQ(word_at(st0 + ST_REGS + REG_ESI), 0x1234abcd);
		uint32_t eip = word_at(st0 + ST_REGS + REG_EIP);
		CHECK(eip >= (uint32_t)(uintptr_t)fault_at_known_address &&
		      eip < (uint32_t)(uintptr_t)fault_at_known_address + 64);
	}
	// The dead process's data: the string and the counter it bumped.
	const char *s = core_memory((uintptr_t)secret, sizeof(secret));
	CHECK(s != NULL && strcmp(s, "core-secret-42") == 0);
	const char *m = core_memory((uintptr_t)&marker, sizeof(marker));
	CHECK(m != NULL && word_at((const uint8_t *)m) == 0x5eed1235);
}

static void dump_case(int sig, int nthreads)
{
	char path[128];
	long tid;
	enter();
	int st = run_dying(sig, nthreads, &tid);
	CHECK(WIFSIGNALED(st));
	CHECK_EQ(WTERMSIG(st), sig);
	CHECK(st & WCOREFLAG);
	core_path(path, last_pid);
	T_REQUIRE(load_core(path) == 0);
	check_core(sig, tid, nthreads);
	struct stat sb;
	CHECK_OK(stat(path, &sb));
	CHECK(sb.st_flags & UF_NODUMP);
	CHECK_EQ(sb.st_uid, 0);
	CHECK_EQ(sb.st_mode & 0777, 0660);
	// One core stays for the host's tools (core_check.py), which find the
	// dead process's string and counter at the addresses printed here.
	if (sig == SIGSEGV) {
		CHECK_OK(rename(path, CORE_DIR "/keep.core"));
		printf("core-host: secret %p marker %p\n", (void *)secret, (void *)&marker);
	}
	else
		unlink(path);
	leave();
}

static void case_segv(void) { dump_case(SIGSEGV, 0); }
static void case_abort(void) { dump_case(SIGABRT, 0); }
static void case_quit_threaded(void) { dump_case(SIGQUIT, 2); }

// ---- Policy ---------------------------------------------------------------

static int dies_with_core(const char *corefile)
{
	long tid;
	set_string("kern.corefile", corefile);
	int st = run_dying(SIGABRT, 0, &tid);
	return WIFSIGNALED(st) && (st & WCOREFLAG);
}

static int exists(const char *path)
{
	struct stat sb;
	return lstat(path, &sb) == 0;
}

static off_t size_of(const char *path)
{
	struct stat sb;
	return stat(path, &sb) == 0 ? sb.st_size : -1;
}

static void case_policy_off_and_limits(void)
{
	enter();
	unlink(CORE_DIR "/off.core");
	CHECK_OK(set_int("kern.coredump", 0));
	CHECK(!dies_with_core(CORE_DIR "/off.core"));
	CHECK(!exists(CORE_DIR "/off.core"));
	CHECK_OK(set_int("kern.coredump", 1));
	// Not shutting down (the flag reads 0 and is the kernel's own), so
	// the shutdown setting keeps nothing back.
	CHECK_EQ(get_int("hw.re.qvt_rebooting"), 0);
	CHECK_ERR(set_int("hw.re.qvt_rebooting", 1), EPERM);
	CHECK_OK(set_int("kern.coredump_on_shutdown", 0));
	CHECK(dies_with_core(CORE_DIR "/shut.core"));
	CHECK_OK(set_int("kern.coredump_on_shutdown", 1));
	CHECK_OK(unlink(CORE_DIR "/shut.core"));

	struct rlimit old, zero = {0, 0};
	getrlimit(RLIMIT_CORE, &old);
	CHECK_OK(setrlimit(RLIMIT_CORE, &zero));
	CHECK(!dies_with_core(CORE_DIR "/off.core"));
	CHECK(!exists(CORE_DIR "/off.core"));
	// Too small for the header and segments: an empty file.
	struct rlimit small = {8192, old.rlim_max};
	CHECK_OK(setrlimit(RLIMIT_CORE, &small));
	CHECK(!dies_with_core(CORE_DIR "/small.core"));
	CHECK_EQ(size_of(CORE_DIR "/small.core"), 0);
	CHECK_OK(setrlimit(RLIMIT_CORE, &old));
	unlink(CORE_DIR "/small.core");
	leave();
}

static void case_policy_unsafe_names(void)
{
	enter();
	int fd = open(CORE_DIR "/target", O_CREAT | O_WRONLY | O_TRUNC, 0644);
	CHECK(fd >= 0);
	write(fd, "keep", 4);
	close(fd);
	// A symbolic link at the name is not followed.
	unlink(CORE_DIR "/sym.core");
	CHECK_OK(symlink(CORE_DIR "/target", CORE_DIR "/sym.core"));
	CHECK(!dies_with_core(CORE_DIR "/sym.core"));
	// A second link to another file.
	unlink(CORE_DIR "/hard.core");
	CHECK_OK(link(CORE_DIR "/target", CORE_DIR "/hard.core"));
	CHECK(!dies_with_core(CORE_DIR "/hard.core"));
	CHECK_EQ(size_of(CORE_DIR "/target"), 4);
	// A directory.
	mkdir(CORE_DIR "/dir.core", 0755);
	CHECK(!dies_with_core(CORE_DIR "/dir.core"));
	// A file another user made (and could hold open) gets nothing.
	fd = open(CORE_DIR "/theirs.core", O_CREAT | O_WRONLY | O_TRUNC, 0666);
	CHECK(fd >= 0);
	write(fd, "theirs", 6);
	close(fd);
	CHECK_OK(chown(CORE_DIR "/theirs.core", 1000, 1000));
	CHECK(!dies_with_core(CORE_DIR "/theirs.core"));
	CHECK_EQ(size_of(CORE_DIR "/theirs.core"), 6);
	// Its own earlier file is reused.
	CHECK_OK(chown(CORE_DIR "/theirs.core", 0, 0));
	CHECK(dies_with_core(CORE_DIR "/theirs.core"));
	CHECK(size_of(CORE_DIR "/theirs.core") > 4096);
	unlink(CORE_DIR "/sym.core");
	unlink(CORE_DIR "/hard.core");
	unlink(CORE_DIR "/theirs.core");
	unlink(CORE_DIR "/target");
	rmdir(CORE_DIR "/dir.core");
	leave();
}

static void case_policy_index_and_template(void)
{
	char path[64];
	enter();
	CHECK_OK(set_int("debug.ncores", 11));
	CHECK_EQ(get_int("debug.ncores"), 10);
	CHECK_OK(set_int("debug.ncores", -1));
	CHECK_EQ(get_int("debug.ncores"), 0);
	CHECK_OK(set_int("debug.ncores", 5));
	for (int i = 0; i < 5; i++) {
		snprintf(path, sizeof(path), CORE_DIR "/core.core.%d", i);
		unlink(path);
	}
	for (int i = 0; i < 3; i++) {
		snprintf(path, sizeof(path), CORE_DIR "/core.core.%d", i);
		close(open(path, O_CREAT | O_WRONLY, 0600));
	}
	// Three exist: the next index; an unknown conversion adds nothing,
	// two percent signs give one. Each big core is emptied once seen, to
	// keep the volume's space.
	CHECK(dies_with_core(CORE_DIR "/%N.%X%%core.%I"));
	CHECK(size_of(CORE_DIR "/core.%core.0") > 4096);
	unlink(CORE_DIR "/core.%core.0");
	CHECK(dies_with_core(CORE_DIR "/%N.core.%I"));
	CHECK(size_of(CORE_DIR "/core.core.3") > 4096);
	CHECK_OK(truncate(CORE_DIR "/core.core.3", 0));
	CHECK(dies_with_core(CORE_DIR "/%N.core.%I"));
	CHECK(size_of(CORE_DIR "/core.core.4") > 4096);
	CHECK_OK(truncate(CORE_DIR "/core.core.4", 0));
	// All five exist: the last is overwritten.
	CHECK(dies_with_core(CORE_DIR "/%N.core.%I"));
	CHECK(size_of(CORE_DIR "/core.core.4") > 4096);
	CHECK_EQ(size_of(CORE_DIR "/core.core.3"), 0);
	unlink(CORE_DIR "/core.core.4");
	// The pid and uid conversions.
	long tid;
	set_string("kern.corefile", CORE_DIR "/u%U.p%P");
	CHECK_OK(pipe(tid_pipe));
	pid_t pid = fork();
	if (pid == 0)
		die_of(SIGABRT, 0);
	close(tid_pipe[1]);
	read(tid_pipe[0], &tid, sizeof(tid));
	close(tid_pipe[0]);
	int st;
	waitpid(pid, &st, 0);
	snprintf(path, sizeof(path), CORE_DIR "/u0.p%d", (int)pid);
	CHECK(size_of(path) > 4096);
	unlink(path);
	// A name longer than 1024 bytes: no core.
	char tmpl[600];
	strcpy(tmpl, CORE_DIR "/");
	while (strlen(tmpl) < 580)
		strcat(tmpl, "%N%N%N%N");
	CHECK(!dies_with_core(tmpl));
	for (int i = 0; i < 5; i++) {
		snprintf(path, sizeof(path), CORE_DIR "/core.core.%d", i);
		unlink(path);
	}
	leave();
}

static void sugid_child(void)
{
	// Changed credentials mark the process set-id (the user stays root,
	// who may use the volume's reserved blocks).
	if (setgid(77) != 0)
		_exit(9);
	signal(SIGABRT, SIG_DFL);
	kill(getpid(), SIGABRT);
	_exit(8);
}

static void case_sugid_owner(void)
{
	enter();
	CHECK_OK(chmod(CORE_DIR, 0777));
	set_string("kern.corefile", CORE_DIR "/sugid.core");
	unlink(CORE_DIR "/sugid.core");
	CHECK_OK(set_int("kern.sugid_core_uid", 5));
	CHECK_OK(set_int("kern.sugid_core_gid", 6));
	pid_t pid = fork();
	if (pid == 0)
		sugid_child();
	int st;
	waitpid(pid, &st, 0);
	CHECK(WIFSIGNALED(st) && (st & WCOREFLAG));
	struct stat sb;
	CHECK_OK(stat(CORE_DIR "/sugid.core", &sb));
	CHECK_EQ(sb.st_uid, 5);
	CHECK_EQ(sb.st_gid, 6);
	CHECK(sb.st_flags & UF_NODUMP);
	// Set-id dumps off: nothing.
	unlink(CORE_DIR "/sugid.core");
	CHECK_OK(set_int("kern.sugid_coredump", 0));
	pid = fork();
	if (pid == 0)
		sugid_child();
	waitpid(pid, &st, 0);
	CHECK(WIFSIGNALED(st) && !(st & WCOREFLAG));
	CHECK(!exists(CORE_DIR "/sugid.core"));
	CHECK_OK(set_int("kern.sugid_coredump", 1));
	CHECK_OK(set_int("kern.sugid_core_uid", 0));
	CHECK_OK(set_int("kern.sugid_core_gid", 0));
	leave();
}

static const struct t_case cases[] = {
	{"abort", case_abort},
	{"quit_threaded", case_quit_threaded},
	{"policy_off_and_limits", case_policy_off_and_limits},
	{"policy_unsafe_names", case_policy_unsafe_names},
	{"policy_index_and_template", case_policy_index_and_template},
	{"sugid_owner", case_sugid_owner},
	// Last: its core stays on the small volume for the host.
	{"segv", case_segv},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
