#pragma once
// The routing-engine models' MAC maps change as devices are named: a
// snapshot taken before a test puts them back after it.

#include <cstring>
#include <vector>

#include "dev/qvthost/qvt_product.h"

struct QvtMacMaps {
	struct Saved {
		qvt_mac_map_entry *map;
		std::vector<qvt_mac_map_entry> copy;
	};
	std::vector<Saved> saved;
	QvtMacMaps()
	{
		qvt_mac_map_entry *maps[] = {qvt_mac_map_re10,        qvt_mac_map_re20,
					     qvt_mac_map_re30_fxp,    qvt_mac_map_re30_bcm,
					     qvt_mac_map_re40_fxp,    qvt_mac_map_re40_bcm,
					     qvt_mac_map_4core,       qvt_mac_map_q7_bcm,
					     qvt_mac_map_qzp_sfc_ix,  qvt_mac_map_qzp_lcc_bcm,
					     qvt_mac_map_qzp_lcc_em};
		for (auto *m : maps) {
			size_t n = 0;
			while (m[n].location != 255)
				n++;
			saved.push_back({m, std::vector<qvt_mac_map_entry>(m, m + n + 1)});
		}
		qvt_re_to_pfe_ifd_name[0] = qvt_re_to_ore_ifd_name[0] = '\0';
	}
	~QvtMacMaps()
	{
		for (auto &s : saved)
			memcpy(s.map, s.copy.data(), s.copy.size() * sizeof(qvt_mac_map_entry));
		qvt_re_to_pfe_ifd_name[0] = qvt_re_to_ore_ifd_name[0] = '\0';
		qvt_re_set_mgmt_ifd_name("fxp", 0);
	}
};
