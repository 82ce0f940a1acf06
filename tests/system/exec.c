// Program execution from user space: an ELF program checking its own
// stack image, a "#!" script with an argument, a caught signal, the
// 262144-byte argument limit, the images exec refuses, and what the ELF
// activator tells the user's terminal about images it cannot run; files
// open for writing and the "nosuid" and "noexec" mount words.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

// Runs path with the vectors in a child; its wait status, or -1.
static int run(const char *path, char *const argv[], char *const envv[])
{
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		execve(path, argv, envv);
		_exit(99);
	}
	int status = 0;
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	return status;
}

static void case_elf_stack_image(void)
{
	char *argv[] = {"exectest", "alpha", "beta", NULL};
	char *envv[] = {"HOME=/", "TERM=vt100", NULL};
	int status = run("/bin/exectest", argv, envv);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0,
	       "exectest: status 0x%x (exit N is its failed check)", status);
}

static void case_script_with_argument(void)
{
	char *argv[] = {"script", "one", "two", NULL};
	char *envv[] = {"MODE=script", NULL};
	int status = run("/bin/script", argv, envv);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0,
	       "script: status 0x%x (exit N is exectest's failed check)", status);
}

static volatile int caught;

static void on_usr1(int sig)
{
	caught = sig;
}

static void case_signal_caught(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_EQ(caught, SIGUSR1);
}

#define ARG_MAX 262144

// Arguments and environment of total bytes (strings with their NULs),
// in 4 KiB strings and one remainder, with probe's "ok" first.
static char **vector_of(int total, char ***envp)
{
	static char blob[ARG_MAX + 8192];
	static char *vec[80];
	static char *env[2];
	int n = 0;
	vec[n++] = "probe";
	vec[n++] = "ok";
	total -= 6 + 3;
	char *p = blob;
	while (total > 0) {
		int len = total > 4096 ? 4096 : total;
		memset(p, 'a', (size_t)len - 1);
		p[len - 1] = 0;
		vec[n++] = p;
		p += len;
		total -= len;
	}
	vec[n] = NULL;
	env[0] = NULL;
	*envp = env;
	return vec;
}

// In a child; the exec's errno, or 0 when the program ran and exited 0.
static int exec_errno(const char *path, char *const argv[], char *const envp[])
{
	int p[2];
	if (pipe(p) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		fcntl(p[1], F_SETFD, FD_CLOEXEC);
		execve(path, argv, envp);
		int e = errno;
		write(p[1], &e, sizeof(e));
		_exit(99);
	}
	close(p[1]);
	int e = 0;
	ssize_t n = read(p[0], &e, sizeof(e));
	close(p[0]);
	int status = -1;
	waitpid(pid, &status, 0);
	if (n == sizeof(e))
		return e;
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1000 + status;
}

static void case_argument_limit(void)
{
	char **envp;
	char **argv = vector_of(ARG_MAX - 4096, &envp);
	CHECK_EQ(exec_errno("/bin/probe", argv, envp), 0);
	argv = vector_of(ARG_MAX, &envp);
	CHECK_EQ(exec_errno("/bin/probe", argv, envp), 0);
	argv = vector_of(ARG_MAX + 1, &envp);
	CHECK_EQ(exec_errno("/bin/probe", argv, envp), E2BIG);
	argv = vector_of(ARG_MAX + 8000, &envp);
	CHECK_EQ(exec_errno("/bin/probe", argv, envp), E2BIG);
	// A script's interpreter line makes the list longer: at the limit
	// there is no room for it.
	argv = vector_of(ARG_MAX, &envp);
	CHECK_EQ(exec_errno("/bin/script", argv, envp), E2BIG);
}

