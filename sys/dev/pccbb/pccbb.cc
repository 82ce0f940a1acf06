// The CardBus bridge after attachment: the event thread that watches the
// socket, insertion and removal, socket power, the bridge interrupt and
// its children's handlers behind it, resources handed to the two child
// buses with the CardBus windows placed over them, and configuration
// cycles forwarded for the CardBus side.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "i386/include/clock.h"
#include "dev/exca/excavar.h"
#include "dev/pccard/card_if.h"
#include "dev/pccard/power_if.h"
#include "dev/pccbb/pccbbreg.h"
#include "dev/pccbb/pccbbvar.h"
#include "dev/pci/pcivar.h"

extern "C" {
// While null, socket registers go through bus space. Once set, cbb_get and cbb_set go through it.
// cbb_exca_setup tests it a single time when it installs the ExCA accessors, so it has to be set
// before that call.
const struct cbb_socket_io *cbb_socket_io;
// The three start values are floors: cbb_alloc_common raises a lower request to them. It reads
// them at each allocation, so a change through sysctl affects later requests and leaves resources
// already handed out where they are.
u_long cbb_start_mem = 0xf8000000;
u_long cbb_start_16_io = 0x100;
u_long cbb_start_32_io = 0x1000;
u_long cbb_debug;
int cbb_intr_mask = 57016;  // a boot setting nothing here reads
}

SYSCTL_NODE(_hw, OID_AUTO, cbb, CTLFLAG_RD, 0, "CBB parameters");
// Each floor is wired twice: the tunable takes a value from the boot environment, the sysctl
// beside it lets the same variable be changed at run time.
TUNABLE_ULONG("hw.cbb.start_memory", &cbb_start_mem);
SYSCTL_ULONG(_hw_cbb, OID_AUTO, start_memory, CTLFLAG_RW, &cbb_start_mem, 0,
	     "Starting address for memory allocations");
TUNABLE_ULONG("hw.cbb.start_16_io", &cbb_start_16_io);
SYSCTL_ULONG(_hw_cbb, OID_AUTO, start_16_io, CTLFLAG_RW, &cbb_start_16_io, 0,
	     "Starting ioport for 16-bit cards");
TUNABLE_ULONG("hw.cbb.start_32_io", &cbb_start_32_io);
SYSCTL_ULONG(_hw_cbb, OID_AUTO, start_32_io, CTLFLAG_RW, &cbb_start_32_io, 0,
	     "Starting ioport for 32-bit cards");
TUNABLE_ULONG("hw.cbb.debug", &cbb_debug);
TUNABLE_INT("hw.cbb.intr_mask", &cbb_intr_mask);
SYSCTL_ULONG(_hw_cbb, OID_AUTO, debug, CTLFLAG_RW, &cbb_debug, 0,
	     "Verbose cardbus bridge debugging");

// The argument carries its own parentheses, as in DEVPRINTF((dev, "x")), because the whole list is
// pasted behind the function name. The do/while lets the macro stand as one statement in an
// unbraced if.
#define DEVPRINTF(args)                                                        \
	do {                                                                   \
		if (cbb_debug)                                                 \
			device_printf args;                                    \
	} while (0)
#define DPRINTF(args)                                                          \
	do {                                                                   \
		if (cbb_debug)                                                 \
			printf args;                                           \
	} while (0)

// Counts passes of the event thread, not time.
#define CBB_NOT_A_CARD_RETRIES 20
// Each poll waits 20 ms, so 20 polls give the supply up to 400 ms to report.
#define CBB_POWER_POLLS 20

// Socket registers and the ExCA set of slot 0.

extern "C" uint32_t cbb_get(struct cbb_softc *sc, uint32_t reg)
{
	if (cbb_socket_io != nullptr)
		return cbb_socket_io->read(sc, reg, 4);
	return bus_space_read_4(sc->bst, sc->bsh, reg);
}

extern "C" void cbb_set(struct cbb_softc *sc, uint32_t reg, uint32_t val)
{
	if (cbb_socket_io != nullptr)
		cbb_socket_io->write(sc, reg, 4, val);
	else
		bus_space_write_4(sc->bst, sc->bsh, reg, val);
}

// A read followed by a write, not one atomic step, so contexts that change the same register need
// a common lock. It is unfit for the Socket Event register, where writing back a bit that reads as
// one clears it; that register is written with cbb_set.
extern "C" void cbb_setb(struct cbb_softc *sc, uint32_t reg, uint32_t bits)
{
	cbb_set(sc, reg, cbb_get(sc, reg) | bits);
}

extern "C" void cbb_clrb(struct cbb_softc *sc, uint32_t reg, uint32_t bits)
{
	cbb_set(sc, reg, cbb_get(sc, reg) & ~bits);
}

// Slot 0 is the first member of the record, so its register model is the
// bridge's.
static struct cbb_softc *exca_to_cbb(struct exca_softc *e)
{
	// offsetof names the start of the exca array, so the result is right only for a pointer to
	// element 0. A pointer to a later element would give an address past the start of the softc.
	return (struct cbb_softc *)((char *)e - offsetof(struct cbb_softc, exca));
}

static uint8_t cbb_model_getb(struct exca_softc *e, int reg)
{
	// ExCA registers share the hook with the socket registers. They are told apart by the
	// CBB_EXCA_OFFSET added to the register number and by the access width of 1 instead of 4.
	return (uint8_t)cbb_socket_io->read(exca_to_cbb(e),
					    CBB_EXCA_OFFSET + (uint32_t)reg, 1);
}

static void cbb_model_putb(struct exca_softc *e, int reg, uint8_t v)
{
	cbb_socket_io->write(exca_to_cbb(e), CBB_EXCA_OFFSET + (uint32_t)reg, 1,
			     v);
}

// Must run before the first ExCA access that is meant to reach the hook. With no hook the
// accessors in exca[0] are left as they were.
extern "C" void cbb_exca_setup(struct cbb_softc *sc)
{
	if (cbb_socket_io == nullptr)
		return;
	sc->exca[0].getb = cbb_model_getb;
	sc->exca[0].putb = cbb_model_putb;
}

