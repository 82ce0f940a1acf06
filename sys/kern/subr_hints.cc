// Device hints: the compiled-in hint block and the lookups the device
// framework makes over it (or over the kernel environment).

#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kenv.h"
#include "sys/lock.h"
#include "sys/sx.h"
#include "sys/systm.h"

extern "C" {
// Writable: a malformed hint is defaced in place so it is reported once.
char static_hints[] =
	"hint.apic.0.disabled=1\0"
	"hint.fdc.0.at=isa\0"
	"hint.fdc.0.port=0x3F0\0"
	"hint.fdc.0.irq=6\0"
	"hint.fdc.0.drq=2\0"
	"hint.fd.0.at=fdc0\0"
	"hint.fd.0.drive=0\0"
	"hint.fd.1.at=fdc0\0"
	"hint.fd.1.drive=1\0"
	"hint.ata.0.at=isa\0"
	"hint.ata.0.port=0x1F0\0"
	"hint.ata.0.irq=14\0"
	"hint.ata.1.at=isa\0"
	"hint.ata.1.port=0x170\0"
	"hint.ata.1.irq=15\0"
	"hint.adv.0.at=isa\0"
	"hint.adv.0.disabled=1\0"
	"hint.bt.0.at=isa\0"
	"hint.bt.0.disabled=1\0"
	"hint.aha.0.at=isa\0"
	"hint.aha.0.disabled=1\0"
	"hint.aic.0.at=isa\0"
	"hint.aic.0.disabled=1\0"
	"hint.atkbdc.0.at=isa\0"
	"hint.atkbdc.0.port=0x060\0"
	"hint.atkbd.0.at=atkbdc\0"
	"hint.atkbd.0.irq=1\0"
	"hint.psm.0.at=atkbdc\0"
	"hint.psm.0.irq=12\0"
	"hint.vga.0.at=isa\0"
	"hint.sc.0.at=isa\0"
	"hint.sc.0.flags=0x100\0"
	"hint.vt.0.at=isa\0"
	"hint.vt.0.disabled=1\0"
	"hint.apm.0.disabled=1\0"
	"hint.apm.0.flags=0x20\0"
	"hint.sio.0.at=isa\0"
	"hint.sio.0.port=0x3F8\0"
	"hint.sio.0.flags=0x90\0"
	"hint.sio.0.irq=4\0"
	"hint.sio.1.at=isa\0"
	"hint.sio.1.port=0x2F8\0"
	"hint.sio.1.irq=3\0"
	"hint.sio.2.at=isa\0"
	"hint.sio.2.port=0x3E8\0"
	"hint.sio.2.irq=5\0"
	"hint.sio.3.at=isa\0"
	"hint.sio.3.port=0x2E8\0"
	"hint.sio.3.irq=9\0"
	"hint.ppc.0.at=isa\0"
	"hint.ppc.0.irq=7\0"
	"hint.ed.0.at=isa\0"
	"hint.ed.0.disabled=1\0"
	"hint.ed.0.port=0x280\0"
	"hint.ed.0.irq=10\0"
	"hint.ed.0.maddr=0xd8000\0"
	"hint.cs.0.at=isa\0"
	"hint.cs.0.disabled=1\0"
	"hint.cs.0.port=0x300\0"
	"hint.sn.0.at=isa\0"
	"hint.sn.0.disabled=1\0"
	"hint.sn.0.port=0x300\0"
	"hint.sn.0.irq=10\0"
	"hint.ie.0.at=isa\0"
	"hint.ie.0.disabled=1\0"
	"hint.ie.0.port=0x300\0"
	"hint.ie.0.irq=10\0"
	"hint.ie.0.maddr=0xd0000\0"
	"hint.fe.0.at=isa\0"
	"hint.fe.0.disabled=1\0"
	"hint.fe.0.port=0x300\0"
	"hint.lnc.0.at=isa\0"
	"hint.lnc.0.disabled=1\0"
	"hint.lnc.0.port=0x280\0"
	"hint.lnc.0.irq=10\0"
	"hint.lnc.0.drq=0\0"
	"hint.em.0.at=pci3\0"
	"\0";

// With this initial value the environment is not consulted and lookups read static_hints.
int hintmode = HINTMODE_STATIC;
// Nonzero makes res_find call choose_source before a lookup; choose_source clears it once the
// source is final.
int checkmethod = 1;
}
// The size includes each embedded terminator and the one the compiler adds, so any edit that
// changes the block's length must change this number too.
static_assert(sizeof(static_hints) == 1505);

// Where lookups read: a block of strings, or the dynamic environment.
static char *hintp;
static int use_kenv;

#define HINT_NAMELEN 32
#define HINT_VALUELEN 128

