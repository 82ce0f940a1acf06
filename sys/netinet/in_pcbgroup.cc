// PCB groups: a protocol's connected blocks spread over several small
// hashes, each under its own mutex, so that input locks one group rather
// than the whole table. Wildcard blocks sit on every group's wildcard list.
// Group mutexes are leaves: no block lock is taken while one is held.

#include "netinet/in_pcb.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

// Spreads a protocol's blocks over groups picked from their addresses and foreign port, and finds
// the block for an incoming packet by searching one group. An update works out the group from the
// block's current tuple and moves the block there; one with no foreign address also goes on each
// group's wildcard list, because its packets may select any group. Lookup tries the hash before
// the wildcard list and returns the block write-locked.
MALLOC_DECLARE(M_PCB);

namespace {

struct inpcbhead *group_bucket(struct inpcbgroup *g, uint32_t faddr, uint16_t lport,
			       uint16_t fport)
{
	return &g->ipg_hashbase[INP_PCBHASH(faddr, lport, fport, g->ipg_hashmask)];
}

// The local port never enters the key, nor does the local address for TCP. With 4 groups, TCP port
// 0x5000 and address 0x0200000a give 0x0200500a, whose remainder by 4 selects group 2. Protocols
// other than 6 and 17 give 0, so their blocks all land in group 0.
uint32_t group_key(const struct inpcbinfo *info, uint32_t laddr, uint32_t faddr,
		   uint16_t fport)
{
	switch (info->ipi_proto) {
	case 6:
		return (uint32_t)fport ^ faddr;
	case 17:
		return laddr ^ faddr;
	default:
		return 0;
	}
}

// Node i of the array is linked on group i's list, so the array can be freed only after the loop
// has unlinked every node.
void wild_remove(struct inpcbinfo *info, struct inpcb *inp)
{
	struct inpcb_wild *w = inp->inp_pcbgroup_wild;
	if (w == nullptr)
		return;
	for (u_int i = 0; i < info->ipi_npcbgroups; i++) {
		struct inpcbgroup *g = &info->ipi_pcbgroups[i];
		mtx_lock(&g->ipg_lock);
		LIST_REMOVE(&w[i], ipw_link);
		mtx_unlock(&g->ipg_lock);
	}
	free(w, M_PCB);
	inp->inp_pcbgroup_wild = nullptr;
}

int wild_insert(struct inpcbinfo *info, struct inpcb *inp)
{
	auto *w = (struct inpcb_wild *)malloc(sizeof(struct inpcb_wild) * info->ipi_npcbgroups,
					      M_PCB, M_NOWAIT | M_ZERO);
	// Tested before any list is touched, so a failed allocation leaves no node behind.
	if (w == nullptr)
		return ENOBUFS;
	for (u_int i = 0; i < info->ipi_npcbgroups; i++) {
		struct inpcbgroup *g = &info->ipi_pcbgroups[i];
		w[i].ipw_inp = inp;
		mtx_lock(&g->ipg_lock);
		LIST_INSERT_HEAD(&g->ipg_wild, &w[i], ipw_link);
		mtx_unlock(&g->ipg_lock);
	}
	inp->inp_pcbgroup_wild = w;
	return 0;
}

void hash_remove(struct inpcb *inp)
{
	struct inpcbgroup *g = inp->inp_pcbgroup;
	if (g == nullptr)
		return;
	mtx_lock(&g->ipg_lock);
	LIST_REMOVE(inp, inp_pcbgrouphash);
	mtx_unlock(&g->ipg_lock);
	inp->inp_pcbgroup = nullptr;
}

// Under the group's mutex: the block a packet's tuple names.
struct inpcb *in_pcblookup_group_internal(struct inpcbgroup *g, uint32_t faddr,
					  uint16_t fport, uint32_t laddr,
					  uint16_t lport, uint16_t table,
					  int wildcard)
{
	struct inpcb *inp;
	LIST_FOREACH (inp, group_bucket(g, faddr, lport, fport), inp_pcbgrouphash)
		if (in_pcb_tuple_match(inp, faddr, fport, laddr, lport, table))
			return inp;
	if (!wildcard)
		return nullptr;
	struct inpcb *any = nullptr;
	struct inpcb_wild *w;
	LIST_FOREACH (w, &g->ipg_wild, ipw_link)
		if (in_pcb_wild_offer(&any, w->ipw_inp, laddr, lport, table))
			return w->ipw_inp;
	return any;
}

} // namespace

