// /bin/sh: a small command interpreter. Lines from the terminal, a file
// ("sh FILE") or "sh -c TEXT"; builtins cd, exit, export, unset, set,
// jobs, fg, bg, wait; everything else through PATH. On a terminal each
// pipeline is a process group of its own, given the terminal while it
// runs in the foreground, so ^C, ^Z and ^T reach it and not the shell.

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

#define LINE_MAX 1024
// The longest line the shell takes, its newline included: all the
// terminal hands over in one line. A longer one is refused whole.
#define SH_LINE_MAX 8192
#define NVARS 64
#define VAR_LEN 256
#define NJOBS 16

struct var {
	char text[VAR_LEN]; // "NAME=value"; empty when the slot is free
	int exported;
};

struct job {
	int used;
	pid_t pgid;
	pid_t pids[SH_MAXCMDS];
	int npids, left; // processes, and those not yet ended
	int stopped;
	int status;      // of the last process
	char text[64];
};

static struct var vars[NVARS];
static struct job jobs[NJOBS];
static int last_status;
static int interactive; // on a terminal with job control
static int tty = -1;    // the terminal, kept apart from 0-2
static pid_t shell_pgrp;
static volatile int interrupted;
static char arena[4 * SH_LINE_MAX];
static struct sh_pipeline pipeline;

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

static const char *lookup(void *ctx, const char *name)
{
	static char num[16];
	if (strcmp(name, "?") == 0) {
		snprintf(num, sizeof(num), "%d", last_status);
		return num;
	}
	if (strcmp(name, "$") == 0) {
		snprintf(num, sizeof(num), "%d", getpid());
		return num;
	}
	return var_get(name);
}

// The environment of a command: the exported variables, its own
// assignments in place of any of the same name.
static char **make_env(const struct sh_cmd *c)
{
	static char *env[NVARS + SH_MAXASSIGN + 1];
	int n = 0;
	for (int i = 0; i < NVARS; i++) {
		if (vars[i].text[0] == '\0' || !vars[i].exported)
			continue;
		size_t len = (size_t)(strchr(vars[i].text, '=') - vars[i].text) + 1;
		int shadowed = 0;
		for (int j = 0; j < c->nassign; j++)
			shadowed |= strncmp(c->assign[j], vars[i].text, len) == 0;
		if (!shadowed)
			env[n++] = vars[i].text;
	}
	for (int j = 0; j < c->nassign; j++)
		env[n++] = c->assign[j];
	env[n] = NULL;
	return env;
}

// Redirections and execution.

static int apply_redirs(const struct sh_cmd *c)
{
	for (int i = 0; i < c->nredir; i++) {
		const struct sh_redir *r = &c->redir[i];
		int flags = r->kind == SH_R_IN	   ? O_RDONLY
			    : r->kind == SH_R_OUT ? O_WRONLY | O_CREAT | O_TRUNC
						  : O_WRONLY | O_CREAT | O_APPEND;
		int fd = open(r->path, flags, 0666);
		if (fd < 0) {
			dprintf(2, "sh: %s: %s\n", r->path, strerror(errno));
			return -1;
		}
		if (fd != r->fd) {
			dup2(fd, r->fd);
			close(fd);
		}
	}
	return 0;
}

