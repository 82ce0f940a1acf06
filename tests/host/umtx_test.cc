// User-space mutexes on the cooperative kernel threads: a lock word in
// this program's memory stands for the user's, mapped by a hand-made map
// entry; the compare-and-swap on it can be made to "fault" (the thread
// gives the processor up inside it), which is where the chains' busy bit
// must keep an unlock's count, swap and wake-up one step. Keys of shared
// memory name the object and the offset in it, whatever the mapping.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"

#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/umtx.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"

extern "C" {
int do_lock(struct thread *td, void *umtx, long id, const struct timespec *timeout);
int do_unlock(struct thread *td, void *umtx, long id);
int do_wait(struct thread *td, void *umtx, long id, const struct timespec *timeout);
int kern_umtx_wake(struct thread *td, void *umtx, int n_wake);
void umtxq_init_chains(void *);
int _umtx_op(struct thread *td, void *args);
int _umtx_lock(struct thread *td, void *args);
int _umtx_unlock(struct thread *td, void *args);
}

namespace {

// The thread whose next swap on a contested word "faults": it gives the
// processor up before doing it.
struct thread *fault_in_cas;

} // namespace

// The user-memory primitives over this program's own memory.
extern "C" intptr_t casuptr(intptr_t *p, intptr_t oldval, intptr_t newval)
{
	if ((uintptr_t)p < 4096)
		return -1;
	if (fault_in_cas != nullptr && curthread == fault_in_cas &&
	    (oldval & UMTX_CONTESTED)) {
		fault_in_cas = nullptr;
		fake::yield();
	}
	intptr_t cur = *p;
	if (cur == oldval)
		*p = newval;
	return cur;
}

namespace {

constexpr vm_offset_t PG = 4096;

// One address space: a single entry over the test's page of words.
struct Space {
	struct vmspace vm {};
	struct vm_map_entry entry {};
	struct proc p {};

	void init(pid_t pid, vm_offset_t start, vm_object_t obj, uint64_t offset,
		  vm_inherit_t inherit, int pages = 1)
	{
		vm_map_init(&vm.map, start, start + pages * PG);
		entry.start = start;
		entry.end = start + pages * PG;
		entry.prot = entry.max_prot = VM_PROT_ALL;
		entry.inheritance = inherit;
		entry.object.vm_object = obj;
		entry.offset = offset;
		entry.prev = entry.next = &vm.map.header;
		vm.map.header.next = vm.map.header.prev = &entry;
		vm.map.root = &entry;
		vm.map.nentries = 1;
		p.p_pid = pid;
		p.p_vmspace = &vm;
		mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
	}
	void fini()
	{
		vm_map_zfini(&vm.map, sizeof(vm.map));
		mtx_destroy(&p.p_mtx);
	}
};

alignas(4096) long page[1024];
alignas(4096) long other_view[2048]; // a second mapping of the same object

class Umtx : public ::testing::Test {
protected:
	struct vm_object obj {};
	Space a, b;
	std::vector<struct umtx_q *> queues;

	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		mtx_unlock(&Giant);
		static bool chains;
		if (!chains) {
			umtxq_init_chains(nullptr);
			// It gave thread 0 a queue, which the next reset forgets.
			umtxq_free(thread0.td_umtxq);
			thread0.td_umtxq = nullptr;
			chains = true;
		}
		mtx_init(&obj.mtx, "test object", nullptr, MTX_DEF);
		obj.type = OBJTYPE_DEFAULT;
		obj.ref_count = 2; // never the last: the test owns it
		TAILQ_INIT(&obj.page_list);
		fault_in_cas = nullptr;
		memset(page, 0, sizeof(page));
	}
	void TearDown() override
	{
		for (auto uq : queues)
			umtxq_free(uq);
		a.fini();
		b.fini();
		mtx_destroy(&obj.mtx);
	}
	// Runs body as a thread of the space, with a queue entry of its own.
	fake::KThread *in(Space &s, std::function<void()> body)
	{
		struct umtx_q *uq = umtxq_alloc();
		queues.push_back(uq);
		return fake::spawn("u", 150, [&s, uq, body] {
			curthread->td_proc = &s.p;
			curthread->td_umtxq = uq;
			body();
		});
	}
};

