#include "live/context.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/file_replace.hpp"
#include "common/strings.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "live/context_history.hpp"
#include "live/context_sections.hpp"
#include "live/live_ids.hpp"
#include "road/drop_files.hpp"
#include "road/veskery_perches.hpp"

namespace vesk::live::context {
namespace {

constexpr const char* HEADING_TIME = "%Y-%m-%dT%H:%M:%S%:z";

std::string heading_time(int64_t epoch) { return time::format_local(epoch, HEADING_TIME); }
std::string heading_time_now() { return heading_time(veskery::now_epoch_secs()); }

// The file as UTF-8 text; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = veskery::read_file(path);
  if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Appends the whole section with one write, so that concurrent writers never
// interleave inside a section.
Status append_whole(const fs::path& path, std::string_view section) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(std::strerror(errno), ErrorKind::Io);
  errno = 0;
  if (!fd::write_all(fd, section)) {
    const int saved = errno;
    ::close(fd);
    return Error(saved == 0 ? "write returned zero" : std::strerror(saved), ErrorKind::Io);
  }
  if (::close(fd) != 0) return Error(std::strerror(errno), ErrorKind::Io);
  return {};
}

// The first byte offset of a line that begins with the pulse-log heading.
std::optional<size_t> pulse_log_offset(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    if (text.substr(start).starts_with(PULSE_LOG_HEADING)) return start;
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// A file that an earlier version let grow past the cap is still read, to be
// trimmed, up to this; a larger one is set aside whole.
constexpr veskery::ReadLimits OVERGROWN{4 * MAX_CONTEXT_BYTES, true};

// The context file as it stands, to be rewritten: empty when missing. One that
// cannot be read as a whole (past OVERGROWN, not a regular file) is set aside
// with its bytes, and a red line says where.
Result<std::string> read_for_rewrite(const fs::path& path) {
  auto text = veskery::read_file(path, OVERGROWN);
  if (text) return text;
  if (text.error().kind == ErrorKind::NotFound) return std::string();
  if (text.error().kind != ErrorKind::InvalidData) return text.error();
  auto aside = file_replace::set_aside(path, veskery::unreadable_file(path, veskery::now_epoch_secs()));
  if (!aside) return Error(fmt::format("{}; nor could it be set aside: {}", text.error().message, aside.error().message));
  eprint_warning_line(fmt::format("the context file could not be read ({}); it is kept as {}", text.error().message,
                                  aside->native()));
  return std::string();
}

using context_history::StoreLock;

// A name for the sections a trim leaves out that no file holds yet (the
// store's lock keeps our own writers from taking it meanwhile).
Result<fs::path> free_trimmed_name(std::string_view self_id) {
  const fs::path first = veskery::trimmed_context_file(self_id, veskery::now_epoch_secs());
  for (int n = 1; n <= 100; ++n) {
    const fs::path name = n == 1 ? first : fs::path(fmt::format("{}.{}", first.native(), n));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(name, ec))) return name;
  }
  return Error(fmt::format("{} and 99 more names are taken", first.native()));
}

// Keeps the sections a trim leaves out in `target`, never over a file there.
Status keep_dropped(const fs::path& target, std::string_view dropped) {
  fs::path temporary = target;
  temporary += ".writing";
  if (auto written = file_replace::replace(temporary, dropped, 0600, file_replace::Durability::Synced); !written) {
    return written;
  }
  if (file_replace::move_no_replace(temporary, target) != 0) {
    const int saved = errno;
    std::error_code ec;
    fs::remove(temporary, ec);
    return Error(fmt::format("{}: {}", target.native(), std::strerror(saved)), ErrorKind::Io);
  }
  return {};
}

