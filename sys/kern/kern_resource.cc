// Resource limits and the per-user counters.
//
// A limit set is shared by a process and its children until one of them
// changes a limit, which gives the caller a private copy; a published set
// is never changed. A user's record counts the processes and socket-buffer
// bytes charged to the uid and lives while a credential or a caller holds
// it.

#include "dev/qvthost/qvthost.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sysent.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/pcpu.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/time.h"
#include "vm/vm.h"
#include "vm/vm_map.h"
#include "i386/include/pmap.h"

// Keeps limit sets and per-uid counters, splits a process's run time into user, system and
// interrupt parts, and serves the usage, nice and real-time priority calls. kern_setrlimit fills a
// new set and swaps it into p_limit under the process lock, while lim_hold and lim_free count the
// sharers. uifind and uifree manage the uid records in a hash table, taking the table's lock
// before a record's own. calcru gathers run time and ticks for calcru1, which divides them and
// keeps each part from shrinking. The priority calls take sched_lock inside the process lock.
MALLOC_DEFINE(M_PLIMIT, "plimit", "plimit structures");
MALLOC_DEFINE(M_UIDINFO, "uidinfo", "uidinfo structures");


namespace {
LIST_HEAD(uihashhead, uidinfo) * uihashtbl;
// A mask, not a count: hashinit makes a table whose size is a power of two and stores that size
// less one. With 128 buckets the mask is 127, and uid 1001 falls into bucket 105.
u_long uihash;
// Guards the chains and the final release of a record. It is taken before a record's ui_mtxp; the
// reverse order could deadlock with uifind.
struct mtx uihashtbl_mtx;

struct uihashhead *uihashbucket(uid_t uid)
{
	return &uihashtbl[uid & uihash];
}

// Under uihashtbl_mtx.
struct uidinfo *uilookup(uid_t uid)
{
	struct uidinfo *uip;

	// The result carries no reference. uifind adds one before it lets the table's lock go.
	LIST_FOREACH(uip, uihashbucket(uid), ui_hash)
		if (uip->ui_uid == uid)
			return uip;
	return nullptr;
}

// The soft value of a delay-report tolerance: 0 is off, the rest is held
// between the two bounds.
rlim_t clamp_tolerance(rlim_t v)
{
	// Zero must leave first, or it would be raised to the minimum and the report could not be
	// switched off. An infinite value ends at the upper bound.
	if (v == 0)
		return 0;
	if (v < RLIM_TOLERANCE_MIN)
		return RLIM_TOLERANCE_MIN;
	if (v > RLIM_TOLERANCE_MAX)
		return RLIM_TOLERANCE_MAX;
	return v;
}
} // namespace

