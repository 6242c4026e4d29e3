// The one reader of whole files. Reads through EINTR, closes what it opens
// and never follows the file's growth past a limit the caller sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>

namespace corvane {

// `err` is the errno value, or 0 for a refusal of the reader's own (then
// `text` says why); `text` is the system error text otherwise.
struct FileReadError {
  int err = 0;
  std::string text;
};

struct FileReadLimits {
  // A longer file is refused as a whole.
  size_t max_bytes = std::numeric_limits<size_t>::max();
  // Refuse anything but a regular file (a FIFO, a device, a directory),
  // judged on the opened descriptor, so that the open never blocks and no
  // endless device is read.
  bool regular_only = false;
  // Refuse a symbolic link as the last part of the path (ELOOP), for a
  // caller that has already decided which file the path is.
  bool no_follow = false;
};

// The file's bytes as they are.
std::expected<std::string, FileReadError> read_whole_file(const std::string& path, const FileReadLimits& limits = {});

// The file's text, refused with "stream did not contain valid UTF-8" when
// it is not valid UTF-8.
std::expected<std::string, FileReadError> read_utf8_file(const std::string& path, const FileReadLimits& limits = {});

}  // namespace corvane
