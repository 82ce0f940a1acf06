// Searches over the preloaded-file metadata the loader handed over.

#include "sys/linker.h"
#include "sys/systm.h"

extern "C" {
caddr_t preload_metadata;
}

namespace {

struct item {
	uint32_t kind;
	uint32_t len;
};

inline item *at(caddr_t p) { return (item *)p; }
inline caddr_t data(caddr_t p) { return p + sizeof(item); }
inline caddr_t next(caddr_t p)
{
	return p + sizeof(item) + ((at(p)->len + 3) & ~3u);
}
inline bool last(caddr_t p) { return at(p)->kind == MODINFO_END && at(p)->len == 0; }

} // namespace

extern "C" caddr_t preload_search_by_name(const char *name)
{
	if (preload_metadata == nullptr)
		return nullptr;
	for (caddr_t p = preload_metadata; !last(p); p = next(p))
		if (at(p)->kind == MODINFO_NAME && strcmp(name, data(p)) == 0)
			return p;
	return nullptr;
}

extern "C" caddr_t preload_search_by_type(const char *type)
{
	if (preload_metadata == nullptr)
		return nullptr;
	caddr_t file = nullptr;
	for (caddr_t p = preload_metadata; !last(p); p = next(p)) {
		if (at(p)->kind == MODINFO_NAME)
			file = p;
		else if (at(p)->kind == MODINFO_TYPE && file != nullptr &&
			 strcmp(type, data(p)) == 0)
			return file;
	}
	return nullptr;
}

extern "C" caddr_t preload_search_next_name(caddr_t base)
{
	if (preload_metadata == nullptr)
		return nullptr;
	caddr_t p = base ? next(base) : preload_metadata;
	for (; !last(p); p = next(p))
		if (at(p)->kind == MODINFO_NAME)
			return p;
	return nullptr;
}

extern "C" caddr_t preload_search_info(caddr_t mod, int inf)
{
	if (preload_metadata == nullptr || mod == nullptr)
		return nullptr;
	// The starting item is the file's own first item (its name), so a
	// search for that kind answers with it.
	uint32_t first = at(mod)->kind;
	for (caddr_t p = mod; !last(p); p = next(p)) {
		if (p != mod && at(p)->kind == first)
			break;
		if (at(p)->kind == (uint32_t)inf)
			return data(p);
	}
	return nullptr;
}

extern "C" int preload_delete_name(const char *name)
{
	caddr_t p = preload_search_by_name(name);
	if (p == nullptr)
		return 0;
	at(p)->kind = MODINFO_EMPTY;
	for (p = next(p); !last(p) && at(p)->kind != MODINFO_NAME; p = next(p))
		at(p)->kind = MODINFO_EMPTY;
	return 0;
}

extern "C" void preload_bootstrap_relocate(vm_offset_t offset)
{
	if (preload_metadata == nullptr)
		return;
	for (caddr_t p = preload_metadata; !last(p); p = next(p)) {
		switch (at(p)->kind) {
		case MODINFO_ADDR:
		case MODINFO_METADATA | MODINFOMD_SSYM:
		case MODINFO_METADATA | MODINFOMD_ESYM:
			*(vm_offset_t *)data(p) += offset;
			break;
		}
	}
}