extern "C" int cbb_card_present(struct cbb_softc *sc)
{
	// The card-detect bits read as one while the socket is empty, so a card counts as present only
	// when all bits of CBB_STATE_CD are clear.
	return (cbb_get(sc, CBB_SOCKET_STATE) & CBB_STATE_CD) == 0;
}

// The resource records.

static int cbb_insert_res(struct cbb_softc *sc, struct resource *res, int type,
			  int rid)
{
	// The allocation does not sleep and so may fail. cbb_alloc_common then returns the resource to
	// the parent instead of keeping one without a record.
	auto *rle = (struct cbb_reslist *)malloc(sizeof(struct cbb_reslist), M_DEVBUF,
						 M_NOWAIT);
	if (rle == nullptr)
		return ENOMEM;
	rle->res = res;
	rle->type = type;
	rle->rid = rid;
	// Newest first: both cbb_find_res and the window placement see the latest allocation before
	// older ones.
	SLIST_INSERT_HEAD(&sc->rl, rle, link);
	return 0;
}

static void cbb_remove_res(struct cbb_softc *sc, struct resource *res)
{
	struct cbb_reslist *rle;
	// Matches by resource pointer, since type and rid are not needed once the resource is in hand.
	// A resource without a record is passed over silently, which happens when cbb_destroy_res has
	// already dropped it.
	SLIST_FOREACH(rle, &sc->rl, link) {
		if (rle->res == res) {
			SLIST_REMOVE(&sc->rl, rle, cbb_reslist, link);
			free(rle, M_DEVBUF);
			// The walk has to stop here: its next step would read the link of the record just
			// freed.
			return;
		}
	}
}

// The child is not part of the key. If two records share type and rid, the newer one is returned.
static struct resource *cbb_find_res(struct cbb_softc *sc, int type, int rid)
{
	struct cbb_reslist *rle;
	SLIST_FOREACH(rle, &sc->rl, link)
		if (rle->type == type && rle->rid == rid)
			return rle->res;
	return nullptr;
}

// Frees only the records. The resources stay allocated in the parent, and each one is reported so
// that the driver that kept it can be found. On a removal it runs after the child bus was told to
// detach, so whatever is still listed was not released by then.
extern "C" void cbb_destroy_res(struct cbb_softc *sc)
{
	struct cbb_reslist *rle;
	while ((rle = SLIST_FIRST(&sc->rl)) != nullptr) {
		device_printf(sc->dev,
			      "Danger: Resource left allocated!  This is a bug... "
			      "(rid=%x, type=%d, addr=%lx)\n",
			      rle->rid, rle->type, rman_get_start(rle->res));
		SLIST_REMOVE_HEAD(&sc->rl, link);
		free(rle, M_DEVBUF);
	}
}

// Insertion, removal and the event thread.

static void cbb_insert(struct cbb_softc *sc)
{
	uint32_t sockevent = cbb_get(sc, CBB_SOCKET_EVENT);
	uint32_t sockstate = cbb_get(sc, CBB_SOCKET_STATE);
	DEVPRINTF((sc->dev, "card inserted: event=0x%08x, state=%08x\n",
		   sockevent, sockstate));
	if (sockstate & CBB_STATE_16BIT_CARD) {
		if (sc->exca[0].pccarddev != nullptr) {
			// Set before exca_insert, because power and resource calls that come back during
			// attachment choose between the ExCA and CardBus paths by this flag.
			sc->flags |= CBB_16BIT_CARD;
			exca_insert(&sc->exca[0]);
		}
	} else if (sockstate & CBB_STATE_CB_CARD) {
		if (sc->cbdev != nullptr) {
			// A 16-bit card may have been in the socket before. Were the flag left set, the
			// CardBus card would be powered and given windows through ExCA.
			sc->flags &= ~CBB_16BIT_CARD;
			CARD_ATTACH_CARD(sc->cbdev);
		} else {
			device_printf(sc->dev,
				      "CardBus card inserted, but no cardbus bus.\n");
		}
	} else {
		device_printf(sc->dev, "Unsupported card type detected\n");
	}
}

static void cbb_removal(struct cbb_softc *sc)
{
	// Cleared first, so cbb_func_intr stops passing interrupts to the card's drivers before they
	// are detached.
	sc->flags &= ~CBB_CARD_OK;
	// The socket no longer tells what kind of card was there, so the flag left by cbb_insert
	// decides which child bus is told.
	if (sc->flags & CBB_16BIT_CARD)
		exca_removal(&sc->exca[0]);
	else if (sc->cbdev != nullptr)
		CARD_DETACH_CARD(sc->cbdev);
	cbb_destroy_res(sc);
}

// One pass over the socket; the counter tells the passes that found the
// not-a-card bit since the last real state.
static void cbb_event_pass(struct cbb_softc *sc, int *not_a_card)
{
	uint32_t status = cbb_get(sc, CBB_SOCKET_STATE);
	DPRINTF(("Status is 0x%x\n", status));
	// Also taken on the thread's first pass over an empty socket, so the removal path has to cope
	// with there having been no card.
	if (status & CBB_STATE_CD) {
		cbb_removal(sc);
		*not_a_card = 0;
	} else if (status & CBB_STATE_NOT_A_CARD) {
		// The counter is 0 on the first such pass, so passes 1 to 20 ask the bridge to examine the
		// card again. From pass 21 on only the message is printed, until an empty socket or a
		// recognised card sets the counter back to 0.
		if (*not_a_card < CBB_NOT_A_CARD_RETRIES) {
			DEVPRINTF((sc->dev, "Not a card bit set, rescanning\n"));
			cbb_setb(sc, CBB_SOCKET_FORCE, CBB_FORCE_CV_TEST);
		} else {
			device_printf(sc->dev, "Can't determine card type\n");
		}
		(*not_a_card)++;
	} else {
		cbb_insert(sc);
		*not_a_card = 0;
	}
}

