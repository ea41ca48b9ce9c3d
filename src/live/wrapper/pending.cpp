#include "live/wrapper/pending.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "common/file_replace.hpp"
#include "common/veskery.hpp"
#include "live/wrapper/dead_letters.hpp"
#include "live/wrapper/first_form.hpp"

namespace vesk::wrapper::pending {
namespace {

using veskery::PendingKind;
namespace entries = pending_entries;

}  // namespace

Queue::Queue(fs::path perch, Log log)
    : perch_(std::move(perch)), dir_(veskery::pending_dir_in(perch_)), log_(std::move(log)) {}

fs::path Queue::entry_file(bool message, uint64_t seq) const {
  return veskery::pending_entry_file_in(dir_, {message ? PendingKind::Message : PendingKind::Answer, seq});
}

// A seq no file of the store holds yet: the counter starts past every entry
// found, and a listing cut short must not let a new entry replace an old one.
uint64_t Queue::fresh_seq() {
  for (;;) {
    const uint64_t seq = next_seq_++;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(entry_file(true, seq), ec)) &&
        !fs::exists(fs::symlink_status(entry_file(false, seq), ec))) {
      return seq;
    }
  }
}

bool Queue::write_entry(const fs::path& file, std::string_view text, std::string_view what) {
  const Status written = entries::write_file(file, text);
  if (written) return true;
  dirty_ = true;
  log_(fmt::format("pending: could not record {}: {}; kept in memory until it can be", what, written.error().message));
  return false;
}

void Queue::set_aside_file(const fs::path& file, std::string_view why) const {
  const auto aside = file_replace::set_aside(file, veskery::pending_set_aside_file(file, veskery::now_epoch_secs()));
  log_(fmt::format("pending: {} is unusable ({}); {}", file.native(), why,
                   aside ? fmt::format("set aside as {}", aside->filename().native())
                         : fmt::format("could not set it aside: {}", aside.error().message)));
}

void Queue::take_up() {
  scan_store();
  // Dead letters are named by seq too: a new one never takes an old one's name.
  next_seq_ = std::max(next_seq_, dead_letters::highest_seq_below(perch_, MAX_SEQ) + 1);
  take_up_first_form();
  if (messages_.empty() && outbox_.empty()) return;
  log_(fmt::format("pending: {} message(s) wait from an earlier wrapper and are answered first; {} answer(s) wait "
                   "for delivery",
                   waiting(), outbox_.size()));
}

void Queue::scan_store() {
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0) return;  // no store yet
  if (!S_ISDIR(st.st_mode)) {
    set_aside_file(dir_, "not a directory");
    return;
  }
  entries::remove_litter(dir_);
  std::string why;
  const auto found = entries::list(dir_, why);
  if (!why.empty()) {
    log_(fmt::format("pending: could not list all of {}: {}; taking up what was listed", dir_.native(), why));
  }
  // Answers are read whole: as many as MAX_BYTES hold; the rest wait on disk
  // for a later start.
  uint64_t answer_bytes = 0;
  size_t answers_left = 0;
  for (const auto& entry : found) {
    const fs::path file = veskery::pending_entry_file_in(dir_, entry);
    if (entry.seq > MAX_SEQ) {
      // Its successor's number would wrap: no wrapper wrote it.
      set_aside_file(file, fmt::format("its number is past {}", MAX_SEQ));
      continue;
    }
    next_seq_ = std::max(next_seq_, entry.seq + 1);
    if (entry.kind == PendingKind::Message) {
      // Read when its turn comes: only its size counts now.
      const auto size = entries::regular_size_within(file, ENTRY_LIMIT);
      if (!size) {
        set_aside_file(file, size.error().message);
        continue;
      }
      messages_.push_back({entry.seq, *size, true, false, std::nullopt, std::nullopt});
      continue;
    }
    if (answer_bytes > MAX_BYTES) {
      ++answers_left;
      continue;
    }
    auto parcel = entries::read_parcel(file);
    if (!parcel) {
      set_aside_file(file, parcel.error().message);
      continue;
    }
    answer_bytes += parcel->delivery.body.size();
    outbox_.push_back({entry.seq, parcel->for_seq, std::move(parcel->delivery), true, parcel->sent_after});
  }
  if (answers_left > 0) {
    log_(fmt::format("pending: {} more answer(s) wait in the store for a later start", answers_left));
  }
  // Answers of a message still in the store were never recorded: its turn
  // comes again.
  std::erase_if(outbox_, [&](const Parcel& p) {
    const bool unrecorded =
        std::any_of(messages_.begin(), messages_.end(), [&](const Waiting& w) { return w.seq == p.for_seq; });
    if (unrecorded) ::unlink(entry_file(false, p.seq).c_str());
    return unrecorded;
  });
  const fs::path state_file = veskery::pending_state_file_in(dir_);
  auto state = entries::read_state(state_file);
  if (!state) {
    if (state.error().kind != ErrorKind::NotFound) set_aside_file(state_file, state.error().message);
    return;
  }
  state_ = *state;
  next_seq_ = std::max(next_seq_, std::min(state_.head, MAX_SEQ) + 1);
  // A count and a note belong to their message: those of a message gone
  // (answered, set aside, removed by hand) are no new message's.
  const bool any = state_.head != 0 || state_.refusals != 0 || !state_.kept_in.empty();
  if (any && !holds_seq(state_.head)) forget_tries_of(state_.head);
}

