// The top of the sysctl tree, and the system's identity, memory and limit
// values that user programs read, with the three writable entries that
// have rules of their own: the host name, the secure level (it can only
// rise) and the console security switch.

#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/smp.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/user.h"
#include "sys/vnode.h"
#include "sys/vmmeter.h"
#include "i386/include/md_var.h"
#include "i386/include/pmap_consts.h"

// Registers the roots of the sysctl tree and hangs the system's identity, limit and memory values
// below them. Plain entries are served straight from a variable or a constant, while the others go
// through a handler that computes the value or checks a write. The host name and secure level
// handlers first ask req_prison whether the caller is jailed, then use either the jail's field,
// under pr_mtx, or the system's global. The memory handlers work out their figures from page
// counts at each read.
extern "C" int elf32_fallback_brand;

// An empty parent puts a node at the root. A CTL_ constant gives it a fixed number that programs
// can use in place of the name.
SYSCTL_NODE(, 0, sysctl, CTLFLAG_RW, nullptr, "Sysctl internal magic");
SYSCTL_NODE(, CTL_KERN, kern, CTLFLAG_RW, nullptr, "High kernel, proc, limits &c");
SYSCTL_NODE(, CTL_VM, vm, CTLFLAG_RW, nullptr, "Virtual memory");
SYSCTL_NODE(, CTL_VFS, vfs, CTLFLAG_RW, nullptr, "File system");
SYSCTL_NODE(, CTL_NET, net, CTLFLAG_RW, nullptr, "Network, (see socket.h)");
SYSCTL_NODE(, CTL_DEBUG, debug, CTLFLAG_RW, nullptr, "Debugging");
// Its parent has to be declared first, since the macro builds the parent's symbol from the name;
// the entries at the end of the file attach here.
SYSCTL_NODE(_debug, OID_AUTO, sizeof, CTLFLAG_RW, nullptr, "Sizeof various things");
SYSCTL_NODE(, CTL_HW, hw, CTLFLAG_RW, nullptr, "hardware");
SYSCTL_NODE(, CTL_MACHDEP, machdep, CTLFLAG_RW, nullptr, "machine dependent");
SYSCTL_NODE(, CTL_USER, user, CTLFLAG_RW, nullptr, "user-level");
SYSCTL_NODE(, CTL_P1003_1B, p1003_1b, CTLFLAG_RW, nullptr,
	    "p1003_1b, (see p1003_1b.h)");
// OID_AUTO assigns the number at registration, so programs must look this node up by name.
SYSCTL_NODE(, OID_AUTO, compat, CTLFLAG_RW, nullptr, "Compatibility code");
SYSCTL_NODE(, OID_AUTO, security, CTLFLAG_RW, nullptr, "Security");

extern "C" {
char ostype[] = "TARNO";
// Larger than its text, so a longer release string fits without changing the size of the array.
char osrelease[32] = "0.1-RELEASE";
char kern_ident[] = "GENERIC";
int osreldate = 601000;
char machine[] = "i386";
char machine_arch[] = "i386";
char hostname[MAXHOSTNAMELEN];
char domainname[MAXHOSTNAMELEN];
u_long hostid;
// Starting at -1 leaves room to rise to 0 and beyond; sysctl_kern_securelvl refuses the way back.
int securelevel = -1;
int secureconsole = 1;
int use_boot_mask = 1;
// Zero means no platform value, and sysctl_hw_512bmem then computes one.
int platform_sysctl_hw_512bmem;
// Makes the comparison and the store of a new system-wide secure level one step.
struct mtx securelevel_mtx;
}
// The sizes include the terminating null, so changing the length of a string stops the build here
// until its assertion is changed too.
static_assert(sizeof(ostype) == 6);
static_assert(sizeof(osrelease) == 32);
static_assert(sizeof(kern_ident) == 8);
static_assert(sizeof(machine) == 5);
static_assert(sizeof(machine_arch) == 5);
static_assert(sizeof(hostname) == 256);
static_assert(sizeof(domainname) == 256);

// Initialises the mutex during start-up, before a sysctl write can take it.
MTX_SYSINIT(securelevel_lock, &securelevel_mtx, "securelevel mutex lock",
	    MTX_DEF);

// Lowering the secure level is never allowed.
static constexpr int regression_securelevel_nonmonotonic = 0;

