// Warm path lookups of an 8-component path on the in-memory test file
// system, with the name cache on against the same lookups with
// debug.vfscache 0, in one run: lookups per second, their ratio and the
// cache's hit rate. The VFS code is the host tests' build of it (with
// their sanitizers), so the ratio and the hit rate mean more than the
// absolute rates.

#include "fake_threads.h"
#include "fakes.h"
#include "vnode_fixture.h"
#include "../kernel/testfs.h"

#include "sys/filedesc.h"
#include "sys/ucred.h"

#undef printf
#include <cstdio>

#include "bench.h"

#include "sys/pcpu.h"
#include "sys/signal.h"

// What the host tests' own files define for the fakes.
struct pcpu __pcpu[MAXCPU];
extern "C" void cpu_pcpu_init(struct pcpu *, int, size_t) {}
extern "C" void userret(struct thread *, struct trapframe *, uint64_t) {}

extern "C" {
extern int doingcache;
extern u_long numcalls, numposhits, dothits, dotdothits;
}

int main()
{
	fake::reset();
	fake::locks_reset();
	while (mtx_owned(&Giant))
		mtx_unlock(&Giant);
	vfs_core_once();
	desiredvnodes = 1000000;
	wantfreevnodes = 1000000;
	struct thread *td = curthread;
	td->td_ucred = crget();
	static struct filedesc fd;
	mtx_init(&fd.fd_mtx, "filedesc structure", nullptr, MTX_DEF);
	td->td_proc->p_fd = &fd;

	testfs::fs *A = testfs::newfs();
	testfs::node *d = A->root;
	const char *names[] = {"usr", "local", "lib", "routing", "engine", "data", "tables"};
	for (const char *n : names)
		d = testfs::mkdir(A, d, n);
	testfs::mkfile(A, d, "config");
	const char *path = "usr/local/lib/routing/engine/data/tables/config";
	testfs::mount_fs(A, nullptr, 0, "/");
	struct vnode *root;
	VFS_ROOT(A->mp, LK_EXCLUSIVE, &root, td);
	VOP_UNLOCK(root, 0, td);
	fd.fd_cdir = fd.fd_rdir = root;

	unsigned errors = 0;
	auto lookup = [&](int cache) {
		doingcache = cache;
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, path, td);
		if (namei(&nd) != 0) {
			errors++;
			return;
		}
		vrele(nd.ni_vp);
	};
	lookup(1);  // warm: every component entered

	u_long calls = numcalls, hits = numposhits + dothits + dotdothits;
	int searches = A->lookups;
	for (int i = 0; i < 1000; i++)
		lookup(1);
	double hit_rate = (double)(numposhits + dothits + dotdothits - hits) /
			  (double)(numcalls - calls);
	bool quiet = A->lookups == searches;

	auto f = bench::interleaved({[&] { lookup(1); }, [&] { lookup(0); }});
	doingcache = 1;
	std::printf("namei, 8 components, warm; median (best) of %d interleaved rounds:\n",
		    bench::ROUNDS);
	std::printf("  cache on   %10.0f (%.0f) lookups/s (spread %.1f %%)\n", 1 / f[0].median,
		    1 / f[0].min, bench::spread(f[0]));
	std::printf("  cache off  %10.0f (%.0f) lookups/s (spread %.1f %%)\n", 1 / f[1].median,
		    1 / f[1].min, bench::spread(f[1]));
	std::printf("  ratio      %10.2f\n", f[1].median / f[0].median);
	std::printf("  hit rate   %10.1f %% (file system searched while warm: %s)\n",
		    hit_rate * 100, quiet ? "never" : "yes");

	fd.fd_cdir = fd.fd_rdir = nullptr;
	vrele(root);
	testfs::destroy(A);
	td->td_proc->p_fd = nullptr;
	crfree(td->td_ucred);
	td->td_ucred = nullptr;
	return errors == 0 && quiet ? 0 : 1;
}
