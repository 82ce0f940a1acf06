#pragma once
// A kernel context for host tests of code that takes locks, reads the
// environment or walks the sysctl tree: one current thread, the global
// locks set up once, and a loader environment block built from strings.

#include <initializer_list>
#include <string>
#include <vector>

#include "sys/kenv.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" __attribute__((weak)) void rtsm_cache_drain(void);
#include "sys/ucred.h"

namespace kfix {

// The thread every test runs as; its credential is null (the kernel's own)
// unless a test gives it one.
inline struct thread &thread()
{
	static struct thread td{};
	return td;
}

// Whatever ran before (a test of the cooperative threads may end with
// Giant held by its thread 0), the test starts with Giant free.
inline void enter()
{
	__pcpu[0].pc_curthread = &thread();
	thread().td_ucred = nullptr;
	if (!(Giant.lock_object.lo_flags & LO_INITIALIZED) || !mtx_unowned(&Giant)) {
		bzero(&Giant, sizeof(Giant));
		mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
	}
}

inline void leave()
{
	// The routing socket's message cache outlives a case; what it holds
	// belongs to this case's buffers (absent where it is not linked).
	if (rtsm_cache_drain != nullptr)
		rtsm_cache_drain();
	thread().td_ucred = nullptr;
	__pcpu[0].pc_curthread = nullptr;
}

// Registers the linker set once for the whole test program.
inline void sysctl_tree()
{
	static bool done;
	if (!done) {
		sysctl_register_all(nullptr);
		done = true;
	}
}

// A loader environment: each string with its NUL, then an empty string.
class EnvBlock {
public:
	void load(std::initializer_list<std::string> entries)
	{
		load(std::vector<std::string>(entries));
	}
	void load(const std::vector<std::string> &entries)
	{
		drop_dynamic();
		block_.clear();
		for (const auto &e : entries) {
			block_ += e;
			block_.push_back('\0');
		}
		block_.push_back('\0');
		kern_envp = block_.data();
	}
	// Copies the block into the dynamic table, as start-up does.
	void go_dynamic() { init_dynamic_kenv(nullptr); }
	static void drop_dynamic()
	{
		if (!dynamic_kenv)
			return;
		for (int i = 0; kenvp[i] != nullptr; i++)
			free(kenvp[i], M_KENV);
		free(kenvp, M_KENV);
		kenvp = nullptr;
		dynamic_kenv = 0;
	}
	~EnvBlock()
	{
		drop_dynamic();
		kern_envp = nullptr;
	}

private:
	std::string block_;
};

// The dynamic table's entries, in order.
inline std::vector<std::string> dynamic_entries()
{
	std::vector<std::string> v;
	for (int i = 0; kenvp[i] != nullptr; i++)
		v.emplace_back(kenvp[i]);
	return v;
}

} // namespace kfix