// A user's unlock: in the kernel when contested, else its own swap.
void user_unlock(long *w, long id)
{
	if (*w & UMTX_CONTESTED)
		EXPECT_EQ(do_unlock(curthread, w, id), 0);
	else
		EXPECT_EQ(casuptr((intptr_t *)w, id, 0), id);
}

// The owner unlocks with one waiter queued, and faults in the swap. A
// third thread trying the lock meanwhile must wait for the chain: had it
// queued and set the contested bit then, the unlock (which counted one
// waiter) would leave the word 0 and its wake-up would be lost.
TEST_F(Umtx, UnlockHoldsTheChainAcrossAFaultingSwap)
{
	a.init(70, (vm_offset_t)page, &obj, 0, VM_INHERIT_COPY);
	long *w = &page[8];
	*w = 1001;
	std::string order;
	auto waiter = in(a, [&] {
		EXPECT_EQ(do_lock(curthread, w, 1002, nullptr), 0);
		order += "B";
		user_unlock(w, 1002);
	});
	fake::run();
	ASSERT_EQ(*w, 1001 | UMTX_CONTESTED); // B sleeps on it
	// The owner runs first (first come, first served) and faults; only
	// then does the late locker run.
	auto owner = in(a, [&] {
		fault_in_cas = curthread;
		EXPECT_EQ(do_unlock(curthread, w, 1001), 0);
	});
	auto late = in(a, [&] {
		EXPECT_EQ(do_lock(curthread, w, 1003, nullptr), 0);
		order += "C";
		user_unlock(w, 1003);
	});
	(void)owner;
	EXPECT_EQ(fake::run(), 0) << "a waiter was never woken: " << order;
	EXPECT_TRUE(fake::done(waiter));
	EXPECT_TRUE(fake::done(late));
	EXPECT_EQ(order.size(), 2u);
	EXPECT_EQ(*w, 0);
}

// Two waiters: the unlock leaves the word unowned but contested and wakes
// one; the one it wakes takes the word with the bit kept, and its unlock
// leaves 0 for the last.
TEST_F(Umtx, UnlockCountsTheWaiters)
{
	a.init(71, (vm_offset_t)page, &obj, 0, VM_INHERIT_COPY);
	long *w = &page[16];
	*w = 2001;
	std::vector<long> seen;
	for (long id : {2002L, 2003L})
		in(a, [&, id] {
			EXPECT_EQ(do_lock(curthread, w, id, nullptr), 0);
			seen.push_back(*w);
			user_unlock(w, id);
		});
	fake::run();
	ASSERT_EQ(*w, 2001 | UMTX_CONTESTED);
	in(a, [&] { EXPECT_EQ(do_unlock(curthread, w, 2001), 0); });
	EXPECT_EQ(fake::run(), 0);
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_TRUE(seen[0] & UMTX_CONTESTED) << std::hex << seen[0];
	EXPECT_FALSE(seen[1] & UMTX_CONTESTED) << std::hex << seen[1];
	EXPECT_EQ(*w, 0);
}

// Memory shared across fork is keyed by its object and the offset in it:
// a waiter of one space is woken through another that maps the same
// object from its start (the word one page into the mapping), at another
// address, where the first maps it from its second page. Private memory is
// keyed by the address and the process, so the same address in another
// process is another word.
TEST_F(Umtx, SharedKeysFollowTheObject)
{
	a.init(72, (vm_offset_t)page, &obj, PG, VM_INHERIT_SHARE);
	b.init(73, (vm_offset_t)other_view, &obj, 0, VM_INHERIT_SHARE, 2);
	long *wa = &page[4], *wb = &other_view[1024 + 4];
	*wa = 5;
	int result = -1;
	auto waiter = in(a, [&] { result = do_wait(curthread, wa, 5, nullptr); });
	fake::run();
	ASSERT_FALSE(fake::done(waiter));
	EXPECT_EQ(obj.ref_count, 3); // the sleeping key holds the object
	in(b, [&] { EXPECT_EQ(kern_umtx_wake(curthread, wb, 1), 0); });
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(result, 0);
	EXPECT_EQ(obj.ref_count, 2);

	// Private: the other process's wake at the same offset finds nobody.
	a.fini();
	b.fini();
	a = Space{};
	b = Space{};
	a.init(74, (vm_offset_t)page, &obj, 0, VM_INHERIT_COPY);
	b.init(75, (vm_offset_t)page, &obj, 0, VM_INHERIT_COPY);
	result = -1;
	waiter = in(a, [&] { result = do_wait(curthread, wa, 5, nullptr); });
	fake::run();
	in(b, [&] { EXPECT_EQ(kern_umtx_wake(curthread, wa, 1), 0); });
	fake::run();
	EXPECT_FALSE(fake::done(waiter));
	in(a, [&] { EXPECT_EQ(kern_umtx_wake(curthread, wa, 1), 0); });
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(result, 0);
	EXPECT_EQ(obj.ref_count, 2); // private keys take no reference
}