// Strings lie back to back and an empty one ends the block, which is why static_hints closes with
// an extra terminator. A null block counts as having no hints.
static bool env_has_hints(const char *block)
{
	for (const char *cp = block; cp != nullptr && *cp != '\0';
	     cp += strlen(cp) + 1) {
		if (strncmp(cp, "hint.", 5) == 0)
			return true;
	}
	return false;
}

static bool kenv_has_hints(void)
{
	bool found = false;
	// Held shared across the whole walk so that the kenvp array cannot change under it.
	sx_slock(&kenv_lock);
	for (int i = 0; kenvp[i] != nullptr; i++) {
		if (strncmp(kenvp[i], "hint.", 5) == 0) {
			found = true;
			break;
		}
	}
	sx_sunlock(&kenv_lock);
	return found;
}

// The environment can only be settled on once it is dynamic; until then
// the static block stands in and the choice is made again next time.
static void choose_source(void)
{
	use_kenv = 0;
	hintp = nullptr;
	bool env = hintmode != HINTMODE_STATIC;
	// Fallback mode uses the environment only if it holds at least one hint; the other non-static
	// modes use it regardless.
	if (hintmode == HINTMODE_FALLBACK)
		env = dynamic_kenv ? kenv_has_hints() : env_has_hints(kern_envp);
	if (!env) {
		// This choice is final even before the environment becomes dynamic, since checkmethod is
		// cleared.
		hintp = static_hints;
		checkmethod = 0;
	} else if (dynamic_kenv) {
		use_kenv = 1;
		checkmethod = 0;
	} else {
		// checkmethod stays set here, so the next lookup chooses again and can move to the dynamic
		// environment.
		hintp = kern_envp;
	}
}

// The pointers lead into the hint string itself and nothing is copied. name and resname are not
// terminated there and need their lengths, while value runs to the end of the string.
struct hint_match {
	const char *name;
	int namelen;
	int unit;
	const char *resname;
	int resnamelen;
	const char *value;
};

// Tests one string; true when it is a hint meeting every given criterion.
static bool hint_matches(char *cp, int line, const int *startln,
			 const char *name, const int *unit, const char *resname,
			 const char *value, struct hint_match *m)
{
	char r_name[HINT_NAMELEN + 1], r_resname[HINT_NAMELEN + 1];
	char r_value[HINT_VALUELEN + 1];
	int r_unit;

	if (strncmp(cp, "hint.", 5) != 0)
		return false;
	// All four fields must be present, so an empty value makes a hint invalid. A name over 32
	// characters fails as well, because the scan then expects a separator where the name
	// continues.
	if (sscanf(cp, "hint.%32[^.].%d.%32[^=]=%128s", r_name, &r_unit,
		   r_resname, r_value) != 4) {
		printf("CONFIG: invalid hint '%s'\n", cp);
		// With a capital H the string no longer passes the prefix test above, so later walks skip
		// it silently.
		cp[0] = 'H';
		return false;
	}
	// Strings are numbered from 1; a negative start means no lower bound.
	if (startln != nullptr && *startln >= 0 && line < *startln)
		return false;
	if (name != nullptr && strcmp(name, r_name) != 0)
		return false;
	if (unit != nullptr && *unit != r_unit)
		return false;
	if (resname != nullptr && strcmp(resname, r_resname) != 0)
		return false;
	// r_value ends at the first white space or after 128 characters, so only that much is
	// compared, whereas m->value gives the full text.
	if (value != nullptr && strcmp(value, r_value) != 0)
		return false;

	// The scan stopped at each separator, so the fields lie in the
	// string at these places.
	const char *s = cp + 5;
	m->name = s;
	m->namelen = (int)strlen(r_name);
	m->unit = r_unit;
	// The unit's width in the text is unknown, as %d accepts forms such as 01, so the next dot is
	// searched for instead of computed.
	s = strchr(s + m->namelen + 1, '.') + 1;
	m->resname = s;
	m->resnamelen = (int)strlen(r_resname);
	m->value = s + m->resnamelen + 1;
	return true;
}

// Walks the source from the first string; *line counts every string seen.
// A match sets *startln past its line.
static int res_find(int *line, int *startln, const char *name, const int *unit,
		    const char *resname, const char *value,
		    struct hint_match *m)
{
	bool found = false;

	if (checkmethod)
		choose_source();

	if (use_kenv) {
		sx_slock(&kenv_lock);
		for (int i = 0; kenvp[i] != nullptr; i++) {
			(*line)++;
			if (hint_matches(kenvp[i], *line, startln, name, unit,
					 resname, value, m)) {
				found = true;
				break;
			}
		}
		sx_sunlock(&kenv_lock);
	} else {
		for (char *cp = hintp; cp != nullptr && *cp != '\0';
		     cp += strlen(cp) + 1) {
			(*line)++;
			if (hint_matches(cp, *line, startln, name, unit, resname,
					 value, m)) {
				found = true;
				break;
			}
		}
	}
	if (!found)
		return ENOENT;
	// A match on string 6 stores 7. The next call still counts from the first string but rejects 1
	// to 6. When nothing matches, the anchor is left alone.
	if (startln != nullptr)
		*startln = *line + 1;
	return 0;
}

