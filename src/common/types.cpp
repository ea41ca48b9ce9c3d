/*
 * Converts perch records between InfoJson and JSON text, and guards their reads and writes.
 * Parsing streams the nlohmann SAX events into RecordReader, which tracks container depth and the
 * current top-level key to decide, per event, whether a value fills a field, is skipped, or fails
 * the record; finish() then checks the required keys. Serialising builds an ordered_json in
 * declaration order, passing every string through utf8::lossy. Both write paths keep the newest
 * MAX_PROJECT_HISTORY names and refuse text over RECORD_LIMITS.max_bytes; reading applies
 * RECORD_LIMITS and a UTF-8 check before parsing.
 */
#include "common/types.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_file.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"

namespace vesk::types {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One row per state: the enum value, its exact JSON spelling and its display name, so json_text,
// perch_state_from_json and display_name all share one table.
struct StateName {
  PerchState state;
  std::string_view json;
  std::string_view display;
};

constexpr std::array<StateName, 7> kStates = {{
    {PerchState::Listener, "listener", "Listener"},
    {PerchState::Capsule, "capsule", "Capsule"},
    {PerchState::Live, "live", "Live"},
    {PerchState::Psyche, "psyche", "Psyche"},
    {PerchState::Spine, "spine", "Spine"},
    {PerchState::Touch, "touch", "Touch"},
    {PerchState::Working, "working", "Working"},
}};

// Linear search over the seven rows; the returned reference points into the constexpr table, so
// string_views taken from it stay valid for the whole program.
const StateName& state_name(PerchState state) {
  for (const auto& s : kStates) {
    if (s.state == state) return s;
  }
  return kStates[0];  // unreachable for a declared value
}

// The enumerators before Unknown must keep the order of kKeys: field_of casts a kKeys index to
// Field and key_of indexes kKeys by the enumerator, so Unknown, which has no entry, must not reach
// key_of.
enum class Field {
  VeskId, Started, Mode, Pid, SessionId, State,
  ParentPid, ParentId, AgentId, Cwd, ProjectHistory, TranscriptPath, ParentStartTime, Unknown,
};

constexpr std::array<std::string_view, 13> kKeys = {
    "vesk_id", "started", "mode", "pid", "session_id", "state",
    "parent_pid", "parent_id", "agent_id", "cwd", "project_history", "transcript_path", "parent_start_time",
};

// For example "pid" sits at index 3 and yields Field::Pid; any other key yields Unknown, which
// makes its whole value skipped.
Field field_of(std::string_view key) {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<Field>(i);
  }
  return Field::Unknown;
}

std::string_view key_of(Field f) { return kKeys[static_cast<size_t>(f)]; }

// Walks the parser's events once and fills the record directly, so that the
// checks the DOM would hide stay visible: a key given twice, the exact kind of
// a number (integer, negative, fraction), and null where it is not allowed.
// Values of unknown keys are skipped at any depth.
class RecordReader : public nlohmann::json_sax<json> {
 public:
  // Holds only the first failure: fail() and parse_error leave it alone once set, so the message
  // names the earliest problem in the text.
  std::string error;

  // A parse or type error wins over missing keys; optional keys that never appeared keep the
  // defaults of InfoJson.
  Result<InfoJson> finish() {
    if (!error.empty()) return Error(error, ErrorKind::InvalidData);
    // Checked in declaration order, so {"vesk_id":"a"} reports "missing field `started`" first; a
    // required key given as null has already failed in null().
    for (Field f : {Field::VeskId, Field::Started, Field::Mode, Field::Pid, Field::SessionId,
                    Field::State}) {
      if (!seen_.count(std::string(key_of(f)))) {
        return Error(fmt::format("missing field `{}`", key_of(f)), ErrorKind::InvalidData);
      }
    }
    return std::move(rec_);
  }

  // Null is accepted only for the six optional fields, resetting them to absent as if the key were
  // missing; null for a required key or inside project_history fails.
  bool null() override {
    if (skipping()) return true;
    if (in_history()) return fail("invalid type: null, expected a string");
    // Reached only at depth 0, i.e. when the whole document is a bare scalar; the same holds for
    // the identical checks in string() and number().
    if (!top_value()) return fail("expected an object");
    switch (field_) {
      case Field::ParentPid: rec_.parent_pid.reset(); return true;
      case Field::ParentId: rec_.parent_id.reset(); return true;
      case Field::AgentId: rec_.agent_id.reset(); return true;
      case Field::Cwd: rec_.cwd.reset(); return true;
      case Field::TranscriptPath: rec_.transcript_path.reset(); return true;
      case Field::ParentStartTime: rec_.parent_start_time.reset(); return true;
      default: return wrong_type("null");
    }
  }

