// A later start for the single-instance tests: builds an application with
// the single-instance facility. It ends inside the build with status 0 when
// another instance runs; otherwise it reports that it became the first.
#include <cstdio>

#include "fake_platform.hpp"
#include "shell/facilities/single_instance.hpp"

int main() {
  bv::testing::FakeShell shell;
  shell.builder().plugin(bv::shell::single_instance_plugin({}));
  const auto built = shell.try_build();
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 2;
  }
  std::puts("first instance");
  return 3;
}
