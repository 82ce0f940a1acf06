// USB mass storage on the fake host controller with CAM: matching against
// the Python transcription of the device table, attach with Get Max LUN and
// the SIM, the Bulk-Only state machine against a scripted device (stalled
// and bad status wrappers, phase errors, residues, resets, tags), CBI, the
// command transforms, the SIM's answers, sense fetching and detach.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "fakes.h"
#include "fake_physmem.h"
#include "fake_threads.h"
#include "umass_ref.h"
#include "usb_fake_hc.h"

#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "dev/qvthost/re_info.h"
#include "dev/usb/umass.h"

using namespace usbfake;

extern "C" void busdma_host_init(void);
extern "C" void xpt_module_init(void);

namespace {

// ---- a scripted Bulk-Only (or CBI) SCSI target ----

uint32_t be32(const uint8_t *p)
{
	// SCSI command blocks hold numbers most significant byte first. The cast comes before the
	// shift, so a first byte of 0x80 or more does not land in an int's sign bit.
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The Bulk-Only wrappers hold numbers least significant byte first: 0x53425355 goes out as 55 53
// 42 53, the letters "USBS".
Bytes le32(uint32_t v)
{
	return {lo(v), hi(v), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

// Plays the device's side of the protocol. out() takes a command wrapper, runs it and sets the
// phase; the data then passes through in() or out(), in() sends the status wrapper, and the phase
// returns to CBW. A transfer that does not fit the phase is stalled. Tests set the fault fields
// before sending a command and read the recorded fields after it.
struct Msd {
	// 64 blocks of 512 bytes, which READ CAPACITY reports below as last block 63.
	Bytes disk = Bytes(64 * 512);
	enum Phase { CBW, DIN, DOUT, CSW } phase = CBW;
	uint32_t tag = 0, len = 0, residue = 0;
	uint8_t status = 0;
	Bytes cdb, din;
	// Faults for the next commands.
	int csw_stalls = 0, din_stalls = 0, din_errors = 0, adsc_stalls = 0, fail_next = 0;
	// These three act on one status wrapper, since in() clears them once it has built it.
	bool bad_sig = false, bad_tag = false, phase_error = false;
	std::optional<uint8_t> csw_status; // a status byte of its own in the next wrapper
	std::vector<uint8_t> luns;
	// Stays in force for later wrappers until a test changes it or replaces the target.
	uint32_t csw_sig = 0x53425355;
	// These also stay set until reset. din_short cuts the data really sent, while din_claim
	// changes just the length the controller reports.
	std::optional<uint32_t> force_residue, din_short, din_claim;
	uint8_t sense_key = 0, asc = 0;
	// What was seen.
	std::vector<uint32_t> tags;
	// Both wire protocols record here, so the REQUEST SENSE commands the driver sends on its own
	// show up between the tests' commands.
	std::vector<Bytes> cdbs;
	// resets counts the Bulk-Only reset request as well as the CBI reset command.
	int resets = 0, maxlun_asks = 0, cbi_commands = 0;

	Bytes inquiry() const
	{
		// The fourth value after the flags, 31, is the count of bytes that follow it: 8 header
		// bytes and 28 of text make 36, and 36 - 5 is 31.
		Bytes b = {0, 0x80, 2, 2, 31, 0, 0, 0};
		const char *id = "KESTOVA USB FLASH DISK  1.00";
		b.insert(b.end(), id, id + 28);
		return b;
	}

	// Decides status and data-in for the current command block at once, before the data phase. A
	// successful command or a REQUEST SENSE does not clear the sense values, so a key set by a
	// test is reported again and again until the test changes it.
	void execute()
	{
		status = 0;
		din.clear();
		// A forced failure leaves sense_key and asc alone, so the REQUEST SENSE that follows
		// reports what the test chose.
		if (fail_next > 0) {
			fail_next--;
			status = 1;
			return;
		}
		// An empty command block gets an opcode that no case handles and so is refused as unknown.
		uint8_t op = cdb.empty() ? 0xff : cdb[0];
		switch (op) {
		case 0x00:
			break;
		case 0x12:
			// A request for a vital product data page is refused with key 5, illegal request, and
			// code 0x24, invalid field in the command block.
			if (cdb[1] & 1) {
				status = 1, sense_key = 5, asc = 0x24;
				break;
			}
			din = inquiry();
			break;
		case 0x25:
			// Big-endian last block 63 and block size 0x200, or 512.
			din = {0, 0, 0, 63, 0, 0, 2, 0};
			break;
		case 0x03:
			// Fixed-format sense of 18 bytes: the key in byte 2, the additional length 10 (18 - 8)
			// in byte 7 and the additional code in byte 12.
			din = {0x70, 0, sense_key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc, 0, 0, 0, 0, 0};
			break;
		case 0x28: {
			// READ(10) holds the block address in bytes 2 to 5 and the block count in bytes 7 and
			// 8. A range past the disk leaves the data empty but the status good.
			uint32_t lba = be32(&cdb[2]), n = (uint32_t)cdb[7] << 8 | cdb[8];
			if ((lba + n) * 512 <= disk.size())
				din.assign(disk.begin() + lba * 512, disk.begin() + (lba + n) * 512);
			break;
		}
		// Nothing to do yet: the data arrives in a later transfer, and out() stores it then.
		case 0x2a:
			break;
		default:
			// Key 5 with code 0x20 is how SCSI reports an unknown operation code.
			status = 1, sense_key = 5, asc = 0x20;
			break;
		}
	}

	// Handles bulk data from the host, which is a command wrapper or the data of a write,
	// depending on the phase.
	Reply out(const uint8_t *p, uint32_t n)
	{
		if (phase == CBW) {
			// A command wrapper is exactly 31 bytes; another length is stalled and the phase stays
			// as it was.
			if (n != 31)
				return Reply::stall();
			// The tag in bytes 4 to 7 is kept because the status wrapper has to send it back.
			tag = p[4] | p[5] << 8 | p[6] << 16 | (uint32_t)p[7] << 24;
			len = p[8] | p[9] << 8 | p[10] << 16 | (uint32_t)p[11] << 24;
			// The command block starts at byte 15 and has room for 16 bytes, 15 + 16 = 31, so a
			// larger length byte is cut to 16 to stay inside the wrapper.
			cdb.assign(p + 15, p + 15 + (p[14] <= 16 ? p[14] : 16));
			tags.push_back(tag);
			luns.push_back(p[13]);
			cdbs.push_back(cdb);
			execute();
			// The residue starts at the full length, so a data phase that stalls is reported as
			// having moved nothing.
			residue = len;
			// Without data the status comes next; otherwise bit 0x80 of the flags byte means data
			// towards the host.
			phase = len == 0 ? CSW : (p[12] & 0x80) ? DIN : DOUT;
			if (len == 0)
				residue = 0;
			return Reply::ok();
		}
		if (phase == DOUT) {
			if (cdb[0] == 0x2a) {
				uint32_t lba = be32(&cdb[2]);
				// A write past the end of the disk is dropped but still acknowledged. The bound
				// keeps the copy inside the vector.
				if (lba * 512 + n <= disk.size())
					memcpy(&disk[lba * 512], p, n);
			}
			// One transfer is taken as the whole data phase, so what it did not bring becomes the
			// residue.
			residue = len - n;
			phase = CSW;
			return Reply::ok();
		}
		return Reply::stall();
	}

	// Handles bulk data to the host, which is a command's data or its status wrapper.
	Reply in(uint32_t n)
	{
		if (phase == DIN) {
			// The phase moves on before the faults are looked at, so the host can still read the
			// status after a stalled data transfer.
			phase = CSW;
			if (din_stalls > 0) {
				din_stalls--;
				return Reply::stall();
			}
			if (din_errors > 0) {
				din_errors--;
				return Reply{USBD_IOERROR, {}, false, {}};
			}
			Bytes b = din;
			// The reply is cut to the host's buffer, and then to din_short if that is smaller.
			b.resize(std::min<size_t>(b.size(), n));
			if (din_short && *din_short < b.size())
				b.resize(*din_short);
			// A read of 4096 bytes cut to 512 leaves a residue of 3584.
			residue = len - (uint32_t)b.size();
			Reply r = Reply::ok(b);
			// The data is left as it is; only the reported length differs, as with a controller
			// that miscounts.
			if (din_claim)
				r.actlen = *din_claim;
			return r;
		}
		if (phase == CSW) {
			// The phase stays at CSW, so the status can be asked for again once the pipe is
			// cleared; a count of 2 makes that second try fail too.
			if (csw_stalls > 0) {
				csw_stalls--;
				return Reply::stall();
			}
			// The wrapper is 13 bytes: signature, tag and residue of four bytes each, then the
			// status byte.
			Bytes b = le32(bad_sig ? 0x12345678 : csw_sig);
			Bytes t = le32(bad_tag ? tag + 5 : tag);
			Bytes r = le32(force_residue ? *force_residue : residue);
			b.insert(b.end(), t.begin(), t.end());
			b.insert(b.end(), r.begin(), r.end());
			// An explicit csw_status wins over phase_error, which is status 2, and that wins over
			// the command's own result.
			b.push_back(csw_status ? *csw_status : phase_error ? 2 : status);
			bad_sig = bad_tag = phase_error = false;
			csw_status.reset();
			phase = CBW;
			return Reply::ok(b);
		}
		return Reply::stall();
	}

	std::optional<Reply> control(const Req &r, const uint8_t *outp)
	{
		// Get Max LUN: the answer 0 is the highest LUN number, so the target has a single unit.
		if (r.type == 0xa1 && r.request == 0xfe) {
			maxlun_asks++;
			return Reply::ok({0});
		}
		// The Bulk-Only reset makes the target expect a command wrapper again and drops stalls
		// still to come, so the driver's recovery can succeed.
		if (r.type == 0x21 && r.request == 0xff) {
			resets++;
			phase = CBW;
			csw_stalls = din_stalls = 0;
			return Reply::ok();
		}
		if (r.type == 0x21 && r.request == 0x00) { // CBI command block
			cbi_commands++;
			// With CBI the command block is the data of a control request, so no wrapper, tag or
			// LUN is recorded.
			cdb.assign(outp, outp + r.length);
			cdbs.push_back(cdb);
			// The CBI reset is itself a 12-byte command that begins 1d 04. It is caught before the
			// stall counter and execute(), so it neither uses up a planned stall nor changes the
			// status.
			if (r.length == 12 && outp[0] == 0x1d && outp[1] == 0x04) {
				resets++;
				return Reply::ok();
			}
			if (adsc_stalls > 0) {
				adsc_stalls--;
				return Reply::stall();
			}
			execute();
			// There is no status wrapper in this protocol, so a command without data is over here
			// and the next one may follow.
			len = 0;
			phase = din.empty() ? CBW : DIN;
			return Reply::ok();
		}
		// No value means that the target has no answer of its own for this request.
		return std::nullopt;
	}
};

std::vector<int> led_codes;
// Stands in for the usb_led hook and keeps codes 0 and 1, which the tests expect at attach and at
// detach; other codes are ignored.
void record_led(int code)
{
	if (code == 0 || code == 1)
		led_codes.push_back(code);
}

// The controller's driver class has an empty method table. It gives the parent device a name and a
// driver, while the bus itself comes from the Controller object.
kobj_method_t hc_methods[] = {{nullptr, nullptr}};
struct kobj_class hc_driver = {"ohci", hc_methods, 0, nullptr, 0, nullptr};

// Runs CAM's completion handler until no finished request is waiting. The bound of 10000 rounds
// keeps a request that completes and requeues without end from hanging the tests.
void pump()
{
	for (int i = 0; i < 10000 && xpt_done_pending(); i++)
		camisr(nullptr);
}

bool done_flag;
// Records that a request completed, not which one, so a caller clears done_flag before it sends
// its request.
void mark_done(struct cam_periph *, union ccb *)
{
	done_flag = true;
}

// A copy of the fields the tests check, taken before the request block is freed.
struct Result {
	uint32_t status = 0;
	uint32_t resid = 0;
	uint8_t scsi_status = 0;
	uint8_t sense[32] = {};
	bool done = false;
};

// The defaults describe a stick with the SCSI command set (subclass 6) over Bulk-Only (protocol
// 0x50); tests change the ids to pick a row of the quirk table.
struct Dev {
	uint16_t vid = 0x1d6b, pid = 0x0104, rel = 0x0100;
	uint8_t subcls = 6, proto = 0x50;
	int speed = USB_SPEED_FULL;
};

// SetUp builds the bus tree with a fake controller and a four-port root hub. plug_msd() connects
// the scripted target and lets the driver attach, scsi() sends one command down through CAM, and
// TearDown takes the tree apart and checks for transfers left over.
class Umass : public ::testing::Test {
protected:
	std::shared_ptr<Device> root = make_hub(4);
	std::unique_ptr<Controller> hc;
	device_t hcdev = nullptr, usbdev = nullptr;
	devclass_t dc_ohci = nullptr, dc_usb = nullptr, dc_uhub = nullptr;
	int saved_cold = 0;
	const struct re_info_t *saved_re = nullptr;
	struct re_info_t rec = {};
	Msd msd;
	std::shared_ptr<Device> dev;

	void SetUp() override
	{
		busfix::enter();
		busdma_host_init();
		fake::physmem.active = true;
		xpt_module_init();
		saved_cold = cold;
		saved_re = this_re;
		// While cold is set the driver arms no rescan, so the commands that reach the target are
		// those the test sent and those the driver adds to them.
		cold = 1;
		// The hook goes into a copy of the record, or into a zeroed one if there is none, and
		// this_re is put back in TearDown.
		rec = this_re != nullptr ? *this_re : re_info_t{};
		rec.usb_led = record_led;
		this_re = &rec;
		led_codes.clear();
		dc_ohci = devclass_create("ohci");
		dc_usb = devclass_create("usb");
		dc_uhub = devclass_create("uhub");
		// Drivers are added to the class of their parent: uhub below usb serves the root hub, and
		// umass below uhub can take a device on a hub port.
		devclass_add_driver(dc_ohci, &usb_driver);
		devclass_add_driver(dc_usb, &uhub_driver);
		devclass_add_driver(dc_uhub, &uhub_driver);
		devclass_add_driver(dc_uhub, &umass_driver);
		usb_devclass = devclass_find("usb");
		uhub_devclass = devclass_find("uhub");
		umass_devclass = devclass_find("umass");
		uhub_explore_direction = 1;
		fake::console.clear();
		hc = std::make_unique<Controller>(root, USBREV_2_0);
		hcdev = device_add_child(root_bus, "ohci", -1);
		ASSERT_NE(hcdev, nullptr);
		device_set_driver(hcdev, &hc_driver);
		usbdev = device_add_child(hcdev, "usb", -1);
		// The instance variables have to be set before the probe, because the usb driver finds its
		// bus through them.
		device_set_ivars(usbdev, &hc->bus);
		hc->bus.bdev = usbdev;
		ASSERT_EQ(device_probe_and_attach(usbdev), 0);
	}
	void TearDown() override
	{
		// Finished requests are delivered while the driver's soft state still exists; the second
		// pump delivers whatever the detach completed.
		pump();
		if (usbdev != nullptr && device_is_attached(usbdev)) {
			EXPECT_EQ(device_detach(usbdev), 0);
		}
		pump();
		if (hcdev != nullptr)
			device_delete_child(root_bus, hcdev);
		// Checked after the tree is gone, so a transfer still counted here was never freed by its
		// driver.
		EXPECT_EQ(hc->live_xfers, 0) << "transfers left allocated";
		devclass_delete_driver(dc_uhub, &umass_driver);
		devclass_delete_driver(dc_uhub, &uhub_driver);
		devclass_delete_driver(dc_usb, &uhub_driver);
		devclass_delete_driver(dc_ohci, &usb_driver);
		uhub_explore_direction = 1;
		this_re = saved_re;
		cold = saved_cold;
		bootverbose = 0;
		fake::physmem.clear();
		busfix::drain();
		kfix::leave();
	}

	void explore()
	{
		// Discovery runs directly in the calling thread, so when this returns the attach or detach
		// after a plug or unplug has been done.
		hc->bus.needs_explore = 1;
		usb_discover(static_cast<struct usb_softc *>(device_get_softc(usbdev)));
	}

	// Plugs the scripted device into root port 1; its umass soft state
	// (null when no driver took it).
	struct umass_softc *plug_msd(const Dev &d = Dev())
	{
		// One mass-storage interface (class 8) with bulk-in endpoint 0x81 and bulk-out endpoint
		// 0x02, each with 64-byte packets.
		dev = make_device(d.vid, d.pid,
				  {{0, 0, 8, d.subcls, {{0x81, UE_BULK, 64, 0}, {0x02, UE_BULK, 64, 0}}}},
				  d.speed);
		// The interface descriptor follows the 9-byte configuration descriptor, and its byte 7 is
		// the protocol.
		dev->configs[0][9 + 7] = d.proto;
		// Bytes 12 and 13 of the device descriptor are the release number, low byte first.
		dev->ddesc[12] = lo(d.rel);
		dev->ddesc[13] = hi(d.rel);
		// The callbacks hold the address of the fixture's target, so assigning a fresh Msd() to
		// msd gives a plugged device new state without wiring it again.
		Msd *m = &msd;
		dev->control = [m](const Req &r, const uint8_t *p) { return m->control(r, p); };
		dev->data = [m](uint8_t ep, const uint8_t *p, uint32_t n) {
			return (ep & 0x80) ? m->in(n) : m->out(p, n);
		};
		plug(*root, 1, dev);
		explore();
		// Ports are numbered from 1 on the bus but stored from index 0.
		usbd_device_handle ud = hc->bus.root_hub->hub->ports[0].device;
		if (ud == nullptr || ud->subdevs == nullptr || ud->subdevs[0] == nullptr)
			return nullptr;
		device_t child = ud->subdevs[0];
		// The soft state has the umass type only if umass is the driver that attached, so the name
		// is checked before the cast.
		if (!device_is_attached(child) || strcmp(device_get_name(child), "umass") != 0)
			return nullptr;
		return static_cast<struct umass_softc *>(device_get_softc(child));
	}

	// Sends one command to target 0 the way a CAM peripheral would, runs it to its end and returns
	// the outcome. The fixed time-out of 5000 ms is what the time-out test counts on.
	Result scsi(struct umass_softc *sc, Bytes cdb, void *data, uint32_t len, uint32_t dir,
		    uint32_t lun = 0)
	{
		Result res;
		struct xpt_path *path;
		EXPECT_EQ(xpt_create_path(&path, nullptr, cam_sim_path(sc->umass_sim), 0, lun),
			  (uint32_t)CAM_REQ_CMP);
		union ccb *ccb = xpt_alloc_ccb();
		xpt_setup_ccb(&ccb->ccb_h, path, CAM_PRIORITY_NORMAL);
		ccb->ccb_h.func_code = XPT_SCSI_CMD;
		ccb->ccb_h.flags = dir;
		ccb->ccb_h.timeout = 5000;
		ccb->ccb_h.cbfcnp = mark_done;
		ccb->csio.cdb_len = (uint8_t)cdb.size();
		// The command has to fit cdb_bytes; the tests pass 6 or 10 bytes.
		memcpy(ccb->csio.cdb_io.cdb_bytes, cdb.data(), cdb.size());
		ccb->csio.data_ptr = static_cast<uint8_t *>(data);
		ccb->csio.dxfer_len = len;
		ccb->csio.sense_len = SSD_FULL_SIZE;
		// Cleared before the request goes out, because it may complete inside xpt_action.
		done_flag = false;
		xpt_action(ccb);
		pump();
		res.done = done_flag;
		// The status word also carries flag bits, so it is masked before it is compared.
		res.status = ccb->ccb_h.status & CAM_STATUS_MASK;
		res.resid = ccb->csio.resid;
		res.scsi_status = ccb->csio.scsi_status;
		memcpy(res.sense, ccb->csio.sense_data.bytes, 32);
		xpt_free_ccb(ccb);
		xpt_free_path(path);
		return res;
	}

	// A len of 0 stands for n blocks of 512 bytes, so 8 blocks ask for 4096.
	Result read10(struct umass_softc *sc, uint32_t lba, uint16_t n, void *buf,
		      uint32_t len = 0)
	{
		Bytes cdb = {0x28, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8),
			     (uint8_t)lba, 0, (uint8_t)(n >> 8), (uint8_t)n, 0};
		return scsi(sc, cdb, buf, len ? len : n * 512u, CAM_DIR_IN);
	}

	bool said(const std::string &s) const
	{
		return fake::console.find(s) != std::string::npos;
	}

	// Counts requests in the current device's log. For CLEAR_FEATURE the index is the endpoint
	// address, and -1 accepts any index.
	int count_req(uint8_t type, uint8_t req, int index = -1) const
	{
		int n = 0;
		for (const Req &r : dev->log)
			if (r.type == type && r.request == req && (index < 0 || r.index == index))
				n++;
		return n;
	}
};

// ---- matching ----

TEST(UmassTable, MatchesTheTranscription)
{
	int n = 0;
	while (umass_devdescrs[n].vid != VID_EOT)
		n++;
	// This has to stop the test on a mismatch, because the loop below uses n as the bound for both
	// tables.
	ASSERT_EQ(n, umass_ref_table_len);
	for (int i = 0; i < n; i++) {
		const umass_devdescr_t &k = umass_devdescrs[i];
		const umass_ref_row &r = umass_ref_table[i];
		EXPECT_EQ(k.vid, r.vid) << i;
		EXPECT_EQ(k.pid, r.pid) << i;
		EXPECT_EQ(k.rid, r.rid) << i;
		EXPECT_EQ(k.proto, r.proto) << i;
		EXPECT_EQ(k.quirks, r.quirks) << i;
	}
	// The end row is marked in all three id fields, not just in the vendor that the count above
	// stops at.
	EXPECT_EQ(umass_devdescrs[n].pid, PID_EOT);
	EXPECT_EQ(umass_devdescrs[n].rid, RID_EOT);
}

TEST(UmassTable, MatchingAnswersAsTheTranscription)
{
	for (int i = 0; i < umass_ref_probes_len; i++) {
		const umass_ref_probe &p = umass_ref_probes[i];
		// The matcher is called on hand-made descriptors without a bus; only the ids, the release
		// and the interface's class triple are filled in for it.
		struct usbd_device udev = {};
		USETW(udev.ddesc.idVendor, p.vendor);
		USETW(udev.ddesc.idProduct, p.product);
		USETW(udev.ddesc.bcdDevice, p.release);
		usb_interface_descriptor_t id = {};
		id.bLength = 9;
		id.bDescriptorType = UDESC_INTERFACE;
		id.bInterfaceClass = p.cls;
		id.bInterfaceSubClass = p.subcls;
		id.bInterfaceProtocol = p.iproto;
		struct usbd_interface iface = {};
		iface.device = &udev;
		iface.idesc = &id;
		struct umass_softc sc = {};
		int r = umass_match_proto(&sc, &iface, &udev);
		SCOPED_TRACE(testing::Message() << std::hex << p.vendor << ":" << p.product << " rel "
						<< p.release << " class " << (int)p.cls << "/"
						<< (int)p.subcls << "/" << (int)p.iproto);
		// For a device that does not match, the return value is the whole answer, so proto and
		// quirks are not compared.
		if (!p.matches) {
			EXPECT_EQ(r, ENXIO);
			continue;
		}
		EXPECT_EQ(r, p.priority);
		EXPECT_EQ(sc.proto, p.proto);
		EXPECT_EQ(sc.quirks, p.quirks);
	}
}

// ---- attach, the first commands, detach ----

TEST_F(Umass, AttachesAsksMaxLunAndRegistersTheSim)
{
	struct umass_softc *sc = plug_msd();
	ASSERT_NE(sc, nullptr);
	EXPECT_EQ(sc->proto, UMASS_PROTO_SCSI | UMASS_PROTO_BBB);
	EXPECT_EQ(sc->bulkin, 0x81);
	EXPECT_EQ(sc->bulkout, 0x02);
	EXPECT_EQ(msd.maxlun_asks, 1);
	EXPECT_EQ(sc->maxlun, 0);
	ASSERT_NE(sc->umass_sim, nullptr);
	EXPECT_STREQ(cam_sim_name(sc->umass_sim), "umass-sim");
	EXPECT_EQ(sc->transfer_state.state, TSTATE_IDLE);
	EXPECT_EQ(led_codes, (std::vector<int>{0}));
	// Cold: no scan armed.
	EXPECT_FALSE(callout_pending(&sc->cam_scsi_rescan_ch));

	// The first command carries tag 1, as the transcription packs it.
	uint8_t inq[36];
	Result r = scsi(sc, {0x12, 0, 0, 0, 36, 0}, inq, sizeof(inq), CAM_DIR_IN);
	EXPECT_TRUE(r.done);
	EXPECT_EQ(r.status, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(memcmp(inq + 8, "KESTOVA USB FLASH DISK  1.00", 28), 0);
	// A single tag shows that attaching sent no SCSI command of its own.
	ASSERT_EQ(msd.tags.size(), 1u);
	EXPECT_EQ(msd.tags[0], 1u);
	// The whole wrapper is compared, tag included, so the order of commands matters: row 0 is this
	// inquiry with tag 1 and row 1 the read below with tag 2.
	EXPECT_EQ(memcmp(&sc->cbw, umass_ref_cbws[0].bytes, 31), 0);
	uint8_t buf[4096];
	memcpy(&msd.disk[3 * 512], "block three", 11);
	r = read10(sc, 3, 8, buf);
	EXPECT_EQ(r.status, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(memcmp(buf, "block three", 11), 0);
	EXPECT_EQ(memcmp(&sc->cbw, umass_ref_cbws[1].bytes, 31), 0);

	// Detached: hook code 1, the SIM gone.
	usbd_device_handle ud = hc->bus.root_hub->hub->ports[0].device;
	EXPECT_EQ(device_detach(ud->subdevs[0]), 0);
	EXPECT_EQ(led_codes, (std::vector<int>{0, 1}));
}

TEST_F(Umass, WritesReachTheDevice)
{
	struct umass_softc *sc = plug_msd();
	ASSERT_NE(sc, nullptr);
	// Tag 1 first: an inquiry, then the write carries tag 2.
	uint8_t inq[36];
	scsi(sc, {0x12, 0, 0, 0, 36, 0}, inq, sizeof(inq), CAM_DIR_IN);
	uint8_t buf[1024];
	for (int i = 0; i < 1024; i++)
		buf[i] = (uint8_t)(i * 3 + 1);
	Result r = scsi(sc, {0x2a, 0, 0, 0, 0, 9, 0, 0, 2, 0}, buf, sizeof(buf), CAM_DIR_OUT);
	EXPECT_EQ(r.status, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(r.resid, 0u);
	EXPECT_EQ(memcmp(&msd.disk[9 * 512], buf, sizeof(buf)), 0);
	// This row too expects tag 2, which is why the inquiry had to come first.
	EXPECT_EQ(memcmp(&sc->cbw, umass_ref_cbws[2].bytes, 31), 0);
}

TEST_F(Umass, CamScanFindsTheDevice)
{
	struct umass_softc *sc = plug_msd();
	ASSERT_NE(sc, nullptr);
	struct xpt_path *p;
	// Both wildcards make this a path to the whole bus, which a bus scan needs.
	ASSERT_EQ(xpt_create_path(&p, xpt_periph, cam_sim_path(sc->umass_sim), CAM_TARGET_WILDCARD,
				  CAM_LUN_WILDCARD),
		  (uint32_t)CAM_REQ_CMP);
	union ccb *ccb = xpt_alloc_ccb();
	xpt_setup_ccb(&ccb->ccb_h, p, CAM_PRIORITY_NORMAL);
	ccb->ccb_h.func_code = XPT_WHOLE_BUS_SCAN;
	ccb->ccb_h.cbfcnp = mark_done;
	done_flag = false;
	xpt_action(ccb);
	pump();
	EXPECT_TRUE(done_flag);
	xpt_free_ccb(ccb);
	xpt_free_path(p);
	// The probe's INQUIRY reached the device, and the device is in CAM's
	// table with the scripted strings.
	bool inquired = false;
	// An inquiry for a product data page does not count; the probe has to ask for the standard
	// data.
	for (const Bytes &c : msd.cdbs)
		inquired |= c[0] == 0x12 && !(c[1] & 1);
	EXPECT_TRUE(inquired);
	struct xpt_path *dp;
	ASSERT_EQ(xpt_create_path(&dp, nullptr, cam_sim_path(sc->umass_sim), 0, 0),
		  (uint32_t)CAM_REQ_CMP);
	union ccb cgd = {};
	xpt_setup_ccb(&cgd.ccb_h, dp, CAM_PRIORITY_NORMAL);
	cgd.ccb_h.func_code = XPT_GET_DEVICE;
	// This query is answered before xpt_action returns, so the block can live on the stack and
	// needs no pump.
	xpt_action(&cgd);
	EXPECT_EQ(cgd.ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(memcmp(cgd.cgd.inq_data + 8, "KESTOVA USB FLASH DISK  1.00", 28), 0);
	xpt_free_path(dp);
}

TEST_F(Umass, PathInquiryDescribesTheAdapter)
{
	for (int speed : {USB_SPEED_FULL, USB_SPEED_HIGH}) {
		Dev d;
		d.speed = speed;
		struct umass_softc *sc = plug_msd(d);
		ASSERT_NE(sc, nullptr);
		struct xpt_path *p;
		ASSERT_EQ(xpt_create_path(&p, nullptr, cam_sim_path(sc->umass_sim),
					  CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD),
			  (uint32_t)CAM_REQ_CMP);
		union ccb ccb = {};
		xpt_setup_ccb(&ccb.ccb_h, p, CAM_PRIORITY_NORMAL);
		ccb.ccb_h.func_code = XPT_PATH_INFO;
		xpt_action(&ccb);
		EXPECT_EQ(ccb.ccb_h.status, (uint32_t)CAM_REQ_CMP);
		EXPECT_EQ(ccb.cpi.version_num, 1);
		EXPECT_EQ(ccb.cpi.hba_misc, PIM_NO_6_BYTE);
		// The stick is target 0 and the adapter itself takes id 1, so the highest target number is
		// 1.
		EXPECT_EQ(ccb.cpi.max_target, 1u);
		EXPECT_EQ(ccb.cpi.max_lun, 0u);
		EXPECT_EQ(ccb.cpi.initiator_id, 1u);
		EXPECT_STREQ(ccb.cpi.sim_vid, "Kestova");
		EXPECT_STREQ(ccb.cpi.hba_vid, "USB SCSI");
		EXPECT_STREQ(ccb.cpi.dev_name, "umass-sim");
		// The base speed follows the speed at which the stick was plugged in.
		EXPECT_EQ(ccb.cpi.base_transfer_speed, speed == USB_SPEED_HIGH ? 40000u : 1000u);
		xpt_free_path(p);
		// The port has to be free, and the old unit detached, before the next round plugs in
		// another stick.
		unplug(*root, 1);
		explore();
		pump();
	}
}

// ---- Bulk-Only edge cases ----

struct Edge {
	const char *name;
	// Sets the fault just before the read under test, so the attach and the first inquiry run
	// undisturbed.
	void (*arm)(Msd &);
	uint32_t status;   // CAM status
	int resets;        // Bulk-Only resets seen
	int clears_in;     // CLEAR_FEATURE(HALT) to bulk-in
	const char *said;  // console text, or null
};

TEST_F(Umass, BulkOnlyEdgeCases)
{
	// A reset also clears the halt on bulk-in, so the rows that reset count at least one clear.
	// For a status that stalls twice the clear after the first stall is added, which makes two.
	const Edge cases[] = {
	    {"status stalls once", [](Msd &m) { m.csw_stalls = 1; }, CAM_REQ_CMP, 0, 1, nullptr},
	    // Cleared and read again; stalled again: reset, wire failure.
	    {"status stalls twice", [](Msd &m) { m.csw_stalls = 2; }, CAM_REQ_CMP_ERR, 1, 2,
	     nullptr},
	    {"bad signature", [](Msd &m) { m.bad_sig = true; }, CAM_REQ_CMP_ERR, 1, 1,
	     "Invalid CSW: sig 0x12345678 should be 0x53425355"},
	    {"bad tag", [](Msd &m) { m.bad_tag = true; }, CAM_REQ_CMP_ERR, 1, 1,
	     "Invalid CSW: tag 7 should be 2"},
	    {"phase error", [](Msd &m) { m.phase_error = true; }, CAM_REQ_CMP_ERR, 1, 1,
	     "Phase Error, residue = 0"},
	    // A data stall: the data pipe cleared, the status read.
	    {"data stalls", [](Msd &m) { m.din_stalls = 1; }, CAM_REQ_CMP, 0, 1, nullptr},
	    // The controller claims twice the length: reset, not a stop.
	    {"too long", [](Msd &m) { m.din_claim = 8192; }, CAM_REQ_CMP_ERR, 1, 1,
	     "transferred 8192b instead of 4096b"},
	};
	for (const Edge &c : cases) {
		SCOPED_TRACE(c.name);
		msd = Msd();
		struct umass_softc *sc = plug_msd();
		ASSERT_NE(sc, nullptr);
		uint8_t inq[36];
		// This uses up tag 1, so the faulted read has tag 2; the bad wrapper answers with 2 + 5 =
		// 7, the numbers in the expected message.
		scsi(sc, {0x12, 0, 0, 0, 36, 0}, inq, sizeof(inq), CAM_DIR_IN); // tag 1
		fake::console.clear();
		// The count is taken before the fault, so clears made earlier are left out of the
		// difference.
		int clears0 = count_req(UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, 0x81);
		c.arm(msd);
		uint8_t buf[4096];
		Result r = read10(sc, 0, 8, buf);
		EXPECT_TRUE(r.done);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(msd.resets, c.resets);
		EXPECT_EQ(count_req(UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, 0x81) - clears0, c.clears_in);
		if (c.said != nullptr) {
			EXPECT_TRUE(said(c.said)) << fake::console;
		}
		EXPECT_EQ(sc->transfer_state.state, TSTATE_IDLE);
		// The device answers the next command normally.
		msd.din_claim.reset();
		// The recovery has to bring driver and target back to the same phase and tag; if either
		// were out of step this read would fail.
		Result again = read10(sc, 1, 1, buf);
		EXPECT_EQ(again.status, (uint32_t)CAM_REQ_CMP);
		unplug(*root, 1);
		explore();
		pump();
	}
}

TEST_F(Umass, ResidueRules)
{
	struct Case {
		const char *name;
		std::optional<uint32_t> din_short, force_residue;
		uint32_t want;
	} cases[] = {
	    // The wrapper says 0 while 512 of 4096 moved: the difference.
	    {"zero residue, short data", 512, 0, 3584},
	    // The wrapper's own residue wins when it is not 0.
	    {"device residue", 512, 1000, 1000},
	    // Above the length: clamped to it.
	    {"residue above length", std::nullopt, 0x10000000, 4096},
	    {"all moved", std::nullopt, std::nullopt, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		msd = Msd();
		struct umass_softc *sc = plug_msd();
		ASSERT_NE(sc, nullptr);
		msd.din_short = c.din_short;
		msd.force_residue = c.force_residue;
		uint8_t buf[4096];
		Result r = read10(sc, 0, 8, buf);
		// A residue alone is not an error: each row completes normally and the shortfall is
		// reported in resid.
		EXPECT_EQ(r.status, (uint32_t)CAM_REQ_CMP);
		EXPECT_EQ(r.resid, c.want);
		unplug(*root, 1);
		explore();
		pump();
	}
}

TEST_F(Umass, SynchronizeCacheIsAnsweredWithoutTraffic)
{
	struct umass_softc *sc = plug_msd();
	ASSERT_NE(sc, nullptr);
	// The commands are SYNCHRONIZE CACHE (0x35) and PREVENT ALLOW MEDIUM REMOVAL (0x1e); the
	// driver reports both as done by itself.
	for (Bytes cdb : {Bytes{0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{0x1e, 0, 0, 0, 1, 0}}) {
		int starts = hc->starts;
		Result r = scsi(sc, cdb, nullptr, 0, CAM_DIR_NONE);
		EXPECT_EQ(r.status, (uint32_t)CAM_REQ_CMP);
		// starts counts transfers handed to the controller, so an equal value proves that nothing
		// went over the wire.
		EXPECT_EQ(hc->starts, starts);
	}
	EXPECT_TRUE(msd.tags.empty());
}

TEST_F(Umass, FailedCommandFetchesSense)
{
	struct umass_softc *sc = plug_msd();
	ASSERT_NE(sc, nullptr);
	// One failure is enough, since the REQUEST SENSE that the driver sends next has to succeed.
	// Key 2 with code 0x3a means not ready, no medium present.
	msd.fail_next = 1;
	msd.sense_key = 2;
	msd.asc = 0x3a;
	Result r = scsi(sc, {0, 0, 0, 0, 0, 0}, nullptr, 0, CAM_DIR_NONE);
	EXPECT_EQ(r.status, (uint32_t)CAM_SCSI_STATUS_ERROR);
	// SCSI status 2 is CHECK CONDITION, the status that tells CAM the sense data is valid.
	EXPECT_EQ(r.scsi_status, 2);
	EXPECT_EQ(r.sense[2] & 0x0f, 2);
	EXPECT_EQ(r.sense[12], 0x3a);
	ASSERT_EQ(msd.cdbs.size(), 2u);
	EXPECT_EQ(msd.cdbs[1][0], 0x03);
	EXPECT_EQ(msd.cdbs[1][4], SSD_FULL_SIZE);
	// No sense: the command counts as done.
	msd.fail_next = 1;
	msd.sense_key = 0;
	msd.asc = 0;
	r = scsi(sc, {0, 0, 0, 0, 0, 0}, nullptr, 0, CAM_DIR_NONE);
	// The target did report a failure, but sense key 0 says there is nothing wrong, so the driver
	// turns it into success.
	EXPECT_EQ(r.status, (uint32_t)CAM_REQ_CMP);
}

// Motorola 22b8:4810 (quirks 0x0908): no Get Max LUN, INQUIRY cut to 36,
// VPD refused locally, TEST UNIT READY passed on unchanged.
TEST_F(Umass, QuirkDeviceShortInquiryNoEvpdNoMaxLun)
{
	Dev d;
	d.vid = 0x22b8;
	d.pid = 0x4810;
	struct umass_softc *sc = plug_msd(d);
	ASSERT_NE(sc, nullptr);
	EXPECT_EQ(sc->quirks, 0x0908);
	EXPECT_EQ(msd.maxlun_asks, 0);
	uint8_t inq[96] = {};
	Result r = scsi(sc, {0x12, 0, 0, 0, 96, 0}, inq, sizeof(inq), CAM_DIR_IN);
	EXPECT_EQ(r.status, (uint32_t)CAM_REQ_CMP);
	ASSERT_EQ(msd.cdbs.size(), 1u);
	EXPECT_EQ(msd.cdbs[0][4], 36);
	// The length in the wrapper has to shrink along with byte 4 of the command; if it stayed at 96
	// the two would disagree about the data phase.
	EXPECT_EQ(msd.len, 36u);
	int starts = hc->starts;
	// The driver makes up the sense itself: format 0x70, key 5 for an illegal request, 10
	// additional bytes and code 0x24 for an invalid field. The unchanged transfer count shows that
	// the device was not asked.
	r = scsi(sc, {0x12, 1, 0x80, 0, 96, 0}, inq, sizeof(inq), CAM_DIR_IN);
	EXPECT_EQ(r.status, (uint32_t)CAM_SCSI_STATUS_ERROR);
	EXPECT_EQ(r.scsi_status, 2);
	EXPECT_EQ(r.sense[0], 0x70);
	EXPECT_EQ(r.sense[2], 5);
	EXPECT_EQ(r.sense[7], 10);
	EXPECT_EQ(r.sense[12], 0x24);
	EXPECT_EQ(hc->starts, starts);
	r = scsi(sc, {0, 0, 0, 0, 0, 0}, nullptr, 0, CAM_DIR_NONE);
	EXPECT_EQ(r.status, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(msd.cdbs.back(), (Bytes{0, 0, 0, 0, 0, 0}));
}

// Genesys 05e3:0760 (quirk 0x0200): a "USBU" or "USBC" status signature
// counts as "USBS".
TEST_F(Umass, WrongSignatureQuirkAcceptsOtherSignatures)
{
	// In byte order these read 55 53 42 55 and 55 53 42 43, that is "USBU" and "USBC"; the second
	// is the command wrapper's own signature.
	for (uint32_t sig : {0x55425355u, 0x43425355u}) {
		msd = Msd();
		Dev d;
		d.vid = 0x05e3;
		d.pid = 0x0760;
		struct umass_softc *sc = plug_msd(d);
		ASSERT_NE(sc, nullptr);
		msd.csw_sig = sig;
		uint8_t buf[512];
		Result r = read10(sc, 0, 1, buf);
		EXPECT_EQ(r.status, (uint32_t)CAM_REQ_CMP);
		EXPECT_EQ(msd.resets, 0);
		unplug(*root, 1);
		explore();
		pump();
	}
	// Without the quirk the same wrapper is refused.
	msd = Msd();
	struct umass_softc *sc = plug_msd();
	ASSERT_NE(sc, nullptr);
	msd.csw_sig = 0x55425355u;
	uint8_t buf[512];
	EXPECT_EQ(read10(sc, 0, 1, buf).status, (uint32_t)CAM_REQ_CMP_ERR);
	EXPECT_EQ(msd.resets, 1);
}

TEST_F(Umass, ResetDeviceRunsTheResetSequence)
{
	struct umass_softc *sc = plug_msd();
	ASSERT_NE(sc, nullptr);
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, cam_sim_path(sc->umass_sim), 0, 0),
		  (uint32_t)CAM_REQ_CMP);
	union ccb *ccb = xpt_alloc_ccb();
	xpt_setup_ccb(&ccb->ccb_h, p, CAM_PRIORITY_NORMAL);
	// The explicit reset takes the same three steps as error recovery: the class reset, then a
	// halt clear on bulk-in and on bulk-out, one of each.
	ccb->ccb_h.func_code = XPT_RESET_DEV;
	ccb->ccb_h.cbfcnp = mark_done;
	done_flag = false;
	xpt_action(ccb);
	pump();
	EXPECT_TRUE(done_flag);
	EXPECT_EQ(ccb->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(msd.resets, 1);
	EXPECT_EQ(count_req(UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, 0x81), 1);
	EXPECT_EQ(count_req(UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, 0x02), 1);
	xpt_free_ccb(ccb);
	xpt_free_path(p);
}

TEST_F(Umass, EntryWithoutWireProtocolIsRefused)
{
	Dev d;
	d.vid = 0x0789;
	d.pid = 0x0033;
	// The ids match a table row, but the row names no wire protocol, so attach gives up before it
	// sends a request to the target.
	EXPECT_EQ(plug_msd(d), nullptr);
	EXPECT_TRUE(said("no wire protocol")) << fake::console;
	EXPECT_EQ(msd.maxlun_asks, 0);
	// The hook was already called with 0 when attach gave up, and the cleanup answers with 1, so
	// the calls stay paired.
	EXPECT_EQ(led_codes, (std::vector<int>{0, 1}));
}

TEST_F(Umass, CbiCommandsEndWithSense)
{
	// Class fallback: UFI over CBI with interrupt, driven as plain CBI.
	Dev d;
	d.subcls = 4;
	d.proto = 0;
	struct umass_softc *sc = plug_msd(d);
	ASSERT_NE(sc, nullptr);
	EXPECT_EQ(sc->proto, UMASS_PROTO_UFI | UMASS_PROTO_CBI);
	EXPECT_EQ(msd.maxlun_asks, 0);
	// INQUIRY over the control pipe, 12 bytes; data in; status unknown,
	// so sense is fetched (no sense: done).
	uint8_t inq[36];
	Result r = scsi(sc, {0x12, 0, 0, 0, 36, 0}, inq, sizeof(inq), CAM_DIR_IN);
	EXPECT_EQ(r.status, (uint32_t)CAM_REQ_CMP);
	ASSERT_GE(msd.cdbs.size(), 2u);
	// UFI commands are always 12 bytes, so the 6-byte inquiry is padded.
	EXPECT_EQ(msd.cdbs[0].size(), 12u);
	EXPECT_EQ(msd.cdbs[1][0], 0x03);
	EXPECT_EQ(memcmp(inq + 8, "KESTOVA ", 8), 0);
	// Unsupported by UFI: refused locally.
	int n = msd.cbi_commands;
	r = scsi(sc, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, CAM_DIR_NONE);
	EXPECT_EQ(r.status, (uint32_t)CAM_REQ_INVALID);
	EXPECT_EQ(msd.cbi_commands, n);
	EXPECT_TRUE(said("Unsupported UFI command 0x35"));
}

// CBI failures: a stalled command block and a stalled data phase end the
// command as failed and the sense tells why; a wire error resets the
// device with the 12-byte reset command.
// Every transfer runs with the command's time-out plus five seconds; the
// wrapper carries the LUN; a stall clear resets the pipe's toggle first; a
// status byte above 2 resets the device; failing reset steps are named.
TEST_F(Umass, BulkOnlyTimeoutsLunsTogglesAndResetMessages)
{
	struct umass_softc *sc = plug_msd();
	ASSERT_NE(sc, nullptr);
	uint8_t buf[4096];
	// The last argument addresses LUN 1, which has to show up in byte 13 of the wrapper; the
	// scripted target answers for any LUN.
	Result r = scsi(sc, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, CAM_DIR_NONE, 1);
	EXPECT_EQ(r.status, (uint32_t)CAM_REQ_CMP);
	ASSERT_FALSE(msd.luns.empty());
	EXPECT_EQ(msd.luns.back(), 1);
	// The request's 5000 ms plus 5000 ms of margin; the command and status transfers have to use
	// the same value.
	EXPECT_EQ(sc->timeout, 10000);
	EXPECT_EQ(sc->transfer_xfer[XFER_BBB_CBW]->timeout, 10000u);
	EXPECT_EQ(sc->transfer_xfer[XFER_BBB_CSW1]->timeout, 10000u);

	// Clearing a halt restarts the device's data toggle at DATA0. If the host kept its old toggle
	// of 1, the next packet would be taken for a repeat, so the saved toggle has to return to 0.
	sc->bulkin_pipe->endpoint->savedtoggle = 1;
	msd.din_stalls = 1;
	EXPECT_EQ(read10(sc, 0, 8, buf).status, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(sc->bulkin_pipe->endpoint->savedtoggle, 0);

	fake::console.clear();
	// The values 0 to 2 are defined for the status byte; 3 is the first that makes a wrapper
	// invalid.
	msd.csw_status = 3;
	EXPECT_EQ(read10(sc, 0, 1, buf).status, (uint32_t)CAM_REQ_CMP_ERR);
	EXPECT_TRUE(said("umass0: Invalid CSW: status 3 > 2\n")) << fake::console;
	EXPECT_EQ(msd.resets, 1);

	// A reset whose three steps all fail: each named, the command still ends.
	Msd *m = &msd;
	// Stalls the class reset and both halt clears and hands other requests to the target, so bulk
	// traffic still works while recovery cannot.
	dev->control = [m](const Req &q, const uint8_t *p) -> std::optional<Reply> {
		if ((q.type == 0x21 && q.request == 0xff) ||
		    (q.type == UT_WRITE_ENDPOINT && q.request == UR_CLEAR_FEATURE))
			return Reply::stall();
		return m->control(q, p);
	};
	fake::console.clear();
	// The bad signature is just the trigger that sends the driver into the reset sequence.
	msd.bad_sig = true;
	r = read10(sc, 0, 1, buf);
	EXPECT_TRUE(r.done);
	EXPECT_EQ(r.status, (uint32_t)CAM_REQ_CMP_ERR);
	for (const char *line : {"umass0: BBB reset failed, STALLED\n",
				 "umass0: BBB bulk-in clear stall failed, STALLED\n",
				 "umass0: BBB bulk-out clear stall failed, STALLED\n"})
		EXPECT_TRUE(said(line)) << line << fake::console;
	// Failed steps must not stop the sequence halfway: the state has to be idle again or no
	// further command could start.
	EXPECT_EQ(sc->transfer_state.state, TSTATE_IDLE);
}

// CBI: a command without data ends with status unknown, so sense is
// fetched; a short read reports what was left; a data stall reports the
// whole length; failing reset steps are named.
TEST_F(Umass, CbiResiduesSenseAndResetMessages)
{
	Dev d;
	d.subcls = 4;
	d.proto = 1;
	struct umass_softc *sc = plug_msd(d);
	ASSERT_NE(sc, nullptr);
	uint8_t buf[4096];
	// This block hides the fixture's read10() helper inside the test, because the command has to
	// go through scsi() with its length spelled out: 8 blocks, 4096 bytes.
	const Bytes read10 = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
	int before = msd.cbi_commands;
	Result r = scsi(sc, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, CAM_DIR_NONE);
	EXPECT_EQ(r.status, (uint32_t)CAM_REQ_CMP);
	// Two command blocks: the one sent and the REQUEST SENSE the driver adds.
	EXPECT_EQ(msd.cbi_commands - before, 2);
	EXPECT_EQ(msd.cdbs.back()[0], 0x03) << "REQUEST SENSE after it";

	// The limit is also in force for the sense fetch that follows, but its 18 bytes are below 512
	// and pass uncut.
	msd.din_short = 512;
	r = scsi(sc, read10, buf, sizeof(buf), CAM_DIR_IN);
	EXPECT_EQ(r.status, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(r.resid, 3584u);
	msd.din_short.reset();

	msd.din_stalls = 1;
	// CBI has no status phase to report the failure, so the sense key (3, medium error) decides
	// how the command ends.
	msd.sense_key = 3;
	r = scsi(sc, read10, buf, sizeof(buf), CAM_DIR_IN);
	EXPECT_EQ(r.status, (uint32_t)CAM_SCSI_STATUS_ERROR);
	EXPECT_EQ(r.resid, 4096u);
	msd.sense_key = 0;

	// The data stall cannot be cleared, nor can the reset run.
	Msd *m = &msd;
	bool refuse_reset = false;
	// Refuses halt clears from now on, and the 12-byte reset command once refuse_reset is set. The
	// length is tested before the first data byte is read.
	dev->control = [m, &refuse_reset](const Req &q, const uint8_t *p) -> std::optional<Reply> {
		if (q.type == UT_WRITE_ENDPOINT && q.request == UR_CLEAR_FEATURE)
			return Reply::stall();
		if (refuse_reset && q.type == 0x21 && q.request == 0x00 && q.length == 12 &&
		    p[0] == 0x1d)
			return Reply::stall();
		return m->control(q, p);
	};
	fake::console.clear();
	refuse_reset = true;
	msd.din_stalls = 1;
	r = scsi(sc, read10, buf, sizeof(buf), CAM_DIR_IN);
	EXPECT_TRUE(r.done);
	EXPECT_EQ(r.status, (uint32_t)CAM_REQ_CMP_ERR);
	// The data pipe's clear, then each step of the reset.
	std::vector<std::string> lines = {"umass0: CBI bulk-in/out stall clear failed, STALLED\n",
					  "umass0: CBI reset failed, STALLED\n",
					  "umass0: CBI bulk-in stall clear failed, STALLED\n",
					  "umass0: CBI bulk-out stall clear failed, STALLED\n"};
	// Each search starts where the last match ended, so the four messages must appear in this
	// order and not merely be present.
	size_t at = 0;
	for (const std::string &line : lines) {
		at = fake::console.find(line, at);
		ASSERT_NE(at, std::string::npos) << line << fake::console;
		at += line.size();
	}
	EXPECT_EQ(sc->transfer_state.state, TSTATE_IDLE);
	// The callback above refers to the local refuse_reset, so it is replaced before the test
	// returns and TearDown detaches the device.
	dev->control = [m](const Req &q, const uint8_t *p) { return m->control(q, p); };
}

// Attach quirks: the vendor initialisation request, alternate setting 1,
// and a Get Max LUN failure that stays off the console.
TEST_F(Umass, AttachQuirksAndTheQuietMaxLunFailure)
{
	Dev shuttle;
	shuttle.vid = 0x066f;
	shuttle.pid = 0x8008;
	struct umass_softc *sc = plug_msd(shuttle);
	ASSERT_NE(sc, nullptr);
	// Request type 0xc0 is a vendor request that reads from the device; the quirk sends it exactly
	// once.
	EXPECT_EQ(count_req(0xc0, 1), 1);
	for (const Req &q : dev->log)
		if (q.type == 0xc0 && q.request == 1) {
			EXPECT_EQ(q.length, 2);
			EXPECT_EQ(q.index, sc->ifaceno);
		}
	unplug(*root, 1);
	explore();
	pump();

	// Alternate setting 1 (quirk 0x0020, a CBI ATAPI device): selected at
	// attach, its endpoints used.
	dev = make_device(0x05ab, 0x081a,
			  {{0, 0, 8, 2, {{0x81, UE_BULK, 64, 0}, {0x02, UE_BULK, 64, 0}}},
			   {0, 1, 8, 2, {{0x83, UE_BULK, 64, 0}, {0x04, UE_BULK, 64, 0}}}});
	// Byte 16 lies in the first interface descriptor, so the protocol is set for alternate setting
	// 0. The two settings have different endpoints, which lets the checks below tell which one is
	// in use.
	dev->configs[0][9 + 7] = 1;
	Msd *m = &msd;
	dev->control = [m](const Req &r, const uint8_t *p) { return m->control(r, p); };
	dev->data = [m](uint8_t ep, const uint8_t *p, uint32_t n) {
		return (ep & 0x80) ? m->in(n) : m->out(p, n);
	};
	plug(*root, 1, dev);
	explore();
	usbd_device_handle ud = hc->bus.root_hub->hub->ports[0].device;
	ASSERT_NE(ud, nullptr);
	ASSERT_NE(ud->subdevs, nullptr);
	ASSERT_TRUE(device_is_attached(ud->subdevs[0]));
	sc = static_cast<struct umass_softc *>(device_get_softc(ud->subdevs[0]));
	EXPECT_EQ(count_req(UT_WRITE_INTERFACE, UR_SET_INTERFACE), 1);
	EXPECT_EQ(sc->bulkin, 0x83);
	EXPECT_EQ(sc->bulkout, 0x04);
	unplug(*root, 1);
	explore();
	pump();

	// Get Max LUN refused: LUN 0, and nothing on the console.
	fake::console.clear();
	dev.reset();
	Dev plain;
	msd = Msd();
	sc = nullptr;
	{
		dev = make_device(plain.vid, plain.pid,
				  {{0, 0, 8, 6, {{0x81, UE_BULK, 64, 0}, {0x02, UE_BULK, 64, 0}}}});
		dev->configs[0][9 + 7] = 0x50;
		// Stalls Get Max LUN, which a device with a single unit may do, and passes the rest on to
		// the target.
		dev->control = [m](const Req &r, const uint8_t *p) -> std::optional<Reply> {
			if (r.type == 0xa1 && r.request == 0xfe)
				return Reply::stall();
			return m->control(r, p);
		};
		dev->data = [m](uint8_t ep, const uint8_t *p, uint32_t n) {
			return (ep & 0x80) ? m->in(n) : m->out(p, n);
		};
		plug(*root, 1, dev);
		explore();
		usbd_device_handle u = hc->bus.root_hub->hub->ports[0].device;
		ASSERT_NE(u, nullptr);
		sc = static_cast<struct umass_softc *>(device_get_softc(u->subdevs[0]));
	}
	// The refusal is taken as one unit and the attach goes on.
	EXPECT_EQ(sc->maxlun, 0);
	EXPECT_FALSE(said("Get Max Lun not supported")) << fake::console;
}

// The adapter's LUN count, bus and floppy speed; the fixed INQUIRY answer
// of a device that takes none; polling any SIM polls the first unit; the
// attach line when booting verbosely.
TEST_F(Umass, AdapterAnswersFixedInquiryPollingAndRescan)
{
	Dev slow;
	slow.vid = 0x0781;
	slow.pid = 0x5408;
	struct umass_softc *sc = plug_msd(slow);
	ASSERT_NE(sc, nullptr);
	EXPECT_FALSE(callout_pending(&sc->cam_scsi_rescan_ch)) << "no rescan while cold";
	// The attach's last step again, verbose.
	bootverbose = 1;
	fake::console.clear();
	umass_cam_attach(sc);
	// The path is printed as bus, target and LUN; the LUN of -1 is the wildcard.
	EXPECT_TRUE(said("umass0:" + std::to_string(cam_sim_path(sc->umass_sim)) + ":0:-1: Attached to scbus" +
			 std::to_string(cam_sim_path(sc->umass_sim)) + "\n"))
		<< fake::console;
	bootverbose = 0;

	// The soft state is changed by hand to show that the path inquiry reads the LUN count and the
	// speed quirk when it is asked.
	sc->maxlun = 2;
	sc->quirks |= FLOPPY_SPEED;
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, cam_sim_path(sc->umass_sim), CAM_TARGET_WILDCARD,
				  CAM_LUN_WILDCARD),
		  (uint32_t)CAM_REQ_CMP);
	union ccb ccb = {};
	xpt_setup_ccb(&ccb.ccb_h, p, CAM_PRIORITY_NORMAL);
	ccb.ccb_h.func_code = XPT_PATH_INFO;
	xpt_action(&ccb);
	EXPECT_EQ(ccb.cpi.max_lun, 2u);
	EXPECT_EQ(ccb.cpi.bus_id, (uint32_t)device_get_unit(sc->sc_dev));
	EXPECT_EQ(ccb.cpi.base_transfer_speed, 20u);
	xpt_free_path(p);

	static int polls;
	polls = 0;
	// A copy of the method table keeps the other bus methods working while do_poll is replaced.
	// The counter is static because a lambda without captures is needed for a plain function
	// pointer.
	struct usbd_bus_methods bm = *hc->bus.methods;
	bm.do_poll = [](struct usbd_bus *) { polls++; };
	const struct usbd_bus_methods *saved = hc->bus.methods;
	hc->bus.methods = &bm;
	umass_cam_poll(sc->umass_sim);
	EXPECT_EQ(polls, 1);
	// Restored before the unplug, since the bus still needs its methods there and bm is local to
	// this test.
	hc->bus.methods = saved;
	unplug(*root, 1);
	explore();
	pump();

	Dev noinq;
	noinq.vid = 0x04a4;
	noinq.pid = 0x001e;
	msd = Msd();
	sc = plug_msd(noinq);
	ASSERT_NE(sc, nullptr);
	int starts = hc->starts;
	uint8_t inq[64];
	// The filler shows how far the driver writes: byte 35 must become 0, although the wanted
	// header ends at byte 7.
	memset(inq, 0xee, sizeof(inq));
	Result r = scsi(sc, {0x12, 0, 0, 0, 64, 0}, inq, sizeof(inq), CAM_DIR_IN);
	EXPECT_EQ(r.status, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(hc->starts, starts) << "answered without the device";
	const uint8_t want[8] = {0, 0x80, 2, 2, 31, 0, 0, 0};
	EXPECT_EQ(memcmp(inq, want, sizeof(want)), 0);
	EXPECT_EQ(inq[35], 0);
	// The made-up answer is 36 bytes long, and 64 - 36 leaves 28.
	EXPECT_EQ(r.resid, 28u);
}

// Unit attentions that REQUEST SENSE does not clear (quirk 0x0002): one
// for INQUIRY is ignored, one for READ CAPACITY fails it after a TEST UNIT
// READY; without the quirk both fail. A sense fetch that fails on the wire
// is an autosense failure.
TEST_F(Umass, UnitAttentionQuirkAndFailedSenseFetch)
{
	for (bool quirk : {true, false}) {
		SCOPED_TRACE(quirk);
		msd = Msd();
		Dev d;
		// Subclass 2 with protocol 1 is ATAPI over CBI, which fetches sense after its commands.
		d.subcls = 2;
		d.proto = 1;
		if (quirk) {
			d.vid = 0x0a17;
			d.pid = 0x1234;
		}
		struct umass_softc *sc = plug_msd(d);
		ASSERT_NE(sc, nullptr);
		EXPECT_EQ((sc->quirks & RS_NO_CLEAR_UA) != 0, quirk);
		// Key 6 is a unit attention. The scripted target goes on reporting it after each REQUEST
		// SENSE, which is the behaviour the quirk describes.
		msd.sense_key = 6;
		uint8_t buf[36];
		Result r = scsi(sc, {0x12, 0, 0, 0, 36, 0}, buf, sizeof(buf), CAM_DIR_IN);
		EXPECT_EQ(r.status, quirk ? (uint32_t)CAM_REQ_CMP : (uint32_t)CAM_SCSI_STATUS_ERROR);
		size_t before = msd.cdbs.size();
		r = scsi(sc, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, buf, 8, CAM_DIR_IN);
		EXPECT_EQ(r.status, (uint32_t)CAM_SCSI_STATUS_ERROR);
		EXPECT_EQ(r.scsi_status, 2);
		// The command, its sense, and with the quirk a TEST UNIT READY
		// (and that one's own sense: CBI reports no status).
		ASSERT_GE(msd.cdbs.size(), before + 2);
		bool tur = false;
		// The search starts behind the command and its first sense fetch, so a TEST UNIT READY
		// found here is one the driver added.
		for (size_t i = before + 2; i < msd.cdbs.size(); i++)
			tur = tur || msd.cdbs[i][0] == 0x00;
		EXPECT_EQ(tur, quirk);
		unplug(*root, 1);
		explore();
		pump();
	}
	// Bulk-Only: the command fails, its REQUEST SENSE fails on the wire.
	msd = Msd();
	struct umass_softc *sc = plug_msd();
	ASSERT_NE(sc, nullptr);
	msd.fail_next = 1;
	// TEST UNIT READY has no data phase, so the planned wire error waits for the next data-in
	// transfer, which is that of the REQUEST SENSE.
	msd.din_errors = 1;
	Result r = scsi(sc, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, CAM_DIR_NONE);
	EXPECT_TRUE(r.done);
	EXPECT_EQ(r.status, (uint32_t)CAM_AUTOSENSE_FAIL);
}

TEST_F(Umass, CbiStallsAndWireErrors)
{
	Dev d;
	d.subcls = 4;
	d.proto = 1;
	struct umass_softc *sc = plug_msd(d);
	ASSERT_NE(sc, nullptr);
	EXPECT_EQ(sc->proto, UMASS_PROTO_UFI | UMASS_PROTO_CBI);
	uint8_t buf[4096];
	const Bytes read10 = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};

	// The command block itself is refused, so the command never runs and the whole length is left
	// over. The single stall is used up by then, and the sense fetch gets through.
	msd.adsc_stalls = 1;
	msd.sense_key = 2;
	Result r = scsi(sc, read10, buf, sizeof(buf), CAM_DIR_IN);
	EXPECT_EQ(r.status, (uint32_t)CAM_SCSI_STATUS_ERROR);
	EXPECT_EQ(r.sense[2] & 0x0f, 2);
	EXPECT_EQ(r.resid, 4096u);

	// The data pipe must be cleared once after the stall, or the sense fetch could not use it.
	int clears = count_req(UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, 0x81);
	msd.din_stalls = 1;
	msd.sense_key = 3;
	r = scsi(sc, read10, buf, sizeof(buf), CAM_DIR_IN);
	EXPECT_EQ(r.status, (uint32_t)CAM_SCSI_STATUS_ERROR);
	EXPECT_EQ(r.sense[2] & 0x0f, 3);
	EXPECT_EQ(count_req(UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, 0x81) - clears, 1);

	// A wire error says nothing about the SCSI command, so the driver resets the device and
	// reports an error without sense.
	msd.din_errors = 1;
	r = scsi(sc, read10, buf, sizeof(buf), CAM_DIR_IN);
	EXPECT_EQ(r.status, (uint32_t)CAM_REQ_CMP_ERR);
	EXPECT_EQ(msd.resets, 1);
	EXPECT_EQ(sc->transfer_state.state, TSTATE_IDLE);
	// With the old key left in place even this good read would end as failed, because its sense is
	// fetched as well.
	msd.sense_key = 0;
	EXPECT_EQ(scsi(sc, read10, buf, sizeof(buf), CAM_DIR_IN).status, (uint32_t)CAM_REQ_CMP);
}

// ---- transforms and the SIM without a device ----

TEST(UmassTransform, CommandSets)
{
	// A return of 1 means send the command, 0 that the command set does not have it, and -1 that
	// the driver reports it as done without asking the device.
	struct Case {
		const char *name;
		int (*f)(struct umass_softc *, unsigned char *, int, unsigned char **, int *);
		uint16_t quirks;
		Bytes in;
		int ret;
		Bytes out; // empty with ret 1: the input itself
	} cases[] = {
	    {"scsi tur", umass_scsi_transform, 0, {0, 0, 0, 0, 0, 0}, 1, {}},
	    {"scsi tur no-tur", umass_scsi_transform, 0x0001, {0, 0, 0, 0, 0, 0}, 1,
	     {0x1b, 0, 0, 0, 1, 0}},
	    {"scsi tur short-inquiry", umass_scsi_transform, 0x0008, {0, 0, 0, 0, 0, 0}, 1, {}},
	    {"scsi inquiry short", umass_scsi_transform, 0x0008, {0x12, 0, 0, 0, 96, 0}, 1,
	     {0x12, 0, 0, 0, 36, 0}},
	    {"scsi sync cache", umass_scsi_transform, 0, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1, {}},
	    {"scsi prevent", umass_scsi_transform, 0, {0x1e, 0, 0, 0, 1, 0}, -1, {}},
	    {"scsi read10", umass_scsi_transform, 0, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 1, {}},
	    {"atapi read10", umass_atapi_transform, 0, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 1,
	     {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0}},
	    {"atapi inquiry", umass_atapi_transform, 0x0008, {0x12, 0, 0, 0, 96, 0}, 1,
	     {0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0}},
	    {"atapi tur no-tur", umass_atapi_transform, 0x0001, {0, 0, 0, 0, 0, 0}, 1,
	     {0x1b, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
	    {"atapi mode select6", umass_atapi_transform, 0, {0x15, 0, 0, 0, 0, 0}, 0, {}},
	    {"ufi format", umass_ufi_transform, 0, {0x04, 0x17, 0, 0, 0, 0}, 1,
	     {0x04, 0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
	    {"ufi sync cache", umass_ufi_transform, 0, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {}},
	    {"rbc read10", umass_rbc_transform, 0, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 1, {}},
	    {"rbc padded", umass_rbc_transform, 0x1000, {0x00, 0, 0, 0, 0, 0}, 1,
	     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
	    {"rbc read16", umass_rbc_transform, 0, {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
						     0, 0},
	     0, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct umass_softc sc = {};
		sc.quirks = c.quirks;
		Bytes in = c.in;
		unsigned char buf[16];
		// The filler makes sure that the padding zeros expected in the longer commands are written
		// by the transform.
		memset(buf, 0xee, sizeof(buf));
		// On entry rcmd and rlen give the buffer and its room; on return they give the command to
		// send, which may lie elsewhere.
		unsigned char *rcmd = buf;
		int rlen = sizeof(buf);
		int r = c.f(&sc, in.data(), (int)in.size(), &rcmd, &rlen);
		EXPECT_EQ(r, c.ret);
		if (r != 1)
			continue;
		if (c.out.empty()) {
			// A command that needs no change is passed on by pointer, so the input has to stay
			// valid until it has been sent.
			EXPECT_EQ(rcmd, in.data());
			EXPECT_EQ(rlen, (int)in.size());
		} else {
			EXPECT_EQ(Bytes(rcmd, rcmd + rlen), c.out);
		}
	}
}

TEST(UmassSim, UfiFloppyGeometryAndDeadSoftState)
{
	fake::locks_reset();
	xpt_module_init();
	struct cam_devq *q = cam_simq_alloc(1);
	struct umass_softc sc = {};
	sc.proto = UMASS_PROTO_UFI | UMASS_PROTO_CBI;
	struct cam_sim *sim =
	    cam_sim_alloc(umass_cam_action, umass_cam_poll, "umass-sim", &sc, 0, 1, 0, q);
	ASSERT_NE(sim, nullptr);
	// Both floppy formats have 80 cylinders and 2 heads: 80 * 2 * 18 is 2880 blocks and 80 * 2 * 9
	// is 1440.
	for (uint64_t blocks : {2880ull, 1440ull}) {
		union ccb ccb = {};
		ccb.ccb_h.func_code = XPT_GEOMETRY;
		ccb.ccg.block_size = 512;
		ccb.ccg.volume_size = blocks;
		umass_cam_action(sim, &ccb);
		EXPECT_EQ(ccb.ccb_h.status, (uint32_t)CAM_REQ_CMP);
		EXPECT_EQ(ccb.ccg.heads, 2);
		EXPECT_EQ(ccb.ccg.secs_per_track, blocks == 2880 ? 18 : 9);
		EXPECT_EQ(ccb.ccg.cylinders, 80u);
	}
	// A SCSI disk gets CAM's own geometry.
	sc.proto = UMASS_PROTO_SCSI | UMASS_PROTO_BBB;
	union ccb g = {};
	g.ccb_h.func_code = XPT_GEOMETRY;
	g.ccg.block_size = 512;
	g.ccg.volume_size = 2880;
	umass_cam_action(sim, &g);
	EXPECT_EQ(g.ccg.heads, 64);
	EXPECT_EQ(g.ccg.secs_per_track, 32);
	// Above 1 GB with extended translation.
	g.ccg.volume_size = 4194304;
	// 4194304 blocks of 512 bytes are 2 GB, so the translation changes from 64 heads and 32
	// sectors to 255 and 63.
	umass_cam_action(sim, &g);
	EXPECT_EQ(g.ccg.heads, 255);
	EXPECT_EQ(g.ccg.secs_per_track, 63);
	// Transfer settings: none valid; setting them is not offered.
	union ccb t = {};
	t.ccb_h.func_code = XPT_GET_TRANSFER;
	// Set beforehand, so the 0 expected below has to be written by the driver.
	t.cts.valid = 0xff;
	umass_cam_action(sim, &t);
	EXPECT_EQ(t.ccb_h.status, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(t.cts.valid, 0u);
	t.ccb_h.func_code = XPT_SET_TRANSFER;
	umass_cam_action(sim, &t);
	EXPECT_EQ(t.ccb_h.status, (uint32_t)CAM_FUNC_NOTAVAIL);
	// The soft state gone (as after detach): targets refused.
	sim->softc = nullptr;
	fake::console.clear();
	union ccb n = {};
	n.ccb_h.func_code = XPT_GEOMETRY;
	n.ccb_h.target_id = 0;
	umass_cam_action(sim, &n);
	EXPECT_EQ(n.ccb_h.status, (uint32_t)CAM_TID_INVALID);
	EXPECT_NE(fake::console.find("umass-sim:"), std::string::npos);
	EXPECT_NE(fake::console.find("func_code 0x0017: Invalid target (target needed)"),
		  std::string::npos);
	n.ccb_h.func_code = XPT_NOP;
	// The same harmless request is refused for target 0 and accepted for the wildcard, so it is
	// the target and not the function that decides when the soft state is gone.
	umass_cam_action(sim, &n);
	EXPECT_EQ(n.ccb_h.status, (uint32_t)CAM_TID_INVALID);
	n.ccb_h.target_id = CAM_TARGET_WILDCARD;
	umass_cam_action(sim, &n);
	EXPECT_EQ(n.ccb_h.status, (uint32_t)CAM_REQ_CMP);
	// The device gone: invalid target whatever the request.
	sc.flags = UMASS_FLAGS_GONE;
	sim->softc = &sc;
	n.ccb_h.func_code = XPT_PATH_INFO;
	umass_cam_action(sim, &n);
	// Even a path inquiry to the wildcard target, which the missing soft state above would allow,
	// is refused once the gone flag is set.
	EXPECT_EQ(n.ccb_h.status, (uint32_t)CAM_TID_INVALID);
	cam_sim_free(sim, 1);
}

// Two sticks on two controllers: polling a SIM runs its own stick's bus
// only, and a SIM whose soft state is gone polls nothing.
TEST(UmassSim, PollRunsTheBusOfTheSimsOwnStick)
{
	fake::locks_reset();
	xpt_module_init();
	// Static, because the do_poll pointers take lambdas that cannot capture.
	static int polls[2];
	polls[0] = polls[1] = 0;
	struct usbd_bus_methods bm[2] = {};
	bm[0].do_poll = [](struct usbd_bus *) { polls[0]++; };
	bm[1].do_poll = [](struct usbd_bus *) { polls[1]++; };
	struct usbd_bus bus[2] = {};
	struct usbd_device udev[2] = {};
	struct usbd_interface iface[2] = {};
	struct umass_softc sc[2] = {};
	struct cam_sim *sim[2];
	// Builds just the chain the poll has to follow: SIM to soft state, interface, device, bus and
	// its method table.
	for (int i = 0; i < 2; i++) {
		bus[i].methods = &bm[i];
		udev[i].bus = &bus[i];
		iface[i].device = &udev[i];
		sc[i].iface = &iface[i];
		sim[i] = cam_sim_alloc(umass_cam_action, umass_cam_poll, "umass-sim", &sc[i],
				       (uint32_t)i, 1, 0, cam_simq_alloc(1));
		ASSERT_NE(sim[i], nullptr);
	}
	// The second stick goes first, so a poll that always took the first unit would be caught here.
	umass_cam_poll(sim[1]);
	EXPECT_EQ(polls[0], 0);
	EXPECT_EQ(polls[1], 1);
	umass_cam_poll(sim[0]);
	EXPECT_EQ(polls[0], 1);
	EXPECT_EQ(polls[1], 1);
	sim[0]->softc = nullptr;
	umass_cam_poll(sim[0]);
	// The count stays at 1, so a SIM without soft state returns before it follows the chain.
	EXPECT_EQ(polls[0], 1);
	for (struct cam_sim *s : sim)
		cam_sim_free(s, 1);
}

} // namespace
