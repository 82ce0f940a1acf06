// Kernel objects: dispatch through the method cache, inheritance, the
// defaults, slot sharing, compiling and freeing tables.

#include <gtest/gtest.h>

#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kobj.h"

// A small interface of its own, declared the way the system's are.
#define TEST_IF_METHODS(M)                                                     \
	M(int, TEST_WHO, test_who, (kobj_t obj), (obj), test_who_default)      \
	M(int, TEST_ADD, test_add, (kobj_t obj, int a, int b), (obj, a, b),    \
	  kobj_error_method)                                                   \
	M(int, TEST_OTHER, test_other, (kobj_t obj), (obj), kobj_error_method)

// The -1 differs from what every test_who implementation below returns (1, 2 and 3), so a result
// shows at once whether the default or a method ran.
extern "C" int test_who_default(kobj_t)
{
	return -1;
}

// One list feeds both expansions, so a method added to TEST_IF_METHODS needs no second edit here.
TEST_IF_METHODS(KOBJ_IF_DECL_ONE)
TEST_IF_METHODS(KOBJ_IF_DEFINE_ONE)

namespace {

// Each implementation returns its own value, which lets the tests tell from the result alone which
// function was reached.
int base_who(kobj_t) { return 1; }
int base_add(kobj_t, int a, int b) { return a + b; }
int derived_who(kobj_t) { return 2; }
int second_who(kobj_t) { return 3; }
int other_fn(kobj_t) { return 77; }

// A method table has no count; the null pair ends it and must stay last. Leaving test_other out
// here is what makes base_class answer ENXIO for it.
kobj_method_t base_methods[] = {KOBJMETHOD(test_who, base_who),
				KOBJMETHOD(test_add, base_add),
				{nullptr, nullptr}};
kobj_method_t derived_methods[] = {KOBJMETHOD(test_who, derived_who),
				   {nullptr, nullptr}};
kobj_method_t second_methods[] = {KOBJMETHOD(test_who, second_who),
				  KOBJMETHOD(test_other, other_fn),
				  {nullptr, nullptr}};
kobj_method_t empty_methods[] = {{nullptr, nullptr}};

struct kobj_class base_class = {"base", base_methods, sizeof(struct kobj),
				nullptr, 0, nullptr};
struct kobj_class second_class = {"second", second_methods,
				  sizeof(struct kobj), nullptr, 0, nullptr};
// Order matters in a base list, and a null pointer ends it. test_add comes from base_class, while
// test_other is found only by going on to second_class.
kobj_class_t derived_bases[] = {&base_class, &second_class, nullptr};
struct kobj_class derived_class = {"derived", derived_methods,
				   sizeof(struct kobj), derived_bases, 0,
				   nullptr};
// The reverse order of derived_bases: test_who is now 3 from second_class, not 1 from base_class.
// second_class has no test_add, so the search goes on to base_class and 2 + 3 gives 5.
kobj_class_t only_bases[] = {&second_class, &base_class, nullptr};
kobj_method_t none_methods[] = {{nullptr, nullptr}};
struct kobj_class inherit_class = {"inherit", none_methods,
				   sizeof(struct kobj), only_bases, 0, nullptr};
struct kobj_class empty_class = {"empty", empty_methods, sizeof(struct kobj),
				 nullptr, 0, nullptr};

class Kobj : public ::testing::Test {
protected:
	// The count of unowned unlocks is taken last, after the fakes are reset and the kobj mutex is
	// set up, so TearDown compares only what the test itself did.
	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		kobj_init_mutex(nullptr);
		unowned = fake::unowned_unlocks;
	}
	// Every path that gave kobj_mtx back had taken it.
	void TearDown() override
	{
		EXPECT_EQ(fake::unowned_unlocks, unowned);
		kfix::leave();
	}
	int unowned = 0;
};

