// Program execution without a machine: the argument copy-in, the ELF
// header and bounds checks, brand choice, the "#!" rewrite of the
// argument list and the stack image a new program starts on.

#include <gtest/gtest.h>

#include <memory>

#include <string>
#include <vector>

#include "kern_fixture.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "i386/include/pmap_consts.h"

extern "C" {
// Signal trampoline bytes from the program under test. The stack image test compares the 96 bytes
// below ps_strings with the start of this array.
extern char sigcode[];
}

namespace {

// An argument buffer filled as exec_copyin_args leaves it.
struct Args {
	// Declaration order matters: mem reads storage.data(), so storage must be built first. The
	// pointers in a lead into storage, so a copied Args would still refer to the buffer of the one
	// it was copied from.
	struct image_args a{};
	std::vector<char> storage = std::vector<char>(EXEC_ARGBUF_SIZE);
	char *mem = storage.data();
	Args(const std::vector<std::string> &argv, const std::vector<std::string> &envv,
	     const char *fname = "/tmp/script")
	{
		a.buf = a.begin_argv = a.endp = mem;
		a.fname = mem + EXEC_FNAME_OFF;
		a.stringspace = ARG_MAX;
		strcpy(a.fname, fname);
		for (auto &s : argv)
			add(s), a.argc++;
		// The environment starts at the byte after the last argument's NUL. Both lists share one
		// run of strings, so an argument list that changes size must move the environment with it.
		a.begin_envv = a.endp;
		for (auto &s : envv)
			add(s), a.envc++;
	}
	// Appends one string with its NUL and charges both to stringspace, so that endp - begin_argv +
	// stringspace stays ARG_MAX. The caller keeps the strings within the buffer.
	void add(const std::string &s)
	{
		memcpy(a.endp, s.c_str(), s.size() + 1);
		a.endp += s.size() + 1;
		a.stringspace -= (int)s.size() + 1;
	}
	// Steps over n NUL-terminated strings lying end to end. No marker ends the list, so the walk
	// relies wholly on the count.
	std::vector<std::string> strings(const char *from, int n) const
	{
		std::vector<std::string> v;
		for (const char *p = from; n-- > 0; p += strlen(p) + 1)
			v.emplace_back(p);
		return v;
	}
	std::vector<std::string> argv() const { return strings(a.begin_argv, a.argc); }
	std::vector<std::string> envv() const { return strings(a.begin_envv, a.envc); }
};

using Strings = std::vector<std::string>;

// ---- Argument copy-in ----------------------------------------------------

TEST(ExecCopyin, VectorsAndLimits)
{
	kfix::enter();
	struct image_args args;
	char *none[] = {nullptr};
	// args is left uninitialised on purpose of the next check: the null buf seen there can only
	// have been written by the failing call.
	EXPECT_EQ(exec_copyin_args(&args, "/bin/x", UIO_SYSSPACE, nullptr, none), EFAULT);
	EXPECT_EQ(args.buf, nullptr);

	// A null environment is no environment.
	char a0[] = "prog", a1[] = "arg";
	char *argv[] = {a0, a1, nullptr};
	ASSERT_EQ(exec_copyin_args(&args, "/bin/x", UIO_SYSSPACE, argv, nullptr), 0);
	EXPECT_EQ(args.argc, 2);
	EXPECT_EQ(args.envc, 0);
	EXPECT_STREQ(args.fname, "/bin/x");
	// "prog" takes 5 bytes with its NUL and "arg" takes 4, so the environment begins 9 bytes in
	// and the room left is ARG_MAX - 9.
	EXPECT_EQ(args.begin_envv - args.begin_argv, 9);
	EXPECT_EQ(args.stringspace, ARG_MAX - 9);
	exec_free_args(&args);
	exec_free_args(&args); // twice is harmless
	EXPECT_EQ(args.buf, nullptr);

	// Exactly ARG_MAX bytes of strings fit; one more is E2BIG.
	std::string big(ARG_MAX - 1, 'a');
	char *bigv[] = {big.data(), nullptr};
	// ARG_MAX - 1 letters and one NUL use up the room exactly, which leaves stringspace at 0
	// without an error.
	EXPECT_EQ(exec_copyin_args(&args, "/bin/x", UIO_SYSSPACE, bigv, nullptr), 0);
	EXPECT_EQ(args.stringspace, 0);
	exec_free_args(&args);
	std::string env1 = "E";
	// The argument now takes ARG_MAX - 1 bytes with its NUL. One byte is left, and "E" needs two,
	// so the limit is met in the environment and not in the arguments.
	big.resize(ARG_MAX - 2);
	char *envv[] = {env1.data(), nullptr};
	char *bigv2[] = {big.data(), nullptr};
	EXPECT_EQ(exec_copyin_args(&args, "/bin/x", UIO_SYSSPACE, bigv2, envv), E2BIG);
	exec_free_args(&args);

	// A path of 1024 characters does not fit its area; an unreadable
	// vector entry is EFAULT.
	std::string longpath(1024, 'p');
	// argv is still the good vector from above, so the path alone can cause this error.
	EXPECT_EQ(exec_copyin_args(&args, longpath.c_str(), UIO_SYSSPACE, argv, nullptr),
		  ENAMETOOLONG);
	exec_free_args(&args);
	char *badv[] = {(char *)16, nullptr};
	EXPECT_EQ(exec_copyin_args(&args, "/bin/x", UIO_SYSSPACE, badv, nullptr), EFAULT);
	exec_free_args(&args);
	kfix::leave();
}

// ---- ELF headers and brands ---------------------------------------------

class Elf : public ::testing::Test {
protected:
	// Aligned because the code under test reads it through ELF structures of 32-bit fields. eh and
	// ph are views into this array, the program headers directly behind the 52-byte ELF header.
	alignas(4) char page[PAGE_SIZE]{};
	Elf32_Ehdr *eh = (Elf32_Ehdr *)page;
	Elf32_Phdr *ph = (Elf32_Phdr *)(page + sizeof(Elf32_Ehdr));
	// Taken when the fixture is constructed, before a test body changes the global, and put back
	// in TearDown.
	int saved_fallback = elf32_fallback_brand;

