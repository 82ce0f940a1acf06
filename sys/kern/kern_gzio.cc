// The kernel's gzip writer: a 10-byte header, raw deflate data from zlib
// through a 16 KB output buffer, and the CRC-32 and length trailer, all
// written through vn_rdwr with the calling thread's credentials.
//
// A failed or short write makes the stream's error sticky: the buffer that
// could not be written is not written again at a shifted offset, later
// writes consume nothing, and gzclose reports the failure instead of
// appending a trailer to a file with a hole in it.

#include "sys/errno.h"
#include "sys/gzio.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/zlib.h"

#define Z_BUFSIZE 16384
#define GZ_HEADER_LEN 10
#define OS_CODE 0x03            // Unix
#define GZ_MAGIC_1 0x1f
#define GZ_MAGIC_2 0x8b

// The zlib release the kernel's callers were written against.
static const char gz_zlib_version[] = "1.0.4P";

typedef struct gz_stream {
	z_stream stream;
	int z_err;              // last zlib result, Z_ERRNO after a write error
	struct vnode *file;
	Byte *outbuf;           // compressed data waiting to be written
	uLong crc;              // CRC-32 of the uncompressed data
	char *msg;              // copy of the file name
	char mode;              // 'w'
	long headerlen;
	off_t outoff;           // where the next bytes go in the file
} gz_stream;
static_assert(offsetof(gz_stream, z_err) == 56);
static_assert(offsetof(gz_stream, file) == 60);
static_assert(offsetof(gz_stream, outbuf) == 64);
static_assert(offsetof(gz_stream, crc) == 68);
static_assert(offsetof(gz_stream, msg) == 72);
static_assert(offsetof(gz_stream, mode) == 76);
static_assert(offsetof(gz_stream, headerlen) == 80);
static_assert(offsetof(gz_stream, outoff) == 84);
static_assert(sizeof(gz_stream) == 92);

#ifndef HOST_TEST
#include "sys/pcpu.h"
#include "i386/include/md_var.h"
#include "i386/include/specialreg.h"

// The system zlib is compiled for 686-class processors and uses cmov; on a
// 486 or Pentium it would fault, so there the writer refuses to start.
static bool gz_cpu_ok(void)
{
	if (cpu_feature & CPUID_CMOV)
		return true;
	kern_log(LOG_ERR, "gz_open: zlib needs a CPU with cmov\n");
	return false;
}

// The system zlib is built with the stack protector, whose canary is read
// at %gs:0x14, a user-space thread block. The kernel's %gs holds no such
// block (in a kernel thread it does not even reach mapped memory), so
// deflate, the only entry whose callees check a canary, runs with %gs on
// the per-CPU segment: its word at 0x14, the seconds of the last switch
// time, cannot change while no switch can happen.
static_assert(offsetof(struct pcpu, pc_switchtime) == 0x14);

static int gz_deflate(z_streamp strm, int flush)
{
	u_short gs;
	critical_enter();
	__asm__ __volatile__("movw %%gs, %0\n\t"
			     "movw %%fs, %%ax\n\t"
			     "movw %%ax, %%gs"
			     : "=m"(gs)
			     :
			     : "eax", "memory");
	int r = deflate(strm, flush);
	__asm__ __volatile__("movw %0, %%gs" : : "m"(gs) : "memory");
	critical_exit();
	return r;
}
#else
#define gz_deflate deflate
static bool gz_cpu_ok(void) { return true; }
#endif

