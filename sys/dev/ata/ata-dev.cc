// The ATA driver's user interface and start-up: the per-device ioctls,
// the control device "ata" with its ioctls, the request zones, the module
// and the boot-time discovery hook.

#include "dev/ata/ata-all.h"

#include "dev/qvthost/re_info.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/ioccom.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "vm/uma.h"

extern "C" {
// Serves user requests to the ATA driver and handles its start-up and removal. Ioctls on the "ata"
// control device take a channel number from the front of their argument and act on that channel,
// or fall through to the RAID hook; those on a single device go through ata_device_ioctl, which
// can run a raw command. The hooks here are null until some other code sets them, so callers test
// them first. ata_init makes the request zones before the module event creates the control device,
// and a load during boot adds a hook that identifies all channels later.
int (*ata_raid_ioctl_func)(u_long cmd, caddr_t data) = nullptr;
int (*qelk_cpld_read32)(void *arg) = nullptr;
int (*qelk_cpld_write32)(void *arg) = nullptr;
}

namespace {

struct cdev *atacdev;

int channel_arg(caddr_t data, device_t *devp)
{
	int channel = *(int *)data;
	if (channel < 0 || channel > devclass_get_maxunit(ata_devclass))
		return ENXIO;
	device_t dev = devclass_get_device(ata_devclass, channel);
	// A number in range may still belong to a unit with no device or softc, so both are checked
	// before the channel is used.
	if (dev == nullptr || device_get_softc(dev) == nullptr)
		return ENXIO;
	*devp = dev;
	return 0;
}

int list_devices(device_t dev, struct ata_ioc_devices *devices)
{
	// The channel number has already been read from this same buffer, so the reply may now be
	// cleared. Positions without a disk stay zeroed.
	bzero(devices->name, sizeof(devices->name));
	bzero(devices->params, sizeof(devices->params));
	device_t *children;
	int n;
	if (device_get_children(dev, &children, &n))
		return ENODEV;
	for (int i = 0; i < n; i++) {
		if (children[i] == nullptr || !device_is_attached(children[i]))
			continue;
		auto *atadev = (struct ata_device *)device_get_softc(children[i]);
		// Master fills entry 0 and slave entry 1; a child with another unit value has no place in
		// the two-entry reply.
		int slot = atadev->unit == ATA_MASTER ? 0 : atadev->unit == ATA_SLAVE ? 1 : -1;
		if (slot < 0)
			continue;
		strncpy(devices->name[slot], device_get_nameunit(children[i]), 32);
		bcopy(atadev->identify_data, devices->params[slot], 512);
	}
	free(children, M_TEMP);
	return 0;
}

// Passes a request to a hook on models with this flag bit set; others answer ENOTTY, as does a
// null hook. The hook gets the data after the leading channel number and runs with the channel's
// state lock held, so it must not sleep.
int cpld_call(caddr_t data, int (*hook)(void *))
{
	if (this_re == nullptr || !(this_re->re_flags & 0x20000000u))
		return ENOTTY;
	device_t dev = devclass_get_device(ata_devclass, *(int *)data);
	struct ata_channel *ch = dev ? (struct ata_channel *)device_get_softc(dev) : nullptr;
	if (ch == nullptr)
		return ENXIO;
	mtx_lock(&ch->state_lock);
	int error = hook != nullptr ? hook(data + sizeof(int)) : ENOTTY;
	mtx_unlock(&ch->state_lock);
	wakeup(ch);
	return error;
}

int ata_ioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *)
{
	device_t dev = nullptr;
	int error;
	switch (cmd) {
	case IOCATAGMAXCHANNEL:
		*(int *)data = devclass_get_maxunit(ata_devclass);
		return 0;
	case IOCATAREINIT:
		if ((error = channel_arg(data, &dev)) != 0)
			return error;
		// The queue is started again even if the reinit failed, and the reinit's error is what the
		// caller sees.
		error = ata_reinit(dev);
		if (ata_start != nullptr)
			ata_start(dev);
		return error;
	case IOCATAATTACH:
		if ((error = channel_arg(data, &dev)) != 0)
			return error;
		return ata_attach(dev);
	case IOCATADETACH:
		if ((error = channel_arg(data, &dev)) != 0)
			return error;
		return ata_detach(dev);
	case IOCATADEVICES:
		if ((error = channel_arg(data, &dev)) != 0)
			return error;
		return list_devices(dev, (struct ata_ioc_devices *)data);
	case IOCATACPLDREAD:
		return cpld_call(data, qelk_cpld_read32);
	case IOCATACPLDWRITE:
		return cpld_call(data, qelk_cpld_write32);
	default:
		return ata_raid_ioctl_func != nullptr ? ata_raid_ioctl_func(cmd, data) : ENOTTY;
	}
}

