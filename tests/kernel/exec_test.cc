// Program execution on the running kernel: a child of process 0 executes
// a small static ELF32 program (built with the kernel, its own system-call
// stubs) from the test file system; the program checks its arguments,
// environment, auxiliary vector and ps_strings and exits with the number
// of the first check that failed. A "#!" script runs it the same way, and
// images the activators refuse give their errors.

#include "sys/filedesc.h"
#include "sys/imgact.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/sysctl.h"
#include "sys/sysproto.h"
#include "testfs.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"

__asm__(".section .rodata\n"
	".balign 4\n"
	"ktest_exectest_image:\n"
	".incbin \"" EXECTEST_IMAGE "\"\n"
	"ktest_exectest_end:\n"
	".balign 4\n"
	"ktest_interp_image:\n"
	".incbin \"" INTERP_IMAGE "\"\n"
	"ktest_interp_end:\n"
	".previous\n");
extern "C" const char ktest_exectest_image[], ktest_exectest_end[];
extern "C" const char ktest_interp_image[], ktest_interp_end[];

namespace {

constexpr int W_EXITCODE(int ret, int sig) { return (ret << 8) | sig; }

// The new image's map entries, as the child sees them right after exec.
struct map_seen {
	int n;
	struct {
		vm_offset_t start, end;
		vm_prot_t prot;
		u_int flags;
	} e[16];
};

struct exec_request {
	const char *path;
	const char *const *argv;
	const char *const *envv;
	bool stdio = false; // descriptors 0 to 2 open (two pipes)
	map_seen *look = nullptr;
};

void look_at_map(struct proc *p, map_seen *seen)
{
	struct vm_map *map = &p->p_vmspace->map;
	seen->n = 0;
	vm_map_lock_read(map);
	for (struct vm_map_entry *e = map->header.next; e != &map->header && seen->n < 16;
	     e = e->next)
		seen->e[seen->n++] = {e->start, e->end, e->prot, e->entry_flags};
	vm_map_unlock_read(map);
}

// The argument buffer filled from kernel strings, as exec_copyin_args
// fills it from user ones.
int fill_args(struct image_args *args, const exec_request *rq)
{
	bzero(args, sizeof(*args));
	args->buf = (char *)kmem_alloc_wait(exec_map, EXEC_ARGBUF_SIZE);
	if (args->buf == nullptr)
		return ENOMEM;
	args->begin_argv = args->endp = args->buf;
	args->stringspace = ARG_MAX;
	args->fname = args->buf + EXEC_FNAME_OFF;
	strlcpy(args->fname, rq->path, MAXPATHLEN);
	for (int pass = 0; pass < 2; pass++) {
		const char *const *v = pass == 0 ? rq->argv : rq->envv;
		if (pass == 1)
			args->begin_envv = args->endp;
		for (; v != nullptr && *v != nullptr; v++) {
			size_t n = strlen(*v) + 1;
			memcpy(args->endp, *v, n);
			args->endp += n;
			args->stringspace -= (int)n;
			(pass == 0 ? args->argc : args->envc)++;
		}
	}
	return 0;
}

// Whether the child held Giant when a failed exec came back.
int giant_after_exec = -1;

// The child's first code: exec, and on success return into the program;
// an error comes back as the exit status 200 + errno.
void exec_child(void *arg, struct trapframe *)
{
	struct thread *td = curthread;
	auto *rq = static_cast<const exec_request *>(arg);
	struct image_args args;
	for (int i = 0; rq->stdio && i < 2; i++)
		(void)pipe(td, nullptr);
	int error = fill_args(&args, rq);
	if (error == 0) {
		error = kern_execve(td, &args);
		giant_after_exec = mtx_owned(&Giant);
	}
	exec_free_args(&args);
	if (error != 0)
		exit1(td, W_EXITCODE(200 + error, 0));
	if (rq->look != nullptr) {
		look_at_map(td->td_proc, rq->look);
		exit1(td, W_EXITCODE(0, 0));
	}
}

// Runs the request in a new child of process 0; its wait status, or -1
// when it did not end in time.
int run_child(const exec_request *rq)
{
	struct proc *p;
	if (fork1(&thread0, RFFDG | RFPROC | RFSTOPPED, 0, &p) != 0)
		return -1;
	pid_t pid = p->p_pid;
	struct thread *td = TAILQ_FIRST(&p->p_threads);
	cpu_set_fork_handler(td, exec_child, (void *)rq);
	mtx_lock_spin(&sched_lock);
	TD_SET_CAN_RUN(td);
	setrunqueue(td, 0);
	mtx_unlock_spin(&sched_lock);
	int status = -1;
	for (int i = 0; i < 10 * hz; i++) {
		thread0.td_retval[0] = 0;
		if (kern_wait(&thread0, pid, &status, WNOHANG, nullptr) != 0)
			return -1;
		if (thread0.td_retval[0] == pid)
			return status;
		pause("ktexec", 1);
	}
	return -1;
}

// A file holding the image.
testfs::node *image_file(testfs::fs *f, testfs::node *d, const char *name,
			 const char *image, const char *end)
{
	testfs::node *n = testfs::mkfile(f, d, name);
	memcpy(n->data, image, (size_t)(end - image));
	n->size = end - image;
	n->mode = 0755;
	return n;
}

// The program turned into one that names an interpreter: its stack
// header becomes PT_INTERP, the path in the file's first page (where
// exec reads it): appended to a short file, else in the padding at the
// end of that page, past the text segment.
void name_interpreter(testfs::node *n, const char *path)
{
	auto *eh = (Elf32_Ehdr *)n->data;
	auto *ph = (Elf32_Phdr *)(n->data + eh->e_phoff);
	size_t len = strlen(path) + 1;
	uint32_t at = (uint32_t)n->size;
	if (at + len > PAGE_SIZE)
		at = (uint32_t)(PAGE_SIZE - len);
	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type != 0x6474e551) // the stack's
			continue;
		ph[i].p_type = PT_INTERP;
		ph[i].p_offset = at;
		ph[i].p_filesz = (uint32_t)len;
		memcpy(n->data + at, path, len);
		if (at + len > (uint64_t)n->size)
			n->size = at + (int64_t)len;
	}
}

