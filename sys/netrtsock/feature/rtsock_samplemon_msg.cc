// Sampling (type 40) and monitoring (types 43, 44) messages: the module
// that keeps the objects is outside this kernel, so requests are checked
// and refused, reports reach the module's listeners, and the routing
// socket's reporters build nothing. The monitoring-state sizes are here
// for the module.

#include "netrtsock/feature/rtsock_modfam.h"

#include "idl/idl_gen.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

// sm_kind is read from decoded requests at this offset, and the size is also the length sent in
// type-40 messages.
static_assert(sizeof(sample_msg) == 216, "sample_msg record");
static_assert(offsetof(sample_msg, sm_kind) == 50);

namespace {

// Entry i is the byte length of the section that bit i of ms_flags turns on.
const uint8_t mon_section_len[5] = {24, 40, 48, 48, 24};

// Enters and leaves a request without doing work between, then gives back the error the caller
// chose.
int check_then_refuse(routecb_t *rtcb, const struct rts_legacy_hdr *h, int error)
{
	struct rts_feature_req q;
	rts_feature_req_install(&q, rtcb, h->rtm_type, h->rtm_op);
	rts_feature_req_leave(&q);
	return error;
}

// The header must cover the fixed part for every version. The version only decides the errno: a
// message shorter than fixed gives EMSGSIZE when newer than newer_than, and otherwise EINVAL from
// the header test.
int fixed_check(const struct rts_legacy_hdr *h, uint8_t newer_than, uint32_t fixed)
{
	if (h->rtm_version > newer_than && h->rtm_msglen < fixed)
		return EMSGSIZE;
	if (h->rtm_msglen < h->rtm_hdrlen)
		return EMSGSIZE;
	if (h->rtm_hdrlen < fixed)
		return EINVAL;
	return 0;
}

// x is passed on as the event and y as the object pointer. Each callback's result is dropped and 0
// returned in its place.
void report_all(const struct rts_feature_array &a, uintptr_t x, uintptr_t y)
{
	rts_feature_report(&a, (int)x, [&](const struct rts_feature_pair &lp) {
		((rts_reporter_fn)lp.callback)(lp.arg, (int)x, (void *)y, 0, 0, 0);
		return 0;
	});
}

} // namespace

extern "C" {

extern uint32_t rts_samp_listeners, rts_mon_listeners, rts_mon_state_listeners;
extern struct rts_feature_pair rts_sample_reporters[], rts_monitor_reporters[],
    rts_mon_state_reporters[];

int rts_samplemproc(void *body, struct mbuf **, routecb_t *rtcb)
{
	auto *m = (const sample_msg *)body;
	int op = m->sm_hdr.rtm_op;
	struct rts_feature_req q;
	rts_feature_req_install(&q, rtcb, RTS_SAMPLE_MSG_TYPE, op);
	int k = m->sm_kind, error = EOPNOTSUPP;
	// Get-next is not held to a kind. Any other op must name kind 1, 2, 5 or 7, or the answer is
	// EINVAL instead of EOPNOTSUPP.
	if (op != RTM_GET + 1 && k != 1 && k != 2 && k != 5 && k != 7)
		error = EINVAL;
	rts_feature_req_leave(&q);
	return error;
}

int rts_monitormproc(struct mbuf *m, struct mbuf **, routecb_t *rtcb)
{
	const auto *h = mtod(m, const struct rts_legacy_hdr *);
	// Versions above 100 fall under the message length test here, against 98 for the monitoring
	// state.
	if (int e = fixed_check(h, 100, RTS_MONITOR_FIXED))
		return e;
	return check_then_refuse(rtcb, h, EOPNOTSUPP);
}

int rts_mon_statemproc(struct mbuf *m, struct mbuf **, routecb_t *rtcb)
{
	const auto *b = mtod(m, const uint8_t *);
	const auto *h = (const struct rts_legacy_hdr *)b;
	if (int e = fixed_check(h, 98, RTS_MON_STATE_FIXED))
		return e;
	// Read only after fixed_check() has passed, and through memcpy because b is a plain byte
	// pointer.
	uint32_t w32;
	memcpy(&w32, b + 32, 4);
	// Bytes 39 and 40 are where mon_state_set_len() puts the lengths of the first two sections. A
	// request must leave both at 0 and have a nonzero word at 32.
	if (b[39] != 0 || b[40] != 0 || w32 == 0)
		return EINVAL;
	return check_then_refuse(rtcb, h, EOPNOTSUPP);
}

// Adds one section length for each of the low five flag bits. Flags 0x5 give 24 + 48 = 72 bytes on
// top of the fixed part; higher bits are ignored.
uint32_t mon_state_msg_len(const struct rts_mon_state *st)
{
	uint32_t n = RTS_MON_STATE_FIXED;
	for (int i = 0; i < 5; i++)
		if (st->ms_flags & (1u << i))
			n += mon_section_len[i];
	return n;
}

void mon_state_set_len(struct mbuf *m, const struct rts_mon_state *st)
{
	auto *b = mtod(m, uint8_t *);
	uint32_t total = RTS_MON_STATE_FIXED;
	memcpy(b + 8, &total, 4);
	// Byte 39 + i describes section i, and 0 marks it absent. With flags 0x5, bytes 39 to 43
	// become 24, 0, 48, 0, 0. Absent sections are written too, so old values do not survive.
	for (int i = 0; i < 5; i++)
		b[39 + i] = (st->ms_flags & (1u << i)) ? mon_section_len[i] : 0;
}

uint32_t rts_sample_mlen(void)
{
	return sizeof(sample_msg);
}

// a is the event number and b the address of the object, both passed as plain integers; the two
// monitoring reports below take them the same way.
void rts_samp_report(uintptr_t a, uintptr_t b)
{
	static const struct rts_feature_array arr = {"rts_samp_listeners", &rts_samp_listeners,
						     rts_sample_reporters, RTS_FEV_ALL, 0};
	report_all(arr, a, b);
}

void rts_mon_report(uintptr_t a, uintptr_t b)
{
	static const struct rts_feature_array arr = {"rts_mon_listeners", &rts_mon_listeners,
						     rts_monitor_reporters, RTS_FEV_ALL, 0};
	report_all(arr, a, b);
}

void rts_mon_state_report(uintptr_t a, uintptr_t b)
{
	static const struct rts_feature_array arr = {"rts_mon_state_listeners",
						     &rts_mon_state_listeners,
						     rts_mon_state_reporters, RTS_FEV_ALL, 0};
	report_all(arr, a, b);
}

// What clients learn of these objects comes through replication: the
// listeners are looked at, nothing is built.
int rts_samp_reporter(void *arg, int, void *, uintptr_t, uintptr_t, uintptr_t)
{
	(void)rts_feature_would_receive((struct rts_ring *)arg, RTS_SAMPLE_MSG_TYPE);
	// 0 tells the reporting loop that nothing failed, whatever the ring would receive.
	return 0;
}

int rts_mon_reporter(void *arg, int, void *, uintptr_t, uintptr_t, uintptr_t)
{
	(void)rts_feature_would_receive((struct rts_ring *)arg, RTS_MONITOR_MSG_TYPE);
	return 0;
}

int rts_mon_state_reporter(void *, int, void *, uintptr_t, uintptr_t, uintptr_t)
{
	// Does not look at its ring at all, unlike the two reporters above.
	return 0;
}

} // extern "C"
