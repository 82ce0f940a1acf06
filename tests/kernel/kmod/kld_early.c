/* The module the early-boot loader links and calls. */
extern void kld_test_early(int tag);
extern int hz;

void platform_early_bootinit(void)
{
	kld_test_early(hz > 0 ? 100 : 101);
}
