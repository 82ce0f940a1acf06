/* The test of sample.c: one FAIL line per check that fails, with the
 * check's name, and exit status 1 when any failed. */
#include <errno.h>
#include <stdio.h>

int clamp_add(int a, int b, int max);
int find(const int *v, int n, int x);
int check_range(int lo, int hi);
int tally(const int *v, int n);
unsigned halvings(unsigned n);
int weight(int code);

static int failed;

static void check(const char *name, int ok)
{
	if (!ok) {
		printf("FAIL %s\n", name);
		failed = 1;
	}
}

int main(void)
{
	static const int v[] = {4, 5, 6, 7};

	check("clamp_add_sum", clamp_add(2, 3, 10) == 5);
	check("clamp_add_clamped", clamp_add(8, 3, 10) == 10);
	check("find_first", find(v, 3, 4) == 0);
	check("find_middle", find(v, 3, 5) == 1);
	check("find_past_n", find(v, 3, 7) == -1);
	check("check_range_ok", check_range(0, 5) == 0 && check_range(3, 3) == 0);
	check("check_range_bad", check_range(-1, 5) == EINVAL && check_range(4, 3) == EINVAL);
	check("tally", tally(v, 3) == 15);
	check("halvings", halvings(8) == 3 && halvings(1) == 0);
	check("weight", weight(1) == 10 && weight(2) == 20 && weight(3) == 0);
	return failed;
}
