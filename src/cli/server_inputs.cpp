#include "cli/server_inputs.hpp"

#include "common/file_content.hpp"
#include "common/white_space.hpp"

namespace tamrinet::cli {

common::result<std::string> readTokenFile(const std::string& path) {
  auto content = common::readFileContent(path);
  if (!content) return common::fail(content.error());
  return std::string(common::trimWhiteSpace(*content));
}

std::set<std::string> splitOrigins(std::string_view list) {
  std::set<std::string> origins;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view piece = common::trimWhiteSpace(list.substr(0, comma));
    if (!piece.empty()) origins.emplace(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return origins;
}

}  // namespace tamrinet::cli
