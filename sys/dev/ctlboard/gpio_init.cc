// GPIO start-up: the node, then the chips (chipset first, then
// super-I/O) and the running board's driver. Above the framework and the
// chips, which it finds; they register with the framework themselves.
#include "dev/ctlboard/gpio.h"

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/re_info.h"
#include "sys/kernel.h"

extern "C" void gpio_chip_init(void)
{
	gpio_lpc_dev_init();
	gpio_sio_dev_init();
}

extern "C" void gpio_drvinit(void *)
{
	const struct re_info_t *re = qvt_get_re_info();
	if (re == nullptr || re->gpio_init == nullptr || re->gpio_init == unsupported_gpio_init)
		return;
	gpio_make_node();
	if (qvt_product_simulation)
		return;
	gpio_chip_init();
	re->gpio_init();
}

SYSINIT(gpio_drvinit, (enum sysinit_sub_id)0x7000000, SI_ORDER_ANY, gpio_drvinit, nullptr);
