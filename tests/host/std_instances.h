// The standard containers most test files use, instantiated once
// (std_instances.cc) instead of in every file: each file would otherwise
// compile its own copy of every member it calls (at -O0, with ASan), and
// in C++20 the library leaves std::string to each file too.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

extern template class std::__cxx11::basic_string<char>;
extern template class std::vector<uint8_t>;
extern template class std::vector<uint16_t>;
extern template class std::vector<uint32_t>;
extern template class std::vector<int>;
extern template class std::vector<std::string>;
extern template class std::set<uint32_t>;
extern template class std::map<uint32_t, uint32_t>;
