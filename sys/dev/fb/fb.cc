// The video adapter registry and the framebuffer ioctls every display
// driver shares.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "vm/vm.h"
#include "i386/include/pmap.h"
#include "dev/fb/fbreg.h"

// One static entry each until kernel memory exists: the console's adapter
// registers before that.
static video_adapter_t *adp_ini;
static video_switch_t *vidsw_ini;
video_adapter_t **adapter = &adp_ini;
video_switch_t **vidsw = &vidsw_ini;
int adapters = 1;
int vid_malloc;

#ifdef HOST_TEST
void vid_registry_reset(void)
{
	if (adapter != &adp_ini) {
		free(adapter, M_DEVBUF);
		free(vidsw, M_DEVBUF);
	}
	adp_ini = nullptr;
	vidsw_ini = nullptr;
	adapter = &adp_ini;
	vidsw = &vidsw_ini;
	adapters = 1;
	vid_malloc = false;
}
#endif

static int vid_realloc_array(void)
{
	if (!vid_malloc)
		return ENOMEM;
	int newsize = ((adapters + 4) / 4) * 4;
	auto **na = static_cast<video_adapter_t **>(
	    malloc(sizeof(video_adapter_t *) * newsize, M_DEVBUF, M_WAITOK | M_ZERO));
	auto **ns = static_cast<video_switch_t **>(
	    malloc(sizeof(video_switch_t *) * newsize, M_DEVBUF, M_WAITOK | M_ZERO));
	bcopy(adapter, na, sizeof(*na) * adapters);
	bcopy(vidsw, ns, sizeof(*ns) * adapters);
	if (adapters > 1) {
		free(adapter, M_DEVBUF);
		free(vidsw, M_DEVBUF);
	}
	adapter = na;
	vidsw = ns;
	adapters = newsize;
	if (bootverbose)
		printf("fb: new array size %d\n", adapters);
	return 0;
}

void vid_malloc_init(void *)
{
	vid_malloc = true;
}
SYSINIT(vid_mem, SI_SUB_KMEM, SI_ORDER_ANY, vid_malloc_init, nullptr);

static const video_driver_t *vid_find_driver(const char *name)
{
	const video_driver_t **list;
	SET_FOREACH(list, videodriver_set)
		if (strcmp((*list)->name, name) == 0)
			return *list;
	return nullptr;
}

void vid_init_struct(video_adapter_t *adp, const char *name, int type, int unit)
{
	adp->va_flags = 0;
	adp->va_name = name;
	adp->va_type = type;
	adp->va_unit = unit;
}

int vid_register(video_adapter_t *adp)
{
	int index;
	for (index = 0; index < adapters; ++index)
		if (adapter[index] == nullptr)
			break;
	if (index >= adapters && vid_realloc_array() != 0)
		return -1;
	adp->va_index = index;
	adp->va_token = nullptr;
	const video_driver_t *p = vid_find_driver(adp->va_name);
	if (p == nullptr)
		return -1;
	adapter[index] = adp;
	vidsw[index] = p->vidsw;
	return index;
}

int vid_unregister(video_adapter_t *adp)
{
	if (adp->va_index < 0 || adp->va_index >= adapters)
		return ENOENT;
	if (adapter[adp->va_index] != adp)
		return ENOENT;
	adapter[adp->va_index] = nullptr;
	vidsw[adp->va_index] = nullptr;
	return 0;
}

video_switch_t *vid_get_switch(const char *name)
{
	const video_driver_t *p = vid_find_driver(name);
	return p != nullptr ? p->vidsw : nullptr;
}

video_adapter_t *vid_get_adapter(int index)
{
	if (index < 0 || index >= adapters)
		return nullptr;
	return adapter[index];
}

int vid_find_adapter(const char *driver, int unit)
{
	for (int i = 0; i < adapters; ++i) {
		video_adapter_t *a = adapter[i];
		if (a == nullptr)
			continue;
		if (strcmp("*", driver) != 0 && strcmp(a->va_name, driver) != 0)
			continue;
		if (unit != -1 && a->va_unit != unit)
			continue;
		return i;
	}
	return -1;
}

int vid_allocate(const char *driver, int unit, void *id)
{
	int index = vid_find_adapter(driver, unit);
	if (index < 0)
		return index;
	if (adapter[index]->va_token != nullptr)
		return -1;
	adapter[index]->va_token = id;
	return index;
}

int vid_release(video_adapter_t *adp, void *id)
{
	if (adp->va_token == nullptr)
		return EINVAL;
	if (adp->va_token != id)
		return EPERM;
	adp->va_token = nullptr;
	return 0;
}

int vid_configure(int flags)
{
	const video_driver_t **list;
	SET_FOREACH(list, videodriver_set)
		if ((*list)->configure != nullptr)
			(*(*list)->configure)(flags);
	return 0;
}

const char *adapter_name(int type)
{
	static const char *const names[] = {"MDA",	"Hercules", "CGA", "EGA",
					    "VGA",	"PC-98x1",  "TGA"};
	if (type >= KD_MONO && type <= KD_TGA)
		return names[type - KD_MONO];
	return "Unknown";
}

int fb_type(int adp_type)
{
	if (adp_type >= KD_MONO && adp_type <= KD_TGA)
		return adp_type - KD_MONO + 20;
	return -1;
}

