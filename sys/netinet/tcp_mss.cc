// Per-table TCP MSS settings: a routing daemon fixes the MSS a passive
// connection uses with a peer, per logical router, local port and route
// table, or the MSS of one connection. The settings sit in a tree keyed
// by (logical router, family, 0, port, table name), each node with a tree
// of peers; a table's settings go when the table does.

#include "netinet/tcp_var.h"
#include "net/lookup/patricia.h"
#include "net/route/rt_table.h"
#include "netinet/in_pcb.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socketvar.h"

MALLOC_DEFINE(M_TCPMSS, "tcpmss", "per-table TCP MSS settings");

namespace {

constexpr int NAME_MAX_LEN = 127;
constexpr int KEY_HEAD = 6;         // logical router, family, 0, port
constexpr int KEY_MAX = 134;
constexpr uint16_t TABLE_MSS_MARK = 0xffff;
enum { OP_ADD = 1, OP_DELETE = 2, OP_CHANGE = 3 };
enum { SCOPE_CONN = 1, SCOPE_TABLE = 2 };

struct mss_peer {
	struct patnode node;
	uint32_t addr;
	uint16_t mss;
	uint8_t use;
};

struct mss_node {
	struct patnode node;
	uint8_t key[KEY_MAX];
	struct patricia_root peers;
};

struct patricia_root *tcpmss_rtb_aux_root;

// The key: name length + 7 bytes, the name's NUL included.
int make_key(uint8_t *key, uint16_t lr, uint8_t af, uint16_t port, const char *name)
{
	size_t n = strnlen(name, NAME_MAX_LEN + 1);
	if (n > NAME_MAX_LEN)
		return -1;
	memcpy(key, &lr, 2);
	key[2] = af;
	key[3] = 0;
	memcpy(key + 4, &port, 2);
	memcpy(key + KEY_HEAD, name, n);
	key[KEY_HEAD + n] = 0;
	return (int)n + 7;
}

bool tcpmss_rtb_aux_init()
{
	if (tcpmss_rtb_aux_root != nullptr)
		return true;
	auto *r = (struct patricia_root *)malloc(sizeof(struct patricia_root), M_TCPMSS, M_NOWAIT | M_ZERO);
	if (r == nullptr)
		return false;
	tcpmss_rtb_aux_root = patricia_root_init(r, 0, 0, 0);
	return true;
}

void drop_tree_if_empty()
{
	if (tcpmss_rtb_aux_root != nullptr && tcpmss_rtb_aux_root->root == nullptr) {
		free(tcpmss_rtb_aux_root, M_TCPMSS);
		tcpmss_rtb_aux_root = nullptr;
	}
}

struct mss_node *tcpmss_find_rtb_aux_node(const uint8_t *key, int len)
{
	if (tcpmss_rtb_aux_root == nullptr)
		return nullptr;
	return (struct mss_node *)patricia_get(tcpmss_rtb_aux_root, (uint16_t)len, key);
}

struct mss_peer *tcpmss_find_mssinfo_node(struct mss_node *n, uint32_t addr)
{
	return (struct mss_peer *)patricia_get(&n->peers, 4, &addr);
}

struct mss_peer *tcpmss_init_mssinfo_node(uint32_t addr, uint16_t mss)
{
	auto *p = (struct mss_peer *)malloc(sizeof(struct mss_peer), M_TCPMSS, M_NOWAIT | M_ZERO);
	if (p == nullptr)
		return nullptr;
	patricia_node_init_length(&p->node, 4);
	p->addr = addr;
	p->mss = mss;
	p->use = 1;
	return p;
}

struct mss_node *tcpmss_init_rtb_aux_node(const uint8_t *key, int len)
{
	auto *n = (struct mss_node *)malloc(sizeof(struct mss_node), M_TCPMSS, M_NOWAIT | M_ZERO);
	if (n == nullptr)
		return nullptr;
	memcpy(n->key, key, (size_t)len);
	patricia_node_init_length(&n->node, (uint16_t)len);
	patricia_root_init(&n->peers, 0, 4, 0);
	return n;
}

void tcpmss_delete_mssinfo_node(struct mss_node *n, struct mss_peer *p)
{
	patricia_delete(&n->peers, &p->node);
	free(p, M_TCPMSS);
}

void free_node(struct mss_node *n)
{
	struct mss_peer *p;
	while ((p = (struct mss_peer *)patricia_find_next(&n->peers, nullptr)) != nullptr)
		tcpmss_delete_mssinfo_node(n, p);
	patricia_delete(tcpmss_rtb_aux_root, &n->node);
	free(n, M_TCPMSS);
}

// Another node for the same logical router, family and port.
bool head_shared(const uint8_t *key)
{
	struct patnode *p = patricia_subtree_match(tcpmss_rtb_aux_root, KEY_HEAD * 8, key);
	return p != nullptr;
}

int add(struct tcpcb *tp, const uint8_t *key, int klen, uint32_t addr, uint16_t mss)
{
	bool made_tree = tcpmss_rtb_aux_root == nullptr;
	if (!tcpmss_rtb_aux_init())
		return ENOMEM;
	struct mss_node *n = tcpmss_find_rtb_aux_node(key, klen);
	int error = 0;
	if (n == nullptr) {
		struct mss_peer *p = nullptr;
		if ((n = tcpmss_init_rtb_aux_node(key, klen)) == nullptr ||
		    (p = tcpmss_init_mssinfo_node(addr, mss)) == nullptr)
			error = ENOMEM;
		else if (!patricia_add(&n->peers, &p->node) ||
			 !patricia_add(tcpmss_rtb_aux_root, &n->node))
			error = EINVAL;
		if (error != 0) {
			free(p, M_TCPMSS);
			free(n, M_TCPMSS);
		}
	} else if (struct mss_peer *p = tcpmss_find_mssinfo_node(n, addr)) {
		// The count is a byte: one more add than it holds would wrap it
		// to 0 and lose every add before.
		if (p->mss == mss && p->use == UINT8_MAX)
			error = ENOMEM;
		else if (p->mss == mss)
			p->use++;
		else
			p->mss = mss;
	} else if ((p = tcpmss_init_mssinfo_node(addr, mss)) == nullptr) {
		error = ENOMEM;
	} else if (!patricia_add(&n->peers, &p->node)) {
		free(p, M_TCPMSS);
		error = EINVAL;
	}
	if (error != 0 && made_tree)
		drop_tree_if_empty();
	if (error == 0)
		tp->table_mss = TABLE_MSS_MARK;
	return error;
}

void del(struct tcpcb *tp, const uint8_t *key, int klen, uint32_t addr, uint16_t mss)
{
	struct mss_node *n = tcpmss_find_rtb_aux_node(key, klen);
	struct mss_peer *p = n != nullptr ? tcpmss_find_mssinfo_node(n, addr) : nullptr;
	if (p == nullptr || p->mss != mss || --p->use != 0)
		return;
	tcpmss_delete_mssinfo_node(n, p);
	if (n->peers.root != nullptr)
		return;
	free_node(n);
	if (tcpmss_rtb_aux_root->root == nullptr) {
		drop_tree_if_empty();
		tp->table_mss = 0;
	} else if (!head_shared(key)) {
		tp->table_mss = 0;
	}
}

} // namespace

