// cd9660 on the running kernel: in the runner's "cd9660" configuration a
// Rock Ridge image made by xorriso is preloaded as md0 and mounted; its
// files are read back through the read operation and compared with the
// SHA-256 digests the runner computed (ktest.cd9660_f<i>=path,size,digest),
// the root directory is listed (ktest.cd9660_ls) and a symbolic link read
// (ktest.cd9660_link=path,target).

#include "crypto/sha2/sha2.h"
#include "sys/dirent.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"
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

} // namespace

KTEST(cd9660_md0_files_read_back)
{
	const char *n = ktest_getenv("ktest.cd9660_files");
	if (n == nullptr)
		KT_SKIP("no cd9660 image");
	cdfix::Mounted m = cdfix::mount_md0();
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

KTEST(cd9660_md0_listing_and_link)
{
	const char *ls = ktest_getenv("ktest.cd9660_ls");
	const char *link = ktest_getenv("ktest.cd9660_link");
	if (ls == nullptr || link == nullptr)
		KT_SKIP("no cd9660 image");
	cdfix::Mounted m = cdfix::mount_md0();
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
