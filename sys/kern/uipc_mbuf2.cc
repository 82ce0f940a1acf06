// Packet tags, and the mbuf debugging quarantine: freed mbufs kept
// marked for a while, with the freeing stack inside them, so that a
// use after free shows and a double free stops the kernel.

#include "sys/mbuf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/stack.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_PACKET_TAGS, "mbuf_tag", "Packet-attached information");

extern "C" {
struct m_mbuf_debug m_mbuf_debug = {0, 1, 12, 2000, 0, nullptr, nullptr};
struct mtx mbuf_debug_lock;
}

#define MBUFDBG_MAX_DEPTH 30

// --- Tags ---------------------------------------------------------------------

extern "C" void m_tag_free_default(struct m_tag *t) { free(t, M_PACKET_TAGS); }

extern "C" struct m_tag *m_tag_alloc(uint32_t cookie, int type, int len, int how)
{
	if (len < 0 || len > 0xffff)
		return nullptr;
	struct m_tag *t = (struct m_tag *)malloc(sizeof(*t) + len, M_PACKET_TAGS, how);
	if (t == nullptr)
		return nullptr;
	t->m_tag_next = nullptr;
	t->m_tag_id = (uint16_t)type;
	t->m_tag_len = (uint16_t)len;
	t->m_tag_cookie = cookie;
	t->m_tag_free = m_tag_free_default;
	return t;
}

extern "C" void m_tag_prepend(struct mbuf *m, struct m_tag *t)
{
	t->m_tag_next = m->m_pkthdr.tags;
	m->m_pkthdr.tags = t;
}

extern "C" struct m_tag *m_tag_copy(struct m_tag *t, int how)
{
	struct m_tag *p = m_tag_alloc(t->m_tag_cookie, t->m_tag_id, t->m_tag_len, how);
	if (p != nullptr)
		bcopy(t + 1, p + 1, t->m_tag_len);
	return p;
}

extern "C" struct m_tag *m_tag_locate(struct mbuf *m, uint32_t cookie, int type, struct m_tag *t)
{
	for (struct m_tag *p = t != nullptr ? t->m_tag_next : m->m_pkthdr.tags; p != nullptr;
	     p = p->m_tag_next)
		if (p->m_tag_cookie == cookie && p->m_tag_id == type)
			return p;
	return nullptr;
}

extern "C" void m_tag_delete(struct mbuf *m, struct m_tag *t)
{
	for (struct m_tag **pp = &m->m_pkthdr.tags; *pp != nullptr; pp = &(*pp)->m_tag_next)
		if (*pp == t) {
			*pp = t->m_tag_next;
			break;
		}
	t->m_tag_free(t);
}

extern "C" void m_tag_delete_chain(struct mbuf *m, struct m_tag *t)
{
	struct m_tag *p = t != nullptr ? t : m->m_pkthdr.tags;
	if (p == nullptr)
		return;
	struct m_tag *q;
	while ((q = p->m_tag_next) != nullptr)
		m_tag_delete(m, q);
	m_tag_delete(m, p);
}

extern "C" void m_tag_delete_nonpersistent(struct mbuf *m)
{
	struct m_tag *t = m->m_pkthdr.tags;
	while (t != nullptr) {
		struct m_tag *n = t->m_tag_next;
		if (!(t->m_tag_id & MTAG_PERSISTENT))
			m_tag_delete(m, t);
		t = n;
	}
}

extern "C" int m_tag_copy_chain(struct mbuf *to, struct mbuf *from, int how)
{
	m_tag_delete_chain(to, nullptr);
	struct m_tag **tail = &to->m_pkthdr.tags;
	for (struct m_tag *t = from->m_pkthdr.tags; t != nullptr; t = t->m_tag_next) {
		struct m_tag *p = m_tag_copy(t, how);
		if (p == nullptr) {
			m_tag_delete_chain(to, nullptr);
			return 0;
		}
		*tail = p;
		tail = &p->m_tag_next;
	}
	return 1;
}

// --- Debug quarantine ---------------------------------------------------------

// What a quarantined mbuf keeps in its last 12 bytes.
struct mbuf_dbg_info {
	uint16_t old_type;
	uint16_t depth;
	uint32_t old_data;
	uint32_t trace;
};
static_assert(sizeof(struct mbuf_dbg_info) == 12);

static struct mbuf *mbufdbg_release_oldest(void)
{
	struct mbuf *m = m_mbuf_debug.head;
	m_mbuf_debug.head = m->m_next;
	if (m_mbuf_debug.head == nullptr)
		m_mbuf_debug.tail = nullptr;
	m->m_next = nullptr;
	m_free_no_debug(m);
	return m_mbuf_debug.head;
}