// Runs one pass at once, so a card already in the socket at start is found without an interrupt.
// After that it sleeps until cbb_intr, cbb_driver_added, cbb_resume or cbb_detach signals the
// condition variable.
extern "C" void cbb_event_thread(void *arg)
{
	auto *sc = (struct cbb_softc *)arg;
	int not_a_card = 0;

	sc->flags |= CBB_KTHREAD_RUNNING;
	while ((sc->flags & CBB_KTHREAD_DONE) == 0) {
		// A pass may attach or detach devices, which is done under Giant. It is released before
		// sc->mtx is taken, so the two are not held together here and the thread does not sleep
		// for events while holding Giant.
		mtx_lock(&Giant);
		cbb_event_pass(sc, &not_a_card);
		mtx_unlock(&Giant);

		// Act only after a full second without a further signal.
		// A detach that came while the pass ran finds no waiter, so
		// the exit flag is looked at before the untimed wait.
		mtx_lock(&sc->mtx);
		cbb_setb(sc, CBB_SOCKET_MASK, CBB_SOCKET_MASK_CD);
		if ((sc->flags & CBB_KTHREAD_DONE) == 0)
			cv_wait(&sc->cv, &sc->mtx);
		int err = 0;
		// A signal makes the wait return 0 and starts a new second; only a quiet one ends in
		// EWOULDBLOCK. With signals at 0, 0.3 and 0.9 s the next pass starts at about 1.9 s, which
		// lets contact bounce die down. The exit flag cuts the wait short.
		while (err != EWOULDBLOCK && (sc->flags & CBB_KTHREAD_DONE) == 0)
			err = cv_timedwait(&sc->cv, &sc->mtx, hz);
		mtx_unlock(&sc->mtx);
	}
	// Under the lock, so the detach path cannot miss the wake-up.
	mtx_lock(&sc->mtx);
	sc->flags &= ~CBB_KTHREAD_RUNNING;
	// The channel must be the same address cbb_detach sleeps on in msleep.
	wakeup(sc->event_thread);
	mtx_unlock(&sc->mtx);
	kthread_exit(0);
}

// Interrupts.

extern "C" void cbb_intr(void *arg)
{
	auto *sc = (struct cbb_softc *)arg;
	uint32_t sockevent = cbb_get(sc, CBB_SOCKET_EVENT);
	if (sockevent != 0) {
		// Socket Event bits clear when written as one, so writing back the value read acknowledges
		// exactly the events seen. An event that arrives in between stays pending.
		cbb_set(sc, CBB_SOCKET_EVENT, sockevent);
		if (sockevent & CBB_SOCKET_EVENT_CD) {
			mtx_lock(&sc->mtx);
			cbb_setb(sc, CBB_SOCKET_MASK, CBB_SOCKET_MASK_CD);
			// From here on function interrupts are dropped, before the thread gets round to the
			// removal.
			sc->flags &= ~CBB_CARD_OK;
			cv_signal(&sc->cv);
			mtx_unlock(&sc->mtx);
		}
	}
	(void)exca_getb(&sc->exca[0], EXCA_CSC);
}

// Stands between the parent bus and the card driver's handler. A card pulled out while its
// interrupt is pending would have the driver read registers that no longer answer, so the flag and
// then the socket itself are checked on each call.
extern "C" void cbb_func_intr(void *arg)
{
	auto *ih = (struct cbb_intrhand *)arg;
	struct cbb_softc *sc = ih->sc;
	if ((sc->flags & CBB_CARD_OK) == 0)
		return;
	if (!cbb_card_present(sc)) {
		// Remembered, so later interrupts are turned away by the flag without reading the socket
		// again.
		sc->flags &= ~CBB_CARD_OK;
		return;
	}
	ih->intr(ih->arg);
}

static void cbb_enable_func_intr(struct cbb_softc *sc)
{
	// Clears only the IRQ number field, so no ISA interrupt is selected for the card. The other
	// bits of the register, the card reset among them, are kept.
	exca_putb(&sc->exca[0], EXCA_INTR,
		  exca_getb(&sc->exca[0], EXCA_INTR) & ~EXCA_INTR_IRQ_MASK);
}

// Function interrupts go through PCI; there is nothing to route away.
extern "C" void cbb_disable_func_intr(struct cbb_softc *)
{
}

// The parent gets cbb_func_intr with a record as its argument, and the driver gets that record as
// its cookie. The parent's own cookie stays inside the record, where cbb_teardown_intr picks it
// up. Fast handlers are refused with EINVAL before anything is allocated.
extern "C" int cbb_setup_intr(device_t dev, device_t child,
			      struct resource *irq, int flags,
			      driver_intr_t *intr, void *arg, void **cookiep)
{
	auto *sc = (struct cbb_softc *)device_get_softc(dev);
	if (flags & INTR_FAST)
		return EINVAL;
	auto *ih = (struct cbb_intrhand *)malloc(sizeof(struct cbb_intrhand), M_DEVBUF,
						 M_NOWAIT | M_ZERO);
	if (ih == nullptr)
		return ENOMEM;
	ih->intr = intr;
	ih->arg = arg;
	ih->sc = sc;
	int err = BUS_SETUP_INTR(device_get_parent(dev), child, irq, flags,
				 cbb_func_intr, ih, &ih->cookie);
	if (err != 0) {
		free(ih, M_DEVBUF);
		return err;
	}
	*cookiep = ih;
	// Linked only once the parent has accepted the handler, so a failed setup leaves nothing on
	// the list.
	TAILQ_INSERT_TAIL(&sc->intr_handlers, ih, entries);
	cbb_enable_func_intr(sc);
	// Opens the gate in cbb_func_intr. An interrupt that arrives between the parent's setup and
	// this line is dropped there.
	sc->flags |= CBB_CARD_OK;
	return 0;
}

