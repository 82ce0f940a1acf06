// IPv4 identifiers of locally originated packets: a sequential counter, or
// random identifiers none of which comes back within the last array_size.

#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"

MALLOC_DEFINE(M_IPID, "ipid", "randomized ip id state");

namespace {

constexpr int ID_PERIOD_MIN = 512;
constexpr int ID_PERIOD_MAX = 32768;
constexpr size_t ID_BITS_BYTES = 65536 / 8;

uint16_t *id_array;
uint8_t *id_bits;
int array_ptr;
int array_size = 8192;
uint32_t random_id_collisions;
uint32_t random_id_total;
struct mtx ip_id_mtx;

bool bit_test(uint16_t id)
{
	return (id_bits[id >> 3] >> (id & 7)) & 1;
}
void bit_set(uint16_t id, bool on)
{
	if (on)
		id_bits[id >> 3] |= (uint8_t)(1u << (id & 7));
	else
		id_bits[id >> 3] &= (uint8_t)~(1u << (id & 7));
}
void id_lock()
{
	if (!mtx_initialized(&ip_id_mtx))
		mtx_init(&ip_id_mtx, "ip_id_mtx", nullptr, MTX_DEF);
	mtx_lock(&ip_id_mtx);
}

void initid_locked()
{
	free(id_array, M_IPID);
	free(id_bits, M_IPID);
	id_array = nullptr;
	id_bits = nullptr;
	random_id_collisions = 0;
	random_id_total = 0;
	array_ptr = 0;
	id_array = (uint16_t *)malloc(array_size * sizeof(uint16_t), M_IPID, M_NOWAIT | M_ZERO);
	id_bits = (uint8_t *)malloc(ID_BITS_BYTES, M_IPID, M_NOWAIT | M_ZERO);
	if (id_array == nullptr || id_bits == nullptr) {
		free(id_array, M_IPID);
		free(id_bits, M_IPID);
		id_array = nullptr;
		id_bits = nullptr;
	}
}

} // namespace

extern "C" {

uint16_t ip_id;
int ip_do_randomid;

void ip_initid(void)
{
	id_lock();
	initid_locked();
	mtx_unlock(&ip_id_mtx);
}

uint16_t ip_randomid(void)
{
	id_lock();
	if (id_array == nullptr)
		initid_locked();
	if (id_array == nullptr) {
		mtx_unlock(&ip_id_mtx);
		return 1;
	}
	uint16_t id;
	for (;;) {
		arc4rand(&id, sizeof id, 0);
		if (id != 0 && !bit_test(id))
			break;
		random_id_collisions++;
	}
	bit_set(id_array[array_ptr], false);
	bit_set(id, true);
	id_array[array_ptr] = id;
	if (++array_ptr == array_size)
		array_ptr = 0;
	random_id_total++;
	mtx_unlock(&ip_id_mtx);
	return id;
}

int sysctl_ip_id_change(SYSCTL_HANDLER_ARGS)
{
	int val = array_size;
	int error = sysctl_handle_int(oidp, &val, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (val < ID_PERIOD_MIN || val > ID_PERIOD_MAX)
		return EINVAL;
	id_lock();
	array_size = val;
	initid_locked();
	mtx_unlock(&ip_id_mtx);
	return 0;
}

} // extern "C"

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, random_id, CTLFLAG_RW, &ip_do_randomid, 0,
	   "Assign random ip_id values");
SYSCTL_PROC(_net_inet_ip, OID_AUTO, random_id_period, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_ip_id_change, "IU", "IP ID Array size");
SYSCTL_UINT(_net_inet_ip, OID_AUTO, random_id_collisions, CTLFLAG_RD, &random_id_collisions,
	    0, "Count of IP ID collisions");
SYSCTL_UINT(_net_inet_ip, OID_AUTO, random_id_total, CTLFLAG_RD, &random_id_total, 0,
	    "Count of IP IDs created");
