// The orphan road with the real handler: a Self whose host is gone gets its
// last brief summarised into the Psyche's spool, ahead of the init_signoff
// envelope that ends the Psyche.
#include <unistd.h>

#include "echo_commune_fixture.hpp"
#include "road/envelope.hpp"
#include "live/wrapper/orphan.hpp"
#include "road/deliver.hpp"

namespace vesk::test {
namespace {

// Copies env into the process environment, because check_orphan runs inside this test process. It
// also gives velmo-psyche a BUSY psyche record and a ready marker.
class OrphanFireE2E : public EchoCommuneE2E {
 protected:
  void SetUp() override {
    EchoCommuneE2E::SetUp();
    for (const auto& [name, value] : env.set) scoped.set(name, value);
    for (const auto& name : env.unset) scoped.unset(name);
    write_text_file(veskery() / "velmo-psyche" / "info.json",
                    record_json("velmo-psyche", "\"BUSY\"", "", "psyche", ""));
    write_text_file(veskery() / "velmo-psyche" / "ready", "");
  }

  // Writes Self's record with parent_pid set to host and cwd set to project. In the two tests
  // below, a reaped pid counts as gone and this process's own pid does not.
  void self_host(pid_t host) {
    write_text_file(veskery() / "velmo" / "info.json",
                    record_json("velmo", "\"BUSY\"", kEchoSession, "live",
                                ",\"parent_pid\":" + std::to_string(host) + ",\"cwd\":\"" + project.string() + "\""));
  }

  // Log lines go into `log`, delivery goes out anonymously, and the 200ms grace period keeps the
  // test short.
  wrapper::orphan::OrphanContext ctx() {
    wrapper::orphan::OrphanContext c;
    c.self_id = "velmo";
    c.psyche_id = "velmo-psyche";
    c.exe = VESK_BINARY;
    c.log = [this](const std::string& m) { log.push_back(m); };
    c.init_signoff_envelope = [](const std::string& ts) {
      return envelope::compose_init_signoff_payload(ts, std::nullopt);
    };
    c.deliver = [](const std::string& target, const std::string& body) {
      deliver::deliver_body_anonymous(target, body);
    };
    c.grace = std::chrono::milliseconds(200);
    return c;
  }

  ScopedEnv scoped;
  std::vector<std::string> log;
};

TEST_F(OrphanFireE2E, BriefLandsAheadOfTheSignoff) {
  write_transcript();
  self_host(reaped_pid());
  EXPECT_TRUE(wrapper::orphan::check_orphan(ctx()));

  // The spool must hold three rows in this order: two echo_commune rows, then a row whose body
  // starts with the init_signoff event.
  const auto psyche = rows("velmo-psyche");
  ASSERT_EQ(psyche.size(), 3u);
  EXPECT_NE(psyche[0].body.find("type=\"echo_commune\""), std::string::npos);
  EXPECT_NE(psyche[1].body.find("type=\"echo_commune\""), std::string::npos);
  EXPECT_EQ(psyche[2].body.rfind("<EVENT type=\"init_signoff\"", 0), 0u);
  EXPECT_TRUE(rows("velmo").empty()) << "Self is gone: no brief for it";
  EXPECT_TRUE(summary_call());

  // Some log line must begin with the exit=0 prefix, and the last line must be the grace-period
  // confirmation.
  bool exit_logged = false;
  for (const auto& l : log) exit_logged |= l.rfind("[ECHO-FIRE] orphan-path: exit=0 stdout_bytes=", 0) == 0;
  EXPECT_TRUE(exit_logged);
  EXPECT_EQ(log.back(), "Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF");
}

TEST_F(OrphanFireE2E, LivingHostIsLeftAlone) {
  write_transcript();
  self_host(::getpid());
  // With a living host, check_orphan returns false, nothing is spooled, no summary call is made,
  // and nothing is logged.
  EXPECT_FALSE(wrapper::orphan::check_orphan(ctx()));
  EXPECT_TRUE(rows("velmo-psyche").empty());
  EXPECT_FALSE(summary_call());
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace vesk::test