extern "C" int cbb_teardown_intr(device_t dev, device_t child,
				 struct resource *irq, void *cookie)
{
	auto *sc = (struct cbb_softc *)device_get_softc(dev);
	auto *ih = (struct cbb_intrhand *)cookie;
	// The parent goes first. If it refuses, the handler may still be called with this record, so
	// the record must be neither unlinked nor freed.
	int err = BUS_TEARDOWN_INTR(device_get_parent(dev), child, irq,
				    ih->cookie);
	if (err != 0)
		return err;
	TAILQ_REMOVE(&sc->intr_handlers, ih, entries);
	free(ih, M_DEVBUF);
	return 0;
}

// Power.

static int cbb_voltage_bits(uint32_t state, int shift)
{
	return (int)((state >> shift) & 0xf);
}

extern "C" int cbb_detect_card_voltage(device_t brdev)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	return cbb_voltage_bits(cbb_get(sc, CBB_SOCKET_STATE), 10);
}

extern "C" int cbb_detect_sock_voltage(device_t brdev)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	return cbb_voltage_bits(cbb_get(sc, CBB_SOCKET_STATE), 28);
}

#define CARD_5V_CARD 0x1
#define CARD_3V_CARD 0x2
#define CARD_XV_CARD 0x4
#define CARD_YV_CARD 0x8

// Sets the low four bits of the ExCA interrupt register to 1 while power changes, keeps the upper
// four, and returns the old value. cbb_o2micro_power_hack2 must get that value back afterwards.
static uint8_t cbb_o2micro_power_hack(struct cbb_softc *sc)
{
	uint8_t reg = exca_getb(&sc->exca[0], EXCA_INTR);
	exca_putb(&sc->exca[0], EXCA_INTR, (reg & 0xf0) | 1);
	return reg;
}

static void cbb_o2micro_power_hack2(struct cbb_softc *sc, uint8_t reg)
{
	exca_putb(&sc->exca[0], EXCA_INTR, reg);
}

// Waits for the power-cycle event after a change of Socket Control and
// judges the result.
static int cbb_power_settle(struct cbb_softc *sc, int volts, uint32_t ctrl)
{
	uint32_t sockevent = 0;
	int cnt;
	for (cnt = 0; cnt < CBB_POWER_POLLS; cnt++) {
		// The wait comes before each read, so even a socket that answers at once costs 20 ms.
		DELAY(20 * 1000);
		sockevent = cbb_get(sc, CBB_SOCKET_EVENT);
		if (sockevent & CBB_SOCKET_EVENT_POWER)
			break;
	}
	// Done on failure as well as success. A power event left set would make the next call believe
	// its own change had already completed.
	cbb_set(sc, CBB_SOCKET_EVENT, sockevent);
	if ((sockevent & CBB_SOCKET_EVENT_POWER) == 0) {
		printf("VCC supply failed.\n");
		return 0;
	}
	// The event tells that the power cycle is over; the extra 400 ms let the supply settle before
	// the state is judged.
	DELAY(400 * 1000);
	uint32_t status = cbb_get(sc, CBB_SOCKET_STATE);
	if (status & CBB_STATE_BAD_VCC_REQ) {
		device_printf(sc->dev, "bad Vcc request. ctrl=0x%x, status=0x%x\n",
			      ctrl, status);
		printf("cbb_power: %dV\n", volts);
		return 0;
	}
	return 1;
}

// Returns 1 on success and 0 on failure, the reverse of the errno style used by its callers. The
// argument is a code, not always a number of volts: 0 is off, 3 and 5 are volts, 1 and 2 select YV
// and XV, and other codes return 0 with the socket untouched.
extern "C" int cbb_power(device_t brdev, int volts)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	(void)cbb_get(sc, CBB_SOCKET_STATE);
	uint32_t orig = cbb_get(sc, CBB_SOCKET_CONTROL);
	uint32_t vcc;
	switch (volts & 0xf) {
	case 0: vcc = CBB_SOCKET_CTRL_VCC_OFF; break;
	case 1: vcc = CBB_SOCKET_CTRL_VCC_YV; break;
	case 2: vcc = CBB_SOCKET_CTRL_VCC_XV; break;
	case 3: vcc = CBB_SOCKET_CTRL_VCC_3V; break;
	case 5: vcc = CBB_SOCKET_CTRL_VCC_5V; break;
	default: return 0;
	}
	// Vpp is set to the same level as Vcc: its field uses the same code four bits lower, hence the
	// shift. The remaining control bits are kept.
	uint32_t sock_ctrl = (orig & ~(CBB_SOCKET_CTRL_VCCMASK |
				       CBB_SOCKET_CTRL_VPPMASK)) |
			     vcc | (vcc >> 4);
	// Needed for more than speed: with no change the bridge runs no power cycle and raises no
	// event, so cbb_power_settle would wait out its 400 ms and report a failure. Switching off a
	// socket that is already off ends here.
	if (sock_ctrl == orig)
		return 1;
	DEVPRINTF((sc->dev, "cbb_power: %dV\n", volts));
	bool hack = volts != 0 && sc->chipset == CB_O2MICRO;
	uint8_t saved = hack ? cbb_o2micro_power_hack(sc) : 0;
	cbb_set(sc, CBB_SOCKET_CONTROL, sock_ctrl);
	(void)cbb_get(sc, CBB_SOCKET_STATE);
	int res = cbb_power_settle(sc, volts, sock_ctrl);
	if (hack)
		cbb_o2micro_power_hack2(sc, saved);
	return res;
}

// Picks the lowest voltage that both card and socket support, testing YV, XV, 3 V and 5 V in that
// order. With card bits 0x2 and socket bits 0x3 the common value is 0x2, so 3 V is applied.
extern "C" int cbb_do_power(device_t brdev)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	exca_clrb(&sc->exca[0], EXCA_PWRCTL, EXCA_PWRCTL_OE);
	int both = cbb_detect_card_voltage(brdev) &
		   cbb_detect_sock_voltage(brdev);
	// The socket is switched off before the new voltage is chosen, so a card starts from no power,
	// and one with no common voltage is left off.
	cbb_power(brdev, 0);
	if (both & CARD_YV_CARD)
		cbb_power(brdev, 1);
	else if (both & CARD_XV_CARD)
		cbb_power(brdev, 2);
	else if (both & CARD_3V_CARD)
		cbb_power(brdev, 3);
	else if (both & CARD_5V_CARD)
		cbb_power(brdev, 5);
	else {
		device_printf(brdev, "Unsupported card voltage\n");
		return ENXIO;
	}
	return 0;
}

