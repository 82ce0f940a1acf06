// Routing-socket messages of the routing daemons (rtcfg, rtmirror,
// rtlisten) in a flat form, coded by the generated message codecs.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RC_TLV_MAGIC 0x5011u
#define RC_IDR_MAGIC 0x5022u

// Message types the daemons send and follow.
enum {
	RC_TABLE = 1,
	RC_ROUTE = 2,
	RC_DEVICE = 5,
	RC_UNIT = 6,
	RC_FAMILY = 7,
	RC_ADDRESS = 8,
	RC_NEXTHOP = 10,
	RC_NHSTATS = 21,   // next-hop statistics (get only)
	RC_NAME = 28,
	RC_CARD = 68,
	RC_SESSION = 91,
	RC_FILTER = 14,    // a firewall filter program, sent in chunks
	RC_PREFIXES = 17,   // legacy: device-name prefixes
	RC_BINDING = 30,    // legacy: unit to table binding
	RC_IFSTATE = 85,    // legacy: ifstate-client message (drain mark)
};

#define RC_MEMBERS_MAX 65
#define RC_AE_MAX 16                   // an aggregate's member table
#define RC_NH_IFLIST 19                // interface-list next hop
#define RC_NH_IFLIST_BUILD 0x200000u   // second flags word: build its list
#define RC_NH_MIRROR_DEST 29           // mirror next hop with a destination
#define RC_NH_RESOLVE 7                // resolve routes' next hop
#define RC_NH_FLOOD 21                 // flood next hop: members by position
#define RC_NH_SAMPLE 20                // sample next hop: 2 to 16 unicast members
#define RC_NH_SERVICE 22               // service next hop: members made on service units
#define RC_SERVICE_RECORD 356          // a service request record's bytes

