#include "live/wrapper/answering.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/strings.hpp"
#include "common/veskery.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/turn.hpp"
#include "road/envelope.hpp"
#include "road/transcript_seen.hpp"

namespace vesk::wrapper::answering {
namespace {

// The response answers the message's sender: it holds a REPLY.
bool replies(const session::Run& run) {
  if (!run.response) return false;
  const auto markers = claude::parse_markers(*run.response);
  return std::any_of(markers.begin(), markers.end(),
                     [](const claude::Marker& m) { return m.type == "REPLY" && !m.content.empty(); });
}

}  // namespace

void Answering::init_session() { (void)start_fresh(); }

session::Start Answering::start_fresh() {
  auto start = session_.start();
  if (start.run.stopped) return start;
  start_refused_ = start.refused_bare;
  if (start.run.ok()) {
    fresh_works_ = true;
    told_start_refused_ = false;
  }
  if (start.taken) fresh_next_ = false;
  return start;
}

// A session is started first when there is none, and afresh when the last
// try left the session unfit or the CLI has lost it.
session::Run Answering::resume_checked(const std::string& message, const pending::Message* of) {
  start_refused_ = false;
  if (fresh_next_ && !session_.uuid.empty()) {
    psyche_.log(fmt::format(
        "session {} is left for a fresh one: it holds a request the API refused, or a try failed in it "
        "in a way of no known kind",
        session_.uuid));
    auto start = start_fresh().run;
    if (start.stopped) return start;
    if (fresh_next_) {
      // The old session is kept, and the message was not tried: no failure
      // of it, unless the model refuses any start at all.
      if (!start_refused_) start.failure = turn::Failure::Outage;
      return start;
    }
    session_.last_fresh_launch = deps_.now();
  }
  if (session_.uuid.empty()) {
    auto start = start_fresh().run;
    if (session_.uuid.empty() || start.stopped) return start;
  }
  auto run = resume_once(message, of);
  if (run.ok()) fresh_start_spent_ = false;
  if (!run.lost_session || run.stopped) return run;
  // A CLI that keeps no session would have every try start (and pay for) a
  // new one: one fresh start until a resume succeeds again.
  if (fresh_start_spent_) {
    psyche_.log(fmt::format("session {} is lost ({}); a fresh one was started already and has not answered yet; "
                            "trying again later",
                            session_.uuid, run.error));
    return run;
  }
  // As the daily refresh does: a new session with the standing instructions,
  // a new generation, and the day counted from now.
  psyche_.log(fmt::format("session {} is lost ({}); starting a fresh one", session_.uuid, run.error));
  fresh_start_spent_ = true;
  session_.uuid.clear();
  auto start = start_fresh().run;
  if (session_.uuid.empty()) {
    // It never reached the CLI: nothing was paid, and the next try starts one.
    fresh_start_spent_ = false;
    return start;
  }
  if (start.stopped) return start;
  session_.last_fresh_launch = deps_.now();
  run = resume_once(message, of);
  if (run.ok()) fresh_start_spent_ = false;
  return run;
}

// The CLI writes a print-mode prompt into the session before its model call
// and keeps it when the call fails: the next run's request carries it,
// joined with the next prompt. A message a failed try left there is not sent
// again (each try of an outage longer than the CLI's own retries would add a
// copy, and the model would answer each); the session is asked for its
// answer instead, and keeps all it knew. A try that failed before the CLI
// wrote the message left nothing, and the next one sends it. So does a try
// after one whose session must first be compacted: the compaction puts all
// the session holds before its next prompt into a summary, where the model
// may not find the message, and keeps that prompt whole after it. A try that
// asked for the answer, during which the CLI compacted the session (its
// boundary row written after the try began), answered the message only when
// its response has a REPLY: otherwise the model met the message in the
// summary alone, and the next try sends it whole.
session::Run Answering::resume_once(const std::string& message, const pending::Message* of) {
  if (of == nullptr) return session_.resume(message);
  // `of` is the first message: only it is tried.
  if (queue_.first_kept_in(session_.uuid)) {
    psyche_.log(fmt::format("session {} holds the message from a failed try (body_len={}); asking for its answer",
                            session_.uuid, message.size()));
    const auto transcript = session_.transcript();
    const uint64_t offset = transcript_seen::size_now(transcript);
    auto run = session_.resume(turn::answer_kept_prompt());
    run.unanswered = run.ok() && !replies(run) && transcript_seen::compacted_since(transcript, offset);
    if (run.compaction_failed) {
      queue_.note_kept(of->seq, session_.uuid, true);
      psyche_.log(fmt::format("session {} must be compacted before its next request, which leaves the message "
                              "only in a summary: its next try sends it whole",
                              session_.uuid));
    } else if (run.unanswered) {
      queue_.note_kept(of->seq, session_.uuid, true);
      psyche_.log(fmt::format("session {} was compacted during the try that asked for the message's answer, and "
                              "its response has no REPLY: the model met the message only in the summary; its next "
                              "try sends it whole",
                              session_.uuid));
    }
    return run;
  }
  const auto transcript = session_.transcript();
  const uint64_t offset = transcript_seen::size_now(transcript);
  auto run = session_.resume(message);
  // The CLI keeps the prompt without the white space around it, with all
  // that the run was sent beside the message. A copy kept in a session that
  // must be compacted first would reach the model only in the summary: the
  // next try sends it whole, and nothing else runs there before it.
  if (!run.ok() && !run.stopped && !run.lost_session &&
      transcript_seen::holds_prompt(transcript, offset, strings::trim(message), run.sent)) {
    queue_.note_kept(of->seq, session_.uuid, run.compaction_failed);
    psyche_.log(fmt::format("the CLI kept the message in session {}: its next try there {}", session_.uuid,
                            run.compaction_failed ? "sends it whole, since the session must be compacted first"
                                                  : "asks for its answer"));
  }
  return run;
}

session::Run Answering::answer_pending() {
  outbox_.flush();
  auto head = queue_.head();
  if (!head) return {};
  auto run = resume_checked(head->text, &*head);
  if (run.stopped) {
    psyche_.log(fmt::format("session turn ended by the wrapper's stop; the message stays queued (body_len={})",
                            head->text.size()));
    return run;
  }
  if (!run.ok()) {
    message_failed(*head, run);
    return run;
  }
  if (run.unanswered) {
    not_answered(*head, run);
    return run;
  }
  if (queue_.failures() > 0) {
    psyche_.log(fmt::format("session turn answered after {} failed tries", queue_.failures()));
  }
  note_streak(true, run.error);
  queue_.end_streak();
  if (!run.response) psyche_.log(fmt::format("session turn gave no response (body_len={})", head->text.size()));
  auto answers = run.response ? outbox_.marker_deliveries(head->text, *run.response) : std::vector<pending::Delivery>{};
  queue_.answered(head->seq, std::move(answers));
  outbox_.flush();
  return run;
}

// Whom a failed try blames. An outage passes by itself and blames no
// message. A refusal of the request blames the message, and the session now
// holds it (the CLI sends a failed prompt again with the next one): the next
// run starts on a fresh session. A failure of no known kind blames the
// message only when a session start succeeded since its last try (the CLI
// works, on a session that holds nothing of it), and the next try runs on a
// fresh session, which shows that. So neither a passing outage nor a message
// that always fails holds the queue for ever.
bool Answering::blame(const session::Run& run) {
  const bool fresh_worked = std::exchange(fresh_works_, false);
  if (!run.started || run.lost_session) return false;
  switch (run.failure) {
    case turn::Failure::Refusal:
      fresh_next_ = true;
      return true;
    case turn::Failure::Unknown:
      fresh_next_ = true;
      return fresh_worked;
    case turn::Failure::Outage:
    case turn::Failure::None:
      return false;
  }
  return false;
}

void Answering::message_failed(const pending::Message& message, const session::Run& run) {
  if (start_refused_) {
    start_refused(message, run);
    return;
  }
  const bool counts = blame(run);
  // A refused message is its own matter, no outage: Self hears of it if it is set aside.
  if (run.failure != turn::Failure::Refusal) note_streak(false, run.error);
  const uint32_t tries = counts ? queue_.refused(message.seq) : queue_.refusals(message.seq);
  if (tries >= MAX_REFUSALS) {
    set_aside(message, tries, run.error,
              turn::set_aside_notice(envelope::parse_event_from_attr(message.text).value_or(""), tries, run.error,
                                     veskery::dead_letter_dir(psyche_.psyche_id).native()));
    return;
  }
  const auto pause = queue_.failed(deps_.now(), retry_base_);
  const char* why = run.failure == turn::Failure::Refusal  ? "the API refused the request"
                    : run.failure == turn::Failure::Unknown ? "a failure of no known kind after a fresh session worked"
                                                            : "";
  psyche_.log(fmt::format(
      "session turn failed (exit={}): {}; message kept (body_len={}, {}), next try in {} s, {} waiting",
      run.exit_code, run.error, message.text.size(),
      counts ? fmt::format("{} of {} tries counted against it: {}", tries, MAX_REFUSALS, why)
             : std::string("not counted against it"),
      pause.count(), queue_.waiting()));
}

// The CLI worked, but the model met the message only in a compaction's
// summary: no failure (no pause, no count, no notice), and no answer. What
// the response told Self goes out; the next turn sends the message whole.
void Answering::not_answered(const pending::Message& message, const session::Run& run) {
  if (run.response) outbox_.keep_markers(message.text, *run.response);
  outbox_.flush();
  psyche_.log(fmt::format("session turn gave no answer to the message (body_len={}); it is sent whole at once",
                          message.text.size()));
}

// While the model refuses even a bare start, no try of a message can work,
// and each would cost several paid starts: the message is set aside now, its
// sender told, and Self once until a start works again.
void Answering::start_refused(const pending::Message& message, const session::Run& run) {
  std::optional<std::string> notice;
  if (!told_start_refused_) {
    notice = turn::start_refused_notice(run.error, veskery::dead_letter_dir(psyche_.psyche_id).native());
  }
  told_start_refused_ = true;
  set_aside(message, queue_.refused(message.seq), run.error, std::move(notice));
}

void Answering::set_aside(const pending::Message& message, uint32_t tries, const std::string& error,
                          std::optional<std::string> self_notice) {
  std::vector<pending::Delivery> notices;
  // An automatic notice gets no automatic notice back, whoever sent it.
  if (auto to = turn::reply_target(message.text, psyche_.self_id, psyche_.psyche_id);
      to && *to != psyche_.self_id && !turn::is_automatic_notice(message.text)) {
    notices.push_back({*to, psyche_.psyche_id, turn::set_aside_reply(psyche_.psyche_id, tries, error)});
  }
  if (self_notice) notices.push_back({psyche_.self_id, psyche_.psyche_id, std::move(*self_notice)});
  if (!queue_.set_aside(message, fmt::format("the agent CLI failed on it {} times: {}", tries, error),
                        std::move(notices))) {
    // It stays first in the queue, and waits its pause like any failed try.
    const auto pause = queue_.failed(deps_.now(), retry_base_);
    psyche_.log(fmt::format("message could not be set aside; next try in {} s", pause.count()));
    return;
  }
  psyche_.log(fmt::format("message set aside after {} tries counted against it: {} (body_len={}); the next one runs",
                          tries, error, message.text.size()));
  queue_.no_pause();
  outbox_.flush();
}

bool Answering::holds_first_message() const { return queue_.first_left_in(session_.uuid); }

// The model answers all that its session holds: a final session run where a
// failed try left a message would answer that message too, to Self, and the
// message would stay queued to be answered again. Its try comes first, and
// with its answer the session no longer holds it unanswered. A message that
// still waits after that try stays where it is. In an outage the final
// session would fail anywhere, and does not run (each run may take the CLI's
// whole time limit, while Self may start the agent again). Otherwise (the
// session showed the message only in a summary, or the try left the session
// unfit) the final session runs on a fresh session, and not at all when none
// can be started.
bool Answering::final_session(const std::string& signoff, int32_t* exit_code) {
  if (holds_first_message()) {
    psyche_.log(fmt::format("INIT_SIGNOFF: session {} holds the first message from a failed try, whose answer "
                            "would go to Self there: its try comes first",
                            session_.uuid));
    const auto run = answer_pending();
    const bool answered = run.ok() && !run.unanswered;
    if (!answered || fresh_next_) {
      const char* why = run.stopped                          ? "the wrapper stops"
                        : run.failure == turn::Failure::Outage ? "the CLI still cannot reach the model"
                                                               : nullptr;
      if (why == nullptr && !start_fresh().taken) why = "no fresh session could be started";
      if (why != nullptr) {
        psyche_.log(fmt::format("INIT_SIGNOFF: {}: the final session does not run, and the message waits for the "
                                "next start",
                                why));
        if (exit_code != nullptr) *exit_code = -1;
        return true;
      }
      psyche_.log(fmt::format("INIT_SIGNOFF: the final session runs on the fresh session {}, where the message "
                              "is not",
                              session_.uuid));
    }
  }
  return session_.final_session(signoff, exit_code);
}

// A pulse is never kept: the next one comes by itself. While the session
// holds the first message from a failed try, none runs before that message's
// next try (which a pulse that ends its pause is).
void Answering::pulse_turn(const std::string& message) {
  if (queue_.due(deps_.now())) {
    answer_pending();
    return;
  }
  if (holds_first_message()) {
    psyche_.log(fmt::format("pulse not run: session {} holds the first message from a failed try, and the model "
                            "would answer it to Self; the message's next try comes first",
                            session_.uuid));
    return;
  }
  outbox_.flush();
  auto run = resume_checked(message);
  if (run.stopped) return;
  if (!run.ok()) {
    psyche_.log(fmt::format("pulse turn failed (exit={}): {}", run.exit_code, run.error));
    if (run.failure == turn::Failure::Refusal) fresh_next_ = true;
  }
  if (run.response) {
    outbox_.keep_markers(message, *run.response);
  } else {
    (void)session_.pulse_recovery(message);
  }
  outbox_.flush();
}

// Self hears once when its Psyche stops answering messages and once when it
// answers one again; the flag lives with the queue, so a new wrapper does not
// repeat it. Pulses never change it.
void Answering::note_streak(bool answered, const std::string& error) {
  if (answered != queue_.told_self()) return;
  const std::string notice = answered ? turn::recovered_notice() : turn::unavailable_notice(error);
  psyche_.log(answered ? "telling Self that its Psyche answers again" : "telling Self that its Psyche cannot answer");
  queue_.set_told_self(!answered);
  queue_.send_later({{psyche_.self_id, psyche_.psyche_id, notice}});
}

}  // namespace vesk::wrapper::answering
