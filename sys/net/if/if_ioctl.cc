// Interface ioctls on any socket: the interface list (both forms), flags,
// and the address reads the socket's protocol answers for a unit. Nothing
// can be changed through this path.

#include "net/if/if_ioctl.h"
#include "net/if/if_var.h"
#include "net/lookup/ift.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace {

constexpr int EDEV_MISSING = ENXIO;     // 6
constexpr int ESET_REFUSED = EOPNOTSUPP; // 45

// Get commands the protocol answers under its own codes.
struct get_map {
	u_long from, to;
};
constexpr get_map get_cmds[] = {
	{0xc04c690du, SIOCGIFADDR_IN},
	{0xc04c690fu, SIOCGIFDSTADDR_IN},
	{0xc04c6912u, SIOCGIFBRDADDR_IN},
	{0xc04c6915u, SIOCGIFNETMASK_IN},
};
// With a control hook present, these give ENXIO when the device has no unit and EOPNOTSUPP
// otherwise; refused_cmds give EOPNOTSUPP in both cases.
constexpr u_long set_cmds[] = {0x804c690cu, 0x804c690eu, 0x804c6913u, 0x804c6916u};
constexpr u_long refused_cmds[] = {0x804c6910u, 0x804c6918u, 0x804c6931u, 0x804c6932u, 0x804c6934u,
				   0x804c6936u, 0xc04c6917u, 0xc04c6933u, 0xc04c6935u};

template <size_t N> bool listed(const u_long (&l)[N], u_long cmd)
{
	for (u_long c : l)
		if (c == cmd)
			return true;
	return false;
}

// Builds the flag word from device and unit state. Bits 0x8000 and 0x800 are inverted: they are
// set when their source bit is clear. For .local. as build_ifd_local leaves it (ifd_flags 0x10,
// ifd_devflags 0x103) and a unit with flags 0x10, the result is 0x1 | 0x40 | 0x8000 | 0x8 | 0x800
// = 0x8849.
int16_t unit_flags(ifd_t *ifd, ifl_t *ifl)
{
	uint32_t f = 0;
	if (ifl != nullptr && (ifd->ifd_flags & 0xf) == 0 && (ifl->ifl_flags & 0xf) == 0)
		f |= 0x1;
	if (ifd->ifd_devflags & 0x2)
		f |= 0x40;
	if (!(ifd->ifd_flags & 0x40))
		f |= 0x8000;
	if (ifd->ifd_devflags & 0x100)
		f |= 0x8;
	else
		f |= (ifd->ifd_flags & 0x10) ? 0x10 : 0x2;
	if (!(ifd->ifd_devflags & 0x4))
		f |= 0x800;
	f |= ifd->ifd_flags & 0x300;
	return (int16_t)f;
}

bool has_control(struct socket *so)
{
	auto ctl = so->so_proto->pr_usrreqs->pru_control;
	return ctl != nullptr && ctl != pru_control_notsupp;
}

int unit_request(struct socket *so, u_long cmd, struct ifreq *ifr, ifl_t *ifl,
		 struct thread *td)
{
	// The order of the tests decides which error the caller sees, so the refused list has to come
	// before the check for a missing unit.
	if (listed(refused_cmds, cmd) || !has_control(so))
		return ESET_REFUSED;
	if (ifl == nullptr)
		return EDEV_MISSING;
	if (listed(set_cmds, cmd))
		return ESET_REFUSED;
	auto ctl = so->so_proto->pr_usrreqs->pru_control;
	for (const get_map &g : get_cmds)
		if (g.from == cmd)
			return ctl(so, g.to, (caddr_t)ifr, (struct ifnet *)ifl, td);
	// The unit travels in the ifnet argument, so a control hook must read that pointer as an
	// ifl_t.
	return ctl(so, cmd, (caddr_t)ifr, (struct ifnet *)ifl, td);
}

// Writes records into the user's buffer; a record is written only when it
// fits whole (a long address makes one longer than 76 bytes).
struct list_writer {
	uint8_t *buf;
	int32_t space;
	int32_t used;
	bool old_form;
	int error;

	void put(const char *name, const uint8_t *addr, int alen)
	{
		// The first error sticks: later calls write nothing, and the walks over units and devices
		// stop on it.
		if (error != 0)
			return;
		int len = IFREQ_NAMELEN + (alen > 16 ? alen : 16);
		// A record needs more than 76 bytes of room, not just 76: a 152-byte buffer takes one
		// 76-byte record. A zero or negative length takes none.
		if (space - used <= IFREQ_SIZE || len > space - used)
			return;
		// Sized for the largest length a one-byte sa_len can give, and zeroed so that padding
		// carries no stack bytes to user space.
		uint8_t rec[IFREQ_NAMELEN + 255] = {};
		strlcpy((char *)rec, name, IFREQ_NAMELEN);
		memcpy(rec + IFREQ_NAMELEN, addr, (size_t)alen);
		if (old_form) {
			// The old socket-address form: a 16-bit family, no length.
			uint16_t fam = addr[1];
			memcpy(rec + IFREQ_NAMELEN, &fam, sizeof fam);
		}
		error = len == IFREQ_SIZE ? copyout_ifreq_compat(rec, buf + used)
					  : copyout(rec, buf + used, (size_t)len);
		if (error == 0)
			used += len;
	}
};

