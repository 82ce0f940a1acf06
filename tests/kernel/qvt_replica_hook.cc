// Test kernels only: "ktest.replica=1" starts the kernel as a replica
// routing engine through the inputs the daemons give a real one, the
// backup role with graceful switchover on, before the interfaces exist.

#include "sys/kernel.h"
#include "sys/systm.h"
#include "dev/qvthost/qvt_product.h"

static void ktest_replica_start(const void *)
{
	int on = 0;
	if (!getenv_int("ktest.replica", &on) || !on)
		return;
	qvt_failover_state = 1;
	tnp_set_master_re(0);
}
SYSINIT(ktest_replica_start, SI_SUB_KLD, SI_ORDER_ANY, ktest_replica_start, nullptr);
