// Attachment of the CardBus bridge on a PCI bus: the table of known
// chips, full power, the socket registers, CardBus bus numbers, the
// per-family register set-up (again at resume), the two child buses, the
// interrupt with the model's IRQ-15 rules and the event thread.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "dev/exca/excavar.h"
#include "dev/pccard/card_if.h"
#include "dev/pccard/power_if.h"
#include "dev/pccbb/pccbbreg.h"
#include "dev/pccbb/pccbbvar.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "dev/qvthost/re_info.h"

#define DEVPRINTF(args)                                                        \
	do {                                                                   \
		if (cbb_debug)                                                 \
			device_printf args;                                    \
	} while (0)

// The model whose firmware may give the bridge no interrupt falls back on
// IRQ 15.
#define RE_F_CBB_IRQ15 0x00000200u

#define ID(dev, ven) (((uint32_t)(dev) << 16) | (ven))

extern "C" {
const struct yenta_chipinfo yc_chipsets[] = {
    {ID(0xac13, 0x104c), "TI1031 PCI-PC Card Bridge", CB_TI113X},
    {ID(0xac12, 0x104c), "TI1130 PCI-CardBus Bridge", CB_TI113X},
    {ID(0xac15, 0x104c), "TI1131 PCI-CardBus Bridge", CB_TI113X},
    {ID(0xac1a, 0x104c), "TI1210 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0xac1e, 0x104c), "TI1211 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0xac17, 0x104c), "TI1220 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0xac19, 0x104c), "TI1221 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0xac1c, 0x104c), "TI1225 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0xac16, 0x104c), "TI1250 PCI-CardBus Bridge", CB_TI125X},
    {ID(0xac1d, 0x104c), "TI1251 PCI-CardBus Bridge", CB_TI125X},
    {ID(0xac1f, 0x104c), "TI1251B PCI-CardBus Bridge", CB_TI125X},
    {ID(0xac18, 0x104c), "TI1260 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0xac30, 0x104c), "TI1260B PCI-CardBus Bridge", CB_TI12XX},
    {ID(0xac50, 0x104c), "TI1410 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0xac51, 0x104c), "TI1420 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0xac53, 0x104c), "TI1421 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0xac1b, 0x104c), "TI1450 PCI-CardBus Bridge", CB_TI125X},
    {ID(0xac52, 0x104c), "TI1451 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0xac56, 0x104c), "TI1510 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0xac55, 0x104c), "TI1520 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0xac41, 0x104c), "TI4410 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0xac40, 0x104c), "TI4450 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0xac42, 0x104c), "TI4451 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0xac44, 0x104c), "TI4510 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0x1411, 0x1524), "ENE CB710 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0x1421, 0x1524), "ENE CB720 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0x1211, 0x1524), "ENE CB1211 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0x1225, 0x1524), "ENE CB1225 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0x1410, 0x1524), "ENE CB1410 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0x1420, 0x1524), "ENE CB1420 PCI-CardBus Bridge", CB_TI12XX},
    {ID(0x0465, 0x1180), "RF5C465 PCI-CardBus Bridge", CB_RF5C46X},
    {ID(0x0466, 0x1180), "RF5C466 PCI-CardBus Bridge", CB_RF5C46X},
    {ID(0x0475, 0x1180), "RF5C475 PCI-CardBus Bridge", CB_RF5C47X},
    {ID(0x0476, 0x1180), "RF5C476 PCI-CardBus Bridge", CB_RF5C47X},
    {ID(0x0477, 0x1180), "RF5C477 PCI-CardBus Bridge", CB_RF5C47X},
    {ID(0x0478, 0x1180), "RF5C478 PCI-CardBus Bridge", CB_RF5C47X},
    {ID(0x0603, 0x1179), "ToPIC95 PCI-CardBus Bridge", CB_TOPIC95},
    {ID(0x060a, 0x1179), "ToPIC95B PCI-CardBus Bridge", CB_TOPIC95},
    {ID(0x060f, 0x1179), "ToPIC97 PCI-CardBus Bridge", CB_TOPIC97},
    {ID(0x0617, 0x1179), "ToPIC100 PCI-CardBus Bridge", CB_TOPIC97},
    {ID(0x1110, 0x1013), "CLPD6832 PCI-CardBus Bridge", CB_CIRRUS},
    {ID(0x1113, 0x1013), "CLPD6833 PCI-CardBus Bridge", CB_CIRRUS},
    {ID(0x1112, 0x1013), "CLPD6834 PCI-CardBus Bridge", CB_CIRRUS},
    {ID(0x6832, 0x1217), "O2Micro OZ6832/6833 PCI-CardBus Bridge", CB_O2MICRO},
    {ID(0x6836, 0x1217), "O2Micro OZ6836/6860 PCI-CardBus Bridge", CB_O2MICRO},
    {ID(0x6872, 0x1217), "O2Micro OZ6812/6872 PCI-CardBus Bridge", CB_O2MICRO},
    {ID(0x6972, 0x1217), "O2Micro OZ6912/6972 PCI-CardBus Bridge", CB_O2MICRO},
    {ID(0x6925, 0x1217), "O2Micro OZ6922 PCI-CardBus Bridge", CB_O2MICRO},
    {ID(0x6933, 0x1217), "O2Micro OZ6933 PCI-CardBus Bridge", CB_O2MICRO},
    {ID(0x7113, 0x1217), "O2Micro OZ711E1 PCI-CardBus Bridge", CB_O2MICRO},
    {ID(0x7114, 0x1217), "O2Micro OZ711M1 PCI-CardBus Bridge", CB_O2MICRO},
    {0, "unknown", CB_UNKNOWN},
};
uint32_t cbb_next_bus = 2;
}
static_assert(sizeof(yc_chipsets) / sizeof(yc_chipsets[0]) == 52);