// One object of any of those types: the fields that name it and the few
// the daemons set or print. Unused fields stay zero.
struct rc_obj {
	uint8_t type, op, version, flags8;
	uint32_t seq, sender;
	uint32_t flags;          // device or unit flags
	char dev[64];            // device name (devices down to addresses)
	uint32_t unit;           // unit number
	uint16_t dev_index;
	uint32_t ifl_index;
	uint8_t af;
	uint8_t has_filter;       // a family line names its input filter (binding type 1)
	uint32_t in_filter;
	uint16_t table;          // route-table id
	char name[128];          // table or name-table entry name
	uint16_t name_id;        // name-table entry id
	uint8_t name_table;      // which name table
	uint32_t nh_index;
	uint8_t nh_type;
	uint8_t plen;            // route prefix or address length
	uint8_t addr[16];        // route prefix or local address
	uint8_t addrlen;
	uint8_t gw[4];           // IPv4 gateway
	uint8_t has_gw;
	uint8_t rt_type;         // route kind (5: a table's permanent route)
	uint32_t rpf_index;      // a route's reverse-path list next hop (0: none)
	// Members of a unilist (kind 3) or indexed (kind 4) next hop, named by
	// index; an indexed member's class beside it (0x7fff the default); the
	// logical-interface indexes of an interface list (kind 19).
	uint8_t nmembers;
	uint32_t members[RC_MEMBERS_MAX];
	uint32_t classes[RC_MEMBERS_MAX];
	// A mirror destination (kind 29): its first address and the length
	// byte the address is sent with (16 unless asked otherwise).
	uint8_t has_dest;
	uint8_t dest[4];
	uint8_t dest_len;
	// An indirect next hop's forwarding kind, and whether the members are
	// the logical-interface indexes of the list its target is made over
	// (an indirect next hop over a multirt next hop).
	uint8_t target;
	uint8_t ifls;
	// A flood next hop (kind 21): its flood type, and the index asked for
	// the unilist of a position with several members (0: the kernel's
	// pick). Its members' positions are in classes[]; read back, members[]
	// holds the members in position order.
	uint8_t flood_type;
	uint32_t list_index;
	// A sample next hop (kind 20): its block of block_words words of a
	// pattern. A service next hop (kind 22): its members are the units
	// (members[], by index) the service runs on, its name and cookie.
	uint8_t block_words;
	char svc_name[66];
	uint32_t cookie;
	// A device's port type (its media record's).
	uint16_t porttype;
	// A card (type 68): its index (slot << 2 | card), i2c id, kind and
	// flags. A session (type 91): its id, its unit (ifl_index) and its
	// services (members, named and set in full), or the count a message
	// carried (nsvc).
	uint16_t card_idx, i2c_id;
	uint8_t card_kind;
	uint64_t csid;
	uint8_t nsvc;
	uint32_t svc_flags[RC_MEMBERS_MAX];
	// Read from replication: the indirect next hop's target.
	uint32_t target_index;
	// Next-hop statistics (type 21): the byte and packet counts a reply
	// carries, and the request's mode byte (1: sum a list's members).
	uint64_t stat_bytes, stat_packets;
	uint8_t stat_mode;
	// A filter (type 14): index (nh_index), family (af), the program's
	// total length, this chunk's offset, whether a get asks for the whole
	// program, and the chunk or the program data a reply carries (until
	// the next decode).
	uint32_t dfw_total, dfw_offset;
	uint8_t dfw_whole;
	const uint8_t *dfw_data;
	uint32_t dfw_len;
	// A resolve route (next-hop kind 7): its host routes' prefix length,
	// the packets each host may hold and the seconds it waits (0: 10).
	uint8_t has_resolve;
	uint16_t rtr_plen;
	uint8_t rtr_qlimit, rtr_timeout;
	// An aggregate device (type 5): its LACP options (attachment 113:
	// mode 1 off, 2 active, 3 passive; rate 2 fast, 3 slow; key), its
	// member table (298: name, link index, port priority) and its
	// shared-uplink options (237: owner flag, value). Read back: the index
	// of the aggregate a device is a member of.
	uint8_t has_lacp;
	uint16_t lacp_mode, lacp_rate, lacp_key;
	uint8_t nae;
	char ae_names[RC_AE_MAX][16];
	uint8_t ae_links[RC_AE_MAX];
	uint16_t ae_pri[RC_AE_MAX];
	uint8_t has_sul, sul_owner;
	uint16_t sul_value;
	uint16_t agg_index;
	// A shared-uplink unit (type 6, attachment 238): its peer unit (none
	// when sul_peer is "") and its owner's name.
	uint8_t has_sul_unit;
	char sul_peer[64];
	uint32_t sul_peer_unit;
	char sul_owner_name[96];
	// A static neighbour (route of an interface type through the unit
	// named): its MAC, sent as a link-level gateway, and its ARP flags
	// (0x40 permanent, 0x20 published).
	uint8_t has_lladdr;
	uint8_t lladdr[6];
	uint8_t nh_flags;
	// Read back from a device (type 5): its link address (lladdr, when
	// has_lladdr) and its media record's MTU.
	uint32_t mtu;
	// What a replication client compares beyond identity: a digest of the
	// attributes the message carries (flags, a route's next hop, a next
	// hop's kind, gateway and members, a table's filters), the same in
	// either envelope form.
	uint32_t state;
};

// Encodes o as a request in the TLV (tlv != 0) or IDR envelope; the
// length, or 0 when the type has no envelope form or buf is too small.
uint32_t rc_encode(const struct rc_obj *o, int tlv, uint8_t *buf, uint32_t len);

// Decodes one envelope message (either form) into o; 0, or a negative
// decoder result (-5: a type the daemons do not follow).
int rc_decode(const uint8_t *buf, uint32_t len, struct rc_obj *o);

// Zeroes n bytes a word at a time (the programs' runtime clears byte by
// byte): for the large flat objects the daemons clear per line or message.
void rc_zero(void *p, uint32_t n);

#ifdef __cplusplus
}
#endif
