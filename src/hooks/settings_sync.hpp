// Mirroring the session's $VESK and $LIVE into the `env` of the settings file
// the agent CLI reads, so its shell tool has them too. The file is the user's
// and often holds secrets: it is never created, only its two members change,
// it is replaced whole or not at all, and nothing of it but the two values is
// ever printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesk::settings_sync {

// The value of the last `export VESK=...` line, unquoted as the shell reads
// it (env_file::last_export).
std::optional<std::string> parse_vesk_from_env_file(std::string_view text);

// The document with env.VESK and env.LIVE set; none when they already hold
// these values or the document is not an object.
std::optional<nlohmann::ordered_json> compute_settings_update(const nlohmann::ordered_json& doc,
                                                              std::string_view vesk, std::string_view live);

// Sets the `env` members VESK and LIVE of the settings file to this session's
// export lines.
void sync_settings_json();

}  // namespace vesk::settings_sync
