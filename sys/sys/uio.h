/*
 * Describes a data transfer as an array of memory segments plus the offset, the bytes left, the
 * address space and the direction, and declares the routines that work on such descriptors.
 */
#pragma once
// Transfer descriptors.

#include "sys/types.h"
#include "sys/malloc.h"

struct thread;

struct iovec {
	void *iov_base;
	size_t iov_len;
};

enum uio_seg { UIO_USERSPACE = 0, UIO_SYSSPACE = 1, UIO_NOCOPY = 2 };
enum uio_rw { UIO_READ = 0, UIO_WRITE = 1 };

struct uio {
	struct iovec *uio_iov;
	int uio_iovcnt;
	off_t uio_offset;
	// Signed int, unlike the size_t iov_len, so a request of more than 2147483647 bytes in total
	// cannot be represented here.
	int uio_resid;
	enum uio_seg uio_segflg;
	enum uio_rw uio_rw;
	struct thread *uio_td;
};

#define UIO_MAXIOV 1024

MALLOC_DECLARE(M_IOV);

__BEGIN_DECLS
int uiomove(void *cp, int n, struct uio *uio);
int uiomove_frombuf(void *buf, int buflen, struct uio *uio);
int ureadc(int c, struct uio *uio);
void uio_yield(void);
int copyinuio(struct iovec *iovp, u_int iovcnt, struct uio **uiop);
int copyiniov(struct iovec *iovp, u_int iovcnt, struct iovec **iov, int error);
struct uio *cloneuio(struct uio *uiop);
int copyinfrom(const void *src, void *dst, size_t len, int seg);
int copyinstrfrom(const void *src, void *dst, size_t len, size_t *copied,
		  int seg);
__END_DECLS