static void case_refused_images(void)
{
	static const struct {
		const char *path;
		int err;
	} rows[] = {
		{"/bin/notaprog", ENOEXEC},
		{"/bin/noexec", EACCES},
		{"/bin/missing", ENOENT},
		{"/bin/badinterp", ENOENT},
		{"/bin/loop", ENOEXEC},
		{"/bin/empty", ENOEXEC},
		{"/bin/nointerp", ENOEXEC},
		{"/bin", EACCES},
		{"/bin/probe/x", ENOTDIR},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		char *argv[] = {"x", NULL};
		int e = exec_errno(rows[i].path, argv, NULL);
		CHECKF(e == rows[i].err, "%s: %s, want %s", rows[i].path,
		       e >= 1000 ? "ran" : strerror(e), strerror(rows[i].err));
	}
	// A vector at an address no page backs.
	static volatile uintptr_t bad_vector = 4;
	CHECK_EQ(exec_errno("/bin/probe", (char **)bad_vector, NULL), EFAULT);
	// No argument vector at all.
	CHECK_EQ(exec_errno("/bin/probe", NULL, NULL), EFAULT);
	// A path of 1023 characters is taken; one of 1024 is not.
	static char path[1100];
	for (int len = 1023; len <= 1024; len++) {
		int k = (len - 10) / 2;
		strcpy(path, len - 10 - 2 * k ? "//bin/" : "/bin/");
		for (int j = 0; j < k; j++)
			strcat(path, "./");
		strcat(path, "probe");
		T_REQUIRE((int)strlen(path) == len);
		char *argv[] = {"probe", "ok", NULL};
		int e = exec_errno(path, argv, NULL);
		CHECKF(e == (len == 1023 ? 0 : ENAMETOOLONG), "%d characters: %d", len, e);
	}
}

// A program being run is busy for writing, even on the read-only root
// (the busy check comes before the file system's own refusal); a file no
// one runs gets the read-only refusal.
static void case_text_busy(void)
{
	const char *self = "/bin/t/exec";
	CHECK_ERR(open(self, O_WRONLY), ETXTBSY);
	CHECK_ERR(open(self, O_RDWR), ETXTBSY);
	CHECK_ERR(open(self, O_WRONLY | O_TRUNC), ETXTBSY);
	int fd = open(self, O_RDONLY);
	CHECK(fd >= 0);
	CHECK_ERR(open("/bin/notaprog", O_WRONLY), EROFS);
}

// Segments sharing a page: the page allows each one's access.
static void case_segments_sharing_a_page(void)
{
	char *argv[] = {"sharedpage", NULL};
	int status = run("/bin/sharedpage", argv, NULL);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "status 0x%x", status);
}

static void nap(void)
{
	struct timespec ts = {0, 1000000};
	nanosleep(&ts, NULL);
}

static int get_knob(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	T_REQUIRE(sysctlbyname(name, &v, &len, NULL, 0) == 0);
	return v;
}

static void set_knob(const char *name, int v)
{
	T_REQUIRE(sysctlbyname(name, NULL, NULL, &v, sizeof(v)) == 0);
}

// With debug.elf32_trace set the auxiliary vector starts with (11, 1);
// exectest, told so, checks that pair before the usual order.
static void case_trace_pair(void)
{
	char *argv[] = {"exectest", "alpha", "beta", NULL};
	char *traced[] = {"HOME=/", "TERM=vt100", "TRACE=1", NULL};
	char *plain[] = {"HOME=/", "TERM=vt100", NULL};
	int was = get_knob("debug.elf32_trace");
	set_knob("debug.elf32_trace", 1);
	int on = run("/bin/exectest", argv, traced);
	int on_unwarned = run("/bin/exectest", argv, plain);
	set_knob("debug.elf32_trace", 0);
	int off = run("/bin/exectest", argv, traced);
	set_knob("debug.elf32_trace", was);
	CHECKF(WIFEXITED(on) && WEXITSTATUS(on) == 0, "traced: status 0x%x", on);
	// Without the pair expected, the vector's first type is 11, not 3.
	CHECKF(WIFEXITED(on_unwarned) && WEXITSTATUS(on_unwarned) == 20,
	       "traced, unwarned: status 0x%x", on_unwarned);
	CHECKF(WIFEXITED(off) && WEXITSTATUS(off) == 35, "untraced: status 0x%x", off);
}

// ELF32 offsets this program writes to (its own transcription).
#define E_IDENT_OSABI 7
#define E_PHOFF 28
#define E_PHNUM 44
#define P_TYPE 0
#define P_OFFSET 4
#define P_FILESZ 16
#define P_MEMSZ 20
#define PT_LOAD 1
#define PT_INTERP 3

static unsigned char image[64 * 1024];
static size_t image_len;

