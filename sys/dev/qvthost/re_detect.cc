// Routing-engine model detection at early start-up: SMBIOS strings and
// BIOS signatures pick the constant model record `this_re`.

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"

#include "i386/include/bios.h"
#include "i386/include/cpufunc.h"
#include "i386/include/md_var.h"

#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// A later subsystem: the board's ID EEPROM name.
extern "C" void set_re_name(void) __attribute__((weak));

#ifdef HOST_TEST
extern "C" uint64_t host_rdmsr(u_int msr);
static uint64_t read_msr(u_int msr) { return host_rdmsr(msr); }
#else
static uint64_t read_msr(u_int msr) { return rdmsr(msr); }
#endif

extern "C" {

// Null until wqz_set_this_re runs, which always leaves a record here, if only the default one.
const struct re_info_t *this_re;
const struct vemor_bootdev *vemor_bootdevs = vemor_bootdevs_standard;
int qvt_re_xul_blade;
char re_model[64], re_name[64];
// Keeps "default" when the detection finds no version string.
char re_biosversion[64] = "default";
char re_biosdate[64], re_biosid[64];
static int qvt_disk_no_standby;

// Board ids of the BIOS block at byte 145, in the order they are tried.
static const char *const kontron_board_ids[] = {"T2494QA", "T2495QB", "T4740KC",
						"T4840KD", "T4270KE", "T2875##"};

// Searched by type, so the order is free. A type with no row ends up with the tamsi record.
static const struct {
	int type;
	const struct re_info_t *rec;
} re_types[] = {
	{0, &tamsi_data},       {1, &re_10_data},        {2, &re_20_data},
	{3, &re_30_data},       {4, &re_40_data},        {5, &re_50_data},
	{10, &re_50plus_data},  {11, &re_2000_data},     {12, &re_1000_data},
	{15, &re_2000_4_data},  {16, &re_1300_4_data},   {19, &re_xulhs21_data},
	{20, &re_qzp_lcc_data}, {21, &re_qzp_sfc_data},  {22, &re_q7_data},
	{23, &re_q7_4_data},    {24, &re_q7_4c_data},    {129, &re_qzp_lcc_16g_data},
	{130, &re_vostra_data},
};

// Type 24 is the 4-core form of type 23's board: a record of its own
// carries its model id, so the constant records are never written.
void wqz_set_this_re(int type)
{
	// Only a warning: the second call still replaces the record.
	if (this_re != nullptr)
		printf("Warning: set_re called with this_re already set");
	for (const auto &t : re_types)
		if (t.type == type) {
			this_re = t.rec;
			return;
		}
	printf("using default, setting this_re to Tamsi");
	this_re = &tamsi_data;
}

const struct re_info_t *qvt_get_re_info(void) { return this_re; }

static void copy_name(const char *name)
{
	strlcpy(re_name, name, sizeof re_name);
	if (bootverbose)
		printf("RE_NAME: %s\n", re_name);
}

// The row with id 0 ends the table, and its name is the answer for an id that is not listed.
void select_re_name(int id)
{
	const struct re_model_name_row *r = re_model_names;
	while (r->id != 0 && r->id != id)
		r++;
	copy_name(r->name);
}

void qvt_set_re_name(const char *name) { copy_name(name); }

// The core count is in the upper half of the low word: 0x00040008 gives 4. Reading a
// model-specific register the processor lacks raises a fault, so kontron_type calls this only
// after the board id has matched.
int re_q7_num_cores(void) { return (int)((read_msr(0x35) >> 16) & 0xffff); }

} // extern "C"

// A null string simply does not match, so SMBIOS answers can be passed in unchecked.
static bool starts_with(const char *s, const char *prefix)
{
	return s != nullptr && strncmp(s, prefix, strlen(prefix)) == 0;
}

// The physical address of a BIOS-area match, and whether `span` bytes
// from it stay below 1 MB.
static bool bios_span_ok(uint32_t va, uint32_t span)
{
	// Zero means the signature was not found. A block at physical 0xfff80 with a span of 227 would
	// end at 0x100063, past 1 MB, and is refused.
	return va != 0 && BIOS_VADDRTOPADDR(va) + span <= BIOS_ROM_END;
}

