// The AT keyboard's default maps: the US layout by key code, the ISO
// 8859-1 dead-key table and the function-key strings.

#include "dev/atkbdc/atkbdreg.h"

#define F(n) (F_FN + (n) - 1)
#define S(n) (F_SCR + (n) - 1)
#define ALL(a) {{a, a, a, a, a, a, a, a}, 0xff, 0}
// Letters: control codes under ctrl, the high half under alt; caps lock
// inverts shift.
#define LETTER(c)                                                              \
	{{c, (c) - 32, (c) & 0x1f, (c) & 0x1f, (c) | 0x80, ((c) - 32) | 0x80,  \
	  ((c) & 0x1f) | 0x80, ((c) & 0x1f) | 0x80},                           \
	 0x00, FLAG_LOCK_C}
// Printable keys without a control code.
#define PRINT(c, s)                                                            \
	{{c, s, NOP, NOP, (c) | 0x80, (s) | 0x80, NOP, NOP}, 0x33, 0}
// Printable keys with one.
#define PRINTC(c, s, k)                                                        \
	{{c, s, k, k, (c) | 0x80, (s) | 0x80, (k) | 0x80, (k) | 0x80}, 0x00, 0}
#define FNKEY(n) {{F(n), F(n + 12), F(n + 24), F(n + 36), S(n), S(n), S(n), S(n)}, 0xff, 0}
// Keypad keys: the cursor function, or the digit under num lock.
#define PAD(fn, c)                                                             \
	{{F(fn), c, c, c, (c) | 0x80, (c) | 0x80, (c) | 0x80, (c) | 0x80},     \
	 0x80, FLAG_LOCK_N}
#define SAME(c) {{c, c, c, c, (c) | 0x80, (c) | 0x80, (c) | 0x80, (c) | 0x80}, 0x00, 0}
#define ENTER {{0x0d, 0x0d, 0x0a, 0x0a, 0x8d, 0x8d, 0x8a, 0x8a}, 0x00, 0}

const struct keymap_t atkbd_default_keymap = {
    109,
    {
	ALL(NOP),                                                    // 0
	{{0x1b, 0x1b, 0x1b, 0x1b, 0x9b, 0x9b, DBG, 0x1b}, 0x02, 0},  // 1 Esc
	PRINT('1', '!'),                                             // 2
	PRINTC('2', '@', 0x00),                                      // 3
	PRINT('3', '#'), PRINT('4', '$'), PRINT('5', '%'),           // 4-6
	PRINTC('6', '^', 0x1e),                                      // 7
	PRINT('7', '&'), PRINT('8', '*'), PRINT('9', '('),           // 8-10
	PRINT('0', ')'),                                             // 11
	PRINTC('-', '_', 0x1f),                                      // 12
	PRINT('=', '+'),                                             // 13
	{{0x08, 0x08, 0x7f, 0x7f, 0x88, 0x88, 0xff, 0xff}, 0x00, 0}, // 14 BS
	{{0x09, BTAB, NOP, NOP, 0x89, BTAB, NOP, NOP}, 0x77, 0},     // 15 Tab
	LETTER('q'), LETTER('w'), LETTER('e'), LETTER('r'),          // 16-19
	LETTER('t'), LETTER('y'), LETTER('u'), LETTER('i'),          // 20-23
	LETTER('o'), LETTER('p'),                                    // 24-25
	PRINTC('[', '{', 0x1b), PRINTC(']', '}', 0x1d),              // 26-27
	ENTER,                                                       // 28
	ALL(LCTRK),                                                  // 29
	LETTER('a'), LETTER('s'), LETTER('d'), LETTER('f'),          // 30-33
	LETTER('g'), LETTER('h'), LETTER('j'), LETTER('k'),          // 34-37
	LETTER('l'),                                                 // 38
	PRINT(';', ':'), PRINT('\'', '"'), PRINT('`', '~'),          // 39-41
	ALL(LSH),                                                    // 42
	PRINTC('\\', '|', 0x1c),                                     // 43
	LETTER('z'), LETTER('x'), LETTER('c'), LETTER('v'),          // 44-47
	LETTER('b'), LETTER('n'), LETTER('m'),                       // 48-50
	PRINT(',', '<'), PRINT('.', '>'), PRINT('/', '?'),           // 51-53
	ALL(RSH),                                                    // 54
	SAME('*'),                                                   // 55
	ALL(LALTK),                                                  // 56
	{{' ', ' ', 0x00, 0x00, 0xa0, 0xa0, SUSP, 0xa0}, 0x02, 0},   // 57 space
	ALL(CLK),                                                    // 58
	FNKEY(1), FNKEY(2), FNKEY(3), FNKEY(4), FNKEY(5),                 // 59-63
	FNKEY(6), FNKEY(7), FNKEY(8), FNKEY(9), FNKEY(10),                // 64-68
	ALL(NLK), ALL(SLK),                                          // 69-70
	PAD(49, '7'), PAD(50, '8'), PAD(51, '9'),                    // 71-73
	ALL(F(52)),                                                  // 74 KP-
	PAD(53, '4'), PAD(54, '5'), PAD(55, '6'),                    // 75-77
	ALL(F(56)),                                                  // 78 KP+
	PAD(57, '1'), PAD(58, '2'), PAD(59, '3'),                    // 79-81
	PAD(60, '0'),                                                // 82
	{{F(61), '.', F(61), F(61), F(61), F(61), RBT, RBT}, 0xbf,   // 83 KP.
	 FLAG_LOCK_N},
	ALL(NOP), ALL(NOP), ALL(NOP),                                // 84-86
	FNKEY(11), FNKEY(12),                                          // 87-88
	ENTER,                                                       // 89 KP Enter
	ALL(RCTRK),                                                  // 90
	SAME('/'),                                                   // 91 KP/
	{{NEXT, PREV, DBG, DBG, NOP, NOP, NOP, NOP}, 0xff, 0},       // 92 PrtSc
	ALL(RALTK),                                                  // 93
	ALL(F(49)), ALL(F(50)), ALL(F(51)),                          // 94-96
	ALL(F(53)), ALL(F(55)),                                      // 97-98
	ALL(F(57)), ALL(F(58)), ALL(F(59)),                          // 99-101
	{{F(60), PASTE, F(60), F(60), F(60), F(60), F(60), F(60)},   // 102 Ins
	 0xff, 0},
	{{F(61), F(61), F(61), F(61), F(61), F(61), RBT, RBT}, 0xff, // 103 Del
	 0},
	{{SLK, SPSC, SLK, SPSC, SUSP, NOP, SUSP, NOP}, 0xff, 0},     // 104 Pause
	ALL(F(62)), ALL(F(63)), ALL(F(64)),                          // 105-107
	ALL(NOP),                                                    // 108 Break
    }};