static void load_exectest(void)
{
	int fd = open("/bin/exectest", O_RDONLY);
	T_REQUIRE(fd >= 0);
	ssize_t n = read(fd, image, sizeof(image));
	close(fd);
	T_REQUIRE(n > 52 && n < (ssize_t)sizeof(image));
	image_len = (size_t)n;
}

static uint32_t word(const unsigned char *at)
{
	uint32_t v;
	memcpy(&v, at, 4);
	return v;
}

static void set_word(unsigned char *at, uint32_t v)
{
	memcpy(at, &v, 4);
}

// The program header of the given type (the first), or the first one of
// another type when want is 0.
static unsigned char *phdr_of(unsigned char *img, uint32_t type, int other)
{
	uint32_t off = word(img + E_PHOFF);
	unsigned n = (unsigned)img[E_PHNUM] | (unsigned)img[E_PHNUM + 1] << 8;
	for (unsigned i = 0; i < n; i++) {
		unsigned char *ph = img + off + 32 * i;
		if (other ? word(ph + P_TYPE) != type : word(ph + P_TYPE) == type)
			return ph;
	}
	return NULL;
}

static void write_image(const char *path, const unsigned char *img)
{
	unlink(path);
	int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0755);
	T_REQUIRE(fd >= 0);
	T_REQUIRE(write(fd, img, image_len) == (ssize_t)image_len);
	close(fd);
}

// Runs path in a new session whose controlling terminal is the pty pair
// q5; what the program and the kernel wrote to it goes into out. The wait
// status, or -1.
static int run_on_tty(const char *path, char *out, size_t room)
{
	int ctl = open("/dev/ptyq5", O_RDWR);
	T_REQUIRE(ctl >= 0);
	// Held open here so that the child's last close leaves the output.
	int keep = open("/dev/ttyq5", O_RDWR | O_NOCTTY);
	T_REQUIRE(keep >= 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(ctl);
		close(keep);
		if (setsid() < 0)
			_exit(97);
		int t = open("/dev/ttyq5", O_RDWR);
		if (t < 0 || ioctl(t, 0x20007461UL /* TIOCSCTTY */, 0) != 0)
			_exit(98);
		char *argv[] = {"x", NULL};
		execve(path, argv, NULL);
		_exit(99);
	}
	T_REQUIRE(pid > 0);
	// Read while it runs: an exiting session leader waits for its
	// terminal's output to drain.
	int status = -1, done = 0;
	size_t got = 0;
	ssize_t n;
	fcntl(ctl, F_SETFL, O_NONBLOCK);
	for (;;) {
		while (got + 1 < room && (n = read(ctl, out + got, room - 1 - got)) > 0)
			got += (size_t)n;
		if (done)
			break;
		pid_t w = waitpid(pid, &status, WNOHANG);
		if (w == pid || w < 0)
			done = 1;
		else
			nap();
	}
	out[got] = 0;
	close(keep);
	close(ctl);
	return status;
}

