// Vnode events from user space on UFS: each call that changes a file or
// a directory posts its own hints to the vnode registrations of both, and
// only those; the read filter counts the bytes past the file offset.

#include <fcntl.h>
#include <sys/event.h>
#include <sys/stat.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"


#define N_DELETE 0x0001
#define N_WRITE 0x0002
#define N_EXTEND 0x0004
#define N_ATTRIB 0x0008
#define N_LINK 0x0010
#define N_RENAME 0x0020
#define N_ALL 0x003f

static int kq;

// Registers the vnode events of fd (all of them, cleared on every read).
static void watch(int fd)
{
	struct kevent ch;
	EV_SET(&ch, (uint32_t)fd, EVFILT_VNODE, EV_ADD | EV_CLEAR, N_ALL, 0, NULL);
	CHECK_OK(kevent(kq, &ch, 1, NULL, 0, NULL));
}

// Hints seen by descriptor: a look takes every pending event at once.
static u_int seen[64];

static void collect(void)
{
	struct kevent ev[8];
	struct timespec zero = {0, 0};
	int n = kevent(kq, NULL, 0, ev, 8, &zero);
	for (int i = 0; i < n; i++)
		if (ev[i].filter == EVFILT_VNODE && ev[i].ident < 64)
			seen[ev[i].ident] |= ev[i].fflags;
}

// Forgets what was posted so far.
static void settle(void)
{
	collect();
	memset(seen, 0, sizeof(seen));
}

// The hints posted to fd since the last settle (0 when none).
static u_int hints(int fd)
{
	collect();
	return seen[fd];
}

static int mkfile(const char *path)
{
	return open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
}

static void case_hints_by_call(void)
{
	scratch_enter(SCRATCH_UFS2);
	CHECK_OK(mkdir("ev", 0755));
	CHECK_OK(chdir("ev"));
	kq = kqueue();
	T_REQUIRE(kq >= 0);
	int d = open(".", O_RDONLY);
	int f = mkfile("f");
	int t = mkfile("t");
	T_REQUIRE(d >= 0 && f >= 0 && t >= 0);
	watch(d);
	watch(f);
	watch(t);
	CHECK_EQ(hints(d), 0u);

	settle();
	CHECK_EQ(write(f, "0123456789", 10), 10);  // grows the file
	CHECK_EQ(hints(f), (u_int)(N_WRITE | N_EXTEND));
	settle();
	CHECK_EQ(pwrite(f, "ab", 2, 3), 2);         // inside it
	CHECK_EQ(hints(f), (u_int)N_WRITE);
	settle();
	CHECK_EQ(write(f, "", 0), 0);               // nothing written
	CHECK_EQ(hints(f), 0u);
	settle();
	CHECK_OK(fchmod(f, 0600));
	CHECK_EQ(hints(f), (u_int)N_ATTRIB);
	CHECK_EQ(hints(d), 0u);

	settle();
	CHECK_OK(link("f", "f2"));
	CHECK_EQ(hints(f), (u_int)N_LINK);
	CHECK_EQ(hints(d), (u_int)N_WRITE);
	settle();
	int c = mkfile("created");
	CHECK(c >= 0);
	close(c);
	CHECK_EQ(hints(d), (u_int)N_WRITE);
	settle();
	CHECK_OK(mkdir("sub", 0755));
	CHECK_EQ(hints(d), (u_int)(N_WRITE | N_LINK));
	settle();
	CHECK_OK(rmdir("sub"));
	CHECK_EQ(hints(d), (u_int)(N_WRITE | N_LINK));
	settle();
	CHECK_OK(symlink("f", "sl"));
	CHECK_EQ(hints(d), (u_int)N_WRITE);
	settle();
	CHECK_OK(mkfifo("fifo", 0644));
	CHECK_EQ(hints(d), (u_int)N_WRITE);

	// Renamed within the directory, then onto t, which goes.
	settle();
	CHECK_OK(rename("f", "g"));
	CHECK_EQ(hints(f), (u_int)N_RENAME);
	CHECK_EQ(hints(d), (u_int)N_WRITE);
	settle();
	CHECK_OK(rename("g", "t"));
	CHECK_EQ(hints(f), (u_int)N_RENAME);
	CHECK_EQ(hints(t), (u_int)N_DELETE);
	settle();
	CHECK_OK(unlink("f2"));
	CHECK_EQ(hints(f), (u_int)N_DELETE);  // one of its names
	CHECK_EQ(hints(d), (u_int)N_WRITE);
	// A failed call posts nothing.
	settle();
	CHECK_ERR(unlink("nothere"), ENOENT);
	CHECK_ERR(mkdir("t", 0755), EEXIST);
	CHECK_EQ(hints(d), 0u);

	close(kq);
	close(t);
	CHECK_OK(unlink("t"));
	CHECK_OK(unlink("created"));
	CHECK_OK(unlink("sl"));
	CHECK_OK(unlink("fifo"));
	close(f);
	close(d);
	CHECK_OK(chdir(".."));
	CHECK_OK(rmdir("ev"));
	scratch_leave();
}

