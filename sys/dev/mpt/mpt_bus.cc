// What the Fusion-MPT core and transports take from the PCI side: I/O-port
// decoding around a firmware download, the unit's sysctls and a Fibre
// Channel port's names. Apart from the attach so builds without it supply
// their own.
#include "dev/mpt/mpt.h"

#include "dev/pci/pcivar.h"
#include "sys/bus.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" void mpt_pci_io_decoding(struct mpt_softc *mpt, bool on)
{
	if (mpt->dev == nullptr)
		return;
	if (on)
		pci_enable_io(mpt->dev, SYS_RES_IOPORT);
	else
		pci_disable_io(mpt->dev, SYS_RES_IOPORT);
}

extern "C" void mpt_sysctl_attach(struct mpt_softc *mpt)
{
	struct sysctl_ctx_list *ctx = device_get_sysctl_ctx(mpt->dev);
	struct sysctl_oid *tree = device_get_sysctl_tree(mpt->dev);
	if (ctx == nullptr || tree == nullptr)
		return;
	SYSCTL_ADD_INT(ctx, SYSCTL_CHILDREN(tree), OID_AUTO, "debug", CTLFLAG_RW,
		       reinterpret_cast<int *>(&mpt->verbose), 0, "Debugging/Verbose level");
	SYSCTL_ADD_INT(ctx, SYSCTL_CHILDREN(tree), OID_AUTO, "role", CTLFLAG_RD,
		       reinterpret_cast<int *>(&mpt->role), 0, "HBA role");
}

extern "C" void mpt_fc_sysctl_attach(struct mpt_softc *mpt)
{
	struct sysctl_ctx_list *ctx = device_get_sysctl_ctx(mpt->dev);
	struct sysctl_oid *tree = device_get_sysctl_tree(mpt->dev);
	if (ctx == nullptr || tree == nullptr)
		return;
	SYSCTL_ADD_STRING(ctx, SYSCTL_CHILDREN(tree), OID_AUTO, "wwnn", CTLFLAG_RD, mpt->fc.wwnn,
			  0, "World Wide Node Name");
	SYSCTL_ADD_STRING(ctx, SYSCTL_CHILDREN(tree), OID_AUTO, "wwpn", CTLFLAG_RD, mpt->fc.wwpn,
			  0, "World Wide Port Name");
}
