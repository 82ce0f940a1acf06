// The runtime's C side: program start, exit, the wrappers the plain
// stubs cannot be, the string routines and a bump allocator.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program and gives it a small C library on top of raw system call stubs. __start takes
// the arguments and environment off the entry stack, calls main and hands its result to exit,
// which runs the registered functions, flushes stdio and ends the process. Many of the wrappers
// fill in default arguments or a pad word and forward the call; a few convert results. malloc
// carves blocks from one static arena, and the string routines serve the rest of the library.
int errno;
char **environ;
// The program's name for messages: argv[0] past its last '/'.
char *__progname = "";
unsigned *__auxv;
unsigned __entry_ebx, __entry_edx;

// Weak: a program with an entry of its own (interp) has no main.
int main(int argc, char **argv, char **envp) __attribute__((weak));
__attribute__((noreturn)) void __sys_exit(int status);
pid_t __rt_fork(void);
pid_t __rt_vfork(void);
int __rt_rfork(int flags);
ssize_t __sys_pread(int fd, void *buf, size_t n, int pad, off_t off);
void *__sys_mmap(void *addr, size_t len, int prot, int flags, int fd, int pad, off_t off);
ssize_t __sys_pwrite(int fd, const void *buf, size_t n, int pad, off_t off);
off_t __sys_lseek(int fd, int pad, off_t off, int whence);
int __sys_truncate(const char *path, int pad, off_t len);
int __sys_ftruncate(int fd, int pad, off_t len);
int __sys_getlogin(char *buf, u_int n);
int __sys_nanosleep(const struct timespec *req, struct timespec *rem);
int __sys_setitimer(int which, const struct itimerval *v, struct itimerval *ov);
void __stdio_flush(void);

__attribute__((used, noreturn)) void __start(unsigned *sp)
{
	// The entry stack holds argc, the argv pointers, a NULL, the environment pointers, another
	// NULL, then the auxiliary vector. With argc 2, argv is sp[1] and sp[2], the NULL is sp[3] and
	// envp starts at sp[4]. Stepping in unsigned words needs 32-bit pointers.
	int argc = (int)sp[0];
	char **argv = (char **)&sp[1];
	char **envp = argv + argc + 1;
	environ = envp;
	if (argc > 0 && argv[0] != NULL) {
		__progname = argv[0];
		// A slash with nothing after it does not count, so "/bin/ls" gives "ls" while "a/b/" gives
		// "b/".
		for (char *p = argv[0]; *p != '\0'; p++)
			if (*p == '/' && p[1] != '\0')
				__progname = p + 1;
	}
	char **e = envp;
	while (*e != NULL)
		e++;
	__auxv = (unsigned *)(e + 1);
	exit(main(argc, argv, envp));
}

static void (*atexit_fns[8])(void);
static int atexit_count;

int atexit(void (*fn)(void))
{
	if (atexit_count == 8)
		return -1;
	atexit_fns[atexit_count++] = fn;
	return 0;
}

void exit(int status)
{
	// Last registered runs first. The count drops before the call, so a function that itself calls
	// exit is not entered again, and one registered meanwhile still runs. Flushing comes after, so
	// output printed by these functions is written too.
	while (atexit_count > 0)
		atexit_fns[--atexit_count]();
	__stdio_flush();
	__sys_exit(status);
}

// Skips the registered functions and the flush, so a line still buffered by printf is lost.
void _exit(int status)
{
	__sys_exit(status);
}

void abort(void)
{
	__stdio_flush();
	// If SIGABRT is caught or ignored, kill returns and the exit below still ends the process.
	kill(getpid(), SIGABRT);
	__sys_exit(127);
}

// The child must not write out the parent's buffered lines again.
pid_t fork(void)
{
	__stdio_flush();
	return __rt_fork();
}

pid_t vfork(void)
{
	__stdio_flush();
	return __rt_vfork();
}

int rfork(int flags)
{
	__stdio_flush();
	return __rt_rfork(flags);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
	return __sys_mmap(addr, len, prot, flags, fd, 0, off);
}