extern "C" {

// ---- Limit sets ----------------------------------------------------------

struct plimit *lim_alloc(void)
{
	// The memory is not zeroed, so the limits are undefined until lim_copy or the setters fill
	// them, which has to happen before the set is published.
	auto limp = (struct plimit *)malloc(sizeof(struct plimit), M_PLIMIT,
					    M_WAITOK);
	limp->pl_refcnt = 1;
	// The mutex belongs to the pool and not to the set, so lim_free can release the set's memory
	// without destroying it.
	limp->pl_mtx = mtx_pool_alloc(mtxpool_sleep);
	return limp;
}

struct plimit *lim_hold(struct plimit *limp)
{
	mtx_lock(limp->pl_mtx);
	limp->pl_refcnt++;
	mtx_unlock(limp->pl_mtx);
	return limp;
}

void lim_free(struct plimit *limp)
{
	mtx_lock(limp->pl_mtx);
	KASSERT(limp->pl_refcnt > 0, ("plimit refcnt underflow"));
	if (--limp->pl_refcnt == 0) {
		mtx_unlock(limp->pl_mtx);
		free(limp, M_PLIMIT);
		return;
	}
	mtx_unlock(limp->pl_mtx);
}

// Copies the limits alone; the reference count and mutex of the destination are its own and must
// stay.
void lim_copy(struct plimit *dst, struct plimit *src)
{
	memcpy(dst->pl_rlimit, src->pl_rlimit, sizeof(src->pl_rlimit));
}

// The pointer leads into the set itself, so it is good only while a reference or the lock of the
// owning process keeps the set alive. Writing through it is right only for a set that is not yet
// published.
struct rlimit *lim_retlimit(struct plimit *limp, int which)
{
	KASSERT(which >= 0 && which < RLIM_NLIMITS, ("request for invalid resource limit"));
	return &limp->pl_rlimit[which];
}

void lim_rlimit(struct proc *p, int which, struct rlimit *rlp)
{
	*rlp = *lim_retlimit(p->p_limit, which);
}

rlim_t lim_cur(struct proc *p, int which)
{
	return lim_retlimit(p->p_limit, which)->rlim_cur;
}

rlim_t lim_max(struct proc *p, int which)
{
	return lim_retlimit(p->p_limit, which)->rlim_max;
}

// Takes a set and not a process, so that a new set can be filled before it goes into p_limit.
void lim_cur_set(struct plimit *limp, int which, rlim_t value)
{
	lim_retlimit(limp, which)->rlim_cur = value;
}

void lim_max_set(struct plimit *limp, int which, rlim_t value)
{
	lim_retlimit(limp, which)->rlim_max = value;
}

int kern_setrlimit(struct thread *td, u_int which, struct rlimit *limp)
{
	struct proc *p = td->td_proc;
	struct plimit *newlim, *oldlim;
	struct rlimit *alimp;
	rlim_t oldssiz = 0;
	int error;

	if (which >= RLIM_NLIMITS)
		return EINVAL;
	// rlim_t is signed and a negative value means no limit. It is converted first because -1 would
	// compare below the hard limit and slip past the privilege test.
	if (limp->rlim_cur < 0)
		limp->rlim_cur = RLIM_INFINITY;
	if (limp->rlim_max < 0)
		limp->rlim_max = RLIM_INFINITY;

	newlim = lim_alloc();
	// Remembers whether the caller came in with the process lock, so that each way out leaves it
	// as it was found.
	bool locked = PROC_LOCKED(p);
	if (!locked)
		PROC_LOCK(p);
	oldlim = p->p_limit;
	alimp = lim_retlimit(oldlim, (int)which);
	// Going above the present hard limit needs privilege; lowering either value does not. With a
	// hard limit of 100, asking for 80 and 90 passes and makes 90 the new ceiling, so a return to
	// 100 then needs privilege.
	if (limp->rlim_cur > alimp->rlim_max || limp->rlim_max > alimp->rlim_max) {
		if ((error = suser_cred(td->td_ucred, SUSER_ALLOWJAIL)) != 0) {
			if (!locked)
				PROC_UNLOCK(p);
			lim_free(newlim);
			return error;
		}
	}
	if (limp->rlim_cur > limp->rlim_max)
		limp->rlim_cur = limp->rlim_max;
	// Copies the set as read under the lock, so a change just made to another limit is not lost.
	// alimp then points at the same slot of the copy, which keeps the old value until it is
	// overwritten after the switch.
	lim_copy(newlim, oldlim);
	alimp = lim_retlimit(newlim, (int)which);

	switch (which) {
	case RLIMIT_CPU:
		// p_cpulimit is a second copy of the soft limit, written under the scheduler lock.
		mtx_lock_spin(&sched_lock);
		p->p_cpulimit = limp->rlim_cur;
		mtx_unlock_spin(&sched_lock);
		break;
	case RLIMIT_DATA:
		// The system maxima bind privileged callers too, and without an error: the call succeeds
		// with the smaller value. The same holds for the stack, file and process limits below.
		if (limp->rlim_cur > (rlim_t)maxdsiz)
			limp->rlim_cur = maxdsiz;
		if (limp->rlim_max > (rlim_t)maxdsiz)
			limp->rlim_max = maxdsiz;
		break;
	case RLIMIT_STACK:
		if (limp->rlim_cur > (rlim_t)maxssiz)
			limp->rlim_cur = maxssiz;
		if (limp->rlim_max > (rlim_t)maxssiz)
			limp->rlim_max = maxssiz;
		// Has to be read before the slot is overwritten, as the stack adjustment further down
		// needs the difference between old and new.
		oldssiz = alimp->rlim_cur;
		break;
	case RLIMIT_NOFILE:
		if (limp->rlim_cur > maxfilesperproc)
			limp->rlim_cur = maxfilesperproc;
		if (limp->rlim_max > maxfilesperproc)
			limp->rlim_max = maxfilesperproc;
		break;
	case RLIMIT_NPROC:
		if (limp->rlim_cur > maxprocperuid)
			limp->rlim_cur = maxprocperuid;
		if (limp->rlim_max > maxprocperuid)
			limp->rlim_max = maxprocperuid;
		// A limit of 0 is raised to 1, for both the soft and the hard value.
		if (limp->rlim_cur < 1)
			limp->rlim_cur = 1;
		if (limp->rlim_max < 1)
			limp->rlim_max = 1;
		break;
	case RLIMIT_RUNQ_TOLERANCE:
		limp->rlim_cur = clamp_tolerance(limp->rlim_cur);
		// The process carries its own copy of the value, which must be set together with the
		// limit; the same goes for the sleep tolerance.
		p->p_runq_tolerance = (int)limp->rlim_cur;
		break;
	case RLIMIT_SLEEP_TOLERANCE:
		limp->rlim_cur = clamp_tolerance(limp->rlim_cur);
		p->p_sleep_tolerance = (int)limp->rlim_cur;
		break;
	}
	*alimp = *limp;
	// The point of publication: whoever reads p_limit under the process lock sees the old set or
	// the complete new one. The process's reference to the old set is dropped after that, and
	// processes that share it keep theirs.
	p->p_limit = newlim;
	if (!locked)
		PROC_UNLOCK(p);
	lim_free(oldlim);

	struct sysentvec *sv = p->p_sysent;
	if (which == RLIMIT_STACK && sv != nullptr && p->p_vmspace != nullptr &&
	    limp->rlim_cur != oldssiz) {
		// The part of the stack area the new limit gives up (or takes
		// back) changes access; the maximum protection stays.
		vm_offset_t addr;
		vm_size_t size;
		vm_prot_t prot;

		// The stack grows down from sv_usrstack, so the limit marks its low end. Going from 8 MB
		// to 16 MB opens the 8 MB that start at sv_usrstack less 16 MB; going back closes the same
		// range.
		if (limp->rlim_cur > oldssiz) {
			prot = (vm_prot_t)sv->sv_stackprot;
			size = (vm_size_t)(limp->rlim_cur - oldssiz);
			addr = sv->sv_usrstack - (vm_offset_t)limp->rlim_cur;
		} else {
			prot = VM_PROT_NONE;
			size = (vm_size_t)(oldssiz - limp->rlim_cur);
			addr = sv->sv_usrstack - (vm_offset_t)oldssiz;
		}
		// Protection works on whole pages. The start moves down to a page boundary, and the bytes
		// gained are added to the size before it is rounded up, so the end stays covered: with
		// 4096-byte pages, 4096 bytes from offset 100 become two pages.
		vm_offset_t start = trunc_page(addr);
		size = round_page(size + (addr - start));
		(void)vm_map_protect(&p->p_vmspace->map, start, start + size,
				     prot, 0);
	}
	if (sv != nullptr && sv->sv_fixlimit != nullptr)
		sv->sv_fixlimit(limp, (int)which);
	return 0;
}

int setrlimit(struct thread *td, void *v)
{
	auto uap = static_cast<struct setrlimit_args *>(v);
	struct rlimit alim;
	int error = copyin(uap->rlp, &alim, sizeof(alim));
	if (error)
		return error;
	return kern_setrlimit(td, uap->which, &alim);
}

int osetrlimit(struct thread *td, void *v)
{
	auto uap = static_cast<struct setrlimit_args *>(v);
	// The older call passes 32-bit limits; they are widened here so that both calls share
	// kern_setrlimit.
	struct orlimit olim;
	struct rlimit lim;
	int error = copyin(uap->rlp, &olim, sizeof(olim));
	if (error)
		return error;
	lim.rlim_cur = olim.rlim_cur; // sign-extended: -1 is infinity
	lim.rlim_max = olim.rlim_max;
	return kern_setrlimit(td, uap->which, &lim);
}

int getrlimit(struct thread *td, void *v)
{
	auto uap = static_cast<struct getrlimit_args *>(v);
	struct proc *p = td->td_proc;
	struct rlimit rlim;

	if (uap->which >= RLIM_NLIMITS)
		return EINVAL;
	PROC_LOCK(p);
	// Copied to the stack under the lock, since copyout can fault and sleep and has to wait for
	// the unlock.
	lim_rlimit(p, (int)uap->which, &rlim);
	PROC_UNLOCK(p);
	return copyout(&rlim, uap->rlp, sizeof(rlim));
}

int ogetrlimit(struct thread *td, void *v)
{
	auto uap = static_cast<struct getrlimit_args *>(v);
	struct proc *p = td->td_proc;
	struct rlimit rl;
	struct orlimit olim;

	if (uap->which >= RLIM_NLIMITS)
		return EINVAL;
	PROC_LOCK(p);
	lim_rlimit(p, (int)uap->which, &rl);
	PROC_UNLOCK(p);
	// What does not fit into 31 bits is reported as 0x7fffffff, so a limit of 3 GB and an infinite
	// one look alike to the older call.
	olim.rlim_cur = rl.rlim_cur > 0x7fffffff ? 0x7fffffff : (int32_t)rl.rlim_cur;
	olim.rlim_max = rl.rlim_max > 0x7fffffff ? 0x7fffffff : (int32_t)rl.rlim_max;
	return copyout(&olim, uap->rlp, sizeof(olim));
}

// ---- Per-user records ----------------------------------------------------

void uihashinit(void)
{
	// Must run before the first uifind, which needs both the table and its mutex.
	uihashtbl = (struct uihashhead *)hashinit(maxproc / 16, M_UIDINFO, &uihash);
	mtx_init(&uihashtbl_mtx, "uidinfo hash", nullptr, MTX_DEF);
}

struct uidinfo *uifind(uid_t uid)
{
	struct uidinfo *uip;

	mtx_lock(&uihashtbl_mtx);
	uip = uilookup(uid);
	if (uip == nullptr) {
		// The allocation may sleep, so the table's lock cannot be kept across it; that is why the
		// lookup is repeated.
		mtx_unlock(&uihashtbl_mtx);
		auto nuip = (struct uidinfo *)malloc(sizeof(struct uidinfo), M_UIDINFO,
						     M_WAITOK | M_ZERO);
		mtx_lock(&uihashtbl_mtx);
		// Somebody may have made it while the lock was dropped.
		if ((uip = uilookup(uid)) != nullptr) {
			free(nuip, M_UIDINFO);
		} else {
			uip = nuip;
			uip->ui_mtxp = mtx_pool_alloc(mtxpool_sleep);
			uip->ui_uid = uid;
			LIST_INSERT_HEAD(uihashbucket(uid), uip, ui_hash);
		}
	}
	// Done with the table still locked. A uifree about to release the record looks again under the
	// same lock and so sees this reference.
	uihold(uip);
	mtx_unlock(&uihashtbl_mtx);
	return uip;
}

void uihold(struct uidinfo *uip)
{
	mtx_lock(uip->ui_mtxp);
	uip->ui_ref++;
	mtx_unlock(uip->ui_mtxp);
}

void uifree(struct uidinfo *uip)
{
	mtx_lock(uip->ui_mtxp);
	if (--uip->ui_ref != 0) {
		mtx_unlock(uip->ui_mtxp);
		return;
	}
	// The last reference, perhaps: look again with the hash locked, for
	// a uifind may have taken it up meanwhile.
	uip->ui_ref++;
	// The table's lock has to come first, so the record is unlocked and locked again. The count
	// was put back to 1 for this gap: left at 0, a uifind and uifree by someone else could bring
	// it to zero a second time, and both would free the record.
	mtx_unlock(uip->ui_mtxp);
	mtx_lock(&uihashtbl_mtx);
	mtx_lock(uip->ui_mtxp);
	if (--uip->ui_ref == 0) {
		// Once it is off the chain and the table is unlocked, no uifind can reach the record, so
		// it can be freed without further checks.
		LIST_REMOVE(uip, ui_hash);
		mtx_unlock(&uihashtbl_mtx);
		if (uip->ui_sbsize != 0)
			printf("freeing uidinfo: uid = %d, sbsize = %jd\n",
			       uip->ui_uid, (intmax_t)uip->ui_sbsize);
		if (uip->ui_proccnt != 0)
			printf("freeing uidinfo: uid = %d, proccnt = %ld\n",
			       uip->ui_uid, (long)uip->ui_proccnt);
		mtx_unlock(uip->ui_mtxp);
		free(uip, M_UIDINFO);
		return;
	}
	mtx_unlock(&uihashtbl_mtx);
	mtx_unlock(uip->ui_mtxp);
}

// Returns 1 if the change was made and 0 if it was refused, in which case the count is untouched.
// Only an increase is tested, and a max of 0 means no limit. With a max of 10, going from 9 to 10
// passes and the next step is refused.
int chgproccnt(struct uidinfo *uip, int diff, int max)
{
	mtx_lock(uip->ui_mtxp);
	if (diff > 0 && max != 0 && uip->ui_proccnt + diff > max) {
		mtx_unlock(uip->ui_mtxp);
		return 0;
	}
	uip->ui_proccnt += diff;
	if (uip->ui_proccnt < 0)
		printf("negative proccnt for uid = %d\n", uip->ui_uid);
	mtx_unlock(uip->ui_mtxp);
	return 1;
}

// The old value of hiwat is what this buffer is already charged, so only the difference counts: a
// total of 100000 becomes 108192 when a buffer goes from 8192 to 16384. Only growth can be
// refused, and hiwat then keeps its value. It is written after the record is unlocked, so the
// caller has to guard it.
int chgsbsize(struct uidinfo *uip, u_int *hiwat, u_int to, rlim_t max)
{
	mtx_lock(uip->ui_mtxp);
	rlim_t n = uip->ui_sbsize + to - *hiwat;
	if (to > *hiwat && n > max) {
		mtx_unlock(uip->ui_mtxp);
		return 0;
	}
	uip->ui_sbsize = n;
	mtx_unlock(uip->ui_mtxp);
	*hiwat = to;
	if (n < 0)
		printf("negative sbsize for uid = %d\n", uip->ui_uid);
	return 1;
}

} // extern "C"

