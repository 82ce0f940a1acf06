#pragma once
// A whole file's bytes, read in one call: a stream iterator took a call
// per byte (seconds for a 32 MB image under the sanitizers at -O0). A
// file that cannot be opened or read gives no bytes.

#include <fstream>
#include <string>
#include <vector>

inline std::vector<unsigned char> file_bytes(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	if (!f.seekg(0, std::ios::end))
		return {};
	std::streamoff size = f.tellg();
	if (size <= 0 || !f.seekg(0))
		return {};
	std::vector<unsigned char> bytes((size_t)size);
	f.read(reinterpret_cast<char *>(bytes.data()), size);
	bytes.resize((size_t)f.gcount());
	return bytes;
}
