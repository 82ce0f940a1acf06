// Program execution from user space: an ELF program checking its own
// stack image, a "#!" script with an argument, a caught signal, the
// 262144-byte argument limit, and the images exec refuses.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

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

static const struct t_case cases[] = {
	{"elf_stack_image", case_elf_stack_image},
	{"script_with_argument", case_script_with_argument},
	{"signal_caught", case_signal_caught},
	{"argument_limit", case_argument_limit},
	{"refused_images", case_refused_images},
	{"text_busy", case_text_busy},
	{"segments_sharing_a_page", case_segments_sharing_a_page},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
