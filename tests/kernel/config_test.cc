// Boot-time configuration as the booted kernel sees it: tunables and
// hints given on the command line, the dynamic environment, the sysctl
// tree's base nodes and the message buffer read through it, and event
// handlers on real locks.

#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/hints.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/smp.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "i386/include/md_var.h"
#include "vm/vm_map.h"
#include "vm/vm_kern.h"

// The runner passes what it booted with as "ktest.*" environment words.
static long env_long(const char *name, long dflt)
{
	char *v = getenv(name);
	long n = v ? (long)strtoul(v, nullptr, 0) : dflt;
	freeenv(v);
	return n;
}

// Applied at SI_SUB_TUNABLES from "ktest.tunable=3k".
static int ktest_tunable = 5;
TUNABLE_INT("ktest.tunable", &ktest_tunable);

KTEST(env_tunables_reach_the_kernel)
{
	KT_CHECK_EQ(ktest_tunable, 3 * 1024);
	KT_CHECK_EQ(maxdsiz, (u_long)env_long("ktest.maxdsiz", 0x40000000));
	KT_CHECK_EQ(maxusers, env_long("ktest.maxusers", 16));
	// A clock rate that would divide by zero keeps the default.
	KT_CHECK_EQ(hz, 1000);
	KT_CHECK_EQ(tick, 1000);

	u_long dsiz = 0;
	size_t len = sizeof(dsiz);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.maxdsiz", &dsiz, &len,
					nullptr, 0, nullptr, 0),
		    0);
	KT_CHECK_EQ(dsiz, maxdsiz);
}

// Settings other subsystems own reach them before they are used: the
// exec argument map is sized from its entry count at VM start-up (an
// entry is 0x43000 bytes), the others read back through their nodes.
// Unset, each holds its value at build time.
KTEST(env_owners_read_their_tunables)
{
	static const struct {
		const char *node, *given;
		int dflt;
	} ints[] = {
	    {"net.inet.tcp.sack.enable", "ktest.sack", 1},
	    {"vm.exec_map_entries", "ktest.exec_map_entries", 16},
	    {"vm.boot_pages", "ktest.boot_pages", 48},
	    {"vm.old_contigmalloc", "ktest.old_contigmalloc", 0},
	    // Off when built; the platform start-up turns it on, then applies
	    // the setting again.
	    {"kern.ipc.mbuf_throttle_enable", "ktest.mbuf_throttle_enable", 1},
	};
	for (const auto &t : ints) {
		int v = -100;
		size_t len = sizeof(v);
		KT_CHECK_EQ(kernel_sysctlbyname(curthread, t.node, &v, &len, nullptr, 0,
						nullptr, 0),
			    0);
		if (v != env_long(t.given, t.dflt))
			printf("%s is %d\n", t.node, v);
		KT_CHECK_EQ(v, env_long(t.given, t.dflt));
	}
	KT_CHECK_EQ(vm_map_max(exec_map) - vm_map_min(exec_map),
		    (vm_offset_t)env_long("ktest.exec_map_entries", 16) * 0x43000);
}

KTEST(env_is_dynamic)
{
	KT_REQUIRE(dynamic_kenv == 1);
	char *v = getenv("ktest.probe");
	KT_CHECK_STREQ(v, "hello=world");
	freeenv(v);
	KT_CHECK_EQ(setenv("ktest.scratch", "1"), 0);
	KT_CHECK(testenv("ktest.scratch"));
	KT_CHECK_EQ(unsetenv("ktest.scratch"), 0);
	KT_CHECK(!testenv("ktest.scratch"));
	// A value longer than the copy holds was left out of the table.
	if (env_long("ktest.longgone", 0))
		KT_CHECK(!testenv("ktest.long"));
}