// An image the activator cannot run says why on the user's terminal: an
// unknown brand (the old image takes the error), a segment with more file
// bytes than memory, a missing interpreter (the old image is gone, so the
// process ends with SIGABRT), and a data segment over the data limit.
// "mount -u -o MODE /": the root read-write or read-only again.
static int update_root(const char *mode)
{
	pid_t pid = fork();
	if (pid == 0) {
		char *argv[] = {"/sbin/mount", "-u", "-o", (char *)mode, "/", NULL};
		execv(argv[0], argv);
		_exit(127);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

static void case_activator_messages(void)
{
	static unsigned char img[sizeof(image)];
	static char out[512];
	int status;

	load_exectest();
	// The crafted images need a writable volume: the scratch volume where
	// the boot has one, else the root made writable for the case (the
	// boots from disks carry no scratch volumes).
	int scratch = access(SCRATCH_UFS1, F_OK) == 0;
	if (!scratch)
		T_REQUIRE(update_root("rw") == 0);
	const char *dir = scratch ? SCRATCH_MP "/elf" : "/elfcases";
	char nobrand[64], longfile[64], nointerp[64];
	snprintf(nobrand, sizeof nobrand, "%s/nobrand", dir);
	snprintf(longfile, sizeof longfile, "%s/longfile", dir);
	snprintf(nointerp, sizeof nointerp, "%s/nointerp", dir);
	if (scratch)
		scratch_enter(SCRATCH_UFS1);
	// An ISO 9660 root stays read-only: the first-process boot has
	// nothing writable at all.
	if (mkdir(dir, 0755) != 0 && errno == EROFS)
		t_skip("no writable volume in this boot");

	// OS-ABI 0 with no interpreter falls back to brand 9; with the
	// fallback naming no brand, the not-known message with the value 0.
	memcpy(img, image, image_len);
	T_REQUIRE(img[E_IDENT_OSABI] == 0);
	write_image(nobrand, img);
	int fallback = get_knob("kern.elf32.fallback_brand");
	set_knob("kern.elf32.fallback_brand", 5);
	status = run_on_tty(nobrand, out, sizeof(out));
	set_knob("kern.elf32.fallback_brand", fallback);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 99, "nobrand: 0x%x", status);
	CHECKF(strstr(out, "ELF binary type \"0\" not known.") != NULL, "nobrand: '%s'", out);
	status = run_on_tty(nobrand, out, sizeof(out));
	// Under the fallback it runs (exectest's check 4: other arguments).
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 4, "fallback: 0x%x", status);
	CHECKF(strstr(out, "not known") == NULL, "fallback: '%s'", out);

	// More file bytes than memory in a loaded segment.
	memcpy(img, image, image_len);
	unsigned char *load = phdr_of(img, PT_LOAD, 0);
	T_REQUIRE(load != NULL);
	set_word(load + P_FILESZ, word(load + P_MEMSZ) + 1);
	write_image(longfile, img);
	status = run_on_tty(longfile, out, sizeof(out));
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 99, "longfile: 0x%x", status);
	CHECKF(strstr(out, "elf_load_section: truncated ELF file") != NULL,
	       "longfile: '%s'", out);

	// An interpreter that is not there: the path "/nx" lives in the
	// identification bytes 9 to 12, a spare header becomes its PT_INTERP.
	memcpy(img, image, image_len);
	unsigned char *spare = phdr_of(img, PT_LOAD, 1);
	T_REQUIRE(spare != NULL);
	memcpy(img + 9, "/nx", 4);
	set_word(spare + P_TYPE, PT_INTERP);
	set_word(spare + P_OFFSET, 9);
	set_word(spare + P_FILESZ, 4);
	write_image(nointerp, img);
	status = run_on_tty(nointerp, out, sizeof(out));
	CHECKF(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT, "nointerp: 0x%x", status);
	CHECKF(strstr(out, "ELF interpreter /nx not found") != NULL, "nointerp: '%s'", out);

	// A data limit of nothing: refused once the old image is gone.
	pid_t pid = fork();
	if (pid == 0) {
		struct rlimit rl;
		getrlimit(RLIMIT_DATA, &rl);
		rl.rlim_cur = 0;
		setrlimit(RLIMIT_DATA, &rl);
		char *argv[] = {"exectest", NULL};
		execve("/bin/exectest", argv, NULL);
		_exit(99);
	}
	T_REQUIRE(pid > 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT, "data limit: 0x%x", status);

	unlink(nobrand);
	unlink(longfile);
	unlink(nointerp);
	rmdir(dir);
	if (scratch)
		scratch_leave();
	else
		CHECK_EQ(update_root("ro"), 0);
}

int nmount(struct iovec *iov, unsigned n, int flags);
int unmount(const char *path, int flags);

// The scratch volume at /ufs, with one mount option word (or none).
static int mount_scratch_with(const char *word)
{
	struct iovec iov[8] = {
	    {(void *)"fstype", 7}, {(void *)"ufs", 4},
	    {(void *)"fspath", 7}, {(void *)SCRATCH_MP, sizeof(SCRATCH_MP)},
	    {(void *)"from", 5},   {(void *)SCRATCH_UFS1, sizeof(SCRATCH_UFS1)},
	    {(void *)word, word != NULL ? strlen(word) + 1 : 0}, {NULL, 0},
	};
	return nmount(iov, word != NULL ? 8 : 6, 0);
}

// Copies /bin/probe to path with the mode and owner given.
static void copy_probe(const char *path, mode_t mode, uid_t uid)
{
	static char buf[64 * 1024];
	int in = open("/bin/probe", O_RDONLY);
	T_REQUIRE(in >= 0);
	ssize_t n = read(in, buf, sizeof(buf));
	close(in);
	T_REQUIRE(n > 0 && n < (ssize_t)sizeof(buf));
	int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0700);
	T_REQUIRE(out >= 0);
	T_REQUIRE(write(out, buf, (size_t)n) == n);
	close(out);
	T_REQUIRE(chown(path, uid, 0) == 0 && chmod(path, mode) == 0);
}

