// /bin/sh: a small command interpreter. Commands from the terminal, a
// file ("sh FILE [ARG...]") or "sh -c TEXT"; pipelines, lists, if, while,
// until, for and { } groups, redirections (N<, N>, N>>, N>&M, N<&M,
// N>&-), variables and pathname patterns; builtins cd, pwd, exit, export,
// unset, set (-e, -x), read, test and [, true, false, :, kill, jobs, fg,
// bg, wait, break, continue, exec; everything else through PATH. On a terminal
// each pipeline is a process group of its own, given the terminal while
// it runs in the foreground, so ^C, ^Z and ^T reach it and not the shell.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "parse.h"
#include "signame.h"

#define PATH_LEN 1024
// The longest line the shell takes, its newline included: all the
// terminal hands over in one line. A longer one is refused whole.
#define SH_LINE_MAX 8192
#define NVARS 64
#define VAR_LEN (SH_LINE_MAX + 64) // a line read into a variable fits
#define NJOBS 16
#define MAXPIPE 16

struct var {
	char text[VAR_LEN]; // "NAME=value"; empty when the slot is free
	int exported;
};

struct job {
	int used;
	pid_t pgid;
	pid_t pids[MAXPIPE];
	int npids, left; // processes, and those not yet ended
	int stopped;
	int told;        // its stop was reported
	int status;      // of the last process
	char text[64];
};

static struct var vars[NVARS];
static struct job jobs[NJOBS];
static int last_status;
static pid_t last_bg;
static int interactive; // on a terminal with job control
static int tty = -1;    // the terminal, kept apart from 0-2
static pid_t shell_pgrp;
static volatile int interrupted;
static int opt_errexit, opt_xtrace;
static int no_errexit;  // inside a condition: failures do not end the shell
static int loop_depth, breaking, continuing;
static char **posargs;  // $0, $1, ...
static int nposargs;
static char prog[4 * SH_LINE_MAX]; // the command being read, lines joined
static char tree[16 * SH_LINE_MAX];
static char fields[64 * 1024];
static struct sh_expander ex;

static void on_int(int sig)
{
	interrupted = 1;
}

// Variables.

static struct var *var_find(const char *name, size_t len)
{
	for (int i = 0; i < NVARS; i++)
		if (strncmp(vars[i].text, name, len) == 0 && vars[i].text[len] == '=')
			return &vars[i];
	return NULL;
}

static const char *var_get(const char *name)
{
	struct var *v = var_find(name, strlen(name));
	return v != NULL ? strchr(v->text, '=') + 1 : NULL;
}

// Sets "NAME=value"; export 1 marks it exported, 0 keeps its mark.
static int var_set(const char *assignment, int export)
{
	size_t len = (size_t)(strchr(assignment, '=') - assignment);
	if (strlen(assignment) >= VAR_LEN) {
		dprintf(2, "sh: %.*s: value too long\n", (int)len, assignment);
		return 1;
	}
	struct var *v = var_find(assignment, len);
	for (int i = 0; v == NULL && i < NVARS; i++)
		if (vars[i].text[0] == '\0')
			v = &vars[i];
	if (v == NULL) {
		dprintf(2, "sh: too many variables\n");
		return 1;
	}
	strcpy(v->text, assignment);
	v->exported |= export;
	return 0;
}

static int var_set2(const char *name, const char *value)
{
	static char text[VAR_LEN + 64];
	snprintf(text, sizeof(text), "%s=%s", name, value);
	return var_set(text, 0);
}

static const char *lookup(void *ctx, const char *name)
{
	static char num[16];
	if (strcmp(name, "?") == 0) {
		snprintf(num, sizeof(num), "%d", last_status);
		return num;
	}
	if (strcmp(name, "$") == 0) {
		snprintf(num, sizeof(num), "%d", (int)shell_pgrp);
		return num;
	}
	if (strcmp(name, "!") == 0) {
		snprintf(num, sizeof(num), "%d", (int)last_bg);
		return last_bg != 0 ? num : "";
	}
	if (strcmp(name, "#") == 0) {
		snprintf(num, sizeof(num), "%d", nposargs > 0 ? nposargs - 1 : 0);
		return num;
	}
	if (name[0] >= '0' && name[0] <= '9' && name[1] == '\0') {
		int i = name[0] - '0';
		return i < nposargs ? posargs[i] : i == 0 ? "sh" : NULL;
	}
	return var_get(name);
}

// Directory names for pathname patterns.
static int listdir(void *ctx, const char *dir, void (*fn)(void *, const char *), void *arg)
{
	int fd = open(dir[0] != '\0' ? dir : ".", O_RDONLY);
	if (fd < 0)
		return -1;
	static char buf[4096];
	char name[256];
	int n;
	// The buffer is reused by nested levels: each level reads its
	// entries into names of its own first.
	for (;;) {
		n = getdents(fd, buf, sizeof(buf));
		if (n <= 0)
			break;
		char local[4096];
		memcpy(local, buf, (size_t)n);
		for (int off = 0; off < n;) {
			struct dirent *d = (struct dirent *)(local + off);
			if (d->d_reclen == 0)
				break;
			off += d->d_reclen;
			if (d->d_fileno == 0)
				continue;
			memcpy(name, d->d_name, d->d_namlen);
			name[d->d_namlen] = '\0';
			fn(arg, name);
		}
	}
	close(fd);
	return 0;
}

// The environment of a command: the exported variables, its own
// assignments in place of any of the same name.
static char **make_env(char **assign, int nassign)
{
	static char *env[NVARS + 64 + 1];
	int n = 0;
	for (int i = 0; i < NVARS; i++) {
		if (vars[i].text[0] == '\0' || !vars[i].exported)
			continue;
		size_t len = (size_t)(strchr(vars[i].text, '=') - vars[i].text) + 1;
		int shadowed = 0;
		for (int j = 0; j < nassign; j++)
			shadowed |= strncmp(assign[j], vars[i].text, len) == 0;
		if (!shadowed)
			env[n++] = vars[i].text;
	}
	for (int j = 0; j < nassign && n < NVARS + 64; j++)
		env[n++] = assign[j];
	env[n] = NULL;
	return env;
}

// Signals as people read them.
static const char *sig_text(int sig)
{
	switch (sig) {
	case SIGHUP: return "Hangup";
	case SIGINT: return "Interrupt";
	case SIGQUIT: return "Quit";
	case SIGILL: return "Illegal instruction";
	case SIGTRAP: return "Trace/BPT trap";
	case SIGABRT: return "Abort trap";
	case SIGEMT: return "EMT trap";
	case SIGFPE: return "Floating point exception";
	case SIGKILL: return "Killed";
	case SIGBUS: return "Bus error";
	case SIGSEGV: return "Segmentation fault";
	case SIGSYS: return "Bad system call";
	case SIGPIPE: return "Broken pipe";
	case SIGALRM: return "Alarm clock";
	case SIGTERM: return "Terminated";
	case SIGXCPU: return "Cputime limit exceeded";
	case SIGXFSZ: return "Filesize limit exceeded";
	case SIGVTALRM: return "Virtual timer expired";
	case SIGPROF: return "Profiling timer expired";
	case SIGUSR1: return "User defined signal 1";
	case SIGUSR2: return "User defined signal 2";
	}
	return NULL;
}

