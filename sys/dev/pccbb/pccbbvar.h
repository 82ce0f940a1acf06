#pragma once
// The CardBus bridge's per-device record and what its files share.

#include "sys/bus.h"
#include "sys/condvar.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "dev/exca/excavar.h"

struct cbb_intrhand {
	driver_intr_t *intr;
	void *arg;
	struct cbb_softc *sc;
	void *cookie;
	TAILQ_ENTRY(cbb_intrhand) entries;
};

struct cbb_reslist {
	SLIST_ENTRY(cbb_reslist) link;
	struct resource *res;
	int type;
	int rid;
};

#define CBB_KTHREAD_DONE 0x80000000
#define CBB_KTHREAD_RUNNING 0x40000000
#define CBB_16BIT_CARD 0x20000000
#define CBB_CARD_OK 0x08000000

// Chipset families of yc_chipsets.
#define CB_UNKNOWN 0
#define CB_TI113X 1
#define CB_TI12XX 2
#define CB_TI125X 3
#define CB_RF5C47X 4
#define CB_RF5C46X 5
#define CB_CIRRUS 6
#define CB_TOPIC95 7
#define CB_TOPIC97 8
#define CB_O2MICRO 9

struct proc;

struct cbb_softc {
	device_t dev;
	struct exca_softc exca[4];
	struct resource *base_res;
	struct resource *irq_res;
	void *intrhand;
	bus_space_tag_t bst;
	bus_space_handle_t bsh;
	uint8_t secbus;
	uint8_t subbus;
	struct mtx mtx;
	struct cv cv;
	uint32_t flags;
	int chipset;
	SLIST_HEAD(, cbb_reslist) rl;
	TAILQ_HEAD(, cbb_intrhand) intr_handlers;
	device_t cbdev;
	struct proc *event_thread;
	void (*chipinit)(struct cbb_softc *);
};

// A register model may stand in for the socket block (test kernels and
// host tests); null means the bridge's own registers.
struct cbb_socket_io {
	uint32_t (*read)(struct cbb_softc *sc, uint32_t off, int width);
	void (*write)(struct cbb_softc *sc, uint32_t off, int width, uint32_t v);
};

struct yenta_chipinfo {
	uint32_t yc_id;
	const char *yc_name;
	int yc_chiptype;
};

__BEGIN_DECLS
extern const struct cbb_socket_io *cbb_socket_io;
extern const struct yenta_chipinfo yc_chipsets[];
extern u_long cbb_start_mem;
extern u_long cbb_start_16_io;
extern u_long cbb_start_32_io;
extern u_long cbb_debug;
extern uint32_t cbb_next_bus;
extern devclass_t cbb_devclass;
extern struct kobj_class cbb_driver;

uint32_t cbb_get(struct cbb_softc *sc, uint32_t reg);
void cbb_set(struct cbb_softc *sc, uint32_t reg, uint32_t val);
void cbb_setb(struct cbb_softc *sc, uint32_t reg, uint32_t bits);
void cbb_clrb(struct cbb_softc *sc, uint32_t reg, uint32_t bits);
void cbb_exca_setup(struct cbb_softc *sc);

int cbb_detach(device_t dev);
int cbb_shutdown(device_t dev);
int cbb_suspend(device_t dev);
int cbb_resume(device_t dev);
int cbb_read_ivar(device_t dev, device_t child, int which, uintptr_t *result);
int cbb_write_ivar(device_t dev, device_t child, int which, uintptr_t value);
struct resource *cbb_alloc_resource(device_t brdev, device_t child, int type,
				    int *rid, u_long start, u_long end,
				    u_long count, u_int flags);
int cbb_release_resource(device_t brdev, device_t child, int type, int rid,
			 struct resource *r);
int cbb_activate_resource(device_t brdev, device_t child, int type, int rid,
			  struct resource *r);
int cbb_deactivate_resource(device_t brdev, device_t child, int type, int rid,
			    struct resource *r);
void cbb_driver_added(device_t brdev, driver_t *driver);
void cbb_child_detached(device_t brdev, device_t child);
int cbb_setup_intr(device_t dev, device_t child, struct resource *irq,
		   int flags, driver_intr_t *intr, void *arg, void **cookiep);
int cbb_teardown_intr(device_t dev, device_t child, struct resource *irq,
		      void *cookie);
int cbb_child_present(device_t brdev, device_t child);
int cbb_pcic_set_res_flags(device_t brdev, device_t child, int type, int rid,
			   u_long flags);
int cbb_pcic_set_memory_offset(device_t brdev, device_t child, int rid,
			       uint32_t cardaddr, uint32_t *deltap);
int cbb_power_enable_socket(device_t brdev, device_t child);
void cbb_power_disable_socket(device_t brdev, device_t child);
int cbb_maxslots(device_t brdev);
uint32_t cbb_read_config(device_t brdev, u_int b, u_int s, u_int f, u_int reg,
			 int width);
void cbb_write_config(device_t brdev, u_int b, u_int s, u_int f, u_int reg,
		      uint32_t val, int width);

void cbb_event_thread(void *arg);
void cbb_intr(void *arg);
void cbb_func_intr(void *arg);
int cbb_power(device_t brdev, int volts);
int cbb_do_power(device_t brdev);
void cbb_cardbus_reset(device_t brdev);
int cbb_cardbus_auto_open(struct cbb_softc *sc, int type);
void cbb_disable_func_intr(struct cbb_softc *sc);
void cbb_destroy_res(struct cbb_softc *sc);
int cbb_card_present(struct cbb_softc *sc);
int cbb_detect_card_voltage(device_t brdev);
int cbb_detect_sock_voltage(device_t brdev);

// Attachment and chipset set-up.
int cbb_chipset(uint32_t pci_id, const char **namep);
void cbb_chipinit(struct cbb_softc *sc);
void cbb_powerstate_d0(device_t dev);
void cbb_print_config(device_t dev);
int cbb_route_interrupt(device_t pcib, device_t dev, int pin);
int cbb_pci_probe(device_t brdev);
int cbb_pci_attach(device_t brdev);
void cbb_number_buses(struct cbb_softc *sc);
__END_DECLS