	// Builds a header that passes the checks, so each test has to spoil just the field it is
	// about. The two brands inserted here also take up slots in the table, which
	// BrandTableHoldsEight counts on.
	void SetUp() override
	{
		kfix::enter();
		ASSERT_EQ(elf32_insert_brand_entry(&kestova_brand_info), 0);
		ASSERT_EQ(elf32_insert_brand_entry(&kestova_brand_oinfo), 0);
		memcpy(eh->e_ident, "\177ELF\1\1\1", 7);
		eh->e_type = ET_EXEC;
		eh->e_machine = EM_386;
		eh->e_version = 1;
		eh->e_phoff = sizeof(Elf32_Ehdr);
		eh->e_phentsize = sizeof(Elf32_Phdr);
		eh->e_phnum = 2;
		// The interpreter path is to lie at page offset 0x200. Its size stays 0 until interp() or
		// a test sets it.
		ph[0] = {PT_INTERP, 0x200, 0, 0, 0, 0, PF_R, 1};
		ph[1] = {PT_LOAD, 0, 0x08048000, 0, 0x1000, 0x2000, PF_R | PF_X, 0x1000};
	}
	// The brand table and the fallback brand are globals that outlive the fixture. Leaving them
	// changed would alter the outcome of later tests.
	void TearDown() override
	{
		elf32_remove_brand_entry(&kestova_brand_info);
		elf32_remove_brand_entry(&kestova_brand_oinfo);
		elf32_fallback_brand = saved_fallback;
		kfix::leave();
	}
	// Puts the path where ph[0] points. The recorded size counts the NUL, since the bounds check
	// wants to find one inside that size.
	void interp(const char *path)
	{
		strcpy(page + 0x200, path);
		ph[0].p_filesz = (uint32_t)strlen(path) + 1;
	}
};

TEST_F(Elf, HeaderChecks)
{
	// Each case overwrites size bytes at offset with the low bytes of value, which relies on a
	// little-endian host. "entry size" writes 40 over the two bytes at 42, where a program header
	// entry is 32 bytes. A size of 0 changes nothing.
	struct Case {
		const char *what;
		int offset, size;
		uint32_t value;
		int want;
	} cases[] = {
	    {"valid", 0, 0, 0, 0},
	    {"magic", 1, 1, 'e', ENOEXEC},
	    {"magic byte 0", 0, 1, 0x7e, ENOEXEC},
	    {"magic byte 2", 2, 1, 'l', ENOEXEC},
	    {"magic byte 3", 3, 1, 'f', ENOEXEC},
	    {"64-bit class", EI_CLASS, 1, ELFCLASS64, ENOEXEC},
	    {"big-endian", EI_DATA, 1, 2, ENOEXEC},
	    {"ident version", EI_VERSION, 1, 0, ENOEXEC},
	    {"machine", 18, 2, 62, ENOEXEC},
	    {"version", 20, 4, 2, ENOEXEC},
	    {"entry size", 42, 2, 40, ENOEXEC},
	};
	for (const Case &c : cases) {
		char saved[4];
		// Four bytes cover the widest patch. Restoring them after the check keeps one case's
		// damage out of the next.
		memcpy(saved, page + c.offset, 4);
		if (c.size != 0)
			memcpy(page + c.offset, &c.value, (size_t)c.size);
		EXPECT_EQ(elf32_check_header(eh), c.want) << c.what;
		memcpy(page + c.offset, saved, 4);
	}
}

TEST_F(Elf, ProgramHeaderBounds)
{
	const char *path;
	interp("/libexec/ld-elf.so.1");
	ASSERT_EQ(elf32_check_phdrs(eh, &path), 0);
	EXPECT_STREQ(path, "/libexec/ld-elf.so.1");

	// Two program headers take 64 bytes, so a table at PAGE_SIZE - 64 ends exactly at the page end
	// and one byte further is refused. For the wrapping cases, 0xffffffe0 + 32 gives 0 in 32 bits
	// and 0xfffffff0 + 0x20 gives 0x10, both of which would look like offsets inside the page.
	struct Case {
		const char *what;
		uint32_t phoff;
		uint16_t phnum;
		uint32_t ioff, isize;
		int want;
	} cases[] = {
	    {"table at the page end", PAGE_SIZE - 64, 2, 0x200, 21, 0},
	    {"table past the page", PAGE_SIZE - 63, 2, 0x200, 21, ENOEXEC},
	    // In 32 bits these wrap back into the page.
	    {"huge table offset", 0xffffffe0u, 1, 0x200, 21, ENOEXEC},
	    {"interpreter past the page", 52, 2, PAGE_SIZE - 10, 21, ENOEXEC},
	    {"huge interpreter offset", 52, 2, 0xfffffff0u, 0x20, ENOEXEC},
	    {"interpreter of 1025 bytes", 52, 2, 0x200, 1025, ENOEXEC},
	    {"interpreter of 1024 bytes", 52, 2, 0x200, 1024, 0},
	    {"no NUL inside the size", 52, 2, 0x200, 10, ENOEXEC},
	};
	// Copies are needed because the loop clears everything behind the ELF header, the program
	// headers included.
	const Elf32_Phdr saved[2] = {ph[0], ph[1]};
	for (const Case &c : cases) {
		// The order matters: clear first, then lay down the path, then the table. The path is 20
		// letters and a NUL at 0x200 + 20, so a size of 21 or 1024 contains the NUL and a size of
		// 10 does not. The 1100 letters cover the largest size tried.
		memset(page + 52, 0, PAGE_SIZE - 52);
		memset(page + 0x200, 'x', 1100);
		page[0x200 + 20] = 0;
		eh->e_phoff = c.phoff;
		eh->e_phnum = c.phnum;
		Elf32_Phdr *t = ph;
		// The sum is made in 64 bits so that 0xffffffe0 does not wrap and send the writes outside
		// the page. When the table would not fit, the headers go to their usual place and only
		// e_phoff is bad.
		if ((uint64_t)c.phoff + 64 <= PAGE_SIZE)
			t = (Elf32_Phdr *)(page + c.phoff);
		t[0] = saved[0];
		t[1] = saved[1];
		t[0].p_offset = c.ioff;
		t[0].p_filesz = c.isize;
		EXPECT_EQ(elf32_check_phdrs(eh, &path), c.want) << c.what;
	}

	// Segments end inside user memory; a wrapping end is refused too.
	EXPECT_EQ(elf32_check_segment(0x08048000, 0x1000), 0);
	// 0xbfbff000 + 0x1000 ends at 0xbfc00000, the highest end accepted; the next line goes one
	// byte beyond it.
	EXPECT_EQ(elf32_check_segment(0xbfbff000, 0x1000), 0);
	EXPECT_EQ(elf32_check_segment(0xbfbff000, 0x1001), ENOEXEC);
	// In 32 bits this end wraps to 0x1000, which a plain comparison with the upper limit would let
	// through.
	EXPECT_EQ(elf32_check_segment(0xfffff000, 0x2000), ENOEXEC);
}

TEST_F(Elf, BrandChoice)
{
	// Fallback values 5 and 3 match neither inserted brand, so in those rows the choice must come
	// from the OS-ABI byte or the interpreter path. In "OS-ABI wins over interpreter" the path
	// alone would give the second brand, which shows the byte is looked at first.
	struct Case {
		const char *what;
		uint8_t osabi;
		const char *interp;
		int fallback;
		struct brandinfo *want;
	} cases[] = {
	    {"OS-ABI 9", 9, nullptr, 9, &kestova_brand_info},
	    {"OS-ABI 0 under fallback 9", 0, nullptr, 9, &kestova_brand_info},
	    {"second brand by interpreter", 0, "/usr/libexec/ld-elf.so.1", 5,
	     &kestova_brand_oinfo},
	    {"first brand by interpreter", 0, "/libexec/ld-elf.so.1", 5, &kestova_brand_info},
	    {"OS-ABI wins over interpreter", 9, "/usr/libexec/ld-elf.so.1", 5,
	     &kestova_brand_info},
	    {"unknown interpreter, other fallback", 0, "/lib/ld.so", 5, nullptr},
	    {"no brand", 0, nullptr, 3, nullptr},
	};
	for (const Case &c : cases) {
		eh->e_ident[EI_OSABI] = c.osabi;
		elf32_fallback_brand = c.fallback;
		EXPECT_EQ(elf32_get_brandinfo(eh, c.interp), c.want) << c.what;
	}
	// The compatibility string at byte 8 selects a brand too.
	memcpy(&eh->e_ident[EI_ABIVERSION], "Kestova", 7);
	// The last case left OS-ABI 0 and fallback 3, and no interpreter is passed, so the string is
	// all that can match. Its seven letters fill bytes 8 to 14, and byte 15 is still 0 and ends
	// it.
	EXPECT_EQ(elf32_get_brandinfo(eh, nullptr), &kestova_brand_info);
}

TEST_F(Elf, ActivatorRefusals)
{
	struct image_params imgp{};
	imgp.image_header = page;
	// Not an ELF32 executable: someone else's format.
	eh->e_ident[EI_CLASS] = ELFCLASS64;
	EXPECT_EQ(exec_elf32_imgact(&imgp), -1);
	eh->e_ident[EI_CLASS] = ELFCLASS32;
	// Type 1 is a relocatable object: a well-formed ELF file, but not one that can be run. The
	// answer is -1, as for a foreign class, and not ENOEXEC.
	eh->e_type = 1;
	EXPECT_EQ(exec_elf32_imgact(&imgp), -1);
	eh->e_type = ET_EXEC;
	// An interpreter path of 1025 bytes.
	ph[0].p_filesz = 1025;
	EXPECT_EQ(exec_elf32_imgact(&imgp), ENOEXEC);
	// Takes the oversized interpreter out of play, so the next refusal comes from the brand
	// lookup.
	ph[0].p_type = PT_NULL;
	// No brand (the not-known message goes to the user's terminal).
	elf32_fallback_brand = 3;
	EXPECT_EQ(exec_elf32_imgact(&imgp), ENOEXEC);
	// A shared object under a brand that is not 3.
	elf32_fallback_brand = 9;
	// With fallback 9 the brand lookup succeeds, so it is the file type that gets refused.
	eh->e_type = ET_DYN;
	EXPECT_EQ(exec_elf32_imgact(&imgp), ENOEXEC);
	// Every refusal above must come while the old address space still stands; once it is gone, the
	// calling program could not be returned to with an error.
	EXPECT_EQ(imgp.vmspace_destroyed, 0);
}

TEST_F(Elf, BrandTableHoldsEight)
{
	// SetUp already holds two of the eight slots, so six of these seven go in and the seventh is
	// refused.
	struct brandinfo extra[7]{};
	int inserted = 0;
	for (auto &b : extra)
		if (elf32_insert_brand_entry(&b) == 0)
			inserted++;
	EXPECT_EQ(inserted, 6);
	EXPECT_EQ(elf32_remove_brand_entry(&extra[6]), -1);
	// The table keeps pointers to the entries, and these are locals. They must come out before the
	// function returns.
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(elf32_remove_brand_entry(&extra[i]), 0);
}

// ---- Scripts -------------------------------------------------------------

struct ScriptCase {
	const char *what;
	std::string header;
	Strings argv;
	int want;
	// The list expected afterwards. For a refused header it equals argv, as a failed rewrite must
	// leave the arguments alone.
	Strings newargv;
	const char *interp;
};

TEST(ShellScript, Rewrites)
{
	kfix::enter();
	// The interpreter, at most one argument and the script's path take the place of the old
	// argv[0]; an empty list has nothing to drop. All text after the interpreter is a single
	// argument, so "-e -x" stays one string. The header with a NUL inside is given its length of
	// 16, as a plain literal would stop at the NUL.
	const ScriptCase cases[] = {
	    {"no newline", "#!/bin/sh", {"script"}, 0, {"/bin/sh", "/tmp/script"}, "/bin/sh"},
	    {"argument with blanks around", "#!  /usr/bin/awk   -f   \nBEGIN{}\n",
	     {"old0", "a", "b"}, 0, {"/usr/bin/awk", "-f", "/tmp/script", "a", "b"},
	     "/usr/bin/awk"},
	    {"one argument only", "#!/bin/sh -e -x\n", {"s"}, 0,
	     {"/bin/sh", "-e -x", "/tmp/script"}, "/bin/sh"},
	    {"empty list", "#!/bin/sh\n", {}, 0, {"/bin/sh", "/tmp/script"}, "/bin/sh"},
	    {"empty list, argument", "#!/bin/sh -x\n", {}, 0,
	     {"/bin/sh", "-x", "/tmp/script"}, "/bin/sh"},
	    {"tab and NUL end", std::string("#!\t/bin/ksh\0junk", 16), {"s", "t"}, 0,
	     {"/bin/ksh", "/tmp/script", "t"}, "/bin/ksh"},
	    {"blanks after the path only", "#!/bin/sh   \n", {"s"}, 0,
	     {"/bin/sh", "/tmp/script"}, "/bin/sh"},
	    {"no interpreter", "#!   \n", {"s"}, ENOEXEC, {"s"}, ""},
	    {"nothing at all", "#!", {"s"}, ENOEXEC, {"s"}, ""},
	};
	for (const ScriptCase &c : cases) {
		Args args(c.argv, {"HOME=/", "PATH=/bin"});
		char page[PAGE_SIZE]{};
		memcpy(page, c.header.data(), c.header.size());
		struct image_params imgp{};
		imgp.image_header = page;
		imgp.args = &args.a;
		imgp.interpreter_name = args.mem + EXEC_INTERP_OFF;
		int space = args.a.stringspace;
		EXPECT_EQ(exec_shell_rewrite(&imgp, (int64_t)c.header.size()), c.want) << c.what;
		EXPECT_EQ(args.argv(), c.newargv) << c.what;
		// Holds only if the environment's bytes were moved and begin_envv was shifted by the same
		// distance.
		EXPECT_EQ(args.envv(), (Strings{"HOME=/", "PATH=/bin"})) << c.what;
		EXPECT_STREQ(imgp.interpreter_name, c.interp) << c.what;
		// The area holds those strings and nothing else: the stack image
		// is copied from it whole.
		Strings all = args.argv();
		for (const std::string &e : args.envv())
			all.push_back(e);
		// Reads arguments and environment as one run from begin_argv, so a gap or a leftover byte
		// between the two lists shows up as a wrong string.
		EXPECT_EQ(args.strings(args.a.begin_argv, args.a.argc + args.a.envc), all) << c.what;
		size_t bytes = 0;
		for (const std::string &e : all)
			bytes += e.size() + 1;
		EXPECT_EQ((size_t)(args.a.endp - args.a.begin_argv), bytes) << c.what;
		(void)space;
		// For "#!/bin/sh -e -x" the new arguments take 8 + 6 + 12 = 26 bytes and the environment 7
		// + 10 = 17, so the room left must be ARG_MAX - 43.
		EXPECT_EQ(args.a.stringspace, ARG_MAX - (int)(args.a.endp - args.a.begin_argv))
		    << c.what;
	}
	kfix::leave();
}

TEST(ShellScript, LimitsAndRefusals)
{
	kfix::enter();
	// Only the file's own bytes are scanned: a size of 9 stops the path.
	{
		Args args({"s"}, {});
		char page[PAGE_SIZE]{};
		strcpy(page, "#!/bin/shell-longer");
		struct image_params imgp{};
		imgp.image_header = page;
		imgp.args = &args.a;
		imgp.interpreter_name = args.mem + EXEC_INTERP_OFF;
		// "#!/bin/sh" is 9 bytes long. The rest of the word is in the page, but lies beyond the
		// size and must not join the path.
		EXPECT_EQ(exec_shell_rewrite(&imgp, 9), 0);
		EXPECT_STREQ(imgp.interpreter_name, "/bin/sh");
	}
	// Not enough room for the new list.
	{
		Args args({"s"}, {});
		args.a.stringspace = 5;
		char page[PAGE_SIZE] = "#!/bin/sh\n";
		struct image_params imgp{};
		imgp.image_header = page;
		imgp.args = &args.a;
		imgp.interpreter_name = args.mem + EXEC_INTERP_OFF;
		EXPECT_EQ(exec_shell_rewrite(&imgp, 10), E2BIG);
		// The room has to be checked before a byte is moved, so that the old list survives the
		// refusal.
		EXPECT_EQ(args.argv(), (Strings{"s"}));
	}
	// Not a script; a script as an interpreter.
	char page[PAGE_SIZE] = "#/bin/sh\n";
	struct image_params imgp{};
	imgp.image_header = page;
	EXPECT_EQ(exec_shell_imgact(&imgp), -1);
	page[1] = '!';
	// Marks the image as already reached through a script. Refusing a second one keeps two scripts
	// that name each other from looping.
	imgp.interpreted = 1;
	EXPECT_EQ(exec_shell_imgact(&imgp), ENOEXEC);
	kfix::leave();
}

// A header that fills the whole page: the scan stops at its end (the page
// is allocated to its size, so a read past it is caught), and a list that
// just fits the room left is taken while one byte less is refused.
TEST(ShellScript, TheWholePageAndTheExactRoom)
{
	kfix::enter();
	// One slash and PAGE_SIZE - 3 letters make PAGE_SIZE - 2 characters, which fill the page
	// exactly behind "#!".
	const std::string path = "/" + std::string(PAGE_SIZE - 3, 'i');
	const struct {
		const char *what;
		std::string header;
		int want;
		size_t interp_len;
	} pages[] = {
	    {"blanks to the end", "#!" + std::string(PAGE_SIZE - 2, ' '), ENOEXEC, 0},
	    {"tabs to the end", "#!" + std::string(PAGE_SIZE - 2, '\t'), ENOEXEC, 0},
	    {"path to the end", "#!" + path, 0, PAGE_SIZE - 2},
	    {"argument to the end", "#!/bin/sh " + std::string(PAGE_SIZE - 10, 'x'), 0, 7},
	    {"blanks after the path to the end", "#!/bin/sh" + std::string(PAGE_SIZE - 9, ' '), 0,
	     7},
	};
	for (const auto &c : pages) {
		ASSERT_EQ(c.header.size(), (size_t)PAGE_SIZE) << c.what;
		Args args({"s"}, {});
		std::unique_ptr<char[]> page(new char[PAGE_SIZE]);
		memcpy(page.get(), c.header.data(), PAGE_SIZE);
		struct image_params imgp{};
		imgp.image_header = page.get();
		imgp.args = &args.a;
		imgp.interpreter_name = args.mem + EXEC_INTERP_OFF;
		// The size given is far larger than the page, so the scan has to be bounded by the page
		// and not by the file size alone.
		EXPECT_EQ(exec_shell_rewrite(&imgp, 1 << 20), c.want) << c.what;
		if (c.want == 0) {
			EXPECT_EQ(strlen(imgp.interpreter_name), c.interp_len) << c.what;
		}
	}

	// "/bin/sh" and "/tmp/script" with their NULs replace "s" and its NUL.
	const int need = 8 + 12 - 2;
	// The new strings take 8 + 12 = 20 bytes and dropping "s" gives 2 back, so 18 bytes of room
	// are enough and 17 are not. A check that ignored the bytes given back would wrongly refuse
	// 18.
	for (int room : {need, need - 1}) {
		Args args({"s"}, {"E=1"});
		args.a.stringspace = room;
		char page[PAGE_SIZE] = "#!/bin/sh\n";
		struct image_params imgp{};
		imgp.image_header = page;
		imgp.args = &args.a;
		imgp.interpreter_name = args.mem + EXEC_INTERP_OFF;
		int error = exec_shell_rewrite(&imgp, 10);
		if (room == need) {
			EXPECT_EQ(error, 0);
			EXPECT_EQ(args.argv(), (Strings{"/bin/sh", "/tmp/script"}));
			EXPECT_EQ(args.envv(), (Strings{"E=1"}));
			EXPECT_EQ(args.a.stringspace, 0);
		} else {
			EXPECT_EQ(error, E2BIG);
			EXPECT_EQ(args.argv(), (Strings{"s"}));
		}
	}
	kfix::leave();
}

// ---- The stack image -----------------------------------------------------

// The brand's layout over a host buffer: its ps_strings address moved to
// the buffer's top, everything else as the brand has it.
class StackImage : public ::testing::Test {
protected:
	std::vector<char> stack = std::vector<char>(0x10000);
	// A copy, so that moving the ps_strings address does not change the brand's own vector.
	struct sysentvec sv = elf32_kestova_sysvec;
	struct proc p{};
	uintptr_t psstrings = 0;

