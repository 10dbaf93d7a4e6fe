// A JSON configuration file read by paths of nested keys with typed getters. An absent key is
// logged and answered with the default; a present key of the wrong JSON type throws
// std::runtime_error ("Type mismatch for key: ..."), which the reader's caller must catch.
//
// Threads: not locked; concurrent getters are safe once Init has returned.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace torv::utils {

// Reads one member of one JSON object. Instantiated for bool, int, std::string and
// std::vector<nlohmann::json>.
template <typename T>
T GetValue(const nlohmann::json& node, const std::string& key, std::optional<T> default_value);

class Config {
 public:
  virtual ~Config() = default;

  // 0 on success; -1 when the file cannot be read or holds no usable JSON document.
  int Init(const std::string& path);

  // keys name nested objects, the last one the value. An empty path answers the default.
  template <typename T>
  T GetValue(const std::vector<std::string>&& keys, std::optional<T> default_value) const;
  // Whether the path of nested keys names a value: an optional key is read only when present,
  // so that its absence is no error line.
  bool Contains(const std::vector<std::string>& keys) const;

 protected:
  nlohmann::json document_;
};

// The process-wide configuration; its document stays null unless someone calls Init on it.
class GlobalConfig : public Config {
 public:
  static GlobalConfig* GetIns();

 private:
  GlobalConfig() = default;
};

}  // namespace torv::utils
