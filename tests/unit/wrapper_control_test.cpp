/*
 * Tests the wrapper's control lines: the parse functions turn a text line into an optional
 * fire-echo-commune command or file drop, and the handle_*_arm functions take a line as the poll
 * prints it, check that it came from Self, parse it, and then either call a dispatcher or log why
 * they did not. Recorder implements both dispatcher interfaces and captures every dispatch and log
 * line, so tests can check what was dispatched and that a rejected body shows up only as a length.
 * The envelope test ties the sending side (compose and render) to the reading side, so a change to
 * either must keep every type round-tripping on one line.
 */
#include "live/wrapper/control.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "road/envelope.hpp"

namespace vesk::wrapper::control {
namespace {

// Lower-case hex in 8-4-4-4-12 form; a row below shows that upper-case hex is accepted as well.
constexpr const char* UUID = "12345678-1234-1234-1234-123456789012";

TEST(WrapperControl, ParsesFireEchoCommuneNow) {
  const std::string u = UUID;
  struct Case {
    std::string text;
    std::optional<wrapper::control::FireEchoCommune> want;
  };
  // The bare parser is lenient about form, accepting the keyword in any case, fields in any order,
  // unknown extra fields, runs of spaces and a surrounding EVENT wrapper, but strict about values:
  // a prior_session not shaped like a UUID, forward_to_self other than true/false, a source other
  // than clear/compact, or a missing field all give nullopt.
  const Case cases[] = {
      {"FIRE_ECHO_COMMUNE_NOW prior_session=" + u + " forward_to_self=true source=clear", wrapper::control::FireEchoCommune{u, true, "clear"}},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=" + u + " forward_to_self=false source=compact",
       wrapper::control::FireEchoCommune{u, false, "compact"}},
      {"<EVENT type=\"msg\" from=\"velmo\">FIRE_ECHO_COMMUNE_NOW prior_session=" + u +
           " forward_to_self=true source=clear</EVENT>",
       wrapper::control::FireEchoCommune{u, true, "clear"}},
      {"fire_echo_commune_now source=clear  forward_to_self=true x=y prior_session=" + u,
       wrapper::control::FireEchoCommune{u, true, "clear"}},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=ABCDEF12-3456-789A-BCDE-F12345678901 forward_to_self=true source=clear",
       wrapper::control::FireEchoCommune{"ABCDEF12-3456-789A-BCDE-F12345678901", true, "clear"}},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true source=clear", std::nullopt},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=" + u + " forward_to_self=yes source=clear", std::nullopt},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=" + u + " forward_to_self=true source=neither_clear_nor_compact",
       std::nullopt},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=" + u + " forward_to_self=true", std::nullopt},
      {"nothing to see", std::nullopt},
  };
  // The optionals compare by value, so each field of the parsed command must match the expected
  // one.
  for (const auto& c : cases) EXPECT_EQ(wrapper::control::parse_fire_echo_commune_now(c.text), c.want) << c.text;
}

