/* Reached through the global offset table: a GLOB_DAT use of a kernel
   symbol. */
extern int hz;

int *kld_a_addr_hz_got(void)
{
	return &hz;
}
