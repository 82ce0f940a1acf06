// The system calls of the runtime's programs (stubs made from the
// kernel's system-call list) and the few library calls around them.
#pragma once

#include <sys/types.h>

#define STDIN_FILENO 0
#define STDOUT_FILENO 1
#define STDERR_FILENO 2

#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif

extern char **environ;

// Ends the process without the atexit functions and without writing out what printf still holds;
// exit does both.
__attribute__((noreturn)) void _exit(int status);
pid_t fork(void);
// The child borrows the parent's memory while the parent waits, so it should do no more than call
// execve or _exit, and must not return from the calling function.
pid_t vfork(void);
int rfork(int flags);
int execve(const char *path, char *const argv[], char *const envp[]);
// Passes the current environ, where execve takes the environment as an argument.
int execv(const char *path, char *const argv[]);
// May return fewer bytes than asked for; 0 means end of file.
ssize_t read(int fd, void *buf, size_t n);
ssize_t write(int fd, const void *buf, size_t n);
// Reads at off and leaves the descriptor's own position alone, so users of a shared descriptor do
// not disturb each other.
ssize_t pread(int fd, void *buf, size_t n, off_t off);
ssize_t pwrite(int fd, const void *buf, size_t n, off_t off);
int close(int fd);
int dup(int fd);
// Closes to first if it is open; when both numbers are equal, it leaves the descriptor open.
int dup2(int from, int to);
// fds[0] is the reading end and fds[1] the writing end. Readers see end of file only after every
// copy of the writing end is closed, including those inherited through fork.
int pipe(int fds[2]);
int link(const char *from, const char *to);
int unlink(const char *path);
int symlink(const char *from, const char *to);
// Adds no terminating zero; the result is the length, and a result equal to n may mean the target
// was cut.
ssize_t readlink(const char *path, char *buf, size_t n);
int rename(const char *from, const char *to);
int mkfifo(const char *path, mode_t mode);
int mknod(const char *path, mode_t mode, dev_t dev);
char *getcwd(char *buf, size_t size);
int chroot(const char *path);
off_t lseek(int fd, off_t off, int whence);
int truncate(const char *path, off_t len);
int ftruncate(int fd, off_t len);
// Checks with the real user and group ids, whereas eaccess uses the effective ones.
int access(const char *path, int mode);
int eaccess(const char *path, int mode);
// A result of -1 with errno unchanged means there is no limit, so clear errno before calling.
long pathconf(const char *path, int name);
int chown(const char *path, uid_t uid, gid_t gid);
int lchown(const char *path, uid_t uid, gid_t gid);
int fchown(int fd, uid_t uid, gid_t gid);
int revoke(const char *path);
#define F_OK 0
#define X_OK 0x1
#define W_OK 0x2
#define R_OK 0x4
int __getcwd(char *buf, u_int size);
int getdtablesize(void);
long fpathconf(int fd, int name);
int ioctl(int fd, unsigned long req, ...);

// Option letters (the runtime's getopt.c has the rules).
extern char *optarg;
extern int optind, opterr, optopt, optreset;
int getopt(int argc, char *const argv[], const char *opts);

pid_t getpid(void);
pid_t getppid(void);
pid_t getpgrp(void);
pid_t getpgid(pid_t pid);
// A pid of 0 means the caller, and a pgrp of 0 makes the process the leader of a group with its
// own id.
int setpgid(pid_t pid, pid_t pgrp);
pid_t setsid(void);
pid_t getsid(pid_t pid);
uid_t getuid(void);
uid_t geteuid(void);
gid_t getgid(void);
gid_t getegid(void);
int setuid(uid_t uid);
int seteuid(uid_t uid);
int setgid(gid_t gid);
int setegid(gid_t gid);
// An id of -1 leaves that id unchanged, here and in the setregid, setresuid and setresgid calls.
int setreuid(uid_t ruid, uid_t euid);
int setregid(gid_t rgid, gid_t egid);
int setresuid(uid_t r, uid_t e, uid_t s);
int setresgid(gid_t r, gid_t e, gid_t s);
int getresuid(uid_t *r, uid_t *e, uid_t *s);
int getresgid(gid_t *r, gid_t *e, gid_t *s);
// With n of 0, returns the number of groups and leaves list untouched, which gives the size to
// allocate.
int getgroups(int n, gid_t *list);
int setgroups(int n, const gid_t *list);
int issetugid(void);
int getlogin_r(char *buf, size_t n);
int setlogin(const char *name);

// Repeats the declaration in sys/reboot.h; the two are identical, so a program may include both
// headers.
int reboot(int howto);
void sync(void);
int fsync(int fd);
int sysarch(int op, void *parms);
// Returns the seconds left unslept when a signal ends the sleep early, otherwise 0.
unsigned sleep(unsigned seconds);
// Replaces an alarm already pending and returns the seconds it had left; 0 cancels without setting
// a new one.
unsigned alarm(unsigned seconds);
// Returns only after a signal handler has run, and then with -1 and EINTR.
int pause(void);