	void SetUp() override
	{
		// Leaves 16 bytes for ps_strings at the top and rounds down to a multiple of 16, as the
		// vector's data has no such alignment promised.
		psstrings = ((uintptr_t)stack.data() + stack.size() - 16) & ~(uintptr_t)15;
		sv.sv_psstrings = psstrings;
		p.p_sysent = &sv;
	}
};

TEST_F(StackImage, VectorsArgcAndAuxiliaryOrder)
{
	for (int trace = 0; trace <= 1; trace++) {
		Args args({"prog", "-v", "file"}, {"HOME=/", "TERM=vt100"}, "/bin/prog");
		struct image_params imgp{};
		imgp.proc = &p;
		imgp.args = &args.a;
		// Allocated with the kernel's malloc because the fixup takes the block over: imgp.auxargs
		// must be null once it has run.
		auto *aux = (struct elf32_auxargs *)malloc(sizeof(struct elf32_auxargs), M_TEMP,
							    M_WAITOK);
		*aux = {-1, 0x08048034, 32, 3, 4096, 0x28000000, 0, 0x08048100, trace};
		imgp.auxargs = aux;

		register_t *base = exec_copyout_strings(&imgp);
		auto *ps = (const struct ps_strings *)psstrings;
		int used = ARG_MAX - args.a.stringspace;
		// The five strings take 5 + 3 + 5 + 7 + 11 = 31 bytes, rounded up to 32 to keep the
		// vectors below them word-aligned. Going down from ps_strings come the 96 trampoline
		// bytes, the 4096-byte gap and then the strings.
		uintptr_t strings = psstrings - 96 - 4096 - ((used + 3) & ~3);
		// The trampoline right under ps_strings, the strings a page lower.
		EXPECT_EQ(memcmp((char *)psstrings - 96, sigcode, 96), 0);
		EXPECT_EQ(memcmp((char *)strings, args.mem, (size_t)used), 0);
		// Three argument pointers, two environment pointers, a null after each list and 30 words
		// kept for the auxiliary vector make 37 words, or 148 bytes.
		EXPECT_EQ((uintptr_t)base, strings - 4 * (3 + 2 + 2 + 30));
		EXPECT_EQ(ps->ps_argvstr, (uint32_t)(uintptr_t)base);
		EXPECT_EQ(ps->ps_nargvstr, 3);
		// The environment pointers start at word 4, behind three argument pointers and their null.
		EXPECT_EQ(ps->ps_envstr, (uint32_t)(uintptr_t)(base + 4));
		EXPECT_EQ(ps->ps_nenvstr, 2);

		// The vector's room holds whatever was there: the fixup writes
		// every word of the vector, its closing pair too.
		for (int i = 3 + 2 + 2; i < 3 + 2 + 2 + 30; i++)
			base[i] = (register_t)0xa5a5a5a5;
		ASSERT_EQ(elf32_kestova_fixup(&base, &imgp), 0);
		EXPECT_EQ(imgp.auxargs, nullptr);
		// The fixup moves base down one word to store argc, so sp[1] is the old base[0] and the
		// auxiliary vector, once at base[7], is at sp[8].
		uint32_t *sp = (uint32_t *)base;
		EXPECT_EQ(sp[0], 3u); // argc, where the stack pointer starts
		// Counts on pointers being one 32-bit word each; only then does argv[4] land on the first
		// environment string.
		char **argv = (char **)&sp[1];
		EXPECT_STREQ(argv[0], "prog");
		EXPECT_STREQ(argv[2], "file");
		EXPECT_EQ(argv[3], nullptr);
		EXPECT_STREQ(argv[4], "HOME=/");
		EXPECT_STREQ(argv[5], "TERM=vt100");
		EXPECT_EQ(argv[6], nullptr);
		// Pairs of type and value, closed by the pair 0, 0. The -1 at the front of the auxiliary
		// arguments produces no pair, and the trace pair comes first, only when trace is set.
		std::vector<uint32_t> want = {3, 0x08048034, 4, 32, 5, 3, 6, 4096,
					      8, 0, 9, 0x08048100, 7, 0x28000000, 0, 0};
		if (trace)
			want.insert(want.begin(), {11, 1});
		std::vector<uint32_t> got(&sp[8], &sp[8] + want.size());
		EXPECT_EQ(got, want) << "trace " << trace;
	}
}

} // namespace

