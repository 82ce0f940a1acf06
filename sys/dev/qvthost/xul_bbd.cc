// Blade bay data: the string the blade chassis's management module puts
// among the SMBIOS OEM strings, its validation, the blade record and the
// protected-system-domain globals derived from it.

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"

#include "i386/include/bios.h"
#include "net/if/if_var.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
// Finds the blade bay string among the SMBIOS OEM strings, decodes its token or hex form and
// compares the bays it names with the bay this blade sits in. A match fills xul_slot_data, the
// state the rest of the code shares. initialize_psd_globals then lets loader tunables override
// parts of it and derives the domain globals, so it has to run after xul_get_bbd_data. The route
// search for the management module's address works only once sctl_sd_psd_id holds a domain id of 1
// to 30. Two read-only sysctls export that address and the record.
struct xul_blade_bay_data_t xul_slot_data;
}

// Error buffers are passed as bare pointers, so each one handed to the parsers must have at least
// this many bytes.
#define BBD_ERR_SIZE 200

static int bbd_fail(char *err, const char *fmt, ...) __printflike(2, 3);
// The constant -1 lets a check report and fail in a single return statement. Longer messages are
// cut to fit.
static int bbd_fail(char *err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(err, BBD_ERR_SIZE, fmt, ap);
	va_end(ap);
	return -1;
}

// Setting bit 0x20 folds letter case ('P' 0x50 and 'p' 0x70 both give 0x70) and leaves digits
// alone, as they already have that bit. The test for the end of s comes first, so a short string
// fails without being read past its end.
static bool prefix_ci(const char *s, const char *kw)
{
	for (; *kw != '\0'; s++, kw++)
		if (*s == '\0' || (*s | 0x20) != (*kw | 0x20))
			return false;
	return true;
}

static bool equal_ci(const char *a, const char *b)
{
	// With equal lengths a prefix match is a full match, so "Q38" is not taken for "Q3800".
	return strlen(a) == strlen(b) && prefix_ci(a, b);
}

// A decimal value of at most 9 digits; -1 when there is none or more.
static int dec_value(const char *s, size_t len)
{
	// Nine digits at most keep the sum inside an int: 999999999 is below 2147483647.
	if (len == 0 || len > 9)
		return -1;
	int v = 0;
	for (size_t i = 0; i < len; i++) {
		if (s[i] < '0' || s[i] > '9')
			return -1;
		v = v * 10 + (s[i] - '0');
	}
	return v;
}

static bool product_from_name(const char *name, struct xamm_data *r)
{
	static const struct {
		const char *name;
		uint8_t type, large;
	} names[] = {{"Q482", 8, 0}, {"Q917", 7, 0}, {"Q3800", 7, 1},
		     {"IBO", 63, 0}, {"QZ7", 10, 0}, {"QZP", 49, 0}};
	// Q917 and Q3800 share type 7 and differ only in large_chassis. Without a match r is left
	// unchanged.
	for (const auto &n : names)
		if (equal_ci(name, n.name)) {
			r->product = n.type;
			r->large_chassis = n.large;
			return true;
		}
	return false;
}

// The token form's values, before their checks; -1 is a value no check
// accepts.
struct bbd_tokens {
	// A token that is missing leaves 0, which the checks refuse for all of these except reb, where
	// 0 means there is no second routing engine.
	int v = 0, xul = 0, sd = 0, psd = 0, rep = 0, reb = 0;
	char prd[11] = "";
	bool prd_bad = false;
	char bad[64] = "";   // the first token no keyword matched
};

static void bbd_token(const char *tok, size_t len, struct bbd_tokens *t, struct xamm_data *r)
{
	static const struct {
		const char *kw;
		int bbd_tokens::*field;
	} kws[] = {{"XUL", &bbd_tokens::xul}, {"PSD", &bbd_tokens::psd}, {"REP", &bbd_tokens::rep},
		   {"REB", &bbd_tokens::reb}, {"SD", &bbd_tokens::sd},   {"V", &bbd_tokens::v}};
	char text[64];
	size_t n = len < sizeof text - 1 ? len : sizeof text - 1;
	// The token ends at a dash and not at a null, so it is copied before the string functions see
	// it.
	memcpy(text, tok, n);
	text[n] = '\0';
	if (prefix_ci(text, "PRD")) {
		strlcpy(t->prd, text + 3, sizeof t->prd);
		// Strips padding, so "PRDQZP  " is looked up as "QZP".
		for (size_t e = strlen(t->prd); e > 0 && t->prd[e - 1] == ' '; e--)
			t->prd[e - 1] = '\0';
		t->prd_bad = !product_from_name(t->prd, r);
		return;
	}
	for (const auto &k : kws) {
		size_t kl = strlen(k.kw);
		if (prefix_ci(text, k.kw)) {
			// The whole rest of the token has to be digits: "PSD12" gives 12, "PSD12x" gives -1.
			// If a keyword is repeated, the last one counts.
			t->*k.field = dec_value(text + kl, n - kl);
			return;
		}
	}
	// An empty token, as from two dashes in a row, leaves bad empty and is thereby ignored.
	if (t->bad[0] == '\0')
		strlcpy(t->bad, text, sizeof t->bad);
}

