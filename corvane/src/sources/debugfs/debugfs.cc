// The file-reading edge of the debugfs module: which files of a phy and a
// station are read, and how an unreadable one is tolerated.
#include "debugfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "debugfs_text.h"
#include "files.h"
#include "utf8.h"
#include "numbers.h"
#include "util.h"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// Phy, interface and station names come from other programs' output and
// become path components; one that could leave its directory is refused.
bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

template <typename Parse>
auto parse_rows(const std::optional<std::string>& text, Parse parse) {
  std::vector<typename decltype(parse(std::string_view()))::value_type> rows;
  if (!text) return rows;
  for (std::string_view line : split_lines(*text)) {
    if (auto row = parse(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

std::optional<std::string> read_text_file(const fs::path& path) {
  // Whatever sits at a driver's path is read as the driver would publish
  // it: a regular file of modest size. A FIFO must not block the poll, nor
  // a device or a huge file fill the memory.
  const FileReadLimits limits{DEBUGFS_FILE_MAX_BYTES, true};
  auto data = read_whole_file(path.string(), limits);
  if (!data) return std::nullopt;
  if (is_valid_utf8(*data)) return std::move(*data);
  return make_valid_utf8(*data);
}

std::optional<std::string> read_optional_text(const fs::path& dir, std::string_view name) {
  auto text = read_text_file(dir / name);
  if (!text) return std::nullopt;
  std::string_view t = trim_ws(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

HwStats read_phy_debugfs(const std::string& phy, const std::string& root) {
  HwStats h;
  h.phy = phy;
  if (!is_plain_component(phy)) return h;
  const fs::path dir = fs::path(root) / phy / "mt76";
  std::error_code ec;
  h.readable = fs::is_directory(dir, ec);
  if (!h.readable) return h;

  if (auto text = read_text_file(dir / "tx_stats")) h.tx = parse_tx_stats(*text);
  h.queues = parse_rows(read_text_file(dir / "xmit-queues"), parse_queue_row);
  h.twt = parse_rows(read_text_file(dir / "twt_stats"), parse_twt_row);
  h.rdd = read_optional_text(dir, "rdd_monitor");
  h.dfs_hw_pattern = read_optional_text(dir, "dfs_hw_pattern");
  return h;
}

std::vector<HwStats> read_debugfs_all(const std::vector<std::string>& phys, const std::string& root) {
  std::vector<HwStats> out;
  out.reserve(phys.size());
  for (const auto& phy : phys) out.push_back(read_phy_debugfs(phy, root));
  return out;
}

std::optional<DebugfsLink> debugfs_link_entry(const fs::directory_entry& entry) {
  const std::string name = make_valid_utf8(entry.path().filename().native());
  constexpr std::string_view LINK_PREFIX = "link-";
  if (name.size() <= LINK_PREFIX.size() || std::string_view(name).substr(0, LINK_PREFIX.size()) != LINK_PREFIX) {
    return std::nullopt;
  }
  auto id = parse_whole<uint32_t>(std::string_view(name).substr(LINK_PREFIX.size()));
  if (!id) return std::nullopt;
  DebugfsLink link;
  link.id = *id;
  if (auto addr = read_text_file(entry.path() / "addr")) link.addr = std::string(trim_ws(*addr));
  return link;
}

std::vector<DebugfsLink> debugfs_links(const std::string& phy, const std::string& iface, const std::string& mac,
                                       const std::string& root) {
  std::vector<DebugfsLink> links;
  const std::string netdev = "netdev:" + iface;
  if (!is_plain_component(phy) || !is_plain_component(netdev) || !is_plain_component(mac)) return links;
  const fs::path dir = fs::path(root) / phy / netdev / "stations" / mac;

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return links;
  while (it != fs::directory_iterator()) {
    if (auto link = debugfs_link_entry(*it)) links.push_back(std::move(*link));
    it.increment(ec);
    if (ec) break;
  }
  std::sort(links.begin(), links.end(), [](const DebugfsLink& a, const DebugfsLink& b) {
    if (a.id != b.id) return a.id < b.id;
    return a.addr < b.addr;
  });
  return links;
}

}  // namespace corvane