// Copies a text field of at most `len` bytes and terminates it.
static void copy_field(char *dst, size_t size, const uint8_t *src, size_t len)
{
	// The source need not be terminated. Copying stops at a NUL, after `len` bytes or one short of
	// `size`, so a 64-byte field fills a 64-byte buffer with 63 characters and the NUL.
	size_t n = 0;
	while (n < len && n + 1 < size && src[n] != '\0') {
		dst[n] = (char)src[n];
		n++;
	}
	dst[n] = '\0';
}

// The "BCPSYS" block: accepted only when every field read lies below
// 1 MB (the id at byte 163 is the furthest, 64 bytes long).
#define BCPSYS_SPAN (163 + 64)

static const uint8_t *bcpsys_find(void)
{
	uint32_t va = bios_sigsearch(0xf0000, "BCPSYS", 6, 1, 0);
	return bios_span_ok(va, BCPSYS_SPAN) ? (const uint8_t *)va : nullptr;
}

// Without the block the three strings keep their earlier values. The version starts only nine
// bytes before the id, so without a NUL between them it runs on into the id.
extern "C" void emerson_get_bios_version(void)
{
	const uint8_t *b = bcpsys_find();
	if (b == nullptr)
		return;
	copy_field(re_biosversion, sizeof re_biosversion, b + 154, 64);
	copy_field(re_biosdate, sizeof re_biosdate, b + 15, 64);
	copy_field(re_biosid, sizeof re_biosid, b + 163, 64);
}

// The string after the baseboard maker's in its structure.
static const char *smbios_maker_next(void)
{
	uint8_t *p = smbios_get_struct(2);
	// Byte 1 is the structure's length and byte 4 the number of the maker's string, so the length
	// must exceed 4 before byte 4 is read. Number 0 means no string; number 1 makes this ask for
	// string 2.
	if (p == nullptr || p[1] <= 4 || p[4] == 0)
		return nullptr;
	return smbios_get_string(p[4] + 1, p);
}

// The record has to be chosen before the name, because the name is looked up by the record's model
// id.
static void select_and_name(int type)
{
	qvt_re_type = (uint32_t)type;
	wqz_set_this_re(type);
	select_re_name(this_re->model_id);
}

// The padding spaces are part of the comparison and keep the plain product apart from the "LE"
// one. For "LE", a memory size of exactly 8388608 picks the LCC type and any other size the 16G
// type. An unmatched product stays type 0 with the tamsi record, but still gets the qzp boot
// table.
static void detect_emerson(void)
{
	const char *prod = smbios_maker_next();
	int type = 0;
	if (prod != nullptr && strncmp(prod, "CPCI-8xx    ", 12) == 0)
		type = RE_TYPE_QZP_SFC;
	else if (prod != nullptr && strncmp(prod, "CPCI-8xx LE   ", 14) == 0)
		type = smbios_mem_size() == 8388608ul ? RE_TYPE_QZP_LCC : RE_TYPE_QZP_LCC_16G;
	emerson_get_bios_version();
	vemor_bootdevs = vemor_bootdevs_qzp;
	select_and_name(type);
}

static void copy_smbios_biosversion(void)
{
	const char *v = smbios_biosversion();
	if (v != nullptr)
		strlcpy(re_biosversion, v, sizeof re_biosversion);
}

// Needs both the BIOS version prefix and the product name. On false no type or record is set, so
// the caller can go on probing, though `re_biosversion` may already have been replaced.
static bool detect_ibm(void)
{
	copy_smbios_biosversion();
	if (!starts_with(re_biosversion, "-[LJE") ||
	    !starts_with(smbios_get_sysinfo_product(), "IBM eServer BladeCenter HS21"))
		return false;
	xul_get_bbd_data();
	qvt_re_xul_blade = 1;
	vemor_bootdevs = vemor_bootdevs_xulhs21;
	select_and_name(RE_TYPE_XULHS21);
	return true;
}

// A product that is missing or unknown leaves type 0 and the standard boot table; the record is
// then the tamsi one.
static void detect_force(void)
{
	const char *prod = smbios_maker_next();
	int type = 0;
	if (starts_with(prod, "CPCI-765")) {
		type = RE_TYPE_30;
	} else if (starts_with(prod, "CPCI-766")) {
		type = RE_TYPE_40;
		vemor_bootdevs = vemor_bootdevs_re4;
	}
	copy_smbios_biosversion();
	qvt_re_type = (uint32_t)type;
	wqz_set_this_re(type);
}

