/* A common symbol: the kernel linker allocates its storage. */
char kld_a_common[5];

char *kld_a_common_addr(void)
{
	return kld_a_common;
}