// Expansion, with the fields of a command kept until it is done (a
// loop's list stays while its body runs).

static int expand(const struct sh_word *w, int glob, char **argv, int *argc, int max)
{
	if (sh_expand(&ex, w, glob, argv, argc, max) != 0) {
		dprintf(2, "sh: %s\n", ex.msg);
		return -1;
	}
	return 0;
}

static void trace(char **argv, int argc, char **assign, int nassign)
{
	if (!opt_xtrace)
		return;
	char line[1024];
	size_t n = 0;
	n += (size_t)snprintf(line + n, sizeof(line) - n, "+");
	for (int i = 0; i < nassign && n < sizeof(line); i++)
		n += (size_t)snprintf(line + n, sizeof(line) - n, " %s", assign[i]);
	for (int i = 0; i < argc && n < sizeof(line); i++)
		n += (size_t)snprintf(line + n, sizeof(line) - n, " %s", argv[i]);
	dprintf(2, "%s\n", line);
}

// Redirections.

static const char *redir_op(const struct sh_redir *r)
{
	switch (r->kind) {
	case SH_R_IN: return "<";
	case SH_R_OUT: return ">";
	case SH_R_APPEND: return ">>";
	case SH_R_HERE: return "<<";
	default: return r->fd == 0 ? "<&" : ">&";
	}
}

// A here-document on fd r->fd: the read end of a pipe holding its text.
// A body the pipe may not hold at once is written by a child, so that
// the shell never blocks on its own pipe.
static int here_document(const struct sh_redir *r)
{
	char *text;
	size_t len;
	if (sh_expand_here(&ex, r, &text, &len) != 0) {
		dprintf(2, "sh: %s\n", ex.msg);
		return -1;
	}
	int p[2];
	if (pipe(p) != 0) {
		dprintf(2, "sh: here-document: %s\n", strerror(errno));
		return -1;
	}
	if (len <= 8192) {
		for (size_t off = 0; off < len;) {
			ssize_t w = write(p[1], text + off, len - off);
			if (w <= 0)
				break;
			off += (size_t)w;
		}
	} else {
		pid_t pid = fork();
		if (pid == 0) {
			close(p[0]);
			signal(SIGPIPE, SIG_DFL);
			for (size_t off = 0; off < len;) {
				ssize_t w = write(p[1], text + off, len - off);
				if (w <= 0)
					_exit(1);
				off += (size_t)w;
			}
			_exit(0);
		}
		if (pid < 0) {
			dprintf(2, "sh: here-document: %s\n", strerror(errno));
			close(p[0]);
			close(p[1]);
			return -1;
		}
	}
	close(p[1]);
	if (p[0] != r->fd) {
		dup2(p[0], r->fd);
		close(p[0]);
	}
	return 0;
}

static int apply_redirs(const struct sh_redir *r)
{
	for (; r != NULL; r = r->next) {
		size_t mark = ex.used;
		char *target;
		if (r->kind == SH_R_HERE) {
			int rc = here_document(r);
			ex.used = mark;
			if (rc != 0)
				return -1;
			continue;
		}
		if (sh_expand_one(&ex, r->target, &target) != 0) {
			dprintf(2, "sh: %s\n", ex.msg);
			return -1;
		}
		if (r->kind == SH_R_DUP) {
			if (strcmp(target, "-") == 0) {
				close(r->fd);
			} else {
				char *end;
				long m = strtol(target, &end, 10);
				if (*end != '\0' || end == target || m < 0 || m > 9) {
					dprintf(2, "sh: %s: not a descriptor after %s\n", target,
						redir_op(r));
					return -1;
				}
				if (m != r->fd && dup2((int)m, r->fd) < 0) {
					dprintf(2, "sh: %ld: %s\n", m, strerror(errno));
					return -1;
				}
			}
			ex.used = mark;
			continue;
		}
		if (target[0] == '\0') {
			dprintf(2, "sh: empty file name after %s\n", redir_op(r));
			return -1;
		}
		int flags = r->kind == SH_R_IN    ? O_RDONLY
			    : r->kind == SH_R_OUT ? O_WRONLY | O_CREAT | O_TRUNC
						  : O_WRONLY | O_CREAT | O_APPEND;
		int fd = open(target, flags, 0666);
		if (fd < 0) {
			dprintf(2, "sh: %s: %s\n", target, strerror(errno));
			return -1;
		}
		if (fd != r->fd) {
			dup2(fd, r->fd);
			close(fd);
		}
		ex.used = mark;
	}
	return 0;
}

// Redirections of a command that runs in the shell itself, undone after.
struct saved_fds {
	int fd[10];
};

static int redirect_here(const struct sh_redir *r, struct saved_fds *s)
{
	for (int i = 0; i < 10; i++)
		s->fd[i] = -2;
	for (const struct sh_redir *q = r; q != NULL; q = q->next) {
		int fd = q->fd;
		if (fd < 10 && s->fd[fd] == -2) {
			s->fd[fd] = fcntl(fd, F_DUPFD, 10);
			if (s->fd[fd] >= 0)
				fcntl(s->fd[fd], F_SETFD, FD_CLOEXEC);
		}
	}
	return apply_redirs(r);
}

static void restore_fds(struct saved_fds *s)
{
	fflush(stdout);
	for (int i = 0; i < 10; i++) {
		if (s->fd[i] >= 0) {
			dup2(s->fd[i], i);
			close(s->fd[i]);
		} else if (s->fd[i] == -1) {
			close(i); // it was not open before
		}
	}
}

// A file the kernel will not run (no "#!" line) is a script of this
// shell, as for any POSIX shell; one with a NUL in its first bytes is a
// binary for another system and stays an error.
static void exec_script(const char *file, char **argv, char **envp)
{
	int fd = open(file, O_RDONLY);
	if (fd < 0)
		return;
	char head[128];
	ssize_t n = read(fd, head, sizeof(head));
	close(fd);
	if (n < 0 || memchr(head, '\0', (size_t)n) != NULL)
		return;
	int argc = 0;
	while (argv[argc] != NULL)
		argc++;
	char *args[argc + 2];
	args[0] = (char *)"sh";
	args[1] = (char *)file;
	for (int i = 1; i <= argc; i++)
		args[i + 1] = argv[i];
	execve("/bin/sh", args, envp);
	errno = ENOEXEC;
}