// ---- CPU-time split --------------------------------------------------------

namespace {

// (hi:lo) / d for hi < d (the quotient fits 64 bits), by shift and
// subtract: the kernel has no 64-bit division helpers and no 128-bit type.
uint64_t div128(uint64_t hi, uint64_t lo, uint64_t d, uint64_t *rem)
{
	// Long division in binary: hi holds the running remainder, and each turn moves one bit of lo
	// into it and one bit into the quotient. Dividing 7 by 2 gives 3 with remainder 1.
	uint64_t q = 0;
	for (int i = 63; i >= 0; i--) {
		// The bit that the shift pushes out of hi. It can be set when d is above 2^63; the true
		// value then exceeds d, and the wrapped subtraction still leaves the right remainder.
		uint64_t carry = hi >> 63;
		hi = (hi << 1) | (lo >> 63);
		lo <<= 1;
		q <<= 1;
		if (carry || hi >= d) {
			hi -= d;
			q |= 1;
		}
		(void)i;
	}
	if (rem != nullptr)
		*rem = hi;
	return q;
}

// The full 128-bit product of two 64-bit numbers.
void mul128(uint64_t a, uint64_t b, uint64_t *hi, uint64_t *lo)
{
	uint64_t a0 = (uint32_t)a, a1 = a >> 32, b0 = (uint32_t)b, b1 = b >> 32;
	uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
	// Adds three numbers below 2^32, so it cannot overflow 64 bits. Its upper half is the carry
	// into the high word.
	uint64_t mid = (p00 >> 32) + (uint32_t)p01 + (uint32_t)p10;
	*lo = (mid << 32) | (uint32_t)p00;
	*hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
}

// x × tu / tt as x × q + x × r / tt, the second product kept at full
// width: x × r passes 64 bits once the ticks pass 2^32.
uint64_t part(uint64_t x, uint64_t q, uint64_t r, uint64_t tt)
{
	uint64_t hi, lo;
	// x is one of the tick counts that make up tt, so the high word of the product stays below tt,
	// which div128 requires.
	mul128(x, r, &hi, &lo);
	return x * q + div128(hi, lo, tt, nullptr);
}

void usec_to_tv(uint64_t us, struct timeval *tv)
{
	uint64_t rem;
	// The quotient is the seconds and the remainder the microseconds: 2500000 gives 2 and 500000.
	tv->tv_sec = (decltype(tv->tv_sec))div128(0, us, 1000000, &rem);
	tv->tv_usec = (decltype(tv->tv_usec))rem;
}

} // namespace