TEST_F(Kobj, DispatchFollowsOverridesBasesAndDefaults)
{
	struct {
		kobj_class_t cls;
		int who;   // test_who
		int add;   // test_add(2, 3)
		int other; // test_other
	} cases[] = {
	    {&base_class, 1, 5, ENXIO},
	    // Own method wins; test_add from the first base.
	    {&derived_class, 2, 5, 77},
	    // Among bases the earlier one wins.
	    {&inherit_class, 3, 5, 77},
	    // Nothing implemented: the defaults.
	    {&empty_class, -1, ENXIO, ENXIO},
	};
	for (auto &c : cases) {
		kobj_t obj = kobj_create(c.cls, M_TEMP, M_WAITOK);
		ASSERT_NE(obj, nullptr);
		for (int round = 0; round < 2; round++) { // miss, then hit
			EXPECT_EQ(TEST_WHO(obj), c.who) << c.cls->name;
			EXPECT_EQ(TEST_ADD(obj, 2, 3), c.add) << c.cls->name;
			EXPECT_EQ(TEST_OTHER(obj), c.other) << c.cls->name;
		}
		// Deleting inside the loop gives back the reference on this class before the next row
		// starts.
		kobj_delete(obj, M_TEMP);
	}
}

TEST_F(Kobj, DeviceDefaultsAnswerAsDocumented)
{
	kobj_t obj = kobj_create(&empty_class, M_TEMP, M_WAITOK);
	// The object is only sizeof(struct kobj) long, so the cast holds only for methods that do not
	// touch device fields. Calls added here must keep to that.
	device_t dev = (device_t)obj;
	EXPECT_EQ(DEVICE_PROBE(dev), ENXIO);
	EXPECT_EQ(DEVICE_QUIESCE(dev), EOPNOTSUPP);
	EXPECT_EQ(DEVICE_SHUTDOWN(dev), 0);
	EXPECT_EQ(DEVICE_SUSPEND(dev), 0);
	EXPECT_EQ(DEVICE_RESUME(dev), 0);
	EXPECT_EQ(BUS_ALLOC_RESOURCE(dev, dev, 1, nullptr, 0, 0, 0, 0), nullptr);
	EXPECT_EQ(BUS_GET_RESOURCE_LIST(dev, dev), nullptr);
	kobj_delete(obj, M_TEMP);
}

TEST_F(Kobj, EmptyClassCompilesToNullSlots)
{
	kobj_t obj = kobj_create(&empty_class, M_TEMP, M_WAITOK);
	// Each slot must point at a real entry even when nothing is cached, because dispatch reads the
	// entry's desc without testing the slot for null. A null desc matches no descriptor, so the
	// first call goes to the lookup. The check has to come before any method call, which could
	// fill a slot.
	for (int i = 0; i < KOBJ_CACHE_SIZE; i++) {
		ASSERT_EQ(obj->ops->cache[i]->desc, nullptr) << i;
		ASSERT_EQ(obj->ops->cache[i]->func, nullptr) << i;
	}
	EXPECT_EQ(obj->ops->cls, &empty_class);
	kobj_delete(obj, M_TEMP);
}

// Two descriptors whose ids share the low byte take turns in one slot and
// each call still reaches its own method.
TEST_F(Kobj, DescriptorsSharingASlotStayCorrect)
{
	static struct kobjop_desc a_desc, b_desc;
	static kobj_method_t a_default = {&a_desc,
					  (kobjop_t)(void (*)(void))test_who_default};
	static kobj_method_t b_default = {&b_desc,
					  (kobjop_t)(void (*)(void))test_who_default};
	// Descriptor and default point at each other, so the descriptors are filled in once both
	// exist. Id 0 leaves the numbering to the compile.
	a_desc = {0, &a_default};
	b_desc = {0, &b_default};
	static kobj_method_t a_methods[] = {{&a_desc, (kobjop_t)(void (*)(void))base_who},
					    {nullptr, nullptr}};
	static kobj_method_t ab_methods[] = {
	    {&b_desc, (kobjop_t)(void (*)(void))second_who},
	    {&a_desc, (kobjop_t)(void (*)(void))base_who},
	    {nullptr, nullptr}};
	static struct kobj_class a_class = {"a", a_methods, sizeof(struct kobj),
					    nullptr, 0, nullptr};
	static struct kobj_class ab_class = {"ab", ab_methods,
					     sizeof(struct kobj), nullptr, 0,
					     nullptr};
	// The order forces the collision. Compiling a_class numbers a_desc alone; the counter is then
	// moved on by a full cache, and compiling ab_class numbers b_desc from there. With 256 slots
	// and a_desc at 40, b_desc gets 296, and 296 & 0xff is 40 again.
	kobj_class_compile(&a_class);
	kobj_next_id = a_desc.id + KOBJ_CACHE_SIZE;
	kobj_class_compile(&ab_class);
	// Without these two checks the loop below could pass with the descriptors in separate slots
	// and prove nothing.
	ASSERT_EQ(a_desc.id & 0xff, b_desc.id & 0xff);
	ASSERT_NE(a_desc.id, b_desc.id);

	kobj_t obj = kobj_create(&ab_class, M_TEMP, M_WAITOK);
	// Dispatch written out by hand, as these descriptors have no generated call wrappers. The
	// slot's address goes to the lookup along with the class, so that the entry found can take the
	// slot over.
	auto call = [&](struct kobjop_desc *d) {
		kobj_method_t **cep = &obj->ops->cache[d->id & 0xff];
		kobj_method_t *ce = *cep;
		if (ce->desc != d)
			ce = kobj_lookup_method(obj->ops->cls, cep, d);
		// The stored pointer is cast back to the function's real type, since calling through any
		// other type is undefined.
		return ((int (*)(kobj_t))(void (*)(void))ce->func)(obj);
	};
	// Alternating makes each call meet the entry the other one left. If the desc comparison were
	// dropped, the call for b_desc would run base_who and give 1 instead of 3.
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(call(&a_desc), 1);
		EXPECT_EQ(call(&b_desc), 3);
	}
	kobj_delete(obj, M_TEMP);
}

