#!/usr/bin/env python3
"""The message types, attachment codes and link-level extension kinds that
select the media, service, system, filter and peer records, typed from
their descriptions apart from sys/idl, against the unions of the family
files (which code picks which record, and which attachments the union
holds by reference).

usage: idl_media_arms.py FILE.idl..."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools',
                                'idlgen'))

import idlgen  # noqa: E402

# rts_msg: message type -> body.
MESSAGES = """13 mgr_msg 14 dfw_msg 27 ifvc_msg 46 ifvp_msg 49 rts_commit_msg 68 pic_msg
69 ksync_msg 72 gencfg_msg 91 ksdb_msg 92 bulkstats_msg 93 fmgrp_msg 96 pktinject_msg
97 ddos_msg 33 rt_cos_fqstats_msg 95 rt_cos_voqstats_msg 40 sample_msg 48 rts_sysconf_msg"""

# rts_msg_info: attachment code -> record; '*' marks an arm held by reference.
ATTACHMENTS = """0x9 if_pfe_sonet_j1_path 0xa *if_pfe_sonet_options 0xf if_pfe_pos_options
0x14 *aos_ioctl_data 0x15 *atm_options 0x16 if_pfe_atm_options 0x1b if_pfe_ds3_options
0x21 if_pfe_ge_options 0x25 ge_safilter 0x30 if_pfe_e3_options 0x34 if_pfe_ds1_options
0x4a if_pfe_ds0_options 0x5c password_msg 0x5d if_pfe_multiservice_options 0x65 aos_red_list
0x66 atm_crmode 0x6d ge_eafilter 0xa9 ge_eafilter 0x76 if_pfe_sonet_trig
0x84 if_pfe_pppoe_options 0x85 if_pfe_pppoe_params 0x86 if_pfe_pppoe_info
0x8a if_pfe_redundancy_options 0x8f if_ppp_chap_options_msg 0x91 *if_llc2_options
0x93 if_uppp_tlv 0xaa if_pfe_sonet_apsg_config 0xb1 if_pfe_sonet_aps_info 0xb9 if_ppp_options
0xd2 *if_pfe_demux_options 0xd5 if_pfe_ce_options 0xd6 if_pfe_autoconf_ifl_options
0xd7 *if_pfe_autoconf_ifd_options 0xdd sa_filter 0xde ea_filter 0xe2 ksdb_service_info_seq
0xe5 if_pfe_otn_tti 0xe6 *if_pfe_otn_options 0xe7 if_pfe_otn_trig 0xeb if_pfe_otn_apsg_config
0xec if_pfe_otn_aps_info 0xed if_pfe_sul_info 0xee if_pfe_sul_params
0xef if_pfe_sul_tunnel_token 0xf0 if_sul_ifl_status 0xf1 if_sul_ifl_vc_status
0xf2 if_ut_ifl_token_status 0xf5 dfw_apply_info 0xfd sul_remote_ea_filter
0xfe sul_rsd_remote_ea_filter 0x101 if_pfe_xt_params 0x102 if_pfe_sd_tunnel_token
0x103 if_pfe_optics_options 0x104 if_pfe_ima_group_options 0x109 if_pfe_ima_link_options
0x10e if_pfe_dynifbw_options 0x116 *ifftlv_l2tp_session_info 0x11d if_pfe_pppoe_uifl_options
0x124 if_pfe_sul_ifl_servno 0x12e clksync_info_tlv 0x130 if_pfe_pm_inst_info
0x131 if_svcs_lb_options 0x136 if_pfe_fc_options 0x13d clksync_capab_tlv 0x140 if_services_tlv
0x141 rd_pfe_redun_info 0x142 rd_group_redun_info 0x14b if_pfe_sonet_aps_fast_switch
0x14c ge_agg_parent_info 0x1000001 pictlv_app_mode 0x1000002 pictlv_presence
0x1000003 pictlv_msp_options 0x1000004 pictlv_pic_bounce 0x1000005 pictlv_other_options
0xa000001 rts_commit_relay_conn_tlv"""

# sdl_info: extension kind -> record (every other kind has no arm).
EXTENSIONS = """1 tunnel_vrf_parms 2 tcc_ether_info 3 ppp_ifl_sdl_info 4 ifka_conf
6 vlan_tag_map_idl 8 ml_ifl_opt 9 mlopt 10 agg_opt 11 vpci_info 12 iflmi_conf 14 ifmfr_conf
15 sdl_ae_lacp_opt 18 atm_mpt_repl_info"""


def pairs(text):
    w = text.split()
    return [(int(w[i], 0), w[i + 1]) for i in range(0, len(w), 2)]


def main():
    g = idlgen.Gen()
    for d in sorted(sys.argv[1:]):
        g.parse(d)
    g.check()
    bad = []

    def arms(name):
        return {a.code: a for a in g.types[name].arms}

    msg = arms('rts_msg')
    for code, t in pairs(MESSAGES):
        a = msg.get(code)
        if a is None or a.tname != t:
            bad.append('rts_msg %d: %s, typed %s' % (code, a and a.tname, t))
    att = arms('rts_msg_info')
    for code, t in pairs(ATTACHMENTS):
        ref = t.startswith('*')
        t = t.lstrip('*')
        a = att.get(code)
        if a is None or a.tname != t or a.ref != ref:
            bad.append('rts_msg_info %#x: %s%s, typed %s%s' % (
                code, a and a.tname, ' ref' if a is not None and a.ref else '', t,
                ' ref' if ref else ''))
    sdl = arms('sdl_info')
    want = dict(pairs(EXTENSIONS))
    for code in sorted(set(sdl) | set(want)):
        got = sdl[code].tname if code in sdl else None
        if got != want.get(code):
            bad.append('sdl_info %d: %s, typed %s' % (code, got, want.get(code)))
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