bool Queue::holds_seq(uint64_t seq) const {
  return std::any_of(messages_.begin(), messages_.end(), [&](const Waiting& w) { return w.seq == seq && !w.answered; });
}

void Queue::forget_tries_of(uint64_t seq) {
  if (state_.head != seq) return;
  state_.head = 0;
  state_.refusals = 0;
  state_.kept_in.clear();
  state_.whole_next = false;
  write_state();
}

// The first form: one document of every message and answer. Its entries go
// into the store at seqs fixed, and recorded in the state, before the first
// is written: a move cut short by the end of the wrapper is done again over
// the same names, so each entry is taken once. The file goes once all of it
// is in the store: removed, or set aside when it held entries that could not
// be read.
void Queue::take_up_first_form() {
  const fs::path file = veskery::pending_file_in(perch_);
  auto doc = first_form::read(file);
  if (!doc) {
    if (doc.error().kind != ErrorKind::NotFound) set_aside_file(file, doc.error().message);
    if (state_.first_form != 0) {  // moved and gone, or set aside: the move is over
      state_.first_form = 0;
      write_state();
    }
    return;
  }
  if (state_.first_form == 0) {
    state_.first_form = next_seq_;
    write_state();
    if (!state_on_disk_) {
      log_(fmt::format("pending: where the entries of {} go cannot be recorded; it is moved in at a later start",
                       file.filename().native()));
      state_.first_form = 0;
      return;
    }
  }
  uint64_t seq = state_.first_form;
  // What a move cut short already wrote: looked up once per entry, so a
  // first form of millions of entries is moved in linear time.
  std::unordered_set<uint64_t> stored;
  for (const Waiting& w : messages_) stored.insert(w.seq);
  for (const Parcel& p : outbox_) stored.insert(p.seq);
  for (auto& text : doc->messages) {
    if (stored.count(seq) == 0) {
      const std::string entry = entries::render_message(text, "");
      enqueue(seq, std::move(text), "", entry);
    }
    ++seq;
  }
  for (auto& delivery : doc->outbox) {
    if (stored.count(seq) == 0) add_parcel(0, std::move(delivery), seq);
    ++seq;
  }
  next_seq_ = std::max(next_seq_, seq);
  // Entries taken meanwhile (a move that waited for room) sort after it.
  std::sort(messages_.begin(), messages_.end(), [](const Waiting& a, const Waiting& b) { return a.seq < b.seq; });
  std::sort(outbox_.begin(), outbox_.end(), [](const Parcel& a, const Parcel& b) { return a.seq < b.seq; });
  if (doc->told_self) set_told_self(true);
  log_(fmt::format("pending: took {} message(s) and {} answer(s) from {}{}", doc->messages.size(), doc->outbox.size(),
                   file.filename().native(),
                   doc->damaged == 0 ? "" : fmt::format("; {} entries could not be read", doc->damaged)));
  first_form_ = FirstForm{file, doc->damaged};
  finish_first_form();
}

// Only once everything taken from it is in the store does the first form go:
// removed, or set aside when it held entries that could not be read.
void Queue::finish_first_form() {
  if (!first_form_ || dirty_) return;
  if (first_form_->damaged > 0) {
    set_aside_file(first_form_->file, fmt::format("holding {} entries that could not be read", first_form_->damaged));
  } else {
    ::unlink(first_form_->file.c_str());
  }
  first_form_.reset();
  state_.first_form = 0;
  write_state();
}

size_t Queue::waiting() const {
  const auto owed = std::count_if(messages_.begin(), messages_.end(), [](const Waiting& w) { return !w.answered; });
  return static_cast<size_t>(owed);
}

bool Queue::has_messages() const {
  return std::any_of(messages_.begin(), messages_.end(), [](const Waiting& w) { return !w.answered; });
}

