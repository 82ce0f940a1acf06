// Generation numbers of interface objects: counters on the master, the
// master's numbers on a replica.

#include "net/if/if_gen.h"

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" {

// Numbers interface objects so that a replica carries the same public generation numbers as the
// master. On a replica the set functions store the number from a message in the
// additional-information array of the current request, the check functions read it back, and the
// assign functions write it into the object. On the master the set and check functions do nothing,
// and assign draws from the public counters. Private objects draw from separate local counters in
// either role. The steps must run in the order set, check, assign within one request, because
// current_rtcb carries the number between them.
uint32_t ifd_generation = IF_GEN_PUBLIC_START, ifl_generation = IF_GEN_PUBLIC_START,
	 iff_generation = IF_GEN_PUBLIC_START, ifa_generation = IF_GEN_PUBLIC_START;
uint32_t ifd_priv_generation = IF_GEN_PRIVATE_START, ifl_priv_generation = IF_GEN_PRIVATE_START,
	 iff_priv_generation = IF_GEN_PRIVATE_START, ifa_priv_generation = IF_GEN_PRIVATE_START;
uint32_t kernel_debug_flags;

} // extern "C"

namespace {

// Message family, object kind and the tags of the two words, per kind.
struct gen_kind {
	// The tags hi and lo are also the positions of the two words in the array, so they must stay
	// below the array size of the message family.
	uint8_t type;
	uint32_t kind, hi, lo;
	const char *assertion;
};
// Here the higher tag is 4 in an array of 6 entries. The other kinds reach 24 of 75, 13 of 24 and
// 8 of 12.
constexpr gen_kind K_IFD = {5, 5, 3, 4, "addi && current_rtcb->rtcb_type == 5"};
constexpr gen_kind K_IFL = {6, 6, 23, 24, "addi && current_rtcb->rtcb_type == 6"};
constexpr gen_kind K_IFF = {7, 7, 12, 13, "addi && current_rtcb->rtcb_type == 7"};
constexpr gen_kind K_IFA = {8, 8, 7, 8, "addi && current_rtcb->rtcb_type == 8"};

bool verbose()
{
	return (kernel_debug_flags & 0x4) != 0;
}

// Attaches the array to the current request if it has none yet and writes the number into its two
// entries. The result is 0 even when nothing was written, for instance without a current request
// or with a request of another type; the check function then reports the number as absent.
int set_addi(const gen_kind &k, uint32_t gen, struct if_addi_entry *addi)
{
	routecb_t *rtcb = current_rtcb;
	if (rtcb != nullptr) {
		if (rtcb->rtcb_addi == nullptr) {
			rtcb->rtcb_addi = addi;
			rtcb->rtcb_req_flag = 1;
		} else if (rtcb->rtcb_addi != addi) {
			panic("Assertion %s (file %s, line %d) failed!",
			      "current_rtcb->rtcb_addi == NULL", __FILE__, __LINE__);
		}
	}
	if (rtcb != nullptr && rtcb->rtcb_req_flag && rtcb->rtcb_type == k.type &&
	    rtcb->rtcb_addi != nullptr) {
		auto *a = (struct if_addi_entry *)rtcb->rtcb_addi;
		a[k.lo] = {k.kind, k.lo, gen};
		// Generation numbers have 32 bits, so the high word is 0. It is still written because
		// check requires both entries to carry the right kind and tag.
		a[k.hi] = {k.kind, k.hi, 0};
	}
	return 0;
}

bool in_interrupt_or_critical()
{
	struct thread *td = curthread;
	// Without a current thread the answer is true, and the thread's fields are not read.
	return td == nullptr || td->td_critnest != 0 || td->td_intr_nesting_level != 0;
}

// The replicated number of the request being served: 0 with gen set, 2
// (none there, gen 128) or 22 (a zero number, gen 128).
int check(const char *fn, const gen_kind &k, uint32_t *gen, const char *none_fmt,
	  const char *zero_fmt, int a1, int a2)
{
	routecb_t *rtcb = current_rtcb;
	auto *addi = rtcb != nullptr ? (struct if_addi_entry *)rtcb->rtcb_addi : nullptr;
	// Kind and tag of both entries are compared, so an array that was never filled, or filled for
	// another kind of object, does not pass as a number.
	bool have = rtcb != nullptr && rtcb->rtcb_req_flag && addi != nullptr &&
		    rtcb->rtcb_type == k.type && addi[k.lo].kind == k.kind &&
		    addi[k.lo].tag == k.lo && addi[k.hi].kind == k.kind && addi[k.hi].tag == k.hi;
	if (!have) {
		if (verbose())
			kern_log(LOG_ERR, none_fmt, fn, a1, a2);
		*gen = IF_GEN_FALLBACK;
		// The caller gets a usable number along with the error. The fallback 128 lies just below
		// the public start value 129, so it differs from the numbers the public counters begin
		// with.
		return ENOENT;
	}
	if (!in_interrupt_or_critical() && (addi == nullptr || rtcb->rtcb_type != k.type))
		panic("Assertion %s (file %s, line %d) failed!", k.assertion, __FILE__, __LINE__);
	uint64_t v = ((uint64_t)addi[k.hi].value << 32) | addi[k.lo].value;
	uint32_t value = k.kind == K_IFF.kind ? (uint32_t)v : addi[k.lo].value;
	if (value == 0) {
		if (verbose())
			kern_log(LOG_ERR, zero_fmt, fn, a1, a2);
		*gen = IF_GEN_FALLBACK;
		return EINVAL;
	}
	*gen = value;
	return 0;
}

// Chooses the source of the number: the private counter, the replicated number or the public
// counter, in that order.
void assign(uint32_t *obj_gen, bool priv, uint32_t gen, uint32_t *pub, uint32_t *prv)
{
	// Tested before the role, so a private object is numbered locally on a replica too. Each call
	// takes a fresh number, even if the object already has one.
	if (priv) {
		*obj_gen = (*prv)++;
		return;
	}
	if (IS_REPLICATED()) {
		*obj_gen = gen;
		// Keeps the public counter above the numbers seen, so that counting can go on from there
		// if this side stops being a replica. With the counter at 129, number 200 moves it to 201,
		// while the fallback 128 leaves it at 129.
		if (gen >= *pub)
			*pub = gen + 1;
		return;
	}
	// Zero means not yet numbered, so a repeated call on the master keeps the object's number.
	if (*obj_gen == 0)
		*obj_gen = (*pub)++;
}

} // namespace