// An interpreter whose load segment holding its entry (text) or not
// (data) asks for memsz bytes of memory.
void grow_segment(testfs::node *n, bool text, uint32_t memsz)
{
	auto *eh = (Elf32_Ehdr *)n->data;
	auto *ph = (Elf32_Phdr *)(n->data + eh->e_phoff);
	for (int i = 0; i < eh->e_phnum; i++) {
		bool holds_entry = eh->e_entry >= ph[i].p_vaddr &&
				   eh->e_entry - ph[i].p_vaddr < ph[i].p_memsz;
		if (ph[i].p_type == PT_LOAD && holds_entry == text) {
			ph[i].p_memsz = memsz;
			return;
		}
	}
}

// An ELF header with one loadable segment, for the refused images.
void elf_image(testfs::node *n, uint8_t cls, uint32_t filesz, uint32_t vaddr = 0x08048000,
	       uint32_t memsz = 0x1000)
{
	auto *eh = (Elf32_Ehdr *)n->data;
	bzero(n->data, 256);
	memcpy(eh->e_ident, "\177ELF", 4);
	eh->e_ident[EI_CLASS] = cls;
	eh->e_ident[EI_DATA] = ELFDATA2LSB;
	eh->e_ident[EI_VERSION] = EV_CURRENT;
	eh->e_type = ET_EXEC;
	eh->e_machine = EM_386;
	eh->e_version = EV_CURRENT;
	eh->e_entry = 0x08048080;
	eh->e_phoff = sizeof(Elf32_Ehdr);
	eh->e_phentsize = sizeof(Elf32_Phdr);
	eh->e_phnum = 1;
	auto *ph = (Elf32_Phdr *)(n->data + sizeof(Elf32_Ehdr));
	*ph = {PT_LOAD, 0, vaddr, vaddr, filesz, memsz, PF_R | PF_X, 0x1000};
	n->size = 256;
	n->mode = 0755;
}

} // namespace

