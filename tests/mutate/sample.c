/* The mutation runner's self-check: a few small functions, and in
 * sample_check.c a test that catches every mutant of them but one. The
 * lines that say "mutate:" say what their mutants come to; nothing in a
 * comment, a string, an assert or a printf is mutated ("a < b + 1"). */
#include <assert.h>
#include <errno.h>
#include <stdio.h>

#define SAMPLE_LIMIT 10

/* a + b, at most max. */
int clamp_add(int a, int b, int max)
{
	int s = a + b;

	/* mutate: s >= max is the equivalent mutant (s == max returns max). */
	if (s > max)
		return max;
	return s;
}

/* Where x first is among v[0..n), or -1. */
int find(const int *v, int n, int x)
{
	for (int i = 0; i < n; i++)
		if (v[i] == x)
			return i;
	return -1;
}

/* EINVAL unless 0 <= lo <= hi. */
int check_range(int lo, int hi)
{
	if (lo < 0 || hi < lo)
		return EINVAL;
	return 0;
}

static int total;

static void add(int n)
{
	assert(n >= 0);
	total += n;
}

/* The sum of v[0..n). */
int tally(const int *v, int n)
{
	total = 0;
	for (int i = 0; i < n; i++)
		add(v[i]);
	return total;
}

/* Halvings from n down to 1. mutate: n /= 1 never ends (a timeout). */
unsigned halvings(unsigned n)
{
	unsigned k = 0;

	while (n > 1) {
		n /= 2;
		k++;
	}
	return k;
}

/* The code's weight. mutate: a case label by one repeats another, which
 * does not build. */
int weight(int code)
{
	switch (code) {
	case 1:
		return 10;
	case 2:
		return 20;
	}
	printf("weight: no code %d + %d\n", code, SAMPLE_LIMIT - 1);
	return 0;
}