extern "C" {

void in_pcbgroup_init(struct inpcbinfo *info, int hashsize, u_int count, const char *name)
{
	if (count == 0)
		return;
	info->ipi_pcbgroups = (struct inpcbgroup *)malloc(sizeof(struct inpcbgroup) * count, M_PCB,
							   M_WAITOK | M_ZERO);
	info->ipi_npcbgroups = count;
	for (u_int i = 0; i < count; i++) {
		struct inpcbgroup *g = &info->ipi_pcbgroups[i];
		g->ipg_hashbase = (struct inpcbhead *)hashinit(hashsize, M_PCB, &g->ipg_hashmask);
		LIST_INIT(&g->ipg_wild);
		mtx_init(&g->ipg_lock, name, nullptr, MTX_DEF | MTX_DUPOK);
	}
	printf("###PCB Group initialized for %s\n", name);
}

void in_pcbgroup_destroy(struct inpcbinfo *info)
{
	if (info->ipi_pcbgroups == nullptr)
		return;
	for (u_int i = 0; i < info->ipi_npcbgroups; i++) {
		struct inpcbgroup *g = &info->ipi_pcbgroups[i];
		mtx_destroy(&g->ipg_lock);
		hashdestroy(g->ipg_hashbase, M_PCB, g->ipg_hashmask);
	}
	free(info->ipi_pcbgroups, M_PCB);
	info->ipi_pcbgroups = nullptr;
	info->ipi_npcbgroups = 0;
}

struct inpcbgroup *in_pcbgroup_bytuple(struct inpcbinfo *info, uint32_t laddr, uint16_t,
				       uint32_t faddr, uint16_t fport)
{
	// A protocol set up without groups gets null, which lookup reports as a miss; the test also
	// keeps the remainder below from dividing by zero.
	if (info->ipi_npcbgroups == 0)
		return nullptr;
	return &info->ipi_pcbgroups[group_key(info, laddr, faddr, fport) % info->ipi_npcbgroups];
}

struct inpcbgroup *in_pcbgroup_byinpcb(struct inpcb *inp)
{
	return in_pcbgroup_bytuple(inp->inp_pcbinfo, inp->inp_laddr, inp->inp_lport,
				   inp->inp_faddr, inp->inp_fport);
}

// A block that cannot be put on the wildcard lists would be bound yet
// never receive: that is reported (ENOBUFS) for the caller to undo.
int in_pcbgroup_update_internal(struct inpcbinfo *info, struct inpcbgroup *newgroup,
				struct inpcb *inp)
{
	if (info->ipi_npcbgroups == 0)
		return 0;
	struct inpcbgroup *old = inp->inp_pcbgroup;
	// A block can need a new bucket without changing group. One that still has wildcard nodes but
	// now has a foreign address was hashed while unconnected, so it is hashed again under the new
	// tuple even if newgroup equals old.
	bool reinsert = newgroup != old ||
			(inp->inp_pcbgroup_wild != nullptr && inp->inp_faddr != 0);
	if (old != nullptr && reinsert)
		hash_remove(inp);
	if (newgroup != nullptr && reinsert) {
		mtx_lock(&newgroup->ipg_lock);
		LIST_INSERT_HEAD(group_bucket(newgroup, inp->inp_faddr, inp->inp_lport,
					      inp->inp_fport),
				 inp, inp_pcbgrouphash);
		mtx_unlock(&newgroup->ipg_lock);
		inp->inp_pcbgroup = newgroup;
	}
	// This has to follow the hash step: the wildcard pointer is what reveals a fresh connection
	// above, and clearing it first would leave the block in its old bucket.
	if ((inp->inp_vflag & INP_DROPPED) || inp->inp_faddr != 0) {
		wild_remove(info, inp);
		return 0;
	}
	if (inp->inp_pcbgroup_wild == nullptr)
		return wild_insert(info, inp);
	return 0;
}

int in_pcbgroup_update(struct inpcb *inp)
{
	struct inpcbinfo *info = inp->inp_pcbinfo;
	// The null group of a dropped block makes the update unhash it without inserting it again.
	struct inpcbgroup *g = (inp->inp_vflag & INP_DROPPED) ? nullptr : in_pcbgroup_byinpcb(inp);
	return in_pcbgroup_update_internal(info, g, inp);
}

void in_pcbgroup_remove(struct inpcb *inp)
{
	hash_remove(inp);
	wild_remove(inp->inp_pcbinfo, inp);
}

struct inpcb *in_pcblookup_group(struct inpcbinfo *info, uint32_t faddr, uint16_t fport,
				 uint32_t laddr, uint16_t lport, uint16_t table, int wildcard)
{
	struct inpcbgroup *g = in_pcbgroup_bytuple(info, laddr, lport, faddr, fport);
	if (g == nullptr)
		return nullptr;
	mtx_lock(&g->ipg_lock);
	struct inpcb *inp = in_pcblookup_group_internal(g, faddr, fport, laddr,
							lport, table, wildcard);
	if (inp == nullptr) {
		mtx_unlock(&g->ipg_lock);
		return nullptr;
	}
	// Taken before the mutex is released, so that the block stays allocated while this thread
	// waits for its lock, which may not be acquired under the mutex.
	in_pcbref(inp);
	mtx_unlock(&g->ipg_lock);
	INP_WLOCK(inp);
	// On a nonzero result the block is not touched again, not even to unlock it, and the caller
	// sees a miss.
	if (in_pcbrele(inp))
		return nullptr;
	return inp;
}

} // extern "C"
