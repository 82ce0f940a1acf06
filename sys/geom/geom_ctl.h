#pragma once
// GEOM control requests: the record the "geom.ctl" ioctl carries and the
// helpers classes' ctlreq methods use.

#include "sys/types.h"
#include "sys/ioccom.h"

struct g_class;
struct g_geom;
struct g_provider;
struct sbuf;
struct g_consumer;
struct cdev;
struct thread;

#define GCTL_VERSION 2

#define GCTL_PARAM_RD 0x01
#define GCTL_PARAM_WR 0x02
#define GCTL_PARAM_RW (GCTL_PARAM_RD | GCTL_PARAM_WR)
#define GCTL_PARAM_ASCII 0x04
#define GCTL_PARAM_NAMEKERNEL 0x08  // name copied in
#define GCTL_PARAM_VALUEKERNEL 0x10 // value copied in
#define GCTL_PARAM_CHANGED 0x20     // value to be copied back

// Bounds of what one request may carry: the array and every value are
// copied into kernel memory.
#define GCTL_MAX_ARGS 256
#define GCTL_MAX_PARAM_LEN (1 << 20)

struct gctl_req_arg {
	u_int nlen;
	char *name;
	off_t offset;
	int flag;
	int len;
	void *value;
	void *kvalue;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(void *) != 4 || sizeof(struct gctl_req_arg) == 32);

struct gctl_req {
	u_int version;
	u_int serial;
	u_int narg;
	struct gctl_req_arg *arg;
	u_int lerror;
	char *error;
	void *reqt;
	int nerror;
	struct sbuf *serror;
};
static_assert(sizeof(void *) != 4 || sizeof(struct gctl_req) == 36);

#define GEOM_CTL 0x80244702UL
static_assert(GEOM_CTL == _IOW('G', GCTL_VERSION, struct gctl_req));

__BEGIN_DECLS
int gctl_error(struct gctl_req *req, const char *fmt, ...) __printflike(2, 3);
void *gctl_get_param(struct gctl_req *req, const char *param, int *len);
char const *gctl_get_asciiparam(struct gctl_req *req, const char *param);
void *gctl_get_paraml(struct gctl_req *req, const char *param, int len);
void gctl_set_param(struct gctl_req *req, const char *param, void const *ptr, int len);
struct g_class *gctl_get_class(struct gctl_req *req, char const *arg);
struct g_geom *gctl_get_geom(struct gctl_req *req, struct g_class *mpr, char const *arg);
struct g_provider *gctl_get_provider(struct gctl_req *req, char const *arg);
// The request's parameters copied in; problems land in nerror/the text.
void gctl_copyin(struct gctl_req *req);
void gctl_copyout(struct gctl_req *req);
void gctl_free(struct gctl_req *req);
void gctl_dump(struct gctl_req *req);
void g_ctl_init(void);
int g_ctl_ioctl_ctl(struct cdev *dev, u_long cmd, caddr_t data, int fflag,
		    struct thread *td);

void g_confxml(void *, int flag);
void g_confdot(void *, int flag);
void g_conftxt(void *, int flag);
void g_conf_specific(struct sbuf *sb, struct g_class *mp, struct g_geom *gp,
		     struct g_provider *pp, struct g_consumer *cp);
__END_DECLS