extern "C" int cbb_chipset(uint32_t pci_id, const char **namep)
{
	const struct yenta_chipinfo *ycp = yc_chipsets;
	while (ycp->yc_id != 0 && ycp->yc_id != pci_id)
		ycp++;
	if (namep != nullptr)
		*namep = ycp->yc_name;
	return ycp->yc_chiptype;
}

extern "C" int cbb_pci_probe(device_t brdev)
{
	const char *name;
	if (cbb_chipset(pci_get_devid(brdev), &name) != CB_UNKNOWN) {
		device_set_desc(brdev, name);
		return -20;
	}
	if (pci_get_subclass(brdev) == 7 && pci_get_progif(brdev) == 0) {
		device_set_desc(brdev, "PCI-CardBus Bridge");
		return -20;
	}
	return ENXIO;
}

extern "C" void cbb_powerstate_d0(device_t dev)
{
	int state = pci_get_powerstate(dev);
	if (state == PCI_POWERSTATE_D0)
		return;
	uint32_t membase = pci_read_config(dev, CBBR_SOCKBASE, 4);
	uint32_t irq = pci_read_config(dev, CBBR_INTRLINE, 4);
	device_printf(dev, "chip is in D%d power mode -- setting to D0\n", state);
	pci_set_powerstate(dev, PCI_POWERSTATE_D0);
	pci_write_config(dev, CBBR_SOCKBASE, membase, 4);
	pci_write_config(dev, CBBR_INTRLINE, irq, 4);
}

static void cfg_setb(device_t dev, int reg, uint32_t bits, int width)
{
	pci_write_config(dev, reg, pci_read_config(dev, reg, width) | bits, width);
}

static void cfg_clrb(device_t dev, int reg, uint32_t bits, int width)
{
	pci_write_config(dev, reg, pci_read_config(dev, reg, width) & ~bits,
			 width);
}

static void cbb_chipinit_topic(device_t dev)
{
	pci_write_config(dev, CBBR_TOPIC_SLOTCTRL, CBBM_TOPIC_SLOTCTRL, 1);
	uint32_t reg = pci_read_config(dev, CBBR_TOPIC_CDR, 4);
	reg |= CBBM_TOPIC_CDR_CCD_EN;
	reg &= ~CBBM_TOPIC_CDR_NO_CD_RESET;
	pci_write_config(dev, CBBR_TOPIC_CDR, reg, 4);
}

