// The table that `list` and `list-working` print: one aligned row per perch,
// sorted by id, under a header line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/types.hpp"

namespace vesk::perch_view {

struct Row {
  std::string id;
  std::string state;
  std::string online;  // "online" or "offline"
  std::string pid;
  std::string session;
  std::string age;
  std::string cwd;
};

// Rows of every perch that `keep` accepts (given its id, record and online
// test), sorted by id; an error when the perches cannot be listed.
using Keep = std::function<bool(const std::string& id, const types::InfoJson& record, bool online)>;
Result<std::vector<Row>> collect(const Keep& keep);

// Header plus aligned rows; `empty_line` alone when there are no rows.
std::string render(const std::vector<Row>& rows, std::string_view empty_line);

// `list [--all|--offline] [--here]`.
Result<std::string> list_text(bool all, bool offline, bool here);
// `list-working [SELF_ID]`: online worker perches, those of SELF_ID when given.
Result<std::string> list_working_text(const std::optional<std::string>& self_id);

}  // namespace vesk::perch_view