std::optional<Message> Queue::head() {
  for (auto it = messages_.begin(); it != messages_.end();) {
    if (it->answered) {
      ++it;
      continue;
    }
    if (!it->text) {
      const fs::path file = entry_file(true, it->seq);
      auto text = entries::read_message(file);
      if (!text) {
        if (text.error().kind == ErrorKind::NotFound) {
          log_(fmt::format("pending: {} is gone from the store", file.native()));
        } else {
          set_aside_file(file, text.error().message);
        }
        const uint64_t gone = it->seq;
        it = messages_.erase(it);
        forget_tries_of(gone);
        continue;
      }
      it->text = std::move(*text);
    }
    return Message{it->seq, *it->text};
  }
  return std::nullopt;
}

bool Queue::push(std::string message, std::string origin) {
  uint64_t bytes = 0;
  for (const auto& w : messages_) bytes += w.answered ? 0 : w.bytes;
  std::string entry = entries::render_message(message, origin);
  if (waiting() >= MAX_MESSAGES || entry.size() > ENTRY_LIMIT || bytes + entry.size() > MAX_BYTES) return false;
  enqueue(fresh_seq(), std::move(message), std::move(origin), entry);
  return true;
}

std::optional<bool> Queue::holds(std::string_view origin) {
  for (const auto& w : messages_) {
    if (w.origin && *w.origin == origin) return w.on_disk;
  }
  // Taken by an earlier wrapper that ended before its hand-over file went:
  // then it is the newest entry.
  if (messages_.empty() || messages_.back().origin || !messages_.back().on_disk) return std::nullopt;
  Waiting& newest = messages_.back();
  newest.origin = entries::read_origin(entry_file(true, newest.seq));
  if (*newest.origin == origin) return true;
  return std::nullopt;
}

void Queue::enqueue(uint64_t seq, std::string message, std::string origin, const std::string& entry) {
  const bool first = !has_messages();
  Waiting w{seq, entry.size(), false, false, std::move(message), std::move(origin)};
  w.on_disk = write_entry(entry_file(true, w.seq), entry, "a message");
  // Only the next message's text stays in memory; the others are read when their turn comes.
  if (w.on_disk && !first) w.text.reset();
  messages_.push_back(std::move(w));
}

void Queue::add_parcel(uint64_t for_seq, Delivery delivery, uint64_t seq) {
  Parcel p{seq != 0 ? seq : fresh_seq(), for_seq, std::move(delivery), false, std::nullopt};
  p.on_disk =
      write_entry(entry_file(false, p.seq), entries::render_parcel(p.delivery, for_seq, std::nullopt), "an answer");
  outbox_.push_back(std::move(p));
}

void Queue::answered(uint64_t seq, std::vector<Delivery> answers) {
  for (auto& a : answers) add_parcel(seq, std::move(a));
  for (auto& w : messages_) {
    if (w.seq != seq) continue;
    w.answered = true;
    w.text.reset();
  }
  forget_tries_of(seq);
  settle();
}

bool Queue::set_aside(const Message& message, std::string_view why, std::vector<Delivery> notices) {
  const fs::path dead = dead_letters::file_for(perch_, message.seq);
  Status kept = dead_letters::write(dead, message.text, why);
  if (!kept) {
    // Without room for the letter, the entry itself moves (a rename needs none).
    std::error_code ec;
    fs::rename(entry_file(true, message.seq), dead, ec);
    if (!ec) kept = {};
  }
  if (!kept) {
    log_(fmt::format("pending: could not set message {} aside ({}); it stays in the queue", message.seq,
                     kept.error().message));
    return false;
  }
  answered(message.seq, std::move(notices));
  dead_letters::trim(perch_, log_);
  return true;
}

bool Queue::dead_letter(std::string_view message, std::string_view why) {
  if (auto kept = dead_letters::write(dead_letters::file_for(perch_, fresh_seq()), message, why); !kept) {
    log_(fmt::format("pending: a message of {} bytes that the queue could not take could not be set aside either: {}",
                     message.size(), kept.error().message));
    return false;
  }
  dead_letters::trim(perch_, log_);
  return true;
}

void Queue::send_later(std::vector<Delivery> deliveries) {
  for (auto& d : deliveries) add_parcel(0, std::move(d));
}

size_t Queue::flush(const std::function<bool(const Delivery&)>& deliver, const Receipts& receipts) {
  // An answer delivered before the move is recorded as done would be moved in again.
  if (outbox_.empty() || first_form_) return outbox_.size();
  std::vector<std::string> blocked;
  for (auto it = outbox_.begin(); it != outbox_.end();) {
    const std::string& target = it->delivery.target;
    if (std::find(blocked.begin(), blocked.end(), target) != blocked.end() || !send(*it, deliver, receipts)) {
      if (std::find(blocked.begin(), blocked.end(), target) == blocked.end()) blocked.push_back(target);
      ++it;
      continue;
    }
    if (it->on_disk && ::unlink(entry_file(false, it->seq).c_str()) != 0 && errno != ENOENT) {
      log_(fmt::format("pending: a delivered answer could not be removed from the store: {}", std::strerror(errno)));
    }
    it = outbox_.erase(it);
  }
  settle();
  return outbox_.size();
}

