#pragma once
// The PC Card bus of one 16-bit socket: the card, its functions and their
// configuration entries as the CIS describes them, the bus record, the
// child's instance record, and what function drivers and tests share.

#include "sys/bus.h"
#include "sys/queue.h"
#include "i386/include/bus.h"
#include "dev/pccard/card_if.h"

// Configuration-entry flags.
#define PCCARD_CFE_MWAIT_REQUIRED 0x0001
#define PCCARD_CFE_RDYBSY_ACTIVE 0x0002
#define PCCARD_CFE_WP_ACTIVE 0x0004
#define PCCARD_CFE_BVD_ACTIVE 0x0008
#define PCCARD_CFE_IO8 0x0010
#define PCCARD_CFE_IO16 0x0020
#define PCCARD_CFE_IRQSHARE 0x0040
#define PCCARD_CFE_IRQPULSE 0x0080
#define PCCARD_CFE_IRQLEVEL 0x0100
#define PCCARD_CFE_POWERDOWN 0x0200
#define PCCARD_CFE_READONLY 0x0400
#define PCCARD_CFE_AUDIO 0x0800

#define PCCARD_IFTYPE_MEMORY 0
#define PCCARD_IFTYPE_IO 1

// Function types.
#define PCCARD_FUNCTION_UNSPEC (-1)
#define PCCARD_FUNCTION_MULTIFUNCTION 0
#define PCCARD_FUNCTION_MEMORY 1
#define PCCARD_FUNCTION_SERIAL 2
#define PCCARD_FUNCTION_PARALLEL 3
#define PCCARD_FUNCTION_DISK 4
#define PCCARD_FUNCTION_VIDEO 5
#define PCCARD_FUNCTION_NETWORK 6
#define PCCARD_FUNCTION_AIMS 7
#define PCCARD_FUNCTION_SCSI 8
#define PCCARD_FUNCTION_SECURITY 9
#define PCCARD_FUNCTION_INSTRUMENT 10

// Configuration registers, offsets from the CCR base.
#define PCCARD_CCR_OPTION 0x00
#define PCCARD_CCR_OPTION_CFINDEX 0x3f
#define PCCARD_CCR_OPTION_LEVIREQ 0x40
#define PCCARD_CCR_OPTION_FUNC_ENABLE 0x01
#define PCCARD_CCR_OPTION_ADDR_DECODE 0x02
#define PCCARD_CCR_OPTION_IREQ_ENABLE 0x04
#define PCCARD_CCR_STATUS 0x02
#define PCCARD_CCR_STATUS_IOIS8 0x20
#define PCCARD_CCR_STATUS_AUDIO 0x08
#define PCCARD_CCR_STATUS_INTR 0x02
#define PCCARD_CCR_PIN 0x04
#define PCCARD_CCR_SOCKETCOPY 0x06
#define PCCARD_CCR_IOBASE0 0x0a
#define PCCARD_CCR_IOBASE1 0x0c
#define PCCARD_CCR_IOBASE2 0x0e
#define PCCARD_CCR_IOBASE3 0x10
#define PCCARD_CCR_IOSIZE 0x12
#define PCCARD_CCR_SIZE 0x14

// Tuple codes.
#define CISTPL_NULL 0x00
#define CISTPL_DEVICE 0x01
#define CISTPL_LONGLINK_MFC 0x06
#define CISTPL_CHECKSUM 0x10
#define CISTPL_LONGLINK_A 0x11
#define CISTPL_LONGLINK_C 0x12
#define CISTPL_LINKTARGET 0x13
#define CISTPL_NO_LINK 0x14
#define CISTPL_VERS_1 0x15
#define CISTPL_DEVICE_A 0x17
#define CISTPL_CONFIG 0x1a
#define CISTPL_CFTABLE_ENTRY 0x1b
#define CISTPL_MANFID 0x20
#define CISTPL_FUNCID 0x21
#define CISTPL_FUNCE 0x22
#define CISTPL_END 0xff

// The window through which the CIS is read.
#define PCCARD_CIS_SIZE 4096
#define PCCARD_CARD_VENDOR_INVALID (-1)
#define PCCARD_PRODUCT_INVALID (-1)

