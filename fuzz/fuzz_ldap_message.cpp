// Feeds arbitrary bytes, in chunks the input chooses, to the response framing and decoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ldapv3/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk sizes, so one input explores several splits.
  const std::size_t step = (data[0] % 16) + 1;
  std::span<const std::uint8_t> rest(data + 1, size - 1);

  (void)ldapv3::proto::decode_message(rest);

  ldapv3::proto::MessageReader reader;
  std::size_t chunk = step;
  while (!rest.empty()) {
    const std::size_t n = chunk < rest.size() ? chunk : rest.size();
    reader.feed(rest.first(n));
    rest = rest.subspan(n);
    chunk = chunk % 7 + step;
    while (true) {
      auto m = reader.next();
      if (!m) return 0;
      if (!*m) break;
    }
  }
  return 0;
}