// Wakes count: 0 asks for one, n for up to n, in queue order, and only
// waiters of that very word are woken, also of a word that shares its
// chain. A wait whose value no longer matches leaves no entry behind.
TEST_F(Umtx, WakeCountsAndWholeKeys)
{
	a.init(76, (vm_offset_t)page, &obj, 0, VM_INHERIT_COPY);
	long *w1 = &page[64], *w2 = nullptr;
	struct umtx_key k1 = {UMTX_KEY_PRIVATE, (uintptr_t)w1, 76};
	for (int i = 65; i < 1024 && w2 == nullptr; i++) {
		struct umtx_key k2 = {UMTX_KEY_PRIVATE, (uintptr_t)&page[i], 76};
		if (umtx_key_chain(&k2) == umtx_key_chain(&k1))
			w2 = &page[i];
	}
	ASSERT_NE(w2, nullptr) << "no word of the page shares the chain";
	*w1 = *w2 = 5;
	std::vector<fake::KThread *> on1, on2;
	for (int i = 0; i < 3; i++)
		on1.push_back(in(a, [&] { EXPECT_EQ(do_wait(curthread, w1, 5, nullptr), 0); }));
	for (int i = 0; i < 2; i++)
		on2.push_back(in(a, [&] { EXPECT_EQ(do_wait(curthread, w2, 5, nullptr), 0); }));
	EXPECT_EQ(fake::run(), 5);
	auto woken = [](const std::vector<fake::KThread *> &ks) {
		int n = 0;
		for (auto *k : ks)
			n += fake::done(k);
		return n;
	};
	struct { long *w; int n; int want1, want2; } rows[] = {
	    {w1, 0, 1, 0},    // 0 wakes one
	    {w1, 1, 2, 0},
	    {w1, 5, 3, 0},    // no more than there are, none of the other word's
	    {w2, 2, 3, 2},
	};
	for (auto &r : rows) {
		in(a, [&] { EXPECT_EQ(kern_umtx_wake(curthread, r.w, r.n), 0); });
		fake::run();
		EXPECT_EQ(woken(on1), r.want1) << r.n;
		EXPECT_EQ(woken(on2), r.want2) << r.n;
	}
	// A waiter queued first, then a wait that finds another value: the
	// one wake-up goes to the waiter.
	auto sleeper = in(a, [&] { EXPECT_EQ(do_wait(curthread, w1, 5, nullptr), 0); });
	fake::run();
	in(a, [&] { EXPECT_EQ(do_wait(curthread, w1, 6, nullptr), 0); });
	fake::run();
	EXPECT_FALSE(fake::done(sleeper));
	in(a, [&] { EXPECT_EQ(kern_umtx_wake(curthread, w1, 1), 0); });
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(fake::done(sleeper));
}

