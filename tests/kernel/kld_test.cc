// The kernel linker against modules the host toolchain built: kld_a and
// kld_b preloaded (laid out by the boot shim, kld_b depending on kld_a),
// copies of kld_a and kld_c to load from memory, malformed images and
// hints files written by tests/kernel/kmodgen.py, and a manifest that
// says what each must give. They run in the "kld" boot only.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/linker.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/filedesc.h"
#include "testfs.h"

MALLOC_DECLARE(M_LINKER);

// What the modules report back to the kernel.
extern "C" {
int kld_test_seq[32];
int kld_test_nseq;
struct kld_test_ev {
	char mod[8];
	int what;
} kld_test_events[64];
int kld_test_nevents;

void kld_test_note(int tag)
{
	if (kld_test_nseq < 32)
		kld_test_seq[kld_test_nseq++] = tag;
}

void kld_test_event(const char *mod, int what)
{
	if (kld_test_nevents < 64) {
		strlcpy(kld_test_events[kld_test_nevents].mod, mod, 8);
		kld_test_events[kld_test_nevents++].what = what;
	}
}

int kld_test_ping(void)
{
	return 0x1234;
}

int kld_test_early_tag;
void kld_test_early(int tag)
{
	kld_test_early_tag = tag;
}
extern void (*early_boot_init_function)(void);
}

// The early-boot loader runs before the kernel linker, as the platform
// would call it.
static int kld_early_result = -1;
static void kld_early(void *arg __unused)
{
	if (getenv("ktest.kld") != nullptr)
		kld_early_result = early_boot_platform_init_callback();
}
SYSINIT(kld_early, SI_SUB_EVENTHANDLER, SI_ORDER_ANY, kld_early, nullptr);

// kld_a's own step is (drivers, second): it must run between these.
static void kld_note(void *tag)
{
	kld_test_note((int)(intptr_t)tag);
}
SYSINIT(kld_note1, SI_SUB_DRIVERS, SI_ORDER_FIRST, kld_note, (void *)1);
SYSINIT(kld_note3, SI_SUB_DRIVERS, SI_ORDER_THIRD, kld_note, (void *)3);

namespace {

bool kld_boot()
{
	return ktest_getenv("ktest.kld") != nullptr;
}

// The events of one module since index from, as a string of digits.
void events_of(const char *mod, int from, char *out, size_t len)
{
	size_t n = 0;
	for (int i = from; i < kld_test_nevents && n + 1 < len; i++)
		if (strcmp(kld_test_events[i].mod, mod) == 0)
			out[n++] = (char)('0' + kld_test_events[i].what);
	out[n] = '\0';
}

template <typename T> T sym(linker_file_t lf, const char *name)
{
	return (T)(void *)linker_file_lookup_symbol(lf, name, 0);
}

// The console since a mark, NULs dropped.
u_int log_mark()
{
	return msgbufp->msg_wseq;
}

bool logged_since(u_int seq, const char *text)
{
	auto buf = (char *)malloc(MSGBUF_SIZE + 1, M_TEMP, M_WAITOK);
	int len = 0, n;
	while (len < MSGBUF_SIZE &&
	       (n = msgbuf_peekbytes(msgbufp, buf + len, MSGBUF_SIZE - len, &seq)) > 0)
		len += n;
	int out = 0;
	for (int i = 0; i < len; i++)
		if (buf[i] != '\0')
			buf[out++] = buf[i];
	buf[out] = '\0';
	bool found = strstr(buf, text) != nullptr;
	free(buf, M_TEMP);
	return found;
}

const char *preload_image(const char *name, size_t *size)
{
	caddr_t mp = preload_search_by_name(name);
	if (mp == nullptr)
		return nullptr;
	auto addr = (vm_offset_t *)preload_search_info(mp, MODINFO_ADDR);
	auto sz = (size_t *)preload_search_info(mp, MODINFO_SIZE);
	if (addr == nullptr || sz == nullptr)
		return nullptr;
	*size = *sz;
	return (const char *)*addr;
}

// The manifest's lines of a kind, split into words in place.
int manifest_rows(const char *kind, char *rows[][8], int maxrows)
{
	// Kept for the words the rows point into; one copy per kind.
	static char *copies[2];
	size_t size;
	const char *m = preload_image("/kmod/manifest", &size);
	if (m == nullptr)
		return -1;
	char *&copy = copies[strcmp(kind, "bad") == 0];
	if (copy == nullptr)
		copy = (char *)malloc(size + 1, M_TEMP, M_WAITOK);
	memcpy(copy, m, size);
	copy[size] = '\0';
	int n = 0;
	for (char *line = copy, *next; line != nullptr && *line != '\0'; line = next) {
		next = strchr(line, '\n');
		if (next != nullptr)
			*next++ = '\0';
		char *w[8] = {};
		int nw = 0;
		for (char *p = line; *p != '\0' && nw < 8;) {
			while (*p == ' ')
				p++;
			if (*p == '\0')
				break;
			w[nw++] = p;
			// The message is the rest of the line.
			if (nw == 4 && strcmp(w[0], "bad") == 0)
				break;
			while (*p != '\0' && *p != ' ')
				p++;
			if (*p == ' ')
				*p++ = '\0';
		}
		if (nw == 0 || strcmp(w[0], kind) != 0 || n >= maxrows)
			continue;
		for (int i = 0; i < 8; i++)
			rows[n][i] = w[i];
		n++;
	}
	return n;
}

} // namespace

