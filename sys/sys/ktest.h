#pragma once
// In-kernel test cases, gathered by the linker into set_ktest_set and run by
// test kernels at a late start-up step.

#include "sys/types.h"
#include "sys/linker_set.h"

struct ktest_case {
	const char *kt_name;
	void (*kt_func)(struct ktest_case *);
	int kt_failed;                   // set by the checks below
	int kt_skipped;                  // set by ktest_skip
};

__BEGIN_DECLS
void ktest_fail(struct ktest_case *kt, const char *file, int line,
		const char *fmt, ...) __printflike(4, 5);
const char *ktest_getenv(const char *name);
// The running case cannot run in this configuration: it is reported as
// skipped with the reason, and counted apart from passed ones.
void ktest_skip(const char *reason);
__END_DECLS

// A case kept compiled but not run, while a known fault is open.
#define KTEST_DISABLED(name)                                                   \
	[[maybe_unused]] static void ktest_fn_##name(struct ktest_case *kt__ __unused)

#define KTEST(name)                                                            \
	static void ktest_fn_##name(struct ktest_case *);                      \
	static struct ktest_case ktest_rec_##name = {#name, ktest_fn_##name,   \
						     0, 0};                    \
	DATA_SET(ktest_set, ktest_rec_##name);                                 \
	static void ktest_fn_##name(struct ktest_case *kt__ __unused)

// Record a failure and keep going.
#define KT_CHECK(cond)                                                         \
	do {                                                                   \
		if (!(cond))                                                   \
			ktest_fail(kt__, __FILE__, __LINE__, "%s", #cond);     \
	} while (0)

#define KT_CHECK_EQ(a, b)                                                      \
	do {                                                                   \
		long long ka__ = (long long)(a), kb__ = (long long)(b);        \
		if (ka__ != kb__)                                              \
			ktest_fail(kt__, __FILE__, __LINE__,                   \
				   "%s == %s (0x%llx != 0x%llx)", #a, #b,      \
				   (unsigned long long)ka__,                   \
				   (unsigned long long)kb__);                  \
	} while (0)

#define KT_CHECK_STREQ(a, b)                                                   \
	do {                                                                   \
		const char *ka__ = (a), *kb__ = (b);                           \
		if (ka__ == nullptr || kb__ == nullptr ||                      \
		    strcmp(ka__, kb__) != 0)                                   \
			ktest_fail(kt__, __FILE__, __LINE__,                   \
				   "%s == %s (\"%s\" != \"%s\")", #a, #b,      \
				   ka__ ? ka__ : "(null)",                     \
				   kb__ ? kb__ : "(null)");                    \
	} while (0)

// Skip the rest of the case, saying why.
#define KT_SKIP(reason)                                                        \
	do {                                                                   \
		ktest_skip(reason);                                            \
		return;                                                        \
	} while (0)

// Stop the test at the first failed requirement.
#define KT_REQUIRE(cond)                                                       \
	do {                                                                   \
		if (!(cond)) {                                                 \
			ktest_fail(kt__, __FILE__, __LINE__, "%s", #cond);     \
			return;                                                \
		}                                                              \
	} while (0)