// Writes the context file whole, within its cap. Sections left out are first
// given a copy: the file as it stands is recorded in the store's history, or,
// when no version can be recorded, what goes is kept in a file beside it;
// when neither can be done the file is left whole and the write refused.
Status write_context(const StoreLock& held, std::string_view self_id, const fs::path& path, const std::string& text) {
  if (text.size() <= MAX_CONTEXT_BYTES) return veskery::atomic_write_string(path, text);
  const std::string when = heading_time_now();
  auto recorded = context_history::record_version(held, veskery::psyche_dir(), self_id);
  if (recorded) {
    const auto trimmed = context_sections::keep_newest_sections(text, MAX_CONTEXT_BYTES, when,
                                                                "the store's Git history holds them");
    return veskery::atomic_write_string(path, trimmed.kept);
  }
  const auto refused = [&](std::string_view why) {
    return Error(fmt::format("its oldest sections would have to go, and no copy of them could be kept ({}; {}): the "
                             "context file is left as it was",
                             recorded.error().message, why));
  };
  auto aside = free_trimmed_name(self_id);
  if (!aside) return refused(aside.error().message);
  const auto trimmed = context_sections::keep_newest_sections(text, MAX_CONTEXT_BYTES, when,
                                                              fmt::format("they are kept in {}", aside->native()));
  if (auto kept = keep_dropped(*aside, trimmed.dropped); !kept) return refused(kept.error().message);
  eprint_warning_line(fmt::format("the context file's oldest sections are kept in {} ({})", aside->native(),
                                  recorded.error().message));
  return veskery::atomic_write_string(path, trimmed.kept);
}

// Adds a section at the end with one write; one that would take the file past
// its cap rewrites it without its oldest sections instead.
Status add_at_end(const StoreLock& held, std::string_view self_id, const fs::path& path, std::string_view section) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec || size + section.size() <= MAX_CONTEXT_BYTES) return append_whole(path, section);
  auto old = read_for_rewrite(path);
  if (!old) return old.error();
  return write_context(held, self_id, path, *old + std::string(section));
}

// The version a save records once its write is done: none recorded because
// git cannot run is no failure of the save (Self is told), any other is.
Status record_save(const StoreLock& held, std::string_view self_id) {
  auto recorded = context_history::record_version(held, veskery::psyche_dir(), self_id);
  if (recorded || recorded.error().kind != ErrorKind::NotFound) return recorded;
  context_history::tell_self_no_git(self_id);
  return {};
}

Result<StoreLock> lock_store() {
  auto lock = context_history::lock_store();
  if (!lock) return Error(fmt::format("the store's lock could not be taken: {}", lock.error().message));
  return lock;
}

}  // namespace

std::optional<std::string> download_payload(std::string_view self_id) {
  std::string payload;
  bool found = false;
  if (auto memory = read_text(veskery::memory_file(self_id))) {
    payload += "<memformat>\n";
    payload += *memory;
    payload += "</memformat>\n";
    payload += "\n";
    found = true;
  }
  if (auto text = read_text(veskery::context_file(self_id))) {
    payload += *text;
    found = true;
  }
  if (const auto project = drop_files::project_dir_of(self_id); project && append_pending_sections(payload, *project, self_id)) {
    found = true;
  }
  if (!found) return std::nullopt;
  return payload;
}

std::optional<std::string> download_payload_for_injection(std::string_view self_id) {
  auto payload = download_payload(self_id);
  if (!payload) return std::nullopt;
  return strip_pulse_log(*payload);
}

size_t start_context_bound() {
  const char* text = std::getenv(START_CONTEXT_VARIABLE);
  size_t bound = 0;
  if (text == nullptr) return START_CONTEXT_BYTES;
  const std::string_view digits(text);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bound);
  if (ec != std::errc() || end != digits.data() + digits.size()) return START_CONTEXT_BYTES;
  return bound;
}

std::optional<std::string> context_for_start(std::string_view self_id, size_t bound) {
  const fs::path path = veskery::context_file(self_id);
  auto saved = veskery::read_file(path);
  if (!saved) return std::nullopt;
  const std::string note = fmt::format(
      "(Older sections of your context were left out of this start; the whole context is in {}.)", path.native());
  return context_sections::newest_within(strip_pulse_log(*saved), bound, note);
}

