// Flow collector requests under libFuzzer over the host tests' kernel
// library: the first byte picks the handler (parameter sets and commit
// marker, fspec tables, or the two interface maps on the collector device
// "cp-1/0/0"), the second where the message is cut into a
// chain of two buffers; the rest is the message as the routing socket
// hands it over (its length field made the byte count), each buffer's
// bytes in an allocation of exactly their size. Objects live on across
// inputs; every handler leaves the request context as it found it, and a
// read reply's length field is its length.

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "fakes.h"
#include "ifstate_fixture.h"
#include "kern_fixture.h"
#include "i386/include/segments.h"
#include "dev/qvthost/qvthost.h"
#include "net/if_attach.h"
#include "net/if_gen.h"
#include "net/if_local.h"
#include "net/if_var.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_collector.h"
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

void setup()
{
	static bool done;
	if (done)
		return;
	done = true;
	ifstest::start_library();
	fake::reset();
	kfix::enter();
	platform_properties_defaults();
	if_generations_reset();
	static ifd_t dev;
	strlcpy(dev.ifd_name, "cp-1/0/0", sizeof dev.ifd_name);
	dev.ifd_media.ifm_slot = IFM_SLOT_NONE;
	if (ifinit_tables() != 0 || ifd_attach(&dev) != 0)
		abort();
}

using handler = int (*)(struct mbuf *, struct mbuf **, routecb_t *);
const handler handlers[] = {rts_cp_paramsmproc, rts_cp_fspecmproc, rts_iif_cp_mapmproc,
			    rts_iif_fspec_mapmproc, rts_cp_statsmproc, rts_cp_file_statsmproc};

bool known(int r)
{
	switch (r) {
	case -1: case 0: case EINVAL: case EMSGSIZE: case EEXIST: case ENOMEM: case ENOBUFS:
	case EOPNOTSUPP: case ENOENT:
		return true;
	}
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	if (size < 2 + sizeof(struct rts_legacy_hdr) || size > 2 + 8192)
		return 0;
	handler h = handlers[data[0] % (sizeof handlers / sizeof handlers[0])];
	size_t len = size - 2;
	// The first buffer holds at least the header, as the socket's pull-up
	// leaves it.
	size_t cut = sizeof(struct rts_legacy_hdr) + (size_t)data[1] * 16;
	if (cut > len)
		cut = len;
	auto *first = (char *)libc_malloc(cut);
	memcpy(first, data + 2, cut);
	((struct rts_legacy_hdr *)first)->rtm_msglen = (uint32_t)len;
	char *second = len > cut ? (char *)libc_malloc(len - cut) : nullptr;
	if (second != nullptr)
		memcpy(second, data + 2 + cut, len - cut);
	struct mbuf m, n;
	memset(&m, 0, sizeof(m));
	memset(&n, 0, sizeof(n));
	m.m_data = first;
	m.m_len = (int)cut;
	m.m_flags = M_PKTHDR;
	m.m_pkthdr.len = (int)len;
	if (second != nullptr) {
		n.m_data = second;
		n.m_len = (int)(len - cut);
		m.m_next = &n;
	}
	struct mbuf *reply = nullptr;
	int r = h(&m, &reply, &cb);
	if (!known(r) || current_rtcb != nullptr)
		abort();
	if ((r == -1) != (reply != nullptr))
		abort();
	if (reply != nullptr) {
		auto *rh = mtod(reply, struct rts_legacy_hdr *);
		if (rh->rtm_msglen != (uint32_t)reply->m_pkthdr.len)
			abort();
		m_freem(reply);
	}
	libc_free(first);
	libc_free(second);
	return 0;
}
