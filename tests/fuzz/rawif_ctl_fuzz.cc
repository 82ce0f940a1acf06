// Sends on a "rawif" socket under libFuzzer, over the host tests' kernel
// library: arbitrary control data (split over two mbufs) and frame go
// through raw_if_output to a unit at index 9. The first byte picks the
// protocol (with or without its own output), whether the device is down
// or has output off; bytes 1..2 are the control length. Every packet is
// consumed exactly once, every mbuf and cluster an input takes is back
// after it (a leak ends in m_get failing minutes later), and what reaches
// the device carries only tags whose data the control held.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fakes.h"
#include "ifstate_fixture.h"
#include "kern_fixture.h"
#include "net/if/if_gen.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/link/raw_if.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

namespace {

constexpr uint32_t IFX = 9;
ifd_t dev;
ifl_t u_ifl;
int taken;
size_t ctl_len;

// Each tag's payload must lie within what was allocated for it.
void check_tags(struct mbuf *m)
{
	for (struct m_tag *t = m->m_pkthdr.tags; t != nullptr; t = t->m_tag_next) {
		volatile const uint8_t *p = (const uint8_t *)(t + 1);
		for (uint16_t i = 0; i < t->m_tag_len; i++)
			(void)p[i];
		if (t->m_tag_len > ctl_len + 4)
			abort();
	}
}

int sink(struct mbuf *m)
{
	taken++;
	check_tags(m);
	m_freem(m);
	return 0;
}

int dev_out(ifd_t *, struct mbuf *m)
{
	return sink(m);
}

int proto_out(struct mbuf *m, struct socket *)
{
	return sink(m);
}

void setup()
{
	ifstest::start_library();
	fake::reset();
	kfix::enter();
	if_generations_reset();
	if (ifinit_tables() != 0)
		abort();
	dev.ifd_procs.devoutput = dev_out;
	u_ifl.ifl_dev = &dev;
	u_ifl.ifl_index = IFX;
	if (itable32_insert(iftable[0], &u_ifl, IFX) != 0)
		abort();
}

struct mbuf *chain(const uint8_t *p, size_t n, bool hdr)
{
	struct mbuf *m = hdr ? m_gethdr(M_NOWAIT, MT_DATA) : m_get(M_NOWAIT, MT_CONTROL);
	if (m == nullptr)
		abort();
	if (hdr)
		m->m_pkthdr.len = 0;
	if (n > 0)
		m_copyback(m, 0, (int)n, (caddr_t)p);
	return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready;
	if (!ready) {
		setup();
		ready = true;
	}
	if (size < 3 || size > 4096)
		return 0;
	// Kernel messages are not kept from one input to the next.
	fake::console.clear();
	const u_int mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
	uint8_t mode = data[0];
	ctl_len = (size_t)(data[1] | data[2] << 8);
	if (ctl_len > size - 3)
		ctl_len = size - 3;
	const uint8_t *ctl = data + 3, *frame = ctl + ctl_len;
	size_t frame_len = size - 3 - ctl_len;
	static const int protos[4] = {9, 30, 5, 16};
	struct protosw pr{};
	pr.pr_protocol = protos[mode & 3];
	pr.pr_output = (mode & 4) ? proto_out : nullptr;
	struct rawifcb cb{};
	cb.rifcb_type = (uint8_t)pr.pr_protocol;
	struct socket so{};
	so.so_proto = &pr;
	so.so_pcb = &cb;
	dev.ifd_flags = (mode & 8) ? 1 : 0;
	dev.ifd_devflags = (mode & 16) ? IFD_DEVF_OUTPUT_OFF : 0;
	struct mbuf *control = nullptr;
	if (mode & 32) {
		// Split the control where the frame's first byte says.
		size_t cut = frame_len > 0 ? frame[0] % (ctl_len + 1) : ctl_len / 2;
		// The first part may itself be a chain (m_copyback grows it
		// past one mbuf): the second goes after its last mbuf.
		control = chain(ctl, cut, false);
		struct mbuf *last = control;
		while (last->m_next != nullptr)
			last = last->m_next;
		last->m_next = chain(ctl + cut, ctl_len - cut, false);
	} else if (ctl_len > 0) {
		control = chain(ctl, ctl_len, false);
	}
	struct mbuf *m = (mode & 64) && frame_len == 0 ? nullptr : chain(frame, frame_len, true);
	int before = taken;
	int err = raw_if_output(&so, m, control);
	m_freem(control);
	if (taken - before > 1 || (err == 0) != (taken - before == 1 && m != nullptr))
		abort();
	// Every mbuf and cluster of the input is back.
	if (mbstat.m_mbufs != mbufs || mbstat.m_mclusts != clusters)
		abort();
	return 0;
}