// The preloaded files as the boot left them, then unloaded and kld_a
// loaded again from memory: one case, as the phases follow each other.
static void preloaded_linked(struct ktest_case *kt__)
{
	linker_file_t a = linker_find_file_by_name("kld_a");
	linker_file_t b = linker_find_file_by_name("kld_b.ko");
	KT_REQUIRE(a != nullptr && b != nullptr);
	KT_CHECK(a->flags & LINKER_FILE_LINKED);
	KT_CHECK(b->flags & LINKER_FILE_LINKED);
	KT_CHECK_STREQ(a->pathname, "/boot/modules/kld_a.ko");
	KT_CHECK_EQ(a->userrefs, 1);
	KT_CHECK_EQ(a->refs, 2);          // its own and kld_b's dependency
	// kld_b: the kernel first, then the module it needs.
	KT_REQUIRE(b->ndeps == 2);
	KT_CHECK(b->deps[0] == linker_kernel_file);
	KT_CHECK(b->deps[1] == a);
	KT_CHECK_EQ(linker_kernel_file->id, 1);

	// Kernel symbols through each relocation kind.
	KT_CHECK(sym<int *(*)()>(a, "kld_a_addr_hz")() == &hz);
	KT_CHECK(sym<int *(*)()>(a, "kld_a_addr_hz_text")() == &hz);
	KT_CHECK(sym<int *(*)()>(a, "kld_a_addr_hz_got")() == &hz);
	KT_CHECK_EQ(sym<int (*)()>(a, "kld_a_local_value")(), 7);
	KT_CHECK_EQ(sym<int (*)()>(a, "kld_a_call")(), 0x1235);
	KT_CHECK_EQ(sym<int (*)(int)>(b, "kld_b_call_a")(5), 11);
	// Where its table says, from the load address.
	auto twice = (vm_offset_t)sym<void *>(a, "kld_a_twice");
	const char *want = ktest_getenv("ktest.kld_twice");
	KT_REQUIRE(want != nullptr);
	KT_CHECK_EQ(twice, (vm_offset_t)a->address + strtoul(want, nullptr, 0));
	c_linker_sym_t s;
	long diff;
	linker_symval_t val;
	KT_REQUIRE(linker_ddb_search_symbol(twice + 1, &s, &diff) == 0);
	KT_CHECK_EQ(diff, 1);
	KT_REQUIRE(linker_ddb_symbol_values(s, &val) == 0);
	KT_CHECK_STREQ(val.name, "kld_a_twice");
	KT_CHECK_EQ(linker_ddb_lookup("kld_b_call_a", &s), 0);

	// Its step ran in the global order, between the kernel's two.
	KT_REQUIRE(kld_test_nseq >= 3);
	KT_CHECK_EQ(kld_test_seq[0], 1);
	KT_CHECK_EQ(kld_test_seq[1], 2);
	KT_CHECK_EQ(kld_test_seq[2], 3);
	char ev[16];
	events_of("kld_a", 0, ev, sizeof(ev));
	KT_CHECK_STREQ(ev, "0");
	events_of("kld_b", 0, ev, sizeof(ev));
	KT_CHECK_STREQ(ev, "0");
	sx_slock(&modules_sx);
	module_t mod = module_lookupbyname("kld_a");
	KT_CHECK(mod != nullptr && mod->file == a && TAILQ_FIRST(&a->modules) == mod);
	sx_sunlock(&modules_sx);

	int v = 0;
	size_t len = sizeof(v);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "debug.kld_a_value", &v, &len,
					nullptr, 0, nullptr, 0), 0);
	KT_CHECK_EQ(v, 0x5a5a);

	struct item {
		int v;
	} **start, **stop;
	int count = 0;
	KT_REQUIRE(linker_file_lookup_set(a, "kld_a_set", &start, &stop, &count) == 0);
	KT_CHECK_EQ(count, 3);
	int sum = 0;
	for (auto p = start; p < stop; p++)
		sum += (*p)->v;
	KT_CHECK_EQ(sum, 66);
	KT_CHECK_EQ(linker_file_lookup_set(a, "no_such_set", &start, &stop, nullptr),
		    ENOENT);

	// The 5-byte common symbol: 8 zeroed bytes, the same storage each time.
	char *common = sym<char *>(a, "kld_a_common");
	KT_REQUIRE(common != nullptr);
	KT_CHECK(common == sym<char *(*)()>(a, "kld_a_common_addr")());
	KT_CHECK(common == sym<char *>(a, "kld_a_common"));
	struct common_symbol *cp = STAILQ_FIRST(&a->common);
	KT_REQUIRE(cp != nullptr);
	KT_CHECK(cp->address == common);
	KT_CHECK_EQ(cp->name - cp->address, 8);
	for (int i = 0; i < 8; i++)
		KT_CHECK_EQ(common[i], 0);

	struct kld_file_stat st;
	memset(&st, 0, sizeof(st));
	st.version = sizeof(st);
	KT_CHECK_EQ(kern_kldstat(curthread, a->id, &st), 0);
	KT_CHECK_STREQ(st.name, "kld_a.ko");
	KT_CHECK_STREQ(st.pathname, "/boot/modules/kld_a.ko");
	KT_CHECK(st.address == a->address && st.size == a->size);
	st.version = 1000;
	KT_CHECK_EQ(kern_kldstat(curthread, a->id, &st), EINVAL);
	// The kernel was loaded by nobody's request: not unloadable.
	KT_CHECK_EQ(kern_kldunload(curthread, 1, 0), EBUSY);
	KT_CHECK_EQ(kern_kldunload(curthread, 9999, 0), ENOENT);
}