// The length 0 goes with a read-only string, whose size is taken from its text.
SYSCTL_STRING(_kern, KERN_OSTYPE, ostype, CTLFLAG_RD, ostype, 0,
	      "Operating system type");
SYSCTL_STRING(_kern, KERN_OSRELEASE, osrelease, CTLFLAG_RD, osrelease, 0,
	      "Operating system release");
// With a null pointer the value argument itself is what the entry reports, and there is no
// variable behind it to write.
SYSCTL_INT(_kern, KERN_OSREV, osrevision, CTLFLAG_RD, nullptr, 199506,
	   "Operating system revision");
SYSCTL_STRING(_kern, KERN_VERSION, version, CTLFLAG_RD, version, 0,
	      "Kernel version");
// Read-only at run time, but a loader tunable can set it at boot.
SYSCTL_INT(_kern, KERN_MAXPROC, maxproc, CTLFLAG_RDTUN, &maxproc, 0,
	   "Maximum number of processes");
SYSCTL_INT(_kern, KERN_ARGMAX, argmax, CTLFLAG_RD, nullptr, 262144,
	   "Maximum bytes of argument to execve(2)");
SYSCTL_ULONG(_kern, KERN_HOSTID, hostid, CTLFLAG_RW, &hostid, 0, "Host ID");
SYSCTL_INT(_kern, KERN_POSIX1, posix1version, CTLFLAG_RD, nullptr, 200112,
	   "Version of POSIX attempting to comply to");
SYSCTL_INT(_kern, KERN_NGROUPS, ngroups, CTLFLAG_RD, nullptr, NGROUPS,
	   "Maximum number of groups a user can belong to");
SYSCTL_INT(_kern, KERN_JOB_CONTROL, job_control, CTLFLAG_RD, nullptr, 1,
	   "Whether job control is available");
SYSCTL_INT(_kern, KERN_SAVED_IDS, saved_ids, CTLFLAG_RD, nullptr, 0,
	   "Whether saved set-group/user ID is available");
// The size bounds what a write may store, including the terminating null.
SYSCTL_STRING(_kern, KERN_NISDOMAINNAME, domainname, CTLFLAG_RW, domainname,
	      sizeof(domainname), "Name of the current YP/NIS domain");
// Backed by a variable, unlike the constant revision above, so a read reports its current value.
SYSCTL_INT(_kern, KERN_OSRELDATE, osreldate, CTLFLAG_RD, &osreldate, 0,
	   "Kernel release date");
SYSCTL_STRING(_kern, KERN_BOOTFILE, bootfile, CTLFLAG_RW, kernelname,
	      sizeof(kernelname), "Name of kernel file booted");
SYSCTL_INT(_kern, KERN_MAXPROCPERUID, maxprocperuid, CTLFLAG_RW,
	   &maxprocperuid, 0, "Maximum processes allowed per userid");
SYSCTL_STRING(_kern, OID_AUTO, ident, CTLFLAG_RD, kern_ident, 0,
	      "Kernel identifier");
SYSCTL_INT(_kern, OID_AUTO, maxusers, CTLFLAG_RDTUN, &maxusers, 0,
	   "Hint for kernel tuning");
SYSCTL_ULONG(_kern, OID_AUTO, maxdsiz, CTLFLAG_RDTUN, &maxdsiz, 0,
	     "Hint for kernel tuning");
SYSCTL_INT(_kern, OID_AUTO, use_boot_mask, CTLFLAG_RW, &use_boot_mask, 0,
	   "Whether to ignore the boot mask");
// A second name for the variable that the ELF code owns; a write here takes effect there.
SYSCTL_INT(_kern, OID_AUTO, fallback_elf_brand, CTLFLAG_RW,
	   &elf32_fallback_brand, 0,
	   "compatibility for kern.fallback_elf_brand");

// Null covers two cases: a request without a thread or credentials, and a caller outside any jail.
// Both handlers that use it then fall back to the system's own value. No reference is taken on the
// prison.
static struct prison *req_prison(struct sysctl_req *req)
{
	if (req->td == nullptr || req->td->td_ucred == nullptr)
		return nullptr;
	return req->td->td_ucred->cr_prison;
}

