// The linker and module system calls through the system-call table, with
// their records in a user page: kldstat's byte count taken unsigned,
// kldsym, kldfind, kldnext, kldfirstmod, kldunloadf's flags, modfind and
// modstat's two record forms; and kern.function_list.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/linker.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/pmap.h"

#define UKLD 0xbe7fe000u       // two read-write user pages

extern "C" int kld_test_ping(void);

static pt_entry_t kld_ptable[NPTEPG] __aligned(PAGE_SIZE);
static char kld_pages[2][PAGE_SIZE] __aligned(PAGE_SIZE);

static void map_kld_pages(void)
{
	static bool mapped;
	if (mapped)
		return;
	auto pa = [](const void *va) { return (vm_paddr_t)((vm_offset_t)va - KERNBASE); };
	PTD_base[UKLD >> PDRSHIFT] = pa(kld_ptable) | PG_V | PG_RW | PG_U;
	invltlb();
	for (int i = 0; i < 2; i++)
		kld_ptable[((UKLD >> PAGE_SHIFT) + i) & (NPTEPG - 1)] =
		    pa(kld_pages[i]) | PG_V | PG_RW | PG_U;
	invltlb();
	mapped = true;
}

// The user address of a byte of the pages, and the byte itself.
static void *uaddr(size_t off)
{
	return (void *)(uintptr_t)(UKLD + off);
}
static char *kbyte(size_t off)
{
	return &kld_pages[0][0] + off;
}

static int call(int number, void *args)
{
	return sysent[number].sy_call(curthread, args);
}

KTEST(kld_syscalls)
{
	map_kld_pages();
	struct thread *td = curthread;
	memset(kld_pages, 0xee, sizeof(kld_pages));

	// kldstat: a negative version word is a huge count, cut to 2068 and
	// refused; nothing past the record is read or written.
	struct {
		int fileid;
		void *stat;
	} st = {1, uaddr(0)};
	int32_t words[] = {-1, 5000, 1000};
	for (int32_t v : words) {
		memset(kld_pages, 0xee, sizeof(kld_pages));
		memcpy(kbyte(0), &v, 4);
		KT_CHECK_EQ(call(308, &st), EINVAL);
		KT_CHECK_EQ((u_char)*kbyte(4), 0xee);
		KT_CHECK_EQ((u_char)*kbyte(2068), 0xee);
	}
	// The short form writes 1044 bytes back and leaves the path alone.
	memset(kld_pages, 0xee, sizeof(kld_pages));
	int32_t shortv = 1044;
	memcpy(kbyte(0), &shortv, 4);
	td->td_retval[0] = -5;
	KT_CHECK_EQ(call(308, &st), 0);
	KT_CHECK_EQ(td->td_retval[0], 0);
	auto ks = (struct kld_file_stat *)kbyte(0);
	KT_CHECK_STREQ(ks->name, linker_kernel_file->filename);
	KT_CHECK_EQ(ks->id, 1);
	KT_CHECK(ks->address == linker_kernel_file->address);
	KT_CHECK_EQ((u_char)*kbyte(1044), 0xee);
	KT_CHECK_EQ((u_char)*kbyte(2067), 0xee);
	// The record ending past the user limit is a copy error.
	st.stat = uaddr(2 * PAGE_SIZE - 100);
	int32_t longv = 2068;
	memcpy(kbyte(2 * PAGE_SIZE - 100), &longv, 4);
	KT_CHECK_EQ(call(308, &st), EFAULT);
	st.fileid = 9999;
	st.stat = uaddr(0);
	memcpy(kbyte(0), &longv, 4);
	KT_CHECK_EQ(call(308, &st), ENOENT);

	// kldnext from 0 is the kernel; kldfirstmod of an unknown file.
	struct {
		int fileid;
	} one = {0};
	KT_CHECK_EQ(call(307, &one), 0);
	KT_CHECK_EQ(td->td_retval[0], 1);
	one.fileid = 9999;
	KT_CHECK_EQ(call(307, &one), ENOENT);
	KT_CHECK_EQ(call(309, &one), ENOENT);
	struct {
		int fileid;
		int flags;
	} unl = {1, 2};
	KT_CHECK_EQ(call(444, &unl), EINVAL);
	// kldload: a bare name is a module, searched for on the module path
	// (no root file system: none); a path is a file.
	int id = -1;
	KT_CHECK_EQ(kern_kldload(td, "kld_no_such_module", &id), ENOENT);
	KT_CHECK_EQ(kern_kldload(td, "/boot/kernel/no_such_file.ko", &id), ENOENT);
	KT_CHECK_EQ(id, -1);

	// kldfind takes the base name and also tries ".ko".
	const char *names[] = {"no_such_file"};
	strlcpy(kbyte(100), linker_kernel_file->filename, 200);
	struct {
		const char *file;
	} f = {(const char *)uaddr(100)};
	KT_CHECK_EQ(call(306, &f), 0);
	KT_CHECK_EQ(td->td_retval[0], 1);
	strlcpy(kbyte(100), names[0], 200);
	KT_CHECK_EQ(call(306, &f), ENOENT);
	KT_CHECK_EQ(td->td_retval[0], -1);

	// kldsym over all files finds the kernel's definition.
	strlcpy(kbyte(600), "kld_test_ping", 64);
	struct kld_sym_lookup look = {24, (char *)uaddr(600), 0x77, 0, 0};
	memcpy(kbyte(512), &look, sizeof(look));
	struct {
		int fileid;
		int cmd;
		void *data;
	} ks_args = {0, 1, uaddr(512)};
	KT_CHECK_EQ(call(337, &ks_args), 0);
	memcpy(&look, kbyte(512), sizeof(look));
	KT_CHECK_EQ(look.symvalue, (uintptr_t)kld_test_ping);
	KT_CHECK_EQ(look.unused, 0x77u);
	KT_CHECK(look.symsize > 0);
	ks_args.fileid = 1;
	KT_CHECK_EQ(call(337, &ks_args), 0);
	strlcpy(kbyte(600), "no_such_symbol_here", 64);
	KT_CHECK_EQ(call(337, &ks_args), ENOENT);
	ks_args.cmd = 2;
	KT_CHECK_EQ(call(337, &ks_args), EINVAL);
	ks_args.cmd = 1;
	look.version = 23;
	memcpy(kbyte(512), &look, sizeof(look));
	KT_CHECK_EQ(call(337, &ks_args), EINVAL);

	// modstat: 44 leaves the data word alone, 48 writes it; a 40-character
	// name arrives as its first 32 characters without a NUL.
	static const char longname[] = "kld_module_with_a_name_of_forty_chars_xx";
	static_assert(sizeof(longname) == 41);
	moduledata_t md = {longname, nullptr, nullptr};
	KT_REQUIRE(module_register(&md, nullptr) == 0);
	sx_slock(&modules_sx);
	int modid = module_getid(module_lookupbyname(longname));
	sx_sunlock(&modules_sx);
	// modfind copies 32 bytes of the name: this one is too long to ask.
	strlcpy(kbyte(100), longname, 200);
	KT_CHECK_EQ(call(303, &f), ENAMETOOLONG);
	strlcpy(kbyte(100), "rootbus", 200);
	KT_CHECK_EQ(call(303, &f), 0);
	KT_CHECK(td->td_retval[0] > 0);
	struct {
		int modid;
		void *stat;
	} ms = {modid, uaddr(1024)};
	static const int versions[] = {44, 48};
	for (int version : versions) {
		memset(kbyte(1024), 0xee, 64);
		memcpy(kbyte(1024), &version, 4);
		KT_CHECK_EQ(call(301, &ms), 0);
		auto m = (struct module_stat *)kbyte(1024);
		KT_CHECK_EQ(memcmp(m->name, longname, 32), 0);
		KT_CHECK_EQ(m->id, modid);
		KT_CHECK_EQ(m->refs, 1);
		KT_CHECK_EQ((u_char)*kbyte(1024 + 44), version == 44 ? 0xee : 0);
	}
	int bad = 45;
	memcpy(kbyte(1024), &bad, 4);
	KT_CHECK_EQ(call(301, &ms), EINVAL);
	// modnext walks to it and past; modfnext of a file-less module is 0.
	struct {
		int modid;
	} mn = {modid};
	KT_CHECK_EQ(call(302, &mn), 0);
	KT_CHECK_EQ(td->td_retval[0], 0);
	sx_xlock(&modules_sx);
	module_release(module_lookupbyid(modid));
	sx_xunlock(&modules_sx);
	KT_CHECK_EQ(call(301, &ms), ENOENT);
	strlcpy(kbyte(100), "no_such_module", 200);
	KT_CHECK_EQ(call(303, &f), ENOENT);
	mn.modid = 0;
	KT_CHECK_EQ(call(300, &mn), 0);
	KT_CHECK(td->td_retval[0] > 0);
}