__attribute__((noreturn)) static void exec_cmd(char **argv, char **envp)
{
	const char *name = argv[0];
	int error = ENOENT;
	if (strchr(name, '/') != NULL) {
		execve(name, argv, envp);
		if (errno == ENOEXEC)
			exec_script(name, argv, envp);
		error = errno;
	} else {
		const char *path = var_get("PATH");
		if (path == NULL)
			path = "/bin:/sbin";
		char file[PATH_LEN];
		while (*path != '\0') {
			const char *colon = strchr(path, ':');
			size_t len = colon != NULL ? (size_t)(colon - path) : strlen(path);
			snprintf(file, sizeof(file), "%.*s%s%s", (int)len, path,
				 len > 0 ? "/" : "", name);
			execve(file, argv, envp);
			if (errno == ENOEXEC)
				exec_script(file, argv, envp);
			if (errno != ENOENT && errno != ENOTDIR)
				error = errno;
			path += len + (colon != NULL);
		}
	}
	if (error == ENOENT)
		dprintf(2, "sh: %s: not found\n", name);
	else
		dprintf(2, "sh: %s: %s\n", name, strerror(error));
	_exit(error == ENOENT ? 127 : 126);
}

// Jobs.

static struct job *job_of(pid_t pid, int *index)
{
	for (int i = 0; i < NJOBS; i++)
		for (int k = 0; jobs[i].used && k < jobs[i].npids; k++)
			if (jobs[i].pids[k] == pid) {
				*index = k;
				return &jobs[i];
			}
	return NULL;
}

static int status_value(int st)
{
	if (WIFEXITED(st))
		return WEXITSTATUS(st);
	if (WIFSTOPPED(st))
		return 128 + WSTOPSIG(st);
	return 128 + WTERMSIG(st);
}

// Records what wait4 said of pid in its job; the job's last process
// gives the job's status.
static void note_status(pid_t pid, int st)
{
	int k;
	struct job *j = job_of(pid, &k);
	if (j == NULL)
		return;
	if (WIFSTOPPED(st)) {
		j->stopped = 1;
	} else if (WIFCONTINUED(st)) {
		j->stopped = 0;
		j->told = 0;
	} else {
		j->pids[k] = -j->pids[k];
		j->left--;
		if (k == j->npids - 1)
			j->status = st;
	}
}

static void job_line(int n, const struct job *j, const char *state)
{
	printf("[%d] %s\t%s\n", n + 1, state, j->text);
	fflush(stdout);
}

// "Done", "Exit 3", "Killed", "Terminated", ...
static void job_state(const struct job *j, char *state, size_t size)
{
	int st = j->status;
	if (WIFSIGNALED(st)) {
		const char *t = sig_text(WTERMSIG(st));
		const char *n = sig_name(WTERMSIG(st));
		const char *core = WCOREDUMP(st) ? " (core dumped)" : "";
		if (t != NULL)
			snprintf(state, size, "%s%s", t, core);
		else
			snprintf(state, size, "Signal %s%s", n != NULL ? n : "?", core);
		return;
	}
	int v = status_value(st);
	if (v == 0)
		snprintf(state, size, "Done");
	else
		snprintf(state, size, "Exit %d", v);
}

// Waits until job j ends or stops; the terminal comes back to the shell.
static void wait_fg(struct job *j)
{
	while (j->left > 0 && !j->stopped) {
		int st;
		pid_t pid = wait4(-1, &st, WUNTRACED, NULL);
		if (pid < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		note_status(pid, st);
	}
	if (interactive)
		tcsetpgrp(tty, shell_pgrp);
	if (j->stopped) {
		last_status = 128 + SIGTSTP;
		j->told = 1;
		if (interactive) {
			printf("\n");
			job_line((int)(j - jobs), j, "Stopped");
		}
		interrupted = 1; // the rest of the command does not go on
		return;
	}
	last_status = status_value(j->status);
	if (WIFSIGNALED(j->status)) {
		int sig = WTERMSIG(j->status);
		if (sig == SIGINT) {
			interrupted = 1;
			if (interactive)
				dprintf(2, "\n"); // the prompt below the echoed ^C
		}
		else if (sig != SIGPIPE) {
			const char *t = sig_text(sig);
			const char *n = sig_name(sig);
			const char *core = WCOREDUMP(j->status) ? " (core dumped)" : "";
			if (t != NULL)
				dprintf(2, "%s%s\n", t, core);
			else
				dprintf(2, "Signal %s%s\n", n != NULL ? n : "?", core);
		}
	}
	j->used = 0;
}

// Background jobs that ended since the last prompt; report 1 also tells
// of jobs that stopped, 2 (for jobs, which lists them) only of ended ones.
static void reap(int report)
{
	int st;
	pid_t pid;
	while ((pid = wait4(-1, &st, WNOHANG | WUNTRACED | WCONTINUED, NULL)) > 0)
		note_status(pid, st);
	for (int i = 0; i < NJOBS; i++) {
		struct job *j = &jobs[i];
		if (j->used && j->left > 0 && j->stopped && !j->told && report == 1) {
			// A background job that stopped (reading the terminal, say).
			job_line(i, j, "Stopped");
			j->told = 1;
		}
		if (!j->used || j->left > 0)
			continue;
		if (report) {
			char state[40];
			job_state(j, state, sizeof(state));
			job_line(i, j, state);
		}
		j->used = 0;
	}
}

static struct job *job_new(const char *text, size_t len)
{
	for (int i = 0; i < NJOBS; i++) {
		struct job *j = &jobs[i];
		if (j->used)
			continue;
		memset(j, 0, sizeof(*j));
		j->used = 1;
		if (len > sizeof(j->text) - 1)
			len = sizeof(j->text) - 1;
		memcpy(j->text, text, len);
		j->text[len] = '\0';
		for (char *c = j->text; *c != '\0'; c++)
			if (*c == '\n' || *c == '\t')
				*c = ' ';
		return j;
	}
	return NULL;
}

// "%N", "%%", "%+", "%-", a pid, or nothing (the newest job).
static struct job *job_arg(const char *who, const char *arg)
{
	if (arg == NULL || strcmp(arg, "%%") == 0 || strcmp(arg, "%+") == 0 ||
	    strcmp(arg, "%") == 0) {
		for (int i = NJOBS - 1; i >= 0; i--)
			if (jobs[i].used)
				return &jobs[i];
	} else if (arg[0] == '%') {
		char *end;
		long n = strtol(arg + 1, &end, 10);
		if (*end == '\0' && n >= 1 && n <= NJOBS && jobs[n - 1].used)
			return &jobs[n - 1];
	} else {
		int k;
		char *end;
		long pid = strtol(arg, &end, 10);
		struct job *j = *end == '\0' && end != arg ? job_of((pid_t)pid, &k) : NULL;
		if (j != NULL)
			return j;
	}
	dprintf(2, "%s: %s: no such job\n", who, arg != NULL ? arg : "current");
	return NULL;
}

// Builtins.

static int b_cd(int argc, char **argv)
{
	const char *dir = argc > 1 ? argv[1] : var_get("HOME");
	if (dir == NULL)
		dir = "/";
	if (chdir(dir) != 0) {
		dprintf(2, "cd: %s: %s\n", dir, strerror(errno));
		return 1;
	}
	char cwd[PATH_LEN], pwd[PATH_LEN + 8];
	if (getcwd(cwd, sizeof(cwd)) != NULL) {
		snprintf(pwd, sizeof(pwd), "PWD=%s", cwd);
		var_set(pwd, 0);
	}
	return 0;
}

static int b_pwd(int argc, char **argv)
{
	char cwd[PATH_LEN];
	if (getcwd(cwd, sizeof(cwd)) == NULL) {
		dprintf(2, "pwd: %s\n", strerror(errno));
		return 1;
	}
	printf("%s\n", cwd);
	return 0;
}

static int b_exit(int argc, char **argv)
{
	int st = last_status;
	if (argc > 1) {
		char *end;
		long v = strtol(argv[1], &end, 10);
		if (end == argv[1] || *end != '\0') {
			// Not a success the caller would take for one.
			dprintf(2, "exit: %s: numeric argument required\n", argv[1]);
			st = 2;
		} else {
			st = (int)(v & 0xff);
		}
	}
	fflush(stdout);
	exit(st);
}

static void list_vars(int exported_only)
{
	for (int i = 0; i < NVARS; i++)
		if (vars[i].text[0] != '\0' && (!exported_only || vars[i].exported))
			printf("%s%s\n", exported_only ? "export " : "", vars[i].text);
}

static int b_export(int argc, char **argv)
{
	if (argc == 1)
		list_vars(1);
	int rc = 0;
	for (int i = 1; i < argc; i++) {
		char *eq = strchr(argv[i], '=');
		size_t len = eq != NULL ? (size_t)(eq - argv[i]) : strlen(argv[i]);
		if (!sh_valid_name(argv[i], len)) {
			dprintf(2, "export: %s: not a valid name\n", argv[i]);
			rc = 1;
		} else if (eq != NULL) {
			rc |= var_set(argv[i], 1);
		} else {
			struct var *v = var_find(argv[i], len);
			static char empty[VAR_LEN];
			snprintf(empty, sizeof(empty), "%s=", argv[i]);
			if (v != NULL)
				v->exported = 1;
			else
				rc |= var_set(empty, 1);
		}
	}
	return rc;
}

static int b_unset(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		struct var *v = var_find(argv[i], strlen(argv[i]));
		if (v != NULL)
			memset(v, 0, sizeof(*v));
	}
	return 0;
}