extern "C" void calcru1(struct proc *p, struct rusage_ext *ruxp,
			struct timeval *up, struct timeval *sp)
{
	uint64_t ut = ruxp->rux_uticks, st = ruxp->rux_sticks,
		 it = ruxp->rux_iticks, tt = ut + st + it;
	// Without a single tick the whole run time counts as system time, and the divisions below have
	// a divisor other than zero.
	if (tt == 0) {
		st = 1;
		tt = 1;
	}
	uint64_t hi, lo;
	// Turns the binary fraction of a second into microseconds, using its upper 32 bits. Half a
	// second has 2^31 there; times 1000000 and shifted down by 32 that is 500000.
	mul128(ruxp->rux_runtime.frac >> 32, 1000000, &hi, &lo);
	uint64_t tu = (uint64_t)(uint32_t)ruxp->rux_runtime.sec * 1000000 +
		      ((hi << 32) | (lo >> 32));
	uint64_t ptu = ruxp->rux_uu + ruxp->rux_su + ruxp->rux_iu;
	// Each part must not fall below what was reported before, which is possible only if the total
	// is at least their sum, so a smaller total is lifted to it.
	if (tu < ptu) {
		printf("calcru: runtime went backwards from %ju usec to %ju usec "
		       "for pid %d (%s)\n", (uintmax_t)ptu, (uintmax_t)tu,
		       p->p_pid, p->p_comm);
		tu = ptu;
	}
	if ((int64_t)tu < 0) {
		printf("calcru: negative runtime of %jd usec for pid %d (%s)\n",
		       (intmax_t)tu, p->p_pid, p->p_comm);
		tu = ptu;
	}
	uint64_t r;
	// With 3 user ticks, 1 system tick and 1000001 microseconds, q is 250000 and r is 1. User gets
	// 750000, system 250000, and the 1 left by rounding goes to the interrupt part, so the three
	// add up to the total.
	uint64_t q = div128(0, tu, tt, &r);
	uint64_t uu = part(ut, q, r, tt), su, iu;
	if (uu >= ruxp->rux_uu) {
		su = part(st, q, r, tt);
		// The subtraction is unsigned and would wrap if the two parts exceeded the total, which is
		// why their sum is tested as well.
		if (su >= ruxp->rux_su && tu - uu - su >= ruxp->rux_iu &&
		    uu + su <= tu) {
			iu = tu - uu - su;
			goto out;
		}
		if (uu + ruxp->rux_su + ruxp->rux_iu > tu)
			uu = tu - ruxp->rux_su - ruxp->rux_iu;
	} else {
		uu = ruxp->rux_uu;
	}
	// Here the plain split would shrink a part. The user part is settled first and the rest is
	// shared by system and interrupt ticks. After 600 user and 300 system, a total of 1000 with 5
	// ticks each would give 500 user; instead user stays 600 and system gets 400. Without system
	// ticks the division is skipped, as st + it could be zero.
	if (st == 0) {
		su = ruxp->rux_su;
	} else {
		mul128(tu - uu, st, &hi, &lo);
		uint64_t s = div128(hi, lo, st + it, nullptr);
		if (s < ruxp->rux_su)
			su = ruxp->rux_su;
		else if (s + uu + ruxp->rux_iu > tu)
			su = tu - uu - ruxp->rux_iu;
		else
			su = s;
	}
	iu = tu - uu - su;
out:
	// Stored as the lower bounds for the next call.
	ruxp->rux_uu = uu;
	ruxp->rux_su = su;
	ruxp->rux_iu = iu;
	usec_to_tv(uu, up);
	usec_to_tv(su, sp);
}

