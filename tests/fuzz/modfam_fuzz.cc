// The module-owned families' request handlers under libFuzzer over the
// host tests' kernel library: the first byte picks the handler
// (security associations 41, PKCS requests 42, association statistics
// 50, monitoring 43 and 44, opaque messages 79, services redundancy 80,
// sampling 40), the rest is the message as the routing socket hands it
// over (its length field made the byte count), in a buffer of exactly
// that size ending at a page that may not be touched. Unit 7 exists with both counter blocks; device 0 exists; a
// type-10 opaque handler is registered. Every request leaves the request
// context as it found it, a reply comes only with -1, and only the
// statistics request answers with one.

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>


#include "fakes.h"
#include "ifstate_fixture.h"
#include "kern_fixture.h"
#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "i386/include/segments.h"
#include "net/if/if_attach.h"
#include "net/if/if_gen.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/feature/rtsock_modfam.h"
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

// Mapped once (fresh mappings per input can land where the emulator gives
// the sanitizer no shadow); a request is placed to end at the guard page.
struct guarded_arena {
	uint8_t *base = nullptr;
	size_t cap = 0;
	explicit guarded_arena(size_t c)
	{
		size_t pg = size_t(sysconf(_SC_PAGESIZE));
		cap = (c + pg - 1) / pg * pg;
		void *m = mmap(nullptr, cap + pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
			       -1, 0);
		if (m == MAP_FAILED)
			abort();
		base = static_cast<uint8_t *>(m);
		mprotect(base + cap, pg, PROT_NONE);
	}
	uint8_t *end_at(size_t n) { return base + cap - n; }
};
uint64_t stats1[8] = {11}, stats2[8] = {31};
unsigned handled;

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
	static ifl_t unit;
	unit.ifl_index = 7;
	unit.ifl_stats = stats1;
	unit.ifl_stats2 = stats2;
	itable32_insert(iftable[0], &unit, 7);
	static ifd_t dev;
	if (ift_lookup(&ifdevtable, 0) == nullptr)
		ift_insert(&ifdevtable, &dev, 0);
	rts_async_opaque_kernel_handler_register(10, [](void *) { handled++; });
}

bool known(int r)
{
	switch (r) {
	case -1: case 0: case EINVAL: case EMSGSIZE: case ENOENT: case ENOBUFS: case EOPNOTSUPP:
	case EAGAIN:
		return true;
	}
	return false;
}

int fixed(int type, struct mbuf *m, struct mbuf **reply)
{
	switch (type) {
	case 0: return rts_sadbmproc(m, reply, &cb);
	case 1: return rts_pkcsreqmproc(m, reply, &cb);
	case 2: return rts_sadbsmproc(m, reply, &cb);
	case 3: return rts_monitormproc(m, reply, &cb);
	case 4: return rts_mon_statemproc(m, reply, &cb);
	case 5: return rts_async_opaqueproc(m, reply, &cb);
	default: return rts_wuzmproc(m, reply, &cb);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	// The handlers log refusals; kept from input to input, the captured
	// console filled the fuzzer's memory after some millions of runs.
	fake::console.clear();
	if (size < 1 + sizeof(struct rts_legacy_hdr) || size > 2049)
		return 0;
	int which = data[0] % 8;
	size--;
	data++;
	static guarded_arena requests(4096), records(sizeof(sample_msg));
	if (which == 7) {
		// The sampling request is a decoded record: its fixed part only.
		auto *s = (sample_msg *)records.end_at(sizeof(sample_msg));
		memset(s, 0, sizeof *s);
		memcpy(s, data, size < sizeof *s ? size : sizeof *s);
		s->sm_instance[0] = 0;
		int r = rts_samplemproc(s, nullptr, &cb);
		if ((r != EINVAL && r != EOPNOTSUPP) || current_rtcb != nullptr || cb.rtm_type != 0)
			abort();
		return 0;
	}
	// Aligned as an mbuf's data is; the up to three bytes before the guard
	// page are poisoned instead.
	size_t whole = (size + 3) & ~size_t(3);
	uint8_t *bytes = requests.end_at(whole);
	ASAN_POISON_MEMORY_REGION(bytes + size, whole - size);
	memcpy(bytes, data, size);
	((struct rts_legacy_hdr *)bytes)->rtm_msglen = (uint32_t)size;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		abort();
	// The request stays in its exact-size buffer: the handler's reads past
	// it are caught.
	m->m_data = (caddr_t)bytes;
	m->m_len = (int)size;
	m->m_pkthdr.len = (int)size;
	struct mbuf *reply = m;
	int r = fixed(which, m, &reply);
	if (!known(r) || current_rtcb != nullptr || cb.rtm_type != 0)
		abort();
	if (reply != m && (r != -1 || which != 2))
		abort();
	if (reply != m)
		m_freem(reply);
	m->m_data = m->m_pktdat;
	m_freem(m);
	ASAN_UNPOISON_MEMORY_REGION(bytes + size, whole - size);
	return 0;
}
