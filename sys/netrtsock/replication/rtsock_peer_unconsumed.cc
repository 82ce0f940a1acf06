// Objects not yet consumed by a peer: per identity (device name, unit,
// family or blob key) the records of deleted objects whose deletes are
// still queued, so a re-created object's add does not overtake them.

#include "net/lookup/patricia.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

struct peer_entry {
	struct patnode pe_node;
	uint8_t pe_key[PEER_KEY_MAX];
	void *pe_obj;
	struct peer_unconsumed_node *pe_nodes;
	uint32_t pe_spare;
};

struct peer_entry *node_entry(struct patnode *n)
{
	return n != nullptr ? PATNODE_TO_STRUCT(struct peer_entry, pe_node, n) : nullptr;
}

// The tree's key length for a built key: its terminator included.
int tree_len(int built)
{
	return built > 0 && built <= PEER_KEY_MAX - 1 ? built + 1 : 0;
}

struct peer_entry *lookup(const uint8_t *key, int built)
{
	int len = tree_len(built);
	if (len == 0)
		return nullptr;
	return node_entry(patricia_get(&peer_unconsumed_obj_root, (uint16_t)len, key));
}

const char *created_fmt(int kind)
{
	switch (kind) {
	case 0:
		return "%s(): IFD object with key %s created with generation number = %u\n";
	case 1:
		return "%s(): IFL object with key %s created with generation number = %u\n";
	case 2:
		return "%s(): IFF object with key %s created with generation number = %u\n";
	default:
		return "%s(): Unknown object with key %s created with generation number = %u\n";
	}
}

void log_created(int kind, const uint8_t *key, uint32_t gen)
{
	static const char fn[] = "rtsock_peer_unconsumed_obj_add";
	if (kind == 39)
		kern_log(LOG_DEBUG, "%s(): GENCFG object with Major %d Minor %d created\n", fn,
			 key[2], key[4]);
	else
		kern_log(LOG_DEBUG, created_fmt(kind), fn, (const char *)key, gen);
}

// Every caller runs in thread context under Giant: wait for the memory,
// so an old delete is never forgotten.
struct peer_unconsumed_node *new_node(struct ifstate *ifs, uint32_t gen)
{
	auto *n = (struct peer_unconsumed_node *)malloc(sizeof(struct peer_unconsumed_node), M_TEMP, M_WAITOK | M_ZERO);
	n->pn_ifs = ifs;
	n->pn_gen = gen;
	return n;
}

} // namespace