namespace {

// ---- The activator table -------------------------------------------------

TEST(ExecSwitch, RegisterAndUnregister)
{
	kfix::enter();
	// The real table is set aside and registration starts from a null pointer, so the first
	// exec_register has to create the table.
	const struct execsw **saved = execsw;
	execsw = nullptr;
	static const struct execsw a = {nullptr, "a"}, b = {nullptr, "b"}, c = {nullptr, "c"};
	auto names = [] {
		std::string s;
		for (const struct execsw **es = execsw; es != nullptr && *es != nullptr; es++)
			s += (*es)->ex_name;
		return s;
	};
	EXPECT_EQ(exec_register(&a), 0);
	EXPECT_EQ(exec_register(&b), 0);
	EXPECT_EQ(exec_register(&c), 0);
	EXPECT_EQ(names(), "abc");
	EXPECT_EQ(exec_unregister(&b), 0);
	// Taking out the middle entry must close the gap, since the walk in names() stops at the first
	// null.
	EXPECT_EQ(names(), "ac");
	EXPECT_EQ(exec_unregister(&b), ENOENT);
	EXPECT_EQ(exec_unregister(&a), 0);
	EXPECT_EQ(exec_unregister(&c), 0);
	EXPECT_EQ(names(), "");
	// Frees the table the calls above built. This must come before the saved pointer is put back,
	// or the real table would be freed instead.
	free(execsw, M_TEMP);
	execsw = saved;
	kfix::leave();
}

} // namespace

