// Linked with 16-byte segment alignment: its text, data and bss share one
// page, which must then allow what each of them needs (run, write).
// Exits 0 when a write to its data and a call through its text work.

static int counter = 5;

int main(void)
{
	volatile int *c = &counter;
	(*c)++;
	return *c == 6 ? 0 : 1;
}