struct cdevsw ata_cdevsw = [] {
	// Members not named here stay zero. D_NEEDGIANT has the kernel hold Giant around the ioctl
	// entry.
	struct cdevsw sw = {};
	sw.d_version = D_VERSION;
	sw.d_flags = D_NEEDGIANT;
	sw.d_name = "ata";
	sw.d_ioctl = ata_ioctl;
	return sw;
}();

// One command from user space. The count is the caller's: it is checked
// against what the device can move before anything is allocated.
int run_command(device_t dev, struct ata_device *atadev, struct ata_ioc_request *ioc)
{
	if (ioc->count < 0 || ioc->count > atadev->max_iosize)
		return EINVAL;
	if (ata_request_zone == nullptr || ata_queue_request == nullptr)
		return ENXIO;
	char *buf = (char *)malloc((u_long)ioc->count, M_ATA, M_NOWAIT);
	auto *request = (struct ata_request *)uma_zalloc(ata_request_zone, M_NOWAIT | M_ZERO);
	// Neither allocation waits, so either may fail alone. free accepts null, but the zone item
	// needs its own test.
	if (buf == nullptr || request == nullptr) {
		free(buf, M_ATA);
		if (request != nullptr)
			uma_zfree(ata_request_zone, request);
		return ENOMEM;
	}
	int error = 0;
	if ((ioc->flags & ATA_CMD_WRITE) && (error = copyin(ioc->data, buf, ioc->count)) != 0) {
		free(buf, M_ATA);
		uma_zfree(ata_request_zone, request);
		return error;
	}
	request->dev = dev;
	request->parent = device_get_parent(dev);
	if (ioc->flags & ATA_CMD_ATAPI) {
		// This assignment must come before the |= lines below. The ATA branch sets no flags
		// because the zeroed request starts with none.
		request->flags = ATA_R_ATAPI;
		bcopy(ioc->u.atapi.ccb, request->u.atapi.ccb, 16);
	} else {
		request->u.ata.command = ioc->u.ata.command;
		request->u.ata.feature = ioc->u.ata.feature;
		request->u.ata.lba = ioc->u.ata.lba;
		request->u.ata.count = ioc->u.ata.count;
	}
	request->timeout = ioc->timeout;
	request->data = buf;
	request->bytecount = request->transfersize = (uint32_t)ioc->count;
	if (ioc->flags & ATA_CMD_CONTROL)
		request->flags |= ATA_R_CONTROL;
	if (ioc->flags & ATA_CMD_READ)
		request->flags |= ATA_R_READ;
	if (ioc->flags & ATA_CMD_WRITE)
		request->flags |= ATA_R_WRITE;
	ata_queue_request(request);
	// The result fields are read as soon as the queue call returns, and no callback is set, so
	// that call must return only when the request has finished or been given up.
	if (request->flags & ATA_R_ATAPI) {
		bcopy(request->u.atapi.sense, ioc->u.atapi.sense, sizeof(ioc->u.atapi.sense));
	} else {
		ioc->u.ata.command = request->u.ata.command;
		ioc->u.ata.feature = (uint8_t)request->u.ata.feature;
		ioc->u.ata.lba = request->u.ata.lba;
		ioc->u.ata.count = request->u.ata.count;
	}
	// The device's own outcome goes back in ioc->error, while the return value reports failures in
	// setting up or copying.
	ioc->error = request->result;
	// a request given up on keeps its buffer until its late completion
	if ((ioc->flags & ATA_CMD_READ) && !(request->flags & ATA_R_ZOMBIE))
		error = copyout(buf, ioc->data, ioc->count);
	if (ata_request_release != nullptr) {
		// With the hook set, request and buffer are both handed over and must not be touched here
		// afterwards.
		ata_request_release(request, buf, M_ATA);
	} else {
		free(buf, M_ATA);
		uma_zfree(ata_request_zone, request);
	}
	return error;
}

} // namespace

