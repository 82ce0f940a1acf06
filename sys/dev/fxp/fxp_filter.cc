// Intel 8255x address filter: the interface's 802 filter turned into the
// multicast-setup list and the promiscuous, all-multicast and
// several-addresses results the configure bytes take.

#include "dev/fxp/if_fxpvar.h"
#include "net/link/if_i802.h"
#include "sys/libkern.h"

namespace {

// A run rebuilds its results from nothing: the need_ flags in the softc, the interface's PROMISC
// and ALLMULTI flags, and the list in mcsp that the walk fills through mc_copy. What the chip
// cannot list exactly is widened to all-multicast or promiscuous, and bit 0x8000 in if_mode then
// makes the receive path check frames in software.
const uint8_t *ifd_mac(ifd_t *ifd)
{
	return ((struct ether_lladdr_rec *)ifd->ifd_lladdr_recs[0])->la_addr;
}

struct mc_walk {
	ifd_t *ifd;
	struct fxp_cb_mcs *mcs;
	int limit;
	int n;
	bool allmulti;
};

int mc_copy(struct i802_entry *e, void *arg)
{
	auto *w = (struct mc_walk *)arg;
	if (w->n >= w->limit)
		return 1;
	bool group = (e->ie_flags & (I802E_GROUP | I802E_BROADCAST)) != 0;
	if (w->allmulti && group)
		return 1;
	if (e->ie_plen != I802_MAXLEN || (e->ie_flags & I802E_BROADCAST))
		return 0;
	// The interface's own address is skipped, as the address setup command programs it.
	if (!group && memcmp(e->ie_addr, ifd_mac(w->ifd), ETHER_ADDR_LEN) == 0)
		return 0;
	for (int i = 0; i < 6; i++)
		w->mcs->mc_addr[w->n][i] = e->ie_addr[i];
	w->n++;
	return 0;
}

void need_promisc(ifd_t *ifd, struct i802_filter *f)
{
	FXP_SC(ifd)->need_promisc = 1;
	ifd->ifd_devflags |= FXP_IFD_PROMISC;
	// No software check is needed when the filter's own mode is already this wide.
	if (!(f->if_mode & I802M_ALLUNICAST) &&
	    (f->if_mode & (I802M_ALLGROUP | I802M_UPREFIX)) != (I802M_ALLGROUP | I802M_UPREFIX))
		f->if_mode |= 0x8000;
}

void need_allmulti(ifd_t *ifd, struct i802_filter *f)
{
	FXP_SC(ifd)->need_allmulti = 1;
	ifd->ifd_devflags |= FXP_IFD_ALLMULTI;
	if (!(f->if_mode & (I802M_ALLUNICAST | I802M_ALLGROUP)))
		f->if_mode |= 0x8000;
}

} // namespace

extern "C" {

// Turns the 802 address filter into the multicast-setup address list and
// the promiscuous, all-multicast and several-addresses results.
void fxp_addr_filter(ifd_t *ifd, int limit)
{
	struct fxp_softc *sc = FXP_SC(ifd);
	struct fxp_cb_mcs *mcs = sc->mcsp;
	sc->need_promisc = sc->need_allmulti = sc->need_multiaddr = 0;
	ifd->ifd_devflags &= (uint16_t)~(FXP_IFD_ALLMULTI | FXP_IFD_PROMISC);
	mcs->mc_cnt = 0;
	auto *f = (struct i802_filter *)ifd->ifd_i802_filter;
	if (f == nullptr)
		return;
	f->if_mode &= (uint16_t)~0x8000;
	if ((ifd->ifd_flags & FXP_CFG_PROMISC) || f->if_uprefix_count != 0)
		need_promisc(ifd, f);
	else if ((ifd->ifd_flags & FXP_CFG_ALLMULTI) || f->if_gprefix_count != 0)
		need_allmulti(ifd, f);
	if (f->if_root == nullptr)
		return;
	// One is taken off for the interface's own address: with a limit of 64, 1 unicast and 64
	// groups fit, 65 groups do not. Further unicast addresses need promiscuous mode, since
	// all-multicast would not admit them.
	if ((int)f->if_ucast_count + f->if_gcast_count - 1 > limit) {
		if (f->if_ucast_count > 1)
			need_promisc(ifd, f);
		else
			need_allmulti(ifd, f);
		return;
	}
	if (f->if_ucast_count > 1 && !sc->need_promisc)
		sc->need_multiaddr = 1;
	struct mc_walk w = {ifd, mcs, limit, 0, sc->need_allmulti != 0};
	i802_filter_walk(f, mc_copy, &w);
	// The count is in bytes: 3 addresses give 18.
	mcs->mc_cnt = (uint16_t)(6 * w.n);
}

} // extern "C"