// The low byte of this CPUID word is the processor's brand index, which kontron_type uses to tell
// boards with the same id apart.
static int brand_index(void) { return (int)(cpu_procinfo & 0xff); }

// The Kontron boards: the board id picks the type and boot table.
static int kontron_type(const char *id)
{
	// `which` is the position in kontron_board_ids, so the cases below depend on that array's
	// order. Only 7 bytes are compared, as the id in the BIOS block need not be terminated.
	int which = -1;
	for (int i = 0; i < 6; i++)
		if (strncmp(id, kontron_board_ids[i], 7) == 0) {
			which = i;
			break;
		}
	switch (which) {
	case 0: case 1:
		vemor_bootdevs = vemor_bootdevs_re_q7;
		// Mask 0xff replaces the whole byte with 1, and kind 0 updates the CMOS checksum with it.
		qvtre_cmos_out(0x5f, 0xff, 1, 0x70, 0x71, 0);
		// "T2495QB" covers two types: four cores give RE_TYPE_Q7_4C, any other count RE_TYPE_Q7_4.
		return which == 0 ? RE_TYPE_Q7 : (re_q7_num_cores() == 4 ? RE_TYPE_Q7_4C : RE_TYPE_Q7_4);
	case 2: case 3:
		vemor_bootdevs = vemor_bootdevs_re_2000;
		qvtre_cmos_out(0x5f, 0xff, 1, 0x70, 0x71, 0);
		if (which == 2)
			return brand_index() == 0x16 ? RE_TYPE_2000 : RE_TYPE_1000;
		return brand_index() == 0x16 ? RE_TYPE_2000_4 : RE_TYPE_1300_4;
	case 4:
		qvtre_cmos_out(0x4e, 0xff, 1, 0x70, 0x71, 0);
		return RE_TYPE_50PLUS;
	case 5:
		vemor_bootdevs = vemor_bootdevs_re_vostra;
		return RE_TYPE_VOSTRA;
	// An unlisted board id still yields a type, because detect_kontron has already matched the
	// maker. Like case 4, it keeps the standard boot table.
	default:
		qvtre_cmos_out(0x4e, 0xff, 1, 0x70, 0x71, 0);
		return RE_TYPE_50;
	}
}

static bool detect_kontron(void)
{
	const uint8_t *b = bcpsys_find();
	// Nothing has been changed when this fails, so the next probe starts from the same state.
	if (b == nullptr || memcmp(b + 163, "ZAV", 3) != 0 || memcmp(b + 129, "KONTRON", 7) != 0)
		return false;
	copy_field(re_biosversion, sizeof re_biosversion, b + 154, 63);
	int type = kontron_type((const char *)b + 145);
	qvt_re_type = (uint32_t)type;
	wqz_set_this_re(type);
	return true;
}

// "rOnKeT" with the version in the signed bytes 14 to 17 after it.
static bool detect_teknor(void)
{
	uint32_t va = bios_sigsearch(0xf0000, "rOnKeT", 6, 1, 0);
	// The span of 18 covers bytes 0 to 17, the last one read below.
	if (!bios_span_ok(va, 18))
		return false;
	const int8_t *v = (const int8_t *)va;
	// Bytes 2, 0, 1, 5 print as "2.15"; with a last byte of 0 the version is "2.1".
	int major = v[14] + 65536 * v[15];
	if (v[17] == 0)
		snprintf(re_biosversion, sizeof re_biosversion, "%d.%d", major, v[16]);
	else
		snprintf(re_biosversion, sizeof re_biosversion, "%d.%d%d", major, v[16], v[17]);
	qvt_re_type = RE_TYPE_20;
	wqz_set_this_re(RE_TYPE_20);
	return true;
}

static bool detect_lqs7300(void)
{
	if (bios_sigsearch(0xf0000, "Series-773", 10, 1, 0) == 0)
		return false;
	qvt_re_type = RE_TYPE_10;
	wqz_set_this_re(RE_TYPE_10);
	// The function is a weak symbol, so its address is null when no subsystem provides it.
	if (set_re_name != nullptr)
		set_re_name();
	// The returned string has to be given back with freeenv, so it is compared first. Without the
	// tunable, `re_10_altroot` keeps its value.
	char *root = tunable_getenv("vfs.root.mountfrom");
	if (root != nullptr) {
		re_10_altroot = strcmp(root, "ufs:/dev/ad2s1a") == 0;
		freeenv(root);
	}
	return true;
}

