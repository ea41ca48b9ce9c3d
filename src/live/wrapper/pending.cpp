#include "live/wrapper/pending.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/veskery.hpp"

namespace vesk::wrapper::pending {
namespace {

using json = nlohmann::ordered_json;

constexpr std::chrono::seconds DEFAULT_RETRY_BASE{30};
constexpr uint32_t MAX_PAUSE_FACTOR = 20;
constexpr const char* RETRY_ENV = "VESK_PSYCHE_RETRY_SECS";

// Messages are up to one frame each and may pile up through a long outage:
// the file is read whatever its size. It is never a link (OWN_FILE's rule).
constexpr veskery::ReadLimits QUEUE_FILE{std::numeric_limits<size_t>::max(), false};

Error malformed(std::string_view why) { return Error(fmt::format("not a pending record: {}", why), ErrorKind::InvalidData); }

std::optional<Delivery> delivery_of(const json& j) {
  if (!j.is_object()) return std::nullopt;
  for (const char* key : {"target", "from", "body"}) {
    if (!j.contains(key) || !j.at(key).is_string()) return std::nullopt;
  }
  return Delivery{j.at("target").get<std::string>(), j.at("from").get<std::string>(), j.at("body").get<std::string>()};
}

}  // namespace

std::string render(const Record& record) {
  json j;
  j["messages"] = json::array();
  for (const auto& m : record.messages) j["messages"].push_back(m);
  j["outbox"] = json::array();
  for (const auto& d : record.outbox) j["outbox"].push_back({{"target", d.target}, {"from", d.from}, {"body", d.body}});
  j["told_self"] = record.told_self;
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<Record> parse(std::string_view text) {
  const json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return malformed("broken JSON");
  if (!j.is_object()) return malformed("not an object");
  if (!j.contains("messages") || !j.at("messages").is_array()) return malformed("no \"messages\" list");
  if (!j.contains("outbox") || !j.at("outbox").is_array()) return malformed("no \"outbox\" list");
  if (!j.contains("told_self") || !j.at("told_self").is_boolean()) return malformed("no \"told_self\" flag");
  Record record;
  for (const auto& m : j.at("messages")) {
    if (!m.is_string()) return malformed("a message that is not text");
    record.messages.push_back(m.get<std::string>());
  }
  for (const auto& d : j.at("outbox")) {
    auto delivery = delivery_of(d);
    if (!delivery) return malformed("an outbox entry without target, from and body");
    record.outbox.push_back(std::move(*delivery));
  }
  record.told_self = j.at("told_self").get<bool>();
  return record;
}

std::chrono::seconds retry_base() {
  const char* text = std::getenv(RETRY_ENV);
  if (text == nullptr || *text == '\0') return DEFAULT_RETRY_BASE;
  char* end = nullptr;
  errno = 0;
  const unsigned long long secs = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || *text == '-' || secs == 0 || secs > 86400) return DEFAULT_RETRY_BASE;
  return std::chrono::seconds(static_cast<int64_t>(secs));
}

std::chrono::seconds retry_pause(uint32_t failures, std::chrono::seconds base) {
  const auto most = base * MAX_PAUSE_FACTOR;
  auto pause = base;
  for (uint32_t i = 1; i < failures && pause < most; ++i) pause *= 2;
  return std::min(pause, most);
}

std::vector<std::string> Queue::take_up() {
  auto text = veskery::read_file(file_, QUEUE_FILE);
  if (!text) {
    if (text.error().kind == ErrorKind::NotFound) return {};
    return {fmt::format("pending: {}; starting without it", text.error().message)};
  }
  auto record = parse(*text);
  if (record) {
    record_ = std::move(*record);
    if (record_.empty()) return {};
    return {fmt::format("pending: {} message(s) wait from an earlier wrapper and are answered first; {} answer(s) "
                        "wait for delivery",
                        record_.messages.size(), record_.outbox.size())};
  }
  // Kept beside, for a person to read: nothing in it is thrown away.
  const fs::path aside = veskery::pending_set_aside_file_in(file_.parent_path(), veskery::now_epoch_secs());
  std::error_code ec;
  fs::rename(file_, aside, ec);
  return {fmt::format("pending: {} is {}; {}", file_.string(), record.error().message,
                      ec ? fmt::format("could not set it aside: {}", ec.message())
                         : fmt::format("set aside as {}", aside.filename().string()))};
}

Status Queue::push(std::string message) {
  record_.messages.push_back(std::move(message));
  return save();
}

Status Queue::pop(std::vector<Delivery> answers) {
  if (!record_.messages.empty()) record_.messages.pop_front();
  for (auto& a : answers) record_.outbox.push_back(std::move(a));
  return save();
}

Status Queue::send_later(std::vector<Delivery> deliveries) {
  if (deliveries.empty()) return {};
  for (auto& d : deliveries) record_.outbox.push_back(std::move(d));
  return save();
}

Status Queue::set_outbox(std::vector<Delivery> outbox) {
  if (outbox == record_.outbox) return {};
  record_.outbox = std::move(outbox);
  return save();
}

Status Queue::set_told_self(bool told) {
  if (record_.told_self == told) return {};
  record_.told_self = told;
  return save();
}

bool Queue::due(SteadyClock::time_point now) const { return has_messages() && now >= retry_at_; }

std::optional<uint64_t> Queue::wait_left(SteadyClock::time_point now) const {
  if (!has_messages() || now >= retry_at_) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::seconds>(retry_at_ - now).count();
  return static_cast<uint64_t>(std::max<int64_t>(left, 1));
}

std::chrono::seconds Queue::failed(SteadyClock::time_point now, std::chrono::seconds base) {
  ++failures_;
  const auto pause = retry_pause(failures_, base);
  retry_at_ = now + pause;
  return pause;
}

void Queue::answered() {
  failures_ = 0;
  retry_at_ = {};
}

Status Queue::save() const {
  if (record_.empty()) {
    if (::unlink(file_.c_str()) == 0 || errno == ENOENT) return {};
    return Error(fmt::format("{}: {}", file_.string(), std::strerror(errno)), ErrorKind::Io);
  }
  return veskery::atomic_write_string(file_, render(record_));
}

}  // namespace vesk::wrapper::pending
