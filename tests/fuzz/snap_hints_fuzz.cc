// The block-hints list at the end of a snapshot file, as mount reads it:
// the input is the file's bytes past the image. A list the check accepts
// must be usable for the copy-on-write search: every listed block found,
// and blocks between and around the entries not.

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "ufs/ffs/ffs_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	int64_t room = (int64_t)size, count;
	if (size < 8)
		return 0;
	memcpy(&count, data, 8);
	// Mount reads the count first and allocates only what fits the file.
	if (count < 1 || count > room / 8)
		return 0;
	auto *list = (int64_t *)libc_malloc((size_t)count * 8);
	memcpy(list, data, (size_t)count * 8);
	if (ffs_snap_hints_ok(list, count, room)) {
		for (int64_t i = 1; i < count; i++) {
			if (!ffs_snap_hint_find(list, count, list[i]))
				abort();
			if (list[i] != INT64_MAX && (i + 1 == count || list[i + 1] != list[i] + 1) &&
			    ffs_snap_hint_find(list, count, list[i] + 1))
				abort();
		}
		if (count > 1 && list[1] != INT64_MIN && ffs_snap_hint_find(list, count, list[1] - 1))
			abort();
	}
	libc_free(list);
	return 0;
}
