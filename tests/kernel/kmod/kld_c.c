/* The smallest module: one call, one absolute word and one pointer into
   itself; the malformed images are made from it. */
extern int hz;
extern int kld_test_ping(void);

int *kld_c_ptr_hz = &hz;
static int kld_c_local = 3;
int *kld_c_ptr_local = &kld_c_local;

int kld_c_fn(void)
{
	return kld_test_ping() + *kld_c_ptr_local;
}