// Window kinds asked of the bridge (set-res-flags).
#define PCCARD_A_MEM_COM 0
#define PCCARD_A_MEM_ATTR 1

// Device methods of a function driver that answers through its card
// methods: match at probe, the card's probe and attach at attach.
static inline int pccard_compat_probe(device_t dev)
{
	return CARD_COMPAT_DO_PROBE(device_get_parent(dev), dev);
}

static inline int pccard_compat_attach(device_t dev)
{
	return CARD_COMPAT_DO_ATTACH(device_get_parent(dev), dev);
}

// Instance variables of a function's child.
enum {
	PCCARD_IVAR_ETHADDR,
	PCCARD_IVAR_VENDOR,
	PCCARD_IVAR_PRODUCT,
	PCCARD_IVAR_PRODEXT,
	PCCARD_IVAR_FUNCTION_NUMBER,
	PCCARD_IVAR_VENDOR_STR,
	PCCARD_IVAR_PRODUCT_STR,
	PCCARD_IVAR_CIS3_STR,
	PCCARD_IVAR_CIS4_STR,
	PCCARD_IVAR_FUNCTION,
};

struct pccard_ce_iospace {
	u_long length;
	u_long start;   // 0: anywhere
};

struct pccard_ce_memspace {
	u_long length;
	u_long cardaddr;
	u_long hostaddr;   // 0: anywhere
};

struct pccard_config_entry {
	int number;
	uint32_t flags;
	int iftype;
	int num_iospace;
	u_long iomask;   // address lines decoded
	struct pccard_ce_iospace iospace[4];
	uint16_t irqmask;
	int num_memspace;
	struct pccard_ce_memspace memspace[2];
	int maxtwins;
	STAILQ_ENTRY(pccard_config_entry) cfe_list;
};

struct pccard_funce_disk {
	int pfd_interface;
};

struct pccard_funce_lan {
	int pfl_nidlen;
	uint8_t pfl_nid[8];
};

struct pccard_softc;

struct pccard_function {
	int number;
	int function;
	int last_config_index;
	uint32_t ccr_base;
	uint32_t ccr_mask;
	struct resource *ccr_res;
	int ccr_rid;
	STAILQ_HEAD(, pccard_config_entry) cfe_head;
	STAILQ_ENTRY(pccard_function) pf_list;
	struct pccard_softc *sc;
	struct pccard_config_entry *cfe;
	struct {
		bus_space_tag_t memt;
		bus_space_handle_t memh;
		bus_addr_t addr;
		bus_size_t size;
		bus_size_t realsize;
		bus_addr_t offset;
		int kind;
	} pf_pcmh;
	device_t dev;
	int pf_ccr_offset;
	int pf_ccr_window;
	bus_addr_t pf_mfc_iobase;
	bus_addr_t pf_mfc_iomax;
	int pf_flags;
	driver_intr_t *intr_handler;
	void *intr_handler_arg;
	void *intr_handler_cookie;
	union {
		struct pccard_funce_disk pfv_disk;
		struct pccard_funce_lan pfv_lan;
	} pf_funce;
};
#define PFF_ENABLED 0x0001

struct pccard_card {
	int cis1_major;
	int cis1_minor;
	char cis1_info_buf[256];
	char *cis1_info[4];
	int32_t manufacturer;
	int32_t product;
	uint16_t prodext;
	uint16_t error;
	STAILQ_HEAD(, pccard_function) pf_head;
};

// What a CIS walk's callback is given. Byte k of the CIS is at window
// offset k * mult; data byte i of the tuple at (ptr + 2 + i) * mult.
struct pccard_tuple {
	int code;
	int length;
	u_long mult;
	u_long ptr;
	bus_space_tag_t memt;
	bus_space_handle_t memh;
};

// The raw CIS collected for the device node.
#define PCCARD_CIS_BUF 2040
struct cis_buffer {
	uint32_t len;
	uint8_t buffer[PCCARD_CIS_BUF];
};
static_assert(sizeof(struct cis_buffer) == 2044);

