// The ssh_config writer: one Host block per entry, in the dialect of the given OpenSSH
// version, with the "{{uid}}" placeholder filled in or its lines dropped.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/openssh_version.hpp"
#include "entry.hpp"
#include "error.hpp"
#include "options.hpp"

namespace tarvish {

// The text of one entry's block (its lines joined by "\n", plus one more "\n"), or
// nothing when the block has no keyword line left and `options.include_empty` is false.
// Fails with InvalidAddressFamily or UnsafeValue for this entry; prints nothing.
[[nodiscard]] std::expected<std::optional<std::string>, SSHConfigError> ssh_config_block(
    const SSHConfigEntry& entry, const common::OpenSshVersion& version, const Options& options);

// Parses `options.openssh_version` (OpenSSHVersionParseError before any output), then
// prints the block of each entry in order with one print call per block. An entry that
// fails ends the call; blocks printed before it stay on standard output. The entries are
// taken: each is dropped once its block is out.
[[nodiscard]] std::expected<void, SSHConfigError> write_ssh_config_entries(
    std::vector<SSHConfigEntry> ssh_config_entries, const Options& options);

// One entry's block built ahead, as soon as its entry is in: its aliases, for the order,
// and its text as ssh_config_block gives it.
struct PreparedBlock {
  std::vector<std::string> aliases;
  std::expected<std::optional<std::string>, SSHConfigError> text;
};

// The version's rules for prepare_block, decided once for all blocks.
struct Dialect {
  bool at_least_7_0;
  bool at_least_8_5;
};
Dialect dialect_of(const common::OpenSshVersion& version);

// The block of `entry` as write_ssh_config_entries would print it. For runs whose tarvish
// debug lines are off: the writer's own ("Skipping …") would show in the server's order.
[[nodiscard]] PreparedBlock prepare_block(SSHConfigEntry entry, Dialect dialect, const Options& options);

// Prints the prepared blocks in order, as write_ssh_config_entries prints its entries:
// the first that failed ends the call, those before it stay printed.
[[nodiscard]] std::expected<void, SSHConfigError> write_prepared_blocks(std::vector<PreparedBlock> blocks);

}  // namespace tarvish