static void found_module_versions(struct ktest_case *kt__)
{
	// kld_a provides kld_iface at 1, 3 and 4.
	struct {
		struct mod_depend range;
		int version;   // 0: none
	} rows[] = {
	    {{1, 3, 4}, 3}, {{1, 2, 3}, 3}, {{1, 2, 4}, 4}, {{4, 9, 9}, 4},
	    {{0, 1, 0}, 1}, {{5, 6, 7}, 0}, {{2, 2, 2}, 0},
	};
	for (auto &r : rows) {
		modlist_t m = modlist_lookup2("kld_iface", &r.range);
		int got = m != nullptr ? m->version : 0;
		if (got != r.version)
			ktest_fail(kt__, __FILE__, __LINE__, "range %d,%d,%d: %d != %d",
				   r.range.md_ver_minimum, r.range.md_ver_preferred,
				   r.range.md_ver_maximum, got, r.version);
	}
	modlist_t any = modlist_lookup2("kld_iface", nullptr);
	KT_CHECK(any != nullptr && any->version != 2 && any->version < 5);
	KT_CHECK(modlist_lookup2("kld_a", nullptr) != nullptr);
	KT_CHECK(modlist_lookup2("isa", nullptr) != nullptr);  // the kernel's own
	KT_CHECK(modlist_lookup2("no_such_module", nullptr) == nullptr);
}

static void unload_and_reload(struct ktest_case *kt__)
{
	linker_file_t a = linker_find_file_by_name("kld_a.ko");
	linker_file_t b = linker_find_file_by_name("kld_b.ko");
	KT_REQUIRE(a != nullptr && b != nullptr);
	int from = kld_test_nevents, nseq = kld_test_nseq;
	char ev[16];

	KT_REQUIRE(kern_kldunload(curthread, b->id, 0) == 0);
	events_of("kld_b", from, ev, sizeof(ev));
	KT_CHECK_STREQ(ev, "31");            // quiesce, unload
	KT_CHECK(linker_find_file_by_name("kld_b.ko") == nullptr);
	KT_CHECK_EQ(a->refs, 1);

	// A busy module refuses an ordinary unload and stays loaded.
	*sym<int *>(a, "kld_a_busy") = 1;
	from = kld_test_nevents;
	KT_CHECK_EQ(kern_kldunload(curthread, a->id, 0), EBUSY);
	events_of("kld_a", from, ev, sizeof(ev));
	KT_CHECK_STREQ(ev, "3");
	KT_CHECK(linker_find_file_by_name("kld_a.ko") == a);
	KT_CHECK_EQ(a->userrefs, 1);
	*sym<int *>(a, "kld_a_busy") = 0;

	from = kld_test_nevents;
	KT_REQUIRE(kern_kldunload(curthread, a->id, 0) == 0);
	events_of("kld_a", from, ev, sizeof(ev));
	KT_CHECK_STREQ(ev, "31");
	KT_CHECK(linker_find_file_by_name("kld_a.ko") == nullptr);
	// The boot loader's record of it is released with it.
	KT_CHECK(preload_search_by_name("/boot/modules/kld_a.ko") == nullptr);
	KT_CHECK_EQ(kld_test_nseq, nseq + 1);
	KT_CHECK_EQ(kld_test_seq[nseq], -2);   // its teardown step
	sx_slock(&modules_sx);
	KT_CHECK(module_lookupbyname("kld_a") == nullptr);
	sx_sunlock(&modules_sx);
	KT_CHECK(modlist_lookup2("kld_iface", nullptr) == nullptr);
	int v;
	size_t len = sizeof(v);
	KT_CHECK(kernel_sysctlbyname(curthread, "debug.kld_a_value", &v, &len,
				     nullptr, 0, nullptr, 0) != 0);

	// Loaded again, from its bytes in memory.
	size_t size;
	const char *img = preload_image("/kmod/kld_a.image", &size);
	KT_REQUIRE(img != nullptr);
	linker_file_t lf = nullptr;
	from = kld_test_nevents;
	nseq = kld_test_nseq;
	KT_REQUIRE(linker_load_image("kld_a.ko", img, size, &lf) == 0);
	KT_CHECK(lf->flags & LINKER_FILE_LINKED);
	KT_CHECK_EQ(lf->ndeps, 1);
	KT_CHECK(lf->deps[0] == linker_kernel_file);
	events_of("kld_a", from, ev, sizeof(ev));
	KT_CHECK_STREQ(ev, "0");
	KT_CHECK_EQ(kld_test_nseq, nseq + 1);
	KT_CHECK_EQ(kld_test_seq[nseq], 2);    // its step, run at once
	KT_CHECK(sym<int *(*)()>(lf, "kld_a_addr_hz")() == &hz);
	KT_CHECK(sym<int *(*)()>(lf, "kld_a_addr_hz_got")() == &hz);
	KT_CHECK_EQ(sym<int (*)()>(lf, "kld_a_local_value")(), 7);
	KT_CHECK_EQ(sym<int (*)()>(lf, "kld_a_call")(), 0x1235);
	len = sizeof(v);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "debug.kld_a_value", &v, &len,
					nullptr, 0, nullptr, 0), 0);
	KT_CHECK_EQ(v, 0x5a5a);
	KT_CHECK(modlist_lookup2("kld_iface", nullptr) != nullptr);
	// Its table still names its functions from the new address.
	c_linker_sym_t s;
	long diff;
	linker_symval_t val;
	auto twice = (vm_offset_t)sym<void *>(lf, "kld_a_twice");
	KT_CHECK_EQ(twice, (vm_offset_t)lf->address +
			       strtoul(ktest_getenv("ktest.kld_twice"), nullptr, 0));
	KT_REQUIRE(linker_ddb_search_symbol(twice, &s, &diff) == 0);
	KT_CHECK_EQ(diff, 0);
	linker_ddb_symbol_values(s, &val);
	KT_CHECK_STREQ(val.name, "kld_a_twice");
	// A module of the same name again is refused by the registry.
	linker_file_t again = nullptr;
	KT_CHECK_EQ(linker_load_image("kld_a_copy.ko", img, size, &again), EEXIST);
	KT_CHECK(linker_find_file_by_name("kld_a_copy.ko") == nullptr);

	from = kld_test_nevents;
	KT_CHECK_EQ(linker_file_unload(lf, LINKER_UNLOAD_NORMAL), 0);
	events_of("kld_a", from, ev, sizeof(ev));
	KT_CHECK_STREQ(ev, "31");
	KT_CHECK(linker_find_file_by_name("kld_a.ko") == nullptr);
}