static void cbb_chipinit_family(struct cbb_softc *sc)
{
	device_t dev = sc->dev;
	switch (sc->chipset) {
	case CB_TI113X:
		cfg_setb(dev, CBBR_CARDCTRL, CBBM_CARDCTRL_113X, 1);
		cfg_clrb(dev, CBBR_DEVCTRL, CBBM_DEVCTRL_113X, 1);
		break;
	case CB_TI12XX: {
		uint32_t mux = pci_read_config(dev, CBBR_MFUNC, 4);
		uint32_t sysctrl = pci_read_config(dev, CBBR_SYSCTRL, 4);
		if (mux == 0)
			pci_write_config(dev, CBBR_MFUNC,
					 (sysctrl & CBBM_SYSCTRL_INTRTIE) ? 0x02
									  : 0x22,
					 4);
		pci_write_config(dev, CBBR_MMCTRL, 0, 4);
		break;
	}
	case CB_TI125X:
		pci_write_config(dev, CBBR_MMCTRL, 0, 4);
		break;
	case CB_TOPIC95:
		cfg_setb(dev, CBBR_TOPIC_SOCKETCTRL,
			 CBBM_TOPIC_SOCKETCTRL_SCR_IRQSEL, 4);
		cbb_chipinit_topic(dev);
		break;
	case CB_TOPIC97:
		pci_write_config(dev, CBBR_TOPIC_ZV_CONTROL, 0, 1);
		cfg_setb(dev, CBBR_TOPIC_INTCTRL, CBBM_TOPIC_INTCTRL_INTIRQSEL, 1);
		cbb_chipinit_topic(dev);
		break;
	case CB_O2MICRO:
		exca_putb(&sc->exca[0], CBBR_O2MICRO_EXCA,
			  (exca_getb(&sc->exca[0], CBBR_O2MICRO_EXCA) & 0x0f) |
			      0xa0);
		break;
	}
}

extern "C" void cbb_chipinit(struct cbb_softc *sc)
{
	device_t dev = sc->dev;
	if (pci_read_config(dev, CBBR_CBLATENCY, 1) < 0x20)
		pci_write_config(dev, CBBR_CBLATENCY, 0x20, 1);
	if (pci_read_config(dev, PCIR_LATTIMER, 1) < 0x20)
		pci_write_config(dev, PCIR_LATTIMER, 0x20, 1);
	cfg_setb(dev, CBBR_COMMAND,
		 PCIM_CMD_PORTEN | PCIM_CMD_MEMEN | PCIM_CMD_BUSMASTEREN, 2);
	if (sc->chipset == CB_RF5C46X)
		cfg_clrb(dev, CBBR_BRIDGECTRL,
			 CBBM_BRIDGECTRL_RL_3E0_EN | CBBM_BRIDGECTRL_RL_3E2_EN, 2);
	else
		pci_write_config(dev, CBBR_LEGACY, 0, 4);
	uint32_t bc = pci_read_config(dev, CBBR_BRIDGECTRL, 2);
	bc &= ~(CBBM_BRIDGECTRL_INTR_IREQ_ISA_EN | CBBM_BRIDGECTRL_MASTER_ABORT);
	bc |= CBBM_BRIDGECTRL_WRITE_POST_EN;
	pci_write_config(dev, CBBR_BRIDGECTRL, bc, 2);
	cbb_chipinit_family(sc);
	exca_putb(&sc->exca[0], EXCA_INTR, EXCA_INTR_ENABLE);
	exca_putb(&sc->exca[0], EXCA_CSC_INTR, 0);
	cbb_disable_func_intr(sc);
	// Close the four windows: base above limit.
	for (int reg = CBBR_MEMBASE0; reg < CBBR_INTRLINE; reg += 8) {
		pci_write_config(dev, reg, 0xffffffff, 4);
		pci_write_config(dev, reg + 4, 0, 4);
	}
}

extern "C" void cbb_print_config(device_t dev)
{
	device_printf(dev, "PCI Configuration space:");
	for (int i = 0; i < 256; i += 4) {
		if (i % 16 == 0)
			printf("\n  0x%02x: ", i);
		printf("0x%08x ", pci_read_config(dev, i, 4));
	}
	printf("\n");
}

extern "C" int cbb_route_interrupt(device_t pcib, device_t, int)
{
	auto *sc = (struct cbb_softc *)device_get_softc(pcib);
	return (int)rman_get_start(sc->irq_res);
}

// Gives an unnumbered socket the next free pair of bus numbers.
extern "C" void cbb_number_buses(struct cbb_softc *sc)
{
	device_t brdev = sc->dev;
	uint32_t sec = pci_read_config(brdev, CBBR_SECBUS, 1);
	uint32_t pri = pcib_get_bus(device_get_parent(brdev));
	DEVPRINTF((brdev, "Secondary bus is %d\n", sec));
	if (sec != 0)
		return;
	if (cbb_next_bus <= pri)
		cbb_next_bus = pri + 1;
	if (pci_read_config(brdev, CBBR_PRIBUS, 1) != pri) {
		DEVPRINTF((brdev, "Setting primary bus to %d\n", pri));
		pci_write_config(brdev, CBBR_PRIBUS, pri, 1);
	}
	sc->secbus = (uint8_t)cbb_next_bus;
	sc->subbus = (uint8_t)(cbb_next_bus + 1);
	DEVPRINTF((brdev, "Secondary bus set to %d subbus %d\n", sc->secbus,
		   sc->subbus));
	pci_write_config(brdev, CBBR_SECBUS, sc->secbus, 1);
	pci_write_config(brdev, CBBR_SUBBUS, sc->subbus, 1);
	cbb_next_bus += 2;
}