// The read filter is ready with the bytes between the offset and the end.
static void case_read_filter(void)
{
	scratch_enter(SCRATCH_UFS2);
	kq = kqueue();
	T_REQUIRE(kq >= 0);
	int w = mkfile("grow");
	int r = open("grow", O_RDONLY);
	T_REQUIRE(w >= 0 && r >= 0);
	struct kevent ch, ev;
	EV_SET(&ch, (uint32_t)r, EVFILT_READ, EV_ADD, 0, 0, NULL);
	CHECK_OK(kevent(kq, &ch, 1, NULL, 0, NULL));
	struct timespec zero = {0, 0};
	CHECK_EQ(kevent(kq, NULL, 0, &ev, 1, &zero), 0);  // at the end
	CHECK_EQ(write(w, "0123456789", 10), 10);
	CHECK_EQ(kevent(kq, NULL, 0, &ev, 1, &zero), 1);
	CHECK_EQ(ev.data, 10);
	char buf[4];
	CHECK_EQ(read(r, buf, 4), 4);
	CHECK_EQ(kevent(kq, NULL, 0, &ev, 1, &zero), 1);
	CHECK_EQ(ev.data, 6);
	close(kq);
	close(r);
	close(w);
	CHECK_OK(unlink("grow"));
	scratch_leave();
}

#define EVFILT_FS_ (-9)
#define N_REVOKE 0x0040
#define MNT_FORCE_ 0x80000
#define VQ_MOUNT_ 0x0008
#define VQ_UNMOUNT_ 0x0010

int unmount(const char *path, int flags);

// The events pending on q now, at most 8.
static int take(int q, struct kevent *ev)
{
	struct timespec zero = {0, 0};
	int n = kevent(q, NULL, 0, ev, 8, &zero);
	return n < 0 ? 0 : n;
}

static const struct kevent *event_of(const struct kevent *ev, int n, int fd, short filter)
{
	for (int i = 0; i < n; i++)
		if (ev[i].ident == (uintptr_t)fd && ev[i].filter == filter)
			return &ev[i];
	return NULL;
}

