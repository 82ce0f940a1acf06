// L2TP requests (type 56, fixed layout) under libFuzzer over the host
// tests' kernel library: the input is the message as the routing socket
// hands it over (its length field made the byte count), in a buffer of
// exactly that size. The daemon's blob address is pointed at a buffer of
// exactly the message's blob length (at most 70000 bytes, filled with a
// pattern), so a copy past either end is caught. Objects live on across
// inputs; LAC sessions meet hooks that take them (unit 7 exists); tunnels
// name the services device "sp-1/0/0", whose unit 0 has IPv4 on the
// default table with a services next hop; every request leaves the
// request context as it found it, and a reply comes only with -1.

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "fake_uio.h"
#include "fakes.h"
#include "ifstate_fixture.h"
#include "kern_fixture.h"
#include "i386/include/segments.h"
#include "net/if/if_attach.h"
#include "dev/qvthost/qvthost.h"
#include "net/if/if_gen.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/rnh.h"
#include "netinet/ip_rttable.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/feature/rtsock_l2tp.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
struct segment_descriptor gdt[NGDT];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

namespace {

routecb_t cb;

// The module's hooks: a unit with a low index bit refuses the route.
int chan(struct ifl *, int, struct l2tp_lac_block *)
{
	return 0;
}
int route(const uint8_t *key, int plen, struct ifl *, int, int, uint32_t *ack)
{
	*ack = key[0] | (uint32_t)plen << 8;
	return (key[16] & 1) ? EHOSTUNREACH : 0;
}

// The services device, its unit 0 and IPv4 family with a services next
// hop, as a card module would leave them.
void services_unit()
{
	static ifd_t dev;
	static iff_procs procs;
	static iff_t fam;
	strlcpy(dev.ifd_name, "sp-1/0/0", sizeof dev.ifd_name);
	dev.ifd_media.ifm_slot = IFM_SLOT_NONE;
	auto *ifl = (ifl_t *)malloc(IFL_FIXED_SIZE + 128, M_IFLOGICAL, M_WAITOK | M_ZERO);
	if (ifd_attach(&dev) != 0 || ifl_attach(&dev, ifl, IFL_PFE_ID_DERIVE, 1) != 0)
		abort();
	procs.nhrequest = [](void *, struct iff *, int, uint32_t, uint32_t, struct sockaddr *,
			     uint32_t, uint32_t, uint8_t, void *, void *,
			     struct rnh **) { return EOPNOTSUPP; };
	rnh_t *svc = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
	svc->rnh_type = RNH_UNICAST;
	svc->rnh_flags = RNHF_REFCNT;
	rnh_ref(svc);
	fam.iff_af = 2;
	fam.iff_ifl = ifl;
	fam.iff_procs = &procs;
	fam.iff_services_nh = svc;
	itable32_insert(iftable[2], &fam, ifl->ifl_index);
}

void setup()
{
	static bool done;
	if (done)
		return;
	done = true;
	ifstest::start_library();
	fake::reset();
	kfix::enter();
	rts_l2tp_ifstate_init(nullptr);
	pppoe_chan_update_tunnel_func = chan;
	pppoe_update_lac_route_func = route;
	platform_properties_defaults();
	if_generations_reset();
	if (ifinit_tables() != 0)
		abort();
	ip_rttable_init();
	services_unit();
	static ifl_t unit;
	unit.ifl_index = 7;
	itable32_insert(iftable[0], &unit, 7);
}

bool known(int r)
{
	switch (r) {
	case -1: case 0: case EINVAL: case EMSGSIZE: case ENOENT: case EEXIST: case ENOMEM:
	case ENOBUFS: case EOPNOTSUPP: case ENXIO: case E2BIG: case ENOTEMPTY: case EFAULT:
	case EHOSTUNREACH:
		return true;
	}
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	fake_user_strict(1);
	if (size < sizeof(struct rts_legacy_hdr) || size > 2048)
		return 0;
	auto *bytes = (uint8_t *)libc_malloc(size);
	memcpy(bytes, data, size);
	((struct rts_legacy_hdr *)bytes)->rtm_msglen = (uint32_t)size;
	void *blob = nullptr;
	if (size >= 52) {
		uint32_t len;
		memcpy(&len, bytes + 44, 4);
		len %= 70001;
		memcpy(bytes + 44, &len, 4);
		blob = libc_malloc(len ? len : 1);
		memset(blob, 0x5a, len);
		fake_user_map(blob, len ? len : 1);
		uint32_t p = (uint32_t)(uintptr_t)blob;
		memcpy(bytes + 48, &p, 4);
	}
	struct mbuf m;
	memset(&m, 0, sizeof(m));
	m.m_data = (caddr_t)bytes;
	m.m_len = (int)size;
	m.m_flags = M_PKTHDR;
	m.m_pkthdr.len = (int)size;
	struct mbuf *reply = nullptr;
	int r = rts_l2tpmproc(&m, &reply, &cb);
	if (!known(r) || current_rtcb != nullptr || cb.rtm_type != 0)
		abort();
	if (reply != nullptr && r != -1 && r != EFAULT)
		abort();
	if (reply != nullptr)
		m_freem(reply);
	if (blob != nullptr)
		fake_user_unmap(blob);
	libc_free(blob);
	libc_free(bytes);
	static unsigned runs;
	if (++runs % 256 == 0)
		l2tp_clear();
	return 0;
}
