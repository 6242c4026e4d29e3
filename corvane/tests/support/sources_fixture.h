// Fixtures of the system source tests: a private copy of the recorded-style
// tool output, wrapper scripts that run the fake iw and hostapd_cli on it,
// and sysfs / debugfs trees. Each wrapper carries its own settings, so no
// test changes the environment of the test process.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace corvane::testing {

class SourceFixture {
 public:
  // `iw_env` / `hostapd_env`: extra "NAME=value" settings for the wrappers.
  explicit SourceFixture(const std::vector<std::string>& iw_env = {},
                         const std::vector<std::string>& hostapd_env = {}) {
    namespace fs = std::filesystem;
    data_ = dir_.file("data");
    fs::copy(fakes_dir() + "/sysource_data", data_, fs::copy_options::recursive);
    log_ = dir_.file("iw.log");
    iw_ = wrapper("iw", fakes_dir() + "/sysource_iw",
                  with(iw_env, {"SYSOURCE_IW_DATA=" + data_, "SYSOURCE_IW_LOG=" + log_}));
    hostapd_ = wrapper("hostapd_cli", fakes_dir() + "/sysource_hostapd_cli",
                       with(hostapd_env, {"SYSOURCE_HOSTAPD_DATA=" + data_}));
    sysfs_ = dir_.file("sysfs");
    debugfs_ = dir_.file("debugfs");
    fs::create_directory(sysfs_);
    fs::create_directory(debugfs_);
  }

  const std::string& iw() const { return iw_; }
  const std::string& hostapd_cli() const { return hostapd_; }
  const std::string& sysfs() const { return sysfs_; }
  const std::string& debugfs() const { return debugfs_; }
  std::string data(const std::string& name) const { return data_ + "/" + name; }
  const TempDir& dir() const { return dir_; }

  void write_data(const std::string& name, const std::string& text) const { dir_.write("data/" + name, text); }
  void remove_data(const std::string& name) const { std::filesystem::remove(data(name)); }

  // The argument lines of every iw run so far.
  std::vector<std::string> iw_runs() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  size_t count_runs(const std::string& args) const {
    size_t n = 0;
    for (const auto& l : iw_runs()) n += l == args;
    return n;
  }
  void clear_runs() const { std::filesystem::remove(log_); }

  // sysfs/PHY/device/driver -> `target`.
  void add_phy(const std::string& phy, const std::string& target) const {
    namespace fs = std::filesystem;
    fs::create_directories(sysfs_ + "/" + phy + "/device");
    fs::create_symlink(target, sysfs_ + "/" + phy + "/device/driver");
  }

 private:
  static std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  std::string wrapper(const std::string& name, const std::string& target, const std::vector<std::string>& env) const {
    std::ostringstream s;
    s << "#!/bin/sh\n";
    for (const auto& e : env) s << "export '" << e << "'\n";
    s << "exec '" << target << "' \"$@\"\n";
    return dir_.write(name, s.str(), 0755);
  }

  TempDir dir_;
  std::string data_, log_, iw_, hostapd_, sysfs_, debugfs_;
};

}  // namespace corvane::testing
