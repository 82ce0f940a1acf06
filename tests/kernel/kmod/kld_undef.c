/* Needs a symbol neither it nor the kernel defines. */
extern int kld_no_such_symbol;

int kld_undef_fn(void)
{
	return kld_no_such_symbol;
}
