#pragma once
// The page that issued a command, as the shell classifies it.
#include <string>

namespace bv::manifest {

struct CallingPage {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url;  // the calling top-level document's URL (both kinds)

  static CallingPage local(std::string url = {}) { return {Kind::Local, std::move(url)}; }
  static CallingPage remote(std::string url) { return {Kind::Remote, std::move(url)}; }
};

}  // namespace bv::manifest
