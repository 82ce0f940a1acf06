#pragma once
// The ISA bus as its children see it: the PnP identity instance variables
// and the ISA interface (PnP id matching).

#include "sys/bus.h"

// One entry of a driver's PnP id table; the table ends with id 0.
struct isa_pnp_id {
	uint32_t ip_id;
	const char *ip_desc;
};

// Instance variables of ISA children.
#define ISA_IVAR_PORT_0 0
#define ISA_IVAR_PORT_1 1
#define ISA_IVAR_PORTSIZE_0 2
#define ISA_IVAR_PORTSIZE_1 3
#define ISA_IVAR_MADDR_0 4
#define ISA_IVAR_MADDR_1 5
#define ISA_IVAR_MEMSIZE_0 6
#define ISA_IVAR_MEMSIZE_1 7
#define ISA_IVAR_IRQ_0 8
#define ISA_IVAR_IRQ_1 9
#define ISA_IVAR_DRQ_0 10
#define ISA_IVAR_DRQ_1 11
#define ISA_IVAR_VENDORID 12
#define ISA_IVAR_SERIAL 13
#define ISA_IVAR_LOGICALID 14
#define ISA_IVAR_COMPATID 15
#define ISA_IVAR_CONFIGATTR 16

#define ISA_NPORT 50    // rids per resource type
#define ISACFGATTR_MULTI 0x4
#define ISACFGATTR_HINTS 0x8

// A PnP id in its compressed EISA form: three 5-bit letters and four hex
// digits, stored as the bytes appear on the wire (little-endian word).
constexpr uint32_t isa_pnp_eisaid(const char (&s)[8])
{
	auto hex = [](char c) -> uint32_t {
		return c <= '9' ? (uint32_t)(c - '0') : (uint32_t)(c - 'A' + 10);
	};
	uint32_t v = ((uint32_t)(s[0] - '@') << 26) | ((uint32_t)(s[1] - '@') << 21) |
		     ((uint32_t)(s[2] - '@') << 16) | (hex(s[3]) << 12) |
		     (hex(s[4]) << 8) | (hex(s[5]) << 4) | hex(s[6]);
	return __builtin_bswap32(v);
}
static_assert(isa_pnp_eisaid("ORM0000") == 0x00004d3e);

// One alternative configuration of a PnP device: where each block may
// go (start and end bound the placement, stepping by the alignment) and
// which lines or channels may serve, one bit each.
#define ISA_NMEM 50
#define ISA_NPORT_RANGES 50
#define ISA_NIRQ 50
#define ISA_NDRQ 50

struct isa_range {
	uint32_t ir_start;
	uint32_t ir_end;
	uint32_t ir_size;
	uint32_t ir_align;
};
static_assert(sizeof(struct isa_range) == 16);

struct isa_config {
	struct isa_range ic_mem[ISA_NMEM];
	struct isa_range ic_port[ISA_NPORT_RANGES];
	uint32_t ic_irqmask[ISA_NIRQ];
	uint32_t ic_drqmask[ISA_NDRQ];
	int ic_nmem;
	int ic_nport;
	int ic_nirq;
	int ic_ndrq;
};
static_assert(sizeof(struct isa_config) == 50 * 16 * 2 + 50 * 4 * 2 + 16);

// Called with the chosen configuration and 1 to enable, or 0 to disable.
typedef void isa_config_cb(void *arg, struct isa_config *config, int enable);

#define ISA_IF_METHODS(M)                                                      \
	M(int, ISA_PNP_PROBE, isa_pnp_probe,                                   \
	  (device_t dev, device_t child, struct isa_pnp_id *ids),              \
	  (dev, child, ids), kobj_error_method)                                \
	M(int, ISA_ADD_CONFIG, isa_add_config,                                 \
	  (device_t dev, device_t child, int priority,                         \
	   struct isa_config *config),                                         \
	  (dev, child, priority, config), kobj_error_method)                   \
	M(void, ISA_SET_CONFIG_CALLBACK, isa_set_config_callback,              \
	  (device_t dev, device_t child, isa_config_cb *fn, void *arg),        \
	  (dev, child, fn, arg), kobj_error_method)

ISA_IF_METHODS(KOBJ_IF_DECL_ONE)

__BEGIN_DECLS
extern device_t isa_bus_device;
extern int isa_running;
void isa_probe_children(device_t dev);
void isa_init(device_t dev);
int isa_assign_resources(device_t child);
int isab_attach(device_t dev);
__END_DECLS

static inline uint32_t isa_get_ivar(device_t dev, int which)
{
	uintptr_t v = 0;
	BUS_READ_IVAR(device_get_parent(dev), dev, which, &v);
	return (uint32_t)v;
}

static inline uint32_t isa_get_logicalid(device_t dev)
{
	return isa_get_ivar(dev, ISA_IVAR_LOGICALID);
}

static inline void isa_set_ivar(device_t dev, int which, uint32_t v)
{
	BUS_WRITE_IVAR(device_get_parent(dev), dev, which, v);
}