// A jail has a host name of its own.
static int sysctl_hostname(SYSCTL_HANDLER_ARGS)
{
	struct prison *pr = req_prison(req);
	// Outside a jail the global buffer is read and written directly.
	if (pr == nullptr)
		return sysctl_handle_string(oidp, hostname, sizeof(hostname),
					    req);
	// Only writes depend on the setting; a jailed process can still read its name.
	if (req->newptr != nullptr && jail_set_hostname_allowed == 0)
		return EPERM;

	// The string handler copies to and from user memory and may sleep on a page fault, which is
	// not allowed while pr_mtx is held. The name therefore travels through this local copy.
	char tmphostname[MAXHOSTNAMELEN];
	mtx_lock(&pr->pr_mtx);
	memcpy(tmphostname, pr->pr_host, MAXHOSTNAMELEN);
	mtx_unlock(&pr->pr_mtx);
	int error = sysctl_handle_string(oidp, tmphostname, sizeof(tmphostname),
					 req);
	// Stored only after the whole new name has arrived, so a failed or overlong write leaves the
	// old one in place.
	if (req->newptr != nullptr && error == 0) {
		mtx_lock(&pr->pr_mtx);
		memcpy(pr->pr_host, tmphostname, MAXHOSTNAMELEN);
		mtx_unlock(&pr->pr_mtx);
	}
	return error;
}
// CTLFLAG_PRISON lets a privileged process inside a jail write the entry, which the jail branch of
// the handler depends on.
SYSCTL_PROC(_kern, KERN_HOSTNAME, hostname,
	    CTLTYPE_STRING | CTLFLAG_RW | CTLFLAG_PRISON, nullptr, 0,
	    sysctl_hostname, "A", "Hostname");