KTEST(exec_runs_elf_programs_and_scripts)
{
	struct thread *td = curthread;
	struct filedesc *fdp = td->td_proc->p_fd;
	KT_REQUIRE(fdp != nullptr);
	size_t size = (size_t)(ktest_exectest_end - ktest_exectest_image);
	KT_REQUIRE(size > 0 && size <= sizeof(testfs::node{}.data));

	testfs::fs *f = testfs::newfs();
	f->paged = true;
	testfs::node *bin = testfs::mkdir(f, f->root, "bin");
	testfs::node *prog = testfs::mkfile(f, bin, "exectest");
	memcpy(prog->data, ktest_exectest_image, size);
	prog->size = (int64_t)size;
	prog->mode = 0755;
	const char script_text[] = "#!/bin/exectest -s\n";
	testfs::node *script = testfs::mkfile(f, bin, "script");
	memcpy(script->data, script_text, sizeof(script_text) - 1);
	script->size = sizeof(script_text) - 1;
	script->mode = 0755;
	testfs::node *plain = testfs::mkfile(f, bin, "plain");
	memcpy(plain->data, prog->data, size);
	plain->size = (int64_t)size;
	testfs::node *empty = testfs::mkfile(f, bin, "empty");
	empty->mode = 0755;
	elf_image(testfs::mkfile(f, bin, "elf64"), ELFCLASS64, 0x100);
	elf_image(testfs::mkfile(f, bin, "truncated"), ELFCLASS32, 0x200);
	testfs::node *loop = testfs::mkfile(f, bin, "loop");
	const char loop_text[] = "#!/bin/script\n";
	memcpy(loop->data, loop_text, sizeof(loop_text) - 1);
	loop->size = sizeof(loop_text) - 1;
	loop->mode = 0755;

	elf_image(testfs::mkfile(f, bin, "toohigh"), ELFCLASS32, 0x100, 0xbfbff000, 0x2000);
	testfs::node *libexec = testfs::mkdir(f, f->root, "libexec");
	image_file(f, libexec, "ld-elf.so.1", ktest_interp_image, ktest_interp_end);
	name_interpreter(image_file(f, bin, "dynamic", ktest_exectest_image, ktest_exectest_end),
			 "/libexec/ld-elf.so.1");
	name_interpreter(image_file(f, bin, "nointerp", ktest_exectest_image, ktest_exectest_end),
			 "/libexec/none");
	// Interpreters over the data limit (1.5 GiB) and the text limit
	// (256 MiB): refused as the same segments of a program are.
	grow_segment(image_file(f, libexec, "bigdata", ktest_interp_image, ktest_interp_end),
		     false, 0x60000000);
	grow_segment(image_file(f, libexec, "bigtext", ktest_interp_image, ktest_interp_end),
		     true, 0x10000000);
	name_interpreter(image_file(f, bin, "bigdata", ktest_exectest_image, ktest_exectest_end),
			 "/libexec/bigdata");
	name_interpreter(image_file(f, bin, "bigtext", ktest_exectest_image, ktest_exectest_end),
			 "/libexec/bigtext");

	testfs::node *setuid = image_file(f, bin, "setuid", ktest_exectest_image,
					  ktest_exectest_end);
	setuid->mode = 04755;
	setuid->uid = 5;
	testfs::node *busy = image_file(f, bin, "busy", ktest_exectest_image,
					ktest_exectest_end);

	testfs::mount_fs(f, nullptr, 0, "/");
	// A file open for writing is busy.
	struct vnode *busyvp;
	KT_REQUIRE(testfs::vget(f->mp, busy, &busyvp) == 0);
	VOP_UNLOCK(busyvp, 0, td);
	busyvp->v_writecount++;
	struct vnode *root;
	KT_REQUIRE(VFS_ROOT(f->mp, LK_EXCLUSIVE, &root, td) == 0);
	VOP_UNLOCK(root, 0, td);
	struct vnode *saved[2] = {fdp->fd_cdir, fdp->fd_rdir};
	fdp->fd_cdir = fdp->fd_rdir = root;
	int cold_was = cold;
	cold = 0;

	static const char *const argv[] = {"exectest", "alpha", "beta", nullptr};
	static const char *const envv[] = {"HOME=/", "TERM=vt100", nullptr};
	static const char *const sargv[] = {"script", "one", "two", nullptr};
	static const char *const senvv[] = {"MODE=script", nullptr};
	static const char *const ienvv[] = {"HOME=/", "TERM=vt100", "INTERP=1", nullptr};
	static const char *const uenvv[] = {"HOME=/", "TERM=vt100", "SETUID=5", nullptr};
	struct {
		exec_request rq;
		int status;
	} rows[] = {
	    // The program's own checks pass: it exits 0.
	    {{"/bin/exectest", argv, envv}, W_EXITCODE(0, 0)},
	    {{"/bin/script", sargv, senvv}, W_EXITCODE(0, 0)},
	    // Through the interpreter, which hands over to the program.
	    {{"/bin/dynamic", argv, ienvv}, W_EXITCODE(0, 0)},
	    // Set-user-id: the effective user becomes the file's owner.
	    {{"/bin/setuid", argv, uenvv, true}, W_EXITCODE(0, 0)},
	    // Without descriptors 0 to 2 (and no /dev/null to put there) the
	    // set-id image cannot start, and the old one is gone.
	    {{"/bin/setuid", argv, uenvv}, SIGABRT},
	    // Refused before the old image is gone: the error comes back.
	    {{"/bin/plain", argv, envv}, W_EXITCODE(200 + EACCES, 0)},
	    {{"/bin/empty", argv, envv}, W_EXITCODE(200 + ENOEXEC, 0)},
	    {{"/bin/elf64", argv, envv}, W_EXITCODE(200 + ENOEXEC, 0)},
	    {{"/bin/loop", argv, envv}, W_EXITCODE(200 + ENOEXEC, 0)},
	    {{"/bin", argv, envv}, W_EXITCODE(200 + EACCES, 0)},
	    {{"/bin/none", argv, envv}, W_EXITCODE(200 + ENOENT, 0)},
	    {{"/bin/toohigh", argv, envv}, W_EXITCODE(200 + ENOEXEC, 0)},
	    {{"/bin/busy", argv, envv}, W_EXITCODE(200 + ETXTBSY, 0)},
	    // A segment past the end of the file is refused with the header.
	    {{"/bin/truncated", argv, envv}, W_EXITCODE(200 + ENOEXEC, 0)},
	    {{"/bin/nointerp", argv, envv}, SIGABRT},
	    {{"/bin/bigdata", argv, ienvv}, SIGABRT},
	    {{"/bin/bigtext", argv, ienvv}, SIGABRT},
	};
	for (auto &r : rows) {
		int status = run_child(&r.rq);
		KT_CHECK_EQ(status, r.status);
		if (status != r.status)
			printf("  exec %s: status %#x\n", r.rq.path, status);
	}
	// The program's text (read-only, mapped from the file's VM object) is
	// left out of cores; its data and stack are not.
	static map_seen seen;
	exec_request look = {"/bin/exectest", argv, envv, false, &seen};
	KT_CHECK_EQ(run_child(&look), W_EXITCODE(0, 0));
	int readonly = 0, writable = 0;
	for (int i = 0; i < seen.n; i++) {
		const auto &e = seen.e[i];
		bool nocore = (e.flags & EF_NOCORE) != 0;
		if (e.prot != 0 && (e.prot & VM_PROT_WRITE) == 0) {
			readonly++;
			KT_CHECK(nocore);
		} else if (e.prot & VM_PROT_WRITE) {
			writable++;
			KT_CHECK(!nocore);
		}
		if (nocore != ((e.prot & VM_PROT_WRITE) == 0))
			printf("  entry %#x-%#x prot %d flags %#x\n", (u_int)e.start,
			       (u_int)e.end, e.prot, e.flags);
	}
	KT_CHECK(readonly >= 1);
	KT_CHECK(writable >= 2);
	cold = cold_was;
	busyvp->v_writecount--;
	vrele(busyvp);
	fdp->fd_cdir = saved[0];
	fdp->fd_rdir = saved[1];
	vrele(root);
	testfs::destroy(f);
}

