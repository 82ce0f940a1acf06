/*
 * Declares the tables the CRC tests walk, where a CRC-8 row's crc covers its first len bytes and a
 * page row's all 30.
 */
#pragma once
// The reference CRCs tests/host/onewire_ref.py writes.
#include <cstdint>

struct onewire_crc8_row {
	int len;
	uint8_t data[40];
	uint8_t crc;
};
struct onewire_page_row {
	uint8_t data[30];
	uint16_t crc;
};
extern const onewire_crc8_row onewire_crc8_rows[];
extern const int onewire_crc8_count;
extern const onewire_page_row onewire_page_rows[];
extern const int onewire_page_count;
extern const uint8_t onewire_rom_example[8];