// Hints from the command line count only where the environment is a hint
// source; this system reads the compiled-in block.
KTEST(hints_from_the_command_line)
{
	int v = 0;
	KT_CHECK_EQ(hintmode, HINTMODE_STATIC);
	KT_CHECK_EQ(resource_int_value("sio", 0, "irq", &v), 0);
	KT_CHECK_EQ(v, 4);
	KT_CHECK_EQ(resource_int_value("ktest", 0, "port", &v), ENOENT);

	hintmode = HINTMODE_FALLBACK;
	checkmethod = 1;
	KT_CHECK_EQ(resource_int_value("ktest", 0, "port", &v), 0);
	KT_CHECK_EQ(v, 0x2f8);
	// The wildcard unit given on the command line.
	KT_CHECK_EQ(resource_int_value("ktest", 5, "irq", &v), 0);
	KT_CHECK_EQ(v, 11);

	hintmode = HINTMODE_STATIC;
	checkmethod = 1;
	KT_CHECK_EQ(resource_int_value("ktest", 0, "port", &v), ENOENT);
	KT_CHECK_EQ(resource_disabled("apic", 0), 1);
}

static int get(const char *name, void *buf, size_t len)
{
	size_t l = len;
	return kernel_sysctlbyname(curthread, name, buf, &l, nullptr, 0, nullptr,
				   0);
}

static long get_long(const char *name)
{
	long v = -1;
	int error = get(name, &v, sizeof(v));
	return error == 0 ? v : -1000 - error;
}

KTEST(sysctl_base_nodes)
{
	char buf[1024];
	KT_CHECK_EQ(get("kern.ostype", buf, sizeof(buf)), 0);
	KT_CHECK_STREQ(buf, "TARNO");
	KT_CHECK_EQ(get("kern.osrelease", buf, sizeof(buf)), 0);
	KT_CHECK_STREQ(buf, osrelease);
	KT_CHECK_EQ(get("kern.version", buf, sizeof(buf)), 0);
	KT_CHECK_STREQ(buf, version);
	KT_CHECK_EQ(get("kern.bootfile", buf, sizeof(buf)), 0);
	KT_CHECK_STREQ(buf, kernelname);
	KT_CHECK_EQ(get("kern.ident", buf, sizeof(buf)), 0);
	KT_CHECK_STREQ(buf, "GENERIC");
	KT_CHECK_EQ(get("hw.machine_arch", buf, sizeof(buf)), 0);
	KT_CHECK_STREQ(buf, "i386");

	KT_CHECK_EQ(get_long("kern.osrevision"), 199506);
	KT_CHECK_EQ(get_long("kern.osreldate"), 601000);
	KT_CHECK_EQ(get_long("kern.maxproc"), maxproc);
	KT_CHECK_EQ(get_long("kern.maxusers"), maxusers);
	KT_CHECK_EQ(get_long("kern.securelevel"), securelevel);
	KT_CHECK_EQ(get_long("hw.ncpu"), 1);
	KT_CHECK_EQ(mp_ncpus, 1);
	KT_CHECK_EQ(get_long("hw.pagesize"), 4096);
	KT_CHECK_EQ(get_long("hw.byteorder"), 1234);
	KT_CHECK_EQ(get_long("hw.physmem"), Maxmem * 4096);
	KT_CHECK_EQ(get_long("hw.realmem"), realmem * 4096);
	KT_CHECK_EQ(get_long("hw.availpages"), physmem);
	KT_CHECK_EQ(get_long("hw.512bmem"), Maxmem * 8);
	KT_CHECK_EQ(get_long("debug.boothowto"), boothowto);
	KT_CHECK_EQ(get_long("debug.bootverbose"), bootverbose);
	KT_CHECK_EQ(get_long("kern.iov_max"), 1024);
	KT_CHECK_EQ(get_long("kern.log_console_output"), log_console_output);
	// debug.sizeof follows the records as this kernel lays them out.
	KT_CHECK_EQ(get_long("debug.sizeof.vnode"), (long)sizeof(struct vnode));
	KT_CHECK_EQ(get_long("debug.sizeof.proc"), (long)sizeof(struct proc));
	KT_CHECK_EQ(get_long("debug.sizeof.bio"), (long)sizeof(struct bio));
	KT_CHECK_EQ(get_long("debug.sizeof.buf"), (long)sizeof(struct buf));
	KT_CHECK_EQ(get_long("debug.sizeof.kinfo_proc"), 1096);

	// Memory the machine start-up sized: the runner's -m.
	long mem = env_long("ktest.memsize", 0);
	if (mem != 0 && env_long("ktest.physmem_cap", 0) == 0) {
		KT_CHECK(get_long("hw.physmem") <= mem);
		KT_CHECK(get_long("hw.physmem") > mem - 2 * 1024 * 1024);
	}

	// Read-only entries refuse writes before their handlers run.
	int one = 1;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.osrevision", nullptr,
					nullptr, &one, sizeof(one), nullptr, 0),
		    EPERM);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "hw.physmem", nullptr,
					nullptr, &one, sizeof(one), nullptr, 0),
		    EPERM);
}