namespace {
// An activator for files that begin "#giant": notes whether the image is
// looked at under Giant, then refuses it.
int giant_during_exec = -1;
int giant_probe(struct image_params *imgp)
{
	if (memcmp(imgp->image_header, "#giant", 6) != 0)
		return -1;
	giant_during_exec = mtx_owned(&Giant);
	return EPERM;
}
const struct execsw giant_sw = {giant_probe, "giant probe"};
} // namespace

// The image's file is used under Giant exactly when its file system needs
// it, and Giant is given back on the way out.
KTEST(exec_holds_giant_only_for_file_systems_that_need_it)
{
	struct thread *td = curthread;
	struct filedesc *fdp = td->td_proc->p_fd;
	KT_REQUIRE(fdp != nullptr);
	// B is MP-safe; C has no VM objects, so its files cannot be run.
	testfs::fs *A = testfs::newfs(), *B = testfs::newfs(), *C = testfs::newfs();
	A->paged = B->paged = true;
	testfs::node *mnt = testfs::mkdir(A, A->root, "safe");
	testfs::node *cmnt = testfs::mkdir(A, A->root, "nopages");
	const char text[] = "#giant\n";
	testfs::fs *all[] = {A, B, C};
	for (testfs::fs *f : all) {
		testfs::node *n = testfs::mkfile(f, f->root, "probe");
		memcpy(n->data, text, sizeof(text) - 1);
		n->size = sizeof(text) - 1;
		n->mode = 0755;
	}
	testfs::mount_fs(A, nullptr, 0, "/");
	struct vnode *root, *mv;
	KT_REQUIRE(VFS_ROOT(A->mp, LK_EXCLUSIVE, &root, td) == 0);
	VOP_UNLOCK(root, 0, td);
	KT_REQUIRE(testfs::vget(A->mp, mnt, &mv) == 0);
	VOP_UNLOCK(mv, 0, td);
	testfs::mount_fs(B, mv, 0, "/safe");
	vrele(mv);
	KT_REQUIRE(testfs::vget(A->mp, cmnt, &mv) == 0);
	VOP_UNLOCK(mv, 0, td);
	testfs::mount_fs(C, mv, 0, "/nopages");
	vrele(mv);
	MNT_ILOCK(B->mp);
	B->mp->mnt_kern_flag |= MKF_MPSAFE;
	MNT_IUNLOCK(B->mp);
	struct vnode *saved[2] = {fdp->fd_cdir, fdp->fd_rdir};
	fdp->fd_cdir = fdp->fd_rdir = root;
	KT_REQUIRE(exec_register(&giant_sw) == 0);

	static const char *const argv[] = {"probe", nullptr};
	struct {
		const char *path;
		int error;
		int giant;  // -1: the activators are never reached
	} rows[] = {{"/probe", EPERM, 1}, {"/safe/probe", EPERM, 0},
		    {"/nopages/probe", EACCES, -1}};
	for (auto &r : rows) {
		giant_during_exec = giant_after_exec = -1;
		exec_request rq = {r.path, argv, nullptr};
		KT_CHECK_EQ(run_child(&rq), W_EXITCODE(200 + r.error, 0));
		KT_CHECK_EQ(giant_during_exec, r.giant);
		KT_CHECK_EQ(giant_after_exec, 0);
		if (giant_during_exec != r.giant || giant_after_exec != 0)
			printf("  exec %s: Giant %d during, %d after\n", r.path,
			       giant_during_exec, giant_after_exec);
	}
	KT_CHECK_EQ(exec_unregister(&giant_sw), 0);
	fdp->fd_cdir = saved[0];
	fdp->fd_rdir = saved[1];
	vrele(root);
	testfs::destroy(C);
	testfs::destroy(B);
	testfs::destroy(A);
}

