// The raw Ethernet diagnostic path: a user buffer sent as a train of test
// frames (type 0xADDE) in internal loopback or towards a partner, the
// frames that come back collected and their payloads copied out.
// Written for any controller whose record starts with its ifd followed
// by the fxp_ifd_ext block (send queue).

#include "dev/fxp/if_fxpvar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr int CHUNK = 1500;
constexpr int MT_DIAG = 91;

struct diag_dev {
	ifd_t ifd;
	struct fxp_ifd_ext ifx;
};

ifd_t *ifd_of(void *sc)
{
	return &((struct diag_dev *)sc)->ifd;
}

struct ifqueue *snd_of(void *sc)
{
	return &((struct diag_dev *)sc)->ifx.snd;
}

const uint8_t *own_mac(void *sc)
{
	return ((struct ether_lladdr_rec *)ifd_of(sc)->ifd_lladdr_recs[0])->la_addr;
}

void flush(void *sc)
{
	ifqflush(snd_of(sc));
	ifd_of(sc)->ifd_devflags &= (uint16_t)~FXP_IFD_OACTIVE;
}

void cleanup(void *sc, struct fxp_diag *d, struct mbuf **got, int n)
{
	flush(sc);
	for (int i = 0; i < n; i++) {
		if (got[i] != nullptr)
			m_freem(got[i]);
		got[i] = nullptr;
	}
	for (int i = 0; i < FXP_DIAG_SLOTS; i++) {
		if (d->slots[i] != nullptr)
			m_freem(d->slots[i]);
		d->slots[i] = nullptr;
	}
}

// Builds the train; answers the frame count or a negative errno.
int build_frames(void *sc, struct fxp_diag *d, int mode, uint32_t uaddr, int count,
		 int *last_chunk)
{
	const uint8_t *dst = mode == 2 ? d->dest : own_mac(sc);
	int frames = 0;
	while (count > 0) {
		struct mbuf *m = m_getcl(M_NOWAIT, MT_DIAG, M_PKTHDR);
		if (m == nullptr)
			return -ENOMEM;
		int chunk = count < CHUNK ? count : CHUNK;
		uint8_t *p = mtod(m, uint8_t *);
		if (int e = copyin((const void *)(uintptr_t)uaddr, p + ETHER_HDR_LEN, chunk)) {
			m_freem(m);
			return -e;
		}
		memcpy(p, dst, 6);
		memcpy(p + 6, own_mac(sc), 6);
		p[12] = 0xad;
		p[13] = 0xde;
		m->m_len = m->m_pkthdr.len = ETHER_HDR_LEN + chunk;
		uaddr += (uint32_t)chunk;
		count -= chunk;
		*last_chunk = chunk;
		ifq_append(snd_of(sc), m);
		frames++;
	}
	return frames;
}

bool recv_match(void *sc, struct fxp_diag *d, const uint8_t *p)
{
	const uint8_t *own = own_mac(sc);
	for (int i = 0; i < 6; i++) {
		if (p[i] != own[i] && p[i] != d->dest[i])
			return false;
		if (p[6 + i] != own[i])
			return false;
	}
	return p[12] == 0xad && p[13] == 0xde;
}

} // namespace

extern "C" {

int fxp_diag_set_dest_addr(struct fxp_diag *diag, const uint8_t *addr)
{
	if (diag == nullptr || addr == nullptr)
		return EINVAL;
	memcpy(diag->dest, addr, 6);
	return 0;
}

int fxp_diag_set_mode(void *sc, struct fxp_diag *d, const struct fxp_diag_ops *ops, int mode,
		      const uint32_t *rec)
{
	if (mode != 1 && mode != 2)
		return EINVAL;
	if (rec[0] != 0) {
		if (ops->is_mode(sc, 3))
			return EBUSY;
		flush(sc);
		ops->set_mode(sc, mode, 1);
		return 0;
	}
	if (ops->is_mode(sc, mode)) {
		if (d->busy)
			return EBUSY;
		ops->set_mode(sc, mode, 0);
	}
	return 0;
}

int fxp_diag_send(void *sc, struct fxp_diag *d, const struct fxp_diag_ops *ops, int mode,
		  const uint32_t *req)
{
	if ((mode != 1 && mode != 2) || !ops->is_mode(sc, mode))
		return EINVAL;
	if (d->busy)
		return EBUSY;
	int count = (int)req[2];
	if (req[2] < 46 || req[2] > 524288)
		return EINVAL;
	int last_chunk = 0;
	int n = build_frames(sc, d, mode, req[0], count, &last_chunk);
	if (n < 0) {
		flush(sc);
		return -n;
	}
	d->expected = (uint32_t)n;
	ops->start(ifd_of(sc));
	d->busy = 1;
	// Frames that all came back while the start ran leave nothing to wait for.
	int error = 0;
	if (d->expected != 0)
		error = msleep(&d->chan, d->lock, 88, "diag_sleep", 5 * hz);
	d->busy = 0;
	d->expected = 0;
	// Slots fill from n-1 down: slot n-1 holds the first frame back.
	struct mbuf *got[FXP_DIAG_SLOTS];
	for (int i = 0; i < n; i++) {
		got[i] = d->slots[n - 1 - i];
		d->slots[n - 1 - i] = nullptr;
	}
	if (error != 0) {
		cleanup(sc, d, got, n);
		return error;
	}
	uint32_t uaddr = req[1];
	for (int i = 0; i < n; i++) {
		struct mbuf *m = got[i];
		if (m == nullptr) {
			cleanup(sc, d, got, n);
			return EIO;
		}
		int want = i == n - 1 ? last_chunk : CHUNK;
		int have = m->m_pkthdr.len - ETHER_HDR_LEN;
		// A frame shorter than the chunk it answers gives only its own
		// bytes, and ends the call: the rest of the buffer is not its.
		int len = have < want ? (have > 0 ? have : 0) : want;
		uint8_t buf[CHUNK];
		m_copydata(m, ETHER_HDR_LEN, len, (caddr_t)buf);
		int e = copyout(buf, (void *)(uintptr_t)uaddr, len);
		if (e == 0 && len < want)
			e = EIO;
		if (e != 0) {
			cleanup(sc, d, got, n);
			return e;
		}
		uaddr += (uint32_t)want;
		m_freem(m);
		got[i] = nullptr;
	}
	return 0;
}

int fxp_diag_recv(void *sc, struct fxp_diag *d, const struct fxp_diag_ops *ops, struct mbuf *m)
{
	if (!ops->is_mode(sc, 3))
		return 0;
	if (m->m_len < ETHER_HDR_LEN || !recv_match(sc, d, mtod(m, const uint8_t *))) {
		m_freem(m);
		return 1;
	}
	if (d->expected == 0 || d->expected > FXP_DIAG_SLOTS) {
		m_freem(m);
		return 1;
	}
	d->expected--;
	if (d->slots[d->expected] != nullptr)
		m_freem(d->slots[d->expected]);
	d->slots[d->expected] = m;
	if (d->expected == 0)
		wakeup_one(&d->chan);
	return 1;
}

} // extern "C"
