#include "core/error.h"

namespace ovrix::core {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}}));
}

Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes)}));
}

const Error& Sentinel(std::string message) {
  // Deliberately never freed: static destruction must not pull a sentinel
  // away from a thread that is still finishing (a reader at exit, say).
  return *new Error(Error::New(std::move(message)));
}

bool Is(const Error& err, const Error& target) {
  // Depth-first over every cause, without recursion so that a long chain of
  // retries wrapping one another cannot exhaust the stack.
  std::vector<const Error*> pending{&err};
  while (!pending.empty()) {
    const Error* e = pending.back();
    pending.pop_back();
    if (*e == target) return true;
    for (const Error& cause : e->Causes())
      pending.push_back(&cause);
  }
  return false;
}

Error Wrap(std::string_view context, const Error& cause) {
  return Error::Wrapping(fmt::format("{}: {}", context, cause.Message()), {cause});
}

}  // namespace ovrix::core
