// Every boot-time setting the kernel reads, with the range it may take.
// Each fetch goes through the checked helpers below: a value outside its
// range, or one that is no number, is refused with a warning naming it
// and the caller's default stays (or, for a clamping row, the nearest
// bound is taken). Bounds come from what the value sizes or divides.
// A name missing from the table is still checked against its type's
// range and warned about; the host test tunable_table_test fails on any
// fetch in sys/ that is not in the table or bypasses these helpers.

#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/tunable.h"

#define I32 0x7fffffffLL
#define U32 0xffffffffLL
#define KB 1024LL
#define MB (1024LL * 1024)

// Rows: name ('*' stands for one dotted part's digits or letters), type,
// default (-2: computed at boot), lower and upper bound, out-of-range rule.
#define TUN(n, t, d, lo, hi, oor) {n, TUN_##t, d, lo, hi, TUN_##oor, nullptr}
// A text row whose value must name something (checked by chk).
#define TUNT(n, hi, chk) {n, TUN_STR, 0, 0, hi, TUN_KEEP, chk}

// Each part of a list split at sep is empty or an absolute path; at least
// one part is not empty.
static bool path_list(const char *s, char sep)
{
	bool any = false;
	for (const char *p = s; *p != '\0';) {
		if (*p == sep) {
			p++;
			continue;
		}
		if (*p != '/')
			return false;
		any = true;
		while (*p != '\0' && *p != sep)
			p++;
	}
	return any;
}

static const char *names_directories(const char *s)
{
	return path_list(s, ';') ? nullptr : "list of absolute directories";
}