KTEST(exec_knobs)
{
	struct thread *td = curthread;
	struct {
		const char *name;
		long want;
	} rows[] = {
	    {"kern.argmax", 262144},
	    {"kern.ps_arg_cache_limit", 256},
	    {"kern.elf32.fallback_brand", 9},
	    {"kern.fallback_elf_brand", 9},
	    {"debug.elf32_trace", 0},
	    {"kern.ps_strings", (long)PS_STRINGS_ADDR},
	    {"kern.usrstack", (long)USRSTACK_TOP},
	    {"kern.stackprot", 7},
	};
	for (auto &r : rows) {
		long buf[2] = {};
		size_t len = sizeof(buf);
		KT_CHECK_EQ(kernel_sysctlbyname(td, r.name, buf, &len, nullptr, 0, &len, 0), 0);
		KT_CHECK_EQ(len == sizeof(int) ? (long)*(int *)buf : buf[0], r.want);
	}
	// The activators are registered, the ELF one first.
	KT_REQUIRE(execsw != nullptr && execsw[0] != nullptr && execsw[1] != nullptr);
	KT_CHECK_STREQ(execsw[0]->ex_name, "ELF32");
	KT_CHECK_STREQ(execsw[1]->ex_name, "#!");
	KT_CHECK(execsw[2] == nullptr);
}

// Process 1 of a test kernel stays in the kernel collecting zombies: the
// test cases own the machine. The first-user-process boot runs the plain
// kernel.
extern "C" bool ktest_init_stays(void)
{
	return true;
}