// A delivery that an ended wrapper began may have arrived: then it is done.
// Otherwise the mark is recorded before the delivery begins, for the next
// wrapper to look for if this one ends during it. A mark that cannot be
// recorded (a full disk) does not hold the delivery back.
bool Queue::send(Parcel& parcel, const std::function<bool(const Delivery&)>& deliver, const Receipts& receipts) {
  if (parcel.sent_after && receipts.arrived && receipts.arrived(parcel.delivery, *parcel.sent_after)) {
    log_(fmt::format("pending: an answer to {} that an earlier wrapper delivered as it ended is not delivered again",
                     parcel.delivery.target));
    return true;
  }
  if (parcel.on_disk && receipts.mark) {
    if (const auto mark = receipts.mark(parcel.delivery)) {
      parcel.sent_after = *mark;
      (void)entries::write_file(entry_file(false, parcel.seq), entries::render_parcel(parcel.delivery, parcel.for_seq, mark));
    }
  }
  return deliver(parcel.delivery);
}

void Queue::store() {
  if (!dirty_) return;
  dirty_ = false;
  for (auto& w : messages_) {
    if (w.on_disk || w.answered || !w.text) continue;
    w.on_disk =
        write_entry(entry_file(true, w.seq), entries::render_message(*w.text, w.origin.value_or("")), "a message");
  }
  for (auto& p : outbox_) {
    if (p.on_disk) continue;
    p.on_disk = write_entry(entry_file(false, p.seq), entries::render_parcel(p.delivery, p.for_seq, p.sent_after),
                            "an answer");
  }
  if (!state_on_disk_) write_state();
  settle();
  finish_first_form();
}

void Queue::set_told_self(bool told) {
  if (state_.told_self == told) return;
  state_.told_self = told;
  write_state();
}

uint32_t Queue::refusals(uint64_t seq) const { return state_.head == seq ? state_.refusals : 0; }

uint32_t Queue::refused(uint64_t seq) {
  take_head(seq);
  ++state_.refusals;
  write_state();
  return state_.refusals;
}

void Queue::note_kept(uint64_t seq, std::string session, bool whole_next) {
  take_head(seq);
  state_.kept_in = std::move(session);
  state_.whole_next = whole_next;
  write_state();
}

bool Queue::first_kept_in(std::string_view session) const { return first_left_in(session) && !state_.whole_next; }

bool Queue::first_left_in(std::string_view session) const {
  if (session.empty() || state_.kept_in != session) return false;
  const auto first = std::find_if(messages_.begin(), messages_.end(), [](const Waiting& w) { return !w.answered; });
  return first != messages_.end() && first->seq == state_.head;
}

// The record of tries is of one message, the first: another one's starts anew.
void Queue::take_head(uint64_t seq) {
  if (state_.head == seq) return;
  state_.head = seq;
  state_.refusals = 0;
  state_.kept_in.clear();
  state_.whole_next = false;
}

void Queue::write_state() {
  const fs::path file = veskery::pending_state_file_in(dir_);
  if (state_ == State{}) {
    state_on_disk_ = ::unlink(file.c_str()) == 0 || errno == ENOENT;
  } else {
    state_on_disk_ = write_entry(file, entries::render_state(state_), "the queue's state");
  }
  if (!state_on_disk_) dirty_ = true;
}

// Removes each answered message whose answers are all recorded (or
// delivered): that removal is what makes them count.
void Queue::settle() {
  for (auto it = messages_.begin(); it != messages_.end();) {
    const uint64_t seq = it->seq;
    const bool recorded = std::none_of(outbox_.begin(), outbox_.end(),
                                       [&](const Parcel& p) { return p.for_seq == seq && !p.on_disk; });
    if (!it->answered || !recorded) {
      ++it;
      continue;
    }
    if (it->on_disk && ::unlink(entry_file(true, seq).c_str()) != 0 && errno != ENOENT) {
      log_(fmt::format("pending: an answered message could not be removed from the store: {}", std::strerror(errno)));
      ++it;
      continue;
    }
    it = messages_.erase(it);
  }
  // Nothing owed: no store left behind.
  if (messages_.empty() && outbox_.empty() && state_ == State{} && !dirty_) ::rmdir(dir_.c_str());
}

bool Queue::due(SteadyClock::time_point now) const { return has_messages() && streak_.over(now) && !first_form_; }

std::optional<uint64_t> Queue::wait_left(SteadyClock::time_point now) const {
  return has_messages() ? streak_.left(now) : std::nullopt;
}

}  // namespace vesk::wrapper::pending