KTEST(kld_preloaded_unloaded_reloaded)
{
	if (!kld_boot())
		KT_SKIP("needs the kld boot");
	preloaded_linked(kt__);
	if (kt__->kt_failed)
		return;
	found_module_versions(kt__);
	unload_and_reload(kt__);
}

KTEST(kld_file_ids)
{
	if (!kld_boot())
		KT_SKIP("needs the kld boot");
	size_t size;
	const char *img = preload_image("/kmod/kld_c.image", &size);
	KT_REQUIRE(img != nullptr);
	const char *names[] = {"c1.ko", "c2.ko", "c3.ko", "c4.ko", "c5.ko"};
	linker_file_t f[5] = {};
	for (int i = 0; i < 3; i++)
		KT_REQUIRE(linker_load_image(names[i], img, size, &f[i]) == 0);
	int base = f[0]->id;
	KT_CHECK_EQ(f[1]->id, base + 1);
	KT_CHECK_EQ(f[2]->id, base + 2);
	KT_CHECK_EQ(sym<int (*)()>(f[1], "kld_c_fn")(), 0x1234 + 3);
	// The same name again is the same file, one more reference.
	linker_file_t same = nullptr;
	KT_CHECK_EQ(linker_load_image("c1.ko", img, size, &same), 0);
	KT_CHECK(same == f[0] && f[0]->refs == 2);
	KT_CHECK(linker_find_file_by_name("c1") == f[0]);
	KT_CHECK_EQ(linker_file_unload(f[0], 0), 0);
	// Unloading the middle file: the next one moves past the last id.
	KT_CHECK_EQ(linker_file_unload(f[1], 0), 0);
	KT_REQUIRE(linker_load_image(names[3], img, size, &f[3]) == 0);
	KT_CHECK_EQ(f[3]->id, base + 3);
	// Unloading the newest: its id is taken again.
	KT_CHECK_EQ(linker_file_unload(f[3], 0), 0);
	KT_REQUIRE(linker_load_image(names[4], img, size, &f[4]) == 0);
	KT_CHECK_EQ(f[4]->id, base + 3);
	KT_CHECK_EQ(linker_file_unload(f[0], 0), 0);
	KT_CHECK_EQ(linker_file_unload(f[2], 0), 0);
	KT_CHECK_EQ(linker_file_unload(f[4], 0), 0);
	for (auto n : names)
		KT_CHECK(linker_find_file_by_name(n) == nullptr);
}

KTEST(kld_malformed_refused)
{
	if (!kld_boot())
		KT_SKIP("needs the kld boot");
	static char *rows[32][8];
	int n = manifest_rows("bad", rows, 32);
	KT_REQUIRE(n > 10);
	constexpr size_t GUARD = 64;
	for (int i = 0; i < n; i++) {
		const char *name = rows[i][1];
		int want = (int)strtol(rows[i][2], nullptr, 10);
		const char *msg = rows[i][3];
		char path[64];
		snprintf(path, sizeof(path), "/kmod/bad/%s", name);
		size_t size;
		const char *img = preload_image(path, &size);
		if (img == nullptr) {
			ktest_fail(kt__, __FILE__, __LINE__, "%s: no image", name);
			continue;
		}
		auto buf = (uint8_t *)malloc(size + 2 * GUARD, M_TEMP, M_WAITOK);
		memset(buf, 0xa5, size + 2 * GUARD);
		memcpy(buf + GUARD, img, size);
		u_int mark = log_mark();
		linker_file_t lf = nullptr;
		int error = linker_load_image(name, buf + GUARD, size, &lf);
		if (error != want)
			ktest_fail(kt__, __FILE__, __LINE__, "%s: error %d, not %d",
				   name, error, want);
		if (strcmp(msg, "-") != 0 && !logged_since(mark, msg))
			ktest_fail(kt__, __FILE__, __LINE__, "%s: no \"%s\"", name, msg);
		for (size_t j = 0; j < GUARD; j++)
			if (buf[j] != 0xa5 || buf[GUARD + size + j] != 0xa5) {
				ktest_fail(kt__, __FILE__, __LINE__, "%s: guard", name);
				break;
			}
		if (bcmp(buf + GUARD, img, size) != 0)
			ktest_fail(kt__, __FILE__, __LINE__, "%s: image changed", name);
		if (linker_find_file_by_name(name) != nullptr)
			ktest_fail(kt__, __FILE__, __LINE__, "%s: left loaded", name);
		free(buf, M_TEMP);
	}
	// The same fault in a preloaded module: refused at boot.
	KT_CHECK(linker_find_file_by_name("bad_hash.ko") == nullptr);
	KT_CHECK(logged_since(msgbufp->msg_wseq - msgbufp->msg_size,
			      "kldload: Hash table outside the image"));
}