TEST_F(Kobj, CompilingTwiceKeepsTheInstalledTable)
{
	static kobj_method_t m[] = {KOBJMETHOD(test_who, base_who),
				    {nullptr, nullptr}};
	static struct kobj_class cls = {"twice", m, sizeof(struct kobj),
					nullptr, 0, nullptr};
	kobj_class_compile(&cls);
	kobj_ops_t first = cls.ops;
	// Counted between the two compiles, so only the second one's frees show up.
	int frees = fake::free_calls;
	kobj_class_compile(&cls);
	EXPECT_EQ(cls.ops, first);
	EXPECT_EQ(fake::free_calls, frees + 1); // the spare table
	// No object was created, so no delete will release the table and the test has to do it.
	kobj_class_free(&cls);
	EXPECT_EQ(cls.ops, nullptr);
}

TEST_F(Kobj, LastObjectFreesTheTableAndIdsSurvive)
{
	static kobj_method_t m[] = {KOBJMETHOD(test_add, base_add),
				    {nullptr, nullptr}};
	static struct kobj_class cls = {"lastone", m, sizeof(struct kobj),
					nullptr, 0, nullptr};
	kobj_t a = kobj_create(&cls, M_TEMP, M_WAITOK);
	kobj_t b = kobj_create(&cls, M_TEMP, M_WAITOK);
	// Read after the first create, which compiles the class and so numbers the descriptor.
	u_int id = test_add_desc.id;
	EXPECT_EQ(cls.refs, 2u);
	kobj_delete(a, M_TEMP);
	// One reference is left and b still dispatches through this table, so it must stay.
	EXPECT_NE(cls.ops, nullptr);
	kobj_delete(b, M_TEMP);
	EXPECT_EQ(cls.ops, nullptr);
	EXPECT_EQ(cls.refs, 0u);
	// Creating an object after the table is gone compiles the class again. The id belongs to the
	// descriptor, not the table, so it must come out unchanged.
	kobj_t c = kobj_create(&cls, M_TEMP, M_WAITOK);
	EXPECT_EQ(TEST_ADD(c, 4, 4), 8);
	EXPECT_EQ(test_add_desc.id, id);
	kobj_delete(c, M_TEMP);
}

TEST_F(Kobj, StaticCompileIsNeverFreed)
{
	static kobj_method_t m[] = {KOBJMETHOD(test_who, derived_who),
				    {nullptr, nullptr}};
	static struct kobj_class cls = {"static", m, sizeof(struct kobj),
					nullptr, 0, nullptr};
	// The table is the test's own static storage, so dropping the last object must leave it
	// installed and not hand it to the allocator.
	static struct kobj_ops ops;
	kobj_class_compile_static(&cls, &ops);
	kobj_t obj = kobj_create(&cls, M_TEMP, M_WAITOK);
	EXPECT_EQ(obj->ops, &ops);
	kobj_delete(obj, M_TEMP);
	EXPECT_EQ(cls.ops, &ops);
}

