// Routing-socket permissions: which operations a client may make at each
// scope, and its read mode.

#include "dev/qvthost/qvthost.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/systm.h"

extern "C" {

const uint8_t rts_slave_perms[10] = {5, 15, 15, 15, 5, 5, 15, 15, 15, 15};
const uint8_t rts_master_perms[10] = {17, 63, 63, 63, 17, 17, 63, 63, 63, 63};
const uint8_t rts_local_slave_perms[10] = {20, 60, 60, 60, 20, 20, 60, 60, 60, 60};
int rts_rtcb_filter_fail_log;

static uint32_t cap(int word)
{
	return qvt_cap_p != nullptr ? qvt_cap_p[word] : 0;
}
static bool covers(uint8_t granted, uint8_t required)
{
	return (required & granted) == required;
}

int rts_rtcb_op_ok(routecb_t *rtcb, uint8_t scope, uint8_t op)
{
	static const char fn[] = "rts_rtcb_op_ok";
	if (rtcb == nullptr)
		return 1;
	KASSERT(op < 10, ("op < RTM_N_OPS"));
	if (scope == 1)
		return 1;
	if (scope == 2) {
		if (cap(30) == 0) {
			kern_log(LOG_INFO, "%s scope CHASSIS_LOCAL is not allowed in non-VC mode\n", fn);
			return 0;
		}
		if (cap(10) == 0)
			return 1;
	}
	if ((cap(21) != 0 || cap(22) != 0) && cap(9) == 0) {
		if ((rtcb->rtcb_slave_perms & 0x40) && (rtcb->rtcb_perm_fail & 0x1) &&
		    !covers(rtcb->rtcb_slave_perms, rts_slave_perms[op]))
			return 0;
		if (covers(rtcb->rtcb_master_perms, rts_master_perms[op]))
			return 1;
		kern_log(LOG_INFO, "%s : master perms(0x%x) not sufficient..\n", fn,
			 rtcb->rtcb_master_perms);
		return 0;
	}
	if (scope == 2) {
		if (covers(rtcb->rtcb_local_perms, rts_local_slave_perms[op]))
			return 1;
		kern_log(LOG_DEBUG,
			 "%s:VC chassis local rtcb perms(0x%x) kern perms(0x%x)not sufficient for op %d.\n",
			 fn, rtcb->rtcb_local_perms, rts_local_slave_perms[op], op);
		rtcb->rtcb_perm_fail |= 0x2;
		return 0;
	}
	if (covers(rtcb->rtcb_slave_perms, rts_slave_perms[op]))
		return 1;
	rtcb->rtcb_perm_fail |= 0x1;
	if (rts_rtcb_filter_fail_log)
		kern_log(LOG_ERR,
			 "%s:Filter fail for tcb=0x%p, private=%d, op=%d, slave_perms=0x%x, required=0x%x\n",
			 "rts_rtcb_filter_fail", (void *)rtcb, scope == 1 ? 1 : 0, op,
			 rtcb->rtcb_slave_perms, rts_slave_perms[op]);
	return 0;
}

int rts_rtcb_read_mode(const routecb_t *rtcb)
{
	return rtcb != nullptr && cap(QVT_CAP_IS_REP0) != 0 && !(rtcb->rtcb_slave_perms & 0x1);
}

} // extern "C"