int socket_table(struct socket *so)
{
	// -1 means no filter, so a socket outside AF_INET, one with no control block or one on
	// INP_TABLE_ANY lists the addresses of every table.
	if (so->so_proto->pr_domain->dom_family != AF_INET || so->so_pcb == nullptr)
		return -1;
	uint16_t t = inp_table_of((struct inpcb *)so->so_pcb);
	return t == INP_TABLE_ANY ? -1 : t;
}

// Returns whether a record was written for the unit's addresses.
bool list_unit(list_writer &w, ifd_t *ifd, ifl_t *ifl, int table)
{
	char name[IFREQ_NAMELEN];
	if (snprintf(name, sizeof name, "%s.%u", ifd->ifd_name, ifl->ifl_subunit) >=
	    (int)sizeof name) {
		w.error = ENOMEM;
		return false;
	}
	bool wrote = false;
	for (iff_t *iff = ifl->ifl_iffs; iff != nullptr; iff = iff->iff_next) {
		if (table >= 0 && iff->iff_table_id != table)
			continue;
		// Only internet families carry socket addresses here.
		if (iff->iff_af != AF_INET)
			continue;
		for (ifa_t *ifa = iff->iff_ifas; ifa != nullptr; ifa = ifa->ifa_next) {
			struct sockaddr_in sin = {sizeof sin, AF_INET, 0, {}, {}};
			if (in_ifa_local(ifa, (uint8_t *)&sin.sin_addr) != 0)
				continue;
			int before = w.used;
			w.put(name, (const uint8_t *)&sin, sizeof sin);
			wrote = wrote || w.used != before;
		}
	}
	return wrote;
}

void list_device(list_writer &w, ifd_t *ifd, int table)
{
	int before = w.used;
	if (ifd->ifd_lladdr != nullptr)
		w.put(ifd->ifd_name, (const uint8_t *)ifd->ifd_lladdr, ifd->ifd_lladdr->sa_len);
	for (ifl_t *ifl = ifl_findnext(ifd, nullptr); ifl != nullptr && w.error == 0;
	     ifl = ifl_findnext(ifd, ifl))
		list_unit(w, ifd, ifl, table);
	// A device that yielded no record still appears by name if there is room, with a 16-byte
	// address of family 0.
	if (w.used == before && w.error == 0) {
		uint8_t empty[16] = {16};
		w.put(ifd->ifd_name, empty, sizeof empty);
	}
}

} // namespace

extern "C" {

int cmd_is_osiocgifconf(u_long cmd, int compat32)
{
	if (compat32) {
		kern_log(LOG_ERR, "%s : Asking for compat32 check in non-compat32 environment.\n",
			 "cmd_is_osiocgifconf");
		return 0;
	}
	return cmd == OSIOCGIFCONF;
}

int copyout_ifreq_compat(const void *rec, void *uaddr)
{
	return copyout(rec, uaddr, IFREQ_SIZE);
}

int ifconf(struct socket *so, u_long cmd, caddr_t data)
{
	auto *ifc = (struct ifconf *)data;
	// The walk starts at index 0, held by .local., which is itself left out of the list.
	auto *first = (ifd_t *)ift_lookup(&ifdevtable, 0);
	if (first == nullptr)
		return ENOENT;
	list_writer w = {(uint8_t *)ifc->ifc_buf, ifc->ifc_len, 0, cmd_is_osiocgifconf(cmd, 0) != 0,
			 0};
	int table = socket_table(so);
	for (ifd_t *ifd = first; ifd != nullptr && w.error == 0;) {
		if (strcmp(ifd->ifd_name, ".local.") != 0)
			list_device(w, ifd, table);
		// Index 0 was the start, so 0 as the next index can only mean the end.
		uint16_t next = ift_getnext_index(&ifdevtable, ifd->ifd_index);
		ifd = next != 0 ? (ifd_t *)ift_lookup(&ifdevtable, next) : nullptr;
	}
	ifc->ifc_len = w.used;
	return w.error;
}

int ifioctl(struct socket *so, u_long cmd, caddr_t data, struct thread *td)
{
	if (cmd == OSIOCGIFCONF || cmd == SIOCGIFCONF)
		return ifconf(so, cmd, data);
	auto *ifr = (struct ifreq *)data;
	int namelen;
	uint32_t unit;
	// A name may fill all 60 bytes with no terminator, so the length is bounded.
	size_t len = strnlen(ifr->ifr_name, IFREQ_NAMELEN);
	if (int e = if_fullname(ifr->ifr_name, (int)len, &namelen, &unit))
		return e;
	ifd_t *ifd = ifd_find(ifr->ifr_name, namelen);
	if (ifd == nullptr)
		return EDEV_MISSING;
	// With em0.5 the device part is shorter than the whole name and unit 5 is looked up; plain em0
	// takes the device's first unit.
	bool named = (size_t)namelen < len;
	ifl_t *ifl = named ? ifl_find(ifd, unit) : ifl_findnext(ifd, nullptr);
	if (ifl == nullptr)
		ifr->ifr_ifru.ifru_flags = 0;
	// Flags are answered before unit_request, so they need neither a unit nor a control hook.
	if (cmd == SIOCGIFFLAGS) {
		ifr->ifr_ifru.ifru_flags = unit_flags(ifd, ifl);
		return 0;
	}
	return unit_request(so, cmd, ifr, ifl, td);
}

} // extern "C"