TEST_F(Kobj, CreateFailsCleanlyWithoutMemory)
{
	static kobj_method_t m[] = {{nullptr, nullptr}};
	static struct kobj_class cls = {"nomem", m, 64, nullptr, 0, nullptr};
	// Compiling first leaves the object itself as the allocation that fails; otherwise the failure
	// could come from the table.
	kobj_class_compile(&cls);
	fake::malloc_budget = 0;
	EXPECT_EQ(kobj_create(&cls, M_TEMP, M_NOWAIT), nullptr);
	fake::malloc_budget = -1;
	// A failed create must not keep a reference, or the count would never return to zero.
	EXPECT_EQ(cls.refs, 0u);
	kobj_class_free(&cls);
}

TEST_F(Kobj, MethodCountIsPublished)
{
	kfix::sysctl_tree();
	// A compiled class has given its methods numbers, whatever ran before.
	kobj_class_compile(&base_class);
	u_int v = 0;
	size_t len = sizeof(v);
	ASSERT_EQ(kernel_sysctlbyname(curthread, "kern.kobj_methodcount", &v,
				      &len, nullptr, 0, nullptr, 0),
		  0);
	EXPECT_EQ(v, kobj_next_id);
	EXPECT_GT(v, 1u);
}

} // namespace

#include "bus_fixture.h"
#include "dev/pccard/card_if.h"

namespace {

int top_do_probe(device_t, device_t) { return 42; }
int top_do_attach(device_t, device_t) { return 43; }
kobj_method_t top_methods[] = {KOBJMETHOD(card_compat_do_probe, top_do_probe),
			       KOBJMETHOD(card_compat_do_attach, top_do_attach),
			       {nullptr, nullptr}};
// The two drivers differ only in their methods: the upper one implements both calls, the lower one
// neither, so a call on the lower device has to use the defaults.
struct kobj_class top_driver = {"tcardtop", top_methods, 0, nullptr, 0, nullptr};
struct kobj_class mid_driver = {"tcardmid", empty_methods, 0, nullptr, 0, nullptr};

} // namespace

// A card bus without compatibility probe or attach of its own passes the
// call up to its parent's; the root answers ENXIO.
TEST(KobjCard, CompatProbeAndAttachDefaultsAskTheParent)
{
	busfix::enter();
	device_t top = device_add_child(root_bus, "tcardtop", -1);
	ASSERT_NE(top, nullptr);
	ASSERT_EQ(device_set_driver(top, &top_driver), 0);
	device_t mid = device_add_child(top, "tcardmid", -1);
	ASSERT_NE(mid, nullptr);
	ASSERT_EQ(device_set_driver(mid, &mid_driver), 0);
	device_t leaf = device_add_child(mid, "tcardleaf", -1);
	ASSERT_NE(leaf, nullptr);
	// mid has no method, so the default repeats the call on its parent top with the same leaf, and
	// top_do_probe gives 42.
	EXPECT_EQ(CARD_COMPAT_DO_PROBE(mid, leaf), 42);
	EXPECT_EQ(CARD_COMPAT_DO_ATTACH(mid, leaf), 43);
	EXPECT_EQ(CARD_COMPAT_DO_PROBE(root_bus, leaf), ENXIO);
	// Deleting top takes mid and leaf with it, so one call clears the whole chain.
	EXPECT_EQ(device_delete_child(root_bus, top), 0);
	busfix::drain();
	kfix::leave();
}

#include "dev/ctlboard/smbus_if.h"
#include "kern/acpi_if.h"
#include "kern/eisa_if.h"
#include "kern/usb_if.h"

namespace {

int impl_get_res_flags(device_t, device_t, int, int, u_long *v)
{
	*v = 0x5a;
	return 0;
}
int impl_reconfigure(device_t) { return 11; }
// Mixing the arguments unevenly exposes a swap: irq 5 and trigger 1 give 51, while the reverse
// would give 15.
int impl_add_intr(device_t, int irq, int trigger) { return irq * 10 + trigger; }
char *impl_id_probe(device_t, device_t, char **ids) { return ids[1]; }
// Takes the driver class instead of a device, so the call below passes &some_class and not the
// object.
int impl_get_features(driver_t *, u_int *f)
{
	*f = 0x3;
	return 0;
}
// card_get_memory_offset and eisa_add_iospace are left out on purpose of the checks below: a class
// with part of an interface must still get the defaults for the rest.
kobj_method_t some_methods[] = {
    KOBJMETHOD(card_get_res_flags, impl_get_res_flags),
    KOBJMETHOD(usb_reconfigure, impl_reconfigure),
    KOBJMETHOD(eisa_add_intr, impl_add_intr),
    KOBJMETHOD(acpi_id_probe, impl_id_probe),
    KOBJMETHOD(acpi_get_features, impl_get_features),
    {nullptr, nullptr}};
struct kobj_class some_class = {"some", some_methods, sizeof(struct kobj),
				nullptr, 0, nullptr};

} // namespace

