// The "#!" activator: a script names the program that runs it. The
// argument list is rewritten so that the interpreter gets the script's
// path, and exec starts over with the interpreter.

#include "sys/imgact.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "i386/include/pmap.h"

// Splits the "#!" line into an interpreter and at most one option, then puts both, with the
// script's path, in place of argv[0]. exec_shell_imgact checks the header and fetches the file
// size that bounds exec_shell_rewrite's scan. All lengths are measured before the argument buffer
// is edited, so ENOEXEC, ENAMETOOLONG and E2BIG leave it untouched. Module events register and
// unregister the activator.
static bool is_blank(char c) { return c == ' ' || c == '\t'; }

extern "C" int exec_shell_rewrite(struct image_params *imgp, int64_t size)
{
	struct image_args *args = imgp->args;
	const char *image_header = imgp->image_header;
	const char *maxp = image_header + (size < PAGE_SIZE ? size : PAGE_SIZE);
	const char *ihp = image_header + 2;

	while (ihp < maxp && is_blank(*ihp))
		ihp++;
	const char *interp = ihp;
	while (ihp < maxp && !is_blank(*ihp) && *ihp != '\n' && *ihp != '\0')
		ihp++;
	size_t interp_len = (size_t)(ihp - interp);
	if (interp_len == 0)
		return ENOEXEC;
	// Equality fails too, since the terminating NUL needs a byte in interpreter_name.
	if (interp_len >= EXEC_INTERP_SIZE)
		return ENAMETOOLONG;

	const char *opt = nullptr;
	size_t opt_len = 0;
	if (ihp < maxp && is_blank(*ihp)) {
		while (ihp < maxp && is_blank(*ihp))
			ihp++;
		opt = ihp;
		// Inner blanks don't end the option: "-a -b" is passed on as one argument.
		while (ihp < maxp && *ihp != '\n' && *ihp != '\0')
			ihp++;
		opt_len = (size_t)(ihp - opt);
		while (opt_len > 0 && is_blank(opt[opt_len - 1]))
			opt_len--;
		if (opt_len == 0)
			opt = nullptr;
	}

	size_t fname_len = strlen(args->fname);
	size_t old_len = args->argc > 0 ? strlen(args->begin_argv) + 1 : 0;
	size_t new_len = interp_len + 1 + (opt != nullptr ? opt_len + 1 : 0) + fname_len + 1;
	// With "#!/bin/sh -e", path "/tmp/x" and argv[0] "x": 8 + 3 + 7 - 2 = 16. A long old argv[0]
	// makes this negative, and stringspace then grows.
	ptrdiff_t offset = (ptrdiff_t)new_len - (ptrdiff_t)old_len;
	if (offset > args->stringspace)
		return E2BIG;

	// The strings after the old first argument move to make room.
	char *rest = args->begin_argv + old_len;
	// Must run before the new strings are written over this area and while endp still marks the
	// old end.
	memmove(rest + offset, rest, (size_t)(args->endp - rest));
	args->begin_envv += offset;
	args->endp += offset;
	args->stringspace -= (int)offset;
	// An empty argv counts as one, because there was no argv[0] to replace.
	args->argc = (args->argc == 0 ? 1 : args->argc) + 1 + (opt != nullptr ? 1 : 0);

	char *to = args->begin_argv;
	memcpy(to, interp, interp_len);
	to[interp_len] = '\0';
	to += interp_len + 1;
	if (opt != nullptr) {
		memcpy(to, opt, opt_len);
		to[opt_len] = '\0';
		to += opt_len + 1;
	}
	memcpy(to, args->fname, fname_len + 1);

	return copystr(args->begin_argv, imgp->interpreter_name, EXEC_INTERP_SIZE, nullptr);
}

extern "C" int exec_shell_imgact(struct image_params *imgp)
{
	const char *image_header = imgp->image_header;
	struct thread *td = curthread;
	struct vattr vattr;

	if (image_header[0] != '#' || image_header[1] != '!')
		return -1;
	// An interpreter that is itself a script stops here, so activation can't loop.
	if (imgp->interpreted)
		return ENOEXEC;
	imgp->interpreted = 1;
	int error = VOP_GETATTR(imgp->vp, &vattr, imgp->proc->p_ucred, td);
	if (error != 0)
		return error;
	return exec_shell_rewrite(imgp, vattr.va_size);
}

static const struct execsw shell_execsw = {exec_shell_imgact, "#!"};

static int shell_modevent(module_t, int type, void *data)
{
	auto *es = (const struct execsw *)data;
	int error = 0;
	switch (type) {
	case MOD_LOAD:
		error = exec_register(es);
		if (error != 0)
			printf("shellregister failed\n");
		break;
	case MOD_UNLOAD:
		error = exec_unregister(es);
		if (error != 0)
			printf("shell unregister failed\n");
		break;
	default:
		error = EOPNOTSUPP;
		break;
	}
	return error;
}
static moduledata_t shell_mod = {"shell", shell_modevent, (void *)&shell_execsw};
DECLARE_MODULE(shell, shell_mod, SI_SUB_EXEC, SI_ORDER_ANY);