// A forced unmount takes the files from under their watchers: a read
// registration fires once with end of file and goes, a vnode
// registration that asked for the revoke gets it with end of file.
static void case_forced_unmount_ends_watchers(void)
{
	scratch_enter(SCRATCH_UFS2);
	int w = mkfile("held");
	T_REQUIRE(w >= 0);
	CHECK_EQ(write(w, "x", 1), 1);
	close(w);
	int rd = open("held", O_RDONLY), vn = open("held", O_RDONLY);
	T_REQUIRE(rd >= 0 && vn >= 0);
	char c;
	CHECK_EQ(read(rd, &c, 1), 1);  // at the end: nothing to read
	int q = kqueue();
	T_REQUIRE(q >= 0);
	struct kevent ch[2], ev[8];
	EV_SET(&ch[0], (uint32_t)rd, EVFILT_READ, EV_ADD, 0, 0, NULL);
	EV_SET(&ch[1], (uint32_t)vn, EVFILT_VNODE, EV_ADD | EV_CLEAR, N_DELETE | N_REVOKE, 0,
	       NULL);
	CHECK_OK(kevent(q, ch, 2, NULL, 0, NULL));
	CHECK_EQ(take(q, ev), 0);
	CHECK_OK(chdir("/"));
	CHECK_OK(unmount(SCRATCH_MP, MNT_FORCE_));
	int n = take(q, ev);
	const struct kevent *r = event_of(ev, n, rd, EVFILT_READ);
	const struct kevent *v = event_of(ev, n, vn, EVFILT_VNODE);
	CHECKF(r != NULL && (r->flags & EV_EOF), "read registration: %s",
	       r == NULL ? "no event" : "no end of file");
	CHECKF(v != NULL && (v->flags & EV_EOF) && v->fflags == N_REVOKE,
	       "vnode registration: %s", v == NULL ? "no event" : "no revoke with end of file");
	// The read registration went with its one event.
	n = take(q, ev);
	CHECK_EQ(event_of(ev, n, rd, EVFILT_READ) == NULL, 1);
	close(q);
	close(rd);
	close(vn);
	// The volume mounts again afterwards, its file still there.
	scratch_enter(SCRATCH_UFS2);
	CHECK_OK(unlink("held"));
	scratch_leave();
}

// The write filter of a file is always ready, with no data and no end;
// its registration goes with the descriptor, so the volume unmounts.
static void case_write_filter(void)
{
	scratch_enter(SCRATCH_UFS2);
	int w = mkfile("wfile");
	T_REQUIRE(w >= 0);
	int q = kqueue();
	T_REQUIRE(q >= 0);
	struct kevent ch, ev[8];
	EV_SET(&ch, (uint32_t)w, EVFILT_WRITE, EV_ADD, 0, 0, NULL);
	CHECK_OK(kevent(q, &ch, 1, NULL, 0, NULL));
	int n = take(q, ev);
	const struct kevent *e = event_of(ev, n, w, EVFILT_WRITE);
	CHECKF(e != NULL && e->data == 0 && !(e->flags & EV_EOF), "write registration: %s",
	       e == NULL ? "not ready" : "data or end of file");
	close(w);
	CHECK_EQ(take(q, ev), 0);
	close(q);
	CHECK_OK(unlink("wfile"));
	scratch_leave();
}

// File-system events: a registration hears a mount and an unmount, each
// once (cleared when read).
static void case_mount_events(void)
{
	int q = kqueue();
	T_REQUIRE(q >= 0);
	struct kevent ch;
	EV_SET(&ch, 0, EVFILT_FS_, EV_ADD, 0, 0, NULL);
	CHECK_OK(kevent(q, &ch, 1, NULL, 0, NULL));
	struct kevent ev[8];
	CHECK_EQ(take(q, ev), 0);
	scratch_enter(SCRATCH_UFS2);
	CHECK_EQ(take(q, ev), 1);
	CHECK_EQ(ev[0].fflags, (u_int)VQ_MOUNT_);
	CHECK_EQ(take(q, ev), 0);
	scratch_leave();
	CHECK_EQ(take(q, ev), 1);
	CHECK_EQ(ev[0].fflags, (u_int)VQ_UNMOUNT_);
	close(q);
}

static const struct t_case cases[] = {
    {"hints_by_call", case_hints_by_call},
    {"read_filter", case_read_filter},
    {"forced_unmount_ends_watchers", case_forced_unmount_ends_watchers},
    {"write_filter", case_write_filter},
    {"mount_events", case_mount_events},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
