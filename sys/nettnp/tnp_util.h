#pragma once
// Small helpers shared by the TNP files: byte order, the capability
// words, product-type sets, and the pieces of the virtual chassis and the
// cluster that arrive later (weak until then).

#include "nettnp/tnp.h"

#include "dev/qvthost/qvthost.h"
#include "sys/libkern.h"

struct mbuf;

__BEGIN_DECLS
extern uint8_t sctl_sd_psd_id;
// The virtual chassis's interfaces: selector 1 the global one, 0 the
// virtual one; 0 when named.
int qvt_vc_get_virtual_interface_info(int selector, char *name, uint32_t *unit)
    __attribute__((weak));
int nmchassis_is_cluster(void) __attribute__((weak));
uint32_t nmchassis_make_local_tnp_addr(int node) __attribute__((weak));
int iri_ipaddr_from_tnp(uint32_t tnp, int family, void *out) __attribute__((weak));
struct mbuf *tnp_prepend(struct mbuf *m, int hl);
void tnp_ifl_count_output(ifl_t *ifl, int len);
int tnp_vlan_tag(ifl_t *ifl, struct mbuf **mp);
__END_DECLS

static inline uint16_t tnp_get16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
static inline uint32_t tnp_get32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static inline void tnp_put16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}
static inline void tnp_put32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}
static inline uint32_t tnp_htonl(uint32_t v)
{
	uint32_t r;
	tnp_put32((uint8_t *)&r, v);
	return r;
}

static inline uint16_t tnp_htons(uint16_t v)
{
	uint16_t r;
	tnp_put16((uint8_t *)&r, v);
	return r;
}
static inline uint16_t tnp_ntohs(uint16_t v) { return tnp_htons(v); }

static inline int32_t tnp_cap(int w)
{
	return qvt_cap_p != nullptr ? qvt_cap_p[w] : qvt_kernel_caps[w];
}
static inline bool tnp_is_vc(void) { return tnp_cap(QVT_CAP_MC_VC) != 0; }
static inline bool tnp_psd_valid(void) { return sctl_sd_psd_id >= 1 && sctl_sd_psd_id <= 30; }
static inline bool tnp_is_cluster(void)
{
	return nmchassis_is_cluster != nullptr && nmchassis_is_cluster() != 0;
}
static inline int tnp_vc_ifname(int sel, char *name, uint32_t *unit)
{
	name[0] = 0;
	if (qvt_vc_get_virtual_interface_info == nullptr)
		return -1;
	return qvt_vc_get_virtual_interface_info(sel, name, unit);
}
static inline bool tnp_in_ranges(uint32_t v, const uint8_t (*r)[2], size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (v >= r[i][0] && v <= r[i][1])
			return true;
	return false;
}
static inline struct wek_props_t *tnp_props(void)
{
	static struct wek_props_t none;
	struct wek_props_t *p = wek_props_now();
	return p != nullptr ? p : &none;
}