extern "C" {

int tcpmss_set_mssinfo(struct tcpcb *tp, const uint8_t *rec, int len)
{
	if (len < 12)
		return EINVAL;
	uint32_t addr;
	uint16_t mss, op, scope;
	memcpy(&addr, rec, 4);
	memcpy(&mss, rec + 4, 2);
	memcpy(&op, rec + 6, 2);
	memcpy(&scope, rec + 8, 2);
	if (scope == SCOPE_CONN) {
		if (op != OP_ADD && op != OP_DELETE && op != OP_CHANGE)
			return EINVAL;
		tp->table_mss = op == OP_DELETE ? 0 : mss;
		return 0;
	}
	if (scope != SCOPE_TABLE || op < OP_ADD || op > OP_CHANGE)
		return EINVAL;
	char name[NAME_MAX_LEN + 2] = {};
	int room = len - 11 < (int)sizeof name - 1 ? len - 11 : (int)sizeof name - 1;
	memcpy(name, rec + 11, (size_t)(room > 0 ? room : 0));
	struct inpcb *inp = tp->t_inpcb;
	struct socket *so = inp->inp_socket;
	uint8_t key[KEY_MAX];
	int klen = make_key(key, so != nullptr ? so->so_lr_id : 0, 2, inp->inp_lport, name);
	if (klen < 0)
		return EINVAL;
	if (op == OP_ADD)
		return add(tp, key, klen, addr, mss);
	if (op == OP_DELETE) {
		del(tp, key, klen, addr, mss);
		return 0;
	}
	struct mss_node *n = tcpmss_find_rtb_aux_node(key, klen);
	if (struct mss_peer *p = n != nullptr ? tcpmss_find_mssinfo_node(n, addr) : nullptr)
		p->mss = mss;
	return 0;
}

int tcpmss_get_mss_value(int af, const char *table, uint32_t addr, uint16_t port, int lr)
{
	if ((af != 2 && af != 28) || tcpmss_rtb_aux_root == nullptr)
		return 0;
	char name[NAME_MAX_LEN + 1];
	strlcpy(name, table, sizeof name);
	uint8_t key[KEY_MAX];
	int klen = make_key(key, (uint16_t)lr, (uint8_t)af, port, name);
	struct mss_node *n = tcpmss_find_rtb_aux_node(key, klen);
	if (n == nullptr)
		return 0;
	struct mss_peer *p = tcpmss_find_mssinfo_node(n, af == 2 ? addr : 0);
	return p != nullptr ? p->mss : 0;
}

int tcpmss_rtb_aux_delete(rtb_t *rtb)
{
	if ((rtb->rtb_af != 2 && rtb->rtb_af != 28) || tcpmss_rtb_aux_root == nullptr)
		return 0;
	uint8_t head[4];
	uint16_t lr = rtb->rtb_lrid;
	memcpy(head, &lr, 2);
	head[2] = rtb->rtb_af;
	head[3] = 0;
	struct patnode *pn = patricia_subtree_match(tcpmss_rtb_aux_root, 32, head);
	while (pn != nullptr) {
		struct patnode *next = patricia_subtree_next(tcpmss_rtb_aux_root, pn, 32);
		auto *n = (struct mss_node *)pn;
		if (strcmp((const char *)n->key + KEY_HEAD, rtb->rtb_name) == 0)
			free_node(n);
		pn = next;
	}
	drop_tree_if_empty();
	return 0;
}

} // extern "C"