static int b_true(int argc, char **argv)
{
	return 0;
}

static int b_false(int argc, char **argv)
{
	return 1;
}

static int b_set(int argc, char **argv)
{
	if (argc == 1) {
		list_vars(0);
		return 0;
	}
	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		if ((a[0] != '-' && a[0] != '+') || a[1] == '\0') {
			dprintf(2, "set: %s: unknown option\nusage: set [-ex] [+ex]\n", a);
			return 2;
		}
		for (const char *o = a + 1; *o != '\0'; o++) {
			int on = a[0] == '-';
			if (*o == 'e')
				opt_errexit = on;
			else if (*o == 'x')
				opt_xtrace = on;
			else {
				dprintf(2, "set: %c%c: unknown option\nusage: set [-ex] [+ex]\n",
					a[0], *o);
				return 2;
			}
		}
	}
	return 0;
}

static int b_jobs(int argc, char **argv)
{
	reap(2); // jobs that ended are listed once, as ended

	for (int i = 0; i < NJOBS; i++)
		if (jobs[i].used) {
			job_line(i, &jobs[i], jobs[i].stopped ? "Stopped" : "Running");
			jobs[i].told = 1;
		}
	return 0;
}

static int b_fg(int argc, char **argv)
{
	struct job *j = job_arg("fg", argc > 1 ? argv[1] : NULL);
	if (j == NULL)
		return 1;
	printf("%s\n", j->text);
	fflush(stdout);
	if (interactive)
		tcsetpgrp(tty, j->pgid);
	j->stopped = 0;
	kill(-j->pgid, SIGCONT);
	wait_fg(j);
	return last_status;
}

static int b_bg(int argc, char **argv)
{
	struct job *j = job_arg("bg", argc > 1 ? argv[1] : NULL);
	if (j == NULL)
		return 1;
	j->stopped = 0;
	kill(-j->pgid, SIGCONT);
	job_line((int)(j - jobs), j, "Running");
	return 0;
}

static int b_wait(int argc, char **argv)
{
	if (argc > 1) {
		int v = 0;
		for (int i = 1; i < argc; i++) {
			struct job *j = job_arg("wait", argv[i]);
			if (j == NULL) {
				v = 127;
				continue;
			}
			while (j->left > 0 && !interrupted) {
				int st;
				pid_t pid = wait4(-1, &st, 0, NULL);
				if (pid < 0 && errno != EINTR)
					break;
				if (pid > 0)
					note_status(pid, st);
			}
			v = status_value(j->status);
			if (j->left == 0)
				j->used = 0;
		}
		return v;
	}
	int st;
	pid_t pid;
	// ^C ends the wait (the handler leaves the flag).
	while (!interrupted &&
	       ((pid = wait4(-1, &st, 0, NULL)) > 0 || (pid < 0 && errno == EINTR)))
		if (pid > 0)
			note_status(pid, st);
	reap(0);
	return 0;
}

