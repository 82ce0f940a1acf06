// Host identity calls: uname, the domain name, and the old host-name and
// host-id calls. The name calls go through the sysctl nodes, so their
// permission and jail rules apply unchanged. All run under Giant.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/syscall.h"
#include "sys/systm.h"

extern "C" {
extern char hostname[], domainname[], version[];
extern u_long hostid;
}

#define UTS_FIELD 32
#define DOMAIN_MAX 256

// The record uname fills: five NUL-terminated 32-byte fields.
struct utsname {
	char sysname[UTS_FIELD];
	char nodename[UTS_FIELD];
	char release[UTS_FIELD];
	char version[UTS_FIELD];
	char machine[UTS_FIELD];
};
static_assert(sizeof(struct utsname) == 160);
static_assert(offsetof(struct utsname, nodename) == 32);
static_assert(offsetof(struct utsname, release) == 64);
static_assert(offsetof(struct utsname, version) == 96);
static_assert(offsetof(struct utsname, machine) == 128);

namespace {
struct name_args {
	char *name;
	u_int len;
};
struct osethostid_args {
	long hostid;
};
struct uname_args {
	struct utsname *name;
};

// Reads the node {top, leaf} into a user buffer of len bytes.
int read_node(struct thread *td, int top, int leaf, char *buf, size_t len)
{
	int name[2] = {top, leaf};
	return userland_sysctl(td, name, 2, buf, &len, 1, nullptr, 0, nullptr, 0);
}

// A sysctl read into a field, then the field's last byte made NUL.
int uname_field(struct thread *td, int top, int leaf, char *field)
{
	int error = read_node(td, top, leaf, field, UTS_FIELD);
	if (error == 0 && subyte(field + UTS_FIELD - 1, 0) != 0)
		error = EFAULT;
	return error;
}

// The banner from its first "#" (searched from its second character) up
// to the next ":", at most 31 characters.
int uname_version(char *field)
{
	const char *s = strchr(version + 1, '#');
	int n = 0;

	if (s != nullptr) {
		for (; n < UTS_FIELD - 1 && s[n] != '\0' && s[n] != ':'; n++) {
			if (subyte(field + n, s[n]) != 0)
				return EFAULT;
		}
	}
	return subyte(field + n, 0) != 0 ? EFAULT : 0;
}
} // namespace

extern "C" {

int ogethostname(struct thread *td, void *args)
{
	auto uap = static_cast<struct name_args *>(args);
	return read_node(td, CTL_KERN, KERN_HOSTNAME, uap->name, uap->len);
}

int osethostname(struct thread *td, void *args)
{
	auto uap = static_cast<struct name_args *>(args);
	int name[2] = {CTL_KERN, KERN_HOSTNAME};
	return userland_sysctl(td, name, 2, nullptr, nullptr, 0, uap->name,
			       uap->len, nullptr, 0);
}

int ogethostid(struct thread *td, void *)
{
	td->td_retval[0] = (register_t)hostid;
	return 0;
}

int osethostid(struct thread *td, void *args)
{
	auto uap = static_cast<struct osethostid_args *>(args);
	int error = suser(td);
	if (error == 0)
		hostid = (u_long)uap->hostid;
	return error;
}

int oquota(struct thread *, void *)
{
	return ENOSYS;
}

int getdomainname(struct thread *, void *args)
{
	auto uap = static_cast<struct name_args *>(args);
	size_t len = strlen(domainname) + 1;
	if (uap->len < len)
		len = uap->len;
	return copyout(domainname, uap->name, len);
}

int setdomainname(struct thread *td, void *args)
{
	auto uap = static_cast<struct name_args *>(args);
	int error = suser(td);
	if (error != 0)
		return error;
	if (uap->len >= DOMAIN_MAX)
		return EINVAL;
	error = copyin(uap->name, domainname, uap->len);
	domainname[uap->len] = '\0';
	return error;
}

int uname(struct thread *td, void *args)
{
	struct utsname *u = static_cast<struct uname_args *>(args)->name;
	int error;

	if ((error = uname_field(td, CTL_KERN, KERN_OSTYPE, u->sysname)) != 0 ||
	    (error = uname_field(td, CTL_KERN, KERN_HOSTNAME, u->nodename)) != 0 ||
	    (error = uname_field(td, CTL_KERN, KERN_OSRELEASE, u->release)) != 0 ||
	    (error = uname_version(u->version)) != 0)
		return error;
	return uname_field(td, CTL_HW, HW_MACHINE, u->machine);
}

} // extern "C"

namespace {
void xxx_sysent(void *)
{
	sysent[SYS_ogethostname] = {2, ogethostname, 0, 0, 0, 0};
	sysent[SYS_osethostname] = {2, osethostname, 0, 0, 0, 0};
	sysent[SYS_ogethostid] = {0, ogethostid, 0, 0, 0, 0};
	sysent[SYS_osethostid] = {1, osethostid, 0, 0, 0, 0};
	sysent[SYS_oquota] = {0, oquota, 0, 0, 0, 0};
	sysent[SYS_getdomainname] = {2, getdomainname, 0, 0, 0, 0};
	sysent[SYS_setdomainname] = {2, setdomainname, 0, 0, 0, 0};
	sysent[SYS_uname] = {1, uname, 0, 0, 0, 0};
}
} // namespace
SYSINIT(xxx_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, xxx_sysent, nullptr);