// Asserts the bus reset, holds it, and releases it only if a card is present; an empty socket is
// left in reset. The second delay gives the card time before its first configuration access. One
// chipset needs 400 ms for each step, the others get 20 ms.
extern "C" void cbb_cardbus_reset(device_t brdev)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	int delay_us = sc->chipset == CB_RF5C47X ? 400 * 1000 : 20 * 1000;
	pci_write_config(brdev, CBBR_BRIDGECTRL,
			 pci_read_config(brdev, CBBR_BRIDGECTRL, 2) |
			     CBBM_BRIDGECTRL_RESET,
			 2);
	DELAY(delay_us);
	if (cbb_card_present(sc)) {
		pci_write_config(brdev, CBBR_BRIDGECTRL,
				 pci_read_config(brdev, CBBR_BRIDGECTRL, 2) &
				     ~CBBM_BRIDGECTRL_RESET,
				 2);
		DELAY(delay_us);
	}
}

static int cbb_cardbus_power_enable_socket(device_t brdev)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	if (!cbb_card_present(sc))
		return ENODEV;
	int err = cbb_do_power(brdev);
	// Reset follows power: a card cannot take part in a reset before it is supplied.
	if (err == 0)
		cbb_cardbus_reset(brdev);
	return err;
}

static void cbb_cardbus_power_disable_socket(device_t brdev)
{
	cbb_power(brdev, 0);
	cbb_cardbus_reset(brdev);
}

static int cbb_pcic_power_enable_socket(device_t brdev, device_t child)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	DPRINTF(("cbb_pcic_socket_enable:\n"));
	int err = cbb_do_power(brdev);
	if (err == 0)
		exca_reset(&sc->exca[0], child);
	return err;
}

static void cbb_pcic_power_disable_socket(device_t brdev)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	DPRINTF(("cbb_pcic_socket_disable\n"));
	// The ExCA reset bit is active low, so clearing it puts the card in reset before the supply
	// goes away.
	exca_clrb(&sc->exca[0], EXCA_INTR, EXCA_INTR_RESET);
	DELAY(2 * 1000);
	cbb_power(brdev, 0);
	exca_clrb(&sc->exca[0], EXCA_PWRCTL, EXCA_PWRCTL_OE);
	DELAY(300 * 1000);
}

extern "C" int cbb_power_enable_socket(device_t brdev, device_t child)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	if (sc->flags & CBB_16BIT_CARD)
		return cbb_pcic_power_enable_socket(brdev, child);
	return cbb_cardbus_power_enable_socket(brdev);
}

extern "C" void cbb_power_disable_socket(device_t brdev, device_t)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	if (sc->flags & CBB_16BIT_CARD)
		cbb_pcic_power_disable_socket(brdev);
	else
		cbb_cardbus_power_disable_socket(brdev);
}

// CardBus windows.

static int cbb_cardbus_mem_open(device_t brdev, int win, uint32_t start,
				uint32_t end)
{
	// There are two windows of each kind, each a base and a limit register, with window 1 lying 8
	// bytes above window 0. Any other index would write to unrelated configuration registers.
	if (win < 0 || win > 1) {
		DEVPRINTF((brdev, "cbb_cardbus_mem_open: window out of range %d\n",
			   win));
		return EINVAL;
	}
	pci_write_config(brdev, CBBR_MEMBASE0 + 8 * win, start, 4);
	pci_write_config(brdev, CBBR_MEMLIMIT0 + 8 * win, end, 4);
	return 0;
}

static int cbb_cardbus_io_open(device_t brdev, int win, uint32_t start,
			       uint32_t end)
{
	if (win < 0 || win > 1) {
		DEVPRINTF((brdev, "cbb_cardbus_io_open: window out of range %d\n",
			   win));
		return EINVAL;
	}
	pci_write_config(brdev, CBBR_IOBASE0 + 8 * win, start, 4);
	pci_write_config(brdev, CBBR_IOLIMIT0 + 8 * win, end, 4);
	return 0;
}

namespace {
// The range of one bridge window, with an inclusive end. The defaults put the start above the end,
// which is both the mark for unused and, once written to base and limit, a closed window.
struct cbb_win {
	uint32_t start = 0xffffffff;
	uint32_t end = 0;
	int prefetch = 0;
	bool used() const { return start != 0xffffffff; }
	bool grow(uint32_t s, uint32_t e, int pf)
	{
		// The difference is unsigned, so a range that starts below the end wraps to a huge value
		// and fails. With end 0x10ff, a start of 0x1100 gives 1 and joins; 0x1200 gives 257 and
		// does not. Unequal prefetch settings also keep ranges apart.
		if (e > end && s - end < 256 && pf == prefetch) {
			end = e;
			return true;
		}
		if (s < start && start - e < 256 && pf == prefetch) {
			start = s;
			return true;
		}
		return false;
	}
	uint32_t gap(uint32_t s, uint32_t e) const
	{
		if (s > end)
			return s - end;
		if (e < start)
			return start - e;
		return 0xffffffff;
	}
	// The end is inclusive, so it is filled up to the last byte of its unit: with 4096,
	// 0xf8000000-0xf80007ff becomes 0xf8000000-0xf8000fff. An unused window must be left alone, or
	// its start would lose the marker value.
	void round(uint32_t align)
	{
		if (!used())
			return;
		start &= ~(align - 1);
		if (end & (align - 1))
			end |= align - 1;
	}
};

// Tries the cheapest fit first: an empty window 0, a small extension of it, an empty window 1, a
// small extension of that. Only when all four fail is a window stretched over a larger hole.
void place(cbb_win w[2], uint32_t s, uint32_t e, int pf)
{
	if (!w[0].used()) {
		w[0] = {s, e, pf};
		return;
	}
	if (w[0].grow(s, e, pf))
		return;
	if (!w[1].used()) {
		w[1] = {s, e, pf};
		return;
	}
	if (w[1].grow(s, e, pf))
		return;
	// The nearer window is stretched. If window 0 ends at 0xf8000fff and window 1 starts at
	// 0xf9000000, the range 0xf8004000-0xf8004fff is 0x3001 from the first and 0xffb001 from the
	// second, so window 0 now ends at 0xf8004fff and covers the hole too.
	cbb_win &c = w[0].gap(s, e) <= w[1].gap(s, e) ? w[0] : w[1];
	if (s > c.end)
		c.end = e;
	else if (e < c.start)
		c.start = s;
	// Prefetching may read ahead where reads have side effects, so one range that forbids it turns
	// it off for the whole window.
	if (!pf)
		c.prefetch = 0;
}
} // namespace