// The system calls' argument rules, none of which sleeps: operations,
// timeouts, words that fault (below the first page) or lie outside the
// space, and the unlock rules.
TEST_F(Umtx, SystemCallArguments)
{
	a.init(77, (vm_offset_t)page, &obj, 0, VM_INHERIT_COPY);
	struct op_args { void *umtx; int op; long id; void *uaddr; const struct timespec *timeout; };
	static_assert(sizeof(op_args) == 20);
	long *w = &page[128], *outside = &other_view[8];
	long *fault = (long *)(uintptr_t)64;
	const struct timespec ok = {1, 999999999}, zero = {0, 0}, big_ns = {0, 1000000000},
			      neg_ns = {0, -1}, neg_s = {-1, 0};
	const int saved_hz = hz, saved_tick = tick;
	// A timeout is turned into ticks.
	if (hz == 0)
		hz = 100;
	if (tick == 0)
		tick = 1000000 / hz;
	in(a, [&] {
		const long me = curthread->td_tid;
		struct { long start; op_args args; int want; long after; } rows[] = {
		    {0, {w, UMTX_OP_LOCK, 501, nullptr, nullptr}, 0, 501},   // unowned: taken at once
		    {0, {w, UMTX_OP_LOCK_TIMED, 502, nullptr, &ok}, 0, 502},
		    {0, {w, UMTX_OP_LOCK_TIMED, 502, nullptr, &zero}, 0, 502},   // 0 s 0 ns is valid
		    {9, {w, UMTX_OP_WAIT, 8, nullptr, &zero}, 0, 9},
		    {0, {w, UMTX_OP_LOCK, 503, nullptr, &big_ns}, EINVAL, 0},
		    {0, {w, UMTX_OP_LOCK_TIMED, 503, nullptr, &neg_ns}, EINVAL, 0},
		    {0, {w, UMTX_OP_WAIT, 0, nullptr, &neg_s}, EINVAL, 0},
		    {0, {w, UMTX_OP_WAIT, 0, nullptr, (const struct timespec *)fault}, EFAULT, 0},
		    {UMTX_CONTESTED, {w, UMTX_OP_LOCK, 504, nullptr, nullptr}, 0, 504 | UMTX_CONTESTED},
		    {7, {w, UMTX_OP_WAIT, 8, nullptr, nullptr}, 0, 7},            // another value
		    {7, {w, UMTX_OP_WAKE, 3, nullptr, nullptr}, 0, 7},
		    {600 | UMTX_CONTESTED, {w, UMTX_OP_UNLOCK, 600, nullptr, nullptr}, 0, 0},
		    {600, {w, UMTX_OP_UNLOCK, 600, nullptr, nullptr}, EINVAL, 600},   // not contested
		    {601 | UMTX_CONTESTED, {w, UMTX_OP_UNLOCK, 600, nullptr, nullptr}, EPERM,
		     601 | UMTX_CONTESTED},
		    {0, {w, 5, 0, nullptr, nullptr}, EINVAL, 0},
		    {0, {w, -1, 0, nullptr, nullptr}, EINVAL, 0},
		    {0, {fault, UMTX_OP_LOCK, 505, nullptr, nullptr}, EFAULT, 0},
		    {0, {fault, UMTX_OP_UNLOCK, 505, nullptr, nullptr}, EFAULT, 0},
		    {0, {outside, UMTX_OP_WAIT, 0, nullptr, nullptr}, EFAULT, 0},   // not mapped
		    {0, {outside, UMTX_OP_WAKE, 1, nullptr, nullptr}, EFAULT, 0},
		};
		for (auto &r : rows) {
			*w = r.start;
			EXPECT_EQ(_umtx_op(curthread, &r.args), r.want) << r.args.op << " " << r.args.id;
			EXPECT_EQ(*w, r.after) << r.args.op << " " << r.args.id;
		}
		// The short forms lock and unlock for the calling thread.
		struct { void *umtx; } one = {w};
		*w = 0;
		EXPECT_EQ(_umtx_lock(curthread, &one), 0);
		EXPECT_EQ(*w, me);
		EXPECT_EQ(_umtx_unlock(curthread, &one), EINVAL);   // not contested
		*w = me | UMTX_CONTESTED;
		EXPECT_EQ(_umtx_unlock(curthread, &one), 0);
		EXPECT_EQ(*w, 0);
		struct { void *umtx; } bad = {fault};
		EXPECT_EQ(_umtx_lock(curthread, &bad), EFAULT);
	});
	EXPECT_EQ(fake::run(), 0);
	hz = saved_hz;
	tick = saved_tick;
}

} // namespace