// The children's times: nothing of theirs is running.
extern "C" void calccru(struct proc *p, struct timeval *up, struct timeval *sp)
{
	calcru1(p, &p->p_crux, up, sp);
}

extern "C" void ruadd(struct rusage *ru, struct rusage_ext *rux,
		      struct rusage *ru2, struct rusage_ext *rux2)
{
	// The counters from ru_ixrss to ru_nivcsw are added as one array of long, so these fields must
	// stay adjacent, in this order and of this type. ru_maxrss is a peak and lies outside it, so
	// the larger value is kept.
	long *ip = &ru->ru_ixrss, *ip2 = &ru2->ru_ixrss;

	bintime_add(&rux->rux_runtime, &rux2->rux_runtime);
	rux->rux_uticks += rux2->rux_uticks;
	rux->rux_sticks += rux2->rux_sticks;
	rux->rux_iticks += rux2->rux_iticks;
	rux->rux_uu += rux2->rux_uu;
	rux->rux_su += rux2->rux_su;
	rux->rux_iu += rux2->rux_iu;
	if (ru->ru_maxrss < ru2->ru_maxrss)
		ru->ru_maxrss = ru2->ru_maxrss;
	for (int i = &ru->ru_nivcsw - &ru->ru_ixrss; i >= 0; i--)
		ip[i] += ip2[i];
}