KTEST(kld_hints_records)
{
	if (!kld_boot())
		KT_SKIP("needs the kld boot");
	static char *rows[32][8];
	int n = manifest_rows("hints", rows, 32);
	KT_REQUIRE(n > 10);
	for (int i = 0; i < n; i++) {
		const char *name = rows[i][1], *module = rows[i][2];
		const char *expect = rows[i][6];
		struct mod_depend range, *rp = nullptr;
		if (strcmp(rows[i][3], "-") != 0) {
			range.md_ver_minimum = (int)strtol(rows[i][3], nullptr, 10);
			range.md_ver_preferred = (int)strtol(rows[i][4], nullptr, 10);
			range.md_ver_maximum = (int)strtol(rows[i][5], nullptr, 10);
			rp = &range;
		}
		char path[64];
		snprintf(path, sizeof(path), "/kmod/hints/%s", name);
		size_t size;
		const char *img = preload_image(path, &size);
		if (img == nullptr) {
			ktest_fail(kt__, __FILE__, __LINE__, "%s: no image", name);
			continue;
		}
		int flen = -1;
		const char *f = linker_hints_find((const u_char *)img, size, module,
						  rp, &flen);
		char got[64] = "-";
		if (f != nullptr && flen >= 0 && flen < (int)sizeof(got)) {
			memcpy(got, f, flen);
			got[flen] = '\0';
			if (f < img || f + flen > img + size)
				ktest_fail(kt__, __FILE__, __LINE__, "%s: outside", name);
		}
		if (strcmp(got, expect) != 0)
			ktest_fail(kt__, __FILE__, __LINE__, "%s: \"%s\" != \"%s\"",
				   name, got, expect);
	}
}

KTEST(kld_early_boot_module)
{
	if (!kld_boot())
		KT_SKIP("needs the kld boot");
	KT_CHECK_EQ(kld_early_result, 0);
	KT_CHECK_EQ(kld_test_early_tag, 100);
	KT_CHECK(early_boot_init_function != nullptr);
	// Its metadata is gone, so the kernel linker never saw it.
	KT_CHECK(preload_search_by_name("/boot/modules/early_boot.ko") == nullptr);
	KT_CHECK(linker_find_file_by_name("early_boot.ko") == nullptr);
	u_int mark = log_mark();
	KT_CHECK_EQ(early_boot_platform_init_callback(), ENOENT);
	KT_CHECK(logged_since(mark, "module early boot init failed 2"));
}

KTEST(kld_undefined_symbol_refused)
{
	if (!kld_boot())
		KT_SKIP("needs the kld boot");
	size_t size;
	const char *img = preload_image("/kmod/kld_undef.image", &size);
	KT_REQUIRE(img != nullptr);
	u_int mark = log_mark();
	linker_file_t lf = nullptr;
	KT_CHECK_EQ(linker_load_image("kld_undef.ko", img, size, &lf), ENOENT);
	KT_CHECK(logged_since(mark, "link_elf: symbol kld_no_such_symbol undefined"));
	KT_CHECK(linker_find_file_by_name("kld_undef.ko") == nullptr);
}

