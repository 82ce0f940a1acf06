// The KCS and SMIC transactions, the KCS attach and its spacing probe
// under libFuzzer, every register read answered by the input, as a broken
// or hostile BMC could answer. The reply buffer is exactly the size asked
// (so the sanitizer sees a byte stored past it), a transaction must end
// with 1 or 0 and a reply length it can account for, the probe with a
// spacing of 1, 2 or 4, and every wait must end once the input is gone
// (the clock runs with the reads).
//
// The first three bytes: what to run (KCS or SMIC transaction, KCS attach,
// KCS probe, SMIC attach), the request's data length, the reply buffer's
// size.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dev/ctlboard/ipmi.h"
#include "sys/errno.h"

// The C library's formatter checks the driver's formats and arguments.
#undef vsnprintf

namespace {

struct Input {
	const uint8_t *p;
	size_t n;
	uint8_t byte() { return n > 0 ? (--n, *p++) : 0; }
} in;

long reads;

} // namespace

extern "C" {
int ticks, hz = 100;
void DELAY(int) {}
int device_printf(device_t, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return n;
}
const char *device_get_nameunit(device_t) { return "ipmi0"; }
int kthread_create(void (*)(void *), void *, struct proc **, int, int, const char *, ...)
{
	abort();
}
void ipmi_polled_worker(struct ipmi_softc *, bool (*)(struct ipmi_softc *, struct ipmi_request *))
{
	abort();
}
int ipmi_polled_enqueue_request(struct ipmi_softc *, struct ipmi_request *) { abort(); }
}

uint8_t ipmi_inb(struct ipmi_softc *, int reg)
{
	if (reg < 0 || reg > 2)
		abort();
	// A wait gives up after 3 * hz ticks: no wait outlasts the input by
	// more than that many reads.
	ticks++;
	if (++reads > 1000000)
		abort();
	return in.byte();
}

void ipmi_outb(struct ipmi_softc *, int reg, uint8_t)
{
	if (reg < 0 || reg > 2)
		abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	in = {data + 3, size - 3};
	reads = 0;
	struct ipmi_softc sc{};
	sc.ipmi_io_spacing = 1;
	size_t reqlen = data[1] & 7, buflen = data[2] % 32;
	switch (data[0] % 5) {
	case 0:
	case 1: {
		// The request record with its buffers behind it, as allocated.
		std::vector<uint8_t> mem(sizeof(struct ipmi_request) + reqlen + buflen);
		auto *req = reinterpret_cast<struct ipmi_request *>(mem.data());
		std::vector<uint8_t> reply(buflen);
		req->ir_addr = IPMI_ADDR(IPMI_APP_REQUEST, 0);
		req->ir_command = IPMI_GET_DEVICE_ID;
		req->ir_request = reqlen ? reinterpret_cast<uint8_t *>(&req[1]) : nullptr;
		req->ir_requestlen = reqlen;
		req->ir_reply = buflen ? reply.data() : nullptr;
		req->ir_replybuflen = buflen;
		int r = data[0] % 5 == 0 ? kcs_polled_request(&sc, req) : smic_polled_request(&sc, req);
		if (r != 0 && r != 1)
			abort();
		// Every reply byte came from a read of its own.
		if (req->ir_replylen < 0 || req->ir_replylen > reads)
			abort();
		break;
	}
	case 2: {
		int e = ipmi_kcs_attach(&sc);
		if (e != 0 && e != ENXIO)
			abort();
		break;
	}
	case 3: {
		int found = ipmi_kcs_probe_align(&sc);
		int s = sc.ipmi_io_spacing;
		if (found != 0 && found != 1)
			abort();
		if (found && s != 1 && s != 2 && s != 4)
			abort();
		break;
	}
	default:
		(void)ipmi_smic_attach(&sc);
	}
	return 0;
}
