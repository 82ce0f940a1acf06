// cd9660 on the running kernel: in the runner's "cd9660" configuration
// Rock Ridge images of the same tree made by xorriso and by makefs are
// preloaded as md0 and md1 (ktest.cd9660_units) and mounted in turn; the
// files are read back through the read operation and compared with the
// SHA-256 digests the runner computed (ktest.cd9660_f<i>=path,size,digest),
// each root directory is listed (ktest.cd9660_ls<unit>) and a symbolic link
// read (ktest.cd9660_link=path,target).

#include "crypto/sha2/sha2.h"
#include "sys/devicestat.h"
#include "sys/dirent.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "isofs/cd9660/iso.h"
#include "vm/vm_object.h"
#include "cd9660_fixture.h"

namespace {

// Splits "a,b,c" into at most n fields (copied into buf).
int split(const char *s, char *buf, size_t len, const char **fields, int n)
{
	strlcpy(buf, s, len);
	int k = 0;
	char *p = buf;
	while (k < n) {
		fields[k++] = p;
		char *c = strchr(p, ',');
		if (c == nullptr)
			break;
		*c = 0;
		p = c + 1;
	}
	return k;
}

void hex(const uint8_t *d, char *out)
{
	static const char digits[] = "0123456789abcdef";
	for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) {
		out[2 * i] = digits[d[i] >> 4];
		out[2 * i + 1] = digits[d[i] & 15];
	}
	out[2 * SHA256_DIGEST_LENGTH] = 0;
}

// The units named by ktest.cd9660_units ("md0,md1"), in buf.
int units(char *buf, size_t len, const char **u, int n)
{
	const char *w = ktest_getenv("ktest.cd9660_units");
	return w == nullptr ? 0 : split(w, buf, len, u, n);
}

void read_back(struct ktest_case *kt__, const char *unit, const char *n)
{
	cdfix::Mounted m = cdfix::mount_md(unit);
	KT_REQUIRE(m.error == 0);
	int files = (int)strtol(n, nullptr, 10);
	KT_CHECK(files > 0);
	const int chunk = 24576;  // not a multiple of the block size
	auto *buf = (uint8_t *)malloc(chunk, M_TEMP, M_WAITOK);
	for (int i = 0; i < files; i++) {
		char name[32], line[300];
		const char *f[3];
		snprintf(name, sizeof(name), "ktest.cd9660_f%d", i);
		const char *word = ktest_getenv(name);
		KT_REQUIRE(word != nullptr);
		KT_REQUIRE(split(word, line, sizeof(line), f, 3) == 3);
		int error;
		struct vnode *vp = cdfix::lookup(f[0], &error);
		KT_CHECK_EQ(error, 0);
		if (vp == nullptr) {
			printf("cd9660: %s not found\n", f[0]);
			continue;
		}
		struct vattr va;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
		KT_CHECK_EQ(VOP_GETATTR(vp, &va, NOCRED, curthread), 0);
		VOP_UNLOCK(vp, 0, curthread);
		long size = strtol(f[1], nullptr, 10);
		KT_CHECK_EQ(va.va_size, (int64_t)size);
		KT_CHECK_EQ(va.va_type, VREG);

		SHA256_CTX ctx;
		SHA256_Init(&ctx);
		off_t off = 0;
		int resid = 0, seq = 1;
		for (;;) {
			KT_CHECK_EQ(cdfix::read(vp, buf, chunk, off, &resid, seq), 0);
			int got = chunk - resid;
			if (got == 0)
				break;
			SHA256_Update(&ctx, buf, (size_t)got);
			off += got;
			seq = seq < 127 ? seq + 1 : seq;
		}
		KT_CHECK_EQ(off, (off_t)size);
		uint8_t d[SHA256_DIGEST_LENGTH];
		char want[2 * SHA256_DIGEST_LENGTH + 1];
		SHA256_Final(d, &ctx);
		hex(d, want);
		if (strcmp(want, f[2]) != 0)
			printf("cd9660: %s digest %s\n", f[0], want);
		KT_CHECK_STREQ(want, f[2]);
		// A read at the end of the file moves nothing.
		KT_CHECK_EQ(cdfix::read(vp, buf, 100, (off_t)size, &resid), 0);
		KT_CHECK_EQ(resid, 100);
		vrele(vp);
	}
	free(buf, M_TEMP);
	cdfix::unmount(m);
}

