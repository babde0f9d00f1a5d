// Sets an environment variable (or unsets it, for nullopt) for one test and
// puts the old value back afterwards.
#ifndef OVRIX_TESTS_CORE_SCOPED_ENV_H_
#define OVRIX_TESTS_CORE_SCOPED_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace ovrix::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace ovrix::testing

#endif  // OVRIX_TESTS_CORE_SCOPED_ENV_H_