static void cbb_add_children(struct cbb_softc *sc)
{
	device_t brdev = sc->dev;
	sc->cbdev = device_add_child(brdev, "cardbus", -1);
	if (sc->cbdev == nullptr)
		DEVPRINTF((brdev, "WARNING: cannot add cardbus bus.\n"));
	else if (device_probe_and_attach(sc->cbdev) != 0)
		DEVPRINTF((brdev, "WARNING: cannot attach cardbus bus!\n"));
	sc->exca[0].pccarddev = device_add_child(brdev, "pccard", -1);
	if (sc->exca[0].pccarddev == nullptr)
		DEVPRINTF((brdev, "WARNING: cannot add pccard bus.\n"));
	else if (device_probe_and_attach(sc->exca[0].pccarddev) != 0)
		DEVPRINTF((brdev, "WARNING: cannot attach pccard bus.\n"));
}

// Sets rid 0 to IRQ 15; false (with the message) when it cannot be set.
static bool cbb_set_irq15(device_t brdev)
{
	if (bus_set_resource(brdev, SYS_RES_IRQ, 0, 15, 1) != 0) {
		printf("cbb: can't set the interrupt resource\n");
		return false;
	}
	return true;
}

static struct resource *cbb_alloc_irq15(device_t brdev)
{
	int rid = 0;
	return bus_alloc_resource(brdev, SYS_RES_IRQ, &rid, 15, 15, 1,
				  RF_SHAREABLE | RF_ACTIVE);
}

// The interrupt, by the model's rules: a model whose firmware gives the
// bridge a wrong interrupt asks for IRQ 15 in its place; when no
// interrupt came, a model with the fallback bit tries IRQ 15 (again).
static struct resource *cbb_alloc_irq(device_t brdev)
{
	int rid = 0;
	struct resource *res;
	if (this_re != nullptr && this_re->pccard_quirk != 0) {
		printf("cbb: BIOS allocated IRQ is not correct\n");
		printf("cbb: Setting IRQ to 15 \n");
		if (!cbb_set_irq15(brdev))
			return nullptr;
		res = cbb_alloc_irq15(brdev);
	} else {
		res = bus_alloc_resource(brdev, SYS_RES_IRQ, &rid, 0, ~0ul, 1,
					 RF_SHAREABLE | RF_ACTIVE);
	}
	if (res != nullptr)
		return res;
	if (this_re == nullptr || (this_re->re_flags & RE_F_CBB_IRQ15) == 0) {
		printf("cbb: Unable to map IRQ...\n");
		return nullptr;
	}
	if (!cbb_set_irq15(brdev))
		return nullptr;
	res = cbb_alloc_irq15(brdev);
	if (res == nullptr)
		printf("cbb: can't allocate interrupt\n");
	return res;
}

static int cbb_attach_fail(struct cbb_softc *sc)
{
	if (sc->irq_res != nullptr)
		bus_release_resource(sc->dev, SYS_RES_IRQ, 0, sc->irq_res);
	bus_release_resource(sc->dev, SYS_RES_MEMORY, CBBR_SOCKBASE,
			     sc->base_res);
	sc->irq_res = nullptr;
	sc->base_res = nullptr;
	mtx_destroy(&sc->mtx);
	cv_destroy(&sc->cv);
	return ENOMEM;
}

