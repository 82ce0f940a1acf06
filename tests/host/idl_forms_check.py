#!/usr/bin/env python3
"""The types of the network-order and compact forms, as their description
lists them, against the definitions: every other type is host form.

usage: idl_forms_check.py IDLGEN_DIR FILE.idl...  (exit 1 on a difference)
"""

import sys

# Typed from the description of the wire forms.
NETWORK = {
    'if_msg_ifd_mup_down', 'if_msg_ifd_bulk_mup_down', 'if_msg_ifd_alarm_cmd',
    'if_msg_ifd_bulk_alarm_cmd', 're_msg_replication_info', 're_msg_slave_ack',
    'pfe_msg_peer_info_cmd_idl', 'pfe_msg_peer_info_cmd_idl_v1', 'pfe_msg_peer_info_reply_idl',
    'pfe_msg_resync_cmd_idl', 'pfe_msg_peer_ack_idl',
}
COMPACT_NAMED = {'dfw_iff_apply_info_blob', 'rsvd_idx'}
COMPACT_PREFIXES = ('_dfw_', 'quob_')


def main():
    sys.path.insert(0, sys.argv[1])
    import idlgen
    g = idlgen.Gen()
    for f in sorted(sys.argv[2:]):
        g.parse(f)
    g.check()
    bad = []
    for t in g.order:
        if t.is_union or t.is_extern:
            continue
        if t.name in NETWORK:
            want = 'network'
        elif t.name in COMPACT_NAMED or t.name.startswith(COMPACT_PREFIXES):
            want = 'compact'
        else:
            want = 'host'
        if t.form != want:
            bad.append('%s: %s form, described as %s' % (t.name, t.form, want))
        # The compact form has no IDR codec (and so two size constants).
        if t.has_idr() != (want != 'compact'):
            bad.append('%s: IDR codec %s' % (t.name, 'present' if t.has_idr() else 'missing'))
    for name in sorted(NETWORK | COMPACT_NAMED):
        if name not in g.types:
            bad.append('%s: not defined' % name)
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
