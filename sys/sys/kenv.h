#pragma once
// The kernel environment: the loader's "name=value" strings, read in place
// early and from a private, changeable table once kernel memory exists.

#include "sys/types.h"
#include "sys/malloc.h"

struct sx;
struct thread;

// kenv(2) operations.
#define KENV_GET 0
#define KENV_SET 1
#define KENV_UNSET 2
#define KENV_DUMP 3

#define KENV_MNAMELEN 128  // a name shorter than this
#define KENV_MVALLEN 128   // a value shorter than this
#define KENV_SIZE 512      // entries of the dynamic table
// Longest value the dynamic getenv copies out; the loader may hand over
// values longer than setenv accepts.
#define KENV_MAXVALUE 257

struct kenv_args {
	int what;
	const char *name;
	char *value;
	int len;
};
static_assert(sizeof(struct kenv_args) == 16);

MALLOC_DECLARE(M_KENV);

__BEGIN_DECLS
extern char *kern_envp;     // the static block
extern char static_env[];   // compiled-in block, used when envmode is 1
extern int envmode;
extern char **kenvp;        // the dynamic table, null-terminated
extern int dynamic_kenv;    // 1 once kenvp is in use
extern struct sx kenv_lock; // guards kenvp and its strings

void init_dynamic_kenv(void *dummy);
int kenv(struct thread *td, struct kenv_args *uap);
__END_DECLS
