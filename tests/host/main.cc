// The host tests' entry point. With --each-suite[=N] every suite runs in a
// child forked from this process before any test ran (so each starts from
// the state a fresh program has), N at a time (default: one per CPU), its
// cases in the order GoogleTest's own flags give (shuffled with a seed in
// CI); a child's output is shown only when its suite fails, and the
// cases of all of them are summed. A fork costs far less than a new
// program, which matters under a user-mode emulator.

#include "fake_threads.h"
#include "fakes.h"
#include <gtest/gtest.h>

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct Child {
	std::string suite;
	FILE *out;
};

// What the children's cases came to.
struct Counts {
	long passed = 0, failed = 0, skipped = 0;
};

// The line a child ends its output with, for the parent to sum.
const char COUNTS_MARK[] = "host-suite-counts:";

int cpus()
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof(set), &set) != 0)
		return 2;
	return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 2;
}

// In the child: only this suite, output to the parent's file.
[[noreturn]] void run_suite(const std::string &suite, FILE *out)
{
	fflush(stdout);
	dup2(fileno(out), 1);
	dup2(fileno(out), 2);
	GTEST_FLAG_SET(filter, suite + ".*");
	int rc = RUN_ALL_TESTS();
	testing::UnitTest *u = testing::UnitTest::GetInstance();
	printf("\n%s %d %d %d\n", COUNTS_MARK, u->successful_test_count(),
	       u->failed_test_count(), u->skipped_test_count());
	fflush(stdout);
	exit(rc);
}

// Adds the counts line of a child's output to SUM; false when it has none
// (the child died before its suite ended). A suite that failed with no
// failed case (a leak report at its exit) counts one failure, so the sum
// never reads as a clean run.
bool child_counts(FILE *out, bool ok, Counts &sum)
{
	rewind(out);
	char line[512];
	bool found = false;
	long p = 0, f = 0, s = 0;
	while (fgets(line, sizeof(line), out) != nullptr) {
		if (strncmp(line, COUNTS_MARK, sizeof(COUNTS_MARK) - 1) == 0 &&
		    sscanf(line + sizeof(COUNTS_MARK) - 1, "%ld %ld %ld", &p, &f, &s) == 3)
			found = true;
	}
	if (!found)
		p = f = s = 0;
	if ((!found || !ok) && f == 0)
		f = 1;
	sum.passed += p;
	sum.failed += f;
	sum.skipped += s;
	return found;
}

// Waits for one child, adds its cases to SUM; prints its output if its
// suite failed.
bool reap(std::map<pid_t, Child> &running, std::vector<std::string> &failed, Counts &sum)
{
	int status;
	pid_t pid = wait(&status);
	auto it = running.find(pid);
	if (it == running.end())
		return pid > 0;
	Child c = it->second;
	running.erase(it);
	bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
	if (!child_counts(c.out, ok, sum) || !ok) {
		failed.push_back(c.suite);
		rewind(c.out);
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), c.out)) > 0)
			fwrite(buf, 1, n, stdout);
		if (WIFSIGNALED(status))
			printf("host: suite %s ended by signal %d\n", c.suite.c_str(),
			       WTERMSIG(status));
	}
	fclose(c.out);
	return true;
}

int each_suite(int workers)
{
	testing::UnitTest *u = testing::UnitTest::GetInstance();
	std::vector<std::string> suites, failed;
	for (int i = 0; i < u->total_test_suite_count(); i++)
		suites.push_back(u->GetTestSuite(i)->name());
	std::map<pid_t, Child> running;
	Counts sum;
	for (const std::string &s : suites) {
		while ((int)running.size() >= workers)
			reap(running, failed, sum);
		FILE *out = tmpfile();
		if (out == nullptr) {
			perror("tmpfile");
			return 1;
		}
		fflush(stdout);
		pid_t pid = fork();
		if (pid < 0) {
			perror("fork");
			return 1;
		}
		if (pid == 0)
			run_suite(s, out);
		running[pid] = Child{s, out};
	}
	while (!running.empty())
		reap(running, failed, sum);
	for (const std::string &s : failed)
		printf("host: suite %s fails on its own\n", s.c_str());
	printf("host: %zu suites run alone, %zu failed\n", suites.size(), failed.size());
	printf("host: %ld passed, %ld failed, %ld skipped\n", sum.passed, sum.failed, sum.skipped);
	return failed.empty() && !suites.empty() ? 0 : 1;
}

// Fake threads the program's last case left blocked or panicked go at the
// end with their turnstiles, as the next case's set-up would take them.
struct EndThreads : testing::Environment {
	void TearDown() override
	{
		fake::reset();   // a case may leave the allocator failing
		fake::locks_reset();
	}
};

} // namespace

int main(int argc, char **argv)
{
	int workers = 0;
	for (int i = 1; i < argc; i++) {
		if (strncmp(argv[i], "--each-suite", 12) != 0 ||
		    (argv[i][12] != '\0' && argv[i][12] != '='))
			continue;
		workers = argv[i][12] == '=' ? atoi(argv[i] + 13) : cpus();
		if (workers < 1)
			workers = 1;
		for (int j = i; j < argc; j++)
			argv[j] = argv[j + 1];
		argc--;
		break;
	}
	testing::InitGoogleTest(&argc, argv);
	testing::AddGlobalTestEnvironment(new EndThreads);
	return workers ? each_suite(workers) : RUN_ALL_TESTS();
}