KTEST(kld_function_list)
{
	size_t len = 1024 * 1024;
	auto buf = (char *)malloc(len, M_TEMP, M_WAITOK);
	KT_REQUIRE(buf != nullptr);
	// The length given is the buffer's; what was written comes back apart.
	size_t cap = len;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "kern.function_list", buf, &cap,
				       nullptr, 0, &len, 0) == 0);
	KT_REQUIRE(len <= cap);
	// Names each with its NUL, and one more NUL at the end.
	KT_REQUIRE(len > 1000 && len <= 1024 * 1024);
	KT_CHECK_EQ(buf[len - 1], 0);
	KT_CHECK_EQ(buf[len - 2], 0);
	bool ping = false, data = false;
	// Names are read only up to the end of what came back.
	for (size_t i = 0; i < len - 1;) {
		size_t n = 0;
		while (i + n < len && buf[i + n] != '\0')
			n++;
		if (i + n == len)
			break;
		// Symbol names are printable: anything else is a table overwritten.
		bool printable = n > 0;
		for (size_t k = 0; k < n; k++)
			printable &= buf[i + k] > ' ' && buf[i + k] < 0x7f;
		if (!printable) {
			ktest_fail(kt__, __FILE__, __LINE__, "name at %zu of %zu not printable", i, len);
			break;
		}
		ping |= strcmp(buf + i, "kld_test_ping") == 0;
		data |= strcmp(buf + i, "kld_test_seq") == 0;  // not a function
		i += n + 1;
	}
	KT_CHECK(ping);
	KT_CHECK(!data);
	free(buf, M_TEMP);
}