static int b_kill(int argc, char **argv)
{
	int sig = SIGTERM, i = 1;
	if (argc > 1 && strcmp(argv[1], "-l") == 0) {
		if (argc > 2) {
			int n = atoi(argv[2]);
			const char *name = sig_name(n > 128 ? n - 128 : n);
			if (name == NULL) {
				dprintf(2, "kill: %s: unknown signal\n", argv[2]);
				return 1;
			}
			printf("%s\n", name);
			return 0;
		}
		for (int s = 1; s < NSIG; s++)
			if (sig_name(s) != NULL)
				printf("%d %s\n", s, sig_name(s));
		return 0;
	}
	if (argc > 2 && strcmp(argv[1], "-s") == 0) {
		sig = sig_number(argv[2]);
		i = 3;
	} else if (argc > 1 && argv[1][0] == '-' && argv[1][1] != '\0') {
		sig = sig_number(argv[1] + 1);
		i = 2;
	}
	if (sig < 0) {
		dprintf(2, "kill: %s: unknown signal\n", argv[i - 1]);
		return 1;
	}
	if (i >= argc) {
		dprintf(2, "usage: kill [-s signal | -signal] pid | %%job ...\n       kill -l [status]\n");
		return 2;
	}
	int rc = 0;
	for (; i < argc; i++) {
		pid_t target;
		if (argv[i][0] == '%') {
			struct job *j = job_arg("kill", argv[i]);
			if (j == NULL) {
				rc = 1;
				continue;
			}
			target = -j->pgid;
		} else {
			char *end;
			long pid = strtol(argv[i], &end, 10);
			if (*end != '\0' || end == argv[i]) {
				dprintf(2, "kill: %s: not a process id or job\n", argv[i]);
				rc = 1;
				continue;
			}
			target = (pid_t)pid;
		}
		if (kill(target, sig) != 0) {
			dprintf(2, "kill: %s: %s\n", argv[i], strerror(errno));
			rc = 1;
		} else if (argv[i][0] == '%' && sig != SIGCONT && sig != SIGSTOP) {
			// A stopped job sees the signal once it runs again.
			struct job *j = job_arg("kill", argv[i]);
			if (j != NULL && j->stopped)
				kill(target, SIGCONT);
		}
	}
	return rc;
}

// read [-r] [NAME ...]: one line of standard input, split at blanks; the
// last name takes the rest. Byte by byte, so nothing past the line is
// taken from a shared input.
static int b_read(int argc, char **argv)
{
	int raw = 0, i = 1;
	for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
		if (strcmp(argv[i], "-r") == 0) {
			raw = 1;
		} else if (strcmp(argv[i], "--") == 0) {
			i++;
			break;
		} else {
			dprintf(2, "read: %s: unknown option\nusage: read [-r] [name ...]\n", argv[i]);
			return 2;
		}
	}
	static char line[SH_LINE_MAX];
	static char quoted[SH_LINE_MAX]; // 1 where a backslash kept the character
	size_t n = 0;
	int got = 0, eof = 1;
	for (;;) {
		char c;
		ssize_t r = read(0, &c, 1);
		if (r < 0 && errno == EINTR && interrupted) {
			// ^C: nothing is set, and the prompt starts a line of its own.
			dprintf(2, "\n");
			return 128 + SIGINT;
		}
		if (r <= 0)
			break;
		got = 1;
		if (c == '\n') {
			eof = 0;
			break;
		}
		int q = 0;
		if (c == '\\' && !raw) {
			if (read(0, &c, 1) <= 0)
				break;
			if (c == '\n')
				continue;
			q = 1;
		}
		if (n == sizeof(line) - 1) {
			// Not cut short: a line too long is refused whole.
			while (read(0, &c, 1) == 1 && c != '\n')
				;
			dprintf(2, "read: line longer than %d bytes\n", (int)sizeof(line) - 1);
			return 2;
		}
		quoted[n] = (char)q;
		line[n++] = c;
	}
	line[n] = '\0';
	const char *def[] = {"read", "REPLY", NULL};
	if (i >= argc) {
		argv = (char **)def;
		argc = 2;
		i = 1;
	}
	size_t p = 0;
	for (; i < argc; i++) {
		if (!sh_valid_name(argv[i], strlen(argv[i]))) {
			dprintf(2, "read: %s: not a valid name\n", argv[i]);
			return 2;
		}
		while (p < n && (line[p] == ' ' || line[p] == '\t') && !quoted[p])
			p++;
		size_t start = p, end;
		if (i == argc - 1) {
			end = n;
			while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t') &&
			       !quoted[end - 1])
				end--;
			p = n;
		} else {
			while (p < n && !((line[p] == ' ' || line[p] == '\t') && !quoted[p]))
				p++;
			end = p;
		}
		static char value[SH_LINE_MAX];
		memcpy(value, line + start, end - start);
		value[end - start] = '\0';
		if (var_set2(argv[i], value) != 0)
			return 2;
	}
	return eof && !got ? 1 : eof ? 1 : 0;
}

// test and [: files, strings and integers; ! -a -o and ( ).
struct test {
	char **argv;
	int argc, pos;
	int error;
};

static int test_int(struct test *t, const char *s, long *v)
{
	char *end;
	const char *p = s;
	while (*p == ' ')
		p++;
	*v = strtol(p, &end, 10);
	if (end == p || *end != '\0') {
		dprintf(2, "test: %s: integer expected\n", s);
		t->error = 1;
		return -1;
	}
	return 0;
}

static int test_or(struct test *t);

static int test_primary(struct test *t)
{
	if (t->pos >= t->argc) {
		dprintf(2, "test: argument expected\n");
		t->error = 1;
		return 0;
	}
	char *a = t->argv[t->pos];
	if (strcmp(a, "!") == 0) {
		t->pos++;
		return !test_primary(t);
	}
	if (strcmp(a, "(") == 0) {
		t->pos++;
		int v = test_or(t);
		if (t->pos >= t->argc || strcmp(t->argv[t->pos], ")") != 0) {
			dprintf(2, "test: closing paren expected\n");
			t->error = 1;
			return 0;
		}
		t->pos++;
		return v;
	}
	// Binary operators first: "[ -n = -n ]" compares strings.
	if (t->pos + 2 < t->argc + 1 && t->pos + 1 < t->argc) {
		const char *op = t->argv[t->pos + 1];
		static const char *const bins[] = {"=", "!=", "==", "-eq", "-ne", "-lt",
						   "-le", "-gt", "-ge", NULL};
		for (int i = 0; bins[i] != NULL; i++) {
			if (strcmp(op, bins[i]) != 0 || t->pos + 2 >= t->argc)
				continue;
			const char *b = t->argv[t->pos + 2];
			t->pos += 3;
			if (op[0] != '-')
				return (strcmp(a, b) == 0) == (op[0] != '!');
			long x, y;
			if (test_int(t, a, &x) != 0 || test_int(t, b, &y) != 0)
				return 0;
			if (strcmp(op, "-eq") == 0) return x == y;
			if (strcmp(op, "-ne") == 0) return x != y;
			if (strcmp(op, "-lt") == 0) return x < y;
			if (strcmp(op, "-le") == 0) return x <= y;
			if (strcmp(op, "-gt") == 0) return x > y;
			return x >= y;
		}
	}
	if (a[0] == '-' && a[1] != '\0' && a[2] == '\0' && strchr("efdrwxsnzLhbcpSt", a[1]) &&
	    t->pos + 1 < t->argc) {
		const char *arg = t->argv[t->pos + 1];
		t->pos += 2;
		struct stat sb;
		switch (a[1]) {
		case 'n': return arg[0] != '\0';
		case 'z': return arg[0] == '\0';
		case 't': return isatty(atoi(arg));
		case 'r': return access(arg, R_OK) == 0;
		case 'w': return access(arg, W_OK) == 0;
		case 'x': return access(arg, X_OK) == 0;
		case 'L':
		case 'h': return lstat(arg, &sb) == 0 && S_ISLNK(sb.st_mode);
		}
		if (stat(arg, &sb) != 0)
			return 0;
		switch (a[1]) {
		case 'e': return 1;
		case 'f': return S_ISREG(sb.st_mode);
		case 'd': return S_ISDIR(sb.st_mode);
		case 's': return sb.st_size > 0;
		case 'b': return (sb.st_mode & S_IFMT) == S_IFBLK;
		case 'c': return (sb.st_mode & S_IFMT) == S_IFCHR;
		case 'p': return S_ISFIFO(sb.st_mode);
		default: return (sb.st_mode & S_IFMT) == S_IFSOCK;
		}
	}
	t->pos++;
	return a[0] != '\0'; // a string alone: true when not empty
}

