// The kernel environment. Early in start-up it is the loader's block of
// "name=value" strings, read in place; once kernel memory exists it is
// copied into a private table that can be changed (and is, through kenv).
// Tunables copy values from it into kernel variables.

#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_KENV, "kenv", "kernel environment");

extern "C" {
char *kern_envp;
char static_env[2];   // empty: no compiled-in environment in this system
int envmode;
char **kenvp;
int dynamic_kenv;
struct sx kenv_lock;
}

// The part of a static entry before its first "=" must equal the name.
static char *getenv_static(const char *name)
{
	size_t len = strlen(name);
	for (char *cp = kern_envp; cp != nullptr && *cp != '\0';
	     cp += strlen(cp) + 1) {
		const char *eq = strchr(cp, '=');
		if (eq == nullptr)
			continue;
		if ((size_t)(eq - cp) == len && strncmp(cp, name, len) == 0)
			return (char *)eq + 1;
	}
	return nullptr;
}

// Under kenv_lock: the value and the entry's index, or null.
static char *getenv_dynamic(const char *name, int *idx)
{
	size_t len = strlen(name);
	for (int i = 0; kenvp[i] != nullptr; i++) {
		char *cp = kenvp[i];
		if (strncmp(cp, name, len) == 0 && cp[len] == '=') {
			if (idx != nullptr)
				*idx = i;
			return cp + len + 1;
		}
	}
	return nullptr;
}

// The table holds KENV_SIZE entries and each value must fit the copy
// getenv makes; loader strings beyond either bound are left out.
extern "C" void init_dynamic_kenv(void *dummy __unused)
{
	char **table = (char **)malloc((KENV_SIZE + 1) * sizeof(char *), M_KENV,
				       M_WAITOK | M_ZERO);
	int i = 0;
	for (char *cp = kern_envp; cp != nullptr && *cp != '\0';
	     cp += strlen(cp) + 1) {
		const char *eq = strchr(cp, '=');
		if (eq != nullptr && strlen(eq + 1) > KENV_MAXVALUE) {
			printf("WARNING: kenv: value of %.*s is longer than %d "
			       "characters, ignored\n",
			       (int)(eq - cp), cp, KENV_MAXVALUE);
			continue;
		}
		if (i >= KENV_SIZE) {
			printf("WARNING: kenv: more than %d entries, ignoring "
			       "%s\n", KENV_SIZE, cp);
			continue;
		}
		size_t len = strlen(cp) + 1;
		table[i] = (char *)malloc(len, M_KENV, M_WAITOK);
		memcpy(table[i], cp, len);
		i++;
	}
	table[i] = nullptr;
	kenvp = table;
	sx_init(&kenv_lock, "kernel environment");
	dynamic_kenv = 1;
}
SYSINIT(kenv, SI_SUB_KMEM, SI_ORDER_ANY, init_dynamic_kenv, nullptr);

extern "C" void freeenv(char *env)
{
	if (dynamic_kenv)
		free(env, M_KENV);
}

// Before the copy: a pointer into the static block. After: a copy the
// caller gives back with freeenv. The copy is made outside the lock.
extern "C" char *getenv(const char *name)
{
	if (!dynamic_kenv)
		return getenv_static(name);

	char buf[KENV_MAXVALUE + 1];
	sx_slock(&kenv_lock);
	char *cp = getenv_dynamic(name, nullptr);
	if (cp != nullptr)
		strlcpy(buf, cp, sizeof(buf));
	sx_sunlock(&kenv_lock);
	if (cp == nullptr)
		return nullptr;
	size_t len = strlen(buf) + 1;
	char *ret = (char *)malloc(len, M_KENV, M_WAITOK);
	memcpy(ret, buf, len);
	return ret;
}

extern "C" int testenv(const char *name)
{
	if (!dynamic_kenv)
		return getenv_static(name) != nullptr;
	sx_slock(&kenv_lock);
	char *cp = getenv_dynamic(name, nullptr);
	sx_sunlock(&kenv_lock);
	return cp != nullptr;
}