// ---- CPU time of a process -------------------------------------------------

// The run time so far (running threads included, read once) split by the
// tick samples; only the reported times are written back.
extern "C" void calcru(struct proc *p, struct timeval *up, struct timeval *sp)
{
	struct rusage_ext rux;
	struct thread *td;
	struct bintime now = {}, run;
	bool have_now = false;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	mtx_lock_spin(&sched_lock);
	// Works on a copy, since the time of running threads is added only for this report; put into
	// p_rux, it would be counted again when those threads are switched out.
	rux = p->p_rux;
	FOREACH_THREAD_IN_PROC(p, td) {
		if (!TD_IS_RUNNING(td))
			continue;
		if (!have_now) {
			binuptime(&now);
			have_now = true;
		}
		// pc_switchtime is when this CPU last switched, so the distance from now is the time the
		// thread has run without its being in p_rux yet.
		struct pcpu *pc = pcpu_find(td->td_oncpu);
		run = now;
		if (pc != nullptr)
			bintime_sub(&run, &pc->pc_switchtime);
		bintime_add(&rux.rux_runtime, &run);
		if (wek != nullptr && wek->wek_ops != nullptr &&
		    wek->wek_ops->switch_hook != nullptr)
			wek->wek_ops->switch_hook(&rux.rux_runtime, &now, 0);
	}
	// The slow divisions run without the spin lock. The process lock is still held, so two callers
	// cannot store their parts out of order.
	mtx_unlock_spin(&sched_lock);
	calcru1(p, &rux, up, sp);
	p->p_rux.rux_uu = rux.rux_uu;
	p->p_rux.rux_su = rux.rux_su;
	p->p_rux.rux_iu = rux.rux_iu;
}

#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)

extern "C" int kern_getrusage(struct thread *td, int who, struct rusage *rup)
{
	struct proc *p = td->td_proc;

	PROC_LOCK(p);
	switch (who) {
	case RUSAGE_SELF:
		*rup = p->p_stats->p_ru;
		// The structure copied above supplies the other counters; its two times are replaced with
		// freshly computed ones.
		calcru(p, &rup->ru_utime, &rup->ru_stime);
		break;
	case RUSAGE_CHILDREN:
		*rup = p->p_stats->p_cru;
		calccru(p, &rup->ru_utime, &rup->ru_stime);
		break;
	default:
		PROC_UNLOCK(p);
		return EINVAL;
	}
	PROC_UNLOCK(p);
	return 0;
}

extern "C" int getrusage(struct thread *td, void *args)
{
	auto uap = static_cast<struct getrusage_args *>(args);
	struct rusage ru;

	int error = kern_getrusage(td, uap->who, &ru);
	if (error == 0)
		error = copyout(&ru, uap->rusage, sizeof(ru));
	return error;
}

// ---- Priority calls ----------------------------------------------------------

#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2
#define PRIO_MIN (-20)
#define PRIO_MAX 20

extern "C" int donice(struct thread *td, struct proc *p, int n)
{
	int error;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	if ((error = p_cansched(td, p)) != 0)
		return error;
	// Clamped before the privilege test, so a process at -20 that asks for -30 changes nothing and
	// needs no privilege. Below that, only a value lower than the present one needs it; being
	// nicer is free.
	if (n > PRIO_MAX)
		n = PRIO_MAX;
	if (n < PRIO_MIN)
		n = PRIO_MIN;
	if (n < p->p_nice && suser(td) != 0)
		return EACCES;
	mtx_lock_spin(&sched_lock);
	sched_nice(p, n);
	mtx_unlock_spin(&sched_lock);
	return 0;
}