extern "C" int ata_device_ioctl(device_t dev, u_long cmd, caddr_t data)
{
	auto *atadev = (struct ata_device *)device_get_softc(dev);
	switch (cmd) {
	case IOCATAREQUEST:
		return run_command(dev, atadev, (struct ata_ioc_request *)data);
	case IOCATAGPARM:
		// Identifies the device on first use; the result is not checked, and the caller gets
		// whatever identify data is then held.
		if (!atadev->identified)
			(void)ata_getparam(atadev, 0);
		bcopy(atadev->identify_data, data, sizeof(atadev->identify_data));
		return 0;
	case IOCATAGMODE:
		*(int *)data = atadev->mode;
		return 0;
	case IOCATASMODE:
		// The mode is stored first because ATA_SETMODE is passed only the device and has no mode
		// argument.
		atadev->mode = *(int *)data;
		ATA_SETMODE(device_get_parent(dev), dev);
		return 0;
	default:
		return ENOTTY;
	}
}

extern "C" void ata_boot_attach(void *)
{
	mtx_lock(&Giant);
	int max = devclass_get_maxunit(ata_devclass);
	for (int unit = 0; unit < max; unit++) {
		device_t dev = devclass_get_device(ata_devclass, unit);
		if (dev != nullptr && device_get_softc(dev) != nullptr)
			ata_identify(dev);
	}
	// Boot waits for established hooks, so this lets it go on once every channel has been
	// identified. Clearing the pointer keeps MOD_UNLOAD from removing the hook a second time.
	config_intrhook_disestablish(ata_delayed_attach);
	free(ata_delayed_attach, M_TEMP);
	ata_delayed_attach = nullptr;
	mtx_unlock(&Giant);
}

extern "C" int ata_module_event_handler(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		atacdev = make_dev(&ata_cdevsw, 0, 0, 5, 0600, "ata"); // root, operator
		// Only a load during boot needs the delayed hook; later, interrupts already work.
		if (!cold)
			return 0;
		ata_delayed_attach = (struct intr_config_hook *)malloc(
		    sizeof(struct intr_config_hook), M_TEMP, M_NOWAIT | M_ZERO);
		if (ata_delayed_attach == nullptr) {
			printf("ata: malloc of delayed attach hook failed\n");
			return EIO;
		}
		ata_delayed_attach->ich_func = ata_boot_attach;
		if (config_intrhook_establish(ata_delayed_attach) != 0) {
			// Failing to register the hook is reported but does not fail the load; the pointer is
			// cleared so that unload sees no hook.
			printf("ata: config_intrhook_establish failed\n");
			free(ata_delayed_attach, M_TEMP);
			ata_delayed_attach = nullptr;
		}
		return 0;
	case MOD_UNLOAD:
		if (atacdev != nullptr)
			destroy_dev(atacdev);
		atacdev = nullptr;
		// A boot-time attach that never ran must not outlive the module:
		// the start-up walk would call into it.
		if (ata_delayed_attach != nullptr) {
			config_intrhook_disestablish(ata_delayed_attach);
			free(ata_delayed_attach, M_TEMP);
			ata_delayed_attach = nullptr;
		}
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t ata_moduledata = {"ata", ata_module_event_handler, nullptr};
DECLARE_MODULE(ata, ata_moduledata, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);

extern "C" void ata_init(void *)
{
	if (ata_devclass == nullptr)
		ata_devclass = devclass_create("ata");
	ata_request_zone = uma_zcreate("ata_request", sizeof(struct ata_request), nullptr,
				       nullptr, nullptr, nullptr, 0, 0);
	ata_composite_zone = uma_zcreate("ata_composite", sizeof(struct ata_composite), nullptr,
					 nullptr, nullptr, nullptr, 0, 0);
}
// SI_ORDER_SECOND comes before the module's SI_ORDER_MIDDLE in the same subsystem, so the devclass
// and zones exist by the time MOD_LOAD runs.
SYSINIT(atadev, SI_SUB_DRIVERS, SI_ORDER_SECOND, ata_init, nullptr);

extern "C" void ata_uninit(void *)
{
	// Every request and composite must be back in its zone before the zones are destroyed.
	uma_zdestroy(ata_composite_zone);
	uma_zdestroy(ata_request_zone);
}
SYSUNINIT(atadev, SI_SUB_DRIVERS, SI_ORDER_SECOND, ata_uninit, nullptr);
