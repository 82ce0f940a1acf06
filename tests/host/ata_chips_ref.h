/*
 * Holds expected values for the driver's ATA chip tables and timing registers as plain constants,
 * with no functions. Each reference array spells out one driver table as text rows, and the list
 * called tables joins a table's name, its address in the driver, its rows and their number, so a
 * test can loop over that list. The HighPoint and SiS timing values stand apart from the list and
 * are reached by chip type and transfer mode. Nothing is included here, so uint32_t, struct
 * ata_chip_id and the driver's tables must be declared before this header.
 */
#pragma once
// The chip table rows as written down for the driver: id/revision (hex)/
// config a/config b/best mode/name, one string per row.

namespace ata_ref {
// Links one driver table to its expected rows. It only points at both sides and owns neither.
struct Table {
	const char *name;
	// The struct must already be declared at global scope. If it were not, this line would
	// introduce a new ata_ref::ata_chip_id, and the addresses of the driver's tables would not
	// convert to it.
	const struct ata_chip_id *table;
	const char *const *rows;
	// Length of rows. It has to be stored because the array decays to a bare pointer and has no
	// end marker: too large a number reads past the array, too small a one leaves the last rows
	// unchecked.
	int count;
};
// Raw strings let the chip name keep its quotes without escapes. In 0x00051191 the high half,
// 0x0005, is the PCI device id and the low half, 0x1191, the vendor id. Ids are padded to eight
// lower-case digits, while the revision has no 0x prefix; a test that compares text must print
// both the same way.
inline const char *const ata_acard_ids_rows[] = {
    R"(0x00051191/0/1/0/UDMA33/"ATP850")",
    R"(0x00061191/0/0/0/UDMA66/"ATP860A")",
    R"(0x00071191/0/0/0/UDMA66/"ATP860R")",
    R"(0x00081191/0/0/0/UDMA133/"ATP865A")",
    R"(0x00091191/0/0/0/UDMA133/"ATP865R")",
};
// Rows that share an id run from the highest revision down to 0. A search that takes the first row
// whose revision is not above the chip's depends on this: revision 0xc3 passes c5 and c4 and stops
// at c2, UDMA66. With the 0 row first, every M5229 would end up as WDMA2.
inline const char *const ata_ali_ids_rows[] = {
    R"(0x528910b9/0/2/4/SATA150/"M5289")",
    R"(0x528710b9/0/4/4/SATA150/"M5287")",
    R"(0x528110b9/0/2/4/SATA150/"M5281")",
    R"(0x522910b9/c5/0/2/UDMA133/"M5229")",
    R"(0x522910b9/c4/0/2/UDMA100/"M5229")",
    R"(0x522910b9/c2/0/2/UDMA66/"M5229")",
    R"(0x522910b9/20/0/1/UDMA33/"M5229")",
    R"(0x522910b9/0/0/1/WDMA2/"M5229")",
};
inline const char *const ata_amd_ids_rows[] = {
    R"(0x74091022/0/4/0/UDMA66/"756")",
    R"(0x74111022/0/4/3/UDMA100/"766")",
    R"(0x74411022/0/4/1/UDMA100/"768")",
    R"(0x74691022/0/4/1/UDMA133/"8111")",
};
// Names repeat across different ids: IXP300 and IXP400 each appear with a UDMA133 row and with
// SATA150 rows. Identify a row by its id, not its name. Config a is 1 on exactly the SATA rows
// here.
inline const char *const ata_ati_ids_rows[] = {
    R"(0x43491002/0/0/0/UDMA100/"IXP200")",
    R"(0x43691002/0/0/0/UDMA133/"IXP300")",
    R"(0x43761002/0/0/0/UDMA133/"IXP400")",
    R"(0x436e1002/0/1/0/SATA150/"IXP300")",
    R"(0x43791002/0/1/0/SATA150/"IXP400")",
    R"(0x437a1002/0/1/0/SATA150/"IXP400")",
};
inline const char *const ata_ite_ids_rows[] = {
    R"(0x82121283/0/0/0/UDMA133/"IT8212F")",
    R"(0x82111283/0/0/0/UDMA133/"IT8211F")",
};
// Mode and revision are the same throughout, so only the config pair separates these chips apart
// from id and name. JMB363 has 2/1 and JMB365 has 1/2, so swapping the two fields would give each
// the other's values.
inline const char *const ata_jmicron_ids_rows[] = {
    R"(0x2360197b/0/1/0/SATA300/"JMB360")",
    R"(0x2361197b/0/1/1/SATA300/"JMB361")",
    R"(0x2363197b/0/2/1/SATA300/"JMB363")",
    R"(0x2365197b/0/1/2/SATA300/"JMB365")",
    R"(0x2366197b/0/2/2/SATA300/"JMB366")",
};
// Config a agrees with the channel count the Marvell tests expect: 4 for 0x504111ab, 8 for
// 0x608111ab. Config b is 5 or 6, matching the generation that decides where those tests look for
// the SATA status registers, in the host block or in the port block.
inline const char *const ata_marvell_ids_rows[] = {
    R"(0x504011ab/0/4/5/SATA150/"88SX5040")",
    R"(0x504111ab/0/4/5/SATA150/"88SX5041")",
    R"(0x508011ab/0/8/5/SATA150/"88SX5080")",
    R"(0x508111ab/0/8/5/SATA150/"88SX5081")",
    R"(0x604111ab/0/4/6/SATA300/"88SX6041")",
    R"(0x608111ab/0/8/6/SATA300/"88SX6081")",
};
// UDMA rows carry 4/4, while SATA rows carry 0/0 or 0/8, so a name such as "nForce2 Pro" covers
// rows with different config values.
inline const char *const ata_nvidia_ids_rows[] = {
    R"(0x01bc10de/0/4/4/UDMA100/"nForce")",
    R"(0x006510de/0/4/4/UDMA133/"nForce2")",
    R"(0x008510de/0/4/4/UDMA133/"nForce2 Pro")",
    R"(0x008e10de/0/0/0/SATA150/"nForce2 Pro")",
    R"(0x00d510de/0/4/4/UDMA133/"nForce3")",
    R"(0x00e510de/0/4/4/UDMA133/"nForce3 Pro")",
    R"(0x00e310de/0/0/0/SATA150/"nForce3 Pro")",
    R"(0x00ee10de/0/0/0/SATA150/"nForce3 Pro")",
    R"(0x003510de/0/4/4/UDMA133/"nForce MCP")",
    R"(0x003610de/0/0/8/SATA150/"nForce MCP")",
    R"(0x003e10de/0/0/8/SATA150/"nForce MCP")",
    R"(0x005310de/0/4/4/UDMA133/"nForce CK804")",
    R"(0x005410de/0/0/8/SATA300/"nForce CK804")",
    R"(0x005510de/0/0/8/SATA300/"nForce CK804")",
    R"(0x026510de/0/4/4/UDMA133/"nForce MCP51")",
    R"(0x026610de/0/0/8/SATA300/"nForce MCP51")",
    R"(0x026710de/0/0/8/SATA300/"nForce MCP51")",
    R"(0x036e10de/0/4/4/UDMA133/"nForce MCP55")",
    R"(0x037e10de/0/0/8/SATA300/"nForce MCP55")",
    R"(0x037f10de/0/0/8/SATA300/"nForce MCP55")",
};
// The CSB5 limit is hexadecimal 0x92, which is 146. Under a first-match search from the top,
// revision 0x93 gets UDMA100 and 0x91 falls through to the UDMA66 row.
inline const char *const ata_serverworks_ids_rows[] = {
    R"(0x02111166/0/0/0/WDMA2/"ROSB4")",
    R"(0x02121166/92/2/0/UDMA100/"CSB5")",
    R"(0x02121166/0/1/0/UDMA66/"CSB5")",
    R"(0x02131166/0/2/0/UDMA100/"CSB6")",
    R"(0x02171166/0/1/0/UDMA66/"CSB6")",
};
// The revision 2 rows of three ids come as a block before their revision 0 rows, so rows of one id
// need not be adjacent; only their relative order counts. For 0x35121095, revision 1 passes the
// first row and reaches the one with config b 4 instead of 0.
inline const char *const ata_sii_ids_rows[] = {
    R"(0x31141095/0/1/8/SATA150/"SiI 3114")",
    R"(0x35121095/2/1/0/SATA150/"SiI 3512")",
    R"(0x31121095/2/1/0/SATA150/"SiI 3112")",
    R"(0x02401095/2/1/0/SATA150/"SiI 3112")",
    R"(0x35121095/0/1/4/SATA150/"SiI 3512")",
    R"(0x31121095/0/1/4/SATA150/"SiI 3112")",
    R"(0x02401095/0/1/4/SATA150/"SiI 3112")",
    R"(0x31241095/0/2/8/SATA300/"SiI 3124")",
    R"(0x31321095/0/2/0/SATA300/"SiI 3132")",
    R"(0x06801095/0/1/2/UDMA133/"SiI 0680")",
    R"(0x06491095/0/0/1/UDMA100/"CMD 649")",
    R"(0x06481095/0/0/1/UDMA66/"CMD 648")",
    R"(0x06461095/7/0/0/UDMA33/"CMD 646U2")",
    R"(0x06461095/0/0/0/WDMA2/"CMD 646")",
    R"(0x35311095/0/2/0/SATA300/"SiI 3531")",
};
// Config a does not mark SATA in general: the ICH6, ICH7 and ICH9 SATA rows have 1, but the ICH5,
// 6300ESB and 31244 ones have 0.
inline const char *const ata_intel_ids_rows[] = {
    R"(0x12308086/0/0/0/WDMA2/"PIIX")",
    R"(0x70108086/0/0/0/WDMA2/"PIIX3")",
    R"(0x71118086/0/0/0/UDMA33/"PIIX4")",
    R"(0x71998086/0/0/0/UDMA33/"PIIX4")",
    R"(0x84ca8086/0/0/0/UDMA33/"PIIX4")",
    R"(0x24218086/0/0/0/UDMA33/"ICH0")",
    R"(0x24118086/0/0/0/UDMA66/"ICH")",
    R"(0x76018086/0/0/0/UDMA66/"ICH")",
    R"(0x244a8086/0/0/0/UDMA100/"ICH2")",
    R"(0x244b8086/0/0/0/UDMA100/"ICH2")",
    R"(0x248a8086/0/0/0/UDMA100/"ICH3")",
    R"(0x248b8086/0/0/0/UDMA100/"ICH3")",
    R"(0x24cb8086/0/0/0/UDMA100/"ICH4")",
    R"(0x24ca8086/0/0/0/UDMA100/"ICH4")",
    R"(0x24db8086/0/0/0/UDMA100/"ICH5")",
    R"(0x24d18086/0/0/0/SATA150/"ICH5")",
    R"(0x24df8086/0/0/0/SATA150/"ICH5")",
    R"(0x25a28086/0/0/0/UDMA100/"6300ESB")",
    R"(0x25a38086/0/0/0/SATA150/"6300ESB")",
    R"(0x25b08086/0/0/0/SATA150/"6300ESB")",
    R"(0x266f8086/0/0/0/UDMA100/"ICH6")",
    R"(0x26518086/0/1/0/SATA150/"ICH6")",
    R"(0x26528086/0/1/0/SATA150/"ICH6")",
    R"(0x26538086/0/1/0/SATA150/"ICH6")",
    R"(0x27df8086/0/0/0/UDMA100/"ICH7")",
    R"(0x27c08086/0/1/0/SATA300/"ICH7")",
    R"(0x27c38086/0/1/0/SATA300/"ICH7")",
    R"(0x27c58086/0/1/0/SATA300/"ICH7")",
    R"(0x27c18086/0/1/0/SATA300/"ICH7")",
    R"(0x29208086/0/1/0/SATA300/"ICH9")",
    R"(0x29268086/0/1/0/SATA300/"ICH9")",
    R"(0x29218086/0/1/0/SATA300/"ICH9")",
    R"(0x29238086/0/1/0/SATA300/"ICH9")",
    R"(0x29228086/0/1/0/SATA300/"ICH9")",
    R"(0x29258086/0/1/0/SATA300/"ICH9")",
    R"(0x32008086/0/0/0/SATA150/"31244")",
};
// Number bases mix within a row: in 0x05961106/12/1/16 the revision is 0x12, or 18, while config b
// is decimal 16.
inline const char *const ata_via_southbridge_ids_rows[] = {
    R"(0x05861106/2/0/0/UDMA33/"82C586B")",
    R"(0x05861106/0/0/0/WDMA2/"82C586")",
    R"(0x05961106/12/1/16/UDMA66/"82C596B")",
    R"(0x05961106/0/0/0/UDMA33/"82C596")",
    R"(0x06861106/40/2/32/UDMA100/"82C686B")",
    R"(0x06861106/10/1/16/UDMA66/"82C686A")",
    R"(0x06861106/0/0/0/UDMA33/"82C686")",
    R"(0x82311106/0/2/32/UDMA100/"8231")",
    R"(0x30741106/0/2/0/UDMA100/"8233")",
    R"(0x31091106/0/2/0/UDMA100/"8233C")",
    R"(0x31471106/0/3/0/UDMA133/"8233A")",
    R"(0x31771106/0/3/0/UDMA133/"8235")",
    R"(0x32271106/0/3/0/UDMA133/"8237")",
    R"(0x33491106/0/3/0/UDMA133/"8251")",
};
// Id 0x33491106 is also in the southbridge rows, there as UDMA133 with 3/0 and here as SATA150
// with 0/128. Ids are therefore unique only within a table, and the two VIA lists cannot be merged
// into one lookup.
inline const char *const ata_via_ids_rows[] = {
    R"(0x31641106/0/0/0/UDMA133/"6410")",
    R"(0x31491106/0/7/0/SATA150/"6420")",
    R"(0x32491106/0/6/64/SATA150/"6421")",
    R"(0x33491106/0/0/128/SATA150/"8251")",
};
// Config a picks the row of hpt_column below. HPT370 has 1 and UDMA100; UDMA modes start at index
// 8, so UDMA5 is index 13, the last nonzero value there. HPT366 has 0 and UDMA66, ending at index
// 12. Some ids have no revision 0 row: 0x00081103 starts at 7.
inline const char *const ata_highpoint_ids_rows[] = {
    R"(0x00081103/7/3/0/UDMA133/"HPT374")",
    R"(0x00051103/2/2/0/UDMA133/"HPT372N")",
    R"(0x00051103/1/2/0/UDMA133/"HPT372")",
    R"(0x00071103/1/2/0/UDMA133/"HPT371")",
    R"(0x00041103/5/2/0/UDMA133/"HPT372")",
    R"(0x00041103/3/1/0/UDMA100/"HPT370")",
    R"(0x00041103/2/0/0/UDMA66/"HPT368")",
    R"(0x00041103/0/0/1/UDMA66/"HPT366")",
    R"(0x00061103/1/2/0/UDMA133/"HPT302")",
};
// Each id occurs once with revision 0, so the id alone selects the row. Config a 3 spans UDMA100,
// UDMA133, SATA150 and SATA300, so the mode cannot be derived from it.
inline const char *const ata_promise_ids_rows[] = {
    R"(0x4d33105a/0/0/0/UDMA33/"PDC20246")",
    R"(0x4d38105a/0/1/0/UDMA66/"PDC20262")",
    R"(0x0d38105a/0/1/0/UDMA66/"PDC20263")",
    R"(0x0d30105a/0/1/0/UDMA100/"PDC20265")",
    R"(0x4d30105a/0/1/0/UDMA100/"PDC20267")",
    R"(0x4d68105a/0/2/1/UDMA100/"PDC20268")",
    R"(0x4d69105a/0/2/0/UDMA133/"PDC20269")",
    R"(0x6268105a/0/2/1/UDMA100/"PDC20270")",
    R"(0x6269105a/0/2/0/UDMA133/"PDC20271")",
    R"(0x1275105a/0/2/0/UDMA133/"PDC20275")",
    R"(0x5275105a/0/2/4/UDMA133/"PDC20276")",
    R"(0x7275105a/0/2/0/UDMA133/"PDC20277")",
    R"(0x3318105a/0/3/64/SATA150/"PDC20318")",
    R"(0x3319105a/0/3/64/SATA150/"PDC20319")",
    R"(0x3371105a/0/3/16/SATA150/"PDC20371")",
    R"(0x3375105a/0/3/16/SATA150/"PDC20375")",
    R"(0x3376105a/0/3/16/SATA150/"PDC20376")",
    R"(0x3377105a/0/3/16/SATA150/"PDC20377")",
    R"(0x3373105a/0/3/16/SATA150/"PDC20378")",
    R"(0x3372105a/0/3/16/SATA150/"PDC20379")",
    R"(0x3571105a/0/3/32/SATA150/"PDC20571")",
    R"(0x3d75105a/0/3/32/SATA150/"PDC20575")",
    R"(0x3574105a/0/3/32/SATA150/"PDC20579")",
    R"(0x3570105a/0/3/32/SATA300/"PDC20771")",
    R"(0x3d73105a/0/3/32/SATA300/"PDC40775")",
    R"(0x6617105a/0/3/8/UDMA133/"PDC20617")",
    R"(0x6626105a/0/3/8/UDMA133/"PDC20618")",
    R"(0x6629105a/0/3/8/UDMA133/"PDC20619")",
    R"(0x6620105a/0/3/8/UDMA133/"PDC20620")",
    R"(0x6621105a/0/3/2/UDMA100/"PDC20621")",
    R"(0x6622105a/0/3/2/SATA150/"PDC20622")",
    R"(0x3d18105a/0/3/128/SATA150/"PDC40518")",
    R"(0x3519105a/0/3/128/SATA150/"PDC40519")",
    R"(0x3d17105a/0/3/128/SATA300/"PDC40718")",
    R"(0x3515105a/0/3/128/SATA300/"PDC40719")",
    R"(0x3577105a/0/3/128/SATA300/"PDC40779")",
};
// Config a values 3, 5 and 6 also occur as types in sis_timings, and the best modes agree: 5 and 6
// stop at UDMA100, 3 reaches UDMA133. Values 2, 7 and 8 have no timing entry.
inline const char *const ata_sis_ids_rows[] = {
    R"(0x01821039/0/2/0/SATA150/"182")",
    R"(0x01811039/0/2/0/SATA150/"181")",
    R"(0x01801039/0/2/0/SATA150/"180")",
    R"(0x09651039/0/3/0/UDMA133/"965")",
    R"(0x09641039/0/3/0/UDMA133/"964")",
    R"(0x09631039/0/3/0/UDMA133/"963")",
    R"(0x09621039/0/3/0/UDMA133/"962")",
    R"(0x07451039/0/5/0/UDMA100/"745")",
    R"(0x07351039/0/5/0/UDMA100/"735")",
    R"(0x07331039/0/5/0/UDMA100/"733")",
    R"(0x07301039/0/6/0/UDMA100/"730")",
    R"(0x06351039/0/5/0/UDMA100/"635")",
    R"(0x06331039/0/5/0/UDMA100/"633")",
    R"(0x06301039/30/6/0/UDMA100/"630S")",
    R"(0x06301039/0/7/0/UDMA66/"630")",
    R"(0x06201039/0/7/0/UDMA66/"620")",
    R"(0x05501039/0/7/0/UDMA100/"550")",
    R"(0x05401039/0/7/0/UDMA66/"540")",
    R"(0x05301039/0/7/0/UDMA66/"530")",
    R"(0x55131039/c2/8/1/UDMA33/"5513")",
    R"(0x55131039/0/8/1/WDMA2/"5513")",
};
// The counts are typed by hand, so adding or removing a row means changing its number here too.
// Being inline, the list is one shared object even when several source files include the header.
inline const Table tables[] = {
    {"ata_acard_ids", ata_acard_ids, ata_acard_ids_rows, 5},
    {"ata_ali_ids", ata_ali_ids, ata_ali_ids_rows, 8},
    {"ata_amd_ids", ata_amd_ids, ata_amd_ids_rows, 4},
    {"ata_ati_ids", ata_ati_ids, ata_ati_ids_rows, 6},
    {"ata_ite_ids", ata_ite_ids, ata_ite_ids_rows, 2},
    {"ata_jmicron_ids", ata_jmicron_ids, ata_jmicron_ids_rows, 5},
    {"ata_marvell_ids", ata_marvell_ids, ata_marvell_ids_rows, 6},
    {"ata_nvidia_ids", ata_nvidia_ids, ata_nvidia_ids_rows, 20},
    {"ata_serverworks_ids", ata_serverworks_ids, ata_serverworks_ids_rows, 5},
    {"ata_sii_ids", ata_sii_ids, ata_sii_ids_rows, 15},
    {"ata_intel_ids", ata_intel_ids, ata_intel_ids_rows, 36},
    {"ata_via_southbridge_ids", ata_via_southbridge_ids, ata_via_southbridge_ids_rows, 14},
    {"ata_via_ids", ata_via_ids, ata_via_ids_rows, 4},
    {"ata_highpoint_ids", ata_highpoint_ids, ata_highpoint_ids_rows, 9},
    {"ata_promise_ids", ata_promise_ids, ata_promise_ids_rows, 36},
    {"ata_sis_ids", ata_sis_ids, ata_sis_ids_rows, 21},
};
} // namespace ata_ref

