/*
 * Builds the signoff envelope, reads the generation from the Psyche status file, and names the
 * wrapper's pid file, each from the self id or the text it is given.
 */
#include "live/wrapper/seams.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/veskery.hpp"
#include "vesk/poll_envelope.hpp"

namespace vesk::wrapper::seams {

std::string compose_init_signoff_payload(std::string_view timestamp, std::string_view final_commune) {
  std::string body = "Signoff initiated by Self";
  // The final commune follows a blank line only when one is given; the timestamp is escaped as an
  // attribute and the body as event text.
  if (!final_commune.empty()) body += fmt::format("\n\nFINAL COMMUNE:\n{}", final_commune);
  return fmt::format("<EVENT type=\"init_signoff\" timestamp=\"{}\">{}</EVENT>", poll::event_attr_escape(timestamp),
                     poll::event_body_escape(body));
}

void commit_psyche_history(const std::filesystem::path&, std::string_view) {}

uint32_t read_status_generation(std::string_view self_id) {
  auto text = veskery::read_file(veskery::status_dir() / (std::string(self_id) + ".json"));
  if (!text) return 0;
  auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // A missing file, bad JSON, or a generation that is absent, negative or not an integer gives 0,
  // as does one above UINT32_MAX, which is not truncated.
  if (!j.is_object() || !j.contains("generation") || !j["generation"].is_number_unsigned()) return 0;
  const auto g = j["generation"].get<uint64_t>();
  return g > UINT32_MAX ? 0 : static_cast<uint32_t>(g);
}

std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id) {
  return veskery::veskery_dir() / fmt::format(".psyche-wrapper-{}.pid", self_id);
}

std::string session_start_context(std::string_view) { return {}; }

}  // namespace vesk::wrapper::seams