extern "C" int getpriority(struct thread *td, void *args)
{
	auto uap = static_cast<struct getpriority_args *>(args);
	struct proc *p;
	struct pgrp *pg;
	// The start value is one above the highest nice value donice sets, so finding it at the end
	// means that no visible process matched. The lowest value wins, because it is the most
	// favourable.
	int error = 0, low = PRIO_MAX + 1;

	switch (uap->which) {
	case PRIO_PROCESS:
		if (uap->who == 0) {
			low = td->td_proc->p_nice;
		} else {
			p = pfind(uap->who);
			if (p == nullptr)
				break;
			if (p_cansee(td, p) == 0)
				low = p->p_nice;
			PROC_UNLOCK(p);
		}
		break;
	case PRIO_PGRP:
		sx_slock(&proctree_lock);
		if (uap->who == 0) {
			pg = td->td_proc->p_pgrp;
			PGRP_LOCK(pg);
		} else {
			pg = pgfind(uap->who);
			if (pg == nullptr) {
				sx_sunlock(&proctree_lock);
				break;
			}
		}
		// The tree lock was needed to reach the group; from here the group's own lock keeps the
		// member list in place.
		sx_sunlock(&proctree_lock);
		LIST_FOREACH(p, &pg->pg_members, p_pglist) {
			PROC_LOCK(p);
			if (p_cansee(td, p) == 0 && p->p_nice < low)
				low = p->p_nice;
			PROC_UNLOCK(p);
		}
		PGRP_UNLOCK(pg);
		break;
	case PRIO_USER: {
		uid_t who = uap->who == 0 ? td->td_ucred->cr_uid : (uid_t)uap->who;
		sx_slock(&allproc_lock);
		LIST_FOREACH(p, &allproc, p_list) {
			PROC_LOCK(p);
			if (p_cansee(td, p) == 0 && p->p_ucred->cr_uid == who &&
			    p->p_nice < low)
				low = p->p_nice;
			PROC_UNLOCK(p);
		}
		sx_sunlock(&allproc_lock);
		break;
	}
	default:
		error = EINVAL;
		break;
	}
	if (low == PRIO_MAX + 1 && error == 0)
		error = ESRCH;
	td->td_retval[0] = low;
	return error;
}

extern "C" int setpriority(struct thread *td, void *args)
{
	auto uap = static_cast<struct setpriority_args *>(args);
	struct proc *curp = td->td_proc, *p;
	struct pgrp *pg;
	int found = 0, error = 0;

	switch (uap->which) {
	case PRIO_PROCESS:
		if (uap->who == 0) {
			PROC_LOCK(curp);
			error = donice(td, curp, uap->prio);
			PROC_UNLOCK(curp);
		} else {
			p = pfind(uap->who);
			if (p == nullptr)
				break;
			if (p_cansee(td, p) == 0)
				error = donice(td, p, uap->prio);
			PROC_UNLOCK(p);
		}
		found++;
		break;
	case PRIO_PGRP:
		sx_slock(&proctree_lock);
		if (uap->who == 0) {
			pg = curp->p_pgrp;
			PGRP_LOCK(pg);
		} else {
			pg = pgfind(uap->who);
			if (pg == nullptr) {
				sx_sunlock(&proctree_lock);
				break;
			}
		}
		sx_sunlock(&proctree_lock);
		LIST_FOREACH(p, &pg->pg_members, p_pglist) {
			PROC_LOCK(p);
			if (p_cansee(td, p) == 0) {
				error = donice(td, p, uap->prio);
				found++;
			}
			PROC_UNLOCK(p);
		}
		PGRP_UNLOCK(pg);
		break;
	case PRIO_USER: {
		uid_t who = uap->who == 0 ? td->td_ucred->cr_uid : (uid_t)uap->who;
		sx_slock(&allproc_lock);
		LIST_FOREACH(p, &allproc, p_list) {
			PROC_LOCK(p);
			// The state is tested first, so the credential of a process still being created is not
			// looked at.
			if (p->p_stat != PRS_NEW && p->p_ucred->cr_uid == who &&
			    p_cansee(td, p) == 0) {
				error = donice(td, p, uap->prio);
				found++;
			}
			PROC_UNLOCK(p);
		}
		sx_sunlock(&allproc_lock);
		break;
	}
	default:
		return EINVAL;
	}
	// ESRCH is for a search that matched nothing. A process whose change donice refused has
	// counted as found, and that error is returned instead.
	if (found == 0 && error == 0)
		error = ESRCH;
	return error;
}

// Real-time priority records: type and priority, 16 bits each.
struct rtprio {
	u_short type;
	u_short prio;
};
// The record is copied to and from user memory as it stands, so its size is part of the system
// call's interface.
static_assert(sizeof(struct rtprio) == 4);
#define RTP_LOOKUP 0
#define RTP_SET 1
#define RTP_PRIO_REALTIME 2
#define RTP_PRIO_NORMAL 3
#define RTP_PRIO_IDLE 4
#define RTP_PRIO_FIFO_BIT 8
#define RTP_PRIO_MAX 31
// Strips the FIFO bit for choosing the class: a type of 10 gives 2, the real-time class. The
// complete type, bit included, is what gets stored.
#define PRI_BASE(t) ((t) & ~RTP_PRIO_FIFO_BIT)
#define PRI_MIN_REALTIME 128