extern "C" int setenv(const char *name, const char *value)
{
	if (!dynamic_kenv)
		panic("%s: called before SI_SUB_KMEM", "setenv");

	size_t namelen = strlen(name) + 1;
	size_t vallen = strlen(value) + 1;
	if (namelen > KENV_MNAMELEN || vallen > KENV_MVALLEN)
		return -1;
	char *buf = (char *)malloc(namelen + vallen, M_KENV, M_WAITOK);
	snprintf(buf, namelen + vallen, "%s=%s", name, value);

	char *old = nullptr;
	int i;
	sx_xlock(&kenv_lock);
	if (getenv_dynamic(name, &i) != nullptr) {
		old = kenvp[i];
		kenvp[i] = buf;
	} else {
		for (i = 0; kenvp[i] != nullptr; i++)
			;
		if (i >= KENV_SIZE) {
			sx_xunlock(&kenv_lock);
			free(buf, M_KENV);
			return -1;
		}
		kenvp[i] = buf;
		kenvp[i + 1] = nullptr;
	}
	sx_xunlock(&kenv_lock);
	if (old != nullptr)
		free(old, M_KENV);
	return 0;
}

extern "C" int unsetenv(const char *name)
{
	if (!dynamic_kenv)
		panic("%s: called before SI_SUB_KMEM", "unsetenv");

	int i;
	sx_xlock(&kenv_lock);
	if (getenv_dynamic(name, &i) == nullptr) {
		sx_xunlock(&kenv_lock);
		return -1;
	}
	char *old = kenvp[i];
	for (; kenvp[i] != nullptr; i++)
		kenvp[i] = kenvp[i + 1];
	sx_xunlock(&kenv_lock);
	free(old, M_KENV);
	return 0;
}

extern "C" char *kernenv_next(char *cp)
{
	if (cp != nullptr) {
		cp += strlen(cp) + 1;
		if (*cp == '\0')
			cp = nullptr;
	}
	return cp;
}

extern "C" int getenv_string(const char *name, char *data, int size)
{
	char *value = getenv(name);
	if (value == nullptr)
		return 0;
	if (size > 0)
		strlcpy(data, value, (size_t)size);
	freeenv(value);
	return 1;
}

// A number in C notation with an optional binary suffix: k, m, g or t.
extern "C" int getenv_quad(const char *name, quad_t *data)
{
	char *value = getenv(name);
	if (value == nullptr)
		return 0;
	char *vtp;
	quad_t iv = strtoq(value, &vtp, 0);
	if (vtp == value || (vtp[0] != '\0' && vtp[1] != '\0')) {
		freeenv(value);
		return 0;
	}
	int shift;
	switch (vtp[0]) {
	case 't': case 'T':
		shift = 40;
		break;
	case 'g': case 'G':
		shift = 30;
		break;
	case 'm': case 'M':
		shift = 20;
		break;
	case 'k': case 'K':
		shift = 10;
		break;
	case '\0':
		shift = 0;
		break;
	default:
		freeenv(value);
		return 0;
	}
	freeenv(value);
	// A suffix that carries past 64 bits saturates as strtoq does.
	constexpr quad_t qmax = 0x7fffffffffffffffLL, qmin = -qmax - 1;
	if (shift != 0 && (iv > (qmax >> shift) || iv < (qmin >> shift)))
		iv = iv < 0 ? qmin : qmax;
	else
		iv = (quad_t)((u_quad_t)iv << shift);
	*data = iv;
	return 1;
}

extern "C" int getenv_int(const char *name, int *data)
{
	quad_t tmp;
	if (!getenv_quad(name, &tmp))
		return 0;
	*data = (int)tmp;
	return 1;
}

extern "C" int getenv_long(const char *name, long *data)
{
	quad_t tmp;
	if (!getenv_quad(name, &tmp))
		return 0;
	*data = (long)tmp;
	return 1;
}

extern "C" int getenv_ulong(const char *name, u_long *data)
{
	quad_t tmp;
	if (!getenv_quad(name, &tmp))
		return 0;
	*data = (u_long)tmp;
	return 1;
}

extern "C" void tunable_int_init(void *data)
{
	struct tunable_int *d = (struct tunable_int *)data;
	TUNABLE_INT_FETCH(d->path, d->var);
}

