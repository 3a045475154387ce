#include "handlers/args.h"

#include "operations/quvad_operations.h"

namespace jorv::handlers {

const Json* find_arg(const Json& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  const auto found = data.find(key);
  return found == data.end() ? nullptr : &*found;
}

std::string string_arg(const Json& data, std::string_view key) {
  const Json* value = find_arg(data, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

const Json::array_t& list_arg(const Json& data, std::string_view key) {
  static const Json::array_t kEmpty;
  const Json* value = find_arg(data, key);
  return value && value->is_array() ? value->get_ref<const Json::array_t&>() : kEmpty;
}

bool bool_arg(const Json& data, std::string_view key) {
  const Json* value = find_arg(data, key);
  return value && value->is_boolean() && value->get<bool>();
}

double number_arg(const Json& data, std::string_view key) {
  const Json* value = find_arg(data, key);
  return value ? operations::number_or_zero(*value) : 0.0;
}

Json base_reply(const std::string& type, const std::optional<std::string>& prefix,
                const Json& data) {
  Json reply = Json::object();
  reply["type"] = type;
  if (prefix) reply["prefix"] = *prefix;
  if (const Json* id = find_arg(data, "requestId")) reply["requestId"] = *id;
  return reply;
}

}  // namespace jorv::handlers
