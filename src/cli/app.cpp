#include "cli/app.hpp"

#include <cstdio>

namespace vesk::cli {

int main(int, char**) {
  std::fputs("vesk 1.10.11\n", stdout);
  return 0;
}

}  // namespace vesk::cli