extern "C" void tunable_long_init(void *data)
{
	struct tunable_long *d = (struct tunable_long *)data;
	TUNABLE_LONG_FETCH(d->path, d->var);
}

extern "C" void tunable_ulong_init(void *data)
{
	struct tunable_ulong *d = (struct tunable_ulong *)data;
	TUNABLE_ULONG_FETCH(d->path, d->var);
}

extern "C" void tunable_str_init(void *data)
{
	struct tunable_str *d = (struct tunable_str *)data;
	TUNABLE_STR_FETCH(d->path, d->var, d->size);
}

// kenv(2), dump: every entry with its NUL, as far as the buffer goes.
// Returns 0 when all of it fitted, else the size needed.
static int kenv_dump(struct thread *td, struct kenv_args *uap)
{
	int error = 0;
	size_t done = 0, needed = 0;
	// With no buffer nothing is copied, however long it claims to be.
	size_t buflen = uap->value != nullptr && uap->len > 0 ? (size_t)uap->len
							      : 0;

	if (!dynamic_kenv) {
		// Nothing can call this before the copy; read the block anyway.
		for (char *cp = kern_envp; cp != nullptr && *cp != '\0' &&
					   error == 0;
		     cp += strlen(cp) + 1) {
			size_t len = strlen(cp) + 1;
			needed += len;
			size_t n = done < buflen ? min(len, buflen - done) : 0;
			if (n > 0)
				error = copyout(cp, uap->value + done, n);
			done += n;
		}
	} else {
		sx_slock(&kenv_lock);
		for (int i = 0; kenvp[i] != nullptr && error == 0; i++) {
			size_t len = strlen(kenvp[i]) + 1;
			needed += len;
			size_t n = done < buflen ? min(len, buflen - done) : 0;
			if (n > 0)
				error = copyout(kenvp[i], uap->value + done, n);
			done += n;
		}
		sx_sunlock(&kenv_lock);
	}
	if (error != 0)
		return error;
	td->td_retval[0] = done == needed ? 0 : (register_t)needed;
	return 0;
}

extern "C" int kenv(struct thread *td, struct kenv_args *uap)
{
	int error;

	if (uap->what == KENV_DUMP)
		return kenv_dump(td, uap);
	if (uap->what == KENV_SET || uap->what == KENV_UNSET) {
		error = suser(td);
		if (error != 0)
			return error;
	}

	char *name = (char *)malloc(KENV_MNAMELEN, M_TEMP, M_WAITOK);
	error = copyinstr(uap->name, name, KENV_MNAMELEN, nullptr);
	if (error != 0)
		goto done;

	switch (uap->what) {
	case KENV_GET: {
		char *value = getenv(name);
		if (value == nullptr) {
			error = ENOENT;
			break;
		}
		size_t len = strlen(value) + 1;
		if (uap->len < 0 || len > (size_t)uap->len)
			len = uap->len > 0 ? (size_t)uap->len : 0;
		error = copyout(value, uap->value, len);
		freeenv(value);
		if (error == 0)
			td->td_retval[0] = (register_t)len;
		break;
	}
	case KENV_SET: {
		if (uap->len <= 0) {
			error = EINVAL;
			break;
		}
		size_t len = min((size_t)uap->len, KENV_MVALLEN);
		char *value = (char *)malloc(len, M_TEMP, M_WAITOK);
		error = copyinstr(uap->value, value, len, nullptr);
		// The copy-in bounds both lengths, so a refusal can only
		// mean the table is full.
		if (error == 0 && setenv(name, value) != 0)
			error = ENOMEM;
		free(value, M_TEMP);
		break;
	}
	case KENV_UNSET:
		if (unsetenv(name) != 0)
			error = ENOENT;
		break;
	default:
		error = EINVAL;
		break;
	}
done:
	free(name, M_TEMP);
	return error;
}

#ifndef HOST_TEST
#include "sys/sysent.h"
#include "sys/syscall.h"
// kenv_lock guards the table; nothing here needs Giant.
static void kenv_sysent(void *dummy __unused)
{
	sysent[SYS_kenv] = {SYF_MPSAFE | 4, (sy_call_t *)kenv, 0, 0, 0, 0};
}
SYSINIT(kenv_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, kenv_sysent, nullptr);
#endif