// Values are checked only after the whole string is read, so tokens after the leading V may come
// in any order. "V01-XUL2-SD1-PSD3-REP01-REB02-PRDQZP" gives control system 2, root domain 1,
// domain 3, bays 1 and 2, and product 49.
static int bbd_parse_tokens(const char *s, struct xamm_data *r, char *err)
{
	struct bbd_tokens t;
	while (*s != '\0') {
		const char *e = strchr(s, '-');
		size_t len = e != nullptr ? (size_t)(e - s) : strlen(s);
		bbd_token(s, len, &t, r);
		// Steps over the dash if there was one; after the last token s rests on the terminating
		// null and the loop ends.
		s += len + (e != nullptr);
	}
	if (t.v != 1)
		return bbd_fail(err, "Invalid version (v%02d)", t.v);
	if (t.xul < 1 || t.xul > 4)
		return bbd_fail(err, "Invalid control system id (xul%d)", t.xul);
	if (t.sd < 1 || t.sd > 3)
		return bbd_fail(err, "Invalid root system domain id (sd%d)", t.sd);
	if (t.psd < 1 || t.psd > 30)
		return bbd_fail(err, "Invalid protected system domain id (psd%d)", t.psd);
	if (t.rep < 1 || t.rep > 12)
		return bbd_fail(err, "Invalid RE0 slot (rep%02d)", t.rep);
	if (t.reb < 0 || t.reb > 12)
		return bbd_fail(err, "Invalid RE1 slot (reb%02d)", t.reb);
	if (t.rep == t.reb)
		return bbd_fail(err, "Identical RE0 & RE1 slot (rep%02d-reb%02d)", t.rep, t.reb);
	if (t.prd_bad || t.prd[0] == '\0')
		return bbd_fail(err, "Invalid product type (prd%s)", t.prd);
	if (t.bad[0] != '\0')
		return bbd_fail(err, "Failed to parse (%s)", t.bad);
	r->version = 1;
	r->xul_id = (uint8_t)t.xul;
	r->sd_id = (uint8_t)t.sd;
	r->psd_id = (uint8_t)t.psd;
	r->re0_bay = (uint8_t)t.rep;
	r->re1_bay = (uint8_t)t.reb;
	return 1;
}

// Unpacks one 32-bit value. For 29310321 the low byte 0x21 gives bays 1 and 2, then come domain 3
// and product 0x31 (49); the top byte 0x29 splits into version 1, control system 2 and root domain
// 1. Text without hex digits gives 0 and later fails the version check.
static int bbd_parse_hex(const char *s, struct xamm_data *r, char *err)
{
	char *end = nullptr;
	unsigned long v = strtoul(s, &end, 16);
	// Where unsigned long has 32 bits, this is also what strtoul returns on overflow, so a literal
	// FFFFFFFF is refused along with values that are too large.
	if (v == 0xfffffffful)
		return bbd_fail(err, "HEX value out of range");
	r->re0_bay = v & 0xf;
	r->re1_bay = (v >> 4) & 0xf;
	r->psd_id = (v >> 8) & 0xff;
	r->product = (v >> 16) & 0xff;
	r->version = (v >> 24) & 0x3;
	r->xul_id = (v >> 26) & 0x7;
	r->sd_id = (v >> 29) & 0x7;
	r->large_chassis = 0;
	return 1;
}

// The hex form relies on this for its ranges, since its bit fields can hold more than is allowed:
// a four-bit bay reaches 15, the limit is 12.
static int bbd_check(const struct xamm_data *r, char *err)
{
	if (r->version != 1)
		return bbd_fail(err, "Invalid version (%d)", r->version);
	if (r->xul_id < 1 || r->xul_id > 4)
		return bbd_fail(err, "Invalid control system id (%d)", r->xul_id);
	if (r->sd_id < 1 || r->sd_id > 3)
		return bbd_fail(err, "Invalid root system domain id (%d)", r->sd_id);
	if (r->psd_id < 1 || r->psd_id > 30)
		return bbd_fail(err, "Invalid protected system domain id (%d)", r->psd_id);
	if (r->re0_bay < 1 || r->re0_bay > 12)
		return bbd_fail(err, "Invalid RE0 slot (%d)", r->re0_bay);
	if (r->re1_bay >= 13)
		return bbd_fail(err, "Invalid RE1 slot (%d)", r->re1_bay);
	if (r->re0_bay == r->re1_bay)
		return bbd_fail(err, "Identical RE0 & RE1 slot (%d)", r->re0_bay);
	// These are the types in the product_from_name table; a new product has to be added in both
	// places.
	uint8_t p = r->product;
	if (p != 7 && p != 8 && p != 10 && p != 49 && p != 63)
		return bbd_fail(err, "Invalid product type (%d)", p);
	return 1;
}