extern "C" {
// Returns the start of the next non-empty entry in a colon-separated list and its length through
// len, or null when none is left. The entry is not NUL-terminated.
const char *init_path_next(const char *path, int *len);
// Builds the argument page downwards from top: the flag word, the path below it, then the pointer
// vector, whose address is returned.
char **start_init_args(char *top, const char *path, int len, int howto);
}

namespace {

// ---- The first program's arguments ---------------------------------------

TEST(StartInit, PathListAndArgumentPage)
{
	struct {
		const char *list;
		Strings want;
	} lists[] = {
	    {"::/sbin/init:", {"/sbin/init"}},
	    {"/sbin/preinit:/sbin/init", {"/sbin/preinit", "/sbin/init"}},
	    {"", {}},
	    {":::", {}},
	};
	for (auto &l : lists) {
		Strings got;
		int len;
		// Adding len leaves p on the colon or the final NUL, and the next call skips any colons.
		// In "::/sbin/init:" the first call passes two colons and returns 10 characters; the
		// second finds only the last colon and returns null.
		for (const char *p = l.list; (p = init_path_next(p, &len)) != nullptr; p += len)
			got.emplace_back(p, (size_t)len);
		EXPECT_EQ(got, l.want) << l.list;
	}

	// 0x1400002 combines the three bits of the two rows before it, which fixes the letter order as
	// u, x, s. 0x800 gives no letter, and without letters the word is "--", so there is still a
	// second argument.
	struct {
		int howto;
		const char *flags;
	} words[] = {
	    {0, "--"}, {0x2 | 0x400000, "-xs"}, {0x1000000, "-u"}, {0x1400002, "-uxs"},
	    {0x800, "--"},
	};
	for (auto &w : words) {
		alignas(4) char page[256];
		// Filled with a non-zero byte so that the strings' NULs and the vector's closing null must
		// really be written.
		memset(page, 0x5a, sizeof(page));
		// The path ends at a colon here, so exactly 10 bytes must be copied and a NUL added.
		const char *list = "/sbin/init:/x";
		char **uap = start_init_args(page + sizeof(page), list, 10, w.howto);
		// With "--" the strings take 3 + 11 = 14 bytes and start at offset 242, so the vector
		// below them must be rounded down to a word boundary.
		EXPECT_EQ((uintptr_t)uap % 4, 0u);
		EXPECT_STREQ(uap[0], "/sbin/init");
		EXPECT_STREQ(uap[1], w.flags);
		EXPECT_EQ(uap[2], nullptr);
		// The flag word ends at the top, the path right below it.
		EXPECT_EQ(uap[1] + strlen(w.flags) + 1, page + sizeof(page));
		EXPECT_EQ(uap[0] + 11, uap[1]);
	}
}

} // namespace