// A hint for unit -1 applies to every unit the exact search missed.
static int resource_find(int *line, int *startln, const char *name,
			 const int *unit, const char *resname,
			 const char *value, struct hint_match *m)
{
	*line = 0;
	int error = res_find(line, startln, name, unit, resname, value, m);
	if (error == 0 || unit == nullptr)
		return error;
	// This second pass runs only for lookups by unit, and those callers pass no anchor.
	int any = -1;
	return res_find(line, startln, name, &any, resname, value, m);
}

// The value as a whole number, or EFTYPE.
static int hint_number(const char *name, int unit, const char *resname,
		       unsigned long *number)
{
	struct hint_match m;
	int line;
	int error = resource_find(&line, nullptr, name, &unit, resname, nullptr,
				  &m);
	if (error != 0)
		return error;
	// strtoul would stop at once on an empty value with end at the terminator, and the test below
	// would accept it as 0.
	if (*m.value == '\0')
		return EFTYPE;
	char *end;
	*number = strtoul(m.value, &end, 0);
	// Base 0 takes the prefix into account: 0x3F0 gives 1008 and 010 gives 8. Trailing text, as in
	// 12abc, is refused.
	if (*end != '\0')
		return EFTYPE;
	return 0;
}

// On an error *result keeps its old value, so a caller may preset a default. A hint of -1 leaves
// strtoul as ULONG_MAX and the cast turns it back into -1.
extern "C" int resource_int_value(const char *name, int unit,
				  const char *resname, int *result)
{
	unsigned long number;
	if (result == nullptr)
		return EINVAL;
	int error = hint_number(name, unit, resname, &number);
	if (error == 0)
		*result = (int)number;
	return error;
}

extern "C" int resource_long_value(const char *name, int unit,
				   const char *resname, long *result)
{
	unsigned long number;
	if (result == nullptr)
		return EINVAL;
	int error = hint_number(name, unit, resname, &number);
	if (error == 0)
		*result = (long)number;
	return error;
}

extern "C" int resource_string_value(const char *name, int unit,
				     const char *resname, const char **result)
{
	struct hint_match m;
	int line;
	if (result == nullptr)
		return EINVAL;
	int error = resource_find(&line, nullptr, name, &unit, resname, nullptr,
				  &m);
	// The caller gets a pointer into the hint string, not a copy, and must not free it.
	if (error == 0)
		*result = m.value;
	return error;
}

extern "C" int resource_disabled(const char *name, int unit)
{
	int value;
	// A missing hint and one that is not a number both count as not disabled.
	if (resource_int_value(name, unit, "disabled", &value) != 0)
		return 0;
	return value;
}

// Walks hints of all devices, one match per call. With static_hints, an anchor of -1, "at" and
// "isa", the first call yields fdc unit 0 and sets the anchor to 3; the next yields ata unit 0
// from string 10.
extern "C" int resource_find_match(int *anchor, const char **name, int *unit,
				   const char *resname, const char *value)
{
	struct hint_match m;
	int line;
	int error = resource_find(&line, anchor, nullptr, nullptr, resname,
				  value, &m);
	if (error != 0)
		return error;
	// m.name is followed by the rest of the hint, so a terminated copy is needed; it comes from
	// the shared ring and does not last.
	if (name != nullptr)
		*name = resource_string_copy(m.name, m.namelen);
	if (unit != nullptr)
		*unit = m.unit;
	return 0;
}

// Like resource_find_match but for one device name: in static_hints, "fd" with "at" yields unit 0,
// then unit 1, then ENOENT.
extern "C" int resource_find_dev(int *anchor, const char *name, int *unit,
				 const char *resname, const char *value)
{
	struct hint_match m;
	int line;
	int error = resource_find(&line, anchor, name, nullptr, resname, value,
				  &m);
	if (error != 0)
		return error;
	if (unit != nullptr)
		*unit = m.unit;
	return 0;
}

// Copies live in a small ring; callers use them at once, before later
// copies wrap over them.
extern "C" const char *resource_string_copy(const char *s, int len)
{
	static char stored[256];
	static int offset;

	// A length of 0 asks for the whole string.
	if (len == 0)
		len = (int)strlen(s);
	if (len < 0 || len > 255)
		return nullptr;
	// Copies are kept contiguous: at offset 250 a length of 5 reaches 255 and starts over at 0. A
	// length of 255 always starts at 0, and its terminator takes the last byte.
	if (offset + len >= 255)
		offset = 0;
	char *ret = &stored[offset];
	memcpy(ret, s, (size_t)len);
	ret[len] = '\0';
	offset += len + 1;
	return ret;
}