void listing_and_link(struct ktest_case *kt__, const char *unit, const char *ls,
		      const char *link)
{
	cdfix::Mounted m = cdfix::mount_md(unit);
	KT_REQUIRE(m.error == 0);
	struct thread *td = curthread;

	// Every name of the root's listing, "." and ".." first.
	static char dirbuf[4096];
	struct iovec iov = {dirbuf, sizeof(dirbuf)};
	struct uio uio = {&iov, 1, 0, (int)sizeof(dirbuf), UIO_SYSSPACE, UIO_READ, td};
	int eof = 0;
	vn_lock(m.root, LK_EXCLUSIVE | LK_RETRY, td);
	KT_CHECK_EQ(VOP_READDIR(m.root, &uio, NOCRED, &eof, nullptr, nullptr), 0);
	VOP_UNLOCK(m.root, 0, td);
	KT_CHECK_EQ(eof, 1);
	// The names after "." and "..", in byte order.
	const char *names[64];
	int n = 0, k = 0;
	for (char *p = dirbuf; p < dirbuf + sizeof(dirbuf) - uio.uio_resid;) {
		auto *dp = (struct dirent *)p;
		KT_REQUIRE(dp->d_reclen > 0);
		if (n == 0)
			KT_CHECK_STREQ(dp->d_name, ".");
		if (n == 1)
			KT_CHECK_STREQ(dp->d_name, "..");
		if (n >= 2 && k < 64)
			names[k++] = dp->d_name;
		n++;
		p += dp->d_reclen;
	}
	for (int i = 1; i < k; i++)
		for (int j = i; j > 0 && strcmp(names[j - 1], names[j]) > 0; j--) {
			const char *t = names[j];
			names[j] = names[j - 1];
			names[j - 1] = t;
		}
	char got[1024] = "";
	for (int i = 0; i < k; i++) {
		if (i > 0)
			strlcat(got, ",", sizeof(got));
		strlcat(got, names[i], sizeof(got));
	}
	if (strcmp(got, ls) != 0)
		printf("cd9660: root lists %s\n", got);
	KT_CHECK_STREQ(got, ls);

	char line[300];
	const char *f[2];
	KT_REQUIRE(split(link, line, sizeof(line), f, 2) == 2);
	int error;
	struct vnode *vp = cdfix::lookup(f[0], &error);
	KT_REQUIRE(vp != nullptr);
	KT_CHECK_EQ(vp->v_type, VLNK);
	char target[1024];
	struct iovec liov = {target, sizeof(target)};
	struct uio luio = {&liov, 1, 0, (int)sizeof(target), UIO_SYSSPACE, UIO_READ, td};
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	KT_CHECK_EQ(VOP_READLINK(vp, &luio, NOCRED), 0);
	VOP_UNLOCK(vp, 0, td);
	size_t len = sizeof(target) - (size_t)luio.uio_resid;
	target[len < sizeof(target) ? len : sizeof(target) - 1] = 0;
	KT_CHECK_STREQ(target, f[1]);
	vrele(vp);
	cdfix::unmount(m);
}

// Reads vp from start to end as a sequential reader; the SHA-256 of the
// bytes and the device reads the mount's provider counted meanwhile.
uint64_t read_counting(struct ktest_case *kt__, struct vnode *vp, struct g_provider *pp,
		       uint8_t *d)
{
	const int chunk = 16384;
	auto *buf = (uint8_t *)malloc(chunk, M_TEMP, M_WAITOK);
	uint64_t before = pp->stat->operations[DEVSTAT_READ];
	SHA256_CTX ctx;
	SHA256_Init(&ctx);
	int resid = 0, seq = 1;
	for (off_t off = 0;; seq = seq < 127 ? seq + 1 : seq) {
		KT_CHECK_EQ(cdfix::read(vp, buf, chunk, off, &resid, seq), 0);
		if (resid == chunk)
			break;
		SHA256_Update(&ctx, buf, (size_t)(chunk - resid));
		off += chunk - resid;
	}
	SHA256_Final(d, &ctx);
	free(buf, M_TEMP);
	return pp->stat->operations[DEVSTAT_READ] - before;
}

// Forgets the file's buffers and pages: the next read goes to the disk.
void drop_file_cache(struct vnode *vp)
{
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	vinvalbuf(vp, V_SAVE, NOCRED, curthread, 0, 0);
	if (vp->v_object != nullptr) {
		VM_OBJECT_LOCK(vp->v_object);
		vm_object_page_remove(vp->v_object, 0, 0, 0);
		VM_OBJECT_UNLOCK(vp->v_object);
	}
	VOP_UNLOCK(vp, 0, curthread);
}

} // namespace