static int test_and(struct test *t)
{
	int v = test_primary(t);
	while (!t->error && t->pos < t->argc && strcmp(t->argv[t->pos], "-a") == 0) {
		t->pos++;
		int w = test_primary(t);
		v = v && w;
	}
	return v;
}

static int test_or(struct test *t)
{
	int v = test_and(t);
	while (!t->error && t->pos < t->argc && strcmp(t->argv[t->pos], "-o") == 0) {
		t->pos++;
		int w = test_and(t);
		v = v || w;
	}
	return v;
}

static int b_test(int argc, char **argv)
{
	if (strcmp(argv[0], "[") == 0) {
		if (strcmp(argv[argc - 1], "]") != 0) {
			dprintf(2, "[: missing ]\n");
			return 2;
		}
		argc--;
	}
	if (argc == 1)
		return 1;
	struct test t = {argv, argc, 1, 0};
	int v = test_or(&t);
	if (!t.error && t.pos < t.argc) {
		dprintf(2, "test: %s: unexpected operator\n", argv[t.pos]);
		return 2;
	}
	return t.error ? 2 : !v;
}

static int loop_control(int argc, char **argv, int *what)
{
	int n = argc > 1 ? atoi(argv[1]) : 1;
	if (n < 1) {
		dprintf(2, "%s: %s: bad loop count\n", argv[0], argv[1]);
		return 1;
	}
	if (loop_depth == 0)
		return 0; // outside a loop: nothing to leave
	*what = n > loop_depth ? loop_depth : n;
	return 0;
}

static int b_break(int argc, char **argv)
{
	return loop_control(argc, argv, &breaking);
}

static int b_continue(int argc, char **argv)
{
	return loop_control(argc, argv, &continuing);
}

struct builtin {
	const char *name;
	int (*fn)(int argc, char **argv);
};

static const struct builtin builtins[] = {
	{"cd", b_cd},	      {"pwd", b_pwd},     {"exit", b_exit},	  {"export", b_export},
	{"unset", b_unset},   {"set", b_set},     {"jobs", b_jobs},	  {"fg", b_fg},
	{"bg", b_bg},	      {"wait", b_wait},   {"true", b_true},	  {":", b_true},
	{"false", b_false},   {"kill", b_kill},   {"read", b_read},	  {"test", b_test},
	{"[", b_test},	      {"break", b_break}, {"continue", b_continue},
};

static const struct builtin *builtin_of(const char *name)
{
	for (size_t i = 0; i < sizeof(builtins) / sizeof(builtins[0]); i++)
		if (strcmp(builtins[i].name, name) == 0)
			return &builtins[i];
	return NULL;
}

// Running the tree.

static int run(struct sh_node *n);

// A failed command ends the shell under set -e, but not inside a
// condition or a list that tests it.
static int checked(int status)
{
	last_status = status;
	if (opt_errexit && status != 0 && no_errexit == 0) {
		fflush(stdout);
		exit(status);
	}
	return status;
}

// The words of a simple command, expanded; 0 or -1.
struct expanded {
	char *argv[SH_MAXARGS + 1];
	int argc;
	char *assign[64];
	int nassign;
};

static int expand_simple(const struct sh_node *n, struct expanded *e)
{
	e->argc = 0;
	e->nassign = 0;
	for (const struct sh_word *w = n->assigns; w != NULL; w = w->next) {
		char *a;
		if (e->nassign == 64 || sh_expand_one(&ex, w, &a) != 0) {
			dprintf(2, "sh: %s\n", e->nassign == 64 ? "too many assignments" : ex.msg);
			return -1;
		}
		e->assign[e->nassign++] = a;
	}
	return expand(n->words, 1, e->argv, &e->argc, SH_MAXARGS);
}