__attribute__((noreturn)) static void exec_cmd(char **argv, char **envp)
{
	const char *name = argv[0];
	int error = ENOENT;
	if (strchr(name, '/') != NULL) {
		execve(name, argv, envp);
		error = errno;
	} else {
		const char *path = var_get("PATH");
		if (path == NULL)
			path = "/bin:/sbin";
		char file[LINE_MAX];
		while (*path != '\0') {
			const char *colon = strchr(path, ':');
			size_t len = colon != NULL ? (size_t)(colon - path) : strlen(path);
			snprintf(file, sizeof(file), "%.*s%s%s", (int)len, path,
				 len > 0 ? "/" : "", name);
			execve(file, argv, envp);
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
	} else {
		j->pids[k] = -j->pids[k];
		j->left--;
		if (k == j->npids - 1)
			j->status = st;
		if (WIFSIGNALED(st) && WTERMSIG(st) != SIGINT && WTERMSIG(st) != SIGPIPE) {
			const char *n = sig_name(WTERMSIG(st));
			dprintf(2, "%s: killed by SIG%s\n", j->text, n != NULL ? n : "?");
		}
	}
}

static void job_line(int n, const struct job *j, const char *state)
{
	printf("[%d] %s\t%s\n", n + 1, state, j->text);
	fflush(stdout);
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
		printf("\n");
		job_line((int)(j - jobs), j, "Stopped");
		return;
	}
	last_status = status_value(j->status);
	j->used = 0;
}

// Background jobs that ended since the last prompt.
static void reap(int report)
{
	int st;
	pid_t pid;
	while ((pid = wait4(-1, &st, WNOHANG | WUNTRACED, NULL)) > 0)
		note_status(pid, st);
	for (int i = 0; i < NJOBS; i++) {
		struct job *j = &jobs[i];
		if (!j->used || j->left > 0)
			continue;
		if (report) {
			int v = status_value(j->status);
			char state[16];
			snprintf(state, sizeof(state), v == 0 ? "Done" : "Exit %d", v);
			job_line(i, j, state);
		}
		j->used = 0;
	}
}

static struct job *job_new(const struct sh_pipeline *p)
{
	for (int i = 0; i < NJOBS; i++) {
		struct job *j = &jobs[i];
		if (j->used)
			continue;
		memset(j, 0, sizeof(*j));
		j->used = 1;
		size_t n = 0;
		for (int c = 0; c < p->ncmd; c++)
			for (int a = 0; a < p->cmd[c].argc && n < sizeof(j->text) - 1; a++)
				n += (size_t)snprintf(j->text + n, sizeof(j->text) - n, "%s%s",
						      n > 0 ? (a == 0 ? " | " : " ") : "",
						      p->cmd[c].argv[a]);
		return j;
	}
	return NULL;
}

// "%N", a pid, or nothing (the newest job).
static struct job *job_arg(const char *arg)
{
	if (arg == NULL) {
		for (int i = NJOBS - 1; i >= 0; i--)
			if (jobs[i].used)
				return &jobs[i];
	} else if (arg[0] == '%') {
		int n = atoi(arg + 1);
		if (n >= 1 && n <= NJOBS && jobs[n - 1].used)
			return &jobs[n - 1];
	} else {
		int k;
		return job_of(atoi(arg), &k);
	}
	dprintf(2, "sh: %s: no such job\n", arg != NULL ? arg : "current");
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
	char cwd[LINE_MAX], pwd[LINE_MAX + 8];
	if (getcwd(cwd, sizeof(cwd)) != NULL) {
		snprintf(pwd, sizeof(pwd), "PWD=%s", cwd);
		var_set(pwd, 0);
	}
	return 0;
}