// The calls with a 64-bit argument take a pad word before it.
off_t lseek(int fd, off_t off, int whence)
{
	return __sys_lseek(fd, 0, off, whence);
}

int truncate(const char *path, off_t len)
{
	return __sys_truncate(path, 0, len);
}

int ftruncate(int fd, off_t len)
{
	return __sys_ftruncate(fd, 0, len);
}

ssize_t pread(int fd, void *buf, size_t n, off_t off)
{
	return __sys_pread(fd, buf, n, 0, off);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
	return __sys_pwrite(fd, buf, n, 0, off);
}

ssize_t send(int s, const void *buf, size_t len, int flags)
{
	return sendto(s, buf, len, flags, NULL, 0);
}

ssize_t recv(int s, void *buf, size_t len, int flags)
{
	return recvfrom(s, buf, len, flags, NULL, NULL);
}

int creat(const char *path, mode_t mode)
{
	return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int execv(const char *path, char *const argv[])
{
	return execve(path, argv, environ);
}

pid_t waitpid(pid_t pid, int *status, int options)
{
	return wait4(pid, status, options, NULL);
}

pid_t wait(int *status)
{
	return wait4(-1, status, 0, NULL);
}

int getlogin_r(char *buf, size_t n)
{
	return __sys_getlogin(buf, n) == 0 ? 0 : errno;
}

char *getcwd(char *buf, size_t size)
{
	return __getcwd(buf, size) == 0 ? buf : NULL;
}

unsigned sleep(unsigned seconds)
{
	struct timespec ts = {(int32_t)seconds, 0}, rem = {0, 0};
	if (__sys_nanosleep(&ts, &rem) == 0)
		return 0;
	return (unsigned)rem.tv_sec;
}

// The real timer as whole seconds: what was left of the last alarm comes
// back rounded, and never as 0 while one is still pending.
unsigned alarm(unsigned seconds)
{
	// The zero interval makes the timer fire once, and zero seconds turns it off. Longer requests
	// are cut to 100000000 seconds.
	struct itimerval it = {{0, 0}, {(int32_t)(seconds > 100000000 ? 100000000 : seconds), 0}};
	struct itimerval old = {{0, 0}, {0, 0}};
	if (__sys_setitimer(ITIMER_REAL, &it, &old) != 0)
		return 0;
	unsigned left = (unsigned)old.it_value.tv_sec;
	// 3.6 seconds left returns 4, 3.2 returns 3 and 0.2 returns 1.
	if (old.it_value.tv_usec >= 500000 || (left == 0 && old.it_value.tv_usec > 0))
		left++;
	return left;
}

int raise(int sig)
{
	return kill(getpid(), sig);
}

sig_t signal(int sig, sig_t handler)
{
	struct sigaction sa, old;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = handler;
	sa.sa_flags = SA_RESTART;
	if (sigaction(sig, &sa, &old) != 0)
		return SIG_ERR;
	return old.sa_handler;
}

static int sig_ok(int sig)
{
	if (sig <= 0 || sig > 128) {
		errno = EINVAL;
		return 0;
	}
	return 1;
}

int sigemptyset(sigset_t *set)
{
	memset(set, 0, sizeof(*set));
	return 0;
}

int sigfillset(sigset_t *set)
{
	memset(set, 0xff, sizeof(*set));
	return 0;
}

int sigaddset(sigset_t *set, int sig)
{
	if (!sig_ok(sig))
		return -1;
	// Signal n is bit n - 1, in words of 32: signal 33 is word 1, bit 0. Without sig_ok, signal 0
	// would index before the array.
	set->__bits[(sig - 1) >> 5] |= 1u << ((sig - 1) & 31);
	return 0;
}

int sigdelset(sigset_t *set, int sig)
{
	if (!sig_ok(sig))
		return -1;
	set->__bits[(sig - 1) >> 5] &= ~(1u << ((sig - 1) & 31));
	return 0;
}

int sigismember(const sigset_t *set, int sig)
{
	if (!sig_ok(sig))
		return -1;
	return (set->__bits[(sig - 1) >> 5] >> ((sig - 1) & 31)) & 1;
}

char *getenv(const char *name)
{
	size_t n = strlen(name);
	// The '=' test demands the whole name: "PA" matches the first two bytes of "PATH=x" but finds
	// 'T' next. The result points into the environment string itself.
	for (char **e = environ; e != NULL && *e != NULL; e++)
		if (strncmp(*e, name, n) == 0 && (*e)[n] == '=')
			return *e + n + 1;
	return NULL;
}

// A bump allocator: test programs are short-lived.
static char arena[2 << 20] __attribute__((aligned(16)));
static size_t arena_used;

void *malloc(size_t n)
{
	// Sizes round up to 16, so 20 takes 32 and each block stays aligned like the arena. Comparing
	// with the space left, not adding first, keeps the test from wrapping. A size of 0 returns the
	// current position without moving it, so the next block has the same address.
	n = (n + 15) & ~(size_t)15;
	if (n > sizeof(arena) - arena_used) {
		errno = ENOMEM;
		return NULL;
	}
	void *p = arena + arena_used;
	arena_used += n;
	return p;
}

void *calloc(size_t n, size_t size)
{
	if (size != 0 && n > (size_t)-1 / size) {
		errno = ENOMEM;
		return NULL;
	}
	void *p = malloc(n * size);
	if (p != NULL)
		memset(p, 0, n * size);
	return p;
}

void free(void *p)
{
	(void)p;
}

unsigned long strtoul(const char *s, char **end, int base)
{
	while (*s == ' ' || *s == '\t')
		s++;
	int neg = 0;
	if (*s == '-' || *s == '+')
		neg = *s++ == '-';
	// Base 0 picks the base from the prefix: "0x1f" is read in 16 as 31, "010" in 8 as 8, "12" in
	// 10.
	if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		s += 2;
		base = 16;
	} else if (base == 0) {
		base = s[0] == '0' ? 8 : 10;
	}
	unsigned long v = 0;
	for (;; s++) {
		int d;
		if (*s >= '0' && *s <= '9')
			d = *s - '0';
		else if (*s >= 'a' && *s <= 'z')
			d = *s - 'a' + 10;
		else if (*s >= 'A' && *s <= 'Z')
			d = *s - 'A' + 10;
		else
			break;
		if (d >= base)
			break;
		v = v * (unsigned long)base + (unsigned long)d;
	}
	if (end != NULL)
		*end = (char *)s;
	// Negation is modulo the word size, so "-1" becomes all ones, which strtol casts back to -1.
	return neg ? -v : v;
}