// The next-leaf walk visits the whole tree and ends.
KTEST(sysctl_walk_ends)
{
	int name[CTL_MAXNAME + 2] = {0, 2};
	u_int namelen = 2;
	int leaves = 0;
	bool saw_ostype = false;
	for (;;) {
		int next[CTL_MAXNAME];
		size_t len = sizeof(next), ret = 0;
		if (kernel_sysctl(curthread, name, namelen, next, &len, nullptr,
				  0, &ret, 0) != 0)
			break;
		u_int n = ret / sizeof(int);
		KT_REQUIRE(n >= 1 && n <= CTL_MAXNAME);
		memcpy(name + 2, next, ret);
		namelen = 2 + n;
		saw_ostype |= n == 2 && next[0] == 1 && next[1] == 1;
		KT_REQUIRE(++leaves < 5000);
	}
	KT_CHECK(saw_ostype);
	KT_CHECK(leaves > 60);
}

// What printf writes comes back through kern.msgbuf.
KTEST(sysctl_msgbuf_returns_printf_output)
{
	KT_REQUIRE(msgbufmapped);
	printf("ktest msgbuf marker %d\n", 4242);
	size_t size = msgbufp->msg_size + 16, ret = 0;
	char *buf = (char *)malloc(size, M_TEMP, M_WAITOK);
	int qoid[CTL_MAXNAME];
	size_t qlen = sizeof(qoid), qret = 0;
	int q[2] = {0, 3};
	const char *nm = "kern.msgbuf";
	KT_REQUIRE(kernel_sysctl(curthread, q, 2, qoid, &qlen, nm, strlen(nm),
				 &qret, 0) == 0);
	KT_CHECK_EQ(kernel_sysctl(curthread, qoid, qret / sizeof(int), buf,
				  &size, nullptr, 0, &ret, 0),
		    0);
	KT_CHECK(ret >= 20);
	const char *want = "ktest msgbuf marker 4242";
	size_t wl = strlen(want);
	bool found = false;
	for (size_t i = 0; i + wl <= ret && !found; i++)
		found = memcmp(buf + i, want, wl) == 0;
	KT_CHECK(found);
	free(buf, M_TEMP);
}

typedef void (*ktest_eh_fn)(void *arg, int *sum);
EVENTHANDLER_DECLARE(ktest_event, ktest_eh_fn);

static void ktest_eh_add(void *arg, int *sum)
{
	*sum = *sum * 10 + (int)(intptr_t)arg;
}

KTEST(eventhandler_priorities)
{
	eventhandler_tag a = EVENTHANDLER_REGISTER(ktest_event, ktest_eh_add,
						   (void *)1, 10000);
	eventhandler_tag b = EVENTHANDLER_REGISTER(ktest_event, ktest_eh_add,
						   (void *)2, 0);
	eventhandler_tag c = EVENTHANDLER_REGISTER(ktest_event, ktest_eh_add,
						   (void *)3, 10000);
	int sum = 0;
	EVENTHANDLER_INVOKE(ktest_event, &sum);
	KT_CHECK_EQ(sum, 213);
	EVENTHANDLER_DEREGISTER(ktest_event, a);
	EVENTHANDLER_DEREGISTER(ktest_event, b);
	EVENTHANDLER_DEREGISTER(ktest_event, c);
	sum = 0;
	EVENTHANDLER_INVOKE(ktest_event, &sum);
	KT_CHECK_EQ(sum, 0);
	KT_CHECK_EQ(resource_request(1), EOPNOTSUPP);
}