  bool boolean(bool) override { return scalar("a boolean"); }

  bool number_integer(number_integer_t val) override {
    // Only negative numbers arrive here; "-0" reads as 0.
    if (val >= 0) return number(static_cast<uint64_t>(val));
    return scalar("a negative integer");
  }

  bool number_unsigned(number_unsigned_t val) override { return number(val); }

  // Any number with a fraction or exponent, such as 5.0 for pid, is a type error even when its
  // value is whole.
  bool number_float(number_float_t, const string_t&) override { return scalar("a floating-point number"); }

  bool string(string_t& val) override {
    // lenient() makes a string under parent_start_time read as though the key were absent.
    if (skipping() || lenient()) return true;
    if (in_history()) {
      // The newest names only: a planted history of a million costs no more.
      auto& history = rec_.project_history;
      // Dropping the oldest entry before each push keeps at most MAX_PROJECT_HISTORY names: a list
      // of 150 leaves names 51 to 150, in their order.
      if (history.size() == MAX_PROJECT_HISTORY) history.erase(history.begin());
      history.push_back(std::move(val));
      return true;
    }
    if (!top_value()) return fail("expected an object");
    switch (field_) {
      case Field::VeskId: rec_.vesk_id = std::move(val); return true;
      case Field::Started: rec_.started = std::move(val); return true;
      case Field::Mode: rec_.mode = std::move(val); return true;
      case Field::SessionId: rec_.session_id = std::move(val); return true;
      case Field::ParentId: rec_.parent_id = std::move(val); return true;
      case Field::AgentId: rec_.agent_id = std::move(val); return true;
      case Field::Cwd: rec_.cwd = std::move(val); return true;
      case Field::TranscriptPath: rec_.transcript_path = std::move(val); return true;
      // Any string is taken as the text form of pid, such as "BUSY"; no content check is made.
      case Field::Pid: rec_.pid = PidValue::Text(std::move(val)); return true;
      case Field::State:
        // The match is exact, so "Live" fails with "unknown variant `Live` for key `state`".
        if (auto s = perch_state_from_json(val)) {
          rec_.state = *s;
          return true;
        }
        return fail(fmt::format("unknown variant `{}` for key `state`", val));
      case Field::Unknown: return true;
      default: return wrong_type("a string");
    }
  }

  bool binary(binary_t&) override { return scalar("binary data"); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    // Setting field_ to Unknown makes skipping() true for everything inside, while the key stays
    // in seen_, so a second parent_start_time still fails as a duplicate.
    if (lenient()) field_ = Field::Unknown;
    if (!skipping() && (in_history() || (top_value() && field_ != Field::Unknown))) {
      return in_history() ? fail("invalid type: map, expected a string") : wrong_type("a map");
    }
    return deeper();
  }

  // Only top-level keys are tracked, so keys inside skipped nested values may repeat freely; a
  // repeated unknown top-level key fails just as a known one does.
  bool key(string_t& val) override {
    if (depth_ != 1) return true;
    if (!seen_.insert(val).second) return fail(fmt::format("duplicate field `{}`", val));
    field_ = field_of(val);
    return true;
  }

  bool end_object() override {
    --depth_;
    return true;
  }