static void child_signals(void)
{
	signal(SIGINT, SIG_DFL);
	signal(SIGQUIT, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	signal(SIGTSTP, SIG_DFL);
	signal(SIGTTIN, SIG_DFL);
	signal(SIGTTOU, SIG_DFL);
}

// In a child: one element of a pipeline (or a background command).
__attribute__((noreturn)) static void run_child(struct sh_node *n)
{
	if (n->kind != SH_N_SIMPLE) {
		interactive = 0;
		int rc = run(n);
		fflush(stdout);
		_exit(rc);
	}
	struct expanded e;
	if (expand_simple(n, &e) != 0 || apply_redirs(n->redirs) != 0)
		_exit(1);
	trace(e.argv, e.argc, e.assign, e.nassign);
	if (e.argc == 0)
		_exit(0);
	const struct builtin *b = builtin_of(e.argv[0]);
	if (b != NULL) {
		interactive = 0;
		int rc = b->fn(e.argc, e.argv);
		fflush(stdout);
		_exit(rc);
	}
	exec_cmd(e.argv, make_env(e.assign, e.nassign));
}

// Runs a pipeline (or one command) as a job: in the foreground, waited
// for, or in the background.
static int run_job(struct sh_node *n, int background)
{
	struct sh_node *elems[MAXPIPE];
	int count = 0;
	// The tree leans left: (a | b) | c.
	struct sh_node *stack[MAXPIPE];
	int depth = 0;
	for (struct sh_node *p = n; p != NULL;) {
		if (p->kind == SH_N_PIPE) {
			if (depth == MAXPIPE) {
				dprintf(2, "sh: pipeline too long\n");
				return 1;
			}
			stack[depth++] = p->b;
			p = p->a;
			continue;
		}
		if (count == MAXPIPE) {
			dprintf(2, "sh: pipeline too long\n");
			return 1;
		}
		elems[count++] = p;
		p = depth > 0 ? stack[--depth] : NULL;
	}
	struct job *j = job_new(n->text, n->textlen);
	if (j == NULL) {
		dprintf(2, "sh: too many jobs\n");
		return 1;
	}
	fflush(stdout);
	int in = -1;
	for (int i = 0; i < count; i++) {
		int fds[2] = {-1, -1};
		if (i + 1 < count && pipe(fds) != 0) {
			dprintf(2, "sh: pipe: %s\n", strerror(errno));
			break;
		}
		pid_t pid = fork();
		if (pid == 0) {
			if (fds[0] >= 0)
				close(fds[0]);
			if (interactive) {
				setpgid(0, j->pgid);
				if (!background)
					tcsetpgrp(tty, j->pgid != 0 ? j->pgid : getpid());
				close(tty);
			}
			child_signals();
			if (in < 0 && background && !interactive)
				in = open("/dev/null", O_RDONLY);
			if (in >= 0 && in != 0) {
				dup2(in, 0);
				close(in);
			}
			if (fds[1] >= 0 && fds[1] != 1) {
				dup2(fds[1], 1);
				close(fds[1]);
			}
			run_child(elems[i]);
		}
		if (pid < 0) {
			dprintf(2, "sh: fork: %s\n", strerror(errno));
			if (fds[0] >= 0) {
				close(fds[0]);
				close(fds[1]);
			}
			break;
		}
		if (j->pgid == 0)
			j->pgid = pid;
		if (interactive)
			setpgid(pid, j->pgid); // whichever side runs first
		j->pids[j->npids++] = pid;
		j->left++;
		if (in >= 0)
			close(in);
		if (fds[1] >= 0)
			close(fds[1]);
		in = fds[0];
	}
	if (in >= 0)
		close(in);
	if (j->npids == 0) {
		j->used = 0;
		return 1;
	}
	if (background) {
		last_bg = j->pids[j->npids - 1];
		if (interactive) {
			printf("[%d] %d\n", (int)(j - jobs) + 1, (int)last_bg);
			fflush(stdout);
		}
		return 0;
	}
	wait_fg(j);
	return last_status;
}

static int run_simple(struct sh_node *n)
{
	size_t mark = ex.used;
	struct expanded e;
	if (expand_simple(n, &e) != 0) {
		ex.used = mark;
		return 1;
	}
	int rc;
	if (e.argc == 0) {
		// Assignments alone set shell variables; redirections alone
		// open (and create) their files.
		trace(e.argv, 0, e.assign, e.nassign);
		rc = 0;
		for (int i = 0; i < e.nassign; i++)
			rc |= var_set(e.assign[i], 0);
		struct saved_fds s;
		rc |= redirect_here(n->redirs, &s) != 0;
		restore_fds(&s);
	} else if (strcmp(e.argv[0], "exec") == 0) {
		// exec alone keeps its redirections; with a command, the
		// command replaces the shell.
		trace(e.argv, e.argc, e.assign, e.nassign);
		rc = apply_redirs(n->redirs) != 0;
		if (rc == 0 && e.argc > 1) {
			fflush(stdout);
			if (interactive)
				close(tty);
			child_signals();
			exec_cmd(e.argv + 1, make_env(e.assign, e.nassign));
		}
	} else if (builtin_of(e.argv[0]) != NULL) {
		trace(e.argv, e.argc, e.assign, e.nassign);
		struct saved_fds s;
		rc = redirect_here(n->redirs, &s) == 0 ? builtin_of(e.argv[0])->fn(e.argc, e.argv) : 1;
		restore_fds(&s);
	} else {
		ex.used = mark; // the child expands again
		return run_job(n, 0);
	}
	ex.used = mark;
	return rc;
}

static int run_loop(struct sh_node *n)
{
	int rc = 0;
	loop_depth++;
	for (;;) {
		no_errexit++;
		int c = run(n->a);
		no_errexit--;
		if (interrupted || breaking)
			break;
		if ((c == 0) != (n->kind == SH_N_WHILE))
			break;
		rc = run(n->b);
		if (continuing) {
			if (--continuing > 0)
				break;
			continue;
		}
		if (interrupted || breaking)
			break;
	}
	if (breaking)
		breaking--;
	loop_depth--;
	return rc;
}

static int run_for(struct sh_node *n)
{
	size_t mark = ex.used;
	char *list[SH_MAXARGS + 1];
	int count = 0;
	if (expand(n->words, 1, list, &count, SH_MAXARGS) != 0) {
		ex.used = mark;
		return 1;
	}
	char name[64];
	snprintf(name, sizeof(name), "%.*s", (int)n->name->len, n->name->text);
	int rc = 0;
	loop_depth++;
	for (int i = 0; i < count && !interrupted; i++) {
		if (var_set2(name, list[i]) != 0) {
			rc = 1;
			break;
		}
		rc = run(n->b);
		if (continuing) {
			if (--continuing > 0)
				break;
			continue;
		}
		if (breaking)
			break;
	}
	if (breaking)
		breaking--;
	loop_depth--;
	ex.used = mark;
	return rc;
}

static int run_compound(struct sh_node *n)
{
	struct saved_fds s;
	if (redirect_here(n->redirs, &s) != 0) {
		restore_fds(&s);
		return 1;
	}
	int rc = 0;
	switch (n->kind) {
	case SH_N_IF: {
		no_errexit++;
		int c = run(n->a);
		no_errexit--;
		if (interrupted)
			break;
		if (c == 0)
			rc = run(n->b);
		else if (n->c != NULL)
			rc = run(n->c);
		break;
	}
	case SH_N_WHILE:
	case SH_N_UNTIL:
		rc = run_loop(n);
		break;
	case SH_N_FOR:
		rc = run_for(n);
		break;
	default:
		rc = run(n->a);
		break;
	}
	restore_fds(&s);
	return rc;
}

static int run(struct sh_node *n)
{
	int rc = 0;
	while (n != NULL && !interrupted && !breaking && !continuing) {
		switch (n->kind) {
		case SH_N_SEQ:
			rc = run(n->a);
			n = n->b;
			continue;
		case SH_N_BG:
			rc = checked(run_job(n->a, 1));
			n = n->b;
			continue;
		case SH_N_AND:
		case SH_N_OR:
			no_errexit++;
			rc = run(n->a);
			no_errexit--;
			if (interrupted)
				return rc;
			if ((rc == 0) == (n->kind == SH_N_AND))
				rc = run(n->b);
			return rc;
		case SH_N_NOT:
			no_errexit++;
			rc = !run(n->a);
			no_errexit--;
			return last_status = rc;
		case SH_N_SIMPLE:
			return checked(run_simple(n));
		case SH_N_PIPE:
			return checked(run_job(n, 0));
		default:
			return checked(run_compound(n));
		}
	}
	return rc;
}

// Reading lines.

struct input {
	int fd;
	char buf[SH_LINE_MAX];
	size_t len;
	int skipping; // inside a line already refused: up to its newline
};

// The next line without its newline: 1, 0 at the end, -1 when a signal
// cut the read short, 2 when the line was longer than the shell takes
// (nothing of it is returned; the rest of it is read and dropped).
static int read_line(struct input *in, char *line, size_t size)
{
	for (;;) {
		char *nl = memchr(in->buf, '\n', in->len);
		if (nl != NULL) {
			size_t n = (size_t)(nl - in->buf);
			int skipped = in->skipping;
			if (!skipped) {
				memcpy(line, in->buf, n < size ? n : size - 1);
				line[n < size ? n : size - 1] = '\0';
			}
			memmove(in->buf, nl + 1, in->len - n - 1);
			in->len -= n + 1;
			in->skipping = 0;
			if (skipped || n >= size)
				return 2;
			return 1;
		}
		if (in->len == sizeof(in->buf)) {
			// No newline in all the room there is: the line is too long.
			in->skipping = 1;
			in->len = 0;
		}
		ssize_t r = interrupted ? -1 : read(in->fd, in->buf + in->len, sizeof(in->buf) - in->len);
		if (interrupted || (r < 0 && errno == EINTR)) {
			// ^C drops what was read of the line so far.
			in->len = 0;
			in->skipping = 0;
			return -1;
		}
		if (r <= 0) {
			if (in->len == 0 && !in->skipping)
				return 0;
			in->buf[in->len++] = '\n'; // a last line without newline
			continue;
		}
		in->len += (size_t)r;
	}
}

static void prompt(int more)
{
	const char *ps = var_get(more ? "PS2" : "PS1");
	if (ps == NULL)
		ps = more ? "> " : geteuid() == 0 ? "# " : "$ ";
	// Its variables expand (PS1='$PWD# '), as in a here-document.
	struct sh_redir r = {0};
	r.body = ps;
	r.bodylen = strlen(ps);
	char *text;
	size_t len;
	ex.used = 0;
	if (strchr(ps, '$') == NULL || sh_expand_here(&ex, &r, &text, &len) != 0)
		text = (char *)ps;
	dprintf(2, "%s", text);
}

// Parses and runs a whole text; 2 for a syntax error.
static int run_text(const char *text)
{
	struct sh_node *root;
	char msg[SH_MSGLEN];
	if (sh_parse(text, tree, sizeof(tree), &root, msg, sizeof(msg)) != SH_OK) {
		dprintf(2, "sh: %s\n", msg);
		return last_status = 2;
	}
	ex.used = 0;
	run(root);
	return last_status;
}

static void setup_terminal(void)
{
	interactive = 1;
	tty = fcntl(0, F_DUPFD, 10);
	fcntl(tty, F_SETFD, FD_CLOEXEC);
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_int; // no SA_RESTART: ^C ends the read at the prompt
	sigaction(SIGINT, &sa, NULL);
	signal(SIGQUIT, SIG_IGN);
	signal(SIGTERM, SIG_IGN); // "kill 0" from the prompt ends the jobs, not the shell
	signal(SIGTSTP, SIG_IGN);
	signal(SIGTTIN, SIG_IGN);
	signal(SIGTTOU, SIG_IGN);
	if (getpgrp() != shell_pgrp)
		setpgid(0, shell_pgrp);
	if (tcsetpgrp(tty, shell_pgrp) != 0)
		interactive = 0; // no controlling terminal: no job control
}

int main(int argc, char **argv, char **envp)
{
	shell_pgrp = getpid();
	ex.lookup = lookup;
	ex.listdir = listdir;
	ex.buf = fields;
	ex.size = sizeof(fields);
	for (char **e = envp; *e != NULL; e++)
		if (strchr(*e, '=') != NULL && sh_is_assignment(*e))
			var_set(*e, 1);
	posargs = argv;
	nposargs = argc > 0 ? 1 : 0;
	if (argc >= 3 && strcmp(argv[1], "-c") == 0) {
		// sh -c TEXT [NAME [ARG ...]]: NAME is $0.
		if (argc >= 4) {
			posargs = argv + 3;
			nposargs = argc - 3;
		}
		run_text(argv[2]);
		fflush(stdout);
		return last_status;
	}
	static struct input in;
	in.fd = 0;
	if (argc >= 2) {
		in.fd = open(argv[1], O_RDONLY);
		if (in.fd < 0) {
			dprintf(2, "sh: %s: %s\n", argv[1], strerror(errno));
			return 127;
		}
		fcntl(in.fd, F_SETFD, FD_CLOEXEC);
		posargs = argv + 1;
		nposargs = argc - 1;
	} else if (isatty(0)) {
		setup_terminal();
	}
	static char line[SH_LINE_MAX];
	size_t len = 0; // of prog: lines of a command not yet complete
	for (;;) {
		// Cleared before the prompt: a ^C typed as soon as it shows may
		// come before the read starts, and read_line must still see it.
		interrupted = 0;
		if (interactive) {
			if (len == 0)
				reap(1);
			prompt(len > 0);
		}
		int r = read_line(&in, line, sizeof(line));
		if (r < 0) {
			// ^C: the line (or the command begun on earlier ones) is
			// dropped, and $? says it was interrupted.
			dprintf(2, "\n");
			len = 0;
			last_status = 128 + SIGINT;
			continue;
		}
		if (r == 0) {
			if (len > 0) {
				prog[len] = '\0';
				run_text(prog); // says what is missing
			}
			break;
		}
		if (r == 2) {
			dprintf(2, "sh: line longer than %d bytes: not run\n", SH_LINE_MAX - 1);
			last_status = 2;
			len = 0;
			continue;
		}
		size_t n = strlen(line);
		if (len + n + 2 > sizeof(prog)) {
			dprintf(2, "sh: command longer than %d bytes: not run\n",
				(int)sizeof(prog) - 2);
			last_status = 2;
			len = 0;
			continue;
		}
		memcpy(prog + len, line, n);
		len += n;
		prog[len++] = '\n';
		prog[len] = '\0';
		struct sh_node *root;
		char msg[SH_MSGLEN];
		int p = sh_parse(prog, tree, sizeof(tree), &root, msg, sizeof(msg));
		if (p == SH_INCOMPLETE)
			continue; // the command goes on on the next line
		len = 0;
		if (p != SH_OK) {
			dprintf(2, "sh: %s\n", msg);
			last_status = 2;
			continue;
		}
		ex.used = 0;
		run(root);
		fflush(stdout);
	}
	if (interactive)
		dprintf(2, "exit\n");
	return last_status;
}
