#pragma once
// A device tree for host tests: the root bus loaded once, the locks the
// tree and the device nodes use, and reading the device-control node.

#include <string>

#include "fakes.h"
#include "kern_fixture.h"

#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/kobj.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/selinfo.h"
#include "sys/uio.h"

namespace busfix {

inline void enter()
{
	fake::reset();
	kfix::enter();
	kfix::sysctl_tree();
	kobj_init_mutex(nullptr);
	if (!mtx_initialized(&devmtx))
		mtx_init(&devmtx, "cdev", nullptr, MTX_DEF);
	if (!mtx_initialized(&sellock)) // the poll record's lock (start-up's)
		selectinit(nullptr);
	if (root_bus == nullptr)
		root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
}

inline struct cdev *devctl()
{
	return devfs_find("devctl");
}

// One read of the device-control node: the error and the text.
inline int read_event(std::string &out, size_t bufsize = 1024)
{
	std::string buf(bufsize, '\0');
	struct iovec iov = {buf.data(), bufsize};
	struct uio uio = {&iov, 1, 0, (int)bufsize, UIO_SYSSPACE, UIO_READ,
			  curthread};
	struct cdev *dev = devctl();
	int error = dev->si_devsw->d_read(dev, &uio, 0);
	out.assign(buf.data(), bufsize - (size_t)uio.uio_resid);
	return error;
}

inline int ioctl_int(u_long cmd, int value)
{
	struct cdev *dev = devctl();
	return dev->si_devsw->d_ioctl(dev, cmd, (caddr_t)&value, 0, curthread);
}

// Empties the queue without blocking.
inline void drain()
{
	std::string s;
	ioctl_int(0x8004667e, 1);
	while (read_event(s) == 0)
		;
	ioctl_int(0x8004667e, 0);
}

inline int set_devctl_disable(int v)
{
	size_t len = sizeof(int);
	int old;
	return kernel_sysctlbyname(curthread, "hw.bus.devctl_disable", &old,
				   &len, &v, sizeof(v), nullptr, 0);
}

} // namespace busfix