// text: what follows "$BD".
extern "C" int xul_parse_bbd_string(const char *text, struct xamm_data *rec, char *err)
{
	// 0 means no data and lets the caller go on searching, while -1 means bad data and ends the
	// search.
	if (text == nullptr || text[0] == '\0')
		return 0;
	// Parsing into a local copy keeps the caller's record unchanged when a check fails.
	struct xamm_data r = {};
	// V is not a hex digit, so the first character is enough to tell the two forms apart.
	int ok = (text[0] == 'V' || text[0] == 'v') ? bbd_parse_tokens(text, &r, err)
						    : bbd_parse_hex(text, &r, err);
	if (ok != 1 || bbd_check(&r, err) != 1)
		return -1;
	*rec = r;
	return 1;
}

// A location shorter than five characters holds no bay number: bay 0,
// which no bay data names.
extern "C" int xul_get_re_blade_slot(void)
{
	char loc[31] = "";
	const char *s = smbios_get_baseboardinfo_chassisloc();
	if (s != nullptr)
		strlcpy(loc, s, sizeof loc);
	printf("Chassis loc- %s\n", loc);
	int slot = 0;
	// The number starts at the fifth character: "Bay 07" gives 7.
	if (strlen(loc) >= 5)
		slot = (int)(strtol(loc + 4, nullptr, 10) & 0xff);
	printf("XUL CPU blade slot =  %d\n", slot);
	return slot;
}

extern "C" int xul_get_bbd_data(void)
{
	int n = smbios_oemstring_count();
	printf("There are %d strings\n", n);
	struct xamm_data r = {};
	char err[BBD_ERR_SIZE] = "";
	int result = 0;
	// OEM strings are numbered from 1 and searched from the last one down. The first $BD string
	// with content settles the result, even a malformed one; a bare "$BD" is passed over.
	for (int i = n; i >= 1 && result == 0; i--) {
		char text[109] = "";
		const char *s = smbios_get_oemstring(i);
		if (s == nullptr || s[0] == '\0')
			continue;
		strlcpy(text, s, sizeof text);
		printf("string %d - %s\n", i, text);
		if (strncmp(text, "$BD", 3) == 0)
			result = xul_parse_bbd_string(text + 3, &r, err);
	}
	if (result == 0) {
		printf("Blade bay data not found\n");
		return 0;
	}
	if (result < 0) {
		printf("Blade bay data error - %s\n", err);
		return 0;
	}
	int bay = xul_get_re_blade_slot();
	int slot;
	if (bay == r.re0_bay) {
		slot = 0;
	} else if (bay == r.re1_bay) {
		slot = 1;
	} else {
		printf("Physical slot %d does not match slots (%d or %d) in BBD\n", bay, r.re0_bay,
		       r.re1_bay);
		return 0;
	}
	// Reached only after the string and the bay were accepted; the failure returns above leave the
	// shared record as it was.
	xul_slot_data.product = r.product;
	xul_slot_data.re_slot = slot;
	xul_slot_data.this_bay = bay;
	xul_slot_data.other_bay = slot == 0 ? r.re1_bay : r.re0_bay;
	xul_slot_data.xul_id = r.xul_id;
	xul_slot_data.psd_id = r.psd_id;
	xul_slot_data.sd_id = r.sd_id;
	xul_slot_data.large_chassis = r.large_chassis;
	return 1;
}