extern "C" {

struct patricia_root peer_unconsumed_obj_root;

int rtsock_peer_unconsumed_key(int kind, const char *name, const uint32_t *unit,
			       const uint8_t *family, uint8_t key[PEER_KEY_MAX])
{
	bzero(key, PEER_KEY_MAX);
	char *k = (char *)key;
	int n;
	switch (kind) {
	case 0:
		n = snprintf(k, PEER_KEY_MAX, "%d%s", 0, name);
		break;
	case 1:
		n = snprintf(k, PEER_KEY_MAX, "%d%s.%d", 1, name, (int)*unit);
		break;
	case 2:
		n = snprintf(k, PEER_KEY_MAX, "%d%s.%d.%d", 2, name, (int)*unit, *family);
		break;
	case 39: {
		n = snprintf(k, PEER_KEY_MAX, "%d", 39);
		uint32_t count = *unit;
		if (count > (uint32_t)(PEER_KEY_MAX - 1 - n))
			count = (uint32_t)(PEER_KEY_MAX - 1 - n);
		memcpy(k + n, name, count);
		k[n + count] = '\0';
		return n + (int)count;
	}
	default:
		return 0;
	}
	return n < PEER_KEY_MAX ? n : PEER_KEY_MAX;
}

void rtsock_peer_unconsumed_obj_init(void)
{
	patricia_root_init(&peer_unconsumed_obj_root, 0, 0, 0);
}

void rtsock_peer_unconsumed_obj_add(int kind, const char *name, const uint32_t *unit,
				    const uint8_t *family, uint32_t gen, struct ifstate *ifs)
{
	static const char fn[] = "rtsock_peer_unconsumed_obj_add";
	uint8_t key[PEER_KEY_MAX];
	int built = rtsock_peer_unconsumed_key(kind, name, unit, family, key);
	if (tree_len(built) == 0)
		return;
	if (struct peer_entry *e = lookup(key, built)) {
		struct peer_unconsumed_node **pp = &e->pe_nodes;
		if (*pp == nullptr)
			kern_log(LOG_ERR, "%s: object with missing node\n", fn);
		while (*pp != nullptr)
			pp = &(*pp)->pn_next;
		*pp = new_node(ifs, gen);
		e->pe_obj = nullptr;
		log_created(kind, key, gen);
		return;
	}
	auto *e = (struct peer_entry *)malloc(sizeof(struct peer_entry), M_TEMP, M_WAITOK | M_ZERO);
	memcpy(e->pe_key, key, PEER_KEY_MAX);
	patricia_node_init_length(&e->pe_node, (uint16_t)tree_len(built));
	e->pe_nodes = new_node(ifs, gen);
	log_created(kind, key, gen);
	if (!patricia_add(&peer_unconsumed_obj_root, &e->pe_node)) {
		kern_log(LOG_ERR, "%s: object already deleted %s\n", fn, (const char *)key);
		free(e->pe_nodes, M_TEMP);
		free(e, M_TEMP);
	}
}

int rtsock_peer_unconsumed_obj_update(int kind, const char *name, const uint32_t *unit,
				      const uint8_t *family, void *obj)
{
	uint8_t key[PEER_KEY_MAX];
	struct peer_entry *e = lookup(key, rtsock_peer_unconsumed_key(kind, name, unit, family, key));
	if (e == nullptr)
		return -1;
	e->pe_obj = obj;
	return 0;
}

struct peer_unconsumed_node *rtsock_peer_unconsumed_get_node_list(int kind, const char *name,
								  const uint32_t *unit,
								  const uint8_t *family)
{
	uint8_t key[PEER_KEY_MAX];
	struct peer_entry *e = lookup(key, rtsock_peer_unconsumed_key(kind, name, unit, family, key));
	return e != nullptr ? e->pe_nodes : nullptr;
}

void *rtsock_peer_unconsumed_obj_free(int kind, const char *name, const uint32_t *unit,
				      const uint8_t *family, struct ifstate *ifs)
{
	static const char fn[] = "rtsock_peer_unconsumed_obj_free";
	uint8_t key[PEER_KEY_MAX];
	struct peer_entry *e = lookup(key, rtsock_peer_unconsumed_key(kind, name, unit, family, key));
	if (e == nullptr)
		return nullptr;
	if (e->pe_nodes != nullptr) {
		struct peer_unconsumed_node **pp = &e->pe_nodes;
		while (*pp != nullptr && (*pp)->pn_ifs != ifs)
			pp = &(*pp)->pn_next;
		if (*pp == nullptr) {
			kern_log(LOG_ERR, "%s: unable to remove node from list %s\n", fn,
				 (const char *)key);
		} else {
			struct peer_unconsumed_node *n = *pp;
			*pp = n->pn_next;
			free(n, M_TEMP);
		}
		if (e->pe_nodes != nullptr)
			return nullptr;
	}
	if (!patricia_delete(&peer_unconsumed_obj_root, &e->pe_node)) {
		kern_log(LOG_ERR, "%s: obj not in tree %s\n", fn, (const char *)key);
		return nullptr;
	}
	void *obj = e->pe_obj;
	free(e, M_TEMP);
	return obj;
}

int rtsock_peer_unconsumed_obj_find(int kind, const char *name, const uint32_t *unit,
				    const uint8_t *family)
{
	uint8_t key[PEER_KEY_MAX];
	struct peer_entry *e = lookup(key, rtsock_peer_unconsumed_key(kind, name, unit, family, key));
	if (e == nullptr || e->pe_nodes == nullptr)
		return 0;
	kern_log(LOG_DEBUG, "%s(): %s Unconsumed delete exits\n", "rtsock_peer_unconsumed_obj_find",
		 (const char *)key);
	return EEXIST;
}

} // extern "C"