long strtol(const char *s, char **end, int base)
{
	return (long)strtoul(s, end, base);
}

int atoi(const char *s)
{
	return (int)strtol(s, NULL, 10);
}

// Blocks of 16 bytes or more move with the string instructions, a word
// an instruction (the daemons clear and copy message bodies of kilobytes
// per change); the tail and short blocks by bytes.
void *memcpy(void *d, const void *s, size_t n)
{
	char *dp = d;
	const char *sp = s;
	if (n >= 16) {
		size_t words = n / 4;
		// The first rep leaves ecx at 0 and both pointers just past the words, so reloading ecx
		// with n % 4 lets the second finish the tail: 23 bytes move as 5 words and 3 bytes. cld
		// makes the pointers count upwards.
		__asm__ __volatile__("cld; rep movsl; movl %3, %%ecx; rep movsb"
				     : "+D"(dp), "+S"(sp), "+c"(words)
				     : "r"((unsigned)(n % 4))
				     : "memory", "cc");
		return d;
	}
	while (n-- > 0)
		*dp++ = *sp++;
	return d;
}

void *memmove(void *d, const void *s, size_t n)
{
	char *dp = d;
	const char *sp = s;
	if (dp < sp) {
		return memcpy(d, s, n);  // a forward copy is safe
	} else {
		// With d above s, copying from the last byte down reads each overlapped byte before it is
		// overwritten. The branch above depends on memcpy working upwards.
		while (n-- > 0)
			dp[n] = sp[n];
	}
	return d;
}

