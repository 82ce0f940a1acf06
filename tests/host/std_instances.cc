// The one instantiation of what std_instances.h declares.
#include "std_instances.h"

// Emits the code for each listed container here, giving the header's extern template declarations
// something to link against.
template class std::__cxx11::basic_string<char>;
template class std::vector<uint8_t>;
template class std::vector<uint16_t>;
template class std::vector<uint32_t>;
template class std::vector<int>;
template class std::vector<std::string>;
template class std::set<uint32_t>;
template class std::map<uint32_t, uint32_t>;