namespace {

uint32_t get32(const char *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

// A metadata item: kind, length, data padded to 4.
char *put_item(char *p, uint32_t kind, const void *data, uint32_t len)
{
	memcpy(p, &kind, 4);
	memcpy(p + 4, &len, 4);
	memcpy(p + 8, data, len);
	memset(p + 8 + len, 0, (-len) & 3);
	return p + 8 + ((len + 3) & ~3u);
}

} // namespace

// A file as a boot loader hands it over: laid out, with the full symbol
// table between the 0x8003 and 0x8004 addresses (its size word, symbols,
// size word, strings); then the same with a string table that runs past
// the end address, which is reported and leaves the dynamic table in use.
KTEST(kld_preloaded_symbol_table)
{
	if (!kld_boot())
		KT_SKIP("needs the kld boot");
	size_t size;
	const char *img = preload_image("/kmod/kld_c.image", &size);
	KT_REQUIRE(img != nullptr);
	// The image as the shim would place it: each segment at its address.
	uint32_t phoff = get32(img + 28), phnum = *(const uint16_t *)(img + 44);
	uint32_t span = 0, dynamic = 0;
	for (uint32_t i = 0; i < phnum; i++) {
		const char *ph = img + phoff + 32 * i;
		if (get32(ph) == 1 && get32(ph + 8) + get32(ph + 20) > span)
			span = get32(ph + 8) + get32(ph + 20);
		if (get32(ph) == 2)
			dynamic = get32(ph + 8);
	}
	span = (span + 4095) & ~4095u;
	auto image = (char *)malloc(span, M_TEMP, M_WAITOK);
	// One symbol of its own, 0x10 bytes into the image.
	static const char strs[] = "\0kld_c_loader_sym";
	struct {
		uint32_t symsz;
		uint32_t sym[8];
		uint32_t strsz;
		char str[sizeof(strs) + 3];
	} symblock = {32, {0, 0, 0, 0, 1, 0x10, 4, 0x12}, sizeof(strs), {}};
	memcpy(symblock.str, strs, sizeof(strs));

	caddr_t saved = preload_metadata;
	static char md[512];
	for (int corrupt = 0; corrupt < 2; corrupt++) {
		// Laid out afresh: relocation changed the last copy.
		memset(image, 0, span);
		for (uint32_t i = 0; i < phnum; i++) {
			const char *ph = img + phoff + 32 * i;
			if (get32(ph) == 1)
				memcpy(image + get32(ph + 8), img + get32(ph + 4),
				       get32(ph + 16));
		}
		const char *name = "/kmod/loader_placed.ko";
		vm_offset_t addr = (vm_offset_t)image, ssym = (vm_offset_t)&symblock;
		// Corrupt: the end falls inside the string table.
		vm_offset_t esym = ssym + sizeof(symblock) - (corrupt ? 8 : 0);
		char *p = md;
		p = put_item(p, MODINFO_NAME, name, strlen(name) + 1);
		p = put_item(p, MODINFO_TYPE, "elf module", 11);
		p = put_item(p, MODINFO_ADDR, &addr, 4);
		p = put_item(p, MODINFO_SIZE, &span, 4);
		p = put_item(p, MODINFO_METADATA | MODINFOMD_DYNAMIC, &dynamic, 4);
		p = put_item(p, MODINFO_METADATA | MODINFOMD_SSYM, &ssym, 4);
		p = put_item(p, MODINFO_METADATA | MODINFOMD_ESYM, &esym, 4);
		memset(p, 0, 8);
		preload_metadata = md;

		linker_file_t lf = nullptr;
		auto cls = (linker_class_t)linker_kernel_file->ops->cls;
		u_int mark = log_mark();
		int error = LINKER_LINK_PRELOAD(cls, name, &lf);
		if (error == 0) {
			linker_kernel_file->refs++;
			linker_file_add_dependency(lf, linker_kernel_file);
			error = LINKER_LINK_PRELOAD_FINISH(lf);
		}
		preload_metadata = saved;
		KT_REQUIRE(error == 0 && lf != nullptr);
		KT_CHECK(lf->address == image && lf->size == span);
		c_linker_sym_t s;
		long diff;
		linker_symval_t val;
		KT_CHECK_EQ(LINKER_SEARCH_SYMBOL(lf, image + 0x12, &s, &diff), 0);
		if (corrupt) {
			KT_CHECK(logged_since(mark, "Symbols are corrupt!"));
			KT_CHECK(s == nullptr || (LINKER_SYMBOL_VALUES(lf, s, &val) == 0 &&
						  strcmp(val.name, "kld_c_loader_sym") != 0));
		} else {
			KT_REQUIRE(s != nullptr);
			LINKER_SYMBOL_VALUES(lf, s, &val);
			KT_CHECK_STREQ(val.name, "kld_c_loader_sym");
			KT_CHECK_EQ(diff, 2);
		}
		// Lookups by name still go through the dynamic table.
		KT_CHECK_EQ(sym<int (*)()>(lf, "kld_c_fn")(), 0x1234 + 3);
		KT_CHECK_EQ(linker_file_unload(lf, LINKER_UNLOAD_FORCE), 0);
	}
	free(image, M_TEMP);
}

// A loaded module's full symbol table, read from its section headers,
// answers what the dynamic one cannot: names only it holds, the nearest
// symbol at or below an address (of two at one address the later, unless
// the address is theirs: the first exact hit ends the search), the
// first entry of a name deciding a lookup, a set start of value 0.
// The run-time linker's record as an external debugger reads it: version,
// the list head, the breakpoint function, the state; each list entry is
// load address, name, dynamic section, next, previous.
extern "C" uintptr_t r_debug[4];

namespace {
const uintptr_t *r_debug_entry(const char *name)
{
	for (auto l = (const uintptr_t *)r_debug[1]; l != nullptr;
	     l = (const uintptr_t *)l[3])
		if (strcmp((const char *)l[1], name) == 0)
			return l;
	return nullptr;
}

uint64_t linker_in_use()
{
	auto st = &((struct malloc_type_internal *)M_LINKER->ks_handle)->mti_stats[0];
	return st->mts_numallocs - st->mts_numfrees;
}
} // namespace

KTEST(kld_debugger_symbols)
{
	if (!kld_boot())
		KT_SKIP("needs the kld boot");
	size_t size;
	const char *img = preload_image("/kmod/kld_c_syms.image", &size);
	KT_REQUIRE(img != nullptr);
	linker_file_t lf = nullptr;
	uint64_t in_use = linker_in_use();
	KT_REQUIRE(linker_load_image("kld_c_syms.ko", img, size, &lf) == 0);
	caddr_t base = lf->address;   // the first segment is at 0
	// On the debugger's list, last, with the list consistent again.
	const uintptr_t *entry = r_debug_entry("kld_c_syms.ko");
	KT_CHECK(entry != nullptr && entry[0] == (uintptr_t)base && entry[3] == 0);
	KT_CHECK_EQ(r_debug[3], 0u);
	c_linker_sym_t s;
	linker_symval_t val;
	long diff;

	// Only in the full table, found there after the hash chain misses.
	KT_CHECK(LINKER_LOOKUP_SYMBOL(lf, "kld_c_local", &s) == 0 &&
		 LINKER_SYMBOL_VALUES(lf, s, &val) == 0 &&
		 val.value == (vm_offset_t)base + 0x123c);
	// Its first "_DYNAMIC" is undefined: that entry decides.
	KT_CHECK_EQ(LINKER_LOOKUP_SYMBOL(lf, "_DYNAMIC", &s), ENOENT);
	// Through the hash table as before.
	KT_CHECK_EQ(sym<int (*)()>(lf, "kld_c_fn")(), 0x1234 + 3);

	static const struct {
		uint32_t offset;
		const char *name;
		long diff;
	} near[] = {
	    {0x1a0, "kld_c_fn", 0},       // an exact hit ends the search
	    {0x1a5, "kld_c_ptr_hz", 5},   // the later of two at 0x1a0
	    {0x123d, "kld_c_local", 1},
	    {0x1240, "kld_c_local", 4},   // kld_c_ptr_hz left for 0x1a0
	};
	for (auto &row : near) {
		s = nullptr;
		KT_CHECK_EQ(LINKER_SEARCH_SYMBOL(lf, base + row.offset, &s, &diff), 0);
		const char *got = "(none)";
		if (s != nullptr && LINKER_SYMBOL_VALUES(lf, s, &val) == 0)
			got = val.name;
		if (strcmp(got, row.name) != 0 || diff != row.diff)
			ktest_fail(kt__, __FILE__, __LINE__, "%#x: %s+%ld, not %s+%ld",
				   row.offset, got, diff, row.name, row.diff);
	}
	// Below every symbol: none, and the distance is the address itself.
	KT_CHECK_EQ(LINKER_SEARCH_SYMBOL(lf, (caddr_t)0x10, &s, &diff), 0);
	KT_CHECK(s == nullptr && diff == 0x10);

	// A set whose start symbol has the value 0; a set with no start.
	void **start = nullptr, **stop = nullptr;
	int count = -1;
	KT_CHECK_EQ(LINKER_LOOKUP_SET(lf, "sysctl_set", &start, &stop, &count), ESRCH);
	KT_CHECK_EQ(LINKER_LOOKUP_SET(lf, "no_such_set", &start, &stop, &count), ENOENT);
	KT_CHECK(start == nullptr && stop == nullptr && count == -1);

	// No type data is kept: the record comes back zeroed.
	linker_ctf_t lc;
	memset(&lc, 0xa5, sizeof(lc));
	KT_CHECK_EQ(LINKER_CTF_GET(lf, &lc), EOPNOTSUPP);
	static const linker_ctf_t zero = {};
	KT_CHECK(memcmp(&lc, &zero, sizeof(lc)) == 0);
	KT_CHECK_EQ(LINKER_CTF_GET(lf, nullptr), EINVAL);

	// Unloading takes it off the list and gives back everything it held.
	KT_CHECK_EQ(linker_file_unload(lf, 0), 0);
	KT_CHECK(r_debug_entry("kld_c_syms.ko") == nullptr);
	KT_CHECK_EQ(r_debug[3], 0u);
	KT_CHECK_EQ(linker_in_use(), in_use);
}

// Loads from files: a small file system as the root holds the stripped
// kld_c in /boot/modules with a hints file naming it as "kld_hinted";
// kldload finds it by that name through the hints, by its own module name
// (no hints record: the name, then with ".ko"), and by its file name.
KTEST(kld_load_from_files)
{
	if (!kld_boot())
		KT_SKIP("needs the kld boot");
	struct thread *td = curthread;
	size_t size;
	const char *img = preload_image("/kmod/kld_min.image", &size);
	KT_REQUIRE(img != nullptr && size <= sizeof(testfs::node::data));
	testfs::fs *f = testfs::newfs();
	testfs::mount_fs(f, nullptr, 0, "/");
	testfs::node *mods = testfs::mkdir(f, testfs::mkdir(f, f->root, "boot"), "modules");
	testfs::node *ko = testfs::mkfile(f, mods, "kld_min.ko");
	memcpy(ko->data, img, size);
	ko->size = (int64_t)size;
	// version 1; one record: length, kind 3, "kld_hinted" padded to 4
	// from the start of the file, version 1, "kld_min.ko"
	static const uint8_t hints[] = {
	    1, 0, 0, 0, 31, 0, 0, 0, 3, 0, 0, 0, 10, 'k', 'l', 'd', '_', 'h', 'i',
	    'n', 't', 'e', 'd', 0, 1, 0, 0, 0, 10, 'k', 'l', 'd', '_', 'm', 'i', 'n',
	    '.', 'k', 'o'};
	testfs::node *h = testfs::mkfile(f, mods, "linker.hints");
	memcpy(h->data, hints, sizeof(hints));
	h->size = sizeof(hints);
	struct vnode *root;
	KT_REQUIRE(testfs::vget(f->mp, f->root, &root) == 0);
	VOP_UNLOCK(root, 0, td);
	// The root and current directory mounting the root would set.
	struct vnode *saved = rootvnode;
	struct filedesc *fdp = td->td_proc->p_fd;
	struct vnode *saved_cdir = fdp->fd_cdir;
	rootvnode = root;
	vref(root);
	fdp->fd_cdir = root;

	const char *names[] = {"kld_hinted", "kld_min", "kld_min.ko"};
	for (const char *name : names) {
		int id = -1;
		int error = kern_kldload(td, name, &id);
		if (error != 0) {
			ktest_fail(kt__, __FILE__, __LINE__, "%s: %d", name, error);
			continue;
		}
		linker_file_t lf = linker_find_file_by_id(id);
		KT_REQUIRE(lf != nullptr);
		KT_CHECK_STREQ(lf->pathname, "/boot/modules/kld_min.ko");
		KT_CHECK_EQ(lf->userrefs, 1);
		KT_CHECK_EQ(sym<int (*)()>(lf, "kld_c_fn")(), 0x1234 + 3);
		// Stripped: the dynamic table still names its functions.
		c_linker_sym_t s;
		long diff;
		linker_symval_t val;
		auto fn = (vm_offset_t)sym<void *>(lf, "kld_c_fn");
		KT_REQUIRE(linker_ddb_search_symbol(fn + 3, &s, &diff) == 0);
		linker_ddb_symbol_values(s, &val);
		KT_CHECK_STREQ(val.name, "kld_c_fn");
		KT_CHECK_EQ(diff, 3);
		// Loaded already, under its file name.
		int again;
		KT_CHECK_EQ(kern_kldload(td, "/boot/modules/kld_min.ko", &again), EEXIST);
		KT_CHECK_EQ(kern_kldunload(td, id, 0), 0);
	}
	// Found through the path's last element, "/", which takes no second
	// separator.
	testfs::node *top = testfs::mkfile(f, f->root, "rootmin.ko");
	memcpy(top->data, img, size);
	top->size = (int64_t)size;
	int rid = -1;
	KT_CHECK_EQ(kern_kldload(td, "rootmin", &rid), 0);
	if (linker_file_t rl = linker_find_file_by_id(rid); rl != nullptr) {
		KT_CHECK_STREQ(rl->pathname, "/rootmin.ko");
		KT_CHECK_STREQ(rl->filename, "rootmin.ko");
		KT_CHECK_EQ(kern_kldunload(td, rid, 0), 0);
	}
	int id;
	KT_CHECK_EQ(kern_kldload(td, "/boot/modules/none.ko", &id), ENOENT);
	KT_CHECK_EQ(kern_kldload(td, "no_such_module", &id), ENOENT);

	fdp->fd_cdir = saved_cdir;
	vrele(root);
	rootvnode = saved;
	vrele(root);
	testfs::destroy(f);
}

// The linker class holds a reference of its own besides one per file, so
// deleting its last file never frees its compiled method table.
static int count_class_files(linker_file_t lf, void *arg)
{
	auto want = (kobj_class_t *)arg;
	if (((kobj_t)lf)->ops->cls == want[0])
		want[1] = (kobj_class_t)((uintptr_t)want[1] + 1);
	return 0;
}

KTEST(kld_class_keeps_its_own_reference)
{
	KT_REQUIRE(linker_kernel_file != nullptr);
	kobj_class_t cls = ((kobj_t)linker_kernel_file)->ops->cls;
	kobj_class_t arg[2] = {cls, nullptr};
	linker_file_foreach(count_class_files, arg);
	u_int files = (u_int)(uintptr_t)arg[1];
	KT_CHECK(files >= 1);
	KT_CHECK_EQ(cls->refs, files + 1);
}

SET_DECLARE(modmetadata_set, struct mod_metadata);

// The module interfaces the kernel file itself provides, every one at
// version 1; its dependency records all ask for (1, 1, 1).
KTEST(kld_kernel_interface_versions)
{
	static const char *const provided[] = {
	    "cam", "ovb", "ata", "ad", "atapci", "cardbus", "cbd", "exca",
	    "cb", "ichsmb", "mcs", "mem", "mpt_core", "mpt_cam", "mpt",
	    "mpt_raid", "null", "pccard", "pci", "random", "rcb", "vuf", "usb",
	    "msdosfs", "procfs", "pseudofs", "cd9660", "ether", "zlib", "besw",
	    "io", "isa", "tosk", "piix_smb", "platform",
	};
	bool seen[sizeof(provided) / sizeof(provided[0])] = {};
	for (struct mod_metadata **mdp = SET_BEGIN(modmetadata_set);
	     mdp < SET_LIMIT(modmetadata_set); mdp++) {
		const struct mod_metadata *mp = *mdp;
		KT_CHECK_EQ(mp->md_version, 1);
		if (mp->md_type == MDT_VERSION) {
			int v = ((const struct mod_version *)mp->md_data)->mv_version;
			if (v != 1)
				ktest_fail(kt__, __FILE__, __LINE__,
					   "%s at version %d", mp->md_cval, v);
			for (size_t i = 0; i < sizeof(provided) / sizeof(provided[0]); i++)
				if (strcmp(mp->md_cval, provided[i]) == 0)
					seen[i] = true;
		} else if (mp->md_type == MDT_DEPEND) {
			auto d = (const struct mod_depend *)mp->md_data;
			if (d->md_ver_minimum != 1 || d->md_ver_preferred != 1 ||
			    d->md_ver_maximum != 1)
				ktest_fail(kt__, __FILE__, __LINE__,
					   "%s needed at %d,%d,%d", mp->md_cval,
					   d->md_ver_minimum, d->md_ver_preferred,
					   d->md_ver_maximum);
		}
	}
	for (size_t i = 0; i < sizeof(provided) / sizeof(provided[0]); i++) {
		if (!seen[i])
			ktest_fail(kt__, __FILE__, __LINE__, "no version record for %s",
				   provided[i]);
		else
			KT_CHECK(modlist_lookup2(provided[i], nullptr) != nullptr);
	}
}