bool append_pending_sections(std::string& out, const fs::path& project_dir, std::string_view self_id) {
  const fs::path target = veskery::context_file(self_id);
  bool appended = false;
  std::optional<StoreLock> held;
  for (const auto& kind : drop_files::KINDS) {
    const fs::path drop = drop_files::drop_file_path(project_dir, self_id, kind.name);
    auto content = drop_files::read_drop_file(drop);
    if (!content) continue;
    std::string section = fmt::format("\n## {} (written {})\n{}", kind.title, heading_time(content->mtime_secs),
                                      content->text);
    if (content->text.empty() || content->text.back() != '\n') section += '\n';
    if (!held) {
      auto lock = lock_store();
      if (!lock) {
        eprint_warning_line(fmt::format("psyche-download: {} (drop files retained for retry)", lock.error().message));
        return appended;
      }
      held.emplace(std::move(*lock));
    }
    if (auto written = add_at_end(*held, self_id, target, section); !written) {
      eprint_warning_line(fmt::format(
          "psyche-download: failed to append pending {} for {} to {}: {} (drop file retained for retry)",
          kind.name, self_id, target.native(), written.error().message));
      continue;
    }
    std::error_code ec;
    fs::remove(drop, ec);
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += section;
    appended = true;
  }
  return appended;
}

std::string strip_pulse_log(std::string_view text) {
  const auto at = pulse_log_offset(text);
  if (!at) return std::string(text);
  return fmt::format("{}\n", strings::trim_end(text.substr(0, *at)));
}

std::string insert_before_pulse_log(std::string_view text, std::string_view section) {
  const size_t at = pulse_log_offset(text).value_or(text.size());
  std::string result(strings::trim_end(text.substr(0, at)));
  if (!result.empty()) result += '\n';
  result += section;
  if (at < text.size()) {
    result += '\n';
    result += text.substr(at);
  }
  return result;
}

Result<AmendSignoffOutcome> amend_signoff_result(std::string_view self_id, std::string_view body) {
  const std::string_view note = strings::trim(body);
  if (note.empty()) return Error("empty amendment body");
  const fs::path path = veskery::context_file(self_id);
  auto held = lock_store();
  if (!held) return held.error();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return Error(fmt::format("{}{} (nothing to amend \u2014 no stored context)", NO_CONTEXT_PREFIX, self_id));
  }
  auto old = read_for_rewrite(path);
  if (!old) return Error(fmt::format("failed to read context file: {}", old.error().message));
  const std::string text =
      fmt::format("{}\n\n## Post-Signoff Amendment ({})\n{}\n", strings::trim_end(*old), heading_time_now(), note);
  if (auto written = write_context(*held, self_id, path, text); !written) {
    return Error(fmt::format("failed to write amended context: {}", written.error().message));
  }
  veskery_perches::bump_last_commune_epoch(self_id);
  if (auto recorded = record_save(*held, self_id); !recorded) {
    return Error(fmt::format("{} (the amendment itself was written)", recorded.error().message));
  }
  return AmendSignoffOutcome{true};
}

Status context_save_result(std::string_view self_id, std::string_view summary) {
  const std::string_view note = strings::trim(summary);
  if (note.empty()) return Error("empty summary: give it as words or on standard input");
  const fs::path path = veskery::context_file(self_id);
  const std::string section = fmt::format("\n## Context Save ({})\n{}\n", heading_time_now(), note);
  // A save must fit with room for its note: it alone would be the file.
  if (section.size() > MAX_CONTEXT_BYTES - 4096) {
    return Error(fmt::format("a summary of {} bytes is more than a context file of {} bytes can keep", note.size(),
                             MAX_CONTEXT_BYTES));
  }
  auto held = lock_store();
  if (!held) return held.error();
  auto old = read_for_rewrite(path);
  if (!old) return Error(fmt::format("failed to read context file: {}", old.error().message));
  if (auto written = write_context(*held, self_id, path, insert_before_pulse_log(*old, section)); !written) {
    return Error(fmt::format("failed to write context file: {}", written.error().message));
  }
  if (auto recorded = record_save(*held, self_id); !recorded) {
    return Error(fmt::format("{} (the context file itself was written)", recorded.error().message));
  }
  return {};
}