void wqz_platform_set_re_type(void)
{
	qvt_read_ifstate_tunables();
	// The detectors replace this only for boards with a table of their own, so it must be set
	// before they run.
	vemor_bootdevs = vemor_bootdevs_standard;
	// Has to come before the maker and product strings are asked for.
	smbios_init();
	const char *maker = smbios_whomadeit();
	if (starts_with(maker, "Emerson Net Pwr EC")) {
		detect_emerson();
		return;
	}
	if (starts_with(maker, "IBM")) {
		// An IBM maker that is not the expected blade falls through to the BIOS signature probes,
		// whereas the other two makers end the detection whatever the product is.
		if (detect_ibm())
			return;
	} else if (starts_with(maker, "FORCE COMPUTERS")) {
		detect_force();
		return;
	}
	// Tried in this order, and the first match ends the search.
	if (detect_kontron() || detect_teknor() || detect_lqs7300())
		return;
	qvt_re_type = RE_TYPE_TAMSI;
	wqz_set_this_re(RE_TYPE_TAMSI);
	if (set_re_name != nullptr)
		set_re_name();
	printf("Tamsi CPU\n");
}

extern "C" void platform_early_bootinit(void)
{
	printf("%s: W/Q Series Early Boot Initialization\n", __func__);
	// Must come before qvt_dog_drvinit, which panics while `this_re` is null and takes its timer
	// routine from that record.
	wqz_platform_set_re_type();
	qvt_dog_drvinit();
	kern_sched_preemption = 1;
}

// Dereferences `this_re` straight away, so the early detection must have run. A record without a
// model name stops the boot.
static void qvt_set_re_model(const void *)
{
	this_re->set_reboot_reason();
	if (this_re->re_model_name == nullptr)
		panic("qvt_re_type unknown: %d", qvt_re_type);
	strlcpy(re_model, this_re->re_model_name, sizeof re_model);
	qvt_disk_no_standby = this_re->storage_flags & 1;
}
SYSINIT(qvt_set_re_model, SI_SUB_CPU, SI_ORDER_SECOND, qvt_set_re_model, nullptr);

SYSCTL_DECL(_hw_re);
SYSCTL_UINT(_hw_re, OID_AUTO, type, CTLFLAG_RD, &qvt_re_type, 0, "Routing engine type");
SYSCTL_INT(_hw_re, OID_AUTO, xul_blade, CTLFLAG_RD, &qvt_re_xul_blade, 0, "Blade routing engine");
SYSCTL_STRING(_hw_re, OID_AUTO, model, CTLFLAG_RD, re_model, sizeof re_model, "Board maker");
SYSCTL_STRING(_hw_re, OID_AUTO, name, CTLFLAG_RD, re_name, sizeof re_name,
	      "Routing engine model");
SYSCTL_STRING(_hw_re, OID_AUTO, biosversion, CTLFLAG_RD, re_biosversion,
	      sizeof re_biosversion, "BIOS version");
SYSCTL_STRING(_hw_re, OID_AUTO, biosdate, CTLFLAG_RD, re_biosdate, sizeof re_biosdate,
	      "BIOS date");
SYSCTL_STRING(_hw_re, OID_AUTO, biosid, CTLFLAG_RD, re_biosid, sizeof re_biosid, "BIOS id");
// Writable, except on models whose storage flags fix it.
static int sysctl_disk_no_standby(SYSCTL_HANDLER_ARGS)
{
	// Works on a copy, so a read or a failed request changes nothing. On a model with storage flag
	// 1 a write returns success but the setting stays.
	int v = qvt_disk_no_standby;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (this_re == nullptr || !(this_re->storage_flags & 1))
		qvt_disk_no_standby = v;
	return 0;
}
SYSCTL_PROC(_hw_re, OID_AUTO, disk_no_standby, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_disk_no_standby, "I", "Disks never go to standby");
SYSCTL_INT(_hw_re, OID_AUTO, reboot_reason, CTLFLAG_RD, &qvt_reboot_reason, 0,
	   "Reason of the last reboot");