extern "C" {

static voidpf gz_alloc(voidpf opaque __unused, uInt items, uInt size)
{
	if (size != 0 && items > ~0U / size)
		return nullptr;
	return malloc((u_long)items * size, M_TEMP, M_NOWAIT | M_ZERO);
}

static void gz_free(voidpf opaque __unused, voidpf ptr)
{
	free(ptr, M_TEMP);
}

static struct ucred *gz_cred(struct thread *td)
{
	return td != nullptr ? td->td_ucred : NOCRED;
}

// One write of the header or trailer. A short write is an error too: the
// bytes are lost all the same.
static int gz_put(gz_stream *s, const void *buf, int len)
{
	struct thread *td = curthread;
	int resid = 0;
	int error = vn_rdwr(UIO_WRITE, s->file, (void *)buf, len, s->outoff,
			    UIO_SYSSPACE, IO_UNIT, gz_cred(td), NOCRED, &resid, td);
	s->outoff += len - resid;
	if (error == 0 && resid != 0)
		error = EIO;
	return error;
}

// Writes len bytes of the output buffer at off, under Giant unless the
// file system runs without it; *written is what reached the file.
static int gz_write_buf(gz_stream *s, off_t off, u_int len, u_int *written)
{
	struct thread *td = curthread;
	size_t resid = 0;
	bool giant = VFS_NEEDSGIANT(s->file->v_mount);
	if (giant)
		mtx_lock(&Giant);
	int error = vn_rdwr_inchunks(UIO_WRITE, s->file, s->outbuf, len, off,
				     UIO_SYSSPACE, IO_UNIT, gz_cred(td), NOCRED,
				     &resid, td);
	if (giant)
		mtx_unlock(&Giant);
	*written = len - (u_int)resid;
	if (error == 0 && resid != 0)
		error = EIO;
	return error;
}

static int destroy(gz_stream *s)
{
	int err = Z_OK;
	if (s == nullptr)
		return Z_STREAM_ERROR;
	if (s->mode == 'w' && s->stream.state != nullptr)
		err = deflateEnd(&s->stream);
	if (s->z_err < 0)
		err = s->z_err;
	free(s->outbuf, M_TEMP);
	free(s->msg, M_TEMP);
	free(s, M_TEMP);
	return err;
}

gzFile gz_open(const char *path, const char *mode, struct vnode *vp)
{
	int level = Z_DEFAULT_COMPRESSION;
	int strategy = Z_DEFAULT_STRATEGY;

	if (path == nullptr || mode == nullptr || !gz_cpu_ok())
		return nullptr;
	gz_stream *s = (gz_stream *)malloc(sizeof(*s), M_TEMP, M_WAITOK | M_ZERO);
	if (s == nullptr)
		return nullptr;
	s->stream.zalloc = gz_alloc;
	s->stream.zfree = gz_free;
	s->stream.opaque = nullptr;
	s->z_err = Z_OK;
	s->crc = 0;
	size_t plen = strlen(path) + 1;
	s->msg = (char *)malloc(plen, M_TEMP, M_WAITOK);
	if (s->msg == nullptr) {
		destroy(s);
		return nullptr;
	}
	memcpy(s->msg, path, plen);

	// The last of each kind of letter wins; reading stops after 80
	// characters that are neither digits nor strategy letters.
	int others = 0;
	for (const char *p = mode;; p++) {
		char c = *p;
		if (c == 'r')
			s->mode = 'r';
		if (c == 'w' || c == 'a')
			s->mode = 'w';
		if (c >= '0' && c <= '9')
			level = c - '0';
		else if (c == 'f')
			strategy = Z_FILTERED;
		else if (c == 'h')
			strategy = Z_HUFFMAN_ONLY;
		else
			others++;
		if (c == '\0' || others == 80)
			break;
	}
	if (s->mode != 'w') {
		kern_log(LOG_ERR, "gz_open: mode is not w (%c)\n", s->mode);
		destroy(s);
		return nullptr;
	}

	int err = deflateInit2_(&s->stream, level, Z_DEFLATED, -MAX_WBITS,
				DEF_MEM_LEVEL, strategy, gz_zlib_version,
				(int)sizeof(z_stream));
	s->outbuf = (Byte *)malloc(Z_BUFSIZE, M_TEMP, M_WAITOK | M_ZERO);
	s->stream.next_out = s->outbuf;
	if (err != Z_OK || s->outbuf == nullptr) {
		destroy(s);
		return nullptr;
	}
	s->stream.avail_out = Z_BUFSIZE;
	s->file = vp;

	const u_char header[GZ_HEADER_LEN] = {
	    GZ_MAGIC_1, GZ_MAGIC_2, Z_DEFLATED, 0, 0, 0, 0, 0, 0, OS_CODE};
	if (gz_put(s, header, GZ_HEADER_LEN) != 0) {
		destroy(s);
		return nullptr;
	}
	s->headerlen = GZ_HEADER_LEN;
	return s;
}

int gzwrite(gzFile file, const void *buf, unsigned len)
{
	gz_stream *s = (gz_stream *)file;

	if (s == nullptr || s->mode != 'w')
		return Z_STREAM_ERROR;
	if (buf == nullptr && len != 0)
		return Z_STREAM_ERROR;
	if (s->z_err == Z_ERRNO)
		return 0;
	s->stream.next_in = (const Byte *)buf;
	s->stream.avail_in = len;
	off_t curoff = s->outoff;
	while (s->stream.avail_in != 0) {
		if (s->stream.avail_out == 0) {
			u_int written;
			int error = gz_write_buf(s, curoff, Z_BUFSIZE, &written);
			if (error != 0) {
				kern_log(LOG_ERR, "gzwrite: vn_rdwr return %d\n",
					 error);
				curoff += written;
				s->z_err = Z_ERRNO;
				break;
			}
			curoff += Z_BUFSIZE;
			s->stream.next_out = s->outbuf;
			s->stream.avail_out = Z_BUFSIZE;
		}
		s->z_err = gz_deflate(&s->stream, Z_NO_FLUSH);
		if (s->z_err != Z_OK) {
			kern_log(LOG_ERR, "gzwrite: deflate returned error %d\n",
				 s->z_err);
			break;
		}
	}
	if (len != 0)
		s->crc = ~crc32_sliced(buf, len, ~(uint32_t)s->crc);
	s->outoff = curoff;
	return (int)(len - s->stream.avail_in);
}

// Writes out everything deflate holds, flushing with the linked zlib's
// flush value.
static int do_flush(gzFile file, int flush)
{
	gz_stream *s = (gz_stream *)file;
	bool done = false;

	if (s == nullptr || s->mode != 'w')
		return Z_STREAM_ERROR;
	if (s->z_err == Z_ERRNO)
		return Z_ERRNO;
	if (s->stream.avail_in != 0)
		kern_log(LOG_WARNING, "do_flush: avail_in non-zero on entry\n");
	s->stream.avail_in = 0;
	off_t curoff = s->outoff;
	for (;;) {
		u_int len = Z_BUFSIZE - s->stream.avail_out;
		if (len != 0) {
			u_int written;
			if (gz_write_buf(s, curoff, len, &written) != 0) {
				s->z_err = Z_ERRNO;
				s->outoff = curoff + written;
				return Z_ERRNO;
			}
			curoff += len;
			s->stream.next_out = s->outbuf;
			s->stream.avail_out = Z_BUFSIZE;
		}
		if (done)
			break;
		s->z_err = gz_deflate(&s->stream, flush);
		// A second flush in a row has nothing to do.
		if (len == 0 && s->z_err == Z_BUF_ERROR)
			s->z_err = Z_OK;
		// Flushing is over once deflate leaves room in the buffer.
		done = s->stream.avail_out != 0 || s->z_err == Z_STREAM_END;
		if (s->z_err != Z_OK && s->z_err != Z_STREAM_END)
			break;
	}
	s->outoff = curoff;
	return s->z_err == Z_STREAM_END ? Z_OK : s->z_err;
}

// The callers' flush numbering onto the linked library's.
static int zlib_flush(int flush)
{
	switch (flush) {
	case GZ_NO_FLUSH: return Z_NO_FLUSH;
	case GZ_PARTIAL_FLUSH: return Z_PARTIAL_FLUSH;
	case GZ_PACKET_FLUSH: return Z_SYNC_FLUSH;
	case GZ_SYNC_FLUSH: return Z_SYNC_FLUSH;
	case GZ_FULL_FLUSH: return Z_FULL_FLUSH;
	case GZ_FINISH: return Z_FINISH;
	default: return -1;
	}
}

int gzflush(gzFile file, int flush)
{
	gz_stream *s = (gz_stream *)file;
	int zflush = zlib_flush(flush);
	if (zflush < 0)
		return Z_STREAM_ERROR;
	int err = do_flush(file, zflush);
	if (err != Z_OK)
		return err;
	return s->z_err == Z_STREAM_END ? Z_OK : s->z_err;
}

int gzclose(gzFile file)
{
	gz_stream *s = (gz_stream *)file;

	if (s == nullptr)
		return Z_STREAM_ERROR;
	if (s->mode == 'w') {
		int err = do_flush(file, Z_FINISH);
		if (err != Z_OK) {
			kern_log(LOG_ERR, "gzclose: do_flush failed (err %d)\n", err);
			return destroy(s);
		}
		u_char trailer[8];
		uLong words[2] = {s->crc, s->stream.total_in};
		for (int i = 0; i < 8; i++)
			trailer[i] = (u_char)(words[i / 4] >> (8 * (i % 4)));
		int error = gz_put(s, trailer, 4);
		if (error == 0)
			error = gz_put(s, trailer + 4, 4);
		if (error != 0) {
			kern_log(LOG_ERR, "gzclose: vn_rdwr return %d\n", error);
			s->z_err = Z_ERRNO;
		}
	}
	return destroy(s);
}

} // extern "C"
