// Flow collector requests under libFuzzer over the host tests' kernel
// library: the first byte picks the handler (parameter sets and commit
// marker, fspec tables, or the two interface maps on the collector device
// "cp-1/0/0"), the second where the message is cut into a
// chain of two buffers; the rest is the message as the routing socket
// hands it over (its length field made the byte count), each buffer's
// bytes in an allocation of exactly their size. Objects live on across
// inputs; every handler leaves the request context as it found it, and a
// read reply's length field is its length.

#include "rts_legacy_fuzz.h"
#include "net/if/if_attach.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "netrtsock/feature/rtsock_collector.h"
#include "sys/errno.h"

namespace {

routecb_t cb;

void setup()
{
	if (!rts_legacy_fuzz_start())
		return;
	static ifd_t dev;
	strlcpy(dev.ifd_name, "cp-1/0/0", sizeof dev.ifd_name);
	dev.ifd_media.ifm_slot = IFM_SLOT_NONE;
	if (ifinit_tables() != 0 || ifd_attach(&dev) != 0)
		abort();
}

const rts_legacy_handler handlers[] = {rts_cp_paramsmproc,     rts_cp_fspecmproc,
				       rts_iif_cp_mapmproc,    rts_iif_fspec_mapmproc,
				       rts_cp_statsmproc,      rts_cp_file_statsmproc};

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
	rts_legacy_handler h = handlers[data[0] % (sizeof handlers / sizeof handlers[0])];
	size_t len = size - 2;
	struct rts_legacy_chain c;
	rts_legacy_chain_build(&c, data + 2, len, data[1]);
	struct mbuf *reply = nullptr;
	int r = h(&c.m, &reply, &cb);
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
	rts_legacy_chain_free(&c);
	return 0;
}