  // A document that is an array fails at once; the record itself must be an object.
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("invalid type: sequence, expected an object");
    if (lenient()) field_ = Field::Unknown;
    // Opening project_history sets history_open_, so in_history() holds for its direct elements at
    // depth 2 and an array or object nested inside it fails.
    if (!skipping() && top_value() && field_ == Field::ProjectHistory) {
      rec_.project_history.clear();
      history_open_ = true;
    } else if (!skipping() && (in_history() || field_ != Field::Unknown)) {
      return in_history() ? fail("invalid type: sequence, expected a string") : wrong_type("a sequence");
    }
    return deeper();
  }

  bool end_array() override {
    --depth_;
    // Only project_history can hold a container whose close brings depth back to 1 with
    // history_open_ set, so clearing here ends history mode exactly when that array closes.
    if (depth_ == 1) history_open_ = false;
    return true;
  }

  // A syntax error keeps an earlier semantic message if there is one; returning false stops the
  // parser.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = json_file::parser_error_text(ex);
    return false;
  }

 private:
  InfoJson rec_;
  // Every top-level key seen so far, known or unknown, for duplicate detection and for the
  // required-key check in finish().
  std::set<std::string> seen_;
  // The key whose value comes next; it stays set after that value until the next key replaces it.
  Field field_ = Field::Unknown;
  int depth_ = 0;             // containers open, the record itself included
  bool history_open_ = false;  // inside the project_history array

  bool top_value() const { return depth_ == 1; }
  bool in_history() const { return history_open_ && depth_ == 2; }
  // Inside a value that belongs to an unknown key.
  bool skipping() const {
    // Three cases: anything inside a nested container (depth above 2), a container under an
    // unknown key at depth 2 (a known key's container has already failed), or the unknown key's
    // own value at depth 1. In {"x":{"y":[1]}} the 1 arrives at depth 3 and is skipped.
    return depth_ > 2 || (depth_ == 2 && !history_open_) || (depth_ == 1 && field_ == Field::Unknown);
  }
  // The owner's start time came after the record's first keys: a value of
  // another type (from a writer that knows nothing of it) is skipped as an
  // unknown key's is, and the record reads as one without it.
  bool lenient() const { return top_value() && field_ == Field::ParentStartTime; }

  // A record is flat; what nests under an unknown key is skipped, but only
  // as deep as any whole-document read goes.
  bool deeper() {
    // With MAX_DEPTH n, opening a container when n are already open fails, so at most n levels,
    // the record included, are accepted.
    if (static_cast<size_t>(depth_) >= json_file::MAX_DEPTH) {
      return fail(fmt::format("nested deeper than {} levels", json_file::MAX_DEPTH));
    }
    ++depth_;
    return true;
  }

  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  bool wrong_type(std::string_view what) {
    // Pid takes either a number or a string, so every other type yields the same message.
    if (field_ == Field::Pid) return fail("data did not match any variant of untagged enum PidValue");
    return fail(fmt::format("invalid type: {} for key `{}`", what, key_of(field_)));
  }

  // The shared path for booleans, negative integers, floats and binary data, none of which any
  // known key accepts.
  bool scalar(std::string_view what) {
    if (skipping() || lenient()) return true;
    if (in_history()) return fail(fmt::format("invalid type: {}, expected a string", what));
    if (!top_value()) return fail("expected an object");
    return wrong_type(what);
  }

  bool number(uint64_t val) {
    if (skipping()) return true;
    if (in_history()) return fail("invalid type: integer, expected a string");
    if (!top_value()) return fail("expected an object");
    // A pid or parent_pid of 4294967296 exceeds uint32_t and fails as "an integer out of range";
    // parent_start_time takes the full uint64_t range.
    const bool fits = val <= std::numeric_limits<uint32_t>::max();
    if (field_ == Field::Pid && fits) {
      rec_.pid = PidValue::Number(static_cast<uint32_t>(val));
      return true;
    }
    if (field_ == Field::ParentPid && fits) {
      rec_.parent_pid = static_cast<uint32_t>(val);
      return true;
    }
    // A negative or fractional parent_start_time never reaches here; scalar() skips it through
    // lenient(), and the record reads as one without it.
    if (field_ == Field::ParentStartTime) {
      rec_.parent_start_time = val;
      return true;
    }
    return wrong_type(fits ? "an integer" : "an integer out of range");
  }
};

// Applied to every string written, so bytes that are not UTF-8 become U+FFFD instead of making the
// dump throw.
std::string clean(const std::string& text) { return utf8::lossy(text); }

}  // namespace

std::string_view json_text(PerchState state) { return state_name(state).json; }

std::optional<PerchState> perch_state_from_json(std::string_view text) {
  for (const auto& s : kStates) {
    if (s.json == text) return s.state;
  }
  return std::nullopt;
}

std::string_view display_name(PerchState state) { return state_name(state).display; }

std::ostream& operator<<(std::ostream& os, PerchState state) { return os << display_name(state); }

std::optional<uint32_t> PidValue::number() const {
  if (const auto* n = std::get_if<uint32_t>(&v_)) return *n;
  return std::nullopt;
}

std::optional<std::string> PidValue::text() const {
  if (const auto* t = std::get_if<std::string>(&v_)) return *t;
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, const PidValue& pid) {
  if (auto n = pid.number()) return os << "Number(" << *n << ")";
  // Relies on the variant holding text whenever number() is empty; the text form prints as
  // Text("BUSY").
  return os << "Text(\"" << *pid.text() << "\")";
}

InfoJson InfoJson::new_record(std::string vesk_id, std::string mode, uint32_t pid,
                              std::string session_id, PerchState state,
                              std::optional<uint32_t> parent_pid, std::optional<std::string> cwd) {
  InfoJson rec;
  rec.vesk_id = std::move(vesk_id);
  // Stamped at the moment of the call in local time, so TZ decides the zone label.
  rec.started = time::format_timestamp();
  rec.mode = std::move(mode);
  rec.pid = PidValue::Number(pid);
  rec.session_id = std::move(session_id);
  rec.state = state;
  rec.parent_pid = parent_pid;
  rec.cwd = std::move(cwd);
  return rec;
}