namespace ata_ref {
// HighPoint timing dwords, one column per chip type (config a 0-3), down
// the modes PIO0-4, WDMA0-2, UDMA0-6.
inline const uint32_t hpt_column[4][15] = {
    {0x40d0a7aa, 0x40d0a7a3, 0x40d0a753, 0x40c8a742, 0x40c8a731, 0x20c8a797, 0x20c8a732,
     0x20c8a731, 0x10c8a731, 0x10cba731, 0x10caa731, 0x10cfa731, 0x10c9a731, 0, 0},
    {0x06914e57, 0x06914e43, 0x06514e33, 0x06514e22, 0x06514e21, 0x26514e97, 0x26514e33,
     0x26514e21, 0x16514e31, 0x164d4e31, 0x16494e31, 0x166d4e31, 0x16454e31, 0x16454e31, 0},
    {0x0d029d5e, 0x0d029d26, 0x0c829ca6, 0x0c829c84, 0x0c829c62, 0x2c82922e, 0x2c829266,
     0x2c829262, 0x1c829c62, 0x1c9a9c62, 0x1c929c62, 0x1c8e9c62, 0x1c8a9c62, 0x1c8a9c62,
     0x1c869c62},
    {0x0ac1f48a, 0x0ac1f465, 0x0a81f454, 0x0a81f443, 0x0a81f442, 0x228082ea, 0x22808254,
     0x22808242, 0x121882ea, 0x12148254, 0x120c8242, 0x128c8242, 0x12ac8242, 0x12848242,
     0x12808242},
};
} // namespace ata_ref

