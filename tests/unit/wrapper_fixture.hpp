// The Psyche wrapper with its outside world replaced, for the tests of its
// loop and turns: scripted inner polls, scripted Claude answers, recorded
// deliveries and spawns, and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/subprocess.hpp"
#include "common/veskery.hpp"
#include "live/wrapper/loop.hpp"
#include "live/wrapper/pending.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_home.hpp"

namespace vesk::wrapper::loop {



struct Poll {
  int32_t code;
  std::string out;
};

// What the agent CLI prints on standard output when its model is overloaded.
inline const std::string OVERLOADED =
    "API Error: Repeated 529 Overloaded errors. The API is at capacity — this is usually temporary. Try again in a "
    "moment. If it persists, check your inference gateway (127.0.0.1:4000).\n";

struct Delivery {
  std::string target, from, body;
  bool operator==(const Delivery&) const = default;
};

class WrapperLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("ZNA_WRAPPER_HANDOFF");
    test::write_text_file(veskery::ready_file("velmo-psyche"), "");
    // Self is alive: its perch is up and its owner is this test process. Its
    // project, where its drop files are, is "proj" in the home.
    test::write_text_file(veskery::ready_file("velmo"), "");
    const auto me = std::to_string(::getpid());
    test::write_text_file(veskery::info_file("velmo"),
                          R"({"vesk_id":"velmo","started":"s","mode":"listen","pid":)" + me +
                              R"(,"session_id":"12345678-1234-1234-1234-123456789012","state":"live","parent_pid":)" +
                              me + R"(,"cwd":")" + (home_.path() / "proj").string() + "\"}");
  }

  WrapperState make() {
    WrapperDeps d;
    d.run_child = [this](const subprocess::Command& cmd) -> Result<subprocess::CapturedOutput> {
      subprocess::CapturedOutput out;
      if (cmd.exe == subprocess::kSelfExeLink && cmd.args.at(0) == "_echo-commune") {
        echo_runs.push_back(cmd.args);
        return out;
      }
      if (cmd.exe == subprocess::kSelfExeLink) {
        poll_args.push_back(cmd.args);
        poll_envs.push_back(cmd.env);
        if (on_poll) on_poll(poll_args.size());
        if (polls.empty()) return out;  // empty output
        out.exit_code = polls.front().code;
        out.stdout = polls.front().out;
        polls.pop_front();
        return out;
      }
      claude_calls.push_back(cmd.exe.string() + " " + cmd.args.at(1) + " " + cmd.args.at(2) + " | " +
                             cmd.input.value_or(""));
      claude_cmds.push_back(cmd);
      if (on_claude) on_claude(cmd);
      if (claude) return claude(cmd);
      auto answer = answers.find(cmd.exe.string());
      if (answer != answers.end()) out.stdout = answer->second;
      if (claude_fails && cmd.args.at(1) == "--resume") {
        out.stdout = OVERLOADED;
        out.exit_code = 1;
      }
      return out;
    };
    d.deliver = [this](const std::string& t, const std::string& f, const std::string& b) -> Status {
      if (undeliverable.count(t) != 0 || undeliverable_bodies.count(b) != 0) return Error("spool full");
      deliveries.push_back({t, f, b});
      return {};
    };
    d.handoff_available = [this]() -> std::optional<fs::path> {
      if (installed) return installed;
      if (targets.empty()) return std::nullopt;
      auto t = targets.front();
      targets.pop_front();
      return t;
    };
    d.spawn_detached = [this](const subprocess::Command& cmd) -> Result<uint32_t> {
      spawned.push_back(cmd);
      if (spawn_fails) return Error("no");
      return 4242u;
    };
    d.now = [this] { return now; };
    d.successor_takes_over = [this](const process::Identity& successor, const fs::path& pid_file) {
      if (takeover) return takeover(successor, pid_file);
      return successor_lives ? Takeover::TookOver : Takeover::Ended;
    };
    d.end_successor = [this](const process::Identity& s) { ended_successors.push_back(s.pid); };
    d.pause = [this](std::chrono::milliseconds span) {
      pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(span).count());
      now += span;
      return false;
    };
    d.stop_fd = stop_fd;
    return WrapperState::create("velmo", period, 3, "velmo-psyche-1", d);
  }

  static bool under_wrapper(const subprocess::EnvList& env) {
    for (const auto& [k, v] : env) {
      if (k == "VESK_UNDER_WRAPPER" && v == "1") return true;
    }
    return false;
  }
  size_t logged_times(const std::string& line) const { return test::count_in(log(), line); }

  std::string log() const { return test::read_text_file(veskery::wrapper_log_file("velmo-psyche")); }
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
  bool ready() const { return fs::exists(veskery::ready_file("velmo-psyche")); }
  size_t starts() const {
    size_t n = 0;
    for (const auto& c : claude_calls) n += c.find("--session-id") != std::string::npos;
    return n;
  }

  test::ScopedHome home_;
  test::ScopedEnv env_;
  std::deque<Poll> polls;
  std::vector<std::vector<std::string>> poll_args;
  std::vector<int64_t> pauses;  // seconds the loop paused
  std::vector<subprocess::EnvList> poll_envs;
  std::vector<std::vector<std::string>> echo_runs;  // echo communes run and waited for
  std::function<void(size_t)> on_poll;
  std::function<void(const subprocess::Command&)> on_claude;
  std::optional<fs::path> installed;  // a target that stays installed
  bool successor_lives = true;
  // Replaces the successor's start when set (successor_lives then counts for nothing).
  std::function<Takeover(const process::Identity&, const fs::path&)> takeover;
  std::vector<uint32_t> ended_successors;
  int stop_fd = -1;
  uint64_t period = 1200;
  std::map<std::string, std::string> answers;
  // Replaces the scripted answers for every Claude run when set.
  std::function<Result<subprocess::CapturedOutput>(const subprocess::Command&)> claude;
  std::vector<std::string> claude_calls;
  std::vector<subprocess::Command> claude_cmds;
  std::set<std::string> undeliverable;
  std::set<std::string> undeliverable_bodies;
  std::vector<Delivery> deliveries;
  std::deque<fs::path> targets;
  std::vector<subprocess::Command> spawned;
  bool spawn_fails = false;
  bool claude_fails = false;
  SteadyClock::time_point now = SteadyClock::now();
};