static int b_exit(int argc, char **argv)
{
	fflush(stdout);
	exit(argc > 1 ? atoi(argv[1]) : last_status);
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
			char empty[VAR_LEN];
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

static int b_set(int argc, char **argv)
{
	list_vars(0);
	return 0;
}

static int b_jobs(int argc, char **argv)
{
	reap(0);
	for (int i = 0; i < NJOBS; i++)
		if (jobs[i].used)
			job_line(i, &jobs[i], jobs[i].stopped ? "Stopped" : "Running");
	return 0;
}

static int b_fg(int argc, char **argv)
{
	struct job *j = job_arg(argc > 1 ? argv[1] : NULL);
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
	struct job *j = job_arg(argc > 1 ? argv[1] : NULL);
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
		struct job *j = job_arg(argv[1]);
		if (j == NULL)
			return 127;
		while (j->left > 0 && !interrupted) {
			int st;
			pid_t pid = wait4(-1, &st, 0, NULL);
			if (pid < 0 && errno != EINTR)
				break;
			if (pid > 0)
				note_status(pid, st);
		}
		int v = status_value(j->status);
		j->used = 0;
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

struct builtin {
	const char *name;
	int (*fn)(int argc, char **argv);
};

static const struct builtin builtins[] = {
	{"cd", b_cd},	{"exit", b_exit}, {"export", b_export}, {"unset", b_unset},
	{"set", b_set}, {"jobs", b_jobs}, {"fg", b_fg},		{"bg", b_bg},
	{"wait", b_wait},
};

static const struct builtin *builtin_of(const struct sh_cmd *c)
{
	if (c->argc == 0)
		return NULL;
	for (size_t i = 0; i < sizeof(builtins) / sizeof(builtins[0]); i++)
		if (strcmp(builtins[i].name, c->argv[0]) == 0)
			return &builtins[i];
	return NULL;
}

// A builtin alone runs in the shell, its redirections undone after it.
static int run_here(const struct builtin *b, struct sh_cmd *c)
{
	int saved[10];
	for (int i = 0; i < 10; i++)
		saved[i] = -1;
	for (int i = 0; i < c->nredir; i++) {
		int fd = c->redir[i].fd;
		if (fd < 10 && saved[fd] < 0)
			saved[fd] = fcntl(fd, F_DUPFD, 10);
	}
	int rc = apply_redirs(c) == 0 ? b->fn(c->argc, c->argv) : 1;
	fflush(stdout);
	for (int i = 0; i < 10; i++) {
		if (saved[i] >= 0) {
			dup2(saved[i], i);
			close(saved[i]);
		} else if (i > 2) {
			for (int r = 0; r < c->nredir; r++)
				if (c->redir[r].fd == i)
					close(i);
		}
	}
	return rc;
}

static void child(struct sh_pipeline *p, int n, pid_t pgid, int in, int out)
{
	struct sh_cmd *c = &p->cmd[n];
	if (interactive) {
		setpgid(0, pgid);
		if (!p->background)
			tcsetpgrp(tty, pgid != 0 ? pgid : getpid());
		close(tty);
	}
	signal(SIGINT, SIG_DFL);
	signal(SIGQUIT, SIG_DFL);
	signal(SIGTSTP, SIG_DFL);
	signal(SIGTTIN, SIG_DFL);
	signal(SIGTTOU, SIG_DFL);
	if (in < 0 && p->background && !interactive) {
		in = open("/dev/null", O_RDONLY);
	}
	if (in >= 0 && in != 0) {
		dup2(in, 0);
		close(in);
	}
	if (out >= 0 && out != 1) {
		dup2(out, 1);
		close(out);
	}
	if (apply_redirs(c) != 0)
		_exit(1);
	const struct builtin *b = builtin_of(c);
	if (b != NULL) {
		int rc = b->fn(c->argc, c->argv);
		fflush(stdout);
		_exit(rc);
	}
	if (c->argc == 0)
		_exit(0);
	exec_cmd(c->argv, make_env(c));
}

static void run_pipeline(struct sh_pipeline *p)
{
	struct sh_cmd *c0 = &p->cmd[0];
	if (p->ncmd == 1 && !p->background) {
		const struct builtin *b = builtin_of(c0);
		if (c0->argc == 0) {
			// Assignments alone set shell variables.
			// Redirections alone open (and create) their files.
			static const struct builtin nothing = {"", b_true};
			int rc = 0;
			for (int i = 0; i < c0->nassign; i++)
				rc |= var_set(c0->assign[i], 0);
			last_status = rc | run_here(&nothing, c0);
			return;
		}
		if (b != NULL) {
			last_status = run_here(b, c0);
			return;
		}
	}
	struct job *j = job_new(p);
	if (j == NULL) {
		dprintf(2, "sh: too many jobs\n");
		last_status = 1;
		return;
	}
	fflush(stdout);
	int in = -1;
	for (int n = 0; n < p->ncmd; n++) {
		int fds[2] = {-1, -1};
		if (n + 1 < p->ncmd && pipe(fds) != 0) {
			dprintf(2, "sh: pipe: %s\n", strerror(errno));
			break;
		}
		pid_t pid = fork();
		if (pid == 0) {
			if (fds[0] >= 0)
				close(fds[0]);
			child(p, n, j->pgid, in, fds[1]);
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
		last_status = 1;
		return;
	}
	if (p->background) {
		printf("[%d] %d\n", (int)(j - jobs) + 1, j->pids[j->npids - 1]);
		fflush(stdout);
		last_status = 0;
		return;
	}
	wait_fg(j);
}

static void run_line(const char *line)
{
	char msg[SH_MSGLEN];
	if (sh_check(line, msg, sizeof(msg)) != 0) {
		dprintf(2, "sh: %s\n", msg);
		last_status = 2;
		return;
	}
	struct sh_parser ps;
	sh_begin(&ps, line, arena, sizeof(arena), lookup, NULL);
	enum sh_connector prev = SH_SEQ;
	int r;
	while ((r = sh_next(&ps, &pipeline)) > 0) {
		int run = prev == SH_SEQ || (prev == SH_AND && last_status == 0) ||
			  (prev == SH_OR && last_status != 0);
		if (run)
			run_pipeline(&pipeline);
		prev = pipeline.next;
		if (interrupted && !interactive)
			break;
	}
	if (r < 0) {
		dprintf(2, "sh: %s\n", ps.msg);
		last_status = 2;
	}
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
		ssize_t r = read(in->fd, in->buf + in->len, sizeof(in->buf) - in->len);
		if (r < 0 && errno == EINTR) {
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

static void prompt(void)
{
	const char *ps1 = var_get("PS1");
	if (ps1 == NULL)
		ps1 = geteuid() == 0 ? "# " : "$ ";
	dprintf(2, "%s", ps1);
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
	signal(SIGTSTP, SIG_IGN);
	signal(SIGTTIN, SIG_IGN);
	signal(SIGTTOU, SIG_IGN);
	shell_pgrp = getpid();
	if (getpgrp() != shell_pgrp)
		setpgid(0, shell_pgrp);
	if (tcsetpgrp(tty, shell_pgrp) != 0)
		interactive = 0; // no controlling terminal: no job control
}

int main(int argc, char **argv, char **envp)
{
	for (char **e = envp; *e != NULL; e++)
		if (strchr(*e, '=') != NULL && sh_is_assignment(*e))
			var_set(*e, 1);
	if (argc >= 3 && strcmp(argv[1], "-c") == 0) {
		run_line(argv[2]);
		fflush(stdout);
		return last_status;
	}
	struct input in = {.fd = 0};
	if (argc >= 2) {
		in.fd = open(argv[1], O_RDONLY);
		if (in.fd < 0) {
			dprintf(2, "sh: %s: %s\n", argv[1], strerror(errno));
			return 127;
		}
	} else if (isatty(0)) {
		setup_terminal();
	}
	static char line[SH_LINE_MAX];
	for (;;) {
		if (interactive) {
			reap(1);
			prompt();
		}
		interrupted = 0;
		int r = read_line(&in, line, sizeof(line));
		if (r < 0) {
			dprintf(2, "\n");
			continue;
		}
		if (r == 0)
			break;
		if (r == 2) {
			dprintf(2, "sh: line longer than %d bytes: not run\n", SH_LINE_MAX - 1);
			last_status = 2;
			continue;
		}
		run_line(line);
		fflush(stdout);
	}
	if (interactive)
		dprintf(2, "exit\n");
	return last_status;
}