// Computes both windows afresh from the records on each call, so the same code serves activation
// and deactivation. Only active resources of the given type count; with none left both windows are
// written closed. Types other than memory and I/O ports write nothing.
extern "C" int cbb_cardbus_auto_open(struct cbb_softc *sc, int type)
{
	cbb_win w[2];
	uint32_t align = type == SYS_RES_MEMORY ? 4096
			 : type == SYS_RES_IOPORT ? 4
						  : 1;
	struct cbb_reslist *rle;
	SLIST_FOREACH(rle, &sc->rl, link) {
		if (rle->type == type &&
		    (rman_get_flags(rle->res) & RF_ACTIVE)) {
			int pf = (rman_get_flags(rle->res) & RF_PREFETCHABLE) ? 1
									      : 0;
			place(w, (uint32_t)rman_get_start(rle->res),
			      (uint32_t)rman_get_end(rle->res), pf);
		}
		// Rounded after each record, so the next hole is measured from the rounded edge. A range
		// ending at 0xf80007ff is rounded to 0xf8000fff, and one starting at 0xf8001000 then joins
		// it with a difference of 1 instead of 0x801.
		w[0].round(align);
		w[1].round(align);
	}
	if (type == SYS_RES_MEMORY) {
		cbb_cardbus_mem_open(sc->dev, 0, w[0].start, w[0].end);
		cbb_cardbus_mem_open(sc->dev, 1, w[1].start, w[1].end);
		uint32_t reg = pci_read_config(sc->dev, CBBR_BRIDGECTRL, 2);
		// Both bits are cleared first, since a window that was prefetchable before may now hold
		// something else.
		reg &= ~(CBBM_BRIDGECTRL_PREFETCH_0 | CBBM_BRIDGECTRL_PREFETCH_1);
		if (w[0].prefetch)
			reg |= CBBM_BRIDGECTRL_PREFETCH_0;
		if (w[1].prefetch)
			reg |= CBBM_BRIDGECTRL_PREFETCH_1;
		pci_write_config(sc->dev, CBBR_BRIDGECTRL, reg, 2);
	} else if (type == SYS_RES_IOPORT) {
		cbb_cardbus_io_open(sc->dev, 0, w[0].start, w[0].end);
		cbb_cardbus_io_open(sc->dev, 1, w[1].start, w[1].end);
	}
	return 0;
}

// Child resources.

static struct resource *cbb_alloc_common(device_t brdev, device_t child,
					 int type, int *rid, u_long start,
					 u_long end, u_long count, u_int flags,
					 bool cardbus)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	switch (type) {
	case SYS_RES_IRQ: {
		// The card shares the bridge's own interrupt, so the request must include that number and
		// ask for just one. It is then narrowed to it and made shareable.
		u_long irq = rman_get_start(sc->irq_res);
		if (start > irq || end < irq || count != 1) {
			device_printf(child,
				      "requested interrupt %ld-%ld,count = %ld not "
				      "supported by cbb\n",
				      start, end, count);
			return nullptr;
		}
		start = end = irq;
		flags |= RF_SHAREABLE;
		break;
	}
	case SYS_RES_IOPORT: {
		u_long first = cardbus ? cbb_start_32_io : cbb_start_16_io;
		if (start < first)
			start = first;
		if (end < start)
			end = start;
		break;
	}
	case SYS_RES_MEMORY: {
		if (start < cbb_start_mem)
			start = cbb_start_mem;
		if (end < start)
			end = start;
		// Memory is aligned to at least 4096, the unit of a bridge window, and larger requests to
		// their size. A count of 0x100 thus gets 4096 and 0x10000 gets 0x10000. A stricter
		// alignment asked for by the child is kept.
		u_long align = count < 4096 ? 4096 : count;
		uint32_t want = rman_make_alignment_flags((uint32_t)align);
		if (RF_ALIGNMENT(flags) < RF_ALIGNMENT(want))
			flags = (flags & ~RF_ALIGNMENT_MASK) | want;
		break;
	}
	}
	device_t parent = device_get_parent(brdev);
	// RF_ACTIVE is held back because activation has to open a bridge window, and
	// cbb_cardbus_auto_open finds the resource only through the record made below.
	struct resource *res = BUS_ALLOC_RESOURCE(parent, child, type, rid,
						  start, end, count,
						  flags & ~RF_ACTIVE);
	if (res == nullptr) {
		if (cardbus)
			printf("cbb alloc res fail\n");
		return nullptr;
	}
	// Without its record the resource could never be found again:
	// give it back rather than stopping the system.
	if (cbb_insert_res(sc, res, type, *rid) != 0) {
		device_printf(brdev, "can't record resource (type=%d, rid=%x)\n",
			      type, *rid);
		BUS_RELEASE_RESOURCE(parent, child, type, *rid, res);
		return nullptr;
	}
	if (flags & RF_ACTIVE) {
		if (bus_activate_resource(child, type, *rid, res) != 0) {
			bus_release_resource(child, type, *rid, res);
			return nullptr;
		}
	}
	return res;
}