Result<std::vector<fs::path>> clear_psyche_result(std::string_view self_id) {
  auto held = lock_store();
  if (!held) return held.error();
  std::vector<fs::path> removed;
  for (const fs::path& path :
       {veskery::context_file(self_id), veskery::memory_file(self_id), veskery::status_file(self_id)}) {
    std::error_code ec;
    if (fs::remove(path, ec)) {
      removed.push_back(path);
    } else if (ec) {
      return Error(fmt::format("failed to remove {}: {}", path.native(), ec.message()));
    }
  }
  // The save adds the context file whether or not it exists, which stages its
  // removal; the memory file it adds only when present, so its removal is
  // staged here.
  const fs::path store = veskery::psyche_dir();
  if (context_history::is_store_repository(store)) {
    const std::string memory = veskery::memory_file(self_id).filename().native();
    (void)subprocess::run_captured(
        context_history::git_command({"rm", "--cached", "--quiet", "--ignore-unmatch", "--", memory}, store));
  }
  if (auto recorded = record_save(*held, self_id); !recorded) {
    return Error(fmt::format("{} ({} files were removed)", recorded.error().message, removed.size()));
  }
  return removed;
}

void eprint_warning_line(std::string_view message) {
  const std::string line = fmt::format("\x1b[31m\u26a0 {}\x1b[0m\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::optional<std::string> oversized_store_file(std::string_view self_id) {
  const uint64_t cap = MAX_CONTEXT_BYTES;
  for (const fs::path& path : {veskery::memory_file(self_id), veskery::context_file(self_id)}) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (!ec && size > cap) {
      return fmt::format("{} is {} bytes, more than the {} bytes a stored context may have; shorten it", path.native(),
                         size, cap);
    }
  }
  return std::nullopt;
}

int run_download(const PsycheDownloadArgs& args) {
  const auto self_id = live_ids::resolve_self_id("PSYCHE-DOWNLOAD", args.self_id);
  if (!self_id) return 1;
  // A store file too large to read is no missing context.
  if (auto too_large = oversized_store_file(*self_id)) {
    live_ids::print_error("PSYCHE-DOWNLOAD", *too_large);
    return 1;
  }
  auto payload = download_payload(*self_id);
  if (!payload) {
    // No context is not a failure: a fresh agent has none yet.
    const std::string line = fmt::format("{}{} (no stored context)\n", NO_CONTEXT_PREFIX, *self_id);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 0;
  }
  write_out(*payload);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int run_context_save(const ContextSaveArgs& args) {
  if (!live_ids::check_id("CONTEXT-SAVE", args.self_id)) return 1;
  const auto summary = live_ids::read_text("CONTEXT-SAVE", "summary", args.summary);
  if (!summary) return 1;
  if (auto saved = context_save_result(args.self_id, *summary); !saved) {
    live_ids::print_error("CONTEXT-SAVE", saved.error().message);
    return 1;
  }
  write_out(fmt::format("SAVED:{}\n", args.self_id));
  return 0;
}

int run_clear_psyche(const ClearPsycheArgs& args) {
  const auto self_id = live_ids::resolve_self_id("CLEAR-PSYCHE", args.self_id);
  if (!self_id) return 1;
  auto removed = clear_psyche_result(*self_id);
  if (!removed) {
    live_ids::print_error("CLEAR-PSYCHE", removed.error().message);
    return 1;
  }
  write_out(fmt::format("CLEARED:{} ({} files removed)\n", *self_id, removed->size()));
  return 0;
}

int run_amend_signoff(const AmendSignoffArgs& args) {
  if (!live_ids::check_id("AMEND-SIGNOFF", args.self_id)) return 1;
  const auto body = live_ids::read_text("AMEND-SIGNOFF", "message", args.message);
  if (!body) return 1;
  auto outcome = amend_signoff_result(args.self_id, *body);
  if (!outcome) {
    const std::string& message = outcome.error().message;
    if (message.starts_with(NO_CONTEXT_PREFIX)) {
      std::fprintf(stderr, "%s\n", message.c_str());  // already tagged
    } else {
      live_ids::print_error("AMEND-SIGNOFF", message);
    }
    return 1;
  }
  write_out(fmt::format("AMENDED:{}\n", args.self_id));
  return 0;
}

}  // namespace vesk::live::context