extern "C" struct mbuf *m_free_debug(struct mbuf *m)
{
	mtx_lock(&mbuf_debug_lock);
	if (m->m_type == MT_FREED)
		panic("freeing free mbuf");
	struct mbuf *n = m->m_next;
	m->m_next = nullptr;
	if (m_mbuf_debug.info_enable) {
		int depth = m_mbuf_debug.trace_depth;
		auto *info = (struct mbuf_dbg_info *)((char *)m + MSIZE - sizeof(mbuf_dbg_info));
		vm_offset_t *trace = (vm_offset_t *)info - depth;
		info->old_type = m->m_type;
		info->depth = (uint16_t)depth;
		info->old_data = (uint32_t)(uintptr_t)m->m_data;
		info->trace = (uint32_t)(uintptr_t)trace;
		if (depth > 0)
			get_stack_trace(depth, trace);
	}
	m->m_type = MT_FREED;
	m->m_data = MB_DEAD;
	if (m_mbuf_debug.tail != nullptr)
		m_mbuf_debug.tail->m_next = m;
	else
		m_mbuf_debug.head = m;
	m_mbuf_debug.tail = m;
	if (m_mbuf_debug.num_pending < (u_int)m_mbuf_debug.max_pending)
		m_mbuf_debug.num_pending++;
	else
		mbufdbg_release_oldest();
	mtx_unlock(&mbuf_debug_lock);
	return n;
}

static int m_sysctl_mbufdbg_pend_free(SYSCTL_HANDLER_ARGS)
{
	int v = m_mbuf_debug.enabled;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	mtx_lock(&mbuf_debug_lock);
	m_mbuf_debug.enabled = v != 0;
	if (v != 0) {
		mtx_unlock(&mbuf_debug_lock);
		return 0;
	}
	while (m_mbuf_debug.head != nullptr) {
		mbufdbg_release_oldest();
		m_mbuf_debug.num_pending--;
	}
	u_int left = m_mbuf_debug.num_pending;
	m_mbuf_debug.num_pending = 0;
	mtx_unlock(&mbuf_debug_lock);
	if (left != 0)
		kern_log(LOG_ERR, "num pending(%d) != 0\n", (int)left);
	return 0;
}

static int m_sysctl_mbufdbg_max_pending(SYSCTL_HANDLER_ARGS)
{
	int v = m_mbuf_debug.max_pending;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// The free path compares the bound unsigned: a negative one would
	// hold every freed mbuf.
	if (v < 0)
		return EINVAL;
	mtx_lock(&mbuf_debug_lock);
	m_mbuf_debug.max_pending = v;
	while (m_mbuf_debug.head != nullptr && (int)m_mbuf_debug.num_pending > v &&
	       m_mbuf_debug.num_pending > 0) {
		mbufdbg_release_oldest();
		m_mbuf_debug.num_pending--;
	}
	mtx_unlock(&mbuf_debug_lock);
	return 0;
}

// The depth sizes a trace written inside the freed mbuf itself: neither
// too deep nor negative.
static int m_sysctl_mbufdbg_trace_depth(SYSCTL_HANDLER_ARGS)
{
	int v = m_mbuf_debug.trace_depth;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v > MBUFDBG_MAX_DEPTH) {
		kern_log(LOG_ERR, "MAX allowed trace depth %d\n", MBUFDBG_MAX_DEPTH);
		return EPERM;
	}
	if (v < 0)
		return EINVAL;
	mtx_lock(&mbuf_debug_lock);
	m_mbuf_debug.trace_depth = v;
	mtx_unlock(&mbuf_debug_lock);
	return 0;
}

SYSCTL_DECL(_kern_ipc);
SYSCTL_NODE(_kern_ipc, OID_AUTO, mbufdbg, CTLFLAG_RW, nullptr, "Mbuf Debug");
SYSCTL_PROC(_kern_ipc_mbufdbg, OID_AUTO, pend_free, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    m_sysctl_mbufdbg_pend_free, "I", "enable mbuf pending free");
SYSCTL_UINT(_kern_ipc_mbufdbg, OID_AUTO, info_enable, CTLFLAG_RW, &m_mbuf_debug.info_enable, 0,
	    "Collect debug info");
SYSCTL_PROC(_kern_ipc_mbufdbg, OID_AUTO, trace_depth, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    m_sysctl_mbufdbg_trace_depth, "I", "Stack trace depth");
SYSCTL_PROC(_kern_ipc_mbufdbg, OID_AUTO, max_pending, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    m_sysctl_mbufdbg_max_pending, "I", "MAX Mbuf pending free");
SYSCTL_UINT(_kern_ipc_mbufdbg, OID_AUTO, num_pending, CTLFLAG_RD, &m_mbuf_debug.num_pending, 0,
	    "Num mbufs pending free");
