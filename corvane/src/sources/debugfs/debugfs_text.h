// Internal to the debugfs module: reading the driver's files and parsing
// their contents, the steps under read_phy_debugfs and debugfs_links. Not
// for use by other modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "debugfs.h"
#include "util.h"

namespace corvane {

// Largest debugfs file read; the driver's files are a few KiB.
inline constexpr size_t DEBUGFS_FILE_MAX_BYTES = 4 << 20;

// The whole file, invalid UTF-8 replaced by U+FFFD; absent when unreadable,
// which includes anything but a regular file and a file over the limit.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// `read_text_file` of dir/name trimmed at both ends; absent when the file
// cannot be read or nothing remains.
std::optional<std::string> read_optional_text(const std::filesystem::path& dir, std::string_view name);

// The first run of ASCII digits in `text`; absent when there is none or it
// does not fit 64 bits.
std::optional<uint64_t> first_number(std::string_view text);

// The sections of a "tx_stats" file, one per "Phy X, Phy band N" header.
std::vector<TxStats> parse_tx_stats(std::string_view text);

// One table row of "xmit-queues" / "twt_stats"; header, separator and
// malformed rows give nothing.
std::optional<TxQueue> parse_queue_row(std::string_view line);
std::optional<TwtFlow> parse_twt_row(std::string_view line);

}  // namespace corvane