// A long copy's yield gives Giant up completely and takes it back to the
// same depth.
KTEST(uio_yield_restores_giant)
{
	struct thread *td = curthread;
	// The thread running this is running, whether or not start-up has
	// recorded it yet; the switch puts it back on the run queue.
	if (!TD_IS_RUNNING(td))
		TD_SET_RUNNING(td);
	mtx_lock(&Giant);
	mtx_lock(&Giant);
	bool owned = mtx_owned(&Giant);
	u_int depth = Giant.mtx_recurse;
	int switches = td->td_swvoltick;
	uio_yield();
	KT_CHECK_EQ(td->td_swvoltick, switches + 1);
	KT_CHECK(mtx_owned(&Giant) == owned);
	KT_CHECK_EQ(Giant.mtx_recurse, depth);
	KT_CHECK(!mtx_owned(&sched_lock));
	mtx_unlock(&Giant);
	mtx_unlock(&Giant);
}

MALLOC_DECLARE(M_LINKER);
MALLOC_DECLARE(M_MODULE);
MALLOC_DECLARE(M_MTXPOOL);
MALLOC_DECLARE(M_DEVSTAT);
MALLOC_DECLARE(M_GPROF);
MALLOC_DECLARE(M_STACK);
MALLOC_DECLARE(M_TASKQUEUE);
MALLOC_DECLARE(M_ENTROPY);
MALLOC_DECLARE(M_TURNSTILE);
MALLOC_DECLARE(M_GZIP);
MALLOC_DECLARE(M_KENV);
MALLOC_DECLARE(M_BUS);
MALLOC_DECLARE(M_BUS_SC);
MALLOC_DECLARE(M_DEVT);
MALLOC_DECLARE(M_EVENTHANDLER);
MALLOC_DECLARE(M_INDEXBUCKET);
MALLOC_DECLARE(M_KOBJ);
MALLOC_DECLARE(M_RMAN);
MALLOC_DECLARE(M_SBUF);
MALLOC_DECLARE(M_SYSCTL);
MALLOC_DECLARE(M_SYSCTLOID);
MALLOC_DECLARE(M_SYSCTLTMP);
MALLOC_DECLARE(M_IOV);
MALLOC_DECLARE(M_UNIT);

// The foundation's memory types are registered under the names reports
// print (typed from the list of the system's types).
KTEST(malloc_foundation_types)
{
	static const struct {
		struct malloc_type *type;
		const char *name;
	} types[] = {
	    {M_TEMP, "temp"},        {M_DEVBUF, "devbuf"},
	    {M_CACHE, "cache"},      {M_GZIP, "Gzip trees"},
	    {M_KENV, "kenv"},        {M_LINKER, "linker"},
	    {M_MODULE, "module"},    {M_MTXPOOL, "mtx_pool"},
	    {M_SYSCTL, "sysctl"},    {M_SYSCTLOID, "sysctloid"},
	    {M_SYSCTLTMP, "sysctltmp"}, {M_BUS, "bus"},
	    {M_BUS_SC, "bus-sc"},    {M_DEVSTAT, "devstat"},
	    {M_EVENTHANDLER, "eventhandler"}, {M_KOBJ, "kobj"},
	    {M_GPROF, "gprof"},      {M_RMAN, "rman"},
	    {M_SBUF, "sbuf"},        {M_STACK, "stack"},
	    {M_TASKQUEUE, "taskqueue"}, {M_TURNSTILE, "turnstiles"},
	    {M_UNIT, "Unitno"},      {M_IOV, "iov"},
	    {M_DEVT, "cdev"},        {M_ENTROPY, "entropy"},
	    {M_INDEXBUCKET, "idxbucket"},
	};
	for (const auto &t : types) {
		bool listed = false;
		for (struct malloc_type *mtp = kmemstatistics; mtp != nullptr; mtp = mtp->ks_next)
			listed |= mtp == t.type;
		KT_CHECK(listed);
		KT_CHECK_STREQ(t.type->ks_shortdesc, t.name);
	}
}

