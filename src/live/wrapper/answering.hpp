// How the Psyche answers what it owes: the first queued message, or a pulse,
// runs on its session (a fresh one when the last try left that session
// unfit), and a failed try is classed before it counts: an outage passes by
// itself, a refusal of the request blames the message, a failure of no known
// kind blames it only once a fresh session was shown to work. A message
// blamed MAX_REFUSALS times is set aside with a notice to its sender and to
// Self; Self also hears once when its Psyche stops answering and once when it
// answers again. A message whose session the model refuses to start even
// with none of the saved context is set aside at once (no try of it can
// work), Self told once while that lasts. A message that a failed try left
// in the session (the CLI keeps a failed prompt and sends it with the next)
// is not sent there again, by this wrapper or one after it: its next tries
// ask for its answer, and nothing else runs there before them, a signoff's
// final session included.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "live/wrapper/deps.hpp"
#include "live/wrapper/outbox.hpp"
#include "live/wrapper/pending.hpp"
#include "live/wrapper/session.hpp"

namespace vesk::wrapper::answering {

// A message whose tries fail this often against it is set aside as a dead
// letter: a refusal of the request always counts, a failure of no known kind
// only while the CLI was shown to work on a fresh session, an outage never.
inline constexpr uint32_t MAX_REFUSALS = 5;

class Answering {
 public:
  Answering(const deps::Psyche& psyche, const deps::WrapperDeps& deps, session::Session& session,
            pending::Queue& queue, outbox::Outbox& outbox)
      : psyche_(psyche), deps_(deps), session_(session), queue_(queue), outbox_(outbox),
        retry_base_(pending::retry_base()) {}

  // Starts a fresh session (the first start, the daily refresh).
  void init_session();
  // One turn of the first queued message; a failed one keeps it for a later
  // try. The run it made (none: no message was tried).
  session::Run answer_pending();
  // A pulse's turn; a pulse that ends the pause of a waiting message is that
  // message's try instead, and none runs on a session that holds the first
  // message from a failed try.
  void pulse_turn(const std::string& message);
  // The session holds the first message from a failed try (the queue
  // records it, for this wrapper and any that runs the session after it): a
  // turn of anything else there would carry the message, and the model's
  // answer to it would not go to its sender.
  bool holds_first_message() const;
  // A signoff's final session, never on a session that holds the first
  // message from a failed try: the model would answer that message there,
  // to Self. Its try comes first; when the message still waits after it, the
  // final session runs on a fresh session, where the message is not, or not
  // at all in an outage or when none can be started (the message waits for
  // the next start, whose fresh session gets it whole). Always true (the
  // loop ends); `exit_code`, when given, receives the final session's (-1:
  // not run).
  bool final_session(const std::string& signoff, int32_t* exit_code = nullptr);

 private:
  session::Start start_fresh();
  session::Run resume_checked(const std::string& message, const pending::Message* of = nullptr);
  session::Run resume_once(const std::string& message, const pending::Message* of);
  bool blame(const session::Run& run);
  void message_failed(const pending::Message& message, const session::Run& run);
  void not_answered(const pending::Message& message, const session::Run& run);
  void start_refused(const pending::Message& message, const session::Run& run);
  void set_aside(const pending::Message& message, uint32_t tries, const std::string& error,
                 std::optional<std::string> self_notice);
  void note_streak(bool answered, const std::string& error);

  const deps::Psyche& psyche_;
  const deps::WrapperDeps& deps_;
  session::Session& session_;
  pending::Queue& queue_;
  outbox::Outbox& outbox_;
  std::chrono::seconds retry_base_;
  // A session start succeeded since the first message's last failed try: a
  // failure of no known kind now counts against the message.
  bool fresh_works_ = false;
  // The next run starts on a fresh session: the API refused a request of
  // this one (the CLI sends a failed prompt again with the next), or a try
  // failed in a way of no known kind.
  bool fresh_next_ = false;
  // A lost session was started afresh since a resume last succeeded.
  bool fresh_start_spent_ = false;
  // The try in hand failed at its session's start, which the model refused
  // even with none of the saved context.
  bool start_refused_ = false;
  // Self was told so, since a start last worked.
  bool told_start_refused_ = false;
};

}  // namespace vesk::wrapper::answering
