// The kernel stack-trace log on a test file system mounted as the root:
// appends to /var/tmp/kpanic, a line longer than the buffer split without
// loss, the file's mode, and the refusals: a planted symbolic link (its
// target untouched), a directory or a device node (not a regular file,
// EINVAL); with debug.log_panic_trace 0 nothing is written.

#include "ddb/ddb.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "testfs.h"

extern "C" {
extern int (*do_db_log_stack_trace_cmd)(char *msg);
extern int cn_mute;
}

namespace {

struct log_root {
	testfs::fs *f;
	testfs::node *tmp;
	struct vnode *root, *saved[2], *saved_root;
};

bool enter_root(log_root *r)
{
	struct thread *td = curthread;
	struct filedesc *fdp = td->td_proc->p_fd;
	testfs::mount_fs(r->f, nullptr, 0, "/");
	if (VFS_ROOT(r->f->mp, LK_EXCLUSIVE, &r->root, td) != 0)
		return false;
	VOP_UNLOCK(r->root, 0, td);
	r->saved[0] = fdp->fd_cdir;
	r->saved[1] = fdp->fd_rdir;
	r->saved_root = rootvnode;
	fdp->fd_cdir = fdp->fd_rdir = r->root;
	if (rootvnode == nullptr)
		rootvnode = r->root;
	return true;
}

void leave_root(log_root *r)
{
	struct filedesc *fdp = curthread->td_proc->p_fd;
	fdp->fd_cdir = r->saved[0];
	fdp->fd_rdir = r->saved[1];
	rootvnode = r->saved_root;
	vrele(r->root);
	testfs::destroy(r->f);
}

log_root new_root()
{
	log_root r = {};
	r.f = testfs::newfs();
	testfs::node *var = testfs::mkdir(r.f, r.f->root, "var");
	r.tmp = testfs::mkdir(r.f, var, "tmp");
	r.tmp->mode = 01777;
	return r;
}

// The log echoes every line on the console, and a line there that begins
// with "panic:" ends the test run: the console is muted meanwhile.
int quiet_log(const char *msg)
{
	cn_mute = 1;
	int error = db_log_stktrc(msg);
	cn_mute = 0;
	return error;
}

int quiet_hook(const char *msg)
{
	cn_mute = 1;
	int logged = db_log_stack_trace_cmd((char *)msg);
	cn_mute = 0;
	return logged;
}

// Whether the message buffer got text since the sequence number seq.
bool logged_since(u_int seq, const char *want)
{
	static char got[4096];
	int n = 0, k;
	while (n < (int)sizeof(got) - 1 &&
	       (k = msgbuf_peekbytes(msgbufp, got + n, (int)sizeof(got) - 1 - n, &seq)) > 0)
		n += k;
	got[n] = '\0';
	return strstr(got, want) != nullptr;
}

testfs::node *lookup(testfs::node *d, const char *name)
{
	testfs::dent *e = testfs::find(d, name, (long)strlen(name));
	return e != nullptr ? e->n : nullptr;
}

} // namespace

KTEST(ddb_panic_log_appends_and_refuses_links)
{
	int saved_flag = log_panic_trace;

	// A regular file: created, then appended to.
	log_root r = new_root();
	KT_REQUIRE(enter_root(&r));
	KT_CHECK_EQ(quiet_log("first one"), 0);
	testfs::node *log = lookup(r.tmp, "kpanic");
	KT_REQUIRE(log != nullptr);
	KT_CHECK_EQ((int)log->type, (int)VREG);
	KT_CHECK_EQ(log->mode & 07777, 0660);
	const char head[] = "panic: first one\nKernel Stack Trace:\n\n";
	KT_CHECK(log->size > (int64_t)sizeof(head));
	KT_CHECK_EQ(memcmp(log->data, head, sizeof(head) - 1), 0);
	KT_CHECK(strstr(log->data, ") at ") != nullptr);
	// The last frame's line, then two newlines.
	KT_CHECK_EQ(memcmp(log->data + log->size - 3, "\n\n\n", 3), 0);
	KT_CHECK(log->data[log->size - 4] != '\n');
	KT_CHECK(do_db_putchar_log == nullptr);
	int64_t first = log->size;
	static char longmsg[601];
	memset(longmsg, 'x', 600);
	KT_CHECK_EQ(quiet_log(longmsg), 0);
	KT_CHECK(log->size > first);
	// "panic: " and 600 characters: 512 of them, a new line, the rest.
	const char *second = log->data + first;
	KT_CHECK_EQ(memcmp(second, "panic: ", 7), 0);
	KT_CHECK_EQ(second[512], '\n');
	int xs = 0;
	for (const char *p = second + 7; *p == 'x' || p == second + 512; p++)
		xs += *p == 'x';
	KT_CHECK_EQ(xs, 600);

	// The hook: off, it traces on the console and writes nothing; on, it
	// logs once and disarms itself.
	int64_t before = log->size;
	log_panic_trace = 0;
	KT_CHECK_EQ(quiet_hook("not logged"), 0);
	KT_CHECK_EQ(log->size, before);
	int (*hook)(char *) = do_db_log_stack_trace_cmd;
	log_panic_trace = 1;
	KT_CHECK_EQ(quiet_hook("logged"), 1);
	KT_CHECK(log->size > before);
	KT_CHECK(do_db_log_stack_trace_cmd == nullptr);
	do_db_log_stack_trace_cmd = hook;
	log_panic_trace = saved_flag;
	leave_root(&r);

	// A symbolic link planted at the name: refused, its target unchanged.
	r = new_root();
	testfs::node *target = testfs::mkfile(r.f, r.tmp, "victim");
	memcpy(target->data, "keep", 4);
	target->size = 4;
	testfs::mklink(r.f, r.tmp, "kpanic", "/var/tmp/victim");
	KT_REQUIRE(enter_root(&r));
	u_int seq = msgbufp->msg_wseq;
	KT_CHECK(quiet_log("through a link") != 0);
	KT_CHECK(logged_since(seq, "Failed to open /var/tmp/kpanic\n"));
	KT_CHECK_EQ(target->size, 4);
	KT_CHECK_EQ(memcmp(target->data, "keep", 4), 0);
	leave_root(&r);

	// A directory at the name.
	r = new_root();
	testfs::node *dir = testfs::mkdir(r.f, r.tmp, "kpanic");
	KT_REQUIRE(enter_root(&r));
	seq = msgbufp->msg_wseq;
	KT_CHECK_EQ(quiet_log("into a directory"), EINVAL);
	KT_CHECK(logged_since(seq, "/var/tmp/kpanic is not a regular file, kernel stack "
				   "trace not logged\n"));
	KT_CHECK(dir->ents == nullptr);
	leave_root(&r);

	// Another kind of file at the name (a device node): opened, found not
	// to be a regular file, left alone.
	r = new_root();
	testfs::node *dev = testfs::add(r.f, r.tmp, "kpanic", VCHR);
	KT_REQUIRE(enter_root(&r));
	seq = msgbufp->msg_wseq;
	KT_CHECK_EQ(quiet_log("into a device"), EINVAL);
	KT_CHECK(logged_since(seq, "/var/tmp/kpanic is not a regular file, kernel stack "
				   "trace not logged\n"));
	KT_CHECK_EQ(dev->size, 0);
	KT_CHECK(do_db_putchar_log == nullptr);
	leave_root(&r);
	KT_CHECK(do_db_putchar_log == nullptr);
}