// ---- turns that fail, and the messages they owe

inline std::string msg(const std::string& from, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>\n";
}

// The body of the msg envelope a Claude run was given.
inline std::string body_in(const subprocess::Command& cmd) {
  const std::string in = cmd.input.value_or("");
  const size_t open = in.find("\">");
  const size_t close = in.find("</EVENT>");
  if (open == std::string::npos || close == std::string::npos) return in;
  return in.substr(open + 2, close - open - 2);
}

inline subprocess::CapturedOutput printed(std::string out, int32_t code = 0) {
  subprocess::CapturedOutput o;
  o.stdout = std::move(out);
  o.exit_code = code;
  return o;
}

class WrapperTurns : public WrapperLoop {
 protected:
  // Starts succeed; a resume fails while `down` with the CLI's own line,
  // otherwise it answers "re:<body>" to the sender (a pulse: "noted").
  void cli_up_unless_down() {
    claude = [this](const subprocess::Command& cmd) -> Result<subprocess::CapturedOutput> {
      if (cmd.args.at(1) == "--session-id") return printed("ready");
      if (down) return printed(OVERLOADED, 1);
      if (cmd.input.value_or("").starts_with("PULSE_TRIGGER")) return printed("noted");
      return printed("[[REPLY]]re:" + body_in(cmd) + "[[/REPLY]]");
    };
  }
  std::vector<std::string> replies_to(const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& d : deliveries) {
      if (d.target == target) out.push_back(d.body);
    }
    return out;
  }
  size_t resumes() const { return claude_calls.size() - starts(); }
  size_t pulse_runs() const {
    size_t n = 0;
    for (const auto& c : claude_calls) n += c.find("| PULSE_TRIGGER") != std::string::npos;
    return n;
  }
  // A new case of the same test: the Psyche's perch as a start finds it,
  // and nothing recorded.
  void start_over() {
    fs::remove_all(veskery::perch_dir("velmo-psyche"));
    test::write_text_file(veskery::ready_file("velmo-psyche"), "");
    deliveries.clear();
    claude_cmds.clear();
    claude_calls.clear();
    poll_args.clear();
  }
  static pending::Contents on_disk() { return pending::peek(veskery::perch_dir("velmo-psyche")); }
  static bool store_empty() {
    const auto c = on_disk();
    return c.messages.empty() && c.outbox.empty() && !c.told_self && !fs::exists(veskery::pending_dir("velmo-psyche"));
  }

  bool down = false;
};

}  // namespace vesk::wrapper::loop
