// Fuzzes the version parser and checks the order on up to three versions per input,
// one per line: printed form read back, antisymmetry, transitivity.
#include "common/openssh_version.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<common::OpenSshVersion> versions;
    while (versions.size() < 3) {
        const auto nl = input.find('\n');
        const auto line = input.substr(0, nl);
        if (auto v = common::OpenSshVersion::parse(line)) {
            if (v->to_string() != line) {
                std::abort();
            }
            versions.push_back(std::move(*v));
        }
        if (nl == std::string_view::npos) {
            break;
        }
        input.remove_prefix(nl + 1);
    }
    for (const auto& a : versions) {
        for (const auto& b : versions) {
            if ((a <=> b) != (0 <=> (b <=> a)) || (a == b) != ((a <=> b) == 0)) {
                std::abort();
            }
            for (const auto& c : versions) {
                if (a <= b && b <= c && !(a <= c)) {
                    std::abort();
                }
            }
        }
    }
    return 0;
}