namespace ata_ref {
// SiS timings by chip type: PIO0-4, then WDMA0-2, then UDMA0 up (0 past
// the type's last mode).
struct SisTimings {
	// Types run from 3 to 6, not from 0, so match on this field instead of using the type as an
	// index; type 3 sits at index 0.
	int type;
	// Each array is indexed by the mode number within its own group: WDMA2 is wdma[2], not an
	// offset counted on from PIO. Type 3 needs the full 32 bits, while the values of the other
	// types fit in 16.
	uint32_t pio[5], wdma[3], udma[7];
};
// For types 4 to 6 the WDMA values repeat PIO2 to PIO4. Type 3 differs at WDMA0, 0x22196008
// against 0x04263008 for PIO2, so WDMA values cannot be derived from PIO ones for all types. A
// zero in the last UDMA slot of types 5 and 6 means there is no UDMA6 to check.
inline const SisTimings sis_timings[] = {
    {3,
     {0x28269008, 0x0c266008, 0x04263008, 0x0c0a3008, 0x05093008},
     {0x22196008, 0x0c0a3008, 0x05093008},
     {0x050939fc, 0x050936ac, 0x0509347c, 0x0509325c, 0x0509323c, 0x0509322c, 0x0509321c}},
    {4,
     {0xcb, 0x67, 0x44, 0x33, 0x31},
     {0x44, 0x33, 0x31},
     {0x8f31, 0x8a31, 0x8731, 0x8531, 0x8331, 0x8231, 0x8131}},
    {5,
     {0xcb, 0x67, 0x44, 0x33, 0x31},
     {0x44, 0x33, 0x31},
     {0x8b31, 0x8731, 0x8531, 0x8431, 0x8231, 0x8131, 0}},
    {6,
     {0x0c0b, 0x0607, 0x0404, 0x0303, 0x0301},
     {0x0404, 0x0303, 0x0301},
     {0xf301, 0xd301, 0xb301, 0xa301, 0x9301, 0x8301, 0}},
};
} // namespace ata_ref