// A file opened as a program opens it (its pages in a VM object) is read
// through the clustered path: a cold sequential read of the 300 KiB file
// takes far fewer device reads than with the mount's noclusterr flag,
// where each 2 KiB block (with one block read ahead) is a read of its own;
// both give the file's bytes.
KTEST(cd9660_md_sequential_reads_cluster)
{
	char buf[64];
	const char *u[4];
	if (units(buf, sizeof(buf), u, 4) == 0)
		KT_SKIP("no cd9660 image");
	cdfix::Mounted m = cdfix::mount_md(u[0]);
	KT_REQUIRE(m.error == 0);
	struct g_provider *pp = VFSTOCD9660(m.mp)->cdm_consumer->provider;
	KT_REQUIRE(pp != nullptr && pp->stat != nullptr);
	int error = 0;
	struct vnode *vp = cdfix::lookup("big.bin", &error);
	KT_REQUIRE(vp != nullptr);
	struct thread *td = curthread;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	KT_CHECK_EQ(VOP_OPEN(vp, FREAD, NOCRED, td, -1), 0);
	VOP_UNLOCK(vp, 0, td);
	KT_CHECK(vp->v_object != nullptr);
	uint8_t clustered[SHA256_DIGEST_LENGTH], single[SHA256_DIGEST_LENGTH];
	drop_file_cache(vp);
	uint64_t with = read_counting(kt__, vp, pp, clustered);
	drop_file_cache(vp);
	MNT_ILOCK(m.mp);
	m.mp->mnt_flag |= MF_NOCLUSTERR;
	MNT_IUNLOCK(m.mp);
	uint64_t without = read_counting(kt__, vp, pp, single);
	MNT_ILOCK(m.mp);
	m.mp->mnt_flag &= ~MF_NOCLUSTERR;
	MNT_IUNLOCK(m.mp);
	printf("cd9660: big.bin cold: %llu device reads clustered, %llu without\n",
	       (unsigned long long)with, (unsigned long long)without);
	KT_CHECK(bcmp(clustered, single, sizeof(single)) == 0);
	// And they are the file's bytes, by the runner's digest.
	const char *n = ktest_getenv("ktest.cd9660_files");
	bool compared = false;
	for (int i = 0; n != nullptr && i < (int)strtol(n, nullptr, 10); i++) {
		char name[32], line[300], got[2 * SHA256_DIGEST_LENGTH + 1];
		const char *f[3];
		snprintf(name, sizeof(name), "ktest.cd9660_f%d", i);
		const char *word = ktest_getenv(name);
		if (word == nullptr || split(word, line, sizeof(line), f, 3) != 3 ||
		    strcmp(f[0], "big.bin") != 0)
			continue;
		hex(clustered, got);
		KT_CHECK_STREQ(got, f[2]);
		compared = true;
	}
	KT_CHECK(compared);
	KT_CHECK(without >= 100);       // about one per 2 KiB block of 151
	KT_CHECK(with * 4 <= without);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	VOP_CLOSE(vp, FREAD, NOCRED, td);
	VOP_UNLOCK(vp, 0, td);
	vrele(vp);
	cdfix::unmount(m);
}

KTEST(cd9660_md_files_read_back)
{
	char buf[64];
	const char *u[4];
	const char *n = ktest_getenv("ktest.cd9660_files");
	int k = units(buf, sizeof(buf), u, 4);
	if (n == nullptr || k == 0)
		KT_SKIP("no cd9660 image");
	for (int i = 0; i < k; i++) {
		printf("cd9660: reading %s\n", u[i]);
		read_back(kt__, u[i], n);
	}
}

KTEST(cd9660_md_listing_and_link)
{
	char buf[64];
	const char *u[4];
	const char *link = ktest_getenv("ktest.cd9660_link");
	int k = units(buf, sizeof(buf), u, 4);
	if (link == nullptr || k == 0)
		KT_SKIP("no cd9660 image");
	for (int i = 0; i < k; i++) {
		char name[40];
		snprintf(name, sizeof(name), "ktest.cd9660_ls_%s", u[i]);
		const char *ls = ktest_getenv(name);
		KT_REQUIRE(ls != nullptr);
		printf("cd9660: listing %s\n", u[i]);
		listing_and_link(kt__, u[i], ls, link);
	}
}