// A file open for writing cannot be run; a "nosuid" volume runs a
// set-user-id file with the caller's ids, a "noexec" one runs nothing.
static void case_writers_and_mount_words(void)
{
	// The boots from disks have no scratch volume to mount with the
	// words; the main boot checks them.
	if (access(SCRATCH_UFS1, F_OK) != 0) {
		printf("exec: no scratch volume in this boot, mount words not checked\n");
		return;
	}
	T_REQUIRE(mount_scratch_with(NULL) == 0);
	const char *plain = SCRATCH_MP "/xprobe", *suid = SCRATCH_MP "/xsuidprobe";
	copy_probe(plain, 0755, 0);
	copy_probe(suid, 04755, 5);
	char *ok[] = {"probe", "ok", NULL};
	int fd = open(plain, O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(exec_errno(plain, ok, NULL), ETXTBSY);
	close(fd);
	CHECK_EQ(exec_errno(plain, ok, NULL), 0);
	char *as5[] = {"probe", "ids", "0", "5", "0", "0", "1", "5", NULL};
	char *as0[] = {"probe", "ids", "0", "0", "0", "0", "0", "0", NULL};
	CHECK_EQ(exec_errno(suid, as5, NULL), 0);
	CHECK_OK(unmount(SCRATCH_MP, 0));

	T_REQUIRE(mount_scratch_with("nosuid") == 0);
	int e = exec_errno(suid, as0, NULL);
	CHECKF(e == 0, "nosuid: %d", e);
	CHECK_OK(unmount(SCRATCH_MP, 0));

	T_REQUIRE(mount_scratch_with("noexec") == 0);
	CHECK_EQ(exec_errno(plain, ok, NULL), EACCES);
	CHECK_OK(unmount(SCRATCH_MP, 0));

	T_REQUIRE(mount_scratch_with(NULL) == 0);
	CHECK_OK(unlink(plain));
	CHECK_OK(unlink(suid));
	CHECK_OK(unmount(SCRATCH_MP, 0));
}

int __mac_execve(const char *path, char *const argv[], char *const envv[], void *label);

// The stack knobs read from the caller's own ABI, the argument limit,
// and the execve that takes a label (none here).
static void case_exec_knobs(void)
{
	static const struct {
		int mib[2];
		unsigned long want;
	} rows[] = {
		{{1, 32}, 0xbfb7eff0ul}, // kern.ps_strings
		{{1, 33}, 0xbfb7f000ul}, // kern.usrstack
		{{1, 8}, 262144},        // kern.argmax
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		unsigned long v = 0;
		size_t len = sizeof(v);
		CHECK_OK(sysctl(rows[i].mib, 2, &v, &len, NULL, 0));
		CHECKF(v == rows[i].want && len == sizeof(v), "mib 1.%d: %#lx (%u bytes)",
		       rows[i].mib[1], v, (unsigned)len);
		CHECK_ERR(sysctl(rows[i].mib, 2, NULL, NULL, &v, sizeof(v)), EPERM);
	}
	// The stack is at least readable and writable.
	CHECK_EQ(get_knob("kern.stackprot") & 3, 3);
	CHECK_EQ(get_knob("kern.ps_arg_cache_limit"), 256);
	char *argv[] = {"probe", "ok", NULL};
	CHECK_ERR(__mac_execve("/bin/probe", argv, NULL, NULL), ENOSYS);
}

static const struct t_case cases[] = {
	{"elf_stack_image", case_elf_stack_image},
	{"script_with_argument", case_script_with_argument},
	{"signal_caught", case_signal_caught},
	{"argument_limit", case_argument_limit},
	{"refused_images", case_refused_images},
	{"text_busy", case_text_busy},
	{"segments_sharing_a_page", case_segments_sharing_a_page},
	{"trace_pair", case_trace_pair},
	{"activator_messages", case_activator_messages},
	{"writers_and_mount_words", case_writers_and_mount_words},
	{"exec_knobs", case_exec_knobs},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
