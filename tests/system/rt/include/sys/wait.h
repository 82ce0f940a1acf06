// Waiting for children and reading their status words.
#pragma once

#include <sys/types.h>

#define WNOHANG 0x1
#define WUNTRACED 0x2
#define WCONTINUED 0x4

// The low seven bits tell the cases apart: 0 is an exit, 0x7f a stop, and other values a signal.
// exit(3) arrives as 0x0300.
#define _WSTATUS(s) ((s) & 0x7f)
#define WIFEXITED(s) (_WSTATUS(s) == 0)
#define WEXITSTATUS(s) (((s) >> 8) & 0xff)
// A continued child reports exactly 0x13, whose low bits would otherwise read as death by signal
// 19.
#define WIFSIGNALED(s) (_WSTATUS(s) != 0x7f && _WSTATUS(s) != 0 && (s) != 0x13)
#define WTERMSIG(s) _WSTATUS(s)
#define WIFSTOPPED(s) (_WSTATUS(s) == 0x7f)
#define WSTOPSIG(s) (((s) >> 8) & 0xff)
#define WIFCONTINUED(s) ((s) == 0x13)
#define WCOREDUMP(s) ((s) & 0x80)

struct rusage;
pid_t wait4(pid_t pid, int *status, int options, struct rusage *ru);
pid_t waitpid(pid_t pid, int *status, int options);
pid_t wait(int *status);
