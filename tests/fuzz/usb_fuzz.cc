// The USB core on arbitrary device answers, under libFuzzer, over the host
// tests' kernel library and the fake host controller: a root hub and a
// device (or a second hub with a device of its own) whose hub descriptors,
// port status readings, device descriptor, configuration set and string
// descriptors come from the input. The tree is explored, every device's
// information record and texts are read, and everything is detached again;
// the configuration walk (usbd_set_config_index through
// usbd_fill_iface_data, the descriptor iterator and searches), the string
// conversion and the hub's attach and exploration all run on what it sent.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bus_fixture.h"
#include "fake_physmem.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "usb_fake_hc.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
void busdma_host_init(void);
}

using namespace usbfake;

namespace {

struct Reader {
	const uint8_t *p;
	size_t n;
	uint8_t byte()
	{
		if (n == 0)
			return 0;
		n--;
		return *p++;
	}
	uint16_t word()
	{
		uint16_t lo8 = byte();
		return (uint16_t)(lo8 | byte() << 8);
	}
	Bytes take(size_t k)
	{
		if (k > n)
			k = n;
		Bytes b(p, p + k);
		p += k;
		n -= k;
		return b;
	}
};

kobj_method_t hc_methods[] = {{nullptr, nullptr}};
struct kobj_class hc_driver = {"ohci", hc_methods, 0, nullptr, 0, nullptr};

void script_ports(Reader &r, Device &hub)
{
	for (Port &p : hub.ports) {
		int k = r.byte() % 6;
		for (int i = 0; i < k; i++) {
			uint16_t st = r.word();
			uint16_t ch = r.word();
			p.script.push_back({st, ch});
		}
	}
}

// A device of the input: descriptor, one or two configuration sets, strings.
std::shared_ptr<Device> fuzzed_device(Reader &r)
{
	auto d = std::make_shared<Device>();
	d->ddesc = r.take(18);
	d->speed = 1 + r.byte() % 3;
	int nconf = 1 + r.byte() % 2;
	for (int i = 0; i < nconf; i++)
		d->configs.push_back(r.take(r.word() % 600));
	for (int s = 0; s < 4; s++)
		d->strings[s] = r.take(r.byte());
	d->set_address_failures = r.byte() % 3 == 0 ? 1 : 0;
	return d;
}

void read_everything(usbd_device_handle dev)
{
	struct usb_device_info di;
	usbd_fill_deviceinfo(dev, &di, 1);
	char text[1024];
	usbd_devinfo(dev, 3, text);
	if (dev->cdesc != nullptr) {
		struct usbd_desc_iter it;
		usb_desc_iter_init(dev, &it);
		while (usb_desc_iter_next(&it) != nullptr)
			;
		usb_find_desc(dev, UDESC_ENDPOINT, -1);
		for (int i = 0; i < 3; i++) {
			usbd_get_no_alts(dev->cdesc, i);
			for (int a = 0; a < 2; a++)
				for (int e = 0; e < 3; e++)
					usbd_find_edesc(dev->cdesc, i, a, e);
		}
	}
	if (dev->hub == nullptr)
		return;
	for (int p = 0; p < dev->hub->hubdesc.bNbrPorts; p++) {
		usbd_device_handle c = dev->hub->ports[p].device;
		if (c == nullptr)
			continue;
		read_everything(c);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready;
	static devclass_t dc_ohci, dc_usb, dc_uhub;
	if (!ready) {
		busfix::enter();
		busdma_host_init();
		dc_ohci = devclass_create("ohci");
		dc_usb = devclass_create("usb");
		dc_uhub = devclass_create("uhub");
		devclass_add_driver(dc_ohci, &usb_driver);
		devclass_add_driver(dc_usb, &uhub_driver);
		devclass_add_driver(dc_uhub, &uhub_driver);
		usb_devclass = devclass_find("usb");
		uhub_devclass = devclass_find("uhub");
		ready = true;
	}
	fake::physmem.active = true;
	cold = 1;
	Reader r{data, size};
	uint8_t mode = r.byte();

	auto root = make_hub(1 + (mode & 3));
	if (mode & 0x04)
		root->hubdesc = r.take(r.byte() % 48);
	auto dev = (mode & 0x08) ? make_hub(1 + (r.byte() % 4), USB_SPEED_FULL, r.byte() % 3)
				 : fuzzed_device(r);
	if (mode & 0x08) {
		dev->hubdesc = r.take(r.byte() % 48);
		dev->ports.resize(4);
		plug(*dev, 1, fuzzed_device(r));
	}
	plug(*root, 1, dev);
	script_ports(r, *root);
	if (mode & 0x08)
		script_ports(r, *dev);

	Controller hc(root, (mode & 0x10) ? USBREV_2_0 : USBREV_1_1);
	device_t hcdev = device_add_child(root_bus, "ohci", -1);
	device_set_driver(hcdev, &hc_driver);
	device_t usbdev = device_add_child(hcdev, "usb", -1);
	device_set_ivars(usbdev, &hc.bus);
	hc.bus.bdev = usbdev;
	if (device_probe_and_attach(usbdev) == 0) {
		auto *sc = static_cast<struct usb_softc *>(device_get_softc(usbdev));
		for (int i = 0; i < 3; i++) {
			hc.bus.needs_explore = 1;
			usb_discover(sc);
		}
		if (hc.bus.root_hub != nullptr)
			read_everything(hc.bus.root_hub);
		device_detach(usbdev);
	}
	device_delete_child(root_bus, hcdev);
	usb_events_flush();
	fake::physmem.clear();
	if (hc.live_xfers != 0)
		abort();
	return 0;
}
