/*
 * Loads a JSON configuration file into one document and reads typed values from it, either by a
 * single key or by a path of nested keys. A key that is missing logs an error and returns the
 * given default, or a value-initialised T when no default is given. A key that exists with the
 * wrong JSON type throws std::runtime_error instead. Init must succeed before any lookup can find
 * a value, since the document stays null until then. GetValue is instantiated only for bool, int,
 * std::string and arrays of JSON values.
 */
#include "utils/config.h"

#include <stdexcept>

#include "common/json_reader.h"
#include "common/regular_file.h"
#include "utils/log.h"

namespace torv::utils {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "Config";
constexpr const char* kGetValueTag = "GetValue";

template <typename T>
T DefaultOrZero(const std::optional<T>& default_value) {
  // Yields false for bool, 0 for int and an empty string or vector otherwise.
  return default_value.has_value() ? *default_value : T{};
}

[[noreturn]] void ThrowMismatch(const std::string& key, const char* expected) {
  throw std::runtime_error("Type mismatch for key: " + key + ". Expected " + expected + ".");
}

template <typename T>
T Convert(const nlohmann::json& value, const std::string& key);

template <>
bool Convert<bool>(const nlohmann::json& value, const std::string& key) {
  if (!value.is_boolean()) ThrowMismatch(key, "boolean");
  return value.get<bool>();
}

template <>
int Convert<int>(const nlohmann::json& value, const std::string& key) {
  // Only JSON integers pass this check; a float such as 1.0 throws.
  if (!value.is_number_integer()) ThrowMismatch(key, "integer");
  return value.get<int>();
}

template <>
std::string Convert<std::string>(const nlohmann::json& value, const std::string& key) {
  if (!value.is_string()) ThrowMismatch(key, "string");
  return value.get<std::string>();
}

template <>
std::vector<nlohmann::json> Convert<std::vector<nlohmann::json>>(const nlohmann::json& value,
                                                                 const std::string& key) {
  if (!value.is_array()) ThrowMismatch(key, "JSON array");
  // The array's elements are copied out into a new vector.
  return std::vector<nlohmann::json>(value.begin(), value.end());
}

}  // namespace

template <typename T>
T GetValue(const nlohmann::json& node, const std::string& key, std::optional<T> default_value) {
  // A node that is not an object, such as null or an array, is treated as missing the key.
  if (node.is_object()) {
    const auto member = node.find(key);
    if (member != node.end()) return Convert<T>(*member, key);
  }
  TORV_LOG_ERROR(kGetValueTag, "Key: '{}' does not exist !", key);
  return DefaultOrZero(default_value);
}

int Config::Init(const std::string& path) {
  // The document is cleared first, so a failed Init keeps nothing from an earlier load.
  document_ = nullptr;
  std::string text;
  std::string error;
  if (!common::ReadRegularFile(path, text, error)) {
    TORV_LOG_ERROR(kTag, "{}", error);
    TORV_LOG_ERROR(kTag, "Read file failed: '{}' !!!", path);
    return -1;
  }
  // A parse error is only logged here; the check below decides. An empty object or array is
  // refused as well.
  if (!common::ParseJson(text, document_, error)) TORV_LOG_ERROR(kTag, "{}: {}", path, error);
  if (document_.is_null() || document_.empty()) {
    document_ = nullptr;
    TORV_LOG_ERROR(kTag, "Parse config file failed: '{}' !!!", path);
    return -1;
  }
  return 0;
}

template <typename T>
T Config::GetValue(const std::vector<std::string>&& keys, std::optional<T> default_value) const {
  // An empty key path returns the default without logging.
  if (keys.empty()) return DefaultOrZero(default_value);
  if (keys.size() == 1) return utils::GetValue<T>(document_, keys[0], default_value);
  const nlohmann::json* node = &document_;
  size_t i = 0;
  // The walk descends through objects until one step before the last key. For keys {"a","b","c"}:
  // at i=0 it finds a and 2≠3; at i=1 it finds b and 3==3, so it reads "c" from b. If "a" held a
  // number, i would reach 1, the loop would stop, and "b" would be logged.
  for (; node->is_object(); ++i) {
    const auto member = node->find(keys[i]);
    if (member == node->end()) break;
    node = &*member;
    if (i + 2 == keys.size()) return utils::GetValue<T>(*node, keys.back(), default_value);
  }
  TORV_LOG_ERROR(kGetValueTag, "Key: '{}' does not exist !", keys[i]);
  return DefaultOrZero(default_value);
}

bool Config::Contains(const std::vector<std::string>& keys) const {
  const nlohmann::json* node = &document_;
  for (const std::string& key : keys) {
    if (!node->is_object()) return false;
    const auto member = node->find(key);
    if (member == node->end()) return false;
    node = &*member;
  }
  // An empty key list matches nothing, even though the loop passes it by.
  return !keys.empty();
}

GlobalConfig* GlobalConfig::GetIns() {
  // A function-local static is built on the first call, and C++11 makes that initialisation
  // thread-safe.
  static GlobalConfig instance;
  return &instance;
}

// The templates are defined in this file, so only these four types link for callers.
#define TORV_CONFIG_INSTANTIATE(T)                                                     \
  template T GetValue<T>(const nlohmann::json&, const std::string&, std::optional<T>); \
  template T Config::GetValue<T>(const std::vector<std::string>&&, std::optional<T>) const;

TORV_CONFIG_INSTANTIATE(bool)
TORV_CONFIG_INSTANTIATE(int)
TORV_CONFIG_INSTANTIATE(std::string)
TORV_CONFIG_INSTANTIATE(std::vector<nlohmann::json>)

#undef TORV_CONFIG_INSTANTIATE

}  // namespace torv::utils