struct cdev;
struct pccard_softc {
	device_t dev;
	struct pccard_card card;
	int sc_enabled_count;
	struct cdev *cisdev;
	int cis_open;
	struct cis_buffer *cis;
};

struct pccard_ivar {
	struct resource_list resources;
	struct pccard_function *pf;
};

// Product tables of function drivers.
struct pccard_product {
	const char *pp_name;
	int32_t pp_vendor;
	int32_t pp_product;
	const char *pp_cis[4];
};

// Card memory goes through bus space unless a register model stands in
// (test kernels, host tests).
struct pccard_mem_io {
	uint8_t (*read)(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o);
	void (*write)(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o,
		      uint8_t v);
};

__BEGIN_DECLS
extern const struct pccard_mem_io *pccard_mem_io;
extern int pccard_debug;
extern int pccard_cis_debug;
extern devclass_t pccard_devclass;
extern struct kobj_class pccard_driver;

struct pccard_cis_quirk {
	int32_t manufacturer;
	int32_t product;
	const char *cis1_info[4];
	const struct pccard_function *pf;
	const struct pccard_config_entry *cfe;
};
extern const struct pccard_cis_quirk pccard_cis_quirks[];
extern const int n_pccard_cis_quirks;

// The bus (pccard.cc).
int pccard_attach_card(device_t dev);
int pccard_detach_card(device_t dev);
void pccard_function_init(struct pccard_function *pf);
int pccard_function_enable(struct pccard_function *pf);
void pccard_function_disable(struct pccard_function *pf);
void pccard_function_free(struct pccard_function *pf);
void pccard_mfc_adjust_iobase(struct pccard_function *pf, bus_addr_t addr,
			      bus_addr_t offset, bus_size_t size);
uint8_t pccard_ccr_read(struct pccard_function *pf, int ccr);
void pccard_ccr_write(struct pccard_function *pf, int ccr, uint8_t val);
void pccard_intr(void *arg);
int pccard_set_default_descr(device_t dev);
void pccard_safe_quote(char *dst, const char *src, size_t len);
const struct pccard_product *
pccard_do_product_lookup(device_t bus, device_t dev,
			 const struct pccard_product *tab, size_t ent_size,
			 pccard_product_match_fn *matchfn);
int pccard_read_ivar(device_t bus, device_t child, int which,
		     uintptr_t *result);
void pccard_free_functions(struct pccard_card *card);

// The CIS (pccard_cis.cc, pccard_cis_quirks.cc).
int pccard_scan_cis(device_t bus, device_t dev, pccard_scan_t fn, void *arg);
void pccard_read_cis(struct pccard_softc *sc);
int pccard_parse_cis_tuple(const struct pccard_tuple *tuple, void *arg);
void decode_funce(const struct pccard_tuple *tuple,
		  struct pccard_function *pf);
void pccard_print_cis(device_t dev);
void pccard_check_cis_quirks(device_t dev);
int pccard_tuple_read_1(const struct pccard_tuple *tuple, int idx);
uint32_t pccard_tuple_read_n(const struct pccard_tuple *tuple, int n,
			     int idx);

// The CIS node (pccard_device.cc).
int pccard_device_create(struct pccard_softc *sc);
int pccard_device_destroy(struct pccard_softc *sc);
int pccard_build_cis(const struct pccard_tuple *tuple, void *argp);
__END_DECLS

static inline uint8_t pccard_mem_read_1(bus_space_tag_t t, bus_space_handle_t h,
					bus_size_t o)
{
	if (pccard_mem_io != nullptr)
		return pccard_mem_io->read(t, h, o);
	return bus_space_read_1(t, h, o);
}

static inline void pccard_mem_write_1(bus_space_tag_t t, bus_space_handle_t h,
				      bus_size_t o, uint8_t v)
{
	if (pccard_mem_io != nullptr)
		pccard_mem_io->write(t, h, o, v);
	else
		bus_space_write_1(t, h, o, v);
}

#define PCCARD_SOFTC(d) ((struct pccard_softc *)device_get_softc(d))
#define PCCARD_IVAR(d) ((struct pccard_ivar *)device_get_ivars(d))