TEST(WrapperControl, ParsesFileDrops) {
  struct Case {
    std::string text;
    std::optional<wrapper::control::FileDrop> want;
  };
  // A drop is accepted only as the whole line in upper-case EVENT tags with a closing tag, a kind
  // of commune or signoff, and a path inside a .claude directory whose file name ends in
  // -<kind>.md; a trailing newline is allowed and &amp; in the path is unescaped.
  const Case cases[] = {
      {R"(<EVENT type="file_drop" kind="commune" path="/home/u/.claude/tosk-commune.md" from="tosk"></EVENT>)",
       wrapper::control::FileDrop{"commune", "/home/u/.claude/tosk-commune.md"}},
      {R"(<EVENT type="file_drop" kind="signoff" path="/Home/U/.claude/Tosk-signoff.md" from="Tosk"></EVENT>)" "\n",
       wrapper::control::FileDrop{"signoff", "/Home/U/.claude/Tosk-signoff.md"}},
      // Only the whole line counts, as the poll prints it: no other case, no
      // text around it.
      {R"(<event type="file_drop" kind="signoff" path="/h/.claude/t-signoff.md" from="t"></event>)", std::nullopt},
      {R"(x <EVENT type="file_drop" kind="signoff" path="/h/.claude/t-signoff.md" from="t"></EVENT>)", std::nullopt},
      {R"(PULSE_TRIGGER <EVENT type="file_drop" kind="signoff" path="/h/.claude/t-signoff.md" from="t"></EVENT>)",
       std::nullopt},
      {R"(<EVENT type="file_drop" kind="commune" path="/h/&amp;x/.claude/t-commune.md" from="t"></EVENT>)",
       wrapper::control::FileDrop{"commune", "/h/&x/.claude/t-commune.md"}},
      {R"(<EVENT type="file_drop" kind="commune" path="/etc/passwd" from="t"></EVENT>)", std::nullopt},
      {R"(<EVENT type="file_drop" kind="commune" path="/h/.claude/wrong-name.md" from="t"></EVENT>)", std::nullopt},
      {R"(<EVENT type="file_drop" kind="commune" path="/tmp/tosk-commune.md" from="t"></EVENT>)", std::nullopt},
      {R"(<EVENT type="file_drop" kind="rogue" path="/h/.claude/t-rogue.md" from="t"></EVENT>)", std::nullopt},
      {R"(<EVENT type="file_drop" kind="commune" path="/h/.claude/t-commune.md" from="t">)", std::nullopt},
      {R"(<EVENT type="file_drop" path="/h/.claude/t-commune.md" from="t"></EVENT>)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wrapper::control::parse_file_drop_event(c.text), c.want) << c.text;
}

// Each envelope type that travels, with a body of several lines, from its
// rightful sender as the poll prints it and the wrapper reads it: still one
// line, still its own type, every line intact.
TEST(WrapperControl, EveryEnvelopeTypeCrossesThePollWithItsLines) {
  // LF, CRLF, an angle-bracket token, an ampersand and quotes in one body exercise every escape
  // the renderer must apply.
  const std::string lines = "first line\nsecond <br> & \"third\"\r\nlast";
  const std::string drop_path = "/h/.claude/t-signoff.md";
  struct Case {
    std::string_view type;
    std::string sender;
    std::string sent;       // the message body as the poll receives it
    std::string body_read;  // what the wrapper reads back as the body
  };
  // For the typed rows, sent is already a complete one-line envelope, which render_event_line must
  // print unchanged; only the msg row is wrapped by the renderer.
  const Case cases[] = {
      {envelope::TYPE_MSG, "t", lines, lines},
      // As `live signoff` sends it: the message escaped to one line.
      {envelope::TYPE_INIT_SIGNOFF, "t", envelope::compose_init_signoff_payload("ts", envelope::one_line_escape(lines)),
       "Signoff initiated by Self\n\nFINAL COMMUNE:\n" + lines},
      {envelope::TYPE_ECHO_COMMUNE, "t-psyche", envelope::compose_echo_commune_payload("t-psyche", "ts", "note", lines),
       lines},
      {envelope::TYPE_FILE_DROP, "t", envelope::compose_file_drop_event("signoff", drop_path, "t"), ""},  // no body
  };
  for (const auto& c : cases) {
    // The arguments are the recipient ("t-psyche") and the sender with body; whatever the body
    // holds, no LF may survive in the rendered line.
    const std::string line = envelope::render_event_line("t-psyche", {c.sender, c.sent});
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.type;
    // A msg body keeps its CR; a typed envelope that held one would be wrapped.
    if (c.type != envelope::TYPE_MSG) EXPECT_EQ(line, c.sent) << c.type << ": printed as it came";
    // A msg line may hold a raw CR, so only the reader that finds an
    // envelope of a type reads it; the others are whole lines.
    const auto event = c.type == envelope::TYPE_MSG ? envelope::read_event(line, c.type) : envelope::read_whole_event(line);
    ASSERT_TRUE(event) << c.type << ": " << line;
    EXPECT_EQ(event->type, c.type);
    EXPECT_EQ(event->body, c.body_read) << c.type;
    // The line is tested with the poll's trailing newline, and only the init-signoff row may
    // match.
    EXPECT_EQ(is_init_signoff_line(line + "\n"), c.type == envelope::TYPE_INIT_SIGNOFF) << c.type;
  }
  // The from attribute of a rendered msg is still the sender, even when its body spans several
  // lines.
  EXPECT_EQ(envelope::parse_event_from_attr(envelope::render_event_line("t-psyche", {"t", lines})), "t");
  // A rendered file-drop line still parses as the same drop, so a drop survives the whole path
  // from sender to wrapper.
  EXPECT_EQ(parse_file_drop_event(envelope::render_event_line("t-psyche", {"t", cases[3].sent})),
            (FileDrop{"signoff", drop_path}));
}

// The vectors are mutable because the interface methods are const; answer lets a test choose the
// outcome that dispatch_drop returns.
struct Recorder : FireDispatcher, FileDropDispatcher {
  mutable std::vector<std::string> lines;
  mutable std::vector<wrapper::control::FireEchoCommune> fires;
  mutable std::vector<wrapper::control::FileDrop> drops;
  FileDropOutcome answer = FileDropOutcome::Continue;
  void dispatch_force(const std::string& u, bool f, const std::string& s) const override { fires.push_back({u, f, s}); }
  FileDropOutcome dispatch_drop(const std::string& k, const std::string& p) const override {
    drops.push_back({k, p});
    return answer;
  }
  void log_line(const std::string& m) const override { lines.push_back(m); }
};

// The poll's line for a message from `from` to the Psyche of "t".
std::string polled(const std::string& from, const std::string& body) {
  // The trailing newline matches the line as the poll prints it, which the arms receive.
  return envelope::render_event_line("t-psyche", {from, body}) + "\n";
}

TEST(WrapperControl, FireArmDispatchesOrFallsThroughWithLengthOnly) {
  Recorder r;
  const std::string good = std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + UUID + " forward_to_self=true source=clear";
  // A valid command from Self dispatches exactly once, and the last log line echoes the parsed
  // fields.
  EXPECT_TRUE(wrapper::control::handle_fire_echo_commune_arm(r, polled("t", good), "t"));
  ASSERT_EQ(r.fires.size(), 1u);
  EXPECT_EQ(r.lines.back(), std::string("[FIRE-EC] dispatching: prior_session=") + UUID +
                                " forward_to_self=true source=clear");

  Recorder bad;
  const std::string secret = polled("t", "FIRE_ECHO_COMMUNE_NOW prior_session=secret-words forward_to_self=true source=clear");
  EXPECT_FALSE(wrapper::control::handle_fire_echo_commune_arm(bad, secret, "t"));
  EXPECT_TRUE(bad.fires.empty());
  ASSERT_EQ(bad.lines.size(), 2u);
  // body_len is the length of the whole polled line (envelope and newline included), and the
  // rejected body text itself never reaches the log.
  EXPECT_NE(bad.lines[1].find("body_len=" + std::to_string(secret.size())), std::string::npos);
  EXPECT_EQ(bad.lines[1].find("secret"), std::string::npos);

  Recorder stranger;  // the right line from anyone but Self
  EXPECT_FALSE(wrapper::control::handle_fire_echo_commune_arm(stranger, polled("bob", good), "t"));
  EXPECT_TRUE(stranger.fires.empty());
  ASSERT_EQ(stranger.lines.size(), 2u);
  EXPECT_NE(stranger.lines[1].find("not from Self"), std::string::npos);

  // The arm is stricter than the bare parser: a double space, surrounding words or an unwrapped
  // line make the text ordinary prose, which returns false with no log line at all, whereas a
  // recognised but invalid command logs two lines.
  Recorder prose;  // two blanks, no prior_session= at all, or not the whole line: not the control line
  EXPECT_FALSE(wrapper::control::handle_fire_echo_commune_arm(
      prose, polled("t", std::string("FIRE_ECHO_COMMUNE_NOW  prior_session=") + UUID + " forward_to_self=true source=clear"),
      "t"));
  EXPECT_FALSE(wrapper::control::handle_fire_echo_commune_arm(prose, polled("t", "we talked about FIRE_ECHO_COMMUNE_NOW today"), "t"));
  EXPECT_FALSE(wrapper::control::handle_fire_echo_commune_arm(prose, polled("t", "see " + good), "t"));
  EXPECT_FALSE(wrapper::control::handle_fire_echo_commune_arm(prose, good, "t"));  // never bare from the poll
  EXPECT_TRUE(prose.lines.empty());
  EXPECT_TRUE(prose.fires.empty());
}

TEST(WrapperControl, FileDropArmReturnsTheDispatcherOutcome) {
  const std::string drop = R"(<EVENT type="file_drop" kind="signoff" path="/h/.claude/t-signoff.md" from="t"></EVENT>)";
  Recorder r;
  // The arm returns the dispatcher's answer unchanged, so BreakLoop set here must come back.
  r.answer = FileDropOutcome::BreakLoop;
  EXPECT_EQ(wrapper::control::handle_file_drop_arm(r, polled("t", drop), "t"), FileDropOutcome::BreakLoop);
  ASSERT_EQ(r.drops.size(), 1u);
  EXPECT_EQ(r.drops[0], (wrapper::control::FileDrop{"signoff", "/h/.claude/t-signoff.md"}));

  Recorder bad;
  // A drop whose path fails validation returns Miss without dispatching and logs two lines, the
  // second giving only body_len.
  EXPECT_EQ(wrapper::control::handle_file_drop_arm(
                bad, polled("t", R"(<EVENT type="file_drop" kind="commune" path="/etc/passwd" from="t"></EVENT>)"), "t"),
            FileDropOutcome::Miss);
  EXPECT_TRUE(bad.drops.empty());
  ASSERT_EQ(bad.lines.size(), 2u);
  EXPECT_NE(bad.lines[1].find("body_len="), std::string::npos);

  Recorder other;  // a raw drop naming another Self reaches no one's file
  // The bare drop line names "t" in from, which does not match the Self "u", so it is a Miss with
  // no dispatch.
  EXPECT_EQ(wrapper::control::handle_file_drop_arm(other, drop + "\n", "u"), FileDropOutcome::Miss);
  EXPECT_TRUE(other.drops.empty());

  Recorder none;
  // A msg that is not a drop, and a drop relayed from someone other than Self, both miss silently:
  // no log line and no dispatch.
  EXPECT_EQ(wrapper::control::handle_file_drop_arm(none, "<EVENT type=\"msg\" from=\"a\">hi</EVENT>", "t"), FileDropOutcome::Miss);
  EXPECT_EQ(wrapper::control::handle_file_drop_arm(none, polled("bob", drop), "t"), FileDropOutcome::Miss);
  EXPECT_TRUE(none.lines.empty());
  EXPECT_TRUE(none.drops.empty());
}

}  // namespace
}  // namespace vesk::wrapper::control
