// Class-of-service requests under libFuzzer over the host tests' kernel
// library: the first byte picks one of the ten handlers, the rest is the
// message as the routing socket hands it over (its length field made the
// byte count, as the socket requires), in a buffer of exactly that size.
// Objects live on across inputs, so adds, changes, gets and deletes meet
// what earlier inputs left; every handler leaves the request context and
// the statistics selector as it found them.

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "fakes.h"
#include "ifstate_fixture.h"
#include "kern_fixture.h"
#include "dev/qvthost/qvthost.h"
#include "i386/include/segments.h"
#include "net/if_gen.h"
#include "net/if_local.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_cos.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"

// What the host tests' own program defines for the kernel library.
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
	if (ifinit_tables() != 0)
		abort();
}

using handler = int (*)(struct mbuf *, struct mbuf **, routecb_t *);
const handler handlers[] = {
    rts_cosinfomproc,    rts_cosfabricmproc,  rts_cosclassmproc,  rts_cospolicymproc,
    rts_cosredmproc,     rts_cosrewrtmproc,   rts_cospolicermproc, rts_cosshapermproc,
    rts_cosglobalmproc,  rts_cosfragmapmproc,
};

bool known(int r)
{
	switch (r) {
	case -1: case 0: case EINVAL: case EMSGSIZE: case ENOENT: case EEXIST: case ENOMEM:
	case ENOBUFS: case EOPNOTSUPP:
		return true;
	}
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	if (size < 1 + sizeof(struct rts_legacy_hdr) || size > 1 + 2048)
		return 0;
	handler h = handlers[data[0] % (sizeof(handlers) / sizeof(handlers[0]))];
	size_t len = size - 1;
	auto *bytes = (char *)libc_malloc(len);
	memcpy(bytes, data + 1, len);
	((struct rts_legacy_hdr *)bytes)->rtm_msglen = (uint32_t)len;
	struct mbuf m;
	memset(&m, 0, sizeof(m));
	m.m_data = bytes;
	m.m_len = (int)len;
	m.m_flags = M_PKTHDR;
	m.m_pkthdr.len = (int)len;
	struct mbuf *reply = nullptr;
	int r = h(&m, &reply, &cb);
	if (!known(r) || current_rtcb != nullptr || cb.rtcb_pfestati != nullptr)
		abort();
	if ((r == -1) != (reply != nullptr))
		abort();
	if (reply != nullptr) {
		auto *rh = mtod(reply, struct rts_legacy_hdr *);
		if (rh->rtm_msglen != (uint32_t)reply->m_pkthdr.len)
			abort();
		m_freem(reply);
	}
	libc_free(bytes);
	return 0;
}