// Interfaces with no implementing class in the system still have their
// descriptors and defaults: a module's call on a class that lacks the
// method gets the default, one on a class that has it reaches it.
TEST_F(Kobj, InterfacesWithoutAnImplementationReachTheirDefaults)
{
	kobj_t obj = kobj_create(&empty_class, M_TEMP, M_WAITOK);
	device_t dev = (device_t)obj;
	u_long flags = 0;
	uint32_t off = 0;
	uint64_t v = 0;
	int dstate = 0;
	u_int features = 0;
	char *ids[] = {(char *)"PNP0A03", (char *)"PNP0C0A", nullptr};
	// The calls run while this table is being initialised; the loop after it only compares the
	// stored results.
	struct {
		const char *method;
		int got;
	} cases[] = {
	    {"card_get_res_flags", CARD_GET_RES_FLAGS(dev, dev, 3, 0, &flags)},
	    {"card_get_memory_offset", CARD_GET_MEMORY_OFFSET(dev, dev, 0, &off)},
	    {"eisa_add_intr", EISA_ADD_INTR(dev, 5, 1)},
	    {"eisa_add_iospace", EISA_ADD_IOSPACE(dev, 0x1000, 0x100, 0)},
	    {"eisa_add_mspace", EISA_ADD_MSPACE(dev, 0xd0000, 0x1000, 0)},
	    {"usb_reconfigure", USB_RECONFIGURE(dev)},
	    {"acpi_evaluate_object",
	     ACPI_EVALUATE_OBJECT(dev, dev, "_STA", nullptr, nullptr)},
	    {"acpi_pwr_for_sleep", ACPI_PWR_FOR_SLEEP(dev, dev, &dstate)},
	    {"acpi_scan_children", ACPI_SCAN_CHILDREN(dev, dev, 1, nullptr, nullptr)},
	    {"acpi_get_features", ACPI_GET_FEATURES(&empty_class, &features)},
	    {"acpi_ec_read", ACPI_EC_READ(dev, 0x10, &v, 8)},
	    {"acpi_ec_write", ACPI_EC_WRITE(dev, 0x10, 1, 8)},
	    {"acpi_batt_get_info", ACPI_BATT_GET_INFO(dev, nullptr)},
	    {"acpi_batt_get_status", ACPI_BATT_GET_STATUS(dev, nullptr)},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.got, ENXIO) << c.method;
	// Returns a pointer, so it cannot sit in the table of int results; its default is null, not
	// ENXIO.
	EXPECT_EQ(ACPI_ID_PROBE(dev, dev, ids), nullptr);
	SMBUS_INTR(dev, 0x2c, 1, 2, 0); // the default ignores the event
	kobj_delete(obj, M_TEMP);

	obj = kobj_create(&some_class, M_TEMP, M_WAITOK);
	dev = (device_t)obj;
	EXPECT_EQ(CARD_GET_RES_FLAGS(dev, dev, 3, 0, &flags), 0);
	// The value arrives through the out pointer, which shows the arguments reach the method intact
	// as well as the return code.
	EXPECT_EQ(flags, 0x5au);
	EXPECT_EQ(CARD_GET_MEMORY_OFFSET(dev, dev, 0, &off), ENXIO);
	EXPECT_EQ(USB_RECONFIGURE(dev), 11);
	EXPECT_EQ(EISA_ADD_INTR(dev, 5, 1), 51);
	EXPECT_EQ(EISA_ADD_IOSPACE(dev, 0x1000, 0x100, 0), ENXIO);
	EXPECT_STREQ(ACPI_ID_PROBE(dev, dev, ids), "PNP0C0A");
	EXPECT_EQ(ACPI_GET_FEATURES(&some_class, &features), 0);
	EXPECT_EQ(features, 0x3u);
	kobj_delete(obj, M_TEMP);
}
