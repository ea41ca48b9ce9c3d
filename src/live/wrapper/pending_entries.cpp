/*
 * Turns the store's entries and its state file into JSON text and back, one small object per file.
 * The render functions write only the fields that differ from their defaults. The read functions
 * check each field's type and, on a wrong shape, return an InvalidData error, so that the queue
 * can tell a damaged entry (set aside) from a missing one. list, remove_litter and peek walk the
 * `pending/` directory: peek gives a read-only view and never sets anything aside.
 */
#include "live/wrapper/pending_entries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/file_replace.hpp"

namespace vesk::wrapper::pending_entries {
namespace {

using json = nlohmann::json;
using veskery::PendingKind;

constexpr veskery::ReadLimits STATE_FILE{4096, false};

// InvalidData keeps these errors apart from NotFound, which callers check before setting a file
// aside.
Error malformed(std::string_view why) { return Error(std::string(why), ErrorKind::InvalidData); }

}  // namespace

// Indent -1 gives one compact line. The replace handler turns invalid UTF-8 in a message into
// replacement characters instead of throwing, so such a message is still recorded, though altered.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

std::string render_message(std::string_view message, std::string_view origin) {
  json j{{"message", message}};
  // An empty origin is left out, and read_origin gives "" for a missing one, so "no origin" and ""
  // are the same.
  if (!origin.empty()) j["origin"] = origin;
  return dump(j);
}

std::string render_parcel(const Delivery& d, uint64_t for_seq, std::optional<int64_t> sent_after) {
  // "for" is 0 for answers that answer no queued message (send_later, the first form).
  json j{{"target", d.target}, {"from", d.from}, {"body", d.body}, {"for", for_seq}};
  if (sent_after) j["sent_after"] = *sent_after;
  return dump(j);
}

std::optional<std::string> text_at(const json_file::Document& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<json_file::Document> read_object(const fs::path& file, veskery::ReadLimits limits) {
  auto doc = json_file::read(file, limits);
  if (!doc) return doc.error();
  // Valid JSON that is not an object, such as an array or a number, is refused like damaged text.
  if (!doc->is_object()) return malformed(fmt::format("{}: not a JSON object", file.native()));
  return doc;
}

Result<std::string> read_message(const fs::path& file) {
  auto doc = read_object(file, ENTRY_FILE);
  if (!doc) return doc.error();
  auto text = text_at(*doc, "message");
  if (!text) return malformed(fmt::format("{}: no \"message\" text", file.native()));
  return *text;
}

std::string read_origin(const fs::path& file) {
  auto doc = read_object(file, ENTRY_FILE);
  // Any read error gives "", the same as an entry without an origin.
  return doc ? text_at(*doc, "origin").value_or("") : std::string();
}

std::optional<Delivery> delivery_of(const json_file::Document& doc) {
  auto target = text_at(doc, "target");
  auto from = text_at(doc, "from");
  auto body = text_at(doc, "body");
  if (!target || !from || !body) return std::nullopt;
  return Delivery{std::move(*target), std::move(*from), std::move(*body)};
}

Result<Parcel> read_parcel(const fs::path& file) {
  auto doc = read_object(file, ENTRY_FILE);
  if (!doc) return doc.error();
  auto delivery = delivery_of(*doc);
  const auto for_seq = doc->find("for");
  // "for" must be an unsigned number: a negative or fractional value makes the whole answer
  // unreadable.
  if (!delivery || for_seq == doc->end() || !for_seq->is_number_unsigned()) {
    return malformed(fmt::format("{}: not an answer with target, from, body and for", file.native()));
  }
  Parcel parcel{std::move(*delivery), for_seq->get<uint64_t>(), std::nullopt};
  // A sent_after of the wrong type is dropped rather than refused: the answer is then delivered
  // again instead of being set aside.
  if (const auto mark = doc->find("sent_after"); mark != doc->end() && mark->is_number_integer()) {
    parcel.sent_after = mark->get<int64_t>();
  }
  return parcel;
}

Result<State> read_state(const fs::path& file) {
  auto doc = read_object(file, STATE_FILE);
  if (!doc) return doc.error();
  const auto flag = doc->find("told_self");
  const auto head = doc->find("head");
  const auto refusals = doc->find("refusals");
  // Refusals above UINT32_MAX are refused, so the cast below never truncates: 4294967296 would
  // otherwise read back as 0.
  if (flag == doc->end() || !flag->is_boolean() || head == doc->end() || !head->is_number_unsigned() ||
      refusals == doc->end() || !refusals->is_number_unsigned() || refusals->get<uint64_t>() > UINT32_MAX) {
    return malformed(fmt::format("{}: not a state with told_self, head and refusals", file.native()));
  }
  // The optional fields start at their defaults and are filled below only when present.
  State saved{flag->get<bool>(), head->get<uint64_t>(), static_cast<uint32_t>(refusals->get<uint64_t>()), {}, false, 0};
  // A note that cannot be read is no note: at worst the message is sent again.
  saved.kept_in = text_at(*doc, "kept_in").value_or("");
  if (const auto whole = doc->find("whole_next"); whole != doc->end() && whole->is_boolean()) {
    saved.whole_next = whole->get<bool>();
  }
  if (const auto first = doc->find("first_form"); first != doc->end()) {
    // A first_form past MAX_SEQ makes the whole state unreadable, which keeps the next seq below
    // MAX_SEQ + 1.
    if (!first->is_number_unsigned() || first->get<uint64_t>() > MAX_SEQ) {
      return malformed(fmt::format("{}: \"first_form\" is no seq", file.native()));
    }
    saved.first_form = first->get<uint64_t>();
  }
  return saved;
}

std::string render_state(const State& state) {
  // The three fields read_state requires are always written, so a rendered state always reads
  // back.
  json j{{"told_self", state.told_self}, {"head", state.head}, {"refusals", state.refusals}};
  if (!state.kept_in.empty()) j["kept_in"] = state.kept_in;
  if (state.whole_next) j["whole_next"] = true;
  if (state.first_form != 0) j["first_form"] = state.first_form;
  return dump(j);
}

Status write_file(const fs::path& file, std::string_view text) {
  // The directory is made on demand because settle removes it once nothing is owed. Only the
  // immediate parent is created.
  if (::mkdir(file.parent_path().c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(fmt::format("{}: {}", file.parent_path().native(), std::strerror(errno)));
  }
  return veskery::atomic_write_string(file, text);
}

Result<uint64_t> regular_size_within(const fs::path& file, uint64_t limit) {
  struct stat st {};
  // lstat does not follow links, so a symlink in the store is refused as not a regular file.
  if (::lstat(file.c_str(), &st) != 0) return Error(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return malformed("not a regular file");
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > limit) return malformed(fmt::format("larger than {} bytes", limit));
  return size;
}

std::vector<veskery::PendingEntry> list(const fs::path& dir, std::string& why) {
  std::vector<veskery::PendingEntry> entries;
  std::error_code ec;
  // A listing error stops the walk, but the entries already found are kept. Names that
  // pending_entry_of does not match (the state file, temporaries) are skipped.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto entry = veskery::pending_entry_of(it->path().filename().native())) entries.push_back(*entry);
  }
  // A missing directory is an empty store, not an error.
  if (ec && ec != std::errc::no_such_file_or_directory) why = ec.message();
  // Sorted by seq, so messages are taken up and answered in the order they were taken.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  return entries;
}

// A write cut short by the end of its wrapper leaves its temporary file; only
// the wrapper that holds the run lock writes here, so any found now is litter,
// and it would keep the store from going once nothing is owed.
void remove_litter(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto target = file_replace::target_of_temporary(it->path().filename().native());
    if (target && (veskery::pending_entry_of(*target) ||
                   *target == veskery::pending_state_file_in(dir).filename().native())) {
      ::unlink(it->path().c_str());
    }
  }
}

Contents peek(const fs::path& perch) {
  const fs::path dir = veskery::pending_dir_in(perch);
  Contents out;
  std::string why;
  std::vector<uint64_t> present;
  std::vector<Parcel> parcels;
  for (const auto& entry : list(dir, why)) {
    const fs::path file = veskery::pending_entry_file_in(dir, entry);
    if (entry.kind == PendingKind::Message) {
      if (auto text = read_message(file)) {
        out.messages.push_back(std::move(*text));
        present.push_back(entry.seq);
      }
    } else if (auto parcel = read_parcel(file)) {
      parcels.push_back(std::move(*parcel));
    }
  }
  for (auto& p : parcels) {
    // As in scan_store, the answers of a message still present were never recorded and are left
    // out. Example: message 5 is listed, so an answer with for 5 is dropped, while one with for 0
    // is kept.
    const bool recorded = std::find(present.begin(), present.end(), p.for_seq) == present.end();
    if (recorded) out.outbox.push_back(std::move(p.delivery));
  }
  // An unreadable state leaves told_self and refusals at their defaults.
  if (auto state = read_state(veskery::pending_state_file_in(dir))) {
    out.told_self = state->told_self;
    out.refusals = state->refusals;
  }
  return out;
}

}  // namespace vesk::wrapper::pending_entries