static u_int phys_of(vm_offset_t va)
{
	return va != 0 ? (u_int)vtophys(va) : 0;
}

static void fill_adapter_info(video_adapter_t *adp, video_adapter_info_t *ai)
{
	bzero(ai, sizeof(*ai));
	ai->va_index = adp->va_index;
	ai->va_type = adp->va_type;
	// The name fills the field without its terminator when it is long.
	strncpy(ai->va_name, adp->va_name, sizeof(ai->va_name));
	ai->va_unit = adp->va_unit;
	ai->va_flags = adp->va_flags;
	ai->va_io_base = adp->va_io_base;
	ai->va_io_size = adp->va_io_size;
	ai->va_crtc_addr = adp->va_crtc_addr;
	ai->va_mem_base = adp->va_mem_base;
	ai->va_mem_size = adp->va_mem_size;
	ai->va_window = phys_of(adp->va_window);
	ai->va_window_size = adp->va_window_size;
	ai->va_window_gran = adp->va_window_gran;
	ai->va_unused0 = phys_of(adp->va_buffer);
	ai->va_buffer_size = adp->va_buffer_size;
	ai->va_initial_mode = adp->va_initial_mode;
	ai->va_initial_bios_mode = adp->va_initial_bios_mode;
	ai->va_mode = adp->va_mode;
	ai->va_line_width = adp->va_line_width;
	ai->va_disp_start_x = adp->va_disp_start.x;
	ai->va_disp_start_y = adp->va_disp_start.y;
	ai->va_window_orig = adp->va_window_orig;
}

int fb_commonioctl(video_adapter_t *adp, u_long cmd, caddr_t arg)
{
	video_switch_t *sw = vidsw[adp->va_index];
	switch (cmd) {
	case FBIO_ADAPTER:
		*(int *)arg = adp->va_index;
		return 0;
	case FBIO_ADPTYPE:
		*(int *)arg = adp->va_type;
		return 0;
	case FBIO_ADPINFO:
		fill_adapter_info(adp, (video_adapter_info_t *)arg);
		return 0;
	case FBIO_MODEINFO:
		if ((*sw->get_info)(adp, ((video_info_t *)arg)->vi_mode,
				    (video_info_t *)arg))
			return ENODEV;
		return 0;
	case FBIO_FINDMODE:
		return (*sw->query_mode)(adp, (video_info_t *)arg);
	case FBIO_GETMODE:
		*(int *)arg = adp->va_mode;
		return 0;
	case FBIO_SETMODE:
		return (*sw->set_mode)(adp, *(int *)arg) ? ENODEV : 0;
	case FBIO_GETWINORG:
		*(u_int *)arg = adp->va_window_orig;
		return 0;
	case FBIO_GETDISPSTART:
		((int *)arg)[0] = adp->va_disp_start.x;
		((int *)arg)[1] = adp->va_disp_start.y;
		return 0;
	case FBIO_GETLINEWIDTH:
		*(u_int *)arg = adp->va_line_width;
		return 0;
	case FBIO_BLANK:
		return (*sw->blank_display)(adp, *(int *)arg);
	}
	return ENODEV;
}

void fb_dump_adp_info(const char *driver, video_adapter_t *adp, int level)
{
	if (level <= 0)
		return;
	printf("%s%d: %s%d, %s, type:%s (%d), flags:0x%x\n", "fb", adp->va_index,
	       driver, adp->va_unit, adp->va_name, adapter_name(adp->va_type),
	       adp->va_type, adp->va_flags);
	printf("%s%d: port:0x%lx-0x%lx, crtc:0x%lx, mem:0x%lx 0x%x\n", "fb",
	       adp->va_index, (u_long)adp->va_io_base,
	       (u_long)adp->va_io_base + adp->va_io_size - 1,
	       (u_long)adp->va_crtc_addr, (u_long)adp->va_mem_base,
	       adp->va_mem_size);
	printf("%s%d: init mode:%d, bios mode:%d, current mode:%d\n", "fb",
	       adp->va_index, adp->va_initial_mode, adp->va_initial_bios_mode,
	       adp->va_mode);
	printf("%s%d: window:%p size:%dk gran:%dk, buf:%p size:%dk\n", "fb",
	       adp->va_index, (void *)adp->va_window,
	       (int)adp->va_window_size / 1024, (int)adp->va_window_gran / 1024,
	       (void *)adp->va_buffer, (int)adp->va_buffer_size / 1024);
}

void fb_dump_mode_info(const char *driver, video_adapter_t *adp,
		       video_info_t *info, int level)
{
	if (level <= 0)
		return;
	printf("%s%d: %s, mode:%d, flags:0x%x ", driver, adp->va_unit,
	       adp->va_name, info->vi_mode, info->vi_flags);
	if (info->vi_flags & V_INFO_GRAPHICS)
		printf("G %dx%dx%d, %d plane(s), font:%dx%d, ", info->vi_width,
		       info->vi_height, info->vi_depth, info->vi_planes,
		       info->vi_cwidth, info->vi_cheight);
	else
		printf("T %dx%d, font:%dx%d, ", info->vi_width, info->vi_height,
		       info->vi_cwidth, info->vi_cheight);
	printf("win:0x%lx\n", (u_long)info->vi_window);
}