static int cbb_release_common(device_t brdev, device_t child, int type,
			      int rid, struct resource *res)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	// Deactivated while the record still exists, then unlinked and released. If deactivation
	// fails, record and resource both stay as they were.
	if (rman_get_flags(res) & RF_ACTIVE) {
		int err = bus_deactivate_resource(child, type, rid, res);
		if (err != 0)
			return err;
	}
	cbb_remove_res(sc, res);
	return BUS_RELEASE_RESOURCE(device_get_parent(brdev), child, type, rid,
				    res);
}

extern "C" struct resource *cbb_alloc_resource(device_t brdev, device_t child,
					       int type, int *rid,
					       u_long start, u_long end,
					       u_long count, u_int flags)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	return cbb_alloc_common(brdev, child, type, rid, start, end, count,
				flags, (sc->flags & CBB_16BIT_CARD) == 0);
}

extern "C" int cbb_release_resource(device_t brdev, device_t child, int type,
				    int rid, struct resource *r)
{
	return cbb_release_common(brdev, child, type, rid, r);
}

extern "C" int cbb_activate_resource(device_t brdev, device_t child, int type,
				     int rid, struct resource *r)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	if (sc->flags & CBB_16BIT_CARD)
		return exca_activate_resource(&sc->exca[0], child, type, rid, r);
	// The parent goes first because cbb_cardbus_auto_open places only resources already marked
	// active. For a 16-bit card the ExCA code maps its own windows and the CardBus ones are not
	// touched.
	int err = BUS_ACTIVATE_RESOURCE(device_get_parent(brdev), child, type,
					rid, r);
	if (err == 0)
		cbb_cardbus_auto_open(sc, type);
	return err;
}

extern "C" int cbb_deactivate_resource(device_t brdev, device_t child,
				       int type, int rid, struct resource *r)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	if (sc->flags & CBB_16BIT_CARD)
		return exca_deactivate_resource(&sc->exca[0], child, type, rid,
						r);
	// After this the resource is no longer marked active, so the recalculation leaves it out
	// though its record is still listed.
	int err = BUS_DEACTIVATE_RESOURCE(device_get_parent(brdev), child, type,
					  rid, r);
	if (err == 0)
		cbb_cardbus_auto_open(sc, type);
	return err;
}

// Acts on the ExCA memory window of a resource found by its record. Only memory has such flags;
// other types give EINVAL and an unknown rid gives ENOENT.
extern "C" int cbb_pcic_set_res_flags(device_t brdev, device_t child, int type,
				      int rid, u_long flags)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	if (type != SYS_RES_MEMORY)
		return EINVAL;
	struct resource *res = cbb_find_res(sc, type, rid);
	if (res == nullptr) {
		device_printf(brdev, "set_res_flags: specified rid not found\n");
		return ENOENT;
	}
	(void)child;
	return exca_mem_set_flags(&sc->exca[0], res, (uint32_t)flags);
}

extern "C" int cbb_pcic_set_memory_offset(device_t brdev, device_t, int rid,
					  uint32_t cardaddr, uint32_t *deltap)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	struct resource *res = cbb_find_res(sc, SYS_RES_MEMORY, rid);
	if (res == nullptr) {
		device_printf(brdev,
			      "set_memory_offset: specified rid not found\n");
		return ENOENT;
	}
	return exca_mem_set_offset(&sc->exca[0], res, cardaddr, deltap);
}

// Bus methods.

extern "C" int cbb_read_ivar(device_t brdev, device_t, int which,
			     uintptr_t *result)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	if (which != PCIB_IVAR_BUS)
		return ENOENT;
	*result = sc->secbus;
	return 0;
}

extern "C" int cbb_write_ivar(device_t brdev, device_t, int which,
			      uintptr_t value)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	if (which == PCIB_IVAR_BUS)
		sc->secbus = (uint8_t)value;
	return ENOENT;
}

extern "C" void cbb_driver_added(device_t brdev, driver_t *driver)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	DEVICE_IDENTIFY(driver, brdev);
	device_t *devlist;
	int numdevs;
	if (device_get_children(brdev, &devlist, &numdevs) != 0)
		return;
	// A newly attached child bus may find a card already in the socket. One signal, however many
	// children attached, makes the event thread run another pass and offer the card to it.
	int wake = 0;
	for (int i = 0; i < numdevs; i++) {
		device_t child = devlist[i];
		if (device_get_state(child) == DS_NOTPRESENT &&
		    device_probe_and_attach(child) == 0)
			wake++;
	}
	free(devlist, M_TEMP);
	if (wake > 0) {
		mtx_lock(&sc->mtx);
		cv_signal(&sc->cv);
		mtx_unlock(&sc->mtx);
	}
}

extern "C" void cbb_child_detached(device_t brdev, device_t child)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	if (child != sc->cbdev && child != sc->exca[0].pccarddev)
		device_printf(brdev, "Unknown child detached: %s\n",
			      device_get_nameunit(child));
}

// A card that was pulled and replaced is physically there again, yet the flag was cleared by the
// event. Asking for both keeps a driver from taking the new card for its old one.
extern "C" int cbb_child_present(device_t brdev, device_t)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	return cbb_card_present(sc) && (sc->flags & CBB_CARD_OK) ? 1 : 0;
}

extern "C" int cbb_maxslots(device_t)
{
	// The highest slot number, not a count: there is one slot, number 0.
	return 0;
}

extern "C" uint32_t cbb_read_config(device_t brdev, u_int b, u_int s, u_int f,
				    u_int reg, int width)
{
	// The bridge's parent is the PCI bus and that bus's parent is the host or bridge device that
	// performs configuration cycles, hence two levels up. The bus number b selects the card's
	// side.
	return PCIB_READ_CONFIG(device_get_parent(device_get_parent(brdev)), b,
				s, f, reg, width);
}

