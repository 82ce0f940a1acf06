// Flow aggregator (types 73-78) and services-card (type 53) requests under
// libFuzzer over the host tests' kernel library: the first byte picks the
// handler, the second where the message is cut into a chain of two
// buffers; the rest is the message as the routing socket hands it over
// (its length field made the byte count), each buffer's bytes in an
// allocation of exactly their size. A services-card request's blob
// address points at a buffer of exactly its announced length (at most
// 70000 bytes), so a copy past either end is caught. Objects live on
// across inputs and are cleared now and then; every handler leaves the
// request context as it found it, and a reply comes only with -1 and
// carries its own length.

#include "rts_legacy_fuzz.h"
#include "fake_uio.h"
#include "net/if/if_var.h"
#include "netrtsock/feature/rtsock_aggregator.h"
#include "netrtsock/feature/rtsock_asp.h"
#include "sys/errno.h"

namespace {

routecb_t cb;

const rts_legacy_handler handlers[] = {rts_aggr_histmproc, rts_aggr_instmproc,
				       rts_aggr_fltmproc,  rts_aggr_flftmproc,
				       rts_aggr_cfgmproc,  rts_aggr_statsmproc,
				       rts_aspmproc};

bool known(int r)
{
	switch (r) {
	case -1: case 0: case EINVAL: case EMSGSIZE: case EEXIST: case ENOMEM: case ENOBUFS:
	case EOPNOTSUPP: case ENOENT: case E2BIG: case EFAULT:
		return true;
	}
	return false;
}

// Every object goes, so memory stays bounded across a long run.
void clear_all()
{
	for (auto &h : aggr_hist_table)
		if (h.present && rts_aggr_hist_detach(&h) == 0)
			rts_clear_hist_def(&h);
	if (aggr_flft_params.present && rts_aggr_flft_detach(&aggr_flft_params) == 0)
		rts_clear_flft_def(&aggr_flft_params);
	if (aggr_state_initialized) {
		uint32_t at = 0, key = 0;
		while (auto *i = (aggr_inst *)itable32_getnext(aggr_inst_table, nullptr, &at, 15)) {
			rts_aggr_inst_detach(i);
			rts_clear_inst_def(i);
		}
		while (auto *f = (aggr_flt *)itable32_getnext(aggr_flt_table, nullptr, &at, 15)) {
			rts_aggr_flt_detach(f);
			rts_clear_flt_def(f);
		}
		while (auto *c = (aggr_cfg *)itable32_getnext(aggr_cfg_table, nullptr, &at, 15)) {
			rts_aggr_cfg_detach(c);
			rts_clear_cfg_def(c);
		}
		(void)key;
	}
	while (asp_cfg_patroot != nullptr) {
		struct patnode *n = patricia_find_next(asp_cfg_patroot, nullptr);
		if (n == nullptr)
			break;
		struct rts_asp_msg msg{};
		msg.hdr.rtm_op = RTM_DELETE;
		msg.asp_key1 = ((asp_node *)n)->asp_key1;
		msg.asp_key2 = ((asp_node *)n)->asp_key2;
		struct asp_node *out = nullptr;
		if (asp_request(&msg, &out) != 0)
			abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	rts_legacy_fuzz_start();
	fake_user_strict(1);
	if (size < 2 + sizeof(struct rts_legacy_hdr) || size > 2 + 2048)
		return 0;
	unsigned which = data[0] % (sizeof handlers / sizeof handlers[0]);
	rts_legacy_handler h = handlers[which];
	size_t len = size - 2;
	auto *flat = (uint8_t *)libc_malloc(len);
	memcpy(flat, data + 2, len);
	((struct rts_legacy_hdr *)flat)->rtm_msglen = (uint32_t)len;
	void *blob = nullptr;
	if (h == rts_aspmproc && len >= 32) {
		uint32_t blen;
		memcpy(&blen, flat + 24, 4);
		blen %= 70001;
		memcpy(flat + 24, &blen, 4);
		blob = libc_malloc(blen ? blen : 1);
		memset(blob, 0x5a, blen);
		fake_user_map(blob, blen ? blen : 1);
		uint32_t p = (uint32_t)(uintptr_t)blob;
		memcpy(flat + 28, &p, 4);
	}
	struct rts_legacy_chain c;
	rts_legacy_chain_build(&c, flat, len, data[1]);
	libc_free(flat);
	// A reply reuses the request's buffer: give the handler one of its own.
	struct mbuf *reply = rts_getbuf((uint32_t)len, nullptr, M_WAITOK);
	m_copyback(reply, 0, (int)len, (caddr_t)data + 2);
	struct mbuf *given = reply;
	int r = h(&c.m, &reply, &cb);
	if (!known(r) || current_rtcb != nullptr)
		abort();
	if (r != -1 && reply != given)
		abort();
	if (r == -1) {
		auto *rh = mtod(reply, struct rts_legacy_hdr *);
		if (rh->rtm_msglen != (uint32_t)m_length(reply, nullptr))
			abort();
	}
	if (reply != given)
		m_freem(given);
	m_freem(reply);
	if (blob != nullptr)
		fake_user_unmap(blob);
	libc_free(blob);
	rts_legacy_chain_free(&c);
	static unsigned runs;
	if (++runs % 128 == 0)
		clear_all();
	return 0;
}