// Every memory type the system registers at start-up, by the short name
// reports print (typed from the list of the system's types).
KTEST(malloc_system_types)
{
	static const char *const names[] = {
	    "CAM periph", "CAM queue", "CAM dev queue", "CAM ccb queue", "CAM SIM",
	    "CAM XPT", "ata_generic", "ad_driver", "ata_dma", "ata_pci", "ipmi",
	    "MD disk", "MD sectors", "Gzip trees", "entropy", "USB", "USBdev", "USBHC",
	    "DEVFS2", "DEVFS3", "DEVFS1", "DEVFS_RULE", "DEVFS", "MSDOSFS node",
	    "MSDOSFS mount", "MSDOSFS FAT", "pfs_nodes", "pfs_vncache", "GEOM",
	    "ISOFS mount", "ISOFS node", "cdev", "file desc", "file desc to leader",
	    "sigio", "kenv", "kqueue", "proc-args", "zombie", "ithread", "prison",
	    "KTRACE", "linker", "lockf", "ifa_list", "ifstateSLLNode", "cache",
	    "devbuf", "temp", "ip6opt", "ip6ndp", "in6ifmulti", "in6grentry",
	    "iftable", "iflogical", "iffamily", "rtnexthop", "metrics", "inifmulti",
	    "ingrentry", "rnode", "rcache", "iflist", "tagnh", "ifdevice", "ifstat",
	    "rtdata", "ktracer", "ipfw", "ifmaddr", "rtable", "sysctl", "ifaddr",
	    "socket", "rxlabel", "mkey", "pfe_ipc", "maux", "ifstate", "ifstrace",
	    "idxbucket", "itable16", "itable32", "itable48", "itable64", "lr", "asp",
	    "ifservice", "iffclassstat", "l2tp", "pic", "pfestat", "iffrstat",
	    "destprof", "ippool", "gencfg", "dialerFltList", "iso_ether_nh",
	    "nd6intfnh", "wuz", "idl", "ifpolstats", "rtsmsg", "vlan", "fdbnh",
	    "ksdbc", "ksdbs", "InterFaceBridgeDomain", "mesh-group", "analyzer",
	    "ifl_qstats", "ifl_st_ctl", "ifl_oam_lfm_flags", "ifl_tlv_info",
	    "comp-mrt", "fmgrp", "sample", "unnum-nh-table", "devrt", "fc_fabric",
	    "ddos", "assoc", "vpls_lc_instance", "unnum_donor_ifa_dep_entry", "cnt",
	    "free", "module", "mtx_pool", "pgrp", "session", "subproc", "proc", "cred",
	    "plimit", "uidinfo", "sysctloid", "sysctltmp", "umtx", "SWAP", "bus",
	    "bus-sc", "devstat", "eventhandler", "kobj", "gprof", "rman", "sbuf",
	    "stack", "taskqueue", "turnstiles", "Unitno", "iov", "ioctlops", "select",
	    "ttys", "ptys", "accf", "mbextcnt", "mbuf_tag", "soname", "pcb",
	    "BIO buffer", "vfscache", "cluster_save buffer", "Export Host", "VFS hash",
	    "vnodes", "mount", "vnodemarker", "BPF", "IF UNNUM", "opaque_tlv",
	    "ifl_idx_mgr", "ibitmap", "RNH index usage tracking", "rtn_iff_list",
	    "fib_loc", "ipid", "syncache", "tcpmss", "l3rnh", "COS", "Collector",
	    "Flow aggregator", "p1003.1b", "pagedep", "inodedep", "newblk",
	    "bmsafemap", "allocdirect", "indirdep", "allocindir", "freefrag",
	    "freeblks", "freefile", "diradd", "mkdir", "dirrem", "newdirblk",
	    "savedino", "UFS quota", "UFS mount", "UMAHash", "VM pgdata", "atkbddev",
	    "isadev", "I/O APIC", "legacydrv", "memdesc", "MP Table", "nexusdev",
	    "$PIR", "gresstatevarlog",
	};
	for (const char *name : names) {
		int found = 0;
		for (struct malloc_type *mtp = kmemstatistics; mtp != nullptr; mtp = mtp->ks_next)
			found += strcmp(mtp->ks_shortdesc, name) == 0;
		if (found == 0)
			printf("memory type \"%s\" not registered\n", name);
		KT_CHECK(found > 0);
	}
}