void *memset(void *d, int c, size_t n)
{
	unsigned char *dp = d;
	if (n >= 16) {
		size_t words = n / 4;
		// Repeats the byte in all four positions: 0x2a becomes 0x2a2a2a2a.
		unsigned w = (unsigned char)c * 0x01010101u;
		__asm__ __volatile__("cld; rep stosl; movl %3, %%ecx; rep stosb"
				     : "+D"(dp), "+c"(words)
				     : "a"(w), "r"((unsigned)(n % 4))
				     : "memory", "cc");
		return d;
	}
	while (n-- > 0)
		*dp++ = (unsigned char)c;
	return d;
}

int memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *ap = a, *bp = b;
	for (; n > 0; n--, ap++, bp++)
		if (*ap != *bp)
			return *ap - *bp;
	return 0;
}

void *memchr(const void *s, int c, size_t n)
{
	const unsigned char *p = s;
	for (; n > 0; n--, p++)
		if (*p == (unsigned char)c)
			return (void *)p;
	return NULL;
}

size_t strlen(const char *s)
{
	size_t n = 0;
	while (s[n] != 0)
		n++;
	return n;
}

size_t strnlen(const char *s, size_t max)
{
	size_t n = 0;
	while (n < max && s[n] != 0)
		n++;
	return n;
}

int strcmp(const char *a, const char *b)
{
	while (*a != 0 && *a == *b)
		a++, b++;
	// Compared as unsigned, so bytes from 0x80 up sort after ASCII whatever the sign of char.
	return (unsigned char)*a - (unsigned char)*b;
}

int strncmp(const char *a, const char *b, size_t n)
{
	for (; n > 0; n--, a++, b++) {
		if (*a != *b)
			return (unsigned char)*a - (unsigned char)*b;
		if (*a == 0)
			break;
	}
	return 0;
}

char *strcpy(char *d, const char *s)
{
	char *r = d;
	while ((*d++ = *s++) != 0)
		;
	return r;
}

char *strncpy(char *d, const char *s, size_t n)
{
	size_t i = 0;
	for (; i < n && s[i] != 0; i++)
		d[i] = s[i];
	// Pads with zeros up to n; if s has n bytes or more, d gets no terminator.
	for (; i < n; i++)
		d[i] = 0;
	return d;
}

size_t strlcpy(char *d, const char *s, size_t n)
{
	size_t len = strlen(s);
	if (n > 0) {
		// One byte is kept for the terminator: "hello" with n 4 stores "hel" and returns 5. A
		// result of n or more tells the caller it was cut.
		size_t c = len < n - 1 ? len : n - 1;
		memcpy(d, s, c);
		d[c] = 0;
	}
	return len;
}

size_t strlcat(char *d, const char *s, size_t n)
{
	size_t dl = strnlen(d, n);
	if (dl == n)
		return n + strlen(s);
	return dl + strlcpy(d + dl, s, n - dl);
}

char *strcat(char *d, const char *s)
{
	strcpy(d + strlen(d), s);
	return d;
}

char *strchr(const char *s, int c)
{
	for (;; s++) {
		// Tested before the end check, so searching for 0 finds the terminator. That is why strspn
		// and strcspn test for the end themselves.
		if (*s == (char)c)
			return (char *)s;
		if (*s == 0)
			return NULL;
	}
}

char *strrchr(const char *s, int c)
{
	const char *r = NULL;
	for (;; s++) {
		if (*s == (char)c)
			r = s;
		if (*s == 0)
			return (char *)r;
	}
}

size_t strspn(const char *s, const char *set)
{
	size_t n = 0;
	while (s[n] != '\0' && strchr(set, s[n]) != NULL)
		n++;
	return n;
}

size_t strcspn(const char *s, const char *set)
{
	size_t n = 0;
	while (s[n] != '\0' && strchr(set, s[n]) == NULL)
		n++;
	return n;
}

char *strstr(const char *h, const char *n)
{
	size_t len = strlen(n);
	for (; *h != 0; h++)
		if (strncmp(h, n, len) == 0)
			return (char *)h;
	// An empty needle in an empty string skips the loop and matches here.
	return len == 0 ? (char *)h : NULL;
}

int pause(void)
{
	sigset_t none;
	sigemptyset(&none);
	return sigsuspend(&none);
}