extern "C" void cbb_write_config(device_t brdev, u_int b, u_int s, u_int f,
				 u_int reg, uint32_t val, int width)
{
	PCIB_WRITE_CONFIG(device_get_parent(device_get_parent(brdev)), b, s, f,
			  reg, val, width);
}

// Life cycle after attachment.

extern "C" int cbb_detach(device_t brdev)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	device_t *devlist;
	int numdevs;
	if (device_get_children(brdev, &devlist, &numdevs) != 0)
		return ENXIO;
	int refused = 0;
	for (int i = 0; i < numdevs; i++) {
		if (device_detach(devlist[i]) == 0)
			device_delete_child(brdev, devlist[i]);
		else
			refused++;
	}
	free(devlist, M_TEMP);
	// A child that refuses ends the detach here, with the interrupt, the event thread and the
	// resources still in place.
	if (refused > 0)
		return ENXIO;
	// cbb_insert tests these pointers, so a pass still to come in the thread does not hand a card
	// to a deleted bus.
	sc->cbdev = nullptr;
	sc->exca[0].pccarddev = nullptr;

	// The interrupt goes first, outside the lock: its removal may wait
	// for a running handler, which takes that lock.
	if (sc->intrhand != nullptr)
		bus_teardown_intr(brdev, sc->irq_res, sc->intrhand);
	sc->intrhand = nullptr;
	mtx_lock(&sc->mtx);
	sc->flags |= CBB_KTHREAD_DONE;
	if (sc->flags & CBB_KTHREAD_RUNNING) {
		cv_broadcast(&sc->cv);
		// The thread clears the flag under the same mutex, which msleep drops while asleep. The
		// flag is tested again after each wake-up, and there is no timeout, so a pass in progress
		// is waited out.
		while (sc->flags & CBB_KTHREAD_RUNNING)
			msleep(sc->event_thread, &sc->mtx, 92, "cbbun", 0);
	}
	mtx_unlock(&sc->mtx);
	// Only now, as the thread reads the socket registers through this memory until its last pass.
	// The mutex and condition variable it uses go last for the same reason.
	if (sc->irq_res != nullptr)
		bus_release_resource(brdev, SYS_RES_IRQ, 0, sc->irq_res);
	if (sc->base_res != nullptr)
		bus_release_resource(brdev, SYS_RES_MEMORY, CBBR_SOCKBASE,
				     sc->base_res);
	sc->irq_res = nullptr;
	sc->base_res = nullptr;
	mtx_destroy(&sc->mtx);
	cv_destroy(&sc->cv);
	return 0;
}

// Puts either kind of card in reset, masks socket events, cuts power, and then closes the ExCA and
// CardBus windows.
extern "C" int cbb_shutdown(device_t brdev)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	pci_write_config(brdev, CBBR_BRIDGECTRL,
			 pci_read_config(brdev, CBBR_BRIDGECTRL, 2) |
			     CBBM_BRIDGECTRL_RESET,
			 2);
	exca_clrb(&sc->exca[0], EXCA_INTR, EXCA_INTR_RESET);
	cbb_set(sc, CBB_SOCKET_MASK, 0);
	cbb_power(brdev, 0);
	exca_putb(&sc->exca[0], EXCA_ADDRWIN_ENABLE, 0);
	// The registers lie 4 bytes apart, so this covers base and limit of both memory and both I/O
	// windows.
	for (int reg = CBBR_MEMBASE0; reg <= CBBR_IOLIMIT0 + 8; reg += 4)
		pci_write_config(brdev, reg, 0, 4);
	// Must come last: it turns off the bridge's memory decoding, through which the socket
	// registers used above are reached.
	pci_write_config(brdev, CBBR_COMMAND, 0, 2);
	return 0;
}

extern "C" int cbb_suspend(device_t brdev)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	// The source is silenced before its handler goes, so the bridge does not raise a socket
	// interrupt that nobody would acknowledge.
	cbb_set(sc, CBB_SOCKET_MASK, 0);
	if (sc->intrhand != nullptr)
		bus_teardown_intr(brdev, sc->irq_res, sc->intrhand);
	sc->intrhand = nullptr;
	sc->flags &= ~CBB_CARD_OK;
	return bus_generic_suspend(brdev);
}

extern "C" int cbb_resume(device_t brdev)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	// The base address may be lost during sleep, so it is restored before chipinit and the first
	// access to a socket register.
	pci_write_config(brdev, CBBR_SOCKBASE,
			 (uint32_t)rman_get_start(sc->base_res), 4);
	DEVPRINTF((brdev, "PCI Memory allocated: %08lx\n",
		   rman_get_start(sc->base_res)));
	sc->chipinit(sc);
	// Events gathered during sleep are acknowledged before the handler is back; the signal to the
	// thread below makes it look at the socket anyway.
	cbb_set(sc, CBB_SOCKET_EVENT, cbb_get(sc, CBB_SOCKET_EVENT));
	if (bus_setup_intr(brdev, sc->irq_res, INTR_TYPE_AV | INTR_MPSAFE,
			   cbb_intr, sc, &sc->intrhand) != 0) {
		device_printf(brdev, "couldn't re-establish interrupt");
		bus_release_resource(brdev, SYS_RES_IRQ, 0, sc->irq_res);
		bus_release_resource(brdev, SYS_RES_MEMORY, CBBR_SOCKBASE,
				     sc->base_res);
		// Cleared so that a later cbb_detach does not release them a second time.
		sc->irq_res = nullptr;
		sc->base_res = nullptr;
		return ENOMEM;
	}
	cbb_setb(sc, CBB_SOCKET_MASK, CBB_SOCKET_MASK_CD);
	mtx_lock(&sc->mtx);
	// The card may have been changed during sleep, so the thread is made to examine the socket
	// without waiting for an interrupt.
	cv_signal(&sc->cv);
	mtx_unlock(&sc->mtx);
	return bus_generic_resume(brdev);
}