extern "C" int cbb_pci_attach(device_t brdev)
{
	auto *sc = (struct cbb_softc *)device_get_softc(brdev);
	mtx_init(&sc->mtx, device_get_nameunit(brdev), "cbb", MTX_DEF);
	cv_init(&sc->cv, "cbb cv");
	sc->chipset = cbb_chipset(pci_get_devid(brdev), nullptr);
	sc->dev = brdev;
	sc->cbdev = nullptr;
	sc->exca[0].pccarddev = nullptr;
	sc->secbus = (uint8_t)pci_read_config(brdev, CBBR_SECBUS, 1);
	sc->subbus = (uint8_t)pci_read_config(brdev, CBBR_SUBBUS, 1);
	SLIST_INIT(&sc->rl);
	TAILQ_INIT(&sc->intr_handlers);

	cbb_powerstate_d0(brdev);
	int rid = CBBR_SOCKBASE;
	sc->base_res = bus_alloc_resource(brdev, SYS_RES_MEMORY, &rid, 0, ~0ul,
					  1, RF_ACTIVE);
	if (sc->base_res == nullptr) {
		device_printf(brdev, "Could not map register memory\n");
		mtx_destroy(&sc->mtx);
		cv_destroy(&sc->cv);
		return ENOMEM;
	}
	DEVPRINTF((brdev, "Found memory at %08lx\n",
		   rman_get_start(sc->base_res)));
	sc->bst = rman_get_bustag(sc->base_res);
	sc->bsh = rman_get_bushandle(sc->base_res);
	exca_init(&sc->exca[0], brdev, sc->bst, sc->bsh, CBB_EXCA_OFFSET);
	sc->exca[0].flags |= EXCA_HAS_MEMREG_WIN;
	sc->exca[0].chipset = EXCA_CARDBUS;
	cbb_exca_setup(sc);
	sc->chipinit = cbb_chipinit;
	sc->chipinit(sc);

	cbb_number_buses(sc);
	cbb_add_children(sc);

	sc->irq_res = cbb_alloc_irq(brdev);
	if (sc->irq_res == nullptr)
		return cbb_attach_fail(sc);
	if (bus_setup_intr(brdev, sc->irq_res, INTR_TYPE_AV | INTR_MPSAFE,
			   cbb_intr, sc, &sc->intrhand) != 0) {
		device_printf(brdev, "couldn't establish interrupt");
		return cbb_attach_fail(sc);
	}

	exca_clrb(&sc->exca[0], EXCA_INTR, EXCA_INTR_RESET);
	cbb_power(brdev, 0);
	cbb_setb(sc, CBB_SOCKET_MASK, CBB_SOCKET_MASK_CD);
	cbb_set(sc, CBB_SOCKET_EVENT, cbb_get(sc, CBB_SOCKET_EVENT));
	if (bootverbose)
		cbb_print_config(brdev);
	// Marked running before it first runs, so a detach that comes
	// first still waits for it instead of freeing what it will use.
	sc->flags |= CBB_KTHREAD_RUNNING;
	if (kthread_create(cbb_event_thread, sc, &sc->event_thread, 0, 0, "%s",
			   device_get_nameunit(brdev)) != 0) {
		device_printf(brdev, "unable to create event thread.\n");
		panic("cbb_create_event_thread");
	}
	return 0;
}

static kobj_method_t cbb_methods[] = {
    KOBJMETHOD(device_probe, cbb_pci_probe),
    KOBJMETHOD(device_attach, cbb_pci_attach),
    KOBJMETHOD(device_detach, cbb_detach),
    KOBJMETHOD(device_shutdown, cbb_shutdown),
    KOBJMETHOD(device_suspend, cbb_suspend),
    KOBJMETHOD(device_resume, cbb_resume),
    KOBJMETHOD(bus_print_child, bus_generic_print_child),
    KOBJMETHOD(bus_read_ivar, cbb_read_ivar),
    KOBJMETHOD(bus_write_ivar, cbb_write_ivar),
    KOBJMETHOD(bus_alloc_resource, cbb_alloc_resource),
    KOBJMETHOD(bus_release_resource, cbb_release_resource),
    KOBJMETHOD(bus_activate_resource, cbb_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, cbb_deactivate_resource),
    KOBJMETHOD(bus_driver_added, cbb_driver_added),
    KOBJMETHOD(bus_child_detached, cbb_child_detached),
    KOBJMETHOD(bus_setup_intr, cbb_setup_intr),
    KOBJMETHOD(bus_teardown_intr, cbb_teardown_intr),
    KOBJMETHOD(bus_child_present, cbb_child_present),
    KOBJMETHOD(card_set_res_flags, cbb_pcic_set_res_flags),
    KOBJMETHOD(card_set_memory_offset, cbb_pcic_set_memory_offset),
    KOBJMETHOD(power_enable_socket, cbb_power_enable_socket),
    KOBJMETHOD(power_disable_socket, cbb_power_disable_socket),
    KOBJMETHOD(pcib_maxslots, cbb_maxslots),
    KOBJMETHOD(pcib_read_config, cbb_read_config),
    KOBJMETHOD(pcib_write_config, cbb_write_config),
    KOBJMETHOD(pcib_route_interrupt, cbb_route_interrupt),
    {nullptr, nullptr}};

extern "C" {
struct kobj_class cbb_driver = {"cbb", cbb_methods, sizeof(struct cbb_softc),
				nullptr, 0, nullptr};
devclass_t cbb_devclass;
}

DRIVER_MODULE(cbb, pci, cbb_driver, cbb_devclass, nullptr, nullptr);
MODULE_DEPEND(cbb, exca, 1, 1, 1);
