// Which perches a listing shows, from the --all and --offline flags.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace vesk::list_filter {

class ListMode {
 public:
  enum Value : uint8_t { Online, All, Offline };

  constexpr ListMode(Value v) : v_(v) {}  // NOLINT: ListMode::All reads as a mode

  // --offline wins over --all; neither shows online perches only.
  static constexpr ListMode from_flags(bool all, bool offline) {
    return offline ? Offline : all ? All : Online;
  }
  constexpr bool shows_online() const { return v_ != Offline; }
  constexpr bool shows_offline() const { return v_ != Online; }
  constexpr Value value() const { return v_; }
  // "Online", "All" or "Offline".
  std::string_view name() const;

  friend constexpr bool operator==(ListMode a, ListMode b) { return a.v_ == b.v_; }

 private:
  Value v_;
};

std::ostream& operator<<(std::ostream& os, ListMode mode);

}  // namespace vesk::list_filter