std::string InfoJson::to_json_text() const {
  ordered_json j = ordered_json::object();
  j["vesk_id"] = clean(vesk_id);
  j["started"] = clean(started);
  j["mode"] = clean(mode);
  if (auto n = pid.number()) {
    j["pid"] = *n;
  } else {
    j["pid"] = clean(*pid.text());
  }
  j["session_id"] = clean(session_id);
  j["state"] = std::string(json_text(state));
  if (parent_pid) j["parent_pid"] = *parent_pid;
  if (parent_id) j["parent_id"] = clean(*parent_id);
  if (agent_id) j["agent_id"] = clean(*agent_id);
  if (cwd) j["cwd"] = clean(*cwd);
  if (!project_history.empty()) {
    ordered_json list = ordered_json::array();
    // Subtracting the min avoids underflow: 130 names give skip 30 and keep the newest 100, while
    // 40 names give skip 0.
    const size_t skip = project_history.size() - std::min(project_history.size(), MAX_PROJECT_HISTORY);
    for (auto it = project_history.begin() + static_cast<std::ptrdiff_t>(skip); it != project_history.end(); ++it) {
      list.push_back(clean(*it));
    }
    j["project_history"] = std::move(list);
  }
  if (transcript_path) j["transcript_path"] = clean(*transcript_path);
  if (parent_start_time) j["parent_start_time"] = *parent_start_time;
  // Compact output with ensure_ascii off, so non-ASCII text is written as raw UTF-8; the replace
  // handler covers any invalid bytes that clean() did not see.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<InfoJson> parse_info_json(std::string_view text) {
  RecordReader reader;
  const bool ok = json::sax_parse(text, &reader);
  // Ensures a stopped parse never reaches finish() with an empty error, where it would pass as
  // success or as a missing field.
  if (!ok && reader.error.empty()) reader.error = "malformed record";
  return reader.finish();
}

namespace {

Status write_within_limits(const fs::path& info_json, const std::string& text) {
  // The same max_bytes the readers apply, so a record is never written that read_file would then
  // refuse for its size; on refusal nothing is written and the old file stays.
  if (text.size() > RECORD_LIMITS.max_bytes) {
    return Error(fmt::format("{}: the record would take {} bytes, more than the {} its readers read", info_json.native(),
                             text.size(), RECORD_LIMITS.max_bytes),
                 ErrorKind::InvalidData);
  }
  return veskery::atomic_write_string(info_json, text);
}

}  // namespace

Status write_info(const fs::path& info_json, const InfoJson& record) {
  return write_within_limits(info_json, record.to_json_text());
}

Status write_info_document(const fs::path& info_json, json_file::Document record) {
  // Only an array is trimmed, keeping its last MAX_PROJECT_HISTORY entries whatever their type; a
  // project_history of another type and every unknown key pass through unchanged. For example, 120
  // entries lose the first 20.
  if (const auto history = record.find("project_history"); history != record.end() && history->is_array()) {
    auto& names = history->get_ref<json_file::Document::array_t&>();
    if (names.size() > MAX_PROJECT_HISTORY) {
      names.erase(names.begin(), names.end() - static_cast<std::ptrdiff_t>(MAX_PROJECT_HISTORY));
    }
  }
  return write_within_limits(info_json, record.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

// Collapses every kind of failure to empty, so the caller cannot tell a missing record from a
// damaged or momentarily unreadable one.
std::optional<InfoJson> read_info(const fs::path& info_json) {
  auto rec = read_info_checked(info_json);
  if (!rec) return std::nullopt;
  return std::move(rec).value();
}

Result<InfoJson> read_info_checked(const fs::path& info_json) {
  // The size and link limits come first, then UTF-8 validity, then parsing, and each error is
  // prefixed with the path.
  auto text = veskery::read_file(info_json, RECORD_LIMITS);
  if (!text) return text.error();
  if (!utf8::is_valid(*text)) return Error(fmt::format("{}: not UTF-8", info_json.native()), ErrorKind::InvalidData);
  auto rec = parse_info_json(*text);
  // Every parse failure is reported as InvalidData, so a caller can treat the file as damaged and
  // not as temporarily unreadable.
  if (!rec) return Error(fmt::format("{}: {}", info_json.native(), rec.error().message), ErrorKind::InvalidData);
  return rec;
}

}  // namespace vesk::types
