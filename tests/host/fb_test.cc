// The video adapter registry and the shared framebuffer ioctls.

#include <gtest/gtest.h>
#include <cstring>
#include "sys/errno.h"
#include "dev/fb/vgareg.h"

// The VGA probe reads the CMOS equipment byte; no clock chip here.
extern "C" int rtcin(int) { return 0; }

namespace {

int set_modes;
int t_set_mode(video_adapter_t *, int mode)
{
	++set_modes;
	return mode == 99 ? EINVAL : 0;
}
int t_blank(video_adapter_t *, int mode) { return mode == 7 ? EIO : 0; }

struct Fb : ::testing::Test {
	video_adapter_t adp[9];
	void SetUp() override
	{
		vid_registry_reset();
		for (int i = 0; i < 9; ++i) {
			memset(&adp[i], 0, sizeof(adp[i]));
			vid_init_struct(&adp[i], "vga", KD_VGA, i);
		}
	}
	void TearDown() override { vid_registry_reset(); }
};

TEST_F(Fb, SecondAdapterBeforeKernelMemoryFails)
{
	EXPECT_EQ(vid_register(&adp[0]), 0);
	EXPECT_EQ(vid_register(&adp[1]), -1);
	EXPECT_EQ(adapters, 1);
}

TEST_F(Fb, RegistryGrowsInFours)
{
	vid_malloc_init(nullptr);
	EXPECT_EQ(vid_register(&adp[0]), 0);
	EXPECT_EQ(vid_register(&adp[1]), 1);
	EXPECT_EQ(adapters, 4);
	EXPECT_EQ(vid_register(&adp[2]), 2);
	EXPECT_EQ(vid_register(&adp[3]), 3);
	EXPECT_EQ(vid_register(&adp[4]), 4);
	EXPECT_EQ(adapters, 8);
	EXPECT_EQ(vid_get_adapter(4), &adp[4]);
	EXPECT_EQ(vid_get_adapter(8), nullptr);
	EXPECT_EQ(vid_find_adapter("*", -1), 0);
	EXPECT_EQ(vid_find_adapter("vga", 3), 3);
	EXPECT_EQ(vid_find_adapter("cga", -1), -1);
	EXPECT_EQ(vid_unregister(&adp[1]), 0);
	EXPECT_EQ(vid_unregister(&adp[1]), ENOENT);
	EXPECT_EQ(vid_register(&adp[5]), 1);
	video_adapter_t other = adp[6];
	other.va_index = 2;
	EXPECT_EQ(vid_unregister(&other), ENOENT);
	video_adapter_t nodrv;
	vid_init_struct(&nodrv, "none", KD_VGA, 0);
	EXPECT_EQ(vid_register(&nodrv), -1);
}

TEST_F(Fb, ClaimAndRelease)
{
	int a, b;
	ASSERT_EQ(vid_register(&adp[0]), 0);
	EXPECT_EQ(vid_allocate("vga", 1, &a), -1);
	EXPECT_EQ(vid_allocate("*", -1, &a), 0);
	EXPECT_EQ(vid_allocate("*", -1, &b), -1);
	EXPECT_EQ(vid_release(&adp[0], &b), EPERM);
	EXPECT_EQ(vid_release(&adp[0], &a), 0);
	EXPECT_EQ(vid_release(&adp[0], &a), EINVAL);
}

TEST_F(Fb, NamesAndTypes)
{
	struct {
		int type;
		const char *name;
		int fbtype;
	} rows[] = {{1, "MDA", 20}, {2, "Hercules", 21}, {3, "CGA", 22},
		    {4, "EGA", 23}, {5, "VGA", 24},      {6, "PC-98x1", 25},
		    {7, "TGA", 26}, {0, "Unknown", -1},  {8, "Unknown", -1}};
	for (auto &r : rows) {
		EXPECT_STREQ(adapter_name(r.type), r.name);
		EXPECT_EQ(fb_type(r.type), r.fbtype);
	}
	// One switch under the four names.
	for (const char *n : {"mda", "cga", "ega", "vga"})
		EXPECT_EQ(vid_get_switch(n), &vgavidsw) << n;
	EXPECT_EQ(vid_get_switch("tga"), nullptr);
}

TEST_F(Fb, CommonIoctls)
{
	ASSERT_EQ(vid_register(&adp[0]), 0);
	video_switch_t sw{};
	sw.set_mode = t_set_mode;
	sw.blank_display = t_blank;
	vidsw[0] = &sw;
	adp[0].va_mode = 24;
	adp[0].va_line_width = 80;
	adp[0].va_disp_start.x = 3;
	adp[0].va_disp_start.y = 4;
	adp[0].va_io_base = 0x3c0;
	int v = -1;
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_ADAPTER, (caddr_t)&v), 0);
	EXPECT_EQ(v, 0);
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_ADPTYPE, (caddr_t)&v), 0);
	EXPECT_EQ(v, KD_VGA);
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_GETMODE, (caddr_t)&v), 0);
	EXPECT_EQ(v, 24);
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_GETLINEWIDTH, (caddr_t)&v), 0);
	EXPECT_EQ(v, 80);
	int xy[2];
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_GETDISPSTART, (caddr_t)xy), 0);
	EXPECT_EQ(xy[0], 3);
	EXPECT_EQ(xy[1], 4);
	v = 99;
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_SETMODE, (caddr_t)&v), ENODEV);
	v = 3;
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_SETMODE, (caddr_t)&v), 0);
	v = 7;
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_BLANK, (caddr_t)&v), EIO);
	EXPECT_EQ(fb_commonioctl(&adp[0], 0x20004699, nullptr), ENODEV);
	video_adapter_info_t ai;
	memset(&ai, 0x55, sizeof(ai));
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_ADPINFO, (caddr_t)&ai), 0);
	EXPECT_STREQ(ai.va_name, "vga");
	EXPECT_EQ(ai.va_io_base, 0x3c0);
	EXPECT_EQ(ai.va_disp_start_y, 4);
	for (u_char c : ai.va_reserved)
		EXPECT_EQ(c, 0);
	// A 16-character name fills the field without a terminator.
	adp[0].va_name = "abcdefghijklmnopq";
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_ADPINFO, (caddr_t)&ai), 0);
	EXPECT_EQ(memcmp(ai.va_name, "abcdefghijklmnop", 16), 0);
	EXPECT_EQ(ai.va_unit, 0);
}

// The record layouts, typed again from the ioctl encodings' sizes.
TEST(FbLayout, RecordSizes)
{
	EXPECT_EQ((FBIO_ADPINFO >> 16) & 0x1fff, (int)sizeof(video_adapter_info_t));
	EXPECT_EQ((FBIO_MODEINFO >> 16) & 0x1fff, (int)sizeof(video_info_t));
	EXPECT_EQ((FBIOGTYPE >> 16) & 0x1fff, (int)sizeof(struct fbtype));
	EXPECT_EQ((FBIO_GETPALETTE >> 16) & 0x1fff,
		  (int)sizeof(struct video_color_palette));
	EXPECT_EQ(offsetof(video_adapter_info_t, va_unit), 24u);
	EXPECT_EQ(offsetof(video_adapter_info_t, va_window_orig), 96u);
	EXPECT_EQ(offsetof(video_info_t, vi_mem_model), 52u);
}

} // namespace
