// The "#!" rewrite of an argument list under libFuzzer: the input's first
// byte chooses how many old arguments there are and how little room is
// left, the rest is the script's first page. A rewrite that succeeds must
// leave a consistent buffer: the interpreter first and in the interpreter
// area, the script path after it, the old arguments after the first and
// the environment unchanged, and the space count right. A refused one
// must leave the list as it was.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/module.h"
#include "sys/pcpu.h"
#include "sys/systm.h"
#include "sys/vnode.h"

// What the activator's file meets of the rest of the kernel; only the
// rewrite is called here.
extern "C" {
struct pcpu __pcpu[MAXCPU];
int k_printf(const char *, ...) { return 0; }
int copystr(const void *from, void *to, size_t len, size_t *done)
{
	size_t n = 0;
	while (n < len) {
		char c = ((const char *)from)[n];
		((char *)to)[n++] = c;
		if (c == '\0') {
			if (done != nullptr)
				*done = n;
			return 0;
		}
	}
	if (done != nullptr)
		*done = n;
	return ENAMETOOLONG;
}
int exec_register(const struct execsw *) { return 0; }
int exec_unregister(const struct execsw *) { return 0; }
void module_register_init(const void *) {}
int VOP_GETATTR_APV(struct vop_vector *, struct vop_getattr_args *) { return EIO; }
struct vnodeop_desc vop_getattr_desc;
}

static std::vector<std::string> strings(const char *p, int n)
{
	std::vector<std::string> v;
	for (; n-- > 0; p += strlen(p) + 1)
		v.emplace_back(p);
	return v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	int nargs = data[0] & 3;
	int tight = data[0] >> 2; // 0: plenty of room, else only this much
	static std::vector<char> buf(EXEC_ARGBUF_SIZE);
	static char page[4096];
	size_t hsize = size - 1 > sizeof(page) ? sizeof(page) : size - 1;
	memset(page, 0, sizeof(page));
	page[0] = '#';
	page[1] = '!';
	memcpy(page + 2, data + 1, hsize > 2 ? hsize - 2 : 0);

	struct image_args args = {};
	args.buf = args.begin_argv = args.endp = buf.data();
	args.fname = buf.data() + EXEC_FNAME_OFF;
	args.stringspace = ARG_MAX;
	strcpy(args.fname, "/tmp/the-script");
	const char *old[] = {"zero", "first", "second"};
	for (int i = 0; i < nargs; i++) {
		size_t n = strlen(old[i]) + 1;
		memcpy(args.endp, old[i], n);
		args.endp += n;
		args.stringspace -= (int)n;
		args.argc++;
	}
	args.begin_envv = args.endp;
	memcpy(args.endp, "E=1", 4);
	args.endp += 4;
	args.stringspace -= 4;
	args.envc = 1;
	if (tight != 0)
		args.stringspace = tight;
	const struct image_args before = args;
	std::vector<std::string> old_argv = strings(args.begin_argv, args.argc);

	struct image_params imgp = {};
	imgp.image_header = page;
	imgp.args = &args;
	imgp.interpreter_name = buf.data() + EXEC_INTERP_OFF;
	int error = exec_shell_rewrite(&imgp, (int64_t)hsize);
	if (error != 0) {
		if (error != ENOEXEC && error != E2BIG && error != ENAMETOOLONG)
			abort();
		if (args.argc != before.argc || args.endp != before.endp ||
		    args.stringspace != before.stringspace ||
		    strings(args.begin_argv, args.argc) != old_argv)
			abort();
		return 0;
	}
	std::vector<std::string> argv = strings(args.begin_argv, args.argc);
	if (argv.size() < 2 || argv[0].empty() || argv[0] != imgp.interpreter_name)
		abort();
	if (argv[0].find_first_of(" \t\n") != std::string::npos)
		abort();
	size_t script_at = argv.size() - (nargs > 1 ? nargs - 1 : 0) - 1;
	if (script_at != 1 && script_at != 2)
		abort();
	if (argv[script_at] != "/tmp/the-script")
		abort();
	for (int i = 1; i < nargs; i++)
		if (argv[script_at + i] != old[i])
			abort();
	if (script_at == 2 && (argv[1].empty() || argv[1].back() == ' ' ||
			       argv[1].back() == '\t' || argv[1].find('\n') != std::string::npos))
		abort();
	if (strings(args.begin_envv, 1)[0] != "E=1")
		abort();
	if (args.stringspace < 0 ||
	    args.stringspace != before.stringspace - (int)((args.endp - args.begin_argv) -
							  (before.endp - before.begin_argv)))
		abort();
	return 0;
}
