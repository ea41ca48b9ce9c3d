// The echo commune removes its excerpt once the summary run has ended; a test
// that checks what the summary run was given puts this stand-in before the
// fake CLI: for a summary run it keeps a copy of the excerpt that the
// instructions name ($FAKE_CLAUDE_DIR/excerpt-copy.jsonl, whole once it is
// there), then hands everything on to the fake unchanged.
#pragma once

#include <filesystem>
#include <string>

namespace vesk::test {

inline std::string excerpt_keeper(const std::filesystem::path& real_cli) {
  return "#!/bin/bash\n"
         "if [ \"${1-}\" = \"-p\" ] && [ \"${2-}\" = \"--model\" ]; then\n"
         "  input=$(cat)\n"
         "  excerpt=$(printf '%s' \"$input\" | grep -o '/[^ ]*echo-input-[0-9]*\\.jsonl' | head -n 1)\n"
         "  mkdir -p \"$FAKE_CLAUDE_DIR\"\n"
         "  [ -n \"$excerpt\" ] && cp \"$excerpt\" \"$FAKE_CLAUDE_DIR/excerpt-copy.jsonl.tmp\" &&\n"
         "    mv \"$FAKE_CLAUDE_DIR/excerpt-copy.jsonl.tmp\" \"$FAKE_CLAUDE_DIR/excerpt-copy.jsonl\"\n"
         "  printf '%s' \"$input\" | \"" + real_cli.string() + "\" \"$@\"\n"
         "  exit $?\n"
         "fi\n"
         "exec \"" + real_cli.string() + "\" \"$@\"\n";
}

}  // namespace vesk::test