extern "C" {

// Resets the counters only. Objects that already have a number keep it, so new objects can then
// receive the same numbers again.
void if_generations_reset(void)
{
	ifd_generation = ifl_generation = iff_generation = ifa_generation = IF_GEN_PUBLIC_START;
	ifd_priv_generation = ifl_priv_generation = iff_priv_generation = ifa_priv_generation =
	    IF_GEN_PRIVATE_START;
}

int ifd_set_addi_gen_num(const struct ifdev_msg *msg, struct if_addi_entry *addi)
{
	if (!IS_REPLICATED())
		return 0;
	// Zero is refused because it stands for no number in assign and check. The message appears
	// only with verbose debugging, but the error is returned in any case.
	if (msg->ifd_gen == 0) {
		if (verbose())
			kern_log(LOG_ERR, "%s: invalid generation number %llu for ifd index %d\n",
				 __func__, (unsigned long long)msg->ifd_gen, msg->ifd_index);
		return EINVAL;
	}
	return set_addi(K_IFD, msg->ifd_gen, addi);
}

int ifl_set_addi_gen_num(const struct ifl_msg *msg, struct if_addi_entry *addi)
{
	if (!IS_REPLICATED())
		return 0;
	if (msg->ifl_gen == 0) {
		if (verbose())
			kern_log(LOG_ERR, "%s: invalid generation number %llu for ifl index %d\n",
				 __func__, (unsigned long long)msg->ifl_gen,
				 (int)msg->ifl_index.ifl_index);
		return EINVAL;
	}
	return set_addi(K_IFL, msg->ifl_gen, addi);
}

int iff_set_addi_gen_num(const struct iff_msg *msg, struct if_addi_entry *addi)
{
	if (!IS_REPLICATED())
		return 0;
	if (msg->iff_value64 == 0) {
		if (verbose())
			kern_log(LOG_ERR, "%s: invalid generation number %llu for family %d\n",
				 __func__, (unsigned long long)msg->iff_value64, msg->iff_af);
		return EINVAL;
	}
	return set_addi(K_IFF, (uint32_t)msg->iff_value64, addi);
}

int ifa_set_addi_gen_num(const struct ifa_msg *msg, struct if_addi_entry *addi)
{
	if (!IS_REPLICATED())
		return 0;
	if (msg->ifa_gen == 0) {
		if (verbose())
			kern_log(LOG_ERR, "%s: invalid generation number for ifl %d family %d\n",
				 __func__, (int)msg->ifa_ifl_index.ifl_index, msg->ifa_af);
		return EINVAL;
	}
	return set_addi(K_IFA, msg->ifa_gen, addi);
}

int ifd_check_gen_num(ifd_t *ifd, uint32_t *gen)
{
	// Returns 0 without touching *gen for private and chassis-local devices and on the master, so
	// the caller cannot take a number from it in these cases.
	if ((ifd->ifd_kflags & (IFD_KF_PRIVATE | IFD_KF_CHASSIS_LOCAL)) || !IS_REPLICATED())
		return 0;
	return check(__func__, K_IFD, gen, "%s: No replicated generation number for ifd index %d\n",
		     "%s: Invalid replicated generation number for ifd index %d\n",
		     ifd->ifd_index, 0);
}

int ifl_check_gen_num(ifl_t *ifl, uint32_t *gen)
{
	if ((ifl->ifl_kflags & (IFL_KF_PRIVATE | IFL_KF_CHASSIS_LOCAL)) || !IS_REPLICATED())
		return 0;
	return check(__func__, K_IFL, gen, "%s: No replicated generation number for ifl index %d\n",
		     "%s: invalid generation number for ifl index %d\n", (int)ifl->ifl_index, 0);
}

int iff_check_gen_num(ifl_t *ifl, iff_t *iff, uint32_t *gen)
{
	if ((ifl->ifl_kflags & (IFL_KF_PRIVATE | IFL_KF_CHASSIS_LOCAL)) || !IS_REPLICATED())
		return 0;
	return check(__func__, K_IFF, gen, "%s: No replication generation for iff family %d ifl index %d\n",
		     "%s: invalid generation for iff family %d ifl index %d\n", iff->iff_af,
		     (int)ifl->ifl_index);
}

int ifa_check_gen_num(ifa_t *ifa, uint32_t *gen)
{
	iff_t *iff = ifa->ifa_iff;
	// An address without a family counts as public, and the log line then shows 0 for family and
	// unit.
	if ((iff != nullptr && (iff->iff_scope & (IFF_SCOPE_PRIVATE | IFF_SCOPE_LOCAL))) ||
	    !IS_REPLICATED())
		return 0;
	int af = iff ? iff->iff_af : 0;
	int idx = iff && iff->iff_ifl ? (int)iff->iff_ifl->ifl_index : 0;
	return check(__func__, K_IFA, gen, "%s: No generation number for family %d ifl index %d\n",
		     "%s: invalid generation for family %d ifl index %d\n", af, idx);
}

void ifd_assign_gen_num(ifd_t *ifd, uint32_t gen)
{
	assign(&ifd->ifd_gen, ifd->ifd_kflags & IFD_KF_PRIVATE, gen, &ifd_generation,
	       &ifd_priv_generation);
}

void ifl_assign_gen_num(ifl_t *ifl, uint32_t gen)
{
	assign(&ifl->ifl_gen, ifl->ifl_kflags & IFL_KF_PRIVATE, gen, &ifl_generation,
	       &ifl_priv_generation);
}

void iff_assign_gen_num(iff_t *iff, uint32_t gen)
{
	assign(&iff->iff_gen, iff->iff_scope & IFF_SCOPE_PRIVATE, gen, &iff_generation,
	       &iff_priv_generation);
}

void ifa_assign_gen_num(ifa_t *ifa, uint32_t gen)
{
	// As in ifa_check_gen_num, an address without a family is treated as public.
	bool priv = ifa->ifa_iff != nullptr && (ifa->ifa_iff->iff_scope & IFF_SCOPE_PRIVATE);
	assign(&ifa->ifa_gen, priv, gen, &ifa_generation, &ifa_priv_generation);
}

} // extern "C"