extern "C" void initialize_psd_globals(void)
{
	// Set to -1 again before each fetch, so a value from one tunable can't carry over to the next.
	int v = -1;
	if (TUNABLE_INT_FETCH("psdre", &v) && v > 0)
		xul_slot_data.re_slot = v;
	v = -1;
	if (TUNABLE_INT_FETCH("psdmodel", &v) && v > 0)
		xul_slot_data.product = v;
	v = -1;
	// Unlike the two tunables above, 0 is accepted here: it overrides the id from the bay data and
	// leads to non-PSD mode below.
	if (TUNABLE_INT_FETCH("psdid", &v) && v >= 0) {
		xul_slot_data.psd_id = v;
		printf("Got PSD ID %d from file /boot/loader.conf\n", v & 0x1f);
	}
	int id = xul_slot_data.psd_id;
	printf("XUL Blade: psdid = %d, re_slot = %d, sd = %d model = %d\n", id,
	       xul_slot_data.re_slot, xul_slot_data.sd_id, xul_slot_data.product);
	if (id < 1 || id > 30) {
		printf("Read Invalid PSD ID %d. ", id);
		printf("Intializing XUL RE blade in non-PSD mode.\n");
		// With 0 here, re_xulhs21_get_amm_inet_addr answers EINVAL. The other globals are not
		// touched on this path.
		sctl_sd_psd_id = 0;
		return;
	}
	printf("Initializing XUL RE blade with psd id %d\n", id);
	sctl_sd_psd_id = (uint8_t)id;
	tnp_chassis_id = 62;
	sctl_sd_mode = 1;
	// Bay 0 means the bay data named no second routing engine, so the presence flags are left
	// alone.
	if (xul_slot_data.other_bay != 0) {
		qvt_re_xul_ore_present = 1;
		qvt_ore_present = 1;
	}
}

// ---- The management module's address ----

// A routing engine's own internal address, 190.0.0.1 to 190.0.0.16.
static bool re_internal_addr(const uint8_t *a)
{
	return a[0] == 190 && a[1] == 0 && a[2] == 0 && a[3] >= 1 && a[3] <= 16;
}

// A host route of type 9 or 12 through an IPv4 family of unit 32766.
static bool amm_route(const rtentry_t *rt)
{
	if (rt->rt_plen != 32 || (rt->rt_type != 9 && rt->rt_type != 12))
		return false;
	// A route whose chain to the interface is incomplete is logged and skipped, and the search
	// goes on with the next one.
	if (rt->rt_nh == nullptr || rt->rt_nh->rnh_iff == nullptr ||
	    rt->rt_nh->rnh_iff->iff_ifl == nullptr) {
		kern_log(LOG_ERR, "%s unable to find IFL for route entry", "re_xulhs21_get_amm_inet_addr");
		return false;
	}
	const iff_t *iff = rt->rt_nh->rnh_iff;
	return iff->iff_af == 2 && iff->iff_ifl->ifl_subunit == 32766 &&
	       !re_internal_addr((const uint8_t *)rt->rt_prefix);
}

extern "C" int re_xulhs21_get_amm_inet_addr(uint32_t *out)
{
	static const char fn[] = "re_xulhs21_get_amm_inet_addr";
	static const char inst[] = "__corvane_private1__";
	if (sctl_sd_psd_id < 1 || sctl_sd_psd_id > 30)
		return EINVAL;
	rtb_t *rtb = rt_table_get(2, 1);
	if (rtb == nullptr || rtb->rtb_ops == nullptr) {
		kern_log(LOG_ERR, "%s: failed to lookup RTB: %s", fn, inst);
		return ENOENT;
	}
	const struct rn_table_ops_t *ops = (const struct rn_table_ops_t *)rtb->rtb_ops;
	rtentry_t *rt = ops->rn_getnext(rtb, nullptr, 0);
	// An empty table gives ENOENT, whereas a table with routes but no matching one ends in EINVAL
	// below.
	if (rt == nullptr) {
		kern_log(LOG_ERR, "%s: found no routes in RTB: %s", fn, inst);
		return ENOENT;
	}
	for (; rt != nullptr; rt = ops->rn_getnext(rtb, rt, 0))
		if (amm_route(rt)) {
			// Copies the four address bytes in the order the prefix holds them. The first match
			// wins, and on the error returns out is not written.
			memcpy(out, rt->rt_prefix, 4);
			return 0;
		}
	return EINVAL;
}

static int sysctl_xul_amm_ipaddr(SYSCTL_HANDLER_ARGS)
{
	uint32_t a = 0;
	int error = re_xulhs21_get_amm_inet_addr(&a);
	if (error != 0)
		return error;
	return SYSCTL_OUT(req, &a, sizeof a);
}

SYSCTL_DECL(_hw_re);
SYSCTL_PROC(_hw_re, OID_AUTO, xul_amm_ipaddr, CTLTYPE_UINT | CTLFLAG_RD, nullptr, 0,
	    sysctl_xul_amm_ipaddr, "IU", "");
// Exports the raw structure, so changing the order or size of its fields changes what readers of
// this sysctl get.
SYSCTL_OPAQUE(_hw_re, OID_AUTO, xul_blade_bay_data, CTLFLAG_RD, &xul_slot_data,
	      sizeof xul_slot_data, "S,xul_blade_bay_data_t", "");
