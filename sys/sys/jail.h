#pragma once
// Jails: a subtree of the file system, one IPv4 address and a host name
// for the processes whose credentials point here, and the rules those
// credentials obey.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/mutex.h"
#include "sys/taskqueue.h"

#define MAXHOSTNAMELEN 256
#define JAIL_PATHLEN 1024
#define JAIL_MAX 999999 // ids run from 1 to JAIL_MAX - 1

// The argument record of jail.
struct jail {
	uint32_t version;       // 0
	char *path;             // root directory
	char *hostname;
	uint32_t ip_number;     // host order
};

// One record of security.jail.list.
struct xprison {
	int pr_version;         // XPRISON_VERSION
	int pr_id;
	char pr_path[JAIL_PATHLEN];
	char pr_host[MAXHOSTNAMELEN];
	uint32_t pr_ip;         // host order
};
#define XPRISON_VERSION 1

struct vnode;
struct prison {
	LIST_ENTRY(prison) pr_list;     // allprison
	int pr_id;                      // 1 .. JAIL_MAX - 1
	int pr_ref;                     // credentials and holds
	char pr_path[JAIL_PATHLEN];     // root as given to jail
	struct vnode *pr_root;          // the root directory, referenced
	char pr_host[MAXHOSTNAMELEN];   // the jail's host name (pr_mtx)
	uint32_t pr_ip;                 // host order
	void *pr_linux;                 // private attachment, freed with it
	int pr_securelevel;             // the jail's own secure level
	struct task pr_task;            // finishes the free
	struct mtx pr_mtx;              // "jail mutex": pr_ref, pr_host
};

#ifdef __cplusplus
static_assert(sizeof(struct jail) == 16);
static_assert(sizeof(struct xprison) == 1292);
static_assert(__builtin_offsetof(struct xprison, pr_path) == 8);
static_assert(__builtin_offsetof(struct xprison, pr_host) == 1032);
static_assert(__builtin_offsetof(struct xprison, pr_ip) == 1288);
#endif

#if defined(_KERNEL) || defined(HOST_TEST)
struct ucred;
struct mount;
struct statfs;
struct sockaddr;
struct thread;
__BEGIN_DECLS
extern int jail_set_hostname_allowed;
extern int jail_socket_unixiproute_only;
extern int jail_sysvipc_allowed;
extern int jail_enforce_statfs;
extern int jail_allow_raw_sockets;
extern int jail_chflags_allowed;
extern int prisoncount, lastprid;
extern struct mtx allprison_mtx;

void prison_hold(struct prison *pr);
void prison_free(struct prison *pr);
struct prison *prison_find(int prid);
int prison_id_next(int last, bool (*taken)(int id, void *arg), void *arg, int *id);
uint32_t prison_getip(struct ucred *cred);
void getcredhostname(struct ucred *cred, char *buf, size_t size);
int prison_ip(struct ucred *cred, int flag, uint32_t *ip);
void prison_remote_ip(struct ucred *cred, int flag, uint32_t *ip);
int prison_if(struct ucred *cred, struct sockaddr *sa);
int prison_canseemount(struct ucred *cred, struct mount *mp);
void prison_enforce_statfs(struct ucred *cred, struct mount *mp, struct statfs *sp);
int jail(struct thread *td, void *args);
int jail_attach(struct thread *td, void *args);
__END_DECLS
#endif