// The level can only rise; a jail sees the higher of its own and the
// system's.
static int sysctl_kern_securelvl(SYSCTL_HANDLER_ARGS)
{
	struct prison *pr = req_prison(req);
	int level;

	if (pr != nullptr) {
		mtx_lock(&pr->pr_mtx);
		// With the system at 1 and the jail at 0 a read gives 1; with the jail at 2 it gives 2.
		level = imax(securelevel, pr->pr_securelevel);
		mtx_unlock(&pr->pr_mtx);
	} else {
		level = securelevel;
	}
	// The same variable carries the current level out and the requested one in, so from here on
	// level holds the caller's value.
	int error = sysctl_handle_int(oidp, &level, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;

	if (pr != nullptr) {
		mtx_lock(&pr->pr_mtx);
		// Compared afresh under the lock, since the level may have risen while the value was
		// copied in. With the system at 1 and the jail at 2, writing 1 fails, 2 changes nothing
		// and 3 is stored.
		if (!regression_securelevel_nonmonotonic &&
		    level < imax(securelevel, pr->pr_securelevel)) {
			mtx_unlock(&pr->pr_mtx);
			return EPERM;
		}
		// Raises this jail alone; the system and other jails keep their levels.
		pr->pr_securelevel = level;
		mtx_unlock(&pr->pr_mtx);
	} else {
		mtx_lock(&securelevel_mtx);
		// An equal value passes, so repeating the current level is not an error.
		if (!regression_securelevel_nonmonotonic && level < securelevel) {
			mtx_unlock(&securelevel_mtx);
			return EPERM;
		}
		securelevel = level;
		mtx_unlock(&securelevel_mtx);
	}
	return 0;
}
SYSCTL_PROC(_kern, KERN_SECURELVL, securelevel,
	    CTLTYPE_INT | CTLFLAG_RW | CTLFLAG_PRISON, nullptr, 0,
	    sysctl_kern_securelvl, "I", "Current secure level");

// While set, the debugger refuses the commands that change the system.
static int sysctl_kern_secureconsole(SYSCTL_HANDLER_ARGS)
{
	int value = secureconsole;
	int error = sysctl_handle_int(oidp, &value, 0, req);
	// A read or a failed copy leaves the switch as it was.
	if (error == 0 && req->newptr != nullptr)
		secureconsole = value;
	return error;
}
// Has no CTLFLAG_PRISON, so writes from inside a jail are refused before the handler runs.
SYSCTL_PROC(_kern, KERN_SECURECONSOLE, secureconsole, CTLTYPE_INT | CTLFLAG_RW,
	    nullptr, 0, sysctl_kern_secureconsole, "I",
	    "Current security of console");

// hw.

SYSCTL_INT(_hw, HW_NCPU, ncpu, CTLFLAG_RD, &mp_ncpus, 0, "Number of active CPUs");
// 1234 is the conventional notation for little-endian order, lowest byte first.
SYSCTL_INT(_hw, HW_BYTEORDER, byteorder, CTLFLAG_RD, nullptr, 1234,
	   "System byte order");
SYSCTL_INT(_hw, HW_PAGESIZE, pagesize, CTLFLAG_RD, nullptr, PAGE_SIZE,
	   "System memory page size");
SYSCTL_STRING(_hw, HW_MACHINE, machine, CTLFLAG_RD, machine, 0, "Machine class");
SYSCTL_STRING(_hw, HW_MACHINE_ARCH, machine_arch, CTLFLAG_RD, machine_arch, 0,
	      "System architecture");

// Converts pages to bytes: 131072 pages of 4096 bytes give 536870912. The handler gets a local
// copy, so Maxmem itself is not exposed.
static int sysctl_hw_physmem(SYSCTL_HANDLER_ARGS)
{
	u_long val = (u_long)Maxmem * PAGE_SIZE;
	return sysctl_handle_long(oidp, &val, 0, req);
}
SYSCTL_PROC(_hw, HW_PHYSMEM, physmem, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0,
	    sysctl_hw_physmem, "LU", nullptr);

static int sysctl_hw_usermem(SYSCTL_HANDLER_ARGS)
{
	// Leaves out wired pages, which cannot be paged out. With 131072 pages and 8192 of them wired,
	// 122880 remain, or 503316480 bytes.
	u_long val = ((u_long)physmem - cnt.v_wire_count) * PAGE_SIZE;
	return sysctl_handle_long(oidp, &val, 0, req);
}
SYSCTL_PROC(_hw, HW_USERMEM, usermem, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0,
	    sysctl_hw_usermem, "LU", nullptr);

static int sysctl_hw_realmem(SYSCTL_HANDLER_ARGS)
{
	// Same conversion as for physmem, from a separate page count.
	u_long val = (u_long)realmem * PAGE_SIZE;
	return sysctl_handle_long(oidp, &val, 0, req);
}
SYSCTL_PROC(_hw, HW_REALMEM, realmem, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0,
	    sysctl_hw_realmem, "LU", nullptr);

// Reported in pages, unlike the byte values above, and read straight from the variable that
// usermem starts from.
SYSCTL_ULONG(_hw, OID_AUTO, availpages, CTLFLAG_RD, &physmem, 0, nullptr);

// Memory in 512-byte units, unless the platform knows better.
static int sysctl_hw_512bmem(SYSCTL_HANDLER_ARGS)
{
	// A page of 4096 bytes holds eight units of 512, so 131072 pages give 1048576. A nonzero
	// platform value replaces this.
	int val = platform_sysctl_hw_512bmem != 0 ? platform_sysctl_hw_512bmem
						  : (int)(Maxmem * 8);
	// Passing the value with a null pointer makes it a constant for this request, so a write would
	// fail.
	return sysctl_handle_int(oidp, nullptr, val, req);
}
SYSCTL_PROC(_hw, OID_AUTO, 512bmem, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_hw_512bmem, "I", nullptr);

// user.: limits of the user-level utilities, none of which the kernel
// imposes.

SYSCTL_STRING(_user, USER_CS_PATH, cs_path, CTLFLAG_RD, "", 0,
	      "PATH that finds all the standard utilities");
// Null pointer and value 0: this and the integer entries after it under user. report zero. The
// USER_ constants keep their numbers fixed for programs that ask by number.
SYSCTL_INT(_user, USER_BC_BASE_MAX, bc_base_max, CTLFLAG_RD, nullptr, 0,
	   "Max ibase/obase values in bc(1)");
SYSCTL_INT(_user, USER_BC_DIM_MAX, bc_dim_max, CTLFLAG_RD, nullptr, 0,
	   "Max array size in bc(1)");
SYSCTL_INT(_user, USER_BC_SCALE_MAX, bc_scale_max, CTLFLAG_RD, nullptr, 0,
	   "Max scale value in bc(1)");
SYSCTL_INT(_user, USER_BC_STRING_MAX, bc_string_max, CTLFLAG_RD, nullptr, 0,
	   "Max string length in bc(1)");
SYSCTL_INT(_user, USER_COLL_WEIGHTS_MAX, coll_weights_max, CTLFLAG_RD,
	   nullptr, 0,
	   "Maximum number of weights assigned to an LC_COLLATE locale entry");
SYSCTL_INT(_user, USER_EXPR_NEST_MAX, expr_nest_max, CTLFLAG_RD, nullptr, 0,
	   nullptr);
SYSCTL_INT(_user, USER_LINE_MAX, line_max, CTLFLAG_RD, nullptr, 0,
	   "Max length (bytes) of a text-processing utility's input line");
SYSCTL_INT(_user, USER_RE_DUP_MAX, re_dup_max, CTLFLAG_RD, nullptr, 0,
	   "Maximum number of repeats of a regexp permitted");
SYSCTL_INT(_user, USER_POSIX2_VERSION, posix2_version, CTLFLAG_RD, nullptr, 0,
	   "The version of POSIX 1003.2 with which the system attempts to comply");
SYSCTL_INT(_user, USER_POSIX2_C_BIND, posix2_c_bind, CTLFLAG_RD, nullptr, 0,
	   "Whether C development supports the C bindings option");
SYSCTL_INT(_user, USER_POSIX2_C_DEV, posix2_c_dev, CTLFLAG_RD, nullptr, 0,
	   "Whether system supports the C development utilities option");
SYSCTL_INT(_user, USER_POSIX2_CHAR_TERM, posix2_char_term, CTLFLAG_RD, nullptr,
	   0, nullptr);
SYSCTL_INT(_user, USER_POSIX2_FORT_DEV, posix2_fort_dev, CTLFLAG_RD, nullptr, 0,
	   "Whether system supports FORTRAN development utilities");
SYSCTL_INT(_user, USER_POSIX2_FORT_RUN, posix2_fort_run, CTLFLAG_RD, nullptr, 0,
	   "Whether system supports FORTRAN runtime utilities");
SYSCTL_INT(_user, USER_POSIX2_LOCALEDEF, posix2_localedef, CTLFLAG_RD, nullptr,
	   0, "Whether system supports creation of locales");
SYSCTL_INT(_user, USER_POSIX2_SW_DEV, posix2_sw_dev, CTLFLAG_RD, nullptr, 0,
	   "Whether system supports software development utilities");
SYSCTL_INT(_user, USER_POSIX2_UPE, posix2_upe, CTLFLAG_RD, nullptr, 0,
	   "Whether system supports the user portability utilities");
SYSCTL_INT(_user, USER_STREAM_MAX, stream_max, CTLFLAG_RD, nullptr, 0,
	   "Min Maximum number of streams a process may have open at one time");
SYSCTL_INT(_user, USER_TZNAME_MAX, tzname_max, CTLFLAG_RD, nullptr, 0,
	   "Min Maximum number of types supported for timezone names");

// debug.sizeof: the sizes of these records as this kernel lays them out.
#define SIZEOF_VNODE ((int)sizeof(struct vnode))
// The cast is there because the entry holds an int, while sizeof yields an unsigned size_t.
#define SIZEOF_PROC ((int)sizeof(struct proc))
#define SIZEOF_BIO ((int)sizeof(struct bio))
#define SIZEOF_BUF ((int)sizeof(struct buf))
#define SIZEOF_KINFO_PROC ((int)sizeof(struct kinfo_proc))

// The size is fixed when the kernel is compiled, so it follows any change to the structure without
// an edit here.
SYSCTL_INT(_debug_sizeof, OID_AUTO, vnode, CTLFLAG_RD, nullptr, SIZEOF_VNODE,
	   "sizeof(struct vnode)");
SYSCTL_INT(_debug_sizeof, OID_AUTO, proc, CTLFLAG_RD, nullptr, SIZEOF_PROC,
	   "sizeof(struct proc)");
SYSCTL_INT(_debug_sizeof, OID_AUTO, bio, CTLFLAG_RD, nullptr, SIZEOF_BIO,
	   "sizeof(struct bio)");
SYSCTL_INT(_debug_sizeof, OID_AUTO, buf, CTLFLAG_RD, nullptr, SIZEOF_BUF,
	   "sizeof(struct buf)");
// User programs receive this record from the kernel, so comparing this value with their own sizeof
// shows whether both were built with the same layout.
SYSCTL_INT(_debug_sizeof, OID_AUTO, kinfo_proc, CTLFLAG_RD, nullptr,
	   SIZEOF_KINFO_PROC, "sizeof(struct kinfo_proc)");
