// The FPU state a program keeps: its control word and registers across
// fork (parent and child), across sleeps that hand the FPU to other
// processes, and around a signal handler, which starts from a fresh FPU.
// The FPU is used through inline assembly only, so what the compiler
// does with floating point plays no part.

#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <unistd.h>

#include "t.h"

static uint16_t get_cw(void)
{
	uint16_t cw;
	__asm__ __volatile__("fnstcw %0" : "=m"(cw));
	return cw;
}

static void set_cw(uint16_t cw)
{
	__asm__ __volatile__("fldcw %0" : : "m"(cw));
}

// The tag word and the eight registers, from the 108-byte FNSAVE image
// (FNSAVE leaves the FPU initialised, so the image is loaded back).
struct x87 {
	uint16_t cw, sw, tw;
	uint8_t st[8][10];
};

static void get_state(struct x87 *s)
{
	uint8_t img[108];
	__asm__ __volatile__("fnsave %0\n\tfrstor %0" : "=m"(img) : : "memory");
	memcpy(&s->cw, img + 0, 2);
	memcpy(&s->sw, img + 4, 2);
	memcpy(&s->tw, img + 8, 2);
	memcpy(s->st, img + 28, sizeof(s->st));
}

static void push_pi_and_one(void)
{
	__asm__ __volatile__("fldpi\n\tfld1" : : : "memory");
}

static void pop_two(void)
{
	__asm__ __volatile__("fstp %%st(0)\n\tfstp %%st(0)" : : : "memory");
}

// 53-bit precision, round toward zero.
#define CW_CHOP 0x0e7f
#define CW_CLEAN 0x127f

static void case_control_word_survives_fork(void)
{
	uint16_t saved = get_cw();
	set_cw(CW_CHOP);
	pid_t pid = fork();
	if (pid == 0)
		_exit(get_cw() == CW_CHOP ? 0 : 1);
	CHECK(pid > 0);
	CHECK_EQ(get_cw(), CW_CHOP);
	int st = -1;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFEXITED(st));
	CHECK_EQ(WEXITSTATUS(st), 0);
	CHECK_EQ(get_cw(), CW_CHOP);
	set_cw(saved);
}

// Registers held on the FPU stack across fork and across sleeps while a
// child computes with other values and another control word.
static void case_registers_survive_switches(void)
{
	uint16_t saved = get_cw();
	set_cw(CW_CHOP);
	push_pi_and_one();
	struct x87 before, after;
	get_state(&before);
	CHECK_EQ(before.tw, 0x0fff); // two registers in use
	int fd[2];
	CHECK_OK(pipe(fd));
	pid_t pid = fork();
	if (pid == 0) {
		struct x87 mine;
		get_state(&mine);
		int ok = mine.tw == before.tw && memcmp(mine.st, before.st, 20) == 0;
		// Its own work on the FPU while the parent sleeps.
		pop_two();
		set_cw(0x037f);
		for (int i = 0; i < 4; i++) {
			__asm__ __volatile__("fldln2\n\tfldlg2\n\tfmulp" : : : "memory");
			struct timespec ts = {0, 2000000};
			nanosleep(&ts, NULL);
		}
		char c = ok ? 'y' : 'n';
		write(fd[1], &c, 1);
		_exit(0);
	}
	CHECK(pid > 0);
	for (int i = 0; i < 4; i++) {
		struct timespec ts = {0, 3000000};
		nanosleep(&ts, NULL);
	}
	char c = 0;
	CHECK_EQ(read(fd[0], &c, 1), 1);
	CHECK_EQ(c, 'y');
	int st = -1;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	get_state(&after);
	CHECK_EQ(after.cw, CW_CHOP);
	CHECK_EQ(after.tw, before.tw);
	CHECK(memcmp(after.st, before.st, 20) == 0);
	pop_two();
	close(fd[0]);
	close(fd[1]);
	set_cw(saved);
}

static volatile uint16_t handler_cw, handler_tw;

static void on_usr1(int sig)
{
	(void)sig;
	struct x87 s;
	get_state(&s);
	handler_cw = s.cw;
	handler_tw = s.tw;
	// The handler's own changes go when it returns.
	set_cw(0x0c7f);
	push_pi_and_one();
}

static void case_signal_handler_starts_fresh(void)
{
	uint16_t saved = get_cw();
	struct sigaction sa, old;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	CHECK_OK(sigaction(SIGUSR1, &sa, &old));
	set_cw(CW_CHOP);
	push_pi_and_one();
	struct x87 before, after;
	get_state(&before);
	handler_cw = handler_tw = 0;
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_EQ(handler_cw, CW_CLEAN);
	CHECK_EQ(handler_tw, 0xffff);
	get_state(&after);
	CHECK_EQ(after.cw, CW_CHOP);
	CHECK_EQ(after.tw, 0x0fff);
	CHECK(memcmp(after.st, before.st, 20) == 0);
	pop_two();
	CHECK_OK(sigaction(SIGUSR1, &old, NULL));
	set_cw(saved);
}

static const struct t_case cases[] = {
	{"control_word_survives_fork", case_control_word_survives_fork},
	{"registers_survive_switches", case_registers_survive_switches},
	{"signal_handler_starts_fresh", case_signal_handler_starts_fresh},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