// "type:device", the type a plain name (no device: the boot device).
static const char *names_root(const char *s)
{
	const char *colon = strchr(s, ':');
	bool ok = colon != nullptr && colon != s;
	for (const char *p = s; ok && p < colon; p++)
		ok = (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9');
	return ok ? nullptr : "root file system (type:device)";
}

static const char *names_switch(const char *s)
{
	return strcmp(s, "enable") == 0 || strcmp(s, "disable") == 0 ? nullptr
	    : "switch (enable or disable)";
}

extern "C" const struct tunable_row tunable_table[] = {
    // Clock and sizes fixed at boot (subr_param): the i8254 cannot tick
    // below 19 Hz, the clock alone fills the CPU far above 10 kHz.
    TUN("kern.hz", INT, 1000, 19, 10000, KEEP),
    TUN("kern.maxswzone", INT, 32 * MB, 0, I32, KEEP),
    TUN("kern.maxbcache", INT, 70 * MB, 0, I32, KEEP),
    // Segment limits: below a megabyte init itself cannot run. The stack
    // is reserved at exec below the user stack top: past half of the 3 GB
    // user space no program text and heap fit beside it.
    TUN("kern.maxtsiz", ULONG, 128 * MB, 1 * MB, U32, KEEP),
    TUN("kern.dfldsiz", ULONG, 128 * MB, 1 * MB, U32, KEEP),
    TUN("kern.maxdsiz", ULONG, 1024 * MB, 1 * MB, U32, KEEP),
    TUN("kern.dflssiz", ULONG, 8 * MB, 1 * MB, 1536 * MB, KEEP),
    TUN("kern.maxssiz", ULONG, 64 * MB, 1 * MB, 1536 * MB, KEEP),
    TUN("kern.sgrowsiz", ULONG, 128 * KB, 4096, 1536 * MB, KEEP),
    // Tables sized from the process count: the uid hash takes maxproc/16
    // chains, so fewer than 16 processes leave it without one.
    TUN("kern.maxusers", INT, -2, 0, (I32 - 20) / 16, KEEP),
    TUN("kern.maxproc", INT, -2, 64, I32, KEEP),
    TUN("kern.maxfiles", INT, -2, 64, I32, KEEP),
    TUN("kern.nbuf", INT, 0, 0, I32, KEEP),
    // The legacy timeout table: the kernel arms its own at start-up.
    TUN("kern.ncallout", INT, -2, 100, 1 << 24, KEEP),
    TUN("kern.lockable_mem_ratio", INT, 3, 1, I32, KEEP),
    TUN("kern.ipc.maxpipekva", INT, -2, 4096, I32, KEEP),
    // Memory (machdep, kern_malloc): physical memory only lowered, the
    // kernel map at least the 12 MB start-up takes, at most 32 bits.
    TUN("hw.physmem", QUAD, 0, 0, U32, KEEP),
    TUN("hw.hasbrokenint12", INT, 0, 0, 1, KEEP),
    TUN("hw.clflush_disable", INT, -1, -1, 1, KEEP),
    TUN("dcons.addr", QUAD, 0, 0, U32, KEEP),
    TUN("dcons.size", QUAD, 0, 0, U32, KEEP),
    TUN("vm.kmem_size_scale", INT, 3, 0, I32, KEEP),
    TUN("vm.kmem_size_max", QUAD, 681574400, 0, U32, KEEP),
    TUN("kern.vm.kmem.size", QUAD, -2, 0xc00000, U32, KEEP),
    TUN("vm.kmem_size", QUAD, -2, 0xc00000, U32, KEEP),
    // The pv entry zone: at least one entry a page, at most a quarter of
    // the kernel's address space; shared pages per process as sized.
    TUN("vm.pmap.pv_entries", INT, 0, 0, 0x10000000 / 24, KEEP),
    TUN("vm.pmap.shpgperproc", INT, 0, 0, 800, CLAMP),
    // Send-file buffers: a hash chain and a page of address space each.
    TUN("kern.ipc.nsfbufs", INT, -2, 16, 0x10000000 / 4096, KEEP),
    TUN("kern.ipc.nmbclusters", INT, -2, 1024, I32, KEEP),
    TUN("kern.ipc.nmbufs", INT, 0, 0, I32, KEEP),
    TUN("kern.ipc.maxsockets", INT, -2, 0, I32, KEEP),
    TUN("kern.ipc.mbuf_throttle_enable", INT, 0, 0, 1, KEEP),  // the platform sets 1
    // Programs of no brand run as the one brand the kernel has.
    TUN("kern.elf32.fallback_brand", INT, 9, 0, 255, KEEP),
    // Switches.
    TUN("debug.debugger_on_panic", INT, 1, 0, 1, KEEP),
    TUN("debug.trace_on_panic", INT, 1, 0, 1, KEEP),
    TUN("debug.redzone", INT, 0, 0, 1, KEEP),
    TUN("debug.bloatometer", INT, 0, 0, 1, KEEP),
    TUN("debug.mpsafevm", INT, 1, 0, 1, KEEP),
    TUN("debug.mpsafenet", INT, 0, 0, 1, KEEP),
    TUN("debug.mpsafevfs", INT, 1, 0, 1, KEEP),
    TUN("debug.ifl_idx_mgr_debug", INT, 0, 0, I32, KEEP),
    TUN("debug.cpufreq.lowest", INT, 0, 0, I32, KEEP),
    TUN("debug.cpufreq.verbose", INT, 0, 0, I32, KEEP),
    TUN("debug.rman_debug", INT, 0, 0, 1, KEEP),
    TUN("hw.bus.devctl_disable", INT, 0, 0, I32, KEEP),
    TUN("dev.status_print_disabled", INT, 0, 0, 1, KEEP),
    // One processor: the switch only says so.
    TUN("kern.smp.disabled", INT, 1, 0, 1, KEEP),
    TUN("kern.log_console_output", INT, 1, 0, 1, KEEP),
    TUN("kern.always_console_output", INT, 0, 0, 1, KEEP),
    // Only after boot (the node): the kernel's root mount and init act
    // as the super-user.
    TUN("security.bsd.suser_enabled", INT, 1, 1, 1, KEEP),
    TUN("vm.redzone.panic", INT, 1, 0, 1, KEEP),
    TUN("vm.idlezero_enable", INT, 1, 0, 1, KEEP),
    TUN("vm.idlezero_maxrun", INT, 16, 0, I32, KEEP),
    // The network dispatch: threads and queue limits; no more threads
    // than CPUs, none (or -1) meaning one a CPU.
    TUN("net.isr.direct", INT, 0, 0, 1, KEEP),
    TUN("net.isr.direct_force", INT, 0, 0, 1, KEEP),
    TUN("net.isr.maxthreads", INT, -1, -1, 64, KEEP),
    TUN("net.isr.defaultthreads", INT, 1, 1, 64, KEEP),
    TUN("net.isr.bindthreads", INT, 0, 0, 1, KEEP),
    TUN("net.isr.maxqlimit", INT, 10240, 1, I32, KEEP),
    TUN("net.isr.defaultqlimit", INT, 256, 1, I32, KEEP),
    // Power of two checked where it is used.
    TUN("net.inet.tcp.tcbhashsize", INT, 512, 1, 1 << 20, KEEP),
    // PCI: IRQs the 8259A pair can take, or the I/O APIC's 255 lines.
    TUN("hw.pci.irq_override_mask", INT, 57080, 0, 0xffff, KEEP),
    // Interrupts in a row before a source is throttled; 0 switches it off.
    TUN("hw.intr_storm_threshold", INT, 500, 0, I32, KEEP),
    TUN("hw.vc.mixed_mode", INT, 0, 0, 1, KEEP),
    // 0 is no IRQ, 255 the invalid mark; the PIR code refuses the rest.
    TUN("hw.pci.link.*.irq", INT, 255, 0, 255, KEEP),
    TUN("hw.pci*.*.INT*.irq", INT, -2, 1, 254, KEEP),
    TUN("hw.pci.enable_io_modes", INT, 1, 0, 1, KEEP),
    TUN("hw.pci.do_power_nodriver", INT, 0, -I32 - 1, I32, KEEP),   // above 2: everything
    TUN("hw.pci.do_power_resume", INT, 1, 0, 1, KEEP),
    TUN("hw.pci.enable_msi", INT, 1, 0, 1, KEEP),
    // CardBus bridges and the CardBus bus.
    TUN("hw.cbb.start_memory", ULONG, 0xf8000000u, 0, U32, KEEP),
    TUN("hw.cbb.start_16_io", ULONG, 0x100, 0, 0xffff, KEEP),
    TUN("hw.cbb.start_32_io", ULONG, 0x1000, 0, 0xffff, KEEP),
    TUN("hw.cbb.debug", ULONG, 0, 0, U32, KEEP),
    TUN("hw.cbb.intr_mask", INT, 57016, 0, 0xffff, KEEP),
    TUN("hw.cardbus.debug", INT, 0, 0, I32, KEEP),
    TUN("hw.cardbus.cis_debug", INT, 0, 0, I32, KEEP),
    TUN("hw.pccard.debug", INT, 0, 0, I32, KEEP),
    TUN("hw.pccard.cis_debug", INT, 0, 0, I32, KEEP),
    // The platform.
    TUN("hw.re.ifs_flags", INT, 0, 0, I32, KEEP),
    TUN("hw.re.replica", INT, 0, 0, 1, KEEP),
    // Client maps hold a bit a client for every record type.
    TUN("kern.ifs_max_clients", INT, 0, 0, 4095, KEEP),
    TUN("kern.max_peer_listeners", INT, 0, 0, 4095, KEEP),
    TUN("kern.ifs_alloc_registry", QUAD, 0, 0, U32, KEEP),
    TUN("debug.pfe_local_idx_override", INT, 0, I32 * -1 - 1, I32, KEEP),
    TUN("vc_disable_global_tnp", INT, -1, I32 * -1 - 1, I32, KEEP),
    TUN("debug.override_block_private_ifstate", INT, 0, I32 * -1 - 1, I32, KEEP),
    TUN("machdep.panic_on_nmi", INT, 1, I32 * -1 - 1, I32, KEEP),
    TUN("machdep.disable_mtrrs", INT, 0, I32 * -1 - 1, I32, KEEP),
    TUN("hw.re.token_provider", INT, 0, I32 * -1 - 1, I32, KEEP),
    TUN("psdre", INT, -1, I32 * -1 - 1, I32, KEEP),
    TUN("psdmodel", INT, -1, I32 * -1 - 1, I32, KEEP),
    TUN("psdid", INT, -1, I32 * -1 - 1, I32, KEEP),
    TUN("cid", INT, -1, I32 * -1 - 1, I32, KEEP),
    TUN("model", INT, 0, I32 * -1 - 1, I32, KEEP),
    TUN("solvadrin_simulation", INT, 0, I32 * -1 - 1, I32, KEEP),
    TUN("ulmoret_simulation", INT, 0, I32 * -1 - 1, I32, KEEP),
    TUN("hw.syscons.sc_no_suspend_vtswitch", INT, 0, 0, 1, KEEP),
    // The ATA driver's switches.
    TUN("hw.ata.ata_dma", INT, 1, 0, 1, KEEP),
    TUN("hw.ata.atapi_dma", INT, 1, 0, 1, KEEP),
    TUN("hw.ata.wc", INT, 1, 0, 1, KEEP),
    TUN("kern.use_boot_mask", INT, 1, 0, 1, KEEP),
    // CAM: the search above lun 7 is a switch.
    TUN("kern.cam.cam_srch_hi", INT, 0, 0, 1, KEEP),
    // Recovery delays (ms) and the bus-settle delay, refused below its
    // minimum by its own setter; the disk driver's retries, time-out (s)
    // and per-unit CDB size (normalised by the driver).
    TUN("kern.cam.periph_selto_delay", INT, 1000, 0, I32, KEEP),
    TUN("kern.cam.periph_noresrc_delay", INT, 500, 0, I32, KEEP),
    TUN("kern.cam.periph_busy_delay", INT, 500, 0, I32, KEEP),
    TUN("kern.cam.scsi_delay", INT, 5000, 0, I32, KEEP),
    TUN("kern.cam.da.retry_count", INT, 4, 0, I32, KEEP),
    TUN("kern.cam.da.default_timeout", INT, 60, 1, I32 / 1000, KEEP),
    TUN("kern.cam.da.*.minimum_cmd_size", INT, 6, 0, I32, KEEP),
    // The configuration-blob zone: only ever raised above its default.
    TUN("kern.nmbgencfgblobs", INT, 1000000, 0, I32, KEEP),
    // Zone limits of TCP: no negative count.
    TUN("net.inet.tcp.maxtcptw", INT, -2, 0, I32, KEEP),
    TUN("net.inet.tcp.reass.maxsegments", INT, -2, 0, I32, KEEP),
    // Owned elsewhere: SACK, the exec argument map (entries of 268 KB in
    // the kernel map), the pages carved for the zones before the VM runs,
    // the old contiguous allocator, the I/O APIC's ExtINT pin, GEOM's
    // trace flags, the PCI window above memory and the master's VC id.
    TUN("net.inet.tcp.sack.enable", INT, 1, 0, 1, KEEP),
    TUN("vm.exec_map_entries", INT, 16, 1, 64, KEEP),
    TUN("vm.boot_pages", INT, 48, 48, 1024, KEEP),  // fewer panic the allocator at boot
    TUN("vm.old_contigmalloc", INT, 0, 0, 1, KEEP),
    TUN("hw.apic.enable_extint", INT, 0, 0, 1, KEEP),
    TUN("kern.geom.debugflags", INT, 0, 0, I32, KEEP),
    TUN("hw.pci.host_mem_start", ULONG, 0x80000000u, 0, U32, KEEP),
    TUN("hw.re.mc_vc_mid", INT, -1, -1, I32, KEEP),
    // Texts: the upper bound is the longest value taken.
    TUNT("machdep.bios.pci", 16, names_switch),
    TUNT("machdep.bios.pnp", 16, names_switch),
    TUNT("vfs.root.mountfrom", 1023, names_root),
    // start_init tries each entry of the list in turn; a longer list is
    // cut to what its buffer holds, as start_init would cut it.
    TUN("init_path", STR, 0, 0, 1023, CLAMP),
    TUN("vm.blacklist", STR, 0, 0, 1023, KEEP),
    TUNT("module_path", 1023, names_directories),
};
extern "C" const int tunable_table_count =
    sizeof(tunable_table) / sizeof(tunable_table[0]);

// '*' matches one run of characters other than '.'.
static bool name_matches(const char *pat, const char *s)
{
	for (; *pat != '\0'; pat++, s++) {
		if (*pat == '*') {
			const char *e = s;
			while (*e != '\0' && *e != '.')
				e++;
			for (; e >= s; e--)
				if (name_matches(pat + 1, e))
					return true;
			return false;
		}
		if (*pat != *s)
			return false;
	}
	return *s == '\0';
}

extern "C" const struct tunable_row *tunable_lookup(const char *name)
{
	for (int i = 0; i < tunable_table_count; i++)
		if (name_matches(tunable_table[i].name, name))
			return &tunable_table[i];
	return nullptr;
}

static void type_range(int type, quad_t *lo, quad_t *hi)
{
	switch (type) {
	case TUN_INT:
	case TUN_LONG:
		*lo = -I32 - 1;
		*hi = I32;
		break;
	case TUN_ULONG:
		*lo = 0;
		*hi = U32;
		break;
	default:
		*lo = -0x7fffffffffffffffLL - 1;
		*hi = 0x7fffffffffffffffLL;
	}
}

// The value of name within [lo, hi] narrowed by its row: 1 when one was
// taken into *val, 0 when it is absent or refused (with a warning).
static int fetch_checked(const char *name, int type, quad_t *val, quad_t lo,
			 quad_t hi)
{
	char *s = getenv(name);
	if (s == nullptr)
		return 0;
	const struct tunable_row *row = tunable_lookup(name);
	quad_t tlo, thi;
	type_range(row != nullptr ? row->type : type, &tlo, &thi);
	if (lo < tlo)
		lo = tlo;
	if (hi > thi)
		hi = thi;
	if (row == nullptr)
		printf("WARNING: tunable %s is not in the kernel's table\n", name);
	else {
		if (row->lo > lo)
			lo = row->lo;
		if (row->hi < hi)
			hi = row->hi;
	}
	quad_t v;
	int ok = getenv_quad(name, &v), taken = 0;
	if (!ok)
		printf("WARNING: %s=\"%s\" is not a number, ignored\n", name, s);
	else if ((v < lo || v > hi) && row != nullptr && row->oor == TUN_CLAMP) {
		*val = v < lo ? lo : hi;
		printf("WARNING: %s=%s is out of range (%lld..%lld), %lld taken\n",
		       name, s, (long long)lo, (long long)hi, (long long)*val);
		taken = 1;
	} else if (v < lo || v > hi)
		printf("WARNING: %s=%s is out of range (%lld..%lld), ignored\n", name,
		       s, (long long)lo, (long long)hi);
	else {
		*val = v;
		taken = 1;
	}
	freeenv(s);
	return taken;
}

extern "C" int tunable_fetch_range(const char *name, quad_t *val, quad_t lo,
				   quad_t hi)
{
	return fetch_checked(name, TUN_QUAD, val, lo, hi);
}

extern "C" int tunable_int_fetch(const char *name, int *var)
{
	quad_t v;
	if (!fetch_checked(name, TUN_INT, &v, -I32 - 1, I32))
		return 0;
	*var = (int)v;
	return 1;
}

extern "C" int tunable_long_fetch(const char *name, long *var)
{
	quad_t v;
	if (!fetch_checked(name, TUN_LONG, &v, -I32 - 1, I32))
		return 0;
	*var = (long)v;
	return 1;
}

extern "C" int tunable_ulong_fetch(const char *name, u_long *var)
{
	quad_t v;
	if (!fetch_checked(name, TUN_ULONG, &v, 0, U32))
		return 0;
	*var = (u_long)v;
	return 1;
}

extern "C" int tunable_quad_fetch(const char *name, quad_t *var)
{
	return fetch_checked(name, TUN_QUAD, var, -0x7fffffffffffffffLL - 1,
			     0x7fffffffffffffffLL);
}

// A text setting: its value (to be released with freeenv) or null when
// it is absent, unknown or longer than its row allows.
extern "C" char *tunable_getenv(const char *name)
{
	char *s = getenv(name);
	if (s == nullptr)
		return nullptr;
	const struct tunable_row *row = tunable_lookup(name);
	if (row == nullptr || row->type != TUN_STR) {
		printf("WARNING: tunable %s is not in the kernel's table\n", name);
	} else if ((quad_t)strlen(s) > row->hi && row->oor == TUN_CLAMP) {
		s[row->hi] = '\0';
	} else if ((quad_t)strlen(s) > row->hi) {
		printf("WARNING: %s is longer than %lld bytes, ignored\n", name,
		       (long long)row->hi);
		freeenv(s);
		return nullptr;
	} else if (const char *what = row->names != nullptr ? row->names(s) : nullptr) {
		printf("WARNING: %s=\"%s\" names no %s, ignored\n", name, s, what);
		freeenv(s);
		return nullptr;
	}
	return s;
}

extern "C" int tunable_str_fetch(const char *name, char *var, int size)
{
	char *s = tunable_getenv(name);
	if (s == nullptr)
		return 0;
	if (size > 0)
		strlcpy(var, s, (size_t)size);
	freeenv(s);
	return 1;
}