#define END {0, 0}
const struct accentmap_t atkbd_default_accentmap = {
    15,
    {
	{0x60, {{'A', 0xc0}, {'E', 0xc8}, {'I', 0xcc}, {'O', 0xd2}, {'U', 0xd9},
		{'a', 0xe0}, {'e', 0xe8}, {'i', 0xec}, {'o', 0xf2}, {'u', 0xf9},
		END}},
	{0xb4, {{'A', 0xc1}, {'E', 0xc9}, {'I', 0xcd}, {'O', 0xd3}, {'U', 0xda},
		{'Y', 0xdd}, {'a', 0xe1}, {'e', 0xe9}, {'i', 0xed}, {'o', 0xf3},
		{'u', 0xfa}, {'y', 0xfd}, END}},
	{0x5e, {{'A', 0xc2}, {'E', 0xca}, {'I', 0xce}, {'O', 0xd4}, {'U', 0xdb},
		{'a', 0xe2}, {'e', 0xea}, {'i', 0xee}, {'o', 0xf4}, {'u', 0xfb},
		END}},
	{0x7e, {{'A', 0xc3}, {'N', 0xd1}, {'O', 0xd5}, {'a', 0xe3}, {'n', 0xf1},
		{'o', 0xf5}, END}},
	{0x00, {END}},
	{0x00, {END}},
	{0x00, {END}},
	{0xa8, {{'A', 0xc4}, {'E', 0xcb}, {'I', 0xcf}, {'O', 0xd6}, {'U', 0xdc},
		{'a', 0xe4}, {'e', 0xeb}, {'i', 0xef}, {'o', 0xf6}, {'u', 0xfc},
		{'y', 0xff}, END}},
	{0x00, {END}},
	{0xb0, {{'A', 0xc5}, {'a', 0xe5}, END}},
	{0xb8, {{'C', 0xc7}, {'c', 0xe7}, END}},
	{0x00, {END}},
	{0x00, {END}},
	{0x00, {END}},
	{0x00, {END}},
    }};

#define CSI(c) {{0x1b, '[', c}, 3}
#define ONE(c) {{c}, 1}
const struct fkeytab_t atkbd_default_fkeytab[NUM_FKEYS] = {
    CSI('M'), CSI('N'), CSI('O'), CSI('P'), CSI('Q'), CSI('R'),  // 0-5
    CSI('S'), CSI('T'), CSI('U'), CSI('V'), CSI('W'), CSI('X'),  // 6-11
    CSI('Y'), CSI('Z'), CSI('a'), CSI('b'), CSI('c'), CSI('d'),  // 12-17
    CSI('e'), CSI('f'), CSI('g'), CSI('h'), CSI('i'), CSI('j'),  // 18-23
    CSI('k'), CSI('l'), CSI('m'), CSI('n'), CSI('o'), CSI('p'),  // 24-29
    CSI('q'), CSI('r'), CSI('s'), CSI('t'), CSI('u'), CSI('v'),  // 30-35
    CSI('w'), CSI('x'), CSI('y'), CSI('z'), CSI('@'), CSI('['),  // 36-41
    CSI('\\'), CSI(']'), CSI('^'), CSI('_'), CSI('`'), CSI('{'), // 42-47
    CSI('H'), CSI('A'), CSI('I'), ONE('-'), CSI('D'), CSI('E'),  // 48-53
    CSI('C'), ONE('+'), CSI('F'), CSI('B'), CSI('G'), CSI('L'),  // 54-59
    ONE(0x7f), CSI('J'), CSI('~'), CSI('}'),                     // 60-63
};
