#!/usr/bin/env python3
"""The CAM status texts and the device quirk rows, typed again here and
written as C++ tables for the host tests to compare the kernel's with."""
import argparse

STATUS = """
00 CCB request is in progress
01 CCB request completed without error
02 CCB request aborted by the host
03 Unable to abort CCB request
04 CCB request completed with an error
05 CAM subsytem is busy
06 CCB request was invalid
07 Supplied Path ID is invalid
08 Device Not Present
09 Unable to terminate I/O CCB request
0a Selection Timeout
0b Command timeout
0c SCSI Status Error
0d Message Reject Reveived
0e SCSI Bus Reset Sent/Received
0f Uncorrectable parity/CRC error
10 Auto-Sense Retrieval Failed
11 No HBA Detected
12 Data Overrun error
13 Unexpected Bus Free
14 Target Bus Phase Sequence Failure
15 CCB length supplied is inadequate
16 Unable to provide requested capability
17 SCSI BDR Message Sent
18 CCB request terminated by the host
19 Unrecoverable Host Bus Adapter Error
1a The request was too large for this host
1b Unconditionally Re-queue Request
33 Initiator Detected Error Message Received
34 Resource Unavailable
35 Unacknowledged Event by Host
36 Message Received in Host Target Mode
37 Invalid CDB received in Host Target Mode
38 Invalid Lun
39 Invalid Target ID
3a Function Not Available
3b Nexus Not Established
3c Invalid Initiator ID
3d CDB Received
3e LUN Already Enabled for Target Mode
3f SCSI Bus Busy
"""

# type/media | vendor | product | revision | quirks | min tags | max tags
QUIRKS = """
0/2|QUANTUM|XP39100*|*|0|24|32
0/2|QUANTUM|XP34550*|*|0|24|32
0/2|QUANTUM|XP32275*|*|0|24|32
0/2|MICROP|4421-07*|*|0|0|0
0/2|HP|C372*|*|0|0|0
0/2|MICROP|3391*|x43h|0|0|0
0/2|QUANTUM|QM39100*|*|0|24|32
0/2|QUANTUM|QM318000*|*|0|24|32
0/2|SEAGATE|ST410800*|71*|0|0|0
0/2|SEAGATE|ST34520*|*|0|2|2
0/2|SEAGATE|ST36530*|*|0|2|2
0/2|SEAGATE|ST39140*|*|0|2|2
0/2|IBM|DCAS*|*|0|0|0
0/1|iomega|jaz*|*|0|0|0
0/2|CONNER|CFP2107*|*|0|0|0
0/2|VMware*|*|*|1|2|255
0/2|SAMSUNG|WN34324U*|*|0|0|0
0/2|WDIGTL|WDE*|*|0|0|0
0/2|WDIGTL|ENTERPRISE|*|0|0|0
0/2|SAMSUNG|WN321010S*|*|0|2|32
13/2|SUN|SENA|*|1|0|0
255/3|DPT|*|*|3|0|255
5/1|SONY|CD-ROM CDU*|*|1|0|0
4/1|SONY|CD-R   CDU9*|*|1|0|0
4/1|YAMAHA|CDR100*|*|1|0|0
1/1|EXABYTE|EXB-8200*|*|3|0|0
1/1|EXABYTE|IPL-6860*|*|3|0|0
0/2|HITACHI|DK31*|*|1|2|255
0/2|HITACHI|DK32CJ*|J8A8|1|0|0
0/2|HITACHI|OPEN*|*|4|2|1024
1/1|TANDBERG| TDC 3600|U07:|2|0|0
0/2|Maxtor|1394 storage|*|2|0|0
1/1|CALIPER|CP150|*|1|0|0
1/1|KENNEDY|96X2*|*|1|0|0
3/2|Cabletrn|EA41*|*|1|0|0
3/2|CABLETRN|EA41*|*|1|0|0
0/2|TERASOLU|TRC-22|*|0|55|255
0/2|VERITAS|*|*|4|2|1024
255/3|MaxOptix|Tahiti 1|*|1|0|0
0/2|easyRAID|*|*|8|2|255
13/2|DP|BACKPLANE|*|1|0|0
255/3|*|*|*|0|2|255
"""


def cstr(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    out = ['// Written by cam_ref.py.', '#include "cam_ref.h"', '']
    rows = [l.split(' ', 1) for l in STATUS.strip().splitlines()]
    out.append('const cam_ref_status cam_ref_status_rows[] = {')
    for code, text in rows:
        out.append('    {0x%s, %s},' % (code, cstr(text)))
    out.append('};')
    out.append('const int cam_ref_status_count = %d;' % len(rows))
    out.append('')
    out.append('const cam_ref_quirk cam_ref_quirk_rows[] = {')
    qs = [l.split('|') for l in QUIRKS.strip().splitlines()]
    for tm, v, p, r, q, mn, mx in qs:
        t, m = tm.split('/')
        out.append('    {%s, %s, %s, %s, %s, %s, %s, %s},' %
                   (t, m, cstr(v), cstr(p), cstr(r), q, mn, mx))
    out.append('};')
    out.append('const int cam_ref_quirk_count = %d;' % len(qs))
    with open(args.out, 'w') as f:
        f.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
