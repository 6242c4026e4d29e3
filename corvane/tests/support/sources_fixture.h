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

// A recorded data set of the system source tests: the folder
// sources/system/fixtures/NAME, loaded with SourceFixture::load_data.
inline std::string system_data_set(const std::string& name) {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "sources" / "system" / "fixtures" / name)
      .string();
}

class SourceFixture {
 public:
  // `iw_env` / `hostapd_env`: extra "NAME=value" settings for the wrappers.
  explicit SourceFixture(const std::vector<std::string>& iw_env = {},
                         const std::vector<std::string>& hostapd_env = {}) {
    namespace fs = std::filesystem;
    data_ = dir_.file("data");
    fs::copy(fakes_dir() + "/sysource_data", data_, fs::copy_options::recursive);
    log_ = dir_.file("iw.log");
    hostapd_log_ = dir_.file("hostapd_cli.log");
    iw_ = wrapper("iw", fakes_dir() + "/sysource_iw",
                  with(iw_env, {"SYSOURCE_IW_DATA=" + data_, "SYSOURCE_IW_LOG=" + log_}));
    hostapd_ = wrapper("hostapd_cli", fakes_dir() + "/sysource_hostapd_cli",
                       with(hostapd_env, {"SYSOURCE_HOSTAPD_DATA=" + data_, "SYSOURCE_HOSTAPD_LOG=" + hostapd_log_}));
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
  // Every file of `dir` over the data of the same name.
  void load_data(const std::string& dir) const {
    namespace fs = std::filesystem;
    for (const auto& e : fs::directory_iterator(dir)) {
      fs::copy_file(e.path(), data(e.path().filename().string()), fs::copy_options::overwrite_existing);
    }
  }
  void remove_data(const std::string& name) const { std::filesystem::remove(data(name)); }

  // The argument lines of every iw run so far.
  std::vector<std::string> iw_runs() const { return lines_of(log_); }
  // The same for hostapd_cli.
  std::vector<std::string> hostapd_runs() const { return lines_of(hostapd_log_); }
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

  // The lines of a file a fake wrote; none when it wrote nothing.
  static std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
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
  std::string data_, log_, hostapd_log_, iw_, hostapd_, sysfs_, debugfs_;
};

}  // namespace corvane::testing