extern "C" int rtp_to_pri(struct rtprio *rtp, struct ksegrp *kg)
{
	int pri;

	mtx_assert(&sched_lock, MA_OWNED);
	// The bound comes before the addition, as a larger value would run out of its class's range.
	// Real-time priority 5 becomes 133.
	if (rtp->prio > RTP_PRIO_MAX)
		return EINVAL;
	switch (PRI_BASE(rtp->type)) {
	case RTP_PRIO_REALTIME:
		pri = PRI_MIN_REALTIME + rtp->prio;
		break;
	case RTP_PRIO_NORMAL:
		pri = PRI_MIN_TIMESHARE + rtp->prio;
		break;
	case RTP_PRIO_IDLE:
		pri = PRI_MIN_IDLE + rtp->prio;
		break;
	default:
		return EINVAL;
	}
	sched_class(kg, rtp->type);
	kg->kg_user_pri = (u_char)pri;
	// The group keeps the value for later; if the calling thread belongs to it, its own priority
	// is set at once.
	if (curthread->td_ksegrp == kg)
		sched_prio(curthread, (u_char)pri);
	return 0;
}

extern "C" void pri_to_rtp(struct ksegrp *kg, struct rtprio *rtp)
{
	mtx_assert(&sched_lock, MA_OWNED);
	// Undoes the addition in rtp_to_pri: 133 in the real-time class gives back 5.
	switch (PRI_BASE(kg->kg_pri_class)) {
	case RTP_PRIO_REALTIME:
		rtp->prio = (u_short)(kg->kg_user_pri - PRI_MIN_REALTIME);
		break;
	case RTP_PRIO_NORMAL:
		rtp->prio = (u_short)(kg->kg_user_pri - PRI_MIN_TIMESHARE);
		break;
	case RTP_PRIO_IDLE:
		rtp->prio = (u_short)(kg->kg_user_pri - PRI_MIN_IDLE);
		break;
	default:
		break;
	}
	rtp->type = kg->kg_pri_class;
}

extern "C" int rtprio(struct thread *td, void *args)
{
	auto uap = static_cast<struct rtprio_args *>(args);
	struct proc *curp = td->td_proc, *p;
	struct ksegrp *kg;
	struct rtprio rtp;
	int cierror = 0, error;

	// The copy can fault and sleep, so it runs before a process is locked. Its error is held back
	// until the target has been found and p_cansched has agreed, so a missing process gives ESRCH
	// even with a bad pointer.
	if (uap->function == RTP_SET)
		cierror = copyin(uap->rtp, &rtp, sizeof(rtp));
	if (uap->pid == 0) {
		p = curp;
		PROC_LOCK(p);
	} else {
		p = pfind(uap->pid);
		if (p == nullptr)
			return ESRCH;
	}

	switch (uap->function) {
	case RTP_LOOKUP:
		if ((error = p_cansee(td, p)) != 0)
			break;
		mtx_lock_spin(&sched_lock);
		if (uap->pid == 0) {
			pri_to_rtp(td->td_ksegrp, &rtp);
		} else {
			// The most urgent group speaks for the process.
			struct rtprio rtp2;
			rtp.type = RTP_PRIO_IDLE;
			rtp.prio = RTP_PRIO_MAX;
			FOREACH_KSEGRP_IN_PROC(p, kg) {
				pri_to_rtp(kg, &rtp2);
				if (rtp2.type < rtp.type ||
				    (rtp2.type == rtp.type && rtp2.prio < rtp.prio)) {
					rtp.type = rtp2.type;
					rtp.prio = rtp2.prio;
				}
			}
		}
		mtx_unlock_spin(&sched_lock);
		// This case unlocks and returns by itself, because copyout must not run under the process
		// lock; the others leave through the common exit.
		PROC_UNLOCK(p);
		return copyout(&rtp, uap->rtp, sizeof(rtp));
	case RTP_SET:
		if ((error = p_cansched(td, p)) != 0 || (error = cierror) != 0)
			break;
		// Without privilege a process can only put itself into the normal class, and only by pid
		// 0; its own pid written out counts as naming another process.
		if (uap->pid != 0 || rtp.type != RTP_PRIO_NORMAL) {
			if (suser(td) != 0) {
				error = EPERM;
				break;
			}
		}
		mtx_lock_spin(&sched_lock);
		if (uap->pid == 0) {
			error = rtp_to_pri(&rtp, td->td_ksegrp);
		} else {
			// rtp_to_pri refuses on account of the record and not of the group, so a bad record
			// already fails at the first group and none is changed.
			FOREACH_KSEGRP_IN_PROC(p, kg) {
				if ((error = rtp_to_pri(&rtp, kg)) != 0)
					break;
			}
		}
		mtx_unlock_spin(&sched_lock);
		break;
	default:
		error = EINVAL;
		break;
	}
	PROC_UNLOCK(p);
	return error;
}
